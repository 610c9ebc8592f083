#include "filesave.h"

#include "namelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zv {

namespace {

// Appends size bytes to the file at path (made when missing), every write and the close
// checked; *oldSize is the length it had. 0 or the errno (the caller's rollback puts the file
// back).
// *lock, where given, is the lock of path's name: a file made here carries it before its first
// byte. EBUSY (*busy the reason) where another writer came in between and the file is its.
int appendWhole(const std::string& path, const void* data, size_t size, uint64_t* oldSize, NameLock* lock = nullptr,
                std::string* busy = nullptr)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    if (lock && !lock->lockMadeFile()) {
        ::close(fd);
        *busy = lock->error();
        return EBUSY;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    *oldSize = uint64_t(info.st_size);
    const char* at = static_cast<const char*>(data);
    int err = 0;
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        at += n;
        size -= size_t(n);
    }
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

} // namespace

AppendFile::~AppendFile() { abandon(); }

bool AppendFile::fail(int err)
{
    if (mError.empty())
        mError = std::strerror(err ? err : EIO);
    return false;
}

long AppendFile::writeCookie(void* self, const char* data, size_t size)
{
    auto* file = static_cast<AppendFile*>(self);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file->mFd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (file->mWriteErrno == 0)
                file->mWriteErrno = n < 0 ? errno : EIO;
            return done > 0 ? long(done) : -1;
        }
        done += size_t(n);
    }
    return long(done);
}

bool AppendFile::open()
{
    if (mFile)
        return true;
    mRollback = AppendRollback();
    mRollback.add(mPath);
    mFd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat info;
    if (mFd < 0 || ::fstat(mFd, &info) != 0) {
        const int err = errno;
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
        return fail(err);
    }
    mWriteErrno = 0;
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t { return writeCookie(self, data, size); };
    mFile = ::fopencookie(this, "a", io);
    if (!mFile) {
        const int err = errno;
        ::close(mFd);
        mFd = -1;
        return fail(err);
    }
    return true;
}

bool AppendFile::commit()
{
    if (!mFile)
        return fail(EBADF);
    const bool flushed = std::fflush(mFile) == 0 && !std::ferror(mFile) && mWriteErrno == 0;
    std::fclose(mFile);
    mFile = nullptr;
    bool ok = flushed;
    if (!ok)
        fail(mWriteErrno ? mWriteErrno : EIO);
    if (ok && ::close(mFd) != 0)
        ok = fail(errno);
    else if (!ok)
        ::close(mFd);
    mFd = -1;
    if (!ok)
        (void)mRollback.restore();
    return ok;
}

void AppendFile::abandon()
{
    if (!mFile)
        return;
    std::fflush(mFile);
    std::fclose(mFile);
    mFile = nullptr;
    ::close(mFd);
    mFd = -1;
    (void)mRollback.restore();
}

MemoryText::MemoryText() : mFile(open_memstream(&mBuffer, &mLength)) {}

MemoryText::~MemoryText()
{
    if (mFile)
        std::fclose(mFile);
    std::free(mBuffer);
}

uint64_t MemoryText::size()
{
    if (mFile)
        std::fflush(mFile);
    return mLength;
}

std::string MemoryText::text()
{
    // The flush may move the buffer.
    const size_t length = size_t(size());
    return mBuffer ? std::string(mBuffer, length) : std::string();
}

std::string writeLogRecord(const std::string& path, bool fresh, const std::string& text,
                           const std::vector<uint64_t>& starts, const std::string& indexPath)
{
    // Another writer of this log waits until this record and its index entries are in: the
    // offsets are this writer's alone.
    NameLock lock(path);
    if (!lock.held())
        return lock.error();
    if (fresh) {
        std::vector<uint64_t> offsets(starts);
        SaveFile log(path);
        SaveFile index(indexPath.empty() ? path : indexPath);
        if (!log.open() || !log.write(text))
            return log.error();
        if (!indexPath.empty() &&
            (!index.open() || !index.write(offsets.data(), offsets.size() * sizeof(uint64_t))))
            return index.error();
        if (indexPath.empty())
            return log.commit() ? std::string() : log.error();
        // The old index does not describe the new log: it is gone before the new log comes.
        std::string reason;
        return commitLogWithIndex(log, index, &reason) ? std::string() : reason;
    }
    // A log a stopped save left marked (written in place) is completed first; one that cannot
    // be is not appended to (the record would follow the mark).
    if (!settleMarked(path))
        return "it is from two different saves (a save was stopped while it was written): save it again";
    // The log and its index are put back together: an index that failed leaves no record
    // without its entries.
    AppendRollback rollback;
    rollback.add(path);
    if (!indexPath.empty())
        rollback.add(indexPath);
    uint64_t logSize = 0;
    std::string busy;
    int err = appendWhole(path, text.data(), text.size(), &logSize, &lock, &busy);
    if (err == EBUSY && !busy.empty())
        return busy; // nothing of this record is in the log: it is another writer's
    if (err == 0 && !indexPath.empty()) {
        std::vector<uint64_t> offsets;
        for (uint64_t start : starts)
            offsets.push_back(logSize + start);
        uint64_t indexSize = 0;
        err = appendWhole(indexPath, offsets.data(), offsets.size() * sizeof(uint64_t), &indexSize);
    }
    if (err != 0) {
        (void)rollback.restore();
        return std::strerror(err);
    }
    return {};
}

} // namespace zv
