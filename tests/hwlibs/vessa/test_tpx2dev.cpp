// The Timepix2 board device on a simulated board: start-up, configuration, frames of every
// operation mode against a count matrix, pixel configuration, test pulses, chip-ID burning,
// acquisitions with triggers, stops and failures, bias and ADCs, and refused input.
#include "idlezarvo.h"
#include "params/parammgr.h"
#include "tpx2dev.h"
#include "tpx2sim.h"
#include "zv/zvcapi.h"

#include <atomic>
#include <mutex>
#include <thread>

using HwVessa::Tpx2Dev;
using okfpsim::Fault;
using okfpsim::FaultKind;

namespace {

// Peripheral 4 in the top byte, to be combined with a register number in the low bits.
constexpr uint32_t kTpx2Reg = 0x04000000;

// Gives the device a real parameter manager and the test's directory. appDir() returns a pointer
// into dir, so dir must be set before the device is made and stay unchanged while the pointer is
// in use.
struct TestCore : IdleZarvo {
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* appDir() override { return dir.c_str(); }
    std::string dir;
};

// Records the device's events for the tests. Events can arrive while the test thread is looking at
// the list, so func(), has(), count() and waitEnd() go through the mutex.
struct EventLog {
    std::mutex m;
    std::vector<std::pair<uint32_t, long>> events;   // busy changes left out
    std::vector<uint32_t> frames[3];                  // the first frames read in the handler
    Tpx2Dev* dev = nullptr;
    std::function<void(long)> onData;
    static void func(uint32_t id, long value, void* user)
    {
        auto* self = static_cast<EventLog*>(user);
        if (id == ZV_HWEVT_BUSY_CHANGED)
            return;
        // The handler runs before the mutex is taken, so it may take its time, call the device or
        // query this log without a deadlock. The event is therefore recorded after its handler has
        // returned.
        if (id == ZV_HWEVT_DATA_READY && self->onData)
            self->onData(value);
        std::lock_guard<std::mutex> lock(self->m);
        self->events.emplace_back(id, value);
    }
    bool has(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m);
        for (auto& e : events)
            if (e.first == id)
                return true;
        return false;
    }
    int count(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (auto& e : events)
            n += e.first == id;
        return n;
    }
    // Polls every 5 ms until one of the three end events is recorded and returns false on
    // time-out; the caller then checks which end it was. An end event left from an earlier series
    // would satisfy it at once, so tests clear the list between series.
    bool waitEnd(int ms = 10000)
    {
        for (int i = 0; i < ms / 5; ++i) {
            if (has(ZV_HWEVT_ACQ_FINISHED) || has(ZV_HWEVT_ACQ_ABORTED) || has(ZV_HWEVT_ACQ_FAILED))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Builds the device on a simulated board. Each test calls start() itself, so that settings files
// and board properties can be prepared first.
class Tpx2DevTest : public tpx2test::Tpx2Sim {
protected:
    void SetUp() override
    {
        tpx2test::Tpx2Sim::SetUp();
        core.dir = dir;
        simtest::writeFile(dir + "/vessatpx2.rbf", "design");
    }
    void TearDown() override
    {
        // The device is destroyed before the simulator is torn down and while events still exists,
        // since a running acquisition reports into it. Tests that destroy the device themselves
        // set the pointer to null.
        if (dev)
            dev->destroy();
        dev = nullptr;
        tpx2test::Tpx2Sim::TearDown();
    }
    // The board, its fuses and the chip's presence are set before initDevice(), which already
    // talks to the chip. The description carries the serial number 1234 and the "WA" module, while
    // s.serial is the USB serial used to open the board.
    void start(okfpsim::BoardSpec s = tpx2test::tpx2Spec(), bool chip = true, int expect = 0)
    {
        board = addBoard(s);
        model().setEfuses(0x7B53);
        model().setChipPresent(chip);
        dev = new Tpx2Dev(s.serial.c_str(), "Daskor T2X WA sn: 1234", dir.c_str(), (dir + "/vessa.ini").c_str(),
                          &core, 0);
        dev->setEventFunc(&EventLog::func, &events);
        // A failed assertion leaves just this helper, and the calling test goes on.
        ASSERT_EQ(dev->initDevice(), expect) << dev->lastError();
    }
    std::string deviceLog() { return simtest::readFile(dir + "/vessatpx2_1234.log"); }

    TestCore core;
    Tpx2Dev* dev = nullptr;
    EventLog events;
};

TEST_F(Tpx2DevTest, StartsTheBoard)
{
    start();
    EXPECT_TRUE(dev->isConnected());
    zv::_DevInfo info;
    dev->devInfo(&info);
    // The number comes from "sn: 1234" in the description, not from the USB serial T2X0001, which
    // is kept as the parameter "USB3Serial".
    EXPECT_EQ(info.serial, 1234u);
    EXPECT_EQ(info.type, 16);
    zv::_devMpxInfo mi;
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.pixelCount, 65536u);
    EXPECT_DOUBLE_EQ(mi.biasMax, 100.0);   // the "WA" module
    zv::_devTpx2Info ti;
    dev->devTpx2Info(&ti);
    EXPECT_EQ(ti.maxPulseCount, 65536u);
    EXPECT_DOUBLE_EQ(ti.maxPeriod, 0.001);
    EXPECT_EQ(model().pinWord(), 0x0Fu);
    EXPECT_EQ(model().reg(kTpx2Reg | 3), 0x101u);
    // Register 5 holds the readout speed from bit 8 up and the clock output in bit 0: speed 0 with
    // the clock on is 0x001.
    EXPECT_EQ(model().reg(kTpx2Reg | 5), 0x001u);
    EXPECT_EQ(model().dac(0x88), 254);
    EXPECT_EQ(model().dac(0x89), 254);
    EXPECT_EQ(model().wireIn(1), 0u);
    EXPECT_EQ(model().toaDivider(), 0);
    zv::IStrList* none = nullptr;
    (void)none;
    ASSERT_NE(dev->parameters(), nullptr);
    EXPECT_EQ(dev->parameters()->count(), 10u);
    EXPECT_EQ(dev->parameters()->get("TriggerStg")->getByte(), 2);
    EXPECT_EQ(dev->parameters()->get("USB3Serial")->getString(), std::string("T2X0001"));
    std::string log = deviceLog();
    EXPECT_NE(log.find("ChipID is: C05-W0123"), std::string::npos) << log;
    EXPECT_NE(log.find("Readout Freq: 100.000000 MHz"), std::string::npos);
    EXPECT_EQ(model().biasDacCode(), 255);   // 0 V: 258 in the default formula, limited to 255
}

TEST_F(Tpx2DevTest, SettingsAndReadoutSpeed)
{
    // The settings file has to exist before start(), as the device reads it while starting. Speed
    // 3 with the clock output off gives 3 << 8 | 0 = 0x300, and the measured readout frequency
    // drops to zero.
    simtest::writeFile(dir + "/vessa.ini", "[Settings]\nTpx2Speed=3\nTpx2Clockout=false\n");
    start();
    EXPECT_EQ(model().reg(kTpx2Reg | 5), 0x300u);
    EXPECT_NE(deviceLog().find("Readout Freq: 0.000000 MHz"), std::string::npos);
    EXPECT_EQ(dev->readoutSpeed(), 3);
}

TEST_F(Tpx2DevTest, BoardThatDoesNotOpen)
{
    okfpsim::BoardSpec s = tpx2test::tpx2Spec();
    s.openable = false;
    board = addBoard(s);
    // A device that failed to start remains a valid object: it reports itself as not connected and
    // refuses reads with 1 instead of crashing, and TearDown() destroys it as usual.
    dev = new Tpx2Dev(s.serial.c_str(), "Daskor T2X WA sn: 1234", dir.c_str(), "", &core, 0);
    EXPECT_LT(dev->initDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
    std::vector<uint32_t> frame(65536);
    EXPECT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 1);
}

TEST_F(Tpx2DevTest, FramesOfEveryOperationMode)
{
    start();
    std::vector<uint16_t> counts[4];
    for (int c = 0; c < 4; ++c) {
        counts[c] = tpx2test::countMatrix(unsigned(40 + c), c < 2 ? 1024 : 16);
        model().setCounts(c, counts[c]);
    }
    struct Case {
        uint8_t opm;
        uint32_t mask;
    };
    // The operation mode decides which counters are read: mask 15 takes all four, 9 takes counters
    // 0 and 3, and 1 takes counter 0 alone.
    const Case cases[] = {{0, 15}, {1, 15}, {2, 9}, {3, 9}, {4, 1}, {5, 9}, {6, 1}, {7, 9}, {8, 15}, {9, 15}, {10, 9}, {11, 9}};
    for (const Case& k : cases) {
        zv::_tpx2Config cfg{};
        cfg.opm = k.opm;
        ASSERT_EQ(dev->setConfig(cfg), 0);
        EXPECT_EQ(model().omr()[0] >> 4, k.opm);
        model().clearRegisterWrites();
        // Pixel words use at most 28 bits, so a word still at 0xFFFFFFFF cannot match an expected
        // value.
        std::vector<uint32_t> frame(65536, 0xFFFFFFFF);
        ASSERT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 0) << dev->lastError();
        bool wroteMask = false;
        for (auto& [a, v] : model().registerWrites())
            wroteMask |= a == (kTpx2Reg | 10) && v == (k.mask | 0x100);
        EXPECT_TRUE(wroteMask) << int(k.opm);
        // The step of 997 is prime to the matrix width of 256, so the 66 samples are spread over
        // different columns.
        for (size_t i = 0; i < 65536; i += 997) {
            uint32_t a = counts[0][i], b = counts[1][i], c = counts[2][i], d = counts[3][i];
            // Counters are packed by width, 10 + 10 + 4 + 4 bits. Modes 0 and 8 keep the order 0,
            // 1, 2, 3 from bit 0 up; modes 1 and 9 put counter 3 at bit 10, counter 1 at bit 14
            // and counter 2 at bit 24.
            uint32_t want;
            if (k.opm == 0 || k.opm == 8)
                want = a | b << 10 | c << 20 | d << 24;
            else if (k.opm == 1 || k.opm == 9)
                want = a | d << 10 | b << 14 | c << 24;
            else if (k.mask == 9)
                want = a | d << 10;
            else
                want = a;
            ASSERT_EQ(frame[i], want) << "opm " << int(k.opm) << " pixel " << i;
        }
    }
    // The worked example of mode 1.
    std::vector<uint16_t> a(65536, 5), b(65536, 7), c(65536, 1), d(65536, 2);
    model().setCounts(0, a);
    model().setCounts(1, b);
    model().setCounts(2, c);
    model().setCounts(3, d);
    zv::_tpx2Config cfg{};
    cfg.opm = 1;
    dev->setConfig(cfg);
    std::vector<uint32_t> frame(65536);
    ASSERT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 0);
    // 5 + (2 << 10) + (7 << 14) + (1 << 24) = 5 + 2048 + 114688 + 16777216.
    EXPECT_EQ(frame[123], 16893957u);
}

TEST_F(Tpx2DevTest, WriteMatrixAndPixelConfiguration)
{
    start();
    // The multiplier scatters the bits over the word, and the mask keeps the 28 bits that the four
    // counters can hold; higher bits would be missing when the words are read back.
    std::vector<uint32_t> values(65536);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint32_t(i * 2654435761u) & 0x0FFFFFFF;
    ASSERT_EQ(dev->writeMatrix(values.data(), values.size()), 0);
    // Writing splits a word as mode 0 packs it: counter 0 from bit 0, counter 1 from bit 10,
    // counter 2 from bit 20 and counter 3 from bit 24.
    EXPECT_EQ(model().counterStates(0)[77], values[77] & 0x3FF);
    EXPECT_EQ(model().counterStates(1)[77], (values[77] >> 10) & 0x3FF);
    EXPECT_EQ(model().counterStates(2)[77], (values[77] >> 20) & 15);
    EXPECT_EQ(model().counterStates(3)[77], (values[77] >> 24) & 15);
    // Read back without derandomizing: the same words.
    std::vector<uint32_t> back(65536);
    ASSERT_EQ(dev->readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back, values);

    std::vector<uint8_t> cfg(65536);
    for (size_t i = 0; i < cfg.size(); ++i)
        cfg[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(dev->setPixelCfg(cfg.data(), cfg.size()), 0);
    // Bit 7 is not part of the chip's configuration, and the read keeps what the caller had there.
    // cfg[0] is 5 and comes back as 0x85, while cfg[1] is 18 and comes back as 18 because read[1]
    // was cleared.
    std::vector<uint8_t> read(65536, 0x80);
    read[1] = 0;
    ASSERT_EQ(dev->readPixelCfg(read.data(), read.size()), 0);
    EXPECT_EQ(read[0], (cfg[0] & 0x7F) | 0x80);
    EXPECT_EQ(read[1], cfg[1] & 0x7F);
    EXPECT_EQ(read[300], (cfg[300] & 0x7F) | 0x80);
}

TEST_F(Tpx2DevTest, ClocksProbesAndTestPulses)
{
    start();
    // The clock is passed by pointer and comes back as the value really set: 100 becomes 80 and 30
    // becomes 26. A caller must go on with the returned value.
    const std::pair<double, double> clocks[] = {{40.0, 40.0}, {100.0, 80.0}, {30.0, 26.0}, {80.0, 80.0}};
    for (auto [ask, got] : clocks) {
        double c = ask;
        ASSERT_EQ(dev->setTotClock(&c), 0);
        EXPECT_DOUBLE_EQ(c, got) << ask;
    }
    double c = 40.0;
    dev->setTotClock(&c);
    EXPECT_EQ(model().reg(kTpx2Reg | 3), 0x101u);
    ASSERT_EQ(dev->setToaDivider(30), 0);
    ASSERT_EQ(dev->sendTestPulses(10, 1e-5, true), 0);
    // The pulse width is the period times 80 MHz: 1e-5 s gives 800. The last argument true selects
    // the digital pulses, code 0xF0.
    EXPECT_EQ(model().testPulseWidth(), 800);
    EXPECT_EQ(model().testPulseCount(), 10);
    EXPECT_EQ(model().lastTestPulseCode(), 0xF0);
    EXPECT_EQ(dev->setDigProbeSel(1, 2), 0);
    EXPECT_EQ(dev->setColHitThl(300), 0);
    EXPECT_EQ(model().colHitThreshold(), 300);
    EXPECT_EQ(dev->senseDac(0, 1), 0);
    EXPECT_EQ(model().dacOut(), 21);
    EXPECT_EQ(dev->setDac(0, 8, 950), 0);
    EXPECT_EQ(model().dac(0x97), 950);
    EXPECT_EQ(dev->setMaskZCS(nullptr), -1026);
    EXPECT_EQ(dev->setPolarity(0, false), 0);
    // The polarity flag is inverted on its way to the chip: false sets polar, bit 2 of the first
    // OMR byte.
    EXPECT_EQ(model().omr()[0] >> 2 & 1, 1);
}

TEST_F(Tpx2DevTest, RefusedInput)
{
    start();
    // The command list is cleared once and checked after the whole group of calls, so none of the
    // refused inputs may have reached the chip.
    model().clearCommands();
    std::vector<uint32_t> frame(65536);
    std::vector<uint8_t> cfg(65536);
    EXPECT_EQ(dev->setDac(0, 20, 1), -1005);
    EXPECT_EQ(dev->senseDac(0, 26), -1005);
    EXPECT_EQ(dev->readMatrix(frame.data(), 65535, true), -1005);
    EXPECT_EQ(dev->writeMatrix(frame.data(), 65537), -1005);
    EXPECT_EQ(dev->setPixelCfg(cfg.data(), 100), -1005);
    EXPECT_EQ(dev->readPixelCfg(cfg.data(), 0), -1005);
    zv::_tpx2Config bad{};
    // 12 to 15 fit the 4-bit field of the OMR but are not accepted as operation modes.
    for (uint8_t opm = 12; opm < 16; ++opm) {
        bad.opm = opm;
        EXPECT_EQ(dev->setConfig(bad), -1005) << int(opm);
    }
    uint16_t v = 77;
    EXPECT_EQ(dev->getADC(16, &v), -1005);
    // A refused channel leaves the caller's value as it was.
    EXPECT_EQ(v, 77);
    EXPECT_TRUE(model().commands().empty());

    // The device accepts a divider of 31, but test pulses are refused while it is set, even with a
    // period that works at 30.
    ASSERT_EQ(dev->setToaDivider(31), 0);
    EXPECT_EQ(dev->sendTestPulses(10, 1e-5, true), -1005);
    ASSERT_EQ(dev->setToaDivider(30), 0);
    // The width must fit 16 bits and not be zero. 1e-3 s gives 80000, above 65535, and 1e-9 s
    // gives 0.08, cut to 0.
    EXPECT_EQ(dev->sendTestPulses(10, 1e-3, true), -1005);   // width 80000
    EXPECT_EQ(dev->sendTestPulses(10, 1e-9, true), -1005);   // width 0
    EXPECT_EQ(dev->lastError(), std::string("Test pulse period out of range."));
    EXPECT_EQ(model().testPulseRuns(), 0);

    const char* ids[] = {"C05-W012", "C05W-0123", "CAB-W0123", "C16-W0123", "C05-W4096", "P05-W0123", "Z05-W0123",
                         "C05-W01x3", "", "C05-W0123 "};
    for (const char* id : ids) {
        model().clearCommands();
        // The device reports a bad text as -1005, whereas the command manager tells -1 from -2.
        // The last text has a trailing space, which counts as a wrong length.
        EXPECT_EQ(dev->burnChipID(id), -1005) << id;
        EXPECT_TRUE(model().commands().empty()) << id;
    }
    EXPECT_EQ(dev->burnChipID(nullptr), -1005);
    // start() set the fuses to 0x7B53, so they are cleared to see the burn alone: 4095 << 8 | 15
    // << 4 | 2 for B gives 0xFFFF2.
    model().setEfuses(0);
    EXPECT_EQ(dev->burnChipID("B15-W4095"), 0);
    EXPECT_EQ(model().efuses(), 0xFFFF2u);
}

TEST_F(Tpx2DevTest, AbsentChipAndFailingPipes)
{
    // A missing chip does not make initDevice() fail; the later operations return 1 and give the
    // reason in lastError().
    start(tpx2test::tpx2Spec(), false);
    std::vector<uint32_t> frame(65536);
    EXPECT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
    EXPECT_EQ(dev->startAcquisition(1, 0.01), 1);
    dev->destroy();
    dev = nullptr;
    // The first board leaves the registry before the second, with another USB serial, is added by
    // start().
    okfpsim::Registry::instance().clear();

    start(tpx2test::tpx2Spec("T2X0002"));
    board->addFault(Fault{FaultKind::ReadPipe});
    EXPECT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 1);
    EXPECT_NE(std::string(dev->lastError()).find("Reading matrix failed"), std::string::npos) << dev->lastError();
    board->addFault(Fault{FaultKind::WritePipe, OKFP_FAILED, -1, 0, false, 0, 4});
    EXPECT_EQ(dev->writeMatrix(frame.data(), frame.size()), 1);
    board->addFault(Fault{FaultKind::WriteRegister});
    double clock = 40;
    EXPECT_EQ(dev->setTotClock(&clock), 1);
    // The device puts its own text around the command manager's message, so the cause further down
    // stays readable.
    EXPECT_NE(std::string(dev->lastError()).find("Cannot set ToT clock (rc=-1, Cannot write register"), std::string::npos);
}

TEST_F(Tpx2DevTest, AcquisitionFramesAndEvents)
{
    start();
    auto counts = tpx2test::countMatrix(7, 1024);
    model().setCounts(0, counts);
    std::vector<std::vector<uint32_t>> frames;
    // The handler reads the matrix while the series waits for it, as an application would. frames
    // needs no lock of its own, because the test looks at it after the end event has been
    // recorded.
    events.onData = [&](long) {
        std::vector<uint32_t> f(65536);
        EXPECT_EQ(dev->readMatrix(f.data(), f.size(), true), 0);
        frames.push_back(f);
    };
    zv::_tpx2Config cfg{};
    cfg.opm = 4;
    dev->setConfig(cfg);
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    // Leaves time for a late or second end event to show up before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 3);
    EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FINISHED), 1);
    EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FAILED));
    EXPECT_EQ(events.events.back().first, uint32_t(ZV_HWEVT_ACQ_FINISHED));
    ASSERT_EQ(frames.size(), 3u);
    // eraseMatrix reset the counters at the start.
    EXPECT_EQ(frames[0][5], 0u);
    EXPECT_FALSE(dev->isBusy());
    // TriggerStg sits at bit 10, so 2 << 10 = 0x800, and the start adds bit 16.
    EXPECT_EQ(model().reg(kTpx2Reg | 8), 0x10800u);   // "TriggerStg" 2 by default

    // A frame count of 0: finished at once.
    events.events.clear();
    ASSERT_EQ(dev->startAcquisition(0, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 0);
}

// A failed, timed-out, stalled, short or empty pipe read fails that matrix read, or at most
// the series whose first frame it hits; the next read gives the chip's counts at once and the
// next series every frame (nothing of the broken transfer is read as its own).
TEST_F(Tpx2DevTest, EveryPipeFaultFailsOnlyItsReadOrSeries)
{
    start();
    zv::_tpx2Config cfg{};
    cfg.opm = 4;
    dev->setConfig(cfg);
    struct Case {
        const char* what;
        Fault fault;
    };
    // The fields after the kind are the result code, the bytes that still arrive (1000 or 0, with
    // -1 where no limit is set), the delay used by the stall, a flag, the number of transfers to
    // let pass, and the number to hit.
    const Case cases[] = {
        {"failed transfer", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 1}},
        {"time-out", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 0, 1}},
        {"stall", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 300, false, 0, 1}},
        {"short reply", Fault{FaultKind::ReadPipe, OKFP_FAILED, 1000, 0, false, 0, 1}},
        {"nothing", Fault{FaultKind::ReadPipe, OKFP_FAILED, 0, 0, false, 0, 1}},
        {"three failures", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 0, 3}},
    };
    const auto counts = tpx2test::countMatrix(11, 1024);
    // In mode 4 a pixel word is the plain count of counter 0, so the widened counts are the
    // expected frame.
    const std::vector<uint32_t> wanted(counts.begin(), counts.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model().setCounts(0, counts);
        std::vector<uint32_t> frame(65536);
        board->addFault(c.fault);
        EXPECT_NE(dev->readMatrix(frame.data(), frame.size(), true), 0);
        EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
        // A case may have hits left, as the one with three failures can, so they are removed and
        // the counts set afresh before the good read.
        board->clearFaults();
        model().setCounts(0, counts);
        ASSERT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 0) << dev->lastError();
        EXPECT_EQ(frame, wanted);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at the first frame");
        events.events.clear();
        Fault f = c.fault;
        f.after = 1; // the start's matrix erase
        board->addFault(f);
        ASSERT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(events.waitEnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Whether the series recovers, fails or is aborted may differ by fault, but it must report
        // exactly one end.
        EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FINISHED) + events.count(ZV_HWEVT_ACQ_FAILED) +
                      events.count(ZV_HWEVT_ACQ_ABORTED),
                  1);
        board->clearFaults();
        events.events.clear();
        ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(events.waitEnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 3) << dev->lastError();
        EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FINISHED), 1) << dev->lastError();
        EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FAILED));
        // The start of the series erased the counters, so the counts are put back before the final
        // comparison.
        model().setCounts(0, counts);
        std::vector<uint32_t> frame(65536);
        ASSERT_EQ(dev->readMatrix(frame.data(), frame.size(), true), 0) << dev->lastError();
        EXPECT_EQ(frame, wanted);
    }
}

TEST_F(Tpx2DevTest, TriggerWords)
{
    start();
    dev->setAcqMode(ZV_ACQMODE_TRG_HWSTART);
    // setupTriggerSettings() builds the word from the acquisition mode and the parameters; a
    // change to either shows after the next build. Hardware start is bit 8, and with TriggerStg 2
    // the word is 0x100 | 0x800 = 0x900.
    dev->setupTriggerSettings();
    EXPECT_EQ(dev->triggerSettings(), 0x0900u);
    dev->setAcqMode(ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP);
    dev->parameters()->get("TriggerStg")->setByte(0);
    dev->parameters()->get("TriggerOutLevel")->setByte(1);
    dev->setupTriggerSettings();
    // Hardware start 0x100, hardware stop 0x200 and TriggerOutLevel 0x4000 add up to 0x4300.
    EXPECT_EQ(dev->triggerSettings(), 0x4300u);
    dev->parameters()->get("TriggerWaitForReady")->setBOOL(true);
    dev->parameters()->get("TriggerMaster")->setBOOL(true);
    dev->parameters()->get("TriggerStg")->setByte(3);
    dev->setAcqMode(ZV_ACQMODE_TRG_HWSTOP);
    dev->setupTriggerSettings();
    // 0x4000 for the output level, 0x3000 for waiting and master together, 3 << 10 = 0xC00 for
    // TriggerStg and 0x200 for hardware stop make 0x7E00.
    EXPECT_EQ(dev->triggerSettings(), 0x7E00u);

    // A hardware start waits for the trigger, then the frame ends.
    dev->parameters()->get("TriggerStg")->setByte(2);
    dev->parameters()->get("TriggerOutLevel")->setByte(0);
    dev->parameters()->get("TriggerWaitForReady")->setBOOL(false);
    dev->parameters()->get("TriggerMaster")->setBOOL(false);
    dev->setAcqMode(ZV_ACQMODE_TRG_HWSTART);
    // The start builds the trigger word itself: register 8 shows 0x900 plus bit 16, although the
    // last explicit build gave 0x7E00.
    ASSERT_EQ(dev->startAcquisition(1, 0.01), 0);
    // 100 ms is ten times the exposure, so a board still running after it must be waiting for the
    // trigger.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // The acquisition uses the board at the same time, so the model is touched under the
        // board's lock. The block releases the lock before waitEnd(), or the series could not go
        // on.
        auto lock = board->lock();
        EXPECT_EQ(model().reg(kTpx2Reg | 8), 0x10900u);
        EXPECT_TRUE(model().running());
        model().trigger();
    }
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 1);
    EXPECT_TRUE(events.has(ZV_HWEVT_ACQ_FINISHED));
}

TEST_F(Tpx2DevTest, StopDuringExposure)
{
    start();
    std::atomic<int> seen{0};
    events.onData = [&](long i) {
        // The stop comes from inside the data handler, so stopAcquisition() has to work there. The
        // third frame is still counted, and no fourth follows.
        if (++seen == 3)
            dev->stopAcquisition();
        (void)i;
    };
    ASSERT_EQ(dev->startAcquisition(10, 0.05), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_TRUE(events.has(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 3);

    // Stopped while the board runs: register 9 is written, the frame is still reported.
    events.events.clear();
    seen = 0;
    events.onData = nullptr;
    ASSERT_EQ(dev->startAcquisition(10, 5.0), 0);
    // 100 ms into a 5 s exposure, the stop falls while the board is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dev->stopAcquisition();
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.count(ZV_HWEVT_DATA_READY), 1);
    EXPECT_TRUE(events.has(ZV_HWEVT_ACQ_ABORTED));
    bool aborted = false;
    auto lock = board->lock();
    for (auto& [a, v] : model().registerWrites())
        aborted |= a == (kTpx2Reg | 9);
    EXPECT_TRUE(aborted);
}

TEST_F(Tpx2DevTest, FailedStatusReadAndStuckRunningBit)
{
    start();
    // The status read fails: event 4 ends the acquisition, and nothing after it.
    board->addFault(Fault{FaultKind::ReadRegister, OKFP_FAILED, -1, 0, false, 0, -1});
    // The start returns 0 although the status reads fail, because an error during the series is
    // reported by event and not by return code. The same holds for the failed start below.
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FAILED), 1);
    EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_FALSE(events.has(ZV_HWEVT_DATA_READY));
    EXPECT_FALSE(dev->isBusy());
    board->clearFaults();

    // A start that fails: event 4 only.
    events.events.clear();
    board->addFault(Fault{FaultKind::WriteRegister, OKFP_FAILED, -1, 0, false, 0, -1});
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FAILED), 1);
    EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FINISHED));
    board->clearFaults();

    // A running bit that never clears ends as failed after the margin.
    events.events.clear();
    {
        auto lock = board->lock();
        model().setStuckRunning(true);
    }
    ASSERT_EQ(dev->startAcquisition(1, 0.01), 0);
    // The device gives up after the exposure plus its margin, so the wait has to be longer than
    // that margin.
    ASSERT_TRUE(events.waitEnd(int(Tpx2Dev::kRunningMarginSec * 1000) + 5000));
    EXPECT_EQ(events.count(ZV_HWEVT_ACQ_FAILED), 1);
    EXPECT_FALSE(events.has(ZV_HWEVT_ACQ_FINISHED));
}

TEST_F(Tpx2DevTest, BiasAndAdcs)
{
    okfpsim::BoardSpec s = tpx2test::tpx2Spec();
    // Raw 12-bit readings by ADC channel, on a scale where 4096 is 5 V: 2048 on channel 3 is 2.5
    // V.
    s.adc = {{3, 2048}, {14, 3000}, {15, 2600}};
    start(s);
    ASSERT_EQ(dev->setBias(50.0), 0);
    // The DAC code falls as the bias rises: 258 - 2.244 * 50 = 145.8, cut to 145 (0x91). The loop
    // keeps the last word sent, which carries the code in both upper bytes.
    EXPECT_EQ(model().biasDacCode(), 145);
    uint32_t sent = 0;
    for (auto& [a, w] : model().registerWrites())
        if (a == 0x03000001)
            sent = w;
    EXPECT_EQ(sent, 0x91910000u);
    ASSERT_EQ(dev->setBias(500.0), 0);   // limited to the range: 258 - 224.4 = 33
    EXPECT_EQ(model().biasDacCode(), 33);

    uint16_t raw = 0;
    ASSERT_EQ(dev->getADC(15, &raw), 0);
    EXPECT_EQ(raw, 2600);
    double volts = 0;
    ASSERT_EQ(dev->analogValue(0, &volts), 0);
    EXPECT_DOUBLE_EQ(volts, 2.5);
    double v = 0, i = 0;
    ASSERT_EQ(dev->biasVoltageCurrentSense(&v, &i), 0);
    // Channel 14 reads 3000, or about 3.662 V; less the 2.5 V offset and scaled by 100 / 1.3 this
    // is about 89.4 V.
    EXPECT_DOUBLE_EQ(v, 1.0 * (3000 * 5.0 / 4096 - 2.5) * 100.0 / 1.3);
    EXPECT_DOUBLE_EQ(i, 0.0);

    // Only the current: the voltage channel is not read.
    {
        auto lock = board->lock();
        model().clearRegisterWrites();
    }
    ASSERT_EQ(dev->biasVoltageCurrentSense(nullptr, &i), 0);
    int exchanges = 0;
    for (auto& [a, w] : model().registerWrites())
        if (a == 0x03000001) {
            ++exchanges;
            // The channel is split in the word: its low three bits go to bits 24 to 26 and its bit
            // 3 to bit 23, so 15 shows as 7 and 1.
            EXPECT_EQ(w >> 24 & 7, 7u);   // channel 15
            EXPECT_EQ(w >> 23 & 1, 1u);
        }
    EXPECT_EQ(exchanges, 5);
    {
        auto lock = board->lock();
        model().clearRegisterWrites();
    }
    // A null value pointer is allowed, and the exchanges still take place. The first of the five
    // words differs from the rest by bit 27.
    dev->getADC(0, nullptr);
    std::vector<uint32_t> words;
    for (auto& [a, w] : model().registerWrites())
        if (a == 0x03000001)
            words.push_back(w);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x18400000, 0x10400000, 0x10400000, 0x10400000, 0x10400000}));

    // A failed read is a failure, and the value stays.
    board->addFault(Fault{FaultKind::ReadRegister});
    raw = 1234;
    EXPECT_LT(dev->getADC(15, &raw), 0);
    EXPECT_EQ(raw, 1234);

    EXPECT_EQ(dev->readADCs(), 0);
    EXPECT_NEAR(dev->adcValues()[3], 2.5, 1e-9);
    // Channel 15 has a scale of its own, 167.5 at full range, so 2600 gives about 106.3 rather
    // than a voltage below 5.
    EXPECT_NEAR(dev->adcValues()[15], 2600 / 4096.0 * 167.5, 1e-9);
}

TEST_F(Tpx2DevTest, BoardWithoutBiasSource)
{
    board = addBoard(tpx2test::tpx2Spec());
    // This description names no bias module, so setBias() must fail without a write to peripheral
    // 3. The last constructor argument, 1 here and 0 in start(), ends up on wire-in 1.
    dev = new Tpx2Dev("T2X0001", "Daskor T2X: 7", dir.c_str(), "", &core, 1);
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_EQ(model().wireIn(1), 1u);
    {
        auto lock = board->lock();
        model().clearRegisterWrites();
    }
    EXPECT_EQ(dev->setBias(50.0), -1);
    for (auto& [a, w] : model().registerWrites())
        EXPECT_NE(a >> 24, 3u);
}

} // namespace

namespace {

TEST_F(Tpx2DevTest, RecoveryAndCloseDuringAcquisition)
{
    start();
    std::vector<uint8_t> cfg(65536);
    for (size_t i = 0; i < cfg.size(); ++i)
        cfg[i] = uint8_t(i * 7);
    ASSERT_EQ(dev->setPixelCfg(cfg.data(), cfg.size()), 0);
    {
        auto lock = board->lock();
        model().reset();   // the board lost its state
    }
    // Recovery brings back the power pins and the pixel configuration that the device had kept:
    // cfg[9] is 63, so its trim is 15 again. On success lastError() holds a message too, so a text
    // there does not by itself mean failure.
    ASSERT_EQ(dev->recoverDevice(), 0);
    EXPECT_STREQ(dev->lastError(), "Device recovered.");
    EXPECT_EQ(model().pinWord(), 0x0Fu);
    EXPECT_EQ(model().trim()[9], (cfg[9] >> 2) & 0x1F);

    // Recovery of a board that is gone.
    okfpsim::Registry::instance().removeBoard("T2X0001");
    EXPECT_LT(dev->recoverDevice(), 0);
    EXPECT_NE(std::string(dev->lastError()).find("Cannot open device T2X0001"), std::string::npos);
    // The device is destroyed here because start() makes a new one and overwrites the pointer.
    dev->destroy();
    dev = nullptr;

    // Destroying the device while a long acquisition runs stops and waits for its thread.
    start(tpx2test::tpx2Spec("T2X0003"));
    // 100 frames of 10 s would run for over a quarter of an hour, so the test ends in time only if
    // destroy() stops the series.
    ASSERT_EQ(dev->startAcquisition(100, 10.0), 0);
    EXPECT_EQ(dev->startAcquisition(1, 0.01), 1);   // one at a time
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dev->destroy();
    dev = nullptr;
    // The event is checked right after destroy() without waiting, so it must have been delivered
    // before destroy() returned.
    EXPECT_TRUE(events.has(ZV_HWEVT_ACQ_ABORTED));
}

} // namespace
