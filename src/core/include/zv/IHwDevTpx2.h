// A Timepix2 detector inside a hardware library: the test-pulse limits, single chip DACs and
// the analog sense channels, the 28-bit pixel words, the pixel configuration, test pulses,
// the ToT clock and ToA divider, the chip configuration, the digital probes, the column hit
// threshold, the ZCS mask, the preamplifier outputs and the chip ID.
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
struct _devTpx2Info {
    uint32_t maxPulseCount;
    double maxHeight;
    double maxPeriod;
};

// The chip configuration, one byte per field, handed over by value.
struct _tpx2Config {
    uint8_t polarityPositive;
    uint8_t opm;
    uint8_t supPixelClkGate;
    uint8_t analogMasking;
    uint8_t adaptiveGain;
    uint8_t ioPixelProbe;
    uint8_t matrixOcc;
    uint8_t ioDigPixIn;
    uint8_t staggeredShutter;
    uint8_t shutterTime;
    uint8_t colPairClkGate;
    uint8_t toaOverflow;
};
static_assert(sizeof(_tpx2Config) == 12, "the chip configuration is twelve bytes");

// The further Timepix2 settings as clients read and set them; packed, 41 bytes.
#pragma pack(push, 1)
struct _Tpx2AdvStg {
    bool supPixelClkGate;
    bool ioPixelProbe;
    bool ioDigPixIn;
    bool staggeredShutter;
    bool shutterTime;
    bool colPairClkGate;
    bool toaOverflow;
    uint8_t digProbeSel0;
    uint8_t digProbeSel1;
    uint8_t preampOutSel[32];
};
#pragma pack(pop)
static_assert(sizeof(_Tpx2AdvStg) == 41, "the further settings are 41 bytes");

// No virtual destructor: the library releases its devices with destroy().
class IHwDevTpx2 : public IHwDevMpx {
public:
    virtual int devTpx2Info(_devTpx2Info* info) = 0;
    virtual int setDac(uint32_t chip, uint32_t dacIndex, uint16_t value) = 0;
    // Routes the analog channel (0-25) to the chip's sense output.
    virtual int senseDac(uint32_t chip, uint32_t channel) = 0;
    // The raw pixel words of all pixels.
    virtual int readMatrix(uint32_t* buffer, size_t size, bool convertPseudo) = 0;
    virtual int writeMatrix(uint32_t* buffer, size_t size) = 0;
    virtual int setPixelCfg(const uint8_t* bytes, size_t size) = 0;
    virtual int readPixelCfg(uint8_t* bytes, size_t size) = 0;
    virtual int sendTestPulses(uint32_t count, double period, bool digital) = 0;
    // May write back the clock it could set.
    virtual int setTotClock(double* clock) = 0;
    // 31 for divider 0, 30 for divider 1, divider - 2 otherwise.
    virtual int setToaDivider(uint32_t code) = 0;
    virtual int setConfig(_tpx2Config config) = 0;
    virtual int setDigProbeSel(uint8_t sel0, uint8_t sel1) = 0;
    virtual int setColHitThl(int value) = 0;
    virtual int setMaskZCS(const uint8_t* bytes) = 0;
    // 32 bytes.
    virtual int setPreampOutSel(const uint8_t* bytes) = 0;
    virtual int burnChipID(const char* chipId) = 0;

protected:
    ~IHwDevTpx2() = default;
};

} // namespace zv
