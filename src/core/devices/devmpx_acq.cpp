// The acquisition side of the pixel device as far as the device's set-up needs it: the
// limits and capabilities the hardware reports, the masked-pixel switch, and refusals for
// the runs themselves, which the acquisition engine provides.
#include "devices/devmpx.h"

#include "zverrors.h"

namespace zv {

namespace {

const char* const NO_ACQUISITION_TEXT = "Acquisition is not available on this device.";

} // namespace

int DevMpx::doSimpleAcquisition(uint32_t, double, uint32_t, const char*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doSimpleIntegralAcquisition(uint32_t, double, uint32_t, const char*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doAdvancedAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doAdvancedIntegralAcquisition(uint32_t, double, uint32_t, uint32_t, uint32_t, uint32_t, const char*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doAcquisition(const _MpxAcqParams*, const _MpxRepeatParams*, const void*)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doContinuousAcquisition(uint32_t, double, uint32_t)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::doDigitalTest(unsigned*, unsigned*, IMpxFrame**) { return 0; }

// Nothing runs that could be stopped.
int DevMpx::abortOperation() { return 0; }

bool DevMpx::isAcquisitionRunning() { return acqRunning; }
bool DevMpx::isAcquisitionAborting() { return abortRequested; }
uint32_t DevMpx::supportedAcqModes() { return mpxInfo.supportedAcqModes; }
uint32_t DevMpx::supportedAcqTypes() { return mpxInfo.supportedAcqTypes; }
uint32_t DevMpx::acqDataCount() { return 0; }
uint32_t DevMpx::acqFrameCount() { return 0; }
double DevMpx::acqTimeMin() { return mpxInfo.acqTimeMin; }
double DevMpx::acqTimeMax() { return mpxInfo.acqTimeMax; }
IData* DevMpx::acqDataLocked(uint32_t, uint32_t) { return nullptr; }
IData* DevMpx::acqDataRefInc(uint32_t) { return nullptr; }
IData* DevMpx::lastAcqDataRefInc() { return nullptr; }
IData* DevMpx::lastAcqDataLocked(uint32_t) { return nullptr; }
IMpxFrame* DevMpx::lastAcqFrameRefInc() { return nullptr; }
IMpxFrame* DevMpx::acqFrameRefInc(uint32_t) { return nullptr; }

int DevMpx::supportedDataFormats(unsigned* formats, size_t* count)
{
    if (!count)
        return logError(ZV_ERR_INVALID_ARG, "Size cannot be NULL.");
    constexpr size_t capacityNeeded = sizeof(mpxInfo.dataFormats) / sizeof(mpxInfo.dataFormats[0]);
    size_t used = 0;
    while (used < capacityNeeded && mpxInfo.dataFormats[used] != 0)
        ++used;
    size_t capacity = *count;
    *count = used;
    if (capacity < capacityNeeded)
        return ZV_ERR_BUFFER_SMALL;
    if (!formats)
        return logError(ZV_ERR_INVALID_ARG, "Formats cannot be NULL.");
    for (size_t i = 0; i < used; ++i)
        formats[i] = mpxInfo.dataFormats[i];
    return 0;
}

int DevMpx::doSoftwareTrigger(uint32_t index) { return hwMpx->doSoftwareTrigger(index); }
bool DevMpx::isReadyForSoftwareTrigger(uint32_t) { return false; }

int DevMpx::registerBeforeSaveDataEvent(BeforeSaveDataFunc, long)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::unregisterBeforeSaveDataEvent(BeforeSaveDataFunc, long)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_ACQUISITION_TEXT);
}

int DevMpx::enableInterpolationOfMaskedPixels(bool enable, uint32_t flags)
{
    interpolationEnabled = enable;
    interpolationFlags = flags;
    return 0;
}

bool DevMpx::isInterpolationOfMaskedPixelsEnabled() { return interpolationEnabled; }

} // namespace zv
