#include "folderclaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zv {

FolderClaim::~FolderClaim() { release(); }

void FolderClaim::release()
{
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

FolderClaim::Result FolderClaim::claim(const std::string& path)
{
    release();
    mHolderPid = 0;
    mError.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        mError = std::strerror(errno);
        return Result::Unguarded;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            struct stat info {};
            if (::fstat(fd, &info) == 0)
                mHolderPid = flockHolder(info.st_dev, info.st_ino);
            ::close(fd);
            return Result::Taken;
        }
        // A file system without locks (some network ones): nothing to tell another process by.
        mError = std::strerror(err);
        ::close(fd);
        return Result::Unguarded;
    }
    mFd = fd;
    return Result::Claimed;
}

long FolderClaim::flockHolder(unsigned long long device, unsigned long long inode)
{
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 4711 08:02:131074 0 EOF"; waiters are listed with "->".
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks)) {
        char kind[16] = {0}, mode[16] = {0}, access[16] = {0};
        long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &devMajor, &devMinor,
                        &ino) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 && ino == inode &&
            devMajor == major(device) && devMinor == minor(device) && pid > 0)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

} // namespace zv
