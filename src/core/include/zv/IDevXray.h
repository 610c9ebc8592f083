// An X-ray source, as clients see it. Every operation goes to the hardware device unchanged
// and returns its answer; voltages, currents and limits are in the library's units. No
// operation takes a device lock; the hardware library serialises its own access.
#pragma once

#include "zv/IDev.h"

// Fired on the hardware library's thread with the value the library reported.
#define ZV_EVENT_XRAY_STATUS_XRAYON   "XRayStatusXRayON"
#define ZV_EVENT_XRAY_STATUS_READY    "XRayStatusReady"
#define ZV_EVENT_XRAY_STATUS_VOLTSET  "XRayStatusVoltageSet"
#define ZV_EVENT_XRAY_STATUS_CURRSET  "XRayStatusCurrentSet"

namespace zv {

class ZV_TYPE_VISIBLE IDevXray : public IDev {
public:
    virtual int turnXrayOn() = 0;
    virtual int turnXrayOff() = 0;
    virtual int setVoltage(double voltage) = 0;
    virtual int setCurrent(double current) = 0;
    virtual bool isXrayOn() const = 0;
    virtual bool isInterlockOn() const = 0;
    // The set values, and the measured ones.
    virtual double voltage() const = 0;
    virtual double current() const = 0;
    virtual double voltageMonitor() const = 0;
    virtual double currentMonitor() const = 0;
    // The source's state as the library codes it.
    virtual int status() const = 0;
    virtual double temperature() const = 0;
    virtual double minVoltage() const = 0;
    virtual double maxVoltage() const = 0;
    virtual double minCurrent() const = 0;
    virtual double maxCurrent() const = 0;

protected:
    ~IDevXray() = default;
};

} // namespace zv
