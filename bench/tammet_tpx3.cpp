// The Tammet Timepix3 chip manager's conversions: a whole frame-mode readout of 65,536 pixel
// packets (393,216 bytes) into 64-bit pixel values, against memcpy of the 393,216 input
// bytes (x_memcpy); and the packing of a 65,536-byte pixel configuration into the chip's
// 49,152-byte stream, against memcpy of the 65,536 configuration bytes (x_memcpy).
#include "bench_ratio.h"

#include <random>
#include <vector>

#include "tpx3board.h"
#include "tpx3mgr.h"

namespace {

std::vector<uint8_t> readoutPackets()
{
    std::mt19937 random(3);
    std::vector<uint8_t> data(65536 * 6);
    for (uint32_t index = 0; index < 65536; ++index)
        ftdisim::Tpx3Board::pixelPacket(index % 256, index / 256, random() & 0x3FFF, random() & 0x3FF, random() & 0xF,
                                        0xA0, data.data() + index * 6);
    return data;
}

void BM_ConvDataToFrame(benchmark::State& state)
{
    const std::vector<uint8_t> data = readoutPackets();
    std::vector<uint64_t> frame(65536);
    HwTammet::Tpx3Mgr mgr(nullptr, "bench");
    mgr.pllCfg.PhShiftDiv = 1;
    mgr.pllCfg.PhShiftNum = 4;
    auto once = [&] {
        mgr.convDataToFrame(data.data(), data.size(), frame.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        once();
    const auto [ours, base] = zvbench::alternatingMedianNs(once, [&] {
        static std::vector<uint8_t> src(data.size(), 1), dst(data.size());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }, 101);
    zvbench::reportRatio(state, "memcpy", base, ours);
    state.counters["Mpackets_per_s"] = 65536.0 / ours * 1e3;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ConvDataToFrame)->Unit(benchmark::kMicrosecond);

void BM_PixCfgToBuffer(benchmark::State& state)
{
    std::mt19937 random(4);
    std::vector<uint8_t> cfg(65536), stream(HwTammet::Tpx3Mgr::kPixCfgStreamBytes);
    for (auto& c : cfg)
        c = uint8_t(random() & 0x3F);
    auto once = [&] {
        HwTammet::Tpx3Mgr::pixCfgToBuffer(cfg.data(), stream.data());
        benchmark::DoNotOptimize(stream.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        once();
    const auto [ours, base] = zvbench::alternatingMedianNs(once, [&] {
        static std::vector<uint8_t> src(cfg.size(), 1), dst(cfg.size());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }, 101);
    zvbench::reportRatio(state, "memcpy", base, ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cfg.size()));
}
BENCHMARK(BM_PixCfgToBuffer)->Unit(benchmark::kMicrosecond);

} // namespace
