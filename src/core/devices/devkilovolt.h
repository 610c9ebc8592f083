// A high-voltage bias source (device type 14). Pixel devices may take their sensor bias
// from it (ExtBiasSerial).
#pragma once

#include "devices/devinstrument.h"
#include "zv/IDevKilovolt.h"
#include "zv/IHwDevKilovolt.h"

namespace zv {

class DevKilovolt : public InstrumentDev<IDevKilovolt> {
public:
    // The hardware device belongs to its library.
    explicit DevKilovolt(IHwDevKilovolt* hwDev);
    // Stops the status thread and closes the hardware device.
    ~DevKilovolt() override;

    int deviceType() override { return ZV_DEVTYPE_HVSOURCE; }
    // The base's close, then the hardware device's; its result.
    int closeDevice() override;
    // A bias source reports nothing the core acts on: every hardware event is dropped.
    void onHwEventFunc(uint32_t event, long value) override;

    int setVoltage(uint32_t channel, double voltage) override;
    double voltage(uint32_t channel) override;
    uint64_t count() const override;
    double voltageSense(uint32_t channel) override;
    double currentSense(uint32_t channel) override;
    double minVoltage(uint32_t channel) const override;
    double maxVoltage(uint32_t channel) const override;
    bool isSensorRefreshSupported() const override;
    int doSensorRefresh() override;
    int sensorRefreshString(IString* text) const override;
    int setSensorRefresh(const char* text) override;
    int getPolarity() override;

private:
    HwLink<IHwDevKilovolt> hwKilovolt;
};

} // namespace zv
