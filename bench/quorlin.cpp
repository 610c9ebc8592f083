// The chip-offset transformation of a 512 x 512 frame of 32-bit counts with the chips three
// pixels apart (result 515 x 515), against a baseline of the same run:
//   x_memcpy = memcpy of the result's bytes between two buffers that exist already / the
//              transformation, which creates the result frame (zero filled) through the data
//              manager, copies the four chips and releases the result (target: at least 0.4)
// Both are timed in alternating rounds and their medians compared; the result is checked
// before anything is timed. Mpix_s gives the source pixels a second.
#include "bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "chipoffsets.h"
#include "datamgr.h"
#include "zv/IMpxFrame.h"

namespace {

using PluginQuorlin::Offsets;

const Offsets kOffsets = {0, 0, 3, 0, 0, 3, 3, 3};
constexpr uint32_t kOut = 515;

struct Setup {
    zv::DataMgr mgr;
    zv::IMpxFrame* frame = nullptr;
    std::vector<uint32_t> from, to;

    Setup() : from(size_t(kOut) * kOut, 1), to(size_t(kOut) * kOut)
    {
        frame = mgr.createFrame(512, 512, ZV_FRAMETYPE_U32);
        uint32_t* p = frame->dataU32();
        for (uint32_t i = 0; i < 512 * 512; ++i)
            p[i] = i + 1;
    }
    ~Setup() { frame->destroy(); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void check(Setup& s)
{
    zv::IMpxFrame* out = PluginQuorlin::transformFrame(&s.mgr, kOffsets, s.frame);
    if (!out || out->width() != kOut || out->height() != kOut) {
        std::fprintf(stderr, "quorlin bench: wrong result size\n");
        std::abort();
    }
    const uint32_t* v = out->dataU32();
    for (uint32_t r = 0; r < 512; ++r)
        for (uint32_t c = 0; c < 512; ++c) {
            const uint32_t dr = r + (r < 256 ? 0 : 3), dc = c + (c < 256 ? 0 : 3);
            if (v[dr * kOut + dc] != r * 512 + c + 1) {
                std::fprintf(stderr, "quorlin bench: wrong pixel %u,%u\n", r, c);
                std::abort();
            }
        }
    if (v[256 * kOut + 100] != 0 || v[100 * kOut + 257] != 0) {
        std::fprintf(stderr, "quorlin bench: gap not zero\n");
        std::abort();
    }
    out->destroy();
}

void transformOnce(Setup& s)
{
    zv::IMpxFrame* out = PluginQuorlin::transformFrame(&s.mgr, kOffsets, s.frame);
    benchmark::DoNotOptimize(out->rawData());
    out->destroy();
}

void memcpyOnce(Setup& s)
{
    std::memcpy(s.to.data(), s.from.data(), s.to.size() * sizeof(uint32_t));
    benchmark::DoNotOptimize(s.to.data());
    benchmark::ClobberMemory();
}

void BM_QuorlinTransformU32(benchmark::State& state)
{
    Setup& s = setup();
    check(s);
    for (auto _ : state)
        transformOnce(s);
    auto [ours, base] = zvbench::alternatingMedianNs([&] { transformOnce(s); }, [&] { memcpyOnce(s); }, 101);
    zvbench::reportRatio(state, "memcpy", base, ours);
    state.counters["Mpix_s"] = ours > 0 ? 512.0 * 512.0 / ours * 1e3 : 0.0;
}

} // namespace

BENCHMARK(BM_QuorlinTransformU32)->Unit(benchmark::kMicrosecond);
