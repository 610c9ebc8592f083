#include "data/tpxpixels.h"

#include "zverrors.h"
#include "zvlog.h"

TpxPixels::TpxPixels(uint32_t dataId, zv::IZarvo* core) : dataId(dataId), dataMgr(core ? core->dataMgr() : nullptr) {}

TpxPixels::~TpxPixels() = default;

int TpxPixels::load(const char* path, uint32_t)
{
    zv::zvLogMsg(0, "Cannot open log file: %s", path ? path : "");
    return ZV_ERR_OPEN_FILE;
}

zv::IMpxFrame* TpxPixels::asIMpxFrame(uint32_t)
{
    if (!dataMgr)
        return nullptr;
    if (!loaded) {
        zv::zvLogMsg(0, "No pixels to convert to frame");
        return nullptr;
    }
    return nullptr;
}

int TpxPixels::getCountInFile(const char*)
{
    return -1;
}

int TpxPixels::saveFrameToPixelLog(const char* path, const void*, uint8_t, uint32_t, uint32_t,
                                   const std::map<std::string, MetaData*>&)
{
    zv::zvLogMsg(0, "Cannot open log file: %s", path ? path : "");
    return ZV_ERR_OPEN_FILE;
}
