// Timepix3 frames are split, summed and calibrated on the hardware library's thread, one
// read frame at a time, so each step must keep pace with the readout. Each benchmark times
// one step alone (the frames are made outside the timing):
//   BM_SubFrames        x_memcpy = memcpy of the 512 x 512 frame's 2 MiB / the split of its
//                                  64-bit words into the mode-0 sub-frames (ToA in ns, ToT),
//                                  their allocation included; the target is at least 0.25
//   BM_IntegralAdd      x_memcpy = the same memcpy / adding the frame to an integral frame
//                                  (saturating fields, ToA and ToT sums); at least 0.25.
//                                  Per pixel it reads the word and reads and writes the
//                                  integral's word, the ToA sum (double) and the ToT sum
//                                  (32 bits): 48 bytes where memcpy moves 16, so about
//                                  0.33 is the most a memory-bound pass can reach
//   BM_CalibSparse      x_dense  = calibration of a fully occupied 256 x 256 frame / of one
//                                  with 1 % occupied pixels, each as the read path hands it
//                                  over with calibration in use; at least 20
// The baselines are measured in the same run.
#include "bench_ratio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "datamgr.h"
#include "devices/devtpx3.h"
#include "simtpx3dev.h"
#include "zv/IMpxFrame.h"

namespace {

constexpr uint32_t kSide = 512;
constexpr uint64_t kWords = uint64_t(kSide) * kSide;

struct Rig {
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw{1};
    std::unique_ptr<zv::DevTpx3> dev;

    Rig()
    {
        dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
        dev->initDevice();
    }
    ~Rig() { dev->closeDevice(); }
};

// Frame words with every field in use: ToA, ToT and FToA of a busy detector.
std::vector<uint64_t> busyWords(uint64_t count)
{
    std::mt19937_64 gen(5);
    std::vector<uint64_t> words(count);
    for (uint64_t& w : words) {
        uint64_t r = gen();
        w = (r & 0x3FFF) | (((r >> 14) & 0x3FF) << 14) | (((r >> 24) & 0x1F) << 24);
    }
    return words;
}

zv::IMpxFrame* frameOf(Rig& rig, const std::vector<uint64_t>& words, uint32_t side)
{
    zv::IMpxFrame* frame = rig.mgr.createFrame(side, side, ZV_FRAMETYPE_U64);
    std::copy(words.begin(), words.end(), frame->dataU64());
    return frame;
}

template <typename Fn>
double timedNs(Fn&& fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// memcpy of the frame's bytes, timed beside each measured step so that both see the same
// load of a shared machine.
struct MemcpyBaseline {
    std::vector<uint64_t> src = std::vector<uint64_t>(kWords, 1);
    std::vector<uint64_t> dst = std::vector<uint64_t>(kWords);
    std::vector<double> times;

    void measure()
    {
        times.push_back(timedNs([&] {
            std::memcpy(dst.data(), src.data(), kWords * sizeof(uint64_t));
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }));
    }
    double ns() const { return median(times); }
};

double subFramesNs(Rig& rig, zv::IMpxFrame* frame)
{
    frame->removeAllSubFrames();
    return timedNs([&] { rig.dev->createSubFrames(frame); });
}

void BM_SubFrames(benchmark::State& state)
{
    Rig rig;
    zv::IMpxFrame* frame = frameOf(rig, busyWords(kWords), kSide);
    std::vector<double> times;
    MemcpyBaseline baseline;
    for (auto _ : state) {
        double ns = subFramesNs(rig, frame);
        times.push_back(ns);
        baseline.measure();
        state.SetIterationTime(ns * 1e-9);
    }
    zvbench::reportRatio(state, "memcpy", baseline.ns(), median(times));
    frame->destroy();
}
BENCHMARK(BM_SubFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IntegralAdd(benchmark::State& state)
{
    Rig rig;
    zv::IMpxFrame* frame = frameOf(rig, busyWords(kWords), kSide);
    rig.dev->createSubFrames(frame);
    zv::IMpxFrame* integral = rig.dev->createIntegralFrame(frame);
    // The first addition makes the integral's sub-frames; the readout's later frames find them.
    rig.dev->addToIntegralFrame(integral, frame);
    std::vector<double> times;
    MemcpyBaseline baseline;
    for (auto _ : state) {
        double ns = timedNs([&] { rig.dev->addToIntegralFrame(integral, frame); });
        times.push_back(ns);
        baseline.measure();
        state.SetIterationTime(ns * 1e-9);
    }
    zvbench::reportRatio(state, "memcpy", baseline.ns(), median(times));
    integral->destroy();
    frame->destroy();
}
BENCHMARK(BM_IntegralAdd)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Mode-0 words of a 256 x 256 frame with the given share of hit pixels (ToT 1-400).
std::vector<uint64_t> hitWords(double share)
{
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> tot(1, 400);
    std::vector<uint64_t> words(256 * 256, 0);
    for (uint64_t& w : words)
        if (pick(gen) < share)
            w = 100 | (uint64_t(tot(gen)) << 14);
    return words;
}

// calibrateFrame of a freshly read frame as the read path hands it over with calibration in
// use: its ToT sub-frame made of doubles, to be turned into energies in place.
double calibrationNs(Rig& rig, const std::vector<uint64_t>& words, int repetitions = 15)
{
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r) {
        zv::IMpxFrame* frame = frameOf(rig, words, 256);
        rig.dev->splitFrame(frame, true);
        times.push_back(timedNs([&] { rig.dev->calibrateFrame(frame); }));
        frame->destroy();
    }
    return median(times);
}

void BM_CalibSparse(benchmark::State& state)
{
    Rig rig;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> jitter(0.9, 1.1);
    std::vector<double> a(65536), b(65536), c(65536), t(65536);
    for (int i = 0; i < 65536; ++i) {
        a[i] = 1.6 * jitter(gen);
        b[i] = 25 * jitter(gen);
        c[i] = 300 * jitter(gen);
        t[i] = 3 * jitter(gen);
    }
    rig.dev->setCalibrationDataAbct(0, a.data(), b.data(), c.data(), t.data());
    const std::vector<uint64_t> sparse = hitWords(0.01);
    const std::vector<uint64_t> dense = hitWords(1.0);
    for (auto _ : state)
        state.SetIterationTime(calibrationNs(rig, sparse, 1) * 1e-9);
    zvbench::reportRatio(state, "dense", calibrationNs(rig, dense), calibrationNs(rig, sparse));
}
BENCHMARK(BM_CalibSparse)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
