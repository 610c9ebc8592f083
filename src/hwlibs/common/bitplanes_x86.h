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

// With AVX-512BW, 64 columns at a time: the eight plane bytes of the 64 columns are loaded as
// a mask, so lane L of a 64-pixel byte accumulator takes bit L % 8 of plane byte L / 8, and a
// plane costs one mask load and one masked add of the plane's bit. Both streams hold the 64
// columns of eight plane bytes from the highest (first byte) down, bit i of a byte the lowest
// column + i: pixel o of the 64 (from the lowest column up) is byte 7 - o / 8, bit o % 8, so
// lane kLaneOfPixel(o). The lanes are put in column order once per 64 pixels (one dword
// permute of each accumulator, see Tpx2Order and Mpx3Widen) instead of once per plane.
constexpr unsigned kLaneOfPixel(unsigned o)
{
    return 8 * (7 - o / 8) + o % 8;
}

// The dword permute that moves pixel o from lane kLaneOfPixel(o) to lane target(o), for a
// target that keeps runs of four pixels together.
template <typename Target>
__attribute__((target("avx512f,avx512bw"))) inline __m512i laneOrder(Target target)
{
    alignas(64) uint32_t order[16];
    for (unsigned o = 0; o < 64; o += 4)
        order[target(o) / 4] = kLaneOfPixel(o) / 4;
    return _mm512_load_si512(order);
}

// The planes of 64 pixels (eight bytes each, stride bytes apart, the first plane the highest
// bit) as byte accumulators in lane order: low holds bits 0-7 of each pixel, high the bits
// above.
template <unsigned Planes>
__attribute__((target("avx512f,avx512bw"))) inline void accumulateBytes64(const uint8_t* eight, size_t stride,
                                                                          __m512i& low, __m512i& high)
{
    constexpr unsigned kHigh = Planes > 8 ? Planes - 8 : 0;
    high = _mm512_setzero_si512();
    low = _mm512_setzero_si512();
#pragma GCC unroll 16
    for (unsigned p = 0; p < Planes; ++p) {
        uint64_t word;
        std::memcpy(&word, eight + size_t(p) * stride, 8);
        const __mmask64 set = _cvtu64_mask64(word);
        const __m512i planeBit = _mm512_set1_epi8(char(1u << ((Planes - 1 - p) % 8)));
        if (p < kHigh)
            high = _mm512_mask_add_epi8(high, set, high, planeBit);
        else
            low = _mm512_mask_add_epi8(low, set, low, planeBit);
    }
}

// Timepix2 output: with the accumulators arranged, the byte unpacks of the low and high
// accumulators are the 16-bit values of pixels 0-31 and 32-63 of the 64.
struct Tpx2Order {
    __m512i index;

    __attribute__((target("avx512f,avx512bw"))) Tpx2Order()
        : index(laneOrder([](unsigned o) { return 16 * ((o % 32) / 8) + (o >= 32 ? 8 : 0) + o % 8; }))
    {
    }

    // One accumulator (or anything lane for lane like it) in the order of the unpacks.
    __attribute__((target("avx512f,avx512bw"))) __m512i arrange(__m512i bytes) const
    {
        return _mm512_maskz_permutexvar_epi32(__mmask16(0xFFFF), index, bytes);
    }

    // Stores the 64 values of arranged accumulators at out, in column order.
    __attribute__((target("avx512f,avx512bw"))) static void store(__m512i low, __m512i high, uint16_t* out)
    {
        _mm512_storeu_si512(out, _mm512_unpacklo_epi8(low, high));
        _mm512_storeu_si512(out + 32, _mm512_unpackhi_epi8(low, high));
    }
};

// Medipix3 output: with the accumulators arranged, the byte unpacks (evenBits, oddBits, as
// accumulate64 leaves them) widened to 32-bit lanes by a word unpack each are pixels 0-15,
// 16-31, 32-47 and 48-63 of the 64.
struct Mpx3Widen {
    __m512i index;

    __attribute__((target("avx512f,avx512bw"))) Mpx3Widen()
        : index(laneOrder([](unsigned o) { return 16 * ((o % 16) / 4) + 4 * (o / 16) + o % 4; }))
    {
    }

    __attribute__((target("avx512f,avx512bw"))) __m512i arrange(__m512i bytes) const
    {
        return _mm512_maskz_permutexvar_epi32(__mmask16(0xFFFF), index, bytes);
    }

    // The 64 values of the pair in pixel order, zero-extended to 32 bits.
    __attribute__((target("avx512f,avx512bw"))) static void widen(__m512i evenBits, __m512i oddBits, __m512i out[4])
    {
        const __m512i zero = _mm512_setzero_si512();
        out[0] = _mm512_unpacklo_epi16(evenBits, zero);
        out[1] = _mm512_unpackhi_epi16(evenBits, zero);
        out[2] = _mm512_unpacklo_epi16(oddBits, zero);
        out[3] = _mm512_unpackhi_epi16(oddBits, zero);
    }
};

// The planes of 64 pixels as 16-bit words for Mpx3Widen::widen: the accumulators arranged and
// unpacked.
template <unsigned Planes>
__attribute__((target("avx512f,avx512bw"))) inline void accumulate64(const uint8_t* eight, size_t stride,
                                                                     const Mpx3Widen& widen, __m512i& evenBits,
                                                                     __m512i& oddBits)
{
    __m512i low, high;
    accumulateBytes64<Planes>(eight, stride, low, high);
    low = widen.arrange(low);
    if (Planes > 8)
        high = widen.arrange(high);
    evenBits = _mm512_unpacklo_epi8(low, high);
    oddBits = _mm512_unpackhi_epi8(low, high);
}

} // namespace x86
} // namespace bitplanes
