// Interpolation of masked pixels on hand-computed matrices, for every pixel type.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "datamgr.h"
#include "devices/devmpx.h"
#include "zv/IMpxFrame.h"
#include "zv/containers.h"

namespace {

// The inverse-distance weighted mean of the window around (r, c) over usable pixels.
template <typename T>
double weightedMean(const std::vector<T>& data, const std::vector<uint8_t>& bad, int w, int h, int r, int c)
{
    // Returns the mean in double; callers cast it to T, so for integer types the expected value is
    // truncated. If no pixel in the window is usable, both sums stay 0 and the result is NaN, so
    // callers need at least one good neighbour.
    double sw = 0, swv = 0;
    // The window reaches two pixels each way and is clipped to the matrix: for (4, 4) in a 5 x 5
    // matrix it is rows 2 to 4 and columns 2 to 4.
    for (int y = std::max(r - 2, 0); y <= std::min(r + 2, h - 1); ++y)
        for (int x = std::max(c - 2, 0); x <= std::min(c + 2, w - 1); ++x) {
            // This also has to skip (r, c) itself, so the caller must have flagged the target as
            // bad. Otherwise its distance of 0 gives an infinite weight and the quotient becomes
            // NaN.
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
// Each TYPED_TEST below runs once per listed type. The 64-bit entry is unsigned long long, which
// on some platforms is a different type from uint64_t; pixelsOf bridges that with a cast.
TYPED_TEST_SUITE(Interp, Types);

// Values run from 1 to 23, so they fit every tested type. As 7 and 23 share no factor, the first
// 23 are distinct, and a wrong neighbour or weight is likely to show in the mean.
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
    // Index 12 is row 2, column 2, the one position whose unclipped window covers the whole 5 x 5
    // matrix.
    bad[12] = 1;
    auto before = data;
    T expected = static_cast<T>(weightedMean(before, bad, 5, 5, 2, 2));
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), 5, 5), 0);
    // The comparison is exact for double too, so summing in another order in weightedMean could
    // change the last bit and fail here.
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
    // Index 24 is row 4, column 4. Clipping leaves eight good neighbours, all above or to the
    // left.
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
    // Nine of 16 pixels is one more than half, so the call must return -1 with data and map
    // untouched. That also lets the second call below start from the same input.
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
    // The 4 x 4 hole is wider than the window's reach of two, so some of its pixels see few good
    // neighbours at first and depend on values filled in before them. With 16 of 144 pixels bad,
    // the half limit is far away.
    const int w = 12, h = 12;
    std::vector<T> data(w * h, static_cast<T>(10));
    std::vector<uint8_t> bad(w * h, 0);
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) {
            bad[y * w + x] = 1;
            // The 99 betrays any use of an unfilled pixel. Even at the far corner of a full
            // window, with weight 0.354 out of about 13.8, it would lift a mean of 10 by 89 x
            // 0.354 / 13.8, about 2.3, beyond the tolerance of 1 below.
            data[y * w + x] = static_cast<T>(99);
        }
    auto mapBefore = bad;
    EXPECT_EQ(zv::tInterpolateBadPixels(data.data(), bad.data(), w, h), 0);
    // A flat surrounding fills the whole hole with its value (integer types may truncate a
    // mean that rounding left just below it).
    for (int i = 0; i < w * h; ++i)
        EXPECT_NEAR(static_cast<double>(data[i]), 10.0, 1.0) << i;
    // Pixels filled during the call must not stay marked as good: the map describes the detector
    // mask and has to serve the next frame as well.
    EXPECT_EQ(bad, mapBefore);
}

TEST(InterpEdges, EmptyMatrixAndIsolatedPixelWithTooFewNeighbours)
{
    // A zero width returns 0 before either pointer is used.
    EXPECT_EQ(zv::tInterpolateBadPixels<double>(nullptr, nullptr, 0, 5), 0);
    // A 2 x 2 corner window with 3 of 4 usable: 3 x 8 = 24 > 3 x 4: interpolated.
    std::vector<double> d{1, 2, 3, 100};
    std::vector<uint8_t> b{0, 0, 0, 1};
    EXPECT_EQ(zv::tInterpolateBadPixels(d.data(), b.data(), 2, 2), 0);
    // The neighbours 2 and 3 are at distance 1 and the 1 is diagonal, so the mean is 5.707 /
    // 2.707, about 2.108. The bad pixel's own 100 takes no part.
    double expected = (1 / std::sqrt(2.0) * 1 + 2 + 3) / (1 / std::sqrt(2.0) + 2);
    EXPECT_DOUBLE_EQ(d[3], expected);
}

// A pixel device without hardware whose pixel configuration masks the given pixels.
class MaskedDev : public zv::DevMpx {
public:
    // The pixel count set here must match the frames meant to be interpolated; a frame of another
    // size is left as it is.
    MaskedDev(uint32_t pixels, std::vector<uint8_t> masked) : mask(std::move(masked)) { pixelCnt = pixels; }
    zv::IMpxPixCfg* pixCfg() override { return nullptr; }
    void fillInterpolationBadPixelsFromPixCfg() override
    {
        // Counts the calls so that a test can check how often the map is filled from the
        // configuration. The copy stops at the shorter of map and mask, so a short mask leaves the
        // remaining entries as they were.
        ++fills;
        for (size_t i = 0; i < badPixelMap.size() && i < mask.size(); ++i)
            badPixelMap[i] = mask[i];
    }
    size_t mapSize() const { return badPixelMap.size(); }
    std::vector<uint8_t> mask;
    int fills = 0;
};

// The if constexpr chain discards the branches for other types, which would not compile because
// their pointer types differ from T*. A type not named here falls through to double.
template <typename T>
T* pixelsOf(zv::IMpxFrame* frame)
{
    if constexpr (std::is_same_v<T, short>)
        return frame->dataI16();
    else if constexpr (std::is_same_v<T, unsigned int>)
        return frame->dataU32();
    else if constexpr (std::is_same_v<T, unsigned long long>)
        return reinterpret_cast<unsigned long long*>(frame->dataU64());
    else
        return frame->dataDouble();
}

// Keep this mapping in step with pixelsOf: frameWith creates the frame with the type from here and
// writes through the pointer from there.
template <typename T>
uint8_t frameTypeOf()
{
    if constexpr (std::is_same_v<T, short>)
        return ZV_FRAMETYPE_I16;
    else if constexpr (std::is_same_v<T, unsigned int>)
        return ZV_FRAMETYPE_U32;
    else if constexpr (std::is_same_v<T, unsigned long long>)
        return ZV_FRAMETYPE_U64;
    else
        return ZV_FRAMETYPE_DOUBLE;
}

// Returns null if the frame can't be created, so callers assert on it before use, and they destroy
// the frame themselves. There must be no more values than width x height, as the loop is bounded
// by the values alone.
template <typename T>
zv::IMpxFrame* frameWith(zv::DataMgr& mgr, uint32_t width, uint32_t height, const std::vector<double>& values)
{
    zv::IMpxFrame* frame = mgr.createFrame(width, height, frameTypeOf<T>());
    if (frame)
        for (size_t i = 0; i < values.size(); ++i)
            pixelsOf<T>(frame)[i] = static_cast<T>(values[i]);
    return frame;
}

// Double is the common form for comparing all frame types. It holds integers exactly up to 2^53,
// which covers the 2^40 range used for U64.
template <typename T>
std::vector<double> valuesOf(zv::IMpxFrame* frame)
{
    std::vector<double> values;
    for (uint64_t i = 0; i < frame->size(); ++i)
        values.push_back(static_cast<double>(pixelsOf<T>(frame)[i]));
    return values;
}

// Column mode on a 5 x 4 frame: first and last row and column stay, a bad pixel after a bad
// one uses that one's new value, integer types round the mean up from a half.
TYPED_TEST(Interp, ColumnModeAveragesLeftAndRightInPlace)
{
    using T = TypeParam;
    const bool integer = !std::is_floating_point_v<T>;
    // clang-format off
    const std::vector<double> before{
         1,  4,  7, 10, 13,
        11, 14, 18, 20, 23,
        21, 24, 27, 30, 34,
        31, 34, 37, 40, 43};
    // The flags at (0,2), (2,0), (2,4) and (3,2) lie on the border, so those pixels must keep
    // their values. They still serve as neighbours: (2,3) takes the 34 from the flagged (2,4), and
    // (1,1) takes the old 18 from the flagged (1,2), which is only replaced afterwards.
    const std::vector<uint8_t> bad{
        0, 0, 1, 0, 0,
        0, 1, 1, 0, 0,
        1, 0, 0, 1, 1,
        0, 0, 1, 0, 0};
    // (1,1) = (11 + 18) / 2 = 14.5; (1,2) = (new (1,1) + 20) / 2; (2,3) = (27 + 34) / 2 = 30.5.
    const std::vector<double> after{
         1,  4,  7, 10, 13,
        11, integer ? 15.0 : 14.5, integer ? 18.0 : 17.25, 20, 23,
        21, 24, 27, integer ? 31.0 : 30.5, 34,
        31, 34, 37, 40, 43};
    // clang-format on
    zv::DataMgr mgr;
    MaskedDev dev(20, bad);
    dev.enableInterpolationOfMaskedPixels(true, ZV_INTERPOL_FLAG_BAD_COLUMNS);
    zv::IMpxFrame* frame = frameWith<T>(mgr, 5, 4, before);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(dev.interpolateBadPixels(frame), 0);
    EXPECT_EQ(valuesOf<T>(frame), after);
    frame->destroy();

    // Too narrow or too low for a left and right neighbour inside: nothing changes, even with
    // every pixel bad (the half-bad limit is not the column mode's).
    for (auto [w, h] : {std::pair{5u, 2u}, std::pair{2u, 5u}}) {
        MaskedDev flat(10, std::vector<uint8_t>(10, 1));
        flat.enableInterpolationOfMaskedPixels(true, ZV_INTERPOL_FLAG_BAD_COLUMNS);
        std::vector<double> values{3, 9, 4, 8, 5, 7, 6, 1, 2, 11};
        zv::IMpxFrame* narrow = frameWith<T>(mgr, w, h, values);
        ASSERT_NE(narrow, nullptr);
        EXPECT_EQ(flat.interpolateBadPixels(narrow), 0);
        EXPECT_EQ(valuesOf<T>(narrow), values) << w << " x " << h;
        narrow->destroy();
    }
}

// A 3 x 3 frame with its centre bad through the device: the four side neighbours (weight 1)
// are a, the four corners (weight 1/sqrt 2) are b, so the mean is (a sqrt 2 + b) / (sqrt 2 + 1),
// which for b = 2a is a sqrt 2.
TEST(InterpDispatch, EachFrameTypeTakesItsOwnInstance)
{
    struct Case {
        uint8_t type;
        double a;
        double expected;
    };
    // Each row would expose a wrong instance or rounding: -14.142 would become -15 if rounded down
    // instead of toward zero, and 2^40 doesn't fit into 32 bits.
    const Case cases[] = {
        {ZV_FRAMETYPE_I16, -10, -14},  // -14.142... truncated toward zero
        {ZV_FRAMETYPE_U32, 10, 14},
        {ZV_FRAMETYPE_U64, 1099511627776.0, 1554944255987.0}, // 2^40 sqrt 2 = 1554944255987.737...
        {ZV_FRAMETYPE_DOUBLE, 10, 14.142135623730951},
    };
    zv::DataMgr mgr;
    for (const Case& c : cases) {
        // The cast prints the type as a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.type));
        MaskedDev dev(9, {0, 0, 0, 0, 1, 0, 0, 0, 0});
        dev.enableInterpolationOfMaskedPixels(true, 0);
        const double a = c.a, b = 2 * c.a;
        std::vector<double> values{b, a, b, a, 77, a, b, a, b};
        zv::IMpxFrame* frame = mgr.createFrame(3, 3, c.type);
        ASSERT_NE(frame, nullptr);
        std::vector<double> after;
        switch (c.type) {
        case ZV_FRAMETYPE_I16:
            for (int i = 0; i < 9; ++i)
                frame->dataI16()[i] = static_cast<int16_t>(values[i]);
            dev.interpolateBadPixels(frame);
            after = valuesOf<short>(frame);
            break;
        case ZV_FRAMETYPE_U32:
            for (int i = 0; i < 9; ++i)
                frame->dataU32()[i] = static_cast<uint32_t>(values[i]);
            dev.interpolateBadPixels(frame);
            after = valuesOf<unsigned int>(frame);
            break;
        case ZV_FRAMETYPE_U64:
            for (int i = 0; i < 9; ++i)
                frame->dataU64()[i] = static_cast<uint64_t>(values[i]);
            dev.interpolateBadPixels(frame);
            after = valuesOf<unsigned long long>(frame);
            break;
        default:
            for (int i = 0; i < 9; ++i)
                frame->dataDouble()[i] = values[i];
            dev.interpolateBadPixels(frame);
            after = valuesOf<double>(frame);
            break;
        }
        values[4] = c.expected;
        // The double centre is checked with a tolerance and then overwritten with the expected
        // value, so the comparison of the whole vector below still checks the other eight pixels
        // exactly.
        if (c.type == ZV_FRAMETYPE_DOUBLE) {
            EXPECT_NEAR(after[4], c.expected, 1e-12);
            after[4] = c.expected;
        }
        EXPECT_EQ(after, values);
        EXPECT_EQ(dev.fills, 1);
        frame->destroy();
    }
}

TEST(InterpDispatch, SubFramesAreInterpolatedAndTheirParentLeftAlone)
{
    zv::DataMgr mgr;
    MaskedDev dev(9, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    dev.enableInterpolationOfMaskedPixels(true, 0);
    zv::IMpxFrame* frame = frameWith<unsigned int>(mgr, 3, 3, {20, 10, 20, 10, 99, 10, 20, 10, 20});
    ASSERT_NE(frame, nullptr);
    zv::IMpxFrame* counts = frame->addSubFrame("counts");
    zv::IMpxFrame* times = frame->addSubFrame("times");
    ASSERT_NE(counts, nullptr);
    ASSERT_NE(times, nullptr);
    ASSERT_EQ(counts->init(3, 3, ZV_FRAMETYPE_U32), 0);
    ASSERT_EQ(times->init(3, 3, ZV_FRAMETYPE_DOUBLE), 0);
    // Sides of 2 and corners of 4 give the a, 2a pattern again, here in counts; times holds half
    // of each value, so its sides are 1 and its corners 2.
    const std::vector<double> around{4, 2, 4, 2, 50, 2, 4, 2, 4};
    for (int i = 0; i < 9; ++i) {
        counts->dataU32()[i] = static_cast<uint32_t>(around[i]);
        times->dataDouble()[i] = around[i] * 0.5;
    }
    EXPECT_EQ(dev.interpolateBadPixels(frame), 0);
    // Centres: 2 sqrt 2 = 2.828... (truncated to 2) and sqrt 2.
    EXPECT_EQ(counts->dataU32()[4], 2u);
    EXPECT_NEAR(times->dataDouble()[4], std::sqrt(2.0), 1e-12);
    EXPECT_EQ(counts->dataU32()[0], 4u);
    // The parent's centre is flagged in the same map, yet keeps its 99 because the frame has sub
    // frames that are interpolated instead.
    EXPECT_EQ(frame->dataU32()[4], 99u);
    EXPECT_EQ(valuesOf<unsigned int>(frame), (std::vector<double>{20, 10, 20, 10, 99, 10, 20, 10, 20}));
    frame->destroy();
}

TEST(InterpDispatch, FramesOfAnotherSizeAreLeftUnchanged)
{
    zv::DataMgr mgr;
    MaskedDev dev(9, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    dev.enableInterpolationOfMaskedPixels(true, 0);
    // 4 x 4 pixels against a map of 9: the map would be read past its end.
    std::vector<double> big(16, 10.0);
    // Index 4 is where the 3 x 3 map has its flag, so applying the map by plain index would
    // replace this 99.
    big[4] = 99;
    zv::IMpxFrame* larger = frameWith<unsigned int>(mgr, 4, 4, big);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(dev.interpolateBadPixels(larger), 0);
    EXPECT_EQ(valuesOf<unsigned int>(larger), big);
    EXPECT_EQ(dev.mapSize(), 9u);
    // 2 x 2 pixels: the frame would be written past its end.
    zv::IMpxFrame* smaller = frameWith<double>(mgr, 2, 2, {1, 2, 3, 4});
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(dev.interpolateBadPixels(smaller), 0);
    EXPECT_EQ(valuesOf<double>(smaller), (std::vector<double>{1, 2, 3, 4}));
    // The right size still works afterwards.
    zv::IMpxFrame* right = frameWith<unsigned int>(mgr, 3, 3, {20, 10, 20, 10, 99, 10, 20, 10, 20});
    ASSERT_NE(right, nullptr);
    dev.interpolateBadPixels(right);
    EXPECT_EQ(right->dataU32()[4], 14u);
    larger->destroy();
    smaller->destroy();
    right->destroy();
}

} // namespace

namespace {

// Random 1 % to 40 % bad pixels plus square clusters, on shapes with and without clean rows.
TEST(InterpListed, GivesTheResultsOfTheMapOnScatteredAndClusteredPixels)
{
    // The fixed seed makes every run use the same rounds. Adding, removing or reordering a draw
    // changes all the data that follows.
    std::mt19937 random(3);
    for (int round = 0; round < 300; ++round) {
        const uint32_t w = round % 30 == 0 ? 256 : 1 + random() % 40;
        const uint32_t h = round % 30 == 0 ? 256 : 1 + random() % 40;
        const size_t n = size_t(w) * h;
        std::vector<double> data(n);
        for (double& v : data)
            v = random() % 1000;
        std::vector<uint8_t> map(n, 0);
        // At 55 % the bad pixels usually exceed half, which exercises the refusal with -1 as well
        // as the interpolation.
        const unsigned permille = std::array<unsigned, 4>{10, 100, 400, 550}[round % 4];
        for (size_t i = 0; i < n; ++i)
            if (random() % 1000 < permille)
                map[i] = 1 + random() % 255;
        for (int c = 0, count = random() % 4; c < count; ++c) {
            const uint32_t x0 = random() % w, y0 = random() % h, side = 1 + random() % 6;
            for (uint32_t y = y0; y < std::min(h, y0 + side); ++y)
                for (uint32_t x = x0; x < std::min(w, x0 + side); ++x)
                    map[y * w + x] = 9;
        }
        // The list is built after the clusters are drawn, which gives ascending indices without
        // duplicates even where squares overlap scattered pixels. Its companion map holds plain
        // 1s.
        std::vector<uint32_t> listed;
        std::vector<uint8_t> listedMap(n, 0);
        for (size_t i = 0; i < n; ++i)
            if (map[i]) {
                listed.push_back(static_cast<uint32_t>(i));
                listedMap[i] = 1;
            }
        auto byMap = data, byList = data;
        auto mapAfter = map;
        const int rcMap = zv::tInterpolateBadPixels(byMap.data(), mapAfter.data(), w, h);
        const int rcList =
            zv::tInterpolateListedBadPixels(byList.data(), listedMap.data(), w, h, listed.data(), listed.size());
        ASSERT_EQ(rcMap, rcList) << "round " << round;
        // Comparing bytes is stricter than comparing doubles: both variants must fill pixels in an
        // order that gives the same rounding down to the last bit.
        ASSERT_EQ(std::memcmp(byMap.data(), byList.data(), n * sizeof(double)), 0) << "round " << round;
        // After success the map variant has turned its various nonzero flags into 1, hence the
        // comparison with listedMap rather than map. After a refusal the data must be unchanged,
        // and the byte comparison above extends that to the list variant.
        if (rcMap == 0)
            ASSERT_EQ(mapAfter, listedMap) << "round " << round;
        else
            ASSERT_EQ(byMap, data) << "round " << round;
    }
}

} // namespace
