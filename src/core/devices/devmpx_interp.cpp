// Interpolation of masked pixels: the bad-pixel map, the dispatch by element type and the
// column mode; the general method is shared with the plug-ins (badpixels.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "badpixels.h"
#include "devices/devmpx.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

namespace zv {

namespace {

template <typename T>
void columnMode(T* data, const uint8_t* map, uint32_t width, uint32_t height)
{
    if (width < 3 || height < 3)
        return;
    for (uint32_t r = 1; r + 1 < height; ++r) {
        T* row = data + static_cast<size_t>(r) * width;
        const uint8_t* bad = map + static_cast<size_t>(r) * width;
        for (uint32_t c = 1; c + 1 < width; ++c) {
            if (!bad[c])
                continue;
            double mean = (static_cast<double>(row[c - 1]) + static_cast<double>(row[c + 1])) * 0.5;
            if constexpr (std::is_floating_point_v<T>)
                row[c] = mean;
            else
                row[c] = static_cast<T>(mean + 0.5);
        }
    }
}

} // namespace

int DevMpx::interpolateBadPixels(IMpxFrame* frame)
{
    if (!frame)
        return 0;
    if (badPixelMap.empty() && pixelCnt != 0) {
        badPixelMap.assign(pixelCnt, 0);
        fillInterpolationBadPixelsFromPixCfg();
    }
    if (frame->subFrameCount() > 0) {
        PtrList<IMpxFrame*> subFrames;
        frame->subFrameList(&subFrames);
        for (IMpxFrame* sub : subFrames.vect())
            interpolateBadPixels(sub);
        return 0;
    }
    const uint32_t width = frame->width();
    const uint32_t height = frame->height();
    // The map describes the device's matrix; a frame of another shape would be read and
    // written past one of the two buffers.
    if (static_cast<uint64_t>(width) * height != badPixelMap.size() || badPixelMap.empty())
        return 0;
    const bool columns = (interpolationFlags & ZV_INTERPOL_FLAG_BAD_COLUMNS) != 0;
    auto run = [&](auto* pixels) {
        if (!pixels)
            return;
        if (columns)
            columnMode(pixels, badPixelMap.data(), width, height);
        else
            tInterpolateBadPixels(pixels, badPixelMap.data(), width, height);
    };
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        run(frame->dataI16());
        break;
    case ZV_FRAMETYPE_U32:
        run(frame->dataU32());
        break;
    case ZV_FRAMETYPE_U64:
        run(frame->dataU64());
        break;
    case ZV_FRAMETYPE_DOUBLE:
        run(frame->dataDouble());
        break;
    default:
        break;
    }
    return 0;
}

} // namespace zv
