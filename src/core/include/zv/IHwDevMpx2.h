// A Medipix2 or Timepix detector inside a hardware library: the test-pulse limits, the DACs
// of all chips in one write with the analog routing and the test-pulse column mask, the
// external DAC, the 16-bit counter matrix, the pixel configuration, test pulses, the Timepix
// clock and the chip kind.
//
// The operations follow those of IHwDevMpx in this fixed order; every hardware library is
// built against it. Results of type int are 0 or a negative code of the library, whose text
// lastError() gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IHwDevMpx.h"

namespace zv {

// The hardware's test-pulse limits.
struct _devMpx2Info {
    uint32_t maxPulseCount;
    double maxHeight;
    double maxPeriod;
};

// No virtual destructor: the library releases its devices with destroy().
class IHwDevMpx2 : public IHwDevMpx {
public:
    virtual int devMpx2Info(_devMpx2Info* info) = 0;
    // The DAC values of all chips (chip -1) or of one chip. mode 1 also routes the DAC that
    // dacCode selects in codeChip to the analog readout, mode 2 replaces it by the external
    // DAC, mode 0 is a plain write; testPulseMask selects the test-pulse column groups.
    virtual int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                            uint32_t testPulseMask) = 0;
    virtual int setExtDacValue(double value) = 0;
    virtual int readMatrix(uint16_t* buffer, size_t size, bool convertPseudo) = 0;
    virtual int writeMatrix(const uint16_t* buffer, size_t size, bool flag) = 0;
    // One configuration byte per pixel, in matrix order.
    virtual int setPixelCfg(const uint8_t* bytes, size_t size) = 0;
    // The frame read after the pulses becomes the device's last data.
    virtual int sendTestPulses(uint32_t count, double period, double height) = 0;
    // May write back the clock it could set.
    virtual int setTimepixClock(double* clock) = 0;
    // True for Timepix chips, false for Medipix2 MXR chips.
    virtual bool isTimepix() = 0;

protected:
    ~IHwDevMpx2() = default;
};

} // namespace zv
