// The Timepix2 core device's configuration over the simulated hardware: what reaches the
// chips at start, the threshold's coarse and fine DACs, failed DAC writes, the ToA divider
// and the ToT clock, operation modes, adaptive gain and the energy thresholds, the further
// chip settings, and device configurations in settings stores.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "dacs/tpx2dacs.h"
#include "dacs/tpx3dacs.h"
#include "settings/SettingsMem.h"
#include "settings/inisettings.h"
#include "tpx2rig.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

namespace {

using tpx2test::EventCounter;
using tpx2test::Rig;

// The size of one chip's part of a matrix or pixel configuration; a device with n chips uses n
// times as many values in one buffer.
constexpr uint32_t kPixelsPerChip = 65536;

// Start values by DAC index. Index 6 is the combined threshold and has to agree with 7 (coarse)
// and 8 (fine): with step 163, coarse 7 begins at 1050, and 1050 + 950 = 2000.
const uint16_t kDefaults[20] = {110, 5, 128, 11, 115, 205, 2000, 7, 950, 5, 145, 105, 150, 60, 185, 14, 800, 254, 254, 7};

// Builds the expected list in the order of the writes, each entry being chip, DAC index and value.
// Index 6 expands to two writes and indexes 7 and 8 are skipped at their own place, so each chip
// gets 19 writes for its 20 values.
TEST(Tpx2DevStart, ChipsGetEveryDacWithTheThresholdAsFineThenCoarse)
{
    // With two chips the list also fixes that the first chip is finished before the second one
    // starts.
    for (uint32_t chips : {1u, 2u}) {
        SCOPED_TRACE(chips);
        Rig r(chips);
        std::vector<std::vector<int>> expected;
        for (int chip = 0; chip < int(chips); ++chip) {
            for (int d = 0; d < 20; ++d) {
                if (d == 6) {
                    // The combined threshold 2000 is no chip DAC: fine 950, then coarse 7.
                    expected.push_back({chip, 8, 950});
                    expected.push_back({chip, 7, 7});
                } else if (d != 7 && d != 8) {
                    expected.push_back({chip, d, kDefaults[d]});
                }
            }
        }
        EXPECT_EQ(r.dacWrites(), expected);
        // One call carries the pixel configuration of all chips together, which is why the size
        // checked next grows with the chip count.
        ASSERT_EQ(r.hw.callsOf("setPixelCfg").size(), 1u);
        EXPECT_EQ(r.hw.pixelCfg.size(), chips * 65536u);
        EXPECT_EQ(r.hw.callsOf("eraseMatrix").size(), 1u);
        // Clock 50, divider 1 (code 30), then the whole configuration word with mode 0.
        EXPECT_EQ(r.hw.totClock, 50.0);
        EXPECT_EQ(r.hw.toaDividerCode, 30);
        // Later tests read single bytes of this word: byte 0 is the polarity, byte 3 the analog
        // masking and byte 4 the adaptive gain.
        EXPECT_EQ(r.lastConfig(), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0}));
        EXPECT_EQ(r.iface()->chipType(), uint32_t(ZV_CHIPTYPE_TPX2));
        EXPECT_EQ(r.iface()->dataType(), uint32_t(ZV_FRAMETYPE_U32));
        uint32_t count = 0;
        double height = 0, period = 0;
        EXPECT_EQ(r.iface()->testPulseLimits(&count, &height, &period), 0);
        EXPECT_EQ(count, 500u);
        EXPECT_EQ(height, 1.5);
        EXPECT_EQ(period, 0.01);
    }
}

// The board type given to the rig decides both clocks. The last check looks at the simulated
// hardware as well, because a device that only remembered 40 would pass the checks before it.
TEST(Tpx2DevStart, VessaBoardRunsBothClocksAt40)
{
    Rig plain(1, 0);
    EXPECT_EQ(plain.iface()->totClock(), 50.0);
    EXPECT_EQ(plain.dev->referenceClock(), 50.0);
    Rig vessa(1, ZV_DEVINFO_TYPE_VESSA_DASKOR);
    EXPECT_EQ(vessa.iface()->totClock(), 40.0);
    EXPECT_EQ(vessa.dev->referenceClock(), 40.0);
    EXPECT_EQ(vessa.hw.totClock, 40.0);
}

// One rig serves all cases, so each value is set on top of the previous one. Going from 235 to
// 1049 leaves the coarse part at 2, and a write of index 7 is still expected at the end. The fine
// part differs between all neighbouring cases, so index 8 can be expected first each time.
TEST(Tpx2DevThreshold, CombinedValueReachesTheChipAsFineThenCoarse)
{
    struct Case {
        int value;
        int coarse, fine;
    };
    // The edges of each coarse range with step 163.
    const Case cases[] = {{235, 2, 0},     {1049, 2, 814},  {1050, 7, 0},    {2073, 7, 1023},
                          {2074, 12, 209}, {2888, 12, 1023}, {2889, 15, 534}, {3377, 15, 1022}};
    Rig r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        r.hw.clearRecords();
        ASSERT_EQ(r.iface()->setThreshold(0, c.value, ZV_THLFLG_NONE), 0);
        std::vector<std::vector<int>> writes = r.dacWrites();
        // Each write names only what changed since the last one; the fine part always comes
        // first and the coarse part (with the event) last.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back()[1], 7);
        EXPECT_EQ(writes.front()[1], 8);
        // Read from the simulated chip's memory and not from the write list, so this checks what
        // the chip holds after the whole sequence.
        EXPECT_EQ(r.hw.dacMemory[0][7], c.coarse);
        EXPECT_EQ(r.hw.dacMemory[0][8], c.fine);
        EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_NONE), c.value);
    }
}

// Starts from 2000, which is coarse 7 and fine 950. Coarse 7 ends at 1050 + 1023 = 2073, so 2074
// needs the next coarse value in use, 12. That one begins at 1050 + 5 x 163 = 1865, which leaves
// 2074 - 1865 = 209 for the fine part.
TEST(Tpx2DevThreshold, Threshold2074WritesFine209ThenCoarse12)
{
    Rig r;
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->setThreshold(0, 2074, ZV_THLFLG_NONE), 0);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 8, 209}, {0, 7, 12}}));
}

// The values lie just outside 235 and 3377, which the table of the combined values accepts. A
// refusal must come before anything is stored or sent: the threshold read back is still the 2000
// of the start.
TEST(Tpx2DevThreshold, ValuesOutsideTheRangeAreRefusedWithoutWrites)
{
    struct Case {
        int value;
        const char* message;
    };
    const Case cases[] = {{3378, "Invalid threshold value (3378 < 235 || > 3378) "},
                          {234, "Invalid threshold value (234 < 235 || > 3378) "}};
    Rig r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->setThreshold(0, c.value, ZV_THLFLG_NONE), -1005);
        EXPECT_EQ(r.lastError(), c.message);
        EXPECT_TRUE(r.dacWrites().empty());
        EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_NONE), 2000.0);
    }
}

// Writing one part recomputes the combined value from both and does not split it again. Coarse 2
// with fine 950 gives 235 + 950 = 1185, although setting 1185 as a whole would choose coarse 7,
// whose range starts at 1050. Splitting again would move the part that the caller left alone.
TEST(Tpx2DevThreshold, FineOrCoarseChangeJoinsTheThresholdAndWritesOnlyThatPart)
{
    struct Case {
        unsigned dac;
        int value;
        int joined;
    };
    // Step 163 with coarse 7 / fine 950 to start from.
    const Case cases[] = {{8, 500, 1550}, {7, 12, 2815}, {7, 2, 1185}, {8, 0, 1050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A new rig for each case, because each joined value is worked out from the start values
        // and not from the previous case.
        Rig r;
        r.hw.clearRecords();
        ASSERT_EQ(r.iface()->dacs()->setDac(c.dac, 0, c.value), 0);
        EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, int(c.dac), c.value}}));
        EXPECT_EQ(r.iface()->dacs()->dac(6, 0), c.joined);
        // The joined value counts as written: a refresh writes nothing more.
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->refreshDacs(), 0);
        EXPECT_TRUE(r.dacWrites().empty());
    }
}

// The set keeps two things apart: the value asked for, which becomes 2074 at once, and the values
// known to have reached the chip, which stay 7 and 950. The refresh writes the difference between
// them, so a failed write is made up for without being asked for again.
TEST(Tpx2DevThreshold, FailedThresholdWriteIsReportedAndRetried)
{
    Rig r;
    r.hw.fail("setDac", -7, "link down");
    // The threshold's result counts: the write of index 6 fails, fine and coarse both.
    EXPECT_NE(r.iface()->dacs()->setDac(6, 0, 2074), 0);
    EXPECT_EQ(r.lastError(), "Setting DACs failed (link down)");
    // Kept as a reference and read again after the refresh, so writtenValues() has to give access
    // to the live record; with a copy the last two checks would still see 7 and 950.
    const auto& sent = r.dev->tpx2Dacs()->writtenValues();
    EXPECT_EQ(sent.data[7], 7);
    EXPECT_EQ(sent.data[8], 950);
    // A refresh once the link is back writes the threshold that did not arrive.
    r.hw.failing.clear();
    r.hw.clearRecords();
    EXPECT_EQ(r.iface()->refreshDacs(), 0);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 8, 209}, {0, 7, 12}}));
    EXPECT_EQ(sent.data[7], 12);
    EXPECT_EQ(sent.data[8], 209);
}

// A plain DAC passes on the hardware's own code, -7. The record keeps the start value 5, so the
// refresh sees 40 as still to be written. While the link is down the refresh fails too, with a
// text of its own that tells the two calls apart.
TEST(Tpx2DevThreshold, FailedPlainDacWriteIsNotRecordedAsSent)
{
    Rig r;
    r.hw.fail("setDac", -7, "link down");
    // The set takes the DAC index first and the chip second; the device's own setDac() takes the
    // chip first.
    EXPECT_EQ(r.iface()->dacs()->setDac(9, 0, 40), -7);
    EXPECT_EQ(r.dev->tpx2Dacs()->writtenValues().data[9], 5);
    EXPECT_EQ(r.iface()->refreshDacs(), -7);
    EXPECT_EQ(r.lastError(), "Cannot refresh DACs (link down)");
    r.hw.failing.clear();
    r.hw.clearRecords();
    EXPECT_EQ(r.iface()->refreshDacs(), 0);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 9, 40}}));
}

// The two gain states have separate coefficients, and the DAC value is what stays when the state
// changes. The same 2500 reads as (2500 - 3000) / -20 = 25 keV once adaptive gain is on, and
// asking for 50 keV again then moves the DAC to -20 x 50 + 3000 = 2000.
TEST(Tpx2DevThreshold, EnergyThresholdsFollowTheAdaptiveGainState)
{
    Rig r;
    // DAC(E) = A E + B: 50 keV is 2500 without and 25 keV with adaptive gain at DAC 2500.
    ASSERT_EQ(r.iface()->setThresholdCalibCoeffs(0, false, -10, 3000, 0, 0), 0);
    ASSERT_EQ(r.iface()->setThresholdCalibCoeffs(0, true, -20, 3000, 0, 0), 0);
    ASSERT_EQ(r.iface()->setAdaptiveGain(false), 0);
    EXPECT_EQ(r.lastConfig()[4], 0);
    ASSERT_EQ(r.iface()->setThreshold(0, 50.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_NONE), 2500.0);
    EXPECT_DOUBLE_EQ(r.iface()->threshold(0, ZV_THLFLG_ENERGY), 50.0);

    ASSERT_EQ(r.iface()->setAdaptiveGain(true), 0);
    EXPECT_TRUE(r.iface()->isAdaptiveGainOn());
    EXPECT_EQ(r.lastConfig()[4], 1);
    EXPECT_DOUBLE_EQ(r.iface()->threshold(0, ZV_THLFLG_ENERGY), 25.0);
    ASSERT_EQ(r.iface()->setThreshold(0, 50.0, ZV_THLFLG_ENERGY), 0);
    EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_NONE), 2000.0);
    // Reading the other pair does not switch back.
    double a = 0;
    ASSERT_EQ(r.iface()->thresholdCalibCoeffs(0, false, &a, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(a, -10.0);
    // Had the read above switched the pair in use, 2000 would come back as (2000 - 3000) / -10 =
    // 100 keV.
    EXPECT_DOUBLE_EQ(r.iface()->threshold(0, ZV_THLFLG_ENERGY), 50.0);
}

// Both cases have A x C = 2. The coefficients themselves are accepted with 0 and only turned down
// when an energy has to be converted. The adaptive case makes no call to setAdaptiveGain(), so
// setting the pair has to be enough for the refusal.
TEST(Tpx2DevThreshold, CoefficientsWithPositiveProductAreRefusedForEnergies)
{
    struct Case {
        bool adaptive;
        double a, c;
    };
    for (const Case& c : {Case{false, 2, 1}, Case{true, -2, -1}}) {
        SCOPED_TRACE(c.adaptive);
        Rig r;
        ASSERT_EQ(r.iface()->setThresholdCalibCoeffs(0, c.adaptive, c.a, 1000, c.c, 0.1), 0);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->setThreshold(0, 10.0, ZV_THLFLG_ENERGY), -1005);
        // rfind with position 0 tests for a leading text, which leaves the limits printed after it
        // open.
        EXPECT_EQ(r.lastError().rfind("Invalid threshold value (10.000000 < ", 0), 0u) << r.lastError();
        EXPECT_TRUE(r.dacWrites().empty());
        // threshold() returns a double and has no separate status, so an error comes back as the
        // code itself, and callers must tell it from a real value.
        EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_ENERGY), -1005.0);
        EXPECT_EQ(r.lastError(), "Threshold calibration parameters are not valid. A x C must be negative or zero.");
    }
}

// Dividers 0 and 1 have the special codes 31 and 30; from 2 on the code is the divider less 2, so
// 30 gives 28 and 17 gives 15. The clock halves with each step, 50 / 2^(divider - 1): divider 3
// gives 50 / 4 = 12.5. Divider 0 stands apart with a clock of 0.
TEST(Tpx2DevClocks, ToaDividerCodesAndClock)
{
    struct Case {
        uint32_t divider;
        int code;
        double toaClock;
    };
    const Case cases[] = {{0, 31, 0.0}, {1, 30, 50.0}, {2, 0, 25.0}, {3, 1, 12.5}, {30, 28, 50.0 / (1 << 29)}};
    Rig r;
    EventCounter events;
    events.watch(r.dev->idev(), ZV_EVENT_TPX2CLOCKS_CHANGED);
    int fired = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divider);
        ASSERT_EQ(r.iface()->setToaDivider(c.divider), 0);
        EXPECT_EQ(r.hw.toaDividerCode, c.code);
        EXPECT_EQ(r.iface()->toaDivider(), c.divider);
        EXPECT_DOUBLE_EQ(r.iface()->toaClock(), c.toaClock);
        // Each accepted call announces the change exactly once.
        EXPECT_EQ(events.fired[ZV_EVENT_TPX2CLOCKS_CHANGED], ++fired);
    }
    EXPECT_EQ(zv::DevTpx2::toaDividerCode(17), 15u);
    events.unwatch(r.dev->idev());
}

TEST(Tpx2DevClocks, DividerOf31OrMoreIsRefusedAndNothingSent)
{
    Rig r;
    // 4 differs from the start value 1, so the check in the loop shows that a refusal keeps the
    // divider last set and does not fall back to the default.
    ASSERT_EQ(r.iface()->setToaDivider(4), 0);
    for (uint32_t divider : {31u, 32u, 1000u}) {
        SCOPED_TRACE(divider);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->setToaDivider(divider), -1005);
        EXPECT_EQ(r.lastError(), "ToA Clock divider out of range (" + std::to_string(divider) + ")");
        EXPECT_TRUE(r.hw.callsOf("setToaDivider").empty());
        EXPECT_EQ(r.iface()->toaDivider(), 4u);
    }
}

// The device stores what the hardware reports back, here 48.5 for 48 asked. When the hardware
// fails, the requested 60 is stored all the same and the event is sent, so listeners must not take
// the event as proof of success. A clock refused as invalid behaves differently and leaves the old
// value.
TEST(Tpx2DevClocks, TotClockTakesTheHardwaresValueAndAnnouncesEvenAFailure)
{
    Rig r;
    EventCounter events;
    events.watch(r.dev->idev(), ZV_EVENT_TPX2CLOCKS_CHANGED);
    r.hw.clockAdjust = 48.5;
    ASSERT_EQ(r.iface()->setTotClock(48.0), 0);
    EXPECT_EQ(r.iface()->totClock(), 48.5);
    r.hw.clockAdjust = 0;
    r.hw.fail("setTotClock", -9, "PLL unlocked");
    EXPECT_EQ(r.iface()->setTotClock(60.0), -9);
    EXPECT_EQ(r.lastError(), "Cannot set ToT clock (PLL unlocked)");
    EXPECT_EQ(r.iface()->totClock(), 60.0);
    EXPECT_EQ(events.fired[ZV_EVENT_TPX2CLOCKS_CHANGED], 2);
    events.unwatch(r.dev->idev());
}

// 11 is the highest mode accepted. Values above it and negative ones are refused with different
// texts, as 200 and -1 show. A refusal sends no configuration word, fires no event and keeps the
// mode of the last accepted case.
TEST(Tpx2DevModes, OperationModesAreCheckedAndSentInTheConfigurationWord)
{
    struct Case {
        int mode;
        int rc;
        const char* message;
    };
    const Case cases[] = {{11, 0, nullptr},
                          {0, 0, nullptr},
                          {12, -1005, "Invalid OPM value (12)."},
                          {200, -1005, "Invalid OPM value (200)."},
                          {-1, -1005, "Operation mode out of range (-1)"}};
    Rig r;
    // Set before the events are watched, so the count for the cases starts at 0.
    ASSERT_EQ(r.iface()->setOperationMode(5), 0);
    EventCounter events;
    events.watch(r.dev->idev(), ZV_EVENT_TPX2STG_CHANGED);
    int expectedMode = 5;
    int fired = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->setOperationMode(c.mode), c.rc);
        if (c.rc == 0) {
            expectedMode = c.mode;
            ++fired;
            ASSERT_EQ(r.hw.configs.size(), 1u);
            EXPECT_EQ(r.hw.configs.back().opm, c.mode);
        } else {
            EXPECT_EQ(r.lastError(), c.message);
            EXPECT_TRUE(r.hw.configs.empty());
        }
        EXPECT_EQ(r.iface()->operationMode(), expectedMode);
        EXPECT_EQ(events.fired[ZV_EVENT_TPX2STG_CHANGED], fired);
    }
    events.unwatch(r.dev->idev());
}

// Masking is sent at once and polarity is not, so the configuration word can lag behind what the
// device answers. After the second masking call only byte 0 differs from the word sent at start.
TEST(Tpx2DevModes, AnalogMaskingAndPolarityReachTheConfigurationWord)
{
    Rig r;
    ASSERT_EQ(r.iface()->setAnalogMasking(false), 0);
    EXPECT_FALSE(r.iface()->isAnalogMasking());
    EXPECT_EQ(r.lastConfig()[3], 0);
    // Polarity is stored and goes out with the next configuration write.
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->setPolarityPositive(-1, false), 0);
    EXPECT_TRUE(r.hw.configs.empty());
    ASSERT_EQ(r.iface()->setAnalogMasking(true), 0);
    EXPECT_EQ(r.lastConfig(), (std::vector<uint8_t>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0}));
}

// A refusal by the device and one by the hardware leave different states. Chip 4 does not exist,
// so nothing is stored and byte 0 stays 1. When the hardware refuses, the new polarity is stored,
// the next word carries 0, and the caller gets -1030 in place of the hardware's -4.
TEST(Tpx2DevModes, RefusedPolarityAndClockAreReportedNotHidden)
{
    Rig r;
    // A chip that does not exist: refused, the configuration word keeps its polarity.
    EXPECT_EQ(r.iface()->setPolarityPositive(4, false), -1005);
    ASSERT_EQ(r.iface()->setAnalogMasking(true), 0);
    EXPECT_EQ(r.lastConfig()[0], 1);
    // The hardware refuses: reported, and the polarity kept for the next write as the
    // device's own record keeps it.
    r.hw.fail("setPolarity", -4, "no HV");
    EXPECT_EQ(r.iface()->setPolarityPositive(0, false), -1030);
    EXPECT_FALSE(r.iface()->isPolarityPositive(0));
    ASSERT_EQ(r.iface()->setAnalogMasking(true), 0);
    EXPECT_EQ(r.lastConfig()[0], 0);

    // NaN needs its own care: each ordered comparison with it is false, so a check for values of 0
    // or less alone would let it through. HUGE_VAL stands for an infinite clock. None of the four
    // may reach the hardware or replace the 50.
    for (double clock : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(clock);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->setTotClock(clock), -1005);
        EXPECT_EQ(r.lastError().rfind("Invalid ToT clock (", 0), 0u) << r.lastError();
        EXPECT_TRUE(r.hw.calls.empty());
        EXPECT_EQ(r.iface()->totClock(), 50.0);
    }
}

// The probe and preamplifier selections have hardware calls of their own, made before the
// configuration word and skipped when nothing in them changed. The word itself is sent on each
// call, changed or not.
TEST(Tpx2DevModes, FurtherSettingsWriteSelectionsOnlyWhenTheyChange)
{
    Rig r;
    zv::Tpx2AdvStg stg{};
    ASSERT_EQ(r.iface()->tpx2AdvStg(&stg), 0);
    EXPECT_TRUE(stg.supPixelClkGate);
    EXPECT_TRUE(stg.colPairClkGate);
    EXPECT_FALSE(stg.toaOverflow);

    stg.supPixelClkGate = false;
    stg.ioPixelProbe = true;
    stg.ioDigPixIn = true;
    stg.staggeredShutter = true;
    stg.shutterTime = true;
    stg.colPairClkGate = false;
    stg.toaOverflow = true;
    stg.digProbeSel0 = 3;
    stg.digProbeSel1 = 4;
    // One changed entry is enough to have the selection sent.
    stg.preampOutSel[31] = 0x80;
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->setTpx2AdvStg(&stg), 0);
    EXPECT_EQ(r.hw.callNames(), (std::vector<std::string>{"setDigProbeSel", "setPreampOutSel", "setConfig"}));
    // Compared with the word at start, bytes 2 and 10 fall to 0 for the two clock gates switched
    // off, and the five options switched on set bytes 5, 7, 8, 9 and 11.
    EXPECT_EQ(r.lastConfig(), (std::vector<uint8_t>{1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1}));
    EXPECT_EQ(r.hw.digProbeSel[0], 3);
    EXPECT_EQ(r.hw.digProbeSel[1], 4);
    EXPECT_EQ(r.hw.preampOutSel[31], 0x80);

    // The same selections again: only the configuration word is written.
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->setTpx2AdvStg(&stg), 0);
    EXPECT_EQ(r.hw.callNames(), (std::vector<std::string>{"setConfig"}));

    zv::Tpx2AdvStg back{};
    ASSERT_EQ(r.iface()->tpx2AdvStg(&back), 0);
    // Comparing the bytes of the whole struct also takes in fields added later.
    EXPECT_EQ(std::memcmp(&back, &stg, sizeof(stg)), 0);
    EXPECT_EQ(r.iface()->setTpx2AdvStg(nullptr), -1005);
    EXPECT_EQ(r.iface()->tpx2AdvStg(nullptr), -1005);
}

// The set is checked for its family before any value is read from it, since the indexes of another
// chip's DACs mean something else. The two refusals share the code -1005, so only the text tells
// them apart.
TEST(Tpx2DevDacs, SetsOfOtherFamiliesAndNoSetAreRefused)
{
    Rig r;
    EXPECT_EQ(r.iface()->setDacs(nullptr), -1005);
    EXPECT_EQ(r.lastError(), "Cannot set Dacs: dacs cannot be NULL");
    zv::Tpx3Dacs other(nullptr);
    r.hw.clearRecords();
    EXPECT_EQ(r.iface()->setDacs(other.iface()), -1005);
    EXPECT_EQ(r.lastError(), "Cannot set Dacs: Incompatible IMpxDacs object.");
    EXPECT_TRUE(r.dacWrites().empty());
}

// setDacs() compares the given set with what was last written, not with nothing: two changed
// values out of 20 give two writes, in index order. DAC 13 moves only from 60 to 61, so a
// difference of one step counts.
TEST(Tpx2DevDacs, CopyWritesOnlyWhatDiffersFromTheChips)
{
    Rig r;
    zv::IMpxDacs* copy = r.iface()->createCopyOfDacs();
    ASSERT_NE(copy, nullptr);
    auto* set = zv::Tpx2Dacs::fromDacs(copy);
    ASSERT_NE(set, nullptr);
    // The copy has no device: its store changes values, nothing is written.
    r.hw.clearRecords();
    // The qualified name calls the base class's version directly and bypasses an override in
    // Tpx2Dacs, so only the stored value changes.
    set->MpxDacs::setDac(9, 0, 77);
    set->MpxDacs::setDac(13, 0, 61);
    EXPECT_TRUE(r.dacWrites().empty());
    ASSERT_EQ(r.iface()->setDacs(copy), 0);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 9, 77}, {0, 13, 61}}));
    // The caller still owns the copy after setDacs() and has to destroy it.
    copy->destroy();
}

// The device takes over the values of the set even when the write fails. That is why a plain
// refresh later sends the 77 without the copy being given again.
TEST(Tpx2DevDacs, SetOfRefusedWritesIsReported)
{
    Rig r;
    zv::IMpxDacs* copy = r.iface()->createCopyOfDacs();
    ASSERT_NE(copy, nullptr);
    zv::Tpx2Dacs::fromDacs(copy)->MpxDacs::setDac(9, 0, 77);
    r.hw.fail("setDac", -7, "link down");
    EXPECT_EQ(r.iface()->setDacs(copy), -7);
    EXPECT_EQ(r.lastError(), "Setting DACs failed (link down)");
    r.hw.failing.clear();
    r.hw.clearRecords();
    EXPECT_EQ(r.iface()->refreshDacs(), 0);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 9, 77}}));
    copy->destroy();
}

// Channels run from 0 to 25 and chips from 0 to count - 1, so 26 and, with two chips, 2 are the
// first refused. The measurement has two steps, routing the DAC and then reading the ADC; each has
// its own text, and both turn the hardware's -3 into -1030.
TEST(Tpx2DevDacs, AnalogReadBackChecksChannelAndChip)
{
    Rig r(2);
    double value = 0;
    EXPECT_EQ(r.dev->analogDac(26, 0, &value, true), -1005);
    EXPECT_EQ(r.lastError(), "Invalid dac index (26 > 26)");
    EXPECT_EQ(r.dev->analogDac(3, 2, &value, true), -1005);
    EXPECT_EQ(r.lastError(), "Invalid chip number (2 > 2)");
    r.hw.fail("senseDac", -3, "no ADC");
    EXPECT_EQ(r.dev->analogDac(25, 1, &value, true), -1030);
    EXPECT_EQ(r.lastError(), "Could not sense DAC: no ADC");
    r.hw.failing.clear();
    r.hw.fail("analogValue", -3, "ADC timeout");
    EXPECT_EQ(r.dev->analogDac(25, 1, &value, true), -1030);
    EXPECT_EQ(r.lastError(), "Could not read ADC: ADC timeout");
    r.hw.failing.clear();
    // Through the set: channel 25 (VBG temperature) read twice.
    r.hw.analogModel = [](uint32_t chip, uint32_t channel) { return chip == 1 && channel == 25 ? 0.75 : 0.0; };
    r.hw.clearRecords();
    EXPECT_DOUBLE_EQ(r.iface()->dacs()->analogDac(25, 1, 2), 0.75);
    EXPECT_EQ(r.hw.callsOf("senseDac").size(), 2u);
    // Through the set the result is a double, so the refusal arrives as a value.
    EXPECT_EQ(r.iface()->dacs()->analogDac(26, 0, 1), -1005.0);
}

// ---------------------------------------------------------------------------------------
// Configurations

// An INI configuration file of the device, written to a scratch directory.
std::string writeIni(const tpx2test::ScratchDir& dir, const std::string& text)
{
    const std::string path = dir.file("tpx2.ini");
    std::ofstream(path) << text;
    return path;
}

// Both parts are required; the combined Threshold alone does not replace them. PreampOn=90 matches
// none of the start values, so taking over even a part of the section before the refusal would
// show in the comparison.
TEST(Tpx2DevConfig, OldConfigurationWithoutTheThresholdPartsIsRefused)
{
    const char* const firstSections[] = {
        // THLFine but no THLCoarse, and the other way round.
        "[T2C0]\nPreampOn=90\nThreshold=1500\nTHLFine=300\n",
        "[T2C0]\nPreampOn=90\nThreshold=1500\nTHLCoarse=12\n",
        "[T2C0]\nPreampOn=90\nThreshold=1500\n",
    };
    for (const char* section : firstSections) {
        SCOPED_TRACE(section);
        Rig r;
        tpx2test::ScratchDir dir;
        zv::SettingsIni ini(writeIni(dir, section).c_str());
        ASSERT_EQ(ini.load(), 0);
        // A copy of the 20 values, because raw() points at the live ones, which the load could
        // change.
        std::vector<uint16_t> before(r.dev->tpx2Dacs()->raw(), r.dev->tpx2Dacs()->raw() + 20);
        r.hw.clearRecords();
        EXPECT_EQ(r.iface()->dacs()->loadFromSettings(&ini), -1041);
        EXPECT_EQ(r.lastError(), "Old cofiguration file which can not be loaded (-1041)");
        EXPECT_EQ(std::vector<uint16_t>(r.dev->tpx2Dacs()->raw(), r.dev->tpx2Dacs()->raw() + 20), before);
        EXPECT_TRUE(r.dacWrites().empty());
        // The whole device configuration fails with it, the DACs stay as they were.
        EXPECT_NE(r.dev->loadConfigFromSettings(&ini), 0);
        EXPECT_EQ(std::vector<uint16_t>(r.dev->tpx2Dacs()->raw(), r.dev->tpx2Dacs()->raw() + 20), before);
    }
}

// Each case starts from a configuration that is proven to load and then spoils one key, so the
// refusal can only come from that key. Divider 3 and mode 4 differ from the defaults, which shows
// that the old values are kept and not reset.
TEST(Tpx2DevConfig, NonsenseDividerAndModeInAConfigurationAreReportedAndNotTaken)
{
    struct Case {
        const char* key;
        int value;
        const char* message;
    };
    const Case cases[] = {
        {"ToaClockDivider", 31, "ToA Clock divider out of range (31)"},
        {"ToaClockDivider", -2, "ToA Clock divider out of range (-2)"},
        {"OperationMode", 12, "Invalid OPM value (12)."},
        {"OperationMode", -3, "Operation mode out of range (-3)"},
        {"TotClock", 0, "Invalid ToT clock (0.000000)"},
        {"TotClock", -40, "Invalid ToT clock (-40.000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig r;
        ASSERT_EQ(r.iface()->setToaDivider(3), 0);
        ASSERT_EQ(r.iface()->setOperationMode(4), 0);
        zv::SettingsMem mem("");
        ASSERT_EQ(r.dev->saveConfigToSettings(&mem), 0);
        ASSERT_EQ(r.dev->loadConfigFromSettings(&mem), 0);
        mem.setInt("Settings", c.key, c.value);
        EXPECT_EQ(r.dev->loadConfigFromSettings(&mem), -1005);
        EXPECT_EQ(r.lastError(), c.message);
        EXPECT_EQ(r.iface()->toaDivider(), 3u);
        EXPECT_EQ(r.iface()->operationMode(), 4);
        EXPECT_EQ(r.iface()->totClock(), 50.0);
    }
}

// The values reach all four coarse settings: 235 and 1049 use 2, 1500 uses 7, 2500 uses 12, and
// the rest use 15. Three rounds are made because a split and join that disagreed by one would
// drift further with each save, while a single round could hide it.
TEST(Tpx2DevConfig, ThresholdsSurviveRepeatedSaveAndLoadInEveryCoarseRange)
{
    for (int value : {235, 1049, 1500, 2500, 2889, 3000, 3377}) {
        SCOPED_TRACE(value);
        Rig r;
        ASSERT_EQ(r.iface()->setThreshold(0, value, ZV_THLFLG_NONE), 0);
        const std::vector<int> chip = {r.hw.dacMemory[0][7], r.hw.dacMemory[0][8]};
        for (int round = 0; round < 3; ++round) {
            zv::SettingsMem mem("");
            ASSERT_EQ(r.dev->saveConfigToSettings(&mem), 0);
            ASSERT_EQ(r.dev->loadConfigFromSettings(&mem), 0);
            EXPECT_EQ(r.iface()->threshold(0, ZV_THLFLG_NONE), value);
            EXPECT_EQ((std::vector<int>{r.hw.dacMemory[0][7], r.hw.dacMemory[0][8]}), chip);
        }
    }
}

// One device saves and a second, fresh one loads, so a value that matches can only have come
// through the store. The chip-specific settings are made on chip 1, which shows that they are
// saved and loaded per chip and not just for the first one.
TEST(Tpx2DevConfig, SettingsRoundTripKeepsClocksModeOptionsAndThresholds)
{
    Rig a(2);
    ASSERT_EQ(a.iface()->setTotClock(45.0), 0);
    ASSERT_EQ(a.iface()->setToaDivider(6), 0);
    ASSERT_EQ(a.iface()->setOperationMode(9), 0);
    ASSERT_EQ(a.iface()->setAnalogMasking(false), 0);
    zv::Tpx2AdvStg stg{};
    a.iface()->tpx2AdvStg(&stg);
    stg.staggeredShutter = true;
    stg.colPairClkGate = false;
    ASSERT_EQ(a.iface()->setTpx2AdvStg(&stg), 0);
    ASSERT_EQ(a.iface()->setThresholdCalibCoeffs(1, true, -12, 3100, 0, 0), 0);
    ASSERT_EQ(a.iface()->setAdaptiveGain(true), 0);
    // 2888 is the top of coarse 12: 1865 + 1023. The two numbers are checked in the store below.
    ASSERT_EQ(a.iface()->setThreshold(1, 2888, ZV_THLFLG_NONE), 0);
    zv::SettingsMem mem("");
    ASSERT_EQ(a.dev->saveConfigToSettings(&mem), 0);
    EXPECT_EQ(mem.getInt("Settings", "ToaClockDivider", -1), 6);
    EXPECT_EQ(mem.getInt("Settings", "OperationMode", -1), 9);
    EXPECT_EQ(mem.getInt("T2C1", "THLCoarse", -1), 12);
    EXPECT_EQ(mem.getInt("T2C1", "THLFine", -1), 1023);

    Rig b(2);
    b.hw.clearRecords();
    ASSERT_EQ(b.dev->loadConfigFromSettings(&mem), 0);
    EXPECT_EQ(b.iface()->totClock(), 45.0);
    EXPECT_EQ(b.iface()->toaDivider(), 6u);
    EXPECT_EQ(b.iface()->operationMode(), 9);
    EXPECT_FALSE(b.iface()->isAnalogMasking());
    EXPECT_TRUE(b.iface()->isAdaptiveGainOn());
    zv::Tpx2AdvStg loaded{};
    b.iface()->tpx2AdvStg(&loaded);
    EXPECT_TRUE(loaded.staggeredShutter);
    EXPECT_FALSE(loaded.colPairClkGate);
    EXPECT_EQ(b.iface()->threshold(1, ZV_THLFLG_NONE), 2888.0);
    double coeffA = 0;
    b.iface()->thresholdCalibCoeffs(1, true, &coeffA, nullptr, nullptr, nullptr);
    EXPECT_EQ(coeffA, -12.0);
    // Loading wrote the changed threshold parts of chip 1 (fine first).
    std::vector<std::vector<int>> writes = b.dacWrites();
    // Searched for and not compared as a full list, since the load may write other DACs too.
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::vector<int>{1, 8, 1023}), writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::vector<int>{1, 7, 12}), writes.end());
    // The mode was written at once; clock and divider wait for their next write.
    ASSERT_FALSE(b.hw.configs.empty());
    EXPECT_EQ(b.hw.configs.front().opm, 9);
    EXPECT_TRUE(b.hw.callsOf("setTotClock").empty());
}

// ---------------------------------------------------------------------------------------
// Locks, deferred DAC changes and the plain chip operations

// Holds the device's busy lock on a thread of its own until released.
class OtherThreadLock {
public:
    // Returns only once the thread has the answer of lockDevice(), so the lock is settled when the
    // test goes on. Waiting here also keeps the local promise alive while the thread uses it. The
    // thread starts in the body because the mutex, the condition and the flag are declared after
    // mThread and must exist before it runs.
    explicit OtherThreadLock(zv::IDev* dev) : mDev(dev)
    {
        std::promise<int> taken;
        std::future<int> result = taken.get_future();
        mThread = std::thread([this, &taken] {
            taken.set_value(mDev->lockDevice());
            std::unique_lock<std::mutex> hold(mMutex);
            // The condition is checked before sleeping and after each wake-up, so neither a
            // release that comes early nor a spurious wake-up does harm.
            mWake.wait(hold, [this] { return mRelease; });
            // Unlocked on the thread that locked it, since the lock belongs to a thread.
            mDev->unlockDevice(false);
        });
        mTaken = result.get();
    }
    // Joining after the release means the device is already unlocked when the object's scope ends;
    // the calls made after that scope rely on it.
    ~OtherThreadLock()
    {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mRelease = true;
        }
        mWake.notify_all();
        mThread.join();
    }
    // The result of lockDevice(), 0 when the lock was obtained. Check it first, or the refusals
    // prove nothing.
    int taken() const { return mTaken; }

private:
    zv::IDev* mDev;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mRelease = false;
    int mTaken = -1;
};

// A table of calls that must all give the same code and text and leave the hardware untouched. A
// new operation that writes to the chips belongs in it. The copies and buffers are made before the
// lock is taken, so that each call has valid arguments and can be refused only for the lock.
TEST(Tpx2DevLocks, ChipWritesAreRefusedWhileAnotherThreadHoldsTheDevice)
{
    Rig r;
    zv::IDevTpx2* d = r.iface();
    zv::IMpxPixCfg* copy = d->createCopyOfPixCfg();
    ASSERT_NE(copy, nullptr);
    zv::IMpxDacs* dacCopy = d->createCopyOfDacs();
    std::vector<uint32_t> matrix(kPixelsPerChip);
    std::vector<double> m(kPixelsPerChip, 1.0);
    zv::Tpx2AdvStg stg{};
    d->tpx2AdvStg(&stg);
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"setOperationMode", [&] { return d->setOperationMode(1); }},
        {"setTotClock", [&] { return d->setTotClock(40.0); }},
        {"setToaDivider", [&] { return d->setToaDivider(2); }},
        {"setThreshold", [&] { return d->setThreshold(0, 2100, ZV_THLFLG_NONE); }},
        {"setThresholdCalibCoeffs", [&] { return d->setThresholdCalibCoeffs(0, false, 1, 2, 0, 0); }},
        {"setTpx2AdvStg", [&] { return d->setTpx2AdvStg(&stg); }},
        {"setDacs", [&] { return d->setDacs(dacCopy); }},
        {"refreshDacs", [&] { return d->refreshDacs(); }},
        {"setPixCfg", [&] { return d->setPixCfg(copy); }},
        {"refreshPixelCfg", [&] { return d->refreshPixelCfg(); }},
        {"resetMedipix", [&] { return d->resetMedipix(); }},
        {"eraseMatrix", [&] { return d->eraseMatrix(); }},
        {"readMatrix", [&] { return d->readMatrix(matrix.data(), matrix.size(), false); }},
        {"burnChipID", [&] { return d->burnChipID("X1"); }},
        {"sendTestPulses", [&] { return d->sendTestPulses(1, 1e-4, 0.5, false); }},
        {"doSimpleTestPulseAcquisition", [&] { return d->doSimpleTestPulseAcquisition(1, 1, 1, 1e-4, 0.5, false, 0, nullptr); }},
        {"doDigitalTest", [&] { return d->doDigitalTest(nullptr, nullptr, nullptr); }},
        {"setCalibrationDataAbct", [&] { return d->setCalibrationDataAbct(0, m.data(), m.data(), m.data(), m.data()); }},
        {"useCalibration", [&] { return d->useCalibration(true); }},
        {"a DAC write of the set", [&] { return d->dacs()->setDac(9, 0, 30); }},
    };
    {
        // The lock is held on another thread because the test's own thread makes the calls.
        OtherThreadLock other(r.dev->idev());
        ASSERT_EQ(other.taken(), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            r.hw.clearRecords();
            EXPECT_EQ(c.call(), -1024);
            EXPECT_EQ(r.lastError(), "Cannot perform operation - The device is busy or acquisition is running.");
            EXPECT_TRUE(r.hw.calls.empty());
        }
        // Reading needs no lock.
        EXPECT_EQ(d->operationMode(), 0);
        EXPECT_EQ(d->totClock(), 50.0);
        EXPECT_EQ(d->threshold(0, ZV_THLFLG_NONE), 2000.0);
        EXPECT_EQ(d->toaDivider(), 1u);
    }
    // Free again: the same calls go through.
    EXPECT_EQ(d->setOperationMode(1), 0);
    EXPECT_EQ(d->setDacs(dacCopy), 0);
    copy->destroy();
    dacCopy->destroy();
}

// Here the hardware reports itself busy and no thread holds the lock. The request is accepted with
// 0 and kept, so that 0 means noted, not written. The write is expected as soon as
// reportBusy(false) returns, without waiting, so it has to happen within that report.
TEST(Tpx2DevLocks, DacChangeAskedWhileBusyIsWrittenWhenTheDeviceIsFree)
{
    Rig r;
    r.hw.reportBusy(true);
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->dacs()->setDacWhenNotBusy(9, 0, 33, nullptr, 0), 0);
    EXPECT_TRUE(r.dacWrites().empty());
    r.hw.reportBusy(false);
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 9, 33}}));
    EXPECT_EQ(r.iface()->dacs()->dac(9, 0), 33);
}

// The hardware's code -33 reaches the caller unchanged, and its text appears in brackets after the
// device's own. Each case has a new rig, so that only one operation fails at a time. The DAC case
// asks for 99 where the chip holds 110, so there is a difference to write.
TEST(Tpx2DevChips, HardwareRefusalsAreReportedWithTheHardwaresText)
{
    struct Case {
        const char* op;
        const char* message;
        std::function<int(zv::IDevTpx2*)> call;
    };
    std::vector<uint32_t> matrix(kPixelsPerChip);
    const std::vector<Case> cases = {
        {"resetMedipix", "Cannot reset chip (no reply)", [](zv::IDevTpx2* d) { return d->resetMedipix(); }},
        {"eraseMatrix", "Cannot erase matrix (no reply)", [](zv::IDevTpx2* d) { return d->eraseMatrix(); }},
        {"readMatrix", "Cannot read matrix (no reply)",
         [&](zv::IDevTpx2* d) { return d->readMatrix(matrix.data(), matrix.size(), true); }},
        {"setPixelCfg", "Cannot set pixel configuration (no reply)", [](zv::IDevTpx2* d) { return d->refreshPixelCfg(); }},
        {"setToaDivider", "Cannot set ToA divider (no reply)", [](zv::IDevTpx2* d) { return d->setToaDivider(5); }},
        {"setDac", "Setting DACs failed (no reply)", [](zv::IDevTpx2* d) { return d->dacs()->setDac(0, 0, 99); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        r.hw.fail(c.op, -33, "no reply");
        EXPECT_EQ(c.call(r.iface()), -33);
        EXPECT_EQ(r.lastError(), c.message);
    }
    // The chip-ID burn answers with the hardware's code and no text of its own.
    Rig r;
    ASSERT_EQ(r.iface()->burnChipID("W7_E3"), 0);
    EXPECT_EQ(r.hw.burnedChipId, "W7_E3");
    r.hw.fail("burnChipID", -12, "fuse blown");
    EXPECT_EQ(r.iface()->burnChipID("W7_E4"), -12);
}

// A configuration given to the device is copied to the chips, announced once, and ends the default
// state. Pixel 5 is compared in raw form with the simulated hardware, which shows that the mask
// was sent and not just stored.
TEST(Tpx2DevChips, PixelConfigurationsOfTheDeviceKindOnly)
{
    Rig r;
    EventCounter events;
    events.watch(r.dev->idev(), ZV_EVENT_PIXCFG_CHANGED);
    EXPECT_TRUE(r.iface()->hasDefaultConfig());
    zv::IMpxPixCfg* copy = r.iface()->createCopyOfPixCfg();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pixCfgType(), ZV_PIXCFG_TPX2);
    copy->mask(5, true);
    ASSERT_EQ(r.iface()->setPixCfg(copy), 0);
    EXPECT_TRUE(r.iface()->pixCfg()->isMasked(5));
    EXPECT_EQ(r.hw.pixelCfg[5], r.iface()->pixCfg()->rawConst()[5]);
    EXPECT_EQ(events.fired[ZV_EVENT_PIXCFG_CHANGED], 1);
    EXPECT_FALSE(r.iface()->hasDefaultConfig());
    copy->destroy();

    // Another chip kind or another size would be read past its end.
    Rig quad(4);
    // Holds four chips' worth of pixels, so it fits in kind and differs only in size from what the
    // one-chip device needs.
    zv::IMpxPixCfg* large = quad.iface()->createCopyOfPixCfg();
    r.hw.clearRecords();
    EXPECT_EQ(r.iface()->setPixCfg(large), -1005);
    EXPECT_EQ(r.iface()->setPixCfg(nullptr), -1005);
    EXPECT_TRUE(r.hw.calls.empty());
    EXPECT_EQ(events.fired[ZV_EVENT_PIXCFG_CHANGED], 1);
    large->destroy();
    events.unwatch(r.dev->idev());
}

// The counts build on each other through the test, so a step put in between shifts those after it.
// New coefficients fire both events, because they change the meaning of the threshold as well as
// the configuration. A refused chip number fires neither.
TEST(Tpx2DevChips, DacWritesAndCoefficientsAnnounceThemselves)
{
    Rig r;
    EventCounter events;
    events.watch(r.dev->idev(), ZV_EVENT_DACS_CHANGED);
    events.watch(r.dev->idev(), ZV_EVENT_DEV_CFG_CHANGED);
    // Chip first, then DAC index; the last argument decides whether the write is announced.
    ASSERT_EQ(r.dev->setDac(0, 9, 12, false), 0);
    EXPECT_EQ(events.fired[ZV_EVENT_DACS_CHANGED], 0);
    ASSERT_EQ(r.dev->setDac(0, 9, 13, true), 0);
    EXPECT_EQ(events.fired[ZV_EVENT_DACS_CHANGED], 1);
    // The threshold's two writes announce once.
    ASSERT_EQ(r.iface()->setThreshold(0, 2500, ZV_THLFLG_NONE), 0);
    EXPECT_EQ(events.fired[ZV_EVENT_DACS_CHANGED], 2);
    ASSERT_EQ(r.iface()->setThresholdCalibCoeffs(0, false, -10, 3000, 0, 0), 0);
    EXPECT_EQ(events.fired[ZV_EVENT_DACS_CHANGED], 3);
    EXPECT_EQ(events.fired[ZV_EVENT_DEV_CFG_CHANGED], 1);
    EXPECT_EQ(r.iface()->setThresholdCalibCoeffs(3, false, -10, 3000, 0, 0), -1005);
    EXPECT_EQ(events.fired[ZV_EVENT_DEV_CFG_CHANGED], 1);
    events.unwatch(r.dev->idev());
}

} // namespace
