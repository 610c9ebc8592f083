// State files of a spectral-imaging engine come from disk and may hold anything: the loader
// must refuse damaged files (-109) without changing the engine, and a file it takes must give
// results of consistent sizes that every frame and spectrum getter reads within bounds, and
// that save and load again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzscratch.h"
#include "huescan.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::vector<uint8_t> readAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    check(file != nullptr);
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return bytes;
}

void readEverything(ModHuescan::Huescan& e)
{
    const uint64_t pixels = uint64_t(e.width) * e.height;
    const uint64_t bins = uint64_t(e.spectrumSize);
    check(e.spectConstVolCount.size == pixels * bins);
    check(e.spectGlbClVolume.size == bins);
    check(e.sumFrame.size == pixels * 16 && e.sumFrameReal.size == pixels);
    check(!e.calib.loaded() || e.calib.count() == pixels);
    double* frame = nullptr;
    size_t w = 0, h = 0;
    for (int zoom = 0; zoom <= 4; ++zoom) {
        const int rc = e.getFrameForEnergy(0, true, false, zoom, &frame, &w, &h, true);
        // Without results the engine says so before it looks at the arguments.
        const bool empty = e.spectConstVolCount.size == 0;
        check(rc == (empty ? -107 : (zoom < 1 || zoom > 3) ? -100 : 0));
    }
    if (e.spectConstVolCount.size == 0)
        return;
    for (bool normalised : {false, true}) {
        check(e.getFrameForEnergy(unsigned(bins - 1), false, normalised, 1, &frame, &w, &h, true) == 0);
        check(e.getFrameForEnergy(unsigned(bins), false, normalised, 1, &frame, &w, &h, true) == -100);
        check(e.getFrameForEnergyRange(0, unsigned(bins - 1), normalised, &frame, &w, &h) == 0);
    }
    std::vector<uint32_t> spectrum(bins);
    double binWidth = 0;
    size_t size = size_t(bins);
    check(e.getGlobalSpectrum(spectrum.data(), &binWidth, &size) == 0);
    ModHuescan::Rect all{0, e.width - 1, 0, e.height - 1};
    check(e.getGlobalSpectrumInRect(all, spectrum.data(), &binWidth, &size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = fuzzscratch::dir("spectral_state");
    const std::string input = dir + "/input.stg";
    fuzzscratch::writeFile(input, data, size);
    ModHuescan::Huescan e(nullptr, nullptr, "");
    // Results a fuzzed size may ask for stay small enough for the fuzzer's memory.
    e.resultByteLimit = 16u << 20;
    const std::vector<uint8_t> before = [&] {
        const std::string fresh = dir + "/fresh.stg";
        check(e.saveToFile(fresh) == 0);
        return readAll(fresh);
    }();
    const int rc = e.loadFromFile(input);
    check(rc == 0 || rc == -109);
    if (rc != 0) {
        const std::string after = dir + "/after.stg";
        check(e.saveToFile(after) == 0);
        check(readAll(after) == before);
        return 0;
    }
    readEverything(e);
    const std::string first = dir + "/first.stg";
    check(e.saveToFile(first) == 0);
    ModHuescan::Huescan again(nullptr, nullptr, "");
    again.resultByteLimit = e.resultByteLimit;
    check(again.loadFromFile(first) == 0);
    const std::string second = dir + "/second.stg";
    check(again.saveToFile(second) == 0);
    check(readAll(first) == readAll(second));
    return 0;
}
