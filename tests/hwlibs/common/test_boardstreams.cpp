// Timepix2 and Medipix3 matrix streams against bit-by-bit readings of their layouts, the
// counter tables, the Medipix3 operation mode register and DAC frames, the chip-ID word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bitplanes.h"
#include "counterlog.h"
#include "mpx3stream.h"
#include "streamref.h"
#include "tpx2stream.h"
#include "zverrors.h"

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

// ---- Timepix2 ----------------------------------------------------------------------------------

TEST(Tpx2Stream, SingleBitsLandAtTheirPixels)
{
    std::vector<uint8_t> stream(tpx2StreamBytes(4), 0);
    std::vector<uint16_t> values(65536, 0xFFFF);
    stream[31] = 0x01;                                // row 0, first plane (bit 3), column 0
    stream[255 * 4 * 32 + 3 * 32 + 0] = 0x80;         // row 255, last plane (bit 0), column 255
    deserializeTpx2(stream.data(), stream.size(), values.data(), values.size(), 4, true);
    EXPECT_EQ(values[0], 8);
    EXPECT_EQ(values[65535], 1);
    EXPECT_EQ(std::count(values.begin(), values.end(), 0), 65534);
}

// The decoders run the same cases with their vector kernels (where the processor has them)
// and with their portable loops.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { bitplanes::forcePortable(GetParam()); }
    void TearDown() override { bitplanes::forcePortable(false); }
};
INSTANTIATE_TEST_SUITE_P(Codecs, BothPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

TEST_P(BothPaths, Tpx2RoundTripsAgainstTheBitReadingForEveryWidth)
{
    for (size_t width = 1; width <= 16; ++width) {
        SCOPED_TRACE(width);
        std::mt19937 gen{uint32_t(width)};
        std::vector<uint16_t> values(65536);
        for (auto& v : values)
            v = static_cast<uint16_t>(gen());
        std::vector<uint8_t> ours(tpx2StreamBytes(width), 0), reference(ours.size(), 0);
        serializeTpx2(values.data(), values.size(), ours.data(), ours.size(), width);
        streamref::tpx2Encode(values.data(), reference.data(), width);
        ASSERT_EQ(ours, reference);

        std::vector<uint16_t> back(65536, 0xABCD), expected(65536);
        deserializeTpx2(ours.data(), ours.size(), back.data(), back.size(), width, true);
        streamref::tpx2Decode(ours.data(), expected.data(), width);
        ASSERT_EQ(back, expected);
        const unsigned mask = width == 16 ? 0xFFFFu : (1u << width) - 1;
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(back[i], values[i] & mask) << i;

        // Any stream, not only ours, decodes as the bit reading says.
        const auto noise = randomBytes(ours.size(), 99);
        deserializeTpx2(noise.data(), noise.size(), back.data(), back.size(), width, true);
        streamref::tpx2Decode(noise.data(), expected.data(), width);
        ASSERT_EQ(back, expected);
    }
}

TEST(Tpx2Stream, LeavesBuffersAloneWhenDisabledOrTooSmall)
{
    const auto stream = randomBytes(tpx2StreamBytes(10), 5);
    std::vector<uint16_t> values(65536, 7);
    deserializeTpx2(stream.data(), stream.size(), values.data(), values.size(), 10, false);
    deserializeTpx2(stream.data(), stream.size() - 1, values.data(), values.size(), 10, true);
    deserializeTpx2(stream.data(), stream.size(), values.data(), values.size() - 1, 10, true);
    deserializeTpx2(stream.data(), stream.size(), values.data(), values.size(), 17, true);
    EXPECT_EQ(std::count(values.begin(), values.end(), 7), 65536);

    std::vector<uint8_t> out(tpx2StreamBytes(4) - 1, 0);
    serializeTpx2(values.data(), values.size(), out.data(), out.size(), 4);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), long(out.size()));
}

TEST(Tpx2Stream, DerandomisesThroughTheCounterTables)
{
    struct Case {
        size_t width;
        uint16_t state;
        uint16_t count;
    } cases[] = {{10, 0, 0}, {10, 1, 1}, {10, 2, 2}, {10, 4, 3}, {10, 8, 4}, {10, 512, 1023}, {10, 3, 78},
                 {4, 9, 4},  {4, 8, 15}, {14, 9, 4}, {4, 0, 0},  {4, 15, 12}};
    for (const Case& c : cases) {
        uint16_t v = c.state;
        derandomizeTpx2(&v, 1, c.width);
        EXPECT_EQ(v, c.count) << "width " << c.width << " state " << c.state;
    }
    const uint16_t expected4[16] = {0, 1, 2, 5, 3, 9, 6, 11, 15, 4, 8, 10, 14, 7, 13, 12};
    for (unsigned s = 0; s < 16; ++s)
        EXPECT_EQ(tpx2CounterTable4()[s], expected4[s]);
    std::set<uint32_t> counts(tpx2CounterTable10(), tpx2CounterTable10() + 1024);
    EXPECT_EQ(counts.size(), 1024u);
    EXPECT_EQ(*counts.rbegin(), 1023u);

    // A value outside the table is not looked up (it would read past it).
    uint16_t outside[2] = {1024, 16};
    derandomizeTpx2(outside, 1, 10);
    derandomizeTpx2(outside + 1, 1, 4);
    EXPECT_EQ(outside[0], 1024);
    EXPECT_EQ(outside[1], 16);
}

TEST_P(BothPaths, DerandomisesWholeFramesAndLeavesValuesOutsideTheTable)
{
    // Values of every size, so that runs of in-table and outside values meet in every lane,
    // and a count that leaves a tail after the wide steps.
    std::mt19937 gen{51};
    std::vector<uint16_t> values(65536 + 7);
    for (auto& v : values)
        v = static_cast<uint16_t>(gen() >> (gen() % 17));
    for (size_t width : {4u, 10u, 12u}) {
        SCOPED_TRACE(width);
        const uint32_t* table = width == 10 ? tpx2CounterTable10() : tpx2CounterTable4();
        const uint32_t size = width == 10 ? 1024 : 16;
        std::vector<uint16_t> ours = values;
        derandomizeTpx2(ours.data(), ours.size(), width);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(ours[i], values[i] < size ? table[values[i]] : values[i]) << i;
    }
}

TEST(Tpx2ChipId, EncodesPrintsAndShowsWords)
{
    testing::internal::CaptureStdout();
    const uint32_t word = encodeChipID(123, 3, 5, 0, 0);
    const uint32_t mode2 = encodeChipID(123, 3, 5, 2, 7);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(word, 0x7B53u);
    EXPECT_EQ(printed, "C05-W0123\nC07-W0123\n");
    EXPECT_EQ((mode2 >> 20) & 3u, 2u);
    EXPECT_EQ(mode2 >> 22, 7u);
    EXPECT_EQ(chipIDText(0), "X00-W0000");
    EXPECT_EQ(chipIDText(word), "C05-W0123");
    EXPECT_EQ(chipIDText(mode2), "C07-W0123");
    EXPECT_EQ(chipIDText((3u << 20) | (42u << 22) | 0x51u), "A05-W0042");
}

// ---- Medipix3 register and DACs --------------------------------------------------------------

std::vector<uint8_t> frameOf(const OMR& omr)
{
    std::vector<uint8_t> frame(10);
    omr.bytes(frame.data());
    return frame;
}

TEST(Mpx3Omr, PacksFieldsAtTheirPositions)
{
    OMR omr;
    EXPECT_EQ(frameOf(omr), (std::vector<uint8_t>{0x30, 0x00, 0xE8, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));
    OMR spilled;
    spilled.polarity = 3;
    EXPECT_EQ(frameOf(spilled), (std::vector<uint8_t>{0x30, 0x00, 0xF8, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(spilled.equals(omr));
    OMR cut;
    cut.counterDepth = 6;
    EXPECT_TRUE(cut.equals(omr));

    // Multi-bit fields go least significant bit first: mode 4 sets position 2 only, sense
    // DAC 1 position 37, external DAC 16 position 46, the band-gap flag position 47.
    OMR fields;
    fields.operationMode = 4;
    fields.gainMode = 0;
    fields.polarity = 0;
    fields.counterDepth = 0;
    fields.senseDac = 1;
    fields.extDac = 16;
    fields.extBandGapSelect = 1;
    fields.fusePulseWidth = 0x7F | 0x80; // bit 7 is cut
    EXPECT_EQ(frameOf(fields),
              (std::vector<uint8_t>{0x30, 0x00, 0x20, 0x00, 0x00, 0x0F, 0xE4, 0x03, 0x00, 0x00}));
    fields.clear();
    EXPECT_TRUE(fields.equals(omr));
}

TEST(Mpx3Dacs, PacksWholeChipsFromTheLastDac)
{
    std::vector<unsigned short> dacs(53, 0);
    dacs[26] = 0x1FF; // 9 bits, first in the stream
    dacs[0] = 0x101;  // 9 bits, last in the stream (bits 217-225)
    std::vector<unsigned char> stream(2 * MPX3RX_DAC_FRAME_SIZE, 0xEE);
    fillMpx3DacStream(dacs.data(), dacs.size(), stream.data());
    EXPECT_EQ(stream[0], 0x00);
    EXPECT_EQ(stream[1], 0xA0);
    EXPECT_EQ(stream[2], 0x00);
    EXPECT_EQ(stream[3], 0xFF);
    EXPECT_EQ(stream[4], 0x80);
    // Bit 217 (byte 27, bit 1 from the top) and bit 225 (byte 28, bit 1 from the top).
    EXPECT_EQ(stream[3 + 27], 0x40);
    EXPECT_EQ(stream[3 + 28], 0x40);
    for (unsigned i = 3 + 29; i < MPX3RX_DAC_FRAME_SIZE; ++i)
        EXPECT_EQ(stream[i], 0) << i;
    // The second, partial chip is ignored.
    for (unsigned i = MPX3RX_DAC_FRAME_SIZE; i < stream.size(); ++i)
        EXPECT_EQ(stream[i], 0xEE) << i;
    unsigned bits = 0;
    for (unsigned d = 0; d < 27; ++d)
        bits += MPX3RX_DACS_DEPTH[d];
    EXPECT_EQ(bits, 226u);
}

// ---- Medipix3 counters -----------------------------------------------------------------------

TEST(Mpx3Counters, TablesFollowTheRegisters)
{
    unsigned short c2s6[64], s2c6[64];
    generate6BitMpx3RxTable(c2s6, s2c6);
    const unsigned short first6[16] = {0, 1, 3, 7, 15, 31, 63, 62, 61, 58, 53, 42, 21, 43, 22, 44};
    EXPECT_TRUE(std::equal(first6, first6 + 16, c2s6));
    EXPECT_EQ(std::set<unsigned short>(c2s6, c2s6 + 64).size(), 64u);
    std::vector<unsigned short> c2s12(4096), s2c12(4096);
    generate12BitMpx3RxTable(c2s12.data(), s2c12.data());
    const unsigned short first12[16] = {0, 1, 3, 7, 15, 30, 61, 123, 247, 494, 988, 1977, 3955, 3815, 3535, 2975};
    EXPECT_TRUE(std::equal(first12, first12 + 16, c2s12.begin()));
    EXPECT_EQ(std::set<unsigned short>(c2s12.begin(), c2s12.end()).size(), 4096u);
    for (unsigned n = 0; n < 4096; ++n)
        ASSERT_EQ(s2c12[c2s12[n]], n);
}

TEST(Mpx3Counters, ConvertsByDepthAndCounter)
{
    struct Case {
        unsigned value;
        unsigned char depth;
        bool low;
        unsigned expected;
        int invalid;
    } cases[] = {
        {44, 6, true, 15, 0},
        {2975, 12, true, 15, 0},
        {2975 | 0xABC000u, 12, true, 15 | 0xABC000u, 0},   // bits above 11 kept
        {64, 6, true, MPX3_INVALID_VALUE, 1},               // no 6-bit state
        {44u << 16 | 0x1234, 6, false, 15u << 16 | 0x1234, 0},
        {2975u << 16, 12, false, 15u << 16, 0},
        {4096u << 16, 12, false, MPX3_INVALID_VALUE, 1},
        {0x1000000, 24, false, MPX3_INVALID_VALUE, 1},
        {0xFFFFFF, 24, true, 0, 0},                         // checked below per half
        {2975, 24, true, 15, 0},
        {1, 1, true, 1, 0},                                 // 1-bit low counters stay
        {1u << 16, 1, false, 1u << 16, 0},
        {2u << 16, 1, false, MPX3_INVALID_VALUE, 1},
        {12345, 9, true, 12345, 0},                         // only 6 and 12 bits converted
        {5u << 16, 40, false, 0, 0},                        // a depth beyond 32 bits
    };
    unsigned short c2s[4096], s2c[4096];
    generate12BitMpx3RxTable(c2s, s2c);
    for (const Case& c : cases) {
        unsigned v = c.value;
        const int invalid = convertCountsMpx3(&v, 1, c.depth, c.low, true);
        unsigned expected = c.expected;
        if (c.value == 0xFFFFFF)
            expected = (unsigned(s2c[0xFFF]) << 12) + s2c[0xFFF];
        if (c.depth == 40)
            expected = (unsigned(s2c[5]) << 16);
        EXPECT_EQ(v, expected) << c.value << " depth " << int(c.depth);
        EXPECT_EQ(invalid, c.invalid) << c.value << " depth " << int(c.depth);
    }
    // Counts to states and back.
    std::vector<unsigned> values(4096);
    for (unsigned i = 0; i < 4096; ++i)
        values[i] = i | (i << 12);
    auto states = values;
    EXPECT_EQ(convertCountsMpx3(states.data(), states.size(), 24, false, false), 0);
    EXPECT_NE(states, values);
    EXPECT_EQ(convertCountsMpx3(states.data(), states.size(), 24, false, true), 0);
    EXPECT_EQ(states, values);
}

TEST(Mpx3Counters, ConvertsWholeFramesWhereRunsFitOrNot)
{
    // Runs of states that all fit the table take the short path; a value outside it anywhere
    // in a run (bits above the state, or a 6-bit state of 64 and more) sends the run through
    // the value-by-value rules. Every value must come out as those rules say, in any mix, and
    // with a count that leaves a tail after the runs.
    unsigned short c2s6[64], s2c6[64], c2s12[4096], s2c12[4096];
    generate6BitMpx3RxTable(c2s6, s2c6);
    generate12BitMpx3RxTable(c2s12, s2c12);
    std::mt19937 gen{56};
    std::vector<unsigned> values(65536 + 13);
    for (size_t i = 0; i < values.size(); ++i) {
        const bool fitting = (i / 32) % 3 != 2;
        values[i] = fitting ? gen() % 64 : gen() >> (gen() % 32);
    }
    for (unsigned char depth : {6, 12}) {
        SCOPED_TRACE(int(depth));
        std::vector<unsigned> ours = values;
        const int invalid = convertCountsMpx3(ours.data(), ours.size(), depth, true, true);
        int expectedInvalid = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const unsigned v = values[i], low = v & 0xFFFu;
            unsigned expected;
            if (depth == 12) {
                expected = s2c12[low] + (v & ~0xFFFu);
            } else if (low < 64) {
                expected = s2c6[low] + (v & ~0xFFFu);
            } else {
                expected = MPX3_INVALID_VALUE;
                ++expectedInvalid;
            }
            ASSERT_EQ(ours[i], expected) << i;
        }
        EXPECT_EQ(invalid, expectedInvalid);
        EXPECT_GT(depth == 6 ? expectedInvalid : 1, 0);
    }
}

// Every state of the long counters, several times in a shuffled order so that each meets
// many lanes of the wide steps; every fifth run of 64 holds one value outside the table (the
// whole run then takes the value-by-value rules), and the count leaves a tail.
template <typename Value>
std::vector<Value> everyStateWithStrays(unsigned bits, uint32_t seed)
{
    std::mt19937 gen{seed};
    std::vector<Value> values;
    for (int round = 0; round < 4; ++round)
        for (unsigned s = 0; s < (1u << bits); ++s)
            values.push_back(Value(s));
    std::shuffle(values.begin(), values.end(), gen);
    for (size_t run = 0; run * 64 < values.size(); run += 5) {
        Value& stray = values[run * 64 + gen() % 64];
        stray = Value(stray | Value(1u << bits) << (gen() % (8 * sizeof(Value) - bits)));
    }
    values.resize(values.size() + 9, Value(1));
    return values;
}

TEST_P(BothPaths, CountsEveryStateOfTheLongCounters)
{
    const uint32_t* table10 = tpx2CounterTable10();
    std::vector<uint16_t> tpx2 = everyStateWithStrays<uint16_t>(10, 5155);
    std::vector<uint16_t> counts = tpx2;
    derandomizeTpx2(counts.data(), counts.size(), 10);
    for (size_t i = 0; i < tpx2.size(); ++i)
        ASSERT_EQ(counts[i], tpx2[i] < 1024 ? table10[tpx2[i]] : tpx2[i]) << i << " state " << tpx2[i];

    unsigned short c2s12[4096], s2c12[4096];
    generate12BitMpx3RxTable(c2s12, s2c12);
    std::vector<uint32_t> mpx3 = everyStateWithStrays<uint32_t>(12, 5156);
    std::vector<unsigned> converted(mpx3.begin(), mpx3.end());
    EXPECT_EQ(convertCountsMpx3(converted.data(), converted.size(), 12, true, true), 0);
    for (size_t i = 0; i < mpx3.size(); ++i)
        ASSERT_EQ(converted[i], s2c12[mpx3[i] & 0xFFFu] + (mpx3[i] & ~0xFFFu)) << i << " state " << mpx3[i];
}

TEST_P(BothPaths, Tpx2DecodesToCountsAsDecodingThenDerandomising)
{
    for (size_t width : {10u, 4u, 12u}) {
        SCOPED_TRACE(width);
        const auto stream = randomBytes(tpx2StreamBytes(width), uint32_t(5500 + width));
        std::vector<uint16_t> expected(65536, 7), ours(65536, 9);
        deserializeTpx2(stream.data(), stream.size(), expected.data(), expected.size(), width, true);
        derandomizeTpx2(expected.data(), expected.size(), width);
        deserializeTpx2ToCounts(stream.data(), stream.size(), ours.data(), ours.size(), width);
        ASSERT_EQ(ours, expected);
    }
    // Where the decoder writes nothing, so does the one pass.
    const auto stream = randomBytes(tpx2StreamBytes(10), 5510);
    std::vector<uint16_t> untouched(65536, 3);
    deserializeTpx2ToCounts(stream.data(), stream.size() - 1, untouched.data(), untouched.size(), 10);
    deserializeTpx2ToCounts(stream.data(), stream.size(), untouched.data(), untouched.size() - 1, 10);
    deserializeTpx2ToCounts(stream.data(), stream.size(), untouched.data(), untouched.size(), 0);
    deserializeTpx2ToCounts(nullptr, stream.size(), untouched.data(), untouched.size(), 10);
    EXPECT_EQ(untouched, std::vector<uint16_t>(65536, 3));
}

TEST_P(BothPaths, Mpx3DecodesToCountsAsDecodingThenConverting)
{
    // One pass must leave what the decoder followed by the conversion leaves: on a zeroed
    // matrix, on one where some groups of 64 already hold values (small ones, and some above
    // the 12 bits), and for selections and depths the one pass does not take.
    const auto stream = randomBytes(MPX3_STREAM_12BIT_SIZE, 5657);
    std::mt19937 gen{5658};
    std::vector<unsigned> held(65536, 0);
    for (size_t i = 0; i < held.size(); ++i)
        if ((i / 64) % 7 == 3)
            held[i] = (i / 64) % 2 ? gen() % 4096 : gen() >> (gen() % 32);
    struct Case {
        unsigned long depth;
        unsigned char rowBlockSelect, rowBlock, readoutWidth;
    } cases[] = {{12, 0, 0, 0}, {12, 1, 5, 0}, {12, 0, 0, 2}, {6, 0, 0, 0}, {24, 0, 0, 0}};
    for (const Case& c : cases)
        for (const bool zeroed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "depth " << c.depth << " rows " << int(c.rowBlockSelect)
                                            << " width " << int(c.readoutWidth) << " zeroed " << zeroed);
            std::vector<unsigned> expected = zeroed ? std::vector<unsigned>(65536, 0) : held;
            std::vector<unsigned> ours = expected;
            ASSERT_EQ(deserializeMpx3(stream.data(), expected.data(), c.depth, c.rowBlockSelect, c.rowBlock, 0, 0,
                                      c.readoutWidth, true),
                      0);
            convertCountsMpx3(expected.data(), expected.size(), uint8_t(c.depth), true, true);
            ASSERT_EQ(deserializeMpx3ToCounts(stream.data(), ours.data(), c.depth, c.rowBlockSelect, c.rowBlock, 0, 0,
                                              c.readoutWidth, true),
                      0);
            ASSERT_EQ(ours, expected);
            // Replacing leaves, over any values, what the zeroed matrix gets.
            if (zeroed) {
                std::vector<unsigned> replaced(65536);
                for (size_t i = 0; i < replaced.size(); ++i)
                    replaced[i] = i % 3 ? held[i] : ~unsigned(i);
                ASSERT_EQ(deserializeMpx3ToCounts(stream.data(), replaced.data(), c.depth, c.rowBlockSelect,
                                                  c.rowBlock, 0, 0, c.readoutWidth, true, true),
                          0);
                ASSERT_EQ(replaced, expected);
            }
        }
    std::vector<unsigned> untouched(65536, 5);
    for (const bool replace : {false, true}) {
        EXPECT_EQ(deserializeMpx3ToCounts(stream.data(), untouched.data(), 7, 0, 0, 0, 0, 0, true, replace),
                  ZV_ERR_INVALID_ARG);
        EXPECT_EQ(deserializeMpx3ToCounts(nullptr, untouched.data(), 12, 0, 0, 0, 0, 0, true, replace),
                  ZV_ERR_INVALID_ARG);
    }
    EXPECT_EQ(untouched, std::vector<unsigned>(65536, 5));
}

TEST(CounterLog, TakesOnlyRegistersItReproducesAndWholeRuns)
{
    std::vector<uint16_t> table10(tpx2CounterTable10(), tpx2CounterTable10() + 1024);
    unsigned short c2s12[4096], s2c12[4096];
    generate12BitMpx3RxTable(c2s12, s2c12);
    const bitplanes::CounterLog log10(table10.data(), 10), log12(s2c12, 12);
    // Derived from the tables on any processor; converting needs AVX-512BW.
    EXPECT_EQ(log10.runs(), bitplanes::avx512());
    EXPECT_EQ(log12.runs(), bitplanes::avx512());

    // A table that is no such register (counts in state order, or two states with one count)
    // and other widths are refused: the callers keep their lookups.
    std::vector<uint16_t> identity(4096), twice(table10);
    for (unsigned s = 0; s < 4096; ++s)
        identity[s] = uint16_t(s);
    twice[7] = twice[8];
    EXPECT_FALSE(bitplanes::CounterLog(identity.data(), 12).runs());
    EXPECT_FALSE(bitplanes::CounterLog(twice.data(), 10).runs());
    EXPECT_FALSE(bitplanes::CounterLog(table10.data(), 11).runs());
    EXPECT_FALSE(bitplanes::CounterLog(nullptr, 10).runs());

    if (!log10.runs())
        GTEST_SKIP() << "no AVX-512BW here";
    // Whole runs of 64 only, stopping before a run with a value outside the table.
    std::vector<uint16_t> values(200, 3);
    values[150] = 1024;
    EXPECT_EQ(log10.count(values.data(), 63), 0u);
    EXPECT_EQ(log10.count(values.data(), values.size()), 128u);
    EXPECT_EQ(values[0], 78);
    EXPECT_EQ(values[127], 78);
    EXPECT_EQ(values[128], 3);
    std::vector<uint32_t> states(64, 0x800u);
    EXPECT_EQ(log12.count(states.data(), states.size()), 64u);
    EXPECT_EQ(states[63], 4095u);
}

TEST(Mpx3Counters, FirstConversionsOnSeveralThreadsAgree)
{
    // The tables are built by whichever thread converts first; eight first calls at once
    // must all see them whole.
    std::vector<std::vector<unsigned>> results(8, std::vector<unsigned>(4096));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 4096; ++i)
                results[t][i] = i;
            convertCountsMpx3(results[t].data(), 4096, t % 2 ? 12 : 6, true, true);
        });
    for (auto& th : threads)
        th.join();
    for (size_t t = 2; t < results.size(); ++t)
        EXPECT_EQ(results[t], results[t % 2]);
}

// ---- Medipix3 streams --------------------------------------------------------------------------

TEST_P(BothPaths, Mpx3FullWidthTwelveBitsRoundTrips)
{
    const auto stream = randomBytes(MPX3_STREAM_12BIT_SIZE, 7);
    std::vector<unsigned> matrix(65536, 0);
    ASSERT_EQ(deserializeMpx3(stream.data(), matrix.data(), 12, 0, 0, 0, 0, 0, true), 0);
    std::vector<unsigned char> again(stream.size(), 0);
    serializeMpx3(matrix.data(), matrix.size(), again.data(), again.size(), true, false);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), again.begin()));

    // The high counter goes to bits 16-27 and back.
    std::vector<unsigned> high(65536, 0);
    ASSERT_EQ(deserializeMpx3(stream.data(), high.data(), 12, 0, 0, 0, 0, 0, false), 0);
    for (size_t i = 0; i < 65536; ++i)
        ASSERT_EQ(high[i], matrix[i] << 16);
    std::fill(again.begin(), again.end(), 0);
    serializeMpx3(high.data(), high.size(), again.data(), again.size(), false, false);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), again.begin()));

    // Swapped halves: stream row r from matrix row r + 128.
    std::fill(again.begin(), again.end(), 0);
    serializeMpx3(matrix.data(), matrix.size(), again.data(), again.size(), true, true);
    EXPECT_TRUE(std::equal(stream.begin() + 128 * 384, stream.end(), again.begin()));
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 128 * 384, again.begin() + 128 * 384));

    // A short stream stops where it ends; a short matrix writes nothing.
    std::vector<unsigned char> shortStream(100, 0xEE);
    serializeMpx3(matrix.data(), matrix.size(), shortStream.data(), 50, true, false);
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 50, shortStream.begin()));
    EXPECT_EQ(shortStream[50], 0xEE);
    std::fill(shortStream.begin(), shortStream.end(), 0xEE);
    serializeMpx3(matrix.data(), 65535, shortStream.data(), 100, true, false);
    EXPECT_EQ(std::count(shortStream.begin(), shortStream.end(), 0xEE), 100);
}

TEST_P(BothPaths, Mpx3DecodesEverySelectionAsTheBitReading)
{
    struct Case {
        unsigned depth;
        bool low;
        unsigned char rowSel, rowBlock, colSel, colBlock, width;
        int channels, stride, offset;
        unsigned rows, columns;
        int top;
    } cases[] = {
        {12, true, 0, 0, 0, 0, 0, 1, 1, 0, 256, 256, 255},
        {24, true, 0, 0, 0, 0, 0, 1, 1, 0, 256, 256, 255},
        {24, false, 0, 0, 0, 0, 0, 1, 1, 0, 256, 256, 255},
        {6, false, 0, 0, 0, 0, 0, 1, 1, 0, 256, 256, 255},
        {1, true, 0, 0, 0, 0, 0, 1, 1, 0, 256, 256, 255},
        {12, true, 1, 3, 0, 0, 0, 1, 1, 0, 8, 256, 255},      // rows 0-7 only
        {12, true, 0, 0, 1, 2, 3, 1, 1, 0, 256, 32, 95},      // columns 64-95
        {6, true, 0, 0, 1, 5, 2, 1, 1, 0, 256, 64, 191},      // 64 columns from 128
        {12, false, 0, 0, 1, 4, 1, 1, 1, 0, 256, 128, 255},   // the right half
        {12, true, 0, 0, 1, 3, 1, 1, 1, 0, 256, 128, 127},    // the left half
        {12, true, 0, 0, 0, 0, 3, 1, 1, 0, 256, 32, 255},     // width without block: top columns
        {12, true, 0, 0, 0, 0, 0, 3, 2, 1, 256, 256, 255},    // three chips into blocks 1, 3, 5
        {24, false, 1, 1, 1, 7, 3, 2, 1, 0, 2, 32, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " low " << c.low << " rows " << c.rows
                                        << " columns " << c.columns << " channels " << c.channels);
        const unsigned planes = c.depth == 24 ? 12 : c.depth;
        const size_t bytes = size_t(c.rows) * planes * c.columns / 8 * size_t(c.channels);
        const auto stream = randomBytes(bytes, c.depth * 31 + c.columns);
        const size_t blocks = size_t((c.channels - 1) * c.stride + c.offset + 1);
        std::vector<unsigned> ours(blocks * 65536, 0), reference(ours.size(), 0);
        ASSERT_EQ(deserializeMpx3MultiChannel(stream.data(), ours.data(), c.depth, c.rowSel, c.rowBlock, c.colSel,
                                              c.colBlock, c.width, c.low, c.channels, c.stride, c.offset),
                  0);
        streamref::mpx3Decode(stream.data(), reference.data(), c.depth, c.rows, c.columns, c.top, c.low, c.channels,
                              c.stride, c.offset);
        ASSERT_EQ(ours, reference);
        // Nothing outside the selection is written.
        for (size_t i = 0; i < ours.size(); ++i) {
            const unsigned row = unsigned(i % 65536) / 256;
            const int column = int(i % 256);
            if (row >= c.rows || column > c.top || column <= c.top - int(c.columns)) {
                ASSERT_EQ(ours[i], 0u) << i;
            }
        }
    }
}

TEST(Mpx3Stream, TakesTheSelectionFromTheRegisterAndRefusesNonsense)
{
    const auto stream = randomBytes(MPX3_STREAM_12BIT_SIZE * 2, 3);
    OMR omr;
    omr.counterDepth = 3;
    std::vector<unsigned> viaOmr(65536, 0), direct(65536, 0);
    ASSERT_EQ(deserializeMpx3MultiChannel(stream.data(), viaOmr.data(), omr, false, 1, 1, 0), 0);
    ASSERT_EQ(deserializeMpx3(stream.data(), direct.data(), 24, 0, 0, 0, 0, 0, false), 0);
    EXPECT_EQ(viaOmr, direct);
    omr.counterDepth = 2;
    std::vector<unsigned> twelve(65536, 0);
    ASSERT_EQ(deserializeMpx3MultiChannel(stream.data(), twelve.data(), omr, true, 1, 1, 0), 0);
    // A depth code above 3 counts as 12 bits.
    OMR odd;
    odd.counterDepth = 9;
    std::vector<unsigned> oddDepth(65536, 0);
    ASSERT_EQ(deserializeMpx3MultiChannel(stream.data(), oddDepth.data(), odd, true, 1, 1, 0), 0);
    EXPECT_EQ(oddDepth, twelve);

    std::vector<unsigned> untouched(65536, 0);
    EXPECT_EQ(deserializeMpx3(stream.data(), untouched.data(), 13, 0, 0, 0, 0, 0, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(deserializeMpx3(nullptr, untouched.data(), 12, 0, 0, 0, 0, 0, true), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(deserializeMpx3MultiChannel(stream.data(), untouched.data(), 12, 0, 0, 0, 0, 0, true, 2, 1, -1),
              ZV_ERR_INVALID_ARG);
    EXPECT_EQ(deserializeMpx3MultiChannel(stream.data(), untouched.data(), 12, 0, 0, 0, 0, 0, true, 0, 1, 0), 0);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0u), 65536);

    // Block fields beyond the register's bits are read as the register holds them: column
    // block 10 is block 2, row block 11 is 3 (8 rows).
    std::vector<unsigned> wide(65536, 0), masked(65536, 0);
    ASSERT_EQ(deserializeMpx3(stream.data(), wide.data(), 12, 1, 11, 1, 10, 3, true), 0);
    ASSERT_EQ(deserializeMpx3(stream.data(), masked.data(), 12, 1, 3, 1, 2, 3, true), 0);
    EXPECT_EQ(wide, masked);
}

} // namespace
