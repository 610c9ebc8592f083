// A blocking replay of a ".t3p" file of 10^7 clustered hits (one chip at 80 Mhit/s: photon
// clusters and tracks, each hit delayed by 0, 1 or 10 us) through the processing library's C
// functions, with the records callback.
// Counters:
//   Mhit_s   hits replayed per second, in millions (file read, clustering, analysis, records)
//   x_t3cl   the clusterer alone on the same hits already in memory, in the replay's batches
//            of 500,000, with the same analysis of every finished cluster (parameters,
//            advanced parameters, coincidence groups) / the replay's time; 0.5 is the aim
// The two are timed in turn over several rounds and the medians compared. Before timing, the
// replay's records are checked against the clusters of the in-memory run (count, pixels,
// energy sum and the sum of squared sizes).
#include "bench_ratio.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hitstream.h"
#include "tpx3clusterer.h"
#include "zvproc.h"

namespace {

constexpr size_t kHits = 10000000;
constexpr size_t kBatch = 500000;

struct Tally {
    uint64_t clusters = 0;
    uint64_t pixels = 0;
    uint64_t squares = 0;
    double energy = 0;
};

struct Fixture {
    std::string dir;
    std::string path;
    std::vector<t3cl::Tpx3Pixel> hits;   // as the file reader gives them
    Fixture()
    {
        char pattern[] = "/tmp/zv_bench_clreplay_XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
        path = dir + "/hits.t3p";
        t3cltest::StreamSpec spec;
        spec.hits = kHits;
        spec.seed = 77;
        const std::vector<zv::_Tpx3Pixel> stream = t3cltest::makeHitStream(spec);
        FILE* f = std::fopen(path.c_str(), "wb");
        hits.reserve(stream.size());
        for (const zv::_Tpx3Pixel& h : stream) {
            if (!(h.toa >= 0) || h.tot <= 0 || h.index >= 65536)
                continue;
            // ToA in 25 ns ticks less a fine part of 1.5625 ns steps.
            const uint64_t ticks = uint64_t(std::ceil(h.toa / 25.0));
            const uint8_t ftoa = uint8_t(std::lround((double(ticks) * 25.0 - h.toa) / 1.5625));
            const uint16_t tot = uint16_t(std::min(1023.0f, std::round(h.tot)));
            uint8_t r[16] = {};
            std::memcpy(r, &h.index, 4);
            std::memcpy(r + 4, &ticks, 8);
            r[13] = ftoa;
            std::memcpy(r + 14, &tot, 2);
            std::fwrite(r, 1, 16, f);
            t3cl::Tpx3Pixel p;
            p.index = h.index;
            p.value = float(tot);
            p.toa = double(ticks) * 25.0 - double(ftoa) * 25.0 / 16.0;
            hits.push_back(p);
        }
        std::fclose(f);
        // The engine writes its log under the working directory.
        if (chdir(dir.c_str()) != 0)
            dir.clear();
    }
    ~Fixture()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The engine's analysis of finished clusters, on the clusterer alone.
void analyse(t3cl::Tpx3Clusterer& cl, Tally* tally)
{
    for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
        c->analyzeBasics();
        if (c->volume < 0)
            continue;
        c->analyze();
        c->analyzeAdvanced();
        benchmark::DoNotOptimize(c->roundness());
    }
    cl.findClusterCoincGroups(cl.finishedClusters, 100.0);
    if (tally)
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            ++tally->clusters;
            tally->pixels += c->count;
            tally->squares += c->count * c->count;
            tally->energy += c->volume;
        }
    cl.clearFinishedClusters();
}

void inMemory(t3cl::Tpx3Clusterer& cl, std::vector<t3cl::Tpx3Pixel>& hits, Tally* tally)
{
    for (size_t at = 0; at < hits.size(); at += kBatch) {
        const size_t n = std::min(kBatch, hits.size() - at);
        cl.addPixelsArrayAndProcess(hits.data() + at, n, at + n >= hits.size());
        analyse(cl, tally);
    }
    cl.clear();
}

void onRecords(const ZVPCluster* c, size_t count, size_t, void* user)
{
    auto* tally = static_cast<Tally*>(user);
    if (!tally) {
        benchmark::DoNotOptimize(c);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        ++tally->clusters;
        tally->pixels += c[i].size;
        tally->squares += uint64_t(c[i].size) * c[i].size;
        tally->energy += c[i].energy;
    }
}

void BM_ProcClusterReplay(benchmark::State& state)
{
    Fixture& f = fixture();
    if (f.dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    ZvpHandle engine = zvpClCreate(-1);
    t3cl::Tpx3Clusterer cl(256, 256);

    Tally replayed, expected;
    zvpClSetNewClustersCallback(engine, onRecords, &replayed);
    zvpClReplayData(engine, f.path.c_str(), nullptr, true);
    inMemory(cl, f.hits, &expected);
    if (replayed.clusters != expected.clusters || replayed.pixels != expected.pixels ||
        replayed.squares != expected.squares || replayed.pixels != f.hits.size() ||
        std::fabs(replayed.energy - expected.energy) > 1e-6 * expected.energy) {
        state.SkipWithError("the replay and the in-memory clusterer disagree");
        zvpClFree(engine);
        return;
    }
    zvpClSetNewClustersCallback(engine, onRecords, nullptr);

    auto runReplay = [&] { zvpClReplayData(engine, f.path.c_str(), nullptr, true); };
    auto runMemory = [&] { inMemory(cl, f.hits, nullptr); };
    for (auto _ : state)
        runReplay();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runReplay, runMemory, 5);
    state.counters["Mhit_s"] = double(f.hits.size()) / oursNs * 1e3;
    state.counters["clusters"] = double(expected.clusters);
    zvbench::reportRatio(state, "t3cl", baseNs, oursNs);
    zvpClFree(engine);
}
BENCHMARK(BM_ProcClusterReplay)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
