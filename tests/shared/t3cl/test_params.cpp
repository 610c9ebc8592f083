// Cluster parameters, coincidence groups and the fluorescence and Compton pair corrections.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tpx3clusterer.h"

using t3cl::Cluster;
using t3cl::Tpx3Clusterer;
using t3cl::Tpx3Pixel;

namespace {

// Frames are W by W pixels stored row by row, so pixel (x, y) has index y * W + x. For example (4,
// 3) is index 3 * 32 + 4 = 100.
constexpr uint32_t W = 32;

struct Px {
    uint32_t x, y;
    float value;
};

// A cluster of the given pixels, all at time toa, appended to list.
Cluster* addCluster(Tpx3Clusterer& cl, t3cl::DoubleLinkedList<Cluster>& list, const std::vector<Px>& pixels,
                    double toa)
{
    // Neither analyze() nor the frame path runs here, so a caller that needs derived parameters
    // has to call analyze() itself.
    Cluster* c = cl.createCluster();
    for (const Px& p : pixels)
        c->insertAsLast(cl.createPixel(p.y * W + p.x, p.value, toa));
    list.append(c);
    return c;
}

// Sums the pixel values instead of reading c->volume, so the result does not depend on analyze()
// having run or on how a merge updates that field.
double volumeOf(Cluster* c)
{
    double v = 0;
    for (Tpx3Pixel* p = c->first; p; p = p->next)
        v += p->value;
    return v;
}

// The one cluster of a frame holding the given pixels.
struct FrameCluster {
    Tpx3Clusterer cl{W, W};
    Cluster* c = nullptr;
    // The pixels must be non-zero and connected. With no cluster found, first would be null and
    // the analyze() call would dereference it; with several, the others would be ignored. A pixel
    // given twice keeps its last value, since the frame is assigned and not summed.
    explicit FrameCluster(const std::vector<Px>& pixels)
    {
        std::vector<double> frame(W * W, 0);
        for (const Px& p : pixels)
            frame[p.y * W + p.x] = p.value;
        cl.addFrameAndProcess(frame.data(), frame.size());
        c = cl.finishedClusters.first;
        c->analyze();
    }
};

TEST(T3clParams, AnalyzeOfASquareAndASinglePixel)
{
    std::vector<Px> square;
    for (uint32_t y = 4; y < 7; ++y)
        for (uint32_t x = 10; x < 13; ++x)
            square.push_back({x, y, 5});
    FrameCluster f(square);
    Cluster* c = f.c;
    EXPECT_EQ(c->size, 9u);
    EXPECT_DOUBLE_EQ(c->volume, 45);
    EXPECT_EQ(c->innerPixCount, 1u);
    EXPECT_EQ(c->borderPixCount, 8u);
    EXPECT_DOUBLE_EQ(c->centroidX, 11);
    EXPECT_DOUBLE_EQ(c->volCentroidY, 5);
    EXPECT_EQ(c->minX, 10u);
    EXPECT_EQ(c->maxY, 6u);
    EXPECT_DOUBLE_EQ(c->maxHeight, 5);
    EXPECT_DOUBLE_EQ(c->diameter(), 2 * std::sqrt(9 / M_PI));
    // The radius of the circle with the same area, sqrt(9 / pi) = 1.69, over the distance from the
    // centroid (11, 5) to a corner pixel centre, sqrt(2) = 1.41. This gives about 1.20, so
    // roundness is not capped at 1.
    EXPECT_DOUBLE_EQ(c->roundness(), std::sqrt(9 / M_PI) / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(c->roundnessCache, c->roundness());
    size_t borders = 0;
    for (Tpx3Pixel* p = c->first; p; p = p->next)
        borders += p->border;
    EXPECT_EQ(borders, 8u);

    FrameCluster one({{3, 3, 2}});
    // The only pixel lies on the centroid, so the distance used as divisor for the square would be
    // 0 here; the expected result is a fixed 1.
    EXPECT_DOUBLE_EQ(one.c->roundness(), 1.0);
    EXPECT_LT(one.c->roundnessCache, 0);   // not cached
}

TEST(T3clParams, WeightedCentroidsAndShape)
{
    // Two pixels, the right one three times as heavy.
    FrameCluster pair({{4, 4, 1}, {5, 4, 3}});
    EXPECT_DOUBLE_EQ(pair.c->centroidX, 4.5);
    // The weights pull the centroid to the heavier pixel: (4 * 1 + 5 * 3) / 4 = 4.75, against the
    // plain mean of 4.5.
    EXPECT_DOUBLE_EQ(pair.c->volCentroidX, 4.75);
    EXPECT_DOUBLE_EQ(pair.c->minHeight, 1);
    pair.c->analyzeAdvanced();
    EXPECT_DOUBLE_EQ(pair.c->linearity, 1.0);   // fewer than three pixels

    struct Case {
        const char* name;
        std::vector<Px> pixels;
        double angle, linearity, length, width;
    };
    // Angles are in radians. Length and width run between pixel centres, so five pixels from x = 2
    // to 6 have length 4, not 5. The square has no preferred direction, hence linearity 0.
    const Case cases[] = {
        {"horizontal line", {{2, 8, 4}, {3, 8, 4}, {4, 8, 4}, {5, 8, 4}, {6, 8, 4}}, 0.0, 1.0, 4.0, 0.0},
        {"diagonal line", {{2, 2, 4}, {3, 3, 4}, {4, 4, 4}, {5, 5, 4}}, M_PI / 4, 1.0, 3 * std::sqrt(2.0), 0.0},
        {"square", {{2, 2, 1}, {3, 2, 1}, {2, 3, 1}, {3, 3, 1}}, 0.0, 0.0, 1.0, 1.0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FrameCluster f(tc.pixels);
        f.c->analyzeAdvanced();
        EXPECT_NEAR(f.c->angle, tc.angle, 1e-12);
        EXPECT_NEAR(f.c->linearity, tc.linearity, 1e-12);
        EXPECT_NEAR(f.c->length, tc.length, 1e-12);
        EXPECT_NEAR(f.c->width, tc.width, 1e-12);
    }
}

TEST(T3clParams, ZeroVolumeAndMaxPixToa)
{
    Tpx3Clusterer cl(W, W);
    t3cl::DoubleLinkedList<Cluster> list;
    // Built by hand because in a frame a pixel of value 0 looks the same as an empty one. Three
    // pixels are needed to get past the shortcut for fewer than three in analyzeAdvanced().
    Cluster* zero = addCluster(cl, list, {{3, 3, 0}, {4, 3, 0}, {5, 3, 0}}, 100);
    zero->analyze();
    EXPECT_EQ(zero->volCentroidX, 0);   // divided by 1, not by 0
    EXPECT_FALSE(std::isnan(zero->volCentroidY));
    zero->analyzeAdvanced();
    EXPECT_FALSE(std::isnan(zero->linearity));
    // The pixels all have ToA 100, yet the result is 0, because no pixel has a value above 0.
    EXPECT_EQ(zero->maxPixToa(), 0);

    Cluster* c = cl.createCluster();
    c->insertAsLast(cl.createPixel(1, 3, 10));
    c->insertAsLast(cl.createPixel(2, 7, 20));
    c->insertAsLast(cl.createPixel(3, 7, 30));
    c->insertAsFirst(cl.createPixel(4, 1, 5));
    // Two pixels share the highest value 7; the earlier one in list order wins, so the result is
    // 20 and not 30.
    EXPECT_EQ(c->maxPixToa(), 20);
    // The inserts alone keep minToa and maxToa current, at either end of the list; analyze() has
    // not been called on this cluster.
    EXPECT_EQ(c->minToa, 5);
    EXPECT_EQ(c->maxToa, 30);
    // A ToA of 0 is a time like any other.
    c->insertAsFirst(cl.createPixel(5, 1, 0));
    EXPECT_EQ(c->minToa, 0);
    c->clearParameters();
    EXPECT_EQ(c->roundnessCache, -1.0);
    // This cluster was never appended to list, so it is released by hand.
    c->destroy();
}

TEST(T3clParams, CoincidenceGroupsCountFromTheGroupsFirstCluster)
{
    Tpx3Clusterer cl(W, W);
    t3cl::DoubleLinkedList<Cluster> list;
    for (double t : {0.0, 50.0, 99.0, 120.0, 400.0})
        addCluster(cl, list, {{1, 1, 1}}, t);
    int counter = 0;
    Tpx3Clusterer::findClusterCoincGroups(list, 100, &counter);
    std::vector<uint32_t> groups;
    for (Cluster* c = list.first; c; c = c->next)
        groups.push_back(c->group);
    // The window of 100 starts at a group's first cluster and does not slide. 120 is only 21 after
    // 99 but 120 after the group's start at 0, so it opens group 1; 400 is 280 after that and
    // opens group 2.
    EXPECT_EQ(groups, (std::vector<uint32_t>{0, 0, 0, 1, 2}));
    // The counter ends at the next free group number, which lets a later call continue without
    // reusing one. An empty list leaves it as it is.
    EXPECT_EQ(counter, 3);

    t3cl::DoubleLinkedList<Cluster> empty;
    Tpx3Clusterer::findClusterCoincGroups(empty, 100, &counter);
    EXPECT_EQ(counter, 3);

    // The member form goes on from the clusterer's own counter.
    cl.groupCounter = 10;
    // Clusters that already have a group are numbered again, here as 10, 10, 10, 11, 12.
    cl.findClusterCoincGroups(list, 100);
    EXPECT_EQ(list.first->group, 10u);
    EXPECT_EQ(list.last->group, 12u);
    EXPECT_EQ(cl.groupCounter, 13);
    // A new cluster carries this marker until it is grouped; it does not take a number from the
    // counter.
    EXPECT_EQ(cl.createCluster()->group, 0xFFFFFFFFu);
}

TEST(T3clParams, FluorescencePairs)
{
    struct Case {
        const char* name;
        bool smallFirst;
        double maxDistance;
        bool remove;
        std::vector<double> volumes;   // what stays, in list order
    };
    const Case cases[] = {
        {"the larger absorbs the photon", true, 5, false, {68}},
        {"the same with the larger first", false, 5, false, {68}},
        {"too far apart", true, 2, false, {8, 60}},
        {"remove drops both", true, 5, true, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Tpx3Clusterer cl(W, W);
        t3cl::DoubleLinkedList<Cluster> list;
        // Volume 8 at x = 10 and volume 60 (four pixels, centroid x = 13) 10 ns apart, then a
        // cluster far later that must stay.
        const std::vector<Px> photon = {{10, 10, 8}};
        const std::vector<Px> big = {{12, 10, 15}, {13, 10, 15}, {14, 10, 15}, {13, 11, 15}};
        // The order of the calls sets both list order and time order, so the photon is tried as
        // the earlier and as the later cluster.
        addCluster(cl, list, tc.smallFirst ? photon : big, 1000);
        addCluster(cl, list, tc.smallFirst ? big : photon, 1010);
        addCluster(cl, list, {{1, 1, 8}}, 5000);
        // The photon's volume 8 lies in the window 7 to 9 and the 10 ns gap is below 50. The
        // centroids (10, 10) and (13, 10.25) are about 3.01 apart, which passes a limit of 5 but
        // not one of 2.
        Tpx3Clusterer::correctXRFClusters(list, 7, 9, 50, tc.maxDistance, tc.remove);
        std::vector<double> volumes;
        for (Cluster* c = list.first; c; c = c->next)
            volumes.push_back(volumeOf(c));
        std::vector<double> want = tc.volumes;
        // The late cluster also has volume 8, but it comes 3990 ns after its neighbour, so only
        // the time limit keeps it out of a pair.
        want.push_back(8);
        // Has to be an ASSERT: the loop below indexes volumes by the size of want and would read
        // past the end if clusters were missing.
        ASSERT_EQ(volumes.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(volumes[i], want[i], 1e-4);
        EXPECT_EQ(cl.finishedClusters.count, 0u);
    }
}

TEST(T3clParams, ComptonPairs)
{
    struct Case {
        const char* name;
        double e1, e2;
        bool remove;
        std::vector<double> volumes;
    };
    // With energies in keV, a scatter angle exists if 1 - 511 * (1 / E2 - 1 / (E1 + E2)) lies in
    // -1 to 1, E2 being the absorbed part. For 100 then 200 this is 0.15; with the roles swapped
    // it is -2.41, so only one order is possible. For 1000 and 1000 both orders give 0.74, and the
    // pair stays ambiguous.
    const Case cases[] = {
        {"only the first angle exists: the second absorbs", 100, 200, false, {300}},
        {"only the second angle exists: the first absorbs", 200, 100, false, {300}},
        {"both angles exist: kept", 1000, 1000, false, {1000, 1000}},
        {"both angles exist: removed", 1000, 1000, true, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Tpx3Clusterer cl(W, W);
        t3cl::DoubleLinkedList<Cluster> list;
        // The first deposit is split over two pixels, so its energy is only right when summed over
        // the cluster.
        addCluster(cl, list, {{5, 5, float(tc.e1 / 2)}, {6, 5, float(tc.e1 / 2)}}, 100);
        addCluster(cl, list, {{20, 20, float(tc.e2)}}, 102);
        // Each single volume lies below the window of 2000 to 3000, and the 2 ns gap is within the
        // limit of 10, so the angles alone decide these cases.
        Tpx3Clusterer::correctCompton(list, 2000, 3000, 10, tc.remove);
        std::vector<double> volumes;
        for (Cluster* c = list.first; c; c = c->next)
            volumes.push_back(volumeOf(c));
        ASSERT_EQ(volumes.size(), tc.volumes.size());
        for (size_t i = 0; i < volumes.size(); ++i)
            EXPECT_NEAR(volumes[i], tc.volumes[i], 1e-3);
    }
    // A volume inside the window disqualifies the pair.
    Tpx3Clusterer cl(W, W);
    t3cl::DoubleLinkedList<Cluster> list;
    addCluster(cl, list, {{5, 5, 100}}, 100);
    addCluster(cl, list, {{20, 20, 200}}, 101);
    // The energies 100 and 200 would merge as in the first case above, but 200 lies in 150 to 250.
    // A count of 2 shows that the pair was neither merged nor removed, even with remove set.
    Tpx3Clusterer::correctCompton(list, 150, 250, 10, true);
    EXPECT_EQ(list.count, 2u);
}

} // namespace
