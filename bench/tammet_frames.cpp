// A compressed series of the Tammet parallel readout must be split into frames (findFrames) and
// appended to the pixel store (TpxPixels::addPixels) as fast as the link brings it.
// BM_FindFramesAddPixels runs both over a 10 MB stream of frames and reports x_memcpy: the time
// of one memcpy of the same bytes over the time of the work.
#include "bench_ratio.h"
#include "data/tpxpixels.h"
#include "mpx2devpar.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kStreamBytes = 10000000;

// Frames of 500-3000 random pixel records, each with its header and end marker.
std::vector<uint8_t> makeStream(size_t* frames)
{
    std::mt19937 gen(11);
    std::vector<uint8_t> out;
    out.reserve(kStreamBytes + 20000);
    *frames = 0;
    while (out.size() + 12100 < kStreamBytes) {
        const uint8_t head[8] = {0x55, 0x05, 0, 0, 0x01, 0x86, 0xA0, 0xAA};
        out.insert(out.end(), head, head + 8);
        const size_t records = 500 + gen() % 2500;
        for (size_t r = 0; r < records; ++r) {
            const uint16_t count = uint16_t(1 + gen() % 200), pixel = uint16_t(gen());
            const uint8_t rec[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(pixel), uint8_t(pixel >> 8)};
            out.insert(out.end(), rec, rec + 4);
        }
        const uint8_t marker[8] = {0x55, 0x01, 0x00, 0x00, 0, 0, 0, 0xAA};
        out.insert(out.end(), marker, marker + 8);
        ++*frames;
    }
    return out;
}

void BM_FindFramesAddPixels(benchmark::State& state)
{
    size_t frames = 0;
    const std::vector<uint8_t> stream = makeStream(&frames);
    std::vector<uint8_t> buffer(kStreamBytes);
    std::vector<TpxPixelFrameInfo> infos(buffer.size() / 48);
    TpxPixels pixels(0, nullptr);
    if (pixels.init(64u << 20) != 0) {
        state.SkipWithError("no memory for the pixel store");
        return;
    }
    size_t found = 0;
    auto ours = [&] {
        pixels.clear();
        size_t consumed = stream.size(), count = infos.size();
        HwTammet::Mpx2DevPar::findFrames(stream.data(), &consumed, infos.data(), &count);
        pixels.addPixels(stream.data(), consumed, infos.data(), count);
        found = count;
        benchmark::DoNotOptimize(found);
    };
    for (auto _ : state)
        ours();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    if (found != frames)
        state.SkipWithError("the search found a different number of frames");
    const auto times = zvbench::alternatingMedianNs(ours,
                                                    [&] {
                                                        std::memcpy(buffer.data(), stream.data(), stream.size());
                                                        benchmark::DoNotOptimize(buffer.data());
                                                        benchmark::ClobberMemory();
                                                    },
                                                    7);
    zvbench::reportRatio(state, "memcpy", times.second, times.first);
}
BENCHMARK(BM_FindFramesAddPixels)->Unit(benchmark::kMillisecond);

} // namespace
