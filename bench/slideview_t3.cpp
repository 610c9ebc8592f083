// The frame viewer's Timepix3 work on 10,000,000 events: converting a t3p and a t3r file to
// t3pa, and building one 0.1 s slice of a t3p file, each against the plain form of the same
// work (the file read in blocks with fread, the text made with std::to_chars) and a literal
// form (a stream read per field, a stream insertion per column). All three are run once and
// must give the same file or slice before they are timed in turn over rounds. Counters:
// x_plain and x_literal (the plain or literal form's time / ours) and x_mevents_per_s (our
// millions of events per second).
#include "bench_ratio.h"
#include "block_reader.h"
#include "t3pixelfiles.h"
#include "t3slices.h"
#include "tpx3packet.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

// Fewer in a check run, which only shows that the benchmark works.
const uint64_t kEvents = zvbench::checkRun() ? 500000 : 10000000;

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

// ---- the baselines
// The plain form is what a careful programmer writes: the file read in blocks of 1 MiB with
// fread, the text made with std::to_chars into a buffer written in blocks. The literal form
// reads every field with an input stream and writes every column with a stream insertion; it
// stays as a second counter. Both share the decoding, so they differ only in how they read
// and write.

using zvbench::BlockReader;

// The t3pa rows in a buffer written in blocks.
class PlainRows
{
public:
    explicit PlainRows(const std::string& path)
        : mFile(std::fopen(path.c_str(), "wb"))
        , mBuf(1 << 20)
    {
        const char* header = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
        std::memcpy(mBuf.data(), header, std::strlen(header));
        mFill = std::strlen(header);
    }
    ~PlainRows() { finish(); }
    void row(uint32_t mi, uint64_t toa, uint16_t tot, uint8_t ftoa, uint8_t ov)
    {
        if (mFill + 128 > mBuf.size())
            flush();
        char* p = mBuf.data() + mFill;
        char* const end = mBuf.data() + mBuf.size();
        p = std::to_chars(p, end, mRow++).ptr;
        *p++ = '\t';
        p = std::to_chars(p, end, mi).ptr;
        *p++ = '\t';
        p = std::to_chars(p, end, toa).ptr;
        *p++ = '\t';
        p = std::to_chars(p, end, unsigned(tot)).ptr;
        *p++ = '\t';
        p = std::to_chars(p, end, unsigned(ftoa)).ptr;
        *p++ = '\t';
        p = std::to_chars(p, end, unsigned(ov)).ptr;
        *p++ = '\n';
        mFill = size_t(p - mBuf.data());
    }
    bool finish()
    {
        if (!mFile)
            return mOk;
        flush();
        mOk = std::fclose(mFile) == 0 && mOk;
        mFile = nullptr;
        return mOk;
    }

private:
    void flush()
    {
        if (mFill && std::fwrite(mBuf.data(), 1, mFill, mFile) != mFill)
            mOk = false;
        mFill = 0;
    }
    FILE* mFile;
    std::vector<char> mBuf;
    size_t mFill = 0;
    uint64_t mRow = 0;
    bool mOk = true;
};

// The t3pa rows, one stream insertion per column.
class LiteralRows
{
public:
    explicit LiteralRows(const std::string& path)
        : mOut(path, std::ios::binary | std::ios::trunc)
    {
        mOut << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    }
    void row(uint32_t mi, uint64_t toa, uint16_t tot, uint8_t ftoa, uint8_t ov)
    {
        mOut << mRow++ << '\t' << mi << '\t' << toa << '\t' << tot << '\t' << unsigned(ftoa) << '\t' << unsigned(ov)
             << '\n';
    }
    bool finish()
    {
        mOut.close();
        return bool(mOut);
    }

private:
    std::ofstream mOut;
    uint64_t mRow = 0;
};

struct Record {
    uint32_t mi;
    uint64_t toa;
    uint8_t ov, ftoa;
    uint16_t tot;
};

// The next t3p record: from a block, or field by field from a stream.
bool nextRecord(BlockReader& in, Record& r)
{
    const uint8_t* b = in.peek(16);
    if (!b)
        return false;
    std::memcpy(&r.mi, b, 4);
    std::memcpy(&r.toa, b + 4, 8);
    r.ov = b[12];
    r.ftoa = b[13];
    std::memcpy(&r.tot, b + 14, 2);
    in.skip(16);
    return true;
}

bool nextRecord(std::ifstream& in, Record& r)
{
    in.read(reinterpret_cast<char*>(&r.mi), 4);
    in.read(reinterpret_cast<char*>(&r.toa), 8);
    in.read(reinterpret_cast<char*>(&r.ov), 1);
    in.read(reinterpret_cast<char*>(&r.ftoa), 1);
    in.read(reinterpret_cast<char*>(&r.tot), 2);
    return bool(in);
}

// One 8-byte pixel packet of the single-chip t3r layout.
Record decodePacket(const uint8_t* b, uint8_t sel)
{
    Record r;
    const uint32_t x = ((((b[0] & 0x0F) << 4) | (b[1] >> 4)) & 0xFE) | ((b[2] >> 6) & 1);
    const uint32_t y = ((((b[1] << 4) | (b[2] >> 4)) >> 1) & 0xFC) | ((b[2] >> 4) & 3);
    r.mi = y * 256 + x;
    r.toa = (uint64_t(b[6]) << 22) + (uint64_t(b[7]) << 14) +
            tpx3::LUT_TOA[((b[2] & 0x0F) << 10) | (b[3] << 2) | (b[4] >> 6)];
    r.ftoa = uint8_t((b[5] & 0x0F) + tpx3::LUT_COLSHIFTS[sel][x]);
    const uint32_t raw = ((b[4] & 0x3F) << 4) | (b[5] >> 4);
    r.tot = raw == 0 ? 1023 : uint16_t(tpx3::LUT_TOT[raw]);
    r.ov = 0;
    return r;
}

// The next pixel packet of a t3r file, other words (4 bytes each) skipped.
bool nextPacket(BlockReader& in, uint8_t sel, Record& r)
{
    for (;;) {
        const uint8_t* b = in.peek(8);
        if (!b)
            return false;
        if ((b[0] >> 4) == 0xB) {
            r = decodePacket(b, sel);
            in.skip(8);
            return true;
        }
        in.skip(4);
    }
}

bool nextPacket(std::ifstream& in, uint8_t sel, Record& r)
{
    uint8_t b[8];
    in.read(reinterpret_cast<char*>(b), 8);
    while ((b[0] >> 4) != 0xB && in.good()) {
        std::memmove(b, b + 4, 4);
        in.read(reinterpret_cast<char*>(b + 4), 4);
    }
    if (!in || (b[0] >> 4) != 0xB)
        return false;
    r = decodePacket(b, sel);
    return true;
}

bool readHeader(BlockReader& in, uint8_t* header)
{
    const uint8_t* b = in.peek(16);
    if (!b)
        return false;
    std::memcpy(header, b, 16);
    in.skip(16);
    return true;
}

bool readHeader(std::ifstream& in, uint8_t* header)
{
    in.read(reinterpret_cast<char*>(header), 16);
    return bool(in);
}

template <typename In, typename Rows>
bool convertT3p(const std::string& from, const std::string& to)
{
    In in(from, std::ios::binary);
    Rows out(to);
    Record r;
    while (nextRecord(in, r))
        out.row(r.mi, r.toa, r.tot, r.ftoa, r.ov);
    return out.finish();
}

template <typename In, typename Rows>
bool convertT3r(const std::string& from, const std::string& to)
{
    In in(from, std::ios::binary);
    Rows out(to);
    uint8_t header[16];
    if (!readHeader(in, header))
        return false;
    Record r;
    while (nextPacket(in, header[7], r))
        out.row(r.mi, r.toa, r.tot, r.ftoa, r.ov);
    return out.finish();
}

template <typename In>
std::vector<double> sliceOf(const std::string& from, double durationNs)
{
    std::vector<double> buf(65536, 0.0);
    In in(from, std::ios::binary);
    Record r;
    if (!nextRecord(in, r))
        return buf;
    const double t0 = double(r.toa) * 25.0 - double(r.ftoa) * 1.5625;
    uint64_t prev = r.toa, ext = 0;
    if (r.mi < 65536)
        buf[r.mi] += 1;
    while (nextRecord(in, r)) {
        if (r.tot == 0 && r.mi == 0)
            continue;
        if (r.toa < prev && prev - r.toa > 0x10000)
            ext += 1073741824ull;
        prev = r.toa;
        const double t = double(r.toa + ext) * 25.0 - double(r.ftoa) * 25.0 * 0.0625;
        if (t >= t0 + durationNs)
            break;
        if (r.mi < 65536)
            buf[r.mi] += 1;
    }
    return buf;
}

// ---- ours

bool ours(Slideview::T3Reader* reader, const std::string& to)
{
    Slideview::T3Converter converter(reader, new Slideview::T3PAWriter(QByteArray::fromStdString(to)));
    return converter.convert();
}

bool sameFile(const std::string& a, const std::string& b)
{
    BlockReader x(a, std::ios::binary), y(b, std::ios::binary);
    for (;;) {
        const uint8_t* p = x.peek(1);
        const uint8_t* q = y.peek(1);
        if (!p || !q)
            return !p && !q;
        if (*p != *q)
            return false;
        x.skip(1);
        y.skip(1);
    }
}

// Times ours, the plain form and the literal form in turn over rounds; the counters are
// x_plain and x_literal (their times / ours) and x_mevents_per_s (ours, millions a second).
void timeInTurn(benchmark::State& state, const std::function<void()>& oursFn, const std::function<void()>& plainFn,
                const std::function<void()>& literalFn, int rounds)
{
    std::vector<double> m;
    for (auto _ : state)
        m = zvbench::roundRobinMedianNs({{oursFn, {}}, {plainFn, {}}, {literalFn, {}}}, rounds);
    zvbench::reportRatio(state, "plain", m[1], m[0]);
    zvbench::reportRatio(state, "literal", m[2], m[0]);
    state.counters["x_mevents_per_s"] = m[0] > 0 ? double(kEvents) / m[0] * 1e3 : 0.0;
}

// Converts with all three and checks that they wrote the same file, before any timing.
template <typename Reader, typename PlainFn, typename LiteralFn>
void convertBench(benchmark::State& state, const std::string& from, PlainFn plainFn, LiteralFn literalFn)
{
    Files& f = files();
    const std::string plainOut = f.dir + "/plain.t3pa", literalOut = f.dir + "/literal.t3pa";
    auto runOurs = [&] { ours(new Reader(QByteArray::fromStdString(from)), f.out); };
    auto runPlain = [&] { plainFn(from, plainOut); };
    auto runLiteral = [&] { literalFn(from, literalOut); };
    runOurs();
    runPlain();
    runLiteral();
    const bool same = sameFile(f.out, plainOut) && sameFile(f.out, literalOut);
    if (!same) {
        state.SkipWithError("the converter, the plain and the literal conversion wrote different files");
    } else {
        timeInTurn(state, runOurs, runPlain, runLiteral, 3);
    }
    std::remove(plainOut.c_str());
    std::remove(literalOut.c_str());
}

void BM_ConvertT3pToT3pa(benchmark::State& state)
{
    convertBench<Slideview::T3PReader>(state, files().t3p, convertT3p<BlockReader, PlainRows>,
                                       convertT3p<std::ifstream, LiteralRows>);
}

void BM_ConvertT3rToT3pa(benchmark::State& state)
{
    convertBench<Slideview::T3RReader>(state, files().t3r, convertT3r<BlockReader, PlainRows>,
                                       convertT3r<std::ifstream, LiteralRows>);
}

std::vector<double> ourSlice(const std::string& from)
{
    Slideview::T3Loader loader(new Slideview::T3PReader(QByteArray::fromStdString(from)), nullptr, 0, 0.1e9,
                               Slideview::T3ModeCount);
    std::vector<double> values;
    loader.buildSlice(values);
    return values;
}

void BM_SliceOfT3p(benchmark::State& state)
{
    Files& f = files();
    const std::vector<double> ours = ourSlice(f.t3p);
    if (ours != sliceOf<BlockReader>(f.t3p, 0.1e9) || ours != sliceOf<std::ifstream>(f.t3p, 0.1e9)) {
        state.SkipWithError("the slice, the plain and the literal slice differ");
        return;
    }
    timeInTurn(
        state,
        [&] {
            std::vector<double> values = ourSlice(f.t3p);
            benchmark::DoNotOptimize(values.data());
        },
        [&] {
            std::vector<double> values = sliceOf<BlockReader>(f.t3p, 0.1e9);
            benchmark::DoNotOptimize(values.data());
        },
        [&] {
            std::vector<double> values = sliceOf<std::ifstream>(f.t3p, 0.1e9);
            benchmark::DoNotOptimize(values.data());
        },
        5);
}

} // namespace

BENCHMARK(BM_ConvertT3pToT3pa)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ConvertT3rToT3pa)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SliceOfT3p)->Unit(benchmark::kMillisecond)->Iterations(1);
