// The network readout's board-deserialized frames: one 5-channel 12-bit frame (491,528 bytes
// into 327,680 values), and 1,000 of them through the data processor.
//   HwFrame   x_memcpy = memcpy of the 1,310,720 output bytes / our decoding of the frame;
//   Pipeline  x_loop = the same 1,000 decodes in a plain loop on one thread (into one output
//             that stays in cache) / the processor's write, decode, announce and read of
//             them; x_ring = what the processor's data model costs on one thread (the raw
//             copy into the ring, the decode into the ring's next block, the copy out) / the
//             processor; frames_per_s of the processor.
// Before timing, the decoded frame must equal a bit-by-bit reading of the stream, and so must
// the frames the processor and both baselines give. The three ways of the pipeline are timed
// in turn over rounds, so that a machine whose speed drifts affects them alike.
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

// The frame read 12 bits at a time, most significant bit first: chip i's row r is the
// 384-byte block i of the stream's 1,920-byte row r (after the 8-byte header).
std::vector<uint32_t> referenceDecode(const std::vector<uint8_t>& stream)
{
    std::vector<uint32_t> values(kValues);
    const uint8_t* image = stream.data() + 8;
    for (size_t chip = 0; chip < 5; ++chip)
        for (size_t r = 0; r < 256; ++r) {
            const uint8_t* block = image + r * 5 * HW_ROW_BLOCK + chip * HW_ROW_BLOCK;
            for (size_t c = 0; c < 256; ++c) {
                uint32_t v = 0;
                for (size_t bit = c * 12; bit < c * 12 + 12; ++bit)
                    v = v << 1 | ((block[bit / 8] >> (7 - bit % 8)) & 1u);
                values[chip * MPX3_CHIP_PIXELS + r * 256 + c] = v;
            }
        }
    return values;
}

void BM_HwFrame(benchmark::State& state)
{
    const std::vector<uint8_t> stream = randomStream(kFrameBytes);
    std::vector<uint32_t> values(kValues);
    std::vector<uint32_t> copy(kValues);
    decode(stream.data(), values.data());
    if (values != referenceDecode(stream)) {
        state.SkipWithError("the decoded frame differs from a bit-by-bit reading of the stream");
        return;
    }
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
    const std::vector<uint32_t> expected = referenceDecode(stream);
    std::vector<uint32_t> out(kValues);
    bool allRight = true;
    std::atomic<int> announced{0};
    // Room for six decoded frames (and as many bytes of raw frames).
    BrnDataProc proc(6 * kValues, [&] { ++announced; }, nullptr);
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
            if (proc.readMatrix(out.data(), out.size(), nullptr) == 0) {
                // The first and last frames of a run must arrive decoded.
                if (got == 0 || got == kFrames - 1)
                    allRight = allRight && out == expected;
                ++got;
            } else {
                std::this_thread::yield();
            }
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
    const size_t slots = 6;
    std::vector<uint8_t> rawRing(slots * kFrameBytes);
    std::vector<uint32_t> ring(slots * kValues);
    const auto ringLoop = [&] {
        for (int k = 0; k < kFrames; ++k) {
            const size_t slot = size_t(k) % slots;
            std::memcpy(&rawRing[slot * kFrameBytes], stream.data(), kFrameBytes);
            decode(&rawRing[slot * kFrameBytes], &ring[slot * kValues]);
            std::memcpy(out.data(), &ring[slot * kValues], kValues * sizeof(uint32_t));
            benchmark::DoNotOptimize(out.data());
        }
    };
    // Every way must give the decoded frame before any is timed.
    pipeline();
    loop();
    const bool loopRight = out == expected;
    ringLoop();
    if (!allRight || !loopRight || out != expected) {
        state.SkipWithError("a frame of the processor or of a baseline is not the decoded frame");
        return;
    }
    std::vector<double> m;
    for (auto _ : state)
        m = zvbench::roundRobinMedianNs({{pipeline, {}}, {loop, {}}, {ringLoop, {}}}, 9);
    zvbench::reportRatio(state, "loop", m[1], m[0]);
    zvbench::reportRatio(state, "ring", m[2], m[0]);
    state.counters["frames_per_s"] = kFrames / (m[0] * 1e-9);
    if (!allRight)
        state.SkipWithError("a frame of the processor was not the decoded frame");
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
