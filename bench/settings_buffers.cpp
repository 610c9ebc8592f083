// A device's calibration matrices travel through the settings stores whole: into the
// reduced binary buffer kept in the device and out again, and as Base64 text through the XML
// configuration files. Both should cost a small multiple of copying the bytes. Each case
// reports x_memcpy: memcpy of the 2 MiB item / one full round trip (above 1 = faster).
#include "bench_ratio.h"

#include <filesystem>
#include <string>
#include <vector>

#include "settings/SettingsBin.h"
#include "settings/SettingsXml.h"

namespace {

constexpr size_t kItemBytes = 2u << 20;

std::vector<double> calibration()
{
    std::vector<double> values(kItemBytes / sizeof(double));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = 0.001 * double(i % 4096) - 1.5;
    return values;
}

// What a transfer to the device and back costs: serialise, then parse into a fresh store.
void binRoundTrip(zv::SettingsBin& store, std::vector<uint8_t>& buffer)
{
    buffer.resize(store.byteSize(true));
    store.saveToBinBuffer(buffer.data(), buffer.size(), true);
    zv::SettingsBin back("");
    back.loadFromBinBuffer(buffer.data(), buffer.size(), true);
    benchmark::DoNotOptimize(back.getItem("Chip0", "caliba"));
}

void xmlRoundTrip(const std::vector<double>& values, const std::string& file, std::vector<double>& out)
{
    zv::SettingsXml store(file.c_str());
    store.setBuffer("Chip0", "caliba", values.data(), kItemBytes);
    store.save();
    zv::SettingsXml back(file.c_str());
    back.load();
    uint64_t size = kItemBytes;
    back.getBuffer("Chip0", "caliba", out.data(), &size);
    benchmark::DoNotOptimize(out.data());
}

void BM_BinReducedRoundTrip(benchmark::State& state)
{
    const std::vector<double> values = calibration();
    zv::SettingsBin store("");
    store.setBuffer("Chip0", "caliba", values.data(), kItemBytes);
    std::vector<uint8_t> buffer;
    for (auto _ : state)
        binRoundTrip(store, buffer);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kItemBytes));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(kItemBytes),
                         zvbench::medianNs([&] { binRoundTrip(store, buffer); }));
}

void BM_XmlBufferRoundTrip(benchmark::State& state)
{
    const std::vector<double> values = calibration();
    const std::string file = (std::filesystem::temp_directory_path() / "zv_bench_settings_buffers.xml").string();
    std::vector<double> out(values.size());
    for (auto _ : state)
        xmlRoundTrip(values, file, out);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kItemBytes));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(kItemBytes),
                         zvbench::medianNs([&] { xmlRoundTrip(values, file, out); }));
    std::filesystem::remove(file);
}

} // namespace

BENCHMARK(BM_BinReducedRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlBufferRoundTrip)->Unit(benchmark::kMillisecond);
