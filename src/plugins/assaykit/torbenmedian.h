// Torben's median: repeated passes over the values, each one halving the range that can hold
// the median, so the values are neither copied nor sorted. Of an even count it gives the lower
// of the two middle values.
#pragma once

#include <cstdint>
#include <vector>

namespace PluginAssaykit {

// The median of count values between min and max (inclusive). visit(fn) hands every value to
// fn as runs: fn(const T* run, uint64_t length), the same values on every pass.
template <typename T, typename Visit>
T torbenMedian(uint64_t count, T min, T max, Visit visit)
{
    if (min == max)
        return min;
    const uint64_t half = (count + 1) / 2;
    uint64_t less = 0, greater = 0, equal = 0;
    T guess = min, maxLess = min, minGreater = max;
    // Each pass moves a bound onto a value strictly inside the range; the cap only stops values
    // that compare unordered (NaN) from spinning.
    for (int pass = 0; pass < 4096; ++pass) {
        guess = (min + max) * 0.5;
        less = greater = equal = 0;
        maxLess = min;
        minGreater = max;
        visit([&](const T* run, uint64_t length) {
            for (uint64_t i = 0; i < length; ++i) {
                const T v = run[i];
                if (v < guess) {
                    ++less;
                    if (v > maxLess)
                        maxLess = v;
                } else if (v > guess) {
                    ++greater;
                    if (v < minGreater)
                        minGreater = v;
                } else {
                    ++equal;
                }
            }
        });
        if (less <= half && greater <= half)
            break;
        if (less > greater)
            max = maxLess;
        else
            min = minGreater;
        // The bound just moved onto the median, and the last counts already say so.
        if (min == max)
            break;
    }
    if (less >= half)
        return maxLess;
    if (less + equal >= half)
        return guess;
    return minGreater;
}

// The median of values, searched between min and max; with min above max the range is taken
// from the values. No values give 0.
template <typename T>
T getMedianTorben(const std::vector<T>& values, T min, T max)
{
    if (values.empty())
        return T(0);
    if (min > max) {
        min = max = values.front();
        for (const T& v : values) {
            if (v < min)
                min = v;
            if (v > max)
                max = v;
        }
    }
    return torbenMedian<T>(uint64_t(values.size()), min, max,
                           [&](auto&& fn) { fn(values.data(), uint64_t(values.size())); });
}

} // namespace PluginAssaykit
