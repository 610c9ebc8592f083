// Clusters of a frame: maximal groups of non-zero pixels joined through any of their eight
// neighbours, with the measures that the cluster log and the plug-ins read (energy, centres,
// bounding box, border and inner pixels).
//
// These classes are compiled into every library that uses them, so nothing here crosses a
// library boundary: the finder hands out plain C++ containers. No locks: a finder and its
// clusters belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One pixel of a cluster.
struct Pixel {
    uint32_t x;          // column, from 0
    uint32_t y;          // row, from 0
    double value;        // the matrix value; signed types keep their sign
    // Bit k set when the neighbour in direction k lies inside the frame and is non-zero.
    // Directions (x step, y step), in the order the growth visits them:
    // 0 (-1,0) 1 (-1,+1) 2 (0,+1) 3 (+1,+1) 4 (+1,0) 5 (+1,-1) 6 (0,-1) 7 (-1,-1).
    uint8_t neighbours;
    // 1 when one of the four edge neighbours (directions 0, 2, 4, 6) is missing; set by
    // Cluster::analyze, 0 before.
    int32_t border;
};

// The edge directions 0, 2, 4 and 6: a pixel with all of them set is an inner pixel.
constexpr uint8_t kClusterEdgeMask = 0x55;

// A cluster and, once analysed, its measures. The fields are public and read directly.
class Cluster {
public:
    Cluster() = default;
    virtual ~Cluster() = default;

    // Computes every measure below from the pixels in one pass and sets each pixel's
    // border mark. A second call gives the same results as the first.
    virtual void analyze();
    // 2 x sqrt(pi x size) / borderCount; 1 for a disc-like blob, larger for ragged ones.
    virtual double roundness() const;
    // Diameter of the circle whose area is the pixel count: 2 x sqrt(size / pi).
    virtual double diameter() const;

    // Appends the pixel and returns its index in the cluster (saturated at the largest int,
    // so a giant cluster never hands out -1, the finder's "not taken" mark).
    int addPixel(Pixel pixel)
    {
        pixels.push_back(pixel);
        const size_t index = pixels.size() - 1;
        return index > size_t(INT32_MAX) ? INT32_MAX : int(index);
    }

    std::vector<Pixel> pixels;   // in the order they were added
    double energy = 0;           // sum of the values
    double maxValue = 0;
    double minValue = 0;
    double meanX = 0;            // mean of the coordinates
    double meanY = 0;
    double centroidX = 0;        // value-weighted mean of the coordinates
    double centroidY = 0;
    uint64_t size = 0;           // pixel count
    uint64_t borderCount = 0;    // pixels with border 1
    uint64_t innerCount = 0;     // pixels with border 0
    uint64_t minX = 0;           // bounding box
    uint64_t minY = 0;
    uint64_t maxX = 0;
    uint64_t maxY = 0;
};

// What every finder offers whatever its element type.
class IClusterFinder {
public:
    // Deletes every cluster found so far; the label map stays for the next search.
    virtual void clear() = 0;
    // The clusters in the order found. They stay owned by the finder and live until clear()
    // or the finder's end.
    virtual const std::vector<Cluster*>& clusterList() const = 0;
    // Deletes the finder with its clusters.
    virtual void destroy() = 0;
    virtual ~IClusterFinder() = default;
};

// The finder for a row-major matrix of T. Instances exist for unsigned char, short,
// unsigned short, int, unsigned int, unsigned long long and double; other element types
// do not link.
template <typename T>
class ClusterFinder : public IClusterFinder {
public:
    ClusterFinder() = default;
    ClusterFinder(const ClusterFinder&) = delete;
    ClusterFinder& operator=(const ClusterFinder&) = delete;
    ~ClusterFinder() override;

    // Appends the clusters of the width x height matrix (element y x width + x) to the list
    // in the raster order of their first pixels, each cluster's pixels in the breadth-first
    // order of its growth from that pixel, then analyses every cluster of the list. A value
    // is part of a cluster when it does not compare equal to 0 (so -0.0 is not, NaN is).
    // Callers that reuse a finder call clear() first. A null matrix adds nothing.
    void searchFrame(const T* data, uint32_t width, uint32_t height);

    void clear() override;
    const std::vector<Cluster*>& clusterList() const override { return clusters; }
    void destroy() override { delete this; }

    std::vector<Cluster*> clusters;
    // Per matrix pixel: -1 when not taken, else its index within its cluster. Sized by the
    // largest search so far and reused; only the first width x height entries are valid.
    std::vector<int32_t> labels;

private:
    Cluster* newCluster();
    // Grows the cluster of the pixel at index seed into mQueue; returns its pixel count.
    size_t grow(uint64_t seed, const T* data, uint32_t width, uint32_t height, const int64_t* offset);
    // Makes mQueue hold at least count pixels, keeping its contents.
    Pixel* reserveQueue(size_t count);

    // Clusters deleted by clear(), kept with their pixel storage so that the next search
    // allocates nothing for them.
    std::vector<Cluster*> mSpare;
    // The cluster being grown, which is also the breadth-first queue. Reused from cluster to
    // cluster, it grows only to the largest cluster found; the finished cluster is copied
    // into its own pixel list in one go.
    std::unique_ptr<Pixel[]> mQueue;
    size_t mQueueSize = 0;
};

extern template class ClusterFinder<unsigned char>;
extern template class ClusterFinder<short>;
extern template class ClusterFinder<unsigned short>;
extern template class ClusterFinder<int>;
extern template class ClusterFinder<unsigned int>;
extern template class ClusterFinder<unsigned long long>;
extern template class ClusterFinder<double>;
