// Medipix2 MXR and Timepix chips are read and configured through serial shift registers.
// These free functions translate between the core's data and those bit streams: the 14-bit
// counter matrix of a chip or a chain of chips, counter codes and counts, the DAC stream, the
// chip IDs of a read-back DAC stream, and two bit helpers.
//
// Every buffer is the caller's; nothing allocated here outlives a call. The only state is a
// set of lookup tables built once on first use behind a once-only guard, so every function may
// be called from any thread, also concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One chip: 256 × 256 pixels, 14-bit counters.
constexpr size_t MPX2_CHIP_PIXELS = 65536;
// Bytes of one chip's matrix stream: 256 rows of 14 bit planes of 32 bytes.
constexpr size_t MPX2_CHIP_STREAM_SIZE = 114688;
// A chip's block in a chain: its stream and 32 trailing bytes.
constexpr size_t MPX2_CHIP_BLOCK_SIZE = 114720;
// Bytes per chip that a reader of a chain hands over: the block plus one leading byte.
constexpr size_t MPX2_READ_CHIP_SIZE = 114721;
// Result of a code or count that has no counterpart.
constexpr uint16_t MPX2_INVALID_COUNT = 11811;

// Writes the stream of valueCount / 65,536 chips from the matrix (row after row, chip after
// chip; only the low 14 bits of a value are sent). Serial form: 0xFF, then per chip its
// 114,688-byte stream and 32 zero bytes; parallel form: 114,688 bytes per chip, nothing else.
// Returns 0; -1005 for a missing buffer; -1004 when the matrix holds no whole chip or the
// stream is smaller than 1 + chips × 114,720 (serial) or chips × 114,688 (parallel) bytes, in
// which case nothing is written.
int serializeMpx2(const uint16_t* matrix, size_t valueCount, unsigned char* stream, size_t streamSize,
                  bool serial);

// Decodes N = streamSize / 114,721 chips into the matrix, each value the 14-bit counter code of
// its pixel. Serial form: the first N bytes are skipped, then N blocks of 114,720 bytes; parallel
// form: N blocks of 114,720 bytes from the start; each block is decoded from its first 114,688.
// Returns 0; -1005 for a missing buffer; -1004 when the stream holds no whole chip
// (streamSize < 114,721) or the matrix is smaller than N × 65,536 values, and then the matrix
// is left untouched.
int deserializeMpx2(const unsigned char* stream, size_t streamSize, uint16_t* matrix, size_t matrixSize,
                    bool serial);

// One chip's stream from 65,536 values. The serial layout clears 114,720 bytes of stream first,
// the parallel one 114,688; the caller provides that many.
void serializeSingleMpx2(const uint16_t* matrix, unsigned char* stream);
void serializeSingleMpx2Parallel(const uint16_t* matrix, unsigned char* stream);

// 65,536 counter codes from one chip's 114,688-byte stream: bit by bit in the serial and the
// parallel layout, and in the serial layout through the lookup table (the one every frame of
// a serial readout goes through).
void deserializeSingleMpx2(const unsigned char* stream, uint16_t* matrix);
void deserializeSingleMpx2Parallel(const unsigned char* stream, uint16_t* matrix);
void deserializeSingleMpx2Fast(const unsigned char* stream, uint16_t* matrix);

// Converts count values in place: counter codes to counts when toCounts, counts to codes
// otherwise. Anything without a counterpart becomes 11,811. Returns the number of values that
// were above 0x3FFF (those too become 11,811); -1005 for a missing buffer with count > 0.
int convertCountsMpx2(uint16_t* values, size_t count, bool toCounts);

// Builds the DAC stream of chipCount chips: 0xFF, then one 32-byte block per chip, from
// 14 (Timepix) or 15 (MXR) DAC values per chip, chip 0 first. The selected chip's block also
// carries the 4-bit selection code and the type bit (1 analog sense, 2 external DAC; other
// types set no bit); a selected chip outside the chain writes no selection. value is the
// 32-bit word of every block (the core's device passes 0). The stream needs 1 + 32 × chipCount
// bytes. Returns 0, or -1005 for a missing buffer or a negative chip count.
int dacsToStreamMPX2(const uint16_t* dacs, unsigned char* stream, int chipCount, bool timepix, int selectedChip,
                     int selectionCode, int selectionType, uint32_t value);
int dacsToStreamTPX(const uint16_t* dacs, unsigned char* stream, int chipCount, int selectedChip,
                    int selectionCode, int selectionType, uint32_t value);
int dacsToStreamMXR(const uint16_t* dacs, unsigned char* stream, int chipCount, int selectedChip,
                    int selectionCode, int selectionType, uint32_t value);

// Decodes a Timepix DAC stream of 1 + 32 × chipCount bytes into 14 values per chip, the 32-bit
// word (the last chip's) and, for the selected chip, the selection code and type (the type is
// kept when the block has no type bit). The stream is only read. Returns 0, or -1005 for a
// missing buffer or a negative chip count.
int streamTPXToDacs(const unsigned char* stream, int chipCount, int selectedChip, int& selectionCode,
                    int& selectionType, unsigned& value, uint16_t* dacs);

// Chip IDs ("%c%02d-W%04d", nine characters; "000-W0000" for blank fuses) of a read-back DAC
// stream: chipCount leading bytes, then one 32-byte block per chip (chipCount × 33 bytes).
// text receives the IDs back to back and a terminating zero (9 × chipCount + 1 bytes); the
// list form appends one string per chip to ids. valid (may be null) gets the validity bit of
// the last chip with non-blank fuses, false when there is none. Returns 0, or -1005 for a
// missing stream or text.
int getChipIDsFromDACStreamMpx2(const unsigned char* stream, unsigned chipCount, char* text, bool* valid);
int getChipIDsFromDACStreamMpx2(const unsigned char* stream, unsigned chipCount, bool* valid,
                                std::vector<std::string>& ids);

// Shifts byteCount bytes, read as one number with the first byte most significant, by shift
// bits: positive towards the last byte, negative towards the first; zeros come in, bits that
// leave are lost. Shifts of a byte or more move whole bytes as well.
void shiftBits(unsigned char* bytes, unsigned byteCount, int shift);

// The low byte of value with its bit order reversed.
unsigned reverseBitsInByte(unsigned value);
