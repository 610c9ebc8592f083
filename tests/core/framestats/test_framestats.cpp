/*
 * Checks the statistics, histograms, pixel arithmetic, copying and type conversion of MpxFrame
 * against values worked out by hand or by a second computation. frameOf() builds a frame of a
 * chosen pixel type from a list of values, and pixels() reads it back in the same type. Statistics
 * are asked for repeatedly around changes of data, mask and region, because an answer kept from
 * before a change would be wrong. formulaCounts() is the reference for the edge-case histograms,
 * and setMatrix() into a separate buffer the one for type changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "data/mpxframe.h"
#include "databuff.h"
#include "datamgr.h"
#include "logcapture.h"
#include "matrixmath.h"
#include "zverrors.h"

using zv::MpxFrame;
using zv::Region;

namespace {

// Frames are released through destroy() rather than delete, which lets unique_ptr own one.
struct Destroyer {
    void operator()(zv::IMpxFrame* frame) const
    {
        if (frame)
            frame->destroy();
    }
};
using FramePtr = std::unique_ptr<MpxFrame, Destroyer>;

// Maps an element type to the frame type code. A type other than the first three counts as double,
// so use it with int16_t, uint32_t, uint64_t or double only.
template <typename T>
constexpr uint8_t typeOf()
{
    if constexpr (std::is_same_v<T, int16_t>)
        return ZV_FRAMETYPE_I16;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return ZV_FRAMETYPE_U32;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return ZV_FRAMETYPE_U64;
    else
        return ZV_FRAMETYPE_DOUBLE;
}

// Builds a frame whose pixels are the given values, row by row. init() fixes the size and type
// before setData() fills them, and setData() takes a byte count: three uint32_t values are 12
// bytes.
template <typename T>
FramePtr frameOf(uint32_t width, uint32_t height, const std::vector<T>& values)
{
    FramePtr frame(new MpxFrame(77));
    EXPECT_EQ(frame->init(width, height, typeOf<T>()), 0);
    EXPECT_EQ(values.size(), size_t(width) * height);
    EXPECT_EQ(frame->setData(values.data(), values.size() * sizeof(T)), 0);
    return frame;
}

// Copies the raw data out as T, which must be the frame's current type because the bytes are only
// reinterpreted. A frame without data gives an empty vector.
template <typename T>
std::vector<T> pixels(MpxFrame* frame)
{
    const T* p = reinterpret_cast<const T*>(frame->rawData());
    return p ? std::vector<T>(p, p + frame->size()) : std::vector<T>();
}

} // namespace

TEST(FrameStats, WholeFrameRecordAgainstHandValues)
{
    struct Expect {
        const char* what;
        FramePtr frame;
        double min, minNonZero, max, mean, sum, stdDev, median;
        uint32_t nonZero;
    };
    // For 0, 0, 7 the mean square is 49/3 and the squared mean 49/9; their difference is the
    // variance. For the u64 row the squared deviations from 20 are 400, 100, 100, 0 and 400, so
    // the variance is 1000 / 5 = 200. minNonZero is the lowest value other than zero, negative
    // ones included, and is 0 when there is none.
    Expect cases[] = {
        {"3, 5", frameOf<uint32_t>(2, 1, {3, 5}), 3, 3, 5, 4, 8, 1, 3, 2},
        {"0, 0, 7", frameOf<uint32_t>(3, 1, {0, 0, 7}), 0, 7, 7, 7.0 / 3, 7, std::sqrt(49.0 / 3 - 49.0 / 9), 0, 1},
        {"zeros", frameOf<double>(2, 2, {0, 0, 0, 0}), 0, 0, 0, 0, 0, 0, 0, 0},
        // Population deviation: divisor 4. Lower middle of 1 2 3 4 is 2.
        {"4 1 3 2 i16", frameOf<int16_t>(2, 2, {4, 1, 3, 2}), 1, 1, 4, 2.5, 10, std::sqrt(1.25), 2, 4},
        {"negatives i16", frameOf<int16_t>(3, 1, {-5, -1, -3}), -5, -5, -1, -3, -9, std::sqrt(8.0 / 3), -3, 3},
        {"doubles", frameOf<double>(2, 2, {0.5, -1.5, 2.25, 10}), -1.5, -1.5, 10, 11.25 / 4, 11.25,
         std::sqrt((0.25 + 2.25 + 5.0625 + 100) / 4 - (11.25 / 4) * (11.25 / 4)), 0.5, 4},
        {"u64", frameOf<uint64_t>(5, 1, {40, 10, 30, 20, 0}), 0, 10, 40, 20, 100, std::sqrt(200.0), 20, 4},
        // The squares are taken in floating point and cannot overflow.
        {"u32 extremes", frameOf<uint32_t>(2, 1, {4294967295u, 0}), 0, 4294967295.0, 4294967295.0, 2147483647.5,
         4294967295.0, 2147483647.5, 0, 1},
    };
    for (Expect& c : cases) {
        MpxFrame* f = c.frame.get();
        EXPECT_DOUBLE_EQ(f->min(), c.min) << c.what;
        EXPECT_DOUBLE_EQ(f->minNonZero(), c.minNonZero) << c.what;
        EXPECT_DOUBLE_EQ(f->max(), c.max) << c.what;
        EXPECT_DOUBLE_EQ(f->mean(), c.mean) << c.what;
        EXPECT_DOUBLE_EQ(f->sum(), c.sum) << c.what;
        // The tolerance grows with the expected value: 1e-9 near zero, but about 2 for the
        // deviation of 2147483647.5.
        EXPECT_NEAR(f->stdDev(), c.stdDev, 1e-9 * (1 + c.stdDev)) << c.what;
        EXPECT_DOUBLE_EQ(f->median(), c.median) << c.what;
        EXPECT_EQ(f->nonZeroCount(), c.nonZero) << c.what;
    }
}

TEST(FrameStats, ConstantFrameHasZeroDeviationNotNaN)
{
    // 0.1 has no exact binary form, so the mean square minus the squared mean can round to just
    // below zero, and its square root would then be NaN.
    FramePtr f = frameOf<double>(3, 1, {0.1, 0.1, 0.1});
    EXPECT_EQ(f->stdDev(), 0.0);
}

TEST(FrameStats, EmptySelectionGivesNaNMeanAndZeros)
{
    FramePtr f(new MpxFrame(1));
    // A frame of 0 x 0 pixels is accepted. Mean and deviation have no value there and are NaN,
    // while the maximum and median fall back to 0.
    ASSERT_EQ(f->init(0, 0, ZV_FRAMETYPE_U32), 0);
    EXPECT_TRUE(std::isnan(f->mean()));
    EXPECT_TRUE(std::isnan(f->stdDev()));
    EXPECT_EQ(f->max(), 0.0);
    EXPECT_EQ(f->median(), 0.0);

    FramePtr g = frameOf<uint32_t>(2, 2, {1, 2, 3, 4});
    const Region outside{5, 5, 2, 2};
    EXPECT_TRUE(std::isnan(g->mean(&outside)));
    EXPECT_EQ(g->min(&outside), 0.0);
}

TEST(FrameStats, MedianPicksTheLowerMiddleAcrossTypesAndSizes)
{
    // A deterministic shuffle of 0..n-1 scaled into each type: the lower middle is known.
    for (uint32_t n : {1u, 2u, 7u, 64u, 1001u}) {
        // 7919 is prime and divides none of these sizes, so i * 7919 modulo n takes each value
        // from 0 to n - 1 once.
        std::vector<uint32_t> u(n);
        for (uint32_t i = 0; i < n; ++i)
            u[i] = (i * 7919u) % n;
        // The division is in integers: for n = 64 the result is 63 / 2 = 31, for n = 7 it is 3.
        const double lowerMiddle = (n - 1) / 2;
        EXPECT_EQ(frameOf<uint32_t>(n, 1, u)->median(), lowerMiddle) << n;
        std::vector<double> d(u.begin(), u.end());
        // Scaling by a positive factor and shifting keep the order, so the median is the same step
        // applied to the lower middle.
        for (double& v : d)
            v = v * 0.5 - 3;
        EXPECT_EQ(frameOf<double>(n, 1, d)->median(), lowerMiddle * 0.5 - 3) << n;
        std::vector<int16_t> s(u.begin(), u.end());
        for (int16_t& v : s)
            v = static_cast<int16_t>(v - 500);
        EXPECT_EQ(frameOf<int16_t>(n, 1, s)->median(), lowerMiddle - 500) << n;
        std::vector<uint64_t> l(u.begin(), u.end());
        for (uint64_t& v : l)
            v = v * 1000000007ull;
        EXPECT_EQ(frameOf<uint64_t>(n, 1, l)->median(), lowerMiddle * 1000000007.0) << n;
    }
    // Repeated values.
    EXPECT_EQ(frameOf<uint32_t>(5, 1, {1, 2, 2, 2, 9})->median(), 2.0);
    EXPECT_EQ(frameOf<uint32_t>(4, 1, {5, 5, 5, 1})->median(), 5.0);
}

TEST(FrameStats, MaskCountsOnlyWhileIgnoringMasked)
{
    FramePtr f = frameOf<uint32_t>(2, 2, {1, 2, 3, 100});
    logcapture::clear();
    EXPECT_EQ(f->nonMaskedCount(), static_cast<uint32_t>(ZV_ERR_NOT_SUPPORTED));
    // The error code comes back through an unsigned count: -1026 wraps to 4294967296 - 1026 =
    // 4294966270, so a caller has to compare with the cast code.
    EXPECT_EQ(f->nonMaskedCount(), 4294966270u);
    EXPECT_TRUE(logcapture::has("Cannot get non masked pixel count - mask matrix was not set"));

    const uint8_t mask[4] = {1, 1, 1, 0};
    ASSERT_EQ(f->setMask(mask, 4), 0);
    EXPECT_EQ(f->max(), 100.0);
    EXPECT_EQ(f->nonMaskedCount(), 4u); // ignore-masked is off: the masked pixel counts
    // Switching the flag must drop the statistics already computed, or max() would still answer
    // 100.
    ASSERT_EQ(f->ignoreMasked(true), 0);
    EXPECT_EQ(f->max(), 3.0);
    EXPECT_EQ(f->mean(), 2.0);
    EXPECT_EQ(f->median(), 2.0);
    EXPECT_EQ(f->nonMaskedCount(), 3u);
    const Region lower{0, 1, 2, 1};
    EXPECT_EQ(f->sum(&lower), 3.0);
    EXPECT_EQ(f->nonMaskedCount(&lower), 1u);
    // The mask does not apply to counts above a value.
    EXPECT_EQ(f->aboveValueCount(2.5), 2u);
    ASSERT_EQ(f->ignoreMasked(false), 0);
    EXPECT_EQ(f->max(), 100.0);
}

TEST(FrameStats, RegionRecordIsSeparateAndFollowsTheRequest)
{
    FramePtr f = frameOf<uint32_t>(2, 1, {3, 5});
    // A region is x, y, width, height; this one is the single right-hand pixel.
    const Region right{1, 0, 1, 1};
    EXPECT_EQ(f->min(&right), 5.0);
    EXPECT_EQ(f->max(&right), 5.0);
    EXPECT_EQ(f->mean(&right), 5.0);
    // The whole-frame mean (3 + 5) / 2 must not be replaced by the region's 5 computed just
    // before.
    EXPECT_EQ(f->mean(), 4.0);

    FramePtr g = frameOf<uint32_t>(3, 3, {9, 1, 2, 8, 3, 4, 7, 6, 5});
    const Region block{1, 0, 2, 3}; // 1 2 3 4 6 5
    EXPECT_EQ(g->min(&block), 1.0);
    // The median of a region asked after its minimum is computed, not a stale 0.
    EXPECT_EQ(g->median(&block), 3.0);
    const Region other{0, 0, 1, 3}; // 9 8 7
    // A different region straight after the first needs a fresh computation; the earlier median
    // was 3.
    EXPECT_EQ(g->median(&other), 8.0);
    // A region reaching outside the frame counts only the pixels inside.
    const Region clipped{2, 1, 5, 5}; // 4 5
    EXPECT_EQ(g->sum(&clipped), 9.0);
    EXPECT_EQ(g->aboveValueCount(4, &clipped), 1u);
    // A negative start is cut off as well: of the 2 x 2 block just pixel (0, 0) lies inside.
    const Region negative{-1, -1, 2, 2}; // 9
    EXPECT_EQ(g->max(&negative), 9.0);
}

TEST(FrameStats, ChangesDropTheCache)
{
    FramePtr f = frameOf<uint32_t>(2, 1, {3, 5});
    EXPECT_EQ(f->max(), 5.0);
    // The maximum has been computed by now, so each change below must invalidate it before the
    // next question.
    f->fillWithValue(7);
    EXPECT_EQ(f->max(), 7.0);
    EXPECT_EQ(f->median(), 7.0);
    f->fillWithZeros();
    EXPECT_EQ(f->max(), 0.0);
    EXPECT_EQ(pixels<uint32_t>(f.get()), (std::vector<uint32_t>{0, 0}));

    FramePtr other = frameOf<uint32_t>(2, 1, {1, 10});
    ASSERT_EQ(f->addToFrame(other.get()), 0);
    EXPECT_EQ(f->max(), 10.0);
    ASSERT_EQ(f->multiplyWithValue(3), 0);
    EXPECT_EQ(f->sum(), 33.0);
}

TEST(FrameStats, FillWithValueConvertsToTheFrameType)
{
    FramePtr i = frameOf<int16_t>(2, 1, {0, 0});
    // Conversion truncates toward zero, so -2.9 becomes -2, not -3.
    i->fillWithValue(-2.9);
    EXPECT_EQ(pixels<int16_t>(i.get()), (std::vector<int16_t>{-2, -2}));
    FramePtr u = frameOf<uint64_t>(1, 1, {0});
    u->fillWithValue(12345678901.7);
    EXPECT_EQ(pixels<uint64_t>(u.get()), (std::vector<uint64_t>{12345678901ull}));
    FramePtr d = frameOf<double>(1, 1, {0});
    d->fillWithValue(0.25);
    EXPECT_EQ(pixels<double>(d.get()), (std::vector<double>{0.25}));
}

TEST(FrameStats, AboveValueCount)
{
    FramePtr f = frameOf<uint32_t>(2, 1, {3, 5});
    EXPECT_EQ(f->aboveValueCount(4), 1u);
    EXPECT_EQ(f->aboveValueCount(5), 0u);
    // The threshold must be compared as a signed or floating value; -1 taken as unsigned would
    // exceed both pixels.
    EXPECT_EQ(f->aboveValueCount(-1), 2u);
}

TEST(FrameStats, HistogramBinsTotalsAndRefusals)
{
    FramePtr f = frameOf<uint32_t>(2, 2, {0, 5, 10, 12});
    std::vector<double> counts(11, -1);
    // Bin width is (10 - 0) / (11 - 1) = 1; the pixel of 12 lies above the maximum and is left
    // out.
    f->histogram(0, 10, 11, counts.data());
    EXPECT_EQ(counts, (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

    // Bin k holds [min + k w, min + (k + 1) w) with w = (max - min) / (bins - 1).
    std::vector<double> four(4, -1);
    // The maximum gets the last bin to itself: the first three bins cover 0 to 4, 4 to 8 and 8 to
    // 12, and 12 itself falls in the fourth.
    f->histogram(0, 12, 4, four.data()); // w = 4: 0 | 5 | 10 | 12
    EXPECT_EQ(four, (std::vector<double>{1, 1, 1, 1}));

    const Region top{0, 0, 2, 1};
    f->histogram(0, 12, 4, four.data(), &top);
    EXPECT_EQ(four, (std::vector<double>{1, 1, 0, 0}));

    const uint8_t mask[4] = {1, 0, 1, 1};
    ASSERT_EQ(f->setMask(mask, 4), 0);
    ASSERT_EQ(f->ignoreMasked(true), 0);
    f->histogram(0, 12, 4, four.data());
    EXPECT_EQ(four, (std::vector<double>{1, 0, 1, 1}));

    std::vector<double> one(1, -1);
    f->histogram(0, 10, 1, one.data());
    EXPECT_EQ(one, (std::vector<double>{0}));

    // A region outside the frame computes nothing: the array is zeroed, not filled from an
    // earlier histogram of another size.
    std::vector<double> wide(40, -1);
    const Region outside{1, 1, 2, 2};
    f->histogram(0, 10, 40, wide.data(), &outside);
    EXPECT_EQ(wide, std::vector<double>(40, 0));

    // No bins: nothing to write, and the caller's memory is left alone.
    double sentinel = -7;
    f->histogram(0, 10, 0, &sentinel);
    f->histogram(0, 10, -3, &sentinel);
    EXPECT_EQ(sentinel, -7);
}

// The counts of the histogram's bin formula, written straight from it: bin trunc((v - min) / w)
// for min <= v <= max, w = (max - min) / (bins - 1), all zero with fewer than 2 bins or w not
// above 0. A quotient that reaches the extra counter (number bins) by rounding, or is no number
// (an infinite bound met by a value equal to it), is counted in the total only.
std::vector<double> formulaCounts(const std::vector<double>& values, const std::vector<uint8_t>& mask, double minimum,
                                  double maximum, int bins)
{
    std::vector<double> counts(size_t(bins), 0.0);
    const double w = (maximum - minimum) / (bins - 1);
    // !(w > 0) is also true when w is NaN, which w <= 0 would let through.
    if (bins < 2 || !(w > 0))
        return counts;
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // Written as a negated range check so that NaN pixels, for which each comparison is false,
        // are skipped.
        if ((!mask.empty() && !mask[i]) || !(minimum <= v && v <= maximum))
            continue;
        const double q = (v - minimum) / w;
        // For 0 to infinity, w is infinite: a finite pixel gives q = 0 and lands in bin 0, an
        // infinite one gives NaN, for which the test is false. The test must come before the cast,
        // because converting NaN to an integer is undefined.
        if (q < bins)
            counts[size_t(q)] += 1;
    }
    return counts;
}

TEST(FrameStats, HistogramFollowsTheBinFormulaOnEdgeCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Range {
        double minimum, maximum;
        int bins;
    };
    // Besides plain ranges these cover a zero width (3 to 3), a reversed range, a single bin, NaN
    // and infinite bounds, a range of 1e-310 whose bin width is subnormal, and 5000 bins over 0 to
    // 10.
    const Range ranges[] = {
        {0, 10, 11},    {0, 12, 4},     {-5, 5, 7},     {0.1, 0.7, 7},  {0, 1, 4},        {-1, 1, 2},
        {3, 3, 5},      {5, 3, 5},      {0, 10, 1},     {nan, 10, 5},   {0, nan, 5},      {0, inf, 5},
        {-inf, 0, 5},   {-inf, inf, 5}, {0, 1e-310, 3}, {0, 65535, 2048}, {0, 10, 5000}, {-3e300, 3e300, 9},
    };
    // Values on and beside bin edges, the bounds themselves, both infinities, NaN, signed zero
    // and values far outside every range.
    std::vector<double> base = {0, -0.0, 1, 2, 2.5, 3, 4, 5, 6, 10, 12, 0.1, 0.2, 0.3, 0.7, 1.0 / 3, 2.0 / 3,
                                std::nextafter(10.0, 0.0), std::nextafter(10.0, 20.0), std::nextafter(0.0, -1.0),
                                -1, -5, -4.999, 65535, 65534.5, 1e-310, 5e-311, inf, -inf, nan, 1e300, -1e300,
                                3e300, -3e300, 7, 8, 9, 11, 0.4, 0.6, 0.5, 1e6, -7, 65536};
    // Large frames go through the counter tables, small ones count directly.
    for (uint32_t side : {3u, 7u, 64u}) {
        std::vector<double> values(size_t(side) * side);
        // base has 44 values and 7 shares no factor with 44, so a frame of 49 or more pixels meets
        // each of them; the 3 x 3 frame sees nine.
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = base[(i * 7) % base.size()];
        std::vector<uint8_t> mask(values.size());
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = uint8_t(i % 3 != 1);
        // The same pixels in each frame type, as the type holds them (the integer types
        // truncate; NaN and the infinities become whatever the conversion makes of them).
        std::vector<FramePtr> frames;
        frames.push_back(frameOf<double>(side, side, values));
        // The integer frames start as double and are converted by the frame itself, so
        // out-of-range and non-finite values pass through its own conversion.
        for (uint32_t type : {ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_U64}) {
            frames.push_back(frameOf<double>(side, side, values));
            ASSERT_EQ(frames.back()->setFrameType(type), 0);
        }
        for (auto& f : frames) {
            // The reference has to work from what the frame really stores: 2.5 is held as 2 in an
            // integer frame.
            std::vector<double> held(f->size());
            const uint32_t type = f->frameType();
            for (uint32_t i = 0; i < f->size(); ++i)
                held[i] = type == ZV_FRAMETYPE_I16   ? double(f->dataI16()[i])
                          : type == ZV_FRAMETYPE_U32 ? double(f->dataU32()[i])
                          : type == ZV_FRAMETYPE_U64 ? double(f->dataU64()[i])
                                                     : f->dataDouble()[i];
            // Unmasked comes first, since the mask stays on the frame once it is set.
            for (bool masked : {false, true}) {
                if (masked) {
                    ASSERT_EQ(f->setMask(mask.data(), uint32_t(mask.size())), 0);
                    ASSERT_EQ(f->ignoreMasked(true), 0);
                }
                for (const Range& r : ranges) {
                    std::vector<double> got(size_t(r.bins), -1);
                    f->histogram(r.minimum, r.maximum, r.bins, got.data());
                    EXPECT_EQ(got, formulaCounts(held, masked ? mask : std::vector<uint8_t>(), r.minimum, r.maximum,
                                                 r.bins))
                        << "type " << type << ", " << side << " x " << side << (masked ? " masked" : "")
                        << ", range " << r.minimum << " .. " << r.maximum << " in " << r.bins << " bins";
                }
                // A region: the left half of the rows below the first.
                const Region lower{0, 1, int32_t(side / 2 + 1), int32_t(side - 1)};
                // Pixels and mask bytes are collected in the same row order, so index i means the
                // same pixel in both. For side 7 that is columns 0 to 3 of rows 1 to 6, 24 pixels,
                // matching the region.
                std::vector<double> inRegion;
                std::vector<uint8_t> regionMaskBytes;
                for (uint32_t y = 1; y < side; ++y)
                    for (uint32_t x = 0; x <= side / 2; ++x) {
                        inRegion.push_back(held[y * side + x]);
                        regionMaskBytes.push_back(mask[y * side + x]);
                    }
                std::vector<double> got(11, -1);
                f->histogram(0, 10, 11, got.data(), &lower);
                EXPECT_EQ(got, formulaCounts(inRegion, masked ? regionMaskBytes : std::vector<uint8_t>(), 0, 10, 11))
                    << "type " << type << ", " << side << " x " << side << (masked ? " masked" : "") << ", region";
            }
        }
    }
}

TEST(FrameStats, FractileFromTheHistogram)
{
    std::vector<uint32_t> values(10);
    for (uint32_t i = 0; i < 10; ++i)
        values[i] = i;
    FramePtr f = frameOf<uint32_t>(10, 1, values);
    EXPECT_EQ(f->fractile(1, 100), 9.0);
    EXPECT_EQ(f->fractile(0, 100), 0.0);
    // Nine bins over 0..9: width 9/8, counters 2 1 1 1 1 1 1 1 1 0, step 1.
    EXPECT_EQ(f->fractile(0.5, 9), 4.0);
    // The running totals are 2, 3, 4 and so on: 0.25 of ten pixels, 2.5, is first reached at the
    // second counter, and 0.9, 9 pixels, at the eighth.
    EXPECT_EQ(f->fractile(0.25, 9), 2.0);
    EXPECT_EQ(f->fractile(0.9, 9), 8.0);
    // Bin counts with no room for their extra counter are refused: the bottom of the range.
    EXPECT_EQ(f->fractile(0.5, 0xFFFFFFFFu), 0.0);
    EXPECT_EQ(f->fractile(0.5, 0), 0.0);

    FramePtr flat = frameOf<uint32_t>(2, 1, {6, 6});
    EXPECT_EQ(flat->fractile(0.3, 10), 6.0);
}

TEST(FrameArithmetic, CombinesAcrossTypePairs)
{
    struct Case {
        const char* what;
        int (MpxFrame::*op)(const zv::IMpxFrame*);
        FramePtr target;
        FramePtr other;
        std::vector<double> expected;
    };
    // The result stays in the target's type. Integer targets wrap: 32767 + 1 gives -32768 in 16
    // bits, and 65537 keeps 1. In the u32 minus double row 5.9 is cut to 5 first, and 3 - 5 wraps
    // to 4294967294. Dividing by zero gives 0 for doubles too, not infinity.
    Case cases[] = {
        {"u32 + u32", &MpxFrame::addToFrame, frameOf<uint32_t>(2, 1, {4294967295u, 1}),
         frameOf<uint32_t>(2, 1, {1, 2}), {0, 3}},
        {"i16 + u32 wraps", &MpxFrame::addToFrame, frameOf<int16_t>(2, 1, {32767, 0}),
         frameOf<uint32_t>(2, 1, {1, 65537}), {-32768, 1}},
        {"u32 - double truncates", &MpxFrame::substractFromFrame, frameOf<uint32_t>(2, 1, {3, 10}),
         frameOf<double>(2, 1, {5.9, 2.5}), {4294967294.0, 8}},
        {"double * u64", &MpxFrame::multiplyWithFrame, frameOf<double>(2, 1, {1.5, -2}),
         frameOf<uint64_t>(2, 1, {2, 3}), {3, -6}},
        {"u64 / i16 and zero", &MpxFrame::divideWithFrame, frameOf<uint64_t>(2, 1, {9, 9}),
         frameOf<int16_t>(2, 1, {2, 0}), {4, 0}},
        {"double / double zero", &MpxFrame::divideWithFrame, frameOf<double>(2, 1, {1, 1}),
         frameOf<double>(2, 1, {0, 4}), {0, 0.25}},
        {"i16 from double", &MpxFrame::copyDataFromFrame, frameOf<int16_t>(2, 1, {0, 0}),
         frameOf<double>(2, 1, {-2.9, 7.5}), {-2, 7}},
    };
    for (Case& c : cases) {
        ASSERT_EQ(((*c.target).*c.op)(c.other.get()), 0) << c.what;
        zv::DataBuff<uint8_t> copy;
        // Converting each result to double lets one kind of expected list serve each type; copy
        // owns the memory got points into.
        ASSERT_EQ(c.target->dataCopy(&copy, ZV_FRAMETYPE_DOUBLE), 0);
        const double* got = reinterpret_cast<const double*>(copy.data());
        EXPECT_EQ(std::vector<double>(got, got + 2), c.expected) << c.what;
    }
}

TEST(FrameArithmetic, RefusalsLeaveTheTargetUnchanged)
{
    FramePtr f = frameOf<uint32_t>(2, 1, {3, 5});
    FramePtr wrong = frameOf<uint32_t>(3, 1, {1, 1, 1});
    FramePtr empty(new MpxFrame(2));
    // Two 0 x 0 frames agree in size, so the refusal expected below is for emptiness and not for
    // dimensions.
    ASSERT_EQ(empty->init(0, 0, ZV_FRAMETYPE_U32), 0);
    FramePtr emptyTarget(new MpxFrame(3));
    ASSERT_EQ(emptyTarget->init(0, 0, ZV_FRAMETYPE_U32), 0);
    for (auto op : {&MpxFrame::addToFrame, &MpxFrame::substractFromFrame, &MpxFrame::multiplyWithFrame,
                    &MpxFrame::divideWithFrame, &MpxFrame::copyDataFromFrame}) {
        logcapture::clear();
        EXPECT_EQ(((*f).*op)(nullptr), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), "Frame cannot be NULL.");
        EXPECT_EQ(((*f).*op)(wrong.get()), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(logcapture::last(), "Frame dimensions do not match");
        EXPECT_EQ(((*emptyTarget).*op)(empty.get()), ZV_ERR_EMPTY);
        EXPECT_EQ(pixels<uint32_t>(f.get()), (std::vector<uint32_t>{3, 5}));
    }
    EXPECT_EQ(f->multiplyWithValue(1), 0);
    EXPECT_EQ(pixels<uint32_t>(f.get()), (std::vector<uint32_t>{3, 5}));
    // A NaN product has no integer value; the frame stores 0 for it.
    EXPECT_EQ(f->multiplyWithValue(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(pixels<uint32_t>(f.get()), (std::vector<uint32_t>{0, 0}));
}

TEST(FrameArithmetic, CopyFromFrameTakesShapeMaskFlagAndItems)
{
    FramePtr source = frameOf<double>(2, 2, {1.5, 2, 3, 4});
    const uint8_t mask[4] = {1, 0, 1, 1};
    ASSERT_EQ(source->setMask(mask, 4), 0);
    ASSERT_EQ(source->ignoreMasked(true), 0);
    const double acq = 0.25;
    ASSERT_EQ(source->addMetaData("Gain", "gain", 9, &acq, 8), 0);
    source->setFrameName("src");

    // The target differs in size and type and gets an item of its own, so each of these must be
    // replaced and not merged.
    FramePtr target = frameOf<uint32_t>(3, 1, {7, 7, 7});
    ASSERT_EQ(target->addMetaData("Old", "", 5, nullptr, 4), 0);
    ASSERT_EQ(target->copyFromFrame(source.get()), 0);
    EXPECT_EQ(target->width(), 2u);
    EXPECT_EQ(target->height(), 2u);
    EXPECT_EQ(target->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(pixels<double>(target.get()), (std::vector<double>{1.5, 2, 3, 4}));
    ASSERT_NE(target->maskData(), nullptr);
    EXPECT_EQ(std::memcmp(target->maskData(), mask, 4), 0);
    EXPECT_TRUE(target->isIgnoringMasked());
    EXPECT_EQ(target->max(), 4.0);
    EXPECT_EQ(target->sum(), 8.5);
    EXPECT_FALSE(target->hasMetaData("Old"));
    EXPECT_TRUE(target->hasMetaData("Gain"));
    EXPECT_TRUE(target->hasMetaData("Frame name"));
    EXPECT_EQ(target->frameName(), ""); // the name itself is not copied

    // Onto itself: nothing is lost.
    ASSERT_EQ(target->copyFromFrame(target.get()), 0);
    EXPECT_TRUE(target->hasMetaData("Gain"));
    EXPECT_EQ(pixels<double>(target.get()), (std::vector<double>{1.5, 2, 3, 4}));
}

TEST(FrameArithmetic, DuplicateIsARegisteredCopyWithoutSubFrames)
{
    zv::DataMgr manager;
    zv::IMpxFrame* original = manager.createFrame(2, 1, ZV_FRAMETYPE_U32);
    ASSERT_NE(original, nullptr);
    const uint32_t values[2] = {3, 5};
    ASSERT_EQ(original->setData(values, sizeof(values)), 0);
    const uint8_t mask[2] = {0, 1};
    ASSERT_EQ(original->setMask(mask, 2), 0);
    ASSERT_EQ(original->setAcqTime(0.5), 0);
    ASSERT_NE(original->addSubFrame("ToT"), nullptr);
    // Taken after the sub-frame is added, so that the later difference of one counts the duplicate
    // alone.
    const uint32_t registered = manager.getDataCount();

    zv::IMpxFrame* copy = original->duplicateFrame();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(manager.getDataCount(), registered + 1);
    EXPECT_NE(copy->dataID(), original->dataID());
    // The caller holds the one reference and gives it up with destroy().
    EXPECT_EQ(copy->refCount(), 1u);
    EXPECT_EQ(std::memcmp(copy->rawData(), values, sizeof(values)), 0);
    ASSERT_NE(copy->maskData(), nullptr);
    EXPECT_EQ(copy->maskData()[0], 0);
    EXPECT_EQ(copy->acqTime(), 0.5);
    EXPECT_EQ(copy->subFrameCount(), 0u);
    copy->destroy();
    original->destroy();
}

// Two frames combined with each other on two threads at once, one thread in each direction
// (the acquisition engine adds a frame to its spacing sum and copies the sum back): every
// pair of operations must finish. Two frames locked in opposite orders would leave both
// threads waiting for ever, so the test waits a bounded time and then ends the process.
TEST(FrameArithmetic, TwoThreadsCombiningTwoFramesInOppositeDirectionsFinish)
{
    using Op = int (*)(zv::IMpxFrame*, zv::IMpxFrame*);
    const Op add = [](zv::IMpxFrame* to, zv::IMpxFrame* from) { return to->addToFrame(from); };
    const Op subtract = [](zv::IMpxFrame* to, zv::IMpxFrame* from) { return to->substractFromFrame(from); };
    const Op copyData = [](zv::IMpxFrame* to, zv::IMpxFrame* from) { return to->copyDataFromFrame(from); };
    const Op copyWhole = [](zv::IMpxFrame* to, zv::IMpxFrame* from) { return to->copyFromFrame(from); };
    struct Case {
        const char* what;
        Op forward;  // on the first thread: a from b
        Op backward; // on the second thread: b from a
    };
    const Case cases[] = {
        {"add both ways", add, add},
        {"add, then copy the sum back", add, copyData},
        {"whole copies both ways", copyWhole, copyWhole},
        {"subtract against a whole copy", subtract, copyWhole},
    };
    constexpr int kRounds = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sums, differences and copies of zeros are zeros, so the final content is known whatever
        // order the threads run in.
        const std::vector<uint32_t> zeros(16 * 16, 0);
        FramePtr a = frameOf<uint32_t>(16, 16, zeros);
        FramePtr b = frameOf<uint32_t>(16, 16, zeros);
        std::atomic<int> finished{0};
        std::atomic<int> failed{0};
        // finished goes up after a thread's last round, so reaching 2 means that both are done
        // with the frames. The lambda captures locals by reference, so these must outlive the
        // threads.
        auto run = [&](Op op, zv::IMpxFrame* to, zv::IMpxFrame* from) {
            for (int i = 0; i < kRounds; ++i)
                if (op(to, from) != 0)
                    ++failed;
            ++finished;
        };
        std::thread first(run, c.forward, a.get(), b.get());
        std::thread second(run, c.backward, b.get(), a.get());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polling against a deadline is used because join() has no time limit.
        while (finished.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (finished.load() < 2) {
            // The threads hold the frames' locks and cannot be joined.
            ADD_FAILURE() << c.what << ": the two threads still wait for each other after 60 s";
            // _Exit() runs no destructors and need not flush stdio, so the failure text is written
            // out first. Returning instead would destroy joinable threads, which calls
            // std::terminate.
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // Both joins must come before the loop body ends, as the threads use a, b and the
        // counters.
        first.join();
        second.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(pixels<uint32_t>(a.get()), zeros);
    }
}

TEST(FrameArithmetic, TypeChangesThroughEveryPairKeepTheValues)
{
    // Widening after narrowing converts inside the allocation already held; every ordered
    // pair of types must give what a conversion into a separate buffer gives.
    const uint32_t n = 37;
    // Values stay below 30000 and so fit int16_t; no step of the chain may alter them.
    std::vector<uint32_t> start(n);
    for (uint32_t i = 0; i < n; ++i)
        start[i] = i * 977u % 30000u;
    FramePtr f = frameOf<uint32_t>(n, 1, start);
    // Beginning with U32, the twelve neighbouring steps are the 4 * 3 = 12 ordered pairs, each
    // once. Reordering or dropping an entry loses that coverage.
    const uint8_t types[] = {ZV_FRAMETYPE_DOUBLE, ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_U32,
                             ZV_FRAMETYPE_I16,    ZV_FRAMETYPE_DOUBLE, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_I16,
                             ZV_FRAMETYPE_U32,    ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE, ZV_FRAMETYPE_U32};
    uint8_t current = ZV_FRAMETYPE_U32;
    std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(start.data()),
                                  reinterpret_cast<const uint8_t*>(start.data()) + n * 4);
    for (uint8_t next : types) {
        std::vector<uint8_t> converted(n * MpxFrame::frameTypeSize(next));
        // expected is in the current type and converted in the next one, in a separate buffer, so
        // this result does not depend on widening in place.
        setMatrix(converted.data(), next, expected.data(), current, n);
        ASSERT_EQ(f->setFrameType(next), 0);
        // The size must agree before memcmp() reads that many bytes from the frame.
        ASSERT_EQ(f->byteSize(), converted.size());
        EXPECT_EQ(std::memcmp(f->rawData(), converted.data(), converted.size()), 0)
            << int(current) << " -> " << int(next);
        expected = converted;
        current = next;
    }
}
