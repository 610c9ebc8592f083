// The beam-hardening correction and the bad-pixel matrices of the C API. One correction
// serves the whole process: it is made by the first mask and goes with the last one, so
// that a later first mask may have another pixel count. It outlives zvcExit.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "capi/capi_internal.h"
#include "codecs/beamhardening.h"

using namespace zv;
using namespace zv::capi;

namespace {

// Nothing guards the correction: callers use these functions from one thread at a time.
std::unique_ptr<BH> gBH;

int noCorrection() { return invalidArgument("No BH Mask inserted."); }

// Count rates divide by the frame time: NaN, an infinity, 0 or a negative time would turn
// the data into NaN or nonsense without any error.
int checkFrameTime(double frameTime)
{
    if (std::isfinite(frameTime) && frameTime > 0)
        return 0;
    setLastErrorf("Invalid frame time %g: it must be a finite number above 0.", frameTime);
    return ZVC_ERR_INVALID_ARGUMENT;
}

// Pixel count of the first mask, the one the bad-pixel rules are checked against.
size_t firstMaskPixels()
{
    return gBH->masks.empty() ? 0 : size_t(gBH->masks.front()->data.size);
}

} // namespace

extern "C" {

ZVC_API int zvcAddBHMask(const uint32_t* data, uint32_t size, double frameTime, double thickness)
{
    return guarded("zvcAddBHMask", [&] {
        callLog("zvcAddBHMask(data=%llu, size=%u, frameTime=%f, thickness=%f)", ptrArg(data), size, frameTime,
                thickness);
        if (int rc = requireNotNull(data, "Mask data"))
            return rc;
        if (int rc = checkFrameTime(frameTime))
            return rc;
        if (gBH && gBH->pixelCount != size)
            return invalidArgument("New mask size is different than already added mask.");
        try {
            std::vector<double> values(data, data + size);
            if (!gBH)
                gBH = std::make_unique<BH>(size);
            gBH->addMask(values.data(), thickness, frameTime);
        } catch (const std::bad_alloc&) {
            if (gBH && gBH->masks.empty())
                gBH.reset();
            setLastErrorf("Not enough memory for a mask of %u pixels.", size);
            return ZVC_ERR_INVALID_ARGUMENT;
        }
        return 0;
    });
}

ZVC_API int zvcRemoveBHMask(uint32_t index)
{
    return guarded("zvcRemoveBHMask", [&] {
        callLog("zvcRemoveBHMask(index=%d)", static_cast<int>(index));
        if (!gBH)
            return noCorrection();
        if (static_cast<int>(index) < 0 || index >= gBH->masks.size())
            return invalidArgument("Mask index out of range.");
        gBH->removeMask(index);
        if (gBH->masks.empty())
            gBH.reset();
        return 0;
    });
}

ZVC_API int zvcBHMaskCount(void)
{
    return guarded("zvcBHMaskCount", [&] {
        callLog("zvcBHMaskCount()");
        return gBH ? static_cast<int>(gBH->masks.size()) : 0;
    });
}

ZVC_API int zvcApplyBHCorrection(const uint32_t* inData, uint32_t size, double frameTime, double* outData)
{
    return guarded("zvcApplyBHCorrection", [&] {
        callLog("zvcApplyBHCorrection(inData=%llu, size=%u, frameTime=%f, outDat=%llu)", ptrArg(inData), size,
                frameTime, ptrArg(outData));
        if (!gBH)
            return noCorrection();
        if (int rc = requireNotNull(inData, "inData"))
            return rc;
        if (int rc = requireNotNull(outData, "outData"))
            return rc;
        // The correction works on its own pixel count: any other size would read or write past
        // one of the two arrays.
        if (size != gBH->pixelCount) {
            setLastErrorf("Frame size %u is different than mask size %zu.", size, gBH->pixelCount);
            return ZVC_ERR_INVALID_ARGUMENT;
        }
        if (int rc = checkFrameTime(frameTime))
            return rc;
        for (uint32_t i = 0; i < size; ++i)
            outData[i] = inData[i];
        // Refused when the masks cannot be prepared or none holds values; the output then
        // keeps the counts.
        if (gBH->filterData(outData, frameTime) != 0)
            return invalidArgument("BH correction cannot be applied: masks or frame time not usable.");
        return 0;
    });
}

ZVC_API int zvcGetBHBadPixelMatrix(unsigned char* badPixelMatrix, uint32_t size)
{
    return guarded("zvcGetBHBadPixelMatrix", [&] {
        callLog("zvcGetBHBadPixelMatrix(badPixelMatrix=%llu, size=%u)", ptrArg(badPixelMatrix), size);
        if (!gBH)
            return noCorrection();
        if (int rc = requireNotNull(badPixelMatrix, "badPixelMatrix"))
            return rc;
        if (size != firstMaskPixels() || gBH->generateBadPixels(nullptr, badPixelMatrix, size) != 0)
            return invalidArgument("Cannot get bad pixel matrix");
        return 0;
    });
}

ZVC_API int zvcGetDeviceAndBHBadPixelMatrix(uint32_t deviceIndex, unsigned char* badPixelMatrix, uint32_t size)
{
    return guarded("zvcGetDeviceAndBHBadPixelMatrix", [&] {
        callLog("zvcGetDeviceBHBadPixelMatrix(deviceIndex=%u, badPixelMatrix=%llu, size=%u)", deviceIndex,
                ptrArg(badPixelMatrix), size);
        if (!gBH)
            return noCorrection();
        if (int rc = requireNotNull(badPixelMatrix, "badPixelMatrix"))
            return rc;
        std::vector<unsigned char> mask;
        try {
            mask.resize(size);
        } catch (const std::bad_alloc&) {
            return invalidArgument("Invalid size of pixel matrix.");
        }
        IDevMpx* dev = nullptr;
        if (int rc = checkDevice(deviceIndex, &dev, "zvcGetPixelMaskMatrix(deviceIndex=%u, maskMatrix=%llu, size=%u)",
                                 deviceIndex, ptrArg(mask.data()), size))
            return rc;
        if (int rc = readPixelMask(dev, mask.data(), size, "maskMatrix cannot be 0"))
            return rc;
        if (size != firstMaskPixels() || gBH->generateBadPixels(mask.data(), badPixelMatrix, size) != 0)
            return invalidArgument("Cannot get bad pixel matrix");
        return 0;
    });
}

ZVC_API int zvcInterpolateBadPixels(const unsigned char* badPixelsMatrix, double* data, uint32_t width,
                                    uint32_t height)
{
    return guarded("zvcInterpolateBadPixels", [&] {
        callLog("zvcInteroplateBadPixels(badPixelsMatrix=%llu, data=%llu, width=%u, height=%u)", ptrArg(badPixelsMatrix),
                ptrArg(data), width, height);
        if (int rc = requireNotNull(badPixelsMatrix, "badPixelsMatrix"))
            return rc;
        if (int rc = requireNotNull(data, "data"))
            return rc;
        if (BH::interpolateBadPixels(badPixelsMatrix, data, width, height) != 0) {
            setLastError("Too many bad pixels");
            return ZVC_ERR_TOO_MANY_BAD_PIXELS;
        }
        return 0;
    });
}

} // extern "C"
