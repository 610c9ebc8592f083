// Chip-by-chip conversion of a ten-chip u32 device frame (1280 x 512 pixels, the default
// layout with five chips turned by 180 degrees) and back, against memcpy of the same bytes
// in the same run. Every acquired multi-chip frame pays one conversion.
// x_memcpy = memcpy time / our time for the same bytes moved (0.5 = twice as slow).
#include "bench_ratio.h"

#include <cstring>

#include "data/mpxframe.h"
#include "devices/devmpx.h"
#include "zv/IDev.h"

namespace {

struct BenchDev : zv::DevIface<zv::DevMpx, zv::IDev> {
    explicit BenchDev(uint32_t chips)
    {
        chipCnt = chips;
        chipsLayout.fillDefaultTable(chips, 2);
    }
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    int defaultConfigFileNameString(zv::IString*) override { return 0; }
    int restartDevice() override { return 0; }
    int deviceType() override { return 1; }
    int deviceInfo(zv::_DevInfo*) override { return 0; }
    bool isBusy() override { return false; }
    int registerEvent(const char*, void (*)(long, long), long) override { return 0; }
    int unregisterEvent(const char*, void (*)(long, long), long) override { return 0; }
    int registerLogEvent(void (*)(uint32_t, const char*, long), long) override { return 0; }
    int unregisterLogEvent(void (*)(uint32_t, const char*, long), long) override { return 0; }
    int fullNameStr(zv::IString* name) override { return 0; }
};

struct Fixture {
    Fixture() : device(10), frame(new zv::MpxFrame(1))
    {
        frame->init(1280, 512, ZV_FRAMETYPE_U32);
        frame->setDevice(&device);
        uint32_t* pixels = frame->dataU32();
        for (uint32_t i = 0; i < frame->size(); ++i)
            pixels[i] = i * 2654435761u;
    }
    ~Fixture() { frame->destroy(); }

    BenchDev device;
    zv::MpxFrame* frame;
};

void BM_ChipByChip_RoundTrip(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state) {
        f.frame->convertToChipByChip();
        f.frame->convertFromChipByChip();
        benchmark::DoNotOptimize(f.frame->rawData());
    }
    const size_t bytes = f.frame->byteSize();
    double ours = zvbench::medianNs([&] {
        f.frame->convertToChipByChip();
        f.frame->convertFromChipByChip();
        benchmark::DoNotOptimize(f.frame->rawData());
    }, 15);
    // The round trip moves the frame's bytes twice.
    zvbench::reportRatio(state, "memcpy", 2 * zvbench::memcpyNs(bytes), ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}
BENCHMARK(BM_ChipByChip_RoundTrip)->Unit(benchmark::kMicrosecond);

// One direction at a time: the image to chip-by-chip scatters, the way back gathers.
void BM_ChipByChip_OneWay(benchmark::State& state)
{
    Fixture f;
    const bool toChips = state.range(0) == 0;
    if (!toChips)
        f.frame->convertToChipByChip();
    auto once = [&] {
        if (toChips) {
            f.frame->convertToChipByChip();
            f.frame->resize(1280, 512); // same pixel count: only the shape is put back
        } else {
            f.frame->convertFromChipByChip();
            f.frame->resize(2560, 256);
        }
        benchmark::DoNotOptimize(f.frame->rawData());
    };
    for (auto _ : state)
        once();
    double ours = zvbench::medianNs(once, 15);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(f.frame->byteSize()), ours);
    state.SetLabel(toChips ? "to chip-by-chip" : "from chip-by-chip");
}
BENCHMARK(BM_ChipByChip_OneWay)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
