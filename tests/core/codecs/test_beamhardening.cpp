// Beam-hardening correction: flat field, thickness by log interpolation, bad pixels of the
// masks and filling bad pixels, against values worked out by hand.
#include "beamhardening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> maskValues(const BHMask* m)
{
    return std::vector<double>(m->data.data, m->data.data + m->data.size);
}

TEST(BH, SingleMaskIsAFlatField)
{
    BH bh(5);
    const double mask[] = {2, 4, 4, 8, 0};
    ASSERT_EQ(bh.addMask(mask, 3.0, 0.0), 0);  // the frame time plays no part here
    double frame[] = {1, 1, 1, 1, 5};
    ASSERT_EQ(bh.filterData(frame, 0.0), 0);
    // Median of 2, 4, 4, 8, 0 is 4; a mask value of 0 gives 0.
    EXPECT_EQ(bh.masks[0]->median, 4);
    const double expected[] = {2, 1, 1, 0.5, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(frame[i], expected[i]) << i;
    // The single mask keeps its counts.
    EXPECT_FALSE(bh.masks[0]->prepared);
    EXPECT_EQ(maskValues(bh.masks[0]), (std::vector<double>{2, 4, 4, 8, 0}));
}

TEST(BH, MedianIsTheLowerMiddleValue)
{
    struct Case {
        std::vector<double> values;
        double median;
    };
    const std::vector<Case> cases = {
        {{2, 4, 4, 8}, 4},
        {{4, 3, 2, 1}, 2},             // even count: the lower of the two middle values
        {{3, 1, 2}, 2},
        {{5}, 5},
        {{7, 7, 7, 7}, 7},
        {{-3, 10, -1e300, 1e300}, -3},
        {{1e308, 1.7e308, 1.5e308}, 1.5e308},  // the midpoint of the ends must not overflow
        {{-kInf, kInf, 0, 1}, 0},
        {{kInf, kInf, 1}, kInf},
        {{1, kNaN, 3, kNaN, 2}, 2},    // NaN has no place in an order and is left out
        {{kNaN, 6}, 6},
        {{kNaN, kNaN}, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.values));
        BH bh(c.values.size());
        bh.addMask(c.values.data(), 1, 1);
        ASSERT_EQ(bh.prepareMasks(), 0);
        if (std::isnan(c.median))
            EXPECT_TRUE(std::isnan(bh.masks[0]->median));
        else
            EXPECT_EQ(bh.masks[0]->median, c.median);
    }
}

TEST(BH, TwoMasksGiveThicknessByLogInterpolation)
{
    BH bh(7);
    // Added thickest first: the correction orders them itself.
    const double thick[] = {100, 100, 100, 100, 100, 100, 50};
    const double thin[] = {1000, 1000, 1000, 1000, 1000, 1000, 50};
    bh.addMask(thick, 10, 1);
    bh.addMask(thin, 0, 1);
    double frame[] = {316, 1000, 10, 2000, 0, -4, 9};
    ASSERT_EQ(bh.filterData(frame, 1), 0);
    // 10 * ln(316/1000) / ln(100/1000): between the masks.
    EXPECT_NEAR(frame[0], 10 * std::log(0.316) / std::log(0.1), 1e-12);
    EXPECT_NEAR(frame[0], 5.0, 0.01);
    EXPECT_NEAR(frame[1], 0.0, 1e-12);
    EXPECT_NEAR(frame[2], 20.0, 1e-12);          // beyond the thicker mask
    EXPECT_NEAR(frame[3], -10 * std::log(2) / std::log(10), 1e-12);  // above the thinner one
    EXPECT_EQ(frame[4], 0);                      // no counts
    EXPECT_EQ(frame[5], 0);
    EXPECT_EQ(frame[6], 0);                      // masks that do not differ
    EXPECT_EQ(bh.masks[0]->thickness, 0);
    EXPECT_TRUE(bh.masks[0]->prepared);
    EXPECT_NEAR(bh.masks[0]->data.data[0], std::log(1000.0), 1e-12);

    // The frame time scales the count rate: 632 counts in 2 s is the 316 of above.
    double slow[7] = {632, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(bh.filterData(slow, 2), 0);
    EXPECT_NEAR(slow[0], 10 * std::log(0.316) / std::log(0.1), 1e-12);
}

TEST(BH, MasksInThicknessOrderAndLatecomersPreparedOnce)
{
    BH bh(1);
    const double m10[] = {100}, m0[] = {1000}, m5[] = {300};
    bh.addMask(m10, 10, 1);
    bh.addMask(m0, 0, 1);
    double frame[] = {200};
    ASSERT_EQ(bh.filterData(frame, 1), 0);
    EXPECT_NEAR(frame[0], 10 * std::log(0.2) / std::log(0.1), 1e-12);

    // The third mask joins between the others; only it is prepared now.
    bh.addMask(m5, 5, 1);
    double again[] = {200};
    ASSERT_EQ(bh.filterData(again, 1), 0);
    ASSERT_EQ(bh.masks.size(), 3u);
    EXPECT_EQ(bh.masks[0]->thickness, 0);
    EXPECT_EQ(bh.masks[1]->thickness, 5);
    EXPECT_EQ(bh.masks[2]->thickness, 10);
    EXPECT_NEAR(bh.masks[0]->data.data[0], std::log(1000.0), 1e-12);
    EXPECT_NEAR(bh.masks[1]->data.data[0], std::log(300.0), 1e-12);
    // 200 lies between the 5 and the 10 masks.
    EXPECT_NEAR(again[0], 5 + 5 * std::log(2.0 / 3) / std::log(1.0 / 3), 1e-12);
}

TEST(BH, CorrectionRefusedLeavesTheFrameAlone)
{
    const double a[] = {1000, 800}, b[] = {100, 80};
    struct Case {
        const char* name;
        std::vector<std::pair<const double*, double>> masks;  // data, frame time
        double frameTime;
        bool nullFrame;
    };
    const std::vector<Case> cases = {
        {"no mask", {}, 1, false},
        {"frame time 0 with two masks", {{a, 1}, {b, 1}}, 0, false},
        {"negative frame time with two masks", {{a, 1}, {b, 1}}, -1, false},
        {"frame time NaN with two masks", {{a, 1}, {b, 1}}, kNaN, false},
        {"infinite frame time with two masks", {{a, 1}, {b, 1}}, kInf, false},
        {"mask with frame time 0", {{a, 1}, {b, 0}}, 1, false},
        {"mask with a negative frame time", {{a, 1}, {b, -2}}, 1, false},
        {"mask with frame time NaN", {{a, kNaN}, {b, 1}}, 1, false},
        {"single mask without data", {{nullptr, 1}}, 1, false},
        {"masks without data only", {{nullptr, 1}, {nullptr, 1}}, 1, false},
        {"no frame", {{a, 1}}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BH bh(2);
        double thickness = 0;
        for (const auto& m : c.masks)
            bh.addMask(m.first, thickness++, m.second);
        double frame[] = {300, 30};
        EXPECT_EQ(bh.filterData(c.nullFrame ? nullptr : frame, c.frameTime), -1);
        EXPECT_EQ(frame[0], 300);
        EXPECT_EQ(frame[1], 30);
    }

    // A mask with frame time 0 stops the preparation there: the masks before it are done.
    BH bh(2);
    bh.addMask(a, 0, 1);
    bh.addMask(b, 5, 0);
    EXPECT_EQ(bh.prepareMasks(), -1);
    EXPECT_TRUE(bh.masks[0]->prepared);
    EXPECT_FALSE(bh.masks[1]->prepared);
    EXPECT_EQ(maskValues(bh.masks[1]), (std::vector<double>{100, 80}));
}

TEST(BH, MaskWithoutDataTakesNoPart)
{
    // One real mask beside an empty one is still a flat field.
    BH bh(4);
    const double mask[] = {2, 4, 4, 8};
    bh.addMask(nullptr, 1, 1);
    bh.addMask(mask, 2, 1);
    double frame[] = {1, 1, 1, 1};
    ASSERT_EQ(bh.filterData(frame, 1), 0);
    EXPECT_EQ(std::vector<double>(frame, frame + 4), (std::vector<double>{2, 1, 1, 0.5}));
    EXPECT_EQ(bh.masks[0]->data.size, 0u);

    // With two real masks the empty one sits between them in thickness and is skipped.
    BH two(1);
    const double thin[] = {1000}, thick[] = {100};
    two.addMask(thin, 0, 1);
    two.addMask(nullptr, 5, 1);
    two.addMask(thick, 10, 1);
    double f[] = {316};
    ASSERT_EQ(two.filterData(f, 1), 0);
    EXPECT_NEAR(f[0], 10 * std::log(0.316) / std::log(0.1), 1e-12);

    // A correction for 0 pixels holds empty masks even when data is given.
    BH none(0);
    EXPECT_EQ(none.addMask(thin, 0, 1), 0);
    EXPECT_EQ(none.masks[0]->data.size, 0u);
}

TEST(BH, RemoveMasks)
{
    BH bh(1);
    const double v[] = {1};
    bh.addMask(v, 1, 1);
    bh.addMask(v, 2, 1);
    bh.addMask(v, 3, 1);
    EXPECT_EQ(bh.removeMask(3), -1);
    EXPECT_EQ(bh.removeMask(size_t(-1)), -1);
    EXPECT_EQ(bh.removeMask(1), 0);
    ASSERT_EQ(bh.masks.size(), 2u);
    EXPECT_EQ(bh.masks[0]->thickness, 1);
    EXPECT_EQ(bh.masks[1]->thickness, 3);
    bh.removeAllMasks();
    EXPECT_TRUE(bh.masks.empty());
}

TEST(BH, BadPixelsOfTheMasks)
{
    const unsigned char device[] = {1, 1, 0, 1};
    const double first[] = {100, 100, 100, 100};
    const double second[] = {50, 100, 50, 120};

    {
        SCOPED_TRACE("no mask: the device mask alone decides, 0 being a masked pixel");
        BH bh(4);
        unsigned char out[4] = {9, 9, 9, 9};
        ASSERT_EQ(bh.generateBadPixels(device, out, 4), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 0, 1, 0}));
        // No masks, no size to match.
        const unsigned char wide[7] = {0, 1, 1, 1, 1, 1, 0};
        unsigned char wideOut[7];
        ASSERT_EQ(bh.generateBadPixels(wide, wideOut, 7), 0);
        EXPECT_EQ(std::vector<unsigned char>(wideOut, wideOut + 7), (std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 1}));
        ASSERT_EQ(bh.generateBadPixels(nullptr, out, 4), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 0, 0, 0}));
    }
    {
        SCOPED_TRACE("one mask: the device mask alone decides");
        BH bh(4);
        bh.addMask(first, 0, 1);
        unsigned char out[4] = {9, 9, 9, 9};
        ASSERT_EQ(bh.generateBadPixels(device, out, 4), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 0, 1, 0}));
        EXPECT_EQ(bh.generateBadPixels(device, out, 3), -1);
        EXPECT_EQ(bh.generateBadPixels(device, nullptr, 4), -1);
    }
    {
        SCOPED_TRACE("values must fall strictly, empty masks passed over");
        BH bh(4);
        bh.addMask(first, 0, 1);
        bh.addMask(nullptr, 3, 1);
        bh.addMask(second, 5, 1);
        unsigned char out[4] = {9, 9, 9, 9};
        ASSERT_EQ(bh.generateBadPixels(nullptr, out, 4), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 1, 0, 1}));
        ASSERT_EQ(bh.generateBadPixels(device, out, 4), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0, 1, 1, 1}));
    }
    {
        SCOPED_TRACE("masks compared in their current order");
        BH bh(2);
        const double thick[] = {10, 10}, thin[] = {100, 5};
        bh.addMask(thick, 10, 1);
        bh.addMask(thin, 0, 1);
        unsigned char out[2];
        ASSERT_EQ(bh.generateBadPixels(nullptr, out, 2), 0);
        EXPECT_EQ(out[0], 1);  // 10 then 100: rising as added
        EXPECT_EQ(out[1], 0);
        double frame[] = {50, 50};
        ASSERT_EQ(bh.filterData(frame, 1), 0);  // sorts by thickness and takes logarithms
        ASSERT_EQ(bh.generateBadPixels(nullptr, out, 2), 0);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 1);
    }
}

TEST(BH, InterpolationRefusesMoreThanHalfBad)
{
    for (int bad : {4, 5}) {
        SCOPED_TRACE(bad);
        std::vector<unsigned char> mask(9, 0);
        for (int i = 0; i < bad; ++i)
            mask[size_t(i) * 2 % 9] = 1;  // 0, 2, 4, 6, 8
        std::vector<double> frame(9, 3.0);
        for (size_t i = 0; i < 9; ++i)
            if (mask[i])
                frame[i] = -1;
        const auto before = frame;
        const int rc = BH::interpolateBadPixels(mask.data(), frame.data(), 3, 3);
        if (bad == 5) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(frame, before);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(frame, before);
        }
    }
    double v = 1;
    const unsigned char one = 1;
    EXPECT_EQ(BH::interpolateBadPixels(nullptr, &v, 1, 1), -1);
    EXPECT_EQ(BH::interpolateBadPixels(&one, nullptr, 1, 1), -1);
    EXPECT_EQ(BH::interpolateBadPixels(nullptr, nullptr, 0, 5), 0);
}

TEST(BH, InterpolationFillsBlocksFromTheOutsideIn)
{
    // A 3 x 3 and a 4 x 4 block in a uniform image: the 4 x 4 block's centre needs a second
    // pass; everything ends at the image's value. The caller's matrix stays as it was.
    const size_t w = 16, h = 12;
    std::vector<unsigned char> mask(w * h, 0);
    for (size_t y = 2; y < 5; ++y)
        for (size_t x = 2; x < 5; ++x)
            mask[y * w + x] = 1;
    for (size_t y = 6; y < 10; ++y)
        for (size_t x = 9; x < 13; ++x)
            mask[y * w + x] = 1;
    const auto maskBefore = mask;
    std::vector<double> frame(w * h, 7.0);
    for (size_t i = 0; i < w * h; ++i)
        if (mask[i])
            frame[i] = 1000;
    ASSERT_EQ(BH::interpolateBadPixels(mask.data(), frame.data(), w, h), 0);
    for (size_t i = 0; i < w * h; ++i)
        EXPECT_NEAR(frame[i], 7.0, 1e-12) << i;
    EXPECT_EQ(mask, maskBefore);
}

TEST(BH, InterpolationWeightsByInverseDistance)
{
    // Bad corner pixel of a 5 x 5 image: its clipped window is 3 x 3 with 8 usable pixels.
    // Only (1,0) is non-zero, so the result is 10 over the sum of the eight weights.
    std::vector<unsigned char> mask(25, 0);
    mask[0] = 1;
    std::vector<double> frame(25, 0.0);
    frame[0] = 99;
    frame[1] = 10;
    frame[3] = 500;  // outside the window
    ASSERT_EQ(BH::interpolateBadPixels(mask.data(), frame.data(), 5, 5), 0);
    const double weights = 1 + 1 + 0.5 + 0.5 + 1 / std::sqrt(2.0) + 2 / std::sqrt(5.0) + 1 / std::sqrt(8.0);
    EXPECT_NEAR(frame[0], 10 / weights, 1e-12);
}

TEST(BH, InterpolationDoesNotDependOnTheOrderWithinAPass)
{
    // Pixels filled in a pass serve only from the next one, so mirroring the image mirrors
    // the result; a pass that used its own fresh values would favour the left and the top.
    const size_t w = 11, h = 9;
    std::vector<double> frame(w * h);
    for (size_t i = 0; i < w * h; ++i)
        frame[i] = double((i * 37) % 23) + 0.25 * double(i % 5);
    std::vector<unsigned char> mask(w * h, 0);
    for (size_t y = 2; y < 7; ++y)
        for (size_t x = 3; x < 8; ++x)
            mask[y * w + x] = 1;
    mask[0] = mask[w - 1] = 1;

    auto mirrorX = [&](std::vector<double> v) {
        std::vector<double> out(v.size());
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                out[y * w + x] = v[y * w + (w - 1 - x)];
        return out;
    };
    auto mirrorY = [&](std::vector<double> v) {
        std::vector<double> out(v.size());
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                out[y * w + x] = v[(h - 1 - y) * w + x];
        return out;
    };
    std::vector<unsigned char> maskX(w * h), maskY(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            maskX[y * w + x] = mask[y * w + (w - 1 - x)];
            maskY[y * w + x] = mask[(h - 1 - y) * w + x];
        }

    auto plain = frame;
    ASSERT_EQ(BH::interpolateBadPixels(mask.data(), plain.data(), w, h), 0);
    auto flippedX = mirrorX(frame);
    ASSERT_EQ(BH::interpolateBadPixels(maskX.data(), flippedX.data(), w, h), 0);
    auto flippedY = mirrorY(frame);
    ASSERT_EQ(BH::interpolateBadPixels(maskY.data(), flippedY.data(), w, h), 0);
    const auto backX = mirrorX(flippedX), backY = mirrorY(flippedY);
    for (size_t i = 0; i < w * h; ++i) {
        EXPECT_NEAR(backX[i], plain[i], 1e-9) << i;
        EXPECT_NEAR(backY[i], plain[i], 1e-9) << i;
    }
    EXPECT_NE(plain, frame);
}

} // namespace
