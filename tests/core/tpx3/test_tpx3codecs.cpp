// The shared Timepix3 codecs: decoding tables, packet fields, the raw-file header, the four
// raw body layouts, the raw-file reader, the pixel-file writers and the side-file writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "infofile.h"
#include "tpx3packet.h"
#include "tpx3pixelfile.h"
#include "tpx3testutil.h"
#include "typedvalues.h"
#include "zverrors.h"

using namespace tpx3test;

namespace {

// A metadata item for the side-file writer, independent of the core's own class.
class Item : public zv::IMetaData {
public:
    // Copies the bytes, so the source need not outlive the item. A null pointer with size 0 is
    // allowed and gives an empty value.
    Item(std::string name, std::string desc, uint8_t type, const void* bytes, size_t size)
        : n(std::move(name)), d(std::move(desc)), t(type), v(static_cast<const uint8_t*>(bytes),
                                                               static_cast<const uint8_t*>(bytes) + size)
    {
    }
    const char* name() const override { return n.c_str(); }
    const char* desc() const override { return d.c_str(); }
    uint8_t type() const override { return t; }
    uint64_t size() const override { return v.size(); }
    // An empty item answers null rather than whatever an empty vector's data() returns. The
    // const_cast is there because the interface hands out a plain void pointer from a const
    // method.
    void* data() const override { return v.empty() ? nullptr : const_cast<uint8_t*>(v.data()); }
    void copy(const zv::IMetaData*) override {}

private:
    std::string n, d;
    uint8_t t;
    std::vector<uint8_t> v;
};

std::vector<zv::_RawTpx3Pixel> decodeAll(const tpx3::T3rHeader& header, const std::vector<uint8_t>& body)
{
    tpx3::T3rDecoder decoder(header);
    // One slot per body byte is more than enough, since an event takes at least 6 bytes in each
    // layout; the extra slot keeps the buffer non-empty for an empty body. Capacity therefore
    // never cuts a decode short here.
    std::vector<zv::_RawTpx3Pixel> out(body.size() + 1);
    size_t used = 0;
    const size_t n = decoder.decode(body.data(), body.size(), out.data(), out.size(), &used);
    out.resize(n);
    return out;
}

// The same body handed over one byte at a time, the unused rest carried along as a reader does.
std::vector<zv::_RawTpx3Pixel> decodeByteByByte(const tpx3::T3rHeader& header, const std::vector<uint8_t>& body)
{
    // One decoder serves the whole body, because time registers and markers seen in earlier calls
    // must still apply to later pixels.
    tpx3::T3rDecoder decoder(header);
    std::vector<zv::_RawTpx3Pixel> out;
    std::vector<uint8_t> pending;
    for (uint8_t byte : body) {
        pending.push_back(byte);
        zv::_RawTpx3Pixel events[4];
        size_t used = 0;
        const size_t n = decoder.decode(pending.data(), pending.size(), events, 4, &used);
        out.insert(out.end(), events, events + n);
        // Only the bytes the decoder reports as used are dropped. An incomplete unit has to stay
        // at the front of pending until its last byte arrives, or the following units would be
        // read out of step.
        pending.erase(pending.begin(), pending.begin() + long(used));
    }
    return out;
}

// Goes through both the header writer and the parser, so the decoder tests run on a header as a
// file would deliver it. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
tpx3::T3rHeader headerOf(tpx3::T3rLayout layout, uint8_t colShift, uint32_t mask = 0)
{
    uint8_t bytes[16];
    tpx3::makeT3rHeader(layout, colShift, mask, bytes);
    tpx3::T3rHeader h;
    EXPECT_EQ(tpx3::parseT3rHeader(bytes, 16, &h, nullptr), 0);
    return h;
}

// The values after decoding: toa is the full extended time in binary, tot the count rather than
// the register code, and ftoa already includes the column shift, as in 3 + 14 = 17.
struct Expected {
    uint32_t index;
    uint64_t toa;
    uint32_t overflow;
    uint32_t ftoa;
    uint32_t tot;
};

void expectEvents(const std::vector<zv::_RawTpx3Pixel>& got, const std::vector<Expected>& want)
{
    // Stops this helper before the loop could index past a shorter result. The calling test still
    // goes on after it, so a second comparison there is reported as well.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(uint32_t(got[i].index), want[i].index);
        EXPECT_EQ(uint64_t(got[i].toa), want[i].toa);
        EXPECT_EQ(uint32_t(got[i].overflow), want[i].overflow);
        EXPECT_EQ(uint32_t(got[i].ftoa), want[i].ftoa);
        EXPECT_EQ(uint32_t(got[i].tot), want[i].tot);
    }
}

// Takes ints so that character literals and hex values mix in one list without narrowing errors;
// each value keeps its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> b;
    for (int v : list)
        b.push_back(uint8_t(v));
    return b;
}

} // namespace

TEST(Tpx3Tables, GrayToaTableInvertsGrayCode)
{
    // The position is the Gray code and the entry its binary value: code 4 (binary 100) stands for
    // 7 (binary 111).
    const std::vector<uint16_t> first = {0, 1, 3, 2, 7, 6, 4, 5};
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(tpx3::LUT_TOA[i], first[i]) << i;
    // Covers all 14-bit ToA values in the other direction, by encoding and decoding back. ASSERT
    // ends the test at the first mismatch instead of printing up to 16384 of them.
    for (uint32_t v = 0; v < 16384; ++v)
        ASSERT_EQ(tpx3::decodeToa(grayCode(v)), v) << v;
}

TEST(Tpx3Tables, TotTableCountsShiftRegisterSteps)
{
    const std::vector<uint16_t> first = {0, 77, 78, 154, 79, 231, 155, 10};
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(tpx3::LUT_TOT[i], first[i]) << i;
    // Counting starts from the all-ones state, so 0x3FF means 0 and one step later 0x3FE means 1.
    // Code 0 is special: its table entry is 0, as the list above shows, yet decodeTot must answer
    // 1023.
    EXPECT_EQ(tpx3::decodeTot(0x3FF), 0u);
    EXPECT_EQ(tpx3::decodeTot(0x3FE), 1u);
    EXPECT_EQ(tpx3::decodeTot(0), 1023u);  // the counter ran over
    // Every non-zero state is reached exactly once in a period of 1023 counts.
    std::set<uint16_t> counts(tpx3::LUT_TOT.begin() + 1, tpx3::LUT_TOT.end());
    // Entry 0 is left out because no count leads to it. 1023 distinct unsigned values with 1022 as
    // the largest can only be the numbers 0 to 1022, so together the two checks prove that none is
    // missing or doubled.
    EXPECT_EQ(counts.size(), 1023u);
    EXPECT_EQ(*counts.rbegin(), 1022);
}

TEST(Tpx3Tables, ColumnShiftTables)
{
    struct Case {
        uint32_t index;
        std::vector<uint8_t> first;
    };
    // Columns share a shift in pairs. With k = column / 2, the listed values follow (16 - k * 2^(4
    // - index)) mod 16: table 2, column 6 has k = 3 and gives 16 - 3 * 4 = 4.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 8, 8, 0, 0, 8, 8}},
        {2, {0, 0, 12, 12, 8, 8, 4, 4}},
        {3, {0, 0, 14, 14, 12, 12, 10, 10}},
        {4, {0, 0, 15, 15, 14, 14, 13, 13}},
    };
    for (const Case& c : cases)
        for (uint32_t col = 0; col < c.first.size(); ++col)
            EXPECT_EQ(tpx3::colShift(c.index, col), c.first[col]) << "table " << c.index << " column " << col;
    // The last column shows that the pattern repeats every 32 columns: k is 127, which is 15
    // modulo 16, and 16 - 15 leaves 1.
    EXPECT_EQ(tpx3::colShift(4, 255), 1u);
    EXPECT_EQ(tpx3::colShift(4, 0), 0u);
    EXPECT_EQ(tpx3::colShift(4, 1), 0u);
    EXPECT_EQ(tpx3::colShift(5, 2), 0u);  // beyond the tables: no correction
}

TEST(Tpx3Packet, FieldsAtTheirBits)
{
    struct Case {
        uint32_t column, row, toa, totCode, ftoa;
    };
    // The rows take each field to both ends of its range, and the ToT codes 0x155 and 0x2AA
    // alternate their bits, so a field read one bit off or cut short shows up.
    const std::vector<Case> cases = {
        {0, 0, 0, 0x3FF, 0}, {1, 2, 1, 0x3FE, 1}, {255, 255, 16383, 0x155, 15}, {128, 3, 8192, 0x2AA, 7}, {37, 200, 777, 0x001, 9},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> p = pixelPacket(c.column, c.row, grayCode(c.toa), c.totCode, c.ftoa);
        SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
        EXPECT_TRUE(tpx3::isPixelHeader(p[0]));
        // Shift index 0 adds nothing to the fine time, so ftoa comes back exactly as packed. The
        // packet carries the ToA in Gray code, while the decoded field is binary.
        const tpx3::PixelPacket d = tpx3::decodePixelPacket(p.data(), 0);
        EXPECT_EQ(d.column, c.column);
        EXPECT_EQ(d.row, c.row);
        EXPECT_EQ(d.toa, c.toa);
        EXPECT_EQ(d.tot, tpx3::decodeTot(c.totCode));
        EXPECT_EQ(d.ftoa, c.ftoa);
    }
    // B0 00 00 00 00 00: pixel 0, 0 with ToA 0.
    const uint8_t zero[6] = {0xB0, 0, 0, 0, 0, 0};
    // Even with shift table 4 the fine time stays 0, because column 0 has a shift of 0 in that
    // table.
    const tpx3::PixelPacket z = tpx3::decodePixelPacket(zero, 4);
    EXPECT_EQ(z.column, 0u);
    EXPECT_EQ(z.row, 0u);
    EXPECT_EQ(z.toa, 0u);
    EXPECT_EQ(z.ftoa, 0u);
}

TEST(T3rHeader, BytesPerTag)
{
    struct Case {
        tpx3::T3rLayout layout;
        uint8_t colShift;
        uint32_t mask;
        std::vector<uint8_t> want;
    };
    // Byte 0 is the 0xDA mark, byte 1 the version, byte 2 the header kind, bytes 3 to 6 the tag,
    // byte 7 the column shift index and byte 8 the channel mask. The rest is zero. Usb3 is written
    // with version 1, the other three with version 2.
    const std::vector<Case> cases = {
        {tpx3::T3rLayout::Tamt, 4, 0, bytes({0xDA, 2, 1, 'T', 'A', 'M', 'T', 4, 0, 0, 0, 0, 0, 0, 0, 0})},
        {tpx3::T3rLayout::Kavl, 0, 0, bytes({0xDA, 2, 1, 'K', 'A', 'V', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {tpx3::T3rLayout::Usb3, 3, 0, bytes({0xDA, 1, 1, 'U', 'S', 'B', '3', 3, 0, 0, 0, 0, 0, 0, 0, 0})},
        {tpx3::T3rLayout::Quad, 4, 0x0B, bytes({0xDA, 2, 1, 'Q', 'U', 'A', 'D', 4, 0x0B, 0, 0, 0, 0, 0, 0, 0})},
    };
    TempDir dir;
    for (const Case& c : cases) {
        uint8_t out[16];
        tpx3::makeT3rHeader(c.layout, c.colShift, c.mask, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), c.want) << tpx3::t3rTag(c.layout);

        const std::string path = dir.file("h.t3r");
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The file writer has to produce the same 16 bytes as makeT3rHeader. The file is closed
        // before it is read back, since buffered bytes may not be on disk until then.
        EXPECT_EQ(tpx3::writeT3rHeader(f, c.layout, c.colShift, c.mask), 0);
        std::fclose(f);
        EXPECT_EQ(readBytes(path), c.want);

        tpx3::T3rHeader h;
        ASSERT_EQ(tpx3::parseT3rHeader(c.want.data(), c.want.size(), &h, nullptr), 0);
        EXPECT_EQ(h.layout, c.layout);
        EXPECT_EQ(h.colShiftIndex, c.colShift);
        // The mask has a meaning for the Quad layout only; a header of another layout must parse
        // to mask 0.
        EXPECT_EQ(h.channelMask, c.layout == tpx3::T3rLayout::Quad ? c.mask : 0u);
    }
    // A null file is reported as a failed write instead of being passed on to the C library.
    EXPECT_EQ(tpx3::writeT3rHeader(nullptr, tpx3::T3rLayout::Usb3, 4, 0), ZV_ERR_WRITE_FILE);
}

TEST(T3rHeader, TagDecidesLayoutBeforeVersion)
{
    struct Case {
        std::vector<uint8_t> header;
        int rc;
        tpx3::T3rLayout layout;
        std::string error;
    };
    // A known tag wins over the version: USB3 with version 2 is still Usb3, although version 2
    // alone would mean Kavl. Rows that expect an error name a layout only to fill the field, as it
    // is compared just for rc 0.
    const std::vector<Case> cases = {
        // Files of the 9-byte and 8-byte readouts carry version 2 like the 6-byte one.
        {bytes({0xDA, 2, 1, 'T', 'A', 'M', 'T', 4, 0, 0, 0, 0, 0, 0, 0, 0}), 0, tpx3::T3rLayout::Tamt, ""},
        {bytes({0xDA, 2, 1, 'Q', 'U', 'A', 'D', 4, 0xF, 0, 0, 0, 0, 0, 0, 0}), 0, tpx3::T3rLayout::Quad, ""},
        {bytes({0xDA, 2, 1, 'U', 'S', 'B', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0}), 0, tpx3::T3rLayout::Usb3, ""},
        // Unknown tags fall back to the version.
        {bytes({0xDA, 1, 1, 'X', 'X', 'X', 'X', 4, 0, 0, 0, 0, 0, 0, 0, 0}), 0, tpx3::T3rLayout::Usb3, ""},
        {bytes({0xDA, 2, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}), 0, tpx3::T3rLayout::Kavl, ""},
        {bytes({0xDA, 3, 1, 'X', 'X', 'X', 'X', 4, 0, 0, 0, 0, 0, 0, 0, 0}), ZV_ERR_FILE_FORMAT, tpx3::T3rLayout::Usb3,
         "Unknown raw Timepix3 layout (version 3)"},
        {bytes({0xDB, 1, 1, 'U', 'S', 'B', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0}), ZV_ERR_FILE_FORMAT, tpx3::T3rLayout::Usb3,
         "Not a raw Timepix3 file (first byte 219, expected 218)"},
        {bytes({0xDA, 1, 2, 'U', 'S', 'B', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0}), ZV_ERR_FILE_FORMAT, tpx3::T3rLayout::Usb3,
         "Unknown raw Timepix3 header kind 2"},
        {bytes({0xDA, 1, 1, 'U', 'S', 'B', '3', 5, 0, 0, 0, 0, 0, 0, 0, 0}), ZV_ERR_FILE_FORMAT, tpx3::T3rLayout::Usb3,
         "Invalid column shift index 5 in raw Timepix3 header"},
        {bytes({0xDA, 1, 1, 'U', 'S', 'B'}), ZV_ERR_FILE_FORMAT, tpx3::T3rLayout::Usb3,
         "Raw Timepix3 header is shorter than 16 bytes"},
    };
    for (const Case& c : cases) {
        tpx3::T3rHeader h;
        std::string error;
        EXPECT_EQ(tpx3::parseT3rHeader(c.header.data(), c.header.size(), &h, &error), c.rc) << c.error;
        // Compared for successful rows too, so parsing a valid header must leave the error text
        // empty.
        EXPECT_EQ(error, c.error);
        if (c.rc == 0) {
            EXPECT_EQ(h.layout, c.layout);
        }
    }
}

TEST(T3rDecoder, Usb3UnitsSkipWordsWithoutPixelHeader)
{
    // A unit is a 6-byte pixel packet and two bytes that extend the ToA: the first goes in from
    // bit 22, the second from bit 14, above the packet's own 14 bits. A word that does not start
    // with a pixel header is passed over 4 bytes at a time.
    std::vector<uint8_t> body;
    append(body, bytes({0xFF, 0xFF, 0x00, 0xFF}));                       // filler word
    append(body, pixelPacket(5, 9, grayCode(1234), 0x3FE, 3));
    append(body, bytes({0x12, 0x34}));
    append(body, bytes({0x71, 0, 0, 0, 0x50, 0, 0, 0}));                 // two words of a reply
    append(body, pixelPacket(255, 255, grayCode(0), 0, 15));
    append(body, bytes({0xFF, 0x03}));
    const tpx3::T3rHeader h = headerOf(tpx3::T3rLayout::Usb3, 4);
    const std::vector<Expected> want = {
        {9 * 256 + 5, (0x12ull << 22) | (0x34ull << 14) | 1234, 0, 3 + 14, 1},
        {255 * 256 + 255, (0xFFull << 22) | (0x03ull << 14), 0, 15 + 1, 1023},
    };
    // Both ways of feeding must agree: whether a word is skipped may not depend on where a buffer
    // happens to end. The shifts added from table 4 are 14 for column 5 and 1 for column 255.
    expectEvents(decodeAll(h, body), want);
    expectEvents(decodeByteByByte(h, body), want);
    tpx3::T3rDecoder decoder(h);
    std::vector<zv::_RawTpx3Pixel> out(4);
    size_t used = 0;
    decoder.decode(body.data(), body.size(), out.data(), out.size(), &used);
    // Skipped words count as used, otherwise a reader would offer the same filler again without
    // end. The skipped total is 4 bytes of filler plus 8 of the reply, which makes 12.
    EXPECT_EQ(used, body.size());
    EXPECT_EQ(decoder.skippedBytes(), 12u);
}

TEST(T3rDecoder, QuadUnitsNumberChipsByChannelsInUse)
{
    // The seventh byte of a unit holds the channel in its top two bits and ToA bits from 22 up in
    // the other six: 0xC1 is binary 11 000001, so channel 3 and 1 << 22. The eighth byte starts at
    // ToA bit 14.
    std::vector<uint8_t> body;
    append(body, pixelPacket(1, 2, grayCode(10), 0x3FE, 0));
    append(body, bytes({0xC1, 0x00}));  // channel 3, ToA bit 22
    append(body, pixelPacket(1, 2, grayCode(10), 0x3FE, 0));
    append(body, bytes({0x80, 0x01}));  // channel 2
    // Channels 0, 2 and 3 in use: channel 3 is the third chip, channel 2 the second.
    expectEvents(decodeAll(headerOf(tpx3::T3rLayout::Quad, 0, 0x0D), body),
                 {{2 * 65536 + 2 * 256 + 1, (1ull << 22) | 10, 0, 0, 1},
                  {1 * 65536 + 2 * 256 + 1, (1ull << 14) | 10, 0, 0, 1}});
    // All four in use: the channel is the chip.
    expectEvents(decodeAll(headerOf(tpx3::T3rLayout::Quad, 0, 0x0F), body),
                 {{3 * 65536 + 2 * 256 + 1, (1ull << 22) | 10, 0, 0, 1},
                  {2 * 65536 + 2 * 256 + 1, (1ull << 14) | 10, 0, 0, 1}});
}

TEST(T3rDecoder, KavlExtensionPacketsExtendTheToa)
{
    // Units are 6 bytes without extra time bytes; the upper time comes from extension packets,
    // whose last two bytes hold E with the high byte first. The second E is below the low part of
    // the register, so the register moves on to 0x2010 rather than back. The control packets and
    // markers must yield no events.
    std::vector<uint8_t> body;
    append(body, bytes({0xAA, 0xBB, 0xCC, 0, 0x10, 0x20}));  // E 0x1020: register 0x1020
    append(body, bytes({0xAA, 0xBB, 0xCC, 0, 0x00, 0x10}));  // E 0x0010 < 0x020: register 0x2010
    append(body, bytes({0x71, 0xB0, 0, 0, 0, 0}));           // control packets
    append(body, bytes({0x44, 1, 2, 3, 4, 5}));
    append(body, bytes({0x61, 0x0A, 0x0B, 0, 0, 0}));        // markers
    append(body, bytes({0x74, 0x74, 0, 0, 0, 0}));
    append(body, bytes({0x75, 0x75, 0, 0, 0, 0}));
    append(body, pixelPacket(2, 3, grayCode(0x2001), 0x3FE, 4));       // late ToA of an even register
    append(body, pixelPacket(2, 3, grayCode(5), 0x3FF, 4, 0x9));       // header nibble is not tested
    // Two register steps make one ToA period of 16384, so the lowest register bit is dropped:
    // 0x2010 >> 1 is 0x1008. An even register marks the first half of a period, so ToA 0x2001,
    // from the second half, belongs to the period before and loses 16384.
    const uint64_t base = (0x2010ull >> 1) * 16384;
    const std::vector<Expected> want = {
        {3 * 256 + 2, base + 0x2001 - 16384, 0, 4, 1},
        {3 * 256 + 2, base + 5, 0, 4, 0},
    };
    const tpx3::T3rHeader h = headerOf(tpx3::T3rLayout::Kavl, 0);
    expectEvents(decodeAll(h, body), want);
    expectEvents(decodeByteByByte(h, body), want);

    // Checks the register by itself, in the same order as the packets above. Swapping the two
    // calls would give another value, since each E is judged against the register left by the one
    // before.
    tpx3::KavlTimeExt ext;
    ext.extend(0x1020);
    ext.extend(0x0010);
    EXPECT_EQ(ext.x, 0x2010u);
    EXPECT_EQ(tpx3::KavlTimeExt{}.toa(0x2001), 0x2001u);  // a zero register subtracts nothing
}

TEST(T3rDecoder, TamtMarkersCarryTimeAndOverflow)
{
    // A unit is 9 bytes: 3 time bytes and a 6-byte packet. In a marker the packet part starts
    // 0x55, overflow flag, 0xAA, and the time bytes then carry bits 24 to 47. Before a pixel they
    // carry bits 0 to 23, high byte first.
    std::vector<uint8_t> body;
    append(body, bytes({0x01, 0x02, 0x03, 0x55, 0x01, 0xAA, 0, 0, 0}));   // marker, overflow on
    append(body, bytes({0x00, 0xC0, 0x05}));                               // T: bits 14-23 0x03, low 5
    append(body, pixelPacket(2, 3, grayCode(7), 0x3FE, 3));                // ToA 7 > 5: wrapped
    append(body, bytes({0x07, 0xFF, 0x08, 0x55, 0x04, 0xAA, 0x08, 0, 0})); // temperature reading
    append(body, bytes({0, 0, 0, 0x71, 0xB0, 0, 0, 0, 0}));                // chip reply
    append(body, bytes({0x00, 0x00, 0x10}));
    append(body, pixelPacket(4, 1, grayCode(5), 0x3FF, 0));
    // This 9-byte unit and the two bytes after it fit no pattern, so the decoder has to find its
    // way back to the next marker 11 bytes on, and yield no event from them.
    append(body, bytes({0, 0, 0, 0x90, 0, 0, 0, 0, 0}));                   // out of step
    append(body, bytes({0x12, 0x34}));
    append(body, bytes({0x00, 0x00, 0x01, 0x55, 0x00, 0xAA, 0, 0, 0}));   // marker: bits 24-47 = 1
    append(body, bytes({0x00, 0x40, 0x00}));
    append(body, pixelPacket(0, 0, grayCode(0x100), 0x3FE, 0));
    // The first pixel has T = 0x00C005, so bits 14 and up give 0xC000. Its ToA 7 is greater than
    // the low part 5, so it was taken before the counter wrapped, and 16384 comes off.
    const uint64_t m = 0x010203ull << 24;
    // The second event still uses m, as the temperature reading must not replace the time, but its
    // overflow is back to 0. In the third, ToA 0x100 is greater than the low part 0, so the 0x4000
    // is taken off again and (1 << 24) + 0x100 remains.
    const std::vector<Expected> want = {
        {3 * 256 + 2, (m | 0xC000 | 7) - 16384, 1, 3 + 15, 1},
        {1 * 256 + 4, m | 5, 0, 0 + 14, 0},
        {0, ((1ull << 24) | 0x4000 | 0x100) - 16384, 0, 0, 1},
    };
    const tpx3::T3rHeader h = headerOf(tpx3::T3rLayout::Tamt, 4);
    expectEvents(decodeAll(h, body), want);
    // Here the search for the next marker has to work with only part of it in the buffer, and the
    // marker's time must last from one decode call to the next.
    expectEvents(decodeByteByByte(h, body), want);
}

TEST(T3rDecoder, StopsAtCapacityAndResumes)
{
    // Five units of 8 bytes, one for each of the columns 0 to 4 in row 0, so the pixel index
    // equals the unit number.
    std::vector<uint8_t> body;
    for (uint32_t i = 0; i < 5; ++i) {
        append(body, pixelPacket(i, 0, grayCode(i), 0x3FE, 0));
        append(body, bytes({0, 0}));
    }
    tpx3::T3rDecoder decoder(headerOf(tpx3::T3rLayout::Usb3, 0));
    zv::_RawTpx3Pixel out[2];
    size_t used = 0;
    // A full output buffer must stop the decoder right behind the last event delivered: 2 events
    // use 2 * 8 = 16 bytes. The next call starts there and gives pixels 2 and 3, so nothing is
    // lost or repeated.
    EXPECT_EQ(decoder.decode(body.data(), body.size(), out, 2, &used), 2u);
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(decoder.decode(body.data() + used, body.size() - used, out, 2, &used), 2u);
    EXPECT_EQ(uint32_t(out[1].index), 3u);
    EXPECT_EQ(decoder.decode(body.data(), 7, out, 2, &used), 0u);  // less than a unit
    // Nothing is consumed from an incomplete unit, which lets the caller offer it again with more
    // bytes behind it.
    EXPECT_EQ(used, 0u);
}

TEST(T3rReader, ReadsBatchesToTheEnd)
{
    TempDir dir;
    std::vector<uint8_t> file(16);
    tpx3::makeT3rHeader(tpx3::T3rLayout::Kavl, 0, 0, file.data());
    for (uint32_t i = 0; i < 5; ++i)
        append(file, pixelPacket(i, i, grayCode(i), 0x3FE, 1));
    append(file, bytes({0xB0, 1, 2, 3, 4}));  // a unit cut off by the end of the file
    writeBytes(dir.file("a.t3r"), file);

    tpx3::T3rReader reader;
    ASSERT_EQ(reader.open(dir.file("a.t3r").c_str()), 0) << reader.lastError();
    EXPECT_EQ(reader.header().layout, tpx3::T3rLayout::Kavl);
    std::vector<uint32_t> indices;
    zv::_RawTpx3Pixel out[2];
    int batches = 0;
    // atEnd() turns true through reading, so a batch may be empty without being an error; hence
    // the check for n >= 0. The limit on batches keeps the test from hanging if the end were never
    // reported.
    while (!reader.atEnd()) {
        const int64_t n = reader.read(out, 2);
        ASSERT_GE(n, 0);
        for (int64_t i = 0; i < n; ++i)
            indices.push_back(uint32_t(out[i].index));
        ASSERT_LT(++batches, 10);
    }
    // Pixel i lies in column i of row i, so its index is 257 * i. The cut-off unit at the end adds
    // no event and causes no error.
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 257, 514, 771, 1028}));
    // Reading on after the end keeps answering 0, not an error code.
    EXPECT_EQ(reader.read(out, 2), 0);

    // Only a header: the first batch is empty and ends the file.
    writeBytes(dir.file("h.t3r"), std::vector<uint8_t>(file.begin(), file.begin() + 16));
    // The same reader is opened again after reaching the end of another file, so open() has to
    // start afresh.
    ASSERT_EQ(reader.open(dir.file("h.t3r").c_str()), 0);
    EXPECT_EQ(reader.read(out, 2), 0);
    EXPECT_TRUE(reader.atEnd());
}

TEST(T3rReader, RefusesWhatIsNotARawFile)
{
    TempDir dir;
    writeBytes(dir.file("short.t3r"), bytes({0xDA, 1, 1, 'U', 'S', 'B', '3'}));
    writeBytes(dir.file("bad.t3r"), bytes({0, 1, 1, 'U', 'S', 'B', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    struct Case {
        std::string path;
        int rc;
        std::string error;
    };
    // When the header itself is refused, the reader passes on the parser's message and adds the
    // path in parentheses; the other two messages name the path within the sentence.
    const std::vector<Case> cases = {
        {dir.file("missing.t3r"), ZV_ERR_OPEN_FILE, "Cannot open raw Timepix3 file " + dir.file("missing.t3r")},
        {dir.file("short.t3r"), ZV_ERR_READ_FILE, "Raw Timepix3 file " + dir.file("short.t3r") + " is shorter than its header"},
        {dir.file("bad.t3r"), ZV_ERR_FILE_FORMAT,
         "Not a raw Timepix3 file (first byte 0, expected 218) (" + dir.file("bad.t3r") + ")"},
    };
    for (const Case& c : cases) {
        tpx3::T3rReader reader;
        EXPECT_EQ(reader.open(c.path.c_str()), c.rc);
        EXPECT_EQ(reader.lastError(), c.error);
        zv::_RawTpx3Pixel out[1];
        // After a failed open, read() must return an error. An answer of 0 would look like a file
        // that simply has no events.
        EXPECT_EQ(reader.read(out, 1), ZV_ERR_INVALID_ARG);
    }
}

TEST(Tpx3Filler, RemovesFillerWordsOnly)
{
    // In words of 4 bytes, filler has 0xFF as its first, second and fourth byte, whatever the
    // third is. FF FF 00 00 therefore stays, and so does the 2-byte rest that makes no whole word.
    std::vector<uint8_t> data = bytes({0xFF, 0xFF, 0x00, 0xFF, 0xB1, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0x12, 0xFF,
                                       0xFF, 0xFF, 0x00, 0x00, 0xAA, 0xBB});
    // The data is closed up in place and the return value is the new length, here 18 - 2 * 4 = 10.
    // Bytes behind it mean nothing, hence the resize before comparing.
    const size_t kept = tpx3::removeFillerWords(data.data(), data.size());
    data.resize(kept);
    EXPECT_EQ(data, bytes({0xB1, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0x00, 0x00, 0xAA, 0xBB}));
}

TEST(Tpx3PixelFile, RowsAndRecordsExactly)
{
    const zv::_RawTpx3Pixel a = rawEvent(3 * 65536 + 258, 123456789012ull, 31, 1023, 1);
    const zv::_RawTpx3Pixel b = rawEvent(0, 0, 0, 0, 0);
    char row[tpx3::kT3paRowMax];
    // The function returns the row's length, which the string is built from. The columns put ToT
    // before FToA, while rawEvent takes the fine time first. 3 * 65536 + 258 gives 196866.
    EXPECT_EQ(std::string(row, tpx3::formatT3paRow(row, 7, a)), "7\t196866\t123456789012\t1023\t31\t1\n");
    // The row number is kept to 32 bits, so 2^32 + 5 is printed as 5.
    EXPECT_EQ(std::string(row, tpx3::formatT3paRow(row, (1ull << 32) + 5, b)), "5\t0\t0\t0\t0\t0\n");
    // The largest value in each column makes the longest row, which kT3paRowMax has to hold.
    const zv::_RawTpx3Pixel big = rawEvent(0xFFFFFF, ~0ull, 31, 1023, 1);
    EXPECT_EQ(std::string(row, tpx3::formatT3paRow(row, 0xFFFFFFFFu, big)),
              "4294967295\t16777215\t18446744073709551615\t1023\t31\t1\n");

    uint8_t rec[16];
    // Little-endian fields without gaps: 4 bytes of pixel index, 8 of ToA, 1 of overflow, 1 of
    // FToA and 2 of ToT. 196866 is 0x00030102 and is stored as 02 01 03 00.
    tpx3::packT3pRecord(rec, a);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 16),
              bytes({0x02, 0x01, 0x03, 0x00, 0x14, 0x1A, 0x99, 0xBE, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x1F, 0xFF, 0x03}));

    TempDir dir;
    const std::string text = dir.file("r.t3pa");
    FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The caller owns the running row number, so several batches can be numbered through: three
    // rows from 10 on leave it at 13.
    uint64_t next = 10;
    EXPECT_EQ(tpx3::writeT3paHeader(f), 0);
    const zv::_RawTpx3Pixel events[3] = {a, b, a};
    EXPECT_EQ(tpx3::writeT3paRows(f, events, 3, &next), 0);
    std::fclose(f);
    EXPECT_EQ(next, 13u);
    EXPECT_EQ(readText(text), std::string("Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n") +
                                  "10\t196866\t123456789012\t1023\t31\t1\n11\t0\t0\t0\t0\t0\n"
                                  "12\t196866\t123456789012\t1023\t31\t1\n");

    const std::string bin = dir.file("r.t3p");
    f = std::fopen(bin.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tpx3::writeT3pRecords(f, events, 3), 0);
    std::fclose(f);
    const std::vector<uint8_t> got = readBytes(bin);
    // Records have no header in front and no separators: 3 * 16 = 48 bytes, with the third record
    // at offset 32.
    ASSERT_EQ(got.size(), 48u);
    EXPECT_TRUE(std::equal(rec, rec + 16, got.begin()));
    EXPECT_TRUE(std::equal(rec, rec + 16, got.begin() + 32));
}

TEST(Tpx3PixelFile, ShortWritesFail)
{
    // On Linux every write to this device fails for lack of space. Buffering is switched off,
    // because small writes would otherwise succeed in memory and fail only when flushed.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    const zv::_RawTpx3Pixel events[2] = {rawEvent(1, 2, 3, 4), rawEvent(5, 6, 7, 8)};
    uint64_t next = 0;
    EXPECT_EQ(tpx3::writeT3paHeader(full), ZV_ERR_WRITE_FILE);
    EXPECT_EQ(tpx3::writeT3paRows(full, events, 2, &next), ZV_ERR_WRITE_FILE);
    // The row number may move on only after a successful write, so it is still 0 here.
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(tpx3::writeT3pRecords(full, events, 2), ZV_ERR_WRITE_FILE);
    std::fclose(full);
}

TEST(InfoFile, HeaderAndBlocksInOrderGiven)
{
    const double acq = 1.5;
    const uint16_t dacs[3] = {1, 2, 300};
    const int32_t flag = 1;
    const char name[] = "Timepix3";  // 9 bytes with its zero: one 8-byte string element
    const Item a("Acq time", "Acquisition time [s]", DT_DOUBLE, &acq, sizeof acq);
    const Item b("DACs", "DACs", DT_U16, dacs, sizeof dacs);
    // An item without data gets no block at all: the expected text goes straight from DACs to
    // Flag.
    const Item c("Empty", "nothing", DT_U32, nullptr, 0);
    const Item d("Flag", "a flag", DT_BOOL, &flag, sizeof flag);
    const Item e("Name", "chip", DT_STRING, name, sizeof name);
    const zv::IMetaData* items[] = {&a, &b, &c, &d, &e};

    TempDir dir;
    const std::string path = dir.file("x.t3pa.info");
    std::string error;
    ASSERT_EQ(infofile::writeInfoFile(path.c_str(), items, 5, &error), 0) << error;
    // The number in brackets counts elements, not bytes: 6 bytes of u16 give u16[3], and the
    // 4-byte flag gives bool[1]. Numbers and flags are each followed by a space, even the last,
    // but the string is not.
    EXPECT_EQ(readText(path), "[FileInfo]\n"
                              "\"Acq time\" (\"Acquisition time [s]\"):\ndouble[1]\n1.500000 \n\n"
                              "\"DACs\" (\"DACs\"):\nu16[3]\n1 2 300 \n\n"
                              "\"Flag\" (\"a flag\"):\nbool[1]\nTRUE \n\n"
                              "\"Name\" (\"chip\"):\nstring[1]\nTimepix3\n\n");

    // Writing to the same path again replaces the old blocks. A null list is accepted with a count
    // of 0 and leaves the heading alone.
    ASSERT_EQ(infofile::writeInfoFile(path.c_str(), nullptr, 0, &error), 0);
    EXPECT_EQ(readText(path), "[FileInfo]\n");
}

TEST(InfoFile, Failures)
{
    const double acq = 1.5;
    const Item a("Acq time", "s", DT_DOUBLE, &acq, sizeof acq);
    const zv::IMetaData* items[] = {&a};
    TempDir dir;
    const std::string missing = dir.file("no/such/dir.info");
    std::string error;
    // Missing directories are not created; the system's reason for the failed open is added to the
    // message in parentheses.
    EXPECT_EQ(infofile::writeInfoFile(missing.c_str(), items, 1, &error), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(error, "Cannot save data to info file " + missing + " (No such file or directory)");
    // A device is no file to replace.
    EXPECT_EQ(infofile::writeInfoFile("/dev/full", items, 1, &error), ZV_ERR_OPEN_FILE);
    EXPECT_EQ(error, "Cannot save data to info file /dev/full (Not a regular file)");
}
