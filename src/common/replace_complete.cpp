// Completing a set a stopped commit left marked, and reading one where it may not be
// completed (the rule: replacefile.h). Every file is reached through the descriptor of the
// set's folder without following a link, and checked before anything is read from it or
// written to it: what a mark names never leads this user to write where they did not save.
#include "replacefile.h"
#include "replacefile_parts.h"
#include "namelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace zv {

using namespace parts;

namespace {

void (*gCompletionLog)(const char*) = nullptr;

class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }
    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }

private:
    int mFd;
};

Fd openFolder(const std::string& folder)
{
    return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A regular file in the folder open at dir, reached without following a link and without
// waiting on a FIFO, with what fstat gives in *info. Anything else (a link, a FIFO, a device,
// a folder) gives no descriptor, errno EPERM.
Fd openRegular(int dir, const std::string& name, int flags, struct stat* info)
{
    Fd fd(::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return fd;
    if (fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode)) {
        errno = EPERM;
        return Fd();
    }
    return fd;
}

// Whether a file's time of last write is the one a mark recorded: to the nanosecond, or to the
// second where the file came back from a backup that keeps whole seconds (squashfs, tar).
bool sameTime(const struct stat& info, int64_t seconds, int64_t nanoseconds)
{
    return info.st_mtim.tv_sec == seconds && (info.st_mtim.tv_nsec == nanoseconds || info.st_mtim.tv_nsec == 0);
}

// What holds the new content of one file of a marked set.
struct Source {
    Fd fd;              // opened for reading
    Fd privateDir;      // the TMPDIR folder of a private temporary
    std::string name;   // within its folder (empty: the target itself, renamed in already)
    std::string path;   // for a reader
};

// The temporary an entry names, when it is the very file the commit left (its size and time
// of last write) and no writer at work holds it: a file of the set's folder named as this
// program names the target's temporaries (this user's own where it is to complete the set,
// anyone's where it is only read), or this user's own private temporary.
bool openSource(int dir, const std::string& folder, const MarkEntry& entry, bool completing, Source* out)
{
    if (entry.temporary.empty())
        return false;
    struct stat info {};
    if (entry.temporary[0] == '/') {
        int privateDir = -1;
        out->fd.reset(openPrivateTemporary(entry.temporary, &privateDir, &info, !completing));
        if (!out->fd)
            return false;
        out->privateDir.reset(privateDir);
        out->name = baseOf(entry.temporary);
        out->path = entry.temporary;
    } else {
        if (!temporaryNameOf(entry.target, entry.temporary))
            return false;
        out->fd = openRegular(dir, entry.temporary, O_RDONLY, &info);
        if (!out->fd || (completing && info.st_uid != geteuid()) || info.st_nlink != 1)
            return false;
        out->name = entry.temporary;
        out->path = folder + "/" + entry.temporary;
    }
    return info.st_size == entry.size && sameTime(info, entry.seconds, entry.nanoseconds) &&
           lockFile(out->fd.get(), F_RDLCK);
}

// A file after the first that has the size and time its temporary had was renamed into place
// already (the first, which goes last, needs its temporary).
bool renamedIn(int dir, const MarkEntry& entry, bool completing)
{
    struct stat info {};
    const Fd fd = openRegular(dir, entry.target, O_RDONLY, &info);
    return fd && (!completing || info.st_uid == geteuid()) && info.st_size == entry.size && sameTime(info, entry.seconds, entry.nanoseconds);
}

// The mark standing at path: the folder open, the mark's entries and its owner. False where
// none stands there (or it is reached through a link: a mark is read at its own name only).
bool openMark(const std::string& path, Fd* dir, std::vector<MarkEntry>* entries, struct stat* info)
{
    *dir = openFolder(folderOf(path));
    if (!*dir)
        return false;
    const Fd mark = openRegular(dir->get(), baseOf(path), O_RDONLY, info);
    return mark && readMarkAt(mark.get(), baseOf(path), entries);
}

// Puts the content source holds in the place of target (a name in the folder open at dir):
// renamed (road 0, a temporary in the same folder) or written over in place (road 1, 2 tail
// first; or where the rename fails), the first keep bytes (a mark) last, never more than size
// bytes. The target, where it stands, is this user's own regular file (checked by the caller).
bool putSource(int dir, Source& source, const std::string& target, int road, off_t keep, off_t size)
{
    if (road == 0 && !source.privateDir && renameat(dir, source.name.c_str(), dir, target.c_str()) == 0)
        return true;
    struct stat info {};
    const Fd out = openRegular(dir, target, O_WRONLY, &info);
    if (!out || info.st_uid != geteuid())
        return false;
    if (!writeOverKept(source.fd.get(), out.get(), keep, size, road == 2))
        return false;
    (void)unlinkat(source.privateDir ? source.privateDir.get() : dir, source.name.c_str(), 0);
    return true;
}

void logLine(const std::string& text)
{
    logCompletion(text);
}

// Completes the mark at path under the rule; *why says why not.
bool completeMarked(const std::string& path, std::string* why)
{
    Fd dir;
    std::vector<MarkEntry> entries;
    struct stat markInfo {};
    if (!openMark(path, &dir, &entries, &markInfo)) {
        *why = "no mark of a stopped save stands at " + path;
        return false;
    }
    const std::string folder = folderOf(path);
    const std::string setName = folder + "/" + lockNameOf(baseOf(path));
    if (markInfo.st_uid != geteuid()) {
        *why = "the stopped save of " + setName + " is another user's";
        return false;
    }
    NameLock lock(setName, 0);
    if (!lock.held()) {
        *why = "a save of " + setName + " is in progress";
        return false;
    }
    // Read again under the lock: a save that ended meanwhile left no mark.
    if (!openMark(path, &dir, &entries, &markInfo) || markInfo.st_uid != geteuid()) {
        why->clear();
        return !leftMarked(path);
    }
    std::vector<Source> sources(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const MarkEntry& entry = entries[i];
        struct stat info {};
        const Fd target = openRegular(dir.get(), entry.target, O_RDONLY, &info);
        if (!target && errno != ENOENT) {
            *why = folder + "/" + entry.target + " is no regular file of its own";
            return false;
        }
        if (target && info.st_uid != geteuid()) {
            *why = folder + "/" + entry.target + " is another user's file";
            return false;
        }
        if (!target && entry.inPlace != 0) {
            *why = folder + "/" + entry.target + " is gone";
            return false;
        }
        if (!openSource(dir.get(), folder, entry, true, &sources[i]) && !(i > 0 && renamedIn(dir.get(), entry, true))) {
            *why = "the temporaries of " + setName + " are gone";
            return false;
        }
    }
    // In the order of the commit: the first file, which holds the mark, last.
    for (size_t i = 1; i <= entries.size(); ++i) {
        const size_t k = i % entries.size();
        if (!sources[k].fd)
            continue;
        const off_t keep = k == 0 ? std::min<off_t>(markInfo.st_size, kMarkMax) : 0;
        if (!putSource(dir.get(), sources[k], entries[k].target, int(entries[k].inPlace), keep, entries[k].size)) {
            *why = std::string(std::strerror(errno ? errno : EIO)) + " (completing " + folder + "/" +
                   entries[k].target + ")";
            return false;
        }
    }
    logLine("Completed the save of " + setName + " that a stopped save left (from its temporaries)");
    return true;
}

// The set's files and where each one's new content is, for a reader: the temporaries in the
// set's folder (or this user's own private ones). Reading them writes nothing, so whose they
// are does not matter. False with *why.
bool readableSet(const std::string& path, std::vector<std::pair<std::string, std::string>>* set, std::string* why)
{
    Fd dir;
    std::vector<MarkEntry> entries;
    struct stat markInfo {};
    if (!openMark(path, &dir, &entries, &markInfo)) {
        *why = "the mark at " + path + " is not to be read at its own name";
        return false;
    }
    const std::string folder = folderOf(path);
    set->clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        Source source;
        std::string from;
        if (openSource(dir.get(), folder, entries[i], false, &source))
            from = source.path;
        else if (i > 0 && renamedIn(dir.get(), entries[i], false))
            from = folder + "/" + entries[i].target;
        if (from.empty()) {
            set->clear();
            return false;
        }
        set->emplace_back(folder + "/" + entries[i].target, from);
    }
    return true;
}

} // namespace

namespace parts {

int64_t getNumber(const char* in)
{
    int64_t value = 0;
    std::memcpy(&value, in, sizeof value);
    return value;
}

void logCompletion(const std::string& text)
{
    if (gCompletionLog)
        gCompletionLog(text.c_str());
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace parts

void setCompletionLog(void (*log)(const char* line))
{
    gCompletionLog = log;
}

bool companionFollows(const std::string& companion, const std::string& data, const std::string& suffix)
{
    struct stat info {};
    if (lstat(companion.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return true;
    return resolveLinkTarget(companion) == resolveLinkTarget(data) + suffix;
}

bool leftMarked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    char line[sizeof kMarkLine - 1];
    const bool marked = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readAll(fd, line, sizeof line, 0) &&
                        std::memcmp(line, kMarkLine, sizeof line) == 0;
    ::close(fd);
    return marked;
}

bool markedSources(const std::string& path, std::vector<std::string>* targets, std::vector<std::string>* sources)
{
    std::vector<std::pair<std::string, std::string>> set;
    std::string why;
    targets->clear();
    sources->clear();
    if (!readableSet(path, &set, &why))
        return false;
    for (auto& [target, source] : set) {
        targets->push_back(target);
        sources->push_back(source);
    }
    return true;
}

bool finishMarked(const std::string& path)
{
    std::string why;
    return completeMarked(path, &why);
}

bool settleMarked(const std::string& path)
{
    // A save that ended meanwhile left the new set whole.
    return !leftMarked(path) || finishMarked(path) || !leftMarked(path);
}

bool markedReadSet(const std::string& path, std::vector<std::pair<std::string, std::string>>* readFrom,
                   std::string* why)
{
    readFrom->clear();
    std::string reason;
    if (!leftMarked(path) || completeMarked(path, &reason) || !leftMarked(path))
        return true;
    if (readableSet(path, readFrom, &reason))
        return true;
    if (why) {
        // A save at work holds the name lock (and its temporaries): it is in progress.
        const std::string setName = folderOf(path) + "/" + lockNameOf(baseOf(path));
        *why = NameLock::busy(setName) ? "a save of " + setName + " is in progress" : reason;
    }
    return false;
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
    const std::string key = folderOf(path) + "/" + baseOf(path);
    const std::string other = folderOf(companion) + "/" + baseOf(companion);
    for (const auto& [target, source] : set) {
        if (target == key)
            *read = source;
        else if (companionRead && !companion.empty() && target == other)
            *companionRead = source;
    }
    return true;
}

// ---- the form an earlier build left: the last file of a set ending in a mark ----------------

namespace {

// The entries of such a mark at the end of the file open at fd (empty where it ends in none).
std::string unfitMark(int fd, size_t count)
{
    struct stat info {};
    char tail[2] = {};
    std::string mark;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 2)
        return mark;
    const off_t size = info.st_size;
    if (readAll(fd, tail, 2, size - 2) && tail[1] == kUnfitMark && tail[0] > 0 &&
        (count == 0 || size_t(uint8_t(tail[0])) == count) &&
        off_t(kMarkEntry * size_t(uint8_t(tail[0])) + 2) <= size) {
        mark.resize(kMarkEntry * size_t(uint8_t(tail[0])));
        if (!readAll(fd, mark.data(), mark.size(), size - 2 - off_t(mark.size())))
            mark.clear();
    }
    return mark;
}

} // namespace

std::vector<std::string> unfitTemporaries(const std::vector<std::string>& targets)
{
    std::vector<std::string> left(targets.size());
    if (targets.empty())
        return left;
    const std::string folder = folderOf(targets.back());
    const Fd dir = openFolder(folder);
    struct stat dataInfo {};
    const Fd data = dir ? openRegular(dir.get(), baseOf(targets.back()), O_RDONLY, &dataInfo) : Fd();
    const std::string mark = data ? unfitMark(data.get(), targets.size()) : std::string();
    for (size_t i = 0; i < targets.size() && !mark.empty(); ++i) {
        const char* entry = mark.data() + i * kMarkEntry;
        const std::string name(entry, strnlen(entry, kMarkName));
        // Only a temporary of this very name, in the same folder, of the data file's owner: a
        // copy of the set beside it names the original's.
        if (folderOf(targets[i]) != folder || !temporaryNameOf(baseOf(targets[i]), name))
            continue;
        struct stat t {};
        const Fd temp = openRegular(dir.get(), name, O_RDONLY, &t);
        if (temp && t.st_uid == dataInfo.st_uid && t.st_size == getNumber(entry + kMarkName) &&
            sameTime(t, getNumber(entry + kMarkName + 8), getNumber(entry + kMarkName + 16)) &&
            lockFile(temp.get(), F_RDLCK))
            left[i] = folder + "/" + name;
    }
    return left;
}

bool leftUnfit(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const std::string mark = unfitMark(fd, 0);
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
    logCompletion("Completed the save of " + targets.back() + " that a stopped save of an earlier build left");
    return true;
}

bool finishLeftReplace(const std::string& temporary, const std::string& path)
{
    // Only a temporary in the target's own folder, as this program names them, of this user's,
    // put over this user's own regular file (or a name where none stands), under the set's lock.
    const std::string folder = folderOf(path);
    if (folderOf(temporary) != folder || !temporaryNameOf(baseOf(path), baseOf(temporary))) {
        errno = EPERM;
        return false;
    }
    NameLock lock(folder + "/" + lockNameOf(baseOf(path)), 0);
    const Fd dir = openFolder(folder);
    if (!lock.held() || !dir) {
        errno = lock.held() ? errno : EBUSY;
        return false;
    }
    Source source;
    struct stat fresh {}, old {};
    source.fd = openRegular(dir.get(), baseOf(temporary), O_RDONLY, &fresh);
    source.name = baseOf(temporary);
    if (!source.fd || fresh.st_uid != geteuid() || !lockFile(source.fd.get(), F_RDLCK)) {
        errno = EPERM;
        return false;
    }
    const Fd target = openRegular(dir.get(), baseOf(path), O_RDONLY, &old);
    if (!target && errno != ENOENT)
        return false;
    if (target && old.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    // The temporary of a file to be renamed over has its owner, group and mode already; one
    // without them, or a file with another name, was to be written in place.
    const bool inPlace = target && (old.st_nlink > 1 || old.st_gid != fresh.st_gid ||
                                    (old.st_mode & 07777) != (fresh.st_mode & 07777));
    return putSource(dir.get(), source, baseOf(path), inPlace ? 1 : 0, 0, fresh.st_size);
}

} // namespace zv
