// The network readout's board-deserialized frames: one 5-channel 12-bit frame (491,528 bytes
// into 327,680 values), and 1,000 of them through the data processor.
//   HwFrame   x_memcpy = memcpy of the 1,310,720 output bytes / our decoding of the frame;
//   Pipeline  x_loop = the same 1,000 decodes in a plain loop on one thread / the processor's
//             write, decode, announce and read of them; frames_per_s of the processor.
#include "bench_ratio.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "brndataproc.h"
#include "brnmatrix.h"

namespace {

using namespace HwMarlo;

constexpr size_t kFrameBytes = 8 + HW_IMAGE_SIZE;
constexpr size_t kValues = 5 * MPX3_CHIP_PIXELS;
constexpr int kFrames = 1000;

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

void decode(const uint8_t* stream, uint32_t* values)
{
    OMR omr;
    convertMatrixStream(stream, kFrameBytes, values, kValues, 5, omr, 0, 1, false, false, false, true, nullptr);
}

void BM_HwFrame(benchmark::State& state)
{
    const std::vector<uint8_t> stream = randomStream(kFrameBytes);
    std::vector<uint32_t> values(kValues);
    std::vector<uint32_t> copy(kValues);
    const auto ours = [&] {
        decode(stream.data(), values.data());
        benchmark::DoNotOptimize(values.data());
    };
    const auto plainCopy = [&] {
        std::memcpy(copy.data(), values.data(), kValues * sizeof(uint32_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    const auto m = zvbench::alternatingMedianNs(ours, plainCopy, 21);
    zvbench::reportRatio(state, "memcpy", m.second, m.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_HwFrame)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state)
{
    const std::vector<uint8_t> stream = randomStream(kFrameBytes);
    std::vector<uint32_t> out(kValues);
    std::atomic<int> announced{0};
    // Room for sixteen decoded frames (and as many bytes of raw frames).
    BrnDataProc proc(16 * kValues, [&] { ++announced; }, nullptr);
    const auto pipeline = [&] {
        OMR omr;
        proc.startProcessing(uint32_t(kFrameBytes), 0, omr, 5, 1, 1, false, false, true);
        std::thread writer([&] {
            for (int k = 0; k < kFrames; ++k) {
                unsigned char* block;
                while (!(block = proc.dataToWrite(kFrameBytes)))
                    std::this_thread::yield();
                std::memcpy(block, stream.data(), kFrameBytes);
                proc.dataWritten(kFrameBytes);
            }
        });
        int got = 0;
        while (got < kFrames) {
            if (proc.readMatrix(out.data(), out.size(), nullptr) == 0)
                ++got;
            else
                std::this_thread::yield();
        }
        writer.join();
        proc.stopProcessing();
        benchmark::DoNotOptimize(out.data());
    };
    const auto loop = [&] {
        for (int k = 0; k < kFrames; ++k) {
            decode(stream.data(), out.data());
            benchmark::DoNotOptimize(out.data());
        }
    };
    for (auto _ : state)
        pipeline();
    const auto m = zvbench::alternatingMedianNs(pipeline, loop, 5);
    zvbench::reportRatio(state, "loop", m.second, m.first);
    state.counters["frames_per_s"] = kFrames / (m.first * 1e-9);
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
