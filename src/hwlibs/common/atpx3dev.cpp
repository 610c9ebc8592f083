/*
 * Gives Timepix3 devices their shared state handling. The constructor states the acquisition types
 * and data formats, and the other methods hand out, store or pass on data to overridable methods.
 */
#include "atpx3dev.h"

#include "zv/IData.h"

namespace {

const ChipDevKind kTpx3Kind = {ZV_DEVTYPE_TPX3, ZV_CHIPTYPE_TPX3, ZV_FRAMETYPE_U64, true,
                               ChipDevKind::ConstructorPath, false, true, false, true};

} // namespace

ATpx3Dev::ATpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath)
    : AChipDev(kTpx3Kind, name, core, logDir, settingsPath)
{
    mpxInfo.supportedAcqTypes = ZV_ACQTYPE_DATADRIVEN;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpxInfo.dataFormats[1] = ZV_DATAFORMAT_TPX3_PIXELS;
}

int ATpx3Dev::devTpx3Info(zv::_devTpx3Info* out)
{
    if (out)
        *out = tpx3Info;
    return 0;
}

int ATpx3Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    return keepPixelCfg(bytes, size, "pixel configuration");
}

void ATpx3Dev::setDeviceStatus(int code, const char* text)
{
    // Code and text are stored before the event goes out, so a listener called by it finds the new
    // values.
    status = code;
    statusText = text ? text : "";
    dispatcher.setEvent(ZV_HWEVT_STATUS_CHANGED, code, false);
}

int ATpx3Dev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    // The device pointer travels in a long, which must therefore be as wide as a pointer.
    auto* device = reinterpret_cast<ATpx3Dev*>(user);
    if (!device)
        return 0;
    if (read)
        device->onReadParam(param);
    else
        device->onWriteParam(param);
    return 0;
}

int ATpx3Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    // Counts in 8-byte pixels: 524288 bytes are 65536 values.
    return readMatrix(reinterpret_cast<uint64_t*>(pixels), byteCount / sizeof(uint64_t));
}
