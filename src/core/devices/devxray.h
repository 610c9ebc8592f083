// An X-ray source (device type 12).
#pragma once

#include "devices/devinstrument.h"
#include "zv/IDevXray.h"
#include "zv/IHwDevXray.h"

namespace zv {

class DevXray : public InstrumentDev<IDevXray> {
public:
    // The hardware device belongs to its library.
    explicit DevXray(IHwDevXray* hwDev);
    // Stops the status thread and closes the hardware device.
    ~DevXray() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    // The base's close, then the hardware device's; its result.
    int closeDevice() override;
    // The source's state events with the library's value, then the base's status handling.
    void onHwEventFunc(uint32_t event, long value) override;

    int turnXrayOn() override;
    int turnXrayOff() override;
    int setVoltage(double voltage) override;
    int setCurrent(double current) override;
    bool isXrayOn() const override;
    bool isInterlockOn() const override;
    double voltage() const override;
    double current() const override;
    double voltageMonitor() const override;
    double currentMonitor() const override;
    int status() const override;
    double temperature() const override;
    double minVoltage() const override;
    double maxVoltage() const override;
    double minCurrent() const override;
    double maxCurrent() const override;

private:
    HwLink<IHwDevXray> hwXray;
    uint32_t evtXrayOn = 0;
    uint32_t evtReady = 0;
    uint32_t evtVoltageSet = 0;
    uint32_t evtCurrentSet = 0;
};

} // namespace zv
