// Renamed over: the new copy takes what the old file had, then its name.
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

// Whether a failed change of a mode, owner or attribute says that the file system holds none
// (FAT and exFAT in the kernel or through FUSE, NTFS through FUSE, network folders): a new
// copy there keeps what the file system gives every file, and is none the worse for it.
bool holdsNone(int err)
{
    return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// Gives the permission bits to the writer's own new file. A file system that holds none, or
// that refuses bits it cannot show (FAT in the kernel: EPERM for this file's own owner), is no
// failure: the file then has the bits the file system gives every file.
bool giveMode(int fd, mode_t mode)
{
    return fchmod(fd, mode) == 0 || holdsNone(errno) || errno == EPERM;
}

// Gives the new file at fd what the old one had: owner and group (only where they differ, so
// an ordinary user's own file needs no privilege), the extended attributes (ACLs among them),
// and last the permission bits, since a change of owner clears set-user-ID and set-group-ID.
// What the file system cannot hold is passed over (holdsNone). False (errno set) when an owner
// or attribute could be held but may not be given.
bool takeOver(int fd, const std::string& old, const struct stat& oldInfo)
{
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return false;
    if ((now.st_uid != oldInfo.st_uid || now.st_gid != oldInfo.st_gid) &&
        fchown(fd, now.st_uid != oldInfo.st_uid ? oldInfo.st_uid : uid_t(-1),
               now.st_gid != oldInfo.st_gid ? oldInfo.st_gid : gid_t(-1)) != 0 &&
        !holdsNone(errno))
        return false;
    ssize_t size = listxattr(old.c_str(), nullptr, 0);
    if (size < 0 && !holdsNone(errno) && errno != ENODATA)
        return false;
    if (size > 0) {
        std::vector<char> names(size_t(size) + 1, '\0');
        size = listxattr(old.c_str(), names.data(), names.size() - 1);
        if (size < 0)
            return false;
        for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
            ssize_t length = getxattr(old.c_str(), name, nullptr, 0);
            if (length < 0 && errno == ENODATA)
                continue; // removed since it was listed
            if (length < 0)
                return false;
            std::vector<char> value(size_t(length) + 1);
            length = getxattr(old.c_str(), name, value.data(), value.size());
            if (length < 0 || (fsetxattr(fd, name, value.data(), size_t(length), 0) != 0 && !holdsNone(errno)))
                return false;
        }
    }
    return giveMode(fd, oldInfo.st_mode & 07777);
}

} // namespace parts


bool ReplaceFile::prepareRename()
{
    if (mInPlace)
        return false;
    if (!mHadOld)
        return true;
    // Another name of the same file would keep the old bytes; an owner, group or attribute
    // that cannot be given to a new file would be lost: such a file is written in place.
    if (mOld.st_nlink > 1 || !takeOver(mFd, mTarget, mOld)) {
        mInPlace = true;
        return false;
    }
    return true;
}

bool keepAttributes(int fd, const std::string& old)
{
    struct stat info {};
    if (stat(old.c_str(), &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return takeOver(fd, old, info);
}

} // namespace zv
