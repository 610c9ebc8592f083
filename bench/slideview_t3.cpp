// The frame viewer's Timepix3 work on 10,000,000 events: converting a t3p and a t3r file to
// t3pa, and building one 0.1 s slice of a t3p file, each against a literal form of the same
// work (a stream read per field, a stream insertion per column). Counters: x_literal (the
// literal form's time / ours) and x_mevents_per_s (our millions of events per second).
#include "bench_ratio.h"
#include "t3pixelfiles.h"
#include "t3slices.h"
#include "tpx3packet.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kEvents = 10000000;

struct Files {
    std::string dir, t3p, t3r, out;
    Files()
    {
        char tmpl[] = "/tmp/slideviewbenchXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        t3p = dir + "/run.t3p";
        t3r = dir + "/run.t3r";
        out = dir + "/out.t3pa";
        std::vector<uint8_t> rec(16 * 65536);
        FILE* f = std::fopen(t3p.c_str(), "wb");
        for (uint64_t k = 0; k < kEvents;) {
            size_t n = 0;
            for (; n < 65536 && k < kEvents; ++n, ++k) {
                uint8_t* r = rec.data() + 16 * n;
                const uint32_t index = uint32_t((k * 2654435761u) & 0xFFFF);
                const uint64_t toa = 1000 + k / 3; // 10^7 events within 0.1 s
                const uint16_t tot = uint16_t(k % 1000 + 1);
                std::memcpy(r, &index, 4);
                std::memcpy(r + 4, &toa, 8);
                r[12] = 0;
                r[13] = uint8_t(k % 16);
                std::memcpy(r + 14, &tot, 2);
            }
            std::fwrite(rec.data(), 1, 16 * n, f);
        }
        std::fclose(f);
        f = std::fopen(t3r.c_str(), "wb");
        const uint8_t header[16] = {0xDA, 1, 1, 'U', 'S', 'B', '3', 4};
        std::fwrite(header, 1, 16, f);
        std::vector<uint8_t> buf;
        buf.reserve(8 * 65536 + 64);
        for (uint64_t k = 0; k < kEvents; ++k) {
            const uint32_t x = uint32_t(k % 256), y = uint32_t((k / 256) % 256);
            const uint32_t toa = uint32_t((1000 + k / 3) & 0x3FFFFFFF);
            const uint32_t t14 = toa & 0x3FFF, code = t14 ^ (t14 >> 1), coarse = toa >> 14;
            const uint32_t totRaw = uint32_t(k % 1023 + 1);
            const uint8_t b[8] = {uint8_t(0xB0 | (x >> 4)), uint8_t(((x >> 1) & 7) << 5 | ((y >> 3) & 0x1F)),
                                  uint8_t(((y >> 2) & 1) << 7 | (x & 1) << 6 | (y & 3) << 4 | ((code >> 10) & 0xF)),
                                  uint8_t((code >> 2) & 0xFF), uint8_t((code & 3) << 6 | ((totRaw >> 4) & 0x3F)),
                                  uint8_t((totRaw & 0xF) << 4 | (k % 16)), uint8_t(coarse >> 8), uint8_t(coarse & 0xFF)};
            buf.insert(buf.end(), b, b + 8);
            if (k % 64 == 63) // now and then a filler word between packets
                buf.insert(buf.end(), {0xFF, 0xFF, 0x00, 0xFF});
            if (buf.size() >= 8 * 65536) {
                std::fwrite(buf.data(), 1, buf.size(), f);
                buf.clear();
            }
        }
        std::fwrite(buf.data(), 1, buf.size(), f);
        std::fclose(f);
    }
    ~Files()
    {
        std::remove(t3p.c_str());
        std::remove(t3r.c_str());
        std::remove(out.c_str());
        rmdir(dir.c_str());
    }
};

Files& files()
{
    static Files f;
    return f;
}

// ---- literal forms

void writeRow(std::ofstream& out, uint64_t row, uint32_t mi, uint64_t toa, uint16_t tot, uint8_t ftoa, uint8_t ov)
{
    out << row << '\t' << mi << '\t' << toa << '\t' << tot << '\t' << unsigned(ftoa) << '\t' << unsigned(ov) << '\n';
}

bool literalT3p(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    uint64_t row = 0;
    for (;;) {
        uint32_t mi;
        uint64_t toa;
        uint8_t ov, ftoa;
        uint16_t tot;
        in.read(reinterpret_cast<char*>(&mi), 4);
        in.read(reinterpret_cast<char*>(&toa), 8);
        in.read(reinterpret_cast<char*>(&ov), 1);
        in.read(reinterpret_cast<char*>(&ftoa), 1);
        in.read(reinterpret_cast<char*>(&tot), 2);
        if (!in)
            break;
        writeRow(out, row++, mi, toa, tot, ftoa, ov);
    }
    return bool(out);
}

bool literalT3r(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    uint8_t header[16];
    in.read(reinterpret_cast<char*>(header), 16);
    const uint8_t sel = header[7];
    out << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    uint64_t row = 0;
    for (;;) {
        uint8_t b[8];
        in.read(reinterpret_cast<char*>(b), 8);
        while ((b[0] >> 4) != 0xB && in.good()) {
            std::memmove(b, b + 4, 4);
            in.read(reinterpret_cast<char*>(b + 4), 4);
        }
        if (!in || (b[0] >> 4) != 0xB)
            break;
        const uint32_t x = ((((b[0] & 0x0F) << 4) | (b[1] >> 4)) & 0xFE) | ((b[2] >> 6) & 1);
        const uint32_t y = ((((b[1] << 4) | (b[2] >> 4)) >> 1) & 0xFC) | ((b[2] >> 4) & 3);
        const uint64_t toa = (uint64_t(b[6]) << 22) + (uint64_t(b[7]) << 14) +
                             tpx3::LUT_TOA[((b[2] & 0x0F) << 10) | (b[3] << 2) | (b[4] >> 6)];
        const uint8_t ftoa = uint8_t((b[5] & 0x0F) + tpx3::LUT_COLSHIFTS[sel][x]);
        const uint32_t raw = ((b[4] & 0x3F) << 4) | (b[5] >> 4);
        const uint16_t tot = raw == 0 ? 1023 : uint16_t(tpx3::LUT_TOT[raw]);
        writeRow(out, row++, y * 256 + x, toa, tot, ftoa, 0);
    }
    return bool(out);
}

std::vector<double> literalSlice(const std::string& from, double durationNs)
{
    std::vector<double> buf(65536, 0.0);
    std::ifstream in(from, std::ios::binary);
    auto next = [&](uint32_t& mi, uint64_t& toa, uint8_t& ftoa, uint16_t& tot) {
        uint8_t ov;
        in.read(reinterpret_cast<char*>(&mi), 4);
        in.read(reinterpret_cast<char*>(&toa), 8);
        in.read(reinterpret_cast<char*>(&ov), 1);
        in.read(reinterpret_cast<char*>(&ftoa), 1);
        in.read(reinterpret_cast<char*>(&tot), 2);
        return bool(in);
    };
    uint32_t mi;
    uint64_t toa;
    uint8_t ftoa;
    uint16_t tot;
    if (!next(mi, toa, ftoa, tot))
        return buf;
    const double t0 = double(toa) * 25.0 - double(ftoa) * 1.5625;
    uint64_t prev = toa, ext = 0;
    if (mi < 65536)
        buf[mi] += 1;
    while (next(mi, toa, ftoa, tot)) {
        if (tot == 0 && mi == 0)
            continue;
        if (toa < prev && prev - toa > 0x10000)
            ext += 1073741824ull;
        prev = toa;
        const double t = double(toa + ext) * 25.0 - double(ftoa) * 25.0 * 0.0625;
        if (t >= t0 + durationNs)
            break;
        if (mi < 65536)
            buf[mi] += 1;
    }
    return buf;
}

// ---- ours

bool ours(Slideview::T3Reader* reader, const std::string& to)
{
    Slideview::T3Converter converter(reader, new Slideview::T3PAWriter(QByteArray::fromStdString(to)));
    return converter.convert();
}

void report(benchmark::State& state, double literalNs, double oursNs)
{
    zvbench::reportRatio(state, "literal", literalNs, oursNs);
    state.counters["x_mevents_per_s"] = oursNs > 0 ? double(kEvents) / oursNs * 1e3 : 0.0;
}

void BM_ConvertT3pToT3pa(benchmark::State& state)
{
    Files& f = files();
    double o = 0, l = 0;
    for (auto _ : state) {
        auto m = zvbench::alternatingMedianNs(
            [&] { ours(new Slideview::T3PReader(QByteArray::fromStdString(f.t3p)), f.out); },
            [&] { literalT3p(f.t3p, f.out); }, 3);
        o = m.first;
        l = m.second;
    }
    report(state, l, o);
}

void BM_ConvertT3rToT3pa(benchmark::State& state)
{
    Files& f = files();
    double o = 0, l = 0;
    for (auto _ : state) {
        auto m = zvbench::alternatingMedianNs(
            [&] { ours(new Slideview::T3RReader(QByteArray::fromStdString(f.t3r)), f.out); },
            [&] { literalT3r(f.t3r, f.out); }, 3);
        o = m.first;
        l = m.second;
    }
    report(state, l, o);
}

void BM_SliceOfT3p(benchmark::State& state)
{
    Files& f = files();
    double o = 0, l = 0;
    for (auto _ : state) {
        auto m = zvbench::alternatingMedianNs(
            [&] {
                Slideview::T3Loader loader(new Slideview::T3PReader(QByteArray::fromStdString(f.t3p)), nullptr, 0,
                                           0.1e9, Slideview::T3ModeCount);
                std::vector<double> values;
                loader.buildSlice(values);
                benchmark::DoNotOptimize(values.data());
            },
            [&] {
                std::vector<double> values = literalSlice(f.t3p, 0.1e9);
                benchmark::DoNotOptimize(values.data());
            },
            5);
        o = m.first;
        l = m.second;
    }
    report(state, l, o);
}

} // namespace

BENCHMARK(BM_ConvertT3pToT3pa)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ConvertT3rToT3pa)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SliceOfT3p)->Unit(benchmark::kMillisecond)->Iterations(1);
