// Bulk saves, each against the in-place write a careful programmer would do without the
// safety of a replace (the same bytes to the same names: fopen "wb", fwrite, fclose, every call
// checked), timed in turn in the same rounds:
//   BM_SaveAllFrames      the device window's Save All Frames: 1000 frames of 256 x 256 16-bit
//                         counts, each a binary frame file with its descriptor, into an empty
//                         folder. x_inplace = the plain writes of the same files / our saves.
//   BM_RemoteSeriesFrames a remote run's series with every frame in its own file: 300 such
//                         frames, each saved in the held output folder through its private
//                         folder (saveInHeldFolder, as the core saves a single-frame file), into
//                         an empty folder. x_inplace as above.
//   BM_IniSaves           an INI settings store saved 200 times over its file, a value changed
//                         before each save (SettingsIni::save: the file forced to the disk, as
//                         settings are). x_inplace = the same bytes written over the file and
//                         forced to the disk (fflush, fsync) / our saves.
#include "bench_ratio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "data/mpxframefile.h"
#include "heldfolder.h"
#include "settings/inisettings.h"
#include "typedvalues.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSide = 256;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writePlainFile(const std::string& path, const std::string& bytes, bool sync = false)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0 ||
        (sync && fsync(fileno(out)) != 0) || std::fclose(out) != 0)
        std::abort();
}

struct Folder {
    Folder()
    {
        std::string name = (fs::temp_directory_path() / "zv_bench_bulk.XXXXXX").string();
        if (!mkdtemp(name.data()))
            std::abort();
        path = name;
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // An empty folder of that name under this one.
    std::string fresh(const std::string& name) const
    {
        const std::string dir = path + "/" + name;
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        return dir;
    }
    std::string path;
};

std::vector<uint16_t> countsOfAFrame()
{
    std::mt19937 random(7);
    std::vector<uint16_t> pixels(size_t(kSide) * kSide);
    for (uint16_t& p : pixels)
        p = uint16_t(random() % 11810);
    return pixels;
}

// The data and descriptor bytes of one frame as our save writes them, and the plain writes of
// count such pairs named by name into a folder.
struct FramePair {
    std::string data, desc;
    void writePlain(const std::string& dir, unsigned count, const std::function<std::string(const std::string&, unsigned)>& name) const
    {
        for (unsigned i = 0; i < count; ++i) {
            const std::string path = name(dir, i);
            writePlainFile(path, data);
            writePlainFile(path + ".dsc", desc);
        }
    }
};

FramePair savedPair(const std::vector<uint16_t>& pixels)
{
    const zv::MpxFrameFile::MetaDataMap none;
    Folder sample;
    const std::string one = sample.fresh("one") + "/frame.zbf";
    if (zv::MpxFrameFile::save(one.c_str(), pixels.data(), DT_I16, ZV_FRAMESAVE_BINARY, kSide, kSide, none) != 0)
        std::abort();
    FramePair pair{readAll(one), readAll(one + ".dsc")};
    if (pair.data.size() != pixels.size() * sizeof(uint16_t) || pair.desc.empty())
        std::abort();
    return pair;
}

std::string frameName(const std::string& dir, const char* stem, unsigned i)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%s_%04u.zbf", stem, i);
    return dir + name;
}

// Times ours and the plain writes in rounds whose order turns (whichever write comes first
// pays for what the one before left the file system to do), each into an empty folder, and
// reports the ratio.
void timeAgainstPlain(benchmark::State& state, const std::function<void(const std::string&)>& ours,
                      const std::function<void(const std::string&)>& plain, int rounds)
{
    Folder folder;
    std::string oursDir, plainDir;
    const std::vector<zvbench::TimedOp> ops = {
        {[&] { plain(plainDir); }, [&] { plainDir = folder.fresh("plain"); }},
        {[&] { ours(oursDir); }, [&] { oursDir = folder.fresh("ours"); }},
    };
    for (auto _ : state) {
        state.PauseTiming();
        oursDir = folder.fresh("ours");
        state.ResumeTiming();
        ours(oursDir);
    }
    std::vector<std::vector<double>> times(ops.size());
    const int count = zvbench::rounds(rounds);
    for (int r = 0; r < count; ++r)
        for (size_t k = 0; k < ops.size(); ++k) {
            const size_t op = (size_t(r) + k) % ops.size();
            ops[op].prepare();
            times[op].push_back(zvbench::medianNs(ops[op].fn, 1));
        }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    zvbench::reportRatio(state, "inplace", medians[0], medians[1]);
    state.counters["ms_ours"] = medians[1] / 1e6;
    state.counters["ms_inplace"] = medians[0] / 1e6;
}

void BM_SaveAllFrames(benchmark::State& state)
{
    constexpr unsigned kFrames = 1000;
    const std::vector<uint16_t> pixels = countsOfAFrame();
    const zv::MpxFrameFile::MetaDataMap none;
    const auto ours = [&](const std::string& dir) {
        for (unsigned i = 0; i < kFrames; ++i)
            if (zv::MpxFrameFile::save(frameName(dir, "frame", i).c_str(), pixels.data(), DT_I16, ZV_FRAMESAVE_BINARY,
                                       kSide, kSide, none) != 0)
                std::abort();
    };
    const FramePair pair = savedPair(pixels);
    const auto plain = [&](const std::string& dir) {
        pair.writePlain(dir, kFrames, [](const std::string& d, unsigned i) { return frameName(d, "frame", i); });
    };
    timeAgainstPlain(state, ours, plain, 7);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_SaveAllFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RemoteSeriesFrames(benchmark::State& state)
{
    constexpr unsigned kFrames = 300;
    const std::vector<uint16_t> pixels = countsOfAFrame();
    const zv::MpxFrameFile::MetaDataMap none;
    const auto ours = [&](const std::string& dir) {
        const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held < 0)
            std::abort();
        for (unsigned i = 0; i < kFrames; ++i) {
            char leaf[32];
            std::snprintf(leaf, sizeof leaf, "run_%u.zbf", i);
            std::string error;
            if (zv::saveInHeldFolder(held, leaf,
                                     [&](const std::string& path) {
                                         return zv::MpxFrameFile::save(path.c_str(), pixels.data(), DT_I16,
                                                                       ZV_FRAMESAVE_BINARY, kSide, kSide, none);
                                     },
                                     error, false) != 0)
                std::abort();
        }
        zv::releaseHeldFolder(held);
        ::close(held);
    };
    const FramePair pair = savedPair(pixels);
    const auto plain = [&](const std::string& dir) {
        pair.writePlain(dir, kFrames, [](const std::string& d, unsigned i) { return d + "/run_" + std::to_string(i) + ".zbf"; });
    };
    timeAgainstPlain(state, ours, plain, 7);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_RemoteSeriesFrames)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IniSaves(benchmark::State& state)
{
    constexpr int kSaves = 200;
    Folder folder;
    const std::string ourPath = folder.path + "/ours.ini", plainPath = folder.path + "/plain.ini";
    zv::SettingsIni ini(ourPath.c_str());
    for (int i = 0; i < 40; ++i)
        ini.setString(i < 20 ? "Settings" : "Device", ("Key" + std::to_string(i)).c_str(),
                      ("value " + std::to_string(i * 37)).c_str());
    // Every save changes a value (to one of the same length, so that the file is read to tell).
    const char* const values[] = {"412.5", "415.0"};
    std::string bytes[2];
    for (int k = 0; k < 2; ++k) {
        ini.setString("Settings", "THL", values[k]);
        if (ini.save() != 0)
            std::abort();
        bytes[k] = readAll(ourPath);
    }
    writePlainFile(plainPath, bytes[0], true);
    const auto ours = [&] {
        for (int i = 0; i < kSaves; ++i) {
            ini.setString("Settings", "THL", values[i % 2]);
            if (ini.save() != 0)
                std::abort();
        }
    };
    const auto plain = [&] {
        for (int i = 0; i < kSaves; ++i)
            writePlainFile(plainPath, bytes[i % 2], true);
    };
    for (auto _ : state)
        ours();
    if (readAll(ourPath) != bytes[1])
        std::abort();
    std::vector<std::vector<double>> times(2);
    const int rounds = zvbench::rounds(9);
    const std::function<void()> ops[] = {plain, ours};
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < 2; ++k) {
            const size_t op = (size_t(r) + k) % 2;
            times[op].push_back(zvbench::medianNs(ops[op], 1));
        }
    for (auto& t : times)
        std::sort(t.begin(), t.end());
    const double plainNs = times[0][times[0].size() / 2], oursNs = times[1][times[1].size() / 2];
    zvbench::reportRatio(state, "inplace", plainNs, oursNs);
    state.counters["us_ours"] = oursNs / kSaves / 1e3;
    state.counters["us_inplace"] = plainNs / kSaves / 1e3;
    state.SetItemsProcessed(int64_t(state.iterations()) * kSaves);
}
BENCHMARK(BM_IniSaves)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
