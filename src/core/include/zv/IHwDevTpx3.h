// A Timepix3 detector inside a hardware library: the test-pulse limits, the 64-bit pixel
// matrix, the pixel configuration, single chip DACs and their sensing, the general chip
// configuration, test pulses, temperature and shutter times.
//
// The operations follow those of IHwDevMpx in this fixed order; every hardware library is
// built against it. Results of type int are 0 or a negative code of the library, whose text
// lastError() gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IHwDevMpx.h"

namespace zv {

// The hardware's test-pulse limits, which the core hands on unchanged.
struct _devTpx3Info {
    uint32_t maxPulseCount;
    double maxPeriod;
    uint8_t maxPhase;
    uint32_t maxCharge;
};

// The chips' general configuration, one byte per field, handed over by value.
struct _tpx3GeneralConfig {
    // Bit i set when chip i has positive polarity.
    uint8_t polarity;
    // The chips' operation mode (ToT without ToA is sent as ToA and ToT).
    uint8_t hwOperationMode;
    // The fine ToA oscillator runs.
    uint8_t vcoEnabled;
    uint8_t tpDigital;
    uint8_t tpEnabled;
    uint8_t tpExternal;
    // The ToA counter runs in Gray code.
    uint8_t grayCounterEnabled;
    uint8_t reserved1;
    uint8_t reserved2;
    uint8_t dataDriven;
    uint8_t reserved3;
    uint8_t reserved4;
};
static_assert(sizeof(_tpx3GeneralConfig) == 12, "the general configuration is twelve bytes");

// No virtual destructor: the library releases its devices with destroy().
class IHwDevTpx3 : public IHwDevMpx {
public:
    virtual int devTpx3Info(_devTpx3Info* info) = 0;
    // The counters of all chips, count 64-bit words.
    virtual int readMatrix(uint64_t* buffer, size_t count) = 0;
    // Writes / reads back the per-pixel configuration of all chips, one byte per pixel.
    virtual int setPixelCfg(const uint8_t* bytes, size_t size) = 0;
    virtual int readPixelCfg(uint8_t* bytes, size_t size) = 0;
    // One DAC of one chip, in the chip's own DAC numbering.
    virtual int setDac(uint32_t chip, uint32_t chipDac, uint16_t value) = 0;
    // Routes a chip DAC to the chip's sense output, which analogValue then reads.
    virtual int senseDac(uint32_t chip, uint32_t chipDac) = 0;
    virtual int setGeneralConfig(_tpx3GeneralConfig config) = 0;
    // The test pulses of the next acquisition; ctpr is the 32-byte column register.
    virtual int setTestPulseCfg(uint32_t count, double period, uint8_t phase, bool digital, bool external,
                                const uint8_t* ctpr) = 0;
    // Degrees Celsius.
    virtual double temperature() = 0;
    virtual double getShutterStartTime() = 0;
    virtual double getShutterEndTime() = 0;

protected:
    ~IHwDevTpx3() = default;
};

} // namespace zv
