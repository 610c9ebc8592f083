// An X-ray source inside a hardware library: the operations of IDevXray, in the same order
// after those of IHwDev. The core passes every call through unchanged, from any thread and
// without a lock, so the library serialises its own access.
#pragma once

#include "zv/IHwDev.h"

// Hardware events of X-ray sources (first argument of the event function); the value is the
// library's and reaches the core device's listeners unchanged.
#define ZV_HWEVT_XRAY_READY   0 // the source is ready
#define ZV_HWEVT_XRAY_ON      2 // X-rays switched on or off
#define ZV_HWEVT_XRAY_VOLTSET 4 // the voltage reached its set value
#define ZV_HWEVT_XRAY_CURRSET 5 // the current reached its set value

namespace zv {

// No virtual destructor: the library releases its devices with destroy().
class IHwDevXray : public IHwDev {
public:
    virtual int turnXrayOn() = 0;
    virtual int turnXrayOff() = 0;
    virtual int setVoltage(double voltage) = 0;
    virtual int setCurrent(double current) = 0;
    virtual bool isXrayOn() const = 0;
    virtual bool isInterlockOn() const = 0;
    virtual double voltage() const = 0;
    virtual double current() const = 0;
    virtual double voltageMonitor() const = 0;
    virtual double currentMonitor() const = 0;
    virtual int status() const = 0;
    virtual double temperature() const = 0;
    virtual double minVoltage() const = 0;
    virtual double maxVoltage() const = 0;
    virtual double minCurrent() const = 0;
    virtual double maxCurrent() const = 0;

protected:
    ~IHwDevXray() = default;
};

} // namespace zv
