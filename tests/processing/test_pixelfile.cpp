// Timepix3 pixel files read in batches: the ".t3pa" text list, the ".t3p" records and both
// raw ".t3r" layouts, on byte cases built from the bit layout, on files written by the core's
// pixel-file writers, and on long files read in small batches against a literal reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "literalt3r.h"
#include "procfixture.h"
#include "tpx3clusterer.h"
#include "tpx3packet.h"
#include "tpx3pixelfile.h"
#include "tpx3pixelfilereader.h"

using proctest::TempDir;
using proctest::writeBytes;
using proctest::writeText;
using Pixels = std::vector<t3cl::Tpx3Pixel>;

namespace {

using Bytes = std::vector<uint8_t>;

// The 16-byte raw header: magic, layout, kind, tag, column-shift index.
Bytes rawHeader(uint8_t layout, const char* tag = "USB3", uint8_t shift = 0)
{
    // Byte 1 tells the two raw layouts apart, bytes 3 to 6 hold the tag and byte 7 picks the
    // column-shift table. The remaining eight bytes are padded with zeros, because packets begin
    // at byte 16.
    Bytes h = {0xDA, layout, 0x01, uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(tag[2]), uint8_t(tag[3]), shift};
    h.resize(16, 0);
    return h;
}

// Neighbouring counts differ in a single bit of the Gray code: 2 becomes 3 and 3 becomes 2. The
// readers must undo this before they use the ToA.
uint32_t gray(uint32_t v)
{
    return v ^ (v >> 1);
}

// The six pixel bytes from the bit layout: header 0xB, double column, super pixel, pixel,
// ToA Gray code, ToT field, FToA.
Bytes pixelBytes(uint32_t x, uint32_t y, uint32_t toa, uint32_t totField, uint32_t ftoa)
{
    // The fields fill 48 bits without gaps: 4 for the header, 7 double column, 6 super pixel, 3
    // pixel, 14 ToA, 10 ToT and 4 FToA. For x = 3, y = 2 the double column is 1, the super pixel 0
    // and the pixel (1 << 2) | 2 = 6.
    const uint64_t w = uint64_t(0xB) << 44 | uint64_t(x / 2) << 37 | uint64_t(y / 4) << 31 |
                       uint64_t((x & 1) << 2 | (y & 3)) << 28 | uint64_t(gray(toa) & 0x3FFF) << 14 |
                       uint64_t(totField & 0x3FF) << 4 | (ftoa & 0xF);
    Bytes b(6);
    // The most significant byte goes first, so the header 0xB lands in the upper half of byte 0,
    // where a reader looks for the start of a packet.
    for (int i = 0; i < 6; ++i)
        b[i] = uint8_t(w >> (8 * (5 - i)));
    return b;
}

void add(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Drives one file to its end the way a caller does: the batch function is called again and again
// and its pixels are joined. Set the index range and block size on file and open it before calling
// readAll.
struct Reader {
    Tpx3PixelFile file;
    // Reads with the reader for the file's type until the end flag, in batches of batch.
    Pixels readAll(size_t batch = 1000)
    {
        Pixels all, part(batch);
        // The guard bounds the loop, so a reader that never raises the end flag fails a test
        // instead of hanging it. A batch of 0 pixels is no reason to stop, since all its rows may
        // have been dropped.
        for (int guard = 0; !file.endOfFile && guard < 1000000; ++guard) {
            int n = -1;
            switch (file.fileType) {
            case Tpx3PixelFile::TPX3_FILE_T3PA:
                n = file.loadPixelsFromT3pa(part.data(), batch);
                break;
            case Tpx3PixelFile::TPX3_FILE_T3P:
                n = file.loadPixelsFromT3p(part.data(), batch);
                break;
            default:
                // Both raw layouts share one file type, so kavloLayout decides between them. The
                // wrong reader would answer -1.
                n = file.kavloLayout ? file.loadPixelsFromKavloT3r(part.data(), batch)
                                     : file.loadPixelsFromElvaskT3r(part.data(), batch);
            }
            EXPECT_GE(n, 0);
            // EXPECT_GE only records the failure and goes on, so the loop has to leave by itself
            // before a negative n is used as a length.
            if (n < 0)
                break;
            all.insert(all.end(), part.begin(), part.begin() + n);
        }
        return all;
    }
};

} // namespace

TEST(PixelFileOpen, TypeFromTheNameCaseSensitively)
{
    TempDir dir;
    struct Case {
        const char* name;
        int result;
        Tpx3PixelFile::Tpx3FileType type;
    };
    const std::vector<Case> cases = {
        {"a.t3pa", 0, Tpx3PixelFile::TPX3_FILE_T3PA}, {"a.t3p", 0, Tpx3PixelFile::TPX3_FILE_T3P},
        {"a.t3r", 0, Tpx3PixelFile::TPX3_FILE_T3R},   {"a.T3PA", -1, Tpx3PixelFile::TPX3_FILE_NONE},
        {"a.txt", -1, Tpx3PixelFile::TPX3_FILE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is empty, so its type can come from nothing but the name, and an empty file
        // still opens.
        writeText(dir.file(c.name), "");
        Tpx3PixelFile f;
        EXPECT_EQ(f.openFile(dir.file(c.name).c_str(), Tpx3PixelFile::TPX3_FILE_NONE), c.result);
        EXPECT_EQ(f.opened, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(f.fileType, c.type);
        }
    }
    // A name with a known ending but no file behind it gives -2, apart from the -1 for an ending
    // that is not known. The object stays unopened and serves for the refusals below.
    Tpx3PixelFile f;
    EXPECT_EQ(f.openFile(dir.file("missing.t3p").c_str(), Tpx3PixelFile::TPX3_FILE_NONE), -2);
    // Without an open file every reader refuses.
    Pixels p(4);
    EXPECT_EQ(f.loadPixelsFromT3pa(p.data(), 4), -1);
    EXPECT_EQ(f.loadPixelsFromT3p(p.data(), 4), -1);
    EXPECT_EQ(f.loadPixelsFromKavloT3r(p.data(), 4), -1);
    EXPECT_EQ(f.loadPixelsFromElvaskT3r(p.data(), 4), -1);
    // A type given overrides the name.
    writeText(dir.file("list.txt"), "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t1\t2\t3\t4\t0\n");
    Reader r;
    ASSERT_EQ(r.file.openFile(dir.file("list.txt").c_str(), Tpx3PixelFile::TPX3_FILE_T3PA), 0);
    EXPECT_EQ(r.readAll().size(), 1u);
}

TEST(PixelFileT3pa, RowsDroppedAndTimesInNanoseconds)
{
    TempDir dir;
    const std::string path = dir.file("run.t3pa");
    std::string text = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    // Byte offset of each row, with the end of the text as the last entry, to compare with the
    // reader's position after a batch.
    std::vector<size_t> rowStart;
    for (unsigned i = 0; i < 12; ++i) {
        rowStart.push_back(text.size());
        // These rows carry ToT 0 together with the overflow flag, the pair that makes the reader
        // drop a row.
        const bool overflowed = i == 2 || i == 5 || i == 9;
        text += std::to_string(i) + "\t" + std::to_string(100 + i) + "\t1000\t" + (overflowed ? "0" : "5") + "\t3\t" +
                (overflowed ? "1" : "0") + "\n";
    }
    rowStart.push_back(text.size());
    writeText(path, text);
    Tpx3PixelFile f;
    ASSERT_EQ(f.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    Pixels p(10);
    // A batch counts rows read, not pixels stored: rows 0 to 9 are taken, 2, 5 and 9 are dropped,
    // and 7 pixels remain. The position must therefore be the start of row 10.
    ASSERT_EQ(f.loadPixelsFromT3pa(p.data(), 10), 7);
    EXPECT_FALSE(f.endOfFile);
    EXPECT_EQ(f.position, int64_t(rowStart[10]));
    EXPECT_EQ(p[0].index, 100u);
    EXPECT_EQ(p[0].value, 5.0f);
    // 1000 ticks of 25 ns less 3 fine steps of 25/16 ns: 25000 - 4.6875 = 24995.3125. FToA is
    // subtracted, not added.
    EXPECT_DOUBLE_EQ(p[0].toa, 24995.3125);
    // Stored pixels are packed without holes: row 2 was dropped, so row 3 with index 103 takes its
    // slot.
    EXPECT_EQ(p[2].index, 103u);
    ASSERT_EQ(f.loadPixelsFromT3pa(p.data(), 10), 2);
    EXPECT_TRUE(f.endOfFile);

    // Only the header: nothing and the end; out-of-range rows and a row that does not parse.
    writeText(path, "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n");
    Tpx3PixelFile empty;
    ASSERT_EQ(empty.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    EXPECT_EQ(empty.loadPixelsFromT3pa(p.data(), 10), 0);
    EXPECT_TRUE(empty.endOfFile);

    // Index 65536 is past the matrix, 4 is below the lowest index set here and 7 is kept. The
    // garbage row ends the reading, so the good row with index 9 behind it is not delivered.
    writeText(path, "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n0\t65536\t1\t1\t0\t0\n1\t4\t1\t1\t0\t0\n"
                    "2\t7\t1\t1\t0\t0\n3\t8\tgarbage\n4\t9\t1\t1\t0\t0\n");
    Reader r;
    r.file.lowestMatrixIndex = 5;
    ASSERT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    const Pixels got = r.readAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index, 7u);
}

TEST(PixelFileT3p, RecordsInBatchesAndACutRecord)
{
    TempDir dir;
    const std::string path = dir.file("run.t3p");
    Bytes bytes;
    // A record is 16 bytes: matrix index at 0, ToA at 4, overflow at 12, FToA at 13 and ToT at 14.
    // The overflow byte stays 0 here.
    auto record = [&](uint32_t index, uint64_t toa, uint8_t ftoa, uint16_t tot) {
        Bytes r(16, 0);
        std::memcpy(r.data(), &index, 4);
        std::memcpy(r.data() + 4, &toa, 8);
        r[13] = ftoa;
        std::memcpy(r.data() + 14, &tot, 2);
        add(bytes, r);
    };
    record(1, 1000, 3, 5);
    record(70000, 1, 1, 1);  // beyond the matrix: dropped
    record(65535, 2, 0, 1023);
    bytes.resize(bytes.size() + 9, 0xEE);  // a record cut short: ignored
    writeBytes(path, bytes);
    Tpx3PixelFile f;
    ASSERT_EQ(f.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    Pixels p(4);
    // Two records are consumed and one is stored, so the position moves by 2 * 16 = 32 bytes even
    // though the second was dropped.
    ASSERT_EQ(f.loadPixelsFromT3p(p.data(), 2), 1);
    EXPECT_EQ(f.position, 32);
    EXPECT_FALSE(f.endOfFile);
    EXPECT_DOUBLE_EQ(p[0].toa, 24995.3125);
    EXPECT_EQ(p[0].value, 5.0f);
    // There is room for four, but one whole record and the 9 loose bytes are left. The cut record
    // must raise the end flag in this same call.
    ASSERT_EQ(f.loadPixelsFromT3p(p.data(), 4), 1);
    EXPECT_TRUE(f.endOfFile);
    EXPECT_EQ(p[0].index, 65535u);
    EXPECT_EQ(p[0].value, 1023.0f);
    // The record beyond the matrix and the cut one are what could not be read.
    EXPECT_EQ(f.badRecords, 1u);
    EXPECT_EQ(f.tailBytes, 9u);
    // The cut record counts as one unread record next to the bad one: 1 + 1 = 2. The message below
    // still speaks of 3 records, as only whole ones enter that total.
    EXPECT_EQ(f.unreadRecords(), 2u);
    EXPECT_EQ(f.t3paEndProblem(path.c_str(), false),
              "The file (" + path + ") is not a whole pixel list: 1 of its 3 records are no pixels of the matrix; it "
                                    "ends in 9 bytes of a record.");

    // Fields out of their ranges (ToT above 1023, FToA above 31, an overflow byte above 1) are
    // no pixel records; a whole, good list has no problem.
    Bytes good = bytes;
    // Cutting to 48 bytes removes the loose tail, and erasing bytes 16 to 31 removes the record
    // beyond the matrix. Two good records of 32 bytes are left.
    good.resize(48);
    good.erase(good.begin() + 16, good.begin() + 32);
    Bytes bad = good;
    // The low byte comes first, so 0x00, 0x04 reads as 0x0400 = 1024, one above the largest ToT.
    bad[14] = 0x00, bad[15] = 0x04;   // ToT 1024
    // This fault and the next sit in the same second record, which counts as bad once. Together
    // with the first record that makes 2.
    bad[16 + 13] = 32;                // FToA 32
    bad[16 + 12] = 2;                 // overflow 2
    writeBytes(dir.file("good.t3p"), good);
    writeBytes(dir.file("fields.t3p"), bad);
    for (const auto& [name, stored, badCount] : {std::tuple{"good.t3p", 2, 0}, std::tuple{"fields.t3p", 0, 2}}) {
        SCOPED_TRACE(name);
        Tpx3PixelFile g;
        ASSERT_EQ(g.openFile(dir.file(name).c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
        EXPECT_EQ(g.loadPixelsFromT3p(p.data(), 4), stored);
        EXPECT_EQ(g.badRecords, uint64_t(badCount));
        EXPECT_EQ(g.t3paEndProblem(dir.file(name).c_str(), false).empty(), badCount == 0);
    }
}

// An elvask packet is the six pixel bytes and two more that extend the ToA above its 14 bits. Each
// case holds one packet or none that should come out, with its index, value and time worked out by
// hand.
TEST(PixelFileElvask, PacketCases)
{
    TempDir dir;
    const std::string path = dir.file("raw.t3r");
    struct Case {
        const char* name;
        Bytes header;
        Bytes body;
        uint64_t limit;
        std::vector<std::tuple<uint32_t, float, double>> want;
    };
    // The smallest valid packet: pixel 0 at time 0. Its ToT field of 0 is expected as 1023, so the
    // field is a code and not the ToT itself.
    Bytes zeroPacket = {0xB0, 0, 0, 0, 0, 0, 0, 0};
    Bytes quad = pixelBytes(3, 2, 0, 0, 0);
    // With the QUAD tag the top two bits of the extension are the channel. 0xC100 gives channel 3
    // and an extension of 0x100, so the time is 256 << 14 = 1 << 22 ticks, and the index moves up
    // by 3 * 65536.
    add(quad, {0xC1, 0x00});
    // The first byte does not begin with 0xB, so the reader steps over four bytes and looks again.
    // It must then find the packet that follows.
    Bytes skipped = {0x12, 0x34, 0x56, 0x78};
    add(skipped, pixelBytes(5, 6, 10, 0, 2));
    add(skipped, {0, 0});
    Bytes shifted = pixelBytes(2, 0, 0, 0, 15);  // column 2 of table 1 (2 phases): shift 8
    // The extension of 1 adds 1 << 14 ticks. From that come off the FToA of 15 and the shift of 8,
    // together 23 fine steps, and the time stays above zero.
    add(shifted, {0, 1});
    Bytes tail = zeroPacket;
    add(tail, {0xB0, 0, 0, 0, 0, 0, 0});  // 7 bytes: not a packet
    const double fine = 25.0 / 16.0;
    const std::vector<Case> cases = {
        {"zero packet", rawHeader(1), zeroPacket, 65536, {{0u, 1023.0f, 0.0}}},
        {"quad channel 3", rawHeader(1, "QUAD"), quad, 4 * 65536,
         {{3u * 65536 + 2 * 256 + 3, 1023.0f, double(1u << 22) * 25.0}}},
        {"quad dropped by the default range", rawHeader(1, "QUAD"), quad, 65536, {}},
        {"four bytes skipped", rawHeader(1), skipped, 65536, {{6u * 256 + 5, 1023.0f, 10 * 25.0 - 2 * fine}}},
        {"column shift", rawHeader(1, "USB3", 1), shifted, 65536,
         {{2u, 1023.0f, double(1u << 14) * 25.0 - 23 * fine}}},
        {"cut packet at the end", rawHeader(1), tail, 65536, {{0u, 1023.0f, 0.0}}},
        {"header only", rawHeader(1), {}, 65536, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.header;
        add(file, c.body);
        writeBytes(path, file);
        Reader r;
        // The range is set before opening. Quad indices reach 4 * 65536 - 1, so with the limit of
        // a single matrix the pixel of channel 3 is dropped without an error.
        r.file.matrixIndexLimit = c.limit;
        ASSERT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
        EXPECT_FALSE(r.file.kavloLayout);
        const Pixels got = r.readAll();
        // An assertion, not an expectation: the loop below indexes c.want by the size of got.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, std::get<0>(c.want[i]));
            EXPECT_EQ(got[i].value, std::get<1>(c.want[i]));
            EXPECT_DOUBLE_EQ(got[i].toa, std::get<2>(c.want[i]));
        }
        EXPECT_TRUE(r.file.endOfFile);
    }
}

TEST(PixelFileElvask, BadHeadersAreRefused)
{
    TempDir dir;
    const std::string path = dir.file("raw.t3r");
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"kavlo header", rawHeader(2, "KAVL")},
        {"shift index 5", rawHeader(1, "USB3", 5)},
        {"short header", Bytes{0xDA, 1, 1, 'U'}},
        {"wrong magic", Bytes{0xDB, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, header] : cases) {
        SCOPED_TRACE(name);
        Bytes file = header;
        // A valid packet follows each header, so a reader that overlooked the bad header would
        // return a pixel instead of -1. The short header stays short, as 4 + 8 bytes are fewer
        // than 16.
        add(file, {0xB0, 0, 0, 0, 0, 0, 0, 0});
        writeBytes(path, file);
        Tpx3PixelFile f;
        // Opening succeeds in all four cases. The refusal comes from the first read.
        ASSERT_EQ(f.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
        Pixels p(4);
        EXPECT_EQ(f.loadPixelsFromElvaskT3r(p.data(), 4), -1);
        // A caller looping until the end flag stops.
        EXPECT_TRUE(f.endOfFile);
    }
}

// In the kavlo layout everything is a 6-byte unit, and the high part of the time comes from
// control packets starting 0xAA, 0xBB, 0xCC. The register they set has to outlive a batch, since
// it applies to the pixels after it until the next such packet.
TEST(PixelFileKavlo, TimeExtensionControlPacketsAndLayoutChecks)
{
    TempDir dir;
    const std::string path = dir.file("kavlo.t3r");
    Bytes file = rawHeader(2, "KAVL");
    add(file, {0xAA, 0xBB, 0xCC, 0x00, 0x10, 0x20});  // register 0x1020
    add(file, pixelBytes(1, 1, 100, 0, 0));            // count ((0x1020 >> 1) << 14) | 100
    // The low 12 bits went down from 0x020 to 0x010, which counts as one wrap: 0x1000 is carried
    // over and another 0x1000 added, giving 0x2010.
    add(file, {0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x10});  // 0x020 > 0x010: wraps to 0x2010
    add(file, {'D', 1, 2, 3, 4, 5});
    add(file, {'q', 1, 2, 3, 4, 5});
    // Bit 0 of the register and bit 13 of the ToA stand for the same time bit. Here they are 0 and
    // 1, so the pixel belongs to the period before the register value and 16384 ticks come off.
    add(file, pixelBytes(2, 0, 0x2000, 0, 4));  // bit 13 of the ToA over bit 0 of the register
    add(file, {0xB0, 0, 0});                     // half a packet: ignored
    writeBytes(path, file);
    Reader r;
    ASSERT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    EXPECT_TRUE(r.file.kavloLayout);
    Pixels p(4);
    EXPECT_EQ(r.file.loadPixelsFromElvaskT3r(p.data(), 4), -1);

    // A new object is needed, because a refused read leaves the end flag set.
    Tpx3PixelFile f;
    ASSERT_EQ(f.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    // A batch of one still gets past the control packet to the pixel, so control packets take no
    // slot. It stops before the second register packet, which is why the extension is still
    // 0x1020.
    ASSERT_EQ(f.loadPixelsFromKavloT3r(p.data(), 1), 1);
    EXPECT_EQ(f.timeExtension, 0x1020u);
    EXPECT_EQ(p[0].index, 257u);
    // The register loses its lowest bit, which the ToA already holds, and moves above the 14 ToA
    // bits. That bit and bit 13 of 100 are both 0, so nothing is corrected.
    EXPECT_DOUBLE_EQ(p[0].toa, double((uint64_t(0x1020 >> 1) << 14) | 100) * 25.0);
    ASSERT_EQ(f.loadPixelsFromKavloT3r(p.data(), 4), 1);
    EXPECT_EQ(f.timeExtension, 0x2010u);
    EXPECT_EQ(p[0].index, 2u);
    EXPECT_DOUBLE_EQ(p[0].toa, double(((uint64_t(0x2010 >> 1) << 14) | 0x2000) - 16384) * 25.0 - 4 * 25.0 / 16.0);
    EXPECT_TRUE(f.endOfFile);

    // Recordings of 9-byte units carry the same first header bytes: refused, not misread.
    Bytes tamt = rawHeader(2, "TAMT");
    // 18 bytes are two units of 9 but also three of 6, so the length cannot give the layout away.
    // The tag has to.
    add(tamt, Bytes(18, 0x11));
    writeBytes(path, tamt);
    Tpx3PixelFile t;
    ASSERT_EQ(t.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    EXPECT_EQ(t.loadPixelsFromKavloT3r(p.data(), 4), -1);
    EXPECT_TRUE(t.endOfFile);
}

// The core's writers and these readers must agree on both list formats. Every event is made to lie
// within the ranges the readers accept, so none may be dropped and the lists can be compared one
// to one.
TEST(PixelFileRoundTrip, CoreWrittenListsReadBackEqual)
{
    TempDir dir;
    std::vector<zv::_RawTpx3Pixel> events;
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        zv::_RawTpx3Pixel e{};
        e.index = rng() % 65536;
        // ToA stays below 2^40. Times 25 and with the four fraction bits of the FToA term it needs
        // at most 49 bits, so a double holds it exactly and the times below can be compared with
        // ASSERT_EQ.
        e.toa = (uint64_t(rng()) << 8) + rng() % 256;
        e.ftoa = rng() % 31;
        e.tot = 1 + rng() % 1023;
        e.overflow = 0;
        events.push_back(e);
    }
    for (const char* name : {"core.t3pa", "core.t3p"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        uint64_t row = 0;
        if (std::string(name).ends_with("t3pa")) {
            ASSERT_EQ(tpx3::writeT3paHeader(out), 0);
            ASSERT_EQ(tpx3::writeT3paRows(out, events.data(), events.size(), &row), 0);
        } else {
            ASSERT_EQ(tpx3::writeT3pRecords(out, events.data(), events.size()), 0);
        }
        // Closing writes out what the stream still buffers. Opened for reading before this, the
        // list could look cut short.
        std::fclose(out);
        Reader r;
        ASSERT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
        // 777 does not divide 5000, so the last of the seven batches is a partial one of 338
        // pixels.
        const Pixels got = r.readAll(777);
        ASSERT_EQ(got.size(), events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].index, uint32_t(events[i].index)) << i;
            ASSERT_EQ(got[i].value, float(events[i].tot)) << i;
            ASSERT_EQ(got[i].toa, double(events[i].toa) * 25.0 - double(events[i].ftoa) * 25.0 / 16.0) << i;
        }
    }
}

TEST(PixelFileElvask, LongFileInSmallBatchesEqualsTheLiteralReader)
{
    // Over two megabytes with junk words between the packets, so that packets straddle the
    // reader's internal refills; every shift table and both layouts.
    TempDir dir;
    std::mt19937 rng(11);
    // The step of 2 takes tables 0, 2 and 4, each with both tags.
    for (uint8_t shift = 0; shift < 5; shift += 2) {
        for (const char* tag : {"USB3", "QUAD"}) {
            SCOPED_TRACE(std::string(tag) + " shift " + std::to_string(shift));
            uint8_t header[16];
            tpx3::makeT3rHeader(std::string(tag) == "QUAD" ? tpx3::T3rLayout::Quad : tpx3::T3rLayout::Usb3, shift, 0xF,
                                header);
            header[1] = 1;  // the 8-byte layout of these readers
            Bytes file(header, header + 16);
            for (int i = 0; i < 300000; ++i) {
                // The first junk byte is at most 0xAF and so cannot pass for a packet header. The
                // other three may be anything, because the reader skips the word whole.
                if (rng() % 16 == 0)
                    add(file, {uint8_t(rng() % 0xB0), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
                add(file, pixelBytes(rng() % 256, rng() % 256, rng() % 16384, rng() % 1024, rng() % 16));
                // With the QUAD tag these random bytes also spread the hits over all four
                // channels, so indices run up to 262143.
                add(file, {uint8_t(rng()), uint8_t(rng())});
            }
            // Three bytes that begin like a packet. The reader must leave them unread, and the
            // position checked at the end is the file size less 3.
            add(file, {0xB1, 2, 3});
            const std::string path = dir.file("long.t3r");
            writeBytes(path, file);
            std::vector<literalt3r::Hit> want;
            ASSERT_TRUE(literalt3r::readElvask(path.c_str(), want, 1000, 200000));
            Reader r;
            // Both readers get the same range. The lower bound cuts into the first channel, and
            // the upper one into channel 3, which starts at 196608. Without the QUAD tag no index
            // reaches the upper bound.
            r.file.lowestMatrixIndex = 1000;
            r.file.matrixIndexLimit = 200000;
            ASSERT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
            const Pixels got = r.readAll(4999);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].index, want[i].index) << i;
                ASSERT_EQ(got[i].value, want[i].value) << i;
                ASSERT_EQ(got[i].toa, want[i].time) << i;
            }
            EXPECT_EQ(r.file.position, int64_t(file.size() - 3));
        }
    }
}

namespace {

// The ".t3pa" reader as it was, one fscanf a row: what the block reader must give.
struct ScanfHit {
    uint32_t index;
    float value;
    double toa;
};

// Sets cut when a row stopped the reading before six numbers were found, and leaves it false at a
// plain end of the file. If the file cannot be opened cut is not written, so the caller has to
// initialise it.
std::vector<ScanfHit> scanfT3pa(const std::string& path, bool* cut)
{
    std::vector<ScanfHit> out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return out;
    // The header is skipped as seven words, "Matrix Index" being two, so its line end does not
    // matter. A shorter header runs into the end of the file and leaves no rows.
    for (int word = 0; word < 7; ++word)
        if (std::fscanf(f, "%*s") == EOF)
            break;
    *cut = false;
    for (;;) {
        unsigned index = 0, matrixIndex = 0, tot = 0, ftoa = 0, overflow = 0;
        unsigned long long toa = 0;
        // Blanks in the format match any run of white space, line ends included, so rows are
        // groups of six numbers and not lines. The last one eats trailing blanks, so that a clean
        // end gives EOF on the next call.
        const int got = std::fscanf(f, "%u\t%u\t%llu\t%u\t%u\t%u\n", &index, &matrixIndex, &toa, &tot, &ftoa, &overflow);
        if (got != 6) {
            *cut = got != EOF;
            break;
        }
        // Both conditions are needed for the first drop: a row with ToT 0 and no overflow is kept,
        // as is one with an overflow and a ToT above 0.
        if ((tot == 0 && overflow != 0) || matrixIndex >= 65536)
            continue;
        out.push_back({matrixIndex, float(tot), double(toa) * 25.0 - double(ftoa) * 25.0 / 16.0});
    }
    std::fclose(f);
    return out;
}

// Reads the whole list with blocks of blockSize bytes in batches of batch rows.
Pixels blockT3pa(const std::string& path, size_t blockSize, size_t batch, uint64_t* badRow)
{
    Reader r;
    r.file.blockSize = blockSize;
    EXPECT_EQ(r.file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_T3PA), 0);
    Pixels got = r.readAll(batch);
    *badRow = r.file.badRow;
    return got;
}

// Reads one list with twelve pairings of block and batch size and holds each against the single
// fscanf result. Where a block ends or a batch stops must never show in the pixels.
void expectSameAsScanf(const std::string& path, const std::string& what)
{
    bool cut = false;
    const std::vector<ScanfHit> want = scanfT3pa(path, &cut);
    // 16 bytes are fewer than the header line, so tokens are split all the time. 61 shifts the
    // cuts from block to block, and the largest size takes a short list in one piece.
    for (size_t block : {size_t(16), size_t(61), size_t(4096), size_t(1) << 20}) {
        for (size_t batch : {size_t(1), size_t(7), size_t(100000)}) {
            uint64_t badRow = 0;
            const Pixels got = blockT3pa(path, block, batch, &badRow);
            ASSERT_EQ(got.size(), want.size()) << what << " block " << block << " batch " << batch;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].index, want[i].index) << what << " row " << i;
                ASSERT_EQ(got[i].value, want[i].value) << what << " row " << i;
                ASSERT_EQ(got[i].toa, want[i].toa) << what << " row " << i;
            }
            // badRow is 0 when every row parsed, so it must be set exactly when fscanf stopped
            // early.
            EXPECT_EQ(badRow != 0, cut) << what << " block " << block << " batch " << batch;
        }
    }
}

} // namespace

// The rows every writer and editor makes, and damaged ones, read exactly as fscanf read them,
// with blocks so small that rows and numbers are cut by their ends.
TEST(PixelFileT3pa, BlockReaderReadsWhatScanfRead)
{
    TempDir dir;
    const std::string head = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    // Two cases to trace: in "digits then letters" the overflow field reads 0 and stops at the x,
    // so the first row counts and the second is bad. In "signs and blanks" the index -1 wraps to
    // 4294967295 and is dropped as beyond the matrix.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain", head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7\t8\t0\n"},
        {"crlf", "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\r\n0\t1\t2\t3\t4\t0\r\n1\t5\t6\t7\t8\t0\r\n"},
        {"no last line end", head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7\t8\t0"},
        {"truncated last row", head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7"},
        {"truncated after a sign", head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7\t8\t-"},
        {"bad row in the middle", head + "0\t1\t2\t3\t4\t0\n1\t5\tx\t7\t8\t0\n2\t9\t10\t11\t0\t0\n"},
        {"signs and blanks", head + " +0 \t -1\t+2\v3\f4 0\n\n\n  1 5 6 7 8 0   \n"},
        {"sign alone", head + "0\t1\t2\t3\t4\t0\n1\t+ 5\t6\t7\t8\t0\n"},
        {"two signs", head + "0\t1\t2\t3\t4\t0\n1\t+-5\t6\t7\t8\t0\n"},
        {"huge numbers", head + "0\t4294967297\t18446744073709551615\t4294967301\t3\t0\n"
                                "1\t99999999999999999999999\t99999999999999999999\t-99999999999999999999\t1\t0\n"
                                "2\t-4294967295\t-1\t5\t4294967296\t0\n"},
        {"glued rows", head + "0\t1\t2\t3\t4\t0 1\t5\t6\t7\t8\t0\t2\t9\t10\t11\t0\t0\n"},
        {"digits then letters", head + "0\t1\t2\t3\t4\t0x5\t6\t7\t8\t9\t0\n"},
        {"overflow rows", head + "0\t1\t2\t0\t4\t1\n1\t5\t6\t0\t8\t0\n2\t7\t8\t9\t0\t3\n"},
        {"only the header", head},
        {"short header", "Index\tMatrix"},
        {"empty", ""},
        {"nul byte", head + "0\t1\t2\t3\t4\t0\n1\t5" + std::string(1, '\0') + "\t6\t7\t8\t0\n"},
        {"leading zeros", head + "000\t00001\t0000000000000000000000000002\t03\t04\t00\n"},
    };
    for (const auto& [what, text] : cases) {
        const std::string path = dir.file("case.t3pa");
        writeText(path, text);
        expectSameAsScanf(path, what);
    }
    // A bad row names its place among the data rows.
    writeText(dir.file("bad.t3pa"), head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7\t8\t0\n2\t9\tq\n3\t1\t2\t3\t4\t0\n");
    uint64_t badRow = 0;
    EXPECT_EQ(blockT3pa(dir.file("bad.t3pa"), 1 << 20, 100, &badRow).size(), 2u);
    // Rows are counted from 1 without the header, so the row that starts with index 2 is row 3.
    EXPECT_EQ(badRow, 3u);
    // The end is found with the last row: no batch of nothing follows.
    writeText(dir.file("two.t3pa"), head + "0\t1\t2\t3\t4\t0\n1\t5\t6\t7\t8\t0\n \r\n");
    Reader r;
    ASSERT_EQ(r.file.openFile(dir.file("two.t3pa").c_str(), Tpx3PixelFile::TPX3_FILE_NONE), 0);
    // Room for exactly the two rows. The reader has to look past the blank line after them to
    // raise the end flag in this call.
    Pixels p(2);
    EXPECT_EQ(r.file.loadPixelsFromT3pa(p.data(), 2), 2);
    EXPECT_TRUE(r.file.endOfFile);
    EXPECT_EQ(r.file.badRow, 0u);
}

// Random text from the characters a list is made of, with long numbers and long runs of
// blanks, read by both readers.
TEST(PixelFileT3pa, RandomTextReadsAsScanfReadIt)
{
    TempDir dir;
    std::mt19937 rng(4242);
    // Digits make up 40 of the 52 characters. A stray digit mostly just lengthens a number, while
    // a stray x or sign can end the list early, so both outcomes turn up.
    const char alphabet[] = "0123456789012345678901234567890123456789\t\t\t\t\n\n\r  +-x";
    for (int round = 0; round < 60; ++round) {
        std::string text = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
        const int rows = int(rng() % 400);
        for (int i = 0; i < rows; ++i) {
            if (rng() % 50 == 0) {
                // A run of up to 299 blanks can fill several of the 16- and 61-byte blocks,
                // leaving blocks without a single digit.
                text += std::string(rng() % 300, rng() % 2 ? ' ' : '\n');
                continue;
            }
            if (rng() % 40 == 0) {
                // No separator follows, so these digits join the index of the next row and may go
                // past 64 bits. If a run of blanks comes next they become a number of their own,
                // and every later field moves along by one.
                text += std::string(1 + rng() % 40, char('0' + rng() % 10));
                continue;
            }
            for (int k = 0; k < 6; ++k) {
                // The matrix index goes up to 69999, so some rows lie beyond the matrix and have
                // to be dropped by both readers.
                text += std::to_string(rng() % (k == 1 ? 70000 : 3000));
                text += k < 5 ? "\t" : "\n";
            }
            // Now and then a stray character that may or may not break the row.
            if (rng() % 200 == 0)
                text += alphabet[rng() % (sizeof alphabet - 1)];
        }
        const std::string path = dir.file("random.t3pa");
        writeText(path, text);
        expectSameAsScanf(path, "round " + std::to_string(round));
    }
}
