// ".bmf" files come from disk, written by other runs or other programs: attaching one must
// refuse a malformed header with a code, and every frame it then offers must be exactly the
// bytes of its record in the file, whether read directly or as a frame object through the
// data manager.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "data/binarymultiframe.h"
#include "data/mpxframe.h"
#include "datamgr.h"
#include "fuzzscratch.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace {

uint32_t readU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zv::DataMgr* mgr = new zv::DataMgr();
    const std::string path = fuzzscratch::dir("bmf") + "/in.bmf";
    fuzzscratch::writeFile(path, data, size);

    zv::BinaryMultiMpxFrame multi(0);
    multi.setDataMgr(mgr);
    const int rc = multi.load(path.c_str(), 0);
    if (rc != 0) {
        if (rc != ZV_ERR_FILE_FORMAT && rc != ZV_ERR_OPEN_FILE)
            std::abort();
        if (multi.getCountInFile(path.c_str()) != 0 || mgr->frameCountInFile(path.c_str()) != 0 ||
            mgr->loadFrame(path.c_str(), 0) != nullptr)
            std::abort();
        return 0;
    }

    // The header passed: its fields describe records that lie inside the file.
    const uint32_t width = readU32(data);
    const uint32_t height = readU32(data + 4);
    const uint32_t prefix = readU32(data + 8);
    const uint8_t type = data[12];
    if (multi.width() != width || multi.height() != height || multi.frameType() != type || type >= DT_UNKNOWN)
        std::abort();
    const uint64_t pixelBytes = uint64_t(width) * height * sizeofType[type];
    const uint64_t record = multi.frameSize();
    if (record != pixelBytes + prefix || record >= (uint64_t(1) << 32))
        std::abort();
    const uint64_t count = multi.frameCount();
    if (count != multi.getCountInFile(path.c_str()) || (record && count * record + 13 > size) ||
        (record && (count + 1) * record + 13 <= size))
        std::abort();

    for (uint64_t index : {uint64_t(0), count / 2, count ? count - 1 : 0, count}) {
        const uint8_t* pixels = multi.frameData(index);
        if ((pixels != nullptr) != (index < count))
            std::abort();
        if (pixels && pixelBytes && std::memcmp(pixels, data + 13 + index * record + prefix, pixelBytes) != 0)
            std::abort();
    }

    if (count) {
        zv::IMpxFrame* frame = mgr->loadFrame(path.c_str(), static_cast<uint32_t>(count - 1));
        const bool frameType = zv::MpxFrame::frameTypeSize(type) != 0;
        if ((frame != nullptr) != frameType)
            std::abort();
        if (frame) {
            if (frame->byteSize() != pixelBytes || frame->acqTime() != 0 ||
                (pixelBytes && std::memcmp(frame->rawData(), data + 13 + (count - 1) * record + prefix, pixelBytes)))
                std::abort();
            frame->destroy();
        }
    }
    if (mgr->getDataCount() != 0)
        std::abort();
    return 0;
}
