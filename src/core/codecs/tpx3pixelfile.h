// Writers of the Timepix3 pixel files: the text form ".t3pa" (a header line, then one
// numbered row per event) and the binary form ".t3p" (16-byte little-endian records, no
// header). Both append to a stream the caller opened, so one file grows chunk by chunk.
//
// Free functions without state: any thread, one stream per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "databuff.h"
#include "zv/ITpx3Pixels.h"

namespace tpx3 {

// The first line of a ".t3pa" file, line feed included.
extern const char kT3paHeader[];
// Longest row formatText can produce, line feed included.
constexpr size_t kT3paRowMax = 64;
constexpr size_t kT3pRecordSize = 16;

// Formats one ".t3pa" row, "%u\t%u\t%llu\t%u\t%u\t%u\n" of row number (cut to 32 bits),
// matrix index, ToA, ToT, FToA and overflow, into out (kT3paRowMax bytes of room, not
// terminated). Returns the bytes written.
size_t formatT3paRow(char* out, uint64_t row, const zv::_RawTpx3Pixel& event);
// Packs one ".t3p" record: index u32, ToA u64, overflow u8, FToA u8, ToT u16, little-endian.
void packT3pRecord(uint8_t* out, const zv::_RawTpx3Pixel& event);
// Unpacks one: false (event untouched) when a field does not fit the event's (index 24 bits,
// overflow 0-1, FToA 0-31, ToT 0-1023).
bool unpackT3pRecord(const uint8_t* in, zv::_RawTpx3Pixel& event);

// Writes the header line. 0; -1012 when the stream takes fewer bytes.
int writeT3paHeader(FILE* file);
// Appends one row per event, numbered from *rowIndex on; *rowIndex advances by the rows
// the stream accepted in full. 0; -1012 when the stream takes fewer bytes than given.
int writeT3paRows(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count, uint64_t* rowIndex);
// Appends one record per event. 0; -1012 when the stream takes fewer bytes than given.
int writeT3pRecords(FILE* file, const zv::_RawTpx3Pixel* events, uint64_t count);

// The readers of the two forms: the events of the file at path, as the writers wrote them
// (ToA ticks, FToA, ToT and overflow unchanged), into events[0 .. *count) (the buffer is
// resized; its old content is gone). A ".t3pa" file starts with its header line; a ".t3p"
// file ending in a part of a record (cut while it was written) gives its whole records. 0;
// -1010 the file cannot be opened; -1011 it cannot be read; -1013 a row that is not six
// decimal numbers, or a value that does not fit its field (the matrix index 24 bits, ToT
// 0-1023, FToA 0-31, overflow 0 or 1); -1015 no memory. Every failure leaves its message,
// with the path (and the line of a bad row), in *error and *count 0.
int readT3paFile(const char* path, Buffer<zv::_RawTpx3Pixel>& events, uint64_t* count, std::string* error);
int readT3pFile(const char* path, Buffer<zv::_RawTpx3Pixel>& events, uint64_t* count, std::string* error);

} // namespace tpx3
