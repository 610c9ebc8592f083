// Counts of the pixel counters from their register states without a table lookup per value.
//
// The 10-bit Timepix2 and 12-bit Medipix3 counters are shift registers with linear feedback:
// state 0 counts 0, state 1 counts 1 and every step one more, so the count of any other state
// is 1 + the discrete logarithm of the state in the field of 2^bits elements that the feedback
// defines. Splitting that field over its subfield of 2^(bits/2) elements turns the logarithm
// into byte-sized steps: a linear change of coordinates (three nibble shuffles), logarithms in
// the subfield (tables of 32 or 64 bytes) and one table of the subfield's ratios, all held in
// vector registers. With AVX-512BW that converts 64 states in a few dozen instructions where
// a table load per value was the bound.
//
// The tables are derived from the register's own state -> count table and every state is
// checked against it once when built: where anything differs (a register of another kind) the
// kernel is not used and the callers keep their lookups. Immutable after construction: any
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bitplanes.h"

namespace bitplanes {

class CounterLog {
public:
    // stateToCount holds 2^bits counts (bits 10 or 12), read during construction only.
    CounterLog(const uint16_t* stateToCount, unsigned bits);

    // Whether count() converts: the tables reproduce every state and the processor has
    // AVX-512BW (and the portable loops are not forced).
    bool runs() const { return mExact && avx512(); }

    // Converts whole runs of 64 values from the start while every value of a run is a state
    // (below 2^bits); stops before the first run holding another value or too short for 64.
    // Returns how many values were converted (0 when !runs()).
    size_t count(uint16_t* values, size_t n) const;
    size_t count(uint32_t* values, size_t n) const;

    // Medipix3, one whole chip of 12-bit low counters (256 rows of 12 planes of 32 bytes):
    // OR-ed into chip and converted to counts in one pass, as mpx3DecodeAvx2 followed by
    // count() would leave it. A group of 64 pixels (chip + 64 g) whose values were not all 0
    // before is OR-ed only, for the caller's own rules, and bit g % 64 of unconverted[g / 64]
    // set (the caller clears the 16 words). False, and nothing done, where !runs() or the
    // register is not 12 bits wide.
    bool decodeMpx3(const uint8_t* stream, uint32_t* chip, uint64_t unconverted[16]) const;
    // The same with the chip's values replaced: the counts as decodeMpx3 would leave them in
    // a zeroed chip, stored without reading what it held. False, and nothing done, as above.
    bool decodeMpx3Replacing(const uint8_t* stream, uint32_t* chip) const;

    // Timepix2, a whole stream of width 10 (256 rows of 10 planes of 32 bytes) decoded into
    // the 65536 counts at once, as tpx2DecodeAvx2 followed by count() would leave them. False,
    // and nothing done, where !runs() or the register is not 10 bits wide.
    bool decodeTpx2(const uint8_t* stream, uint16_t* values) const;

    // The derived tables, byte entries; public for the scalar model that checks them.
    struct Tables {
        uint8_t coordinate[2][2][16];  // [a or b][high nibble of the low byte, or high byte]
        uint8_t logarithm[2][64];      // [a or b][subfield coordinate] -> its logarithm
        uint8_t ratioHigh[64];         // ratio logarithm -> multiple of (subfield size + 1)
        uint8_t ratioLow[64];          // ratio logarithm -> remainder + 1
        uint8_t aloneLow;              // the remainder where b = 0
    };

private:
    unsigned mBits;
    bool mExact = false;
    alignas(64) Tables mTables{};
};

// values[i] = table[values[i]] for values below limit and other(values[i]) for the rest, like
// lookupFitting, with the runs that log converts taken by it.
template <typename Value, typename Other>
inline void countFitting(const CounterLog& log, Value* values, size_t count, const uint16_t* table, uint32_t limit,
                         Other other)
{
    if (!log.runs()) {
        lookupFitting(values, count, table, limit, other);
        return;
    }
    for (size_t i = 0; i < count;) {
        i += log.count(values + i, count - i);
        const size_t n = std::min<size_t>(64, count - i);
        lookupFitting(values + i, n, table, limit, other);
        i += n;
    }
}

} // namespace bitplanes
