// Clustering engines measuring live through the real core and the simulated hardware library:
// a Timepix3 device (data-driven events), a Medipix2/Timepix device (frames), a Medipix3
// device (no clustering mode) and a bias source (not a pixel device).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "procfixture.h"
#include "zv/IDev.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvproc.h"

namespace {

// Temporary folder set once in main, before any test runs. It holds the ini file, configs, logs
// and home, is the working folder of the process, and is removed at the end.
std::string gDir;

// Pass a null handle for errors of zvpClCreate, which returns no handle to ask when it fails. The
// text comes back as a copy, so a later call on the engine cannot change it.
std::string lastError(ZvpHandle h)
{
    char text[256];
    EXPECT_EQ(zvpClGetLastError(h, text, sizeof text), 0);
    return text;
}

// The index of the first device of a type in the core's list, -1 when there is none.
int deviceIndex(int type)
{
    // The position in this list is what zvpClCreate takes as its index. Note that -1 is accepted
    // there too: test_clustering_c.c gets a replay engine from it, so a handle that is not null
    // does not prove that the device was found.
    auto* core = static_cast<zv::IZarvo*>(zvpClGetIZarvo());
    zv::PtrList<zv::IDev*> list;
    core->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->deviceType() == type)
            return int(i);
    return -1;
}

// Records what an engine reports. Callbacks fill the vectors while the test thread reads them, so
// both sides take the lock; the two flags are atomic because they are used without it. The engine
// is given a bare pointer to this object, so it must outlive the run it is attached to. energies,
// sizes and acqs grow together, one entry per cluster, and share their index.
struct Live {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> messages;
    std::vector<std::pair<bool, double>> progress;
    std::vector<float> energies;
    std::vector<size_t> acqs;
    std::vector<uint16_t> sizes;
    // Filled just for batches of one cluster with size 65535, so its index matches sizes only
    // while every batch is of that kind. An entry of 0 means that the pixel values did not add up
    // to the energy.
    std::vector<size_t> pixelCounts;   // pixels behind each record of a one-cluster batch
    std::vector<int> started, finished;
    // When set, the first hand-over of clusters waits (at most 10 s) for release, as a slow
    // consumer would keep the processing thread.
    std::atomic<bool> holdFirst{false};
    std::atomic<bool> release{false};

    static Live* of(void* user) { return static_cast<Live*>(user); }
    static void onMessage(bool isError, const char* text, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->messages.emplace_back(isError, text);
    }
    static void onProgress(bool fin, double percent, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->progress.emplace_back(fin, percent);
    }
    static void onStarted(int i, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->started.push_back(i);
    }
    static void onFinished(int i, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->finished.push_back(i);
    }
    static void onClusters(const ZVPClusterWithPixels* c, size_t count, size_t acq, void* user)
    {
        Live* l = of(user);
        // exchange reads and clears the flag in one step, so a single call waits. The wait comes
        // before the lock is taken: the other callbacks can go on recording finished acquisitions
        // meanwhile, which the abort test depends on. The time limit keeps a failed test, which
        // never sets release, from hanging the engine.
        if (l->holdFirst.exchange(false)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!l->release.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> hold(l->lock);
        for (size_t i = 0; i < count; ++i) {
            l->energies.push_back(c[i].cluster.energy);
            l->sizes.push_back(c[i].cluster.size);
            l->acqs.push_back(acq);
        }
        // A full frame has 256 * 256 = 65536 pixels, one more than the 16-bit size can hold, so
        // its record says 65535. The loop below therefore runs to 65536 instead of using the size.
        if (count == 1 && c[0].cluster.size == 65535) {
            // The pixel array holds every pixel: distinct positions, values summing to the energy.
            std::vector<char> seen(65536, 0);
            double sum = 0;
            size_t n = 0;
            for (size_t k = 0; k < 65536; ++k) {
                const ZVPPixel& p = c[0].pixels[k];
                // The range checks come first because they guard the index: x = 3, y = 2 gives 2 *
                // 256 + 3 = 515. The increment yields the old value, so a position that appears
                // twice is counted once and n stays below 65536.
                if (p.x < 256 && p.y < 256 && !seen[p.y * 256 + p.x]++)
                    ++n;
                // Added up as double, since a float total could round along the way and miss the
                // energy.
                sum += p.value;
            }
            l->pixelCounts.push_back(sum == double(c[0].cluster.energy) ? n : 0);
        }
    }
    // Call it before starting a measurement. Tests that reuse an engine attach a new object for
    // each run, which replaces the pointers to the one that is gone.
    void attach(ZvpHandle h)
    {
        zvpClSetMessageCallback(h, onMessage, this);
        zvpClSetProgressCallback(h, onProgress, this);
        zvpClSetAcqStartedCallback(h, onStarted, this);
        zvpClSetAcqFinishedCallback(h, onFinished, this);
        zvpClSetNewClustersWithPixelsCallback(h, onClusters, this);
    }
    // Polls every 5 ms. The condition is called with the lock held, so it may read the vectors
    // directly but must not call finishedProgress, which would lock the same mutex again. The lock
    // is let go while sleeping so that callbacks can add their records.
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
    // Takes the lock itself; tests that already hold it count the entries in place instead.
    int finishedProgress()
    {
        std::lock_guard<std::mutex> hold(lock);
        return int(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.first; }));
    }
};

// The acquisition gave its 64 events, each a cluster of its own (called under the lock).
void expectAllEventsOf(const Live& live, size_t acq)
{
    // The trace adds the acquisition number to a failure message. A failed ASSERT below leaves
    // only this function, so the caller goes on with the next acquisition.
    SCOPED_TRACE(acq);
    std::vector<float> mine;
    for (size_t i = 0; i < live.acqs.size(); ++i)
        if (live.acqs[i] == acq)
            mine.push_back(live.energies[i]);
    // Clusters may come in any order, so the energies are sorted before they are compared with the
    // expected 10, 11 ... 73.
    std::sort(mine.begin(), mine.end());
    ASSERT_EQ(mine.size(), 64u);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(mine[i], float(10 + i));
}

// An error code from zvpClIsRunning also ends the loop, but only a final 0 counts as idle, so both
// a timeout and an invalid handle give false.
bool waitIdle(ZvpHandle h, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (zvpClIsRunning(h) == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return zvpClIsRunning(h) == 0;
}

} // namespace

TEST(ClusteringLive, CreateChecksTheDeviceIndexAndKind)
{
    auto* core = static_cast<zv::IZarvo*>(zvpClGetIZarvo());
    ASSERT_NE(core, nullptr);
    // Valid indices end at the device count minus one, so the count itself is the first one out of
    // range. The bias source below has a valid index and is refused for its kind, with a different
    // message.
    EXPECT_EQ(zvpClCreate(int(core->deviceCount())), nullptr);
    EXPECT_EQ(lastError(nullptr), "Invalid device index.");
    const int kv = deviceIndex(ZV_DEVTYPE_HVSOURCE);
    ASSERT_GE(kv, 0);
    EXPECT_EQ(zvpClCreate(kv), nullptr);
    EXPECT_EQ(lastError(nullptr), "Unexpected error");
}

TEST(ClusteringLive, EachTimepix3AcquisitionGivesItsEventsOnce)
{
    const int index = deviceIndex(ZV_DEVTYPE_TPX3);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpClCreate(index);
    ASSERT_NE(h, nullptr);
    // The second run uses the same engine with a new record. Its acquisitions must be numbered
    // from 0 again, and an empty output path must start just as a null one does.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Live live;
        live.attach(h);
        // A run that ends by its measurement time clusters every event it took: an abort
        // would drop what the processing thread had not reached yet.
        ASSERT_EQ(zvpClStartMeasurement(h, 0.001, 1.0, run ? "" : nullptr), 0);
        // These calls need the one-second measurement to be still going. Starting and replaying
        // are refused with different codes, and the counts further down show that the refusals did
        // not disturb the run.
        EXPECT_EQ(zvpClStartMeasurement(h, 0.001, 0, nullptr), -104);
        EXPECT_EQ(lastError(h), "Engine is running.");
        EXPECT_EQ(zvpClReplayData(h, "x.t3pa", nullptr, true), -101);
        ASSERT_TRUE(waitIdle(h));
        std::lock_guard<std::mutex> hold(live.lock);
        std::string said;
        for (auto& m : live.messages)
            said += (m.first ? "error: " : "") + m.second + "\n";
        ASSERT_GE(live.finished.size(), 1u) << said;
        // An exact total: with 5 finished acquisitions there must be 320 clusters, so none may
        // belong to an acquisition that was not reported as finished.
        ASSERT_EQ(live.acqs.size(), 64 * live.finished.size());
        // Every acquisition: its 64 events, each a cluster of its own.
        for (size_t acq = 0; acq < live.finished.size(); ++acq)
            expectAllEventsOf(live, acq);
        for (size_t i = 0; i < live.finished.size(); ++i) {
            EXPECT_EQ(live.finished[i], int(i));
            EXPECT_EQ(live.started[i], int(i));
        }
        ASSERT_FALSE(live.progress.empty());
        EXPECT_EQ(live.progress.back(), std::make_pair(true, 100.0));
        EXPECT_EQ(std::count_if(live.progress.begin(), live.progress.end(), [](auto& p) { return p.first; }), 1);
        // The refused starts are the only failures.
        for (auto& m : live.messages)
            EXPECT_TRUE(!m.first || m.second == "Engine is running.") << m.second;
    }
    // The simulated device holds no calibration: its code, and none is kept.
    EXPECT_LT(zvpClLoadCalibrationFromDevice(h), 0);
    zvpClFree(h);
}

TEST(ClusteringLive, Timepix3WithoutMeasurementTimeRunsUntilAborted)
{
    ZvpHandle h = zvpClCreate(deviceIndex(ZV_DEVTYPE_TPX3));
    ASSERT_NE(h, nullptr);
    Live live;
    live.attach(h);
    // A measurement time of 0 sets no end, so the engine must still be running after three
    // acquisitions and stops only by the abort.
    ASSERT_EQ(zvpClStartMeasurement(h, 0.01, 0, nullptr), 0);
    ASSERT_TRUE(live.waitFor([&] { return live.finished.size() >= 3; }));
    EXPECT_EQ(zvpClIsRunning(h), 1);
    EXPECT_EQ(zvpClAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    std::unique_lock<std::mutex> hold(live.lock);
    for (auto& p : live.progress)
        EXPECT_EQ(p.second, 100.0);
    EXPECT_EQ(std::count_if(live.progress.begin(), live.progress.end(), [](auto& p) { return p.first; }), 1);
    for (auto& m : live.messages)
        EXPECT_FALSE(m.first) << m.second;
    for (size_t i = 0; i < live.finished.size(); ++i)
        EXPECT_EQ(live.finished[i], int(i));
    // Unlocked before the engine is freed: a callback made during the shutdown would wait for this
    // lock while the free waits for the callback.
    hold.unlock();
    zvpClFree(h);
}

// An abort ends the run but hands over what was taken before it: every acquisition that had
// finished gives all its events, also those the processing thread had not reached yet.
TEST(ClusteringLive, AbortKeepsTheEventsOfFinishedAcquisitions)
{
    ZvpHandle h = zvpClCreate(deviceIndex(ZV_DEVTYPE_TPX3));
    ASSERT_NE(h, nullptr);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Live live;
        live.attach(h);
        // The consumer keeps the processing thread with the first acquisition's clusters until
        // the abort: the later acquisitions are still waiting when it comes.
        live.holdFirst = true;
        ASSERT_EQ(zvpClStartMeasurement(h, 0.001, 0, nullptr), 0);
        size_t finishedBefore = 0;
        // The condition stores the count under the lock, so finishedBefore covers only
        // acquisitions reported before the abort. The rounds wait for at least 2, 3 and 4 of them,
        // leaving a longer queue each time.
        ASSERT_TRUE(live.waitFor([&] {
            finishedBefore = live.finished.size();
            return finishedBefore >= size_t(2 + round);
        }));
        // The abort must come before the release. The other way round, the processing thread could
        // work through the queue first and the test would prove nothing.
        EXPECT_EQ(zvpClAbort(h), 0);
        live.release = true;
        ASSERT_TRUE(waitIdle(h));
        std::lock_guard<std::mutex> hold(live.lock);
        ASSERT_GE(live.finished.size(), finishedBefore);
        for (size_t acq = 0; acq < finishedBefore; ++acq)
            expectAllEventsOf(live, acq);
        // The acquisitions after them (finished or cut short by the abort) give each event at
        // most once.
        for (size_t i = 0; i < live.acqs.size(); ++i)
            EXPECT_LE(live.acqs[i], live.finished.size()) << i;
        // One acquisition may be cut short and still give some of its events. With 4 finished, the
        // limit is 64 * 5 = 320 clusters, and the highest index allowed is 4.
        EXPECT_LE(live.acqs.size(), 64 * (live.finished.size() + 1));
        EXPECT_EQ(std::count_if(live.progress.begin(), live.progress.end(), [](auto& p) { return p.first; }), 1);
    }
    zvpClFree(h);
}

TEST(ClusteringLive, FreeingARunningTimepix3EngineStopsIt)
{
    ZvpHandle h = zvpClCreate(deviceIndex(ZV_DEVTYPE_TPX3));
    Live live;
    live.attach(h);
    ASSERT_EQ(zvpClStartMeasurement(h, 0.01, 0, nullptr), 0);
    ASSERT_TRUE(live.waitFor([&] { return !live.finished.empty(); }));
    EXPECT_EQ(zvpClFree(h), 0);
    size_t seen;
    {
        std::lock_guard<std::mutex> hold(live.lock);
        // Counted after the free has returned. The pause that follows is as long as ten
        // acquisitions, so an engine still at work would raise the number.
        seen = live.finished.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::unique_lock<std::mutex> hold(live.lock);
    EXPECT_EQ(live.finished.size(), seen);
    hold.unlock();
    // The device is free again for a new engine.
    ZvpHandle again = zvpClCreate(deviceIndex(ZV_DEVTYPE_TPX3));
    Live next;
    next.attach(again);
    ASSERT_EQ(zvpClStartMeasurement(again, 0.001, 0, nullptr), 0);
    EXPECT_TRUE(next.waitFor([&] { return next.energies.size() >= 64; }));
    zvpClAbort(again);
    EXPECT_TRUE(waitIdle(again));
    zvpClFree(again);
}

TEST(ClusteringLive, Medipix2FramesAreWholeClustersWithAllPixels)
{
    const int index = deviceIndex(ZV_DEVTYPE_MPX2);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpClCreate(index);
    ASSERT_NE(h, nullptr);
    Live live;
    live.attach(h);
    EXPECT_EQ(zvpClMaskPixel(h, 5, false), 0);
    EXPECT_EQ(zvpClMaskNoisyPixels(h), 0);
    ASSERT_EQ(zvpClStartMeasurement(h, 0.01, 0, nullptr), 0) << lastError(h);
    ASSERT_TRUE(live.waitFor([&] { return live.started.size() >= 3; }));
    EXPECT_EQ(zvpClAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    std::unique_lock<std::mutex> hold(live.lock);
    ASSERT_GE(live.finished.size(), 3u);
    ASSERT_GE(live.sizes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(live.finished[i], int(i));
        // Frame measurements number the starts one ahead: the first start reported is 1, while the
        // first finish is 0. Timepix3 runs report both from 0.
        EXPECT_EQ(live.started[i], int(i + 1));
        EXPECT_EQ(live.sizes[i], 65535);
        EXPECT_EQ(live.pixelCounts[i], 65536u);
    }
    EXPECT_GE(std::count_if(live.progress.begin(), live.progress.end(), [](auto& p) { return p.first; }), 1);
    hold.unlock();
    zvpClFree(h);
}

TEST(ClusteringLive, Medipix3StartsNothingAndRunsUntilAborted)
{
    const int index = deviceIndex(ZV_DEVTYPE_MPX3);
    ASSERT_GE(index, 0);
    ZvpHandle h = zvpClCreate(index);
    Live live;
    live.attach(h);
    EXPECT_EQ(zvpClLoadCalibrationFromDevice(h), -2);
    // The start succeeds, yet the measurement time of 10 ms does not end the run: the engine is
    // still running after 50 ms, without any clusters, until the abort.
    ASSERT_EQ(zvpClStartMeasurement(h, 0.01, 0.01, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zvpClIsRunning(h), 1);
    EXPECT_TRUE(live.energies.empty());
    EXPECT_EQ(zvpClAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    EXPECT_EQ(live.finishedProgress(), 1);
    zvpClFree(h);
}

TEST(ClusteringLive, FailedAcquisitionsAndRefusedStarts)
{
    // An output folder that cannot be made fails the Timepix3 acquisition: reported once, and
    // the measurement ends.
    ZvpHandle t = zvpClCreate(deviceIndex(ZV_DEVTYPE_TPX3));
    {
        Live live;
        live.attach(t);
        // The start itself returns 0, because this failure shows up only once the acquisition
        // runs; it arrives through the message callback.
        ASSERT_EQ(zvpClStartMeasurement(t, 0.01, 0, "/proc/none/x.t3pa"), 0);
        ASSERT_TRUE(waitIdle(t));
        std::lock_guard<std::mutex> hold(live.lock);
        ASSERT_EQ(live.messages.size(), 1u);
        EXPECT_TRUE(live.messages[0].first);
        // rfind with position 0 looks only at the beginning of the text, so a result of 0 means
        // that it starts with this prefix. The code after the minus sign is left open.
        EXPECT_EQ(live.messages[0].second.rfind("Acquisition failed: (rc=-", 0), 0u) << live.messages[0].second;
        EXPECT_NE(live.messages[0].second.find("/proc/none"), std::string::npos) << live.messages[0].second;
        EXPECT_EQ(std::count_if(live.progress.begin(), live.progress.end(), [](auto& p) { return p.first; }), 1);
    }
    {
        // Aborted before the failure: nothing reported.
        Live live;
        live.attach(t);
        ASSERT_EQ(zvpClStartMeasurement(t, 0.01, 0, "/proc/none/x.t3pa"), 0);
        EXPECT_EQ(zvpClAbort(t), 0);
        ASSERT_TRUE(waitIdle(t));
        std::lock_guard<std::mutex> hold(live.lock);
        // The streamed text is evaluated only when the check fails, so messages[0] is not touched
        // while the list is empty.
        EXPECT_TRUE(live.messages.empty()) << live.messages[0].second;
    }
    zvpClFree(t);

    // A frame measurement the device refuses leaves the engine idle with the device's reason.
    ZvpHandle m = zvpClCreate(deviceIndex(ZV_DEVTYPE_MPX2));
    Live live;
    live.attach(m);
    // Unlike the Timepix3 failure above, a negative acquisition time is refused by the start call.
    // The code is the same -104 as for a running engine, so the error text has to tell the two
    // apart.
    EXPECT_EQ(zvpClStartMeasurement(m, -1, 0, nullptr), -104);
    EXPECT_EQ(lastError(m).rfind("Cannot start measurement: (rc=-", 0), 0u) << lastError(m);
    EXPECT_NE(lastError(m).find("Acquisition Time"), std::string::npos) << lastError(m);
    EXPECT_EQ(zvpClIsRunning(m), 0);
    // It can start again at once.
    ASSERT_EQ(zvpClStartMeasurement(m, 0.01, 0, nullptr), 0);
    EXPECT_TRUE(live.waitFor([&] { return !live.sizes.empty(); }));
    zvpClAbort(m);
    EXPECT_TRUE(waitIdle(m));
    zvpClFree(m);
}

int main(int argc, char** argv)
{
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/zvproc_live_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    std::filesystem::create_directories(gDir + "/home");
    // The environment is set before the core is loaded. The device list names the four kinds that
    // the tests look up by type.
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    setenv("ZVSIMHW_DEVICES", "tpx3,mpx2,mpx3,kv", 1);
    if (chdir(gDir.c_str()) != 0)
        return 1;
    {
        // The block closes the stream, so the file is completely written before the core is given
        // its path.
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
            << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    }
    const std::string iniPath = gDir + "/zarvo.ini";
    const char* args[] = {"clustertest", "-i", iniPath.c_str()};
    // Stays 1 when the core cannot be loaded, so that a run without any tests counts as failed.
    int result = 1;
    if (zvpLoadZarvoCore(ZV_REAL_CORE, 3, args) == 0) {
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        zvpUnloadZarvoCore();
    } else {
        char text[256];
        zvpGetLastError(text, sizeof text);
        std::fprintf(stderr, "core not loaded: %s\n", text);
    }
    // With an error code, remove_all reports a failure instead of throwing, so a cleanup problem
    // cannot replace the test result.
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
    return result;
}
