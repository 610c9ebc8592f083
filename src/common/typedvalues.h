// Element types shared by frames, metadata, parameters, settings and file descriptors,
// and the text forms of typed value arrays.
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
// Element sizes in bytes indexed by type code 0..11.
extern const uint64_t sizeofType[12];

// Type code for a name ("uchar" is also DT_CHAR); DT_UNKNOWN for anything else.
_DataType getTypeFromStr(const char* name);

// Prints count values as text into buffer (size bytes, always zero-terminated).
// Returns 0, or -1 when size is 0.
int getStringFromData(_DataType type, const void* values, uint64_t count, char* buffer, uint64_t size, bool precise = false);

// Reads count values of the type from text. Returns 0, or -1 when the text does not hold
// what the type needs (see the element rules in the implementation).
int getDataFromString(_DataType type, void* values, uint64_t count, const char* text);

namespace base64 {

extern const std::string base64_chars;
extern const int32_t base64_dtable[256];

int encode(const std::string& input, std::string& output);
int decode(const std::string& input, std::string& output);
uint64_t getEncodedStreamLength(uint64_t byteCount);
uint64_t getDecodedStreamLength(const std::string& text);
int64_t encodeToFile(const void* bytes, uint64_t count, std::ofstream& stream, uint64_t lineLength);
int64_t decodeFromFile(std::ifstream& stream, uint64_t limit, void* destination, uint64_t destinationSize, uint64_t unused = 0);

} // namespace base64
