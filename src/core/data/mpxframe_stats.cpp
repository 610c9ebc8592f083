// Pixel arithmetic and statistics of a frame.
//
// The statistics are computed in one pass over the pixels and cached in two records (whole
// frame, last region asked for); every operation that changes pixels or shape drops them.
// The median uses Torben's bisection over the value range, so it needs neither a copy nor a
// sort of the pixels, only one more pass per bisection step.
// The pixel loops are the hot path of every frame operation: let GCC vectorize them also in
// builds that otherwise optimise less.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "matrixmath.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace zv {

namespace {

using MatrixOp = void (*)(void*, uint32_t, const void*, uint32_t, uint32_t);

// Runs fn.template operator()<T>() for a frame type; nothing for any other code.
template <typename Fn>
void forFrameType(uint32_t type, Fn&& fn)
{
    switch (type) {
    case ZV_FRAMETYPE_I16: fn.template operator()<int16_t>(); break;
    case ZV_FRAMETYPE_U32: fn.template operator()<uint32_t>(); break;
    case ZV_FRAMETYPE_U64: fn.template operator()<uint64_t>(); break;
    case ZV_FRAMETYPE_DOUBLE: fn.template operator()<double>(); break;
    default: break;
    }
}

bool sameRegion(const Region& a, const Region& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// The columns [x0, x1) and rows [y0, y1) of a region that lie in a width x height frame;
// the half-open rule on signed numbers, so a region reaching outside is clipped, and one
// with a negative width or height selects nothing.
struct Span {
    uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Span clipRegion(const Region& region, uint32_t width, uint32_t height)
{
    auto clip = [](int64_t v, int64_t limit) { return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, limit)); };
    Span span;
    span.x0 = clip(region.x, width);
    span.x1 = clip(int64_t(region.x) + region.w, width);
    span.y0 = clip(region.y, height);
    span.y1 = clip(int64_t(region.y) + region.h, height);
    return span;
}

// Calls run(offset, length) for each row segment of the selection: the whole buffer at once
// when there is no region, else one call per row of the clipped region.
template <typename Run>
void forEachSegment(uint64_t count, uint32_t width, uint32_t height, const Region* region, Run&& run)
{
    if (!region) {
        run(uint64_t(0), count);
        return;
    }
    const Span span = clipRegion(*region, width, height);
    if (span.empty())
        return;
    for (uint64_t y = span.y0; y < span.y1; ++y)
        run(y * width + span.x0, span.x1 - span.x0);
}

// Running sums of one statistics pass. Four lanes of independent accumulators keep the
// floating-point additions from waiting on each other.
struct StatLanes {
    static constexpr int kLanes = 4;
    double sum[kLanes] = {};
    double squares[kLanes] = {};
    double nonZero[kLanes] = {};
    double minimum[kLanes] = {1e300, 1e300, 1e300, 1e300};
    double minimumNonZero[kLanes] = {1e300, 1e300, 1e300, 1e300};
    double maximum[kLanes] = {-1e300, -1e300, -1e300, -1e300};
    double count = 0;

    void add(int lane, double v)
    {
        sum[lane] += v;
        squares[lane] += v * v;
        nonZero[lane] += v != 0 ? 1.0 : 0.0;
        minimum[lane] = v < minimum[lane] ? v : minimum[lane];
        maximum[lane] = v > maximum[lane] ? v : maximum[lane];
        minimumNonZero[lane] = (v != 0 && v < minimumNonZero[lane]) ? v : minimumNonZero[lane];
    }
};

// A pixel value as double. Unsigned 32-bit values go through the mantissa of 2^52, which
// vector units can do where they have no unsigned conversion.
template <typename T>
inline double asDouble(T value)
{
    if constexpr (std::is_same_v<T, uint32_t>)
        return std::bit_cast<double>(uint64_t(0x4330000000000000ull) | value) - 4503599627370496.0;
    else
        return static_cast<double>(value);
}

template <typename T>
void accumulate(const T* values, const uint8_t* mask, uint64_t length, StatLanes& lanes)
{
    if (mask) {
        for (uint64_t i = 0; i < length; ++i) {
            if (!mask[i])
                continue;
            lanes.add(0, static_cast<double>(values[i]));
            lanes.count += 1;
        }
        return;
    }
    // Local lanes: the compiler keeps them in registers (the pixels could alias the record).
    StatLanes local;
    uint64_t i = 0;
    for (; i + StatLanes::kLanes <= length; i += StatLanes::kLanes) {
        for (int k = 0; k < StatLanes::kLanes; ++k)
            local.add(k, asDouble(values[i + k]));
    }
    for (int k = 0; k < StatLanes::kLanes; ++k) {
        lanes.sum[k] += local.sum[k];
        lanes.squares[k] += local.squares[k];
        lanes.nonZero[k] += local.nonZero[k];
        lanes.minimum[k] = std::min(lanes.minimum[k], local.minimum[k]);
        lanes.maximum[k] = std::max(lanes.maximum[k], local.maximum[k]);
        lanes.minimumNonZero[k] = std::min(lanes.minimumNonZero[k], local.minimumNonZero[k]);
    }
    for (; i < length; ++i)
        lanes.add(0, static_cast<double>(values[i]));
    lanes.count += static_cast<double>(length);
}

// One bisection pass of Torben's method: how many counted values lie below and above the
// guess, and the nearest of them on each side.
template <typename T>
struct TorbenPass {
    uint64_t less = 0;
    uint64_t greater = 0;
    T maxLess;
    T minGreater;
};

// The unmasked pass, the common case: branch-free and in independent lanes, so that the
// compiler can vectorize it and values scattered around the guess cost no mispredictions.
// The lane counters have the element's width and are emptied before they can overflow.
template <typename T>
void torbenDense(const T* values, uint64_t length, T guess, uint64_t& less, uint64_t& greater, T& maxLess,
                 T& minGreater)
{
    constexpr int kLanes = 16 / sizeof(T) * 2;
    using Counter = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    constexpr uint64_t kBlock = sizeof(T) == 2 ? 32768 : (uint64_t(1) << 31);
    const T low = maxLess;
    const T high = minGreater;
    T laneMax[kLanes];
    T laneMin[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        laneMax[k] = low;
        laneMin[k] = high;
    }
    uint64_t i = 0;
    while (i + kLanes <= length) {
        Counter laneLess[kLanes] = {};
        Counter laneGreater[kLanes] = {};
        const uint64_t stop = i + std::min<uint64_t>((length - i) / kLanes, kBlock) * kLanes;
        for (; i < stop; i += kLanes) {
            for (int k = 0; k < kLanes; ++k) {
                const T v = values[i + k];
                const bool below = v < guess;
                const bool above = guess < v;
                laneLess[k] += below;
                laneGreater[k] += above;
                const T lowCandidate = below ? v : low;
                const T highCandidate = above ? v : high;
                laneMax[k] = lowCandidate > laneMax[k] ? lowCandidate : laneMax[k];
                laneMin[k] = highCandidate < laneMin[k] ? highCandidate : laneMin[k];
            }
        }
        for (int k = 0; k < kLanes; ++k) {
            less += laneLess[k];
            greater += laneGreater[k];
        }
    }
    for (int k = 0; k < kLanes; ++k) {
        maxLess = laneMax[k] > maxLess ? laneMax[k] : maxLess;
        minGreater = laneMin[k] < minGreater ? laneMin[k] : minGreater;
    }
    for (; i < length; ++i) {
        const T v = values[i];
        if (v < guess) {
            ++less;
            if (v > maxLess)
                maxLess = v;
        } else if (guess < v) {
            ++greater;
            if (v < minGreater)
                minGreater = v;
        }
    }
}

template <typename T>
void torbenSegment(const T* values, const uint8_t* mask, uint64_t length, T guess, TorbenPass<T>& pass)
{
    uint64_t less = 0;
    uint64_t greater = 0;
    T maxLess = pass.maxLess;
    T minGreater = pass.minGreater;
    if (mask) {
        for (uint64_t i = 0; i < length; ++i) {
            if (!mask[i])
                continue;
            const T v = values[i];
            if (v < guess) {
                ++less;
                if (v > maxLess)
                    maxLess = v;
            } else if (v > guess) {
                ++greater;
                if (v < minGreater)
                    minGreater = v;
            }
        }
    } else {
        torbenDense(values, length, guess, less, greater, maxLess, minGreater);
    }
    pass.less += less;
    pass.greater += greater;
    pass.maxLess = maxLess;
    pass.minGreater = minGreater;
}

template <typename T>
T midpoint(T low, T high)
{
    if constexpr (std::is_floating_point_v<T>)
        return (low + high) * 0.5;
    else if constexpr (std::is_signed_v<T>)
        return static_cast<T>((int(low) + int(high)) / 2);
    else
        return static_cast<T>(low + (high - low) / 2);
}

// A double bound in the element type; the bounds come from the pixels, so they fit except
// for rounding at the top of the 64-bit range.
template <typename T>
T boundFromDouble(double value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return value;
    } else {
        if (!(value > static_cast<double>(std::numeric_limits<T>::lowest())))
            return std::numeric_limits<T>::lowest();
        if (value >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }
}

template <typename T>
void fillTyped(uint8_t* bytes, uint64_t count, T value)
{
    std::fill_n(reinterpret_cast<T*>(bytes), count, value);
}

// The bin formula of a histogram: counter trunc((v - minimum) / width) for minimum <= v <=
// maximum, where rounding of a value at the maximum may reach at most the extra counter
// (number bins). A quotient that is not a number (an infinite bound met by a value equal to
// it: infinity / infinity) also goes to the extra counter, so the value is counted in the
// total only, as values outside the range are.
struct HistogramRange {
    double minimum;
    double maximum;
    double width;
    uint64_t lastCounter;

    // lastCounter + 1 for a value outside the range.
    uint64_t counterOf(double v) const
    {
        if (!(minimum <= v && v <= maximum))
            return lastCounter + 1;
        const double q = (v - minimum) / width;
        return q < static_cast<double>(lastCounter) ? static_cast<uint64_t>(q) : lastCounter;
    }

    // The same for counter numbers that fit 31 bits, written so that the compiler turns a
    // loop of them into vector instructions; outside for a value outside the range.
    uint32_t tableCounterOf(double v, uint32_t outside) const
    {
        const double last = static_cast<double>(lastCounter);
        const double q = (v - minimum) / width;
        // q >= 0 for every value in the range; the clamp below 0 only keeps the conversion of
        // values outside it defined.
        double c = q < last ? q : last;
        c = c > 0 ? c : 0;
        const uint32_t bin = static_cast<uint32_t>(static_cast<int32_t>(c));
        return (minimum <= v && v <= maximum) ? bin : outside;
    }
};

// Pixels in a row that share a bin (a frame's zeros, a flat background) would wait on each
// other's increment through memory: they count into kHistTables tables of 32-bit counters in
// turn, summed into the record at the end. Bin numbers are computed kHistBlock pixels at a
// time, in a loop of their own that the compiler vectorizes.
constexpr int kHistTables = 2;
constexpr uint64_t kHistBlock = 256;
constexpr uint32_t kHistTableMaxBins = uint32_t(1) << 24;

// The bin numbers of n pixels (outside for a masked one); adds the pixels counted to *counted.
// Also built for AVX2 where the compiler can pick the clone at load time: processors whose
// 256-bit division is as fast per instruction as the 128-bit one do twice the pixels per
// division.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZV_HIST_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZV_HIST_KERNEL
#endif

template <typename T>
__attribute__((always_inline)) inline void binBlockOf(const T* v, const uint8_t* m, uint64_t n,
                                                      const HistogramRange& range, uint32_t outside, uint32_t* bins,
                                                      uint64_t* counted)
{
    const HistogramRange r = range;
    if (m) {
        uint64_t taken = 0;
        for (uint64_t j = 0; j < n; ++j) {
            taken += m[j] != 0;
            const uint32_t bin = r.tableCounterOf(asDouble(v[j]), outside);
            bins[j] = m[j] ? bin : outside;
        }
        *counted += taken;
    } else {
        for (uint64_t j = 0; j < n; ++j)
            bins[j] = r.tableCounterOf(asDouble(v[j]), outside);
        *counted += n;
    }
}

#define ZV_HIST_BLOCK(T)                                                                                   \
    ZV_HIST_KERNEL void binBlock(const T* v, const uint8_t* m, uint64_t n, const HistogramRange& range,     \
                                 uint32_t outside, uint32_t* bins, uint64_t* counted)                      \
    {                                                                                                      \
        binBlockOf(v, m, n, range, outside, bins, counted);                                                \
    }
ZV_HIST_BLOCK(int16_t)
ZV_HIST_BLOCK(uint32_t)
ZV_HIST_BLOCK(uint64_t)
ZV_HIST_BLOCK(double)
#undef ZV_HIST_BLOCK

// Holds the locks of a frame and of the other frame of an operation that reads one to change
// the other. Both are taken in one order, by address, whichever frame the call was made on:
// a->addToFrame(b) on one thread and b->addToFrame(a) on another (or the acquisition engine
// adding a frame to its spacing sum and copying the sum back) would otherwise each hold one
// lock and wait for the other. The other frame is locked through its user lock, which for
// the core's frames is the same recursive lock. A null or the same frame takes one lock.
class FramePairHold {
public:
    FramePairHold(IMpxFrame* self, const IMpxFrame* other)
    {
        IMpxFrame* peer = const_cast<IMpxFrame*>(other);
        IMpxFrame* first = self;
        IMpxFrame* second = peer && peer != self ? peer : nullptr;
        if (second && std::less<IMpxFrame*>()(second, first))
            std::swap(first, second);
        if (first->lock(ZV_TIMEOUT_INFINITE) == 0)
            held[0] = first;
        if (second && second->lock(ZV_TIMEOUT_INFINITE) == 0)
            held[1] = second;
    }
    ~FramePairHold()
    {
        if (held[1])
            held[1]->unlock();
        if (held[0])
            held[0]->unlock();
    }
    FramePairHold(const FramePairHold&) = delete;
    FramePairHold& operator=(const FramePairHold&) = delete;

private:
    IMpxFrame* held[2] = {nullptr, nullptr};
};

} // namespace

int MpxFrame::notAvailable(const char* operation)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Frame operation %s is not available.", operation);
}

const uint8_t* MpxFrame::activeMask() const
{
    if (!ignoreMaskedOn || pixelCount == 0 || mask.size() != pixelCount)
        return nullptr;
    return mask.data();
}

// ---- filling ------------------------------------------------------------------------------

void MpxFrame::fillWithZeros()
{
    Guard guard(sync);
    if (isEmpty())
        return;
    std::memset(pixels.data, 0, pixels.size);
    resetStats();
}

void MpxFrame::fillWithValue(double value)
{
    Guard guard(sync);
    if (!isEmpty()) {
        // The value is converted the way pixels are: truncation toward zero for integers.
        forFrameType(type, [&]<typename T>() {
            T element{};
            setMatrix(&element, type, &value, DT_DOUBLE, 1);
            fillTyped<T>(pixels.data, pixelCount, element);
        });
    }
    resetStats();
}

// ---- combining frames ---------------------------------------------------------------------

int MpxFrame::otherFramePixels(const IMpxFrame* other, const uint8_t** bytes, uint32_t* otherType)
{
    if (!other)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    // The interface's getters are not const, though they change nothing.
    IMpxFrame* source = const_cast<IMpxFrame*>(other);
    if (source->size() != pixelCount)
        return logError(ZV_ERR_INVALID_ARG, "Frame dimensions do not match");
    RefDataBuff<uint8_t> view;
    int rc = source->data(&view);
    if (rc != 0)
        return rc;
    const uint32_t sourceType = source->frameType();
    // The matrix functions silently skip other types; a result that changed nothing must
    // not look like success.
    if (!frameTypeSize(type))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame type (%d)", static_cast<int>(type));
    if (!frameTypeSize(sourceType))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame type (%d)", static_cast<int>(sourceType));
    if (view.byteSize() < uint64_t(pixelCount) * frameTypeSize(sourceType) ||
        pixels.size < uint64_t(pixelCount) * frameTypeSize(type))
        return logError(ZV_ERR_INVALID_ARG, "Frame dimensions do not match");
    *bytes = view.data();
    *otherType = sourceType;
    return 0;
}

int MpxFrame::combineWith(const IMpxFrame* other, MatrixOp op)
{
    FramePairHold hold(this, other);
    const uint8_t* source = nullptr;
    uint32_t sourceType = 0;
    int rc = otherFramePixels(other, &source, &sourceType);
    if (rc != 0)
        return rc;
    op(pixels.data, type, source, sourceType, pixelCount);
    resetStats();
    return 0;
}

int MpxFrame::addToFrame(const IMpxFrame* other)
{
    return combineWith(other, addToMatrix);
}

int MpxFrame::addToFrameSaturating(const IMpxFrame* other)
{
    return combineWith(other, addToMatrixSaturating);
}

int MpxFrame::substractFromFrame(const IMpxFrame* other)
{
    return combineWith(other, substractFromMatrix);
}

int MpxFrame::multiplyWithFrame(const IMpxFrame* other)
{
    return combineWith(other, static_cast<MatrixOp>(multiplyMatrix));
}

int MpxFrame::divideWithFrame(const IMpxFrame* other)
{
    return combineWith(other, divideMatrix);
}

int MpxFrame::copyDataFromFrame(const IMpxFrame* other)
{
    return combineWith(other, setMatrix);
}

int MpxFrame::multiplyWithValue(double value)
{
    Guard guard(sync);
    if (!(value == 1.0))
        multiplyMatrix(pixels.data, type, value, pixelCount);
    resetStats();
    return 0;
}

int MpxFrame::copyFromFrame(const IMpxFrame* other)
{
    FramePairHold hold(this, other);
    if (!other)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    // Copying a frame onto itself would first delete the items it is about to copy.
    if (other == this)
        return 0;
    IMpxFrame* source = const_cast<IMpxFrame*>(other);
    if (source->width() != frameWidth || source->height() != frameHeight || source->frameType() != type) {
        int rc = init(source->width(), source->height(), source->frameType());
        if (rc != 0)
            return rc;
    }
    int rc = copyDataFromFrame(other);
    if (rc != 0)
        return rc;
    if (const uint8_t* sourceMask = source->maskData()) {
        try {
            mask.assignData(sourceMask, pixelCount);
        } catch (const std::bad_alloc&) {
            return allocFailed(pixelCount, frameWidth, frameHeight, DT_BYTE);
        }
    }
    ignoreMaskedOn = source->isIgnoringMasked();

    StrList names;
    source->metaDataNamesList(&names);
    std::map<std::string, MetaData*> copies;
    try {
        for (uint32_t i = 0; i < names.size(); ++i) {
            const char* itemName = names.get(i);
            IMetaData* item = source->metaData(itemName);
            if (!item)
                continue;
            auto* copy = new MetaData(item);
            auto [it, added] = copies.emplace(itemName, copy);
            if (!added) {
                delete it->second;
                it->second = copy;
            }
        }
    } catch (const std::bad_alloc&) {
        for (auto& entry : copies)
            delete entry.second;
        resetStats();
        return logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory for the metadata of frame %u", dataId);
    }
    removeAllMetaData();
    metaItems = std::move(copies);
    resetStats();
    return 0;
}

IMpxFrame* MpxFrame::duplicateFrame()
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t copyType = 0;
    {
        Guard guard(sync);
        if (!dataMgr)
            return nullptr;
        width = frameWidth;
        height = frameHeight;
        copyType = static_cast<uint8_t>(type);
    }
    // The copy is made without this frame's lock: copyFromFrame takes both locks in their
    // order, and takes the shape again should it have changed in between.
    IMpxFrame* copy = dataMgr->createFrame(width, height, copyType);
    if (!copy)
        return nullptr;
    if (copy->copyFromFrame(this) != 0) {
        copy->destroy();
        return nullptr;
    }
    return copy;
}

// ---- statistics ---------------------------------------------------------------------------

const FrameStats& MpxFrame::checkAndGetStats(const Region* region, bool median)
{
    Guard guard(sync);
    if (!region) {
        if (!frameStats.valid || (median && !frameStats.medianValid)) {
            frameStats.region = Region{0, 0, static_cast<int32_t>(frameWidth), static_cast<int32_t>(frameHeight)};
            calculateStats(frameStats, median);
        }
        return frameStats;
    }
    if (!regionStats.valid || !sameRegion(regionStats.region, *region) || (median && !regionStats.medianValid)) {
        regionStats.region = *region;
        calculateStats(regionStats, median);
    }
    return regionStats;
}

void MpxFrame::calculateStats(FrameStats& stats, bool median)
{
    Guard guard(sync);
    bool done = false;
    forFrameType(type, [&]<typename T>() {
        if (pixels.size >= uint64_t(pixelCount) * sizeof(T)) {
            calculateStatsTyped<T>(stats, median);
            done = true;
        }
    });
    if (done)
        return;
    // No typed pixels: an empty selection.
    const Region kept = stats.region;
    stats = FrameStats();
    stats.region = kept;
    stats.mean = std::numeric_limits<double>::quiet_NaN();
    stats.stdDev = std::numeric_limits<double>::quiet_NaN();
    stats.valid = true;
    stats.medianValid = median;
}

template <typename T>
void MpxFrame::calculateStatsTyped(FrameStats& stats, bool median)
{
    const Region kept = stats.region;
    stats = FrameStats();
    stats.region = kept;

    const T* values = reinterpret_cast<const T*>(pixels.data);
    const uint8_t* maskBytes = activeMask();
    const Region whole{0, 0, static_cast<int32_t>(frameWidth), static_cast<int32_t>(frameHeight)};
    const Region* selection = sameRegion(stats.region, whole) ? nullptr : &stats.region;

    StatLanes lanes;
    forEachSegment(pixelCount, frameWidth, frameHeight, selection, [&](uint64_t offset, uint64_t length) {
        accumulate(values + offset, maskBytes ? maskBytes + offset : nullptr, length, lanes);
    });

    double sum = 0, squares = 0, nonZero = 0;
    double minimum = 1e300, maximum = -1e300, minimumNonZero = 1e300;
    for (int k = 0; k < StatLanes::kLanes; ++k) {
        sum += lanes.sum[k];
        squares += lanes.squares[k];
        nonZero += lanes.nonZero[k];
        minimum = std::min(minimum, lanes.minimum[k]);
        maximum = std::max(maximum, lanes.maximum[k]);
        minimumNonZero = std::min(minimumNonZero, lanes.minimumNonZero[k]);
    }
    if (minimumNonZero == 1e300)
        minimumNonZero = 0;
    if (minimum == 1e300)
        minimum = 0;
    if (maximum == -1e300)
        maximum = 0;

    const double count = lanes.count;
    stats.sum = sum;
    stats.nonZeroCount = nonZero;
    stats.minimum = minimum;
    stats.maximum = maximum;
    stats.minimumNonZero = minimumNonZero;
    stats.count = count;
    stats.mean = sum / count;
    double variance = squares / count - stats.mean * stats.mean;
    // Rounding can leave a tiny negative variance for a constant frame; its deviation is 0.
    if (variance < 0)
        variance = 0;
    stats.stdDev = std::sqrt(variance);
    stats.valid = true;

    if (!median)
        return;
    if (minimum == 0 && maximum == 0) {
        stats.median = 0;
    } else {
        T low = boundFromDouble<T>(minimum);
        T high = boundFromDouble<T>(maximum);
        if constexpr (std::is_same_v<T, uint64_t>) {
            // Above 2^53 the double bounds are rounded; take the exact ones.
            bool first = true;
            forEachSegment(pixelCount, frameWidth, frameHeight, selection, [&](uint64_t offset, uint64_t length) {
                for (uint64_t i = offset; i < offset + length; ++i) {
                    if (maskBytes && !maskBytes[i])
                        continue;
                    if (first || values[i] < low)
                        low = values[i];
                    if (first || values[i] > high)
                        high = values[i];
                    first = false;
                }
            });
        }
        stats.median = static_cast<double>(
            getMedianTorben<T>(values, pixelCount, static_cast<uint64_t>(count), low, high, maskBytes, selection));
    }
    stats.medianValid = true;
}

template <typename T>
T MpxFrame::getMedianTorben(const T* values, uint64_t count, uint64_t counted, T low, T high, const uint8_t* maskBytes,
                            const Region* region)
{
    if (low == high)
        return low;
    const uint64_t half = (counted + 1) / 2;
    T guess = low;
    TorbenPass<T> pass{0, 0, low, high};
    // Each step moves a bound onto a pixel value strictly inside the range, so the loop
    // ends; the cap only stops values that compare unordered (NaN) from spinning.
    for (int steps = 0; low != high && steps < 4096; ++steps) {
        guess = midpoint(low, high);
        pass = TorbenPass<T>{0, 0, low, high};
        forEachSegment(count, frameWidth, frameHeight, region, [&](uint64_t offset, uint64_t length) {
            torbenSegment(values + offset, maskBytes ? maskBytes + offset : nullptr, length, guess, pass);
        });
        if (pass.less <= half && pass.greater <= half)
            break;
        if (pass.greater < pass.less)
            high = pass.maxLess;
        else
            low = pass.minGreater;
    }
    const uint64_t equal = counted - std::min(counted, pass.less + pass.greater);
    if (pass.less >= half)
        return pass.maxLess;
    if (pass.less + equal >= half)
        return guess;
    return pass.minGreater;
}

double MpxFrame::max(const Region* region)
{
    return checkAndGetStats(region, false).maximum;
}

double MpxFrame::min(const Region* region)
{
    return checkAndGetStats(region, false).minimum;
}

double MpxFrame::minNonZero(const Region* region)
{
    return checkAndGetStats(region, false).minimumNonZero;
}

double MpxFrame::mean(const Region* region)
{
    return checkAndGetStats(region, false).mean;
}

double MpxFrame::sum(const Region* region)
{
    return checkAndGetStats(region, false).sum;
}

double MpxFrame::stdDev(const Region* region)
{
    return checkAndGetStats(region, false).stdDev;
}

double MpxFrame::median(const Region* region)
{
    return checkAndGetStats(region, true).median;
}

uint32_t MpxFrame::nonZeroCount(const Region* region)
{
    return static_cast<uint32_t>(checkAndGetStats(region, false).nonZeroCount);
}

uint32_t MpxFrame::nonMaskedCount(const Region* region)
{
    Guard guard(sync);
    if (mask.size() == 0)
        return static_cast<uint32_t>(
            logError(ZV_ERR_NOT_SUPPORTED, "Cannot get non masked pixel count - mask matrix was not set"));
    return static_cast<uint32_t>(checkAndGetStats(region, false).count);
}

uint32_t MpxFrame::aboveValueCount(double value, const Region* region)
{
    Guard guard(sync);
    uint64_t above = 0;
    forFrameType(type, [&]<typename T>() {
        const uint64_t complete = std::min<uint64_t>(pixelCount, pixels.size / sizeof(T));
        if (complete < pixelCount)
            return;
        const T* values = reinterpret_cast<const T*>(pixels.data);
        forEachSegment(pixelCount, frameWidth, frameHeight, region, [&](uint64_t offset, uint64_t length) {
            for (uint64_t i = offset; i < offset + length; ++i)
                above += static_cast<double>(values[i]) > value;
        });
    });
    return static_cast<uint32_t>(above);
}

// ---- histogram and fractile ---------------------------------------------------------------

int MpxFrame::calcHistogram(double minimum, double maximum, uint32_t bins, const Region& region)
{
    Guard guard(sync);
    // bins + 1 counters: a count whose +1 wraps would allocate nothing and write past it.
    if (bins == 0 || bins == std::numeric_limits<uint32_t>::max()) {
        logError(ZV_ERR_INVALID_ARG, "Invalid histogram bin count (%u)", bins);
        return -1;
    }
    if (isEmpty() || !frameTypeSize(type) || region.x < 0 || region.y < 0 ||
        int64_t(region.x) + region.w > int64_t(frameWidth) || int64_t(region.y) + region.h > int64_t(frameHeight))
        return -1;
    hist.reset();
    try {
        hist.counters.resize(uint64_t(bins) + 1);
    } catch (const std::bad_alloc&) {
        hist.reset();
        logError(ZV_ERR_NO_MEMORY, "Cannot allocate memory (%llu bytes) for a histogram of %u bins",
                 static_cast<unsigned long long>((uint64_t(bins) + 1) * sizeof(double)), bins);
        return -1;
    }
    std::fill_n(hist.counters.data, hist.counters.size, 0.0);
    hist.region = region;
    hist.minimum = minimum;
    hist.maximum = maximum;
    hist.bins = bins;
    hist.total = 0;
    if (bins < 2)
        return 0;
    const double binWidth = (maximum - minimum) / (bins - 1);
    if (!(binWidth > 0))
        return 0;
    forFrameType(type, [&]<typename T>() {
        if (pixels.size >= uint64_t(pixelCount) * sizeof(T))
            calcHistogramTyped<T>(region, binWidth);
    });
    return 0;
}

template <typename T>
void MpxFrame::calcHistogramTyped(const Region& region, double binWidth)
{
    const T* values = reinterpret_cast<const T*>(pixels.data);
    const uint8_t* maskBytes = activeMask();
    const HistogramRange range{hist.minimum, hist.maximum, binWidth, hist.bins};
    double* counters = hist.counters.data;
    uint64_t counted = 0;
    uint64_t selected = 0;
    forEachSegment(pixelCount, frameWidth, frameHeight, &region, [&](uint64_t, uint64_t length) { selected += length; });

    // Counter tables cost their clearing and summing; they pay off where the pixels outnumber
    // the counters.
    std::vector<uint32_t> tables;
    const uint64_t stride = uint64_t(hist.bins) + 2;
    if (hist.bins <= kHistTableMaxBins && stride * kHistTables <= selected) {
        try {
            tables.assign(stride * kHistTables, 0);
        } catch (const std::bad_alloc&) {
            tables.clear();
        }
    }
    if (tables.empty()) {
        forEachSegment(pixelCount, frameWidth, frameHeight, &region, [&](uint64_t offset, uint64_t length) {
            for (uint64_t i = offset; i < offset + length; ++i) {
                if (maskBytes && !maskBytes[i])
                    continue;
                ++counted;
                const uint64_t bin = range.counterOf(asDouble(values[i]));
                if (bin <= range.lastCounter)
                    counters[bin] += 1;
            }
        });
        hist.total = static_cast<double>(counted);
        return;
    }

    uint32_t* table = tables.data();
    const uint32_t outside = hist.bins + 1;
    alignas(64) uint32_t bins[kHistBlock];
    forEachSegment(pixelCount, frameWidth, frameHeight, &region, [&](uint64_t offset, uint64_t length) {
        for (uint64_t at = offset; at < offset + length; at += kHistBlock) {
            const uint64_t n = std::min<uint64_t>(kHistBlock, offset + length - at);
            binBlock(values + at, maskBytes ? maskBytes + at : nullptr, n, range, outside, bins, &counted);
            uint64_t j = 0;
            for (; j + kHistTables <= n; j += kHistTables)
                for (int k = 0; k < kHistTables; ++k)
                    ++table[uint64_t(k) * stride + bins[j + k]];
            for (; j < n; ++j)
                ++table[bins[j]];
        }
    });
    for (uint64_t b = 0; b <= range.lastCounter; ++b) {
        uint64_t sum = 0;
        for (int k = 0; k < kHistTables; ++k)
            sum += table[uint64_t(k) * stride + b];
        counters[b] = static_cast<double>(sum);
    }
    hist.total = static_cast<double>(counted);
}

void MpxFrame::histogram(double minimum, double maximum, int32_t bins, double* counts, const Region* region)
{
    Guard guard(sync);
    if (bins < 1 || !counts) {
        logError(ZV_ERR_INVALID_ARG, "Invalid histogram bin count (%d)", bins);
        return;
    }
    const Region whole{0, 0, static_cast<int32_t>(frameWidth), static_cast<int32_t>(frameHeight)};
    // Only a histogram computed now for this request may fill the caller's array: an older
    // record can hold fewer counters than the array has room for.
    if (calcHistogram(minimum, maximum, static_cast<uint32_t>(bins), region ? *region : whole) != 0 ||
        hist.counters.size < uint64_t(bins)) {
        std::fill_n(counts, bins, 0.0);
        return;
    }
    std::copy_n(hist.counters.data, bins, counts);
}

double MpxFrame::fractile(double fraction, uint32_t bins, const Region* region)
{
    Guard guard(sync);
    if (fraction >= 1)
        return max(nullptr);
    if (fraction <= 0)
        return min(nullptr);
    const double low = min(nullptr);
    const double high = max(nullptr);
    const Region whole{0, 0, static_cast<int32_t>(frameWidth), static_cast<int32_t>(frameHeight)};
    if (calcHistogram(low, high, bins, region ? *region : whole) != 0 || hist.counters.size == 0)
        return low;
    const uint64_t n = hist.counters.size;
    const double step = (high - low) / bins;
    const double total = hist.total;
    const double* c = hist.counters.data;
    // No pixel counted: nothing lies anywhere; report the bottom of the range.
    if (!(total > 0))
        return low;

    uint64_t index = 0;
    if (fraction <= 0.5) {
        const double t = total * fraction;
        if (t > 0) {
            double running = 0;
            uint64_t k = 0;
            while (k < n) {
                running += c[k];
                ++k;
                if (running >= t)
                    break;
            }
            const double before = running - c[k - 1];
            index = (running - t > t - before) ? k - 1 : k;
        }
    } else {
        const double t = total * (1 - fraction);
        if (!(t > 0)) {
            index = n;
        } else {
            double running = 0;
            bool found = false;
            uint64_t j = n;
            while (j > 0) {
                --j;
                running += c[j];
                if (running >= t) {
                    found = true;
                    break;
                }
            }
            if (!found)
                index = 0;
            else
                index = (j < n - 1 && running - t > t - (running - c[j])) ? j + 1 : j;
        }
    }
    return low + step * static_cast<double>(index);
}

} // namespace zv
