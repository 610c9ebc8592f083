// Private temporaries in TMPDIR: a file in a folder that takes no new file (the user may write
// the file, not add one beside it) is written in place, its new bytes waiting in a file of
// this user's alone elsewhere, so that a save stopped while the file is written over can be
// completed from it (its name is in the mark of commitTogether). Since such a name leads out
// of the set's folder, it is taken back only as its maker left it (see openPrivateTemporary).
#include "replacefile_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zv::parts {

namespace {

constexpr char kPrefix[] = "zv";
constexpr size_t kNameLength = 8; // "zv" and the six characters of mkostemp

std::string privateFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp == '/' ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

int createPrivateTemporary(std::string* path)
{
    std::string name = privateFolder() + "/" + kPrefix + "XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!lockFile(fd, F_WRLCK)) {
        const int err = errno;
        unlink(name.c_str());
        ::close(fd);
        errno = err;
        return -1;
    }
    *path = name;
    return fd;
}

int openPrivateTemporary(const std::string& path, int* folder, struct stat* info, bool anyFolder)
{
    const std::string base = baseOf(path);
    if ((!anyFolder && folderOf(path) != privateFolder()) || path.empty() || path[0] != '/' || base.size() != kNameLength || base.compare(0, 2, kPrefix) != 0 ||
        base.find('/') != std::string::npos) {
        errno = EPERM;
        return -1;
    }
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    const int fd = ::openat(dir, base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 || fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || info->st_uid != geteuid() ||
        (info->st_mode & 077) != 0 || info->st_nlink != 1) {
        if (fd >= 0)
            ::close(fd);
        ::close(dir);
        errno = EPERM;
        return -1;
    }
    *folder = dir;
    return fd;
}

} // namespace zv::parts
