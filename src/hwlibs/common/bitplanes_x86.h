// The AVX-512BW bit-plane accumulator shared by the stream decoders (bitplanes.cpp) and the
// decoders that convert counter states on the way (counterlog.cpp). x86 only, and only for
// functions compiled for AVX-512BW.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bitplanes {
namespace x86 {

// With AVX-512BW, 64 columns at a time: byte lane L of a 64-pixel accumulator takes bit L / 8
// of plane byte L % 8 (eight plane bytes broadcast), so a plane costs one broadcast load, one
// bit test into a mask and one masked add of the plane's bit. The lanes are put in column
// order once per 64 pixels instead of once per plane. Both streams hold the 64 columns of
// eight plane bytes from the highest (first byte) down, bit i of a byte the lowest column + i:
// pixel o of the 64 (from the lowest column up) is byte 7 - o / 8, bit o % 8, so lane
// 8 (o % 8) + 7 - o / 8. The byte unpacks of the low and high accumulators put that lane in
// word kWordOfPixel(o) of the pair (low-unpack words 0-31, high-unpack words 32-63).
constexpr unsigned kWordOfPixel(unsigned o)
{
    return ((o % 8) & 1 ? 32 : 0) + 8 * ((o % 8) / 2) + 7 - o / 8;
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i laneBits512()
{
    alignas(64) uint8_t laneBits[64];
    for (unsigned l = 0; l < 64; ++l)
        laneBits[l] = uint8_t(1u << (l / 8));
    return _mm512_load_si512(laneBits);
}

// The planes of 64 pixels (eight bytes each, stride bytes apart, the first plane the highest
// bit) as byte accumulators: low holds bits 0-7 of each pixel, high the bits above.
template <unsigned Planes>
__attribute__((target("avx512f,avx512bw"))) inline void accumulateBytes64(const uint8_t* eight, size_t stride,
                                                                          __m512i bits, __m512i& low,
                                                                          __m512i& high)
{
    constexpr unsigned kHigh = Planes > 8 ? Planes - 8 : 0;
    high = _mm512_setzero_si512();
    low = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (unsigned p = 0; p < Planes; ++p) {
        uint64_t word;
        std::memcpy(&word, eight + size_t(p) * stride, 8);
        const __mmask64 set = _mm512_test_epi8_mask(_mm512_set1_epi64(int64_t(word)), bits);
        const __m512i planeBit = _mm512_set1_epi8(char(1u << ((Planes - 1 - p) % 8)));
        if (p < kHigh)
            high = _mm512_mask_add_epi8(high, set, high, planeBit);
        else
            low = _mm512_mask_add_epi8(low, set, low, planeBit);
    }
}

// The same as the two word halves: evenBits and oddBits hold words 0-31 and 32-63 of the pair.
template <unsigned Planes>
__attribute__((target("avx512f,avx512bw"))) inline void accumulate64(const uint8_t* eight, size_t stride,
                                                                     __m512i bits, __m512i& evenBits,
                                                                     __m512i& oddBits)
{
    __m512i low, high;
    accumulateBytes64<Planes>(eight, stride, bits, low, high);
    evenBits = _mm512_unpacklo_epi8(low, high);
    oddBits = _mm512_unpackhi_epi8(low, high);
}

// Timepix2 output: the word pair put in column order by two word permutes, pixels 0-31 and
// 32-63 of the 64.
struct Tpx2Order {
    __m512i lowHalf, highHalf;

    __attribute__((target("avx512f,avx512bw"))) Tpx2Order()
    {
        alignas(64) uint16_t order[2][32];
        for (unsigned o = 0; o < 64; ++o)
            order[o / 32][o % 32] = uint16_t(kWordOfPixel(o));
        lowHalf = _mm512_load_si512(order[0]);
        highHalf = _mm512_load_si512(order[1]);
    }

    // Stores the 64 values of the pair at out, in column order.
    __attribute__((target("avx512f,avx512bw"))) void store(__m512i evenBits, __m512i oddBits, uint16_t* out) const
    {
        _mm512_storeu_si512(out, _mm512_permutex2var_epi16(evenBits, lowHalf, oddBits));
        _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi16(evenBits, highHalf, oddBits));
    }
};

// Medipix3 output without word permutes: the word pair (evenBits, oddBits as accumulate64
// leaves them) widened to 32-bit lanes by unpacking, then each 16 pixels gathered from two
// of the four widened vectors with one dword permute. Pixels 0-31 of the 64 come from the
// high unpacks, 32-63 from the low ones.
struct Mpx3Widen {
    __m512i index[4];

    __attribute__((target("avx512f,avx512bw"))) Mpx3Widen()
    {
        alignas(64) uint32_t order[4][16];
        for (unsigned o = 0; o < 64; ++o) {
            const unsigned w = kWordOfPixel(o), j = w % 32;
            // Word j of a half is dword 4 (j / 8) + j % 4 of its low (j % 8 < 4) or high unpack.
            order[o / 16][o % 16] = 4 * (j / 8) + j % 4 + (w >= 32 ? 16 : 0);
        }
        for (unsigned i = 0; i < 4; ++i)
            index[i] = _mm512_load_si512(order[i]);
    }

    // The 64 values of the pair in pixel order, zero-extended to 32 bits.
    __attribute__((target("avx512f,avx512bw"))) void widen(__m512i evenBits, __m512i oddBits, __m512i out[4]) const
    {
        const __m512i zero = _mm512_setzero_si512();
        const __m512i evenHigh = _mm512_unpackhi_epi16(evenBits, zero), oddHigh = _mm512_unpackhi_epi16(oddBits, zero);
        const __m512i evenLow = _mm512_unpacklo_epi16(evenBits, zero), oddLow = _mm512_unpacklo_epi16(oddBits, zero);
        out[0] = _mm512_permutex2var_epi32(evenHigh, index[0], oddHigh);
        out[1] = _mm512_permutex2var_epi32(evenHigh, index[1], oddHigh);
        out[2] = _mm512_permutex2var_epi32(evenLow, index[2], oddLow);
        out[3] = _mm512_permutex2var_epi32(evenLow, index[3], oddLow);
    }
};

} // namespace x86
} // namespace bitplanes
