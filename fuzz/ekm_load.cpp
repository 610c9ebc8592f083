// "ekm" files come from disk: loading one must refuse anything but a consistent header with
// -1010, count only whole frames, and build every frame it counts (and none beyond) at the
// size its layout gives, without reading outside the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datamgr.h"
#include "fuzzscratch.h"
#include "idlezarvo.h"
#include "mpx2multiframe.h"
#include "zverrors.h"

namespace {

struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::DataMgr mgr;
};

uint32_t le32(const uint8_t* at)
{
    // Assembling byte by byte gives the same value on any host and needs no alignment: 01 02 00 00
    // reads as 513.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One core serves all runs and is never deleted, so it outlives each run's objects that point
    // to it.
    static Core* core = new Core();
    const std::string path = fuzzscratch::dir("ekm") + "/in.ekm";
    fuzzscratch::writeFile(path, data, size);

    HwVessa::Mpx2MultiFrame multi(core);
    HwVessa::MultiChanMultiFrame type;
    type.setCore(core);
    const int rc = multi.load(path.c_str(), 0);
    if (rc != 0) {
        // A refused file must look empty through both readers, with no frames counted and no data
        // returned.
        if (rc != ZV_ERR_OPEN_FILE || multi.frameCount() != 0 || type.frameCountInFile(path.c_str()) != 0 ||
            type.loadData(path.c_str(), 0) != nullptr)
            std::abort();
        return 0;
    }

    const uint32_t channels = le32(data + 4);
    // When byte 3 is not 2, the length at offset 8 is rounded down to even, so 7 adds 6.
    const uint64_t record = data[3] == 2 ? uint64_t(le32(data + 8)) + le32(data + 12) + 131072
                                         : uint64_t(le32(data + 8) / 2) * 2 + 131072;
    // Both divisions round down: 656360 bytes with 131072-byte records hold 5 records, which make
    // 2 frames of 2 channels.
    const uint64_t frames = ((size - 1000) / record) / channels;
    if (size < 1000 || channels == 0 || channels > 256 || multi.channelCount() != channels ||
        multi.frameCount() != frames || type.frameCountInFile(path.c_str()) != frames)
        std::abort();
    const ChipLayout& layout = multi.layout();
    // The 64-bit product cannot wrap around to a matching count.
    if (uint64_t(layout.width()) * layout.height() != channels)
        std::abort();
    // Three frames probe 0, 2 and 3; with none, each probe is 0 and must return null.
    for (uint64_t index : {uint64_t(0), frames ? frames - 1 : 0, frames}) {
        zv::IMpxFrame* frame = multi.asIMpxFrame(uint32_t(index));
        if ((frame != nullptr) != (index < frames))
            std::abort();
        if (frame) {
            if (frame->width() != layout.width() * 256 || frame->height() != layout.height() * 256)
                std::abort();
            frame->destroy();
        }
    }
    return 0;
}
