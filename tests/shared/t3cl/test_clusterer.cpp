// The clusterer's rules on small hand-made streams and frames, its bad-input handling, its
// pools and abort from a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "hitstream.h"
#include "tpx3clusterer.h"

using t3cl::Cluster;
using t3cl::Tpx3Clusterer;
using t3cl::Tpx3Pixel;

namespace {

constexpr uint32_t W = 16;

zv::_Tpx3Pixel hit(uint32_t x, uint32_t y, double toa, float value = 10)
{
    return {toa, value, y * W + x};
}

// The finished clusters as lists of matrix indices, in list order.
std::vector<std::vector<uint32_t>> finished(Tpx3Clusterer& cl)
{
    std::vector<std::vector<uint32_t>> out;
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next) {
        out.emplace_back();
        for (Tpx3Pixel* p = c->first; p; p = p->next)
            out.back().push_back(p->index);
    }
    return out;
}

std::vector<std::vector<uint32_t>> clusterAll(std::vector<zv::_Tpx3Pixel> hits)
{
    Tpx3Clusterer cl(W, W);
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), true);
    return finished(cl);
}

size_t pixelsInUse(Tpx3Clusterer& cl)
{
    return cl.pixelPool.blocks.size() * cl.pixelPool.poolSize - cl.pixelPool.freeCount();
}

TEST(T3clClusterer, NeighboursAndTimeWindowDecideMembership)
{
    struct Case {
        const char* name;
        std::vector<zv::_Tpx3Pixel> hits;
        std::vector<std::vector<uint32_t>> clusters;
    };
    const Case cases[] = {
        {"diagonal neighbours join", {hit(3, 3, 100), hit(4, 4, 110)}, {{3 * W + 3, 4 * W + 4}}},
        {"a gap of one pixel splits", {hit(3, 3, 100), hit(5, 3, 110)}, {{3 * W + 3}, {3 * W + 5}}},
        {"250 ns after the touching cluster joins", {hit(3, 3, 1000), hit(4, 3, 1250)}, {{3 * W + 3, 3 * W + 4}}},
        {"251 ns after starts a new cluster", {hit(3, 3, 1000), hit(4, 3, 1251)}, {{3 * W + 3}, {3 * W + 4}}},
        {"the window runs from the latest pixel",
         {hit(3, 3, 1000), hit(4, 3, 1200), hit(5, 3, 1440)},
         {{3 * W + 3, 3 * W + 4, 3 * W + 5}}},
        {"the same pixel 100 ns later never joins", {hit(3, 3, 1000), hit(3, 3, 1100)}, {{3 * W + 3}, {3 * W + 3}}},
        {"a hit on a taken pixel finishes older clusters first",
         {hit(10, 10, 1000), hit(3, 3, 1010), hit(3, 3, 1020)},
         {{10 * W + 10}, {3 * W + 3}, {3 * W + 3}}},
        {"a hit bridging two clusters merges them",
         {hit(2, 2, 1000), hit(4, 2, 1001), hit(3, 2, 1002)},
         {{2 * W + 2, 2 * W + 4, 2 * W + 3}}},
        {"hits at the matrix corners and edges",
         {hit(0, 0, 5), hit(W - 1, W - 1, 6), hit(W - 1, 0, 7), hit(0, W - 1, 8), hit(1, 1, 9)},
         {{0, W + 1}, {W * W - 1}, {W - 1}, {(W - 1) * W}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(clusterAll(tc.hits), tc.clusters);
    }
}

TEST(T3clClusterer, MergeKeepsTheLargerClusterAndTheTimeOrder)
{
    // Three pixels on the left, five on the right, then one hit touching both.
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> hits = {
        hit(2, 5, 1000), hit(5, 5, 1001), hit(2, 6, 1002), hit(6, 5, 1003), hit(2, 7, 1004),
        hit(6, 6, 1005), hit(6, 7, 1006), hit(5, 6, 1007), hit(3, 6, 1030), hit(4, 6, 1020),
    };
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), true);
    ASSERT_EQ(cl.finishedClusters.count, 1u);
    Cluster* c = cl.finishedClusters.first;
    EXPECT_EQ(c->count, 10u);
    double prev = 0;
    size_t n = 0;
    for (Tpx3Pixel* p = c->first; p; p = p->next, ++n) {
        EXPECT_GE(p->toa, prev);
        EXPECT_EQ(p->list, c);
        prev = p->toa;
    }
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(c->minToa, 1000);
    EXPECT_EQ(c->maxToa, 1030);

    // The pieces directly: the larger absorbs the smaller, and minToa/maxToa follow the pixels.
    Tpx3Clusterer raw(W, W);
    Cluster* small = raw.createCluster();
    Cluster* large = raw.createCluster();
    for (double t : {10.0, 30.0, 50.0})
        small->insertAsLast(raw.createPixel(1, 1, t));
    for (double t : {20.0, 30.0, 40.0, 60.0, 70.0})
        large->insertAsLast(raw.createPixel(2, 1, t));
    large->movePixelsAndSort(small);
    std::vector<std::pair<double, uint32_t>> order;
    for (Tpx3Pixel* p = large->first; p; p = p->next)
        order.push_back({p->toa, p->index});
    const std::vector<std::pair<double, uint32_t>> want = {{10, 1}, {20, 2}, {30, 1}, {30, 2}, {40, 2},
                                                           {50, 1}, {60, 2}, {70, 2}};
    EXPECT_EQ(order, want);
    EXPECT_EQ(large->minToa, 10);
    EXPECT_EQ(large->maxToa, 70);
    EXPECT_EQ(large->last->next, nullptr);
    EXPECT_EQ(small->count, 0u);
    small->destroy();
    large->destroy();
}

TEST(T3clClusterer, FramesGiveTheirConnectedComponents)
{
    // 1 1 . . 2      row 0
    // . 1 . . 2      row 1
    // . . 1 . .      row 2   (diagonal joins)
    // 3 . -5 . .     row 3   (negative values join nothing)
    // . 3 . . 4      row 4
    const int w = 5;
    std::vector<short> frame(25, 0);
    for (int i : {0, 1, 6, 12, 4, 9, 15, 21, 24})
        frame[size_t(i)] = 7;
    frame[17] = -5;
    Tpx3Clusterer cl(w, w);
    cl.addFrameAndProcess(frame.data(), frame.size());
    std::vector<std::vector<uint32_t>> got = finished(cl);
    std::sort(got.begin(), got.end());
    const std::vector<std::vector<uint32_t>> want = {{0, 1, 6, 12}, {4, 9}, {15, 21}, {24}};
    EXPECT_EQ(got, want);
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next)
        EXPECT_EQ(c->minToa, 0);

    // The other element types, and a frame longer than the matrix.
    std::vector<double> d(30, 0);
    d[0] = 1.5;
    d[1] = std::nan("");
    d[27] = 3;
    cl.clearFinishedClusters();
    cl.addFrameAndProcess(d.data(), d.size());
    EXPECT_EQ(finished(cl), (std::vector<std::vector<uint32_t>>{{0, 1}}));
    EXPECT_EQ(cl.stats.outsideMatrix, 1u);
    std::vector<unsigned int> u(25, 0);
    std::vector<unsigned long long> ull(25, 0);
    u[3] = ull[3] = 9;
    cl.clearFinishedClusters();
    cl.addFrameAndProcess(u.data(), u.size());
    cl.addFrameAndProcess(ull.data(), ull.size());
    EXPECT_EQ(finished(cl), (std::vector<std::vector<uint32_t>>{{3}, {3}}));
}

TEST(T3clClusterer, InputWindowHoldsBackRecentHits)
{
    Tpx3Clusterer cl(W, W);
    // 1000 hits, one every 100 ns on separate pixels: nothing is clustered yet.
    std::vector<zv::_Tpx3Pixel> hits;
    for (int i = 0; i < 1000; ++i)
        hits.push_back(hit(uint32_t(i % 8) * 2, uint32_t(i / 8 % 8) * 2, 100.0 * i));
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), false);
    EXPECT_EQ(cl.inputPixels.count(), 1000u);
    EXPECT_EQ(cl.openClusters.count + cl.finishedClusters.count, 0u);
    // The 1001st: hits more than 50000 ns older than it, plus the first inside, go to the pass.
    zv::_Tpx3Pixel last = hit(15, 15, 100000);
    cl.addZarvoPixelsArrayAndProcess(&last, 1, false);
    EXPECT_EQ(cl.inputPixels.count(), 1001u - 501u);
    EXPECT_EQ(cl.openClusters.count + cl.finishedClusters.count, 501u);
    // Clusters within 250 ns of the last placed hit stay open.
    EXPECT_EQ(cl.openClusters.count, 3u);
    EXPECT_EQ(cl.finishedClusters.last->first->toa, 49700);
    EXPECT_EQ(cl.openClusters.first->first->toa, 49800);

    cl.processRemainingPixels();
    EXPECT_EQ(cl.openClusters.count, 0u);
    EXPECT_EQ(cl.finishedClusters.count, 1001u);
    EXPECT_TRUE(cl.inputPixels.empty());
}

TEST(T3clClusterer, EndOfDataFinishesOpenClustersAlsoWithNothingWaiting)
{
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> hits;
    for (int i = 0; i < 1000; ++i)
        hits.push_back(hit(uint32_t(i % 8) * 2, uint32_t(i / 8 % 8) * 2, 10.0 * i));
    hits.push_back(hit(1, 1, 1e6));
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), false);
    ASSERT_TRUE(cl.inputPixels.empty());
    ASSERT_EQ(cl.openClusters.count, 1u);
    cl.processRemainingPixels();
    EXPECT_EQ(cl.openClusters.count, 0u);
    EXPECT_EQ(cl.finishedClusters.count, 1001u);
}

TEST(T3clClusterer, GapsFinishEverythingAndEqualStartsKeepFinishingOrder)
{
    // More than 3250 ns between consecutive hits finishes every open cluster first.
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> hits = {hit(1, 1, 1000), hit(8, 8, 1100), hit(1, 2, 4400)};
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), true);
    EXPECT_EQ(finished(cl), (std::vector<std::vector<uint32_t>>{{W + 1}, {8 * W + 8}, {2 * W + 1}}));

    // Three clusters starting at the same time leave in the order they finished: the taken
    // position finishes clusters in creation order.
    Tpx3Clusterer eq(W, W);
    std::vector<zv::_Tpx3Pixel> same = {hit(1, 1, 500), hit(5, 5, 500), hit(9, 9, 500), hit(5, 6, 600),
                                        hit(9, 9, 700)};
    eq.addZarvoPixelsArrayAndProcess(same.data(), same.size(), true);
    EXPECT_EQ(finished(eq),
              (std::vector<std::vector<uint32_t>>{{W + 1}, {5 * W + 5, 6 * W + 5}, {9 * W + 9}, {9 * W + 9}}));
}

TEST(T3clClusterer, BatchesAreOrderedWhateverTheirFirstPixel)
{
    // List path: the batch's first pixel is older than one already waiting.
    Tpx3Clusterer cl(W, W);
    t3cl::DoubleLinkedList<Tpx3Pixel> list;
    list.append(cl.createPixel(5, 1, 300));
    cl.addPixelsAndProcess(list, false);
    EXPECT_EQ(list.count, 0u);
    list.append(cl.createPixel(1, 1, 100));
    list.append(cl.createPixel(2, 1, 200));
    list.append(cl.createPixel(3, 1, -4));   // negative ToA: dropped
    list.append(cl.createPixel(4, -1, 50));  // negative value: dropped
    cl.addPixelsAndProcess(list, false);
    ASSERT_EQ(cl.inputPixels.count(), 3u);
    EXPECT_EQ(cl.inputPixels.hits[cl.inputPixels.head].toa, 100);
    EXPECT_EQ(cl.inputPixels.hits.back().toa, 300);
    EXPECT_EQ(cl.stats.badHits, 2u);

    // Array path with one waiting pixel: the newest time is that pixel's, so an older record
    // still goes before it.
    Tpx3Clusterer ar(W, W);
    zv::_Tpx3Pixel one = hit(1, 1, 500);
    ar.addZarvoPixelsArrayAndProcess(&one, 1, false);
    std::vector<zv::_Tpx3Pixel> more = {hit(5, 5, 400), hit(7, 7, 600), hit(3, 3, 450)};
    ar.addZarvoPixelsArrayAndProcess(more.data(), more.size(), false);
    std::vector<double> toas;
    for (size_t i = ar.inputPixels.head; i < ar.inputPixels.hits.size(); ++i)
        toas.push_back(ar.inputPixels.hits[i].toa);
    EXPECT_EQ(toas, (std::vector<double>{400, 450, 500, 600}));
    // The caller's array is left as it was.
    EXPECT_EQ(more[0].toa, 400);
    EXPECT_EQ(more[2].toa, 450);

    // A ToA of -0 is a ToA of 0 and waits as +0, whether or not the batch needs a staged copy.
    for (const bool withBad : {false, true}) {
        Tpx3Clusterer z(W, W);
        std::vector<zv::_Tpx3Pixel> zero = {hit(1, 1, -0.0), hit(3, 3, 0.0)};
        if (withBad)
            zero.push_back(hit(5, 5, -1.0));
        z.addZarvoPixelsArrayToInputList(zero.data(), zero.size());
        ASSERT_EQ(z.inputPixels.count(), 2u);
        EXPECT_FALSE(std::signbit(z.inputPixels.hits[z.inputPixels.head].toa)) << withBad;
        EXPECT_TRUE(std::signbit(zero[0].toa));
    }
}

TEST(T3clClusterer, BadInputIsDroppedAndCounted)
{
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> hits = {
        {-1.0, 5, 3},                        // negative first pixel
        {100.0, 5, W * W},                   // index at the matrix end
        {110.0, 5, 0xFFFFFFFFu},             // far beyond
        {std::nan(""), 5, 4},                // undefined ToA
        {120.0, -2, 5},                      // negative value
        {130.0, 0, 6},                       // zero value: dropped in the pass
        {140.0, 3, 7},
    };
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), true);
    EXPECT_EQ(cl.stats.outsideMatrix, 2u);
    EXPECT_EQ(cl.stats.badHits, 3u);
    EXPECT_EQ(finished(cl), (std::vector<std::vector<uint32_t>>{{7}}));
    // Nothing was written outside the map: its border is still empty.
    for (size_t i = 0; i < cl.mapStride; ++i)
        EXPECT_EQ(cl.frameMap[i].pixel, nullptr);

    // Count 0 and a null array do nothing.
    cl.addZarvoPixelsArrayAndProcess(hits.data(), 0, true);
    cl.addZarvoPixelsArrayAndProcess(nullptr, 5, true);
    cl.addPixelsArrayAndProcess(nullptr, 0, false);
    EXPECT_EQ(cl.finishedClusters.count, 1u);
    EXPECT_EQ(cl.stats.badHits, 3u);
}

TEST(T3clClusterer, ToaJumpingBackKeepsClusterChainsSorted)
{
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> first;
    for (int i = 0; i < 1500; ++i)
        first.push_back(hit(uint32_t(i % 4), 0, 100000.0 + i));
    cl.addZarvoPixelsArrayAndProcess(first.data(), first.size(), false);
    // A hit far older than anything already clustered, next to the open cluster.
    zv::_Tpx3Pixel late = hit(1, 1, 10);
    cl.addZarvoPixelsArrayAndProcess(&late, 1, true);
    EXPECT_EQ(cl.stats.lateHits, 1u);
    size_t pixels = 0;
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next) {
        double prev = -1;
        for (Tpx3Pixel* p = c->first; p; p = p->next) {
            EXPECT_GE(p->toa, prev);
            prev = p->toa;
            ++pixels;
        }
        EXPECT_EQ(c->minToa, c->first->toa);
        EXPECT_EQ(c->maxToa, c->last->toa);
        if (c->prev) {
            EXPECT_LE(c->prev->minToa, c->minToa);
        }
    }
    EXPECT_EQ(pixels, 1501u);
}

// Runs whose times start again: the hits of the old run are all clustered and finished before
// the new run's, nothing of it waits behind times that do not come again, and the finished list
// keeps the old run's clusters ahead of the new run's. A batch's own hits are sorted together
// whatever their times.
TEST(T3clClusterer, TimesStartingAgainBeginANewTimeBase)
{
    // 1500 lone hits 100 ns apart on even cells (a cell again only after 6.4 us).
    const auto run = [](double start) {
        std::vector<zv::_Tpx3Pixel> hits;
        for (int i = 0; i < 1500; ++i)
            hits.push_back(hit(uint32_t(i % 8) * 2, uint32_t(i / 8 % 8) * 2, start + 100.0 * i));
        return hits;
    };
    const std::vector<zv::_Tpx3Pixel> one = run(1e6);
    struct Case {
        const char* name;
        bool oneArray;      // both runs in one batch
        double restartGap;
        size_t restarts;
    };
    for (const Case c : {Case{"two batches", false, 500000.0, 1}, Case{"one batch", true, 500000.0, 0},
                         Case{"a step back within the gap", false, 2e6, 0}}) {
        SCOPED_TRACE(c.name);
        Tpx3Clusterer cl(W, W);
        cl.restartGap = c.restartGap;
        std::vector<zv::_Tpx3Pixel> first = one, second = run(1000);
        if (c.oneArray) {
            first.insert(first.end(), second.begin(), second.end());
            cl.addZarvoPixelsArrayAndProcess(first.data(), first.size(), false);
        } else {
            cl.addZarvoPixelsArrayAndProcess(first.data(), first.size(), false);
            ASSERT_GT(cl.inputPixels.count(), 0u) << "the newest hits wait for later ones";
            cl.addZarvoPixelsArrayAndProcess(second.data(), second.size(), false);
        }
        EXPECT_EQ(cl.stats.timeRestarts, c.restarts);
        if (c.restarts) {
            // Every hit of the first run is in a finished cluster, ahead of the second's.
            size_t n = 0;
            for (Cluster* k = cl.finishedClusters.first; k && n < 1500; k = k->next, ++n)
                EXPECT_GE(k->minToa, 1e6) << n;
            EXPECT_EQ(n, 1500u);
            for (size_t i = cl.inputPixels.head; i < cl.inputPixels.hits.size(); ++i)
                EXPECT_LT(cl.inputPixels.hits[i].toa, 1e6);
            EXPECT_EQ(cl.stats.lateHits, 0u) << "a new base is no late data";
        } else if (!c.oneArray) {
            // Within the gap the second run's hits are late data of the first.
            EXPECT_GT(cl.stats.lateHits, 0u);
        } else {
            EXPECT_EQ(cl.stats.lateHits, 0u);
        }
        cl.processRemainingPixels();
        EXPECT_EQ(cl.finishedClusters.count, 3000u);
        EXPECT_TRUE(cl.inputPixels.empty());
    }

    // The finish on its own: every waiting hit and open cluster, and nothing when called again.
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> hits = one;
    cl.addZarvoPixelsArrayAndProcess(hits.data(), hits.size(), false);
    ASSERT_GT(cl.inputPixels.count() + cl.openClusters.count, 0u);
    cl.finishTimeBase();
    EXPECT_TRUE(cl.inputPixels.empty());
    EXPECT_EQ(cl.openClusters.count, 0u);
    EXPECT_EQ(cl.finishedClusters.count, 1500u);
    cl.finishTimeBase();
    EXPECT_EQ(cl.finishedClusters.count, 1500u);
    // After it, a run starting again is no late data and waits as a run of its own.
    cl.clearFinishedClusters();
    std::vector<zv::_Tpx3Pixel> again = run(1000);
    cl.addZarvoPixelsArrayAndProcess(again.data(), again.size(), false);
    EXPECT_EQ(cl.stats.lateHits, 0u);
    EXPECT_EQ(cl.stats.timeRestarts, 0u);
    cl.processRemainingPixels();
    EXPECT_EQ(cl.finishedClusters.count, 1500u);
}

// A hundred repeats of a short run (fewer hits than the clusterer keeps back), each finished at
// its end, then repeats that are not finished: the waiting hits stay few and the pools do not
// grow, so the hundredth run costs what the first did.
TEST(T3clClusterer, RepeatedRunsLeaveNothingBehind)
{
    Tpx3Clusterer cl(W, W);
    std::vector<zv::_Tpx3Pixel> runHits;
    for (int i = 0; i < 64; ++i)
        runHits.push_back(hit(uint32_t(i % 8) * 2, uint32_t(i / 8) * 2, 1000 + 2500.0 * i));
    size_t clusters = 0;
    for (int r = 0; r < 100; ++r) {
        std::vector<zv::_Tpx3Pixel> h = runHits;
        cl.addZarvoPixelsArrayAndProcess(h.data(), h.size(), false);
        cl.finishTimeBase();
        clusters += cl.finishedClusters.count;
        cl.clearFinishedClusters();
    }
    EXPECT_EQ(clusters, 6400u);
    // Runs 2 ms long in four batches that nobody finishes: each new one starts a new base by
    // itself.
    std::vector<zv::_Tpx3Pixel> longRun;
    for (int i = 0; i < 2000; ++i)
        longRun.push_back(hit(uint32_t(i % 8) * 2, uint32_t(i / 8 % 8) * 2, 1000 + 1000.0 * i));
    const size_t blocks = cl.pixelPool.blocks.size();
    size_t mostWaiting = 0;
    clusters = 0;
    for (int r = 0; r < 100; ++r) {
        for (size_t at = 0; at < longRun.size(); at += 500) {
            std::vector<zv::_Tpx3Pixel> h(longRun.begin() + ptrdiff_t(at), longRun.begin() + ptrdiff_t(at + 500));
            cl.addZarvoPixelsArrayAndProcess(h.data(), h.size(), false);
            mostWaiting = std::max(mostWaiting, cl.inputPixels.count());
            clusters += cl.finishedClusters.count;
            cl.clearFinishedClusters();
        }
    }
    cl.processRemainingPixels();
    clusters += cl.finishedClusters.count;
    EXPECT_EQ(clusters, 200000u);
    EXPECT_EQ(cl.stats.timeRestarts, 99u);
    EXPECT_LE(mostWaiting, 2000u);
    EXPECT_EQ(cl.pixelPool.blocks.size(), blocks);
}

TEST(T3clClusterer, StreamsThatNeverAdvanceOrNeverClearAreBounded)
{
    std::vector<std::string> logged;
    Tpx3Clusterer cl(W, W);
    cl.logger = [&](const std::string& s) { logged.push_back(s); };
    cl.maxInputCount = 5000;
    cl.maxFinishedClusters = 100;
    // The same ToA forever, on pixels spread over the matrix, never cleared.
    std::vector<zv::_Tpx3Pixel> batch;
    for (int i = 0; i < 2000; ++i)
        batch.push_back({777.0, 1, uint32_t(i * 7) % (W * W)});
    for (int round = 0; round < 50; ++round)
        cl.addZarvoPixelsArrayAndProcess(batch.data(), batch.size(), false);
    EXPECT_LE(cl.inputPixels.count(), 5000u);
    EXPECT_LE(cl.finishedClusters.count, 100u);
    EXPECT_GT(cl.stats.forcedHits, 0u);
    EXPECT_GT(cl.stats.droppedClusters, 0u);
    EXPECT_EQ(logged.size(), 2u);
    const size_t blocks = cl.pixelPool.blocks.size();
    for (int round = 0; round < 50; ++round)
        cl.addZarvoPixelsArrayAndProcess(batch.data(), batch.size(), false);
    EXPECT_EQ(cl.pixelPool.blocks.size(), blocks);
    // Every hit is accounted for: waiting, in a cluster, or counted as dropped.
    size_t held = cl.inputPixels.count();
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next)
        held += c->count;
    for (Cluster* c = cl.openClusters.first; c; c = c->next)
        held += c->count;
    EXPECT_EQ(held + cl.stats.droppedPixels, 100u * 2000u);
}

TEST(T3clClusterer, PoolsStopGrowingInASteadyState)
{
    t3cltest::StreamSpec spec;
    spec.hits = 150000;
    const auto stream = t3cltest::makeHitStream(spec);
    Tpx3Clusterer cl(256, 256);
    cl.pixelPool.poolSize = 64;
    cl.clusterPool.poolSize = 64;
    std::vector<size_t> blocks;
    for (int round = 0; round < 5; ++round) {
        for (size_t at = 0; at < stream.size(); at += 2000) {
            // Later rounds continue the stream in time.
            std::vector<zv::_Tpx3Pixel> b(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + 2000));
            for (auto& h : b)
                h.toa += round * 1e7;
            cl.addZarvoPixelsArrayAndProcess(b.data(), b.size(), false);
            cl.clearFinishedClusters();
        }
        blocks.push_back(cl.pixelPool.blocks.size() + cl.clusterPool.blocks.size());
    }
    EXPECT_EQ(blocks[1], blocks.back());
    cl.processRemainingPixels();
    cl.clearFinishedClusters();
    EXPECT_EQ(pixelsInUse(cl), 0u);
}

TEST(T3clClusterer, ReinitAndClear)
{
    Tpx3Clusterer cl(W, W);
    cl.pixelPool.poolSize = 1000;
    std::vector<zv::_Tpx3Pixel> hits;
    for (int i = 0; i < 3000; ++i)
        hits.push_back(hit(uint32_t(i % W), uint32_t(i / W % W), 10.0 * i));
    cl.addZarvoPixelsArrayAndProcess(hits.data(), 2500, false);
    ASSERT_GT(cl.openClusters.count + cl.finishedClusters.count, 0u);
    const size_t blocks = cl.pixelPool.blocks.size();
    const int groups = cl.groupCounter = 7;

    cl.reinit(W, W);   // same size: nothing at all
    EXPECT_GT(cl.inputPixels.count(), 0u);
    EXPECT_EQ(cl.pixelPool.blocks.size(), blocks);

    // In the middle of a stream: everything held goes, the pools stay and the map is empty.
    cl.clear();
    EXPECT_EQ(cl.inputPixels.count() + cl.openClusters.count + cl.finishedClusters.count, 0u);
    EXPECT_EQ(pixelsInUse(cl), 0u);
    EXPECT_EQ(cl.pixelPool.blocks.size(), blocks);
    EXPECT_EQ(cl.groupCounter, groups);

    cl.addZarvoPixelsArrayAndProcess(hits.data(), 2500, false);
    cl.reinit(8, 4);   // a new size frees the pools, keeping their chosen block size
    EXPECT_EQ(cl.pixelPool.blocks.size(), 0u);
    EXPECT_EQ(cl.pixelPool.poolSize, 1000u);
    EXPECT_EQ(cl.width, 8u);
    EXPECT_EQ(cl.frameMap.size(), 10u * 6u);
    // Indices of the old size are now outside the matrix.
    zv::_Tpx3Pixel a{10, 1, 31}, b{11, 1, 32};
    cl.addZarvoPixelsArrayAndProcess(&a, 1, true);
    cl.addZarvoPixelsArrayAndProcess(&b, 1, true);
    EXPECT_EQ(cl.finishedClusters.count, 1u);
    EXPECT_EQ(cl.finishedClusters.first->first->x, 7u);
    EXPECT_EQ(cl.finishedClusters.first->first->y, 3u);
    EXPECT_EQ(cl.stats.outsideMatrix, 1u);

    EXPECT_THROW(Tpx3Clusterer(70000, 2), std::invalid_argument);
}

TEST(T3clClusterer, AbortFromASecondThreadStopsThePass)
{
    t3cltest::StreamSpec spec;
    spec.hits = 500000;
    spec.delaysNs = {0};
    const auto stream = t3cltest::makeHitStream(spec);
    Tpx3Clusterer cl(256, 256);
    cl.addZarvoPixelsArrayToInputList(stream.data(), stream.size());
    // The pass clears the flag when it starts, so keep aborting until it has returned.
    std::atomic<bool> started{false}, done{false};
    std::thread aborter([&] {
        while (!started.load())
            std::this_thread::yield();
        while (!done.load()) {
            cl.abort();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    started = true;
    cl.processRemainingPixels();
    done = true;
    aborter.join();
    size_t clustered = 0;
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next)
        clustered += c->count;
    EXPECT_LT(clustered, stream.size());
    EXPECT_EQ(cl.openClusters.count, 0u);
    EXPECT_EQ(pixelsInUse(cl), clustered);

    // The next call starts afresh.
    cl.clear();
    cl.addZarvoPixelsArrayAndProcess(stream.data(), 20000, true);
    clustered = 0;
    for (Cluster* c = cl.finishedClusters.first; c; c = c->next)
        clustered += c->count;
    EXPECT_EQ(clustered, 20000u);
}

TEST(T3clPools, FreeStackGrowsOnlyAtItsBottomSlot)
{
    t3cl::PoolList<Tpx3Pixel> pool;
    pool.poolSize = 4;
    std::vector<Tpx3Pixel*> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(pool.pop());
    EXPECT_EQ(pool.blocks.size(), 1u);   // slot 0 of the first buffer is still held back
    got.push_back(pool.pop());
    EXPECT_EQ(pool.blocks.size(), 2u);
    EXPECT_EQ(got[3], &pool.blocks[0][0]);
    for (Tpx3Pixel* p : got)
        pool.push(p);
    EXPECT_EQ(pool.freeCount(), 8u);
    pool.push(got[0]);   // given back twice: ignored instead of overrunning the stack
    EXPECT_EQ(pool.freeCount(), 8u);
    // Last in, first out.
    EXPECT_EQ(pool.pop(), got[3]);
    pool.clear();
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_TRUE(pool.blocks.empty());
}

TEST(T3clLists, RunsMoveBetweenLists)
{
    Tpx3Clusterer cl(W, W);
    t3cl::DoubleLinkedList<Tpx3Pixel> a, b;
    std::vector<Tpx3Pixel*> p;
    for (uint32_t i = 0; i < 6; ++i) {
        p.push_back(cl.createPixel(i, 1, i));
        a.append(p.back());
    }
    b.append(cl.createPixel(100, 1, 0));
    EXPECT_EQ(a.item(3), p[3]);
    b.moveItemGroupFromList(&a, p[1], p[3], b.first);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(b.count, 4u);
    EXPECT_EQ(a.first->next, p[4]);
    EXPECT_EQ(b.first, p[1]);
    EXPECT_EQ(b.last->index, 100u);
    EXPECT_EQ(p[2]->list, &b);
    EXPECT_EQ(b.removeItemGroup(p[1], p[2], true), 2u);
    EXPECT_EQ(b.first, p[3]);
    EXPECT_EQ(b.count, 2u);
    a.removeItem(p[0], true);
    EXPECT_EQ(a.first, p[4]);
    a.insertAsFirst(cl.createPixel(9, 1, 0));
    EXPECT_EQ(a.first->index, 9u);
    a.clear(true);
    b.clear(true);
    EXPECT_EQ(pixelsInUse(cl), 0u);
}

} // namespace
