// Number conversions shared by the DAC sets.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

namespace zv::dacs {

// x truncated toward zero. Thresholds come from users, files and calibration formulas, so x
// may be far outside int or not a number at all; converting such a double is undefined, so
// those give INT_MIN (not a number, too small) or INT_MAX (too large), which every range
// check then refuses.
inline int truncToInt(double x)
{
    if (std::isnan(x) || x <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (x >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(x);
}

// The largest value of a DAC bits wide.
inline int32_t maxOfBits(int32_t bits)
{
    return (1 << bits) - 1;
}

} // namespace zv::dacs
