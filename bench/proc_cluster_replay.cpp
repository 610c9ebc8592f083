// A blocking replay of 10^7 clustered hits (one chip at 80 Mhit/s: photon clusters and tracks,
// each hit delayed by 0, 1 or 10 us) from a ".t3p" and from a ".t3pa" file through the
// processing library's C functions, with the records callback: the file read, the clustering,
// the analysis of every cluster (parameters, advanced parameters, roundness, coincidence
// groups) and the records.
// Counters:
//   Mhit_s        hits replayed per second, in millions
//   x_bare        the bare clusterer on the same hits already in memory, one core, in the
//                 replay's batches of 500,000, without any analysis / the replay's time; the
//                 aims are 0.8 (".t3p") and 0.6 (".t3pa")
//   read_Mhit_s   the file reader alone (the hits read in batches into the compact records)
//   bare_Mhit_s   the bare clusterer alone
//   analysed_Mhit_s  the clusterer in memory with the engine's analysis of every cluster, one
//                 pass over each batch's finished list (the engine's way before it analysed
//                 the clusters as they finished)
// The replay and the bare clusterer are timed in turn over several rounds and the medians
// compared; the stages alone are timed in the same rounds. Before timing, the replay's records
// are checked against the clusters of the in-memory run (count, pixels, energy sum and the
// sum of squared sizes).
#include "bench_ratio.h"

#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hitstream.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"
#include "zvproc.h"

namespace {

// Fewer in a check run, which only shows that the benchmark works.
const size_t kHits = zvbench::checkRun() ? 500000 : 10000000;
constexpr size_t kBatch = 500000;

struct Tally {
    uint64_t clusters = 0;
    uint64_t pixels = 0;
    uint64_t squares = 0;
    double energy = 0;
};

struct Fixture {
    std::string dir;
    std::vector<zv::_Tpx3Pixel> hits;   // as the file reader gives them
    Fixture()
    {
        char pattern[] = "/tmp/zv_bench_clreplay_XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
        t3cltest::StreamSpec spec;
        spec.hits = kHits;
        spec.seed = 77;
        const std::vector<zv::_Tpx3Pixel> stream = t3cltest::makeHitStream(spec);
        FILE* bin = std::fopen((dir + "/hits.t3p").c_str(), "wb");
        FILE* text = std::fopen((dir + "/hits.t3pa").c_str(), "w");
        if (!bin || !text) {
            dir.clear();
            return;
        }
        std::fputs("Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n", text);
        hits.reserve(stream.size());
        size_t row = 0;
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
            std::fwrite(r, 1, 16, bin);
            std::fprintf(text, "%zu\t%u\t%" PRIu64 "\t%u\t%u\t0\n", row++, h.index, ticks, unsigned(tot), unsigned(ftoa));
            hits.push_back({double(ticks) * 25.0 - double(ftoa) * 25.0 / 16.0, float(tot), h.index});
        }
        std::fclose(bin);
        std::fclose(text);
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

void tallyFinished(t3cl::Tpx3Clusterer& cl, Tally* tally)
{
    if (tally)
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            ++tally->clusters;
            tally->pixels += c->count;
            tally->squares += c->count * c->count;
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next)
                tally->energy += p->value;
        }
    cl.clearFinishedClusters();
}

// The bare clusterer: the hits in the replay's batches, the finished clusters given back.
void bare(t3cl::Tpx3Clusterer& cl, const std::vector<zv::_Tpx3Pixel>& hits, Tally* tally)
{
    for (size_t at = 0; at < hits.size(); at += kBatch) {
        const size_t n = std::min(kBatch, hits.size() - at);
        cl.addZarvoPixelsArrayAndProcess(hits.data() + at, n, at + n >= hits.size());
        tallyFinished(cl, tally);
    }
    cl.clear();
}

// The clusterer with the engine's analysis of each batch's finished list, in one pass.
void analysed(t3cl::Tpx3Clusterer& cl, const std::vector<zv::_Tpx3Pixel>& hits)
{
    for (size_t at = 0; at < hits.size(); at += kBatch) {
        const size_t n = std::min(kBatch, hits.size() - at);
        cl.addZarvoPixelsArrayAndProcess(hits.data() + at, n, at + n >= hits.size());
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            c->analyzeBasics();
            c->analyze();
            c->analyzeAdvanced();
            benchmark::DoNotOptimize(c->roundness());
        }
        cl.findClusterCoincGroups(cl.finishedClusters, 100.0);
        cl.clearFinishedClusters();
    }
    cl.clear();
}

// The file reader alone, into the clusterer's pixel records as the engines read them.
size_t readOnly(const std::string& path)
{
    Tpx3PixelFile file;
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return 0;
    std::unique_ptr<t3cl::Tpx3Pixel[]> pixels(new t3cl::Tpx3Pixel[kBatch]);
    size_t total = 0;
    while (!file.endOfFile) {
        const int n = file.fileType == Tpx3PixelFile::TPX3_FILE_T3PA ? file.loadPixelsFromT3pa(pixels.get(), kBatch)
                                                                     : file.loadPixelsFromT3p(pixels.get(), kBatch);
        if (n < 0)
            break;
        total += size_t(n);
        benchmark::DoNotOptimize(pixels.get());
    }
    return total;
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

void replayBench(benchmark::State& state, const char* name)
{
    Fixture& f = fixture();
    if (f.dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string path = f.dir + "/" + name;
    ZvpHandle engine = zvpClCreate(-1);
    t3cl::Tpx3Clusterer cl(256, 256);

    Tally replayed, expected;
    zvpClSetNewClustersCallback(engine, onRecords, &replayed);
    zvpClReplayData(engine, path.c_str(), nullptr, true);
    bare(cl, f.hits, &expected);
    if (replayed.clusters != expected.clusters || replayed.pixels != expected.pixels ||
        replayed.squares != expected.squares || replayed.pixels != f.hits.size() ||
        std::fabs(replayed.energy - expected.energy) > 1e-6 * expected.energy) {
        state.SkipWithError("the replay and the in-memory clusterer disagree");
        zvpClFree(engine);
        return;
    }
    if (readOnly(path) != f.hits.size()) {
        state.SkipWithError("the reader alone gives other hits");
        zvpClFree(engine);
        return;
    }
    zvpClSetNewClustersCallback(engine, onRecords, nullptr);

    for (auto _ : state)
        zvpClReplayData(engine, path.c_str(), nullptr, true);
    const std::vector<double> ns = zvbench::roundRobinMedianNs(
        {
            {[&] { zvpClReplayData(engine, path.c_str(), nullptr, true); }, nullptr},
            {[&] { bare(cl, f.hits, nullptr); }, nullptr},
            {[&] { benchmark::DoNotOptimize(readOnly(path)); }, nullptr},
            {[&] { analysed(cl, f.hits); }, nullptr},
        },
        5);
    const double hits = double(f.hits.size());
    state.counters["Mhit_s"] = hits / ns[0] * 1e3;
    state.counters["bare_Mhit_s"] = hits / ns[1] * 1e3;
    state.counters["read_Mhit_s"] = hits / ns[2] * 1e3;
    state.counters["analysed_Mhit_s"] = hits / ns[3] * 1e3;
    state.counters["clusters"] = double(expected.clusters);
    zvbench::reportRatio(state, "bare", ns[1], ns[0]);
    zvpClFree(engine);
}

void BM_ProcClusterReplay(benchmark::State& state)
{
    replayBench(state, "hits.t3p");
}
BENCHMARK(BM_ProcClusterReplay)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ProcClusterReplayT3pa(benchmark::State& state)
{
    replayBench(state, "hits.t3pa");
}
BENCHMARK(BM_ProcClusterReplayT3pa)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
