#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "matrixmath.h"

namespace {

// One element of each frame type in a union-free holder, so a table can mix pairings.
struct Cell {
    uint32_t type;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    double f64 = 0;

    static Cell I16(int16_t v) { Cell c{2}; c.i16 = v; return c; }
    static Cell U32(uint32_t v) { Cell c{5}; c.u32 = v; return c; }
    static Cell U64(uint64_t v) { Cell c{7}; c.u64 = v; return c; }
    static Cell F64(double v) { Cell c{9}; c.f64 = v; return c; }

    void* ptr()
    {
        switch (type) {
        case 2: return &i16;
        case 5: return &u32;
        case 7: return &u64;
        default: return &f64;
        }
    }
    // The value as a double for comparisons; exact for every value used below.
    double value() const
    {
        switch (type) {
        case 2: return i16;
        case 5: return u32;
        case 7: return static_cast<double>(u64);
        default: return f64;
        }
    }
};

using Op = void (*)(void*, uint32_t, const void*, uint32_t, uint32_t);

struct Case {
    const char* what;
    Op op;
    Cell destination;
    Cell source;
    double expected;
};

void multiplyByMatrix(void* d, uint32_t dt, const void* s, uint32_t st, uint32_t n)
{
    multiplyMatrix(d, dt, s, st, n);
}

} // namespace

TEST(MatrixMath, ElementRulesForEveryKindOfPairing)
{
    const Case cases[] = {
        {"i16 + u32 wraps", addToMatrix, Cell::I16(32767), Cell::U32(1), -32768},
        {"u32 - u32 wraps", substractFromMatrix, Cell::U32(3), Cell::U32(5), 4294967294.0},
        {"i16 + double truncates the source first", addToMatrix, Cell::I16(1), Cell::F64(-0.5), 1},
        {"u32 + double 2.9", addToMatrix, Cell::U32(10), Cell::F64(2.9), 12},
        {"u64 + i16 -1 sign-extends and wraps", addToMatrix, Cell::U64(5), Cell::I16(-1), 4},
        {"double + u64", addToMatrix, Cell::F64(0.5), Cell::U64(2), 2.5},
        {"double - i16", substractFromMatrix, Cell::F64(1.0), Cell::I16(-3), 4.0},
        {"i16 * double 1.5 in double, truncated", multiplyByMatrix, Cell::I16(1), Cell::F64(1.5), 1},
        {"u32 * double 2.5", multiplyByMatrix, Cell::U32(3), Cell::F64(2.5), 7},
        {"u32 * u32 wraps", multiplyByMatrix, Cell::U32(65536), Cell::U32(65537), 65536},
        {"i16 * i16 wraps", multiplyByMatrix, Cell::I16(300), Cell::I16(300), static_cast<int16_t>(90000 - 131072)},
        {"double * u32", multiplyByMatrix, Cell::F64(0.25), Cell::U32(6), 1.5},
        {"i16 / i16 divides signed", divideMatrix, Cell::I16(-7), Cell::I16(2), -3},
        {"i16 / u32 divides unsigned in 32 bits", divideMatrix, Cell::I16(-4), Cell::U32(2),
         static_cast<int16_t>(uint32_t(2147483646))},
        {"u32 / i16 -2 divides by 4294967294", divideMatrix, Cell::U32(4294967295u), Cell::I16(-2), 1},
        {"u64 / u32", divideMatrix, Cell::U64(100), Cell::U32(7), 14},
        {"i16 min / -1 keeps the low bits", divideMatrix, Cell::I16(-32768), Cell::I16(-1), -32768},
        {"u32 / double", divideMatrix, Cell::U32(7), Cell::F64(2.0), 3},
        {"double / i16", divideMatrix, Cell::F64(7.0), Cell::I16(-2), -3.5},
        {"u32 / u32 zero gives 0", divideMatrix, Cell::U32(9), Cell::U32(0), 0},
        {"i16 / double zero gives 0", divideMatrix, Cell::I16(9), Cell::F64(0.0), 0},
        {"double / u64 zero gives 0", divideMatrix, Cell::F64(9.0), Cell::U64(0), 0},
        {"double / -0.0 gives 0", divideMatrix, Cell::F64(9.0), Cell::F64(-0.0), 0},
    };
    for (const Case& c : cases) {
        Cell d = c.destination;
        Cell s = c.source;
        c.op(d.ptr(), d.type, s.ptr(), s.type, 1);
        EXPECT_EQ(d.value(), c.expected) << c.what;
        EXPECT_EQ(s.value(), c.source.value()) << c.what << ": the source is read only";
    }
}

// The integral frames' sum: integers stop at their type's ends instead of wrapping.
TEST(MatrixMath, SaturatingAddStopsAtTheTypesEnds)
{
    const Case cases[] = {
        {"u32 + u32 past 2^32", addToMatrixSaturating, Cell::U32(4294967295u - 5), Cell::U32(16383), 4294967295.0},
        {"u32 + u32 to the largest value", addToMatrixSaturating, Cell::U32(4294967295u - 5), Cell::U32(5),
         4294967295.0},
        {"u32 + i16 below it adds", addToMatrixSaturating, Cell::U32(10), Cell::I16(16383), 16393},
        {"u32 + i16 -20 stops at 0", addToMatrixSaturating, Cell::U32(10), Cell::I16(-20), 0},
        {"u32 + u64 beyond 32 bits", addToMatrixSaturating, Cell::U32(1), Cell::U64(1ull << 40), 4294967295.0},
        {"u32 + double truncated first", addToMatrixSaturating, Cell::U32(10), Cell::F64(2.9), 12},
        {"u32 + double past 2^32", addToMatrixSaturating, Cell::U32(4294967290u), Cell::F64(1e12), 4294967295.0},
        {"u32 + NaN changes nothing", addToMatrixSaturating, Cell::U32(7),
         Cell::F64(std::numeric_limits<double>::quiet_NaN()), 7},
        {"u64 + u32 past 2^64", addToMatrixSaturating, Cell::U64(UINT64_MAX - 1), Cell::U32(3),
         static_cast<double>(UINT64_MAX)},
        {"u64 + double 1e30", addToMatrixSaturating, Cell::U64(5), Cell::F64(1e30), static_cast<double>(UINT64_MAX)},
        {"i16 + i16 past 32767", addToMatrixSaturating, Cell::I16(32767), Cell::I16(1), 32767},
        {"i16 + i16 below -32768", addToMatrixSaturating, Cell::I16(-32768), Cell::I16(-1), -32768},
        {"double + u32 as addToMatrix", addToMatrixSaturating, Cell::F64(0.5), Cell::U32(4294967295u),
         4294967295.5},
    };
    for (const Case& c : cases) {
        Cell d = c.destination;
        Cell s = c.source;
        c.op(d.ptr(), d.type, s.ptr(), s.type, 1);
        if (d.type == 7)
            EXPECT_EQ(d.u64, static_cast<uint64_t>(c.expected == static_cast<double>(UINT64_MAX) ? UINT64_MAX
                                                                                                   : uint64_t(c.expected)))
                << c.what;
        else
            EXPECT_EQ(d.value(), c.expected) << c.what;
    }
    // Many pixels at once: only those that pass the end stop there.
    std::vector<uint32_t> sums = {0, 4294967000u, 4294967295u, 100};
    const std::vector<uint32_t> frame = {16383, 16383, 1, 0};
    addToMatrixSaturating(sums.data(), 5, frame.data(), 5, 4);
    EXPECT_EQ(sums, (std::vector<uint32_t>{16383, 4294967295u, 4294967295u, 100}));
}

TEST(MatrixMath, DivisionByNotANumberIsNotDivisionByZero)
{
    double d = 4.0;
    const double s = std::numeric_limits<double>::quiet_NaN();
    divideMatrix(&d, 9, &s, 9, 1);
    EXPECT_TRUE(std::isnan(d));
}

TEST(MatrixMath, MultiplyByValueComputesInDouble)
{
    int16_t i16[3] = {1, -3, 100};
    multiplyMatrix(i16, 2, 1.5, 3);
    EXPECT_EQ(i16[0], 1);
    EXPECT_EQ(i16[1], -4); // -4.5 truncated toward zero
    EXPECT_EQ(i16[2], 150);

    uint64_t u64[2] = {10, 3};
    multiplyMatrix(u64, 7, 0.5, 2);
    EXPECT_EQ(u64[0], 5u);
    EXPECT_EQ(u64[1], 1u);

    double f[2] = {2.0, -1.0};
    multiplyMatrix(f, 9, -0.25, 2);
    EXPECT_EQ(f[0], -0.5);
    EXPECT_EQ(f[1], 0.25);
}

TEST(MatrixMath, WholeArraysInOrderAndInPlace)
{
    std::vector<uint32_t> d = {1, 2, 3, 4, 5};
    const std::vector<uint32_t> s = {10, 20, 30, 40, 50};
    addToMatrix(d.data(), 5, s.data(), 5, 4); // the count bounds the work
    EXPECT_EQ(d, (std::vector<uint32_t>{11, 22, 33, 44, 5}));

    // The source may be the destination itself.
    addToMatrix(d.data(), 5, d.data(), 5, 5);
    EXPECT_EQ(d, (std::vector<uint32_t>{22, 44, 66, 88, 10}));
    divideMatrix(d.data(), 5, d.data(), 5, 5);
    EXPECT_EQ(d, (std::vector<uint32_t>{1, 1, 1, 1, 1}));
    substractFromMatrix(d.data(), 5, d.data(), 5, 5);
    EXPECT_EQ(d, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
}

TEST(MatrixMath, OtherTypeCodesAndZeroCountChangeNothing)
{
    for (uint32_t other : {0u, 1u, 3u, 4u, 6u, 8u, 10u, 11u, 12u, 255u}) {
        uint32_t d[2] = {7, 8};
        const uint32_t s[2] = {1, 2};
        addToMatrix(d, other, s, 5, 2);
        substractFromMatrix(d, 5, s, other, 2);
        multiplyMatrix(d, other, s, 5, 2);
        multiplyMatrix(d, other, 3.0, 2);
        divideMatrix(d, 5, s, other, 2);
        EXPECT_EQ(d[0], 7u) << other;
        EXPECT_EQ(d[1], 8u) << other;
    }
    uint32_t d = 7;
    const uint32_t s = 1;
    addToMatrix(&d, 5, &s, 5, 0);
    multiplyMatrix(&d, 5, 0.0, 0);
    EXPECT_EQ(d, 7u);
}

TEST(MatrixMath, InterpolateFillsZerosFromTheirNeighbours)
{
    // No zero: nothing changes.
    std::vector<double> full(36, 2.5);
    full[7] = 9;
    std::vector<double> before = full;
    interpolateZeroPixels(full.data(), 6, 6);
    EXPECT_EQ(full, before);

    // A single zero inside a uniform matrix takes the common value.
    std::vector<double> hole(49, 5.0);
    hole[3 * 7 + 3] = 0.0;
    interpolateZeroPixels(hole.data(), 7, 7);
    EXPECT_DOUBLE_EQ(hole[3 * 7 + 3], 5.0);

    // Zeros only: nothing to take values from.
    std::vector<double> zeros(25, 0.0);
    interpolateZeroPixels(zeros.data(), 5, 5);
    EXPECT_EQ(zeros, std::vector<double>(25, 0.0));

    // Weights fall with the distance: a zero at the centre of a 5 x 5 matrix whose only
    // other values are the centre column's (1 above and below at distance 1, 3 at
    // distance 2) has too few known neighbours (4 of 25) and stays 0 ...
    std::vector<double> sparse(25, 0.0);
    for (int r : {0, 1, 3, 4})
        sparse[r * 5 + 2] = (r == 1 || r == 3) ? 1.0 : 3.0;
    interpolateZeroPixels(sparse.data(), 5, 5);
    EXPECT_EQ(sparse[12], 0.0);

    // ... while in a corner a clipped window of 9 needs only 4 known pixels: the corner of
    // a 3 x 3 matrix gets the weighted mean of its neighbours (1 at distance 1 twice,
    // 1/sqrt(2) diagonal, 1/2 two away).
    std::vector<double> corner = {0, 2, 4, 2, 6, 1, 4, 1, 1};
    interpolateZeroPixels(corner.data(), 3, 3);
    const double w1 = 1.0, wd = 1.0 / std::sqrt(2.0), w2 = 0.5, w5 = 1.0 / std::sqrt(5.0), w8 = 1.0 / std::sqrt(8.0);
    const double expected = (w1 * 2 + w2 * 4 + w1 * 2 + wd * 6 + w5 * 1 + w2 * 4 + w5 * 1 + w8 * 1) /
                            (w1 + w2 + w1 + wd + w5 + w2 + w5 + w8);
    EXPECT_DOUBLE_EQ(corner[0], expected);
}

TEST(MatrixMath, InterpolateGrowsIntoZeroBandsAtTheEdge)
{
    // Two zero rows along the top: the row next to the known rows fills first, the edge row
    // from it in a later pass, so every pixel ends up known.
    const uint64_t w = 8, h = 6;
    std::vector<double> m(w * h, 4.0);
    for (uint64_t i = 0; i < 2 * w; ++i)
        m[i] = 0.0;
    interpolateZeroPixels(m.data(), w, h);
    for (uint64_t i = 0; i < w * h; ++i)
        EXPECT_DOUBLE_EQ(m[i], 4.0) << i;
}
