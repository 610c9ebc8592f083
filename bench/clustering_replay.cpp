// Replay of a 64 MiB raw ".t3r" file (version 1: 8-byte packets, a TDC packet after every
// 1000 hits) through the cluster manager's whole pipeline (reading, decoding, batches of 10000,
// clustering, filters, frames, spectra and per-pixel spectra), against the same pipeline fed
// with the same events already decoded, in the same batches.
// Counters:
//   Mhits_s          hits per second of the replay, in millions (median of the rounds)
//   x_predecoded     pre-decoded time / replay time (0.77 = the replay takes 1.3x as long)
// Before timing, both runs must give the same pixel and cluster counts.
#include "bench_ratio.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QtGlobal>

#include "clustermgr.h"
#include "tpx3packet.h"

namespace {

constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kBatch = 10000;

struct Input {
    std::string dir;
    std::string path;
    std::vector<zv::_Tpx3Pixel> events;   // as the reader decodes them
};

uint64_t packet(uint32_t x, uint32_t y, uint64_t coarse, uint32_t totState, uint32_t ftoa)
{
    const uint64_t toa = coarse & 0x3FFF, spidr = (coarse >> 14) & 0xFFFF;
    const uint64_t gray = toa ^ (toa >> 1);
    const uint64_t pix = (x % 2) * 4 + y % 4;
    return uint64_t(0xB) << 60 | uint64_t(x / 2) << 53 | uint64_t(y / 4) << 47 | pix << 44 | gray << 30 |
           uint64_t(totState) << 20 | uint64_t(ftoa) << 16 | spidr;
}

const Input& input()
{
    static const Input made = [] {
        Input in;
        char pattern[] = "/tmp/zv_bench_clreplay.XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        in.dir = pattern;
        in.path = in.dir + "/bench.t3r";
        FILE* f = std::fopen(in.path.c_str(), "wb");
        if (!f)
            std::abort();
        uint8_t header[16] = {0xDA, 1, 1, 'U', 'S', 'B', '3', 0};
        std::fwrite(header, 1, 16, f);
        std::mt19937 rng(11);
        std::uniform_int_distribution<uint32_t> pos(0, 253), state(1, 1022), shape(0, 3), fine(0, 15);
        const size_t packets = (kFileBytes - 16) / 8;
        std::vector<uint8_t> bytes;
        bytes.reserve(packets * 8);
        const auto put = [&](uint64_t p) {
            for (int i = 7; i >= 0; --i)
                bytes.push_back(uint8_t(p >> (8 * i)));
        };
        uint64_t coarse = 100;
        size_t written = 0, hits = 0;
        while (written < packets) {
            const uint32_t x = pos(rng), y = pos(rng), kind = shape(rng);
            // Sizes 3, 4 or 5: a 2 x 2 block, less or more one pixel.
            std::vector<std::pair<uint32_t, uint32_t>> cells = {{x, y}, {x + 1, y}, {x, y + 1}, {x + 1, y + 1}};
            if (kind == 0)
                cells.pop_back();
            else if (kind == 3)
                cells.push_back({x, y + 2});
            for (const auto& [cx, cy] : cells) {
                if (written >= packets)
                    break;
                if (hits && hits % 1000 == 0 && written + 1 < packets) {
                    put(uint64_t(0x6F) << 56 | hits);
                    ++written;
                }
                const uint32_t s = state(rng), ft = fine(rng);
                const uint64_t t = coarse + shape(rng);
                put(packet(cx, cy, t, s, ft));
                ++written;
                ++hits;
                in.events.push_back({25.0 * double(t) - 1.5625 * double(ft), float(tpx3::LUT_TOT[s]), cy * 256 + cx});
            }
            coarse += 16;   // 400 ns: clusters stay apart
        }
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return in;
    }();
    return made;
}

struct Cleanup {
    ~Cleanup()
    {
        std::error_code ec;
        if (!input().dir.empty())
            std::filesystem::remove_all(input().dir, ec);
    }
};

void prepare(PluginClustering::ClusterMgr& mgr)
{
    mgr.clearData();
    mgr.clusterer.clear();
    mgr.clusterer.reinit(256, 256);
    mgr.stopRequested = false;
}

void replay(PluginClustering::ClusterMgr& mgr)
{
    mgr.loadAndProcessFramesFromTimepix3RawData(input().path.c_str(), 256, 256);
}

void predecoded(PluginClustering::ClusterMgr& mgr)
{
    const auto& ev = input().events;
    mgr.pixels.resize(kBatch);
    size_t at = 0;
    while (ev.size() - at >= kBatch) {
        std::copy(ev.begin() + long(at), ev.begin() + long(at + kBatch), mgr.pixels.data);
        mgr.analyzeTpx3Pixels(mgr.pixels.data, kBatch, 0, 0, false, mgr.useChipLayoutIndex);
        at += kBatch;
    }
    const size_t rest = ev.size() - at;
    std::copy(ev.begin() + long(at), ev.end(), mgr.pixels.data);
    mgr.analyzeTpx3Pixels(mgr.pixels.data, rest, 0, 0, true, mgr.useChipLayoutIndex);
}

void BM_ClusteringReplay_T3r(benchmark::State& state)
{
    static Cleanup cleanup;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    PluginClustering::ClusterMgr mgr(nullptr, nullptr);
    const size_t hits = input().events.size();
    prepare(mgr);
    replay(mgr);
    const uint64_t replayPixels = mgr.pixelCount, replayClusters = mgr.clusterCount;
    prepare(mgr);
    predecoded(mgr);
    if (replayPixels != hits || mgr.pixelCount.load() != hits || mgr.clusterCount.load() != replayClusters) {
        state.SkipWithError("the replay and the pre-decoded events give different counts");
        return;
    }
    std::vector<double> medians;
    for (auto _ : state) {
        medians = zvbench::roundRobinMedianNs({{[&] { replay(mgr); }, [&] { prepare(mgr); }},
                                               {[&] { predecoded(mgr); }, [&] { prepare(mgr); }}},
                                              5);
    }
    state.counters["Mhits_s"] = double(hits) / medians[0] * 1e3;
    state.counters["hits"] = double(hits);
    zvbench::reportRatio(state, "predecoded", medians[1], medians[0]);
}
BENCHMARK(BM_ClusteringReplay_T3r)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
