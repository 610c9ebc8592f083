// The conversion engine on the core of the test program: exact bytes of small files, round
// trips through the processing library's pixel-file readers, the decoding cases, the frames
// conversion read back through the core's data manager, and bad inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "failingdisk.h"
#include "t3datamgr.h"
#include "t3host.h"
#include "tpx3clusterer.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

using namespace t3test;
using PluginT3feed::DataMgr;

namespace {

// Compared byte for byte, so the tabs and the single newline at the end count. The matrix index in
// the rows is row * 256 + column.
const std::string kT3paHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

// The two packets of the small layout-2 case behind a time packet with W = 2.
Bytes kavlCase()
{
    // Both pixels decode to column 10, row 7, so index 7 * 256 + 10 = 1802. The first has ToA code
    // 86, which is Gray code for 100, ToT code 0x3FE for 1 and FToA 5. The second has ToA code
    // 12988 for 9000, ToT code 0x3E0 for 5 and FToA 3. These are written as plain bytes, so the
    // expected values don't depend on the packet helpers.
    return cat({{0xDA, 0x02, 0x01, 0x4B, 0x41, 0x56, 0x4C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},
                {0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x02},
                {0xB0, 0xA0, 0xB0, 0x15, 0xBF, 0xE5},
                {0xB0, 0xA0, 0xBC, 0xAF, 0x3E, 0x03}});
}

// Progress values and outcomes as the engine signals them (direct connections: same thread).
struct Recorder {
    std::vector<double> progress;
    std::vector<bool> finished;
    // Keeps the order across the two signals, which the two separate lists above cannot show.
    std::vector<std::string> events;  // "100" for progress 100, "ok" and "failed" for outcomes
    explicit Recorder(DataMgr& engine)
    {
        // The lambdas hold this, so a recorder must not be copied or moved, and it has to live for
        // as long as the engine may signal.
        QObject::connect(&engine, &DataMgr::sigProgress, [this](double p) {
            progress.push_back(p);
            if (p == 100.0)
                events.push_back("100");
        });
        QObject::connect(&engine, &DataMgr::sigFinished, [this](bool ok) {
            finished.push_back(ok);
            events.push_back(ok ? "ok" : "failed");
        });
    }
};

// Decoded form of one 16-byte binary record. The compiler may pad this struct, so records() copies
// the fields one at a time instead of the whole block.
struct Record {
    uint32_t index;
    uint64_t toa;
    uint8_t overflow, ftoa;
    uint16_t tot;
};

std::vector<Record> records(const std::string& bytes)
{
    std::vector<Record> out;
    // Stops before an incomplete record, so leftover bytes go unnoticed here; tests that care
    // check the file size as well.
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        Record r;
        // The offsets are index 0, ToA 4, overflow 12, FToA 13 and ToT 14. The wider fields are
        // copied in the byte order of the machine, which has to match the file's low byte first.
        std::memcpy(&r.index, bytes.data() + at, 4);
        std::memcpy(&r.toa, bytes.data() + at + 4, 8);
        r.overflow = uint8_t(bytes[at + 12]);
        r.ftoa = uint8_t(bytes[at + 13]);
        std::memcpy(&r.tot, bytes.data() + at + 14, 2);
        out.push_back(r);
    }
    return out;
}

// Every pixel of a file through the processing library's reader of its kind.
std::vector<t3cl::Tpx3Pixel> readPixels(const std::string& path, bool rawKavlo = false)
{
    Tpx3PixelFile file;
    std::vector<t3cl::Tpx3Pixel> all;
    // A file that fails to open gives an empty list, not a test failure. Callers therefore assert
    // the number of pixels before they compare two lists, as two empty ones would match.
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return all;
    std::vector<t3cl::Tpx3Pixel> batch(7);
    // The limit on rounds ends the loop if a reader keeps returning without ever setting
    // endOfFile.
    for (int rounds = 0; !file.endOfFile && rounds < 100000; ++rounds) {
        int n = -1;
        if (file.fileType == Tpx3PixelFile::TPX3_FILE_T3PA)
            n = file.loadPixelsFromT3pa(batch.data(), batch.size());
        else if (file.fileType == Tpx3PixelFile::TPX3_FILE_T3P)
            n = file.loadPixelsFromT3p(batch.data(), batch.size());
        else if (rawKavlo)
            n = file.loadPixelsFromKavloT3r(batch.data(), batch.size());
        else
            n = file.loadPixelsFromElvaskT3r(batch.data(), batch.size());
        // A negative count is a read error; the pixels gathered so far are still returned, so the
        // error shows up as a wrong size.
        if (n < 0)
            break;
        for (int i = 0; i < n; ++i)
            all.push_back(batch[size_t(i)]);
    }
    return all;
}

void expectSamePixels(const std::vector<t3cl::Tpx3Pixel>& a, const std::vector<t3cl::Tpx3Pixel>& b)
{
    // Guards the indexing of b below. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].index, b[i].index) << i;
        EXPECT_EQ(a[i].value, b[i].value) << i;
        EXPECT_DOUBLE_EQ(a[i].toa, b[i].toa) << i;
    }
}

// Splits the text output into cells by line and tab. The first line is dropped unchecked, and the
// newline at the end of the text makes no extra row.
std::vector<std::vector<std::string>> rows(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::stringstream lines(text);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::stringstream cs(line);
        std::string cell;
        while (std::getline(cs, cell, '\t'))
            cells.push_back(cell);
        out.push_back(cells);
    }
    return out;
}

} // namespace

TEST(T3feedEngine, SmallLayout2FileGivesExactTextAndRecords)
{
    const std::string dir = freshDir();
    writeFile(dir + "/in.t3r", kavlCase());
    DataMgr engine(core());
    Recorder rec(engine);
    // Goes in as the number of the first row to write and comes back as the number of the next
    // one, here 0 to 2.
    unsigned index = 0;
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/out.t3pa").c_str(), index));
    EXPECT_EQ(index, 2u);
    // With W = 2 the coarse time is 2 >> 1 = 1 period of 16384 ticks. ToA 100 becomes 16384 + 100
    // = 16484. ToA 9000 has bit 13 set and belongs to the period before, so it gives 16384 + 9000
    // - 16384 = 9000.
    EXPECT_EQ(readFile(dir + "/out.t3pa"), kT3paHeader + "0\t1802\t16484\t1\t5\t0\n" + "1\t1802\t9000\t5\t3\t0\n");
    EXPECT_EQ(rec.finished, std::vector<bool>{true});
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back(), 100.0);

    // Back to 0 for a new output; a value above 0 would mark this input as a later one whose
    // records are appended.
    index = 0;
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/out.t3p").c_str(), index));
    const std::string bin = readFile(dir + "/out.t3p");
    ASSERT_EQ(bin.size(), 32u);
    // Low byte first: 0x070A is index 1802 and 0x4064 is ToA 16484, then overflow 0, FToA 5 and
    // ToT 1 in two bytes.
    const uint8_t first[16] = {0x0A, 0x07, 0, 0, 0x64, 0x40, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(bin.data(), first, 16), 0);
    const std::vector<Record> r = records(bin);
    EXPECT_EQ(r[1].index, 1802u);
    EXPECT_EQ(r[1].toa, 9000u);
    EXPECT_EQ(r[1].tot, 5u);
    EXPECT_EQ(r[1].ftoa, 3u);

    // The processing library reads the raw file and both outputs to the same pixels.
    const auto raw = readPixels(dir + "/in.t3r", true);
    // Without this size check, three files that all failed to open would compare as equal.
    ASSERT_EQ(raw.size(), 2u);
    expectSamePixels(readPixels(dir + "/out.t3pa"), raw);
    expectSamePixels(readPixels(dir + "/out.t3p"), raw);
    // The layout-2 operation itself gives the same text.
    index = 0;
    ASSERT_TRUE(engine.convertKavloTpx3RawToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/k.t3pa").c_str(), index));
    EXPECT_EQ(readFile(dir + "/k.t3pa"), readFile(dir + "/out.t3pa"));
}

TEST(T3feedEngine, Layout1SkipsStrayWordsAndCarriesCoarseTime)
{
    const std::string dir = freshDir();
    // The same pixel as the first one of kavlCase. Its coarse time 1 now comes from its own
    // packet, and 1 * 16384 + 100 gives 16484 again.
    const Bytes pixel = {0xB0, 0xA0, 0xB0, 0x15, 0xBF, 0xE5};
    // The four-byte word in front of the first packet is not a multiple of the 8-byte packet
    // length, so the engine has to find the packet start again after it.
    const Bytes body = cat({header(1, 0, "USB3"), {0xFF, 0xFF, 0x12, 0xFF}, widePacket(pixel, 1),
                            widePacket(pixelPacket(3, 200, toaCode(8191), totCode(40), 9), 0x0102)});
    writeFile(dir + "/in.t3r", body);
    DataMgr engine(core());
    unsigned index = 0;
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/out.t3pa").c_str(), index));
    // The second pixel has index 200 * 256 + 3 = 51203. Its coarse time 0x0102 is 258, so its ToA
    // is 258 * 16384 + 8191 = 4235263.
    EXPECT_EQ(readFile(dir + "/out.t3pa"), kT3paHeader + "0\t1802\t16484\t1\t5\t0\n" + "1\t51203\t" +
                                                std::to_string(0x0102ull * 16384 + 8191) + "\t40\t9\t0\n");
    index = 0;
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/out.t3p").c_str(), index));
    const auto raw = readPixels(dir + "/in.t3r");
    ASSERT_EQ(raw.size(), 2u);
    expectSamePixels(readPixels(dir + "/out.t3pa"), raw);
    expectSamePixels(readPixels(dir + "/out.t3p"), raw);
}

// The decoding cases: ToT codes, the ToA's top bit, the column shifts and the time extension.
TEST(T3feedEngine, DecodingCases)
{
    struct Case {
        const char* what;
        // Written to byte 7 of the header. With 4, column 2 has its FToA lowered by one modulo 16,
        // so 0 reads 15, while columns 0, 1, 32 and 33 keep theirs. With 0, column 2 keeps its 4.
        uint8_t colShift;
        Bytes body;
        // The initializers below follow the field order of Record, so swapping fields there would
        // silently change what these numbers mean.
        std::vector<Record> want;  // index, toa, overflow, ftoa, tot
    };
    // The ToT code is a shift-register state. 0x3FF is the start, so 0 steps; 0x1FF is one step
    // before the register returns to the start, so 1022; code 0 is never reached and reads 1023.
    // In the wrap case W falls from 4000 to 10, which counts as 4096 + 10 = 4106. The coarse time
    // is 4106 >> 1 = 2053, and ToA 9000 has bit 13 set, so the result is 2053 * 16384 + 9000 -
    // 16384 = 33628968. Before any time packet that subtraction is not made, and 16383 stays.
    const std::vector<Case> cases = {
        {"ToT code 0 reads 1023", 0, pixelPacket(0, 0, 0, 0, 0), {{0, 0, 0, 0, 1023}}},
        {"ToT code 0x3FF reads 0", 0, pixelPacket(0, 0, 0, 0x3FF, 0), {{0, 0, 0, 0, 0}}},
        {"ToT code 0x1FF reads 1022", 0, pixelPacket(0, 0, 0, 0x1FF, 0), {{0, 0, 0, 0, 1022}}},
        {"ToA code of bit 13 reads 16383 without correction before a time packet", 0,
         pixelPacket(1, 1, 0x2000, totCode(3), 2), {{257, 16383, 0, 2, 3}}},
        {"column shifts of index 4", 4,
         cat({pixelPacket(0, 0, 0, totCode(1), 1), pixelPacket(1, 0, 0, totCode(1), 1), pixelPacket(2, 0, 0, totCode(1), 0),
              pixelPacket(32, 0, 0, totCode(1), 0), pixelPacket(33, 0, 0, totCode(1), 0)}),
         {{0, 0, 0, 1, 1}, {1, 0, 0, 1, 1}, {2, 0, 0, 15, 1}, {32, 0, 0, 0, 1}, {33, 0, 0, 0, 1}}},
        {"column shift of index 0", 0, pixelPacket(2, 0, 0, totCode(1), 4), {{2, 0, 0, 4, 1}}},
        {"W 4000 then 10 adds a wrap", 0,
         cat({timePacket(4000), timePacket(10), pixelPacket(5, 0, toaCode(9000), totCode(2), 0)}),
         {{5, ((4096ull + 10) >> 1) * 16384 + 9000 - 16384, 0, 0, 2}}},
        {"control packets are passed over", 0,
         cat({{0x71, 1, 2, 3, 4, 5}, {0x44, 0, 0, 0, 0, 0}, pixelPacket(7, 9, toaCode(5), totCode(8), 1)}),
         {{9 * 256 + 7, 5, 0, 1, 8}}},
        {"a cut last packet is dropped", 0, cat({pixelPacket(4, 4, 1, totCode(1), 0), {0xB0, 0x00, 0x00}}),
         {{4 * 256 + 4, 1, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = freshDir();
        writeFile(dir + "/in.t3r", cat({header(2, c.colShift), c.body}));
        // A new engine for each case, so no coarse time or wrap count can come over from the case
        // before.
        DataMgr engine(core());
        unsigned index = 0;
        ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/in.t3r").c_str(), (dir + "/o.t3p").c_str(), index));
        const auto got = records(readFile(dir + "/o.t3p"));
        // Has to be an ASSERT, since the loop reads want at the same positions.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, c.want[i].index) << i;
            EXPECT_EQ(got[i].toa, c.want[i].toa) << i;
            EXPECT_EQ(got[i].overflow, 0) << i;
            EXPECT_EQ(got[i].ftoa, c.want[i].ftoa) << i;
            EXPECT_EQ(got[i].tot, c.want[i].tot) << i;
        }
    }
}

TEST(T3feedEngine, SeveralInputsFormOneOutput)
{
    const std::string dir = freshDir();
    writeFile(dir + "/a.t3r", kavlCase());
    // The second input uses the other layout, so the layout must be taken from each file anew and
    // not kept from the first.
    writeFile(dir + "/b.t3r", cat({header(1), {0xFF, 0xFF, 0x00, 0xFF}, widePacket(pixelPacket(1, 2, toaCode(3), totCode(4), 5), 7)}));
    DataMgr engine(core());
    Recorder rec(engine);
    unsigned index = 0;
    // index is not reset between the inputs. The first call leaves 2, which makes the second call
    // append without a header line and number its row 2.
    for (const char* in : {"/a.t3r", "/b.t3r"})
        ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + in).c_str(), (dir + "/all.t3pa").c_str(), index));
    EXPECT_EQ(index, 3u);
    const std::string text = readFile(dir + "/all.t3pa");
    EXPECT_EQ(text.find(kT3paHeader), 0u);
    // The search from position 1 passes the header at the start and would find a second one
    // written by the later input.
    EXPECT_EQ(text.find(kT3paHeader, 1), std::string::npos);
    const auto r = rows(text);
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i][0], std::to_string(i));
    // Each input reaches 100 before its outcome.
    int reached = 0;
    // Counts the places where "ok" directly follows "100"; the loop starts at 1 because it looks
    // one event back.
    for (size_t i = 1; i < rec.events.size(); ++i)
        reached += rec.events[i] == "ok" && rec.events[i - 1] == "100";
    EXPECT_EQ(reached, 2);
    EXPECT_EQ(rec.finished, (std::vector<bool>{true, true}));

    // Binary: the second input's records follow the first's; an upper-case name is binary.
    index = 0;
    for (const char* in : {"/a.t3r", "/b.t3r"})
        ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + in).c_str(), (dir + "/all.T3PA").c_str(), index));
    const auto recs = records(readFile(dir + "/all.T3PA"));
    ASSERT_EQ(recs.size(), 3u);
    // records() ignores a cut record, so the size is checked too: 3 * 16 = 48 bytes.
    EXPECT_EQ(readFile(dir + "/all.T3PA").size(), 48u);
    EXPECT_EQ(recs[2].index, 2u * 256 + 1);
    // The pixel of the second input is column 1, row 2, so index 513, with ToA 7 * 16384 + 3 =
    // 114691.
    EXPECT_EQ(recs[2].toa, 7u * 16384 + 3);
}

TEST(T3feedEngine, FilterDropsFillerWordsOnly)
{
    const std::string dir = freshDir();
    // Differs from filler only in its last byte, 0xFE instead of 0xFF, so a filter that looked at
    // the first two bytes alone would drop it.
    const Bytes kept = {0xFF, 0xFF, 0x00, 0xFE};
    const Bytes pixel = widePacket(pixelPacket(1, 1, 1, totCode(1), 1), 3);
    // The last two bytes do not fill a four-byte word and must still reach the output.
    writeFile(dir + "/in.t3r", cat({header(1), {0xFF, 0xFF, 0x12, 0xFF}, kept, pixel, {0xFF, 0xFF, 0xAB, 0xFF}, {0x01, 0x02}}));
    DataMgr engine(core());
    Recorder rec(engine);
    ASSERT_TRUE(engine.filterTpx3RawFile((dir + "/in.t3r").c_str(), (dir + "/clean.t3r").c_str()));
    const Bytes want = cat({header(1), kept, pixel, {0x01, 0x02}});
    EXPECT_EQ(readFile(dir + "/clean.t3r"), std::string(want.begin(), want.end()));
    EXPECT_EQ(rec.progress.back(), 100.0);

    // A file larger than one block and without filler is copied unchanged.
    Bytes big = header(1);
    // 3000 packets of 8 bytes and the header make 24016 bytes. No packet can look like filler: its
    // first word starts with 0xB, and in its second word the byte after the first is 0xC0, from
    // ToT code 0x3FC and FToA 0.
    for (int i = 0; i < 3000; ++i) {
        const Bytes p = widePacket(pixelPacket(uint32_t(i % 256), uint32_t(i / 256), uint32_t(i), totCode(2), 0), uint16_t(i));
        big.insert(big.end(), p.begin(), p.end());
    }
    writeFile(dir + "/big.t3r", big);
    ASSERT_TRUE(engine.filterTpx3RawFile((dir + "/big.t3r").c_str(), (dir + "/bigclean.t3r").c_str()));
    EXPECT_EQ(readFile(dir + "/bigclean.t3r"), readFile(dir + "/big.t3r"));

    writeFile(dir + "/k.t3r", kavlCase());
    // Layout 2 is refused, although conversion to pixels accepts the same file.
    EXPECT_FALSE(engine.filterTpx3RawFile((dir + "/k.t3r").c_str(), (dir + "/kclean.t3r").c_str()));
    EXPECT_EQ(engine.lastError(), "Invalid file");
}

TEST(T3feedEngine, FramesOfFixedDuration)
{
    // The engine gets the duration in seconds, so 0.001 at 25 ns a tick is 40000 ticks.
    const std::string dir = freshDir();
    // 1 ms is 40000 ticks: coarse 0 ToA 100 starts frame 1; 1.5 ms later (60000 ticks) a hit
    // closes it and starts frame 2 together with the hit after it.
    const uint64_t t1 = 100, t2 = 100 + 60000, t3 = t2 + 10;
    // Splits an absolute tick into the 14-bit ToA and the coarse time above it. For t2 = 60100
    // that is coarse time 3 and ToA 60100 - 49152 = 10948.
    auto at = [](uint64_t t, uint32_t col, uint32_t row, uint32_t tot, uint32_t ftoa) {
        return widePacket(pixelPacket(col, row, toaCode(uint32_t(t & 0x3FFF)), totCode(tot), ftoa), uint16_t(t >> 14));
    };
    // The third hit carries the ToT code 0x3FF, which reads 0.
    Bytes raw = cat({header(1), at(t1, 10, 7, 5, 3), at(t1 + 5, 10, 7, 6, 2),
                     widePacket(pixelPacket(11, 7, toaCode(uint32_t(t1 + 7)), 0x3FF, 1), 0), at(t2, 1, 1, 9, 4),
                     at(t3, 2, 2, 12, 0)});
    writeFile(dir + "/in.t3r", raw);
    DataMgr engine(core());
    Recorder rec(engine);
    const std::string out = dir + "/frames.zmf";
    ASSERT_TRUE(engine.convertTpx3RawFileToFrames((dir + "/in.t3r").c_str(), out.c_str(), 0.001)) << engine.lastError();
    EXPECT_EQ(rec.finished, std::vector<bool>{true});
    zv::IDataMgr* data = core()->dataMgr();
    ASSERT_EQ(data->frameCountInFile(out.c_str()), 2u);

    zv::IMpxFrame* f1 = data->loadFrame(out.c_str(), 0);
    ASSERT_NE(f1, nullptr);
    ASSERT_EQ(f1->frameType(), ZV_FRAMETYPE_U64);
    // Each value packs the hit count from bit 48, FToA from bit 42, ToT from bit 32 and the ToA in
    // the low 14 bits.
    const uint64_t* m = f1->dataU64();
    const uint32_t i = 7 * 256 + 10;
    const uint64_t toa14 = (t1 + 5) & 0x3FFF;
    // Two hits fell on this pixel. The count is 2, but FToA 2, ToT 6 and ToA 105 are those of the
    // later hit and not sums.
    EXPECT_EQ(m[i], 2ull << 48 | 2ull << 42 | 6ull << 32 | toa14);
    EXPECT_EQ(m[7 * 256 + 11], 0u);  // ToT 0 adds nothing
    // The sub-frames stand beside the output, one multi-frame file each.
    std::map<std::string, zv::IMpxFrame*> byName;
    for (const char* name : {"TOA", "TOT", "Event"}) {
        // The name of the sub-frame goes between the stem and the extension, so frames.zmf gives
        // frames_TOA.zmf.
        const std::string path = dir + "/frames_" + name + ".zmf";
        ASSERT_EQ(data->frameCountInFile(path.c_str()), 2u) << name;
        byName[name] = data->loadFrame(path.c_str(), 0);
        ASSERT_NE(byName[name], nullptr) << name;
    }
    ASSERT_EQ(byName["TOA"]->frameType(), ZV_FRAMETYPE_DOUBLE);
    ASSERT_EQ(byName["TOT"]->frameType(), ZV_FRAMETYPE_I16);
    ASSERT_EQ(byName["Event"]->frameType(), ZV_FRAMETYPE_U32);
    // A ToA step is 25 ns and an FToA step 1.5625 ns, which is subtracted: 25 * 105 - 3.125 =
    // 2621.875.
    EXPECT_DOUBLE_EQ(byName["TOA"]->dataDouble()[i], 25.0 * double(toa14) - 1.5625 * 2);
    EXPECT_EQ(byName["TOT"]->dataI16()[i], 6);
    EXPECT_EQ(byName["Event"]->dataU32()[i], 2u);
    // The whole frame holds two events, so the hit with ToT 0 was not counted anywhere.
    EXPECT_EQ(byName["Event"]->sum(), 2.0);
    for (auto& [name, f] : byName)
        f->destroy();
    // The sum equals this one value, so all other pixels are zero. It is checked before destroy,
    // because m points to data obtained from f1.
    EXPECT_EQ(f1->sum(), double(m[i]));
    f1->destroy();

    zv::IMpxFrame* f2 = data->loadFrame(out.c_str(), 1);
    ASSERT_NE(f2, nullptr);
    const uint64_t* m2 = f2->dataU64();
    EXPECT_EQ(m2[1 * 256 + 1], 1ull << 48 | 4ull << 42 | 9ull << 32 | (t2 & 0x3FFF));
    EXPECT_EQ(m2[2 * 256 + 2], 1ull << 48 | 0ull << 42 | 12ull << 32 | (t3 & 0x3FFF));
    // The pixel hit twice in the first frame is empty here, so the values are cleared between
    // frames.
    EXPECT_EQ(m2[i], 0u);
    f2->destroy();

    // A frame without hits is never saved: a lone ToT-0 hit, then a late hit.
    Bytes sparse = cat({header(1), widePacket(pixelPacket(0, 0, toaCode(1), 0x3FF, 0), 0), at(200000, 3, 3, 4, 0)});
    writeFile(dir + "/sparse.t3r", sparse);
    ASSERT_TRUE(engine.convertTpx3RawFileToFrames((dir + "/sparse.t3r").c_str(), (dir + "/sparse.zmf").c_str(), 0.001));
    // The lone first hit has ToT 0 and leaves its frame empty; only the frame of the hit at tick
    // 200000 is saved.
    EXPECT_EQ(data->frameCountInFile((dir + "/sparse.zmf").c_str()), 1u);

    writeFile(dir + "/k.t3r", kavlCase());
    EXPECT_FALSE(engine.convertTpx3RawFileToFrames((dir + "/k.t3r").c_str(), (dir + "/k.zmf").c_str(), 0.001));
    EXPECT_EQ(engine.lastError(), "Invalid file");
}

TEST(T3feedEngine, AbortEndsWithSuccessAndPartialOutput)
{
    const std::string dir = freshDir();
    Bytes big = header(2);
    for (int i = 0; i < 200000; ++i) {
        const Bytes p = pixelPacket(uint32_t(i % 256), uint32_t(i / 256 % 256), uint32_t(i & 0x3FFF), totCode(1), 0);
        big.insert(big.end(), p.begin(), p.end());
    }
    writeFile(dir + "/big.t3r", big);
    DataMgr engine(core());
    Recorder rec(engine);
    // Runs inside the conversion on the same thread, so the abort arrives at the first progress
    // value, while most of the 200000 packets are still unread.
    QObject::connect(&engine, &DataMgr::sigProgress, [&](double) { engine.abort(); });
    unsigned index = 0;
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/big.t3r").c_str(), (dir + "/part.t3p").c_str(), index));
    EXPECT_EQ(rec.finished, std::vector<bool>{true});
    // An aborted run still ends with progress 100 and a single successful outcome, so neither
    // tells it apart from a full one.
    EXPECT_EQ(rec.progress.back(), 100.0);
    const size_t written = readFile(dir + "/part.t3p").size();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 200000u * 16);
    // index counts just the records that reached the file, and the partial output ends on a whole
    // record.
    EXPECT_EQ(written, size_t(index) * 16);
    // The next operation starts without the old abort.
    index = 0;
    rec.progress.clear();
    // Removes every connection to sigProgress, the recorder's as well as the aborting one;
    // otherwise the second run would be aborted too. The recorder still receives outcomes.
    QObject::disconnect(&engine, &DataMgr::sigProgress, nullptr, nullptr);
    ASSERT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((dir + "/big.t3r").c_str(), (dir + "/all.t3p").c_str(), index));
    EXPECT_EQ(index, 200000u);
}

TEST(T3feedEngine, BadInputs)
{
    const std::string dir = freshDir();
    DataMgr engine(core());
    Recorder rec(engine);
    unsigned index = 0;
    // Resets index on each call, so every conversion here starts a new output and none appends to
    // an earlier one.
    auto convert = [&](const std::string& in, const std::string& out) {
        index = 0;
        return engine.convertTpx3RawFileToTpx3PixelFile(in.c_str(), out.c_str(), index);
    };
    // Missing input.
    EXPECT_FALSE(convert(dir + "/none.t3r", dir + "/o.t3pa"));
    EXPECT_EQ(engine.lastError(), "Cannot open input file " + dir + "/none.t3r");
    EXPECT_EQ(rec.finished.back(), false);
    // Empty, short, and headers that are not accepted.
    for (const Bytes& bad : {Bytes{}, Bytes{0xDA, 0x02, 0x01}, cat({header(3)}), cat({header(1, 5)}),
                             Bytes{0xDB, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        writeFile(dir + "/bad.t3r", bad);
        // A one-byte marker: if the output were opened for writing before the input is judged, the
        // x would be lost.
        writeFile(dir + "/keep.t3pa", {'x'});
        EXPECT_FALSE(convert(dir + "/bad.t3r", dir + "/keep.t3pa"));
        EXPECT_EQ(engine.lastError(), "Invalid file");
        EXPECT_EQ(readFile(dir + "/keep.t3pa"), "x");  // an existing output is left alone
        EXPECT_FALSE(engine.filterTpx3RawFile((dir + "/bad.t3r").c_str(), (dir + "/keep.t3pa").c_str()));
        EXPECT_EQ(readFile(dir + "/keep.t3pa"), "x");
    }
    // Header only: the header line alone, progress 100.
    writeFile(dir + "/h.t3r", header(1));
    // Drops values left by earlier calls, since the exact list is compared below.
    rec.progress.clear();
    ASSERT_TRUE(convert(dir + "/h.t3r", dir + "/h.t3pa"));
    EXPECT_EQ(readFile(dir + "/h.t3pa"), kT3paHeader);
    // With no packets to read there is one progress value, the final 100, and no division by a
    // zero length shows up in it.
    EXPECT_EQ(rec.progress, std::vector<double>{100.0});
    // Layout 1 without any 0xB window, and random bytes after a valid header.
    Bytes noPixel = header(1);
    // The values run from 0 to 0xAF, so no byte has the high nibble 0xB that starts a pixel
    // packet.
    for (int i = 0; i < 1000; ++i)
        noPixel.push_back(uint8_t(i % 0xB0));
    writeFile(dir + "/np.t3r", noPixel);
    ASSERT_TRUE(convert(dir + "/np.t3r", dir + "/np.t3pa"));
    EXPECT_EQ(readFile(dir + "/np.t3pa"), kT3paHeader);
    for (uint8_t layout : {1, 2}) {
        Bytes noise = header(layout, 4);
        uint32_t x = 12345;
        // 5001 is a multiple of neither 6 nor 8, so both layouts also meet a cut packet at the
        // end.
        for (int i = 0; i < 5001; ++i) {
            // A fixed start value and wrapping 32-bit arithmetic give the same noise on each run,
            // so a failure can be repeated.
            x = x * 1103515245u + 12345u;
            noise.push_back(uint8_t(x >> 16));
        }
        writeFile(dir + "/noise.t3r", noise);
        ASSERT_TRUE(convert(dir + "/noise.t3r", dir + "/noise.t3p"));
        // Noise may contain windows that decode as pixels, so the count is left open and only
        // whole records are required.
        EXPECT_EQ(readFile(dir + "/noise.t3p").size() % 16, 0u);
    }
    // Unwritable output: a missing folder, the input itself, a full device.
    writeFile(dir + "/k.t3r", kavlCase());
    EXPECT_FALSE(convert(dir + "/k.t3r", dir + "/no/such/o.t3pa"));
    EXPECT_EQ(engine.lastError(), "Cannot open output file " + dir + "/no/such/o.t3pa: " + std::strerror(ENOENT));
    // Another spelling of the input's path, through the parent folder. Comparing the two strings
    // would not notice that both name one file.
    const std::string self = dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/k.t3r";
    EXPECT_FALSE(convert(dir + "/k.t3r", self));
    EXPECT_EQ(engine.lastError(), "The output file " + self + " is the input file");
    // The refused call must not have truncated the input, which still has its 34 bytes.
    EXPECT_EQ(readFile(dir + "/k.t3r").size(), kavlCase().size());
    // Onto itself is said before the input's layout is judged: a 6-byte-packet file cannot be
    // filtered, but the first thing wrong is that the output is the input.
    EXPECT_FALSE(engine.filterTpx3RawFile((dir + "/k.t3r").c_str(), self.c_str()));
    EXPECT_EQ(engine.lastError(), "The output file " + self + " is the input file");
    EXPECT_FALSE(engine.filterTpx3RawFile((dir + "/h.t3r").c_str(), (dir + "/h.t3r").c_str()));
    EXPECT_EQ(engine.lastError(), "The output file " + dir + "/h.t3r is the input file");
    EXPECT_EQ(readFile(dir + "/h.t3r").size(), 16u);
    EXPECT_FALSE(engine.convertTpx3RawFileToFrames((dir + "/h.t3r").c_str(), (dir + "/h.t3r").c_str(), 0.001));
    EXPECT_EQ(engine.lastError(), "The output file " + dir + "/h.t3r is the input file");
    struct stat st;
    // The device does not exist on every system, so these checks run only where it is found.
    if (::stat("/dev/full", &st) == 0) {
        // A device is not a file to replace (renaming over it would remove the node).
        EXPECT_FALSE(convert(dir + "/k.t3r", "/dev/full"));
        EXPECT_EQ(engine.lastError(), "Cannot open output file /dev/full: Not a regular file");
        EXPECT_FALSE(engine.filterTpx3RawFile((dir + "/h.t3r").c_str(), "/dev/full"));
        EXPECT_EQ(engine.lastError(), "Cannot open output file /dev/full: Not a regular file");
    }
    EXPECT_FALSE(engine.convertTpx3RawFileToFrames((dir + "/none.t3r").c_str(), (dir + "/f.zmf").c_str(), 0.001));
    EXPECT_EQ(engine.lastError(), "Cannot open input file " + dir + "/none.t3r");
}

TEST(T3feedEngine, LongErrorTextIsKeptWhole)
{
    DataMgr engine(core());
    const std::string name(2000, 'n');
    // logError returns its first argument, which lets a caller report and return in one statement.
    // The 2000-character name would be cut by a formatting buffer of a fixed smaller size.
    EXPECT_FALSE(engine.logError(false, "Cannot open input file %s", name.c_str()));
    EXPECT_EQ(engine.lastError(), "Cannot open input file " + name);
    EXPECT_TRUE(engine.logError(true, "%d", 7));
    // The text is stored for a true result too and replaces the one before.
    EXPECT_EQ(engine.lastError(), "7");
}

// The converter's output on a failing disk, as the first input (a new output replacing the
// old file) and as a later one (appended): the failure names the file and the reason, the old
// output stays byte for byte, nothing else is left, and the same conversion succeeds
// elsewhere afterwards.
TEST(T3feedEngine, FailedOutputsKeepTheOldFile)
{
    const failingdisk::Root cases;
    const std::string& root = cases.path();
    writeFile(root + "/in.t3r", kavlCase());
    int n = 0;
    // The start index chooses the path taken: 0 writes a new output in place of the old file, 2
    // appends to it as a later input would.
    for (unsigned first : {0u, 2u}) {
        for (const failingdisk::Kind& kind : failingdisk::kinds()) {
            SCOPED_TRACE(std::string(first ? "appended / " : "new / ") + kind.words);
            // The rising n gives each combination its own case, so one failure's leftovers cannot
            // affect the next.
            const failingdisk::Case c = failingdisk::prepare(root, n++, kind.failure, "out.t3pa", "old\n");
            const std::string reason = failingdisk::run(
                c,
                [&] {
                    DataMgr engine(core());
                    unsigned index = first;
                    // Success returns a word that holds neither the path nor the reason, so a
                    // conversion that wrongly succeeds fails the search below.
                    return engine.convertTpx3RawFileToTpx3PixelFile((root + "/in.t3r").c_str(), c.path.c_str(), index)
                               ? std::string("converted")
                               : engine.lastError();
                },
                16);
            // Path and reason are searched as one piece, so the message has to name the output
            // itself and not some other file used on the way.
            EXPECT_NE(reason.find(c.path + ": " + kind.words), std::string::npos) << reason;
            EXPECT_EQ(failingdisk::unchanged(c), "");
            DataMgr engine(core());
            // Starts again from first, because the failed run worked on its own copy of index.
            unsigned index = first;
            EXPECT_TRUE(engine.convertTpx3RawFileToTpx3PixelFile((root + "/in.t3r").c_str(),
                                                                 (c.dir + "/elsewhere.t3pa").c_str(), index));
        }
    }
}
