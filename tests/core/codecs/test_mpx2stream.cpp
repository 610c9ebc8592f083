/*
 * Checks the Medipix2/Timepix stream codec from two sides: tables of expected bytes pin where a
 * value lands in a stream, and round trips on seeded random data show that decoding undoes
 * encoding for the bits that travel. Many output buffers start out filled with junk such as 0xAA,
 * so that a byte or pixel the codec leaves unwritten makes a comparison fail. The helpers at the
 * top build inputs and compare streams, and the tests keep no state between them.
 */
#include "mpx2dacindex.h"
#include "mpx2stream.h"
#include "zverrors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Matrix = std::vector<uint16_t>;

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same pixels on each run
// and platform and a failure can be repeated.
Matrix randomMatrix(size_t chips, uint32_t seed)
{
    std::mt19937 gen(seed);
    Matrix m(chips * MPX2_CHIP_PIXELS);
    for (auto& v : m)
        v = uint16_t(gen()); // high bits set on purpose: only the low 14 may travel
    return m;
}

Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b)
        c = uint8_t(gen());
    return b;
}

// Every byte of the stream apart from the listed ones must be zero.
void expectOnlyBytes(const Bytes& stream, const std::map<size_t, unsigned>& expected)
{
    // Only indexes inside the stream are compared, so a case has to list bytes that lie in it.
    for (size_t i = 0; i < stream.size(); ++i) {
        auto it = expected.find(i);
        const unsigned want = it == expected.end() ? 0u : it->second;
        // A failed ASSERT leaves this helper at the first wrong byte, not the calling test, which
        // goes on.
        ASSERT_EQ(unsigned(stream[i]), want) << "byte " << i;
    }
}

// The counter register, stepped independently of the codec's tables.
std::vector<uint16_t> counterSequence()
{
    std::vector<uint16_t> seq;
    unsigned s = 0x3FFF;
    // The cap ends the loop if a changed step no longer returns to 0x3FFF; the caller's length
    // check then fails instead of the test hanging.
    do {
        seq.push_back(uint16_t(s));
        // Shifts left by one and feeds bit 13 XOR bit 0 into the low end. From 0x3FFF both are 1,
        // so 0x3FFE follows as count 1. 0x1FFF has bit 13 clear and bit 0 set, leads back to
        // 0x3FFF and is therefore the last state, count 11810.
        s = ((s << 1) & 0x3FFF) | (((s >> 13) ^ s) & 1u);
    } while (s != 0x3FFF && seq.size() < 20000);
    return seq;
}

} // namespace

// ---- counter codes ----

TEST(Mpx2Counts, ConvertsSingleValuesBothWays)
{
    struct Case {
        bool toCounts;
        uint16_t in;
        uint16_t out;
        // Expected return value: the number of inputs above 0x3FFF, so 0 or 1 for a single value.
        int above;
    };
    // 11811 stands for a value without a counterpart, in both directions. Being invalid and being
    // above 14 bits are separate things: 16383 becomes 11811 with a return of 0, while 20000
    // becomes 11811 and is also counted.
    const Case cases[] = {
        {true, 0x3FFF, 0, 0},      {true, 0x3FFE, 1, 0},      {true, 0x1FFF, 11810, 0},
        {true, 0, 11811, 0},       {true, 0x4000, 11811, 1},  {true, 0xFFFF, 11811, 1},
        {false, 0, 0x3FFF, 0},     {false, 1, 0x3FFE, 0},     {false, 11810, 0x1FFF, 0},
        {false, 11811, 11811, 0},  {false, 16383, 11811, 0},  {false, 20000, 11811, 1},
    };
    for (const Case& c : cases) {
        // The conversion works in place, so the const table entry is copied first.
        uint16_t v = c.in;
        EXPECT_EQ(convertCountsMpx2(&v, 1, c.toCounts), c.above) << c.in << (c.toCounts ? " to counts" : " to code");
        EXPECT_EQ(v, c.out) << c.in << (c.toCounts ? " to counts" : " to code");
    }
}

TEST(Mpx2Counts, FollowsTheCounterSequenceAndRoundTrips)
{
    const std::vector<uint16_t> seq = counterSequence();
    // The register repeats after 11811 steps, which leaves 16384 - 11811 = 4573 codes that belong
    // to no count.
    ASSERT_EQ(seq.size(), 11811u);

    Matrix counts(seq.size());
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = uint16_t(i);
    ASSERT_EQ(convertCountsMpx2(counts.data(), counts.size(), false), 0);
    EXPECT_EQ(counts, Matrix(seq.begin(), seq.end()));

    // The array now holds codes, so converting it back in place must return each element to its
    // own index.
    ASSERT_EQ(convertCountsMpx2(counts.data(), counts.size(), true), 0);
    for (size_t i = 0; i < counts.size(); ++i)
        ASSERT_EQ(counts[i], i);

    // Every 14-bit code outside the sequence is invalid.
    std::vector<bool> inSeq(0x4000, false);
    for (uint16_t s : seq)
        inSeq[s] = true;
    Matrix all(0x4000);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint16_t(i);
    convertCountsMpx2(all.data(), all.size(), true);
    for (size_t code = 0; code < all.size(); ++code) {
        if (!inSeq[code])
            ASSERT_EQ(all[code], 11811) << code;
    }
}

TEST(Mpx2Counts, CountsOnlyValuesAboveFourteenBits)
{
    // 0x4000, 0x8000 and 0xFFFF make up the 3. Code 0 is invalid too, but fits in 14 bits and is
    // not counted.
    Matrix v = {0x3FFF, 0x4000, 0, 0x8000, 12, 0xFFFF};
    EXPECT_EQ(convertCountsMpx2(v.data(), v.size(), true), 3);
    EXPECT_EQ(convertCountsMpx2(nullptr, 0, true), 0);
    EXPECT_EQ(convertCountsMpx2(nullptr, 4, false), ZV_ERR_INVALID_ARG);
}

// ---- matrix streams ----

TEST(Mpx2Matrix, OneSetPixelLandsOnItsByte)
{
    struct Case {
        bool serial;
        int row;
        int column;
        uint16_t value;
        size_t byte; // within the stream written by serializeMpx2
        unsigned bits;
    };
    // A row is 14 planes of 32 bytes, the highest bit's plane first. Serial columns run backwards
    // through a plane: column 9 is in byte 31 - 9/8 = 30, bit 9%8 = 1. A parallel plane is eight
    // 4-byte words, the last one for columns with column%8 = 0, and column/8 picks the bit in the
    // word: column 200 is 25 * 8 + 0, so byte 28 + 25/8 = 31, bit 25%8 = 1.
    const Case cases[] = {
        // Serial form: 0xFF, then the chip stream; plane 0 is the last 32 bytes of a row.
        {true, 0, 0, 1, 448, 0x01},
        {true, 0, 9, 1, 1 + 416 + 30, 0x02},
        {true, 0, 255, 1, 1 + 416 + 0, 0x80},
        {true, 0, 0, 1u << 13, 1 + 31, 0x01},
        {true, 2, 0, 1, 1 + 2 * 448 + 447, 0x01},
        {true, 0, 0, 0x4001, 448, 0x01}, // bit 14 never travels
        // Parallel form: no lead byte.
        {false, 0, 0, 1, 444, 0x01},
        {false, 0, 9, 1, 416 + 24, 0x02},
        {false, 0, 200, 1, 416 + 31, 0x02},
        {false, 0, 64, 1, 416 + 29, 0x01},
        {false, 1, 0, 1u << 13, 448 + 28, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.serial ? "serial" : "parallel") << " row " << c.row << " column "
                                        << c.column << " value " << c.value);
        Matrix m(MPX2_CHIP_PIXELS, 0);
        m[size_t(c.row) * 256 + c.column] = c.value;
        // The serial buffer includes the 32 padding bytes after the chip stream, which must be
        // overwritten with zeros as well.
        Bytes stream(c.serial ? 1 + MPX2_CHIP_BLOCK_SIZE : MPX2_CHIP_STREAM_SIZE, 0xAA);
        ASSERT_EQ(serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), c.serial), ZV_OK);
        std::map<size_t, unsigned> expected = {{c.byte, c.bits}};
        if (c.serial)
            expected[0] = 0xFF;
        expectOnlyBytes(stream, expected);

        // Read back: a reader hands over 114,721 bytes per chip.
        Bytes readBack(MPX2_READ_CHIP_SIZE, 0);
        // For one chip a written serial stream has the length and layout of a read one, so it can
        // be fed back as it is. The parallel stream is 33 bytes shorter and leaves zeros behind
        // it.
        std::memcpy(readBack.data(), stream.data(), stream.size());
        // 0x7777 has bit 14 set and can't be a decoded value, so a pixel the decoder skips is
        // noticed.
        Matrix back(MPX2_CHIP_PIXELS, 0x7777);
        ASSERT_EQ(deserializeMpx2(readBack.data(), readBack.size(), back.data(), back.size(), c.serial), ZV_OK);
        Matrix want(MPX2_CHIP_PIXELS, 0);
        want[size_t(c.row) * 256 + c.column] = c.value & 0x3FFF;
        ASSERT_EQ(back, want);
    }
}

TEST(Mpx2Matrix, SingleChipRoundTripKeepsFourteenBits)
{
    const Matrix m = randomMatrix(1, 7);
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        // The read size is 33 bytes more than the parallel form needs, so this also shows that a
        // longer buffer is accepted.
        Bytes stream(MPX2_READ_CHIP_SIZE, 0);
        ASSERT_EQ(serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), serial), ZV_OK);
        Matrix back(MPX2_CHIP_PIXELS);
        ASSERT_EQ(deserializeMpx2(stream.data(), stream.size(), back.data(), back.size(), serial), ZV_OK);
        for (size_t i = 0; i < m.size(); ++i)
            ASSERT_EQ(back[i], m[i] & 0x3FFF) << i;
    }
}

// A read chain differs from a written one: N lead bytes (serial) and 114,720-byte blocks
// whose last 32 bytes carry nothing.
TEST(Mpx2Matrix, DecodesAReadChainOfChips)
{
    constexpr size_t chips = 3;
    const Matrix m = randomMatrix(chips, 11);
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        // The 10 extra bytes are too few for a fourth chip, so the decoder must still find three.
        Bytes chain(chips * MPX2_READ_CHIP_SIZE + 10, 0x5A); // lead bytes, tails and slack all junk
        const size_t lead = serial ? chips : 0;
        for (size_t c = 0; c < chips; ++c) {
            Bytes one(MPX2_CHIP_BLOCK_SIZE);
            if (serial)
                serializeSingleMpx2(m.data() + c * MPX2_CHIP_PIXELS, one.data());
            else
                serializeSingleMpx2Parallel(m.data() + c * MPX2_CHIP_PIXELS, one.data());
            // Chip c follows the lead bytes at a stride of 114,720 in both forms; serial chip 2
            // starts at 3 + 229,440 = 229,443. Copying only the chip stream keeps the junk in the
            // block's last 32 bytes, which the decoder has to skip.
            std::memcpy(chain.data() + lead + c * MPX2_CHIP_BLOCK_SIZE, one.data(), MPX2_CHIP_STREAM_SIZE);
        }
        Matrix back(chips * MPX2_CHIP_PIXELS);
        ASSERT_EQ(deserializeMpx2(chain.data(), chain.size(), back.data(), back.size(), serial), ZV_OK);
        for (size_t i = 0; i < m.size(); ++i)
            ASSERT_EQ(back[i], m[i] & 0x3FFF) << i;
    }
}

// deserializeMpx2 expects one lead byte per chip, so it would look for the first block of a
// written two-chip serial chain at byte 2 instead of 1. The blocks are therefore cut out here and
// given to the single-chip decoders, which take no lead byte.
TEST(Mpx2Matrix, WrittenChainHasOneLeadByteAndPaddedBlocks)
{
    const Matrix m = randomMatrix(2, 3);
    Bytes serial(1 + 2 * MPX2_CHIP_BLOCK_SIZE, 0xAA);
    ASSERT_EQ(serializeMpx2(m.data(), m.size(), serial.data(), serial.size(), true), ZV_OK);
    EXPECT_EQ(serial[0], 0xFF);
    for (size_t c = 0; c < 2; ++c) {
        const unsigned char* block = serial.data() + 1 + c * MPX2_CHIP_BLOCK_SIZE;
        for (size_t i = MPX2_CHIP_STREAM_SIZE; i < MPX2_CHIP_BLOCK_SIZE; ++i)
            ASSERT_EQ(block[i], 0) << "tail byte " << i << " of chip " << c;
        Matrix chip(MPX2_CHIP_PIXELS);
        deserializeSingleMpx2(block, chip.data());
        for (size_t i = 0; i < chip.size(); ++i)
            ASSERT_EQ(chip[i], m[c * MPX2_CHIP_PIXELS + i] & 0x3FFF);
    }

    // Written parallel chips lie back to back, the second one at byte 114,688; in a read chain it
    // would be at 114,720.
    Bytes parallel(2 * MPX2_CHIP_STREAM_SIZE);
    ASSERT_EQ(serializeMpx2(m.data(), m.size(), parallel.data(), parallel.size(), false), ZV_OK);
    Matrix chip(MPX2_CHIP_PIXELS);
    deserializeSingleMpx2Parallel(parallel.data() + MPX2_CHIP_STREAM_SIZE, chip.data());
    for (size_t i = 0; i < chip.size(); ++i)
        ASSERT_EQ(chip[i], m[MPX2_CHIP_PIXELS + i] & 0x3FFF);
}

// Each bit of a chip stream belongs to some pixel and no byte value is invalid, so random bytes
// are proper input. The bit-by-bit decoder serves as the reference.
TEST(Mpx2Matrix, FastDecoderMatchesBitByBitOnAnyBytes)
{
    const Bytes stream = randomBytes(MPX2_CHIP_STREAM_SIZE, 99);
    Matrix slow(MPX2_CHIP_PIXELS), fast(MPX2_CHIP_PIXELS);
    deserializeSingleMpx2(stream.data(), slow.data());
    deserializeSingleMpx2Fast(stream.data(), fast.data());
    EXPECT_EQ(slow, fast);
}

TEST(Mpx2Matrix, RefusesBuffersTooShortWithoutTouchingThem)
{
    const Matrix m = randomMatrix(2, 5);
    Matrix target(2 * MPX2_CHIP_PIXELS, 0x1234);
    // One target serves all the refused decodes, so a single comparison after them shows that none
    // wrote to it.
    const Matrix untouched = target;

    // Decoding.
    Bytes shortStream(MPX2_READ_CHIP_SIZE - 1, 0);
    EXPECT_EQ(deserializeMpx2(shortStream.data(), shortStream.size(), target.data(), target.size(), true),
              ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(deserializeMpx2(shortStream.data(), shortStream.size(), target.data(), target.size(), false),
              ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(deserializeMpx2(shortStream.data(), 0, target.data(), target.size(), true), ZV_ERR_BUFFER_SMALL);
    Bytes twoChips(2 * MPX2_READ_CHIP_SIZE, 0);
    // A matrix one pixel too small for the two chips in the stream refuses the whole call; the
    // first chip is not decoded alone.
    EXPECT_EQ(deserializeMpx2(twoChips.data(), twoChips.size(), target.data(), 2 * MPX2_CHIP_PIXELS - 1, true),
              ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(deserializeMpx2(nullptr, twoChips.size(), target.data(), target.size(), true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(deserializeMpx2(twoChips.data(), twoChips.size(), nullptr, target.size(), true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(target, untouched);

    // One byte short of the second chip decodes exactly one chip into an exactly sized matrix.
    Matrix one(MPX2_CHIP_PIXELS);
    EXPECT_EQ(deserializeMpx2(twoChips.data(), twoChips.size() - 1, one.data(), one.size(), true), ZV_OK);

    // Encoding.
    for (bool serial : {true, false}) {
        // Serial needs 1 + 2 * 114,720 = 229,441 bytes and parallel 2 * 114,688 = 229,376.
        const size_t need = serial ? 1 + 2 * MPX2_CHIP_BLOCK_SIZE : 2 * MPX2_CHIP_STREAM_SIZE;
        Bytes out(need - 1, 0xAA);
        EXPECT_EQ(serializeMpx2(m.data(), m.size(), out.data(), out.size(), serial), ZV_ERR_BUFFER_SMALL);
        // Has to come before the last call of the loop, which succeeds and fills out.
        EXPECT_EQ(out, Bytes(need - 1, 0xAA));
        EXPECT_EQ(serializeMpx2(m.data(), MPX2_CHIP_PIXELS - 1, out.data(), out.size(), serial),
                  ZV_ERR_BUFFER_SMALL);
        EXPECT_EQ(serializeMpx2(nullptr, m.size(), out.data(), out.size(), serial), ZV_ERR_INVALID_ARG);
        // A matrix with a partial second chip writes the whole first one only.
        EXPECT_EQ(serializeMpx2(m.data(), 2 * MPX2_CHIP_PIXELS - 1, out.data(), out.size(), serial), ZV_OK);
    }
}

// ---- DAC streams ----

TEST(Mpx2Dacs, OneDacLandsOnItsBits)
{
    struct Case {
        const char* what;
        bool timepix;
        int dac;
        uint16_t value;
        std::map<size_t, unsigned> bytes; // besides the 0xFF at 0
    };
    // The low bits of a value sit in the higher-numbered byte. 0x81 marks both ends of a field:
    // for Timepix RefLVDS, bit 0 is bit 3 of byte 3, and bit 7, seven places up, is bit 2 of byte
    // 2. Values are cut to the field width, so 0xFF for THLCoarse leaves four bits. BuffAnalogA
    // lies in two pieces, with its upper four bits in byte 25.
    const Case cases[] = {
        // Timepix fields lie one bit above the MXR positions.
        {"TPX IKrum", true, ZV_TPX_IKRUM, 1, {{32, 0x10}}},
        {"TPX THL", true, ZV_TPX_THLFINE, 0x3FF, {{20, 0xF0}, {19, 0x3F}}},
        {"TPX THLCoarse masked", true, ZV_TPX_THLCOARSE, 0xFF, {{19, 0xC0}, {18, 0x03}}},
        {"TPX BuffAnalogA split", true, ZV_TPX_BUFFA, 0xFF, {{27, 0xC0}, {26, 0x03}, {25, 0x0F}}},
        {"TPX Vcas", true, ZV_TPX_VCAS, 0xFF, {{17, 0xFF}}},
        {"TPX RefLVDS", true, ZV_TPX_REFLVDS, 0x81, {{3, 0x08}, {2, 0x04}}},
        {"MXR IKrum", false, 0, 1, {{32, 0x08}}},
        {"MXR THH", false, 8, 0x3FF, {{18, 0xFE}, {17, 0x07}}},
        {"MXR THHCoarse", false, 9, 0xF, {{17, 0x78}}},
        {"MXR DelayN", false, 5, 0xFF, {{22, 0xE0}, {21, 0x1F}}},
        {"MXR RefLVDS", false, 14, 0x81, {{3, 0x04}, {2, 0x02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int count = c.timepix ? ZV_TPX_DAC_COUNT : ZV_MXR_DAC_COUNT;
        std::vector<uint16_t> dacs(count, 0);
        dacs[c.dac] = c.value;
        Bytes stream(33, 0xAA);
        // With no chip selected (-1), code 0xF and type 1 must leave no bits; if they did, the
        // comparison below would fail.
        ASSERT_EQ(dacsToStreamMPX2(dacs.data(), stream.data(), 1, c.timepix, -1, 0xF, 1, 0), ZV_OK);
        auto expected = c.bytes;
        expected[0] = 0xFF;
        expectOnlyBytes(stream, expected);
    }
}

// Code and type go into the selected chip's block alone, and nowhere when that index is outside
// the chain. The word goes into each chip's block whatever the selection: the word cases select -1
// and expect it in both.
TEST(Mpx2Dacs, SelectionAndWordGoToTheSelectedChipOnly)
{
    struct Case {
        const char* what;
        bool timepix;
        int selectedChip;
        int code;
        int type;
        uint32_t word;
        std::map<size_t, unsigned> bytes; // besides the 0xFF at 0
    };
    // Blocks are 32 bytes apart, so bytes 27 and 28 become 59 and 60 for chip 1. The MXR code has
    // its low two bits at bits 5 and 6 of byte 28 and its upper two at bits 0 and 1 of byte 27,
    // where type 1 adds 0x04 and type 2 adds 0x08. Code 5 with type 2 thus gives 0x20 and 0x01 +
    // 0x08 = 0x09. The word's bit 31 lies 31 places above its bit 0, from byte 15 bit 7 to byte 11
    // bit 6.
    const Case cases[] = {
        {"MXR code, no type", false, 0, 0xF, 3, 0, {{28, 0x60}, {27, 0x03}}},
        {"MXR analog sense", false, 0, 0xF, 1, 0, {{28, 0x60}, {27, 0x07}}},
        {"MXR external DAC", false, 0, 0x5, 2, 0, {{28, 0x20}, {27, 0x09}}},
        {"MXR second chip", false, 1, 0xF, 1, 0, {{60, 0x60}, {59, 0x07}}},
        {"MXR chip not in chain", false, -1, 0xF, 1, 0, {}},
        {"MXR chip past the chain", false, 2, 0xF, 2, 0, {}},
        {"TPX external DAC", true, 0, 0xF, 2, 0, {{28, 0xC0}, {27, 0x16}}},
        {"MXR word", false, -1, 0, 0, 0x80000001u, {{15, 0x80}, {11, 0x40}, {47, 0x80}, {43, 0x40}}},
        {"TPX word", true, -1, 0, 0, 0x80000001u, {{14, 0x01}, {11, 0x80}, {46, 0x01}, {43, 0x80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All DACs are zero, so whatever is set after the lead byte comes from the code, type or
        // word.
        std::vector<uint16_t> dacs(2 * ZV_MXR_DAC_COUNT, 0);
        Bytes stream(65, 0xAA);
        ASSERT_EQ(dacsToStreamMPX2(dacs.data(), stream.data(), 2, c.timepix, c.selectedChip, c.code, c.type, c.word),
                  ZV_OK);
        auto expected = c.bytes;
        expected[0] = 0xFF;
        expectOnlyBytes(stream, expected);
    }
}

TEST(Mpx2Dacs, TimepixStreamDecodesBackAndStaysIntact)
{
    constexpr int chips = 3;
    // Field widths in bits by DAC index. Higher bits are dropped on encoding: 0xABCD comes back as
    // 0x3CD from the 10-bit field and as 0xD from the 4-bit one.
    const int widths[ZV_TPX_DAC_COUNT] = {8, 8, 8, 8, 8, 8, 10, 4, 8, 8, 8, 8, 8, 8};
    std::mt19937 gen(17);
    std::vector<uint16_t> dacs(chips * ZV_TPX_DAC_COUNT);
    for (auto& d : dacs)
        d = uint16_t(gen());
    Bytes stream(1 + 32 * chips);
    ASSERT_EQ(dacsToStreamTPX(dacs.data(), stream.data(), chips, 1, 9, 2, 0xDEADBEEF), ZV_OK);
    const Bytes copy = stream;

    // 0xFFFF fits none of the fields, so a DAC the decoder doesn't write fails the comparison.
    std::vector<uint16_t> back(chips * ZV_TPX_DAC_COUNT, 0xFFFF);
    int code = -1, type = -1;
    unsigned word = 0;
    ASSERT_EQ(streamTPXToDacs(stream.data(), chips, 1, code, type, word, back.data()), ZV_OK);
    for (int c = 0; c < chips; ++c)
        for (int d = 0; d < ZV_TPX_DAC_COUNT; ++d)
            EXPECT_EQ(back[c * ZV_TPX_DAC_COUNT + d], dacs[c * ZV_TPX_DAC_COUNT + d] & ((1u << widths[d]) - 1))
                << "chip " << c << " dac " << d;
    EXPECT_EQ(code, 9);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(word, 0xDEADBEEFu);
    EXPECT_EQ(stream, copy) << "decoding must leave the caller's stream as it was";

    // A second decode of the same stream gives the same values.
    std::vector<uint16_t> again(chips * ZV_TPX_DAC_COUNT);
    ASSERT_EQ(streamTPXToDacs(stream.data(), chips, 1, code, type, word, again.data()), ZV_OK);
    EXPECT_EQ(again, back);

    // Without a type bit the caller's type stays; the code is still read.
    ASSERT_EQ(dacsToStreamTPX(dacs.data(), stream.data(), chips, 0, 6, 0, 0), ZV_OK);
    code = -1;
    type = 7;
    ASSERT_EQ(streamTPXToDacs(stream.data(), chips, 0, code, type, word, back.data()), ZV_OK);
    EXPECT_EQ(code, 6);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(word, 0u);

    EXPECT_EQ(streamTPXToDacs(stream.data(), -1, 0, code, type, word, back.data()), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dacsToStreamMXR(dacs.data(), stream.data(), -1, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(dacsToStreamMXR(nullptr, stream.data(), 1, 0, 0, 0, 0), ZV_ERR_INVALID_ARG);
}

// ---- chip IDs ----

namespace {

// The low nibble of a gives the letter (1 is A) and 12 minus its high nibble the two-digit number.
// The wafer is b plus 256 times the low three bits of c, and bit 3 of c is the valid flag. So
// {0x21, 44, 0x09} reads as A, 12 - 2 = 10, 44 + 256 = 300, valid.
struct Fuses {
    uint8_t a, b, c; // as the chip means them; the stream carries them bit-reversed
};

// Lays out a read chain: one lead byte per chip, then 32-byte blocks with the fuses in bytes 5 to
// 7. Reversing bits twice restores them, so the decoder gets back the values given here.
Bytes readBackStream(const std::vector<Fuses>& chips)
{
    const size_t n = chips.size();
    Bytes s(n + 32 * n, 0x00);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0xEE; // lead bytes carry nothing
        unsigned char* block = s.data() + n + 32 * i;
        for (int k = 0; k < 32; ++k)
            block[k] = uint8_t(0x11 * (k % 5)); // junk around the fuses
        block[5] = uint8_t(reverseBitsInByte(chips[i].a));
        block[6] = uint8_t(reverseBitsInByte(chips[i].b));
        block[7] = uint8_t(reverseBitsInByte(chips[i].c));
    }
    return s;
}

} // namespace

TEST(Mpx2ChipIds, DecodesFusesOfEachChip)
{
    struct Case {
        const char* what;
        std::vector<Fuses> chips;
        const char* text;
        bool valid;
    };
    // A chip is blank when its letter, number and wafer bits are all zero, even with the valid bit
    // set. Blank chips don't touch the verdict, which is false if there are no others. In a partly
    // set chip zero nibbles are still formatted, as @ and 12. A high nibble of 15 gives 12 - 15 =
    // -3, still two characters, so each ID stays nine long.
    const Case cases[] = {
        {"blank fuses", {{0, 0, 0}}, "000-W0000", false},
        {"blank fuses with the valid bit", {{0, 0, 0x08}}, "000-W0000", false},
        {"A10 wafer 300", {{0x21, 44, 1}}, "A10-W0300", false},
        {"A10 wafer 300, valid", {{0x21, 44, 0x09}}, "A10-W0300", true},
        {"largest row and wafer", {{0xFF, 0xFF, 0xFF}}, "O-3-W2047", true},
        {"letter only", {{0x05, 0, 0}}, "E12-W0000", false},
        {"wafer only", {{0, 7, 0}}, "@12-W0007", false},
        {"last non-blank chip decides", {{0x21, 44, 0x09}, {0x32, 2, 0x00}}, "A10-W0300B09-W0002", false},
        {"blank last chip does not", {{0x21, 44, 0x09}, {0, 0, 0}}, "A10-W0300000-W0000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = readBackStream(c.chips);
        const unsigned n = unsigned(c.chips.size());
        // Nine characters per chip and the terminator, plus seven spare ones that have to keep
        // their #.
        std::string text(9 * n + 8, '#');
        // Starts as the opposite of the expected answer, so the call has to set it.
        bool valid = !c.valid;
        ASSERT_EQ(getChipIDsFromDACStreamMpx2(stream.data(), n, text.data(), &valid), ZV_OK);
        EXPECT_STREQ(text.c_str(), c.text);
        EXPECT_EQ(text.substr(9 * n + 1), std::string(7, '#')) << "written past the terminator";
        EXPECT_EQ(valid, c.valid);

        // This overload appends: the entry already present stays in front and the IDs start at
        // index 1.
        std::vector<std::string> ids = {"kept"};
        valid = !c.valid;
        ASSERT_EQ(getChipIDsFromDACStreamMpx2(stream.data(), n, &valid, ids), ZV_OK);
        ASSERT_EQ(ids.size(), n + 1);
        EXPECT_EQ(ids[0], "kept");
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(ids[i + 1], std::string(c.text + 9 * i, 9));
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(Mpx2ChipIds, NoChipsGiveAnEmptyText)
{
    const unsigned char stream[1] = {0};
    char text[2] = {'x', 'y'};
    // Starts true so that the call has to clear it: with no chips there is no valid ID.
    bool valid = true;
    EXPECT_EQ(getChipIDsFromDACStreamMpx2(stream, 0, text, &valid), ZV_OK);
    EXPECT_EQ(text[0], '\0');
    EXPECT_FALSE(valid);
    // A null text is refused even for zero chips, since the terminator still needs a place.
    EXPECT_EQ(getChipIDsFromDACStreamMpx2(stream, 0, nullptr, &valid), ZV_ERR_INVALID_ARG);
}

// ---- bit helpers ----

TEST(Mpx2Bits, ShiftBitsMovesTheWholeNumber)
{
    struct Case {
        Bytes in;
        int shift;
        Bytes out;
    };
    // The bytes form one number, most significant byte first. A positive shift moves right and a
    // negative one left; bits pushed past either end are lost and zeros fill in, so 0x1234 shifted
    // by -12 gives 0x4000. The last case is the smallest int, whose negation doesn't fit in an
    // int; like a shift by the full 16 bits, it must clear both bytes.
    const Case cases[] = {
        {{0xFF, 0x00}, 3, {0x1F, 0xE0}},
        {{0xFF, 0x00}, -3, {0xF8, 0x00}},
        {{0x12, 0x34}, 0, {0x12, 0x34}},
        {{0x81, 0x81, 0x81}, 1, {0x40, 0xC0, 0xC0}},
        {{0x81, 0x81, 0x81}, -7, {0xC0, 0xC0, 0x80}},
        {{0x12, 0x34}, 8, {0x00, 0x12}},
        {{0x12, 0x34}, -12, {0x40, 0x00}},
        {{0x12, 0x34}, 16, {0x00, 0x00}},
        {{0x12, 0x34}, -2147483647 - 1, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes b = c.in;
        shiftBits(b.data(), unsigned(b.size()), c.shift);
        EXPECT_EQ(b, c.out) << "shift " << c.shift;
    }
}

TEST(Mpx2Bits, ReverseBitsInByte)
{
    // Only the low eight bits count: 0x101 is treated as 0x01 and gives 0x80.
    const std::pair<unsigned, unsigned> cases[] = {{0x01, 0x80}, {0x3C, 0x3C}, {0x80, 0x01}, {0xF0, 0x0F},
                                                   {0xA1, 0x85}, {0x101, 0x80}};
    for (auto [in, out] : cases)
        EXPECT_EQ(reverseBitsInByte(in), out) << in;
}

// Hardware threads of several devices decode at once; the tables are built once for all of them.
TEST(Mpx2Matrix, ConcurrentFirstUseAgrees)
{
    const Matrix m = randomMatrix(1, 23);
    Bytes stream(MPX2_READ_CHIP_SIZE, 0);
    ASSERT_EQ(serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), true), ZV_OK);
    // Must not be resized while the threads run, because each of them holds a reference to one
    // element.
    std::vector<Matrix> results(4, Matrix(MPX2_CHIP_PIXELS));
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&stream, &r] {
            // The stream is only read and each thread writes its own matrix, so what the threads
            // share for writing is inside the codec.
            deserializeMpx2(stream.data(), stream.size(), r.data(), r.size(), true);
            convertCountsMpx2(r.data(), r.size(), true);
        });
    // The results may be read only after the joins. A thread still joinable when destroyed would
    // end the process, so nothing before this loop may leave the test early.
    for (auto& t : threads)
        t.join();
    Matrix want(MPX2_CHIP_PIXELS);
    for (size_t i = 0; i < m.size(); ++i)
        want[i] = m[i] & 0x3FFF;
    // The random codes outside the counter sequence become 11811 here and in the threads alike, so
    // the whole matrices can be compared.
    convertCountsMpx2(want.data(), want.size(), true);
    for (const Matrix& r : results)
        EXPECT_EQ(r, want);
}
