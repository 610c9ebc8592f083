// Cluster finder: which pixels form which cluster and in what order, the neighbour bits, and
// the measures of hand-made clusters against values worked out by hand.
#include "clusterfinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The value is a double whatever the element type of the frame. Whole numbers are exact in it only
// up to 2^53, so a test that needs a larger 64-bit count has to write it into the frame directly.
struct Px {
    uint32_t x, y;
    double v;
};

// Pixels are stored row by row at index y * width + x, so (200,3) in a frame 256 wide lands at
// 968. Coordinates are not checked: an x of width or more would fall into a later row, and a y of
// height or more would write past the end. If a position is listed twice, the last value wins.
template <typename T>
std::vector<T> makeFrame(uint32_t width, uint32_t height, const std::vector<Px>& pixels)
{
    // Widening before the multiplication keeps the product from wrapping at 32 bits.
    std::vector<T> frame(size_t(width) * height, T(0));
    for (const Px& p : pixels)
        frame[size_t(p.y) * width + p.x] = T(p.v);
    return frame;
}

// The order of the cluster's pixels is kept, so comparing the result with an XY list checks the
// order of growth as well as the membership. The cluster must not be null.
std::vector<std::pair<uint32_t, uint32_t>> coords(const Cluster* c)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Pixel& p : c->pixels)
        out.emplace_back(p.x, p.y);
    return out;
}

using XY = std::vector<std::pair<uint32_t, uint32_t>>;

// (200,3) is listed last but has index 968, ahead of 10252 for (12,40), so its cluster comes
// first. Within the second cluster the seed (12,40) reaches (12,41) in direction 2 before (13,40)
// in direction 4, although (13,40) has the lower index.
TEST(ClusterFinder, ClustersComeInSeedOrderAndPixelsInGrowthOrder)
{
    const auto frame = makeFrame<unsigned short>(256, 64, {{12, 40, 7}, {13, 40, 22}, {12, 41, 5}, {200, 3, 15}});
    ClusterFinder<unsigned short> finder;
    finder.searchFrame(frame.data(), 256, 64);
    const auto& list = finder.clusterList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(coords(list[0]), (XY{{200, 3}}));
    EXPECT_EQ(coords(list[1]), (XY{{12, 40}, {12, 41}, {13, 40}}));

    const auto& p = list[1]->pixels;
    EXPECT_EQ(p[0].neighbours, 0x14);  // (12,41) below: 2, (13,40) right: 4
    EXPECT_EQ(p[1].neighbours, 0x60);  // (13,40) up-right: 5, (12,40) up: 6
    EXPECT_EQ(p[2].neighbours, 0x03);  // (12,40) left: 0, (12,41) down-left: 1
    EXPECT_EQ(p[0].value, 7);
    EXPECT_EQ(p[1].value, 5);
    EXPECT_EQ(p[2].value, 22);
    EXPECT_EQ(list[0]->pixels[0].neighbours, 0);
}

TEST(ClusterFinder, ConnectivityAndEmptyFrames)
{
    ClusterFinder<int> finder;
    const auto zeros = makeFrame<int>(16, 8, {});
    finder.searchFrame(zeros.data(), 16, 8);
    EXPECT_TRUE(finder.clusterList().empty());

    // Corners touch: one cluster. A gap of one pixel: two.
    const auto frame = makeFrame<int>(16, 8, {{3, 3, 1}, {4, 4, 1}, {8, 3, 1}, {10, 3, 1}});
    // No clear is needed before this search, because the all-zero frame left the list empty.
    finder.searchFrame(frame.data(), 16, 8);
    ASSERT_EQ(finder.clusterList().size(), 3u);
    EXPECT_EQ(coords(finder.clusterList()[0]), (XY{{3, 3}, {4, 4}}));
    // Bit 3 is down-right and bit 7 is up-left, so the two pixels of the diagonal pair point at
    // each other.
    EXPECT_EQ(finder.clusterList()[0]->pixels[0].neighbours, 0x08);
    EXPECT_EQ(finder.clusterList()[0]->pixels[1].neighbours, 0x80);

    // A cluster that wraps around a hole is still one cluster, seeded at its top-left.
    finder.clear();
    const auto ring = makeFrame<int>(5, 5, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {1, 2, 1}, {3, 2, 1}, {1, 3, 1}, {2, 3, 1}, {3, 3, 1}});
    finder.searchFrame(ring.data(), 5, 5);
    ASSERT_EQ(finder.clusterList().size(), 1u);
    // The zero at (2,2) is not a member, so only the eight pixels around it count.
    EXPECT_EQ(finder.clusterList()[0]->size, 8u);

    // A frame whose last pixel is set, in a one-row and a one-column matrix.
    const auto row = makeFrame<int>(7, 1, {{6, 0, 2}, {5, 0, 3}});
    finder.clear();
    finder.searchFrame(row.data(), 7, 1);
    ASSERT_EQ(finder.clusterList().size(), 1u);
    EXPECT_EQ(coords(finder.clusterList()[0]), (XY{{5, 0}, {6, 0}}));
    finder.clear();
    // The same seven values are now read as one column, so index 5 becomes (0,5) instead of (5,0).
    finder.searchFrame(row.data(), 1, 7);
    ASSERT_EQ(finder.clusterList().size(), 1u);
    EXPECT_EQ(coords(finder.clusterList()[0]), (XY{{0, 5}, {0, 6}}));

    // Nothing to search.
    finder.clear();
    // The list was cleared just before, so a cluster from either the null frame or the zero width
    // would show up in the check below.
    finder.searchFrame(nullptr, 16, 8);
    finder.searchFrame(frame.data(), 0, 8);
    EXPECT_TRUE(finder.clusterList().empty());
}

// The cases fill this struct by position, so a field that is moved or inserted shifts the meaning
// of every value after it. NAN in centroidX says that neither centroid coordinate may be finite.
struct MeasureCase {
    const char* name;
    uint32_t width, height;
    std::vector<Px> pixels;
    // A pixel is inner when all four edge neighbours belong to the cluster and border otherwise,
    // so the two counts add up to size.
    uint64_t size, borderCount, innerCount;
    // The mean weighs all pixels alike, while the centroid weighs them by value. For the L, meanX
    // is (1+1+1+2+3)/5 = 8/5 and centroidX is (1+2+3+8+15)/15 = 29/15.
    double energy, minValue, maxValue, meanX, meanY, centroidX, centroidY;
    uint64_t minX, minY, maxX, maxY;
    // Roundness is 2 * sqrt(pi * size) / borderCount and diameter is 2 * sqrt(size / pi). The
    // block has size 9 and 8 border pixels, which gives 1.3293 and 3.3851.
    double roundness, diameter;
};

TEST(Cluster, MeasuresOfHandMadeClusters)
{
    const double pi = 3.141592653589793;
    const std::vector<MeasureCase> cases = {
        // The whole 3 x 3 frame, values 1..9 row by row: only the centre has its four edge
        // neighbours; sum v*x = 12*0 + 15*1 + 18*2 = 51, sum v*y = 6*0 + 15*1 + 24*2 = 63.
        {"block", 3, 3,
         {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {0, 1, 4}, {1, 1, 5}, {2, 1, 6}, {0, 2, 7}, {1, 2, 8}, {2, 2, 9}},
         9, 8, 1, 45, 1, 9, 1, 1, 51.0 / 45, 63.0 / 45, 0, 0, 2, 2, 1.3293, 3.3851},
        {"single", 5, 4, {{3, 2, 7}}, 1, 1, 0, 7, 7, 7, 3, 2, 3, 2, 3, 2, 3, 2, 2 * std::sqrt(pi), 2 / std::sqrt(pi)},
        // L: (1,1) (1,2) (1,3) (2,3) (3,3) with values 1..5.
        {"L", 5, 5, {{1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {2, 3, 4}, {3, 3, 5}},
         5, 5, 0, 15, 1, 5, 8.0 / 5, 12.0 / 5, 29.0 / 15, 41.0 / 15, 1, 1, 3, 3,
         2 * std::sqrt(5 * pi) / 5, 2 * std::sqrt(5 / pi)},
        // Signed values that sum to 0 leave the weighted centre undefined.
        {"zero-sum", 4, 1, {{1, 0, 3}, {2, 0, -3}}, 2, 2, 0, 0, -3, 3, 1.5, 0, NAN, NAN, 1, 0, 2, 0,
         2 * std::sqrt(2 * pi) / 2, 2 * std::sqrt(2 / pi)},
    };
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = makeFrame<double>(c.width, c.height, c.pixels);
        ClusterFinder<double> finder;
        finder.searchFrame(frame.data(), c.width, c.height);
        ASSERT_EQ(finder.clusterList().size(), 1u);
        const Cluster* k = finder.clusterList()[0];
        EXPECT_EQ(k->size, c.size);
        EXPECT_EQ(k->borderCount, c.borderCount);
        EXPECT_EQ(k->innerCount, c.innerCount);
        EXPECT_DOUBLE_EQ(k->energy, c.energy);
        EXPECT_DOUBLE_EQ(k->minValue, c.minValue);
        EXPECT_DOUBLE_EQ(k->maxValue, c.maxValue);
        EXPECT_DOUBLE_EQ(k->meanX, c.meanX);
        EXPECT_DOUBLE_EQ(k->meanY, c.meanY);
        // NaN is unequal to itself, so an equality check could not pass here. Testing for a
        // non-finite result also admits infinity: in the zero-sum case the weighted x sum is 3*1 -
        // 3*2 = -3, and -3/0 is infinite while 0/0 is NaN.
        if (std::isnan(c.centroidX)) {
            EXPECT_FALSE(std::isfinite(k->centroidX));
            EXPECT_FALSE(std::isfinite(k->centroidY));
        } else {
            EXPECT_DOUBLE_EQ(k->centroidX, c.centroidX);
            EXPECT_DOUBLE_EQ(k->centroidY, c.centroidY);
        }
        EXPECT_EQ(k->minX, c.minX);
        EXPECT_EQ(k->minY, c.minY);
        EXPECT_EQ(k->maxX, c.maxX);
        EXPECT_EQ(k->maxY, c.maxY);
        // The block's expected values are rounded to four decimals, hence a tolerance instead of
        // exact equality.
        EXPECT_NEAR(k->roundness(), c.roundness, 1e-4);
        EXPECT_NEAR(k->diameter(), c.diameter, 1e-4);
        // The flag is 0 or 1 per pixel, so the sum ties the flags to the cluster's own count.
        uint64_t borders = 0;
        for (const Pixel& p : k->pixels)
            borders += p.border;
        EXPECT_EQ(borders, c.borderCount);
    }
}

// Positions outside the frame never set a bit, so a corner keeps three of its eight. The growth
// order follows from the queue: (0,0) adds (0,1), (1,1) and (1,0); then (0,1) adds (0,2) and
// (1,2); then (1,1) adds (2,2), (2,1) and (2,0).
TEST(Cluster, BlockFillingTheFrameLacksOutsideNeighbours)
{
    const auto frame = makeFrame<unsigned char>(3, 3, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 2, 1}, {2, 2, 1}});
    ClusterFinder<unsigned char> finder;
    finder.searchFrame(frame.data(), 3, 3);
    ASSERT_EQ(finder.clusterList().size(), 1u);
    const Cluster* k = finder.clusterList()[0];
    ASSERT_EQ(k->pixels.size(), 9u);
    for (const Pixel& p : k->pixels) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        if (p.x == 1 && p.y == 1) {
            EXPECT_EQ(p.neighbours, 0xFF);
            EXPECT_EQ(p.border, 0);
        } else {
            EXPECT_EQ(p.border, 1);
        }
        if (p.x == 0 && p.y == 0) {
            EXPECT_EQ(p.neighbours, 0x1C);  // 2, 3, 4 only
        }
        if (p.x == 2 && p.y == 2) {
            EXPECT_EQ(p.neighbours, 0xC1);  // 0, 6, 7 only
        }
    }
    // Breadth-first from the seed: its neighbours in direction order, then theirs.
    EXPECT_EQ(coords(k), (XY{{0, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}}));
}

// The fixture holds no state; it only lets each typed test run once per element type.
template <typename T>
class ClusterFinderTyped : public testing::Test {};
using ElementTypes = testing::Types<unsigned char, short, unsigned short, int, unsigned int, unsigned long long, double>;
TYPED_TEST_SUITE(ClusterFinderTyped, ElementTypes);

// The expected value is the limit converted to double. That is exact for the types up to 32 bits,
// but the largest unsigned long long, 2^64 - 1, rounds to 2^64.
TYPED_TEST(ClusterFinderTyped, LargestValueSurvivesAsDouble)
{
    using T = TypeParam;
    std::vector<T> frame(6 * 4, T(0));
    const T big = std::numeric_limits<T>::max();
    // Index 8 is (2,1) and index 23 is (5,3), the last pixel. They do not touch, and the large
    // value comes first in row order.
    frame[1 * 6 + 2] = big;
    frame[3 * 6 + 5] = T(1);
    ClusterFinder<T> finder;
    finder.searchFrame(frame.data(), 6, 4);
    ASSERT_EQ(finder.clusterList().size(), 2u);
    EXPECT_EQ(finder.clusterList()[0]->pixels[0].value, double(big));
    EXPECT_EQ(finder.clusterList()[0]->maxValue, double(big));
    EXPECT_EQ(coords(finder.clusterList()[1]), (XY{{5, 3}}));
}

// The finder scans 64 pixels at a time; a plain pixel-by-pixel reading of the rules serves
// as the reference on frames of several blocks with a ragged tail.
template <typename T>
std::vector<std::vector<Pixel>> referenceClusters(const std::vector<T>& frame, uint32_t w, uint32_t h)
{
    // The position in these tables is the bit number in neighbours as well as the order of growth:
    // 0 is left, 2 is below, 4 is right and 6 is above, with the diagonals between them.
    // Reordering them would change both results.
    static const int dx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    static const int dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    std::vector<int> taken(frame.size(), 0);
    std::vector<std::vector<Pixel>> out;
    // Scanning in row order makes the first untaken non-zero pixel the seed, which fixes the order
    // of the clusters.
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == T(0) || taken[i])
            continue;
        std::vector<Pixel> c{Pixel{uint32_t(i % w), uint32_t(i / w), double(frame[i]), 0, 0}};
        taken[i] = 1;
        // The cluster is its own queue: pixels appended in the body are visited later by the same
        // loop. Access goes by index because push_back may move the elements.
        for (size_t j = 0; j < c.size(); ++j) {
            for (int k = 0; k < 8; ++k) {
                // Signed arithmetic lets a step left of column 0 become -1, where the unsigned
                // coordinate would wrap to a huge value. Checking x separately also stops a step
                // off the right edge from landing in the next row.
                const long x = long(c[j].x) + dx[k], y = long(c[j].y) + dy[k];
                if (x < 0 || y < 0 || x >= long(w) || y >= long(h))
                    continue;
                const size_t n = size_t(y) * w + size_t(x);
                if (frame[n] == T(0))
                    continue;
                if (!taken[n]) {
                    taken[n] = 1;
                    c.push_back(Pixel{uint32_t(x), uint32_t(y), double(frame[n]), 0, 0});
                }
                // The bit is set for pixels already taken too, since a non-zero neighbour always
                // belongs to the same cluster. Setting it only on a first visit would lose the
                // links back.
                c[j].neighbours |= uint8_t(1u << k);
            }
        }
        out.push_back(c);
    }
    return out;
}

// None of these values equals zero, but several would be lost by a careless zero test: 2^32 has an
// empty low half, the signed minimum has only its sign bit set, and 1e-300 becomes zero when
// narrowed to float.
template <typename T>
std::vector<T> hitValues()
{
    // The floating branch has to come first, because double also has eight bytes and cannot be
    // shifted.
    if constexpr (std::is_floating_point_v<T>)
        return {1.5, -2.0, std::numeric_limits<T>::quiet_NaN(), 1e-300, std::numeric_limits<T>::infinity()};
    else if constexpr (sizeof(T) == 8)
        return {1, T(1) << 32, T(1) << 40, std::numeric_limits<T>::max()};  // low halves 0
    else if constexpr (std::is_signed_v<T>)
        return {1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    else
        return {1, T(0x80), std::numeric_limits<T>::max()};
}

TYPED_TEST(ClusterFinderTyped, AgreesWithAPixelByPixelReading)
{
    using T = TypeParam;
    const auto hits = hitValues<T>();
    // The sizes give 143, 192, 630 and 130 pixels: 192 is exactly three blocks of 64, the others
    // leave tails of 15, 54 and 2. With a width of 70, rows also start in the middle of a block.
    for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{13, 11}, {64, 3}, {70, 9}, {1, 130}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        std::vector<T> frame(size_t(w) * h, T(0));
        // The start value is fixed per width, so a failure repeats on every run. It must not be 0,
        // because the shifts and xors below would then yield 0 forever.
        uint32_t state = 2463534242u + w;
        for (auto& v : frame) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Roughly three pixels in ten are set. For floating types the rest mixes 0.0 and -0.0,
            // which compare equal but differ in their bits.
            if (state % 100 < 30)
                v = hits[(state >> 8) % hits.size()];
            else if constexpr (std::is_floating_point_v<T>)
                v = (state & 1) ? T(-0.0) : T(0);
        }
        const auto expected = referenceClusters(frame, w, h);
        ClusterFinder<T> finder;
        finder.searchFrame(frame.data(), w, h);
        const auto& list = finder.clusterList();
        ASSERT_EQ(list.size(), expected.size());
        // Without this, a sparse frame could let the comparison pass while hardly testing
        // anything.
        ASSERT_GT(expected.size(), 2u);
        for (size_t c = 0; c < expected.size(); ++c) {
            ASSERT_EQ(list[c]->pixels.size(), expected[c].size()) << c;
            for (size_t p = 0; p < expected[c].size(); ++p) {
                const Pixel& a = list[c]->pixels[p];
                const Pixel& b = expected[c][p];
                EXPECT_EQ(a.x, b.x);
                EXPECT_EQ(a.y, b.y);
                EXPECT_EQ(a.neighbours, b.neighbours);
                EXPECT_TRUE(a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)));
                // A label is the pixel's position within its own cluster, not the number of the
                // cluster, so every seed has label 0.
                EXPECT_EQ(finder.labels[size_t(a.y) * w + a.x], int32_t(p));
            }
        }
        for (size_t i = 0; i < frame.size(); ++i) {
            if (frame[i] == T(0)) {
                EXPECT_EQ(finder.labels[i], -1) << i;
            }
        }
    }
}

TEST(ClusterFinder, SignedAndFloatingValues)
{
    // Negative values are cluster pixels.
    const auto signedFrame = makeFrame<short>(4, 4, {{1, 1, -5}, {2, 2, 3}});
    ClusterFinder<short> s;
    s.searchFrame(signedFrame.data(), 4, 4);
    ASSERT_EQ(s.clusterList().size(), 1u);
    EXPECT_EQ(s.clusterList()[0]->pixels[0].value, -5);
    EXPECT_EQ(s.clusterList()[0]->minValue, -5);

    // NaN is a pixel, -0.0 is not.
    std::vector<double> d(4 * 4, 0.0);
    d[0] = -0.0;
    // Index 5 is (1,1) and index 15 is (3,3); the zero at (2,2) keeps them in separate clusters.
    d[5] = std::numeric_limits<double>::quiet_NaN();
    d[15] = 2.5;
    ClusterFinder<double> f;
    f.searchFrame(d.data(), 4, 4);
    ASSERT_EQ(f.clusterList().size(), 2u);
    EXPECT_EQ(coords(f.clusterList()[0]), (XY{{1, 1}}));
    EXPECT_TRUE(std::isnan(f.clusterList()[0]->pixels[0].value));
    EXPECT_EQ(coords(f.clusterList()[1]), (XY{{3, 3}}));

    // Above 2^53 a 64-bit count is held as the nearest double.
    const unsigned long long big = (1ull << 53) + 1;
    std::vector<unsigned long long> u(2 * 2, 0);
    u[3] = big;
    ClusterFinder<unsigned long long> uf;
    uf.searchFrame(u.data(), 2, 2);
    ASSERT_EQ(uf.clusterList().size(), 1u);
    EXPECT_EQ(uf.clusterList()[0]->pixels[0].value, 9007199254740992.0);
}

// Every field of every cluster, to compare two searches.
std::vector<std::vector<double>> snapshot(const IClusterFinder& finder)
{
    std::vector<std::vector<double>> out;
    for (const Cluster* c : finder.clusterList()) {
        // Snapshots are compared with ==, so a NaN in any field would make two equal searches look
        // different. Frames used with this helper therefore need finite values and a non-zero sum
        // in each cluster.
        std::vector<double> f = {c->energy, c->maxValue, c->minValue, c->meanX, c->meanY, c->centroidX, c->centroidY,
                                 double(c->size), double(c->borderCount), double(c->innerCount), double(c->minX),
                                 double(c->minY), double(c->maxX), double(c->maxY)};
        for (const Pixel& p : c->pixels) {
            f.insert(f.end(), {double(p.x), double(p.y), p.value, double(p.neighbours), double(p.border)});
        }
        out.push_back(f);
    }
    return out;
}

// One finder searches small, then big, then small again, and each result is checked against that
// of a finder without earlier searches. The small frame has two clusters, the big one four.
TEST(ClusterFinder, ReusedFinderGivesTheResultsOfAFreshOne)
{
    const auto big = makeFrame<unsigned int>(40, 30, {{1, 1, 9}, {2, 1, 8}, {3, 2, 7}, {20, 20, 4}, {21, 21, 4}, {39, 29, 1}, {0, 29, 2}});
    const auto small = makeFrame<unsigned int>(5, 4, {{4, 3, 6}, {3, 3, 2}, {0, 0, 5}});

    ClusterFinder<unsigned int> fresh;
    fresh.searchFrame(small.data(), 5, 4);
    const auto expectedSmall = snapshot(fresh);

    // The first search sized the label map for 20 pixels; a larger frame grows it.
    fresh.clear();
    fresh.searchFrame(big.data(), 40, 30);
    // The map is only required to cover the 40 * 30 pixels; it may be larger than the frame.
    EXPECT_GE(fresh.labels.size(), 1200u);
    ClusterFinder<unsigned int> other;
    other.searchFrame(big.data(), 40, 30);
    const auto expectedBig = snapshot(other);
    EXPECT_EQ(snapshot(fresh), expectedBig);

    // Cleared clusters are used again: nothing of the old fields may leak into new ones.
    fresh.clear();
    fresh.searchFrame(small.data(), 5, 4);
    EXPECT_EQ(snapshot(fresh), expectedSmall);

    // Without clear the list grows, and the earlier clusters keep their measures.
    fresh.searchFrame(small.data(), 5, 4);
    // Two clusters from each search give four entries: 0 and 1 are the earlier ones, 2 and 3 the
    // new ones.
    auto twice = snapshot(fresh);
    ASSERT_EQ(twice.size(), 2 * expectedSmall.size());
    for (size_t i = 0; i < expectedSmall.size(); ++i) {
        EXPECT_EQ(twice[i], expectedSmall[i]);
        EXPECT_EQ(twice[i + expectedSmall.size()], expectedSmall[i]);
    }
}

TEST(ClusterFinder, DestroyThroughTheInterface)
{
    IClusterFinder* finder = new ClusterFinder<double>();
    const auto frame = makeFrame<double>(3, 3, {{1, 1, 1.5}});
    // The search is called on the concrete type; the cast is valid because the object was created
    // as exactly that type.
    static_cast<ClusterFinder<double>*>(finder)->searchFrame(frame.data(), 3, 3);
    EXPECT_EQ(finder->clusterList().size(), 1u);
    finder->clear();
    EXPECT_TRUE(finder->clusterList().empty());
    finder->destroy();  // the sanitizer build catches a leak or double free here
}

} // namespace
