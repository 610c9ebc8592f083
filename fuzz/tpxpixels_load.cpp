// Pixel logs are text from disk with an optional index of frame offsets: loading a frame must
// refuse what it cannot read with a code, keep every record inside the frame, and cost memory
// by what the log holds rather than by the size its header claims.
//
// Input: byte 0 bit 0 set when an index file is written, byte 1 the frame to load, bytes 2-3
// the index length n (little-endian), then n index bytes, then the log's text.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/core/testsupport/idlezarvo.h"
#include "data/tpxpixels.h"
#include "datamgr.h"
#include "fuzzscratch.h"
#include "zverrors.h"

namespace {

// A header may claim frames of gigabytes that the data manager would really allocate; the
// parser is what is fuzzed here, so such frames are refused as if memory had run out.
struct CappedMgr : zv::DataMgr {
    zv::IMpxFrame* createFrame(uint32_t width, uint32_t height, uint8_t type) override
    {
        if (uint64_t(width) * height > (uint64_t(1) << 22))
            return nullptr;
        return DataMgr::createFrame(width, height, type);
    }
};

struct QuietCore : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return mgr; }
    zv::IDataMgr* mgr = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CappedMgr* mgr = new CappedMgr();
    static QuietCore* core = [] {
        QuietCore* made = new QuietCore();
        made->mgr = mgr;
        return made;
    }();
    if (size < 4)
        return 0;
    const bool withIndex = data[0] & 1;
    const uint32_t index = data[1];
    const size_t indexSize = std::min<size_t>(size_t(data[2]) | size_t(data[3]) << 8, size - 4);
    const std::string path = fuzzscratch::dir("tpxpixels") + "/in.plog";
    fuzzscratch::writeFile(path, data + 4 + indexSize, size - 4 - indexSize);
    std::filesystem::remove(path + ".idx");
    if (withIndex)
        fuzzscratch::writeFile(path + ".idx", data + 4, indexSize);

    TpxPixels list(0, core);
    const int count = list.getCountInFile(path.c_str());
    if (withIndex && count != int(indexSize / 8))
        std::abort();
    const int rc = list.load(path.c_str(), index);
    if (rc != 0) {
        if (rc != ZV_ERR_OPEN_FILE && rc != ZV_ERR_READ_FILE && rc != ZV_ERR_FILE_FORMAT && rc != ZV_ERR_NO_MEMORY)
            std::abort();
        if (list.frame(0) != nullptr)
            std::abort();
        return 0;
    }
    // Records cost four bytes each, and a record line takes at least three bytes of the log.
    if (list.frameCount() != 1 || list.pixelsSize() > 4 * (size / 3 + 1))
        std::abort();
    if (zv::IMpxFrame* frame = list.asIMpxFrame(0))
        frame->destroy();
    if (list.frame(1) != nullptr || mgr->getDataCount() != 0)
        std::abort();
    return 0;
}
