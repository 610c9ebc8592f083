// Every Timepix2 board frame in modes 0, 1, 8 and 9 is a combined read of the four counters
// (229424 bytes) that the command manager decodes and derandomizes after the pipe. The
// decoding alone, without the pipe, must stay above a tenth of memcpy of the same bytes:
// x_memcpy = memcpy time / decoding time, both measured in the same run.
#include "bench_ratio.h"
#include "tpx2cmdmgr.h"

#include <random>
#include <vector>

namespace {

void BM_DecodeMask15(benchmark::State& state)
{
    using HwVessa::Tpx2CmdMgr;
    const size_t bytes = Tpx2CmdMgr::counterBlocksSize(15);
    std::vector<uint8_t> blocks(bytes);
    std::mt19937 gen(55);
    for (auto& b : blocks)
        b = uint8_t(gen());
    std::vector<uint16_t> a(65536), b(65536), c(65536), d(65536);
    uint16_t* const outs[4] = {a.data(), b.data(), c.data(), d.data()};
    auto ours = [&] {
        Tpx2CmdMgr::decodeCounterBlocks(15, blocks.data(), blocks.size(), outs, true);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(bytes), zvbench::medianNs(ours, 15));
}
BENCHMARK(BM_DecodeMask15)->Unit(benchmark::kMicrosecond);

} // namespace
