// Small byte-string routines shared by the core, the settings stores, the INI reader and the
// libraries. Texts are plain bytes: no routine knows about encodings, and every comparison is
// byte-wise and case-sensitive. All functions are stateless and safe from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define ZV_PRINTF_LIKE(fmtIdx, argIdx) __attribute__((format(printf, fmtIdx, argIdx)))
#else
#define ZV_PRINTF_LIKE(fmtIdx, argIdx)
#endif

namespace str {

// Text returned by format() when the platform formatter keeps failing (an encoding error or
// a result beyond what it can report); retrying with larger buffers would never end.
inline constexpr const char* kFormatFailedText = "<format error>";

// printf-style formatting into a standard string of any length (512-byte start, grown until
// the text fits). Returns kFormatFailedText after a bounded number of formatter failures.
std::string format(const char* fmt, ...) ZV_PRINTF_LIKE(1, 2);

// The same over an argument list that the caller started (and ends).
std::string formatV(const char* fmt, va_list args);

// The same with a format held in a standard string. The arguments are not checked at compile
// time here, so prefer a literal format where there is one.
std::string formatUnchecked(const char* fmt, ...);
template <typename S, typename... Args>
    requires std::is_same_v<std::remove_cvref_t<S>, std::string>
std::string format(S&& fmt, Args... args)
{
    return formatUnchecked(fmt.c_str(), args...);
}

// Splits text at every occurrence of any one of the separator's characters. skipEmpty drops empty parts; maxParts (0 = no limit) makes the part that
// reaches the limit take the rest of the text unchanged. An empty text gives one empty part
// (none with skipEmpty).
std::vector<std::string> split(const std::string& text, const std::string& separator, bool skipEmpty = false,
                               uint32_t maxParts = 0);

// The texts with the separator between them; the empty list gives the empty text.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

// Reads one value of T the way a formatted stream extraction does ("C" number format, leading
// white space skipped). Non-strict: the number at the start of the text is enough. Strict:
// the number must be the whole text (trailing blanks fail too). Returns def on failure.
template <typename T>
T toNumDef(const std::string& text, T def, bool strict = false)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (in.fail())
        return def;
    if (strict && !in.eof() && in.peek() != std::char_traits<char>::eof())
        return def;
    return value;
}

// Like toNumDef without a default: returns the value read (or a zero value) and sets *error,
// when error is not null, to 0 on success, to 1 when no number could be read (not strict)
// and to -1 when the text is not wholly a number (strict). Callers test for non-zero.
template <typename T>
T toNum(const std::string& text, int* error = nullptr, bool strict = true)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    int err = 0;
    if (in.fail())
        err = strict ? -1 : 1;
    else if (strict && !in.eof() && in.peek() != std::char_traits<char>::eof())
        err = -1;
    if (error)
        *error = err;
    return err ? T{} : value;
}

// Reads hexadecimal digits (either case, no "0x" prefix) up to the first other character; a
// leading "-" negates for signed T. Returns def when there is no digit at all or when the
// value does not fit T. Zeros before another character count as the number 0 ("0x1F" is 0).
template <typename T>
T fromHexDef(const std::string& text, T def)
{
    static_assert(std::is_integral_v<T>, "fromHexDef reads integers");
    using U = std::make_unsigned_t<T>;
    size_t pos = 0;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (!text.empty() && text[0] == '-') {
            negative = true;
            pos = 1;
        }
    }
    bool anyDigit = false;
    while (pos < text.size() && text[pos] == '0') {
        anyDigit = true;
        ++pos;
    }
    // Magnitude limit: for a negative signed value one more than the positive maximum.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<T>::max()) + 1
                                    : uint64_t(std::numeric_limits<T>::max());
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            break;
        anyDigit = true;
        if (value > (limit - digit) / 16)
            return def;
        value = value * 16 + digit;
    }
    if (!anyDigit)
        return def;
    if (negative)
        return T(U(0) - U(value)); // two's complement wrap of the magnitude, well defined
    return T(value);
}

// Eight upper-case hexadecimal digits of the value, most significant first.
std::string toHex(uint32_t value);

// The number form of the instruments' text protocol: a hexadecimal text of 2 to 8 digits
// and even length. Leading zeros are skipped; the digits that follow are read up to the
// first other character ("12zz" gives 0x12). 0 for a text too short, too long or of odd
// length, for all zeros, and when the first significant character is not a hex digit.
uint32_t hexToUnsigned(const std::string& text);

// Replaces every occurrence of what by with, never searching inside an inserted replacement.
// An empty search text changes nothing. Always returns 0.
int32_t replace(std::string& text, const std::string& what, const std::string& with);

// True when searched occurs in text (an empty searched text does). Both must be non-null.
bool contains(const char* text, const char* searched);

// The text from the delimiter to the end: from its first occurrence (lastChar false) or from
// the last character that is any of its characters (lastChar true); the delimiter itself is
// kept with includeDelimiter. Returns the whole text when the delimiter is empty, longer than
// the text or not found.
std::string substrFrom(const std::string& text, const std::string& delimiter, bool includeDelimiter = false,
                       bool lastChar = false);

// Removes the characters of chars (non-null) from the end, then from the start of text.
std::string trim(std::string text, const char* chars);

// Percent-encoding for a URL query: letters, digits and "-._~" stay, every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string encodeInUrl(const std::string& text);

// A numbered file name next to path: path's directory and stem, the prefix, the integer part
// of value zero-padded to at least digits, then "p" and the first seven decimal digits of the
// fraction without trailing zeros when there is a fraction, the suffix and path's extension.
// Null prefix or suffix means empty. "/d/scan.zmf", 12.05, 3 gives "/d/scan012p05.zmf".
std::string getFileNameIdxDecimal(const std::string& path, double value, int digits, const char* prefix = nullptr,
                                  const char* suffix = nullptr);

} // namespace str
