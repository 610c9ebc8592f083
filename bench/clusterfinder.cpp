// Cluster finding (clear, searchFrame with its analysis) on 256 x 256 u16 frames holding
// Timepix3-like clusters of 1 to 8 pixels at 0.5 %, 5 % and 15 % occupancy, the way the
// plug-ins cluster each frame. Counters:
//   Mhits_s   pixels clustered per second, in millions (median over the frames)
//   x_tpx3    that rate over one Timepix3 chip's 80 Mhits/s (1 = keeps up with a chip)
//   x_empty   (one label fill + one matrix scan) / our time, on the empty frame only:
//             the cost of a search that finds nothing, against the least it must touch
#include "bench_ratio.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "clusterfinder.h"

namespace {

constexpr uint32_t kW = 256, kH = 256;
constexpr size_t kFrames = 8;

// Frames of random clusters: each starts at a random free pixel and grows by random
// 8-neighbours of its pixels; sizes lean towards small ones, as photon hits do.
std::vector<std::vector<uint16_t>> makeFrames(double occupancy, uint64_t& hits)
{
    std::mt19937 rng(12345);
    std::discrete_distribution<int> sizeDist({0, 30, 20, 15, 12, 9, 6, 5, 3});  // 1..8
    std::uniform_int_distribution<uint32_t> pos(0, kW * kH - 1);
    std::uniform_int_distribution<int> step(-1, 1);
    std::uniform_int_distribution<int> tot(1, 1022);
    const auto target = uint64_t(occupancy * kW * kH);
    std::vector<std::vector<uint16_t>> frames;
    hits = 0;
    for (size_t f = 0; f < kFrames; ++f) {
        std::vector<uint16_t> frame(kW * kH, 0);
        uint64_t set = 0;
        while (set < target) {
            const int size = sizeDist(rng);
            std::vector<uint32_t> cluster{pos(rng)};
            for (int tries = 0; int(cluster.size()) < size && tries < 50; ++tries) {
                const uint32_t from = cluster[rng() % cluster.size()];
                const int x = int(from % kW) + step(rng), y = int(from / kW) + step(rng);
                if (x < 0 || y < 0 || x >= int(kW) || y >= int(kH))
                    continue;
                const uint32_t p = uint32_t(y) * kW + uint32_t(x);
                bool known = false;
                for (uint32_t c : cluster)
                    known |= c == p;
                if (!known)
                    cluster.push_back(p);
            }
            for (uint32_t p : cluster) {
                if (frame[p] == 0)
                    ++set;
                frame[p] = uint16_t(tot(rng));
            }
        }
        hits += set;
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_ClusterFinder_Search(benchmark::State& state)
{
    const double occupancy = double(state.range(0)) / 1000.0;
    uint64_t hits = 0;
    const auto frames = makeFrames(occupancy, hits);
    ClusterFinder<uint16_t> finder;
    size_t next = 0;
    for (auto _ : state) {
        finder.clear();
        finder.searchFrame(frames[next].data(), kW, kH);
        benchmark::DoNotOptimize(finder.clusterList().data());
        next = (next + 1) % kFrames;
    }
    // The rate from a median over the frames, so a stray slow batch does not set it.
    const double hitsPerFrame = double(hits) / kFrames;
    const double nsPerFrame = zvbench::medianNs([&] {
        for (const auto& frame : frames) {
            finder.clear();
            finder.searchFrame(frame.data(), kW, kH);
            benchmark::DoNotOptimize(finder.clusterList().data());
        }
    }, 15) / kFrames;
    const double hitsPerSecond = hitsPerFrame / nsPerFrame * 1e9;
    state.counters["Mhits_s"] = hitsPerSecond * 1e-6;
    state.counters["x_tpx3"] = hitsPerSecond / 80e6;
    state.counters["hits_frame"] = hitsPerFrame;
    finder.clear();
    finder.searchFrame(frames[0].data(), kW, kH);
    state.counters["clusters_frame"] = double(finder.clusterList().size());
}
BENCHMARK(BM_ClusterFinder_Search)->Arg(5)->Arg(50)->Arg(150)->Unit(benchmark::kMicrosecond);

void BM_ClusterFinder_EmptyFrame(benchmark::State& state)
{
    const std::vector<uint16_t> frame(kW * kH, 0);
    ClusterFinder<uint16_t> finder;
    auto search = [&] {
        finder.clear();
        finder.searchFrame(frame.data(), kW, kH);
        benchmark::DoNotOptimize(finder.clusterList().data());
    };
    for (auto _ : state)
        search();

    // The least a search must do: set every label once and read every value once.
    std::vector<int32_t> labels(kW * kH);
    auto baseline = [&] {
        std::fill(labels.begin(), labels.end(), -1);
        benchmark::DoNotOptimize(labels.data());
        benchmark::ClobberMemory();
        // The quickest full read: OR the matrix together eight bytes at a time.
        uint64_t any = 0;
        const size_t words = frame.size() * sizeof(uint16_t) / 8;
        const char* bytes = reinterpret_cast<const char*>(frame.data());
        for (size_t i = 0; i < words; ++i) {
            uint64_t w;
            std::memcpy(&w, bytes + 8 * i, 8);
            any |= w;
        }
        benchmark::DoNotOptimize(any);
    };
    baseline();
    search();
    const double base = zvbench::medianNs([&] { for (int i = 0; i < 100; ++i) baseline(); }, 15) / 100;
    const double ours = zvbench::medianNs([&] { for (int i = 0; i < 100; ++i) search(); }, 15) / 100;
    zvbench::reportRatio(state, "empty", base, ours);
}
BENCHMARK(BM_ClusterFinder_EmptyFrame)->Unit(benchmark::kMicrosecond);

} // namespace
