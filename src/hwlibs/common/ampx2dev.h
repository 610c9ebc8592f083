// Abstract base of Medipix2 and Timepix devices (zv::IHwDevMpx2): device type 1, chip type 2,
// 16-bit frames. Its settings file is "<application-data folder>/<lower-case name>.ini";
// the fourth constructor text is kept for the subclass. See achipdev.h for what it shares.
#pragma once

#include "achipdev.h"
#include "zv/IHwDevMpx2.h"

class AMpx2Dev : public AChipDev<zv::IHwDevMpx2> {
public:
    AMpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* fourth);

    int devMpx2Info(zv::_devMpx2Info* out) override;
    // To setMpx2Dacs with the four further values 0.
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    // Keeps a copy of the values. 0; -1005 for a null array of non-zero length.
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                    uint32_t testPulseMask) override;
    int setExtDacValue(double) override { return 0; }
    int readMatrix(uint16_t*, size_t, bool) override { return 0; }
    int writeMatrix(const uint16_t*, size_t, bool) override { return 0; }
    // Keeps a copy, converts each byte into the chip's 16-bit pixel word (Medipix2 or Timepix
    // form, by isTimepix) and hands the words to writeMatrix in one call. -1 "Device not
    // connected or no chip" (the copy is kept all the same).
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }
    // Stores the clock. 0.
    int setTimepixClock(double* clock) override;
    bool isTimepix() override { return timepix; }

    // The 16-bit pixel word of one configuration byte.
    static uint16_t pixelWord(uint8_t b, bool timepix);

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;
    int restoreDacs() override;
    int restoreExtra() override;

    zv::_devMpx2Info mpx2Info{1000, 1.5, 0.000236};
    bool timepix = true;
    double timepixClock = 0.0;
};
