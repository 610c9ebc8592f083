// The Timepix3 data converter on a 200 MB raw file of 6-byte pixel packets, against baselines
// in the same run: the ".t3p" conversion against a plain fread + fwrite of the same input and
// output byte counts, and the ".t3pa" conversion against a literal fprintf-per-row writer of
// the same rows. The binary outputs go to a real file on both sides (the page cache takes
// them); the text outputs, over a gigabyte, go to /dev/null on both sides. Alternating rounds, medians; the outputs are compared first on a
// small file. Counters: x_copy (t3p) and x_fprintf (t3pa) = baseline time / conversion time,
// and hits_per_s of each conversion.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "t3datamgr.h"
#include "tpx3packet.h"

namespace {

constexpr size_t kPackets = 200u * 1000 * 1000 / 6;
constexpr int kRounds = 5;

std::string tempDir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/t3feedbench_XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// A raw file of packets pixel packets of varied positions, times and ToT codes, with a time
// packet every 4096 pixels.
std::string makeRaw(const std::string& name, size_t packets)
{
    const std::string path = tempDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    uint8_t header[16] = {0xDA, 0x02, 0x01, 'K', 'A', 'V', 'L', 0};
    std::fwrite(header, 1, 16, f);
    std::vector<uint8_t> block;
    uint32_t x = 1;
    uint16_t w = 0;
    for (size_t i = 0; i < packets; ++i) {
        if (i % 4096 == 0) {
            w = uint16_t(w + 1) & 0xFFF;
            const uint8_t t[6] = {0xAA, 0xBB, 0xCC, 0, uint8_t(w >> 8), uint8_t(w)};
            block.insert(block.end(), t, t + 6);
        }
        x = x * 1664525u + 1013904223u;
        uint8_t p[6] = {uint8_t(0xB0 | (x >> 28)), uint8_t(x >> 20), uint8_t(x >> 12), uint8_t(x >> 4), uint8_t(x << 2), uint8_t(x >> 8)};
        if ((p[4] & 0x3F) == 0 && (p[5] >> 4) == 0)
            p[5] |= 0x10;
        block.insert(block.end(), p, p + 6);
        if (block.size() > (1 << 20)) {
            std::fwrite(block.data(), 1, block.size(), f);
            block.clear();
        }
    }
    std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    return path;
}

// The baseline text writer: the core's decoding of the same file, one fprintf per row.
uint64_t fprintfRows(const std::string& input, const char* output)
{
    FILE* in = std::fopen(input.c_str(), "rb");
    FILE* out = std::fopen(output, "w");
    uint8_t header[16];
    if (std::fread(header, 1, 16, in) != 16)
        return 0;
    std::fputs("Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n", out);
    tpx3::T3rHeader h;
    tpx3::parseT3rHeader(header, 16, &h, nullptr);
    tpx3::T3rDecoder decoder(h);
    std::vector<uint8_t> buf(1 << 20);
    std::vector<zv::_RawTpx3Pixel> ev(buf.size() / 6 + 1);
    size_t fill = 0;
    unsigned index = 0;
    for (;;) {
        const size_t got = std::fread(buf.data() + fill, 1, buf.size() - fill, in);
        fill += got;
        size_t used = 0;
        const size_t n = decoder.decode(buf.data(), fill, ev.data(), ev.size(), &used);
        for (size_t i = 0; i < n; ++i)
            std::fprintf(out, "%u\t%u\t%llu\t%u\t%u\t%u\n", index++, unsigned(ev[i].index), (unsigned long long)ev[i].toa,
                         unsigned(ev[i].tot), unsigned(ev[i].ftoa), unsigned(ev[i].overflow));
        std::memmove(buf.data(), buf.data() + used, fill - used);
        fill -= used;
        if (got == 0)
            break;
    }
    std::fclose(in);
    std::fclose(out);
    return index;
}

// The baseline copy: reads the input and writes outBytes bytes, in 1 MiB blocks.
void plainCopy(const std::string& input, const std::string& output, uint64_t outBytes)
{
    FILE* in = std::fopen(input.c_str(), "rb");
    FILE* out = std::fopen(output.c_str(), "wb");
    std::vector<uint8_t> buf(1 << 20);
    size_t got;
    uint64_t written = 0;
    while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        // The output is 16/6 of the input: write in proportion as it is read.
        const uint64_t due = std::min<uint64_t>(outBytes, (written + got * 16 / 6));
        while (written < due) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), due - written));
            std::fwrite(buf.data(), 1, n, out);
            written += n;
        }
    }
    while (written < outBytes) {
        const size_t n = size_t(std::min<uint64_t>(buf.size(), outBytes - written));
        std::fwrite(buf.data(), 1, n, out);
        written += n;
    }
    std::fclose(in);
    std::fclose(out);
}

std::string readAll(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    std::fclose(f);
    return s;
}

void BM_T3feedConvert(benchmark::State& state)
{
    PluginT3feed::DataMgr engine(nullptr);
    // The result first: the converter's text equals the fprintf writer's on a small file.
    const std::string small = makeRaw("small.t3r", 50000);
    unsigned index = 0;
    const std::string ours = tempDir() + "/small.t3pa", theirs = tempDir() + "/small_ref.t3pa";
    if (!engine.convertTpx3RawFileToTpx3PixelFile(small.c_str(), ours.c_str(), index) ||
        fprintfRows(small, theirs.c_str()) != index || readAll(ours) != readAll(theirs)) {
        state.SkipWithError("the converter's rows differ from the reference writer's");
        return;
    }
    const std::string big = makeRaw("big.t3r", kPackets);
    // A name ending "t3pa" chooses the text form; this one leads to /dev/null.
    const std::string textOut = tempDir() + "/null.t3pa";
    const std::string binOut = tempDir() + "/out.t3p";
    if (symlink("/dev/null", textOut.c_str()) != 0) {
        state.SkipWithError("cannot link the text output to /dev/null");
        return;
    }
    unsigned hits = 0;
    for (auto _ : state) {
        auto t3p = zvbench::alternatingMedianNs(
            [&] {
                unsigned i = 0;
                engine.convertTpx3RawFileToTpx3PixelFile(big.c_str(), binOut.c_str(), i);
                hits = i;
            },
            [&] { plainCopy(big, binOut, uint64_t(hits ? hits : kPackets) * 16); }, kRounds);
        auto text = zvbench::alternatingMedianNs(
            [&] {
                unsigned i = 0;
                engine.convertTpx3RawFileToTpx3PixelFile(big.c_str(), textOut.c_str(), i);
            },
            [&] { fprintfRows(big, textOut.c_str()); }, kRounds);
        state.counters["x_copy"] = t3p.second / t3p.first;
        state.counters["x_fprintf"] = text.second / text.first;
        state.counters["t3p_hits_per_s"] = double(hits) / (t3p.first * 1e-9);
        state.counters["t3pa_hits_per_s"] = double(hits) / (text.first * 1e-9);
        state.counters["hits"] = double(hits);
    }
    for (const char* name : {"/big.t3r", "/null.t3pa", "/out.t3p", "/small.t3r", "/small.t3pa", "/small_ref.t3pa"})
        std::remove((tempDir() + name).c_str());
    rmdir(tempDir().c_str());
}
BENCHMARK(BM_T3feedConvert)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
