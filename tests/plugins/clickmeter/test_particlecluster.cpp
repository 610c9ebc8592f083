// Shape measures and particle types of clusters found by the core's finder in small frames:
// single pixels, squares, lines, discs, rectangles and bent tracks, the hull and the chord.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clusterfinder.h"
#include "particlecluster.h"

using ParticleCluster = PluginClickmeter::Cluster;

namespace {

struct Point {
    uint32_t x, y;
};

// The one cluster the finder makes of these pixels (value 1 each) in a 256 x 256 frame.
std::unique_ptr<ParticleCluster> clusterOf(const std::vector<Point>& points)
{
    // With every pixel at 1, the weighted centroid equals the plain one and the measures depend on
    // the shape alone.
    std::vector<double> frame(256 * 256, 0.0);
    for (const Point& p : points)
        frame[p.y * 256 + p.x] = 1.0;
    ClusterFinder<double> finder;
    finder.searchFrame(frame.data(), 256, 256);
    EXPECT_EQ(finder.clusters.size(), 1u);
    // An ASSERT cannot be used in a function that returns a value. The null pointer takes its
    // place and stops the calling test at its own ASSERT_TRUE.
    if (finder.clusters.size() != 1)
        return nullptr;
    // The measures are there once the cluster is built from the finder's, while the particle type
    // needs the separate classify() call. The finder ends with this function, but the returned
    // cluster lives on.
    auto cluster = std::make_unique<ParticleCluster>(*finder.clusters[0]);
    cluster->classify();
    return cluster;
}

std::vector<Point> rect(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    std::vector<Point> pts;
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x)
            pts.push_back({x, y});
    return pts;
}

// Takes the pixels whose centres lie within r of (cx, cy), 81 of them for r = 5. The sum is made
// in int because the offsets go negative, and cx and cy must be at least r for the result to stay
// in the frame.
std::vector<Point> disc(uint32_t cx, uint32_t cy, int r)
{
    std::vector<Point> pts;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r)
                pts.push_back({uint32_t(int(cx) + dx), uint32_t(int(cy) + dy)});
    return pts;
}

// Fifteen pixels in row 150 and fifteen below its left end. The corner (10, 150) belongs to the
// row, so there are 30 different pixels.
std::vector<Point> ell()
{
    std::vector<Point> pts;
    for (uint32_t x = 10; x < 25; ++x)
        pts.push_back({x, 150});
    for (uint32_t y = 151; y < 166; ++y)
        pts.push_back({10, y});
    return pts;
}

} // namespace

TEST(ParticleCluster, ClassificationTable)
{
    struct Case {
        std::string name;
        std::vector<Point> points;
        int type;
        // Both zero means that the split is not compared with fixed numbers, as for the disc.
        uint64_t inner, border;
    };
    // The two pixels touch only at a corner and still make one cluster, so diagonal neighbours are
    // connected. In the 4 x 12 rectangle the inner pixels are (12 - 2) * (4 - 2) = 20 and the
    // border has the other 48 - 20 = 28. A line one pixel wide has no inner pixels.
    const std::vector<Case> cases = {
        {"one pixel", {{10, 10}}, 1, 0, 1},
        {"two pixels", {{10, 10}, {11, 11}}, 1, 0, 2},
        {"2x2 square", rect(20, 20, 2, 2), 2, 0, 4},
        {"3x3 square", rect(20, 20, 3, 3), 2, 1, 8},
        {"25-pixel line", rect(10, 50, 25, 1), 6, 0, 25},
        {"disc of radius 5", disc(100, 100, 5), 4, 0, 0},
        {"4 x 12 rectangle", rect(40, 200, 12, 4), 5, 20, 28},
        {"30-pixel L", ell(), 3, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cluster = clusterOf(c.points);
        ASSERT_TRUE(cluster);
        EXPECT_EQ(cluster->size, c.points.size());
        EXPECT_EQ(cluster->particleType, c.type);
        if (c.inner || c.border) {
            EXPECT_EQ(cluster->innerCount, c.inner);
            EXPECT_EQ(cluster->borderCount, c.border);
        }
        // Checked for every shape, the disc included: each pixel is counted as either inner or
        // border.
        EXPECT_EQ(cluster->innerCount + cluster->borderCount, cluster->size);
    }
}

TEST(ParticleCluster, SinglePixelMeasures)
{
    auto c = clusterOf({{7, 9}});
    ASSERT_TRUE(c);
    // The hull holds indexes into pixels, not coordinates.
    EXPECT_EQ(c->hull, std::vector<uint32_t>{0});
    EXPECT_EQ(c->length, 0.0);
    EXPECT_EQ(c->borderCount, 1u);
    EXPECT_DOUBLE_EQ(c->roundness(), 2.0 * std::sqrt(M_PI));
    EXPECT_DOUBLE_EQ(c->centroidX, 7.0);
    EXPECT_DOUBLE_EQ(c->weightedCentroidY, 9.0);
    // The size along an axis is the largest minus the smallest coordinate, not a count of columns.
    // One pixel gives 0, and the 25-pixel line in the next test gives 24.
    EXPECT_EQ(c->sizeX(), 0u);
    EXPECT_EQ(c->pixels[0].border, 1);
}

TEST(ParticleCluster, LineHullChordAndNearLine)
{
    auto c = clusterOf(rect(10, 50, 25, 1));
    ASSERT_TRUE(c);
    // Of points on one line, the hull keeps just the two ends.
    ASSERT_EQ(c->hull.size(), 2u);
    const Pixel& a = c->pixels[c->hull[0]];
    const Pixel& b = c->pixels[c->hull[1]];
    EXPECT_EQ(a.x, 10u);
    EXPECT_EQ(b.x, 34u);
    EXPECT_DOUBLE_EQ(c->length, 24.0);
    // The pixels of a straight line all lie near its chord, so this count equals the cluster's
    // size.
    EXPECT_EQ(c->nearLineCount, 25u);
    // The diameter is that of a circle with the same area: 2 * sqrt(25 / pi) = 5.64. The chord of
    // 24 is more than four times as long.
    EXPECT_NEAR(c->diameter(), 5.64, 0.01);
    EXPECT_EQ(c->sizeX(), 24u);
    EXPECT_EQ(c->sizeY(), 0u);
}

TEST(ParticleCluster, DiscAndRectangleMeasures)
{
    auto d = clusterOf(disc(100, 100, 5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, 81u);
    EXPECT_GE(double(d->innerCount) / double(d->borderCount), 0.5);
    // The chord joins pixel centres, here from 95 to 105 through the middle.
    EXPECT_DOUBLE_EQ(d->length, 10.0);
    // The diameter is 2 * sqrt(81 / pi) = 10.16 and 1.2 times that is 12.19, so a chord of 10
    // marks the disc as round.
    EXPECT_LT(d->length, 1.2 * d->diameter());

    auto r = clusterOf(rect(40, 200, 12, 4));
    ASSERT_TRUE(r);
    // Twelve columns and four rows span 11 and 3 between centres, so the diagonal is sqrt(130) =
    // 11.40. Against 1.2 * 7.82 = 9.38 that makes the rectangle long, where the disc is not.
    EXPECT_NEAR(r->length, std::sqrt(11.0 * 11 + 3 * 3), 1e-12);
    EXPECT_GE(r->length, 1.2 * r->diameter());
    // The hull of a filled rectangle is its four corners, counter-clockwise from (40, 200).
    ASSERT_EQ(r->hull.size(), 4u);
    const std::vector<std::pair<uint32_t, uint32_t>> corners = {{40, 200}, {51, 200}, {51, 203}, {40, 203}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r->pixels[r->hull[i]].x, corners[i].first) << i;
        EXPECT_EQ(r->pixels[r->hull[i]].y, corners[i].second) << i;
    }
}

TEST(ParticleCluster, EqualChordsTakeTheFirstPair)
{
    // The 2 x 2 square's hull runs (0,0), (1,0), (1,1), (0,1): both diagonals are sqrt 2 and
    // the pair (0, 2) comes before (1, 3).
    auto c = clusterOf(rect(0, 0, 2, 2));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->hull.size(), 4u);
    // chordA and chordB index pixels, like the entries of the hull. A later pair of equal length
    // must not replace the first, or the chord would run along the other diagonal.
    EXPECT_EQ(c->chordA, c->hull[0]);
    EXPECT_EQ(c->chordB, c->hull[2]);
    EXPECT_EQ(c->pixels[c->chordA].x, 0u);
    EXPECT_EQ(c->pixels[c->chordA].y, 0u);
    EXPECT_EQ(c->pixels[c->chordB].x, 1u);
    EXPECT_EQ(c->pixels[c->chordB].y, 1u);
    EXPECT_NEAR(c->length, std::sqrt(2.0), 1e-12);
}

TEST(ParticleCluster, VolumeAndValueRange)
{
    std::vector<double> frame(256 * 256, 0.0);
    frame[5 * 256 + 5] = 3;
    frame[5 * 256 + 6] = 5;
    // A negative value belongs to the cluster too: it lowers the volume to 3 + 5 - 1 = 7 and is
    // the minimum.
    frame[6 * 256 + 5] = -1;
    ClusterFinder<double> finder;
    finder.searchFrame(frame.data(), 256, 256);
    ASSERT_EQ(finder.clusters.size(), 1u);
    ParticleCluster c(*finder.clusters[0]);
    EXPECT_DOUBLE_EQ(c.volume, 7.0);
    EXPECT_DOUBLE_EQ(c.maxValue, 5.0);
    EXPECT_DOUBLE_EQ(c.minValue, -1.0);
    // The negative pixel pulls with its sign: (15 + 30 - 5) / 7 = 5.71.
    EXPECT_DOUBLE_EQ(c.weightedCentroidX, (3 * 5 + 5 * 6 - 5) / 7.0);
    // A cluster with no pixels is type 0.
    ParticleCluster empty;
    // A cluster without pixels has to pass through both steps, with no first pixel to read and no
    // size to divide by.
    empty.analyze();
    empty.classify();
    EXPECT_EQ(empty.particleType, 0);
    EXPECT_TRUE(empty.hull.empty());
}
