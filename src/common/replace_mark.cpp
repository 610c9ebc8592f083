// Committing a set together: the mark in the place of its first file, then the others, then it.
#include "replacefile.h"
#include "replacefile_parts.h"
#include "namelock.h"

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
#include <optional>
#include <utility>

namespace zv {

using namespace parts;

namespace parts {

namespace {

// The mark a commit puts in the place of its set's first file: a line every reader of that
// file refuses (its first byte is none a descriptor starts with), the number of files, then
// for each, in the order of the commit: the size and time of last write of its temporary,
// whether it is written in place (1; 2 tail first) or renamed (0), the target's name and the
// temporary's (a name in the same folder, a full path elsewhere, or none), each as its length,
// ':' and its bytes.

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

} // namespace

std::string counted(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

bool readMarkAt(int fd, const std::string& base, std::vector<MarkEntry>* entries)
{
    // An ordinary file costs one small read.
    const size_t line = sizeof kMarkLine - 1;
    std::string text(line, '\0');
    if (!readAll(fd, text.data(), line, 0) || text != kMarkLine)
        return false;
    text.resize(kMarkMax);
    ssize_t n = 0;
    do
        n = pread(fd, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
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
    return entries->front().target == base;
}

bool namedByStandingMark(const std::string& folder, const std::string& target, const std::string& temporary)
{
    // The files that may hold the mark of a set target belongs to: target itself (a log, a
    // descriptor), the descriptor beside it (a frame's data), and for a companion the data
    // file it goes with and that one's descriptor.
    std::vector<std::string> holders{target, target + ".dsc"};
    const size_t n = target.size();
    if (n > 4 && (target.compare(n - 4, 4, ".dsc") == 0 || target.compare(n - 4, 4, ".idx") == 0)) {
        holders.push_back(target.substr(0, n - 4));
        holders.push_back(target.substr(0, n - 4) + ".dsc");
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return true; // not to be told: kept
    bool named = false;
    for (const std::string& holder : holders) {
        const int fd = ::openat(dir, holder.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        std::vector<MarkEntry> entries;
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readMarkAt(fd, holder, &entries))
            for (const MarkEntry& entry : entries)
                named = named || entry.temporary == temporary;
        ::close(fd);
        if (named)
            break;
    }
    ::close(dir);
    return named;
}

} // namespace parts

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
    // The set's name lock (nested where the caller took it before it read the old state):
    // a second writer of the set, or a reader completing it, waits or keeps out.
    std::optional<NameLock> lock;
    if (files.size() >= 2) {
        lock.emplace(lockNameOf(files.front()->mTarget));
        if (!lock->held())
            return failed(nullptr, lock->error());
    }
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
        // The new log keeps its temporary's lock until its index is in too: a writer who may
        // not write the folder, whom the log's own lock orders, comes after both.
        log.mKeep = withIndex;
        ok = log.commit() || failed(log, index);
        ok = ok && (!withIndex || index.commit() || failed(index, log));
        log.mKeep = false;
        log.abandon();
    }
    if (held >= 0)
        ::close(held);
    if (!ok)
        index.abandon();
    return ok;
}

} // namespace zv
