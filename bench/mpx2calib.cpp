// ToT frames are calibrated on the acquisition thread, one read frame at a time, so the
// calibration of a sparse frame (the usual case: a few particle tracks) must cost far less
// than that of a dense one. Each benchmark times calibrateFrame of a 256 x 256 Timepix frame
// of signed 16-bit ToT counts, freshly read (the conversion to doubles is part of the work):
//   BM_AbctSparse  x_dense = ABCT of a dense frame / ABCT of a frame with 1 % counted pixels;
//                            the target is at least 20
//   BM_ModelDense  x_abct  = ABCT of the dense frame / the model calibration (10 Newton steps)
//                            of the same frame; reported, no target
// Both baselines are measured in the same run.
#include "bench_ratio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx2.h"
#include "simmpx2dev.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

namespace {

constexpr int kPixels = 256 * 256;

// A single-chip Timepix device in ToT mode with per-pixel ABCT matrices and a model.
struct Rig {
    zv::DataMgr mgr;
    simhw::SimMpx2Dev hw{true, 1, &mgr};
    std::unique_ptr<zv::DevMpx2> dev;

    Rig()
    {
        dev = std::make_unique<zv::DevMpx2>(&hw, &mgr);
        dev->initDevice();
        dev->setAfterSetDacDelay(0.0);
        dynamic_cast<zv::IMpx2TpxPixCfg*>(dev->pixCfg())->setModeAll(1);
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> jitter(0.9, 1.1);
        std::vector<double> a(kPixels), b(kPixels), c(kPixels), t(kPixels);
        for (int i = 0; i < kPixels; ++i) {
            a[i] = 1.6 * jitter(gen);
            b[i] = 25 * jitter(gen);
            c[i] = 300 * jitter(gen);
            t[i] = 3 * jitter(gen);
        }
        dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data());
        dev->setThresholdCalibCoeffs(0, 10.0, 20.0, 0, 0, 0);
        dev->setThreshold(0, 5.0, ZV_THLFLG_ENERGY);
        std::vector<double> ltle(kPixels, 10), lthe(kPixels, 30), htle(kPixels, 6), hthe(kPixels, 28);
        model = zv::CalibDataModel{5, 8, 20, 60, 0, 0, 10, ltle.data(), lthe.data(), htle.data(), hthe.data()};
        dev->setCalibrationDataModel(&model);
    }
    ~Rig() { dev->closeDevice(); }

    void useAbct()
    {
        std::vector<double> a(kPixels), b(kPixels), c(kPixels), t(kPixels);
        dev->calibrationDataAbct(0, a.data(), b.data(), c.data(), t.data());
        dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data());
    }
    void useModel()
    {
        std::vector<double> ltle(kPixels, 10), lthe(kPixels, 30), htle(kPixels, 6), hthe(kPixels, 28);
        model.ltle = ltle.data();
        model.lthe = lthe.data();
        model.htle = htle.data();
        model.hthe = hthe.data();
        dev->setCalibrationDataModel(&model);
    }

    zv::CalibDataModel model{};
};

// ToT counts with the given share of counted pixels (1 to 400 counts each).
std::vector<int16_t> totCounts(double share)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> tot(1, 400);
    std::vector<int16_t> counts(kPixels, 0);
    for (int16_t& v : counts)
        if (pick(gen) < share)
            v = static_cast<int16_t>(tot(gen));
    return counts;
}

// Median time of calibrateFrame over fresh frames holding the counts; the frames are made
// and filled outside the timing.
double calibrationNs(Rig& rig, const std::vector<int16_t>& counts, int repetitions = 15)
{
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        zv::IMpxFrame* frame = rig.mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
        std::memcpy(frame->dataI16(), counts.data(), counts.size() * sizeof(int16_t));
        auto t0 = std::chrono::steady_clock::now();
        rig.dev->calibrateFrame(frame);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(frame->dataDouble());
        times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        frame->destroy();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs the benchmark loop with manual timing of calibrateFrame alone.
void timeLoop(benchmark::State& state, Rig& rig, const std::vector<int16_t>& counts)
{
    for (auto _ : state) {
        state.SetIterationTime(calibrationNs(rig, counts, 1) * 1e-9);
    }
}

void BM_AbctSparse(benchmark::State& state)
{
    Rig rig;
    rig.useAbct();
    const std::vector<int16_t> sparse = totCounts(0.01);
    const std::vector<int16_t> dense = totCounts(1.0);
    timeLoop(state, rig, sparse);
    zvbench::reportRatio(state, "dense", calibrationNs(rig, dense), calibrationNs(rig, sparse));
}
BENCHMARK(BM_AbctSparse)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AbctDense(benchmark::State& state)
{
    Rig rig;
    rig.useAbct();
    const std::vector<int16_t> dense = totCounts(1.0);
    timeLoop(state, rig, dense);
}
BENCHMARK(BM_AbctDense)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ModelDense(benchmark::State& state)
{
    Rig rig;
    const std::vector<int16_t> dense = totCounts(1.0);
    rig.useAbct();
    const double abct = calibrationNs(rig, dense);
    rig.useModel();
    timeLoop(state, rig, dense);
    zvbench::reportRatio(state, "abct", abct, calibrationNs(rig, dense));
}
BENCHMARK(BM_ModelDense)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
