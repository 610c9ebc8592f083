// The track classification of the education controller on frames made by hand: the class
// rule with its thresholds, the spectrum bins, the count-rate points and their trimming, and
// the track counts of a region.
#include <gtest/gtest.h>

#include <QTabBar>

#include <memory>
#include <vector>

#include "qmpxframe.h"
#include "tlhost.h"
#include "tpx3clusterer.h"
#include "zv/ISettings.h"

using namespace tltest;
using PluginTutorlens::MeasMode;

namespace {

struct Rig {
    explicit Rig(zv::IDevMpx* device = timepixDevice()) : ctrl(new TestCtrl(core(), device, &frame, &tabs)) {}
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
};

using Pixels = std::vector<std::pair<int, int>>;

Pixels line(int n)
{
    Pixels p;
    for (int i = 0; i < n; ++i)
        p.push_back({20 + i, 30});
    return p;
}

Pixels square(int side, int x0 = 50, int y0 = 50)
{
    Pixels p;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            p.push_back({x0 + x, y0 + y});
    return p;
}

// A 256 x 256 frame of doubles with value at the pixels, starting at startTime.
zv::RefData<zv::IMpxFrame> frameWith(const Pixels& pixels, double value = 10, double startTime = 1)
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_DOUBLE));
    double* d = f->dataDouble();
    for (auto [x, y] : pixels)
        d[y * 256 + x] = value;
    f->setStartTime(startTime);
    return f;
}

// The class totals 1-4 after analysing one frame.
std::vector<unsigned> classesOf(TestCtrl& c, const Pixels& pixels)
{
    c.initData();
    auto f = frameWith(pixels);
    c.analyzeClusters(f.get());
    return {c.classTotal(1), c.classTotal(2), c.classTotal(3), c.classTotal(4)};
}

} // namespace

TEST(TutorlensTracks, ClassRuleTable)
{
    Rig r;
    struct Case {
        const char* name;
        Pixels pixels;
        std::vector<unsigned> classes; // alpha, electron, muon, dot
    } cases[] = {
        {"one pixel", {{7, 9}}, {0, 0, 0, 1}},
        {"straight 4", line(4), {0, 0, 0, 1}},
        {"straight 9", line(9), {0, 1, 0, 0}},
        {"straight 10", line(10), {0, 0, 1, 0}},
        {"square 5x5", square(5), {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classesOf(*r.ctrl, c.pixels), c.classes);
        EXPECT_EQ(r.ctrl->classTotal(0), 1u);
    }
}

TEST(TutorlensTracks, RoundnessThresholdIsStrictAndDotSizeZeroMakesNoDots)
{
    Rig r;
    // The square's own roundness, measured by the clusterer.
    t3cl::Tpx3Clusterer cl(256, 256);
    auto f = frameWith(square(5));
    cl.addFrameAndProcess(f->dataDouble(), 256 * 256);
    ASSERT_EQ(cl.finishedClusters.count, 1u);
    t3cl::Cluster* c = cl.finishedClusters.first;
    c->analyze();
    c->analyzeAdvanced();
    const double roundness = c->roundness();
    ASSERT_GT(roundness, 0.8);

    r.ctrl->AlphaMinRoundness = roundness;
    EXPECT_EQ(classesOf(*r.ctrl, square(5)), (std::vector<unsigned>{0, 1, 0, 0}));
    r.ctrl->AlphaMinRoundness = roundness - 1e-9;
    EXPECT_EQ(classesOf(*r.ctrl, square(5)), (std::vector<unsigned>{1, 0, 0, 0}));

    // The thresholds come from section "Settings" of the education store, read again on
    // request; absent keys keep the values.
    r.ctrl->mEduSettings->setInt("Settings", "DotMaxSize", 0);
    r.ctrl->loadSettings();
    EXPECT_EQ(r.ctrl->DotMaxSize, 0);
    EXPECT_EQ(classesOf(*r.ctrl, {{7, 9}}), (std::vector<unsigned>{0, 1, 0, 0}));
    EXPECT_EQ(classesOf(*r.ctrl, line(4)), (std::vector<unsigned>{0, 1, 0, 0}));
    EXPECT_DOUBLE_EQ(r.ctrl->AlphaMinRoundness, roundness - 1e-9);
    EXPECT_EQ(r.ctrl->MuonMinSize, 10);
}

TEST(TutorlensTracks, SizeAndEnergyBins)
{
    Rig r;
    // 11 x 11 pixels of 1: size 121, energy 121.
    r.ctrl->initData();
    auto big = frameWith(square(11), 1);
    r.ctrl->analyzeClusters(big.get());
    std::vector<unsigned> sizes = r.ctrl->sizeSpectrum(0);
    ASSERT_EQ(sizes.size(), 100u);
    EXPECT_EQ(sizes[99], 1u);
    EXPECT_EQ(r.ctrl->energySpectrum(0)[121], 1u);
    EXPECT_EQ(r.ctrl->sizeSpectrum(1)[99], 1u); // an alpha

    struct {
        double energy;
        unsigned bin;
    } energies[] = {{2.5, 3}, {2.4, 2}, {1e9, 19999}, {19998.6, 19999}, {19998.4, 19998}};
    for (auto e : energies) {
        SCOPED_TRACE(e.energy);
        r.ctrl->initData();
        auto f = frameWith({{3, 3}}, e.energy);
        r.ctrl->analyzeClusters(f.get());
        std::vector<unsigned> spectrum = r.ctrl->energySpectrum(0);
        ASSERT_EQ(spectrum.size(), 20000u);
        EXPECT_EQ(spectrum[e.bin], 1u);
        EXPECT_EQ(r.ctrl->energySpectrum(4)[e.bin], 1u); // a dot
        EXPECT_EQ(r.ctrl->sizeSpectrum(0)[1], 1u);
        EXPECT_EQ(r.ctrl->sizeSpectrum(0)[0], 0u);
    }
}

TEST(TutorlensTracks, CountRatePointsEveryHalfSecond)
{
    Rig r;
    r.ctrl->initData();
    // Start times and the number of dots in each frame.
    struct {
        double t;
        int dots;
    } frames[] = {{1.0, 1}, {1.2, 2}, {1.5, 3}, {1.6, 1}, {1.7, 0}, {2.3, 2}};
    for (auto fr : frames) {
        Pixels p;
        for (int i = 0; i < fr.dots; ++i)
            p.push_back({10 + 5 * i, 10});
        auto f = frameWith(p, 10, fr.t);
        r.ctrl->analyzeClusters(f.get());
    }
    // 1.0 opens the first point (the last point time starts at 0); 1.2 and 1.5 lie within
    // 0.5 s of it and go to the point that 1.6 opens; 1.7 waits for 2.3.
    PluginTutorlens::RateSeries all = r.ctrl->countRateSeries(0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (PluginTutorlens::RatePoint{1.0, 1}));
    EXPECT_EQ(all[1], (PluginTutorlens::RatePoint{1.6, 6}));
    EXPECT_EQ(all[2], (PluginTutorlens::RatePoint{2.3, 2}));
    EXPECT_EQ(r.ctrl->countRateSeries(4), all);
    EXPECT_EQ(r.ctrl->countRateSeries(1).size(), 3u);
    EXPECT_EQ(r.ctrl->countRateSeries(1)[1].second, 0u);
}

TEST(TutorlensTracks, LoadedFramesAreNeverTrimmed)
{
    Rig r;
    QList<QString> none;
    r.ctrl->loadFiles(none, PluginTutorlens::MeasModeTracking);
    for (int t = 1; t <= 30; ++t) {
        auto f = frameWith({{5, 5}}, 10, t);
        r.ctrl->analyzeClusters(f.get());
    }
    EXPECT_EQ(r.ctrl->countRateSeries(0).size(), 30u);
}

TEST(TutorlensTracks, RegionCountsAreThoseOfTheLastFrame)
{
    Rig r;
    r.ctrl->initData();
    auto first = frameWith(square(5, 100, 100));
    r.ctrl->analyzeClusters(first.get());
    Pixels p = {{10, 10}, {200, 200}};
    for (auto px : line(10))
        p.push_back(px);
    auto second = frameWith(p);
    r.ctrl->analyzeClusters(second.get());

    unsigned counts[5];
    r.ctrl->clusterTypeCounts(counts, nullptr);
    EXPECT_EQ(std::vector<unsigned>(counts, counts + 5), (std::vector<unsigned>{4, 1, 0, 1, 2}));
    zv::Region whole{0, 0, 256, 256};
    r.ctrl->clusterTypeCounts(counts, &whole);
    EXPECT_EQ(std::vector<unsigned>(counts, counts + 5), (std::vector<unsigned>{3, 0, 0, 1, 2}));
    // The centre of the dot at (10, 10) lies on the region's far edge, which counts.
    zv::Region corner{0, 0, 10, 10};
    r.ctrl->clusterTypeCounts(counts, &corner);
    EXPECT_EQ(std::vector<unsigned>(counts, counts + 5), (std::vector<unsigned>{1, 0, 0, 0, 1}));
}

TEST(TutorlensTracks, FramesOfOtherTypesAndSizes)
{
    Rig r;
    r.ctrl->initData();
    // 16-bit and 32-bit frames are clustered as well; a 64 x 64 frame within its own size.
    zv::RefData<zv::IMpxFrame> small;
    small.adopt(makeFrame(64, 64, ZV_FRAMETYPE_I16));
    small->dataI16()[63 * 64 + 63] = 5;
    small->setStartTime(1);
    r.ctrl->analyzeClusters(small.get());
    EXPECT_EQ(r.ctrl->classTotal(4), 1u);
    zv::RefData<zv::IMpxFrame> wide;
    wide.adopt(makeFrame(512, 256, ZV_FRAMETYPE_U32));
    for (int x = 400; x < 410; ++x)
        wide->dataU32()[200 * 512 + x] = 3;
    r.ctrl->analyzeClusters(wide.get());
    EXPECT_EQ(r.ctrl->classTotal(3), 1u);
    EXPECT_EQ(r.ctrl->classTotal(0), 2u);
    r.ctrl->analyzeClusters(nullptr);
    EXPECT_EQ(r.ctrl->classTotal(0), 2u);
}
