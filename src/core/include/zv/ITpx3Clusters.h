// Timepix3 events grouped into clusters. The core has no implementation of its own: a
// hardware library or plug-in that clusters data-driven hits provides one, and the core, the
// C API and the Python binding reach it only through this order of operations.
#pragma once

#include <cstdint>

#include "zv/IData.h"
#include "zv/ITpx3Pixels.h"

#ifndef ZV_DATAFORMAT_TPX3_CLUSTERS
#define ZV_DATAFORMAT_TPX3_CLUSTERS 6
#endif

namespace zv {

class IMpxFrame;

// One cluster as clusters() hands it out: its events lie one after another in the caller's
// event array, starting at pixels.
struct _Tpx3Cluster {
    _Tpx3Pixel* pixels;
    uint32_t count;
};

// Results of type int are 0 or a negative code. Threads as for ITpx3Pixels: the producer
// fills, the GUI may build previews at any time.
class ITpx3Clusters : public IData {
public:
    // Copies every event into events (room for pixelCount records) and every cluster into
    // clusters (room for clusterCount entries), each entry pointing into events. 0, or a
    // negative code when an array is null or too small.
    virtual int clusters(_Tpx3Pixel* events, _Tpx3Cluster* clusters, uint64_t pixelCount,
                         uint64_t clusterCount) = 0;
    // Events held in all clusters.
    virtual uint64_t pixelCount() = 0;
    virtual uint64_t clusterCount() = 0;
    // Events the producer counted since it last reset the object.
    virtual uint64_t totalPixelCount() = 0;
    // A new frame showing the clusters, summed or faded by the frame type; the caller
    // releases it with destroy(). Null when it cannot be made.
    virtual IMpxFrame* previewMpxFrame() = 0;
    virtual void setFadeWindowSize(double seconds) = 0;
    virtual double fadeWindowSize() = 0;
    // ZV_TPX3_FRAMETYPE_SUM (0) or ZV_TPX3_FRAMETYPE_FADE (1).
    virtual void setFrameType(int frameType) = 0;
    virtual int frameType() = 0;

protected:
    ~ITpx3Clusters() = default;
};

} // namespace zv
