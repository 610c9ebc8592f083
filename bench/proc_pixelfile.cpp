// The processing library's raw ".t3r" (8-byte layout) and ".t3p" readers on files of
// 8,000,000 packets in the page cache, read in batches of 500000 records as the engines do.
// Counters:
//   Mhit_s      hits read per second, in millions (median of alternating rounds)
//   x_plain     the plain reader a careful programmer writes (one fread per 1 MiB block, the
//               ToA Gray code undone through a table) / our time
//   x_literal   a literal reader of the same file (one fread per packet or record, the Gray
//               code undone bit by bit) / our time
// All three are timed in turn over rounds. Before timing, each reader is run over the whole
// file and they must give the same hits.
#include "bench_ratio.h"
#include "block_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "literalt3r.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"

namespace {

constexpr size_t kPackets = 8000000;
constexpr size_t kBatch = 500000;

struct Files {
    std::string dir, t3r, t3p;
    Files()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv_bench_proc_XXXXXX").string();
        dir = mkdtemp(pattern.data()) ? pattern : ".";
        t3r = dir + "/bench.t3r";
        t3p = dir + "/bench.t3p";
        std::mt19937 rng(5);
        std::vector<uint8_t> raw = {0xDA, 1, 1, 'U', 'S', 'B', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> list;
        raw.reserve(16 + kPackets * 8);
        list.reserve(kPackets * 16);
        for (size_t i = 0; i < kPackets; ++i) {
            const uint32_t x = rng() % 256, y = rng() % 256, toa = rng() % 16384, tot = rng() % 1024, ftoa = rng() % 16;
            const uint32_t g = toa ^ (toa >> 1);
            const uint64_t w = uint64_t(0xB) << 44 | uint64_t(x / 2) << 37 | uint64_t(y / 4) << 31 |
                               uint64_t((x & 1) << 2 | (y & 3)) << 28 | uint64_t(g) << 14 | uint64_t(tot) << 4 | ftoa;
            for (int k = 0; k < 6; ++k)
                raw.push_back(uint8_t(w >> (8 * (5 - k))));
            raw.push_back(uint8_t(i >> 14));
            raw.push_back(uint8_t(i >> 6));
            uint8_t r[16] = {};
            const uint32_t index = y * 256 + x;
            const uint64_t t = uint64_t(i) * 40 + toa;
            const uint16_t t16 = uint16_t(tot);
            std::memcpy(r, &index, 4);
            std::memcpy(r + 4, &t, 8);
            r[13] = uint8_t(ftoa);
            std::memcpy(r + 14, &t16, 2);
            list.insert(list.end(), r, r + 16);
        }
        write(t3r, raw);
        write(t3p, list);
    }
    ~Files()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static void write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            std::abort();
    }
};

const Files& files()
{
    static const Files f;
    return f;
}

// Our reader over the whole file; sink receives each batch.
template <typename Sink>
size_t readOurs(const std::string& path, bool raw, std::vector<t3cl::Tpx3Pixel>& batch, Sink&& sink)
{
    Tpx3PixelFile file;
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        std::abort();
    size_t total = 0;
    while (!file.endOfFile) {
        const int n = raw ? file.loadPixelsFromElvaskT3r(batch.data(), kBatch) : file.loadPixelsFromT3p(batch.data(), kBatch);
        if (n < 0)
            std::abort();
        sink(batch.data(), size_t(n));
        total += size_t(n);
    }
    return total;
}

// The 14-bit Gray-coded ToA field of an 8-byte t3r pixel packet.
inline uint32_t grayField(const uint8_t* b)
{
    return (b[2] & 0x0Fu) << 10 | uint32_t(b[3]) << 2 | (b[4] >> 6);
}

// An 8-byte t3r pixel packet into p, its ToA field already decoded.
inline void t3rPacket(const uint8_t* b, uint32_t toa, uint32_t shiftIndex, t3cl::Tpx3Pixel& p)
{
    const uint32_t x = (b[0] & 0x0Fu) << 4 | (b[1] >> 5) << 1 | ((b[2] >> 6) & 1u);
    const uint32_t y = (b[1] & 0x1Fu) << 3 | (b[2] >> 7) << 2 | ((b[2] >> 4) & 3u);
    const uint32_t totField = (b[4] & 0x3Fu) << 4 | (b[5] >> 4);
    const uint64_t coarse = (uint64_t(b[6]) << 22) + (uint64_t(b[7]) << 14) + toa;
    p.index = y * 256 + x;
    p.value = float(totField ? tpx3::LUT_TOT[totField] : 1023u);
    p.toa = double(coarse) * 25.0 - double(((b[5] & 0x0Fu) + literalt3r::columnShift(shiftIndex, x)) % 256) * 25.0 / 16.0;
}

// One 16-byte t3p record into p; false for a record outside the matrix (skipped).
bool t3pRecord(const uint8_t* r, t3cl::Tpx3Pixel& p)
{
    uint32_t index;
    uint64_t toa;
    uint16_t tot;
    std::memcpy(&index, r, 4);
    std::memcpy(&toa, r + 4, 8);
    std::memcpy(&tot, r + 14, 2);
    if (index >= 65536)
        return false;
    p.index = index;
    p.value = float(tot);
    p.toa = double(toa) * 25.0 - double(r[13]) * 25.0 / 16.0;
    return true;
}

// The literal way: one fread per packet, bit-by-bit Gray decode, into the same batches.
template <typename Sink>
size_t readLiteralT3r(const std::string& path, std::vector<t3cl::Tpx3Pixel>& batch, Sink&& sink)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    uint8_t h[16];
    if (!f || std::fread(h, 1, 16, f) != 16)
        std::abort();
    const uint32_t shiftIndex = h[7];
    size_t n = 0, total = 0;
    uint8_t b[8];
    size_t have = std::fread(b, 1, 8, f);
    while (have == 8) {
        if ((b[0] >> 4) != 0xB) {
            std::memmove(b, b + 4, 4);
            have = 4 + std::fread(b + 4, 1, 4, f);
            continue;
        }
        t3rPacket(b, literalt3r::grayToBinary(grayField(b)), shiftIndex, batch[n]);
        if (++n == kBatch) {
            sink(batch.data(), n);
            total += n;
            n = 0;
        }
        have = std::fread(b, 1, 8, f);
    }
    sink(batch.data(), n);
    std::fclose(f);
    return total + n;
}

template <typename Sink>
size_t readLiteralT3p(const std::string& path, std::vector<t3cl::Tpx3Pixel>& batch, Sink&& sink)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        std::abort();
    size_t n = 0, total = 0;
    uint8_t r[16];
    while (std::fread(r, 1, 16, f) == 16) {
        if (!t3pRecord(r, batch[n]))
            continue;
        if (++n == kBatch) {
            sink(batch.data(), n);
            total += n;
            n = 0;
        }
    }
    sink(batch.data(), n);
    std::fclose(f);
    return total + n;
}

// The plain way a careful programmer writes: the file read in blocks of 1 MiB with one fread
// each, the ToA Gray code undone through a table made once, into the same batches.
const std::vector<uint32_t>& grayTable()
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(16384);
        for (uint32_t g = 0; g < t.size(); ++g)
            t[g] = literalt3r::grayToBinary(g);
        return t;
    }();
    return table;
}

template <typename Sink>
size_t readPlainT3r(const std::string& path, std::vector<t3cl::Tpx3Pixel>& batch, Sink&& sink)
{
    zvbench::BlockReader in(path);
    const uint8_t* h = in.peek(16);
    if (!h)
        std::abort();
    const uint32_t shiftIndex = h[7];
    in.skip(16);
    const uint32_t* gray = grayTable().data();
    size_t n = 0, total = 0;
    while (const uint8_t* block = in.peek(8)) {
        // Every whole 8-byte window of the block; what is left goes round again.
        const size_t have = in.available();
        size_t at = 0;
        while (at + 8 <= have) {
            const uint8_t* b = block + at;
            if ((b[0] >> 4) != 0xB) {
                at += 4;
                continue;
            }
            at += 8;
            t3rPacket(b, gray[grayField(b)], shiftIndex, batch[n]);
            if (++n == kBatch) {
                sink(batch.data(), n);
                total += n;
                n = 0;
            }
        }
        in.skip(at);
    }
    sink(batch.data(), n);
    return total + n;
}

template <typename Sink>
size_t readPlainT3p(const std::string& path, std::vector<t3cl::Tpx3Pixel>& batch, Sink&& sink)
{
    zvbench::BlockReader in(path);
    if (!in.ok())
        std::abort();
    size_t n = 0, total = 0;
    while (const uint8_t* block = in.peek(16)) {
        const size_t records = in.available() / 16;
        for (size_t k = 0; k < records; ++k) {
            if (!t3pRecord(block + 16 * k, batch[n]))
                continue;
            if (++n == kBatch) {
                sink(batch.data(), n);
                total += n;
                n = 0;
            }
        }
        in.skip(records * 16);
    }
    sink(batch.data(), n);
    return total + n;
}

void BM_ProcPixelFile(benchmark::State& state, bool raw)
{
    const std::string& path = raw ? files().t3r : files().t3p;
    std::vector<t3cl::Tpx3Pixel> batch(kBatch), other(kBatch);

    // All three ways must give the same hits before any is timed (kept compactly).
    std::vector<literalt3r::Hit> ours, plain, literal;
    auto keep = [](std::vector<literalt3r::Hit>& to) {
        return [&to](const t3cl::Tpx3Pixel* p, size_t n) {
            for (size_t i = 0; i < n; ++i)
                to.push_back({p[i].index, p[i].value, p[i].toa});
        };
    };
    ours.reserve(kPackets);
    plain.reserve(kPackets);
    literal.reserve(kPackets);
    readOurs(path, raw, batch, keep(ours));
    if (raw) {
        readPlainT3r(path, other, keep(plain));
        readLiteralT3r(path, other, keep(literal));
    } else {
        readPlainT3p(path, other, keep(plain));
        readLiteralT3p(path, other, keep(literal));
    }
    if (ours.size() != kPackets || ours != plain || ours != literal) {
        state.SkipWithError("the reader, the plain reader and the literal reader disagree");
        return;
    }
    ours = {};
    plain = {};
    literal = {};

    double checksum = 0;
    auto touch = [&checksum](const t3cl::Tpx3Pixel* p, size_t n) {
        if (n)
            checksum += p[n - 1].toa;
        benchmark::DoNotOptimize(p);
    };
    auto runOurs = [&] { readOurs(path, raw, batch, touch); };
    auto runPlain = [&] {
        if (raw)
            readPlainT3r(path, other, touch);
        else
            readPlainT3p(path, other, touch);
    };
    auto runLiteral = [&] {
        if (raw)
            readLiteralT3r(path, other, touch);
        else
            readLiteralT3p(path, other, touch);
    };
    for (auto _ : state)
        runOurs();
    const std::vector<double> m = zvbench::roundRobinMedianNs({{runOurs, {}}, {runPlain, {}}, {runLiteral, {}}}, 7);
    benchmark::DoNotOptimize(checksum);
    state.counters["Mhit_s"] = double(kPackets) / m[0] * 1e3;
    zvbench::reportRatio(state, "plain", m[1], m[0]);
    zvbench::reportRatio(state, "literal", m[2], m[0]);
}
BENCHMARK_CAPTURE(BM_ProcPixelFile, t3r, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ProcPixelFile, t3p, false)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
