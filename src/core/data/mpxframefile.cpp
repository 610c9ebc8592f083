// Frame files: writers and readers of the data, descriptor and index files.
//
// Readers treat every size and offset they find in a file as untrusted: products are taken
// in 64 bits, anything that cannot be a frame is refused before memory is allocated, and
// data that run short or past the frame are errors, never a partly filled frame.
#include "data/mpxframefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "exactdouble.h"
#include "typedvalues.h"
#include "zverrors.h"
#include "zvlog.h"

static_assert(std::endian::native == std::endian::little,
              "frame files hold little-endian numbers and are read and written by plain copies");

namespace zv {

namespace {

constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 32;
// The descriptor header keeps the frame count in nine digits.
constexpr int32_t kMaxFrameCount = 999999999;
constexpr size_t kIoChunk = 1 << 16;

const char* const kInvalidDsc = "Invalid format of dsc file (%s): %s";
const char* const kInvalidFile = "Invalid file (%s) format (%s)";
const char* const kInconsistent = "Inconsistency between index file and dsc file.";
const char* const kOpenFailed = "Cannot open file \"%s\" (%s)";
const char* const kSeekFailed = "Cannot Seek file \"%s\" (%s)";
const char* const kReadFailed = "Cannot read file \"%s\" (%s)";
const char* const kWriteFailed = "Cannot write to file \"%s\" (%s)";
const char* const kUnexpected = "Unexpected error during frame operation.";
const char* const kBadItems = "invalid number of items";

const char* sysError()
{
    return std::strerror(errno ? errno : EIO);
}

// Bytes per pixel with which a frame is read back: only the five readable types have one.
uint32_t readSize(uint32_t type)
{
    switch (type) {
    case DT_I16: return 2;
    case DT_U32: return 4;
    case DT_U64: return 8;
    case DT_FLOAT: return 4;
    case DT_DOUBLE: return 8;
    default: return 0;
    }
}

// Types the text writers and the sparse readers handle: 1-9 without DT_I64.
bool isTextType(uint32_t type)
{
    return type >= DT_BYTE && type <= DT_DOUBLE && type != DT_I64;
}

// Whether width x height elements of elementSize bytes stay below 4 GiB, without letting
// the product overflow on the way.
bool fitsInFrame(uint64_t width, uint64_t height, uint64_t elementSize)
{
    if (width >= kMaxFrameBytes || height >= kMaxFrameBytes)
        return false;
    const uint64_t pixels = width * height;
    return pixels < kMaxFrameBytes && pixels * elementSize < kMaxFrameBytes;
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Size of a file, or -1 (errno set) when it cannot be measured.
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

// Owns an open stream; close() reports whether buffered writes reached the file.
class File {
public:
    File() = default;
    File(const std::string& path, const char* mode) : stream(std::fopen(path.c_str(), mode)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        if (stream)
            std::fclose(stream);
    }
    explicit operator bool() const { return stream != nullptr; }
    FILE* get() const { return stream; }
    // 0, or -1 when the stream failed or flushing at the close failed.
    int close()
    {
        if (!stream)
            return -1;
        const bool failed = std::ferror(stream) != 0;
        const int rc = std::fclose(stream);
        stream = nullptr;
        return failed || rc != 0 ? -1 : 0;
    }

private:
    FILE* stream = nullptr;
};

// Buffered character reader over a stream, for the text parsers.
class TextReader {
public:
    explicit TextReader(FILE* stream) : stream(stream), buffer(kIoChunk) {}

    int peek()
    {
        if (position == length && !fill())
            return EOF;
        return static_cast<unsigned char>(buffer[position]);
    }
    int get()
    {
        const int c = peek();
        if (c != EOF)
            ++position;
        return c;
    }
    bool atEnd() { return peek() == EOF; }
    bool failed() const { return std::ferror(stream) != 0; }

    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    void skipSpace()
    {
        while (isSpace(peek()))
            ++position;
    }
    // Blanks and tabs only.
    void skipBlanks()
    {
        for (int c = peek(); c == ' ' || c == '\t'; c = peek())
            ++position;
    }
    // Consumes text when it comes next.
    bool expect(const char* text)
    {
        for (; *text; ++text) {
            if (peek() != static_cast<unsigned char>(*text))
                return false;
            ++position;
        }
        return true;
    }
    // The next run of characters that are not white space, after skipping white space.
    // False at the end of the data, or when the run is longer than maxLength.
    bool token(std::string& out, size_t maxLength)
    {
        skipSpace();
        out.clear();
        for (int c = peek(); c != EOF && !isSpace(c); c = peek()) {
            if (out.size() >= maxLength)
                return false;
            out.push_back(static_cast<char>(c));
            ++position;
        }
        return !out.empty();
    }
    // Characters up to (not including) stop; false when the data end first or the text
    // grows beyond maxLength.
    bool until(char stop, std::string& out, size_t maxLength)
    {
        out.clear();
        for (int c = peek(); c != EOF; c = peek()) {
            if (c == static_cast<unsigned char>(stop))
                return true;
            if (out.size() >= maxLength)
                return false;
            out.push_back(static_cast<char>(c));
            ++position;
        }
        return false;
    }
    // A decimal number without sign.
    bool unsignedNumber(uint64_t& value)
    {
        if (!std::isdigit(peek()))
            return false;
        value = 0;
        while (std::isdigit(peek())) {
            const int digit = get() - '0';
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
                value = std::numeric_limits<uint64_t>::max();
            else
                value = value * 10 + digit;
        }
        return true;
    }
    // A decimal number with optional sign, after optional white space (like "%d").
    bool signedNumber(int64_t& value)
    {
        skipSpace();
        bool negative = false;
        if (peek() == '+' || peek() == '-')
            negative = get() == '-';
        uint64_t magnitude = 0;
        if (!unsignedNumber(magnitude))
            return false;
        if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
            magnitude = uint64_t(std::numeric_limits<int64_t>::max());
        value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

private:
    bool fill()
    {
        length = std::fread(buffer.data(), 1, buffer.size(), stream);
        position = 0;
        return length > 0;
    }

    FILE* stream;
    std::vector<char> buffer;
    size_t position = 0;
    size_t length = 0;
};

// Longest number text the readers accept; no value written by any form needs more.
constexpr size_t kMaxNumberText = 1024;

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

// Parses a whole token as a value of type into element storage. False when the token is
// not a number of that kind.
bool parseValue(const std::string& text, uint32_t type, void* element)
{
    const char* begin = text.c_str();
    errno = 0;
    // Like "%u" / "%llu": a minus sign wraps, the value is cut to the element's width.
    const auto unsignedText = [](const char* from, char** end) { return std::strtoull(from, end, 10); };
    const auto signedText = [](const char* from, char** end) { return std::strtoll(from, end, 10); };
    const auto floatText = [](const char* from, char** end) { return std::strtof(from, end); };
    const auto doubleText = [](const char* from, char** end) { return std::strtod(from, end); };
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

// The longest text of one value in any form ("%lf" of the largest double is 316 chars).
constexpr size_t kMaxValueText = 400;

// Writes one value of type in the matrix/sparse text form.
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

// NaN is not zero, so sparse forms keep NaN pixels.
template <typename T>
bool isNonZero(T value)
{
    return !(value == T(0));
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

// Creates every directory on the path, as deep as the path goes; failures are left to the
// open that follows.
void createDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash + 1).c_str(), 0700);
}

// A metadata item's value as descriptor text (the precise text form), whole whatever its
// length. Empty when the item has no text form.
std::string itemText(const MetaData* item)
{
    const uint32_t type = item->type();
    if (type >= DT_UNKNOWN || item->size() == 0 || !item->data())
        return std::string();
    if (type == DT_STRING) {
        // The bytes need not hold a terminating zero; stay inside them.
        const char* text = static_cast<const char*>(item->data());
        return std::string(text, strnlen(text, item->size()));
    }
    const uint64_t count = item->size() / sizeofType[type];
    if (type == DT_DOUBLE) {
        // Every double reads back as written (row times of a multi-frame run, for one).
        std::string text;
        char piece[64];
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, static_cast<const char*>(item->data()) + i * sizeof v, sizeof v);
            text.append(piece, formatDoubleExact(piece, sizeof piece, v));
            text += ' ';
        }
        return text;
    }
    std::vector<char> buffer(16384);
    for (;;) {
        getStringFromData(static_cast<_DataType>(type), item->data(), count, buffer.data(), buffer.size(), true);
        const size_t length = std::strlen(buffer.data());
        if (length + 1 < buffer.size())
            return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// What an append must put back when it fails half-way.
struct AppendSnapshot {
    bool active = false;
    bool freshSet = false; // the data file did not exist: the files are new
    int64_t dataSize = -1;
    int64_t descSize = -1;
    int64_t indexSize = -1; // -1: no index file before
    std::string header;     // the descriptor's first bytes
};

void putBack(const std::string& path, int64_t size)
{
    if (size < 0) {
        if (fileExists(path))
            unlink(path.c_str());
        return;
    }
    if (truncate(path.c_str(), size) != 0)
        MpxFrameFile::logError(ZV_ERR_WRITE_FILE, kWriteFailed, path.c_str(), sysError());
}

void rollBack(const AppendSnapshot& snap, const std::string& dataPath, const std::string& descPath,
              const std::string& indexPath, bool withDesc)
{
    if (!snap.active)
        return;
    if (snap.freshSet) {
        putBack(dataPath, -1);
        if (withDesc)
            putBack(descPath, -1);
        return;
    }
    putBack(dataPath, snap.dataSize);
    if (withDesc && snap.descSize >= 0) {
        putBack(descPath, snap.descSize);
        File desc(descPath, "r+b");
        if (!desc || std::fwrite(snap.header.data(), 1, snap.header.size(), desc.get()) != snap.header.size() ||
            desc.close() != 0)
            MpxFrameFile::logError(ZV_ERR_WRITE_FILE, kWriteFailed, descPath.c_str(), sysError());
    }
    putBack(indexPath, snap.indexSize);
}

} // namespace

// ---- names ----------------------------------------------------------------------------------

std::string changeFileExt(const char* path, const char* extension)
{
    std::string result = getFileNameWithoutExt(path);
    if (extension) {
        result += '.';
        result += extension;
    }
    return result;
}

std::string changeFileExt(const std::string& path, const std::string& extension)
{
    std::string result = getFileNameWithoutExt(path.c_str());
    if (!extension.empty()) {
        result += '.';
        result += extension;
    }
    return result;
}

int MpxFrameFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    zvLogMsgV(0, format, args);
    va_end(args);
    return code;
}

int MpxFrameFile::getFileNames(const char* path, std::string& dataPath, std::string& descPath,
                               std::string& indexPath)
{
    const std::string name = path ? path : "";
    const std::string ext = extensionOf(name);
    if (sameIgnoringCase(ext, "dsc")) {
        descPath = name;
        dataPath = changeFileExt(name, std::string());
        indexPath = changeFileExt(name, std::string("idx"));
    } else if (sameIgnoringCase(ext, "idx")) {
        indexPath = name;
        dataPath = changeFileExt(name, std::string());
        descPath = changeFileExt(name, std::string("dsc"));
    } else {
        dataPath = name;
        descPath = name + ".dsc";
        indexPath = name + ".idx";
    }
    for (std::string* file : {&dataPath, &descPath, &indexPath})
        if (!fileExists(*file))
            file->clear();
    return 0;
}

int MpxFrameFile::strToType(const char* name, uint32_t* type)
{
    static const struct {
        const char* name;
        uint32_t type;
    } kTypes[] = {{"i16", DT_I16}, {"u32", DT_U32}, {"u64", DT_U64}, {"float", DT_FLOAT}, {"double", DT_DOUBLE}};
    for (const auto& entry : kTypes) {
        if (name && std::strcmp(name, entry.name) == 0) {
            *type = entry.type;
            return 0;
        }
    }
    return -1;
}

int MpxFrameFile::strToFormat(const char* name, uint32_t* format)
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

// ---- descriptor header and frame count ----------------------------------------------------------

int MpxFrameFile::readDescHeader(FILE* stream, char* letter, int32_t* count)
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
        if (value > std::numeric_limits<int32_t>::max())
            return -1;
    }
    *letter = static_cast<char>(first);
    *count = static_cast<int32_t>(negative ? -value : value);
    return 0;
}

int MpxFrameFile::writeDescHeader(FILE* stream, char letter, int32_t count)
{
    if (!stream || std::fseek(stream, 0, SEEK_SET) != 0)
        return -1;
    return std::fprintf(stream, "%c%09d", letter, count) < 0 ? -1 : 0;
}

namespace {

// The frame count of an existing descriptor. 0; -1010 (count 0 when it cannot be opened, 1
// when its header cannot be read).
int readFrameCount(const std::string& descPath, uint32_t* count)
{
    File desc(descPath, "rb");
    if (!desc) {
        *count = 0;
        return MpxFrameFile::logError(ZV_ERR_OPEN_FILE, "Cannot open file \"%s\" for reading: %s.", descPath.c_str(),
                                      sysError());
    }
    char letter = 0;
    int32_t frames = 0;
    if (MpxFrameFile::readDescHeader(desc.get(), &letter, &frames) != 0 || frames < 0) {
        *count = 1;
        return MpxFrameFile::logError(ZV_ERR_OPEN_FILE,
                                      "Cannot read frame count from file \"%s\", invalid dsc file.", descPath.c_str());
    }
    *count = static_cast<uint32_t>(frames);
    return 0;
}

} // namespace

int MpxFrameFile::getFrameCount(const char* path, uint32_t* count)
{
    uint32_t scratch = 0;
    if (!count)
        count = &scratch;
    const std::string name = path ? path : "";
    std::string descPath = name;
    if (!sameIgnoringCase(extensionOf(name), "dsc")) {
        descPath = name + ".dsc";
        if (!fileExists(descPath)) {
            const std::string replaced = changeFileExt(name, std::string("dsc"));
            if (fileExists(replaced)) {
                descPath = replaced;
            } else if (isValidFrameFile(path)) {
                *count = 1;
                return 0;
            }
            // With neither, the failure names the companion the writers make (the whole
            // name with ".dsc"), not a file of another data file's name.
        }
    }
    return readFrameCount(descPath, count);
}

bool MpxFrameFile::isValidFrameFile(const char* path)
{
    std::string dataPath, descPath, indexPath;
    getFileNames(path, dataPath, descPath, indexPath);
    if (!descPath.empty()) {
        uint32_t count = 0;
        if (readFrameCount(descPath, &count) != 0)
            return false;
        if (count >= 2 && indexPath.empty())
            return false;
    }
    if (!descPath.empty() || !indexPath.empty())
        return true;
    uint32_t format = 0, type = 0, width = 0, height = 0;
    return guessFileType(path, &format, &type, &width, &height, true) == 0;
}

// ---- index ----------------------------------------------------------------------------------

int MpxFrameFile::getCurrentIndexItem(const char* dataPath, IndexItem* item)
{
    const std::string name = dataPath ? dataPath : "";
    item->dataOffset = fileSize(name);
    item->descOffset = fileSize(name + ".dsc");
    item->reserved = 0;
    return item->dataOffset < 0 || item->descOffset < 0 ? -1 : 0;
}

int MpxFrameFile::updateIndexFile(const char* dataPath, const IndexItem& item)
{
    const std::string indexPath = std::string(dataPath ? dataPath : "") + ".idx";
    File index(indexPath, "ab");
    if (!index)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
    IndexItem record = item;
    record.reserved = 0;
    if (std::fwrite(&record, sizeof(record), 1, index.get()) != 1 || index.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, indexPath.c_str(), sysError());
    return 0;
}

int MpxFrameFile::getIndexItem(const char* indexPath, uint32_t index, IndexItem* start, IndexItem* end)
{
    const std::string name = indexPath ? indexPath : "";
    *start = IndexItem();
    *end = IndexItem();
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    const int64_t size = fileSize(name);
    if (size < 0)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    const uint64_t records = uint64_t(size) / sizeof(IndexItem);
    auto readRecord = [&](uint64_t k, IndexItem* out) {
        if (std::fseek(file.get(), static_cast<long>(k * sizeof(IndexItem)), SEEK_SET) != 0)
            return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
        if (std::fread(out, sizeof(IndexItem), 1, file.get()) != 1) {
            if (std::ferror(file.get()))
                return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        }
        // Offsets are file sizes; a negative one was never measured and locates nothing.
        if (out->descOffset < 0 || out->dataOffset < 0)
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        return 0;
    };
    if (index > 0) {
        if (index - 1 >= records)
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        int rc = readRecord(index - 1, start);
        if (rc != 0)
            return rc;
    }
    if (index < records) {
        int rc = readRecord(index, end);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- descriptor sections --------------------------------------------------------------------

int MpxFrameFile::writeDesc(const char* descPath, uint32_t flags, uint32_t type, uint32_t width, uint32_t height,
                            const MetaDataMap& metaData)
{
    const std::string name = descPath ? descPath : "";
    if (type >= DT_UNKNOWN)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", type);
    const bool existing = (flags & kSaveAppend) && fileExists(name);
    File desc(name, existing ? "r+b" : "wb");
    if (!desc)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());

    // The letter names the data's kind, which follows the ASCII bit.
    char letter = (flags & kSaveAscii) ? 'A' : 'B';
    int32_t oldCount = 0;
    if (existing) {
        char fileLetter = 0;
        int32_t fileCount = 0;
        if (readDescHeader(desc.get(), &fileLetter, &fileCount) != 0 || (fileLetter != 'A' && fileLetter != 'B') ||
            fileCount < 0)
            return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Invalid header");
        if (fileLetter != letter)
            return logError(ZV_ERR_INVALID_ARG, "Format is different than format of existing file, %s",
                            letter == 'B' ? "binary, existing file: ASCII." : "ASCII, existing file: binary.");
        if (fileCount >= kMaxFrameCount)
            return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), "the file holds the most frames it can");
        oldCount = fileCount;
    }
    FILE* stream = desc.get();
    if (writeDescHeader(stream, letter, oldCount + 1) != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    if (std::fseek(stream, 0, SEEK_END) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());

    const char* form = (flags & ZV_FRAMESAVE_SPARSEXY) ? "[X,Y,C]" : (flags & ZV_FRAMESAVE_SPARSEX) ? "[X,C]" : "matrix";
    if (std::fprintf(stream, "\n[F%d]\n", oldCount) < 0 ||
        std::fprintf(stream, "Type=%s %s width=%u height=%u\n", typeNames[type], form, width, height) < 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());

    for (const auto& [itemName, item] : metaData) {
        if (!item || item->type() >= DT_UNKNOWN)
            continue;
        const std::string text = itemText(item);
        if (text.empty())
            continue;
        const unsigned long long count = item->size() / sizeofType[item->type()];
        if (std::fprintf(stream, "\"%s\" (\"%s\"):\n%s[%llu]\n", itemName.c_str(), item->desc(),
                         typeNames[item->type()], count) < 0 ||
            std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fputs("\n\n", stream) < 0)
            return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    }
    if (desc.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    return 0;
}

namespace {

// Reads the metadata items that follow a section head. 0; -1013, -1015.
int readItems(TextReader& in, const std::string& descPath, MpxFrameFile::MetaDataMap& metaData)
{
    auto invalid = [&](const char* what) {
        return MpxFrameFile::logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, descPath.c_str(), what);
    };
    std::string itemName, desc, typeName, text;
    for (;;) {
        in.skipSpace();
        // Anything but an item (the next section, the end) ends this frame's items.
        if (in.peek() != '"')
            return 0;
        in.get();
        // "name" ("description"):\n<type>[<count>]\n<value>\n\n
        if (!in.until('"', itemName, std::numeric_limits<size_t>::max()))
            return invalid("Invalid data in desc. file");
        in.get();
        in.skipSpace();
        if (!in.expect("(\"") || !in.until('"', desc, std::numeric_limits<size_t>::max()) || !in.expect("\"):"))
            return invalid("Invalid data in desc. file");
        // Names and descriptions are text: a zero byte would cut the item's name short of
        // the name it is filed under.
        if (itemName.find('\0') != std::string::npos || desc.find('\0') != std::string::npos)
            return invalid("Invalid data in desc. file");
        in.skipSpace();
        int64_t count = 0;
        if (!in.until('[', typeName, 64) || !in.expect("[") || !in.signedNumber(count) || !in.expect("]"))
            return invalid("Invalid data in desc. file");
        // The value starts on the next line.
        in.skipBlanks();
        if (in.peek() == '\r')
            in.get();
        in.expect("\n");
        in.until('\n', text, std::numeric_limits<size_t>::max());
        if (text.empty() && count > 0)
            return invalid("Invalid data in desc. file");
        in.skipSpace();

        const _DataType type = getTypeFromStr(typeName.c_str());
        // An item that cannot be used stops the items; the last text of the file is
        // forgiven, so that what was read before it stands.
        auto stop = [&](const char* what) { return in.atEnd() && !in.failed() ? 0 : invalid(what); };
        if (type >= DT_UNKNOWN)
            return stop("Invalid data in desc. file");
        const uint64_t elementSize = sizeofType[type];
        // A count is a claim of the file: one that no value text could hold, or that needs
        // 4 GiB, is refused before anything is allocated.
        const bool textual = type == DT_CHAR || type == DT_STRING;
        if (count < 0 || uint64_t(count) * elementSize >= kMaxFrameBytes ||
            (!textual && uint64_t(count) > (text.size() + 1) / 2))
            return invalid("Invalid data in desc. file");
        const uint64_t bytes = uint64_t(count) * elementSize;
        MetaData* item = nullptr;
        try {
            item = new MetaData(itemName.c_str(), desc.c_str(), type, nullptr, bytes);
        } catch (const std::bad_alloc&) {
            return MpxFrameFile::logError(ZV_ERR_NO_MEMORY, "Memory allocation of %llu bytes failed.",
                                          static_cast<unsigned long long>(bytes + 80));
        }
        if (type == DT_STRING) {
            // A text item holds its text in all of its bytes; the element count alone would
            // keep only its first characters.
            std::memcpy(item->data(), text.data(), std::min<uint64_t>(bytes, text.size()));
        } else if (count > 0 && getDataFromString(type, item->data(), uint64_t(count), text.c_str()) != 0) {
            delete item;
            return stop("Data conversion error in desc. file");
        }
        auto [it, added] = metaData.emplace(itemName, item);
        if (!added) {
            delete it->second;
            it->second = item;
        }
    }
}

} // namespace

int MpxFrameFile::readDesc(const char* descPath, uint32_t index, int64_t descOffset, uint32_t* format,
                           uint32_t* type, uint32_t* width, uint32_t* height, MetaDataMap& metaData)
{
    const std::string name = descPath ? descPath : "";
    File desc(name, "rb");
    if (!desc)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    const int first = std::fgetc(desc.get());
    if (first != 'A' && first != 'B')
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Invalid header");
    if (descOffset != 0) {
        if (descOffset < 0 || std::fseek(desc.get(), static_cast<long>(descOffset), SEEK_SET) != 0)
            return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), descOffset < 0 ? "negative offset" : sysError());
    } else {
        int c = first;
        while (c != '\n' && c != EOF)
            c = std::fgetc(desc.get());
    }

    TextReader in(desc.get());
    auto headFailed = [&]() {
        if (in.failed())
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Frame header reading failed");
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
    in.skipSpace();
    if (!in.expect("width="))
        return headFailed();
    in.skipSpace();
    if (!in.unsignedNumber(w))
        return headFailed();
    in.skipSpace();
    if (!in.expect("height="))
        return headFailed();
    in.skipSpace();
    if (!in.unsignedNumber(h))
        return headFailed();
    if (section != int64_t(index))
        return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
    uint32_t frameType = 0, form = 0;
    if (strToType(typeName.c_str(), &frameType) != 0 || strToFormat(formName.c_str(), &form) != 0)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "invalid frame header");
    // Sizes are claims of the file: a frame of 4 GiB or more is never allocated.
    if (!fitsInFrame(w, h, readSize(frameType)))
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "invalid frame header");
    *format = (first == 'A' ? kFormatAscii : kFormatBinary) | form;
    *type = frameType;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);

    int rc = readItems(in, name, metaData);
    if (rc != 0)
        return rc;
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

// ---- data writers ---------------------------------------------------------------------------

namespace {

// Writes into the file opened with mode through a buffer: write fills the buffer and answers
// false when the buffer could not take more. Errors are logged against the file's name.
template <typename Write>
int writeBuffered(const std::string& name, const char* mode, Write&& write)
{
    File file(name, mode);
    if (!file)
        return MpxFrameFile::logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    OutBuffer out(file.get());
    if (!write(out) || !out.flush() || file.close() != 0)
        return MpxFrameFile::logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    return 0;
}

// Hands each pixel that is not zero to put(x, y, value), row by row, until put answers false.
template <typename T, typename Put>
bool forEachNonZero(const T* values, uint32_t width, uint32_t height, Put&& put)
{
    for (uint32_t y = 0; y < height; ++y) {
        const T* row = values + uint64_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            if (isNonZero(row[x]) && !put(x, y, row[x]))
                return false;
        }
    }
    return true;
}

} // namespace

int MpxFrameFile::writeAsciiMatrix(const char* path, bool append, const void* data, uint32_t type, uint32_t width,
                                   uint32_t height)
{
    if (!isTextType(type))
        return -4;
    const std::string name = path ? path : "";
    return writeBuffered(name, append ? "a+" : "w", [&](OutBuffer& out) {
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

int MpxFrameFile::writeAsciiSparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                   uint32_t width, uint32_t height)
{
    if (!isTextType(type))
        return -1;
    const std::string name = path ? path : "";
    // A frame appended after others is opened by a "#" line, which ends the frame before.
    const bool separate = append && fileExists(name);
    return writeBuffered(name, append ? "a+" : "w", [&](OutBuffer& out) {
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

int MpxFrameFile::writeBinary(const char* path, bool append, const void* data, uint64_t byteCount)
{
    const std::string name = path ? path : "";
    File file(name, append ? "a+b" : "wb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if ((byteCount && (!data || std::fwrite(data, 1, byteCount, file.get()) != byteCount)) || file.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    return 0;
}

int MpxFrameFile::writeBinarySparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                    uint32_t width, uint32_t height)
{
    if (!isTextType(type))
        return -1;
    const std::string name = path ? path : "";
    return writeBuffered(name, append ? "a+b" : "wb", [&](OutBuffer& out) {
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

// ---- data readers ---------------------------------------------------------------------------

int MpxFrameFile::readBinary(const char* path, int64_t start, void* buffer, uint64_t bufferSize)
{
    const std::string name = path ? path : "";
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (start > 0 && std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    if (bufferSize && std::fread(buffer, 1, bufferSize, file.get()) != bufferSize) {
        if (std::ferror(file.get()))
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    return 0;
}

int MpxFrameFile::readBinarySparse(const char* path, bool xy, int64_t start, int64_t end, void* buffer,
                                   uint64_t bufferSize, uint32_t type, uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    const uint64_t elementSize = type < DT_UNKNOWN ? sizeofType[type] : 0;
    const uint64_t pixels = uint64_t(width) * height;
    if (!isTextType(type) || pixels * elementSize > bufferSize)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (start < 0 || std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), start < 0 ? "negative offset" : sysError());
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    const uint64_t record = (xy ? 8 : 4) + elementSize;
    if (end < start || uint64_t(end - start) % record != 0)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    uint64_t remaining = uint64_t(end - start) / record;
    std::vector<uint8_t> chunk(record * 4096);
    auto* target = static_cast<uint8_t*>(buffer);
    while (remaining > 0) {
        const uint64_t batch = std::min<uint64_t>(remaining, 4096);
        if (std::fread(chunk.data(), record, batch, file.get()) != batch) {
            if (std::ferror(file.get()))
                return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        }
        for (uint64_t k = 0; k < batch; ++k) {
            const uint8_t* at = chunk.data() + k * record;
            uint32_t first = 0, second = 0;
            std::memcpy(&first, at, 4);
            uint64_t index = first;
            if (xy) {
                std::memcpy(&second, at + 4, 4);
                if (first >= width || second >= height)
                    return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                                    "invalid xy coordinate (exceeding frame dimension)");
                index = first + uint64_t(width) * second;
            } else if (index >= pixels) {
                return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                                "invalid xy coordinate (exceeding frame dimension)");
            }
            std::memcpy(target + index * elementSize, at + record - elementSize, elementSize);
        }
        remaining -= batch;
    }
    return 0;
}

int MpxFrameFile::readAsciiSparse(const char* path, bool xy, int64_t start, void* buffer, uint64_t bufferSize,
                                  uint32_t type, uint32_t width, uint32_t height)
{
    const std::string name = path ? path : "";
    const uint64_t elementSize = type < DT_UNKNOWN ? sizeofType[type] : 0;
    const uint64_t pixels = uint64_t(width) * height;
    if (!isTextType(type) || pixels * elementSize > bufferSize)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    if (start <= 0) {
        const int c = std::fgetc(file.get());
        if (c == EOF) {
            if (std::ferror(file.get()))
                return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
            return 0;
        }
        if (c != '#')
            std::rewind(file.get());
    } else if (std::fseek(file.get(), static_cast<long>(start + 1), SEEK_SET) != 0) {
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    }

    TextReader in(file.get());
    auto* target = static_cast<uint8_t*>(buffer);
    std::string field;
    uint8_t element[8];
    for (;;) {
        in.skipSpace();
        // The next frame's "#" or the end of the file ends this frame.
        if (in.peek() == EOF || in.peek() == '#')
            break;
        uint32_t coordinates[2] = {0, 0};
        const int wanted = xy ? 2 : 1;
        for (int k = 0; k < wanted; ++k) {
            if (!in.token(field, kMaxNumberText) || !parseValue(field, DT_U32, &coordinates[k]))
                return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        }
        if (!in.token(field, kMaxNumberText) || !parseValue(field, type, element))
            return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        uint64_t index = coordinates[0];
        if (xy) {
            if (coordinates[0] >= width || coordinates[1] >= height)
                return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                                "more data in file than frame dimensions");
            index = coordinates[0] + uint64_t(width) * coordinates[1];
        } else if (index >= pixels) {
            return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), "more data in file than frame dimensions");
        }
        std::memcpy(target + index * elementSize, element, elementSize);
    }
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

int MpxFrameFile::readAsciiMatrix(const char* path, int64_t start, void* buffer, uint32_t type, uint32_t width,
                                  uint32_t height)
{
    if (!isTextType(type))
        return ZV_ERR_BAD_BIN_SETTINGS;
    const std::string name = path ? path : "";
    File file(name, "r");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (start > 0 && std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    const uint64_t expected = uint64_t(width) * height;
    const uint64_t elementSize = sizeofType[type];
    auto* target = static_cast<uint8_t*>(buffer);
    TextReader in(file.get());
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
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, "Format of ASCII file \"%s\" is invalid (read: %llu items, expected: %llu items)",
                        name.c_str(), static_cast<unsigned long long>(read), static_cast<unsigned long long>(expected));
    }
    return 0;
}

int MpxFrameFile::loadData(const char* dataPath, uint32_t type, uint32_t format, int64_t start, int64_t end,
                           Buffer<uint8_t>& buffer, uint32_t width, uint32_t height)
{
    const std::string name = dataPath ? dataPath : "";
    const uint64_t pixels = uint64_t(width) * height;
    if (readSize(type) == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    if (!fitsInFrame(width, height, readSize(type)))
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    const uint64_t bytes = pixels * readSize(type);
    const int64_t size = fileSize(name);
    if (size < 0)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (end < 0)
        end = size;
    if (start < 0 || start > end || end > size)
        return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
    const bool binary = (format & kFormatKindMask) == kFormatBinary;
    const bool sparse = (format & (kFormatSparseX | kFormatSparseXY)) != 0;
    const bool xy = (format & kFormatSparseXY) != 0;
    // Data that cannot hold the frame are refused before its buffer is allocated: dense
    // binary needs every byte, an ASCII matrix at least a digit and a separator a pixel
    // (its items are then only counted, for the message).
    const uint64_t available = uint64_t(end - start);
    if (!sparse && binary && bytes > available)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    if (!sparse && !binary && pixels > 0 && 2 * pixels - 1 > available) {
        int rc = readAsciiMatrix(name.c_str(), start, nullptr, type, width, height);
        return rc != 0 ? rc : logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    try {
        buffer.resize(bytes);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Memory allocation of %llu bytes failed.", static_cast<unsigned long long>(bytes));
    }
    if (binary) {
        if (sparse)
            return readBinarySparse(name.c_str(), xy, start, end, buffer.data, buffer.size, type, width, height);
        return readBinary(name.c_str(), start, buffer.data, buffer.size);
    }
    if (sparse) {
        // An empty frame inside a multi-frame file: its data are nothing, and the "#" that
        // follows belongs to the next frame.
        if (end == start && end < size) {
            if (buffer.size)
                std::memset(buffer.data, 0, buffer.size);
            return 0;
        }
        return readAsciiSparse(name.c_str(), xy, start, buffer.data, buffer.size, type, width, height);
    }
    return readAsciiMatrix(name.c_str(), start, buffer.data, type, width, height);
}

// ---- recognising files without descriptor ---------------------------------------------------

namespace {

// Reads the whole file: binary when it holds a byte no ASCII frame holds, floating when it
// holds '.', 'E' or 'e'. 0; -1010, -1011.
int scanContent(const std::string& name, bool* binary, bool* floating, uint64_t* total, bool quiet)
{
    auto fail = [&](int code, const char* format, auto... args) {
        return quiet ? code : MpxFrameFile::logError(code, format, args...);
    };
    File file(name, "rb");
    if (!file)
        return fail(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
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
    std::vector<uint8_t> block(4096);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        *total += n;
        for (size_t i = 0; i < n && !*binary; ++i) {
            const uint8_t what = allowed[block[i]];
            *binary = what == 0;
            *floating = *floating || what == 2;
        }
        if (n < block.size())
            break;
    }
    if (std::ferror(file.get()))
        return fail(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

} // namespace

int MpxFrameFile::detectType(const char* path, uint32_t* kind, uint32_t* type, uint64_t pixelCount, bool quiet)
{
    const std::string name = path ? path : "";
    bool binary = false, floating = false;
    uint64_t total = 0;
    int rc = scanContent(name, &binary, &floating, &total, quiet);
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
            return quiet ? ZV_ERR_OPERATION_FAILED : logError(ZV_ERR_OPERATION_FAILED, "%s", kUnexpected);
        return 0;
    }
    *kind = kFormatAscii;
    *type = floating ? DT_DOUBLE : DT_U32;
    return 0;
}

int MpxFrameFile::getLineItemsCount(FILE* stream, uint32_t* count)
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

int MpxFrameFile::getLinesCount(const char* path, uint64_t* count)
{
    if (!path)
        return -1;
    File file(path, "rb");
    if (!file)
        return -1;
    std::vector<char> block(16384);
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

namespace {

// Scans the remaining lines of a sparse file for their first `fields` unsigned numbers,
// up to the end or a blank line, keeping the largest of each. 0, or -1 when a line yields
// no field.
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

int MpxFrameFile::getSparseDim(FILE* stream, uint32_t* width, uint32_t* height)
{
    uint64_t largest[2] = {0, 0};
    if (!stream || scanSparseLines(stream, 2, largest) != 0)
        return -1;
    *width = static_cast<uint32_t>(std::min<uint64_t>(largest[0] + 1, std::numeric_limits<uint32_t>::max()));
    *height = static_cast<uint32_t>(std::min<uint64_t>(largest[1] + 1, std::numeric_limits<uint32_t>::max()));
    return 0;
}

int MpxFrameFile::getSparseDim(FILE* stream, uint64_t* count)
{
    uint64_t largest[2] = {0, 0};
    if (!stream || scanSparseLines(stream, 1, largest) != 0)
        return -1;
    *count = largest[0] + 1;
    return 0;
}

int MpxFrameFile::guessFileType(const char* path, uint32_t* format, uint32_t* type, uint32_t* width,
                                uint32_t* height, bool quiet)
{
    const std::string name = path ? path : "";
    auto fail = [&](int code, const char* fmt, auto... args) { return quiet ? code : logError(code, fmt, args...); };
    // Without a descriptor a binary file cannot be read whatever its size would type it as.
    bool binary = false, floating = false;
    uint64_t total = 0;
    int rc = scanContent(name, &binary, &floating, &total, quiet);
    if (rc != 0)
        return rc;
    *type = floating ? DT_DOUBLE : DT_U32;
    if (binary)
        return fail(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(),
                    "cannot read binary data file without corresponding description file");
    File file(name, "rb");
    if (!file)
        return fail(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    uint32_t items = 0;
    if (getLineItemsCount(file.get(), &items) != 0)
        return fail(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), "it is not ASCII matrix");
    auto roundUp = [](uint64_t n) { return (n + 255) / 256 * 256; };
    uint64_t w = 0, h = 0;
    uint32_t sparseBit = 0;
    if (items == 3 || items == 2) {
        // The first line is a pixel like the others: the size must cover it too.
        std::rewind(file.get());
        if (items == 3) {
            uint32_t maxX = 0, maxY = 0;
            if (getSparseDim(file.get(), &maxX, &maxY) != 0)
                return fail(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), "it is not ASCII matrix");
            w = roundUp(maxX);
            h = roundUp(maxY);
            sparseBit = kFormatSparseXY;
        } else {
            uint64_t n = 0;
            if (getSparseDim(file.get(), &n) != 0)
                return fail(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), "it is not ASCII matrix");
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
        return fail(ZV_ERR_OPERATION_FAILED, "%s", kUnexpected);
    } else {
        uint64_t lines = 0;
        if (getLinesCount(path, &lines) != 0)
            return fail(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
        w = items;
        h = lines;
    }
    if (!fitsInFrame(w, h, readSize(*type)))
        return fail(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), "more data in file than frame dimensions");
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    *format = kFormatAscii | sparseBit;
    return 0;
}

// ---- whole frames ---------------------------------------------------------------------------

int MpxFrameFile::save(const char* path, const void* data, uint32_t type, uint32_t flags, uint32_t width,
                       uint32_t height, const MetaDataMap& metaData)
{
    if (!path || !*path)
        return logError(ZV_ERR_INVALID_ARG, "Invalid file name");
    if (type >= DT_UNKNOWN)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", type);
    const std::string dataPath = path;
    const std::string descPath = dataPath + ".dsc";
    const std::string indexPath = dataPath + ".idx";
    const bool ascii = (flags & kSaveAscii) != 0;
    const bool sparse = (flags & (ZV_FRAMESAVE_SPARSEX | ZV_FRAMESAVE_SPARSEXY)) != 0;
    const bool xy = (flags & ZV_FRAMESAVE_SPARSEXY) != 0;
    const bool append = (flags & kSaveAppend) != 0;
    const bool withDesc = (flags & ZV_FRAMESAVE_NODSC) == 0;
    const uint64_t bytes = uint64_t(width) * height * sizeofType[type];
    if (bytes && !data)
        return logError(ZV_ERR_INVALID_ARG, "Frame data cannot be NULL");
    // Types a writer cannot write are refused before anything is written.
    if (ascii && !sparse && !isTextType(type))
        return -4;
    if (sparse && !isTextType(type))
        return -1;

    AppendSnapshot snap;
    uint32_t descFlags = flags;
    IndexItem record;
    bool recordDue = false;
    if (append) {
        snap.active = true;
        snap.indexSize = fileSize(indexPath);
        if (fileExists(dataPath)) {
            snap.dataSize = fileSize(dataPath);
            if (snap.dataSize < 0)
                return logError(ZV_ERR_SEEK_FILE, kSeekFailed, dataPath.c_str(), sysError());
            snap.descSize = fileSize(descPath);
            if (snap.descSize < 0)
                return logError(ZV_ERR_SEEK_FILE, kSeekFailed, descPath.c_str(), sysError());
            if (withDesc) {
                File desc(descPath, "rb");
                char head[10];
                const size_t n = desc ? std::fread(head, 1, sizeof(head), desc.get()) : 0;
                snap.header.assign(head, n);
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

    createDirectories(dataPath);
    if (withDesc) {
        int rc = writeDesc(descPath.c_str(), descFlags, type, width, height, metaData);
        if (rc != 0) {
            // The kind and header checks fail before anything is written; only a failed
            // write has something to undo.
            if (rc != ZV_ERR_INVALID_ARG && rc != ZV_ERR_FILE_FORMAT)
                rollBack(snap, dataPath, descPath, indexPath, withDesc);
            return rc;
        }
    }

    int rc = 0;
    if (ascii)
        rc = sparse ? writeAsciiSparse(path, append, xy, data, type, width, height)
                    : writeAsciiMatrix(path, append, data, type, width, height);
    else
        rc = sparse ? writeBinarySparse(path, append, xy, data, type, width, height)
                    : writeBinary(path, append, data, bytes);
    if (rc != 0) {
        rollBack(snap, dataPath, descPath, indexPath, withDesc);
        return rc;
    }
    if (recordDue) {
        rc = updateIndexFile(path, record);
        if (rc != 0) {
            rollBack(snap, dataPath, descPath, indexPath, withDesc);
            return ZV_ERR_WRITE_FILE;
        }
    }
    return 0;
}

int MpxFrameFile::load(const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type, uint32_t* width,
                       uint32_t* height, MetaDataMap& metaData)
{
    const std::string name = path ? path : "";
    std::string dataPath, descPath, indexPath;
    getFileNames(path, dataPath, descPath, indexPath);

    uint32_t count = 0;
    bool countKnown = false;
    if (!descPath.empty()) {
        if (getFrameCount(descPath.c_str(), &count) != 0)
            return -1;
        countKnown = true;
    }
    if (index != 0 || !indexPath.empty() || count >= 2) {
        if (indexPath.empty())
            return logError(ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no index file)",
                            static_cast<int>(index), name.c_str());
        if (descPath.empty())
            return logError(ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no dsc file)",
                            static_cast<int>(index), name.c_str());
    }
    if (!indexPath.empty()) {
        const int64_t size = fileSize(indexPath);
        if (size < 0)
            return logError(ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
        const uint64_t records = uint64_t(size) / sizeof(IndexItem);
        // A partial record is a torn append, not a frame.
        if (uint64_t(size) % sizeof(IndexItem) != 0 || (countKnown && records + 1 != count))
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        if (!countKnown)
            count = static_cast<uint32_t>(std::min<uint64_t>(records + 1, std::numeric_limits<uint32_t>::max()));
    }
    if (!descPath.empty() && index >= count)
        return logError(ZV_ERR_INVALID_ARG,
                        "Invalid frame index (%d) for file \"%s\". File contains %d frames. ",
                        static_cast<int>(index), name.c_str(), static_cast<int>(count));

    uint32_t format = 0;
    int64_t start = 0;
    int64_t end = -1; // the end of the data file
    if (descPath.empty() && indexPath.empty()) {
        *width = 0;
        *height = 0;
        int rc = guessFileType(path, &format, type, width, height, false);
        if (rc != 0)
            return rc;
    } else {
        IndexItem first, last;
        if (!indexPath.empty()) {
            int rc = getIndexItem(indexPath.c_str(), index, &first, &last);
            if (rc != 0)
                return rc;
        }
        int rc = readDesc(descPath.c_str(), index, first.descOffset, &format, type, width, height, metaData);
        if (rc != 0)
            return rc;
        start = first.dataOffset;
        // A frame before the last ends where the next begins, even at 0 (an empty first
        // frame); only the last frame runs to the end of the file.
        if (index + 1 < count)
            end = last.dataOffset;
    }
    if (dataPath.empty())
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), std::strerror(ENOENT));
    return loadData(dataPath.c_str(), *type, format, start, end, buffer, *width, *height);
}

} // namespace zv
