// The frame-file formats: writers and readers of the data, descriptor and index files.
//
// Readers treat every size and offset they find in a file as untrusted: products are taken
// in 64 bits, anything that cannot be a frame is refused before memory is allocated, and
// data that run short or past the frame are errors, never a partly filled frame.
#include "frameformat.h"
#include "cnumbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "replacefile.h"
#include "namelock.h"
#include "typedvalues.h"
#include "zverrors.h"

static_assert(std::endian::native == std::endian::little,
              "frame files hold little-endian numbers and are read and written by plain copies");

namespace zvfmt {

const char* const kInvalidDsc = "Invalid format of dsc file (%s): %s";
const char* const kInvalidFile = "Invalid file (%s) format (%s)";
const char* const kInconsistent = "Inconsistency between index file and dsc file.";
const char* const kOpenFailed = "Cannot open file \"%s\" (%s)";
const char* const kSeekFailed = "Cannot Seek file \"%s\" (%s)";
const char* const kReadFailed = "Cannot read file \"%s\" (%s)";
const char* const kWriteFailed = "Cannot write to file \"%s\" (%s)";
const char* const kBadItems = "invalid number of items";
const char* const kTooLarge = "more data in file than frame dimensions";

namespace {

constexpr size_t kIoChunk = 1 << 16;
const char* const kUnexpected = "Unexpected error during frame operation.";

} // namespace

int fail(const Dialect& d, int code, const char* format, ...)
{
    if (d.report) {
        va_list args;
        va_start(args, format);
        d.report(format, args);
        va_end(args);
    }
    return code;
}

const char* sysError()
{
    return std::strerror(errno ? errno : EIO);
}

uint32_t readSize(const Dialect& d, uint32_t type)
{
    switch (type) {
    case DT_I16: return 2;
    case DT_U32: return 4;
    case DT_U64: return 8;
    case DT_FLOAT: return d.floatPixels ? 4 : 0;
    case DT_DOUBLE: return 8;
    default: return 0;
    }
}

bool isTextType(const Dialect& d, uint32_t type)
{
    return type >= DT_BYTE && type <= DT_DOUBLE && type != DT_I64 && (d.floatPixels || type != DT_FLOAT);
}

bool withinBounds(uint64_t width, uint64_t height, uint64_t elementSize)
{
    if (width > UINT32_MAX || height > UINT32_MAX)
        return false;
    const uint64_t pixels = width * height;
    return pixels <= kMaxFramePixels && pixels * elementSize <= kMaxFrameBytes;
}

bool fitsInFrame(const Dialect& d, uint64_t width, uint64_t height, uint64_t elementSize)
{
    if (d.boundedFrames)
        return withinBounds(width, height, elementSize);
    // Below 4 GiB, without letting the product overflow on the way.
    constexpr uint64_t kLimit = uint64_t(1) << 32;
    if (width >= kLimit || height >= kLimit)
        return false;
    const uint64_t pixels = width * height;
    return pixels < kLimit && pixels * elementSize < kLimit;
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

int64_t fileSize(const std::string& path)
{
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        if (path.empty())
            errno = ENOENT;
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

std::string extensionOf(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot))
        return std::string();
    return path.substr(dot + 1);
}

std::string withoutExtension(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

bool sameIgnoringCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void createDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash + 1).c_str(), 0700);
}

// ---- streams --------------------------------------------------------------------------------

bool File::open(const std::string& path, const char* mode)
{
    if (stream)
        std::fclose(stream);
    stream = nullptr;
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // A name another user chose may be a FIFO or a device: a reader would wait on it for good.
    // Only regular files are read, opened without waiting.
    if (mode[0] == 'r' && !std::strchr(mode, '+')) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return false;
        struct stat info {};
        // (O_NONBLOCK stays: it changes nothing for a regular file.)
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const int err = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            errno = err;
            return false;
        }
        stream = fdopen(fd, mode);
        if (!stream) {
            ::close(fd);
            return false;
        }
        // A buffer of its own spares the stream a second look at the file.
        if (!buffer)
            buffer = std::make_unique<char[]>(BUFSIZ);
        std::setvbuf(stream, buffer.get(), _IOFBF, BUFSIZ);
        return true;
    }
    stream = std::fopen(path.c_str(), mode);
    return stream != nullptr;
}

File::~File()
{
    if (stream)
        std::fclose(stream);
}

int File::close()
{
    if (!stream)
        return -1;
    const bool failed = std::ferror(stream) != 0;
    const int rc = std::fclose(stream);
    stream = nullptr;
    return failed || rc != 0 ? -1 : 0;
}

// Where a writer's bytes go: appended to the file itself (appendMode), or into a temporary
// beside it that replaces the file only once every byte is written (appendMode null), so a
// failed overwrite leaves the old file as it was. reason() is the system's text of the
// failure.
class OutFile {
public:
    // followLinks false: a link at name is replaced itself (a companion whose link leads
    // elsewhere than beside the data file).
    OutFile(const std::string& name, const char* appendMode, bool followLinks = true)
        : name(name), appendMode(appendMode), followLinks(followLinks)
    {
    }
    bool open()
    {
        // The replacement is made only when it is written (an append names one it never uses).
        if (!appendMode && !replace)
            replace = std::make_unique<zv::ReplaceFile>(name, false, followLinks);
        opened = replace ? !name.empty() && replace->open() : append.open(name, appendMode);
        return opened;
    }
    // Whether open() was called and succeeded.
    bool wasOpened() const { return opened; }
    FILE* get() const { return replace ? replace->file() : append.get(); }
    // The data complete on disk (the temporary closed, not yet renamed); false on a failure.
    bool finish()
    {
        if (replace)
            return replace->finish();
        if (append.close() != 0) {
            appendError = errno ? errno : EIO;
            return false;
        }
        return true;
    }
    // The temporary renamed over the file (nothing to do for an append).
    bool commit() { return replace ? replace->commit() : finish(); }
    // The replacement (null for an append).
    zv::ReplaceFile* replacement() const { return replace.get(); }
    void abandon()
    {
        if (replace)
            replace->abandon();
    }
    const char* reason() const
    {
        if (replace && !replace->error().empty())
            return replace->error().c_str();
        if (appendError)
            return std::strerror(appendError);
        return sysError();
    }

private:
    std::string name;
    const char* appendMode;
    bool followLinks = true;
    File append;
    std::unique_ptr<zv::ReplaceFile> replace;
    int appendError = 0;
    bool opened = false;
};

TextReader::TextReader(FILE* stream, int64_t position) : stream(stream), buffer(kIoChunk), base(position) {}

void TextReader::skipSpace()
{
    while (isSpace(peek()))
        ++pos;
}

void TextReader::skipBlanks()
{
    for (int c = peek(); c == ' ' || c == '\t'; c = peek())
        ++pos;
}

bool TextReader::expect(const char* text)
{
    for (; *text; ++text) {
        if (peek() != static_cast<unsigned char>(*text))
            return false;
        ++pos;
    }
    return true;
}

bool TextReader::token(std::string& out, size_t maxLength)
{
    skipSpace();
    out.clear();
    for (int c = peek(); c != EOF && !isSpace(c); c = peek()) {
        if (out.size() >= maxLength)
            return false;
        out.push_back(static_cast<char>(c));
        ++pos;
    }
    return !out.empty();
}

bool TextReader::until(char stop, std::string& out, size_t maxLength)
{
    out.clear();
    for (int c = peek(); c != EOF; c = peek()) {
        if (c == static_cast<unsigned char>(stop))
            return true;
        if (out.size() >= maxLength)
            return false;
        out.push_back(static_cast<char>(c));
        ++pos;
    }
    return false;
}

bool TextReader::unsignedNumber(uint64_t& value)
{
    if (!std::isdigit(peek()))
        return false;
    value = 0;
    while (std::isdigit(peek())) {
        const int digit = get() - '0';
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

bool TextReader::signedNumber(int64_t& value)
{
    skipSpace();
    bool negative = false;
    if (peek() == '+' || peek() == '-')
        negative = get() == '-';
    uint64_t magnitude = 0;
    if (!unsignedNumber(magnitude))
        return false;
    magnitude = std::min<uint64_t>(magnitude, uint64_t(INT64_MAX));
    value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return true;
}

bool TextReader::fill()
{
    base += int64_t(length);
    length = std::fread(buffer.data(), 1, buffer.size(), stream);
    pos = 0;
    return length > 0;
}

namespace {

// Output buffer of a text or record writer, written to the stream in large blocks.
class OutBuffer {
public:
    explicit OutBuffer(FILE* stream) : stream(stream) { buffer.resize(kIoChunk * 4); }

    // Room for at least n more bytes; false when flushing failed.
    bool reserve(size_t n)
    {
        if (used + n <= buffer.size())
            return true;
        if (!flush())
            return false;
        if (n > buffer.size())
            buffer.resize(n);
        return true;
    }
    char* tail() { return buffer.data() + used; }
    char* end() { return buffer.data() + buffer.size(); }
    void advance(size_t n) { used += n; }
    void put(char c) { buffer[used++] = c; }
    bool flush()
    {
        if (used && std::fwrite(buffer.data(), 1, used, stream) != used)
            return false;
        used = 0;
        return true;
    }

private:
    FILE* stream;
    std::vector<char> buffer;
    size_t used = 0;
};

// Longest number text the readers accept; no value written by any form needs more.
constexpr size_t kMaxNumberText = 1024;
// The longest text of one value in any form ("%lf" of the largest double is 316 chars).
constexpr size_t kMaxValueText = 400;

// Parses the whole token at begin with parse and stores the value as T; integers are cut to
// T's width. False when the token is not a number of that kind.
template <typename T, typename Parse>
bool storeParsed(const char* begin, void* element, Parse parse)
{
    char* end = nullptr;
    const auto v = parse(begin, &end);
    if (end == begin || *end)
        return false;
    const T value = static_cast<T>(v);
    std::memcpy(element, &value, sizeof(value));
    return true;
}

// Parses a whole data token as a pixel of type into element storage.
bool parseValue(const std::string& text, uint32_t type, void* element)
{
    const char* begin = text.c_str();
    errno = 0;
    // Like "%u" / "%llu": a minus sign wraps, the value is cut to the element's width.
    const auto unsignedText = [](const char* from, char** end) { return std::strtoull(from, end, 10); };
    const auto signedText = [](const char* from, char** end) { return std::strtoll(from, end, 10); };
    const auto floatText = [](const char* from, char** end) { return cnum::toFloat(from, end); };
    const auto doubleText = [](const char* from, char** end) { return cnum::toDouble(from, end); };
    switch (type) {
    case DT_BYTE: return storeParsed<uint8_t>(begin, element, unsignedText);
    case DT_U16: return storeParsed<uint16_t>(begin, element, unsignedText);
    case DT_U32: return storeParsed<uint32_t>(begin, element, unsignedText);
    case DT_U64: return storeParsed<uint64_t>(begin, element, unsignedText);
    case DT_I16: return storeParsed<int16_t>(begin, element, signedText);
    case DT_I32: return storeParsed<int32_t>(begin, element, signedText);
    case DT_FLOAT: return storeParsed<float>(begin, element, floatText);
    case DT_DOUBLE: return storeParsed<double>(begin, element, doubleText);
    default: return false;
    }
}

// Writes one value in the matrix/sparse text form: "%.3f" floats, "%lf" doubles, integers in
// decimal.
template <typename T>
void formatValue(OutBuffer& out, T value)
{
    char* begin = out.tail();
    std::to_chars_result result;
    if constexpr (std::is_same_v<T, float>)
        result = std::to_chars(begin, out.end(), static_cast<double>(value), std::chars_format::fixed, 3);
    else if constexpr (std::is_same_v<T, double>)
        result = std::to_chars(begin, out.end(), value, std::chars_format::fixed, 6);
    else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>)
        result = std::to_chars(begin, out.end(), static_cast<unsigned>(value));
    else if constexpr (std::is_same_v<T, int16_t>)
        result = std::to_chars(begin, out.end(), static_cast<int>(value));
    else
        result = std::to_chars(begin, out.end(), value);
    out.advance(static_cast<size_t>(result.ptr - begin));
}

// Runs fn.template operator()<T>() with the element type of a text-writable type code.
template <typename Fn>
bool withTextType(uint32_t type, Fn&& fn)
{
    switch (type) {
    case DT_BYTE: fn.template operator()<uint8_t>(); return true;
    case DT_I16: fn.template operator()<int16_t>(); return true;
    case DT_U16: fn.template operator()<uint16_t>(); return true;
    case DT_I32: fn.template operator()<int32_t>(); return true;
    case DT_U32: fn.template operator()<uint32_t>(); return true;
    case DT_U64: fn.template operator()<uint64_t>(); return true;
    case DT_FLOAT: fn.template operator()<float>(); return true;
    case DT_DOUBLE: fn.template operator()<double>(); return true;
    default: return false;
    }
}

// Writes into the file through a buffer: write fills the buffer and answers false when the
// buffer could not take more. The data are complete on disk when this answers 0 (a
// replacement still to be committed). Errors are logged against the file's name.
template <typename Write>
int writeBuffered(const Dialect& d, const std::string& name, OutFile& file, Write&& write)
{
    if (!file.open())
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), file.reason());
    OutBuffer out(file.get());
    if (!write(out) || !out.flush()) {
        const int err = errno;
        file.abandon();
        errno = err;
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    }
    if (!file.finish())
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), file.reason());
    return 0;
}

// The target of one writer called on its own: an append, or a replacement of the file.
OutFile ownTarget(const std::string& name, bool append, const char* appendMode)
{
    return OutFile(name, append ? appendMode : nullptr);
}

// A writer's result made final: a replacement renamed over the old file.
int commitTarget(const Dialect& d, const std::string& name, OutFile& file, int rc)
{
    if (rc == 0 && !file.commit())
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), file.reason());
    return rc;
}

// Hands each pixel that is not zero to put(x, y, value), row by row, until put answers false.
// NaN is not zero, so sparse forms keep NaN pixels.
template <typename T, typename Put>
bool forEachNonZero(const T* values, uint32_t width, uint32_t height, Put&& put)
{
    for (uint32_t y = 0; y < height; ++y) {
        const T* row = values + uint64_t(y) * width;
        for (uint32_t x = 0; x < width; ++x)
            if (!(row[x] == T(0)) && !put(x, y, row[x]))
                return false;
    }
    return true;
}

} // namespace

// ---- names and counts -----------------------------------------------------------------------

void getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath)
{
    const std::string name = path ? path : "";
    const std::string ext = extensionOf(name);
    if (sameIgnoringCase(ext, "dsc")) {
        descPath = name;
        dataPath = withoutExtension(name);
        indexPath = dataPath + ".idx";
    } else if (sameIgnoringCase(ext, "idx")) {
        indexPath = name;
        dataPath = withoutExtension(name);
        descPath = dataPath + ".dsc";
    } else {
        dataPath = name;
        descPath = name + ".dsc";
        indexPath = name + ".idx";
    }
    for (std::string* file : {&dataPath, &descPath, &indexPath})
        if (!fileExists(*file))
            file->clear();
}

int strToType(const Dialect& d, const char* name, uint32_t* type)
{
    static const struct {
        const char* name;
        uint32_t type;
    } kTypes[] = {{"i16", DT_I16}, {"u32", DT_U32}, {"u64", DT_U64}, {"float", DT_FLOAT}, {"double", DT_DOUBLE}};
    for (const auto& entry : kTypes) {
        if (name && std::strcmp(name, entry.name) == 0 && (d.floatPixels || entry.type != DT_FLOAT)) {
            *type = entry.type;
            return 0;
        }
    }
    return -1;
}

int strToFormat(const char* name, uint32_t* format)
{
    if (!name)
        return -1;
    if (std::strcmp(name, "[X,C]") == 0)
        *format = kFormatSparseX;
    else if (std::strcmp(name, "[X,Y,C]") == 0)
        *format = kFormatSparseXY;
    else if (std::strcmp(name, "matrix") == 0)
        *format = 0;
    else
        return -1;
    return 0;
}

int readDescHeader(FILE* stream, char* letter, int32_t* count)
{
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0)
        return -1;
    const int first = std::fgetc(stream);
    if (first == EOF)
        return -1;
    int c = std::fgetc(stream);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        c = std::fgetc(stream);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(stream);
    }
    if (c < '0' || c > '9')
        return -1;
    int64_t value = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(stream)) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX)
            return -1;
    }
    *letter = static_cast<char>(first);
    *count = static_cast<int32_t>(negative ? -value : value);
    return 0;
}

int writeDescHeader(FILE* stream, char letter, int32_t count)
{
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0)
        return -1;
    return std::fprintf(stream, "%c%09d", letter, count) < 0 ? -1 : 0;
}

namespace {

int tornPair(const Dialect& d, const std::string& name)
{
    return fail(d, ZV_ERR_FILE_FORMAT,
                "The files of \"%s\" are from two different saves (a save was stopped between them): "
                "save the frame again",
                name.c_str());
}

// How long a reader waits for a save at work on the files it reads.
constexpr int kSaveWaitMs = 2000;

int savingNow(const Dialect& d, const std::string& name)
{
    return fail(d, ZV_ERR_FILE_FORMAT, "A save of \"%s\" is in progress: load it again once it is done",
                name.c_str());
}

} // namespace

int readFrameCount(const Dialect& d, const std::string& descPath, uint32_t* count,
                   std::vector<std::pair<std::string, std::string>>* readFrom)
{
    std::string from = descPath;
    for (int attempt = 0;; ++attempt) {
        File desc(from, "rb");
        if (!desc) {
            *count = 0;
            return fail(d, ZV_ERR_OPEN_FILE, "Cannot open file \"%s\" for reading: %s.", from.c_str(), sysError());
        }
        char letter = 0;
        int32_t frames = 0;
        if (readDescHeader(desc.get(), &letter, &frames) == 0 && frames >= 0) {
            *count = static_cast<uint32_t>(frames);
            return 0;
        }
        desc.close();
        // The mark of a save in progress or stopped (zv::commitTogether): the set is completed
        // where this user may, else read from what completes it; a copy without that, or a
        // save still at work, is refused.
        if (attempt == 0 && zv::leftMarked(descPath)) {
            std::vector<std::pair<std::string, std::string>> set;
            std::string why;
            // A save at work ends in a moment: it is waited for a little, then named.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSaveWaitMs);
            bool readable = zv::markedReadSet(descPath, &set, &why);
            while (!readable && why.find(" is in progress") != std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                readable = zv::markedReadSet(descPath, &set, &why);
            }
            if (!readable) {
                *count = 1;
                if (why.find(" is in progress") != std::string::npos)
                    return savingNow(d, withoutExtension(descPath));
                return tornPair(d, withoutExtension(descPath));
            }
            from = set.empty() ? descPath : set.front().second;
            if (readFrom)
                *readFrom = std::move(set);
            continue;
        }
        *count = 1;
        return fail(d, ZV_ERR_OPEN_FILE, "Cannot read frame count from file \"%s\", invalid dsc file.",
                    descPath.c_str());
    }
}

int getFrameCount(const Dialect& d, const char* path, uint32_t* count)
{
    uint32_t scratch = 0;
    if (!count)
        count = &scratch;
    const std::string name = path ? path : "";
    std::string descPath = name;
    if (!sameIgnoringCase(extensionOf(name), "dsc")) {
        descPath = name + ".dsc";
        if (!fileExists(descPath)) {
            const std::string replaced = withoutExtension(name) + ".dsc";
            if (fileExists(replaced)) {
                descPath = replaced;
            } else if (isValidFrameFile(d, path)) {
                *count = 1;
                return 0;
            } else if (!d.countFailureNamesWholeName) {
                descPath = replaced;
            }
        }
    }
    return readFrameCount(d, descPath, count);
}

bool isValidFrameFile(const Dialect& d, const char* path)
{
    std::string dataPath, descPath, indexPath;
    getFileNames(path, dataPath, descPath, indexPath);
    if (!descPath.empty()) {
        uint32_t count = 0;
        if (readFrameCount(d, descPath, &count) != 0)
            return false;
        if (count >= 2 && indexPath.empty())
            return false;
    }
    if (!descPath.empty() || !indexPath.empty())
        return true;
    uint32_t format = 0, type = 0, width = 0, height = 0;
    return guessFileType(d, path, &format, &type, &width, &height, true) == 0;
}

// ---- index ----------------------------------------------------------------------------------

int getCurrentIndexItem(const char* dataPath, IndexItem* item)
{
    const std::string name = dataPath ? dataPath : "";
    item->dataOffset = fileSize(name);
    item->descOffset = fileSize(name + ".dsc");
    item->reserved = 0;
    return item->dataOffset < 0 || item->descOffset < 0 ? -1 : 0;
}

int updateIndexFile(const Dialect& d, const char* dataPath, const IndexItem& item)
{
    const std::string indexPath = std::string(dataPath ? dataPath : "") + ".idx";
    File index(indexPath, "ab");
    if (!index)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
    IndexItem record = item;
    record.reserved = 0;
    if (std::fwrite(&record, sizeof(record), 1, index.get()) != 1 || index.close() != 0)
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, indexPath.c_str(), sysError());
    return 0;
}

int getIndexItem(const Dialect& d, const char* indexPath, int64_t index, IndexItem* start, IndexItem* end)
{
    const std::string name = indexPath ? indexPath : "";
    *start = IndexItem();
    if (d.clearsEndRecord)
        *end = IndexItem();
    File file(name, "rb");
    if (!file)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    const int64_t size = fileSize(name);
    if (size < 0)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    const uint64_t records = uint64_t(size) / sizeof(IndexItem);
    auto readRecord = [&](uint64_t k, IndexItem* out) {
        if (std::fseek(file.get(), static_cast<long>(k * sizeof(IndexItem)), SEEK_SET) != 0)
            return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
        if (std::fread(out, sizeof(IndexItem), 1, file.get()) != 1) {
            if (std::ferror(file.get()))
                return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        }
        // Offsets are file sizes; a negative one was never measured and locates nothing.
        if (out->descOffset < 0 || out->dataOffset < 0)
            return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        return 0;
    };
    if (index > 0) {
        if (uint64_t(index) - 1 >= records) {
            if (d.missingRecordIsReadError)
                return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), "record missing");
            return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        }
        const int rc = readRecord(uint64_t(index) - 1, start);
        if (rc != 0)
            return rc;
    }
    const uint64_t next = index < 0 ? 0 : uint64_t(index);
    if (next < records) {
        IndexItem following;
        const int rc = readRecord(next, &following);
        if (rc != 0)
            return rc;
        *end = following;
    }
    return 0;
}

// ---- descriptor -----------------------------------------------------------------------------

static_assert(kItemTypes == DT_UNKNOWN, "item types are the typed values' types");

uint64_t itemTypeSize(uint32_t type)
{
    return type < kItemTypes ? sizeofType[type] : 0;
}

bool putItem(FILE* stream, const char* name, const char* desc, uint32_t type, unsigned long long count,
             const std::string& text)
{
    return std::fprintf(stream, "\"%s\" (\"%s\"):\n%s[%llu]\n", name, desc, typeNames[type], count) >= 0 &&
           std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fputs("\n\n", stream) >= 0;
}

namespace {

// The header of a descriptor a frame of kind letter is to be appended to: its count in
// *count. 0; -1005 (the other kind), -1012 (full), -1013.
int appendableHeader(const Dialect& d, const std::string& name, FILE* stream, char letter, int32_t* count)
{
    // The letter names the data's kind, which follows the ASCII bit: a reader would take
    // binary data for text otherwise.
    char fileLetter = 0;
    int32_t fileCount = 0;
    if (readDescHeader(stream, &fileLetter, &fileCount) != 0 || (fileLetter != 'A' && fileLetter != 'B') ||
        fileCount < 0)
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Invalid header");
    if (fileLetter != letter)
        return fail(d, ZV_ERR_INVALID_ARG, "Format is different than format of existing file, %s",
                    letter == 'B' ? "binary, existing file: ASCII." : "ASCII, existing file: binary.");
    if (fileCount >= kMaxFrameCount)
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), "the file holds the most frames it can");
    *count = fileCount;
    return 0;
}

// The descriptor of one more frame. Appending to an existing descriptor raises its count in
// place and adds the section at its end (the caller puts it back when a later step fails);
// a new descriptor goes into fresh, the replacement of the file, finished but not committed.
// With appended, a section added to an existing descriptor is left there with the count not
// yet raised, the descriptor open in *appended and the count due in *appendedCount.
int descTo(const Dialect& d, const std::string& name, OutFile& fresh, uint32_t flags, uint32_t type,
           uint32_t width, uint32_t height, const ItemWriter& items, File* appended = nullptr,
           int32_t* appendedCount = nullptr, int32_t knownCount = -1)
{
    if (type >= DT_UNKNOWN)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid data type (%u)", type);
    // An append that opened the descriptor and checked its header already hands it in open.
    const bool given = appended && appended->get() && knownCount >= 0;
    const bool existing = given || ((flags & kSaveAppend) && fileExists(name));
    File own;
    File& desc = appended && existing ? *appended : own;
    if (!given && (existing ? !desc.open(name, "r+b") : !fresh.open()))
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), existing ? sysError() : fresh.reason());
    FILE* stream = existing ? desc.get() : fresh.get();
    const auto writeFailed = [&]() {
        const int err = errno;
        fresh.abandon();
        errno = err;
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    };

    const char letter = (flags & kSaveAscii) ? 'A' : 'B';
    int32_t oldCount = given ? knownCount : 0;
    if (existing && !given) {
        const int rc = appendableHeader(d, name, stream, letter, &oldCount);
        if (rc != 0)
            return rc;
    }
    // An appended section goes to the end first and the count is raised only once the section
    // is on disk: the count is what says the frame is there, so an append cut short anywhere
    // leaves the frames before it as they were.
    if (!existing && writeDescHeader(stream, letter, oldCount + 1) != 0)
        return writeFailed();
    if (existing && std::fseek(stream, 0, SEEK_END) != 0)
        return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());

    const char* form = (flags & kSaveSparseXY) ? "[X,Y,C]" : (flags & kSaveSparseX) ? "[X,C]" : "matrix";
    if (std::fprintf(stream, "\n[F%d]\n", oldCount) < 0 ||
        std::fprintf(stream, "Type=%s %s width=%u height=%u\n", typeNames[type], form, width, height) < 0)
        return writeFailed();
    if (items && !items(stream))
        return writeFailed();
    if (existing) {
        // A full disk shows at the flush, and is a failed write.
        if (std::fflush(stream) != 0)
            return writeFailed();
        if (&desc == appended) {
            *appendedCount = oldCount + 1;
            return 0;
        }
        if (writeDescHeader(stream, letter, oldCount + 1) != 0 || std::fflush(stream) != 0)
            return writeFailed();
    }
    if (existing ? desc.close() != 0 : !fresh.finish())
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), existing ? sysError() : fresh.reason());
    return 0;
}

} // namespace

int writeDesc(const Dialect& d, const char* descPath, uint32_t flags, uint32_t type, uint32_t width, uint32_t height,
              const ItemWriter& items)
{
    const std::string name = descPath ? descPath : "";
    OutFile fresh(name, nullptr);
    return commitTarget(d, name, fresh, descTo(d, name, fresh, flags, type, width, height, items));
}

int openDescSection(const Dialect& d, const std::string& name, int64_t offset, DescSection& section)
{
    File& desc = section.file;
    if (!desc.open(name, "rb"))
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    int first = EOF;
    if (d.headerAsLine) {
        char line[64];
        if (!std::fgets(line, sizeof line, desc.get()))
            return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        first = static_cast<unsigned char>(line[0]);
    } else {
        first = std::fgetc(desc.get());
    }
    if (first != 'A' && first != 'B')
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Invalid header");
    section.letter = static_cast<char>(first);
    if (offset != 0) {
        if (offset < 0 || std::fseek(desc.get(), static_cast<long>(offset), SEEK_SET) != 0)
            return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), offset < 0 ? "negative offset" : sysError());
    } else if (!d.headerAsLine) {
        int c = first;
        while (c != '\n' && c != EOF)
            c = std::fgetc(desc.get());
    }
    section.position = std::ftell(desc.get());
    return 0;
}

int readSectionHead(const Dialect& d, TextReader& in, const std::string& name, char letter, int64_t index,
                    uint32_t* format, uint32_t* type, uint32_t* width, uint32_t* height)
{
    auto headFailed = [&]() {
        if (in.failed())
            return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Frame header reading failed");
    };
    // "\n[F%d]\nType=%15s %15s width=%u height=%u\n"
    int64_t section = 0;
    std::string typeName, formName;
    uint64_t w = 0, h = 0;
    in.skipSpace();
    if (!in.expect("[F") || !in.signedNumber(section) || !in.expect("]"))
        return headFailed();
    in.skipSpace();
    if (!in.expect("Type=") || !in.token(typeName, 15) || !in.token(formName, 15))
        return headFailed();
    // "<key><number>", blanks allowed around both.
    const auto sized = [&](const char* key, uint64_t& value) {
        in.skipSpace();
        if (!in.expect(key))
            return false;
        in.skipSpace();
        return in.unsignedNumber(value);
    };
    if (!sized("width=", w) || !sized("height=", h))
        return headFailed();
    if (section != index)
        return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
    uint32_t frameType = 0, form = 0;
    // Sizes are claims of the file: a frame beyond the limits is never allocated.
    if (strToType(d, typeName.c_str(), &frameType) != 0 || strToFormat(formName.c_str(), &form) != 0 ||
        !fitsInFrame(d, w, h, readSize(d, frameType)))
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "invalid frame header");
    *format = (letter == 'A' ? kFormatAscii : kFormatBinary) | form;
    *type = frameType;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return 0;
}

// ---- data writers ---------------------------------------------------------------------------

namespace {

int asciiMatrixTo(const Dialect& d, const std::string& name, OutFile& file, const void* data, uint32_t type,
                  uint32_t width, uint32_t height)
{
    if (!isTextType(d, type))
        return d.matrixTypeCode;
    return writeBuffered(d, name, file, [&](OutBuffer& out) {
        bool ok = true;
        withTextType(type, [&]<typename T>() {
            const T* values = static_cast<const T*>(data);
            for (uint64_t y = 0; y < height && ok; ++y) {
                const T* row = values + y * width;
                for (uint32_t x = 0; x < width; ++x) {
                    if (!out.reserve(kMaxValueText + 1)) {
                        ok = false;
                        break;
                    }
                    formatValue<T>(out, row[x]);
                    out.put(x + 1 == width ? '\n' : ' ');
                }
            }
        });
        return ok;
    });
}

int asciiSparseTo(const Dialect& d, const std::string& name, OutFile& file, bool append, bool xy,
                  const void* data, uint32_t type, uint32_t width, uint32_t height)
{
    if (!isTextType(d, type))
        return -1;
    // A frame appended after others is opened by a "#" line, which ends the frame before.
    const bool separate = append && fileExists(name);
    return writeBuffered(d, name, file, [&](OutBuffer& out) {
        if (separate && out.reserve(2)) {
            out.put('#');
            out.put('\n');
        }
        bool ok = true;
        withTextType(type, [&]<typename T>() {
            ok = forEachNonZero(static_cast<const T*>(data), width, height, [&](uint32_t x, uint32_t y, T value) {
                if (!out.reserve(kMaxValueText + 24))
                    return false;
                char* at = out.tail();
                if (xy) {
                    at = std::to_chars(at, out.end(), x).ptr;
                    *at++ = '\t';
                    at = std::to_chars(at, out.end(), y).ptr;
                } else {
                    at = std::to_chars(at, out.end(), x + width * y).ptr;
                }
                *at++ = '\t';
                out.advance(static_cast<size_t>(at - out.tail()));
                formatValue<T>(out, value);
                out.put('\n');
                return true;
            });
        });
        return ok;
    });
}

int binaryTo(const Dialect& d, const std::string& name, OutFile& file, const void* data, uint64_t byteCount)
{
    if (!file.open())
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), file.reason());
    if (byteCount && (!data || std::fwrite(data, 1, byteCount, file.get()) != byteCount)) {
        const int err = errno;
        file.abandon();
        errno = err;
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    }
    if (!file.finish())
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), file.reason());
    return 0;
}

int binarySparseTo(const Dialect& d, const std::string& name, OutFile& file, bool xy, const void* data,
                   uint32_t type, uint32_t width, uint32_t height)
{
    if (!isTextType(d, type))
        return -1;
    return writeBuffered(d, name, file, [&](OutBuffer& out) {
        bool ok = true;
        withTextType(type, [&]<typename T>() {
            const size_t record = (xy ? 8 : 4) + sizeof(T);
            ok = forEachNonZero(static_cast<const T*>(data), width, height, [&](uint32_t x, uint32_t y, T value) {
                if (!out.reserve(record))
                    return false;
                char* at = out.tail();
                if (xy) {
                    std::memcpy(at, &x, 4);
                    std::memcpy(at + 4, &y, 4);
                } else {
                    const uint32_t index = x + width * y;
                    std::memcpy(at, &index, 4);
                }
                std::memcpy(at + record - sizeof(T), &value, sizeof(T));
                out.advance(record);
                return true;
            });
        });
        return ok;
    });
}

// The data of one frame into file, in the form the flags name.
int frameDataTo(const Dialect& d, const std::string& name, OutFile& file, uint32_t flags, bool append,
                const void* data, uint32_t type, uint32_t width, uint32_t height, uint64_t bytes)
{
    const bool xy = (flags & kSaveSparseXY) != 0;
    const bool sparse = (flags & (kSaveSparseX | kSaveSparseXY)) != 0;
    if (flags & kSaveAscii)
        return sparse ? asciiSparseTo(d, name, file, append, xy, data, type, width, height)
                      : asciiMatrixTo(d, name, file, data, type, width, height);
    return sparse ? binarySparseTo(d, name, file, xy, data, type, width, height)
                  : binaryTo(d, name, file, data, bytes);
}

} // namespace

int writeAsciiMatrix(const Dialect& d, const char* path, bool append, const void* data, uint32_t type,
                     uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    OutFile file = ownTarget(name, append, "a+");
    return commitTarget(d, name, file, asciiMatrixTo(d, name, file, data, type, width, height));
}

int writeAsciiSparse(const Dialect& d, const char* path, bool append, bool xy, const void* data, uint32_t type,
                     uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    OutFile file = ownTarget(name, append, "a+");
    return commitTarget(d, name, file, asciiSparseTo(d, name, file, append, xy, data, type, width, height));
}

int writeBinary(const Dialect& d, const char* path, bool append, const void* data, uint64_t byteCount)
{
    const std::string name = path ? path : "";
    OutFile file = ownTarget(name, append, "a+b");
    return commitTarget(d, name, file, binaryTo(d, name, file, data, byteCount));
}

int writeBinarySparse(const Dialect& d, const char* path, bool append, bool xy, const void* data, uint32_t type,
                      uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    OutFile file = ownTarget(name, append, "a+b");
    return commitTarget(d, name, file, binarySparseTo(d, name, file, xy, data, type, width, height));
}

// ---- data readers ---------------------------------------------------------------------------

namespace {

struct SparseInput {
    File file;
    uint64_t elementSize = 0;
    uint64_t pixels = 0;
};

// The checks and the open both sparse readers start with. 0, or the failure logged.
int openSparse(const Dialect& d, const std::string& name, uint32_t type, uint32_t width, uint32_t height,
               uint64_t bufferSize, SparseInput& input)
{
    input.elementSize = type < DT_UNKNOWN ? sizeofType[type] : 0;
    input.pixels = uint64_t(width) * height;
    if (!isTextType(d, type) || input.pixels * input.elementSize > bufferSize)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    if (!input.file.open(name, "rb"))
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    return 0;
}

} // namespace

int readBinary(const Dialect& d, const char* path, int64_t start, void* buffer, uint64_t bufferSize)
{
    const std::string name = path ? path : "";
    File file(name, "rb");
    if (!file)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (start > 0 && std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    if (bufferSize && std::fread(buffer, 1, bufferSize, file.get()) != bufferSize) {
        if (std::ferror(file.get()))
            return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    return 0;
}

int readBinarySparse(const Dialect& d, const char* path, bool xy, int64_t start, int64_t end, void* buffer,
                     uint64_t bufferSize, uint32_t type, uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    SparseInput input;
    if (const int rc = openSparse(d, name, type, width, height, bufferSize, input); rc != 0)
        return rc;
    File& file = input.file;
    if (start < 0 || std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), start < 0 ? "negative offset" : sysError());
    const uint64_t elementSize = input.elementSize, pixels = input.pixels;
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    const uint64_t record = (xy ? 8 : 4) + elementSize;
    if (end < start || uint64_t(end - start) % record != 0)
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    uint64_t remaining = uint64_t(end - start) / record;
    std::vector<uint8_t> chunk(record * 4096);
    auto* target = static_cast<uint8_t*>(buffer);
    while (remaining > 0) {
        const uint64_t batch = std::min<uint64_t>(remaining, 4096);
        if (std::fread(chunk.data(), record, batch, file.get()) != batch) {
            if (std::ferror(file.get()))
                return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        }
        for (uint64_t k = 0; k < batch; ++k) {
            const uint8_t* at = chunk.data() + k * record;
            uint32_t first = 0, second = 0;
            std::memcpy(&first, at, 4);
            uint64_t index = first;
            if (xy) {
                std::memcpy(&second, at + 4, 4);
                if (first >= width || second >= height)
                    return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                                "invalid xy coordinate (exceeding frame dimension)");
                index = first + uint64_t(width) * second;
            } else if (index >= pixels) {
                return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                            "invalid xy coordinate (exceeding frame dimension)");
            }
            std::memcpy(target + index * elementSize, at + record - elementSize, elementSize);
        }
        remaining -= batch;
    }
    return 0;
}

int readAsciiSparse(const Dialect& d, const char* path, bool xy, int64_t start, void* buffer, uint64_t bufferSize,
                    uint32_t type, uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    SparseInput input;
    if (const int rc = openSparse(d, name, type, width, height, bufferSize, input); rc != 0)
        return rc;
    File& file = input.file;
    const uint64_t elementSize = input.elementSize, pixels = input.pixels;
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    int64_t position = 0;
    if (start <= 0) {
        const int c = std::fgetc(file.get());
        if (c == EOF) {
            if (std::ferror(file.get()))
                return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return 0;
        }
        if (c != '#')
            std::rewind(file.get());
        else
            position = 1;
    } else if (std::fseek(file.get(), static_cast<long>(start + 1), SEEK_SET) != 0) {
        return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    } else {
        position = start + 1;
    }

    TextReader in(file.get(), position);
    auto* target = static_cast<uint8_t*>(buffer);
    std::string field;
    uint8_t element[8];
    for (;;) {
        in.skipSpace();
        // The next frame's "#" or the end of the file ends this frame.
        if (in.peek() == EOF || in.peek() == '#')
            break;
        uint32_t coordinates[2] = {0, 0};
        for (int k = 0; k < (xy ? 2 : 1); ++k)
            if (!in.token(field, kMaxNumberText) || !parseValue(field, DT_U32, &coordinates[k]))
                return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        if (!in.token(field, kMaxNumberText) || !parseValue(field, type, element))
            return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        uint64_t index = coordinates[0];
        if (xy) {
            if (coordinates[0] >= width || coordinates[1] >= height)
                return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kTooLarge);
            index = coordinates[0] + uint64_t(width) * coordinates[1];
        } else if (index >= pixels) {
            return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kTooLarge);
        }
        std::memcpy(target + index * elementSize, element, elementSize);
    }
    if (in.failed())
        return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

int readAsciiMatrix(const Dialect& d, const char* path, int64_t start, void* buffer, uint32_t type, uint32_t width,
                    uint32_t height, bool* more)
{
    if (more)
        *more = false;
    const std::string name = path ? path : "";
    if (d.matrixReadTypeLogged ? readSize(d, type) == 0 : !isTextType(d, type)) {
        if (d.matrixReadTypeLogged)
            return fail(d, ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
        return ZV_ERR_BAD_BIN_SETTINGS;
    }
    File file(name, "rb");
    if (!file)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (start > 0 && std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    const uint64_t expected = uint64_t(width) * height;
    const uint64_t elementSize = sizeofType[type];
    auto* target = static_cast<uint8_t*>(buffer);
    TextReader in(file.get(), start > 0 ? start : 0);
    std::string field;
    uint8_t scratch[8];
    uint64_t read = 0;
    for (; read < expected; ++read) {
        // Without a buffer the items are only counted.
        if (!in.token(field, kMaxNumberText) ||
            !parseValue(field, type, target ? target + read * elementSize : scratch))
            break;
    }
    if (read < expected) {
        if (in.failed())
            return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        if (d.wideCounts)
            return fail(d, ZV_ERR_FILE_FORMAT,
                        "Format of ASCII file \"%s\" is invalid (read: %llu items, expected: %llu items)", name.c_str(),
                        static_cast<unsigned long long>(read), static_cast<unsigned long long>(expected));
        return fail(d, ZV_ERR_FILE_FORMAT, "Format of ASCII file \"%s\" is invalid (read: %u items, expected: %u items)",
                    name.c_str(), unsigned(read), unsigned(expected));
    }
    if (more) {
        in.skipSpace();
        *more = !in.atEnd();
        if (in.failed())
            return fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    }
    return 0;
}

int loadData(const Dialect& d, const char* dataPath, uint32_t type, uint32_t format, int64_t start, int64_t end,
             Buffer<uint8_t>& buffer, uint32_t width, uint32_t height, bool* more)
{
    if (more)
        *more = false;
    const std::string name = dataPath ? dataPath : "";
    const uint64_t elementSize = readSize(d, type);
    if (elementSize == 0)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    if (!fitsInFrame(d, width, height, elementSize))
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), d.sizeRefusal);
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t bytes = pixels * elementSize;
    const int64_t size = fileSize(name);
    if (size < 0)
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (end < 0)
        end = size;
    if (start < 0 || start > end || end > size)
        return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
    const bool binary = (format & kFormatKindMask) == kFormatBinary;
    const bool sparse = (format & (kFormatSparseX | kFormatSparseXY)) != 0;
    const bool xy = (format & kFormatSparseXY) != 0;
    // Data that cannot hold the frame are refused before its buffer is allocated: dense
    // binary needs every byte, an ASCII matrix at least a digit and a separator a pixel
    // (its items are then only counted, for the message).
    const uint64_t available = uint64_t(end - start);
    // A sparse frame is allocated whole from a few bytes of data: only its bounds hold it.
    if (sparse && !withinBounds(width, height, elementSize))
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), d.sizeRefusal);
    if (!sparse && binary && bytes > available)
        return fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    if (!sparse && !binary && pixels > 0 && 2 * pixels - 1 > available) {
        const int rc = readAsciiMatrix(d, name.c_str(), start, nullptr, type, width, height);
        return rc != 0 ? rc : fail(d, ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    try {
        buffer.resize(bytes);
    } catch (const std::bad_alloc&) {
        if (d.wideCounts)
            return fail(d, ZV_ERR_NO_MEMORY, "Memory allocation of %llu bytes failed.",
                        static_cast<unsigned long long>(bytes));
        return fail(d, ZV_ERR_NO_MEMORY, "Memory allocation of %u bytes failed.", unsigned(bytes));
    }
    if (binary) {
        if (sparse)
            return readBinarySparse(d, name.c_str(), xy, start, end, buffer.data, buffer.size, type, width, height);
        return readBinary(d, name.c_str(), start, buffer.data, buffer.size);
    }
    if (sparse) {
        // An empty frame inside a multi-frame file: its data are nothing, and the "#" that
        // follows belongs to the next frame.
        if (end == start && end < size) {
            if (buffer.size)
                std::memset(buffer.data, 0, buffer.size);
            return 0;
        }
        return readAsciiSparse(d, name.c_str(), xy, start, buffer.data, buffer.size, type, width, height);
    }
    return readAsciiMatrix(d, name.c_str(), start, buffer.data, type, width, height, more);
}

// ---- files without descriptor ---------------------------------------------------------------

namespace {

// Reads the file: binary when it holds a byte no ASCII frame holds, floating when it holds
// '.', 'E' or 'e'. Without needing the total the scan stops at the first binary byte. 0;
// -1010, -1011.
int scanContent(const Dialect& d, const std::string& name, bool* binary, bool* floating, uint64_t* total,
                bool needTotal, bool quiet)
{
    File file(name, "rb");
    if (!file)
        return quiet ? ZV_ERR_OPEN_FILE : fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    static const auto allowed = [] {
        std::array<uint8_t, 256> table{};
        for (int c = '0'; c <= '9'; ++c)
            table[c] = 1;
        for (unsigned char c : std::string("\t\n\r +-"))
            table[c] = 1;
        for (unsigned char c : std::string(".Ee"))
            table[c] = 2;
        return table;
    }();
    *floating = false;
    *binary = false;
    *total = 0;
    std::vector<uint8_t> block(kIoChunk);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        *total += n;
        for (size_t i = 0; i < n && !*binary; ++i) {
            const uint8_t what = allowed[block[i]];
            *binary = what == 0;
            *floating = *floating || what == 2;
        }
        if (n < block.size() || (*binary && !needTotal))
            break;
    }
    if (std::ferror(file.get()))
        return quiet ? ZV_ERR_READ_FILE : fail(d, ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

// Scans the remaining lines of a sparse file for their first `fields` unsigned numbers, up to
// the end or a blank line, keeping the largest of each. 0, or -1 when a line yields no field.
int scanSparseLines(FILE* stream, int fields, uint64_t largest[2])
{
    char* line = nullptr;
    size_t room = 0;
    int rc = 0;
    for (;;) {
        const ssize_t n = getline(&line, &room, stream);
        if (n < 0)
            break;
        const char* at = line;
        while (*at == ' ' || *at == '\t')
            ++at;
        if (*at == '\n' || *at == '\r' || *at == '\0')
            break;
        int parsed = 0;
        for (; parsed < fields; ++parsed) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(at, &end, 10);
            if (end == at)
                break;
            largest[parsed] = std::max<uint64_t>(largest[parsed], static_cast<uint32_t>(v));
            at = end;
        }
        if (parsed == 0) {
            rc = -1;
            break;
        }
    }
    std::free(line);
    return rc;
}

} // namespace

int detectType(const Dialect& d, const char* path, uint32_t* kind, uint32_t* type, uint64_t pixelCount, bool quiet)
{
    const std::string name = path ? path : "";
    bool binary = false, floating = false;
    uint64_t total = 0;
    // Binary data are typed by the whole file's size.
    const int rc = scanContent(d, name, &binary, &floating, &total, true, quiet);
    if (rc != 0)
        return rc;
    if (binary) {
        *kind = kFormatBinary;
        if (pixelCount && total == 2 * pixelCount)
            *type = DT_I16;
        else if (pixelCount && total == 4 * pixelCount)
            *type = DT_U32;
        else if (pixelCount && total == 8 * pixelCount)
            *type = DT_U64;
        else
            return quiet ? ZV_ERR_OPERATION_FAILED : fail(d, ZV_ERR_OPERATION_FAILED, "%s", kUnexpected);
        return 0;
    }
    *kind = kFormatAscii;
    *type = floating ? DT_DOUBLE : DT_U32;
    return 0;
}

int getLineItemsCount(FILE* stream, uint32_t* count)
{
    if (!stream || std::ftell(stream) < 0)
        return -1;
    uint32_t items = 0;
    bool inItem = false;
    for (;;) {
        const int c = std::fgetc(stream);
        if (c == EOF || c == '\n' || c == '\r')
            break;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') {
            if (!inItem)
                ++items;
            inItem = true;
        } else if (c == ' ' || c == '\t') {
            inItem = false;
        } else {
            *count = items;
            return -1;
        }
    }
    *count = items;
    return 0;
}

int getLinesCount(const std::string& path, uint64_t* count)
{
    File file(path, "rb");
    if (!file)
        return -1;
    std::vector<char> block(kIoChunk);
    uint64_t lines = 0;
    uint64_t total = 0;
    char last = '\n';
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        lines += static_cast<uint64_t>(std::count(block.data(), block.data() + n, '\n'));
        if (n)
            last = block[n - 1];
        total += n;
        if (n < block.size())
            break;
    }
    if (total && last != '\n')
        ++lines;
    *count = lines;
    return std::ferror(file.get()) ? -1 : 0;
}

int getSparseDim(FILE* stream, uint32_t* width, uint32_t* height)
{
    uint64_t largest[2] = {0, 0};
    if (!stream || scanSparseLines(stream, 2, largest) != 0)
        return -1;
    *width = static_cast<uint32_t>(std::min<uint64_t>(largest[0] + 1, UINT32_MAX));
    *height = static_cast<uint32_t>(std::min<uint64_t>(largest[1] + 1, UINT32_MAX));
    return 0;
}

int getSparseDim(FILE* stream, uint64_t* count)
{
    uint64_t largest[2] = {0, 0};
    if (!stream || scanSparseLines(stream, 1, largest) != 0)
        return -1;
    *count = largest[0] + 1;
    return 0;
}

int guessFileType(const Dialect& d, const char* path, uint32_t* format, uint32_t* type, uint32_t* width,
                  uint32_t* height, bool quiet)
{
    const std::string name = path ? path : "";
    auto refuse = [&](int code, const char* what) {
        return quiet ? code : fail(d, code, kInvalidFile, name.c_str(), what);
    };
    bool binary = false, floating = false;
    uint64_t total = 0;
    int rc = scanContent(d, name, &binary, &floating, &total, false, quiet);
    if (rc != 0)
        return rc;
    *type = floating ? DT_DOUBLE : DT_U32;
    // Without a descriptor a binary file cannot be read whatever its size would type it as.
    if (binary)
        return refuse(ZV_ERR_FILE_FORMAT, "cannot read binary data file without corresponding description file");
    File file(name, "rb");
    if (!file)
        return quiet ? ZV_ERR_OPEN_FILE : fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    uint32_t items = 0;
    if (getLineItemsCount(file.get(), &items) != 0)
        return refuse(ZV_ERR_FILE_FORMAT, "it is not ASCII matrix");
    auto roundUp = [](uint64_t n) { return (n + 255) / 256 * 256; };
    uint64_t w = 0, h = 0;
    uint32_t sparseBit = 0;
    if (items == 3 || items == 2) {
        // The first line is a pixel like the others: the size must cover it too.
        std::rewind(file.get());
        if (items == 3) {
            uint32_t maxX = 0, maxY = 0;
            if (getSparseDim(file.get(), &maxX, &maxY) != 0)
                return refuse(ZV_ERR_FILE_FORMAT, "it is not ASCII matrix");
            w = roundUp(maxX);
            h = roundUp(maxY);
            sparseBit = kFormatSparseXY;
        } else {
            uint64_t n = 0;
            if (getSparseDim(file.get(), &n) != 0)
                return refuse(ZV_ERR_FILE_FORMAT, "it is not ASCII matrix");
            // The smallest square that holds index n - 1.
            uint64_t side = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
            while (side * side < n)
                ++side;
            while (side > 0 && (side - 1) * (side - 1) >= n)
                --side;
            w = h = roundUp(side);
            sparseBit = kFormatSparseX;
        }
    } else if (items == 0) {
        return quiet ? ZV_ERR_OPERATION_FAILED : fail(d, ZV_ERR_OPERATION_FAILED, "%s", kUnexpected);
    } else {
        uint64_t lines = 0;
        if (getLinesCount(name, &lines) != 0)
            return quiet ? ZV_ERR_OPEN_FILE : fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
        w = items;
        h = lines;
    }
    if (!fitsInFrame(d, w, h, readSize(d, *type)))
        return refuse(ZV_ERR_FILE_FORMAT, kTooLarge);
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    *format = kFormatAscii | sparseBit;
    return 0;
}

// ---- whole frames ---------------------------------------------------------------------------

namespace {

// What an append must put back when it fails half-way.
struct AppendSnapshot {
    bool active = false;
    bool freshSet = false; // the data file did not exist: the files are new
    int64_t dataSize = -1;
    int64_t descSize = -1;
    int64_t indexSize = -1; // -1: no index file before
    std::string header;     // the descriptor's first bytes
};

void putBack(const Dialect& d, const std::string& path, int64_t size)
{
    if (size < 0) {
        if (fileExists(path))
            unlink(path.c_str());
        return;
    }
    if (truncate(path.c_str(), size) != 0)
        fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, path.c_str(), sysError());
}

void rollBack(const Dialect& d, const AppendSnapshot& snap, const std::string& dataPath, const std::string& descPath,
              const std::string& indexPath, bool withDesc)
{
    if (!snap.active)
        return;
    if (snap.freshSet) {
        putBack(d, dataPath, -1);
        if (withDesc)
            putBack(d, descPath, -1);
        return;
    }
    putBack(d, dataPath, snap.dataSize);
    if (withDesc && snap.descSize >= 0) {
        putBack(d, descPath, snap.descSize);
        File desc(descPath, "r+b");
        if (!desc || std::fwrite(snap.header.data(), 1, snap.header.size(), desc.get()) != snap.header.size() ||
            desc.close() != 0)
            fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, descPath.c_str(), sysError());
    }
    putBack(d, indexPath, snap.indexSize);
}

// Whether the descriptor holds a section head between from (the start of a frame's section)
// and to (-1: its end) after the frame's own: the start of a frame that an append which
// stopped before its record left there. A binary sparse frame before it would read that
// frame's data as its own, as nothing in the data tells where its records end.
bool straySection(const std::string& descPath, int64_t from, int64_t to, bool* sparse = nullptr, int fd = -1)
{
    // Read through fd where the caller holds the descriptor open (an append), else opened here.
    File desc;
    if (fd < 0 && (!desc.open(descPath, "rb") || std::fseek(desc.get(), static_cast<long>(from), SEEK_SET) != 0))
        return false;
    std::string text;
    std::vector<char> block(fd >= 0 ? 4096 : kIoChunk);
    for (;;) {
        size_t n = 0;
        if (fd >= 0) {
            const ssize_t got = pread(fd, block.data(), block.size(), off_t(from) + off_t(text.size()));
            if (got < 0 && errno == EINTR)
                continue;
            n = got > 0 ? size_t(got) : 0;
        } else {
            n = std::fread(block.data(), 1, block.size(), desc.get());
        }
        text.append(block.data(), n);
        if (n < block.size() || (to >= 0 && int64_t(text.size()) >= to - from))
            break;
    }
    if (to >= 0 && int64_t(text.size()) > to - from)
        text.resize(size_t(to - from));
    // Its own head is the first.
    const size_t own = text.find("[F");
    if (own == std::string::npos)
        return false;
    if (sparse) {
        const size_t line = text.find("\nType=", own);
        const size_t lineEnd = line == std::string::npos ? line : text.find('\n', line + 1);
        const std::string head = line == std::string::npos ? std::string() : text.substr(line, lineEnd - line);
        *sparse = head.find(" [X,C]") != std::string::npos || head.find(" [X,Y,C]") != std::string::npos;
    }
    return text.find("\n[F", own) != std::string::npos;
}

// The number of the section head "[F<n>]" at offset of the descriptor (blanks before it
// skipped), or -1 where none starts there.
int64_t sectionNumberAt(const std::string& descPath, int64_t offset, int fd = -1)
{
    const int file = fd >= 0 ? fd : ::open(descPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0 || offset < 0)
        return -1;
    char text[48];
    ssize_t n = -1;
    do
        n = pread(file, text, sizeof text, off_t(offset));
    while (n < 0 && errno == EINTR);
    if (fd < 0)
        ::close(file);
    size_t at = 0;
    const size_t size = n > 0 ? size_t(n) : 0;
    while (at < size && (text[at] == '\n' || text[at] == '\r' || text[at] == ' ' || text[at] == '\t'))
        ++at;
    if (at + 2 > size || text[at] != '[' || text[at + 1] != 'F')
        return -1;
    at += 2;
    int64_t value = 0;
    const size_t digits = at;
    for (; at < size && text[at] >= '0' && text[at] <= '9' && value < INT32_MAX; ++at)
        value = value * 10 + (text[at] - '0');
    return at > digits && at < size && text[at] == ']' ? value : -1;
}

// Frame k of a set starts where record k - 1 says and ends where record k says. An append of
// the earlier order (the count raised first, the record last, its record and its section
// taken as the files stood) on what an append of this order left before its count (a record
// and a section numbered count) keeps that record: one record more than the count allows, the
// records from the begun frame's on one frame late. The frame a record starts tells which: a
// record at k that starts a section numbered k (not k + 1) starts frame k itself.
bool recordsLate(const Dialect& d, const std::string& indexPath, const std::string& descPath, uint64_t k,
                 int descFd = -1)
{
    IndexItem at;
    const int index = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool read = index >= 0 && pread(index, &at, sizeof at, off_t(k * sizeof(IndexItem))) == ssize_t(sizeof at);
    if (index >= 0)
        ::close(index);
    (void)d;
    return read && at.descOffset >= 0 && sectionNumberAt(descPath, at.descOffset, descFd) == int64_t(k);
}

// An append writes the frame's section at the end of the descriptor (the count not yet raised),
// then its data, its index record and, last, the raised count, the record and the count one
// right after the other. The count says which frames are there, and every reader of the
// format bounds the last of them by its own size: what an append that stopped before its
// record left after the last frame is passed over (a dense frame reads its own length, a text
// sparse one stops at the "#" that opens the next). Only a kill between the record and the
// count leaves a state other readers refuse: one record more than the count. Settling cuts
// off a partial record, and what an append that stopped after its record left (a frame never
// counted). Run under the descriptor's lock (AppendLock). appending: the caller is to append,
// and a code says why the file cannot take another frame (else failures are left unsaid).
int settleInterruptedAppend(const Dialect& d, const std::string& dataPath, const std::string& descPath,
                            const std::string& indexPath, bool appending, int32_t knownCount = -1,
                            char knownLetter = 0, int descFd = -1)
{
    int32_t count = knownCount;
    char letter = knownLetter;
    if (knownCount < 0) {
        File desc(descPath, "rb");
        if (!desc || readDescHeader(desc.get(), &letter, &count) != 0)
            return 0; // the header check that follows says what is wrong
    }
    if (count < 1)
        return 0;
    struct stat info {};
    if (stat(indexPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0; // nothing to settle; a name that cannot be an index fails at its write
    const int64_t indexSize = info.st_size;
    uint64_t records = uint64_t(indexSize) / sizeof(IndexItem);
    const auto refuse = [&](const char* why) {
        return appending ? fail(d, ZV_ERR_FILE_FORMAT,
                                "Cannot append to \"%s\": its descriptor counts %d frames and its index holds "
                                "%llu records; the frames load, but %s",
                                dataPath.c_str(), static_cast<int>(count), static_cast<unsigned long long>(records),
                                why)
                         : 0;
    };
    if (records + 1 < uint64_t(count))
        return refuse("a save that stopped part-way left the file unfit for more");
    if (uint64_t(indexSize) % sizeof(IndexItem) != 0 &&
        truncate(indexPath.c_str(), int64_t(records * sizeof(IndexItem))) != 0)
        return appending ? fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, indexPath.c_str(), sysError()) : 0;
    if (records >= uint64_t(count) && recordsLate(d, indexPath, descPath, uint64_t(count) - 1, descFd))
        // The last frame is another writer's, appended after a frame this order left begun:
        // cutting at the last record would take it off and count the begun one instead.
        return refuse("another program appended a frame after one a stopped save left begun; save the frames "
                      "to a new file");
    if (records >= uint64_t(count)) {
        // Record count - 1 tells where the frame beyond the count began in both files (this
        // order writes it last but for the count; an earlier one wrote it first).
        IndexItem begun;
        File index(indexPath, "rb");
        if (!index || std::fseek(index.get(), static_cast<long>((count - 1) * sizeof(IndexItem)), SEEK_SET) != 0 ||
            std::fread(&begun, sizeof begun, 1, index.get()) != 1)
            return appending ? fail(d, ZV_ERR_READ_FILE, kReadFailed, indexPath.c_str(), sysError()) : 0;
        if (begun.dataOffset < 0 || begun.descOffset < 0 || begun.dataOffset > fileSize(dataPath) ||
            begun.descOffset > fileSize(descPath))
            return refuse("its last record starts no frame");
        const auto cut = [&](const std::string& name, int64_t size) {
            if (truncate(name.c_str(), size) == 0)
                return true;
            if (appending)
                fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
            return false;
        };
        if (!cut(dataPath, begun.dataOffset) || !cut(descPath, begun.descOffset) ||
            !cut(indexPath, int64_t(count - 1) * int64_t(sizeof(IndexItem))))
            return appending ? ZV_ERR_WRITE_FILE : 0;
        return 0;
    }
    if (appending && letter == 'B') {
        IndexItem last;
        if (count >= 2) {
            const int index = ::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const bool read = index >= 0 && pread(index, &last, sizeof last, off_t((count - 2) * sizeof(IndexItem))) ==
                                                ssize_t(sizeof last);
            if (index >= 0)
                ::close(index);
            if (!read)
                return 0;
        }
        bool sparse = false;
        if (straySection(descPath, last.descOffset, -1, &sparse, descFd) && sparse)
            return refuse("a save that stopped part-way left a frame begun after the last one, whose data a "
                          "binary sparse frame cannot be told from");
    }
    return 0;
}

// Held on the descriptor while an append or a settling changes the set: another writer of
// this program waits (a short while), a reader settles only what no writer is at.
class AppendLock {
public:
    AppendLock(const std::string& descPath, bool wait)
    {
        fd = ::open(descPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        for (int tries = 0; tries < (wait ? 500 : 1); ++tries) {
            if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
                held = true;
                return;
            }
            // A file system without these locks leaves the writers unguarded, as before.
            if (errno != EAGAIN && errno != EACCES) {
                unsupported = true;
                return;
            }
            if (wait)
                usleep(10000);
        }
    }
    ~AppendLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;
    bool held = false;
    bool unsupported = false;
    // The descriptor, open for reading and writing (reached without following a link), or -1.
    int file() const { return fd; }

private:
    int fd = -1;
};

// The descriptor's first bytes, read once through the append's own descriptor of it.
struct DescHead {
    std::string bytes;
    bool parsed = false;
    char letter = 0;
    int32_t count = 0;
};

DescHead readHead(int fd)
{
    DescHead head;
    char buffer[64];
    ssize_t n = -1;
    do
        n = fd >= 0 ? pread(fd, buffer, sizeof buffer, 0) : -1;
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return head;
    head.bytes.assign(buffer, size_t(n));
    FILE* stream = fmemopen(head.bytes.data(), head.bytes.size(), "rb");
    head.parsed = stream && readDescHeader(stream, &head.letter, &head.count) == 0;
    if (stream)
        std::fclose(stream);
    return head;
}

} // namespace

int save(const Dialect& d, const char* path, const void* data, uint32_t type, uint32_t flags, uint32_t width,
         uint32_t height, const ItemWriter& items)
{
    if (!path || !*path)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid file name");
    if (type >= DT_UNKNOWN)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid data type (%u)", type);
    const std::string dataPath = path;
    const std::string descPath = dataPath + ".dsc";
    const std::string indexPath = dataPath + ".idx";
    const bool ascii = (flags & kSaveAscii) != 0;
    const bool sparse = (flags & (kSaveSparseX | kSaveSparseXY)) != 0;
    const bool append = (flags & kSaveAppend) != 0;
    const bool withDesc = (flags & kSaveNoDesc) == 0;
    const uint64_t bytes = uint64_t(width) * height * sizeofType[type];
    if (bytes && !data)
        return fail(d, ZV_ERR_INVALID_ARG, "Frame data cannot be NULL");
    // Types a writer cannot write are refused before anything is written.
    if (ascii && !sparse && !isTextType(d, type))
        return d.matrixTypeCode;
    if (sparse && !isTextType(d, type))
        return -1;

    // One writer of this user at a time on the name, from before the old files are looked at
    // until the last rename: two saves each leave a whole one, the last one in.
    createDirectories(dataPath);
    zv::NameLock nameLock(dataPath);
    if (!nameLock.held())
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, dataPath.c_str(), nameLock.error().c_str());
    // The companions are names the user did not choose: one that is a link leading elsewhere
    // than beside the data file's own target is never written through.
    // (An append reaches the descriptor through its lock's descriptor, opened without following
    // a link: the name is looked at only where that open fails.)
    const bool appendsToData = append && fileExists(dataPath);
    struct stat descInfo {};
    const bool descThere = !appendsToData && withDesc && lstat(descPath.c_str(), &descInfo) == 0;
    const bool descFollows = !descThere || !S_ISLNK(descInfo.st_mode) || zv::companionFollows(descPath, dataPath, ".dsc");
    const auto indexFollows = [&] { return zv::companionFollows(indexPath, dataPath, ".idx"); };
    const auto linkedElsewhere = [&](const std::string& name) {
        return fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(),
                    "a link that leads elsewhere than beside the data file stands at the name");
    };
    if (appendsToData && !indexFollows())
        return linkedElsewhere(indexPath);

    AppendSnapshot snap;
    std::unique_ptr<AppendLock> lock;
    DescHead head;
    File openDesc; // the descriptor of an append, opened once with its lock
    int32_t headCount = -1;
    uint32_t descFlags = flags;
    IndexItem record;
    bool recordDue = false;
    if (append) {
        snap.active = true;
        if (withDesc && fileExists(dataPath)) {
            // The descriptor is opened once, for the lock, the settling and the header check.
            lock = std::make_unique<AppendLock>(descPath, true);
            if (lock->file() < 0 && !zv::companionFollows(descPath, dataPath, ".dsc"))
                return linkedElsewhere(descPath);
            head = readHead(lock->file());
            if (int rc = settleInterruptedAppend(d, dataPath, descPath, indexPath, true,
                                                 head.parsed ? head.count : -1, head.letter, lock->file()))
                return rc;
        }
        snap.indexSize = fileSize(indexPath);
        if (fileExists(dataPath)) {
            snap.dataSize = fileSize(dataPath);
            if (snap.dataSize < 0)
                return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed, dataPath.c_str(), sysError());
            snap.descSize = fileSize(descPath);
            if (snap.descSize < 0)
                return fail(d, ZV_ERR_SEEK_FILE, kSeekFailed,
                            d.sizeFailureNamesDesc ? descPath.c_str() : dataPath.c_str(), sysError());
            if (withDesc && lock && lock->file() >= 0) {
                snap.header = head.bytes.substr(0, 10);
                // The kind and the header are checked before anything is written.
                FILE* stream = fmemopen(head.bytes.data(), head.bytes.size(), "rb");
                const int rc = stream ? appendableHeader(d, descPath, stream, ascii ? 'A' : 'B', &headCount)
                                      : fail(d, ZV_ERR_FILE_FORMAT, kInvalidDsc, descPath.c_str(), "Invalid header");
                if (stream)
                    std::fclose(stream);
                if (rc != 0)
                    return rc;
                const int copy = ::fcntl(lock->file(), F_DUPFD_CLOEXEC, 0);
                FILE* open = copy >= 0 ? fdopen(copy, "r+b") : nullptr;
                if (!open && copy >= 0)
                    ::close(copy);
                openDesc.adopt(open);
            } else if (withDesc) {
                File desc(descPath, "rb");
                char first[10];
                const size_t n = desc ? std::fread(first, 1, sizeof(first), desc.get()) : 0;
                snap.header.assign(first, n);
                // The kind and the header are checked before anything is written.
                int32_t count = 0;
                if (!desc)
                    return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, descPath.c_str(), sysError());
                if (int rc = appendableHeader(d, descPath, desc.get(), ascii ? 'A' : 'B', &count))
                    return rc;
            }
            record.descOffset = snap.descSize;
            record.dataOffset = snap.dataSize;
            recordDue = true;
        } else {
            // No data file: this frame starts a new set, whatever companions an earlier set
            // left behind.
            snap.freshSet = true;
            descFlags &= ~kSaveAppend;
            if (snap.indexSize >= 0) {
                unlink(indexPath.c_str());
                snap.indexSize = -1;
            }
        }
    }

    // A frame that replaces the files is written whole into temporaries first: the data and
    // the descriptor are renamed over the old ones only when both are complete, so a failure
    // leaves the old frame loadable and no new companion beside it.
    const bool appendData = append && !snap.freshSet;
    if (appendData) {
        // The section, the data, the record, the count (see settleInterruptedAppend). A binary
        // sparse frame reads its records up to the next frame's start, and nothing in them
        // tells where they end: with the record first, other readers refuse the file until
        // this program settles it, rather than read a frame with the records of another.
        const bool recordFirst = !ascii && sparse;
        File& desc = openDesc;
        int32_t raised = 0;
        int rc = 0;
        if (recordFirst && recordDue && updateIndexFile(d, path, record) != 0)
            rc = ZV_ERR_WRITE_FILE;
        if (rc == 0 && withDesc) {
            OutFile unused(descPath, nullptr);
            rc = descTo(d, descPath, unused, descFlags, type, width, height, items, &desc, &raised,
                        desc ? headCount : -1);
        }
        if (rc == 0) {
            OutFile dataOut(dataPath, ascii ? "a+" : "a+b");
            rc = frameDataTo(d, dataPath, dataOut, flags, true, data, type, width, height, bytes);
        }
        if (rc == 0 && !recordFirst && recordDue && updateIndexFile(d, path, record) != 0)
            rc = ZV_ERR_WRITE_FILE;
        if (rc == 0 && desc &&
            (writeDescHeader(desc.get(), ascii ? 'A' : 'B', raised) != 0 || desc.close() != 0))
            rc = fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, descPath.c_str(), sysError());
        if (rc != 0) {
            desc.close();
            rollBack(d, snap, dataPath, descPath, indexPath, withDesc);
        }
        return rc;
    }

    // A pair a stopped save left part old, part new is completed first: the new temporaries
    // take the places of the ones that complete it.
    if (descThere && !zv::finishMarked(descPath))
        zv::finishUnfit({descPath, dataPath});
    OutFile descOut(descPath, nullptr, descFollows);
    if (withDesc) {
        const int rc = descTo(d, descPath, descOut, descFlags, type, width, height, items);
        if (rc != 0) {
            rollBack(d, snap, dataPath, descPath, indexPath, withDesc);
            return rc;
        }
    }
    OutFile dataOut(dataPath, nullptr);
    int rc = frameDataTo(d, dataPath, dataOut, flags, false, data, type, width, height, bytes);
    if (rc == 0) {
        // The descriptor first: while the data are replaced its place holds a mark that every
        // reader refuses, naming the temporaries that complete the new pair (readFrameCount);
        // a new set stopped between the two is a descriptor without data.
        // Companions of an old set that the new frame has not (the index of several frames,
        // a descriptor where none is written) are emptied with the commit and then removed,
        // so that no reader finds them beside the new frame, during the commit or after a kill.
        std::optional<zv::ReplaceFile> oldDesc, oldIndex;
        std::vector<zv::ReplaceFile*> files;
        if (descOut.wasOpened())
            files.push_back(descOut.replacement());
        else if (fileExists(descPath) && oldDesc.emplace(descPath, false, zv::companionFollows(descPath, dataPath, ".dsc")).openToRemove())
            files.push_back(&*oldDesc);
        // (The mark takes the descriptor's place: an index with no descriptor is left alone, as
        // is one beside no data file, which no set of frames uses.)
        const zv::ReplaceFile* data = dataOut.replacement();
        if (!files.empty() && data && data->replacesOld() && fileExists(indexPath) &&
            oldIndex.emplace(indexPath, false, indexFollows()).openToRemove())
            files.push_back(&*oldIndex);
        files.push_back(dataOut.replacement());
        std::string reason;
        if (!zv::commitTogether(files, &reason))
            rc = fail(d, ZV_ERR_WRITE_FILE, kWriteFailed, dataPath.c_str(), reason.c_str());
    }
    if (rc != 0) {
        descOut.abandon();
        rollBack(d, snap, dataPath, descPath, indexPath, withDesc);
        return rc;
    }
    return 0;
}

namespace {

// Whether no one has written to the file for seconds.
bool untouchedFor(const std::string& path, int seconds)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && std::time(nullptr) - info.st_mtime >= seconds;
}

enum class Fit {
    Exact, // as far as the size and the end tell, the frame the descriptor describes
    Short, // too short, or not to be measured: left to the reader, which names what is wrong
    Unfit, // more than the frame, or a file an earlier build's replace made unfit, or none
};

// How the data file stands to the frame a descriptor describes: a dense binary frame is its
// bytes, a binary sparse one whole records, a text one anything but what ends with the mark
// of a file an earlier build's replace made unfit (zv::leftUnfit).
Fit dataFit(const Dialect& d, const std::string& dataPath, uint32_t format, uint32_t type, uint64_t width,
            uint64_t height)
{
    const int fd = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? Fit::Unfit : Fit::Short;
    struct stat info {};
    Fit fit = Fit::Short;
    const uint64_t element = readSize(d, type);
    if (fstat(fd, &info) == 0 && element != 0) {
        const uint64_t size = uint64_t(info.st_size);
        char last = 0;
        const bool marked =
            size > 0 && pread(fd, &last, 1, off_t(size - 1)) == 1 && last == '#' && zv::leftUnfit(dataPath);
        if ((format & kFormatKindMask) != kFormatBinary)
            fit = marked ? Fit::Unfit : Fit::Exact;
        else if (format & (kFormatSparseX | kFormatSparseXY))
            fit = size % (element + ((format & kFormatSparseXY) ? 8 : 4)) == 0 ? Fit::Exact
                  : marked                                                     ? Fit::Unfit
                                                                               : Fit::Short;
        else
            fit = size == width * height * element ? Fit::Exact : size < width * height * element ? Fit::Short
                                                                                                  : Fit::Unfit;
    }
    ::close(fd);
    return fit;
}

// A single frame's pair whose data are more than its descriptor's frame, or missing, is what a
// replace of an earlier build stopped part-way left: it is completed from the temporaries the data
// name, the new descriptor put in place first when it is still in its own, where this user may
// (else both are read where they are). An append to a one-frame file that stopped before its
// record also leaves more data than the frame; its descriptor shows the begun section. 0 with
// the paths and the frame's form set (or left to the reader); else -1013.
// unfit: the data are known to hold more than the frame (a text matrix, whose values only a
// read counts); *completed: the files were completed or are to be read elsewhere.
int fitPair(const Dialect& d, const std::string& name, std::string& descPath, std::string& dataPath,
            const DescReader& readDesc, uint32_t* format, uint32_t* type, uint32_t* width, uint32_t* height,
            bool unfit = false, bool* completed = nullptr)
{
    if (!unfit && dataFit(d, dataPath, *format, *type, *width, *height) != Fit::Unfit)
        return 0;
    bool sparse = false;
    if (!dataPath.empty() && straySection(descPath, 0, -1, &sparse) &&
        !((*format & kFormatKindMask) == kFormatBinary && sparse))
        return 0;
    const std::string dataName = dataPath.empty() ? withoutExtension(descPath) : dataPath;
    const std::vector<std::string> left = zv::unfitTemporaries({descPath, dataName});
    // Data gone without anything to complete them from: the reader names the missing file.
    if (dataPath.empty() && left[1].empty())
        return 0;
    if (!left[1].empty()) {
        // The new descriptor may still be in its temporary.
        const int rc = left[0].empty() ? 0 : readDesc(left[0].c_str(), 0, 0, 0, format, type, width, height);
        if (rc != 0)
            return rc;
        if (dataFit(d, left[1], *format, *type, *width, *height) == Fit::Exact) {
            const bool placed = left[0].empty() || zv::finishLeftReplace(left[0], descPath);
            if (!placed)
                descPath = left[0];
            dataPath = placed && zv::finishLeftReplace(left[1], dataName) ? dataName : left[1];
            if (completed)
                *completed = true;
            return 0;
        }
    }
    return tornPair(d, name);
}

} // namespace

namespace {

// names: the set's names as getFileNames gives them (found anew where null).
int loadOnce(const Dialect& d, const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type,
             uint32_t* width, uint32_t* height, const DescReader& readDesc, const std::string* names = nullptr)
{
    const std::string name = path ? path : "";
    std::string dataPath, descPath, indexPath;
    if (names) {
        dataPath = names[0];
        descPath = names[1];
        indexPath = names[2];
    } else {
        getFileNames(path, dataPath, descPath, indexPath);
    }

    // A set of several frames replaced whole (ReplaceFileSet) and stopped part-way has data
    // that end in the mark of its commit: completed where this user may, else no frame.
    if (!indexPath.empty() && !dataPath.empty() && zv::leftUnfit(dataPath)) {
        if (zv::finishUnfit({descPath, indexPath, dataPath}) || zv::finishUnfit({descPath, dataPath}))
            return loadOnce(d, path, index, buffer, type, width, height, readDesc);
        return tornPair(d, name);
    }
    uint32_t count = 0;
    bool countKnown = false;
    if (!descPath.empty()) {
        // A set a stopped save left that this user may not complete is read from the files
        // that complete it.
        std::vector<std::pair<std::string, std::string>> readFrom;
        const int rc = readFrameCount(d, descPath, &count, &readFrom);
        if (rc != 0)
            return rc == ZV_ERR_FILE_FORMAT ? rc : -1;
        if (!readFrom.empty()) {
            const auto baseName = [](const std::string& file) { return file.substr(file.rfind('/') + 1); };
            const std::string dataName = withoutExtension(descPath);
            for (const auto& [target, source] : readFrom) {
                const std::string base = baseName(target);
                if (base == baseName(descPath))
                    descPath = source;
                else if (base == baseName(dataName))
                    dataPath = source;
                else if (base == baseName(dataName + ".idx"))
                    indexPath = source;
            }
        }
        countKnown = true;
    }
    if (index != 0 || !indexPath.empty() || count >= 2) {
        if (indexPath.empty())
            return fail(d, ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no index file)",
                        static_cast<int>(index), name.c_str());
        if (descPath.empty())
            return fail(d, ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no dsc file)",
                        static_cast<int>(index), name.c_str());
    }
    // Whole index records; a partial one, and records beyond count - 1, are what an append
    // that did not finish left (see save): the frames the count names are whole, each
    // bounded by the record after it when there is one.
    uint64_t records = 0;
    // Frames from this one on have a section (an append of the earlier order raised the count
    // before it wrote the record) but no start record, or no record that ends them.
    uint64_t unbounded = UINT64_MAX;
    if (!indexPath.empty()) {
        const int64_t size = fileSize(indexPath);
        if (size < 0)
            return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
        records = uint64_t(size) / sizeof(IndexItem);
        // An append stopped between its record and its count, or in its record, is settled
        // where this user may write and no writer is at the file: none of this program holds
        // it, and none of another (which takes no lock) has written to it for a while.
        if (countKnown && (records >= count || uint64_t(size) % sizeof(IndexItem) != 0) &&
            access(descPath.c_str(), W_OK) == 0 && access(indexPath.c_str(), W_OK) == 0 &&
            untouchedFor(dataPath, 2) && untouchedFor(descPath, 2) && untouchedFor(indexPath, 2)) {
            zv::NameLock nameLock(dataPath, 0);
            AppendLock lock(descPath, false);
            if (nameLock.held() && lock.held && settleInterruptedAppend(d, dataPath, descPath, indexPath, false) == 0 &&
                getFrameCount(d, descPath.c_str(), &count) == 0) {
                const int64_t settled = fileSize(indexPath);
                records = settled < 0 ? records : uint64_t(settled) / sizeof(IndexItem);
            }
        }
        if (countKnown && records + 1 < count) {
            unbounded = records;
            if (index > records)
                return fail(d, ZV_ERR_FILE_FORMAT,
                            "Frame %d of \"%s\" was not completely saved (its index holds %llu records for %d "
                            "frames): %s",
                            static_cast<int>(index), name.c_str(), static_cast<unsigned long long>(records),
                            static_cast<int>(count), kInconsistent);
        }
        if (!countKnown)
            count = static_cast<uint32_t>(std::min<uint64_t>(records + 1, UINT32_MAX));
    }
    if (!descPath.empty() && index >= count)
        return fail(d, ZV_ERR_INVALID_ARG, "Invalid frame index (%d) for file \"%s\". File contains %d frames. ",
                    static_cast<int>(index), name.c_str(), static_cast<int>(count));

    uint32_t format = 0;
    int64_t start = 0;
    int64_t end = -1; // the end of the data file
    if (descPath.empty() && indexPath.empty()) {
        *width = 0;
        *height = 0;
        const int rc = guessFileType(d, path, &format, type, width, height, false);
        if (rc != 0)
            return rc;
    } else {
        IndexItem first, next;
        // Where another writer's append followed a begun frame (recordsLate), the frames from
        // that one on start one record later; the frames before it are where they were.
        const bool late = countKnown && !indexPath.empty() && records >= count && index < records &&
                          recordsLate(d, indexPath, descPath, index);
        if (late && records > count)
            return fail(d, ZV_ERR_FILE_FORMAT,
                        "Frame %d of \"%s\" cannot be told from what stopped saves left before it: %s",
                        static_cast<int>(index), name.c_str(), kInconsistent);
        if (!indexPath.empty()) {
            const int rc = getIndexItem(d, indexPath.c_str(), late ? int64_t(index) + 1 : index, &first, &next);
            if (rc != 0)
                return rc;
        }
        // The last frame runs to the ends of the files unless a record after it bounds it.
        const bool last = uint64_t(index) + (late ? 1 : 0) >= records;
        if (d.sectionsOrdered && !last && next.descOffset <= first.descOffset)
            return fail(d, ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        const int rc = readDesc(descPath.c_str(), index, first.descOffset, last ? 0 : next.descOffset, &format, type,
                                width, height);
        if (rc != 0)
            return rc;
        if (indexPath.empty() && count == 1) {
            const int fit = fitPair(d, name, descPath, dataPath, readDesc, &format, type, width, height);
            if (fit != 0)
                return fit;
        } else if ((format & kFormatKindMask) == kFormatBinary && (format & (kFormatSparseX | kFormatSparseXY)) &&
                   straySection(descPath, first.descOffset, last ? -1 : next.descOffset)) {
            // Its records run to the next frame's start, and a frame an append left begun
            // lies before that.
            return fail(d, ZV_ERR_FILE_FORMAT,
                        "Frame %d of \"%s\" cannot be told from what a stopped save left after it: %s",
                        static_cast<int>(index), name.c_str(), kInconsistent);
        }
        // A binary sparse frame reads records to its end: with nothing to bound it, it would
        // take in whatever the stopped append left after it.
        if (index == unbounded && (format & kFormatKindMask) == kFormatBinary &&
            (format & (kFormatSparseX | kFormatSparseXY)))
            return fail(d, ZV_ERR_FILE_FORMAT,
                        "Frame %d of \"%s\" cannot be told from what a stopped save left after it: %s",
                        static_cast<int>(index), name.c_str(), kInconsistent);
        start = first.dataOffset;
        // A frame before the last ends where the next begins, even at 0 (an empty first
        // frame); only the last frame runs to the end of the file.
        if (!last)
            end = next.dataOffset;
    }
    if (dataPath.empty())
        return fail(d, ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), std::strerror(ENOENT));
    // A single text matrix with values beyond its frame is the data of another save (a longer
    // frame's, which a stopped replace or a copied descriptor left beside it), as a binary
    // one longer than its frame is: completed where the files allow, else refused.
    const bool textMatrix = (format & kFormatKindMask) != kFormatBinary &&
                            !(format & (kFormatSparseX | kFormatSparseXY));
    if (!(indexPath.empty() && count == 1 && textMatrix))
        return loadData(d, dataPath.c_str(), *type, format, start, end, buffer, *width, *height);
    bool more = false;
    int rc = loadData(d, dataPath.c_str(), *type, format, start, end, buffer, *width, *height, &more);
    if (rc != 0 || !more)
        return rc;
    bool completed = false;
    rc = fitPair(d, name, descPath, dataPath, readDesc, &format, type, width, height, true, &completed);
    if (rc != 0 || !completed)
        return rc; // (not completed: a begun append after the frame, which passes)
    rc = loadData(d, dataPath.c_str(), *type, format, start, end, buffer, *width, *height, &more);
    return rc == 0 && more ? tornPair(d, name) : rc;
}

// What tells whether the files read still stand together: each is held open from before the
// load to after it (so that its inode, and its number, stay its own), and its name must still
// lead to it then. A replace changes the descriptor first (the mark) and last (the new one),
// renamed (another inode at the name) or written in place (another size or change time); an
// append to a set of several frames only adds to it.
class Pinned {
public:
    explicit Pinned(const std::string& path)
    {
        if (path.empty())
            return;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 && fstat(fd, &before) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Pinned()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    // Whether path still leads to the file held, unchanged where whole (a single frame's).
    bool stands(const std::string& path, bool whole) const
    {
        struct stat now {}, held {};
        if (fd < 0)
            return path.empty() || stat(path.c_str(), &now) != 0;
        if (stat(path.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino)
            return false;
        if (!whole)
            return true;
        return fstat(fd, &held) == 0 && held.st_size == before.st_size &&
               held.st_ctim.tv_sec == before.st_ctim.tv_sec && held.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    }

private:
    int fd = -1;
    struct stat before {};
};

} // namespace

int load(const Dialect& d, const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type,
         uint32_t* width, uint32_t* height, const DescReader& readDesc)
{
    // The descriptor and the data are read one after the other: where a replace went on
    // meanwhile they may be of two saves. Where the files changed under the load it is made
    // again, and after a while a save is said to be in progress.
    // The names as getFileNames gives them, the descriptor's look kept for the first round.
    std::string dataPath, descPath, indexPath;
    const std::string name = path ? path : "";
    const std::string ext = extensionOf(name);
    struct stat descLook {};
    bool descLooked = false;
    if (!sameIgnoringCase(ext, "dsc") && !sameIgnoringCase(ext, "idx")) {
        dataPath = fileExists(name) ? name : std::string();
        descLooked = !name.empty() && stat((name + ".dsc").c_str(), &descLook) == 0 && !S_ISDIR(descLook.st_mode);
        descPath = descLooked ? name + ".dsc" : std::string();
        indexPath = fileExists(name + ".idx") ? name + ".idx" : std::string();
    } else {
        getFileNames(path, dataPath, descPath, indexPath);
    }
    const std::string names[] = {dataPath, descPath, indexPath};
    if (descPath.empty())
        return loadOnce(d, path, index, buffer, type, width, height, readDesc, names);
    // A single frame's pair is replaced whole: both files are held. A set of several frames is
    // appended to (its earlier frames stay) or replaced whole, its descriptor first and last.
    const bool single = indexPath.empty();
    const std::string dataName = dataPath.empty() ? withoutExtension(descPath) : dataPath;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSaveWaitMs);
    for (bool first = true;; first = false) {
        if (single) {
            const Pinned desc(descPath), data(dataName);
            const int rc = loadOnce(d, path, index, buffer, type, width, height, readDesc, first ? names : nullptr);
            if (desc.stands(descPath, true) && data.stands(dataName, true))
                return rc;
        } else {
            // Only a replace of the whole set changes the descriptor's inode.
            struct stat before = descLook, after {};
            const bool known = (first && descLooked) || stat(descPath.c_str(), &before) == 0;
            const int rc = loadOnce(d, path, index, buffer, type, width, height, readDesc, first ? names : nullptr);
            if (!known || (stat(descPath.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                           after.st_dev == before.st_dev))
                return rc;
        }
        if (std::chrono::steady_clock::now() >= until)
            return savingNow(d, path ? path : "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace zvfmt
