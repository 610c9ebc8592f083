// Spectral imaging through the processing library's C functions.
// BM_SpectralReplay: a replay of a ".t3p" file of 10^7 clustered hits (one chip at 80 Mhit/s:
// photon clusters and tracks, each hit delayed by 0, 1 or 10 us) into energy-resolved results.
//   Mhit_s   hits replayed per second, in millions (file read, clustering, spectra, sum frames)
//   x_t3cl   the clusterer alone on the same hits already in memory, in the replay's batches of
//            500,000 / the replay's time; 0.4 is the aim
// BM_SpectralFrame: the frame of one energy bin and the zoomed sub-pixel frame (zoom 3) of the
// replayed results copied into the caller's buffer.
//   x_memcpy_bin    memcpy of the bin frame's bytes (256 x 256 doubles) / the call; aim 0.3
//   x_memcpy_zoom3  memcpy of the zoomed frame's bytes (1024 x 1024 doubles) / the call; aim 0.2
// Each pair is timed in turn over several rounds and the medians compared. Before timing, the
// replay's global spectrum is checked to hold one count per cluster of the in-memory run whose
// energy falls on the axis.
#include "bench_ratio.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hitstream.h"
#include "tpx3clusterer.h"
#include "zvproc.h"

namespace {

// Fewer in a check run, which only shows that the benchmark works.
const size_t kHits = zvbench::checkRun() ? 500000 : 10000000;
constexpr size_t kBatch = 500000;

struct Fixture {
    std::string dir;
    std::string path;
    std::vector<t3cl::Tpx3Pixel> hits;   // as the file reader gives them
    Fixture()
    {
        char pattern[] = "/tmp/zv_bench_spectral_XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
        path = dir + "/hits.t3p";
        t3cltest::StreamSpec spec;
        spec.hits = kHits;
        spec.seed = 91;
        const std::vector<zv::_Tpx3Pixel> stream = t3cltest::makeHitStream(spec);
        FILE* f = std::fopen(path.c_str(), "wb");
        hits.reserve(stream.size());
        for (const zv::_Tpx3Pixel& h : stream) {
            if (!(h.toa >= 0) || h.tot <= 0 || h.index >= 65536)
                continue;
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

// The clusterer alone; with counts, the clusters whose energy falls on the default axis.
uint64_t inMemory(t3cl::Tpx3Clusterer& cl, std::vector<t3cl::Tpx3Pixel>& hits, bool count)
{
    uint64_t onAxis = 0;
    for (size_t at = 0; at < hits.size(); at += kBatch) {
        const size_t n = std::min(kBatch, hits.size() - at);
        cl.addPixelsArrayAndProcess(hits.data() + at, n, at + n >= hits.size());
        if (count)
            for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
                c->analyzeBasics();
                const double i = c->volume / 10.0 + 0.5;
                onAxis += i > -1 && i < 500;
            }
        cl.clearFinishedClusters();
    }
    cl.clear();
    return onAxis;
}

struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
};

void onProgress(bool finished, double, void* user)
{
    if (!finished)
        return;
    auto* done = static_cast<Done*>(user);
    std::lock_guard<std::mutex> hold(done->lock);
    done->finished = true;
    done->changed.notify_all();
}

// The replay in the background, waited for without taking a core from it.
bool replay(ZvpHandle engine, const std::string& path, Done& done)
{
    {
        std::lock_guard<std::mutex> hold(done.lock);
        done.finished = false;
    }
    if (zvpSiReplayData(engine, path.c_str(), nullptr) != 0)
        return false;
    {
        std::unique_lock<std::mutex> hold(done.lock);
        if (!done.changed.wait_for(hold, std::chrono::minutes(5), [&] { return done.finished; }))
            return false;
    }
    // The running flag falls right after the finished report.
    while (zvpSiIsRunning(engine) == 1)
        std::this_thread::yield();
    return true;
}

uint64_t spectrumTotal(ZvpHandle engine)
{
    size_t size = 0;
    double width = 0;
    zvpSiGetGlobalSpectrum(engine, nullptr, &width, &size);
    std::vector<unsigned> spectrum(size);
    if (zvpSiGetGlobalSpectrum(engine, spectrum.data(), &width, &size) != 0)
        return 0;
    uint64_t total = 0;
    for (unsigned v : spectrum)
        total += v;
    return total;
}

// One engine with the replayed results, shared by both benchmarks.
struct Engine {
    ZvpHandle handle = zvpSiCreate(-1);
    Done done;
    bool replayed = false;
    Engine() { zvpSiSetProgressCallback(handle, onProgress, &done); }
    ~Engine() { zvpSiFree(handle); }
};

Engine& engine()
{
    static Engine e;
    return e;
}

void BM_SpectralReplay(benchmark::State& state)
{
    Fixture& f = fixture();
    if (f.dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    Engine& e = engine();
    t3cl::Tpx3Clusterer cl(256, 256);
    if (!replay(e.handle, f.path, e.done)) {
        state.SkipWithError("the replay was refused");
        return;
    }
    const uint64_t expected = inMemory(cl, f.hits, true);
    const uint64_t got = spectrumTotal(e.handle);
    if (got != expected) {
        char text[128];
        std::snprintf(text, sizeof text, "the replay counted %llu clusters, the clusterer %llu",
                      (unsigned long long)got, (unsigned long long)expected);
        state.SkipWithError(text);
        return;
    }
    e.replayed = true;
    auto runReplay = [&] { replay(e.handle, f.path, e.done); };
    auto runMemory = [&] { inMemory(cl, f.hits, false); };
    for (auto _ : state)
        runReplay();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runReplay, runMemory, 5);
    state.counters["Mhit_s"] = double(f.hits.size()) / oursNs * 1e3;
    state.counters["clusters"] = double(expected);
    zvbench::reportRatio(state, "t3cl", baseNs, oursNs);
}
BENCHMARK(BM_SpectralReplay)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SpectralFrame(benchmark::State& state)
{
    Engine& e = engine();
    if (!e.replayed) {
        state.SkipWithError("no replayed results");
        return;
    }
    std::vector<double> frame(1024 * 1024), source(1024 * 1024, 1.5), copy(1024 * 1024);
    size_t w = 0, h = 0;
    // A bin near the peak of the energies.
    const unsigned bin = 5;
    auto binFrame = [&] {
        for (int i = 0; i < 20; ++i)
            zvpSiGetFrameForEnergy(e.handle, bin, false, false, 1, frame.data(), &w, &h);
        benchmark::DoNotOptimize(frame.data());
    };
    auto binCopy = [&] {
        for (int i = 0; i < 20; ++i) {
            std::memcpy(copy.data(), source.data(), 256 * 256 * sizeof(double));
            benchmark::ClobberMemory();
        }
    };
    auto zoomFrame = [&] {
        for (int i = 0; i < 5; ++i)
            zvpSiGetFrameForEnergy(e.handle, bin, true, false, 3, frame.data(), &w, &h);
        benchmark::DoNotOptimize(frame.data());
    };
    auto zoomCopy = [&] {
        for (int i = 0; i < 5; ++i) {
            std::memcpy(copy.data(), source.data(), 1024 * 1024 * sizeof(double));
            benchmark::ClobberMemory();
        }
    };
    if (zvpSiGetFrameForEnergy(e.handle, bin, true, false, 3, frame.data(), &w, &h) != 0 || w != 1024) {
        state.SkipWithError("no zoomed frame");
        return;
    }
    for (auto _ : state)
        binFrame();
    const auto [binNs, binBaseNs] = zvbench::alternatingMedianNs(binFrame, binCopy, 9);
    const auto [zoomNs, zoomBaseNs] = zvbench::alternatingMedianNs(zoomFrame, zoomCopy, 9);
    zvbench::reportRatio(state, "memcpy_bin", binBaseNs, binNs);
    zvbench::reportRatio(state, "memcpy_zoom3", zoomBaseNs, zoomNs);
}
BENCHMARK(BM_SpectralFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
