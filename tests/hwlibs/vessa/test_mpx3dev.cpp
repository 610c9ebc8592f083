// The Medipix3 board (command manager and device) on a simulated Daskor board with a Medipix3
// chip model: pins and sync clocks, shutter timer, stream lengths, the OMR frame byte for byte,
// chip ID, DACs and the sense DAC, counter reads of every depth and counter with column and
// row selections against a count matrix, counter loads and the pixel configuration, test
// pulses (a stuck status bit included), bias and ADCs, acquisitions with stops and failures,
// and refused input.
#include "datamgr.h"
#include "flashimage.h"
#include "fpdev.h"
#include "mpx3cmdmgr.h"
#include "mpx3dev.h"
#include "mpx3model.h"
#include "okfrontpanel.h"
#include "params/parammgr.h"
#include "recordingcore.h"
#include "simboards.h"
#include "typedvalues.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using HwVessa::Mpx3CmdMgr;
using HwVessa::Mpx3Dev;
using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::Mpx3Model;

namespace {

// Register addresses passed to the model's reg(). The shutter time is one 64-bit tick count split
// over the first two: 60 s at 100.81 MHz is 6048600000 ticks, which is 1 in the high word and
// 1753632704 in the low word.
constexpr uint32_t kTmrLow = 0x04000004;
constexpr uint32_t kTmrHigh = 0x04000005;
constexpr uint32_t kReadData = 0x04000003;

using Core = testsupport::RecordingCore;

using Events = std::vector<std::pair<int, long>>;

// Collects the device's events, and a copy of the frame behind each data-ready event while dev is
// set. Events arrive on the acquisition's thread while the test's own thread reads them, so get()
// returns a copy made under the lock. Tests touch events and frames directly only once waitDone()
// has seen that thread end.
struct Recorder {
    std::mutex m;
    Events events;
    std::vector<std::vector<uint32_t>> frames;
    Mpx3Dev* dev = nullptr;
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        // Busy changes are dropped so that tests can compare the whole event list exactly.
        if (event == ZV_HWEVT_BUSY_CHANGED)
            return;
        if (event == ZV_HWEVT_DATA_READY && r->dev) {
            // What the core does on data ready: a frame through lastData.
            zv::IData* data = r->dev->lastData();
            if (auto* frame = dynamic_cast<zv::IMpxFrame*>(data)) {
                zv::RefDataBuff<uint8_t> view;
                if (frame->data(&view) == 0) {
                    const auto* px = reinterpret_cast<const uint32_t*>(view.dataByte());
                    // This guard must end before the one further down, because std::mutex cannot
                    // be locked twice by the same thread. The frame is stored before its event, so
                    // whoever sees the event also finds the frame.
                    std::lock_guard<std::mutex> l(r->m);
                    r->frames.emplace_back(px, px + view.byteSize() / 4);
                }
            }
            // The object from lastData() is destroyed here whether or not it turned out to be a
            // frame, so the pixels must be copied out before this point.
            if (data)
                data->destroy();
        }
        std::lock_guard<std::mutex> l(r->m);
        r->events.emplace_back(int(event), value);
    }
    Events get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
};

// Builds a configuration with every field not named here at zero. The depth is a code, not a bit
// count: 0 is 1 bit, 1 is 6 bits, 2 is 12 bits and 3 is 24 bits. A column or row block of 0
// selects the whole matrix.
zv::_mpx3Config configOf(uint8_t depth, uint8_t columnBlock, uint8_t rowBlock, uint8_t counter)
{
    zv::_mpx3Config c{};
    c.depth = depth;
    c.columnBlock = columnBlock;
    c.rowBlock = rowBlock;
    c.counter = counter;
    c.gain = 1;
    c.polarityPositive = 1;
    return c;
}

// Counts 0..4095 spread over the matrix, different for each counter.
std::vector<uint32_t> countMatrix(uint32_t salt)
{
    std::vector<uint32_t> counts(65536);
    // The row number i >> 8 is added because i * 37 alone repeats every 4096 pixels, which would
    // make rows 16 apart identical and hide a row mix-up. With salt 1, pixel 5 gets 185 + 1001 + 0
    // = 1186.
    for (uint32_t i = 0; i < 65536; ++i)
        counts[i] = (i * 37 + salt * 1001 + (i >> 8)) & 0xFFF;
    return counts;
}

// Fixture that owns one simulated board and the device opened on it. The device keeps pointers to
// core and rec, so both are members that outlive it: TearDown() destroys the device before the
// fixture itself goes away.
class Mpx3Test : public simtest::SimBoards {
protected:
    void SetUp() override
    {
        simtest::SimBoards::SetUp();
        simtest::writeFile(dir + "/vessampx3.rbf", "dummy design");
        core.dir = dir;
    }
    void TearDown() override
    {
        // Tests that drive the command manager directly never create a device. Where there is one,
        // it is closed first, which also ends an acquisition still running, and only then are the
        // simulated boards taken down.
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        simtest::SimBoards::TearDown();
    }
    // Creates the board and then the device, without initialising it. The prepare function runs in
    // between, so whatever it changes in the model, such as the flash content or a missing chip,
    // is in place when initDevice() looks at the hardware. The number after the colon in id
    // becomes the serial number.
    void make(const std::function<void(Mpx3Model&)>& prepare = {}, const std::string& id = "Daskor M3W: 4711")
    {
        board = addBoard(spec("M3W1", id, "mpx3"));
        if (prepare)
            prepare(model());
        dev = new Mpx3Dev("M3W1", id.c_str(), dir.c_str(), (dir + "/vessa.ini").c_str(), &core);
        rec.dev = dev;
        dev->setEventFunc(&Recorder::func, &rec);
    }
    void init()
    {
        make();
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    }
    // Valid only once board is set, through make() or by the test itself.
    Mpx3Model& model() { return board->modelAs<Mpx3Model>(); }
    // Polls until the acquisition thread has ended and returns false if it is still active after
    // about ms milliseconds. Results of an acquisition are compared only after this, since events
    // may still be added before.
    bool waitDone(int ms = 10000)
    {
        for (int i = 0; i < ms && dev->threadActive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !dev->threadActive();
    }

    Core core;
    Recorder rec;
    Mpx3Dev* dev = nullptr;
    std::shared_ptr<okfpsim::Board> board;
};

TEST_F(Mpx3Test, CommandManagerPinsTimerAndStreamLengths)
{
    board = addBoard(spec("M3W1", "Daskor M3W: 1", "mpx3"));
    FPDev fp;
    ASSERT_EQ(fp.open("M3W1", nullptr), 0) << fp.mLastError;
    Mpx3CmdMgr m(&fp, nullptr);
    ASSERT_EQ(m.setPower(true), 0);
    EXPECT_EQ(model().pinWord(), 0x1Fu);
    // The sync clock is a pulse: one bit (0x40) stays set in the pin word afterwards, while synclk
    // itself is back at 0 and the model has counted one clock.
    m.setSyncClocks();
    EXPECT_EQ(model().pinWord(), 0x5Fu);
    EXPECT_EQ(m.pins().synclk, 0);
    EXPECT_EQ(model().syncClocks(), 1u);

    // The second case needs more than 32 bits, so it fails if the tick count is cut off or its
    // high word is not written.
    struct TimerCase {
        double seconds;
        uint32_t low, high;
    } timers[] = {{1.0, 100810000u, 0u}, {60.0, uint32_t(6048600000ull & 0xFFFFFFFF), 1u}};
    for (const TimerCase& t : timers) {
        EXPECT_EQ(m.setShutterTime(t.seconds), 0);
        EXPECT_EQ(model().reg(kTmrLow), t.low) << t.seconds;
        EXPECT_EQ(model().reg(kTmrHigh), t.high) << t.seconds;
    }

    std::vector<uint8_t> buffer(Mpx3CmdMgr::kReadBuffer);
    // omr() gives access to the manager's own register image, so changing its fields directly
    // changes what counterStreamLength() computes.
    m.omr().operationMode = 0;
    // 65536 pixels of 12 bits are 98304 bytes, and the stream carries 13 more.
    EXPECT_EQ(m.counterStreamLength(), 98317u);
    EXPECT_EQ(m.readMpx3Data(buffer.data(), 98317), 0) << m.lastMessage();
    // The read is requested in bits, more of them than the caller asked for: 786622 bits are
    // 98327.75 bytes, so 98328 bytes, or 24582 whole words, come out of the model.
    EXPECT_EQ(model().reg(kReadData), 0xA0000000u | 786622u);
    EXPECT_EQ(model().outputWords(), 98328u / 4);
    m.omr().rowBlockSelect = 1;
    m.omr().rowBlock = 2;
    m.omr().readoutWidth = 3;
    EXPECT_EQ(m.counterStreamLength(), 205u);

    // The wafer number spans two bytes: 0x03 and 0x2B give 0x32B, which is 811. The low half of
    // 0x1A is the 10 in the text.
    const uint8_t id[3] = {0x1A, 0x2B, 0x03};
    int wafer = 0, number = 0;
    EXPECT_EQ(Mpx3CmdMgr::getFuseText(id, &wafer, &number), "A10-W0811");
    EXPECT_EQ(wafer, 811);
    EXPECT_EQ(number, 10);
    EXPECT_STREQ(Mpx3CmdMgr::peripheralName(5), "ACQ");
    EXPECT_STREQ(Mpx3CmdMgr::registerName(5, 0), "???");
    EXPECT_STREQ(Mpx3CmdMgr::registerName(4, 8), "TP");
    EXPECT_STREQ(Mpx3CmdMgr::peripheralName(9), "???");

    // Odd lengths go out as whole words of zero-padded data.
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(m.resetMedipix(), 0);
    EXPECT_EQ(m.sendMpx3Data(five, sizeof five, false), 0);
    EXPECT_EQ(model().lastPipeIn(), std::vector<uint8_t>({1, 2, 3, 4, 5, 0, 0, 0}));
    fp.close();
}

TEST_F(Mpx3Test, InitialisationIdentityAndOmrFrame)
{
    init();
    zv::_DevInfo info{};
    // The serial number comes from the board's ID string, \"Daskor M3W: 4711\", and also appears
    // in the DeviceSerial parameter and in the log file's name.
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Daskor");
    EXPECT_EQ(info.type, 16u);
    EXPECT_EQ(info.serial, 4711u);
    zv::StrList list;
    dev->chipIDList(&list);
    const std::vector<std::string> ids = list.vect();
    EXPECT_EQ(ids, std::vector<std::string>({"A10-W0811"}));
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.chipType, 3u);
    EXPECT_EQ(mi.pixelCount, 65536u);
    EXPECT_EQ(mi.supportedAcqModes, 3u);
    EXPECT_EQ(dev->parameters()->get("DeviceSerial")->getString(), "4711");
    EXPECT_EQ(dev->parameters()->get("HwLibVer")->getString(), "Version 3.0 (Aug 31 2025)");
    EXPECT_FALSE(simtest::readFile(dir + "/vessampx3_4711.log").empty());
    EXPECT_GE(model().syncClocks(), 5u);

    // Column block 10 (columns 64-127), 12 bits, after chip ID reads (mode 7).
    ASSERT_EQ(dev->setConfig(configOf(2, 10, 0, 0)), 0);
    const std::vector<uint8_t> frame = {0x00, 0x30, 0x00, 0xEA, 0x2A, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(model().lastPipeIn(), frame);
    EXPECT_EQ(model().omrField(5, 2), 2u);   // readout width
    EXPECT_EQ(model().omrField(11, 3), 2u);  // column block
    EXPECT_EQ(model().omrField(14, 1), 1u);  // column-block select
}

TEST_F(Mpx3Test, NameWithoutSerialAndMissingChip)
{
    make([](Mpx3Model& m) { m.chipPresent = false; }, "Daskor M3W");
    // A missing chip does not fail the initialisation; it is only logged. Matrix access is what
    // gets refused, with 1 rather than the negative codes of failed transfers.
    ASSERT_EQ(dev->initDevice(), 0);
    zv::_DevInfo info{};
    dev->devInfo(&info);
    // Without a number in the ID string the serial falls back to 1, written as 001 in the log
    // file's name.
    EXPECT_EQ(info.serial, 1u);
    EXPECT_TRUE(simtest::readFile(dir + "/vessampx3_001.log").find("No chip connected") != std::string::npos);
    std::vector<uint32_t> px(65536);
    EXPECT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
}

TEST_F(Mpx3Test, DacsAndSenseDac)
{
    init();
    std::vector<uint16_t> dacs(27);
    // Each DAC gets a distinct value within its width: 9 bits for indexes 0 to 7, 25 and 26, and 8
    // bits for those between. Index 26 gives 497, which needs the ninth bit, while index 24 gives
    // 459 & 0xFF = 203.
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t((i * 19 + 3) & (i < 8 || i > 24 ? 0x1FF : 0xFF));
    ASSERT_EQ(dev->setDacs(dacs.data(), 27, 0), 0);
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ(model().dacs()[i], dacs[i]) << i;
    // The frame count shows that a list of the wrong length is refused before anything is sent to
    // the chip.
    const int frames = model().dacFrames();
    EXPECT_EQ(dev->setDacs(dacs.data(), 26, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(model().dacFrames(), frames);

    // The order of the cases matters: index 27 is refused and must leave the sense code of the
    // case before it, 25, in the register.
    struct Case {
        uint32_t dac;
        int rc;
        unsigned code;
    } cases[] = {{15, 0, 30}, {0, 0, 1}, {16, 0, 31}, {26, 0, 25}, {27, ZV_ERR_INVALID_ARG, 25}};
    for (const Case& c : cases) {
        EXPECT_EQ(dev->senseDac(0, c.dac), c.rc) << c.dac;
        EXPECT_EQ(model().omrField(37, 5), c.code) << c.dac;
    }
}

TEST_F(Mpx3Test, CounterReadsOfEveryDepthAndCounter)
{
    init();
    // The two counters hold different patterns, so reading the wrong one shows up as mismatches.
    const std::vector<uint32_t> low = countMatrix(1), high = countMatrix(2);
    model().setCounts(0, low);
    model().setCounts(1, high);
    struct Case {
        uint8_t depth;
        uint8_t counter;
        uint32_t mask;
    } cases[] = {{0, 0, 1}, {0, 1, 1}, {1, 0, 63}, {1, 1, 63}, {2, 0, 0xFFF}, {2, 1, 0xFFF}};
    std::vector<uint32_t> px(65536);
    for (const Case& c : cases) {
        ASSERT_EQ(dev->setConfig(configOf(c.depth, 0, 0, c.counter)), 0);
        ASSERT_EQ(dev->readMatrix(px.data(), px.size(), c.counter, true), 0) << dev->lastError();
        const std::vector<uint32_t>& counts = c.counter ? high : low;
        // Mismatches are counted and checked once, so a broken read gives one failure instead of
        // up to 65536.
        int wrong = 0;
        for (size_t i = 0; i < px.size(); ++i)
            wrong += px[i] != (counts[i] & c.mask);
        EXPECT_EQ(wrong, 0) << "depth code " << int(c.depth) << " counter " << int(c.counter);
    }
    // 12 bits without conversion: the chip's states.
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, false), 0);
    EXPECT_EQ(px[5], Mpx3Model::state12(low[5]));
    // A count of 15 read in 6 bits stays 15 (a 12-bit table would make it 2653).
    std::vector<uint32_t> fifteen(65536, 15);
    model().setCounts(0, fifteen);
    ASSERT_EQ(dev->setConfig(configOf(1, 0, 0, 0)), 0);
    ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0);
    EXPECT_EQ(px[0], 15u);

    // 24 bits: the high counter holds the upper 12 bits; both halves are converted.
    std::vector<uint32_t> wide(65536), lo(65536), hi(65536);
    // The product wraps at 32 bits and its low 24 bits are kept, which fills both halves. For i =
    // 1 it is 0x9E3779B1, so wide is 0x3779B1, lo is 0x9B1 and hi is 0x377.
    for (uint32_t i = 0; i < 65536; ++i) {
        wide[i] = (i * 2654435761u) & 0xFFFFFF;
        lo[i] = wide[i] & 0xFFF;
        hi[i] = wide[i] >> 12;
    }
    model().setCounts(0, lo);
    model().setCounts(1, hi);
    ASSERT_EQ(dev->setConfig(configOf(3, 0, 0, 0)), 0);
    ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0);
    EXPECT_EQ(px, wide);
    // The public form reads the configured counter.
    ASSERT_EQ(dev->readMatrix(px.data(), px.size(), true), 0);
    EXPECT_EQ(px, wide);
}

TEST_F(Mpx3Test, ReadsReplaceWhatTheMatrixHeld)
{
    // The values end as after clearing them: the chip's counts, 0 past the chip, 0 everywhere
    // after a failed read.
    init();
    const std::vector<uint32_t> counts = countMatrix(4);
    model().setCounts(0, counts);
    // Counter 1 is never loaded in this test, so the 24-bit read must give the 12 bits of counter
    // 0 with nothing above them.
    for (const uint8_t depth : {uint8_t(2), uint8_t(1), uint8_t(3)}) {
        SCOPED_TRACE(int(depth));
        ASSERT_EQ(dev->setConfig(configOf(depth, 0, 0, 0)), 0);
        // The buffer is 37 pixels longer than the matrix and filled with a marker, so any element
        // the read leaves untouched stands out, including those past the chip.
        std::vector<uint32_t> px(65536 + 37, 0xDEADBEEFu), expected(65536 + 37, 0);
        for (size_t i = 0; i < 65536; ++i)
            expected[i] = counts[i] & (depth == 1 ? 63u : 0xFFFu);
        ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0) << dev->lastError();
        EXPECT_EQ(px, expected);
    }
    std::vector<uint32_t> px(65536 + 37, 0xDEADBEEFu);
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 1});
    EXPECT_LT(dev->readMatrix(px.data(), px.size(), 0, true), 0);
    EXPECT_EQ(px, std::vector<uint32_t>(px.size(), 0));
}

TEST_F(Mpx3Test, ColumnAndRowSelections)
{
    init();
    const std::vector<uint32_t> counts = countMatrix(3);
    model().setCounts(0, counts);
    // The selected rows start at row 0: row block 2 gives 2 rows and 4 gives 8. Column block 3 is
    // 32 columns from column 64, block 10 is 64 columns from 64 and block 14 is 128 columns from
    // 128.
    struct Case {
        uint8_t columnBlock;
        uint8_t rowBlock;
        unsigned firstColumn, columns, rows;
    } cases[] = {
        {0, 0, 0, 256, 256},   {1, 0, 0, 32, 256},   {3, 0, 64, 32, 256}, {10, 0, 64, 64, 256},
        {14, 0, 128, 128, 256}, {0, 4, 0, 256, 8},    {2, 2, 32, 32, 2},
    };
    std::vector<uint32_t> px(65536);
    for (const Case& c : cases) {
        ASSERT_EQ(dev->setConfig(configOf(2, c.columnBlock, c.rowBlock, 0)), 0);
        ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0) << dev->lastError();
        int wrong = 0;
        for (unsigned y = 0; y < 256; ++y)
            for (unsigned x = 0; x < 256; ++x) {
                // Selected pixels keep their place in the full matrix instead of being packed at
                // its start. With column block 10, column 70 of row 5 is still at index 5 * 256 +
                // 70 = 1350. As px is reused, values left from an earlier case would count as
                // wrong.
                const bool inside = y < c.rows && x >= c.firstColumn && x < c.firstColumn + c.columns;
                wrong += px[y * 256 + x] != (inside ? counts[y * 256 + x] : 0u);
            }
        EXPECT_EQ(wrong, 0) << "column block " << int(c.columnBlock) << " row block " << int(c.rowBlock);
    }
}

TEST_F(Mpx3Test, CounterLoadsAndPixelConfiguration)
{
    init();
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    std::vector<uint32_t> counts = countMatrix(4);
    // The counts are converted to chip states on the way in, so the model, which converts them
    // back, must report the same numbers.
    ASSERT_EQ(dev->writeMatrix(counts.data(), counts.size(), true), 0) << dev->lastError();
    EXPECT_EQ(model().counts(0), counts);
    EXPECT_EQ(dev->commandManager()->omr().rowBlock, 0u);   // back to 0 after the load

    // Two bytes for each of the 65536 pixels.
    std::vector<uint8_t> cfg(131072, 0);
    ASSERT_EQ(dev->setPixelCfg(cfg.data(), cfg.size()), 0);
    // The configuration travels through counter 1, and an all-zero one still leaves a non-zero
    // state in each pixel. The device's configured counter must remain 0 afterwards.
    for (uint16_t s : model().states(1))
        ASSERT_EQ(s, 0x801);
    EXPECT_EQ(dev->configuration().counter, 0);

    // The calls run while this array is being filled, in the order listed; the loop only checks
    // their results. The short cases are one element below the accepted size.
    struct Case {
        const char* what;
        int rc;
    } cases[] = {
        {"pixel configuration short", dev->setPixelCfg(cfg.data(), cfg.size() - 1)},
        {"write short", dev->writeMatrix(counts.data(), 65535, false)},
        {"read short", dev->readMatrix(counts.data(), 65535, 0, true)},
        {"read null", dev->readMatrix(nullptr, 65536, 0, true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, ZV_ERR_INVALID_ARG) << c.what;
}

TEST_F(Mpx3Test, TestPulses)
{
    init();
    uint8_t ctpr[32];
    for (int i = 0; i < 32; ++i)
        ctpr[i] = uint8_t(i * 7 + 1);
    // 100 pulses of 20 us: half period 1008 ticks.
    ASSERT_EQ(dev->sendTestPulses(100, 20e-6, ctpr), 0) << dev->lastError();
    // The word holds the pulse count from bit 17 up, a set bit 16 and the half period in the low
    // 16 bits. 20 us at 100.81 MHz are 2016.2 ticks, so half of that is 1008.
    EXPECT_EQ(model().lastTestPulseWord(), 100u << 17 | 0x10000u | 1008u);
    EXPECT_TRUE(std::equal(ctpr, ctpr + 32, model().ctpr().begin()));
    EXPECT_EQ(model().omrField(8, 1), 0u);   // test-pulse enable cleared again

    const int runs = model().testPulseRuns();
    // Both limits are missed by one: 32768 no longer fits the 15 bits for the count, and the next
    // period gives a half period of 65536 ticks, which no longer fits 16 bits. The unchanged run
    // count shows that nothing was started.
    EXPECT_EQ(dev->sendTestPulses(32768, 20e-6, ctpr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->sendTestPulses(10, 2.0 * 65536 / 100.81e6, ctpr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->sendTestPulses(10, 1e-6, nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(model().testPulseRuns(), runs);

    // A status bit that never clears ends the wait after the pulses' time and a margin.
    model().stuckTestPulses = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->sendTestPulses(1, 1e-6, ctpr), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_NE(std::string(dev->lastError()).find("Test pulses did not finish"), std::string::npos);
}

TEST_F(Mpx3Test, BiasAndAdc)
{
    // No flash block: the bias range is 0 to 0.
    init();
    // 50 V lies outside a range of 0 to 0, so no DAC code is written and the model still reports
    // -1.
    EXPECT_EQ(dev->setBias(50.0), -1);
    EXPECT_EQ(model().biasDacCode(), -1);
    // Analog value 0 is taken from ADC channel 3, and the 12-bit reading is scaled to 5 V: 2048 *
    // 5 / 4096 = 2.5.
    model().setAdc(3, 2048);
    double v = 0;
    ASSERT_EQ(dev->analogValue(0, &v), 0);
    EXPECT_DOUBLE_EQ(v, 2.5);
    model().setAdc(14, 1234);
    uint16_t raw = 0;
    ASSERT_EQ(dev->getADC(14, &raw), 0);
    EXPECT_EQ(raw, 1234);
}

TEST_F(Mpx3Test, BiasFromTheFlashAndRefusedDuringAcquisition)
{
    std::vector<flashimage::Record> records = {
        {"BiasMin", DT_FLOAT, flashimage::bytesOf(0.0f)},  {"BiasMax", DT_FLOAT, flashimage::bytesOf(100.0f)},
        {"BiasSetA", DT_FLOAT, flashimage::bytesOf(0.0f)}, {"BiasSetB", DT_FLOAT, flashimage::bytesOf(0.0f)},
        {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(1.0f)},
    };
    make([&](Mpx3Model& m) {
        m.spiFlash() = flashimage::block(records);
        // The rest of the flash is filled with 0xFF, as erased flash reads.
        m.spiFlash().resize(1u << 20, 0xFF);
    });
    ASSERT_EQ(dev->initDevice(), 0);
    ASSERT_EQ(dev->setBias(50.0), 0) << dev->lastError();
    EXPECT_EQ(model().biasDacCode(), 145);
    model().setAdc(14, 1000);
    double volts = 0, current = 0;
    // This reading, 1000 * 5 / 4096 * 34 or about 41.5 V, is also the one that must come back
    // during the acquisition below, so it has to be taken before the start.
    ASSERT_EQ(dev->biasVoltageCurrentSense(&volts, &current), 0);
    EXPECT_NEAR(volts, 1000 * 5.0 / 4096 * 34.0, 1e-9);

    ASSERT_EQ(dev->startAcquisition(1, 30.0), 0);
    // startAcquisition() returns before the acquisition is necessarily running, and setBias()
    // refuses only while it is. The 30 s frame leaves ample time for the checks that follow.
    for (int i = 0; i < 2000 && !dev->acquisitionRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(dev->setBias(20.0), 1);
    EXPECT_STREQ(dev->lastError(), "Cannot not set bias during acquisition.");
    EXPECT_EQ(model().biasDacCode(), 145);
    {
        // The acquisition thread may be using the board now, so the model is changed under the
        // board's lock.
        auto l = board->lock();
        model().setAdc(14, 2000);
    }
    ASSERT_EQ(dev->biasVoltageCurrentSense(&volts, &current), 0);
    EXPECT_NEAR(volts, 1000 * 5.0 / 4096 * 34.0, 1e-9);   // the cached value
    dev->stopAcquisition();
    ASSERT_TRUE(waitDone());
    // The stopped frame still reports its data.
    EXPECT_EQ(rec.get(), Events({{ZV_HWEVT_DATA_READY, 0}, {ZV_HWEVT_ACQ_ABORTED, 0}}));
}

TEST_F(Mpx3Test, BiasCoefficientZeroRefusesAndLeavesTheDacAlone)
{
    std::vector<flashimage::Record> records = {
        {"BiasMin", DT_FLOAT, flashimage::bytesOf(0.0f)},
        {"BiasMax", DT_FLOAT, flashimage::bytesOf(100.0f)},
        {"BiasCoeff", DT_FLOAT, flashimage::bytesOf(0.0f)},
    };
    make([&](Mpx3Model& m) {
        m.spiFlash() = flashimage::block(records);
        m.spiFlash().resize(1u << 20, 0xFF);
    });
    ASSERT_EQ(dev->initDevice(), 0);
    // 0 V is inside the range of 0 to 100, so the refusal comes from the coefficient and not from
    // the range check.
    EXPECT_EQ(dev->setBias(0.0), ZV_ERR_HW_FAILED);
    EXPECT_NE(std::string(dev->lastError()).find("BiasCoeff"), std::string::npos) << dev->lastError();
    EXPECT_EQ(model().biasDacCode(), -1);
}

TEST_F(Mpx3Test, AcquisitionFramesStopAndFailure)
{
    init();
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    const std::vector<uint32_t> counts = countMatrix(5);
    model().setCounts(0, counts);
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0);
    ASSERT_TRUE(waitDone());
    // One data event for each frame, carrying the frame's index, and then a single closing event.
    EXPECT_EQ(rec.get(), Events({{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
    ASSERT_EQ(rec.frames.size(), 3u);
    EXPECT_EQ(rec.frames[2], counts);

    rec.events.clear();
    ASSERT_EQ(dev->startAcquisition(5, 0.3), 0);
    // 100 ms falls within the first 300 ms frame. Only the last event is compared, because the
    // stopped frame may report its data before the abort.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dev->stopAcquisition();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get().back(), std::make_pair(int(ZV_HWEVT_ACQ_ABORTED), 0L));

    // The board stops answering during a frame: one failure event, nothing after it.
    rec.events.clear();
    // With dev cleared the recorder no longer fetches frames, so it does not call into the device
    // while the board is disappearing.
    rec.dev = nullptr;
    ASSERT_EQ(dev->startAcquisition(5, 0.2), 0);
    // The board is removed 50 ms into a 200 ms frame, before any frame can finish, so no data
    // event may precede the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    okfpsim::Registry::instance().removeBoard("M3W1");
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), Events({{ZV_HWEVT_ACQ_FAILED, 0}}));
}

TEST_F(Mpx3Test, FailedTransfersAreReported)
{
    init();
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    std::vector<uint32_t> px(65536);
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 1});
    EXPECT_LT(dev->readMatrix(px.data(), px.size(), 0, true), 0);
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, 100, 0, false, 0, 1});
    EXPECT_LT(dev->readMatrix(px.data(), px.size(), 0, true), 0);   // a short reply
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 1});
    // Erasing fails on a read-pipe fault because it reads from the chip as well.
    EXPECT_LT(dev->eraseMatrix(), 0);
    EXPECT_NE(std::string(dev->lastError()).find("Cannot erase matrix (rc="), std::string::npos);
    board->addFault(Fault{FaultKind::WritePipe, OKFP_FAILED, -1, 0, false, 0, 1});
    EXPECT_LT(dev->writeMatrix(px.data(), px.size(), false), 0);
    // Each fault above applies to one transfer only, so the device must work again without being
    // reopened.
    EXPECT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0);
}

// Every failed matrix read names its reason in the device's last error (which the core
// quotes in "Reading matrix failed (...)"), and the next read works.
TEST_F(Mpx3Test, FailedMatrixReadsNameTheirReason)
{
    init();
    ASSERT_EQ(dev->setConfig(configOf(2, 0, 0, 0)), 0);
    const std::vector<uint32_t> counts = countMatrix(3);
    model().setCounts(0, counts);
    struct Case {
        const char* what;
        Fault fault;
        const char* reason;
    };
    // The time-out and the stall must give the same reason, and the short reply must state how
    // many bytes arrived, 100 here.
    const Case cases[] = {
        {"failed transfer", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 1}, "the transfer failed"},
        {"time-out", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 0, 1}, "did not answer in time"},
        {"stall", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 30, false, 0, 1}, "did not answer in time"},
        {"short reply", Fault{FaultKind::ReadPipe, OKFP_FAILED, 100, 0, false, 0, 1}, "100 of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The start value 7 shows whether a failed read really clears the buffer.
        std::vector<uint32_t> px(65536, 7);
        board->addFault(c.fault);
        EXPECT_LT(dev->readMatrix(px.data(), px.size(), 0, true), 0);
        const std::string error = dev->lastError();
        // The message has two levels: the matrix read quotes the transfer's own message in
        // brackets. An empty pair of brackets would mean that the reason got lost.
        EXPECT_NE(error.find("Cannot read the matrix (Cannot "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("()"), std::string::npos) << error;
        EXPECT_EQ(px, std::vector<uint32_t>(65536, 0));
        ASSERT_EQ(dev->readMatrix(px.data(), px.size(), 0, true), 0) << dev->lastError();
        EXPECT_EQ(px, counts);
    }
}

TEST_F(Mpx3Test, ClosingDuringAnAcquisitionStopsIt)
{
    init();
    ASSERT_EQ(dev->startAcquisition(2, 30.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // closeDevice() must stop the acquisition and wait for its thread, so the thread is checked at
    // once, without waitDone(). TearDown() closes the device a second time, which must also work.
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_FALSE(dev->threadActive());
    EXPECT_EQ(rec.get().back().first, ZV_HWEVT_ACQ_ABORTED);
}

} // namespace
