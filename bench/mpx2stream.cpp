// Every frame of a serial Medipix2 readout goes through deserializeMpx2, so its table decoder
// must stay well ahead of the plain bit-by-bit rule. BM_DeserializeSerial reports x_bitwise:
// the time of a bit-by-bit decoder of the same chain (written here, branch-free) over the
// time of deserializeMpx2, both measured in the same run.
#include "bench_ratio.h"
#include "mpx2stream.h"

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The layout rule taken literally: 14 bit tests per pixel.
void bitwiseDecodeChain(const unsigned char* stream, size_t size, uint16_t* matrix)
{
    const size_t chips = size / MPX2_READ_CHIP_SIZE;
    const unsigned char* blocks = stream + chips;
    for (size_t c = 0; c < chips; ++c) {
        const unsigned char* chip = blocks + c * MPX2_CHIP_BLOCK_SIZE;
        uint16_t* out = matrix + c * MPX2_CHIP_PIXELS;
        for (int r = 0; r < 256; ++r) {
            const unsigned char* row = chip + r * 448;
            for (int x = 0; x < 256; ++x) {
                unsigned v = 0;
                for (int p = 0; p < 14; ++p)
                    v |= ((row[(13 - p) * 32 + 31 - x / 8] >> (x % 8)) & 1u) << p;
                out[r * 256 + x] = uint16_t(v);
            }
        }
    }
}

std::vector<unsigned char> randomChain(size_t chips)
{
    std::mt19937 gen(2024);
    std::vector<unsigned char> s(chips * MPX2_READ_CHIP_SIZE);
    for (auto& b : s)
        b = uint8_t(gen());
    return s;
}

void BM_DeserializeSerial(benchmark::State& state)
{
    const size_t chips = size_t(state.range(0));
    const std::vector<unsigned char> stream = randomChain(chips);
    std::vector<uint16_t> matrix(chips * MPX2_CHIP_PIXELS);
    auto ours = [&] {
        deserializeMpx2(stream.data(), stream.size(), matrix.data(), matrix.size(), true);
        benchmark::DoNotOptimize(matrix.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));

    std::vector<uint16_t> reference(matrix.size());
    const double baseline = zvbench::medianNs([&] {
        bitwiseDecodeChain(stream.data(), stream.size(), reference.data());
        benchmark::DoNotOptimize(reference.data());
        benchmark::ClobberMemory();
    });
    if (reference != matrix)
        state.SkipWithError("the bit-by-bit decoder disagrees with deserializeMpx2");
    zvbench::reportRatio(state, "bitwise", baseline, zvbench::medianNs(ours));
}
BENCHMARK(BM_DeserializeSerial)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

} // namespace
