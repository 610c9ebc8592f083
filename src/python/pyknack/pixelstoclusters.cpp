#include "pixelstoclusters.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace pyknack {

void eventsToClusters(const zv::_Tpx3Pixel* events, size_t count, t3cl::Tpx3Clusterer& clusterer,
                      const BatchObserver& observer)
{
    // The pools keep the clusterer's own block sizes and grow as the clusters fill them: one
    // block as large as all the events would be a fresh mapping of the process on every call,
    // its pages faulted in one by one and handed back at the end, which costs more than the
    // clustering itself.
    // The clusterer's frame map has no cell beyond its matrix: such events are passed over.
    // Where there are none the events are handed over in place.
    std::vector<zv::_Tpx3Pixel> inside;
    const zv::_Tpx3Pixel* hits = events;
    size_t n = count;
    if (std::any_of(events, events + count, [](const zv::_Tpx3Pixel& e) { return e.index >= kMatrixPixels; })) {
        inside.reserve(count);
        std::copy_if(events, events + count, std::back_inserter(inside),
                     [](const zv::_Tpx3Pixel& e) { return e.index < kMatrixPixels; });
        hits = inside.data();
        n = inside.size();
    }

    // A batch is a run of the hits, handed over as the clusterer's compact records (which is
    // what it turns a list of pixels into): [from, to) and its counter.
    size_t from = 0;
    size_t counter = 0;
    double prev = 0;
    const auto handOver = [&](size_t to, bool finish) {
        const size_t size = to - from;
        if (size)
            clusterer.addZarvoPixelsArrayAndProcess(hits + from, size, finish);
        else
            clusterer.processRemainingPixels();
        if (observer)
            observer(size, finish);
        from = to;
        counter = 0;
    };
    for (size_t i = 0; i < n; ++i) {
        const double toa = hits[i].toa;
        const bool jump = prev > 0 && prev > toa + kBackwardJump;
        prev = toa;
        if (jump)
            handOver(i, true);
        // The hit joins the batch [from, i].
        if (counter < kBatchCounterLimit)
            ++counter;
        else
            handOver(i + 1, false);
    }
    handOver(n, true);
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
