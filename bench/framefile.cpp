// Frame files of a 2048 x 2048 u32 frame, against baselines measured in the same run:
//   x_raw     = a bare fwrite + fread of the same bytes / our binary save + load
//   x_fprintf = a plain fprintf("%u ") loop over the pixels / our ASCII matrix writer
#include "bench_ratio.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data/mpxframefile.h"
#include "typedvalues.h"

namespace {

constexpr uint32_t kSide = 2048;

struct Scratch {
    Scratch()
    {
        char name[] = "/tmp/zv_bench_framefile.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        dir = name;
        std::mt19937 random(3);
        pixels.resize(size_t(kSide) * kSide);
        for (uint32_t& p : pixels)
            p = random() % 16384;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::vector<uint32_t> pixels;
};

void BM_BinarySaveLoad(benchmark::State& state)
{
    Scratch s;
    const std::string path = s.dir + "/frame.zbf";
    const zv::MpxFrameFile::MetaDataMap none;
    Buffer<uint8_t> buffer;
    auto ours = [&] {
        zv::MpxFrameFile::save(path.c_str(), s.pixels.data(), DT_U32, ZV_FRAMESAVE_BINARY, kSide, kSide, none);
        uint32_t type = 0, width = 0, height = 0;
        zv::MpxFrameFile::MetaDataMap items;
        if (zv::MpxFrameFile::load(path.c_str(), 0, buffer, &type, &width, &height, items) != 0)
            std::abort();
        benchmark::DoNotOptimize(buffer.data);
    };
    for (auto _ : state)
        ours();
    const size_t bytes = s.pixels.size() * sizeof(uint32_t);
    const std::string rawPath = s.dir + "/raw.bin";
    std::vector<uint8_t> back(bytes);
    auto raw = [&] {
        FILE* out = std::fopen(rawPath.c_str(), "wb");
        std::fwrite(s.pixels.data(), 1, bytes, out);
        std::fclose(out);
        FILE* in = std::fopen(rawPath.c_str(), "rb");
        if (std::fread(back.data(), 1, bytes, in) != bytes)
            std::abort();
        std::fclose(in);
        benchmark::DoNotOptimize(back.data());
    };
    zvbench::reportRatio(state, "raw", zvbench::medianNs(raw), zvbench::medianNs(ours));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}
BENCHMARK(BM_BinarySaveLoad)->Unit(benchmark::kMillisecond);

void BM_AsciiMatrixWrite(benchmark::State& state)
{
    Scratch s;
    const std::string path = s.dir + "/frame.txt";
    auto ours = [&] {
        zv::MpxFrameFile::writeAsciiMatrix(path.c_str(), false, s.pixels.data(), DT_U32, kSide, kSide);
    };
    for (auto _ : state)
        ours();
    const std::string plainPath = s.dir + "/plain.txt";
    auto plain = [&] {
        FILE* out = std::fopen(plainPath.c_str(), "w");
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x)
                std::fprintf(out, x + 1 == kSide ? "%u\n" : "%u ", s.pixels[size_t(y) * kSide + x]);
        std::fclose(out);
    };
    zvbench::reportRatio(state, "fprintf", zvbench::medianNs(plain, 5), zvbench::medianNs(ours, 5));
}
BENCHMARK(BM_AsciiMatrixWrite)->Unit(benchmark::kMillisecond);

// Reading the same text back, for reference (no target).
void BM_AsciiMatrixRead(benchmark::State& state)
{
    Scratch s;
    const std::string path = s.dir + "/frame.txt";
    zv::MpxFrameFile::writeAsciiMatrix(path.c_str(), false, s.pixels.data(), DT_U32, kSide, kSide);
    std::vector<uint32_t> back(s.pixels.size());
    for (auto _ : state) {
        if (zv::MpxFrameFile::readAsciiMatrix(path.c_str(), 0, back.data(), DT_U32, kSide, kSide) != 0)
            std::abort();
    }
    if (back != s.pixels)
        std::abort();
}
BENCHMARK(BM_AsciiMatrixRead)->Unit(benchmark::kMillisecond);

} // namespace
