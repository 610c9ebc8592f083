// The Medipix2 / Timepix set: both chip kinds' tables and polarity defaults, the threshold in
// THL steps and keV with the IKrum correction, whole-set writes, settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dacs/mpx2dacs.h"
#include "fakedevice.h"
#include "logcapture.h"
#include "settings/SettingsMem.h"

using namespace dacstest;

namespace {

// Copies the set's whole value array, chip after chip, so a later change of the set does not alter
// the copy.
std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

std::vector<std::string> namesOf(zv::IMpxDacs* dacs)
{
    zv::StrList names;
    dacs->namesList(&names);
    return names.vect();
}

} // namespace

TEST(Mpx2Dacs, BothChipKindsHaveTheirTablesAndPolarityDefaults)
{
    // The fake's chips are positive unless a test says otherwise. Polarity has to be chosen before
    // the set is built, because the constructor already fills in the defaults that depend on it.
    FakeMpx2 tpxDevice(2, true);
    zv::Mpx2Dacs tpx(&tpxDevice);
    EXPECT_EQ(tpx.iface()->chipType(), ZV_CHIPTYPE_TPX);
    EXPECT_EQ(namesOf(tpx.iface()),
              (std::vector<std::string>{"IKrum", "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB", "Hist", "THL",
                                        "THLCoarse", "Vcas", "FBK", "GND", "THS", "BiasLVDS", "RefLVDS"}));
    EXPECT_EQ(std::vector<uint16_t>(tpx.raw(), tpx.raw() + 14),
              (std::vector<uint16_t>{1, 100, 255, 127, 127, 0, 450, 7, 130, 128, 80, 85, 128, 128}));
    // The delay starts at 0.05, so the tests below that write set it to 0 first.
    EXPECT_EQ(tpx.afterSetDacDelay(), 0.05);
    // Nothing is written until the device asks.
    EXPECT_TRUE(tpxDevice.writes.empty());

    FakeMpx2 mxrDevice(2, false);
    mxrDevice.positive = {false, false};
    zv::Mpx2Dacs mxr(&mxrDevice);
    EXPECT_EQ(mxr.iface()->chipType(), ZV_CHIPTYPE_MXR);
    EXPECT_EQ(namesOf(mxr.iface()),
              (std::vector<std::string>{"IKrum", "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB", "DelayN", "THL",
                                        "THLCoarse", "THH", "THHCoarse", "FBK", "GND", "THS", "BiasLVDS",
                                        "RefLVDS"}));
    // A Medipix2 MXR chip has 15 DACs, so raw() + 15 is where chip 1 begins. Checking the second
    // chip shows that the defaults are repeated per chip. The THH value of 0, third after THL 450,
    // belongs to negative polarity.
    EXPECT_EQ(std::vector<uint16_t>(mxr.raw() + 15, mxr.raw() + 30),
              (std::vector<uint16_t>{20, 128, 128, 128, 128, 128, 450, 7, 0, 0, 128, 128, 128, 240, 240}));
    EXPECT_TRUE(mxr.hasDefault());

    // Indices 6 and 7 are THL and THLCoarse in both kinds and share their limits. Index 8 does
    // not: it is Vcas on a Timepix and THH on an MXR chip, so it is checked apart.
    for (zv::Mpx2Dacs* set : {&tpx, &mxr}) {
        EXPECT_EQ(set->iface()->maxValue(6), 1023);
        EXPECT_EQ(set->iface()->maxValue(7), 15);
    }
    EXPECT_EQ(mxr.iface()->maxValue(8), 1023);
    // The chip's own DAC codes differ from the set's indices: IKrum is index 0 here but code 15,
    // and MXR index 9 (THHCoarse) is code 12. A Timepix has indices 0 to 13, so 14 is the first
    // one without a code and gives -1.
    EXPECT_EQ(zv::Mpx2Dacs::chipCode(true, ZV_TPX_IKRUM), 15);
    EXPECT_EQ(zv::Mpx2Dacs::chipCode(false, 9), 12);
    EXPECT_EQ(zv::Mpx2Dacs::chipCode(true, 14), -1);

    // One chip of positive polarity: its own table, and the set keeps its defaults.
    FakeMpx2 mixedDevice(2, false);
    mixedDevice.positive = {true, false};
    zv::Mpx2Dacs mixed(&mixedDevice);
    // Index 8 is THH, whose default is 1023 for positive and 0 for negative polarity.
    EXPECT_EQ(mixed.dac(8, 0), 1023);
    EXPECT_EQ(mixed.dac(8, 1), 0);
    EXPECT_TRUE(mixed.hasDefault());
    mixed.setAfterSetDacDelay(0);
    ASSERT_EQ(mixed.iface()->setDac(8, 1, 5), 0);
    // hasDefault compares each chip with the table of its own polarity, so moving THH of chip 1
    // from 0 to 5 is enough to end it.
    EXPECT_FALSE(mixed.hasDefault());
}

TEST(Mpx2Dacs, EveryWriteHandsAllChipsToTheDevice)
{
    FakeMpx2 device(2, true);
    zv::Mpx2Dacs set(&device);
    set.setAfterSetDacDelay(0);
    zv::IMpxDacs* dacs = set.iface();

    ASSERT_EQ(dacs->setDac(ZV_TPX_VCAS, 1, 90), 0);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].chip, 1);
    // The chip argument says which chip changed, but the values handed over cover the whole set. A
    // device implementation must not take them for one chip's block.
    EXPECT_EQ(device.writes[0].values, valuesOf(set));
    ASSERT_EQ(dacs->setDac(ZV_TPX_VCAS, -1, 91), 0);
    EXPECT_EQ(device.writes[1].chip, -1);
    EXPECT_EQ(dacs->dac(ZV_TPX_VCAS, 0), 91);

    // A single DAC write that fails still returns the device's error, yet the set keeps the new
    // value 92. Single writes are not rolled back, unlike the refused loads further down.
    device.writeResult = ZV_ERR_HW_FAILED;
    EXPECT_EQ(dacs->setDac(ZV_TPX_VCAS, 0, 92), ZV_ERR_HW_FAILED);
    EXPECT_EQ(dacs->dac(ZV_TPX_VCAS, 0), 92);
    device.writeResult = 0;

    // The external DAC, then a plain write of all chips.
    device.writes.clear();
    ASSERT_EQ(dacs->setExternalDac(6, 0, 1.25), 0);
    ASSERT_EQ(device.extDac.size(), 1u);
    EXPECT_EQ(device.extDac[0].code, 6);
    ASSERT_EQ(device.writes.size(), 1u);
    // The external DAC was asked for on chip 0, but the write that follows covers all chips (-1).
    EXPECT_EQ(device.writes[0].chip, -1);
    device.extDacResult = ZV_ERR_HW_FAILED;
    EXPECT_EQ(dacs->setExternalDac(6, 0, 1.0), ZV_ERR_HW_FAILED);
    // The count stays at 1: when selecting the external DAC fails, the write after it is skipped.
    EXPECT_EQ(device.writes.size(), 1u);

    device.writes.clear();
    device.readings = {2.0, 4.0};
    // The result is the mean of the requested number of readings: (2.0 + 4.0) / 2 = 3.0. The DAC
    // is written to chip 1 before the sensing.
    EXPECT_DOUBLE_EQ(dacs->setDacAndGetAnalog(ZV_TPX_FBK, 1, 100, 2), 3.0);
    EXPECT_EQ(device.writes[0].chip, 1);
    ASSERT_EQ(device.analogCalls.size(), 2u);
    EXPECT_FALSE(device.analogCalls[1].restore);
    // A sense count of 0 leaves nothing to average, so the call is refused. The error code comes
    // back through the double result, so callers must compare it with the codes before using it as
    // a voltage.
    EXPECT_DOUBLE_EQ(dacs->setDacAndGetAnalog(ZV_TPX_FBK, 1, 100, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid sense count (0)");

    // A copy stores, writes nothing and reads nothing.
    zv::Mpx2Dacs copy(nullptr, set);
    EXPECT_EQ(copy.iface()->setDacAndGetAnalog(ZV_TPX_FBK, 1, 7, 3), 0.0);
    EXPECT_EQ(copy.dac(ZV_TPX_FBK, 1), 7);
    // Still the two readings from the first call, so the refused count of 0 did not sense either.
    EXPECT_EQ(device.analogCalls.size(), 2u);
}

TEST(Mpx2Dacs, EnergyConversionsFollowTheCalibration)
{
    FakeMpx2 device(1, true);
    zv::Mpx2Dacs set(&device);
    set.setAfterSetDacDelay(0);

    // A or B of 0 converts nothing.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 0.0, 5.0, 0, 0, 0), 0);
    // With A at 0 the energy is used as a THL step directly, and the fraction is cut off: 12.7
    // gives 12.
    EXPECT_EQ(set.thresholdToDac(0, 12.7), 12);
    EXPECT_TRUE(set.isThresholdCalibrated(0));
    EXPECT_FALSE(set.isThresholdCalibrated(-1));

    // The plain line is THL = keV x A + B, so 5.0 keV gives 5 x 10 + 20 = 70. It counts upwards
    // although this chip is positive; polarity matters only in the corrected form below.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 10.0, 20.0, 0, 0, 0), 0);
    EXPECT_EQ(set.thresholdToDac(0, 5.0), 70);
    // 101 x 10 + 20 = 1030 is above 1023, and a result outside the DAC range is reported as -1
    // instead of being clamped.
    EXPECT_EQ(set.thresholdToDac(0, 101.0), -1);
    EXPECT_DOUBLE_EQ(set.dacToThreshold(0, 70), 5.0);
    // (10 - 20) / 10 is -1, but the result is the magnitude, 1.0. Steps on either side of B can
    // therefore give the same energy.
    EXPECT_DOUBLE_EQ(set.dacToThreshold(0, 10), 1.0);
    EXPECT_TRUE(set.isThresholdCalibrated(-1));

    // With the IKrum correction the scale follows IKrum; positive chips count down from 800.
    ASSERT_EQ(set.iface()->setDac(ZV_TPX_IKRUM, 0, 3), 0);
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 10.0, 20.0, 0.5, 1.0, 1.0), 0);
    // f = 0.5 x (1 - 3) / (1 + 3) + 1 = 0.75; V = 70 x 0.75 + 0.5 -> 53.
    EXPECT_EQ(set.thresholdToDac(0, 5.0), 800 - 53);
    // 6 keV gives 80 x 0.75 + 0.5, cut to 60, hence 740 against 747: on a positive chip a higher
    // energy means a lower THL.
    EXPECT_LT(set.thresholdToDac(0, 6.0), set.thresholdToDac(0, 5.0));
    // Polarity is asked for at each conversion, so changing it after construction takes effect at
    // once.
    device.positive = {false};
    EXPECT_EQ(set.thresholdToDac(0, 5.0), 53);
    // The step was cut to a whole number, so the way back is not exact: 53 / 0.75 = 70.67, which
    // gives about 5.07 keV.
    EXPECT_NEAR(set.dacToThreshold(0, 53), 5.0, 0.1);
}

TEST(Mpx2Dacs, ThresholdOperationsByFlag)
{
    FakeMpx2 device(2, true);
    zv::Mpx2Dacs set(&device);
    set.setAfterSetDacDelay(0);

    // No calibration is loaded yet, so the energy 5.0 is taken as THL step 5.
    ASSERT_EQ(set.setThreshold(0, 5.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.dac(ZV_TPX_THLFINE, 0), 5);
    // Chips may stand at different steps, so there is no single absolute value to return for chip
    // -1.
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid chip index (-1, chipCount: 2)");
    EXPECT_EQ(set.threshold(2, ZV_THLFLG_RELATIVE), 0.0);

    // SET_RELATIVE records 1 as the present relative level and moves no DAC. The next RELATIVE
    // call measures from it.
    ASSERT_EQ(set.setThreshold(-1, 1, ZV_THLFLG_SET_RELATIVE), 0);
    ASSERT_EQ(set.setThreshold(1, 100, ZV_THLFLG_NONE), 0);
    device.writes.clear();
    // RELATIVE moves by the difference from the recorded level: 3 - 1 = 2 steps, so 5 becomes 7
    // and 100 becomes 102.
    ASSERT_EQ(set.setThreshold(-1, 3, ZV_THLFLG_RELATIVE), 0);
    EXPECT_EQ(set.dac(ZV_TPX_THLFINE, 0), 7);
    EXPECT_EQ(set.dac(ZV_TPX_THLFINE, 1), 102);
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 3.0);
    // One write for all chips.
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].chip, -1);
    // RELATIVE_CURRENT adds its value to where the chips stand, so chip 1 goes from 102 to 105 and
    // the level from 3 to 6.
    ASSERT_EQ(set.setThreshold(-1, 3, ZV_THLFLG_RELATIVE_CURRENT), 0);
    EXPECT_EQ(set.dac(ZV_TPX_THLFINE, 1), 105);
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE_CURRENT), 6.0);
    device.writes.clear();
    EXPECT_EQ(set.setThreshold(-1, 3, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unsupported flags (0)");
    EXPECT_TRUE(device.writes.empty());

    // A relative move below 0 stops at that chip; nothing is written.
    EXPECT_EQ(set.setThreshold(-1, -11, ZV_THLFLG_RELATIVE_CURRENT), ZV_ERR_INVALID_ARG);
    // Chip 0 stands at 10, and 10 - 11 = -1. Chip 1 at 105 could have followed the move, but the
    // first chip out of range ends it.
    EXPECT_EQ(device.lastError(), "Invalid dac value (-1 < 0 || > 1023) ");
    EXPECT_TRUE(device.writes.empty());
    // The hold that joins the chips' changes into one write has to be released on the error path
    // as well.
    EXPECT_FALSE(set.isDeviceWritesHeld());

    double lo = 0, noise = 0, hi = 0;
    EXPECT_EQ(set.thresholdRange(-1, ZV_THLFLG_NONE, &lo, &noise, &hi), ZV_ERR_INVALID_ARG);
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 10.0, 20.0, 0, 0, 0), 0);
    // 200 x 10 + 20 = 2020 steps, beyond the largest THL of 1023.
    EXPECT_EQ(set.setThreshold(0, 200.0, ZV_THLFLG_ENERGY), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), " (200.000000 < 0.000000 || > 2.000000) ");
    ASSERT_EQ(set.thresholdRange(0, ZV_THLFLG_NONE, &lo, &noise, &hi), 0);
    // Without the energy flag the range is in THL steps, even for a calibrated chip.
    EXPECT_EQ(hi, 1023.0);
}

TEST(Mpx2Dacs, IkrumChangeKeepsTheEnergyThreshold)
{
    FakeMpx2 device(1, true);
    device.positive = {false};
    zv::Mpx2Dacs set(&device);
    set.setAfterSetDacDelay(0);
    // IKrum still has its default of 1, so the factor is 0.5 x (10 - 1) / (2 + 1) + 1 = 2.5. For
    // 10 keV that makes (10 x 10 + 20) x 2.5 + 0.5, cut to 300.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 10.0, 20.0, 0.5, 2.0, 10.0), 0);
    ASSERT_EQ(set.setThreshold(0, 10.0, ZV_THLFLG_ENERGY), 0);
    const double energy = set.threshold(0, ZV_THLFLG_ENERGY);
    EXPECT_DOUBLE_EQ(energy, 10.0);
    const int thl = set.dac(ZV_TPX_THLFINE, 0);
    EXPECT_EQ(thl, 300);

    // With IKrum 30 the factor falls to 0.5 x (10 - 30) / (2 + 30) + 1 = 0.6875, so the same 10
    // keV needs step 83. The energy must be known under the old IKrum before THL is recomputed for
    // the new one.
    ASSERT_EQ(set.iface()->setDac(ZV_TPX_IKRUM, ZV_MPXDACS_CHIP_ALL, 30), 0);
    EXPECT_EQ(set.dac(ZV_TPX_IKRUM, 0), 30);
    EXPECT_NE(set.dac(ZV_TPX_THLFINE, 0), thl);
    // Step 83 reads back as about 10.07 keV; the tolerance covers the rounding to whole steps.
    EXPECT_NEAR(set.threshold(0, ZV_THLFLG_ENERGY), energy, 0.2);
}

TEST(Mpx2Dacs, SettingsAndKindChangingCopies)
{
    FakeMpx2 device(1, true);
    zv::Mpx2Dacs set(&device);
    set.setAfterSetDacDelay(0);
    const char* chip = device.ids[0].c_str();

    zv::SettingsMem store("");
    // The section is named after the chip's id. CoeffB and the reference IKrum are left out on
    // purpose, to see what a missing item becomes.
    store.setInt(chip, "IKrum", 9);
    store.setDouble(chip, "ThresholdCalibCoeffA", 4.0);
    store.setDouble(chip, "ThresholdCalibCoeffW", 1.0);
    store.setDouble(chip, "ThresholdCalibCoeffT", 2.0);
    store.setDouble("Settings", "ReleativeTHL", 8.0);
    ASSERT_EQ(set.iface()->loadFromSettings(&store), 0);
    EXPECT_EQ(set.dac(ZV_TPX_IKRUM, 0), 9);
    // Missing items take the defaults.
    EXPECT_EQ(set.dac(ZV_TPX_PREAMP, 0), 255);
    // The starting values differ from the expected ones, so a call that left its outputs alone
    // would fail the checks.
    double a = 0, b = -1, w = 0, t = 0, ikrum = -1;
    ASSERT_EQ(set.thresholdCalibCoeffs(0, &a, &b, &w, &t, &ikrum), 0);
    EXPECT_EQ(a, 4.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(ikrum, 0.0);
    // The store holds 8.0, but a set of one chip does not take the relative level, nor does it
    // save one. The two-chip set below does read it.
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 0.0);

    zv::SettingsMem saved("");
    ASSERT_EQ(set.iface()->saveToSettings(&saved), 0);
    EXPECT_EQ(saved.getDouble(chip, "ThresholdCalibCoeffW", 0), 1.0);
    EXPECT_FALSE(saved.itemExists("Settings", "ReleativeTHL"));

    FakeMpx2 twoDevice(2, true);
    zv::Mpx2Dacs two(&twoDevice);
    two.setAfterSetDacDelay(0);
    ASSERT_EQ(two.iface()->loadFromSettings(&store), 0);
    EXPECT_EQ(two.threshold(-1, ZV_THLFLG_RELATIVE), 8.0);

    // A Timepix set that takes over an MXR set reads missing items from the MXR defaults.
    FakeMpx2 mxrDevice(1, false);
    zv::Mpx2Dacs mxr(&mxrDevice);
    // Copying takes over the source's kind as well: the set grows from 14 to 15 DACs per chip
    // although its device is still a Timepix one.
    ASSERT_EQ(set.iface()->copyFromDacs(mxr.iface()), 0);
    EXPECT_EQ(set.iface()->chipType(), ZV_CHIPTYPE_MXR);
    EXPECT_EQ(set.iface()->singleChipCount(), 15u);
    zv::SettingsMem partial("");
    partial.setInt(chip, "IKrum", 3);
    ASSERT_EQ(set.iface()->loadFromSettings(&partial), 0);
    // Index 8 is now THH with its positive default, and index 14 does not exist in a Timepix table
    // at all.
    EXPECT_EQ(set.dac(8, 0), 1023);
    EXPECT_EQ(set.dac(14, 0), 240);
}

TEST(Mpx2Dacs, LoadWithAValueOutOfRangeIsRefusedAsAWhole)
{
    ScratchDir dir;
    // Each change names a chip, a DAC index and the value to put into an otherwise acceptable
    // configuration.
    struct Case {
        bool timepix;
        LoadForm form;
        std::vector<LoadValue> changes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {true, LoadForm::Settings, {{1, ZV_TPX_THLFINE, 1024}}, "Invalid dac value (1024 < 0 || > 1023) "},
        {true, LoadForm::Settings, {{0, ZV_TPX_VCAS, -5}}, "Invalid dac value (-5 < 0 || > 255) "},
        {true, LoadForm::TextFile, {{1, ZV_TPX_REFLVDS, 256}}, "Invalid dac value (256 < 0 || > 255) "},
        {true, LoadForm::McfFile, {{0, ZV_TPX_THLCOARSE, 16}}, "Invalid dac value (16 < 0 || > 15) "},
        // The fifteenth DAC of a Medipix2 MXR chip.
        {false, LoadForm::XmlFile, {{1, 14, 300}}, "Invalid dac value (300 < 0 || > 255) "},
        {false, LoadForm::TextFile, {{0, 8, 2000}}, "Invalid dac value (2000 < 0 || > 1023) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeMpx2 device(2, c.timepix);
        zv::Mpx2Dacs set(&device);
        set.setAfterSetDacDelay(0);
        // A value and coefficients that differ from the defaults, so that a refused load which
        // reset the set would be noticed.
        ASSERT_EQ(set.iface()->setDac(ZV_TPX_VCAS, 1, 90), 0);
        ASSERT_EQ(set.setThresholdCalibCoeffs(1, 2.0, 3.0, 0, 0, 0), 0);
        // Nor are the calibration items of a refused configuration taken.
        auto calibration = [&](zv::ISettings& store) {
            store.setDouble(device.ids[1].c_str(), "ThresholdCalibCoeffA", 9.0);
        };
        expectLoadRefused(
            set, device, [&] { return loadChanged(set, device.ids, c.form, c.changes, dir, calibration); }, c.text,
            ZV_TPX_DISC);
        double a = 0;
        // Outputs that are not wanted may be null; A is the one compared, 2.0 kept against the 9.0
        // in the refused store.
        ASSERT_EQ(set.thresholdCalibCoeffs(1, &a, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(a, 2.0);

        // The largest value is taken.
        ASSERT_EQ(loadChanged(set, device.ids, c.form, {{1, ZV_TPX_THLFINE, 1023}}, dir), 0);
        // The limit is inclusive, and the same set still accepts a load after having refused one.
        EXPECT_EQ(set.dac(ZV_TPX_THLFINE, 1), 1023);
    }
}
