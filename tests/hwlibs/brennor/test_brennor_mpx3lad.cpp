// The Brennor Medipix3 ladder over simulated boards: the library builds it from the Medipix3
// boards its settings name, the chip numbering and bias limits taken from the members, DACs of
// one chip, the trigger set-up of the members (the first one the master), series in which
// every member runs its own thread with its own reply latency, and seeded failures: a member
// whose stream goes missing, a member or ladder thread that cannot be created, a buffer one
// short, a frame never taken, and calls after closing. Bring-up takes seconds per board, so
// one ladder is brought up and shared (the program runs as one test).
#include "boardfaults.h"
#include <gtest/gtest.h>

#include "brennormpx3board.h"
#include "ladcampaign.h"
#include "ladrig.h"
#include "mpx3laddev.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorMpx3Board;
using ftdisim::Packet;
using Model = ladtest::BoardModel<BrennorMpx3Board>;

namespace {

// Two members: two channels of one chip each, then one channel of one chip answering late.
struct Ladder {
    // Each entry gives a serial, the reply latency (the second board answers with 20, the first
    // with 0) and a set-up step that runs on the simulated board. The chips add up to three:
    // ladder chips 0 and 1 are the first board's two channels, chip 2 is the second board's single
    // one.
    ladtest::Boards<BrennorMpx3Board> boards{
        {{"0505", 0,
          [](BrennorMpx3Board& b) {
              b.setChannel(0, 1, 0x11, 501);
              b.setChannel(1, 1, 0x12, 502);
              b.cpu.present = false;
          }},
         {"0606", 20,
          [](BrennorMpx3Board& b) {
              b.setChannel(0, 1, 0x21, 601);
              b.cpu.present = false;
          }}},
        "M3WA", "Module2=0\nModule3=0\nModule4=0\n"};
    std::vector<zv::IHwDev*> devices;
    // Stays null unless the library lists exactly one device and that device is a Mpx3LadDev. The
    // constructor reports nothing itself, so each test has to assert on this pointer before it
    // uses the ladder.
    Mpx3LadDev* lad = nullptr;
    ladtest::Recorder rec;

    Ladder()
    {
        devices = boards.open();
        if (devices.size() == 1)
            lad = dynamic_cast<Mpx3LadDev*>(devices[0]);
        if (lad) {
            rec.dev = lad;
            lad->setEventFunc(&ladtest::Recorder::func, &rec);
        }
    }
    BrennorMpx3Board& board(int k) { return *boards.boards[k]; }
};

// Created by the first lad() call and released by Cleanup. Whatever a test leaves set on the
// device or the boards is still there for the next test.
Ladder* ladder = nullptr;

// Runs once, after the last test. The ladder goes before the simulator is reset, so the devices
// still find their simulated chips while they close. If no test asked for the ladder, the delete
// acts on null and does nothing.
struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        delete ladder;
        ladder = nullptr;
        ftdisim::reset();
    }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

Ladder& lad()
{
    if (!ladder)
        ladder = new Ladder;
    return *ladder;
}

// Gives 65536 values per chip, from 0 to 4094. With seed 5, index 0 gives 5 and index 1 gives
// (2654435761 + 5) % 4095 = 3531, so neighbours differ widely and a shifted or swapped chip shows
// up. The unsigned product may wrap, which is well defined and gives the same pattern on every
// run.
std::vector<uint32_t> pattern(size_t chips, uint32_t seed)
{
    std::vector<uint32_t> v(chips * 65536);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (uint32_t(i) * 2654435761u + seed) % 4095;
    return v;
}

// Frames are recorded as bytes. Copying them, instead of casting the pointer, avoids any question
// of alignment or aliasing. The division drops a trailing part of fewer than four bytes, so a
// frame of the wrong length still differs in size from the expected vector.
std::vector<uint32_t> asValues(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

} // namespace

TEST(BrennorMpx3Ladder, TheLibraryJoinsTheMedipix3Boards)
{
    Ladder& l = lad();
    ASSERT_EQ(l.devices.size(), 1u) << l.boards.libLog();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    EXPECT_EQ(d.deviceType(), ZV_DEVTYPE_MPX3);
    ASSERT_EQ(d.memberCount(), 2u);
    EXPECT_EQ(d.member(0)->serialNum(), "0505");
    EXPECT_EQ(d.chipCount(), 3u);
    zv::_devMpxInfo info{};
    d.devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 3u);
    EXPECT_EQ(info.pixelCount, 3u * 65536);
    EXPECT_EQ(info.chipType, uint32_t(ZV_CHIPTYPE_MPX3));
    EXPECT_EQ(info.supportedAcqModes, 0x23u);
    // The limits are compared with what the first member reports, not with a fixed number, so the
    // check still holds if the board's bias range changes.
    zv::_devMpxInfo first{};
    d.member(0)->devMpxInfo(&first);
    EXPECT_EQ(info.biasMax, first.biasMax) << "the members' limits replace the descriptions'";
    zv::_devMpx3Info mpx3{};
    d.devMpx3Info(&mpx3);
    EXPECT_EQ(mpx3.maxPulseCount, 1000u);
    EXPECT_EQ(d.adcCount(), 32u);
    EXPECT_EQ(d.chipsLayout(nullptr, nullptr, nullptr, nullptr), ZV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(d.setExtDac(0, 0, 1.0), ZV_ERR_NOT_SUPPORTED);
    zv::StrList ids;
    d.chipIDList(&ids);
    EXPECT_EQ(ids.size(), 3u);
    // The list has a blank after each serial, the last one included.
    EXPECT_EQ(d.parameters()->get("DeviceSerials")->getString(), "0505 0606 ");
    EXPECT_EQ(d.parameters()->get("TdiRowCount")->getI32(), 1);
}

TEST(BrennorMpx3Ladder, MatrixDacsAndRefusedIndexes)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    const std::vector<uint32_t> values = pattern(3, 5);
    // writeMatrix takes a non-const pointer, so it gets a copy and the comparison below rests on
    // values the call could not touch.
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(d.writeMatrix(copy.data(), copy.size(), true), 0) << d.lastError();
    // The filler 0xDEAD is 57005, above the pattern's largest value of 4094, so a pixel that
    // readMatrix leaves alone cannot pass for a right one.
    std::vector<uint32_t> back(values.size(), 0xDEAD);
    ASSERT_EQ(d.readMatrix(back.data(), back.size(), true), 0) << d.lastError();
    EXPECT_EQ(back, values);

    // Ladder chip 2 is the second member's only chip: only its board gets DACs, the second
    // member's slice.
    std::vector<uint16_t> dacs(3 * 27);
    // Each DAC holds its own index. With 27 DACs a chip, ladder chip 2 owns the values 54 to 80,
    // and a slice taken from the wrong place is visible at once.
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t(i);
    // The boards are shared and may have recorded DAC blocks before this test, so the records are
    // emptied under each board's lock before the one write that counts.
    for (int k = 0; k < 2; ++k) {
        std::lock_guard<std::recursive_mutex> hold(l.board(k).lock());
        for (auto& c : l.board(k).channels)
            c.dacBlocks.clear();
    }
    // The whole ladder's 81 values are passed even though one chip is addressed; the last argument
    // picks the chip that receives its part.
    ASSERT_EQ(d.setDacs(dacs.data(), uint32_t(dacs.size()), 2), 0) << d.lastError();
    EXPECT_TRUE(l.board(0).channels[0].dacBlocks.empty());
    EXPECT_TRUE(l.board(0).channels[1].dacBlocks.empty());
    ASSERT_EQ(l.board(1).channels[0].dacBlocks.size(), 1u);
    // The expected block comes from the device's own encoder, so this checks which slice reaches
    // which board, not the encoding itself. The offset 54 is 2 chips x 27 DACs.
    uint8_t expected[Mpx3Dev::kDacBlock];
    Mpx3Dev::dacBlock(dacs.data() + 54, expected);
    EXPECT_EQ(l.board(1).channels[0].dacBlocks[0], std::vector<uint8_t>(expected, expected + Mpx3Dev::kDacBlock));

    // A configuration takes 131072 bytes a chip, two for each pixel. Three chips need 393216, and
    // this buffer has 393215.
    std::vector<uint8_t> shortCfg(3 * 131072 - 1);
    double value = 0;
    // The calls are wrapped in functions so that the table only describes them. They run one at a
    // time in the loop below, where the message can be read straight after its own call.
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        std::string message;
    };
    // The table also pins which code goes with which refusal. Chip indexes out of range and a
    // short matrix read give 1, while short DAC and configuration buffers and a bad ADC index give
    // ZV_ERR_INVALID_ARG. Callers that tell the two apart depend on this mix.
    const std::vector<Case> cases = {
        {"DACs of an unowned chip", [&] { return d.setDacs(dacs.data(), uint32_t(dacs.size()), 3); }, 1,
         "Invalid chip index: 3"},
        {"too few DACs", [&] { return d.setDacs(dacs.data(), 80, -1); }, ZV_ERR_INVALID_ARG,
         "Invalid DAC count (80 values for 81 needed)"},
        {"sense DAC of an unowned chip", [&] { return d.senseDac(7, 1); }, 1, "Invalid chip index: 7"},
        {"analog value of an unowned chip", [&] { return d.analogValue(3, &value); }, 1, "Invalid chip index: 3"},
        {"ADC 32", [&] { return int(d.adcValue(32)); }, ZV_ERR_INVALID_ARG, "Invalid ADC index."},
        {"a read one short", [&] { return d.readMatrix(back.data(), back.size() - 1, true); }, 1,
         "Invalid size for matrix (196607 < 196608)"},
        {"a configuration one short", [&] { return d.setPixelCfg(shortCfg.data(), shortCfg.size()); },
         ZV_ERR_INVALID_ARG, "Invalid size for pixel configuration (393215 < 393216)"},
    };
    for (const Case& c : cases) {
        // The call comes first and lastError after it, because the next refused call puts its own
        // message there.
        EXPECT_EQ(c.call(), c.code) << c.what;
        EXPECT_EQ(std::string(d.lastError()), c.message) << c.what;
    }
}

TEST(BrennorMpx3Ladder, SeriesJoinTheMembersFrames)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    const std::vector<uint32_t> values = pattern(3, 9);
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(d.writeMatrix(copy.data(), copy.size(), true), 0);
    struct Case {
        uint32_t frames;
        double time;
    };
    // Short frames, frames longer than half a second, and a series of no frames. The last one
    // still has to run through to its finished event, with nothing announced before it.
    for (const Case& c : {Case{3, 0.01}, Case{2, 0.6}, Case{0, 0.01}}) {
        l.rec.reset();
        ASSERT_EQ(d.startAcquisition(c.frames, c.time), 0) << d.lastError();
        EXPECT_EQ(l.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << c.frames;
        // For two frames the full record is data ready 0, data ready 1, finished 0. Comparing
        // whole lists also catches a repeated, reordered or extra event, which counting would let
        // through.
        std::vector<std::pair<uint32_t, long>> expected;
        for (uint32_t k = 0; k < c.frames; ++k)
            expected.emplace_back(ZV_HWEVT_DATA_READY, long(k));
        expected.emplace_back(ZV_HWEVT_ACQ_FINISHED, 0);
        EXPECT_EQ(l.rec.codes(), expected);
        // The device reports busy once and idle once for the whole series, not for each frame, and
        // does so for an empty series too.
        EXPECT_EQ(l.rec.busy(), (std::vector<long>{1, 0}));
        ASSERT_EQ(l.rec.frames.size(), c.frames);
        // Each frame must equal the matrix written before the loop. The second member answers
        // later than the first, so this also shows that its part lands behind the first member's
        // two chips.
        for (const auto& f : l.rec.frames)
            EXPECT_EQ(asValues(f), values);
        EXPECT_FALSE(d.isRunning());
    }
}

TEST(BrennorMpx3Ladder, TheFirstMemberIsTheTriggerMaster)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    zv::IParamMgr* p = d.parameters();
    // The settings are made on the ladder's own parameters. The checks after the start read them
    // from the members, because it is the start that has to hand them on.
    p->get("Synced")->setBOOL(true);
    p->get("TriggerOutLevel")->setByte(1);
    p->get("TriggerStg")->setByte(2);
    p->get("TdiRowCount")->setI32(4);
    l.rec.reset();
    // Synced: every member waits for a hardware start, which the simulator never gives.
    ASSERT_EQ(d.startAcquisition(2, 0.05), 0) << d.lastError();
    for (int k = 0; k < 2; ++k) {
        zv::IParamMgr* own = d.member(size_t(k))->parameters();
        EXPECT_TRUE(own->get("TriggerWaitForReady")->getBOOL()) << k;
        EXPECT_EQ(own->get("TriggerMaster")->getBOOL(), k == 0);
        // The stage set on the ladder, 2, goes to the master alone; the other member is given 1.
        // The output level and the row count are the same for both.
        EXPECT_EQ(own->get("TriggerStg")->getByte(), k == 0 ? 2 : 1);
        EXPECT_EQ(own->get("TriggerOutLevel")->getByte(), 1);
        EXPECT_EQ(own->get("TdiRowCount")->getI32(), 4);
        EXPECT_EQ(d.member(size_t(k))->hwTriggerMode(), 1u);
    }
    // Two frames of 0.05 s would be over well within 300 ms. A member that ran freely instead of
    // waiting would have delivered by now, so the empty frame list below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(d.stopAcquisition(), 0);
    EXPECT_EQ(l.rec.waitEnd(10), std::vector<uint32_t>({ZV_HWEVT_ACQ_ABORTED}));
    EXPECT_TRUE(l.rec.frames.empty()) << "a frame no member delivered is not announced";
    // The ladder is shared, so the settings go back to where they were. Left synced, the series of
    // the tests that follow would wait for a hardware start that does not come.
    p->get("Synced")->setBOOL(false);
    p->get("TriggerOutLevel")->setByte(0);
    p->get("TriggerStg")->setByte(0);
    p->get("TdiRowCount")->setI32(1);
    d.setAcqMode(0);
}

// A stop in the middle of a timed exposure ends the ladder's series within about a frame.
TEST(BrennorMpx3Ladder, AStopEndsTheSeriesWithinAFrame)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    constexpr double kFrame = 1.0;
    l.rec.reset();
    ASSERT_EQ(d.startAcquisition(5, kFrame), 0) << d.lastError();
    // One and a half frames in, the first frame is complete and the second is halfway through its
    // exposure.
    std::this_thread::sleep_for(std::chrono::duration<double>(kFrame * 1.5));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stopAcquisition(), 0);
    ASSERT_TRUE(l.rec.waitFor(ZV_HWEVT_ACQ_ABORTED, 10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    // The rest of the series would take another 3.5 s, so a stop that let the frames run out would
    // exceed this bound by far.
    EXPECT_LT(took, kFrame);
    EXPECT_EQ(l.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_ABORTED}));
    // One frame was complete at the stop, and the interrupted one may or may not still be
    // delivered, so the test accepts up to two.
    EXPECT_LE(l.rec.frames.size(), 2u);
    // A wait of 0 just asks whether the member's thread has ended already. The ladder may announce
    // its end only after its members have ended theirs.
    for (size_t k = 0; k < d.memberCount(); ++k)
        EXPECT_TRUE(d.member(k)->waitForAcqThreadEnd(0)) << "member " << k;
}

TEST(BrennorMpx3Ladder, AMemberThatFailsFailsTheSeriesOnce)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    struct Case {
        const char* what;
        bool dropStream;
        size_t shortBy;
    };
    for (const Case& c : {Case{"missing stream", true, 0}, Case{"short stream", false, 7}}) {
        {
            // The lock is held just for the change and released before the start, since the board
            // needs it to answer.
            std::lock_guard<std::recursive_mutex> hold(l.board(1).lock());
            l.board(1).dropStream = c.dropStream;
            l.board(1).streamShortBy = c.shortBy;
        }
        l.rec.reset();
        ASSERT_EQ(d.startAcquisition(3, 0.01), 0) << c.what;
        // The first member has a good frame while the second has none. The ladder still gives a
        // single failure event and no half-filled frame.
        EXPECT_EQ(l.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FAILED})) << c.what;
        EXPECT_TRUE(l.rec.frames.empty()) << c.what;
        // The failure names the member and its own error, as the ladder's other operations do.
        EXPECT_EQ(std::string(d.lastError()),
                  "Device Brennor Brennor M3WA LAD: 0606 A reported error: " + std::string(d.member(1)->lastError()))
            << c.what;
        EXPECT_TRUE(contains(d.lastError(), "reported error: Cannot read matrix")) << c.what << ": " << d.lastError();
        {
            std::lock_guard<std::recursive_mutex> hold(l.board(1).lock());
            l.board(1).dropStream = false;
            l.board(1).streamShortBy = 0;
        }
        // Both members have ended their own series when the ladder reports the failure.
        for (size_t k = 0; k < d.memberCount(); ++k)
            EXPECT_TRUE(d.member(k)->waitForAcqThreadEnd(0)) << "member " << k << ": " << c.what;
        // The second board answers late. The pause lets its last bytes arrive, and the two calls
        // after it empty both reply queues so that the next series does not begin by reading
        // leftovers.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        l.boards.chips[1]->clearReplies();
        l.boards.chips[0]->clearReplies();
    }
    // The ladder measures again afterwards.
    l.rec.reset();
    ASSERT_EQ(d.startAcquisition(1, 0.01), 0) << d.lastError();
    EXPECT_EQ(l.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED}));
}

TEST(BrennorMpx3Ladder, AShortBufferOrAFrameNeverTakenHoldsNothing)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    // The count is the ladder's frame size in pixels, 196608 for three chips, and the template
    // argument is the pixel type of this device.
    ladtest::expectSeriesNotHeldByTheCore<uint32_t>(*l.lad, l.rec, 3 * 65536);
}

TEST(BrennorMpx3Ladder, ThreadsThatCannotBeCreatedFailTheStart)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    struct Case {
        const char* what;
        // The number of thread creations that succeed before one fails. The members' threads come
        // first: with 1 the first member's thread exists and the second's fails, with 2 both
        // members run and the ladder's own thread fails.
        int after;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"the second member's thread", 1, 1,
         "Device Brennor Brennor M3WA LAD: 0606 A reported error: Cannot start the acquisition thread (-1018)"},
        {"the ladder's thread", 2, ZV_ERR_OPERATION_FAILED, "Cannot start the acquisition thread (-1018)"},
    };
    // The members' threads that were created begin late, as on a loaded machine: the failed
    // start returns only once they have ended, so that the next start finds every member idle
    // (a stopped member clears its running flag at once, while its thread is still to come).
    for (const Case& c : cases) {
        l.rec.reset();
        ladtest::failAfter = c.after;
        ladtest::failCount = 1;
        ladtest::startDelayMs = 500;
        EXPECT_EQ(d.startAcquisition(2, 0.01), c.code) << c.what;
        // The hooks are global, so they are put back before the checks; otherwise later thread
        // starts would be delayed as well.
        ladtest::startDelayMs = 0;
        ladtest::failCount = 0;
        EXPECT_EQ(std::string(d.lastError()), c.message) << c.what;
        EXPECT_FALSE(d.isBusy());
        EXPECT_FALSE(d.isRunning());
        for (size_t k = 0; k < d.memberCount(); ++k) {
            EXPECT_TRUE(d.member(k)->waitForAcqThreadEnd(0)) << "member " << k << " still runs: " << c.what;
            EXPECT_FALSE(d.member(k)->isRunning()) << "member " << k << ": " << c.what;
        }
        // A start that fails is reported by its return code alone. No event follows, so a caller
        // must not wait for one.
        EXPECT_TRUE(l.rec.codes().empty()) << c.what;
        l.boards.chips[0]->clearReplies();
        l.boards.chips[1]->clearReplies();
    }
    l.rec.reset();
    ASSERT_EQ(d.startAcquisition(1, 0.01), 0) << d.lastError();
    EXPECT_EQ(l.rec.waitEnd(), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED}));
}

// A board fault at a series' first frame on one member (set as its start command reaches that
// board) fails at most that series, with its reason; once the fault is over, late replies and
// all, the next series gives every frame with the chips' values at once.
TEST(BrennorMpx3Ladder, EveryBoardFaultAtTheFirstFrameOfAMemberFailsOnlyItsSeries)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    const std::vector<uint32_t> values = pattern(3, 17);
    std::vector<uint32_t> copy = values;
    ASSERT_EQ(d.writeMatrix(copy.data(), copy.size(), true), 0);
    // The first bytes of the start command. The faults stay armed until a write that matches them
    // reaches the chip, which places the fault at the first frame and not in the set-up before it.
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    for (const int member : {0, 1}) {
        for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
            SCOPED_TRACE(std::string(c.what) + ", member " + std::to_string(member));
            const std::shared_ptr<ftdisim::Chip> chip = l.boards.chips[member];
            ftdisim::Faults f = c.faults;
            // Arming replaces the chip's whole set of faults, its reply delay included. Without
            // this line the second member would lose its lateness, and the case would become an
            // easier one.
            f.replyDelayMs = chip->faults().replyDelayMs;
            l.rec.reset();
            chip->armFaults(start, f);
            ASSERT_EQ(d.startAcquisition(2, 0.01), 0) << d.lastError();
            const std::vector<uint32_t> closing = l.rec.waitEnd(60);
            // Exactly one closing event is required, but not which one: some faults may be
            // absorbed and the series finished all the same.
            ASSERT_EQ(closing.size(), 1u);
            // Without this check, a fault that was not triggered would let the case pass without
            // testing anything.
            EXPECT_TRUE(chip->faultsFired());
            if (closing[0] == ZV_HWEVT_ACQ_FAILED) {
                EXPECT_NE(std::string(d.lastError()), "") << "a failure without its reason";
            }
            // The fault is over; what the board held back arrives now.
            ftdisim::Faults quiet;
            quiet.replyDelayMs = f.replyDelayMs;
            // The reply queues are not emptied here, unlike in the tests above. Coping with late
            // leftovers is the device's own task in this case.
            chip->setFaults(quiet);
            l.rec.reset();
            ASSERT_EQ(d.startAcquisition(3, 0.01), 0) << d.lastError();
            EXPECT_EQ(l.rec.waitEnd(60), std::vector<uint32_t>({ZV_HWEVT_ACQ_FINISHED})) << d.lastError();
            // The events are written as numbers: 1 is data ready with the frame index, 2 is
            // finished.
            EXPECT_EQ(l.rec.codes(), (std::vector<std::pair<uint32_t, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
            ASSERT_EQ(l.rec.frames.size(), 3u);
            for (size_t k = 0; k < l.rec.frames.size(); ++k)
                EXPECT_EQ(brennortest::differences(asValues(l.rec.frames[k]), values), "") << "frame " << k;
        }
    }
}

// The fault campaign of the Medipix3 ladder: every fault kind on either member, the second
// one slow to answer (see ladtest::runLadderCampaign).
class Mpx3LadderCampaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};

TEST_P(Mpx3LadderCampaign, EveryFaultKindOnAMember)
{
    Ladder& m = lad();
    ASSERT_NE(m.lad, nullptr);
    Mpx3LadDev& d = *m.lad;
    // Closed by a test before (the ladder is shared): brought up again.
    if (!d.isConnected())
        ASSERT_EQ(d.initDevice(), 0) << d.lastError();
    // The tag that each member's next exposures carry. At -1 it follows the exposure number;
    // l.force pins it to a given value. Atomic because the boards' callbacks read it while the
    // campaign writes it.
    std::atomic<int> forced[2] = {{-1}, {-1}};
    // Takes the callbacks off the boards however the test ends, also by a failed assertion. They
    // refer to forced, which is local, while the boards live on in the shared ladder. Declared
    // after forced, so it is destroyed before it.
    struct Quiet {
        Ladder& m;
        ~Quiet()
        {
            for (int k = 0; k < 2; ++k) {
                std::lock_guard<std::recursive_mutex> hold(m.board(k).lock());
                m.board(k).onExposure = nullptr;
            }
        }
    } quiet{m};
    for (int k = 0; k < 2; ++k) {
        std::lock_guard<std::recursive_mutex> hold(m.board(k).lock());
        m.board(k).onExposure = [&forced, k](int n, ftdisim::BrennorBoard& b) {
            // Exposure 9 gets tag 1 (9 % 8) while nothing is forced; with 3 forced, every exposure
            // gets 3. The seed starts at 1 on the first board and 11 on the second and moves on
            // with each counter, so the counters of a board differ from one another.
            const int tag = forced[k] >= 0 ? int(forced[k]) : n % 8;
            uint32_t seed = uint32_t(1 + 10 * k);
            for (auto& channel : static_cast<BrennorMpx3Board&>(b).channels)
                for (auto& chip : channel.counters)
                    for (auto& counter : chip) {
                        for (size_t i = 0; i < counter.size(); ++i)
                            counter[i] = uint16_t(ladtest::tagPixel(i, seed, tag, 4093));
                        ++seed;
                    }
        };
    }
    // The campaign knows no concrete device. It works through these functions, which tie it to the
    // shared ladder, its recorder and its boards.
    ladtest::CampaignLadder l;
    l.chips = m.boards.chips;
    l.faulted = {0, 1};
    ladtest::driveDevice(l, d);
    l.reset = [&] { m.rec.reset(); };
    // An empty list from waitEnd counts as a series that did not end in time.
    l.waitDone = [&](double seconds) { return !m.rec.waitEnd(seconds).empty(); };
    l.events = [&] { return m.rec.codes(); };
    // Copies the recorded frames under the recorder's lock and narrows the pixels to 16 bits, the
    // form the campaign shares with the ladder of the old readouts.
    l.frames = [&] {
        std::lock_guard<std::mutex> hold(m.rec.mutex);
        std::vector<std::vector<uint16_t>> out;
        for (const auto& bytes : m.rec.frames) {
            const std::vector<uint32_t> values = asValues(bytes);
            out.emplace_back(values.begin(), values.end());
        }
        return out;
    };
    l.exposures = [&](size_t k) { return m.board(int(k)).exposures(); };
    l.force = [&](size_t k, int tag) { forced[k] = tag; };
    ladtest::runLadderCampaign(l, GetParam());
}

// Makes one test for each fault point, named after it, so a failing point can be run alone.
INSTANTIATE_TEST_SUITE_P(Points, Mpx3LadderCampaign, ladtest::campaignPoints(), ladtest::campaignPointName);

// Leaves the shared ladder closed. The campaign above brings it up again when it finds it so, but
// the plain tests do not, so a test added after this one must call initDevice first.
TEST(BrennorMpx3Ladder, CallsAfterCloseReachNoMember)
{
    Ladder& l = lad();
    ASSERT_NE(l.lad, nullptr);
    Mpx3LadDev& d = *l.lad;
    EXPECT_EQ(d.closeDevice(), 0);
    EXPECT_FALSE(d.isConnected());
    std::vector<uint16_t> dacs(81, 1);
    std::vector<uint32_t> matrix(3 * 65536);
    double value = 0;
    // Chip 0 was valid while the ladder was open. After closing it owns no chips, so index calls
    // are refused as out of range, while matrix calls say that the device is not connected.
    EXPECT_EQ(d.senseDac(0, 1), 1);
    EXPECT_EQ(std::string(d.lastError()), "Invalid chip index: 0");
    EXPECT_EQ(d.analogValue(0, &value), 1);
    EXPECT_EQ(d.setDacs(dacs.data(), 81, 0), 1);
    EXPECT_EQ(d.readMatrix(matrix.data(), matrix.size(), true), 1);
    EXPECT_EQ(std::string(d.lastError()), "Device not connected");
    EXPECT_EQ(d.startAcquisition(1, 0.01), 1);
    // adcValue has no separate status; the error code itself comes back as the value.
    EXPECT_EQ(d.adcValue(0), double(ZV_ERR_INVALID_ARG));
    EXPECT_EQ(d.closeDevice(), 0) << "harmless twice";
}
