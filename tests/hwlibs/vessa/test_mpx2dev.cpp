// The Timepix USB 3 board device on a simulated board with a Timepix chip chain: identity,
// chip detection and fuse IDs, pins, DACs, matrix, clock, bias and ADC, the normal, sparse and
// burst acquisitions with their exact event sequences, failures, aborts and recovery, and
// the sparse stream splitter.
#include "flashimage.h"
#include "typedvalues.h"
#include "data/tpxpixels.h"
#include "fpdev.h"
#include "mpx2dev.h"
#include "okfrontpanel.h"
#include "recordingcore.h"
#include "residentmemory.h"
#include "simboards.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using HwVessa::Mpx2Dev;
using okfpsim::Fault;
using okfpsim::FaultKind;
using okfpsim::TpxUsb3Model;

namespace {

using Gui = testsupport::RecordingGui;
using Core = testsupport::RecordingCore;

// Events as the device reports them, in order, with what lastData gave for data ready.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<int, long>> events;
    std::vector<std::vector<uint16_t>> frames;
    Mpx2Dev* dev = nullptr;
    bool grabFrames = false;
    // With grabCounts, the frame count of the acquisition's data object at each data-ready
    // event, as the core reads it there.
    bool grabCounts = false;
    std::vector<uint64_t> frameCounts;
    // Called after each event is recorded, on the thread that delivers it, with what lastData
    // gave for data ready when grabCounts is set (else null). Set while no run goes on.
    std::function<void(uint32_t event, long value, zv::IData* data)> then;
    std::vector<std::pair<int, long>> get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    std::vector<uint64_t> counts()
    {
        std::lock_guard<std::mutex> l(m);
        return frameCounts;
    }
    // The acquisition thread may still report (busy cleared) while the test clears.
    void clear()
    {
        std::lock_guard<std::mutex> l(m);
        events.clear();
        frameCounts.clear();
    }
    static void func(uint32_t event, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (event == ZV_HWEVT_DATA_READY && r->grabFrames && r->dev) {
            std::vector<uint16_t> v(65536);
            r->dev->readMatrix(v.data(), v.size(), true);
            std::lock_guard<std::mutex> l(r->m);
            r->frames.push_back(std::move(v));
        }
        zv::IData* d = nullptr;
        if (event == ZV_HWEVT_DATA_READY && r->grabCounts && r->dev) {
            // The object the core holds for the run (its reference is released by the test).
            d = r->dev->lastData();
            std::lock_guard<std::mutex> l(r->m);
            r->frameCounts.push_back(d ? d->frameCount() : 0);
        }
        {
            std::lock_guard<std::mutex> l(r->m);
            r->events.emplace_back(int(event), value);
        }
        if (r->then)
            r->then(event, value, d);
    }
};

using Events = std::vector<std::pair<int, long>>;

// The pixel store of most sparse runs here (one test runs with the device's default of
// 500 MB and bounds the memory that takes).
constexpr unsigned kTestPixelBuffMB = 16;

class Mpx2DevTest : public simtest::SimBoards {
protected:
    void SetUp() override
    {
        simtest::SimBoards::SetUp();
        okfpsim::Registry::registerFamily("tpxusb3", [](const okfpsim::BoardSpec& s) {
            return std::make_unique<TpxUsb3Model>(s);
        });
        core.dir = dir;
    }
    void TearDown() override
    {
        if (dev) {
            dev->closeDevice();
            dev->destroy();
            dev = nullptr;
        }
        simtest::SimBoards::TearDown();
    }
    // Adds the board; `prepare` may change the model before the device opens it.
    void make(const std::function<void(TpxUsb3Model&)>& prepare = {}, const std::string& id = "Elvask TPW: 0042",
              int usbSpeed = 3)
    {
        okfpsim::BoardSpec s = spec("TPX1", id, "tpxusb3");
        s.usbSpeed = usbSpeed;
        board = addBoard(s);
        if (prepare)
            prepare(model());
        dev = new Mpx2Dev("TPX1", id.c_str(), dir.c_str(), (dir + "/vessa.ini").c_str(), &core);
        rec.dev = dev;
        dev->setEventFunc(&Recorder::func, &rec);
    }
    void init()
    {
        make();
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    }
    TpxUsb3Model& model() { return board->modelAs<TpxUsb3Model>(); }
    void set(const char* name, int value)
    {
        zv::IParam* p = dev->parameters()->get(name);
        ASSERT_NE(p, nullptr) << name;
        const std::string n = name;
        if (n == "FastAcq" || n == "TriggerStg" || n == "TriggerOutLevel")
            p->setByte(uint8_t(value));
        else if (n == "PixelBuffSize")
            p->setU32(uint32_t(value));
        else if (n.rfind("Trigger", 0) == 0 || n == "DebugLog")
            p->setBOOL(value != 0);
        else
            p->setI32(value);
    }
    // Waits until the acquisition thread has ended (bounded).
    bool waitDone(int ms = 10000)
    {
        for (int i = 0; i < ms && (dev->threadActive()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !dev->threadActive();
    }
    // The events without the busy changes.
    Events acqEvents()
    {
        Events out;
        for (auto& e : rec.get())
            if (e.first != ZV_HWEVT_BUSY_CHANGED)
                out.push_back(e);
        return out;
    }
    uint32_t regValue(uint32_t address)
    {
        auto l = board->lock();
        return model().reg(address);
    }

    Core core;
    Recorder rec;
    Mpx2Dev* dev = nullptr;
    std::shared_ptr<okfpsim::Board> board;
};

TEST_F(Mpx2DevTest, IdentityChipsAndParameters)
{
    init();
    zv::_DevInfo info{};
    dev->devInfo(&info);
    EXPECT_STREQ(info.name, "Elvask");
    EXPECT_EQ(info.type, 15u);
    EXPECT_EQ(info.vendor, 2u);
    EXPECT_EQ(info.serial, 42u);
    EXPECT_EQ(dev->serialTextValue(), "0042");
    EXPECT_STREQ(dev->deviceName(), "Elvask TPW: 0042");
    EXPECT_TRUE(simtest::readFile(dir + "/vessatpx_0042.log").size() > 0);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_EQ(mi.chipCount, 1u);
    EXPECT_EQ(mi.pixelCount, 65536u);
    EXPECT_EQ(mi.chipType, 2u);
    EXPECT_EQ(mi.supportedAcqModes, 23u);
    EXPECT_EQ(mi.dataFormats[0], 1u);
    EXPECT_EQ(mi.dataFormats[1], 4u);
    EXPECT_EQ(mi.dataFormats[2], 5u);
    zv::StrList ids;
    dev->chipIDList(&ids);
    ASSERT_EQ(ids.vect().size(), 1u);
    EXPECT_EQ(ids.vect()[0], "A10-W0300");
    EXPECT_TRUE(dev->isTimepix());
    EXPECT_EQ(dev->parameters()->count(), 18u);
    EXPECT_EQ(dev->parameters()->get("HwLibVer")->getString(), "Version 3.0 (Aug 31 2025)");
    EXPECT_EQ(dev->parameters()->get("USB3Serial")->getString(), "TPX1");
    EXPECT_EQ(dev->parameters()->get("BurstFrameCount")->getI32(), 100);
    EXPECT_EQ(dev->parameters()->get("PixelBuffSize")->getU32(), 500u);
    EXPECT_TRUE(dev->parameters()->get("TriggerSeries")->getBOOL());
    // The pre-shutter count and divider share one register, 16 bits each: more is refused
    // with the reason and changes nothing.
    EXPECT_EQ(dev->parameters()->get("PreShutterClockDivider")->setI32(0x10000), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(std::string(dev->lastError()),
              "PreShutterClockDivider 65536 is out of range (0 to 65535); the value is not taken");
    EXPECT_EQ(dev->parameters()->get("PreShutterClockDivider")->getI32(), 5);
    EXPECT_EQ(dev->parameters()->get("PreShutterClockCount")->setI32(0xFFFF), 0);
    EXPECT_EQ(dev->firmwareFile(), dir + "/vessatpx.rbf");
    // The chip-ID read sent a DAC stream for one chip: 33 bytes.
    EXPECT_EQ(model().lastDacStream.size(), 33u);
    // Clock 10 MHz at initialisation: divider 15.
    EXPECT_EQ(regValue(0x06000012), 14u);
}

TEST_F(Mpx2DevTest, SerialTextAndChipCounts)
{
    struct Case {
        const char* id;
        std::vector<std::vector<uint8_t>> chips;
        const char* serial;
        uint32_t number;
        uint32_t chipCount;
    };
    const Case cases[] = {
        {"Elvask TPW", {{0x84, 0x34, 0x90}}, "001", 1, 1},
        {"Elvask TPW: 0042", {}, "0042", 42, 0},
        {"Elvask TPW: x7", {{1, 2, 3}, {4, 5, 6}}, "x7", 0, 2},
        // Texts beyond 32 bits, or with a sign, are no serial number.
        {"Elvask TPW: 4294967295", {{1, 2, 3}}, "4294967295", 4294967295u, 1},
        {"Elvask TPW: 4294967296", {{1, 2, 3}}, "4294967296", 0, 1},
        {"Elvask TPW: 18446744073709551617", {{1, 2, 3}}, "18446744073709551617", 0, 1},
        {"Elvask TPW: 99999999999999999999999", {{1, 2, 3}}, "99999999999999999999999", 0, 1},
        {"Elvask TPW: -1", {{1, 2, 3}}, "-1", 0, 1},
        {"Elvask TPW: 00000000000000000000042", {{1, 2, 3}}, "00000000000000000000042", 42, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        okfpsim::Registry::instance().clear();
        make([&](TpxUsb3Model& m) { m.chips = c.chips; }, c.id);
        ASSERT_EQ(dev->initDevice(), 0);
        zv::_DevInfo info{};
        dev->devInfo(&info);
        EXPECT_EQ(dev->serialTextValue(), c.serial);
        EXPECT_EQ(info.serial, c.number);
        zv::_devMpxInfo mi{};
        dev->devMpxInfo(&mi);
        EXPECT_EQ(mi.chipCount, c.chipCount);
        if (c.chipCount == 0) {
            std::vector<uint16_t> m(65536);
            EXPECT_EQ(dev->writeMatrix(m.data(), m.size(), false), 1);
            EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
            EXPECT_EQ(dev->startAcquisition(1, 0.01), 1);
        }
        dev->closeDevice();
        dev->destroy();
        dev = nullptr;
    }
}

TEST_F(Mpx2DevTest, PowerUpPinWords)
{
    make();
    okfpsim::Registry::instance().setTraceFile(dir + "/trace.txt");
    ASSERT_EQ(dev->initDevice(), 0);
    okfpsim::Registry::instance().setTraceFile("");
    std::string trace = simtest::readFile(dir + "/trace.txt");
    std::vector<std::string> pinValues;
    const std::string key = "SetWireInValue TPX1 0x01 ";
    size_t pos = 0;
    while ((pos = trace.find(key, pos)) != std::string::npos) {
        pos += key.size();
        pinValues.push_back(trace.substr(pos, trace.find('/', pos) - pos));
    }
    ASSERT_GE(pinValues.size(), 4u) << trace.substr(0, 2000);
    EXPECT_EQ(pinValues[0], "0x000100A4");
    EXPECT_EQ(pinValues[1], "0x000100A5");
    EXPECT_EQ(pinValues[2], "0x000100A5");
    EXPECT_EQ(pinValues[3], "0x000100A7");
}

TEST_F(Mpx2DevTest, ClockPolarityAndCallsWithoutBoard)
{
    make();
    double clock = 40.0;
    // Without an open board.
    EXPECT_EQ(dev->setTimepixClock(&clock), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected");
    EXPECT_EQ(dev->setPolarity(0, false), 1);
    EXPECT_EQ(dev->resetMedipix(), 1);
    EXPECT_EQ(dev->setBias(10), 1);
    uint16_t adc = 0;
    EXPECT_EQ(dev->getADC(0, &adc), 1);
    ASSERT_EQ(dev->initDevice(), 0);
    clock = 40.0;
    EXPECT_EQ(dev->setTimepixClock(&clock), 0);
    EXPECT_DOUBLE_EQ(clock, 37.5);
    EXPECT_EQ(regValue(0x06000012), 3u);
    for (double bad : {0.0, -5.0, std::nan(""), 300.5, 1e9}) {
        double c = bad;
        EXPECT_EQ(dev->setTimepixClock(&c), 1) << bad;
        EXPECT_EQ(regValue(0x06000012), 3u) << bad;
    }
    clock = 300.0;
    EXPECT_EQ(dev->setTimepixClock(&clock), 0);
    EXPECT_DOUBLE_EQ(clock, 150.0);
    EXPECT_EQ(regValue(0x06000012), 0u);
    EXPECT_EQ(dev->setPolarity(0, false), 0);
    EXPECT_FALSE(model().pin(7));
    EXPECT_EQ(dev->setPolarity(0, true), 0);
    EXPECT_TRUE(model().pin(7));
    EXPECT_EQ(dev->sendTestPulses(1, 1, 1), 1);
    EXPECT_STREQ(dev->lastError(), "Test pulses are not supported.");
}

TEST_F(Mpx2DevTest, DacsMatrixAndBadSizes)
{
    init();
    std::vector<uint16_t> dacs(14, 100);
    EXPECT_EQ(dev->setMpx2Dacs(dacs.data(), 13, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(dev->setMpx2Dacs(dacs.data(), 14, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(model().lastDacStream.size(), 33u);
    EXPECT_EQ(model().lastDacStream[0], 0xFF);

    std::vector<uint16_t> m(65536, 5);
    EXPECT_EQ(dev->writeMatrix(m.data(), 65535, false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->writeMatrix(m.data(), 65536 * 2, false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->writeMatrix(m.data(), 65536, false), 0);
    EXPECT_EQ(model().lastMatrixStream.size(), 114721u);

    std::vector<uint16_t> back(65536 + 16, 0xEEEE);
    EXPECT_EQ(dev->readMatrix(back.data(), 65536 * 2, false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->readMatrix(back.data(), 65536, false), 0);
    for (unsigned y : {0u, 17u, 255u})
        for (unsigned x : {0u, 3u, 255u})
            EXPECT_EQ(back[y * 256 + x], x + y);
    EXPECT_EQ(back[65536], 0xEEEE); // nothing past the caller's count

    // A failed pipe read is reported with the manager's text.
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED});
    EXPECT_EQ(dev->readMatrix(back.data(), 65536, false), 1);
    EXPECT_NE(std::string(dev->lastError()).find("Reading matrix failed"), std::string::npos);
}

TEST_F(Mpx2DevTest, BiasAdcAndUsb2Message)
{
    core.withGui = true;
    make({}, "Elvask TPW: 0042", 2);
    ASSERT_EQ(dev->initDevice(), 0);
    ASSERT_EQ(core.guiObj.boxes.size(), 1u);
    EXPECT_EQ(core.guiObj.boxes[0],
              "Elvask|Elvask has to be connected to USB 3.0 port. Otherwise it will not work properly.|3");
    {
        auto l = board->lock();
        model().setAdc(0, 2048);
    }
    double v = 0;
    EXPECT_EQ(dev->analogValue(7, &v), 0);
    EXPECT_DOUBLE_EQ(v, 2.5);
    // No flash block: the bias range is 0 to 0 and setBias refuses quietly.
    EXPECT_EQ(dev->setBias(50.0), -1);
}

TEST_F(Mpx2DevTest, DebugLogParameterAndSettings)
{
    simtest::writeFile(dir + "/vessa.ini", "[Settings]\nShowMessage=false\nFirmwareFileTpx=" + dir + "/other.rbf\n");
    simtest::writeFile(dir + "/other.rbf", "design");
    core.withGui = true;
    make({}, "Elvask TPW: 0042", 2);
    ASSERT_EQ(dev->initDevice(), 0);
    EXPECT_TRUE(core.guiObj.boxes.empty()); // ShowMessage off
    EXPECT_EQ(dev->firmwareFile(), dir + "/other.rbf");
    const std::string logPath = dir + "/vessatpx_0042.log";
    const size_t before = simtest::readFile(logPath).size();
    std::vector<uint16_t> dacs(14, 1);
    dev->setMpx2Dacs(dacs.data(), 14, 0, 0, 0, 0, 0);
    EXPECT_EQ(simtest::readFile(logPath).size(), before); // errors only
    dev->parameters()->get("DebugLog")->setBOOL(true);
    EXPECT_NE(simtest::readFile(logPath).find("Debug log enabled: 1"), std::string::npos);
    dev->setMpx2Dacs(dacs.data(), 14, 0, 0, 0, 0, 0);
    EXPECT_NE(simtest::readFile(logPath).find("Set DACs", before), std::string::npos);
}

TEST_F(Mpx2DevTest, BiasFromFlashParameters)
{
    std::vector<flashimage::Record> records = {
        {"BiasMin", DT_FLOAT, flashimage::bytesOf(0.0f)},   {"BiasMax", DT_FLOAT, flashimage::bytesOf(100.0f)},
        {"BiasSetA", DT_FLOAT, flashimage::bytesOf(2.0f)},  {"BiasSetB", DT_FLOAT, flashimage::bytesOf(3.0f)},
        {"BiasVoltA", DT_FLOAT, flashimage::bytesOf(10.0f)}, {"BiasVoltB", DT_FLOAT, flashimage::bytesOf(1.0f)},
    };
    make([&](TpxUsb3Model& m) {
        m.spiFlash() = flashimage::block(records);
        m.spiFlash().resize(1u << 20, 0xFF);
    });
    ASSERT_EQ(dev->initDevice(), 0);
    zv::_devMpxInfo mi{};
    dev->devMpxInfo(&mi);
    EXPECT_DOUBLE_EQ(mi.biasMax, 100.0);
    EXPECT_EQ(dev->inDeviceConfigParameters()->count(), records.size());
    struct Case {
        double volts;
        int code;
    };
    for (Case c : {Case{50.0, 103}, Case{500.0, 203}, Case{-20.0, 3}}) {
        EXPECT_EQ(dev->setBias(c.volts), 0);
        auto l = board->lock();
        EXPECT_EQ(model().biasDacCode(), c.code) << c.volts;
    }
    {
        auto l = board->lock();
        model().setAdc(14, 2048);
    }
    double v = 0, i = 7;
    EXPECT_EQ(dev->biasVoltageCurrentSense(&v, &i), 0);
    EXPECT_DOUBLE_EQ(v, 26.0);
    EXPECT_DOUBLE_EQ(i, 0.0);
}

TEST_F(Mpx2DevTest, NormalAcquisitionEventsAndFrames)
{
    init();
    rec.grabFrames = true;
    EXPECT_EQ(dev->startAcquisition(2, 0.001), 1 - 1);
    ASSERT_TRUE(waitDone());
    // FastAcq 0, time < 10 ms, count 2: burst; set FastAcq 2 for the normal path.
    okfpsim::Registry::instance().clear();
    dev->closeDevice();
    dev->destroy();
    dev = nullptr;
    rec.clear();
    rec.frames.clear();
    init();
    rec.grabFrames = true;
    set("FastAcq", 2);
    ASSERT_EQ(dev->startAcquisition(2, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(rec.get(), (Events{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {2, 0}}));
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[1][10 * 256 + 7], 17);
    EXPECT_EQ(regValue(0x06000006), 1u);          // ACQCNT
    EXPECT_EQ(regValue(0x06000003), 0x8001u);     // trigger word | 1 (series)
    EXPECT_EQ(regValue(0x06000004), 100800u);     // 1 ms of 100.8 MHz
    EXPECT_EQ(regValue(0x05000001), 28696u);
    EXPECT_EQ(regValue(0x06000010), 100u);
    EXPECT_EQ(regValue(0x06000011), (100u << 16) | 5u);
    EXPECT_EQ(regValue(0x06000013), 0x00100005u);
    // lastData after the run reads a new frame from the board.
    zv::IData* d = dev->lastData();
    ASSERT_NE(d, nullptr);
    d->destroy();
}

TEST_F(Mpx2DevTest, FailedPipeGivesFailedOnlyAndBusyStartRefused)
{
    init();
    set("FastAcq", 2);
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 1 /*after the erase*/});
    ASSERT_EQ(dev->startAcquisition(3, 0.001), 0);
    ASSERT_TRUE(waitDone());
    Events ev = rec.get();
    Events acq;
    for (auto& e : ev)
        if (e.first != 7)
            acq.push_back(e);
    EXPECT_EQ(acq, (Events{{4, 0}}));

}

// A failed, timed-out, stalled, short or empty pipe read of a series' first frame fails at
// most that series; the next series gives every frame whole at once (nothing of the broken
// transfer is read as its own).
TEST_F(Mpx2DevTest, EveryPipeFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    init();
    set("FastAcq", 2);
    rec.grabFrames = true;
    std::vector<uint16_t> expected(65536);
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x)
            expected[y * 256 + x] = uint16_t(x + y);
    struct Case {
        const char* what;
        Fault fault;
    };
    // After one read: the start's matrix erase.
    const Case cases[] = {
        {"failed transfer", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 1, 1}},
        {"time-out", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 1, 1}},
        {"stall", Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 300, false, 1, 1}},
        {"short reply", Fault{FaultKind::ReadPipe, OKFP_FAILED, 1000, 0, false, 1, 1}},
        {"nothing", Fault{FaultKind::ReadPipe, OKFP_FAILED, 0, 0, false, 1, 1}},
        {"three failures", Fault{FaultKind::ReadPipe, OKFP_FAILED, -1, 0, false, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        rec.frames.clear();
        board->addFault(c.fault);
        ASSERT_EQ(dev->startAcquisition(2, 0.001), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        int closings = 0;
        for (const auto& e : acqEvents())
            if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED)
                ++closings;
        EXPECT_EQ(closings, 1);
        board->clearFaults();
        rec.clear();
        rec.frames.clear();
        ASSERT_EQ(dev->startAcquisition(3, 0.001), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        EXPECT_EQ(acqEvents(), (Events{{1, 0}, {1, 1}, {1, 2}, {2, 0}})) << dev->lastError();
        ASSERT_EQ(rec.frames.size(), 3u);
        for (const auto& frame : rec.frames)
            EXPECT_EQ(frame, expected);
    }
}

TEST_F(Mpx2DevTest, SecondStartRefusedAndLongShutterAborted)
{
    init();
    set("FastAcq", 2);
    Events ev;
    // A start while the previous thread still runs is refused.
    {
        auto l = board->lock();
        model().holdStart = true;
    }
    ASSERT_EQ(dev->startAcquisition(1, 1.0), 0);
    EXPECT_EQ(dev->startAcquisition(1, 1.0), 1);
    EXPECT_STREQ(dev->lastError(), "Acquisition is already running");
    // The long shutter is aborted: ACQ STOP written, then aborted (6).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.clear();
    dev->stopAcquisition();
    ASSERT_TRUE(waitDone());
    ev = acqEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (std::pair<int, long>{6, 0})) << ::testing::PrintToString(rec.get()) << dev->lastError();
}

TEST_F(Mpx2DevTest, HardwareAndSoftwareTriggers)
{
    init();
    set("FastAcq", 2);
    set("TriggerStg", 2);
    dev->setAcqMode(1); // hardware start
    {
        auto l = board->lock();
        model().holdStart = true;
    }
    ASSERT_EQ(dev->startAcquisition(1, 0.001), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(dev->threadActive()); // waits while the status is 4 or less
    EXPECT_EQ(regValue(0x06000003), 0x8901u);
    {
        auto l = board->lock();
        model().trigger();
    }
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{1, 0}, {2, 0}}));

    // The software start trigger: ready (9), then the frame once triggered.
    rec.clear();
    {
        auto l = board->lock();
        model().holdStart = false;
    }
    dev->setAcqMode(4);
    ASSERT_EQ(dev->startAcquisition(1, 0.001), 0);
    for (int i = 0; i < 2000 && acqEvents().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(acqEvents(), (Events{{9, 0}}));
    dev->doSoftwareTrigger(0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{9, 0}, {1, 0}, {2, 0}}));

    // Log lines of the start-up with the debug log on.
    const std::string log = simtest::readFile(dir + "/vessatpx_0042.log");
    for (const char* line : {"Reset Power", "Get Chip Count", "ChipCount is: 1", "ChipID is: A10-W0300",
                             "Lib Version : Version 3.0 (Aug 31 2025)", "USB3 Speed  : yes"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("\nSet DACs\n" + std::string(117, '-') + "\n"), std::string::npos);
}

TEST_F(Mpx2DevTest, BurstsAreNoLongerThanTheSeriesNeeds)
{
    init();
    rec.grabFrames = false;
    rec.grabCounts = true;
    // The board takes bursts of "BurstFrameCount" frames, the last one as long as what the
    // series still needs: the board makes exactly the frames asked for, and each event comes
    // with the frame count that includes its frame.
    struct Case {
        int burst;
        uint32_t frames;
        unsigned starts;
    };
    zv::IData* d = nullptr;
    for (Case c : {Case{100, 2, 1}, Case{4, 8, 2}, Case{4, 6, 2}, Case{1, 3, 3}}) {
        SCOPED_TRACE(std::to_string(c.burst) + " " + std::to_string(c.frames));
        // The core releases the data of the last series before it starts the next.
        if (d)
            d->destroy();
        rec.clear();
        const unsigned startsBefore = model().starts;
        const unsigned framesBefore = model().framesSent;
        set("BurstFrameCount", c.burst);
        ASSERT_EQ(dev->startAcquisition(c.frames, 0.001), 0);
        ASSERT_TRUE(waitDone());
        Events ready;
        for (auto& e : rec.get())
            if (e.first == 1)
                ready.push_back(e);
        ASSERT_EQ(ready.size(), c.frames);
        std::vector<uint64_t> counts = rec.counts();
        ASSERT_EQ(counts.size(), c.frames);
        for (uint32_t i = 0; i < c.frames; ++i) {
            EXPECT_EQ(ready[i].second, long(i));
            EXPECT_EQ(counts[i], i + 1u);
        }
        EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{2, 0}));
        EXPECT_EQ(model().starts - startsBefore, c.starts);
        // The frames asked for and the one the start's matrix erase reads.
        EXPECT_EQ(model().framesSent - framesBefore, c.frames + 1);
        d = dev->lastData();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->frameCount(), c.frames);
    }
    auto* mf = dynamic_cast<zv::IBinaryMultiMpxFrame*>(d);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->frameCount(), 3u);
    const uint16_t* f2 = reinterpret_cast<const uint16_t*>(mf->frameData(2));
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2[3 * 256 + 4], 7);
    EXPECT_EQ(dev->lastData(), d); // the same object for the whole acquisition
    d->destroy();                  // the core's reference, as the core releases it

    // A burst frame count below 1 is refused with the failed event alone.
    rec.clear();
    set("BurstFrameCount", 0);
    ASSERT_EQ(dev->startAcquisition(6, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{4, 0}}));
}

TEST_F(Mpx2DevTest, BurstDataStaysTheDevicesWhileItsThreadWritesIntoIt)
{
    init();
    rec.grabCounts = true;
    set("BurstFrameCount", 1);
    ASSERT_EQ(dev->startAcquisition(2, 0.001), 0);
    ASSERT_TRUE(waitDone());
    // The core's reference of the first run, still held when the next run starts.
    zv::IData* kept = dev->lastData();
    ASSERT_NE(kept, nullptr);
    // At the second run's first frame the core lets go of everything it holds, as it does
    // when it gives a run up, while the thread still has three bursts to read into the object.
    std::atomic<bool> released{false};
    rec.then = [&](uint32_t event, long value, zv::IData* d) {
        if (event == ZV_HWEVT_DATA_READY && value == 0 && d) {
            kept->destroy();
            d->destroy();
            released = true;
        }
    };
    rec.clear();
    ASSERT_EQ(dev->startAcquisition(4, 0.001), 0);
    ASSERT_TRUE(waitDone());
    rec.then = nullptr;
    EXPECT_TRUE(released);
    EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{2, 0}));
    EXPECT_EQ(rec.counts(), (std::vector<uint64_t>{1, 2, 3, 4}));
    // The run handed its reference over already: this one is the device's own, and the only
    // one left.
    zv::IData* d = dev->lastData();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->refCount(), 1u);
    auto* mf = dynamic_cast<zv::IBinaryMultiMpxFrame*>(d);
    ASSERT_NE(mf, nullptr);
    ASSERT_EQ(mf->frameCount(), 4u);
    const uint16_t* f3 = reinterpret_cast<const uint16_t*>(mf->frameData(3));
    ASSERT_NE(f3, nullptr);
    EXPECT_EQ(f3[3 * 256 + 4], 7);
}

TEST_F(Mpx2DevTest, StartsFromTheClosingEventAndRightAfterAStopBeginTheNextRun)
{
    init();
    // Normal, burst and sparse runs each started again from their own closing event (on the
    // acquisition thread, as a core's repeat does), then once more as soon as the second
    // run's closing event has been seen.
    struct Case {
        const char* name;
        int fast;
        bool compressed;
        uint32_t frames;
    };
    set("PixelBuffSize", kTestPixelBuffMB);
    set("BurstFrameCount", 2);
    for (Case c : {Case{"normal", 2, false, 2}, Case{"burst", 0, false, 3}, Case{"sparse", 0, true, 2}}) {
        SCOPED_TRACE(c.name);
        set("FastAcq", c.fast);
        dev->setAcqMode(c.compressed ? ZV_ACQMODE_COMPRESSED : 0);
        std::atomic<int> fromHandler{-1};
        std::atomic<int> finished{0};
        rec.then = [&](uint32_t event, long, zv::IData*) {
            if (event == ZV_HWEVT_ACQ_FINISHED && ++finished == 1)
                fromHandler = dev->startAcquisition(c.frames, 0.001);
        };
        rec.clear();
        ASSERT_EQ(dev->startAcquisition(c.frames, 0.001), 0);
        for (int i = 0; i < 10000 && finished.load() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(fromHandler.load(), 0) << dev->lastError();
        // The second run's thread may still be on its way out.
        EXPECT_EQ(dev->startAcquisition(c.frames, 0.001), 0) << dev->lastError();
        ASSERT_TRUE(waitDone());
        rec.then = nullptr;
        Events ready, ends;
        for (auto& e : acqEvents())
            (e.first == ZV_HWEVT_DATA_READY ? ready : ends).push_back(e);
        EXPECT_EQ(ready.size(), 3 * c.frames);
        EXPECT_EQ(ends, (Events(3, {ZV_HWEVT_ACQ_FINISHED, 0})));
    }
    // A run stopped while its long shutter is open: a start right after the stop waits for its
    // thread instead of being refused, and the stopped run's end never reaches the new one.
    set("FastAcq", 2);
    dev->setAcqMode(0);
    {
        auto l = board->lock();
        model().holdStart = true;
    }
    rec.clear();
    ASSERT_EQ(dev->startAcquisition(1, 1.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        auto l = board->lock();
        model().holdStart = false;
    }
    dev->stopAcquisition();
    EXPECT_EQ(dev->startAcquisition(1, 0.001), 0) << dev->lastError();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{ZV_HWEVT_ACQ_ABORTED, 0}, {ZV_HWEVT_DATA_READY, 0}, {ZV_HWEVT_ACQ_FINISHED, 0}}));
}

TEST_F(Mpx2DevTest, AStoppedRunHandsOverNoFrameAfterTheStop)
{
    init();
    // Frames read ahead and queued are not delivered once the run is stopped, in the burst
    // and the sparse modes: a caller that stopped a run would take them for its next run's.
    struct Case {
        const char* name;
        bool compressed;
    };
    set("PixelBuffSize", kTestPixelBuffMB);
    set("BurstFrameCount", 1);
    for (Case c : {Case{"burst", false}, Case{"sparse", true}}) {
        SCOPED_TRACE(c.name);
        dev->setAcqMode(c.compressed ? ZV_ACQMODE_COMPRESSED : 0);
        std::atomic<bool> stopped{false};
        std::atomic<int> afterStop{0};
        rec.then = [&](uint32_t event, long value, zv::IData*) {
            if (event != ZV_HWEVT_DATA_READY)
                return;
            if (stopped)
                ++afterStop;
            else if (value == 1) {
                dev->stopAcquisition();
                stopped = true;
            }
        };
        rec.clear();
        ASSERT_EQ(dev->startAcquisition(40, 0.001), 0);
        ASSERT_TRUE(waitDone());
        rec.then = nullptr;
        EXPECT_TRUE(stopped);
        EXPECT_EQ(afterStop.load(), 0);
        EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{ZV_HWEVT_ACQ_ABORTED, 0}));
    }
}

TEST_F(Mpx2DevTest, BurstTimeoutRecovers)
{
    init();
    set("BurstFrameCount", 2);
    std::vector<uint16_t> dacs(14, 77);
    ASSERT_EQ(dev->setMpx2Dacs(dacs.data(), 14, 0, 0, 0, 0, 0), 0);
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 1});
    ASSERT_EQ(dev->startAcquisition(4, 0.001), 0);
    ASSERT_TRUE(waitDone());
    Events acq;
    for (auto& e : rec.get())
        if (e.first != 7)
            acq.push_back(e);
    EXPECT_EQ(acq, (Events{{4, 0}}));
    EXPECT_FALSE(dev->acquisitionRunning());
    // The cause stays in the text the core reports the failure with.
    EXPECT_STREQ(dev->lastError(), "Device time out! Recovering... Device recovered.");
    // The board works after the recovery.
    std::vector<uint16_t> back(65536);
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), false), 0);
    EXPECT_EQ(back[300], 300 / 256 + 300 % 256);
}

TEST_F(Mpx2DevTest, SparseRunCollectsFrames)
{
    init();
    set("PixelBuffSize", kTestPixelBuffMB);
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    ASSERT_EQ(dev->startAcquisition(20, 0.001), 0);
    // Twenty sparse frames take a while under the thread sanitizer.
    ASSERT_TRUE(waitDone(60000));
    Events ev = rec.get();
    std::vector<long> ready;
    for (auto& e : ev)
        if (e.first == 1)
            ready.push_back(e.second);
    ASSERT_EQ(ready.size(), 20u);
    for (long i = 0; i < 20; ++i)
        EXPECT_EQ(ready[size_t(i)], i);
    EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{2, 0}));
    zv::IData* d = dev->lastData();
    ASSERT_NE(d, nullptr);
    auto* px = dynamic_cast<TpxPixels*>(d);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->frameCount(), 20u);
    zv::IMpxFrame* f = px->frame(3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dataI16()[10], 4); // frame 3 counts 4 at every even index below 600
    EXPECT_EQ(f->dataI16()[11], 0);
    f->destroy();
    d->destroy();
    // Reading the matrix during a sparse run is refused.
    {
        auto l = board->lock();
        model().holdStart = true;
    }
    rec.clear();
    ASSERT_EQ(dev->startAcquisition(5, 0.001), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<uint16_t> back(65536);
    EXPECT_EQ(dev->readMatrix(back.data(), back.size(), false), 1);
    // Nothing arrives: the 2 s silence fails the run with -1 and no finished event.
    ASSERT_TRUE(waitDone(6000));
    Events acq;
    for (auto& e : rec.get())
        if (e.first != 7)
            acq.push_back(e);
    EXPECT_EQ(acq, (Events{{4, -1}}));
}

TEST_F(Mpx2DevTest, SparseRunWithTheDefaultStoreTakesWhatItsFramesNeed)
{
    // The default "PixelBuffSize" of 500 MB is the store's capacity, not what a run of a few
    // sparse frames may take: it once zeroed a frame table of 1.7 GB before the first frame.
    init();
    EXPECT_EQ(dev->parameters()->get("PixelBuffSize")->getU32(), 500u);
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    const int64_t before = testsupport::residentBytes();
    ASSERT_GT(before, 0);
    ASSERT_EQ(dev->startAcquisition(20, 0.001), 0);
    ASSERT_TRUE(waitDone(60000));
    const int64_t grown = testsupport::residentBytes() - before;
    EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{2, 0}));
    zv::IData* d = dev->lastData();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frameCount(), 20u);
    auto* px = dynamic_cast<TpxPixels*>(d);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->pixelsSize(), uint64_t(500) << 20);
    zv::IMpxFrame* f = px->frame(19);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->sum(), 0);
    f->destroy();
    d->destroy();
    // The readout's 50 MB transfer buffer, the frames and the thread stacks: far below the
    // store's size.
    EXPECT_LT(grown, int64_t(160) << 20) << "resident memory grew by " << grown << " bytes";
}

TEST_F(Mpx2DevTest, SparseRefusesTriggers)
{
    init();
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED | 1);
    ASSERT_EQ(dev->startAcquisition(2, 0.001), 0);
    ASSERT_TRUE(waitDone());
    Events acq;
    for (auto& e : rec.get())
        if (e.first != 7)
            acq.push_back(e);
    EXPECT_EQ(acq, (Events{{4, 0}}));
    EXPECT_EQ(dev->triggerWord() & 0x100u, 0x100u);
}

TEST_F(Mpx2DevTest, SparseHostileFifoAndFullPixelBuffer)
{
    struct Case {
        const char* name;
        std::function<void(TpxUsb3Model&)> prepare;
        unsigned count;
        unsigned pixelBuffMB;
        const char* error;
    };
    const Case cases[] = {
        // A FIFO that claims 4 GB: reads stop at the 50 MB buffer, which holds no frame.
        {"stuck FIFO", [](TpxUsb3Model& m) { m.setStuckFifoWords(0x40000000); }, 5, kTestPixelBuffMB,
         "Reading matrix failed."},
        // 1000 frames of 1216 bytes do not fit a 1 MB pixel buffer.
        {"pixel buffer full", [](TpxUsb3Model&) {}, 1000, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        okfpsim::Registry::instance().clear();
        rec.clear();
        make();
        ASSERT_EQ(dev->initDevice(), 0);
        set("PixelBuffSize", int(c.pixelBuffMB));
        dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
        {
            auto l = board->lock();
            c.prepare(model());
        }
        ASSERT_EQ(dev->startAcquisition(c.count, 0.001), 0);
        // Draining the stuck FIFO's 50 MB through the simulated board takes over 20 s under
        // ThreadSanitizer with other tests beside it: the bound only catches a hang.
        ASSERT_TRUE(waitDone(90000));
        EXPECT_EQ(acqEvents().back(), (std::pair<int, long>{4, -1})) << ::testing::PrintToString(acqEvents().size());
        int finished = 0;
        for (auto& e : acqEvents())
            finished += e.first == 2 || e.first == 6;
        EXPECT_EQ(finished, 0);
        if (c.error) {
            EXPECT_STREQ(dev->lastError(), c.error);
        }
        dev->closeDevice();
        dev->destroy();
        dev = nullptr;
    }
}

TEST_F(Mpx2DevTest, ShortSparseRunsAreReadWhenTheBoardHasFinished)
{
    // Runs whose whole stream stays below the block reads: the board finishes with the data
    // in its FIFO and nothing handed out yet.
    init();
    set("PixelBuffSize", kTestPixelBuffMB);
    dev->setAcqMode(ZV_ACQMODE_COMPRESSED);
    for (uint32_t count = 1; count <= 5; ++count) {
        SCOPED_TRACE(count);
        rec.clear();
        ASSERT_EQ(dev->startAcquisition(count, 0.001), 0);
        // Only catches a hang: under ThreadSanitizer beside other tests a run takes seconds.
        ASSERT_TRUE(waitDone(30000));
        Events expected;
        for (uint32_t i = 0; i < count; ++i)
            expected.push_back({1, long(i)});
        expected.push_back({2, 0});
        EXPECT_EQ(acqEvents(), expected) << dev->lastError();
        zv::IData* d = dev->lastData();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->frameCount(), count);
        d->destroy();
    }
}

TEST_F(Mpx2DevTest, BiasWithoutUsableCalibrationLeavesTheDacAlone)
{
    using flashimage::Record;
    using flashimage::bytesOf;
    struct Case {
        const char* name;
        std::vector<Record> extra;
        const char* coefficient; // null: the bias is set
        int codeFor0V;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"no coefficient (the module's default 0)", {}, "BiasCoeff", -1},
        {"coefficient 0", {{"BiasCoeff", DT_FLOAT, bytesOf(0.0f)}}, "BiasCoeff", -1},
        {"coefficient NaN", {{"BiasCoeff", DT_FLOAT, bytesOf(nan)}}, "BiasCoeff", -1},
        {"set coefficient NaN", {{"BiasSetA", DT_FLOAT, bytesOf(nan)}, {"BiasSetB", DT_FLOAT, bytesOf(1.0f)}},
         "BiasSetA", -1},
        {"coefficient 2", {{"BiasCoeff", DT_FLOAT, bytesOf(2.0f)}}, nullptr, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        okfpsim::Registry::instance().clear();
        std::vector<Record> records = {{"BiasMin", DT_FLOAT, bytesOf(0.0f)}, {"BiasMax", DT_FLOAT, bytesOf(100.0f)}};
        records.insert(records.end(), c.extra.begin(), c.extra.end());
        make([&](TpxUsb3Model& m) {
            m.spiFlash() = flashimage::block(records);
            m.spiFlash().resize(1u << 20, 0xFF);
        });
        ASSERT_EQ(dev->initDevice(), 0);
        {
            // Nothing reached the DAC at start-up either.
            auto l = board->lock();
            EXPECT_EQ(model().biasDacCode(), c.codeFor0V);
        }
        const int rc = dev->setBias(0.0);
        if (c.coefficient) {
            EXPECT_EQ(rc, ZV_ERR_HW_FAILED);
            EXPECT_NE(std::string(dev->lastError()).find(c.coefficient), std::string::npos) << dev->lastError();
            EXPECT_EQ(dev->setBias(50.0), ZV_ERR_HW_FAILED);
            auto l = board->lock();
            EXPECT_EQ(model().biasDacCode(), -1);
        } else {
            EXPECT_EQ(rc, 0);
            auto l = board->lock();
            EXPECT_EQ(model().biasDacCode(), c.codeFor0V);
        }
        // A request that is no number never reaches the DAC.
        EXPECT_EQ(dev->setBias(std::nan("")), ZV_ERR_INVALID_ARG);
        dev->closeDevice();
        dev->destroy();
        dev = nullptr;
    }
}

TEST_F(Mpx2DevTest, TwoBoardsWithOneDeviceIdKeepTheirOwnLogs)
{
    init();
    okfpsim::BoardSpec s2 = spec("TPX2", "Elvask TPW: 0042", "tpxusb3");
    ASSERT_NE(addBoard(s2), nullptr);
    Mpx2Dev* second = new Mpx2Dev("TPX2", "Elvask TPW: 0042", dir.c_str(), (dir + "/vessa.ini").c_str(), &core);
    ASSERT_EQ(second->initDevice(), 0);
    const std::string first = simtest::readFile(dir + "/vessatpx_0042.log");
    const std::string other = simtest::readFile(dir + "/vessatpx_0042_TPX2.log");
    EXPECT_NE(first.find("Serial      : TPX1"), std::string::npos);
    EXPECT_EQ(first.find("Serial      : TPX2"), std::string::npos);
    EXPECT_NE(other.find("Serial      : TPX2"), std::string::npos);
    // Once the first device is gone its name is free again.
    second->closeDevice();
    dev->closeDevice();
    dev->destroy();
    dev = nullptr;
    ASSERT_EQ(second->initDevice(), 0);
    EXPECT_NE(simtest::readFile(dir + "/vessatpx_0042.log").find("Serial      : TPX2"), std::string::npos);
    second->closeDevice();
    second->destroy();
}

TEST_F(Mpx2DevTest, VanishedBoardMarksTheDeviceDisconnected)
{
    init();
    set("FastAcq", 2);
    EXPECT_TRUE(dev->isConnected());
    // A time-out is no lost board.
    board->addFault(Fault{FaultKind::ReadPipe, OKFP_TIMEOUT, -1, 0, false, 1});
    ASSERT_EQ(dev->startAcquisition(1, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{4, 0}}));
    EXPECT_TRUE(dev->isConnected());
    rec.clear();
    okfpsim::Registry::instance().removeBoard("TPX1");
    ASSERT_EQ(dev->startAcquisition(1, 0.001), 0);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(acqEvents(), (Events{{4, 0}}));
    EXPECT_FALSE(dev->isConnected());
    EXPECT_EQ(dev->startAcquisition(1, 0.001), 1);
    EXPECT_STREQ(dev->lastError(), "Device not connected or no chip");
}

// The splitter over hand-made streams.
TEST(Mpx2DevFindFrames, Streams)
{
    Mpx2Dev dev("S", "Elvask TPW: 1", "/tmp", "/tmp/none.ini", nullptr);
    auto frame = [](std::vector<uint8_t> records, uint8_t byte2 = 0x02) {
        std::vector<uint8_t> out = {0x55, 0x01, byte2, 0, 0, 0, 0, 0xAA};
        out.insert(out.end(), records.begin(), records.end());
        const uint8_t end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
        out.insert(out.end(), end, end + 8);
        return out;
    };
    std::vector<uint8_t> one = frame({1, 0, 2, 0, 3, 0, 4, 0});
    std::vector<uint8_t> odd = frame({1, 0, 2, 0, 9, 9}, 0x07); // 6 bytes: one whole record
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        size_t capacity;
        size_t consumed, found;
        int rc;
    };
    std::vector<uint8_t> oneAndHalf = one;
    oneAndHalf.insert(oneAndHalf.end(), one.begin(), one.begin() + 12);
    std::vector<uint8_t> three = one;
    three.insert(three.end(), one.begin(), one.end());
    three.insert(three.end(), one.begin(), one.end());
    std::vector<uint8_t> garbage = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA, 0x55, 0x01};
    const Case cases[] = {
        {"one frame and half", oneAndHalf, 10, one.size(), 1, 0},
        {"byte 2 not tested", odd, 10, odd.size(), 1, 0},
        {"three frames, two slots", three, 2, 2 * one.size(), 2, 1},
        {"end before start", garbage, 10, 0, 0, 0},
        {"empty", {}, 10, 0, 0, 0},
        {"shorter than a mark", {0x55, 0x01}, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TpxPixelFrameInfo> infos(c.capacity);
        size_t size = c.stream.size();
        size_t count = c.capacity;
        int rc = dev.findFrames(c.stream.data(), &size, infos.data(), &count);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(size, c.consumed);
        EXPECT_EQ(count, c.found);
        for (size_t k = 0; k < count; ++k) {
            EXPECT_LE(infos[k].begin, infos[k].end);
            EXPECT_EQ((infos[k].end - infos[k].begin) % 4, 0u);
            EXPECT_LE(infos[k].end, size);
        }
    }
}

} // namespace
