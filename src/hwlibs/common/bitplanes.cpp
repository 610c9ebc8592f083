#include "bitplanes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_BITPLANES_X86 1
#endif

namespace bitplanes {

namespace {
std::atomic<bool> gPortable{false};
} // namespace

void forcePortable(bool portable)
{
    gPortable = portable;
}

#ifdef ZV_BITPLANES_X86

bool avx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has && !gPortable.load(std::memory_order_relaxed);
}

namespace {

// Lane j of the 16 columns starting at the lower byte's base: lanes 0-7 from the high byte of
// the word (the byte after), lanes 8-15 from its low byte.
__attribute__((target("avx2"))) inline __m256i laneMasks()
{
    return _mm256_setr_epi16(0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, short(0x8000), 1, 2, 4, 8, 16,
                             32, 64, 128);
}

// Sixteen values from `planes` 16-bit plane words `stride` bytes apart, the first plane the
// highest bit.
__attribute__((target("avx2"))) inline __m256i gatherPlanes(const uint8_t* word, size_t stride, unsigned planes,
                                                             __m256i masks)
{
    __m256i acc = _mm256_setzero_si256();
    for (unsigned p = 0; p < planes; ++p) {
        uint16_t w;
        std::memcpy(&w, word + p * stride, 2);
        const __m256i bits = _mm256_and_si256(_mm256_set1_epi16(short(w)), masks);
        const __m256i set = _mm256_cmpeq_epi16(bits, masks);
        acc = _mm256_sub_epi16(_mm256_add_epi16(acc, acc), set);
    }
    return acc;
}

} // namespace

__attribute__((target("avx2"))) void tpx2DecodeAvx2(const uint8_t* stream, uint16_t* values, size_t width)
{
    const __m256i masks = laneMasks();
    const size_t rowBytes = 32 * width;
    for (size_t row = 0; row < 256; ++row) {
        const uint8_t* block = stream + row * rowBytes;
        uint16_t* out = values + row * 256;
        // Columns 16h .. 16h + 15: bytes 31 - 2h (low columns) and 30 - 2h.
        for (size_t h = 0; h < 16; ++h) {
            const __m256i v = gatherPlanes(block + 30 - 2 * h, 32, unsigned(width), masks);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * h), v);
        }
    }
}

__attribute__((target("avx2"))) void mpx3DecodeAvx2(const uint8_t* stream, uint32_t* chip, unsigned rows,
                                                    unsigned planeBytes, unsigned planes, int topColumn,
                                                    unsigned valueShift)
{
    const __m256i masks = laneMasks();
    const __m128i shift = _mm_cvtsi32_si128(int(valueShift));
    const size_t rowBytes = size_t(planes) * planeBytes;
    for (unsigned r = 0; r < rows; ++r) {
        const uint8_t* row = stream + r * rowBytes;
        uint32_t* out = chip + size_t(r) * 256;
        // Bytes 2q and 2q + 1 hold the 16 columns from top - 16q - 15 up.
        for (unsigned q = 0; q < planeBytes / 2; ++q) {
            const __m256i v = gatherPlanes(row + 2 * q, planeBytes, planes, masks);
            uint32_t* at = out + (topColumn - 16 * int(q) - 15);
            const __m256i lo = _mm256_sll_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)), shift);
            const __m256i hi = _mm256_sll_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)), shift);
            auto* p0 = reinterpret_cast<__m256i*>(at);
            auto* p1 = reinterpret_cast<__m256i*>(at + 8);
            _mm256_storeu_si256(p0, _mm256_or_si256(_mm256_loadu_si256(p0), lo));
            _mm256_storeu_si256(p1, _mm256_or_si256(_mm256_loadu_si256(p1), hi));
        }
    }
}

#else

bool avx2()
{
    return false;
}
void tpx2DecodeAvx2(const uint8_t*, uint16_t*, size_t) {}
void mpx3DecodeAvx2(const uint8_t*, uint32_t*, unsigned, unsigned, unsigned, int, unsigned) {}

#endif

} // namespace bitplanes
