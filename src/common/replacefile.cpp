// A replaced file: its temporary, its writes, its commit.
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

ReplaceFile::ReplaceFile(std::string path, bool sync, bool followLinks)
    : mPath(std::move(path))
    , mSync(sync)
{
    mTarget = followLinks ? resolveLinkTarget(mPath) : mPath;
    mFollow = followLinks;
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
    // A link that is not followed is replaced itself: as if no file stood there.
    mHadOld = (mFollow ? stat(mTarget.c_str(), &mOld) : lstat(mTarget.c_str(), &mOld)) == 0 &&
              !S_ISLNK(mOld.st_mode);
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
            std::string name;
            mFd = createPrivateTemporary(&name);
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
