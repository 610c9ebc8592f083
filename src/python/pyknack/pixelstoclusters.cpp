#include "pixelstoclusters.h"

#include <vector>

namespace pyknack {

void eventsToClusters(const zv::_Tpx3Pixel* events, size_t count, t3cl::Tpx3Clusterer& clusterer,
                      const BatchObserver& observer)
{
    // Every pixel is a node of the pools, sized to the events beforehand.
    clusterer.pixelPool.clear();
    clusterer.pixelPool.poolSize = count;
    clusterer.pixelPool.addNewPool();
    clusterer.clusterPool.clear();
    clusterer.clusterPool.poolSize = 50000;
    clusterer.clusterPool.addNewPool();

    t3cl::DoubleLinkedList<t3cl::Tpx3Pixel> batch;
    size_t counter = 0;
    double prev = 0;
    const auto handOver = [&](bool finish) {
        const size_t size = batch.count;
        if (size)
            clusterer.addPixelsAndProcess(batch, finish);
        else
            clusterer.processRemainingPixels();
        if (observer)
            observer(size, finish);
        batch.clearPointers();
        counter = 0;
    };
    for (size_t i = 0; i < count; ++i) {
        const zv::_Tpx3Pixel& event = events[i];
        // The clusterer's frame map has no cell beyond its matrix.
        if (event.index >= kMatrixPixels)
            continue;
        t3cl::Tpx3Pixel* pixel = clusterer.createPixel(event.index, event.tot, event.toa);
        const bool jump = prev > 0 && prev > event.toa + kBackwardJump;
        prev = event.toa;
        if (jump)
            handOver(true);
        batch.insertAsLast(pixel);
        if (counter < kBatchCounterLimit)
            ++counter;
        else
            handOver(false);
    }
    handOver(true);
}

void pixelsToClusters(zv::ITpx3Pixels* pixels, t3cl::Tpx3Clusterer& clusterer)
{
    const uint64_t n = pixels->pixelCount();
    std::vector<zv::_Tpx3Pixel> events(n);
    if (n)
        pixels->pixels(events.data(), n);
    eventsToClusters(events.data(), events.size(), clusterer);
}

} // namespace pyknack
