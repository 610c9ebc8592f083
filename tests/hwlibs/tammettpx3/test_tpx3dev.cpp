// The Tammet Timepix3 device over the simulated board: bring-up, names and settings, chip
// operations, frame acquisitions and data-driven acquisitions with their exact events and
// files, and the faults of a data-driven run (out-of-step bytes, overflow flags, a flood that
// fills the pixel array, silence, a read error).
#include "tpx3fixture.h"

#include "boardfaults.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "datamgr.h"
#include "idlezarvo.h"
#include "params/parammgr.h"
#include "tpx3dev.h"
#include "tpx3pixelstmt.h"
#include "zv/IMpxFrame.h"

using namespace tpx3test;
using ftdisim::Tpx3Board;
using ftdisim::Tpx3Hit;
using HwTammet::Tpx3Dev;

namespace {

struct TestCore : IdleZarvo {
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    zv::IDataMgr* dataMgr() override { return &data; }
    const char* appDataDir() override { return dir.c_str(); }
    const char* logsDir() override { return dir.c_str(); }
    std::string dir;
    zv::DataMgr data;
};

// The core's side of the events: records them and, like the core, reads the data while the
// event is raised and keeps one reference to every data object it got.
struct Events {
    std::mutex m;
    std::vector<std::pair<uint32_t, long>> list;
    Tpx3Dev* dev = nullptr;
    std::vector<zv::IData*> kept;
    std::vector<std::vector<uint64_t>> frames;
    std::string savePath;
    std::function<void(uint32_t)> hook;

    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        if (self->hook)
            self->hook(event);
        if (event == 1 || event == 3) {
            zv::IData* data = self->dev->lastData();
            if (data) {
                std::lock_guard<std::mutex> lock(self->m);
                if (data->dataFormat() == 1) {
                    auto* frame = dynamic_cast<zv::IMpxFrame*>(data);
                    self->frames.emplace_back(frame->dataU64(), frame->dataU64() + 65536);
                    data->destroy();
                } else {
                    if (std::find(self->kept.begin(), self->kept.end(), data) == self->kept.end())
                        self->kept.push_back(data);
                    data->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
                    if (!self->savePath.empty())
                        data->save(self->savePath.c_str(), 0, 0);
                    data->onEvent(ZV_DATAEVENT_AFTER_SAVE);
                    data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
                    data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
                }
            }
        }
        std::lock_guard<std::mutex> lock(self->m);
        self->list.emplace_back(event, value);
    }
    std::vector<uint32_t> ids()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<uint32_t> out;
        for (auto& e : list)
            out.push_back(e.first);
        return out;
    }
    bool waitEnd(int ms = 20000)
    {
        for (int i = 0; i < ms / 5; ++i) {
            for (uint32_t id : ids())
                if (id == 2 || id == 4 || id == 6)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The ids without the repeated new-data and status events, for exact comparisons.
    std::vector<uint32_t> mainIds()
    {
        std::vector<uint32_t> out;
        for (uint32_t id : ids())
            if (id != 3 && id != 8)
                out.push_back(id);
        return out;
    }
    int count(uint32_t id)
    {
        int n = 0;
        for (uint32_t x : ids())
            n += x == id;
        return n;
    }
    void release()
    {
        for (zv::IData* d : kept)
            d->decRefCount();
        kept.clear();
    }
};

class Tpx3DevTest : public BoardFixture {
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        core.dir = dir;
    }
    void TearDown() override
    {
        if (dev) {
            dev->closeDevice();
            dev->destroy();
        }
        events.release();
        BoardFixture::TearDown();
    }
    std::string devLog() { return readFile(dir + "/tammet_0042.log"); }
    void writeIni(const std::string& text)
    {
        std::ofstream(dir + "/tammet.ini") << "[Settings]\n" << text;
    }
    void open()
    {
        dev = new Tpx3Dev(kName, &core, dir, "tammet");
        events.dev = dev;
        dev->setEventFunc(&Events::func, &events);
        dev->rawLogDir = dir + "/tpx3logs";
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
    }
    void dataDriven(bool on)
    {
        zv::_tpx3GeneralConfig c{};
        c.polarity = 0;
        c.dataDriven = on ? 1 : 0;
        ASSERT_EQ(dev->setGeneralConfig(c), 0);
    }
    void clusteredHits(size_t clusters, uint64_t start = 1ull << 24)
    {
        uint64_t t = start;
        for (size_t c = 0; c < clusters; ++c) {
            t += 500;
            for (uint32_t k = 0; k < 4; ++k) {
                Tpx3Hit h;
                h.column = uint32_t((c * 17 + k % 2) % 256);
                h.row = uint32_t((c * 29 + k / 2) % 256);
                h.toa = t + k;
                h.tot = 50 + k;
                h.ftoa = k;
                h.delay = 200;
                board->ddHits.push_back(h);
            }
        }
    }
    TestCore core;
    Tpx3Dev* dev = nullptr;
    Events events;
};

TEST(Tpx3DevNames, SerialsFileNamesAndRawLogNumbers)
{
    EXPECT_EQ(Tpx3Dev::serialText("X: 0042 A"), "0042");
    EXPECT_EQ(Tpx3Dev::serialText("X: 0042"), "0042");
    EXPECT_EQ(Tpx3Dev::serialText("Tammet"), "");
    EXPECT_EQ(Tpx3Dev::fileSafe("../a\\b/c\x01"), "_._a_b_c_");
    char tmpl[] = "/tmp/zv_tpx3rlXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    EXPECT_EQ(Tpx3Dev::nextRawLogPath(dir), dir + "/data000.dat");
    for (const char* n : {"/data000.dat", "/data001.dat", "/data002.dat"})
        std::ofstream(dir + n) << "x";
    EXPECT_EQ(Tpx3Dev::nextRawLogPath(dir), dir + "/data003.dat");
    // After a deletion the free number is used: no new run goes into an old file.
    unlink((dir + "/data001.dat").c_str());
    EXPECT_EQ(Tpx3Dev::nextRawLogPath(dir), dir + "/data001.dat");
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(Tpx3DevTest, BringUpInformationAndParameters)
{
    open();
    EXPECT_TRUE(dev->isConnected());
    EXPECT_EQ(dev->serialNumber(), 42u);
    EXPECT_EQ(access((dir + "/tammet_0042.log").c_str(), F_OK), 0);
    zv::_DevInfo info{};
    ASSERT_EQ(dev->devInfo(&info), 0);
    EXPECT_STREQ(info.name, "Tammet");
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.vendor, 2u);
    EXPECT_EQ(info.serial, 42u);
    zv::_devMpxInfo mpx{};
    ASSERT_EQ(dev->devMpxInfo(&mpx), 0);
    EXPECT_EQ(mpx.chipType, 4u);
    EXPECT_EQ(mpx.dataFormats[1], 3u);
    zv::StrList ids;
    ASSERT_EQ(dev->chipIDList(&ids), 0);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_STREQ(ids.get(0), "A02-W0005");
    zv::IParamMgr* params = dev->parameters();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->get("Firmware Version")->getString(), "Firmware 3.1");
    EXPECT_EQ(params->get("ClkPhaseShiftNum")->getByte(), 16);
    // The temperature parameter reads the chip.
    board->adcRaw29 = 2048 + 200;
    EXPECT_NEAR(params->get("Temperature")->getDouble(), 200 / 4095.0 * 2.5 * -607.3 + 88.75, 1e-9);
    // The initial bias: 0 V is sent as 1 V.
    ASSERT_FALSE(board->biasCodes.empty());
    EXPECT_EQ(board->biasCodes.back(), 255);
}

TEST_F(Tpx3DevTest, WrongFirmwareAndNoBoard)
{
    board->firmware = "Firmware 2.7";
    dev = new Tpx3Dev(kName, &core, dir, "tammet");
    EXPECT_EQ(dev->initDevice(), -1);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_NE(std::string(dev->lastError()).find("incompatible firmware (Firmware 2.7)"), std::string::npos);
    dev->destroy();
    dev = new Tpx3Dev("Other: 1", &core, dir, "tammet");
    EXPECT_NE(dev->initDevice(), 0);
    EXPECT_FALSE(dev->isConnected());
}

TEST_F(Tpx3DevTest, ChipOperations)
{
    open();
    struct BiasCase {
        double volts;
        uint8_t code;
    } bias[] = {{0.5, 255}, {250, HwTammet::Tpx3Mgr::biasCode(100)}, {50, HwTammet::Tpx3Mgr::biasCode(50)}};
    for (const auto& c : bias) {
        ASSERT_EQ(dev->setBias(c.volts), 0);
        EXPECT_EQ(board->biasCodes.back(), c.code) << c.volts;
    }
    uint8_t ctpr[32] = {};
    ctpr[3] = 0x81;
    ASSERT_EQ(dev->setTestPulseCfg(70000, 1.0, 2, true, false, ctpr), 0);
    EXPECT_EQ(board->tpPeriod, 255);
    EXPECT_EQ(board->tpPhase, 2);
    EXPECT_EQ(board->tpNumber, 0xFFFF);
    EXPECT_EQ(board->ctpr[3], 0x81);
    EXPECT_EQ(board->genWord & 0x600, 0x200);
    ASSERT_EQ(dev->setTestPulseCfg(5, 0.0, 0, false, false, ctpr), 0);
    EXPECT_EQ(board->tpPeriod, 1);
    ASSERT_EQ(dev->setDac(0, 4, 123), 0);
    EXPECT_EQ(board->dacs[5], 123);
    EXPECT_EQ(dev->setDac(0, 40, 1), -1005);
    zv::_tpx3GeneralConfig c{};
    c.polarity = 1;
    c.hwOperationMode = 2;
    c.grayCounterEnabled = 1;
    ASSERT_EQ(dev->setGeneralConfig(c), 0);
    EXPECT_EQ(board->genWord, 0x0004 | 0x0008);
    std::vector<uint8_t> cfg(65536, 0x2A);
    ASSERT_EQ(dev->setPixelCfg(cfg.data(), cfg.size()), 0);
    EXPECT_EQ(board->pixCfg, cfg);
    EXPECT_EQ(dev->setPixelCfg(cfg.data(), 10), -1005);
    std::vector<uint8_t> back(65536, 0);
    ASSERT_EQ(dev->readPixelCfg(back.data(), back.size()), 0);
    EXPECT_EQ(back, cfg);
    double volts = 0;
    ASSERT_EQ(dev->analogValue(0, &volts), 0);
    EXPECT_EQ(dev->setDacs(nullptr, 0, 0), 1);
    EXPECT_EQ(dev->biasVoltageCurrentSense(&volts, &volts), -1026);
    EXPECT_EQ(volts, 0);
}

TEST_F(Tpx3DevTest, FrameAcquisitionEventsAndFrames)
{
    open();
    dataDriven(false);
    board->matrix[1 * 256 + 2] = Tpx3Board::grayCode(100) | uint64_t(Tpx3Board::totState(12)) << 14 | 3ull << 24;
    ASSERT_EQ(dev->startAcquisition(2, 0.02), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 1, 2}));
    ASSERT_EQ(events.frames.size(), 2u);
    EXPECT_EQ((events.frames[0][1 * 256 + 2] >> 14) & 0x3FF, 12u);
    EXPECT_EQ(board->acqStarts.back(), 0x01);
    EXPECT_NEAR(dev->lastAcqTime(), 0.02, 1e-6);
}

TEST_F(Tpx3DevTest, FrameAcquisitionAbortedAndFailed)
{
    open();
    dataDriven(false);
    // A hardware start: the shutter waits until stopped.
    ASSERT_EQ(dev->setAcqMode(0x01 | 0x02), 0);
    ASSERT_EQ(dev->startAcquisition(1, 0.01), 0);
    // The acquisition thread sends the start; the board records it under its lock.
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
        {
            auto lock = board->hold();
            started = !board->acqStarts.empty();
            if (started)
                EXPECT_EQ(board->acqStarts.back(), 0x07);
        }
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(dev->stopAcquisition(), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.mainIds().back(), 6u);

    // A matrix readout that ends early: no frame, and the run goes on; a board that is gone
    // during the shutter fails the run with exactly one end event.
    events.list.clear();
    events.frames.clear();
    ASSERT_EQ(dev->setAcqMode(0), 0);
    board->matrixPacketLimit = 100;
    ASSERT_EQ(dev->startAcquisition(1, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_TRUE(events.frames.empty());
    board->matrixPacketLimit = -1;
    events.list.clear();
    events.hook = [&](uint32_t) {};
    board->shutterAnswer = false;
    ftdisim::Faults faults;
    faults.readError = -4;
    faults.readErrorCount = -1;
    chip->setFaults(faults);
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0);
    ASSERT_TRUE(events.waitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{4}));
}

// A board fault at a series' first frame (set as the shutter's start command reaches the
// board) ends that series with one end event; once the fault is over, late replies and all,
// the next series gives every frame at once.
TEST_F(Tpx3DevTest, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    open();
    dataDriven(false);
    board->matrix[3 * 256 + 4] = Tpx3Board::grayCode(100) | uint64_t(Tpx3Board::totState(21)) << 14;
    // The shutter start of a frame that the software times: ACQ START with flags C and O.
    const std::vector<uint8_t> start = bytes({0x55, 0x06, 0x02, 0x03});
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        chip->armFaults(start, c.faults);
        events.list.clear();
        events.frames.clear();
        ASSERT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(events.waitEnd());
        EXPECT_TRUE(chip->faultsFired());
        const std::vector<uint32_t> ids = events.mainIds();
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(events.count(2) + events.count(4) + events.count(6), 1) << ::testing::PrintToString(ids);
        if (ids.back() == 4)
            EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
        // The fault is over; what the board held back arrives now.
        chip->setFaults(ftdisim::Faults());
        events.list.clear();
        events.frames.clear();
        ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(events.waitEnd());
        EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 1, 1, 2})) << dev->lastError();
        ASSERT_EQ(events.frames.size(), 3u) << dev->lastError();
        for (const auto& frame : events.frames)
            EXPECT_EQ((frame[3 * 256 + 4] >> 14) & 0x3FF, 21u);
    }
}

// The fault campaign of the frame readout: every fault kind at a series' start, mid-run and
// at its stop, each followed by fault-free series of other lengths whose matrices carry their
// own mark. The faulted series ends once, failing with its reason or ending aborted only when
// stopped; every later series starts at once (never refused as another run) and answers
// exactly its own frames, none of the stopped run's.
class Tpx3CampaignTest : public Tpx3DevTest {
public:
    void run(ftdisim::FaultPoint point)
    {
        open();
        dataDriven(false);
        const std::vector<uint8_t> start = bytes({0x55, 0x06, 0x02, 0x03});
        const std::vector<uint8_t> abort = bytes({0x55, 0x00, 0x02, 0x04});
        const bool stopped = point == ftdisim::FaultPoint::Stop;
        int mark = 1;
        const auto setMark = [&](int value) {
            auto lock = board->hold();
            board->matrix[3 * 256 + 4] = Tpx3Board::grayCode(100) | uint64_t(Tpx3Board::totState(value)) << 14;
        };
        for (const ftdisim::SeriesFault& c : ftdisim::campaignFaults()) {
            SCOPED_TRACE(std::string(c.what) + " " + ftdisim::faultPointName(point));
            setMark(mark);
            clear();
            size_t startsBefore;
            {
                auto lock = board->hold();
                startsBefore = board->acqStarts.size();
            }
            chip->armFaults(stopped ? abort : start, c.faults, point == ftdisim::FaultPoint::MidRun ? 1 : 0);
            ASSERT_EQ(dev->startAcquisition(3, stopped ? 3.0 : 0.01), 0) << dev->lastError();
            if (stopped) {
                bool begun = false;
                for (int i = 0; i < 2000 && !begun; ++i) {
                    {
                        auto lock = board->hold();
                        begun = board->acqStarts.size() > startsBefore;
                    }
                    if (!begun)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ASSERT_TRUE(begun);
                EXPECT_EQ(dev->stopAcquisition(), 0);
                // The next series at once, as a user's next start comes: it waits for the
                // stopped run to end and gets none of its frames.
                ASSERT_TRUE(waitUntil([&] { return chip->faultsFired(); }));
                if (c.faults.chatter.empty())
                    chip->setFaults(ftdisim::Faults());
                ++mark;
                setMark(mark);
                ASSERT_EQ(dev->startAcquisition(1, 0.01), 0) << dev->lastError();
                ASSERT_TRUE(waitUntil([&] { return events.count(2) + events.count(4) + events.count(6) >= 2; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::vector<uint32_t> ids = events.mainIds();
                const auto end = std::find_if(ids.begin(), ids.end(), [](uint32_t id) { return id == 2 || id == 4 || id == 6; });
                ASSERT_NE(end, ids.end());
                EXPECT_NE(*end, 2u) << "the stopped run reported finished";
                for (auto it = ids.begin(); it != end; ++it)
                    EXPECT_EQ(*it, 1u);
                EXPECT_EQ(std::vector<uint32_t>(end + 1, ids.end()), (std::vector<uint32_t>{1, 2}))
                    << "the series after the stop: " << ::testing::PrintToString(ids);
            } else {
                ASSERT_TRUE(events.waitEnd());
                EXPECT_TRUE(chip->faultsFired());
                const std::vector<uint32_t> ids = events.mainIds();
                EXPECT_EQ(events.count(2) + events.count(4) + events.count(6), 1) << ::testing::PrintToString(ids);
                if (!ids.empty() && ids.back() == 4)
                    EXPECT_NE(std::string(dev->lastError()), "") << "a failure without its reason";
                EXPECT_EQ(events.count(6), 0) << "an abort nobody asked for";
                if (!ids.empty() && ids.back() == 2)
                    EXPECT_EQ(events.count(1), 3);
            }
            if (c.faults.chatter.empty())
                chip->setFaults(ftdisim::Faults());
            for (const uint32_t frames : {1u, 3u}) {
                SCOPED_TRACE("then " + std::to_string(frames) + " frames");
                ++mark;
                setMark(mark);
                clear();
                ASSERT_EQ(dev->startAcquisition(frames, 0.01), 0) << dev->lastError();
                ASSERT_TRUE(events.waitEnd());
                std::vector<uint32_t> want(frames, 1);
                want.push_back(2);
                EXPECT_EQ(events.mainIds(), want) << dev->lastError();
                std::lock_guard<std::mutex> lock(events.m);
                ASSERT_EQ(events.frames.size(), frames) << dev->lastError();
                for (const auto& frame : events.frames)
                    EXPECT_EQ(int((frame[3 * 256 + 4] >> 14) & 0x3FF), mark) << "a frame of another series";
            }
            ++mark;
        }
    }
    static bool waitUntil(const std::function<bool()>& cond, int ms = 15000)
    {
        for (int i = 0; i < ms / 2 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return cond();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(events.m);
        events.list.clear();
        events.frames.clear();
    }
};

TEST_F(Tpx3CampaignTest, FaultsAtTheStart)
{
    run(ftdisim::FaultPoint::Start);
}

TEST_F(Tpx3CampaignTest, FaultsMidRun)
{
    run(ftdisim::FaultPoint::MidRun);
}

TEST_F(Tpx3CampaignTest, FaultsAtTheStop)
{
    run(ftdisim::FaultPoint::Stop);
}

// A refresh's link check runs beside frame series on another thread and stops come at
// random moments of the shutter: the link is used by one thread at a time (the
// ThreadSanitizer tree reports any overlap), each stopped series ends once and the next
// series starts at once with all its frames.
TEST_F(Tpx3DevTest, RefreshesAndStopsBesideSeries)
{
    open();
    dataDriven(false);
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        while (!done) {
            EXPECT_FALSE(dev->linkLost());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mt19937 random(5);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(events.m);
            events.list.clear();
            events.frames.clear();
        }
        ASSERT_EQ(dev->startAcquisition(5, 0.05), 0) << dev->lastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        EXPECT_EQ(dev->stopAcquisition(), 0);
        ASSERT_TRUE(events.waitEnd());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(events.count(2) + events.count(4) + events.count(6), 1);
        EXPECT_EQ(events.count(4), 0) << dev->lastError();
    }
    {
        std::lock_guard<std::mutex> lock(events.m);
        events.list.clear();
        events.frames.clear();
    }
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
    ASSERT_TRUE(events.waitEnd());
    done = true;
    refresher.join();
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 1, 1, 2})) << dev->lastError();
    EXPECT_EQ(events.frames.size(), 3u);
}

TEST_F(Tpx3DevTest, DataDrivenRunSavesItsFiles)
{
    open();
    dataDriven(true);
    clusteredHits(5000);
    board->chunkUnits = 3000;
    events.savePath = dir + "/out/run.t3pa";
    ASSERT_EQ(dev->startAcquisition(1, 0.2), 0);
    ASSERT_TRUE(events.waitEnd());
    const auto ids = events.mainIds();
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
    EXPECT_GE(events.count(3), 1);
    EXPECT_EQ(events.count(8), 0);
    ASSERT_EQ(events.kept.size(), 1u);
    auto* px = dynamic_cast<zv::ITpx3Pixels*>(events.kept[0]);
    EXPECT_EQ(px->totalPixelCount(), board->ddHits.size());
    // One row per hit after the header line.
    const std::string text = readFile(events.savePath);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), board->ddHits.size() + 1);
    EXPECT_EQ(access((events.savePath + ".info").c_str(), F_OK), 0);
    // The start carried the data-driven command, the ToA stamp pin and no wait bit.
    EXPECT_EQ(board->acqStarts.back(), 0x00);
    bool dd = false;
    for (const auto& c : board->tpx3Commands)
        dd = dd || c.header == 0xB0;
    EXPECT_TRUE(dd);
    EXPECT_FALSE(board->pins & (1u << 11));
}

// Counts from the settings file beyond their bounds (a channel count and a clock shift sent in
// one byte, a buffer allocated at every start) are refused, each named with its value in the
// device's log; the device opens with the defaults.
TEST_F(Tpx3DevTest, SettingsBeyondTheirBoundsAreRefused)
{
    writeIni("T3feedChannelCount=300\nTpx3PixelsBuffSize=100000000000\nTpx3ClkShiftNum=-1\n");
    open();
    const std::string log = devLog();
    for (const char* refused : {"T3feedChannelCount 300 is out of range (1 to 4)",
                                "Tpx3PixelsBuffSize 1e+11 is out of range (1 to 2e+08)",
                                "Tpx3ClkShiftNum -1 is out of range (0 to 255)"})
        EXPECT_NE(log.find(refused), std::string::npos) << refused << "\n" << log;
    EXPECT_TRUE(dev->isConnected());
}

TEST_F(Tpx3DevTest, RawFileAndRawLogHoldTheStream)
{
    writeIni("Tpx3DDLogEnabled=1\n");
    open();
    dataDriven(true);
    clusteredHits(2000);
    board->chunkUnits = 777;
    events.savePath = dir + "/run.t3r";
    ASSERT_EQ(dev->startAcquisition(1, 0.1), 0);
    ASSERT_TRUE(events.waitEnd());
    const auto stream = board->ddStream();
    const std::string raw = readFile(events.savePath);
    ASSERT_GE(raw.size(), 16u);
    // Header, the stream and the end unit, each byte once.
    auto expected = stream;
    const auto end = Tpx3Board::endUnit();
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(raw.substr(16), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(dev->rawLogPath(), dir + "/tpx3logs/data000.dat");
    EXPECT_EQ(readFile(dev->rawLogPath()), std::string(expected.begin(), expected.end()));
}

TEST_F(Tpx3DevTest, DataDrivenFaults)
{
    open();
    dataDriven(true);
    // Out-of-step bytes and an overflow flag: one status event per run, and the run goes on.
    clusteredHits(100);
    board->ddInserts.push_back({50, std::vector<uint8_t>(13, 0x90)});
    board->ddInserts.push_back({80, Tpx3Board::boardRecord(1, board->ddHits[80].toa + 200)});
    ASSERT_EQ(dev->startAcquisition(1, 0.05), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(events.count(8), 1);
    EXPECT_EQ(dev->deviceStatus(), 100);
    EXPECT_STREQ(dev->deviceStatusText(), "Data overflow");

    // Silence: the run ends after its time and one second, normally.
    events.list.clear();
    board->ddHits.clear();
    board->ddInserts.clear();
    board->ddSendEnd = false;
    ASSERT_EQ(dev->startAcquisition(1, 0.05), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 2}));
    EXPECT_NE(devLog().find("######## TIMEOUT ########"), std::string::npos);
    board->ddSendEnd = true;

    // A read error fails the run: event 4 and nothing after it.
    events.list.clear();
    clusteredHits(10);
    ftdisim::Faults faults;
    faults.readError = -9;
    faults.readErrorCount = -1;
    chip->setFaults(faults);
    ASSERT_EQ(dev->startAcquisition(1, 0.05), 0);
    ASSERT_TRUE(events.waitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{4}));
}

TEST_F(Tpx3DevTest, FloodFillsThePixelArrayAndFails)
{
    writeIni("Tpx3PixelsBuffSize=1000\n");
    open();
    dataDriven(true);
    clusteredHits(2000);
    ASSERT_EQ(dev->startAcquisition(1, 0.05), 0);
    ASSERT_TRUE(events.waitEnd());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto ids = events.mainIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 4u);
    EXPECT_EQ(events.count(2), 0);
    EXPECT_NE(devLog().find("Memory for Timepix3 data is full."), std::string::npos);
}

TEST_F(Tpx3DevTest, PixelObjectReferences)
{
    open();
    dataDriven(true);
    clusteredHits(10);
    ASSERT_EQ(dev->startAcquisition(1, 0.02), 0);
    ASSERT_TRUE(events.waitEnd());
    ASSERT_EQ(events.kept.size(), 1u);
    zv::IData* first = events.kept[0];
    // The device's reference and the core's.
    EXPECT_EQ(first->refCount(), 2u);
    events.list.clear();
    ASSERT_EQ(dev->startAcquisition(1, 0.02), 0);
    ASSERT_TRUE(events.waitEnd());
    ASSERT_EQ(events.kept.size(), 2u);
    // The device let go of the first object when it made the second.
    EXPECT_EQ(first->refCount(), 1u);
    EXPECT_EQ(events.kept[1]->refCount(), 2u);
}

TEST_F(Tpx3DevTest, TemperatureDuringDataDrivenRunComesFromTheStream)
{
    writeIni("");
    open();
    dataDriven(true);
    dev->temperatureInterval = 0.1;
    clusteredHits(50);
    board->adcRaw29 = 2048 + 300;
    ASSERT_EQ(dev->startAcquisition(1, 0.3), 0);
    ASSERT_TRUE(events.waitEnd());
    EXPECT_NEAR(dev->temperature(), 300 / 4095.0 * 2.5 * -607.3 + 88.75, 1e-9);
}

// The next series started from the closing event's handler, on the ending series' own thread
// (which only returns after it): the start goes ahead at once instead of waiting for that
// thread and being refused, and every series delivers its frames.
TEST_F(Tpx3DevTest, ASeriesStartedFromTheClosingEventRuns)
{
    open();
    dataDriven(false);
    std::vector<int> restarts;
    events.hook = [&](uint32_t id) {
        if (id == 2 && restarts.size() < 2)
            restarts.push_back(dev->startAcquisition(1, 0.02));
    };
    ASSERT_EQ(dev->startAcquisition(1, 0.02), 0);
    for (int i = 0; i < 2000 && events.count(2) + events.count(4) + events.count(6) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(events.mainIds(), (std::vector<uint32_t>{1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(restarts, (std::vector<int>{0, 0})) << dev->lastError();
    EXPECT_EQ(events.frames.size(), 3u);
}

TEST_F(Tpx3DevTest, ClosingDuringAnAcquisitionWaitsForItsThread)
{
    open();
    dataDriven(true);
    clusteredHits(10);
    ASSERT_EQ(dev->startAcquisition(1, 5.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dev->closeDevice(), 0);
    EXPECT_TRUE(events.waitEnd(1000));
    EXPECT_FALSE(dev->isConnected());
}

} // namespace
