#include "strutils.h"
#include "cnumbers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace str {

namespace {

// An encoding error never goes away with a larger buffer, and a text beyond what vsnprintf
// can report (INT_MAX) is nothing a caller wants: give up after this many failed attempts.
constexpr int kMaxFormatErrors = 8;

std::string vformat(const char* fmt, va_list args)
{
    if (!fmt)
        return kFormatFailedText;
    std::string result(512, '\0');
    int errors = 0;
    const cnum::Scope numbers;
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(result.data(), result.size(), fmt, copy);
        va_end(copy);
        if (n >= 0 && size_t(n) < result.size()) {
            result.resize(size_t(n));
            return result;
        }
        if (n >= 0) {
            result.resize(size_t(n) + 1);
        } else {
            if (++errors >= kMaxFormatErrors)
                return kFormatFailedText;
            result.resize(result.size() * 2);
        }
    }
}

// Clamps a double to the range of T before converting; NaN gives 0.
template <typename T>
T clampToInt(double v)
{
    if (std::isnan(v))
        return 0;
    if (v <= double(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // max() of a 64-bit type is not exactly representable; compare against 2^63 (or 2^64).
    if (v >= std::ldexp(1.0, std::numeric_limits<T>::digits))
        return std::numeric_limits<T>::max();
    return T(v);
}

} // namespace

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

std::string formatV(const char* fmt, va_list args)
{
    return vformat(fmt, args);
}

std::string formatUnchecked(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string result = vformat(fmt, args);
    va_end(args);
    return result;
}

std::vector<std::string> split(const std::string& text, const std::string& separator, bool skipEmpty,
                               uint32_t maxParts)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t found = text.find_first_of(separator, pos);
        std::string part = text.substr(pos, found == std::string::npos ? std::string::npos : found - pos);
        if (!skipEmpty || !part.empty())
            parts.push_back(std::move(part));
        if (found == std::string::npos)
            break;
        // Every separator character ends a part on its own, so several-character separators
        // mean "any of these" (blanks and tabs, for instance), never a sequence.
        pos = found + 1;
        if (maxParts != 0 && parts.size() == size_t(maxParts) - 1) {
            parts.push_back(text.substr(pos));
            break;
        }
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += separator;
        result += parts[i];
    }
    return result;
}

std::string toHex(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", value);
    return buf;
}

uint32_t hexToUnsigned(const std::string& text)
{
    if (text.size() < 2 || text.size() > 8 || text.size() % 2 != 0)
        return 0;
    size_t pos = 0;
    while (pos < text.size() && text[pos] == '0')
        ++pos;
    uint32_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            break;
        value = value << 4 | digit;
    }
    return value;
}

int32_t replace(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return 0;
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
    return 0;
}

bool contains(const char* text, const char* searched)
{
    return std::strstr(text, searched) != nullptr;
}

std::string substrFrom(const std::string& text, const std::string& delimiter, bool includeDelimiter, bool lastChar)
{
    if (delimiter.empty() || delimiter.size() > text.size())
        return text;
    size_t found = lastChar ? text.find_last_of(delimiter) : text.find(delimiter);
    if (found == std::string::npos)
        return text;
    size_t from = includeDelimiter ? found : found + delimiter.size();
    if (from > text.size())
        from = text.size();
    return text.substr(from);
}

std::string trim(std::string text, const char* chars)
{
    size_t end = text.find_last_not_of(chars);
    if (end == std::string::npos)
        return std::string();
    text.erase(end + 1);
    text.erase(0, text.find_first_not_of(chars));
    return text;
}

std::string encodeInUrl(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", unsigned(c));
            out += buf;
        }
    }
    return out;
}

std::string getFileNameIdxDecimal(const std::string& path, double value, int digits, const char* prefix,
                                  const char* suffix)
{
    size_t slash = path.find_last_of('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    bool hasExt = dot != std::string::npos && dot >= nameStart;
    std::string stemPath = hasExt ? path.substr(0, dot) : path;
    std::string ext = hasExt ? path.substr(dot) : std::string();

    double intPart = std::trunc(value);
    long long whole = clampToInt<long long>(intPart);
    // Seven decimals of the fraction, truncated; the fraction of an infinite or huge value
    // is meaningless and clamps like the integer part.
    double frac = std::isfinite(value) ? std::fabs(value - intPart) : 0.0;
    long long fracDigits = clampToInt<long long>(frac * 10000000.0);
    if (fracDigits > 9999999)
        fracDigits = 9999999;
    if (digits < 0)
        digits = 0;

    std::string result = stemPath;
    result += prefix ? prefix : "";
    result += format("%0*lld", digits, whole);
    if (fracDigits != 0) {
        std::string fracText = format("%07lld", fracDigits);
        fracText.erase(fracText.find_last_not_of('0') + 1);
        result += "p";
        result += fracText;
    }
    result += suffix ? suffix : "";
    result += ext;
    return result;
}

} // namespace str
