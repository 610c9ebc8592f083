// HDF5 frame files: H5File::loadFrame over 200 frames of 256 x 256 unsigned 32-bit pixels
// against a direct H5LTread_dataset of each frame's Data on the same open file, in the same
// run.
// Counters:
//   frames_s        our frames per second (median of alternating rounds)
//   x_h5lt_read     direct reads / ours; the aim is 0.7 or more
// Before timing, every frame that loadFrame gives is compared with the pixels that were saved.
// The file lies in /dev/shm where it exists (or in ZV_BENCH_DIR).
#include "bench_ratio.h"

#include <hdf5_hl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "h5file.h"

namespace {

constexpr unsigned kFrames = 200;
constexpr unsigned kSide = 256;

void BM_ProcH5LoadFrame(benchmark::State& state)
{
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* env = std::getenv("ZV_BENCH_DIR"))
        base = env;
    else if (std::filesystem::is_directory("/dev/shm"))
        base = "/dev/shm";
    std::string pattern = (base / "zv_bench_h5_XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data()) ? pattern : ".";
    const std::string path = dir + "/frames.h5";
    const size_t n = size_t(kSide) * kSide;
    std::vector<std::vector<unsigned>> frames(kFrames, std::vector<unsigned>(n));
    for (unsigned f = 0; f < kFrames; ++f)
        for (size_t i = 0; i < n; ++i)
            frames[f][i] = unsigned(i * 2654435761u + f);
    {
        H5File file;
        FrameMetaDataMap meta;
        const double acq = 0.1;
        putMetaData(meta, new FrameMetaData("Acq time", "", DT_DOUBLE, &acq, 8));
        if (file.open(path.c_str()) != 0) {
            state.SkipWithError("cannot create the file");
            return;
        }
        for (unsigned f = 0; f < kFrames; ++f)
            if (file.saveFrame("", frames[f].data(), DT_U32, kSide, kSide, meta) != 0) {
                state.SkipWithError("save failed");
                return;
            }
        clearMetaData(meta);
    }

    H5File file;
    file.open(path.c_str());
    Buffer<unsigned char> data;
    _DataType type = DT_UNKNOWN;
    unsigned width = 0, height = 0;
    for (unsigned f = 0; f < kFrames; ++f) {
        FrameMetaDataMap meta;
        if (file.loadFrame("", f, data, type, width, height, meta) != 0 || type != DT_U32 || width != kSide ||
            height != kSide || data.size != n * 4 || std::memcmp(data.data, frames[f].data(), n * 4) != 0) {
            state.SkipWithError("a frame does not load back");
            return;
        }
        clearMetaData(meta);
    }
    auto ours = [&] {
        for (unsigned f = 0; f < kFrames; ++f) {
            FrameMetaDataMap meta;
            if (file.loadFrame("", f, data, type, width, height, meta) != 0)
                std::abort();
            clearMetaData(meta);
            benchmark::DoNotOptimize(data.data);
        }
    };
    hid_t direct = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    std::vector<unsigned> plain(n);
    auto baseline = [&] {
        for (unsigned f = 0; f < kFrames; ++f) {
            const std::string name = "/Frame_" + std::to_string(f) + "/Data";
            if (H5LTread_dataset(direct, name.c_str(), H5T_NATIVE_UINT, plain.data()) < 0)
                std::abort();
            benchmark::DoNotOptimize(plain.data());
        }
    };
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, baseline, 9);
    state.counters["frames_s"] = kFrames / (oursNs * 1e-9);
    zvbench::reportRatio(state, "h5lt_read", baseNs, oursNs);
    H5Fclose(direct);
    file.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcH5LoadFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
