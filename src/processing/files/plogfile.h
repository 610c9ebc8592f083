// Pixel logs (".plog"): a header of "name:value" lines, then per frame a line
// "[Frame n, start, acq s]" and one "index<TAB>value" line per hit pixel; beside the log an
// index (".idx") of 64-bit offsets of the frame lines. Frame k of the reader is the frame
// numbered k + 1 in the log. The last error text is kept per thread.
// One thread uses an object at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

class PlogFile {
public:
    PlogFile() = default;
    PlogFile(const PlogFile&) = delete;
    PlogFile& operator=(const PlogFile&) = delete;
    virtual ~PlogFile();

    // Opens the log and its index (files held before are closed) and reads the header.
    // 0, or -1.
    int open(const char* path);
    void close();
    // Sets pixels[index] for the frame's pixel lines (indexes in 0 .. size - 1; others and
    // other pixels are left), the two times, and copies the header entries into metaData.
    // 0; -1 no log, no frame found by search or a failed seek; -2 index entry unreadable or
    // frame line not found.
    int loadFrame(unsigned long index, double* pixels, unsigned long size, double* startTime, double* acqTime,
                  std::map<std::string, std::string>& metaData);
    int frameCountInFile();
    int loadMetaData(std::map<std::string, std::string>& metaData);
    // Offset of the line of frame number frameNumber, by binary search over the file; -1
    // when it is not there or the search stops advancing.
    long long findFrame(FILE* file, int frameNumber, long long fileSize);
    long long findNextFramePosition(FILE* file, int* frameNumber);
    long long findFramePosition(FILE* file, int frameNumber);
    static int logError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

    static thread_local std::string mLastError;

    std::map<std::string, std::string> metaData;
    FILE* dataFile = nullptr;
    FILE* indexFile = nullptr;
    uint64_t frameCount = 0;
    int64_t dataSize = 0;
    uint64_t width = 256;
    uint64_t height = 256;
};
