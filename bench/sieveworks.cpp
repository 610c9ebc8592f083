// The image filters on a 512 x 512 frame of 32-bit counts with 1 % zero pixels, each against
// a baseline of the same run:
//   x_dup = the frame's own duplicateFrame() + setFrameType(double) / the flat-field
//           correction into a copy with interpolation of the zero pixels (target: at least
//           1/3, i.e. at most three times the copy)
//   x_bin = the same copy / the binning into a copy (target: at least 1/2)
//   x_log = a plain loop of std::log(v / t) over a 512 x 512 frame of doubles / the
//           beam-hardening correction of that frame into a copy with five masks and the
//           interpolation on, no bad pixels (target: at least 0.4, i.e. at most 2.5 times
//           the loop)
// Both are timed in alternating rounds and their medians compared; every result is checked
// before anything is timed. Mpix_s gives the pixels a second of each filter.
#include "bench_ratio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bhfilter.h"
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

// Five masks whose counts fall from each to the next at every pixel, and a frame whose pixels
// hold the counts of the third mask.
struct BHSetup {
    zv::DataMgr mgr;
    zv::IMpxFrame* frame = nullptr;
    PluginSieveworks::BHFilter bh{nullptr, nullptr};
    std::vector<double> logs;

    BHSetup()
    {
        std::mt19937 random(5);
        std::vector<double> base(kPixels);
        for (double& b : base)
            b = 4000 + random() % 1000;
        for (int k = 0; k < 5; ++k) {
            zv::IMpxFrame* mask = mgr.createFrame(kSide, kSide, ZV_FRAMETYPE_DOUBLE);
            double* p = mask->dataDouble();
            for (uint64_t i = 0; i < kPixels; ++i)
                p[i] = base[i] / (1 << k);
            if (k == 2)
                frame = mask->duplicateFrame();
            bh.addMaskFromFrame(mask, k, 1.0);
            mask->destroy();
        }
        frame->setAcqTime(1.0);
        logs.resize(kPixels);
    }
    ~BHSetup() { frame->destroy(); }
};

BHSetup& bhSetup()
{
    static BHSetup s;
    return s;
}

void checkBH(BHSetup& s)
{
    zv::IData* out = s.bh.applyFilter(s.frame, 0);
    if (!out)
        fail("no beam-hardening result");
    const double* v = out->asIMpxFrame(0)->dataDouble();
    for (uint64_t i = 0; i < kPixels; ++i)
        if (std::fabs(v[i] - 2.0) > 1e-9)
            fail("thickness");
    out->destroy();
    if (s.bh.badPixels().size != kPixels)
        fail("no bad-pixel map");
    for (uint64_t i = 0; i < kPixels; ++i)
        if (s.bh.badPixels().data[i])
            fail("bad pixel where the masks fall");
}

void logBaseline(BHSetup& s)
{
    const double* v = s.frame->dataDouble();
    const double t = s.frame->acqTime();
    for (uint64_t i = 0; i < kPixels; ++i)
        s.logs[i] = std::log(v[i] / t);
    benchmark::DoNotOptimize(s.logs.data());
    benchmark::ClobberMemory();
}

void BM_BeamHardening(benchmark::State& state)
{
    BHSetup& s = bhSetup();
    checkBH(s);
    for (auto _ : state)
        runFilter(s.bh, s.frame);
    auto [ours, base] = zvbench::alternatingMedianNs([&] { runFilter(s.bh, s.frame); }, [&] { logBaseline(s); }, 31);
    report(state, "log", base, ours);
}

} // namespace

BENCHMARK(BM_BeamHardening)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatFieldInterpolated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binning)->Unit(benchmark::kMillisecond);
