#include "data/clusterlogfile.h"
#include "cnumbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>
#include <vector>

#include "clusterfinder.h"
#include "clogtail.h"
#include "codecs/t3parows.h"
#include "fileutils.h"
#include "replacefile.h"
#include "infofile.h"
#include "namelock.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

namespace {

// Logs larger than this are counted from their tail when they have no index.
constexpr int64_t kCountWindow = 900000;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

FilePtr openFile(const std::string& path, const char* mode)
{
    return FilePtr(std::fopen(path.c_str(), mode), &std::fclose);
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// -1 when the path is not a regular file that can be measured.
int64_t fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}

// Reads a file line by line, each line whole however long it is (a cluster of many pixels
// is one line of hundreds of kilobytes; no line can be longer than the file), keeping the
// byte offset of every line. Lengths are counted, never taken from strlen, so zero bytes in a
// hostile file cannot make it lose its place; each line is terminated for the parsers.
class LineReader {
public:
    explicit LineReader(FILE* file) : file(file)
    {
        const off_t at = ftello(file);
        offset = at < 0 ? 0 : int64_t(at);
    }
    ~LineReader() { std::free(buffer); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line with its line feed, or false at the end of the file (or when memory for
    // the line cannot be had).
    bool next()
    {
        start = offset;
        const ssize_t n = ::getline(&buffer, &capacity, file);
        if (n <= 0) {
            length = 0;
            return false;
        }
        length = size_t(n);
        offset += int64_t(n);
        return true;
    }

    const char* text() const { return length ? buffer : ""; }
    size_t size() const { return length; }
    int64_t lineStart() const { return start; }
    int64_t endOffset() const { return offset; }

private:
    FILE* file;
    char* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    int64_t start = 0;
    int64_t offset = 0;
};

// Small parsers with the acceptance of the scanf directives the log was always read with
// ("%d", "%lg", literal characters, a blank matching any run of white space), but without
// scanf's cost of measuring the whole rest of the buffer at every call and without its
// undefined behaviour on numbers out of range (those are clamped).
bool parseInt(const char*& p, int64_t& value)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p)
        return false;
    value = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    p = end;
    return true;
}

bool parseDouble(const char*& p, double& value)
{
    char* end = nullptr;
    const double v = cnum::toDouble(p, &end);
    if (end == p)
        return false;
    value = v;
    p = end;
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skipBlanks(const char*& p)
{
    while (isBlank(*p))
        ++p;
}

bool literal(const char*& p, const char* text)
{
    const size_t n = std::strlen(text);
    if (std::strncmp(p, text, n) != 0)
        return false;
    p += n;
    return true;
}

// "Frame %d": the number of a frame line, or false.
bool parseFrameNumber(const char* line, int64_t& number)
{
    const char* p = line;
    if (!literal(p, "Frame"))
        return false;
    skipBlanks(p);
    return parseInt(p, number);
}

// "Frame %d (%lg%*[s, ]%lg s)": true when all three numbers are there.
bool parseFrameLine(const char* line, int64_t& number, double& start, double& acq)
{
    const char* p = line;
    if (!literal(p, "Frame"))
        return false;
    skipBlanks(p);
    if (!parseInt(p, number))
        return false;
    skipBlanks(p);
    if (!literal(p, "(") || !parseDouble(p, start))
        return false;
    const char* runStart = p;
    while (*p == 's' || *p == ',' || *p == ' ')
        ++p;
    return p != runStart && parseDouble(p, acq);
}

// A group "[%d, %d, %lg" with an optional ", %lg" after it, parsed at p (which points at
// "["). Returns the count of numbers converted, as scanf would.
struct Group {
    int64_t x = 0;
    int64_t y = 0;
    double value = 0;
    double time = 0;
};

int parseGroup(const char* p, Group& g)
{
    if (!literal(p, "[") || !parseInt(p, g.x))
        return 0;
    if (!literal(p, ","))
        return 1;
    skipBlanks(p);
    if (!parseInt(p, g.y))
        return 1;
    if (!literal(p, ","))
        return 2;
    skipBlanks(p);
    if (!parseDouble(p, g.value))
        return 2;
    if (!literal(p, ","))
        return 3;
    skipBlanks(p);
    return parseDouble(p, g.time) ? 4 : 3;
}

// Calls visit(group) for every group of the line parsed with the count of numbers it
// needs; the first group that falls short ends the line.
template <typename Visit>
void forEachGroup(const char* text, size_t length, int needed, Visit&& visit)
{
    const char* end = text + length;
    const char* p = text;
    while (p < end) {
        const char* open = static_cast<const char*>(std::memchr(p, '[', size_t(end - p)));
        if (!open)
            return;
        Group g;
        if (parseGroup(open, g) < needed)
            return;
        visit(g);
        p = open + 1;
    }
}

// ---- writing --------------------------------------------------------------------------------

// The form of each supported type inside a group; an empty form marks an unsupported type.
const char* valueForm(uint8_t type)
{
    switch (type) {
    case DT_BYTE:
    case DT_U16:
    case DT_U32: return "%u";
    case DT_I16:
    case DT_I32: return "%d";
    case DT_U64: return "%lu";
    case DT_DOUBLE: return "%g";
    default: return "";
    }
}

bool isSupportedType(uint8_t type)
{
    return valueForm(type)[0] != '\0';
}

// Hands f a null pointer of the element type behind a supported _DataType code.
template <typename F>
void withElementType(uint8_t type, F&& f)
{
    switch (type) {
    case DT_BYTE: f(static_cast<const unsigned char*>(nullptr)); break;
    case DT_I16: f(static_cast<const short*>(nullptr)); break;
    case DT_U16: f(static_cast<const unsigned short*>(nullptr)); break;
    case DT_I32: f(static_cast<const int*>(nullptr)); break;
    case DT_U32: f(static_cast<const unsigned int*>(nullptr)); break;
    case DT_U64: f(static_cast<const unsigned long long*>(nullptr)); break;
    case DT_DOUBLE: f(static_cast<const double*>(nullptr)); break;
    default: break;
    }
}

static_assert(sizeof(unsigned long) == 8, "u64 values are printed with %lu");

// The argument that matches the element type's form after the vararg promotions.
inline unsigned printable(unsigned char v) { return v; }
inline int printable(short v) { return v; }
inline unsigned printable(unsigned short v) { return v; }
inline int printable(int v) { return v; }
inline unsigned printable(unsigned int v) { return v; }
inline unsigned long printable(unsigned long long v) { return static_cast<unsigned long>(v); }
inline double printable(double v) { return v; }

void putLe64(uint8_t* out, int64_t value)
{
    const uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(v >> (8 * i));
}

// An item's value as an 8-byte float, 0 when the item is missing or too short to hold one.
double itemDouble(const std::map<std::string, MetaData*>& items, const char* name)
{
    const auto it = items.find(name);
    if (it == items.end() || !it->second || it->second->size() < sizeof(double) || !it->second->data())
        return 0;
    double value = 0;
    std::memcpy(&value, it->second->data(), sizeof value);
    return value;
}

// Creates every directory on the way to path's file, each prefix up to a "/"; the ones that
// exist already (and the root) fail harmlessly.
void createDirsOnTheWay(const std::string& path)
{
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash + 1).c_str(), 0700);
}

// ---- reading one frame ----------------------------------------------------------------------

// The log and the index this program reads for the log at path: a log that a save written in
// place left marked (zv::commitLogWithIndex) is completed where this user may, else read from
// what the save left; false (logged) when it can be neither.
bool logToRead(const std::string& path, std::string* log, std::string* idx)
{
    if (zv::markedReadPaths(path, log, path + ".idx", idx))
        return true;
    ClusterLogFile::logError(ZV_ERR_FILE_FORMAT, "%s", tpx3::clogTornText(path.c_str()).c_str());
    return false;
}

// Whether offset in log points where a writer starts a frame (zv::clogStartsFrameAt): an
// index entry that does not is no index of this log (a replace stopped between its two files
// by an earlier build).
bool startsFrame(FILE* log, int64_t offset)
{
    return zv::clogStartsFrameAt(fileno(log), offset);
}

// A log whose first bytes are a frame line holds no mark of a stopped save (the mark takes the
// log's first bytes, and its first line begins with '#'): it is read as it stands, without a
// look for one.
bool beginsWithFrame(int fd)
{
    char head[5];
    return ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && std::memcmp(head, "Frame", 5) == 0;
}

// The log opened for reading (its descriptor, -1 when it cannot be opened) and the log and
// index to read for name: name itself where the log begins with a frame line, else what
// logToRead gives (the descriptor then closed: the file to read may be another). False (logged)
// where a marked log can be read neither way.
bool openLogToRead(const std::string& name, int* fd, std::string* log, std::string* idx)
{
    *fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    *log = name;
    *idx = name + ".idx";
    if (*fd >= 0 && beginsWithFrame(*fd))
        return true;
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
    return logToRead(name, log, idx);
}

// The log at fd as a stream (the descriptor then the stream's), or null (fd closed).
FilePtr streamOf(int fd)
{
    if (fd < 0)
        return FilePtr(nullptr, &std::fclose);
    FILE* file = ::fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return FilePtr(file, &std::fclose);
}

using Entry = zv::ClogIndexEntry;

// Finds frame index of the log (through its index when there is one), reads its frame line
// into start and acq, and hands every line of its block to visit(text, length).
template <typename Visit>
int readFrameBlock(const std::string& name, uint64_t index, double& start, double& acq, Visit&& visit)
{
    std::string path, idxPath;
    int fd = -1;
    if (!openLogToRead(name, &fd, &path, &idxPath))
        return ZV_ERR_FILE_FORMAT;
    FilePtr log = streamOf(fd);
    int64_t offset = 0;
    // Entry 0 is read like every other: after a lost index the new one starts at the block
    // appended first, not at the top of the log.
    switch (zv::readClogIndexEntry(idxPath, index, &offset)) {
    case Entry::CannotOpen:
        return ClusterLogFile::logError(ZV_ERR_OPEN_FILE, "Cannot open index file: %s", idxPath.c_str());
    case Entry::CannotRead:
        return ClusterLogFile::logError(ZV_ERR_OPEN_FILE, "Cannot read index file: %s", idxPath.c_str());
    case Entry::Read:
        if (!log)
            log = openFile(path, "rb");
        if (!log)
            return ClusterLogFile::logError(-1, "Cannot open log file: %s", path.c_str());
        // An entry that starts no frame of this log: the log is searched.
        if (!startsFrame(log.get(), offset))
            log.reset();
        break;
    case Entry::NoIndex:
        log.reset();
        break;
    }
    if (!log) {
        log = openFile(path, "rb");
        if (!log)
            return ClusterLogFile::logError(ZV_ERR_OPEN_FILE, "Cannot open log file: %s", path.c_str());
        if (fseeko(log.get(), 0, SEEK_END) != 0)
            return -1;
        const int64_t size = int64_t(ftello(log.get()));
        if (size < 0)
            return -1;
        offset = index < uint64_t(INT_MAX) ? ClusterLogFile::findFrame(log.get(), int64_t(index) + 1, 0, size) : -1;
        if (offset < 0)
            return ClusterLogFile::logError(ZV_ERR_OPEN_FILE, "Cannot find frame in file %s.", path.c_str());
    }
    if (fseeko(log.get(), offset > 0 ? off_t(offset) : 0, SEEK_SET) != 0)
        return ClusterLogFile::logError(ZV_ERR_OPEN_FILE, "Cannot read log file: %s", path.c_str());

    const unsigned long long frameIndex = index;
    LineReader reader(log.get());
    bool found = false;
    while (!found && reader.next()) {
        int64_t number = 0;
        found = reader.text()[0] == 'F' && parseFrameLine(reader.text(), number, start, acq) &&
                uint64_t(number) == index + 1 && number > 0;
    }
    if (!found)
        return ClusterLogFile::logError(ZV_ERR_READ_FILE, "Frame %llu not found in file %s", frameIndex, path.c_str());
    while (reader.next()) {
        if (reader.text()[0] == 'F')
            break;
        visit(reader.text(), reader.size());
    }
    return 0;
}

void setTimeItem(std::map<std::string, MetaData*>& items, const char* name, const char* desc, double value)
{
    MetaData* item = new MetaData(name, desc, DT_DOUBLE, &value, sizeof value);
    MetaData*& slot = items[name];
    delete slot;
    slot = item;
}

} // namespace

// ---- ClusterLogFile -------------------------------------------------------------------------

int ClusterLogFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zv::zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

template <typename T>
int ClusterLogFile::saveFrameBufferAsciiSingle(FILE* file, const T* values, uint32_t width, uint32_t height,
                                               const char* groupFormat)
{
    const cnum::Scope numbers;
    ClusterFinder<T> finder;
    finder.searchFrame(values, width, height);
    for (const Cluster* cluster : finder.clusterList()) {
        // Taken from the matrix rather than from the cluster's double, so that 64-bit values
        // beyond 2^53 are written exactly.
        for (const Pixel& px : cluster->pixels)
            std::fprintf(file, groupFormat, px.x, px.y, printable(values[uint64_t(px.y) * width + px.x]));
        std::fputc('\n', file);
    }
    return 0;
}

template <typename T, typename U>
int ClusterLogFile::saveFrameBufferAscii(FILE* file, const T* values, const U* times, uint32_t width, uint32_t height,
                                         const char* groupFormat)
{
    const cnum::Scope numbers;
    ClusterFinder<T> finder;
    finder.searchFrame(values, width, height);
    for (const Cluster* cluster : finder.clusterList()) {
        for (const Pixel& px : cluster->pixels) {
            const uint64_t at = uint64_t(px.y) * width + px.x;
            std::fprintf(file, groupFormat, px.x, px.y, printable(values[at]), printable(times[at]));
        }
        std::fputc('\n', file);
    }
    return 0;
}

int ClusterLogFile::createInfoFile(const char* path, const std::map<std::string, MetaData*>& items)
{
    const std::string infoPath = std::string(path ? path : "") + ".info";
    std::vector<const zv::IMetaData*> list;
    list.reserve(items.size());
    for (const auto& item : items)
        list.push_back(item.second);
    std::string error;
    const int rc = infofile::writeInfoFile(infoPath.c_str(), list.data(), list.size(), &error);
    if (rc != 0)
        return logError(rc, "%s", error.c_str());
    return 0;
}

int ClusterLogFile::save(const char* path, const void* values, const void* times, uint8_t valueType,
                         uint8_t timeType, uint32_t, uint32_t width, uint32_t height,
                         const std::map<std::string, MetaData*>& items)
{
    const cnum::Scope numbers;
    if (!path || !*path)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s", "");
    // Refused before anything is touched, so that a log never gains a frame without pixels
    // that the caller did not ask for.
    if (!isSupportedType(valueType) || (times && !isSupportedType(timeType)))
        return logError(-1, "Cannot save cluster log %s: data type %u not supported", path,
                        unsigned(isSupportedType(valueType) ? timeType : valueType));
    if (!values && uint64_t(width) * height != 0)
        return logError(ZV_ERR_INVALID_ARG, "Cannot save cluster log %s: no pixel values", path);

    const std::string logPath = path;
    const std::string idxPath = logPath + ".idx";
    const std::string dir = getFileDir(logPath);
    if (!dir.empty() && !pathExists(dir))
        createDirsOnTheWay(logPath);

    // Another writer of this log (in this program or another) waits until this frame and its
    // index entry are in: the count, the offset and the bytes are this writer's alone.
    zv::NameLock lock(logPath);
    if (!lock.held())
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", path, lock.error().c_str());
    // A log a stopped save left marked is completed before a frame is appended to it; one
    // that cannot be is not appended to (the frame would follow the mark). One that begins
    // with a frame line holds no mark: it is read on through the descriptor of that look.
    struct Held {
        int fd;
        ~Held()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } current{::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (current.fd >= 0 && !beginsWithFrame(current.fd)) {
        ::close(current.fd);
        current.fd = -1;
    }
    if (current.fd < 0 && !zv::settleMarked(logPath))
        return logError(ZV_ERR_FILE_FORMAT, "%s", tpx3::clogTornText(path).c_str());
    const bool logExists = current.fd >= 0 || pathExists(logPath);
    const bool idxExists = pathExists(idxPath);

    createInfoFile(path, items);

    uint64_t count = 0;
    int64_t blockOffset = logExists ? fileSize(logPath) : 0;
    if (idxExists) {
        // What an append stopped between its block and its index entry left after the last
        // frame the index knows (all or part of a block no load lists, a torn entry) is cut
        // off first, so that no reader of the log as text takes it for a frame.
        std::string why;
        const int settled = zv::settleClogForAppend(logPath, idxPath, current.fd, logExists ? blockOffset : -1, &count,
                                                    &blockOffset, &why);
        if (settled != 0)
            return logError(settled == -1 ? -1 : ZV_ERR_WRITE_FILE, "%s", why.c_str());
    }

    const double acqTime = itemDouble(items, "Acq time");
    const double startTime = itemDouble(items, "Start time");

    // The log's block goes first and its index entry only after it is on disk; a failure
    // cuts both back to what they held.
    zv::AppendRollback rollback;
    rollback.add(logPath);
    rollback.add(idxPath);
    FilePtr log = openFile(logPath, logExists ? "a" : "w");
    if (!log)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s (%s)", logPath.c_str(), std::strerror(errno));

    if (count != 0)
        std::fputc('\n', log.get());
    std::fprintf(log.get(), "Frame %u (%f, %g s)\n", unsigned(count + 1), startTime, acqTime);

    const std::string single = std::string("[%u, %u, ") + valueForm(valueType) + "] ";
    const std::string pair = std::string("[%u, %u, ") + valueForm(valueType) + ", " + valueForm(timeType) + "] ";
    int rc = 0;
    withElementType(valueType, [&](auto valueTag) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(valueTag)>>;
        const T* v = static_cast<const T*>(values);
        if (!times) {
            rc = saveFrameBufferAsciiSingle<T>(log.get(), v, width, height, single.c_str());
            return;
        }
        withElementType(timeType, [&](auto timeTag) {
            using U = std::remove_cv_t<std::remove_pointer_t<decltype(timeTag)>>;
            rc = saveFrameBufferAscii<T, U>(log.get(), v, static_cast<const U*>(times), width, height, pair.c_str());
        });
    });

    // Buffered text reaches the disk at the close, so a full disk shows up only there.
    errno = 0;
    const bool logFailed = std::fflush(log.get()) != 0 || std::ferror(log.get()) != 0;
    const int logErrno = errno;
    const bool logCloseFailed = std::fclose(log.release()) != 0;
    if (logFailed || logCloseFailed) {
        const int err = logFailed ? logErrno : errno;
        rollback.restore();
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", logPath.c_str(),
                        std::strerror(err ? err : EIO));
    }
    FilePtr idx = openFile(idxPath, idxExists ? "ab" : "wb");
    if (!idx) {
        const int err = errno;
        rollback.restore();
        return logError(ZV_ERR_OPEN_FILE, "Cannot open file: %s (%s)", idxPath.c_str(), std::strerror(err));
    }
    uint8_t entry[8];
    putLe64(entry, blockOffset < 0 ? 0 : blockOffset);
    errno = 0;
    bool idxFailed = std::fwrite(entry, 1, sizeof entry, idx.get()) != sizeof entry || std::fflush(idx.get()) != 0;
    int idxErrno = errno;
    if (std::fclose(idx.release()) != 0 && !idxFailed) {
        idxFailed = true;
        idxErrno = errno;
    }
    if (idxFailed) {
        rollback.restore();
        return logError(ZV_ERR_WRITE_FILE, "Cannot write to file: %s (%s)", idxPath.c_str(),
                        std::strerror(idxErrno ? idxErrno : EIO));
    }
    return rc;
}

int ClusterLogFile::frameCountInFile(const char* path)
{
    std::string logPath, idxPath;
    int fd = -1;
    if (!path || !openLogToRead(path, &fd, &logPath, &idxPath))
        return -1;
    if (fd < 0)
        fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // The index knows every block; the frame lines of a log with a large last frame may all
    // lie before the tail that a scan would read.
    // An index whose last entry is no frame start of this log belongs to another: scanned.
    int64_t idxSize = 0, lastEntry = -1;
    if (zv::readClogIndexEntry(idxPath, 0, &lastEntry, &idxSize, true) == Entry::Read && idxSize >= 8 &&
        zv::clogStartsFrameAt(fd, lastEntry)) {
        ::close(fd);
        const int64_t count = idxSize / 8;
        return count > INT_MAX ? INT_MAX : int(count);
    }
    FilePtr log = streamOf(fd);
    if (!log)
        return -1;

    if (fseeko(log.get(), 0, SEEK_END) != 0)
        return -2;
    const int64_t size = int64_t(ftello(log.get()));
    if (size < 0)
        return -2;
    const int64_t from = size > kCountWindow ? size - kCountWindow : 0;
    auto lastNumberFrom = [&](int64_t at, int64_t& last) {
        if (fseeko(log.get(), off_t(at), SEEK_SET) != 0)
            return false;
        LineReader reader(log.get());
        while (reader.next()) {
            int64_t number = 0;
            if (reader.size() >= 7 && reader.text()[0] == 'F' && parseFrameNumber(reader.text(), number))
                last = number;
        }
        return true;
    };
    int64_t last = -1;
    if (!lastNumberFrom(from, last))
        return -2;
    // A tail without any frame line belongs to one huge frame: read the whole log then.
    if (last == -1 && from > 0 && !lastNumberFrom(0, last))
        return -2;
    return int(last);
}

int ClusterLogFile::buildIndex(const char* path)
{
    if (!path)
        return -1;
    const std::string logPath = path;
    const std::string idxPath = logPath + ".idx";
    // A log a stopped save left marked is completed first, with its index, where it may be.
    std::string readLog, readIdx;
    if (!logToRead(logPath, &readLog, &readIdx))
        return ZV_ERR_FILE_FORMAT;
    if (readLog != logPath)
        return logError(-1, "Cannot index cluster log %s: a stopped save of it is read from what it left", path);
    // An index that a replace emptied (it is written in place, keeping its other names or its
    // owner) and that stayed so, as a kill leaves it, is rebuilt where this user may write it
    // and no save is at it: no writer of this program holds it, and neither file changed for a
    // while (as an interrupted append is settled). It is written in place, tail first: at every
    // moment its entries are those of this log or zeros (a reader then scans from the top).
    const int64_t idxSize = fileSize(idxPath);
    const bool emptied = idxSize == 0 && fileSize(logPath) > 0;
    if (!emptied && pathExists(idxPath))
        return 0;
    int held = -1;
    if (emptied) {
        held = ::open(idxPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        struct stat idxInfo {}, logInfo {};
        const time_t now = std::time(nullptr);
        if (held < 0 || fcntl(held, F_OFD_SETLK, &lock) != 0 || ::fstat(held, &idxInfo) != 0 ||
            idxInfo.st_size != 0 || ::stat(logPath.c_str(), &logInfo) != 0 || now - idxInfo.st_mtime < 2 ||
            now - logInfo.st_mtime < 2 || ::access(idxPath.c_str(), W_OK) != 0) {
            if (held >= 0)
                ::close(held);
            return -1; // scanned meanwhile
        }
    }
    struct Held {
        int fd;
        ~Held()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } holding{held};
    FilePtr log = openFile(logPath, "rb");
    if (!log)
        return logError(-1, "Cannot index cluster log %s: it cannot be opened", path);
    std::vector<uint8_t> entries;
    {
        LineReader reader(log.get());
        int64_t previousStart = -1;
        bool previousEmpty = false;
        while (reader.next()) {
            int64_t number = 0;
            if (reader.size() >= 7 && reader.text()[0] == 'F' && parseFrameNumber(reader.text(), number)) {
                const uint64_t expected = entries.size() / 8 + 1;
                if (number <= 0 || uint64_t(number) != expected)
                    return logError(ZV_ERR_FILE_FORMAT,
                                    "Cannot index cluster log %s: frame %lld stands where frame %llu belongs", path,
                                    static_cast<long long>(number), static_cast<unsigned long long>(expected));
                // The writer's block begins with the empty line that parts it from the one before.
                const int64_t offset = previousEmpty ? previousStart : reader.lineStart();
                uint8_t entry[8];
                putLe64(entry, offset);
                entries.insert(entries.end(), entry, entry + 8);
            }
            previousStart = reader.lineStart();
            previousEmpty = reader.size() == 1 && reader.text()[0] == '\n';
        }
    }
    if (std::ferror(log.get()))
        return logError(ZV_ERR_READ_FILE, "Cannot index cluster log %s: it cannot be read", path);
    if (entries.empty())
        return logError(-1, "Cannot index cluster log %s: it holds no frame", path);
    if (emptied) {
        zv::ReplaceFile index(idxPath);
        index.writeTailFirst();
        if (!index.open(false) || !index.write(entries.data(), entries.size()) || !index.commit())
            return logError(ZV_ERR_WRITE_FILE, "Cannot index cluster log %s: %s cannot be written (%s)", path,
                            idxPath.c_str(), index.error().c_str());
        return 0;
    }
    // Written aside and linked into place, so that a reader never sees half an index and an
    // index that appeared meanwhile is never replaced.
    const std::string partPath = idxPath + ".part" + std::to_string(::getpid());
    {
        FilePtr part = openFile(partPath, "wb");
        if (!part)
            return logError(ZV_ERR_OPEN_FILE, "Cannot index cluster log %s: %s cannot be created (%s)", path,
                            idxPath.c_str(), std::strerror(errno));
        const bool written = std::fwrite(entries.data(), 1, entries.size(), part.get()) == entries.size();
        if (!written || std::fclose(part.release()) != 0) {
            ::unlink(partPath.c_str());
            return logError(ZV_ERR_WRITE_FILE, "Cannot index cluster log %s: %s cannot be written", path,
                            idxPath.c_str());
        }
    }
    const int linked = ::link(partPath.c_str(), idxPath.c_str());
    const int linkError = errno;
    ::unlink(partPath.c_str());
    if (linked != 0 && linkError != EEXIST)
        return logError(ZV_ERR_WRITE_FILE, "Cannot index cluster log %s: %s cannot be written (%s)", path,
                        idxPath.c_str(), std::strerror(linkError));
    return 0;
}

bool ClusterLogFile::isTpx3ClusterLog(const char* path)
{
    std::string logPath, idxPath;
    if (!path || !logToRead(path, &logPath, &idxPath))
        return false;
    FilePtr log = openFile(logPath, "rb");
    if (!log)
        return false;
    LineReader reader(log.get());
    while (reader.next()) {
        if (reader.text()[0] != '[')
            continue;
        Group g;
        return parseGroup(reader.text(), g) == 4;
    }
    return false;
}

int64_t ClusterLogFile::findNextFramePosition(FILE* file, int64_t* frameNumber)
{
    if (frameNumber)
        *frameNumber = -1;
    if (!file)
        return -1;
    LineReader reader(file);
    while (reader.next()) {
        int64_t number = 0;
        if (reader.size() >= 7 && reader.text()[0] == 'F' && parseFrameNumber(reader.text(), number) && number >= 0) {
            if (frameNumber)
                *frameNumber = number;
            return reader.lineStart();
        }
    }
    return reader.endOffset();
}

int64_t ClusterLogFile::findFramePosition(FILE* file, int64_t frameNumber)
{
    if (!file)
        return -1;
    LineReader reader(file);
    while (reader.next()) {
        int64_t number = 0;
        if (reader.size() >= 7 && reader.text()[0] == 'F' && parseFrameNumber(reader.text(), number) &&
            number == frameNumber)
            return reader.lineStart();
    }
    return -1;
}

int64_t ClusterLogFile::findFrame(FILE* file, int64_t frameNumber, int, int64_t logSize)
{
    if (!file || logSize <= 0)
        return -1;
    int64_t lower = 0;
    int64_t upper = logSize;
    int64_t last = -1;
    int64_t position = -1;
    // Every probe either returns or moves a bound strictly inwards (the upper bound down to
    // the probe, the lower bound up to a frame line at or past the probe), so the loop ends
    // however the frame numbers run through the file.
    while (lower < upper && last != frameNumber) {
        const int64_t probe = lower + (upper - lower) / 2;
        const int64_t distance = last > frameNumber ? last - frameNumber : frameNumber - last;
        bool scan = !(distance > 1 && probe > lower);
        if (!scan) {
            int64_t number = -1;
            int64_t at = -1;
            if (fseeko(file, off_t(probe), SEEK_SET) == 0)
                at = findNextFramePosition(file, &number);
            if (number < 0) {
                scan = true;
            } else {
                last = number;
                position = at;
            }
        }
        if (scan) {
            if (fseeko(file, off_t(lower), SEEK_SET) != 0)
                return -1;
            return findFramePosition(file, frameNumber);
        }
        if (last > frameNumber)
            upper = probe;
        else if (last < frameNumber)
            lower = position;
    }
    return last == frameNumber ? position : -1;
}

int ClusterLogFile::getFrameDimensions(const char* path, uint64_t index, uint32_t* width, uint32_t* height)
{
    if (!path)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open log file: %s", "");
    int64_t maxX = -1;
    int64_t maxY = -1;
    double start = 0;
    double acq = 0;
    const int rc = readFrameBlock(path, index, start, acq, [&](const char* text, size_t length) {
        forEachGroup(text, length, 3, [&](const Group& g) {
            if (g.x > maxX)
                maxX = g.x;
            if (g.y > maxY)
                maxY = g.y;
        });
    });
    if (rc != 0)
        return rc;
    // Coordinates are at most INT_MAX, so the sizes stay within 2^31.
    auto span = [](int64_t max) { return uint32_t(max < 0 ? 256 : (max / 256 + 1) * 256); };
    if (width)
        *width = span(maxX);
    if (height)
        *height = span(maxY);
    return 0;
}

int ClusterLogFile::load(const char* path, uint64_t index, double* values, double* times, uint32_t width,
                         uint32_t height, std::map<std::string, MetaData*>& items)
{
    if (!path)
        return logError(ZV_ERR_OPEN_FILE, "Cannot open log file: %s", "");
    if (!values)
        return logError(ZV_ERR_INVALID_ARG, "Cannot load frame %llu of %s: no value matrix",
                        static_cast<unsigned long long>(index), path);
    double start = 0;
    double acq = 0;
    const int needed = times ? 4 : 3;
    const int rc = readFrameBlock(path, index, start, acq, [&](const char* text, size_t length) {
        forEachGroup(text, length, needed, [&](const Group& g) {
            // A hostile or foreign log may name pixels the matrices do not have.
            if (g.x < 0 || g.y < 0 || g.x >= int64_t(width) || g.y >= int64_t(height))
                return;
            const uint64_t at = uint64_t(g.y) * width + uint64_t(g.x);
            values[at] = g.value;
            if (times)
                times[at] = g.time;
        });
    });
    if (rc != 0)
        return rc;
    setTimeItem(items, "Acq time", "Acquisition time [s]", acq);
    setTimeItem(items, "Start time", "Acquisition start time", start);
    return 0;
}
