// The frames a family device serves out of its acquired data objects (DevMpx counts them): a
// frame object is handed out itself with a new reference; any other object (a multi-frame,
// pixel lists) gives a frame view of one of its frames, which the family makes ready (attached
// to the device, calibrated) through view(data, index) and the caller destroys. The caller holds the acquired-data lock around each call.
#pragma once

#include <cstdint>
#include <vector>

#include "zv/IData.h"
#include "zv/IMpxFrame.h"

namespace zv {

// Frame number index over the objects in order, or null past the last one.
template <typename View>
IMpxFrame* servedFrameRefInc(const std::vector<IData*>& acqData, uint32_t index, View&& view)
{
    for (IData* data : acqData) {
        const uint64_t frames = data ? data->frameCount() : 0;
        if (index >= frames) {
            index -= static_cast<uint32_t>(frames);
            continue;
        }
        if (data->dataFormat() == ZV_DATAFORMAT_FRAME) {
            data->incRefCount();
            return dynamic_cast<IMpxFrame*>(data);
        }
        return view(data, index);
    }
    return nullptr;
}

// The last frame of the last object; null when that object holds none (no reference taken).
template <typename View>
IMpxFrame* lastServedFrameRefInc(const std::vector<IData*>& acqData, View&& view)
{
    if (acqData.empty() || !acqData.back())
        return nullptr;
    IData* data = acqData.back();
    if (data->dataFormat() == ZV_DATAFORMAT_FRAME) {
        data->incRefCount();
        return dynamic_cast<IMpxFrame*>(data);
    }
    const uint64_t frames = data->frameCount();
    if (frames == 0)
        return nullptr;
    return view(data, static_cast<uint32_t>(frames - 1));
}

} // namespace zv
