// The 3 x 3 correlation of the adaptive flat-field image on a 512 x 512 image, against the
// plain loop over the raw pixels that a careful programmer writes, and against the literal
// loop that goes through the checked element access for every read and write, timed in turn
// over rounds after all three are checked to give the same bits:
//   x_plain   = the plain unchecked loop / ours
//   x_literal = the checked loop / ours
#include "bench_ratio.h"

#include <cstring>
#include <random>

#include "aicimage.h"

using PluginSieveworks::AICImage;

namespace {

constexpr int kSide = 512;

// The correlation as written element by element: every source read and every destination
// write through at(), the sum over the kernel rows, then its columns.
void literalFilter2D(AICImage src, AICImage* dst, const float* kernel, int ksize)
{
    dst->zeros(src.cols(), src.rows());
    const int h = ksize / 2;
    if (src.cols() <= 2 * h || src.rows() <= 2 * h)
        return;
    for (int y = h; y < src.rows() - h; ++y)
        for (int x = h; x < src.cols() - h; ++x) {
            float s = 0.0f;
            for (int ky = 0; ky < ksize; ++ky)
                for (int kx = 0; kx < ksize; ++kx)
                    s += src.at(x - h + kx, y - h + ky) * kernel[kx + ky * ksize];
            dst->at(x, y, s);
        }
}

// The same correlation in a plain loop over the raw pixels, in the same order of additions.
void plainFilter2D(const AICImage& src, AICImage* dst, const float* kernel, int ksize)
{
    dst->zeros(src.cols(), src.rows());
    const int h = ksize / 2, w = src.cols(), rows = src.rows();
    if (w <= 2 * h || rows <= 2 * h)
        return;
    const float* in = src.data();
    float* out = dst->data();
    for (int y = h; y < rows - h; ++y)
        for (int x = h; x < w - h; ++x) {
            float s = 0.0f;
            for (int ky = 0; ky < ksize; ++ky) {
                const float* line = in + size_t(y - h + ky) * w + (x - h);
                for (int kx = 0; kx < ksize; ++kx)
                    s += line[kx] * kernel[kx + ky * ksize];
            }
            out[size_t(y) * w + x] = s;
        }
}

bool sameBits(const AICImage& a, const AICImage& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(float)) == 0;
}

void BM_Filter2D_3x3(benchmark::State& state)
{
    AICImage src;
    src.zeros(kSide, kSide);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> counts(0.0f, 4000.0f);
    for (int64_t i = 0; i < src.size(); ++i)
        src.data()[i] = counts(random);
    // A smoothing kernel with weights that are not powers of two, so that the order of the
    // additions shows in the bits.
    const float kernel[9] = {0.07f, 0.11f, 0.07f, 0.11f, 0.28f, 0.11f, 0.07f, 0.11f, 0.07f};

    AICImage ours, literal, plain;
    AICImage::filter2D(src, &ours, kernel, 3);
    literalFilter2D(src, &literal, kernel, 3);
    plainFilter2D(src, &plain, kernel, 3);
    if (!sameBits(ours, plain) || !sameBits(ours, literal)) {
        state.SkipWithError("filter2D, the plain loop and the checked loop differ");
        return;
    }

    auto mine = [&] {
        AICImage::filter2D(src, &ours, kernel, 3);
        benchmark::DoNotOptimize(ours.data());
        benchmark::ClobberMemory();
    };
    auto base = [&] {
        literalFilter2D(src, &literal, kernel, 3);
        benchmark::DoNotOptimize(literal.data());
        benchmark::ClobberMemory();
    };
    auto plainLoop = [&] {
        plainFilter2D(src, &plain, kernel, 3);
        benchmark::DoNotOptimize(plain.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        mine();
    const std::vector<double> m = zvbench::roundRobinMedianNs({{mine, {}}, {plainLoop, {}}, {base, {}}}, 21);
    zvbench::reportRatio(state, "plain", m[1], m[0]);
    zvbench::reportRatio(state, "literal", m[2], m[0]);
}
BENCHMARK(BM_Filter2D_3x3)->Unit(benchmark::kMillisecond);

} // namespace
