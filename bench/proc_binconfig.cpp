// The binary configuration store saving and loading one buffer item of 128 MB, the size of a
// large spectrum state, against one fwrite and one fread of the same bytes in the same run.
// Counters:
//   MB_s_save, MB_s_load  our rates (median of alternating rounds)
//   x_fwrite    one fwrite of the bytes to a file opened "wb" / our save; the aim is 0.5 or more
//   x_fread     one fread of the bytes into newly allocated memory / our load; aim 0.5 or more
//   x_fread_warm  the same fread into memory already in use / our load (the floor of a load
//               that has to make its storage anew)
// Before timing, the saved file is loaded back and compared with the item. The files lie in
// /dev/shm where it exists (or in ZV_BENCH_DIR), so that what is measured is the store and
// not the state of a disk: on a nearly full disk mounted with discard, making the blocks of a
// new file and freeing the old one's cost many times the copy.
#include "bench_ratio.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "binconfigfile.h"

namespace {

constexpr size_t kBytes = 128u << 20;

void BM_ProcBinConfig(benchmark::State& state)
{
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* env = std::getenv("ZV_BENCH_DIR"))
        base = env;
    else if (std::filesystem::is_directory("/dev/shm"))
        base = "/dev/shm";
    std::string pattern = (base / "zv_bench_stgb_XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data()) ? pattern : ".";
    const std::string ours = dir + "/store.zbc", plain = dir + "/plain.bin";
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        data[i] = uint8_t(i * 2654435761u >> 24);

    BinConfigFile store(ours.c_str());
    store.setBuffer("Spect", "Data", data.data(), data.size());
    if (store.save() != 0) {
        state.SkipWithError("save failed");
        return;
    }
    {
        BinConfigFile back(ours.c_str());
        std::vector<uint8_t> got(kBytes);
        size_t size = got.size();
        if (back.load() != 0 || back.getBuffer("Spect", "Data", got.data(), &size) != 0 || got != data) {
            state.SkipWithError("the saved store does not read back");
            return;
        }
    }

    auto save = [&] {
        if (store.save() != 0)
            std::abort();
    };
    auto fwriteAll = [&] {
        FILE* f = std::fopen(plain.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, kBytes, f) != kBytes || std::fclose(f) != 0)
            std::abort();
    };
    auto load = [&] {
        BinConfigFile back(ours.c_str());
        if (back.load() != 0)
            std::abort();
        benchmark::DoNotOptimize(back.byteSize());
    };
    auto freadFresh = [&] {
        FILE* f = std::fopen(plain.c_str(), "rb");
        std::unique_ptr<uint8_t[]> to(new uint8_t[kBytes]);
        if (!f || std::fread(to.get(), 1, kBytes, f) != kBytes)
            std::abort();
        std::fclose(f);
        benchmark::DoNotOptimize(to.get());
    };
    std::vector<uint8_t> warm(kBytes, 1);
    auto freadWarm = [&] {
        FILE* f = std::fopen(plain.c_str(), "rb");
        if (!f || std::fread(warm.data(), 1, kBytes, f) != kBytes)
            std::abort();
        std::fclose(f);
        benchmark::DoNotOptimize(warm.data());
    };
    fwriteAll();

    for (auto _ : state) {
        save();
        load();
    }
    const auto [saveNs, fwriteNs] = zvbench::alternatingMedianNs(save, fwriteAll, 7);
    const auto [loadNs, freadNs] = zvbench::alternatingMedianNs(load, freadFresh, 7);
    const auto [loadNs2, warmNs] = zvbench::alternatingMedianNs(load, freadWarm, 7);
    state.counters["MB_s_save"] = double(kBytes) / (1 << 20) / (saveNs * 1e-9);
    state.counters["MB_s_load"] = double(kBytes) / (1 << 20) / (loadNs * 1e-9);
    zvbench::reportRatio(state, "fwrite", fwriteNs, saveNs);
    zvbench::reportRatio(state, "fread", freadNs, loadNs);
    zvbench::reportRatio(state, "fread_warm", warmNs, loadNs2);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcBinConfig)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
