// Element types shared by frames, metadata, parameters, settings and file descriptors,
// and the text forms of typed value arrays. Free functions over constant tables: safe from
// any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

enum _DataType : uint32_t {
    DT_CHAR = 0,
    DT_BYTE = 1,
    DT_I16 = 2,
    DT_U16 = 3,
    DT_I32 = 4,
    DT_U32 = 5,
    DT_I64 = 6,
    DT_U64 = 7,
    DT_FLOAT = 8,
    DT_DOUBLE = 9,
    DT_BOOL = 10,
    DT_STRING = 11,
    DT_UNKNOWN = 12,
};

// Names indexed by type code 0..12 ("uknown" at 12 is how files spell it).
extern const char* const typeNames[13];
// Element sizes in bytes indexed by type code 0..11 (DT_STRING counts 8, a pointer's size).
extern const uint64_t sizeofType[12];

// Type code for a name, exact and case-sensitive ("uchar" is also DT_CHAR); DT_UNKNOWN for
// anything else.
_DataType getTypeFromStr(const char* name);

// Prints count values as text into buffer (size bytes, always zero-terminated; a value that
// does not fit is cut and ends the text). Every numeric or bool element is followed by one
// blank; DT_CHAR and DT_STRING are copied as text (for DT_STRING values is the text itself).
// precise selects "%f" (and "%.8g" for doubles below 0.00001) instead of "%.5g".
// DT_I64 and unknown codes print nothing. Returns 0, or -1 when size is 0 or buffer is null.
int getStringFromData(_DataType type, const void* values, uint64_t count, char* buffer, uint64_t size,
                      bool precise = false);

// Reads count values of the type from text into values (count elements of sizeofType[type];
// for DT_CHAR/DT_STRING count bytes, zero-filled after a short text).
// Integers are decimal and cut to the element width ("300" as DT_BYTE is 44); DT_BOOL takes
// either integers (stored unchanged) or words beginning with true/false in any case.
// Returns 0 (always for count 0); -1 when an element has no number (it is set to 0, the ones
// before it are kept, the ones after it untouched), for a DT_BOOL word that is neither true
// nor false, for DT_I64, unknown codes and null pointers.
int getDataFromString(_DataType type, void* values, uint64_t count, const char* text);

namespace base64 {

// The standard alphabet: A-Z, a-z, 0-9, "+", "/".
extern const std::string base64_chars;
// Value 0..63 of each alphabet character, -1 for every other byte.
extern const int32_t base64_dtable[256];

// Appends the Base64 form of input to output, padded with "=" to a multiple of four
// characters, no line breaks. Returns 0.
int encode(const std::string& input, std::string& output);

// Appends the decoded bytes of input to output. Line feeds and carriage returns are skipped,
// "=" ends the data (anything after it is ignored), leftover bits are dropped.
// Returns 0, or -1 when a character outside the alphabet stands before the end of the data;
// output then holds the bytes decoded before it.
int decode(const std::string& input, std::string& output);

// Characters that encode() makes of byteCount bytes.
uint64_t getEncodedStreamLength(uint64_t byteCount);
// Bytes that decode() makes of a padded text without line breaks (0 below four characters).
uint64_t getDecodedStreamLength(const std::string& text);

// Writes the Base64 form of count bytes to stream with a line feed after every lineLength
// characters. Returns the number of Base64 characters written (line feeds not counted), or
// -1 when the stream is not open, bytes is null, count is 0, lineLength is 0 or the stream
// fails while writing.
int64_t encodeToFile(const void* bytes, uint64_t count, std::ofstream& stream, uint64_t lineLength);

// Reads up to limit Base64 characters from stream (line ends skipped and not counted; one
// character past the limit is consumed), decodes them into destination and returns the byte
// count. Returns -1 when the stream is not open, destination is null, limit or
// destinationSize is 0, the text holds a character outside the alphabet, or the decoded data
// are longer than destinationSize (nothing copied then). The fifth argument is not used.
int64_t decodeFromFile(std::ifstream& stream, uint64_t limit, void* destination, uint64_t destinationSize,
                       uint64_t unused = 0);

} // namespace base64
