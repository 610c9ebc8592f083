#include "namelock.h"

#include "fileutils.h"
#include "replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <thread>

namespace zv {

const char* const NameLock::kFileName = ".zvlocks";

namespace {

// Who holds a name is written by the holder into a slot of the lock file (only a refusal
// reads it, to name the user and process that keep a save out).
constexpr uint32_t kRecordMagic = 0x4c4b565a; // "ZVKL"
constexpr unsigned kSlots = 1024;
struct Record {
    uint32_t magic = 0;
    uint32_t uid = 0;
    int32_t pid = 0;
    uint32_t spare = 0;
    uint64_t key = 0;
    uint64_t spare2 = 0;
};
static_assert(sizeof(Record) == 32, "the slots of the lock file are 32 bytes");

// The lock files this process has open. A child of fork shares their descriptions (and so
// the parent's locks) with the parent: it closes its copies at once, so that it holds none of
// the parent's names however long it lives, and takes its own locks on descriptions of its own.
// Never destroyed: a lock of an object of static storage is released after the statics of
// this file are gone.
struct OpenFiles {
    std::mutex lock;
    std::set<int> fds;
};
OpenFiles& openFiles()
{
    // Built in storage of this file's own rather than on the heap: where the library is a plug-in's
    // copy and is unloaded at the exit, an object on the heap would be left without a reference.
    alignas(OpenFiles) static unsigned char storage[sizeof(OpenFiles)];
    static OpenFiles* const all = new (storage) OpenFiles;
    return *all;
}
std::atomic<unsigned> gForks{0};
std::once_flag gForkHandler;

void watchForks()
{
    std::call_once(gForkHandler, [] {
        openFiles();
        pthread_atfork([] { openFiles().lock.lock(); }, [] { openFiles().lock.unlock(); },
                       [] {
                           for (const int fd : openFiles().fds)
                               ::close(fd);
                           openFiles().fds.clear();
                           ++gForks;
                           openFiles().lock.unlock();
                       });
    });
}

void forget(int fd)
{
    std::lock_guard<std::mutex> guard(openFiles().lock);
    if (openFiles().fds.erase(fd))
        ::close(fd);
}

struct Hold {
    int fd = -1;     // the folder's lock file, -1 for a writer who may not write the folder
    int fileFd = -1; // the file that stood at the name, -1 where none did
    uint64_t key = 0;
    bool record = false; // a lock file of ours, where the holder is written down
    int count = 0;
};

struct ThreadLocks {
    unsigned forks = ~0u;
    std::map<std::string, Hold> held; // the identity of a name -> its hold
    std::map<std::string, std::string> names; // the names held, as given, with their identity
    void check()
    {
        // Holds taken before a fork are the parent's: their descriptors are closed already.
        if (forks != gForks.load()) {
            held.clear();
            names.clear();
            forks = gForks.load();
        }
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

// A byte of the lock file at an offset any off_t holds, past the slots; never in them.
uint64_t keyOf(const std::string& base)
{
    const uint64_t hash = mix(14695981039346656037ull, base.data(), base.size());
    return (hash & ((1ull << 62) - 1)) | (1ull << 40);
}

int setLock(int fd, uint64_t key, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = off_t(key);
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock);
}

// The name's folder and last part, the folder opened (it is found by what it is, whatever
// its name leads to by the time the lock file is opened).
struct Place {
    int folder = -1;
    struct stat info {};
    std::string base;
    std::string id;
    ~Place()
    {
        if (folder >= 0)
            ::close(folder);
    }
};

// The folder is opened for reaching its files only: one that may be written but not listed
// (a drop folder, 0733) takes its lock file all the same.
bool placeOf(const std::string& path, Place* place)
{
    const std::string target = resolveLinkTarget(path);
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    place->base = slash == std::string::npos ? target : target.substr(slash + 1);
    place->folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place->folder < 0 || fstat(place->folder, &place->info) != 0)
        return false;
    place->id = std::to_string(place->info.st_dev) + ":" + std::to_string(place->info.st_ino) + "/" + place->base;
    return true;
}

// Whether the file open at fd may carry locks: a regular file with this one name (a FIFO,
// a device or a second name of some other file is not a lock file).
std::string unfitLockFile(int fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return std::strerror(errno);
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    if (info.st_nlink != 1)
        return "it has other names";
    return std::string();
}

// Opens (or makes) the lock file of the folder for writing, registered for forks. -1 with
// *why set where one stands that is not fit, or where the folder takes no new file (*why
// empty then, *err the system's reason).
int openLockFile(const Place& place, std::string* why, int* err)
{
    std::lock_guard<std::mutex> guard(openFiles().lock);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Those who may write the folder may take its locks: two users saving into one folder
    // are ordered by one file (the umask does not narrow it).
    const mode_t mode = 0600 | ((place.info.st_mode & S_IWGRP) ? 0060 : 0) | ((place.info.st_mode & S_IWOTH) ? 0006 : 0);
    int fd = ::openat(place.folder, NameLock::kFileName, kFlags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        (void)fchmod(fd, mode);
        // Root saving into a folder of another user's: the lock file is the folder owner's,
        // who would otherwise be shut out of it (root may open it all the same).
        if (geteuid() == 0 && place.info.st_uid != 0)
            (void)fchown(fd, place.info.st_uid, place.info.st_gid);
    } else if (errno == EEXIST) {
        fd = ::openat(place.folder, NameLock::kFileName, kFlags);
        // A folder shared (or no longer shared) since its lock file was made: its maker
        // keeps the file's mode in step with who may write the folder now.
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 0777) != mode)
            (void)fchmod(fd, mode);
    }
    if (fd < 0) {
        *err = errno;
        // A folder that takes no new file from this user: its lock file, made by those who
        // may write the folder, is theirs (see openTargetFile).
        if ((*err == EACCES || *err == EPERM || *err == EROFS) && faccessat(place.folder, ".", W_OK, AT_EACCESS) != 0)
            return -1;
        struct stat info {};
        const bool stands = fstatat(place.folder, NameLock::kFileName, &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (stands && S_ISLNK(info.st_mode))
            *why = "a symbolic link stands at its lock file " + std::string(NameLock::kFileName);
        else if (stands && info.st_uid != geteuid())
            *why = "its lock file " + std::string(NameLock::kFileName) + " is user " + userName(info.st_uid) +
                   "'s and may not be written by user " + userName(geteuid());
        else if (stands)
            *why = "its lock file " + std::string(NameLock::kFileName) + " cannot be opened (" + std::strerror(*err) + ")";
        return -1;
    }
    if (const std::string unfit = unfitLockFile(fd); !unfit.empty()) {
        ::close(fd);
        *why = "something other than a lock file stands at " + std::string(NameLock::kFileName) + ": " + unfit;
        return -1;
    }
    openFiles().fds.insert(fd);
    return fd;
}

// The file that stands at the name, opened so that it may carry a lock of the name: every
// writer locks it besides the folder's lock file, since those who may not write the folder
// can still change a file there in place, and hold nothing else. Such a writer opens it for
// writing and locks it for writing; the folder's writers (ordered among themselves by the
// lock file already) lock it for reading where they may read it, so that it is never opened
// for writing only to be locked. -1 with errno where none stands (ENOENT), where it is no
// regular file (EINVAL: nobody changes it in place), or where it cannot be opened so.
int openTargetFile(const Place& place, bool folderWriter, short* type)
{
    // A device is not opened at all (its driver may act on an open).
    struct stat info {};
    if (fstatat(place.folder, place.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(openFiles().lock);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(place.folder, place.base.c_str(), (folderWriter ? O_RDONLY : O_RDWR) | kFlags);
    *type = folderWriter ? F_RDLCK : F_WRLCK;
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // A file that may be written but not read.
        fd = ::openat(place.folder, place.base.c_str(), O_WRONLY | kFlags);
        *type = F_WRLCK;
    }
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    openFiles().fds.insert(fd);
    return fd;
}

// Whether the name still leads to the file open at fd (a save may have replaced it while
// this writer waited for its lock).
bool standsAtName(const Place& place, int fd)
{
    struct stat now {}, mine {};
    return fstatat(place.folder, place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &mine) == 0 &&
           now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
}

enum class Wait { Got, Busy, NoLocks };

// Takes the byte of key at fd, trying until the time is up.
Wait waitForLock(int fd, uint64_t key, short type, std::chrono::steady_clock::time_point until)
{
    for (int pause = 1;; pause = std::min(pause * 2, 10)) {
        if (setLock(fd, key, type) == 0)
            return Wait::Got;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return Wait::NoLocks; // a file system that keeps no such locks
        if (std::chrono::steady_clock::now() >= until)
            return Wait::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

// For the reader's question: a descriptor of the folder's lock file (lockFile) or of the
// file at the name, opened for reading, nothing made. -1 where none stands.
int openForQuestion(const Place& place, bool lockFile)
{
    std::lock_guard<std::mutex> guard(openFiles().lock);
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::openat(place.folder, lockFile ? NameLock::kFileName : place.base.c_str(), kFlags);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (lockFile && !unfitLockFile(fd).empty()))) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0)
        openFiles().fds.insert(fd);
    return fd;
}

enum class FileLock { Held, None, Busy };

// Locks the file that stands at the name (*fd its descriptor then). A file that the name no
// longer leads to once its lock is taken was replaced meanwhile: its successor is locked,
// within the wait (and a few times more, for one that does not wait).
FileLock lockFileAtName(const Place& place, bool folderWriter, std::chrono::steady_clock::time_point until, int* fd)
{
    constexpr int kReplacedTries = 4;
    for (int tries = 0;; ++tries) {
        short type = F_WRLCK;
        const int file = openTargetFile(place, folderWriter, &type);
        const Wait got = file >= 0 ? waitForLock(file, keyOf(place.base), type, until) : Wait::NoLocks;
        if (got == Wait::NoLocks) {
            if (file >= 0)
                forget(file);
            return FileLock::None;
        }
        if (got == Wait::Busy) {
            forget(file);
            return FileLock::Busy;
        }
        if (standsAtName(place, file)) {
            *fd = file;
            return FileLock::Held;
        }
        forget(file);
        if (tries + 1 >= kReplacedTries && std::chrono::steady_clock::now() >= until)
            return FileLock::Busy;
    }
}

off_t slotOf(uint64_t key)
{
    return off_t((key % kSlots) * sizeof(Record));
}

void writeHolder(int fd, uint64_t key)
{
    Record record;
    record.magic = kRecordMagic;
    record.uid = uint32_t(geteuid());
    record.pid = int32_t(getpid());
    record.key = key;
    (void)!pwrite(fd, &record, sizeof record, slotOf(key));
}

// " (user bob, process 4711)" where another user holds the name and wrote itself down.
std::string otherHolder(int fd, uint64_t key)
{
    Record record;
    if (pread(fd, &record, sizeof record, slotOf(key)) != ssize_t(sizeof record) || record.magic != kRecordMagic ||
        record.key != key || record.uid == uint32_t(geteuid()))
        return std::string();
    return " (user " + userName(uid_t(record.uid)) + ", process " + std::to_string(record.pid) + ")";
}

} // namespace

NameLock::NameLock(const std::string& path, int waitMs)
{
    mPath = path;
    mWaitMs = waitMs;
    watchForks();
    tLocks.check();
    // A name this thread holds already, given the same way, is not looked up again.
    if (const auto known = tLocks.names.find(path); known != tLocks.names.end()) {
        if (const auto found = tLocks.held.find(known->second); found != tLocks.held.end()) {
            mId = known->second;
            ++found->second.count;
            mHeld = mGuarded = true;
            return;
        }
    }
    Place place;
    if (!placeOf(path, &place)) {
        // No folder to save in: nothing can be written there, by anyone.
        mHeld = true;
        return;
    }
    mId = place.id;
    if (const auto found = tLocks.held.find(mId); found != tLocks.held.end()) {
        ++found->second.count;
        tLocks.names[path] = mId;
        mHeld = mGuarded = true;
        return;
    }
    Hold hold;
    hold.key = keyOf(place.base);
    std::string why;
    int err = 0;
    hold.fd = openLockFile(place, &why, &err);
    hold.record = hold.fd >= 0;
    if (hold.fd < 0 && !why.empty()) {
        mError = "a save of " + path + " cannot be ordered with others: " + why;
        return;
    }
    // A writer who may not write the folder can only change a file there in place: the file
    // alone carries its lock. Any other failure leaves nothing that could be written.
    const bool folderWriter = hold.fd >= 0;
    if (!folderWriter && err != EACCES && err != EPERM && err != EROFS) {
        mHeld = true;
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const auto refuse = [&](const std::string& more) {
        mError = "a save of " + path + " is at work" + more;
        if (hold.fileFd >= 0)
            forget(hold.fileFd);
        if (hold.fd >= 0)
            forget(hold.fd);
    };
    if (folderWriter) {
        const Wait got = waitForLock(hold.fd, hold.key, F_WRLCK, until);
        if (got == Wait::NoLocks) {
            // A file system that keeps no such locks: held in name only.
            forget(hold.fd);
            mHeld = true;
            return;
        }
        if (got == Wait::Busy) {
            refuse(otherHolder(hold.fd, hold.key));
            return;
        }
        writeHolder(hold.fd, hold.key);
    }
    // Then the file at the name, always after the lock file: a writer who holds the file never
    // waits for the lock file, so no two writers wait for each other.
    switch (lockFileAtName(place, folderWriter, until, &hold.fileFd)) {
    case FileLock::Held:
        break;
    case FileLock::None:
        // None stands (the folder's writers make one by a rename, or in place under the lock
        // and then lock it: lockMadeFile), or none this user may open: the lock file orders
        // the folder's writers. A writer who may not write the folder cannot change anything.
        if (folderWriter)
            break;
        mHeld = true;
        return;
    case FileLock::Busy:
        refuse(std::string());
        return;
    }
    mHeld = mGuarded = true;
    hold.count = 1;
    tLocks.held[mId] = hold;
    tLocks.names[path] = mId;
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
    tLocks.check();
    const auto found = tLocks.held.find(mId);
    if (found == tLocks.held.end() || --found->second.count > 0)
        return;
    const Hold hold = found->second;
    tLocks.held.erase(found);
    for (auto it = tLocks.names.begin(); it != tLocks.names.end();)
        it = it->second == mId ? tLocks.names.erase(it) : std::next(it);
    // The locks end with the last descriptors of their descriptions: these. The file's first,
    // so that a writer who may not write the folder is not passed by the next folder writer.
    if (hold.fileFd >= 0)
        forget(hold.fileFd);
    if (hold.fd >= 0)
        forget(hold.fd);
}

bool NameLock::lockMadeFile()
{
    if (!mHeld || !mGuarded)
        return mHeld;
    tLocks.check();
    const auto found = tLocks.held.find(mId);
    if (found == tLocks.held.end() || found->second.fileFd >= 0 || found->second.fd < 0)
        return true;
    Place place;
    if (!placeOf(mPath, &place) || place.id != mId)
        return true; // the folder is gone or another by now: nothing of it is this name's
    int fd = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mWaitMs);
    const FileLock got = lockFileAtName(place, true, until, &fd);
    if (got == FileLock::None)
        return true; // one the folder's writer may not open: ordered by the lock file alone
    // Another writer who may write the file but not the folder came between its making and
    // this lock: it is that writer's now, and nothing of this one's is in it.
    struct stat info {};
    if (got == FileLock::Busy || fstat(fd, &info) != 0 || info.st_size != 0) {
        if (fd >= 0)
            forget(fd);
        mError = "a save of " + mPath + " is at work";
        return false;
    }
    found->second.fileFd = fd;
    return true;
}

bool NameLock::busy(const std::string& path)
{
    watchForks();
    tLocks.check();
    Place place;
    if (!placeOf(path, &place) || tLocks.held.count(place.id))
        return false;
    // The folder's writers hold a byte of its lock file, those who may not write the folder
    // the same byte of the file itself.
    bool taken = false;
    for (const bool lockFile : {true, false}) {
        const int fd = openForQuestion(place, lockFile);
        if (fd < 0)
            continue;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t(keyOf(place.base));
        lock.l_len = 1;
        taken = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        forget(fd);
        if (taken)
            break;
    }
    return taken;
}

} // namespace zv
