// The neutron-imaging window's clustering, each against its baseline in the same run
// (alternating rounds):
//   x_bare_clusterer (BM_OneWorker) = the bare clusterer (createPixel and addPixelsAndProcess
//                     in lists of 1,000,001 on the same 1,000,000 hits) / one worker's
//                     analyzeTpx3Pixels with analyzeClusterProps and analyzeClusters on them;
//                     target at least 0.7; x_mhits_per_s is the worker's rate in millions of
//                     hits per second
//   x_one_worker (BM_EightWorkers) = one worker on 4,000,000 hits / the window's eight
//                     workers (ClusterThreadSB in a thread pool, shares as a measurement
//                     gives them) on the same hits; target at least 3; x_mhits_per_s is the
//                     pool's rate
// The image is checked before anything is timed. Offscreen, never shown, without a core.
#include "bench_ratio.h"
#include "mainwindow.h"

#include <QApplication>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using PluginSlowbeam::ClusterThreadSB;
using PluginSlowbeam::MainWindow;

constexpr int kRounds = 5;

// Clusters of ten hits (5 x 2, 2 ns apart) every 100 ns at random places; ToT 10 to 40.
std::vector<zv::_Tpx3Pixel> clusteredHits(uint64_t count)
{
    std::vector<zv::_Tpx3Pixel> hits(count);
    std::mt19937 random(9);
    std::uniform_int_distribution<uint32_t> x(0, 250), y(0, 254), tot(10, 40);
    for (uint64_t c = 0; c * 10 < count; ++c) {
        const uint32_t cx = x(random), cy = y(random);
        for (uint64_t k = 0; k < 10 && c * 10 + k < count; ++k) {
            zv::_Tpx3Pixel& h = hits[c * 10 + k];
            h.toa = 1000.0 + double(c) * 100.0 + double(k) * 2.0;
            h.tot = float(tot(random));
            h.index = (cy + uint32_t(k / 5)) * 256 + cx + uint32_t(k % 5);
        }
    }
    return hits;
}

uint64_t bareRun(t3cl::Tpx3Clusterer& clusterer, const std::vector<zv::_Tpx3Pixel>& hits)
{
    constexpr size_t kList = 1000001;
    uint64_t clusters = 0;
    t3cl::DoubleLinkedList<t3cl::Tpx3Pixel> list;
    for (size_t at = 0; at < hits.size(); at += kList) {
        const size_t n = std::min(kList, hits.size() - at);
        for (size_t i = at; i < at + n; ++i)
            list.insertAsLast(clusterer.createPixel(hits[i].index, hits[i].tot, hits[i].toa));
        clusterer.addPixelsAndProcess(list, at + n >= hits.size());
        clusters += clusterer.finishedClusters.count;
        clusterer.finishedClusters.clear(true);
    }
    return clusters;
}

uint64_t total(const MainWindow& w)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < w.mImage.size; ++i)
        sum += w.mImage.data[i];
    return sum;
}

std::unique_ptr<MainWindow> window()
{
    auto w = std::make_unique<MainWindow>(nullptr, nullptr, nullptr, nullptr);
    w->mWidth = w->mHeight = 256;
    w->prepareData();
    return w;
}

void BM_OneWorker(benchmark::State& state)
{
    constexpr uint64_t kHits = 1000000;
    std::vector<zv::_Tpx3Pixel> hits = clusteredHits(kHits);
    auto w = window();
    t3cl::Tpx3Clusterer ours(256, 256), bare(256, 256);
    w->analyzeTpx3Pixels(&ours, hits.data(), hits.size(), true);
    const uint64_t bareClusters = bareRun(bare, hits);
    // Clusters that happen to touch within the cluster gap merge: a few per mille.
    if (total(*w) * 100 < kHits / 10 * 99 || bareClusters * 100 < kHits / 10 * 99) {
        std::fprintf(stderr, "image %llu, bare clusters %llu of %llu\n", (unsigned long long)total(*w),
                     (unsigned long long)bareClusters, (unsigned long long)(kHits / 10));
        std::abort();
    }
    auto runOurs = [&] { w->analyzeTpx3Pixels(&ours, hits.data(), hits.size(), true); };
    auto runBase = [&] { bareRun(bare, hits); };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, kRounds);
    zvbench::reportRatio(state, "bare_clusterer", baseNs, oursNs);
    state.counters["x_mhits_per_s"] = double(kHits) / oursNs * 1e3;
    state.counters["bare_mhits_per_s"] = double(kHits) / baseNs * 1e3;
}
BENCHMARK(BM_OneWorker)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EightWorkers(benchmark::State& state)
{
    constexpr uint64_t kHits = 4000000;
    std::vector<zv::_Tpx3Pixel> hits = clusteredHits(kHits);
    auto w = window();
    QThreadPool pool;
    pool.setMaxThreadCount(8);
    std::vector<std::unique_ptr<ClusterThreadSB>> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back(new ClusterThreadSB(nullptr, w.get(), i, 256, 256));
    t3cl::Tpx3Clusterer single(256, 256);
    auto runPool = [&] {
        const std::vector<uint64_t> shares = MainWindow::batchShares(kHits, workers.size());
        uint64_t from = 0;
        for (size_t i = 0; i < shares.size(); ++i) {
            ClusterThreadSB* t = workers[i].get();
            t->finished.store(false);
            t->count = shares[i];
            t->pixels = hits.data() + from;
            from += shares[i];
            pool.start(t);
        }
        pool.waitForDone();
    };
    auto runOne = [&] { w->analyzeTpx3Pixels(&single, hits.data(), hits.size(), true); };
    w->prepareData();
    runPool();
    // Touching clusters merge and a share boundary may split one.
    if (total(*w) * 100 < kHits / 10 * 99) {
        std::fprintf(stderr, "image %llu of %llu\n", (unsigned long long)total(*w), (unsigned long long)(kHits / 10));
        std::abort();
    }
    for (auto _ : state)
        runPool();
    const auto [poolNs, oneNs] = zvbench::alternatingMedianNs(runPool, runOne, kRounds);
    zvbench::reportRatio(state, "one_worker", oneNs, poolNs);
    state.counters["x_mhits_per_s"] = double(kHits) / poolNs * 1e3;
    state.counters["one_mhits_per_s"] = double(kHits) / oneNs * 1e3;
}
BENCHMARK(BM_EightWorkers)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
