#include "counterlog.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_COUNTERLOG_X86 1
#include "bitplanes_x86.h"
#endif

namespace bitplanes {

namespace {

// The count of state s as the kernel computes it, byte arithmetic included: the two subfield
// coordinates a and b of the state (y = a + b t), their logarithms, the ratio d = log(a / b),
// then count = (q + 1) * x + low where x = (log b + high[d]) mod (q - 1). A zero coordinate
// has its own paths: b = 0 makes y a subfield element (count (q + 1) log a + 1), a = 0 takes
// the spare ratio q - 1, and state 0 comes out as 2^bits, masked to 0.
unsigned modelCount(const CounterLog::Tables& t, unsigned bits, unsigned s)
{
    const unsigned q = 1u << (bits / 2);
    const unsigned lo = s & 0xFFu, hi = s >> 8;
    unsigned coordinate[2];
    for (unsigned c = 0; c < 2; ++c)
        coordinate[c] = t.coordinate[c][0][lo & 15u] ^ t.coordinate[c][1][lo >> 4] ^ t.coordinate[c][2][hi];
    const unsigned a = coordinate[0], b = coordinate[1];
    const unsigned la = t.logarithm[a], lb = t.logarithm[b];
    unsigned d = (la - lb) & 0xFFu;
    d = std::min(d, (d + q - 1) & 0xFFu);
    if (a == 0)
        d = q - 1;
    unsigned x = b == 0 ? la : (lb + t.ratioHigh[d]) & 0xFFu;
    x = std::min(x, (x - (q - 1)) & 0xFFu);
    const unsigned low = b == 0 ? 1u : t.ratioLow[d];
    return ((q + 1) * x + low) & ((1u << bits) - 1);
}

} // namespace

CounterLog::CounterLog(const uint16_t* stateToCount, unsigned bits) : mBits(bits)
{
    if (!stateToCount || (bits != 10 && bits != 12))
        return;
    const unsigned size = 1u << bits, period = size - 1;
    const unsigned half = bits / 2, q = 1u << half;
    // The counts must be a permutation with state 0 at 0.
    std::vector<uint16_t> stateOf(size, 0);
    std::vector<bool> seen(size, false);
    for (unsigned s = 0; s < size; ++s) {
        const unsigned c = stateToCount[s];
        if (c >= size || seen[c])
            return;
        seen[c] = true;
        stateOf[c] = uint16_t(s);
    }
    if (stateToCount[0] != 0)
        return;
    // Power k of the generator is the state one count further; a state's logarithm is its
    // count - 1. The subfield is made of the powers that are multiples of q + 1.
    auto power = [&](unsigned k) { return unsigned(stateOf[k % period + 1]); };
    auto logOf = [&](unsigned s) { return unsigned(stateToCount[s]) - 1; };
    unsigned basis[12] = {};
    unsigned found = 0;
    std::vector<bool> span(size, false);
    span[0] = true;
    for (unsigned j = 0; j + 1 < q && found < half; ++j) {
        const unsigned e = power((q + 1) * j);
        if (span[e])
            continue;
        basis[found++] = e;
        for (unsigned s = 0; s < size; ++s)
            if (span[s])
                span[s ^ e] = true;
    }
    if (found < half)
        return;
    // The second half of the basis: the subfield basis times t, the generator itself.
    const unsigned t = power(1);
    for (unsigned i = 0; i < half; ++i)
        basis[half + i] = power(logOf(basis[i]) + 1);
    std::vector<int> coordinateOf(size, -1);
    auto combination = [&](unsigned c) {
        unsigned s = 0;
        for (unsigned i = 0; i < bits; ++i)
            if (c >> i & 1u)
                s ^= basis[i];
        return s;
    };
    for (unsigned c = 0; c < size; ++c) {
        const unsigned s = combination(c);
        if (coordinateOf[s] >= 0)
            return;
        coordinateOf[s] = int(c);
    }
    for (unsigned k = 0; k < 3; ++k)
        for (unsigned v = 0; v < 16; ++v) {
            const unsigned s = v << (4 * k);
            const unsigned c = s < size ? unsigned(coordinateOf[s]) : 0;
            mTables.coordinate[0][k][v] = uint8_t(c & (q - 1));
            mTables.coordinate[1][k][v] = uint8_t(c >> half);
        }
    mTables.logarithm[0] = uint8_t(2 * q - 2);
    for (unsigned a = 1; a < q; ++a) {
        const unsigned l = logOf(combination(a));
        if (l % (q + 1))
            return;
        mTables.logarithm[a] = uint8_t(l / (q + 1));
    }
    for (unsigned d = 0; d < q; ++d) {
        const unsigned e = d + 1 < q ? power((q + 1) * d) ^ t : t;
        if (e == 0)
            return;
        const unsigned l = logOf(e);
        mTables.ratioHigh[d] = uint8_t(l / (q + 1));
        mTables.ratioLow[d] = uint8_t(l % (q + 1) + 1);
    }
    for (unsigned s = 0; s < size; ++s)
        if (modelCount(mTables, bits, s) != stateToCount[s])
            return;
    mExact = true;
}

#ifdef ZV_COUNTERLOG_X86

namespace {

#define ZV_AVX512 __attribute__((target("avx512f,avx512bw")))

// The tables in registers: each 16-byte piece repeated in the four lanes of a shuffle.
template <unsigned Bits>
struct Kernel {
    static constexpr unsigned kQ = 1u << (Bits / 2);
    static constexpr unsigned kPieces = kQ / 16;
    __m512i coordinate[2][3];
    __m512i logarithm[kPieces], high[kPieces], low[kPieces];

    ZV_AVX512 static __m512i piece(const uint8_t* bytes)
    {
        return _mm512_maskz_broadcast_i32x4(__mmask16(0xFFFF), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    }

    ZV_AVX512 explicit Kernel(const CounterLog::Tables& t)
    {
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned k = 0; k < 3; ++k)
                coordinate[c][k] = piece(t.coordinate[c][k]);
        for (unsigned p = 0; p < kPieces; ++p) {
            logarithm[p] = piece(t.logarithm + 16 * p);
            high[p] = piece(t.ratioHigh + 16 * p);
            low[p] = piece(t.ratioLow + 16 * p);
        }
    }

    // table[i] for byte indices below kQ: bit 4 of the index picks the piece of a pair, bit 5
    // the pair.
    ZV_AVX512 static __m512i look(const __m512i* table, __m512i i, __mmask64 bit4, __mmask64 bit5)
    {
        __m512i r = _mm512_shuffle_epi8(table[0], i);
        r = _mm512_mask_shuffle_epi8(r, bit4, table[1], i);
        if constexpr (kPieces == 4) {
            __m512i upper = _mm512_shuffle_epi8(table[2], i);
            upper = _mm512_mask_shuffle_epi8(upper, bit4, table[3], i);
            r = _mm512_mask_blend_epi8(bit5, r, upper);
        }
        return r;
    }

    // The counts of 64 states given as their low bytes and their high bytes: the 16-bit
    // counts of the unpacked low and high halves (see modelCount for the steps).
    ZV_AVX512 void counts(__m512i lo, __m512i hi, __m512i& first, __m512i& second) const
    {
        const __m512i nibble = _mm512_set1_epi8(15);
        const __m512i n0 = _mm512_and_si512(lo, nibble);
        const __m512i n1 = _mm512_and_si512(_mm512_srli_epi16(lo, 4), nibble);
        __m512i c[2];
        for (unsigned k = 0; k < 2; ++k)
            c[k] = _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(coordinate[k][0], n0),
                                             _mm512_shuffle_epi8(coordinate[k][1], n1),
                                             _mm512_shuffle_epi8(coordinate[k][2], hi), 0x96);
        const __m512i bit4 = _mm512_set1_epi8(16), bit5 = _mm512_set1_epi8(32);
        const __m512i spare = _mm512_set1_epi8(char(kQ - 1));
        const __m512i la = look(logarithm, c[0], _mm512_test_epi8_mask(c[0], bit4), _mm512_test_epi8_mask(c[0], bit5));
        const __m512i lb = look(logarithm, c[1], _mm512_test_epi8_mask(c[1], bit4), _mm512_test_epi8_mask(c[1], bit5));
        const __mmask64 aZero = _mm512_testn_epi8_mask(c[0], c[0]);
        const __mmask64 bZero = _mm512_testn_epi8_mask(c[1], c[1]);
        __m512i d = _mm512_sub_epi8(la, lb);
        d = _mm512_min_epu8(d, _mm512_add_epi8(d, spare));
        d = _mm512_mask_mov_epi8(d, aZero, spare);
        const __mmask64 d4 = _mm512_test_epi8_mask(d, bit4), d5 = _mm512_test_epi8_mask(d, bit5);
        __m512i x = _mm512_mask_add_epi8(la, _knot_mask64(bZero), lb, look(high, d, d4, d5));
        x = _mm512_min_epu8(x, _mm512_sub_epi8(x, spare));
        const __m512i rest = _mm512_mask_mov_epi8(look(low, d, d4, d5), bZero, _mm512_set1_epi8(1));
        const __m512i times = _mm512_set1_epi16(short(0x0100 | (kQ + 1)));
        const __m512i mask = _mm512_set1_epi16(short((1u << Bits) - 1));
        first = _mm512_and_si512(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(x, rest), times), mask);
        second = _mm512_and_si512(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(x, rest), times), mask);
    }
};

// Packing words into bytes (packus) and unpacking the results again (unpacklo/hi) keep every
// value in its lane, so no permutes are needed.
template <unsigned Bits>
ZV_AVX512 size_t counts16(const CounterLog::Tables& t, uint16_t* values, size_t n)
{
    const Kernel<Bits> kernel(t);
    const __m512i above = _mm512_set1_epi16(short(~((1u << Bits) - 1)));
    const __m512i lowByte = _mm512_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v0 = _mm512_loadu_si512(values + i);
        const __m512i v1 = _mm512_loadu_si512(values + i + 32);
        if (_mm512_test_epi16_mask(_mm512_or_si512(v0, v1), above))
            break;
        const __m512i lo = _mm512_packus_epi16(_mm512_and_si512(v0, lowByte), _mm512_and_si512(v1, lowByte));
        const __m512i hi = _mm512_packus_epi16(_mm512_srli_epi16(v0, 8), _mm512_srli_epi16(v1, 8));
        __m512i first, second;
        kernel.counts(lo, hi, first, second);
        _mm512_storeu_si512(values + i, first);
        _mm512_storeu_si512(values + i + 32, second);
    }
    return i;
}

template <unsigned Bits>
ZV_AVX512 size_t counts32(const CounterLog::Tables& t, uint32_t* values, size_t n)
{
    const Kernel<Bits> kernel(t);
    const __m512i above = _mm512_set1_epi32(int(~((1u << Bits) - 1)));
    const __m512i lowByte = _mm512_set1_epi16(0xFF);
    const __m512i zero = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512i v[4];
        for (unsigned k = 0; k < 4; ++k)
            v[k] = _mm512_loadu_si512(values + i + 16 * k);
        const __m512i any = _mm512_ternarylogic_epi32(v[0], v[1], _mm512_or_si512(v[2], v[3]), 0xFE);
        if (_mm512_test_epi32_mask(any, above))
            break;
        const __m512i w01 = _mm512_packus_epi32(v[0], v[1]);
        const __m512i w23 = _mm512_packus_epi32(v[2], v[3]);
        const __m512i lo = _mm512_packus_epi16(_mm512_and_si512(w01, lowByte), _mm512_and_si512(w23, lowByte));
        const __m512i hi = _mm512_packus_epi16(_mm512_srli_epi16(w01, 8), _mm512_srli_epi16(w23, 8));
        __m512i first, second;
        kernel.counts(lo, hi, first, second);
        _mm512_storeu_si512(values + i, _mm512_unpacklo_epi16(first, zero));
        _mm512_storeu_si512(values + i + 16, _mm512_unpackhi_epi16(first, zero));
        _mm512_storeu_si512(values + i + 32, _mm512_unpacklo_epi16(second, zero));
        _mm512_storeu_si512(values + i + 48, _mm512_unpackhi_epi16(second, zero));
    }
    return i;
}

// Decoded values go to their columns as in the plain Medipix3 decoder (mpx3DecodeAvx512),
// the counts taking the place of the states: the count kernel keeps the lane order of the
// accumulators, so the same permutes apply.
ZV_AVX512 void decodeMpx3Counts(const CounterLog::Tables& t, const uint8_t* stream, uint32_t* chip,
                                uint64_t unconverted[16])
{
    using namespace x86;
    constexpr unsigned kPlanes = 12, kPlaneBytes = 32;
    const Kernel<12> kernel(t);
    const Mpx3Widen widen;
    const __m512i bits = laneBits512();
    for (unsigned r = 0; r < 256; ++r) {
        const uint8_t* row = stream + size_t(r) * kPlanes * kPlaneBytes;
        for (unsigned q = 0; q < kPlaneBytes / 8; ++q) {
            __m512i low, high;
            accumulateBytes64<kPlanes>(row + 8 * q, kPlaneBytes, bits, low, high);
            const unsigned group = 4 * r + 3 - q;
            uint32_t* at = chip + 64 * size_t(group);
            const __m512i any = _mm512_ternarylogic_epi32(
                _mm512_loadu_si512(at), _mm512_loadu_si512(at + 16),
                _mm512_or_si512(_mm512_loadu_si512(at + 32), _mm512_loadu_si512(at + 48)), 0xFE);
            __m512i out[4];
            if (!_mm512_test_epi32_mask(any, any)) {
                __m512i first, second;
                kernel.counts(low, high, first, second);
                widen.widen(first, second, out);
#pragma GCC unroll 4
                for (unsigned i = 0; i < 4; ++i)
                    _mm512_storeu_si512(at + 16 * i, out[i]);
            } else {
                widen.widen(_mm512_unpacklo_epi8(low, high), _mm512_unpackhi_epi8(low, high), out);
#pragma GCC unroll 4
                for (unsigned i = 0; i < 4; ++i)
                    _mm512_storeu_si512(at + 16 * i, _mm512_or_si512(_mm512_loadu_si512(at + 16 * i), out[i]));
                unconverted[group / 64] |= uint64_t(1) << (group % 64);
            }
        }
    }
}

} // namespace

bool CounterLog::decodeMpx3(const uint8_t* stream, uint32_t* chip, uint64_t unconverted[16]) const
{
    if (!runs() || mBits != 12 || !stream || !chip || !unconverted)
        return false;
    decodeMpx3Counts(mTables, stream, chip, unconverted);
    return true;
}

size_t CounterLog::count(uint16_t* values, size_t n) const
{
    if (!runs() || !values)
        return 0;
    return mBits == 10 ? counts16<10>(mTables, values, n) : counts16<12>(mTables, values, n);
}

size_t CounterLog::count(uint32_t* values, size_t n) const
{
    if (!runs() || !values)
        return 0;
    return mBits == 10 ? counts32<10>(mTables, values, n) : counts32<12>(mTables, values, n);
}

#else

size_t CounterLog::count(uint16_t*, size_t) const
{
    return 0;
}

size_t CounterLog::count(uint32_t*, size_t) const
{
    return 0;
}

bool CounterLog::decodeMpx3(const uint8_t*, uint32_t*, uint64_t*) const
{
    return false;
}

#endif

} // namespace bitplanes
