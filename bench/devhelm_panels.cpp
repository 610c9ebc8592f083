// The side panels of a pixel-device view, each figure a ratio measured in the same run:
//   x_smart_vs_sort = std::sort of all non-zero pixels of a 1024 x 1024 U32 frame / the panel's
//                     calculateSmartRange on it (target: at least 100)
//   x_hist_vs_frame = the frame's own histogram call (2048 bins, whole frame) / the histogram
//                     panel's updateHistogram of it (target: at least 1/1.5)
// Runs offscreen with the core started in the program (temporary directory, no devices).
#include "bench_ratio.h"

#include <QApplication>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
    PluginDevhelm::PnlImageProps panel(nullptr, nullptr, nullptr);
    double low = 0, high = 1;
    auto ours = [&] {
        panel.calculateSmartRange(f, 0.01, 0.99, 1000, nullptr, &low, &high);
        benchmark::DoNotOptimize(high);
    };
    std::vector<uint32_t> all;
    auto base = [&] {
        all.clear();
        const uint32_t* v = f->dataU32();
        for (size_t i = 0; i < size_t(kSide) * kSide; ++i)
            if (v[i])
                all.push_back(v[i]);
        std::sort(all.begin(), all.end());
        benchmark::DoNotOptimize(all.data());
    };
    for (auto _ : state)
        ours();
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 9);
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
    PluginDevhelm::PnlHistogram panel(nullptr);
    panel.show();
    auto ours = [&] { panel.updateHistogram(f, nullptr, 0, 65535); };
    std::vector<double> counts(PluginDevhelm::PnlHistogram::kBins);
    auto base = [&] {
        f->histogram(0, 65535, PluginDevhelm::PnlHistogram::kBins, counts.data(), nullptr);
        benchmark::DoNotOptimize(counts.data());
    };
    for (auto _ : state)
        ours();
    auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, 15);
    zvbench::reportRatio(state, "hist_vs_frame", baseNs, oursNs);
    f->decRefCount();
}
BENCHMARK(BM_HistogramPanel);

} // namespace
