// The 3 x 3 correlation of the adaptive flat-field image on a 512 x 512 image, against the
// literal loop that goes through the checked element access for every read and write, timed
// in alternating rounds after both are checked to give the same bits:
//   x_literal = the literal loop / ours (target: at least 3)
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

    AICImage ours, literal;
    AICImage::filter2D(src, &ours, kernel, 3);
    literalFilter2D(src, &literal, kernel, 3);
    if (ours.size() != literal.size()
        || std::memcmp(ours.data(), literal.data(), size_t(ours.size()) * sizeof(float)) != 0) {
        state.SkipWithError("filter2D and the literal loop differ");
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
    for (auto _ : state)
        mine();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(mine, base, 21);
    zvbench::reportRatio(state, "literal", baseNs, oursNs);
}
BENCHMARK(BM_Filter2D_3x3)->Unit(benchmark::kMillisecond);

} // namespace
