// Frames of a ".bmf" binary multi-frame file, with the metadata of its ".info" side file. The
// file starts with a 13-byte little-endian header (width, height, frame prefix size as 32-bit
// values, element type as one byte); the frames follow one after another, each a prefix that
// is skipped and width x height elements. One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "proctext.h"

class BMFFile {
public:
    BMFFile() = default;
    BMFFile(const BMFFile&) = delete;
    BMFFile& operator=(const BMFFile&) = delete;
    virtual ~BMFFile();

    // Opens the file (a file open before is closed and everything it set is reset) and reads
    // its side file. 0; -1 null path; -2 the file cannot be opened, or "Invalid file header."
    // (shorter than the header, an element type of 12 or more, or frames of 0 bytes).
    int open(const char* path);
    void close();
    int loadHeader(FILE* stream);
    // 0, or -2 when the side file cannot be opened.
    int loadMetaData(const char* path);
    // Copies the bytes of frame index into buffer (size 16-bit units). 0; -1 a buffer too
    // small or an index at or past the frame count; -2 no file open or a short read.
    int loadFrame(size_t index, short* buffer, size_t size, double* startTime, double* acqTime);
    int loadFrame(size_t index, short* buffer, size_t size, double* startTime, double* acqTime,
                  std::map<std::string, std::string>& metaData);
    int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const std::string& lastError() const { return lastErrorText; }
    uint8_t elementType() const { return type; }
    uint32_t framePrefixSize() const { return prefixSize; }
    double acquisitionTime() const { return acqTimeValue; }
    double startTimeValue() const { return startTime; }
    bool isOpen() const { return opened; }
    // Pixel bytes of one frame record, by the header.
    uint64_t frameSize() const { return frameBytes; }
    const std::map<std::string, std::string>& metaData() const { return meta; }

    uint32_t width = 0;
    uint32_t height = 0;
    size_t frameCount = 0;

private:
    mutable std::string lastErrorText;
    std::map<std::string, std::string> meta;
    FILE* file = nullptr;
    uint32_t prefixSize = 0;
    uint8_t type = 0;
    size_t fileSize = 0;
    uint64_t frameBytes = 0; // pixel bytes of a frame by the header
    double acqTimeValue = 0;
    double startTime = 0;
    bool opened = false;
};
