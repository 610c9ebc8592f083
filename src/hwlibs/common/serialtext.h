#pragma once
// The serial number a board or instrument reports as text, as the number devices list.

#include <cstdint>
#include <string>

// Decimal digits only and at most 32 bits; anything else (signs, blanks, letters, a value out
// of range) is not a number and gives 0.
inline uint32_t serialNumberOf(const std::string& text)
{
    if (text.empty())
        return 0;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + uint64_t(c - '0');
        if (n > UINT32_MAX)
            return 0;
    }
    return uint32_t(n);
}
