// Every frame a Timepix2 device reads is split into its quantities and, with calibration on,
// its energies computed, on the acquisition thread, one frame at a time. Both run in the same
// process as the baselines they are compared with:
//   BM_Mode0Split   x_memcpy = memcpy of the 512 x 512 frame of 32-bit words / the mode-0
//                              split of that frame into "Energy" (i16) and "Time" (u32);
//                              the target is at least 1/3 (the split costs at most 3 memcpy)
//   BM_CalibSparse  x_dense  = calibration of a dense frame / calibration of a frame with 1 %
//                              counted pixels, mode-0 frames freshly split (the conversion of
//                              "Energy" to doubles is part of the work), of one chip (Arg 1,
//                              256 x 256) and of a quad (Arg 4, 512 x 512); the target is at
//                              least 20
// Frames are made and filled outside the timing.
#include "bench_ratio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "datamgr.h"
#include "devices/devtpx2.h"
#include "simtpx2dev.h"
#include "zv/IMpxFrame.h"

namespace {

constexpr uint32_t kSide = 512;
constexpr uint32_t kPixels = kSide * kSide;
constexpr uint32_t kChipPixels = 65536;

// A Timepix2 device of one chip (256 x 256) or a quad (512 x 512) in mode 0 with per-pixel
// ABCT matrices on every chip.
struct Rig {
    zv::DataMgr mgr;
    uint32_t chips;
    uint32_t side;
    simhw::SimTpx2Dev hw;
    std::unique_ptr<zv::DevTpx2> dev;

    explicit Rig(uint32_t chipCount = 4) : chips(chipCount), side(chipCount == 1 ? 256 : 512), hw(chipCount, &mgr)
    {
        dev = std::make_unique<zv::DevTpx2>(&hw, &mgr);
        dev->initDevice();
        dev->setOperationMode(ZV_TPX2_OPM_TOT10_TOA18);
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> jitter(0.9, 1.1);
        std::vector<double> a(kChipPixels), b(kChipPixels), c(kChipPixels), t(kChipPixels);
        for (uint32_t chip = 0; chip < chips; ++chip) {
            for (uint32_t i = 0; i < kChipPixels; ++i) {
                a[i] = 1.6 * jitter(gen);
                b[i] = 25 * jitter(gen);
                c[i] = 300 * jitter(gen);
                t[i] = 3 * jitter(gen);
            }
            dev->setCalibrationDataAbct(int(chip), a.data(), b.data(), c.data(), t.data());
        }
    }
    ~Rig() { dev->closeDevice(); }

    zv::IMpxFrame* frameOf(const std::vector<uint32_t>& words)
    {
        zv::IMpxFrame* frame = mgr.createFrame(side, side, ZV_FRAMETYPE_U32);
        std::memcpy(frame->dataU32(), words.data(), frame->size() * sizeof(uint32_t));
        return frame;
    }
};

// Mode-0 words with the given share of counted pixels (ToT 1 to 400, any ToA).
std::vector<uint32_t> words(double share)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<uint32_t> tot(1, 400);
    std::uniform_int_distribution<uint32_t> toa(0, 0x3FFFF);
    std::vector<uint32_t> out(kPixels, 0);
    for (uint32_t& w : out)
        if (pick(gen) < share)
            w = tot(gen) | toa(gen) << 10;
    return out;
}

template <typename Fn>
double timedNs(Fn&& fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median time of the split alone; the frame loses its sub-frames outside the timing.
double splitNs(Rig& rig, zv::IMpxFrame* frame, int repetitions)
{
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        frame->removeAllSubFrames();
        times.push_back(timedNs([&] { rig.dev->createSubFrames(frame); }));
        benchmark::DoNotOptimize(frame);
    }
    return median(times);
}

// Median time of calibrateFrame over fresh split frames of the words.
double calibrationNs(Rig& rig, const std::vector<uint32_t>& pixelWords, int repetitions)
{
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        zv::IMpxFrame* frame = rig.frameOf(pixelWords);
        rig.dev->createSubFrames(frame);
        times.push_back(timedNs([&] { rig.dev->calibrateFrame(frame); }));
        benchmark::DoNotOptimize(frame->rawData());
        frame->destroy();
    }
    return median(times);
}

void BM_Mode0Split(benchmark::State& state)
{
    Rig rig;
    zv::IMpxFrame* frame = rig.frameOf(words(1.0));
    for (auto _ : state)
        state.SetIterationTime(splitNs(rig, frame, 1) * 1e-9);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(kPixels * sizeof(uint32_t)), splitNs(rig, frame, 15));
    frame->destroy();
}
BENCHMARK(BM_Mode0Split)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CalibSparse(benchmark::State& state)
{
    Rig rig(static_cast<uint32_t>(state.range(0)));
    const std::vector<uint32_t> sparse = words(0.01);
    const std::vector<uint32_t> dense = words(1.0);
    for (auto _ : state)
        state.SetIterationTime(calibrationNs(rig, sparse, 1) * 1e-9);
    zvbench::reportRatio(state, "dense", calibrationNs(rig, dense, 15), calibrationNs(rig, sparse, 15));
}
BENCHMARK(BM_CalibSparse)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CalibDense(benchmark::State& state)
{
    Rig rig(static_cast<uint32_t>(state.range(0)));
    const std::vector<uint32_t> dense = words(1.0);
    for (auto _ : state)
        state.SetIterationTime(calibrationNs(rig, dense, 1) * 1e-9);
}
BENCHMARK(BM_CalibDense)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
