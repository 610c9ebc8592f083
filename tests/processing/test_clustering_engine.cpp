// The clustering engine itself, for what the C functions cannot reach: replays of several
// files in one list (progress across them, a missing file in between) and the test for
// already calibrated clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clustering.h"
#include "procfixture.h"

namespace {

std::vector<uint8_t> t3pEvents(unsigned count)
{
    std::vector<uint8_t> bytes;
    for (unsigned n = 0; n < count; ++n) {
        uint8_t r[16] = {};
        const uint32_t index = (n * 4099u) % 65536u;
        const uint64_t toa = 1000 + 1000ull * n;
        const uint16_t tot = uint16_t(10 + n % 100);
        std::memcpy(r, &index, 4);
        std::memcpy(r + 4, &toa, 8);
        std::memcpy(r + 14, &tot, 2);
        bytes.insert(bytes.end(), r, r + 16);
    }
    return bytes;
}

} // namespace

TEST(ClusteringEngine, ProgressRunsAcrossTheFilesOfAList)
{
    proctest::TempDir dir;
    proctest::writeBytes(dir.file("a.t3p"), t3pEvents(2000));
    proctest::writeBytes(dir.file("b.t3p"), t3pEvents(3000));
    ModClustering::Clustering engine(nullptr, nullptr, "");
    std::vector<std::pair<bool, double>> progress;
    std::vector<std::pair<bool, std::string>> messages;
    size_t clusters = 0;
    engine.progressCallback = [&](bool finished, double percent) { progress.emplace_back(finished, percent); };
    engine.messageCallback = [&](bool isError, const char* text) { messages.emplace_back(isError, text); };
    engine.newClustersCallback = [&](t3cl::DoubleLinkedList<t3cl::Cluster>& list, uint64_t acq) {
        clusters += list.count;
        EXPECT_EQ(acq, 0u);
    };

    ASSERT_EQ(engine.replayData({dir.file("a.t3p"), dir.file("b.t3p")}, "", true), 0);
    EXPECT_EQ(clusters, 5000u);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], std::make_pair(false, 50.0));
    EXPECT_EQ(progress[1], std::make_pair(false, 100.0));
    EXPECT_EQ(progress[2], std::make_pair(true, 100.0));
    EXPECT_EQ(messages.size(), 2u);   // "Processing file ..." for each

    // A missing first file is reported and skipped; it adds nothing to the progress base.
    progress.clear();
    messages.clear();
    clusters = 0;
    ASSERT_EQ(engine.replayData({dir.file("none.t3p"), dir.file("b.t3p")}, "", true), 0);
    EXPECT_EQ(clusters, 3000u);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], std::make_pair(false, 50.0));
    EXPECT_EQ(progress[1], std::make_pair(true, 100.0));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], std::make_pair(true, "Can not read the file (" + dir.file("none.t3p") + ")."));
    EXPECT_FALSE(engine.isRunning());

    // An empty list does nothing at all.
    progress.clear();
    EXPECT_EQ(engine.replayData({}, "", true), 0);
    EXPECT_TRUE(progress.empty());
}

TEST(ClusteringEngine, CalibratedValuesAreToldByTheirFractions)
{
    t3cl::Tpx3Clusterer cl(256, 256);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    EXPECT_FALSE(ModClustering::Clustering::isClustersCalibrated(list));
    // 101 whole values, then a fraction that is not looked at.
    for (int c = 0; c < 3; ++c) {
        t3cl::Cluster* cluster = cl.createCluster();
        for (int p = 0; p < 40; ++p)
            cluster->insertAsLast(cl.createPixel(uint32_t(c * 300 + p), c * 40 + p < 101 ? 7.0f : 7.5f, 0));
        list.insertAsLast(cluster);
    }
    EXPECT_FALSE(ModClustering::Clustering::isClustersCalibrated(list));
    list.first->first->value = 3.25f;
    EXPECT_TRUE(ModClustering::Clustering::isClustersCalibrated(list));
    list.clear(true);
}
