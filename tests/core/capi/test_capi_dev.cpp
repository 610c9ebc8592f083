// Device queries and chip settings through the C API against the simulated Medipix2/Timepix
// and Timepix3 devices: identity, bias, thresholds in keV with the family's index rule, the
// Timepix clock, calibration switches, pixel and operation modes, configuration files. The
// device's own interfaces are used only to prepare a case (calibration coefficients) and to
// see what reached the simulated chips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi_child.h"
#include "capi_lookup.h"
#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IZarvo.h"

using capitest::coreDevice;
using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

const Setup kFamilies{"mpx2,tpx3,kv", "", false};
// Index of the declared devices in their order.
constexpr uint32_t MPX2 = 0;
constexpr uint32_t TPX3 = 1;
constexpr int THL_FINE = 6; // Timepix THL fine DAC

simhw::SimMpx2Dev* timepixChips()
{
    simhw::ISimDev* sim = simhw::control(coreDevice(MPX2)->privateInterface());
    return sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr;
}

size_t countCalls(const std::vector<std::string>& calls, const std::string& name)
{
    size_t n = 0;
    for (const std::string& call : calls)
        n += call == name;
    return n;
}

} // namespace

TEST(CapiDev, IdentityOfEachFamily)
{
    inChild(kFamilies, [] {
        ASSERT_EQ(zvcGetDevicesCount(), 3);
        struct Case {
            uint32_t index;
            int type;
            const char* name;
            uint32_t serial;
            const char* chipId;
        };
        const Case cases[] = {
            {MPX2, ZV_DEVTYPE_MPX2, "SimMpx2", 1001, "C0"},
            {TPX3, ZV_DEVTYPE_TPX3, "SimTpx3", 1002, "T3C0"},
        };
        for (const Case& c : cases) {
            ZvcDevInfo info;
            std::memset(&info, 0x55, sizeof info);
            EXPECT_EQ(zvcGetDeviceInfo(c.index, &info), c.type) << c.name;
            EXPECT_STREQ(info.name, c.name);
            EXPECT_EQ(info.serial, c.serial) << c.name;
            EXPECT_EQ(info.type, static_cast<uint32_t>(c.type)) << c.name;
            EXPECT_EQ(zvcGetDeviceSerial(c.index), static_cast<int>(c.serial)) << c.name;
            EXPECT_EQ(zvcGetDeviceChipCount(c.index), 1) << c.name;

            uint32_t width = 0, height = 0;
            EXPECT_EQ(zvcGetDeviceDimensions(c.index, &width, &height), 0) << c.name;
            EXPECT_EQ(width, 256u) << c.name;
            EXPECT_EQ(height, 256u) << c.name;
            // Null outputs are skipped.
            width = 7;
            EXPECT_EQ(zvcGetDeviceDimensions(c.index, &width, nullptr), 0) << c.name;
            EXPECT_EQ(width, 256u);
            EXPECT_EQ(zvcGetDeviceDimensions(c.index, nullptr, nullptr), 0) << c.name;

            char text[64];
            EXPECT_EQ(zvcGetDeviceChipID(c.index, 0, text, sizeof text), 0) << c.name;
            EXPECT_STREQ(text, c.chipId);
            // Cut with a zero; the bytes beyond the size stay.
            std::memset(text, 'x', sizeof text);
            EXPECT_EQ(zvcGetDeviceChipID(c.index, 0, text, 2), 0) << c.name;
            EXPECT_EQ(std::string(text, 3), std::string(c.chipId, 1) + '\0' + 'x') << c.name;
            // A chip index equal to the chip count; the buffer is cleared first.
            std::memset(text, 'x', sizeof text);
            EXPECT_EQ(zvcGetDeviceChipID(c.index, 1, text, 4), ZVC_ERR_INVALID_ARGUMENT) << c.name;
            EXPECT_EQ(lastError(), "Invalid chipIndex.");
            EXPECT_EQ(std::string(text, 5), std::string(4, '\0') + 'x') << c.name;

            EXPECT_EQ(zvcGetDeviceName(c.index, text, sizeof text), 0) << c.name;
            EXPECT_NE(std::string(text).find(c.name), std::string::npos) << text;
        }
        // A record without a caller's structure: the type alone.
        EXPECT_EQ(zvcGetDeviceInfo(TPX3, nullptr), ZV_DEVTYPE_TPX3);
    });
}

TEST(CapiDev, BiasThroughTheDevice)
{
    inChild(kFamilies, [] {
        double minBias = -1, maxBias = -1, bias = -1;
        EXPECT_EQ(zvcGetBiasRange(MPX2, &minBias, &maxBias), 0);
        EXPECT_EQ(minBias, 0.0);
        EXPECT_EQ(maxBias, 100.0);
        EXPECT_EQ(zvcSetBias(MPX2, 42.5), 0) << lastError();
        EXPECT_EQ(zvcGetBias(MPX2, &bias), 0);
        EXPECT_EQ(bias, 42.5);

        EXPECT_EQ(zvcSetBias(TPX3, 7.25), 0) << lastError();
        EXPECT_EQ(zvcGetBias(TPX3, &bias), 0);
        EXPECT_EQ(bias, 7.25);
        EXPECT_EQ(zvcGetBias(MPX2, &bias), 0);
        EXPECT_EQ(bias, 42.5);
    });
}

TEST(CapiDev, ThresholdsInKevPerFamily)
{
    inChild(kFamilies, [] {
        auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(coreDevice(MPX2));
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(coreDevice(TPX3));
        ASSERT_NE(mpx2, nullptr);
        ASSERT_NE(tpx3, nullptr);
        // Linear calibrations: Timepix THL = 10 E + 100 (no IKrum correction), Timepix3
        // threshold steps = 8 E + 50.
        ASSERT_EQ(mpx2->setThresholdCalibCoeffs(0, 10.0, 100.0, 0.0, 0.0, 0), 0);
        ASSERT_EQ(tpx3->setThresholdCalibCoeffs(0, 8.0, 50.0), 0);

        EXPECT_EQ(zvcSetThreshold(MPX2, 0, 20.0), 0) << lastError();
        uint16_t thl = 0;
        EXPECT_EQ(zvcGetDAC(MPX2, 0, THL_FINE, &thl), 0);
        EXPECT_EQ(thl, 300);
        double kev = 0;
        EXPECT_EQ(zvcGetThreshold(MPX2, 0, &kev), 0);
        EXPECT_DOUBLE_EQ(kev, 20.0);

        EXPECT_EQ(zvcSetThreshold(TPX3, 0, 12.5), 0) << lastError();
        EXPECT_EQ(zvcGetThreshold(TPX3, 0, &kev), 0);
        EXPECT_DOUBLE_EQ(kev, 12.5);
        EXPECT_DOUBLE_EQ(tpx3->threshold(0, ZV_THLFLG_NONE), 150.0);

        // The range hands out the noise-limited minimum, not the physical one.
        ASSERT_EQ(mpx2->setMinThresholdNoise(0, 4.5), 0);
        double physical = 0, noise = 0, max = 0;
        mpx2->thresholdRange(ZV_CHIP_ALL, ZV_THLFLG_ENERGY, &physical, &noise, &max);
        ASSERT_NE(physical, noise);
        double low = -1, high = -1;
        EXPECT_EQ(zvcGetThresholdRange(MPX2, 0, &low, &high), 0);
        EXPECT_EQ(low, noise);
        EXPECT_EQ(high, max);

        // The threshold index of each family, tested before the device call.
        struct Case {
            uint32_t device;
            int index;
            const char* error;
        };
        const Case cases[] = {
            {MPX2, 1, "thresholdIndex has to be 0 for Timepix chips"},
            {MPX2, -1, "thresholdIndex has to be 0 for Timepix chips"},
            {TPX3, 1, "thresholdIndex has to be 0 for Timepix3 chips"},
            {TPX3, 7, "thresholdIndex has to be 0 for Timepix3 chips"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(zvcGetThreshold(c.device, c.index, &kev), ZVC_ERR_INVALID_ARGUMENT) << c.error << c.index;
            EXPECT_EQ(lastError(), c.error);
            EXPECT_EQ(zvcGetThresholdRange(c.device, c.index, &low, &high), ZVC_ERR_INVALID_ARGUMENT) << c.error;
            EXPECT_EQ(zvcSetThreshold(c.device, c.index, 15.0), ZVC_ERR_INVALID_ARGUMENT) << c.error;
            EXPECT_EQ(lastError(), c.error);
        }
        EXPECT_EQ(zvcGetDAC(MPX2, 0, THL_FINE, &thl), 0);
        EXPECT_EQ(thl, 300);

        // An energy outside the calibrated range: the device's code and text.
        int rc = zvcSetThreshold(MPX2, 0, 5000.0);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(lastError(), mpx2->lastError());
    });
}

TEST(CapiDev, TimepixClockAndCalibrationSwitches)
{
    inChild(kFamilies, [] {
        simhw::SimMpx2Dev* chips = timepixChips();
        ASSERT_NE(chips, nullptr);
        EXPECT_EQ(zvcSetTimepixClock(MPX2, 20.0), 0) << lastError();
        EXPECT_EQ(chips->clockSet, 20.0);
        double clock = 0;
        EXPECT_EQ(zvcGetTimepixClock(MPX2, &clock), 0);
        EXPECT_EQ(clock, 20.0);

        chips->failing.insert("setTimepixClock");
        EXPECT_EQ(zvcSetTimepixClock(MPX2, 40.0), -7);
        EXPECT_EQ(lastError().rfind("Cannot set timepix clock (", 0), 0u) << lastError();
        EXPECT_EQ(lastError(), coreDevice(MPX2)->lastError());

        // Without a calibration neither family switches it on: the device's code and text.
        struct Case {
            const char* what;
            std::function<int(bool)> set;
            std::function<int()> get;
        };
        const Case cases[] = {
            {"Timepix", [](bool on) { return zvcSetTimepixCalibrationEnabled(MPX2, on); },
             [] { return zvcIsTimepixCalibrationEnabled(MPX2); }},
            {"Timepix3", [](bool on) { return zvcSetTimepix3CalibrationEnabled(TPX3, on); },
             [] { return zvcIsTimepix3CalibrationEnabled(TPX3); }},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.set(true), -1005) << c.what;
            EXPECT_EQ(lastError(), "No calibration loaded.") << c.what;
            EXPECT_EQ(c.get(), 0) << c.what;
        }
    });
}

TEST(CapiDev, PixelAndOperationModes)
{
    inChild(kFamilies, [] {
        simhw::SimMpx2Dev* chips = timepixChips();
        ASSERT_NE(chips, nullptr);
        // Every pixel's mode, written to the chips; only the low 8 bits of the mode count.
        const std::vector<std::pair<int, int>> modes = {{ZV_TPXMODE_TOT, 1}, {ZV_TPXMODE_TIMEPIX, 3}, {0x102, 2}};
        for (const auto& [mode, expected] : modes) {
            size_t writes = countCalls(chips->calls, "setPixelCfg");
            EXPECT_EQ(zvcSetTimepixMode(MPX2, mode), 0) << mode;
            EXPECT_EQ(zvcGetTimepixMode(MPX2), expected) << mode;
            EXPECT_EQ(countCalls(chips->calls, "setPixelCfg"), writes + 1) << mode;
        }

        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(coreDevice(TPX3));
        ASSERT_NE(tpx3, nullptr);
        EXPECT_EQ(zvcSetTimepix3Mode(TPX3, ZV_TPX3_OPM_EVENT_ITOT), 0) << lastError();
        EXPECT_EQ(tpx3->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
        // Mode 4 is refused by the device: -6 with its text, the mode kept.
        EXPECT_EQ(zvcSetTimepix3Mode(TPX3, 4), ZVC_ERR_OPERATION_FAILED);
        EXPECT_FALSE(lastError().empty());
        EXPECT_EQ(lastError(), tpx3->lastError());
        EXPECT_EQ(tpx3->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
        // 0x100 + 1: the low 8 bits.
        EXPECT_EQ(zvcSetTimepix3Mode(TPX3, 0x101), 0);
        EXPECT_EQ(tpx3->operationMode(), ZV_TPX3_OPM_TOA);
    });
}

TEST(CapiDev, ConfigurationFilesRoundTrip)
{
    inChild(kFamilies, [] {
        capitest::TempDir dir;
        const std::string path = dir / "mpx2.xml";
        ASSERT_EQ(zvcSetDAC(MPX2, 0, 1, 123), 0);
        EXPECT_EQ(zvcSaveDeviceConfiguration(MPX2, path.c_str()), 0) << lastError();
        EXPECT_TRUE(std::filesystem::exists(path));
        ASSERT_EQ(zvcSetDAC(MPX2, 0, 1, 45), 0);
        EXPECT_EQ(zvcLoadDeviceConfiguration(MPX2, path.c_str()), 0) << lastError();
        uint16_t dac = 0;
        EXPECT_EQ(zvcGetDAC(MPX2, 0, 1, &dac), 0);
        EXPECT_EQ(dac, 123);

        // A file that is not there: the device's code and text.
        const std::string missing = dir / "missing.xml";
        int rc = zvcLoadDeviceConfiguration(MPX2, missing.c_str());
        EXPECT_LT(rc, 0);
        EXPECT_NE(rc, ZVC_ERR_WRONG_DEVICE);
        EXPECT_FALSE(lastError().empty());
        EXPECT_EQ(lastError(), coreDevice(MPX2)->lastError());
    });
}
