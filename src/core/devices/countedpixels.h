// The counted pixels of a frame, one bit per pixel (64 to a word, pixel i in bit i % 64 of
// word i / 64), set where the pixel's value is not 0. The Timepix and Timepix2 devices
// calibrate only the counted pixels, so that a sparse frame (a few tracks) costs little more
// than the passes over its memory; the counts are marked before the frame turns into doubles,
// where they are four (16-bit) or two (32-bit) times denser.
#pragma once

#include <cstdint>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zv {

using CountedBits = std::vector<uint64_t>;

// Signed 16-bit counts, sixty-four compared with 0 at once.
inline void markCounted(const int16_t* pixels, uint64_t count, CountedBits& bits)
{
    bits.assign((count + 63) / 64, 0);
    uint64_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    auto zeroBits = [&](const int16_t* at) {
        // Sixteen counts to sixteen bits, set where the count is 0.
        __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero);
        __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)), zero);
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))));
    };
    for (; i + 64 <= count; i += 64) {
        const int16_t* at = pixels + i;
        uint64_t zeros = zeroBits(at) | zeroBits(at + 16) << 16 | zeroBits(at + 32) << 32 | zeroBits(at + 48) << 48;
        bits[i / 64] = ~zeros;
    }
#endif
    for (; i < count; ++i)
        if (pixels[i] != 0)
            bits[i / 64] |= uint64_t(1) << (i % 64);
}

// Unsigned 32-bit words, sixty-four compared with 0 at once.
inline void markCounted(const uint32_t* pixels, uint64_t count, CountedBits& bits)
{
    bits.assign((count + 63) / 64, 0);
    uint64_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    auto zeroBits = [&](const uint32_t* at) {
        // Sixteen words to sixteen bits, set where the word is 0 (the all-ones and all-zeros
        // compare results survive the saturating packs unchanged).
        auto word = [&](int k) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * k)), zero);
        };
        __m128i low = _mm_packs_epi32(word(0), word(1));
        __m128i high = _mm_packs_epi32(word(2), word(3));
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))));
    };
    for (; i + 64 <= count; i += 64) {
        const uint32_t* at = pixels + i;
        uint64_t zeros = zeroBits(at) | zeroBits(at + 16) << 16 | zeroBits(at + 32) << 32 | zeroBits(at + 48) << 48;
        bits[i / 64] = ~zeros;
    }
#endif
    for (; i < count; ++i)
        if (pixels[i] != 0)
            bits[i / 64] |= uint64_t(1) << (i % 64);
}

// Any other frame, once in doubles; NaN counts as counted, -0 does not, as in a comparison
// with 0.
inline void markCounted(const double* pixels, uint64_t count, CountedBits& bits)
{
    bits.assign((count + 63) / 64, 0);
    for (uint64_t i = 0; i < count; ++i)
        if (pixels[i] != 0.0)
            bits[i / 64] |= uint64_t(1) << (i % 64);
}

// Calls visit(i) for each marked pixel, in order. The marks of sixteen words at a time are
// turned into indexes first, so that the visits run in a loop of their own: the mispredicted
// end of each word's bits then flushes no calibration work in flight.
template <typename Visit>
void forEachCounted(const CountedBits& bits, Visit&& visit)
{
    constexpr uint64_t WORDS = 16;
    uint64_t indexes[WORDS * 64];
    for (uint64_t first = 0; first < bits.size(); first += WORDS) {
        const uint64_t last = first + WORDS < bits.size() ? first + WORDS : bits.size();
        uint32_t n = 0;
        for (uint64_t w = first; w < last; ++w)
            for (uint64_t word = bits[w]; word != 0; word &= word - 1)
                indexes[n++] = w * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
        for (uint32_t k = 0; k < n; ++k)
            visit(indexes[k]);
    }
}

} // namespace zv
