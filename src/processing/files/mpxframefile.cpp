#include "mpxframefile.h"

#include <strings.h>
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

#include "proctext.h"
#include "exactdouble.h"
#include "strutils.h"
#include "typedvalues.h"
#include "zverrors.h"

static_assert(std::endian::native == std::endian::little,
              "frame files hold little-endian numbers and are read and written by plain copies");

thread_local std::string MpxFrameFile::mLastError;

namespace {

// No frame of a detector comes near these (the largest assemblies have some 256 chips of
// 256 x 256 pixels, 2^24 pixels): a size claimed beyond them is a damaged file. They bound
// what a few bytes may ask for, since a sparse frame is allocated whole, whatever it holds.
constexpr uint64_t kMaxFramePixels = uint64_t(1) << 25;
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 28;
// Text items whose count runs past their text are zero-padded; past this they are refused.
constexpr uint64_t kMaxPaddedText = uint64_t(1) << 24;
constexpr int32_t kMaxFrameCount = 999999999;

const char* const kInvalidDsc = "Invalid format of dsc file (%s): %s";
const char* const kInvalidFile = "Invalid file (%s) format (%s)";
const char* const kInconsistent = "Inconsistency between index file and dsc file.";
const char* const kOpenFailed = "Cannot open file \"%s\" (%s)";
const char* const kSeekFailed = "Cannot Seek file \"%s\" (%s)";
const char* const kReadFailed = "Cannot read file \"%s\" (%s)";
const char* const kWriteFailed = "Cannot write to file \"%s\" (%s)";
const char* const kBadItems = "invalid number of items";
const char* const kTooLarge = "more data in file than frame dimensions";

const char* sysError()
{
    return std::strerror(errno ? errno : EIO);
}

// Bytes per pixel of the readable frame types.
uint64_t readSize(_DataType type)
{
    switch (type) {
    case DT_I16: return 2;
    case DT_U32: return 4;
    case DT_U64: return 8;
    case DT_DOUBLE: return 8;
    default: return 0;
    }
}

// Types of the text matrix writer.
bool isMatrixType(_DataType type)
{
    return type == DT_BYTE || type == DT_I16 || type == DT_U16 || type == DT_I32 || type == DT_U32 ||
           type == DT_U64 || type == DT_DOUBLE;
}

// Types of the sparse writers and readers: 1-9 without i64 and float.
bool isSparseType(_DataType type)
{
    return type >= DT_BYTE && type <= DT_DOUBLE && type != DT_I64 && type != DT_FLOAT;
}

bool fitsInFrame(uint64_t width, uint64_t height, uint64_t elementSize)
{
    if (width > UINT32_MAX || height > UINT32_MAX)
        return false;
    const uint64_t pixels = width * height;
    return pixels <= kMaxFramePixels && pixels * elementSize <= kMaxFrameBytes;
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
    return a.size() == std::strlen(b) && strcasecmp(a.c_str(), b) == 0;
}

class File {
public:
    File(const std::string& path, const char* mode) : stream(path.empty() ? nullptr : std::fopen(path.c_str(), mode))
    {
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        if (stream)
            std::fclose(stream);
    }
    explicit operator bool() const { return stream != nullptr; }
    FILE* get() const { return stream; }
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

// Buffered character reader over a stream, with the file position of the next character.
class TextReader {
public:
    TextReader(FILE* stream, int64_t position, size_t chunk = 4096) : stream(stream), buffer(chunk), base(position) {}

    int peek()
    {
        if (pos == length && !fill())
            return EOF;
        return static_cast<unsigned char>(buffer[pos]);
    }
    int get()
    {
        const int c = peek();
        if (c != EOF)
            ++pos;
        return c;
    }
    bool atEnd() { return peek() == EOF; }
    bool failed() const { return std::ferror(stream) != 0; }
    int64_t position() const { return base + int64_t(pos); }

    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
    void skipSpace()
    {
        while (isSpace(peek()))
            ++pos;
    }
    bool expect(const char* text)
    {
        for (; *text; ++text) {
            if (peek() != static_cast<unsigned char>(*text))
                return false;
            ++pos;
        }
        return true;
    }
    // A run of non-space characters after white space; false when empty or longer than max.
    bool token(std::string& out, size_t maxLength)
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
    // Characters before stop (not consumed); false at the end of the data or past maxLength.
    bool until(char stop, std::string& out, size_t maxLength)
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
    bool unsignedNumber(uint64_t& value)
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
    bool signedNumber(int64_t& value)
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

private:
    bool fill()
    {
        base += int64_t(length);
        length = std::fread(buffer.data(), 1, buffer.size(), stream);
        pos = 0;
        return length > 0;
    }

    FILE* stream;
    std::vector<char> buffer;
    int64_t base;
    size_t pos = 0;
    size_t length = 0;
};

constexpr size_t kMaxNumberText = 1024;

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

// A whole data token as a pixel of type.
bool parseValue(const std::string& text, _DataType type, void* element)
{
    const char* begin = text.c_str();
    const auto unsignedText = [](const char* from, char** end) { return std::strtoull(from, end, 10); };
    const auto signedText = [](const char* from, char** end) { return std::strtoll(from, end, 10); };
    const auto doubleText = [](const char* from, char** end) { return std::strtod(from, end); };
    switch (type) {
    case DT_BYTE: return storeParsed<uint8_t>(begin, element, unsignedText);
    case DT_U16: return storeParsed<uint16_t>(begin, element, unsignedText);
    case DT_U32: return storeParsed<uint32_t>(begin, element, unsignedText);
    case DT_U64: return storeParsed<uint64_t>(begin, element, unsignedText);
    case DT_I16: return storeParsed<int16_t>(begin, element, signedText);
    case DT_I32: return storeParsed<int32_t>(begin, element, signedText);
    case DT_DOUBLE: return storeParsed<double>(begin, element, doubleText);
    default: return false;
    }
}

// ---- metadata value texts ---------------------------------------------------------------------

template <typename T, typename Parse>
bool parseList(const char* text, void* storage, uint64_t count, Parse parse)
{
    const char* at = text;
    for (uint64_t i = 0; i < count; ++i) {
        char* end = nullptr;
        const auto v = parse(at, &end);
        if (end == at)
            return false;
        const T value = static_cast<T>(v);
        std::memcpy(static_cast<char*>(storage) + i * sizeof(T), &value, sizeof(T));
        at = end;
    }
    return true;
}

bool parseBools(const char* text, void* storage, uint64_t count)
{
    int first = 0;
    int32_t* out = static_cast<int32_t*>(storage);
    if (std::sscanf(text, "%d", &first) == 1) {
        const char* at = text;
        for (uint64_t i = 0; i < count; ++i) {
            char* end = nullptr;
            const long v = std::strtol(at, &end, 10);
            out[i] = end == at ? 0 : int32_t(v);
            at = end;
        }
        return true;
    }
    const char* at = text;
    for (uint64_t i = 0; i < count; ++i) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (!*at)
            return true;
        size_t n = 0;
        if (strncasecmp(at, "true", 4) == 0) {
            out[i] = 1;
            n = 4;
        } else if (strncasecmp(at, "false", 5) == 0) {
            out[i] = 0;
            n = 5;
        } else {
            return false;
        }
        at += n;
        if (*at && *at != ' ' && *at != '\t')
            return false;
    }
    return true;
}

// Parses the value text of count elements into the item's storage (bytes long). False when a
// number is missing or the type has no text form.
bool parseItemValue(_DataType type, const std::string& text, uint64_t count, void* storage, uint64_t bytes)
{
    const char* t = text.c_str();
    const auto signedText = [](const char* from, char** end) { return std::strtol(from, end, 10); };
    const auto unsignedText = [](const char* from, char** end) { return std::strtoul(from, end, 10); };
    const auto doubleText = [](const char* from, char** end) { return std::strtod(from, end); };
    switch (type) {
    case DT_CHAR:
    case DT_STRING:
        // The whole text up to the item's size: a text item counts 8 bytes an element, so
        // its count alone would keep only its first characters.
        std::memcpy(storage, text.data(), std::min<uint64_t>(bytes, text.size()));
        return true;
    case DT_BYTE: return parseList<uint8_t>(t, storage, count, signedText);
    case DT_I16: return parseList<int16_t>(t, storage, count, signedText);
    case DT_I32: return parseList<int32_t>(t, storage, count, signedText);
    case DT_U16: return parseList<uint16_t>(t, storage, count, unsignedText);
    case DT_U32: return parseList<uint32_t>(t, storage, count, unsignedText);
    case DT_U64: return parseList<uint64_t>(t, storage, count, unsignedText);
    case DT_FLOAT: return parseList<float>(t, storage, count, doubleText);
    case DT_DOUBLE: return parseList<double>(t, storage, count, doubleText);
    case DT_BOOL: return parseBools(t, storage, count);
    default: return false; // i64 has no text form
    }
}

template <typename T>
void appendElements(std::string& out, const void* values, uint64_t count, const char* format)
{
    char piece[64];
    for (uint64_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, static_cast<const char*>(values) + i * sizeof(T), sizeof(T));
        const int n = std::snprintf(piece, sizeof piece, format, v);
        if (n > 0)
            out.append(piece, std::min<size_t>(size_t(n), sizeof piece - 1));
    }
}

// The descriptor text of an item's value, whole whatever its length; empty without one.
std::string itemText(const FrameMetaData* item)
{
    std::string out;
    const _DataType type = item->type();
    if (type >= DT_UNKNOWN || !item->data())
        return out;
    const char* bytes = static_cast<const char*>(item->data());
    const uint64_t count = item->size() / sizeofType[type];
    switch (type) {
    case DT_CHAR: out.assign(bytes, strnlen(bytes, count)); break;
    case DT_STRING: out.assign(bytes, strnlen(bytes, item->size())); break;
    case DT_BYTE: appendElements<unsigned char>(out, bytes, count, "%d "); break;
    case DT_I32: appendElements<int>(out, bytes, count, "%d "); break;
    case DT_I16: appendElements<short>(out, bytes, count, "%hd "); break;
    case DT_U16: appendElements<unsigned short>(out, bytes, count, "%hu "); break;
    case DT_U32: appendElements<unsigned>(out, bytes, count, "%u "); break;
    case DT_U64: appendElements<unsigned long>(out, bytes, count, "%lu "); break;
    case DT_FLOAT: appendElements<float>(out, bytes, count, "%f "); break;
    case DT_DOUBLE: {
        char piece[64];
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, bytes + i * 8, 8);
            // As the core writes them: every value reads back exactly.
            out.append(piece, formatDoubleExact(piece, sizeof piece, v));
            out += ' ';
        }
        break;
    }
    case DT_BOOL:
        for (uint64_t i = 0; i < count; ++i) {
            int32_t v;
            std::memcpy(&v, bytes + i * 4, 4);
            out += v ? "TRUE " : "FALSE ";
        }
        break;
    default: break; // i64: no text form
    }
    return out;
}

void createDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash + 1).c_str(), 0700);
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

int readFrameCount(const std::string& descPath, unsigned& count)
{
    File desc(descPath, "rb");
    if (!desc) {
        count = 0;
        return MpxFrameFile::logError(ZV_ERR_OPEN_FILE, "Cannot open file \"%s\" for reading: %s.", descPath.c_str(),
                                      sysError());
    }
    char letter = 0;
    int32_t frames = 0;
    if (readDescHeader(desc.get(), &letter, &frames) != 0 || frames < 0) {
        count = 1;
        return MpxFrameFile::logError(ZV_ERR_OPEN_FILE,
                                      "Cannot read frame count from file \"%s\", invalid dsc file.", descPath.c_str());
    }
    count = static_cast<unsigned>(frames);
    return 0;
}

class OutBuffer {
public:
    explicit OutBuffer(FILE* stream) : stream(stream) { buffer.resize(1 << 18); }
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

constexpr size_t kMaxValueText = 400;

// The text forms of the writers: "%lf" for doubles, integers in decimal.
template <typename T>
void formatValue(OutBuffer& out, T value)
{
    char* begin = out.tail();
    std::to_chars_result result;
    if constexpr (std::is_same_v<T, double>)
        result = std::to_chars(begin, out.end(), value, std::chars_format::fixed, 6);
    else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>)
        result = std::to_chars(begin, out.end(), static_cast<unsigned>(value));
    else if constexpr (std::is_same_v<T, int16_t>)
        result = std::to_chars(begin, out.end(), static_cast<int>(value));
    else
        result = std::to_chars(begin, out.end(), value);
    out.advance(static_cast<size_t>(result.ptr - begin));
}

template <typename Fn>
bool withPixelType(_DataType type, Fn&& fn)
{
    switch (type) {
    case DT_BYTE: fn.template operator()<uint8_t>(); return true;
    case DT_I16: fn.template operator()<int16_t>(); return true;
    case DT_U16: fn.template operator()<uint16_t>(); return true;
    case DT_I32: fn.template operator()<int32_t>(); return true;
    case DT_U32: fn.template operator()<uint32_t>(); return true;
    case DT_U64: fn.template operator()<uint64_t>(); return true;
    case DT_DOUBLE: fn.template operator()<double>(); return true;
    default: return false;
    }
}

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

template <typename T, typename Put>
bool forEachNonZero(const T* values, unsigned width, unsigned height, Put&& put)
{
    for (unsigned y = 0; y < height; ++y) {
        const T* row = values + uint64_t(y) * width;
        for (unsigned x = 0; x < width; ++x)
            if (!(row[x] == T(0)) && !put(x, y, row[x]))
                return false;
    }
    return true;
}

} // namespace

int MpxFrameFile::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = formatTextV(format, args);
    va_end(args);
    return code;
}

int MpxFrameFile::getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath)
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
    return 0;
}

int MpxFrameFile::strToType(const char* word, _DataType& type)
{
    static const struct {
        const char* name;
        _DataType type;
    } kTypes[] = {{"i16", DT_I16}, {"u32", DT_U32}, {"u64", DT_U64}, {"double", DT_DOUBLE}};
    for (const auto& entry : kTypes)
        if (word && std::strcmp(word, entry.name) == 0) {
            type = entry.type;
            return 0;
        }
    return -1;
}

int MpxFrameFile::strToFormat(const char* word, unsigned& format)
{
    if (!word)
        return -1;
    if (std::strcmp(word, "[X,C]") == 0)
        format = FORMAT_SPARSEX;
    else if (std::strcmp(word, "[X,Y,C]") == 0)
        format = FORMAT_SPARSEXY;
    else if (std::strcmp(word, "matrix") == 0)
        format = 0;
    else
        return -1;
    return 0;
}

int MpxFrameFile::getFrameCount(const char* path, unsigned& count)
{
    const std::string name = path ? path : "";
    std::string descPath = name;
    if (!sameIgnoringCase(extensionOf(name), "dsc")) {
        descPath = name + ".dsc";
        if (!fileExists(descPath)) {
            descPath = withoutExtension(name) + ".dsc";
            if (!fileExists(descPath) && isValidFrameFile(path)) {
                count = 1;
                return 0;
            }
        }
    }
    return readFrameCount(descPath, count);
}

bool MpxFrameFile::isValidFrameFile(const char* path)
{
    std::string dataPath, descPath, indexPath;
    getFileNames(path, dataPath, descPath, indexPath);
    if (!descPath.empty()) {
        unsigned count = 0;
        if (readFrameCount(descPath, count) != 0)
            return false;
        if (count >= 2 && indexPath.empty())
            return false;
    }
    if (!descPath.empty() || !indexPath.empty())
        return true;
    unsigned format = 0, width = 0, height = 0;
    _DataType type = DT_U32;
    return guessFileType(path, format, type, width, height, true) == 0;
}

int MpxFrameFile::getCurrentIndexItem(const char* path, IndexItem& entry)
{
    const std::string name = path ? path : "";
    entry.dataOffset = fileSize(name);
    entry.descOffset = fileSize(name + ".dsc");
    entry.reserved = 0;
    return entry.dataOffset < 0 || entry.descOffset < 0 ? -1 : 0;
}

int MpxFrameFile::updateIndexFile(const char* path, const IndexItem& entry)
{
    const std::string indexPath = std::string(path ? path : "") + ".idx";
    File index(indexPath, "ab");
    if (!index)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
    IndexItem record = entry;
    record.reserved = 0;
    if (std::fwrite(&record, sizeof(record), 1, index.get()) != 1 || index.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, indexPath.c_str(), sysError());
    return 0;
}

int MpxFrameFile::getIndexItem(const char* indexPath, int index, IndexItem& entry, IndexItem& next)
{
    const std::string name = indexPath ? indexPath : "";
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    auto readRecord = [&](int64_t k, IndexItem& out) {
        if (std::fseek(file.get(), long(k * 24), SEEK_SET) != 0)
            return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
        if (std::fread(&out, 24, 1, file.get()) != 1)
            return std::ferror(file.get()) ? logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError()) : 1;
        // Offsets are file sizes: a negative one locates nothing.
        if (out.descOffset < 0 || out.dataOffset < 0)
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        return 0;
    };
    entry = IndexItem();
    if (index > 0) {
        const int rc = readRecord(index - 1, entry);
        if (rc == 1)
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), "record missing");
        if (rc != 0)
            return rc;
    }
    IndexItem following;
    const int rc = readRecord(index < 0 ? 0 : index, following);
    if (rc < 0)
        return rc;
    if (rc == 0)
        next = following;
    return 0;
}

// ---- descriptor -----------------------------------------------------------------------------

int MpxFrameFile::writeDesc(const char* descriptorPath, unsigned flags, _DataType type, unsigned width,
                            unsigned height, FrameMetaDataMap& metaData)
{
    const std::string name = descriptorPath ? descriptorPath : "";
    if (type >= DT_UNKNOWN)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", unsigned(type));
    const bool existing = (flags & SAVE_APPEND) && fileExists(name);
    File desc(name, existing ? "r+b" : "wb");
    if (!desc)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    // The letter follows the kind of the data: a reader takes binary data for text otherwise.
    const char letter = (flags & SAVE_ASCII) ? 'A' : 'B';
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
    if (std::fseek(stream, 0, SEEK_SET) != 0 || std::fprintf(stream, "%c%09d", letter, oldCount + 1) < 0 ||
        std::fseek(stream, 0, SEEK_END) != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    const char* form = (flags & SAVE_SPARSEXY) ? "[X,Y,C]" : (flags & SAVE_SPARSEX) ? "[X,C]" : "matrix";
    if (std::fprintf(stream, "\n[F%d]\n", oldCount) < 0 ||
        std::fprintf(stream, "Type=%s %s width=%u height=%u\n", typeNames[type], form, width, height) < 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    for (const auto& [key, item] : metaData) {
        if (!item || item->type() >= DT_UNKNOWN)
            continue;
        const std::string text = itemText(item);
        if (text.empty())
            continue;
        const unsigned long long count = item->size() / sizeofType[item->type()];
        if (std::fprintf(stream, "\"%s\" (\"%s\"):\n%s[%llu]\n", item->name(), item->desc(), typeNames[item->type()],
                         count) < 0 ||
            std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fputs("\n\n", stream) < 0)
            return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    }
    if (desc.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    return 0;
}

int MpxFrameFile::readDesc(const char* descriptorPath, int index, long long start, long long end, unsigned& format,
                           _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    const std::string name = descriptorPath ? descriptorPath : "";
    File desc(name, "rb");
    if (!desc)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    char line[64];
    if (!std::fgets(line, sizeof line, desc.get()))
        return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    const char letter = line[0];
    if (letter != 'A' && letter != 'B')
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Invalid header");
    if (start != 0 && (start < 0 || std::fseek(desc.get(), long(start), SEEK_SET) != 0))
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), start < 0 ? "negative offset" : sysError());
    TextReader in(desc.get(), std::ftell(desc.get()));

    auto headFailed = [&]() {
        if (in.failed())
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "Frame header reading failed");
    };
    int64_t section = 0;
    uint64_t w = 0, h = 0;
    std::string typeWord, formWord;
    in.skipSpace();
    if (!in.expect("[F") || !in.signedNumber(section) || !in.expect("]"))
        return headFailed();
    in.skipSpace();
    if (!in.expect("Type=") || !in.token(typeWord, 15) || !in.token(formWord, 15))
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
    _DataType frameType = DT_UNKNOWN;
    unsigned layout = 0;
    if (strToType(typeWord.c_str(), frameType) != 0 || strToFormat(formWord.c_str(), layout) != 0 ||
        !fitsInFrame(w, h, readSize(frameType)))
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "invalid frame header");
    format = layout + (letter == 'A' ? FORMAT_ASCII : FORMAT_BINARY);
    type = frameType;
    width = unsigned(w);
    height = unsigned(h);

    // "name" ("description"):\n<type>[<count>]\n<value>\n\n
    const char* message = nullptr;
    bool noItem = false;
    std::string itemName, itemDesc, typeName, text;
    for (;;) {
        in.skipSpace();
        if (in.peek() != '"') {
            noItem = true;
            break;
        }
        in.get();
        int64_t count = 0;
        if (!in.until('"', itemName, 32) || !in.expect("\"")) {
            noItem = true;
            break;
        }
        in.skipSpace();
        if (!in.expect("(\"") || !in.until('"', itemDesc, 256) || !in.expect("\"):")) {
            noItem = true;
            break;
        }
        in.skipSpace();
        if (!in.until('[', typeName, 16) || typeName.empty() || !in.expect("[") || !in.signedNumber(count) ||
            !in.expect("]")) {
            noItem = true;
            break;
        }
        in.skipSpace();
        // The value line is read whole, however long.
        if (!in.until('\n', text, std::numeric_limits<size_t>::max()) && text.empty()) {
            noItem = true;
            break;
        }
        if (text.empty()) {
            noItem = true;
            break;
        }
        in.skipSpace();
        if (itemName.find('\0') != std::string::npos || itemDesc.find('\0') != std::string::npos) {
            message = "Invalid data in desc. file";
            break;
        }
        const _DataType itemType = getTypeFromStr(typeName.c_str());
        if (itemType >= DT_UNKNOWN) {
            message = "Invalid data in desc. file";
            break;
        }
        // A count is the file's claim: one that overflows, or more elements than the text
        // could hold, is refused before anything is allocated.
        const uint64_t elementSize = sizeofType[itemType];
        const bool textual = itemType == DT_CHAR || itemType == DT_STRING;
        if (count < 0 || uint64_t(count) > (UINT64_MAX / 8) ||
            (textual ? uint64_t(count) * elementSize > std::max<uint64_t>(kMaxPaddedText, text.size() + 1)
                     : uint64_t(count) > (text.size() + 1) / 2)) {
            message = "Invalid data in desc. file";
            break;
        }
        const uint64_t bytes = uint64_t(count) * elementSize;
        FrameMetaData* item = nullptr;
        try {
            item = new FrameMetaData(itemName.c_str(), itemDesc.c_str(), itemType, nullptr, bytes);
        } catch (const std::bad_alloc&) {
            return logError(ZV_ERR_NO_MEMORY, "Memory allocation of %u bytes failed.", unsigned(bytes + 80));
        }
        putMetaData(metaData, item);
        if (count > 0 && !parseItemValue(itemType, text, uint64_t(count), item->data(), bytes)) {
            message = "Data conversion error in desc. file";
            break;
        }
    }
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    in.skipSpace();
    if (in.atEnd())
        return 0;
    if (message)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), message);
    if (noItem && end > 0 && in.position() < end)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidDsc, name.c_str(), "invalid format of metaDataute");
    return 0;
}

// ---- data writers ---------------------------------------------------------------------------

int MpxFrameFile::writeAsciiMatrix(const char* path, bool append, void* pixels, unsigned long size, _DataType type,
                                   unsigned width, unsigned height)
{
    if (!isMatrixType(type))
        return ZV_ERR_NOT_SUPPORTED;
    const std::string name = path ? path : "";
    if (!path)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, "", std::strerror(EINVAL));
    if (uint64_t(width) * height * sizeofType[type] > size || (!pixels && width && height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    return writeBuffered(name, append ? "a+" : "w", [&](OutBuffer& out) {
        bool ok = true;
        withPixelType(type, [&]<typename T>() {
            const T* values = static_cast<const T*>(pixels);
            for (uint64_t y = 0; y < height && ok; ++y) {
                const T* row = values + y * width;
                for (unsigned x = 0; x < width; ++x) {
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

int MpxFrameFile::writeAsciiSparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                   _DataType type, unsigned width, unsigned height)
{
    if (!isSparseType(type))
        return -1;
    const std::string name = path ? path : "";
    if (uint64_t(width) * height * sizeofType[type] > size || (!pixels && width && height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    const bool separate = append && fileExists(name);
    return writeBuffered(name, append ? "a+" : "w", [&](OutBuffer& out) {
        if (separate && out.reserve(2)) {
            out.put('#');
            out.put('\n');
        }
        bool ok = true;
        withPixelType(type, [&]<typename T>() {
            ok = forEachNonZero(static_cast<const T*>(pixels), width, height, [&](unsigned x, unsigned y, T value) {
                if (!out.reserve(kMaxValueText + 24))
                    return false;
                char* at = out.tail();
                if (withY) {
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

int MpxFrameFile::writeBinary(const char* path, bool append, const void* pixels, uint64_t byteCount)
{
    const std::string name = path ? path : "";
    File file(name, append ? "a+b" : "wb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if ((byteCount && (!pixels || std::fwrite(pixels, 1, byteCount, file.get()) != byteCount)) || file.close() != 0)
        return logError(ZV_ERR_WRITE_FILE, kWriteFailed, name.c_str(), sysError());
    return 0;
}

int MpxFrameFile::writeBinarySparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                    _DataType type, unsigned width, unsigned height)
{
    if (!isSparseType(type))
        return -1;
    const std::string name = path ? path : "";
    if (uint64_t(width) * height * sizeofType[type] > size || (!pixels && width && height))
        return logError(ZV_ERR_INVALID_ARG, "Frame data of %lu bytes do not hold %ux%u pixels", size, width, height);
    return writeBuffered(name, append ? "a+b" : "wb", [&](OutBuffer& out) {
        bool ok = true;
        withPixelType(type, [&]<typename T>() {
            const size_t record = (withY ? 8 : 4) + sizeof(T);
            ok = forEachNonZero(static_cast<const T*>(pixels), width, height, [&](unsigned x, unsigned y, T value) {
                if (!out.reserve(record))
                    return false;
                char* at = out.tail();
                if (withY) {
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

int MpxFrameFile::readBinary(const char* path, long long offset, void* buffer, uint64_t bufferSize)
{
    const std::string name = path ? path : "";
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (offset > 0 && std::fseek(file.get(), long(offset), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    if (bufferSize && std::fread(buffer, 1, bufferSize, file.get()) != bufferSize) {
        if (std::ferror(file.get()))
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    return 0;
}

int MpxFrameFile::readBinarySparse(const char* path, bool withY, long long offset, long long end, void* buffer,
                                   uint64_t bufferSize, _DataType type, unsigned width, unsigned height)
{
    const std::string name = path ? path : "";
    const uint64_t elementSize = type < DT_UNKNOWN ? sizeofType[type] : 0;
    const uint64_t pixels = uint64_t(width) * height;
    if (!isSparseType(type) || pixels * elementSize > bufferSize)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (offset < 0 || std::fseek(file.get(), long(offset), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), offset < 0 ? "negative offset" : sysError());
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    const uint64_t record = (withY ? 8 : 4) + elementSize;
    if (end < offset || uint64_t(end - offset) % record != 0)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    uint64_t remaining = uint64_t(end - offset) / record;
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
            if (withY) {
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

int MpxFrameFile::readAsciiSparse(const char* path, bool withY, long long offset, void* buffer, uint64_t bufferSize,
                                  _DataType type, unsigned width, unsigned height)
{
    const std::string name = path ? path : "";
    const uint64_t elementSize = type < DT_UNKNOWN ? sizeofType[type] : 0;
    const uint64_t pixels = uint64_t(width) * height;
    if (!isSparseType(type) || pixels * elementSize > bufferSize)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (bufferSize)
        std::memset(buffer, 0, bufferSize);
    int64_t position = 0;
    if (offset <= 0) {
        const int c = std::fgetc(file.get());
        if (c == EOF)
            return std::ferror(file.get()) ? logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError()) : 0;
        if (c != '#')
            std::rewind(file.get());
        else
            position = 1;
    } else if (std::fseek(file.get(), long(offset + 1), SEEK_SET) != 0) {
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    } else {
        position = offset + 1;
    }
    TextReader in(file.get(), position, 1 << 16);
    auto* target = static_cast<uint8_t*>(buffer);
    std::string field;
    uint8_t element[8];
    for (;;) {
        in.skipSpace();
        if (in.peek() == EOF || in.peek() == '#')
            break;
        uint32_t coordinates[2] = {0, 0};
        for (int k = 0; k < (withY ? 2 : 1); ++k)
            if (!in.token(field, kMaxNumberText) || !parseValue(field, DT_U32, &coordinates[k]))
                return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        if (!in.token(field, kMaxNumberText) || !parseValue(field, type, element))
            return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
        uint64_t index = coordinates[0];
        if (withY) {
            if (coordinates[0] >= width || coordinates[1] >= height)
                return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kTooLarge);
            index = coordinates[0] + uint64_t(width) * coordinates[1];
        } else if (index >= pixels) {
            return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kTooLarge);
        }
        std::memcpy(target + index * elementSize, element, elementSize);
    }
    if (in.failed())
        return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

int MpxFrameFile::readAsciiMatrix(const char* path, long long offset, void* buffer, _DataType type, unsigned width,
                                  unsigned height)
{
    if (readSize(type) == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", path ? path : "");
    const std::string name = path ? path : "";
    File file(name, "rb");
    if (!file)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (offset > 0 && std::fseek(file.get(), long(offset), SEEK_SET) != 0)
        return logError(ZV_ERR_SEEK_FILE, kSeekFailed, name.c_str(), sysError());
    const uint64_t expected = uint64_t(width) * height;
    const uint64_t elementSize = readSize(type);
    auto* target = static_cast<uint8_t*>(buffer);
    TextReader in(file.get(), offset > 0 ? offset : 0, 1 << 16);
    std::string field;
    uint8_t scratch[8];
    uint64_t read = 0;
    for (; read < expected; ++read)
        if (!in.token(field, kMaxNumberText) || !parseValue(field, type, target ? target + read * elementSize : scratch))
            break;
    if (read < expected) {
        if (in.failed())
            return logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
        return logError(ZV_ERR_FILE_FORMAT, "Format of ASCII file \"%s\" is invalid (read: %u items, expected: %u items)",
                        name.c_str(), unsigned(read), unsigned(expected));
    }
    return 0;
}

int MpxFrameFile::loadData(const char* path, _DataType type, unsigned format, long long offset, long long end,
                           Buffer<unsigned char>& data, unsigned width, unsigned height)
{
    const std::string name = path ? path : "";
    const uint64_t elementSize = readSize(type);
    if (elementSize == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type to read from file %s", name.c_str());
    if (!fitsInFrame(width, height, elementSize))
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kTooLarge);
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t bytes = pixels * elementSize;
    const int64_t size = fileSize(name);
    if (size < 0)
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    if (end < 0)
        end = size;
    if (offset < 0 || offset > end || end > size)
        return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
    const bool binary = (format & 3) == FORMAT_BINARY;
    const bool sparse = (format & (FORMAT_SPARSEX | FORMAT_SPARSEXY)) != 0;
    const bool withY = (format & FORMAT_SPARSEXY) != 0;
    // Data that cannot hold the frame are refused before its buffer is allocated: dense
    // binary needs every byte, a text matrix at least a digit and a separator a pixel.
    const uint64_t available = uint64_t(end - offset);
    if (!sparse && binary && bytes > available)
        return logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    if (!sparse && !binary && pixels > 0 && 2 * pixels - 1 > available) {
        const int rc = readAsciiMatrix(name.c_str(), offset, nullptr, type, width, height);
        return rc != 0 ? rc : logError(ZV_ERR_FILE_FORMAT, kInvalidFile, name.c_str(), kBadItems);
    }
    try {
        data.resize(bytes);
    } catch (const std::bad_alloc&) {
        return logError(ZV_ERR_NO_MEMORY, "Memory allocation of %u bytes failed.", unsigned(bytes));
    }
    if (binary) {
        if (sparse)
            return readBinarySparse(name.c_str(), withY, offset, end, data.data, data.size, type, width, height);
        return readBinary(name.c_str(), offset, data.data, data.size);
    }
    if (sparse) {
        // An empty frame inside a multi-frame file: the "#" after it belongs to the next one.
        if (end == offset && end < size) {
            if (data.size)
                std::memset(data.data, 0, data.size);
            return 0;
        }
        return readAsciiSparse(name.c_str(), withY, offset, data.data, data.size, type, width, height);
    }
    return readAsciiMatrix(name.c_str(), offset, data.data, type, width, height);
}

// ---- files without descriptor ---------------------------------------------------------------

namespace {

int scanContent(const std::string& name, bool* binary, bool* floating, uint64_t* total, bool quiet)
{
    File file(name, "rb");
    if (!file)
        return quiet ? ZV_ERR_OPEN_FILE : MpxFrameFile::logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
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
    std::vector<uint8_t> block(1 << 16);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        *total += n;
        for (size_t i = 0; i < n && !*binary; ++i) {
            const uint8_t what = allowed[block[i]];
            *binary = what == 0;
            *floating = *floating || what == 2;
        }
        if (n < block.size() || *binary)
            break;
    }
    if (std::ferror(file.get()))
        return quiet ? ZV_ERR_READ_FILE : MpxFrameFile::logError(ZV_ERR_READ_FILE, kReadFailed, name.c_str(), sysError());
    return 0;
}

// Numbers on the current line (runs of digits and + - . E e between blanks). -1 on any other
// character.
int lineItems(FILE* stream, unsigned* count)
{
    unsigned items = 0;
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

int linesCount(const std::string& path, uint64_t* count)
{
    File file(path, "rb");
    if (!file)
        return -1;
    std::vector<char> block(1 << 16);
    uint64_t lines = 0, total = 0;
    char last = '\n';
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), file.get());
        lines += uint64_t(std::count(block.data(), block.data() + n, '\n'));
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

// Largest of the first `fields` numbers of each line, up to the end or a blank line.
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

int MpxFrameFile::detectType(const char* path, unsigned& kind, _DataType& type, uint64_t pixelCount, bool quiet)
{
    const std::string name = path ? path : "";
    bool binary = false, floating = false;
    uint64_t total = 0;
    const int rc = scanContent(name, &binary, &floating, &total, quiet);
    if (rc != 0)
        return rc;
    if (binary) {
        kind = FORMAT_BINARY;
        if (pixelCount && total == 2 * pixelCount)
            type = DT_I16;
        else if (pixelCount && total == 4 * pixelCount)
            type = DT_U32;
        else if (pixelCount && total == 8 * pixelCount)
            type = DT_U64;
        else
            return quiet ? -1018 : logError(-1018, "%s", "Unexpected error during frame operation.");
        return 0;
    }
    kind = FORMAT_ASCII;
    type = floating ? DT_DOUBLE : DT_U32;
    return 0;
}

int MpxFrameFile::guessFileType(const char* path, unsigned& format, _DataType& type, unsigned& width,
                                unsigned& height, bool quiet)
{
    const std::string name = path ? path : "";
    auto fail = [&](int code, const char* what) {
        return quiet ? code : logError(code, kInvalidFile, name.c_str(), what);
    };
    bool binary = false, floating = false;
    uint64_t total = 0;
    const int rc = scanContent(name, &binary, &floating, &total, quiet);
    if (rc != 0)
        return rc;
    type = floating ? DT_DOUBLE : DT_U32;
    if (binary)
        return fail(ZV_ERR_FILE_FORMAT, "cannot read binary data file without corresponding description file");
    File file(name, "rb");
    if (!file)
        return quiet ? ZV_ERR_OPEN_FILE : logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
    unsigned items = 0;
    if (lineItems(file.get(), &items) != 0)
        return fail(ZV_ERR_FILE_FORMAT, "it is not ASCII matrix");
    auto roundUp = [](uint64_t n) { return (n + 255) / 256 * 256; };
    uint64_t w = 0, h = 0;
    unsigned sparseBit = 0;
    if (items == 3 || items == 2) {
        std::rewind(file.get());
        uint64_t largest[2] = {0, 0};
        if (scanSparseLines(file.get(), items == 3 ? 2 : 1, largest) != 0)
            return fail(ZV_ERR_FILE_FORMAT, "it is not ASCII matrix");
        if (items == 3) {
            w = roundUp(largest[0] + 1);
            h = roundUp(largest[1] + 1);
            sparseBit = FORMAT_SPARSEXY;
        } else {
            const uint64_t n = largest[0] + 1;
            uint64_t side = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
            while (side * side < n)
                ++side;
            while (side > 0 && (side - 1) * (side - 1) >= n)
                --side;
            w = h = roundUp(side);
            sparseBit = FORMAT_SPARSEX;
        }
    } else if (items == 0) {
        return quiet ? -1018 : logError(-1018, "%s", "Unexpected error during frame operation.");
    } else {
        uint64_t lines = 0;
        if (linesCount(name, &lines) != 0)
            return quiet ? ZV_ERR_OPEN_FILE : logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), sysError());
        w = items;
        h = lines;
    }
    if (!fitsInFrame(w, h, readSize(type)))
        return fail(ZV_ERR_FILE_FORMAT, kTooLarge);
    width = unsigned(w);
    height = unsigned(h);
    format = FORMAT_ASCII | sparseBit;
    return 0;
}

// ---- whole frames ---------------------------------------------------------------------------

int MpxFrameFile::save(const char* path, void* pixels, _DataType type, unsigned flags, unsigned width,
                       unsigned height, FrameMetaDataMap& metaData)
{
    if (!path || !*path)
        return logError(ZV_ERR_INVALID_ARG, "Invalid file name");
    if (type >= DT_UNKNOWN)
        return logError(ZV_ERR_INVALID_ARG, "Invalid data type (%u)", unsigned(type));
    const std::string dataPath = path;
    const bool ascii = (flags & SAVE_ASCII) != 0;
    const bool sparse = (flags & (SAVE_SPARSEX | SAVE_SPARSEXY)) != 0;
    const bool withY = (flags & SAVE_SPARSEXY) != 0;
    bool append = (flags & SAVE_APPEND) != 0;
    const bool withDesc = (flags & SAVE_NODSC) == 0;
    const uint64_t bytes = uint64_t(width) * height * sizeofType[type];
    if (bytes && !pixels)
        return logError(ZV_ERR_INVALID_ARG, "Frame data cannot be NULL");
    // Types a writer cannot write are refused before the descriptor is written.
    if (ascii && !sparse && !isMatrixType(type))
        return ZV_ERR_NOT_SUPPORTED;
    if (sparse && !isSparseType(type))
        return -1;
    unsigned descFlags = flags;
    IndexItem entry;
    bool entryDue = false;
    if (append && fileExists(dataPath)) {
        if (getCurrentIndexItem(path, entry) != 0)
            return logError(ZV_ERR_SEEK_FILE, kSeekFailed, dataPath.c_str(), sysError());
        entryDue = true;
    } else if (append) {
        // No data file: this frame starts a new set, whatever an earlier set left beside it.
        append = false;
        descFlags &= ~SAVE_APPEND;
        unlink((dataPath + ".idx").c_str());
    }
    createDirectories(dataPath);
    if (withDesc) {
        const int rc = writeDesc((dataPath + ".dsc").c_str(), descFlags, type, width, height, metaData);
        if (rc != 0)
            return rc;
    }
    int rc = 0;
    if (ascii)
        rc = sparse ? writeAsciiSparse(path, append, withY, pixels, bytes, type, width, height)
                    : writeAsciiMatrix(path, append, pixels, bytes, type, width, height);
    else
        rc = sparse ? writeBinarySparse(path, append, withY, pixels, bytes, type, width, height)
                    : writeBinary(path, append, pixels, bytes);
    if (rc == 0 && entryDue)
        updateIndexFile(path, entry);
    return rc;
}

int MpxFrameFile::load(const char* path, unsigned index, Buffer<unsigned char>& data, _DataType& type,
                       unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    const std::string name = path ? path : "";
    std::string dataPath, descPath, indexPath;
    getFileNames(path, dataPath, descPath, indexPath);
    unsigned count = 0;
    bool countKnown = false;
    if (!descPath.empty()) {
        if (getFrameCount(descPath.c_str(), count) != 0)
            return -1;
        countKnown = true;
    }
    if (index != 0 || !indexPath.empty() || count >= 2) {
        if (indexPath.empty())
            return logError(ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no index file)", int(index),
                            name.c_str());
        if (descPath.empty())
            return logError(ZV_ERR_INVALID_ARG, "Cannot open frame %d in file \"%s\" (no dsc file)", int(index),
                            name.c_str());
    }
    if (!indexPath.empty()) {
        const int64_t size = fileSize(indexPath);
        if (size < 0)
            return logError(ZV_ERR_OPEN_FILE, kOpenFailed, indexPath.c_str(), sysError());
        const uint64_t records = uint64_t(size) / 24;
        // A partial record is a torn append, not a frame.
        if (uint64_t(size) % 24 != 0 || (countKnown && records + 1 != count))
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        if (!countKnown)
            count = unsigned(std::min<uint64_t>(records + 1, UINT32_MAX));
    }
    if (!descPath.empty() && index >= count)
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame index (%d) for file \"%s\". File contains %d frames. ",
                        int(index), name.c_str(), int(count));
    unsigned format = 0;
    long long start = 0, end = -1; // -1: the end of the data file
    if (descPath.empty() && indexPath.empty()) {
        width = 0;
        height = 0;
        const int rc = guessFileType(path, format, type, width, height, false);
        if (rc != 0)
            return rc;
    } else {
        IndexItem first, next;
        if (!indexPath.empty()) {
            const int rc = getIndexItem(indexPath.c_str(), int(index), first, next);
            if (rc != 0)
                return rc;
        }
        const long long sectionEnd = index + 1 < count ? next.descOffset : 0;
        if (index + 1 < count && next.descOffset <= first.descOffset)
            return logError(ZV_ERR_FILE_FORMAT, "%s", kInconsistent);
        const int rc = readDesc(descPath.c_str(), int(index), first.descOffset, sectionEnd, format, type, width,
                                height, metaData);
        if (rc != 0)
            return rc;
        start = first.dataOffset;
        // A frame before the last ends where the next begins, even at 0 (an empty first
        // frame); only the last one runs to the end of the file.
        if (index + 1 < count)
            end = next.dataOffset;
    }
    if (dataPath.empty())
        return logError(ZV_ERR_OPEN_FILE, kOpenFailed, name.c_str(), std::strerror(ENOENT));
    return loadData(dataPath.c_str(), type, format, start, end, data, width, height);
}

// ---- ZmfFile --------------------------------------------------------------------------------

namespace {

// Conversions of the typed loaders; doubles out of an integer's range are clamped (NaN 0).
template <typename To, typename From>
To convert(From v)
{
    if constexpr (std::is_floating_point_v<From> && !std::is_floating_point_v<To>) {
        if (std::isnan(v))
            return To(0);
        if (v <= double(std::numeric_limits<To>::lowest()))
            return std::numeric_limits<To>::lowest();
        if (v >= double(std::numeric_limits<To>::max()))
            return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    } else {
        return static_cast<To>(v);
    }
}

template <typename T>
void convertPixels(const unsigned char* from, _DataType type, T* to, uint64_t count)
{
    auto run = [&]<typename F>() {
        const F* source = reinterpret_cast<const F*>(from);
        for (uint64_t i = 0; i < count; ++i)
            to[i] = convert<T>(source[i]);
    };
    switch (type) {
    case DT_I16: run.template operator()<int16_t>(); break;
    case DT_U32: run.template operator()<uint32_t>(); break;
    case DT_U64: run.template operator()<uint64_t>(); break;
    case DT_DOUBLE: run.template operator()<double>(); break;
    default: break;
    }
}

} // namespace

ZmfFile::~ZmfFile()
{
    name.clear();
    frames = 0;
}

int ZmfFile::open(const char* path)
{
    struct stat info;
    if (!path || stat(path, &info) != 0)
        return ZV_ERR_OPEN_FILE;
    name = path;
    frames = 0;
    unsigned count = 0;
    if (MpxFrameFile::getFrameCount(path, count) == 0)
        frames = count;
    return 0;
}

int ZmfFile::close()
{
    name.clear();
    frames = 0;
    return 0;
}

int ZmfFile::loadFrame(unsigned index, Buffer<unsigned char>& data, _DataType& type, unsigned& width,
                       unsigned& height, FrameMetaDataMap& metaData)
{
    return MpxFrameFile::load(name.c_str(), index, data, type, width, height, metaData);
}

int ZmfFile::loadRaw(unsigned index, _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    const int rc = MpxFrameFile::load(name.c_str(), index, pixels, type, width, height, metaData);
    if (rc != 0)
        lastErrorText = MpxFrameFile::mLastError;
    return rc;
}

template <typename T>
int ZmfFile::loadArray(unsigned index, T* data, unsigned width, unsigned height, FrameMetaDataMap& metaData)
{
    _DataType type = DT_UNKNOWN;
    unsigned w = 0, h = 0;
    const int rc = loadRaw(index, type, w, h, metaData);
    if (rc != 0)
        return rc;
    if (w != width || h != height) {
        lastErrorText = "Invalid frame dimensions.";
        return ZV_ERR_INVALID_ARG;
    }
    convertPixels(pixels.data, type, data, uint64_t(w) * h);
    return 0;
}

template <typename T>
int ZmfFile::loadBuffer(unsigned index, Buffer<T>& data, unsigned& width, unsigned& height, FrameMetaDataMap& metaData)
{
    _DataType type = DT_UNKNOWN;
    const int rc = loadRaw(index, type, width, height, metaData);
    if (rc != 0)
        return rc;
    const uint64_t count = uint64_t(width) * height;
    try {
        data.resize(count);
    } catch (const std::bad_alloc&) {
        lastErrorText = str::format("Memory allocation of %llu values failed (%s).", (unsigned long long)count,
                                    name.c_str());
        return ZV_ERR_NO_MEMORY;
    }
    convertPixels(pixels.data, type, data.data, count);
    return 0;
}

int ZmfFile::loadFrameDouble(unsigned index, double* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameI16(unsigned index, short* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameU32(unsigned index, unsigned* data, unsigned width, unsigned height, FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameU64(unsigned index, unsigned long long* data, unsigned width, unsigned height,
                          FrameMetaDataMap& m)
{
    return loadArray(index, data, width, height, m);
}
int ZmfFile::loadFrameDouble(unsigned index, Buffer<double>& data, unsigned& width, unsigned& height,
                             FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameI16(unsigned index, Buffer<short>& data, unsigned& width, unsigned& height, FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameU32(unsigned index, Buffer<unsigned>& data, unsigned& width, unsigned& height,
                          FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}
int ZmfFile::loadFrameU64(unsigned index, Buffer<unsigned long long>& data, unsigned& width, unsigned& height,
                          FrameMetaDataMap& m)
{
    return loadBuffer(index, data, width, height, m);
}

int ZmfFile::saveFrame(void* data, _DataType type, unsigned flags, unsigned width, unsigned height,
                       FrameMetaDataMap& metaData)
{
    const int rc = MpxFrameFile::save(name.c_str(), data, type, flags, width, height, metaData);
    if (rc == 0)
        ++frames;
    return rc;
}
