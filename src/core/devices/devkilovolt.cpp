/*
 * Forwards the calls of a bias source to its hardware library through hwKilovolt, a link that runs
 * the call while the hardware can be reached and yields a fallback otherwise. The operations that
 * change something log the removal in that case; the readings other than getPolarity return their
 * fallback without logging. Closing uses the base's hwDev link instead, after the base's own
 * close.
 */
#include "devices/devkilovolt.h"

#include "zverrors.h"

namespace zv {

DevKilovolt::DevKilovolt(IHwDevKilovolt* hwDev) : InstrumentDev<IDevKilovolt>(hwDev), hwKilovolt(*this, hwDev)
{
    listenToHardware();
}

DevKilovolt::~DevKilovolt()
{
    Dev::closeDevice();
    // Hardware that was handed back belongs to its library alone, so it is not closed from here.
    if (hwDev.unchecked() && !hardwareGone())
        hwDev.unchecked()->closeDevice();
}

int DevKilovolt::closeDevice()
{
    Dev::closeDevice();
    // The 0 lets closing succeed when the hardware is already out of reach.
    return hwDev.with([](IHwDev* hw) { return hw->closeDevice(); }, 0);
}

// The base handler is not called either, so its status handling does not run for this device.
void DevKilovolt::onHwEventFunc(uint32_t, long) {}

// The calls below check nothing and convert nothing: channels, limits and units are the
// hardware library's.

int DevKilovolt::setVoltage(uint32_t channel, double voltage)
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->setVoltage(channel, voltage); }, [this] { return logRemovedError(); });
}
double DevKilovolt::voltage(uint32_t channel)
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->voltage(channel); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
uint64_t DevKilovolt::count() const
{
    // The result is unsigned and carries no error code: unreachable hardware counts as 0.
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->count(); }, uint64_t(0));
}
double DevKilovolt::voltageSense(uint32_t channel)
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->voltageSense(channel); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevKilovolt::currentSense(uint32_t channel)
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->currentSense(channel); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
// A pixel device that attaches this source copies this limit and maxVoltage into its own bias
// range, and its setBias clamps to them.
double DevKilovolt::minVoltage(uint32_t channel) const
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->minVoltage(channel); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
double DevKilovolt::maxVoltage(uint32_t channel) const
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->maxVoltage(channel); }, static_cast<double>(ZV_ERR_DEVICE_BUSY));
}
bool DevKilovolt::isSensorRefreshSupported() const
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->isSensorRefreshSupported(); }, false);
}
int DevKilovolt::doSensorRefresh()
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->doSensorRefresh(); }, [this] { return logRemovedError(); });
}
int DevKilovolt::sensorRefreshString(IString* text) const
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->sensorRefreshString(text); }, ZV_ERR_DEVICE_BUSY);
}
int DevKilovolt::setSensorRefresh(const char* text)
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->setSensorRefresh(text); }, [this] { return logRemovedError(); });
}
int DevKilovolt::getPolarity()
{
    return hwKilovolt.with([&](IHwDevKilovolt* hw) { return hw->getPolarity(); }, [this] { return logRemovedError(); });
}

} // namespace zv
