#include "counterlog.h"

#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_COUNTERLOG_X86 1
#include "bitplanes_x86.h"
#endif

namespace bitplanes {

namespace {

// The count of state s as the kernel computes it, byte arithmetic included. The state is
// y = a u + b t with a and b in the subfield (u and t fixed powers of the generator, chosen so
// that the low bits of the state are the low bits of both coordinates: the coordinates are
// the low byte with the bits above them replaced through one nibble table, XOR the high
// byte's table). Then count = (q + 1) x + low with x = (log b + high[d]) mod (q - 1), where
// d = log(a / b) mod (q - 1) picks the ratio's table entries. A zero coordinate has its own
// paths: a = 0 takes the spare ratio q - 1, b = 0 (told by bit 7 of its logarithm entry)
// makes y a subfield element times u (x = log a, low = aloneLow), and state 0 gives x = 0
// (the logarithm entry of a = 0 is q - 1) and low = 0.
unsigned modelCount(const CounterLog::Tables& t, unsigned bits, unsigned s)
{
    const unsigned q = 1u << (bits / 2);
    const unsigned lo = s & 0xFFu, hi = s >> 8;
    unsigned la = 0, lb = 0;
    bool aZero = false;
    for (unsigned c = 0; c < 2; ++c) {
        const unsigned coordinate = lo ^ t.coordinate[c][0][lo >> 4] ^ t.coordinate[c][1][hi];
        (c ? lb : la) = t.logarithm[c][coordinate];
        if (c == 0)
            aZero = coordinate == 0;
    }
    const bool bZero = lb & 0x80u;
    unsigned d = (la - lb) & 0xFFu;
    d = std::min(d, (d + q - 1) & 0xFFu);
    if (aZero)
        d = q - 1;
    unsigned x = bZero ? la : (lb + t.ratioHigh[d]) & 0xFFu;
    x = std::min(x, (x - (q - 1)) & 0xFFu);
    const unsigned low = bZero ? (aZero ? 0u : t.aloneLow) : t.ratioLow[d];
    return ((q + 1) * x + low) & 0xFFFFu;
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
    // Power k of the generator X is the state one count further; a state's logarithm is its
    // count - 1. The subfield is made of 0 and the powers that are multiples of q + 1.
    auto power = [&](unsigned k) { return unsigned(stateOf[k % period + 1]); };
    auto logOf = [&](unsigned s) { return unsigned(stateToCount[s]) - 1; };
    auto times = [&](unsigned s, unsigned k) { return s ? power(logOf(s) + k) : 0u; };
    // The coordinate along u = X^j has the kernel K X^(log t), the one along t the kernel K u:
    // neither kernel may hold a state below q, so that the low bits map one to one.
    auto clearOfLowBits = [&](unsigned k) {
        for (unsigned i = 0; i + 1 < q; ++i)
            if (power((q + 1) * i + k) < q)
                return false;
        return true;
    };
    unsigned j = 0;
    while (j <= q && !clearOfLowBits(j))
        ++j;
    unsigned tl = 1;
    while (tl < period && ((tl + (q + 1) - j % (q + 1)) % (q + 1) == 0 || !clearOfLowBits(tl)))
        ++tl;
    if (j > q || tl >= period)
        return;
    // s = A u + B t with A, B in the subfield.
    auto split = [&](unsigned s, unsigned& a, unsigned& b) {
        for (unsigned i = 0; i < q; ++i) {
            a = i + 1 < q ? power((q + 1) * i) : 0;
            const unsigned rest = s ^ times(a, j);
            b = rest ? power(logOf(rest) + period - tl) : 0;
            if (b == 0 || logOf(b) % (q + 1) == 0)
                return;
        }
        a = b = 0;
    };
    // Coordinate bits: component c of state bit i (i < half) is basis element i.
    unsigned basis[2][6] = {};
    for (unsigned i = 0; i < half; ++i)
        split(1u << i, basis[0][i], basis[1][i]);
    std::vector<int> bitsOf[2] = {std::vector<int>(size, -1), std::vector<int>(size, -1)};
    auto element = [&](unsigned c, unsigned v) {
        unsigned e = 0;
        for (unsigned i = 0; i < half; ++i)
            if (v >> i & 1u)
                e ^= basis[c][i];
        return e;
    };
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned v = 0; v < q; ++v) {
            const unsigned e = element(c, v);
            if (bitsOf[c][e] >= 0)
                return;
            bitsOf[c][e] = int(v);
        }
    auto coordinate = [&](unsigned c, unsigned s) {
        unsigned part[2];
        split(s, part[0], part[1]);
        return unsigned(bitsOf[c][part[c]]);
    };
    const unsigned above = 0xFFu & ~(q - 1);
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned v = 0; v < 16; ++v) {
            const unsigned upper = (v << 4) & above;
            mTables.coordinate[c][0][v] = uint8_t(coordinate(c, upper) ^ upper);
            mTables.coordinate[c][1][v] = uint8_t((v << 8) < size ? coordinate(c, v << 8) : 0);
        }
    // x = q - 1 reduces to 0 for state 0; b = 0 is told by bit 7.
    mTables.aloneLow = uint8_t(j + 1);
    mTables.logarithm[0][0] = uint8_t(q - 1);
    mTables.logarithm[1][0] = 0xFF;
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned v = 1; v < q; ++v) {
            const unsigned l = logOf(element(c, v));
            if (l % (q + 1))
                return;
            mTables.logarithm[c][v] = uint8_t(l / (q + 1));
        }
    // y = b t (1 + r u / t) with r = a / b = X^((q + 1) d): log y = (q + 1) log b + E[d].
    for (unsigned d = 0; d < q; ++d) {
        unsigned l = tl;
        if (d + 1 < q) {
            const unsigned e = 1u ^ power((q + 1) * d + j + period - tl);
            if (e == 0)
                return;
            l = (tl + logOf(e)) % period;
        }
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
    __m512i coordinate[2][2];
    __m512i logarithm[2][kPieces], high[kPieces], low[kPieces];
    __m512i aloneLow;

    ZV_AVX512 static __m512i piece(const uint8_t* bytes)
    {
        return _mm512_maskz_broadcast_i32x4(__mmask16(0xFFFF), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    }

    ZV_AVX512 explicit Kernel(const CounterLog::Tables& t)
    {
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned k = 0; k < 2; ++k)
                coordinate[c][k] = piece(t.coordinate[c][k]);
        for (unsigned p = 0; p < kPieces; ++p) {
            logarithm[0][p] = piece(t.logarithm[0] + 16 * p);
            logarithm[1][p] = piece(t.logarithm[1] + 16 * p);
            high[p] = piece(t.ratioHigh + 16 * p);
            low[p] = piece(t.ratioLow + 16 * p);
        }
        aloneLow = _mm512_set1_epi8(char(t.aloneLow));
    }

    // Masks of bits 4 and 5 of byte indices, for look().
    ZV_AVX512 static void pieceMasks(__m512i i, __mmask64& bit4, __mmask64& bit5)
    {
        bit4 = _mm512_test_epi8_mask(i, _mm512_set1_epi8(16));
        bit5 = kPieces == 4 ? _mm512_test_epi8_mask(i, _mm512_set1_epi8(32)) : 0;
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
        const __m512i n1 = _mm512_and_si512(_mm512_srli_epi16(lo, 4), _mm512_set1_epi8(15));
        __m512i l[2];
        __mmask64 aZero = 0;
#pragma GCC unroll 2
        for (unsigned c = 0; c < 2; ++c) {
            const __m512i v = _mm512_ternarylogic_epi32(lo, _mm512_shuffle_epi8(coordinate[c][0], n1),
                                                        _mm512_shuffle_epi8(coordinate[c][1], hi), 0x96);
            __mmask64 bit4, bit5;
            pieceMasks(v, bit4, bit5);
            l[c] = look(logarithm[c], v, bit4, bit5);
            // The wider register has more shuffles to place: its test goes to the other port.
            if (c == 0)
                aZero = Bits == 12 ? _mm512_movepi8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(1)))
                                   : _mm512_testn_epi8_mask(v, v);
        }
        const __mmask64 bZero = _mm512_movepi8_mask(l[1]);
        const __m512i spare = _mm512_set1_epi8(char(kQ - 1));
        __m512i d = _mm512_sub_epi8(l[0], l[1]);
        d = _mm512_min_epu8(d, _mm512_add_epi8(d, spare));
        d = _mm512_mask_mov_epi8(d, aZero, spare);
        __mmask64 d4, d5;
        pieceMasks(d, d4, d5);
        __m512i x = _mm512_add_epi8(l[1], look(high, d, d4, d5));
        x = _mm512_mask_mov_epi8(x, bZero, l[0]);
        x = _mm512_min_epu8(x, _mm512_sub_epi8(x, spare));
        const __m512i alone = _mm512_maskz_mov_epi8(_knot_mask64(aZero), aloneLow);
        const __m512i rest = _mm512_mask_mov_epi8(look(low, d, d4, d5), bZero, alone);
        const __m512i times = _mm512_set1_epi16(short(0x0100 | (kQ + 1)));
        first = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(x, rest), times);
        second = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(x, rest), times);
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
        const __m512i v0 = _mm512_loadu_si512(values + i), v1 = _mm512_loadu_si512(values + i + 16);
        const __m512i v2 = _mm512_loadu_si512(values + i + 32), v3 = _mm512_loadu_si512(values + i + 48);
        const __m512i any = _mm512_ternarylogic_epi32(v0, v1, _mm512_or_si512(v2, v3), 0xFE);
        if (_mm512_test_epi32_mask(any, above))
            break;
        const __m512i w01 = _mm512_packus_epi32(v0, v1);
        const __m512i w23 = _mm512_packus_epi32(v2, v3);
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
// arranged accumulators, so the same unpacks apply. Replace stores every group's counts
// without reading the chip (unconverted is not used).
template <bool Replace>
ZV_AVX512 void decodeMpx3Counts(const CounterLog::Tables& t, const uint8_t* stream, uint32_t* chip,
                                uint64_t unconverted[16])
{
    using namespace x86;
    constexpr unsigned kPlanes = 12, kPlaneBytes = 32;
    const Kernel<12> kernel(t);
    const Mpx3Widen widen;
    for (unsigned r = 0; r < 256; ++r) {
        const uint8_t* row = stream + size_t(r) * kPlanes * kPlaneBytes;
        for (unsigned q = 0; q < kPlaneBytes / 8; ++q) {
            __m512i low, high;
            accumulateBytes64<kPlanes>(row + 8 * q, kPlaneBytes, low, high);
            low = widen.arrange(low);
            high = widen.arrange(high);
            const unsigned group = 4 * r + 3 - q;
            uint32_t* at = chip + 64 * size_t(group);
            __m512i out[4];
            // Replace converts every group; otherwise only a group that held nothing before.
            bool convert = true;
            if constexpr (!Replace) {
                const __m512i any = _mm512_ternarylogic_epi32(
                    _mm512_loadu_si512(at), _mm512_loadu_si512(at + 16),
                    _mm512_or_si512(_mm512_loadu_si512(at + 32), _mm512_loadu_si512(at + 48)), 0xFE);
                convert = !_mm512_test_epi32_mask(any, any);
            }
            if (convert) {
                __m512i first, second;
                kernel.counts(low, high, first, second);
                Mpx3Widen::widen(first, second, out);
#pragma GCC unroll 4
                for (unsigned i = 0; i < 4; ++i)
                    _mm512_storeu_si512(at + 16 * i, out[i]);
            } else {
                Mpx3Widen::widen(_mm512_unpacklo_epi8(low, high), _mm512_unpackhi_epi8(low, high), out);
#pragma GCC unroll 4
                for (unsigned i = 0; i < 4; ++i)
                    _mm512_storeu_si512(at + 16 * i, _mm512_or_si512(_mm512_loadu_si512(at + 16 * i), out[i]));
                unconverted[group / 64] |= uint64_t(1) << (group % 64);
            }
        }
    }
}

// The Timepix2 decoder's steps (tpx2DecodeAvx512) with the counts in place of the states.
ZV_AVX512 void decodeTpx2Counts(const CounterLog::Tables& t, const uint8_t* stream, uint16_t* values)
{
    using namespace x86;
    constexpr unsigned kPlanes = 10, kPlaneBytes = 32;
    const Kernel<10> kernel(t);
    const Tpx2Order order;
    for (unsigned r = 0; r < 256; ++r) {
        const uint8_t* block = stream + size_t(r) * kPlanes * kPlaneBytes;
        uint16_t* out = values + size_t(r) * 256;
        for (unsigned q = 0; q < kPlaneBytes / 8; ++q) {
            __m512i low, high, first, second;
            accumulateBytes64<kPlanes>(block + 8 * q, kPlaneBytes, low, high);
            kernel.counts(order.arrange(low), order.arrange(high), first, second);
            _mm512_storeu_si512(out + 192 - 64 * q, first);
            _mm512_storeu_si512(out + 224 - 64 * q, second);
        }
    }
}

} // namespace

bool CounterLog::decodeTpx2(const uint8_t* stream, uint16_t* values) const
{
    if (!runs() || mBits != 10 || !stream || !values)
        return false;
    decodeTpx2Counts(mTables, stream, values);
    return true;
}

bool CounterLog::decodeMpx3(const uint8_t* stream, uint32_t* chip, uint64_t unconverted[16]) const
{
    if (!runs() || mBits != 12 || !stream || !chip || !unconverted)
        return false;
    decodeMpx3Counts<false>(mTables, stream, chip, unconverted);
    return true;
}

bool CounterLog::decodeMpx3Replacing(const uint8_t* stream, uint32_t* chip) const
{
    if (!runs() || mBits != 12 || !stream || !chip)
        return false;
    decodeMpx3Counts<true>(mTables, stream, chip, nullptr);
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

bool CounterLog::decodeMpx3Replacing(const uint8_t*, uint32_t*) const
{
    return false;
}

bool CounterLog::decodeTpx2(const uint8_t*, uint16_t*) const
{
    return false;
}

#endif

} // namespace bitplanes
