// Copying a measured 512 x 512 frame out through the C API, against a baseline measured in
// the same run:
//   x_memcpy = memcpy of the frame's bytes / zvcGetMeasuredFrame of the same frame (the
//              common checks, the device's frame reference and the copy); the target is at
//              least 1/2
//   x_memcpy (u32) = the same for zvcGetMeasuredFrame of a 32-bit frame, whose bytes go out
//              as 16-bit words
// The frame is measured once by the core's file-replay device from a frame file written
// here; the core runs in this process, started through the C API.
#include "bench_ratio.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/mpxframefile.h"
#include "typedvalues.h"
#include "zv/IDevFile.h"
#include "zv/IZarvo.h"
#include "zv/zvcapi.h"

namespace {

constexpr uint32_t kSide = 512;
constexpr uint32_t kPixels = kSide * kSide;

// A started core whose file device holds one measured frame of the given type.
class CapiWithFrame {
public:
    explicit CapiWithFrame(uint32_t type)
    {
        char name[] = "/tmp/zv_bench_capi.XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        dir = name;
        std::filesystem::create_directories(dir + "/frames");
        std::filesystem::create_directories(dir + "/configs");
        std::filesystem::create_directories(dir + "/logs");
        if (chdir(dir.c_str()) != 0)
            std::abort();
        std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDevice = true\n[Hwlibs]\n[Plugins]\n";

        std::vector<uint8_t> bytes(size_t(kPixels) * sizeofType[type]);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        const std::string frame = dir + "/frames/frame.zbf";
        if (zv::MpxFrameFile::save(frame.c_str(), bytes.data(), type, ZV_FRAMESAVE_BINARY, kSide, kSide, {}) != 0)
            std::abort();

        zvcSetDirectories((dir + "/configs").c_str(), (dir + "/logs").c_str());
        std::string program = "bench", option = "-i", ini = dir + "/zarvo.ini";
        char* argv[] = {program.data(), option.data(), ini.data(), nullptr};
        if (zvcInitialize(3, argv) != 0 || zvcGetDevicesCount() < 1)
            std::abort();
        auto* fileDev = dynamic_cast<zv::IDevFile*>(zvcGetIZarvo()->device(0));
        if (!fileDev || fileDev->setData(frame.c_str()) != 0 || zvcMeasureMultipleFrames(0, 1, 0.001, 0) != 0)
            std::abort();
        words = uint32_t(bytes.size() / 2);
    }
    ~CapiWithFrame()
    {
        zvcExit();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;
    uint32_t words = 0;
};

void copyOut(benchmark::State& state, uint32_t type)
{
    CapiWithFrame capi(type);
    std::vector<int16_t> out(capi.words);
    auto copy = [&] {
        uint32_t size = capi.words;
        if (zvcGetMeasuredFrame(0, 0, out.data(), &size) != 0 || size != capi.words)
            std::abort();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        copy();
    const double ours = zvbench::medianNs(copy, 21);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(size_t(capi.words) * 2), ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * capi.words * 2);
}

void BM_CapiCopyFrameI16(benchmark::State& state) { copyOut(state, DT_I16); }
void BM_CapiCopyFrameU32(benchmark::State& state) { copyOut(state, DT_U32); }

} // namespace

BENCHMARK(BM_CapiCopyFrameI16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CapiCopyFrameU32)->Unit(benchmark::kMicrosecond);
