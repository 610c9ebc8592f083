// The calibration image set over heap files written by the test: the grid with and without
// the midpoints, the interpolated images, the cursor and the axis walks, the choice of the
// interpolation bases, the single-image and text image files, and the log lines of every
// failing load, damaged and hostile files included.
#include "calibrationimages.h"
#include "heapfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using PluginSieveworks::AICImage;
using PluginSieveworks::c_CalibrationImages;
using CI = PluginSieveworks::c_CalibrationImages;
using heapfile::Heap;
using heapfile::Record;

namespace {

// Each test runs on a fresh fixture with its own temporary directory and an open log stream. A set
// goes on writing to that stream after Init returns, so m_log must stay the same object and
// outlive the set. Sets are locals of the test bodies, so they are gone before TearDown closes the
// log.
class CalibrationImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable array
        // that ends in them, not a pointer to a literal.
        char name[] = "/tmp/zv_calibimages.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = name;
        m_log.open(m_dir + "/log.txt");
        ASSERT_TRUE(m_log.is_open());
    }
    void TearDown() override
    {
        // The log lies inside the directory, so it is closed before the directory is removed. The
        // overload taking an error code keeps a failed removal from throwing out of TearDown.
        m_log.close();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // The lines written to the log so far; the log is emptied for the next step.
    std::vector<std::string> takeLines()
    {
        // The log is read back through a second stream, which sees only what has reached the file.
        // Without the flush, lines still held in the buffer of m_log would be missing from the
        // result.
        m_log.flush();
        std::ifstream in(path("log.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Closing and reopening the same stream object with trunc empties the file while the sets
        // that write to m_log stay connected to it. Consequently a test sees only the lines
        // written since its previous call.
        m_log.close();
        m_log.open(path("log.txt"), std::ios::trunc);
        return lines;
    }

    // Takes a plain int so that a test can also pass a number outside the enumerators, such as 7.
    // Each call overwrites heap.bin, so when one test loads two sets, the first has to keep
    // answering from memory after its file has been replaced.
    int load(c_CalibrationImages& set, const std::string& bytes, int interpolation)
    {
        heapfile::writeFile(path("heap.bin"), bytes);
        return set.Init(path("heap.bin"), CI::InterpolationType(interpolation), m_log);
    }

    std::string m_dir;
    std::ofstream m_log;
};

// Three values on each axis; every stored image is 2 x 2 and holds v + t + e, which linear
// interpolation reproduces exactly at every midpoint (all sums and halves are exact floats).
Heap grid3()
{
    // The loops nest v, then t, then e, which fixes the record order of the file: stored index =
    // 9i + 3j + k. For instance i = 1, j = 1, k = 2 is record 14, with v = 20, t = 2, e = 300 and
    // pixels of 322. Tests that replace h.images[n] depend on this order.
    Heap h;
    h.v = {10, 20, 30};
    h.t = {1, 2, 3};
    h.e = {100, 200, 300};
    for (float v : h.v)
        for (float t : h.t)
            for (float e : h.e)
                h.images.push_back(heapfile::filled(2, 2, v + t + e));
    return h;
}

// Copies the pixels into a vector so that a failed comparison prints them. An empty image gives an
// empty vector, and the shape is lost, so callers check cols and rows separately.
std::vector<float> values(const AICImage& img)
{
    return std::vector<float>(img.data(), img.data() + img.size());
}

// Collects pointers into the set's own storage, so they are good only while the set lives and is
// not loaded again. Empty records are included, which makes the index in the result equal to the
// index in the grid. The walk uses the set's cursor and leaves it on the last record.
std::vector<PluginSieveworks::ImageContainer*> records(c_CalibrationImages& set)
{
    std::vector<PluginSieveworks::ImageContainer*> out;
    CI::ImagePos pos;
    CI::ResultType r;
    set.GetFirstImage(pos, &r);
    while (r == CI::ResultOk) {
        out.push_back(&*pos);
        set.GetNextImage(pos, &r, true);
    }
    return out;
}

// The start value -7 is no possible step, so a call that returns 0 without writing the step shows
// up in the comparison. EXPECT is used because the ASSERT macros cannot return from a function
// with a result.
int steps(c_CalibrationImages& set, CI::ParamType axis)
{
    int step = -7;
    EXPECT_EQ(set.GetImageStep(axis, &step), 0);
    return step;
}

} // namespace

// Each axis of n values grows to 2n - 1 with its midpoints: 3 becomes 5, and 5 x 5 x 5 gives 125
// records. The steps follow from the nesting: one step in e is 1 record, in t 5 records, in v 5 *
// 5 = 25.
TEST_F(CalibrationImages, LinearGridOfThreeValuesPerAxis)
{
    c_CalibrationImages set;
    ASSERT_EQ(load(set, grid3().bytes(), CI::InterpolationLinear1D), 0);
    EXPECT_TRUE(takeLines().empty());

    int count = 0;
    set.GetImagesNumber(&count);
    EXPECT_EQ(count, 125);
    EXPECT_EQ(steps(set, CI::ParamV), 25);
    EXPECT_EQ(steps(set, CI::ParamT), 5);
    EXPECT_EQ(steps(set, CI::ParamE), 1);
    // The out variables here start at something other than the expected answer, so a getter that
    // writes nothing fails. The type is still 3x3x3 although the grid now has five values per
    // axis, because it describes the stored counts.
    CI::VectorsType type = CI::VectorsOther;
    set.GetVectorType(&type);
    EXPECT_EQ(type, CI::Vectors3x3x3);
    int width = 0, height = 0;
    EXPECT_EQ(set.GetImagesSize(&width, &height), 0);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 2);
    int elementSize = 0;
    set.GetSensorElementSize(&elementSize);
    EXPECT_EQ(elementSize, 256);
    bool mask = true;
    set.CompensateMaskExists(&mask);
    EXPECT_FALSE(mask);

    // The interpolation leaves the cursor on the last record.
    CI::ImagePos current;
    CI::ResultType r = CI::ResultError;
    set.GetCurrentImage(current, &r);
    ASSERT_EQ(r, CI::ResultOk);
    EXPECT_EQ(current->v, 30);
    EXPECT_EQ(current->t, 3);
    EXPECT_EQ(current->e, 300);

    const std::vector<float> vs = {10, 15, 20, 25, 30}, ts = {1, 1.5, 2, 2.5, 3}, es = {100, 150, 200, 250, 300};
    const auto all = records(set);
    ASSERT_EQ(all.size(), 125u);
    int interpolated = 0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k) {
                // On the midpoint grid the index is 25i + 5j + k. Record 1,2,3 is number 38, with
                // v = 15, t = 2, e = 250 and pixels of 267.
                const auto& rec = *all[size_t(i * 25 + j * 5 + k)];
                SCOPED_TRACE(testing::Message() << "record " << i << "," << j << "," << k);
                EXPECT_EQ(rec.v, vs[i]);
                EXPECT_EQ(rec.t, ts[j]);
                EXPECT_EQ(rec.e, es[k]);
                // Stored points sit at even indices on all three axes, so a single odd index marks
                // an interpolated record. That leaves 3 * 3 * 3 = 27 stored ones and 125 - 27 = 98
                // interpolated.
                EXPECT_EQ(rec.interpolated, i % 2 || j % 2 || k % 2);
                interpolated += rec.interpolated;
                EXPECT_EQ(rec.image.cols(), 2);
                EXPECT_EQ(rec.image.rows(), 2);
                EXPECT_EQ(values(rec.image), std::vector<float>(4, vs[i] + ts[j] + es[k]));
            }
    EXPECT_EQ(interpolated, 98);
}

TEST_F(CalibrationImages, GridWithoutInterpolation)
{
    // Type 7 is no interpolation the set knows: it loads like none.
    for (int interpolation : {int(CI::InterpolationNone), 7}) {
        SCOPED_TRACE(interpolation);
        c_CalibrationImages set;
        ASSERT_EQ(load(set, grid3().bytes(), interpolation), 0);
        int count = 0;
        set.GetImagesNumber(&count);
        EXPECT_EQ(count, 27);
        EXPECT_EQ(steps(set, CI::ParamV), 9);
        EXPECT_EQ(steps(set, CI::ParamT), 3);
        EXPECT_EQ(steps(set, CI::ParamE), 1);
        // Asking for the interpolated images of a set loaded without interpolation succeeds and
        // adds nothing; the record checks below still find 27.
        EXPECT_EQ(set.GenerateInterpolatedImages(), 0);
        CI::ImagePos current;
        CI::ResultType r;
        set.GetCurrentImage(current, &r);
        ASSERT_EQ(r, CI::ResultOk);
        // After a load without interpolation the cursor stands on the first record, whereas the
        // linear load leaves it on the last. Code that relies on the cursor after Init has to
        // allow for both.
        EXPECT_EQ(current->e, 100); // the first record
        const auto all = records(set);
        ASSERT_EQ(all.size(), 27u);
        // Record 5 is 9 * 0 + 3 * 1 + 2, so first v, second t, third e: 10 + 2 + 300 = 312.
        EXPECT_EQ(all[5]->v, 10);
        EXPECT_EQ(all[5]->t, 2);
        EXPECT_EQ(all[5]->e, 300);
        EXPECT_EQ(values(all[5]->image), std::vector<float>(4, 312));
        for (auto* rec : all)
            EXPECT_FALSE(rec->interpolated);
        EXPECT_TRUE(takeLines().empty());
    }
}

// The type has to come from the counts in the file, not from the size of the finished grid. With
// interpolation a stored 3x3x3 also becomes a grid of 5x5x5 records, yet it must still be reported
// as 3x3x3.
TEST_F(CalibrationImages, VectorTypeFromStoredCounts)
{
    struct Case {
        size_t nV, nT, nE;
        CI::VectorsType want;
    };
    for (Case c : {Case{3, 3, 5, CI::VectorsOther}, Case{5, 5, 5, CI::Vectors5x5x5}, Case{3, 3, 3, CI::Vectors3x3x3},
                   Case{1, 1, 1, CI::VectorsOther}, Case{5, 3, 3, CI::VectorsOther}})
        for (int interpolation : {int(CI::InterpolationNone), int(CI::InterpolationLinear1D)}) {
            SCOPED_TRACE(testing::Message() << c.nV << "x" << c.nT << "x" << c.nE << " interpolation " << interpolation);
            Heap h;
            for (size_t i = 0; i < c.nV; ++i)
                h.v.push_back(float(i));
            for (size_t i = 0; i < c.nT; ++i)
                h.t.push_back(float(i));
            for (size_t i = 0; i < c.nE; ++i)
                h.e.push_back(float(i));
            // All images are alike because only the counts matter here. There must be one for
            // every combination of values, or the load fails.
            h.images.assign(c.nV * c.nT * c.nE, heapfile::filled(2, 1, 1));
            c_CalibrationImages set;
            ASSERT_EQ(load(set, h.bytes(), interpolation), 0);
            CI::VectorsType type = CI::VectorsType(-1);
            set.GetVectorType(&type);
            EXPECT_EQ(type, c.want);
            int count = 0;
            set.GetImagesNumber(&count);
            // The expected number of records, with each axis count n turned into 2n - 1 when
            // interpolating. The 3x3x5 case gives 5 * 5 * 9 = 225 records instead of 45, and 1x1x1
            // stays at one record since a single value has no midpoints.
            const size_t g = interpolation ? (2 * c.nV - 1) * (2 * c.nT - 1) * (2 * c.nE - 1) : c.nV * c.nT * c.nE;
            EXPECT_EQ(size_t(count), g);
        }
}

// The file is spelled out byte by byte instead of going through the heapfile helpers, so a mistake
// shared by helper and reader cannot hide. It pins the layout: little-endian 32-bit sizes and
// flag, 64-bit list counts, 32-bit floats, and width before height.
TEST_F(CalibrationImages, ExactBytesOfASmallHeapFile)
{
    // Element size 4, a 2 x 1 mask {1, 0}, one value per axis, one 2 x 1 image, and bytes
    // after the last record that the reader leaves alone.
    const unsigned char bytes[] = {
        0x04, 0, 0, 0,                                     // sensor element size
        0x01, 0, 0, 0,                                     // mask flag
        0x02, 0, 0, 0, 0x01, 0, 0, 0,                      // mask 2 x 1
        0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x00,    // 1.0, 0.0
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x20, 0x40, // v: 2.5
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0xbf, // t: -1.0
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, // e: 0.0
        0x02, 0, 0, 0, 0x01, 0, 0, 0,                      // image 2 x 1
        0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x80, 0x40,    // 0.25, 4.0
        0xde, 0xad,                                        // ignored
    };
    c_CalibrationImages set;
    // The length is passed along because the data is full of zero bytes; a string built from the
    // pointer alone would end at the first of them.
    ASSERT_EQ(load(set, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), CI::InterpolationNone), 0);
    int elementSize = 0, count = 0;
    set.GetSensorElementSize(&elementSize);
    set.GetImagesNumber(&count);
    EXPECT_EQ(elementSize, 4);
    EXPECT_EQ(count, 1);
    bool exists = false;
    set.CompensateMaskExists(&exists);
    EXPECT_TRUE(exists);
    AICImage mask;
    set.GetCompensateMask(&mask);
    EXPECT_EQ(mask.cols(), 2);
    EXPECT_EQ(mask.rows(), 1);
    EXPECT_EQ(values(mask), (std::vector<float>{1, 0}));
    const auto all = records(set);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->v, 2.5);
    EXPECT_EQ(all[0]->t, -1);
    EXPECT_EQ(all[0]->e, 0);
    EXPECT_EQ(values(all[0]->image), (std::vector<float>{0.25, 4}));
}

// Checks the arithmetic bit for bit. The weight at v = 15 is (15 - 20) / (10 - 20) = 0.5, so the
// first pixel is (1 - 4) * 0.5 + 4 = 2.5. The third pixel uses 0.1 and 0.3, which have no exact
// float, so a reordered formula may round to another value.
TEST_F(CalibrationImages, MidpointIsTheMeanOfItsNeighbours)
{
    Heap h;
    h.v = {10, 20};
    h.t = {1};
    h.e = {1};
    h.images = {Record{3, 1, {1.0f, -7.25f, 0.1f}}, Record{3, 1, {4.0f, 2.5f, 0.3f}}};
    c_CalibrationImages set;
    ASSERT_EQ(load(set, h.bytes(), CI::InterpolationLinear1D), 0);
    const auto all = records(set);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]->v, 15);
    EXPECT_TRUE(all[1]->interpolated);
    // next + (previous - next) * w, in single precision, in this order of steps.
    std::vector<float> want;
    for (int i = 0; i < 3; ++i) {
        // Here a is the image at the higher value, v = 20, and b the one at v = 10. The result is
        // built from the next image towards the previous one.
        const float a = h.images[1].values[i], b = h.images[0].values[i];
        float x = b - a;
        x *= 0.5f;
        want.push_back(x + a);
    }
    EXPECT_EQ(values(all[1]->image), want);
    EXPECT_EQ(all[1]->image.cols(), 3);
}

TEST_F(CalibrationImages, MissingImages)
{
    // The centre missing: stored images lie on both sides along every axis, so the first
    // pass fills it; it stays a stored point.
    {
        Heap h = grid3();
        // A record one pixel wide stands for a missing image. The load keeps its place in the grid
        // with an empty image, ignores its pixels, and does not hold its size against the 2 x 2 of
        // the others.
        h.images[13] = heapfile::filled(1, 4, 9);
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationLinear1D), 0);
        const auto all = records(set);
        // Stored index 13 is i = j = k = 1, and stored indices double on the midpoint grid, so the
        // centre is at 2,2,2, record 62. Its filled value is 20 + 2 + 200 = 222, what a stored
        // image would have held.
        const auto* centre = all[2 * 25 + 2 * 5 + 2];
        EXPECT_FALSE(centre->interpolated);
        EXPECT_EQ(values(centre->image), std::vector<float>(4, 222));
    }
    // Only stored images serve in the first pass: the missing centre of v^2 + t^2 + e is
    // taken along t from t = 1 and t = 9 (score 10 against 12 for v). Midpoints computed
    // earlier in the same pass would have given v the smaller score (8 against 10.5) and
    // another value.
    {
        Heap h;
        h.v = {-8, 0, 4};
        h.t = {1, 2, 9};
        h.e = {100, 101, 102};
        for (float v : h.v)
            for (float t : h.t)
                for (float e : h.e)
                    h.images.push_back(heapfile::filled(2, 1, v * v + t * t + e));
        h.images[13] = heapfile::filled(1, 1, 0);
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationLinear1D), 0);
        // Along t the bases are 0 + 1 + 101 = 102 at t = 1 and 0 + 81 + 101 = 182 at t = 9. The
        // weight of t = 2 is 1/8, which gives 102 + 80 / 8 = 112. Along v the bases 169 and 121
        // would have given 137, so the number shows which axis was used.
        EXPECT_EQ(values(records(set)[62]->image), std::vector<float>(2, 112));
    }
    // A corner missing has nothing on both sides along any axis: it stays empty.
    {
        Heap h = grid3();
        h.images[0] = heapfile::filled(1, 1, 9);
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationLinear1D), 0);
        const auto all = records(set);
        EXPECT_TRUE(all[0]->image.empty());
        EXPECT_FALSE(all[0]->interpolated);
        EXPECT_EQ(values(all[62]->image), std::vector<float>(4, 222));
        EXPECT_TRUE(takeLines().empty());
    }
    // Without interpolation it stays empty, and the cursor passes over it.
    {
        Heap h = grid3();
        h.images[1] = heapfile::filled(1, 2, 9);
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationNone), 0);
        CI::ImagePos pos;
        CI::ResultType r;
        set.GetFirstImage(pos, &r);
        EXPECT_TRUE((pos + 1)->image.empty());
        // With the last argument false the step from record 0 skips the empty record 1 and lands
        // on record 2, where e = 300.
        set.GetNextImage(pos, &r, false);
        ASSERT_EQ(r, CI::ResultOk);
        EXPECT_EQ(pos->e, 300);
        // GetNextImage moves from the cursor kept in the set and only writes pos. That is why pos,
        // still on record 2, does not disturb the next step: after the reset it goes from record 0
        // to record 1.
        set.ResetToFirstImage();
        set.GetNextImage(pos, &r, true);
        EXPECT_EQ(pos->e, 200);
        EXPECT_TRUE(pos->image.empty());
    }
}

// Having nothing to return is not an error for the cursor calls. They return 0 and report the
// absence through the result: ResultNoImage for first and current, ResultNoNext for next.
TEST_F(CalibrationImages, Cursor)
{
    c_CalibrationImages empty;
    CI::ImagePos pos;
    CI::ResultType r = CI::ResultOk;
    EXPECT_EQ(empty.GetFirstImage(pos, &r), 0);
    EXPECT_EQ(r, CI::ResultNoImage);
    EXPECT_EQ(empty.GetCurrentImage(pos, &r), 0);
    EXPECT_EQ(r, CI::ResultNoImage);
    EXPECT_EQ(empty.GetNextImage(pos, &r, true), 0);
    EXPECT_EQ(r, CI::ResultNoNext);

    c_CalibrationImages set;
    ASSERT_EQ(load(set, grid3().bytes(), CI::InterpolationNone), 0);
    set.GetFirstImage(pos, &r);
    int moves = 0;
    // The body runs once for the first record and once after each successful step, so 27 records
    // give 1 + 26 = 27 moves.
    for (CI::ResultType next = CI::ResultOk; next == CI::ResultOk; set.GetNextImage(pos, &next, false))
        ++moves;
    EXPECT_EQ(moves, 27);
    // On the last record: no next, and the cursor stays there.
    CI::ImagePos last = pos;
    // Both forms of the step are tried at the end of the list, since passing over empty records is
    // a separate condition that must not run beyond the last record.
    for (bool includeEmpty : {false, true}) {
        r = CI::ResultOk;
        EXPECT_EQ(set.GetNextImage(pos, &r, includeEmpty), 0);
        EXPECT_EQ(r, CI::ResultNoNext);
        EXPECT_EQ(pos, last);
    }
    set.GetCurrentImage(pos, &r);
    EXPECT_EQ(r, CI::ResultOk);
    EXPECT_EQ(pos->v, 30);
    EXPECT_EQ(pos->e, 300);
    set.ResetToFirstImage();
    set.GetCurrentImage(pos, &r);
    EXPECT_EQ(pos->e, 100);
    EXPECT_EQ(pos->v, 10);
}

// These overloads start from a position given by the caller instead of the set's cursor. A step
// along one axis is valid only while the other two parameter values stay the same; from record 9,
// one t step back is record 6, which has v = 10 instead of 20, so the walk ends there.
TEST_F(CalibrationImages, AxisWalks)
{
    // Stored grid without interpolation (index 9i + 3j + k), record 1 missing; and the
    // midpoint grid (index 25i + 5j + k) for the interpolated flag.
    Heap h = grid3();
    h.images[1] = heapfile::filled(1, 1, 0);
    c_CalibrationImages plain, linear;
    ASSERT_EQ(load(plain, h.bytes(), CI::InterpolationNone), 0);
    ASSERT_EQ(load(linear, grid3().bytes(), CI::InterpolationLinear1D), 0);

    // start and found are offsets from the first record, and found is -1 where the walk has no
    // result. midpoints selects the set, and with it the step: 9, 3, 1 on the stored grid and 25,
    // 5, 1 on the midpoint grid.
    struct Case {
        const char* name;
        bool midpoints;
        int start;
        CI::ParamType axis;
        bool forward, includeInterpolated;
        CI::ResultType want;
        int found;
    };
    // Skipped records do not end a walk, they only lengthen it. From 0 along e, record 1 is
    // missing, so the answer is 2. On the midpoint grid v goes from 0 over the interpolated record
    // 25 to 50, or stops at 25 when interpolated records are wanted. Record 18 + 9 = 27 is outside
    // the list of 27.
    const Case cases[] = {
        {"e passes over a missing image", false, 0, CI::ParamE, true, false, CI::ResultOk, 2},
        {"e stops at the end of its t line", false, 2, CI::ParamE, true, false, CI::ResultNoNext, -1},
        {"e backward stops at the start of its line", false, 3, CI::ParamE, false, false, CI::ResultNoPrevious, -1},
        {"e backward", false, 5, CI::ParamE, false, false, CI::ResultOk, 4},
        {"t forward", false, 0, CI::ParamT, true, false, CI::ResultOk, 3},
        {"t stops at the end of its v plane", false, 6, CI::ParamT, true, false, CI::ResultNoNext, -1},
        {"t backward into another plane", false, 9, CI::ParamT, false, false, CI::ResultNoPrevious, -1},
        {"v forward", false, 4, CI::ParamV, true, false, CI::ResultOk, 13},
        {"v leaves the list", false, 18, CI::ParamV, true, false, CI::ResultNoNext, -1},
        {"v backward", false, 26, CI::ParamV, false, false, CI::ResultOk, 17},
        {"v backward before the first", false, 0, CI::ParamV, false, false, CI::ResultNoPrevious, -1},
        {"interpolated passed over", true, 0, CI::ParamV, true, false, CI::ResultOk, 50},
        {"interpolated taken", true, 0, CI::ParamV, true, true, CI::ResultOk, 25},
        {"interpolated e", true, 2, CI::ParamE, false, true, CI::ResultOk, 1},
        {"stored e", true, 2, CI::ParamE, false, false, CI::ResultOk, 0},
        {"last e of a midpoint line", true, 4, CI::ParamE, true, true, CI::ResultNoNext, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c_CalibrationImages& set = c.midpoints ? linear : plain;
        CI::ImagePos first;
        CI::ResultType r;
        set.GetFirstImage(first, &r);
        // found starts on the first record and r on ResultError. When there is no neighbour, r
        // must be written and found must be left as it was, which the offset 0 below checks.
        CI::ImagePos found = first;
        r = CI::ResultError;
        const int rc = c.forward ? set.GetNextImage(first + c.start, found, c.axis, &r, c.includeInterpolated)
                                 : set.GetPreviousImage(first + c.start, found, c.axis, &r, c.includeInterpolated);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(found - first, c.want == CI::ResultOk ? c.found : 0);
    }
    EXPECT_TRUE(takeLines().empty());
}

TEST_F(CalibrationImages, StepOfNoAxis)
{
    c_CalibrationImages set;
    ASSERT_EQ(load(set, grid3().bytes(), CI::InterpolationNone), 0);
    int step = 0;
    // For an unknown axis the call returns -1 but still writes a step of 1. Callers therefore have
    // to go by the return code, not by the step.
    EXPECT_EQ(set.GetImageStep(CI::ParamNone, &step), -1);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(set.GetImageStep(CI::ParamType(-2), &step), -1);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"c_CalibrationImages::getImageStep setting vector type step error",
                                                     "c_CalibrationImages::getImageStep setting vector type step error"}));

    CI::ImagePos first, found;
    CI::ResultType r = CI::ResultOk;
    set.GetFirstImage(first, &r);
    found = first;
    // A failing walk leaves two log lines, the inner one from the step lookup first and then its
    // own. The result becomes ResultError, so that it cannot be confused with reaching the end of
    // a line, and found does not move.
    EXPECT_EQ(set.GetNextImage(first, found, CI::ParamNone, &r, false), -1);
    EXPECT_EQ(r, CI::ResultError);
    r = CI::ResultOk;
    EXPECT_EQ(set.GetPreviousImage(first + 3, found, CI::ParamNone, &r, false), -1);
    EXPECT_EQ(r, CI::ResultError);
    EXPECT_EQ(found, first);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "c_CalibrationImages::getImageStep setting vector type step error",
                               "c_CalibrationImages::GetNextImage setting vector type step error",
                               "c_CalibrationImages::getImageStep setting vector type step error",
                               "c_CalibrationImages::GetPreviousImage setting vector type step error",
                           }));

    // A walk from outside the list is refused instead of reading there.
    EXPECT_EQ(set.GetNextImage(first + 27, found, CI::ParamE, &r, false), -1);
    EXPECT_EQ(r, CI::ResultError);
    EXPECT_EQ(takeLines().size(), 1u);
    EXPECT_EQ(set.CombineLinear1D(first, first + 2, first + 1, CI::ParamNone), -1);
    EXPECT_EQ(takeLines(),
              (std::vector<std::string>{"c_CalibrationImages::CombineLinear1D setting vector type step error"}));
}

// The target's image is missing and the two bases are picked on the axis where the sum of their
// absolute parameter values is smallest. Only axes with a stored image on both sides take part,
// and a tie goes to v. The e axis has a single value here and never qualifies.
TEST_F(CalibrationImages, BaseChoice)
{
    struct Case {
        const char* name;
        std::vector<float> v, t;
        int target; // index i * nT + j, whose stored image is missing
        CI::ParamType want;
        float nextValue, previousValue;
    };
    // In the second case v scores 10 + 30 = 40 against 1 + 3 = 4 for t. In the third v scores 30 +
    // 30 = 60 and t 10 + 12 = 22, so t wins; plain sums would give 0 and 2 and pick v. In the
    // fourth, target 1 is the first v and second t, so v has no record before it.
    const Case cases[] = {
        {"equal scores go to v", {1, 2, 3}, {1, 2, 3}, 4, CI::ParamV, 3, 1},
        {"the smaller score wins", {10, 20, 30}, {1, 2, 3}, 4, CI::ParamT, 3, 1},
        {"the score is a sum of absolute values", {-30, 20, 30}, {-10, 1, 12}, 4, CI::ParamT, 12, -10},
        {"only t has two bases", {1, 2}, {100, 200, 300}, 1, CI::ParamT, 300, 100},
        {"a corner has none", {1, 2, 3}, {1, 2, 3}, 0, CI::ParamNone, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heap h;
        h.v = c.v;
        h.t = c.t;
        h.e = {5};
        // Every image but the target's is two pixels wide and holds its own index; the target gets
        // the one-pixel form that loads as empty.
        for (size_t i = 0; i < c.v.size() * c.t.size(); ++i)
            h.images.push_back(int(i) == c.target ? heapfile::filled(1, 1, 0) : heapfile::filled(2, 1, float(i)));
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationNone), 0);
        CI::ImagePos first, next, previous;
        CI::ResultType r;
        set.GetFirstImage(first, &r);
        // Both positions start on the first record, so the case without bases can check that they
        // were left alone.
        next = previous = first;
        CI::ParamType axis = CI::ParamType(-1);
        ASSERT_EQ(set.GetBaseImages(first + c.target, next, previous, &axis, false), 0);
        EXPECT_EQ(axis, c.want);
        if (c.want == CI::ParamNone) {
            EXPECT_EQ(next, first);
            EXPECT_EQ(previous, first);
            // done starts as true so that the call has to clear it. A target without bases is no
            // failure: the return code is 0, done is false and the image stays empty.
            bool done = true;
            EXPECT_EQ(set.GetLinearInterpolatedImage1D(first + c.target, &done, false), 0);
            EXPECT_FALSE(done);
            EXPECT_TRUE(first[c.target].image.empty());
            continue;
        }
        const auto value = [&](CI::ImagePos p) { return c.want == CI::ParamV ? p->v : p->t; };
        EXPECT_EQ(value(next), c.nextValue);
        EXPECT_EQ(value(previous), c.previousValue);
        bool done = false;
        // The interpolated image is written into the target record itself, so it now has the two
        // columns of its bases.
        EXPECT_EQ(set.GetLinearInterpolatedImage1D(first + c.target, &done, false), 0);
        EXPECT_TRUE(done);
        EXPECT_EQ(first[c.target].image.cols(), 2);
    }
    EXPECT_TRUE(takeLines().empty());
}

// The arguments are the two bases, the target and the axis. The target's own parameter value sets
// the weight, so the bases need not lie at equal distances.
TEST_F(CalibrationImages, CombineLinear1D)
{
    Heap h;
    h.v = {10, 20, 40};
    h.t = {1};
    h.e = {1};
    h.images = {Record{2, 1, {0, 8}}, Record{1, 1, {0}}, Record{2, 1, {30, -4}}};
    c_CalibrationImages set;
    ASSERT_EQ(load(set, h.bytes(), CI::InterpolationNone), 0);
    CI::ImagePos first;
    CI::ResultType r;
    set.GetFirstImage(first, &r);
    // v = 20 between 10 and 40: a + (b - a) * 1/3.
    ASSERT_EQ(set.CombineLinear1D(first, first + 2, first + 1, CI::ParamV), 0);
    // The weight is computed in the same float steps as the expected pixels, because 1/3 is not
    // exact. The pixels come out near 30 / 3 = 10 and -12 / 3 + 8 = 4.
    float w = (20.0f - 10.0f) / (40.0f - 10.0f);
    EXPECT_EQ(values(first[1].image), (std::vector<float>{(30.0f - 0.0f) * w + 0.0f, (-4.0f - 8.0f) * w + 8.0f}));
    EXPECT_EQ(first[1].v, 20);

    // An empty base, and equal parameter values on both sides, are refused.
    first[1].image.release();
    // Record 1 has just been emptied and now serves as a base. The target is record 0, whose
    // pixels must survive the refusal, as checked below.
    EXPECT_EQ(set.CombineLinear1D(first + 1, first + 2, first, CI::ParamV), -1);
    // Equal values on both sides would make the weight a division by zero. The same holds for the
    // call on t after this one, since that axis has one value and both bases share it.
    EXPECT_EQ(set.CombineLinear1D(first, first, first + 1, CI::ParamV), -1);
    EXPECT_EQ(set.CombineLinear1D(first, first + 2, first + 1, CI::ParamT), -1);
    EXPECT_TRUE(first[1].image.empty());
    EXPECT_EQ(values(first[0].image), (std::vector<float>{0, 8}));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "c_CalibrationImages::CombineLinear1D problem getting image size",
                               "c_CalibrationImages::CombineLinear1D problem equal parameter values on both sides",
                               "c_CalibrationImages::CombineLinear1D problem equal parameter values on both sides",
                           }));
}

TEST_F(CalibrationImages, FailingLoads)
{
    using heapfile::putI32;
    using heapfile::putList;
    using heapfile::putU64;
    // Builds the file up to the first image record. The first 8 bytes are the element size and the
    // mask flag, each 4 bytes long; code below cuts at that offset to put another count or a mask
    // in place of what follows.
    auto prefix = [](std::vector<float> v, std::vector<float> t, std::vector<float> e) {
        std::string s;
        putI32(s, 256);
        putI32(s, 0);
        putList(s, v);
        putList(s, t);
        putList(s, e);
        return s;
    };
    auto withRecords = [&](std::vector<float> v, std::vector<float> t, std::vector<float> e,
                           const std::vector<Record>& rs) {
        std::string s = prefix(v, t, e);
        for (const Record& r : rs)
            heapfile::putRecord(s, r);
        return s;
    };
    const Record good = heapfile::filled(2, 2, 1);
    std::string truncated = withRecords({1, 2}, {1}, {1}, {good, good});
    // Three bytes off the end leave the last float of the second record incomplete, while the
    // first record is still whole and is kept.
    truncated.resize(truncated.size() - 3);
    std::string absurdCount;
    putI32(absurdCount, 256);
    putI32(absurdCount, 0);
    // A count of 2^62 floats is 2^64 bytes, which wraps to 0 in 64 bits. A size check that
    // multiplies before comparing would let it through.
    putU64(absurdCount, uint64_t(1) << 62);
    absurdCount += std::string(64, '\0');
    std::string oneTooMany = prefix({1}, {1}, {1});
    oneTooMany.resize(8);
    // The count asks for three floats, 12 bytes, and only 8 follow. This is the smallest excess,
    // next to the absurd count as the largest.
    putU64(oneTooMany, 3);
    oneTooMany += std::string(8, '\0');
    std::string badMask;
    putI32(badMask, 256);
    putI32(badMask, 1);
    putI32(badMask, 0);
    putI32(badMask, 4);
    // The mask header says width 0 and height 4. The rest of a valid file follows, without its own
    // first 8 bytes, so the mask is the only thing wrong.
    badMask += prefix({1}, {1}, {1}).substr(8);
    std::string halfHeader;
    putI32(halfHeader, 256);

    const std::string readError = "c_CalibrationImages::ReadImage image reading error";
    const std::string imageError = "c_CalibrationImages::Init calibration image reading error";
    const std::string vectorsError = "c_CalibrationImages::Init calibration vectors reading error";
    const std::string noVectors = "c_CalibrationImages::Init no init vectors passed";
    // lines is the complete log of the load in order, innermost message first. recordsKept is the
    // count the set reports afterwards: a failed load does not clear the records it had already
    // taken.
    struct Case {
        const char* name;
        std::string bytes;
        int interpolation;
        std::vector<std::string> lines;
        int recordsKept;
    };
    // The sizes are picked to defeat simple checks. 65536 * 65536 is 2^32, which is 0 in 32 bits,
    // and -2 * -3 is 6, matching the six floats present. A record of another size reads well by
    // itself, so only Init reports it. With 27 records needed and two present, nothing is kept and
    // no read error is logged. In the last case the failure comes during interpolation, when the
    // grid of 2 * 3 - 1 = 5 records already exists.
    const Case cases[] = {
        {"an unreadable image record", withRecords({1, 2}, {1}, {1}, {good, Record{0, 3, {}}}), 0,
         {readError, imageError}, 1},
        {"a truncated record", truncated, 0, {readError, imageError}, 1},
        {"width x height beyond the file", withRecords({1}, {1}, {1}, {Record{65536, 65536, {1, 2}}}), 0,
         {readError, imageError}, 0},
        {"width x height beyond 32 bits", withRecords({1}, {1}, {1}, {Record{0x7fffffff, 0x7fffffff, {1}}}), 0,
         {readError, imageError}, 0},
        {"a negative width", withRecords({1}, {1}, {1}, {Record{-2, -3, {1, 2, 3, 4, 5, 6}}}), 0,
         {readError, imageError}, 0},
        {"images of two sizes", withRecords({1, 2}, {1}, {1}, {good, heapfile::filled(2, 3, 1)}), 0, {imageError}, 1},
        {"fewer records than the counts need", withRecords({1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {good, good}), 1,
         {imageError}, 0},
        {"an absurd count", absurdCount, 0, {vectorsError}, 0},
        {"a count one beyond the file", oneTooMany, 0, {vectorsError}, 0},
        {"an empty list", withRecords({1, 2}, {}, {1}, {good, good}), 0, {noVectors}, 0},
        {"only half a header", halfHeader, 1, {noVectors}, 0},
        {"an unreadable mask", badMask, 0, {readError, "c_CalibrationImages::Init compensation mask reading error"}, 0},
        {"equal values on both sides of a midpoint", withRecords({10, 10, 20}, {1}, {1}, {good, good, good}), 1,
         {"c_CalibrationImages::CombineLinear1D problem equal parameter values on both sides",
          "c_CalibrationImages::GetLinearInterpolatedImage1D error counting linear combination of images",
          "c_CalibrationImages::GenerateLinearInterpolatedImages1D error runing GetLinearInterpolatedImage1D",
          "c_CalibrationImages::GenerateInterpolatedImages error runing interpolation",
          "c_CalibrationImages::Init generating interpolated images error"},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c_CalibrationImages set;
        EXPECT_EQ(load(set, c.bytes, c.interpolation), -1);
        EXPECT_EQ(takeLines(), c.lines);
        int count = -1;
        set.GetImagesNumber(&count);
        EXPECT_EQ(count, c.recordsKept);
    }

    c_CalibrationImages set;
    // A missing file and an empty name end in the same message.
    EXPECT_EQ(set.Init(path("missing.bin"), CI::InterpolationNone, m_log), -1);
    EXPECT_EQ(set.Init("", CI::InterpolationNone, m_log), -1);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"c_CalibrationImages::Init error opening ff heap file",
                                                     "c_CalibrationImages::Init error opening ff heap file"}));
}

TEST_F(CalibrationImages, MaskFlagZeroAndAClosedLog)
{
    // The mask flag 0 puts the v count right after the two leading values.
    Heap h = grid3();
    const std::string bytes = h.bytes();
    uint64_t nV = 0;
    // Offset 8 skips the element size and the flag, 4 bytes each. memcpy reads the 64-bit count
    // without requiring the string data to be aligned for it.
    std::memcpy(&nV, bytes.data() + 8, 8);
    EXPECT_EQ(nV, 3u);
    std::ofstream closed;
    c_CalibrationImages set;
    heapfile::writeFile(path("heap.bin"), bytes);
    ASSERT_EQ(set.Init(path("heap.bin"), CI::InterpolationNone, closed), 0);
    bool exists = true;
    set.CompensateMaskExists(&exists);
    EXPECT_FALSE(exists);
    AICImage mask;
    // The image is filled first, so the check proves that asking for an absent mask empties the
    // target and does not merely leave it untouched.
    mask.ones(2, 2);
    set.GetCompensateMask(&mask);
    EXPECT_TRUE(mask.empty());
    // Failures with a log stream that has no file: nothing written anywhere, same results.
    EXPECT_EQ(set.ReadImage("", &mask), -1);
    // With a null pointer for the step the call must still return its error code and not write
    // through the pointer.
    EXPECT_EQ(set.GetImageStep(CI::ParamNone, nullptr), -1);
    EXPECT_TRUE(takeLines().empty());
}

// NaN compares unequal to itself, so two neighbours that both hold NaN never count as lying on the
// same line.
TEST_F(CalibrationImages, NaNParameterValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Heap h = grid3();
    h.v = {10, nan, 30};
    h.t = {1, 2, nan};
    // Without interpolation the grid loads as stored; walks along lines of NaN values find no
    // record on the same line.
    {
        c_CalibrationImages set;
        ASSERT_EQ(load(set, h.bytes(), CI::InterpolationNone), 0);
        CI::ImagePos first, found;
        CI::ResultType r;
        set.GetFirstImage(first, &r);
        // Record 9 has v = NaN and so has record 12, one t step further, but the two values do not
        // compare equal and the walk finds nothing. From record 3 the t walk keeps v = 10 and
        // reaches record 6; the NaN there is on the axis being walked and does not matter. Along e
        // from record 6 that same t = NaN has to match and does not.
        EXPECT_EQ(set.GetNextImage(first + 9, found, CI::ParamT, &r, false), 0);
        EXPECT_EQ(r, CI::ResultNoNext);
        EXPECT_EQ(set.GetNextImage(first + 3, found, CI::ParamT, &r, false), 0);
        EXPECT_EQ(r, CI::ResultOk);
        EXPECT_EQ(set.GetNextImage(first + 6, found, CI::ParamE, &r, false), 0);
        EXPECT_EQ(r, CI::ResultNoNext);
    }
    // With interpolation the lists sort (NaN last) without harm and every record is there.
    {
        c_CalibrationImages set;
        load(set, h.bytes(), CI::InterpolationLinear1D);
        // The count is the only thing fixed for this load: 5 * 5 * 5 records, whatever the NaN
        // values do to the images.
        int count = 0;
        set.GetImagesNumber(&count);
        EXPECT_EQ(count, 125);
    }
    takeLines();
}

TEST_F(CalibrationImages, SingleImageFiles)
{
    c_CalibrationImages set;
    // This form of Init only hands over the log; no heap file is needed to read and write single
    // images.
    set.Init(m_log);
    AICImage img;
    img.push_back(1.0f);
    img.push_back(-2.5f);
    {
        // The stream lives in its own block so that it is closed, and its data written out, before
        // the file is read back.
        std::ofstream out(path("one.bin"), std::ios::binary);
        ASSERT_EQ(set.WriteImage(img, out), 0);
    }
    // Two appended values form one row, so the record is width 2, height 1 and then the floats 1.0
    // and -2.5, all little-endian. It is the same record form as in the heap file.
    const unsigned char want[] = {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
    EXPECT_EQ(heapfile::readFile(path("one.bin")), std::string(reinterpret_cast<const char*>(want), sizeof want));

    AICImage back;
    ASSERT_EQ(set.ReadImage(path("one.bin").c_str(), &back), 0);
    EXPECT_EQ(back.cols(), 2);
    EXPECT_EQ(back.rows(), 1);
    EXPECT_EQ(values(back), (std::vector<float>{1, -2.5}));

    // A bigger image through a stream holding two records.
    AICImage big;
    for (int i = 0; i < 12; ++i)
        big.push_back(float(i) * 0.37f - 1);
    // Twelve values in three rows give four columns. A shape that is not square makes swapped
    // width and height visible.
    big.reshape_r(3);
    {
        std::ofstream out(path("two.bin"), std::ios::binary);
        ASSERT_EQ(set.WriteImage(big, out), 0);
        ASSERT_EQ(set.WriteImage(img, out), 0);
    }
    {
        std::ifstream in(path("two.bin"), std::ios::binary);
        AICImage a, b;
        // Each read has to consume exactly one record, or the second would begin in the wrong
        // place. The third read finds the end of the file and fails with one log line.
        ASSERT_EQ(set.ReadImage(in, &a), 0);
        ASSERT_EQ(set.ReadImage(in, &b), 0);
        EXPECT_EQ(a.cols(), 4);
        EXPECT_EQ(a.rows(), 3);
        EXPECT_EQ(values(a), values(big));
        EXPECT_EQ(values(b), values(img));
        EXPECT_EQ(set.ReadImage(in, &b), -1);
    }
    EXPECT_EQ(takeLines(), (std::vector<std::string>{"c_CalibrationImages::ReadImage image reading error"}));

    // Twenty bytes are the 8-byte size header and three of the twelve floats, so the header is
    // valid and the pixels run out.
    std::string truncated = heapfile::readFile(path("two.bin")).substr(0, 20);
    heapfile::writeFile(path("short.bin"), truncated);
    std::ofstream closed;
    const std::string missing = path("missing.bin"), shortFile = path("short.bin");
    EXPECT_EQ(set.ReadImage("", &back), -1);
    EXPECT_EQ(set.ReadImage(static_cast<const char*>(nullptr), &back), -1);
    EXPECT_EQ(set.ReadImage(missing.c_str(), &back), -1);
    // A damaged file logs twice, first from the stream reader and then from the overload that
    // takes the file name and adds it to the message.
    EXPECT_EQ(set.ReadImage(shortFile.c_str(), &back), -1);
    // Both the image and the stream are unusable here, and the expected message names the image,
    // so the image is checked first. The next call has a good image and reaches the stream check.
    EXPECT_EQ(set.WriteImage(AICImage(), closed), -1);
    EXPECT_EQ(set.WriteImage(img, closed), -1);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "c_CalibrationImages::ReadImage image file name not passed ()",
                               "c_CalibrationImages::ReadImage image file name not passed ()",
                               "c_CalibrationImages::ReadImage error opening file (" + missing + ")",
                               "c_CalibrationImages::ReadImage image reading error",
                               "c_CalibrationImages::ReadImage error reading file (" + shortFile + ")",
                               "c_CalibrationImages::WriteImage image data not passed",
                               "c_CalibrationImages::WriteImage image file not opened",
                           }));
    // The image read before the failures is untouched by them.
    EXPECT_EQ(values(back), (std::vector<float>{1, -2.5}));
}

// The shape is derived from totals: the rows are the lines, the columns are the number of values
// divided by the rows. Individual lines need not be equally long.
TEST_F(CalibrationImages, ReadImageTxt)
{
    struct Case {
        const char* name;
        std::string text;
        int rc;
        int cols, rows;
        std::vector<float> values;
        const char* error; // the message before " (<path>)"
    };
    // "1 2 3" and "4" are four values on two lines, so 2 x 2. Four values on three lines do not
    // divide evenly and are refused, as is a result of only one column. After a formatting error
    // the image still holds the values read, as a single row; after a reading error it is empty.
    // Text that is no number drops the rest of its line but not the lines after it.
    const Case cases[] = {
        {"two rows of three", "1 2 3\n4 5 6\n", 0, 3, 2, {1, 2, 3, 4, 5, 6}, nullptr},
        {"no final newline", "1 2 3\n4 5 6", 0, 3, 2, {1, 2, 3, 4, 5, 6}, nullptr},
        {"only the total counts", "1 2 3\n4\n", 0, 2, 2, {1, 2, 3, 4}, nullptr},
        {"forms of numbers", "1e3\t-2.5\r\n.5 +7\n", 0, 2, 2, {1000, -2.5, 0.5, 7}, nullptr},
        {"text ends a line", "1 2 x 3\n4 5\n", 0, 2, 2, {1, 2, 4, 5}, nullptr},
        {"one value per line", "1\n2\n", -1, 2, 1, {1, 2}, "image formating error"},
        {"an empty line is a row", "1 2\n\n3 4\n", -1, 4, 1, {1, 2, 3, 4}, "image formating error"},
        {"an empty file", "", -1, 0, 0, {}, "image reading error"},
        {"no numbers", "a b\nc\n", -1, 0, 0, {}, "image reading error"},
    };
    c_CalibrationImages set;
    set.Init(m_log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("image.txt");
        heapfile::writeFile(file, c.text);
        AICImage img;
        EXPECT_EQ(set.ReadImageTxt(file.c_str(), &img), c.rc);
        EXPECT_EQ(img.cols(), c.cols);
        EXPECT_EQ(img.rows(), c.rows);
        EXPECT_EQ(values(img), c.values);
        const auto lines = takeLines();
        // A null message marks the cases that must log nothing; otherwise exactly one line with
        // the path is expected.
        if (c.error)
            EXPECT_EQ(lines, (std::vector<std::string>{std::string("c_CalibrationImages::ReadImageTxt ") + c.error + " ("
                                                       + file + ")"}));
        else
            EXPECT_TRUE(lines.empty());
    }
    AICImage img;
    const std::string missing = path("missing.txt");
    EXPECT_EQ(set.ReadImageTxt("", &img), -1);
    EXPECT_EQ(set.ReadImageTxt(missing.c_str(), &img), -1);
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "c_CalibrationImages::ReadImageTxt image file name not passed ()",
                               "c_CalibrationImages::ReadImageTxt image file opening error (" + missing + ")",
                           }));
}

// Numbers are written with six significant digits in the shorter of fixed and exponent form, a
// space between columns and a newline after each row. So 123456.7 becomes 123457 and loses its
// fraction, and 1000000 becomes 1e+06 while 100000 stays plain.
TEST_F(CalibrationImages, WriteImageTxt)
{
    c_CalibrationImages set;
    set.Init(m_log);
    struct Case {
        const char* name;
        int cols;
        std::vector<float> values;
        std::string text;
    };
    const Case cases[] = {
        {"general notation", 2, {1, 0.5, 1000000, -2}, "1 0.5\n1e+06 -2\n"},
        {"six significant digits", 5, {123456.7f, 1e-5f, 0.0001f, 100000, -0.0f}, "123457 1e-05 0.0001 100000 -0\n"},
        {"one column", 1, {3, 4, 5}, "3\n4\n5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AICImage img;
        for (float v : c.values)
            img.push_back(v);
        // The columns are set and the rows follow: four values in two columns make two rows.
        img.reshape_c(c.cols);
        const std::string file = path("out.txt");
        // The old content is longer than any of the expected texts, so a write that does not
        // truncate would leave a tail behind.
        heapfile::writeFile(file, "an older, longer file that must go entirely\n");
        ASSERT_EQ(set.WriteImageTxt(img, file), 0);
        EXPECT_EQ(heapfile::readFile(file), c.text);
    }

    // Values that the notation keeps exactly come back as they were.
    AICImage img;
    // These values are exact in binary and need at most four digits, so six digits lose nothing.
    // With two rows of three columns the text also satisfies the shape rules of ReadImageTxt.
    for (float v : {0.25f, -3.0f, 12.0f, 1.5f, 7.0f, 8.125f})
        img.push_back(v);
    img.reshape_r(2);
    ASSERT_EQ(set.WriteImageTxt(img, path("round.txt")), 0);
    AICImage back;
    ASSERT_EQ(set.ReadImageTxt(path("round.txt").c_str(), &back), 0);
    EXPECT_EQ(back.cols(), 3);
    EXPECT_EQ(back.rows(), 2);
    EXPECT_EQ(values(back), values(img));

    EXPECT_EQ(set.WriteImageTxt(img, ""), -1);
    EXPECT_EQ(set.WriteImageTxt(AICImage(), path("empty.txt")), -1);
    // The directory itself serves as a name that cannot be opened for writing; the message carries
    // the system's reason.
    EXPECT_EQ(set.WriteImageTxt(img, m_dir), -1);
    // The empty image has to be refused before the file is opened, otherwise an empty file would
    // be left behind.
    EXPECT_FALSE(std::filesystem::exists(path("empty.txt")));
    EXPECT_EQ(takeLines(), (std::vector<std::string>{
                               "c_CalibrationImages::WriteImageTxt image file name not passed",
                               "c_CalibrationImages::WriteImageTxt image data not passed",
                               "c_CalibrationImages::WriteImageTxt cannot write " + m_dir + ": Is a directory",
                           }));
}
