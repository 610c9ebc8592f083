/*
 * Decodes bit-plane pixel streams with AVX2 and AVX-512BW kernels and replaces small values
 * through a 16-entry table. Each byte lane gathers one pixel's bits, plane after plane from the
 * highest; the low and high bytes are then joined into 16-bit values, which Medipix3 widens to 32
 * bits. Callers must ask avx2() before using the AVX2 entry points, since these do not check for
 * it themselves. The processor is probed at run time, and the one shared mutable state is the flag
 * that forces the portable loops. On other architectures the same functions exist but decode
 * nothing.
 */
#include "bitplanes.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_BITPLANES_X86 1
#include "bitplanes_x86.h"
#endif

namespace bitplanes {

namespace {
// Atomic because one thread may set it while others ask; relaxed loads are enough, as no other
// data is published through it.
std::atomic<bool> gPortable{false};
} // namespace

void forcePortable(bool portable)
{
    // Changes what avx2() and avx512() answer from now on; a decode already running is not
    // affected.
    gPortable = portable;
}

#ifdef ZV_BITPLANES_X86

bool avx2()
{
    // The processor is probed once, on the first call; the flag is read on each call, so it can be
    // switched at any time.
    static const bool has = __builtin_cpu_supports("avx2");
    return has && !gPortable.load(std::memory_order_relaxed);
}

namespace {

// Byte lane L of a 32-pixel accumulator holds pixel L for lanes 0-7 and 24-31, pixel L + 8 for
// 8-15 and L - 8 for 16-23: unpacking the low and high bytes then gives pixels 0-15 and 16-31
// in order. Each lane picks the plane byte of its eight pixels (of four bytes broadcast) and
// tests its own bit.
__attribute__((target("avx2"))) inline __m256i planeByteOf()
{
    // Byte 3 of the four holds the lowest eight columns and byte 0 the highest. The shuffle works
    // within each 128-bit half, and since the word is broadcast, indices 0 to 3 find the same
    // bytes in both halves.
    return _mm256_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,
                            0, 0, 0);
}
__attribute__((target("avx2"))) inline __m256i bitOfLane()
{
    return _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(128), 1, 2, 4, 8, 16, 32, 64, char(128), 1, 2, 4, 8, 16,
                            32, 64, char(128), 1, 2, 4, 8, 16, 32, 64, char(128));
}

// Shifts one plane's bits into a byte accumulator: acc = acc * 2 + bit.
__attribute__((target("avx2"))) inline __m256i addPlane(__m256i acc, const uint8_t* four, __m256i byteOf,
                                                         __m256i bits)
{
    uint32_t word;
    // The stream need not be aligned; memcpy reads the four bytes without an alignment or aliasing
    // requirement.
    std::memcpy(&word, four, 4);
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(int(word)), byteOf);
    // A set bit gives 0xFF, which is -1 as a byte, so subtracting it adds 1: acc 5 with a set bit
    // becomes 10 + 1 = 11.
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
    return _mm256_sub_epi8(_mm256_add_epi8(acc, acc), set);
}

// One stream of a width known at compile time, so that the plane loops unroll.
template <size_t Width>
__attribute__((target("avx2"))) void tpx2DecodeWidth(const uint8_t* stream, uint16_t* values)
{
    const __m256i byteOf = planeByteOf();
    const __m256i bits = bitOfLane();
    // The planes above the low eight bits go to a second byte accumulator.
    constexpr size_t kHighPlanes = Width > 8 ? Width - 8 : 0;
    for (size_t row = 0; row < 256; ++row) {
        // A row is Width planes of 32 bytes, highest bit first; at width 10 rows start 320 bytes
        // apart.
        const uint8_t* block = stream + row * 32 * Width;
        uint16_t* out = values + row * 256;
        // Columns 32k .. 32k + 31: plane bytes 28 - 4k (highest columns) to 31 - 4k.
        for (size_t k = 0; k < 8; ++k) {
            // k = 0 reads bytes 28-31 for columns 0-31, k = 7 reads bytes 0-3 for columns 224-255.
            const uint8_t* four = block + 28 - 4 * k;
            __m256i high = _mm256_setzero_si256();
            __m256i low = _mm256_setzero_si256();
            // At width 10, planes 0 and 1 fill the high byte and planes 2 to 9 the low byte. A
            // byte accumulator holds eight planes before bits would shift out.
            for (size_t p = 0; p < kHighPlanes; ++p)
                high = addPlane(high, four + 32 * p, byteOf, bits);
            for (size_t p = kHighPlanes; p < Width; ++p)
                low = addPlane(low, four + 32 * p, byteOf, bits);
            // Low byte first makes little-endian 16-bit values: low 0x34 and high 0x12 give
            // 0x1234.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_unpacklo_epi8(low, high));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k + 16), _mm256_unpackhi_epi8(low, high));
        }
    }
}

} // namespace

__attribute__((target("avx2"))) void lookup16Avx2(uint16_t* values, size_t count, const uint8_t* table)
{
    // The table is repeated in both 128-bit halves, because the byte shuffle cannot reach across
    // them.
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    const __m256i above = _mm256_set1_epi16(short(0xFFF0));
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        auto* at = reinterpret_cast<__m256i*>(values + i);
        const __m256i v = _mm256_loadu_si256(at);
        // Zero in the upper twelve bits means a value below 16; such lanes become all ones and
        // select the looked-up value in the blend.
        const __m256i inside = _mm256_cmpeq_epi16(_mm256_and_si256(v, above), _mm256_setzero_si256());
        // The shuffle also looks up each value's zero high byte and puts table[0] there; the mask
        // removes it. Value 5 thus gives table[5] alone.
        const __m256i looked = _mm256_and_si256(_mm256_shuffle_epi8(lut, v), lowByte);
        _mm256_storeu_si256(at, _mm256_blendv_epi8(v, looked, inside));
    }
    // The last values, up to 15 of them, that do not fill a vector.
    for (; i < count; ++i)
        if (values[i] < 16)
            values[i] = table[values[i]];
}

using namespace x86;

namespace {

bool avx512bw()
{
    // Tells what the processor can do regardless of the portable flag. The kernel choices inside
    // the AVX2 entry points use it, so the flag has to be honoured before those are called.
    static const bool has = __builtin_cpu_supports("avx512bw");
    return has;
}

} // namespace

bool avx512()
{
    return avx512bw() && !gPortable.load(std::memory_order_relaxed);
}

namespace {

// Timepix2 rows of a width known at compile time: rows of 32-byte planes, 64 columns (u16
// values) per eight plane bytes.
template <size_t Width>
__attribute__((target("avx512f,avx512bw"))) void tpx2DecodeAvx512Table(const uint8_t* stream, uint16_t* values,
                                                                       const uint8_t* table)
{
    const Tpx2Order order;
    // The all-ones mask keeps every lane, so this repeats the 16 table bytes in all four 128-bit
    // parts. Without a table the zeros are not used, as the lookup below tests the pointer again.
    const __m512i lut = table ? _mm512_maskz_broadcast_i32x4(__mmask16(0xFFFF), _mm_loadu_si128(
                                                                                     reinterpret_cast<const __m128i*>(table)))
                              : _mm512_setzero_si512();
    for (size_t row = 0; row < 256; ++row) {
        const uint8_t* block = stream + row * 32 * Width;
        // The quarters run downwards: q = 0 writes columns 192-255 and q = 3 columns 0-63.
        uint16_t* out = values + row * 256;
        // Bytes 8q .. 8q + 7: columns 192 - 64q .. 255 - 64q.
        for (size_t q = 0; q < 4; ++q) {
            __m512i low, high;
            accumulateBytes64<Width>(block + 8 * q, 32, low, high);
            // Values of four bits and less are looked up while they are bytes.
            if (Width <= 4 && table)
                low = _mm512_shuffle_epi8(lut, low);
            order.store(order.arrange(low), Width > 8 ? order.arrange(high) : high, out + 192 - 64 * q);
        }
    }
}

// Drops the table argument so that this kernel has the same signature as tpx2DecodeWidth and fits
// the same pointer type.
template <size_t Width>
void tpx2DecodeAvx512(const uint8_t* stream, uint16_t* values)
{
    tpx2DecodeAvx512Table<Width>(stream, values, nullptr);
}

template <size_t... Widths>
void tpx2DecodeAny(const uint8_t* stream, uint16_t* values, size_t width, std::index_sequence<Widths...>)
{
    using Kernel = void (*)(const uint8_t*, uint16_t*);
    // Entry 0 is width 1 and entry 15 width 16, hence the index width - 1; the caller must have
    // checked the range.
    static constexpr Kernel kKernels[] = {tpx2DecodeWidth<Widths + 1>...};
    static constexpr Kernel kWide[] = {tpx2DecodeAvx512<Widths + 1>...};
    (avx512bw() ? kWide : kKernels)[width - 1](stream, values);
}

} // namespace

bool tpx2DecodeLookup4(const uint8_t* stream, uint16_t* values, const uint8_t* table)
{
    // On false the values are untouched, and the caller must do both the decoding and the lookup
    // itself.
    if (!avx512() || !table)
        return false;
    tpx2DecodeAvx512Table<4>(stream, values, table);
    return true;
}

void tpx2DecodeAvx2(const uint8_t* stream, uint16_t* values, size_t width)
{
    // Other widths leave the values untouched; 0 would otherwise wrap around in width - 1 and
    // index outside the kernel tables.
    if (width >= 1 && width <= 16)
        tpx2DecodeAny(stream, values, width, std::make_index_sequence<16>());
}

namespace {

// Medipix3 with AVX-512BW, 64 columns at a time (see accumulate64), widened to 32-bit lanes
// and put in column order by Mpx3Widen, then shifted to the counter's bits.
template <unsigned Planes>
__attribute__((target("avx512f,avx512bw"))) void mpx3DecodeAvx512(const uint8_t* stream, uint32_t* chip,
                                                                  unsigned rows, unsigned planeBytes,
                                                                  int topColumn, unsigned valueShift, bool overwrite)
{
    const Mpx3Widen widen;
    const __m128i shift = _mm_cvtsi32_si128(int(valueShift));
    // All planes of a row are stored together: 12 planes of 32 bytes make rows of 384 bytes.
    const size_t rowBytes = size_t(Planes) * planeBytes;
    for (unsigned r = 0; r < rows; ++r) {
        const uint8_t* row = stream + r * rowBytes;
        uint32_t* out = chip + size_t(r) * 256;
        for (unsigned q = 0; q < planeBytes / 8; ++q) {
            __m512i evenBits, oddBits;
            accumulate64<Planes>(row + 8 * q, planeBytes, widen, evenBits, oddBits);
            // First column of this group: with topColumn 255, q = 0 starts at 192 and q = 3 at 0.
            // The cast of q keeps the arithmetic signed.
            uint32_t* at = out + (topColumn - 64 * int(q) - 63);
            __m512i values[4];
            Mpx3Widen::widen(evenBits, oddBits, values);
#pragma GCC unroll 4
            for (unsigned i = 0; i < 4; ++i) {
                uint32_t* to = at + 16 * i;
                __m512i v = values[i];
                if (valueShift)
                    v = _mm512_maskz_sll_epi32(__mmask16(0xFFFF), v, shift);
                // OR-ing keeps bits already in chip, so another counter can share the word, but
                // the target bits must be clear beforehand. Overwriting replaces the whole word,
                // including the other counter's bits.
                _mm512_storeu_si512(to, overwrite ? v : _mm512_or_si512(_mm512_loadu_si512(to), v));
            }
        }
    }
}

} // namespace

__attribute__((target("avx2"))) void mpx3DecodeAvx2(const uint8_t* stream, uint32_t* chip, unsigned rows,
                                                    unsigned planeBytes, unsigned planes, int topColumn,
                                                    unsigned valueShift, bool overwrite)
{
    // The wide kernels take 64 columns, or eight plane bytes, at a time and exist for 12, 6 and 1
    // planes. Other shapes, such as a 4-byte window of 32 columns, go on to the loop below.
    if (planeBytes % 8 == 0 && avx512bw()) {
        if (planes == 12)
            return mpx3DecodeAvx512<12>(stream, chip, rows, planeBytes, topColumn, valueShift, overwrite);
        if (planes == 6)
            return mpx3DecodeAvx512<6>(stream, chip, rows, planeBytes, topColumn, valueShift, overwrite);
        if (planes == 1)
            return mpx3DecodeAvx512<1>(stream, chip, rows, planeBytes, topColumn, valueShift, overwrite);
    }
    const __m256i byteOf = planeByteOf();
    const __m256i bits = bitOfLane();
    const __m128i shift = _mm_cvtsi32_si128(int(valueShift));
    const size_t rowBytes = size_t(planes) * planeBytes;
    // The two byte accumulators hold 16 bits per pixel, so planes may be at most 16.
    const unsigned highPlanes = planes > 8 ? planes - 8 : 0;
    for (unsigned r = 0; r < rows; ++r) {
        const uint8_t* row = stream + r * rowBytes;
        uint32_t* out = chip + size_t(r) * 256;
        // Bytes 4q .. 4q + 3 hold the 32 columns from top - 32q - 31 up, the lowest in the
        // last byte: the same order as a Timepix2 plane word.
        for (unsigned q = 0; q < planeBytes / 4; ++q) {
            const uint8_t* four = row + 4 * q;
            __m256i high = _mm256_setzero_si256();
            __m256i low = _mm256_setzero_si256();
            unsigned p = 0;
            for (; p < highPlanes; ++p)
                high = addPlane(high, four + size_t(p) * planeBytes, byteOf, bits);
            for (; p < planes; ++p)
                low = addPlane(low, four + size_t(p) * planeBytes, byteOf, bits);
            const __m256i first = _mm256_unpacklo_epi8(low, high);
            const __m256i second = _mm256_unpackhi_epi8(low, high);
            // Each part holds eight 16-bit values in column order: pixels 0-7, 8-15, 16-23 and
            // 24-31.
            const __m128i parts[4] = {_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1),
                                      _mm256_castsi256_si128(second), _mm256_extracti128_si256(second, 1)};
            // With topColumn 255, q = 0 starts at column 224 and q = 7 at column 0.
            uint32_t* at = out + (topColumn - 32 * int(q) - 31);
            for (unsigned i = 0; i < 4; ++i) {
                auto* p8 = reinterpret_cast<__m256i*>(at + 8 * i);
                // Widened before the shift so that no bits are lost above bit 15: 0xABC shifted by
                // 12 becomes 0xABC000.
                const __m256i v = _mm256_sll_epi32(_mm256_cvtepu16_epi32(parts[i]), shift);
                _mm256_storeu_si256(p8, overwrite ? v : _mm256_or_si256(_mm256_loadu_si256(p8), v));
            }
        }
    }
}

#else

// Without x86 kernels this answer sends callers to their portable loops.
bool avx2()
{
    return false;
}
bool avx512()
{
    return false;
}
// False tells the caller that nothing was written.
bool tpx2DecodeLookup4(const uint8_t*, uint16_t*, const uint8_t*)
{
    return false;
}
// This and the two stubs below leave their output as it is, so a caller that skipped the avx2()
// check would keep undecoded data.
void tpx2DecodeAvx2(const uint8_t*, uint16_t*, size_t) {}
void lookup16Avx2(uint16_t*, size_t, const uint8_t*) {}
void mpx3DecodeAvx2(const uint8_t*, uint32_t*, unsigned, unsigned, unsigned, int, unsigned, bool) {}

#endif

} // namespace bitplanes
