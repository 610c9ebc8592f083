// The image filters on a 512 x 512 frame of 32-bit counts with 1 % zero pixels, each against
// a baseline of the same run:
//   x_dup = the frame's own duplicateFrame() + setFrameType(double) / the flat-field
//           correction into a copy with interpolation of the zero pixels (target: at least
//           1/3, i.e. at most three times the copy)
//   x_bin = the same copy / the binning into a copy (target: at least 1/2)
// Both are timed in alternating rounds and their medians compared; every result is checked
// before anything is timed. Mpix_s gives the pixels a second of each filter.
#include "bench_ratio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "binning2x2.h"
#include "datamgr.h"
#include "fffilter.h"
#include "settings/SettingsBin.h"
#include "zv/IMpxFrame.h"

namespace {

constexpr uint32_t kSide = 512;
constexpr uint64_t kPixels = uint64_t(kSide) * kSide;

struct Setup {
    zv::DataMgr mgr;
    zv::IMpxFrame* frame = nullptr;
    std::vector<double> coeffs;
    PluginSieveworks::FFFilter ff{nullptr, nullptr};
    PluginSieveworks::Binning2x2 bin{nullptr, nullptr};

    Setup()
    {
        frame = mgr.createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
        std::mt19937 random(11);
        uint32_t* p = frame->dataU32();
        for (uint64_t i = 0; i < kPixels; ++i)
            p[i] = 1000 + random() % 200;
        for (uint64_t i = 0; i < kPixels / 100; ++i)
            p[random() % kPixels] = 0;
        coeffs.resize(kPixels);
        for (double& c : coeffs)
            c = 0.9 + (random() % 200) / 1000.0;
        // Coefficients as the settings hold them: used as they are.
        zv::SettingsBin store("");
        store.setInt("FF", "CoeffsSize", static_cast<int32_t>(kPixels));
        store.setBuffer("FF", "Coeffs0", coeffs.data(), kPixels * sizeof(double));
        ff.loadFromSettings(&store);
        ff.setUseDeviceMaskForBadPixels(false);
    }
    ~Setup() { frame->destroy(); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void fail(const char* what)
{
    std::fprintf(stderr, "sieveworks bench: wrong result: %s\n", what);
    std::abort();
}

// The results are right before anything is timed.
void check(Setup& s)
{
    const uint32_t* in = s.frame->dataU32();
    zv::IData* out = s.ff.applyFilter(s.frame, 0);
    if (!out)
        fail("no flat-field result");
    const double* v = out->asIMpxFrame(0)->dataDouble();
    for (uint64_t i = 0; i < kPixels; ++i) {
        if (in[i] != 0 && std::fabs(v[i] - in[i] * s.coeffs[i]) > 1e-9)
            fail("corrected value");
        if (in[i] == 0 && v[i] < 500)
            fail("zero pixel not interpolated");
    }
    out->destroy();
    zv::IData* binned = s.bin.applyFilter(s.frame, 0);
    if (!binned)
        fail("no binning result");
    const double* b = binned->asIMpxFrame(0)->dataDouble();
    const double first = double(in[0]) + in[1] + in[kSide] + in[kSide + 1];
    if (b[0] != first || b[1] != first || b[kSide + 1] != first)
        fail("binned block");
    binned->destroy();
}

void copyBaseline(Setup& s)
{
    zv::IMpxFrame* copy = s.frame->duplicateFrame();
    copy->setFrameType(ZV_FRAMETYPE_DOUBLE);
    benchmark::DoNotOptimize(copy->dataDouble());
    copy->destroy();
}

template <typename Filter>
void runFilter(Filter& filter, zv::IMpxFrame* frame)
{
    zv::IData* out = filter.applyFilter(frame, 0);
    benchmark::DoNotOptimize(out);
    out->destroy();
}

void report(benchmark::State& state, const char* name, double baseNs, double oursNs)
{
    zvbench::reportRatio(state, name, baseNs, oursNs);
    state.counters["Mpix_s"] = oursNs > 0 ? kPixels / oursNs * 1e3 : 0.0;
}

void BM_FlatFieldInterpolated(benchmark::State& state)
{
    Setup& s = setup();
    check(s);
    for (auto _ : state)
        runFilter(s.ff, s.frame);
    auto [ours, base] = zvbench::alternatingMedianNs([&] { runFilter(s.ff, s.frame); }, [&] { copyBaseline(s); }, 31);
    report(state, "dup", base, ours);
}

void BM_Binning(benchmark::State& state)
{
    Setup& s = setup();
    check(s);
    for (auto _ : state)
        runFilter(s.bin, s.frame);
    auto [ours, base] = zvbench::alternatingMedianNs([&] { runFilter(s.bin, s.frame); }, [&] { copyBaseline(s); }, 31);
    report(state, "bin", base, ours);
}

} // namespace

BENCHMARK(BM_FlatFieldInterpolated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binning)->Unit(benchmark::kMillisecond);
