// The plain way to make a frame's histogram, the baseline a frame's own histogram is timed and
// checked against: one loop over the pixels with the frame's bin formula (bin k holds
// minimum + k w <= v < minimum + (k + 1) w, w = (maximum - minimum) / (bins - 1), the maximum
// in the last bin), counts as doubles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zvbench {

template <typename T>
void plainHistogram(const T* values, size_t n, double minimum, double maximum, int bins, double* counts)
{
    std::fill_n(counts, bins, 0.0);
    const double width = (maximum - minimum) / (bins - 1);
    const size_t last = size_t(bins) - 1;
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(values[i]);
        if (minimum <= v && v <= maximum)
            counts[std::min(static_cast<size_t>((v - minimum) / width), last)] += 1;
    }
}

} // namespace zvbench
