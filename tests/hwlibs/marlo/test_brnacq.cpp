// The network readout device's chip operations and acquisitions in process against the
// simulated board: DAC streams per channel, the configuration in the OMR, pixel words, matrix
// reads and writes with their size checks, erase, the over-temperature guard, and the
// acquisition paths with their events (data, finished, failed, aborted, software trigger),
// stops, triggers, TDI and lost connections.
#include "brndev.h"
#include "brnsim.h"
#include "brntest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace HwMarlo;

namespace {

using brntest::TestDev;

// The events a device reports, in order, with their values.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, long>> list;

    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Events*>(user);
        if (event == ZV_HWEVT_BUSY_CHANGED)
            return;
        std::lock_guard<std::mutex> hold(self->mu);
        self->list.emplace_back(event, value);
        self->cv.notify_all();
    }
    // Waits (bounded) for an end event (2, 4 or 6), then a little for anything after it.
    std::vector<std::pair<uint32_t, long>> waitEnd(int ms)
    {
        std::unique_lock<std::mutex> hold(mu);
        auto ended = [this] {
            for (const auto& e : list)
                if (e.first == 2 || e.first == 4 || e.first == 6)
                    return true;
            return false;
        };
        cv.wait_for(hold, std::chrono::milliseconds(ms), ended);
        cv.wait_for(hold, std::chrono::milliseconds(100), [] { return false; });
        return list;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mu);
        list.clear();
    }
    bool waitFor(uint32_t event, int ms)
    {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (const auto& e : list)
                if (e.first == event)
                    return true;
            return false;
        });
    }
};

using EventList = std::vector<std::pair<uint32_t, long>>;

class AcqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = brntest::testDir("brnacq");
        brnsim::seedBoard(board, 2, true);
    }
    void TearDown() override
    {
        if (dev) {
            dev->stopAcquisition();
            // The acquisition thread is detached: wait (bounded) until it has left.
            for (int i = 0; i < 2000 && dev->isBusy(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        events.waitEnd(0);
        dev.reset();
        std::filesystem::remove_all(dir);
    }
    void init(int chipsPerChannel = 1)
    {
        {
            std::lock_guard<std::mutex> hold(board.mu);
            board.channels[0].chips = chipsPerChannel;
            board.channels[1].chips = chipsPerChannel;
        }
        MarloDevInfo info;
        dev = std::make_unique<TestDev>("127.0.0.1", board.commandPort(), board.dataPort(), "Brennor BRNM3", 7,
                                        dir.string(), "", nullptr, info, 23);
        ASSERT_EQ(dev->initDevice(), 0) << dev->lastError();
        dev->setEventFunc(&Events::func, &events);
    }
    template <class F>
    auto onBoard(F f)
    {
        std::lock_guard<std::mutex> hold(board.mu);
        return f(board);
    }
    size_t count(int chips) { return size_t(chips) * 65536; }

    brnsim::Board board;
    std::filesystem::path dir;
    std::unique_ptr<TestDev> dev;
    Events events;
};

bool endedOnce(const EventList& list)
{
    int ends = 0;
    for (const auto& e : list)
        if (e.first == 2 || e.first == 4 || e.first == 6)
            ++ends;
    return ends == 1;
}

} // namespace

TEST_F(AcqTest, DacsGoToTheChannelOfTheChip)
{
    init(2);
    std::vector<uint16_t> dacs(4 * 27);
    for (size_t i = 0; i < dacs.size(); ++i)
        dacs[i] = uint16_t(i);
    onBoard([](brnsim::Board& b) { b.chips.dacStreams.clear(); });
    ASSERT_EQ(dev->setDacs(dacs.data(), uint32_t(dacs.size()), 3), 0) << dev->lastError();
    auto streams = onBoard([](brnsim::Board& b) { return b.chips.dacStreams; });
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].first & 0x1F, 0x2u); // board channel 1 only
    EXPECT_EQ(streams[0].second.size(), 78u);
    std::vector<unsigned char> expected(78);
    fillMpx3DacStream(dacs.data() + 54, 54, expected.data());
    EXPECT_EQ(streams[0].second, std::vector<uint8_t>(expected.begin(), expected.end()));

    // All chips: one stream per channel; too few values for the chips written: -1005.
    onBoard([](brnsim::Board& b) { b.chips.dacStreams.clear(); });
    ASSERT_EQ(dev->setDacs(dacs.data(), uint32_t(dacs.size()), -1), 0);
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.dacStreams.size(); }), 2u);
    EXPECT_EQ(dev->setDacs(dacs.data(), 80, 3), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->setDacs(nullptr, 0, -1), ZV_ERR_INVALID_ARG);

    EXPECT_EQ(dev->setExtDac(0, 0, 1.0), -1);
    EXPECT_STREQ(dev->lastError(), "External DAC not supported.");
    EXPECT_EQ(dev->sendTestPulses(1, 1.0, nullptr), -1026);
    EXPECT_EQ(BrnDev::senseCode(0), 1);
    EXPECT_EQ(BrnDev::senseCode(15), 30);
    EXPECT_EQ(BrnDev::senseCode(16), 31);
    EXPECT_EQ(BrnDev::senseCode(26), 25);
}

TEST_F(AcqTest, ConfigurationSetsTheOmr)
{
    init();
    struct Case {
        uint8_t columnBlock, rowBlock;
        uint8_t ps, columnBlockField, columnSel, rowSel, rowBlockField;
    };
    for (const Case& c : std::vector<Case>{{10, 0, 2, 2, 1, 0, 0}, {14, 3, 1, 4, 1, 1, 2}, {0, 0, 0, 0, 0, 0, 0},
                                           {5, 1, 3, 4, 1, 1, 0}}) {
        zv::_mpx3Config cfg{2, c.columnBlock, c.rowBlock, 0, 3, 0, 0, 0, 1, 0, 0};
        ASSERT_EQ(dev->setConfig(cfg), 0);
        const OMR& o = dev->commandManager()->omr;
        EXPECT_EQ(o.readoutWidth, c.ps) << int(c.columnBlock);
        EXPECT_EQ(o.columnBlock, c.columnBlockField) << int(c.columnBlock);
        EXPECT_EQ(o.columnBlockSelect, c.columnSel) << int(c.columnBlock);
        EXPECT_EQ(o.rowBlockSelect, c.rowSel) << int(c.rowBlock);
        EXPECT_EQ(o.rowBlock, c.rowBlockField) << int(c.rowBlock);
    }
    zv::_mpx3Config deep{3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(dev->setConfig(deep), 0);
    EXPECT_EQ(dev->readoutCounter(), 2);
    // Both counters double the payload before the header is added.
    const uint64_t both = dev->curMatrixStreamByteSize(-1, false);
    zv::_mpx3Config one{2, 0, 0, 1, 3, 0, 0, 0, 1, 0, 0};
    ASSERT_EQ(dev->setConfig(one), 0);
    EXPECT_EQ(dev->readoutCounter(), 1);
    EXPECT_GT(both, dev->curMatrixStreamByteSize(-1, false));
}

TEST_F(AcqTest, PixelConfigurationAndMatrixSizes)
{
    EXPECT_EQ(BrnDev::pixelWord(0x0003), 0u);
    EXPECT_EQ(BrnDev::pixelWord(0x0000), 0x801u);
    EXPECT_EQ(BrnDev::pixelWord(0x1FF8), 0xFFFu);
    init();
    std::vector<uint8_t> cfg(count(2) * 2, 0);
    onBoard([](brnsim::Board& b) { b.chips.counterWrites.clear(); });
    ASSERT_EQ(dev->setPixelCfg(cfg.data(), cfg.size()), 0) << dev->lastError();
    // Counter H of each channel, in two parts of 49,312 bytes.
    auto writes = onBoard([](brnsim::Board& b) { return b.chips.counterWrites; });
    ASSERT_EQ(writes.size(), 4u);
    for (const auto& w : writes)
        EXPECT_EQ(w, (std::pair<uint8_t, size_t>(6, 49312)));
    EXPECT_EQ(dev->setPixelCfg(cfg.data(), cfg.size() - 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->setPixelCfg(cfg.data(), cfg.size() / 2), ZV_ERR_INVALID_ARG);

    std::vector<uint32_t> values(count(2), 0);
    EXPECT_EQ(dev->writeMatrix(values.data(), values.size() - 1, false), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dev->readMatrix(values.data(), count(3), false), ZV_ERR_INVALID_ARG);
    onBoard([](brnsim::Board& b) { b.chips.counterWrites.clear(); });
    ASSERT_EQ(dev->writeMatrix(values.data(), values.size(), false), 0);
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.counterWrites.size(); }), 4u);
    EXPECT_EQ(dev->eraseMatrix(), 0);
    EXPECT_GE(onBoard([](brnsim::Board& b) { return b.chips.erases; }), 1);
}

TEST_F(AcqTest, ReadMatrixOfTwoChipsPerChannel)
{
    init(2);
    std::vector<uint32_t> values(count(4), 7);
    ASSERT_EQ(dev->readMatrix(values.data(), values.size(), true), 0) << dev->lastError();
    // The simulated board sends zeros for two chips per channel: every value was written.
    EXPECT_EQ(std::count(values.begin(), values.end(), 0u), long(values.size()));

    // A readout that never comes: the error, and zeros in the caller's values.
    std::fill(values.begin(), values.end(), 7u);
    board.addFault({brnsim::Conn::Data, 0, 0, false});
    const int rc = dev->readMatrix(values.data(), values.size(), true);
    EXPECT_LT(rc, 0);
    EXPECT_NE(std::string(dev->lastError()).find("Cannot read matrix"), std::string::npos);
    EXPECT_EQ(std::count(values.begin(), values.end(), 0u), long(values.size()));

    // A stream cut short by a board that hangs up: -104, never values from missing bytes.
    std::fill(values.begin(), values.end(), 7u);
    board.addFault({brnsim::Conn::Data, 0, 100, true});
    EXPECT_EQ(dev->readMatrix(values.data(), values.size(), true), -104);
    EXPECT_EQ(std::count(values.begin(), values.end(), 0u), long(values.size()));
}

TEST_F(AcqTest, OverTemperatureRefusesChipOperations)
{
    init();
    onBoard([](brnsim::Board& b) { b.cpu.status = 4; });
    EXPECT_EQ(dev->deviceStatus(), 2);
    std::vector<uint16_t> dacs(54);
    EXPECT_EQ(dev->setDacs(dacs.data(), 54, -1), 1);
    EXPECT_STREQ(dev->lastError(),
                 "Device allowed temperature exceeded, chips turned off. Wait some time and reconnect device.");
    EXPECT_EQ(dev->startAcquisition(1, 0.1), 1);
}

TEST_F(AcqTest, OneFramePathEventsAndStops)
{
    init();
    ASSERT_EQ(dev->setAcqMode(0), 0);
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    EXPECT_EQ(events.waitEnd(5000), (EventList{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));

    // Stop during an exposure that does not end: ABORT, the frame is read but not announced,
    // and the run ends aborted.
    events.clear();
    onBoard([](brnsim::Board& b) {
        b.chips.neverEnds = true;
        b.chips.aborts = 0;
    });
    ASSERT_EQ(dev->startAcquisition(2, 0.2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(dev->stopAcquisition(), 0);
    EXPECT_EQ(events.waitEnd(5000), (EventList{{6, 0}}));
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.aborts; }), 1);
    for (int i = 0; i < 400 && dev->isBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Software start: readiness (9), then the trigger lets the frame go.
    events.clear();
    ASSERT_EQ(dev->setAcqMode(0x04), 0);
    ASSERT_EQ(dev->startAcquisition(1, 0.1), 0);
    ASSERT_TRUE(events.waitFor(9, 5000));
    dev->doSoftwareTrigger(0);
    EXPECT_EQ(events.waitEnd(5000), (EventList{{9, 0}, {1, 0}, {2, 0}}));
    ASSERT_EQ(dev->setAcqMode(0), 0);

    // The board stops answering the status: failed, never finished.
    for (int i = 0; i < 400 && dev->isBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events.clear();
    onBoard([](brnsim::Board& b) { b.chips.neverEnds = true; });
    ASSERT_EQ(dev->startAcquisition(1, 0.2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board.closeCommand();
    const EventList ended = events.waitEnd(5000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].first, 4u);
    EXPECT_LT(ended[0].second, 0);
}

TEST_F(AcqTest, BoardDrivenRunsAndRefusals)
{
    init();
    ASSERT_EQ(dev->setAcqMode(0), 0);
    EXPECT_EQ(dev->startAcquisition(0, 0.01), ZV_ERR_INVALID_ARG);
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
    // DACs cannot change under a board-driven run.
    std::vector<uint16_t> dacs(54);
    onBoard([](brnsim::Board& b) { b.chips.dacStreams.clear(); });
    EXPECT_EQ(dev->setDacs(dacs.data(), 54, -1), -1024);
    EXPECT_NE(std::string(dev->lastError()).find("Cannot set DACs while acquisition is running in burst mode"),
              std::string::npos);
    const EventList ended = events.waitEnd(10000);
    EXPECT_EQ(ended, (EventList{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
    EXPECT_TRUE(onBoard([](brnsim::Board& b) { return b.chips.dacStreams.empty(); }));
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.starts.back(); }), (1u << 24) | 2u);

    // TDI: 768 lines, 256-line blocks; below 1e-5 s refused.
    for (int i = 0; i < 400 && dev->isBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events.clear();
    ASSERT_EQ(dev->setAcqMode(ZV_ACQMODE_TDI), 0);
    EXPECT_EQ(dev->startAcquisition(3, 5e-6), ZV_ERR_INVALID_ARG);
    EXPECT_STREQ(dev->lastError(), "Acquisition time cannot be smaller than 1e-5 in TDI mode.");
    ASSERT_EQ(dev->startAcquisition(3, 0.001), 0) << dev->lastError();
    EXPECT_EQ(events.waitEnd(10000), (EventList{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.starts.back(); }), (1u << 24) | 767u);
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.framesSent; }), 6);

    // The data connection drops in the middle of the run: failed with the code, nothing else.
    for (int i = 0; i < 400 && dev->isBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events.clear();
    ASSERT_EQ(dev->setAcqMode(0), 0);
    onBoard([](brnsim::Board& b) { b.chips.maxExposureMs = 400; });
    ASSERT_EQ(dev->startAcquisition(5, 0.05), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    board.closeData();
    const EventList lost = events.waitEnd(15000);
    ASSERT_FALSE(lost.empty());
    EXPECT_TRUE(endedOnce(lost));
    EXPECT_EQ(lost.back().first, 4u);
    EXPECT_LT(lost.back().second, 0);
}

TEST_F(AcqTest, NonMasterWaitsForTheTrigger)
{
    onBoard([](brnsim::Board& b) { b.gpioRead = 0; });
    init();
    // Not master: trigger mode 1 whatever the mode bits.
    ASSERT_EQ(dev->setAcqMode(0), 0);
    EXPECT_EQ(dev->acqTriggerMode(), 1);
    ASSERT_EQ(dev->setAcqMode(0x02), 0);
    EXPECT_EQ(dev->acqTriggerMode(), 1);
    // Unless the settings force a mode.
    {
        TestDev other("127.0.0.1", 1, 1, "Brennor", 7, dir.string(), "", nullptr, MarloDevInfo{}, 23);
        std::ofstream((dir / "o.ini").string()) << "[SN007]\nOverrideTriggerMode=0x3\n";
        other.loadSettings((dir / "o.ini").string().c_str());
        other.setAcqMode(0);
        EXPECT_EQ(other.acqTriggerMode(), 3);
    }
    ASSERT_EQ(dev->setAcqMode(0), 0);
    // A trigger that never comes, then stop: aborted only.
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events.waitEnd(0).empty());
    ASSERT_EQ(dev->stopAcquisition(), 0);
    EXPECT_EQ(events.waitEnd(15000), (EventList{{6, 0}}));
    EXPECT_EQ(onBoard([](brnsim::Board& b) { return b.chips.starts.back(); }), (1u << 24) | (1u << 25) | 1u);
    // A second stop is harmless.
    EXPECT_EQ(dev->stopAcquisition(), 0);
}

namespace {

// The events of a run and, at every data-ready event, the frame the device hands over then
// (its first value, and whether every pixel holds it), as the core reads it in the event.
struct Frames {
    // Receives the device's events from now on.
    Frames(TestDev* device, size_t framePixels) : dev(device), pixels(framePixels)
    {
        dev->setEventFunc(&Frames::func, this);
    }
    // Until it goes.
    ~Frames() { dev->setEventFunc(nullptr, nullptr); }

    TestDev* dev;
    size_t pixels;
    // Runs at a data-ready event after the frame was read (the board's faults for later frames).
    std::function<void(long index)> atFrame;
    // Runs at a run's end event (finished, failed, aborted) before it is recorded: once the
    // event is seen, the call has returned.
    std::function<void(uint32_t event)> atEnd;
    std::mutex mu;
    std::condition_variable cv;
    EventList events;
    std::vector<long> values;
    bool uniform = true;

    static void func(uint32_t event, long value, void* user)
    {
        auto* self = static_cast<Frames*>(user);
        if (event == ZV_HWEVT_BUSY_CHANGED)
            return;
        if (event == ZV_HWEVT_DATA_READY) {
            std::vector<uint32_t> frame(self->pixels, 0xFFFFFFFFu);
            const int rc = self->dev->readMatrix(frame.data(), frame.size(), true);
            const long first = rc == 0 ? long(frame[0]) : -1;
            const bool same = std::all_of(frame.begin(), frame.end(), [&](uint32_t v) { return long(v) == first; });
            std::lock_guard<std::mutex> hold(self->mu);
            self->values.push_back(first);
            self->uniform = self->uniform && same;
        }
        if (event == ZV_HWEVT_DATA_READY && self->atFrame)
            self->atFrame(value);
        if ((event == 2 || event == 4 || event == 6) && self->atEnd)
            self->atEnd(event);
        std::lock_guard<std::mutex> hold(self->mu);
        self->events.emplace_back(event, value);
        self->cv.notify_all();
    }
    // Waits (bounded) for the end of that many runs; their events, then cleared for the next.
    EventList run(int ms, long runs = 1)
    {
        std::unique_lock<std::mutex> hold(mu);
        cv.wait_for(hold, std::chrono::milliseconds(ms), [this, runs] {
            return std::count_if(events.begin(), events.end(), [](const auto& e) {
                       return e.first == 2 || e.first == 4 || e.first == 6;
                   }) >= runs;
        });
        EventList out;
        out.swap(events);
        return out;
    }
    // Waits (bounded) for that many data-ready events; true when they came.
    bool waitFrames(size_t n, int ms)
    {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), [this, n] {
            return size_t(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == 1; })) >= n;
        });
    }
    // Waits (bounded) for a run that finishes or fails (not one that was stopped); the events
    // until then, cleared for the next.
    EventList untilFinished(int ms)
    {
        std::unique_lock<std::mutex> hold(mu);
        cv.wait_for(hold, std::chrono::milliseconds(ms), [this] {
            return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == 2 || e.first == 4; });
        });
        EventList out;
        out.swap(events);
        return out;
    }
};

// A run stopped and followed at once by a new start: the stopped run's data-ready events and
// its abort only when that came before the new start (a later report of it is dropped), then
// the new run's events (next) whole.
::testing::AssertionResult stoppedThenWhole(const EventList& events, const EventList& next)
{
    if (events.size() < next.size() || !std::equal(next.begin(), next.end(), events.end() - long(next.size())))
        return ::testing::AssertionFailure() << "the new run's events are not whole: " << ::testing::PrintToString(events);
    const auto stoppedEnd = events.end() - long(next.size());
    auto it = std::find_if(events.begin(), stoppedEnd, [](const auto& e) { return e.first != 1; });
    if (it != stoppedEnd && *it == std::pair<uint32_t, long>(6, 0))
        ++it;
    if (it != stoppedEnd)
        return ::testing::AssertionFailure() << "the stopped run answered for the new one: "
                                             << ::testing::PrintToString(events);
    return ::testing::AssertionSuccess();
}

} // namespace

// A board that sends a reply or a frame twice: every frame handed on afterwards is the
// board's next one (each frame the board makes counts one higher), or the run fails; a run
// never hands on a repeated or shifted frame as good.
TEST_F(AcqTest, BoardThatRepeatsItselfNeverShiftsTheFrames)
{
    init();
    Frames frames(dev.get(), count(2));
    onBoard([](brnsim::Board& b) { b.chips.numbered = true; });
    ASSERT_EQ(dev->setAcqMode(0), 0);
    brnsim::Fault twice;
    twice.twice = true;
    std::vector<uint16_t> dacs(54, 1);
    const EventList threeFrames{{1, 0}, {1, 1}, {1, 2}, {2, 0}};

    // One frame per start (exposures of 0.1 s): a DAC acknowledgement sent twice on the data
    // connection, a register acknowledgement sent twice on the command connection, and a
    // frame sent twice in the middle and at the end of a run.
    twice.conn = brnsim::Conn::Data;
    board.addFault(twice);
    ASSERT_EQ(dev->setDacs(dacs.data(), 54, -1), 0) << dev->lastError();
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    EXPECT_EQ(frames.run(10000), threeFrames);

    twice.conn = brnsim::Conn::Command;
    board.addFault(twice);
    ASSERT_EQ(dev->setDacs(dacs.data(), 54, -1), 0) << dev->lastError();
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    EXPECT_EQ(frames.run(10000), threeFrames);

    twice.conn = brnsim::Conn::Data;
    frames.atFrame = [this, twice](long index) {
        if (index == 0 || index == 2)
            board.addFault(twice);
    };
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    EXPECT_EQ(frames.run(10000), threeFrames);
    frames.atFrame = nullptr;
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    EXPECT_EQ(frames.run(10000), threeFrames);
    {
        std::lock_guard<std::mutex> hold(frames.mu);
        ASSERT_EQ(frames.values.size(), 12u);
        for (size_t i = 1; i < frames.values.size(); ++i)
            EXPECT_EQ(frames.values[i], frames.values[0] + long(i)) << i;
        EXPECT_TRUE(frames.uniform);
        frames.values.clear();
    }

    // Board-driven (0.01 s): a frame sent twice in the middle of the run fails the run; the
    // next run's frames are the board's next ones.
    const int sent = onBoard([](brnsim::Board& b) { return b.chips.framesSent; });
    onBoard([sent](brnsim::Board& b) { b.chips.repeatStreamed = sent + 1; });
    ASSERT_EQ(dev->startAcquisition(4, 0.01), 0) << dev->lastError();
    const EventList repeated = frames.run(10000);
    ASSERT_FALSE(repeated.empty());
    EXPECT_TRUE(endedOnce(repeated));
    EXPECT_EQ(repeated.back().first, 4u);
    EXPECT_NE(std::string(dev->lastError()).find("more than the 4 frames"), std::string::npos) << dev->lastError();
    for (int i = 0; i < 400 && dev->isBusy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long after = 0;
    {
        std::lock_guard<std::mutex> hold(frames.mu);
        after = frames.values.empty() ? 0 : frames.values.back();
        frames.values.clear();
    }
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
    EXPECT_EQ(frames.run(10000), threeFrames);
    std::lock_guard<std::mutex> hold(frames.mu);
    ASSERT_EQ(frames.values.size(), 3u);
    EXPECT_GT(frames.values[0], after);
    EXPECT_EQ(frames.values[1], frames.values[0] + 1);
    EXPECT_EQ(frames.values[2], frames.values[0] + 2);
    EXPECT_TRUE(frames.uniform);
}

// A start right after a series that was stopped, or that the core gave up on (it stops the
// run when it cannot take a frame), waits for the series' thread instead of refusing, and
// nothing the stopped series reports after that start reaches the caller.
TEST_F(AcqTest, StartRightAfterAnEndedSeries)
{
    init();
    Frames frames(dev.get(), count(2));
    ASSERT_EQ(dev->setAcqMode(0), 0);
    // Board-driven: stopped in the middle, with frames still on their way.
    onBoard([](brnsim::Board& b) { b.chips.maxExposureMs = 100; });
    ASSERT_EQ(dev->startAcquisition(50, 0.05), 0) << dev->lastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_EQ(dev->stopAcquisition(), 0);
    EXPECT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
    EXPECT_TRUE(stoppedThenWhole(frames.untilFinished(20000), EventList{{1, 0}, {1, 1}, {2, 0}}));

    // One frame per start: the run stopped from its first data-ready event, as the core's
    // failed frame does, and started again at once from another thread.
    // The start below comes once the stop has been made, not once it was decided on.
    std::atomic<bool> asked{false};
    std::atomic<bool> stopped{false};
    frames.atFrame = [this, &asked, &stopped](long) {
        if (!asked.exchange(true)) {
            dev->stopAcquisition();
            stopped = true;
        }
    };
    ASSERT_EQ(dev->startAcquisition(3, 0.1), 0) << dev->lastError();
    for (int i = 0; i < 1000 && !stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(dev->startAcquisition(1, 0.1), 0) << dev->lastError();
    EXPECT_TRUE(stoppedThenWhole(frames.untilFinished(10000), EventList{{1, 0}, {2, 0}}));
}

namespace {

// The lines a device reports to its log function (the core's log).
struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
    static void func(uint32_t, const char* text, void* user)
    {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard<std::mutex> hold(self->mu);
        self->lines.emplace_back(text ? text : "");
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mu);
        return lines.size();
    }
};

} // namespace

// A board-driven series whose second frame never comes: a start meanwhile is refused with one
// line of the device's own, the caller's stop ends the run at once as aborted (not failed with
// the read's time-out), and single frames asked for right after it start and end as their own.
TEST_F(AcqTest, FrameThatNeverComesEndsAtTheStopAndTheNextRunsAreTheirOwn)
{
    init();
    Reports reports;
    dev->setLogMsgFunc(&Reports::func, &reports);
    Frames frames(dev.get(), count(2));
    ASSERT_EQ(dev->setAcqMode(0), 0);
    onBoard([](brnsim::Board& b) { b.chips.silentAfter = b.chips.framesSent + 1; });
    ASSERT_EQ(dev->startAcquisition(3, 0.01), 0) << dev->lastError();
    {
        std::unique_lock<std::mutex> hold(frames.mu);
        ASSERT_TRUE(frames.cv.wait_for(hold, std::chrono::seconds(10), [&] { return !frames.events.empty(); }));
    }
    const size_t reportedBefore = reports.count();
    EXPECT_EQ(dev->startAcquisition(1, 0.01), -1024);
    EXPECT_STREQ(dev->lastError(), "Acquisition is already running");
    EXPECT_EQ(reports.count(), reportedBefore) << "the refused start was reported to the core's log";

    // The caller waits its own bound for the next frame (the core a few seconds), then stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->stopAcquisition(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2)) << "the stop waited for the read";
    onBoard([](brnsim::Board& b) { b.chips.silentAfter = -1; });

    // At once: the stopped run ends aborted, or answers nothing more once the new start has
    // begun (no failure of its own is left for the next run), then each single frame is one
    // data-ready event and its finish.
    EXPECT_EQ(dev->startAcquisition(1, 0.01), 0) << dev->lastError();
    EXPECT_TRUE(stoppedThenWhole(frames.untilFinished(15000), EventList{{1, 0}, {2, 0}}));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dev->startAcquisition(1, 0.01), 0) << "start " << k << ": " << dev->lastError();
        EXPECT_EQ(frames.run(10000), (EventList{{1, 0}, {2, 0}})) << "start " << k;
    }
    dev->setLogMsgFunc(nullptr, nullptr);
}

// A start made from a series' closing event, on the run's own thread, as a caller that chains
// its series does: neither refused as one that comes while the run goes on nor held waiting for
// the thread it is made on; the next series runs whole, on both acquisition paths.
TEST_F(AcqTest, StartFromTheClosingEventRunsTheNextSeries)
{
    init();
    Frames frames(dev.get(), count(2));
    ASSERT_EQ(dev->setAcqMode(0), 0);
    std::atomic<double> exposure{0};
    std::atomic<bool> armed{false};
    std::atomic<int> restarted{1};
    // Set once: the runs' threads read it.
    frames.atEnd = [&](uint32_t event) {
        if (event == 2 && armed.exchange(false))
            restarted = dev->startAcquisition(2, exposure.load());
    };
    for (double seconds : {0.01, 0.1}) {
        SCOPED_TRACE(seconds);
        exposure = seconds;
        restarted = 1;
        armed = true;
        ASSERT_EQ(dev->startAcquisition(2, seconds), 0) << dev->lastError();
        EXPECT_EQ(frames.run(15000, 2), (EventList{{1, 0}, {1, 1}, {2, 0}, {1, 0}, {1, 1}, {2, 0}}));
        EXPECT_EQ(restarted.load(), 0) << dev->lastError();
    }
}

// A board that goes on sending after a stop: the next start waits for it to fall idle
// (bounded, from the stop) and drops what it sent meanwhile, so that its series has only the
// board's next frames; a board that has not stopped by the bound fails the start at once with
// that reason and no event, and the start after it, once the board is quiet, runs whole.
TEST_F(AcqTest, BoardThatStreamsAfterTheStop)
{
    init();
    Frames frames(dev.get(), count(2));
    ASSERT_EQ(dev->setAcqMode(0), 0);
    onBoard([](brnsim::Board& b) {
        b.chips.numbered = true;
        b.chips.maxExposureMs = 20;
    });
    const EventList twoFrames{{1, 0}, {1, 1}, {2, 0}};
    // Every board-driven frame adds one to the counts, as it adds one to the frames sent: the
    // difference names a frame.
    ASSERT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
    ASSERT_EQ(frames.run(10000), twoFrames);
    long offset = 0;
    {
        std::lock_guard<std::mutex> hold(frames.mu);
        ASSERT_EQ(frames.values.size(), 2u);
        offset = frames.values.back() - onBoard([](brnsim::Board& b) { return long(b.chips.framesSent); });
        frames.values.clear();
    }
    struct Case {
        int streamMs;       // how long the board goes on after the stop
        double settle;      // the start's bound, from the stop
        bool starts;        // the next start runs (else it is refused until the board is quiet)
    };
    // The stopped run's thread itself waits about 2 s for the board to fall idle.
    for (const Case& c : {Case{3000, 6.0, true}, Case{20000, 1.0, false}}) {
        SCOPED_TRACE(c.streamMs);
        dev->setStopSettleSeconds(c.settle);
        onBoard([&c](brnsim::Board& b) { b.chips.streamAfterStopMs = c.streamMs; });
        ASSERT_EQ(dev->startAcquisition(100, 0.01), 0) << dev->lastError();
        ASSERT_TRUE(frames.waitFrames(2, 10000));
        const auto stopAt = std::chrono::steady_clock::now();
        ASSERT_EQ(dev->stopAcquisition(), 0);
        const int rc = dev->startAcquisition(2, 0.01);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
        if (c.starts) {
            EXPECT_EQ(rc, 0) << dev->lastError();
            EXPECT_GT(took, 2.5) << "the start did not wait for the board";
        } else {
            EXPECT_EQ(rc, ZV_ERR_HW_FAILED);
            EXPECT_NE(std::string(dev->lastError()).find("does not stop"), std::string::npos) << dev->lastError();
            // The stopped run's own wait, not the board's 20 s.
            EXPECT_LT(took, 8.0);
            frames.run(300);
            EXPECT_FALSE(dev->isBusy());
            // Quiet from here on; the next start takes only its own frames.
            onBoard([](brnsim::Board& b) { b.chips.streamAfterStopMs = -1; });
            for (int i = 0; i < 400 && onBoard([](brnsim::Board& b) { return b.streaming(); }); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> hold(frames.mu);
                frames.values.clear();
            }
            ASSERT_EQ(dev->startAcquisition(2, 0.01), 0) << dev->lastError();
        }
        EXPECT_TRUE(stoppedThenWhole(frames.untilFinished(15000), twoFrames));
        const long sent = onBoard([](brnsim::Board& b) { return long(b.chips.framesSent); });
        std::lock_guard<std::mutex> hold(frames.mu);
        ASSERT_GE(frames.values.size(), 2u);
        const size_t n = frames.values.size();
        // Counts are 12 bits wide.
        EXPECT_EQ((frames.values[n - 2] - offset - sent + 1) & 0xFFF, 0) << "a late frame of the stopped run was kept";
        EXPECT_EQ((frames.values[n - 1] - offset - sent) & 0xFFF, 0);
        EXPECT_TRUE(frames.uniform);
        frames.values.clear();
    }
}
