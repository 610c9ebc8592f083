// Byte-level pieces of the network readout protocol, apart from the connection so that the
// parsers can be fed from memory (tests, fuzzing). Used by MarloCtrlDev only.
#pragma once

#include "marloctrldev.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace marlo {

// The board-information reply (36 bytes) followed by the identifier reply (20 bytes), as
// the board sends them back to back.
constexpr size_t INFO_REPLY_SIZE = 36;
constexpr size_t GUID_REPLY_SIZE = 20;
constexpr size_t INFO_AND_GUID_SIZE = INFO_REPLY_SIZE + GUID_REPLY_SIZE;

// Fills info from the 56 bytes of the two replies: the address, the information fields,
// the GUID, its texts and the serial. Neither echo nor status is looked at: the board
// query has always taken the bytes as they come. 0; -1 (info untouched) unless exactly 56
// bytes are given.
int parseDeviceInfo(const std::string& address, const uint8_t* bytes, size_t length, MarloDevInfo& info);

// Source of the bitstream parser: a file or a memory image.
class ByteReader
{
public:
    virtual ~ByteReader() = default;
    // The next byte, or -1 at the end.
    virtual int next() = 0;
    // Up to count bytes into out; fewer only at the end.
    virtual size_t read(uint8_t* out, size_t count) = 0;
};

class MemoryReader : public ByteReader
{
public:
    MemoryReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    int next() override;
    size_t read(uint8_t* out, size_t count) override;

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Reads from a file the caller opened and closes.
class FileReader : public ByteReader
{
public:
    explicit FileReader(FILE* file) : mFile(file) {}
    int next() override;
    size_t read(uint8_t* out, size_t count) override;

private:
    FILE* mFile;
};

// Walks the tagged fields of a bitstream file of fileSize bytes and stores the bitstream
// field ('e') in out. 0; -1 the data ended before a bitstream field; -108 a malformed or
// short field. out is cleared first.
int parseBitstream(ByteReader& in, uint64_t fileSize, std::vector<uint8_t>& out);

} // namespace marlo
