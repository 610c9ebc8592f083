// A single-frame file saved over an old one: the frame writer puts the data and the
// descriptor into temporaries beside the old files and renames them over them only once both
// are complete, so a failed save leaves the old frame. Against the in-place write a careful
// programmer would do without that safety: the same bytes written over the old files
// (fopen "wb", fwrite, fclose, every call checked), on a 512 x 512 frame of 32-bit counts.
//   x_inplace = the in-place write of the data and descriptor bytes / our save (aim 0.9)
//   x_bare_replace = the same bytes through a bare temporary and rename per file (open with
//                    O_EXCL, write, close, rename; no checks beyond the calls') / our save: what
//                    the replacement itself costs on this file system, apart from our code
#include "bench_ratio.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "data/mpxframefile.h"
#include "typedvalues.h"

namespace {

constexpr uint32_t kSide = 512;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeInPlace(const std::string& path, const std::string& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
        std::abort();
}

void replaceBare(const std::string& path, const std::string& bytes)
{
    const std::string temp = path + ".bare-tmp";
    FILE* out = std::fopen(temp.c_str(), "wbx");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0)
        std::abort();
}

void BM_SingleFrameReplace(benchmark::State& state)
{
    char name[] = "/tmp/zv_bench_replace.XXXXXX";
    if (!mkdtemp(name))
        std::abort();
    const std::string dir = name;
    std::mt19937 random(5);
    std::vector<uint32_t> pixels(size_t(kSide) * kSide);
    for (uint32_t& p : pixels)
        p = random() % 16384;
    const zv::MpxFrameFile::MetaDataMap none;
    const std::string ourPath = dir + "/ours.zbf";
    const std::string basePath = dir + "/base.zbf";
    const auto ours = [&] {
        if (zv::MpxFrameFile::save(ourPath.c_str(), pixels.data(), DT_U32, ZV_FRAMESAVE_BINARY, kSide, kSide, none) != 0)
            std::abort();
    };
    // The first save makes the old files and gives the bytes the baseline writes.
    ours();
    const std::string data = readAll(ourPath);
    const std::string desc = readAll(ourPath + ".dsc");
    if (data.size() != pixels.size() * sizeof(uint32_t) || desc.empty())
        std::abort();
    const auto inPlace = [&] {
        writeInPlace(basePath, data);
        writeInPlace(basePath + ".dsc", desc);
    };
    inPlace();
    const std::string barePath = dir + "/bare.zbf";
    const auto bare = [&] {
        replaceBare(barePath, data);
        replaceBare(barePath + ".dsc", desc);
    };
    bare();
    for (auto _ : state)
        ours();
    if (readAll(ourPath) != data || readAll(ourPath + ".dsc") != desc)
        std::abort();
    // Whichever write comes first in a round pays for what the one before left the file
    // system to do (freeing the replaced file's blocks): the order turns every round.
    const std::vector<std::function<void()>> ops = {inPlace, bare, ours};
    std::vector<std::vector<double>> times(ops.size());
    const int rounds = zvbench::rounds(61);
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < ops.size(); ++k) {
            const size_t op = (size_t(r) + k) % ops.size();
            times[op].push_back(zvbench::medianNs(ops[op], 1));
        }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    zvbench::reportRatio(state, "inplace", medians[0], medians[2]);
    zvbench::reportRatio(state, "bare_replace", medians[1], medians[2]);
    state.counters["ms_ours"] = medians[2] / 1e6;
    state.counters["ms_inplace"] = medians[0] / 1e6;
    state.counters["ms_bare_replace"] = medians[1] / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SingleFrameReplace)->Unit(benchmark::kMillisecond);

} // namespace
