// The frame panel's intake of a 1024 x 1024 double matrix against the frame display alone,
// measured in the same run in alternating rounds:
//   x_frame_mode4 = QMpxFrame::setData / QMpxFramePanel::setData in mode 4 (0.001 - 0.999
//                   fractile); target at least 1/1.5 = 0.67
//   x_frame_mode8 = the same in mode 8 (smart); target at least 0.67
// The range each panel ends with is checked before anything is timed. Offscreen, never shown.
#include "bench_ratio.h"
#include "qmpxframepanel.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr unsigned kSide = 1024;
constexpr int kRounds = 15;

std::vector<double> counts()
{
    std::mt19937 random(7);
    std::vector<double> values(size_t(kSide) * kSide);
    for (double& v : values)
        v = double(random() % 10000);
    return values;
}

void panelAgainstFrame(benchmark::State& state, int mode, const char* counter)
{
    std::vector<double> values = counts();
    QMpxFrame frame;
    QMpxFramePanel panel;
    panel.setAutoRange(mode);
    panel.setData(values.data(), kSide, kSide);
    panel.setData(values.data(), kSide, kSide);
    frame.setData(values.data(), kSide, kSide);
    // The mode must have been applied: a range far from the initial 0 to 1, inside the values.
    if (!(panel.mMin >= 0 && panel.mMin < 100 && panel.mMax > 9800 && panel.mMax <= 9999)) {
        std::fprintf(stderr, "mode %d gave the range %g - %g\n", mode, panel.mMin, panel.mMax);
        std::abort();
    }
    auto ours = [&] { panel.setData(values.data(), kSide, kSide); };
    auto base = [&] { frame.setData(values.data(), kSide, kSide); };
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, base, kRounds);
    zvbench::reportRatio(state, counter, baseNs, oursNs);
}

void BM_PanelSetData_Fractile(benchmark::State& state)
{
    panelAgainstFrame(state, 4, "frame_mode4");
}
BENCHMARK(BM_PanelSetData_Fractile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PanelSetData_Smart(benchmark::State& state)
{
    panelAgainstFrame(state, 8, "frame_mode8");
}
BENCHMARK(BM_PanelSetData_Smart)->Unit(benchmark::kMillisecond)->Iterations(3);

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
