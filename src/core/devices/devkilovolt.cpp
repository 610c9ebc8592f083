#include "devices/devkilovolt.h"

namespace zv {

DevKilovolt::DevKilovolt(IHwDevKilovolt* hwDev) : InstrumentDev<IDevKilovolt>(hwDev), hwKilovolt(hwDev)
{
    listenToHardware();
}

DevKilovolt::~DevKilovolt()
{
    Dev::closeDevice();
    if (hwDev)
        hwDev->closeDevice();
}

int DevKilovolt::closeDevice()
{
    Dev::closeDevice();
    return hwDev ? hwDev->closeDevice() : 0;
}

void DevKilovolt::onHwEventFunc(uint32_t, long) {}

// The calls below check nothing and convert nothing: channels, limits and units are the
// hardware library's.

int DevKilovolt::setVoltage(uint32_t channel, double voltage) { return hwKilovolt->setVoltage(channel, voltage); }
double DevKilovolt::voltage(uint32_t channel) { return hwKilovolt->voltage(channel); }
uint64_t DevKilovolt::count() const { return hwKilovolt->count(); }
double DevKilovolt::voltageSense(uint32_t channel) { return hwKilovolt->voltageSense(channel); }
double DevKilovolt::currentSense(uint32_t channel) { return hwKilovolt->currentSense(channel); }
double DevKilovolt::minVoltage(uint32_t channel) const { return hwKilovolt->minVoltage(channel); }
double DevKilovolt::maxVoltage(uint32_t channel) const { return hwKilovolt->maxVoltage(channel); }
bool DevKilovolt::isSensorRefreshSupported() const { return hwKilovolt->isSensorRefreshSupported(); }
int DevKilovolt::doSensorRefresh() { return hwKilovolt->doSensorRefresh(); }
int DevKilovolt::sensorRefreshString(IString* text) const { return hwKilovolt->sensorRefreshString(text); }
int DevKilovolt::setSensorRefresh(const char* text) { return hwKilovolt->setSensorRefresh(text); }
int DevKilovolt::getPolarity() { return hwKilovolt->getPolarity(); }

} // namespace zv
