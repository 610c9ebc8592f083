// The box filter of the material frames at its largest size (100) on a 512 x 512 frame,
// against the window sum written out place by place, timed in alternating rounds after both
// are checked to agree within 1e-9 relative:
//   x_literal = the literal window sums / ours (target: at least 10)
#include "bench_ratio.h"

#include <cmath>
#include <random>
#include <vector>

#include "mdmaterial.h"

namespace {

constexpr int kSide = 512;
constexpr int kSize = 100;

// Every destination value summed from its whole window: rows, then columns of the result.
void literalSmooth(const double* src, double* dst, int w, int h, int size)
{
    const int k = size / 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = x - k; i <= x + k; ++i)
                if (i >= 0 && i < w)
                    s += src[size_t(y) * w + i];
            dst[size_t(y) * w + x] = s / size;
        }
    std::vector<double> temp(dst, dst + size_t(w) * h);
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            double s = 0;
            for (int j = y - k; j <= y + k; ++j)
                if (j >= 0 && j < h)
                    s += temp[size_t(j) * w + x];
            dst[size_t(y) * w + x] = s / size;
        }
}

void BM_SmoothData_100(benchmark::State& state)
{
    std::vector<double> src(size_t(kSide) * kSide), ours(src.size()), literal(src.size());
    std::mt19937 random(5);
    std::uniform_real_distribution<double> values(-3.0, 40.0);
    for (double& v : src)
        v = values(random);
    PluginAssaykit::smoothData(src.data(), ours.data(), kSide, kSide, kSize);
    literalSmooth(src.data(), literal.data(), kSide, kSide, kSize);
    for (size_t i = 0; i < src.size(); ++i)
        if (std::fabs(ours[i] - literal[i]) > 1e-9 * std::max(1.0, std::fabs(literal[i]))) {
            state.SkipWithError("the running sums and the literal window sums differ");
            return;
        }
    auto mine = [&] {
        PluginAssaykit::smoothData(src.data(), ours.data(), kSide, kSide, kSize);
        benchmark::DoNotOptimize(ours.data());
        benchmark::ClobberMemory();
    };
    auto base = [&] {
        literalSmooth(src.data(), literal.data(), kSide, kSide, kSize);
        benchmark::DoNotOptimize(literal.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        mine();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(mine, base, 7);
    zvbench::reportRatio(state, "literal", baseNs, oursNs);
}
BENCHMARK(BM_SmoothData_100)->Unit(benchmark::kMillisecond);

} // namespace
