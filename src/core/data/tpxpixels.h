// Timepix pixel lists and their pixel-log files (".plog" with an ".idx" index).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "data/metadata.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"

// A sequence of sparse Timepix frames. This build cannot read or write pixel logs yet: load
// and saveFrameToPixelLog report that the log cannot be opened and nothing is ever loaded.
class TpxPixels {
public:
    // An empty list that takes the data manager from core (null core: none). It is not
    // registered; a temporary is deleted directly.
    TpxPixels(uint32_t dataId, zv::IZarvo* core);
    ~TpxPixels();

    TpxPixels(const TpxPixels&) = delete;
    TpxPixels& operator=(const TpxPixels&) = delete;

    // Reads frame number index (0: the first) of a pixel log. 0 or -1010.
    int load(const char* path, uint32_t index);
    // Frame index of what was loaded as a new registered 16-bit frame that the caller
    // releases with destroy(); null without a data manager or with nothing loaded (-1031).
    zv::IMpxFrame* asIMpxFrame(uint32_t index);
    // The number of frames in a pixel log; negative when it cannot be read.
    int getCountInFile(const char* path);
    // Appends one frame (values of type, width x height) with its items to the log at path.
    // 0 or a negative code.
    int saveFrameToPixelLog(const char* path, const void* values, uint8_t type, uint32_t width, uint32_t height,
                            const std::map<std::string, MetaData*>& items);

private:
    [[maybe_unused]] uint32_t dataId;
    zv::IDataMgr* dataMgr = nullptr;
    [[maybe_unused]] uint32_t frameWidth = 256;
    [[maybe_unused]] uint32_t frameHeight = 256;
    bool loaded = false;
};
