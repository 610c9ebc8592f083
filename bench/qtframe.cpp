// The pixel image's rendering and matrix intake on a 512 x 512 frame, each against a baseline
// measured in the same run:
//   x_table_loop = a plain loop through a 256-entry table over the same doubles / our linear
//                  Gray painting (target: at least 0.5)
//   x_linear     = our linear painting / our painting with gamma or log scale (target: at
//                  least 0.5)
//   x_memcpy     = memcpy of the unsigned 16-bit source / our setData from it (target: at least
//                  1/3); it writes four times the bytes it reads
// The widget is never shown: the benchmark runs offscreen.
#include "bench_qt.h"
#include "bench_ratio.h"

#include <QApplication>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <random>
#include <vector>

#include "qmpximage.h"

namespace {

constexpr unsigned int kSide = 512;
constexpr int kRepetitions = 31;

std::vector<double> counts()
{
    // Counter values of a 12-bit detector.
    std::mt19937 random(29);
    std::vector<double> values(size_t(kSide) * kSide);
    for (double& v : values)
        v = double(random() % 4096);
    return values;
}

template <typename Ours, typename Base>
std::pair<double, double> alternatingMedianNs(Ours&& ours, Base&& base)
{
    return zvbench::alternatingMedianNs(ours, base, kRepetitions);
}

struct Image {
    Image()
    {
        std::vector<double> values = counts();
        image.setData(values.data(), kSide, kSide);
        image.minimum = 0;
        image.maximum = 4095;
    }
    void paint() { image.paintFrame(image.minimum, image.maximum, false, false, false); }
    QMpxImage image;
};

// The baseline painting: value to one of 256 colours by one multiplication, nothing else.
struct TableLoop {
    TableLoop()
        : values(counts())
        , table(256)
        , out(values.size())
    {
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = 0xFF000000u | (i << 16) | (i << 8) | i;
    }
    void operator()()
    {
        const double scale = 255.0 / 4095.0;
        for (size_t k = 0; k < values.size(); ++k)
            out[k] = table[uint8_t(int(values[k] * scale + 0.5))];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    std::vector<double> values;
    std::vector<uint32_t> table;
    std::vector<uint32_t> out;
};

void BM_PaintFrame_Linear(benchmark::State& state)
{
    Image img;
    for (auto _ : state)
        img.paint();
    TableLoop loop;
    auto [ours, base] = alternatingMedianNs([&] { img.paint(); }, loop);
    zvbench::reportRatio(state, "table_loop", base, ours);
}
BENCHMARK(BM_PaintFrame_Linear)->Unit(benchmark::kMicrosecond);

void paintAgainstLinear(benchmark::State& state, double gamma, bool logScale)
{
    Image linear, img;
    img.image.gamma = gamma;
    img.image.logScale = logScale;
    for (auto _ : state)
        img.paint();
    auto [ours, base] = alternatingMedianNs([&] { img.paint(); }, [&] { linear.paint(); });
    zvbench::reportRatio(state, "linear", base, ours);
}

void BM_PaintFrame_Gamma(benchmark::State& state)
{
    paintAgainstLinear(state, 1.0, false);
}
BENCHMARK(BM_PaintFrame_Gamma)->Unit(benchmark::kMicrosecond);

void BM_PaintFrame_GammaBelowZero(benchmark::State& state)
{
    paintAgainstLinear(state, -5.0, false);
}
BENCHMARK(BM_PaintFrame_GammaBelowZero)->Unit(benchmark::kMicrosecond);

void BM_PaintFrame_Log(benchmark::State& state)
{
    paintAgainstLinear(state, 0.0, true);
}
BENCHMARK(BM_PaintFrame_Log)->Unit(benchmark::kMicrosecond);

void BM_PaintFrame_LogGamma(benchmark::State& state)
{
    paintAgainstLinear(state, 2.0, true);
}
BENCHMARK(BM_PaintFrame_LogGamma)->Unit(benchmark::kMicrosecond);

// A whole quad frame (512 x 512) and one chip (256 x 256): the doubles of one chip stay in
// the processor's cache, those of a quad do not.
void setDataU16(benchmark::State& state, unsigned int side)
{
    std::vector<uint16_t> source(size_t(side) * side);
    std::mt19937 random(3);
    for (uint16_t& v : source)
        v = uint16_t(random());
    QMpxImage image;
    image.setData(source.data(), side, side);
    for (auto _ : state)
        image.setData(source.data(), side, side);
    std::vector<uint16_t> copy(source.size());
    auto [ours, base] = alternatingMedianNs([&] { image.setData(source.data(), side, side); },
                                            [&] {
                                                std::memcpy(copy.data(), source.data(), source.size() * 2);
                                                benchmark::DoNotOptimize(copy.data());
                                                benchmark::ClobberMemory();
                                            });
    zvbench::reportRatio(state, "memcpy", base, ours);
}

void BM_SetData_U16(benchmark::State& state)
{
    setDataU16(state, kSide);
}
BENCHMARK(BM_SetData_U16)->Unit(benchmark::kMicrosecond);

void BM_SetData_U16_OneChip(benchmark::State& state)
{
    setDataU16(state, 256);
}
BENCHMARK(BM_SetData_U16_OneChip)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return zvbench::runWithApplication(argc, argv);
}
