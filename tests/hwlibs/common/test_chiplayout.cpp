// The hardware libraries' chip layout: default grids, where each chip pixel lands in the
// assembled image, conversions both ways checked against those placement rules, and the
// refusals that keep the old layout.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "chiplayout.h"
#include "zverrors.h"

namespace {

// Snapshot of a chip layout as plain values, so that one comparison covers the grid size and both
// tables. Entry p of each vector belongs to grid position p, counted row by row: chips[p] is the
// chip placed there and orientations[p] its turn code.
struct Layout {
    unsigned width, height;
    std::vector<unsigned> chips, orientations;
    bool operator==(const Layout&) const = default;
};

Layout layoutOf(const ChipLayout& l)
{
    // The vectors get their full size before layout() is called, because it writes through the
    // bare pointers and cannot grow them. The two zeros are placeholders that the call overwrites.
    Layout out{0, 0, std::vector<unsigned>(l.width() * l.height()), std::vector<unsigned>(l.width() * l.height())};
    l.layout(&out.width, &out.height, out.chips.data(), out.orientations.data());
    return out;
}

std::vector<unsigned> iota(unsigned n)
{
    std::vector<unsigned> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

// Where chip pixel (x, y) lands inside its position's block, by the turn code.
void blockPixel(unsigned turn, unsigned x, unsigned y, unsigned* column, unsigned* row)
{
    // Rows count downwards, so code 1 is a clockwise quarter turn: (0, 0) moves to the top-right
    // corner. Code 3 turns the other way and undoes code 1. Any other value, not just 0, leaves
    // the pixel where it is.
    switch (turn) {
    case 1: *column = 255 - y; *row = x; break;
    case 2: *column = 255 - x; *row = 255 - y; break;
    case 3: *column = y; *row = 255 - x; break;
    default: *column = x; *row = y; break;
    }
}

// The image index of every chip-by-chip element, worked out from the layout's tables alone.
std::vector<uint64_t> imageIndexOfChipElements(const Layout& l)
{
    const uint64_t rowLength = uint64_t(l.width) * 256;
    // Indexed by chip number, not by position, so the chips table must hold each number from 0 to
    // size - 1 exactly once. A larger number would write past the end, and a duplicate would leave
    // another chip's entries at zero.
    std::vector<uint64_t> image(l.chips.size() * 65536);
    for (size_t p = 0; p < l.chips.size(); ++p) {
        const unsigned chip = l.chips[p];
        for (unsigned y = 0; y < 256; ++y) {
            for (unsigned x = 0; x < 256; ++x) {
                unsigned column, row;
                blockPixel(l.orientations[p], x, y, &column, &row);
                // Example from the 10-chip grid, 5 wide: position 6 holds chip 6 with turn 2. Its
                // pixel (0, 0) is element 393216 and lands at column 255, row 255 of the block in
                // grid row 1, grid column 1, so the index is (256 + 255) * 1280 + 256 + 255 =
                // 654591.
                image[uint64_t(chip) * 65536 + y * 256 + x] =
                    ((p / l.width) * 256 + row) * rowLength + (p % l.width) * 256 + column;
            }
        }
    }
    return image;
}

TEST(ChipLayout, DefaultGrids)
{
    struct Case {
        unsigned chips;
        Layout expected;
    };
    // Chips are listed by position, left to right and then down. In the 10-chip grid the lower
    // row, positions 5 to 9, is mounted with a half turn.
    const Case cases[] = {
        {1, {1, 1, {0}, {0}}},
        {2, {2, 1, {0, 1}, {0, 0}}},
        {4, {2, 2, {0, 1, 2, 3}, {0, 0, 0, 0}}},
        {5, {5, 1, {4, 3, 0, 1, 2}, std::vector<unsigned>(5, 0)}},
        {6, {3, 2, {0, 1, 2, 5, 4, 3}, std::vector<unsigned>(6, 0)}},
        {7, {7, 1, iota(7), std::vector<unsigned>(7, 0)}},
        {8, {4, 2, {0, 1, 2, 3, 7, 6, 5, 4}, std::vector<unsigned>(8, 0)}},
        {9, {3, 3, iota(9), std::vector<unsigned>(9, 0)}},
        {10, {5, 2, {9, 7, 0, 2, 4, 8, 6, 1, 3, 5}, {0, 0, 0, 0, 0, 2, 2, 2, 2, 2}}},
        {12, {4, 3, iota(12), std::vector<unsigned>(12, 0)}},
        {20, {5, 4, {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8}, std::vector<unsigned>(20, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips);
        ChipLayout l;
        l.fillDefaultTable(c.chips);
        EXPECT_EQ(l.chipCount(), c.chips);
        EXPECT_EQ(layoutOf(l), c.expected);
        // An assertion rather than an expectation, because the loop below indexes the table up to
        // this size.
        ASSERT_EQ(l.lookupSize(), uint64_t(c.chips) * 65536);
        // Every chip-by-chip element appears at the image index the placement rules give.
        auto image = imageIndexOfChipElements(c.expected);
        // The library table maps an image index to a chip element, the inverse of the vector built
        // here, so looking up image[e] has to give e back. Collecting the result in one flag
        // avoids a failure message for each of up to 1310720 elements.
        bool allMatch = true;
        for (uint64_t e = 0; e < image.size() && allMatch; ++e)
            allMatch = l.lookupTable()[image[e]] == e;
        EXPECT_TRUE(allMatch);
    }
}

TEST(ChipLayout, NewObjectIsOneUprightChip)
{
    ChipLayout l;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(layoutOf(l), (Layout{1, 1, {0}, {0}}));
    ASSERT_EQ(l.lookupSize(), 65536u);
    for (uint32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(l.lookupTable()[i], i);
}

TEST(ChipLayout, TurnedChipPixels)
{
    struct Case {
        unsigned turn, x, y, column, row;
    };
    const Case cases[] = {
        {0, 10, 3, 10, 3},
        {1, 10, 0, 255, 10}, // a quarter turn
        {1, 0, 0, 255, 0},
        {2, 0, 0, 255, 255}, // the half turn puts (0, 0) at the bottom-right corner
        {2, 17, 200, 238, 55},
        {3, 10, 0, 0, 245},
        {7, 10, 3, 10, 3}, // an unknown code is upright
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.turn) + ": " + std::to_string(c.x) + "," + std::to_string(c.y));
        ChipLayout l;
        // Chip 1 at the right-hand position of a 2 x 1 grid.
        const unsigned chips[] = {0, 1};
        const unsigned turns[] = {0, c.turn};
        ASSERT_EQ(l.setLayout(2, 1, chips, turns), 0);
        // An image row is 512 pixels long, and the 256 skips the left chip. For turn 1 and pixel
        // (10, 0) the index is 10 * 512 + 256 + 255 = 5631, and the entry there must be 65536 +
        // 10, since chip 1's elements start at 65536.
        EXPECT_EQ(l.lookupTable()[c.row * 512 + 256 + c.column], 65536u + c.y * 256 + c.x);
    }
}

// T only supplies storage and must have the same size as the elements that type names. The forward
// result is checked against the independently computed placement first, since two conversions with
// the same mistake could still cancel out.
template <typename T>
void roundTrip(const ChipLayout& l, _DataType type)
{
    SCOPED_TRACE(type);
    const unsigned count = static_cast<unsigned>(l.lookupSize());
    std::vector<T> chipByChip(count), image(count, T(0)), back(count, T(0));
    // The multiplier is odd, so the values differ for every i in 32 bits. Cut to 16 bits they
    // still differ within a chip and repeat after 65536 elements.
    for (unsigned i = 0; i < count; ++i)
        chipByChip[i] = static_cast<T>(i * 2654435761u + 7);
    auto imageIndex = imageIndexOfChipElements(layoutOf(l));
    ASSERT_EQ(l.convertFromChipByChip(reinterpret_cast<const uint8_t*>(chipByChip.data()),
                                      reinterpret_cast<uint8_t*>(image.data()), count, type), 0);
    bool placed = true;
    for (unsigned e = 0; e < count && placed; ++e)
        placed = image[imageIndex[e]] == chipByChip[e];
    EXPECT_TRUE(placed);
    ASSERT_EQ(l.convertToChipByChip(reinterpret_cast<const uint8_t*>(image.data()),
                                    reinterpret_cast<uint8_t*>(back.data()), count, type), 0);
    EXPECT_TRUE(back == chipByChip);
}

TEST(ChipLayout, ConversionsBothWays)
{
    // The 10-chip default brings half-turned chips into the round trip; the other three grids are
    // upright.
    for (unsigned chips : {1u, 4u, 10u, 20u}) {
        SCOPED_TRACE(chips);
        ChipLayout l;
        l.fillDefaultTable(chips);
        roundTrip<uint16_t>(l, DT_I16);
        roundTrip<uint32_t>(l, DT_U32);
    }
    // Every turn in one grid, and the 64-bit types.
    ChipLayout l;
    const unsigned chips[] = {3, 0, 2, 1};
    const unsigned turns[] = {0, 1, 2, 3};
    ASSERT_EQ(l.setLayout(2, 2, chips, turns), 0);
    roundTrip<uint16_t>(l, DT_I16);
    roundTrip<uint32_t>(l, DT_U32);
    roundTrip<uint64_t>(l, DT_U64);
    // Doubles travel as 64-bit patterns, so the comparison is bit for bit and no NaN can upset it.
    roundTrip<uint64_t>(l, DT_DOUBLE);
}

TEST(ChipLayout, PartialCountsAndRefusals)
{
    ChipLayout l;
    l.fillDefaultTable(10);
    const unsigned count = static_cast<unsigned>(l.lookupSize());
    // With source[i] equal to i, a converted image pixel holds the number of the element it came
    // from, which is the lookup table entry itself. The fill value is larger than any element
    // number, so an untouched pixel is recognisable.
    std::vector<uint32_t> source(count), destination(count, 0xAAAAAAAAu);
    for (unsigned i = 0; i < count; ++i)
        source[i] = i;
    auto src = reinterpret_cast<const uint8_t*>(source.data());
    auto dst = reinterpret_cast<uint8_t*>(destination.data());

    // A count that ends inside a run: exactly that many image pixels are written.
    ASSERT_EQ(l.convertFromChipByChip(src, dst, 1000, DT_U32), 0);
    // The first image row crosses chips 9, 7, 0 and 2. 1000 pixels are three full stretches of 256
    // and then 232 pixels of chip 2, so destination[768] is 131072.
    for (unsigned i = 0; i < 1000; ++i)
        ASSERT_EQ(destination[i], l.lookupTable()[i]);
    EXPECT_EQ(destination[1000], 0xAAAAAAAAu);

    std::fill(destination.begin(), destination.end(), 0xAAAAAAAAu);
    struct Case {
        const char* what;
        const uint8_t* source;
        uint8_t* destination;
        unsigned count;
        _DataType type;
        int result;
    };
    // Each refused row has a single thing wrong. The buffers hold just count elements, so the row
    // with count + 1 relies on being refused before anything is moved. Null pointers are accepted
    // when the count is 0.
    const Case cases[] = {
        {"16-bit unsigned", src, dst, count, DT_U16, ZV_ERR_INVALID_ARG},
        {"32-bit signed", src, dst, count, DT_I32, ZV_ERR_INVALID_ARG},
        {"64-bit signed", src, dst, count, DT_I64, ZV_ERR_INVALID_ARG},
        {"float", src, dst, count, DT_FLOAT, ZV_ERR_INVALID_ARG},
        {"bytes", src, dst, count, DT_BYTE, ZV_ERR_INVALID_ARG},
        {"count beyond the table", src, dst, count + 1, DT_U32, ZV_ERR_INVALID_ARG},
        {"null source", nullptr, dst, 16, DT_U32, ZV_ERR_INVALID_ARG},
        {"null destination", src, nullptr, 16, DT_U32, ZV_ERR_INVALID_ARG},
        {"nothing to move", nullptr, nullptr, 0, DT_U32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(l.convertFromChipByChip(c.source, c.destination, c.count, c.type), c.result);
        EXPECT_EQ(l.convertToChipByChip(c.source, c.destination, c.count, c.type), c.result);
        // Checked after both directions, so a call that refuses but has already written part of
        // the image fails here.
        EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](uint32_t v) { return v == 0xAAAAAAAAu; }));
    }
}

TEST(ChipLayout, SetLayoutRefusesAndKeepsTheOldLayout)
{
    ChipLayout l;
    l.fillDefaultTable(4);
    const Layout before = layoutOf(l);
    // A copy, because the pointer from lookupTable() would show any later change on both sides of
    // the comparison.
    const std::vector<uint32_t> table(l.lookupTable(), l.lookupTable() + l.lookupSize());
    const unsigned chips[] = {0, 1, 2, 3};
    // Chip 4 is the first number outside a 2 x 2 grid, which allows 0 to 3.
    const unsigned badChips[] = {0, 1, 4, 3};
    // Chip 3 exists in the current four-chip layout but not in the requested 1 x 3 grid, so the
    // limit has to come from the new size.
    const unsigned outsideOfThree[] = {0, 3, 1};
    const unsigned turns[] = {0, 0, 0, 0};
    struct Case {
        const char* what;
        unsigned width, height;
        const unsigned* chips;
        const unsigned* turns;
    };
    // The last row passes arrays of four entries for 65536 positions, so the size must be refused
    // before the arrays are read. That grid would need 2^32 table entries, one more than a 32-bit
    // count can hold.
    const Case cases[] = {
        {"zero width", 0, 2, chips, turns},
        {"zero height", 4, 0, chips, turns},
        {"null chips", 2, 2, nullptr, turns},
        {"null turns", 2, 2, chips, nullptr},
        {"chip outside the grid", 2, 2, badChips, turns},
        {"chip outside a smaller grid", 1, 3, outsideOfThree, turns},
        {"too many positions", 65536, 1, chips, turns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(l.setLayout(c.width, c.height, c.chips, c.turns), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(layoutOf(l), before);
        EXPECT_TRUE(std::equal(table.begin(), table.end(), l.lookupTable()));
    }
    // fillTable with a chip index equal to width x height at position 0 changes no entry.
    const unsigned stopAtOnce[] = {4, 1, 2, 3};
    // Unlike setLayout, which refuses an index outside the grid, fillTable returns 0 here.
    EXPECT_EQ(l.fillTable(2, 2, stopAtOnce, turns), 0);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), l.lookupTable()));
    // A grid larger than the table, and null arrays, are refused by fillTable too.
    EXPECT_EQ(l.fillTable(4, 2, chips, turns), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(l.fillTable(2, 2, nullptr, turns), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(l.fillTable(0, 2, chips, turns), ZV_ERR_INVALID_ARG);

    // A good layout: sizes follow it, the chip count of the default stays.
    const unsigned column[] = {2, 0, 1};
    const unsigned columnTurns[] = {1, 0, 3};
    ASSERT_EQ(l.setLayout(1, 3, column, columnTurns), 0);
    // The turns are given by position, so turn 1 belongs to chip 2 at the top and turn 3 to chip 1
    // at the bottom.
    EXPECT_EQ(layoutOf(l), (Layout{1, 3, {2, 0, 1}, {1, 0, 3}}));
    EXPECT_EQ(l.chipCount(), 4u);
    EXPECT_EQ(l.lookupSize(), 3u * 65536);
}

TEST(ChipLayout, ChipPositions)
{
    ChipLayout l;
    l.fillDefaultTable(10);
    struct Case {
        unsigned chip, x, y;
    };
    // The expected values are the pixel offset of the chip's block, (p % 5) * 256 and (p / 5) *
    // 256. Chip 5 sits at position 9, which gives 1024 and 256.
    const Case cases[] = {
        {9, 0, 0}, {7, 256, 0}, {4, 1024, 0}, {8, 0, 256}, {5, 1024, 256},
        {42, 0, 0}, // not in the table: position 0
    };
    for (const Case& c : cases) {
        // Starting from 1 shows that a result of 0 was really written.
        unsigned x = 1, y = 1;
        l.getChipPos(c.chip, &x, &y);
        EXPECT_EQ(x, c.x) << c.chip;
        EXPECT_EQ(y, c.y) << c.chip;
    }
    // No chips: width 0, and the position is (0, 0).
    l.fillDefaultTable(0);
    EXPECT_EQ(l.width(), 0u);
    EXPECT_EQ(l.lookupSize(), 0u);
    // Set to 1 again, so the zeros below must come from this call, made while the grid width is 0.
    unsigned x = 1, y = 1;
    l.getChipPos(0, &x, &y);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
}

} // namespace
