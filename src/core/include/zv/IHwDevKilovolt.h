// A high-voltage bias source inside a hardware library: the operations of IDevKilovolt, in
// the same order after those of IHwDev. The core passes every call through unchanged, from
// any thread and without a lock, so the library serialises its own access and checks its
// own arguments.
#pragma once

#include <cstdint>

#include "zv/IHwDev.h"

namespace zv {

// No virtual destructor: the library releases its devices with destroy().
class IHwDevKilovolt : public IHwDev {
public:
    virtual int setVoltage(uint32_t channel, double voltage) = 0;
    virtual double voltage(uint32_t channel) = 0;
    virtual uint64_t count() const = 0;
    virtual double voltageSense(uint32_t channel) = 0;
    virtual double currentSense(uint32_t channel) = 0;
    virtual double minVoltage(uint32_t channel) const = 0;
    virtual double maxVoltage(uint32_t channel) const = 0;
    virtual bool isSensorRefreshSupported() const = 0;
    virtual int doSensorRefresh() = 0;
    virtual int sensorRefreshString(IString* text) const = 0;
    virtual int setSensorRefresh(const char* text) = 0;
    virtual int getPolarity() = 0;

protected:
    ~IHwDevKilovolt() = default;
};

} // namespace zv
