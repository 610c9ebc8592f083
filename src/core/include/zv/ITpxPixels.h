// Timepix pixel lists: sparse frames of a Medipix2/Timepix device, each a list of (pixel
// index, value) records with its acquisition and start time, and their pixel-log files
// (".plog" text with a ".idx" index of frame offsets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IData.h"

#ifndef ZV_DATAFORMAT_TPX_PIXELS
#define ZV_DATAFORMAT_TPX_PIXELS 4
#endif

namespace zv {

class IMpxFrame;

// Reference counted; the last decRefCount() or destroy() removes the list from the data
// manager and deletes it. lock()/unlock() do nothing: the producer's additions and the saving
// thread share an internal lock. Failures are written to the core log.
class ITpxPixels : public IData {
public:
    // Frame index as a new registered 16-bit frame of the list's size with the items "Acq
    // time", "Start time" and copies of the list's other items; the caller releases it with
    // destroy(). Null (-1005 in the log) for an index not below frameCount(), or without a
    // data manager.
    virtual IMpxFrame* frame(size_t index) = 0;
    // Forgets every frame and what was saved; buffers and items stay.
    virtual void clear() = 0;
    // Number of frames in a pixel log: its index size / 8, or without an index the number of
    // the last frame line in the log's last 900,000 bytes. -1 when the file cannot be read
    // or holds no frame line, -2 when it cannot be positioned.
    virtual int getCountInFile(const char* path) = 0;

protected:
    ~ITpxPixels() = default;
};

} // namespace zv
