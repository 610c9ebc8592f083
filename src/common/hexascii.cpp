/*
 * Decodes pairs of hexadecimal digits into bytes: hexToAscii takes each digit through hexDigit,
 * whose -1 marks a non-digit.
 */
#include "hexascii.h"

namespace str {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string hexToAscii(const std::string& text)
{
    std::string out;
    if (text.size() % 2 != 0)
        return out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        // The whole pair is passed over, so later pairs stay aligned: "G14C" gives "L".
        if (high < 0)
            continue;
        const int low = hexDigit(text[i + 1]);
        const int value = low < 0 ? high : high * 16 + low;
        if (value != 0)
            out.push_back(char(value));
    }
    return out;
}

} // namespace str
