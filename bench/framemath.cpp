// Frame arithmetic and statistics on a 2048 x 2048 frame, each against a baseline measured in
// the same run:
//   x_memcpy  = memcpy of the frame's bytes (the destination's for a type change) / ours;
//               a type change reuses the allocation an earlier wider type left, the _Fresh
//               case shows a first conversion into new memory
//   x_naive   = a naive one-pass sum of the pixels as doubles / our first mean()
//   x_first   = our first mean() / a repeated mean() served from the cache
//   x_stats   = one statistics pass (first mean()) / our first median()
//   x_plain   = a plain histogram loop (the same bin formula, the same 2048 bins over the
//               14-bit range) / our histogram(), both timed in turn and checked to give the
//               same counts first (target: at least 1)
#include "bench_ratio.h"
#include "plain_histogram.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "data/mpxframe.h"

namespace {

constexpr uint32_t kSide = 2048;

struct Frame {
    explicit Frame(uint8_t type = ZV_FRAMETYPE_U32) : frame(new zv::MpxFrame(1))
    {
        frame->init(kSide, kSide, type);
        // Counter values of a 14-bit detector.
        std::mt19937 random(7);
        if (type == ZV_FRAMETYPE_U32) {
            uint32_t* p = frame->dataU32();
            for (uint32_t i = 0; i < frame->size(); ++i)
                p[i] = random() % 16384;
        }
    }
    ~Frame() { frame->destroy(); }
    zv::MpxFrame* frame;
};

// Median wall time of one call of fn, with prepare run (untimed) before every call.
template <typename Prepare, typename Fn>
double timedNs(Prepare&& prepare, Fn&& fn, int repetitions = 9)
{
    return zvbench::preparedMedianNs(prepare, fn, repetitions);
}

// A median whose cached statistics are dropped before every call, against one statistics pass.
void medianAgainstStats(benchmark::State& state, Frame& f)
{
    auto reset = [&] { f.frame->multiplyWithValue(1); };
    auto median = [&] { benchmark::DoNotOptimize(f.frame->median()); };
    zvbench::loopPrepared(state, reset, median);
    const double ours = timedNs(reset, median);
    const double pass = timedNs(reset, [&] { benchmark::DoNotOptimize(f.frame->mean()); });
    zvbench::reportRatio(state, "stats", pass, ours);
}

void BM_AddToFrame_U32(benchmark::State& state)
{
    Frame target, other;
    for (auto _ : state)
        benchmark::DoNotOptimize(target.frame->addToFrame(other.frame));
    const double ours = zvbench::medianNs([&] { target.frame->addToFrame(other.frame); });
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(target.frame->byteSize()), ours);
}
BENCHMARK(BM_AddToFrame_U32)->Unit(benchmark::kMillisecond);

void BM_SetFrameType_U32ToDouble(benchmark::State& state)
{
    Frame f;
    auto back = [&] { f.frame->setFrameType(ZV_FRAMETYPE_U32); };
    auto convert = [&] { f.frame->setFrameType(ZV_FRAMETYPE_DOUBLE); };
    zvbench::loopPrepared(state, back, convert);
    const double ours = timedNs(back, convert);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(size_t(kSide) * kSide * sizeof(double)), ours);
}
BENCHMARK(BM_SetFrameType_U32ToDouble)->Unit(benchmark::kMillisecond);

// A frame converted for the first time needs a fresh, larger buffer: its page faults are the
// operating system's cost, reported here for reference (no target).
void BM_SetFrameType_U32ToDouble_Fresh(benchmark::State& state)
{
    std::unique_ptr<Frame> f;
    auto fresh = [&] { f = std::make_unique<Frame>(); };
    auto convert = [&] { f->frame->setFrameType(ZV_FRAMETYPE_DOUBLE); };
    zvbench::loopPrepared(state, fresh, convert);
    const double ours = timedNs(fresh, convert, 5);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(size_t(kSide) * kSide * sizeof(double)), ours);
}
BENCHMARK(BM_SetFrameType_U32ToDouble_Fresh)->Unit(benchmark::kMillisecond);

void BM_FirstMean(benchmark::State& state)
{
    Frame f;
    // multiplyWithValue(1) changes no pixel but drops the cached statistics.
    auto reset = [&] { f.frame->multiplyWithValue(1); };
    auto mean = [&] { benchmark::DoNotOptimize(f.frame->mean()); };
    zvbench::loopPrepared(state, reset, mean);
    const double ours = timedNs(reset, mean);
    const uint32_t* p = f.frame->dataU32();
    const double naive = zvbench::medianNs([&] {
        double sum = 0;
        for (uint32_t i = 0; i < kSide * kSide; ++i)
            sum += p[i];
        benchmark::DoNotOptimize(sum);
    });
    zvbench::reportRatio(state, "naive", naive, ours);
    const double cached = zvbench::medianNs([&] {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(f.frame->mean());
    }) / 1000;
    zvbench::reportRatio(state, "first", ours, cached);
    state.counters["cached_ns"] = cached;
}
BENCHMARK(BM_FirstMean)->Unit(benchmark::kMillisecond);

void BM_Median(benchmark::State& state)
{
    Frame f;
    medianAgainstStats(state, f);
}
BENCHMARK(BM_Median)->Unit(benchmark::kMillisecond);

// The same for a double frame, whose bisection has no integer steps to stop at.
void BM_Median_Double(benchmark::State& state)
{
    Frame f;
    f.frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
    f.frame->multiplyWithValue(0.37);
    medianAgainstStats(state, f);
}
BENCHMARK(BM_Median_Double)->Unit(benchmark::kMillisecond);

template <typename T>
void histogramAgainstPlain(benchmark::State& state, Frame& f)
{
    constexpr int kBins = 2048;
    const double minimum = 0, maximum = 16383;
    const T* values = reinterpret_cast<const T*>(f.frame->rawData());
    std::vector<double> ours(kBins), plain(kBins);
    f.frame->histogram(minimum, maximum, kBins, ours.data());
    zvbench::plainHistogram(values, f.frame->size(), minimum, maximum, kBins, plain.data());
    if (ours != plain) {
        state.SkipWithError("the frame's histogram and the plain loop differ");
        return;
    }
    auto mine = [&] {
        f.frame->histogram(minimum, maximum, kBins, ours.data());
        benchmark::DoNotOptimize(ours.data());
    };
    auto base = [&] {
        zvbench::plainHistogram(values, f.frame->size(), minimum, maximum, kBins, plain.data());
        benchmark::DoNotOptimize(plain.data());
    };
    for (auto _ : state)
        mine();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(mine, base, 15);
    zvbench::reportRatio(state, "plain", baseNs, oursNs);
}

void BM_Histogram_U32(benchmark::State& state)
{
    Frame f;
    histogramAgainstPlain<uint32_t>(state, f);
}
BENCHMARK(BM_Histogram_U32)->Unit(benchmark::kMillisecond);

// The same pixels as doubles, a fifth of them zero (an unlit background).
void BM_Histogram_Double(benchmark::State& state)
{
    Frame f;
    uint32_t* p = f.frame->dataU32();
    for (uint32_t i = 0; i < f.frame->size(); i += 5)
        p[i] = 0;
    f.frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
    histogramAgainstPlain<double>(state, f);
}
BENCHMARK(BM_Histogram_Double)->Unit(benchmark::kMillisecond);

} // namespace
