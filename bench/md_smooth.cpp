// The box filter of the material frames at its largest size (100) on a 512 x 512 frame,
// against the way a careful programmer writes it (running sums, rows then columns, in a plain
// loop) and against the window sum written out place by place, timed in turn over rounds after
// all three are checked to agree within 1e-9 relative:
//   x_plain   = the plain running sums / ours (about 1: ours is that loop)
//   x_literal = the window sums recomputed place by place / ours
#include "bench_ratio.h"

#include <algorithm>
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

// The plain form: one running sum per row, then per column of the row result, the window
// clipped at the edges and always divided by its full size.
void plainSmooth(const double* src, double* dst, int w, int h, int size)
{
    const int k = size / 2;
    std::vector<double> temp(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const double* in = src + size_t(y) * w;
        double* out = temp.data() + size_t(y) * w;
        double s = 0;
        for (int i = 0; i <= k && i < w; ++i)
            s += in[i];
        for (int x = 0; x < w; ++x) {
            out[x] = s / size;
            if (x + k + 1 < w)
                s += in[x + k + 1];
            if (x - k >= 0)
                s -= in[x - k];
        }
    }
    std::vector<double> sums(static_cast<size_t>(w), 0.0);
    for (int j = 0; j <= k && j < h; ++j)
        for (int x = 0; x < w; ++x)
            sums[x] += temp[size_t(j) * w + x];
    for (int y = 0; y < h; ++y) {
        double* out = dst + size_t(y) * w;
        for (int x = 0; x < w; ++x)
            out[x] = sums[x] / size;
        if (y + k + 1 < h) {
            const double* enter = temp.data() + size_t(y + k + 1) * w;
            for (int x = 0; x < w; ++x)
                sums[x] += enter[x];
        }
        if (y - k >= 0) {
            const double* leave = temp.data() + size_t(y - k) * w;
            for (int x = 0; x < w; ++x)
                sums[x] -= leave[x];
        }
    }
}

bool close(const std::vector<double>& a, const std::vector<double>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > 1e-9 * std::max(1.0, std::fabs(b[i])))
            return false;
    return true;
}

void BM_SmoothData_100(benchmark::State& state)
{
    std::vector<double> src(size_t(kSide) * kSide), ours(src.size()), literal(src.size()), plain(src.size());
    std::mt19937 random(5);
    std::uniform_real_distribution<double> values(-3.0, 40.0);
    for (double& v : src)
        v = values(random);
    PluginAssaykit::smoothData(src.data(), ours.data(), kSide, kSide, kSize);
    literalSmooth(src.data(), literal.data(), kSide, kSide, kSize);
    plainSmooth(src.data(), plain.data(), kSide, kSide, kSize);
    if (!close(ours, plain) || !close(ours, literal)) {
        state.SkipWithError("the box filter, the plain running sums and the literal window sums differ");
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
    auto plainLoop = [&] {
        plainSmooth(src.data(), plain.data(), kSide, kSide, kSize);
        benchmark::DoNotOptimize(plain.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        mine();
    const std::vector<double> m = zvbench::roundRobinMedianNs({{mine, {}}, {plainLoop, {}}, {base, {}}}, 9);
    zvbench::reportRatio(state, "plain", m[1], m[0]);
    zvbench::reportRatio(state, "literal", m[2], m[0]);
}
BENCHMARK(BM_SmoothData_100)->Unit(benchmark::kMillisecond);

} // namespace
