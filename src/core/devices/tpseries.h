// The step order of a test-pulse series, shared by the Medipix2/Timepix and Timepix2
// devices: count steps, or with a spacing of 2 or more count rounds over the spacing x
// spacing sub-grid positions (spacingIndex set to each position before its step and moved
// past it after a step that succeeded). The series ends at the first failing step, whose
// code it returns, or as soon as an abort is asked; 0 otherwise. Putting the chips'
// configuration back afterwards is the caller's, on every path.
#pragma once

#include <atomic>
#include <cstdint>

namespace zv {

template <typename Step>
int runTestPulseSeries(uint32_t count, uint32_t spacing, uint32_t& spacingIndex, const std::atomic<bool>& aborting,
                       Step&& step)
{
    int failure = 0;
    if (spacing < 2) {
        for (uint32_t n = 0; n < count && failure == 0 && !aborting; ++n)
            failure = step();
        return failure;
    }
    for (uint32_t n = 0; n < count && failure == 0 && !aborting; ++n) {
        spacingIndex = 0;
        for (uint32_t j = 0; j < spacing * spacing && failure == 0 && !aborting; ++j) {
            spacingIndex = j;
            failure = step();
            if (failure == 0)
                spacingIndex = j + 1;
        }
    }
    return failure;
}

} // namespace zv
