#include "folderclaim.h"

#include "fileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace zv {

const char* const FolderClaim::kFileName = ".zvclaim";

namespace {

// The folders this process claims. Process locks are the process's, not the descriptor's: a
// second claim of the same folder in this process would be granted by the system, and closing
// its descriptor would end the first one's lock. So it is refused here before the claim file
// is opened at all.
// Never destroyed: a claim of an object of static storage (the core) is released after the
// statics of this file are gone.
struct Claimed {
    std::mutex lock;
    std::map<std::pair<unsigned long long, unsigned long long>, long> folders; // folder -> claiming pid
};
Claimed& claimed()
{
    // Built in storage of this file's own rather than on the heap: where the library is a plug-in's
    // copy and is unloaded at the exit, an object on the heap would be left without a reference.
    alignas(Claimed) static unsigned char storage[sizeof(Claimed)];
    static Claimed* const all = new (storage) Claimed;
    return *all;
}

// The user a process runs as; fallback where it cannot be seen (another PID namespace).
std::string userOfProcess(long pid, uid_t fallback)
{
    struct stat info {};
    if (pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0)
        return userName(info.st_uid);
    return userName(fallback);
}

struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

} // namespace

FolderClaim::~FolderClaim() { release(); }

bool FolderClaim::held() const
{
    return mFd >= 0 && mPid == long(::getpid());
}

void FolderClaim::release()
{
    if (mFd < 0)
        return;
    if (mPid == long(::getpid())) {
        std::lock_guard<std::mutex> guard(claimed().lock);
        claimed().folders.erase({mDevice, mInode});
    }
    // In a child of fork this only closes its copy: it held no lock, and the parent's stays.
    ::close(mFd);
    mFd = -1;
}

FolderClaim::Result FolderClaim::claim(const std::string& path)
{
    release();
    mHolderPid = 0;
    mHolderUser.clear();
    mError.clear();
    const int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    if (folder < 0 || ::fstat(folder, &info) != 0) {
        mError = std::strerror(errno);
        if (folder >= 0)
            ::close(folder);
        return Result::Unguarded;
    }
    const auto finish = [&](Result result) {
        ::close(folder);
        return result;
    };
    const long self = long(::getpid());
    std::lock_guard<std::mutex> guard(claimed().lock);
    auto& gClaimed = claimed().folders;
    const std::pair<unsigned long long, unsigned long long> id(info.st_dev, info.st_ino);
    if (const auto found = gClaimed.find(id); found != gClaimed.end()) {
        if (found->second == self) {
            mHolderPid = self;
            mHolderUser = userName(::geteuid());
            return finish(Result::Taken);
        }
        gClaimed.erase(found); // the parent's, before a fork
    }
    // A folder this user may only read is not claimed: nothing is written there.
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        mError = path + " cannot be written by user " + userName(::geteuid()) + " (" + std::strerror(errno) + ")";
        return finish(Result::Unguarded);
    }
    const std::string file = path + "/" + kFileName;
    // The claim file of someone else (or one left by an ended process of someone else):
    // never opened for writing; its holder, if any, is found from the system's list.
    const auto othersFile = [&](const struct stat& claimInfo) {
        mHolderPid = lockHolder(claimInfo.st_dev, claimInfo.st_ino);
        if (mHolderPid == 0) {
            mError = file + " is user " + userName(claimInfo.st_uid) + "'s";
            return finish(Result::Unguarded);
        }
        mHolderUser = userOfProcess(mHolderPid, claimInfo.st_uid);
        return finish(Result::Taken);
    };
    const int fd = ::openat(folder, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        struct stat there {};
        if (::fstatat(folder, kFileName, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
            there.st_uid != ::geteuid())
            return othersFile(there);
        mError = file + ": " + (err == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(err)));
        return finish(Result::Unguarded);
    }
    struct stat claimInfo {};
    if (::fstat(fd, &claimInfo) != 0 || !S_ISREG(claimInfo.st_mode) || claimInfo.st_nlink != 1) {
        mError = file + ": not a claim file (" + (S_ISREG(claimInfo.st_mode) ? "it has other names" : "not a regular file") + ")";
        ::close(fd);
        return finish(Result::Unguarded);
    }
    if (claimInfo.st_uid != ::geteuid()) {
        // Opened only because this user may open anything (root): still someone else's.
        ::close(fd);
        return othersFile(claimInfo);
    }
    // No one else may open it, so no one else may hold even a read lock that keeps us out.
    if ((claimInfo.st_mode & 07777) != 0600)
        (void)::fchmod(fd, 0600);
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
        const int err = errno;
        if (err == EAGAIN || err == EACCES) {
            struct flock holder = wholeFile(F_WRLCK);
            if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
                mHolderPid = holder.l_pid > 0 ? long(holder.l_pid) : 0;
            mHolderUser = userOfProcess(mHolderPid, claimInfo.st_uid);
            ::close(fd); // this process holds no lock on it: closing ends nothing
            return finish(Result::Taken);
        }
        // A file system without locks (some network ones): nothing to tell another process by.
        mError = file + ": " + std::strerror(err);
        ::close(fd);
        return finish(Result::Unguarded);
    }
    mFd = fd;
    mPid = self;
    mDevice = id.first;
    mInode = id.second;
    gClaimed[id] = self;
    return finish(Result::Claimed);
}

long FolderClaim::lockHolder(unsigned long long device, unsigned long long inode)
{
    // The kernel lists the locks a page at a time and goes on by the count of lines read: a
    // lock of another file released meanwhile makes it pass over a line of the next page. So
    // a holder not found is looked for again a few times.
    long holder = 0;
    for (int scan = 0; scan < 4 && holder == 0; ++scan) {
        FILE* locks = std::fopen("/proc/locks", "re");
        if (!locks)
            return 0;
        // "1: POSIX  ADVISORY  WRITE 4711 08:02:131074 0 EOF"; waiters are listed with "->".
        char line[256];
        while (holder == 0 && std::fgets(line, sizeof line, locks)) {
            char kind[16] = {0}, mode[16] = {0}, access[16] = {0};
            long pid = 0;
            unsigned devMajor = 0, devMinor = 0;
            unsigned long long ino = 0;
            if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &devMajor,
                            &devMinor, &ino) != 7)
                continue;
            if (std::strcmp(kind, "POSIX") == 0 && std::strcmp(access, "WRITE") == 0 && ino == inode &&
                devMajor == major(device) && devMinor == minor(device) && pid > 0)
                holder = pid;
        }
        std::fclose(locks);
    }
    return holder;
}

} // namespace zv
