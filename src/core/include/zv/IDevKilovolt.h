// A high-voltage bias source with one or more output channels, as clients see it. Every
// operation goes to the hardware device unchanged and returns its answer: channel numbers,
// voltages and limits are the hardware library's to check, in its units. No operation takes
// a device lock; the hardware library serialises its own access.
#pragma once

#include <cstdint>

#include "zv/IDev.h"

namespace zv {

class ZV_TYPE_VISIBLE IDevKilovolt : public IDev {
public:
    // Sets the output voltage of a channel. 0 or the library's negative code.
    virtual int setVoltage(uint32_t channel, double voltage) = 0;
    // The voltage set on a channel.
    virtual double voltage(uint32_t channel) = 0;
    // Number of output channels.
    virtual uint64_t count() const = 0;
    // Measured voltage and current of a channel.
    virtual double voltageSense(uint32_t channel) = 0;
    virtual double currentSense(uint32_t channel) = 0;
    // Limits of a channel's voltage.
    virtual double minVoltage(uint32_t channel) const = 0;
    virtual double maxVoltage(uint32_t channel) const = 0;
    // The source's own sensor refresh; the text's meaning is the library's.
    virtual bool isSensorRefreshSupported() const = 0;
    virtual int doSensorRefresh() = 0;
    virtual int sensorRefreshString(IString* text) const = 0;
    virtual int setSensorRefresh(const char* text) = 0;
    // The output polarity as the library reports it.
    virtual int getPolarity() = 0;

protected:
    ~IDevKilovolt() = default;
};

} // namespace zv
