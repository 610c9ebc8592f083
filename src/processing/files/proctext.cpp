/*
 * Formats, parses and trims text for callers that need the same result whatever the user's
 * language settings, each function standing alone.
 */
#include "proctext.h"
#include "cnumbers.h"

#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

std::string formatTextV(const char* format, va_list args)
{
    const cnum::Scope numbers;
    std::vector<char> buffer(512);
    for (;;) {
        va_list copy;
        // vsnprintf uses up the argument list it is given, so each pass takes a fresh copy.
        va_copy(copy, args);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n < 0) {
            if (buffer.size() > (size_t(1) << 24))
                return std::string();
            buffer.resize(buffer.size() * 2);
        } else if (size_t(n) >= buffer.size()) {
            // n leaves out the closing zero: 512 characters do not fit the first 512 bytes, and
            // the second pass gets 513.
            buffer.resize(size_t(n) + 1);
        } else {
            return std::string(buffer.data(), size_t(n));
        }
    }
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatTextV(format, args);
    va_end(args);
    return text;
}

namespace {

template <typename T>
T extract(const std::string& text, T def)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    // "12abc" gives 12; a number too large for T fails as well and gives def.
    return in.fail() ? def : value;
}

} // namespace

int toNumDef(const std::string& text, int def)
{
    return extract<int>(text, def);
}

double toNumDef(const std::string& text, double def)
{
    return extract<double>(text, def);
}

std::string trim(std::string text, const char* chars)
{
    if (!chars || !*chars)
        return text;
    const size_t last = text.find_last_not_of(chars);
    if (last == std::string::npos)
        return std::string();
    text.erase(last + 1);
    // A character outside chars is known to remain here, so the search cannot return npos.
    text.erase(0, text.find_first_not_of(chars));
    return text;
}
