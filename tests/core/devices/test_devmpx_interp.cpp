// Interpolation of masked pixels on hand-computed matrices, for every pixel type.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/devmpx.h"

namespace {

// The inverse-distance weighted mean of the window around (r, c) over usable pixels.
template <typename T>
double weightedMean(const std::vector<T>& data, const std::vector<uint8_t>& bad, int w, int h, int r, int c)
{
    double sw = 0, swv = 0;
    for (int y = std::max(r - 2, 0); y <= std::min(r + 2, h - 1); ++y)
        for (int x = std::max(c - 2, 0); x <= std::min(c + 2, w - 1); ++x) {
            if (bad[y * w + x])
                continue;
            double wt = 1.0 / std::sqrt(double((x - c) * (x - c) + (y - r) * (y - r)));
            sw += wt;
            swv += wt * double(data[y * w + x]);
        }
    return swv / sw;
}

template <typename T>
class Interp : public ::testing::Test {};

using Types = ::testing::Types<short, unsigned int, unsigned long long, double>;
TYPED_TEST_SUITE(Interp, Types);

template <typename T>
std::vector<T> ramp(int n)
{
    std::vector<T> data(n);
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<T>((i * 7) % 23 + 1);
    return data;
}

TYPED_TEST(Interp, CentreOfAFiveByFiveTakesTheWeightedMeanOfTheOther24)
{
    using T = TypeParam;
    auto data = ramp<T>(25);
    std::vector<uint8_t> bad(25, 0);
    bad[12] = 1;
    auto before = data;
    T expected = static_cast<T>(weightedMean(before, bad, 5, 5, 2, 2));
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), 5, 5), 0);
    EXPECT_EQ(data[12], expected);
    for (int i = 0; i < 25; ++i)
        if (i != 12)
            EXPECT_EQ(data[i], before[i]);
    EXPECT_EQ(bad[12], 1);
}

TYPED_TEST(Interp, CornerUsesItsThreeByThreeWindow)
{
    using T = TypeParam;
    auto data = ramp<T>(25);
    std::vector<uint8_t> bad(25, 0);
    bad[24] = 1;
    auto before = data;
    T expected = static_cast<T>(weightedMean(before, bad, 5, 5, 4, 4));
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), 5, 5), 0);
    EXPECT_EQ(data[24], expected);
}

TYPED_TEST(Interp, MoreThanHalfBadChangesNothing)
{
    using T = TypeParam;
    auto data = ramp<T>(16);
    std::vector<uint8_t> bad(16, 0);
    for (int i = 0; i < 9; ++i)
        bad[i] = 1;
    auto before = data;
    auto mapBefore = bad;
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), 4, 4), -1);
    EXPECT_EQ(data, before);
    EXPECT_EQ(bad, mapBefore);
    // Exactly half is processed.
    bad[8] = 0;
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), 4, 4), 0);
}

TYPED_TEST(Interp, ClustersFillFromTheirEdgesAndTheMapIsRestored)
{
    using T = TypeParam;
    const int w = 12, h = 12;
    std::vector<T> data(w * h, static_cast<T>(10));
    std::vector<uint8_t> bad(w * h, 0);
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) {
            bad[y * w + x] = 1;
            data[y * w + x] = static_cast<T>(99);
        }
    auto mapBefore = bad;
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), w, h), 0);
    // A flat surrounding fills the whole hole with its value (integer types may truncate a
    // mean that rounding left just below it).
    for (int i = 0; i < w * h; ++i)
        EXPECT_NEAR(static_cast<double>(data[i]), 10.0, 1.0) << i;
    EXPECT_EQ(bad, mapBefore);
}

TEST(InterpEdges, EmptyMatrixAndIsolatedPixelWithTooFewNeighbours)
{
    EXPECT_EQ(zv::tInterpolateBadPixels<double>(nullptr, nullptr, 0, 5), 0);
    // A 2 x 2 corner window with 3 of 4 usable: 3 x 8 = 24 > 3 x 4: interpolated.
    std::vector<double> d{1, 2, 3, 100};
    std::vector<uint8_t> b{0, 0, 0, 1};
    EXPECT_EQ(zv::tInterpolateBadPixels(d.data(), b.data(), 2, 2), 0);
    double expected = (1 / std::sqrt(2.0) * 1 + 2 + 3) / (1 / std::sqrt(2.0) + 2);
    EXPECT_DOUBLE_EQ(d[3], expected);
}

} // namespace
