// The Timepix3 set: its DAC table, the threshold split into fine and coarse, writing only
// what changed (and retrying what failed), the threshold flags and calibration, settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dacs/tpx3dacs.h"
#include "fakedevice.h"
#include "logcapture.h"
#include "settings/SettingsMem.h"

using namespace dacstest;

namespace {

// Copies the values of all chips, one chip's block of 19 after the other, so value i of chip c is
// at c * 19 + i.
std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// Copies the record of what has reached the chips. The set updates its own buffer on later writes,
// so a test that wants the old record needs this copy.
std::vector<uint16_t> written(const zv::Tpx3Dacs& set)
{
    const Buffer<uint16_t>& w = set.writtenValues();
    return std::vector<uint16_t>(w.data, w.data + w.size);
}

// Restores the process-wide coefficient however a test ends.
struct CoarseCoeff {
    // The coefficient is static and shared by all sets, so a value left behind would change the
    // splits of later tests. The destructor puts back the fixed 160, not the value found before,
    // and the object needs a name to live until its scope ends.
    explicit CoarseCoeff(double value) { zv::Tpx3Dacs::mTpx3CoarseCoeff = value; }
    ~CoarseCoeff() { zv::Tpx3Dacs::mTpx3CoarseCoeff = 160.0; }
};

} // namespace

TEST(Tpx3Dacs, TableNamesLimitsAndDefaults)
{
    FakeTpx3 device(2);
    zv::Tpx3Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    EXPECT_EQ(dacs->chipType(), ZV_CHIPTYPE_TPX3);
    EXPECT_EQ(dacs->count(), 38u);
    EXPECT_EQ(dacs->singleChipCount(), 19u);
    // The expected splits and defaults below are worked out with 160, so this is checked before
    // them.
    EXPECT_DOUBLE_EQ(zv::Tpx3Dacs::mTpx3CoarseCoeff, 160.0);

    struct Row {
        const char* name;
        int max;
        int def;
    };
    // The rows stand in the order of the table index, which the loop below uses for names, limits
    // and values alike. The threshold entries agree with each other: 7 x 160 + 432 = 1552 and 15 x
    // 160 + 511 = 2911.
    const std::vector<Row> rows = {
        {"PreampOn", 255, 128},  {"PreampOff", 15, 8},   {"NCas", 255, 128},      {"Ikrum", 255, 15},
        {"Fbk", 255, 128},       {"Threshold", 2911, 1552}, {"THLFine", 511, 432}, {"THLCoarse", 15, 7},
        {"DiscS1On", 255, 128},  {"DiscS1Off", 15, 8},   {"DiscS2On", 255, 128},  {"DiscS2Off", 15, 8},
        {"PixelDac", 255, 128},  {"TpBuffIn", 255, 128}, {"TpBuffOut", 255, 128}, {"TpCoarse", 255, 128},
        {"TpFine", 511, 256},    {"CpPll", 255, 128},    {"PllVCntrl", 255, 128},
    };
    zv::StrList names;
    ASSERT_EQ(dacs->namesList(&names), 0);
    // This has to stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(names.size(), rows.size());
    for (unsigned i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(names.get(i), rows[i].name);
        EXPECT_EQ(dacs->maxValue(i), rows[i].max);
        EXPECT_EQ(dacs->minValue(i), 0);
        EXPECT_EQ(dacs->dac(i, 0), rows[i].def);
        EXPECT_EQ(dacs->dac(i, 1), rows[i].def);
    }
    EXPECT_TRUE(set.hasDefault());
    // Nothing is written until asked; then every chip DAC once, the threshold as its parts.
    EXPECT_TRUE(device.writes.empty());
    ASSERT_EQ(dacs->setToDevice(), 0);
    // The combined threshold is not a DAC of the chip, so 18 of the 19 entries are written per
    // chip. The assertion also guards the iterator range taken next.
    ASSERT_EQ(device.writes.size(), 36u);
    const std::vector<DacWrite> chip0(device.writes.begin(), device.writes.begin() + 18);
    // The device numbers its DACs without the combined threshold, so entries after table index 5
    // move down by one: THLFine has table index 6 but is written as 5, and TpFine goes from 16 to
    // 15. The Timepix2 set writes under its table indexes.
    const std::vector<DacWrite> expected0 = {
        {0, 0, 128, true},  {0, 1, 8, true},    {0, 2, 128, true},  {0, 3, 15, true},  {0, 4, 128, true},
        {0, 5, 432, false}, {0, 6, 7, true},    {0, 7, 128, true},  {0, 8, 8, true},   {0, 9, 128, true},
        {0, 10, 8, true},   {0, 11, 128, true}, {0, 12, 128, true}, {0, 13, 128, true}, {0, 14, 128, true},
        {0, 15, 256, true}, {0, 16, 128, true}, {0, 17, 128, true}};
    EXPECT_EQ(chip0, expected0);
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    EXPECT_TRUE(device.writes.empty());

    // setDefault writes everything again, changed or not.
    ASSERT_EQ(dacs->setDac(ZV_TPX3_VFBK, 1, 3), 0);
    EXPECT_FALSE(set.hasDefault());
    device.writes.clear();
    ASSERT_EQ(dacs->setDefault(), 0);
    EXPECT_TRUE(set.hasDefault());
    EXPECT_EQ(device.writes.size(), 36u);
}

TEST(Tpx3Dacs, ThresholdSplitsIntoFineAndCoarseAtTheEdges)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    struct Case {
        int threshold;
        uint16_t fine;
        uint16_t coarse;
    };
    // The split takes the smallest coarse value that leaves at most 511 for fine. 511 needs none;
    // 512 needs coarse 1, leaving 352. For 1712, coarse 7 would leave 592, so it becomes 8 with
    // 432. 2911 uses up both parts.
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {511, 511, 0}, {512, 352, 1}, {1552, 432, 7},
                                           {1712, 432, 8}, {2911, 511, 15}}) {
        SCOPED_TRACE(c.threshold);
        device.writes.clear();
        ASSERT_EQ(set.setThresholdDac(0, c.threshold, true), 0);
        EXPECT_EQ(set.dac(ZV_TPX3_VTHRESHOLD, 0), c.threshold);
        EXPECT_EQ(set.dac(ZV_TPX3_VTHL_FINE, 0), c.fine);
        EXPECT_EQ(set.dac(ZV_TPX3_VTHL_COARSE, 0), c.coarse);
        const std::vector<DacWrite> expected = {{0, 5, c.fine, false}, {0, 6, c.coarse, true}};
        EXPECT_EQ(device.writes, expected);
        // The record follows the combined value too. If it lagged behind, the next refresh would
        // send the pair again.
        EXPECT_EQ(written(set)[ZV_TPX3_VTHRESHOLD], c.threshold);
    }

    const std::vector<uint16_t> before = valuesOf(set);
    device.writes.clear();
    // 2912 is one more than both parts can express together, so it is refused before anything is
    // stored. The snapshot taken above proves that for all the refusals in this block.
    EXPECT_EQ(set.setThresholdDac(0, 2912, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid threshold value (2912 < 0 || > 2912) ");
    EXPECT_EQ(set.setThresholdDac(0, -1, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid threshold value (-1 < 0 || > 2912) ");
    EXPECT_EQ(set.setThresholdDac(1, 100, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid chip index (1, chipCount: 1)");
    EXPECT_EQ(set.iface()->setDac(ZV_TPX3_VTHRESHOLD, 0, 2912), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(valuesOf(set), before);
    EXPECT_TRUE(device.writes.empty());

    // Without a device nothing can be split, not even without writing.
    zv::Tpx3Dacs copy(nullptr, set);
    logcapture::clear();
    // The last argument false asks for no write, and the call is refused all the same.
    EXPECT_EQ(copy.setThresholdDac(0, 100, false), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(),
              "Calling setThresholdDac on Tpx3Dacs object with no asigned device is not supported");
}

TEST(Tpx3Dacs, CoarseCoefficientThatCannotExpressTheThresholdIsRefused)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    const std::vector<uint16_t> before = valuesOf(set);
    struct Case {
        double coeff;
        int threshold;
    };
    // Coarse 24; fine -400; a coefficient of 0 or not a number splits nothing from 512 on.
    for (const Case& c : std::vector<Case>{{100.0, 2911}, {1000.0, 600}, {0.0, 600}, {std::nan(""), 600}}) {
        // The guard is built anew in each round, so every case starts from its own coefficient and
        // 160 is back after the loop.
        CoarseCoeff coeff(c.coeff);
        SCOPED_TRACE(c.coeff);
        EXPECT_EQ(set.setThresholdDac(0, c.threshold, true), ZV_ERR_INVALID_ARG);
        // Just the start of the message is compared. What follows the coarse range is left open.
        EXPECT_EQ(device.lastError().rfind("Threshold " + std::to_string(c.threshold) +
                                               " cannot be split into fine (0-511) and coarse (0-15)",
                                           0),
                  0u);
    }
    EXPECT_EQ(valuesOf(set), before);
    EXPECT_TRUE(device.writes.empty());

    // Below 512 the coarse part stays 0 whatever the coefficient.
    CoarseCoeff zero(0.0);
    // 511 fits into the fine part alone, so a coefficient of 0 does no harm here.
    EXPECT_EQ(set.setThresholdDac(0, 511, true), 0);
    // The guard before is still alive, and this one replaces its 0 with 100. Both destructors set
    // 160, so their order does not matter.
    CoarseCoeff other(100.0);
    // With a step of 100, 2011 is the highest threshold that can be split: 15 x 100 + 511. The
    // 2911 refused above would need coarse 24.
    EXPECT_EQ(set.setThresholdDac(0, 2011, true), 0);
    EXPECT_EQ(set.dac(ZV_TPX3_VTHL_FINE, 0), 511);
    EXPECT_EQ(set.dac(ZV_TPX3_VTHL_COARSE, 0), 15);
}

TEST(Tpx3Dacs, OnlyChangedValuesReachTheChips)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    ASSERT_EQ(dacs->setToDevice(), 0);

    device.writes.clear();
    ASSERT_EQ(dacs->setDac(ZV_TPX3_VTHL_FINE, 0, 100), 0);
    // The threshold is joined again from its parts: 7 x 160 + 100 = 1220. With coarse 3 below it
    // becomes 480 + 100 = 580.
    EXPECT_EQ(dacs->dac(ZV_TPX3_VTHRESHOLD, 0), 1220);
    device.writes.clear();
    ASSERT_EQ(dacs->setDac(ZV_TPX3_VTHL_COARSE, 0, 3), 0);
    EXPECT_EQ(dacs->dac(ZV_TPX3_VTHRESHOLD, 0), 580);
    // The fine value is already on the chip, so the coarse write stands alone.
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, 6, 3, true}}));

    // All chips: every chip's threshold follows, nothing else moves.
    FakeTpx3 quadDevice(4);
    zv::Tpx3Dacs quad(&quadDevice);
    ASSERT_EQ(quad.iface()->setToDevice(), 0);
    std::vector<uint16_t> expected = valuesOf(quad);
    quadDevice.writes.clear();
    // One call for all chips gives one fine write per chip. The coarse parts stay at 7, so each
    // threshold becomes 1120 + 200 = 1320.
    ASSERT_EQ(quad.iface()->setDac(ZV_TPX3_VTHL_FINE, ZV_MPXDACS_CHIP_ALL, 200), 0);
    for (int c = 0; c < 4; ++c) {
        expected[c * 19 + ZV_TPX3_VTHL_FINE] = 200;
        expected[c * 19 + ZV_TPX3_VTHRESHOLD] = 200 + 7 * 160;
    }
    EXPECT_EQ(valuesOf(quad), expected);
    EXPECT_EQ(quadDevice.writes.size(), 4u);

    // One chip's threshold leaves the other chips' record alone.
    FakeTpx3 twoDevice(2);
    zv::Tpx3Dacs two(&twoDevice);
    ASSERT_EQ(two.iface()->setToDevice(), 0);
    const std::vector<uint16_t> record = written(two);
    ASSERT_EQ(two.setThreshold(1, 1000, ZV_THLFLG_NONE), 0);
    // The first 19 entries belong to chip 0. Setting chip 1 must not mark them as written or
    // unwritten.
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 19, written(two).begin()));
    EXPECT_EQ(written(two)[19 + ZV_TPX3_VTHRESHOLD], 1000);
}

TEST(Tpx3Dacs, AFailedWriteIsRetriedByTheNextRefresh)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    // The pair is the chip and the device's DAC number; 3 is Ikrum, which comes before the
    // threshold and so has the same number in the table.
    device.failing = {{0, 3}};
    EXPECT_EQ(dacs->setToDevice(), ZV_ERR_HW_FAILED);
    EXPECT_EQ(written(set)[ZV_TPX3_IBIAS_IKRUM], 0);
    // Fbk comes after the failing Ikrum and is still recorded, so one failure does not end the
    // refresh. The error is returned all the same.
    EXPECT_EQ(written(set)[ZV_TPX3_VFBK], 128);

    device.failing.clear();
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, 3, 15, true}}));
    EXPECT_EQ(written(set)[ZV_TPX3_IBIAS_IKRUM], 15);

    // Threshold with a failing coarse part: the fine part counts as written, the rest not.
    device.failing = {{0, 6}};
    // 2000 splits into coarse 10 and fine 400. Fine is sent first and gets through, then coarse
    // fails.
    EXPECT_EQ(set.setThresholdDac(0, 2000, true), ZV_ERR_HW_FAILED);
    EXPECT_EQ(written(set)[ZV_TPX3_VTHL_FINE], 2000 - 10 * 160);
    EXPECT_EQ(written(set)[ZV_TPX3_VTHL_COARSE], 7);
    // The combined entry keeps the old 1552, and this difference is what makes the next refresh
    // send the threshold again.
    EXPECT_EQ(written(set)[ZV_TPX3_VTHRESHOLD], 1552);
    device.failing.clear();
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    // Fine is sent again although its record already says 400, because the threshold is written as
    // a pair.
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, 5, 400, false}, {0, 6, 10, true}}));
    EXPECT_EQ(written(set), valuesOf(set));
}

TEST(Tpx3Dacs, ThresholdFlagsAndCalibration)
{
    FakeTpx3 device(2);
    zv::Tpx3Dacs set(&device);
    // Bringing the chips up to date first means that an empty write list further down shows that a
    // call wrote nothing.
    ASSERT_EQ(set.iface()->setToDevice(), 0);
    device.writes.clear();

    EXPECT_EQ(set.setThreshold(-1, 0, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unsupported flags (0)");
    // The refusal must not leave device writes held, or it would affect the calls that follow.
    EXPECT_FALSE(set.isDeviceWritesHeld());
    // This flag records an offset of 5 and leaves the thresholds where they are, so nothing is
    // written.
    EXPECT_EQ(set.setThreshold(-1, 5, ZV_THLFLG_SET_RELATIVE), 0);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 5.0);
    EXPECT_EQ(set.threshold(2, ZV_THLFLG_RELATIVE), 0.0);

    // The offset is a target, not a step: going from 5 to 15 moves each chip by 10, from 1552 to
    // 1562. With the RELATIVE_CURRENT flag below, 3 is added to where the chips stand, and the
    // offset grows to 18.
    ASSERT_EQ(set.setThreshold(-1, 15, ZV_THLFLG_RELATIVE), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 1562.0);
    EXPECT_EQ(set.threshold(1, ZV_THLFLG_NONE), 1562.0);
    ASSERT_EQ(set.setThreshold(-1, 3, ZV_THLFLG_RELATIVE_CURRENT), 0);
    EXPECT_EQ(set.threshold(1, ZV_THLFLG_NONE), 1565.0);
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 18.0);
    // For all chips there is no single DAC value to return, so the error code comes back as the
    // double.
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);

    double lo = 0, noise = -7, hi = 0;
    ASSERT_EQ(set.thresholdRange(-1, ZV_THLFLG_RELATIVE, &lo, &noise, &hi), 0);
    // Taking the offset 18 from 1565 gives the base 1547. The chips can go down by that much, and
    // up to 2912.
    EXPECT_EQ(lo, -1547.0);
    EXPECT_EQ(hi, 2912.0 - 1547.0);
    EXPECT_EQ(noise, -7.0);
    // The range in DAC steps is one chip's.
    EXPECT_EQ(set.thresholdRange(-1, ZV_THLFLG_NONE, &lo, &noise, &hi), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid chip index (-1, chipCount: 2)");
    EXPECT_EQ(set.thresholdRange(0, ZV_THLFLG_NONE, nullptr, &noise, &hi), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Output parameters (minRangePhysical, minRangeNoise, maxRange) cannot be NULL");

    // Energy on an uncalibrated chip is taken as DAC steps.
    EXPECT_FALSE(set.isThresholdCalibrated(0));
    // The fraction is dropped, so 10.7 becomes 10.
    ASSERT_EQ(set.setThreshold(0, 10.7, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 10.0);

    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 10.0, 100.0), 0);
    EXPECT_TRUE(set.isThresholdCalibrated(0));
    EXPECT_FALSE(set.isThresholdCalibrated(-1));
    // With A = 10 and B = 100, energy 20 gives 200 + 100 = 300. Here the slope is positive, unlike
    // in the Timepix2 test.
    ASSERT_EQ(set.setThreshold(0, 20.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 300.0);
    EXPECT_DOUBLE_EQ(set.threshold(0, ZV_THLFLG_ENERGY), 20.0);
    EXPECT_DOUBLE_EQ(set.threshold(-1, ZV_THLFLG_ENERGY), 20.0);
    // Energy 300 would need 3000 + 100 = 3100, more than the threshold can reach, so the call is
    // refused and the DAC stays at 300.
    EXPECT_EQ(set.setThreshold(0, 300.0, ZV_THLFLG_ENERGY), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid threshold value (300.000000 < 0.000000 || > 10.000000) ");
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 300.0);

    ASSERT_EQ(set.setMinThresholdNoise(0, 4.0), 0);
    ASSERT_EQ(set.thresholdRange(0, ZV_THLFLG_NONE, &lo, &noise, &hi), 0);
    EXPECT_EQ(lo, 0.0);
    // The noise limit is stored as an energy and converted for a range in DAC steps: 4 x 10 + 100
    // = 140. Asked for in energy, it comes back as 4.
    EXPECT_EQ(noise, 140.0);
    EXPECT_EQ(hi, 2912.0);
    device.positive[0] = false;
    ASSERT_EQ(set.thresholdRange(0, ZV_THLFLG_ENERGY, &lo, &noise, &hi), 0);
    EXPECT_EQ(noise, 4.0);
    // The upper end in energy is the reverse of the calibration: (2912 - 100) / 10 = 281.2.
    EXPECT_DOUBLE_EQ(hi, (2912.0 - 100.0) / 10.0);

    // With no chips the outputs are still filled, with 0 for the upper end and 1e30 for the noise
    // limit. The question whether all chips are calibrated is then answered with true.
    FakeTpx3 empty(0);
    zv::Tpx3Dacs none(&empty);
    ASSERT_EQ(none.thresholdRange(-1, ZV_THLFLG_ENERGY, &lo, &noise, &hi), 0);
    EXPECT_EQ(hi, 0.0);
    EXPECT_EQ(noise, 1e30);
    EXPECT_TRUE(none.isThresholdCalibrated(-1));
}

TEST(Tpx3Dacs, SettingsKeepCalibrationAndDeriveOldThresholds)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    // The defaults are on the chip before the load, so the write list below shows just what the
    // load itself sends.
    ASSERT_EQ(set.iface()->setToDevice(), 0);
    device.writes.clear();

    // Written before the threshold had two parts: only "Threshold".
    zv::SettingsMem old("");
    const char* chip = device.ids[0].c_str();
    old.setInt(chip, "PreampOn", 128);
    old.setInt(chip, "Threshold", 1712);
    old.setDouble("Settings", "ReleativeTHL", 9.0);
    ASSERT_EQ(set.iface()->loadFromSettings(&old), 0);
    EXPECT_EQ(set.dac(ZV_TPX3_VTHL_FINE, 0), 432);
    EXPECT_EQ(set.dac(ZV_TPX3_VTHL_COARSE, 0), 8);
    // PreampOn equals the value already written and is skipped. Fine is still 432 as well, but it
    // goes out with coarse because the threshold changed.
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, 5, 432, false}, {0, 6, 8, true}}));
    // One chip: no relative threshold.
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 0.0);

    ASSERT_EQ(set.setThresholdCalibCoeffs(0, 2.5, -3.0), 0);
    ASSERT_EQ(set.setMinThresholdNoise(0, 6.0), 0);
    zv::SettingsMem store("");
    ASSERT_EQ(set.iface()->saveToSettings(&store), 0);
    EXPECT_FALSE(store.itemExists("Settings", "ReleativeTHL"));
    // The fallback -1 is no valid DAC value, so a missing key could not pass for a stored one.
    EXPECT_EQ(store.getInt(chip, "THLCoarse", -1), 8);
    EXPECT_EQ(store.getDouble(chip, "ThresholdCalibCoeffA", 0), 2.5);

    FakeTpx3 otherDevice(1);
    zv::Tpx3Dacs other(&otherDevice);
    ASSERT_EQ(other.iface()->loadFromSettings(&store), 0);
    EXPECT_EQ(valuesOf(other), valuesOf(set));
    double a = 0, b = 0;
    other.thresholdCalibCoeffs(0, &a, &b);
    EXPECT_EQ(a, 2.5);
    EXPECT_EQ(b, -3.0);

    // Two chips keep the relative threshold in "Settings".
    FakeTpx3 twoDevice(2);
    zv::Tpx3Dacs two(&twoDevice);
    // The relative threshold is saved for more than one chip. With a single chip, as above, the
    // key is neither written nor taken over.
    ASSERT_EQ(two.setThreshold(-1, 12.0, ZV_THLFLG_SET_RELATIVE), 0);
    zv::SettingsMem twoStore("");
    ASSERT_EQ(two.iface()->saveToSettings(&twoStore), 0);
    EXPECT_EQ(twoStore.getDouble("Settings", "ReleativeTHL", 0), 12.0);
    FakeTpx3 twoOther(2);
    zv::Tpx3Dacs twoLoaded(&twoOther);
    ASSERT_EQ(twoLoaded.iface()->loadFromSettings(&twoStore), 0);
    EXPECT_EQ(twoLoaded.threshold(-1, ZV_THLFLG_RELATIVE), 12.0);
}

TEST(Tpx3Dacs, CopiesAnalogAndExternalDac)
{
    FakeTpx3 device(1);
    zv::Tpx3Dacs set(&device);
    ASSERT_EQ(set.iface()->setToDevice(), 0);
    // The coefficients are there to show that copying the set onto itself keeps the calibration as
    // well as the values.
    set.setThresholdCalibCoeffs(0, 1.0, 2.0);
    const std::vector<uint16_t> before = valuesOf(set);

    // Onto itself: nothing changes, nothing is marked for writing.
    EXPECT_EQ(set.iface()->copyFromDacs(set.iface()), 0);
    EXPECT_EQ(valuesOf(set), before);
    EXPECT_TRUE(set.isThresholdCalibrated(0));
    device.writes.clear();
    EXPECT_EQ(set.iface()->setToDevice(), 0);
    EXPECT_TRUE(device.writes.empty());

    // From a copy: every value is written again.
    zv::Tpx3Dacs copy(nullptr, set);
    // A set without a device keeps no record of written values, and setToDevice on it succeeds
    // with nothing to do.
    EXPECT_EQ(copy.writtenValues().size, 0u);
    EXPECT_EQ(copy.iface()->setToDevice(), 0);
    ASSERT_EQ(set.iface()->copyFromDacs(copy.iface()), 0);
    EXPECT_EQ(set.iface()->setToDevice(), 0);
    // All 18 chip DACs are written although no value differs: copying from a set without a record
    // marks everything as unwritten. The Timepix2 set, copied the same way, writes just the
    // differences.
    EXPECT_EQ(device.writes.size(), 18u);

    device.writes.clear();
    device.readings = {0.5, 1.5};
    // The value is written first and the readings are averaged after it: (0.5 + 1.5) / 2.
    EXPECT_DOUBLE_EQ(set.iface()->setDacAndGetAnalog(ZV_TPX3_IBIAS_IKRUM, 0, 20, 2), 1.0);
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, 3, 20, true}}));
    ASSERT_EQ(device.analogCalls.size(), 2u);
    EXPECT_FALSE(device.analogCalls[0].restore);
    // The value is checked against the DAC's maximum first, and the error code is returned in
    // place of a reading.
    EXPECT_DOUBLE_EQ(set.iface()->setDacAndGetAnalog(ZV_TPX3_IBIAS_IKRUM, 0, 256, 2), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid dac value (256 < 0 || > 255) ");

    logcapture::clear();
    EXPECT_DOUBLE_EQ(copy.iface()->setDacAndGetAnalog(ZV_TPX3_IBIAS_IKRUM, 0, 20, 2), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(),
              "Calling setDacAndGetAnalog on Tpx3Dacs object with no asigned device is not supported");
    EXPECT_EQ(set.iface()->setExternalDac(0, 0, 1.0), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(device.lastError(), "External DAC is not yet supported for Timepix3");
}

TEST(Tpx3Dacs, LoadWithAValueOutOfRangeIsRefusedAsAWhole)
{
    ScratchDir dir;
    FakeTpx3 device(2);
    zv::Tpx3Dacs set(&device);
    // Values away from the defaults, 15 and 1552, make a set that was reset distinguishable from
    // one left alone.
    ASSERT_EQ(set.iface()->setDac(ZV_TPX3_IBIAS_IKRUM, 1, 20), 0);
    ASSERT_EQ(set.iface()->setDac(ZV_TPX3_VTHRESHOLD, 0, 1000), 0);
    struct Case {
        LoadForm form;
        std::vector<LoadValue> changes;
        const char* text;
    };
    // In the first case chip 0 has a valid change and chip 1 an invalid one, so checking while
    // storing would leave the 7 behind. 65541 is 65536 + 5, which would pass as 5 if it were cut
    // before the check.
    const std::vector<Case> cases = {
        // Stored unchecked, a threshold above 2911 failed every later write of the set.
        {LoadForm::Settings, {{0, ZV_TPX3_IBIAS_PREAMP_ON, 7}, {1, ZV_TPX3_VTHRESHOLD, 2912}},
         "Invalid dac value (2912 < 0 || > 2911) "},
        {LoadForm::Settings, {{0, ZV_TPX3_IBIAS_PREAMP_OFF, -1}}, "Invalid dac value (-1 < 0 || > 15) "},
        // Not cut to 16 bits first, which would make it 5.
        {LoadForm::Settings, {{1, ZV_TPX3_IBIAS_PREAMP_ON, 65541}}, "Invalid dac value (65541 < 0 || > 255) "},
        {LoadForm::TextFile, {{0, ZV_TPX3_VTHRESHOLD, 3000}}, "Invalid dac value (3000 < 0 || > 2911) "},
        {LoadForm::TextFile, {{1, ZV_TPX3_PLL_VCNTRL, 256}}, "Invalid dac value (256 < 0 || > 255) "},
        {LoadForm::McfFile, {{1, ZV_TPX3_VTP_FINE, 512}}, "Invalid dac value (512 < 0 || > 511) "},
        {LoadForm::XmlFile, {{0, ZV_TPX3_VTHL_COARSE, 16}}, "Invalid dac value (16 < 0 || > 15) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The calibration items of a refused configuration are not taken either.
        auto calibration = [](zv::ISettings& store) { store.setDouble("K00_W0042", "ThresholdCalibCoeffA", 9.0); };
        expectLoadRefused(
            set, device, [&] { return loadChanged(set, device.ids, c.form, c.changes, dir, calibration); }, c.text,
            ZV_TPX3_IBIAS_IKRUM);
        // This tells something only as long as the key written by the lambda is the name of chip
        // 0.
        EXPECT_FALSE(set.isThresholdCalibrated(0));
    }

    // The ends of the ranges are taken, in every form, and written without an error.
    const size_t errors = device.errors.size();
    for (LoadForm form : {LoadForm::Settings, LoadForm::TextFile, LoadForm::McfFile, LoadForm::XmlFile}) {
        // The upper end is loaded from two of the forms and the lower end from the other two, in
        // turn, so each load changes the threshold of chip 1 or confirms it at an end of its
        // range.
        const int threshold = form == LoadForm::Settings || form == LoadForm::McfFile ? 2911 : 0;
        ASSERT_EQ(loadChanged(set, device.ids, form, {{1, ZV_TPX3_VTHRESHOLD, threshold}}, dir), 0);
        EXPECT_EQ(set.dac(ZV_TPX3_VTHRESHOLD, 1), threshold);
    }
    // The refused loads above have left their errors in the list, so the count is compared with
    // the one taken before the loop.
    EXPECT_EQ(device.errors.size(), errors);
}
