#include "namelock.h"

#include "replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace zv {

namespace {

// A folder only this user may change: this user's own, a folder and not a link, writable by
// no one else.
bool privateFolder(const std::string& path)
{
    struct stat info {};
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lock file of this user, opened anew (each thread has its own open file description, so
// that threads exclude each other as processes do). -1 where none can be had.
int openLockFile()
{
    std::string file;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && privateFolder(runtime)) {
        file = std::string(runtime) + "/zv-names.lock";
    } else {
        const std::string own = "/tmp/zv-locks-" + std::to_string(geteuid());
        (void)mkdir(own.c_str(), 0700);
        if (privateFolder(own)) {
            file = own + "/names.lock";
        } else if (const char* home = std::getenv("HOME"); home && privateFolder(home)) {
            file = std::string(home) + "/.zv-names.lock";
        } else {
            return -1;
        }
    }
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Raised in a child of fork: its threads' lock files are the parent's descriptions.
std::atomic<unsigned> gForks{0};
std::once_flag gForkHandler;

struct ThreadLocks {
    int fd = -1;
    unsigned forks = ~0u; // a child of fork shares the parent's description: it opens its own
    std::map<unsigned long long, int> held; // key -> nested holds
    std::map<std::string, unsigned long long> names; // the names held, as given, with their keys
    ~ThreadLocks()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int file()
    {
        std::call_once(gForkHandler, [] { pthread_atfork(nullptr, nullptr, [] { ++gForks; }); });
        if (forks != gForks.load()) {
            // After a fork the description is the parent's too (closing this copy leaves the
            // parent's locks as they are): the child takes its locks on one of its own.
            if (fd >= 0)
                ::close(fd);
            fd = openLockFile();
            forks = gForks.load();
            held.clear();
            names.clear();
        }
        return fd;
    }
};

thread_local ThreadLocks tLocks;

uint64_t mix(uint64_t hash, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

unsigned long long keyOf(const std::string& path)
{
    const std::string target = resolveLinkTarget(path);
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    uint64_t hash = 14695981039346656037ull;
    struct stat info {};
    if (stat(folder.c_str(), &info) == 0) {
        const uint64_t dev = info.st_dev, ino = info.st_ino;
        hash = mix(hash, &dev, sizeof dev);
        hash = mix(hash, &ino, sizeof ino);
    } else {
        hash = mix(hash, folder.data(), folder.size());
    }
    hash = mix(hash, "/", 1);
    hash = mix(hash, base.data(), base.size());
    // A byte of the lock file at an offset any off_t holds; never 0.
    return (hash & ((1ull << 62) - 1)) | 1;
}

int setLock(int fd, unsigned long long key, short type, int command)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(key);
    lock.l_len = 1;
    return fcntl(fd, command, &lock);
}

} // namespace

NameLock::NameLock(const std::string& path, int waitMs)
{
    const int fd = tLocks.file();
    // A name this thread holds already, given the same way, is not looked up again.
    const auto known = tLocks.names.find(path);
    mKey = known != tLocks.names.end() ? known->second : keyOf(path);
    const auto found = tLocks.held.find(mKey);
    if (found != tLocks.held.end()) {
        ++found->second;
        mHeld = true;
        mGuarded = true;
        return;
    }
    if (fd < 0) {
        mHeld = true;
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int pause = 1;; pause = std::min(pause * 2, 10)) {
        if (setLock(fd, mKey, F_WRLCK, F_OFD_SETLK) == 0) {
            mHeld = mGuarded = true;
            tLocks.held[mKey] = 1;
            tLocks.names[path] = mKey;
            return;
        }
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            // A lock file on a file system without these locks: held in name only.
            mHeld = true;
            return;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    mError = "a save of " + path + " is at work";
}

NameLock::~NameLock()
{
    release();
}

void NameLock::release()
{
    if (!mHeld)
        return;
    mHeld = false;
    if (!mGuarded)
        return;
    mGuarded = false;
    const auto found = tLocks.held.find(mKey);
    if (found == tLocks.held.end() || --found->second > 0)
        return;
    tLocks.held.erase(found);
    for (auto it = tLocks.names.begin(); it != tLocks.names.end(); ++it)
        if (it->second == mKey) {
            tLocks.names.erase(it);
            break;
        }
    if (tLocks.fd >= 0 && tLocks.forks == gForks.load())
        (void)setLock(tLocks.fd, mKey, F_UNLCK, F_OFD_SETLK);
}

bool NameLock::busy(const std::string& path)
{
    const unsigned long long key = keyOf(path);
    const int fd = tLocks.file();
    if (fd < 0 || tLocks.held.count(key))
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(key);
    lock.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

} // namespace zv
