// Multi-frame files: ZmfFile::loadFrameDouble (buffer form) over 1000 dense binary frames of
// 256 x 256 unsigned 32-bit pixels, each with an "Acq time" item, against one fread of the
// same bytes per frame plus a plain loop that turns them into doubles, in the same run.
// Counters:
//   frames_s          our frames per second (median of alternating rounds)
//   x_fread_convert   fread + conversion / ours; the aim is 0.5 or more
// Before timing, every frame is loaded and compared with the pixels that were saved. The files
// lie in /dev/shm where it exists (or in ZV_BENCH_DIR).
#include "bench_ratio.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mpxframefile.h"

namespace {

constexpr unsigned kFrames = 1000;
constexpr unsigned kSide = 256;

void BM_ProcZmfLoadDouble(benchmark::State& state)
{
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* env = std::getenv("ZV_BENCH_DIR"))
        base = env;
    else if (std::filesystem::is_directory("/dev/shm"))
        base = "/dev/shm";
    std::string pattern = (base / "zv_bench_zmf_XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data()) ? pattern : ".";
    const std::string path = dir + "/frames.zmf";
    const size_t n = size_t(kSide) * kSide;
    std::vector<unsigned> pixels(n);
    FrameMetaDataMap meta;
    const double acq = 0.1;
    putMetaData(meta, new FrameMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8));
    for (unsigned f = 0; f < kFrames; ++f) {
        for (size_t i = 0; i < n; ++i)
            pixels[i] = unsigned(i * 2654435761u + f);
        if (MpxFrameFile::save(path.c_str(), pixels.data(), DT_U32, f ? MpxFrameFile::SAVE_APPEND : 0, kSide, kSide,
                               meta) != 0) {
            state.SkipWithError("save failed");
            return;
        }
    }
    clearMetaData(meta);

    ZmfFile file;
    if (file.open(path.c_str()) != 0 || file.frameCount() != kFrames) {
        state.SkipWithError("the file does not open");
        return;
    }
    Buffer<double> frame;
    unsigned width = 0, height = 0;
    for (unsigned f = 0; f < kFrames; ++f) {
        FrameMetaDataMap m;
        if (file.loadFrameDouble(f, frame, width, height, m) != 0 || width != kSide || height != kSide ||
            frame.size != n || m.size() != 1) {
            state.SkipWithError("a frame does not load back");
            return;
        }
        clearMetaData(m);
        for (size_t i = 0; i < n; i += 4099)
            if (frame.data[i] != double(unsigned(i * 2654435761u + f))) {
                state.SkipWithError("a frame loads other pixels");
                return;
            }
    }
    auto ours = [&] {
        for (unsigned f = 0; f < kFrames; ++f) {
            FrameMetaDataMap m;
            if (file.loadFrameDouble(f, frame, width, height, m) != 0)
                std::abort();
            clearMetaData(m);
            benchmark::DoNotOptimize(frame.data);
        }
    };
    std::vector<unsigned> raw(n);
    std::vector<double> plain(n);
    auto baseline = [&] {
        FILE* in = std::fopen(path.c_str(), "rb");
        if (!in)
            std::abort();
        for (unsigned f = 0; f < kFrames; ++f) {
            if (std::fread(raw.data(), 4, n, in) != n)
                std::abort();
            for (size_t i = 0; i < n; ++i)
                plain[i] = double(raw[i]);
            benchmark::DoNotOptimize(plain.data());
        }
        std::fclose(in);
    };
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, baseline, 7);
    state.counters["frames_s"] = kFrames / (oursNs * 1e-9);
    zvbench::reportRatio(state, "fread_convert", baseNs, oursNs);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcZmfLoadDouble)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
