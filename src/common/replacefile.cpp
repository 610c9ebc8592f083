#include "replacefile.h"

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

namespace {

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
// moment its first keep bytes, zeros, then a tail of the new content (ReplaceFile::writeTailFirst).
bool writeOverKept(int from, int to, off_t keep, bool tailFirst = false)
{
    struct stat now {};
    if (fstat(from, &now) != 0)
        return false;
    if (tailFirst) {
        constexpr off_t kPage = 4096;
        char page[kPage];
        if (ftruncate(to, keep) != 0 || ftruncate(to, std::max(keep, now.st_size)) != 0)
            return false;
        for (off_t end = now.st_size; end > keep;) {
            const off_t begin = std::max(keep, (end - 1) / kPage * kPage);
            if (!readAll(from, page, size_t(end - begin), begin) || !writeAll(to, page, size_t(end - begin), begin))
                return false;
            end = begin;
        }
    } else if (now.st_size > keep && !copyRange(from, to, keep, now.st_size)) {
        return false;
    }
    std::string head(size_t(keep), '\n');
    return readAll(from, head.data(), size_t(std::min(keep, now.st_size)), 0) &&
           writeAll(to, head.data(), head.size(), 0) && ftruncate(to, now.st_size) == 0;
}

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

// The reason a file could not be made beside target, naming its folder.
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

} // namespace

namespace detail {

std::string temporaryName(const std::string& target, unsigned slot, const std::string& extension)
{
    char name[32];
    std::snprintf(name, sizeof name, ".zv%08x.%u", nameHash(baseOf(target)), slot);
    return folderOf(target) + "/" + name + extension;
}

int createTemporary(const std::string& target, const std::string& extension, const char* const* companions,
                    std::string* path, mode_t mode)
{
    constexpr unsigned kSlots = 64;
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        const std::string name = temporaryName(target, slot, extension);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST)
            return -1;
        if (fd < 0) {
            // Taken: by a writer at work (it holds a lock on it), or left by one that ended
            // (no lock), which is removed. Another user's, or one just made and not yet
            // locked (empty and new), is passed over.
            const int old = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (old < 0)
                continue;
            struct stat info {};
            const bool stale = lockFile(old, F_RDLCK) && fstat(old, &info) == 0 && S_ISREG(info.st_mode) &&
                               info.st_uid == geteuid() &&
                               (info.st_size > 0 || std::time(nullptr) - info.st_ctime > 2);
            if (stale) {
                unlink(name.c_str());
                for (const char* const* c = companions; c && *c; ++c)
                    unlink((name + *c).c_str());
            }
            ::close(old);
            if (!stale)
                continue;
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0)
                continue;
        }
        if (!lockFile(fd, F_WRLCK)) {
            unlink(name.c_str());
            ::close(fd);
            continue;
        }
        *path = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace detail

std::string resolveLinkTarget(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n < 0)
            return current;
        link.resize(static_cast<size_t>(n));
        current = (!link.empty() && link[0] == '/') ? link : folderOf(current) + "/" + link;
    }
    return path;
}

ReplaceFile::ReplaceFile(std::string path, bool sync)
    : mPath(std::move(path))
    , mSync(sync)
{
    mTarget = resolveLinkTarget(mPath);
}

ReplaceFile::~ReplaceFile()
{
    abandon();
}

bool ReplaceFile::fail(int err)
{
    if (mErrno == 0) {
        mErrno = err ? err : EIO;
        mError = std::strerror(mErrno);
    }
    return false;
}

bool ReplaceFile::open(bool stream)
{
    if (mFile || mDirect || mDone)
        return mFile != nullptr || mDirect;
    if (mTarget.empty())
        return fail(ENOENT);
    // A name the file system cannot hold fails here, before any temporary is made.
    if (baseOf(mTarget).size() > NAME_MAX)
        return fail(ENAMETOOLONG);
    mHadOld = stat(mTarget.c_str(), &mOld) == 0;
    if (mHadOld && S_ISDIR(mOld.st_mode))
        return fail(EISDIR);
    // A FIFO or a device at the name is not a file to replace: renaming over one would
    // remove the node (a privileged process may do that to /dev/null).
    if (mHadOld && !S_ISREG(mOld.st_mode)) {
        fail(EINVAL);
        mError = "Not a regular file";
        return false;
    }
    // The copy of an existing file is readable by this writer alone until it is complete and
    // has the old file's owner and mode. A new file is made with the mode a plain write gives
    // it (0666 less the umask, or what a default ACL of the folder says), as it will keep.
    mFd = detail::createTemporary(mTarget, std::string(), nullptr, &mTemp, mHadOld ? 0600 : 0666);
    if (mFd < 0) {
        const int err = errno;
        mTemp.clear();
        // A folder this user may not add to still lets a file there that the user may write
        // be saved, in place; the new bytes wait in a private temporary elsewhere.
        if ((err == EACCES || err == EPERM) && mHadOld &&
            faccessat(AT_FDCWD, mTarget.c_str(), W_OK, AT_EACCESS) == 0) {
            // The new bytes wait in a named temporary there, so that a save stopped while
            // the file is written over can be completed from it (its name is in the mark of
            // commitTogether).
            const char* tmp = std::getenv("TMPDIR");
            std::string name = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/zvXXXXXX";
            mFd = mkostemp(name.data(), O_CLOEXEC);
            if (mFd >= 0 && !lockFile(mFd, F_WRLCK)) {
                unlink(name.c_str());
                ::close(mFd);
                mFd = -1;
            }
            mInPlace = mFd >= 0;
            if (mInPlace)
                mTemp = name;
        }
        if (mFd < 0) {
            fail(err);
            if (err == EACCES || err == EPERM || err == EROFS)
                mError = folderRefusal(mTarget, err);
            return false;
        }
    }
    if (!stream) {
        mDirect = true;
        mOffset = 0;
        return true;
    }
    // The stream has a descriptor of its own, so that closing it keeps the lock.
    const int copy = ::fcntl(mFd, F_DUPFD_CLOEXEC, 0);
    mFile = copy >= 0 ? fdopen(copy, "wb") : nullptr;
    if (!mFile) {
        const int err = errno;
        if (copy >= 0)
            ::close(copy);
        abandon();
        return fail(err);
    }
    return true;
}

bool ReplaceFile::write(const void* data, size_t size)
{
    if (mDirect) {
        if (mErrno != 0)
            return false;
        if (!writeAll(mFd, data, size, mOffset))
            return fail(errno);
        mOffset += off_t(size);
        return true;
    }
    if (!mFile)
        return fail(EBADF);
    if (size == 0)
        return true;
    errno = 0;
    if (std::fwrite(data, 1, size, mFile) != size)
        return fail(errno);
    return true;
}

bool ReplaceFile::finish()
{
    if (mFinished)
        return true;
    if (!mFile && !mDirect) {
        if (mErrno == 0)
            fail(EBADF);
        abandon();
        mDone = true;
        return false;
    }
    bool ok = mErrno == 0;
    if (mDirect) {
        // Written straight to the temporary: what a stream's flush and close would tell (a
        // network folder reports a failed write back there) comes from a sync, or from the
        // close of a second descriptor of it.
        if (ok && mSync && !mInPlace) {
            ok = fsync(mFd) == 0 || fail(errno);
        } else if (ok) {
            const int copy = ::fcntl(mFd, F_DUPFD_CLOEXEC, 0);
            ok = (copy >= 0 || fail(errno)) && (::close(copy) == 0 || fail(errno));
        }
        mDirect = false;
    } else {
        // A write through file() that failed left its reason in errno, and only the stream's
        // error flag says that it failed.
        const int pending = errno;
        errno = 0;
        if (ok && std::fflush(mFile) != 0)
            ok = fail(errno);
        if (ok && std::ferror(mFile))
            ok = fail(errno ? errno : pending ? pending : EIO);
        if (ok && mSync && !mInPlace && fsync(fileno(mFile)) != 0)
            ok = fail(errno);
        errno = 0;
        const int closed = std::fclose(mFile);
        mFile = nullptr;
        if (ok && closed != 0)
            ok = fail(errno);
    }
    if (!ok) {
        abandon();
        mDone = true;
        return false;
    }
    mFinished = true;
    return true;
}

bool ReplaceFile::prepare()
{
    if (mPrepared)
        return true;
    if (!finish())
        return false;
    if (mFd < 0)
        return false;
    if (!prepareRename() && mErrno != 0) {
        abandon();
        mDone = true;
        mFinished = false;
        return false;
    }
    mPrepared = true;
    return true;
}

bool ReplaceFile::adopt(const std::string& path)
{
    if (!open(false))
        return false;
    mDirect = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 || fail(errno);
    if (ok && mInPlace) {
        // No temporary of its own beside the target: the bytes are copied into the private one.
        struct stat info {};
        ok = (fstat(fd, &info) == 0 || fail(errno)) && (copyRange(fd, mFd, 0, info.st_size) || fail(errno));
        if (ok)
            unlink(path.c_str());
    } else if (ok) {
        // The lock goes with the file, so it is never a temporary without one.
        ok = (lockFile(fd, F_WRLCK) || fail(errno)) &&
             (std::rename(path.c_str(), mTemp.c_str()) == 0 || fail(errno));
        if (ok) {
            ::close(mFd);
            mFd = fd;
        }
    }
    if (!ok) {
        if (fd >= 0 && fd != mFd)
            ::close(fd);
        abandon();
        mDone = true;
        return false;
    }
    mFinished = true;
    return true;
}

bool ReplaceFile::openToRemove()
{
    mRemove = open(false);
    return mRemove;
}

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

bool ReplaceFile::writeInPlace()
{
    const int out = mMarkFd >= 0 ? mMarkFd : ::open(mTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    mMarkFd = -1;
    if (out < 0)
        return fail(errno);
    // A file holding the mark of its set (markUnfit) stays that mark, naming what completes
    // the set, until a single write puts the new content over it (a shorter content padded
    // with line ends, which a descriptor's readers pass over, until it is cut to its own).
    bool ok = mMarked || mTailFirst ? writeOverKept(mFd, out, mMarked ? mMarkedSize : 0, mTailFirst)
                                    : writeOver(mFd, out);
    if (!ok)
        fail(errno);
    if (ok && mSync && fsync(out) != 0)
        ok = fail(errno);
    if (::close(out) != 0 && ok)
        ok = fail(errno);
    return ok;
}

bool ReplaceFile::commit()
{
    if (mDone && !mFinished)
        return false;
    if (!finish())
        return false;
    if (mFd < 0)
        return mErrno == 0 && mDone;
    if (!prepare())
        return false;
    bool ok = true;
    if (!mInPlace) {
        // A name the file system cannot hold (FAT refuses ':' and '?') is only refused here,
        // by the rename: the error says so, since "Operation not permitted" alone does not.
        if (std::rename(mTemp.c_str(), mTarget.c_str()) != 0) {
            ok = fail(errno);
            mError += " (the new copy cannot take the name " + baseOf(mTarget) + ")";
        }
        if (ok)
            mTemp.clear();
        if (mMarkFd >= 0)
            ::close(mMarkFd);
        mMarkFd = -1;
    } else {
        ok = writeInPlace();
    }
    // A temporary kept for the set's mark is dropped by the set's commit.
    if (!mKeep || !ok)
        abandon();
    mDone = true;
    mFinished = ok;
    if (ok && mSync) {
        const int dir = ::open(folderOf(mTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)fsync(dir);
            ::close(dir);
        }
    }
    return ok;
}

void ReplaceFile::unmarkUnfit()
{
    if (!mMarked)
        return;
    mMarked = false;
    mMarkedSize = -1;
    const int out = mMarkFd >= 0 ? mMarkFd
                    : mMarkedInPlace ? ::open(mTarget.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)
                                     : -1;
    mMarkFd = -1;
    if (out >= 0) {
        if (mKeptWhole)
            (void)(writeAll(out, mKept.data(), mKept.size(), 0) && ftruncate(out, mKeptLength) == 0);
        ::close(out);
        return;
    }
    if (!mHadOld) {
        unlink(mTarget.c_str());
        return;
    }
    if (!mKeptWhole)
        return;
    std::string name;
    const int fd = detail::createTemporary(mTarget, std::string(), nullptr, &name);
    if (fd < 0)
        return;
    if (writeAll(fd, mKept.data(), mKept.size(), 0) && takeOver(fd, mTarget, mOld))
        (void)std::rename(name.c_str(), mTarget.c_str());
    unlink(name.c_str());
    ::close(fd);
}

void ReplaceFile::abandon()
{
    mDirect = false;
    // A file left marked stays so: its set is told part old, part new.
    if (mMarkFd >= 0) {
        ::close(mMarkFd);
        mMarkFd = -1;
    }
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
    if (!mTemp.empty()) {
        unlink(mTemp.c_str());
        mTemp.clear();
    }
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}

namespace {

void removeTree(int folder)
{
    // The private folder holds plain files only.
    const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
    for (const std::string& name : names)
        unlinkat(folder, name.c_str(), 0);
    closedir(dir);
}

// What ends a data file that an earlier build made unfit while it replaced its set (it made
// the last file longer instead of putting a mark first): for each file of the set, in the
// order of the commit, the name of its temporary (empty for one without a name), its size and
// the time of its last write; then their number and '#'. Such sets are still completed.
constexpr size_t kMarkName = 16;
constexpr size_t kMarkEntry = kMarkName + 3 * sizeof(int64_t);
constexpr char kUnfitMark = '#';

int64_t getNumber(const char* in)
{
    int64_t value = 0;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// The mark a commit puts in the place of its set's first file: a line every reader of that
// file refuses (its first byte is none a descriptor starts with), the number of files, then
// for each, in the order of the commit: the size and time of last write of its temporary,
// whether it is written in place (1; 2 tail first) or renamed (0), the target's name and the
// temporary's (a name in the same folder, a full path elsewhere, or none), each as its length,
// ':' and its bytes.
constexpr char kMarkLine[] = "#zv save in progress\n";
constexpr size_t kMarkMax = 1 << 16;
constexpr long kFuseMagic = 0x65735546;

std::string counted(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

// Reads "<length>:<bytes>" at *at; false when the text does not hold one.
bool readCounted(const std::string& text, size_t* at, std::string* out)
{
    const size_t colon = text.find(':', *at);
    if (colon == std::string::npos || colon == *at || colon - *at > 5)
        return false;
    size_t length = 0;
    for (size_t i = *at; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        length = length * 10 + size_t(text[i] - '0');
    }
    if (colon + 1 + length > text.size())
        return false;
    *out = text.substr(colon + 1, length);
    *at = colon + 1 + length;
    return true;
}

bool readNumber(const std::string& text, size_t* at, int64_t* out)
{
    size_t i = *at;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 18)
        value = value * 10 + (text[i++] - '0');
    if (i == *at || i >= text.size() || text[i] != ' ')
        return false;
    *out = value;
    *at = i + 1;
    return true;
}

struct MarkEntry {
    int64_t size = -1, seconds = -1, nanoseconds = -1;
    int64_t inPlace = 0; // 1: to be written over the file, which keeps its inode; 2: tail first
    std::string target; // in the folder of the first file
    std::string temporary; // as named in the mark
};

// The entries of the mark at path (the end of its links), with the folder they are in; false
// when the file is no such mark.
bool readMark(const std::string& path, std::vector<MarkEntry>* entries, std::string* folder)
{
    const std::string key = resolveLinkTarget(path);
    const int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // An ordinary file costs one small read.
    const size_t line = sizeof kMarkLine - 1;
    std::string text(line, '\0');
    if (!readAll(fd, text.data(), line, 0) || text != kMarkLine) {
        ::close(fd);
        return false;
    }
    text.resize(kMarkMax);
    ssize_t n = 0;
    do
        n = pread(fd, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < ssize_t(line))
        return false;
    text.resize(size_t(n));
    size_t at = line;
    int64_t count = 0;
    if (!readNumber(text, &at, &count) || count < 1 || count > 16)
        return false;
    entries->assign(size_t(count), MarkEntry());
    for (MarkEntry& entry : *entries) {
        if (!readNumber(text, &at, &entry.size) || !readNumber(text, &at, &entry.seconds) ||
            !readNumber(text, &at, &entry.nanoseconds) || !readNumber(text, &at, &entry.inPlace) ||
            entry.inPlace > 2 || !readCounted(text, &at, &entry.target) ||
            !readCounted(text, &at, &entry.temporary) || at >= text.size() || text[at++] != '\n')
            return false;
        // Only names in the same folder: a mark is no way to reach other files.
        if (entry.target.empty() || entry.target.find('/') != std::string::npos || entry.target == "." ||
            entry.target == ".." || entry.nanoseconds >= 1000000000)
            return false;
    }
    *folder = folderOf(key);
    return entries->front().target == baseOf(key);
}

// The temporary an entry names, when it is the very file the commit left (its size and time
// of last write; a copy that kept its times will do) and no writer at work holds it.
std::string leftTemporary(const MarkEntry& entry, const std::string& folder)
{
    std::string path;
    if (entry.temporary.empty())
        return path;
    if (entry.temporary[0] == '/') {
        // Elsewhere (a folder that takes no new file): this user's own private temporary.
        if (baseOf(entry.temporary).compare(0, 2, "zv") != 0)
            return path;
        path = entry.temporary;
    } else {
        const std::string own = baseOf(detail::temporaryName(folder + "/" + entry.target, 0, std::string()));
        if (entry.temporary.find('/') != std::string::npos ||
            entry.temporary.compare(0, own.size() - 1, own, 0, own.size() - 1) != 0)
            return path;
        path = folder + "/" + entry.temporary;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    struct stat t {};
    const bool left = fstat(fd, &t) == 0 && S_ISREG(t.st_mode) && t.st_size == entry.size &&
                      t.st_mtim.tv_sec == entry.seconds && t.st_mtim.tv_nsec == entry.nanoseconds &&
                      (entry.temporary[0] != '/' || t.st_uid == geteuid()) && lockFile(fd, F_RDLCK);
    ::close(fd);
    return left ? path : std::string();
}

} // namespace

std::string ReplaceFile::markEntry() const
{
    struct stat info {};
    if (mFd < 0 || fstat(mFd, &info) != 0)
        info = {};
    std::string temp;
    if (!mTemp.empty())
        temp = mInPlace && folderOf(mTemp) != folderOf(mTarget) ? mTemp : baseOf(mTemp);
    if (temp.find('\n') != std::string::npos)
        temp.clear();
    return std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + " " +
           std::to_string(info.st_mtim.tv_nsec) + " " + (!mInPlace ? "0 " : mTailFirst ? "2 " : "1 ") +
           counted(baseOf(mTarget)) + counted(temp) + "\n";
}

bool ReplaceFile::markUnfit(const std::vector<ReplaceFile*>& set)
{
    if (mMarked)
        return true;
    std::string mark = kMarkLine + std::to_string(set.size()) + " ";
    for (const ReplaceFile* file : set)
        mark += file->markEntry();
    // What the file held, to put back should the commit fail before anything else moved.
    // The mark is written over it where it may be: it is replaced all the same (renamed over,
    // or written over in place at the end), and no new file is needed.
    mKept.clear();
    mKeptWhole = !mHadOld;
    int out = mHadOld ? ::open(mTarget.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1;
    const int in = out >= 0 || !mHadOld ? out : ::open(mTarget.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Written over in place, only what the mark covers is lost (a log may be large).
    struct stat info {};
    if (in >= 0 && fstat(in, &info) == 0 && (mInPlace || info.st_size < (off_t(1) << 30))) {
        mKeptLength = info.st_size;
        mKept.resize(size_t(mInPlace ? std::min(info.st_size, off_t(mark.size())) : info.st_size));
        mKeptWhole = readAll(in, mKept.data(), mKept.size(), 0);
    }
    if (in >= 0 && in != out)
        ::close(in);
    if (out < 0 && mInPlace)
        return fail(errno);
    // What stands beyond the mark is passed over by its readers, and goes when the file is
    // replaced (no cut, which costs a journal entry on some file systems).
    // A file system that puts a write elsewhere than asked is told by reading the mark back;
    // one through FUSE may do so behind what this descriptor reads back (FAT there appends it
    // at the close), and gets no write over a file that is renamed over anyway. Such a file is
    // replaced by a mark of its own.
    struct statfs where {};
    if (out >= 0 && !mInPlace && fstatfs(out, &where) == 0 && where.f_type == kFuseMagic) {
        ::close(out);
        out = -1;
    }
    int err = 0;
    char back[sizeof kMarkLine - 1] = {};
    struct stat after {};
    const bool marked = out >= 0 && mKeptWhole && writeAll(out, mark.data(), mark.size(), 0) &&
                        fstat(out, &after) == 0 && after.st_size == std::max(mKeptLength, off_t(mark.size())) &&
                        readAll(out, back, sizeof back, 0) && std::memcmp(back, kMarkLine, sizeof back) == 0;
    if (out >= 0 && !marked) {
        err = errno ? errno : EIO;
        if (mKeptWhole)
            (void)(writeAll(out, mKept.data(), mKept.size(), 0) && ftruncate(out, mKeptLength) == 0);
        ::close(out);
        out = -1;
        if (mInPlace)
            return fail(err);
    }
    mMarkedInPlace = out >= 0;
    if (mInPlace) {
        // Kept in place (its inode, its other names): the new content goes over the mark at
        // the end.
        mMarkFd = out;
    } else if (out >= 0) {
        // Renamed over, it is best not held open (some file systems refuse to replace an open file).
        ::close(out);
    } else {
        // A file of its own, renamed over the old: no write into the old file is needed, so a
        // file this user may not write, or one a file system does not let be written so, is
        // marked too.
        std::string name;
        const int fd = detail::createTemporary(mTarget, std::string(), nullptr, &name);
        if (fd < 0)
            return fail(errno);
        bool ok = writeAll(fd, mark.data(), mark.size(), 0) && (!mSync || fsync(fd) == 0) &&
                  std::rename(name.c_str(), mTarget.c_str()) == 0;
        err = errno;
        if (!ok)
            unlink(name.c_str());
        ::close(fd);
        if (!ok)
            return fail(err);
    }
    mMarked = true;
    mMarkedSize = off_t(mark.size());
    return true;
}

bool commitTogether(const std::vector<ReplaceFile*>& files, std::string* error)
{
    const auto failed = [&](ReplaceFile* file, const std::string& reason) {
        if (error)
            *error = reason.empty() && file ? file->error() : reason;
        for (ReplaceFile* f : files)
            f->abandon();
        return false;
    };
    for (ReplaceFile* file : files)
        if (!file->prepare())
            return failed(file, std::string());
    if (files.size() < 2)
        return files.empty() || files.front()->commit() || failed(files.front(), std::string());
    // The first file is the one every reader opens first (a descriptor). Where any file of
    // the set is replaced, it first becomes the mark, which every reader refuses and which
    // names the set's complete temporaries; then the others get their new content, then it.
    // A kill at any moment leaves the old set, the new one, or the mark beside what completes
    // the new set. A new set has its first file first, which no reader takes without the rest.
    ReplaceFile* key = files.front();
    const bool replacing =
        std::any_of(files.begin(), files.end(), [](const ReplaceFile* f) { return f->mHadOld; });
    if (!replacing) {
        for (ReplaceFile* file : files)
            if (!file->commit())
                return failed(file, std::string());
        return true;
    }
    if (!key->markUnfit(files))
        return failed(key, std::string());
    for (size_t i = 1; i < files.size(); ++i) {
        // Written in place, its temporary stays (locked) until the first file is in place, so
        // that the mark names it until then.
        files[i]->mKeep = true;
        if (!files[i]->commit()) {
            const std::string reason = files[i]->error();
            // Nothing was changed when the first fails; else the set is finished as far as it goes.
            if (i == 1)
                key->unmarkUnfit();
            else
                key->commit();
            return failed(nullptr, reason);
        }
    }
    const bool ok = key->commit();
    for (ReplaceFile* file : files) {
        file->abandon();
        // Emptied with the set; a kill before this leaves an empty companion, which lists
        // nothing (an index) or is refused (a descriptor).
        if (ok && file->mRemove)
            unlink(file->mTarget.c_str());
    }
    if (!ok && error)
        *error = key->error();
    return ok;
}

std::vector<std::string> unfitTemporaries(const std::vector<std::string>& targets)
{
    std::vector<std::string> left(targets.size());
    if (targets.empty())
        return left;
    const int fd = ::open(resolveLinkTarget(targets.back()).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < 2) {
        if (fd >= 0)
            ::close(fd);
        return left;
    }
    char tail[2] = {};
    std::string mark;
    const off_t size = info.st_size;
    if (readAll(fd, tail, 2, size - 2) && tail[1] == kUnfitMark && size_t(uint8_t(tail[0])) == targets.size() &&
        off_t(kMarkEntry * targets.size() + 2) <= size) {
        mark.resize(kMarkEntry * targets.size());
        if (!readAll(fd, mark.data(), mark.size(), size - 2 - off_t(mark.size())))
            mark.clear();
    }
    ::close(fd);
    for (size_t i = 0; i < targets.size() && !mark.empty(); ++i) {
        const char* entry = mark.data() + i * kMarkEntry;
        const std::string name(entry, strnlen(entry, kMarkName));
        // Only a temporary of this very name: a copy of the set beside it names the
        // original's.
        const std::string target = resolveLinkTarget(targets[i]);
        const std::string own = baseOf(detail::temporaryName(target, 0, std::string()));
        if (name.find('/') != std::string::npos || name.compare(0, own.size() - 1, own, 0, own.size() - 1) != 0)
            continue;
        const std::string path = folderOf(target) + "/" + name;
        const int temp = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (temp < 0)
            continue;
        // The very file the replace left (a copy that kept its times will do), and no writer's
        // at work.
        struct stat t {};
        if (fstat(temp, &t) == 0 && S_ISREG(t.st_mode) && t.st_size == getNumber(entry + kMarkName) &&
            t.st_mtim.tv_sec == getNumber(entry + kMarkName + 8) &&
            t.st_mtim.tv_nsec == getNumber(entry + kMarkName + 16) && lockFile(temp, F_RDLCK))
            left[i] = path;
        ::close(temp);
    }
    return left;
}

bool leftUnfit(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    char tail[2] = {};
    std::string mark;
    if (fstat(fd, &info) == 0 && info.st_size >= off_t(kMarkEntry + 2) && readAll(fd, tail, 2, info.st_size - 2) &&
        tail[1] == kUnfitMark && tail[0] > 0 && info.st_size >= off_t(kMarkEntry * size_t(uint8_t(tail[0])) + 2)) {
        mark.resize(kMarkEntry * size_t(uint8_t(tail[0])));
        if (!readAll(fd, mark.data(), mark.size(), info.st_size - 2 - off_t(mark.size())))
            mark.clear();
    }
    ::close(fd);
    // Data that happen to end in '#' are told from a mark by its form: each entry a
    // temporary's name (or none), padded with zeros, a size and a time.
    bool unfit = !mark.empty();
    for (size_t at = 0; unfit && at < mark.size(); at += kMarkEntry) {
        const char* entry = mark.data() + at;
        const size_t length = strnlen(entry, kMarkName);
        unfit = (length == 0 || std::strncmp(entry, ".zv", 3) == 0) &&
                std::all_of(entry + length, entry + kMarkName, [](char c) { return c == '\0'; }) &&
                getNumber(entry + kMarkName) >= 0 && getNumber(entry + kMarkName + 8) >= 0 &&
                getNumber(entry + kMarkName + 16) >= 0 && getNumber(entry + kMarkName + 16) < 1000000000;
    }
    return unfit;
}

bool finishUnfit(const std::vector<std::string>& targets)
{
    const std::vector<std::string> left = unfitTemporaries(targets);
    if (left.empty() || left.back().empty())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (!left[i].empty() && !finishLeftReplace(left[i], targets[i]))
            return false;
    return true;
}

namespace {

// finishLeftReplace, the first keep bytes of the file (a mark) written last where it is
// written over in place; road 0 renames, 1 writes in place (2 tail first), -1 tells by the files.
bool putLeftReplace(const std::string& temporary, const std::string& path, off_t keep, int road)
{
    const std::string target = resolveLinkTarget(path);
    // Held while it is put in place, so that two readers do not both finish it (one this user
    // may only read, as the copy of a read-only file, is held as far as that goes).
    int fd = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    const bool writable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool ok = lockFile(fd, writable ? F_WRLCK : F_RDLCK);
    struct stat old {}, fresh {};
    // The temporary of a file to be renamed over has its owner, group and mode already; one
    // without them, or a file with another name, was to be written in place, as is one on
    // another file system (a folder that takes no new file had it kept elsewhere).
    const bool inPlace = road >= 0 ? road >= 1
                                   : ok && stat(target.c_str(), &old) == 0 && fstat(fd, &fresh) == 0 &&
                                         (old.st_nlink > 1 || old.st_uid != fresh.st_uid ||
                                          old.st_gid != fresh.st_gid || (old.st_mode & 07777) != (fresh.st_mode & 07777));
    if (ok && (inPlace || std::rename(temporary.c_str(), target.c_str()) != 0)) {
        // What the file has is kept: written over in place, then the temporary goes.
        const int out = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        ok = out >= 0 && writeOverKept(fd, out, keep, road == 2);
        if (out >= 0 && ::close(out) != 0)
            ok = false;
        if (ok)
            unlink(temporary.c_str());
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

} // namespace

bool finishLeftReplace(const std::string& temporary, const std::string& path)
{
    return putLeftReplace(temporary, path, 0, -1);
}

bool commitLogWithIndex(ReplaceFile& log, ReplaceFile& index, std::string* error)
{
    const auto failed = [error](ReplaceFile& file, ReplaceFile& other) {
        if (error)
            *error = file.error();
        other.abandon();
        file.abandon();
        return false;
    };
    const bool withIndex = index.mFd >= 0 && index.mErrno == 0;
    if (!log.prepare())
        return failed(log, index);
    if (withIndex && !index.prepare())
        return failed(index, log);
    // The old index is withdrawn before the log moves: its offsets point into the old log.
    // Its file is held until the new index is in, so that no reader rebuilds it meanwhile.
    struct stat old {};
    const std::string& indexName = index.targetPath();
    int held = -1;
    if (!indexName.empty() && lstat(indexName.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        bool gone = false;
        if (withIndex && index.mInPlace) {
            held = ::open(indexName.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (held >= 0)
                (void)lockFile(held, F_WRLCK);
            gone = held >= 0 && ftruncate(held, 0) == 0;
        } else {
            gone = unlink(indexName.c_str()) == 0 || errno == ENOENT;
        }
        if (!gone) {
            const int err = errno;
            if (held >= 0)
                ::close(held);
            index.fail(err);
            index.mError += " (the old index " + baseOf(indexName) + " cannot be withdrawn)";
            return failed(index, log);
        }
    }
    bool ok = true;
    if (log.mInPlace) {
        // Written over its old bytes, the log is the mark of the pair until it is whole: this
        // program completes it from the temporaries the mark names, and a reader that scans it
        // meets only whole frames of the new log (tail first).
        log.writeTailFirst();
        if (withIndex) {
            ok = commitTogether({&log, &index}, error);
        } else {
            ok = log.markUnfit({&log}) && log.commit();
            if (!ok && error)
                *error = log.error();
            log.abandon();
        }
    } else {
        ok = log.commit() || failed(log, index);
        ok = ok && (!withIndex || index.commit() || failed(index, log));
    }
    if (held >= 0)
        ::close(held);
    if (!ok)
        index.abandon();
    return ok;
}

bool leftMarked(const std::string& path)
{
    const int fd = ::open(resolveLinkTarget(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char line[sizeof kMarkLine - 1];
    const bool marked = readAll(fd, line, sizeof line, 0) && std::memcmp(line, kMarkLine, sizeof line) == 0;
    ::close(fd);
    return marked;
}

namespace {

// markedSources, with whether each file is written in place.
bool markedSet(const std::string& path, std::vector<std::string>* targets, std::vector<std::string>* sources,
               std::vector<int>* roads)
{
    std::vector<MarkEntry> entries;
    std::string folder;
    if (!readMark(path, &entries, &folder))
        return false;
    targets->clear();
    sources->clear();
    roads->clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string target = folder + "/" + entries[i].target;
        std::string source = leftTemporary(entries[i], folder);
        // Without its temporary, a file after the first was renamed into place when it has
        // the temporary's size and time; the first, which goes last, needs its temporary.
        struct stat info {};
        if (source.empty() && i > 0 && stat(target.c_str(), &info) == 0 && info.st_size == entries[i].size &&
            info.st_mtim.tv_sec == entries[i].seconds && info.st_mtim.tv_nsec == entries[i].nanoseconds)
            source = target;
        if (source.empty())
            return false;
        targets->push_back(target);
        sources->push_back(source);
        roads->push_back(int(entries[i].inPlace));
    }
    return true;
}

} // namespace

bool markedSources(const std::string& path, std::vector<std::string>* targets, std::vector<std::string>* sources)
{
    std::vector<int> roads;
    return markedSet(path, targets, sources, &roads);
}

bool finishMarked(const std::string& path)
{
    std::vector<std::string> targets, sources;
    std::vector<int> roads;
    if (!markedSet(path, &targets, &sources, &roads))
        return false;
    // In the order of the commit: the first file, which holds the mark, last. A file to be
    // renamed over is renamed (the mark may be a file of its own, with none of the old one's
    // attributes; its temporary has them), else written over in place.
    for (size_t i = 1; i <= targets.size(); ++i) {
        const size_t k = i % targets.size();
        struct stat mark {};
        const off_t keep = k == 0 && stat(targets[0].c_str(), &mark) == 0 ? std::min<off_t>(mark.st_size, kMarkMax) : 0;
        if (sources[k] != targets[k] && !putLeftReplace(sources[k], targets[k], keep, roads[k]))
            return false;
    }
    return true;
}

bool settleMarked(const std::string& path)
{
    // A save that ended meanwhile left the new set whole.
    return !leftMarked(path) || finishMarked(path) || !leftMarked(path);
}

bool markedReadSet(const std::string& path, std::vector<std::pair<std::string, std::string>>* readFrom)
{
    readFrom->clear();
    if (settleMarked(path))
        return true;
    std::vector<std::string> targets, sources;
    if (!markedSources(path, &targets, &sources))
        return false;
    for (size_t i = 0; i < targets.size(); ++i)
        readFrom->emplace_back(targets[i], sources[i]);
    return true;
}

bool markedReadPaths(const std::string& path, std::string* read, const std::string& companion,
                     std::string* companionRead)
{
    *read = path;
    if (companionRead)
        *companionRead = companion;
    std::vector<std::pair<std::string, std::string>> set;
    if (!markedReadSet(path, &set))
        return false;
    // The set's names are its folder's and the file's own.
    const auto named = [](const std::string& name) {
        const std::string target = resolveLinkTarget(name);
        return folderOf(target) + "/" + baseOf(target);
    };
    const std::string key = named(path), other = named(companion);
    for (const auto& [target, source] : set) {
        if (target == key)
            *read = source;
        else if (companionRead && !companion.empty() && target == other)
            *companionRead = source;
    }
    return true;
}

ReplaceFileSet::ReplaceFileSet(std::string path, std::vector<std::string> suffixes)
    : mPath(resolveLinkTarget(path))
    , mSuffixes(std::move(suffixes))
{
}

ReplaceFileSet::~ReplaceFileSet()
{
    abandon();
}

bool ReplaceFileSet::open()
{
    if (mFolderFd >= 0)
        return true;
    for (unsigned slot = 0; slot < 64; ++slot) {
        const std::string name = detail::temporaryName(mPath, slot, ".d");
        if (mkdir(name.c_str(), 0700) != 0) {
            if (errno != EEXIST) {
                const int err = errno;
                mError = (err == EACCES || err == EPERM || err == EROFS) ? folderRefusal(mPath, err)
                                                                           : std::strerror(err);
                return false;
            }
            // One left by a writer that ended has no lock: it is emptied and used.
            const int old = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            struct stat info {};
            if (old < 0 || flock(old, LOCK_EX | LOCK_NB) != 0 || fstat(old, &info) != 0 ||
                info.st_uid != geteuid() || std::time(nullptr) - info.st_ctime <= 2) {
                if (old >= 0)
                    ::close(old);
                continue;
            }
            removeTree(old);
            mFolderFd = old;
        } else {
            mFolderFd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (mFolderFd < 0 || flock(mFolderFd, LOCK_EX | LOCK_NB) != 0) {
                if (mFolderFd >= 0)
                    ::close(mFolderFd);
                mFolderFd = -1;
                rmdir(name.c_str());
                continue;
            }
        }
        mFolder = name;
        mStage = name + "/" + baseOf(mPath);
        return true;
    }
    mError = std::strerror(EEXIST);
    return false;
}

bool replaceSetWith(const std::string& path, const std::vector<std::string>& suffixes,
                    const std::function<bool(const std::string& into)>& write, std::string* error)
{
    ReplaceFileSet set(path, suffixes);
    if (!set.open() || !write(set.stagePath()) || !set.commit()) {
        if (error)
            *error = set.error();
        return false;
    }
    return true;
}

bool ReplaceFileSet::commit()
{
    if (mFolderFd < 0) {
        if (mError.empty())
            mError = std::strerror(EBADF);
        return false;
    }
    std::vector<std::unique_ptr<ReplaceFile>> files;
    std::vector<ReplaceFile*> moved;
    // The companions in the order given, the descriptor first: its place takes the mark of
    // the commit while the others are replaced (commitTogether); the data file after them.
    // One the new set lacks is emptied with the others and then removed: an old index beside
    // a new single frame would be read by other readers as the index of the new set.
    std::vector<std::string> all(mSuffixes);
    all.push_back(std::string());
    for (const std::string& suffix : all) {
        struct stat info {};
        const bool staged = lstat((mStage + suffix).c_str(), &info) == 0;
        if (!staged && (stat((mPath + suffix).c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
            continue;
        files.push_back(std::make_unique<ReplaceFile>(mPath + suffix));
        if (staged ? !files.back()->adopt(mStage + suffix) : !files.back()->openToRemove()) {
            mError = files.back()->error();
            abandon();
            return false;
        }
        moved.push_back(files.back().get());
    }
    if (!commitTogether(moved, &mError)) {
        abandon();
        return false;
    }
    abandon();
    return true;
}

void ReplaceFileSet::abandon()
{
    if (mFolderFd < 0)
        return;
    removeTree(mFolderFd);
    rmdir(mFolder.c_str());
    ::close(mFolderFd);
    mFolderFd = -1;
    mFolder.clear();
    mStage.clear();
}

void AppendRollback::add(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        mEntries.push_back({path, -1});
        return;
    }
    // A link or a device at the name is never removed; a regular file at the end of it is
    // cut back.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mEntries.push_back({path, static_cast<long long>(st.st_size)});
}

int AppendRollback::restore() const
{
    int first = 0;
    for (const Entry& entry : mEntries) {
        const int rc = entry.size < 0 ? unlink(entry.path.c_str()) : truncate(entry.path.c_str(), entry.size);
        if (rc != 0 && errno != ENOENT && first == 0)
            first = errno;
    }
    return first;
}

namespace {

// Whether the file at path, which held size bytes when it was looked at, holds exactly these.
bool readsAs(const std::string& path, const void* data, size_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // The bytes are read to the end: a file that changed since is told by them.
    bool same = true;
    std::vector<char> buffer(std::min<size_t>(size, 1 << 16) + 1);
    const auto* bytes = static_cast<const char*>(data);
    for (size_t at = 0; same && at < size;) {
        const size_t n = std::min(buffer.size() - 1, size - at);
        same = readAll(fd, buffer.data(), n, off_t(at)) && std::memcmp(buffer.data(), bytes + at, n) == 0;
        at += n;
    }
    same = same && pread(fd, buffer.data(), 1, off_t(size)) == 0;
    ::close(fd);
    return same;
}

} // namespace

bool sameFileContents(const std::string& path, const void* data, size_t size)
{
    // Most saves change the size: that is told without opening the file.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && off_t(size) == info.st_size &&
           readsAs(path, data, size);
}

bool ReplaceFile::holds(const void* data, size_t size) const
{
    return mHadOld && off_t(size) == mOld.st_size && readsAs(mTarget, data, size);
}

int replaceFileContents(const std::string& path, const void* data, size_t size, bool sync,
    std::string* error)
{
    ReplaceFile file(path, sync);
    if (file.open(false) && file.write(data, size) && file.commit())
        return 0;
    if (error)
        *error = file.error();
    return -1;
}

} // namespace zv
