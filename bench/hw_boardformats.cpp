// Board data formats on the acquisition path, each against memcpy of the same input bytes and
// against a bit-by-bit reading of the stream (branch-free, as a plain decoder of random bits
// would be written), timed in turn over several rounds with the medians compared; the decoders'
// results are checked against the bit-by-bit reading first:
//   BM_Tpx2DecodeDerandomise  one Timepix2 counter (width 10, 81,920 bytes) decoded and
//                             derandomised; x_memcpy target >= 0.15, x_perbit >= 10
//   BM_Mpx3Decode12Convert    one Medipix3 12-bit counter (98,304 bytes) decoded into a
//                             zeroed matrix and converted to counts; x_memcpy >= 0.15,
//                             x_perbit >= 10
//   BM_EkmFrameFromMemory     a frame of 4 channels (2 x 2 chips) built from the multi-frame's
//                             buffers; x_memcpy (4 x 131,072 bytes) >= 0.3
//   BM_EkmSaveTmpfs           16 frames of 4 channels saved as a new "ekm" file on /dev/shm;
//                             x_fwrite (the same bytes with one fwrite to a new file there)
//                             >= 0.7
#include "bench_ratio.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datamgr.h"
#include "idlezarvo.h"
#include "mpx2multiframe.h"
#include "mpx3stream.h"
#include "streamref.h"
#include "tpx2stream.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n)
{
    std::mt19937 gen(42);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

void BM_Tpx2DecodeDerandomise(benchmark::State& state)
{
    const auto stream = randomBytes(tpx2StreamBytes(10));
    std::vector<uint16_t> values(65536), reference(65536);
    auto ours = [&] {
        deserializeTpx2(stream.data(), stream.size(), values.data(), values.size(), 10, true);
        derandomizeTpx2(values.data(), values.size(), 10);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    };
    auto perBit = [&] {
        streamref::tpx2Decode(stream.data(), reference.data(), 10);
        const uint32_t* table = tpx2CounterTable10();
        for (auto& v : reference)
            v = static_cast<uint16_t>(table[v]);
        benchmark::DoNotOptimize(reference.data());
        benchmark::ClobberMemory();
    };
    ours();
    perBit();
    if (values != reference) {
        state.SkipWithError("the decoder and the bit-by-bit reading differ");
        return;
    }
    std::vector<uint8_t> copy(stream.size());
    auto copyAll = [&] {
        std::memcpy(copy.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    const auto ns = zvbench::roundRobinMedianNs({{ours, {}}, {copyAll, {}}, {perBit, {}}}, 31);
    zvbench::reportRatio(state, "memcpy", ns[1], ns[0]);
    zvbench::reportRatio(state, "perbit", ns[2], ns[0]);
}

void BM_Mpx3Decode12Convert(benchmark::State& state)
{
    const auto stream = randomBytes(MPX3_STREAM_12BIT_SIZE);
    std::vector<uint32_t> matrix(65536), reference(65536);
    auto ours = [&] {
        std::memset(matrix.data(), 0, matrix.size() * sizeof(uint32_t));
        deserializeMpx3(stream.data(), matrix.data(), 12, 0, 0, 0, 0, 0, true);
        convertCountsMpx3(matrix.data(), matrix.size(), 12, true, true);
        benchmark::DoNotOptimize(matrix.data());
        benchmark::ClobberMemory();
    };
    // The same conversion after a bit-by-bit decode.
    auto perBit = [&] {
        std::memset(reference.data(), 0, reference.size() * sizeof(uint32_t));
        streamref::mpx3Decode(stream.data(), reference.data(), 12, 256, 256, 255, true, 1, 1, 0);
        convertCountsMpx3(reference.data(), reference.size(), 12, true, true);
        benchmark::DoNotOptimize(reference.data());
        benchmark::ClobberMemory();
    };
    ours();
    perBit();
    if (matrix != reference) {
        state.SkipWithError("the decoder and the bit-by-bit reading differ");
        return;
    }
    std::vector<uint8_t> copy(stream.size());
    auto copyAll = [&] {
        std::memcpy(copy.data(), stream.data(), stream.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    const auto ns = zvbench::roundRobinMedianNs({{ours, {}}, {copyAll, {}}, {perBit, {}}}, 31);
    zvbench::reportRatio(state, "memcpy", ns[1], ns[0]);
    zvbench::reportRatio(state, "perbit", ns[2], ns[0]);
}

struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::DataMgr mgr;
};

// A multi-frame of 4 channels holding `frames` records per channel of counting pixels.
HwVessa::Mpx2MultiFrame* filledMultiFrame(Core& core, uint64_t frames)
{
    auto* multi = new HwVessa::Mpx2MultiFrame(&core);
    multi->init(frames * 131088, 4, 4, 8, 8);
    for (uint32_t c = 0; c < 4; ++c)
        for (uint64_t i = 0; i < frames * 131088; ++i)
            multi->rawData(c)[i] = static_cast<uint8_t>(i * 7 + c);
    multi->setFrameCount(frames);
    return multi;
}

void BM_EkmFrameFromMemory(benchmark::State& state)
{
    Core core;
    HwVessa::Mpx2MultiFrame* multi = filledMultiFrame(core, 2);
    auto ours = [&] {
        zv::IMpxFrame* frame = multi->asIMpxFrame(1);
        benchmark::DoNotOptimize(frame->rawData());
        frame->destroy();
    };
    std::vector<char> src(4 * 131072, 1), dst(4 * 131072);
    auto copyAll = [&] {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, copyAll, 31);
    zvbench::reportRatio(state, "memcpy", baseNs, oursNs);
    multi->destroy();
}

void BM_EkmSaveTmpfs(benchmark::State& state)
{
    Core core;
    HwVessa::Mpx2MultiFrame::FILE_TYPE.setID(1001);
    const uint64_t frames = 16;
    HwVessa::Mpx2MultiFrame* multi = filledMultiFrame(core, frames);
    const std::string path = "/dev/shm/zv_bench_ekm_" + std::to_string(getpid()) + ".ekm";
    const std::string plain = "/dev/shm/zv_bench_plain_" + std::to_string(getpid()) + ".bin";
    const uint64_t bytes = 1000 + frames * 4 * 131088;
    std::vector<uint8_t> same(bytes, 1);
    auto prepare = [&] {
        std::remove(path.c_str());
        std::remove(plain.c_str());
        multi->clear();
        multi->setFrameCount(frames);
    };
    auto ours = [&] { multi->save(path.c_str(), 1001, 0); };
    auto baseline = [&] {
        FILE* file = std::fopen(plain.c_str(), "wb");
        std::fwrite(same.data(), 1, same.size(), file);
        std::fclose(file);
    };
    zvbench::loopPrepared(state, prepare, ours);
    // Alternated, so that both see the same state of the machine.
    std::vector<double> oursNs, baseNs;
    for (int i = 0; i < 9; ++i) {
        oursNs.push_back(zvbench::preparedMedianNs(prepare, ours, 1));
        baseNs.push_back(zvbench::preparedMedianNs(prepare, baseline, 1));
    }
    std::sort(oursNs.begin(), oursNs.end());
    std::sort(baseNs.begin(), baseNs.end());
    zvbench::reportRatio(state, "fwrite", baseNs[baseNs.size() / 2], oursNs[oursNs.size() / 2]);
    prepare();
    std::remove((path + ".info").c_str());
    multi->destroy();
}

BENCHMARK(BM_Tpx2DecodeDerandomise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mpx3Decode12Convert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EkmFrameFromMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EkmSaveTmpfs)->Unit(benchmark::kMillisecond);

} // namespace
