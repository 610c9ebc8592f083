// The measurement frame's whole-frame statistics and its HDF5 save, each against its plain
// baseline in the same run (rounds in turn):
//   x_plain_loop = a plain loop computing sum, sum of squares, minimum, maximum and non-zero
//                  count over a 2048 x 2048 frame / the frame's one-pass statistics of the
//                  same values (clearStats, then sum()); target at least 1/1.5 = 0.67
//   x_set_double_buff = HDF::setDoubleBuff of the same values at level 3 into a new file /
//                  saveToFile of the frame into a new file; target at least 1/1.3 = 0.77
// Both results are checked against their baselines before anything is timed.
#include "bench_ratio.h"
#include "hdf.h"
#include "mframe.h"

#include <H5Epublic.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr int kSide = 2048;

std::string tempPath(const char* name)
{
    return "/tmp/zvbench_mframe_" + std::to_string(getpid()) + "_" + name;
}

// Counts as a detector frame holds them: many zeros, small numbers, a few large ones.
void fill(PluginAssaykit::MFrame& frame)
{
    if (!frame.init(kSide, kSide))
        std::abort();
    std::mt19937 random(11);
    std::geometric_distribution<int> counts(0.2);
    std::uniform_int_distribution<int> hot(0, 999);
    double* v = frame.data();
    for (int i = 0; i < kSide * kSide; ++i)
        v[i] = hot(random) == 0 ? 50000.0 + counts(random) : double(std::max(0, counts(random) - 2));
    frame.clearStats();
}

struct Plain {
    double sum = 0, squares = 0, min = 0, max = 0;
    long nonZero = 0;
};

Plain plainLoop(const double* v, size_t n)
{
    Plain p;
    p.min = 1e300;
    p.max = -1e300;
    for (size_t i = 0; i < n; ++i) {
        const double x = v[i];
        p.sum += x;
        p.squares += x * x;
        if (x < p.min)
            p.min = x;
        if (x > p.max)
            p.max = x;
        p.nonZero += x != 0.0;
    }
    return p;
}

void BM_WholeFrameStats(benchmark::State& state)
{
    PluginAssaykit::MFrame frame;
    fill(frame);
    const size_t n = size_t(kSide) * kSide;
    const Plain p = plainLoop(frame.data(), n);
    if (frame.sum() != p.sum || frame.min() != p.min || frame.max() != p.max || frame.nonZeroCount() != p.nonZero ||
        std::fabs(frame.stdDev() - std::sqrt(p.squares / n - (p.sum / n) * (p.sum / n))) > 1e-9) {
        std::fprintf(stderr, "the frame's statistics differ from the plain loop's\n");
        std::abort();
    }
    auto runOurs = [&] {
        frame.clearStats();
        benchmark::DoNotOptimize(frame.sum());
    };
    auto runBase = [&] {
        Plain q = plainLoop(frame.data(), n);
        benchmark::DoNotOptimize(q);
    };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, 25);
    zvbench::reportRatio(state, "plain_loop", baseNs, oursNs);
}
BENCHMARK(BM_WholeFrameStats)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveToFile(benchmark::State& state)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    PluginAssaykit::MFrame frame;
    fill(frame);
    frame.setFrameName("bench");
    const size_t n = size_t(kSide) * kSide;
    const std::string ours = tempPath("ours.h5"), base = tempPath("base.h5");
    auto runOurs = [&] {
        if (!frame.saveToFile(QString::fromStdString(ours), "/"))
            std::abort();
    };
    auto runBase = [&] {
        HDF hdf;
        if (hdf.open(base, HDF::OVERWRITE, 3) != 0 || hdf.setDoubleBuff("/Data", frame.data(), n) != 0 ||
            hdf.commit() != 0)
            std::abort();
    };
    auto removeOurs = [&] { std::remove(ours.c_str()); };
    auto removeBase = [&] { std::remove(base.c_str()); };
    removeOurs();
    runOurs();
    PluginAssaykit::MFrame back;
    if (!back.loadFromFile(QString::fromStdString(ours), 0, "/") || back.sum() != frame.sum()) {
        std::fprintf(stderr, "the saved frame does not load back\n");
        std::abort();
    }
    for (auto _ : state) {
        state.PauseTiming();
        removeOurs();
        state.ResumeTiming();
        runOurs();
    }
    const auto medians = zvbench::roundRobinMedianNs({{runOurs, removeOurs}, {runBase, removeBase}}, 9);
    zvbench::reportRatio(state, "set_double_buff", medians[1], medians[0]);
    removeOurs();
    removeBase();
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
