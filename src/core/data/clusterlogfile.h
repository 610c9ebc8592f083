// Cluster logs (".clog"): text files of frames stored as clusters of touching non-zero
// pixels, one frame block per save. Beside a log at path P live its index P + ".idx" (one
// little-endian int64 per block: the byte offset at which the block begins) and its side
// file P + ".info" (the items of the frame saved last).
//
// A block is an empty line (every block but the first), the frame line
// "Frame <n> (<start time>, <acq time> s)" and one line per cluster, each pixel written as a
// group "[x, y, value] " or, with times, "[x, y, value, time] ".
//
// Stateless: every call opens and closes its own files, so any thread may call any of them;
// two threads appending to the same log at once interleave their blocks.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "data/metadata.h"

class ClusterLogFile {
public:
    // Appends one frame: clusters of the width x height row-major matrix values (of the
    // _DataType valueType) and, when times is given, each pixel's element of times (of
    // timeType). The frame line carries the items "Start time" and "Acq time" (0 when
    // absent); every item goes to the ".info" file. Missing directories are created (0700).
    // Types other than byte, i16, u16, i32, u32, u64 and double are refused before anything
    // is written: -1. Also -1 when an existing index cannot be measured; -1010 "Cannot open
    // file: %s" when the log or the index cannot be opened; -1012 when the block could not
    // be written in full; -1005 for a null matrix of a non-empty frame.
    static int save(const char* path, const void* values, const void* times, uint8_t valueType, uint8_t timeType,
                    uint32_t unused, uint32_t width, uint32_t height, const std::map<std::string, MetaData*>& items);

    // Rewrites path + ".info" with "[FileInfo]" and the items in name order. 0; -1010 "Cannot
    // save data to info file %s"; -1012 "Cannot save to info file %s" (later items are left out).
    static int createInfoFile(const char* path, const std::map<std::string, MetaData*>& items);

    // Writes the formatted text to the core log and returns code.
    static int logError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Write the clusters of one frame to the open log, a line per cluster, each pixel as
    // groupFormat of (x, y, value) or (x, y, value, time). Always 0; instances exist for the
    // seven element types above (and their 49 pairs) inside the writer only.
    template <typename T>
    static int saveFrameBufferAsciiSingle(FILE* file, const T* values, uint32_t width, uint32_t height,
                                          const char* groupFormat);
    template <typename T, typename U>
    static int saveFrameBufferAscii(FILE* file, const T* values, const U* times, uint32_t width, uint32_t height,
                                    const char* groupFormat);

    // The number of frames of the log: the index's entry count when the log has an index,
    // else the number of its last frame line. -1 when there is no path, the log cannot be
    // opened or it holds no frame; -2 when it cannot be positioned.
    static int frameCountInFile(const char* path);

    // Writes the index of a log that has none (a log copied without it, or one whose index was
    // lost), as the writer keeps it: one entry per frame block, the offset at which the block
    // begins. Only a log whose frame lines are numbered 1, 2, 3 ... in order gets one (an
    // index of any other would point at the wrong blocks); an existing index is left alone,
    // also one another process writes meanwhile. 0 when the log has its index; -1 no log or
    // no frame in it; -1013 frame numbers out of order; -1010 or -1012 the index cannot be
    // written (a read-only folder). Failures are logged with the reason.
    static int buildIndex(const char* path);

    // Whether the first pixel group of the log holds four numbers (values with times, as
    // Timepix3 logs are written). False when the log cannot be read or has no group.
    static bool isTpx3ClusterLog(const char* path);

    // From the current position of the open log: the start offset of the next frame line
    // (number 0 or more), with its number in *frameNumber; at the end of the file the end
    // offset and -1. The first line read may be the tail of a line.
    static int64_t findNextFramePosition(FILE* file, int64_t* frameNumber);
    // From the current position: the start offset of the first frame line numbered
    // frameNumber, or -1 when the file ends first.
    static int64_t findFramePosition(FILE* file, int64_t frameNumber);
    // The offset of the frame line numbered frameNumber in an open log of logSize bytes,
    // found by bisection over byte offsets (frame numbers ascend through a well-formed log);
    // -1 when there is none. Ends on any content: each step narrows the byte range.
    static int64_t findFrame(FILE* file, int64_t frameNumber, int unused, int64_t logSize);

    // Width and height (multiples of 256, at least 256) greater than every x and y of frame
    // index (from 0). Written on success only. 0; -1010 (index or log cannot be opened or
    // read, "Cannot find frame in file %s." without an index); -1011 "Frame %d not found in
    // file %s"; -1 when an index exists but the log cannot be opened.
    static int getFrameDimensions(const char* path, uint64_t index, uint32_t* width, uint32_t* height);

    // Reads frame index (from 0) into values (and times when given), rows of width; groups
    // with x or y outside width x height are skipped, pixels the frame does not list keep
    // their contents. Sets the items "Acq time" and "Start time" in items, replacing (and
    // deleting) any entry of those names; the caller owns and deletes the new ones. Codes
    // as getFrameDimensions, and -1005 for a null value matrix.
    static int load(const char* path, uint64_t index, double* values, double* times, uint32_t width, uint32_t height,
                    std::map<std::string, MetaData*>& items);
};
