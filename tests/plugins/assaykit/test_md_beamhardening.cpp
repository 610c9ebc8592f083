// The beam-hardening correction of the material decomposition: the flat field with one mask,
// equivalent thickness from logarithmic count rates with several, refusals that leave the
// frame as it was, and masks that keep their measured values through corrections.
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "measbeamhardening.h"
#include "torbenmedian.h"

using PluginAssaykit::BeamHardeningT;
using PluginAssaykit::getMedianTorben;
using PluginAssaykit::MeasBHMask;

namespace {

using BH = BeamHardeningT<MeasBHMask>;
constexpr uint64_t newMask = UINT64_MAX;

std::vector<double> filled(size_t n, double v) { return std::vector<double>(n, v); }

} // namespace

TEST(MdBeamHardening, OneMaskIsAFlatFieldOverItsMedian)
{
    BH bh(3, 2);
    std::vector<double> mask = filled(6, 100);
    mask[2] = 50;
    mask[4] = 0;
    ASSERT_EQ(bh.replaceMask(newMask, mask, 0, 1), 0);
    std::vector<double> frame = filled(6, 10);
    ASSERT_EQ(bh.filterData(frame, 0), 0); // the frame's time plays no part
    EXPECT_EQ(frame, (std::vector<double>{10, 10, 20, 10, 0, 10}));
    EXPECT_DOUBLE_EQ(bh.masks[0]->median, 100);
    EXPECT_FALSE(bh.masks[0]->prepared);
    EXPECT_EQ(bh.masks[0]->data, mask);
}

TEST(MdBeamHardening, SeveralMasksGiveThicknessFromLogRates)
{
    // One pixel; masks of thickness 0 and 2 at count rates e^-1 and e^-3 (time 2 s).
    BH bh(1, 1);
    std::vector<double> thin{2 * std::exp(-1.0)}, thick{2 * std::exp(-3.0)};
    ASSERT_EQ(bh.replaceMask(newMask, thin, 0, 2), 0);
    ASSERT_EQ(bh.replaceMask(newMask, thick, 2, 2), 0);
    struct Case {
        double rateLog;
        double thickness;
    } cases[] = {{-2, 1}, {-1, 0}, {0, -1}, {-4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rateLog);
        std::vector<double> frame{4 * std::exp(c.rateLog)};
        ASSERT_EQ(bh.filterData(frame, 4), 0);
        EXPECT_NEAR(frame[0], c.thickness, 1e-12);
    }
    EXPECT_TRUE(bh.masks[0]->prepared && bh.masks[1]->prepared);
    EXPECT_NEAR(bh.masks[1]->data[0], -3, 1e-12);
    // The measured values stay beside the logarithms.
    EXPECT_EQ(bh.masks[1]->measured, thick);

    BH two(2, 1);
    std::vector<double> a{1, 1}, b{1, 1};
    two.replaceMask(newMask, a, 0, 1);
    two.replaceMask(newMask, b, 1, 1);
    std::vector<double> sample{0, -5};
    ASSERT_EQ(two.filterData(sample, 1), 0);
    EXPECT_EQ(sample, (std::vector<double>{0, 0})); // no counts: 0
    std::vector<double> counted{3, 3};
    ASSERT_EQ(two.filterData(counted, 1), 0);
    EXPECT_EQ(counted, (std::vector<double>{0, 0})); // masks of the same rate: 0
}

TEST(MdBeamHardening, ThreeMasksChooseTheBracketingPairInListOrder)
{
    // Log rates -1, -2, -4 at thicknesses 0, 1, 3.
    BH bh(1, 1);
    for (auto [log, t] : {std::pair{-1.0, 0.0}, {-2.0, 1.0}, {-4.0, 3.0}}) {
        std::vector<double> v{std::exp(log)};
        bh.replaceMask(newMask, v, t, 1);
    }
    struct Case {
        double rateLog;
        double thickness;
    } cases[] = {{-1.5, 0.5}, {-3, 2}, {-2, 1}, {-6, 5}, {0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rateLog);
        std::vector<double> frame{std::exp(c.rateLog)};
        ASSERT_EQ(bh.filterData(frame, 1), 0);
        EXPECT_NEAR(frame[0], c.thickness, 1e-12);
    }
}

TEST(MdBeamHardening, RefusalsLeaveTheFrameAsItWas)
{
    const std::vector<double> original{1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<void(BH&)> setUp;
        double frameTime;
        size_t frameSize;
    } cases[] = {
        {"no masks", [](BH&) {}, 1, 4},
        {"only empty slots", [](BH& bh) { bh.addMask(nullptr); bh.addMask(new MeasBHMask()); }, 1, 4},
        {"frame time 0 with two masks",
         [](BH& bh) {
             std::vector<double> m = filled(4, 5);
             bh.replaceMask(newMask, m, 0, 1);
             bh.replaceMask(newMask, m, 1, 1);
         },
         0, 4},
        {"a mask of time 0 among two",
         [](BH& bh) {
             std::vector<double> m = filled(4, 5);
             bh.replaceMask(newMask, m, 0, 1);
             bh.replaceMask(newMask, m, 1, 0);
         },
         1, 4},
        {"frame shorter than the masks",
         [](BH& bh) {
             std::vector<double> m = filled(4, 5);
             bh.replaceMask(newMask, m, 0, 1);
         },
         1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BH bh(2, 2);
        c.setUp(bh);
        std::vector<double> frame(original.begin(), original.begin() + ptrdiff_t(c.frameSize));
        const std::vector<double> before = frame;
        EXPECT_EQ(bh.filterData(frame, c.frameTime), -1);
        EXPECT_EQ(frame, before);
    }
}

TEST(MdBeamHardening, AllZeroFramesAndMasksGiveZeros)
{
    BH one(2, 2);
    std::vector<double> zeros = filled(4, 0);
    one.replaceMask(newMask, zeros, 0, 1);
    std::vector<double> frame = filled(4, 7);
    ASSERT_EQ(one.filterData(frame, 1), 0);
    EXPECT_EQ(frame, zeros);

    BH two(2, 2);
    std::vector<double> m1 = filled(4, 9), m2 = filled(4, 3);
    two.replaceMask(newMask, m1, 0, 1);
    two.replaceMask(newMask, m2, 1, 1);
    std::vector<double> dark = filled(4, 0);
    ASSERT_EQ(two.filterData(dark, 1), 0);
    EXPECT_EQ(dark, zeros);
}

TEST(MdBeamHardening, AnEmptySlotBesideOneMaskUsesTheFlatField)
{
    BH bh(2, 1);
    bh.addMask(nullptr); // a table row not measured yet
    std::vector<double> mask{4, 8};
    ASSERT_EQ(bh.replaceMask(newMask, mask, 1, 0), 0); // time 0 does not matter for one mask
    std::vector<double> frame{4, 4};
    ASSERT_EQ(bh.filterData(frame, 0), 0);
    EXPECT_EQ(frame, (std::vector<double>{4, 2})); // median of {4, 8} is 4
    // Measuring the empty row fills that slot.
    std::vector<double> second{2, 2};
    ASSERT_EQ(bh.replaceMask(0, second, 2, 1), 0);
    ASSERT_NE(bh.masks[0], nullptr);
    EXPECT_EQ(bh.masks[0]->data, second);
    EXPECT_EQ(bh.replaceMask(2, second, 0, 1), -1);
    EXPECT_EQ(bh.masks.size(), 2u);
}

TEST(MdBeamHardening, WrongLengthDataMakeAMaskWithoutData)
{
    BH bh(2, 2);
    std::vector<double> shortData{1, 2, 3};
    ASSERT_EQ(bh.replaceMask(newMask, shortData, 1.5, 2), 0);
    ASSERT_EQ(bh.masks.size(), 1u);
    EXPECT_FALSE(bh.masks[0]->hasData());
    EXPECT_DOUBLE_EQ(bh.masks[0]->thickness, 1.5);
    std::vector<double> frame = filled(4, 3);
    EXPECT_EQ(bh.filterData(frame, 1), -1);

    // Beside a real mask it takes no part: the flat field of that mask is used.
    std::vector<double> real = filled(4, 6);
    bh.replaceMask(newMask, real, 0, 1);
    ASSERT_EQ(bh.filterData(frame, 1), 0);
    EXPECT_EQ(frame, filled(4, 3));
    // Data of the wrong length for a mask with data keep its values.
    std::vector<double> longer(5, 1);
    ASSERT_EQ(bh.replaceMask(1, longer, 4, 3), 0);
    EXPECT_EQ(bh.masks[1]->data, real);
    EXPECT_DOUBLE_EQ(bh.masks[1]->acqTime, 3);
}

// A mask converted for the thickness correction, then left alone by the removal of the other
// one, corrects as a flat field of its measured values, and a new time converts the measured
// values again, never the logarithms.
TEST(MdBeamHardening, MasksAreNeverConvertedTwice)
{
    BH bh(2, 1);
    std::vector<double> thin{std::exp(-1.0), std::exp(-1.0)}, thick{4, 8};
    bh.replaceMask(newMask, thin, 0, 1);
    bh.replaceMask(newMask, thick, 2, 1);
    std::vector<double> frame{1, 1};
    ASSERT_EQ(bh.filterData(frame, 1), 0);
    ASSERT_TRUE(bh.masks[1]->prepared);

    bh.removeMask(0);
    bh.removeMask(7); // beyond the list: nothing
    ASSERT_EQ(bh.masks.size(), 1u);
    std::vector<double> flat{4, 4};
    ASSERT_EQ(bh.filterData(flat, 1), 0);
    EXPECT_EQ(flat, (std::vector<double>{4, 2}));
    EXPECT_EQ(bh.masks[0]->data, thick);

    // Back to two masks, and a new time for the thick one: its logarithms come from the
    // measured counts and that time.
    std::vector<double> again{std::exp(-1.0), std::exp(-1.0)};
    bh.replaceMask(newMask, again, 0, 1);
    ASSERT_EQ(bh.filterData(flat, 1), 0);
    std::vector<double> none;
    ASSERT_EQ(bh.replaceMask(0, none, 2, 2), 0);
    std::vector<double> probe{1, 1};
    ASSERT_EQ(bh.filterData(probe, 1), 0);
    EXPECT_NEAR(bh.masks[0]->data[0], std::log(4.0 / 2), 1e-12);
    EXPECT_NEAR(bh.masks[0]->data[1], std::log(8.0 / 2), 1e-12);
    EXPECT_EQ(bh.masks[0]->measured, thick);

    bh.clearMasks();
    EXPECT_TRUE(bh.masks.empty());
}

TEST(MdBeamHardening, TorbenMedian)
{
    struct Case {
        std::vector<double> values;
        double median;
    } cases[] = {
        {{1, 2, 3, 4}, 2}, {{5}, 5}, {{3, 1, 2}, 2}, {{}, 0}, {{7, 7, 7}, 7}, {{100, 100, 50, 100}, 100},
        {{-3, 9, 0, 2, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        const std::vector<double> before = c.values;
        EXPECT_DOUBLE_EQ(getMedianTorben(c.values, 1.0, 0.0), c.median);
        EXPECT_EQ(c.values, before);
    }
    // Values that compare unordered end the search.
    const std::vector<double> odd{NAN, 1, NAN, 3};
    (void)getMedianTorben(odd, 1.0, 0.0);
}
