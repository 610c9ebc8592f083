// The side panels of a pixel-device view, each figure a ratio measured in the same run:
//   x_smart_vs_sort  = the plain way to the smart range of a 1024 x 1024 U32 frame (the same
//                      strided sample of non-zero pixels collected into a vector and sorted
//                      with std::sort) / the panel's calculateSmartRange on it (target: at
//                      least 0.8; both give the same range, checked first)
//   x_hist_vs_plain  = a plain histogram loop over the frame (the frame's bin formula, 2048
//                      bins, counts as doubles) / the histogram panel's updateHistogram of it,
//                      which also makes the plot's line (target: at least 1/1.5; the frame's
//                      histogram and the plain loop give the same counts, checked first)
// Each pair is timed in turn over several rounds and the medians compared.
// Runs offscreen with the core started in the program (temporary directory, no devices).
#include "bench_ratio.h"
#include "plain_histogram.h"

#include <QApplication>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pnlhistogram.h"
#include "pnlimageprops.h"
#include "zv/IDataMgr.h"
#include "zvcore.h"

namespace {

constexpr unsigned kSide = 1024;

zv::IZarvo* startCore()
{
    static zv::IZarvo* core = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "devhelm_panels";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        char pattern[] = "/tmp/devhelm_panels_XXXXXX";
        std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(dir + "/configs");
        std::filesystem::create_directories(dir + "/logs");
        if (chdir(dir.c_str()) != 0)
            return static_cast<zv::IZarvo*>(nullptr);
        std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDeviceWhenNoDevs = false\n"
                                          << "ConfigsDir = " << dir << "/configs\nLogsDir = " << dir
                                          << "/logs\n[Hwlibs]\n[Plugins]\n";
        std::string program = "bench", option = "-i", path = dir + "/zarvo.ini";
        char* args[] = {program.data(), option.data(), path.data(), nullptr};
        return zvInitialize(3, args) == 0 ? zvGetZarvo() : nullptr;
    }();
    return core;
}

// A 1024 x 1024 U32 frame with a fifth of its pixels zero and spread values elsewhere.
zv::IMpxFrame* testFrame(zv::IZarvo* core)
{
    zv::IMpxFrame* f = core->dataMgr()->createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
    uint32_t* v = f->dataU32();
    for (size_t i = 0; i < size_t(kSide) * kSide; ++i)
        v[i] = i % 5 == 0 ? 0 : uint32_t((i * 2654435761u) % 65536);
    return f;
}

void BM_SmartRange(benchmark::State& state)
{
    zv::IZarvo* core = startCore();
    if (!core) {
        state.SkipWithError("core did not start");
        return;
    }
    zv::IMpxFrame* f = testFrame(core);
    constexpr int kCount = 1000;
    PluginDevhelm::PnlImageProps panel(nullptr, nullptr, nullptr);
    double low = 0, high = 1;
    auto ours = [&] {
        panel.calculateSmartRange(f, 0.01, 0.99, kCount, nullptr, &low, &high);
        benchmark::ClobberMemory();
    };
    // The plain way: every step-th pixel that is not zero, sorted, read at the two fractions.
    std::vector<double> samples;
    double plainLow = 0, plainHigh = 1;
    auto base = [&] {
        const size_t n = size_t(kSide) * kSide;
        const size_t step = size_t(std::ceil(double(n) / kCount));
        const uint32_t* v = f->dataU32();
        samples.clear();
        for (size_t i = 0; i < n && samples.size() < size_t(kCount); i += step)
            if (v[i])
                samples.push_back(double(v[i]));
        std::sort(samples.begin(), samples.end());
        const int k = int(samples.size());
        plainLow = samples[size_t(0.01 * (k - 1))];
        plainHigh = samples[size_t(0.99 * (k - 1))];
        // Not DoNotOptimize(plainHigh): GCC 12 mis-handles its "+m,r" constraint on a double
        // here and leaves a stale value in plainHigh.
        benchmark::ClobberMemory();
    };
    ours();
    base();
    if (low != plainLow || high != plainHigh) {
        state.SkipWithError("the smart range and the plain sort differ");
        f->decRefCount();
        return;
    }
    for (auto _ : state)
        ours();
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 31);
    zvbench::reportRatio(state, "smart_vs_sort", baseNs, oursNs);
    f->decRefCount();
}
BENCHMARK(BM_SmartRange);

void BM_HistogramPanel(benchmark::State& state)
{
    zv::IZarvo* core = startCore();
    if (!core) {
        state.SkipWithError("core did not start");
        return;
    }
    zv::IMpxFrame* f = testFrame(core);
    constexpr int kBins = PluginDevhelm::PnlHistogram::kBins;
    PluginDevhelm::PnlHistogram panel(nullptr);
    panel.show();
    auto ours = [&] { panel.updateHistogram(f, nullptr, 0, 65535); };
    std::vector<double> counts(kBins), frameCounts(kBins);
    auto base = [&] {
        zvbench::plainHistogram(f->dataU32(), size_t(kSide) * kSide, 0, 65535, kBins, counts.data());
        benchmark::DoNotOptimize(counts.data());
    };
    base();
    f->histogram(0, 65535, kBins, frameCounts.data(), nullptr);
    if (counts != frameCounts) {
        state.SkipWithError("the frame's histogram and the plain loop differ");
        f->decRefCount();
        return;
    }
    for (auto _ : state)
        ours();
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 15);
    zvbench::reportRatio(state, "hist_vs_plain", baseNs, oursNs);
    f->decRefCount();
}
BENCHMARK(BM_HistogramPanel);

} // namespace
