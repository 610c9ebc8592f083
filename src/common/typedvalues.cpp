#include "typedvalues.h"
#include "cnumbers.h"

#include "exactdouble.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>
#include <type_traits>

const char* const typeNames[13] = {"char", "byte",   "i16",  "u16",    "i32",   "u32",   "i64",
                                   "u64",  "float",  "double", "bool", "string", "uknown"};

const uint64_t sizeofType[12] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

_DataType getTypeFromStr(const char* name)
{
    if (!name)
        return DT_UNKNOWN;
    for (uint32_t i = 0; i < DT_UNKNOWN; ++i) {
        if (std::strcmp(name, typeNames[i]) == 0)
            return _DataType(i);
    }
    if (std::strcmp(name, "uchar") == 0)
        return DT_CHAR;
    return DT_UNKNOWN;
}

namespace {

// Copies text up to its zero byte, at most room characters, and terminates it.
void copyText(const char* text, char* buffer, uint64_t room)
{
    uint64_t n = 0;
    if (text) {
        while (n < room && text[n] != '\0')
            ++n;
        std::memcpy(buffer, text, n);
    }
    buffer[n] = '\0';
}

// Appends one formatted element at *used. Returns false when the text is full: the element
// was cut, the room is used up exactly, or the formatter failed.
template <typename... Args>
bool appendElement(char* buffer, uint64_t room, uint64_t& used, const char* fmt, Args... args)
{
    uint64_t left = room - used + 1; // the terminating zero has its own byte
    const cnum::Scope numbers;
    int n = std::snprintf(buffer + used, left, fmt, args...);
    if (n < 0) {
        buffer[used] = '\0';
        return false;
    }
    if (uint64_t(n) >= left) {
        used = room;
        return false;
    }
    used += uint64_t(n);
    return used < room;
}

} // namespace

size_t formatDoubleExact(char* out, size_t size, double value)
{
    if (!out || size == 0)
        return 0;
    char text[64];
    const cnum::Scope numbers;
    int n = std::snprintf(text, sizeof text, value < 0.00001 ? "%.8g" : "%f", value);
    // Infinities and NaN have one text form whatever the precision.
    if (n > 0 && size_t(n) < sizeof text && std::isfinite(value) && cnum::toDouble(text, nullptr) != value)
        n = std::snprintf(text, sizeof text, "%.17g", value);
    if (n < 0 || size_t(n) >= sizeof text) {
        // "%f" of a huge finite value needs more room than the 17 digits do.
        n = std::snprintf(text, sizeof text, "%.17g", value);
    }
    const size_t length = n < 0 ? 0 : std::min(size_t(n), size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return length;
}

namespace {

template <typename T, typename P>
void printElements(const void* values, uint64_t count, char* buffer, uint64_t room, const char* fmt)
{
    const T* v = static_cast<const T*>(values);
    uint64_t used = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!appendElement(buffer, room, used, fmt, P(v[i])))
            break;
    }
}

void printDoubles(const double* v, uint64_t count, char* buffer, uint64_t room, bool precise)
{
    uint64_t used = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const char* fmt = !precise ? "%.5g " : (v[i] < 0.00001 ? "%.8g " : "%f ");
        if (!appendElement(buffer, room, used, fmt, v[i]))
            break;
    }
}

void printBools(const int32_t* v, uint64_t count, char* buffer, uint64_t room)
{
    uint64_t used = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!appendElement(buffer, room, used, "%s ", v[i] ? "TRUE" : "FALSE"))
            break;
    }
}

// The C library parsers the element readers use: each skips white space and a sign, and
// saturates values beyond its result type; an element reader cuts integers to its width.
struct SignedText {
    using Raw = long long;
    static Raw parse(const char* pos, char** end) { return std::strtoll(pos, end, 10); }
};

struct UnsignedText {
    using Raw = unsigned long long;
    static Raw parse(const char* pos, char** end) { return std::strtoull(pos, end, 10); }
};

// strtof rounds once to single precision and gives +-HUGE_VALF beyond its range, so no
// out-of-range double reaches a float conversion.
struct FloatText {
    using Raw = float;
    static Raw parse(const char* pos, char** end) { return cnum::toFloat(pos, end); }
};

struct DoubleText {
    using Raw = double;
    static Raw parse(const char* pos, char** end) { return cnum::toDouble(pos, end); }
};

// Reads one number at *pos and moves *pos behind it.
template <typename Text>
bool readNumber(const char*& pos, typename Text::Raw& out)
{
    char* end = nullptr;
    errno = 0;
    out = Text::parse(pos, &end);
    if (end == pos)
        return false;
    pos = end;
    return true;
}

bool readSigned(const char*& pos, long long& out)
{
    return readNumber<SignedText>(pos, out);
}

// Reads count numbers into values; the element that cannot be read becomes 0 and ends the
// reading with -1.
template <typename T, typename Text>
int readElements(void* values, uint64_t count, const char* text)
{
    T* v = static_cast<T*>(values);
    const char* pos = text;
    for (uint64_t i = 0; i < count; ++i) {
        typename Text::Raw x;
        if (!readNumber<Text>(pos, x)) {
            v[i] = 0;
            return -1;
        }
        if constexpr (std::is_integral_v<T>) {
            // Keep the low bits: the element width cuts the value like a C cast would.
            v[i] = T(static_cast<std::make_unsigned_t<T>>(static_cast<unsigned long long>(x)));
        } else {
            v[i] = x;
        }
    }
    return 0;
}

int readBools(void* values, uint64_t count, const char* text)
{
    int32_t* v = static_cast<int32_t*>(values);
    const char* pos = text;
    while (*pos && std::isspace(static_cast<unsigned char>(*pos)))
        ++pos;
    bool numeric = std::isdigit(static_cast<unsigned char>(*pos)) ||
                   ((*pos == '-' || *pos == '+') && std::isdigit(static_cast<unsigned char>(pos[1])));
    if (numeric) {
        for (uint64_t i = 0; i < count; ++i) {
            long long x = 0;
            if (!readSigned(pos, x))
                x = 0;
            v[i] = int32_t(uint32_t(static_cast<unsigned long long>(x)));
        }
        return 0;
    }
    for (uint64_t i = 0; i < count && *pos; ++i) {
        if (strncasecmp(pos, "false", 5) == 0)
            v[i] = 0;
        else if (strncasecmp(pos, "true", 4) == 0)
            v[i] = 1;
        else
            return -1;
        while (*pos && !std::isspace(static_cast<unsigned char>(*pos)))
            ++pos;
        while (*pos && std::isspace(static_cast<unsigned char>(*pos)))
            ++pos;
    }
    return 0;
}

} // namespace

int getStringFromData(_DataType type, const void* values, uint64_t count, char* buffer, uint64_t size, bool precise)
{
    if (size == 0 || !buffer)
        return -1;
    buffer[size - 1] = '\0';
    buffer[0] = '\0';
    const uint64_t room = size - 1;
    if (!values)
        return 0;

    switch (type) {
    case DT_STRING:
        copyText(static_cast<const char*>(values), buffer, room);
        return 0;
    case DT_CHAR:
        copyText(static_cast<const char*>(values), buffer, count < room ? count : room);
        return 0;
    default:
        break;
    }
    if (count == 0 || room == 0)
        return 0;

    switch (type) {
    case DT_BYTE:
        printElements<uint8_t, unsigned>(values, count, buffer, room, "%hhu ");
        break;
    case DT_I16:
        printElements<int16_t, int>(values, count, buffer, room, "%hd ");
        break;
    case DT_U16:
        printElements<uint16_t, unsigned>(values, count, buffer, room, "%hu ");
        break;
    case DT_I32:
        printElements<int32_t, int>(values, count, buffer, room, "%d ");
        break;
    case DT_U32:
        printElements<uint32_t, unsigned>(values, count, buffer, room, "%u ");
        break;
    case DT_U64:
        printElements<uint64_t, unsigned long long>(values, count, buffer, room, "%llu ");
        break;
    case DT_FLOAT:
        printElements<float, double>(values, count, buffer, room, precise ? "%f " : "%.5g ");
        break;
    case DT_DOUBLE:
        printDoubles(static_cast<const double*>(values), count, buffer, room, precise);
        break;
    case DT_BOOL:
        printBools(static_cast<const int32_t*>(values), count, buffer, room);
        break;
    default: // DT_I64 has no text form; unknown codes print nothing
        break;
    }
    return 0;
}

int getDataFromString(_DataType type, void* values, uint64_t count, const char* text)
{
    if (!text)
        return -1;
    if (count == 0)
        return 0;
    if (!values)
        return -1;
    if (type == DT_CHAR || type == DT_STRING) {
        char* out = static_cast<char*>(values);
        uint64_t n = 0;
        while (n < count && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
        if (n < count)
            std::memset(out + n, 0, count - n);
        return 0;
    }
    if (type == DT_I64 || type >= DT_UNKNOWN)
        return -1;

    switch (type) {
    case DT_BYTE:
        return readElements<uint8_t, SignedText>(values, count, text);
    case DT_I16:
        return readElements<int16_t, SignedText>(values, count, text);
    case DT_I32:
        return readElements<int32_t, SignedText>(values, count, text);
    case DT_U16:
        return readElements<uint16_t, UnsignedText>(values, count, text);
    case DT_U32:
        return readElements<uint32_t, UnsignedText>(values, count, text);
    case DT_U64:
        return readElements<uint64_t, UnsignedText>(values, count, text);
    case DT_FLOAT:
        return readElements<float, FloatText>(values, count, text);
    case DT_DOUBLE:
        return readElements<double, DoubleText>(values, count, text);
    case DT_BOOL:
        return readBools(values, count, text);
    default:
        return -1;
    }
}

namespace base64 {

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
struct DTable {
    int32_t v[256];
    constexpr DTable() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(a[i])] = i;
    }
};
constexpr DTable kTable;
} // namespace

// Filled from the constexpr table so it is ready before any other static initialiser runs.
#define ZV_B64_ROW(i)                                                                                                  \
    kTable.v[i], kTable.v[i + 1], kTable.v[i + 2], kTable.v[i + 3], kTable.v[i + 4], kTable.v[i + 5],                  \
        kTable.v[i + 6], kTable.v[i + 7], kTable.v[i + 8], kTable.v[i + 9], kTable.v[i + 10], kTable.v[i + 11],        \
        kTable.v[i + 12], kTable.v[i + 13], kTable.v[i + 14], kTable.v[i + 15]
const int32_t base64_dtable[256] = {ZV_B64_ROW(0),   ZV_B64_ROW(16),  ZV_B64_ROW(32),  ZV_B64_ROW(48),
                                    ZV_B64_ROW(64),  ZV_B64_ROW(80),  ZV_B64_ROW(96),  ZV_B64_ROW(112),
                                    ZV_B64_ROW(128), ZV_B64_ROW(144), ZV_B64_ROW(160), ZV_B64_ROW(176),
                                    ZV_B64_ROW(192), ZV_B64_ROW(208), ZV_B64_ROW(224), ZV_B64_ROW(240)};
#undef ZV_B64_ROW

uint64_t getEncodedStreamLength(uint64_t byteCount)
{
    return (byteCount + 2) / 3 * 4;
}

uint64_t getDecodedStreamLength(const std::string& text)
{
    uint64_t n = text.size();
    if (n < 4)
        return 0;
    uint64_t len = n / 4 * 3;
    if (text[n - 2] == '=')
        len -= 2;
    else if (text[n - 1] == '=')
        len -= 1;
    return len;
}

int encode(const std::string& input, std::string& output)
{
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t n = input.size();
    const size_t start = output.size();
    // Written in place into a buffer sized once, so large buffers cost one pass.
    output.resize(start + getEncodedStreamLength(n));
    char* out = output.data() + start;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t g = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[(g >> 18) & 0x3F];
        *out++ = alphabet[(g >> 12) & 0x3F];
        *out++ = alphabet[(g >> 6) & 0x3F];
        *out++ = alphabet[g & 0x3F];
    }
    if (n - i == 1) {
        uint32_t g = uint32_t(in[i]) << 16;
        *out++ = alphabet[(g >> 18) & 0x3F];
        *out++ = alphabet[(g >> 12) & 0x3F];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        uint32_t g = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        *out++ = alphabet[(g >> 18) & 0x3F];
        *out++ = alphabet[(g >> 12) & 0x3F];
        *out++ = alphabet[(g >> 6) & 0x3F];
        *out++ = '=';
    }
    // The padding rule is "up to a multiple of four of the whole output"; an output that
    // did not start empty may need more.
    while (output.size() % 4 != 0)
        output += '=';
    return 0;
}

int decode(const std::string& input, std::string& output)
{
    const size_t start = output.size();
    // Line breaks make the real count smaller, never larger, than 3 per 4 characters.
    output.resize(start + input.size() / 4 * 3 + 3);
    unsigned char* out = reinterpret_cast<unsigned char*>(output.data() + start);
    unsigned char* const outBegin = out;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
    const size_t n = input.size();
    size_t i = 0;
    uint32_t bits = 0;
    int nbits = 0;
    int result = 0;
    for (;;) {
        // Whole groups of four alphabet characters, the bulk of any block; line ends, padding
        // and damage drop to the character-wise path below.
        if (nbits == 0) {
            while (i + 4 <= n) {
                int32_t a = kTable.v[in[i]], b = kTable.v[in[i + 1]], c = kTable.v[in[i + 2]], d = kTable.v[in[i + 3]];
                if ((a | b | c | d) < 0)
                    break;
                uint32_t g = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
                out[0] = static_cast<unsigned char>(g >> 16);
                out[1] = static_cast<unsigned char>(g >> 8);
                out[2] = static_cast<unsigned char>(g);
                out += 3;
                i += 4;
            }
        }
        if (i >= n)
            break;
        unsigned char c = in[i++];
        if (c == '\n' || c == '\r')
            continue;
        int32_t v = kTable.v[c];
        if (v < 0) {
            // "=" is the padding that ends the data; anything else means the text is damaged.
            if (c != '=')
                result = -1;
            break;
        }
        bits = (bits << 6) | uint32_t(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            *out++ = static_cast<unsigned char>((bits >> nbits) & 0xFF);
        }
    }
    output.resize(start + size_t(out - outBegin));
    return result;
}

int64_t encodeToFile(const void* bytes, uint64_t count, std::ofstream& stream, uint64_t lineLength)
{
    // A line length of 0 would divide by zero when placing line feeds.
    if (!stream.is_open() || !bytes || count == 0 || lineLength == 0)
        return -1;
    std::string text;
    encode(std::string(static_cast<const char*>(bytes), count), text);
    // Whole lines at a time; a line feed follows every full line, so the last one only when
    // the length is a multiple of the line length.
    for (uint64_t pos = 0; pos < text.size(); pos += lineLength) {
        uint64_t len = std::min<uint64_t>(lineLength, text.size() - pos);
        stream.write(text.data() + pos, std::streamsize(len));
        if (len == lineLength)
            stream.put('\n');
    }
    // A full disk must not pass for a written block.
    if (stream.fail())
        return -1;
    return int64_t(text.size());
}

int64_t decodeFromFile(std::ifstream& stream, uint64_t limit, void* destination, uint64_t destinationSize,
                       uint64_t /*unused*/)
{
    if (!stream.is_open() || !destination || limit == 0 || destinationSize == 0)
        return -1;
    std::string text;
    std::streambuf* buf = stream.rdbuf();
    // Character by character through the buffer (the stream's own get() per byte is slow);
    // the stream's state ends up as get() would leave it.
    while (stream.good()) {
        int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            stream.setstate(std::ios::eofbit | std::ios::failbit);
            break;
        }
        // The character after the limit is consumed and dropped: readers rely on the line
        // end behind a block being gone.
        if (text.size() >= limit)
            break;
        if (c == '\n' || c == '\r')
            continue;
        text += char(c);
    }
    std::string data;
    if (decode(text, data) != 0)
        return -1;
    if (data.size() > destinationSize)
        return -1;
    std::memcpy(destination, data.data(), data.size());
    return int64_t(data.size());
}

} // namespace base64
