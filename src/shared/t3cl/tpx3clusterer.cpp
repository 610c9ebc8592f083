#include "tpx3clusterer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>

namespace t3cl {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

void destroyListItem(Tpx3Pixel* item)
{
    if (item->pool)
        item->pool->pixelPool.push(item);
}

void destroyListItem(Cluster* item)
{
    item->destroy();
}

// ---- Clusterer set-up ----

Tpx3Clusterer::Tpx3Clusterer(size_t width_, size_t height_)
    : width(width_)
    , height(height_)
{
    buildFrameMap();
    removeAllClusterMapRefs();
}

Tpx3Clusterer::~Tpx3Clusterer()
{
    clear();
    // The lists must be empty before the pools go: their destructors would give items back.
    pixelPool.clear();
    clusterPool.clear();
}

void Tpx3Clusterer::buildFrameMap()
{
    if (width > 65536 || height > 65536)
        throw std::invalid_argument("Timepix3 clusterer: matrix size " + std::to_string(width) + " x " +
                                    std::to_string(height) + " is too large (at most 65536 x 65536)");
    mapStride = width + 2;
    frameMap.assign(mapStride * (height + 2), MapPixel{});
    // Room for a four-byte read at the byte of any column.
    occStride = (mapStride + 7) / 8 + 4;
    occupancy.assign(occStride * (height + 2), 0);
    widthShift = -1;
    if (width > 0 && std::has_single_bit(width))
        widthShift = std::countr_zero(width);
    static const int dx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static const int dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    for (int k = 0; k < 8; ++k)
        neighbourOffset[k] = ptrdiff_t(dy[k]) * ptrdiff_t(mapStride) + dx[k];
}

void Tpx3Clusterer::reinit(size_t width_, size_t height_)
{
    if (width_ == width && height_ == height)
        return;
    clear();
    // Pools are freed but keep the block size a caller chose for them.
    pixelPool.clear();
    clusterPool.clear();
    width = width_;
    height = height_;
    buildFrameMap();
}

void Tpx3Clusterer::clear()
{
    finishedClusters.clear(true);
    openClusters.clear(true);
    inputPixels.hits.clear();
    inputPixels.head = 0;
    processEnd = 0;
    openBound = kInf;
    openOrdered = true;
    openNewest = -kInf;
    newestPlaced = -kInf;
    removeAllClusterMapRefs();
}

Cluster* Tpx3Clusterer::createCluster()
{
    return newCluster();
}

inline Cluster* Tpx3Clusterer::newCluster()
{
    // The pool holds plain Cluster objects, so the calls on it need no virtual dispatch.
    Cluster* c = clusterPool.pop();
    c->pool = this;
    c->first = c->last = nullptr;
    c->count = 0;
    c->minToa = c->maxToa = 0;
    c->prev = c->next = nullptr;
    c->list = nullptr;
    c->Cluster::clearParameters();
    c->group = 0xFFFFFFFFu;
    c->timeBase = timeBase;
    return c;
}

Tpx3Pixel* Tpx3Clusterer::createPixel(uint32_t index, float value, double toa)
{
    Tpx3Pixel* p = pixelPool.pop();
    const uint32_t y = width ? yOf(index) : 0;
    p->pool = this;
    p->prev = p->next = nullptr;
    p->list = nullptr;
    p->neighbourFlags = 0;
    p->x = uint16_t(index - y * uint32_t(width));
    p->y = uint16_t(y);
    p->index = index;
    p->value = value;
    p->toa = toa;
    p->border = false;
    return p;
}

void Tpx3Clusterer::warn(const std::string& text)
{
    if (logger)
        logger(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

// ---- Taking hits in ----

template <typename Get>
bool Tpx3Clusterer::startsAgain(size_t count, Get&& get) const
{
    // Only hits that wait from earlier batches can wait for ever; a batch's own hits are
    // sorted together whatever their times (a lone hit far ahead included).
    const auto& in = inputPixels.hits;
    const size_t from = std::max(inputPixels.head, processEnd);
    if (from >= in.size() || !(restartGap < kInf))
        return false;
    const uint64_t cells = uint64_t(width) * height;
    const double oldest = in[from].toa;
    bool any = false;
    // A batch that goes on in time fails at its first good hit.
    for (size_t i = 0; i < count; ++i) {
        const zv::_Tpx3Pixel h = get(i);
        if (!(h.toa >= 0) || h.tot < 0 || h.index >= cells)
            continue;
        if (!(h.toa + restartGap < oldest))
            return false;
        any = true;
    }
    return any;
}

template <typename Get>
void Tpx3Clusterer::takeIn(size_t count, Get&& get, const zv::_Tpx3Pixel* direct)
{
    if (startsAgain(count, get)) {
        ++stats.timeRestarts;
        finishTimeBase();
    }
    takeInRun(count, get, direct);
}

void Tpx3Clusterer::finishTimeBase()
{
    processEnd = inputPixels.hits.size();
    // Not cut short by an abort meant for another pass: the old base must be whole.
    aborted.store(false, std::memory_order_relaxed);
    searchForClusters(true);
    ++timeBase;
    newestPlaced = -kInf;
}

template <typename Get>
void Tpx3Clusterer::takeInRun(size_t count, Get&& get, const zv::_Tpx3Pixel* direct)
{
    auto& in = inputPixels.hits;
    // Drop the consumed front now and then: often enough that the buffer stays in the cache,
    // seldom enough that moving the window costs little.
    if (inputPixels.head >= 4096 && inputPixels.head >= in.size() / 2) {
        in.erase(in.begin(), in.begin() + ptrdiff_t(inputPixels.head));
        processEnd -= std::min(processEnd, inputPixels.head);
        inputPixels.head = 0;
    }
    // The good hits are staged; the batch's time range and whether it is already in order come
    // with the same pass. The sort then writes them straight behind the waiting ones.
    const size_t oldSize = in.size();
    const uint64_t cells = uint64_t(width) * height;
    const zv::_Tpx3Pixel* src = nullptr;
    size_t n = 0;
    uint64_t outside = 0, bad = 0;
    double lo = kInf, hi = -kInf, prev = -kInf;
    bool sorted = true;
    // Records the caller holds in an array are sorted from there when every one is good (and
    // none is a -0 ToA, which is stored as +0): no staged copy.
    const auto addr = [](const void* q) { return reinterpret_cast<uintptr_t>(q); };
    const bool apart = direct && (addr(direct + count) <= addr(in.data()) ||
                                  addr(direct) >= addr(in.data() + in.capacity()));
    if (apart) {
        size_t i = 0;
        for (; i < count; ++i) {
            const zv::_Tpx3Pixel& h = direct[i];
            if (!(h.toa >= 0) || std::signbit(h.toa) || h.tot < 0 || h.index >= cells)
                break;
            sorted &= h.toa >= prev;
            prev = h.toa;
            lo = std::min(lo, h.toa);
            hi = std::max(hi, h.toa);
        }
        if (i == count) {
            src = direct;
            n = count;
        } else {
            lo = kInf, hi = -kInf, prev = -kInf;
            sorted = true;
        }
    }
    if (!src) {
        if (mStage.size() < count)
            mStage.resize(count);
        zv::_Tpx3Pixel* out = mStage.data();
        src = out;
        for (size_t i = 0; i < count; ++i) {
            zv::_Tpx3Pixel h = get(i);
            // Written so that NaN fails both tests: an undefined ToA would break the order.
            if (!(h.toa >= 0) || h.tot < 0) {
                ++bad;
                continue;
            }
            if (h.index >= cells) {
                ++outside;
                continue;
            }
            h.toa += 0.0;   // -0 becomes +0, so its key sorts with 0
            out[n++] = h;
            sorted &= h.toa >= prev;
            prev = h.toa;
            lo = std::min(lo, h.toa);
            hi = std::max(hi, h.toa);
        }
    }
    in.resize(oldSize + n);
    stats.outsideMatrix += outside;
    stats.badHits += bad;
    if (n == 0)
        return;
    if (sorted)
        std::memcpy(in.data() + oldSize, src, n * sizeof(zv::_Tpx3Pixel));
    else
        sortInto(src, in.data() + oldSize, n, lo, hi);
    // The waiting hits later than the batch's earliest are merged with the sorted batch; hits
    // already handed to the pass stay put. Waiting hits go first at equal ToA.
    const size_t from = std::max(inputPixels.head, processEnd);
    if (oldSize > from && in[oldSize - 1].toa > lo) {
        const size_t at = size_t(std::upper_bound(in.begin() + ptrdiff_t(from), in.begin() + ptrdiff_t(oldSize), lo,
                                                  [](double t, const zv::_Tpx3Pixel& h) { return t < h.toa; }) -
                                 in.begin());
        mergeTail(in.data() + at, oldSize - at, n);
    }
}

// Merges the sorted runs a[0, left) and a[left, left + right) in place: the left run moves
// out of the way and the two are merged from the front, so the write position never passes
// the right run's read position. Stable: the left run goes first at equal ToA.
void Tpx3Clusterer::mergeTail(zv::_Tpx3Pixel* a, size_t left, size_t right)
{
    if (mSortTmp.size() < left)
        mSortTmp.resize(left);
    zv::_Tpx3Pixel* l = mSortTmp.data();
    std::memcpy(l, a, left * sizeof(zv::_Tpx3Pixel));
    const zv::_Tpx3Pixel* const lEnd = l + left;
    const zv::_Tpx3Pixel* r = a + left;
    const zv::_Tpx3Pixel* const rEnd = r + right;
    zv::_Tpx3Pixel* w = a;
    // Without branches: which run gives the next hit is a coin toss for the predictor.
    while (l != lEnd && r != rEnd) {
        const bool fromRight = r->toa < l->toa;
        *w++ = fromRight ? *r : *l;
        r += fromRight;
        l += !fromRight;
    }
    std::memcpy(w, l, size_t(lEnd - l) * sizeof(zv::_Tpx3Pixel));
}

// A stable counting sort of the n hits of src into a on integer ticks of the ToA between lo
// and hi, with about one tick per hit (one pass; two beyond 2^20 hits), then an insertion pass
// on the exact ToA that orders hits sharing a tick. src and a do not overlap.
void Tpx3Clusterer::sortInto(const zv::_Tpx3Pixel* src, zv::_Tpx3Pixel* a, size_t n, double lo, double hi)
{
    const auto byToa = [](const zv::_Tpx3Pixel& l, const zv::_Tpx3Pixel& r) { return l.toa < r.toa; };
    const int bits = std::clamp(int(std::bit_width(n)), 8, 32);
    const int digit = bits <= 20 ? bits : (bits + 1) / 2;
    const int passes = bits <= 20 ? 1 : 2;
    const double top = std::ldexp(1.0, digit * passes) - 1;
    const double scale = top / (hi - lo);
    if (n < 64 || !(scale > 0) || !std::isfinite(scale)) {
        std::memcpy(a, src, n * sizeof(zv::_Tpx3Pixel));
        std::stable_sort(a, a + n, byToa);
        return;
    }
    const uint32_t buckets = 1u << digit, mask = buckets - 1;
    mKeys.resize(2 * n);
    uint32_t* key = mKeys.data();
    uint32_t* keyTmp = key + n;
    mHist.assign(size_t(passes) * buckets, 0);
    uint32_t* h0 = mHist.data();
    uint32_t* h1 = passes > 1 ? h0 + buckets : nullptr;
    if (passes == 1) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t k = uint32_t(std::min((src[i].toa - lo) * scale, top));
            key[i] = k;
            ++h0[k];
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t k = uint32_t(std::min((src[i].toa - lo) * scale, top));
            key[i] = k;
            ++h0[k & mask];
            ++h1[k >> digit];
        }
    }
    for (int p = 0; p < passes; ++p) {
        uint32_t* h = p ? h1 : h0;
        uint32_t sum = 0;
        for (uint32_t d = 0; d < buckets; ++d) {
            const uint32_t c = h[d];
            h[d] = sum;
            sum += c;
        }
    }
    if (passes == 1) {
        for (size_t i = 0; i < n; ++i)
            a[h0[key[i]]++] = src[i];
    } else {
        if (mSortTmp.size() < n)
            mSortTmp.resize(n);
        zv::_Tpx3Pixel* tmp = mSortTmp.data();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t to = h0[key[i] & mask]++;
            tmp[to] = src[i];
            keyTmp[to] = key[i];
        }
        for (size_t i = 0; i < n; ++i)
            a[h1[keyTmp[i] >> digit]++] = tmp[i];
    }
    // Hits that share a tick may still be out of order; equal ToAs keep their order. ToAs
    // bunched into a few ticks (one far outlier stretches the scale) would make this slow, so
    // beyond a few moves per hit the rest goes to a merge sort.
    size_t moves = 0;
    for (size_t i = 1; i < n; ++i) {
        if (!(a[i].toa < a[i - 1].toa))
            continue;
        const zv::_Tpx3Pixel h = a[i];
        size_t j = i;
        while (j > 0 && h.toa < a[j - 1].toa) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = h;
        moves += i - j;
        if (moves > 16 * n) {
            std::stable_sort(a, a + n, byToa);
            return;
        }
    }
}

void Tpx3Clusterer::addPixelsAndProcess(DoubleLinkedList<Tpx3Pixel>& pixels, bool lastBatch)
{
    aborted.store(false, std::memory_order_relaxed);
    if (pixels.count == 0)
        return;
    // The pixel objects go back to the pool at once: a waiting hit is a compact record.
    std::vector<Tpx3Pixel*> items;
    items.reserve(pixels.count);
    for (Tpx3Pixel* p = pixels.first; p; p = p->next)
        items.push_back(p);
    takeIn(items.size(), [&](size_t i) {
        const Tpx3Pixel* p = items[i];
        return zv::_Tpx3Pixel{p->toa, p->value, p->index};
    });
    pixels.clear(true);
    processNewDataInInputList(lastBatch);
}

void Tpx3Clusterer::addPixelsArrayAndProcess(Tpx3Pixel* records, size_t count, bool lastBatch)
{
    if (count == 0 || !records)
        return;
    takeIn(count, [&](size_t i) { return zv::_Tpx3Pixel{records[i].toa, records[i].value, records[i].index}; });
    processNewDataInInputList(lastBatch);
}

void Tpx3Clusterer::addZarvoPixelsArrayAndProcess(const zv::_Tpx3Pixel* records, size_t count, bool lastBatch)
{
    if (count == 0 || !records)
        return;
    addZarvoPixelsArrayToInputList(records, count);
    processNewDataInInputList(lastBatch);
}

void Tpx3Clusterer::addZarvoPixelsArrayToInputList(const zv::_Tpx3Pixel* records, size_t count)
{
    if (count == 0 || !records)
        return;
    takeIn(count, [&](size_t i) { return records[i]; }, records);
}

template <typename T>
void Tpx3Clusterer::addFrameAndProcess(const T* values, size_t count)
{
    if (!values)
        return;
    // Negative values would be dropped by the pass anyway; in a frame they are no error.
    const uint64_t cells = uint64_t(width) * height;
    std::vector<uint32_t> where;
    for (size_t i = 0; i < count; ++i) {
        if (!(values[i] != T(0)) || values[i] < T(0))
            continue;
        if (i >= cells) {
            ++stats.outsideMatrix;
            continue;
        }
        where.push_back(uint32_t(i));
    }
    takeIn(where.size(), [&](size_t k) { return zv::_Tpx3Pixel{0.0, float(values[where[k]]), where[k]}; });
    if (inputPixels.empty())
        return;
    processEnd = inputPixels.hits.size();
    searchForClusters(true);
}

template void Tpx3Clusterer::addFrameAndProcess<short>(const short*, size_t);
template void Tpx3Clusterer::addFrameAndProcess<unsigned int>(const unsigned int*, size_t);
template void Tpx3Clusterer::addFrameAndProcess<double>(const double*, size_t);
template void Tpx3Clusterer::addFrameAndProcess<unsigned long long>(const unsigned long long*, size_t);

// ---- Handing hits to the pass ----

void Tpx3Clusterer::boundInput()
{
    const size_t waiting = inputPixels.hits.size() - std::max(processEnd, inputPixels.head);
    if (waiting <= maxInputCount)
        return;
    const size_t extra = waiting - maxInputCount;
    processEnd = std::max(processEnd, inputPixels.head) + extra;
    stats.forcedHits += extra;
    if (!warnedForced) {
        warnedForced = true;
        warn("Timepix3 clusterer: more than " + std::to_string(maxInputCount) +
             " hits wait for the time to advance; the oldest are clustered early");
    }
}

void Tpx3Clusterer::markProcessEnd(bool lastBatch)
{
    auto& in = inputPixels.hits;
    processEnd = std::max(processEnd, inputPixels.head);
    if (lastBatch) {
        processEnd = in.size();
        return;
    }
    if (in.size() - processEnd > minInputCount) {
        // Everything older than the window before the newest hit, and the first hit inside it
        // (late hits can still be sorted in behind that one).
        const double newest = in.back().toa;
        auto stop = std::partition_point(in.begin() + ptrdiff_t(processEnd), in.end() - 1,
                                         [&](const zv::_Tpx3Pixel& h) { return newest - h.toa > inputWindow; });
        processEnd = size_t(stop - in.begin()) + 1;
    }
    boundInput();
}

void Tpx3Clusterer::processNewDataInInputList(bool lastBatch)
{
    aborted.store(false, std::memory_order_relaxed);
    markProcessEnd(lastBatch);
    searchForClusters(lastBatch);
}

void Tpx3Clusterer::processNewDataInSteps(bool lastBatch, size_t step, const std::function<void()>& afterStep)
{
    aborted.store(false, std::memory_order_relaxed);
    markProcessEnd(lastBatch);
    const size_t target = std::min(processEnd, inputPixels.hits.size());
    step = std::max<size_t>(step, 1);
    // The hits the one pass would place, placed a step at a time: the pass keeps its state
    // between steps (the time of the hit placed last included), so the clusters, the order in
    // which they finish and the finished list are those of one pass.
    bool resumed = false;
    while (inputPixels.head < target) {
        processEnd = target - inputPixels.head > step ? inputPixels.head + step : target;
        resumePass = resumed;
        searchForClusters(false);
        resumePass = false;
        resumed = true;
        if (aborted.load(std::memory_order_relaxed)) {
            // As in one pass: the hits after the one being placed are dropped.
            inputPixels.head = processEnd = target;
            break;
        }
        if (inputPixels.head < target && afterStep)
            afterStep();
    }
    if (lastBatch && openClusters.count)
        finishClusters();
    if (afterStep)
        afterStep();
}

void Tpx3Clusterer::processRemainingPixels()
{
    aborted.store(false, std::memory_order_relaxed);
    processEnd = inputPixels.hits.size();
    searchForClusters(true);
}

// ---- The clustering pass ----

namespace {

// The eight direction bits of a 3 x 3 occupancy pattern (see occupiedAround), and bit 8 for
// the centre.
struct NeighbourTable {
    uint16_t mask[512];
    constexpr NeighbourTable() : mask{}
    {
        for (uint32_t i = 0; i < 512; ++i) {
            uint32_t m = (i & 7u) << 1;           // row above: directions 1, 2, 3
            m |= (i >> 3) & 1u;                   // left: 0
            m |= ((i >> 4) & 1u) << 8;            // the cell itself
            m |= ((i >> 5) & 1u) << 4;            // right: 4
            m |= ((i >> 6) & 1u) << 7;            // row below: 7, 6, 5
            m |= ((i >> 7) & 1u) << 6;
            m |= ((i >> 8) & 1u) << 5;
            mask[i] = uint16_t(m);
        }
    }
};
constexpr NeighbourTable kNeighbours;

} // namespace

void Tpx3Clusterer::searchForClusters(bool finishAll)
{
    auto& in = inputPixels.hits;
    size_t i = inputPixels.head;
    const size_t end = std::min(processEnd, in.size());
    if (i < end && !aborted.load(std::memory_order_relaxed)) {
        plainCreate = typeid(*this) == typeid(Tpx3Clusterer);
        const zv::_Tpx3Pixel* hits = in.data();
        // The loop's state in locals: stores into pixels and clusters could otherwise alias
        // these members and force them to be read again for every hit.
        const double allGap = finishAllGap, gap = clusterGap;
        const uint32_t w = uint32_t(width);
        const int shift = widthShift;
        const size_t stride = mapStride, occRowBytes = occStride;
        MapPixel* const map = frameMap.data();
        uint8_t* const occ = occupancy.data();
        double last = resumePass ? lastToa : hits[i].toa, newest = newestPlaced;
        uint64_t late = 0;
        for (; i < end; ++i) {
            const zv::_Tpx3Pixel h = hits[i];
            // The hit's own cell a few places ahead is written when it comes; neighbours are
            // read only where present, and those were written recently.
            if (i + kPrefetchAhead < end) {
                const uint32_t ahead = hits[i + kPrefetchAhead].index;
                const uint32_t ay = shift >= 0 ? ahead >> shift : ahead / w;
                __builtin_prefetch(map + size_t(ay + 1) * stride + (ahead - ay * w) + 1, 1);
            }
            if (h.toa - last > allGap)
                finishClusters();
            if (h.tot <= 0) {
                if (aborted.load(std::memory_order_relaxed))
                    break;
                continue;
            }
            if (h.toa < newest)
                ++late;
            else
                newest = h.toa;
            last = h.toa;
            const uint32_t y = shift >= 0 ? h.index >> shift : h.index / w;
            const uint32_t x = h.index - y * w;
            MapPixel* cell = map + size_t(y + 1) * stride + x + 1;
            uint8_t* const occRow = occ + size_t(y + 1) * occRowBytes;
            const auto around = [&] {
                const uint8_t* at = occRow - occRowBytes + (x >> 3);
                uint32_t up, mid, down;
                std::memcpy(&up, at, sizeof up);
                std::memcpy(&mid, at + occRowBytes, sizeof mid);
                std::memcpy(&down, at + 2 * occRowBytes, sizeof down);
                const uint32_t s = x & 7;
                return uint32_t(kNeighbours.mask[((up >> s) & 7u) | ((mid >> s) & 7u) << 3 | ((down >> s) & 7u) << 6]);
            };
            uint32_t mask = around();
            // Walk the open clusters only when one may have expired or the position is taken.
            if (((mask & 0x100u) || h.toa - openBound > gap) && expire(cell, h.toa))
                mask = around();
            // A hit older than one placed since the open list was last empty may start a
            // cluster before the latest opened.
            if (h.toa < openNewest)
                openOrdered = false;
            else
                openNewest = h.toa;
            Cluster* parent = parentOf(cell, mask & 0xFFu);
            if (!parent)
                parent = joinAround(cell, mask & 0xFFu);
            Tpx3Pixel* p = pixelPool.pop();
            cell->pixel = p;
            occRow[(x + 1) >> 3] |= uint8_t(1u << ((x + 1) & 7));
            // The pool hands out the objects below this one next; fetch one a few hits ahead
            // (with large batches they have left the caches before they come back).
            if (pixelPool.topIndex >= 4)
                __builtin_prefetch(pixelPool.freeBuffers[pixelPool.bufferIndex][pixelPool.topIndex - 4], 1);
            p->pool = this;
            // Both sides of every touching pair learn of each other now.
            mask &= 0xFFu;
            p->neighbourFlags = uint8_t(mask);
            for (; mask; mask &= mask - 1) {
                const int k = std::countr_zero(mask);
                cell[neighbourOffset[k]].pixel->neighbourFlags |= uint8_t(1u << ((k + 4) & 7));
            }
            p->x = uint16_t(x);
            p->y = uint16_t(y);
            p->index = h.index;
            p->value = h.tot;
            p->toa = h.toa;
            p->border = false;
            appendToCluster(parent, p);
            if (aborted.load(std::memory_order_relaxed))
                break;
        }
        lastToa = last;
        newestPlaced = newest;
        stats.lateHits += late;
        // After an abort the hits not yet placed are dropped.
        inputPixels.head = end;
        processEnd = end;
    }
    // The end of the data finishes every cluster, also when no hit was waiting.
    if (finishAll && openClusters.count)
        finishClusters();
}

[[gnu::always_inline]] inline void Tpx3Clusterer::appendToCluster(Cluster* c, Tpx3Pixel* p)
{
    p->list = c;
    Tpx3Pixel* last = c->last;
    if (!last) {
        p->prev = p->next = nullptr;
        c->first = c->last = p;
        c->minToa = c->maxToa = p->toa;
        openBound = std::min(openBound, p->toa);
    } else if (p->toa >= last->toa) {
        p->prev = last;
        p->next = nullptr;
        last->next = p;
        c->last = p;
        c->maxToa = std::max(c->maxToa, p->toa);
    } else {
        // A late hit: keep the chain in ToA order.
        Tpx3Pixel* at = last;
        while (at && at->toa > p->toa)
            at = at->prev;
        p->prev = at;
        p->next = at ? at->next : c->first;
        p->next->prev = p;
        if (at)
            at->next = p;
        else
            c->first = p;
        c->minToa = std::min(c->minToa, p->toa);
    }
    ++c->count;
}

Cluster* Tpx3Clusterer::getSingleNeighborsParentCluster(MapPixel* cell)
{
    const size_t at = size_t(cell - frameMap.data());
    const size_t row = at / mapStride;
    const uint32_t col = uint32_t(at % mapStride);
    if (row == 0 || row + 1 >= height + 2 || col == 0 || col + 1 >= mapStride)
        return nullptr;   // a border cell holds no hit
    openOrdered = false;   // a cluster opened here may come at any time
    plainCreate = typeid(*this) == typeid(Tpx3Clusterer);
    return parentOf(cell, kNeighbours.mask[occupiedAround(row, col - 1)] & 0xFFu);
}

// The parent for the occupied neighbours in mask (direction bits).
[[gnu::always_inline]] inline Cluster* Tpx3Clusterer::parentOf(MapPixel* cell, uint32_t mask)
{
    if (!mask) {
        // A class derived from this one may make its clusters in its own way.
        Cluster* cl = plainCreate ? newCluster() : createCluster();
        cl->timeBase = timeBase;
        if (clusterPool.topIndex >= 2) {
            const char* next = reinterpret_cast<const char*>(
                clusterPool.freeBuffers[clusterPool.bufferIndex][clusterPool.topIndex - 2]);
            for (size_t line = 0; line < sizeof(Cluster); line += 64)
                __builtin_prefetch(next + line, 1);
        }
        cl->prev = openClusters.last;
        cl->next = nullptr;
        cl->list = &openClusters;
        if (openClusters.last)
            openClusters.last->next = cl;
        else
            openClusters.first = cl;
        openClusters.last = cl;
        ++openClusters.count;
        return cl;
    }
    const DoubleLinkedList<Tpx3Pixel>* parent = cell[neighbourOffset[std::countr_zero(mask)]].pixel->list;
    for (uint32_t rest = mask & (mask - 1); rest; rest &= rest - 1)
        if (cell[neighbourOffset[std::countr_zero(rest)]].pixel->list != parent)
            return nullptr;
    // Pixels on the map always belong to open clusters.
    return static_cast<Cluster*>(const_cast<DoubleLinkedList<Tpx3Pixel>*>(parent));
}

Cluster* Tpx3Clusterer::joinClustersGetResultCluster(MapPixel* cell)
{
    uint32_t mask = 0;
    for (int k = 0; k < 8; ++k)
        if (cell[neighbourOffset[k]].pixel)
            mask |= 1u << k;
    return joinAround(cell, mask);
}

Cluster* Tpx3Clusterer::joinAround(MapPixel* cell, uint32_t mask)
{
    Cluster* result = nullptr;
    for (; mask; mask &= mask - 1) {
        const Tpx3Pixel* q = cell[neighbourOffset[std::countr_zero(mask)]].pixel;
        // Read through the pixel each time: a merge moves pixels to the absorbing cluster.
        Cluster* c = static_cast<Cluster*>(q->list);
        if (!result) {
            result = c;
            continue;
        }
        if (c == result)
            continue;
        Cluster* absorber = c->count > result->count ? c : result;
        Cluster* absorbed = absorber == c ? result : c;
        absorber->movePixelsAndSort(absorbed);
        openClusters.removeItem(absorbed, true);
        result = absorber;
    }
    return result;
}

// ---- Finishing ----

void Tpx3Clusterer::checkForFinishedClusters(MapPixel* cell, Tpx3Pixel* pixel)
{
    expire(cell, pixel->toa);
}

bool Tpx3Clusterer::expire(const MapPixel* cell, double toa)
{
    // Every cluster before the one holding this position finishes too: a hit on a taken
    // position means the data there has moved on.
    const DoubleLinkedList<Tpx3Pixel>* holder = cell->pixel ? cell->pixel->list : nullptr;
    const double gap = clusterGap;
    const bool ordered = openOrdered;
    double bound = kInf;
    bool finished = false;
    Cluster* c = openClusters.first;
    while (c) {
        Cluster* next = c->next;
        // With the open clusters in the order of their first hit's ToA, none from a cluster
        // whose earliest pixel is within the gap on can have expired: their latest pixels are
        // no earlier than that.
        if (!holder && ordered && !(toa - c->minToa > gap)) {
            bound = std::min(bound, c->minToa);
            break;
        }
        if (holder || toa - c->maxToa > gap) {
            const bool held = holder == c;
            finishCluster(c);
            finished = true;
            if (held)
                holder = nullptr;
        } else {
            bound = std::min(bound, c->maxToa);
        }
        c = next;
    }
    openBound = bound;
    if (!openClusters.first) {
        openOrdered = true;
        openNewest = -kInf;
    }
    return finished;
}

void Tpx3Clusterer::finishClusters()
{
    while (openClusters.first)
        finishCluster(openClusters.first);
    openBound = kInf;
    openOrdered = true;
    openNewest = -kInf;
}

void Tpx3Clusterer::finishCluster(Cluster* c)
{
    openClusters.DoubleLinkedList<Cluster>::removeItem(c, false);   // the plain list: no virtual call
    removeClusterMapRefs(c);
    if (finishedClusters.count >= maxFinishedClusters) {
        ++stats.droppedClusters;
        stats.droppedPixels += c->count;
        if (!warnedDropped) {
            warnedDropped = true;
            warn("Timepix3 clusterer: " + std::to_string(finishedClusters.count) +
                 " finished clusters were not cleared; newly finished clusters are dropped");
        }
        c->destroy();
        return;
    }
    warnedDropped = false;
    addToFinishedClustersSorted(c);
    if (finishLog)
        finishLog->push_back(c);
}

void Tpx3Clusterer::addToFinishedClustersSorted(Cluster* c)
{
    // Clusters of an earlier time base stay ahead, whatever their times.
    Cluster* at = finishedClusters.last;
    while (at && at->minToa > c->minToa && at->timeBase == c->timeBase)
        at = at->prev;
    if (!finishedClusters.first) {
        c->prev = c->next = nullptr;
        c->list = &finishedClusters;
        finishedClusters.first = finishedClusters.last = c;
        ++finishedClusters.count;
    } else if (at) {
        finishedClusters.DoubleLinkedList<Cluster>::insertAfter(at, c);
    } else {
        finishedClusters.DoubleLinkedList<Cluster>::insertBefore(finishedClusters.first, c);
    }
}

void Tpx3Clusterer::removeClusterMapRefs(Cluster* c)
{
    // A pixel is on the map only where the pass placed it, at its own x and y; those of a pixel
    // made or changed elsewhere are only bounds-checked, and its cell holds another pixel.
    // Members in locals: the stores below could otherwise alias them.
    MapPixel* const map = frameMap.data();
    uint8_t* const occ = occupancy.data();
    const size_t w = width, h = height, stride = mapStride, occRowBytes = occStride;
    for (Tpx3Pixel* p = c->first; p; p = p->next) {
        const size_t x = p->x, y = p->y;
        if (x >= w || y >= h)
            continue;
        const size_t row = y + 1, col = x + 1;
        MapPixel* cell = map + row * stride + col;
        if (cell->pixel == p) {
            cell->pixel = nullptr;
            occ[row * occRowBytes + (col >> 3)] &= uint8_t(~(1u << (col & 7)));
        }
    }
}

void Tpx3Clusterer::removeAllClusterMapRefs()
{
    std::fill(frameMap.begin(), frameMap.end(), MapPixel{});
    std::fill(occupancy.begin(), occupancy.end(), uint8_t(0));
}

double Tpx3Clusterer::earliestPending() const
{
    double bound = kInf;
    // A merge can leave an earlier cluster behind a later one, so every open cluster counts.
    for (const Cluster* c = openClusters.first; c; c = c->next)
        bound = std::min(bound, c->minToa);
    // The waiting hits are sorted, and a hit not yet placed can only open or join a cluster.
    if (!inputPixels.empty())
        bound = std::min(bound, inputPixels.hits[inputPixels.head].toa);
    return bound;
}

void Tpx3Clusterer::clearFinishedClusters()
{
    releaseClusters(finishedClusters);
}

void Tpx3Clusterer::releaseClusters(DoubleLinkedList<Cluster>& clusters)
{
    // The list's own clear, with the pool pushes inlined: this runs once per hit. The free
    // stack's top is kept in locals (a pointer store into the stack could otherwise alias
    // the pixels' links and the pool's members). The walk chases pointers through objects
    // that have left the first-level cache, so the next cluster and its first pixel are
    // fetched while this cluster's pixels are given back.
    auto& pool = pixelPool;
    const size_t top = pool.poolSize - 1;
    size_t bufferIndex = pool.bufferIndex, topIndex = pool.topIndex;
    Tpx3Pixel** buffer = pool.freeBuffers.empty() ? nullptr : pool.freeBuffers[bufferIndex].get();
    Cluster* c = clusters.first;
    if (c)
        __builtin_prefetch(c->first, 1);
    while (c) {
        Cluster* next = c->next;
        if (next) {
            __builtin_prefetch(next->first, 1);
            __builtin_prefetch(next->next);
        }
        for (Tpx3Pixel* p = c->first; p;) {
            Tpx3Pixel* pn = p->next;
            p->prev = p->next = nullptr;
            p->list = nullptr;
            if (p->pool == this) {
                // PoolList::push
                if (topIndex < top) {
                    if (buffer)
                        buffer[++topIndex] = p;
                } else if (bufferIndex + 1 < pool.freeBuffers.size()) {
                    topIndex = 0;
                    buffer = pool.freeBuffers[++bufferIndex].get();
                    buffer[0] = p;
                }
            } else if (p->pool) {
                p->pool->pixelPool.push(p);
            }
            p = pn;
        }
        c->first = c->last = nullptr;
        c->count = 0;
        c->minToa = c->maxToa = 0;
        c->prev = c->next = nullptr;
        c->list = nullptr;
        if (c->pool)
            c->pool->clusterPool.push(c);
        c = next;
    }
    pool.bufferIndex = bufferIndex;
    pool.topIndex = topIndex;
    clusters.first = clusters.last = nullptr;
    clusters.count = 0;
}

} // namespace t3cl
