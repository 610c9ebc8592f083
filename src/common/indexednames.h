// Names of numbered entries as the suite writes them, prefix + "%d" ("Device0", "Mask12"):
// stored lists are walked by the names present this way rather than by a stored count that a
// damaged or hand-edited file may have made huge.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace str {

// The number n of such a name (the prefix in any letter case, n in decimal without sign or
// leading zeros, at most INT32_MAX): "Device12" with "Device" gives 12. -1 for any other name.
inline int64_t indexedNameNumber(const char* name, const char* prefix)
{
    if (!name || !prefix)
        return -1;
    const size_t length = std::strlen(prefix);
    if (strncasecmp(name, prefix, length) != 0)
        return -1;
    const char* digits = name + length;
    const size_t n = std::strlen(digits);
    if (n == 0 || n > 10 || (n > 1 && digits[0] == '0') || std::strspn(digits, "0123456789") != n)
        return -1;
    const long long value = std::atoll(digits);
    return value <= INT32_MAX ? value : -1;
}

} // namespace str
