// Every acquired frame is created through the data manager and released again, so creation
// should cost little beyond the pixel buffer itself; raw-data and ".bmf" files carry long
// acquisitions, so writing them should run close to plain stdio.
// x_alloc: new[] + memset + delete[] of a 256 x 256 i16 buffer / createFrame + destroy.
// x_fwrite: fopen + fwrite + fclose of the same bytes / the file class writing them.
#include "bench_ratio.h"
#include "bench_scratch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/binarymultiframe.h"
#include "datamgr.h"
#include "typedvalues.h"

namespace {

constexpr size_t kFrameBytes = 256 * 256 * 2;
constexpr size_t kFileBytes = size_t(100) << 20;

struct Scratch : BenchScratch {
    Scratch() : BenchScratch("datamgr") {}
};

__attribute__((noinline)) void allocFillFree()
{
    uint8_t* buffer = new uint8_t[kFrameBytes];
    std::memset(buffer, 0, kFrameBytes);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    delete[] buffer;
}

void BM_CreateDestroyFrame(benchmark::State& state)
{
    zv::DataMgr mgr;
    for (auto _ : state) {
        zv::IMpxFrame* frame = mgr.createFrame(256, 256, ZV_FRAMETYPE_I16);
        benchmark::DoNotOptimize(frame);
        frame->destroy();
    }
    constexpr int kBatch = 200;
    const double baseNs = zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i)
            allocFillFree();
    }, 15) / kBatch;
    const double oursNs = zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i)
            mgr.createFrame(256, 256, ZV_FRAMETYPE_I16)->destroy();
    }, 15) / kBatch;
    zvbench::reportRatio(state, "alloc", baseNs, oursNs);
}
BENCHMARK(BM_CreateDestroyFrame);

// The page cache makes file writes depend on what ran just before: the baseline and our
// writer take turns, and each side's median is kept.
// Both write new files; removing the old ones is left out of the times.
template <typename Fn>
void reportWriteRatio(benchmark::State& state, const std::string& plainPath, const std::vector<uint8_t>& bytes,
                      const std::string& oursPath, Fn&& ours)
{
    std::vector<double> base;
    std::vector<double> mine;
    for (int i = 0; i < 7; ++i) {
        std::remove(plainPath.c_str());
        base.push_back(zvbench::medianNs([&] {
            FILE* file = std::fopen(plainPath.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }, 1));
        std::remove(plainPath.c_str());
        std::remove(oursPath.c_str());
        mine.push_back(zvbench::medianNs(ours, 1));
    }
    std::remove(oursPath.c_str());
    std::sort(base.begin(), base.end());
    std::sort(mine.begin(), mine.end());
    zvbench::reportRatio(state, "fwrite", base[base.size() / 2], mine[mine.size() / 2]);
    state.counters["ms_fwrite"] = base[base.size() / 2] / 1e6;
    state.counters["ms_ours"] = mine[mine.size() / 2] / 1e6;
}

void BM_RawDataFileWrite(benchmark::State& state)
{
    Scratch scratch;
    zv::DataMgr mgr;
    zv::BinaryMultiMpxFrame owner(0);
    std::vector<uint8_t> bytes(kFileBytes, 0x5A);
    const std::string path = scratch.path("run.zrd");
    const auto write = [&] {
        zv::IZarvoRawDataFile* file = mgr.createZarvoRawDataFile(&owner);
        if (file->open(path.c_str(), true) != 0 || file->writeRawData(bytes.data(), bytes.size(), 0) != 0)
            std::abort();
        file->destroy();
    };
    zvbench::loopPrepared(state, [&] { std::remove(path.c_str()); }, write);
    reportWriteRatio(state, scratch.path("plain.bin"), bytes, path, write);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_RawDataFileWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BinaryMultiFrameSave(benchmark::State& state)
{
    Scratch scratch;
    zv::DataMgr mgr;
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    const uint64_t frames = kFileBytes / kFrameBytes;
    if (multi->init(256, 256, DT_I16, frames * kFrameBytes, 0) != 0 || multi->setFrameCount(frames) != 0)
        std::abort();
    std::memset(multi->rawData(), 0x3C, multi->bufferSize());
    const std::string path = scratch.path("run.bmf");
    const auto save = [&] {
        multi->setSavedFrameCount(0);
        if (multi->save(path.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0) != 0)
            std::abort();
    };
    zvbench::loopPrepared(state, [&] { std::remove(path.c_str()); }, save);
    std::vector<uint8_t> bytes(multi->rawData(), multi->rawData() + multi->bufferSize());
    reportWriteRatio(state, scratch.path("plain.bin"), bytes, path, save);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    multi->destroy();
}
BENCHMARK(BM_BinaryMultiFrameSave)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
