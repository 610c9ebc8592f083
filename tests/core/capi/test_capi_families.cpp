// Medipix3 and Timepix2 through the C API against the simulated hardware library, each
// scenario in a process of its own: frames measured and their counters or sub-frames copied
// out against what the simulated chips sent (every pixel "frame index + 1", planted noisy
// pixels NOISY), and the refusals of the family copies. Only the C API is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi_child.h"

using capitest::inChild;
using capitest::lastError;

namespace {

constexpr uint32_t kPixels = 256 * 256;
constexpr uint32_t kNoisy = 1000;
constexpr uint32_t kUntouched = 0xDEADBEEF;

size_t countNot(const std::vector<uint32_t>& data, uint32_t value, uint32_t skip = kPixels)
{
    size_t n = 0;
    for (uint32_t i = 0; i < data.size(); ++i)
        n += i != skip && data[i] != value;
    return n;
}

} // namespace

TEST(CapiFamilies, Medipix3Counters)
{
    inChild({"mpx3", "7", false}, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0) << lastError();
        ASSERT_EQ(zvcGetMeasuredFrameCount(0), 2);
        for (uint32_t k = 0; k < 2; ++k) {
            std::vector<uint32_t> first(kPixels, kUntouched), second(kPixels, kUntouched);
            uint32_t size = kPixels;
            ASSERT_EQ(zvcGetMeasuredFrameMpx3(0, k, first.data(), second.data(), &size), 0) << lastError();
            EXPECT_EQ(first[7], kNoisy) << k;
            EXPECT_EQ(countNot(first, k + 1, 7), 0u) << k;
            EXPECT_EQ(countNot(second, kUntouched), 0u) << k;
        }
        std::vector<uint32_t> first(kPixels), second(kPixels);
        uint32_t size = kPixels - 1;
        EXPECT_EQ(zvcGetMeasuredFrameMpx3(0, 0, first.data(), second.data(), &size), -3);
        EXPECT_EQ(size, kPixels);
        EXPECT_EQ(zvcGetMeasuredFrameMpx3(0, 2, first.data(), second.data(), &size), -3);
        EXPECT_EQ(lastError(), "Frame index exeeds the number of measured frames.");
        size = kPixels;
        ASSERT_EQ(zvcMeasureSingleFrameMpx3(0, 0.001, first.data(), second.data(), &size, 0), 0) << lastError();
        EXPECT_EQ(countNot(first, 1, 7), 0u);

        // Two thresholds: the 32-bit words hold both counters, the low one first.
        ASSERT_EQ(zvcSetMedipix3OperationMode(0, ZV_MPX3_OPM_SPM_2CH), 0) << lastError();
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 1, 0.001, 0), 0) << lastError();
        std::fill(first.begin(), first.end(), kUntouched);
        std::fill(second.begin(), second.end(), kUntouched);
        ASSERT_EQ(zvcGetMeasuredFrameMpx3(0, 0, first.data(), second.data(), &size), 0) << lastError();
        EXPECT_EQ(first[7], kNoisy);
        EXPECT_EQ(countNot(first, 1, 7), 0u);
        EXPECT_EQ(countNot(second, 0), 0u);

        // Another family's copy; a noisy-pixel search on a Medipix3 measures nothing.
        EXPECT_EQ(zvcGetMeasuredFrameTpx2(0, 0, first.data(), second.data(), &size), -1000);
        EXPECT_EQ(zvcFindNoisyPixels(0, false, nullptr, kPixels, 10, 50), -6);
        EXPECT_EQ(zvcGetMeasuredFrameCount(0), 1);
    });
}

TEST(CapiFamilies, Timepix2SubFrames)
{
    inChild({"tpx2", "7", false}, [] {
        ASSERT_EQ(zvcMeasureMultipleFrames(0, 2, 0.001, 0), 0) << lastError();
        for (uint32_t k = 0; k < 2; ++k) {
            std::vector<uint32_t> first(kPixels, kUntouched), second(kPixels, kUntouched);
            uint32_t size = kPixels;
            ASSERT_EQ(zvcGetMeasuredFrameTpx2(0, k, first.data(), second.data(), &size), 0) << lastError();
            EXPECT_EQ(first[7], kNoisy) << k;
            EXPECT_EQ(countNot(first, k + 1, 7), 0u) << k;
            EXPECT_EQ(countNot(second, 0), 0u) << k;
        }
        std::vector<double> energy(kPixels);
        std::vector<uint32_t> second(kPixels);
        uint32_t size = kPixels;
        // Calibration is asked for before the frame index.
        EXPECT_EQ(zvcGetMeasuredCalibratedFrameTpx2(0, 9, energy.data(), second.data(), &size), -9);
        EXPECT_EQ(lastError(), "Calibration is not enabled.");
        EXPECT_EQ(zvcMeasureSingleCalibratedFrameTpx2(0, 0.001, energy.data(), second.data(), &size, 0), -9);
        EXPECT_EQ(zvcGetMeasuredFrameMpx3(0, 0, second.data(), second.data(), &size), -1000);
    });
}
