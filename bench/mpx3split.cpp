// Every frame a Medipix3 device reads in colour mode is split into its threshold sub-frames
// on the thread that reads the data, so the split must cost about as much as moving the
// frame once, and splitting a frame again (reads of the same frame, frames taken from a
// multi-frame) must not allocate. The benchmark splits a 512 x 512 frame of unsigned 32-bit
// pixels with both counters in colour mode (eight 256 x 256 sub-frames, the widest split):
//   BM_ColourSplit  x_memcpy         = memcpy of the frame (1 MiB) / one split of the same
//                                      frame; the target is at least 1/3 (at most 3 memcpy)
//                   allocs_per_split = heap allocations of a split of a frame split before;
//                                      the target is 0
// Both are measured in the same run.
#include "bench_ratio.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>

#include "datamgr.h"
#include "devices/devmpx3.h"
#include "zv/IMpxFrame.h"

namespace {

std::atomic<uint64_t> allocations{0};

constexpr uint32_t kSide = 512;

zv::_mpx3Config colourBothCounters()
{
    zv::_mpx3Config config{};
    config.depth = ZV_MPX3_CNTD_12B;
    config.counter = ZV_MPX3_CNT_BOTH;
    config.colorMode = 1;
    return config;
}

void BM_ColourSplit(benchmark::State& state)
{
    zv::DataMgr mgr;
    zv::IMpxFrame* frame = mgr.createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
    std::mt19937 gen(5);
    uint32_t* pixels = frame->dataU32();
    for (uint32_t i = 0; i < kSide * kSide; ++i)
        pixels[i] = gen();
    const zv::_mpx3Config config = colourBothCounters();
    // The first split makes the sub-frames; every later one reuses them.
    zv::mpx3SplitFrame32(frame, config);

    for (auto _ : state) {
        zv::mpx3SplitFrame32(frame, config);
        benchmark::ClobberMemory();
    }

    const uint64_t before = allocations.load();
    zv::mpx3SplitFrame32(frame, config);
    const uint64_t allocs = allocations.load() - before;
    state.counters["allocs_per_split"] = static_cast<double>(allocs);

    const double splitNs = zvbench::medianNs([&] {
        zv::mpx3SplitFrame32(frame, config);
        benchmark::ClobberMemory();
    }, 15);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(static_cast<size_t>(kSide) * kSide * 4), splitNs);
    frame->destroy();
}
BENCHMARK(BM_ColourSplit)->Unit(benchmark::kMicrosecond);

} // namespace

// Counts every heap allocation of the program, so that the split's own can be told. The
// replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
