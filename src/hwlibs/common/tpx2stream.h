// Timepix2 matrix streams: a chip moves its counters and its trim and configuration memories
// as bit planes, row by row, and counts in the states of a shift register. These free
// functions turn such streams into one u16 per pixel and back, and register states into
// counts; they run on the acquisition path after every frame, allocate nothing and keep no
// state (the counter tables are constant), so any thread may call them at any time.
//
// Stream of width w: 256 row blocks of w planes of 32 bytes (8192 * w bytes). The first plane
// of a row holds bit w-1 of every pixel, the last bit 0; in a plane the bit of column c is
// bit (c & 7) of byte 31 - (c >> 3). Pixel index = row * 256 + column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Pixels of one chip, and the bytes of a stream of width w.
constexpr size_t TPX2_CHIP_PIXELS = 65536;
constexpr size_t tpx2StreamBytes(size_t width) { return 8192 * width; }

// Decodes all 65536 values of a stream of the given width (1 to 16) into values. Nothing
// happens when enable is false, or when the stream is shorter than 8192 * width bytes or
// values has room for fewer than 65536 entries.
void deserializeTpx2(const uint8_t* stream, size_t streamSize, uint16_t* values, size_t valueCount, size_t width,
                     bool enable);

// Sets, for every pixel, the stream bits of the value's low width bits that are 1; bits are
// never cleared, so the caller zeroes the stream first. Nothing happens for a width outside
// 1 to 16, fewer than 65536 values or a stream shorter than 8192 * width bytes.
void serializeTpx2(const uint16_t* values, size_t valueCount, uint8_t* stream, size_t streamSize, size_t width);

// Replaces each of count values by the count its counter state stands for: the 10-bit table
// for width 10, the 4-bit table for any other width. A value outside the table (1024 or 16
// entries) is left as it is; values decoded from a stream of that width never are.
void derandomizeTpx2(uint16_t* values, size_t count, size_t width);

// deserializeTpx2 followed by derandomizeTpx2 of the 65536 decoded values: the same values,
// in one pass where the processor allows it. Nothing happens where deserializeTpx2 would
// write nothing.
void deserializeTpx2ToCounts(const uint8_t* stream, size_t streamSize, uint16_t* values, size_t valueCount,
                             size_t width);

// The two counter tables (state -> count): 1024 and 16 entries, built from the registers'
// feedback rules.
const uint32_t* tpx2CounterTable10();
const uint32_t* tpx2CounterTable4();

// The chip-ID word of the e-fuses from its fields: prints its text form ("%c%02d-W%04d")
// with a line feed to the standard output and returns the word (letter index bits 3-0,
// number 7-4, wafer 19-8, mode 21-20, extra 31-22).
uint32_t encodeChipID(int wafer, int letterIndex, int number, int mode, int extra);

// The text form of a chip-ID word read from a chip, as the board shows it: letter "X" when
// the letter index is 0; mode 1, 2 and 3 take the extra field as letter, number or wafer.
std::string chipIDText(uint32_t word);
