// The spectral-imaging engine compiled into the test: the cluster analysis on clusters of the
// test's making, the sub-pixel correction, the batch split and noisy-pixel rule of the
// acquisition part, replays of several files and concurrent deliveries of clusters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "huescan.h"
#include "procfixture.h"
#include "replayfixture.h"

using ModHuescan::ClusterList;
using ModHuescan::Huescan;
using proctest::kT3paHeader;
using proctest::readText;
using proctest::t3paRow;
using proctest::TempDir;
using proctest::writeText;

namespace {

struct Hit {
    uint32_t index;
    float value;
    double toa;
};

// Clusters of the hits through a clusterer of the given size; hits far apart in time or
// space make clusters of their own.
void clustersOf(t3cl::Tpx3Clusterer& clusterer, const std::vector<Hit>& hits)
{
    std::vector<t3cl::Tpx3Pixel> records(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        records[i].index = hits[i].index;
        records[i].value = hits[i].value;
        records[i].toa = hits[i].toa;
    }
    clusterer.addPixelsArrayAndProcess(records.data(), records.size(), true);
}

bool waitIdle(Huescan& e, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (e.isRunning() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !e.isRunning();
}

} // namespace

TEST(SpectralBatches, SplitAmongClusterThreads)
{
    const struct {
        uint64_t events, threads;
        std::vector<uint64_t> parts;
    } cases[] = {
        {1000003, 8, {125000, 125000, 125000, 125000, 125000, 125000, 125000, 125003}},
        {400000, 8, {400000}},
        {499999, 8, {499999}},
        {500000, 8, {62500, 62500, 62500, 62500, 62500, 62500, 62500, 62500}},
        {0, 8, {0}},
        {2000000, 1, {2000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        EXPECT_EQ(ModHuescan::splitBatch(c.events, c.threads), c.parts);
    }
}

TEST(SpectralBatches, NoisyPixelsAboveTenTimesTheMeanHitCount)
{
    // 100 pixels hit: one 5000 times, the others 10 times each: mean 59.9, threshold 599.
    std::vector<zv::_Tpx3Pixel> events;
    for (uint32_t p = 0; p < 100; ++p)
        for (int k = 0; k < (p == 42 ? 5000 : 10); ++k)
            events.push_back(zv::_Tpx3Pixel{double(k), 1.0f, p * 7});
    // Events off the matrix are not counted.
    events.push_back(zv::_Tpx3Pixel{0, 1.0f, 70000});
    double threshold = 0;
    const std::vector<uint32_t> noisy = ModHuescan::noisyPixels(events.data(), events.size(), 65536, 10, &threshold);
    EXPECT_DOUBLE_EQ(threshold, 599.0);
    EXPECT_EQ(noisy, std::vector<uint32_t>{42 * 7});
    // Exactly at the threshold is not noisy; nothing hit masks nothing.
    std::vector<zv::_Tpx3Pixel> even(10, zv::_Tpx3Pixel{0, 1.0f, 3});
    EXPECT_TRUE(ModHuescan::noisyPixels(even.data(), even.size(), 65536, 1).empty());
    EXPECT_TRUE(ModHuescan::noisyPixels(events.data(), 0, 65536, 10, &threshold).empty());
    EXPECT_EQ(threshold, 0.0);
    std::vector<zv::_Tpx3Pixel> off(5, zv::_Tpx3Pixel{0, 1.0f, 99999});
    EXPECT_TRUE(ModHuescan::noisyPixels(off.data(), off.size(), 65536, 10).empty());
}

TEST(SpectralBatches, HitRateDecidesWhetherAMeasurementIsPossible)
{
    ModHuescan::Acquisition acq(nullptr, nullptr, nullptr);
    EXPECT_FALSE(acq.measurementPossibleAt(20000000.0));
    EXPECT_TRUE(acq.measurementPossibleAt(5000000.0));
    EXPECT_TRUE(acq.measurementPossibleAt(10000000.0));
    // Without a Timepix3 device there is no hit rate to worry about.
    EXPECT_TRUE(acq.isMeasurementPossible());
    std::string why;
    EXPECT_EQ(acq.startMeasurement(1, 1, "", true, true, &why), -104);
    EXPECT_EQ(why, "Cannot start measurement: No device.");
    EXPECT_FALSE(acq.isRunning());
}

TEST(SpectralAnalysis, ClustersLandInBinsAndSumFrames)
{
    Huescan e(nullptr, nullptr, "");
    ASSERT_TRUE(e.prepareData());
    t3cl::Tpx3Clusterer clusterer(512, 512);
    // A two-pixel cluster of energy 30 centred between (10, 5) and (11, 5); one of energy 12
    // at (200, 100); one beyond a 256-pixel matrix; one whose stored energy is negative.
    clustersOf(clusterer, {{5 * 512 + 10, 15, 1000},
                           {5 * 512 + 11, 15, 1000},
                           {100 * 512 + 200, 12, 5000},
                           {10 * 512 + 300, 20, 9000},
                           {50 * 512 + 50, 20, 20000}});
    ASSERT_EQ(clusterer.finishedClusters.count, 4u);
    // The clusterer's indexes are of a 512-wide matrix: convert them into the engine's 256.
    for (t3cl::Cluster* c = clusterer.finishedClusters.first; c; c = c->next)
        for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
            p->index = uint32_t(p->y) * 256 + p->x;
    clusterer.finishedClusters.last->volume = -1;
    e.analyzeClusters(clusterer.finishedClusters);
    EXPECT_EQ(clusterer.finishedClusters.count, 0u);

    EXPECT_EQ(std::accumulate(e.spectGlbClVolume.data, e.spectGlbClVolume.data + 500, 0u), 2u);
    EXPECT_EQ(e.spectGlbClVolume.data[3], 1u);
    EXPECT_EQ(e.spectGlbClVolume.data[1], 1u);
    // Centroid (10.5, 5): the pixel (11, 5) (rounded up) and the sub-pixel cell (42, 20).
    const uint64_t pixels = 256 * 256;
    EXPECT_EQ(e.spectConstVolCount.data[3 * pixels + 5 * 256 + 11], 1u);
    EXPECT_EQ(e.spectConstVolCount.data[1 * pixels + 100 * 256 + 200], 1u);
    EXPECT_EQ(std::accumulate(e.spectConstVolCount.data, e.spectConstVolCount.data + e.spectConstVolCount.size, 0ull),
              2ull);
    EXPECT_EQ(e.sumFrame.data[20 * 1024 + 42], 1u);
    EXPECT_EQ(e.sumFrameReal.data[5 * 256 + 10], 1u);
    EXPECT_EQ(e.sumFrameReal.data[100 * 256 + 200], 1u);
    EXPECT_DOUBLE_EQ(e.meanSumFrameCount, 2.0 / 65536);
}

TEST(SpectralAnalysis, FluorescencePairsMergeWhenAsked)
{
    TempDir dir;
    // A fluorescence cluster (energy 25) three pixels from a cluster of energy 60 at the same
    // time: merged into one of 85 when the correction is on.
    writeText(dir.file("pair.t3pa"), std::string(kT3paHeader) + t3paRow(0, 20 * 256 + 20, 1000, 60, 0) +
                                         t3paRow(1, 20 * 256 + 23, 1000, 25, 0));
    for (bool correct : {false, true}) {
        SCOPED_TRACE(correct);
        Huescan e(nullptr, nullptr, "");
        ASSERT_EQ(e.setMeasParams(0, 5000, 10.0, true, true, correct), 0);
        ASSERT_EQ(e.replayData({dir.file("pair.t3pa")}, ""), 0);
        ASSERT_TRUE(waitIdle(e));
        if (correct) {
            EXPECT_EQ(e.spectGlbClVolume.data[9], 1u);   // 85 / 10 + 0.5
            EXPECT_EQ(std::accumulate(e.spectGlbClVolume.data, e.spectGlbClVolume.data + 500, 0u), 1u);
        } else {
            EXPECT_EQ(e.spectGlbClVolume.data[6], 1u);
            EXPECT_EQ(e.spectGlbClVolume.data[3], 1u);
        }
    }
}

TEST(SpectralAnalysis, SubPixelCorrection)
{
    // Factor 1: nothing; a mean below one count per cell: nothing.
    std::vector<double> one = {5, 7};
    Huescan::doSubPixelCorrection(one.data(), 2, 1, 1);
    EXPECT_EQ(one, (std::vector<double>{5, 7}));
    std::vector<double> sparse(16, 0.0);
    sparse[3] = 15;   // mean 15 / 16 < 1
    Huescan::doSubPixelCorrection(sparse.data(), 2, 2, 2);
    EXPECT_EQ(sparse[3], 15.0);

    // 2 x 2 pixels at factor 2: the cells at (even, even) count twice as much as the others,
    // which a correction evens out; a position of the pattern that never counted stays 0.
    std::vector<double> data(16, 0.0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            data[r * 4 + c] = (r % 2 == 0 && c % 2 == 0) ? 8 : (r % 2 == 1 && c % 2 == 1) ? 0 : 4;
    Huescan::doSubPixelCorrection(data.data(), 2, 2, 2);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(r * 4 + c);
            EXPECT_EQ(data[r * 4 + c], (r % 2 == 1 && c % 2 == 1) ? 0.0 : 8.0);
            EXPECT_FALSE(std::isnan(data[r * 4 + c]));
        }
}

TEST(SpectralAnalysis, NormalisedRangeScalesEachBinByItsOwnMean)
{
    Huescan e(nullptr, nullptr, "");
    e.width = 2;
    e.height = 1;
    ASSERT_TRUE(e.prepareData());
    // Pixel 0: 2 counts in bin 1, 1 in bin 2; pixel 1: 2 counts in bin 2. Sum frames: 3 and 2.
    const uint64_t pixels = 2;
    e.spectConstVolCount.data[1 * pixels + 0] = 2;
    e.spectConstVolCount.data[2 * pixels + 0] = 1;
    e.spectConstVolCount.data[2 * pixels + 1] = 2;
    e.spectGlbClVolume.data[1] = 2;
    e.spectGlbClVolume.data[2] = 3;
    e.sumFrameReal.data[0] = 3;
    e.sumFrameReal.data[1] = 2;
    e.meanSumFrameCount = 2.5;
    double* frame = nullptr;
    size_t w = 0, h = 0;
    ASSERT_EQ(e.getFrameForEnergyRange(1, 2, true, &frame, &w, &h), 0);
    ASSERT_EQ(w, 2u);
    const double eff0 = 3 / 2.5, eff1 = 2 / 2.5, m1 = 2 / 2.0, m2 = 3 / 2.0;
    EXPECT_DOUBLE_EQ(frame[0], 2 / eff0 / m1 + 1 / eff0 / m2);
    EXPECT_DOUBLE_EQ(frame[1], 2 / eff1 / m2);
    // The same as the single-bin frames added up.
    double* single = nullptr;
    ASSERT_EQ(e.getFrameForEnergy(1, false, true, 1, &single, &w, &h, true), 0);
    const double a0 = single[0], a1 = single[1];
    ASSERT_EQ(e.getFrameForEnergy(2, false, true, 1, &single, &w, &h, true), 0);
    const double b0 = single[0], b1 = single[1];
    // Every frame function writes the one result frame.
    ASSERT_EQ(e.getFrameForEnergyRange(1, 2, true, &frame, &w, &h), 0);
    EXPECT_EQ(frame, single);
    EXPECT_DOUBLE_EQ(frame[0], a0 + b0);
    EXPECT_DOUBLE_EQ(frame[1], a1 + b1);
    // checkWidthHeight tells the size a frame of a kind has.
    size_t cw = 2, ch = 1;
    EXPECT_TRUE(e.checkWidthHeight(false, 1, &cw, &ch));
    EXPECT_FALSE(e.checkWidthHeight(true, 3, &cw, &ch));
    EXPECT_EQ(cw, 8u);
    EXPECT_EQ(ch, 4u);
    EXPECT_FALSE(e.checkWidthHeight(true, 3, nullptr, &ch));
}

TEST(SpectralReplay, ThreeFilesReportAThirdAfterTheFirst)
{
    TempDir dir;
    const std::string rows = std::string(kT3paHeader) + t3paRow(0, 258, 1000, 10, 0);
    for (const char* name : {"a.t3pa", "b.t3pa", "c.t3pa"})
        writeText(dir.file(name), rows);
    Huescan e(nullptr, nullptr, "");
    std::mutex lock;
    std::vector<std::pair<bool, double>> progress;
    std::vector<std::string> notes;
    e.progressCallback = [&](bool finished, double percent) {
        std::lock_guard<std::mutex> hold(lock);
        progress.emplace_back(finished, percent);
    };
    e.messageCallback = [&](bool, const char* text) {
        std::lock_guard<std::mutex> hold(lock);
        notes.push_back(text);
    };
    EXPECT_EQ(e.replayData({}, ""), 0);
    EXPECT_FALSE(e.isRunning());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        progress.clear();
        notes.clear();
        ASSERT_EQ(e.replayData({dir.file("a.t3pa"), dir.file("b.t3pa"), dir.file("c.t3pa")}, ""), 0);
        ASSERT_TRUE(waitIdle(e));
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_EQ(progress.size(), 4u);
        EXPECT_NEAR(progress[0].second, 100.0 / 3, 1e-9);
        EXPECT_NEAR(progress[1].second, 200.0 / 3, 1e-9);
        EXPECT_NEAR(progress[2].second, 100.0, 1e-9);
        EXPECT_EQ(progress[3], std::make_pair(true, 100.0));
        ASSERT_EQ(notes.size(), 3u);
        EXPECT_EQ(notes[1], "Processing file " + dir.file("b.t3pa") + "...");
        // The results of this run only: three clusters.
        EXPECT_EQ(e.spectGlbClVolume.data[1], 3u);
    }
}

TEST(SpectralAnalysis, ConcurrentBatchesShareOneClusterLog)
{
    TempDir dir;
    Huescan e(nullptr, nullptr, "");
    ASSERT_TRUE(e.prepareData());
    // The output path is set by a replay of nothing that counts: a file of no known kind.
    writeText(dir.file("none.xyz"), "");
    ASSERT_EQ(e.replayData({dir.file("none.xyz")}, dir.file("out.clog")), 0);
    ASSERT_TRUE(waitIdle(e));
    constexpr int kThreads = 8, kBatches = 20, kPerBatch = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            t3cl::Tpx3Clusterer clusterer(256, 256);
            for (int b = 0; b < kBatches; ++b) {
                std::vector<Hit> hits;
                for (int k = 0; k < kPerBatch; ++k)
                    hits.push_back({uint32_t((t * 31 + k * 257) % 65536), 10.0f, 1000.0 * (b * kPerBatch + k)});
                clustersOf(clusterer, hits);
                // Frame data: one cluster-log frame per batch.
                e.newMeasurementClusters(clusterer.finishedClusters, 1.0, 0.0);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(e.spectGlbClVolume.data[1], unsigned(kThreads * kBatches * kPerBatch));
    const std::string log = readText(dir.file("out.clog"));
    // Every frame header once, numbered 0 to 159, and every cluster whole.
    for (int f = 0; f < kThreads * kBatches; ++f)
        EXPECT_NE(log.find("Frame " + std::to_string(f) + " ("), std::string::npos) << f;
    EXPECT_EQ(std::count(log.begin(), log.end(), '['), kThreads * kBatches * kPerBatch);
    EXPECT_EQ(std::count(log.begin(), log.end(), ']'), kThreads * kBatches * kPerBatch);
}

int main(int argc, char** argv)
{
    TempDir work;
    if (work.path().empty() || chdir(work.path().c_str()) != 0)
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
