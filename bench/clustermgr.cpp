// The cluster manager's pipeline (events into pixels, batches of 100001, clustering, analysis,
// limits, frames and spectra) on 4,000,000 hits in clusters of about 4 pixels, against the bare
// clusterer on the same hits (pixels made one by one, clustered in the same batches, every
// finished cluster analysed, then given back).
// Counters:
//   Mhits_s      hits per second through the manager, in millions (median of the rounds)
//   x_bare       bare clusterer time / manager time (0.4 = the manager takes 2.5x as long)
//   x_bare_pp    the same with per-pixel spectra on (300 bins per pixel)
// The three are timed in turn over several rounds and the medians compared. Before timing, the
// manager's cluster and pixel counts are checked against the bare clusterer's.
#include "bench_ratio.h"

#include <algorithm>
#include <random>
#include <vector>

#include "clustermgr.h"

namespace {

constexpr size_t kHits = 4000000;
constexpr size_t kBatch = 100001;

const std::vector<zv::_Tpx3Pixel>& hits()
{
    static const std::vector<zv::_Tpx3Pixel> all = [] {
        std::mt19937 rng(77);
        std::uniform_int_distribution<uint32_t> pos(0, 253), value(1, 60), shape(0, 3);
        std::vector<zv::_Tpx3Pixel> out;
        out.reserve(kHits);
        double toa = 1000;
        while (out.size() < kHits) {
            const uint32_t x = pos(rng), y = pos(rng);
            // Sizes 3, 4 or 5 (mean about 4): a 2 x 2 block, less or more one pixel.
            const uint32_t kind = shape(rng);
            std::vector<uint32_t> cells = {y * 256 + x, y * 256 + x + 1, (y + 1) * 256 + x, (y + 1) * 256 + x + 1};
            if (kind == 0)
                cells.pop_back();
            else if (kind == 3)
                cells.push_back((y + 2) * 256 + x);
            for (uint32_t c : cells)
                if (out.size() < kHits)
                    out.push_back({toa + double(shape(rng)), float(value(rng)), c});
            toa += 400;   // beyond the clusterer's gap, so clusters stay apart
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.toa < b.toa; });
        return out;
    }();
    return all;
}

struct Counts {
    uint64_t clusters = 0;
    uint64_t pixels = 0;
};

Counts bare(t3cl::Tpx3Clusterer& cl)
{
    const auto& h = hits();
    Counts counts;
    const auto consume = [&] {
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            c->analyze();
            ++counts.clusters;
            counts.pixels += c->size;
        }
        cl.finishedClusters.clear(true);
    };
    t3cl::DoubleLinkedList<t3cl::Tpx3Pixel> batch;
    for (size_t at = 0; at < h.size(); at += kBatch) {
        const size_t end = std::min(h.size(), at + kBatch);
        for (size_t i = at; i < end; ++i)
            batch.insertAsLast(cl.createPixel(h[i].index, h[i].tot, h[i].toa));
        cl.addPixelsAndProcess(batch, end == h.size());
        consume();
    }
    cl.processRemainingPixels();
    consume();
    return counts;
}

std::unique_ptr<PluginClustering::ClusterMgr> manager(bool perPixel)
{
    auto mgr = std::make_unique<PluginClustering::ClusterMgr>(nullptr, nullptr);
    mgr->generatePerPixSpectra = perPixel;
    mgr->start();
    return mgr;
}

void run(PluginClustering::ClusterMgr& mgr)
{
    auto& h = const_cast<std::vector<zv::_Tpx3Pixel>&>(hits());
    mgr.analyzeTpx3Pixels(h.data(), h.size(), 0, 0, true, false);
}

void BM_ClusterMgr_Hits(benchmark::State& state)
{
    auto plain = manager(false);
    auto perPixel = manager(true);
    t3cl::Tpx3Clusterer cl(256, 256);
    const Counts expected = bare(cl);
    run(*plain);
    if (expected.pixels != kHits || plain->pixelCount.load() != kHits || plain->clusterCount.load() != expected.clusters ||
        plain->okClusterCount.load() != expected.clusters) {
        state.SkipWithError("the manager's clusters differ from the bare clusterer's");
        return;
    }
    std::vector<double> medians;
    for (auto _ : state) {
        medians = zvbench::roundRobinMedianNs({{[&] { run(*plain); }, {}},
                                               {[&] { bare(cl); }, {}},
                                               {[&] { run(*perPixel); }, {}}},
                                              7);
    }
    state.counters["Mhits_s"] = double(kHits) / medians[0] * 1e3;
    zvbench::reportRatio(state, "bare", medians[1], medians[0]);
    zvbench::reportRatio(state, "bare_pp", medians[1], medians[2]);
    state.counters["Mhits_s_pp"] = double(kHits) / medians[2] * 1e3;
}
BENCHMARK(BM_ClusterMgr_Hits)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
