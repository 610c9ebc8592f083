// The Brennor Medipix2 ladder over simulated boards: the library builds it from the boards
// its settings name (members sorted by description), the chip numbering across members, the
// fan-out of DACs, matrices and pixel configurations, refused indexes and sizes, and series
// over members with their own reply latency (serial and parallel readout) with seeded
// failures: lost end packets (recovery and a repeated frame), failed reads, a recover attempt
// count of 0, frames never taken, threads that cannot be created, and calls after closing.
// Bring-up takes seconds per board, so the ladders are brought up once and shared (the
// program runs as one test).
#include "boardfaults.h"
#include <gtest/gtest.h>

#include "brennorboard.h"
#include "ladcampaign.h"
#include "ladrig.h"
#include "mpx2laddev.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorBoard;
using ftdisim::Packet;
using Model = ladtest::BoardModel<BrennorBoard>;

namespace {

// Builds the recipe for one simulated board: its serial, its reply latency in ms and a setup step
// that fits module 0 with the given chips. The wafer number goes into the chip fuses and comes
// back in the chip IDs, so wafer 11 shows as W0011.
Model board(const std::string& serial, int chips, int wafer, double latencyMs = 0)
{
    // The setup step captures chips and wafer by value because it is stored in the returned model
    // and runs after this function has returned.
    return {serial, latencyMs, [chips, wafer](BrennorBoard& b) {
                b.setModule(0, chips, BrennorBoard::fusesFor('C', 11, wafer, true));
            }};
}

// Three members of 2, 1 and 2 chips, the second slow to answer; plugged out of order, so the
// library's sorting decides the member order.
struct MainLadder {
    // Sorted, the members are 0101, 0202 and 0303 with 2, 1 and 2 chips. Ladder chips 0 and 1 thus
    // belong to member 0, chip 2 to member 1 and chips 3 and 4 to member 2. The offsets in the
    // tests below (2 * 65536 pixels, 42 DACs) follow from this split.
    ladtest::Boards<BrennorBoard> boards{
        {board("0303", 2, 33), board("0101", 2, 11), board("0202", 1, 22, 30)}, "TLWA", ""};
    std::vector<zv::IHwDev*> devices;
    Mpx2LadDev* lad = nullptr;
    ladtest::Recorder rec;

    MainLadder()
    {
        devices = boards.open();
        // Three boards must come out as one device. With another count, or a device of another
        // class, lad stays null; a constructor cannot use ASSERT, so each test checks the pointer
        // itself before using it.
        if (devices.size() == 1)
            lad = dynamic_cast<Mpx2LadDev*>(devices[0]);
        if (lad) {
            // The recorder gets its device before the callback is registered, so an event cannot
            // reach it while dev is unset.
            rec.dev = lad;
            lad->setEventFunc(&ladtest::Recorder::func, &rec);
        }
    }
    // The board of a member (member order is serial order).
    BrennorBoard& memberBoard(int k) { return *boards.boards[k == 0 ? 1 : k == 1 ? 2 : 0]; }
    // Same mapping as memberBoard: member 0 is entry 1 of the list above, member 1 is entry 2, and
    // any other k gives entry 0, which is serial 0303. Adding or reordering boards means changing
    // both mappings.
    std::shared_ptr<ftdisim::Chip> memberChip(int k) { return boards.chips[k == 0 ? 1 : k == 1 ? 2 : 0]; }
};

// One member of two chips whose settings allow no recovery.
struct StrictLadder {
    ladtest::Boards<BrennorBoard> boards{{board("0707", 2, 77)}, "TLWA", "RecoverAttemptCount=0\n"};
    // Declared after boards, so it is destroyed before the core and the descriptions it was built
    // from.
    std::unique_ptr<Mpx2LadDev> lad;
    ladtest::Recorder rec;
    int init = 0;

    StrictLadder()
    {
        // Built directly from the class instead of through the library's device list, so this
        // ladder owns its device and the settings file with the attempt count of 0 is passed by
        // path.
        lad = std::make_unique<Mpx2LadDev>(&boards.core, boards.core.dir.c_str(), nullptr,
                                           (boards.core.dir + "/brennor.ini").c_str(), boards.descriptions);
        // The result is kept for the test to assert on, since a constructor cannot stop a test.
        init = lad->initDevice();
        rec.dev = lad.get();
        lad->setEventFunc(&ladtest::Recorder::func, &rec);
    }
};

// Both ladders are created on first use and then kept for all later tests, so settings, chip
// contents and leftover faults carry over. A test that changes one of these has to put it back or
// set it again.
MainLadder* mainLadder = nullptr;
StrictLadder* strictLadder = nullptr;

// Tears the shared ladders down after the last test but before static objects are destroyed. The
// ladders go first and the simulator's reset last, because the devices still work on simulated
// boards while they close. A ladder that was not created is a null pointer, which delete accepts.
struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        delete strictLadder;
        strictLadder = nullptr;
        delete mainLadder;
        mainLadder = nullptr;
        ftdisim::reset();
    }
};
// The variable exists just to make the registration run during static initialisation. GoogleTest
// takes ownership of the environment, so it must not be deleted here.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Lives in the unnamed namespace, so it does not clash with the program's entry point. A bring-up
// that failed is not tried again: the pointer is set all the same and lad stays null, so every
// test using it fails quickly.
MainLadder& main()
{
    if (!mainLadder)
        mainLadder = new MainLadder;
    return *mainLadder;
}

// Brings the strict ladder up on first use. Once closed it is not reopened here, which makes the
// order of the tests that use it matter.
StrictLadder& strict()
{
    if (!strictLadder)
        strictLadder = new StrictLadder;
    return *strictLadder;
}

// Repeatable test values cut to 14 bits. With seed 3 the first is 3 * 104729 = 314187, and 314187
// & 0x3FFF = 2891; the next ones are 10810 and 2345, the latter after wrapping past 16383.
std::vector<uint16_t> pattern(size_t count, unsigned seed)
{
    std::vector<uint16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = uint16_t((i * 7919u + seed * 104729u) & 0x3FFF);
    return v;
}

// Reinterprets recorded bytes as 16-bit values in the host's byte order. The copy avoids reading a
// byte buffer through a wider pointer. An odd last byte is dropped: 5 bytes give 2 values.
std::vector<uint16_t> asValues(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// Counts the DAC writes a board has received since its commands were last cleared. They are
// recognised by peripheral 1, command 0 and a block that is a multiple of 33 bytes. The test for
// an empty block is needed because 0 % 33 is also 0.
size_t dacWrites(BrennorBoard& b)
{
    size_t n = 0;
    for (const Packet& p : b.commands())
        if (p.peripheral == 1 && p.command == 0 && !p.block.empty() && p.block.size() % 33 == 0)
            ++n;
    return n;
}

} // namespace

TEST(BrennorMpx2Ladder, BiasTypeAndBiasMaximumFromTheDescriptions)
{
    struct Case {
        std::vector<std::string> letters;
        double expected;
    };
    // The expected maximum is neither the highest letter nor simply the last one: an A after a B
    // keeps 200, a C after a B brings it to 0, and an A after a C raises it to 100 again. An empty
    // list gives 100, and the unknown letter x leaves the 200 of the B before it.
    const Case cases[] = {
        {{"A", "B", "A"}, 200.0}, {{"B", "C"}, 0.0}, {{"C", "A"}, 100.0}, {{}, 100.0}, {{"B", "x"}, 200.0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> descriptions;
        for (const std::string& l : c.letters)
            descriptions.push_back("Brennor Brennor TLW" + l + " LAD: 0001 A");
        EXPECT_EQ(getMaxBias(descriptions), c.expected) << descriptions.size();
    }
    // A marker value, to show that a refused description leaves the output untouched.
    std::string letter = "keep";
    EXPECT_FALSE(parseBiasType("Brennor Brennor TLWB LAD:", &letter)) << "four words";
    EXPECT_EQ(letter, "keep");
    EXPECT_FALSE(parseBiasType("Brennor Brennor TLW LAD: 1", &letter)) << "a code of three characters";
    // Leading, trailing and doubled spaces do not count as words, so this still has the five words
    // the parser needs.
    EXPECT_TRUE(parseBiasType("  Brennor  Brennor TLWB LAD: 1 ", &letter));
    EXPECT_EQ(letter, "B");
    EXPECT_EQ(getMaxBias({"Brennor Brennor TLWB LAD:"}), 100.0) << "four words leave the maximum";
}

TEST(BrennorMpx2Ladder, TheLibraryJoinsTheBoardsInDescriptionOrder)
{
    MainLadder& m = main();
    ASSERT_EQ(m.devices.size(), 1u) << m.boards.libLog();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    EXPECT_FALSE(contains(m.boards.libLog(), "not supported yet")) << m.boards.libLog();
    EXPECT_TRUE(contains(m.boards.libLog(), "Initialized Brennor device Brennor Brennor TLWA LAD: 0202 A"));
    ASSERT_EQ(lad.memberCount(), 3u);
    EXPECT_EQ(lad.member(0)->serial(), "0101");
    EXPECT_EQ(lad.member(1)->serial(), "0202");
    EXPECT_EQ(lad.member(2)->serial(), "0303");
    EXPECT_TRUE(lad.isConnected());
    EXPECT_EQ(lad.deviceType(), ZV_DEVTYPE_MPX2);

    zv::_devMpxInfo info{};
    lad.devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 5u);
    // Five chips of 256 * 256 pixels: 5 * 65536 = 327680.
    EXPECT_EQ(info.pixelCount, 327680u);
    EXPECT_EQ(info.chipType, uint32_t(ZV_CHIPTYPE_TPX));
    // All three descriptions carry the letter A, which gives 100.
    EXPECT_EQ(info.biasMax, 100.0);
    zv::_DevInfo dev{};
    lad.devInfo(&dev);
    EXPECT_EQ(dev.serial, 1u) << "several members keep serial 1";
    EXPECT_EQ(std::string(dev.name), "Brennor");
    // Valid ADC indexes are therefore 0 to 47; the test of refused indexes uses 48, the first one
    // beyond.
    EXPECT_EQ(lad.adcCount(), 48u);
    EXPECT_EQ(lad.chipsLayout(nullptr, nullptr, nullptr, nullptr), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(lad.recoverAttemptCount(), 5);

    // IDs are listed in ladder chip order, so entries 0, 2 and 4 are the first chip of member 0,
    // the one chip of member 1 and the last chip of member 2. Their wafer numbers prove the order.
    zv::StrList ids;
    lad.chipIDList(&ids);
    const std::vector<std::string> list = ids.vect();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(contains(list[0], "W0011")) << list[0];
    EXPECT_TRUE(contains(list[2], "W0022")) << list[2];
    EXPECT_TRUE(contains(list[4], "W0033")) << list[4];

    zv::IParamMgr* params = lad.parameters();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->get("DeviceSerials")->getString(), "0101 0202 0303 ");
    EXPECT_EQ(params->get("HwLibVer")->getString(), "Version 3.0 (Aug 31 2025)");
    EXPECT_EQ(params->get("PreShutterClockCount")->getI32(), 10);
    // What the members' register fields cannot hold is refused by the ladder too.
    EXPECT_EQ(params->get("PreShutterClockCount")->setI32(0x1000000), ZV_ERR_INVALID_ARG);
    // 0x1000000 is 16777216, one more than the largest 24-bit value, so the upper edge of the
    // range is tested exactly.
    EXPECT_EQ(std::string(lad.lastError()),
              "PreShutterClockCount 16777216 is out of range (0 to 16777215); the value is not taken");
    // The refused value must not have been stored, not even in the ladder's own copy of the
    // parameter.
    EXPECT_EQ(params->get("PreShutterClockCount")->getI32(), 10);
    EXPECT_FALSE(params->get("ParallelReadout")->getBOOL());
}

TEST(BrennorMpx2Ladder, MatrixAndPixelConfigurationSpanTheMembers)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    // Values are laid out chip after chip across the ladder. Member 1 owns ladder chip 2, so its
    // slice runs from value 131072 up to 196607.
    const std::vector<uint16_t> values = pattern(5 * 65536, 3);
    ASSERT_EQ(lad.writeMatrix(values.data(), values.size(), false), 0) << lad.lastError();
    // Each member holds its own slice.
    EXPECT_EQ(std::vector<uint16_t>(lad.member(1)->matrixBackup().data, lad.member(1)->matrixBackup().data + 65536),
              std::vector<uint16_t>(values.begin() + 2 * 65536, values.begin() + 3 * 65536));
    // Filled with ones, so a read that reports success without writing the buffer cannot pass the
    // comparison.
    std::vector<uint16_t> back(values.size(), 1);
    ASSERT_EQ(lad.readMatrix(back.data(), back.size(), false), 0) << lad.lastError();
    EXPECT_EQ(back, values);

    // One byte per pixel for the whole ladder. The configuration is checked by reading the matrix
    // back, which shows what setPixelCfg really wrote to the chips.
    std::vector<uint8_t> cfg(5 * 65536, 0);
    ASSERT_EQ(lad.setPixelCfg(cfg.data(), cfg.size()), 0) << lad.lastError();
    ASSERT_EQ(lad.readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back, std::vector<uint16_t>(5 * 65536, 0x2000)) << "the Timepix form of a zero byte";

    zv::IData* frame = lad.lastData();
    ASSERT_NE(frame, nullptr);
    auto* mpx = dynamic_cast<zv::IMpxFrame*>(frame);
    ASSERT_NE(mpx, nullptr);
    EXPECT_EQ(mpx->width(), 5u * 256);
    EXPECT_EQ(mpx->height(), 256u);
    // The frame returned by lastData is released by its receiver. mpx points to the same object
    // and must not be used after this.
    frame->destroy();
}

TEST(BrennorMpx2Ladder, RefusedIndexesAndSizesSendNothing)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    // Earlier tests left commands in the logs; clearing them makes the check at the end cover just
    // the refused calls.
    for (auto& b : m.boards.boards)
        b->clearCommands();
    // The ladder takes 14 DACs per chip, 70 in all. The two buffers below are each one element
    // short of 327680, the smallest possible shortfall.
    std::vector<uint16_t> dacs(5 * 14, 100);
    std::vector<uint16_t> shortMatrix(5 * 65536 - 1, 0);
    std::vector<uint8_t> shortCfg(5 * 65536 - 1, 0);
    double analog = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        std::string message;
    };
    // Index 5 is the first one past the last chip. Index -2 is reported as 4294967294, its
    // unsigned 32-bit form, while -1 is not refused as an index because it stands for all chips;
    // that case fails on the count, 69 instead of 70. A null configuration is reported as size 0
    // whatever size was passed.
    const std::vector<Case> cases = {
        {"DACs of an unowned chip", [&] { return lad.setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), 5, 0, 0, 0, 0); },
         1, "Invalid chip index: 5"},
        {"DACs of a negative chip", [&] { return lad.setDacs(dacs.data(), uint32_t(dacs.size()), -2); }, 1,
         "Invalid chip index: 4294967294"},
        {"too few DACs", [&] { return lad.setDacs(dacs.data(), uint32_t(dacs.size() - 1), -1); }, ZV_ERR_INVALID_ARG,
         "Invalid DAC count (69 values for 70 needed)"},
        {"analog value of an unowned chip", [&] { return lad.analogValue(5, &analog); }, 1, "Invalid chip index: 5"},
        {"ADC 48", [&] { return int(lad.adcValue(48)); }, ZV_ERR_INVALID_ARG, "Invalid ADC index."},
        {"a matrix one short", [&] { return lad.writeMatrix(shortMatrix.data(), shortMatrix.size(), false); }, 1,
         "Invalid size for matrix (327679 < 327680)"},
        {"a read one short", [&] { return lad.readMatrix(shortMatrix.data(), shortMatrix.size(), false); }, 1,
         "Invalid size for matrix (327679 < 327680)"},
        {"a configuration one short", [&] { return lad.setPixelCfg(shortCfg.data(), shortCfg.size()); },
         ZV_ERR_INVALID_ARG, "Invalid size for pixel configuration (327679 < 327680)"},
        {"no configuration", [&] { return lad.setPixelCfg(nullptr, 5 * 65536); }, ZV_ERR_INVALID_ARG,
         "Invalid size for pixel configuration (0 < 327680)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        // Read straight after its own call, because the next refused call replaces the text.
        EXPECT_EQ(std::string(lad.lastError()), c.message) << c.what;
    }
    // adcValue has no separate status: the error code itself comes back as the double.
    EXPECT_EQ(lad.adcValue(48), double(ZV_ERR_INVALID_ARG));
    for (auto& b : m.boards.boards)
        EXPECT_TRUE(b->commands().empty());
}

TEST(BrennorMpx2Ladder, DacsOfOneChipGoOnlyToItsOwnerWithItsSlice)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    // Values 1 to 70, all different, so a slice taken from a wrong offset is noticed.
    std::vector<uint16_t> dacs(5 * 14);
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t(i + 1);
    for (int k = 0; k < 3; ++k)
        m.memberBoard(k).clearCommands();
    // Ladder chip 3 is local chip 0 of the third member; its slice starts after three chips.
    ASSERT_EQ(lad.setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), 3, 0, 0, 0, 0), 0) << lad.lastError();
    EXPECT_EQ(dacWrites(m.memberBoard(0)), 0u);
    EXPECT_EQ(dacWrites(m.memberBoard(1)), 0u);
    EXPECT_GE(dacWrites(m.memberBoard(2)), 1u);
    // The member keeps its whole slice, 2 * 14 = 28 values for both its chips, although one chip
    // was addressed. Three chips come before it, so the slice starts at index 3 * 14 = 42 and
    // holds the values 43 to 70.
    const Buffer<uint16_t>& kept = lad.member(2)->dacBackup();
    ASSERT_EQ(kept.size, 28u);
    EXPECT_EQ(std::vector<uint16_t>(kept.data, kept.data + kept.size),
              std::vector<uint16_t>(dacs.begin() + 42, dacs.end()));

    // All chips: every member, each with its own slice.
    ASSERT_EQ(lad.setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0) << lad.lastError();
    for (int k = 0; k < 3; ++k)
        EXPECT_GE(dacWrites(m.memberBoard(k)), 1u) << k;
    // Two chips come before member 1, so its first DAC is entry 2 * 14 = 28, whose value is 29.
    EXPECT_EQ(lad.member(1)->dacBackup().data[0], dacs[28]);
}

TEST(BrennorMpx2Ladder, SeriesOverMembersWithTheirOwnLatency)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    const std::vector<uint16_t> values = pattern(5 * 65536, 4);
    ASSERT_EQ(lad.writeMatrix(values.data(), values.size(), false), 0);
    std::vector<uint16_t> expected(values.size());
    // The reference is read through the ladder with the same flag as in the other series tests, so
    // it has the form in which frames are delivered and can be compared value by value.
    ASSERT_EQ(lad.readMatrix(expected.data(), expected.size(), true), 0);
    for (const bool parallel : {false, true}) {
        lad.parameters()->get("ParallelReadout")->setBOOL(parallel);
        m.rec.reset();
        ASSERT_EQ(lad.startAcquisition(3, 0.01), 0) << lad.lastError();
        EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << parallel;
        // One event 1 per frame, numbered from 0, and then the closing event 2. A lost, doubled or
        // reordered frame would change this list.
        EXPECT_EQ(m.rec.codes(), (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
        // Three frames give four busy periods, each a 1 followed by a 0, and the last entry leaves
        // the ladder idle.
        EXPECT_EQ(m.rec.busy(), (std::vector<long>{1, 0, 1, 0, 1, 0, 1, 0}));
        ASSERT_EQ(m.rec.frames.size(), 3u);
        for (const auto& f : m.rec.frames)
            EXPECT_EQ(asValues(f), expected) << "parallel " << parallel;
        EXPECT_FALSE(lad.isBusy());
        EXPECT_FALSE(lad.isRunning());
    }
    // The ladder is shared, and tests that do not set the readout themselves expect the serial
    // one.
    lad.parameters()->get("ParallelReadout")->setBOOL(false);
}

TEST(BrennorMpx2Ladder, ALostEndPacketIsRecoveredAndTheFrameRepeated)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    {
        // The simulated board works on its own threads, so its fault counters are changed under
        // its lock.
        std::lock_guard<std::recursive_mutex> hold(m.memberBoard(2).lock());
        m.memberBoard(2).dropEndPackets = 1;
    }
    m.rec.reset();
    ASSERT_EQ(lad.startAcquisition(2, 0.01), 0) << lad.lastError();
    EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED}));
    // The same list as for a series without a fault: the repeated frame keeps its index and is
    // delivered once.
    EXPECT_EQ(m.rec.codes(), (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {2, 0}}));
    EXPECT_TRUE(contains(m.boards.libLog(), "Reconnecting device Brennor Brennor TLWA LAD: 0303 A ..."))
        << m.boards.libLog();
    EXPECT_TRUE(contains(m.boards.libLog(), "Device Brennor Brennor TLWA LAD: 0303 A reported error: Acquisition timeout"));
}

TEST(BrennorMpx2Ladder, AFailedReadIsRepeatedInBothReadouts)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    for (const bool parallel : {false, true}) {
        lad.parameters()->get("ParallelReadout")->setBOOL(parallel);
        {
            std::lock_guard<std::recursive_mutex> hold(m.memberBoard(0).lock());
            // The preparation's erase reads the matrix once before the first frame.
            m.memberBoard(0).truncateReadouts = 2;
        }
        m.rec.reset();
        ASSERT_EQ(lad.startAcquisition(2, 0.01), 0) << lad.lastError();
        EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << parallel;
        // The frame whose read failed is taken again, so the count requested is still reached and
        // no partial frame is delivered.
        EXPECT_EQ(m.rec.frames.size(), 2u);
        EXPECT_TRUE(contains(m.boards.libLog(), "Reading matrix from devices failed, reattempting acq."));
    }
    lad.parameters()->get("ParallelReadout")->setBOOL(false);
}

// A stop whose end packet comes behind another board's packet: the member's next reply (the
// frame's readout) comes behind another one too, so the frame in progress is not its
// exposure's and is not delivered; the next series is exact.
TEST(BrennorMpx2Ladder, AStopMetByForeignRepliesDeliversNoFrameOfItsExposure)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    if (!lad.isConnected())
        ASSERT_EQ(lad.initDevice(), 0) << lad.lastError();
    std::vector<uint16_t> expected(5 * 65536);
    ASSERT_EQ(lad.readMatrix(expected.data(), expected.size(), true), 0) << lad.lastError();
    const std::shared_ptr<ftdisim::Chip> chip = m.memberChip(0);
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        lad.parameters()->get("ParallelReadout")->setBOOL(parallel);
        ftdisim::Faults foreign;
        // Two foreign packets: one goes ahead of the stop's end packet, the other ahead of the
        // frame's readout.
        foreign.foreignReplies = 2;
        chip->armFaults({0x55, 0x02, 0x05, 0x02}, foreign, 0);
        // The exposure count before the series tells when the new exposure has begun. The stop has
        // to fall inside the 0.6 s exposure, so the loop below polls every 2 ms and gives up after
        // 15 s instead of hanging.
        const int before = m.memberBoard(0).exposures();
        m.rec.reset();
        ASSERT_EQ(lad.startAcquisition(1, 0.6), 0) << lad.lastError();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (m.memberBoard(0).exposures() <= before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(lad.stopAcquisition(), 0);
        EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_ABORTED}));
        // Without this check the test could pass with the foreign packets never sent.
        EXPECT_TRUE(chip->faultsFired());
        EXPECT_EQ(m.rec.codes(), (std::vector<std::pair<uint32_t, long>>{{ZV_HWEVT_ACQ_ABORTED, 0}}));
        // Default faults also mean no reply delay. That suits this member, whose board was set up
        // with a latency of 0.
        chip->setFaults(ftdisim::Faults());

        m.rec.reset();
        ASSERT_EQ(lad.startAcquisition(2, 0.01), 0) << lad.lastError();
        EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << lad.lastError();
        ASSERT_EQ(m.rec.frames.size(), 2u);
        for (const auto& f : m.rec.frames)
            EXPECT_EQ(asValues(f), expected);
    }
    lad.parameters()->get("ParallelReadout")->setBOOL(false);
}

TEST(BrennorMpx2Ladder, AShortBufferOrAFrameNeverTakenHoldsNothing)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    ladtest::expectSeriesNotHeldByTheCore<uint16_t>(*m.lad, m.rec, 5 * 65536);
}

TEST(BrennorMpx2Ladder, ThreadsThatCannotBeCreated)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    m.rec.reset();
    // The very next thread creation fails, which is the series' own thread. The failure must come
    // back from startAcquisition alone: no event is sent and the ladder is not left busy.
    ladtest::failAfter = 0;
    ladtest::failCount = 1;
    EXPECT_EQ(lad.startAcquisition(2, 0.01), ZV_ERR_OPERATION_FAILED);
    EXPECT_EQ(std::string(lad.lastError()), "Cannot start the acquisition thread (-1018)");
    EXPECT_FALSE(lad.isBusy());
    EXPECT_FALSE(lad.isRunning());
    EXPECT_TRUE(m.rec.events.empty());

    // The parallel readout does not wait for a reader that never started.
    lad.parameters()->get("ParallelReadout")->setBOOL(true);
    // The first creation succeeds and the second fails. Readers are started in member order, so
    // member 0 has its reader and the error names member 1, serial 0202. The call must still
    // return.
    ladtest::failAfter = 1;
    ladtest::failCount = 1;
    EXPECT_EQ(lad.readMatrixesFromDevices(), ZV_ERR_OPERATION_FAILED);
    EXPECT_TRUE(contains(lad.lastError(), "Cannot start the reading thread of device Brennor Brennor TLWA LAD: 0202 A"))
        << lad.lastError();
    // Disarmed before the next series, which needs threads of its own.
    ladtest::failCount = 0;
    lad.parameters()->get("ParallelReadout")->setBOOL(false);
    // The ladder still runs series afterwards.
    ASSERT_EQ(lad.startAcquisition(1, 0.01), 0) << lad.lastError();
    EXPECT_EQ(m.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED}));
}

TEST(BrennorMpx2Ladder, WithoutRecoveryAFailureEndsTheSeriesWithEventFourOnly)
{
    StrictLadder& s = strict();
    ASSERT_EQ(s.init, 0) << s.lad->lastError();
    Mpx2LadDev& lad = *s.lad;
    EXPECT_EQ(lad.recoverAttemptCount(), 0);
    zv::_DevInfo dev{};
    lad.devInfo(&dev);
    // The serial text 0707 is read as a decimal number; the leading zero does not make it octal.
    EXPECT_EQ(dev.serial, 707u) << "a single member gives its serial";
    EXPECT_EQ(lad.chipCount(), 2u);

    BrennorBoard& b = *s.boards.boards[0];
    struct Case {
        const char* what;
        std::function<void()> fault;
    };
    // The read case needs a count of 2 because the erase during preparation uses up the first
    // truncated readout, and the second hits the first frame.
    const Case cases[] = {
        {"a lost end packet", [&] { b.dropEndPackets = 1; }},
        {"a failed read", [&] { b.truncateReadouts = 2; }},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::recursive_mutex> hold(b.lock());
            c.fault();
        }
        s.rec.reset();
        ASSERT_EQ(lad.startAcquisition(3, 0.01), 0) << c.what;
        // Three frames were asked for, but with no attempts allowed the first failure closes the
        // series.
        EXPECT_EQ(s.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FAILED})) << c.what;
        EXPECT_TRUE(s.rec.frames.empty()) << c.what;
        EXPECT_FALSE(lad.isBusy());
        {
            std::lock_guard<std::recursive_mutex> hold(b.lock());
            b.dropEndPackets = 0;
            b.truncateReadouts = 0;
        }
        // This ladder does not recover by itself, so the test does it before the next case. The
        // order matters: first the fault counters are zeroed, then stale replies are dropped, and
        // then the member is recovered; otherwise the recovery could meet the old fault or an old
        // reply.
        s.boards.chips[0]->clearReplies();
        lad.member(0)->recoverDevice();
    }
}

// A board fault at a series' first frame on one member (set as its start command reaches that
// board) fails at most that series, with its reason; once the fault is over, late replies and
// all, the next series gives every frame with the chips' values at once, in both readouts.
TEST(BrennorMpx2Ladder, EveryBoardFaultAtTheFirstFrameOfAMemberFailsOnlyItsSeries)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    const std::vector<uint16_t> values = pattern(5 * 65536, 6);
    ASSERT_EQ(lad.writeMatrix(values.data(), values.size(), false), 0);
    std::vector<uint16_t> expected(values.size());
    ASSERT_EQ(lad.readMatrix(expected.data(), expected.size(), true), 0);
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    // The first member in the serial readout, the slow one in the parallel readout.
    for (const bool parallel : {false, true}) {
        lad.parameters()->get("ParallelReadout")->setBOOL(parallel);
        for (const int member : {parallel ? 1 : 0}) {
            for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
                SCOPED_TRACE(std::string(c.what) + (parallel ? ", parallel" : ", serial") + ", member " +
                             std::to_string(member));
                const std::shared_ptr<ftdisim::Chip> chip = m.memberChip(member);
                ftdisim::Faults f = c.faults;
                // A fault set replaces all of the chip's fault settings, including its reply
                // delay. Carrying the delay over keeps the slow member slow during the fault, and
                // the same is done for the quiet set afterwards.
                f.replyDelayMs = chip->faults().replyDelayMs;
                m.rec.reset();
                chip->armFaults(start, f);
                ASSERT_EQ(lad.startAcquisition(2, 0.01), 0) << lad.lastError();
                const std::vector<uint32_t> closing = m.rec.waitEnd(60);
                // Exactly one closing event is required, but not which one: some faults may be
                // recovered from, so the series can finish or fail. A failure must give its
                // reason.
                ASSERT_EQ(closing.size(), 1u);
                EXPECT_TRUE(chip->faultsFired());
                if (closing[0] == ZV_HWEVT_ACQ_FAILED) {
                    EXPECT_NE(std::string(lad.lastError()), "") << "a failure without its reason";
                }
                // The fault is over; what the board held back arrives now.
                ftdisim::Faults quiet;
                quiet.replyDelayMs = f.replyDelayMs;
                chip->setFaults(quiet);
                m.rec.reset();
                ASSERT_EQ(lad.startAcquisition(3, 0.01), 0) << lad.lastError();
                EXPECT_EQ(m.rec.waitEnd(60), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << lad.lastError();
                EXPECT_EQ(m.rec.codes(), (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
                ASSERT_EQ(m.rec.frames.size(), 3u);
                // differences returns an empty text for equal frames, so a mismatch is described
                // in the failure message instead of printing 327680 values.
                for (size_t k = 0; k < m.rec.frames.size(); ++k)
                    EXPECT_EQ(brennortest::differences(asValues(m.rec.frames[k]), expected), "") << "frame " << k;
            }
        }
    }
    lad.parameters()->get("ParallelReadout")->setBOOL(false);
}

// The fault campaign of the Medipix2 ladder, serial or parallel readout: every fault kind on
// its first member and on its slow one (see ladtest::runLadderCampaign).
void runMpx2LadderCampaign(bool parallel, ftdisim::FaultPoint point)
{
    MainLadder& m = main();
    ASSERT_NE(m.lad, nullptr);
    Mpx2LadDev& lad = *m.lad;
    // Closed by a test before (the ladder is shared): brought up again.
    if (!lad.isConnected())
        ASSERT_EQ(lad.initDevice(), 0) << lad.lastError();
    lad.parameters()->get("ParallelReadout")->setBOOL(parallel);
    // The tag each member's exposures must carry, with -1 for none. Atomic because the campaign
    // sets it while the boards read it in their exposure hooks.
    std::atomic<int> forced[3] = {{-1}, {-1}, {-1}};
    // Undoes the changes to the shared ladder on every way out, including a fatal assertion. It is
    // declared after forced and so destroyed before it: the hooks, which refer to forced, are
    // removed while it still exists. Taking each board's lock keeps a hook from being removed
    // while the board is using it.
    struct Quiet {
        MainLadder& m;
        ~Quiet()
        {
            m.lad->parameters()->get("ParallelReadout")->setBOOL(false);
            for (int k = 0; k < 3; ++k) {
                std::lock_guard<std::recursive_mutex> hold(m.memberBoard(k).lock());
                m.memberBoard(k).onExposure = nullptr;
            }
        }
    } quiet{m};
    for (int k = 0; k < 3; ++k) {
        std::lock_guard<std::recursive_mutex> hold(m.memberBoard(k).lock());
        m.memberBoard(k).onExposure = [&forced, k](int n, BrennorBoard& b) {
            // With no forced tag the exposure number decides, modulo 8: exposure 10 gets tag 2, so
            // consecutive exposures differ and a frame can be told from the one before.
            const int tag = forced[k] >= 0 ? int(forced[k]) : n % 8;
            // Each chip gets its own seed: members start at 1, 11 and 21, and the seed rises by
            // one per chip, so member 2 uses 21 and 22. Data from the wrong chip then cannot
            // match.
            uint8_t seed = uint8_t(1 + 10 * k);
            for (auto& module : b.modules)
                for (auto& chip : module.chips) {
                    chip.pixels.resize(BrennorBoard::kChipBlock);
                    for (size_t i = 0; i < chip.pixels.size(); ++i)
                        chip.pixels[i] = uint8_t(ladtest::tagPixel(i, seed, tag, 251));
                    ++seed;
                }
        };
    }
    ladtest::CampaignLadder l;
    // Pushed in member order, so index k means the same board in chips, exposures, force and
    // forced.
    for (int k = 0; k < 3; ++k)
        l.chips.push_back(m.memberChip(k));
    l.faulted = {0, 1};
    ladtest::driveDevice(l, lad);
    l.reset = [&] { m.rec.reset(); };
    l.waitDone = [&](double seconds) { return !m.rec.waitEnd(seconds).empty(); };
    l.events = [&] { return m.rec.codes(); };
    // Copies the frames under the recorder's lock, since the series adds to them from another
    // thread, and turns the bytes into 16-bit values.
    l.frames = [&] {
        std::lock_guard<std::mutex> hold(m.rec.mutex);
        std::vector<std::vector<uint16_t>> out;
        for (const auto& bytes : m.rec.frames)
            out.push_back(asValues(bytes));
        return out;
    };
    l.exposures = [&](size_t k) { return m.memberBoard(int(k)).exposures(); };
    // A negative tag returns the member to counting by exposure number.
    l.force = [&](size_t k, int tag) { forced[k] = tag; };
    // The callbacks refer to local variables, so the campaign has to be over when this call
    // returns.
    ladtest::runLadderCampaign(l, point);
}

// Two fixtures without content of their own; they give the serial and the parallel readout
// separate suite names over the same fault points.
class Mpx2LadderCampaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};
class Mpx2ParallelLadderCampaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};

TEST_P(Mpx2LadderCampaign, EveryFaultKindOnAMember)
{
    runMpx2LadderCampaign(false, GetParam());
}

TEST_P(Mpx2ParallelLadderCampaign, EveryFaultKindOnAMember)
{
    runMpx2LadderCampaign(true, GetParam());
}

// GoogleTest registers parameterised tests when it is initialised, after the plain tests, so by
// default the campaigns run last, even after the closing test below. That test closes the strict
// ladder, while the campaigns use the main one.
INSTANTIATE_TEST_SUITE_P(Points, Mpx2LadderCampaign, ladtest::campaignPoints(), ladtest::campaignPointName);
INSTANTIATE_TEST_SUITE_P(Points, Mpx2ParallelLadderCampaign, ladtest::campaignPoints(), ladtest::campaignPointName);

// Must stay behind the other test that uses the strict ladder: nothing opens it again after this.
TEST(BrennorMpx2Ladder, CallsAfterCloseReachNoMember)
{
    StrictLadder& s = strict();
    Mpx2LadDev& lad = *s.lad;
    EXPECT_EQ(lad.closeDevice(), 0);
    EXPECT_FALSE(lad.isConnected());
    EXPECT_EQ(lad.memberCount(), 0u);
    std::vector<uint16_t> dacs(28, 1), matrix(2 * 65536);
    double value = 0;
    // A closed ladder has no chips, so even index 0 is out of range.
    EXPECT_EQ(lad.analogValue(0, &value), 1);
    EXPECT_EQ(std::string(lad.lastError()), "Invalid chip index: 0");
    EXPECT_EQ(lad.setMpx2Dacs(dacs.data(), 28, 0, 0, 0, 0, 0), 1);
    // Index -1 names no single chip, so it passes the index check and is refused with the
    // connection message instead.
    EXPECT_EQ(lad.setDacs(dacs.data(), 28, -1), 1);
    EXPECT_EQ(std::string(lad.lastError()), "Device not connected");
    EXPECT_EQ(lad.readMatrix(matrix.data(), matrix.size(), true), 1);
    EXPECT_EQ(lad.writeMatrix(matrix.data(), matrix.size(), true), 1);
    EXPECT_EQ(lad.startAcquisition(1, 0.01), 1);
    EXPECT_EQ(lad.adcValue(0), double(ZV_ERR_INVALID_ARG));
    // Unlike reading and writing the matrix, erasing a closed ladder reports success.
    EXPECT_EQ(lad.eraseMatrix(), 0);
    EXPECT_EQ(lad.closeDevice(), 0) << "harmless twice";
}
