#include "replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// A name nobody else picks: the process, a counter and the clock; O_EXCL settles the rest.
std::string temporaryName(const std::string& target, unsigned attempt)
{
    static std::atomic<unsigned long> counter{0};
    const auto now = static_cast<unsigned long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%lu-%lx-%u", static_cast<long>(getpid()),
        counter.fetch_add(1), now & 0xffffffUL, attempt);
    return folderOf(target) + "/." + baseOf(target) + suffix;
}

} // namespace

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

bool ReplaceFile::open()
{
    if (mFile || mDone)
        return mFile != nullptr;
    if (mTarget.empty())
        return fail(ENOENT);
    struct stat old {};
    const bool hadOld = stat(mTarget.c_str(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode))
        return fail(EISDIR);
    // A FIFO or a device at the name is not a file to replace: renaming over it would
    // remove the node (a privileged process may do that to /dev/null).
    if (hadOld && !S_ISREG(old.st_mode)) {
        fail(EINVAL);
        mError = "Not a regular file";
        return false;
    }
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        mTemp = temporaryName(mTarget, attempt);
        fd = ::open(mTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) {
            const int err = errno;
            mTemp.clear();
            return fail(err);
        }
    }
    if (fd < 0) {
        mTemp.clear();
        return fail(EEXIST);
    }
    if (hadOld && S_ISREG(old.st_mode))
        (void)fchmod(fd, old.st_mode & 07777);
    mFile = fdopen(fd, "wb");
    if (!mFile) {
        const int err = errno;
        ::close(fd);
        unlink(mTemp.c_str());
        mTemp.clear();
        return fail(err);
    }
    return true;
}

bool ReplaceFile::write(const void* data, size_t size)
{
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
    if (!mFile) {
        if (mErrno == 0)
            fail(EBADF);
        abandon();
        mDone = true;
        return false;
    }
    bool ok = mErrno == 0;
    // A write through file() that failed left its reason in errno, and only the stream's
    // error flag says that it failed.
    const int pending = errno;
    errno = 0;
    if (ok && std::fflush(mFile) != 0)
        ok = fail(errno);
    if (ok && std::ferror(mFile))
        ok = fail(errno ? errno : pending ? pending : EIO);
    if (ok && mSync && fsync(fileno(mFile)) != 0)
        ok = fail(errno);
    errno = 0;
    const int closed = std::fclose(mFile);
    mFile = nullptr;
    if (ok && closed != 0)
        ok = fail(errno);
    if (!ok) {
        abandon();
        mDone = true;
        return false;
    }
    mFinished = true;
    return true;
}

bool ReplaceFile::commit()
{
    if (mDone && !mFinished)
        return false;
    if (!finish())
        return false;
    if (mTemp.empty())
        return mErrno == 0 && mDone;
    if (std::rename(mTemp.c_str(), mTarget.c_str()) != 0) {
        fail(errno);
        abandon();
        mDone = true;
        mFinished = false;
        return false;
    }
    mTemp.clear();
    mDone = true;
    if (mSync) {
        const int dir = ::open(folderOf(mTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)fsync(dir);
            ::close(dir);
        }
    }
    return true;
}

void ReplaceFile::abandon()
{
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
    if (!mTemp.empty()) {
        unlink(mTemp.c_str());
        mTemp.clear();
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

int replaceFileContents(const std::string& path, const void* data, size_t size, bool sync,
    std::string* error)
{
    ReplaceFile file(path, sync);
    if (file.open() && file.write(data, size) && file.commit())
        return 0;
    if (error)
        *error = file.error();
    return -1;
}

} // namespace zv
