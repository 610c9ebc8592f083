// Frame files of a 2048 x 2048 u32 frame, against baselines measured in the same run:
//   x_raw     = a bare fwrite + fread of the same bytes / our binary save + load
//   x_fprintf = a plain fprintf("%u ") loop over the pixels / our ASCII matrix writer
//   x_append  = a bare append of the bytes of a small frame ("ab", fwrite, close) / our append
//               of the same frame as a binary frame of a multi-frame file (descriptor, index)
//   x_read    = a bare pread of one small frame's bytes / our load of a frame of that file
#include "bench_ratio.h"
#include "bench_scratch.h"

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

struct Scratch : BenchScratch {
    Scratch() : BenchScratch("framefile")
    {
        std::mt19937 random(3);
        pixels.resize(size_t(kSide) * kSide);
        for (uint32_t& p : pixels)
            p = random() % 16384;
    }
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

// Small frames appended to a multi-frame file one at a time (a series saved frame by frame),
// and frames of it loaded: 64 x 64 u32, the file reset every 256 appends.
void BM_ZmfAppendLoad(benchmark::State& state)
{
    Scratch s;
    constexpr uint32_t kSmall = 64;
    const std::vector<uint32_t> frame(s.pixels.begin(), s.pixels.begin() + kSmall * kSmall);
    const std::string path = s.dir + "/series.zmf";
    const zv::MpxFrameFile::MetaDataMap none;
    int appended = 0;
    const auto reset = [&] {
        for (const char* suffix : {"", ".dsc", ".idx"})
            std::remove((path + suffix).c_str());
        appended = 0;
    };
    auto append = [&] {
        if (appended == 256)
            reset();
        if (zv::MpxFrameFile::save(path.c_str(), frame.data(), DT_U32, ZV_FRAMESAVE_BINARY | zv::MpxFrameFile::kSaveAppend,
                                   kSmall, kSmall, none) != 0)
            std::abort();
        ++appended;
    };
    for (auto _ : state)
        append();
    const std::string rawPath = s.dir + "/raw.bin";
    int rawCount = 0;
    auto raw = [&] {
        if (++rawCount == 256) {
            std::remove(rawPath.c_str());
            rawCount = 0;
        }
        FILE* out = std::fopen(rawPath.c_str(), "ab");
        std::fwrite(frame.data(), 1, frame.size() * 4, out);
        std::fclose(out);
    };
    zvbench::reportRatio(state, "append", zvbench::medianNs(raw, 101), zvbench::medianNs(append, 101));
    // Loads of frame 100 of a file of 200.
    reset();
    for (int i = 0; i < 200; ++i)
        append();
    Buffer<uint8_t> buffer;
    auto load = [&] {
        uint32_t type = 0, width = 0, height = 0;
        zv::MpxFrameFile::MetaDataMap items;
        if (zv::MpxFrameFile::load(path.c_str(), 100, buffer, &type, &width, &height, items) != 0)
            std::abort();
        benchmark::DoNotOptimize(buffer.data);
    };
    std::vector<uint32_t> back(frame.size());
    auto read = [&] {
        FILE* in = std::fopen(path.c_str(), "rb");
        if (std::fseek(in, long(100 * frame.size() * 4), SEEK_SET) != 0 ||
            std::fread(back.data(), 4, back.size(), in) != back.size())
            std::abort();
        std::fclose(in);
        benchmark::DoNotOptimize(back.data());
    };
    zvbench::reportRatio(state, "read", zvbench::medianNs(read, 101), zvbench::medianNs(load, 101));
}
BENCHMARK(BM_ZmfAppendLoad)->Unit(benchmark::kMicrosecond);

} // namespace
