// The pixel device's data path and masked-pixel interpolation, each against a baseline
// measured in the same run:
//   x_memcpy = memcpy of the frame's bytes / one data-ready event of a run without output
//              (reading the frame, chip layout, metadata, storing it, announcing it); the
//              target is at least 1/3 for one chip (256 x 256) and 1/5 for a quad (512 x 512)
//   x_naive  = one naive pass of 5 x 5 inverse-distance fills over the bad pixels / the
//              interpolation of the same 512 x 512 u32 frame; the target is at least 1/3
// The 16 x 16 block case shows that a cluster far wider than the window still ends.
#include "bench_ratio.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx.h"
#include "simcommon.h"
#include "zv/IMpxFrame.h"

namespace {

// A hardware device that only hands out the frame the benchmark gives it.
class FrameSource final : public simhw::SimHwDevBase<zv::IHwDevMpx> {
public:
    zv::IData* frame = nullptr;

    int deviceType() override { return ZV_DEVTYPE_TPX3; }
    int devInfo(zv::_DevInfo*) override { return 0; }
    zv::IData* lastData() override { return frame; }
    const char* deviceName() override { return "Bench"; }
    int devMpxInfo(zv::_devMpxInfo*) override { return 0; }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(uint32_t, double) override { return 0; }
    int stopAcquisition() override { return 0; }
    int setAcqMode(uint32_t) override { return 0; }
    double lastAcqTime() override { return 0.01; }
    double lastAcqStartTime() override { return 1.7e9; }
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int analogValue(uint32_t, double*) override { return 0; }
    int setBias(double) override { return 0; }
    int biasVoltageCurrentSense(double*, double*) override { return 0; }
    int doSensorRefresh() override { return 0; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList*) override { return 0; }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return 0; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return 0; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return -1; }
    bool isTriggerMaster() override { return false; }
};

// A pixel device of the given chip count in the middle of a long run without output.
class BenchPix : public zv::DevMpxIface<zv::DevMpx, zv::IDevMpx> {
public:
    BenchPix(FrameSource* hw, zv::DataMgr* mgr, uint32_t chips) : DevMpxIface(hw, mgr)
    {
        chipCnt = chips;
        pixelCnt = chips * 256 * 256;
        chipsLayout.fillDefaultTable(chips, ZV_CHIPTYPE_TPX3);
        createAcqInfo();
        acqInfo->count = 1000000000;
        acqInfo->time = 0.01;
        acqInfo->spacing = 1;
        acqInfo->repeatCount = 1;
    }
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    void clearData() { deleteAcqData(); }
};

void dataPath(benchmark::State& state, uint32_t chips)
{
    zv::DataMgr mgr;
    FrameSource hw;
    BenchPix dev(&hw, &mgr, chips);
    uint32_t index = 0;
    // A fresh frame as the library reads it (chip by chip); the previous series' data go.
    auto prepare = [&] {
        dev.clearData();
        zv::IMpxFrame* frame = mgr.createFrame(256, 256 * chips, ZV_FRAMETYPE_U32);
        std::fill(frame->dataU32(), frame->dataU32() + frame->size(), ++index);
        hw.frame = frame;
    };
    auto event = [&] { dev.onHwEventFunc(ZV_HWEVT_DATA_READY, 0); };
    zvbench::loopPrepared(state, prepare, event);
    const double ours = zvbench::preparedMedianNs(prepare, event, 15);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(size_t(chips) * 256 * 256 * 4), ours);
    dev.clearData();
}

void BM_DataPath_Single(benchmark::State& state) { dataPath(state, 1); }
void BM_DataPath_Quad(benchmark::State& state) { dataPath(state, 4); }
BENCHMARK(BM_DataPath_Single)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataPath_Quad)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kSide = 512;

// One pass: every bad pixel takes the inverse-distance mean of the good pixels of its 5 x 5
// window, with no care for clusters.
void naiveFill(uint32_t* data, const uint8_t* bad, int w, int h)
{
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (!bad[r * w + c])
                continue;
            double sw = 0, swv = 0;
            for (int y = std::max(r - 2, 0); y <= std::min(r + 2, h - 1); ++y)
                for (int x = std::max(c - 2, 0); x <= std::min(c + 2, w - 1); ++x) {
                    if (bad[y * w + x])
                        continue;
                    double wt = 1.0 / std::sqrt(double((x - c) * (x - c) + (y - r) * (y - r)));
                    sw += wt;
                    swv += wt * data[y * w + x];
                }
            if (sw > 0)
                data[r * w + c] = static_cast<uint32_t>(swv / sw);
        }
}

struct Matrix {
    std::vector<uint32_t> data;
    std::vector<uint8_t> bad;
    Matrix() : data(kSide * kSide), bad(kSide * kSide, 0)
    {
        std::mt19937 random(11);
        for (uint32_t& v : data)
            v = random() % 16384;
    }
};

void BM_Interpolate_Scattered(benchmark::State& state)
{
    Matrix m;
    std::mt19937 random(5);
    for (uint32_t i = 0; i < kSide * kSide / 100; ++i)
        m.bad[random() % (kSide * kSide)] = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(zv::tInterpolateBadPixels(m.data.data(), m.bad.data(), kSide, kSide));
    const double ours = zvbench::medianNs([&] { zv::tInterpolateBadPixels(m.data.data(), m.bad.data(), kSide, kSide); });
    const double naive = zvbench::medianNs([&] {
        naiveFill(m.data.data(), m.bad.data(), kSide, kSide);
        benchmark::ClobberMemory();
    });
    zvbench::reportRatio(state, "naive", naive, ours);
}
BENCHMARK(BM_Interpolate_Scattered)->Unit(benchmark::kMicrosecond);

void BM_Interpolate_Block16(benchmark::State& state)
{
    Matrix m;
    for (uint32_t y = 200; y < 216; ++y)
        for (uint32_t x = 300; x < 316; ++x)
            m.bad[y * kSide + x] = 1;
    int result = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(result = zv::tInterpolateBadPixels(m.data.data(), m.bad.data(), kSide, kSide));
    state.counters["result"] = result;
}
BENCHMARK(BM_Interpolate_Block16)->Unit(benchmark::kMicrosecond);

} // namespace
