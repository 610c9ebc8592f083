// The Brennor library: reading device codes out of USB descriptions, the discovery plan rule
// by rule, the settings file, the library log, and the library over simulated chips.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bitplanes.h"
#include "brennorboard.h"
#include "brennorrowboard.h"
#include "brennortest.h"
#include "codecs/mpx2stream.h"
#include "ftdisim.h"
#include "hwlib.h"
#include "mpx2dev.h"
#include "mpx2devrow.h"

using namespace HwBrennor;
using brennortest::contains;

namespace {

// Turns a plan into one string per device, so a test can compare devices, order and members with a
// single vector. A device with a description gives class, bias and description, as in "Mpx2Dev B
// Brennor Brennor TLWB sn9 x". The expected ladders have no description and show just their
// members in brackets, as in "Mpx2LadDev [Brennor Brennor TLWA 1 x]".
std::vector<std::string> classes(const DiscoveryPlan& plan)
{
    std::vector<std::string> out;
    for (const PlannedDevice& d : plan.devices) {
        std::string line = devClassName(d.devClass);
        // The bias is printed together with the description, so the expected text of a ladder
        // holds no bias at all.
        if (!d.description.empty())
            line += " " + d.biasType + " " + d.description;
        for (const std::string& m : d.members)
            line += " [" + m + "]";
        out.push_back(line);
    }
    return out;
}

} // namespace

TEST(BrennorDiscovery, DescriptionWordsGiveTypeBiasAndPosition)
{
    // The rows pin down the word rule: runs of blanks count as one separator, five words are
    // needed, and the third must have four characters, the first two giving the type and the last
    // the bias. "M3xC" gives "M3" and "C", while "TLW" and a text of four words fail. The fourth
    // word is a position when it is a number or "-"; "sn3", "1a" and "12sn" parse but leave the
    // position empty.
    struct Case {
        const char* description;
        bool parsed;
        const char* type;
        const char* bias;
        const char* position;
    } cases[] = {
        {"Brennor Brennor TLWB 2 sn12", true, "TL", "B", "2"},
        {"Brennor  Brennor   M3xC   1.5  x", true, "M3", "C", "1.5"},
        {"Brennor Brennor TRxA - x", true, "TR", "A", "-"},
        {"Brennor Brennor TLWA sn3 x", true, "TL", "A", ""},
        {"Brennor Brennor TLWA 1a x", true, "TL", "A", ""},
        {"Brennor Brennor TLWA 12sn x", true, "TL", "A", ""},
        {"Brennor Brennor TLW 1 x", false, "??", "?", ""},
        {"Brennor Brennor TLWB 1", false, "??", "?", ""},
        {"", false, "??", "?", ""},
    };
    for (const Case& c : cases) {
        // The position starts as "old" because it has to come back empty when nothing is found, in
        // a failed parse too; a value left over from the caller would show here. Type and bias
        // start with the very texts expected after a failure, so for them it makes no difference
        // whether a failed parse resets them or leaves them alone.
        std::string type = "??", bias = "?", position = "old", model, third;
        EXPECT_EQ(parseDeviceNameParameters(c.description, &model, &type, &third, &bias, &position), c.parsed)
            << c.description;
        EXPECT_EQ(type, c.type) << c.description;
        EXPECT_EQ(bias, c.bias) << c.description;
        EXPECT_EQ(position, c.position) << c.description;
    }
    // The five words are valid input, so the parser gets as far as storing its results and has to
    // skip each null pointer instead of giving up early.
    EXPECT_TRUE(parseDeviceNameParameters("a b cccc d e", nullptr, nullptr, nullptr, nullptr, nullptr)) << "null outputs";
}

TEST(BrennorDiscovery, PlanFollowsTheRulesInOrder)
{
    // The rows show which rule wins when two apply. "TRxB 2" has a position and matches the text
    // "Brennor", yet stays a row device. "Lad 7" is too short to parse, but the text "Lad" still
    // puts it into the Medipix2 ladder. In the plan, stand-alone boards come first, then the
    // Medipix2 ladder, then the Medipix3 one, even where the M3 board is listed first.
    struct Case {
        const char* what;
        std::vector<std::string> descriptions;
        std::vector<std::string> deviceTexts;
        std::vector<std::string> expected;
    } cases[] = {
        {"row boards never join a ladder",
         {"Brennor Brennor TRxB 2 sn1"},
         {"Brennor"},
         {"Mpx2DevRow B Brennor Brennor TRxB 2 sn1"}},
        {"a Medipix3 position joins its ladder, a serial word does not",
         {"Brennor Brennor M3xC 3 x", "Brennor Brennor M3xD sn3 x"},
         {},
         {"Mpx3Dev D Brennor Brennor M3xD sn3 x", "Mpx3LadDev [Brennor Brennor M3xC 3 x]"}},
        {"short descriptions are Medipix2 boards with bias A unless a device text claims them",
         {"Brennor Brennor X", "Brennor Brennor TLW 1 x", "Brennor Brennor Lad 7"},
         {"Lad"},
         {"Mpx2Dev A Brennor Brennor X", "Mpx2Dev A Brennor Brennor TLW 1 x",
          "Mpx2LadDev [Brennor Brennor Lad 7]"}},
        {"ladder members are sorted, stand-alone boards keep listing order",
         {"Brennor Brennor TLWA 2 x", "Brennor Brennor TLWB sn9 x", "Brennor Brennor TLWA 1 x", ""},
         {},
         {"Mpx2Dev B Brennor Brennor TLWB sn9 x", "Mpx2LadDev [Brennor Brennor TLWA 1 x] [Brennor Brennor TLWA 2 x]"}},
        {"both ladders after the boards", {"B B M3xA 1 x", "B B TLxA 1 x", "B B TLxA s x"}, {}, {
             "Mpx2Dev A B B TLxA s x", "Mpx2LadDev [B B TLxA 1 x]", "Mpx3LadDev [B B M3xA 1 x]"}},
        {"nothing listed", {}, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classes(planDevices(c.descriptions, c.deviceTexts)), c.expected) << c.what;

    // The blank entry in the middle yields no device and no message but keeps its index, so the
    // third description is reported as #2. Numbers in the log therefore match the listing, not the
    // plan.
    const DiscoveryPlan plan = planDevices({"Brennor Brennor TLWA 2 x", "", "Brennor Brennor M3xA sn x"}, {});
    const std::vector<std::string> lines = {"   Device #0 \"Brennor Brennor TLWA 2 x\" is Brennor device (part of LAD)",
                                            "   Device #2 \"Brennor Brennor M3xA sn x\" is Brennor MPX3 device"};
    EXPECT_EQ(plan.messages, lines);
}

TEST(BrennorDiscovery, OldFirmwareLadderKeepsListingOrderOfSelectedChips)
{
    // A chip is selected when its description contains one of the device texts: "9" picks the
    // first, "OBRIX" the second, and "TAMMET 3.0 1" holds neither. The selected ones become
    // members of a single ULadDev, in listing order and unsorted, unlike the ladders of
    // planDevices.
    const std::vector<std::string> listed = {"Brennor Tammet 9", "MPX2 OBRIX 2", "TAMMET 3.0 1", ""};
    EXPECT_EQ(classes(planOldDevices(listed, {"9", "OBRIX"})),
              std::vector<std::string>({"ULadDev [Brennor Tammet 9] [MPX2 OBRIX 2]"}));
    EXPECT_TRUE(planOldDevices(listed, {}).devices.empty()) << "no device texts: nothing selected";
    // The chip is again named by its place in the listing, #1, although it is the first one
    // selected.
    EXPECT_EQ(planOldDevices(listed, {"OBRIX"}).messages,
              std::vector<std::string>({"   Device #1 \"MPX2 OBRIX 2\" is old Brennor device"}));
}

// What shows a ladder never opened to be short: a device text that names one board each
// where one names none, a gap in whole-number positions. Nothing else: a text that names
// several boards, a position that is no whole number, or an end of the numbering.
TEST(BrennorDiscovery, ALadderShowsItselfShortOnlyByItsTextsOrAGapInItsPositions)
{
    // Missing boards are expected per ladder class. With positions 4, 1, 3 and 6 the sorted run is
    // 1, 3, 4, 6, so "@2" and "@5" are missing. Positions 20240101 and 20240315 would leave 213
    // numbers between them and are taken for something other than a ladder's numbering, so nothing
    // is reported. When texts name members of both ladders, a text without a board counts as
    // missing for both, as "0092" does.
    struct Case {
        const char* what;
        std::vector<std::string> descriptions;
        std::vector<std::string> deviceTexts;
        std::vector<std::string> mpx2Missing; // texts, then "@<position>"
        std::vector<std::string> mpx3Missing;
    } cases[] = {
        {"every text names its board", {"B B TLWA x 0081", "B B TLWA x 0082"}, {"0081", "0082"}, {}, {}},
        {"a text that names no board", {"B B TLWA x 0082"}, {"0081", "0082", "0083"}, {"0081", "0083"}, {}},
        {"a text that names several boards tells nothing", {"B B TLWA x LAD1", "B B TLWA x LAD2"}, {"LAD", "0083"}, {},
         {}},
        {"a board two texts name tells nothing", {"B B TLWA x LAD1"}, {"LAD", "LAD1", "0083"}, {}, {}},
        {"a text of the other firmware's readout, no ladder named by texts", {"B B TLWA 1 x"}, {"OBRIX"}, {}, {}},
        {"two ladders named by texts: a missing one is either's", {"B B TLWA x 0081", "B B M3xA x 0091"},
         {"0081", "0091", "0092"}, {"0092"}, {"0092"}},
        {"a ladder of positions only, named by no text", {"B B TLWA x 0081", "B B M3xA 1 x", "B B M3xA 3 x"},
         {"0081", "0082"}, {"0082"}, {"@2"}},
        {"a gap in the positions", {"B B TLWA 4 x", "B B TLWA 1 x", "B B TLWA 3 x", "B B TLWA 6 x"}, {}, {"@2", "@5"}, {}},
        {"no gap: a board missing at an end cannot be seen", {"B B TLWA 2 x", "B B TLWA 3 x"}, {}, {}, {}},
        {"a position that is no whole number", {"B B TLWA 1 x", "B B TLWA 3.5 x"}, {}, {}, {}},
        {"a member without a position", {"B B TLWA 1 x", "B B TLWA x LAD", "B B TLWA 3 x"}, {"LAD"}, {}, {}},
        {"two boards at one position", {"B B TLWA 1 x", "B B TLWA 1 y", "B B TLWA 3 x"}, {}, {}, {}},
        {"a numbering too wide for a ladder", {"B B TLWA 20240101 x", "B B TLWA 20240315 x"}, {}, {}, {}},
        {"a row board a text names is no ladder's", {"B B TRWA x 0081", "B B TLWA x 0082"}, {"0081", "0082"}, {}, {}},
    };
    for (const Case& c : cases) {
        const DiscoveryPlan plan = planDevices(c.descriptions, c.deviceTexts);
        // Keyed by class, which is enough because these plans hold at most one ladder of each
        // kind; a second short device of the same class would overwrite the first.
        std::map<DevClass, std::vector<std::string>> found;
        for (const PlannedDevice& planned : plan.devices) {
            // Asked for the stand-alone and row devices of the plan as well, so that the last
            // check of the loop can prove they are never reported short.
            const MissingMembers missing = missingLadderMembers(plan, planned, c.deviceTexts);
            std::vector<std::string> names = missing.texts;
            // The "@" keeps a position apart from a device text that looks like a number, so both
            // kinds fit into one list, texts first.
            for (long at : missing.positions)
                names.push_back("@" + std::to_string(at));
            EXPECT_EQ(missing.empty(), names.empty()) << c.what;
            if (!names.empty())
                found[planned.devClass] = names;
        }
        EXPECT_EQ(found[DevClass::Mpx2Lad], c.mpx2Missing) << c.what;
        EXPECT_EQ(found[DevClass::Mpx3Lad], c.mpx3Missing) << c.what;
        // The two lookups above create their entry if it is absent, so both ladder classes are in
        // the map by now. With nothing else in it the sum is 2 - 1 - 1 = 0; a stand-alone board
        // reported short would make it 3 - 1 - 1 = 1.
        EXPECT_EQ(found.size() - found.count(DevClass::Mpx2Lad) - found.count(DevClass::Mpx3Lad), 0u)
            << c.what << ": only ladders are ever short";
    }
}

// The Tammet library leaves to this library the boards it makes ladder members (a
// DevNamePrefix that lists the Tammet library's boards too), and only those.
TEST(BrennorDiscovery, ALadderBoardIsTheBrennorLibrarysWhateverTheOtherLibraryLists)
{
    // One settings object is changed step by step, so the order of the checks matters: prefix and
    // text first, then no prefix, and old firmware last, since that setting turns the answer to
    // false even for a board accepted just before.
    LibSettings settings;
    settings.devNamePrefix = "Brennor";
    settings.deviceTexts = {"0081"};
    // A position or a matching device text is enough on its own: here position 1 does it without
    // "0081" in the description, and in the next check the text does it although "x" is no
    // position.
    EXPECT_TRUE(BrennorSets::isNewLadderMember(settings, "Brennor Tammet TSWA 1 sn7"));
    EXPECT_TRUE(BrennorSets::isNewLadderMember(settings, "Brennor Tammet TSWA x 0081"));
    EXPECT_FALSE(BrennorSets::isNewLadderMember(settings, "Brennor Tammet TSWA x 0082")) << "a stand-alone board";
    EXPECT_FALSE(BrennorSets::isNewLadderMember(settings, "Brennor Tammet TRWA 1 0081")) << "a row board";
    EXPECT_FALSE(BrennorSets::isNewLadderMember(settings, "MPX2 OBRIX 1 0081 x")) << "not listed by the prefix";
    // Without a prefix the "Brennor Tammet" board is no longer listed, whatever its position,
    // while a "Brennor Brennor" board still is.
    settings.devNamePrefix.clear();
    EXPECT_FALSE(BrennorSets::isNewLadderMember(settings, "Brennor Tammet TSWA 1 sn7")) << "not listed";
    EXPECT_TRUE(BrennorSets::isNewLadderMember(settings, "Brennor Brennor TLWA 1 sn7"));
    settings.oldDevices = true;
    EXPECT_FALSE(BrennorSets::isNewLadderMember(settings, "Brennor Brennor TLWA 1 sn7")) << "old firmware only";
}

TEST(BrennorDiscovery, SettingsFileGivesDefaultsForWhatIsMissingOrGarbled)
{
    brennortest::Core core;
    // Has to be the very file that core.writeIni writes, because the cases are written through the
    // core and read back through this path.
    const std::string path = core.dir + "/brennor.ini";
    // Device texts come out by numeric index, so Device10 follows Device2, and the key's case does
    // not matter ("device0" counts). "Device01", "Device-1", a bare "Device" and an index of
    // eleven digits are no keys. A count smaller than the keys cuts the list: with DeviceCount=2
    // the indexes are 0 and 1, so Device2 is left out and the absent Device0 is skipped.
    struct Case {
        const char* what;
        const char* ini; // null: no file
        std::vector<std::string> texts;
        bool old;
        const char* prefix;
    } cases[] = {
        {"missing file", nullptr, {}, false, ""},
        {"garbled file", "\x01\x02 nonsense ]][[\n=\n", {}, false, ""},
        {"empty key dropped", "[Settings]\nDeviceCount=3\nDevice0=A\nDevice1=\nDevice2=C\n", {"A", "C"}, false, ""},
        {"count zero", "[Settings]\nDeviceCount=0\nDevice0=A\n", {}, false, ""},
        {"count negative", "[Settings]\nDeviceCount=-2\nDevice0=A\n", {}, false, ""},
        {"count text", "[Settings]\nDeviceCount=many\nDevice0=A\n", {}, false, ""},
        {"old and prefix", "[Settings]\nOldDevices=true\nDevNamePrefix=Brennor\n", {}, true, "Brennor"},
        {"other section", "[Other]\nDeviceCount=1\nDevice0=A\n", {}, false, ""},
        // The keys present are read in index order, whatever the count claims.
        {"count far beyond the keys", "[Settings]\nDeviceCount=8444444444444444444444\nDevice10=K\nDevice2=C\n"
                                      "device0=A\nDevice01=no\nDevice-1=no\nDevice=no\nDevice99999999999=no\n",
         {"A", "C", "K"}, false, ""},
        {"keys past the count", "[Settings]\nDeviceCount=2\nDevice2=C\nDevice1=B\n", {"B"}, false, ""},
    };
    for (const Case& c : cases) {
        // Removes the file of the case before; otherwise the row with a null ini would read old
        // settings instead of finding no file.
        std::remove(path.c_str());
        if (c.ini)
            core.writeIni(c.ini);
        const LibSettings s = readLibSettings(path);
        EXPECT_EQ(s.deviceTexts, c.texts) << c.what;
        EXPECT_EQ(s.oldDevices, c.old) << c.what;
        EXPECT_EQ(s.devNamePrefix, c.prefix) << c.what;
        // Only a count beyond every key of the section is worth a line in the log.
        EXPECT_EQ(s.warning.empty(), std::string(c.what) != "count far beyond the keys") << c.what << s.warning;
        // The warning has to name the file, since the log line is all a user gets to find the
        // wrong count.
        if (!s.warning.empty())
            EXPECT_NE(s.warning.find(path), std::string::npos) << s.warning;
    }
}

// Each test starts from an empty simulated bus and its own core directory. Tests plug their chips
// and set faults before calling lib.open, because listing and the attempts to open boards happen
// inside that call.
class BrennorLib : public ::testing::Test {
protected:
    void SetUp() override { ftdisim::reset(); }
    void TearDown() override
    {
        // The library is closed while its simulated chips still exist; resetting the bus first
        // would take them away from boards that are still open.
        lib.close();
        ftdisim::reset();
    }
    // Returns the chip so that a test can give it faults or a board handler after plugging it and
    // before the library opens it.
    std::shared_ptr<ftdisim::Chip> plug(const std::string& description, uint16_t pid = 0x6010)
    {
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, pid, description);
        ftdisim::plug(chip);
        return chip;
    }
    // Declared before the library on purpose: members are destroyed in reverse order, so the core
    // outlives the library that was given its address.
    brennortest::Core core;
    HwLib lib;
};

TEST_F(BrennorLib, LogListsTheChipsAndBoardsThatCannotOpenAreNotListed)
{
    auto a = plug("Brennor Brennor TLWA 2 sn1");
    auto b = plug("Brennor Brennor TLWA X: 0042 A");
    auto second = plug("Brennor Brennor TLWA X: 0042 B");
    auto other = plug("Some Other Chip");
    // The failure is set on the stand-alone board. The other listed board has a position and a
    // matching text, so it is a ladder member and is not opened in this test; together they
    // explain the empty device list.
    ftdisim::Faults f;
    f.openError = -3;
    b->setFaults(f);
    core.writeIni("[Settings]\nDeviceCount=1\nDevice0=sn1\n");
    EXPECT_EQ(lib.open(&core), 0);
    zv::PtrList<zv::IHwDev*> list;
    EXPECT_EQ(lib.deviceList(&list), 0);
    EXPECT_EQ(list.size(), 0u) << "the ladder is not built here and the stand-alone board cannot open";
    EXPECT_EQ(lib.parameters(), nullptr);
    const std::string log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "[MSG]: Listing FTDI devices...")) << log;
    // Four chips are plugged but two are counted, since the second channel and the foreign chip
    // are filtered out before the numbering. That is why the board 0042 A is #1 further down.
    EXPECT_TRUE(contains(log, "[MSG]: Found 2 devices:")) << log;
    EXPECT_TRUE(contains(log, "[MSG]:    Device (name=Brennor Brennor TLWA 2 sn1, serial=, vidpix=4036010)")) << log;
    EXPECT_FALSE(contains(log, "0042 B")) << "the second channel is never listed";
    EXPECT_FALSE(contains(log, "Some Other Chip"));
    EXPECT_TRUE(contains(log, "[MSG]: Initializing Brennor devices...")) << log;
    EXPECT_TRUE(contains(log, "Device #0 \"Brennor Brennor TLWA 2 sn1\" is Brennor device (part of LAD)")) << log;
    EXPECT_TRUE(contains(log, "Device #1 \"Brennor Brennor TLWA X: 0042 A\" is Brennor device")) << log;
    // The log file takes its name from the serial in the description, "0042". The simulated open
    // error -3 appears here as -1, the board's own code for a failed open.
    EXPECT_TRUE(contains(core.read("brennor_0042.log"), "Cannot open device Brennor Brennor TLWA X: 0042 A, error=-1"))
        << "the failed board's own log keeps its reason";
}

TEST_F(BrennorLib, ListingFailureIsLoggedAndDiscoveryGoesOn)
{
    plug("Brennor Brennor TLWA 1 x");
    ftdisim::BusFaults bus;
    // The bus error -5 is reported as -2 by the listing. Opening still returns 0, and the plugged
    // board is simply not found.
    bus.findAllError = -5;
    ftdisim::setBusFaults(bus);
    EXPECT_EQ(lib.open(&core), 0);
    const std::string log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "[ERR]: Listing FTDI devices failed (-2)")) << log;
    EXPECT_TRUE(contains(log, "Found 0 devices:")) << log;
}

TEST_F(BrennorLib, ADeviceCountBeyondTheFileIsLoggedAndTheKeysPresentServe)
{
    core.writeIni("[Settings]\nDeviceCount=2147483647\nDevice0=sn1\n");
    EXPECT_EQ(lib.open(&core), 0);
    // Of a claimed 2147483647 keys one exists. The list has to hold exactly that one, without
    // empty texts for the indexes that are absent.
    EXPECT_EQ(lib.settings().deviceTexts, std::vector<std::string>({"sn1"}));
    const std::string log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "[ERR]: " + lib.settingsPath() + ": DeviceCount 2147483647 is more than the keys")) << log;
    EXPECT_TRUE(contains(log, "[MSG]: Found 0 devices:")) << "discovery goes on: " << log;
}

TEST_F(BrennorLib, PrefixAndOldFirmwareChooseTheListingFilter)
{
    auto tammet = plug("Brennor Tammet 7");
    auto obrix = plug("MPX2 OBRIX 3");
    ftdisim::Faults f;
    f.openError = -3; // listed and tried, not brought up
    tammet->setFaults(f);
    obrix->setFaults(f);
    // With a prefix and without old firmware the listing goes by the start of the description, so
    // the "MPX2 OBRIX" chip is left out and the Tammet chip becomes #0.
    core.writeIni("[Settings]\nDevNamePrefix=Brennor\n");
    lib.open(&core);
    std::string log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "Found 1 devices:")) << log;
    EXPECT_TRUE(contains(log, "Device #0 \"Brennor Tammet 7\" is Brennor device")) << log;

    // The same library object is opened a second time, so it has to be closed before it can read
    // the new settings. Both chips are listed now, but the device text selects just #1.
    lib.close();
    core.writeIni("[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n");
    lib.open(&core);
    log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "Initializing old Brennor devices...")) << log;
    EXPECT_TRUE(contains(log, "Found 2 devices:")) << "the log starts anew at every open: " << log;
    EXPECT_TRUE(contains(log, "Device #1 \"MPX2 OBRIX 3\" is old Brennor device")) << log;
    EXPECT_FALSE(contains(log, "DevNamePrefix"));
}

TEST_F(BrennorLib, RowBoardBecomesARowDevice)
{
    auto chip = plug("Brennor Brennor TRWB X: 0044 A");
    // The handler must be in place before lib.open, since bring-up already talks to the board and
    // looks for the channel that answers.
    auto board = std::make_shared<ftdisim::BrennorRowBoard>();
    board->setChannel(4);
    chip->setHandler(board);
    EXPECT_EQ(lib.open(&core), 0);
    zv::PtrList<zv::IHwDev*> list;
    lib.deviceList(&list);
    ASSERT_EQ(list.size(), 1u);
    // The device type alone would not tell a row device from a plain one, as both report
    // ZV_DEVTYPE_MPX2; the cast checks the class itself.
    auto* row = dynamic_cast<Mpx2DevRow*>(list.vect()[0]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->deviceType(), ZV_DEVTYPE_MPX2);
    EXPECT_EQ(row->chipCountValue(), 1);
    EXPECT_EQ(row->channelFlag(4), 1);
    const std::string log = core.read("brennor.log");
    EXPECT_TRUE(contains(log, "is Brennor ROW device")) << log;
    EXPECT_FALSE(contains(log, "not supported yet")) << log;
}

TEST(BrennorMatrixStreams, DeinterleaveGivesEveryChannelItsBytes)
{
    // Every channel count the boards have (and beyond), lengths with and without a tail, and
    // sources that end right after the last byte a channel takes.
    for (size_t channels = 1; channels <= 7; ++channels)
        for (size_t length : {size_t(0), size_t(5), size_t(64), size_t(1000), size_t(229442)}) {
            const size_t sourceSize = channels * length;
            std::vector<unsigned char> source(sourceSize);
            // A plain i * 131 repeats every 256 bytes and could hide data taken from the wrong
            // place. The slow term i / 251 breaks that period: byte 0 is 0, byte 256 is 1.
            for (size_t i = 0; i < sourceSize; ++i)
                source[i] = uint8_t(i * 131 + i / 251);
            // One byte more than a channel may fill, set to 0xEE, so that a write past the end is
            // noticed. With length 0 this guard byte is the whole buffer.
            std::vector<std::vector<unsigned char>> out(channels, std::vector<unsigned char>(length + 1, 0xEE));
            std::vector<unsigned char*> outs;
            for (auto& o : out)
                outs.push_back(o.data());
            Mpx2Dev::deinterleave(source.data(), sourceSize, channels, length, outs.data());
            // Collected in one flag, so a failure gives a single line per combination instead of
            // one per byte.
            bool same = true;
            for (size_t c = 0; c < channels; ++c) {
                // Byte k of channel c lies at c + k * channels. With three channels, channel 1
                // takes source bytes 1, 4, 7 and so on.
                for (size_t k = 0; k < length; ++k)
                    same = same && out[c][k] == source[c + k * channels];
                same = same && out[c][length] == 0xEE;
            }
            EXPECT_TRUE(same) << channels << " channels, " << length << " bytes";
        }
}

TEST(BrennorMatrixStreams, FusedDecodingMatchesTheCodecOverRandomStreams)
{
    // Random bytes reach every one of the 16,384 counter codes (also those without a count);
    // the plain way goes through the codec alone. Both the kernels (where the processor has
    // them) and the portable way are compared with it.
    std::mt19937 random(66);
    // Draws from one generator with a fixed seed, so the buffers differ from each other but are
    // the same in every run and a failure can be repeated.
    const auto fill = [&](std::vector<unsigned char>& bytes) {
        for (auto& b : bytes)
            b = uint8_t(random());
    };
    for (bool portable : {false, true}) {
        for (size_t channels = 1; channels <= size_t(Mpx2Dev::kModules); ++channels)
            for (size_t cpc : {size_t(1), size_t(2)})
                for (bool convert : {true, false}) {
                    std::vector<unsigned char> source(channels * cpc * Mpx2Dev::kChipStream);
                    fill(source);
                    const size_t pixels = channels * cpc * Mpx2Dev::kChipPixels;
                    // The two results start with different values. If both decoders left the same
                    // pixel unwritten, equal starting values would let it pass; like this it shows
                    // as a difference.
                    std::vector<uint16_t> fused(pixels, 0xEEEE), plain(pixels, 0xDDDD);
                    // Separate work buffers, so the plain decoder cannot pick up intermediate data
                    // of the fused one.
                    Buffer<unsigned char> scratch, plainScratch;
                    bitplanes::forcePortable(portable);
                    Mpx2Dev::decodeParallel(source.data(), channels, cpc, fused.data(), convert, scratch);
                    // The switch goes back before the reference runs, so forcing the portable way
                    // covers the fused call alone and does not stay on for later tests.
                    bitplanes::forcePortable(false);
                    Mpx2Dev::decodeParallelPlain(source.data(), channels, cpc, plain.data(), convert, plainScratch);
                    // Compared inside EXPECT_TRUE so that a mismatch prints the combination and
                    // not hundreds of thousands of pixel values.
                    EXPECT_TRUE(fused == plain) << channels << " channels, " << cpc << " chips each, convert "
                                                << convert << (portable ? ", portable" : "");
                }
        // The serial layout takes its chips as whole blocks one after another, so the number of
        // chips replaces channels and chips per channel, and no work buffer is passed. Three chips
        // show that the step from block to block is right.
        for (size_t chips : {size_t(1), size_t(3)})
            for (bool convert : {true, false}) {
                std::vector<unsigned char> blocks(chips * MPX2_CHIP_BLOCK_SIZE);
                fill(blocks);
                const size_t pixels = chips * Mpx2Dev::kChipPixels;
                std::vector<uint16_t> fused(pixels, 0xEEEE), plain(pixels, 0xDDDD);
                bitplanes::forcePortable(portable);
                Mpx2Dev::decodeSerial(blocks.data(), chips, fused.data(), convert);
                bitplanes::forcePortable(false);
                Mpx2Dev::decodeSerialPlain(blocks.data(), chips, plain.data(), convert);
                EXPECT_TRUE(fused == plain) << chips << " serial chips, convert " << convert
                                            << (portable ? ", portable" : "");
            }
    }
}
