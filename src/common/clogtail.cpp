#include "clogtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zv {

namespace {

int64_t regularFileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

int64_t getLe64(const uint8_t* in)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(in[i]) << (8 * i);
    return static_cast<int64_t>(v);
}

} // namespace

ClogIndexEntry readClogIndexEntry(const std::string& path, uint64_t k, int64_t* value, int64_t* size, bool last)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return regularFileSize(path) > 0 ? ClogIndexEntry::CannotOpen : ClogIndexEntry::NoIndex;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        ::close(fd);
        return ClogIndexEntry::NoIndex;
    }
    if (size)
        *size = int64_t(info.st_size);
    if (last)
        k = uint64_t(info.st_size) / 8 - (info.st_size >= 8 ? 1 : 0);
    uint8_t entry[8];
    const bool read =
        k <= uint64_t(INT64_MAX / 8) && ::pread(fd, entry, sizeof entry, off_t(k * 8)) == ssize_t(sizeof entry);
    ::close(fd);
    if (!read)
        return ClogIndexEntry::CannotRead;
    *value = getLe64(entry);
    return ClogIndexEntry::Read;
}

bool clogFramesStartIn(const char* text, size_t got, int64_t offset)
{
    const char* at = text;
    if (offset > 0) {
        if (got < 1 || text[0] != '\n')
            return false;
        ++at;
    }
    const size_t left = got - size_t(at - text);
    return (left >= 5 && std::memcmp(at, "Frame", 5) == 0) || (left >= 6 && std::memcmp(at, "\nFrame", 6) == 0);
}

bool clogStartsFrameAt(int fd, int64_t offset)
{
    // The line end before the offset, then "\nFrame" or "Frame".
    char text[1 + 6] = {};
    if (offset < 0)
        return false;
    const ssize_t read =
        offset > 0 ? ::pread(fd, text, sizeof text, off_t(offset - 1)) : ::pread(fd, text, sizeof text - 1, 0);
    return clogFramesStartIn(text, read > 0 ? size_t(read) : 0, offset);
}

int64_t cutUnindexedClogTail(const std::string& path, int64_t lastEntry, int64_t size, int logFd, std::string* error)
{
    // The frame line of the last entry begins at it or one byte after it (the empty line).
    const int64_t known = lastEntry + 1;
    if (lastEntry < 0 || size <= known + 1)
        return size;
    const int fd = logFd >= 0 ? logFd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return size;
    const auto byteAt = [fd](int64_t at) {
        char c = 0;
        return ::pread(fd, &c, 1, off_t(at)) == 1 ? c : '\0';
    };
    // Backwards in blocks down to the known frame line, for the first line after it that begins
    // with 'F' (a cluster line begins with '['): an append that wrote several blocks and was
    // stopped before their entries left them all. Only the known block and what follows it are
    // read, one read for up to 64 KiB.
    const int64_t from = lastEntry > 0 ? lastEntry - 1 : 0;
    std::vector<char> block(64 * 1024);
    int64_t end = size;
    int64_t found = -1;
    bool checked = false;
    while (end > known) {
        const int64_t at = std::max(from, end - int64_t(block.size()));
        const size_t n = size_t(end - at);
        if (::pread(fd, block.data(), n, off_t(at)) != ssize_t(n)) {
            found = -1;
            checked = false;
            break;
        }
        if (!checked && !(at == from ? clogFramesStartIn(block.data(), n, lastEntry) : clogStartsFrameAt(fd, lastEntry)))
            break;
        checked = true;
        for (size_t i = n; i-- > 0 && at + int64_t(i) > known;)
            if (block[i] == 'F' && (i > 0 ? block[i - 1] : byteAt(at - 1)) == '\n')
                found = at + int64_t(i);
        end = at;
    }
    int64_t cut = -1;
    if (found >= 0) {
        // The block begins with the empty line before its frame line, where there is one.
        cut = found >= 2 && byteAt(found - 2) == '\n' ? found - 1 : found;
    } else if (checked) {
        // A stopped append that wrote no more than the empty line of its block: a whole block
        // ends in one line end, so the line ends beyond it go.
        int64_t keep = size;
        while (keep - 1 > known && byteAt(keep - 1) == '\n' && byteAt(keep - 2) == '\n')
            --keep;
        if (keep < size)
            cut = keep;
    }
    if (fd != logFd)
        ::close(fd);
    if (cut < 0)
        return size;
    if (::truncate(path.c_str(), off_t(cut)) != 0) {
        if (error)
            *error = "Cannot cut the unfinished frame from " + path + " (" + std::strerror(errno) + ")";
        return -1;
    }
    return cut;
}

int settleClogForAppend(const std::string& logPath, const std::string& idxPath, int logFd, int64_t logSize,
                        uint64_t* entries, int64_t* newLogSize, std::string* error)
{
    *entries = 0;
    *newLogSize = logSize < 0 ? 0 : logSize;
    int64_t idxSize = 0, lastEntry = -1;
    const ClogIndexEntry last = readClogIndexEntry(idxPath, 0, &lastEntry, &idxSize, true);
    if (last == ClogIndexEntry::NoIndex && regularFileSize(idxPath) < 0 && ::access(idxPath.c_str(), F_OK) != 0)
        return 0; // no index: nothing tells what was saved whole
    if (last == ClogIndexEntry::CannotOpen || (last == ClogIndexEntry::NoIndex && regularFileSize(idxPath) < 0)) {
        if (error)
            *error = "Cannot read index file: " + idxPath;
        return -1;
    }
    // A stopped append's entry that did not reach the index whole.
    if (idxSize % 8 != 0) {
        if (::truncate(idxPath.c_str(), off_t(idxSize - idxSize % 8)) != 0) {
            if (error)
                *error = "Cannot cut the unfinished entry from " + idxPath + " (" + std::strerror(errno) + ")";
            return -2;
        }
        idxSize -= idxSize % 8;
    }
    *entries = uint64_t(idxSize) / 8;
    if (*entries > 0 && logSize >= 0 && last == ClogIndexEntry::Read) {
        const int64_t cut = cutUnindexedClogTail(logPath, lastEntry, logSize, logFd, error);
        if (cut < 0)
            return -2;
        *newLogSize = cut;
    }
    return 0;
}

} // namespace zv
