// The single-precision image: shape changes, checked access, the filters and statistics,
// the 8-bit rendering and the border marks, with the cases where a careless loop reads past
// the elements or divides by a zero range.
#include "aicimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using PluginSieveworks::AICImage;

namespace {

// cols x rows image of the values in reading order, built the way the adaptive filter
// builds one from a frame.
AICImage image(int cols, int rows, const std::vector<float>& values)
{
    AICImage img;
    for (float v : values)
        img.push_back(v);
    img.reshape_r(rows);
    EXPECT_EQ(img.cols(), cols);
    return img;
}

std::vector<float> values(const AICImage& img)
{
    return std::vector<float>(img.data(), img.data() + img.size());
}

// Bitwise comparison, so that NaN elements compare as well.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "element " << i;
    }
}

} // namespace

TEST(AICImage, ShapeChanges)
{
    struct Case {
        const char* name;
        std::function<AICImage()> make;
        int cols, rows;
        int64_t size;
    };
    const Case cases[] = {
        {"default", [] { return AICImage(); }, 0, 0, 0},
        {"push_back three", [] {
             AICImage a;
             a.push_back(1);
             a.push_back(2);
             a.push_back(3);
             return a;
         }, 3, 1, 3},
        {"reshape_r 1 of a row", [] {
             AICImage a = image(3, 1, {1, 2, 3});
             a.reshape_r(1);
             return a;
         }, 3, 1, 3},
        {"reshape_c 1 of a row", [] {
             AICImage a = image(3, 1, {1, 2, 3});
             a.reshape_c(1);
             return a;
         }, 1, 3, 3},
        {"reshape_r 4 of 5 x 2 drops the remainder", [] {
             AICImage a;
             a.zeros(5, 2);
             a.reshape_r(4);
             return a;
         }, 2, 4, 10},
        {"reshape_r 0 changes nothing", [] {
             AICImage a;
             a.zeros(5, 2);
             a.reshape_r(0);
             a.reshape_c(-3);
             return a;
         }, 5, 2, 10},
        {"zeros 0 x 5 keeps the dimensions", [] {
             AICImage a;
             a.zeros(0, 5);
             return a;
         }, 0, 5, 0},
        {"ones 3 x 2", [] {
             AICImage a;
             a.ones(3, 2);
             return a;
         }, 3, 2, 6},
        {"push_back after zeros", [] {
             AICImage a;
             a.zeros(2, 2);
             a.push_back(7);
             return a;
         }, 5, 1, 5},
        {"release", [] {
             AICImage a;
             a.ones(4, 4);
             a.release();
             return a;
         }, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AICImage a = c.make();
        EXPECT_EQ(a.cols(), c.cols);
        EXPECT_EQ(a.rows(), c.rows);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.empty(), c.size == 0);
    }

    AICImage ones;
    ones.ones(2, 3);
    expectSameBits(values(ones), std::vector<float>(6, 1.0f));
    // A negative dimension is refused and leaves the image as it was.
    EXPECT_THROW(ones.zeros(-1, 4), std::length_error);
    EXPECT_THROW(ones.ones(4, -1), std::length_error);
    EXPECT_EQ(ones.cols(), 2);
    EXPECT_EQ(ones.size(), 6);
}

TEST(AICImage, CheckedAccess)
{
    AICImage a = image(3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(a.at(2, 1), 6);
    a.at(0, 1, 40);
    EXPECT_EQ(a.at(0, 1), 40);
    // The linear index is what is checked: (3, 0) is the first element of the second row.
    EXPECT_EQ(a.at(3, 0), 40);
    struct Bad {
        int x, y;
    };
    for (Bad b : {Bad{0, 2}, Bad{6, 0}, Bad{-1, 0}, Bad{0, -1}, Bad{2, 1000000000}}) {
        SCOPED_TRACE(std::to_string(b.x) + ", " + std::to_string(b.y));
        EXPECT_THROW(a.at(b.x, b.y), std::out_of_range);
        EXPECT_THROW(a.at(b.x, b.y, 0.0f), std::out_of_range);
    }
    expectSameBits(values(a), {1, 2, 3, 40, 5, 6});
    EXPECT_THROW(AICImage().at(0, 0), std::out_of_range);
}

TEST(AICImage, CopyAndRegionCopy)
{
    const AICImage src = image(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    AICImage dst;
    src.copyTo(&dst);
    EXPECT_EQ(dst.cols(), 4);
    EXPECT_EQ(dst.rows(), 3);
    expectSameBits(values(dst), values(src));
    AICImage self = src;
    self.copyTo(&self);
    expectSameBits(values(self), values(src));

    AICImage region;
    region.zeros(4, 3);
    src.copyTo(&region, 1, 1, 2, 2);
    expectSameBits(values(region), {0, 0, 0, 0, 0, 6, 7, 0, 0, 10, 11, 0});
    // Nothing for empty rectangles, and nothing at all when a row lies outside either image.
    src.copyTo(&region, 0, 0, 0, 3);
    src.copyTo(&region, 0, 0, 4, -1);
    AICImage small;
    small.zeros(4, 2);
    EXPECT_THROW(src.copyTo(&small, 0, 1, 4, 2), std::out_of_range);
    expectSameBits(values(small), std::vector<float>(8, 0.0f));
    EXPECT_THROW(src.copyTo(&region, -1, 0, 2, 1), std::out_of_range);
    expectSameBits(values(region), {0, 0, 0, 0, 0, 6, 7, 0, 0, 10, 11, 0});
}

TEST(AICImage, Arithmetic)
{
    const AICImage a = image(2, 2, {1, 2, 3, 4});
    const AICImage b = image(2, 2, {2, 4, 0, -1});
    struct Case {
        const char* name;
        std::function<void(AICImage&)> member;
        std::function<void(AICImage*)> classLevel;
        std::vector<float> want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"sub", [&](AICImage& x) { x.sub(b); }, [&](AICImage* o) { AICImage::sub(a, b, o); }, {-1, -2, 3, 5}},
        {"add", [&](AICImage& x) { x.add(b); }, [&](AICImage* o) { AICImage::add(a, b, o); }, {3, 6, 3, 3}},
        {"mul", [&](AICImage& x) { x.mul(b); }, [&](AICImage* o) { AICImage::mul(a, b, o); }, {2, 8, 0, -4}},
        {"div", [&](AICImage& x) { x.div(b); }, [&](AICImage* o) { AICImage::div(a, b, o); }, {0.5, 0.5, inf, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AICImage x = a;
        c.member(x);
        expectSameBits(values(x), c.want);
        AICImage out;
        out.ones(7, 7);
        c.classLevel(&out);
        EXPECT_EQ(out.cols(), 2);
        EXPECT_EQ(out.rows(), 2);
        expectSameBits(values(out), c.want);
    }
    AICImage x = a;
    x.mul(2.0f);
    x.div(4.0f);
    expectSameBits(values(x), {0.5, 1, 1.5, 2});

    // Operands of different sizes: only the common elements, nothing read beyond the shorter.
    AICImage longer = image(3, 2, {1, 1, 1, 1, 1, 1});
    AICImage shorter = image(2, 1, {5, 6});
    longer.add(shorter);
    expectSameBits(values(longer), {6, 7, 1, 1, 1, 1});
    AICImage out;
    AICImage::sub(image(3, 1, {9, 9, 9}), shorter, &out);
    expectSameBits(values(out), {4, 3, 0});
    AICImage::mul(shorter, image(3, 1, {2, 2, 2}), &out);
    expectSameBits(values(out), {10, 12});
}

TEST(AICImage, Thresholds)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        void (AICImage::*op)(float, float);
        std::vector<float> want;
    };
    const Case cases[] = {
        {"threshold_min", &AICImage::threshold_min, {0.5, 0.7, nan, 3}},
        {"threshold_max", &AICImage::threshold_max, {0.5, 3, nan, 0.2f}},
        {"threshold_bin", &AICImage::threshold_bin, {0, 3, 0, 0}},
        {"threshold_ibin", &AICImage::threshold_ibin, {0, 0, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AICImage a = image(4, 1, {0.5, 0.7, nan, 0.2f});
        (a.*c.op)(0.5f, 3.0f);
        expectSameBits(values(a), c.want);
    }
}

TEST(AICImage, Filter2D)
{
    AICImage narrow;
    narrow.ones(2, 5);
    const float box[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    AICImage out;
    out.ones(9, 9);
    AICImage::filter2D(narrow, &out, box, 3);
    EXPECT_EQ(out.cols(), 2);
    EXPECT_EQ(out.rows(), 5);
    expectSameBits(values(out), std::vector<float>(10, 0.0f));

    const float two = 2;
    AICImage::filter2D(image(2, 2, {1, -2, 3, 0.5}), &out, &two, 1);
    expectSameBits(values(out), {2, -4, 6, 1});

    // Correlation, not convolution: the kernel is read as it lies, and only the inner
    // elements get a value.
    const AICImage src = image(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const float pick[9] = {0, 0, 0, 0, 0, 1, 0, 0, 0}; // the right-hand neighbour
    AICImage::filter2D(src, &out, pick, 3);
    expectSameBits(values(out), {0, 0, 0, 0, 0, 7, 8, 0, 0, 0, 0, 0});
    AICImage::filter2D(src, &out, box, 3);
    expectSameBits(values(out), {0, 0, 0, 0, 0, 54, 63, 0, 0, 0, 0, 0});

    // Even, zero and negative sides read no kernel value and leave the output zero.
    for (int side : {2, 0, -3}) {
        SCOPED_TRACE(side);
        AICImage::filter2D(src, &out, nullptr, side);
        expectSameBits(values(out), std::vector<float>(12, 0.0f));
    }
    // A source reshaped with a remainder: only its cols x rows elements take part.
    AICImage longer = image(10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 100});
    longer.reshape_r(3);
    ASSERT_EQ(longer.cols(), 3);
    AICImage::filter2D(longer, &out, box, 3);
    expectSameBits(values(out), {0, 0, 0, 0, 45, 0, 0, 0, 0});
}

TEST(AICImage, Median3)
{
    const AICImage a = image(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    struct Case {
        int index;
        float want;
    };
    // The centre, a corner (edges repeated: 1,1,2,1,1,2,4,4,5), an edge and the last corner.
    for (Case c : {Case{4, 6}, Case{0, 2}, Case{1, 3}, Case{8, 9}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(a.median_3(c.index), c.want);
    }
    EXPECT_THROW(a.median_3(9), std::out_of_range);
    EXPECT_THROW(a.median_3(-1), std::out_of_range);
    EXPECT_THROW(AICImage().median_3(0), std::out_of_range);
    const AICImage row = image(4, 1, {4, 1, 3, 2});
    EXPECT_EQ(row.median_3(1), 3); // 4,1,3 three times
}

TEST(AICImage, Statistics)
{
    const AICImage a = image(3, 2, {3, -1, 7, 7, -1, 2});
    EXPECT_EQ(a.min_val(), -1);
    EXPECT_EQ(a.max_val(), 7);
    EXPECT_EQ(a.sum(), 17);
    EXPECT_EQ(a.sum(1, 0, 2, 2), 7);
    EXPECT_EQ(a.sum(0, 1, 3, 1), 8);
    EXPECT_EQ(a.sum(0, 0, 0, 2), 0);
    EXPECT_EQ(a.sum(0, 0, 3, 0), 0);
    EXPECT_THROW(a.sum(1, 1, 3, 1), std::out_of_range);
    EXPECT_THROW(a.sum(0, -1, 1, 1), std::out_of_range);
    EXPECT_EQ(image(1, 1, {-4.5}).min_val(), -4.5);
    EXPECT_EQ(image(1, 1, {-4.5}).max_val(), -4.5);

    // The whole sum in double precision: 2^24 + 1 + 1 is not reached one float at a time.
    const AICImage big = image(3, 1, {16777216.0f, 1.0f, 1.0f});
    EXPECT_EQ(big.sum(), 16777218.0f);
    // The region sum keeps a float running total between rows.
    const AICImage rows = image(1, 3, {16777216.0f, 1.0f, 1.0f});
    EXPECT_EQ(rows.sum(0, 0, 1, 3), 16777216.0f);

    // An empty image reads nothing.
    const AICImage empty;
    EXPECT_EQ(empty.min_val(), 0);
    EXPECT_EQ(empty.max_val(), 0);
    EXPECT_EQ(empty.sum(), 0);
}

TEST(AICImage, NormalizeAndAbs)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    AICImage a = image(4, 1, {2, 4, 6, 10});
    a.normalize(0, 1);
    expectSameBits(values(a), {0, 0.25, 0.5, 1});
    AICImage out;
    AICImage::normalize(image(2, 1, {-1, 1}), &out, 10, 20);
    EXPECT_EQ(out.cols(), 2);
    expectSameBits(values(out), {10, 20});

    AICImage constant;
    constant.ones(3, 2);
    constant.normalize(0, 1);
    expectSameBits(values(constant), std::vector<float>(6, nan));

    AICImage empty;
    empty.zeros(0, 4);
    empty.normalize(0, 1);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.rows(), 4);
    AICImage::normalize(AICImage(), &out, 0, 1);
    EXPECT_TRUE(out.empty());

    AICImage signs = image(3, 1, {-0.0f, -2.5f, 3});
    signs.abs();
    expectSameBits(values(signs), {0, 2.5, 3});
    EXPECT_FALSE(std::signbit(signs.data()[0]));
}

TEST(AICImage, ConvertToUchar)
{
    struct Case {
        const char* name;
        AICImage img;
        std::vector<unsigned char> want;
    };
    AICImage constant;
    constant.ones(2, 2);
    const Case cases[] = {
        {"0 1 2, half rounded away from zero", image(3, 1, {0, 1, 2}), {0, 128, 255}},
        {"negative range", image(2, 2, {-10, -5, 0, -7.5}), {0, 128, 255, 64}},
        {"constant", constant, {0, 0, 0, 0}},
        {"empty", AICImage(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> out(5, 99);
        c.img.convert_to_uchar(&out);
        EXPECT_EQ(out, c.want);
    }
    // Elements beyond cols x rows (a reshape's remainder) are not rendered, but their values
    // count for the range, as for normalize.
    AICImage reshaped = image(5, 1, {1, 2, 3, 4, 5});
    reshaped.reshape_r(2);
    std::vector<unsigned char> out;
    reshaped.convert_to_uchar(&out);
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 64, 128, 191}));
}

TEST(AICImage, Borders)
{
    AICImage a;
    a.ones(512, 512);
    a.generate_borders(256, 2, 0);
    auto band = [](int p) { return p <= 1 || (p >= 254 && p <= 257) || p >= 510; };
    int wrong = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const float want = band(x) || band(y) ? 0.0f : 1.0f;
            if (a.at(x, y) != want && ++wrong < 5)
                ADD_FAILURE() << "element (" << x << ", " << y << ") is " << a.at(x, y);
        }
    EXPECT_EQ(wrong, 0);

    AICImage untouched;
    untouched.ones(8, 8);
    untouched.generate_borders(4, 0, 0);
    EXPECT_EQ(untouched.sum(), 64);
    // Without a positive element size only the bands at 0 remain: the first row, and on the
    // linear index only the first element.
    untouched.generate_borders(0, 1, 0);
    EXPECT_EQ(untouched.sum(), 56);
}
