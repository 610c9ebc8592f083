// The arithmetic of the material decomposition (trimmed means, the calibration basis, the
// cell search and interpolation, the box filter, the statistics line) and the data manager's
// h5 file type over HDF5 files of the processing library's layout.
#include <gtest/gtest.h>

#include <QRect>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "h5check.h"
#include "h5filetype.h"
#include "hdf.h"
#include "huescanhost.h"
#include "mdmaterial.h"
#include "typedvalues.h"
#include "viewmaterialdecom.h"
#include "writefailures.h"
#include "zv/IDataMgr.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"

using namespace PluginAssaykit;
using hstest::core;
using hstest::freshDir;

namespace {

MdMatrix matrix(const std::vector<double>& v, int w, int h) { return MdMatrix{v.data(), w, h}; }

// A 2 x 2 grid over a 40 x 20 frame: four 10 x 10 fields whose values make the relative
// signals (0, 0), (2, 1), (1, 3), (3, 4) above a base of (10, 20).
struct TwoByTwo {
    std::vector<double> cal1 = std::vector<double>(40 * 20, 0.0), cal2 = std::vector<double>(40 * 20, 0.0);
    Grid grid;
    TwoByTwo()
    {
        grid.columns = 2;
        grid.rows = 2;
        const double rel[4][2] = {{0, 0}, {2, 1}, {1, 3}, {3, 4}};
        const double values[4][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 2}};
        for (int i = 0; i < 4; ++i) {
            GridPoint p;
            p.area = QRect((i % 2) * 20, (i / 2) * 10, 10, 10);
            p.value1 = values[i][0];
            p.value2 = values[i][1];
            grid.points.append(p);
            for (int y = p.area.top(); y <= p.area.bottom(); ++y)
                for (int x = p.area.left(); x <= p.area.right(); ++x) {
                    cal1[size_t(y) * 40 + size_t(x)] = 10 + rel[i][0];
                    cal2[size_t(y) * 40 + size_t(x)] = 20 + rel[i][1];
                }
        }
    }
    QList<CalibItem> items(QString* problem = nullptr) const
    {
        double angle = 0;
        return buildCalibItems(matrix(cal1, 40, 20), matrix(cal2, 40, 20), grid, &angle, problem);
    }
};

} // namespace

TEST(MdMaterial, TrimmedMeanAndMedianOfRegions)
{
    std::vector<double> ten(10);
    for (int i = 0; i < 10; ++i)
        ten[size_t(i)] = i + 1;
    const std::vector<double> five = {3, 1, 5, 2, 4};
    struct Case {
        const std::vector<double>* values;
        int width;
        QRect rect;
        double percent, mean, median;
    } cases[] = {
        {&ten, 10, QRect(0, 0, 10, 1), 15, 5.5, 6},
        {&ten, 10, QRect(0, 0, 10, 1), 20, 5.5, 6},
        {&five, 5, QRect(0, 0, 5, 1), 15, 3, 4},
        // Reaching out of the matrix: cut to the 10 values.
        {&ten, 10, QRect(-5, -2, 30, 8), 15, 5.5, 6},
    };
    for (const Case& c : cases) {
        double median = -1;
        EXPECT_DOUBLE_EQ(trimmedMean(matrix(*c.values, c.width, 1), c.rect, c.percent, &median), c.mean)
            << c.percent;
        EXPECT_EQ(median, c.median);
    }
    double median = -1;
    EXPECT_DOUBLE_EQ(trimmedMean(matrix(ten, 10, 1), QRect(0, 0, 3, 1), 15, &median), 2.0);
    EXPECT_EQ(median, -1) << "3 values leave the median untouched";
    EXPECT_TRUE(std::isnan(trimmedMean(matrix(ten, 10, 1), QRect(), 15, &median)));
    EXPECT_TRUE(std::isnan(trimmedMean(matrix(ten, 10, 1), QRect(50, 50, 3, 3), 15, &median)));
}

TEST(MdMaterial, TwoByTwoGridCoordinatesCellsAndInterpolation)
{
    TwoByTwo t;
    QString problem;
    const QList<CalibItem> items = t.items(&problem);
    ASSERT_EQ(items.size(), 4) << problem.toStdString();
    const double expected[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(items[i].coord1, expected[i][0], 1e-12) << i;
        EXPECT_NEAR(items[i].coord2, expected[i][1], 1e-12) << i;
    }
    EXPECT_EQ(items[0].signal1, 0);
    EXPECT_EQ(items[3].signal1, 3);
    EXPECT_EQ(items[3].signal2, 4);

    Point outline[5];
    int cell = -1;
    // Inside the only cell.
    EXPECT_TRUE(findRect(items, 0.5, 0.5, 2, 2, outline, &cell));
    EXPECT_EQ(cell, 0);
    EXPECT_EQ(outline[2].x, 1000);
    EXPECT_EQ(outline[2].y, 1000);
    EXPECT_EQ(outline[4].x, outline[0].x);
    // Outside: the first cell, extrapolated by its steps (material 1 by 1, material 2 by 2).
    double m1 = 0, m2 = 0;
    cell = -1;
    EXPECT_FALSE(findRect(items, -0.5, 0.2, 2, 2, outline, &cell));
    EXPECT_EQ(cell, 0);
    interpolateMaterial(items, -0.5, 0.2, cell, 2, false, &m1, &m2);
    EXPECT_NEAR(m1, items[0].value1 - 0.5 * 1, 1e-12);
    EXPECT_NEAR(m2, items[0].value2 + 0.2 * 2, 1e-12);
    // On the node of item 1: its weight is 0, the other three corners decide.
    interpolateMaterial(items, 1.0, 0.0, 0, 2, true, &m1, &m2);
    const double w0 = 1, w2 = 1, w3 = 1 / std::sqrt(2.0);
    EXPECT_NEAR(m1, (w0 * 0 + w2 * 1 + w3 * 0) / (w0 + w2 + w3), 1e-12);
    EXPECT_NEAR(m2, (w0 * 0 + w2 * 2 + w3 * 2) / (w0 + w2 + w3), 1e-12);
    // The outputs may be the coordinates themselves.
    double c1 = 0.5, c2 = 0.5;
    interpolateMaterial(items, c1, c2, 0, 2, true, &c1, &c2);
    EXPECT_NEAR(c1, 0.5, 1e-12);
    EXPECT_NEAR(c2, 1.0, 1e-12);
    // Whole-pixel decomposition of a pixel at the base plus (1.5, 2) = 0.5 a + 0.5 b.
    MdBasis b = basisOf(items, 2, 2);
    double p1 = 1.5, p2 = 2.0;
    b.project(p1, p2, &p1, &p2);
    EXPECT_NEAR(p1, 0.5, 1e-12);
    EXPECT_NEAR(p2, 0.5, 1e-12);
    std::vector<double> s1 = {1.5}, s2 = {2.0};
    decomposePixels(items, 2, 2, s1.data(), s2.data(), 1);
    EXPECT_NEAR(s1[0], 0.5, 1e-12);
    EXPECT_NEAR(s2[0], 1.0, 1e-12);
}

namespace {

// A 3 x 3 grid over a 30 x 30 frame: nine 10 x 10 fields whose relative signals grow by (2,
// 0.5) per column and by (0.5, 1.5) per row above a base of (10, 20), so that the items lie at
// the coordinates (c / 2, r / 2). Material 1 changes along the rows (its value in column c),
// material 2 down the columns (its value in row r).
struct ThreeByThree {
    std::vector<double> cal1 = std::vector<double>(30 * 30, 0.0), cal2 = std::vector<double>(30 * 30, 0.0);
    Grid grid;
    ThreeByThree(const double (&columnValues)[3], const double (&rowValues)[3])
    {
        grid.columns = 3;
        grid.rows = 3;
        for (int i = 0; i < 9; ++i) {
            const int c = i % 3, r = i / 3;
            GridPoint p;
            p.area = QRect(c * 10, r * 10, 10, 10);
            p.value1 = columnValues[c];
            p.value2 = rowValues[r];
            grid.points.append(p);
            for (int y = p.area.top(); y <= p.area.bottom(); ++y)
                for (int x = p.area.left(); x <= p.area.right(); ++x) {
                    cal1[size_t(y) * 30 + size_t(x)] = 10 + 2 * c + 0.5 * r;
                    cal2[size_t(y) * 30 + size_t(x)] = 20 + 0.5 * c + 1.5 * r;
                }
        }
    }
    QList<CalibItem> items() const
    {
        double angle = 0;
        QString problem;
        QList<CalibItem> list = buildCalibItems(matrix(cal1, 30, 30), matrix(cal2, 30, 30), grid, &angle, &problem);
        EXPECT_EQ(list.size(), 9) << problem.toStdString();
        return list;
    }
};

struct Beyond {
    const char* where;
    double p1, p2;   // grid-plot coordinates, outside every cell
    double m1, m2;   // the materials worked out by hand
};

// The materials of one point of a square grid of n x n items through the cell search and the
// interpolation, which must find the point inside a cell or not; cell gets the cell used.
std::pair<double, double> materialsAt(const QList<CalibItem>& items, unsigned n, double p1, double p2, bool inside,
                                      int* cell)
{
    Point outline[5];
    *cell = -1;
    EXPECT_EQ(findRect(items, p1, p2, n, n, outline, cell), inside) << p1 << ", " << p2;
    double m1 = 0, m2 = 0;
    interpolateMaterial(items, p1, p2, *cell, int(n), inside, &m1, &m2);
    return {m1, m2};
}

// Every point through the cell search and the extrapolation, and as a pixel (its relative
// signals) through the whole decomposition.
void expectBeyond(const QList<CalibItem>& items, const Beyond* cases, size_t count, const char* grid)
{
    const MdBasis basis = basisOf(items, 3, 3);
    for (size_t k = 0; k < count; ++k) {
        const Beyond& c = cases[k];
        SCOPED_TRACE(std::string(grid) + ", " + c.where);
        int cell = -1;
        const auto [m1, m2] = materialsAt(items, 3, c.p1, c.p2, false, &cell);
        EXPECT_NEAR(m1, c.m1, 1e-9) << grid << ", " << c.where;
        EXPECT_NEAR(m2, c.m2, 1e-9) << grid << ", " << c.where;
        double q1 = c.p1 * basis.a1 + c.p2 * basis.b1, q2 = c.p1 * basis.a2 + c.p2 * basis.b2;
        decomposePixels(items, 3, 3, &q1, &q2, 1);
        EXPECT_NEAR(q1, c.m1, 1e-9) << grid << ", pixel " << c.where;
        EXPECT_NEAR(q2, c.m2, 1e-9) << grid << ", pixel " << c.where;
    }
}

} // namespace

// Beyond the grid the materials go on with the steps of the cell they are extrapolated from:
// a cell of coordinates counts as that cell's change of each value, not as 1.
TEST(MdMaterial, ExtrapolationBeyondTheGridUsesTheCellsSteps)
{
    // The fault as users saw it: material-2 steps of 0.02, a pixel half a row below the grid.
    {
        TwoByTwo t;
        const double values[4][2] = {{0, 0}, {1, 0}, {0, 0.02}, {1, 0.02}};
        for (int i = 0; i < 4; ++i) {
            t.grid.points[i].value1 = values[i][0];
            t.grid.points[i].value2 = values[i][1];
        }
        const QList<CalibItem> items = t.items();
        ASSERT_EQ(items.size(), 4);
        int cell = -1;
        const auto [m1, m2] = materialsAt(items, 2, 0.5, 1.5, false, &cell);
        EXPECT_EQ(cell, 0);
        EXPECT_NEAR(m1, 0.5, 1e-9);
        EXPECT_NEAR(m2, 0.03, 1e-9);
    }
    // Even steps (material 1 by 3 from 10, material 2 by 0.02): every extrapolation lands on
    // the plane through the grid, m1 = 10 + 6 p1 and m2 = 0.04 p2, several cells out too.
    {
        const ThreeByThree t({10, 13, 16}, {0, 0.02, 0.04});
        const QList<CalibItem> items = t.items();
        ASSERT_EQ(items.size(), 9);
        const Beyond cases[] = {
            {"one cell right", 1.5, 0.25, 19, 0.01},
            {"three cells right", 2.5, 0.75, 25, 0.03},
            {"two cells left", -1.0, 0.25, 4, 0.01},
            {"one cell above", 0.25, -0.5, 11.5, -0.02},
            {"two cells below", 0.75, 2.0, 14.5, 0.08},
            {"above left", -0.5, -0.5, 7, -0.02},
            {"below right", 1.5, 1.5, 19, 0.06},
            {"above right, far", 2.0, -1.0, 22, -0.04},
            {"below left, far", -1.0, 2.0, 4, 0.08},
        };
        expectBeyond(items, cases, std::size(cases), "even steps");
    }
    // Uneven steps (material 1: 0, 1, 3; material 2: 0, 0.02, 0.05): the edge cell's own steps
    // carry the values on. Each case names the cell it is extrapolated from and its steps.
    {
        const ThreeByThree t({0, 1, 3}, {0, 0.02, 0.05});
        const QList<CalibItem> items = t.items();
        ASSERT_EQ(items.size(), 9);
        const Beyond cases[] = {
            // Cell 1 (from (0.5, 0), steps 2 and 0.02): s = 2, t = 0.4.
            {"right", 1.5, 0.2, 1 + 2 * 2, 0 + 0.4 * 0.02},
            // Cell 3 (from (0, 0.5), steps 1 and 0.03): s = 0.6, t = 2.6.
            {"below", 0.3, 1.8, 0 + 0.6 * 1, 0.02 + 2.6 * 0.03},
            // Cell 3: s = -1.2, t = 0.4.
            {"left", -0.6, 0.7, 0 - 1.2 * 1, 0.02 + 0.4 * 0.03},
            // Cell 0 (from (0, 0), steps 1 and 0.02): s = -1, t = -0.8.
            {"above left", -0.5, -0.4, 0 - 1 * 1, 0 - 0.8 * 0.02},
            // Cell 1: s = 1.8, t = -0.6.
            {"above right", 1.4, -0.3, 1 + 1.8 * 2, 0 - 0.6 * 0.02},
            // Cell 4 (from (0.5, 0.5), steps 2 and 0.03): s = 2.2, t = 1.6.
            {"below right", 1.6, 1.3, 1 + 2.2 * 2, 0.02 + 1.6 * 0.03},
        };
        expectBeyond(items, cases, std::size(cases), "uneven steps");
    }
    // Inside the grid nothing changed: a point inside cell 4 of the uneven grid is weighted
    // by its corners' distances.
    {
        const ThreeByThree t({0, 1, 3}, {0, 0.02, 0.05});
        const QList<CalibItem> items = t.items();
        ASSERT_EQ(items.size(), 9);
        int cell = -1;
        const auto [m1, m2] = materialsAt(items, 3, 0.75, 0.75, true, &cell);
        EXPECT_EQ(cell, 4);
        // The four corners are equally far: the plain means of their values.
        EXPECT_NEAR(m1, (1 + 3 + 3 + 1) / 4.0, 1e-9);
        EXPECT_NEAR(m2, (0.02 + 0.02 + 0.05 + 0.05) / 4.0, 1e-9);
    }
}

TEST(MdMaterial, GridsThatCannotDecomposeGiveNoItemsAndNameTheCause)
{
    struct Case {
        const char* name;
        void (*change)(TwoByTwo&);
        const char* words;
    } cases[] = {
        {"one row", [](TwoByTwo& t) { t.grid.rows = 1; t.grid.points = t.grid.points.mid(0, 2); }, "at least 2 x 2"},
        {"points differ", [](TwoByTwo& t) { t.grid.points.removeLast(); }, "holds 3 points"},
        {"area outside", [](TwoByTwo& t) { t.grid.points[3].area = QRect(35, 15, 10, 10); }, "outside"},
        {"parallel", [](TwoByTwo& t) {
             // Every field the same signals: both basis directions are zero.
             std::fill(t.cal1.begin(), t.cal1.end(), 5.0);
             std::fill(t.cal2.begin(), t.cal2.end(), 7.0);
         }, "determinant 0"},
    };
    for (const Case& c : cases) {
        TwoByTwo t;
        c.change(t);
        QString problem;
        EXPECT_TRUE(t.items(&problem).isEmpty()) << c.name;
        EXPECT_TRUE(problem.contains(c.words)) << c.name << ": " << problem.toStdString();
    }
    // A cell search on a grid without cells answers the first cell, never reads past the list.
    QList<CalibItem> one(2);
    Point outline[5];
    int cell = 7;
    EXPECT_FALSE(findRect(one, 0.3, 0.3, 2, 1, outline, &cell));
    EXPECT_EQ(cell, 0);
}

TEST(MdMaterial, BoxFilterOfThreeByThree)
{
    const std::vector<double> threes(9, 3.0);
    struct Case {
        int size;
        double centre, edge, corner;
    } cases[] = {{3, 3, 2, 4.0 / 3}, {2, 6.75, 4.5, 3}};
    for (const Case& c : cases) {
        std::vector<double> out(9, -1);
        smoothData(threes.data(), out.data(), 3, 3, c.size);
        EXPECT_NEAR(out[4], c.centre, 1e-12) << c.size;
        for (int i : {1, 3, 5, 7})
            EXPECT_NEAR(out[size_t(i)], c.edge, 1e-12) << c.size;
        for (int i : {0, 2, 6, 8})
            EXPECT_NEAR(out[size_t(i)], c.corner, 1e-12) << c.size;
    }
}

TEST(MdMaterial, StatisticsLineOfAnArea)
{
    std::vector<double> cal1(40 * 30, 2.0), cal2(40 * 30, 4.0), mat1(40 * 30, 0.0), mat2(40 * 30, 1.0);
    mat1[size_t(20) * 40 + 10] = 1;
    mat1[size_t(21) * 40 + 11] = 3;
    const QString line = rectStatsLine(QRect(QPoint(10, 20), QPoint(11, 21)), matrix(cal1, 40, 30),
                                       matrix(cal2, 40, 30), matrix(mat1, 40, 30), matrix(mat2, 40, 30));
    // mean1 1, dev1 sqrt(0 + 4 + 1 + 1) = sqrt(6) (not divided by the count).
    EXPECT_EQ(line.toStdString(),
              "[10,20,11,21] = {[1.000000, 2.449490], [1.000000, 0.000000], [2.000000, 4.000000]}\n");
    // Without material frames the materials count as 0; an area outside gives no line.
    EXPECT_EQ(rectStatsLine(QRect(QPoint(0, 0), QPoint(0, 0)), matrix(cal1, 40, 30), matrix(cal2, 40, 30), MdMatrix(),
                            MdMatrix())
                  .toStdString(),
              "[0,0,0,0] = {[0.000000, 0.000000], [0.000000, 0.000000], [2.000000, 4.000000]}\n");
    EXPECT_TRUE(rectStatsLine(QRect(100, 100, 5, 5), matrix(cal1, 40, 30), matrix(cal2, 40, 30), MdMatrix(), MdMatrix())
                    .isEmpty());
}

TEST(MdMaterial, BeamHardeningFileNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"masks", "masks.bh.h5"},
        {"masks.h5", "masks.bh.h5"},
        {"masks.bh.h5", "masks.bh.bh.h5"},
        {"/data/run.h5/masks", "/data/run.h5/masks.bh.h5"},
        {"/data/run.h5/masks.h5", "/data/run.h5/masks.bh.h5"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ViewMaterialDecom::bhFileName(in).toStdString(), out) << in;
}

// ---- the h5 file type -----------------------------------------------------------------------

namespace {

zv::IDataMgr* manager()
{
    registerH5FileType(core());
    return core()->dataMgr();
}

ThlScan::FrameRef doubleFrame(uint32_t w, uint32_t h, double first)
{
    ThlScan::FrameRef f(core()->dataMgr()->createFrame(w, h, ZV_FRAMETYPE_DOUBLE));
    for (uint64_t i = 0; i < f->size(); ++i)
        f->dataDouble()[i] = first + double(i);
    return f;
}

} // namespace

TEST(MdH5FileType, FramesOfAGroupRoundTripWithTheirMetadataAndTimes)
{
    zv::IDataMgr* m = manager();
    ASSERT_GE(m->fileTypeIDFromFileName("a.h5"), 1001u);
    // A second registration keeps the first type.
    const uint32_t id = m->fileTypeIDFromFileName("a.h5");
    EXPECT_EQ(registerH5FileType(core()), 0);
    EXPECT_EQ(m->fileTypeIDFromFileName("a.h5"), id);

    const std::string file = freshDir() + "/run.h5";
    for (int i = 0; i < 3; ++i) {
        ThlScan::FrameRef f = doubleFrame(4, 3, 100.0 * i);
        f->setAcqTime(0.5 + i);
        const double thickness = 2.0 + i;
        ASSERT_EQ(f->addMetaData("Thickness", "Thickness", DT_DOUBLE, &thickness, 8), 0);
        ASSERT_EQ(f->save((file + ":scan").c_str(), ZV_FTYPE_AUTODETECT, 0), 0) << i;
    }
    ThlScan::FrameRef u(m->createFrame(2, 2, ZV_FRAMETYPE_U32));
    u->dataU32()[3] = 7;
    ASSERT_EQ(u->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    EXPECT_EQ(m->frameCountInFile((file + ":scan").c_str()), 3u);
    EXPECT_EQ(m->frameCountInFile(file.c_str()), 1u);
    EXPECT_EQ(m->frameCountInFile((file + ":other").c_str()), 0u);
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(file, HDF::READWRITE, 0), 0);
        EXPECT_TRUE(hdf.exists("/scan/Frame_2/Data"));
        EXPECT_TRUE(hdf.exists("/Frame_0/Data"));
    }
    ThlScan::FrameRef back(m->loadFrame((file + ":scan").c_str(), 2));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(back->width(), 4u);
    EXPECT_EQ(back->height(), 3u);
    EXPECT_EQ(back->dataDouble()[5], 205.0);
    EXPECT_EQ(back->acqTime(), 2.5);
    const zv::IMetaData* t = back->metaData("Thickness");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type(), DT_DOUBLE);
    EXPECT_EQ(*static_cast<const double*>(t->data()), 4.0);
    ThlScan::FrameRef plain(m->loadFrame(file.c_str(), 0));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(plain->dataU32()[3], 7u);
    EXPECT_FALSE(m->loadFrame((file + ":scan").c_str(), 3));
}

TEST(MdH5FileType, SubFramesAreStoredInTheFrameGroupAndComeBack)
{
    // A frame shown with its sub-frames, as a Timepix3 cluster-log frame is ("ToT", "ToA";
    // its own pixels stay zero): the sub-frames are what must reach the file.
    zv::IDataMgr* m = manager();
    const std::string file = freshDir() + "/subs.h5";
    for (int k = 0; k < 2; ++k) {
        ThlScan::FrameRef f(m->createFrame(3, 2, ZV_FRAMETYPE_DOUBLE));
        f->fillWithZeros();
        zv::IMpxFrame* tot = f->addSubFrame("ToT");
        zv::IMpxFrame* toa = f->addSubFrame("ToA");
        ASSERT_EQ(tot->init(3, 2, ZV_FRAMETYPE_DOUBLE), 0);
        ASSERT_EQ(toa->init(3, 2, ZV_FRAMETYPE_U64), 0);
        tot->fillWithZeros();
        toa->fillWithZeros();
        tot->dataDouble()[1] = 42.5 + k;
        tot->dataDouble()[5] = -3;
        toa->dataU64()[1] = 123456789012345ull;
        ASSERT_EQ(f->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    }
    EXPECT_EQ(m->frameCountInFile(file.c_str()), 2u);

    // What h5dump, a reader of its own, finds under the frame's group.
    const std::string tot = proctest::h5dump("-d /Frame_0/SubFrames/ToT/Data", file);
    if (!tot.empty()) {
        EXPECT_NE(tot.find("H5T_IEEE_F64LE"), std::string::npos) << tot;
        EXPECT_NE(tot.find("SIMPLE { ( 6 ) / ( 6 ) }"), std::string::npos) << tot;
        EXPECT_NE(tot.find("(0): 0, 42.5, 0, 0, 0, -3"), std::string::npos) << tot;
        const std::string toa = proctest::h5dump("-d /Frame_1/SubFrames/ToA/Data -d /Frame_1/SubFrames/ToA/Index "
                                                 "-d /Frame_1/SubFrames/ToA/Width -d /Frame_1/SubFrames/ToT/Index",
                                                 file);
        EXPECT_NE(toa.find("H5T_STD_U64LE"), std::string::npos) << toa;
        EXPECT_NE(toa.find("(0): 0, 123456789012345, 0, 0, 0, 0"), std::string::npos) << toa;
        EXPECT_NE(toa.find("(0): 3"), std::string::npos) << toa;
        EXPECT_NE(toa.find("(0): 1"), std::string::npos) << toa;
        EXPECT_NE(toa.find("(0): 0"), std::string::npos) << toa;
        // The frame's own pixels are stored too, as before.
        const std::string main = proctest::h5dump("-d /Frame_0/Data", file);
        EXPECT_NE(main.find("(0): 0, 0, 0, 0, 0, 0"), std::string::npos) << main;
    }

    // Loaded back, the frame shows the same sub-frames in the same order.
    ThlScan::FrameRef back(m->loadFrame(file.c_str(), 1));
    ASSERT_TRUE(back);
    const std::vector<zv::IMpxFrame*> subs = back->subFrames();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0]->frameName(), "ToT");
    EXPECT_EQ(subs[1]->frameName(), "ToA");
    ASSERT_EQ(subs[0]->frameType(), ZV_FRAMETYPE_DOUBLE);
    ASSERT_EQ(subs[1]->frameType(), ZV_FRAMETYPE_U64);
    EXPECT_EQ(subs[0]->dataDouble()[1], 43.5);
    EXPECT_EQ(subs[0]->dataDouble()[5], -3.0);
    EXPECT_EQ(subs[1]->dataU64()[1], 123456789012345ull);
    EXPECT_EQ(subs[1]->width(), 3u);
}

TEST(MdH5FileType, ForeignTruncatedAndMissingFilesGiveNothingAndStayAsTheyWere)
{
    zv::IDataMgr* m = manager();
    const std::string dir = freshDir();
    const std::string text = dir + "/notes.h5";
    {
        std::ofstream(text) << "not an HDF5 file\n";
    }
    const std::string missing = dir + "/missing.h5";
    const std::string good = dir + "/good.h5";
    ASSERT_EQ(doubleFrame(8, 8, 1)->save((good + ":g").c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    const std::string cut = dir + "/cut.h5";
    {
        std::filesystem::copy_file(good, cut);
        std::filesystem::resize_file(cut, std::filesystem::file_size(good) / 2);
    }
    for (const std::string& path : {text, missing, cut}) {
        EXPECT_EQ(m->frameCountInFile((path + ":g").c_str()), 0u) << path;
        EXPECT_FALSE(m->loadFrame((path + ":g").c_str(), 0)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "reading made a file";
    // A foreign file is not written over.
    EXPECT_NE(doubleFrame(2, 2, 0)->save((text + ":g").c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    std::ifstream in(text);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "not an HDF5 file");
}

namespace {

std::mutex gLogLock;
std::vector<std::string> gLogLines;
void keepLogLine(uint32_t, const char* text, long)
{
    std::lock_guard<std::mutex> hold(gLogLock);
    gLogLines.push_back(text ? text : "");
}

} // namespace

TEST(MdH5FileType, AFailedSaveLogsItsReasonUnderTheFileName)
{
    zv::IDataMgr* m = manager();
    const std::string file = freshDir() + "/full.h5";
    ASSERT_EQ(core()->registerLogEvent(&keepLogLine, 0), 0);
    int rc = 0;
    {
        // A nearly full disk: no file of this process grows past 2 kB meanwhile.
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit lowered = old;
        lowered.rlim_cur = 2048;
        setrlimit(RLIMIT_FSIZE, &lowered);
        rc = doubleFrame(64, 64, 1)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    core()->unregisterLogEvent(&keepLogLine, 0);
    EXPECT_NE(rc, 0);
    std::lock_guard<std::mutex> hold(gLogLock);
    std::string line;
    for (const std::string& l : gLogLines)
        if (l.find("Cannot write HDF5 file " + file + " (") != std::string::npos)
            line = l;
    EXPECT_FALSE(line.empty()) << "no line names the file";
    // The system's words, not only a code.
    EXPECT_NE(line.find(std::strerror(EFBIG)), std::string::npos) << line;
    (void)m;
}

// A save that fails on a full disk leaves no file where there was none (none that opens as a
// file of some frames, nor an empty one), and an old file with the frames it had.
TEST(MdH5FileType, ASaveThatFailsOnAFullDiskLeavesNoNewFileAndTheOldFramesWhole)
{
    zv::IDataMgr* m = manager();
    const std::string dir = freshDir();
    const std::string fresh = dir + "/fresh.h5", old = dir + "/old.h5";
    ASSERT_EQ(doubleFrame(8, 8, 1)->save(old.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    ASSERT_EQ(doubleFrame(8, 8, 2)->save(old.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    // Limits at which the file's first bytes, its frame or its close fail.
    for (rlim_t limit : {rlim_t(0), rlim_t(800), rlim_t(2048), rlim_t(6000)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::string result = writefail::inChildWithFileLimit(limit, [&] {
            const int first = doubleFrame(64, 64, 1)->save(fresh.c_str(), ZV_FTYPE_AUTODETECT, 0);
            const int more = doubleFrame(64, 64, 1)->save(old.c_str(), ZV_FTYPE_AUTODETECT, 0);
            return std::string(first != 0 ? "refused" : "saved") + (more != 0 ? ", refused" : ", saved");
        });
        EXPECT_EQ(result, "refused, refused");
        EXPECT_FALSE(std::filesystem::exists(fresh)) << result;
        EXPECT_EQ(m->frameCountInFile(old.c_str()), 2u) << result;
        ThlScan::FrameRef back(m->loadFrame(old.c_str(), 1));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->dataDouble()[3], 5.0);
    }
}

// What a save stopped part-way (killed) leaves of its frame, a group without all of it, is not
// listed, since no load gives it, and the next save takes its place: listing and loading agree.
TEST(MdH5FileType, AFrameAStoppedSaveLeftHalfIsNotListedAndTheNextSaveTakesItsPlace)
{
    zv::IDataMgr* m = manager();
    const std::string dir = freshDir();
    struct Case {
        const char* what;
        std::function<void(HDF&)> leave; // what of Frame_2 the stopped save wrote
    };
    const Case cases[] = {
        {"the group alone", [](HDF& h) { h.setU32("/Frame_2/Width", 8); }},
        {"no pixels", [](HDF& h) { h.setU32("/Frame_2/Width", 8), h.setU32("/Frame_2/Height", 8); }},
        {"part of the pixels",
         [](HDF& h) {
             const std::vector<double> some(10, 1.0);
             h.setU32("/Frame_2/Width", 8), h.setU32("/Frame_2/Height", 8);
             h.setDoubleBuff("/Frame_2/Data", some.data(), some.size());
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir + "/stopped" + std::to_string(n++) + ".h5";
        ASSERT_EQ(doubleFrame(8, 8, 0)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        ASSERT_EQ(doubleFrame(8, 8, 100)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        {
            HDF hdf;
            ASSERT_EQ(hdf.open(file, HDF::READWRITE, 0), 0);
            c.leave(hdf);
            ASSERT_EQ(hdf.commit(), 0);
        }
        EXPECT_EQ(m->frameCountInFile(file.c_str()), 2u);
        EXPECT_FALSE(m->loadFrame(file.c_str(), 2));
        EXPECT_TRUE(ThlScan::FrameRef(m->loadFrame(file.c_str(), 1)));
        ASSERT_EQ(doubleFrame(8, 8, 200)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        EXPECT_EQ(m->frameCountInFile(file.c_str()), 3u);
        ThlScan::FrameRef back(m->loadFrame(file.c_str(), 2));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->dataDouble()[63], 263.0);
    }
}

// Two and four programs adding frames to one file: every frame each was told is saved is in
// the file once and loads whole.
TEST(MdH5FileType, ProgramsAddingToOneFileEachKeepEveryFrame)
{
    zv::IDataMgr* m = manager();
    const std::string dir = freshDir();
    for (const auto& [writers, frames] : {std::pair{2, 12}, std::pair{4, 6}}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        const std::string file = dir + "/shared" + std::to_string(writers) + ".h5";
        // Each writer's exit code counts the saves that did not answer 0.
        for (int code : writefail::runAtOnce(writers, [&](int w) {
                 int failed = 0;
                 for (int j = 0; j < frames; ++j)
                     failed += doubleFrame(16, 16, 1000.0 * w + 10.0 * j)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0) != 0;
                 return failed;
             }))
            ASSERT_EQ(code, 0);
        const uint32_t total = uint32_t(writers * frames);
        ASSERT_EQ(m->frameCountInFile(file.c_str()), total);
        std::set<double> firsts;
        for (uint32_t k = 0; k < total; ++k) {
            ThlScan::FrameRef f(m->loadFrame(file.c_str(), k));
            ASSERT_TRUE(f) << k;
            const double first = f->dataDouble()[0];
            for (uint64_t i = 0; i < f->size(); ++i)
                ASSERT_EQ(f->dataDouble()[i], first + double(i)) << "frame " << k << " is not one frame whole";
            EXPECT_TRUE(firsts.insert(first).second) << "twice: " << first;
        }
        for (int w = 0; w < writers; ++w)
            for (int j = 0; j < frames; ++j)
                EXPECT_EQ(firsts.count(1000.0 * w + 10.0 * j), 1u) << "frame " << j << " of writer " << w;
    }
}

namespace {

// Frame k of a run with sub-frames, as a Timepix3 cluster-log frame is shown: its own pixels
// and a "ToT" (doubles) and a "ToA" (64-bit) sub-frame, every value telling k.
ThlScan::FrameRef framedWithSubs(int k)
{
    ThlScan::FrameRef f = doubleFrame(4, 3, 1000.0 * k);
    zv::IMpxFrame* tot = f->addSubFrame("ToT");
    zv::IMpxFrame* toa = f->addSubFrame("ToA");
    if (tot->init(4, 3, ZV_FRAMETYPE_DOUBLE) != 0 || toa->init(4, 3, ZV_FRAMETYPE_U64) != 0)
        return ThlScan::FrameRef();
    for (uint32_t i = 0; i < 12; ++i) {
        tot->dataDouble()[i] = 10.0 * k + i;
        toa->dataU64()[i] = 1000000ull * uint64_t(k) + i;
    }
    return f;
}

// Empty where frame index of file loads as framedWithSubs(k) saved it, with both sub-frames.
std::string loadsWhole(const std::string& file, uint32_t index, int k)
{
    ThlScan::FrameRef f(manager()->loadFrame(file.c_str(), index));
    const std::string which = "frame " + std::to_string(index);
    if (!f)
        return which + " does not load";
    if (f->width() != 4 || f->height() != 3 || f->frameType() != ZV_FRAMETYPE_DOUBLE)
        return which + " has another shape";
    for (uint32_t i = 0; i < 12; ++i)
        if (f->dataDouble()[i] != 1000.0 * k + i)
            return which + " is not frame " + std::to_string(k);
    const std::vector<zv::IMpxFrame*> subs = f->subFrames();
    if (subs.size() != 2 || subs[0]->frameName() != "ToT" || subs[1]->frameName() != "ToA")
        return which + " has " + std::to_string(subs.size()) + " sub-frames";
    if (subs[0]->frameType() != ZV_FRAMETYPE_DOUBLE || subs[1]->frameType() != ZV_FRAMETYPE_U64)
        return which + ": sub-frames of other types";
    for (uint32_t i = 0; i < 12; ++i)
        if (subs[0]->dataDouble()[i] != 10.0 * k + i || subs[1]->dataU64()[i] != 1000000ull * uint64_t(k) + i)
            return which + ": sub-frames of another frame";
    return {};
}

} // namespace

// An append of a frame with sub-frames killed before each of its calls that change a file, in
// turn: the file lists and loads its old frames whole, the new one whole with all its
// sub-frames or not at all, h5dump reads it, and the next append adds a whole frame. A file
// with no frame yet, one with frames at the root and one with frames in a group.
TEST(MdH5FileType, AKillAtEveryStepOfAnAppendLeavesTheOldFramesAndTheNewOneWholeOrAbsent)
{
    zv::IDataMgr* m = manager();
    const std::string dir = freshDir();
    struct Case {
        const char* what;
        int before;        // frames saved before the append
        const char* group; // "" or ":<group>"
    };
    const Case cases[] = {{"a new file", 0, ""}, {"two frames at the root", 2, ""}, {"two frames in a group", 2, ":scan"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pattern = dir + "/pattern.h5";
        std::filesystem::remove(pattern);
        for (int k = 0; k < c.before; ++k)
            ASSERT_EQ(framedWithSubs(k)->save((pattern + c.group).c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
        bool ended = false;
        for (unsigned n = 0; !ended && n < 400; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            const std::string file = dir + "/run.h5", path = file + c.group;
            std::filesystem::remove(file);
            if (c.before > 0)
                std::filesystem::copy_file(pattern, file);
            const int killed = writefail::killBeforeCall(n, [&] {
                return framedWithSubs(c.before)->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0);
            });
            if (killed < 0)
                GTEST_SKIP() << "no child can be traced here (ptrace refused)";
            ASSERT_NE(killed, 2) << "the save failed";
            ended = killed == 0;
            const uint32_t listed = m->frameCountInFile(path.c_str());
            ASSERT_GE(listed, uint32_t(c.before));
            ASSERT_LE(listed, uint32_t(c.before + 1));
            if (ended) {
                ASSERT_EQ(listed, uint32_t(c.before + 1)) << "a save that answered 0 lost its frame";
            }
            for (uint32_t k = 0; k < listed; ++k)
                ASSERT_EQ(loadsWhole(path, k, int(k)), "");
            EXPECT_FALSE(ThlScan::FrameRef(m->loadFrame(path.c_str(), listed)));
            // A reader of its own reads the file whole.
            if (std::filesystem::exists(file)) {
                const std::string dump = proctest::h5dump("-H", file);
                EXPECT_EQ(dump.find("error"), std::string::npos) << dump;
            }
            // The next append goes after the last listed frame, whole.
            ASSERT_EQ(framedWithSubs(int(listed))->save(path.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
            ASSERT_EQ(m->frameCountInFile(path.c_str()), listed + 1);
            ASSERT_EQ(loadsWhole(path, listed, int(listed)), "");
            // What undoes a stopped append is gone once the file is settled.
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
                EXPECT_NE(entry.path().extension(), ".h5j") << "left beside the file: " << entry.path();
        }
        EXPECT_TRUE(ended) << "the append did not end within the calls tried";
    }
}

// A program appending frames with sub-frames while two others list and load the file over and
// over: every save answers 0, and every frame a reader finds listed loads whole.
TEST(MdH5FileType, ReadersBesideAWriterFindOnlyWholeFramesAndTheWriterSavesEvery)
{
    zv::IDataMgr* m = manager();
    const std::string file = freshDir() + "/watched.h5";
    constexpr int kFrames = 16;
    ASSERT_EQ(framedWithSubs(0)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0), 0);
    // Exit codes: the writer's count of failed saves; a reader's 1 for a listed frame that did
    // not load whole, 2 where the writer was not seen to end within 60 s.
    const std::vector<int> codes = writefail::runAtOnce(3, [&](int w) {
        if (w == 0) {
            int failed = 0;
            for (int k = 1; k < kFrames; ++k)
                failed += framedWithSubs(k)->save(file.c_str(), ZV_FTYPE_AUTODETECT, 0) != 0;
            return failed;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const uint32_t listed = manager()->frameCountInFile(file.c_str());
            if (listed == 0 || !loadsWhole(file, listed - 1, int(listed - 1)).empty())
                return 1;
            if (listed == uint32_t(kFrames))
                return 0;
            if (std::chrono::steady_clock::now() > deadline)
                return 2;
        }
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(m->frameCountInFile(file.c_str()), uint32_t(kFrames));
    for (uint32_t k = 0; k < uint32_t(kFrames); ++k)
        EXPECT_EQ(loadsWhole(file, k, int(k)), "");
}
