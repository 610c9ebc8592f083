// Pixel configuration of a device through the C API: the raw configuration bytes, the mask
// as a byte matrix in frame order (and the device's bad pixels, its masked ones), and the
// search for noisy Timepix3 pixels by two short measurements.
#include <cstring>
#include <new>
#include <vector>

#include "capi/capi_internal.h"
#include "devices/devmpx.h"
#include "databuff.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"

using namespace zv;
using namespace zv::capi;

namespace {

constexpr const char* kInvalidMatrixSize = "Invalid size of pixel matrix.";

// Integrated ToT of 4000 counts is the reference of the noisy-pixel percentage.
constexpr double kItotFullScale = 4000.0;
constexpr double kItotFrameSeconds = 0.0001;
constexpr double kCountFrameSeconds = 0.1;

// The device's own configuration after the checks of a write: the size the caller gives
// against the configuration's pixel count (or its byte count for raw records), then the
// caller's buffer. Sizes are checked before anything is read or written.
int configFor(IDevMpx* dev, uint32_t size, bool rawBytes, const void* buffer, const char* nullText, IMpxPixCfg** cfg)
{
    *cfg = dev->pixCfg();
    if (!*cfg) {
        setLastError("The device has no pixel configuration.");
        return ZVC_ERR_WRONG_DEVICE;
    }
    if ((rawBytes ? (*cfg)->byteSize() : (*cfg)->size()) != size)
        return invalidArgument(rawBytes ? "Invalid byte size of pixel matrix configuration." : kInvalidMatrixSize);
    return buffer ? 0 : invalidArgument(nullText);
}

// A change of the device's pixel configuration made on a copy of it, which the device then
// takes whole under its own locks and sends to the chips: a readout, a mask read or another
// change on another thread never meets a configuration half written, and a device that
// refuses (busy with a run) keeps its configuration as it was.
template <class Change>
int setThroughCopy(IDevMpx* dev, Change change)
{
    IMpxPixCfg* copy = dev->createCopyOfPixCfg();
    if (!copy)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    struct Release {
        IMpxPixCfg* cfg;
        ~Release() { cfg->destroy(); }
    } release{copy};
    if (change(copy) != 0)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    if (dev->setPixCfg(copy) != 0)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    return 0;
}

// The frame of the matrix functions: guarded, the common checks with the call-log line
// "<function>(deviceIndex=%u, <bufferName>=<pointer>, <sizeName>=%u)", then body(IDevMpx*).
template <class Body>
int onMatrix(const char* function, uint32_t deviceIndex, const char* bufferName, const void* buffer,
             const char* sizeName, uint32_t size, Body&& body) noexcept
{
    return guarded(function, [&] {
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "%s(deviceIndex=%u, %s=%llu, %s=%u)", function, deviceIndex,
                                 bufferName, ptrArg(buffer), sizeName, size))
            return rc;
        return body(dev);
    });
}

} // namespace

namespace zv::capi {

// The mask in frame order into matrix: 1 for an active pixel, 0 for a masked one.
int readPixelMask(IDevMpx* dev, unsigned char* matrix, uint32_t size, const char* nullText)
{
    IMpxPixCfg* cfg = nullptr;
    if (int rc = configFor(dev, size, false, matrix, nullText, &cfg))
        return rc;
    DataBuff<uint8_t> mask;
    // The configuration reads its records under the device's records lock.
    if (cfg->maskMatrix(&mask, false) != 0)
        return deviceError(dev, ZVC_ERR_WRONG_DEVICE);
    if (mask.size() != size) {
        setLastErrorf("Mask matrix of %llu pixels read for %u pixels.", static_cast<unsigned long long>(mask.size()),
                      size);
        return ZVC_ERR_WRONG_DEVICE;
    }
    if (size)
        std::memcpy(matrix, mask.data(), size);
    return 0;
}

int writePixelMask(IDevMpx* dev, const unsigned char* matrix, uint32_t size)
{
    IMpxPixCfg* cfg = nullptr;
    if (int rc = configFor(dev, size, false, matrix, "maskMatrix cannot be NULL", &cfg))
        return rc;
    return setThroughCopy(dev, [&](IMpxPixCfg* copy) { return copy->setMaskMatrix(matrix, false); });
}

} // namespace zv::capi

extern "C" {

ZVC_API int zvcSetPixelMatrix(uint32_t deviceIndex, const unsigned char* pixCfgData, uint32_t byteSize)
{
    auto write = [&](IDevMpx* dev) {
        IMpxPixCfg* cfg = nullptr;
        if (int rc = configFor(dev, byteSize, true, pixCfgData, "pixCfgData cannot be NULL", &cfg))
            return rc;
        return setThroughCopy(dev, [&](IMpxPixCfg* copy) {
            // configFor checked the size before the copy was made: a device left with a
            // start inside meanwhile holds no records any more.
            if (copy->byteSize() != byteSize)
                return invalidArgument("Invalid byte size of pixel matrix configuration.");
            if (byteSize)
                std::memcpy(copy->raw(), pixCfgData, byteSize);
            return 0;
        });
    };
    return onMatrix("zvcSetPixelMatrix", deviceIndex, "pixCfgData", pixCfgData, "byteSize", byteSize, write);
}

ZVC_API int zvcSetPixelMaskMatrix(uint32_t deviceIndex, const unsigned char* maskMatrix, uint32_t size)
{
    return onMatrix("zvcSetPixelMaskMatrix", deviceIndex, "maskMatrix", maskMatrix, "size", size,
                    [&](IDevMpx* dev) { return writePixelMask(dev, maskMatrix, size); });
}

ZVC_API int zvcGetPixelMaskMatrix(uint32_t deviceIndex, unsigned char* maskMatrix, uint32_t size)
{
    return onMatrix("zvcGetPixelMaskMatrix", deviceIndex, "maskMatrix", maskMatrix, "size", size, [&](IDevMpx* dev) {
        return readPixelMask(dev, maskMatrix, size, "maskMatrix cannot be 0");
    });
}

ZVC_API int zvcGetDeviceBadPixelMatrix(uint32_t deviceIndex, unsigned char* badPixelMatrix, uint32_t size)
{
    auto invert = [&](IDevMpx* dev) {
        if (int rc = readPixelMask(dev, badPixelMatrix, size, "badPixelMatrix cannot be 0"))
            return rc;
        for (uint32_t i = 0; i < size; ++i)
            badPixelMatrix[i] = badPixelMatrix[i] == 0 ? 1 : 0;
        return 0;
    };
    return onMatrix("zvcGetDeviceBadPixelMatrix", deviceIndex, "badPixelMatrix", badPixelMatrix, "size", size,
                    invert);
}

ZVC_API int zvcFindNoisyPixels(uint32_t deviceIndex, bool doMaskNoisyPixels, uint32_t* noisyPixels, uint32_t size,
                               double countLimit, double itotLimitPercent)
{
    return guarded("zvcFindNoisyPixels", [&] {
        if (!isInitialized())
            return notInitialized();
        callLog("zvcFindNoisyPixels(deviceIndex=%u, doMaskNoisyPixels=%d)", deviceIndex, doMaskNoisyPixels ? 1 : 0);
        IDev* device = nullptr;
        if (int rc = deviceAt(deviceIndex, &device))
            return rc;
        auto* tpx3 = deviceAs<IDevTpx3>(device);
        if (!tpx3) {
            setLastError("Tpx3 device not present. Other devs currently not supported.");
            return ZVC_ERR_OPERATION_FAILED;
        }

        std::vector<uint32_t> noisy;
        std::vector<unsigned char> mask;
        try {
            noisy.assign(size, 0);
            mask.assign(size, 0);
        } catch (const std::bad_alloc&) {
            return invalidArgument(kInvalidMatrixSize);
        }
        // A size other than the pixel count ends the search here, before anything is measured.
        if (int rc = readPixelMask(tpx3, mask.data(), size, "maskMatrix cannot be 0"))
            return rc;
        std::vector<double> itot(size, 0.0);
        std::vector<uint16_t> events(size, 0);

        if (int rc = deviceResult(tpx3, tpx3->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT), "zvcSetTimepix3Mode",
                                  ZVC_ERR_OPERATION_FAILED))
            return rc;
        uint32_t frameSize = size;
        if (int rc = measureSingleFrameTpx3(tpx3, kItotFrameSeconds, itot.data(), events.data(), &frameSize, 0))
            return rc;
        const double itotLimit = itotLimitPercent * kItotFullScale * 0.01;
        for (uint32_t i = 0; i < size; ++i) {
            if (itot[i] >= itotLimit) {
                noisy[i] = 1;
                mask[i] = 0;
            } else {
                noisy[i] = 0;
            }
        }
        frameSize = size;
        if (int rc = measureSingleFrameTpx3(tpx3, kCountFrameSeconds, itot.data(), events.data(), &frameSize, 0))
            return rc;
        for (uint32_t i = 0; i < size; ++i) {
            if (events[i] >= countLimit) {
                noisy[i] = 1;
                mask[i] = 0;
            }
        }

        int result = 0;
        if (doMaskNoisyPixels)
            result = writePixelMask(tpx3, mask.data(), size);
        if (noisyPixels && size != 0)
            std::memcpy(noisyPixels, noisy.data(), size * sizeof(uint32_t));
        return result;
    });
}

} // extern "C"
