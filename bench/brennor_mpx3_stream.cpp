// Decoding of the Brennor Medipix3 board's counter streams, 5 channels of one chip each:
//   Frame/1  a full 12-bit readout of one counter (491,549 bytes);
//   Frame/2  both counters (983,098 bytes);
//   Tdi      the 256 one-row readouts of a TDI frame (501,248 bytes).
// x_memcpy = memcpy of the same stream bytes / our decoding (no counter conversion; the
// decoding sets every value of the chips, as the device hands them on);
// x_perbit = a plain loop that moves every stream bit on its own (into zeroed values) / our
// decoding.
#include "bench_ratio.h"

#include <cstring>
#include <vector>

#include "mpx3rdev.h"

namespace {

using HwBrennor::Mpx3Readout;

std::vector<uint8_t> randomStream(size_t size)
{
    std::vector<uint8_t> s(size);
    uint32_t x = 12345;
    for (auto& b : s) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return s;
}

// The baseline: bit by bit, the channel's byte looked up for every bit.
void perBitFrame(const uint8_t* stream, uint32_t* values, unsigned k, size_t offset, unsigned shift)
{
    for (unsigned c = 0; c < k; ++c)
        for (unsigned row = 0; row < 256; ++row)
            for (unsigned b = 0; b < 12; ++b)
                for (unsigned g = 0; g < 32; ++g)
                    for (unsigned i = 0; i < 8; ++i) {
                        const size_t j = (size_t(row) * 12 + b) * 32 + g;
                        const uint8_t byte = stream[offset + j * k + c];
                        const unsigned column = 255 - 8 * g - (7 - i);
                        if ((byte >> i) & 1)
                            values[size_t(c) * 65536 + row * 256 + column] |= 1u << (11 - b + shift);
                    }
}

void perBitTdi(const uint8_t* stream, uint32_t* values, unsigned k, size_t readoutSize)
{
    for (unsigned row = 0; row < 256; ++row)
        for (unsigned b = 0; b < 12; ++b)
            for (unsigned g = 0; g < 32; ++g)
                for (unsigned c = 0; c < k; ++c)
                    for (unsigned i = 0; i < 8; ++i) {
                        const uint8_t byte = stream[row * readoutSize + 3 * k + 9 + (size_t(b) * 32 + g) * k + c];
                        if ((byte >> i) & 1)
                            values[size_t(c) * 65536 + row * 256 + 255 - 8 * g - (7 - i)] |= 1u << (11 - b);
                    }
}

void BM_Frame(benchmark::State& state)
{
    const bool both = state.range(0) == 2;
    OMR omr;
    omr.counterDepth = 2;
    const Mpx3Readout r = Mpx3Readout::of(omr, both ? 2 : 0, false);
    const size_t size = r.streamSize(5);
    const std::vector<uint8_t> stream = randomStream(size);
    std::vector<uint32_t> values(5 * 65536);
    std::vector<uint8_t> copy(size);
    const auto ours = [&] {
        HwBrennor::decodeMpx3FrameStream(stream.data(), size, values.data(), values.size(), omr, r, 5);
        benchmark::DoNotOptimize(values.data());
    };
    const auto plainCopy = [&] {
        std::memcpy(copy.data(), stream.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    const auto perBit = [&] {
        std::memset(values.data(), 0, values.size() * 4);
        perBitFrame(stream.data(), values.data(), 5, 15, both ? 16 : 0);
        if (both)
            perBitFrame(stream.data(), values.data(), 5, size / 2 + 15, 0);
        benchmark::DoNotOptimize(values.data());
    };
    for (auto _ : state)
        ours();
    const auto m = zvbench::alternatingMedianNs(ours, plainCopy, 21);
    zvbench::reportRatio(state, "memcpy", m.second, m.first);
    const auto p = zvbench::alternatingMedianNs(ours, perBit, 5);
    zvbench::reportRatio(state, "perbit", p.second, p.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Frame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Tdi(benchmark::State& state)
{
    OMR omr;
    omr.counterDepth = 2;
    omr.rowBlockSelect = 1;
    const Mpx3Readout r = Mpx3Readout::of(omr, 0, false);
    const size_t readoutSize = r.tdiReadoutSize(5);
    const size_t size = 256 * readoutSize;
    const std::vector<uint8_t> stream = randomStream(size);
    std::vector<uint32_t> values(5 * 65536);
    std::vector<uint8_t> copy(size);
    const auto ours = [&] {
        HwBrennor::deserializeMpx3Tdi(stream.data(), size, values.data(), values.size(), omr, r, 5);
        benchmark::DoNotOptimize(values.data());
    };
    const auto plainCopy = [&] {
        std::memcpy(copy.data(), stream.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    const auto perBit = [&] {
        std::memset(values.data(), 0, values.size() * 4);
        perBitTdi(stream.data(), values.data(), 5, readoutSize);
        benchmark::DoNotOptimize(values.data());
    };
    for (auto _ : state)
        ours();
    const auto m = zvbench::alternatingMedianNs(ours, plainCopy, 21);
    zvbench::reportRatio(state, "memcpy", m.second, m.first);
    const auto p = zvbench::alternatingMedianNs(ours, perBit, 5);
    zvbench::reportRatio(state, "perbit", p.second, p.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_Tdi)->Unit(benchmark::kMillisecond);

} // namespace
