// ".h5" frame files through the data manager: appending one 64 x 64 unsigned 32-bit frame,
// loading one, and counting the frames, in files that already hold 10^2, 10^3 and 10^4 frames
// (the argument). Each is timed against the bare HDF5 library doing the same on the same file
// in the same run: an append as H5Fopen + a group with Width, Height and Data + H5Fclose, a
// load as H5Fopen + H5LTread_dataset + H5Fclose, a count as H5Fopen + H5Gget_info + H5Fclose.
// Counters:
//   us_op        our microseconds per operation (median of alternating rounds)
//   x_h5_bare    the bare library's time / ours
// Flat in the frames already there: us_op about the same for every argument.
// The files lie in /dev/shm where it exists (or in ZV_BENCH_DIR, for a disk with its syncs).
#include "bench_ratio.h"

#include <hdf5_hl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "datamgr.h"
#include "h5filetype.h"
#include "zv/IMpxFrame.h"

namespace {

constexpr unsigned kSide = 64;

std::string benchDir()
{
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* env = std::getenv("ZV_BENCH_DIR"))
        base = env;
    else if (std::filesystem::is_directory("/dev/shm"))
        base = "/dev/shm";
    std::string pattern = (base / "zv_bench_h5dm_XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

struct Fixture {
    zv::DataMgr mgr;
    PluginAssaykit::H5FrameFileType* type = nullptr;
    std::string dir, path, bare;
    zv::IMpxFrame* frame = nullptr;
    std::vector<unsigned> pixels = std::vector<unsigned>(size_t(kSide) * kSide, 7);
    unsigned bareNext = 0;

    explicit Fixture(size_t frames)
    {
        type = new PluginAssaykit::H5FrameFileType(&mgr);
        mgr.registerFileType("h5", type);
        dir = benchDir();
        path = dir + "/run.h5";
        bare = dir + "/bare.h5";
        frame = mgr.createFrame(kSide, kSide, ZV_FRAMETYPE_U32);
        // The frames already there, of the layout the file type writes, in one open.
        frame->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0);
        const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        for (size_t i = 1; i < frames; ++i)
            addFrame(f, unsigned(i));
        H5Fclose(f);
        std::filesystem::copy_file(path, bare);
        bareNext = unsigned(frames);
    }
    ~Fixture()
    {
        frame->destroy();
        mgr.unregisterFileType("h5", type);
        delete type;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool ready() const { return !dir.empty() && mgr.frameCountInFile(path.c_str()) > 0; }

    void addFrame(hid_t f, unsigned k)
    {
        const std::string group = "/Frame_" + std::to_string(k);
        const hid_t g = H5Gcreate2(f, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t one = 1, n = hsize_t(kSide) * kSide;
        const unsigned side = kSide;
        H5LTmake_dataset(g, "Width", 1, &one, H5T_NATIVE_UINT, &side);
        H5LTmake_dataset(g, "Height", 1, &one, H5T_NATIVE_UINT, &side);
        H5LTmake_dataset(g, "Data", 1, &n, H5T_NATIVE_UINT, pixels.data());
        H5Gclose(g);
    }
    void bareAppend()
    {
        const hid_t f = H5Fopen(bare.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        addFrame(f, bareNext++);
        H5Fclose(f);
    }
    void bareLoad(unsigned k)
    {
        const hid_t f = H5Fopen(bare.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const std::string data = "/Frame_" + std::to_string(k) + "/Data";
        H5LTread_dataset(f, data.c_str(), H5T_NATIVE_UINT, pixels.data());
        H5Fclose(f);
    }
    hsize_t bareCount()
    {
        const hid_t f = H5Fopen(bare.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        H5G_info_t info {};
        H5Gget_info(f, &info);
        H5Fclose(f);
        return info.nlinks;
    }
};

constexpr int kBatch = 20;

// Times kBatch operations of ours against the bare library's, on a file of range(0) frames.
template <typename Ours, typename Bare>
void timeAgainstBare(benchmark::State& state, const Fixture& fx, Ours ours, Bare bare)
{
    for (auto _ : state)
        ours();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(ours, bare, 7);
    state.counters["us_op"] = oursNs / kBatch * 1e-3;
    zvbench::reportRatio(state, "h5_bare", baseNs, oursNs);
}

void BM_H5AppendThroughDataMgr(benchmark::State& state)
{
    Fixture fx(size_t(state.range(0)));
    auto ours = [&] {
        for (int i = 0; i < kBatch; ++i)
            if (fx.frame->save(fx.path.c_str(), ZV_FTYPE_AUTODETECT, 0) != 0)
                std::abort();
    };
    auto baseline = [&] {
        for (int i = 0; i < kBatch; ++i)
            fx.bareAppend();
    };
    timeAgainstBare(state, fx, ours, baseline);
}
BENCHMARK(BM_H5AppendThroughDataMgr)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_H5LoadThroughDataMgr(benchmark::State& state)
{
    const unsigned frames = unsigned(state.range(0));
    Fixture fx(frames);
    auto ours = [&] {
        for (int i = 0; i < kBatch; ++i) {
            zv::IMpxFrame* f = fx.mgr.loadFrame(fx.path.c_str(), frames / 2 + unsigned(i));
            if (!f)
                std::abort();
            f->destroy();
        }
    };
    auto baseline = [&] {
        for (int i = 0; i < kBatch; ++i)
            fx.bareLoad(frames / 2 + unsigned(i));
    };
    timeAgainstBare(state, fx, ours, baseline);
}
BENCHMARK(BM_H5LoadThroughDataMgr)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_H5CountThroughDataMgr(benchmark::State& state)
{
    const unsigned frames = unsigned(state.range(0));
    Fixture fx(frames);
    auto ours = [&] {
        for (int i = 0; i < kBatch; ++i)
            if (fx.mgr.frameCountInFile(fx.path.c_str()) != frames)
                std::abort();
    };
    auto baseline = [&] {
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(fx.bareCount());
    };
    timeAgainstBare(state, fx, ours, baseline);
}
BENCHMARK(BM_H5CountThroughDataMgr)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
