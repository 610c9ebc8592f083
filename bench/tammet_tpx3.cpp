// The Tammet Timepix3 chip manager's conversions: a whole frame-mode readout of 65,536 pixel
// packets (393,216 bytes) into 64-bit pixel values, against memcpy of the 393,216 input
// bytes (x_memcpy); and the packing of a 65,536-byte pixel configuration into the chip's
// 49,152-byte stream, against memcpy of the 65,536 configuration bytes (x_memcpy); and the
// data-driven decoder on 4,000,000-byte reads of clustered hits (9-byte units) against memcpy
// of the same bytes (x_memcpy), with the hits decoded per second (hits_per_s). Each is timed
// in turn with its memcpy over many rounds and the medians compared; the conversions are first
// checked against their portable one-packet-at-a-time forms, the decoder against the number
// of hits in the stream.
#include "bench_ratio.h"

#include <random>
#include <vector>

#include "tpx3board.h"
#include "tpx3mgr.h"
#include "tpx3pixelstmt.h"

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
    std::vector<uint64_t> portable(65536);
    HwTammet::forcePortableConversion(true);
    mgr.convDataToFrame(data.data(), data.size(), portable.data());
    HwTammet::forcePortableConversion(false);
    once();
    if (frame != portable) {
        state.SkipWithError("the conversion and its portable form differ");
        return;
    }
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
    std::vector<uint8_t> portable(stream.size());
    HwTammet::forcePortableConversion(true);
    HwTammet::Tpx3Mgr::pixCfgToBuffer(cfg.data(), portable.data());
    HwTammet::forcePortableConversion(false);
    once();
    if (stream != portable) {
        state.SkipWithError("the packing and its portable form differ");
        return;
    }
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

// Clusters of four hits, 500 ticks apart, spread over the matrix, as the board sends them;
// *hits receives the number of hit units in the bytes kept.
std::vector<uint8_t> clusteredStream(size_t bytes, size_t* hits)
{
    ftdisim::Tpx3Board board;
    uint64_t t = 1ull << 24;
    std::mt19937 random(7);
    while (board.ddHits.size() * 9 < bytes) {
        t += 500;
        const uint32_t column = random() % 255, row = random() % 255;
        for (uint32_t k = 0; k < 4; ++k) {
            ftdisim::Tpx3Hit h;
            h.column = column + (k & 1);
            h.row = row + (k >> 1);
            h.toa = t + k;
            h.tot = 20 + random() % 400;
            h.ftoa = random() & 0xF;
            h.delay = 100 + random() % 1000;
            board.ddHits.push_back(h);
        }
    }
    std::vector<uint8_t> stream = board.ddStream();
    stream.resize(bytes / 9 * 9);
    // The board puts a record of the time's upper bits in front of a hit whose upper bits
    // changed.
    const size_t recordBytes = ftdisim::Tpx3Board::boardRecord(0, 0).size();
    uint64_t ext = ~0ull;
    size_t at = 0;
    *hits = 0;
    for (const auto& h : board.ddHits) {
        const uint64_t arrival = h.toa + h.delay;
        if ((arrival >> 24) != ext) {
            ext = arrival >> 24;
            at += recordBytes;
        }
        if (at + 9 > stream.size())
            break;
        at += 9;
        ++*hits;
    }
    return stream;
}

void BM_ProcessRawData4MB(benchmark::State& state)
{
    constexpr size_t kBytes = 4000000;
    size_t hits = 0;
    const std::vector<uint8_t> stream = clusteredStream(kBytes, &hits);
    HwTammet::Tpx3PixelsTmt px(nullptr);
    if (px.reinit(600000, kBytes) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    zv::_RawTpx3Pixel one;
    auto prepare = [&] {
        // The core took the last chunk: the next hits replace it.
        px.rawPixels(&one, 0);
        px.onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
        uint8_t* to = px.dataToWrite();
        std::memcpy(to, stream.data(), stream.size());
        px.addRawBytes(stream.size());
    };
    bool ok = true;
    auto once = [&] {
        bool end = false, overflow = false;
        ok &= px.processRawData(end, overflow) == 0;
        benchmark::ClobberMemory();
    };
    // One pixel for every hit unit of the stream.
    prepare();
    once();
    if (!ok || px.pixelCount() != hits) {
        state.SkipWithError("the decoder did not give one pixel for every hit of the stream");
        return;
    }
    zvbench::loopPrepared(state, prepare, once);
    std::vector<double> ours, base;
    std::vector<uint8_t> dst(stream.size());
    for (int i = 0; i < 31; ++i) {
        ours.push_back(zvbench::preparedMedianNs(prepare, once, 1));
        base.push_back(zvbench::medianNs([&] {
            std::memcpy(dst.data(), stream.data(), stream.size());
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }, 1));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    if (!ok || px.pixelCount() == 0)
        state.SkipWithError("decoding failed");
    zvbench::reportRatio(state, "memcpy", base[base.size() / 2], ours[ours.size() / 2]);
    state.counters["hits_per_s"] = double(px.pixelCount()) / ours[ours.size() / 2] * 1e9;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ProcessRawData4MB)->Unit(benchmark::kMillisecond);

} // namespace
