// Bit-plane helpers shared by the Timepix2 and Medipix3 stream codecs. In both streams one
// byte carries one bit of eight neighbouring columns (bit i the column base + i) and the byte
// before it the next eight columns up, so sixteen columns are one little-endian 16-bit word.
//
// The AVX2 kernels run where the processor has AVX2 (bitplanes::avx2()); the codecs fall back
// to their portable loops elsewhere. No state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitplanes {

// Lane i (16 bits each) of lanes[b] is bit i of b, for the four low bits of b: one plane byte
// shifts four pixels' bits at once in the portable loops.
struct SpreadTable {
    uint64_t lanes[16];
    constexpr SpreadTable() : lanes{}
    {
        for (unsigned b = 0; b < 16; ++b)
            for (unsigned i = 0; i < 4; ++i)
                if (b & (1u << i))
                    lanes[b] |= uint64_t(1) << (16 * i);
    }
};
inline constexpr SpreadTable kSpread{};

// Whether the AVX2 kernels run: the processor has AVX2 and the portable loops are not forced.
bool avx2();
// Whether the AVX-512BW kernels run: the processor has AVX-512BW and the portable loops are
// not forced.
bool avx512();
// Makes the codecs use their portable loops (true) or the kernels where they can (false), so
// that both are exercised on one machine.
void forcePortable(bool portable);

// Timepix2: all 256 rows of a stream of the given width (1-16) into 65536 values, 64 columns
// at a time where the processor has AVX-512BW.
void tpx2DecodeAvx2(const uint8_t* stream, uint16_t* values, size_t width);

// Replaces each value below 16 by its entry of a 16-byte table; others stay.
void lookup16Avx2(uint16_t* values, size_t count, const uint8_t* table);

// Timepix2 width 4: tpx2DecodeAvx2 then lookup16Avx2 of the 65536 values in one pass, where
// the processor has AVX-512BW (false, and nothing done, elsewhere).
bool tpx2DecodeLookup4(const uint8_t* stream, uint16_t* values, const uint8_t* table);

// Medipix3, one channel: rows x (planeBytes * 8) columns, `planes` planes per row (highest
// bit first), OR-ed into chip at (row, topColumn - column offset), shifted by valueShift; with
// overwrite the window's values are stored instead (nothing read). planeBytes is a multiple of
// 4. Windows of 64 columns or more run 64 columns at a time where the processor has AVX-512BW.
void mpx3DecodeAvx2(const uint8_t* stream, uint32_t* chip, unsigned rows, unsigned planeBytes, unsigned planes,
                    int topColumn, unsigned valueShift, bool overwrite = false);

// Counter tables: values[i] = table[values[i]] for the values below limit (a power of two),
// other(values[i]) for the rest. Runs of 32 values that all fit take one table load per value
// and nothing else (the lookup is what bounds the decoding of counter states); a run with a
// value outside the table goes through other() value by value.
template <typename Value, typename Other>
inline void lookupFitting(Value* values, size_t count, const uint16_t* table, uint32_t limit, Other other)
{
    constexpr size_t kRun = 32;
    size_t i = 0;
    for (; i + kRun <= count; i += kRun) {
        Value any = 0;
        for (size_t k = 0; k < kRun; ++k)
            any |= values[i + k];
        if (any < limit) {
#pragma GCC unroll 32
            for (size_t k = 0; k < kRun; ++k)
                values[i + k] = static_cast<Value>(table[values[i + k]]);
        } else {
            for (size_t k = 0; k < kRun; ++k)
                values[i + k] = other(values[i + k]);
        }
    }
    for (; i < count; ++i)
        values[i] = other(values[i]);
}

} // namespace bitplanes
