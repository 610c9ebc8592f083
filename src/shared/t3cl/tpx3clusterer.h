// The online Timepix3 clusterer: groups a stream of pixel hits (matrix index, value, time of
// arrival in ns) into clusters of 8-connected hits close in time, and hands finished clusters
// to the caller in a list sorted by their earliest time. The same class clusters a whole
// frame at once (every non-zero pixel at time 0).
//
// Plain C++ without Qt. Not synchronised: every operation runs on one thread at a time; only
// abort() may be called from another thread. Nothing is allocated per hit or per cluster:
// pixels and clusters come from pools that grow in blocks of poolSize objects.
//
// Hits waiting to be clustered are kept as compact 16-byte records sorted by time; a pooled
// pixel object is made only when a hit joins a cluster. The frame map holds one pointer per
// matrix position inside a border of empty cells, so the eight neighbours of any cell are
// fixed offsets away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "doublelinkedlist.h"
#include "zv/ITpx3Pixels.h"

namespace t3cl {

class Tpx3Clusterer;

// One hit; one cache line.
class alignas(64) Tpx3Pixel {
public:
    Tpx3Pixel() = default;
    virtual ~Tpx3Pixel() = default;

    Tpx3Clusterer* pool = nullptr;   // the clusterer whose pixel pool it came from, or null
    Tpx3Pixel* prev = nullptr;
    Tpx3Pixel* next = nullptr;
    DoubleLinkedList<Tpx3Pixel>* list = nullptr;   // the list or cluster that holds it
    // Bit k: the neighbour in direction k (see below) was on the map with this pixel, so it
    // belongs to the same cluster.
    uint8_t neighbourFlags = 0;
    bool border = false;  // set by Cluster::analyze
    uint16_t x = 0;
    uint16_t y = 0;
    uint32_t index = 0;   // y * width + x
    float value = 0;      // ToT counts or energy
    double toa = 0;       // ns
};
static_assert(sizeof(Tpx3Pixel) == 64);

// Directions of the neighbour bits:
//   0 (x-1, y)    1 (x-1, y-1)  2 (x, y-1)    3 (x+1, y-1)
//   4 (x+1, y)    5 (x+1, y+1)  6 (x, y+1)    7 (x-1, y+1)
// Direction (k + 4) mod 8 is the opposite of k.
constexpr uint8_t kEdgeNeighbours = 0x55;   // directions 0, 2, 4, 6

// A cluster: its pixels in ascending ToA, and once analysed its parameters.
class alignas(64) Cluster : public DoubleLinkedList<Tpx3Pixel> {
public:
    Cluster() = default;
    ~Cluster() override;

    // As the list's, and minToa/maxToa go back to 0.
    void clear(bool returnPixels) override;
    // The insertions keep minToa and maxToa equal to the earliest and latest pixel ToA.
    void insertAfter(Tpx3Pixel* position, Tpx3Pixel* item) override;
    void insertBefore(Tpx3Pixel* position, Tpx3Pixel* item) override;
    void insertAsFirst(Tpx3Pixel* item) override;
    void insertAsLast(Tpx3Pixel* item) override;
    // clear(true), then back onto the pool's free stack (nothing more without a pool).
    void destroy() override;

    // Moves every pixel of other into this cluster, merged by ascending ToA (an incoming pixel
    // goes before existing pixels of equal ToA); other is left empty.
    virtual void movePixelsAndSort(Cluster* other);
    // Zeroes every parameter; roundnessCache becomes -1. Inline: the clustering pass clears
    // every cluster it opens.
    virtual void clearParameters()
    {
        volume = maxHeight = minHeight = 0;
        centroidX = centroidY = volCentroidX = volCentroidY = 0;
        angle = linearity = length = width = 0;
        roundnessCache = -1.0;
        size = borderPixCount = innerPixCount = 0;
        minX = minY = maxX = maxY = 0;
    }
    // Volume, value extremes, extents, centroids, border and inner pixel counts, and each
    // pixel's border flag.
    virtual void analyze();
    // Volume, size and the two centroids only.
    virtual void analyzeBasics();
    // Angle, linearity, length and width; needs analyze() first.
    virtual void analyzeAdvanced();
    // Diameter of the disc whose area is the pixel count.
    virtual double diameter();
    // sqrt(size / pi) over the largest distance of a border pixel from the value-weighted
    // centroid; 1 for one pixel. Needs analyze() first; cached.
    virtual double roundness();
    // ToA of the first pixel with the largest positive value, or 0.
    virtual double maxPixToa();

    Tpx3Clusterer* pool = nullptr;
    double minToa = 0;
    double maxToa = 0;
    Cluster* prev = nullptr;
    Cluster* next = nullptr;
    DoubleLinkedList<Cluster>* list = nullptr;

    double volume = 0;
    double maxHeight = 0;
    double minHeight = 0;
    double centroidX = 0;
    double centroidY = 0;
    double volCentroidX = 0;
    double volCentroidY = 0;
    double angle = 0;
    double linearity = 0;
    double length = 0;
    double width = 0;
    double roundnessCache = -1.0;
    uint64_t size = 0;
    uint64_t borderPixCount = 0;
    uint64_t innerPixCount = 0;
    uint64_t minX = 0;
    uint64_t minY = 0;
    uint64_t maxX = 0;
    uint64_t maxY = 0;
    uint32_t group = 0xFFFFFFFFu;   // coincidence group, -1 until numbered
    // The clusterer's time base the cluster was opened in: the finished list is sorted by
    // time within a base, and a later base goes after every earlier one.
    uint32_t timeBase = 0;

private:
    void noteInserted(const Tpx3Pixel* item);
};

// A pool of T objects with a free stack: blocks of poolSize constructed objects, and buffers
// of poolSize pointers that together form the stack (the top is slot topIndex of buffer
// bufferIndex). The stack's bottom slot is kept until the pool grows, so popping never empties
// it; the pool grows by one block when the stack is down to that slot.
template <typename T>
class PoolList {
public:
    PoolList() = default;
    PoolList(const PoolList&) = delete;
    PoolList& operator=(const PoolList&) = delete;
    ~PoolList() { clear(); }

    // Adds a block of poolSize objects and their buffer of free pointers.
    void addNewPool()
    {
        if (poolSize < 2)
            poolSize = 2;   // a one-slot buffer could never hand anything out
        blocks.emplace_back(new T[poolSize]);
        T* block = blocks.back().get();
        std::unique_ptr<T*[]> buffer(new T*[poolSize]);
        for (size_t i = 0; i < poolSize; ++i)
            buffer[i] = &block[i];
        freeBuffers.insert(freeBuffers.begin(), std::move(buffer));
        if (freeBuffers.size() == 1)
            topIndex = poolSize - 1;
        else
            ++bufferIndex;
    }
    // Frees every block and buffer.
    void clear()
    {
        blocks.clear();
        freeBuffers.clear();
        bufferIndex = 0;
        topIndex = 0;
    }
    T* pop()
    {
        for (;;) {
            if (topIndex > 0)
                return freeBuffers[bufferIndex][topIndex--];
            if (bufferIndex > 0) {
                T* item = freeBuffers[bufferIndex][0];
                --bufferIndex;
                topIndex = poolSize - 1;
                return item;
            }
            addNewPool();
        }
    }
    void push(T* item)
    {
        if (topIndex < poolSize - 1) {
            if (freeBuffers.empty())
                return;   // not one of ours: nothing to give it back to
            freeBuffers[bufferIndex][++topIndex] = item;
            return;
        }
        if (bufferIndex + 1 >= freeBuffers.size())
            return;   // the stack is full, so this object was given back twice
        topIndex = 0;
        freeBuffers[++bufferIndex][0] = item;
    }
    // Objects on the free stack.
    size_t freeCount() const { return freeBuffers.empty() ? 0 : bufferIndex * poolSize + topIndex + 1; }

    std::vector<std::unique_ptr<T[]>> blocks;
    std::vector<std::unique_ptr<T*[]>> freeBuffers;
    size_t poolSize = 100000;
    size_t bufferIndex = 0;
    size_t topIndex = 0;
};

// One cell of the frame map: the pixel of an open cluster at this position, or null.
struct MapPixel {
    Tpx3Pixel* pixel = nullptr;
};

// Hits waiting to be clustered, sorted by ToA: hits[head] .. hits.back().
struct HitBuffer {
    std::vector<zv::_Tpx3Pixel> hits;
    size_t head = 0;
    size_t count() const { return hits.size() - head; }
    bool empty() const { return hits.size() == head; }
};

// What the clusterer dropped or forced, for callers and logs. Counts only grow (clear keeps
// them).
struct ClustererStats {
    uint64_t outsideMatrix = 0;      // hits with an index at or beyond width x height
    uint64_t badHits = 0;            // hits with a negative or undefined ToA or a negative value
    uint64_t lateHits = 0;           // hits older than a pixel already clustered
    uint64_t forcedHits = 0;         // hits clustered early because the input held maxInputCount
    uint64_t droppedClusters = 0;    // finished clusters dropped at maxFinishedClusters
    uint64_t droppedPixels = 0;      // their pixels
    uint64_t timeRestarts = 0;       // batches whose times started again (see restartGap)
};

class Tpx3Clusterer {
public:
    // Sets up the frame map for a width x height matrix (each at most 65536); the pools start
    // empty.
    Tpx3Clusterer(size_t width, size_t height);
    Tpx3Clusterer(const Tpx3Clusterer&) = delete;
    Tpx3Clusterer& operator=(const Tpx3Clusterer&) = delete;
    virtual ~Tpx3Clusterer();

    // Makes a cluster from the cluster pool, with empty lists, zero parameters and group -1.
    virtual Cluster* createCluster();

    // Nothing when the size is unchanged; else clear(), frees both pools (keeping their
    // poolSize) and rebuilds the frame map.
    void reinit(size_t width, size_t height);
    // Gives back every finished and open cluster and every waiting hit; the pools keep their
    // blocks, the counters and groupCounter stay.
    void clear();

    // A pixel from the pixel pool, in no list yet; x and y follow from the index.
    Tpx3Pixel* createPixel(uint32_t index, float value, double toa);

    // Takes the pixels of the list (made with createPixel) into the input, ordered by ToA,
    // leaves the list empty and processes. Pixels with a negative ToA or value, an undefined
    // ToA or an index outside the matrix are dropped (and counted).
    void addPixelsAndProcess(DoubleLinkedList<Tpx3Pixel>& pixels, bool lastBatch);
    // The same from an array of pixel records (only toa, value and index are read). The
    // caller's array is left as it is.
    void addPixelsArrayAndProcess(Tpx3Pixel* records, size_t count, bool lastBatch);
    // The same for the core's 16-byte pixel records.
    void addZarvoPixelsArrayAndProcess(const zv::_Tpx3Pixel* records, size_t count, bool lastBatch);
    // Only fills the input; processNewDataInInputList clusters it later.
    void addZarvoPixelsArrayToInputList(const zv::_Tpx3Pixel* records, size_t count);
    // Clusters every non-zero pixel of a frame of count values (index = position) at time 0
    // and finishes all clusters.
    template <typename T>
    void addFrameAndProcess(const T* values, size_t count);

    // Clusters what has aged out of the input window (more than minInputCount hits waiting:
    // everything older than inputWindow before the newest hit, plus the first hit inside it);
    // with lastBatch everything, and then finishes all clusters.
    void processNewDataInInputList(bool lastBatch);
    // The same clustering as processNewDataInInputList, with the same clusters finishing in
    // the same order, but the hits are placed at most step at a time and afterStep runs after
    // each step (and once at the end, after a last batch's finish): a caller that analyses the
    // clusters each step finished (see finishLog) finds their pixels still in the cache.
    void processNewDataInSteps(bool lastBatch, size_t step, const std::function<void()>& afterStep);
    // The end of the data: clusters every waiting hit and finishes every open cluster.
    void processRemainingPixels();
    // Clusters every waiting hit, finishes every open cluster and begins a new time base: the
    // next hits may start again at any time (a new run). Harmless when nothing waits.
    void finishTimeBase();
    // The clustering pass over the hits handed to processing; finishAll finishes every open
    // cluster at the end.
    void searchForClusters(bool finishAll);
    // Finishes every open cluster in creation order.
    void finishClusters();

    // The parts of the pass. cell must be a cell of frameMap.
    void checkForFinishedClusters(MapPixel* cell, Tpx3Pixel* pixel);
    // The one cluster all occupied neighbours belong to; a new open cluster when there is no
    // neighbour; null when neighbours belong to different clusters.
    Cluster* getSingleNeighborsParentCluster(MapPixel* cell);
    // Merges the clusters of the occupied neighbours (the larger absorbs the smaller) and
    // returns the result.
    Cluster* joinClustersGetResultCluster(MapPixel* cell);
    void addToFinishedClustersSorted(Cluster* cluster);
    void removeClusterMapRefs(Cluster* cluster);
    void removeAllClusterMapRefs();
    // Gives every finished cluster back to the pools.
    void clearFinishedClusters();
    // Gives every cluster of the list (finished clusters of this clusterer, taken off its
    // finished list) back to the pools; the list is left empty.
    void releaseClusters(DoubleLinkedList<Cluster>& clusters);
    // No cluster that finishes from now on in the current time base has an earliest ToA below
    // this: the earliest ToA of an open cluster or of a waiting hit (infinity when there is
    // neither). Finished clusters whose minToa lies below it keep their place at the front
    // of the finished list whatever finishes next.
    double earliestPending() const;
    // The time base that clusters opened now belong to (see Cluster::timeBase).
    uint32_t currentTimeBase() const { return timeBase; }
    // Stops a pass in progress after the pixel it is placing; the hits after it are dropped.
    // Any thread.
    void abort() { aborted.store(true, std::memory_order_relaxed); }

    // The frame-map cell of a matrix index below width x height.
    MapPixel* cellOf(uint32_t index)
    {
        const uint32_t y = yOf(index);
        return &frameMap[size_t(y + 1) * mapStride + (index - y * uint32_t(width)) + 1];
    }

    // Cluster parameters and pair corrections on lists of finished clusters.
    // Numbers coincidence groups from groupCounter (see the static form).
    void findClusterCoincGroups(DoubleLinkedList<Cluster>& clusters, double maxToaDiff);
    // Each cluster whose minToa lies less than maxToaDiff from its group's first cluster joins
    // that group; the others start the next group. *counter ends at the next free number.
    static void findClusterCoincGroups(DoubleLinkedList<Cluster>& clusters, double maxToaDiff, int* counter);
    // Fluorescence pairs: coincident clusters within maxDistance pixels, one of which has its
    // volume in [minVolume, maxVolume], are merged into the larger (or both removed).
    static void correctXRFClusters(DoubleLinkedList<Cluster>& clusters, double minVolume, double maxVolume,
                                   double maxToaDiff, double maxDistance, bool remove);
    // Compton pairs: coincident clusters whose volumes (keV) both lie outside the window and
    // fit exactly one scattering angle are merged (or removed).
    static void correctCompton(DoubleLinkedList<Cluster>& clusters, double minVolume, double maxVolume,
                               double maxToaDiff, bool remove);

    DoubleLinkedList<Cluster> finishedClusters;   // sorted by minToa; callers read and clear it
    DoubleLinkedList<Cluster> openClusters;       // in creation order
    HitBuffer inputPixels;
    PoolList<Tpx3Pixel> pixelPool;
    PoolList<Cluster> clusterPool;
    std::vector<MapPixel> frameMap;   // (width + 2) x (height + 2), the border always empty
    size_t width = 0;
    size_t height = 0;
    size_t mapStride = 0;
    size_t minInputCount = 1000;
    double inputWindow = 50000.0;
    double finishAllGap = 3250.0;
    double clusterGap = 250.0;
    double lastToa = 0;
    // On a cache line of its own, so that another thread's abort() does not slow the pass.
    alignas(64) std::atomic<bool> aborted{false};
    alignas(64) int groupCounter = 0;

    // Bounds for streams whose ToA never advances and consumers that never clear: beyond
    // maxInputCount waiting hits the oldest are clustered anyway; beyond maxFinishedClusters
    // newly finished clusters are dropped. Both are counted in stats and logged.
    size_t maxInputCount = 10000000;
    size_t maxFinishedClusters = 10000000;
    // A batch whose hits all lie more than this much (ns) before the oldest hit still waiting
    // from earlier batches begins a new time base (a run whose times started again): the
    // waiting hits are all clustered and every open cluster finished first, so nothing waits
    // behind times that will not come again. Infinity turns this off.
    double restartGap = 500000.0;
    ClustererStats stats;
    // When set, every cluster that enters finishedClusters is also appended here, in the order
    // in which they finish; the owner empties it.
    std::vector<Cluster*>* finishLog = nullptr;
    // Receives warnings; null writes them to stderr.
    std::function<void(const std::string&)> logger;

private:
    void buildFrameMap();
    uint32_t yOf(uint32_t index) const { return widthShift >= 0 ? index >> widthShift : index / uint32_t(width); }
    // Appends count records to the input (dropping and counting bad ones) and sorts the new
    // hits together with the waiting hits they reach back into.
    // direct: the same records as an array, or null.
    template <typename Get>
    void takeIn(size_t count, Get&& get, const zv::_Tpx3Pixel* direct = nullptr);
    // takeIn within the current time base.
    template <typename Get>
    void takeInRun(size_t count, Get&& get, const zv::_Tpx3Pixel* direct);
    // Whether the batch's hits all lie more than restartGap before the oldest hit waiting
    // from earlier batches (a run whose times started again).
    template <typename Get>
    bool startsAgain(size_t count, Get&& get) const;
    void sortInto(const zv::_Tpx3Pixel* src, zv::_Tpx3Pixel* hits, size_t n, double lo, double hi);
    void mergeTail(zv::_Tpx3Pixel* hits, size_t left, size_t right);
    void boundInput();
    // Sets processEnd to where the hits to cluster now end (all of them for a last batch).
    void markProcessEnd(bool lastBatch);
    void finishCluster(Cluster* cluster);
    // createCluster's own work, for the pass to inline.
    Cluster* newCluster();
    Cluster* parentOf(MapPixel* cell, uint32_t mask);
    // joinClustersGetResultCluster for the occupied neighbours in mask (direction bits).
    Cluster* joinAround(MapPixel* cell, uint32_t mask);
    // checkForFinishedClusters for a hit at toa; true when a cluster finished.
    bool expire(const MapPixel* cell, double toa);

    static constexpr size_t kPrefetchAhead = 8;
    void appendToCluster(Cluster* cluster, Tpx3Pixel* pixel);
    void warn(const std::string& text);
    // One bit per frame-map cell, set while the cell holds a pixel: the 3 x 3 neighbourhood of
    // a hit is three small loads from a table that stays in the first-level cache, and the
    // map itself is read only where a neighbour is present. Bits 0-2, 3-5, 6-8 of the result:
    // map columns col .. col + 2 of map rows row - 1, row, row + 1.
    uint32_t occupiedAround(size_t row, uint32_t col) const
    {
        const uint8_t* at = occupancy.data() + (row - 1) * occStride + (col >> 3);
        const auto bits = [&](const uint8_t* r) {
            uint32_t w;
            std::memcpy(&w, r, sizeof w);
            return (w >> (col & 7)) & 7u;
        };
        return bits(at) | bits(at + occStride) << 3 | bits(at + 2 * occStride) << 6;
    }

    int widthShift = -1;          // log2(width) when width is a power of two
    ptrdiff_t neighbourOffset[8] = {};
    size_t processEnd = 0;        // hits[head, processEnd) are handed to the pass
    double openBound = std::numeric_limits<double>::infinity();        // no open cluster has a maxToa below this
    double newestPlaced = -std::numeric_limits<double>::infinity();   // to count late hits
    uint32_t timeBase = 0;
    // The open clusters are in the order of their first pixel's ToA (no late hit since the
    // list was last empty), so the expiry walk can stop early.
    bool openOrdered = true;
    double openNewest = -std::numeric_limits<double>::infinity();   // latest hit placed since then
    // The dynamic type is this class, so the pass may make clusters without createCluster's
    // virtual call (set where a pass starts).
    bool plainCreate = false;
    // The pass goes on from the last hit placed (lastToa) rather than starting afresh.
    bool resumePass = false;
    bool warnedForced = false;
    bool warnedDropped = false;
    std::vector<uint8_t> occupancy;   // see occupiedAround
    size_t occStride = 0;             // bytes per map row
    std::vector<zv::_Tpx3Pixel> mStage, mSortTmp;
    std::vector<uint32_t> mKeys, mHist;
};

extern template void Tpx3Clusterer::addFrameAndProcess<short>(const short*, size_t);
extern template void Tpx3Clusterer::addFrameAndProcess<unsigned int>(const unsigned int*, size_t);
extern template void Tpx3Clusterer::addFrameAndProcess<double>(const double*, size_t);
extern template void Tpx3Clusterer::addFrameAndProcess<unsigned long long>(const unsigned long long*, size_t);

} // namespace t3cl
