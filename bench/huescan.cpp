// The spectral-imaging window's output paths, each against its plain baseline in the same run
// (alternating rounds):
//   x_fprintf_loop = a plain fprintf("%u\t") loop over the same 256 x 256 x 500 cube /
//                    saveDataAsSpectrumToFile; target at least 3
//   x_panel_setdata = QMpxFramePanel::setData of a 1024 x 1024 double matrix alone /
//                     updateFrame in sum mode at zoom 3 (sum image, sub-pixel correction,
//                     panel); target at least 1/2 = 0.5
//   x_bare_clusterer (BM_ReplayT3p) = the bare clusterer (addPixelsArrayAndProcess in chunks
//                     of 500,000 on the same 10,000,000 clustered hits held in memory) /
//                     the replay of the t3p file holding them (read, cluster, accumulate);
//                     target at least 0.5
//   x_bare_clusterer (BM_AnalyzeTpx3Pixels) = the bare clusterer on 1,000,000 hits /
//                     analyzeTpx3Pixels on the same hits (layout map, pending list,
//                     clustering, accumulation); target at least 0.6; x_mhits_per_s is
//                     analyzeTpx3Pixels' rate in millions of hits per second
// The written file and the shown image are checked before anything is timed. Offscreen, never
// shown, without a core.
#include "bench_ratio.h"
#include "qmpxframepanel.h"
#include "runbook.h"
#include "ui_viewhuescan.h"
#include "viewhuescan.h"

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using PluginAssaykit::ViewHuescan;

constexpr int kRounds = 5;

std::string tempPath(const char* name)
{
    return "/tmp/zvbench_huescan_" + std::to_string(getpid()) + "_" + name;
}

// A cube of small counts, as an accumulation of a few million clusters leaves it, and a sum
// frame of the same.
void fill(ViewHuescan& view)
{
    view.setParameters(0, 5000, 500, 3, true);
    if (!view.prepareData())
        std::abort();
    std::mt19937 random(5);
    std::geometric_distribution<unsigned> counts(0.6);
    for (uint64_t i = 0; i < view.mSpectra.size; ++i)
        view.mSpectra.data[i] = counts(random);
    for (uint64_t i = 0; i < view.mSumFrame.size; ++i)
        view.mSumFrame.data[i] = 20 + counts(random);
}

void plainFprintf(const ViewHuescan& view, const char* path)
{
    FILE* f = fopen(path, "w");
    if (!f)
        std::abort();
    const uint64_t n = uint64_t(view.mWidth) * view.mHeight;
    for (uint64_t p = 0; p < n; ++p) {
        for (int32_t e = 0; e < view.mBinCount; ++e)
            fprintf(f, "%u\t", view.mSpectra.data[e * n + p]);
        fputc('\n', f);
    }
    fclose(f);
}

std::string readAll(const std::string& path)
{
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, got);
        fclose(f);
    }
    return text;
}

void BM_SpectraFile(benchmark::State& state)
{
    PluginAssaykit::Runbook runbook;
    ViewHuescan view(nullptr, nullptr, &runbook, nullptr);
    fill(view);
    const std::string ours = tempPath("ours.txt"), base = tempPath("base.txt");
    if (view.saveDataAsSpectrumToFile(ours.c_str()) != 0)
        std::abort();
    plainFprintf(view, base.c_str());
    if (readAll(ours) != readAll(base)) {
        std::fprintf(stderr, "the spectra file differs from the fprintf loop's\n");
        std::abort();
    }
    auto runOurs = [&] { view.saveDataAsSpectrumToFile(ours.c_str()); };
    auto runBase = [&] { plainFprintf(view, base.c_str()); };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, kRounds);
    zvbench::reportRatio(state, "fprintf_loop", baseNs, oursNs);
    std::remove(ours.c_str());
    std::remove(base.c_str());
}
BENCHMARK(BM_SpectraFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SumImageZoom3(benchmark::State& state)
{
    PluginAssaykit::Runbook runbook;
    ViewHuescan view(nullptr, nullptr, &runbook, nullptr);
    fill(view);
    view.ui->chbSum->setChecked(true);
    view.ui->sbZoom->setValue(3);
    view.updateFrame();
    const QMpxImage* image = view.ui->mpxFrame->mFrame->image;
    if (image->dataWidth != 1024 || image->dataHeight != 1024) {
        std::fprintf(stderr, "the sum image is %u x %u\n", image->dataWidth, image->dataHeight);
        std::abort();
    }
    std::vector<double> matrix(view.mDisplayBuf.data, view.mDisplayBuf.data + 1024 * 1024);
    QMpxFramePanel panel;
    panel.keepAspectRatio(true);
    panel.setData(matrix.data(), 1024, 1024);
    auto runOurs = [&] { view.updateFrame(); };
    auto runBase = [&] { panel.setData(matrix.data(), 1024, 1024); };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, 15);
    zvbench::reportRatio(state, "panel_setdata", baseNs, oursNs);
}
BENCHMARK(BM_SumImageZoom3)->Unit(benchmark::kMillisecond)->Iterations(3);

// Clusters of four hits (2 x 2, 3 ns apart) every 100 ns at random places, as zv pixel
// records; ToT 10 to 40 per hit.
std::vector<zv::_Tpx3Pixel> clusteredHits(uint64_t count)
{
    std::vector<zv::_Tpx3Pixel> hits(count);
    std::mt19937 random(9);
    std::uniform_int_distribution<uint32_t> pos(0, 254), tot(10, 40);
    for (uint64_t c = 0; c * 4 < count; ++c) {
        const uint32_t x = pos(random), y = pos(random);
        for (uint64_t k = 0; k < 4 && c * 4 + k < count; ++k) {
            zv::_Tpx3Pixel& h = hits[c * 4 + k];
            // Times on the 25 ns tick less the fine steps, as a t3p file gives them.
            h.toa = double(c * 4 + 1) * 25.0 - double(k * 2) * 1.5625;
            h.tot = float(tot(random));
            h.index = (y + uint32_t(k >> 1)) * 256 + x + uint32_t(k & 1);
        }
    }
    return hits;
}

void toClusterer(const std::vector<zv::_Tpx3Pixel>& hits, std::vector<t3cl::Tpx3Pixel>& out)
{
    out.resize(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        out[i].index = hits[i].index;
        out[i].value = hits[i].tot;
        out[i].toa = hits[i].toa;
    }
}

uint64_t clustersOfBareRun(t3cl::Tpx3Clusterer& clusterer, std::vector<t3cl::Tpx3Pixel>& pixels, size_t chunk)
{
    uint64_t clusters = 0;
    for (size_t at = 0; at < pixels.size(); at += chunk) {
        const size_t n = std::min(chunk, pixels.size() - at);
        clusterer.addPixelsArrayAndProcess(pixels.data() + at, n, at + n >= pixels.size());
        clusters += clusterer.finishedClusters.count;
        clusterer.finishedClusters.clear(true);
    }
    return clusters;
}

uint64_t globalTotal(const ViewHuescan& view)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < view.mGlobalSpectrum.size; ++i)
        sum += view.mGlobalSpectrum.data[i];
    return sum;
}

void BM_ReplayT3p(benchmark::State& state)
{
    // Fewer in a check run, which only shows that the benchmark works.
    const uint64_t kHits = zvbench::checkRun() ? 500000 : 10000000;
    const std::vector<zv::_Tpx3Pixel> hits = clusteredHits(kHits);
    const std::string path = tempPath("replay.t3p");
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            std::abort();
        for (const zv::_Tpx3Pixel& h : hits) {
            uint8_t record[16] = {};
            const uint32_t index = h.index;
            const uint64_t ticks = uint64_t((h.toa + 24.0) / 25.0);
            const uint8_t ftoa = uint8_t((double(ticks) * 25.0 - h.toa) / 1.5625 + 0.5);
            const uint16_t tot = uint16_t(h.tot);
            std::memcpy(record, &index, 4);
            std::memcpy(record + 4, &ticks, 8);
            record[13] = ftoa;
            std::memcpy(record + 14, &tot, 2);
            fwrite(record, 1, sizeof record, f);
        }
        fclose(f);
    }
    std::vector<t3cl::Tpx3Pixel> pixels;
    toClusterer(hits, pixels);
    PluginAssaykit::Runbook runbook;
    ViewHuescan view(nullptr, nullptr, &runbook, nullptr);
    view.setParameters(0, 5000, 500, 1, true);
    t3cl::Tpx3Clusterer bare(256, 256);
    // Both roads find the same clusters before anything is timed.
    if (!view.prepareData() || view.loadAndProcessTpx3PixelsFile(path.c_str()) != 0)
        std::abort();
    const uint64_t bareClusters = clustersOfBareRun(bare, pixels, 500000);
    if (globalTotal(view) != bareClusters || bareClusters < kHits / 5) {
        std::fprintf(stderr, "replay accumulated %llu clusters, the bare clusterer found %llu\n",
                     (unsigned long long)globalTotal(view), (unsigned long long)bareClusters);
        std::abort();
    }
    auto runOurs = [&] { view.loadAndProcessTpx3PixelsFile(path.c_str()); };
    auto runBase = [&] { clustersOfBareRun(bare, pixels, 500000); };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, 3);
    zvbench::reportRatio(state, "bare_clusterer", baseNs, oursNs);
    std::remove(path.c_str());
}
BENCHMARK(BM_ReplayT3p)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AnalyzeTpx3Pixels(benchmark::State& state)
{
    constexpr uint64_t kHits = 1000000;
    const std::vector<zv::_Tpx3Pixel> hits = clusteredHits(kHits);
    std::vector<zv::_Tpx3Pixel> work(hits);
    std::vector<t3cl::Tpx3Pixel> pixels;
    toClusterer(hits, pixels);
    PluginAssaykit::Runbook runbook;
    ViewHuescan view(nullptr, nullptr, &runbook, nullptr);
    view.setParameters(0, 5000, 500, 1, true);
    if (!view.prepareData())
        std::abort();
    view.mLayoutIndexMap.resize(65536);
    for (uint32_t i = 0; i < 65536; ++i)
        view.mLayoutIndexMap[i] = i;
    t3cl::Tpx3Clusterer ours(256, 256), bare(256, 256);
    view.analyzeTpx3Pixels(&ours, work.data(), kHits, true);
    const uint64_t bareClusters = clustersOfBareRun(bare, pixels, kHits);
    if (globalTotal(view) != bareClusters || bareClusters < kHits / 5) {
        std::fprintf(stderr, "analyzeTpx3Pixels accumulated %llu clusters, the bare clusterer found %llu\n",
                     (unsigned long long)globalTotal(view), (unsigned long long)bareClusters);
        std::abort();
    }
    auto runOurs = [&] { view.analyzeTpx3Pixels(&ours, work.data(), kHits, true); };
    auto runBase = [&] { clustersOfBareRun(bare, pixels, kHits); };
    for (auto _ : state)
        runOurs();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(runOurs, runBase, 7);
    zvbench::reportRatio(state, "bare_clusterer", baseNs, oursNs);
    state.counters["x_mhits_per_s"] = oursNs > 0 ? double(kHits) / oursNs * 1e3 : 0.0;
}
BENCHMARK(BM_AnalyzeTpx3Pixels)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
