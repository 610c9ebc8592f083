#include "hdfjournal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <H5FDpublic.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "replacefile.h"
#include "replacefile_parts.h"

namespace hdfjournal {

namespace {

constexpr char kMagic[8] = {'Z', 'V', 'H', '5', 'J', 'R', 'N', '2'};
constexpr size_t kHeaderBytes = 104; // the fields below and the header's checksum
constexpr uint64_t kRecordsAt = 512; // records begin here
constexpr unsigned kSlots = 8;
constexpr size_t kPiece = size_t(1) << 20; // what is copied at a time
constexpr uint64_t kHeldMax = uint64_t(64) << 20; // rewrites held before they are committed early
// The byte the readers and writers lock: far beyond every file's end, so nothing is ever
// stored there, and below the largest offset a lock may have.
constexpr off_t kLockAt = off_t(0x7fffffff00000000LL);
// The byte a writer takes first, and a reader only in passing: readers that keep coming cannot
// keep a waiting writer out for good.
constexpr off_t kPendingAt = kLockAt + 1;

void putLe64(unsigned char* out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getLe64(const unsigned char* in)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(in[i]) << (8 * i);
    return v;
}

// A word at a time: the journal's pages are checked at every commit and playback.
uint64_t checksum(uint64_t sum, const void* data, size_t size)
{
    const auto* at = static_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, at + i, 8);
        sum = (sum ^ word) * 0x9e3779b97f4a7c15ULL;
        sum ^= sum >> 29;
    }
    for (; i < size; ++i) {
        sum ^= at[i];
        sum *= 0x100000001b3ULL;
    }
    return sum;
}

uint64_t randomNonce()
{
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != ssize_t(sizeof value))
        value = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32);
    return value | 1;
}

template <typename Step>
bool allOf(size_t size, Step step)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool preadAll(int fd, void* data, size_t size, uint64_t offset)
{
    char* into = static_cast<char*>(data);
    return allOf(size, [&](size_t done) { return ::pread(fd, into + done, size - done, off_t(offset + done)); });
}

bool pwriteAll(int fd, const void* data, size_t size, uint64_t offset)
{
    const char* from = static_cast<const char*>(data);
    return allOf(size, [&](size_t done) { return ::pwrite(fd, from + done, size - done, off_t(offset + done)); });
}

// Reads what the file holds at [offset, offset + size), zeros beyond its end.
bool preadOrZero(int fd, char* into, size_t size, uint64_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            std::memset(into, 0, size);
            break;
        }
        into += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

bool lockByte(int fd, short type, off_t at, std::chrono::steady_clock::time_point until)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return true;
        // Where the file system keeps no locks, the files are as unguarded as without them.
        if (errno == ENOLCK || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= until) {
            errno = EAGAIN;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether a lock on the whole of fd is held by someone else (a journal's writer at work).
bool heldElsewhere(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void log(const std::string& text)
{
    zv::parts::logCompletion(text);
}

// The parts of the journal's header.
struct Header {
    uint64_t nonce = 0, device = 0, inode = 0;
    uint64_t oldLength = 0;   // the file is cut back to this
    uint64_t maxLength = 0;   // the longest and the shortest the file is from just before
    uint64_t minLength = 0;   // the rewrites to their end
    uint64_t ctimeSec = 0, ctimeNsec = 0; // its change time just before the rewrites
    uint64_t count = 0;       // records; 0 while they are written (nothing old is changed yet)
    uint64_t recordsEnd = 0;
    uint64_t recordsSum = 0;
};

void encode(const Header& h, unsigned char* out)
{
    std::memcpy(out, kMagic, 8);
    const uint64_t fields[] = {h.nonce,    h.device,    h.inode, h.oldLength,  h.maxLength, h.minLength,
                               h.ctimeSec, h.ctimeNsec, h.count, h.recordsEnd, h.recordsSum};
    for (size_t i = 0; i < 11; ++i)
        putLe64(out + 8 + 8 * i, fields[i]);
    putLe64(out + 96, checksum(0xcbf29ce484222325ULL, out, 96));
}

bool decode(const unsigned char* in, Header* h)
{
    if (std::memcmp(in, kMagic, 8) != 0 || getLe64(in + 96) != checksum(0xcbf29ce484222325ULL, in, 96))
        return false;
    uint64_t* fields[] = {&h->nonce,    &h->device,    &h->inode, &h->oldLength,  &h->maxLength, &h->minLength,
                          &h->ctimeSec, &h->ctimeNsec, &h->count, &h->recordsEnd, &h->recordsSum};
    for (size_t i = 0; i < 11; ++i)
        *fields[i] = getLe64(in + 8 + 8 * i);
    return true;
}

// One piece of old bytes, never across a page of the file, so that a kill leaves each piece
// whole old or whole new; with the checksum of the bytes the writer put there.
struct Record {
    uint64_t place = 0, length = 0, newSum = 0, at = 0; // at: where its old bytes are in the journal
};
constexpr uint64_t kRecordHead = 24;
constexpr uint64_t kPage = 4096;

// The records of a committed journal, each within the recorded old length and the journal, the
// checksum of all of them checked. False where they do not hold together.
bool readRecords(int jfd, const Header& h, uint64_t journalSize, std::vector<Record>* out)
{
    if (h.recordsEnd > journalSize || h.recordsEnd < kRecordsAt || h.oldLength > uint64_t(INT64_MAX) ||
        h.count > (h.recordsEnd - kRecordsAt) / kRecordHead)
        return false;
    uint64_t sum = h.nonce;
    uint64_t at = kRecordsAt;
    std::vector<char> piece(std::min<uint64_t>(kPiece, h.recordsEnd - kRecordsAt + 1));
    for (uint64_t k = 0; k < h.count; ++k) {
        unsigned char head[kRecordHead];
        if (at + kRecordHead > h.recordsEnd || !preadAll(jfd, head, kRecordHead, at))
            return false;
        sum = checksum(sum, head, kRecordHead);
        Record r {getLe64(head), getLe64(head + 8), getLe64(head + 16), at + kRecordHead};
        if (r.place > h.oldLength || r.length > h.oldLength - r.place || r.length > h.recordsEnd - r.at ||
            r.length > kPage)
            return false;
        for (uint64_t done = 0; done < r.length;) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), r.length - done));
            if (!preadAll(jfd, piece.data(), n, r.at + done))
                return false;
            sum = checksum(sum, piece.data(), n);
            done += n;
        }
        out->push_back(r);
        at = r.at + r.length;
    }
    return at == h.recordsEnd && sum == h.recordsSum;
}

// Whether the file open at fd is the one the header's writer left: same device and inode, a
// length its rewrites pass through, and not changed before its recorded change time.
bool sameFile(const Header& h, const struct stat& st)
{
    if (uint64_t(st.st_dev) != h.device || uint64_t(st.st_ino) != h.inode)
        return false;
    if (uint64_t(st.st_size) < h.minLength || uint64_t(st.st_size) > h.maxLength)
        return false;
    if (h.oldLength > h.maxLength)
        return false; // a length the writer never had: the file is never made longer
    const uint64_t sec = uint64_t(st.st_ctim.tv_sec), nsec = uint64_t(st.st_ctim.tv_nsec);
    return sec > h.ctimeSec || (sec == h.ctimeSec && nsec >= h.ctimeNsec);
}

// Whether each piece the writer changed holds in the file its old bytes or the writer's new
// ones: what another program wrote there since is never overwritten.
bool piecesOldOrNew(int jfd, int fd, uint64_t nonce, const std::vector<Record>& records)
{
    std::vector<char> now(kPage), old(kPage);
    for (const Record& r : records) {
        if (!preadOrZero(fd, now.data(), size_t(r.length), r.place) || !preadAll(jfd, old.data(), size_t(r.length), r.at))
            return false;
        if (std::memcmp(now.data(), old.data(), size_t(r.length)) != 0 &&
            checksum(nonce, now.data(), size_t(r.length)) != r.newSum)
            return false;
    }
    return true;
}

// Copies the records' old bytes back into the file and cuts it to its old length.
bool playRecords(int jfd, int fd, const Header& h, const std::vector<Record>& records)
{
    std::vector<char> piece(kPiece);
    for (const Record& r : records)
        for (uint64_t done = 0; done < r.length;) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), r.length - done));
            if (!preadAll(jfd, piece.data(), n, r.at + done) || !pwriteAll(fd, piece.data(), n, r.place + done))
                return false;
            done += n;
        }
    return ::ftruncate(fd, off_t(h.oldLength)) == 0 && ::fdatasync(fd) == 0;
}

} // namespace

// ---- one open file --------------------------------------------------------------------------

struct State {
    std::string path;   // the file, at the end of its links
    std::string folder; // its folder
    std::string base;   // and its name there
    int fd = -1;
    int dirfd = -1;
    bool writer = false;
    struct stat st {};
    struct stat opened {}; // as the open found it, under its lock (what a stopped writer left settled)

    // A writer's rewrites of old bytes, in order: bytes at a place, or (cut) a new length.
    struct Op {
        uint64_t place = 0;
        bool cut = false;
        std::string bytes;
    };
    uint64_t txStart = 0; // the length when the rewrites held began; below it, bytes are old
    uint64_t eof = 0;
    std::vector<Op> ops;
    uint64_t heldBytes = 0;
    int failedErrno = 0; // a write of this open failed: nothing of it goes in

    // A reader of a stopped writer's journal: the old bytes are read from it.
    int jfd = -1;
    bool throughJournal = false;
    uint64_t oldLength = 0;
    std::vector<Record> records;

    std::weak_ptr<State> self;
    unsigned holders = 0; // guards of this process that share this open (under registryLock)
    bool discard = false; // a holder gave up its writes
    std::atomic<int> driverOpens {0}; // the library's opens of the file through the driver
    std::mutex commitLock;
    ~State()
    {
        if (jfd >= 0)
            ::close(jfd);
        if (fd >= 0)
            ::close(fd);
        if (dirfd >= 0)
            ::close(dirfd);
    }

    std::string journalName(unsigned slot) const
    {
        std::string name = "." + base + (slot ? "." + std::to_string(slot) : std::string()) + ".h5j";
        if (name.size() > NAME_MAX) {
            char hashed[48];
            std::snprintf(hashed, sizeof hashed, ".zv%016llx.%u.h5j",
                          static_cast<unsigned long long>(checksum(0xcbf29ce484222325ULL, base.data(), base.size())),
                          slot);
            name = hashed;
        }
        return name;
    }
};

namespace {

// The journal in slot when it is this user's own regular file of one name: its descriptor
// (for reading), else -1.
int openOwnJournal(const State& s, unsigned slot)
{
    const std::string name = s.journalName(slot);
    // Most slots are empty: a look at the name is cheaper than an open that fails.
    struct stat seen {};
    if (::fstatat(s.dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const int jfd = ::openat(s.dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (jfd < 0)
        return -1;
    struct stat js {};
    if (::fstat(jfd, &js) != 0 || !S_ISREG(js.st_mode) || js.st_uid != ::geteuid() || js.st_nlink != 1) {
        ::close(jfd);
        return -1;
    }
    return jfd;
}

// What a journal tells of the guarded file.
enum class Found { None, Uncommitted, Hot, Foreign, Damaged };

Found examine(const State& s, int jfd, Header* h, std::vector<Record>* records)
{
    struct stat js {};
    unsigned char head[kHeaderBytes];
    if (::fstat(jfd, &js) != 0)
        return Found::Foreign;
    // Made, and stopped before its header was written: nothing of the file was changed.
    if (js.st_size == 0)
        return Found::Uncommitted;
    if (!preadAll(jfd, head, kHeaderBytes, 0))
        return Found::Foreign;
    // Its records written, stopped before its header: nothing of the file was changed either
    // (the header goes in, and is synced, before the first old byte is overwritten).
    if (std::all_of(head, head + kHeaderBytes, [](unsigned char c) { return c == 0; }))
        return Found::Uncommitted;
    if (!decode(head, h))
        return Found::Foreign;
    if (h->device != uint64_t(s.st.st_dev) || h->inode != uint64_t(s.st.st_ino))
        return Found::Foreign;
    if (h->count == 0)
        return Found::Uncommitted;
    if (!sameFile(*h, s.st))
        return Found::Foreign;
    if (!readRecords(jfd, *h, uint64_t(js.st_size), records))
        return Found::Damaged;
    if (!piecesOldOrNew(jfd, s.fd, h->nonce, *records))
        return Found::Foreign;
    return Found::Hot;
}

void setAside(const State& s, unsigned slot, const char* why)
{
    const std::string name = s.journalName(slot);
    const std::string aside = name + ".aside";
    if (::renameat(s.dirfd, name.c_str(), s.dirfd, aside.c_str()) == 0)
        log("Set aside the journal " + s.folder + "/" + name + " as " + aside + ": " + why);
    else
        log("Cannot set aside the journal " + s.folder + "/" + name + " (" + std::strerror(errno) + ")");
}

// A writer's look at every slot: a stopped writer's journal of this file is played back, one
// of another file (or none's) is set aside; a writer's at work and another's are passed over.
bool settleJournals(State& s, std::string* error)
{
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        const int jfd = openOwnJournal(s, slot);
        if (jfd < 0)
            continue;
        if (heldElsewhere(jfd)) {
            ::close(jfd);
            continue;
        }
        Header h;
        std::vector<Record> records;
        const std::string name = s.journalName(slot);
        switch (examine(s, jfd, &h, &records)) {
        case Found::Uncommitted:
            // Stopped before it changed an old byte: the file is whole as it stands.
            (void)::unlinkat(s.dirfd, name.c_str(), 0);
            break;
        case Found::Hot:
            if (!playRecords(jfd, s.fd, h, records)) {
                *error = "cannot put back what a stopped save changed in " + s.path + " (" + std::strerror(errno) + ")";
                log("Cannot play back the journal " + s.folder + "/" + name + " onto " + s.path);
                ::close(jfd);
                return false;
            }
            (void)::unlinkat(s.dirfd, name.c_str(), 0);
            log("Put back " + s.path + " as it was before a save that was stopped (" + std::to_string(h.count) +
                " records of the journal " + s.folder + "/" + name + ")");
            ::fstat(s.fd, &s.st);
            break;
        case Found::Damaged: setAside(s, slot, "its records do not match their checksum"); break;
        default: setAside(s, slot, ("it is not of " + s.path + " as it stands").c_str()); break;
        }
        ::close(jfd);
    }
    return true;
}

// A reader's look: the first stopped writer's journal of this file is read through. A writer
// takes the first free slot, so the slots after the first free one are looked at only by
// writers (a slot taken at a writer's commit and freed since is the one case a reader misses).
bool findHotJournal(State& s, std::string* error)
{
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        const int jfd = openOwnJournal(s, slot);
        if (jfd < 0 && errno == ENOENT)
            break;
        if (jfd < 0)
            continue;
        Header h;
        std::vector<Record> records;
        const Found found = examine(s, jfd, &h, &records);
        if (found == Found::Damaged) {
            ::close(jfd);
            *error = "the journal " + s.folder + "/" + s.journalName(slot) + " of a stopped save of " + s.path +
                     " is damaged; the next save sets it aside";
            return false;
        }
        if (found == Found::Hot) {
            s.jfd = jfd;
            s.throughJournal = true;
            s.oldLength = h.oldLength;
            s.records = std::move(records);
            return true;
        }
        ::close(jfd);
    }
    return true;
}

// The held rewrites laid, in their order, over what the file holds at [addr, addr + size).
void overlayHeld(const State& s, uint64_t addr, size_t size, char* into)
{
    const uint64_t end = addr + size;
    for (const State::Op& op : s.ops) {
        if (op.cut) {
            if (op.place < end) {
                const uint64_t from = std::max<uint64_t>(addr, op.place);
                std::memset(into + (from - addr), 0, size_t(end - from));
            }
            continue;
        }
        const uint64_t from = std::max<uint64_t>(addr, op.place), to = std::min<uint64_t>(end, op.place + op.bytes.size());
        if (from < to)
            std::memcpy(into + (from - addr), op.bytes.data() + (from - op.place), size_t(to - from));
    }
}

// The bytes at [addr, addr + size) as the writer made them: the file's, with the held rewrites
// over them in their order.
bool readAsWritten(const State& s, uint64_t addr, size_t size, char* into)
{
    if (!preadOrZero(s.fd, into, size, addr))
        return false;
    overlayHeld(s, addr, size, into);
    return true;
}

// Every place the held rewrites change, merged: below the step's start (old bytes, kept in the
// journal) and beyond it (new bytes of a step that cut the file first).
std::vector<std::pair<uint64_t, uint64_t>> changedRanges(const State& s)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const State::Op& op : s.ops) {
        const uint64_t from = op.place, to = op.cut ? std::max(s.txStart, op.place) : op.place + op.bytes.size();
        if (from < to)
            ranges.emplace_back(from, to);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : ranges)
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    return merged;
}

// Writes the final bytes of every changed place and gives the file its final length.
bool applyHeld(State& s, const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    uint64_t longest = 0;
    for (const auto& r : ranges)
        longest = std::max(longest, r.second - r.first);
    std::vector<char> piece(size_t(std::min<uint64_t>(kPiece, longest)));
    // In large pieces: a kill leaves each page of the file whole old or whole new.
    for (const auto& [from, to] : ranges)
        for (uint64_t at = from; at < to;) {
            const uint64_t upTo = std::min<uint64_t>(to, at + kPiece);
            if (!readAsWritten(s, at, size_t(upTo - at), piece.data()) ||
                !pwriteAll(s.fd, piece.data(), size_t(upTo - at), at))
                return false;
            at = upTo;
        }
    struct stat now {};
    if (::fstat(s.fd, &now) != 0)
        return false;
    return uint64_t(now.st_size) == s.eof || ::ftruncate(s.fd, off_t(s.eof)) == 0;
}

// Where no journal can be made beside the file (a folder that takes no new file): the
// rewrites are made in place without one, as the library would make them.
bool applyUnjournalled(State& s)
{
    if (!applyHeld(s, changedRanges(s)) || ::fdatasync(s.fd) != 0)
        return false;
    s.ops.clear();
    s.heldBytes = 0;
    s.txStart = s.eof;
    ::fstat(s.fd, &s.st);
    return true;
}

// Commits the held rewrites as one step (see the header). False with errno set; the file is
// then as it was before the step.
bool commitHeld(State& s)
{
    if (s.ops.empty()) {
        s.txStart = s.eof;
        return true;
    }
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = changedRanges(s);
    Header h;
    h.nonce = randomNonce();
    h.device = uint64_t(s.st.st_dev);
    h.inode = uint64_t(s.st.st_ino);
    h.oldLength = s.txStart;
    // The journal as it is written (its header's place left zero until the records are in),
    // and the new bytes of the pages that change. The library writes a heap or node whole
    // where it changed a few bytes of it: a page whose bytes stay as they were is neither
    // kept nor written, so a step costs what it changes, not the size of what it rewrote.
    std::vector<char> journal(kRecordsAt, 0), image;
    struct Piece {
        uint64_t place = 0, length = 0;
        size_t at = 0; // in image
    };
    std::vector<Piece> pieces;
    std::vector<std::pair<uint64_t, uint64_t>> beyond; // new bytes of a step that cut the file first
    uint64_t sum = h.nonce;
    uint64_t longest = 0;
    for (const auto& r : ranges)
        longest = std::max(longest, r.second - r.first);
    std::vector<char> oldBytes(size_t(std::min<uint64_t>(kPiece, longest))), newBytes(oldBytes.size());
    for (const auto& [from, rangeEnd] : ranges) {
        for (uint64_t chunk = from; chunk < std::min(rangeEnd, s.txStart);) {
            const uint64_t chunkEnd = std::min<uint64_t>({rangeEnd, s.txStart, chunk + kPiece});
            const size_t size = size_t(chunkEnd - chunk);
            if (!preadOrZero(s.fd, oldBytes.data(), size, chunk))
                return false;
            std::memcpy(newBytes.data(), oldBytes.data(), size);
            overlayHeld(s, chunk, size, newBytes.data());
            for (uint64_t place = chunk; place < chunkEnd;) {
                const uint64_t to = std::min<uint64_t>(chunkEnd, (place / kPage + 1) * kPage);
                const size_t n = size_t(to - place), offset = size_t(place - chunk);
                // A page the step cuts off is kept whatever it holds: the old length goes back.
                if (to <= s.eof && std::memcmp(oldBytes.data() + offset, newBytes.data() + offset, n) == 0) {
                    place = to;
                    continue;
                }
                unsigned char rec[kRecordHead];
                putLe64(rec, place);
                putLe64(rec + 8, n);
                putLe64(rec + 16, checksum(h.nonce, newBytes.data() + offset, n));
                sum = checksum(checksum(sum, rec, kRecordHead), oldBytes.data() + offset, n);
                journal.insert(journal.end(), reinterpret_cast<char*>(rec), reinterpret_cast<char*>(rec) + kRecordHead);
                journal.insert(journal.end(), oldBytes.data() + offset, oldBytes.data() + offset + n);
                ++h.count;
                if (place < s.eof) {
                    const uint64_t kept = std::min<uint64_t>(to, s.eof) - place;
                    if (!pieces.empty() && pieces.back().place + pieces.back().length == place)
                        pieces.back().length += kept;
                    else
                        pieces.push_back({place, kept, image.size()});
                    image.insert(image.end(), newBytes.data() + offset, newBytes.data() + offset + size_t(kept));
                }
                place = to;
            }
            chunk = chunkEnd;
        }
        if (rangeEnd > s.txStart)
            beyond.emplace_back(std::max(from, s.txStart), rangeEnd);
    }
    // Writes the changed pages and what lies beyond the old end, gives the file its length and
    // syncs it.
    auto apply = [&] {
        for (const Piece& p : pieces)
            if (!pwriteAll(s.fd, image.data() + p.at, size_t(p.length), p.place))
                return false;
        return applyHeld(s, beyond) && ::fdatasync(s.fd) == 0;
    };
    auto done = [&] {
        s.ops.clear();
        s.heldBytes = 0;
        s.txStart = s.eof;
        ::fstat(s.fd, &s.st);
        return true;
    };
    // Nothing old changes (and the file is not cut): no journal is needed.
    if (h.count == 0)
        return apply() && done();
    int jfd = -1;
    std::string name;
    for (unsigned slot = 0; slot < kSlots && jfd < 0; ++slot) {
        name = s.journalName(slot);
        jfd = ::openat(s.dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (jfd < 0 && errno != EEXIST)
            break;
    }
    if (jfd < 0 && (errno == EACCES || errno == EPERM || errno == EBADF))
        return applyUnjournalled(s); // a folder that takes no new file keeps no journal
    if (jfd < 0)
        return false; // every slot taken (by others: planted names cost only their slots)
    auto drop = [&] {
        const int err = errno;
        ::close(jfd);
        (void)::unlinkat(s.dirfd, name.c_str(), 0);
        errno = err;
        return false;
    };
    // Held while the writer lives: a journal without it was left by one that ended.
    struct flock hold {};
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    (void)::fcntl(jfd, F_OFD_SETLK, &hold);
    // The records in one write; a kill before the header leaves a journal of a zero header,
    // which tells that nothing of the file was changed.
    if (!pwriteAll(jfd, journal.data(), journal.size(), 0))
        return drop();
    struct stat now {};
    if (::fstat(s.fd, &now) != 0)
        return drop();
    h.maxLength = std::max<uint64_t>(uint64_t(now.st_size), s.eof);
    h.minLength = std::min<uint64_t>(uint64_t(now.st_size), s.eof);
    for (const State::Op& op : s.ops)
        if (op.cut)
            h.minLength = std::min(h.minLength, op.place);
    for (const auto& r : ranges)
        h.maxLength = std::max(h.maxLength, r.second);
    h.ctimeSec = uint64_t(now.st_ctim.tv_sec);
    h.ctimeNsec = uint64_t(now.st_ctim.tv_nsec);
    h.recordsEnd = journal.size();
    h.recordsSum = sum;
    unsigned char head[kHeaderBytes];
    encode(h, head);
    // The journal (and its name) on the disk before any old byte is overwritten.
    if (!pwriteAll(jfd, head, sizeof head, 0) || ::fdatasync(jfd) != 0 || ::fsync(s.dirfd) != 0)
        return drop();
    if (!apply()) {
        const int err = errno;
        std::vector<Record> records;
        if (readRecords(jfd, h, journal.size(), &records) && playRecords(jfd, s.fd, h, records))
            (void)::unlinkat(s.dirfd, name.c_str(), 0);
        ::close(jfd);
        errno = err;
        return false;
    }
    // Only the journal this step made goes.
    struct stat js {}, named {};
    if (::fstat(jfd, &js) == 0 && ::fstatat(s.dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        js.st_dev == named.st_dev && js.st_ino == named.st_ino)
        (void)::unlinkat(s.dirfd, name.c_str(), 0);
    ::close(jfd);
    return done();
}

// ---- the file driver --------------------------------------------------------------------------

struct DriverInfo {
    State* state;
};

struct File {
    H5FD_t pub; // first: the library's part
    State* s = nullptr;
    std::shared_ptr<State> keep; // the state lives while the library holds the file
    haddr_t eoa = 0;
};

herr_t failure(const char* function, const char* what, int err)
{
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR, "%s, errno = %d, %s",
             what, err, std::strerror(err));
    return -1;
}

// The guard whose file the next open of the library on this thread opens (see accessList).
thread_local State* nextOpen = nullptr;

H5FD_t* driverOpen(const char* name, unsigned flags, hid_t, haddr_t)
{
    State* state = std::exchange(nextOpen, nullptr);
    if (!name || !state || state->fd < 0 || (flags & (H5F_ACC_TRUNC | H5F_ACC_EXCL)) ||
        ((flags & H5F_ACC_RDWR) && !state->writer)) {
        failure(__func__, "unable to open file", EINVAL);
        return nullptr;
    }
    auto* f = new File();
    f->s = state;
    f->keep = state->self.lock();
    ++f->s->driverOpens;
    return &f->pub;
}

herr_t driverClose(H5FD_t* file)
{
    auto* f = reinterpret_cast<File*>(file);
    --f->s->driverOpens;
    delete f;
    return 0;
}

int driverCmp(const H5FD_t* a, const H5FD_t* b)
{
    const State* f = reinterpret_cast<const File*>(a)->s;
    const State* g = reinterpret_cast<const File*>(b)->s;
    if (f->st.st_dev != g->st.st_dev)
        return f->st.st_dev < g->st.st_dev ? -1 : 1;
    if (f->st.st_ino != g->st.st_ino)
        return f->st.st_ino < g->st.st_ino ? -1 : 1;
    return 0;
}

herr_t driverQuery(const H5FD_t*, unsigned long* flags)
{
    if (flags)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t driverGetEoa(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const File*>(file)->eoa; }

herr_t driverSetEoa(H5FD_t* file, H5FD_mem_t, haddr_t addr)
{
    reinterpret_cast<File*>(file)->eoa = addr;
    return 0;
}

haddr_t driverGetEof(const H5FD_t* file, H5FD_mem_t)
{
    const State* s = reinterpret_cast<const File*>(file)->s;
    return s->throughJournal ? s->oldLength : s->eof;
}

herr_t driverRead(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer)
{
    State* s = reinterpret_cast<File*>(file)->s;
    char* into = static_cast<char*>(buffer);
    if (!s->throughJournal) {
        if (!readAsWritten(*s, addr, size, into))
            return failure(__func__, "file read failed", errno);
        return 0;
    }
    // The state before the stopped writer: its length, and the old bytes it kept.
    if (!preadOrZero(s->fd, into, size, addr))
        return failure(__func__, "file read failed", errno);
    const uint64_t end = addr + size;
    if (end > s->oldLength) {
        const uint64_t from = std::max<uint64_t>(addr, s->oldLength);
        std::memset(into + (from - addr), 0, size_t(end - from));
    }
    for (const Record& r : s->records) {
        const uint64_t from = std::max<uint64_t>(addr, r.place), to = std::min<uint64_t>(end, r.place + r.length);
        if (from < to && !preadAll(s->jfd, into + (from - addr), size_t(to - from), r.at + (from - r.place)))
            return failure(__func__, "journal read failed", errno);
    }
    return 0;
}

herr_t driverWrite(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer)
{
    State* s = reinterpret_cast<File*>(file)->s;
    if (!s->writer)
        return failure(__func__, "file write failed", EBADF);
    const char* from = static_cast<const char*>(buffer);
    // Below the step's start the bytes are old: held until the step is committed. Beyond it,
    // the bytes are new and nothing old points at them: written at once.
    const uint64_t split = std::clamp<uint64_t>(s->txStart, addr, addr + size);
    const bool cutBelow = std::any_of(s->ops.begin(), s->ops.end(), [](const State::Op& op) { return op.cut; });
    const uint64_t direct = cutBelow ? addr + size : split;
    if (direct > addr) {
        State::Op op;
        op.place = addr;
        op.bytes.assign(from, size_t(direct - addr));
        s->heldBytes += op.bytes.size();
        s->ops.push_back(std::move(op));
    }
    if (direct < addr + size && !pwriteAll(s->fd, from + (direct - addr), size_t(addr + size - direct), direct)) {
        s->failedErrno = errno ? errno : EIO;
        return failure(__func__, "file write failed", s->failedErrno);
    }
    s->eof = std::max<uint64_t>(s->eof, addr + size);
    if (s->heldBytes > kHeldMax && !commitHeld(*s)) {
        s->failedErrno = errno ? errno : EIO;
        return failure(__func__, "unable to commit the rewrites", s->failedErrno);
    }
    return 0;
}

herr_t driverTruncate(H5FD_t* file, hid_t, hbool_t)
{
    auto* f = reinterpret_cast<File*>(file);
    State* s = f->s;
    if (!s->writer || f->eoa == s->eof)
        return 0;
    const bool cutBelow = std::any_of(s->ops.begin(), s->ops.end(), [](const State::Op& op) { return op.cut; });
    if (f->eoa >= s->txStart && !cutBelow) {
        if (::ftruncate(s->fd, off_t(f->eoa)) != 0) {
            s->failedErrno = errno;
            return failure(__func__, "unable to extend or cut the file", errno);
        }
    } else {
        State::Op op;
        op.place = f->eoa;
        op.cut = true;
        s->ops.push_back(std::move(op));
    }
    s->eof = f->eoa;
    return 0;
}

H5FD_class_t makeClass()
{
    H5FD_class_t c {};
    c.name = "zv_journal";
    c.maxaddr = haddr_t(INT64_MAX) - (haddr_t(1) << 33);
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(DriverInfo);
    c.open = driverOpen;
    c.close = driverClose;
    c.cmp = driverCmp;
    c.query = driverQuery;
    c.get_eoa = driverGetEoa;
    c.set_eoa = driverSetEoa;
    c.get_eof = driverGetEof;
    c.read = driverRead;
    c.write = driverWrite;
    c.truncate = driverTruncate;
    for (int t = 0; t < H5FD_MEM_NTYPES; ++t)
        c.fl_map[t] = H5FD_MEM_DEFAULT;
    return c;
}

// The driver's id, registered once (again where the library was closed meanwhile); -1 where
// it cannot be.
hid_t driverId()
{
    static std::mutex lock;
    static const H5FD_class_t cls = makeClass();
    static hid_t id = -1;
    std::lock_guard<std::mutex> hold(lock);
    if (id < 0 || H5Iis_valid(id) <= 0)
        id = H5FDregister(&cls);
    return id;
}

// The files this process holds open through guards, by device and inode: a second open of one
// (the library shares it with the first) shares the first's state and lock.
std::mutex registryLock;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<State>>& registry()
{
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<State>> files;
    return files;
}

// Opens the file itself (at the end of its links): false with *error.
bool openFile(State& s, const std::string& path, bool writer, std::string* error)
{
    s.path = zv::resolveLinkTarget(path);
    const size_t slash = s.path.rfind('/');
    s.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : s.path.substr(0, slash);
    s.base = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
    s.writer = writer;
    s.fd = ::open(s.path.c_str(), (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (s.fd < 0 || ::fstat(s.fd, &s.st) != 0 || !S_ISREG(s.st.st_mode)) {
        *error = "cannot open " + s.path + " (" + std::strerror(s.fd < 0 ? errno : EINVAL) + ")";
        return false;
    }
    return true;
}

// The rest of an open of the file (openFile done): its lock, and what a stopped writer left.
bool openState(State& s, bool writer, int waitMs, bool* busy, std::string* error)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const short type = writer ? F_WRLCK : F_RDLCK;
    bool locked = lockByte(s.fd, type, kPendingAt, until) && lockByte(s.fd, type, kLockAt, until);
    if (locked && !writer) {
        struct flock passed {};
        passed.l_type = F_UNLCK;
        passed.l_whence = SEEK_SET;
        passed.l_start = kPendingAt;
        passed.l_len = 1;
        (void)::fcntl(s.fd, F_OFD_SETLK, &passed);
    }
    if (!locked) {
        *busy = errno == EAGAIN;
        *error = *busy ? "a save of " + s.path + " is at work" + (writer ? " (or a reader holds it)" : "")
                       : "cannot lock " + s.path + " (" + std::strerror(errno) + ")";
        return false;
    }
    // Looked at again under the lock: what a writer before did is in.
    ::fstat(s.fd, &s.st);
    s.txStart = s.eof = uint64_t(s.st.st_size);
    s.opened = s.st;
    if (!writer) {
        // A reader looks no further than the first slot that is free (see findHotJournal): where
        // the first is, it needs no descriptor of the folder.
        struct stat seen {};
        const std::string first = (s.folder == "/" ? std::string() : s.folder) + "/" + s.journalName(0);
        if (::fstatat(AT_FDCWD, first.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return true;
    }
    s.dirfd = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dirfd < 0)
        return true; // no folder to keep a journal in or to find one: the file as it stands
    if (writer) {
        if (!settleJournals(s, error))
            return false;
        s.txStart = s.eof = uint64_t(s.st.st_size);
        s.opened = s.st;
        return true;
    }
    return findHotJournal(s, error);
}

} // namespace

Guard::Guard() = default;

Guard::~Guard()
{
    if (s)
        finish(false);
}

bool Guard::open(const std::string& path, bool writer, int waitMs)
{
    if (s)
        finish(false);
    mBusy = false;
    mFinished = false;
    mError.clear();
    auto state = std::make_shared<State>();
    if (!openFile(*state, path, writer, &mError))
        return false;
    {
        // Opened already in this process: shared, as the library shares the file itself.
        std::lock_guard<std::mutex> hold(registryLock);
        const auto at = registry().find({state->st.st_dev, state->st.st_ino});
        if (at != registry().end())
            if (std::shared_ptr<State> open = at->second.lock()) {
                if (writer && !open->writer) {
                    mError = "cannot write " + open->path + ": this program reads it at the moment";
                    return false;
                }
                ++open->holders;
                s = std::move(open);
                return true;
            }
    }
    if (!openState(*state, writer, waitMs, &mBusy, &mError))
        return false;
    state->self = state;
    state->holders = 1;
    std::lock_guard<std::mutex> hold(registryLock);
    registry()[{state->st.st_dev, state->st.st_ino}] = state;
    s = std::move(state);
    return true;
}

bool Guard::beginsAsHdf5() const
{
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8] = {};
    return s && preadAll(s->fd, head, sizeof head, 0) && std::memcmp(head, signature, sizeof head) == 0;
}

bool Guard::openedState(struct stat* out) const
{
    if (!s || s->throughJournal)
        return false;
    *out = s->opened;
    return true;
}

bool Guard::finishedState(struct stat* out) const
{
    if (!mFinished)
        return false;
    *out = mFinal;
    return true;
}

bool Guard::writer() const
{
    return s && s->writer;
}

hid_t Guard::accessList() const
{
    // One list serves every open: the file it opens is told to the driver through the thread,
    // which costs less than a list made and set up per open.
    static std::mutex lock;
    static hid_t fapl = -1, forDriver = -1;
    const hid_t id = driverId();
    if (!s || id < 0)
        return -1;
    std::lock_guard<std::mutex> hold(lock);
    // Checked to be still that list: after the library was closed and opened again, its
    // number may name another one.
    if (fapl < 0 || forDriver != id || H5Iis_valid(fapl) <= 0 || H5Iget_type(fapl) != H5I_GENPROP_LST ||
        H5Pisa_class(fapl, H5P_FILE_ACCESS) <= 0 || H5Pget_driver(fapl) != id) {
        fapl = H5Pcreate(H5P_FILE_ACCESS);
        DriverInfo info {nullptr};
        if (fapl >= 0 && H5Pset_driver(fapl, id, &info) < 0) {
            H5Pclose(fapl);
            fapl = -1;
        }
        forDriver = id;
    }
    if (fapl >= 0)
        nextOpen = s.get();
    return fapl;
}

bool Guard::finish(bool keep)
{
    if (!s)
        return true;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(registryLock);
        s->discard = s->discard || !keep;
        keep = !s->discard;
        last = --s->holders == 0;
        if (last) {
            const auto at = registry().find({s->st.st_dev, s->st.st_ino});
            if (at != registry().end() && at->second.lock() == s)
                registry().erase(at);
        }
    }
    bool ok = true;
    // Once the library is done with the file (no open of it left), what it wrote goes in, also
    // where another guard of this process still shares this one (a reader that waits for the
    // library's lock); while the library still has it open, the last holder does it.
    if (s->writer && (last || s->driverOpens == 0)) {
        std::lock_guard<std::mutex> step(s->commitLock);
        if (keep && s->failedErrno == 0) {
            ok = commitHeld(*s);
            if (!ok)
                mError = std::string("cannot write ") + s->path + " (" + std::strerror(errno) + ")";
            else
                mFinished = ::fstat(s->fd, &mFinal) == 0;
        } else
            ok = !keep;
        if (!ok || !keep) {
            // Nothing held went in: the bytes this open added go too (a cut of the same length
            // would still change the file's times).
            s->ops.clear();
            struct stat now {};
            if (::fstat(s->fd, &now) == 0 && uint64_t(now.st_size) != s->txStart)
                (void)::ftruncate(s->fd, off_t(s->txStart));
            if (keep && mError.empty())
                mError = std::string("cannot write ") + s->path + " (" + std::strerror(s->failedErrno) + ")";
        }
        std::lock_guard<std::mutex> hold(registryLock);
        s->discard = false;
        s->failedErrno = 0;
    }
    s.reset(); // the last one: the descriptors, and with them the lock
    return ok;
}

std::string journalPath(const std::string& path)
{
    State s;
    s.path = zv::resolveLinkTarget(path);
    const size_t slash = s.path.rfind('/');
    s.folder = slash == std::string::npos ? "." : slash == 0 ? "" : s.path.substr(0, slash);
    s.base = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
    return s.folder + "/" + s.journalName(0);
}

bool settle(const std::string& path)
{
    Guard guard;
    if (!guard.open(path, true, 0))
        return false;
    return guard.finish(true);
}

} // namespace hdfjournal
