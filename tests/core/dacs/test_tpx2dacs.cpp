// The Timepix2 set: the combined threshold and its coarse and fine parts, writing only what
// changed (and retrying what failed), threshold flags and calibration, settings, sensing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dacs/tpx2dacs.h"
#include "fakedevice.h"
#include "logcapture.h"
#include "settings/SettingsMem.h"

using namespace dacstest;

namespace {

// Takes a snapshot of all values of the set, copied from its raw array of count() entries. As a
// copy it stays as it was when the set changes later, so a test can compare before and after.
std::vector<uint16_t> valuesOf(zv::MpxDacs& set)
{
    return std::vector<uint16_t>(set.raw(), set.raw() + set.count());
}

// Looks for an exact match among all collected errors, not just the newest. A refused call can
// report twice, as the A x C case below does, and lastError() then shows just the second text.
bool logged(const FakeTpx2& device, const std::string& text)
{
    for (const Logged& e : device.errors) {
        if (e.text == text)
            return true;
    }
    return false;
}

} // namespace

TEST(Tpx2Dacs, TableLimitsAndDefaults)
{
    FakeTpx2 device(1);
    // The set is built on the device's address, so the device is declared first and destroyed
    // last.
    zv::Tpx2Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    EXPECT_EQ(dacs->chipType(), ZV_CHIPTYPE_TPX2);
    zv::StrList names;
    ASSERT_EQ(dacs->namesList(&names), 0);
    EXPECT_EQ(names.vect(), (std::vector<std::string>{"PreampOn", "PreamOff", "LSOn", "LSOff", "CascPreamp", "FBK",
                                                      "Threshold", "THLCoarse", "THLFine", "Ikrum", "DiscPMOS",
                                                      "DiscNMOS", "Disc", "THS", "GND", "TpCoarse", "TpFine",
                                                      "BiasSLSVS", "VcmSLVS", "BiasRes"}));
    // The three threshold entries have to agree: coarse 7 stands for 1050, and 1050 + 950 gives
    // the 2000 stored before them. Changing one default means changing the others with it.
    EXPECT_EQ(valuesOf(set), (std::vector<uint16_t>{110, 5, 128, 11, 115, 205, 2000, 7, 950, 5, 145, 105, 150, 60,
                                                    185, 14, 800, 254, 254, 7}));
    // Both ends follow from a coarse step of 163 counted from coarse 7: 1050 - 5 x 163 = 235 with
    // coarse 2 and fine 0, and 1050 + 8 x 163 + 1023 + 1 = 3378 with coarse 15, whose range is
    // shifted up by one.
    EXPECT_EQ(dacs->minValue(ZV_TPX2_THRESHOLD), 235);
    EXPECT_EQ(dacs->maxValue(ZV_TPX2_THRESHOLD), 3378);
    EXPECT_EQ(dacs->maxValue(ZV_TPX2_THL_FINE), 1023);
    EXPECT_EQ(dacs->maxValue(ZV_TPX2_BIAS_RES), 15);
    EXPECT_TRUE(set.hasDefault());
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(dacs->setExternalDac(0, 0, 1.0), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(device.lastError(), "External DAC is not supported for Timepix2");
}

TEST(Tpx2Dacs, ThresholdSplitsIntoCoarseAndFine)
{
    FakeTpx2 device(1);
    zv::Tpx2Dacs set(&device);
    struct Case {
        int threshold;
        uint16_t coarse;
        uint16_t fine;
    };
    // The cases are the ends of each coarse range the split uses here. 2074 is one past 1050 +
    // 1023, so coarse goes to 12 with the base 1050 + 5 x 163 = 1865, which leaves fine 209.
    // Coarse 15 has the base 2355, so 2889 leaves 534.
    const std::vector<Case> cases = {{235, 2, 0},    {1049, 2, 814},   {1050, 7, 0},    {2073, 7, 1023},
                                     {2074, 12, 209}, {2888, 12, 1023}, {2889, 15, 534}, {3377, 15, 1022}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        uint16_t coarse = 0, fine = 0;
        EXPECT_EQ(set.thresholdToCoarseAndFine(163, static_cast<uint16_t>(c.threshold), coarse, fine), 0);
        EXPECT_EQ(coarse, c.coarse);
        EXPECT_EQ(fine, c.fine);
        uint16_t joined = 0;
        set.coarseAndFineToThreshold(163, coarse, fine, joined);
        // Joining gives the value back in every coarse range, the top one included.
        EXPECT_EQ(joined, c.threshold);

        device.writes.clear();
        ASSERT_EQ(set.setThresholdDac(0, c.threshold, true), 0);
        EXPECT_EQ(set.dac(ZV_TPX2_THRESHOLD, 0), c.threshold);
        // Both parts are expected each time, even when coarse is the same as in the case before
        // (235 and 1049 share coarse 2). The order counts too: fine goes first, and the flag is
        // true on the coarse write that ends the pair.
        EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, ZV_TPX2_THL_FINE, c.fine, false},
                                                        {0, ZV_TPX2_THL_COARSE, c.coarse, true}}));
    }
    uint16_t coarse = 0, fine = 0;
    // A value out of range returns -1 but still fills the outputs with the nearest end: coarse 2
    // and fine 0 below, fine 1023 above. The outputs look valid, so a caller has to check the
    // return value.
    EXPECT_EQ(set.thresholdToCoarseAndFine(163, 234, coarse, fine), -1);
    EXPECT_EQ(coarse, 2);
    EXPECT_EQ(fine, 0);
    EXPECT_EQ(set.thresholdToCoarseAndFine(163, 3379, coarse, fine), -1);
    EXPECT_EQ(fine, 1023);

    device.writes.clear();
    EXPECT_EQ(set.setThresholdDac(0, 234, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid threshold value (234 < 235 || > 3378) ");
    EXPECT_EQ(set.setThresholdDac(0, 3378, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid threshold value (3378 < 235 || > 3378) ");
    EXPECT_TRUE(device.writes.empty());

    zv::Tpx2Dacs copy(nullptr, set);
    // A copy made with a null device has no device to report to, so its error is looked for in the
    // log. Clearing first keeps last() from matching an older line.
    logcapture::clear();
    EXPECT_EQ(copy.setThresholdDac(0, 2000, false), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(),
              "Calling setThresholdDac on Tpx2Dacs object with no asigned device is not supported");
}

TEST(Tpx2Dacs, OnlyWhatChangedIsWritten)
{
    FakeTpx2 device(2);
    zv::Tpx2Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    ASSERT_EQ(dacs->setToDevice(), 0);
    // Each chip has 20 table entries, but the combined threshold goes out as its two parts and not
    // as a value of its own. That leaves 19 writes per chip, 38 for two.
    EXPECT_EQ(device.writes.size(), 38u);
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    EXPECT_TRUE(device.writes.empty());

    ASSERT_EQ(dacs->setDac(ZV_TPX2_THL_FINE, 0, 500), 0);
    // The threshold follows its part: coarse 7 stands for 1050, plus the new fine value 500. Just
    // the fine part is written then, while setThresholdDac sends both.
    EXPECT_EQ(dacs->dac(ZV_TPX2_THRESHOLD, 0), 1550);
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, ZV_TPX2_THL_FINE, 500, true}}));

    // A refused store still recomputes the threshold of an existing chip, and of no other.
    EXPECT_EQ(dacs->setDac(ZV_TPX2_THL_COARSE, 5, 3), ZV_ERR_INVALID_ARG);
    // Chip 1 exists, but 16 is above the coarse maximum of 15. The call before fails on the chip
    // index instead.
    EXPECT_EQ(dacs->setDac(ZV_TPX2_THL_COARSE, 1, 16), ZV_ERR_INVALID_ARG);

    // A copy from the same device writes only what differs.
    zv::Tpx2Dacs copy(nullptr, set);
    // Storing a value works without a device. GND of chip 1 goes from 185 to 100, which is the
    // single difference the refresh below has to find.
    ASSERT_EQ(copy.iface()->setDac(ZV_TPX2_GND, 1, 100), 0);
    device.writes.clear();
    ASSERT_EQ(dacs->copyFromDacs(copy.iface()), 0);
    EXPECT_EQ(dacs->setToDevice(), 0);
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{1, ZV_TPX2_GND, 100, true}}));

    // setDefault writes every value that is not 0, each time.
    for (int round = 0; round < 2; ++round) {
        // In the second round the chips already hold the defaults. Still getting 38 writes shows
        // that setDefault does not skip values already written, as setToDevice does. No default is
        // 0, hence the full count.
        device.writes.clear();
        ASSERT_EQ(dacs->setDefault(), 0);
        EXPECT_EQ(device.writes.size(), 38u);
    }
}

// Beside the wanted values the set keeps a record of what reached the chips, and a refresh sends
// the entries that differ. A failed write must leave the record as it was, or the value would
// count as written and not be sent again.
TEST(Tpx2Dacs, AFailedWriteIsRetriedAndReported)
{
    FakeTpx2 device(1);
    zv::Tpx2Dacs set(&device);
    zv::IMpxDacs* dacs = set.iface();
    device.failing = {{0, ZV_TPX2_IKRUM}};
    EXPECT_EQ(dacs->setToDevice(), ZV_ERR_HW_FAILED);
    // The record still holds 0, which differs from the wanted 5, so the next refresh picks up
    // Ikrum.
    EXPECT_EQ(set.writtenValues().data[ZV_TPX2_IKRUM], 0);
    device.failing.clear();
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    // A single write is left because the first refresh went on past the failure and wrote the
    // other values.
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, ZV_TPX2_IKRUM, 5, true}}));

    // A threshold whose coarse part fails is a failure of the write, and is written again.
    device.failing = {{0, ZV_TPX2_THL_COARSE}};
    EXPECT_EQ(dacs->setDac(ZV_TPX2_THRESHOLD, 0, 2500), ZV_ERR_HW_FAILED);
    EXPECT_EQ(set.writtenValues().data[ZV_TPX2_THRESHOLD], 2000);
    device.failing.clear();
    device.writes.clear();
    EXPECT_EQ(dacs->setToDevice(), 0);
    // 2500 needs coarse 12, whose base is 5 x 163 + 1050 = 1865, so fine is 635. The fine write
    // did not fail before, yet it is sent again because an unwritten threshold goes out as a pair.
    EXPECT_EQ(device.writes, (std::vector<DacWrite>{{0, ZV_TPX2_THL_FINE, 2500 - 815 - 1050, false},
                                                    {0, ZV_TPX2_THL_COARSE, 12, true}}));
    const Buffer<uint16_t>& w = set.writtenValues();
    EXPECT_EQ(std::vector<uint16_t>(w.data, w.data + w.size), valuesOf(set));
}

TEST(Tpx2Dacs, ThresholdFlagsAndCalibration)
{
    FakeTpx2 device(2);
    zv::Tpx2Dacs set(&device);
    // The chips get different thresholds, 2000 and 2100, so that a limit or offset of one cannot
    // pass for that of the other.
    ASSERT_EQ(set.setThresholdDac(1, 2100, true), 0);

    ASSERT_EQ(set.setThreshold(-1, 10, ZV_THLFLG_RELATIVE), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 2010.0);
    EXPECT_EQ(set.threshold(1, ZV_THLFLG_NONE), 2110.0);
    // The relative offset belongs to all chips together, index -1. Asked for a single chip, it
    // reads as 0.
    EXPECT_EQ(set.threshold(-1, ZV_THLFLG_RELATIVE), 10.0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_RELATIVE), 0.0);
    EXPECT_EQ(set.setThreshold(-1, 2000, ZV_THLFLG_NONE), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Unsupported flags (0)");

    double lo = 0, noise = -2, hi = 0;
    ASSERT_EQ(set.thresholdRange(-1, ZV_THLFLG_RELATIVE, &lo, &noise, &hi), 0);
    // The range for all chips is limited by whichever chip runs out first. Without the offset of
    // 10 the chips stand at 2000 and 2100, so chip 0 sets the lower end, -1765, and chip 1 the
    // upper one, 1278.
    EXPECT_EQ(lo, 235.0 - 2000.0);
    EXPECT_EQ(hi, 3378.0 - 2100.0);
    // The noise limit is not written here, so the caller's start value comes back and must be
    // something the caller can recognise.
    EXPECT_EQ(noise, -2.0);
    EXPECT_EQ(set.thresholdRange(-1, ZV_THLFLG_NONE, &lo, &noise, &hi), ZV_ERR_INVALID_ARG);
    ASSERT_EQ(set.thresholdRange(1, ZV_THLFLG_NONE, &lo, &noise, &hi), 0);
    EXPECT_EQ(lo, 235.0);
    EXPECT_EQ(hi, 3378.0);

    // Without calibration an energy is taken as a DAC value and its fraction is dropped: 2000.7
    // becomes 2000.
    ASSERT_EQ(set.setThreshold(0, 2000.7, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 2000.0);

    ASSERT_EQ(set.setThresholdCalibCoeffs(0, false, -10.0, 3000.0, 0.0, 0.0), 0);
    // With A = -10 and B = 3000, energy 50 gives -500 + 3000 = 2500. The slope is negative, so a
    // higher energy means a lower DAC value.
    ASSERT_EQ(set.setThreshold(0, 50.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(set.threshold(0, ZV_THLFLG_NONE), 2500.0);
    EXPECT_DOUBLE_EQ(set.threshold(0, ZV_THLFLG_ENERGY), 50.0);
    EXPECT_DOUBLE_EQ(set.threshold(-1, ZV_THLFLG_ENERGY), 50.0);
    // Energy 1000 would give -10000 + 3000 = -7000, which is no DAC value, so the result is -1.
    EXPECT_EQ(set.thresholdToDac(0, 1000.0), -1);

    // An exponential term: DAC(E) = -10 E + 3000 + 100 exp(-0.1 E); the reverse finds E.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, false, -10.0, 3000.0, 100.0, 0.1), 0);
    const int dac = set.thresholdToDac(0, 20.0);
    // At E = 20 the curve gives about 2813.5 and falls by about 11.35 per unit of energy. Rounding
    // to a whole DAC step therefore shifts the energy by less than 0.09, which the tolerance
    // covers.
    EXPECT_NEAR(set.dacToThreshold(0, dac), 20.0, 0.1);

    // A x C positive: refused with the validity message.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, false, 2.0, 0.0, 1.0, 0.0), 0);
    device.errors.clear();
    EXPECT_EQ(set.setThreshold(0, 5.0, ZV_THLFLG_ENERGY), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(logged(device, "Threshold calibration parameters are not valid. A x C must be negative or zero."));
    // rfind with position 0 is a test for the start of the text. The upper limit that follows is
    // left open.
    EXPECT_EQ(device.lastError().rfind("Invalid threshold value (5.000000 < 0.000000 || > ", 0), 0u);

    // The adaptive-gain pair becomes the one in use; reading the other does not switch back.
    ASSERT_EQ(set.setThresholdCalibCoeffs(0, true, -5.0, 3000.0, 0.0, 0.0), 0);
    double a = 0, b = 0;
    // Null is accepted for outputs the caller does not want. The 2.0 read back belongs to the
    // refused A x C case: such coefficients are stored, and the refusal comes when a threshold is
    // set with them.
    ASSERT_EQ(set.thresholdCalibCoeffs(0, false, &a, &b, nullptr, nullptr), 0);
    EXPECT_EQ(a, 2.0);
    // (2500 - 3000) / -5 = 100, which only the adaptive-gain pair yields.
    EXPECT_DOUBLE_EQ(set.dacToThreshold(0, 2500), 100.0);
    set.setAdaptiveGain(false);
    EXPECT_FALSE(set.isThresholdCalibrated(1));
    // Chip 1 has no coefficients in this test, and index -1 asks whether all chips are calibrated.
    EXPECT_FALSE(set.isThresholdCalibrated(-1));
}

TEST(Tpx2Dacs, SettingsNeedBothThresholdParts)
{
    FakeTpx2 device(2);
    zv::Tpx2Dacs set(&device);
    // The two coefficient sets differ in every value, so mixing them up on saving or loading would
    // show.
    ASSERT_EQ(set.setThresholdCalibCoeffs(1, true, -4.0, 2900.0, 0.5, 0.25), 0);
    ASSERT_EQ(set.setThresholdCalibCoeffs(1, false, -3.0, 2800.0, 0.0, 0.0), 0);
    ASSERT_EQ(set.setMinThresholdNoise(0, 3.0), 0);
    ASSERT_EQ(set.setThreshold(-1, 6.0, ZV_THLFLG_SET_RELATIVE), 0);
    ASSERT_EQ(set.iface()->setDac(ZV_TPX2_THL_FINE, 1, 10), 0);
    zv::SettingsMem store("");
    ASSERT_EQ(set.iface()->saveToSettings(&store), 0);
    const char* chip1 = device.ids[1].c_str();
    EXPECT_EQ(store.getDouble(chip1, "AGThresholdCalibCoeffT", 0), 0.25);
    EXPECT_EQ(store.getDouble(chip1, "ThresholdCoarseStep", 0), 163.0);
    EXPECT_EQ(store.getDouble("Settings", "ReleativeTHL", 0), 6.0);

    FakeTpx2 otherDevice(2);
    zv::Tpx2Dacs other(&otherDevice);
    ASSERT_EQ(other.iface()->loadFromSettings(&store), 0);
    EXPECT_EQ(valuesOf(other), valuesOf(set));
    // Coarse 7 adds no steps to 1050, so the loaded parts join to 1060.
    EXPECT_EQ(other.dac(ZV_TPX2_THRESHOLD, 1), 163 * 0 + 10 + 1050);
    double a = 0, b = 0, c = 0, t = 0;
    ASSERT_EQ(other.thresholdCalibCoeffs(1, true, &a, &b, &c, &t), 0);
    EXPECT_EQ(a, -4.0);
    EXPECT_EQ(t, 0.25);
    EXPECT_EQ(other.threshold(-1, ZV_THLFLG_RELATIVE), 6.0);

    // Written before the threshold had two parts: refused, nothing changes.
    zv::SettingsMem old("");
    old.setInt(device.ids[0].c_str(), "PreampOn", 1);
    old.setInt(device.ids[0].c_str(), "THLFine", 1);
    // The store has a threshold and a fine part but no THLCoarse, so the load is refused although
    // 1000 is itself within range. The Timepix3 set derives both parts from such a threshold
    // instead.
    old.setInt(device.ids[0].c_str(), "Threshold", 1000);
    const std::vector<uint16_t> before = valuesOf(other);
    otherDevice.writes.clear();
    EXPECT_EQ(other.iface()->loadFromSettings(&old), ZV_ERR_OLD_CONFIG);
    EXPECT_EQ(otherDevice.lastError(), "Old cofiguration file which can not be loaded (-1041)");
    EXPECT_EQ(valuesOf(other), before);
    EXPECT_TRUE(otherDevice.writes.empty());
}

TEST(Tpx2Dacs, AnalogReadsSenseChannels)
{
    FakeTpx2 device(1);
    zv::Tpx2Dacs set(&device);
    device.readings = {1.0, 3.0};
    // The result is the mean of the requested number of readings: (1.0 + 3.0) / 2.
    EXPECT_DOUBLE_EQ(set.iface()->analogDac(ZV_TPX2_DACOUT_VBG_TEMP, 0, 2), 2.0);
    ASSERT_EQ(device.analogCalls.size(), 2u);
    EXPECT_EQ(device.analogCalls[1].index, unsigned(ZV_TPX2_DACOUT_VBG_TEMP));
    EXPECT_TRUE(device.analogCalls[1].restore);
    // An error code comes back in the same double as a reading, so a caller has to compare before
    // using it as a measurement. Valid sense indexes run from 0 to 25.
    EXPECT_DOUBLE_EQ(set.iface()->analogDac(26, 0, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(device.lastError(), "Invalid dac index (26 >= 26).");

    device.analogCalls.clear();
    EXPECT_DOUBLE_EQ(set.iface()->setDacAndGetAnalog(ZV_TPX2_IKRUM, 0, 7, 1), 1.0);
    ASSERT_EQ(device.analogCalls.size(), 1u);
    EXPECT_EQ(device.analogCalls[0].index, unsigned(ZV_TPX2_IKRUM));
    // Here the restore flag is false, while analogDac above passes true. The new value 7 stays in
    // the set afterwards.
    EXPECT_FALSE(device.analogCalls[0].restore);
    EXPECT_EQ(set.dac(ZV_TPX2_IKRUM, 0), 7);

    zv::Tpx2Dacs copy(nullptr, set);
    logcapture::clear();
    EXPECT_DOUBLE_EQ(copy.iface()->analogDac(0, 0, 1), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(), "Calling analogDac on MpxDacs object with no asigned device is not supported");
    EXPECT_DOUBLE_EQ(copy.iface()->setDacAndGetAnalog(0, 0, 1, 1), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(logcapture::last(),
              "Calling setDacAndGetAnalog on Tpx2Dacs object with no asigned device is not supported");
}

TEST(Tpx2Dacs, LoadWithAThresholdTheChipCannotTakeIsRefusedAsAWhole)
{
    ScratchDir dir;
    FakeTpx2 device(2);
    zv::Tpx2Dacs set(&device);
    // Ikrum 20 and threshold 1500 differ from the defaults, 5 and 2000, so a set that fell back to
    // its defaults could not pass for an unchanged one.
    ASSERT_EQ(set.iface()->setDac(ZV_TPX2_IKRUM, 1, 20), 0);
    ASSERT_EQ(set.setThresholdDac(0, 1500, true), 0);
    struct Case {
        LoadForm form;
        std::vector<LoadValue> changes;
        const char* text;
    };
    // The text tells which check refused the load: "threshold value" for what coarse and fine can
    // express, "dac value" for the range of one DAC. Coarse 0 and fine 0 join to 1050 - 7 x 163 =
    // -91. With step 150, coarse 15 and fine 1023 join to 1050 + 1200 + 1023 + 1 = 3274.
    const std::vector<Case> cases = {
        // Within 0 and the DAC's maximum but below what coarse and fine can express: stored
        // unchecked, it failed every later write of the set.
        {LoadForm::TextFile, {{0, ZV_TPX2_THRESHOLD, 11}}, "Invalid threshold value (11 < 235 || > 3378) "},
        {LoadForm::McfFile, {{1, ZV_TPX2_THRESHOLD, 3378}}, "Invalid threshold value (3378 < 235 || > 3378) "},
        {LoadForm::TextFile, {{1, ZV_TPX2_THRESHOLD, 3379}}, "Invalid threshold value (3379 < 235 || > 3378) "},
        {LoadForm::McfFile, {{0, ZV_TPX2_BIAS_RES, 16}}, "Invalid dac value (16 < 0 || > 15) "},
        // A configuration's threshold is what its parts join to; the stored one is not used.
        {LoadForm::Settings, {{1, ZV_TPX2_THL_COARSE, 16}}, "Invalid dac value (16 < 0 || > 15) "},
        {LoadForm::Settings,
         {{0, ZV_TPX2_THRESHOLD, 2000}, {0, ZV_TPX2_THL_COARSE, 0}, {0, ZV_TPX2_THL_FINE, 0}},
         "Invalid threshold value (-91 < 235 || > 3378) "},
        // With the configuration's coarse step of chip 1, 150 (below).
        {LoadForm::XmlFile,
         {{1, ZV_TPX2_THL_COARSE, 15}, {1, ZV_TPX2_THL_FINE, 1023}},
         "Invalid threshold value (3274 < 300 || > 3274) "},
        {LoadForm::XmlFile, {{0, ZV_TPX2_TPFINE, 1024}}, "Invalid dac value (1024 < 0 || > 1023) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Nor are the coarse steps and calibration items of a refused configuration taken.
        auto extra = [&](zv::ISettings& store) {
            store.setDouble(device.ids[1].c_str(), "ThresholdCoarseStep", 150.0);
            store.setDouble(device.ids[1].c_str(), "ThresholdCalibCoeffA", -4.0);
        };
        expectLoadRefused(
            set, device, [&] { return loadChanged(set, device.ids, c.form, c.changes, dir, extra); }, c.text,
            ZV_TPX2_IKRUM);
        EXPECT_FALSE(set.isThresholdCalibrated(1));
        double minPhysical = 0, minNoise = 0, maxThl = 0;
        ASSERT_EQ(set.thresholdRange(1, ZV_THLFLG_NONE, &minPhysical, &minNoise, &maxThl), 0);
        // 235 shows that chip 1 still has step 163. Had the refused step 150 been taken, the lower
        // end would be 1050 - 750 = 300.
        EXPECT_EQ(minPhysical, 235.0);
    }
}

TEST(Tpx2Dacs, ConfigurationThresholdIsCheckedWithItsOwnCoarseStep)
{
    ScratchDir dir;
    FakeTpx2 device(1);
    zv::Tpx2Dacs set(&device);
    // The inner lambda runs after withStep has returned, so it holds its own copy of step. The
    // device is held by reference and lives until the test ends.
    auto withStep = [&](double step) {
        return [&device, step](zv::ISettings& store) {
            store.setDouble(device.ids[0].c_str(), "ThresholdCoarseStep", step);
        };
    };
    // Coarse 2, fine 0 with step 170 is 200: below the default step's lowest threshold (235)
    // but the lowest of step 170, so the chip takes it.
    const std::vector<LoadValue> lowest = {{0, ZV_TPX2_THL_COARSE, 2}, {0, ZV_TPX2_THL_FINE, 0}};
    ASSERT_EQ(loadChanged(set, device.ids, LoadForm::Settings, lowest, dir, withStep(170.0)), 0);
    EXPECT_EQ(set.dac(ZV_TPX2_THRESHOLD, 0), 200);
    // The record holds 200 as well, so the load itself wrote the threshold and did not leave it to
    // a later refresh.
    EXPECT_EQ(set.writtenValues().data[ZV_TPX2_THRESHOLD], 200);
    EXPECT_TRUE(device.errors.empty());

    // Coarse 1, fine 180 is 252 with the default step, but 30 with step 200, whose lowest
    // threshold is 50: refused with that step's limits.
    const std::vector<LoadValue> low = {{0, ZV_TPX2_THL_COARSE, 1}, {0, ZV_TPX2_THL_FINE, 180}};
    expectLoadRefused(
        set, device, [&] { return loadChanged(set, device.ids, LoadForm::Settings, low, dir, withStep(200.0)); },
        "Invalid threshold value (30 < 50 || > 3674) ", ZV_TPX2_IKRUM);
    EXPECT_EQ(set.dac(ZV_TPX2_THRESHOLD, 0), 200);

    // Step 200 reaches 3673, but the threshold DAC ends at 3378.
    const std::vector<LoadValue> high = {{0, ZV_TPX2_THL_COARSE, 15}, {0, ZV_TPX2_THL_FINE, 900}};
    // The parts join to 1050 + 8 x 200 + 900 + 1 = 3551. That is within the limits of step 200, so
    // it is the range of the threshold DAC that refuses it, with the other text.
    expectLoadRefused(
        set, device, [&] { return loadChanged(set, device.ids, LoadForm::Settings, high, dir, withStep(200.0)); },
        "Invalid dac value (3551 < 0 || > 3378) ", ZV_TPX2_IKRUM);
}
