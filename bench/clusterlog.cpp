// Cluster logs (".clog" with its ".idx"), against baselines measured in the same run:
//   BM_ClusterLogLoad:  frames of a log of 1,000 frames (about 40 MB) loaded through the index,
//     spread over the log, and the frames counted;
//     x_fread  = a bare fseek + fread of each frame's block (its bytes found from the index,
//                read as one block) / our load;
//     us_load  = microseconds a frame, us_count = microseconds a count of the frames.
//   BM_ClusterLogAppend: a 256 x 256 frame of 16-bit counts with some hundred clusters appended
//     to a log of 200 frames (the log cut back to them before each round);
//     x_fwrite = fopen("a") + fwrite + fclose of the same text and its index entry / our append;
//     us_append = microseconds an append.
#include "bench_ratio.h"
#include "bench_scratch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/clusterlogfile.h"
#include "data/metadata.h"
#include "typedvalues.h"

namespace {

constexpr uint32_t kSide = 256;

struct Scratch : BenchScratch {
    Scratch() : BenchScratch("clusterlog") {}
};

// A frame of single pixels and short tracks at the given occupancy (per thousand).
std::vector<uint16_t> frameOf(unsigned seed, unsigned perThousand)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> values(size_t(kSide) * kSide, 0);
    for (size_t i = 0; i < values.size(); ++i)
        if (random() % 1000 < perThousand)
            values[i] = uint16_t(1 + random() % 1000);
    return values;
}

struct Items {
    Items(double start, double acq)
    {
        map["Start time"] = new MetaData("Start time", "Acquisition start time", DT_DOUBLE, &start, 8);
        map["Acq time"] = new MetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, 8);
    }
    ~Items()
    {
        for (auto& item : map)
            delete item.second;
    }
    std::map<std::string, MetaData*> map;
};

int append(const std::string& log, const std::vector<uint16_t>& values, double start)
{
    Items items(start, 0.1);
    return ClusterLogFile::save(log.c_str(), values.data(), nullptr, DT_U16, DT_U16, 0, kSide, kSide, items.map);
}

std::vector<int64_t> readIndex(const std::string& path)
{
    std::vector<int64_t> entries;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        std::abort();
    int64_t entry = 0;
    while (std::fread(&entry, sizeof entry, 1, f) == 1)
        entries.push_back(entry);
    std::fclose(f);
    return entries;
}

void BM_ClusterLogLoad(benchmark::State& state)
{
    Scratch scratch;
    const std::string log = scratch.path("run.clog");
    constexpr int kFrames = 1000;
    // 2.5 % of the pixels set: some 35 kB of text a frame.
    const std::vector<uint16_t> frame = frameOf(5, 25);
    for (int f = 0; f < kFrames; ++f)
        if (append(log, frame, double(f)) != 0)
            std::abort();
    const std::vector<int64_t> index = readIndex(log + ".idx");
    const int64_t logSize = int64_t(std::filesystem::file_size(log));
    if (int(index.size()) != kFrames || ClusterLogFile::frameCountInFile(log.c_str()) != kFrames)
        std::abort();
    std::vector<double> values(size_t(kSide) * kSide);
    const int picks[] = {1, 137, 500, 731, 998};
    const auto loadAll = [&] {
        for (int k : picks) {
            std::map<std::string, MetaData*> items;
            if (ClusterLogFile::load(log.c_str(), uint64_t(k), values.data(), nullptr, kSide, kSide, items) != 0)
                std::abort();
            for (auto& item : items)
                delete item.second;
        }
    };
    std::vector<char> block(static_cast<size_t>(logSize));
    const auto readBlocks = [&] {
        FILE* f = std::fopen(log.c_str(), "rb");
        for (int k : picks) {
            const int64_t from = index[size_t(k)];
            const int64_t to = k + 1 < kFrames ? index[size_t(k) + 1] : logSize;
            if (fseeko(f, from, SEEK_SET) != 0 || std::fread(block.data(), 1, size_t(to - from), f) != size_t(to - from))
                std::abort();
        }
        std::fclose(f);
        benchmark::DoNotOptimize(block.data());
    };
    for (auto _ : state)
        loadAll();
    const auto [oursNs, baseNs] = zvbench::alternatingMedianNs(loadAll, readBlocks, 15);
    const double countNs = zvbench::medianNs([&] {
        if (ClusterLogFile::frameCountInFile(log.c_str()) != kFrames)
            std::abort();
    }, 15);
    zvbench::reportRatio(state, "fread", baseNs, oursNs);
    state.counters["us_load"] = oursNs / 1e3 / double(std::size(picks));
    state.counters["us_count"] = countNs / 1e3;
    state.counters["MB_log"] = double(logSize) / 1e6;
}
BENCHMARK(BM_ClusterLogLoad)->Unit(benchmark::kMillisecond);

void BM_ClusterLogAppend(benchmark::State& state)
{
    Scratch scratch;
    const std::string log = scratch.path("run.clog");
    const std::string plain = scratch.path("plain.clog");
    const std::vector<uint16_t> frame = frameOf(7, 3);
    for (int f = 0; f < 200; ++f)
        if (append(log, frame, double(f)) != 0)
            std::abort();
    const int64_t logSize = int64_t(std::filesystem::file_size(log));
    const int64_t idxSize = int64_t(std::filesystem::file_size(log + ".idx"));
    // The text one append adds, for the baseline.
    if (append(log, frame, 200.0) != 0)
        std::abort();
    std::string text(size_t(std::filesystem::file_size(log) - uint64_t(logSize)), '\0');
    {
        FILE* f = std::fopen(log.c_str(), "rb");
        if (!f || fseeko(f, logSize, SEEK_SET) != 0 || std::fread(text.data(), 1, text.size(), f) != text.size())
            std::abort();
        std::fclose(f);
    }
    std::filesystem::copy_file(log, plain);
    std::filesystem::copy_file(log + ".idx", plain + ".idx");
    const auto cutBack = [&] {
        if (truncate(log.c_str(), logSize) != 0 || truncate((log + ".idx").c_str(), idxSize) != 0 ||
            truncate(plain.c_str(), logSize) != 0 || truncate((plain + ".idx").c_str(), idxSize) != 0)
            std::abort();
    };
    const auto ours = [&] {
        if (append(log, frame, 200.0) != 0)
            std::abort();
    };
    const auto base = [&] {
        FILE* f = std::fopen(plain.c_str(), "a");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        FILE* idx = std::fopen((plain + ".idx").c_str(), "ab");
        std::fwrite(&logSize, sizeof logSize, 1, idx);
        std::fclose(idx);
    };
    zvbench::loopPrepared(state, cutBack, ours);
    const std::vector<double> medians = zvbench::roundRobinMedianNs({{ours, cutBack}, {base, cutBack}}, 41);
    zvbench::reportRatio(state, "fwrite", medians[1], medians[0]);
    state.counters["us_append"] = medians[0] / 1e3;
}
BENCHMARK(BM_ClusterLogAppend)->Unit(benchmark::kMicrosecond);

} // namespace
