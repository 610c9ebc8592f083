// The reader thread of a fast Medipix2/Timepix readout announces every chunk it receives with
// processNewData, whose marker search must keep pace with the link. BM_MarkerScan runs the
// search over 256 MB of compressed frames announced in 1 MB chunks and reports x_memcpy: the
// time of one memcpy of the same 256 MB over the time of the search.
#include "bench_ratio.h"
#include "comptpxstreams.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace {

constexpr uint64_t kStreamBytes = uint64_t(256) << 20;
constexpr uint64_t kChunkBytes = uint64_t(1) << 20;

// Frames of random repeat units (a busy frame compresses badly) of 40-80 kB, each closed by
// the readout's marker.
uint32_t fillFrames(unsigned char* bytes, uint64_t size)
{
    std::mt19937_64 gen(7);
    const unsigned char marker[12] = {0x55, 0x17, 1, 2, 3, 4, 5, 0x20, 6, 7, 8, 9};
    uint64_t at = 0;
    uint32_t frames = 0;
    while (at + 100000 < size) {
        const uint64_t payload = 40000 + gen() % 40000;
        for (uint64_t i = 0; i < payload; i += 8) {
            const uint64_t word = gen();
            std::memcpy(bytes + at + i, &word, 8);
        }
        // 0x55 stays as common as in any byte stream, but never starts a false marker.
        for (uint64_t i = at; i + 1 < at + payload; ++i)
            if (bytes[i] == 0x55 && bytes[i + 1] == 0x17)
                bytes[i + 1] = 0x18;
        at += payload;
        std::memcpy(bytes + at, marker, sizeof(marker));
        at += sizeof(marker);
        ++frames;
    }
    std::memset(bytes + at, 0x01, size - at);
    return frames;
}

void BM_MarkerScan(benchmark::State& state)
{
    CompTpxStreams streams(nullptr, 1);
    if (streams.reinit(kStreamBytes) != 0) {
        state.SkipWithError("no memory for the stream buffer");
        return;
    }
    uint64_t free = 0;
    const uint32_t frames = fillFrames(streams.dataToWrite(&free), kStreamBytes);
    auto ours = [&] {
        streams.clear();
        for (uint64_t done = 0; done < kStreamBytes; done += kChunkBytes)
            streams.processNewData(kChunkBytes);
        benchmark::DoNotOptimize(streams.count());
    };
    for (auto _ : state)
        ours();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamBytes));
    if (streams.count() != frames)
        state.SkipWithError("the search found a different number of frames");
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(kStreamBytes), zvbench::medianNs(ours));
}
BENCHMARK(BM_MarkerScan)->Unit(benchmark::kMillisecond);

} // namespace
