// Cluster logs (".clog"): text files of frames of clustered pixels, with an ".idx" index of
// frame offsets and an ".info" file of the first frame's items.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "data/metadata.h"

// Stateless operations on cluster-log files. This build cannot read or write cluster logs
// yet: every operation reports that the file cannot be used, and callers treat the log as
// absent or empty.
class ClusterLogFile {
public:
    // Appends one frame: values (type firstType) and, when given, secondValues (secondType)
    // of a width x height frame, with the frame's items. 0 or a negative code.
    static int save(const char* path, const void* values, const void* secondValues, uint8_t firstType,
                    uint8_t secondType, uint32_t unused, uint32_t width, uint32_t height,
                    const std::map<std::string, MetaData*>& items);
    // The number of the last frame in the log; -1 when it cannot be opened, -2 when it
    // cannot be positioned.
    static int frameCountInFile(const char* path);
    // Whether the log holds Timepix3 clusters with times.
    static bool isTpx3ClusterLog(const char* path);
    // Width and height (multiples of 256, at least 256) that hold every pixel of frame
    // index; unchanged on failure. 0, -1010 or -1011.
    static int getFrameDimensions(const char* path, uint64_t index, uint32_t* width, uint32_t* height);
    // Reads frame index into values (and times when given), rows of width; adds the items
    // "Acq time" and "Start time" to items, which the caller owns. 0 or a negative code.
    static int load(const char* path, uint64_t index, double* values, double* times, uint32_t width,
                    uint32_t height, std::map<std::string, MetaData*>& items);
};
