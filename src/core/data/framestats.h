// The statistics and histogram records a frame caches.
#pragma once

#include <cstdint>

#include "databuff.h"
#include "zv/IMpxFrame.h"

namespace zv {

// Statistics of the pixels of one region. valid says the values match the pixels,
// medianValid the same for the median, which costs extra passes.
struct FrameStats {
    Region region{0, 0, 0, 0};
    double minimum = 0;
    double minimumNonZero = 0;
    double maximum = 0;
    double mean = 0;
    double sum = 0;
    double nonZeroCount = 0;
    double stdDev = 0;
    double median = 0;
    double count = 0;
    bool valid = false;
    bool medianValid = false;

    // Drops the values and both flags; the region stays.
    void reset()
    {
        Region kept = region;
        *this = FrameStats();
        region = kept;
    }
};

// The last computed histogram: bins + 1 counters over [minimum, maximum].
struct HistStats {
    Buffer<double> counters;
    Region region{0, 0, 0, 0};
    double minimum = 0;
    double maximum = 0;
    uint32_t bins = 0;
    double total = 0;

    void reset()
    {
        counters.release();
        region = Region{0, 0, 0, 0};
        minimum = 0;
        maximum = 0;
        bins = 0;
        total = 0;
    }
};

} // namespace zv
