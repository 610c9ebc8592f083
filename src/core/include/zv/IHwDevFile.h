// The hardware device of the built-in file-replay library: instead of a detector it holds a
// list of frame files (all frame files of a directory, or a numbered series) and a position
// in them, and hands out the frame at the position through lastData().
//
// The core device calls these slots from the acquiring thread or a browsing client; they
// take no lock, so callers do not mix them with a running acquisition of another thread.
#pragma once

#include <cstdint>

#include "zv/IHwDev.h"
#include "zv/containers.h"

// Identity of the file device (_DevInfo type and vendor).
#ifndef ZV_DEVINFO_TYPE_FILEDEV
#define ZV_DEVINFO_TYPE_FILEDEV 2
#endif
#ifndef ZV_DEVINFO_VENDOR_KORVANE
#define ZV_DEVINFO_VENDOR_KORVANE 2
#endif

namespace zv {

class IHwDevFile : public IHwDev {
public:
    // Steps to the next frame; the first step goes to the first frame. 0; -1031 "No frames
    // set" without files; -1032 (no message) past the last frame, which puts the position
    // back before the first one.
    virtual int prepareNextData() = 0;
    // Whether a further step reaches a frame.
    virtual bool isNextData() = 0;
    // Replaces the files by those of a directory, or by the numbered series that starts with
    // a file; the position goes back before the first frame. 0; -1031 "No frames found."
    // when no frame file was found; -1005 for a null path.
    virtual int setData(const char* path) = 0;
    // Sets the caller's string to the current file's path (empty before the first step). 0.
    virtual int currentFile(IString* path) = 0;
    // Total number of frames of all files.
    virtual uint32_t frameCount() = 0;
    // Frame index within the current file (0 before the first step).
    virtual uint32_t currentFrameIndex() = 0;

protected:
    ~IHwDevFile() = default;
};

} // namespace zv
