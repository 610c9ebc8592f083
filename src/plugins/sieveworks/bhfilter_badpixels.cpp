// The beam-hardening filter's bad-pixel map: generated from the masks, read from frame files
// or text matrices, written as text, and the interpolation of the bad pixels of a corrected
// frame.
#include <algorithm>

#include "badpixels.h"
#include "bhfilter.h"
#include "fileutils.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zverrors.h"

namespace PluginSieveworks {

namespace {

// Row length of the written text when no mask supplies a width.
constexpr uint64_t kRowWithoutMask = 256;

} // namespace

// Marks each pixel where a mask shows at least as much as the one before it, though a thicker
// absorber should let less through. With values 5, 4 and 4.2 the third contradicts the second and
// the pixel is marked. The masks must be in ascending thickness for this to hold.
int BHFilter::generateBadPixels()
{
    if (mMasks.empty())
        return logError(ZV_ERR_INVALID_ARG, "Cannot generate bad pixels. There is no mask");
    const BHMask* first = mMasks.front();
    const uint64_t count = first->data.size;
    // Keeps the modulo below defined for a first mask without a width.
    const uint64_t width = first->width ? first->width : 1;
    mBadPixels.resize(count);
    // The loops only ever set marks, so the map has to start at zero.
    std::fill(mBadPixels.data, mBadPixels.data + count, static_cast<unsigned char>(0));
    for (size_t j = 1; j < mMasks.size(); ++j) {
        const BHMask* previous = mMasks[j - 1];
        const BHMask* mask = mMasks[j];
        if (mTDI) {
            // A pair with too short a profile is left out rather than read past its end; the other
            // pairs still count.
            if (mask->tdiProfile.size < first->width || previous->tdiProfile.size < first->width)
                continue;
            // The column decides for all its pixels: at width 4, pixel 6 is judged by column 2,
            // and a bad column is marked from top to bottom.
            for (uint64_t i = 0; i < count; ++i)
                if (mask->tdiProfile.data[i % width] >= previous->tdiProfile.data[i % width])
                    mBadPixels.data[i] = 1;
        } else {
            if (mask->data.size < count || previous->data.size < count)
                continue;
            for (uint64_t i = 0; i < count; ++i)
                if (mask->data.data[i] >= previous->data.data[i])
                    mBadPixels.data[i] = 1;
        }
    }
    return 0;
}

int BHFilter::loadBadPixelsFromFile(const char* path)
{
    zv::IDataMgr* mgr = mCore ? mCore->dataMgr() : nullptr;
    if (path && mgr && mgr->isFrameFile(path)) {
        zv::IMpxFrame* frame = mgr->loadFrame(path, 0);
        if (!frame)
            return logError(ZV_ERR_OPEN_FILE, "Cannot load frame file.");
        // Gives the frame back on each of the returns below.
        struct Release {
            zv::IMpxFrame* f;
            ~Release() { f->decRefCount(); }
        } release{frame};
        // With no size known yet the map sets it, and later masks must match it.
        if (mMaskSize == 0)
            mMaskSize = frame->size();
        zv::DataBuff<double> values;
        if (frame->size() != mMaskSize || frame->dataCopy(&values, ZV_FRAMETYPE_DOUBLE) != 0 ||
            values.size() != mMaskSize)
            return logError(ZV_ERR_OPEN_FILE, "Bad pixel frame dimensions dont match BH masks");
        mBadPixels.resize(mMaskSize);
        for (uint64_t i = 0; i < mMaskSize; ++i) {
            const double v = values.data()[i];
            // Clamped before the cast, since a double outside the byte range has no defined
            // conversion: 300 becomes 255. Any value left non-zero marks a bad pixel, while 0.5 is
            // cut to 0 and does not.
            mBadPixels.data[i] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<unsigned char>(v);
        }
        return 0;
    }
    // A text matrix brings no dimensions of its own, so without a known size the device's pixel
    // count is used.
    if (zv::IDevMpx* const dev = mDevice; mMaskSize == 0 && dev)
        mMaskSize = dev->pixelCount();
    // The numbers are read into a map of their own: a failed read keeps what it read, as the
    // text reader does, but never leaves a map of another size behind.
    mBadPixels.resize(mMaskSize);
    if (mMaskSize)
        std::fill(mBadPixels.data, mBadPixels.data + mMaskSize, static_cast<unsigned char>(0));
    return readAsciiMatrix(path, DT_BYTE, mMaskSize, mBadPixels.data);
}

int BHFilter::saveBadPixelsToFile(const char* path)
{
    // A first mask without a width (a stored one) writes rows as if there were no mask.
    const uint64_t row = !mMasks.empty() && mMasks.front()->width ? mMasks.front()->width : kRowWithoutMask;
    return writeAsciiMatrix(path, DT_BYTE, mBadPixels.data, mBadPixels.size, row, false);
}

// Works in place on the result of filterFrame and needs a frame of doubles with mMaskSize pixels.
int BHFilter::interpolateBadPixels(zv::IMpxFrame* frame)
{
    if (!frame || frame->frameType() != ZV_FRAMETYPE_DOUBLE)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame is not of type double");
    const uint64_t count = frame->size();
    if (count != mMaskSize)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame dimensions do not match");
    // The map is made from the masks at first need and then kept; a loaded map is used as it is.
    if (mBadPixels.size == 0) {
        if (mMasks.empty())
            return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels. There is no bad pixel map and no mask");
        generateBadPixels();
    }
    if (mBadPixels.size != count)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame dimensions do not match");
    double* v = frame->dataDouble();
    if (!v)
        return logError(ZV_ERR_INVALID_ARG, "Cannot interpolate bad pixels - frame is not of type double");
    // The marks are separate from the map because zero results belong to this frame only and must
    // not stay in the map for the next.
    mMarks.resize(count);
    uint64_t bad = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const bool marked = mBadPixels.data[i] != 0 || (mUseZeroAsBad && v[i] == 0.0);
        mMarks.data[i] = marked ? 1 : 0;
        bad += marked;
    }
    // Of 10 pixels 5 may be bad, but 6 are refused. The frame is still unchanged at this point.
    if (bad > count / 2)
        return logError(ZV_ERR_OPERATION_FAILED, "Too many bad pixels (%llu) to interpolate.",
                        static_cast<unsigned long long>(bad));
    zv::tInterpolateBadPixels(v, mMarks.data, frame->width(), frame->height());
    return 0;
}

} // namespace PluginSieveworks
