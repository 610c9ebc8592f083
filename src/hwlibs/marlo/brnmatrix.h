// Matrix streams of the network Medipix3 readout turned into one u32 counter value per pixel,
// chip after chip (65,536 values each, row-major 256 x 256), with the pseudo-random counter
// codes optionally converted into counts. Layouts:
//  - raw chip streams, deserialized here with the shared Medipix3 code: an 8-byte frame
//    header, per channel a preamble, then the counter images of all channels interleaved;
//  - board-deserialized images of 491,520 bytes (256 rows x 5 channels x 384 bytes of 12-bit
//    pixel pairs) after the 8-byte header;
//  - board-deserialized TDI blocks of 256 rows (8 header bytes with the row's 125 MHz tick
//    count, 5 x 384 bytes per counter, 24 trailing bytes);
//  - software TDI blocks of 256 rows of raw bit planes.
//
// Free functions without state: any thread may call them. Every function takes the byte count
// of its stream and the element count of its output and never reads or writes past either:
// 0; -1004 (ZV_ERR_BUFFER_SMALL) for a stream shorter than its layout or an output too small
// for the chips it holds; -1005 (ZV_ERR_INVALID_ARG) for a channel count outside 1 to 5.
// A null output does nothing and returns 0. The caller zero-fills the output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpx3stream.h"

namespace HwMarlo {

constexpr size_t HW_IMAGE_SIZE = 491520;
constexpr size_t HW_ROW_BLOCK = 384;
constexpr unsigned MAX_CHANNELS = 5;
constexpr unsigned TDI_ROWS = 256;

// Counter depth in bits of the OMR's CountL (1, 6, 12, 24; 12 for codes above 3).
unsigned counterDepthBits(const OMR& omr);

// The whole dispatch: board-deserialized streams, raw streams with one or two chips per
// channel, software TDI. rowTimes (256 doubles) is written by the TDI layouts only.
int convertMatrixStream(const unsigned char* stream, size_t streamSize, unsigned int* output, size_t pixelCount,
                        uint32_t channels, const OMR& omr, uint64_t readBits, uint32_t counters, bool twoChips,
                        bool tdi, bool convert, bool hwDeser, double* rowTimes);

// The board-deserialized branch. The five channel slots fill as many chips as the output
// holds whole (channel i: chip i, or 2i and 2i + 1 with two chips per channel).
int convertMatrixStreamHwDeser(const unsigned char* stream, size_t streamSize, unsigned int* output,
                               size_t pixelCount, bool twoChips, const OMR& omr, uint32_t counters, bool tdi,
                               bool convert, double* rowTimes);

// One counter's board-deserialized images from bytes (the stream after its header for the
// low counter, 491,520 bytes further for the high one). Low images replace the output's
// values, high ones are ORed in shifted by 12 (24-bit depth) or 16.
int deserializeHwStream(const unsigned char* bytes, size_t size, unsigned int* output, size_t pixelCount,
                        unsigned depth, bool low, bool twoChips);

// One board-deserialized TDI block; with a single counter each row's time in seconds goes to
// rowTimes[r] (ticks x 8 ns).
int deserializeHwStreamTDI(const unsigned char* block, size_t size, unsigned int* output, size_t pixelCount,
                           unsigned depth, bool singleCounter, double* rowTimes);

// Row stride in bytes of a software TDI block.
uint64_t softwareTdiStride(uint64_t readBits, uint32_t channels, bool secondImage);

// One software TDI block (the stream after its header); rowTimes[r] = the row's raw 40-bit
// tick count. Columns that fall outside 0-255 are skipped.
int deserializeMpx3Tdi(const unsigned char* stream, size_t size, unsigned int* output, size_t pixelCount,
                       uint64_t readBits, uint32_t counters, uint32_t channels, const OMR& omr, double* rowTimes);

} // namespace HwMarlo
