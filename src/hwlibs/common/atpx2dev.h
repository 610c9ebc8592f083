// Abstract base of Timepix2 devices (zv::IHwDevTpx2): device type 4, chip type 5, 32-bit
// frames. Its settings file is the fourth constructor text; the log name may be set apart
// from the device name (logNameOverride). Every subclass provides readPixelCfg. See
// achipdev.h for what it shares.
#pragma once

#include "achipdev.h"
#include "zv/IHwDevTpx2.h"

class ATpx2Dev : public AChipDev<zv::IHwDevTpx2> {
public:
    static constexpr uint32_t kDacsPerChip = 20;

    ATpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath);

    int devTpx2Info(zv::_devTpx2Info* out) override;
    // setDac for every value and every chip (or the one chip given); the sum of the results.
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    // Stores the value in the DAC table (20 per chip, sized by the subclass). 0; -1005 with
    // the sizes in the last error when the chip or DAC index lies outside the table, which
    // then stays as it was.
    int setDac(uint32_t chip, uint32_t dacIndex, uint16_t value) override;
    int senseDac(uint32_t, uint32_t) override { return 0; }
    int readMatrix(uint32_t*, size_t, bool) override { return 0; }
    int writeMatrix(uint32_t*, size_t) override { return 0; }
    // Keeps a copy. 0.
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int readPixelCfg(uint8_t* bytes, size_t size) override = 0;
    int sendTestPulses(uint32_t, double, bool) override { return 0; }
    int setTotClock(double*) override { return 0; }
    int setToaDivider(uint32_t) override { return 0; }
    // Stores the configuration whole. 0.
    int setConfig(zv::_tpx2Config config) override;
    int setDigProbeSel(uint8_t, uint8_t) override { return 0; }
    int setColHitThl(int) override { return 0; }
    int setMaskZCS(const uint8_t*) override { return 0; }
    int setPreampOutSel(const uint8_t*) override { return 0; }
    int burnChipID(const char*) override { return ZV_ERR_NOT_SUPPORTED; }

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;
    int restoreDacs() override;

    zv::_devTpx2Info tpx2Info{1000, 1.5, 0.000236};
    zv::_tpx2Config config{};
};
