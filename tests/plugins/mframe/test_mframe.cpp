// The measurement frame's values, arithmetic, metadata, times and cached statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "mframe.h"

using PluginAssaykit::MFrame;
using PluginAssaykit::QVariantDesc;

namespace {

std::vector<double> valuesOf(MFrame& f)
{
    const double* d = f.data();
    return d ? std::vector<double>(d, d + f.size()) : std::vector<double>();
}

// A width x height frame holding the given values row after row.
void fill(MFrame& f, int width, int height, const std::vector<double>& values)
{
    ASSERT_TRUE(f.init(width, height));
    ASSERT_EQ(values.size(), size_t(width) * height);
    ASSERT_TRUE(f.setData(values.data(), int(values.size())));
}

std::vector<double> indexValues(int n)
{
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

// The rectangle with the given inclusive corners.
QRect corners(int left, int top, int right, int bottom)
{
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(MFrameValues, NewFrameResizeClearAndSetData)
{
    MFrame f;
    EXPECT_EQ(f.width(), 0);
    EXPECT_EQ(f.height(), 0);
    EXPECT_EQ(f.data(), nullptr);
    EXPECT_TRUE(f.name().isEmpty());
    EXPECT_EQ(f.metaDataCount(), 0);

    fill(f, 3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(f.size(), 6);
    EXPECT_EQ(f.byteSize(), 48);
    // Resizing to the size it has still zeroes every value.
    ASSERT_TRUE(f.resize(3, 2));
    EXPECT_EQ(valuesOf(f), std::vector<double>(6, 0.0));

    f.fillWithValue(2.5);
    EXPECT_EQ(valuesOf(f), std::vector<double>(6, 2.5));
    f.fillWithZeros();
    EXPECT_EQ(valuesOf(f), std::vector<double>(6, 0.0));

    // clear keeps the shape: size() still answers width x height, without an array.
    f.setFrameName("kept");
    f.clear();
    EXPECT_EQ(f.data(), nullptr);
    EXPECT_EQ(f.size(), 6);
    EXPECT_EQ(f.width(), 3);
    EXPECT_EQ(f.name(), "kept");

    // Sizes that have no frame leave it as it was.
    EXPECT_FALSE(f.resize(-1, 4));
    EXPECT_FALSE(f.init(70000, 70000));
    EXPECT_EQ(f.width(), 3);
    EXPECT_EQ(f.height(), 2);
    EXPECT_FALSE(f.setData(nullptr, -1));
}

TEST(MFrameValues, ArithmeticComparesCountsNotShapes)
{
    struct Case {
        const char* name;
        std::function<bool(MFrame&, const MFrame&)> op;
        std::vector<double> a, b, expected;
    };
    const std::vector<Case> cases = {
        {"add", [](MFrame& a, const MFrame& b) { return a.addFromFrame(&b); }, {1, 2, 3, 4}, {10, 20, 30, 40},
         {11, 22, 33, 44}},
        {"subtract", [](MFrame& a, const MFrame& b) { return a.substractFromFrame(&b); }, {1, 2, 3, 4}, {1, 1, 1, 1},
         {0, 1, 2, 3}},
        {"multiply", [](MFrame& a, const MFrame& b) { return a.multiplyWithFrame(&b); }, {1, 2, 3, 4}, {2, 0, -1, 3},
         {2, 0, -3, 12}},
        {"divide", [](MFrame& a, const MFrame& b) { return a.divideWithFrame(&b); }, {8, 2, 3, -4}, {2, 0, 0, -2},
         {4, 0, 0, 2}},
        {"copy", [](MFrame& a, const MFrame& b) { return a.copyFromFrame(&b); }, {1, 2, 3, 4}, {5, 6, 7, 8},
         {5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 x 2 against 4 x 1: the same count, so the operation runs.
        MFrame a, b;
        fill(a, 2, 2, c.a);
        fill(b, 4, 1, c.b);
        EXPECT_TRUE(c.op(a, b));
        EXPECT_EQ(valuesOf(a), c.expected);
        EXPECT_EQ(valuesOf(b), c.b);

        // Another count: false, neither frame touched.
        MFrame small;
        fill(small, 3, 1, {9, 9, 9});
        MFrame d;
        fill(d, 2, 2, c.a);
        EXPECT_FALSE(c.op(d, small));
        EXPECT_EQ(valuesOf(d), c.a);
        EXPECT_EQ(valuesOf(small), std::vector<double>({9, 9, 9}));
    }

    MFrame wide, tall;
    fill(wide, 2, 8, std::vector<double>(16, 1.0));
    fill(tall, 8, 2, std::vector<double>(16, 2.0));
    EXPECT_TRUE(wide.addFromFrame(&tall));
    EXPECT_EQ(valuesOf(wide), std::vector<double>(16, 3.0));

    // Division by zeros gives zeros; any other divisor, NaN too, divides.
    MFrame zeros;
    ASSERT_TRUE(zeros.init(2, 8));
    EXPECT_TRUE(wide.divideWithFrame(&zeros));
    EXPECT_EQ(valuesOf(wide), std::vector<double>(16, 0.0));
    MFrame n, nan;
    fill(n, 1, 1, {1});
    fill(nan, 1, 1, {NaN});
    EXPECT_TRUE(n.divideWithFrame(&nan));
    EXPECT_TRUE(std::isnan(n.data()[0]));

    MFrame m;
    fill(m, 2, 1, {1.5, -2});
    m.multiplyWithValue(-2);
    EXPECT_EQ(valuesOf(m), std::vector<double>({-3, 4}));
}

TEST(MFrameValues, CopyTakesValuesOnly)
{
    MFrame a, b;
    fill(a, 2, 1, {1, 2});
    fill(b, 1, 2, {3, 4});
    b.setFrameName("B");
    b.setAcqTime(2);
    b.addMetaData("Gain", QVariantDesc(QVariant(3)));
    EXPECT_TRUE(a.copyDataFromFrame(&b));
    EXPECT_EQ(valuesOf(a), std::vector<double>({3, 4}));
    EXPECT_TRUE(a.name().isEmpty());
    EXPECT_EQ(a.acqTime(), 0);
    EXPECT_EQ(a.metaDataCount(), 0);
    EXPECT_EQ(a.width(), 2);
}

// After clear or setData with another count the value array and width x height differ:
// every operation keeps to the smaller of the two (the sanitizer build sees any overrun).
TEST(MFrameValues, OperationsKeepWithinAValueArrayOfAnotherCount)
{
    MFrame shortFrame;
    ASSERT_TRUE(shortFrame.init(4, 4));
    const std::vector<double> three = {1, 2, 3};
    ASSERT_TRUE(shortFrame.setData(three.data(), 3));
    EXPECT_EQ(shortFrame.size(), 16);

    MFrame full;
    fill(full, 4, 4, std::vector<double>(16, 1.0));
    EXPECT_TRUE(shortFrame.addFromFrame(&full));
    EXPECT_EQ(std::vector<double>(shortFrame.data(), shortFrame.data() + 3), std::vector<double>({2, 3, 4}));
    EXPECT_TRUE(full.addFromFrame(&shortFrame));
    EXPECT_EQ(full.data()[0], 3);
    EXPECT_EQ(full.data()[3], 1); // beyond the other frame's values: untouched
    shortFrame.multiplyWithValue(2);
    EXPECT_EQ(shortFrame.data()[2], 8);
    EXPECT_EQ(shortFrame.sum(), 4 + 6 + 8);
    EXPECT_EQ(shortFrame.max(corners(0, 0, 3, 3)), 8);
    EXPECT_EQ(shortFrame.aboveValueCount(0), 3);
    std::vector<double> bins(4, -1);
    shortFrame.histogram(0, 9, 4, bins.data(), QRect());
    EXPECT_EQ(std::accumulate(bins.begin(), bins.end(), 0.0), 3);
    EXPECT_EQ(shortFrame.fractile(0, corners(0, 0, 3, 3)), 8);

    // Copying from it fills the rest of width x height with zeros.
    MFrame target;
    fill(target, 16, 1, std::vector<double>(16, 5.0));
    EXPECT_TRUE(target.copyDataFromFrame(&shortFrame));
    EXPECT_EQ(valuesOf(target)[2], 8);
    EXPECT_EQ(valuesOf(target)[3], 0);

    MFrame cleared;
    fill(cleared, 2, 2, {1, 2, 3, 4});
    cleared.clear();
    MFrame other;
    fill(other, 2, 2, {1, 1, 1, 1});
    EXPECT_TRUE(cleared.addFromFrame(&other));
    EXPECT_TRUE(cleared.divideWithFrame(&other));
    cleared.multiplyWithValue(3);
    cleared.fillWithValue(1);
    EXPECT_EQ(cleared.data(), nullptr);
    EXPECT_EQ(cleared.aboveValueCount(-1, corners(0, 0, 1, 1)), 0);
    EXPECT_EQ(cleared.fractile(0.5, QRect()), 0);
}

TEST(MFrameMetaData, AddLookUpRemove)
{
    MFrame f;
    EXPECT_TRUE(f.addMetaData("Gain", QVariantDesc(QVariant(2), "amplifier")));
    // A second item of that name is refused and the first stays as it was.
    EXPECT_FALSE(f.addMetaData("Gain", QVariantDesc(QVariant(5), "other")));
    EXPECT_EQ(f.metaData("Gain").value, QVariant(2));
    EXPECT_EQ(f.metaData("Gain").desc, "amplifier");
    // Lookups are whole and case-sensitive; a missing name gives an empty item.
    EXPECT_FALSE(f.metaData("gain").value.isValid());
    EXPECT_TRUE(f.metaData("gain").desc.isEmpty());
    EXPECT_TRUE(f.addMetaData("Bias", QVariantDesc(QVariant(100.0))));
    EXPECT_TRUE(f.addMetaData("\xc3\x84rger", QVariantDesc(QVariant("x"))));
    EXPECT_EQ(f.metaDataNames(), QList<QString>({"Bias", "Gain", QString::fromUtf8("\xc3\x84rger")}));
    EXPECT_EQ(f.metaData("\xc3\x84rger").value, QVariant("x"));
    EXPECT_TRUE(f.removeMetaData("Gain"));
    EXPECT_FALSE(f.removeMetaData("Gain"));
    EXPECT_EQ(f.metaDataCount(), 2);
    f.removeAllMetaData();
    EXPECT_EQ(f.metaDataCount(), 0);
}

TEST(MFrameMetaData, TimesComeFromTheFieldsOrTheItems)
{
    MFrame f;
    EXPECT_EQ(f.startTime(), 0);
    EXPECT_EQ(f.acqTime(), 0);
    f.addMetaData("Start time", QVariantDesc(QVariant(100.5), "start"));
    f.addMetaData("Acq time", QVariantDesc(QVariant(QString("0.25"))));
    EXPECT_EQ(f.startTime(), 100.5);
    EXPECT_EQ(f.acqTime(), 0.25);
    // Once read, the time stays after its item is gone.
    f.removeMetaData("Start time");
    EXPECT_EQ(f.startTime(), 100.5);

    // Setting a time changes an existing item (its description stays) and adds none.
    f.setAcqTime(3);
    EXPECT_EQ(f.metaData("Acq time").value, QVariant(3.0));
    EXPECT_EQ(f.metaData("Acq time").value.typeId(), QMetaType::Double);
    MFrame g;
    g.setStartTime(5);
    EXPECT_EQ(g.metaDataCount(), 0);
    EXPECT_EQ(g.startTime(), 5);
    g.addMetaData("Start time", QVariantDesc(QVariant(7.0), "d"));
    EXPECT_EQ(g.startTime(), 5);
    g.setStartTime(9);
    EXPECT_EQ(g.metaData("Start time").value, QVariant(9.0));
    EXPECT_EQ(g.metaData("Start time").desc, "d");
}

TEST(MFrameStats, OnePassValuesOfTypicalFrames)
{
    struct Case {
        const char* name;
        int width, height;
        std::vector<double> values;
        double min, minNonZero, max, sum, mean, stdDev, median;
        int nonZero;
    };
    const std::vector<Case> cases = {
        {"zeros", 3, 3, std::vector<double>(9, 0.0), 0, 0, 0, 0, 0, 0, 0, 0},
        {"mixed", 3, 1, {-2, 0, 3}, -2, -2, 3, 1, 1.0 / 3, std::sqrt(13.0 / 3 - 1.0 / 9), 0, 2},
        {"odd", 5, 1, {4, 1, 100, 3, 2}, 1, 1, 100, 110, 22, std::sqrt(10030.0 / 5 - 484), 3, 5},
        {"even", 2, 2, {4, 1, 3, 2}, 1, 1, 4, 10, 2.5, std::sqrt(30.0 / 4 - 6.25), 2, 4},
        {"positive", 3, 1, {0, 5, 7}, 0, 5, 7, 12, 4, std::sqrt(74.0 / 3 - 16), 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MFrame f;
        fill(f, c.width, c.height, c.values);
        EXPECT_EQ(f.min(), c.min);
        EXPECT_EQ(f.minNonZero(), c.minNonZero);
        EXPECT_EQ(f.max(), c.max);
        EXPECT_DOUBLE_EQ(f.sum(), c.sum);
        EXPECT_DOUBLE_EQ(f.mean(), c.mean);
        EXPECT_NEAR(f.stdDev(), c.stdDev, 1e-12);
        EXPECT_EQ(f.median(), c.median);
        EXPECT_EQ(f.nonZeroCount(), c.nonZero);
        // The rectangle of the whole frame answers the same, from the rectangle record.
        const QRect all = corners(0, 0, c.width - 1, c.height - 1);
        EXPECT_EQ(f.min(all), c.min);
        EXPECT_EQ(f.max(all), c.max);
        EXPECT_DOUBLE_EQ(f.mean(all), c.mean);
        EXPECT_EQ(f.median(all), c.median);
        EXPECT_EQ(f.nonZeroCount(all), c.nonZero);
    }
}

TEST(MFrameStats, EmptyFramesGiveZerosAndNaNMeans)
{
    MFrame cleared;
    fill(cleared, 2, 2, {1, 2, 3, 4});
    EXPECT_EQ(cleared.sum(), 10);
    cleared.clear();
    MFrame none;
    ASSERT_TRUE(none.resize(0, 0));
    for (MFrame* f : {&cleared, &none}) {
        EXPECT_EQ(f->min(), 0);
        EXPECT_EQ(f->max(), 0);
        EXPECT_EQ(f->minNonZero(), 0);
        EXPECT_EQ(f->sum(), 0);
        EXPECT_EQ(f->median(), 0);
        EXPECT_EQ(f->nonZeroCount(), 0);
        EXPECT_TRUE(std::isnan(f->mean()));
        EXPECT_TRUE(std::isnan(f->stdDev()));
        EXPECT_EQ(f->checkAndGetStats(QRect(), false).count, 0);
    }
}

TEST(MFrameStats, RectanglesAreClippedAndCached)
{
    MFrame f;
    fill(f, 4, 4, indexValues(16));
    const QRect r = corners(1, 1, 2, 2); // indices 5, 6, 9, 10
    EXPECT_EQ(f.mean(r), 7.5);
    EXPECT_EQ(f.median(r), 6);
    EXPECT_EQ(f.min(r), 5);
    EXPECT_EQ(f.max(r), 10);
    EXPECT_EQ(f.checkAndGetStats(r, false).count, 4);
    // Pixels outside the frame are ignored.
    EXPECT_EQ(f.sum(corners(2, 2, 10, 10)), 10 + 11 + 14 + 15);
    EXPECT_EQ(f.sum(corners(-5, -5, 0, 0)), 0);
    EXPECT_EQ(f.nonZeroCount(corners(-5, -5, 0, 0)), 0);
    EXPECT_EQ(f.checkAndGetStats(corners(-5, -5, -1, -1), false).count, 0);

    // Writes through data() keep the caches until clearStats: the records are reused.
    EXPECT_EQ(f.sum(), 120);
    EXPECT_EQ(f.mean(r), 7.5);
    f.data()[5] = 105;
    EXPECT_EQ(f.sum(), 120);
    EXPECT_EQ(f.mean(r), 7.5);
    f.clearStats();
    EXPECT_EQ(f.sum(), 220);
    EXPECT_EQ(f.mean(r), 32.5);
    // The median computed once stays while statistics without it are asked for.
    EXPECT_EQ(f.median(r), 9);
    EXPECT_TRUE(f.checkAndGetStats(r, false).medianValid);
    // Another rectangle recomputes without the median.
    EXPECT_FALSE(f.checkAndGetStats(corners(0, 0, 1, 1), false).medianValid);
}

TEST(MFrameStats, NaNAndRoundingEdges)
{
    MFrame f;
    fill(f, 4, 1, {NaN, 2, -1, 0});
    EXPECT_EQ(f.min(), -1);
    EXPECT_EQ(f.max(), 2);
    EXPECT_EQ(f.minNonZero(), -1);
    EXPECT_EQ(f.nonZeroCount(), 3);
    EXPECT_TRUE(std::isnan(f.sum()));
    EXPECT_EQ(f.aboveValueCount(-5), 3);

    // Constant values whose variance rounds below 0 (sum of squares / n - mean squared): the
    // deviation is 0, not NaN.
    struct Constant {
        double c;
        int n;
    };
    for (const Constant k : {Constant{0.1, 3}, Constant{0.2, 3}, Constant{1e-3, 21}, Constant{1234.5678, 21},
                             Constant{2.2, 21}}) {
        SCOPED_TRACE(k.c);
        MFrame frame;
        fill(frame, k.n, 1, std::vector<double>(size_t(k.n), k.c));
        EXPECT_EQ(frame.stdDev(), 0.0);
        EXPECT_EQ(frame.median(), k.c);
    }
}

TEST(MFrameStats, TorbenMedianMatchesTheLowerMiddleValue)
{
    // Torben's rule gives the lower middle value of an even count.
    const std::vector<std::vector<double>> sets = {
        {1, 2, 3, 4, 100}, {1, 2, 3, 4}, {5, 5, 5, 1}, {-3, -1, -2}, {1e300, -1e300, 0.5}, {0, 0, 0, 7},
        {2, 1}, {1, 1, 2, 2}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1},
    };
    for (const auto& s : sets) {
        MFrame f;
        fill(f, int(s.size()), 1, s);
        std::vector<double> sorted = s;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(f.median(), sorted[(sorted.size() - 1) / 2]) << ::testing::PrintToString(s);
    }
}

TEST(MFrameStats, HistogramCountsEqualBins)
{
    MFrame f;
    fill(f, 11, 1, indexValues(11));
    std::vector<double> bins(11, -1);
    f.histogram(0, 10, 11, bins.data(), QRect());
    EXPECT_EQ(bins, std::vector<double>(11, 1.0));

    // Values outside min..max and NaN are not counted.
    MFrame g;
    fill(g, 5, 1, {-1, 0, 10, 10.5, NaN});
    g.histogram(0, 10, 11, bins.data(), QRect());
    std::vector<double> expected(11, 0.0);
    expected[0] = 1;
    expected[10] = 1;
    EXPECT_EQ(bins, expected);
    // One bin takes every counted value; max below min counts nothing.
    double one = -1;
    g.histogram(0, 10, 1, &one, QRect());
    EXPECT_EQ(one, 2);
    g.histogram(10, 0, 1, &one, QRect());
    EXPECT_EQ(one, 0);
    // Fewer than one bin writes nothing.
    double untouched[2] = {-7, -7};
    g.histogram(0, 10, 0, untouched, QRect());
    g.histogram(0, 10, -3, untouched, QRect());
    EXPECT_EQ(untouched[0], -7);

    // A rectangle counts its own pixels; the kept histogram follows value changes.
    MFrame h;
    fill(h, 4, 4, indexValues(16));
    std::vector<double> b4(4, -1);
    h.histogram(0, 15, 4, b4.data(), corners(1, 1, 2, 2)); // 5, 6, 9 and 10 by steps of 5
    EXPECT_EQ(b4, std::vector<double>({0, 3, 1, 0}));
    h.fillWithValue(15);
    h.histogram(0, 15, 4, b4.data(), corners(1, 1, 2, 2));
    EXPECT_EQ(b4, std::vector<double>({0, 0, 0, 4}));
    // No values at all: zeros.
    h.clear();
    h.histogram(0, 15, 4, b4.data(), QRect());
    EXPECT_EQ(b4, std::vector<double>(4, 0.0));
}

TEST(MFrameStats, FractilesAndRanges)
{
    MFrame f;
    fill(f, 10, 10, indexValues(100));
    // A 100-value frame is sampled whole: fraction 0 the largest value, 1 the smallest.
    EXPECT_EQ(f.fractile(0, QRect()), 99);
    EXPECT_EQ(f.fractile(1, QRect()), 0);
    EXPECT_EQ(f.fractile(0.5, QRect()), 49);
    EXPECT_EQ(f.fractile(-3, QRect()), 99);
    EXPECT_EQ(f.fractile(7, QRect()), 0);
    EXPECT_EQ(f.fractile(0, corners(0, 0, 1, 1)), 11);
    EXPECT_EQ(f.fractileRange(0, 0, QRect()), std::make_pair(99.0, 0.0));
    EXPECT_EQ(f.fractileRange(0.1, 0.1, QRect()), std::make_pair(89.0, 10.0));
    // Fractions outside 0..1 count as their nearest end.
    EXPECT_EQ(f.fractileRange(-1, 2, QRect()), f.fractileRange(0, 1, QRect()));
    EXPECT_EQ(f.fractileRange(NaN, 5, QRect()), f.fractileRange(0, 1, QRect()));

    // A constant frame still gives a range to show.
    MFrame c;
    fill(c, 8, 8, std::vector<double>(64, 4.5));
    EXPECT_EQ(c.fractileRange(0.01, 0.01, QRect()), std::make_pair(4.5, 5.5));
    EXPECT_EQ(c.fractileRange(0.01, 0.01, corners(2, 2, 3, 3)), std::make_pair(4.5, 5.5));
    // Mostly constant: the range widens until it meets the other values.
    MFrame m;
    std::vector<double> v(64, 1.0);
    std::fill(v.begin(), v.begin() + 4, 9.0);
    fill(m, 8, 8, v);
    EXPECT_EQ(m.fractileRange(0.2, 0.2, QRect()), std::make_pair(9.0, 1.0));
    MFrame empty;
    EXPECT_EQ(empty.fractileRange(0, 0, QRect()), std::make_pair(0.0, 1.0));
    EXPECT_EQ(empty.fractile(0, QRect()), 0);

    // About 4000 samples of a large frame.
    MFrame big;
    fill(big, 200, 100, indexValues(20000));
    EXPECT_EQ(big.fractile(0, QRect()), 19995);
    EXPECT_EQ(big.fractile(1, QRect()), 0);
    // NaN values sort last and keep the sort sound.
    MFrame withNaN;
    fill(withNaN, 4, 1, {NaN, 3, NaN, 1});
    EXPECT_EQ(withNaN.fractile(0, QRect()), 3);
    EXPECT_EQ(withNaN.fractile(0.25, QRect()), 1);
}

TEST(MFrameStats, AboveValueCount)
{
    MFrame f;
    fill(f, 4, 4, indexValues(16));
    EXPECT_EQ(f.aboveValueCount(0.5), 15);
    EXPECT_EQ(f.aboveValueCount(0.5, QRect()), 0); // the null rectangle contains no pixel
    EXPECT_EQ(f.aboveValueCount(5.5, corners(1, 1, 2, 2)), 3);
    EXPECT_EQ(f.aboveValueCount(-1, corners(3, 3, 9, 9)), 1);
}

// Arithmetic and the statistics take the frame's lock for their whole run: a sum asked for
// from another thread sees every addition whole or not at all.
TEST(MFrameThreads, StatisticsNeverSeeHalfAnAddition)
{
    MFrame f, ones;
    fill(f, 100, 100, std::vector<double>(10000, 1.0));
    fill(ones, 100, 100, std::vector<double>(10000, 1.0));
    std::atomic<bool> done{false};
    std::vector<double> seen;
    std::thread reader([&] {
        while (!done.load())
            seen.push_back(f.sum());
    });
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(f.addFromFrame(&ones));
    done = true;
    reader.join();
    EXPECT_EQ(f.sum(), 301 * 10000.0);
    for (double s : seen)
        ASSERT_EQ(std::fmod(s, 10000.0), 0.0) << s;
}
