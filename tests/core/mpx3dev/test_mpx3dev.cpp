// The Medipix3 core device's configuration over the simulated hardware: the configuration
// record it sends, operation modes and their slots, the setters and the reported mode,
// thresholds per gain and depth class, pixel-configuration and DAC writes, mode views and
// copies, and its configuration in a settings store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dacs/mpx3dacs.h"
#include "dacs/tpx3dacs.h"
#include "mpx3rig.h"
#include "settings/SettingsMem.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

namespace {

using mpx3test::bytesOf;
using mpx3test::Rig;

// A bare Rig holds one initialised chip, so every check here reads what initialisation alone
// produced. Later tests build on these start values: mode 0, 12 bits, super low gain, and 120 for
// the DAC at ZV_MPX3_TP_REF.
TEST(Mpx3Dev, StartsInModeZeroWithSlotZeroDefaultsOnTheChips)
{
    Rig r;
    EXPECT_EQ(r.dev->operationMode(), 0);
    EXPECT_EQ(r.dev->counterDepth(), ZV_MPX3_CNTD_12B);
    EXPECT_EQ(r.dev->gain(), ZV_MPX3_GAIN_SUPERLOW);
    EXPECT_EQ(r.dev->selectedCounter(), ZV_MPX3_CNT_LOW);
    EXPECT_EQ(r.dev->dataType(), static_cast<uint32_t>(ZV_FRAMETYPE_U32));
    EXPECT_EQ(r.dev->chipType(), static_cast<uint32_t>(ZV_CHIPTYPE_MPX3));
    EXPECT_EQ(r.dev->deviceType(), ZV_DEVTYPE_MPX3);
    // Polarity positive, discriminator bit inverted on the way because not equalizing.
    ASSERT_FALSE(r.hw.configs.empty());
    // The first record sent is checked, not the last, so a wrong configuration that a later send
    // corrected would still fail here.
    EXPECT_EQ(bytesOf(r.hw.configs.front()), (std::vector<int>{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(r.hw.dacMemory[0][0], 50);
    EXPECT_EQ(r.hw.dacMemory[0][2], 511);
    EXPECT_EQ(r.hw.dacMemory[0][ZV_MPX3_TP_REF], 120);
    // Default word 0x0F7B with bits 3-12 inverted, low byte first.
    ASSERT_EQ(r.hw.pixelCfg.size(), 2u * 65536u);
    EXPECT_EQ(r.hw.pixelCfg[0], 0x83);
    EXPECT_EQ(r.hw.pixelCfg[1], 0x10);
    EXPECT_TRUE(r.dev->hasDefaultConfig());
    uint32_t pulses = 0;
    double c1 = 0, c2 = 0, period = 0;
    r.dev->testPulseLimits(&pulses, &c1, &c2, &period);
    EXPECT_EQ(pulses, 500u);
    EXPECT_DOUBLE_EQ(c1, 10.0);
    EXPECT_DOUBLE_EQ(c2, 20.0);
    EXPECT_DOUBLE_EQ(period, 0.001);
    // Each output pointer may be null. The call has no result to check, so the test is only that
    // it returns.
    r.dev->testPulseLimits(nullptr, nullptr, nullptr, nullptr);
}

// Selecting a mode sends a fresh configuration record, makes that mode's slot the current one and
// puts the slot's DACs on the chips. Each case gets its own Rig, so no result depends on the mode
// before it. Mode 0 is selected from mode 0 and still sends and reports the same as a real change.
TEST(Mpx3Dev, OperationModeSelectsSlotConfigurationAndDefaultTable)
{
    struct Case {
        int mode;
        // The record as the chips get it, with the discriminator byte last and already inverted.
        // Modes 2 and 5 therefore show 0 there although the CSM discriminator is on in the
        // device's own configuration.
        std::vector<int> sent;
        int threshold2, threshold3; // the slot's default table on the chips
    } cases[] = {
        {0, {2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 1}, 511, 511}, {1, {2, 0, 0, 2, 3, 0, 0, 0, 1, 0, 1}, 511, 511},
        {2, {2, 0, 0, 1, 3, 0, 1, 0, 1, 0, 0}, 511, 511}, {3, {2, 0, 0, 0, 3, 0, 0, 1, 1, 0, 1}, 50, 511},
        {4, {2, 0, 0, 2, 3, 0, 0, 1, 1, 0, 1}, 50, 511}, {5, {2, 0, 0, 1, 3, 0, 1, 1, 1, 0, 0}, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig r;
        // Drops the events of the start-up, so that the list read below comes from the mode change
        // alone.
        r.takeEvents();
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        EXPECT_EQ(r.dev->operationMode(), c.mode);
        EXPECT_EQ(bytesOf(r.sent()), c.sent);
        EXPECT_EQ(r.dev->dacs(), r.dev->dacsMode(c.mode));
        EXPECT_EQ(r.dev->pixCfg(), r.dev->pixCfgMode(c.mode));
        EXPECT_EQ(r.hw.dacMemory[0][2], c.threshold2);
        EXPECT_EQ(r.hw.dacMemory[0][3], c.threshold3);
        std::vector<std::string> events = r.takeEvents();
        // Only the two closing events and their order are fixed. Others may come before them,
        // hence the lower bound on the size, which also keeps the index size - 2 from wrapping
        // around.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], "OperationModeChanged");
        EXPECT_EQ(events.back(), "DeviceCfgChanged");
    }
}

// Selecting a mode resets the gain and the column block, but carries the counter depth over where
// the new mode can use it. 24 bits survive in modes 0 and 5 and fall back to 12 in modes 1 and 4,
// while 6 and 1 bits fall back to 12 in the modes tried here.
TEST(Mpx3Dev, ModeKeepsTwelveOrTwentyFourBitsOnlyWhereTheModeAllows)
{
    struct Case {
        uint8_t depthBefore;
        int mode;
        uint8_t depthAfter;
    } cases[] = {{ZV_MPX3_CNTD_24B, 0, ZV_MPX3_CNTD_24B}, {ZV_MPX3_CNTD_6B, 0, ZV_MPX3_CNTD_12B},
                 {ZV_MPX3_CNTD_1B, 2, ZV_MPX3_CNTD_12B},  {ZV_MPX3_CNTD_24B, 1, ZV_MPX3_CNTD_12B},
                 {ZV_MPX3_CNTD_24B, 4, ZV_MPX3_CNTD_12B}, {ZV_MPX3_CNTD_24B, 5, ZV_MPX3_CNTD_24B}};
    for (const Case& c : cases) {
        Rig r;
        // Depth, gain and column block are moved off their defaults first. Without that, the
        // checks for a reset gain and block would pass even if the mode change left them alone.
        ASSERT_EQ(r.dev->setCounterDepth(c.depthBefore), 0);
        ASSERT_EQ(r.dev->setGain(ZV_MPX3_GAIN_LOW), 0);
        ASSERT_EQ(r.dev->setColumnBlock(3), 0);
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        EXPECT_EQ(r.dev->counterDepth(), c.depthAfter) << int(c.depthBefore) << " mode " << c.mode;
        EXPECT_EQ(r.dev->gain(), ZV_MPX3_GAIN_SUPERLOW);
        EXPECT_EQ(r.dev->columnBlock(), 0);
        EXPECT_EQ(r.dev->operationMode(), c.mode);
    }
}

// The byte sent equals the stored flag while equalizing and its opposite otherwise. With equalize
// off and the flag on, the stored value is 1 and the byte sent is 0. The inversion is applied to
// what goes out, so the device's own record keeps the value the caller set.
TEST(Mpx3Dev, DiscriminatorByteIsInvertedUnlessEqualizing)
{
    struct Case {
        bool equalize, disc;
        int sentByte10;
    } cases[] = {{false, false, 1}, {false, true, 0}, {true, false, 0}, {true, true, 1}};
    for (const Case& c : cases) {
        Rig r;
        ASSERT_EQ(r.dev->setDiscCsmSpm(c.disc), 0);
        // Equalization is set last, and its record must carry the discriminator byte as well: a
        // setter sends the whole configuration, and switching equalization alone flips the byte on
        // the chips.
        ASSERT_EQ(r.dev->setEqualize(c.equalize), 0);
        EXPECT_EQ(r.sent().discCsmSpm, c.sentByte10) << c.equalize << c.disc;
        EXPECT_EQ(r.sent().equalize, c.equalize ? 1 : 0);
        EXPECT_EQ(r.dev->isDiscCsmSpmEnabled(), c.disc);
        EXPECT_EQ(r.dev->mpx3Config().discCsmSpm, c.disc ? 1 : 0);
    }
}

// A refused mode must leave everything as it was: mode, current slot, chips and listeners. Numbers
// 11 and 15 are values the device can report for a changed configuration, but they cannot be
// selected, and they get a different message from 6 to 9 and the negatives.
TEST(Mpx3Dev, OperationModeRangeErrors)
{
    struct Case {
        int mode;
        const char* message;
    } cases[] = {{7, "Invalid operation mode index 7"}, {6, "Invalid operation mode index 6"},
                 {9, "Invalid operation mode index 9"}, {-1, "Invalid operation mode index -1"},
                 {11, "Invalid OPM value (11)."},       {15, "Invalid OPM value (15)."}};
    for (const Case& c : cases) {
        Rig r;
        // Starts from mode 2 because mode 0 is the start value: a refusal that fell back to mode 0
        // would otherwise go unnoticed.
        ASSERT_EQ(r.dev->setOperationMode(2), 0);
        r.hw.clearRecords();
        r.takeEvents();
        EXPECT_EQ(r.dev->setOperationMode(c.mode), -1005);
        EXPECT_EQ(r.dev->lastError(), c.message);
        EXPECT_EQ(r.dev->operationMode(), 2);
        EXPECT_EQ(r.dev->dacs(), r.dev->dacsMode(2));
        EXPECT_TRUE(r.hw.configs.empty());
        EXPECT_TRUE(r.takeEvents().empty());
    }
}

// The custom constant is accepted as a mode to select, unlike 11 or 15, and leads to the plain
// mode 0 with its slot. Starting from mode 4 makes the change visible, since that mode has colour
// on and another counter selection.
TEST(Mpx3Dev, CustomModeIndexSelectsModeZero)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(4), 0);
    ASSERT_EQ(r.dev->setOperationMode(ZV_MPX3_OPM_CUSTOM), 0);
    EXPECT_EQ(r.dev->operationMode(), 0);
    EXPECT_EQ(r.dev->dacs(), r.dev->dacsMode(0));
    EXPECT_EQ(r.dev->selectedCounter(), ZV_MPX3_CNT_LOW);
    EXPECT_FALSE(r.dev->isColorModeEnabled());
}

TEST(Mpx3Dev, SetterRangesRefuseWithoutChange)
{
    using Setter = std::function<int(zv::DevMpx3&, uint8_t)>;
    using Getter = std::function<uint8_t(zv::DevMpx3&)>;
    struct Case {
        Setter set;
        Getter get;
        // The highest value accepted. The test tries this value plus one, which must be refused,
        // and then the value itself, so both sides of the limit are covered. For the row block
        // that means 9 is refused and 8 is taken.
        uint8_t lastGood;
        const char* message;
    } cases[] = {
        {[](zv::DevMpx3& d, uint8_t v) { return d.setCounterDepth(v); }, [](zv::DevMpx3& d) { return d.counterDepth(); },
         3, "Counter depth out of range."},
        {[](zv::DevMpx3& d, uint8_t v) { return d.setSelectCounter(v); },
         [](zv::DevMpx3& d) { return d.selectedCounter(); }, 2, "Counter select out of range."},
        {[](zv::DevMpx3& d, uint8_t v) { return d.setColumnBlock(v); }, [](zv::DevMpx3& d) { return d.columnBlock(); },
         14, "Column block out of range."},
        {[](zv::DevMpx3& d, uint8_t v) { return d.setRowBlock(v); }, [](zv::DevMpx3& d) { return d.rowBlock(); }, 8,
         "Row block out of range."},
        {[](zv::DevMpx3& d, uint8_t v) { return d.setGain(v); }, [](zv::DevMpx3& d) { return d.gain(); }, 3,
         "Gain out of range."},
    };
    for (const Case& c : cases) {
        Rig r;
        const uint8_t before = c.get(*r.dev);
        r.hw.clearRecords();
        EXPECT_EQ(c.set(*r.dev, static_cast<uint8_t>(c.lastGood + 1)), -1005);
        EXPECT_EQ(r.dev->lastError(), c.message);
        EXPECT_EQ(c.get(*r.dev), before);
        // The range check comes before the hardware call, so a refused value sends no record. The
        // count of exactly one after the good value relies on this, as the records are not cleared
        // in between.
        EXPECT_TRUE(r.hw.configs.empty());
        EXPECT_EQ(c.set(*r.dev, c.lastGood), 0);
        EXPECT_EQ(c.get(*r.dev), c.lastGood);
        ASSERT_EQ(r.hw.configs.size(), 1u);
    }
}

// When the chips refuse a record, the setter answers the general code -1030 and puts only the
// hardware's text into its message. The hardware's own -7 is not passed on. The new value stays
// stored, so after such a failure the device's configuration and the chips can differ.
TEST(Mpx3Dev, HardwareRefusalOfASetterIsReportedAndTheValueKept)
{
    struct Case {
        std::function<int(zv::DevMpx3&)> set;
        std::function<bool(zv::DevMpx3&)> stored;
        const char* message;
    } cases[] = {
        {[](zv::DevMpx3& d) { return d.setColorMode(true); }, [](zv::DevMpx3& d) { return d.isColorModeEnabled(); },
         "Setting Color mode failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setChargeSumming(true); },
         [](zv::DevMpx3& d) { return d.isChargeSummingEnabled(); }, "Setting Charge Summing mode failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setContinuousReadWrite(true); },
         [](zv::DevMpx3& d) { return d.isContinuousReadWriteEnabled(); }, "Setting Continuous RW mode failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setCounterDepth(3); }, [](zv::DevMpx3& d) { return d.counterDepth() == 3; },
         "Setting Counter Depth failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setSelectCounter(1); }, [](zv::DevMpx3& d) { return d.selectedCounter() == 1; },
         "Setting Counter Select failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setColumnBlock(2); }, [](zv::DevMpx3& d) { return d.columnBlock() == 2; },
         "Setting Column Block failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setRowBlock(2); }, [](zv::DevMpx3& d) { return d.rowBlock() == 2; },
         "Setting Row Block failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setGain(1); }, [](zv::DevMpx3& d) { return d.gain() == 1; },
         "Setting Gain failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setEqualize(true); }, [](zv::DevMpx3& d) { return d.isEqualizeEnabled(); },
         "Setting Equalization failed (link down)"},
        {[](zv::DevMpx3& d) { return d.setDiscCsmSpm(true); }, [](zv::DevMpx3& d) { return d.isDiscCsmSpmEnabled(); },
         "Setting DiscCsmSpm failed (link down)"},
    };
    for (const Case& c : cases) {
        Rig r;
        r.hw.fail("setConfig", -7, "link down");
        EXPECT_EQ(c.set(*r.dev), -1030);
        EXPECT_EQ(r.dev->lastError(), c.message);
        // The requested value must be readable despite the error: a setter stores first and does
        // not roll back.
        EXPECT_TRUE(c.stored(*r.dev)) << c.message;
    }
}

// The reported mode is the selected mode while the settings still fit it, and that mode plus 10
// once they do not. Low gain in mode 0 reports 10, and a column block in mode 1 reports 11. Some
// changes still count as fitting, such as high gain in mode 0 or 24 bits in CSM, and these must
// not raise a mode event.
TEST(Mpx3Dev, ReportedModeFollowsTheSetters)
{
    struct Case {
        const char* what;
        int mode;
        std::function<int(zv::DevMpx3&)> change;
        int reported;
        bool fires;
    } cases[] = {
        {"low gain", 0, [](zv::DevMpx3& d) { return d.setGain(ZV_MPX3_GAIN_LOW); }, 10, true},
        {"high gain", 0, [](zv::DevMpx3& d) { return d.setGain(ZV_MPX3_GAIN_HIGH); }, 0, false},
        {"charge summing", 0, [](zv::DevMpx3& d) { return d.setChargeSumming(true); }, 10, true},
        {"column block", 1, [](zv::DevMpx3& d) { return d.setColumnBlock(1); }, 11, true},
        {"row block", 3, [](zv::DevMpx3& d) { return d.setRowBlock(8); }, 13, true},
        {"equalize", 5, [](zv::DevMpx3& d) { return d.setEqualize(true); }, 15, true},
        {"6 bits", 2, [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_6B); }, 12, true},
        {"24 bits in SPM 2CH", 1, [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_24B); }, 11, true},
        {"24 bits in CSM", 2, [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_24B); }, 2, false},
        {"SPM disc at 12 bits in CSM", 2, [](zv::DevMpx3& d) { return d.setDiscCsmSpm(false); }, 2, false},
        {"colour off in colour mode", 4, [](zv::DevMpx3& d) { return d.setColorMode(false); }, 14, true},
        {"counter in SPM 1CH", 0, [](zv::DevMpx3& d) { return d.setSelectCounter(ZV_MPX3_CNT_HIGH); }, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        // Remembers the slot before the change. Switching colour off in mode 4, for example, must
        // report 14 while the slot of mode 4 stays current, even though the settings then resemble
        // mode 1.
        zv::IMpxDacs* slotDacs = r.dev->dacs();
        r.takeEvents();
        ASSERT_EQ(c.change(*r.dev), 0);
        EXPECT_EQ(r.dev->operationMode(), c.reported);
        std::vector<std::string> events = r.takeEvents();
        // The event must come exactly once when the reported mode changes and not at all when it
        // stays the same. Other events of the setter are left out of the count.
        EXPECT_EQ(std::count(events.begin(), events.end(), "OperationModeChanged"), c.fires ? 1 : 0);
        // A setter never moves to another slot.
        EXPECT_EQ(r.dev->dacs(), slotDacs);
    }
}

// The fit of CSM depends on two settings together. 24 bits with the CSM discriminator is still
// mode 2, and the SPM discriminator at 12 bits is too, but both changes at once give 12.
TEST(Mpx3Dev, CsmAtTwentyFourBitsNeedsTheCsmDiscriminator)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(2), 0);
    ASSERT_EQ(r.dev->setCounterDepth(ZV_MPX3_CNTD_24B), 0);
    EXPECT_EQ(r.dev->operationMode(), 2);
    r.takeEvents();
    ASSERT_EQ(r.dev->setDiscCsmSpm(false), 0);
    EXPECT_EQ(r.dev->operationMode(), 12);
    // The whole list is compared, so this setter must not send DeviceCfgChanged, which
    // setOperationMode does send.
    EXPECT_EQ(r.takeEvents(), (std::vector<std::string>{"OperationModeChanged", "DacsChanged"}));
    // Selecting the mode again puts the configuration back.
    ASSERT_EQ(r.dev->setOperationMode(2), 0);
    EXPECT_EQ(r.dev->operationMode(), 2);
    EXPECT_TRUE(r.dev->isDiscCsmSpmEnabled());
    // The discriminator comes back with the mode, but the depth stays at 24 bits, because mode 2
    // allows it and a mode change keeps an allowed depth.
    EXPECT_EQ(r.dev->counterDepth(), ZV_MPX3_CNTD_24B);
}

// The inverted bits are those of the mask 0x1FF8, and bits 0-2 and 13-15 pass unchanged. 0xE007
// has exactly the outer bits set, so its cleared middle turns to ones and 0xFFFF is sent. 0x0008
// loses bit 3 and gains bits 4-12, which gives 0x1FF0.
TEST(Mpx3Dev, PixelWordsReachTheChipsWithBitsThreeToTwelveInverted)
{
    struct Case {
        uint16_t word, sent;
    } cases[] = {{0x0000, 0x1FF8}, {0x1FFF, 0x0007}, {0x0F7B, 0x1083}, {0xE007, 0xFFFF}, {0x0008, 0x1FF0}};
    Rig r;
    for (const Case& c : cases) {
        uint8_t bytes[2] = {static_cast<uint8_t>(c.word & 0xFF), static_cast<uint8_t>(c.word >> 8)};
        // The size is in bytes, so 2 means a single pixel word, and the hardware gets just these
        // two bytes. They are built low byte first to match the order the device expects.
        ASSERT_EQ(r.dev->setPixelCfg(bytes, 2), 0);
        ASSERT_EQ(r.hw.pixelCfg.size(), 2u);
        EXPECT_EQ(r.hw.pixelCfg[0] | (r.hw.pixelCfg[1] << 8), c.sent) << std::hex << c.word;
        // The caller's words stay as they were.
        EXPECT_EQ(bytes[0] | (bytes[1] << 8), c.word);
    }
    r.hw.fail("setPixelCfg", -9, "no chip");
    uint8_t word[2] = {0, 0};
    // Here the hardware's own code is passed on, unlike the configuration setters, which answer
    // -1030 for a refusal.
    EXPECT_EQ(r.dev->setPixelCfg(word, 2), -9);
    EXPECT_EQ(r.dev->lastError(), "Cannot set pixel configuration (no chip)");
}

// A pixel configuration is accepted only if it fits this device. The object from a two-chip Rig is
// a valid one of the wrong size, so it tests the size check and not just the null check.
TEST(Mpx3Dev, PixelConfigurationsOfAnotherKindOrSizeAreRefused)
{
    Rig r;
    Rig quad(2);
    zv::IMpxPixCfg* other = quad.dev->createCopyOfPixCfg();
    ASSERT_NE(other, nullptr);
    zv::IMpxPixCfg* own = r.dev->createCopyOfPixCfg();
    ASSERT_NE(own, nullptr);

    // The cast gives both list entries the same type. A bare nullptr beside a pointer would leave
    // the loop's element type impossible to deduce.
    for (zv::IMpxPixCfg* bad : {static_cast<zv::IMpxPixCfg*>(nullptr), other}) {
        r.hw.clearRecords();
        EXPECT_EQ(r.dev->setPixCfg(bad), -1005);
        EXPECT_EQ(r.dev->setPixCfgMode(3, bad), -1005);
        EXPECT_EQ(r.hw.countOf("setPixelCfg"), 0u);
    }
    // The object fits this time, so the refusal can only come from the mode index.
    EXPECT_EQ(r.dev->setPixCfgMode(6, own), -1005);
    EXPECT_EQ(r.dev->lastError(), "Invalid operation mode index 6");

    // A copy of the right kind: the current slot writes, another slot only stores.
    own->mask(9, true);
    r.hw.clearRecords();
    // Modes 3 and 4 share one slot, so what is stored through mode 4 is read back through mode 3.
    // The current slot is still that of mode 0, so its pixels stay unmasked and nothing is
    // written.
    ASSERT_EQ(r.dev->setPixCfgMode(4, own), 0);
    EXPECT_TRUE(r.dev->pixCfgMode(3)->isMasked(9));
    EXPECT_FALSE(r.dev->pixCfg()->isMasked(9));
    EXPECT_EQ(r.hw.countOf("setPixelCfg"), 0u);
    ASSERT_EQ(r.dev->setPixCfg(own), 0);
    EXPECT_TRUE(r.dev->pixCfg()->isMasked(9));
    EXPECT_EQ(r.hw.countOf("setPixelCfg"), 1u);
    // Pixel 9 starts at byte 18, with two bytes per pixel. A masked pixel has bit 0 clear, and
    // that bit lies outside the inverted range, so it can be read directly from what was sent. The
    // default word 0x0F7B has it set.
    EXPECT_EQ(r.hw.pixelCfg[18] & 1, 0);
    // Another slot's own configuration is not written while that slot is not selected.
    r.hw.clearRecords();
    EXPECT_EQ(r.dev->setPixCfg(r.dev->pixCfgMode(5)), 0);
    EXPECT_EQ(r.hw.countOf("setPixelCfg"), 0u);
    // Copies belong to the caller and are released with destroy(). Configurations obtained from
    // pixCfgMode belong to the device and are not.
    own->destroy();
    other->destroy();
}

// Covers how DAC sets move in and out of slots. Modes 3 and 4 use the same slot, yet a copy
// remembers the mode it was asked for as its default table: 4 for the copy of mode 4, and 3 for
// the copy of the current set.
TEST(Mpx3Dev, DacSetsOfModesAndTheirCopies)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(3), 0);
    zv::IMpxDacs* copy = r.dev->createCopyOfDacsMode(4);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(zv::Mpx3Dacs::fromDacs(copy)->defaultTable(), 4);
    EXPECT_EQ(copy->dac(3, 0), 511);
    // Nothing reaches the chips, also for the selected slot.
    ASSERT_EQ(copy->setDac(3, 0, 77), 0);
    r.hw.clearRecords();
    // Stores into the slot that is selected right now, by way of its other mode number. The chips
    // keep their old values even so, in contrast to setDac on the current set, which writes at
    // once.
    ASSERT_EQ(r.dev->setDacsMode(4, copy), 0);
    EXPECT_EQ(r.dev->dacsMode(3)->dac(3, 0), 77);
    EXPECT_EQ(r.hw.countOf("setDacs"), 0u);
    // The same external DAC call works on the device itself, which shows that the failure of the
    // copy below is not caused by its arguments.
    EXPECT_EQ(r.dev->setExtDac(1, 0, 0.5), 0);
    // A copy has no device to route an external DAC through.
    EXPECT_EQ(copy->setExternalDac(1, 0, 0.5), -1026);
    copy->destroy();

    zv::IMpxDacs* current = r.dev->createCopyOfDacs();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(zv::Mpx3Dacs::fromDacs(current)->defaultTable(), 3);
    current->destroy();

    EXPECT_EQ(r.dev->setDacsMode(2, nullptr), -1005);
    EXPECT_EQ(r.dev->lastError(), "Cannot set Dacs: dacs cannot be NULL");
    // Another family's set: nothing changes in the slot or on the chips.
    zv::Tpx3Dacs other(nullptr);
    r.hw.clearRecords();
    const int before = r.dev->dacsMode(3)->dac(3, 0);
    struct Refusal {
        const char* what;
        std::function<int()> call;
    } refusals[] = {{"setDacsMode", [&] { return r.dev->setDacsMode(3, other.iface()); }},
                    {"setDacs", [&] { return r.dev->setDacs(other.iface()); }}};
    for (const Refusal& refusal : refusals) {
        EXPECT_EQ(refusal.call(), -1005) << refusal.what;
        EXPECT_EQ(r.dev->lastError(), "Cannot set Dacs: Incompatible IMpxDacs object.") << refusal.what;
    }
    EXPECT_EQ(r.dev->dacsMode(3)->dac(3, 0), before);
    EXPECT_EQ(r.hw.countOf("setDacs"), 0u);
    // The functions that return a pointer answer an invalid mode with null, so callers must test
    // the result before using it.
    EXPECT_EQ(r.dev->createCopyOfDacsMode(6), nullptr);
    EXPECT_EQ(r.dev->dacsMode(-1), nullptr);
    EXPECT_EQ(r.dev->pixCfgMode(7), nullptr);
    EXPECT_EQ(r.dev->createCopyOfPixCfgMode(8), nullptr);
}

// Each slot keeps its own DAC values, and only the current one is tied to the chips. The value 40
// for mode 2 waits in its slot while 41 goes out for mode 0, and selecting mode 2 then brings 40
// to the chips.
TEST(Mpx3Dev, OnlyTheCurrentSlotsDacsReachTheChips)
{
    Rig r(2);
    r.hw.clearRecords();
    ASSERT_EQ(r.dev->dacsMode(2)->setDac(9, 1, 40), 0);
    EXPECT_EQ(r.hw.countOf("setDacs"), 0u);
    ASSERT_EQ(r.dev->dacs()->setDac(9, 1, 41), 0);
    ASSERT_EQ(r.hw.dacWrites.size(), 1u);
    EXPECT_EQ(r.hw.dacWrites[0].second, 1);
    // A change of one DAC on one chip still hands over the values of the whole device, 27 DACs x 2
    // chips = 54. The second part of the entry names the chip they are meant for.
    EXPECT_EQ(r.hw.dacWrites[0].first.size(), 54u);
    EXPECT_EQ(r.hw.dacMemory[1][9], 41);
    ASSERT_EQ(r.dev->setOperationMode(2), 0);
    EXPECT_EQ(r.hw.dacMemory[1][9], 40);

    r.hw.fail("setDacs", -4, "bus error");
    EXPECT_EQ(r.dev->refreshDacs(), -4);
    EXPECT_EQ(r.dev->lastError(), "Cannot refresh DACs (bus error)");
}

// The request reaches the hardware both through the DAC set and through the device. Index and chip
// are checked first, because a DAC set or caller can ask for any number.
TEST(Mpx3Dev, ExternalDacGoesToTheHardwareAndItsRefusalIsReported)
{
    Rig r;
    ASSERT_EQ(r.dev->dacs()->setExternalDac(22, 0, 1.25), 0);
    auto calls = r.hw.callsOf("setExtDac");
    ASSERT_EQ(calls.size(), 1u);
    // The hardware call takes the chip before the index, the reverse of setExternalDac and
    // setExtDac.
    EXPECT_EQ(calls[0].args, (std::vector<double>{0, 22, 1.25}));
    // Logged as a hardware failure, answered with the hardware's own code.
    r.hw.fail("setExtDac", -1026, "External DAC not supported.");
    EXPECT_EQ(r.dev->setExtDac(22, 0, 1.0), -1026);
    EXPECT_EQ(r.dev->lastError(), "Cannot set external DAC (External DAC not supported.)");
    EXPECT_EQ(r.dev->dacs()->setExternalDac(22, 0, 1.0), -1026);

    // A DAC or chip the device does not have never reaches the hardware.
    struct Refused {
        // The valid indices are 0 to 26 and the only chip is 0, so 27 and chip 1 are the first
        // values past the end.
        int index, chip;
    } refused[] = {{27, 0}, {-1, 0}, {5, 1}, {5, -2}};
    for (const Refused& c : refused) {
        r.hw.clearRecords();
        EXPECT_EQ(r.dev->setExtDac(c.index, c.chip, 1.0), -1005) << c.index << "/" << c.chip;
        EXPECT_EQ(r.dev->lastError(), "Invalid external DAC (code " + std::to_string(c.index) + ", chip " +
                                          std::to_string(c.chip) + "; DAC count 27, chip count 1)");
        EXPECT_EQ(r.hw.countOf("setExtDac"), 0u);
    }
    zv::SettingsMem store("");
    ASSERT_EQ(r.dev->saveConfigToSettings(&store), 0);
    // The refused requests must not replace the remembered external DAC. The last ones asked for
    // index 5, yet 22 is what gets saved. The fallback -99 would show up if the key were not
    // stored at all.
    EXPECT_EQ(store.getInt("Settings", "ExtDacCode", -99), 22);
}

// For these operations the hardware's code goes back to the caller unchanged, with its text in
// brackets after the device's message. Each one is called successfully first, which proves that it
// reaches the named hardware function once, and then again with that function failing.
TEST(Mpx3Dev, HardwareRefusalsAnswerTheHardwaresCodeAndText)
{
    const std::vector<uint16_t> values(27, 10);
    struct Case {
        const char* op;
        std::function<int(zv::DevMpx3&)> call;
        const char* message;
        // Writing raw DAC values announces DacsChanged once, and the other operations do not.
        // After a failure the count must be zero for all of them, so that listeners are not told
        // of a change that did not happen.
        size_t dacsChangedOnSuccess;
    } cases[] = {
        {"resetMedipix", [](zv::DevMpx3& d) { return d.resetMedipix(); }, "Cannot reset chip (broken)", 0},
        {"eraseMatrix", [](zv::DevMpx3& d) { return d.eraseMatrix(); }, "Cannot erase matrix (broken)", 0},
        {"setDacs", [&values](zv::DevMpx3& d) { return d.setDacsRaw(values.data(), values.size(), -1); },
         "Setting DACs failed (broken)", 1},
        {"setPixelCfg", [](zv::DevMpx3& d) { return d.refreshPixelCfg(); }, "Cannot set pixel configuration (broken)",
         0},
        {"readMatrix",
         [](zv::DevMpx3& d) {
             std::vector<uint32_t> m(65536);
             return d.readMatrix(m.data(), m.size());
         },
         "Cannot read matrix (broken)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        r.takeEvents();
        r.hw.clearRecords();
        ASSERT_EQ(c.call(*r.dev), 0);
        const std::vector<std::string> events = r.takeEvents();
        EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), "DacsChanged")),
                  c.dacsChangedOnSuccess);
        EXPECT_EQ(r.hw.countOf(c.op), 1u);
        r.hw.fail(c.op, -6, "broken");
        EXPECT_EQ(c.call(*r.dev), -6);
        EXPECT_EQ(r.dev->lastError(), c.message);
        const std::vector<std::string> after = r.takeEvents();
        EXPECT_EQ(std::count(after.begin(), after.end(), "DacsChanged"), 0);
        EXPECT_EQ(std::count(after.begin(), after.end(), "PixCfgChanged"), 0);
    }
}

// With 27 DACs and one chip, index 27 and chip 1 are the first invalid values, and they must be
// refused before the hardware is asked to sense anything.
TEST(Mpx3Dev, AnalogDacChecksIndexAndChipFirst)
{
    Rig r;
    double v = 0;
    struct Case {
        uint32_t dac, chip;
        int code;
        const char* message;
    } cases[] = {{27, 0, -1005, "Invalid dac index (27 > 27)"}, {0, 1, -1005, "Invalid chip number (1 > 1)"}};
    for (const Case& c : cases) {
        r.hw.clearRecords();
        EXPECT_EQ(r.dev->analogDac(c.dac, c.chip, &v, false), c.code);
        EXPECT_EQ(r.dev->lastError(), c.message);
        EXPECT_EQ(r.hw.countOf("senseDac"), 0u);
    }
    ASSERT_EQ(r.dev->analogDac(ZV_MPX3_TP_REF, 0, &v, false), 0);
    // The simulated chip answers 0.5 + 0.001 per DAC step. The start value of this DAC is 120, so
    // 0.62 is expected. A different result would mean that the wrong DAC was sensed.
    EXPECT_DOUBLE_EQ(v, 0.5 + 0.001 * 120);
    r.hw.fail("analogValue", -3, "adc");
    // The hardware's -3 is replaced by -1030, and only the message tells which of the two steps
    // failed.
    EXPECT_EQ(r.dev->analogDac(ZV_MPX3_TP_REF, 0, &v, false), -1030);
    EXPECT_EQ(r.dev->lastError(), "Could not read ADC: adc");
    r.hw.fail("senseDac", -3, "mux");
    EXPECT_EQ(r.dev->analogDac(ZV_MPX3_TP_REF, 0, &v, false), -1030);
    EXPECT_EQ(r.dev->lastError(), "Could not sense DAC: mux");
}

// A threshold set in energy is kept as an energy. When gain or depth changes, its DAC value is
// worked out again from the coefficients for that gain and depth class. With B = 100 and C = -500,
// 10 keV gives 100 + 500 / 10 = 150, and the 24-bit class with B = 200 gives 250.
TEST(Mpx3Dev, ThresholdEnergyFollowsGainAndDepthClass)
{
    Rig r(2);
    // E -> DAC: B - C / E with A = D = 0; B differs per depth class and chip.
    for (int chip = 0; chip < 2; ++chip) {
        double spm[4] = {0, 100.0 + chip, -500, 0};
        double deep[4] = {0, 200.0 + chip, -500, 0};
        ASSERT_EQ(r.dev->setThresholdCalibCoeffs(chip, 0, ZV_MPX3_GAIN_SUPERLOW, ZV_MPX3_CNTD_12B, spm, 4), 0);
        ASSERT_EQ(r.dev->setThresholdCalibCoeffs(chip, 0, ZV_MPX3_GAIN_SUPERLOW, ZV_MPX3_CNTD_24B, deep, 4), 0);
    }
    EXPECT_TRUE(r.dev->isThresholdCalibrated(-1, 0));
    // Only threshold 0 received coefficients, so threshold 1 must still count as uncalibrated. The
    // -1 asks about all chips together.
    EXPECT_FALSE(r.dev->isThresholdCalibrated(-1, 1));
    ASSERT_EQ(r.dev->setThreshold(-1, 0, 10.0, ZV_THLFLG_ENERGY), 0);
    // A noise edge of the 12-bit class at super low gain only.
    ASSERT_EQ(r.dev->setMinThresholdNoise(0, 0, 4.0), 0);

    struct Step {
        const char* what;
        std::function<int(zv::DevMpx3&)> change;
        int dac0, dac1;
        double energy;  // of chip 0; the DAC value where uncalibrated
        double noise;   // chip 0's noise edge in keV at this gain and depth class
        double maxKev;  // chip 0's energy of DAC 511: 500 / (511 - B)
    } steps[] = {
        {"12 bits", [](zv::DevMpx3&) { return 0; }, 150, 151, 10.0, 4.0, 500.0 / 411},
        {"6 bits (same class)", [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_6B); }, 150, 151, 10.0, 4.0,
         500.0 / 411},
        {"24 bits", [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_24B); }, 250, 251, 10.0, 0.0,
         500.0 / 311},
        {"super high gain, uncalibrated", [](zv::DevMpx3& d) { return d.setGain(ZV_MPX3_GAIN_SUPERHIGH); }, 250, 251,
         250.0, 0.0, 0.0},
        {"back to super low", [](zv::DevMpx3& d) { return d.setGain(ZV_MPX3_GAIN_SUPERLOW); }, 250, 251, 10.0, 0.0,
         500.0 / 311},
        {"12 bits again", [](zv::DevMpx3& d) { return d.setCounterDepth(ZV_MPX3_CNTD_12B); }, 150, 151, 10.0, 4.0,
         500.0 / 411},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.change(*r.dev), 0);
        EXPECT_EQ(r.hw.dacMemory[0][0], s.dac0);
        EXPECT_EQ(r.hw.dacMemory[1][0], s.dac1);
        EXPECT_NEAR(r.dev->threshold(0, 0, ZV_THLFLG_ENERGY), s.energy, 1e-9);
        EXPECT_EQ(r.dev->threshold(1, 0, ZV_THLFLG_NONE), s.dac1);
        double minPhysical = -1, minNoise = -1, maxRange = -1;
        ASSERT_EQ(r.dev->thresholdRange(0, 0, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &maxRange), 0);
        EXPECT_EQ(minPhysical, 0.0);
        EXPECT_EQ(minNoise, s.noise);
        // Because the DAC value falls as the energy rises with these coefficients, DAC 511 stands
        // for a low energy: 500 / (511 - 100), about 1.22 keV, in the 12-bit class.
        EXPECT_NEAR(maxRange, s.maxKev, 1e-12);
    }
    double coeffs[4] = {};
    ASSERT_EQ(r.dev->thresholdCalibCoeffs(1, 0, ZV_MPX3_GAIN_SUPERLOW, ZV_MPX3_CNTD_24B, coeffs, 4), 0);
    EXPECT_DOUBLE_EQ(coeffs[1], 201.0);
    // The function returns a double, so the error code comes back as a number and cannot be told
    // from a value by its type. The valid indices are 0 to 7.
    EXPECT_EQ(r.dev->threshold(0, 8, ZV_THLFLG_NONE), -1005.0);
    EXPECT_EQ(r.dev->lastError(), "Invalid threshold index (8, thresholdCount: 8)");
    zv::StrList names;
    ASSERT_EQ(r.dev->thresholdCalibCoeffNamesList(&names), 0);
    EXPECT_EQ(names.size(), 4u);
}

// ---------------------------------------------------------------------------------------
// Settings store

TEST(Mpx3Dev, ConfigurationRoundTripsThroughASettingsStore)
{
    struct Case {
        const char* what;
        std::function<void(zv::DevMpx3&)> setUp;
        int reported;
    } cases[] = {
        {"plain CSM", [](zv::DevMpx3& d) { d.setOperationMode(2); }, 2},
        {"SPM 1CH at low gain", [](zv::DevMpx3& d) { d.setGain(ZV_MPX3_GAIN_LOW); }, 10},
        {"SPM 2CH at low gain", [](zv::DevMpx3& d) {
             // The mode has to be selected before the other setters here and in the cases below,
             // since selecting it resets the gain and the discriminator. In the other order the
             // changes would be lost and the plain mode reported.
             d.setOperationMode(1);
             d.setGain(ZV_MPX3_GAIN_LOW);
         }, 11},
        {"CSM at 24 bits without CSM discriminator", [](zv::DevMpx3& d) {
             d.setOperationMode(2);
             d.setCounterDepth(ZV_MPX3_CNTD_24B);
             d.setDiscCsmSpm(false);
         }, 12},
        {"SPM 1CH colour with CSM discriminator at 24 bits, low gain", [](zv::DevMpx3& d) {
             d.setOperationMode(3);
             d.setCounterDepth(ZV_MPX3_CNTD_24B);
             d.setDiscCsmSpm(true);
             d.setGain(ZV_MPX3_GAIN_LOW);
         }, 13},
        {"CSM colour at 24 bits", [](zv::DevMpx3& d) {
             d.setOperationMode(5);
             d.setCounterDepth(ZV_MPX3_CNTD_24B);
             // Mode 5 allows 24 bits and would still be reported as 5. The low gain is what turns
             // it into 15.
             d.setGain(ZV_MPX3_GAIN_LOW);
         }, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zv::SettingsMem store("");
        zv::_mpx3Config saved{};
        {
            Rig r;
            c.setUp(*r.dev);
            ASSERT_EQ(r.dev->operationMode(), c.reported);
            // The last digit of a reported mode is its slot's mode, so 13 leads to 3. The changed
            // DAC shows later that this slot was restored, not just the configuration record.
            r.dev->dacsMode(c.reported % 10)->setDac(9, 0, 33);
            ASSERT_EQ(r.dev->saveConfigToSettings(&store), 0);
            saved = r.dev->mpx3Config();
        }
        EXPECT_EQ(store.getInt("Settings", "OperationMode", -99), c.reported);
        Rig back;
        back.takeEvents();
        ASSERT_EQ(back.dev->loadConfigFromSettings(&store), 0);
        EXPECT_EQ(back.dev->operationMode(), c.reported);
        EXPECT_EQ(bytesOf(back.dev->mpx3Config()), bytesOf(saved));
        // Compares with the record converted for the chips, because the saved one holds the
        // discriminator flag as set and the chips get it inverted.
        EXPECT_EQ(bytesOf(back.sent()), bytesOf(zv::mpx3ConfigForChips(saved)));
        EXPECT_EQ(back.dev->dacs()->dac(9, 0), 33);
        EXPECT_EQ(back.hw.dacMemory[0][9], 33);
        std::vector<std::string> events = back.takeEvents();
        ASSERT_GE(events.size(), 5u);
        // The order of the last five events is fixed. It differs from a mode selection, where
        // OperationModeChanged comes before DeviceCfgChanged.
        EXPECT_EQ(std::vector<std::string>(events.end() - 5, events.end()),
                  (std::vector<std::string>{"DeviceCfgChanged", "DacsChanged", "BiasChanged", "OperationModeChanged",
                                            "PixCfgChanged"}));
    }
}

// A bad value in the store makes the load answer -1005 with the message of the setter or mode
// check that refused it. The device must still end up with a gain and depth in range.
TEST(Mpx3Dev, NonsenseStoredValuesAreRefusedAndTheLoadGoesOn)
{
    struct Case {
        const char* key;
        int value;
        const char* message;
    } cases[] = {{"OperationMode", 7, "Invalid operation mode index 7"},
                 {"OperationMode", 16, "Invalid OPM value (16)."},
                 {"OperationMode", -3, "Invalid operation mode index -3"},
                 {"Gain", 9, "Gain out of range."},
                 {"CounterDepth", 4, "Counter depth out of range."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        zv::SettingsMem store("");
        {
            Rig r;
            // The store is first written by a real device and then damaged in one key, so the
            // refusal can only come from that key.
            r.dev->setOperationMode(2);
            ASSERT_EQ(r.dev->saveConfigToSettings(&store), 0);
        }
        // Reported modes such as 12 are legal in a store, so the limit there is higher than for
        // selecting a mode, and 16 is the first value above it.
        store.setInt("Settings", c.key, c.value);
        Rig back;
        // Puts the loading device in another mode than the saved one, so the load starts from
        // settings that differ from those in the store.
        back.dev->setOperationMode(4);
        EXPECT_EQ(back.dev->loadConfigFromSettings(&store), -1005);
        EXPECT_EQ(back.dev->lastError(), c.message);
        EXPECT_LE(back.dev->gain(), ZV_MPX3_GAIN_SUPERLOW);
        EXPECT_LE(back.dev->counterDepth(), ZV_MPX3_CNTD_24B);
    }
}

// Index -1 in the store means that no external DAC was set, so the load succeeds without a
// hardware call. As a direct request to setExtDac the same index is an error.
TEST(Mpx3Dev, StoredExternalDacIsSetAgainOnlyWhenTheDeviceHasIt)
{
    struct Case {
        int code, chip;
        int result;
        std::vector<double> sent; // chip, index, value of the hardware call; empty: none
    } cases[] = {
        {22, 0, 0, {0, 22, 0.75}},
        {-1, 0, 0, {}},
        {27, 0, -1005, {}},
        {5, 1, -1005, {}},
        {5, -2, -1005, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.chip));
        zv::SettingsMem store("");
        {
            Rig r;
            ASSERT_EQ(r.dev->saveConfigToSettings(&store), 0);
        }
        store.setInt("Settings", "ExtDacCode", c.code);
        store.setInt("Settings", "ExtDacChip", c.chip);
        store.setDouble("Settings", "ExtDacValue", 0.75);
        Rig back;
        // Clears the records of the start-up, so an external DAC call found below was made by the
        // load.
        back.hw.clearRecords();
        EXPECT_EQ(back.dev->loadConfigFromSettings(&store), c.result);
        auto calls = back.hw.callsOf("setExtDac");
        if (c.sent.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, c.sent);
        }
        // What is kept is saved again as it was set.
        zv::SettingsMem again("");
        ASSERT_EQ(back.dev->saveConfigToSettings(&again), 0);
        // After a refused load the device remembers no external DAC and saves -1, so the bad index
        // does not survive in the next store.
        EXPECT_EQ(again.getInt("Settings", "ExtDacCode", -99), c.result == 0 ? c.code : -1);
    }
}

// At a pitch of 55 colour mode is not supported, and at twice that, 110, it is. The -1 sets the
// pitch for all chips.
TEST(Mpx3Dev, ColourModeSupportDependsOnThePitch)
{
    Rig r;
    ASSERT_EQ(r.dev->setSensorPitch(-1, 55.0), 0);
    EXPECT_FALSE(r.dev->isColorModeSupported());
    ASSERT_EQ(r.dev->setSensorPitch(-1, 110.0), 0);
    EXPECT_TRUE(r.dev->isColorModeSupported());
    // A device without chips has no pitch that could rule colour out, so the answer is yes. It is
    // built by hand instead of by a Rig, so it has to be initialised and closed here. The hardware
    // object is declared first because it must outlive the device that points to it.
    simhw::SimMpx3Dev none(0);
    zv::DevMpx3 empty(&none, nullptr);
    empty.initDevice();
    EXPECT_TRUE(empty.isColorModeSupported());
    empty.closeDevice();
}

// The argument and the hardware's answer are opposites in both calls. A device that returned its
// own argument instead of the answer would fail.
TEST(Mpx3Dev, FirmwareReversionIsForwarded)
{
    Rig r;
    r.hw.fwReverted = true;
    EXPECT_TRUE(r.dev->isFWReverted());
    r.hw.confirmAnswer = false;
    EXPECT_EQ(r.dev->confirmFWReversion(true), 0);
    r.hw.confirmAnswer = true;
    EXPECT_EQ(r.dev->confirmFWReversion(false), 1);
    auto calls = r.hw.callsOf("confirmFWReversion");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[0], 1.0);
    EXPECT_EQ(calls[1].args[0], 0.0);
}

TEST(Mpx3Dev, ReadMatrixAsksForConversionAndReportsFailure)
{
    Rig r;
    std::vector<uint32_t> m(65536);
    r.hw.counters[0][5] = 17;
    ASSERT_EQ(r.dev->readMatrix(m.data(), m.size()), 0);
    EXPECT_EQ(m[5], 17u);
    // The second argument of the hardware call is the request for conversion. The caller cannot
    // choose it through this function, so the test looks at the recorded call.
    EXPECT_EQ(r.hw.callsOf("readMatrix").back().args[1], 1.0);
    r.hw.fail("readMatrix", -2, "timeout");
    EXPECT_EQ(r.dev->readMatrix(m.data(), m.size()), -2);
}

// The sizes passed are right for one chip, so the null pointer is the only reason to refuse. The
// check must come before the hardware call, and a refused call must not raise an event.
TEST(Mpx3Dev, MissingBuffersAreRefusedBeforeTheHardware)
{
    struct Case {
        const char* op;
        std::function<int(zv::DevMpx3&)> call;
        const char* message;
    } cases[] = {
        {"readMatrix", [](zv::DevMpx3& d) { return d.readMatrix(nullptr, 65536); }, "Matrix buffer cannot be NULL."},
        {"setDacs", [](zv::DevMpx3& d) { return d.setDacsRaw(nullptr, 27, -1); }, "DAC values cannot be NULL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        r.hw.clearRecords();
        r.takeEvents();
        EXPECT_EQ(c.call(*r.dev), -1005);
        EXPECT_EQ(r.dev->lastError(), c.message);
        EXPECT_EQ(r.hw.countOf(c.op), 0u);
        EXPECT_TRUE(r.takeEvents().empty());
    }
}

// The view is the same device behind another interface and not a copy: a mode set through it is
// read back from the device itself.
TEST(Mpx3Dev, InterfaceViewAnswersForTheDevice)
{
    Rig r;
    zv::IDevMpx3* view = dynamic_cast<zv::IDevMpx3*>(r.dev->idev());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->operationMode(), 0);
    EXPECT_EQ(view->setOperationMode(5), 0);
    EXPECT_EQ(r.dev->operationMode(), 5);
}


// The layout is set once, while mode 0 is selected, and must reach the pixel configurations of the
// other slots too. One column of two chips gives 256 x 512 pixels.
TEST(Mpx3Dev, ChipLayoutReachesTheConfigurationsOfEverySlot)
{
    Rig r(2);
    const unsigned order[2] = {0, 1};
    const unsigned angles[2] = {0, 0};
    ASSERT_EQ(r.dev->setChipLayout(1, 2, order, angles), 0);
    for (int mode = 0; mode < 6; ++mode) {
        ASSERT_EQ(r.dev->setOperationMode(mode), 0);
        EXPECT_EQ(r.dev->pixCfg()->width(), 256u) << mode;
        EXPECT_EQ(r.dev->pixCfg()->height(), 512u) << mode;
    }
}

// The slots are created by initDevice, which is left out here on purpose. Until then the functions
// that return pointers answer null and the others -1026. A null argument also gives -1026 and not
// -1005, so the missing slots are checked before the argument.
TEST(Mpx3Dev, BeforeInitialisationTheSlotOperationsRefuse)
{
    zv::DataMgr mgr;
    simhw::SimMpx3Dev hw(1, &mgr);
    zv::DevMpx3 dev(&hw, &mgr);
    EXPECT_EQ(dev.dacsMode(0), nullptr);
    EXPECT_EQ(dev.pixCfgMode(2), nullptr);
    EXPECT_EQ(dev.lastError(), "The device has no configuration slots yet.");
    EXPECT_EQ(dev.setDacsMode(0, nullptr), -1026);
    EXPECT_EQ(dev.setPixCfgMode(0, nullptr), -1026);
    EXPECT_EQ(dev.setOperationMode(1), -1026);
    EXPECT_EQ(dev.dacs(), nullptr);
    EXPECT_EQ(dev.pixCfg(), nullptr);
    EXPECT_EQ(dev.createCopyOfDacs(), nullptr);
    EXPECT_EQ(dev.createCopyOfPixCfg(), nullptr);
    EXPECT_FALSE(dev.hasDefaultConfig());
    EXPECT_EQ(dev.setPixCfg(nullptr), -1026);
    // The buffer is not initialised, so the zeros found in it must have been written by the call.
    // Even without slots all 32 bytes are filled, and callers do not get leftover memory.
    uint8_t ctpr[32];
    dev.fillCtprFromPixCfg(ctpr);
    EXPECT_EQ(std::vector<uint8_t>(ctpr, ctpr + 32), std::vector<uint8_t>(32, 0));
}


// A setter raises OperationModeChanged when the reported mode differs from the last one known. A
// load must therefore record the custom mode it restored. If it still remembered mode 0, the next
// unrelated setter would announce a change to 10 that took place during the load.
TEST(Mpx3Dev, LoadedCustomModeIsTheOneLaterSettersCompareWith)
{
    zv::SettingsMem store("");
    {
        Rig r;
        ASSERT_EQ(r.dev->setGain(ZV_MPX3_GAIN_LOW), 0);
        ASSERT_EQ(r.dev->saveConfigToSettings(&store), 0);
    }
    // A depth that is refused leaves no setter to report the custom mode on the way.
    store.setInt("Settings", "CounterDepth", 9);
    Rig back;
    EXPECT_EQ(back.dev->loadConfigFromSettings(&store), -1005);
    // The stored mode 10 comes through although the depth was refused, which shows that one bad
    // value does not end the load.
    EXPECT_EQ(back.dev->operationMode(), 10);
    back.takeEvents();
    ASSERT_EQ(back.dev->setContinuousReadWrite(true), 0);
    std::vector<std::string> events = back.takeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "OperationModeChanged"), 0);
}

} // namespace
