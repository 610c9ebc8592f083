/*
 * Checks how a multi-chip layout maps pixels between chip-by-chip storage and one assembled image,
 * and how its order and angles behave under defaults, direct setting and a settings store.
 * snapshot() reads back the grid, order and angles, while assemble() sends numbered pixels through
 * the conversion, so tests can compare both the description and the pixel table built from it. The
 * fixture empties the captured log before each test, because several tests compare the last
 * message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "data/multichiplayout.h"
#include "logcapture.h"
#include "settings/SettingsMem.h"
#include "zverrors.h"

using zv::MultiChipLayout;

namespace {

struct Snapshot {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> order, angles;
    bool operator==(const Snapshot&) const = default;
};

// The vectors must be sized from chipCount() before layout() is called, since it writes through
// the raw pointers it is given.
Snapshot snapshot(const MultiChipLayout& layout)
{
    Snapshot s;
    s.order.resize(layout.chipCount());
    s.angles.resize(layout.chipCount());
    layout.layout(&s.width, &s.height, s.order.data(), s.angles.data());
    return s;
}

std::vector<uint32_t> iota(uint32_t count)
{
    std::vector<uint32_t> values(count);
    std::iota(values.begin(), values.end(), 0u);
    return values;
}

// Image pixel values after assembling chip-by-chip data whose element i holds i.
std::vector<uint32_t> assemble(const MultiChipLayout& layout)
{
    // A chip has 256 x 256 = 65536 pixels, so a ten-chip layout converts 655360 elements.
    const uint32_t count = layout.chipCount() * 65536;
    std::vector<uint32_t> chipData = iota(count), image(count);
    // The count is in pixels, not bytes, and type 5 goes with 4-byte elements.
    EXPECT_EQ(layout.convertFromChipByChip(chipData.data(), image.data(), count, 5), 0);
    return image;
}

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override { logcapture::clear(); }
};

} // namespace

TEST_F(LayoutTest, NewLayoutIsOneUprightChip)
{
    MultiChipLayout layout;
    EXPECT_EQ(snapshot(layout), (Snapshot{1, 1, {0}, {0}}));
    EXPECT_EQ(assemble(layout), iota(65536));
}

TEST_F(LayoutTest, DefaultLayoutsForOneToTwentyChips)
{
    struct Case {
        uint32_t chips, width, height;
        std::vector<uint32_t> order;
        std::vector<uint32_t> angles;
    };
    // An empty order stands for 0, 1, 2 and so on, and empty angles for all zeros; the loop fills
    // both in. Orders are read row by row from the top left: for ten chips 9 7 0 2 4 is the upper
    // row and 8 6 1 3 5, turned by angle 2, the lower one.
    std::vector<Case> cases = {
        {1, 1, 1, {}, {}},   {2, 2, 1, {}, {}},   {3, 3, 1, {}, {}},   {4, 2, 2, {0, 1, 2, 3}, {}},
        {5, 5, 1, {4, 3, 0, 1, 2}, {}},           {6, 3, 2, {0, 1, 2, 5, 4, 3}, {}},
        {7, 7, 1, {}, {}},   {8, 4, 2, {0, 1, 2, 3, 7, 6, 5, 4}, {}},
        {9, 3, 3, {}, {}},   {10, 5, 2, {9, 7, 0, 2, 4, 8, 6, 1, 3, 5}, {0, 0, 0, 0, 0, 2, 2, 2, 2, 2}},
        {11, 11, 1, {}, {}}, {12, 4, 3, {}, {}},  {13, 13, 1, {}, {}}, {14, 7, 2, {}, {}},
        {15, 5, 3, {}, {}},  {16, 4, 4, {}, {}},  {17, 17, 1, {}, {}}, {18, 6, 3, {}, {}},
        {19, 19, 1, {}, {}},
        {20, 5, 4, {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.chips);
        if (c.order.empty())
            c.order = iota(c.chips);
        if (c.angles.empty())
            c.angles.assign(c.chips, 0);
        MultiChipLayout layout;
        layout.fillDefaultTable(c.chips, 2);
        EXPECT_EQ(layout.chipCount(), c.chips);
        EXPECT_EQ(snapshot(layout), (Snapshot{c.width, c.height, c.order, c.angles}));
        // The chip type does not matter.
        MultiChipLayout other;
        other.fillDefaultTable(c.chips, 5);
        EXPECT_EQ(snapshot(other), snapshot(layout));
    }
}

TEST_F(LayoutTest, RotationsPlaceChipPixels)
{
    // Image pixel (X, Y) of a one-chip layout, for each angle, holds chip pixel (0, 0).
    struct Case {
        uint32_t angle, x, y;
    };
    for (Case c : {Case{0, 0, 0}, Case{1, 255, 0}, Case{2, 255, 255}, Case{3, 0, 255}}) {
        SCOPED_TRACE(c.angle);
        MultiChipLayout layout;
        const uint32_t order = 0;
        ASSERT_EQ(layout.setLayout(1, 1, &order, &c.angle), 0);
        std::vector<uint32_t> image = assemble(layout);
        // Value 0 marks chip pixel (0, 0), as the chip data holds its own indices. Angle 2 puts it
        // at element 255 * 256 + 255 = 65535, angle 3 at 255 * 256 + 0 = 65280.
        EXPECT_EQ(image[c.y * 256 + c.x], 0u);
        // Chip pixel (1, 0) is the next one clockwise around that corner for angle 1.
        if (c.angle == 1) {
            EXPECT_EQ(image[1 * 256 + 255], 1u);
        }
    }
}

TEST_F(LayoutTest, ConversionsRoundTripForEveryType)
{
    // A shuffled order with each of the four angles once, so that an error in one rotation cannot
    // hide behind upright chips.
    const uint32_t order[4] = {3, 1, 0, 2};
    const uint32_t angles[4] = {0, 1, 2, 3};
    MultiChipLayout custom;
    ASSERT_EQ(custom.setLayout(2, 2, order, angles), 0);
    MultiChipLayout ten;
    ten.fillDefaultTable(10, 2);

    for (const MultiChipLayout* layout : {&custom, &ten}) {
        const uint32_t count = layout->chipCount() * 65536;
        for (uint32_t type : {2u, 5u, 7u, 9u}) {
            SCOPED_TRACE(std::to_string(layout->chipCount()) + " chips, type " + std::to_string(type));
            // Bytes per pixel are 2 for type 2, 4 for type 5 and 8 for types 7 and 9; the
            // conversions themselves take the pixel count.
            const size_t bytes = size_t(count) * (type == 2 ? 2 : type == 5 ? 4 : 8);
            std::vector<uint8_t> image(bytes), chips(bytes, 0), back(bytes, 0);
            // i * 13 alone repeats every 256 bytes, which would make pixel rows identical and hide
            // misplaced ones; the i / 509 term breaks that period.
            for (size_t i = 0; i < bytes; ++i)
                image[i] = static_cast<uint8_t>(i * 13 + i / 509);
            ASSERT_EQ(layout->convertToChipByChip(image.data(), chips.data(), count, type), 0);
            EXPECT_NE(chips, image);
            ASSERT_EQ(layout->convertFromChipByChip(chips.data(), back.data(), count, type), 0);
            EXPECT_EQ(back, image);
        }
    }
}

TEST_F(LayoutTest, ConversionsRefuseBadArguments)
{
    MultiChipLayout layout;
    layout.fillDefaultTable(2, 2);
    // The 7s let the last check show that no refused call wrote to the target.
    std::vector<uint32_t> source(2 * 65536, 1), target(2 * 65536, 7);

    EXPECT_EQ(layout.convertToChipByChip(source.data(), target.data(), 2 * 65536, 1), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Frame type (1) not supported for matrix conversion.");
    EXPECT_EQ(layout.convertFromChipByChip(source.data(), target.data(), 2 * 65536, 3), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(logcapture::last(), "Frame type (3) not supported for matrix conversion.");
    // Two chips need exactly 131072 pixels: nothing, one chip, one pixel short and one chip too
    // many are refused. The last count exceeds both buffers, so the refusal has to come before
    // pixels are touched.
    for (uint32_t count : {0u, 65536u, 2u * 65536u - 1u, 3u * 65536u}) {
        EXPECT_EQ(layout.convertToChipByChip(source.data(), target.data(), count, 5), ZV_ERR_INVALID_ARG);
        EXPECT_EQ(layout.convertFromChipByChip(source.data(), target.data(), count, 5), ZV_ERR_INVALID_ARG);
    }
    // Source and target must be different buffers, since reordering in place would overwrite
    // pixels not yet read.
    EXPECT_EQ(layout.convertToChipByChip(source.data(), source.data(), 2 * 65536, 5), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(target, std::vector<uint32_t>(2 * 65536, 7));
}

TEST_F(LayoutTest, ChipPositions)
{
    MultiChipLayout ten;
    ten.fillDefaultTable(10, 2);
    struct Case {
        uint32_t chip, x, y;
    };
    // Chip 5 is the tenth entry of the order, so it sits in column 4 of row 1: x = 4 * 256 = 1024,
    // y = 256. Chip 99 is not in the layout and gives (0, 0).
    for (Case c : {Case{9, 0, 0}, Case{5, 1024, 256}, Case{0, 512, 0}, Case{8, 0, 256}, Case{99, 0, 0}}) {
        uint32_t x = 1, y = 1;
        ten.getChipPos(c.chip, &x, &y);
        EXPECT_EQ(x, c.x) << c.chip;
        EXPECT_EQ(y, c.y) << c.chip;
    }
}

TEST_F(LayoutTest, SetLayoutResizesAndAcceptsMissingArrays)
{
    MultiChipLayout layout;
    ASSERT_EQ(layout.setLayout(2, 2, nullptr, nullptr), 0);
    EXPECT_EQ(snapshot(layout), (Snapshot{2, 2, {0, 1, 2, 3}, {0, 0, 0, 0}}));
    EXPECT_EQ(assemble(layout)[256], 65536u); // chip 1 starts at image column 256

    const uint32_t order[3] = {2, 0, 1};
    ASSERT_EQ(layout.setLayout(3, 1, order, nullptr), 0);
    EXPECT_EQ(snapshot(layout), (Snapshot{3, 1, {2, 0, 1}, {0, 0, 0}}));
    // Chip 2 comes first, and its data begins at 2 * 65536.
    EXPECT_EQ(assemble(layout)[0], 2u * 65536u);

    EXPECT_EQ(layout.setLayout(0, 4, nullptr, nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(layout.setLayout(4, 0, nullptr, nullptr), ZV_ERR_INVALID_ARG);
    EXPECT_EQ(snapshot(layout), (Snapshot{3, 1, {2, 0, 1}, {0, 0, 0}}));

    // Chips outside the order end the table build; the table still stays inside the data.
    const uint32_t broken[2] = {0, 7};
    ASSERT_EQ(layout.setLayout(2, 1, broken, nullptr), 0);
    std::vector<uint32_t> image = assemble(layout);
    for (uint32_t value : image)
        ASSERT_LT(value, 2u * 65536u);
}

TEST_F(LayoutTest, LayoutIsSavedToAndLoadedFromSettings)
{
    MultiChipLayout ten;
    ten.fillDefaultTable(10, 2);
    zv::SettingsMem store("");
    EXPECT_EQ(ten.saveToSettings(&store), 0);
    EXPECT_EQ(store.getString("Layout", "Angles", ""), "0 0 0 0 0 2 2 2 2 2");
    EXPECT_EQ(store.getString("Layout", "Chips", ""), "9 7 0 2 4 8 6 1 3 5");
    EXPECT_EQ(store.getInt("Layout", "Width", 0), 5);
    EXPECT_EQ(store.getInt("Layout", "Height", 0), 2);

    // A ten-chip layout of another shape takes the stored one back.
    MultiChipLayout loaded;
    // The stored lists must match the layout's current chip count, so the receiver needs ten chips
    // before loading.
    ASSERT_EQ(loaded.setLayout(10, 1, nullptr, nullptr), 0);
    EXPECT_EQ(loaded.loadFromSettings(&store), 0);
    EXPECT_EQ(snapshot(loaded), snapshot(ten));
    // The pixel table must be rebuilt on load, not just the order and angles.
    EXPECT_EQ(assemble(loaded), assemble(ten));

    // A one-chip layout never reads the store.
    MultiChipLayout single;
    zv::SettingsMem junk("");
    junk.setString("Layout", "Chips", "nonsense");
    EXPECT_EQ(single.loadFromSettings(&junk), 0);
    EXPECT_EQ(snapshot(single), (Snapshot{1, 1, {0}, {0}}));
    // A null store is refused even for one chip, so that check precedes the one-chip shortcut.
    EXPECT_EQ(single.loadFromSettings(nullptr), ZV_ERR_INVALID_ARG);
}

TEST_F(LayoutTest, InvalidStoredLayoutsFallBackToTheDefault)
{
    const char* empty = "Invalid layout parameters in settings (angles or chips empty).";
    const char* sizes = "Invalid layout parameters in settings (angles or chips size does not match chip count).";
    const char* chip = "Invalid layout parameters in settings (invalid chip value).";
    struct Case {
        const char* angles;
        const char* chips;
        int width, height;
        const char* message; // null: accepted
    };
    // A doubled space makes an empty entry: "0 1  2 3" has five entries and fails on size, while
    // "0 1  2" has four, one of them empty, and fails as a chip value. Width -2 and height -2
    // multiply to 4 but are still refused. An angle of 4 is out of range and is reported with the
    // chip message.
    const Case cases[] = {
        {"", "0 1 2 3", 2, 2, empty},
        {"0 0 0 0", "   ", 2, 2, empty},
        {"0 0 0 0", "0 1 2", 2, 2, sizes},
        {"0 0 0", "0 1 2", 2, 2, sizes},
        {"0 0 0 0", "0 1  2 3", 2, 2, sizes},
        {"0 0 0 0", "0 1  2", 2, 2, chip},
        {"0 0 0 0", "0 1 2 3", 4, 2, sizes},
        {"0 0 0 0", "0 1 2 3", -2, -2, sizes},
        {"0 0 0 0", "0 x 2 3", 2, 2, chip},
        {"0 0 0 0", "0 1 2 4", 2, 2, chip},
        {"0 0 0 0", "0 1 1 3", 2, 2, chip},
        {"0 0 0 0", "0 1 -2 3", 2, 2, chip},
        {"0 0 4 0", "0 1 2 3", 2, 2, chip},
        {" 1 2 y 3 ", " 3 2 1 0 ", 4, 1, nullptr},
        {"0 0 0 0", "3 2 1 0", 1, 4, nullptr},
    };
    MultiChipLayout reference;
    reference.fillDefaultTable(4, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.angles) + " / " + c.chips);
        zv::SettingsMem store("");
        store.setString("Layout", "Angles", c.angles);
        store.setString("Layout", "Chips", c.chips);
        store.setInt("Layout", "Width", c.width);
        store.setInt("Layout", "Height", c.height);
        MultiChipLayout layout;
        const uint32_t turned[4] = {1, 1, 1, 1};
        // Four chips in a row, each turned, differ from the 2 x 2 upright default, so a fallback
        // cannot be mistaken for an untouched layout.
        ASSERT_EQ(layout.setLayout(4, 1, nullptr, turned), 0);
        logcapture::clear();
        int result = layout.loadFromSettings(&store);
        if (c.message) {
            EXPECT_EQ(result, ZV_ERR_FILE_FORMAT);
            EXPECT_EQ(logcapture::last(), c.message);
            // A failed load replaces the layout with the default for its chip count; the earlier
            // one is not kept.
            EXPECT_EQ(snapshot(layout), snapshot(reference));
        } else {
            EXPECT_EQ(result, 0);
            Snapshot s = snapshot(layout);
            EXPECT_EQ(s.width, uint32_t(c.width));
            EXPECT_EQ(s.height, uint32_t(c.height));
            EXPECT_EQ(s.order, (std::vector<uint32_t>{3, 2, 1, 0}));
        }
    }

    // A missing width and height keep the current ones; a non-numeric angle reads as 0.
    zv::SettingsMem store("");
    store.setString("Layout", "Angles", "1 z 3 0");
    store.setString("Layout", "Chips", "0 1 2 3");
    MultiChipLayout layout;
    ASSERT_EQ(layout.setLayout(2, 2, nullptr, nullptr), 0);
    EXPECT_EQ(layout.loadFromSettings(&store), 0);
    EXPECT_EQ(snapshot(layout), (Snapshot{2, 2, {0, 1, 2, 3}, {1, 0, 3, 0}}));
}
