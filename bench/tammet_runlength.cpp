// The parallel readout of the ostrel-firmware Tammet board sends its matrix run-length coded;
// every frame is expanded before it is decoded. BM_RunLengthExpand expands the records of
// busy and of sparse matrices and reports x_memcpy: the time of one memcpy of the expanded
// bytes over the time of the expansion.
#include "bench_ratio.h"
#include "umpx2dev.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kMatrix = 114688;

// Records of one matrix whose runs are 1 to maxRun groups long.
std::vector<uint8_t> makeRecords(uint32_t maxRun)
{
    std::mt19937 gen(5);
    std::vector<uint8_t> out;
    size_t groups = 0;
    while (groups < kMatrix / 4) {
        const uint32_t run = std::min<uint32_t>(1 + gen() % maxRun, uint32_t(kMatrix / 4 - groups));
        const uint32_t n = run - 1, word = gen();
        uint8_t rec[8];
        std::memcpy(rec, &n, 4);
        std::memcpy(rec + 4, &word, 4);
        out.insert(out.end(), rec, rec + 8);
        groups += run;
    }
    return out;
}

void BM_RunLengthExpand(benchmark::State& state)
{
    const std::vector<uint8_t> records = makeRecords(uint32_t(state.range(0)));
    std::vector<uint8_t> out(kMatrix + 32), copy(kMatrix);
    size_t written = 0;
    auto ours = [&] {
        HwTammet::UMpx2Dev::expandRunLength(records.data(), records.size(), out.data(), out.size(), &written);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    if (written != kMatrix)
        state.SkipWithError("the expansion did not fill the matrix");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMatrix));
    const auto times = zvbench::alternatingMedianNs(ours,
                                                    [&] {
                                                        std::memcpy(copy.data(), out.data(), kMatrix);
                                                        benchmark::DoNotOptimize(copy.data());
                                                        benchmark::ClobberMemory();
                                                    },
                                                    201);
    zvbench::reportRatio(state, "memcpy", times.second, times.first);
}
BENCHMARK(BM_RunLengthExpand)->Arg(8)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace
