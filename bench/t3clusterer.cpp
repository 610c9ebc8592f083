// The online Timepix3 clusterer on one chip's full rate: 80 Mhit/s on 256 x 256, photon
// clusters of 1-9 pixels within 50 ns, single hits and 10 % of the hits in 20-60 pixel tracks,
// each hit delayed by 0, 1 or 10 us and the stream ordered by arrival. Batches are fed as a
// readout hands them over, finished clusters are consumed (cleared) after every batch.
// Counters:
//   Mhits_s        hits clustered per second, in millions (median of several runs)
//   rt             that rate over the chip's 80 Mhit/s (1 = keeps up with the chip)
//   x_sort         std::sort of every batch by ToA alone / our time
//   x_memcpy       memcpy of the whole stream / our time
//   x_framefinder  the frame cluster finder on the same hits (as 256 x 256 frames of 3000
//                  hits) / our time
//   x_sorted       our time on the same hits already in ToA order / our time on the stream
//                  (how much the 10 us disorder costs; above 0.5 is the aim)
//   x_batch2000    (batches of 100000 only) our time in batches of 2000 / this time
//   x_one_core     (workers) one clusterer on the whole stream / the workers' wall time
//   pool_blocks_*  pixel and cluster pool blocks after 10^6 and 10^7 hits
// The subject and its baselines are timed in turn over several rounds and the medians compared,
// so that a machine whose speed drifts affects them alike. Before timing, the clustered pixels
// are checked against the hits fed (every valid hit in exactly one cluster) and the clusters
// against those of the same hits fed in ToA order in one batch.
#include "bench_ratio.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clusterfinder.h"
#include "hitstream.h"
#include "tpx3clusterer.h"

namespace {

constexpr double kChipRate = 80e6;
constexpr size_t kHits = 2000000;

const std::vector<zv::_Tpx3Pixel>& stream()
{
    static const std::vector<zv::_Tpx3Pixel> hits = [] {
        t3cltest::StreamSpec spec;
        spec.hits = kHits;
        spec.seed = 2024;
        return t3cltest::makeHitStream(spec);
    }();
    return hits;
}

const std::vector<zv::_Tpx3Pixel>& sortedStream()
{
    static const std::vector<zv::_Tpx3Pixel> hits = [] {
        auto h = stream();
        std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.toa < b.toa; });
        return h;
    }();
    return hits;
}

// Feeds hits[from, to) in batches, consuming the finished clusters after each, then ends the
// data.
void cluster(t3cl::Tpx3Clusterer& cl, const std::vector<zv::_Tpx3Pixel>& hits, size_t batch, size_t from = 0,
             size_t to = SIZE_MAX)
{
    to = std::min(to, hits.size());
    for (size_t at = from; at < to; at += batch) {
        cl.addZarvoPixelsArrayAndProcess(hits.data() + at, std::min(batch, to - at), false);
        cl.clearFinishedClusters();
    }
    cl.processRemainingPixels();
    cl.clearFinishedClusters();
}

// What a clustering gave: the clusters, the pixels in them and the sum of the squared cluster
// sizes (which changes when clusters are split or joined differently).
struct Tally {
    uint64_t clusters = 0;
    uint64_t pixels = 0;
    uint64_t squares = 0;
    bool operator==(const Tally&) const = default;
};

void count(const t3cl::Tpx3Clusterer& cl, Tally& tally)
{
    for (const t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
        ++tally.clusters;
        const uint64_t size = c->count;
        tally.pixels += size;
        tally.squares += size * size;
    }
}

// cluster() with the finished clusters counted before they are consumed.
Tally tallied(const std::vector<zv::_Tpx3Pixel>& hits, size_t batch, size_t from = 0, size_t to = SIZE_MAX)
{
    t3cl::Tpx3Clusterer cl(256, 256);
    Tally tally;
    to = std::min(to, hits.size());
    for (size_t at = from; at < to; at += batch) {
        cl.addZarvoPixelsArrayAndProcess(hits.data() + at, std::min(batch, to - at), false);
        count(cl, tally);
        cl.clearFinishedClusters();
    }
    cl.processRemainingPixels();
    count(cl, tally);
    cl.clearFinishedClusters();
    return tally;
}

// The hits a clusterer places: a ToA, a positive ToT and a pixel inside the matrix.
uint64_t validHits(const std::vector<zv::_Tpx3Pixel>& hits)
{
    return uint64_t(std::count_if(hits.begin(), hits.end(),
                                  [](const auto& h) { return h.toa >= 0 && h.tot > 0 && h.index < 256u * 256u; }));
}

// Empty when the clusterer fed in batches of `batch` clusters the stream as the same hits in ToA
// order in one batch, and places every valid hit; otherwise what differs.
std::string checkClusters(size_t batch)
{
    const Tally ours = tallied(stream(), batch);
    const Tally plain = tallied(sortedStream(), sortedStream().size());
    if (ours.pixels != validHits(stream()))
        return "clustered pixels differ from the valid hits fed";
    if (!(ours == plain))
        return "the clusters differ from those of the hits in ToA order";
    return {};
}

void BM_T3cl_Stream(benchmark::State& state)
{
    const size_t batch = size_t(state.range(0));
    const auto& hits = stream();
    if (std::string why = checkClusters(batch); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    t3cl::Tpx3Clusterer cl(256, 256);
    for (auto _ : state)
        cluster(cl, hits, batch);

    std::vector<zv::_Tpx3Pixel> work;
    auto sortBatches = [&] {
        for (size_t at = 0; at < work.size(); at += batch) {
            auto end = work.begin() + ptrdiff_t(std::min(at + batch, work.size()));
            std::sort(work.begin() + ptrdiff_t(at), end, [](const auto& a, const auto& b) { return a.toa < b.toa; });
        }
        benchmark::DoNotOptimize(work.data());
    };
    std::vector<zv::_Tpx3Pixel> copy(hits.size());
    auto copyAll = [&] {
        std::memcpy(copy.data(), hits.data(), hits.size() * sizeof(zv::_Tpx3Pixel));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    // The frame cluster finder on the same hits, 3000 to a frame.
    constexpr size_t kPerFrame = 3000;
    std::vector<std::vector<uint16_t>> frames;
    for (size_t at = 0; at < hits.size(); at += kPerFrame) {
        frames.emplace_back(256 * 256, 0);
        for (size_t i = at; i < std::min(at + kPerFrame, hits.size()); ++i)
            frames.back()[hits[i].index] = uint16_t(std::max(1.0f, hits[i].tot));
    }
    ClusterFinder<uint16_t> finder;
    auto findInFrames = [&] {
        for (const auto& f : frames) {
            finder.clear();
            finder.searchFrame(f.data(), 256, 256);
            benchmark::DoNotOptimize(finder.clusterList().data());
        }
    };
    t3cl::Tpx3Clusterer sortedCl(256, 256), smallCl(256, 256);
    std::vector<zvbench::TimedOp> ops = {
        {[&] { cluster(cl, hits, batch); }, {}},
        {sortBatches, [&] { work = hits; }},
        {copyAll, {}},
        {[&] { cluster(sortedCl, sortedStream(), batch); }, {}},
        {findInFrames, {}},
    };
    if (batch != 2000)
        ops.push_back({[&] { cluster(smallCl, hits, 2000); }, {}});
    const std::vector<double> ns = zvbench::roundRobinMedianNs(ops, 7);
    const double ours = ns[0];
    const double hitsPerSecond = double(hits.size()) / ours * 1e9;
    state.counters["Mhits_s"] = hitsPerSecond * 1e-6;
    state.counters["rt"] = hitsPerSecond / kChipRate;
    zvbench::reportRatio(state, "sort", ns[1], ours);
    zvbench::reportRatio(state, "memcpy", ns[2], ours);
    zvbench::reportRatio(state, "sorted", ns[3], ours);
    zvbench::reportRatio(state, "framefinder", ns[4], ours);
    if (batch != 2000)
        zvbench::reportRatio(state, "batch2000", ns[5], ours);
}
BENCHMARK(BM_T3cl_Stream)->Arg(2000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Workers on consecutive time slices of 100000 arrival-ordered hits, each with a clusterer of
// its own (clusters cut at slice edges are accepted here). A worker that is done takes the
// next slice not yet taken, as a readout queue would hand them out: with a fixed share each,
// one worker held up by other work on the machine kept the others waiting at the end.
void BM_T3cl_Workers(benchmark::State& state)
{
    const size_t workers = size_t(state.range(0));
    constexpr size_t kSlice = 100000;
    const auto& hits = stream();
    std::vector<std::unique_ptr<t3cl::Tpx3Clusterer>> cls;
    for (size_t w = 0; w < workers; ++w)
        cls.push_back(std::make_unique<t3cl::Tpx3Clusterer>(256, 256));
    auto run = [&] {
        std::atomic<size_t> nextSlice{0};
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                for (size_t s; (s = nextSlice.fetch_add(kSlice, std::memory_order_relaxed)) < hits.size();)
                    cluster(*cls[w], hits, 2000, s, s + kSlice);
            });
        for (auto& t : threads)
            t.join();
    };
    // Every valid hit lands in one cluster of one worker.
    uint64_t placed = 0;
    for (size_t s = 0; s < hits.size(); s += kSlice)
        placed += tallied(hits, 2000, s, s + kSlice).pixels;
    if (placed != validHits(hits)) {
        state.SkipWithError("the workers' clustered pixels differ from the valid hits fed");
        return;
    }
    for (auto _ : state)
        run();
    t3cl::Tpx3Clusterer one(256, 256);
    const auto [ours, oneCore] = zvbench::alternatingMedianNs(run, [&] { cluster(one, hits, 2000); }, 7);
    const double hitsPerSecond = double(hits.size()) / ours * 1e9;
    state.counters["Mhits_s"] = hitsPerSecond * 1e-6;
    state.counters["rt"] = hitsPerSecond / kChipRate;
    zvbench::reportRatio(state, "one_core", oneCore, ours);
}
BENCHMARK(BM_T3cl_Workers)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Pool use in a steady state: the blocks after 10^6 hits and after 10^7 (the stream repeated
// later in time).
void BM_T3cl_PoolGrowth(benchmark::State& state)
{
    const auto& hits = stream();
    size_t after1e6 = 0, after1e7 = 0;
    for (auto _ : state) {
        t3cl::Tpx3Clusterer cl(256, 256);
        std::vector<zv::_Tpx3Pixel> batch;
        size_t done = 0;
        for (int round = 0; done < 10000000; ++round) {
            for (size_t at = 0; at < hits.size() && done < 10000000; at += 2000) {
                batch.assign(hits.begin() + ptrdiff_t(at), hits.begin() + ptrdiff_t(std::min(at + 2000, hits.size())));
                for (auto& h : batch)
                    h.toa += round * 1e8;
                cl.addZarvoPixelsArrayAndProcess(batch.data(), batch.size(), false);
                cl.clearFinishedClusters();
                done += batch.size();
                if (done == 1000000)
                    after1e6 = cl.pixelPool.blocks.size() + cl.clusterPool.blocks.size();
            }
        }
        after1e7 = cl.pixelPool.blocks.size() + cl.clusterPool.blocks.size();
    }
    state.counters["pool_blocks_1e6"] = double(after1e6);
    state.counters["pool_blocks_1e7"] = double(after1e7);
}
BENCHMARK(BM_T3cl_PoolGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
