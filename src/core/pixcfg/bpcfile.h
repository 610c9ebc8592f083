// The binary pixel-configuration file ".bpc": the raw records of all chips, chip after chip,
// with no header, trailer or checksum. One object serves one operation and keeps the text
// of its last failure; it logs nothing itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

class BpcFile {
public:
    BpcFile() = default;
    virtual ~BpcFile() = default;

    // Writes size bytes of data to path, replacing the file. 0; -1 no path or the file
    // cannot be opened; -2 the bytes could not all be written.
    int save(const char* path, const unsigned char* data, unsigned long size);
    // Reads the whole file to the start of buffer (capacity bytes); the bytes beyond the
    // file's size are left as they were. A file holds whole chips, so its size must be a
    // non-zero multiple of blockSize (0: any size) or exactly the capacity. 0; -1 the file
    // does not exist; -2 its size cannot be read; -3 it is larger than the capacity; -4 it
    // cannot be opened; -5 reading failed (the buffer may hold part of the file); -6 it is
    // empty; -7 its size is not a whole number of blocks.
    int load(const char* path, unsigned char* buffer, unsigned long capacity, unsigned long blockSize = 0);

    // The DAC text file ".dacs" (defined with the DAC sets): a "[Chip<n>]" line per chip,
    // then a "<name>:<value>" line per DAC; values run on from chip to chip.
    // saveDacs writes count / names.size() chips. 0; -1 no path or the file cannot be
    // opened; -2 writing failed; -3 no names (nothing is written).
    int saveDacs(const char* path, const uint16_t* values, uint32_t count, const std::vector<std::string>& names);
    // loadDacs takes the values in file order whatever the names and chip headers say (128
    // where a value is not a number) and stores them, cut to 16 bits, from the start of
    // buffer. 0; -1 the file cannot be opened; -2 more values than capacity (buffer
    // unchanged); -3 reading failed (buffer unchanged). valuesRead, when given, receives how
    // many values were stored; lastValueEnded whether the last line holding a value has its
    // line end (true for a file without values). saveDacs ends every line, so a last value
    // without one is a file cut inside that value.
    int loadDacs(const char* path, uint16_t* buffer, uint32_t capacity, uint32_t* valuesRead = nullptr,
                 bool* lastValueEnded = nullptr);

    const std::string& lastError() const { return mLastError; }

private:
    std::string mLastError;
};

} // namespace zv
