// Colour maps and the value-to-colour rule, without widgets.
#include "colormap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// NaN fails each ordered comparison, so a plain test against the minimum or maximum does not catch
// it. The tests below pin its colour: the over-range result in the colour rule, white in the
// tracking map and opaque black for packed colours.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds an opaque colour with alpha in the top byte, then red, green and blue: rgb(255, 44, 0) is
// 0xFFFF2C00. Channels must stay within 0 to 255, because nothing masks them and a larger one
// would spill into its neighbour.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b)
{
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// One expected table entry; the index counts from 0 in the map's own table, whose length differs
// between maps.
struct Entry {
    ColorMap::DefaultColorMap map;
    unsigned int index;
    uint32_t color;
};

TEST(ColorMapTables, EntriesOfThePredefinedMaps)
{
    // The indexes sit on both sides of the joints between ramps, where an off-by-one shows. Jet
    // climbs by 4 per entry, so blue goes from 130 at entry 0 to 254 at 31 and is full at 32.
    // JetWhite is Jet moved up by one behind a white entry 0, so its entry 97 equals Jet's 96. Hot
    // fills red, green and blue in turn over 256 entries each: entry 300 has green 300 - 256 = 44.
    const std::vector<Entry> cases = {
        {ColorMap::Gray, 0, rgb(0, 0, 0)},
        {ColorMap::Gray, 128, rgb(128, 128, 128)},
        {ColorMap::Gray, 255, rgb(255, 255, 255)},
        {ColorMap::Jet, 0, rgb(0, 0, 130)},
        {ColorMap::Jet, 31, rgb(0, 0, 254)},
        {ColorMap::Jet, 32, rgb(0, 0, 255)},
        {ColorMap::Jet, 95, rgb(0, 252, 255)},
        {ColorMap::Jet, 96, rgb(0, 255, 255)},
        {ColorMap::Jet, 159, rgb(252, 255, 3)},
        {ColorMap::Jet, 160, rgb(255, 255, 0)},
        {ColorMap::Jet, 223, rgb(255, 3, 0)},
        {ColorMap::Jet, 224, rgb(255, 0, 0)},
        {ColorMap::Jet, 255, rgb(131, 0, 0)},
        {ColorMap::JetWhite, 0, rgb(255, 255, 255)},
        {ColorMap::JetWhite, 1, rgb(0, 0, 130)},
        {ColorMap::JetWhite, 97, rgb(0, 255, 255)},
        {ColorMap::JetWhite, 256, rgb(131, 0, 0)},
        {ColorMap::Hot, 0, rgb(0, 0, 0)},
        {ColorMap::Hot, 255, rgb(255, 0, 0)},
        {ColorMap::Hot, 256, rgb(255, 0, 0)},
        {ColorMap::Hot, 300, rgb(255, 44, 0)},
        {ColorMap::Hot, 511, rgb(255, 255, 0)},
        {ColorMap::Hot, 512, rgb(255, 255, 0)},
        {ColorMap::Hot, 767, rgb(255, 255, 255)},
        {ColorMap::Cool, 0, rgb(0, 255, 255)},
        {ColorMap::Cool, 100, rgb(100, 155, 255)},
        {ColorMap::Cool, 255, rgb(255, 0, 255)},
        {ColorMap::HSL, 0, rgb(243, 12, 12)},
        {ColorMap::HSL, 141, rgb(242, 243, 12)},
        {ColorMap::HSL, 282, rgb(12, 243, 13)},
        {ColorMap::HSL, 563, rgb(12, 13, 243)},
        {ColorMap::HSL, 704, rgb(243, 12, 243)},
        {ColorMap::HSL, 767, rgb(243, 12, 140)},
        {ColorMap::CoolWarm, 0, rgb(59, 76, 192)},
        {ColorMap::CoolWarm, 16, rgb(77, 104, 215)},
        {ColorMap::CoolWarm, 32, rgb(98, 130, 234)},
        {ColorMap::CoolWarm, 48, rgb(119, 154, 247)},
        {ColorMap::CoolWarm, 64, rgb(141, 176, 254)},
        {ColorMap::CoolWarm, 80, rgb(163, 194, 255)},
        {ColorMap::CoolWarm, 96, rgb(184, 208, 249)},
        {ColorMap::CoolWarm, 112, rgb(204, 217, 238)},
        {ColorMap::CoolWarm, 127, rgb(220, 221, 222)},
        {ColorMap::CoolWarm, 128, rgb(221, 221, 221)},
        {ColorMap::CoolWarm, 144, rgb(236, 211, 197)},
        {ColorMap::CoolWarm, 160, rgb(245, 196, 173)},
        {ColorMap::CoolWarm, 176, rgb(247, 177, 148)},
        {ColorMap::CoolWarm, 192, rgb(244, 154, 123)},
        {ColorMap::CoolWarm, 208, rgb(236, 127, 99)},
        {ColorMap::CoolWarm, 224, rgb(222, 96, 77)},
        {ColorMap::CoolWarm, 240, rgb(203, 62, 56)},
        {ColorMap::CoolWarm, 255, rgb(181, 11, 39)},
        {ColorMap::InvertedGray, 0, rgb(255, 255, 255)},
        {ColorMap::InvertedGray, 255, rgb(0, 0, 0)},
    };
    for (const Entry& c : cases) {
        ColorMap map(c.map);
        // The bound is one above the count because a built-in table has a guard entry after its
        // last colour. It has to be a fatal check, as the next line reads the table at this index.
        ASSERT_LT(c.index, map.getCount() + 1);
        EXPECT_EQ(map.getColors()[c.index], c.color) << "map " << c.map << " entry " << c.index;
    }
}

// Checks what surrounds the colours of each built-in map: the count, the three marker colours and
// the guard, a copy of the last colour at index getCount(). Thanks to the guard, an index one too
// high still reads a valid colour.
TEST(ColorMapTables, SizesMarkersAndGuard)
{
    struct Case {
        ColorMap::DefaultColorMap map;
        unsigned int count;
        uint32_t under, over, special;
    };
    const std::vector<Case> cases = {
        {ColorMap::Gray, 256, rgb(0, 255, 0), rgb(255, 0, 0), rgb(0, 0, 255)},
        {ColorMap::Jet, 256, rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 255)},
        {ColorMap::JetWhite, 257, rgb(0, 0, 0), rgb(204, 11, 191), rgb(0, 0, 255)},
        {ColorMap::Hot, 768, rgb(0, 255, 0), rgb(0, 255, 255), rgb(0, 0, 255)},
        {ColorMap::Cool, 256, rgb(0, 255, 0), rgb(255, 0, 0), rgb(0, 0, 255)},
        {ColorMap::HSL, 768, rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 0, 255)},
        {ColorMap::CoolWarm, 256, rgb(0, 0, 0), rgb(0, 255, 0), rgb(0, 255, 255)},
        {ColorMap::InvertedGray, 256, rgb(0, 255, 0), rgb(255, 0, 0), rgb(0, 0, 255)},
    };
    for (const Case& c : cases) {
        ColorMap map(c.map);
        SCOPED_TRACE(c.map);
        EXPECT_EQ(map.getCount(), c.count);
        EXPECT_EQ(map.getUnderRangeColor(), c.under);
        EXPECT_EQ(map.getOverRangeColor(), c.over);
        EXPECT_EQ(map.getSpecialColor(), c.special);
        EXPECT_EQ(map.getDefaultColorMap(), c.map);
        EXPECT_FALSE(map.decodesValues);
        EXPECT_EQ(map.getColors()[c.count], map.getColors()[c.count - 1]) << "guard entry";
        for (unsigned int i = 0; i < c.count; ++i)
            ASSERT_EQ(map.getColors()[i] >> 24, 0xFFu) << "entry " << i << " is not opaque";
    }
    EXPECT_EQ(ColorMap(ColorMap::JetWhite).getColors()[257], rgb(131, 0, 0));
}

// Compares blue, green and red of neighbouring entries. The steepest stretch in the entries listed
// above is green from 62 at 240 to 11 at 255, about 3.4 per entry, so a limit of 4 lets the real
// ramp pass and catches a jump.
TEST(ColorMapTables, CoolWarmRampIsSmooth)
{
    ColorMap map(ColorMap::CoolWarm);
    for (int i = 1; i < 256; ++i) {
        for (int shift : {0, 8, 16}) {
            int a = int((map.getColors()[i - 1] >> shift) & 0xFF);
            int b = int((map.getColors()[i] >> shift) & 0xFF);
            EXPECT_LE(std::abs(a - b), 4) << "entry " << i;
        }
    }
}

TEST(ColorMapTables, ChannelsOfAnEntry)
{
    ColorMap map(ColorMap::Jet);
    EXPECT_EQ(map.red(159), 252);
    EXPECT_EQ(map.green(159), 255);
    EXPECT_EQ(map.blue(159), 3);
    // Outside the table: no read beyond it.
    EXPECT_EQ(map.red(-1), 0);
    EXPECT_EQ(map.green(100000), 0);
    // Jet has colours 0 to 255 and the guard at 256, so 257 is the first index behind the whole
    // table.
    EXPECT_EQ(map.blue(257), 0);
}

// A plain ColorMap cannot compute colours from values, so a request for Tracking falls back to the
// HSL table. The map then also reports HSL, not the value that was asked for.
TEST(ColorMapBuild, TrackingOnAPlainMapBuildsHsl)
{
    ColorMap map(ColorMap::Gray);
    map.setColorMap(ColorMap::Tracking);
    EXPECT_EQ(map.getCount(), 768u);
    EXPECT_EQ(map.getDefaultColorMap(), ColorMap::HSL);
    EXPECT_EQ(map.getColors()[141], rgb(242, 243, 12));
}

TEST(ColorMapBuild, UnknownValueChangesNothing)
{
    ColorMap map(ColorMap::Jet);
    map.setColorMap(static_cast<ColorMap::DefaultColorMap>(9));
    EXPECT_EQ(map.getDefaultColorMap(), ColorMap::Jet);
    EXPECT_EQ(map.getCount(), 256u);
    EXPECT_EQ(map.getColors()[0], rgb(0, 0, 130));

    // In the constructor there is no earlier table to keep, so the map ends up with no colours and
    // a null pointer. Check getCount() before indexing getColors().
    ColorMap empty(static_cast<ColorMap::DefaultColorMap>(42));
    EXPECT_EQ(empty.getCount(), 0u);
    EXPECT_EQ(empty.getColors(), nullptr);
}

TEST(ColorMapBuild, CallersTableIsAdopted)
{
    // The table is allocated with new[] and not freed here, because the map takes it over. Passing
    // an array on the stack, or deleting it afterwards, would break that.
    auto* table = new unsigned int[3]{rgb(1, 2, 3), rgb(4, 5, 6), rgb(7, 8, 9)};
    ColorMap map(table, 3);
    EXPECT_EQ(map.getColors(), table);
    EXPECT_EQ(map.getCount(), 3u);
    // An adopted table brings no marker colours, so all three are 0, which is fully transparent,
    // and the map reports Gray although its colours are the caller's.
    EXPECT_EQ(map.getUnderRangeColor(), 0u);
    EXPECT_EQ(map.getOverRangeColor(), 0u);
    EXPECT_EQ(map.getSpecialColor(), 0u);
    EXPECT_EQ(map.getDefaultColorMap(), ColorMap::Gray);
    EXPECT_EQ(map.blue(2), 9);

    ColorMap none(nullptr, 5);
    EXPECT_EQ(none.getCount(), 0u);
}

// A shorter list overwrites the start of the existing table and lowers the count, but the
// allocation stays. Pointers obtained earlier remain valid, and the guard stays at index 256, so
// the entry at getCount() need not repeat the last colour any more.
TEST(ColorMapBuild, SetColorsWithinTheTable)
{
    ColorMap map(ColorMap::Gray);
    unsigned int src[3] = {rgb(9, 9, 9), rgb(8, 8, 8), rgb(7, 7, 7)};
    unsigned int* before = map.getColors();
    map.setColors(src, 3);
    EXPECT_EQ(map.getColors(), before) << "a table large enough is reused";
    EXPECT_EQ(map.getCount(), 3u);
    EXPECT_EQ(map.getColors()[2], rgb(7, 7, 7));
    EXPECT_EQ(map.getColors()[256], rgb(255, 255, 255)) << "the guard entry is not touched";
}

TEST(ColorMapBuild, SetColorsLongerThanTheTableReallocates)
{
    ColorMap map(ColorMap::Gray); // 257 entries
    std::vector<unsigned int> src(1000);
    for (unsigned int i = 0; i < src.size(); ++i)
        src[i] = rgb(i % 256, 0, i / 256);
    // Red and blue together encode the index, for example 999 gives rgb(231, 0, 3), so a copied
    // entry in the wrong place cannot go unnoticed. As 1000 colours do not fit into 257 entries, a
    // pointer from an earlier getColors() must not be used after this call.
    map.setColors(src.data(), unsigned(src.size()));
    ASSERT_EQ(map.getCount(), 1000u);
    for (unsigned int i = 0; i < 1000; ++i)
        ASSERT_EQ(map.getColors()[i], src[i]);
    EXPECT_EQ(map.getColors()[1000], src[999]) << "new guard entry";

    map.setColors(nullptr, 5000);
    EXPECT_EQ(map.getCount(), 1000u) << "a null source changes nothing";

    // A caller's table without guard grows as well.
    ColorMap small(new unsigned int[2]{1, 2}, 2);
    // Three colours exceed the two adopted entries, so the map has to allocate again, and the new
    // table gets a guard at index 3.
    small.setColors(src.data(), 3);
    EXPECT_EQ(small.getCount(), 3u);
    EXPECT_EQ(small.getColors()[3], src[2]);
}

TEST(TrackingColorMap, DefaultsAndTable)
{
    TrackingColorMap map;
    EXPECT_TRUE(map.decodesValues);
    EXPECT_EQ(map.getDefaultColorMap(), ColorMap::Tracking);
    EXPECT_EQ(map.getCount(), 768u);
    EXPECT_EQ(map.getUnderRangeColor(), rgb(0, 255, 0));
    EXPECT_EQ(map.getOverRangeColor(), rgb(0, 255, 255));
    EXPECT_EQ(map.getSpecialColor(), rgb(0, 0, 255));
    EXPECT_EQ(map.getColors()[0], rgb(0, 0, 0));
    EXPECT_EQ(map.getColors()[768], map.getColors()[767]);
    // The table is sampled from decodeColor() over the range 0 to 768, so entry i stands for the
    // fraction i / 768. Entry 384 gives 0.5; its red is 255 * 0.5^0.1 = 237.9, cut to 237 and not
    // rounded.
    for (unsigned int i : {1u, 100u, 500u, 767u})
        EXPECT_EQ(map.getColors()[i], map.decodeColor(i, 0, 768)) << i;
    // f = 0.5: red 255 * 0.5^0.1, green and blue saturated.
    EXPECT_EQ(map.decodeColor(384, 0, 768), rgb(uint32_t(255 * std::pow(0.5, 0.1)), 255, 255));
    // f = 0.025: green half way (factor 0.05, gamma 0.5), blue (0.25)^2.
    EXPECT_EQ(map.decodeColor(2.5, 0, 100),
              rgb(uint32_t(255 * std::pow(0.025, 0.1)), uint32_t(255 * std::pow(0.5, 0.5)), uint32_t(255 * 0.0625)));
}

// The minimum itself is already black, and anything that is not below or at it but has no usable
// fraction is white. With both limits 0 there is no range to divide by, so only the comparison
// with the minimum decides: 5 is white and -5 is black.
TEST(TrackingColorMap, DecodeEdges)
{
    TrackingColorMap map;
    const uint32_t black = rgb(0, 0, 0), white = rgb(255, 255, 255);
    EXPECT_EQ(map.decodeColor(10, 10, 100), black) << "the minimum";
    EXPECT_EQ(map.decodeColor(5, 10, 100), black) << "below the minimum";
    EXPECT_EQ(map.decodeColor(1e9, 10, 100), white) << "above the maximum";
    EXPECT_EQ(map.decodeColor(kNaN, 10, 100), white) << "not a number";
    EXPECT_EQ(map.decodeColor(5, 0, 0), white) << "maximum 0";
    EXPECT_EQ(map.decodeColor(-5, 0, 0), black) << "maximum 0, below the minimum";
}

TEST(TrackingColorMap, FactorsAndGammas)
{
    TrackingColorMap map;
    // A factor of 0 is replaced by 1. The call also rebuilds the table, so with gamma 1 entry 384
    // becomes a plain half grey: 255 * 0.5 = 127.5, cut to 127.
    map.setFactsAndGamma(0, 0, 0, 1, 1, 1);
    EXPECT_EQ(map.redFactor, 1.0);
    EXPECT_EQ(map.greenFactor, 1.0);
    EXPECT_EQ(map.blueFactor, 1.0);
    EXPECT_EQ(map.getColors()[384], rgb(127, 127, 127));

    // A negative gamma would make 0^g infinite: the channel saturates instead of overflowing.
    map.setFactsAndGamma(1, 1, 1, -1, -1, -1);
    // Entry 1 has the fraction 1 / 768, and its power -1 is 768, far above the full channel; it
    // has to be limited to 255 before it is converted to a byte.
    EXPECT_EQ(map.getColors()[1], rgb(255, 255, 255));
}

// --------------------------------------------------------------------------------------------
// The value-to-colour rule

struct RuleCase {
    const char* what;
    ColorMap::DefaultColorMap map;
    double lo, hi;
    bool log;
    // 0 switches gamma off. A positive value g raises the fraction to 1 + g, a negative one to -1
    // / g, so 1 and -0.5 both square it, -2 takes the square root and -1 leaves it linear.
    double gamma;
    bool showUnder, showOver;
    double v;
    // Set by the caller for a value that gets the map's special colour whatever its size.
    bool special;
    // The value 0, fully transparent, means that nothing is painted.
    uint32_t expected;
};

uint32_t gray(uint32_t v)
{
    return rgb(v, v, v);
}

// Together the cases fix the order of the tests: NaN comes first and counts as over range, then
// the special flag, then the range limits. That is why NaN with the special flag is red and a
// special value of 500 is blue. With the low limit above the high one, ordinary values give 0, but
// NaN and special values still get their colours.
TEST(ColorRule, TableOfCases)
{
    const uint32_t red = rgb(255, 0, 0), green = rgb(0, 255, 0), blue = rgb(0, 0, 255);
    // Without gamma the linear index is rounded: 302 of 1020 gives 75.5 and entry 76, while 301
    // gives 75.25 and entry 75. With gamma it is cut, so 500 of 1000 gives 127 from 127.5. On the
    // log scale 1000 is three decades, so 10 lands on 255 / 3 = 85 and 100 on 170. Values less
    // than 1 above the minimum would have a negative logarithm and take entry 0.
    const std::vector<RuleCase> cases = {
        {"linear middle", ColorMap::Gray, 0, 255, false, 0, false, false, 128, false, gray(128)},
        {"linear rounds half up", ColorMap::Gray, 0, 1020, false, 0, false, false, 302, false, gray(76)},
        {"linear rounds down", ColorMap::Gray, 0, 1020, false, 0, false, false, 301, false, gray(75)},
        {"linear minimum", ColorMap::Gray, 0, 255, false, 0, false, false, 0, false, gray(0)},
        {"linear maximum", ColorMap::Gray, 0, 255, false, 0, false, false, 255, false, gray(255)},
        {"gamma 1 squares", ColorMap::Gray, 0, 255, false, 1, false, false, 128, false, gray(64)},
        {"gamma -0.5 squares", ColorMap::Gray, 0, 255, false, -0.5, false, false, 128, false, gray(64)},
        {"gamma -2 square root", ColorMap::Gray, 0, 255, false, -2, false, false, 128, false, gray(180)},
        {"gamma -1 linear, truncated", ColorMap::Gray, 0, 1000, false, -1, false, false, 500, false, gray(127)},
        {"log 10", ColorMap::Gray, 0, 1000, true, 0, false, false, 10, false, gray(85)},
        {"log 100", ColorMap::Gray, 0, 1000, true, 0, false, false, 100, false, gray(170)},
        {"log maximum", ColorMap::Gray, 0, 1000, true, 0, false, false, 1000, false, gray(255)},
        {"log at the minimum", ColorMap::Gray, 0, 1000, true, 0, false, false, 0, false, gray(0)},
        {"log below minimum + 1", ColorMap::Gray, 0, 1000, true, 0, false, false, 0.25, false, gray(0)},
        {"log with gamma 1", ColorMap::Gray, 0, 1000, true, 1, false, false, 100, false, gray(113)},
        {"log, positive minimum, clamped", ColorMap::Gray, 10, 1000, true, 0, false, false, 1000, false, gray(255)},
        {"log, gamma, below minimum + 1", ColorMap::Gray, 0, 1000, true, 1, false, false, 0.5, false, gray(0)},
        {"over, shown", ColorMap::Gray, 0, 255, false, 0, false, true, 300, false, red},
        {"over, not shown", ColorMap::Gray, 0, 255, false, 0, false, false, 300, false, gray(255)},
        {"under, shown", ColorMap::Gray, 10, 255, false, 0, true, false, 3, false, green},
        {"under, not shown", ColorMap::Gray, 10, 255, false, 0, false, false, 3, false, gray(0)},
        {"special", ColorMap::Gray, 0, 255, false, 0, false, false, 5, true, blue},
        {"special over range", ColorMap::Gray, 0, 255, false, 0, false, true, 500, true, blue},
        {"NaN, over shown", ColorMap::Gray, 0, 255, false, 0, false, true, kNaN, false, red},
        {"NaN, over not shown", ColorMap::Gray, 0, 255, false, 0, false, false, kNaN, false, gray(255)},
        {"NaN before special", ColorMap::Gray, 0, 255, false, 0, false, true, kNaN, true, red},
        {"NaN, log", ColorMap::Gray, 0, 255, true, 0, false, false, kNaN, false, gray(255)},
        {"NaN, gamma", ColorMap::Gray, 0, 255, false, 3, false, true, kNaN, false, red},
        {"low above high", ColorMap::Gray, 10, 0, false, 0, true, true, 5, false, 0},
        {"low above high, outside", ColorMap::Gray, 10, 0, false, 0, true, true, 50, false, 0},
        {"low above high, special", ColorMap::Gray, 10, 0, false, 0, false, false, 5, true, blue},
        {"low above high, NaN", ColorMap::Gray, 10, 0, false, 0, false, true, kNaN, false, red},
        {"Jet over shown", ColorMap::Jet, 0, 1, false, 0, false, true, 2, false, rgb(255, 255, 255)},
        {"Hot 768 colours", ColorMap::Hot, 0, 767, false, 0, false, false, 300, false, rgb(255, 44, 0)},
    };
    for (const RuleCase& c : cases) {
        ColorMap map(c.map);
        ColorRuleSettings s;
        s.minimum = c.lo;
        s.maximum = c.hi;
        s.logScale = c.log;
        s.gamma = c.gamma;
        s.showUnderRange = c.showUnder;
        s.showOverRange = c.showOver;
        // A new rule for each case keeps thresholds or settings of the previous case from
        // influencing the result.
        ColorRule rule;
        ASSERT_TRUE(rule.prepare(map, s)) << c.what;
        EXPECT_EQ(rule.color(c.v, c.special), c.expected) << c.what;
    }
}

// prepare() returns false when no index can be calculated, and the caller then paints nothing.
TEST(ColorRule, NothingIsPaintedForAZeroStep)
{
    ColorMap gray(ColorMap::Gray);
    ColorRule rule;
    ColorRuleSettings s;
    s.minimum = s.maximum = 7;
    EXPECT_FALSE(rule.prepare(gray, s)) << "equal limits";
    s.minimum = 0;
    s.maximum = 1;
    s.logScale = true; // log10(1) - 0: zero log step
    EXPECT_FALSE(rule.prepare(gray, s));
    s.logScale = false;
    // The linear range 0 to 1 is usable, so only the missing colours can make prepare() refuse
    // here.
    ColorMap empty(static_cast<ColorMap::DefaultColorMap>(77));
    EXPECT_FALSE(rule.prepare(empty, s)) << "a map without colours";
}

TEST(ColorRule, PackedColoursAndComputingMaps)
{
    ColorMap gray(ColorMap::Gray);
    ColorRuleSettings s;
    s.maximum = 255;
    s.rgbData = true;
    ColorRule rule;
    ASSERT_TRUE(rule.prepare(gray, s));
    // With rgbData the number itself is the colour, and only the alpha byte is added. 0x123456 is
    // far above the maximum of 255, so neither the range nor the table takes part; the special
    // flag still wins.
    EXPECT_EQ(rule.color(double(0x123456), false), 0xFF123456u);
    EXPECT_EQ(rule.color(double(0x123456), true), rgb(0, 0, 255));
    // NaN and 1e300 do not fit into an integer, and converting such a double is undefined in C++.
    // They must be caught before the conversion, and they come out as opaque black.
    EXPECT_EQ(rule.color(kNaN, false), 0xFF000000u);
    EXPECT_EQ(rule.color(1e300, false), 0xFF000000u);

    TrackingColorMap tracking;
    s.rgbData = false;
    s.minimum = 0;
    s.maximum = 768;
    // The same rule object can be prepared again for another map. For a map with decodesValues
    // set, color() passes the value and limits to decodeColor() and leaves the table aside, but
    // the special colour still comes first.
    ASSERT_TRUE(rule.prepare(tracking, s));
    EXPECT_EQ(rule.color(384, false), tracking.decodeColor(384, 0, 768));
    EXPECT_EQ(rule.color(5000, false), rgb(255, 255, 255)) << "no range test for computing maps";
    EXPECT_EQ(rule.color(384, true), rgb(0, 0, 255));
}

// These tables come from the caller and have no guard, so an index one too high would read outside
// the allocation. With one colour, each value must end at entry 0; with two, the limits must reach
// entries 0 and 1, with or without gamma and log scale.
TEST(ColorRule, MapsWithFewColoursStayInTheTable)
{
    ColorRuleSettings s;
    s.maximum = 100;
    for (double gamma : {0.0, 2.0, -3.0}) {
        for (bool log : {false, true}) {
            s.gamma = gamma;
            s.logScale = log;
            ColorMap one(new unsigned int[1]{rgb(1, 2, 3)}, 1);
            ColorRule rule;
            ASSERT_TRUE(rule.prepare(one, s));
            for (double v : {0.0, 0.5, 1.0, 50.0, 100.0})
                EXPECT_EQ(rule.color(v, false), rgb(1, 2, 3)) << v;

            ColorMap two(new unsigned int[2]{rgb(1, 1, 1), rgb(2, 2, 2)}, 2);
            ASSERT_TRUE(rule.prepare(two, s));
            EXPECT_EQ(rule.color(0, false), rgb(1, 1, 1));
            EXPECT_EQ(rule.color(100, false), rgb(2, 2, 2));
        }
    }
}

TEST(ColorRule, NonsenseRangesStayInTheTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    ColorMap gray(ColorMap::Gray);
    struct Range {
        double lo, hi;
    };
    // Each range upsets the arithmetic in its own way: infinite limits, a negative minimum whose
    // logarithm does not exist, a maximum below 1 with a negative logarithm, and finite limits
    // whose difference of 2e308 overflows to infinity.
    for (Range r : {Range{-inf, 10}, Range{0, inf}, Range{-5, 5}, Range{0, 0.5}, Range{-1e308, 1e308}}) {
        for (double gamma : {0.0, 1.5, -4.0}) {
            for (bool log : {false, true}) {
                ColorRuleSettings s;
                s.minimum = r.lo;
                s.maximum = r.hi;
                s.gamma = gamma;
                s.logScale = log;
                ColorRule rule;
                // Refusing such a range is a valid answer. Only when prepare() accepts it must
                // color() return a table colour or 0.
                if (!rule.prepare(gray, s))
                    continue;
                for (double v : {r.lo, r.hi, 0.0, 1.0, 3.0, -3.0, 1e300, -1e300}) {
                    uint32_t c = rule.color(v, false);
                    bool inTable = false;
                    for (unsigned int i = 0; i < 256; ++i)
                        inTable = inTable || gray.getColors()[i] == c;
                    EXPECT_TRUE(inTable || c == 0) << "range " << r.lo << ".." << r.hi << " value " << v;
                }
            }
        }
    }
}

// Log and gamma indexes come from precomputed thresholds; they must equal the formula.
TEST(ColorRule, ThresholdIndexEqualsTheFormula)
{
    // One combination of range, scale, gamma and map. The list below mixes log alone, gamma alone
    // and both, with tables of 256, 257 and 768 colours, since the thresholds depend on all of
    // these.
    struct Setting {
        double lo, hi;
        bool log;
        double gamma;
        ColorMap::DefaultColorMap map;
    };
    const std::vector<Setting> settings = {
        {0, 1000, true, 0, ColorMap::Gray},     {0, 65535, true, 0, ColorMap::Hot},
        {10, 1000, true, 0, ColorMap::Gray},    {0.001, 3.5, true, 0, ColorMap::Jet},
        {0, 255, false, 1, ColorMap::Gray},     {0, 255, false, -2, ColorMap::Gray},
        {0, 11810, false, 20, ColorMap::Hot},   {-50, 50, false, -19, ColorMap::HSL},
        {0, 1e6, true, 3, ColorMap::Gray},      {5, 5e9, true, -7, ColorMap::JetWhite},
        {0, 1e-3, false, 0.5, ColorMap::Gray},  {2, 1e18, true, 0, ColorMap::Gray},
    };
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937_64 random(29);
    for (const Setting& st : settings) {
        ColorMap map(st.map);
        ColorRuleSettings s;
        s.minimum = st.lo;
        s.maximum = st.hi;
        s.logScale = st.log;
        s.gamma = st.gamma;
        ColorRule rule;
        ASSERT_TRUE(rule.prepare(map, s));
        const double range = st.hi - st.lo;
        // The distances are measured from the minimum, not raw values. Those around 1 matter
        // because the logarithm changes sign there and the index leaves entry 0 only above it.
        std::vector<double> ds = {0, range, range / 2, 1, 0.999999, 1.000001};
        std::uniform_real_distribution<double> uniform(0, range);
        // Even spacing over a range such as 5e9 would almost never hit small distances, so a
        // second series spreads the exponent evenly from 1e-30 up to the range. The whole numbers
        // added in the loop are a third series.
        std::uniform_real_distribution<double> exponent(-30, std::log10(range));
        for (int i = 0; i < 20000; ++i) {
            ds.push_back(uniform(random));
            ds.push_back(std::pow(10.0, exponent(random)));
            ds.push_back(std::floor(uniform(random)));
        }
        for (double d : ds) {
            // Fixed distances such as 1 lie outside a range of 1e-3, and pow() may round slightly
            // past the end; both index functions are compared only from 0 to the range.
            if (d < 0 || d > range)
                continue;
            // tableIndex() looks the distance up in the thresholds and formulaIndex() calculates
            // it directly; they must agree exactly, as a tolerance of one entry would hide a
            // misplaced threshold.
            unsigned int fast = rule.tableIndex(d);
            ASSERT_LT(fast, map.getCount());
            ASSERT_EQ(fast, rule.formulaIndex(d)) << "d " << d << " range " << st.lo << ".." << st.hi
                                                  << " gamma " << st.gamma << " log " << st.log;
            // The neighbours of every value stay consistent too (no off-by-one at a boundary).
            double up = std::nextafter(d, 1e308);
            // The neighbour of the range itself already lies outside, so it is left out.
            if (up <= range) {
                ASSERT_EQ(rule.tableIndex(up), rule.formulaIndex(up)) << "d " << up;
            }
        }
    }
}

// -0.0 compares equal to 0 but has its sign bit set, and subtracting a minimum of 0 keeps that
// sign. It passes the range test, so a lookup that works on the bits of the number must still give
// the first colour.
TEST(ColorRule, NegativeZeroAboveTheMinimum)
{
    ColorMap gray(ColorMap::Gray);
    ColorRuleSettings s;
    s.minimum = 0;
    s.maximum = 1000;
    s.logScale = true;
    ColorRule rule;
    ASSERT_TRUE(rule.prepare(gray, s));
    EXPECT_EQ(rule.color(-0.0, false), gray.getColors()[0]);
}

} // namespace
