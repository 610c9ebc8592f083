// Every acquired frame is created through the data manager and released again, so creation
// should cost little beyond the pixel buffer itself; raw-data and ".bmf" files carry long
// acquisitions, so writing them should run close to plain stdio.
// x_alloc: new[] + memset + delete[] of a 256 x 256 i16 buffer / createFrame + destroy.
// x_fwrite: fopen + fwrite + fclose of the same bytes / the file class writing them.
#include "bench_ratio.h"

#include <unistd.h>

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

struct Scratch {
    Scratch()
    {
        char name[] = "/tmp/zv_bench_datamgr.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        dir = name;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string dir;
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

double plainWriteNs(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return zvbench::medianNs([&] {
        std::remove(path.c_str());
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }, 5);
}

void BM_RawDataFileWrite(benchmark::State& state)
{
    Scratch scratch;
    zv::DataMgr mgr;
    zv::BinaryMultiMpxFrame owner(0);
    std::vector<uint8_t> bytes(kFileBytes, 0x5A);
    const std::string path = scratch.path("run.zrd");
    const auto write = [&] {
        std::remove(path.c_str());
        zv::IZarvoRawDataFile* file = mgr.createZarvoRawDataFile(&owner);
        if (file->open(path.c_str(), true) != 0 || file->writeRawData(bytes.data(), bytes.size(), 0) != 0)
            std::abort();
        file->destroy();
    };
    for (auto _ : state)
        write();
    const double baseNs = plainWriteNs(scratch.path("plain.bin"), bytes);
    const double oursNs = zvbench::medianNs(write, 5);
    zvbench::reportRatio(state, "fwrite", baseNs, oursNs);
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
    for (auto _ : state)
        save();
    std::vector<uint8_t> bytes(multi->rawData(), multi->rawData() + multi->bufferSize());
    const double baseNs = plainWriteNs(scratch.path("plain.bin"), bytes);
    const double oursNs = zvbench::medianNs(save, 5);
    zvbench::reportRatio(state, "fwrite", baseNs, oursNs);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
    multi->destroy();
}
BENCHMARK(BM_BinaryMultiFrameSave)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
