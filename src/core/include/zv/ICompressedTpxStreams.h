// Compressed Timepix pixel streams of fast Medipix2/Timepix acquisitions and of "zcts" files.
//
// A hardware library's reader thread writes the readout stream into the object, which splits
// it into frames at the markers the readout puts between them; the core reads the frames one
// by one as compressed bytes or decoded into frames.
#pragma once

#include <cstdint>

#include "zv/IData.h"
#include "zv/IDataBuff.h"
#include "zv/containers.h"

#ifndef ZV_DATAFORMAT_COMP_STREAM
#define ZV_DATAFORMAT_COMP_STREAM 2
#endif

namespace zv {

class IMpxFrame;

// Not reference counted: its creator deletes it, and destroy() leaves it alive. Failures
// keep their text for lastErrorString() and are not written to the core log.
class ICompressedTpxStreams : public IData {
public:
    // Points view at the bytes of complete frame index (its rewritten six-byte header, the
    // payload and the marker), which stay the object's until clear() or reinit. No copy. 0;
    // -1005 for a null view or an index not below count().
    virtual int stream(uint32_t index, IRefByteBuff* view) = 0;
    // Complete frame index decoded into a new 16-bit frame (chips x 256 by 256) that the
    // caller releases with destroy(); null for an index not below count() or when the
    // frame cannot be made.
    virtual IMpxFrame* streamAsMpxFrame(uint32_t index) = 0;
    // The frame decoded by the last successful load, or null; the caller takes it over.
    virtual IMpxFrame* loadedMpxFrame() = 0;
    // Number of complete frames.
    virtual uint32_t count() = 0;
    // Number of frames in a "zcts" file (its index size / 8); -1010 when the file or its
    // index is missing.
    virtual int getCountInFile(const char* path) = 0;
    // Sets text to the message of the last failure. 0; -1005 for a null text.
    virtual int lastErrorString(IString* text) = 0;

protected:
    ~ICompressedTpxStreams() = default;
};

} // namespace zv
