// Many frames of one size and element type held in one buffer: the multi-frame data of
// hardware libraries and the binary multi-frame of ".bmf" files.
//
// A multi-frame is a data object (IData): created through the data manager, reference
// counted, released with destroy(). One thread at a time fills, saves or reads it; only the
// reference count and the frame count are guarded against other threads.
#pragma once

#include <cstdint>

#include "zv/IData.h"

// Values of multiFrameFormat().
#ifndef ZV_MFFORMAT_BINARY_MULTIFRAME
#define ZV_MFFORMAT_BINARY_MULTIFRAME 1
#endif
#ifndef ZV_MFFORMAT_EXTERNAL
#define ZV_MFFORMAT_EXTERNAL 1000
#endif

// The unique data-format identifier (dataFormatUID) of the core's binary multi-frame.
#ifndef ZV_DFUID_BINARY_MULTIFRAME
#define ZV_DFUID_BINARY_MULTIFRAME 1575036003u
#endif

namespace zv {

class IMultiMpxFrame : public IData {
public:
    // ZV_MFFORMAT_BINARY_MULTIFRAME for the core's binary multi-frame; a hardware library's
    // own format (ZV_MFFORMAT_EXTERNAL and above) otherwise.
    virtual uint32_t multiFrameFormat() = 0;
    // Width and height of every frame, in pixels.
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    // The _DataType code of every frame's elements.
    virtual uint8_t frameType() = 0;
    // The pixels of frame number index (row by row), or null for an index at or past the
    // frame count (logged). The pointer is valid until the next frameData, init or the
    // object's end; for a multi-frame attached to a file it points at the one frame read.
    virtual uint8_t* frameData(uint64_t index) = 0;
    // Forgets the frames: frame count and saved count 0, no attached file. The buffer stays.
    virtual void clear() = 0;
    // The number of frames in the ".bmf" file at path; 0 when it cannot be read.
    virtual uint64_t getCountInFile(const char* path) = 0;
    // The number of frames already written to the file of the last save.
    virtual uint64_t savedFrameCount() = 0;
    // Sets that number, so that the next save appends only the frames after it. 0.
    virtual int setSavedFrameCount(uint64_t count) = 0;

protected:
    ~IMultiMpxFrame() = default;
};

class IBinaryMultiMpxFrame : public IMultiMpxFrame {
public:
    // Sets the geometry (type a _DataType code 0-11), makes the buffer bufferSize bytes and
    // sets frameOffset, the bytes of creator-owned prefix before each frame's pixels. Both
    // counts go to 0 and no file stays attached. 0; -1005 for a type of 12 or more; -1015
    // when the buffer cannot be allocated.
    virtual int init(uint32_t width, uint32_t height, uint8_t type, uint64_t bufferSize,
                     uint64_t frameOffset) = 0;
    // Size of the buffer in bytes.
    virtual uint64_t bufferSize() = 0;
    // The buffer's first byte; the creator writes frame i at i x (frameOffset + pixel
    // bytes). Valid until the next init or the object's end.
    virtual uint8_t* rawData() = 0;
    // Announces how many frames the buffer holds. Any thread. 0; -1005 when the buffer
    // does not hold that many whole frames.
    virtual int setFrameCount(uint64_t count) = 0;

protected:
    ~IBinaryMultiMpxFrame() = default;
};

} // namespace zv
