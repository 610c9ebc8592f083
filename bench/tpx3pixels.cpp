// Timepix3 pixel events against the rate of the readout: one chip delivers up to 80 million
// hits a second, and the accumulators, the copies and the file writers run on the producer's
// thread between two reads. Each benchmark reports "Mhits_per_s" and "x_chip", the ratio to
// 80 Mhits/s. The ".t3pa" writer is also measured against a writer that prints every row with
// fprintf (same bytes, checked before timing), and the preview at two buffer fillings.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/core/tpx3/fakecore.h"
#include "bench_ratio.h"
#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "tpx3pixelfile.h"

namespace {

constexpr double kChipHitsPerSecond = 80e6;

struct BenchPixels : Tpx3Pixels {
    using Tpx3Pixels::Tpx3Pixels;
    void fill(uint64_t hits)
    {
        setPixDataSize(hits);
        std::mt19937_64 rng(42);
        std::vector<zv::_RawTpx3Pixel> events(hits);
        uint64_t toa = 1000;
        for (zv::_RawTpx3Pixel& e : events) {
            toa += rng() % 4;
            e.index = rng() % 65536;
            e.toa = toa;
            e.overflow = 0;
            e.ftoa = rng() % 31;
            e.tot = rng() % 1024;
        }
        addPixels(events.data(), events.size());
        totalPixCount = hits;
    }
    void rewind()
    {
        savedCount = 0;
        nextRowIndex = 0;
    }
    const zv::_RawTpx3Pixel* events() const { return pixBuff.data; }
};

struct Env {
    Env() { core.mgr = &mgr; }
    zv::DataMgr mgr;
    zv::tpx3stub::FakeCore core;
};

Env& env()
{
    static Env e;
    return e;
}

void reportRate(benchmark::State& state, uint64_t hitsPerIteration)
{
    state.SetItemsProcessed(int64_t(state.iterations() * hitsPerIteration));
    state.counters["Mhits_per_s"] =
        benchmark::Counter(double(hitsPerIteration) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_chip"] =
        benchmark::Counter(double(hitsPerIteration) / kChipHitsPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}

std::string shmPath(const char* name)
{
    return "/dev/shm/zv_bench_" + std::to_string(getpid()) + "_" + name;
}

void BM_AccumulatorFeed(benchmark::State& state)
{
    const uint64_t hits = 10'000'000;
    BenchPixels p(&env().core);
    p.fill(hits);
    for (auto _ : state)
        p.generatePreviewFramesFromPixData();
    reportRate(state, hits);
}
BENCHMARK(BM_AccumulatorFeed)->Unit(benchmark::kMillisecond);

void BM_CopyRawEvents(benchmark::State& state)
{
    const uint64_t hits = 10'000'000;
    BenchPixels p(&env().core);
    p.fill(hits);
    std::vector<zv::_RawTpx3Pixel> out(hits);
    for (auto _ : state) {
        p.rawPixels(out.data(), hits);
        benchmark::DoNotOptimize(out.data());
    }
    reportRate(state, hits);
}
BENCHMARK(BM_CopyRawEvents)->Unit(benchmark::kMillisecond);

void BM_CopyConvertedEvents(benchmark::State& state)
{
    const uint64_t hits = 10'000'000;
    BenchPixels p(&env().core);
    p.fill(hits);
    std::vector<zv::_Tpx3Pixel> out(hits);
    for (auto _ : state) {
        p.pixels(out.data(), hits);
        benchmark::DoNotOptimize(out.data());
    }
    reportRate(state, hits);
}
BENCHMARK(BM_CopyConvertedEvents)->Unit(benchmark::kMillisecond);

// One chunk saved into a new file in memory-backed storage, side file included.
void saveChunk(benchmark::State& state, const char* name)
{
    const uint64_t hits = 2'000'000;
    BenchPixels p(&env().core);
    p.fill(hits);
    const std::string path = shmPath(name);
    zvbench::loopPrepared(
        state,
        [&] {
            std::remove(path.c_str());
            p.rewind();
        },
        [&] {
            if (p.save(path.c_str(), 0, 0) != 0)
                state.SkipWithError("save failed");
        });
    std::remove(path.c_str());
    std::remove((path + ".info").c_str());
    reportRate(state, hits);
}

void BM_SaveT3p(benchmark::State& state)
{
    saveChunk(state, "run.t3p");
}
BENCHMARK(BM_SaveT3p)->Unit(benchmark::kMillisecond);

// The plain way to write the text form: one fprintf per row.
void printfRows(FILE* f, const zv::_RawTpx3Pixel* events, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        const zv::_RawTpx3Pixel& e = events[i];
        std::fprintf(f, "%u\t%u\t%llu\t%u\t%u\t%u\n", unsigned(i), unsigned(e.index),
                     static_cast<unsigned long long>(e.toa), unsigned(e.tot), unsigned(e.ftoa), unsigned(e.overflow));
    }
}

std::string slurp(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

void BM_SaveT3pa(benchmark::State& state)
{
    const uint64_t hits = 2'000'000;
    BenchPixels p(&env().core);
    p.fill(hits);
    const std::string path = shmPath("run.t3pa");
    const std::string baselinePath = shmPath("printf.t3pa");

    // The baseline must produce the very same file.
    auto baseline = [&] {
        FILE* f = std::fopen(baselinePath.c_str(), "w");
        std::fputs(tpx3::kT3paHeader, f);
        printfRows(f, p.events(), hits);
        std::fclose(f);
    };
    baseline();
    std::remove(path.c_str());
    p.rewind();
    p.save(path.c_str(), 0, 0);
    if (slurp(path) != slurp(baselinePath)) {
        state.SkipWithError("the printf writer and the writer under test differ");
        return;
    }
    const double printfNs = zvbench::medianNs(baseline, 3);

    double total = 0;
    zvbench::loopPrepared(
        state,
        [&] {
            std::remove(path.c_str());
            p.rewind();
        },
        [&] { total += zvbench::medianNs([&] { p.save(path.c_str(), 0, 0); }, 1); });
    std::remove(path.c_str());
    std::remove((path + ".info").c_str());
    std::remove(baselinePath.c_str());
    reportRate(state, hits);
    zvbench::reportRatio(state, "printf", printfNs, total / double(state.iterations()));
}
BENCHMARK(BM_SaveT3pa)->Unit(benchmark::kMillisecond);

// The preview costs one pass over the pixels whatever the number of hits held.
void BM_Preview(benchmark::State& state)
{
    const uint64_t hits = uint64_t(state.range(0));
    BenchPixels p(&env().core);
    p.fill(hits);
    p.generatePreviewFramesFromPixData();
    for (auto _ : state) {
        zv::IMpxFrame* frame = p.previewMpxFrame();
        benchmark::DoNotOptimize(frame);
        if (frame)
            frame->destroy();
    }
    state.counters["hits_held"] = double(hits);
}
BENCHMARK(BM_Preview)->Arg(1'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

} // namespace
