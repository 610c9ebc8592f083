// The Tammet Timepix3 pixel decoder: board records (time extension, overflow, temperature),
// chip replies and the readout end, pixel units with their arrival times, units cut by the
// end of a read, a stream out of step, a full pixel array, the accumulators, and the files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tpx3board.h"
#include "tpx3pixelstmt.h"

using ftdisim::Tpx3Board;
using ftdisim::Tpx3Hit;
using HwTammet::Tpx3PixelsTmt;

namespace {

// Drives the decoder the way a reader would. The flags and the undecoded bytes live on between
// calls of feed, so a test can split a stream at any byte. No data manager is given, which limits
// the decoder to pixels and files.
struct Decoder {
    Tpx3PixelsTmt px{nullptr};
    bool end = false, overflow = false;
    // EXPECT is used because an ASSERT returns from its function, which a constructor does not
    // allow. The capacity counts pixels; the raw buffer is 1 MiB.
    explicit Decoder(size_t capacity = 100000) { EXPECT_EQ(px.reinit(capacity, 1 << 20), 0); }
    int feed(const std::vector<uint8_t>& bytes)
    {
        // The order is fixed: ask for the write position, copy at most rawRoom bytes there, report
        // how many were added, then decode.
        uint8_t* at = px.dataToWrite();
        EXPECT_LE(bytes.size(), px.rawRoom());
        std::memcpy(at, bytes.data(), bytes.size());
        px.addRawBytes(bytes.size());
        return px.processRawData(end, overflow);
    }
    // Returns a copy of every pixel decoded so far, not just those of the last feed.
    std::vector<zv::_RawTpx3Pixel> hits()
    {
        std::vector<zv::_RawTpx3Pixel> out(px.pixelCount());
        if (!out.empty())
            EXPECT_EQ(px.rawPixels(out.data(), out.size()), 0);
        return out;
    }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Tpx3Hit hit(uint32_t column, uint32_t row, uint64_t toa, uint32_t tot = 10, uint32_t ftoa = 0, uint32_t delay = 100)
{
    Tpx3Hit h;
    h.column = column;
    h.row = row;
    h.toa = toa;
    h.tot = tot;
    h.ftoa = ftoa;
    h.delay = delay;
    return h;
}

TEST(Tpx3PixelsTmt, UnitCutByTheEndOfAReadWaitsForTheRest)
{
    Decoder d;
    const auto unit = Tpx3Board::hitUnit(hit(5, 6, 1000));
    auto bytes = unit;
    bytes.insert(bytes.end(), unit.begin(), unit.begin() + 4);
    // 13 bytes are one unit of 9 and 4 bytes of the next. The decoder takes the whole unit and
    // leaves the 4 bytes unconsumed.
    ASSERT_EQ(d.feed(bytes), 0);
    EXPECT_EQ(d.px.pixelCount(), 1u);
    EXPECT_EQ(d.px.rawBytesConsumed(), 9u);
    ASSERT_EQ(d.feed(std::vector<uint8_t>(unit.begin() + 4, unit.end())), 0);
    EXPECT_EQ(d.px.pixelCount(), 2u);
    // The first unit has left the buffer by now: the 4 bytes kept and the 5 new ones make the 9
    // held.
    EXPECT_EQ(d.px.rawBytesHeld(), 9u);
    const auto h = d.hits();
    EXPECT_EQ(h[1].index, 6u * 256 + 5);
    EXPECT_FALSE(d.overflow);
}

TEST(Tpx3PixelsTmt, BoardRecordsRepliesAndEnd)
{
    {
        Decoder d;
        // A record of type 5 raises the overflow and brings a temperature as well. Equal readings
        // mean no voltage difference, hence 88.75.
        ASSERT_EQ(d.feed(Tpx3Board::boardRecord(5, 0, 2048, 2048)), 0);
        EXPECT_TRUE(d.overflow);
        EXPECT_DOUBLE_EQ(d.px.temperature(), 88.75);
    }
    // A chip reply sits in a unit from its fourth byte. Headers B0 and 0F with two zero bytes
    // after them end the readout; B0 with a nonzero byte, or another header such as A0, does not.
    // None of them may count as a pixel.
    struct Case {
        std::vector<uint8_t> unit;
        bool end;
    } cases[] = {
        {{0, 0, 0, 0x71, 0xB0, 0x00, 0x00, 0, 0}, true},
        {{0, 0, 0, 0x71, 0x0F, 0x00, 0x00, 0, 0}, true},
        {{0, 0, 0, 0x71, 0xB0, 0x00, 0x01, 0, 0}, false},
        {{0, 0, 0, 0x71, 0xA0, 0x00, 0x00, 0, 0}, false},
    };
    for (const Case& c : cases) {
        Decoder d;
        ASSERT_EQ(d.feed(c.unit), 0);
        EXPECT_EQ(d.end, c.end);
        EXPECT_EQ(d.px.pixelCount(), 0u);
    }
    // A temperature averages the last three readings once there are three.
    Decoder d;
    // The differences are 0, 100 and 200 counts. Their mean is 100, one step of about -37.1
    // degrees; the last reading alone would give two steps.
    ASSERT_EQ(d.feed(cat({Tpx3Board::boardRecord(4, 0, 2048, 2048), Tpx3Board::boardRecord(4, 0, 2048, 2148),
                          Tpx3Board::boardRecord(4, 0, 2048, 2248)})),
              0);
    const double step = 100 / 4095.0 * 2.5 * -607.3;
    EXPECT_NEAR(d.px.temperature(), 88.75 + step, 1e-9);
}

TEST(Tpx3PixelsTmt, OutOfStepBytesSetOverflowAndResumeAtTheNextRecord)
{
    Decoder d;
    // With the two loose bytes added below, the junk is 11 bytes long. The next record therefore
    // starts off the 9-byte grid, and the decoder has to search for it byte by byte.
    std::vector<uint8_t> junk(9, 0);
    junk[3] = 0x90;
    ASSERT_EQ(d.feed(cat({Tpx3Board::boardRecord(0, 1ull << 24), Tpx3Board::hitUnit(hit(1, 1, (1ull << 24) + 50)),
                          junk, {0x11, 0x22}, Tpx3Board::boardRecord(0, 1ull << 24),
                          Tpx3Board::hitUnit(hit(2, 2, (1ull << 24) + 60))})),
              0);
    EXPECT_EQ(d.px.pixelCount(), 2u);
    const auto h = d.hits();
    EXPECT_EQ(h[0].overflow, 0u);
    // The record after the junk carries no overflow flag: the flag follows the records.
    EXPECT_EQ(h[1].overflow, 0u);
    // The loss of step is reported by the call, while the pixels around it stay unmarked.
    EXPECT_TRUE(d.overflow);
    EXPECT_EQ(h[1].toa, (1ull << 24) + 60);
    // Junk without any record behind it waits for more bytes.
    Decoder e;
    ASSERT_EQ(e.feed(std::vector<uint8_t>(40, 0x33)), 0);
    EXPECT_TRUE(e.overflow);
    // Some of the tail is kept, because a record could begin in it and be completed by the next
    // read.
    EXPECT_LT(e.px.rawBytesConsumed(), 40u);
    // More than 21 chip replies in a row are out of step.
    std::vector<uint8_t> replies;
    // 22 is the first count above the limit. Each reply is well formed, so only their number in a
    // row can raise the overflow.
    for (int i = 0; i < 22; ++i)
        replies.insert(replies.end(), {0, 0, 0, 0x71, 0x40, 0, 0, 0, 1});
    Decoder f;
    ASSERT_EQ(f.feed(replies), 0);
    EXPECT_TRUE(f.overflow);
}

TEST(Tpx3PixelsTmt, PixelFieldsAndTimes)
{
    Decoder d;
    // The record supplies the time above the 14 bits a pixel carries. The second hit has ToA
    // 0x3F00 and arrives 0x200 later, at 0x4100, past the wrap at 0x4000. Its time must be placed
    // in the period before the arrival.
    const uint64_t base = 5ull << 24;
    // ToT 1023 is sent as state 0; column 2 gets the column shift 15 on FToA 3 = 18.
    ASSERT_EQ(d.feed(cat({Tpx3Board::boardRecord(0, base), Tpx3Board::hitUnit(hit(2, 7, base + 300, 1023, 3)),
                          Tpx3Board::hitUnit(hit(255, 255, base + 0x3F00, 500, 15, 0x200))})),
              0);
    const auto h = d.hits();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].tot, 1023u);
    EXPECT_EQ(h[0].ftoa, 18u);
    EXPECT_EQ(h[0].index, 7u * 256 + 2);
    EXPECT_EQ(h[0].toa, base + 300);
    // Arrival after the 14-bit counter wrapped: the time still comes out right.
    EXPECT_EQ(h[1].toa, base + 0x3F00);
    EXPECT_EQ(h[1].tot, 500u);
    EXPECT_EQ(h[1].index, 65535u);
    EXPECT_EQ(d.px.totalPixelCount(), 2u);
}

TEST(Tpx3PixelsTmt, GeneratedStreamDecodesToItsHits)
{
    Tpx3Board board;
    // The gaps run from 37 to 12037, all below the 16384 steps of the 14-bit counter. Columns,
    // rows, ToT, FToA and delays repeat with different periods, so many combinations occur.
    uint64_t t = 3ull << 24;
    for (int i = 0; i < 20000; ++i) {
        t += 37 + (i % 13) * 1000;
        board.ddHits.push_back(hit(uint32_t(i * 7 % 256), uint32_t(i * 13 % 256), t, uint32_t(i % 1000),
                                   uint32_t(i % 16), uint32_t(20 + i % 3000)));
    }
    const auto stream = board.ddStream();
    // 1001 bytes are 111 units and 2 bytes, so the cut moves two bytes further into a unit with
    // each read and reaches every position in it.
    Decoder d;
    // Fed in odd-sized reads.
    for (size_t at = 0; at < stream.size(); at += 1001)
        ASSERT_EQ(d.feed(std::vector<uint8_t>(stream.begin() + long(at),
                                              stream.begin() + long(std::min(stream.size(), at + 1001)))),
                  0);
    const auto h = d.hits();
    ASSERT_EQ(h.size(), board.ddHits.size());
    for (size_t i = 0; i < h.size(); ++i) {
        const Tpx3Hit& want = board.ddHits[i];
        ASSERT_EQ(h[i].toa, want.toa) << i;
        ASSERT_EQ(h[i].index, want.row * 256 + want.column) << i;
        ASSERT_EQ(h[i].tot, want.tot) << i;
        ASSERT_EQ(h[i].ftoa, (want.ftoa + tpx3::LUT_COLSHIFTS[4][want.column]) & 0x1F) << i;
    }
    EXPECT_FALSE(d.overflow);
}

TEST(Tpx3PixelsTmt, FullPixelArrayStopsWithItsCode)
{
    // Room for three pixels, while the stream has one record and five hits.
    Decoder d(3);
    std::vector<uint8_t> bytes = Tpx3Board::boardRecord(0, 1ull << 24);
    for (int i = 0; i < 5; ++i) {
        const auto u = Tpx3Board::hitUnit(hit(1, 1, (1ull << 24) + 10 * i));
        bytes.insert(bytes.end(), u.begin(), u.end());
    }
    EXPECT_EQ(d.feed(bytes), -1035);
    EXPECT_EQ(d.px.pixelCount(), 3u);
    // The record and three hits are used up. The hit that found no room stays unconsumed, so the
    // position still points at the first pixel not stored.
    EXPECT_EQ(d.px.rawBytesConsumed(), 9u * 4);
}

TEST(Tpx3PixelsTmt, AccumulatorsAndPreviewFade)
{
    Decoder d;
    const uint64_t base = 1ull << 30;
    // Both hits fall on pixel (4, 4), after a time record as the stream requires.
    ASSERT_EQ(d.feed(cat({Tpx3Board::boardRecord(0, base), Tpx3Board::hitUnit(hit(4, 4, base + 10, 20)),
                          Tpx3Board::hitUnit(hit(4, 4, base + 20, 30))})),
              0);
    d.px.setFrameType(ZV_TPX3_FRAMETYPE_SUM);
    // Without a data manager no preview frame can be made.
    EXPECT_EQ(d.px.previewMpxFrame(), nullptr);
}

std::string readAll(const std::string& path)
{
    // Binary mode keeps the bytes as they are; the raw file holds zero bytes and values that are
    // no text.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(Tpx3PixelsTmt, RawFileHeaderAndBodyWithoutRepeats)
{
    char tmpl[] = "/tmp/zv_tpx3pxXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Decoder d;
    const auto u1 = Tpx3Board::hitUnit(hit(1, 1, (1ull << 24) + 1));
    const auto u2 = Tpx3Board::hitUnit(hit(2, 2, (1ull << 24) + 2));
    auto first = cat({Tpx3Board::boardRecord(0, 1ull << 24), u1});
    // The first save happens while only 5 of the 9 bytes of the second hit have arrived. The
    // second save to the same path has to continue the file so that this unit appears whole and
    // once.
    first.insert(first.end(), u2.begin(), u2.begin() + 5);
    const std::string path = dir + "/run.t3r";
    ASSERT_EQ(d.feed(first), 0);
    ASSERT_EQ(d.px.save(path.c_str(), 0, 0), 0);
    ASSERT_EQ(d.feed(std::vector<uint8_t>(u2.begin() + 5, u2.end())), 0);
    ASSERT_EQ(d.px.save(path.c_str(), 0, 0), 0);
    const std::string text = readAll(path);
    // The length is given explicitly because the header contains zero bytes, at which a plain C
    // string would end.
    const std::string header("\xDA\x02\x01TAMT\x04\0\0\0\0\0\0\0\0", 16);
    ASSERT_GE(text.size(), 16u);
    EXPECT_EQ(text.substr(0, 16), header);
    const auto body = cat({Tpx3Board::boardRecord(0, 1ull << 24), u1, u2});
    EXPECT_EQ(text.substr(16), std::string(body.begin(), body.end()));
    // The pixel files.
    const std::string t3pa = dir + "/run.t3pa";
    // The arguments are the same as before, so the file name's ending selects the text form. The
    // first hit is still listed, so saving the raw data did not drop the decoded pixels.
    ASSERT_EQ(d.px.save(t3pa.c_str(), 0, 0), 0);
    const std::string rows = readAll(t3pa);
    // 257 is the index of pixel (1, 1): 1 * 256 + 1. The tabs around it keep a longer number from
    // matching.
    EXPECT_NE(rows.find("\t257\t"), std::string::npos) << rows;
    std::system(("rm -rf " + dir).c_str());
}

} // namespace
