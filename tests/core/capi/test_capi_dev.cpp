// Device queries and chip settings through the C API against the simulated Medipix2/Timepix
// and Timepix3 devices: identity, bias, thresholds in keV with the family's index rule, the
// Timepix clock, calibration switches, pixel and operation modes, configuration files. The
// device's own interfaces are used only to prepare a case (calibration coefficients) and to
// see what reached the simulated chips.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capi_child.h"
#include "capi_lookup.h"
#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "simtpx2dev.h"
#include "zv/IDataMgr.h"
#include "zv/IDevFile.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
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

namespace {

const Setup kMpx3Tpx2{"mpx3,tpx2", "", false};
constexpr uint32_t MPX3 = 0;
constexpr uint32_t TPX2 = 1;

} // namespace

TEST(CapiDev, Medipix3ThresholdsAndSettings)
{
    inChild(kMpx3Tpx2, [] {
        ASSERT_EQ(zvcGetDeviceInfo(MPX3, nullptr), ZV_DEVTYPE_MPX3);
        auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(coreDevice(MPX3));
        ASSERT_NE(mpx3, nullptr);

        // Eight thresholds: each index reaches its own threshold.
        for (int index = 0; index < 8; ++index) {
            double kev = -1;
            EXPECT_EQ(zvcGetThreshold(MPX3, index, &kev), 0) << index;
            EXPECT_EQ(kev, mpx3->threshold(ZV_CHIP_ALL, index, ZV_THLFLG_ENERGY)) << index;
        }
        const double before = mpx3->threshold(ZV_CHIP_ALL, 2, ZV_THLFLG_ENERGY);
        EXPECT_EQ(zvcSetThreshold(MPX3, 3, 40.0), 0) << lastError();
        double kev = 0;
        EXPECT_EQ(zvcGetThreshold(MPX3, 3, &kev), 0);
        EXPECT_EQ(kev, mpx3->threshold(ZV_CHIP_ALL, 3, ZV_THLFLG_ENERGY));
        EXPECT_EQ(kev, 40.0);
        EXPECT_EQ(mpx3->threshold(ZV_CHIP_ALL, 2, ZV_THLFLG_ENERGY), before);
        double low = 0, high = 0;
        EXPECT_EQ(zvcGetThresholdRange(MPX3, 7, &low, &high), 0);
        for (int index : {8, -1, 1000}) {
            EXPECT_EQ(zvcGetThreshold(MPX3, index, &kev), ZVC_ERR_INVALID_ARGUMENT) << index;
            EXPECT_EQ(lastError(), "thresholdIndex has to be in range 0 to 7 for Medipix3 chips");
            EXPECT_EQ(zvcSetThreshold(MPX3, index, 10.0), ZVC_ERR_INVALID_ARGUMENT) << index;
        }
        // Timepix2 has no threshold through this API.
        EXPECT_EQ(zvcGetThreshold(TPX2, 0, &kev), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(zvcSetThreshold(TPX2, 0, 10.0), ZVC_ERR_WRONG_DEVICE);

        EXPECT_EQ(zvcSetMedipix3OperationMode(MPX3, ZV_MPX3_OPM_CSM), 0) << lastError();
        EXPECT_EQ(mpx3->operationMode(), ZV_MPX3_OPM_CSM);
        EXPECT_EQ(zvcSetMedipix3GainMode(MPX3, 0x100 + ZV_MPX3_GAIN_LOW), 0) << lastError();
        EXPECT_EQ(mpx3->gain(), ZV_MPX3_GAIN_LOW);
        int rc = zvcSetMedipix3OperationMode(MPX3, 7);
        EXPECT_EQ(rc, ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(lastError(), mpx3->lastError());

        EXPECT_EQ(zvcSetMedipix3AcqParams(MPX3, false, true, ZV_MPX3_GAIN_HIGH, true), 0) << lastError();
        EXPECT_TRUE(mpx3->isChargeSummingEnabled());
        EXPECT_EQ(mpx3->gain(), ZV_MPX3_GAIN_HIGH);
        EXPECT_TRUE(mpx3->isEqualizeEnabled());
        EXPECT_EQ(zvcSetMedipix3MatrixParams(MPX3, ZV_MPX3_CNTD_24B, ZV_MPX3_CNT_BOTH, ZV_MPX3_COLB_ALL,
                                             ZV_MPX3_ROWB_ALL),
                  0)
            << lastError();
        EXPECT_EQ(mpx3->counterDepth(), ZV_MPX3_CNTD_24B);
        EXPECT_EQ(mpx3->selectedCounter(), ZV_MPX3_CNT_BOTH);

        // A refused first setter: the other three still run, then -1000 with the text.
        EXPECT_EQ(zvcSetMedipix3MatrixParams(MPX3, 9, ZV_MPX3_CNT_LOW, ZV_MPX3_COLB_ALL, ZV_MPX3_ROWB_ALL),
                  ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(mpx3->selectedCounter(), ZV_MPX3_CNT_LOW);
        EXPECT_EQ(mpx3->counterDepth(), ZV_MPX3_CNTD_24B);
        EXPECT_FALSE(lastError().empty());
        EXPECT_EQ(zvcSetMedipix3AcqParams(MPX3, false, false, 9, false), ZVC_ERR_WRONG_DEVICE);
        EXPECT_FALSE(mpx3->isChargeSummingEnabled());
        EXPECT_FALSE(mpx3->isEqualizeEnabled());
        EXPECT_EQ(mpx3->gain(), ZV_MPX3_GAIN_HIGH);
    });
}

TEST(CapiDev, Timepix2ClocksModesAndSwitches)
{
    inChild(kMpx3Tpx2, [] {
        ASSERT_EQ(zvcGetDeviceInfo(TPX2, nullptr), ZV_DEVTYPE_TPX2);
        auto* tpx2 = dynamic_cast<zv::IDevTpx2*>(coreDevice(TPX2));
        ASSERT_NE(tpx2, nullptr);

        double tot = 0, toa = 0;
        uint32_t divider = 0;
        EXPECT_EQ(zvcGetTimepix2Clock(TPX2, &tot, &toa, &divider), 0);
        EXPECT_EQ(tot, tpx2->totClock());
        EXPECT_EQ(toa, tpx2->toaClock());
        EXPECT_EQ(divider, tpx2->toaDivider());
        const uint32_t otherDivider = divider == 2 ? 4 : 2;
        EXPECT_EQ(zvcSetTimepix2Clock(TPX2, 40.0, otherDivider), 0) << lastError();
        EXPECT_EQ(zvcGetTimepix2Clock(TPX2, &tot, &toa, &divider), 0);
        EXPECT_EQ(tot, tpx2->totClock());
        EXPECT_EQ(divider, otherDivider);
        // A divider the device refuses after the clock was set: its code and text.
        EXPECT_EQ(zvcSetTimepix2Clock(TPX2, 20.0, 1000), -1005);
        EXPECT_EQ(lastError(), "ToA Clock divider out of range (1000)");
        EXPECT_EQ(tpx2->totClock(), 20.0);
        // A clock the hardware refuses: its code and text, the divider not touched.
        simhw::ISimDev* sim = simhw::control(coreDevice(TPX2)->privateInterface());
        auto* chips = sim ? dynamic_cast<simhw::SimTpx2Dev*>(sim->hwDevice()) : nullptr;
        ASSERT_NE(chips, nullptr);
        chips->fail("setTotClock", -7, "clock stuck");
        int rc = zvcSetTimepix2Clock(TPX2, 80.0, otherDivider == 2 ? 4 : 2);
        EXPECT_EQ(rc, -7);
        EXPECT_EQ(lastError().rfind("Cannot set ToT clock (", 0), 0u) << lastError();
        EXPECT_EQ(lastError(), tpx2->lastError());
        EXPECT_EQ(tpx2->toaDivider(), otherDivider);
        for (int nulls = 1; nulls < 8; ++nulls) {
            EXPECT_EQ(zvcGetTimepix2Clock(TPX2, nulls & 1 ? nullptr : &tot, nulls & 2 ? nullptr : &toa,
                                          nulls & 4 ? nullptr : &divider),
                      ZVC_ERR_INVALID_ARGUMENT)
                << nulls;
            EXPECT_EQ(lastError(), "totClock, toaClock and divider cannot be NULL");
        }

        EXPECT_EQ(zvcSetTimepix2Mode(TPX2, ZV_TPX2_OPM_CONT_TOT14), 0) << lastError();
        EXPECT_EQ(tpx2->operationMode(), ZV_TPX2_OPM_CONT_TOT14);
        EXPECT_EQ(zvcSetTimepix2Mode(TPX2, 12), ZVC_ERR_OPERATION_FAILED);
        EXPECT_EQ(lastError(), tpx2->lastError());
        EXPECT_EQ(tpx2->operationMode(), ZV_TPX2_OPM_CONT_TOT14);

        for (bool on : {true, false}) {
            EXPECT_EQ(zvcSetTimepix2AdaptiveGainMode(TPX2, on), 0) << lastError();
            EXPECT_EQ(tpx2->isAdaptiveGainOn(), on);
            EXPECT_EQ(zvcSetTimepix2AnalogueMaskingMode(TPX2, on), 0) << lastError();
            EXPECT_EQ(tpx2->isAnalogMasking(), on);
        }
        // Without a calibration it stays off.
        rc = zvcSetTimepix2CalibrationEnabled(TPX2, true);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(lastError(), tpx2->lastError());
        EXPECT_EQ(zvcIsTimepix2CalibrationEnabled(TPX2), 0);

        // Functions of the other families refuse it.
        EXPECT_EQ(zvcSetMedipix3GainMode(TPX2, 1), ZVC_ERR_WRONG_DEVICE);
        EXPECT_EQ(zvcSetTimepix2Mode(MPX3, 1), ZVC_ERR_WRONG_DEVICE);
    });
}

namespace {

// Saves a 256 x 256 frame below dir and replays it once on the built-in file device; 0 when
// the replay measured it.
int replayOneFrame(const capitest::TempDir& dir)
{
    zv::IZarvo* core = zvcGetIZarvo();
    zv::IMpxFrame* frame = core->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_I16);
    if (!frame)
        return -1;
    frame->dataI16()[0] = 7;
    const std::string folder = dir / "replay";
    std::filesystem::create_directories(folder);
    const int saved = core->dataMgr()->saveData(frame, (folder + "/frame.zbf").c_str(), ZV_FRAMESAVE_BINARY);
    frame->destroy();
    if (saved != 0)
        return -2;
    for (uint32_t i = 0; i < uint32_t(zvcGetDevicesCount()); ++i)
        if (auto* fileDev = dynamic_cast<zv::IDevFile*>(core->device(i))) {
            if (fileDev->setData(folder.c_str()) != 0)
                return -3;
            return zvcMeasureMultipleFrames(i, 1, 0.001, 0) == 0 ? 0 : -4;
        }
    return -5;
}

// A host program that returns from main without zvcExit: its exit must end cleanly (status 0),
// although the simulated library's own static objects, which hold the hardware devices, are
// destroyed at exit before the core's, and the built-in file device's objects are static
// objects of the core itself.
TEST(CapiDev, HostEndingWithoutExitEndsCleanly)
{
    struct Case {
        const char* devices; // of the simulated library; empty: no library is loaded
        bool fileDevice;     // the built-in file device, which is not in a loaded library
        bool replay;         // the file device replays a saved frame before the end
    };
    const Case cases[] = {
        {"mpx3", false, false},
        {"mpx2,tpx3,kv", false, false},
        {"", true, false},
        {"", true, true},
        {"mpx2", true, true},
    };
    for (const Case& c : cases) {
        const std::string devices = std::string(c.devices) + (c.fileDevice ? " + file device" : "") +
                                    (c.replay ? " + replay" : "");
        capitest::TempDir dir;
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            capitest::Setup setup;
            setup.devices = c.devices;
            setup.fileDevice = c.fileDevice;
            if (capitest::startCapi(dir, setup) != 0)
                std::_Exit(3);
            if (c.replay && replayOneFrame(dir) != 0)
                std::_Exit(4);
            std::exit(0);
        }
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 600 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++waited)
            usleep(100000);
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << devices << ": the host did not end within 60 s";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << devices << ": status " << status;
    }
}

} // namespace
