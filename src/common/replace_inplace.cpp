// Written in place: the new bytes copied over the old file, which keeps its inode and so its
// other names, owner and attributes.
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

namespace zv {

using namespace parts;

namespace parts {

bool writeOverKept(int from, int to, off_t keep, off_t size, bool tailFirst)
{
    if (size < 0) {
        struct stat now {};
        if (fstat(from, &now) != 0)
            return false;
        size = now.st_size;
    }
    if (tailFirst) {
        if (!writeTailFirst(from, to, keep, size))
            return false;
    } else if (size > keep && !copyRange(from, to, keep, size)) {
        return false;
    }
    std::string head(size_t(keep), '\n');
    return readAll(from, head.data(), size_t(std::min(keep, size)), 0) &&
           writeAll(to, head.data(), head.size(), 0) && ftruncate(to, size) == 0;
}

} // namespace parts

bool writeOver(int from, int to)
{
    struct stat now {}, old {};
    if (fstat(from, &now) != 0 || fstat(to, &old) != 0)
        return false;
    // The part beyond the old end first: when it does not fit, the file is cut back and keeps
    // its old bytes. The rest overwrites bytes that already have their room.
    if (now.st_size > old.st_size && !copyRange(from, to, old.st_size, now.st_size)) {
        const int err = errno;
        (void)ftruncate(to, old.st_size);
        errno = err;
        return false;
    }
    if (!copyRange(from, to, 0, std::min(now.st_size, old.st_size)))
        return false;
    return now.st_size >= old.st_size || ftruncate(to, now.st_size) == 0;
}

bool ReplaceFile::writeInPlace()
{
    const int out = mMarkFd >= 0 ? mMarkFd : ::open(mTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    mMarkFd = -1;
    if (out < 0)
        return fail(errno);
    // A file holding the mark of its set (markUnfit) stays that mark, naming what completes
    // the set, until a single write puts the new content over it (a shorter content padded
    // with line ends, which a descriptor's readers pass over, until it is cut to its own).
    bool ok = mMarked || mTailFirst ? writeOverKept(mFd, out, mMarked ? mMarkedSize : 0, -1, mTailFirst)
                                    : writeOver(mFd, out);
    if (!ok)
        fail(errno);
    if (ok && mSync && fsync(out) != 0)
        ok = fail(errno);
    if (::close(out) != 0 && ok)
        ok = fail(errno);
    return ok;
}

} // namespace zv
