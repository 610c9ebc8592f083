// The built-in file-replay device as clients see it: a simple 256 x 256 one-chip Timepix
// device whose acquisitions serve the frames of data files one after another, each taking
// the requested acquisition time, and end with -1032 "No more data" when the files are
// exhausted. The replayed files are chosen with setData; between acquisitions a client may
// browse them with prepareNextData and the acquired-data accessors.
#pragma once

#include <cstdint>

#include "zv/IDevMpx.h"
#include "zv/containers.h"

namespace zv {

class ZV_TYPE_VISIBLE IDevFile : public IDevMpx {
public:
    // Steps to the next frame (see IHwDevFile). Outside an acquisition a successful step
    // drops the frames of the last acquisition and returns to browsing.
    virtual int prepareNextData() = 0;
    // Whether a further step reaches a frame.
    virtual bool isNextData() = 0;
    // Chooses the replayed files: a directory (every frame file in it, in byte order of the
    // paths, ".dsc" and ".idx" companions skipped) or the first file of a numbered series.
    // 0; -1031 "No frames found."; -1005 for a null path. Does not touch acquired frames.
    virtual int setData(const char* path) = 0;
    // Sets the caller's string to the current file's path (empty before the first step). 0.
    virtual int currentFile(IString* path) = 0;
    // Total number of frames of all files.
    virtual uint32_t frameCount() = 0;
    // Frame index within the current file (0 before the first step).
    virtual uint32_t currentFrameIndex() = 0;

protected:
    ~IDevFile() = default;
};

} // namespace zv
