// Pixel masks, raw pixel configurations, bad-pixel matrices of a device and the noisy-pixel
// search through the C API, against the simulated hardware library; each scenario in a
// process of its own. Only the C API is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "capi_child.h"
#include "zv/IZarvo.h"

using capitest::inChild;
using capitest::lastError;
using capitest::Setup;

namespace {

// Exercises the pixel matrix calls of one simulated device with 65536 pixels, mostly by writing a
// matrix and reading it back. Two conventions run through the tests: in a mask 0 means masked and
// 1 active, while in a bad-pixel matrix 1 means bad. Results are compared as lists of pixel
// indexes, found by the helpers below. Tests that need the device start a child with the setup
// that follows; the first test stays in the parent, where the core has not been started.
constexpr uint32_t kPixels = 256 * 256;
const Setup kMpx2{"mpx2", "", false};

std::vector<unsigned char> readMask()
{
    // Filled with 9, which is neither mask value, so a byte the call leaves unwritten is missing
    // from both the masked and the active pixels.
    std::vector<unsigned char> mask(kPixels, 9);
    EXPECT_EQ(zvcGetPixelMaskMatrix(0, mask.data(), kPixels), 0) << lastError();
    return mask;
}

// The indexes come in ascending order, so callers can compare with a sorted list directly.
std::vector<uint32_t> indexesOf(const std::vector<unsigned char>& matrix, unsigned char value)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < matrix.size(); ++i)
        if (matrix[i] == value)
            out.push_back(i);
    return out;
}

} // namespace

TEST(CapiPixels, DeviceFunctionsNeedTheCore)
{
    // This process never starts the core.
    std::vector<unsigned char> m(4);
    // The 4 bytes match no device size, yet the answer is -1: the check for a running core comes
    // before those of index, size and buffer.
    EXPECT_EQ(zvcGetPixelMaskMatrix(0, m.data(), 4), -1);
    EXPECT_EQ(lastError(), "Zarvo has not been initialized yet.");
    EXPECT_EQ(zvcSetPixelMaskMatrix(0, m.data(), 4), -1);
    EXPECT_EQ(zvcSetPixelMatrix(0, m.data(), 4), -1);
    EXPECT_EQ(zvcGetDeviceBadPixelMatrix(0, m.data(), 4), -1);
    EXPECT_EQ(zvcFindNoisyPixels(0, false, nullptr, 4, 10, 50), -1);
    EXPECT_EQ(zvcMeasureMultipleFrames(0, 1, 0.1, 0), -1);
    EXPECT_EQ(zvcGetMeasuredFrameCount(0), -1);
}

TEST(CapiPixels, MaskMatrixSetAndReadBack)
{
    inChild(kMpx2, [] {
        EXPECT_EQ(indexesOf(readMask(), 1).size(), kPixels) << "nothing masked at the start";
        struct Case {
            const char* what;
            std::vector<unsigned char> set;
            std::vector<unsigned char> expected;
        };
        std::vector<unsigned char> alternate(kPixels), ones(kPixels, 1), zeros(kPixels, 0);
        // Alternates 1 and 7; both count as active and must read back as 1, so the original byte
        // is not kept.
        for (uint32_t i = 0; i < kPixels; ++i)
            alternate[i] = i % 2 ? 7 : 1;
        std::vector<unsigned char> two = ones;
        two[5] = two[300] = 0;
        // The order matters: masking everything first makes the next row prove that pixels can be
        // unmasked, and the last row leaves pixels 5 and 300 masked for the bad-pixel check after
        // the loop.
        const Case cases[] = {
            {"all masked", zeros, zeros},
            {"none masked", ones, ones},
            {"any byte but 0 is active", alternate, ones},
            {"two pixels masked", two, two},
        };
        for (const Case& c : cases) {
            ASSERT_EQ(zvcSetPixelMaskMatrix(0, c.set.data(), kPixels), 0) << c.what << lastError();
            EXPECT_EQ(readMask(), c.expected) << c.what;
        }

        // The device's bad pixels are its masked ones.
        std::vector<unsigned char> bad(kPixels, 9);
        ASSERT_EQ(zvcGetDeviceBadPixelMatrix(0, bad.data(), kPixels), 0) << lastError();
        EXPECT_EQ(indexesOf(bad, 1), (std::vector<uint32_t>{5, 300}));
        // Counting the zeros too shows that the remaining 65534 bytes were really written and do
        // not still hold 9.
        EXPECT_EQ(indexesOf(bad, 0).size(), kPixels - 2);
    });
}

TEST(CapiPixels, SizesAndBuffersRefused)
{
    inChild(kMpx2, [] {
        // One byte longer than the device needs, so the row that passes one pixel too many still
        // names memory that exists.
        std::vector<unsigned char> m(kPixels + 1, 1);
        // The callables copy this pointer and not the vector, which therefore has to outlive the
        // loop.
        unsigned char* buffer = m.data();
        struct Case {
            const char* what;
            std::function<int()> call;
            int result;
            const char* error;
        };
        // Sizes one below and one above the pixel count catch a check that tests one direction.
        // Index 1 equals the device count and is thus the first invalid one. Bad sizes and null
        // buffers give -3, a bad index -2.
        const Case cases[] = {
            {"set, one pixel short", [=] { return zvcSetPixelMaskMatrix(0, buffer, kPixels - 1); }, -3,
             "Invalid size of pixel matrix."},
            {"set, one pixel over", [=] { return zvcSetPixelMaskMatrix(0, buffer, kPixels + 1); }, -3,
             "Invalid size of pixel matrix."},
            {"set, null matrix", [] { return zvcSetPixelMaskMatrix(0, nullptr, kPixels); }, -3,
             "maskMatrix cannot be NULL"},
            // The size is checked before the buffer.
            {"get, null and wrong size", [] { return zvcGetPixelMaskMatrix(0, nullptr, 3); }, -3,
             "Invalid size of pixel matrix."},
            {"get, null", [] { return zvcGetPixelMaskMatrix(0, nullptr, kPixels); }, -3, "maskMatrix cannot be 0"},
            {"get, index = count", [=] { return zvcGetPixelMaskMatrix(1, buffer, kPixels); }, -2,
             "Invalid device index."},
            {"bad pixels, one short", [=] { return zvcGetDeviceBadPixelMatrix(0, buffer, kPixels - 1); }, -3,
             "Invalid size of pixel matrix."},
            {"bad pixels, null", [] { return zvcGetDeviceBadPixelMatrix(0, nullptr, kPixels); }, -3,
             "badPixelMatrix cannot be 0"},
            // One byte per pixel on Timepix chips.
            {"raw, pixel count - 1", [=] { return zvcSetPixelMatrix(0, buffer, kPixels - 1); }, -3,
             "Invalid byte size of pixel matrix configuration."},
            {"raw, null", [] { return zvcSetPixelMatrix(0, nullptr, kPixels); }, -3, "pixCfgData cannot be NULL"},
            {"noisy pixels of a Timepix", [] { return zvcFindNoisyPixels(0, true, nullptr, kPixels, 10, 50); }, -6,
             "Tpx3 device not present. Other devs currently not supported."},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.call(), c.result) << c.what;
            EXPECT_EQ(lastError(), c.error) << c.what;
        }
        // None of them masked anything.
        EXPECT_EQ(indexesOf(readMask(), 1).size(), kPixels);
    });
}

TEST(CapiPixels, RawConfigurationWritten)
{
    inChild(kMpx2, [] {
        // Timepix pixel records: bit 0 is the mask bit, 0 for a masked pixel.
        std::vector<unsigned char> raw(kPixels, 0x00);
        ASSERT_EQ(zvcSetPixelMatrix(0, raw.data(), kPixels), 0) << lastError();
        EXPECT_EQ(indexesOf(readMask(), 0).size(), kPixels);
        std::fill(raw.begin(), raw.end(), 0x01);
        ASSERT_EQ(zvcSetPixelMatrix(0, raw.data(), kPixels), 0) << lastError();
        EXPECT_EQ(indexesOf(readMask(), 1).size(), kPixels);
    });
}

TEST(CapiPixels, DeviceAndCorrectionBadPixelsTogether)
{
    inChild(kMpx2, [] {
        std::vector<unsigned char> bad(kPixels, 9);
        // Without any correction mask there is nothing to combine, so the call fails even though
        // the device could supply its own bad pixels.
        EXPECT_EQ(zvcGetDeviceAndBHBadPixelMatrix(0, bad.data(), kPixels), -3);
        EXPECT_EQ(lastError(), "No BH Mask inserted.");

        std::vector<unsigned char> mask(kPixels, 1);
        mask[5] = mask[300] = 0;
        ASSERT_EQ(zvcSetPixelMaskMatrix(0, mask.data(), kPixels), 0) << lastError();
        // Counts falling from the thin to the thick mask everywhere but at pixel 9 and 300.
        std::vector<uint32_t> thin(kPixels, 1000), thick(kPixels, 100);
        thick[9] = 1000;
        thick[300] = 2000;
        ASSERT_EQ(zvcAddBHMask(thin.data(), kPixels, 1.0, 0.0), 0);
        ASSERT_EQ(zvcAddBHMask(thick.data(), kPixels, 1.0, 5.0), 0);
        ASSERT_EQ(zvcGetDeviceAndBHBadPixelMatrix(0, bad.data(), kPixels), 0) << lastError();
        // The union of both sources: 5 from the device alone, 9 from the correction alone, 300
        // from both and listed once.
        EXPECT_EQ(indexesOf(bad, 1), (std::vector<uint32_t>{5, 9, 300}));
        EXPECT_EQ(indexesOf(bad, 0).size(), kPixels - 3);

        // A size the device does not have fails in reading its mask.
        EXPECT_EQ(zvcGetDeviceAndBHBadPixelMatrix(0, bad.data(), kPixels - 1), -3);
        EXPECT_EQ(lastError(), "Invalid size of pixel matrix.");
        EXPECT_EQ(zvcGetDeviceAndBHBadPixelMatrix(3, bad.data(), kPixels), -2);
        EXPECT_EQ(zvcGetDeviceAndBHBadPixelMatrix(0, nullptr, kPixels), -3);

        // Masks of another size than the device's.
        ASSERT_EQ(zvcRemoveBHMask(1), 0);
        ASSERT_EQ(zvcRemoveBHMask(0), 0);
        const uint32_t small[4] = {4, 3, 2, 1};
        // The device accepts the requested size here, but the correction has 4 pixels instead of
        // 65536, so its part of the result cannot be built.
        ASSERT_EQ(zvcAddBHMask(small, 4, 1.0, 0.0), 0);
        EXPECT_EQ(zvcGetDeviceAndBHBadPixelMatrix(0, bad.data(), kPixels), -3);
        EXPECT_EQ(lastError(), "Cannot get bad pixel matrix");
    });
}

TEST(CapiPixels, CallLogLinesOfTheMatrixAndCorrectionFunctions)
{
    // A copy, because the shared setup is constant and the other tests run without the call log.
    capitest::Setup logged = kMpx2;
    logged.callLog = true;
    inChild(logged, [] {
        // Copied into a string while the core runs; the path is still needed after zvcExit.
        const std::string logsDir = zvcGetIZarvo()->logsDir();
        const uint32_t counts[4] = {4, 3, 2, 1};
        double out[4];
        unsigned char matrix[4] = {0, 0, 0, 0};
        std::vector<unsigned char> mask(kPixels, 1);
        // Formats an address as a decimal number, the way the log prints pointers.
        auto p = [](const void* pointer) { return std::to_string(reinterpret_cast<uintptr_t>(pointer)); };
        // Return codes are ignored on purpose of the check: a call is logged whether or not it
        // succeeds. Size 4 does not fit the device and the noisy-pixel search refuses a Timepix,
        // yet both lines are expected.
        zvcAddBHMask(counts, 4, 1.0, 2.5);
        zvcBHMaskCount();
        zvcApplyBHCorrection(counts, 4, 0.5, out);
        zvcGetBHBadPixelMatrix(matrix, 4);
        zvcGetDeviceAndBHBadPixelMatrix(0, matrix, 4);
        zvcInterpolateBadPixels(matrix, out, 2, 2);
        zvcRemoveBHMask(0xFFFFFFFFu);
        zvcGetDeviceBadPixelMatrix(0, mask.data(), kPixels);
        zvcSetPixelMaskMatrix(0, mask.data(), kPixels);
        zvcFindNoisyPixels(0, true, nullptr, kPixels, 10, 50);
        zvcMeasureMultipleFrames(0, 0, 0.25, 3);
        // The log is read after the core has shut down, so lines written up to then are in the
        // file.
        zvcExit();

        std::ifstream in(logsDir + "/log.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The texts are matched letter by letter, including names that differ from the function
        // called, such as zvcGetDeviceBHBadPixelMatrix. The index 0xFFFFFFFF is logged as signed,
        // -1, and floating values carry six decimals.
        const std::string expected[] = {
            "zvcAddBHMask(data=" + p(counts) + ", size=4, frameTime=1.000000, thickness=2.500000)",
            "zvcBHMaskCount()",
            "zvcApplyBHCorrection(inData=" + p(counts) + ", size=4, frameTime=0.500000, outDat=" + p(out) + ")",
            "zvcGetBHBadPixelMatrix(badPixelMatrix=" + p(matrix) + ", size=4)",
            "zvcGetDeviceBHBadPixelMatrix(deviceIndex=0, badPixelMatrix=" + p(matrix) + ", size=4)",
            "zvcInteroplateBadPixels(badPixelsMatrix=" + p(matrix) + ", data=" + p(out) + ", width=2, height=2)",
            "zvcRemoveBHMask(index=-1)",
            "zvcGetDeviceBadPixelMatrix(deviceIndex=0, badPixelMatrix=" + p(mask.data()) + ", size=65536)",
            "zvcSetPixelMaskMatrix(deviceIndex=0, maskMatrix=" + p(mask.data()) + ", size=65536)",
            "zvcFindNoisyPixels(deviceIndex=0, doMaskNoisyPixels=1)",
            "zvcMeasureMultipleFrames(deviceIndex=0, frameCount=0, frameTime=0.250000, trgStg=3)",
        };
        // Each search starts behind the previous match, so the lines must appear in call order. A
        // missing line leaves the position where it was, and the lines after it are still checked.
        size_t from = 0;
        for (const std::string& line : expected) {
            const size_t at = log.find(line, from);
            EXPECT_NE(at, std::string::npos) << line;
            if (at != std::string::npos)
                from = at + line.size();
        }
    });
}
