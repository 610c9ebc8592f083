// The records of a Timepix3 file replay, pinned: a fixed file of 10^6 hits (photon clusters,
// straight tracks, events close enough in time to share coincidence groups, hits that arrive
// late, a noisy pixel) replayed through the C functions. The records, their pixels and the
// cluster log written beside them are folded into digests that were taken from the engine
// before its reading, analysis and hand-over were made faster; any change to a cluster, a
// property, the order or the grouping across batches changes a digest.
//
// The hits come from a generator of our own (integer arithmetic only), so the file is the same
// with every compiler and standard library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "procfixture.h"
#include "replayfixture.h"
#include "zvproc.h"

using proctest::TempDir;

namespace {

struct SplitMix {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// One hit: matrix index, time in 1.5625 ns steps, ToT.
struct Hit {
    uint32_t index;
    uint64_t fine;
    uint16_t tot;
    uint64_t arrival;   // fine steps; the file is in arrival order
};

std::vector<Hit> makeHits(size_t count, uint64_t seed)
{
    SplitMix rng{seed};
    std::vector<Hit> hits;
    hits.reserve(count + 64);
    uint64_t t = 640000;   // 1 ms
    std::vector<uint32_t> event;
    while (hits.size() < count) {
        // About one event every 40 ns: neighbours in time share coincidence groups (100 ns).
        t += rng.below(52);
        event.clear();
        const uint32_t kind = rng.below(100);
        if (kind < 10) {
            // A straight track of 20-60 pixels, in 1/256 pixel steps.
            const int length = 20 + int(rng.below(41));
            int64_t x = int64_t(rng.below(256)) << 8, y = int64_t(rng.below(256)) << 8;
            const int64_t dx = int64_t(rng.below(513)) - 256, dy = int64_t(rng.below(513)) - 256;
            for (int i = 0; i < length; ++i) {
                const int64_t px = (x + 128) >> 8, py = (y + 128) >> 8;
                if (px < 0 || py < 0 || px > 255 || py > 255)
                    break;
                const uint32_t p = uint32_t(py * 256 + px);
                if (event.empty() || event.back() != p)
                    event.push_back(p);
                x += dx;
                y += dy;
            }
        } else if (kind < 12) {
            // The noisy pixel.
            event.push_back(77 * 256 + 77);
        } else {
            // A photon: 1-8 touching pixels.
            const uint32_t size = 1 + rng.below(8);
            event.push_back(rng.below(65536));
            for (int tries = 0; event.size() < size && tries < 40; ++tries) {
                const uint32_t from = event[rng.below(uint32_t(event.size()))];
                const int nx = int(from % 256) + int(rng.below(3)) - 1, ny = int(from / 256) + int(rng.below(3)) - 1;
                if (nx < 0 || ny < 0 || nx > 255 || ny > 255)
                    continue;
                const uint32_t p = uint32_t(ny * 256 + nx);
                bool known = false;
                for (uint32_t q : event)
                    known = known || q == p;
                if (!known)
                    event.push_back(p);
            }
        }
        for (uint32_t p : event) {
            Hit h;
            h.index = p;
            h.fine = t + rng.below(40);
            h.tot = uint16_t(1 + rng.below(1022));
            // Most hits come at once, some 1 or 10 us later, a few after the clusterer's input
            // window (50 us) has passed them.
            const uint32_t d = rng.below(1000);
            h.arrival = h.fine + (d < 700 ? 0 : d < 900 ? 640 : d < 998 ? 6400 : 40000);
            hits.push_back(h);
        }
    }
    hits.resize(count);
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.arrival < b.arrival; });
    return hits;
}

// ToA in 25 ns ticks and the fine part in 1.5625 ns steps below it.
void split(const Hit& h, uint64_t* toa, unsigned* ftoa)
{
    *toa = (h.fine + 15) / 16;
    *ftoa = unsigned(*toa * 16 - h.fine);
}

void writeT3p(const std::string& path, const std::vector<Hit>& hits)
{
    std::vector<uint8_t> bytes(hits.size() * 16, 0);
    for (size_t i = 0; i < hits.size(); ++i) {
        uint64_t toa;
        unsigned ftoa;
        split(hits[i], &toa, &ftoa);
        uint8_t* r = bytes.data() + 16 * i;
        std::memcpy(r, &hits[i].index, 4);
        std::memcpy(r + 4, &toa, 8);
        r[13] = uint8_t(ftoa);
        std::memcpy(r + 14, &hits[i].tot, 2);
    }
    proctest::writeBytes(path, bytes);
}

void writeT3pa(const std::string& path, const std::vector<Hit>& hits)
{
    std::string text = proctest::kT3paHeader;
    text.reserve(hits.size() * 32);
    char row[96];
    for (size_t i = 0; i < hits.size(); ++i) {
        uint64_t toa;
        unsigned ftoa;
        split(hits[i], &toa, &ftoa);
        std::snprintf(row, sizeof row, "%zu\t%u\t%" PRIu64 "\t%u\t%u\t0\n", i, hits[i].index, toa, unsigned(hits[i].tot),
                      ftoa);
        text += row;
    }
    proctest::writeText(path, text);
}

// FNV-1a over the exact bytes of each value.
struct Digest {
    uint64_t h = 0xCBF29CE484222325ull;
    template <typename T>
    void add(const T& v)
    {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        for (unsigned char c : b) {
            h ^= c;
            h *= 0x100000001B3ull;
        }
    }
    void addBytes(const std::string& s)
    {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001B3ull;
        }
    }
};

void addRecord(Digest& d, const ZVPCluster& c)
{
    d.add(c.groupNumber);
    d.add(c.x);
    d.add(c.y);
    d.add(c.energy);
    d.add(c.time);
    d.add(c.size);
    d.add(c.height);
    d.add(c.roundness);
    d.add(c.linearity);
    d.add(c.borderPixelCount);
}

// What one replay handed over: the digest of the records (and pixels) in order, and their
// totals, so that a failure shows which side moved.
struct Stream {
    Digest digest;
    Digest records;   // the records alone, whichever callback gave them
    uint64_t calls = 0;
    uint64_t clusters = 0;
    uint64_t pixels = 0;
    uint32_t lastGroup = 0;
    std::vector<std::string> errors;

    static void onMessage(bool isError, const char* text, void* user)
    {
        if (isError)
            static_cast<Stream*>(user)->errors.push_back(text ? text : "");
    }
    static void onPlain(const ZVPCluster* c, size_t count, size_t acq, void* user)
    {
        auto* s = static_cast<Stream*>(user);
        ++s->calls;
        s->digest.add(uint64_t(acq));
        for (size_t i = 0; i < count; ++i) {
            addRecord(s->digest, c[i]);
            addRecord(s->records, c[i]);
            s->pixels += c[i].size;
            s->lastGroup = c[i].groupNumber;
        }
        s->clusters += count;
    }
    static void onPixels(const ZVPClusterWithPixels* c, size_t count, size_t acq, void* user)
    {
        auto* s = static_cast<Stream*>(user);
        ++s->calls;
        s->digest.add(uint64_t(acq));
        for (size_t i = 0; i < count; ++i) {
            addRecord(s->digest, c[i].cluster);
            addRecord(s->records, c[i].cluster);
            for (size_t k = 0; k < c[i].cluster.size; ++k) {
                const ZVPPixel& p = c[i].pixels[k];
                s->digest.add(p.x);
                s->digest.add(p.y);
                s->digest.add(p.time);
                s->digest.add(p.value);
            }
            s->pixels += c[i].cluster.size;
            s->lastGroup = c[i].cluster.groupNumber;
        }
        s->clusters += count;
    }
};

std::string describe(const Stream& s)
{
    char text[160];
    std::snprintf(text, sizeof text, "digest 0x%016" PRIX64 ", %" PRIu64 " calls, %" PRIu64 " clusters, %" PRIu64
                  " pixels, last group %u", s.digest.h, s.calls, s.clusters, s.pixels, s.lastGroup);
    return text;
}

uint64_t fileDigest(const std::string& path)
{
    Digest d;
    d.addBytes(proctest::readText(path));
    return d.h;
}

constexpr size_t kHits = 1000000;

class ReplayRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        const std::vector<Hit> hits = makeHits(kHits, 20261229);
        writeT3p(dir->file("hits.t3p"), hits);
        writeT3pa(dir->file("hits.t3pa"), hits);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static Stream replay(const std::string& name, bool withPixels, const std::string& output = std::string(),
                         bool filter = false, bool calibrated = false)
    {
        Stream s;
        ZvpHandle h = zvpClCreate(-1);
        EXPECT_NE(h, nullptr);
        if (!h)
            return s;
        if (withPixels)
            zvpClSetNewClustersWithPixelsCallback(h, Stream::onPixels, &s);
        else
            zvpClSetNewClustersCallback(h, Stream::onPlain, &s);
        zvpClSetMessageCallback(h, Stream::onMessage, &s);
        zvpClEnableFilteringOfNoisyPixels(h, filter);
        if (calibrated) {
            EXPECT_EQ(zvpClLoadCalibrationFromFiles(h, proctest::writeCalibration(*dir).c_str()), 0);
        }
        EXPECT_EQ(zvpClReplayData(h, dir->file(name).c_str(), output.empty() ? nullptr : output.c_str(), true), 0);
        zvpClFree(h);
        return s;
    }
    static TempDir* dir;
};

TempDir* ReplayRecords::dir = nullptr;

TEST_F(ReplayRecords, RecordsOfBothPixelListsAreThoseOfBefore)
{
    const Stream plain = replay("hits.t3p", false);
    EXPECT_EQ(plain.calls, 2u);
    EXPECT_EQ(plain.pixels, kHits);
    EXPECT_EQ(describe(plain), "digest 0x48BA4D6F12624F03, 2 calls, 147667 clusters, 1000000 pixels, last group 46001");

    const std::string log = dir->file("out.clog");
    const Stream pixels = replay("hits.t3p", true, log);
    EXPECT_EQ(describe(pixels), "digest 0xB71445A85F36AB0C, 2 calls, 147667 clusters, 1000000 pixels, last group 46001");
    char logDigests[64];
    std::snprintf(logDigests, sizeof logDigests, "0x%016" PRIX64 " 0x%016" PRIX64, fileDigest(log),
                  fileDigest(log + ".idx"));
    EXPECT_STREQ(logDigests, "0x00A63777187FD402 0x1F9FF4A226763A2A");

    EXPECT_EQ(plain.records.h, pixels.records.h);
    // The text list of the same hits gives the same records and pixels. (Its rows fill the
    // last batch exactly: the engine used to read one more batch of nothing, whose end of
    // the file then finished nothing, and the clusters still open were lost.)
    const Stream text = replay("hits.t3pa", true);
    EXPECT_EQ(describe(text), describe(pixels));
}

TEST_F(ReplayRecords, FilteredAndCalibratedRecordsAreThoseOfBefore)
{
    const Stream s = replay("hits.t3p", true, std::string(), true, true);
    EXPECT_EQ(describe(s), "digest 0x56AAAAEDCBE45CF0, 2 calls, 144629 clusters, 996996 pixels, last group 45733");
    // The plain records of the same replay, which need no pixels kept, are the same records.
    const Stream plain = replay("hits.t3p", false, std::string(), true, true);
    EXPECT_EQ(plain.records.h, s.records.h);
    EXPECT_EQ(plain.calls, s.calls);
    EXPECT_EQ(plain.clusters, s.clusters);

    // And those of the text list, in both forms.
    const Stream text = replay("hits.t3pa", false, std::string(), true, true);
    EXPECT_EQ(text.records.h, s.records.h);
}

// ".t3pa" files as they come from other tools and damaged copies: CRLF line ends, rows with
// ToT 0 and the overflow flag, rows beyond the matrix, signs and extra blanks, a row that does
// not parse in the middle and a row cut short at the end.
TEST_F(ReplayRecords, DamagedTextListsGiveWhatTheyGaveBefore)
{
    const std::vector<Hit> hits = makeHits(3000, 7);
    std::vector<std::string> rows;
    for (size_t i = 0; i < hits.size(); ++i) {
        uint64_t toa;
        unsigned ftoa;
        split(hits[i], &toa, &ftoa);
        rows.push_back(std::to_string(i) + "\t" + std::to_string(hits[i].index) + "\t" + std::to_string(toa) + "\t" +
                       std::to_string(hits[i].tot) + "\t" + std::to_string(ftoa) + "\t0");
    }
    const auto join = [&](size_t from, size_t to, const char* end) {
        std::string text;
        for (size_t i = from; i < to; ++i)
            text += rows[i] + end;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
        int badRow;   // the row reported as not parsing, 0 for none
    };
    const std::string header = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\r\n";
    const std::vector<Case> cases = {
        {"crlf_truncated", header + join(0, 1500, "\r\n") + "1500\t5\t0\t0\t0\t1\r\n" + "1501\t70000\t99\t3\t0\t0\r\n" +
                               join(1500, 2999, "\r\n") + "2999\t12\t40000",
         "digest 0x7C32F649CFF95ADB, 1 calls, 403 clusters, 2999 pixels, last group 128", 3002},
        {"bad_middle", header + join(0, 1000, "\n") + "1000\t7\tx12\t5\t0\t0\n" + join(1000, 3000, "\n"),
         "digest 0xCFB7801C4BD60B2D, 1 calls, 218 clusters, 1000 pixels, last group 51", 1001},
        {"blanks_signs", header + join(0, 700, "\n") + "  +700 \t +300\t 4000000  \t+9\t0\t0 \n\n" +
                             join(700, 3000, "\r\n"),
         "digest 0x6D679BEE624E4DCA, 1 calls, 404 clusters, 3001 pixels, last group 129", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".t3pa";
        proctest::writeText(dir->file(name), c.text);
        const Stream s = replay(name, true);
        EXPECT_EQ(describe(s), c.expected);
        // The records before a row that does not parse are kept; the row is named.
        std::vector<std::string> want;
        if (c.badRow)
            want.push_back("Row " + std::to_string(c.badRow) + " of the file (" + dir->file(name) +
                           ") does not hold six numbers: the rest of the file is not read.");
        EXPECT_EQ(s.errors, want);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The engines write "logs/clapi.log" under the working directory.
    TempDir work;
    if (work.path().empty() || chdir(work.path().c_str()) != 0)
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
