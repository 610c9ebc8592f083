// Spectral-imaging engines with the real core and the simulated hardware library: Timepix3
// measurements (one-second data-driven acquisitions clustered by the thread pool), a
// Medipix2/Timepix frame measurement, a Medipix3 device (no spectral mode), a bias source (not
// a pixel device), frames saved through the core's data manager, and the frame path of the
// acquisition part with a frame of the wrong size.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <atomic>
#include <functional>
#include <vector>

#include "huescan.h"
#include "procfixture.h"
#include "replayfixture.h"
#include "simcontrol.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvproc.h"

using proctest::kT3paHeader;
using proctest::readText;
using proctest::t3paRow;
using proctest::TempDir;
using proctest::writeText;

namespace {

// The private folder that main makes before loading the core and removes after unloading it;
// settings, logs and home all point into it. The core is loaded once for all tests, so they share
// its devices, and a test that changes a device has to put it back.
std::string gDir;

// Returning a std::string copies the text out of the local buffer. A null handle reads the error
// of a failed create, which leaves no engine to ask.
std::string lastError(ZvpHandle h)
{
    char text[256];
    EXPECT_EQ(zvpSiGetLastError(h, text, sizeof text), 0);
    return text;
}

zv::IZarvo* core() { return static_cast<zv::IZarvo*>(zvpSiGetIZarvo()); }

// The index of the first device of a type in the core's list, -1 when there is none.
int deviceIndex(int type)
{
    zv::PtrList<zv::IDev*> list;
    core()->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->deviceType() == type)
            return int(i);
    // zvpSiCreate takes -1 as an engine without a device, so a test that needs the device should
    // check the index first, or a missing device would go unnoticed at the create.
    return -1;
}

// The index comes from a second reading of the device list, so this relies on the core keeping its
// order between the two. The result is null when there is no such device or it is not a pixel
// device.
zv::IDevMpx* deviceOf(int type)
{
    zv::PtrList<zv::IDev*> list;
    core()->deviceList(&list);
    const int i = deviceIndex(type);
    return i < 0 ? nullptr : dynamic_cast<zv::IDevMpx*>(list.get(uint32_t(i)));
}

// Keeps what an engine reports through its C callbacks. The calls can come from the engine's
// threads while the test reads, hence the lock around both lists. The engine holds only the
// address, so a recorder must outlive the run it is attached to.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> messages;
    std::vector<std::pair<bool, double>> progress;

    // The C interface takes plain function pointers, so the callbacks are static and find their
    // recorder through the user pointer that attach passes.
    static Recorder* of(void* user) { return static_cast<Recorder*>(user); }
    static void onMessage(bool isError, const char* text, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->messages.emplace_back(isError, text);
    }
    static void onProgress(bool finished, double percent, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->progress.emplace_back(finished, percent);
    }
    void attach(ZvpHandle h)
    {
        zvpSiSetMessageCallback(h, onMessage, this);
        zvpSiSetProgressCallback(h, onProgress, this);
    }
    // Takes the lock itself, and the mutex is not recursive: do not call it from a waitFor
    // predicate or while holding the lock.
    int finished()
    {
        std::lock_guard<std::mutex> hold(lock);
        return int(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.first; }));
    }
    // Calls the predicate with the lock held, so it may read the lists directly but must not lock
    // again. The lock is released before each sleep; otherwise the callbacks could add nothing and
    // the wait would run to its time limit.
    template <typename Pred>
    bool waitFor(Pred pred, int seconds = 20)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (pred())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Only 1 counts as running: an error code ends the loop at once and gives false, as does a run
// still going when the time is up.
bool waitIdle(ZvpHandle h, int seconds = 30)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (zvpSiIsRunning(h) == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return zvpSiIsRunning(h) == 0;
}

// Asks twice: the call without a buffer fails with -106 but gives the number of bins, and the
// second fills a vector of that size.
std::vector<unsigned> globalSpectrum(ZvpHandle h)
{
    size_t size = 0;
    double width = 0;
    EXPECT_EQ(zvpSiGetGlobalSpectrum(h, nullptr, &width, &size), -106);
    std::vector<unsigned> spectrum(size);
    EXPECT_EQ(zvpSiGetGlobalSpectrum(h, spectrum.data(), &width, &size), 0);
    return spectrum;
}

unsigned total(const std::vector<unsigned>& v) { return std::accumulate(v.begin(), v.end(), 0u); }

} // namespace

TEST(SpectralLive, CreateChecksTheDeviceIndexAndKind)
{
    ASSERT_NE(core(), nullptr);
    // The device count is one past the last valid index, the smallest index that has to be
    // refused.
    EXPECT_EQ(zvpSiCreate(int(core()->deviceCount())), nullptr);
    EXPECT_EQ(lastError(nullptr), "Invalid device index.");
    // A bias source is in the same device list, so its index is valid and the refusal has to come
    // from its kind.
    const int kv = deviceIndex(ZV_DEVTYPE_HVSOURCE);
    ASSERT_GE(kv, 0);
    EXPECT_EQ(zvpSiCreate(kv), nullptr);
    EXPECT_EQ(lastError(nullptr), "Unexpected error");
}

TEST(SpectralLive, Timepix3ThreeSecondsGiveThreeAcquisitions)
{
    TempDir dir;
    const int index = deviceIndex(ZV_DEVTYPE_TPX3);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpSiCreate(index);
    ASSERT_NE(h, nullptr);
    // Both runs use the same engine, so the second also shows that results start afresh: its total
    // has to be 192 again, not 384.
    struct Run {
        std::string output;
    } runs[] = {{dir.file("events.t3pa")}, {dir.file("clusters.clog")}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.output);
        // A new recorder for each run keeps the count of closing calls, expected to be 1, separate
        // between runs.
        Recorder rec;
        rec.attach(h);
        ASSERT_EQ(zvpSiStartMeasurement(h, 1.0, 3.0, run.output.c_str(), true), 0);
        // The run lasts about three seconds, so these two calls meet a busy engine. A start and a
        // replay are refused with different codes, and the run goes on undisturbed.
        EXPECT_EQ(zvpSiStartMeasurement(h, 1.0, 3.0, nullptr, true), -104);
        EXPECT_EQ(lastError(h), "Engine is running.");
        EXPECT_EQ(zvpSiReplayData(h, "x.t3pa", nullptr), -101);
        ASSERT_TRUE(waitIdle(h));
        {
            std::lock_guard<std::mutex> hold(rec.lock);
            ASSERT_FALSE(rec.progress.empty());
            EXPECT_EQ(rec.progress.back(), std::make_pair(true, 100.0));
            for (auto& p : rec.progress) {
                EXPECT_GE(p.second, 0.0);
                EXPECT_LE(p.second, 100.0);
            }
            // The two refused calls above may also arrive as error messages, so their texts are
            // the only errors let through.
            for (auto& m : rec.messages)
                EXPECT_TRUE(!m.first || m.second == "Engine is running." || m.second.find("Cannot replay") == 0)
                    << m.second;
        }
        EXPECT_EQ(rec.finished(), 1);
        // Three seconds of the device's 64 events, each a cluster of its own with ToT 10 to 73.
        const std::vector<unsigned> spectrum = globalSpectrum(h);
        // The total equals the number of events only because every value from 10 to 73 lies on the
        // energy axis; a cluster beyond it would not be counted.
        EXPECT_EQ(total(spectrum), 3u * 64u);
        EXPECT_DOUBLE_EQ(zvpSiMeasuredPixelsPerSecond(h), 64.0);
        EXPECT_GT(zvpSiProcessedPixelsPerSecond(h), 0.0);
    }
    // The events of every second went to the pixel file, the clusters to the cluster log.
    const std::string events = readText(dir.file("events.t3pa"));
    EXPECT_FALSE(events.empty());
    // One header and the 64 events of each second.
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1 + 3 * 64);
    const std::string clog = readText(dir.file("clusters.clog"));
    // Each cluster in the log opens one bracket, so counting them counts clusters: 3 * 64 = 192.
    EXPECT_EQ(std::count(clog.begin(), clog.end(), '['), 3 * 64);
    // The simulated device holds no calibration: its code, and none is kept.
    EXPECT_LT(zvpSiLoadCalibrationFromDevice(h), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
    EXPECT_EQ(zvpSiFree(h), 0);
}

TEST(SpectralLive, Timepix3WithoutMeasurementTimeRunsUntilAborted)
{
    const int index = deviceIndex(ZV_DEVTYPE_TPX3);
    ZvpHandle h = zvpSiCreate(index);
    Recorder rec;
    rec.attach(h);
    // A measurement time of 0 means no end, and the empty output name means no file.
    ASSERT_EQ(zvpSiStartMeasurement(h, 1.0, 0, "", true), 0);
    // Four progress calls show that the run carries on past its first acquisition before the abort
    // is tried.
    ASSERT_TRUE(rec.waitFor([&] { return rec.progress.size() >= 4; }));
    EXPECT_EQ(zvpSiIsRunning(h), 1);
    EXPECT_EQ(zvpSiAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    EXPECT_EQ(rec.finished(), 1);
    // An endless run has no share of its time to report.
    {
        std::lock_guard<std::mutex> hold(rec.lock);
        // The closing call is left out, since only the calls during the run have to report 0.
        for (auto& p : rec.progress)
            if (!p.first)
                EXPECT_EQ(p.second, 0.0);
    }
    // A run freed while it measures is stopped and waited for.
    ASSERT_EQ(zvpSiStartMeasurement(h, 1.0, 0, "", true), 0);
    EXPECT_EQ(zvpSiFree(h), 0);
}

TEST(SpectralLive, Timepix3HitRateAllowsAMeasurement)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOf(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    ModHuescan::Acquisition acq(core(), tpx3, nullptr);
    // Finding the hit rate may switch the device's operation mode, so the mode is noted here and
    // has to be the same after the check and after each run below.
    const uint8_t mode = tpx3->operationMode();
    EXPECT_TRUE(acq.isMeasurementPossible());
    EXPECT_EQ(tpx3->operationMode(), mode);
    // A limit below what the device counts refuses.
    const double rate = acq.getHitRate(tpx3, 0.2);
    EXPECT_GE(rate, 0.0);
    // Half the measured rate is a limit the device exceeds. At a rate of 0 the half would be 0 as
    // well and nothing would exceed it, so -1 is used instead.
    acq.maxHitRate = rate > 0 ? rate / 2 : -1;
    EXPECT_FALSE(acq.isMeasurementPossible());
    // Given a question, the run makes the test frame on its own thread and asks there: a No
    // ends it without a second measured, a Yes measures.
    for (const bool yes : {false, true}) {
        // Atomic because the question is asked on the run's own thread while the test reads the
        // count.
        std::atomic<int> asked{0};
        std::string why;
        // The run hands over a function that tells whether it has been aborted, so a question that
        // waits for an answer can give up; here an abort turns a Yes into a No.
        const auto ask = [&asked, yes](const std::function<bool()>& aborted) {
            ++asked;
            return yes && !aborted();
        };
        // The start returns 0 even when the answer will be No, because the question is asked only
        // later. The lowered limit still holds in both rounds, so a Yes measures in spite of it.
        ASSERT_EQ(acq.startMeasurement(0.1, 1, "", false, false, &why, ask), 0) << why;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (acq.isRunning() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(acq.isRunning());
        EXPECT_EQ(asked.load(), 1) << yes;
        // The measured time tells the two outcomes apart: one full second after a Yes, none after
        // a No.
        EXPECT_EQ(acq.measurementTime.load(), yes ? 1.0 : 0.0) << yes;
        EXPECT_EQ(tpx3->operationMode(), mode) << yes;
    }
}

TEST(SpectralLive, Timepix3EventsBeyondTheBufferAreDroppedWithAMessage)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOf(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    ModHuescan::Acquisition acq(core(), tpx3, nullptr);
    // A buffer of 40 events for the device's 64 a second.
    acq.pixelBufferSize = 40;
    std::mutex lock;
    std::vector<std::string> errors;
    size_t clusters = 0;
    bool finished = false;
    acq.messageCallback = [&](bool isError, const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        if (isError)
            errors.push_back(text);
    };
    // Only the count is taken, and it is added up because the clusters can come in several
    // batches.
    acq.clustersCallback = [&](ModHuescan::ClusterList& list, double, double) {
        std::lock_guard<std::mutex> hold(lock);
        clusters += list.count;
    };
    acq.progressCallback = [&](bool done, double) {
        std::lock_guard<std::mutex> hold(lock);
        // Stays true once set, so a later call that is not a closing one cannot clear it.
        finished = finished || done;
    };
    std::string why;
    ASSERT_EQ(acq.startMeasurement(1.0, 2.0, "", true, false, &why), 0) << why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acq.isRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(acq.isRunning());
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(finished);
    EXPECT_EQ(clusters, 2u * 40u);
    // One message for each second that overflows, not one for each dropped event.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Too many events in one second: 24 of 64 dropped.");
    EXPECT_EQ(acq.measuredPixelCount.load(), 2u * 64u);
    EXPECT_EQ(acq.processedPixelCount.load(), 2u * 40u);
}

TEST(SpectralLive, NoisyPixelsAreMaskedOnTheDevice)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOf(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    // The masking below changes the shared device, so its configuration is kept to be put back at
    // the end.
    zv::IMpxPixCfg* kept = tpx3->createCopyOfPixCfg();
    ASSERT_NE(kept, nullptr);
    ModHuescan::Acquisition acq(core(), tpx3, nullptr);
    // 100 pixels hit, pixel 700 5000 times and the others 10 times: threshold 599.
    std::vector<zv::_Tpx3Pixel> events;
    // 5000 + 99 * 10 = 5990 hits on 100 pixels make a mean of 59.9, and the factor 10 gives 599.
    // Number 70 is pixel 700; pixel 690, with 10 hits, has to stay unmasked.
    for (uint32_t p = 0; p < 100; ++p)
        for (int k = 0; k < (p == 70 ? 5000 : 10); ++k)
            events.push_back(zv::_Tpx3Pixel{double(k), 1.0f, p * 10});
    ASSERT_EQ(acq.maskNoisePixels(tpx3, events.data(), events.size(), 10), 0);
    EXPECT_TRUE(tpx3->pixCfg()->isMasked(700));
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(690));
    const uint64_t masked = tpx3->pixCfg()->maskedCount();
    // Nothing hit masks nothing.
    EXPECT_EQ(acq.maskNoisePixels(tpx3, events.data(), 0, 10), 0);
    EXPECT_EQ(tpx3->pixCfg()->maskedCount(), masked);
    // Without this, pixel 700 would stay masked for the tests that follow. The copy belongs to the
    // test, which destroys it once it is set.
    EXPECT_EQ(tpx3->setPixCfg(kept), 0);
    kept->destroy();
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(700));
}

TEST(SpectralLive, Medipix3AndRefusedStartsEndAtOnce)
{
    const int index = deviceIndex(ZV_DEVTYPE_MPX3);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpSiCreate(index);
    ASSERT_NE(h, nullptr);
    Recorder rec;
    rec.attach(h);
    EXPECT_EQ(zvpSiStartMeasurement(h, 0.1, 1.0, nullptr, true), -104);
    EXPECT_EQ(lastError(h), "Cannot start measurement: the device type has no spectral-imaging mode.");
    // Checked without waiting: a refused start must leave the engine idle when it returns. No run
    // was started, so the messages are then read without the lock.
    EXPECT_EQ(zvpSiIsRunning(h), 0);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_TRUE(rec.messages[0].first);
    EXPECT_EQ(zvpSiLoadCalibrationFromDevice(h), -2);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
    zvpSiFree(h);
}

TEST(SpectralLive, FrameMeasurementEndsByItsTime)
{
    const int index = deviceIndex(ZV_DEVTYPE_MPX2);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpSiCreate(index);
    Recorder rec;
    rec.attach(h);
    ASSERT_EQ(zvpSiStartMeasurement(h, 0.05, 0.3, "", false), 0);
    ASSERT_TRUE(waitIdle(h));
    // The closing call is waited for separately, so the test does not depend on it coming before
    // the engine reports idle.
    EXPECT_TRUE(rec.waitFor([&] { return !rec.progress.empty() && rec.progress.back().first; }));
    EXPECT_EQ(rec.finished(), 1);
    {
        std::lock_guard<std::mutex> hold(rec.lock);
        // At least one call during the run besides the closing one.
        EXPECT_GE(rec.progress.size(), 2u);
        for (auto& p : rec.progress)
            EXPECT_LE(p.second, 100.0);
        for (auto& m : rec.messages)
            EXPECT_FALSE(m.first) << m.second;
    }
    // Every frame is one cluster of all pixels, far above the axis.
    EXPECT_EQ(total(globalSpectrum(h)), 0u);
    // An abort ends an endless frame measurement.
    ASSERT_EQ(zvpSiStartMeasurement(h, 0.05, 0, "", false), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(zvpSiAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    // The recorder also holds the closing call of the first run, so the aborted run brings the
    // count to 2.
    EXPECT_EQ(rec.finished(), 2);
    zvpSiFree(h);
}

TEST(SpectralLive, RefusedFrameMeasurementEndsAtOnce)
{
    ZvpHandle h = zvpSiCreate(deviceIndex(ZV_DEVTYPE_MPX2));
    Recorder rec;
    rec.attach(h);
    // The core refuses a negative acquisition time: the device's reason, idle at once.
    EXPECT_EQ(zvpSiStartMeasurement(h, -1, 0, nullptr, false), -104);
    // rfind with position 0 tests whether the text starts with the prefix. The prefix ends at the
    // minus sign, so any negative code passes.
    EXPECT_EQ(lastError(h).rfind("Cannot start measurement: (rc=-", 0), 0u) << lastError(h);
    EXPECT_NE(lastError(h).find("Acquisition Time"), std::string::npos) << lastError(h);
    EXPECT_EQ(zvpSiIsRunning(h), 0);
    // A start that is refused makes no closing progress call; only the successful start below adds
    // one.
    EXPECT_EQ(rec.finished(), 0);
    // It starts again at once.
    ASSERT_EQ(zvpSiStartMeasurement(h, 0.02, 0.1, nullptr, false), 0);
    EXPECT_TRUE(waitIdle(h));
    EXPECT_EQ(rec.finished(), 1);
    zvpSiFree(h);
}

TEST(SpectralLive, FrameMeasurementRefusedOnTheDeviceThreadEnds)
{
    // The hardware refuses the start on the acquisition's own thread: the start itself
    // succeeded, and the device's end of the measurement must end the engine's too.
    zv::IDevMpx* device = deviceOf(ZV_DEVTYPE_MPX2);
    ASSERT_NE(device, nullptr);
    simhw::ISimDev* sim = simhw::control(device->privateInterface());
    ASSERT_NE(sim, nullptr);
    ZvpHandle h = zvpSiCreate(deviceIndex(ZV_DEVTYPE_MPX2));
    Recorder rec;
    rec.attach(h);
    // Scripts the simulated device to refuse the next starts with this code until it is set back
    // to 0.
    sim->pixelSetup()->script.refuseStart = -1008;
    const int rc = zvpSiStartMeasurement(h, 0.05, 0.5, nullptr, false);
    const bool idle = waitIdle(h);
    // Reset only after the wait, because the refused start happens on another thread and could
    // otherwise go through. It also comes before the first ASSERT, so a failure there does not
    // leave the shared device refusing.
    sim->pixelSetup()->script.refuseStart = 0;
    EXPECT_LE(rc, 0);
    ASSERT_TRUE(idle);
    // The start may itself report the refusal with a negative code; messages and the closing call
    // are checked only when it returned 0.
    if (rc == 0) {
        // The count is written out here because finished() would lock the mutex that waitFor
        // already holds.
        EXPECT_TRUE(rec.waitFor([&] {
            return std::count_if(rec.progress.begin(), rec.progress.end(), [](auto& p) { return p.first; }) == 1;
        }));
        std::lock_guard<std::mutex> hold(rec.lock);
        ASSERT_FALSE(rec.messages.empty());
        EXPECT_TRUE(rec.messages.back().first);
        EXPECT_EQ(rec.messages.back().second.rfind("Acquisition failed: (rc=", 0), 0u) << rec.messages.back().second;
    }
    // The next measurement runs and ends by its time, once.
    ASSERT_EQ(zvpSiStartMeasurement(h, 0.02, 0.1, nullptr, false), 0);
    EXPECT_TRUE(waitIdle(h));
    // The refused run added a closing call only if its start returned 0, so the total is 2 in that
    // case and otherwise 1.
    EXPECT_EQ(rec.finished(), rc == 0 ? 2 : 1);
    zvpSiFree(h);
}

TEST(SpectralLive, FrameOfAnotherSizeIsReportedAndSkipped)
{
    zv::IDevMpx* mpx2 = deviceOf(ZV_DEVTYPE_MPX2);
    ASSERT_NE(mpx2, nullptr);
    ModHuescan::Acquisition acq(core(), mpx2, nullptr);
    std::vector<std::pair<bool, std::string>> messages;
    int batches = 0;
    acq.messageCallback = [&](bool isError, const std::string& text) { messages.emplace_back(isError, text); };
    acq.clustersCallback = [&](ModHuescan::ClusterList&, double, double) { ++batches; };
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(512, 256, ZV_FRAMETYPE_I16);
    ASSERT_NE(frame, nullptr);
    // Called directly on the test's thread with no measurement running, so the callbacks need no
    // lock.
    acq.handleFrame(frame);
    // Gives up the reference that came with createFrame, only after handleFrame is done with the
    // frame.
    frame->decRefCount();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].first);
    EXPECT_EQ(messages[0].second, "Measurement frame dimension mismatch (256x256 != 512x256)");
    // No batch of clusters means the frame was skipped as a whole, not cut to the 256 columns that
    // would fit.
    EXPECT_EQ(batches, 0);
}

TEST(SpectralLive, FramesOfEveryBinSavedThroughTheCore)
{
    TempDir dir;
    writeText(dir.file("run.t3pa"), std::string(kT3paHeader) + t3paRow(0, 258, 1000, 10, 0) +
                                        t3paRow(1, 5000, 200000, 12, 0));
    ZvpHandle h = zvpSiCreate(-1);
    // The range divided by the step gives the number of bins: 30 / 10 = 3 files and 10 / 2.5 = 4.
    // A name carries the lower energy of its bin in three digits, with p for the decimal point, so
    // 2.5 becomes 002p5.
    const struct {
        double step;
        int to;
        std::vector<std::string> names;
    } cases[] = {{10.0, 30, {"spec000.zmf", "spec010.zmf", "spec020.zmf"}},
                 {2.5, 10, {"spec000.zmf", "spec002p5.zmf", "spec005.zmf", "spec007p5.zmf"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Ten times the step gives each case a folder of its own, 100 and 25, so files of one case
        // cannot satisfy the checks of the other.
        const std::string sub = dir.file(std::to_string(int(c.step * 10)));
        std::filesystem::create_directories(sub);
        ASSERT_EQ(zvpSiSetMeasParams(h, 0, c.to, c.step, true, true, false), 0);
        ASSERT_EQ(zvpSiReplayData(h, dir.file("run.t3pa").c_str(), nullptr), 0);
        ASSERT_TRUE(waitIdle(h));
        // With false each bin gets a file and the plain name is not written; the call with true
        // below puts all bins into the plain name.
        ASSERT_EQ(zvpSiSaveDataAsFramesToFile(h, (sub + "/spec.zmf").c_str(), false), 0);
        for (const std::string& name : c.names)
            EXPECT_TRUE(std::filesystem::exists(sub + "/" + name)) << name;
        EXPECT_FALSE(std::filesystem::exists(sub + "/spec.zmf"));
        ASSERT_EQ(zvpSiSaveDataAsFramesToFile(h, (sub + "/spec.zmf").c_str(), true), 0);
        EXPECT_TRUE(std::filesystem::exists(sub + "/spec.zmf"));
    }
    // The bin of energy 10 and 12 (bin 1 at step 10) holds the two pixels.
    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 30, 10.0, true, true, false), 0);
    ASSERT_EQ(zvpSiReplayData(h, dir.file("run.t3pa").c_str(), nullptr), 0);
    ASSERT_TRUE(waitIdle(h));
    ASSERT_EQ(zvpSiSaveDataAsFramesToFile(h, dir.file("spec.zmf").c_str(), false), 0);
    zv::IMpxFrame* frame = core()->dataMgr()->loadFrame(dir.file("spec010.zmf").c_str(), 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width(), 256u);
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
    const uint32_t* data = frame->dataU32();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[258], 1u);
    EXPECT_EQ(data[5000], 1u);
    // A sum of 2 over the whole frame shows that no other pixel was counted.
    EXPECT_EQ(std::accumulate(data, data + 65536, 0ull), 2ull);
    frame->decRefCount();
    // A path below a plain file cannot be written: the failing name.
    const std::string bad = dir.file("run.t3pa") + "/spec.zmf";
    EXPECT_EQ(zvpSiSaveDataAsFramesToFile(h, bad.c_str(), true), -2);
    EXPECT_EQ(lastError(h).rfind("Cannot save frame " + bad, 0), 0u) << lastError(h);
    zvpSiFree(h);
}

// Every bin in one file replaces what the file held, whole: saved again it holds the bins
// once, and a save that fails part-way (the disk full after the first bin) keeps the old frames.
TEST(SpectralLive, AllBinsInOneFileReplaceTheOldFramesOrKeepThem)
{
    TempDir dir;
    writeText(dir.file("run.t3pa"), std::string(kT3paHeader) + t3paRow(0, 258, 1000, 10, 0) +
                                        t3paRow(1, 5000, 200000, 12, 0));
    ZvpHandle h = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 30, 10.0, true, true, false), 0);
    ASSERT_EQ(zvpSiReplayData(h, dir.file("run.t3pa").c_str(), nullptr), 0);
    ASSERT_TRUE(waitIdle(h));
    const std::string path = dir.file("all.zmf");
    ASSERT_EQ(zvpSiSaveDataAsFramesToFile(h, path.c_str(), true), 0);
    // The second save is deliberate: had it appended, the file would hold 6 frames and not 3.
    ASSERT_EQ(zvpSiSaveDataAsFramesToFile(h, path.c_str(), true), 0);
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(path.c_str()), 3u);
    // The frames come with a description file beside them, and a failed save has to leave both
    // unchanged.
    const std::string before = readText(path), beforeDesc = readText(path + ".dsc");
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            all.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to make the two
        // lists comparable.
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> namesBefore = names();
    // Writes past a bin and a half fail as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the save can report.
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    // Half of a three-bin file is about one and a half bins, so the first bin fits and the second
    // does not. The hard limit is left as it was, since an ordinary process could not raise it
    // again.
    const struct rlimit low {rlim_t(before.size() / 2), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const int rc = zvpSiSaveDataAsFramesToFile(h, path.c_str(), true);
    // The limit applies to the whole process, so it is lifted before any check can write output or
    // a later test a file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(readText(path), before);
    EXPECT_EQ(readText(path + ".dsc"), beforeDesc);
    EXPECT_EQ(core()->dataMgr()->frameCountInFile(path.c_str()), 3u);
    // Comparing the folder's names also catches a temporary file left behind by the failed save.
    EXPECT_EQ(names(), namesBefore) << "nothing of the failed save is left beside the old frames";
    zvpSiFree(h);
}

int main(int argc, char** argv)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/zvproc_silive_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    std::filesystem::create_directories(gDir + "/home");
    // The environment is set before the core is loaded, so that whatever it looks up there already
    // points into the folder.
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    // The simulated devices the tests look up by type; without one of them the tests that need it
    // fail.
    setenv("ZVSIMHW_DEVICES", "tpx3,mpx2,mpx3,kv", 1);
    if (chdir(gDir.c_str()) != 0)
        return 1;
    {
        // The block closes the stream, so the settings are completely written before the core is
        // told to read them.
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
            << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    }
    const std::string iniPath = gDir + "/zarvo.ini";
    // The first entry stands where a program name does in argv. The array points into iniPath,
    // which therefore has to stay alive during the load.
    const char* args[] = {"spectraltest", "-i", iniPath.c_str()};
    int result = 1;
    // The tests need the core, so they run only once it is loaded; otherwise the result stays 1
    // and the reason is printed.
    if (zvpLoadZarvoCore(ZV_REAL_CORE, 3, args) == 0) {
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        // Unloaded before the folder is removed, since the core's settings and logs are in there.
        zvpUnloadZarvoCore();
    } else {
        char text[256];
        zvpGetLastError(text, sizeof text);
        std::fprintf(stderr, "core not loaded: %s\n", text);
    }
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, so cleaning up
    // cannot change the test result.
    std::filesystem::remove_all(gDir, ignored);
    return result;
}
