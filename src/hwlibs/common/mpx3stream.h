// Medipix3 (RX) chips: the 48-bit operation mode register (OMR), the pixel-counter streams a
// chip sends and receives, its pseudo-random counters and its 27 DACs as one bit stream.
//
// Free functions on the caller's buffers and one plain record; every hardware library with
// Medipix3 devices uses them. The only shared state is the set of counter tables of
// convertCountsMpx3, built once behind a one-time initialisation, so any thread may call
// any of these at any time.
#pragma once

#include <cstddef>
#include <cstdint>

// Bit widths of the 27 DACs, by DAC index (226 bits in all).
extern const unsigned char MPX3RX_DACS_DEPTH[27];
constexpr unsigned MPX3RX_DAC_COUNT = 27;
// Bytes of the DAC frame of one chip.
constexpr unsigned MPX3RX_DAC_FRAME_SIZE = 39;
// Pixels of one chip; bytes of a full-width 12-bit counter stream.
constexpr size_t MPX3_CHIP_PIXELS = 65536;
constexpr size_t MPX3_STREAM_12BIT_SIZE = 98304;
// What convertCountsMpx3 writes for a value it cannot convert.
constexpr uint32_t MPX3_INVALID_VALUE = 0xFFFFFFFFu;

// The operation mode register as small fields (24 bytes, in this order). Each field goes to
// fixed bits of the 48-bit image (position 0 = most significant bit of its first byte);
// multi-bit fields are cut to their width, least significant bit at the lowest position.
// One-bit fields are not masked: callers keep them at 0 or 1 (a larger value spills into the
// positions before the field's own).
struct OMR {
    // Defaults: mode 7, polarity 1, counter depth 2, gain mode 1, everything else 0.
    OMR() { clear(); }
    void clear();
    // The 10-byte frame: 48 as a little-endian u16, the six image bytes, a zero u16.
    void bytes(unsigned char* frame) const;
    // Whether both records pack to the same frame.
    bool equals(const OMR& other) const;

    // Operation mode: 0 read low counter, 4 read high, 2 load low, 6 load high, 1 load DACs,
    // 5 load CTPR, 7 read chip ID and e-fuses.
    uint8_t operationMode;
    uint8_t readWrite;
    uint8_t polarity;
    // 0 whole row; 1, 2, 3: 128, 64, 32 columns per row.
    uint8_t readoutWidth;
    uint8_t discCsmSpm;
    uint8_t testPulseEnable;
    // 0, 1, 2, 3 = 1, 6, 12, 24 bits.
    uint8_t counterDepth;
    uint8_t columnBlock;
    uint8_t columnBlockSelect;
    uint8_t rowBlock;
    uint8_t rowBlockSelect;
    uint8_t equalization;
    uint8_t colourMode;
    uint8_t chargeSumming;
    uint8_t infoHeader;
    uint8_t fuseSelect;
    uint32_t fusePulseWidth;
    uint8_t gainMode;
    uint8_t senseDac;
    uint8_t extDac;
    uint8_t extBandGapSelect;
};
static_assert(sizeof(OMR) == 24, "the register record is 24 bytes");

// Decodes one counter of one chip from stream into the matrix (256 x 256 values, row by row),
// OR-ing the bits in: the caller zeroes the matrix. depth is 1, 6, 12 or 24; the selection
// fields are those of the OMR (read as the register holds them: row and column block 3 bits,
// readout width 2 bits). Low counter bits land in 0 .. depth-1 (0-11 for 24), high counter
// bits in 16 .. 16+depth-1 (12-23 for 24). 0; -1005 for a null buffer or another depth.
int deserializeMpx3(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                    unsigned char rowBlockSelect, unsigned char rowBlock, unsigned char columnBlockSelect,
                    unsigned char columnBlock, unsigned char readoutWidth, bool lowCounter);

// The same for channelCount chips read in parallel, their streams byte-interleaved (byte k of
// channel c is stream byte c + k * channelCount). Channel c fills the 65536 values at
// (c * channelStride + channelOffset) * 65536. 0 (nothing written for fewer than 1 channel);
// -1005 as above or when a channel's block index is negative.
int deserializeMpx3MultiChannel(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                                unsigned char rowBlockSelect, unsigned char rowBlock,
                                unsigned char columnBlockSelect, unsigned char columnBlock,
                                unsigned char readoutWidth, bool lowCounter, int channelCount, int channelStride,
                                int channelOffset);
// With the depth (a code above 3 counts as 12 bits) and the selection taken from the record.
int deserializeMpx3MultiChannel(const unsigned char* stream, unsigned int* matrix, OMR omr, bool lowCounter,
                                int channelCount, int channelStride, int channelOffset);

// Writes the full-width 12-bit stream of one counter (bits 0-11, or 16-27 for the high
// counter) of a 256 x 256 matrix; with swapHalves stream row r comes from matrix row
// (r + 128) % 256. Writing stops at streamSize. The layout is always 256 x 256: a matrix of
// fewer than 65536 values writes nothing.
void serializeMpx3(const unsigned int* matrix, unsigned long pixelCount, unsigned char* stream,
                   unsigned long streamSize, bool lowCounter, bool swapHalves);

// Count -> state and state -> count tables of the 6-bit (64 entries each) and 12-bit (4096
// entries each) counters.
void generate6BitMpx3RxTable(unsigned short* countToState, unsigned short* stateToCount);
void generate12BitMpx3RxTable(unsigned short* countToState, unsigned short* stateToCount);

// Converts pixelCount values in place between counter states and counts (toCounts: states to
// counts) for the given depth and counter. Values that do not fit become 0xFFFFFFFF; returns
// how many did. With lowCounter only depths 6 and 12 are converted (others return 0 at once).
int convertCountsMpx3(unsigned int* matrix, unsigned long pixelCount, unsigned char depth, bool lowCounter,
                      bool toCounts);

// deserializeMpx3 followed, where it returns 0, by convertCountsMpx3(matrix, 65536, depth,
// lowCounter, true): the same values, in one pass over the matrix where the stream is a whole
// chip of 12-bit low counters. With replace the matrix need not be zeroed: its 65536 values
// end as they would from a zeroed matrix (a whole chip of 12-bit low counters is stored
// without reading the matrix, anything else is decoded after zeroing it). Returns
// deserializeMpx3's code; on an error the matrix is not touched.
int deserializeMpx3ToCounts(const unsigned char* stream, unsigned int* matrix, unsigned long depth,
                            unsigned char rowBlockSelect, unsigned char rowBlock, unsigned char columnBlockSelect,
                            unsigned char columnBlock, unsigned char readoutWidth, bool lowCounter,
                            bool replace = false);

// DAC frames of count / 27 chips (whole chips only), 39 bytes each: 0x00, 0xA0, 0x00, then
// the chip's 27 DAC values packed from DAC 26 down to DAC 0, each most significant bit first,
// the rest zero.
void fillMpx3DacStream(const unsigned short* dacs, unsigned long count, unsigned char* stream);
