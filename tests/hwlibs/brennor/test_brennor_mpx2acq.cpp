// Series of the Brennor Medipix2 device over the simulated board: the order of the busy,
// data-ready and closing events, the frames and their metadata, hardware and software
// triggers, stops in every wait, a lost end packet, a refused start and a failed chip read
// (each recovered once, then failing), and closing with a series running. Bring-up takes more
// than 2 s, so one board is brought up and shared (the program runs as one test).
#include "boardfaults.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "brennorboard.h"
#include "brennortest.h"
#include "ftdisim.h"
#include "mpx2dev.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

using namespace HwBrennor;
using brennortest::contains;
using ftdisim::BrennorBoard;
using ftdisim::Packet;

namespace {

struct Ev {
    uint32_t code;
    long value;
    std::thread::id thread;
};

// The core's side of the events: records them, fetches every frame on event 1, and ends
// waitEnd on the closing event. onEvent runs first for each event (on the device's thread).
struct Recorder {
    Mpx2Dev* dev = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Ev> events;
    std::vector<int> frameSizes;
    std::vector<std::vector<std::string>> frameMeta;
    std::function<void(uint32_t, long)> onEvent;
    int endings = 0;

    static void func(uint32_t code, long value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        if (r->onEvent)
            r->onEvent(code, value);
        {
            std::lock_guard<std::mutex> hold(r->mutex);
            r->events.push_back({code, value, std::this_thread::get_id()});
        }
        if (code == ZV_HWEVT_DATA_READY) {
            zv::IData* data = r->dev->lastData();
            std::lock_guard<std::mutex> hold(r->mutex);
            auto* frame = dynamic_cast<zv::IMpxFrame*>(data);
            r->frameSizes.push_back(frame ? int(frame->width() * frame->height()) : -1);
            r->frameMeta.push_back(data ? data->metaDataNames() : std::vector<std::string>());
            if (data)
                data->destroy();
        }
        std::lock_guard<std::mutex> hold(r->mutex);
        if (code == ZV_HWEVT_ACQ_FINISHED || code == ZV_HWEVT_ACQ_FAILED || code == ZV_HWEVT_ACQ_ABORTED)
            ++r->endings;
        r->changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.clear();
        frameSizes.clear();
        frameMeta.clear();
        endings = 0;
        onEvent = nullptr;
    }
    // The closing event's code (0 when none came within the time).
    uint32_t waitEnd(double seconds = 15)
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return endings > 0; });
        for (const Ev& e : events)
            if (e.code == ZV_HWEVT_ACQ_FINISHED || e.code == ZV_HWEVT_ACQ_FAILED || e.code == ZV_HWEVT_ACQ_ABORTED)
                return e.code;
        return 0;
    }
    int endingCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return endings;
    }
    // True once n closing events came within the time.
    bool waitEndings(int n, double seconds = 15)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return endings >= n; });
    }
    bool waitFor(uint32_t code, double seconds = 10)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
            for (const Ev& e : events)
                if (e.code == code)
                    return true;
            return false;
        });
    }
    std::vector<std::pair<uint32_t, long>> codes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::pair<uint32_t, long>> out;
        for (const Ev& e : events)
            out.emplace_back(e.code, e.value);
        return out;
    }
};

struct Rig {
    brennortest::Core core;
    std::shared_ptr<BrennorBoard> board = std::make_shared<BrennorBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<Mpx2Dev> dev;
    Recorder rec;
    std::string serial = "0707";

    Rig()
    {
        const std::string desc = "Brennor Brennor TLWA X: " + serial + " A";
        {
            std::lock_guard<std::recursive_mutex> hold(board->lock());
            board->setModule(0, 2);
        }
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, desc);
        chip->setHandler(board);
        ftdisim::plug(chip);
        dev = std::make_unique<Mpx2Dev>(desc.c_str(), &core, core.dir.c_str(), (core.dir + "/brennor.ini").c_str(), "A",
                                        false);
        rec.dev = dev.get();
        dev->setEventFunc(&Recorder::func, &rec);
    }
    std::string log() const { return core.read("brennor_" + serial + ".log"); }
    std::vector<Packet> commands(uint8_t peripheral, uint8_t command) const
    {
        std::vector<Packet> out;
        for (const Packet& p : board->commands())
            if (p.peripheral == peripheral && p.command == command)
                out.push_back(p);
        return out;
    }
    template <class F> void model(F f)
    {
        std::lock_guard<std::recursive_mutex> hold(board->lock());
        f(*board);
    }
    // A fresh series: events cleared, board commands cleared, the given mode.
    void fresh(uint32_t mode = 0)
    {
        if (dev->isBusy()) {
            dev->stopAcquisition();
            rec.waitEnd(10);
        }
        rec.reset();
        board->clearCommands();
        chip->setFaults(ftdisim::Faults());
        model([](BrennorBoard& b) {
            b.dropEndPackets = 0;
            b.triggerDelayMs = -1;
            b.truncateReadouts = 0;
            b.exposing = false;
        });
        dev->setAcqMode(mode);
    }
};

Rig* theRig = nullptr;

Rig& rig()
{
    if (!theRig) {
        theRig = new Rig();
        EXPECT_EQ(theRig->dev->initDevice(), 0);
    }
    return *theRig;
}

struct Cleanup : ::testing::Environment {
    void TearDown() override
    {
        delete theRig;
        theRig = nullptr;
        ftdisim::reset();
    }
};
const auto* cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

using Codes = std::vector<std::pair<uint32_t, long>>;

} // namespace

TEST(BrennorMpx2Acq, SeriesSendsEventsInOrderWithFramesAndMetadata)
{
    Rig& r = rig();
    ASSERT_EQ(r.dev->chipCount(), 2);
    r.fresh();
    ASSERT_EQ(r.dev->startAcquisition(3, 0.01), 0) << r.dev->lastError();
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    // Frames 0 and 1 are delivered by the dispatcher, so only their own order is fixed; the
    // last frame comes between busy 0 and busy 1 on the series' thread.
    Codes seriesThread, frames;
    for (const auto& c : r.rec.codes())
        (c.first == 1 ? frames : seriesThread).push_back(c);
    EXPECT_EQ(frames, (Codes{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(seriesThread, (Codes{{7, 1}, {7, 0}, {7, 1}, {7, 0}, {7, 1}, {7, 0}, {7, 1}, {7, 0}, {2, 0}}));
    const Codes all = r.rec.codes();
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(Codes(all.end() - 5, all.end()), (Codes{{7, 0}, {1, 2}, {7, 1}, {7, 0}, {2, 0}}));
    // Frames 0 and 1 come through the dispatcher; frame 2 and the end on the series' thread.
    std::vector<std::thread::id> frameThreads;
    std::thread::id endThread;
    for (const Ev& e : r.rec.events) {
        if (e.code == 1)
            frameThreads.push_back(e.thread);
        if (e.code == 2)
            endThread = e.thread;
    }
    ASSERT_EQ(frameThreads.size(), 3u);
    EXPECT_NE(frameThreads[0], endThread);
    EXPECT_NE(frameThreads[1], endThread);
    EXPECT_EQ(frameThreads[2], endThread);
    ASSERT_EQ(r.rec.frameSizes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.rec.frameSizes[i], 2 * 65536);
        const auto& meta = r.rec.frameMeta[i];
        EXPECT_NE(std::find(meta.begin(), meta.end(), "BiasCurrentSense"), meta.end());
        EXPECT_NE(std::find(meta.begin(), meta.end(), "BiasVoltageSense"), meta.end());
        EXPECT_EQ(std::find(meta.begin(), meta.end(), "DetectorTemperature"), meta.end()) << "temperature 0";
    }
    const auto starts = r.commands(5, 1);
    ASSERT_EQ(starts.size(), 3u);
    for (const Packet& p : starts) {
        EXPECT_EQ(p.value(), 1u);
        EXPECT_EQ(p.flags, 2);
    }
    EXPECT_EQ(r.commands(5, 5).size(), 1u) << "trigger settings once per series";
    EXPECT_DOUBLE_EQ(r.dev->lastAcqTime(), 0.01);
    EXPECT_EQ(r.dev->lastAcqStartTime(), 0.0);
    EXPECT_FALSE(r.dev->isBusy());
    EXPECT_EQ((r.board->pinWord >> 10) & 1, 0u) << "ACQOVER off after the series";
}

TEST(BrennorMpx2Acq, CountZeroEndsAtOnceWithoutExposure)
{
    Rig& r = rig();
    r.fresh();
    ASSERT_EQ(r.dev->startAcquisition(0, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_EQ(r.rec.codes(), (Codes{{7, 1}, {7, 0}, {2, 0}}));
    EXPECT_TRUE(r.commands(5, 1).empty());
}

TEST(BrennorMpx2Acq, HardwareTriggerModesSetTheStartBitsAndWaitWithoutLimit)
{
    Rig& r = rig();
    struct Case {
        uint32_t mode;
        uint8_t bits;
    };
    for (const Case& c : {Case{ZV_ACQMODE_TRG_HWSTART, 2}, Case{ZV_ACQMODE_TRG_HWSTOP, 4},
                          Case{ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP, 6}}) {
        SCOPED_TRACE(c.mode);
        r.fresh(c.mode);
        r.model([](BrennorBoard& b) { b.triggerDelayMs = 2600; }); // past the untriggered time-out
        ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
        ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED));
        const auto starts = r.commands(5, 1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].d[0], c.bits);
        EXPECT_EQ(starts[0].d[3], 1);
        EXPECT_FALSE(contains(r.log(), "Acquisition timeout")) << "a trigger has no time limit";
    }
}

TEST(BrennorMpx2Acq, StopsDuringTheExposureTheTriggerWaitAndAfterAFailedRead)
{
    Rig& r = rig();
    // A hardware trigger that never comes: only the stop ends the wait.
    r.fresh(ZV_ACQMODE_TRG_HWSTART);
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    EXPECT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_EQ(r.rec.codes(), (Codes{{7, 1}, {7, 0}, {6, 0}}));
    EXPECT_EQ((r.board->pinWord >> 10) & 1, 0u) << "pins restored after the abort";
    EXPECT_EQ(r.commands(1, 0).size(), 1u) << "the data path flushed once";

    // A long exposure stopped half-way.
    r.fresh();
    ASSERT_EQ(r.dev->startAcquisition(1, 5.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    EXPECT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    EXPECT_EQ(r.rec.endings, 1);

    // Waiting for a software trigger: the stop ends the wait and no exposure starts.
    r.fresh(ZV_ACQMODE_TRG_SWSTART);
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_TRUE(r.rec.waitFor(ZV_HWEVT_SWTRIGGER_READY));
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    EXPECT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_TRUE(r.commands(5, 1).empty());

    // A stop while the failed read is reported: the frame is not repeated.
    r.fresh();
    r.rec.onEvent = [&r](uint32_t code, long value) {
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty())
            r.model([](BrennorBoard& b) { b.truncateReadouts = 1; });
    };
    r.dev->setLogMsgFunc(
        [](uint32_t, const char* text, void* user) {
            if (contains(text, "Reading matrix from device failed"))
                static_cast<Mpx2Dev*>(user)->stopAcquisition();
        },
        r.dev.get());
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    EXPECT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    r.dev->setLogMsgFunc(nullptr, nullptr);
    EXPECT_EQ(r.commands(5, 1).size(), 1u);
    EXPECT_EQ(r.rec.endings, 1);
}

TEST(BrennorMpx2Acq, SoftwareTriggerBeforeTheWaitIsKeptForIt)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TRG_SWSTART);
    r.dev->doSoftwareTrigger(0);
    // The first wait takes the trigger given before the start; the second gets its own.
    int readies = 0;
    r.rec.onEvent = [&r, &readies](uint32_t code, long) {
        if (code == ZV_HWEVT_SWTRIGGER_READY && ++readies > 1)
            r.dev->doSoftwareTrigger(0);
    };
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_FINISHED)) << ::testing::PrintToString(r.rec.codes());
    Codes seriesThread;
    for (const auto& c : r.rec.codes())
        if (c.first != 1 || c.second == 1)
            seriesThread.push_back(c);
    EXPECT_EQ(seriesThread, (Codes{{7, 1}, {9, 0}, {7, 0}, {7, 1}, {9, 0}, {7, 0}, {1, 1}, {7, 1}, {7, 0}, {2, 0}}));
    EXPECT_EQ(readies, 2);
}

TEST(BrennorMpx2Acq, LostEndPacketRecoversOnceThenFails)
{
    Rig& r = rig();
    r.fresh();
    r.model([](BrennorBoard& b) { b.dropEndPackets = 1; });
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_TRUE(contains(r.log(), "Acquisition timeout ("));
    EXPECT_EQ(r.commands(5, 1).size(), 2u) << "the frame repeated after the recovery";
    EXPECT_EQ(r.rec.frameSizes, (std::vector<int>{2 * 65536})) << "read from the second buffer again";

    r.fresh();
    r.model([](BrennorBoard& b) { b.dropEndPackets = 2; });
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FAILED));
    EXPECT_EQ(r.rec.codes(), (Codes{{7, 1}, {7, 0}, {4, -1}}));
    EXPECT_EQ(r.rec.endings, 1) << "no 'finished' after 'failed'";
}

// The next series may begin at once after a stop that the core makes without waiting for the
// end (as when it gives up on a series itself): the mode change and the start wait until the
// old series' thread has returned, and the old series has reported its end by then.
TEST(BrennorMpx2Acq, NextSeriesAfterAStopWaitsForTheOldThread)
{
    Rig& r = rig();
    struct Case {
        const char* name;
        int droppedEndPackets; // 1: the stop comes while the lost frame is being recovered
        double exposure;
    };
    for (const Case& c : {Case{"stopped during the exposure", 0, 2.0}, Case{"stopped in the recovery", 1, 0.01}}) {
        r.fresh();
        r.model([&c](BrennorBoard& b) { b.dropEndPackets = c.droppedEndPackets; });
        ASSERT_EQ(r.dev->startAcquisition(3, c.exposure), 0) << c.name;
        if (c.droppedEndPackets) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!contains(r.log(), "Acquisition timeout (") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(contains(r.log(), "Acquisition timeout (")) << c.name;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(r.dev->stopAcquisition(), 0) << c.name;
        EXPECT_EQ(r.dev->setAcqMode(0), 0) << c.name << ": " << r.dev->lastError();
        EXPECT_TRUE(r.dev->waitForAcqThreadEnd(0)) << c.name << ": the old series' thread still runs";
        EXPECT_EQ(r.rec.endingCount(), 1) << c.name << ": the old series reported its end first";
        ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0) << c.name << ": " << r.dev->lastError();
        ASSERT_TRUE(r.rec.waitEndings(2)) << c.name;
        std::vector<uint32_t> closings;
        for (const auto& e : r.rec.codes())
            if (e.first == ZV_HWEVT_ACQ_FINISHED || e.first == ZV_HWEVT_ACQ_FAILED || e.first == ZV_HWEVT_ACQ_ABORTED)
                closings.push_back(e.first);
        EXPECT_EQ(closings, (std::vector<uint32_t>{ZV_HWEVT_ACQ_ABORTED, ZV_HWEVT_ACQ_FINISHED})) << c.name;
        EXPECT_EQ(r.rec.frameSizes, (std::vector<int>{2 * 65536})) << c.name << ": the new series' frame only";
    }

    // The handler of a failed series' closing event starts the next one on the series' own
    // thread: accepted at once, without waiting for that thread.
    r.fresh();
    r.model([](BrennorBoard& b) { b.dropEndPackets = 2; });
    std::atomic<int> restarted{1};
    std::atomic<double> restartSeconds{-1};
    r.rec.onEvent = [&](uint32_t code, long) {
        if (code != ZV_HWEVT_ACQ_FAILED)
            return;
        const auto t0 = std::chrono::steady_clock::now();
        r.dev->setAcqMode(0);
        restarted = r.dev->startAcquisition(1, 0.01);
        restartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_TRUE(r.rec.waitEndings(2, 30));
    EXPECT_EQ(restarted.load(), 0) << r.dev->lastError();
    EXPECT_LT(restartSeconds.load(), 1.0) << "the start waited for its own thread";
    EXPECT_EQ(r.rec.frameSizes, (std::vector<int>{2 * 65536}));
    r.rec.onEvent = nullptr;
}

TEST(BrennorMpx2Acq, RefusedStartAndFailedReadAreRepeatedOnce)
{
    Rig& r = rig();
    // The start command's write fails once (the pins before it go through).
    r.fresh();
    r.rec.onEvent = [&r](uint32_t code, long value) {
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty()) {
            ftdisim::Faults f;
            f.writeError = -1;
            f.writeErrorAfter = 1;
            f.writeErrorCount = 1;
            r.chip->setFaults(f);
        }
    };
    const size_t bitModes = r.chip->settings().bitModes.size();
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_GT(r.chip->settings().bitModes.size(), bitModes) << "the board was reset by the recovery";
    EXPECT_EQ(r.commands(5, 1).size(), 1u) << "the refused start never reached the board";
    EXPECT_EQ(r.rec.frameSizes.size(), 1u);

    r.fresh();
    r.rec.onEvent = [&r](uint32_t code, long value) {
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty())
            r.model([](BrennorBoard& b) { b.truncateReadouts = 1; });
    };
    ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED));
    EXPECT_TRUE(contains(r.log(), "Reading matrix from device failed, reattempting acq."));
    EXPECT_EQ(r.commands(5, 1).size(), 3u);
    EXPECT_EQ(r.rec.frameSizes, (std::vector<int>{2 * 65536, 2 * 65536}));

    r.fresh();
    r.rec.onEvent = [&r](uint32_t code, long value) {
        if (code == ZV_HWEVT_BUSY_CHANGED && value == 1 && r.rec.codes().empty())
            r.model([](BrennorBoard& b) { b.truncateReadouts = 2; });
    };
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FAILED));
    EXPECT_EQ(r.rec.endings, 1);
}

TEST(BrennorMpx2Acq, SlowCoreThenAbort)
{
    Rig& r = rig();
    r.fresh();
    r.rec.onEvent = [](uint32_t code, long) {
        if (code == ZV_HWEVT_DATA_READY)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    ASSERT_EQ(r.dev->startAcquisition(20, 0.01), 0);
    ASSERT_TRUE(r.rec.waitFor(ZV_HWEVT_DATA_READY));
    EXPECT_EQ(r.dev->stopAcquisition(), 0);
    ASSERT_EQ(r.rec.waitEnd(), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_EQ(r.rec.endings, 1);
    EXPECT_LT(r.rec.frameSizes.size(), 20u);
    EXPECT_FALSE(r.dev->isBusy());
}

TEST(BrennorMpx2Acq, StartRefusalsAndStopOnAClosedDevice)
{
    Rig& r = rig();
    r.fresh(ZV_ACQMODE_TRG_HWSTART);
    ASSERT_EQ(r.dev->startAcquisition(1, 0.01), 0);
    EXPECT_EQ(r.dev->startAcquisition(1, 0.01), ZV_ERR_OPERATION_FAILED) << "one series at a time";
    EXPECT_EQ(r.dev->startAcquisition(1, -1.0), ZV_ERR_OPERATION_FAILED);
    // Closing with the series waiting for its trigger stops and joins the thread.
    r.dev->closeDevice();
    EXPECT_EQ(r.rec.waitEnd(1), uint32_t(ZV_HWEVT_ACQ_ABORTED));
    EXPECT_EQ(r.dev->stopAcquisition(), 1);
    EXPECT_STREQ(r.dev->lastError(), "Device not connected or no chip");
    EXPECT_EQ(r.dev->startAcquisition(1, 0.01), -1) << "the timer cannot be set";
}

// A board fault at a series' first frame (set as its first start command reaches the board)
// fails at most that series, with its reason; once the fault is over, late replies and all,
// the next series gives every frame at once.
TEST(BrennorMpx2Acq, EveryBoardFaultAtTheFirstFrameFailsOnlyItsSeries)
{
    Rig& r = rig();
    // The shared board may have been closed by an earlier test.
    if (!r.dev->isConnected())
        ASSERT_EQ(r.dev->initDevice(), 0) << r.dev->lastError();
    const std::vector<uint8_t> start = {0x55, 0x02, 0x05, 0x01};
    for (const ftdisim::SeriesFault& c : ftdisim::seriesFaults()) {
        SCOPED_TRACE(c.what);
        r.fresh();
        r.chip->armFaults(start, c.faults);
        ASSERT_EQ(r.dev->startAcquisition(2, 0.01), 0) << r.dev->lastError();
        const uint32_t end = r.rec.waitEnd(30);
        ASSERT_NE(end, 0u);
        EXPECT_TRUE(r.chip->faultsFired());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(r.rec.endingCount(), 1);
        if (end == ZV_HWEVT_ACQ_FAILED)
            EXPECT_NE(std::string(r.dev->lastError()), "") << "a failure without its reason";
        // The fault is over; what the board held back arrives now.
        r.chip->setFaults(ftdisim::Faults());
        r.rec.reset();
        ASSERT_EQ(r.dev->startAcquisition(3, 0.01), 0) << r.dev->lastError();
        ASSERT_EQ(r.rec.waitEnd(30), uint32_t(ZV_HWEVT_ACQ_FINISHED)) << r.dev->lastError();
        Codes frames;
        for (const auto& code : r.rec.codes())
            if (code.first == ZV_HWEVT_DATA_READY)
                frames.push_back(code);
        EXPECT_EQ(frames, (Codes{{1, 0}, {1, 1}, {1, 2}}));
        std::lock_guard<std::mutex> hold(r.rec.mutex);
        EXPECT_EQ(r.rec.frameSizes, (std::vector<int>{2 * 65536, 2 * 65536, 2 * 65536})) << r.dev->lastError();
    }
}
