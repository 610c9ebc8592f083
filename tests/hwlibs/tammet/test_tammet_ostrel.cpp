// The 6-byte-frame protocol of the ostrel-family firmware and its Medipix2 devices (serial and
// parallel readout) on the simulated board behind the FTDI simulator: frames and check bytes,
// acknowledgements and completions, invalid and short frames, the devices' initialisation,
// codes, matrices (run-length coded in the parallel firmware), single, burst and compressed
// series, and recovery.
#include "tammetfixture.h"

#include "boardfaults.h"

#include "codecs/comptpxstreams.h"
#include "codecs/mpx2stream.h"
#include "ostrelboard.h"
#include "ucmdmgr.h"
#include "umpx2dev.h"
#include "zverrors.h"

#include <cmath>
#include <cstring>
#include <random>

using HwTammet::UCmdMgr;
using HwTammet::UMpx2Dev;
using HwTammet::UMpx2DevPar;
using ftdisim::Chip;
using ftdisim::OstrelBoard;
using tammettest::Events;

namespace {

// Takes plain int literals so that callers need no casts; each value is narrowed to its low eight
// bits.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Gives every pixel a 14-bit value that depends on its index and on the frame number, so a
// swapped, repeated or shifted frame shows up in a plain comparison. Pixel 0 is 0 in frame 0 and 5
// in frame 1; pixel 5461 is 16383 in frame 0 and wraps to 4 in frame 1.
std::vector<uint16_t> pattern(int frame)
{
    std::vector<uint16_t> v(65536);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint16_t((i * 3 + size_t(frame) * 5) & 0x3FFF);
    return v;
}

// The chain's serial stream of a matrix of counter codes (one chip).
std::vector<uint8_t> serialStream(const std::vector<uint16_t>& values)
{
    // The serial form is one byte longer than the chip block, and the buffer must have room for
    // it; the parallel form below is sized without that extra byte.
    std::vector<uint8_t> s(1 + MPX2_CHIP_BLOCK_SIZE);
    serializeMpx2(values.data(), values.size(), s.data(), s.size(), true);
    return s;
}

// Run-length records of a matrix in the parallel layout: runs of equal 4-byte groups.
std::vector<uint8_t> parallelRecords(const std::vector<uint16_t>& values)
{
    // The loop below steps in whole 4-byte groups, so it relies on this size being a multiple of
    // four.
    std::vector<uint8_t> stream(MPX2_CHIP_STREAM_SIZE);
    serializeMpx2(values.data(), values.size(), stream.data(), stream.size(), false);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < stream.size();) {
        size_t run = 1;
        // The bound is tested before the compare, so the group after the current run is read only
        // when it lies wholly inside the stream.
        while (at + 4 * (run + 1) <= stream.size() && std::memcmp(&stream[at], &stream[at + 4 * run], 4) == 0)
            ++run;
        // The count field holds the repeats minus one, low byte first: three equal groups give 2 0
        // 0 0 followed by the four bytes of the group, and a group that stands alone gives a count
        // of zero.
        const uint32_t n = uint32_t(run - 1);
        const uint8_t rec[8] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24),
                                stream[at], stream[at + 1], stream[at + 2], stream[at + 3]};
        out.insert(out.end(), rec, rec + 8);
        at += 4 * run;
    }
    return out;
}

// ---- the frame protocol ----

class UCmdMgrTest : public tammettest::TammetTest {
protected:
    // The chip has to be plugged into the simulator before the device with the same name is
    // opened. The command manager comes last because it is handed raw pointers to the open device
    // and the log.
    void SetUp() override
    {
        tammettest::TammetTest::SetUp();
        logPath = dir + "/u.log";
        log.reset(new FileLog(logPath, true, false, false, true));
        log->logLevel = LL_DBG;
        chip = std::make_shared<Chip>(0x0403, 0x6010, "TAMMET 3.0: 1");
        board = std::make_shared<OstrelBoard>(false);
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev.reset(new FtdiDev("TAMMET 3.0: 1", false));
        ASSERT_EQ(dev->openDevice(false, 0), 0);
        mgr.reset(new UCmdMgr(dev.get(), log.get(), HwTammet::MPX2CMDTABLE));
    }
    // Runs in the reverse order of SetUp: the manager goes first, as it was given raw pointers to
    // the device and the log, and the log is released before the base class tidies up.
    void TearDown() override
    {
        mgr.reset();
        dev->closeDevice();
        dev.reset();
        log.reset();
        tammettest::TammetTest::TearDown();
    }
    std::string logText() { return tammettest::readFile(logPath); }

    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::shared_ptr<Chip> chip;
    std::shared_ptr<OstrelBoard> board;
    std::unique_ptr<FtdiDev> dev;
    std::unique_ptr<UCmdMgr> mgr;
};

// The check byte is the XOR of the command and the three data bytes, without the leading 0x55. For
// command 34 that is 22 ^ C0 ^ 01 ^ 02 = E1 in hex; the all-zero frame gives 00, which shows that
// 0x55 is left out.
TEST_F(UCmdMgrTest, FramesAndCheckBytes)
{
    const struct {
        uint8_t cmd, d0, d1, d2;
        std::vector<uint8_t> frame;
    } cases[] = {
        {0, 0, 0, 0, bytes({0x55, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {32, 0xFF, 0xFF, 0xFF, bytes({0x55, 0x20, 0xFF, 0xFF, 0xFF, 0xDF})},
        {34, 0xC0, 0x01, 0x02, bytes({0x55, 0x22, 0xC0, 0x01, 0x02, 0xE1})},
        {81, 0x00, 0x12, 0x34, bytes({0x55, 0x51, 0x00, 0x12, 0x34, 0x77})},
    };
    for (const auto& c : cases) {
        unsigned char f[6];
        UCmdMgr::buildFrame(c.cmd, c.d0, c.d1, c.d2, f);
        EXPECT_EQ(std::vector<uint8_t>(f, f + 6), c.frame) << int(c.cmd);
        // Clearing first leaves exactly one frame in the record, so the comparison also catches
        // extra bytes.
        chip->clearWritten();
        ASSERT_EQ(mgr->sendFrame(c.cmd, c.d0, c.d1, c.d2), 0);
        EXPECT_EQ(chip->written(), c.frame);
    }
    // The log shows the command number in hex, so command 34 appears as 22.
    EXPECT_NE(logText().find("CMD >>> [22| C0 01 02] MEAS START"), std::string::npos);
    // Names are compared exactly, trailing blank included. Numbers without a name, such as 21 and
    // 200, give "Unknown" and not a null pointer.
    EXPECT_STREQ(mgr->commandName(8), "TpxClock ");
    EXPECT_STREQ(mgr->commandName(81), "TP Count");
    EXPECT_STREQ(mgr->commandName(21), "Unknown");
    EXPECT_STREQ(mgr->commandName(200), "Unknown");
}

TEST_F(UCmdMgrTest, WrongCheckBytesAreRejectedWithSummariesAtPowersOfTwo)
{
    // Without a handler the board stays silent, so the manager sees only the bytes queued with
    // reply().
    chip->setHandler(nullptr);
    const std::vector<uint8_t> bad = bytes({0x55, 0x06, 0x44, 0x44, 0x44, 0x00});
    // The right check byte would be 06 ^ 44 ^ 44 ^ 44 = 42 in hex, so each of these frames is
    // invalid. The 1st, 2nd, 4th and 8th return 6, the same counts at which a summary is logged;
    // the ones between return -1.
    const int expected[] = {6, 6, -1, 6, -1, -1, -1, 6};
    for (int i = 0; i < 8; ++i) {
        chip->reply(bad);
        unsigned char f[6];
        EXPECT_EQ(mgr->receiveFrame(f, 0.2), expected[i]) << i;
    }
    const std::string text = logText();
    EXPECT_NE(text.find("Invalid frame (55 | 06 |44 44 44 |00)"), std::string::npos);
    for (const char* n : {"(1x)", "(2x)", "(4x)", "(8x)"})
        EXPECT_NE(text.find(std::string("Invalid frame received ") + n), std::string::npos) << n;
    EXPECT_EQ(text.find("Invalid frame received (3x)"), std::string::npos);
    chip->reply(OstrelBoard::frame(6, 1, 2, 3));
    unsigned char f[6];
    // One valid frame sets the invalid count back to zero, so the powers of two start again from
    // one.
    EXPECT_EQ(mgr->receiveFrame(f, 0.2), 0);
    EXPECT_EQ(mgr->invalidFrames(), 0u);
}

TEST_F(UCmdMgrTest, ShortFramesAreNeverFrames)
{
    chip->setHandler(nullptr);
    for (int n = 0; n <= 5; ++n) {
        const std::vector<uint8_t> f = OstrelBoard::frame(6, 0x44, 0x44, 0x44);
        if (n)
            chip->reply(f.data(), size_t(n));
        unsigned char out[6];
        // A cut frame returns the number of bytes that came, and silence returns 1, so 0 is left
        // to mean a whole valid frame. A result of 1 does not tell silence from a single byte.
        EXPECT_EQ(mgr->receiveFrame(out, 0.05), n == 0 ? 1 : n) << n;
        // Leftovers are dropped on both the simulator side and the driver side; otherwise the next
        // round would join them to its own bytes and could see a complete frame.
        chip->clearReplies();
        dev->clearBuffers();
    }
}

TEST_F(UCmdMgrTest, CommandExchangesAndTheirFailures)
{
    unsigned char ack[3] = {}, done[3] = {};
    const unsigned char zero[3] = {0, 0, 0};
    // The short form of sendCmd sends one frame and waits for its acknowledgement, with no data
    // block and no completion.
    ASSERT_EQ(mgr->sendCmd(53, zero, ack, 1.0), 0);
    EXPECT_EQ(ack[0], 48);
    // A block out, the chain's bytes back, the completion.
    std::vector<unsigned char> out(33, 0xFF), in(33, 0);
    // The block length travels in the three data bytes, high byte first, and must match the size
    // of the block sent.
    const unsigned char len[3] = {0, 0, 33};
    ASSERT_EQ(mgr->sendCmd(36, len, out.data(), out.size(), ack, 1.0, in.data(), in.size(), done), 0);
    // The input buffer began as zeros and the block sent was all 0xFF, so this value can be
    // neither an untouched buffer nor an echo.
    EXPECT_EQ(in[1 + 5], 0x86);
    // FF FF FF acknowledgement: nothing is sent after it.
    board->failCommand = 36;
    chip->clearWritten();
    EXPECT_EQ(mgr->sendCmd(36, len, out.data(), out.size(), ack, 1.0, in.data(), in.size(), done), -2);
    // Six bytes are the command frame alone. Had the 33-byte block followed the refusal, the count
    // would be 39.
    EXPECT_EQ(chip->written().size(), 6u);
    EXPECT_NE(logText().find("Command \"Write FSR\" failed (FF FF FF)."), std::string::npos);
    // The acknowledgement has to succeed again, or the call would end with -2 and never reach the
    // completion. A refused completion gives -4 instead, after the block has gone out.
    board->failCommand = -1;
    board->failCompletion = 36;
    EXPECT_EQ(mgr->sendCmd(36, len, out.data(), out.size(), ack, 1.0, in.data(), in.size(), done), -4);
    EXPECT_NE(logText().find("Command (Write FSR) data not OK  (FF FF FF)."), std::string::npos);
    // A stalled board: no acknowledgement in time.
    ftdisim::Faults f;
    f.stalled = true;
    chip->setFaults(f);
    // A missing acknowledgement gives -1, apart from the two refusals above. The log names the
    // command in hex, so 53 appears as 35.
    EXPECT_EQ(mgr->sendCmd(53, zero, ack, 0.3), -1);
    EXPECT_NE(logText().find("Timeout. Not received frame for command [35]"), std::string::npos);
}

TEST_F(UCmdMgrTest, WaitForFrameSkipsOtherCommands)
{
    chip->setHandler(nullptr);
    chip->reply(OstrelBoard::frame(34, 0x40, 0, 0));
    chip->reply(OstrelBoard::frame(6, 0x44, 0x44, 0x44), 50);
    unsigned char d[3] = {};
    // The frame of command 34 arrives first and must be passed over, not returned or treated as an
    // error; the data then come from the frame of command 6.
    ASSERT_EQ(mgr->waitForFrame(6, d, 1.0, nullptr, true, false), 0);
    EXPECT_EQ(d[0], 0x44);
    std::atomic<bool> abort{true};
    // The return value is 0 although no frame came, so a caller that passes an abort flag has to
    // look at the flag itself before using the data.
    EXPECT_EQ(mgr->waitForFrame(6, d, 5.0, &abort, true, true), 0) << "an abort returns at the first failure";
    // Three stray bytes stand before a valid frame of command 35 (0x23) and one after it, so the
    // search must find the frame at an offset that is not a multiple of six.
    chip->reply(bytes({1, 2, 3, 0x55, 0x23, 0, 0, 0, 0x23, 9}));
    EXPECT_EQ(mgr->skipAllDataUntilFrame(35, 0, 0, 0, 0.5), 0);
    // The first search used up the frame, so a second one must time out with -1.
    EXPECT_EQ(mgr->skipAllDataUntilFrame(35, 0, 0, 0, 0.2), -1);
}

// ---- the devices ----

class UMpx2Test : public tammettest::TammetTest {
protected:
    // Some tests call TearDown and SetUp themselves between cases, so a null device has to be
    // accepted here. The device is closed before it is released with destroy().
    void TearDown() override
    {
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        tammettest::TammetTest::TearDown();
    }
    // Builds the board, the chip and the device without initialising it. The prepare hook runs
    // before the device exists, so values such as the firmware number or chip count are in place
    // by the time the device first asks for them.
    void make(bool parallel, const std::string& name, const std::function<void(OstrelBoard&)>& prepare = {},
              const char* channel = "A")
    {
        chip = std::make_shared<Chip>(0x0403, 0x6010, name);
        board = std::make_shared<OstrelBoard>(parallel);
        chip->setHandler(board);
        ftdisim::plug(chip);
        if (prepare)
            prepare(*board);
        if (parallel)
            dev = new UMpx2DevPar(name.c_str(), &core, dir.c_str(), settings.c_str(), channel);
        else
            dev = new UMpx2Dev(name.c_str(), &core, dir.c_str(), settings.c_str(), channel);
        // The recorder needs the device before it is registered, because its callback may use the
        // device as soon as events arrive.
        rec.dev = dev;
        dev->setEventFunc(&tammettest::Recorder::func, &rec);
    }
    void init(bool parallel = false, const std::function<void(OstrelBoard&)>& prepare = {},
              const std::string& name = "TAMMET 3.0: 4242 A", const char* channel = "A")
    {
        make(parallel, name, prepare, channel);
        // A failed ASSERT leaves only this helper, and the calling test goes on with a device that
        // is not initialised.
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    }
    // Picks the board's received frames of one command, in order of arrival, so back() is the
    // latest. The result is empty if none came, which must be ruled out before back() is used.
    std::vector<ftdisim::Frame> sent(uint8_t command)
    {
        std::vector<ftdisim::Frame> out;
        for (const auto& f : board->commands())
            if (f.command == command)
                out.push_back(f);
        return out;
    }
    // Waits until the acquisition thread has ended, which makes the recorded events complete. It
    // returns false if the time runs out first.
    bool waitDone(int ms = 20000)
    {
        return waitFor([&] { return !dev->threadActive(); }, ms);
    }
    // A full series reports data ready once per frame with indices from zero, then a single
    // closing event with 0. Failed series carry -1 in that place and are written out where they
    // are tested.
    Events expected(uint32_t frames, int last)
    {
        Events e;
        for (uint32_t i = 0; i < frames; ++i)
            e.emplace_back(ZV_HWEVT_DATA_READY, long(i));
        e.emplace_back(last, 0);
        return e;
    }

    std::shared_ptr<Chip> chip;
    std::shared_ptr<OstrelBoard> board;
    // Owned by the fixture but held as a raw pointer, since it is released through destroy() in
    // TearDown and not with delete.
    UMpx2Dev* dev = nullptr;
};

TEST_F(UMpx2Test, InitialisesFirmwareFrequenciesChipsAndIds)
{
    init();
    EXPECT_EQ(dev->firmware(), "Firmware 5 (date: 12. 5. 2013)");
    EXPECT_EQ(dev->firmwareNumber(), 5);
    EXPECT_EQ(dev->systemMHz(), 48.0);
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_EQ(info.vendor, 1u);
    // The serial number is the one in the device name, "TAMMET 3.0: 4242 A".
    EXPECT_EQ(info.serial, 4242u);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.biasMax, 300.0) << "firmware 5";
    EXPECT_EQ(mi.supportedAcqModes, 3u);
    zv::StrList ids;
    dev->chipIDList(&ids);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_STREQ(ids.get(0), "A06-W0002");
    ASSERT_FALSE(sent(8).empty());
    EXPECT_EQ(sent(8).back().d[1], 1) << "10 MHz of 48: divider 1";
    auto* priv = dynamic_cast<HwTammet::ITmtMpx2Dev*>(dev->privateInterface());
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(dev->privateInterface()->getObjectID(), 1412157301u);
    EXPECT_STREQ(dev->privateInterface()->getObjectName(), "TammetUMpx2DevPrivateInterface");
    unsigned char ack[3] = {};
    const unsigned char ask[3] = {3, 0, 0};
    // The first data byte of the request picks the ADC channel, and the code comes back high byte
    // first: 0x0ABC arrives as 0A, BC.
    board->adc[3] = 0x0ABC;
    EXPECT_EQ(priv->sendTammetCommand(64, ask, nullptr, 0, ack, nullptr, 0, nullptr, 1.0), 0);
    EXPECT_EQ(ack[0], 0x0A);
    EXPECT_EQ(ack[1], 0xBC);
}

TEST_F(UMpx2Test, ABoardThatDoesNotAnswerIsNotInitialised)
{
    // make() is used without init(), because init() asserts success and the fault has to be set
    // before initDevice() sends its first command.
    make(false, "TAMMET 3.0: 1");
    ftdisim::Faults f;
    f.stalled = true;
    chip->setFaults(f);
    EXPECT_EQ(dev->initDevice(), 1);
    EXPECT_STREQ(dev->lastError(), "Device not responding");
    EXPECT_FALSE(dev->isConnected());
}

TEST_F(UMpx2Test, InvalidChipCountsLeaveTheDeviceWithoutChip)
{
    for (int count : {0, 17}) {
        // Initialisation itself still succeeds, as init() asserts; a bad chip count shows only in
        // hasChip() and in the log.
        init(false, [&](OstrelBoard& b) { b.chips = count; });
        EXPECT_FALSE(dev->hasChip()) << count;
        EXPECT_NE(tammettest::readFile(dir + "/tammet_4242.log").find("Invalid chip count received"),
                  std::string::npos);
        // Gives the next count a new board and device. The pair stays balanced with the calls the
        // test framework makes before and after the test.
        TearDown();
        SetUp();
    }
}

TEST_F(UMpx2Test, ClockTimerDacAndAdcCodes)
{
    init();
    double clock = 10.0;
    // The argument is both request and result: the clock is 48 / 2 / (divider + 1) MHz, so a
    // request for 10 gets divider 1 and comes back as 12.
    ASSERT_EQ(dev->setTimepixClock(&clock), 0);
    EXPECT_DOUBLE_EQ(clock, 12.0);
    clock = 24.0;
    ASSERT_EQ(dev->setTimepixClock(&clock), 0);
    EXPECT_DOUBLE_EQ(clock, 24.0) << "divider 0: half the measurement clock";
    EXPECT_EQ(sent(8).back().d[1], 0);
    ASSERT_EQ(dev->setTimer(1.0), 0);
    // The timer counts the 48 MHz clock, so one second is 48,000,000 ticks.
    EXPECT_EQ(board->timerTicks(), 48000000u);
    ASSERT_EQ(dev->setInterfaceDac(2, 1.25), 0);
    const auto dac = sent(5).back();
    EXPECT_EQ(dac.d[0], 0x40);
    // The DAC code is sent high byte first: 1.25 V gives 2500, or 09 C4 in hex.
    EXPECT_EQ(int(dac.d[1]) << 8 | dac.d[2], 2500);
    EXPECT_EQ(dev->setInterfaceDac(4, 1.0), -1);
    EXPECT_STREQ(dev->lastError(), "Invalid interface DAC (4). Range is only 0-3.");
    board->adc[16] = 1000;
    EXPECT_DOUBLE_EQ(dev->getADCValue(16, true), 1000 * 5.0 / 4096) << "3.0 boards: 16 channels, 5 V scale";
    // A refused channel returns 0.0, which could also be a real reading, so only lastError() tells
    // them apart. Index 16 is still accepted.
    EXPECT_DOUBLE_EQ(dev->getADCValue(17, true), 0.0);
    EXPECT_NE(std::string(dev->lastError()).find("Invalid adc index (17 > 16)"), std::string::npos);
}

TEST_F(UMpx2Test, OlderBoardsHaveEightAdcChannelsAndTheirOwnScale)
{
    init(false, {}, "MPX2 OBRIX: 7");
    board->adc[7] = 2000;
    // These boards use a 3 V scale over 4096 steps, so code 2000 reads as about 1.465 V.
    EXPECT_DOUBLE_EQ(dev->getADCValue(7, true), 2000 * 3.0 / 4096);
    uint16_t v = 0;
    EXPECT_EQ(dev->getADC(8, &v), ZV_ERR_INVALID_ARG);
    EXPECT_NE(std::string(dev->lastError()).find("Invalid adc index (8 > 7)"), std::string::npos);
}

// On this board kind the code falls as the voltage rises, and int() drops the fraction: 50 V on
// channel A gives 133. Channel B reaches 50 V with half the figure, 25, and code 195. On A, 1 V is
// raised to 3 (code 250) and 200 V is held at 94 (code 23).
TEST_F(UMpx2Test, BiasCodesByBoardKind)
{
    const struct {
        const char* channel;
        double volts;
        int code;
    } cases[] = {{"A", 50.0, int(50 * -2.244 / 0.9 + 258)},
                 {"B", 50.0, int(25 * -2.244 / 0.9 + 258)},
                 {"A", 1.0, int(3 * -2.244 / 0.9 + 258)},
                 {"A", 200.0, int(94 * -2.244 / 0.9 + 258)}};
    for (const auto& c : cases) {
        init(false, {}, "TAMMET 3.0: 4242 A", c.channel);
        ASSERT_EQ(dev->setBias(c.volts), 0);
        const auto b = sent(7).back();
        EXPECT_EQ(b.d[0], 0x18);
        EXPECT_EQ(b.d[1], c.code) << c.channel << " " << c.volts;
        // Both data bytes carry the same 8-bit code.
        EXPECT_EQ(b.d[2], c.code);
        TearDown();
        SetUp();
    }
    init(false, [](OstrelBoard& b) { b.firmware[2] = 6; });
    ASSERT_TRUE(dev->isLite());
    ASSERT_EQ(dev->setBias(100.0), 0);
    const auto lite = sent(7);
    // Two bias frames are needed before the last but one is looked at. The lite board is sent a
    // frame with 0x00 first, then one with 0x10 and the code.
    ASSERT_GE(lite.size(), 2u);
    // Here the code rises with the voltage and needs two bytes: 100 V gives 689, sent as 02 B1 in
    // hex.
    const int code = int(100.0 / 118.85714285714283 / 0.001221001221001221);
    EXPECT_EQ(lite[lite.size() - 2].d[0], 0x00);
    EXPECT_EQ(lite.back().d[0], 0x10);
    EXPECT_EQ(int(lite.back().d[1]) << 8 | lite.back().d[2], code);
}

TEST_F(UMpx2Test, SerialMatrixWriteReadAndTickTime)
{
    init();
    const std::vector<uint16_t> counts = [] {
        std::vector<uint16_t> v(65536);
        // Values stay below 9000 and so fit in the 14 bits a pixel has in the stream.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t(i % 9000);
        return v;
    }();
    ASSERT_EQ(dev->writeMatrix(counts.data(), counts.size(), true), 0);
    ASSERT_EQ(dev->setTimer(0.5), 0);
    std::vector<uint16_t> back(65536);
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), true), 0) << dev->lastError();
    EXPECT_EQ(back, counts);
    // No acquisition has run, so the time reported after the read follows from setTimer() alone.
    EXPECT_DOUBLE_EQ(dev->lastAcqTime(), 0.5);
    // A buffer for fewer pixels than the chip has is refused instead of being filled in part.
    EXPECT_EQ(dev->readMatrix(back.data(), 100, true), ZV_ERR_INVALID_ARG);
    board->cutNext = 3;
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), true), 1);
}

TEST_F(UMpx2Test, SingleFramesAndTheirEvents)
{
    init();
    // The stream is replaced at each exposure, so a matrix read back tells which exposure it came
    // from.
    board->onExposure = [](int n, OstrelBoard& b) { b.serialStream = serialStream(pattern(n)); };
    ASSERT_EQ(dev->startAcquisition(3, 0.12), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(3, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i)) << i;
    const auto stg = sent(20);
    ASSERT_FALSE(stg.empty());
    EXPECT_EQ(stg.back().d[2], 0x80) << "positive polarity";
}

TEST_F(UMpx2Test, BurstDeliversEveryFrameInOrderAndRecoversOnce)
{
    init();
    board->onExposure = [](int n, OstrelBoard& b) { b.serialStream = serialStream(pattern(n)); };
    // One lost exposure must be repeated without leaving a mark: still ten events, and the
    // patterns still start at frame 0 with no gap or repeat.
    board->loseExposures = 1;
    ASSERT_EQ(dev->startAcquisition(10, 0.002), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(10, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rec.frames[size_t(i)], pattern(i)) << i;
}

TEST_F(UMpx2Test, AFrameLostTwiceEndsWithFailedOnly)
{
    init();
    // The repeat is lost as well, and a second loss is not made up for. The series ends with a
    // single failed event, with no data ready before it and no finished event after it.
    board->loseExposures = 2;
    ASSERT_EQ(dev->startAcquisition(3, 0.15), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), (Events{{ZV_HWEVT_ACQ_FAILED, -1}}));
}

// A board fault at a series' first frame (set as its first start frame reaches the board)
// fails at most that series, with its reason; once the fault is over, late replies and all,
// the next series gives every frame with its own matrix at once.
TEST_F(UMpx2Test, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    init();
    // Runs on through all series instead of starting at zero for each, so a late matrix from a
    // faulted series carries a pattern that the next series does not expect.
    std::atomic<int> exposures{0};
    board->onExposure = [&](int, OstrelBoard& b) { b.serialStream = serialStream(pattern(exposures++)); };
    const std::vector<uint8_t> start = {0x55, 34};
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        chip->armFaults(start, c.faults);
        {
            // The event callback fills these lists too, so they are cleared under the recorder's
            // lock.
            std::lock_guard<std::mutex> l(rec.m);
            rec.events.clear();
            rec.frames.clear();
        }
        ASSERT_EQ(dev->startAcquisition(2, 0.12), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        // Without this check, a fault that was never triggered would let the round pass while
        // proving nothing.
        EXPECT_TRUE(chip->faultsFired());
        const Events got = rec.acqEvents();
        ASSERT_FALSE(got.empty());
        // A fault may be overcome or may end the series, so any closing event is accepted, but
        // exactly one.
        int ends = 0;
        for (const auto& e : got)
            ends += e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED;
        EXPECT_EQ(ends, 1);
        if (got.back().first == ZV_HWEVT_ACQ_FAILED)
            EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
        chip->setFaults(ftdisim::Faults());
        {
            std::lock_guard<std::mutex> l(rec.m);
            rec.events.clear();
            rec.frames.clear();
            rec.readResults.clear();
        }
        // Taken while no series runs, so it is the number of the next exposure. If two exposures
        // have been made so far, the frames below must be patterns 2, 3 and 4.
        const int first = exposures;
        ASSERT_EQ(dev->startAcquisition(3, 0.12), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        EXPECT_EQ(rec.acqEvents(), expected(3, ZV_HWEVT_ACQ_FINISHED)) << dev->lastError();
        ASSERT_EQ(rec.frames.size(), 3u);
        EXPECT_EQ(rec.readResults, (std::vector<int>{0, 0, 0})) << dev->lastError();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(rec.frames[size_t(i)], pattern(first + i)) << i;
    }
}

// The fault campaign of the ostrel-firmware readouts, serial and parallel: every fault kind
// at the start, mid-run and at the stop, each followed by fault-free series judged frame by
// frame (see tammettest::runFaultCampaign).
class UMpx2CampaignTest : public UMpx2Test, public ::testing::WithParamInterface<std::tuple<bool, ftdisim::FaultPoint>> {
};

TEST_P(UMpx2CampaignTest, EveryFaultKind)
{
    const bool parallel = std::get<0>(GetParam());
    init(parallel, {}, parallel ? "TAMMET 3.0 Parallel: 55 A" : "TAMMET 3.0: 4242 A");
    // Shared by both readouts and handed to the rig, which needs it to work out the pattern
    // expected for each later frame.
    std::atomic<int> exposures{0};
    board->onExposure = [&](int, OstrelBoard& b) {
        const int n = exposures++;
        if (parallel)
            b.parallelRecords = parallelRecords(pattern(n));
        else
            b.serialStream = serialStream(pattern(n));
    };
    tammettest::CampaignRig rig;
    rig.chip = chip.get();
    rig.dev = dev;
    rig.rec = &rec;
    // Prefixes of the frames that start and stop a measurement, commands 34 and 35; they mark the
    // points at which faults can be set off.
    rig.start = {0x55, 34};
    rig.stop = {0x55, 35};
    rig.waitIdle = [&](int ms) { return waitDone(ms); };
    rig.boardExposures = [&] { return board->exposures(); };
    rig.pattern = pattern;
    rig.exposures = &exposures;
    rig.waitFor = [](const std::function<bool()>& cond) { return waitFor(cond); };
    tammettest::runFaultCampaign(rig, std::get<1>(GetParam()));
}

// Two readouts times three fault points make six tests. The generator gives each a unique name
// made only of letters, as the framework requires, for example SerialAtTheStart or ParallelMidRun.
INSTANTIATE_TEST_SUITE_P(
    SerialAndParallel, UMpx2CampaignTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(ftdisim::FaultPoint::Start, ftdisim::FaultPoint::MidRun,
                                                            ftdisim::FaultPoint::Stop)),
    [](const ::testing::TestParamInfo<std::tuple<bool, ftdisim::FaultPoint>>& info) {
        const ftdisim::FaultPoint point = std::get<1>(info.param);
        return std::string(std::get<0>(info.param) ? "Parallel" : "Serial") +
               (point == ftdisim::FaultPoint::Start ? "AtTheStart" : point == ftdisim::FaultPoint::MidRun ? "MidRun" : "AtTheStop");
    });

TEST_F(UMpx2Test, StopEndsWithAbortedOnly)
{
    init();
    // The exposures are long, so the stop arrives while one is still under way.
    ASSERT_EQ(dev->startAcquisition(2, 5.0), 0);
    // The board must have counted an exposure first; otherwise the stop could overtake the start
    // and test something else.
    ASSERT_TRUE(waitFor([&] { return board->exposures() >= 1; }));
    ASSERT_EQ(dev->stopAcquisition(), 0);
    ASSERT_TRUE(waitDone());
    const Events e = rec.acqEvents();
    ASSERT_FALSE(e.empty());
    // Data ready events may come earlier, but nothing may follow the abort.
    EXPECT_EQ(e.back().first, ZV_HWEVT_ACQ_ABORTED);
    EXPECT_FALSE(sent(35).empty());
}

TEST_F(UMpx2Test, TestPulsesCountAndPeriod)
{
    init();
    ASSERT_EQ(dev->sendTestPulses(300, 0.001, 0.5), 0) << dev->lastError();
    EXPECT_EQ(int(sent(81).back().d[1]) << 8 | sent(81).back().d[2], 300);
    // The period field counts half periods of the 48 MHz clock: 0.001 s is 48,000 ticks, so 24,000
    // is sent, high byte first.
    EXPECT_EQ(int(sent(49).back().d[1]) << 8 | sent(49).back().d[2], 24000);
    // The pulse count has two bytes, so 70,000 does not fit and must be refused, not cut to its
    // low 16 bits.
    EXPECT_EQ(dev->sendTestPulses(70000, 0.001, 0.5), ZV_ERR_INVALID_ARG);
}

// ---- parallel firmware ----

TEST_F(UMpx2Test, RunLengthExpansionRefusesRecordsBeyondTheMatrix)
{
    // The fields are copied in the host's byte order. On a little-endian host the word 0x04030201
    // becomes the bytes 1, 2, 3, 4, as the comparison below expects.
    auto rec = [](uint32_t countMinusOne, uint32_t word) {
        std::vector<uint8_t> r(8);
        std::memcpy(r.data(), &countMinusOne, 4);
        std::memcpy(r.data() + 4, &word, 4);
        return r;
    };
    std::vector<uint8_t> out(64, 0xEE);
    size_t written = 0;
    std::vector<uint8_t> records = rec(2, 0x04030201);
    const std::vector<uint8_t> second = rec(0, 0xAABBCCDD);
    records.insert(records.end(), second.begin(), second.end());
    ASSERT_EQ(UMpx2Dev::expandRunLength(records.data(), records.size(), out.data(), out.size(), &written), 0);
    // A count field of 2 gives three groups and a field of 0 gives one, so four groups of four
    // bytes are written.
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16),
              bytes({1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 0xDD, 0xCC, 0xBB, 0xAA}));
    // The 64-byte buffer holds 16 groups: field 15 fills it exactly and field 16 is one too many.
    // With 0xFFFFFFFF, adding one in 32 bits would wrap to zero repeats, so it checks that the
    // count is not taken as empty.
    const struct {
        uint32_t countMinusOne;
        int rc;
    } cases[] = {{15, 0}, {16, -1}, {399999, -1}, {400000, -1}, {0xFFFFFFFF, -1}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> r = rec(c.countMinusOne, 7);
        EXPECT_EQ(UMpx2Dev::expandRunLength(r.data(), r.size(), out.data(), out.size(), &written), c.rc)
            << c.countMinusOne;
    }
    // 400,001 groups need 1,600,004 bytes, which this buffer has, so the refusal can come only
    // from the limit on repeats.
    std::vector<uint8_t> big(2000000);
    const std::vector<uint8_t> huge = rec(400000, 7);
    EXPECT_EQ(UMpx2Dev::expandRunLength(huge.data(), huge.size(), big.data(), big.size(), &written), -1)
        << "400,001 repeats are refused even where they would fit";
}

// The expansion takes vector paths for busy stretches (eight short runs at a time) and for
// long runs; over random records it must leave exactly what the portable loop leaves: the
// same code, the same count and the same bytes everywhere in the buffer, guard bytes included.
TEST(RunLengthExpansion, FastPathsMatchThePortableLoop)
{
    // A fixed seed makes a failing round repeatable. Plain modulo is used because the standard
    // fixes the generator's output but not that of its distributions.
    std::mt19937 gen(60);
    auto pick = [&](uint32_t n) { return uint32_t(gen() % n); };
    // Count fields (repeats - 1) by kind: short runs, medium, long, the refusal edge, short runs
    // of six to eight groups and of eight (eight of them fill the 256 bytes a busy block may use).
    auto countField = [&](int kind) -> uint32_t {
        switch (kind) {
        case 0: return pick(8);
        case 4: return 5 + pick(3);
        case 5: return 7;
        case 1: return 8 + pick(56);
        case 2: return 64 + pick(4000);
        default: {
            // Fields around 400,000 repeats, two that go wrong in signed or wrapping 32-bit
            // arithmetic, and 7 and 8, which lie on either side of the border between short and
            // medium runs.
            const uint32_t edge[] = {399998, 399999, 400000, 400001, 0x7FFFFFFF, 0xFFFFFFFF, 7, 8};
            return edge[pick(8)];
        }
        }
    };
    for (int round = 0; round < 3000; ++round) {
        // Matrix sizes around the block sizes, whole matrices, and ones that are not whole groups.
        const size_t sizes[] = {0, 4, 28, 32, 60, 64, 252, 256, 260, 316, 320, 324, 1000, 4096, 114688, 114720};
        // Every seventh round draws any size below 600, so many of those do not end on a whole
        // group.
        size_t size = round % 7 == 0 ? pick(600) : sizes[pick(16)];
        int mix = int(pick(6));
        // Matrices where 400,000 repeats and more would fit, a run at the refusal edge after a
        // few short ones.
        const bool edge = round % 100 == 1;
        if (edge) {
            // This leaves 400,200 to 400,299 groups. Twenty short runs take at most 160, so even
            // 400,002 repeats after them still fit, and a refusal there is due to the limit and
            // not to the size.
            size = 1600000 + 4 * (200 + pick(100));
            mix = 0;
        }
        std::vector<uint8_t> records;
        // One round in five has fewer than 40 records, possibly none, so nearly empty input is
        // covered as well.
        const size_t wanted = pick(5) == 0 ? pick(40) : pick(3000);
        size_t groups = 0;
        for (size_t k = 0; k < wanted; ++k) {
            // Mix 0 has short runs only, 1 adds a few medium ones, 2 blends three kinds evenly, 3
            // slips in rare edge values and 4 adds long runs. Mix 5 alternates eight runs of eight
            // groups, which fill 256 bytes, with eight slightly shorter or equal ones.
            int kind = 0;
            if (mix == 1)
                kind = pick(10) == 0 ? 1 : 0;
            else if (mix == 2)
                kind = int(pick(3));
            else if (mix == 3)
                kind = pick(50) == 0 ? 3 : int(pick(2));
            else if (mix == 4)
                kind = pick(4) == 0 ? 2 : 0;
            else if (mix == 5)
                kind = k % 16 < 8 ? 5 : 4;
            uint32_t field = countField(kind);
            // Often end exactly at the matrix end, or one group past it: from afar with one
            // long run, and mostly when a few short runs are left to fill.
            const size_t left = size / 4 > groups ? size / 4 - groups : 0;
            // With 64 groups in the matrix and 60 used, field 3 fills it exactly and field 4 goes
            // one group over. Once the matrix is full or overrun, left is zero and the drawn
            // fields are kept.
            if (edge)
                field = k == 20 ? 399998 + uint32_t(round / 100 % 4) : field;
            else if (left && (left <= 8 ? pick(2) == 0 : pick(6) == 0))
                field = uint32_t(size / 4 - groups - 1 + (pick(2) ? 0 : 1));
            // The sum is made in 64 bits, so the field 0xFFFFFFFF counts as 2^32 repeats and not
            // as zero.
            groups += uint64_t(field) + 1;
            const uint32_t word = gen();
            uint8_t rec[8];
            std::memcpy(rec, &field, 4);
            std::memcpy(rec + 4, &word, 4);
            records.insert(records.end(), rec, rec + 8);
        }
        // Now and then a partial record at the end.
        for (uint32_t extra = pick(4) == 0 ? 1 + pick(7) : 0; extra; --extra)
            records.push_back(uint8_t(gen()));
        // The 96 bytes past the end are guards: only size is passed to the calls, so a vector
        // store that runs over shows as a difference there.
        std::vector<uint8_t> fast(size + 96), plain(size + 96);
        // Both buffers get the same uneven filler, so a byte written by one path and left alone by
        // the other is very likely to differ.
        for (size_t i = 0; i < fast.size(); ++i)
            fast[i] = plain[i] = uint8_t(i * 131 + size_t(round));
        // The start values differ on purpose: if both calls left the count unset, the comparison
        // would fail.
        size_t fastWritten = 1, plainWritten = 2;
        const int fastRc = UMpx2Dev::expandRunLength(records.data(), records.size(), fast.data(), size, &fastWritten);
        const int plainRc =
            UMpx2Dev::expandRunLengthPlain(records.data(), records.size(), plain.data(), size, &plainWritten);
        ASSERT_EQ(fastRc, plainRc) << "round " << round;
        ASSERT_EQ(fastWritten, plainWritten) << "round " << round;
        // Compared after refusals too, so both paths must leave the same bytes behind when they
        // stop early.
        ASSERT_TRUE(fast == plain) << "round " << round << ", size " << size << ", records " << records.size();
    }
}

TEST_F(UMpx2Test, ParallelMatrixIsRunLengthDecoded)
{
    init(true, {}, "TAMMET 3.0 Parallel: 55 A");
    zv::StrList ids;
    dev->chipIDList(&ids);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_STREQ(ids.get(0), "P00-W55");
    board->parallelRecords = parallelRecords(pattern(4));
    std::vector<uint16_t> back(65536);
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), false), 0) << dev->lastError();
    EXPECT_EQ(back, pattern(4));
    // A record that would expand past the matrix: the read fails, nothing half-decoded.
    board->parallelRecords = {0x00, 0x00, 0x08, 0x00, 1, 2, 3, 4};
    // The count bytes 00 00 08 00 mean 524,289 repeats, while a matrix of 65,536 pixels at 14 bits
    // is only 28,672 groups.
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), false), 1);
    // The buffer still held pattern 4 from the read before, so zeros show that a failed read
    // clears it.
    EXPECT_EQ(back, std::vector<uint16_t>(65536, 0));
    EXPECT_EQ(dev->readMatrix(nullptr, 0, false), 1);
    EXPECT_STREQ(dev->lastError(), "Read matrix: matrix cannot be NULL.");
    board->parallelRecords = parallelRecords(pattern(1));
    // No buffer comes from the caller here, although the same readout refuses a null matrix in
    // readMatrix().
    EXPECT_EQ(dev->eraseMatrix(), 0) << "erasing reads the matrix into a scratch array";
}

TEST_F(UMpx2Test, ParallelSingleFramesAndACompressedSeries)
{
    init(true, {}, "TAMMET 3.0 Parallel: 55 A");
    board->onExposure = [](int n, OstrelBoard& b) { b.parallelRecords = parallelRecords(pattern(n)); };
    ASSERT_EQ(dev->startAcquisition(2, 0.12), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(2, ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[1], pattern(1));

    rec.events.clear();
    // The frames of a compressed series are collected in streams(), so the recorder must not read
    // a matrix at each event.
    rec.readFrames = false;
    // The cast is valid because init(true) creates the parallel device class.
    auto* par = static_cast<UMpx2DevPar*>(dev);
    par->enableDataCompression(true);
    ASSERT_EQ(dev->startAcquisition(7, 0.005), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), expected(7, ZV_HWEVT_ACQ_FINISHED));
    zv::IData* data = dev->lastData();
    // lastData() hands out the device's own stream collection, not a separate object.
    ASSERT_EQ(data, static_cast<zv::IData*>(par->streams()));
    EXPECT_EQ(par->streams()->count(), 7u);
    const auto start = sent(34).back();
    EXPECT_EQ(start.d[0], 0xC0);
    // The frame count is sent minus one, so seven frames appear as 6.
    EXPECT_EQ(start.d[2], 6);
}

TEST_F(UMpx2Test, ASilentCompressedSeriesEndsWithFailed)
{
    init(true, {}, "TAMMET 3.0 Parallel: 55 A");
    rec.readFrames = false;
    static_cast<UMpx2DevPar*>(dev)->enableDataCompression(true);
    // A single loss is enough here: unlike the burst series, a compressed one is not started
    // again, and it ends without any data ready event.
    board->loseExposures = 1;
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.acqEvents(), (Events{{ZV_HWEVT_ACQ_FAILED, -1}}));
}

} // namespace
