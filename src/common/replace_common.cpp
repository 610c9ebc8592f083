// Helpers every commit strategy shares: names, whole reads and writes, locks on temporaries.
#include "replacefile.h"
#include "replacefile_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace zv::parts {

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves size bytes between data and fd at offset at with io (pread or pwrite), to the end
// or the first failure (errno set; EIO for an end of file before the bytes).
template <typename Io, typename Bytes>
bool transferAll(Io io, int fd, Bytes* data, size_t size, off_t at)
{
    while (size > 0) {
        const ssize_t n = io(fd, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

bool readAll(int fd, void* data, size_t size, off_t at)
{
    return transferAll(::pread, fd, static_cast<char*>(data), size, at);
}

bool writeAll(int fd, const void* data, size_t size, off_t at)
{
    return transferAll(::pwrite, fd, static_cast<const char*>(data), size, at);
}

// Copies the bytes [from, to) of one descriptor to the same place in another.
bool copyRange(int in, int out, off_t from, off_t to)
{
    std::vector<char> buffer(1 << 16);
    for (off_t at = from; at < to;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(to - at, off_t(buffer.size())));
        if (!readAll(in, buffer.data(), n, at) || !writeAll(out, buffer.data(), n, at))
            return false;
        at += off_t(n);
    }
    return true;
}

// Writes the whole file at from over the file at to, its first keep bytes last and in one
// write (padded with line ends up to keep where from is shorter), then cuts to to its length:
// what the first keep bytes of to held (a mark) stands until the new content is complete.
// tailFirst: what to holds beyond keep is cut first, and the new bytes come from the end
// backwards, a page at a time (a kill ends a write between pages), so that to is at every

std::string folderRefusal(const std::string& target, int err)
{
    return std::string(std::strerror(err)) + " (the folder " + folderOf(target) + " takes no new file)";
}

// Locks held on an open file description: they go with the file when it is renamed, end
// with the process, and do not meet the HDF5 library's own locks (flock).
bool lockFile(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

uint32_t nameHash(const std::string& name)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : name)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

} // namespace zv::parts
