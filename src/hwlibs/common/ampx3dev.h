// Abstract base of Medipix3 devices (zv::IHwDevMpx3): device type 2, chip type 3, 32-bit
// frames read from the selected counter. It may be built without a core object (then it
// has no parameter lists and lastData gives null). Its settings file is
// "<settings folder>/<lower-case name>.ini", the folder being the core's application-data
// folder, or "." without a core; the device log takes every level. See achipdev.h for what
// it shares.
#pragma once

#include "achipdev.h"
#include "zv/IHwDevMpx3.h"

// Sense code of each DAC for the OMR's sense-DAC field (entry 0: none): DAC index d uses
// entry d + 1.
inline constexpr uint8_t MPX3RX_DACS_SENSE[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                  30, 31, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

class AMpx3Dev : public AChipDev<zv::IHwDevMpx3> {
public:
    AMpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* fourth);

    int devMpx3Info(zv::_devMpx3Info* out) override;
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int readMatrix(uint32_t*, size_t, bool) override { return 0; }
    int writeMatrix(uint32_t*, size_t, bool) override { return 0; }
    // Keeps a copy, converts each 16-bit value (two bytes, host order; an odd last byte is
    // ignored) into the chip's 32-bit pixel word and writes the words to counter 1. -1
    // "Device not connected or no chip" (the copy is kept all the same).
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t, double, const uint8_t*) override { return 0; }
    int senseDac(uint32_t, uint32_t) override { return 0; }
    int setExtDac(uint32_t, uint32_t, double) override { return 0; }
    // Stores the configuration whole. 0.
    int setConfig(zv::_mpx3Config config) override;
    bool isFWReverted() override { return false; }
    bool confirmFWReversion(bool) override { return false; }

    // The matrix of one counter (0 low, 1 high, 2 both). 0 in the base.
    virtual int readMatrix(uint32_t*, size_t, uint8_t, bool) { return 0; }
    virtual int writeMatrix(uint32_t*, size_t, uint8_t, bool) { return 0; }

    // The 32-bit pixel word of one 16-bit configuration value.
    static uint32_t pixelWord(uint16_t v);

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;
    int restoreDacs() override;

    zv::_devMpx3Info mpx3Info{1000, 10000.0, 10000.0, 0.000236};
    zv::_mpx3Config config{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
};
