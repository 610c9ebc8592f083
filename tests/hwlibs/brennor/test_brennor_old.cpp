// The old-firmware Brennor readouts: the 6-byte frame protocol over a bare simulated chip
// (frames as bytes, invalid frames and their resynchronisation, transactions and their
// failures), the readout device over the simulated old board (bring-up, settings, modules,
// DACs, matrix, analog and control values, acquisition, faults) and the ladder that joins the
// readouts into one Medipix2 device, also as the library creates it.
#include "boardfaults.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "brennoroldboard.h"
#include "brennortest.h"
#include "cmdmgrold.h"
#include "codecs/mpx2stream.h"
#include "ftdisim.h"
#include "hwlib.h"
#include "ladcampaign.h"
#include "uladdev.h"
#include "umpx2dev.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorOldBoard;
using ftdisim::Frame;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a complete frame: start byte 0x55, command, three data bytes, and the XOR of those four
// bytes. The start byte is left out of the XOR, so frameOf(0x13, 0, 0, 4) ends in 0x13 ^ 0x04 =
// 0x17.
Bytes frameOf(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2)
{
    return {0x55, command, d0, d1, d2, uint8_t(command ^ d0 ^ d1 ^ d2)};
}

// A bare chip (no board behind it) with the manager over its open transport: the test queues
// the readout's bytes itself.
class OldFrames : public ::testing::Test {
protected:
    // The chip has to be plugged before the transport opens it by its description, and the manager
    // comes last because it is handed pointers to the transport and the log. The log is set to
    // debug level, as the tests look for the frame lines in it.
    void SetUp() override
    {
        ftdisim::reset();
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "MPX2 OBRIX 1");
        ftdisim::plug(chip);
        log = std::make_unique<FileLog>(core.dir + "/frames.log", true, false, false, true);
        log->logLevel = LL_DBG;
        ftdi = std::make_unique<FtdiDev>("MPX2 OBRIX 1", false);
        ASSERT_EQ(ftdi->openDevice(true, 0), 0);
        mgr = std::make_unique<CmdMgrOld>(ftdi.get(), log.get(), MPX2CMDTABLE);
    }
    // Goes in the reverse order of SetUp: the manager first, since it was given the raw pointer to
    // the transport, then the transport while its chip is still plugged, and the simulator last.
    void TearDown() override
    {
        mgr.reset();
        ftdi->closeDevice();
        ftdi.reset();
        ftdisim::reset();
    }
    std::string logText() const { return core.read("frames.log"); }

    // Declared first, so it is destroyed last and its directory outlasts the log that is written
    // into it.
    brennortest::Core core;
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<FtdiDev> ftdi;
    std::unique_ptr<CmdMgrOld> mgr;
};

TEST_F(OldFrames, FramesGoOutWithTheirCheckByteAndNames)
{
    EXPECT_EQ(mgr->sendFrame(0x13, 0, 0, 4), 0);
    EXPECT_EQ(mgr->sendFrame(0x68, 5, 5, 5), 0);
    // Two frames back to back with nothing between them. The second check byte is 0x68 ^ 5 ^ 5 ^ 5
    // = 0x6D.
    Bytes expected = {0x55, 0x13, 0x00, 0x00, 0x04, 0x17, 0x55, 0x68, 0x05, 0x05, 0x05, 0x6D};
    EXPECT_EQ(chip->written(), expected);
    const std::string text = logText();
    EXPECT_TRUE(contains(text, "CMD >>> [13| 00 00 04] Chip Count")) << text;
    EXPECT_TRUE(contains(text, "CMD >>> [68| 05 05 05] SwitchModule")) << text;
    // The names are compared exactly, with the trailing blank of the clock entry. Codes 0x68 and
    // 0x43 share one name, since both switch modules, each on its own kind of readout.
    EXPECT_STREQ(MPX2CMDTABLE[0x08], "TpxClock ");
    EXPECT_STREQ(MPX2CMDTABLE[0x43], "SwitchModule");
    EXPECT_STREQ(MPX2CMDTABLE[0x67], "Unknown");

    ftdisim::Faults f;
    // One write fails, with the transport's code -7. It has to come back unchanged, because a 0
    // would tell the caller that the frame went out.
    f.writeError = -7;
    f.writeErrorCount = 1;
    chip->setFaults(f);
    EXPECT_EQ(mgr->sendFrame(0x26, 0, 0, 0), -7) << "a failed write is the transport's code, never 0";
    EXPECT_TRUE(contains(mgr->lastError(), "Sending command \"Reset Medipix\" failed. Error: -7")) << mgr->lastError();
}

TEST_F(OldFrames, InvalidFramesAreCountedAndSummarisedAtPowersOfTwo)
{
    unsigned char frame[6];
    Bytes bad = frameOf(0x06, 0x22, 0x22, 0x22);
    // The right check byte is 0x06 ^ 0x22 ^ 0x22 ^ 0x22 = 0x24. Flipping its lowest bit gives
    // 0x25, the value the log line below shows.
    bad[5] ^= 1;
    // Invalid frames 1, 2, 4 and 8 in a row return 6 and the ones between return -1. A long run of
    // bad frames is thus reported ever more rarely instead of filling the log.
    const int expected[] = {6, 6, -1, 6, -1, -1, -1, 6};
    for (int i = 0; i < 8; ++i) {
        // One frame at a time, with nothing behind it, so there are no further bytes in which a
        // valid frame could be found.
        chip->reply(bad);
        EXPECT_EQ(mgr->receiveFrame(frame, 0.2), expected[i]) << "invalid frame " << i + 1;
    }
    EXPECT_TRUE(contains(logText(), "Invalid frame received (8x)"));
    EXPECT_TRUE(contains(logText(), "Invalid frame (55 | 06 |22 22 22 |25)")) << logText();

    // A correct check byte behind the wrong start byte is no frame either; a valid one resets
    // the count; a code without a name is "Unknown".
    Bytes wrongStart = frameOf(0x13, 0, 0, 4);
    // The XOR covers just the four middle bytes, so the check byte still fits after this change
    // and the start byte alone makes the frame invalid.
    wrongStart[0] = 0x54;
    chip->reply(wrongStart);
    EXPECT_EQ(mgr->receiveFrame(frame, 0.2), -1) << "ninth in a row";
    chip->reply(frameOf(0x67, 1, 2, 3));
    EXPECT_EQ(mgr->receiveFrame(frame, 0.2), 0);
    // The valid frame has set the count back to 0. The next bad one is therefore the first of a
    // new run and returns 6, where a tenth in a row would have given -1.
    EXPECT_EQ(mgr->invalidFrames(), 0u);
    EXPECT_TRUE(contains(logText(), "CMD <<< [67| 01 02 03] Unknown")) << logText();
    chip->reply(bad);
    EXPECT_EQ(mgr->receiveFrame(frame, 0.2), 6) << "the count starts again";
}

TEST_F(OldFrames, ShortReadsAreNoFrames)
{
    unsigned char frame[6];
    // Nothing arrived, yet the transport reports no error, hence the "error: 0" in the message.
    // The next call finds three of the six bytes and returns 3, so the two cases can be told
    // apart.
    EXPECT_EQ(mgr->receiveFrame(frame, 0.05), 1) << "nothing came";
    EXPECT_TRUE(contains(mgr->lastError(), "Could not receive frame, error: 0")) << mgr->lastError();
    chip->reply(Bytes{0x55, 0x13, 0x00});
    EXPECT_EQ(mgr->receiveFrame(frame, 0.05), 3);
}

TEST_F(OldFrames, OneLostByteCostsOneFrameNotEveryLaterOne)
{
    // The first frame lost its third byte; the next one follows at once.
    Bytes stream = {0x55, 0x13, 0x00, 0x04, 0x17};
    // The first six bytes read are 55 13 00 04 17 55. Their check fails, as 13 ^ 00 ^ 04 ^ 17 is 0
    // and not 55. The last of them is the start byte of this frame, so the manager can drop the
    // five before it and read on to complete it.
    const Bytes next = frameOf(0x13, 0, 0, 4);
    stream.insert(stream.end(), next.begin(), next.end());
    const Bytes after = frameOf(0x06, 0x44, 0x44, 0x44);
    stream.insert(stream.end(), after.begin(), after.end());
    chip->reply(stream);
    unsigned char frame[6];
    ASSERT_EQ(mgr->receiveFrame(frame, 0.5), 0);
    EXPECT_EQ(Bytes(frame, frame + 6), next);
    // The five bytes are what was left of the broken frame. None of the next frame is lost.
    EXPECT_EQ(mgr->skippedBytes(), 5u);
    ASSERT_EQ(mgr->receiveFrame(frame, 0.5), 0) << "the frames after it stay aligned";
    EXPECT_EQ(Bytes(frame, frame + 6), after);
    EXPECT_TRUE(contains(logText(), "Frame resynchronised (5 bytes skipped)")) << logText();

    // A 0x55 inside garbage that does not lead to a valid frame: the frame is invalid.
    chip->reply(Bytes{0x55, 0x01, 0x55, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    // Neither start byte leads to a frame. From the first, 01 ^ 55 ^ 02 ^ 03 is 55 where 04
    // stands; from the second, 02 ^ 03 ^ 04 ^ 05 is 0 where 06 stands. As the first invalid frame
    // since a valid one, it returns 6.
    EXPECT_EQ(mgr->receiveFrame(frame, 0.2), 6);
}

TEST_F(OldFrames, WaitingSkipsOtherCommandsAndHonoursTheAbortFlag)
{
    chip->reply(frameOf(0x06, 0x22, 0x22, 0x22));
    chip->reply(frameOf(0x41, 0, 0, 1), 20);
    unsigned char reply[3] = {9, 9, 9};
    // The frame for command 06 is ahead in the queue, so the wait has to read past it. It is used
    // up by this, which is why the last wait of the test, for 06, finds nothing.
    EXPECT_EQ(mgr->waitForFrame(0x41, reply, 1.0, nullptr, true, false), 0);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0, 0, 1}));

    // The flag is already set when the wait begins. The result is 0 as for a received frame, so a
    // caller that passes a flag must look at it before using the reply; the marker 7 shows that
    // nothing was written.
    std::atomic<bool> abort{true};
    reply[0] = 7;
    EXPECT_EQ(mgr->waitForFrame(0x06, reply, 2.0, &abort, false, true), 0);
    EXPECT_EQ(reply[0], 7) << "an abort leaves the reply as it was";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->waitForFrame(0x06, reply, 0.3, nullptr, true, true), -1);
    // The wait must last its full 0.3 s; the 10 ms less allow for the rounding of timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_TRUE(contains(mgr->lastError(), "Timeout. Not received frame for command [06]")) << mgr->lastError();
}

// A board for the transactions of the manager alone.
class OldTransactions : public OldFrames {
protected:
    // The base set-up leaves a chip with nothing behind it. Here the board becomes its handler and
    // gets two chips on module 0, which the tests address without a switch command.
    void SetUp() override
    {
        OldFrames::SetUp();
        chip->setHandler(board);
        board->setModule(0, 2);
    }
    std::shared_ptr<BrennorOldBoard> board = std::make_shared<BrennorOldBoard>();
};

TEST_F(OldTransactions, AcknowledgementsClosingsAndBlocks)
{
    unsigned char ack[3] = {}, closing[3] = {};
    EXPECT_EQ(mgr->sendCmd(0x35, ZEROPARS, ack, 1.0), 0);
    EXPECT_EQ(ack[0], 20);

    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        // A refused command is answered, but with FF FF FF. That gives -2, in contrast to the -1
        // of a command that gets no answer.
        board->refuseCommand = 0x07;
    }
    const unsigned char bias[3] = {0x18, 133, 133};
    EXPECT_EQ(mgr->sendCmd(0x07, bias, ack, 1.0), -2);
    EXPECT_EQ(Bytes(ack, ack + 3), (Bytes{0xFF, 0xFF, 0xFF})) << "the refusal reaches the caller's block";
    EXPECT_TRUE(contains(mgr->lastError(), "Command \"Bias\" failed (FF FF FF).")) << mgr->lastError();

    // 66 bytes are 33 for each of the two chips. The input starts as zeros, so the fuse byte found
    // in it must come from the board.
    std::vector<unsigned char> out(66, 0xFF), in(66, 0);
    EXPECT_EQ(mgr->sendCmd(0x24, ZEROPARS, out.data(), out.size(), ack, 1.0, in.data(), in.size(), closing), 0);
    EXPECT_EQ(in[2 + 5], 0x86) << "chip 0's fuses in the read-back";
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        // Here the command itself is accepted and the refusal comes in the closing frame after the
        // data. That has its own code, -4, so the caller knows that the block had already gone
        // out.
        board->refuseData = 0x24;
    }
    EXPECT_EQ(mgr->sendCmd(0x24, ZEROPARS, out.data(), out.size(), ack, 1.0, in.data(), in.size(), closing), -4);
    EXPECT_TRUE(contains(mgr->lastError(), "Command (Write FSR) data not OK  (FF FF FF).")) << mgr->lastError();

    // A block shorter than asked: -2 after the fixed 2 s data time-out, whatever the command's.
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->shortReadBy = 1000;
    }
    std::vector<unsigned char> matrix(2 * 114721 + 12);
    // The command is given 10 s, but the data phase has its own limit of 2 s. Ending within 5 s
    // proves that the shorter one applies. The result -2 is also that of a refused command; the
    // message tells the two apart.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr->sendCmd(0x20, ZEROPARS, nullptr, 0, nullptr, 10.0, matrix.data(), matrix.size(), nullptr), -2);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(contains(mgr->lastError(), "Received data too short")) << mgr->lastError();
}

TEST_F(OldTransactions, SilentReadoutTimesOutAndWritesFailLoudly)
{
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->silent = true;
    }
    // This form takes the three data bytes directly and no reply block. With a silent board it
    // gives up after its 0.3 s.
    EXPECT_EQ(mgr->sendCmd(0x26, 0, 0, 0, 0.3), -1);
    EXPECT_TRUE(contains(mgr->lastError(), "Timeout. Not received frame for command [26]")) << mgr->lastError();

    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        board->silent = false;
    }
    ftdisim::Faults f;
    f.writeError = -4;
    f.writeErrorAfter = 1; // the frame goes out, its data block does not
    f.writeErrorCount = 1;
    chip->setFaults(f);
    std::vector<unsigned char> out(66, 0xFF), in(66);
    // The command frame was written but the block after it was not, which gives -3. Together with
    // the cases above: -1 no acknowledgement, -2 refused or data too short, -3 block not sent, -4
    // refused in the closing frame.
    EXPECT_EQ(mgr->sendCmd(0x24, ZEROPARS, out.data(), out.size(), nullptr, 1.0, in.data(), in.size(), nullptr), -3);
}

// ---------------------------------------------------------------------------------------------
// The readout device

struct OldRig {
    // One readout with its own directory, board and chip, so tests that use it share no state
    // beyond the simulator. The board and the chip stay reachable for setting faults while the
    // device runs.
    brennortest::Core core;
    std::shared_ptr<BrennorOldBoard> board = std::make_shared<BrennorOldBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<UMpx2Dev> dev;
    std::string description;

    // The settings are written and the chip is plugged with its board before the device is
    // created. A test can still change the board afterwards, as the device is not brought up here.
    explicit OldRig(const std::string& desc, const std::string& ini = std::string()) : description(desc)
    {
        if (!ini.empty())
            core.writeIni(ini);
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev = std::make_unique<UMpx2Dev>(desc.c_str(), &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str());
    }
    // The device goes first, while its chip is still plugged in, so that closing does not look
    // like a pulled cable.
    ~OldRig()
    {
        dev.reset();
        ftdisim::unplug(chip);
    }
    // Filters the board's record by command code and keeps the order of arrival. Index 0 is the
    // first such command since the record was last cleared.
    std::vector<Frame> commands(uint8_t command) const
    {
        std::vector<Frame> out;
        for (const Frame& f : board->commands())
            if (f.command == command)
                out.push_back(f);
        return out;
    }
    static Bytes args(const Frame& f) { return Bytes(f.d, f.d + 3); }
    // The log's name contains the serial, so "MPX2 OBRIX X: 0007" writes to brennor_0007.log.
    std::string log() const { return core.read("brennor_" + UMpx2Dev::getDevSerNum(description) + ".log"); }
    // Makes a change under the board's lock, so that it does not fall into the middle of a reply
    // the board is giving.
    void with(const std::function<void(BrennorOldBoard&)>& change)
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        change(*board);
    }
};

// The section name is the serial, so these settings apply to the readout 0007. The pauses after a
// module switch are set to 0 to keep the tests quick.
const char* const kTwoModules = "[0007]\nModuleCount=2\nModule0=3\nModule1=5\nDebugLog=true\nSwitchDelay=0\n"
                                "FirstSwitchDelay=0\n";

// The module codes 3 and 5 must match the settings above, as the bring-up selects modules by code
// and not by position. The first fuse byte differs between the two, which gives their chips
// different IDs. The device is returned before its bring-up.
std::unique_ptr<OldRig> twoModuleRig()
{
    auto rig = std::make_unique<OldRig>("MPX2 OBRIX X: 0007", kTwoModules);
    rig->board->setModule(3, 4, {{0x86, 0x40, 0x19}});
    rig->board->setModule(5, 4, {{0x46, 0x40, 0x19}});
    return rig;
}

TEST(OldDevice, SerialAndReadoutKindComeFromTheDescription)
{
    // The serial is the word after the colon and blank: "1045 A" gives 1045, while a description
    // without the colon, or without the blank behind it, gives none. The second case shows that
    // upper or lower case does not matter for the kind.
    struct Case {
        const char* description;
        const char* serial;
        bool tammet;
    } cases[] = {
        {"Brennor Tammet: 1045 A", "1045", true},
        {"TAMMET 3.0: 77", "77", true},
        {"MPX2 OBRIX X: 0007", "0007", false},
        {"MPX2 OBRIX 0007", "", false},
        {"MPX2 OBRIX:0007", "", false},
    };
    brennortest::Core core;
    for (const Case& c : cases) {
        // No chip is plugged in: kind, serial and log path are known from the description alone,
        // before the device is opened.
        UMpx2Dev dev(c.description, &core, core.dir.c_str(), "");
        EXPECT_EQ(dev.serial(), c.serial) << c.description;
        EXPECT_EQ(dev.isTammetType(), c.tammet) << c.description;
    }
    UMpx2Dev dev("Brennor Tammet: 1045 A", &core, core.dir.c_str(), "");
    EXPECT_EQ(dev.logPath(), core.dir + "/brennor_1045.log");
}

TEST(OldDevice, BringUpFindsModulesChipsFirmwareAndSetsTheDefaults)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0) << rig->dev->lastError();
    UMpx2Dev& dev = *rig->dev;
    EXPECT_EQ(dev.chipCount(), 8) << rig->log();
    EXPECT_EQ(dev.chipsPerModule(), 4);
    const std::vector<std::string> ids = dev.chipIDs();
    ASSERT_EQ(ids.size(), 8u);
    EXPECT_NE(ids[0], ids[4]) << "each module's chips read their own fuses";
    // The board gives one set of fuses to a whole module, so chips 0 and 3 read alike while chip
    // 4, the first of module 5, differs.
    EXPECT_EQ(ids[0], ids[3]);
    EXPECT_EQ(dev.systemClock(), 20);
    EXPECT_EQ(dev.measurementClock(), 80);

    const std::string log = rig->log();
    EXPECT_TRUE(contains(log, "Firmware 131 (date: 12. 5. 2019)")) << log;
    // Device chip 7 is chip 3 of the second module (7 - 4), and the log names the module by its
    // code 5.
    EXPECT_TRUE(contains(log, "ChipID[module=5, chip=3]: " + ids[7])) << log;

    // Modules by their codes; the chip count asked unconfigured; the tail of the bring-up:
    // 10 MHz Timepix clock (80 MHz / 8), bias at its 3 V floor, power off and on.
    const std::vector<Frame> switches = rig->commands(0x68);
    ASSERT_GE(switches.size(), 3u);
    EXPECT_EQ(OldRig::args(switches[0]), (Bytes{0, 0, 0})) << "the start module, not mapped";
    EXPECT_EQ(OldRig::args(switches[1]), (Bytes{3, 3, 3}));
    EXPECT_EQ(OldRig::args(switches[2]), (Bytes{5, 5, 5}));
    EXPECT_EQ(OldRig::args(rig->commands(0x13).at(0)), (Bytes{0, 0, 0}));
    EXPECT_EQ(rig->commands(0x24).size(), 2u) << "one chip-ID read per module";
    const std::vector<Frame> all = rig->board->commands();
    // The last four commands are checked from the end of the record, so the test does not depend
    // on how many commands the earlier bring-up steps take.
    ASSERT_GE(all.size(), 4u);
    const size_t n = all.size();
    EXPECT_EQ(all[n - 4].command, 0x08);
    EXPECT_EQ(OldRig::args(all[n - 4]), (Bytes{0, 3, 0}));
    EXPECT_EQ(all[n - 3].command, 0x07);
    EXPECT_EQ(OldRig::args(all[n - 3]), (Bytes{0x18, 250, 250}));
    EXPECT_EQ(OldRig::args(all[n - 2]), (Bytes{0, 0, 0}));
    EXPECT_EQ(OldRig::args(all[n - 1]), (Bytes{0, 0, 1}));
    EXPECT_EQ(all[n - 1].command, 0x41);
    std::string text;
    int number = 0;
    EXPECT_EQ(dev.getFirmwareVersion(&text, &number), 0);
    EXPECT_EQ(text, "Firmware 131 (date: 12. 5. 2019)");
    EXPECT_EQ(number, 131);

    // One second at 20 MHz: 20,000,000 ticks, low bytes first.
    rig->board->clearCommands();
    // 20,000,000 is 0x01312D00. Command 0x04 carries the lower 24 bits as 31 2D 00, and command
    // 0x03 follows with the rest as 00 00 01. Within each frame the higher byte comes first; it is
    // the two frames that go low part before high part.
    EXPECT_EQ(dev.setTimer(1.0), 0);
    const std::vector<Frame> timer = rig->board->commands();
    ASSERT_EQ(timer.size(), 2u);
    EXPECT_EQ(timer[0].command, 0x04);
    EXPECT_EQ(OldRig::args(timer[0]), (Bytes{0x31, 0x2D, 0x00}));
    EXPECT_EQ(timer[1].command, 0x03);
    EXPECT_EQ(OldRig::args(timer[1]), (Bytes{0x00, 0x00, 0x01}));
    // A negative time has no tick count and is refused.
    EXPECT_EQ(dev.setTimer(-1.0), ZV_ERR_INVALID_ARG);

    dev.closeDevice();
    EXPECT_FALSE(dev.isConnected());
    EXPECT_EQ(dev.chipCount(), 8) << "the chips are known until the next bring-up";
}

// The pauses after a module switch come from the settings file and are waited out holding
// the device: one beyond its bound (or below 0) is refused with the key and the value in the
// log, and the bring-up goes on with the pause it had.
TEST(OldDevice, SwitchPausesBeyondTheirBoundAreRefused)
{
    // The numbers are given as text because they go into the settings file as they stand. The log
    // shows them in the short default format, so 31536000 appears as 3.1536e+07.
    struct Case {
        const char* first;
        const char* each;
        const char* refused; // in the log; empty: none refused
    } cases[] = {
        {"0", "0", ""},
        {"0.2", "0", ""},
        {"1e9", "0", "FirstSwitchDelay 1e+09 is out of range (0 to 60)"},
        {"0", "31536000", "SwitchDelay 3.1536e+07 is out of range (0 to 60)"},
        {"0", "-5", "SwitchDelay -5 is out of range (0 to 60)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.each);
        ftdisim::reset();
        const std::string ini = std::string("[0007]\nModuleCount=2\nModule0=3\nModule1=5\nDebugLog=true\n") +
                                "FirstSwitchDelay=" + c.first + "\nSwitchDelay=" + c.each + "\n";
        auto rig = std::make_unique<OldRig>("MPX2 OBRIX X: 0007", ini);
        rig->board->setModule(3, 4, {{0x86, 0x40, 0x19}});
        rig->board->setModule(5, 4, {{0x46, 0x40, 0x19}});
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(rig->dev->initDevice(), 0) << rig->dev->lastError();
        // A refused pause of 1e9 s must not be waited out. The bound of 20 s leaves ample room for
        // the accepted 0.2 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
        // The refusal concerns just the pause: both modules are still found with all of their
        // chips.
        EXPECT_EQ(rig->dev->chipCount(), 8);
        const std::string log = rig->log();
        if (*c.refused)
            EXPECT_TRUE(contains(log, c.refused)) << log;
        else
            EXPECT_FALSE(contains(log, "is out of range")) << log;
    }
}

TEST(OldDevice, TammetReadoutSwitchesWithItsOwnCommandAndOverridesIds)
{
    ftdisim::reset();
    OldRig rig("Brennor Tammet: 1045 A",
               "[1045]\nModuleCount=2\nModule0=3\nModule1=5\nOverrideChipIDs=true\nFirstSwitchDelay=0\n");
    rig.board->setModule(3, 4);
    rig.board->setModule(5, 4);
    // Channel 8 lies beyond the eight channels of the other kind of readout, so reading it back
    // shows that this kind has more.
    rig.with([](BrennorOldBoard& b) { b.adc[8] = 0x123; });
    ASSERT_EQ(rig.dev->initDevice(), 0) << rig.dev->lastError();
    const std::vector<Frame> switches = rig.commands(0x43);
    ASSERT_EQ(switches.size(), 3u);
    // This kind is switched with command 0x43 and the module code in the last byte. The other kind
    // uses 0x68 and repeats the code in all three bytes. The three switches are the start module,
    // then 3 and 5.
    EXPECT_EQ(OldRig::args(switches[2]), (Bytes{0, 0, 5}));
    EXPECT_TRUE(rig.commands(0x68).empty());
    // With the override set, the ID is made up from the chip's index, here 6, and the serial
    // padded to five digits, and not from the fuses.
    EXPECT_EQ(rig.dev->chipIDs().at(6), "A06-W01045");
    uint16_t value = 0;
    EXPECT_EQ(rig.dev->getADC(8, &value), 0) << "a Tammet-type readout has 17 channels";
    EXPECT_EQ(value, 0x123);
    EXPECT_EQ(rig.dev->getADC(17, &value), 1);
    EXPECT_TRUE(contains(rig.dev->lastError(), "Invalid adc index (17 > 16)")) << rig.dev->lastError();
    EXPECT_TRUE(rig.core.read("brennor_1045.log").size() > 0);
}

TEST(OldDevice, AnalogAndControlValuesGoOutAsTheReadoutExpects)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0);
    UMpx2Dev& dev = *rig->dev;

    struct BiasCase {
        double volts;
        uint8_t code;
    } biases[] = {{50.0, 133}, {0.0, 250}, {120.0, 1}, {3.0, 250}};
    // The code falls as the voltage rises: 250 at 3 V, 133 at 50 V, 1 at 120 V. A request of 0 V
    // gives the code of the 3 V floor, so it does not switch the bias off.
    for (const BiasCase& c : biases) {
        rig->board->clearCommands();
        EXPECT_EQ(dev.setBias(c.volts), 0);
        ASSERT_EQ(rig->commands(0x07).size(), 1u);
        EXPECT_EQ(OldRig::args(rig->commands(0x07)[0]), (Bytes{0x18, c.code, c.code})) << c.volts;
    }

    struct ClockCase {
        double requested;
        Bytes sent;
        double actual;
    } clocks[] = {{10.0, {0, 3, 0}, 10.0}, {80.0, {0, 0, 1}, 40.0}, {1e-9, {0xFF, 0xFF, 0}, 80.0 / 131072}};
    // The first two bytes hold a number N, and the clock is 80 MHz / (2 x (N + 1)). N = 3 gives 10
    // MHz, and the largest, 65535, gives 80 / 131072 MHz. A request for 80 MHz ends at 40, the
    // most the divider allows.
    for (const ClockCase& c : clocks) {
        rig->board->clearCommands();
        double clock = c.requested;
        EXPECT_EQ(dev.setTimepixClock(&clock), 0);
        // The argument works both ways: it brings the wanted clock and returns the one actually
        // set, so callers must read it back.
        EXPECT_DOUBLE_EQ(clock, c.actual) << c.requested;
        EXPECT_EQ(OldRig::args(rig->commands(0x08).at(0)), c.sent) << c.requested;
    }

    rig->board->clearCommands();
    EXPECT_EQ(dev.setInterfaceDac(1, 1.0), 0);
    // 1 V is sent as 0x07D0 = 2000. At 2000 steps a volt, 8.2 V would need 16400, more than the
    // 16383 that 14 bits hold, and is therefore refused below.
    EXPECT_EQ(OldRig::args(rig->commands(0x05).at(0)), (Bytes{0x20, 0x07, 0xD0}));
    EXPECT_EQ(dev.setInterfaceDac(4, 1.0), 1);
    EXPECT_EQ(dev.lastError(), "Invalid interface DAC (4). Range is only 0-3.");
    EXPECT_EQ(dev.setInterfaceDac(0, 8.2), 1) << "beyond 14 bits";
    // A negative value counts as success but sends nothing, unlike the value that is too large.
    EXPECT_EQ(dev.setInterfaceDac(0, -1.0), 0);
    EXPECT_EQ(rig->commands(0x05).size(), 1u) << "refused and negative values send nothing";

    rig->with([](BrennorOldBoard& b) {
        b.adc[2] = 2048;
        b.adc[7] = 4095;
    });
    uint16_t raw = 0;
    EXPECT_EQ(dev.getADC(7, &raw), 0);
    EXPECT_EQ(raw, 4095);
    EXPECT_EQ(dev.getADC(8, &raw), 1) << "eight channels on this readout";
    EXPECT_EQ(dev.lastError(), "Invalid adc index (8 > 7)");
    // The same reading has two scales. As an ADC value, 2048 of 4096 at 5 V is 2.5 V; as the
    // analog value of a chip it is taken at 3 V and gives 1.5 V.
    EXPECT_DOUBLE_EQ(dev.adcValue(2), 2048 * 5.0 / 4096);
    double analog = 0;
    // The chip index plays no part in this reading, so even 99 is answered from channel 2.
    EXPECT_EQ(dev.analogValue(99, &analog), 0);
    EXPECT_DOUBLE_EQ(analog, 1.5) << "channel 2 at 3 V full scale";

    // Failures reach the caller.
    rig->with([](BrennorOldBoard& b) { b.refuseCommand = 0x07; });
    EXPECT_EQ(dev.setBias(20.0), -2);
    EXPECT_TRUE(contains(dev.lastError(), "Cannot set bias")) << dev.lastError();
    rig->with([](BrennorOldBoard& b) { b.refuseCommand = 0x40; });
    EXPECT_EQ(dev.analogValue(0, &analog), -2);
    // adcValue returns no code; a failed reading is 0.0 and cannot be told from a true zero by its
    // value.
    EXPECT_DOUBLE_EQ(dev.adcValue(2), 0.0);
    rig->with([](BrennorOldBoard& b) { b.refuseCommand = 0x68; });
    // The erase has to select module 3 first. When that fails it stops, as going on would erase
    // whichever module is still selected.
    EXPECT_EQ(dev.eraseMatrix(), -2) << "a module that cannot be selected ends the operation";
    EXPECT_TRUE(contains(dev.lastError(), "Cannot switch to module 3")) << dev.lastError();
}

// The DAC blocks of one module stream (1 + 32 x chips bytes).
std::vector<uint16_t> dacsOf(const Bytes& stream, int chips, int selected, int* code, int* type)
{
    std::vector<uint16_t> dacs(size_t(chips) * 14);
    unsigned value = 0;
    // Both start at -1 and keep that value if the stream selects no DAC for sensing, which is how
    // the caller recognises a stream without a selection.
    int c = -1, t = -1;
    streamTPXToDacs(stream.data(), chips, selected, c, t, value, dacs.data());
    if (code)
        *code = c;
    if (type)
        *type = t;
    return dacs;
}

// 14 distinct DAC values a chip, each within its DAC's width (the eighth DAC has 4 bits).
std::vector<uint16_t> dacValues(int chips)
{
    std::vector<uint16_t> values(size_t(chips) * 14);
    // With eight chips the index goes up to 111, so i % 250 is the index itself. The eighth DAC of
    // a chip is kept within 4 bits: index 21, that of the second chip, becomes 5.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(i % 14 == 7 ? i % 16 : i % 250);
    return values;
}

TEST(OldDevice, DacsGoToTheirModulesWithTheSenseChipInItsOwnStream)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0);
    UMpx2Dev& dev = *rig->dev;
    const std::vector<uint16_t> values = dacValues(8);
    rig->board->clearCommands();
    // The -1 addresses all chips, and chip 6 is to sense DAC code 5. Chip 6 belongs to the second
    // module, as its chip 2.
    ASSERT_EQ(dev.setMpx2Dacs(values.data(), uint32_t(values.size()), -1, 6, 5, 1, 0), 0) << dev.lastError();
    const auto writes = rig->board->fsrWrites();
    // The order is pre-clear and values for module 3, then the same for module 5. A pre-clear is 4
    // x 33 = 132 bytes of 0xFF.
    ASSERT_EQ(writes.size(), 4u) << "pre-clear and values for each module";
    EXPECT_EQ(writes[0].first, 3);
    EXPECT_EQ(writes[0].second, Bytes(4 * 33, 0xFF)) << "the pre-clear";
    EXPECT_EQ(writes[3].first, 5);
    int code = -1, type = -1;
    // 56 values are 4 chips x 14 DACs, so the first module's stream must decode to the first half
    // of the array and the second module's to the rest.
    EXPECT_EQ(dacsOf(writes[1].second, 4, 2, &code, &type),
              std::vector<uint16_t>(values.begin(), values.begin() + 56));
    EXPECT_EQ(type, -1) << "no selection in the first module";
    EXPECT_EQ(dacsOf(writes[3].second, 4, 2, &code, &type), std::vector<uint16_t>(values.begin() + 56, values.end()));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(type, 1) << "local chip 2 of the second module senses";

    // One chip: only its module.
    rig->board->clearCommands();
    // Chip 1 lies in module 3. The module takes its DACs as one stream, so the pre-clear and the
    // values are still written once each, while module 5 is not touched.
    ASSERT_EQ(dev.setMpx2Dacs(values.data(), uint32_t(values.size()), 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(rig->board->fsrWrites().size(), 2u);
    EXPECT_EQ(rig->board->fsrWrites()[0].first, 3);

    // A buffer one value short is refused before anything is sent.
    rig->board->clearCommands();
    // Eight chips need 8 x 14 = 112 values. The length is checked before the first command, so the
    // chips keep the DACs they had.
    EXPECT_EQ(dev.setMpx2Dacs(values.data(), uint32_t(values.size() - 1), -1, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_TRUE(contains(dev.lastError(), "111 values, the chips need 112")) << dev.lastError();
    EXPECT_TRUE(rig->board->commands().empty());

    rig->with([](BrennorOldBoard& b) { b.refuseData = 0x24; });
    EXPECT_EQ(dev.setMpx2Dacs(values.data(), uint32_t(values.size()), -1, 0, 0, 0, 0), -4);
    EXPECT_TRUE(contains(dev.lastError(), "Cannot not set DACs")) << dev.lastError();
}

TEST(OldDevice, MatrixRoundTripsThroughTheReadoutChipByChip)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0);
    UMpx2Dev& dev = *rig->dev;
    const size_t pixels = 8 * 65536;
    std::vector<uint16_t> counts(pixels);
    for (size_t i = 0; i < pixels; ++i)
        counts[i] = uint16_t((i * 7 + i / 65536 * 1000) % 11000);
    ASSERT_EQ(dev.writeMatrix(counts.data(), counts.size(), true), 0) << dev.lastError();
    // The three extra elements hold 0xEEEE = 61166, which no count reaches. If the read went past
    // the caller's size, the first of them would change.
    std::vector<uint16_t> back(pixels + 3, 0xEEEE);
    ASSERT_EQ(dev.readMatrix(back.data(), pixels, true), 0) << dev.lastError();
    EXPECT_TRUE(std::equal(counts.begin(), counts.end(), back.begin())) << "every chip of both modules";
    EXPECT_EQ(back[pixels], 0xEEEE) << "nothing past the caller's count";

    // The raw counter codes without conversion, and the pixel configuration in Timepix words.
    std::vector<uint8_t> cfg(pixels, 0);
    // Pixel 17 of device chip 5, which is the second chip of the second module. This shows that
    // the configuration reaches the right chip behind the first module's four.
    cfg[65536 * 5 + 17] = 0x01;
    ASSERT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), 0);
    ASSERT_EQ(dev.readMatrix(back.data(), pixels, false), 0);
    EXPECT_EQ(back[17], 1u << 13) << "an unmasked pixel";
    // A configuration byte of 0 reads back as bit 13 alone, 8192. With the byte 0x01, bit 7 is set
    // as well, which gives 8320.
    EXPECT_EQ(back[65536 * 5 + 17], (1u << 13) | (1u << 7));

    EXPECT_EQ(dev.readMatrix(back.data(), pixels - 1, false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev.writeMatrix(counts.data(), pixels - 1, false), ZV_ERR_INVALID_ARG);
    // With no buffer the size is not checked either, so the 0 passes where one pixel too few was
    // refused above.
    EXPECT_EQ(dev.readMatrix(nullptr, 0, false), 0) << "a read without a buffer drops the streams";

    // The block ends 500 early, once. What did arrive must not be taken for the start of the next
    // reply.
    rig->with([](BrennorOldBoard& b) { b.shortReadBy = 500; });
    EXPECT_EQ(dev.readMatrix(back.data(), pixels, false), 1);
    EXPECT_TRUE(contains(dev.lastError(), "Cannot read matrix (Received data too short")) << dev.lastError();
    // The rest of the broken block is read as frames and dropped; the next read is whole.
    EXPECT_EQ(dev.readMatrix(back.data(), pixels, false), 0) << dev.lastError();
}

TEST(OldDevice, AcquisitionWaitsForTheStatusFramesAndStops)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0);
    UMpx2Dev& dev = *rig->dev;
    rig->board->clearCommands();
    ASSERT_EQ(dev.prepareAcquisition(0.05), 0) << dev.lastError();
    // 0.05 s at 20 MHz are 1,000,000 ticks.
    EXPECT_EQ(rig->board->timerTicks(), 1000000u);
    EXPECT_EQ(rig->commands(0x27).size(), 2u) << "the matrix is erased first, module by module";
    EXPECT_EQ(OldRig::args(rig->commands(0x14).at(0)), (Bytes{0, 0, 0x80}));
    ASSERT_EQ(dev.startAcquisition(), 0);
    EXPECT_EQ(OldRig::args(rig->commands(0x22).at(0)), (Bytes{0x40, 0, 0}));
    EXPECT_EQ(dev.waitForAcqFinish(), 0) << dev.lastError();

    // An exposure whose end never comes: -4 after the exposure time plus 2 s.
    rig->with([](BrennorOldBoard& b) { b.loseExposures = 1; });
    ASSERT_EQ(dev.prepareAcquisition(0.01), 0);
    ASSERT_EQ(dev.startAcquisition(), 0);
    EXPECT_EQ(dev.waitForAcqFinish(), -4);
    EXPECT_TRUE(contains(dev.lastError(), "Acquisition timeout")) << dev.lastError();

    // A stop ends a long exposure: the readout echoes MEAS BREAK and the wait ends quietly.
    ASSERT_EQ(dev.prepareAcquisition(30.0), 0);
    ASSERT_EQ(dev.startAcquisition(), 0);
    // The stop comes from a second thread while this one is inside waitForAcqFinish. The wait must
    // therefore not hold anything that stopAcquisition needs, or the test would sit out the 30 s.
    std::thread stopper([&dev] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dev.stopAcquisition();
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string before = dev.lastError();
    // A stopped wait returns 0 just like a completed one, so a caller must know for itself that it
    // asked for the stop.
    EXPECT_EQ(dev.waitForAcqFinish(), 0);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(dev.lastError(), before) << "no message for a stopped wait";
    EXPECT_EQ(dev.waitForAcqFinish(), 0) << "after a stop, a wait returns at once with 0";
    // The break command went out once; the waits themselves send none.
    EXPECT_EQ(rig->commands(0x23).size(), 1u);

    rig->with([](BrennorOldBoard& b) { b.refuseCommand = 0x22; });
    EXPECT_EQ(dev.startAcquisition(), -2);
    EXPECT_TRUE(contains(dev.lastError(), "Starting acq. failed")) << dev.lastError();
}

TEST(OldDevice, ABrokenReplyCostsOneCommandOnly)
{
    ftdisim::reset();
    auto rig = twoModuleRig();
    ASSERT_EQ(rig->dev->initDevice(), 0);
    UMpx2Dev& dev = *rig->dev;
    struct Case {
        const char* what;
        std::function<void(BrennorOldBoard&)> fault;
    } cases[] = {
        {"wrong check byte", [](BrennorOldBoard& b) { b.badCheckNext = true; }},
        {"wrong start byte", [](BrennorOldBoard& b) { b.badStartNext = true; }},
        {"a byte lost", [](BrennorOldBoard& b) { b.dropByteNext = true; }},
    };
    for (const Case& c : cases) {
        rig->with(c.fault);
        // The board carries out the command, but its answer cannot be read, so the device waits
        // until the time-out and returns -1. The call after it must succeed at once, which it
        // would not if bytes of the broken answer were still in the way.
        EXPECT_EQ(dev.setPower(true), -1) << c.what << ": no valid acknowledgement";
        EXPECT_TRUE(contains(dev.lastError(), "Timeout. Not received frame for command [41]")) << dev.lastError();
        EXPECT_EQ(dev.setPower(true), 0) << c.what << ": the next command is understood";
    }
    // A corrupt byte inside a matrix block: the block is taken as it came (the closing frame
    // still matches), nothing misaligns.
    ftdisim::Faults f;
    f.corruptOffset = 1000;
    f.corruptMask = 0x01;
    rig->chip->setFaults(f);
    // The pixels are not compared, since one of them is knowingly wrong. What counts is that the
    // read ends normally and that the next command gets its own answer.
    std::vector<uint16_t> values(8 * 65536);
    EXPECT_EQ(dev.readMatrix(values.data(), values.size(), false), 0) << dev.lastError();
    EXPECT_EQ(dev.setPower(true), 0);
}

TEST(OldDevice, NoModulesMeansNoChipAndOperationsAreRefused)
{
    ftdisim::reset();
    OldRig rig("MPX2 OBRIX X: 0008");
    ASSERT_EQ(rig.dev->initDevice(), 0) << "no settings: brought up without chips";
    EXPECT_EQ(rig.dev->chipCount(), 0);
    EXPECT_TRUE(rig.dev->isConnected());
    std::vector<uint16_t> values(14);
    // With no chip these operations return 1 before anything is sent. The connection alone is not
    // enough for them, although isConnected is true.
    EXPECT_EQ(rig.dev->setBias(10.0), 1);
    EXPECT_EQ(rig.dev->lastError(), "Device not connected or no chip");
    EXPECT_EQ(rig.dev->setMpx2Dacs(values.data(), 14, -1, 0, 0, 0, 0), 1);
    EXPECT_EQ(rig.dev->readMatrix(values.data(), 14, false), 1);
    EXPECT_EQ(rig.dev->eraseMatrix(), 1);
    EXPECT_EQ(rig.dev->prepareAcquisition(1.0), 1);
    EXPECT_EQ(rig.dev->stopAcquisition(), 1);
    uint16_t raw = 0;
    EXPECT_EQ(rig.dev->getADC(0, &raw), 0) << "the ADC needs only the connection";
}

TEST(OldDevice, UnanswerableReadoutsFailTheirBringUp)
{
    ftdisim::reset();
    {
        OldRig rig("MPX2 OBRIX X: 0009");
        ftdisim::Faults f;
        f.openError = -3;
        rig.chip->setFaults(f);
        EXPECT_EQ(rig.dev->initDevice(), -1);
        EXPECT_TRUE(contains(rig.dev->lastError(), "Cannot open device MPX2 OBRIX X: 0009")) << rig.dev->lastError();
    }
    {
        OldRig rig("MPX2 OBRIX X: 0010");
        // Without the clocks the exposure ticks cannot be worked out, so this refusal ends the
        // bring-up and the device is left closed.
        rig.with([](BrennorOldBoard& b) { b.refuseCommand = 0x35; });
        EXPECT_EQ(rig.dev->initDevice(), -2) << "the clocks are needed";
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        OldRig rig("MPX2 OBRIX X: 0011");
        rig.with([](BrennorOldBoard& b) { b.silent = true; });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.dev->initDevice(), 1);
        EXPECT_EQ(rig.dev->lastError(), "Device not responding");
        // Ten tries in at least 10 s, so about a second is spent on each. The count of 0x00
        // commands below confirms the tries from the board's side.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "ten tries";
        int tests = 0;
        for (const Frame& f : rig.board->commands())
            tests += f.command == 0x00;
        EXPECT_EQ(tests, 10);
    }
}

// ---------------------------------------------------------------------------------------------
// The ladder

struct Events {
    // Guards the three vectors: the ladder's thread fills them and the test's thread reads them.
    // done is atomic so that it can be polled without the lock.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, long>> seen;
    // One number for each data event, width x 1000 + height, so 2048 by 256 pixels appear as
    // 2048256. It is -1 if the device had no frame to give.
    std::vector<int> frameWidths;
    std::vector<std::vector<uint16_t>> frames;
    // If this stays null, events are recorded but no frame is fetched.
    zv::IHwDevMpx2* device = nullptr;
    std::atomic<bool> done{false};

    // A plain static function, as the device takes a function pointer and a user pointer. The
    // frame is fetched inside the callback, before the ladder goes on to the next one. The pixels
    // are copied, because the view is of no use once the data object has been destroyed at the
    // end.
    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        if (event == ZV_HWEVT_DATA_READY && self->device) {
            zv::IData* data = self->device->lastData();
            auto* frame = static_cast<zv::IMpxFrame*>(data);
            std::lock_guard<std::mutex> hold(self->mutex);
            self->frameWidths.push_back(frame ? int(frame->width()) * 1000 + int(frame->height()) : -1);
            std::vector<uint16_t> values;
            zv::RefDataBuff<uint8_t> view;
            if (frame && frame->data(&view) == 0) {
                const auto* p = reinterpret_cast<const uint16_t*>(view.dataByte());
                values.assign(p, p + view.byteSize() / 2);
            }
            self->frames.push_back(std::move(values));
            if (data)
                data->destroy();
        }
        // The lock taken for the frame was released at the end of the block above. The mutex is
        // not recursive, so the two must not overlap.
        std::lock_guard<std::mutex> hold(self->mutex);
        self->seen.emplace_back(event, value);
        // done is set after the event is stored and under the same lock. Once waitDone returns
        // true, list() therefore contains the closing event.
        if (event == ZV_HWEVT_ACQ_FINISHED || event == ZV_HWEVT_ACQ_FAILED || event == ZV_HWEVT_ACQ_ABORTED)
            self->done = true;
    }
    // Polls every 5 ms and returns false if the series has not ended in time. It returns at the
    // first closing event, so a second one would arrive unnoticed unless the test waits a little
    // longer.
    bool waitDone(double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done;
    }
    std::vector<std::pair<uint32_t, long>> list()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return seen;
    }
    // Call this just between series: an event that comes in after it would be counted with the
    // next one.
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex);
        seen.clear();
        frameWidths.clear();
        frames.clear();
        done = false;
    }
};

// Two readouts with 5 and 3 chips (one module each) and a third that cannot open.
struct LadderRig {
    brennortest::Core core;
    std::shared_ptr<BrennorOldBoard> a = std::make_shared<BrennorOldBoard>();
    std::shared_ptr<BrennorOldBoard> b = std::make_shared<BrennorOldBoard>();
    std::vector<std::shared_ptr<ftdisim::Chip>> chips;
    std::unique_ptr<ULadDev> ladder;
    std::unique_ptr<FileLog> libLog;

    // withBroken: a third readout, between the two, that cannot be opened.
    explicit LadderRig(bool withBroken = false)
    {
        ftdisim::reset();
        core.writeIni("[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\nSwitchDelay=0\n"
                      "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\nSwitchDelay=0\n");
        // The first readout's chips become ladder chips 0 to 4 and the second's 5 to 7. The
        // unequal sizes would expose an index worked out with a fixed number of chips per readout.
        a->setModule(2, 5);
        b->setModule(4, 3, {{0x46, 0x40, 0x19}});
        plug("MPX2 OBRIX X: 0001", a);
        plug("MPX2 OBRIX X: 0002", b);
        std::vector<std::string> members{"MPX2 OBRIX X: 0001", "MPX2 OBRIX X: 0002"};
        if (withBroken) {
            auto broken = plug("MPX2 OBRIX X: 0003", std::make_shared<BrennorOldBoard>());
            ftdisim::Faults f;
            f.openError = -3;
            broken->setFaults(f);
            // Placed between the other two, so the first readout can already be open when this one
            // fails and has to be given up again.
            members.insert(members.begin() + 1, "MPX2 OBRIX X: 0003");
        }
        libLog = std::make_unique<FileLog>(core.dir + "/brennor.log", true, false, false, true);
        libLog->logLevel = LL_DBG;
        ladder = std::make_unique<ULadDev>(&core, core.dir.c_str(), libLog.get(), (core.dir + "/brennor.ini").c_str(),
                                           members);
    }
    // The ladder goes while its chips are still plugged in; the reset then removes them.
    ~LadderRig()
    {
        ladder.reset();
        ftdisim::reset();
    }
    std::shared_ptr<ftdisim::Chip> plug(const std::string& description, std::shared_ptr<BrennorOldBoard> board)
    {
        auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
        chip->setHandler(board);
        // The namespace is needed here, as the plain name would find this member function. The
        // chips are kept in the order of plugging, so chips[0] belongs to board a and chips[1] to
        // board b.
        ftdisim::plug(chip);
        chips.push_back(chip);
        return chip;
    }
};

TEST(OldLadder, JoinsTheReadoutsChipsAndSpreadsTheOperations)
{
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0) << ladder.lastError();
    EXPECT_TRUE(ladder.isConnected());
    EXPECT_EQ(ladder.memberDevices().size(), 2u);
    zv::_devMpxInfo info{};
    ladder.devMpxInfo(&info);
    EXPECT_EQ(info.chipCount, 8u);
    EXPECT_EQ(info.pixelCount, 8u * 65536);
    EXPECT_EQ(info.chipType, uint32_t(ZV_CHIPTYPE_TPX));
    zv::_DevInfo dev{};
    ladder.devInfo(&dev);
    EXPECT_STREQ(dev.name, "Brennor");
    EXPECT_EQ(dev.type, 8u);
    EXPECT_EQ(ladder.chipIDs().size(), 8u);
    EXPECT_NE(ladder.chipIDs()[0], ladder.chipIDs()[5]);
    EXPECT_EQ(ladder.chipsLayout(nullptr, nullptr, nullptr, nullptr), ZV_ERR_NOT_SUPPORTED);
    ASSERT_NE(ladder.parameters(), nullptr);
    EXPECT_NE(ladder.parameters()->get("Version"), nullptr);

    // Chip 6 is the second readout's chip 1: its analog value; chip 8 does not exist.
    rig.b->adc[2] = 1024;
    double value = 0;
    EXPECT_EQ(ladder.analogValue(6, &value), 0);
    EXPECT_DOUBLE_EQ(value, 0.75);
    EXPECT_EQ(ladder.analogValue(8, &value), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(ladder.lastError(), "Invalid chip index: 8");

    // Each readout takes 16 places in the ladder's numbering, so channel 17 is channel 1 of the
    // second readout. Past the end, the error code -1005 is returned as the value.
    EXPECT_EQ(ladder.adcCount(), 32u);
    rig.b->adc[1] = 4095;
    EXPECT_DOUBLE_EQ(ladder.adcValue(17), 4095 * 5.0 / 4096);
    EXPECT_DOUBLE_EQ(ladder.adcValue(32), -1005.0);
    EXPECT_STREQ(ladder.lastError(), "Invalid ADC index.");

    // DACs for chip 6: only the second readout, its values from ladder chip 5 on.
    const std::vector<uint16_t> values = dacValues(8);
    rig.a->clearCommands();
    rig.b->clearCommands();
    ASSERT_EQ(ladder.setMpx2Dacs(values.data(), uint32_t(values.size()), 6, 0, 0, 0, 0), 0) << ladder.lastError();
    EXPECT_TRUE(rig.a->fsrWrites().empty());
    ASSERT_EQ(rig.b->fsrWrites().size(), 2u);
    // The second readout's part starts at 5 x 14 = 70 and holds the 42 values of its three chips.
    // The addressed chip's neighbours are sent too, since a module takes its DACs as one stream.
    EXPECT_EQ(dacsOf(rig.b->fsrWrites()[1].second, 3, -1, nullptr, nullptr),
              std::vector<uint16_t>(values.begin() + 5 * 14, values.end()));
    EXPECT_EQ(ladder.setMpx2Dacs(values.data(), uint32_t(values.size() - 1), -1, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
    rig.b->refuseData = 0x24;
    EXPECT_EQ(ladder.setMpx2Dacs(values.data(), uint32_t(values.size()), 6, 0, 0, 0, 0), -4)
        << "a single chip's failure reaches the caller";
    EXPECT_TRUE(contains(ladder.lastError(), "Device MPX2 OBRIX X: 0002 reported error: Cannot not set DACs"))
        << ladder.lastError();
    // -1 stands for no command, so the board accepts data again and the matrix part below runs
    // undisturbed.
    rig.b->refuseData = -1;

    // The matrix chip by chip over both readouts.
    const size_t pixels = 8 * 65536;
    std::vector<uint16_t> counts(pixels);
    for (size_t i = 0; i < pixels; ++i)
        counts[i] = uint16_t(i / 65536 * 100 + i % 7);
    ASSERT_EQ(ladder.writeMatrix(counts.data(), pixels, true), 0) << ladder.lastError();
    std::vector<uint16_t> back(pixels);
    EXPECT_EQ(ladder.readMatrix(back.data(), pixels - 1, true), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(ladder.lastError(), "Invalid size for matrix (524287 < 524288)");
    ASSERT_EQ(ladder.readMatrix(back.data(), pixels, true), 0);
    EXPECT_EQ(back, counts);

    rig.b->refuseCommand = 0x07;
    // The message must name the readout that refused, since the ladder as a whole has one
    // lastError for both.
    EXPECT_EQ(ladder.setBias(30.0), -2);
    EXPECT_TRUE(contains(ladder.lastError(), "Device MPX2 OBRIX X: 0002 reported error: Cannot set bias"));
    rig.b->refuseCommand = -1;
    double clock = 10.0;
    EXPECT_EQ(ladder.setTimepixClock(&clock), 0);
    EXPECT_DOUBLE_EQ(clock, 10.0);

    EXPECT_EQ(ladder.closeDevice(), 0);
    EXPECT_FALSE(ladder.isConnected());
    EXPECT_TRUE(ladder.memberDevices().empty());
}

TEST(OldLadder, SeriesDeliverFramesAndEndWithOneEvent)
{
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0);
    Events events;
    events.device = &ladder;
    ladder.setEventFunc(&Events::func, &events);

    // A series without frames is accepted and ends with its finished event alone.
    ASSERT_EQ(ladder.startAcquisition(0, 0.01), 0);
    ASSERT_TRUE(events.waitDone(5));
    EXPECT_EQ(events.list(), (std::vector<std::pair<uint32_t, long>>{{ZV_HWEVT_ACQ_FINISHED, 0}}));

    // Just the events and the flag are cleared. The list of frame sizes can stay, because the
    // empty series before has added nothing to it.
    events.seen.clear();
    events.done = false;
    ASSERT_EQ(ladder.startAcquisition(2, 0.02), 0);
    ASSERT_TRUE(events.waitDone(10));
    EXPECT_EQ(events.list(),
              (std::vector<std::pair<uint32_t, long>>{{ZV_HWEVT_DATA_READY, 0}, {ZV_HWEVT_DATA_READY, 1},
                                                      {ZV_HWEVT_ACQ_FINISHED, 0}}));
    EXPECT_EQ(events.frameWidths, (std::vector<int>{2048256, 2048256})) << "8 chips side by side";
    // Two frames take two exposures on each readout. That also shows that the empty series before
    // did not expose at all.
    EXPECT_EQ(rig.a->exposures(), 2);
    EXPECT_EQ(rig.b->exposures(), 2);
    EXPECT_DOUBLE_EQ(ladder.lastAcqTime(), 0.02);

    // A readout whose exposure never ends fails the series with -1.
    events.seen.clear();
    events.done = false;
    // The exposure of the second readout gets no end. Its wait gives up about 2 s after the
    // exposure time, well within the 10 s allowed here, and no data event precedes the failure, as
    // it happens in the first frame.
    rig.b->loseExposures = 1;
    ASSERT_EQ(ladder.startAcquisition(3, 0.01), 0);
    ASSERT_TRUE(events.waitDone(10));
    EXPECT_EQ(events.list(), (std::vector<std::pair<uint32_t, long>>{{ZV_HWEVT_ACQ_FAILED, -1}}));
    EXPECT_TRUE(contains(ladder.lastError(), "Device MPX2 OBRIX X: 0002 reported error: Acquisition timeout"))
        << ladder.lastError();

    // A stop during a long frame: that frame's data, then aborted; a second start while one
    // runs is refused.
    events.seen.clear();
    events.done = false;
    ASSERT_EQ(ladder.startAcquisition(5, 30.0), 0);
    EXPECT_EQ(ladder.startAcquisition(1, 1.0), ZV_ERR_DEVICE_BUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The frame is 30 s long, so the end within 10 s can come from the stop alone. The interrupted
    // frame is still handed over before the aborted event.
    EXPECT_EQ(ladder.stopAcquisition(), 0);
    ASSERT_TRUE(events.waitDone(10));
    EXPECT_EQ(events.list(),
              (std::vector<std::pair<uint32_t, long>>{{ZV_HWEVT_DATA_READY, 0}, {ZV_HWEVT_ACQ_ABORTED, 0}}));
}

// A board fault at a series' first frame on one readout (set as its exposure start reaches
// that board) fails at most that series, with its reason; once the fault is over, late replies
// and all, the next series gives every frame with the chips' values at once.
TEST(OldLadder, EveryBoardFaultAtTheFirstFrameOfAReadoutFailsOnlyItsSeries)
{
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0);
    // Every exposure leaves the same counts in each chip (the preparation erases the matrix).
    for (BrennorOldBoard* board : {rig.a.get(), rig.b.get()}) {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        // Runs at each exposure and fills every chip anew. The remainder by 251 keeps the counts
        // within the byte a pixel has here, and the seed makes the chips of one readout differ.
        board->onExposure = [](int, BrennorOldBoard& b) {
            uint8_t seed = 1;
            for (auto& module : b.modules)
                for (auto& chip : module.second) {
                    for (size_t i = 0; i < chip.pixels.size(); ++i)
                        chip.pixels[i] = uint8_t((i * 13 + seed * 29) % 251);
                    ++seed;
                }
        };
    }
    Events events;
    events.device = &ladder;
    ladder.setEventFunc(&Events::func, &events);
    const std::vector<std::pair<uint32_t, long>> whole = {
        {ZV_HWEVT_DATA_READY, 0}, {ZV_HWEVT_DATA_READY, 1}, {ZV_HWEVT_ACQ_FINISHED, 0}};
    ASSERT_EQ(ladder.startAcquisition(2, 0.02), 0) << ladder.lastError();
    ASSERT_TRUE(events.waitDone(30));
    ASSERT_EQ(events.list(), whole);
    // An undisturbed series serves as the reference, so the test needs no model of its own of how
    // the ladder turns the boards' counts into a frame.
    const std::vector<uint16_t> expected = events.frames.at(0);
    ASSERT_EQ(expected.size(), 8u * 65536);
    // A frame of nothing but zeros would make the later comparisons pass without meaning anything.
    ASSERT_NE(std::count(expected.begin(), expected.end(), uint16_t(0)), ptrdiff_t(expected.size()));

    // The exposure start without its check byte. The faults wait for this write, so the erasing
    // and timer commands of the preparation pass undisturbed.
    const std::vector<uint8_t> start = {0x55, 0x22, 0x40, 0x00, 0x00};
    for (const size_t readout : {size_t(0), size_t(1)}) {
        for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
            SCOPED_TRACE(std::string(c.what) + ", readout " + std::to_string(readout));
            const std::shared_ptr<ftdisim::Chip> chip = rig.chips[readout];
            events.reset();
            chip->armFaults(start, c.faults);
            ASSERT_EQ(ladder.startAcquisition(2, 0.02), 0) << ladder.lastError();
            ASSERT_TRUE(events.waitDone(60));
            EXPECT_TRUE(chip->faultsFired());
            // waitDone returned at the first closing event. The pause gives a second one, if there
            // were one, the time to appear before they are counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int closings = 0;
            for (const auto& e : events.list())
                if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED ||
                    e.first == ZV_HWEVT_ACQ_ABORTED)
                    ++closings;
            EXPECT_EQ(closings, 1);
            // Whether the series fails or survives depends on the fault. If it does fail, there
            // must be a message to go with it.
            if (events.list().back().first == ZV_HWEVT_ACQ_FAILED) {
                EXPECT_NE(std::string(ladder.lastError()), "") << "a failure without its reason";
            }
            // The fault is over; what the board held back arrives now.
            chip->setFaults(ftdisim::Faults());
            events.reset();
            ASSERT_EQ(ladder.startAcquisition(2, 0.02), 0) << ladder.lastError();
            ASSERT_TRUE(events.waitDone(60));
            EXPECT_EQ(events.list(), whole) << ladder.lastError();
            std::lock_guard<std::mutex> hold(events.mutex);
            ASSERT_EQ(events.frames.size(), 2u);
            for (const auto& frame : events.frames)
                EXPECT_EQ(frame, expected);
        }
    }
}

// The fault campaign of the old-firmware readouts joined as one device (each a UMpx2Dev),
// every fault kind on either readout (see ladtest::runLadderCampaign).
class OldLadderCampaign : public ::testing::TestWithParam<ftdisim::FaultPoint> {};

TEST_P(OldLadderCampaign, EveryFaultKindOnEitherReadout)
{
    // Each fault point gets a new rig, so nothing that one point leaves behind can affect another.
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0) << ladder.lastError();
    BrennorOldBoard* boards[2] = {rig.a.get(), rig.b.get()};
    std::atomic<int> forced[2] = {{-1}, {-1}};
    for (size_t k = 0; k < 2; ++k) {
        std::lock_guard<std::recursive_mutex> hold(boards[k]->lock());
        boards[k]->onExposure = [&forced, k](int n, BrennorOldBoard& b) {
            // A forced value wins; otherwise the tag is the exposure number modulo 8, so that
            // exposure 10 carries tag 2. The campaign can thus tell from the pixels which exposure
            // a frame came from.
            const int tag = forced[k] >= 0 ? int(forced[k]) : n % 8;
            // The first readout's chips use the seeds 1 to 5 and the second's 11 to 13, so no two
            // chips of the ladder share a pattern.
            uint8_t seed = uint8_t(1 + 10 * k);
            for (auto& module : b.modules)
                for (auto& chip : module.second) {
                    for (size_t i = 0; i < chip.pixels.size(); ++i)
                        chip.pixels[i] = uint8_t(ladtest::tagPixel(i, seed, tag, 251));
                    ++seed;
                }
        };
    }
    Events events;
    events.device = &ladder;
    ladder.setEventFunc(&Events::func, &events);
    ladtest::CampaignLadder l;
    l.chips = rig.chips;
    l.faulted = {0, 1};
    // The two byte rows are the beginnings of this readout's start and break commands, by which
    // the campaign recognises them on the wire.
    ladtest::driveDevice(l, ladder, {0x55, 0x22, 0x40, 0x00, 0x00}, {0x55, 0x23});
    l.reset = [&] { events.reset(); };
    l.waitDone = [&](double seconds) { return events.waitDone(seconds); };
    l.events = [&] { return events.list(); };
    // The pixels are 16 bits wide already, so a copy taken under the lock is enough.
    l.frames = [&] {
        std::lock_guard<std::mutex> hold(events.mutex);
        return events.frames;
    };
    l.exposures = [&](size_t k) { return boards[k]->exposures(); };
    l.force = [&](size_t k, int tag) { forced[k] = tag; };
    ladtest::runLadderCampaign(l, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Points, OldLadderCampaign, ladtest::campaignPoints(), ladtest::campaignPointName);

TEST(OldLadder, AReadoutPulledOutDuringASeriesFailsIt)
{
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0);
    Events events;
    events.device = &ladder;
    ladder.setEventFunc(&Events::func, &events);
    ASSERT_EQ(ladder.startAcquisition(50, 0.2), 0);
    // The series would last 10 s. After 300 ms it is in its second frame, so the chip goes in the
    // middle of the work and not during the set-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ftdisim::unplug(rig.chips[1]);
    ASSERT_TRUE(events.waitDone(20));
    const auto seen = events.list();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<uint32_t, long>{ZV_HWEVT_ACQ_FAILED, -1}));
    // How many frames came through before the chip was pulled depends on timing, so their number
    // is left open. What is fixed is that the failure comes last and that nothing but data comes
    // before it.
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i].first, uint32_t(ZV_HWEVT_DATA_READY)) << "only data before the one closing event";
    EXPECT_FALSE(ladder.isRunning());
}

TEST(OldLadder, ClosingWhileASeriesRunsStopsItFirst)
{
    LadderRig rig;
    ULadDev& ladder = *rig.ladder;
    ASSERT_EQ(ladder.initDevice(), 0);
    Events events;
    // No device is given to the recorder, so it notes the events and fetches no frames.
    ladder.setEventFunc(&Events::func, &events);
    ASSERT_EQ(ladder.startAcquisition(100, 30.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ladder.closeDevice(), 0);
    // The flag is read directly, without waiting. closeDevice may return only after the closing
    // event has gone out, or the thread could still be using devices that are being taken down.
    EXPECT_TRUE(events.done) << "the thread ended before the devices went";
    EXPECT_FALSE(ladder.isRunning());
}

// One readout that cannot be opened leaves the whole device closed: never opened short, under
// other chip IDs, with a default configuration; nor does the library list it.
TEST(OldLadder, AReadoutThatCannotOpenLeavesTheWholeDeviceClosed)
{
    LadderRig rig(true);
    ULadDev& ladder = *rig.ladder;
    EXPECT_EQ(ladder.initDevice(), -1);
    EXPECT_STREQ(ladder.lastError(), "Board MPX2 OBRIX X: 0003 of the old Brennor readout cannot be opened: it is "
                                     "opened only with all of its boards");
    EXPECT_FALSE(ladder.isConnected());
    // The first readout could be opened. The empty list shows that it was let go again when the
    // second could not.
    EXPECT_TRUE(ladder.memberDevices().empty());
    EXPECT_TRUE(ladder.chipIDs().empty());
    EXPECT_EQ(ladder.chipCount(), 0u);
    EXPECT_TRUE(contains(rig.core.read("brennor.log"), "Initialization of Brennor device MPX2 OBRIX X: 0003 failed"));

    // The same chips are now offered to the library. Its filter "OBRIX" matches the two good
    // readouts and the one that cannot open, so it must drop the whole ladder.
    rig.core.writeIni("[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                      "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                      "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n");
    HwLib lib;
    ASSERT_EQ(lib.open(&rig.core), 0);
    zv::PtrList<zv::IHwDev*> list;
    lib.deviceList(&list);
    EXPECT_EQ(list.size(), 0u);
    lib.close();
}

TEST(OldLadder, NoChipsAnywhereFailsTheLadder)
{
    brennortest::Core core;
    // An empty member list and no log. The bring-up must fail without needing either.
    ULadDev empty(&core, core.dir.c_str(), nullptr, "", {});
    EXPECT_EQ(empty.initDevice(), -1);
    EXPECT_TRUE(empty.chipIDs().empty());
    EXPECT_FALSE(empty.isConnected());
}

TEST(OldLadder, TheLibraryListsOneLadderOverTheSelectedReadouts)
{
    LadderRig rig;
    rig.core.writeIni("[Settings]\nOldDevices=true\nDeviceCount=1\nDevice0=OBRIX\n"
                      "[0001]\nModuleCount=1\nModule0=2\nFirstSwitchDelay=0\n"
                      "[0002]\nModuleCount=1\nModule0=4\nFirstSwitchDelay=0\n");
    // The rig's own ladder is not brought up in this test, so the library is the one that opens
    // the two readouts.
    HwLib lib;
    ASSERT_EQ(lib.open(&rig.core), 0);
    zv::PtrList<zv::IHwDev*> list;
    lib.deviceList(&list);
    ASSERT_EQ(list.size(), 1u);
    auto* ladder = dynamic_cast<ULadDev*>(list.get(0));
    ASSERT_NE(ladder, nullptr);
    // 5 + 3 chips: both readouts are joined in the single listed device.
    EXPECT_EQ(ladder->chipCount(), 8u);
    EXPECT_EQ(ladder->deviceType(), ZV_DEVTYPE_MPX2);
    const std::string log = rig.core.read("brennor.log");
    EXPECT_TRUE(contains(log, "Initialized Brennor device MPX2 OBRIX X: 0001")) << log;
    EXPECT_FALSE(contains(log, "not supported yet")) << log;
    // The ladder belongs to the library's list, so its last use has to come before this.
    lib.close();
}

} // namespace
