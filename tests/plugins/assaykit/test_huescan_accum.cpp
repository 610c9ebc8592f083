// Accumulation of Timepix3 clusters and of frames into the spectra cube, the global spectrum,
// the sub-pixel sum frame and the pixel totals; the fluorescence filter; the view's frame
// cluster log.
#include <QFile>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "huescanfixture.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"

using namespace hstest;
using PluginAssaykit::ViewHuescan;

namespace {

// Pixels of one 256 x 256 plane, which is the stride between bins in mSpectra: bin b of pixel (x,
// y) is at b * kN + x + 256 * y, so 55 keV at (10, 20) is at 6 * 65536 + 5130.
constexpr uint64_t kN = 65536;

// Adds up a whole counter buffer. The tests pair it with a check of single cells: the cell shows
// that a count arrived where it belongs, the sum that no other cell took one. An empty buffer
// gives 0.
uint64_t sumOf(const Buffer<unsigned int>& b)
{
    uint64_t s = 0;
    for (uint64_t i = 0; i < b.size; ++i)
        s += b.data[i];
    return s;
}

// Opened in binary, so that positions in the returned string are byte offsets, as the index of the
// frame log holds them. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_F(HuescanView, ClusterLandsInCubeGlobalSpectrumSumFrameAndTotals)
{
    ViewHuescan* v = prepared();
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    // 30 + 25 keV at columns 10 and 11 of row 20: centroid x = (300 + 275) / 55.
    list.insertAsLast(makeCluster(*v, {{10, 20, 30}, {11, 20, 25}}, 100));
    // Volume and centroid are read here, ahead of analyzeClusters: that call empties the list, and
    // list.first cannot be used after it.
    EXPECT_DOUBLE_EQ(list.first->volume, 55);
    EXPECT_NEAR(list.first->volCentroidX, 575.0 / 55, 1e-6);
    EXPECT_NEAR(list.first->volCentroidY, 20, 1e-9);
    v->analyzeClusters(list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(v->mGlobalSpectrum.data[6], 1u);   // 55 / 10 + 0.5
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 1u);
    EXPECT_EQ(v->mSpectra.data[6 * kN + 10 + 256 * 20], 1u);   // int(10.45 + 0.5)
    EXPECT_EQ(sumOf(v->mSpectra), 1u);
    // The sum frame has four sub-pixels per pixel side, 1024 to a row. Row 20 * 4 + 0.5 truncates
    // to 80 and column 10.4545 * 4 + 0.5 = 42.3 to 42, so the index is 80 * 1024 + 42.
    const uint64_t s = uint64_t(20 * 4 + 0.5) * 1024 + uint64_t(575.0 / 55 * 4 + 0.5);
    EXPECT_EQ(v->mSumFrame.data[s], 1u);
    EXPECT_EQ(sumOf(v->mSumFrame), 1u);
    // The expected column comes from the sub-pixel one, 42 / 4 = 10, and not from the centroid
    // plus 0.5 as in the cube. Both agree here, but a centroid of 10.6 would give 10 one way and
    // 11 the other, which matters if the cluster is changed.
    EXPECT_EQ(v->mTotalPerPixel.data[20 * 256 + (s % 1024) / 4], 1u);
    EXPECT_DOUBLE_EQ(v->mMeanPixelTotal, 1.0 / 65536);
}

TEST_F(HuescanView, BinEdgesFollowTruncationTowardZero)
{
    // From 100 keV: a volume of From - 0.6 bin widths gives -0.1, truncated into bin 0; To is
    // bin 500, which is not counted.
    ViewHuescan* v = prepared(100, 5100, 500);
    // Bins are (5100 - 100) / 500 = 10 keV wide, and a volume's bin is int((volume - From) / width
    // + 0.5). 5100 keV gives 500.5, hence 500, one past the last bin, 499.
    ASSERT_EQ(v->mBinCount, 500);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    list.insertAsLast(makeCluster(*v, {{5, 5, 94}}, 0));
    list.insertAsLast(makeCluster(*v, {{6, 6, 5100}}, 1));
    list.insertAsLast(makeCluster(*v, {{7, 7, 88}}, 2));   // -0.7 would be bin 0 as well
    list.insertAsLast(makeCluster(*v, {{8, 8, 84}}, 3));   // -1.1: below
    v->analyzeClusters(list);
    // -0.1 and -0.7 both truncate to 0, so bin 0 reaches from just above 85 keV up to 105 keV,
    // twice the width of the others.
    EXPECT_EQ(v->mGlobalSpectrum.data[0], 2u);
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 2u);
    EXPECT_EQ(v->mSpectra.data[5 + 256 * 5], 1u);
    EXPECT_EQ(v->mSpectra.data[7 + 256 * 7], 1u);
    EXPECT_EQ(sumOf(v->mSpectra), 2u);
}

TEST_F(HuescanView, ClusterSizeLimitsPassOverOtherSizes)
{
    // A limit of 0 means no limit, and both limits are inclusive. The clusters have 1, 2, 3 and 4
    // pixels, so {2, 0} counts three of them, {0, 2} two and {3, 3} one.
    struct Case {
        uint64_t min, max;
        uint64_t counted;
    } cases[] = {{0, 0, 4}, {3, 3, 1}, {2, 0, 3}, {0, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("min " + std::to_string(c.min) + " max " + std::to_string(c.max));
        ViewHuescan* v = prepared();
        v->mMinClusterSize = c.min;
        v->mMaxClusterSize = c.max;
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        // The four clusters hold 50 keV each and would share bin 5, so only their size can keep
        // one of them out.
        list.insertAsLast(makeCluster(*v, {{1, 1, 50}}, 0));
        list.insertAsLast(makeCluster(*v, {{5, 5, 25}, {6, 5, 25}}, 0));
        list.insertAsLast(makeCluster(*v, {{9, 9, 20}, {10, 9, 20}, {9, 10, 10}}, 0));
        list.insertAsLast(makeCluster(*v, {{20, 20, 10}, {21, 20, 10}, {20, 21, 10}, {21, 21, 20}}, 0));
        v->analyzeClusters(list);
        EXPECT_EQ(sumOf(v->mGlobalSpectrum), c.counted);
        EXPECT_EQ(sumOf(v->mSpectra), c.counted);
        // The sum does not tell which cluster was counted. The one of three pixels has its
        // centroid at (180 + 200 + 90) / 50 = 9.4 by 9.2, which rounds to pixel (9, 9).
        if (c.min == 3 && c.max == 3)
            EXPECT_EQ(v->mSpectra.data[5 * kN + 9 + 256 * 9], 1u);
        // The counters add up over calls while the expected numbers are those of one case, so the
        // view is given up here and prepared again for the next.
        view.reset();
    }
}

// The merged volume is a sum of single-precision values near 85 keV: bins of 5 keV keep it
// off a bin edge.
TEST_F(HuescanView, FluorescencePairIsMergedIntoTheLargerCluster)
{
    // With 10 keV bins 85 / 10 + 0.5 is exactly 9, and a merged volume of 84.99999 would fall into
    // bin 8. At 5 keV the value is 17.5, half a bin from either edge.
    ViewHuescan* v = prepared(0, 5000, 1000);
    // The box decides whether analyzeClusters filters. A direct call of filterXRF works without
    // it, as the limits test below does.
    v->ui->chbXRF->setChecked(true);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    t3cl::Cluster* photon = makeCluster(*v, {{100, 100, 40}, {101, 100, 20}}, 1000);
    t3cl::Cluster* escape = makeCluster(*v, {{103, 100, 25}}, 1010);
    list.insertAsLast(photon);
    list.insertAsLast(escape);
    v->filterXRF(list);
    EXPECT_NEAR(photon->volume, 85, 1e-4);
    // A dropped cluster is not taken out of the list: it stays there, marked by the volume -1,
    // until analyzeClusters empties the list.
    EXPECT_EQ(escape->volume, -1);
    // The pixels keep their proportions.
    EXPECT_NEAR(photon->first->value / photon->last->value, 2.0, 1e-5);
    // The 25 keV are shared out by each pixel's part of the old 60: 40 grows to 56.67 and 20 to
    // 28.33, which add up to the new volume of 85.
    EXPECT_NEAR(photon->first->value, 40 + 40.0 / 60 * 25, 1e-4);
    v->analyzeClusters(list);   // filters again: the dropped cluster stays dropped
    EXPECT_EQ(v->mGlobalSpectrum.data[17], 1u);   // 85 keV
    // The mark itself has to be honoured, since the bin range would not stop it: -1 / 5 + 0.5 =
    // 0.3 truncates into bin 0.
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 1u);
    EXPECT_EQ(sumOf(v->mSpectra), 1u);
}

TEST_F(HuescanView, FluorescenceFilterLimitsAndRemoval)
{
    // The first cluster has 60 keV at time 1000 and column 100. A time difference of 80 still
    // pairs and 81 does not; 50 columns pair and 60 do not; a second energy of 25 or 32 keV is in
    // the window, 40 is not.
    struct Case {
        const char* name;
        double secondToa;
        int secondX;
        float secondValue;
        bool remove;
        double firstAfter, secondAfter;
    } cases[] = {
        {"too late", 1081, 103, 25, false, 60, 25},
        {"too far", 1010, 160, 25, false, 60, 25},
        {"neither in the window", 1010, 103, 40, false, 60, 40},
        {"at the window's edge", 1080, 150, 32, false, 92, -1},
        {"removed", 1010, 103, 25, true, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHuescan* v = prepared();
        // With removal on, both clusters of a pair are dropped. With it off, the first takes the
        // energy of the second: 60 + 32 = 92.
        v->mXrfRemove = c.remove;
        t3cl::DoubleLinkedList<t3cl::Cluster> list;
        t3cl::Cluster* first = makeCluster(*v, {{100, 100, 60}}, 1000);
        t3cl::Cluster* second = makeCluster(*v, {{c.secondX, 100, c.secondValue}}, c.secondToa);
        list.insertAsLast(first);
        list.insertAsLast(second);
        v->filterXRF(list);
        EXPECT_NEAR(first->volume, c.firstAfter, 1e-4);
        EXPECT_NEAR(second->volume, c.secondAfter, 1e-4);
        // filterXRF leaves the clusters in the list, so it is cleared here, while the view they
        // were made with still exists.
        list.clear(true);
        view.reset();
    }
}

TEST_F(HuescanView, AbsorbedClusterIsNotPairedAgain)
{
    ViewHuescan* v = prepared(0, 5000, 1000);
    v->ui->chbXRF->setChecked(true);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    t3cl::Cluster* a = makeCluster(*v, {{50, 50, 60}}, 0);
    t3cl::Cluster* b = makeCluster(*v, {{52, 50, 25}}, 10);
    // At 4 columns, 20 time units and 26 keV this one is within the limits for the first cluster
    // too. One pass gives a cluster a single partner, so it keeps its energy.
    t3cl::Cluster* c = makeCluster(*v, {{54, 50, 26}}, 20);
    list.insertAsLast(a);
    list.insertAsLast(b);
    list.insertAsLast(c);
    v->filterXRF(list);
    EXPECT_NEAR(a->volume, 85, 1e-4);
    EXPECT_EQ(b->volume, -1);
    EXPECT_NEAR(c->volume, 26, 1e-6);
    // A second pass would pair the grown cluster with the third one: accumulate as filtered.
    v->ui->chbXRF->setChecked(false);
    v->analyzeClusters(list);
    EXPECT_EQ(v->mGlobalSpectrum.data[17], 1u);   // 85 keV
    EXPECT_EQ(v->mGlobalSpectrum.data[5], 1u);    // 26 keV
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 2u);
}

TEST_F(HuescanView, BadClustersNeverWritePastTheBuffers)
{
    ViewHuescan* v = prepared();
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Converting NaN or infinity to an integer is undefined in C++, so such a volume has to be
    // ruled out before its bin is worked out.
    list.insertAsLast(makeCluster(*v, {{3, 3, nan}}, 0));
    list.insertAsLast(makeCluster(*v, {{3, 3, inf}}, 0));
    list.insertAsLast(makeCluster(*v, {}, 0));   // no pixels: volume 0 at (0, 0)
    // A centroid beyond the matrix: pixels of row 300 (index beyond 256 x 256).
    t3cl::Cluster* outside = v->mClusterer.createCluster();
    // The index given here is only a start: the coordinates are overwritten, as no index of a 256
    // x 256 matrix gives row 300. That must come before analyzeClusterProp, which works out volume
    // and centroid from the pixels.
    t3cl::Tpx3Pixel* p = v->mClusterer.createPixel(0, 55, 0);
    p->x = 40;
    p->y = 300;
    outside->insertAsLast(p);
    v->analyzeClusterProp(outside);
    list.insertAsLast(outside);
    // A centroid of huge coordinates.
    t3cl::Cluster* far = makeCluster(*v, {{1, 1, 45}}, 0);
    // Replaced after the properties were worked out, so the 45 keV stay. The range has to be
    // checked on the floating-point value, as 1e300 fits no integer type.
    far->volCentroidX = 1e300;
    far->volCentroidY = -1e300;
    list.insertAsLast(far);
    v->analyzeClusters(list);
    EXPECT_EQ(list.count, 0u);
    // The empty cluster (0 keV at 0, 0), the outside one and the far one in the global
    // spectrum; only the empty one in the cube and the sum frame.
    EXPECT_EQ(v->mGlobalSpectrum.data[0], 1u);
    EXPECT_EQ(v->mGlobalSpectrum.data[6], 1u);
    EXPECT_EQ(v->mGlobalSpectrum.data[5], 1u);
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 3u);
    // Pixel (40, 300) would have index 76840, which in bin 6 is not past the end of the cube but
    // pixel 11304 of bin 7. The sum would show such a count.
    EXPECT_EQ(sumOf(v->mSpectra), 1u);
    EXPECT_EQ(v->mSpectra.data[0], 1u);
    EXPECT_EQ(sumOf(v->mSumFrame), 1u);
}

TEST_F(HuescanView, ClustersBeforeAnyPreparationAreOnlyGivenBack)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    list.insertAsLast(makeCluster(*v, {{3, 3, 20}}, 0));
    v->analyzeClusters(list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(v->mSpectra.size, 0u);
}

TEST_F(HuescanView, FrameClustersAccumulateAndFramesOfOtherSizesAreSkipped)
{
    ViewHuescan* v = prepared();
    zv::IDataMgr* mgr = core()->dataMgr();
    struct Type {
        uint8_t type;
        IClusterFinder* finder;
    } types[] = {{ZV_FRAMETYPE_U32, &v->mFinderU32}, {ZV_FRAMETYPE_DOUBLE, &v->mFinderF64},
                 {ZV_FRAMETYPE_I16, &v->mFinderI16}};
    uint32_t expected = 0;
    for (const Type& t : types) {
        zv::IMpxFrame* frame = mgr->createFrame(256, 256, t.type);
        ASSERT_NE(frame, nullptr);
        // The pixels are written as doubles and then converted to the type under test, so the same
        // lines fill all three frames. The pointer d is not used after the conversion.
        frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
        double* d = frame->dataDouble(0);
        d[5 * 256 + 5] = 30;
        d[5 * 256 + 6] = 25;
        d[200 * 256 + 100] = 61;
        frame->setFrameType(t.type);
        v->analyzeFrame(frame);
        expected += 1;
        EXPECT_EQ(v->mClusterFinder, t.finder);
        EXPECT_EQ(v->mSpectra.data[6 * kN + 5 + 256 * 5], expected);     // 55 keV at 5.45
        EXPECT_EQ(v->mSpectra.data[6 * kN + 100 + 256 * 200], expected); // 61 keV
        EXPECT_EQ(v->mGlobalSpectrum.data[6], 2 * expected);
        frame->destroy();
    }
    EXPECT_EQ(sumOf(v->mSumFrame), 6u);
    EXPECT_EQ(sumOf(v->mTotalPerPixel), 0u);   // the frame road leaves the totals
    zv::IMpxFrame* small = mgr->createFrame(128, 128, ZV_FRAMETYPE_U32);
    small->dataU32(0)[10] = 40;
    v->analyzeFrame(small);
    small->destroy();
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), 6u);
    EXPECT_EQ(sumOf(v->mSpectra), 6u);
}

TEST_F(HuescanView, FrameClusterLogExample)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX2);
    const std::string dir = freshDir() + "/a/b";
    const std::string path = dir + "/log.clog";
    Cluster c1, c2;
    c1.pixels = {{3, 4, 17.5, 0, 0}, {3, 5, 2, 0, 0}};
    c2.pixels = {{7, 7, 30, 0, 0}};
    std::vector<Cluster*> frame0{&c1}, frame1{&c2};
    // Frame 0 makes the missing folders. The last two arguments appear in the header in reverse
    // order: 0.5 and 12 become "(12.000000, 0.500000 s)".
    ASSERT_EQ(v->saveClustersToFile(path.c_str(), &frame0, 0, 0.5, 12), 0);
    ASSERT_EQ(v->saveClustersToFile(path.c_str(), &frame1, 1, 0.5, 12.5), 0);
    const std::string first = "Frame 0 (12.000000, 0.500000 s)\n[3, 4, 17.5] [3, 5, 2] \n";
    EXPECT_EQ(readFile(path), first + "Frame 1 (12.500000, 0.500000 s)\n[7, 7, 30] \n");
    const std::string idx = readFile(path + ".idx");
    // The index holds 8 bytes per frame, the offset at which the frame's header starts in the log.
    ASSERT_EQ(idx.size(), 16u);
    uint64_t offsets[2];
    std::memcpy(offsets, idx.data(), 16);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], first.size());
    // Frame 0 again starts both files afresh, its offset 0 whatever the file held.
    std::vector<Cluster*> none;
    ASSERT_EQ(v->saveClustersToFile(path.c_str(), &none, 0, 1, 2), 0);
    EXPECT_EQ(readFile(path), "Frame 0 (2.000000, 1.000000 s)\n");
    EXPECT_EQ(readFile(path + ".idx"), std::string(8, '\0'));
    // A cluster without pixels is an empty line; a later frame appends.
    Cluster empty;
    std::vector<Cluster*> withEmpty{&empty};
    ASSERT_EQ(v->saveClustersToFile(path.c_str(), &withEmpty, 5, 1, 3), 0);
    EXPECT_EQ(readFile(path), "Frame 0 (2.000000, 1.000000 s)\nFrame 5 (3.000000, 1.000000 s)\n\n");
    EXPECT_EQ(v->saveClustersToFile((dir + "/nodir/x/log.clog").c_str(), &none, 3, 1, 3), -1);
    EXPECT_EQ(v->saveClustersToFile("", &none, 0, 1, 3), -1);
}

TEST_F(HuescanView, AnalyzedFramesWriteTheFrameLogWhenAnOutputFileIsSet)
{
    ViewHuescan* v = prepared();
    const std::string path = freshDir() + "/run/out.clog";
    // With an output file set, analyzeFrame logs under mClogFrameIndex and counts it up, so one
    // frame given twice becomes frames 0 and 1.
    v->mOutputFile = QString::fromStdString(path);
    zv::IMpxFrame* frame = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
    frame->dataU32(0)[3] = 12;
    v->analyzeFrame(frame);
    v->analyzeFrame(frame);
    frame->destroy();
    EXPECT_EQ(v->mClogFrameIndex, 2u);
    const std::string text = readFile(path);
    EXPECT_NE(text.find("Frame 0 ("), std::string::npos);
    EXPECT_NE(text.find("Frame 1 ("), std::string::npos);
    EXPECT_NE(text.find("[3, 0, 12] \n"), std::string::npos);
    EXPECT_EQ(readFile(path + ".idx").size(), 16u);
}

// Cluster threads accumulate at once while the GUI thread refreshes the image and the
// spectrum: every cluster is counted once.
TEST_F(HuescanView, ConcurrentAccumulationCountsEveryCluster)
{
    ViewHuescan* v = prepared();
    // With this box on, updateFrame reads mSumFrame, which the workers are writing at the same
    // time.
    v->ui->chbSum->setChecked(true);
    constexpr int kThreads = 4, kBatches = 50, kPerBatch = 200;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([v, t, &done] {
            // Each thread's clusters come from pools of its own.
            t3cl::Tpx3Clusterer pools(256, 256);
            for (int b = 0; b < kBatches; ++b) {
                t3cl::DoubleLinkedList<t3cl::Cluster> list;
                for (int i = 0; i < kPerBatch; ++i) {
                    t3cl::Cluster* c = pools.createCluster();
                    // Thread t uses pixels t * 64 to t * 64 + 199, so the ranges overlap: pixel
                    // 100 belongs to threads 0 and 1. An update lost between them would show in
                    // the sums.
                    c->insertAsLast(pools.createPixel(uint32_t((t * 64 + i) % 65536), 20.0f + float(t), 0));
                    v->analyzeClusterProp(c);
                    list.insertAsLast(c);
                }
                v->analyzeClusters(list);
            }
            ++done;
        });
    const bool finished = waitUntil(
        [&] {
            v->updateFrame();
            v->updateSpectrum();
            return done == kThreads;
        },
        30000);
    // Joined ahead of the assertion: a failed ASSERT_TRUE returns from the test, and destroying a
    // std::thread that is still joinable ends the program.
    for (std::thread& w : workers)
        w.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(sumOf(v->mGlobalSpectrum), uint64_t(kThreads) * kBatches * kPerBatch);
    EXPECT_EQ(sumOf(v->mSpectra), uint64_t(kThreads) * kBatches * kPerBatch);
    EXPECT_EQ(sumOf(v->mTotalPerPixel), uint64_t(kThreads) * kBatches * kPerBatch);
    // Energies of 20 to 23 keV give 2.5 to 2.8, so the 4 * 50 * 200 = 40000 counts meet in one
    // cell.
    EXPECT_EQ(v->mGlobalSpectrum.data[2], uint64_t(kThreads) * kBatches * kPerBatch);   // 20 to 23 keV
}
