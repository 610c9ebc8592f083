// Statistics of a measurement frame: one pass for minimum, maximum, sums and counts, Torben's
// method for the median (no copy, no sort: each pass halves the value range), histograms and
// fractiles from a sorted sample of about 4000 values.
#include <algorithm>
#include <climits>
#include <cmath>

#include "mframe.h"
#include "torbenmedian.h"

namespace PluginAssaykit {

namespace {

// The elements of a region as runs of consecutive indices: the whole array, or the rows of a
// rectangle clipped to the frame and to the values held.
template <typename Fn>
void forEachRun(const double* values, uint64_t count, int width, int height, const QRect& rect, bool whole, Fn fn)
{
    if (whole) {
        if (count)
            fn(values, count);
        return;
    }
    if (width <= 0 || height <= 0)
        return;
    const int64_t x0 = std::max(rect.left(), 0), x1 = std::min(rect.right(), width - 1);
    const int64_t y0 = std::max(rect.top(), 0), y1 = std::min(rect.bottom(), height - 1);
    if (x0 > x1)
        return;
    for (int64_t y = y0; y <= y1; ++y) {
        // With width 10, columns 2 to 4 and y = 3 the run starts at 32 and has 3 elements; if only
        // 34 values are held, n is cut to 2.
        const uint64_t from = uint64_t(y * width + x0);
        // Rows come in rising order, so once one starts past the values held the later ones do
        // too.
        if (from >= count)
            return;
        const uint64_t n = std::min<uint64_t>(uint64_t(x1 - x0 + 1), count - from);
        fn(values + from, n);
    }
}

// NaN last, so that sorting never meets an inconsistent order.
bool descending(double a, double b)
{
    // This test comes first so that two NaNs compare false both ways, as std::sort's strict
    // ordering requires. 1, NaN, 3 sorts to 3, 1, NaN.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a > b;
}

} // namespace

// To be called after the values change: the results below are caches that would otherwise describe
// the old ones. Each rect survives the reset but its valid flag does not, so the next query
// computes anew.
void MFrame::clearStats()
{
    for (FrameStats* s : {mStats, mRectStats}) {
        const QRect keep = s->rect;
        *s = FrameStats();
        s->rect = keep;
    }
    mFractiles->samples = QList<double>();
    mFractiles->rect = QRect();
    mHistogram->bins.release();
    mHistogram->rect = QRect();
    mHistogram->minimum = 0;
    mHistogram->maximum = 0;
    mHistogram->binCount = 0;
}

// Answers from the cache and computes when it does not fit the request. An invalid rectangle means
// the whole frame, kept in mStats; mRectStats holds one rectangle, so queries that alternate
// between two compute each time. A median asked for later repeats the full pass. The result is a
// copy, usable after the hold is gone.
FrameStats MFrame::checkAndGetStats(const QRect& rect, bool needMedian)
{
    SyncHold hold(mSync);
    if (!rect.isValid()) {
        if (!mStats->valid || (needMedian && !mStats->medianValid))
            calculateStats(mStats, needMedian);
        return *mStats;
    }
    if (!mRectStats->valid || mRectStats->rect != rect || (needMedian && !mRectStats->medianValid)) {
        // calculateStats takes its region from stats->rect, so the rectangle must be stored before
        // the call.
        mRectStats->rect = rect;
        calculateStats(mRectStats, needMedian);
    }
    return *mRectStats;
}

void MFrame::calculateStats(FrameStats* stats, bool withMedian)
{
    const QRect rect = stats->rect;
    *stats = FrameStats();
    stats->rect = rect;
    const bool whole = !rect.isValid() || rect == QRect(0, 0, mWidth, mHeight);
    // The extremes start at 1e300 and -1e300 as marks for "none seen"; a mark still standing after
    // the pass becomes 0 below.
    double sum = 0, squares = 0, min = 1e300, minNonZero = 1e300, max = -1e300;
    uint64_t nonZero = 0, count = 0;
    forEachRun(mValues.data, usable(), mWidth, mHeight, rect, whole, [&](const double* p, uint64_t n) {
        // Plain comparisons: a NaN adds to the sums and counts as non-zero but never becomes
        // an extreme. The sums live in locals over a run: through the captured references
        // every value would be stored and loaded again (they might alias the values).
        double s = sum, q = squares, lo = min, loNonZero = minNonZero, hi = max;
        uint64_t nz = nonZero;
        for (uint64_t i = 0; i < n; ++i) {
            const double v = p[i];
            s += v;
            q += v * v;
            nz += v != 0.0;
            if (v > hi)
                hi = v;
            if (v < lo)
                lo = v;
            // Without a branch on zero: frames are full of zeros in no order, and a
            // mispredicted jump per value costs more than the whole pass otherwise.
            const double nonZeroValue = v != 0.0 ? v : 1e300;
            if (nonZeroValue < loNonZero)
                loNonZero = nonZeroValue;
        }
        sum = s;
        squares = q;
        min = lo;
        minNonZero = loNonZero;
        max = hi;
        nonZero = nz;
        count += n;
    });
    stats->min = min == 1e300 ? 0.0 : min;
    stats->minNonZero = minNonZero == 1e300 ? 0.0 : minNonZero;
    stats->max = max == -1e300 ? 0.0 : max;
    stats->sum = sum;
    stats->nonZeroCount = double(nonZero);
    stats->count = double(count);
    stats->mean = sum / double(count);
    // The mean of the squares minus the square of the mean: 1, 2, 3 give 14/3 - 4 = 0.667 and a
    // deviation of 0.816. With no values both mean and deviation come from 0/0 and are NaN.
    const double variance = squares / double(count) - stats->mean * stats->mean;
    // Rounding can take the difference of two nearly equal sums below 0.
    stats->stdDev = std::sqrt(variance < 0 ? 0.0 : variance);
    stats->valid = true;
    if (withMedian) {
        QRect region = rect;
        // The search runs between min and max, so the pass above must be finished first. When both
        // are 0 it is skipped and the median is 0.
        stats->median = stats->min == 0 && stats->max == 0
                            ? 0.0
                            : getMedianTorben(mValues.data, usable(), count, stats->min, stats->max, region);
        stats->medianValid = true;
    }
}

// regionCount must equal the number of elements the runs visit, since the median's rank depends on
// it; calculateStats passes the count from its own pass. count is the length of the whole array
// and only limits the runs.
double MFrame::getMedianTorben(const double* values, uint64_t count, uint64_t regionCount, double min, double max,
                               QRect& region)
{
    const bool whole = !region.isValid() || region == QRect(0, 0, mWidth, mHeight);
    return torbenMedian<double>(regionCount, min, max, [&](auto&& fn) {
        forEachRun(values, count, mWidth, mHeight, region, whole, fn);
    });
}

// The getters without an argument pass an invalid rectangle, which checkAndGetStats takes as the
// whole frame. Several getters called in a row for one region share one pass over the values.
double MFrame::max()
{
    return max(QRect());
}
double MFrame::max(const QRect& rect)
{
    return checkAndGetStats(rect, false).max;
}
double MFrame::min()
{
    return min(QRect());
}
double MFrame::min(const QRect& rect)
{
    return checkAndGetStats(rect, false).min;
}
double MFrame::minNonZero()
{
    return minNonZero(QRect());
}
double MFrame::minNonZero(const QRect& rect)
{
    return checkAndGetStats(rect, false).minNonZero;
}
double MFrame::mean()
{
    return mean(QRect());
}
double MFrame::mean(const QRect& rect)
{
    return checkAndGetStats(rect, false).mean;
}
double MFrame::sum()
{
    return sum(QRect());
}
double MFrame::sum(const QRect& rect)
{
    return checkAndGetStats(rect, false).sum;
}
double MFrame::stdDev()
{
    return stdDev(QRect());
}
double MFrame::stdDev(const QRect& rect)
{
    return checkAndGetStats(rect, false).stdDev;
}
double MFrame::median()
{
    return median(QRect());
}
double MFrame::median(const QRect& rect)
{
    return checkAndGetStats(rect, true).median;
}
int MFrame::nonZeroCount()
{
    return nonZeroCount(QRect());
}
int MFrame::nonZeroCount(const QRect& rect)
{
    return int(checkAndGetStats(rect, false).nonZeroCount);
}

// Counted anew at each call, not cached. The comparison is strict, so a value equal to the
// threshold is not counted, nor is a NaN.
int MFrame::aboveValueCount(double threshold)
{
    const uint64_t n = usable();
    int64_t above = 0;
    for (uint64_t i = 0; i < n; ++i)
        above += mValues.data[i] > threshold;
    return int(std::min<int64_t>(above, INT_MAX));
}

// Unlike in checkAndGetStats, an invalid rectangle does not stand for the whole frame here.
int MFrame::aboveValueCount(double threshold, const QRect& rect)
{
    // An invalid rectangle contains no pixel.
    if (!rect.isValid())
        return 0;
    int64_t above = 0;
    forEachRun(mValues.data, usable(), mWidth, mHeight, rect, false, [&](const double* p, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i)
            above += p[i] > threshold;
    });
    return int(std::min<int64_t>(above, INT_MAX));
}

void MFrame::histogram(double min, double max, int binCount, double* out, const QRect& rect)
{
    if (binCount < 1 || !out)
        return;
    SyncHold hold(mSync);
    const QRect region = rect.isValid() ? rect : QRect(0, 0, mWidth, mHeight);
    calcHistogram(min, max, binCount, region);
    // calcHistogram can leave no bins when there are no values or no memory; the output is then
    // zeros. The spare bin at the end is not copied.
    if (mHistogram->bins.size >= uint64_t(binCount))
        std::copy(mHistogram->bins.data, mHistogram->bins.data + binCount, out);
    else
        std::fill(out, out + binCount, 0.0);
}

void MFrame::calcHistogram(double min, double max, int binCount, const QRect& rect)
{
    HistogramData& h = *mHistogram;
    if (h.rect == rect && h.minimum == min && h.maximum == max && h.binCount == binCount)
        return;
    if (usable() == 0 || binCount < 1)
        return;
    try {
        h.bins.resize(uint64_t(binCount) + 1);
    } catch (const std::bad_alloc&) {
        h.bins.release();
        return;
    }
    std::fill(h.bins.data, h.bins.data + h.bins.size, 0.0);
    h.rect = rect;
    h.minimum = min;
    h.maximum = max;
    h.binCount = binCount;
    // Written as a negation so that a NaN limit stops here too; the bins stay 0.
    if (!(max > min))
        return;
    // Divided by binCount - 1 so that max itself falls into the last bin: 0 to 10 in 11 bins gives
    // step 1, 3.7 goes to bin 3 and 10 to bin 10.
    const double step = (max - min) / double(binCount - 1);
    double* bins = h.bins.data;
    forEachRun(mValues.data, usable(), mWidth, mHeight, rect, false, [&](const double* p, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            const double v = p[i];
            if (!(v >= min && v <= max))
                continue; // NaN too
            // With one bin the step is infinite and every value lands in bin 0; rounding
            // never takes the top value past the spare bin.
            const double at = binCount == 1 ? 0.0 : std::trunc((v - min) / step);
            bins[std::min<uint64_t>(uint64_t(at), uint64_t(binCount))] += 1;
        }
    });
}

void MFrame::calculateFractileData(int sampleCount, const QRect& rect)
{
    FractileData& f = *mFractiles;
    f.samples = QList<double>();
    f.rect = rect;
    if (sampleCount < 1)
        return;
    f.samples.reserve(sampleCount);
    const uint64_t count = usable();
    if (!rect.isValid()) {
        // The integer division makes sampleCount a rough target: 10000 values with 4000 asked for
        // give step 2 and 5000 samples, and fewer than 8000 values are all taken.
        const uint64_t step = std::max<uint64_t>(count / uint64_t(sampleCount), 1);
        for (uint64_t i = 0; i < count; i += step)
            f.samples.append(mValues.data[i]);
    } else {
        const int64_t area = (int64_t(rect.bottom()) - rect.top() + 1) * (int64_t(rect.right()) - rect.left() + 1);
        const int64_t step = std::max<int64_t>(area / sampleCount, 1);
        const int64_t yEnd = std::min<int64_t>(rect.bottom(), int64_t(mHeight) - 1);
        const int64_t xEnd = std::min<int64_t>(rect.right(), int64_t(mWidth) - 1);
        for (int64_t y = rect.top(); y <= yEnd; y += step) {
            if (y < 0)
                continue;
            for (int64_t x = rect.left(); x <= xEnd; x += step) {
                const int64_t i = y * mWidth + x;
                // Neither y nor x is negative once this test passes, so the cast index is sound;
                // positions past the values held are skipped.
                if (x >= 0 && uint64_t(i) < count)
                    f.samples.append(mValues.data[i]);
            }
        }
    }
    std::sort(f.samples.begin(), f.samples.end(), descending);
}

// Index 0 holds the largest sample, so fraction 0 gives the top of the samples and 1 the bottom.
// With samples 9, 7, 4, 1, fraction 0.5 gives trunc(2.5) = 2, thus 4.
double MFrame::fractile(double fraction, const QRect& rect)
{
    SyncHold hold(mSync);
    if (mFractiles->samples.isEmpty() || mFractiles->rect != rect)
        calculateFractileData(4000, rect);
    const QList<double>& s = mFractiles->samples;
    const int64_t n = s.size();
    if (n == 0)
        return 0.0;
    // Fraction 1 asks for index n: the smallest sample is the sound answer, not 0.
    const double at = std::trunc(double(n) * (std::isnan(fraction) ? 0.0 : fraction) + 0.5);
    // Compared as a double before the cast, so an infinite or huge fraction stays in range.
    const int64_t index = at <= 0 ? 0 : at >= double(n - 1) ? n - 1 : int64_t(at);
    return s[index];
}

// first counts from the largest sample and second from the smallest, so the pair normally runs
// from high to low. With 101 samples and 0.01 for both, the ends are s[1] and s[99].
std::pair<double, double> MFrame::fractileRange(double first, double second, const QRect& rect)
{
    SyncHold hold(mSync);
    if (mFractiles->samples.isEmpty() || mFractiles->rect != rect)
        calculateFractileData(4000, rect);
    const QList<double>& s = mFractiles->samples;
    const int64_t n = s.size();
    if (n == 0)
        return {0.0, 1.0};
    auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    first = clamp01(first);
    second = clamp01(second);
    int64_t i = int64_t(std::trunc(first * double(n - 1) + 0.5));
    int64_t j = int64_t(std::trunc((1.0 - second) * double(n - 1) + 0.5));
    i = std::clamp<int64_t>(i, 0, n - 1);
    j = std::clamp<int64_t>(j, 0, n - 1);
    double a = s[i], b = s[j];
    if (a == b && i < j) {
        // Moves the ends outwards step by step while the two samples are equal and there is room:
        // for 9, 8, 5, 5, 5, 5, 1 with i = 2 and j = 4 the next round reads s[1] = 8 and s[5] = 5
        // and stops.
        for (;;) {
            a = s[i];
            b = s[j];
            if (a != b)
                break;
            j = std::min(j + 1, n - 1);
            const int64_t iFloor = std::max<int64_t>(i, 1);
            if ((j == n - 1 && iFloor == 1) || iFloor > j)
                break;
            i = iFloor - 1;
        }
    }
    // A flat sample still gives two different ends: all 7 gives 7 and 8.
    if (a == b)
        b = a + 1;
    return {a, b};
}

} // namespace PluginAssaykit
