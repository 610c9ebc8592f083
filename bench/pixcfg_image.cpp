// Reading and writing a whole pixel configuration in image order on a 2 x 2 chip layout
// (512 x 512 pixels), against memcpy of the same bytes in the same run. Plug-ins read and
// write masks and thresholds this way for every view and every equalization step.
// x_memcpy = memcpy time / our time for the same bytes (0.25 = four times as slow).
// Arg 0: the default quad layout, chips upright; arg 1: the four chips turned by 0, 90,
// 180 and 270 degrees.
#include "bench_ratio.h"

#include <vector>

#include "data/multichiplayout.h"
#include "databuff.h"
#include "pixcfg/tpx3pixcfg.h"

namespace {

struct Fixture {
    explicit Fixture(bool rotated) : cfg(nullptr, {"A", "B", "C", "D"}, 512, 512, &layout), matrix(512 * 512)
    {
        const uint32_t order[] = {0, 1, 3, 2};
        const uint32_t angles[] = {0, 1, 2, 3};
        layout.setLayout(2, 2, order, rotated ? angles : nullptr);
        for (size_t i = 0; i < matrix.size(); ++i)
            matrix[i] = static_cast<uint8_t>((i * 2654435761u) >> 28);
        cfg.setThlMatrix(matrix.data(), false);
    }

    zv::MultiChipLayout layout;
    zv::Tpx3PixCfg cfg;
    std::vector<uint8_t> matrix;
    zv::DataBuff<uint8_t> out;
};

// The threshold matrix out and back in: one read and one write of every pixel.
void BM_PixCfgImage_ThlRoundTrip(benchmark::State& state)
{
    Fixture f(state.range(0) != 0);
    auto once = [&] {
        f.cfg.thlMatrix(&f.out, false);
        f.cfg.setThlMatrix(f.out.data(), false);
        benchmark::DoNotOptimize(f.cfg.rawConst());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        once();
    const double ours = zvbench::medianNs(once, 15);
    zvbench::reportRatio(state, "memcpy", 2 * zvbench::memcpyNs(f.matrix.size()), ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * f.matrix.size()));
    state.SetLabel(state.range(0) ? "rotated" : "upright");
}
BENCHMARK(BM_PixCfgImage_ThlRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The mask alone, one direction at a time.
void BM_PixCfgImage_Mask(benchmark::State& state)
{
    Fixture f(state.range(0) >= 2);
    const bool read = state.range(0) % 2 == 0;
    auto once = [&] {
        if (read)
            f.cfg.maskMatrix(&f.out, false);
        else
            f.cfg.setMaskMatrix(f.matrix.data(), false);
        benchmark::DoNotOptimize(f.cfg.rawConst());
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        once();
    const double ours = zvbench::medianNs(once, 15);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(f.matrix.size()), ours);
    state.SetLabel(std::string(read ? "read" : "write") + (state.range(0) >= 2 ? " rotated" : " upright"));
}
BENCHMARK(BM_PixCfgImage_Mask)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace
