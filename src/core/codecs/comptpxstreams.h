// Compressed Timepix pixel streams (extension "zcts").
#pragma once

#include <cstdint>

#include "zv/IDataMgr.h"

// Reads one stream of a compressed-stream file into a frame. This build cannot decode the
// streams yet: load reports a missing file as such and every other file as not supported,
// and getCountInFile answers that the file cannot be read.
class CompTpxStreams {
public:
    // An empty reader for chips chips that creates its frames through manager.
    CompTpxStreams(zv::IDataMgr* manager, uint32_t chips);
    // Releases the reader's buffers, never the frame it produced.
    ~CompTpxStreams();

    CompTpxStreams(const CompTpxStreams&) = delete;
    CompTpxStreams& operator=(const CompTpxStreams&) = delete;

    // Decodes stream index into a new frame (chips x 256 by 256, i16). 0; -1010 for a
    // missing file; -1026 otherwise.
    int load(const char* path, uint32_t index);
    // The frame of the last successful load, or null.
    zv::IMpxFrame* loadedMpxFrame();
    // The number of streams in the file; negative when it cannot be read.
    int getCountInFile(const char* path);

private:
    [[maybe_unused]] zv::IDataMgr* dataMgr;
    [[maybe_unused]] uint32_t chipCount;
    zv::IMpxFrame* frame = nullptr;
};
