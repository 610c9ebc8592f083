// The chip and flags with which the family controllers read and write the device threshold:
// chip 0 for a one-chip device and all chips otherwise; keV when every chip is calibrated,
// else relative for several chips, else DAC steps.
#pragma once

#include <QDoubleSpinBox>
#include <QString>

#include <cstdint>
#include <mutex>

#include "zv/IMpxDacs.h"

namespace PluginDevhelm {

inline int thresholdChipFor(uint32_t chipCount) { return chipCount >= 2 ? ZV_CHIP_ALL : 0; }

inline unsigned thresholdFlagsFor(bool calibrated, uint32_t chipCount)
{
    if (calibrated)
        return ZV_THLFLG_ENERGY;
    return chipCount >= 2 ? ZV_THLFLG_RELATIVE : ZV_THLFLG_NONE;
}

// The unit of a threshold box follows the same rule: keV when calibrated, else DAC steps (the
// same step on every chip when relative). The box shows it as its suffix; the tool tip says what
// the value means, unless the box has a tool tip of its own (given with ownToolTip).
inline void showThresholdUnit(QDoubleSpinBox* box, bool calibrated, uint32_t chipCount, const QString& name,
                              bool ownToolTip = false)
{
    box->setSuffix(calibrated ? QStringLiteral(" keV") : QStringLiteral(" DAC"));
    if (ownToolTip)
        return;
    if (calibrated)
        box->setToolTip(QStringLiteral("%1 in keV (the chips' energy calibration)").arg(name));
    else if (chipCount >= 2)
        box->setToolTip(QStringLiteral("%1 in DAC steps, relative: the same shift on every chip").arg(name));
    else
        box->setToolTip(QStringLiteral("%1 in DAC steps (no energy calibration)").arg(name));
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

// A threshold asked for while a run goes on waits here until the device reports a finished
// acquisition (or the run ends); a later request replaces a waiting one. The GUI thread asks,
// the acquisition and event threads apply, so every step is under the lock.
class HeldThreshold
{
public:
    // Whether a run goes on (set by the acquisition thread around the run).
    void setRunning(bool running)
    {
        std::lock_guard<std::mutex> hold(lock);
        runs = running;
    }
    // True when value must wait: a run goes on, so it is kept instead.
    bool holdWhileRunning(double value)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!runs)
            return false;
        held = value;
        waiting = true;
        return true;
    }
    // The waiting value, taken (false when none waits).
    bool take(double* value)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!waiting)
            return false;
        waiting = false;
        *value = held;
        return true;
    }
    bool isWaiting()
    {
        std::lock_guard<std::mutex> hold(lock);
        return waiting;
    }

private:
    std::mutex lock;
    bool runs = false;
    bool waiting = false;
    double held = 0;
};

} // namespace PluginDevhelm
