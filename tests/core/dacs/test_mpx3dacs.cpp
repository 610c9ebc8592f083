// The Medipix3 set: per-mode defaults, eight thresholds calibrated per gain mode and depth
// class, relative thresholds, the slot's writes, settings under a prefix.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dacs/mpx3dacs.h"
#include "dacs/tpx3dacs.h"
#include "fakedevice.h"
#include "logcapture.h"
#include "settings/SettingsMem.h"

using namespace dacstest;

namespace {

// Takes a snapshot of all chips' values, one chip's 27 DACs after the other's, for comparing
// before and after.
std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// Stores the four coefficients A to D for one chip, threshold, gain mode and depth class. The list
// must hold four numbers, since a shorter one is refused. A failing ASSERT leaves this helper but
// not the calling test, which goes on with its next line.
void calibrate(zv::Mpx3Dacs& set, int chip, int thl, int gain, int depth, std::vector<double> abcd)
{
    ASSERT_EQ(set.setThresholdCalibCoeffs(chip, thl, gain, depth, abcd.data(), abcd.size()), 0);
}

// The 19 defaults after the eight thresholds, that is DAC indices 8 to 26. They are the same in
// every mode table tested here.
const std::vector<uint16_t> kRest = {100, 5, 125, 125, 100, 100, 53, 100, 67, 150, 128, 4, 255, 143, 120, 197, 185, 50, 255};

// Builds the 27 defaults of one chip. The list is taken by value, so the append works on a copy
// and the case tables stay as written.
std::vector<uint16_t> chipDefaults(std::vector<uint16_t> thresholds)
{
    thresholds.insert(thresholds.end(), kRest.begin(), kRest.end());
    return thresholds;
}

} // namespace

TEST(Mpx3Dacs, DefaultsFollowTheModeTable)
{
    FakeMpx3 device(2);
    struct Case {
        int table;
        std::vector<uint16_t> thresholds;
    };
    // The tables differ in the thresholds that start at 50 and those parked at the maximum of 511.
    // An index without a table is not an error.
    const std::vector<Case> cases = {
        {0, {50, 50, 511, 511, 511, 511, 511, 511}}, {2, {50, 50, 511, 511, 511, 511, 511, 511}},
        {3, {50, 50, 50, 511, 50, 511, 50, 511}},    {5, {50, 50, 50, 50, 50, 50, 50, 50}},
        {9, {50, 50, 50, 50, 50, 50, 50, 50}}, // no such table: the general defaults
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        zv::Mpx3Dacs set(&device, c.table);
        EXPECT_EQ(set.iface()->count(), 54u);
        std::vector<uint16_t> expected = chipDefaults(c.thresholds);
        // The copy is needed: inserting a vector's own range into itself is undefined, because
        // growing it can invalidate the iterators being read.
        const std::vector<uint16_t> one = expected;
        expected.insert(expected.end(), one.begin(), one.end());
        EXPECT_EQ(valuesOf(set), expected);
        EXPECT_TRUE(set.hasDefault());
    }
    zv::Mpx3Dacs set(&device, 3);
    // Threshold3 starts at 511 in table 3. The value 50 would be a default in table 5, so
    // hasDefault must compare with the table the set was built with.
    ASSERT_EQ(set.iface()->setDac(3, 0, 50), 0);
    EXPECT_FALSE(set.hasDefault());
    EXPECT_EQ(set.iface()->chipType(), ZV_CHIPTYPE_MPX3);

    zv::StrList names;
    ASSERT_EQ(set.iface()->namesList(&names), 0);
    ASSERT_EQ(names.size(), 27u);
    EXPECT_STREQ(names.get(0), "Threshold0");
    EXPECT_STREQ(names.get(14), "DACDiscL");
    EXPECT_STREQ(names.get(26), "TPRefB");
    // Thresholds end at index 7 with a limit of 511, and index 8 begins the DACs limited to 255.
    // Index 25, next to last, is one of the later DACs that again reach 511.
    EXPECT_EQ(set.iface()->maxValue(7), 511);
    EXPECT_EQ(set.iface()->maxValue(8), 255);
    EXPECT_EQ(set.iface()->maxValue(25), 511);
}

TEST(Mpx3Dacs, CalibrationConvertsBothWays)
{
    FakeMpx3 device(1);
    zv::Mpx3Dacs set(&device, 0);
    // With D at 0 the step is A x E + B - C / E. For 10 keV that is 0 + 100 + 500 / 10 = 150.
    calibrate(set, 0, 0, 1, ZV_MPX3_CNTD_12B, {0.0, 100.0, -500.0, 0.0});
    EXPECT_EQ(set.thresholdToDac(0, 0, 1, ZV_MPX3_CNTD_12B, 10.0), 150);
    ASSERT_EQ(set.iface()->setDac(0, 0, 150), 0);
    EXPECT_DOUBLE_EQ(set.threshold(0, 0, 1, ZV_MPX3_CNTD_12B, ZV_THLFLG_ENERGY), 10.0);
    // 6-bit counting finds the coefficients stored for 12 bits. The depths of 1, 6 and 12 bits
    // form one class and 24 bits the other.
    EXPECT_DOUBLE_EQ(set.threshold(-1, 0, 1, ZV_MPX3_CNTD_6B, ZV_THLFLG_ENERGY), 10.0);
    // The 24-bit class has coefficients of its own.
    EXPECT_TRUE(set.isThresholdCalibrated(0, 0, 1, ZV_MPX3_CNTD_1B));
    EXPECT_FALSE(set.isThresholdCalibrated(0, 0, 1, ZV_MPX3_CNTD_24B));
    // Without coefficients for the class, the energy query returns the DAC step itself, 150.
    // Callers that need real keV must ask isThresholdCalibrated first.
    EXPECT_DOUBLE_EQ(set.threshold(0, 0, 1, ZV_MPX3_CNTD_24B, ZV_THLFLG_ENERGY), 150.0);

    // With C and D at 0 the curve is a straight line: 2 x 5 + 10 = 20, and (20 - 10) / 2 = 5 on
    // the way back.
    calibrate(set, 0, 1, 0, ZV_MPX3_CNTD_24B, {2.0, 10.0, 0.0, 0.0});
    EXPECT_EQ(set.thresholdToDac(0, 1, 0, ZV_MPX3_CNTD_24B, 5.0), 20);
    EXPECT_DOUBLE_EQ(set.dacToThreshold(0, 1, 0, ZV_MPX3_CNTD_24B, 20), 5.0);

    // Filled with -1 so that coefficients left unwritten would show up.
    std::vector<double> back(4, -1.0);
    ASSERT_EQ(set.thresholdCalibCoeffs(0, 1, 0, ZV_MPX3_CNTD_24B, back.data(), back.size()), 0);
    EXPECT_EQ(back, (std::vector<double>{2.0, 10.0, 0.0, 0.0}));
    zv::StrList names;
    ASSERT_EQ(set.thresholdCalibCoeffNamesList(&names), 0);
    EXPECT_EQ(names.vect(), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(Mpx3Dacs, EnergyForAllChipsWritesOnce)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    // Chip 1 is left without calibration on purpose: below, the same 10.0 becomes step 150 on chip
    // 0 and plain step 10 on chip 1.
    calibrate(set, 0, 0, 2, ZV_MPX3_CNTD_12B, {0.0, 100.0, -500.0, 0.0});
    // Cleared so that the count below covers the threshold call alone.
    device.writes.clear();
    ASSERT_EQ(set.setThreshold(-1, 0, 2, ZV_MPX3_CNTD_12B, 10.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.dac(0, 0), 150);
    EXPECT_EQ(set.dac(0, 1), 10);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0].chip, -1);
    zv::SettingsMem store("");
    ASSERT_EQ(set.iface()->saveToSettings(&store), 0);
    // The energy set for all chips is kept beside the DAC values and saved as an item of its own,
    // as it cannot be read back from an uncalibrated chip's step.
    EXPECT_EQ(store.getDouble("Thresholds", "Threshold0Kev", 0), 10.0);

    // Out of the DAC range in energy.
    calibrate(set, 0, 0, 2, ZV_MPX3_CNTD_12B, {0.0, -100.0, 0.0, 0.0});
    // B is now -100 with the other coefficients at 0, so 10 keV maps to step -100, below the DAC
    // range.
    EXPECT_EQ(set.setThreshold(0, 0, 2, ZV_MPX3_CNTD_12B, 10.0, ZV_THLFLG_ENERGY), ZV_ERR_INVALID_ARG);
    // rfind with position 0 tests that the text starts this way; the upper bound that follows is
    // left open.
    EXPECT_EQ(device.lastError().rfind("Invalid threshold value (10.000000 < 0.000000 || > ", 0), 0u);
}

TEST(Mpx3Dacs, RelativeThresholdsMoveEveryChip)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    ASSERT_EQ(set.iface()->setDac(0, 0, 60), 0);
    ASSERT_EQ(set.iface()->setDac(0, 1, 40), 0);
    device.writes.clear();
    // Declares the present steps 60 and 40 to be relative level 10. No DAC changes, so nothing is
    // written.
    ASSERT_EQ(set.setThreshold(-1, 0, 0, 0, 10.0, ZV_THLFLG_SET_RELATIVE), 0);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(set.threshold(-1, 0, 0, 0, ZV_THLFLG_RELATIVE), 10.0);
    // The relative level belongs to the whole set; asked for a single chip it is 0.
    EXPECT_EQ(set.threshold(1, 0, 0, 0, ZV_THLFLG_RELATIVE), 0.0);

    // The -3 marks the noise output, which the relative range leaves untouched.
    double lo = 0, noise = -3, hi = 0;
    ASSERT_EQ(set.thresholdRange(-1, 0, 0, 0, ZV_THLFLG_RELATIVE, &lo, &noise, &hi), 0);
    // Chip 1 at 40 can go down 40 steps, so the lowest level is 10 - 40 = -30. Chip 0 at 60 can go
    // up 451, so the highest is 10 + 451 = 461. The range is what all chips can follow together.
    EXPECT_EQ(lo, -30.0);
    EXPECT_EQ(hi, 461.0);
    EXPECT_EQ(noise, -3.0);
    EXPECT_EQ(set.thresholdRange(-1, 0, 0, 0, ZV_THLFLG_NONE, &lo, &noise, &hi), ZV_ERR_INVALID_ARG);

    // The move is the difference to the recorded level: 15 - 10 = 5 steps for both chips, sent in
    // one write.
    ASSERT_EQ(set.setThreshold(-1, 0, 0, 0, 15.0, ZV_THLFLG_RELATIVE), 0);
    EXPECT_EQ(set.dac(0, 0), 65);
    EXPECT_EQ(set.dac(0, 1), 45);
    EXPECT_EQ(device.writes.size(), 1u);

    // Chip 1 would go below 0: the loop stops there, chip 0 keeps its value unwritten.
    device.writes.clear();
    // Chip 0 can follow, 65 - 50 = 15, but chip 1 would reach 45 - 50 = -5. There is no rollback
    // here, so after such an error the set and the device may differ.
    EXPECT_EQ(set.setThreshold(-1, 0, 0, 0, -50.0, ZV_THLFLG_RELATIVE_CURRENT), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid dac value (-5 < 0 || > 511) ");
    EXPECT_EQ(set.dac(0, 0), 15);
    EXPECT_EQ(set.dac(0, 1), 45);
    EXPECT_TRUE(device.writes.empty());
    // The early exit must release the hold, like the normal path does.
    EXPECT_FALSE(set.isDeviceWritesHeld());

    EXPECT_EQ(set.setThreshold(-1, 0, 0, 0, 1.0, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unsupported flags (0)");
}

TEST(Mpx3Dacs, ArgumentChecksAnswerExactMessages)
{
    // With one chip, index 1 is the first invalid one.
    FakeMpx3 device(1);
    zv::Mpx3Dacs set(&device, 0);
    std::vector<double> coeffs(4, 0.0);
    double a = 0, b = 0, c = 0;
    // The text is compared in full, so a changed wording fails here. threshold returns its error
    // code as a double, hence the casts to int in the table.
    struct Case {
        std::function<int()> call;
        std::string text;
    };
    // The lambdas capture by reference and run in the loop below, so the set, the coefficients and
    // the outputs must outlive this table.
    const std::vector<Case> cases = {
        {[&] { return static_cast<int>(set.threshold(0, 8, 0, 0, 0)); }, "Invalid threshold index (8, thresholdCount: 8)"},
        {[&] { return static_cast<int>(set.threshold(0, -1, 0, 0, 0)); },
         "Invalid threshold index (-1, thresholdCount: 8)"},
        {[&] { return static_cast<int>(set.threshold(0, 0, 4, 0, 0)); }, "Invalid gain mode index (4, gainModeCount: 4)"},
        {[&] { return static_cast<int>(set.threshold(0, 0, 0, 4, 0)); }, "Invalid bit depth 4"},
        {[&] { return static_cast<int>(set.threshold(1, 0, 0, 0, 0)); }, "Invalid chip index (1, chipCount: 1)"},
        {[&] { return set.setThreshold(0, 0, 0, -1, 5, 0); }, "Invalid bit depth -1"},
        {[&] { return set.thresholdRange(-2, 0, 0, 0, 0, &a, &b, &c); }, "Invalid chip index (-2, chipCount: 1)"},
        {[&] { return set.thresholdRange(0, 0, 0, 0, 0, &a, nullptr, &c); },
         "Output parameters (minRangePhysical, minRangeNoise, maxRange) cannot be NULL"},
        {[&] { return set.setMinThresholdNoise(-1, 0, 0, 0, 1.0); }, "Invalid chip index (-1, chipCount: 1)"},
        {[&] { return set.setThresholdCalibCoeffs(0, 0, 0, 0, coeffs.data(), 3); }, "Invalid size of calib coeffs (3 < 4)"},
        {[&] { return set.thresholdCalibCoeffs(0, 0, 0, 0, nullptr, 4); }, "Calib coeffs cannot be NULL"},
        {[&] { return set.thresholdCalibCoeffNamesList(nullptr); },
         "Mpx3Dacs::thresholdCalibCoeffNamesList: list cannot be NULL"},
    };
    // This c hides the double of the same name; the lambdas still refer to the outer one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.call(), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(device.lastError(), c.text);
    }
    // A query with a bad index answers false, the same as for an uncalibrated threshold. The
    // device's last error is what tells them apart.
    EXPECT_FALSE(set.isThresholdCalibrated(0, 0, 9, 0));
    EXPECT_EQ(device.lastError(), "Invalid gain mode index (9, gainModeCount: 4)");
}

TEST(Mpx3Dacs, SettingsKeepCalibrationUnderAPrefix)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    // Each item gets its own chip, threshold and gain, so a mixed-up index in a key would show.
    calibrate(set, 1, 2, 3, ZV_MPX3_CNTD_24B, {1.5, 2.5, 3.5, 4.5});
    ASSERT_EQ(set.setMinThresholdNoise(0, 1, 2, ZV_MPX3_CNTD_24B, 6.5), 0);
    ASSERT_EQ(set.setThreshold(-1, 4, 0, 0, 7.0, ZV_THLFLG_SET_RELATIVE), 0);
    ASSERT_EQ(set.iface()->setDac(20, 1, 33), 0);
    zv::SettingsMem store("");
    ASSERT_EQ(set.saveToSettingsPrefix(&store, "Mode1_"), 0);
    const std::string chip0 = "Mode1_" + device.ids[0];
    const std::string chip1 = "Mode1_" + device.ids[1];
    // The number after Depth is the depth class, 1 for 24 bits. The same class appears as 24bit1
    // in the coefficient keys, where the last number counts the coefficients from 0, so
    // CalibCoeff3 is D.
    EXPECT_EQ(store.getDouble(chip0.c_str(), "MinThreshold1_Gain2_Depth1", 0), 6.5);
    EXPECT_EQ(store.getDouble(chip1.c_str(), "Threshold2_Gain3_24bit1_CalibCoeff3", 0), 4.5);
    EXPECT_EQ(store.getInt(chip1.c_str(), "RPZ", 0), 33);
    EXPECT_TRUE(store.itemExists("Mode1_Thresholds", "Threshold7Kev"));
    // Relative thresholds go to the common section without the prefix, so sets saved under
    // different prefixes in one store share them.
    EXPECT_EQ(store.getDouble("Settings", "ReleativeTHL4", 0), 7.0);

    FakeMpx3 otherDevice(2);
    zv::Mpx3Dacs other(&otherDevice, 0);
    // The sections are found by chip id, so this works because both fakes use the same ids. The
    // last argument asks for the device write, which happens once for the whole set.
    ASSERT_EQ(other.loadFromSettingsPrefix(&store, "Mode1_", true), 0);
    EXPECT_EQ(valuesOf(other), valuesOf(set));
    std::vector<double> back(4, 0.0);
    ASSERT_EQ(other.thresholdCalibCoeffs(1, 2, 3, ZV_MPX3_CNTD_24B, back.data(), 4), 0);
    EXPECT_EQ(back, (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
    EXPECT_EQ(other.threshold(-1, 4, 0, 0, ZV_THLFLG_RELATIVE), 7.0);
    EXPECT_EQ(otherDevice.writes.size(), 1u);

    // The last number of a noise-edge key selects the depth class.
    zv::SettingsMem edges("");
    edges.setDouble(device.ids[0].c_str(), "MinThreshold0_Gain0_Depth0", 3.5);
    // Loading without a prefix looks in the section named by the bare chip id.
    ASSERT_EQ(other.iface()->loadFromSettings(&edges), 0);
    double lo = 0, noise = 0, hi = 0;
    ASSERT_EQ(other.thresholdRange(0, 0, 0, ZV_MPX3_CNTD_12B, ZV_THLFLG_ENERGY, &lo, &noise, &hi), 0);
    EXPECT_EQ(noise, 3.5);
    ASSERT_EQ(other.thresholdRange(0, 0, 0, ZV_MPX3_CNTD_24B, ZV_THLFLG_ENERGY, &lo, &noise, &hi), 0);
    EXPECT_EQ(noise, 0.0);

    // A store without the keys leaves everything as it was.
    const std::vector<uint16_t> before = valuesOf(other);
    zv::SettingsMem empty("");
    ASSERT_EQ(other.loadFromSettingsPrefix(&empty, "Mode1_", true), 0);
    EXPECT_EQ(valuesOf(other), before);
    // This differs from the Medipix2 set, where items missing from the store fall back to
    // defaults.
    ASSERT_EQ(other.thresholdCalibCoeffs(1, 2, 3, ZV_MPX3_CNTD_24B, back.data(), 4), 0);
    EXPECT_EQ(back[3], 4.5);
}

TEST(Mpx3Dacs, OnlyTheCurrentSlotWritesAndGainChangesKeepEnergies)
{
    FakeMpx3 device(1);
    zv::Mpx3Dacs current(&device, 0);
    zv::Mpx3Dacs other(&device, 3);
    // Two sets share one device, and the device knows which of them is current. Changing the other
    // set succeeds but only stores the value.
    device.current = &current;
    ASSERT_EQ(other.iface()->setDac(9, 0, 1), 0);
    EXPECT_TRUE(device.writes.empty());
    ASSERT_EQ(current.iface()->setDac(9, 0, 2), 0);
    ASSERT_EQ(device.writers.size(), 1u);
    EXPECT_EQ(device.writers[0], &current);
    EXPECT_EQ(device.writes[0].chip, 0);

    calibrate(current, 0, 0, 1, ZV_MPX3_CNTD_12B, {0.0, 100.0, -500.0, 0.0});
    // Gain 2 differs from gain 1 in B alone, 200 instead of 100, so the same 10 keV is step 150 in
    // one and 200 + 50 = 250 in the other.
    calibrate(current, 0, 0, 2, ZV_MPX3_CNTD_12B, {0.0, 200.0, -500.0, 0.0});
    ASSERT_EQ(current.setThreshold(-1, 0, 1, ZV_MPX3_CNTD_12B, 10.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(current.dac(0, 0), 150);
    const int threshold1 = current.dac(1, 0);
    // The steps are recomputed from the energy with the new gain's coefficients. Threshold 1 has
    // no calibration and keeps its step.
    EXPECT_EQ(current.onGainBitDepthChanged(2, ZV_MPX3_CNTD_12B), 0);
    EXPECT_EQ(current.dac(0, 0), 250);
    EXPECT_EQ(current.dac(1, 0), threshold1);

    ASSERT_EQ(current.iface()->setExternalDac(3, 0, 1.0), 0);
    EXPECT_EQ(device.extDacCalls, (std::vector<int>{3}));
    // A copy made without a device has nothing to switch, so the external DAC call is answered as
    // not supported.
    zv::Mpx3Dacs copy(nullptr, current, 0);
    EXPECT_EQ(copy.iface()->setExternalDac(3, 0, 1.0), ZV_ERR_NOT_SUPPORTED);

    // Another family's set is refused and changes nothing.
    FakeTpx3 tpx3Device(1);
    zv::Tpx3Dacs tpx3(&tpx3Device);
    // Taken before the call, to show that the refusal comes before any value is touched.
    const std::vector<uint16_t> before = valuesOf(current);
    EXPECT_EQ(current.iface()->copyFromDacs(tpx3.iface()), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(valuesOf(current), before);
}

// A whole-set change whose write the device refuses (busy, held by another thread, removed)
// leaves the values and the calibration as they were, for the next write and the saves; once
// the device takes writes again the same load applies.
TEST(Mpx3Dacs, WholeChangesTheDeviceRefusesLeaveValuesAndCalibration)
{
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    // Stored while the device still accepts writes, so the refused changes below have a
    // non-default value to preserve.
    ASSERT_EQ(set.iface()->setDac(ZV_MPX3_CAS, 1, 77), 0);
    double coeffs[4] = {1.0, 2.0, 3.0, 4.0};
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, coeffs, 4), 0);
    // The store starts as an exact save of the set and then gets two differences, one DAC and one
    // coefficient. Either one turning up after a refused load would show a half-applied change.
    zv::SettingsMem store("");
    ASSERT_EQ(set.iface()->saveToSettings(&store), 0);
    store.setInt(device.ids[1].c_str(), "Cas", 5);
    store.setDouble(device.ids[0].c_str(), "Threshold0_Gain0_24bit1_CalibCoeff0", 9.0);
    // Reads the coefficient from the set anew at each call.
    const auto coeff0 = [&] {
        double now[4] = {};
        set.thresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, now, 4);
        return now[0];
    };
    struct Case {
        const char* what;
        std::function<int()> change;
    };
    // Both replace the whole set, so both must put the old state back when the write fails.
    const Case cases[] = {
        {"settings", [&] { return set.iface()->loadFromSettings(&store); }},
        {"defaults", [&] { return set.iface()->setDefault(); }},
    };
    const std::vector<uint16_t> before = valuesIn(set);
    // The device's code has to reach the caller unchanged.
    for (const int refusal : {ZV_ERR_DEVICE_BUSY, ZV_ERR_ALREADY_LOCKED}) {
        device.writeResult = refusal;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(refusal));
            EXPECT_EQ(c.change(), refusal);
            EXPECT_EQ(valuesIn(set), before);
            EXPECT_EQ(coeff0(), 1.0);
        }
    }
    device.writeResult = 0;
    // The same store applies once writes succeed, so the earlier refusals came from the device and
    // not from the contents.
    ASSERT_EQ(set.iface()->loadFromSettings(&store), 0);
    EXPECT_EQ(set.dac(ZV_MPX3_CAS, 1), 5);
    EXPECT_EQ(coeff0(), 9.0);
}

TEST(Mpx3Dacs, LoadWithAValueOutOfRangeIsRefusedAsAWhole)
{
    ScratchDir dir;
    FakeMpx3 device(2);
    zv::Mpx3Dacs set(&device, 0);
    ASSERT_EQ(set.iface()->setDac(ZV_MPX3_CAS, 1, 77), 0);
    double coeffs[4] = {1.0, 2.0, 3.0, 4.0};
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, coeffs, 4), 0);
    struct Case {
        LoadForm form;
        std::vector<LoadValue> changes;
        const char* text;
    };
    // The cases take the last threshold, an 8-bit DAC and the last DAC of the chip, on both chips
    // and through all four load forms. TP_REFB is refused at -1 and its message names the limit
    // 511.
    const std::vector<Case> cases = {
        {LoadForm::Settings, {{1, ZV_MPX3_TH0 + 7, 512}}, "Invalid dac value (512 < 0 || > 511) "},
        {LoadForm::TextFile, {{0, ZV_MPX3_CAS, 256}}, "Invalid dac value (256 < 0 || > 255) "},
        {LoadForm::McfFile, {{1, ZV_MPX3_TP_REFB, -1}}, "Invalid dac value (-1 < 0 || > 511) "},
        {LoadForm::XmlFile, {{0, ZV_MPX3_TH0, 600}}, "Invalid dac value (600 < 0 || > 511) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Nor are the calibration items of a refused configuration taken.
        auto calibration = [&](zv::ISettings& store) {
            store.setDouble(device.ids[0].c_str(), "Threshold0_Gain0_24bit1_CalibCoeff0", 9.0);
        };
        // The load is passed as a lambda, so the helper decides when it runs.
        expectLoadRefused(
            set, device, [&] { return loadChanged(set, device.ids, c.form, c.changes, dir, calibration); }, c.text,
            ZV_MPX3_PREAMP);
        double now[4] = {};
        ASSERT_EQ(set.thresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, now, 4), 0);
        EXPECT_EQ(now[0], 1.0);
    }

    // A configuration slot's set, loaded under its prefix without a write: refused the same
    // way, its calibration items included.
    zv::SettingsMem store("");
    // Saving first gives a complete store in which the items changed below are the sole
    // differences.
    ASSERT_EQ(set.saveToSettingsPrefix(&store, "Mode1_"), 0);
    const std::string section = "Mode1_" + device.ids[1];
    // The bad value sits on chip 1 and the changed coefficient on chip 0, so a set that applied
    // chips one by one would be caught with chip 0 already altered.
    store.setInt(section.c_str(), "Threshold3", 1000);
    store.setDouble(("Mode1_" + device.ids[0]).c_str(), "Threshold0_Gain0_24bit1_CalibCoeff0", 9.0);
    store.setDouble("Mode1_Thresholds", "Threshold0Kev", 12.0);
    const std::vector<uint16_t> before = valuesIn(set);
    // The last argument is false, so no device write is asked for: the range check has to refuse
    // the load by itself.
    EXPECT_EQ(set.loadFromSettingsPrefix(&store, "Mode1_", false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid dac value (1000 < 0 || > 511) ");
    EXPECT_EQ(valuesIn(set), before);
    double now[4] = {};
    ASSERT_EQ(set.thresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERHIGH, ZV_MPX3_CNTD_24B, now, 4), 0);
    EXPECT_EQ(now[0], 1.0);
    zv::SettingsMem saved("");
    // A null prefix saves under the plain section names. The energy can be seen this way: 0.0
    // means the 12.0 was not taken, while the fallback of -1.0 would mean the item is missing.
    ASSERT_EQ(set.saveToSettingsPrefix(&saved, nullptr), 0);
    EXPECT_EQ(saved.getDouble("Thresholds", "Threshold0Kev", -1.0), 0.0);
}
