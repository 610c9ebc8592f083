// The spectral-imaging window's output paths, each against its plain baseline in the same run
// (alternating rounds):
//   x_fprintf_loop = a plain fprintf("%u\t") loop over the same 256 x 256 x 500 cube /
//                    saveDataAsSpectrumToFile; target at least 3
//   x_panel_setdata = QMpxFramePanel::setData of a 1024 x 1024 double matrix alone /
//                     updateFrame in sum mode at zoom 3 (sum image, sub-pixel correction,
//                     panel); target at least 1/2 = 0.5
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
