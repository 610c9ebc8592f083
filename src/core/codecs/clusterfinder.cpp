#include "clusterfinder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kPi = 3.141592653589793;

// Steps of the eight directions, in visiting order.
constexpr int kStepX[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kStepY[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Directions that leave the frame from a pixel on each edge.
constexpr uint8_t kOutLeft = 0x83;   // 0, 1, 7
constexpr uint8_t kOutRight = 0x38;  // 3, 4, 5
constexpr uint8_t kOutBottom = 0x0E; // 1, 2, 3 (y grows)
constexpr uint8_t kOutTop = 0xE0;    // 5, 6, 7

// A value belongs to a cluster when it does not compare equal to 0: for doubles -0.0 does
// not, NaN does.
template <typename T>
inline bool isHit(T v)
{
    return v != T(0);
}

// Bit i set when values[i] is a hit, for count <= 64 values.
template <typename T>
inline uint64_t hitBitsTail(const T* values, unsigned count)
{
    uint64_t bits = 0;
    for (unsigned i = 0; i < count; ++i)
        bits |= uint64_t(isHit(values[i])) << i;
    return bits;
}

#if defined(__SSE2__)
// The same for 64 values, sixteen bytes at a time.
inline uint64_t hitBits64(const unsigned char* p)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        bits |= uint64_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFF) << (16 * i);
    }
    return bits;
}

template <typename T>
    requires(sizeof(T) == 2)
inline uint64_t hitBits64(const T* p)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i + 8));
        const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        bits |= uint64_t(~_mm_movemask_epi8(eq) & 0xFFFF) << (16 * i);
    }
    return bits;
}

template <typename T>
    requires(sizeof(T) == 4 && std::is_integral_v<T>)
inline uint64_t hitBits64(const T* p)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        const T* q = p + 16 * i;
        const __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), zero);
        const __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4)), zero);
        const __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8)), zero);
        const __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), zero);
        const __m128i eq = _mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3));
        bits |= uint64_t(~_mm_movemask_epi8(eq) & 0xFFFF) << (16 * i);
    }
    return bits;
}

inline uint64_t hitBits64(const unsigned long long* p)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t bits = 0;
    for (int i = 0; i < 32; ++i) {
        const __m128i e = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)), zero);
        // A 64-bit value is 0 when both of its halves are.
        const __m128i both = _mm_and_si128(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
        bits |= uint64_t(~_mm_movemask_pd(_mm_castsi128_pd(both)) & 3) << (2 * i);
    }
    return bits;
}

inline uint64_t hitBits64(const double* p)
{
    const __m128d zero = _mm_setzero_pd();
    uint64_t bits = 0;
    for (int i = 0; i < 32; ++i) {
        // Not-equal is true for NaN and false for -0.0.
        const __m128d ne = _mm_cmpneq_pd(_mm_loadu_pd(p + 2 * i), zero);
        bits |= uint64_t(_mm_movemask_pd(ne)) << (2 * i);
    }
    return bits;
}
#else
template <typename T>
inline uint64_t hitBits64(const T* p)
{
    return hitBitsTail(p, 64);
}
#endif

// Bit i set when labels[i] is -1 (the pixel is not taken yet), for count <= 64 labels.
inline uint64_t freeBits(const int32_t* labels, unsigned count)
{
#if defined(__SSE2__)
    if (count == 64) {
        const __m128i none = _mm_set1_epi32(-1);
        uint64_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            const int32_t* q = labels + 16 * i;
            const __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), none);
            const __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 4)), none);
            const __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8)), none);
            const __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), none);
            const __m128i eq = _mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3));
            bits |= uint64_t(_mm_movemask_epi8(eq) & 0xFFFF) << (16 * i);
        }
        return bits;
    }
#endif
    uint64_t bits = 0;
    for (unsigned i = 0; i < count; ++i)
        bits |= uint64_t(labels[i] == -1) << i;
    return bits;
}

// A pixel's label is its index in the cluster; a cluster of 2^31 pixels or more saturates
// rather than wrap to -1, the mark of a pixel not taken.
inline int32_t labelOf(size_t index)
{
    return index > size_t(INT32_MAX) ? INT32_MAX : int32_t(index);
}

} // namespace

void Cluster::analyze()
{
    // Everything accumulated starts afresh, so a finder that searches again without clear()
    // (which analyses the old clusters once more) does not count their pixels twice. Sums in
    // locals: the compiler cannot keep members in registers across the stores to the pixels.
    double sum = 0, sumX = 0, sumY = 0, weightedX = 0, weightedY = 0;
    double hi = -1e100, lo = 1e100;
    uint32_t left = 4294967295u, top = 4294967295u, right = 0, bottom = 0;
    uint64_t inners = 0;
    const size_t count = pixels.size();
    Pixel* p = pixels.data();
    // Written without branches: value order and edge bits are as good as random.
    for (size_t i = 0; i < count; ++i) {
        const double v = p[i].value;
        const double x = p[i].x, y = p[i].y;
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
        left = std::min(left, p[i].x);
        right = std::max(right, p[i].x);
        top = std::min(top, p[i].y);
        bottom = std::max(bottom, p[i].y);
        const bool inner = (p[i].neighbours & kClusterEdgeMask) == kClusterEdgeMask;
        inners += inner;
        p[i].border = !inner;
        sum += v;
        sumX += x;
        sumY += y;
        weightedX += v * x;
        weightedY += v * y;
    }
    size = count;
    energy = sum;
    maxValue = hi;
    minValue = lo;
    minX = left;
    minY = top;
    maxX = right;
    maxY = bottom;
    innerCount = inners;
    borderCount = count - inners;
    meanX = sumX / double(count);
    meanY = sumY / double(count);
    centroidX = weightedX / sum;
    centroidY = weightedY / sum;
}

double Cluster::roundness() const
{
    return 2.0 * std::sqrt(kPi * double(size)) / double(borderCount);
}

double Cluster::diameter() const
{
    return 2.0 * std::sqrt(double(size) / kPi);
}

template <typename T>
ClusterFinder<T>::~ClusterFinder()
{
    for (Cluster* c : clusters)
        delete c;
    for (Cluster* c : mSpare)
        delete c;
}

template <typename T>
void ClusterFinder<T>::clear()
{
    // The clusters go to the spare list rather than the allocator: a finder is cleared before
    // every frame, and reusing the objects with their pixel storage keeps the search free of
    // allocations once it has seen a frame like the current one.
    for (Cluster* c : clusters)
        mSpare.push_back(c);
    clusters.clear();
}

template <typename T>
Cluster* ClusterFinder<T>::newCluster()
{
    if (mSpare.empty())
        return new Cluster();
    // A reused cluster keeps its old measures only until its pixels are assigned and it is
    // analysed, which sets every field, before anyone can see it.
    Cluster* c = mSpare.back();
    mSpare.pop_back();
    return c;
}

template <typename T>
size_t ClusterFinder<T>::grow(uint64_t seed, const T* data, uint32_t width, uint32_t height, const int64_t* offset)
{
    int32_t* lab = labels.data();
    Pixel* q = mQueueSize >= 9 ? mQueue.get() : reserveQueue(9);
    // Interior pixels have all eight neighbours: 1 <= x <= width - 2, likewise y.
    const uint32_t innerW = width >= 2 ? width - 2 : 0, innerH = height >= 2 ? height - 2 : 0;
    q[0] = Pixel{uint32_t(seed % width), uint32_t(seed / width), double(data[seed]), 0, 0};
    lab[seed] = 0;
    size_t count = 1;

    // Breadth-first: the queue is the cluster's pixel list in the making.
    for (size_t j = 0; j < count; ++j) {
        if (count + 8 > mQueueSize)
            q = reserveQueue(count + 8);
        const uint32_t x = q[j].x;
        const uint32_t y = q[j].y;
        const uint64_t index = uint64_t(y) * width + x;
        const T* at = data + index;
        // Whether a neighbour is set is close to a coin toss on real data: the eight bits
        // are gathered without a branch, then only the set ones are visited.
        unsigned found = 0;
        if (x - 1 < innerW && y - 1 < innerH) {
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k)
                found |= unsigned(isHit(at[offset[k]])) << k;
        } else {
            unsigned inside = 0xFF;
            if (x == 0)
                inside &= ~unsigned(kOutLeft);
            if (x + 1 >= width)
                inside &= ~unsigned(kOutRight);
            if (y == 0)
                inside &= ~unsigned(kOutTop);
            if (y + 1 >= height)
                inside &= ~unsigned(kOutBottom);
            for (int k = 0; k < 8; ++k)
                if (inside & (1u << k))
                    found |= unsigned(isHit(at[offset[k]])) << k;
        }
        q[j].neighbours = uint8_t(found);
        // Ascending directions, so pixels join in direction order.
        for (unsigned todo = found; todo; todo &= todo - 1) {
            const int k = __builtin_ctz(todo);
            const uint64_t n = uint64_t(int64_t(index) + offset[k]);
            if (lab[n] != -1)
                continue;
            lab[n] = labelOf(count);
            q[count++] = Pixel{uint32_t(x + kStepX[k]), uint32_t(y + kStepY[k]), double(at[offset[k]]), 0, 0};
        }
    }
    return count;
}

template <typename T>
Pixel* ClusterFinder<T>::reserveQueue(size_t count)
{
    if (count > mQueueSize) {
        const size_t size = std::max(count, 2 * mQueueSize);
        std::unique_ptr<Pixel[]> bigger(new Pixel[size]);
        if (mQueueSize)
            std::memcpy(static_cast<void*>(bigger.get()), mQueue.get(), mQueueSize * sizeof(Pixel));
        mQueue = std::move(bigger);
        mQueueSize = size;
    }
    return mQueue.get();
}

template <typename T>
void ClusterFinder<T>::searchFrame(const T* data, uint32_t width, uint32_t height)
{
    // Clusters already in the list are analysed again, as every search does; the new ones
    // are analysed as soon as they are complete, while their pixels are still in cache.
    const size_t old = clusters.size();
    const uint64_t n = uint64_t(width) * height;
    if (n != 0 && data) {
        // The map follows the largest frame seen, so a larger frame never writes past it.
        if (labels.size() < n)
            labels.assign(n, -1);
        else
            std::fill_n(labels.data(), n, -1);
        const int32_t* lab = labels.data();
        int64_t offset[8];
        for (int k = 0; k < 8; ++k)
            offset[k] = kStepY[k] * int64_t(width) + kStepX[k];

        // Raster order, 64 pixels at a time: bit masks of the set and of the free pixels let
        // the scan jump from seed to seed instead of testing (and mispredicting) each pixel.
        for (uint64_t base = 0; base < n; base += 64) {
            // A cluster found here reaches into the rows below before the scan does. Fetching
            // two rows ahead gives the memory a row's scan of time, so the growth finds the
            // next row (fetched while scanning the row above) already in cache.
            const uint64_t ahead = base + 2 * uint64_t(width);
            if (ahead < n) {
                const char* next = reinterpret_cast<const char*>(data + ahead);
                for (size_t b = 0; b < 64 * sizeof(T); b += 64)
                    __builtin_prefetch(next + b);
            }
            const unsigned count = n - base >= 64 ? 64u : unsigned(n - base);
            const uint64_t hits = count == 64 ? hitBits64(data + base) : hitBitsTail(data + base, count);
            if (!hits)
                continue;
            uint64_t bits = hits & freeBits(lab + base, count);
            while (bits) {
                const uint64_t seed = base + uint64_t(__builtin_ctzll(bits));
                bits &= bits - 1;
                // Taken by a cluster that started earlier in this block.
                if (lab[seed] != -1)
                    continue;
                const size_t size = grow(seed, data, width, height, offset);
                Cluster* c = newCluster();
                c->pixels.assign(mQueue.get(), mQueue.get() + size);
                c->analyze();
                clusters.push_back(c);
            }
        }
    }
    for (size_t i = 0; i < old; ++i)
        clusters[i]->analyze();
}

template class ClusterFinder<unsigned char>;
template class ClusterFinder<short>;
template class ClusterFinder<unsigned short>;
template class ClusterFinder<int>;
template class ClusterFinder<unsigned int>;
template class ClusterFinder<unsigned long long>;
template class ClusterFinder<double>;
