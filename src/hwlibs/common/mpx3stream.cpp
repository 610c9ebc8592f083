/*
 * Turns the bit-plane readout of 256 x 256 pixel chips into matrices of pixel values and back, and
 * packs operation mode and DAC settings into byte frames. Decoding collects one bit per pixel from
 * each plane and yields raw counter states, which convertCountsMpx3 then maps to counts through
 * tables built once and shared read-only. deserializeMpx3ToCounts joins the two steps and tries a
 * combined path first for a whole 12-bit chip. The general decoder ORs into the matrix, so a
 * caller starts from zeros unless it is adding the other counter.
 */
#include "mpx3stream.h"

#include <cstring>

#include "bitplanes.h"
#include "counterlog.h"
#include "zverrors.h"

// Bits per DAC, indexed by DAC number. The widths add up to 10 x 9 + 17 x 8 = 226 bits, so the
// packed fields do not fall on byte boundaries.
const unsigned char MPX3RX_DACS_DEPTH[27] = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8,
                                             8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9};

namespace {

// ---- operation mode register ----------------------------------------------------------------

// Places value at positions [first, first + bits) of the 48-bit image, bit 0 at `first`.
void putField(uint64_t& image, unsigned first, unsigned bits, uint32_t value)
{
    // Bits of the value beyond the field's width are dropped, so an oversized value cannot reach
    // the next field. Example: value 2 in the two-bit field at position 9 sets position 10 only.
    for (unsigned k = 0; k < bits; ++k)
        if (value & (1u << k))
            image |= uint64_t(1) << (47 - (first + k));
}

// A one-bit field at its position, unmasked: higher bits of the value land before it.
void putFlag(uint64_t& image, unsigned position, uint32_t value)
{
    image |= uint64_t(value) << (47 - position);
}

// ---- counter streams ------------------------------------------------------------------------

using bitplanes::kSpread;

// The part of a chip that one stream covers. Rows count from row 0; the columns form one
// contiguous block that ends at column 255 + shift.
struct Selection {
    unsigned columns;  // columns per row in the stream
    int shift;         // highest column of the selection minus 255
    unsigned rows;
};

Selection selectionOf(unsigned char rowBlockSelect, unsigned char rowBlock, unsigned char columnBlockSelect,
                      unsigned char columnBlock, unsigned char readoutWidth)
{
    // Read as the register holds them, so no selection reaches outside the chip.
    const unsigned width = readoutWidth & 3u;
    const unsigned block = columnBlock & 7u;
    Selection s;
    // Widths 0, 1, 2 and 3 give 256, 128, 64 and 32 columns.
    s.columns = width == 0 ? 256 : 256u >> width;
    s.shift = 0;
    if (columnBlockSelect && width != 0) {
        unsigned first = 0;
        if (width == 3)
            first = 32 * block;
        else if (width == 2)
            first = 64 * (block / 2);
        else
            first = (block & 4u) ? 128 : 0;
        // The decoder works down from the highest column, hence an offset from 255 that is zero or
        // negative. Example: width 2 with block 5 gives first = 64 * 2 = 128, so columns 128 to
        // 191 and shift 191 - 255 = -64.
        s.shift = int(first + s.columns - 1) - 255;
    }
    // Block 3 reads 8 rows and block 7 reads 128; the full 256 rows come only with the selection
    // off.
    s.rows = rowBlockSelect ? (1u << (rowBlock & 7u)) : 256u;
    return s;
}

// ---- counter tables -------------------------------------------------------------------------

// Steps the register from state 0 through all its counts.
template <unsigned Bits>
void generateTable(unsigned short* countToState, unsigned short* stateToCount)
{
    // Both arrays need room for this many entries: 64 or 4096. The register passes through each
    // state exactly once, so the two tables are full inverses of each other and no entry stays
    // unset.
    constexpr unsigned kCount = 1u << Bits;
    unsigned s = 0;
    for (unsigned n = 0; n < kCount; ++n) {
        countToState[n] = static_cast<unsigned short>(s);
        stateToCount[s] = static_cast<unsigned short>(n);
        unsigned feedback;
        if constexpr (Bits == 6) {
            // A plain XOR feedback register would stay at 0 for ever. This term inverts the
            // feedback when the bits below the top one are all zero, which links 0 into the cycle:
            // 32 steps to 0 and 0 steps to 1. The counts 0, 1, 2, 3 thus have the states 0, 1, 3,
            // 7.
            const unsigned anyLow = (s & 0x1Fu) ? 1u : 0u;
            feedback = 1u ^ ((s >> 5) & 1u) ^ (s & 1u) ^ anyLow;
        } else {
            const unsigned anyLow = (s & 0x7FFu) ? 1u : 0u;
            feedback = 1u ^ ((s >> 11) & 1u) ^ ((s >> 5) & 1u) ^ ((s >> 3) & 1u) ^ (s & 1u) ^ anyLow;
        }
        // The mask drops the bit shifted out at the top and keeps bit 0 free for the feedback.
        s = ((s << 1) & (kCount - 2)) | feedback;
    }
}

// Conversion tables in both directions for the 6-bit and 12-bit counters, filled by the
// constructor and only read afterwards.
struct CounterTables {
    unsigned short countToState6[64];
    unsigned short stateToCount6[64];
    unsigned short countToState12[4096];
    unsigned short stateToCount12[4096];
    CounterTables()
    {
        generate6BitMpx3RxTable(countToState6, stateToCount6);
        generate12BitMpx3RxTable(countToState12, stateToCount12);
    }
};

// Built on first use; a function-local static is initialised exactly once even when two
// readout threads convert their first frames at the same moment.
const CounterTables& counterTables()
{
    static const CounterTables tables;
    return tables;
}

// The 12-bit state -> count conversion without a lookup per value (see counterlog.h).
const bitplanes::CounterLog& counterLog12()
{
    static const bitplanes::CounterLog log(counterTables().stateToCount12, 12);
    return log;
}

} // namespace

// ---- OMR --------------------------------------------------------------------------------------

void OMR::clear()
{
    // These defaults select a full-width readout (readoutWidth 0), all 256 rows and, through code
    // 2, a 12-bit counter. Packed by bytes(), they give the six image bytes E8 20 00 00 10 00 in
    // hexadecimal.
    operationMode = 7;
    readWrite = 0;
    polarity = 1;
    readoutWidth = 0;
    discCsmSpm = 0;
    testPulseEnable = 0;
    counterDepth = 2;
    columnBlock = 0;
    columnBlockSelect = 0;
    rowBlock = 0;
    rowBlockSelect = 0;
    equalization = 0;
    colourMode = 0;
    chargeSumming = 0;
    infoHeader = 0;
    fuseSelect = 0;
    fusePulseWidth = 0;
    gainMode = 1;
    senseDac = 0;
    extDac = 0;
    extBandGapSelect = 0;
}

// Writes exactly 10 bytes: two leading bytes, the 48-bit image with position 0 as the top bit of
// frame[2], and two zero bytes. The fields cover positions 0 to 47 without a gap, so moving or
// widening one shifts those after it.
void OMR::bytes(unsigned char* frame) const
{
    uint64_t image = 0;
    putField(image, 0, 3, operationMode);
    putFlag(image, 3, readWrite);
    putFlag(image, 4, polarity);
    putField(image, 5, 2, readoutWidth);
    putFlag(image, 7, discCsmSpm);
    putFlag(image, 8, testPulseEnable);
    putField(image, 9, 2, counterDepth);
    putField(image, 11, 3, columnBlock);
    putFlag(image, 14, columnBlockSelect);
    putField(image, 15, 3, rowBlock);
    putFlag(image, 18, rowBlockSelect);
    putFlag(image, 19, equalization);
    putFlag(image, 20, colourMode);
    putFlag(image, 21, chargeSumming);
    putFlag(image, 22, infoHeader);
    putField(image, 23, 5, fuseSelect);
    putField(image, 28, 7, fusePulseWidth);
    putField(image, 35, 2, gainMode);
    putField(image, 37, 5, senseDac);
    putField(image, 42, 5, extDac);
    putFlag(image, 47, extBandGapSelect);
    // A flag at position 0 holding more than 1 would spill above the 48 bits: those are cut.
    frame[0] = 48;
    frame[1] = 0;
    for (unsigned i = 0; i < 6; ++i)
        frame[2 + i] = static_cast<unsigned char>(image >> (40 - 8 * i));
    frame[8] = 0;
    frame[9] = 0;
}

// Compares the packed images rather than the members, so two settings are equal when they produce
// the same register bits, even if a member holds excess bits that packing drops.
bool OMR::equals(const OMR& other) const
{
    unsigned char mine[10];
    unsigned char theirs[10];
    bytes(mine);
    other.bytes(theirs);
    return std::memcmp(mine, theirs, sizeof(mine)) == 0;
}

// ---- streams ----------------------------------------------------------------------------------

int deserializeMpx3(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                    unsigned char rowBlockSelect, unsigned char rowBlock, unsigned char columnBlockSelect,
                    unsigned char columnBlock, unsigned char readoutWidth, bool lowCounter)
{
    return deserializeMpx3MultiChannel(stream, matrix, depth, rowBlockSelect, rowBlock, columnBlockSelect,
                                       columnBlock, readoutWidth, lowCounter, 1, 1, 0);
}

int deserializeMpx3MultiChannel(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                                unsigned char rowBlockSelect, unsigned char rowBlock,
                                unsigned char columnBlockSelect, unsigned char columnBlock,
                                unsigned char readoutWidth, bool lowCounter, int channelCount, int channelStride,
                                int channelOffset)
{
    // No channels means nothing to do, and this success comes before the pointer and depth checks.
    if (channelCount < 1)
        return 0;
    if (!stream || !matrix || (depth != 1 && depth != 6 && depth != 12 && depth != 24))
        return ZV_ERR_INVALID_ARG;
    // Stride and offset may be negative as long as each channel still lands on a chip index of 0
    // or more. The upper end is not checked: the matrix must hold the highest chip index
    // addressed.
    for (int c = 0; c < channelCount; ++c)
        if (int64_t(c) * channelStride + channelOffset < 0)
            return ZV_ERR_INVALID_ARG;

    const Selection sel = selectionOf(rowBlockSelect, rowBlock, columnBlockSelect, columnBlock, readoutWidth);
    // A 24-bit pixel is read as two 12-bit halves, one per call: the low counter goes to bits 0 to
    // 11, the high one to bits 12 to 23. At the other depths the high counter starts at bit 16.
    const unsigned planes = depth == 24 ? 12 : unsigned(depth);
    // Where plane bit k of the counter lands in the pixel value.
    const unsigned valueShift = lowCounter ? 0 : (depth == 24 ? 12 : 16);
    const unsigned planeBytes = sel.columns / 8;
    const size_t n = size_t(channelCount);
    const int topColumn = 255 + sel.shift;

    // A single channel has no interleaved bytes, which is what this path relies on. The check
    // above has already ruled out a negative offset, so the cast to size_t keeps its value.
    if (n == 1 && bitplanes::avx2()) {
        bitplanes::mpx3DecodeAvx2(stream, matrix + size_t(channelOffset) * MPX3_CHIP_PIXELS, sel.rows, planeBytes,
                                  planes, topColumn, valueShift);
        return 0;
    }
    for (size_t c = 0; c < n; ++c) {
        unsigned int* chip = matrix + size_t(int64_t(c) * channelStride + channelOffset) * MPX3_CHIP_PIXELS;
        // Byte k of this channel is stream byte c + k * n.
        const unsigned char* base = stream + c;
        size_t k = 0;
        for (unsigned r = 0; r < sel.rows; ++r) {
            unsigned int* row = chip + size_t(r) * 256;
            // A row takes planes * planeBytes bytes per channel, plane after plane; at full width
            // and 12 planes that is 12 * 32 = 384. With 4 channels, byte 32 of channel 1 is stream
            // byte 1 + 32 * 4 = 129.
            const size_t rowStart = k;
            for (unsigned j = 0; j < planeBytes; ++j) {
                // Byte j of every plane covers columns top - 8j - 7 .. top - 8j, bit i the
                // column top - 8j - 7 + i; the first plane holds the highest bit.
                uint64_t low = 0;
                uint64_t high = 0;
                const unsigned char* at = base + (rowStart + j) * n;
                for (unsigned p = 0; p < planes; ++p) {
                    const unsigned char b = at[size_t(p) * planeBytes * n];
                    // Each table entry spreads four bits over four 16-bit lanes, one lane per
                    // pixel. The shift moves all four values up together, and with at most 12
                    // planes no lane runs into its neighbour. A pixel whose six plane bits are 0,
                    // 0, 0, 1, 0, 1 ends as 5.
                    low = (low << 1) | kSpread.lanes[b & 15];
                    high = (high << 1) | kSpread.lanes[b >> 4];
                }
                // ORing zeros would change nothing, so eight empty pixels are skipped.
                if ((low | high) == 0)
                    continue;
                unsigned int* out = row + (topColumn - 8 * int(j) - 7);
                for (unsigned i = 0; i < 4; ++i) {
                    // ORing lets a second call add the other counter to the same pixels. It also
                    // means that old values mix with new ones unless the matrix was cleared.
                    out[i] |= unsigned((low >> (16 * i)) & 0xFFFFu) << valueShift;
                    out[4 + i] |= unsigned((high >> (16 * i)) & 0xFFFFu) << valueShift;
                }
            }
            k = rowStart + size_t(planes) * planeBytes;
        }
    }
    return 0;
}

int deserializeMpx3MultiChannel(const unsigned char* stream, unsigned int* matrix, OMR omr, bool lowCounter,
                                int channelCount, int channelStride, int channelOffset)
{
    static const unsigned long kDepths[4] = {1, 6, 12, 24};
    // Register codes 0 to 3 stand for these depths; a larger code is read as 12 bits.
    const unsigned long depth = omr.counterDepth <= 3 ? kDepths[omr.counterDepth] : 12;
    return deserializeMpx3MultiChannel(stream, matrix, depth, omr.rowBlockSelect, omr.rowBlock,
                                       omr.columnBlockSelect, omr.columnBlock, omr.readoutWidth, lowCounter,
                                       channelCount, channelStride, channelOffset);
}

// Writes the 12 planes of one counter, highest bit first, in the layout the decoder reads for a
// single whole chip. The pixels must already hold counter states, since no conversion happens
// here. A full stream is 256 * 12 * 32 = 98304 bytes; a smaller buffer simply ends the output
// early, and bytes beyond a full stream are left alone.
void serializeMpx3(const unsigned int* matrix, unsigned long pixelCount, unsigned char* stream, unsigned long streamSize,
                   bool lowCounter, bool swapHalves)
{
    // The layout is always 256 x 256: a shorter matrix is not read at all.
    if (!matrix || !stream || pixelCount < MPX3_CHIP_PIXELS)
        return;
    const unsigned valueShift = lowCounter ? 0 : 16;
    size_t at = 0;
    for (unsigned r = 0; r < 256; ++r) {
        // With swapHalves, stream row 0 comes from matrix row 128 and stream row 128 from matrix
        // row 0.
        const unsigned int* row = matrix + size_t(swapHalves ? (r + 128) % 256 : r) * 256;
        for (int k = 11; k >= 0; --k) {
            if (at >= streamSize)
                return;
            const unsigned bit = valueShift + unsigned(k);
            // Byte j: columns 255 - 8j (most significant bit) down to 248 - 8j.
            for (unsigned j = 0; j < 32 && at + j < streamSize; ++j) {
                const unsigned int* px = row + 248 - 8 * j;
                unsigned byte = 0;
                for (unsigned i = 0; i < 8; ++i)
                    byte |= ((px[i] >> bit) & 1u) << i;
                stream[at + j] = static_cast<unsigned char>(byte);
            }
            at += 32;
        }
    }
}

void generate6BitMpx3RxTable(unsigned short* countToState, unsigned short* stateToCount)
{
    generateTable<6>(countToState, stateToCount);
}

void generate12BitMpx3RxTable(unsigned short* countToState, unsigned short* stateToCount)
{
    generateTable<12>(countToState, stateToCount);
}

// Converts in place and returns the number of pixels set to MPX3_INVALID_VALUE, not an error code.
// Null or empty input and a low counter of another depth, such as 1, return 0 with the matrix
// unchanged.
int convertCountsMpx3(unsigned int* matrix, unsigned long pixelCount, unsigned char depth, bool lowCounter,
                      bool toCounts)
{
    if (!matrix || pixelCount == 0)
        return 0;
    if (lowCounter && depth != 6 && depth != 12 && depth != 24)
        return 0;
    const CounterTables& t = counterTables();
    const unsigned short* table = depth == 6 ? (toCounts ? t.stateToCount6 : t.countToState6)
                                             : (toCounts ? t.stateToCount12 : t.countToState12);
    int invalid = 0;
    // Both 12-bit halves are looked up separately, whatever lowCounter says. Example towards
    // counts: 0x3001 holds the states 3 and 1, which become the counts 2 and 1, so 0x2001.
    if (depth == 24) {
        for (unsigned long i = 0; i < pixelCount; ++i) {
            const unsigned v = matrix[i];
            // The shortcut gives the same result as the full form, because entry 0 of each table
            // is 0.
            if (v < 4096) {
                matrix[i] = table[v];
            } else if (v > 0xFFFFFFu) {
                matrix[i] = MPX3_INVALID_VALUE;
                ++invalid;
            } else {
                matrix[i] = (unsigned(table[v >> 12]) << 12) + table[v & 0xFFFu];
            }
        }
        return invalid;
    }
    // A state must fit the counter's depth and the table it is looked up in (depths other
    // than 6 use the 12-bit pair).
    const unsigned tableBits = depth == 6 ? 6 : 12;
    // A depth below 12 that shares the 12-bit table still gets its own limit: depth 1 accepts only
    // 0 and 1.
    const unsigned fitBits = depth < tableBits ? depth : tableBits;
    const unsigned limit = 1u << fitBits;
    if (!lowCounter) {
        for (unsigned long i = 0; i < pixelCount; ++i) {
            const unsigned v = matrix[i];
            const unsigned h = v >> 16;
            // A misfit in the high half replaces the whole pixel, its low 16 bits included.
            // Otherwise the low half passes through: at depth 6, 0x00030005 becomes 0x00020005
            // towards counts.
            if (h >= limit) {
                matrix[i] = MPX3_INVALID_VALUE;
                ++invalid;
            } else {
                matrix[i] = (unsigned(table[h]) << 16) | (v & 0xFFFFu);
            }
        }
        return invalid;
    }
    if (depth == 12) {
        // Every 12-bit value has its entry: nothing to refuse on the frame path.
        auto other = [table](unsigned v) { return table[v & 0xFFFu] + (v & ~0xFFFu); };
        if (toCounts) {
            bitplanes::countFitting(counterLog12(), matrix, pixelCount, table, 4096, other);
        } else {
            bitplanes::lookupFitting(matrix, pixelCount, table, 4096, other);
        }
        return 0;
    }
    // Only depth 6 gets this far, so the limit is 64. A pixel with any of bits 6 to 11 set is
    // refused, while bits from 12 up are carried over: 0x10003 becomes 0x10002 towards counts, and
    // 0x40 becomes invalid.
    bitplanes::lookupFitting(matrix, pixelCount, table, limit, [table, limit, &invalid](unsigned v) {
        const unsigned l = v & 0xFFFu;
        if (l < limit)
            return table[l] + (v & ~0xFFFu);
        ++invalid;
        return MPX3_INVALID_VALUE;
    });
    return invalid;
}

// Returns the decoder's result; the number of invalid pixels is not passed on. With replace the
// old contents are discarded, otherwise new bits are ORed into them.
int deserializeMpx3ToCounts(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                            unsigned char rowBlockSelect, unsigned char rowBlock, unsigned char columnBlockSelect,
                            unsigned char columnBlock, unsigned char readoutWidth, bool lowCounter, bool replace)
{
    const Selection sel = selectionOf(rowBlockSelect, rowBlock, columnBlockSelect, columnBlock, readoutWidth);
    const bool wholeChip = stream && matrix && depth == 12 && lowCounter && sel.rows == 256 && sel.columns == 256;
    if (replace) {
        if (wholeChip && counterLog12().decodeMpx3Replacing(stream, matrix))
            return 0;
        // The arguments are checked before clearing, so a call that the decoder is going to refuse
        // for its depth leaves the matrix as it was.
        if (stream && matrix && (depth == 1 || depth == 6 || depth == 12 || depth == 24))
            std::memset(matrix, 0, MPX3_CHIP_PIXELS * sizeof(unsigned int));
    }
    if (wholeChip) {
        uint64_t unconverted[16] = {};
        if (counterLog12().decodeMpx3(stream, matrix, unconverted)) {
            // Groups that held values before take the general rules, as a separate conversion would.
            for (unsigned w = 0; w < 16; ++w)
                for (uint64_t left = unconverted[w]; left; left &= left - 1)
                    convertCountsMpx3(matrix + 64 * (64 * w + unsigned(__builtin_ctzll(left))), 64, 12, true, true);
            return 0;
        }
    }
    const int rc = deserializeMpx3(stream, matrix, depth, rowBlockSelect, rowBlock, columnBlockSelect, columnBlock,
                                   readoutWidth, lowCounter);
    // The conversion covers the whole chip, not just the selection, so values already present
    // elsewhere pass through the tables too; zeros stay zero. A successful decode guarantees a
    // depth of 1, 6, 12 or 24, so the cast loses nothing.
    if (rc == 0)
        convertCountsMpx3(matrix, MPX3_CHIP_PIXELS, static_cast<unsigned char>(depth), lowCounter, true);
    return rc;
}

void fillMpx3DacStream(const unsigned short* dacs, unsigned long count, unsigned char* stream)
{
    if (!dacs || !stream)
        return;
    // Only complete sets of DAC values are packed; a remainder is ignored.
    const unsigned long chips = count / MPX3RX_DAC_COUNT;
    // The bits below are only ever ORed in, so the frames have to start at zero.
    std::memset(stream, 0, chips * MPX3RX_DAC_FRAME_SIZE);
    for (unsigned long c = 0; c < chips; ++c) {
        unsigned char* frame = stream + c * MPX3RX_DAC_FRAME_SIZE;
        frame[1] = 0xA0;
        unsigned bit = 0;
        unsigned char* bits = frame + 3;
        // The last DAC goes first, each value from its highest bit down, with no padding in
        // between. Bits above a DAC's width are dropped: 0x1FF in an 8-bit DAC is written as 0xFF.
        for (int d = int(MPX3RX_DAC_COUNT) - 1; d >= 0; --d) {
            const unsigned value = dacs[c * MPX3RX_DAC_COUNT + unsigned(d)];
            for (int k = MPX3RX_DACS_DEPTH[d] - 1; k >= 0; --k, ++bit)
                if (value & (1u << k))
                    bits[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
        }
    }
}
