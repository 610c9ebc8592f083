// The Tammet Medipix3 device decodes every counter read with a stream decoder bounded by the
// bytes that came, so a short reply never reads past its buffer. The bound must cost next to
// nothing against the shared unbounded decoder. On a full-width 12-bit frame (98,304 bytes):
//   BM_BoundedDeserialize  x_unbounded = unbounded decode / bounded decode of the same stream;
//                                        the target is at least 0.9 (within 10 %)
// Both are measured in the same run, alternating.
#include "bench_ratio.h"

#include <cstdint>
#include <random>
#include <vector>

#include "mpx3dev.h"

namespace {

void BM_BoundedDeserialize(benchmark::State& state)
{
    // Without a core and unopened: only the stream functions are used.
    HwTammet::Mpx3Dev dev("Brennor Tammet M3W: 0001", nullptr, "/tmp", "", "A");
    std::vector<uint8_t> stream(MPX3_STREAM_12BIT_SIZE + 4);
    std::mt19937 gen(11);
    for (uint8_t& b : stream)
        b = uint8_t(gen());
    std::vector<uint32_t> values(MPX3_CHIP_PIXELS);
    const HwTammet::OMR omr = dev.omr();

    const auto bounded = [&] {
        std::fill(values.begin(), values.end(), 0u);
        benchmark::DoNotOptimize(dev.deserializeMpx3(stream.data(), stream.size(), values.data(), 12, true));
        benchmark::ClobberMemory();
    };
    const auto unbounded = [&] {
        std::fill(values.begin(), values.end(), 0u);
        benchmark::DoNotOptimize(::deserializeMpx3(stream.data(), values.data(), 12, omr.rowBlockSelect, omr.rowBlock,
                                                   omr.columnBlockSelect, omr.columnBlock, omr.readoutWidth, true));
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        bounded();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(bounded, unbounded, 41);
    zvbench::reportRatio(state, "unbounded", baseNs, oursNs);
}
BENCHMARK(BM_BoundedDeserialize)->Unit(benchmark::kMicrosecond);

} // namespace
