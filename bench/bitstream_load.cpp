// Loading a bitstream file of a typical FPGA size, against reading the same file whole
// with fread (x_fread above 1 would mean faster than a plain read).
#include "bench_ratio.h"

#include "devices/netreadout/marloctrldev.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Adds loadedSize() to the device class, so that the benchmark can compare what was loaded with
// the size it wrote.
class BenchMarlo : public MarloCtrlDev
{
public:
    BenchMarlo() : MarloCtrlDev("") {}
    size_t loadedSize() const { return loadedBitstream().size(); }
};

// A header with the usual text fields and a bitstream of n bytes.
std::string writeBitFile(size_t n)
{
    // The process id keeps two runs at the same time from sharing a file. Within one run both
    // sizes use the same name, and "wb" truncates what was there.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("zv_bench_bitstream_" + std::to_string(getpid()) + ".bit")).string();
    std::vector<uint8_t> bytes = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    // Appends a field as tag, two-byte length with the high byte first, text and a zero byte. The
    // length counts that zero: "part0042" has 8 characters, so it gets 00 09 and takes 12 bytes in
    // all.
    auto text = [&](char tag, const std::string& s) {
        bytes.push_back(uint8_t(tag));
        bytes.push_back(uint8_t((s.size() + 1) >> 8));
        bytes.push_back(uint8_t(s.size() + 1));
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    };
    text('a', "board_top;UserID=0XFFFFFFFF");
    text('b', "part0042");
    text('c', "2024/05/17");
    text('d', "13:37:00");
    bytes.push_back('e');
    // The data length takes four bytes here, high byte first: 65536 becomes 00 01 00 00.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(n >> shift));
    for (size_t i = 0; i < n; ++i)
        bytes.push_back(uint8_t(i * 7));
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

void BM_LoadBitstream(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string path = writeBitFile(n);
    BenchMarlo dev;
    // The header comes to 87 bytes, so 200 spare bytes let one fread take the whole file.
    // Allocating and zeroing the buffer is part of the timed baseline.
    const double baseline = zvbench::medianNs([&] {
        FILE* f = std::fopen(path.c_str(), "rb");
        std::vector<uint8_t> all(n + 200);
        size_t got = std::fread(all.data(), 1, all.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(all.data());
    });
    const double ours = zvbench::medianNs([&] {
        int rc = dev.loadFromFile(path);
        benchmark::DoNotOptimize(rc);
    });
    for (auto _ : state) {
        int rc = dev.loadFromFile(path);
        benchmark::DoNotOptimize(rc);
    }
    // The loads' return codes are not looked at, so this comparison is what reports a load that
    // left the wrong size.
    if (dev.loadedSize() != n)
        state.SkipWithError("bitstream not loaded");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    zvbench::reportRatio(state, "fread", baseline, ours);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadBitstream)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

} // namespace
