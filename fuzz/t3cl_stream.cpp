// Pixel streams from a readout or a file can hold anything: the clusterer must account for
// every valid hit exactly once, keep every cluster's pixels inside the matrix and in ToA
// order, and keep the finished list ordered by time base, then by minToa within a base (a
// batch far before the hits waiting starts a new base). First byte: width - 1 (1-32); second:
// height - 1 (1-32); third: hits per batch - 1; the rest: 16-byte pixel records (ToA double,
// value float, matrix index uint32), any bits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tpx3clusterer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint32_t width = (data[0] & 31) + 1, height = (data[1] & 31) + 1;
    const size_t batch = size_t(data[2]) + 1;
    std::vector<zv::_Tpx3Pixel> hits((size - 3) / sizeof(zv::_Tpx3Pixel));
    if (!hits.empty())
        std::memcpy(hits.data(), data + 3, hits.size() * sizeof(zv::_Tpx3Pixel));

    size_t valid = 0;
    for (const auto& h : hits)
        valid += h.toa >= 0 && !(h.tot < 0) && h.tot != 0 && h.index < width * height;

    t3cl::Tpx3Clusterer cl(width, height);
    cl.logger = [](const std::string&) {};
    cl.pixelPool.poolSize = 256;   // small blocks keep each run quick and exercise growth
    cl.clusterPool.poolSize = 64;
    cl.minInputCount = 8;
    cl.inputWindow = 1000;
    size_t placed = 0;
    auto consume = [&] {
        double prevMin = -INFINITY;
        uint32_t prevBase = 0;
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            if (c->timeBase < prevBase)
                __builtin_trap();
            if (c->timeBase > prevBase)
                prevMin = -INFINITY;
            prevBase = c->timeBase;
            if (c->count == 0 || c->minToa < prevMin || c->minToa != c->first->toa || c->maxToa != c->last->toa)
                __builtin_trap();
            prevMin = c->minToa;
            size_t n = 0;
            for (t3cl::Tpx3Pixel* p = c->first; p; p = p->next, ++n) {
                if (p->index >= width * height || p->x >= width || p->y >= height || p->list != c)
                    __builtin_trap();
                if (p->next && p->next->toa < p->toa)
                    __builtin_trap();
            }
            if (n != c->count)
                __builtin_trap();
            placed += n;
        }
        cl.clearFinishedClusters();
    };
    for (size_t at = 0; at < hits.size(); at += batch) {
        cl.addZarvoPixelsArrayAndProcess(hits.data() + at, std::min(batch, hits.size() - at), false);
        consume();
    }
    cl.processRemainingPixels();
    consume();
    if (placed + cl.stats.droppedPixels != valid || cl.openClusters.count != 0 || !cl.inputPixels.empty())
        __builtin_trap();
    return 0;
}
