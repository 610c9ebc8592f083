// The Timepix3 core device initialised over the simulated Timepix3 hardware device: what
// reaches the chips at start, the threshold's two chip DACs, configuration files, deferred
// DAC changes and DAC files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dacs/mpx2dacs.h"
#include "dacs/tpx3dacs.h"
#include "datamgr.h"
#include "devices/devtpx3.h"
#include "settings/SettingsXml.h"
#include "simtpx3dev.h"
#include "zv/IMpxDacs.h"

namespace {

// A started device over simulated hardware. The device is declared last because it holds pointers
// to the manager and the hardware, so it is destroyed before them.
struct Rig {
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw;
    std::unique_ptr<zv::DevTpx3> dev;

    explicit Rig(uint32_t chips = 1) : hw(chips)
    {
        dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
        // Start-up itself writes to the chips, so a new Rig already has records. Tests that
        // compare the writes of a single call clear them first.
        dev->initDevice();
    }
    // The destructor's body runs before the members are destroyed, so the device is closed while
    // the hardware and the manager still exist.
    ~Rig() { dev->closeDevice(); }

    std::string lastError() { return dev->idev()->lastError(); }
    // The chip DAC writes since the records were last cleared, as (chip, chip DAC, value).
    std::vector<std::vector<int>> dacWrites() const
    {
        // Tests compare this list as a whole, so an extra, missing or reordered write fails them.
        std::vector<std::vector<int>> out;
        for (const auto& call : hw.callsOf("setDac"))
            out.push_back({int(call.args[0]), int(call.args[1]), int(call.args[2])});
        return out;
    }
};

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zv-tpx3dev-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "/tmp";
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The order is the device's own DAC index, which also covers the joined threshold at 5, with its
// parts at 6 and 7. That makes 19 entries against 18 chip DACs. The same names serve as item names
// in the configuration file and as line names in the DAC text file.
const char* const kDacNames[19] = {"PreampOn", "PreampOff", "NCas",      "Ikrum",    "Fbk",       "Threshold",
                                   "THLFine",  "THLCoarse", "DiscS1On",  "DiscS1Off", "DiscS2On", "DiscS2Off",
                                   "PixelDac", "TpBuffIn",  "TpBuffOut", "TpCoarse",  "TpFine",   "CpPll",
                                   "PllVCntrl"};

// The chip DACs 0-17 of a chip in the default state: the threshold's fine part (432) goes
// to chip DAC 5 and its coarse part (7) to chip DAC 6.
const int kChipDefaults[18] = {128, 8, 128, 15, 128, 432, 7, 128, 8, 128, 8, 128, 128, 128, 128, 256, 128, 128};

TEST(Tpx3DevStart, EveryChipGetsItsDefaultChipDacsInOrderFineBeforeCoarse)
{
    for (uint32_t chips : {1u, 2u}) {
        SCOPED_TRACE(chips);
        Rig r(chips);
        std::vector<std::vector<int>> expected;
        // The writes go chip by chip: with two chips, all 18 of chip 0 come before the first of
        // chip 1, 36 in total.
        for (int chip = 0; chip < int(chips); ++chip)
            for (int d = 0; d < 18; ++d)
                expected.push_back({chip, d, kChipDefaults[d]});
        EXPECT_EQ(r.dacWrites(), expected);
        for (uint32_t chip = 0; chip < chips; ++chip)
            EXPECT_EQ(r.hw.dacMemory[chip], std::vector<int>(kChipDefaults, kChipDefaults + 18));
        // The pixel configuration went out once, one byte per pixel of all chips.
        ASSERT_EQ(r.hw.callsOf("setPixelCfg").size(), 1u);
        // Two chips therefore take 131072 bytes in that single call.
        EXPECT_EQ(r.hw.pixelCfg.size(), chips * 65536u);
    }
}

TEST(Tpx3DevStart, ThreeGeneralConfigurationSendsAroundTheChipWrites)
{
    struct Case {
        uint32_t chips;
        uint8_t polarity;
    };
    // Polarity holds one bit per chip and all chips start positive: two chips give 0x03 and eight
    // fill the byte. With nine chips the value is still 0xff, as the byte has no ninth bit.
    for (const Case& c : {Case{1, 0x01}, Case{2, 0x03}, Case{8, 0xff}, Case{9, 0xff}}) {
        SCOPED_TRACE(c.chips);
        Rig r(c.chips);
        ASSERT_EQ(r.hw.generalConfigs.size(), 3u);
        for (const zv::_tpx3GeneralConfig& sent : r.hw.generalConfigs) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&sent);
            // All three records must match these twelve bytes; only the first byte depends on the
            // number of chips.
            const uint8_t expected[12] = {c.polarity, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 12), std::vector<uint8_t>(expected, expected + 12));
        }
        // The first send comes before any chip write, the other two after the last one.
        std::vector<std::string> order;
        // Repeated calls in a row collapse into one entry, so the many setDac calls appear once
        // and so do the two closing sends. The check for three records above is what shows that
        // the last entry stands for two sends.
        for (const auto& call : r.hw.calls)
            if (call.op == "setGeneralConfig" || call.op == "setDac" || call.op == "setPixelCfg")
                if (order.empty() || order.back() != call.op)
                    order.push_back(call.op);
        EXPECT_EQ(order, (std::vector<std::string>{"setGeneralConfig", "setPixelCfg", "setDac", "setGeneralConfig"}));
        EXPECT_EQ(r.hw.callsOf("devTpx3Info").size(), 1u);
    }
}

TEST(Tpx3DevStart, TestPulseLimitsAreTheHardwareRecordUnchanged)
{
    Rig r;
    unsigned count = 0, charge = 0;
    uint8_t phase = 0;
    double period = 0;
    // The period comes back twice, as the return value and through its pointer.
    EXPECT_DOUBLE_EQ(r.dev->testPulseLimits(&count, &period, &phase, &charge), 0.5);
    EXPECT_DOUBLE_EQ(period, 0.5);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(phase, 3);
    EXPECT_EQ(charge, 2000u);
    // Without the period's pointer the answer is 0.
    EXPECT_DOUBLE_EQ(r.dev->testPulseLimits(nullptr, nullptr, nullptr, nullptr), 0.0);
}

TEST(Tpx3DevThreshold, SplitAtItsEdgesReachesTheTwoChipDacs)
{
    struct Case {
        int value;
        int fine, coarse;
    };
    // Up to 511 the fine part takes the whole value. Above that, the coarse part is the smallest
    // that brings the fine part down to 511 or less, each coarse step being worth 160. For 672,
    // one step would leave 512, so it takes two: 672 - 320 = 352. The largest value is 511 + 15 x
    // 160 = 2911.
    const Case cases[] = {{0, 0, 0}, {511, 511, 0}, {512, 352, 1}, {671, 511, 1}, {672, 352, 2}, {2911, 511, 15}};
    Rig r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        r.hw.clearRecords();
        ASSERT_EQ(r.dev->setThreshold(0, c.value, ZV_THLFLG_NONE), 0);
        // Both parts are written, fine first, even when one has not changed: going from 0 to 511
        // writes the coarse 0 again.
        EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 5, c.fine}, {0, 6, c.coarse}}));
        zv::IMpxDacs* dacs = r.dev->dacs();
        EXPECT_EQ(dacs->dac(ZV_TPX3_VTHRESHOLD, 0), c.value);
        EXPECT_EQ(dacs->dac(ZV_TPX3_VTHL_FINE, 0), c.fine);
        EXPECT_EQ(dacs->dac(ZV_TPX3_VTHL_COARSE, 0), c.coarse);
        // Without flags the threshold is read back as the joined DAC value, not one of its parts.
        EXPECT_DOUBLE_EQ(r.dev->threshold(0, ZV_THLFLG_NONE), c.value);
    }
}

TEST(Tpx3DevThreshold, AboveTheMaximumIsRefusedWithoutEffect)
{
    Rig r;
    // The highest accepted value is set first, so the checks below can tell that the refused one
    // left both the set and the chip as they were.
    ASSERT_EQ(r.dev->setThreshold(0, 2911, ZV_THLFLG_NONE), 0);
    r.hw.clearRecords();
    EXPECT_EQ(r.dev->setThreshold(0, 2912, ZV_THLFLG_NONE), -1005);
    EXPECT_EQ(r.lastError(), "Invalid threshold value (2912 < 0 || > 2912) ");
    EXPECT_TRUE(r.dacWrites().empty());
    EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, 0), 2911);
    EXPECT_EQ(r.hw.dacMemory[0][5], 511);
    EXPECT_EQ(r.hw.dacMemory[0][6], 15);
}

TEST(Tpx3DevThreshold, FailedChipWriteIsReportedWithTheHardwareText)
{
    Rig r;
    r.hw.fail("setDac", -9, "bus stalled");
    // Only the fact of failure is checked here, not its code; the message must carry the
    // hardware's own text in brackets.
    EXPECT_NE(r.dev->setThreshold(0, 600, ZV_THLFLG_NONE), 0);
    EXPECT_EQ(r.lastError(), "Setting DACs failed (bus stalled)");
    // Nothing reached the chip, so the next refresh tries again.
    r.hw.failing.clear();
    r.hw.clearRecords();
    ASSERT_EQ(r.dev->refreshDacs(), 0);
    // 600 = 440 + 1 x 160. The set kept the new threshold although the write failed, and the
    // refresh sends only these two values because the other DACs already match the chip.
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 5, 440}, {0, 6, 1}}));
}

TEST(Tpx3DevConfigFile, PerChipSectionsAndTheRelativeThresholdOnlyForSeveralChips)
{
    for (uint32_t chips : {1u, 2u}) {
        SCOPED_TRACE(chips);
        ScratchDir dir;
        const std::string path = dir.file("cfg.xml");
        {
            Rig r(chips);
            zv::IMpxDacs* dacs = r.dev->dacs();
            // Only the last chip is changed, so with two chips the file must show 20 for chip 1
            // and the default 15 for chip 0.
            ASSERT_EQ(dacs->setDac(ZV_TPX3_IBIAS_IKRUM, int(chips) - 1, 20), 0);
            // Chip -1 addresses all chips together. The relative threshold leaves the DACs alone
            // here: the file below still holds a fine part of 432.
            ASSERT_EQ(r.dev->setThreshold(-1, 5, ZV_THLFLG_SET_RELATIVE), 0);
            ASSERT_EQ(r.dev->saveConfigToFile(path.c_str()), 0);
        }
        // The first device is gone by now, so the file alone carries the values over to the next
        // one.
        zv::SettingsXml store(path.c_str());
        ASSERT_EQ(store.load(), 0);
        for (uint32_t chip = 0; chip < chips; ++chip) {
            const std::string section = "T3C" + std::to_string(chip);
            for (const char* name : kDacNames)
                EXPECT_TRUE(store.itemExists(section.c_str(), name)) << section << " " << name;
            EXPECT_EQ(store.getInt(section.c_str(), "Ikrum", -1), chip == chips - 1 ? 20 : 15);
            EXPECT_EQ(store.getInt(section.c_str(), "THLFine", -1), 432);
        }
        EXPECT_FALSE(store.itemExists(("T3C" + std::to_string(chips)).c_str(), "Ikrum"));
        // With one chip the relative threshold is not saved, which is why the fresh device further
        // down reads 0 for it instead of 5.
        EXPECT_EQ(store.itemExists("Settings", "ReleativeTHL"), chips > 1);
        if (chips > 1) {
            EXPECT_DOUBLE_EQ(store.getDouble("Settings", "ReleativeTHL", 0), 5.0);
        }

        // A fresh device loading the file writes the changed DAC to its chip.
        Rig again(chips);
        // Drops the start-up writes, which already put the defaults on the chips. Loading then
        // writes only what differs from them.
        again.hw.clearRecords();
        ASSERT_EQ(again.dev->loadConfigFromFile(path.c_str()), 0);
        // Ikrum is index 3 both in the set and on the chip, since the two numberings agree below
        // the threshold.
        EXPECT_EQ(again.dacWrites(), (std::vector<std::vector<int>>{{int(chips) - 1, 3, 20}}));
        EXPECT_DOUBLE_EQ(again.dev->threshold(-1, ZV_THLFLG_RELATIVE), chips > 1 ? 5.0 : 0.0);
    }
}

TEST(Tpx3DevConfigFile, JoinedThresholdWithoutItsPartsIsSplitOnLoad)
{
    ScratchDir dir;
    const std::string path = dir.file("old.xml");
    Rig r;
    ASSERT_EQ(r.dev->saveConfigToFile(path.c_str()), 0);
    {
        // The file as an older version wrote it: the joined threshold only.
        std::ifstream in(path);
        std::string text, line;
        // Dropping whole lines relies on the store writing each item on a line of its own. The
        // load and the itemExists check below would show it if that no longer held.
        while (std::getline(in, line))
            if (line.find("THLFine") == std::string::npos && line.find("THLCoarse") == std::string::npos)
                text += line + "\n";
        // The temporary stream is closed at the end of this statement, so the text is fully on
        // disk before the store reads the file.
        std::ofstream(path) << text;
        zv::SettingsXml store(path.c_str());
        ASSERT_EQ(store.load(), 0);
        ASSERT_FALSE(store.itemExists("T3C0", "THLFine"));
        // 1712 = 432 + 8 x 160, one coarse step above the default of 432 + 7 x 160 = 1552. Only
        // the coarse part therefore differs from what the device already holds.
        store.setInt("T3C0", "Threshold", 1712);
        ASSERT_EQ(store.save(), 0);
    }
    r.hw.clearRecords();
    ASSERT_EQ(r.dev->loadConfigFromFile(path.c_str()), 0) << r.lastError();
    EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX3_VTHL_FINE, 0), 432);
    EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX3_VTHL_COARSE, 0), 8);
    // The fine part is written again although 432 is already on the chip: the two parts go out as
    // a pair.
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 5, 432}, {0, 6, 8}}));
}

int appliedCalls = 0;
void onApplied(unsigned, int, int, long) { ++appliedCalls; }

TEST(Tpx3DevDacs, ChangesWhileBusyWaitForTheDeviceToBeFree)
{
    Rig r(2);
    r.hw.clearRecords();
    appliedCalls = 0;
    // Only the state is set here; the device learns of a change through reportBusy, as used below.
    r.hw.busy = true;
    zv::IMpxDacs* dacs = r.dev->dacs();
    // The 0 means that the change was accepted, not that it was applied.
    ASSERT_EQ(dacs->setDacWhenNotBusy(ZV_TPX3_IBIAS_IKRUM, 1, 40, &onApplied, 0), 0);
    ASSERT_EQ(dacs->setDacWhenNotBusy(ZV_TPX3_VTHRESHOLD, 0, 1000, &onApplied, 0), 0);
    // The set itself still answers the old value, so a waiting change shows neither on the chip
    // nor in the set.
    EXPECT_EQ(dacs->dac(ZV_TPX3_IBIAS_IKRUM, 1), 15);
    EXPECT_TRUE(r.dacWrites().empty());

    // Still busy: nothing yet.
    r.hw.reportBusy(true);
    EXPECT_TRUE(r.dacWrites().empty());
    EXPECT_EQ(appliedCalls, 0);

    r.hw.reportBusy(false);
    // There is one callback per queued change, and both come with the single report. The writes
    // checked below go by chip and not by request order: Ikrum of chip 1 was asked for first but
    // is written last.
    EXPECT_EQ(appliedCalls, 2);
    EXPECT_EQ(dacs->dac(ZV_TPX3_IBIAS_IKRUM, 1), 40);
    // 1000 = 360 + 4 x 160.
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 5, 360}, {0, 6, 4}, {1, 3, 40}}));

    // The queue is empty afterwards: another free report writes nothing.
    r.hw.clearRecords();
    r.hw.reportBusy(false);
    EXPECT_TRUE(r.dacWrites().empty());
    EXPECT_EQ(appliedCalls, 2);
}

TEST(Tpx3DevDacs, TextFileLoadsThroughTheDeviceAndTheThresholdDecidesItsParts)
{
    ScratchDir dir;
    const std::string path = dir.file("set.dacs");
    {
        std::ofstream out(path);
        out << "[Chip0]\n";
        for (int i = 0; i < 19; ++i) {
            // The file contradicts itself on purpose: its threshold is 600, while its parts, 432
            // and 7, would join to 1552. Besides that, only Ikrum, 22 instead of 15, differs from
            // the defaults.
            static const int values[19] = {128, 8, 128, 22, 128, 600, 432, 7, 128, 8,
                                           128, 8, 128, 128, 128, 128, 256, 128, 128};
            out << kDacNames[i] << ":" << values[i] << "\n";
        }
    }
    Rig r;
    r.hw.clearRecords();
    ASSERT_EQ(r.dev->dacs()->loadFromFile(path.c_str()), 0);
    // The file's fine and coarse parts give way to the split of its threshold.
    EXPECT_EQ(r.dacWrites(), (std::vector<std::vector<int>>{{0, 3, 22}, {0, 5, 440}, {0, 6, 1}}));
    // 600 - 160 = 440, so the set too holds the part from the split and not the file's 432.
    EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX3_VTHL_FINE, 0), 440);

    // A file of more values than the set holds changes nothing.
    {
        std::ofstream out(dir.file("long.dacs"));
        // Twenty values are one more than the 19 of the set.
        for (int i = 0; i < 20; ++i)
            out << "D:1\n";
    }
    r.hw.clearRecords();
    EXPECT_EQ(r.dev->dacs()->loadFromFile(dir.file("long.dacs").c_str()), -1011);
    EXPECT_TRUE(r.dacWrites().empty());
    // Ikrum keeps the 22 from the first file, so the refused file was not taken over in part
    // either.
    EXPECT_EQ(r.dev->dacs()->dac(ZV_TPX3_IBIAS_IKRUM, 0), 22);
}

TEST(Tpx3DevDacs, SetsOfAnotherFamilyAreRefusedAndOwnCopiesAccepted)
{
    Rig r;
    // A set of another family offers the same interface, so the device has to tell it apart at run
    // time.
    zv::Mpx2Dacs other(nullptr);
    r.hw.clearRecords();
    EXPECT_EQ(r.dev->setDacs(other.iface()), -1005);
    EXPECT_EQ(r.lastError(), "Cannot set Dacs: Incompatible IMpxDacs object.");
    EXPECT_EQ(r.dev->setDacs(nullptr), -1005);
    EXPECT_EQ(r.lastError(), "Cannot set Dacs: dacs cannot be NULL");
    EXPECT_TRUE(r.dacWrites().empty());

    // The copy is the test's to destroy. That is done at the end, after setDacs has taken over its
    // values.
    zv::IMpxDacs* copy = r.dev->createCopyOfDacs();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->setDac(ZV_TPX3_VFBK, 0, 99), 0);
    // A copy writes nothing itself.
    EXPECT_TRUE(r.dacWrites().empty());
    ASSERT_EQ(r.dev->setDacs(copy), 0);
    // Taking over a whole set writes every value again, not only the changed one.
    std::vector<std::vector<int>> expected;
    // Index 4 is the changed Fbk; the other 17 values go out just as they did at start-up.
    for (int d = 0; d < 18; ++d)
        expected.push_back({0, d, d == 4 ? 99 : kChipDefaults[d]});
    EXPECT_EQ(r.dacWrites(), expected);
    EXPECT_EQ(copy->destroy(), 0);
}

TEST(Tpx3DevDacs, EachDacIndexIsSensedAtTheChipDacThatCarriesIt)
{
    // The threshold and its two parts are sensed at the fine DAC; "Threshold" is no chip DAC,
    // so the indices above it move down by one.
    const int cases[][2] = {{0, 0}, {4, 4}, {5, 5}, {6, 5}, {7, 5}, {8, 7}, {16, 15}, {18, 17}};
    Rig r(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        r.hw.clearRecords();
        double value = -1;
        // Chip 1 is asked for and not chip 0, so a chip number lost on the way would show in the
        // recorded call.
        ASSERT_EQ(r.dev->analogDac(uint32_t(c[0]), 1, &value, true), 0);
        auto sensed = r.hw.callsOf("senseDac");
        ASSERT_EQ(sensed.size(), 1u);
        EXPECT_EQ(sensed[0].args[0], 1);
        // Index 16, for example, arrives as chip DAC 15, and 18 as 17.
        EXPECT_EQ(sensed[0].args[1], c[1]);
        EXPECT_DOUBLE_EQ(value, r.hw.analog);
    }
}

TEST(Tpx3DevDacs, SensingRefusals)
{
    struct Case {
        uint32_t index, chip;
        const char* failingOp;
        int code;
        const char* text;
    };
    // 19 and 2 are the first values out of range for 19 indices and two chips. Sensing takes two
    // steps, selecting the DAC and then reading the ADC. Each has its own message, but both
    // failures give -1030 and not the hardware's -7.
    const Case cases[] = {
        {19, 0, nullptr, -1005, "Invalid dac index (19 > 19)"},
        {3, 2, nullptr, -1005, "Invalid chip number (2 > 2)"},
        {3, 0, "senseDac", -1030, "Could not sense DAC: mux stuck"},
        {3, 0, "analogValue", -1030, "Could not read ADC: mux stuck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig r(2);
        if (c.failingOp)
            r.hw.fail(c.failingOp, -7, "mux stuck");
        double value = -1;
        EXPECT_EQ(r.dev->analogDac(c.index, c.chip, &value, true), c.code);
        EXPECT_EQ(r.lastError(), c.text);
    }
}

int pixCfgEvents = 0;
void onPixCfgChanged(long, long) { ++pixCfgEvents; }

TEST(Tpx3DevHardware, RefusalsComeBackWithTheHardwareCodeAndText)
{
    struct Case {
        const char* op;
        std::function<int(zv::DevTpx3&)> call;
        const char* text;
    };
    // One 64-bit value for each pixel of the single chip. The readMatrix case captures it by
    // reference, so it has to outlive the table.
    std::vector<uint64_t> matrix(65536);
    const Case cases[] = {
        {"readMatrix", [&](zv::DevTpx3& d) { return d.readMatrix(matrix.data(), matrix.size()); },
         "Cannot read matrix (link down)"},
        {"resetMedipix", [](zv::DevTpx3& d) { return d.resetMedipix(); }, "Cannot reset chip (link down)"},
        {"eraseMatrix", [](zv::DevTpx3& d) { return d.eraseMatrix(); }, "Cannot erase matrix (link down)"},
        {"setPixelCfg", [](zv::DevTpx3& d) { return d.refreshPixelCfg(); },
         "Cannot set pixel configuration (link down)"},
        {"setDac",
         [](zv::DevTpx3& d) {
             // The failed write is not taken for written, so the refresh tries it again.
             d.dacs()->setDac(ZV_TPX3_IBIAS_IKRUM, 0, 20);
             // The result of setDac is dropped, so the code and text checked are those of the
             // refresh.
             return d.refreshDacs();
         },
         "Cannot refresh DACs (link down)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        pixCfgEvents = 0;
        r.dev->registerEvent(ZV_EVENT_PIXCFG_CHANGED, &onPixCfgChanged, 0);
        // Set only after the Rig has started, because start-up makes some of these same calls and
        // would meet the failure itself.
        r.hw.fail(c.op, -33, "link down");
        EXPECT_EQ(c.call(*r.dev), -33);
        EXPECT_EQ(r.lastError(), c.text);
        EXPECT_EQ(pixCfgEvents, 0);
        r.hw.failing.clear();
        // The same call succeeds once the hardware accepts it, so a refusal leaves nothing behind
        // that blocks the next try.
        EXPECT_EQ(c.call(*r.dev), 0);
    }
    // A configuration that reached the chips is announced.
    Rig r;
    pixCfgEvents = 0;
    r.dev->registerEvent(ZV_EVENT_PIXCFG_CHANGED, &onPixCfgChanged, 0);
    ASSERT_EQ(r.dev->refreshPixelCfg(), 0);
    EXPECT_EQ(pixCfgEvents, 1);
}

TEST(Tpx3DevHardware, PolarityBitsOfOneOrAllChips)
{
    struct Case {
        int chip;
        bool positive;
        uint8_t polarity;
    };
    // Each step starts from the previous one's record; a four-chip device starts at 0x0f.
    const Case steps[] = {{-1, false, 0x00}, {2, true, 0x04}, {0, true, 0x05}, {2, false, 0x01}, {-1, true, 0x0f}};
    // One device serves all the steps, so their order matters. Setting chip 2 gives 0x04, chip 0
    // adds 0x01 to make 0x05, and clearing chip 2 leaves 0x01.
    Rig r(4);
    for (const Case& c : steps) {
        SCOPED_TRACE(c.chip);
        r.hw.clearRecords();
        ASSERT_EQ(r.dev->setPolarityPositive(c.chip, c.positive), 0);
        ASSERT_EQ(r.hw.generalConfigs.size(), 1u);
        EXPECT_EQ(r.hw.generalConfigs[0].polarity, c.polarity);
        EXPECT_EQ(r.dev->tpx3GeneralConfig().polarity, c.polarity);
        // After a change to all chips, the last one, chip 3, is asked in their place.
        EXPECT_EQ(r.dev->isPolarityPositive(c.chip == -1 ? 3 : c.chip), c.positive);
    }
}

TEST(Tpx3DevConfigFile, LoadedModeAndPolarityGoOutWithTheNextSend)
{
    struct Case {
        int mode;
        uint8_t sentMode, gray;
    };
    const Case cases[] = {{2, 2, 0}, {3, 0, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScratchDir dir;
        const std::string path = dir.file("mode.xml");
        {
            Rig r(2);
            // The device writes a complete file first and only two items are then changed in it,
            // so everything else in it is what the device itself saves.
            ASSERT_EQ(r.dev->saveConfigToFile(path.c_str()), 0);
            zv::SettingsXml store(path.c_str());
            ASSERT_EQ(store.load(), 0);
            store.setInt("Settings", "OperationMode", c.mode);
            // 0x02 makes chip 0 negative and chip 1 positive. It differs from the 0x03 a two-chip
            // device starts with, so the loaded value can be told from the old one.
            store.setInt("Settings", "Polarity", 0x02);
            ASSERT_EQ(store.save(), 0);
        }
        Rig r(2);
        zv::SettingsXml store(path.c_str());
        ASSERT_EQ(store.load(), 0);
        // Puts the device in a known mode other than those in the table, so a record sent while
        // loading can be recognised by its mode.
        ASSERT_EQ(r.dev->setOperationMode(0), 0);
        r.hw.clearRecords();
        ASSERT_EQ(r.dev->loadConfigFromSettings(&store), 0) << r.lastError();
        EXPECT_EQ(r.dev->operationMode(), c.mode);
        // Loading sends no record of its own with the new values ...
        for (const zv::_tpx3GeneralConfig& sent : r.hw.generalConfigs)
            EXPECT_EQ(sent.hwOperationMode, 0);
        // ... the next send carries the loaded mode, its gray counter and the polarity.
        r.hw.clearRecords();
        // Serves only to cause a send: a change to one switch carries the whole record, including
        // what was loaded.
        ASSERT_EQ(r.dev->setDataDrivenEnable(false), 0);
        ASSERT_EQ(r.hw.generalConfigs.size(), 1u);
        EXPECT_EQ(r.hw.generalConfigs[0].hwOperationMode, c.sentMode);
        EXPECT_EQ(r.hw.generalConfigs[0].grayCounterEnabled, c.gray);
        EXPECT_EQ(r.hw.generalConfigs[0].polarity, 0x02);
    }
}

int cfgEvents = 0;
int dacsEvents = 0;
void onCfgChanged(long, long) { ++cfgEvents; }
void onDacsChanged(long, long) { ++dacsEvents; }

TEST(Tpx3DevThreshold, CalibrationCoefficientsAreAnnouncedOnlyWhenTaken)
{
    struct Case {
        int chip;
        int code;
        int events;
    };
    // With two chips, 2 is the first index past the end. -1, which means all chips in other calls,
    // is refused here because the coefficients belong to a single chip.
    const Case cases[] = {{1, 0, 1}, {2, -1005, 0}, {-1, -1005, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        Rig r(2);
        // Reset and registered after the start, so events from initialising the device are not
        // counted.
        cfgEvents = dacsEvents = 0;
        r.dev->registerEvent("DeviceCfgChanged", &onCfgChanged, 0);
        r.dev->registerEvent("DacsChanged", &onDacsChanged, 0);
        EXPECT_EQ(r.dev->setThresholdCalibCoeffs(c.chip, 2.0, 10.0), c.code);
        EXPECT_EQ(cfgEvents, c.events);
        EXPECT_EQ(dacsEvents, c.events);
        double a = 0, b = 0;
        if (c.code == 0) {
            ASSERT_EQ(r.dev->thresholdCalibCoeffs(c.chip, &a, &b), 0);
            EXPECT_EQ(a, 2.0);
            EXPECT_EQ(b, 10.0);
            EXPECT_TRUE(r.dev->isThresholdCalibrated(c.chip));
            // Asked for all chips, the answer is false as long as one lacks coefficients; here
            // chip 0 has none.
            EXPECT_FALSE(r.dev->isThresholdCalibrated(-1));
        } else {
            EXPECT_EQ(r.lastError(), "Invalid chip index (" + std::to_string(c.chip) + ", chipCount: 2)");
        }
    }
}

TEST(Tpx3DevHardware, AnotherThreadsLockRefusesShutterTimesButNotTheTemperature)
{
    Rig r;
    EXPECT_EQ(r.dev->getShutterStartTime(), 2.0);
    EXPECT_EQ(r.dev->getShutterEndTime(), 3.0);
    std::thread holder([&] { ASSERT_EQ(r.dev->lockDevice(), 0); });
    // Joining makes sure that the lock is taken before the calls below. It stays held after its
    // thread has ended.
    holder.join();
    // These methods return a double, so a refusal comes back as the error code in place of a time.
    EXPECT_EQ(r.dev->getShutterStartTime(), -1024.0);
    EXPECT_EQ(r.dev->getShutterEndTime(), -1024.0);
    EXPECT_EQ(r.dev->temperature(), 41.5);
    // Called from a thread that does not hold the lock; passing true releases it all the same, as
    // the next call shows.
    r.dev->unlockDevice(true);
    EXPECT_EQ(r.dev->getShutterStartTime(), 2.0);
}

} // namespace

namespace {

// The user value is the address of a vector, passed through a long, so long has to be as wide as a
// pointer, as it is on 64-bit Linux. The text is copied into the vector and need not outlive the
// call.
void collectLog(uint32_t, const char* text, long user)
{
    reinterpret_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Whether a logged line holds the first-start message.
bool saysNoConfiguration(const std::vector<std::string>& lines, std::string* line = nullptr)
{
    // The search stops at the first match; without one, the caller's line is left as it was.
    for (const std::string& text : lines)
        if (text.find("No configuration for the device found") != std::string::npos) {
            if (line)
                *line = text;
            return true;
        }
    return false;
}

} // namespace

// The first-start message comes for a device on its built-in values only when no
// configuration file was read, and names the file the device looked for; a file that holds
// the built-in values (as saved at the exit of a device never set up) is a configuration too.
TEST(Tpx3DevConfigFile, FirstStartMessageOnlyWithoutAConfigurationFile)
{
    ScratchDir dir;
    const std::string path = dir.file("defaults.xml");
    {
        Rig r;
        ASSERT_TRUE(r.dev->hasDefaultConfig());
        std::vector<std::string> lines;
        // Registered after the start, so only lines logged from here on are collected.
        r.dev->idev()->registerLogEvent(collectLog, reinterpret_cast<long>(&lines));
        r.dev->checkHasDefaultConfiguration();
        std::string line;
        ASSERT_TRUE(saysNoConfiguration(lines, &line));
        EXPECT_NE(line.find("Looked for " + r.dev->idev()->defaultConfigFileName() + "."), std::string::npos) << line;
        ASSERT_EQ(r.dev->saveConfigToFile(path.c_str()), 0);
        // The vector is declared after the Rig and is therefore destroyed first. Without this
        // call, a line logged while the device closes would go to a vector that no longer exists.
        r.dev->idev()->unregisterLogEvent(collectLog, reinterpret_cast<long>(&lines));
    }
    Rig again;
    ASSERT_EQ(again.dev->loadConfigFromFile(path.c_str()), 0);
    // The values alone still count as the defaults, so this answer cannot decide whether the
    // message appears; having read a file does.
    EXPECT_TRUE(again.dev->hasDefaultConfig()) << "the file holds the built-in values";
    std::vector<std::string> lines;
    again.dev->idev()->registerLogEvent(collectLog, reinterpret_cast<long>(&lines));
    again.dev->checkHasDefaultConfiguration();
    // gtest evaluates the streamed part only when the check fails. In that case at least one line
    // was found, so front() has an element to return.
    EXPECT_FALSE(saysNoConfiguration(lines)) << lines.front();
    again.dev->idev()->unregisterLogEvent(collectLog, reinterpret_cast<long>(&lines));
}
