// A Medipix3 detector inside a hardware library: the test-pulse limits, the 32-bit counter
// matrix, the pixel configuration words, test pulses, DAC sensing, the external DAC, the
// chip configuration and the readout's firmware-reversion state.
//
// The operations follow those of IHwDevMpx in this fixed order; every hardware library is
// built against it. Results of type int are 0 or a negative code of the library, whose text
// lastError() gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IHwDevMpx.h"

namespace zv {

// The hardware's test-pulse limits; libraries may fill further fields of their own after
// these four.
struct _devMpx3Info {
    uint32_t maxPulseCount;
    double maxCharge1;
    double maxCharge2;
    double maxPeriod;
};

// The chip configuration, one byte per field, handed over by value.
struct _mpx3Config {
    uint8_t depth;
    uint8_t columnBlock;
    uint8_t rowBlock;
    uint8_t counter;
    uint8_t gain;
    uint8_t continuousReadWrite;
    uint8_t chargeSumming;
    uint8_t colorMode;
    uint8_t polarityPositive;
    uint8_t equalize;
    uint8_t discCsmSpm;
};
static_assert(sizeof(_mpx3Config) == 11, "the chip configuration is eleven bytes");

// No virtual destructor: the library releases its devices with destroy().
class IHwDevMpx3 : public IHwDevMpx {
public:
    virtual int devMpx3Info(_devMpx3Info* info) = 0;
    // The counters of all chips, chip after chip.
    virtual int readMatrix(uint32_t* buffer, size_t size, bool flag) = 0;
    virtual int writeMatrix(uint32_t* buffer, size_t size, bool flag) = 0;
    // The pixel configuration words (bits 3-12 already inverted by the core).
    virtual int setPixelCfg(const uint8_t* bytes, size_t size) = 0;
    // count pulses of period seconds to the columns enabled in the 32-byte column register.
    virtual int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) = 0;
    // Routes a DAC of a chip to the analog readout, which analogValue then reads.
    virtual int senseDac(uint32_t chip, uint32_t dacIndex) = 0;
    virtual int setExtDac(uint32_t chip, uint32_t index, double value) = 0;
    virtual int setConfig(_mpx3Config config) = 0;
    virtual bool isFWReverted() = 0;
    virtual bool confirmFWReversion(bool revert) = 0;

protected:
    ~IHwDevMpx3() = default;
};

} // namespace zv
