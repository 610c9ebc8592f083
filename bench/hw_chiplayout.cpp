// The hardware libraries' chip layout: a 20-chip frame (1280 x 1024 pixels, the default
// 5 x 4 grid) from chip-by-chip order into the image and back, 16-bit and 32-bit pixels,
// against memcpy of the same bytes in the same run. A multi-chip data object converts every
// frame it hands out. x_memcpy = memcpy time / our time (0.25 = four times slower).
#include "bench_ratio.h"

#include <cstring>
#include <vector>

#include "chiplayout.h"

namespace {

template <typename T>
void convert(benchmark::State& state, _DataType type, bool fromChipByChip)
{
    ChipLayout layout;
    layout.fillDefaultTable(20);
    const unsigned count = static_cast<unsigned>(layout.lookupSize());
    std::vector<T> source(count), destination(count);
    for (unsigned i = 0; i < count; ++i)
        source[i] = static_cast<T>(i * 2654435761u);
    auto src = reinterpret_cast<const uint8_t*>(source.data());
    auto dst = reinterpret_cast<uint8_t*>(destination.data());
    auto once = [&] {
        if (fromChipByChip)
            layout.convertFromChipByChip(src, dst, count, type);
        else
            layout.convertToChipByChip(src, dst, count, type);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        once();
    const size_t bytes = size_t(count) * sizeof(T);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(bytes), zvbench::medianNs(once, 15));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ChipLayout_FromChipByChip_U16(benchmark::State& state) { convert<uint16_t>(state, DT_I16, true); }
void BM_ChipLayout_FromChipByChip_U32(benchmark::State& state) { convert<uint32_t>(state, DT_U32, true); }
void BM_ChipLayout_ToChipByChip_U16(benchmark::State& state) { convert<uint16_t>(state, DT_I16, false); }
void BM_ChipLayout_ToChipByChip_U32(benchmark::State& state) { convert<uint32_t>(state, DT_U32, false); }
BENCHMARK(BM_ChipLayout_FromChipByChip_U16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChipLayout_FromChipByChip_U32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChipLayout_ToChipByChip_U16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChipLayout_ToChipByChip_U32)->Unit(benchmark::kMicrosecond);

} // namespace
