// The beam-hardening correction and bad-pixel functions of the C API that need no device:
// the process-wide correction's masks, the flat-field and thickness corrections against
// values computed by hand, the correction's bad-pixel matrix, and the filling of bad pixels.
// Only the C API is used.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zv/zvcapi.h"

namespace {

std::string lastError()
{
    char text[256] = {};
    zvcGetLastError(text, sizeof text);
    return text;
}

// The correction is one per process: every test starts and ends without masks.
class CapiBH : public ::testing::Test {
protected:
    void SetUp() override { removeAll(); }
    void TearDown() override { removeAll(); }
    static void removeAll()
    {
        while (zvcBHMaskCount() > 0)
            ASSERT_EQ(zvcRemoveBHMask(0), 0);
    }
    static void add(const std::vector<uint32_t>& counts, double thickness, double frameTime = 1.0)
    {
        ASSERT_EQ(zvcAddBHMask(counts.data(), static_cast<uint32_t>(counts.size()), frameTime, thickness), 0);
    }
    // The corrected frame, or the code when the correction refuses.
    static std::vector<double> apply(const std::vector<uint32_t>& counts, double frameTime, int expected = 0)
    {
        std::vector<double> out(counts.size(), -99.0);
        EXPECT_EQ(zvcApplyBHCorrection(counts.data(), static_cast<uint32_t>(counts.size()), frameTime, out.data()),
                  expected);
        return out;
    }
};

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << what << " pixel " << i;
}

} // namespace

TEST_F(CapiBH, MasksComeAndGoWithTheirPixelCount)
{
    const std::vector<uint32_t> four{1, 2, 3, 4}, five{1, 2, 3, 4, 5};
    EXPECT_EQ(zvcBHMaskCount(), 0);
    struct Step {
        const char* what;
        int (*call)(const std::vector<uint32_t>&, const std::vector<uint32_t>&);
        int result;
        const char* error; // null: last error not checked
        int count;
    };
    const Step steps[] = {
        {"first mask fixes 4 pixels", [](auto& f, auto&) { return zvcAddBHMask(f.data(), 4, 1.0, 0.0); }, 0, nullptr, 1},
        {"mask of 5 pixels refused",
         [](auto&, auto& v) { return zvcAddBHMask(v.data(), 5, 1.0, 1.0); }, -3,
         "New mask size is different than already added mask.", 1},
        {"null data refused", [](auto&, auto&) { return zvcAddBHMask(nullptr, 4, 1.0, 1.0); }, -3, nullptr, 1},
        {"second mask", [](auto& f, auto&) { return zvcAddBHMask(f.data(), 4, 1.0, 2.0); }, 0, nullptr, 2},
        {"index 2 out of range", [](auto&, auto&) { return zvcRemoveBHMask(2); }, -3, "Mask index out of range.", 2},
        {"index -1 out of range", [](auto&, auto&) { return zvcRemoveBHMask(0xFFFFFFFFu); }, -3,
         "Mask index out of range.", 2},
        {"remove one", [](auto&, auto&) { return zvcRemoveBHMask(1); }, 0, nullptr, 1},
        {"remove the last", [](auto&, auto&) { return zvcRemoveBHMask(0); }, 0, nullptr, 0},
        {"nothing left to remove", [](auto&, auto&) { return zvcRemoveBHMask(0); }, -3, "No BH Mask inserted.", 0},
        // The correction went with its last mask: another pixel count may start it again.
        {"5 pixels after all were removed", [](auto&, auto& v) { return zvcAddBHMask(v.data(), 5, 1.0, 0.0); }, 0,
         nullptr, 1},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(four, five), step.result) << step.what;
        if (step.error) {
            EXPECT_EQ(lastError(), step.error) << step.what;
        }
        EXPECT_EQ(zvcBHMaskCount(), step.count) << step.what;
    }
}

TEST_F(CapiBH, OneMaskIsAFlatField)
{
    // Median 4 (the lower middle value of 2, 4, 4, 8); a mask value of 0 gives 0.
    add({2, 4, 4, 8, 0}, 0.0);
    // The frame time plays no part in a flat field.
    expectNear(apply({1, 1, 1, 1, 1}, 3.0), {2, 1, 1, 0.5, 0}, "counts 1");
    expectNear(apply({3, 0, 8, 2, 9}, 5.0), {6, 0, 8, 1, 0}, "other counts");
}

TEST_F(CapiBH, TwoMasksGiveThicknessInterpolatedInLogRate)
{
    // Added thickest first: the correction orders them by thickness itself.
    add({100, 100, 100, 100, 100, 100}, 10.0);
    add({1000, 1000, 1000, 1000, 1000, 1000}, 0.0);
    // 10 ln(c / 1000) / ln(100 / 1000): between the masks, on them, beyond the thicker one,
    // above the thinner one; no counts give 0.
    expectNear(apply({316, 1000, 100, 10, 2000, 0}, 1.0),
               {5.003129173815963, 0, 10, 20, -3.010299956639812, 0}, "frame time 1");
    // Counts of a frame twice as long are halved before the logarithm.
    expectNear(apply({632, 2000}, 2.0, -3), {-99.0, -99.0}, "wrong size");
    expectNear(apply({632, 2000, 200, 20, 4000, 0}, 2.0),
               {5.003129173815963, 0, 10, 20, -3.010299956639812, 0}, "frame time 2");
}

TEST_F(CapiBH, ThreeMasksPickTheEnclosingPair)
{
    // 10^2.5 counts behind 5 units; masks added as 10, 0, 5.
    add({100, 100}, 10.0);
    add({1000, 1000}, 0.0);
    add({316, 316}, 5.0);
    const double m5 = std::log(316.0);
    // 10^2.25 lies between the 5 and 10 masks; 10^2.75 between 0 and 5.
    const double c1 = std::pow(10.0, 2.25), c2 = std::pow(10.0, 2.75);
    const std::vector<uint32_t> frame{uint32_t(std::lround(c1)), uint32_t(std::lround(c2))};
    const double l1 = std::log(double(frame[0])), l2 = std::log(double(frame[1]));
    expectNear(apply(frame, 1.0),
               {5 + (l1 - m5) * 5 / (std::log(100.0) - m5), 0 + (l2 - std::log(1000.0)) * 5 / (m5 - std::log(1000.0))},
               "three masks");
}

TEST_F(CapiBH, CorrectionThatCannotRunIsRefused)
{
    struct Case {
        const char* what;
        std::vector<double> maskTimes; // one mask per entry, thickness = its position
        uint32_t size;
        double frameTime;
        bool nullIn, nullOut;
        const char* error;
    };
    const Case cases[] = {
        {"no masks", {}, 3, 1.0, false, false, "No BH Mask inserted."},
        {"null input", {1.0}, 3, 1.0, true, false, "inData cannot be NULL"},
        {"null output", {1.0}, 3, 1.0, false, true, "outData cannot be NULL"},
        {"size below the masks'", {1.0}, 2, 1.0, false, false, "Frame size 2 is different than mask size 3."},
        {"size above the masks'", {1.0, 1.0}, 4, 1.0, false, false, "Frame size 4 is different than mask size 3."},
        {"frame time 0 with two masks", {1.0, 1.0}, 3, 0.0, false, false,
         "Invalid frame time 0: it must be a finite number above 0."},
    };
    for (const Case& c : cases) {
        removeAll();
        double thickness = 0;
        for (double time : c.maskTimes) {
            const std::vector<uint32_t> mask{uint32_t(1000 / (thickness + 1)), 500, 200};
            add(mask, thickness++, time);
        }
        const std::vector<uint32_t> in{10, 20, 30, 40};
        std::vector<double> out(4, -1.0);
        EXPECT_EQ(zvcApplyBHCorrection(c.nullIn ? nullptr : in.data(), c.size, c.frameTime,
                                       c.nullOut ? nullptr : out.data()),
                  -3)
            << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
        // A refusal writes nothing.
        EXPECT_EQ(out, std::vector<double>(4, -1.0)) << c.what;
    }
}

TEST_F(CapiBH, FrameTimesThatAreNotPositiveNumbersAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double frameTime;
        const char* error;
    };
    const Case cases[] = {
        {nan, "Invalid frame time nan: it must be a finite number above 0."},
        {inf, "Invalid frame time inf: it must be a finite number above 0."},
        {-inf, "Invalid frame time -inf: it must be a finite number above 0."},
        {0.0, "Invalid frame time 0: it must be a finite number above 0."},
        {-0.5, "Invalid frame time -0.5: it must be a finite number above 0."},
    };
    const std::vector<uint32_t> thin{1000, 1000, 1000}, thick{100, 100, 100}, frame{316, 50, 0};
    for (bool twoMasks : {false, true}) {
        removeAll();
        add(thin, 0.0);
        if (twoMasks)
            add(thick, 10.0);
        const int masks = zvcBHMaskCount();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(twoMasks ? "two masks, " : "one mask, ") + c.error);
            // A mask with such a time is not added.
            EXPECT_EQ(zvcAddBHMask(thick.data(), 3, c.frameTime, 20.0), -3);
            EXPECT_EQ(lastError(), c.error);
            EXPECT_EQ(zvcBHMaskCount(), masks);
            // A frame with such a time is not corrected, and nothing is written.
            EXPECT_EQ(apply(frame, c.frameTime, -3), std::vector<double>(3, -99.0));
            EXPECT_EQ(lastError(), c.error);
        }
        // The correction still works with a usable time.
        for (double v : apply(frame, 1.0))
            EXPECT_TRUE(std::isfinite(v)) << v;
    }
}

TEST_F(CapiBH, BadPixelsOfTheMasksFollowTheirCurrentOrder)
{
    std::vector<unsigned char> bad(4, 9);
    EXPECT_EQ(zvcGetBHBadPixelMatrix(bad.data(), 4), -3);
    EXPECT_EQ(lastError(), "No BH Mask inserted.");

    // A single mask marks nothing.
    add({100, 100, 60, 7}, 10.0);
    ASSERT_EQ(zvcGetBHBadPixelMatrix(bad.data(), 4), 0);
    EXPECT_EQ(bad, (std::vector<unsigned char>{0, 0, 0, 0}));

    // As added (thick, then thin): values must fall from the first to the second.
    add({1000, 100, 50, 7}, 0.0);
    ASSERT_EQ(zvcGetBHBadPixelMatrix(bad.data(), 4), 0);
    EXPECT_EQ(bad, (std::vector<unsigned char>{1, 1, 0, 1}));

    // A correction sorts the masks by thickness: thin first, so the rule turns around.
    std::vector<double> out(4);
    const std::vector<uint32_t> frame{10, 10, 10, 10};
    ASSERT_EQ(zvcApplyBHCorrection(frame.data(), 4, 1.0, out.data()), 0);
    ASSERT_EQ(zvcGetBHBadPixelMatrix(bad.data(), 4), 0);
    EXPECT_EQ(bad, (std::vector<unsigned char>{0, 1, 1, 1}));

    for (uint32_t size : {3u, 5u}) {
        EXPECT_EQ(zvcGetBHBadPixelMatrix(bad.data(), size), -3) << size;
        EXPECT_EQ(lastError(), "Cannot get bad pixel matrix") << size;
    }
    EXPECT_EQ(zvcGetBHBadPixelMatrix(nullptr, 4), -3);
    EXPECT_EQ(lastError(), "badPixelMatrix cannot be NULL");
}

TEST(CapiInterpolateBadPixels, FillsFromNeighboursInPasses)
{
    struct Case {
        const char* what;
        uint32_t width, height;
        std::vector<std::pair<uint32_t, uint32_t>> bad; // (x, y)
        bool uniform;                                    // 7 everywhere, else x + 10 y
        int result;
    };
    auto block = [](uint32_t x0, uint32_t y0, uint32_t n) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t y = y0; y < y0 + n; ++y)
            for (uint32_t x = x0; x < x0 + n; ++x)
                out.emplace_back(x, y);
        return out;
    };
    const Case cases[] = {
        {"3 x 3 block, one pass", 9, 9, block(3, 3, 3), true, 0},
        {"4 x 4 block, centre in the second pass", 10, 10, block(3, 3, 4), true, 0},
        {"4 of 9 bad", 3, 3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}}, true, 0},
        {"5 of 9 bad", 3, 3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}}, true, -13},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> matrix(c.width * c.height, 0);
        std::vector<double> data(c.width * c.height);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                data[y * c.width + x] = c.uniform ? 7.0 : x + 10.0 * y;
        for (auto [x, y] : c.bad) {
            matrix[y * c.width + x] = 1;
            data[y * c.width + x] = -50.0;
        }
        const std::vector<unsigned char> matrixBefore = matrix;
        const std::vector<double> dataBefore = data;
        EXPECT_EQ(zvcInterpolateBadPixels(matrix.data(), data.data(), c.width, c.height), c.result) << c.what;
        EXPECT_EQ(matrix, matrixBefore) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(data, dataBefore) << c.what;
            EXPECT_EQ(lastError(), "Too many bad pixels") << c.what;
            continue;
        }
        for (double v : data)
            EXPECT_NEAR(v, 7.0, 1e-12) << c.what;
    }
}

TEST(CapiInterpolateBadPixels, CornerPixelWeightedByDistance)
{
    // Pixel (0, 0) of a 3 x 3 frame with values x + 10 y: the 8 others weigh 1 / distance.
    std::vector<double> data(9);
    for (int i = 0; i < 9; ++i)
        data[i] = i % 3 + 10.0 * (i / 3);
    data[0] = 1000.0;
    std::vector<unsigned char> matrix(9, 0);
    matrix[0] = 1;
    ASSERT_EQ(zvcInterpolateBadPixels(matrix.data(), data.data(), 3, 3), 0);
    EXPECT_NEAR(data[0], 10.557714528014898, 1e-12);
    EXPECT_EQ(data[8], 22.0);

    EXPECT_EQ(zvcInterpolateBadPixels(nullptr, data.data(), 3, 3), -3);
    EXPECT_EQ(zvcInterpolateBadPixels(matrix.data(), nullptr, 3, 3), -3);
}
