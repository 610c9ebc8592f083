// The display range that the particle viewer and the live preview take from each frame, by
// the number their INI file gives: 0 keeps the range, 1 minimum to maximum, 2 smallest
// non-zero value to maximum, 3 to 6 the fractile pairs 0.001/0.999, 0.005/0.995, 0.01/0.99
// and 0.05/0.95 (256 histogram bins), over the whole frame. Header-only: each plug-in
// compiles its own copy.
#pragma once

#include "zv/IMpxFrame.h"

namespace PluginClickmeter {

// Sets minimum and maximum from the frame by type; false (both untouched) for type 0, an
// unknown type or no frame.
inline bool frameAutoRange(zv::IMpxFrame* frame, int type, double& minimum, double& maximum)
{
    if (!frame)
        return false;
    static constexpr double kFractiles[4][2] = {{0.001, 0.999}, {0.005, 0.995}, {0.01, 0.99}, {0.05, 0.95}};
    switch (type) {
    case 1:
        minimum = frame->min();
        maximum = frame->max();
        return true;
    case 2:
        minimum = frame->minNonZero();
        maximum = frame->max();
        return true;
    case 3:
    case 4:
    case 5:
    case 6:
        minimum = frame->fractile(kFractiles[type - 3][0], 256);
        maximum = frame->fractile(kFractiles[type - 3][1], 256);
        return true;
    default:
        return false;
    }
}

} // namespace PluginClickmeter
