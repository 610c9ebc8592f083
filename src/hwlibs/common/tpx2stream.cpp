/*
 * Turns bit-plane streams into one u16 per pixel and back, and shift-register states into counts.
 * The state tables are computed at compile time and narrowed to 16 bits and to bytes for the
 * different lookups. Decoding takes the AVX2 routines where the processor has them and the plain
 * loops otherwise. Decoding straight to counts first tries a one-pass routine and falls back to
 * decoding followed by the lookup. The chip-ID functions at the end stand apart and only pack and
 * unpack bit fields.
 */
#include "tpx2stream.h"

#include "bitplanes.h"
#include "counterlog.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kRows = 256;
constexpr size_t kPlaneBytes = 32;

// State -> count of a shift register of `bits` bits with feedback from taps a and b: state 0
// stands for 0, state 1 for 1, and every step adds one count.
template <size_t Bits>
constexpr std::array<uint32_t, (size_t(1) << Bits)> counterTable(unsigned tapA, unsigned tapB)
{
    // Zero-filled, and the loop never reaches state 0, so state 0 keeps the count 0.
    std::array<uint32_t, (size_t(1) << Bits)> table{};
    const uint32_t mask = (1u << Bits) - 1;
    uint32_t state = 1;
    for (uint32_t count = 1; count < (1u << Bits); ++count) {
        table[state] = count;
        // With 4 bits and taps 3 and 2 the states run 1, 2, 4, 9, 3: state 4 shifts to 8 and its
        // set bit 2 feeds a 1 into bit 0, which gives 9, the fourth count.
        state = ((state << 1) & mask) | (((state >> tapA) ^ (state >> tapB)) & 1u);
    }
    return table;
}

constexpr auto kTable10 = counterTable<10>(9, 6);
constexpr auto kTable4 = counterTable<4>(3, 2);

// The same tables in 16 bits, for the lookups after every frame (half the cache).
template <size_t N>
constexpr std::array<uint16_t, N> narrow(const std::array<uint32_t, N>& wide)
{
    std::array<uint16_t, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint16_t>(wide[i]);
    return out;
}
constexpr auto kLookup10 = narrow(kTable10);
constexpr auto kLookup4 = narrow(kTable4);
// The 4-bit table as bytes, for a byte shuffle.
constexpr std::array<uint8_t, 16> kBytes4 = [] {
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(kTable4[i]);
    return out;
}();
// 512 and 8 hold the highest counts: from either, one more step shifts the top bit out and feeds
// back a 1, which returns the register to state 1.
static_assert(kTable10[512] == 1023 && kTable10[3] == 78);
static_assert(kTable4[9] == 4 && kTable4[8] == 15);

using bitplanes::kSpread;

inline void storeLanes(uint16_t* out, uint64_t lanes)
{
    // The lanes are little-endian u16 values; the hosts we build for are little-endian.
    std::memcpy(out, &lanes, sizeof(lanes));
}

} // namespace

const uint32_t* tpx2CounterTable10()
{
    return kTable10.data();
}

const uint32_t* tpx2CounterTable4()
{
    return kTable4.data();
}

// A width the decoder handles, with a stream and an array large enough for one chip.
static bool fits(const void* stream, size_t streamSize, const void* values, size_t valueCount, size_t width)
{
    // The width is checked before it is multiplied, so the stream size compared here cannot wrap
    // around.
    return stream && values && width >= 1 && width <= 16 && streamSize >= tpx2StreamBytes(width) &&
           valueCount >= TPX2_CHIP_PIXELS;
}

void deserializeTpx2(const uint8_t* stream, size_t streamSize, uint16_t* values, size_t valueCount, size_t width,
                     bool enable)
{
    if (!enable || !fits(stream, streamSize, values, valueCount, width))
        return;
    if (bitplanes::avx2()) {
        bitplanes::tpx2DecodeAvx2(stream, values, width);
        return;
    }
    const size_t rowBytes = kPlaneBytes * width;
    for (size_t row = 0; row < kRows; ++row) {
        const uint8_t* block = stream + row * rowBytes;
        uint16_t* out = values + row * 256;
        // Eight columns per plane byte: byte 31 - g holds columns 8g .. 8g + 7.
        for (size_t g = 0; g < 32; ++g) {
            const uint8_t* column = block + (31 - g);
            uint64_t low = 0;
            uint64_t high = 0;
            for (size_t plane = 0; plane < width; ++plane) {
                const uint8_t b = column[plane * kPlaneBytes];
                // Each pixel has a 16-bit lane, and each plane shifts it left by one before adding
                // its bit, so the first plane ends at bit width - 1. Planes 1, 0, 0, 1 give 9.
                // With at most 16 planes no bit reaches the neighbouring lane.
                low = (low << 1) | kSpread.lanes[b & 15];
                high = (high << 1) | kSpread.lanes[b >> 4];
            }
            storeLanes(out + 8 * g, low);
            storeLanes(out + 8 * g + 4, high);
        }
    }
}

void serializeTpx2(const uint16_t* values, size_t valueCount, uint8_t* stream, size_t streamSize, size_t width)
{
    if (!fits(stream, streamSize, values, valueCount, width))
        return;
    const size_t rowBytes = kPlaneBytes * width;
    for (size_t row = 0; row < kRows; ++row) {
        uint8_t* block = stream + row * rowBytes;
        const uint16_t* in = values + row * 256;
        for (size_t g = 0; g < 32; ++g) {
            const uint16_t* pixels = in + 8 * g;
            for (size_t plane = 0; plane < width; ++plane) {
                // Plane 0 takes the highest bit. For width 10, the value 512 in row 0, column 9
                // has only bit 9 set: it goes to plane 0, byte 30 (31 - 1), bit 1. Value bits at
                // or above the width are dropped.
                const unsigned bit = unsigned(width - 1 - plane);
                unsigned byte = 0;
                for (unsigned i = 0; i < 8; ++i)
                    byte |= ((pixels[i] >> bit) & 1u) << i;
                block[plane * kPlaneBytes + (31 - g)] |= static_cast<uint8_t>(byte);
            }
        }
    }
}

namespace {

const bitplanes::CounterLog& counterLog10()
{
    // Built on the first call; the language makes that initialisation happen once even when
    // several threads arrive together, and the object is const afterwards.
    static const bitplanes::CounterLog log(kLookup10.data(), 10);
    return log;
}

} // namespace

void deserializeTpx2ToCounts(const uint8_t* stream, size_t streamSize, uint16_t* values, size_t valueCount,
                             size_t width)
{
    if (!fits(stream, streamSize, values, valueCount, width))
        return;
    // If the one-pass routine returns false, the two steps below start again from the stream.
    if (width == 10 && counterLog10().decodeTpx2(stream, values))
        return;
    if (width == 4 && bitplanes::tpx2DecodeLookup4(stream, values, kBytes4.data()))
        return;
    deserializeTpx2(stream, streamSize, values, valueCount, width, true);
    // Only one chip's values were decoded; entries of a larger array beyond them are left alone.
    derandomizeTpx2(values, TPX2_CHIP_PIXELS, width);
}

void derandomizeTpx2(uint16_t* values, size_t count, size_t width)
{
    if (bitplanes::avx2()) {
        // The byte shuffle serves the 16-entry table only: the 10-bit counts go up to 1023 and do
        // not fit in a byte.
        if (width != 10) {
            bitplanes::lookup16Avx2(values, count, kBytes4.data());
            return;
        }
    }
    const uint16_t* table = width == 10 ? kLookup10.data() : kLookup4.data();
    const uint32_t limit = width == 10 ? uint32_t(kLookup10.size()) : uint32_t(kLookup4.size());
    // Keeps the table index in bounds: with the 4-bit table 9 becomes 4, while 16 stays 16.
    auto other = [table, limit](uint16_t v) { return v < limit ? table[v] : v; };
    if (width == 10) {
        bitplanes::countFitting(counterLog10(), values, count, table, limit, other);
        return;
    }
    bitplanes::lookupFitting(values, count, table, limit, other);
}

uint32_t encodeChipID(int wafer, int letterIndex, int number, int mode, int extra)
{
    // The mode changes only the printed text, where the extra field replaces one of the three
    // others; the word below carries all the fields whatever the mode.
    const int shownLetter = mode == 1 ? (extra & 0x3FF) : (letterIndex & 15);
    const int shownNumber = mode == 2 ? (extra & 0x3FF) : (number & 15);
    const int shownWafer = mode == 3 ? (extra & 0x3FF) : (wafer & 0xFFF);
    std::printf("%c%02d-W%04d\n", shownLetter + 64, shownNumber, shownWafer);
    // Wafer 5, letter index 1, number 2 with mode and extra 0 give 0x500 + 0x1 + 0x20 = 0x521,
    // printed as A02-W0005.
    uint32_t word = ((uint32_t(wafer) << 8) & 0xFFF00u) + (uint32_t(letterIndex) & 15u);
    word |= (uint32_t(number) << 4) & 0xFFu;
    word |= (uint32_t(mode) & 3u) << 20;
    // The shift pushes everything above the low ten bits out of the 32-bit word, so no mask is
    // needed.
    word |= uint32_t(extra) << 22;
    return word;
}

std::string chipIDText(uint32_t word)
{
    const unsigned mode = (word >> 20) & 3u;
    const unsigned extra = word >> 22;
    const unsigned letter = mode == 1 ? extra : (word & 15u);
    const unsigned number = mode == 2 ? extra : ((word >> 4) & 15u);
    const unsigned wafer = mode == 3 ? extra : ((word >> 8) & 0xFFFu);
    char text[32];
    std::snprintf(text, sizeof(text), "%c%02u-W%04u", letter ? char(letter + 64) : 'X', number, wafer);
    return text;
}
