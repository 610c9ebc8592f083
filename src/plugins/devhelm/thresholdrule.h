// The chip and flags with which the family controllers read and write the device threshold:
// chip 0 for a one-chip device and all chips otherwise; keV when every chip is calibrated,
// else relative for several chips, else DAC steps.
#pragma once

#include <cstdint>

#include "zv/IMpxDacs.h"

namespace PluginDevhelm {

inline int thresholdChipFor(uint32_t chipCount) { return chipCount >= 2 ? ZV_CHIP_ALL : 0; }

inline unsigned thresholdFlagsFor(bool calibrated, uint32_t chipCount)
{
    if (calibrated)
        return ZV_THLFLG_ENERGY;
    return chipCount >= 2 ? ZV_THLFLG_RELATIVE : ZV_THLFLG_NONE;
}

// Every chip reports a threshold calibration (true for no chips or no device); the count is
// read again after each chip.
template <typename Device>
bool everyChipCalibrated(Device* dev)
{
    for (uint32_t chip = 0; dev && chip < dev->chipCount(); ++chip)
        if (!dev->isThresholdCalibrated(int(chip)))
            return false;
    return true;
}

} // namespace PluginDevhelm
