// The Timepix2 core device with acquired data over the simulated hardware: frames split by
// the operation mode, integral frames, metadata, the energy calibration with clock scaling
// and its matrices in settings stores, test-pulse series with the test-pulse DAC search, and
// the digital test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devices/abctenergy.h"
#include "devices/countedpixels.h"
#include "devices/tpseries.h"
#include "settings/SettingsMem.h"
#include "tpx2rig.h"
#include "zv/IMetaData.h"
#include "zv/IMpxDacs.h"
#include "zv/IMultiMpxFrame.h"

namespace {

using tpx2test::Rig;
using tpx2test::subFrame;
using tpx2test::subFrameNames;

// One chip is 256 x 256 pixels, so 65536 is the length of a chip's word list, of each calibration
// matrix and of its raw pixel configuration. Arrays for several chips are multiples of it, chip
// after chip.
constexpr uint32_t kPixels = 65536;

// A frame whose first pixels hold the given words and every other pixel 0.
std::vector<uint32_t> wordsStartingWith(std::vector<uint32_t> first)
{
    // The padding makes the list exactly one chip long, which is what a single-chip rig is given
    // as a frame. A list longer than kPixels would be cut.
    first.resize(kPixels, 0);
    return first;
}

// T picks the accessor, so it has to match the frame's type at the time of the call. A null frame
// or null data gives an empty vector, so a comparison with a non-empty expectation fails as a
// normal test failure and nothing null is read. The values become doubles so that one expectation
// type serves all frame types. n is not checked against the frame size.
template <typename T>
std::vector<double> firstValues(zv::IMpxFrame* frame, size_t n)
{
    std::vector<double> out;
    if (!frame)
        return out;
    const T* data = nullptr;
    if constexpr (std::is_same_v<T, int16_t>)
        data = frame->dataI16();
    else if constexpr (std::is_same_v<T, uint32_t>)
        data = frame->dataU32();
    else
        data = frame->dataDouble();
    for (size_t i = 0; i < n && data; ++i)
        out.push_back(double(data[i]));
    return out;
}

// Each word packs two quantities, the first in the low bits. In mode 0 the word 5 | 3 << 10 gives
// Energy 5 and Time 3, and 0x0FFFFFFF fills both fields: 1023 in 10 bits and 0x3FFFF in 18. In
// mode 1 the border moves to bit 14, so the same all-ones word gives 0x3FFF twice.
TEST(Tpx2Frames, PixelWordsSplitByTheOperationMode)
{
    struct Case {
        int mode;
        std::vector<uint32_t> words;
        std::vector<std::string> names;
        std::vector<uint8_t> types;
        // The lengths of these lists decide how many leading pixels are compared, one for each
        // word of the case.
        std::vector<double> energy, second;
    };
    // The 18-bit ToA does not fit a 16-bit value, so Time is a 32-bit sub-frame in modes 0 and 8,
    // while the 14-bit and 4-bit second quantities stay 16-bit. Modes 8 to 10 split at the same
    // bits as modes 0 to 2.
    const std::vector<Case> cases = {
        // 10-bit ToT, 18-bit ToA.
        {0, {5u | 3u << 10, 0x0FFFFFFFu, 0x3FFu}, {"Energy", "Time"}, {2, 5}, {5, 1023, 1023}, {3, 0x3FFFF, 0}},
        {8, {7u | 1u << 10}, {"Energy", "Time"}, {2, 5}, {7}, {1}},
        // 14-bit ToT, 14-bit ToA.
        {1, {5u | 3u << 14, 0x0FFFFFFFu}, {"Energy", "Time"}, {2, 2}, {5, 0x3FFF}, {3, 0x3FFF}},
        {9, {5u | 3u << 14}, {"Energy", "Time"}, {2, 2}, {5}, {3}},
        // 10-bit ToT, 4-bit count.
        {2, {0x2FFu, 7u | 4u << 10, 0x3FFFu}, {"Energy", "Counts"}, {2, 2}, {767, 7, 1023}, {0, 4, 15}},
        {10, {9u | 15u << 10}, {"Energy", "Counts"}, {2, 2}, {9}, {15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig r;
        ASSERT_EQ(r.iface()->setOperationMode(c.mode), 0);
        zv::IMpxFrame* frame = r.acquire(wordsStartingWith(c.words));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(subFrameNames(frame), c.names);
        zv::IMpxFrame* energy = subFrame(frame, c.names[0]);
        zv::IMpxFrame* second = subFrame(frame, c.names[1]);
        ASSERT_NE(energy, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(energy->frameType(), c.types[0]);
        EXPECT_EQ(second->frameType(), c.types[1]);
        EXPECT_EQ(energy->width(), 256u);
        EXPECT_EQ(second->height(), 256u);
        EXPECT_EQ(firstValues<int16_t>(energy, c.energy.size()), c.energy);
        // The values must be read through the accessor of the sub-frame's own type, which differs
        // between the modes.
        if (c.types[1] == ZV_FRAMETYPE_U32)
            EXPECT_EQ(firstValues<uint32_t>(second, c.second.size()), c.second);
        else
            EXPECT_EQ(firstValues<int16_t>(second, c.second.size()), c.second);
        // The frame keeps its words.
        EXPECT_EQ(frame->dataU32()[0], c.words[0]);
        frame->destroy();
    }
}

// 12345 has bits set above bit 10: split as in mode 0 it would read 57 and 12. Finding 12345 whole
// in the frame, with no sub-frames, shows that these modes leave the word alone.
TEST(Tpx2Frames, ModesWithOneQuantityAddNoSubFrame)
{
    for (int mode : {3, 4, 5, 6, 7, 11}) {
        SCOPED_TRACE(mode);
        Rig r;
        ASSERT_EQ(r.iface()->setOperationMode(mode), 0);
        zv::IMpxFrame* frame = r.acquire(wordsStartingWith({12345}));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->subFrameCount(), 0u);
        EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
        EXPECT_EQ(frame->dataU32()[0], 12345u);
        frame->destroy();
    }
}

TEST(Tpx2Frames, InterpolationUsesTheMasksOfTheCurrentConfiguration)
{
    // Pixel 300 masked while interpolation is on; then, with it off, 300 unmasked and 600
    // masked: once it is on again only 600 is filled from its neighbours.
    Rig r;
    ASSERT_EQ(r.iface()->setOperationMode(5), 0);
    // The copy belongs to the test. It is changed freely, handed over with setPixCfg in each step
    // and destroyed at the end.
    zv::IMpxPixCfg* cfg = r.iface()->createCopyOfPixCfg();
    ASSERT_NE(cfg, nullptr);
    // All neighbours hold 100, so a pixel filled from them reads 100 however they are weighted.
    // Pixels 300 and 600 are in rows 1 and 2, far apart in columns, so neither is a neighbour of
    // the other, and their own values 7 and 9 show when they were not filled.
    std::vector<uint32_t> words(kPixels, 100);
    words[300] = 7;
    words[600] = 9;
    struct Step {
        bool maskedWhileOn;
        std::vector<uint32_t> masked;
        uint32_t at300, at600;
    };
    // The second step is the delicate one. Its masks arrive while interpolation is off, so a mask
    // list refreshed only while it is on would still hold pixel 300 and give 100 and 9 again,
    // where 7 and 100 are expected.
    const Step steps[] = {{true, {300}, 100, 9}, {false, {600}, 7, 100}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.maskedWhileOn);
        // The same copy is used in both steps, so the mask of the step before has to be cleared
        // first.
        cfg->maskAll(false);
        for (uint32_t pixel : step.masked)
            cfg->mask(pixel, true);
        // The order matters: the switch is set for the step, then the configuration is written
        // under it, and only then is interpolation turned on for the frame.
        ASSERT_EQ(r.iface()->enableInterpolationOfMaskedPixels(step.maskedWhileOn, 0), 0);
        ASSERT_EQ(r.iface()->setPixCfg(cfg), 0);
        ASSERT_EQ(r.iface()->enableInterpolationOfMaskedPixels(true, 0), 0);
        zv::IMpxFrame* frame = r.acquire(words);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->dataU32()[300], step.at300);
        EXPECT_EQ(frame->dataU32()[600], step.at600);
        frame->destroy();
    }
    cfg->destroy();
}

// The metadata is read raw, so each buffer must have the size of the stored item: doubles for the
// clocks and the threshold energy, one byte for the mode, four bytes for the adaptive gain flag
// and 40 bytes for 20 DAC values of 16 bits.
TEST(Tpx2Frames, MetadataCarriesClocksModeAndAdaptiveGain)
{
    Rig r;
    ASSERT_EQ(r.iface()->setTotClock(48.0), 0);
    ASSERT_EQ(r.iface()->setToaDivider(3), 0);
    ASSERT_EQ(r.iface()->setOperationMode(6), 0);
    ASSERT_EQ(r.iface()->setAdaptiveGain(true), 0);
    zv::IMpxFrame* frame = r.acquire(wordsStartingWith({1}));
    ASSERT_NE(frame, nullptr);
    double tot = 0, toa = 0;
    ASSERT_EQ(frame->metaDataRaw("ToT clock", &tot, sizeof(tot)), 0);
    ASSERT_EQ(frame->metaDataRaw("ToA clock", &toa, sizeof(toa)), 0);
    EXPECT_EQ(tot, 48.0);
    // The clock over the divider itself, where toaClock halves per step.
    EXPECT_EQ(toa, 16.0);
    // With divider 3 the two figures differ: the metadata holds 48 / 3 = 16, while toaClock gives
    // 48 halved twice, 12. Code that changes one of them must not bring the other in line with it.
    EXPECT_EQ(r.iface()->toaClock(), 12.0);
    uint8_t mode = 0;
    ASSERT_EQ(frame->metaDataRaw("Operation mode", &mode, 1), 0);
    EXPECT_EQ(mode, 6);
    zv::IMetaData* item = frame->metaData("Operation mode");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::string(item->desc()),
              "Operation mode (0=TOT10_TOA18,1=TOT14_TOA14,2=TOT10_CNT4,3=TOT14,4=TOA10,5=TOA14,6=CNT10,7=CNT14,"
              "8=ITOT10_TOA18,9=ITOT14_TOA14,10=ITOT10_CNT4,11=ITOT14)");
    uint32_t adaptive = 0;
    ASSERT_EQ(frame->metaDataRaw("Adaptive Gain", &adaptive, sizeof(adaptive)), 0);
    EXPECT_EQ(adaptive, 1u);
    std::vector<uint16_t> dacs(20);
    ASSERT_EQ(frame->metaDataRaw("DACs", dacs.data(), 40), 0);
    EXPECT_EQ(dacs[6], 2000);
    // No threshold calibration, no energy threshold.
    EXPECT_FALSE(frame->hasMetaData("Threshold"));
    frame->destroy();

    // Divider 0 cannot be divided by. The metadata item is still written, with the value 0.
    ASSERT_EQ(r.iface()->setToaDivider(0), 0);
    // A calibrated threshold adds its energy: DAC 2000 with A = -10, B = 3000 is 100 keV.
    ASSERT_EQ(r.iface()->setThresholdCalibCoeffs(0, true, -10, 3000, 0, 0), 0);
    frame = r.acquire(wordsStartingWith({1}));
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->metaDataRaw("ToA clock", &toa, sizeof(toa)), 0);
    EXPECT_EQ(toa, 0.0);
    double energy = 0;
    ASSERT_EQ(frame->metaDataRaw("Threshold", &energy, sizeof(energy)), 0);
    // The energy solves DAC = A * E + B, so (2000 - 3000) / -10 = 100.
    EXPECT_DOUBLE_EQ(energy, 100.0);
    frame->destroy();
}

// The words hold (5, 3) and (7, 1) as Energy and Time, so the sums are 12 and 4. Each quantity has
// to be summed in its own sub-frame: added as packed words, a large low field would carry into the
// one above it.
TEST(Tpx2Frames, IntegralFrameSumsEachSubFrame)
{
    Rig r;
    ASSERT_EQ(r.iface()->setOperationMode(0), 0);
    r.hw.queuedFrames.push_back(wordsStartingWith({5u | 3u << 10}));
    r.hw.queuedFrames.push_back(wordsStartingWith({7u | 1u << 10}));
    ASSERT_EQ(r.iface()->doSimpleIntegralAcquisition(2, 0.01, 0, nullptr), 0);
    zv::IMpxFrame* integral = r.iface()->lastAcqFrameRefInc();
    ASSERT_NE(integral, nullptr);
    EXPECT_EQ(subFrameNames(integral), (std::vector<std::string>{"Energy", "Time"}));
    EXPECT_EQ(firstValues<int16_t>(subFrame(integral, "Energy"), 1), std::vector<double>{12});
    EXPECT_EQ(firstValues<uint32_t>(subFrame(integral, "Time"), 1), std::vector<double>{4});
    // The frames themselves are not summed when they have sub-frames.
    EXPECT_EQ(firstValues<uint32_t>(integral, 1), std::vector<double>{0});
    // The acquisition time of the integral is the sum over its frames, 2 x 0.01 s.
    EXPECT_NEAR(integral->acqTime(), 0.02, 1e-9);
    integral->destroy();
}

// ---------------------------------------------------------------------------------------
// Energy calibration

struct Matrices {
    // One value per pixel of a chip for each coefficient of the model ToT = a * E + b - c / (E -
    // t). The constructor makes them uniform, and tests then change single pixels to create
    // special cases.
    std::vector<double> a, b, c, t;
    Matrices(double av, double bv, double cv, double tv) : a(kPixels, av), b(kPixels, bv), c(kPixels, cv), t(kPixels, tv) {}
};

TEST(Tpx2Calibration, EnergySubFrameIsCalibratedWithTheClockRatio)
{
    // The expected energy is 20 * 50 / totClock: 20 at 50 MHz, 10 at 100 and 40 at 25. The
    // matrices hold for a clock of 50, and a faster clock counts more ticks for the same energy.
    struct Case {
        double totClock;
        double expected; // for a ToT value 20 with a = 1, b = c = t = 0
    };
    for (const Case& c : {Case{50.0, 20.0}, Case{100.0, 10.0}, Case{25.0, 40.0}}) {
        SCOPED_TRACE(c.totClock);
        Rig r;
        Matrices m(1, 0, 0, 0);
        // With a = 0 the model cannot be solved by dividing by a. The pixel must come out as 0,
        // not as infinity or NaN.
        m.a[2] = 0.0;     // no calibration for this pixel
        // With a = 1, b = t = 0 and ToT 20 this gives E * E - 20 * E + 1000 = 0, whose
        // discriminant 400 - 4000 is negative. It stays negative for the scaled ToT values 10 and
        // 40 too, so the pixel is 0 at all three clocks.
        m.c[3] = -1000.0; // no real root
        ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
        ASSERT_EQ(r.iface()->useCalibration(true), 0);
        ASSERT_EQ(r.iface()->setTotClock(c.totClock), 0);
        // Pixel 0 is the plain case, pixel 1 was not hit, pixels 2 and 3 have the unusable
        // coefficients, and pixel 4 also carries a Time of 9, which must not leak into its energy.
        zv::IMpxFrame* frame = r.acquire(wordsStartingWith({20, 0, 20, 20, 20u | 9u << 10}));
        ASSERT_NE(frame, nullptr);
        zv::IMpxFrame* energy = subFrame(frame, "Energy");
        ASSERT_NE(energy, nullptr);
        EXPECT_EQ(energy->frameType(), ZV_FRAMETYPE_DOUBLE);
        EXPECT_EQ(firstValues<double>(energy, 5), (std::vector<double>{c.expected, 0, 0, 0, c.expected}));
        // Time stays as measured; the mark goes to the frame itself.
        EXPECT_EQ(firstValues<uint32_t>(subFrame(frame, "Time"), 5), (std::vector<double>{0, 0, 0, 0, 9}));
        EXPECT_TRUE(frame->hasMetaData("Calibrated"));
        frame->destroy();
    }
}

// For ToT 20 the model E + 10 - 100 / (E - 5) = 20 becomes E * E - 15 * E - 50 = 0, with
// discriminant 225 + 200 = 425. The larger root, about 17.81, is the energy; the other is
// negative. No clock is set here, so the numbers rely on the rig's default clock giving the ratio
// 1.
TEST(Tpx2Calibration, RootOfTheFullModel)
{
    Rig r;
    Matrices m(1, 10, 100, 5);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
    ASSERT_EQ(r.iface()->useCalibration(true), 0);
    zv::IMpxFrame* frame = r.acquire(wordsStartingWith({20}));
    ASSERT_NE(frame, nullptr);
    const double e = subFrame(frame, "Energy")->dataDouble()[0];
    EXPECT_NEAR(e, (std::sqrt(425.0) + 15) / 2, 1e-12);
    // Putting the energy back into the model has to return the measured ToT, which checks the root
    // without the closed formula above.
    EXPECT_NEAR(e + 10 - 100 / (e - 5), 20, 1e-9);
    frame->destroy();
}

// In these modes the frame has no Energy sub-frame, so calibrateFrame works on the frame itself
// and turns it into doubles: 30 / 2 = 15. useCalibration is not called, as a direct calibrateFrame
// only needs the matrices.
TEST(Tpx2Calibration, OnlyToTOnlyModesCalibrateTheFrameItself)
{
    struct Case {
        int mode;
        bool calibrated;
    };
    for (const Case& c : {Case{3, true}, Case{11, true}, Case{5, false}, Case{7, false}}) {
        SCOPED_TRACE(c.mode);
        Rig r;
        Matrices m(2, 0, 0, 0);
        ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
        ASSERT_EQ(r.iface()->setOperationMode(c.mode), 0);
        zv::IMpxFrame* frame = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U32);
        frame->dataU32()[0] = 30;
        // The return code is 0 in both cases. A caller learns whether the frame was really
        // calibrated from its type or its "Calibrated" mark, not from the code.
        EXPECT_EQ(r.iface()->calibrateFrame(frame), 0);
        if (c.calibrated) {
            EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
            EXPECT_EQ(frame->dataDouble()[0], 15.0);
            EXPECT_TRUE(frame->hasMetaData("Calibrated"));
        } else {
            EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
            EXPECT_EQ(frame->dataU32()[0], 30u);
            EXPECT_FALSE(frame->hasMetaData("Calibrated"));
        }
        frame->destroy();
    }
}

TEST(Tpx2Calibration, PixelsBeyondTheMatricesKeepTheirValues)
{
    // A frame larger than the device: its pixels past the matrices have no calibration.
    Rig r;
    Matrices m(2, 0, 0, 0);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
    ASSERT_EQ(r.iface()->setOperationMode(11), 0);
    // The frame has twice as many pixels as the matrices have entries. Index 65535 is the last one
    // covered and gives 8 / 2 = 4. Index 65536 and the last pixel keep their 8, although the whole
    // frame has become double, and the matrices must not be read for them.
    zv::IMpxFrame* frame = r.mgr.createFrame(512, 256, ZV_FRAMETYPE_U32);
    frame->dataU32()[kPixels - 1] = 8;
    frame->dataU32()[kPixels] = 8;
    frame->dataU32()[2 * kPixels - 1] = 8;
    ASSERT_EQ(r.iface()->calibrateFrame(frame), 0);
    EXPECT_EQ(frame->dataDouble()[kPixels - 1], 4.0);
    EXPECT_EQ(frame->dataDouble()[kPixels], 8.0);
    EXPECT_EQ(frame->dataDouble()[2 * kPixels - 1], 8.0);
    frame->destroy();
}

TEST(Tpx2Calibration, EveryCountedPixelIsCalibratedWhateverItsPlaceInTheFrame)
{
    // Mode 11 frames are calibrated themselves, from 32-bit words; pixels at the edges of
    // the 64-pixel groups the calibration passes over and in the last group.
    const uint32_t places[] = {0, 1, 15, 16, 31, 32, 63, 64, 127, 4095, 65472, 65534, 65535};
    Rig r;
    Matrices m(2, 0, 0, 0);
    // The coefficient changes from pixel to pixel, so an energy computed with a neighbour's entry
    // shows up. Pixel 65535 has a = 2 and word 60, giving 30. Values run from 1 to 7, never 0.
    for (uint32_t i = 0; i < kPixels; ++i)
        m.a[i] = 1.0 + (i % 7);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
    ASSERT_EQ(r.iface()->setOperationMode(11), 0);
    for (uint8_t type : {uint8_t(ZV_FRAMETYPE_U32), uint8_t(ZV_FRAMETYPE_DOUBLE)}) {
        SCOPED_TRACE(int(type));
        zv::IMpxFrame* frame = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U32);
        for (uint32_t p : places)
            frame->dataU32()[p] = 60 + p % 5;
        // The words are written as 32-bit values first and converted afterwards, so both passes
        // start from the same numbers and differ only in the type that the calibration reads.
        ASSERT_EQ(frame->setFrameType(type), 0);
        if (type == ZV_FRAMETYPE_DOUBLE) {
            // Neither pixel is among the places. A negative zero counts as no hit and keeps its
            // sign, which the signbit check below relies on. The NaN pixel must end up as zero.
            frame->dataDouble()[5] = -0.0;
            frame->dataDouble()[6] = std::nan("");
        }
        ASSERT_EQ(r.iface()->calibrateFrame(frame), 0);
        const double* e = frame->dataDouble();
        // NaN compares unequal to 0, so a NaN left in the frame would raise this count from 13 to
        // 14. The negative zero compares equal and is not counted.
        uint32_t nonZero = 0;
        for (uint32_t i = 0; i < kPixels; ++i)
            nonZero += e[i] != 0.0 ? 1 : 0;
        EXPECT_EQ(nonZero, std::size(places));
        for (uint32_t p : places)
            EXPECT_DOUBLE_EQ(e[p], (60 + p % 5) / (1.0 + p % 7)) << p;
        if (type == ZV_FRAMETYPE_DOUBLE) {
            EXPECT_TRUE(std::signbit(e[5]));
        }
        frame->destroy();
    }
}

TEST(Tpx2Calibration, CountedWordsAreMarkedAtEveryPlace)
{
    // Frame sizes that end inside a group of 64 and words of every bit position.
    for (uint64_t count : {1ull, 63ull, 64ull, 65ull, 200ull, 256ull}) {
        SCOPED_TRACE(count);
        std::vector<uint32_t> words(count, 0);
        // Single-bit words show that a pixel counts as soon as one bit is set, whichever it is.
        // Index 63 sets bit 31, which would look negative if the word were read as signed.
        for (uint64_t i = 0; i < count; i += 3)
            words[i] = 1u << (i % 32);
        zv::CountedBits bits;
        zv::markCounted(words.data(), count, bits);
        // One 64-bit group per 64 words, rounded up: 65 words need 2 groups and 200 need 4. The
        // unused bits of the last group must stay clear, or indexes past the end would be
        // reported.
        ASSERT_EQ(bits.size(), (count + 63) / 64);
        std::vector<uint64_t> seen;
        // The indexes are collected as they come and compared without sorting, so forEachCounted
        // also has to visit them in rising order, each once.
        zv::forEachCounted(bits, [&](uint64_t i) { seen.push_back(i); });
        std::vector<uint64_t> expected;
        for (uint64_t i = 0; i < count; i += 3)
            expected.push_back(i);
        EXPECT_EQ(seen, expected);
    }
}

// The same word 40 gives 40 / 1 on one chip and 40 / 4 = 10 on the other. The test counts values
// instead of looking at positions, so it does not depend on how the chips are laid out in the
// frame.
TEST(Tpx2Calibration, TwoChipsUseEachChipsMatrices)
{
    Rig r(2);
    Matrices first(1, 0, 0, 0), second(4, 0, 0, 0);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, first.a.data(), first.b.data(), first.c.data(), first.t.data()), 0);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(1, second.a.data(), second.b.data(), second.c.data(), second.t.data()), 0);
    ASSERT_EQ(r.iface()->useCalibration(true), 0);
    // Chip-after-chip words: 40 in every pixel of both chips.
    zv::IMpxFrame* frame = r.acquire(std::vector<uint32_t>(2 * kPixels, 40));
    ASSERT_NE(frame, nullptr);
    const double* e = subFrame(frame, "Energy")->dataDouble();
    const uint64_t n = frame->size();
    std::vector<double> seen(e, e + n);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 40.0), kPixels);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 10.0), kPixels);
    frame->destroy();
}

TEST(Tpx2Calibration, QuadFramesCalibrateAlikeInFreshAndReusedArrays)
{
    // Counted pixels on both sides of the chips' edges and at the corners of a quad: the
    // energies of a frame calibrated into a fresh array and of the same frame calibrated into
    // the array a released frame left behind (full of other energies) match to the bit, and
    // every other pixel is +0. On a thread of its own, so that the first frame finds no array
    // kept from earlier tests.
    Rig r(4);
    ASSERT_EQ(r.iface()->setOperationMode(ZV_TPX2_OPM_TOT10_TOA18), 0);
    // At 50 the clock ratio is 1, so the expected energies can be computed from the unscaled ToT.
    ASSERT_EQ(r.iface()->setTotClock(50.0), 0);
    constexpr uint32_t side = 512;
    std::vector<double> a(4 * kPixels), b(4 * kPixels, 2.0), c(4 * kPixels, 30.0), t(4 * kPixels, 1.0);
    // The integer division k / kPixels is the chip number, so the chips have different ranges and
    // the pixels within a chip differ as well. Entry 65541, the sixth pixel of chip 1, gets 1 + 1
    // + 0.25 = 2.25.
    for (uint32_t k = 0; k < 4 * kPixels; ++k)
        a[k] = 1.0 + k / kPixels + (k % 5) * 0.25;
    for (int chip = 0; chip < 4; ++chip) {
        const uint64_t at = uint64_t(chip) * kPixels;
        // Each chip takes its own slice of the long arrays, which are therefore in chip-after-chip
        // order, unlike the frame, which is in image order.
        ASSERT_EQ(r.iface()->setCalibrationDataAbct(chip, &a[at], &b[at], &c[at], &t[at]), 0);
    }
    std::vector<uint32_t> sparse(side * side, 0);
    // Used for both rows and columns: 255 and 256 face each other across the border between chips,
    // 63 | 64 and 447 | 448 are borders of 64-pixel groups, and 0 and 511 are the sides of the
    // quad.
    const uint32_t edges[] = {0, 1, 63, 64, 254, 255, 256, 257, 447, 448, 510, 511};
    for (uint32_t y : edges)
        for (uint32_t x : edges)
            sparse[y * side + x] = (1 + (x * 7 + y) % 1000) | (x + y) << 10;
    const std::vector<uint32_t> dense(side * side, 500u | 3u << 10);

    // The table gives, for each position in the image, the index of that pixel in chip-after-chip
    // order. It is what ties a frame pixel to its coefficients, so the expectation below is built
    // through it.
    const unsigned* map = r.dev->multiChipLayout()->indexTable();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(r.dev->multiChipLayout()->indexTableSize(), uint64_t(side) * side);
    std::vector<double> expected(side * side, 0.0);
    for (uint32_t i = 0; i < side * side; ++i)
        if (const uint32_t tot = sparse[i] & 0x3FF) {
            const unsigned k = map[i];
            expected[i] = zv::abctEnergy(double(tot), a[k], b[k], c[k], t[k]);
        }

    // The thread is joined in the same statement, so what the lambda captures by reference
    // outlives it. An ASSERT that fails inside only leaves the lambda, and the join still takes
    // place.
    std::thread([&] {
        // The Energy sub-frame's values after calibrating a frame of the words.
        auto energies = [&](const std::vector<uint32_t>& words) {
            zv::IMpxFrame* frame = r.mgr.createFrame(side, side, ZV_FRAMETYPE_U32);
            std::memcpy(frame->dataU32(), words.data(), words.size() * sizeof(uint32_t));
            std::vector<double> out;
            // The sub-frames must exist before the calibration, which works on Energy in this
            // mode. If either call fails the result stays empty, and the size checks of the
            // callers report it.
            if (r.dev->createSubFrames(frame) == 0 && r.iface()->calibrateFrame(frame) == 0) {
                zv::IMpxFrame* energy = subFrame(frame, "Energy");
                if (energy && energy->frameType() == ZV_FRAMETYPE_DOUBLE && energy->size() == words.size())
                    out.assign(energy->dataDouble(), energy->dataDouble() + words.size());
            }
            // The values were copied out before this. Releasing the frame is also what leaves its
            // array behind for the next call to take up.
            frame->destroy();
            return out;
        };
        const std::vector<double> fresh = energies(sparse);
        ASSERT_EQ(fresh.size(), expected.size());
        uint32_t counted = 0;
        for (uint32_t i = 0; i < side * side; ++i) {
            if (expected[i] != 0.0) {
                ++counted;
                EXPECT_DOUBLE_EQ(fresh[i], expected[i]) << i;
            } else {
                EXPECT_TRUE(fresh[i] == 0.0 && !std::signbit(fresh[i])) << i;
            }
        }
        // 12 x 12 edge pixels. The count also proves that none of their expected energies is 0,
        // which would have sent the pixel into the other branch.
        EXPECT_EQ(counted, std::size(edges) * std::size(edges));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // The dense frame has a hit in each pixel, so the array it leaves is full of nonzero
            // energies. A reused array that is not cleared between the hits would show them in the
            // sparse frame that follows.
            EXPECT_EQ(energies(dense).size(), dense.size());
            const std::vector<double> reused = energies(sparse);
            ASSERT_EQ(reused.size(), fresh.size());
            // A comparison of bytes, because == would treat -0.0 and +0.0 as equal. The second
            // round repeats it with an array that has already been reused.
            EXPECT_EQ(std::memcmp(reused.data(), fresh.data(), fresh.size() * sizeof(double)), 0);
        }
    }).join();
}

TEST(Tpx2Calibration, RefusalsLeaveEverythingAsItWas)
{
    Rig r;
    // Even switching calibration off is refused while no matrices are loaded.
    EXPECT_EQ(r.iface()->useCalibration(false), -1005);
    EXPECT_EQ(r.lastError(), "No calibration loaded.");
    EXPECT_FALSE(r.iface()->isUsingCalibration());

    // Without matrices a frame is refused before it is touched.
    ASSERT_EQ(r.iface()->setOperationMode(11), 0);
    zv::IMpxFrame* frame = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U32);
    frame->dataU32()[0] = 9;
    EXPECT_EQ(r.iface()->calibrateFrame(frame), -1026);
    EXPECT_EQ(r.lastError(), "Cannot calibrate frame, no calibration matrices set.");
    EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(frame->dataU32()[0], 9u);
    frame->destroy();

    Matrices m(1, 0, 0, 0);
    struct Case {
        int chip;
        bool nullInput;
        const char* message;
    };
    // Each refusal must come before anything is stored, as hasCalibration is checked after every
    // case. The chip index is tested at both ends: 1 is just past the only chip and -1 is below
    // the first.
    const Case cases[] = {{0, true, "Calibration matrixes cannot be NULL."},
                          {1, false, "Invalid chip index (1, chipCount: 1)"},
                          {-1, false, "Invalid chip index (-1, chipCount: 1)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(r.iface()->setCalibrationDataAbct(c.chip, m.a.data(), c.nullInput ? nullptr : m.b.data(),
                                                    m.c.data(), m.t.data()),
                  -1005);
        EXPECT_EQ(r.lastError(), c.message);
        EXPECT_FALSE(r.iface()->hasCalibration());
    }
    std::vector<double> out(kPixels);
    EXPECT_EQ(r.iface()->calibrationDataAbct(0, out.data(), out.data(), out.data(), out.data()), -1005);
    EXPECT_EQ(r.lastError(), "No calibration loaded.");
    // Nothing is loaded here either, yet the message is the one about NULL: the pointers are
    // checked before the loaded state.
    EXPECT_EQ(r.iface()->calibrationDataAbct(0, out.data(), nullptr, out.data(), out.data()), -1005);
    EXPECT_EQ(r.lastError(), "Calibration matrices cannot be NULL.");
}

// A store that refuses the calibration matrices' items.
class RefusingStore : public zv::SettingsMem {
public:
    RefusingStore() : zv::SettingsMem("") {}
    // Only keys that begin with "calib" are refused. All others reach the real store, so a failing
    // save is due to the matrices and not to an earlier item.
    int32_t setBuffer(const char* section, const char* key, const void* data, uint64_t size) override
    {
        if (std::string(key).rfind("calib", 0) == 0)
            return -1012;
        return zv::SettingsMem::setBuffer(section, key, data, size);
    }
};

TEST(Tpx2Calibration, MatricesInSettingsRoundTripAndRefusals)
{
    Rig a(2);
    Matrices m(1.5, 2, 3, 4);
    // One entry that differs from the rest makes a shifted or reordered matrix visible after the
    // round trip.
    m.a[7] = 9.25;
    // Only chip 1 gets matrices. Chip 0 is saved along with it and comes back as zeros, as checked
    // after the load. With a = 0 its pixels count as not calibrated.
    ASSERT_EQ(a.iface()->setCalibrationDataAbct(1, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
    ASSERT_EQ(a.iface()->useCalibration(true), 0);
    zv::SettingsMem mem("");
    ASSERT_EQ(a.dev->saveConfigToSettings(&mem), 0);
    EXPECT_TRUE(mem.itemExists("T2C0", "caliba"));
    EXPECT_TRUE(mem.itemExists("T2C1", "calibt"));

    Rig b(2);
    ASSERT_EQ(b.dev->loadConfigFromSettings(&mem), 0);
    // The switch set by useCalibration travels with the settings, not just the matrices.
    EXPECT_TRUE(b.iface()->isUsingCalibration());
    std::vector<double> ra(kPixels), rb(kPixels), rc(kPixels), rt(kPixels);
    ASSERT_EQ(b.iface()->calibrationDataAbct(1, ra.data(), rb.data(), rc.data(), rt.data()), 0);
    EXPECT_EQ(ra, m.a);
    EXPECT_EQ(rt, m.t);
    ASSERT_EQ(b.iface()->calibrationDataAbct(0, ra.data(), rb.data(), rc.data(), rt.data()), 0);
    EXPECT_EQ(ra, std::vector<double>(kPixels, 0.0));

    // A store that refuses the items makes the save fail.
    RefusingStore refusing;
    // The store's own code is passed on unchanged, while the error text names the matrices.
    EXPECT_EQ(a.dev->saveConfigToSettings(&refusing), -1012);
    EXPECT_EQ(a.lastError().rfind("Cannot save calibration matrices", 0), 0u) << a.lastError();

    // Without "caliba" in the first chip's section the matrices stay as they were.
    zv::SettingsMem noCalib("");
    Rig plain(2);
    ASSERT_EQ(plain.dev->saveConfigToSettings(&noCalib), 0);
    // The store was saved by a device without calibration. Loading it into a calibrated device
    // therefore does not act as a removal of the matrices.
    ASSERT_EQ(b.dev->loadConfigFromSettings(&noCalib), 0);
    EXPECT_TRUE(b.iface()->hasCalibration());

    // A shortened item is refused and leaves no matrices half filled.
    std::vector<double> half(kPixels / 2, 1.0);
    // Only one matrix of the second chip is cut in half. The first chip's items are intact, but
    // the load must still end with no calibration at all instead of keeping a part of it.
    ASSERT_EQ(mem.setBuffer("T2C1", "calibc", half.data(), half.size() * sizeof(double)), 0);
    Rig c(2);
    c.dev->loadConfigFromSettings(&mem);
    EXPECT_FALSE(c.iface()->hasCalibration());
    EXPECT_NE(c.lastError().find("Cannot load calibration matrices"), std::string::npos) << c.lastError();
}

// ---------------------------------------------------------------------------------------
// Test pulses

// The values the TpFine DAC (index 16) of chip 0 was written with, in order.
std::vector<int> tpFineWrites(const Rig& r)
{
    std::vector<int> out;
    // A recorded write holds the chip, the DAC index and the value, in this order.
    for (const auto& w : r.dacWrites())
        if (w[0] == 0 && w[1] == 16)
            out.push_back(w[2]);
    return out;
}

// The search starts at 1023, which reads 1.023 V, and moves down while the reading is above 0.5 V
// and up while it is below: 512, 257, 384, 447, 478, 493, 500. The last steps of 3 and 1 move away
// again, so the search has to remember the closest value and write it once more at the end.
TEST(Tpx2TestPulses, HeightIsFoundByHalvingSteps)
{
    // The simulated sense output gives 1 mV per DAC step; 0.5 V is TpFine 500.
    Rig r;
    // Drops the DAC writes recorded so far, so that the first one found below is the start of the
    // search.
    r.hw.clearRecords();
    ASSERT_EQ(r.iface()->sendTestPulses(10, 1e-4, 0.5, false), 0);
    const std::vector<int> writes = tpFineWrites(r);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front(), 1023);
    std::vector<int> steps;
    for (size_t i = 1; i < writes.size(); ++i)
        steps.push_back(std::abs(writes[i] - writes[i - 1]));
    // 511 ... 1, then back to the closest value seen.
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 9),
              (std::vector<int>{511, 255, 127, 63, 31, 15, 7, 3, 1}));
    EXPECT_EQ(r.hw.dacMemory[0][16], 500);
    EXPECT_EQ(r.iface()->dacs()->dac(16, 0), 500);
    // TpCoarse went to 0 on the chip; the set keeps its own value.
    EXPECT_EQ(r.hw.dacMemory[0][15], 0);
    EXPECT_EQ(r.iface()->dacs()->dac(15, 0), 14);
    ASSERT_EQ(r.hw.callsOf("sendTestPulses").size(), 1u);
    // The pulse count and the time are passed through as given, and the false flag arrives as 0.
    EXPECT_EQ(r.hw.callsOf("sendTestPulses")[0].args, (std::vector<double>{10, 1e-4, 0}));
}

TEST(Tpx2TestPulses, SearchStopsAtTheDacTopWithoutError)
{
    Rig r;
    double target = 5.0; // beyond what 1023 steps give
    // The target is also an output: on success it is replaced by the reading at the chosen DAC
    // value. An unreachable target is not an error, so the caller has to compare the two.
    ASSERT_EQ(r.dev->findOptimalDAC(16, 0, 1023, &target), 0);
    EXPECT_EQ(r.hw.dacMemory[0][16], 1023);
    EXPECT_DOUBLE_EQ(target, 1.023);

    // Far below anything reachable: the closest reading seen wins, not DAC 0 by default.
    r.hw.analogModel = [&](uint32_t, uint32_t) { return 2.0 + r.hw.dacMemory[0][16] * 0.001; };
    target = 0.0;
    ASSERT_EQ(r.dev->findOptimalDAC(16, 0, 1023, &target), 0);
    // Each reading is above the target, so each step goes down: 511 + 255 + 127 + 63 + 31 + 15 + 7
    // + 3 + 1 = 1013, and 1023 - 1013 = 10 is the lowest value the steps can reach. The result is
    // the reading there, 2.0 + 0.010.
    EXPECT_EQ(r.hw.dacMemory[0][16], 10);
    EXPECT_DOUBLE_EQ(target, 2.010);
}

TEST(Tpx2TestPulses, WriteOrReadFailureEndsTheSearchWithItsCode)
{
    struct Case {
        const char* op;
        size_t passes;
        int code;
    };
    // The first write, a write in the middle of the search, and a reading.
    const Case cases[] = {{"setDac", 0, -7}, {"setDac", 3, -7}, {"analogValue", 2, -1030}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.passes));
        Rig r;
        r.hw.failAfter(c.op, c.passes, -7, "bus error");
        double target = 0.5;
        EXPECT_EQ(r.dev->findOptimalDAC(16, 0, 1023, &target), c.code);
        // After a failure the target keeps the requested value, so it cannot be mistaken for a
        // reading.
        EXPECT_EQ(target, 0.5);
        // Sending pulses then fails before any pulse.
        r.hw.clearRecords();
        // sendTestPulses answers -1030 whichever call failed. The code of the search is only found
        // in the text after "rc=".
        EXPECT_EQ(r.iface()->sendTestPulses(5, 1e-4, 0.5, true), -1030);
        EXPECT_EQ(r.lastError().rfind("Could not send test pulses (rc=", 0), 0u) << r.lastError();
        EXPECT_TRUE(r.hw.callsOf("sendTestPulses").empty());
    }
}

// A spacing of n means n * n steps per count, and the index runs from 0 to n * n - 1 within each
// count. Spacings 0 and 1 both give a single step with index 0. A failure ends the series with the
// step's code, while an abort ends it with 0.
TEST(Tpx2TestPulses, SeriesStepOrderEndsAtAFailureOrAnAbort)
{
    struct Case {
        uint32_t count, spacing;
        int failAt;  // step number that fails (-1: none)
        int abortAt; // step number after which an abort is asked (-1: none)
        std::vector<uint32_t> indexes; // spacing index at each step
        int result;
        uint32_t indexAfter;
    };
    // The final index tells how the series ended. It advances only after a successful step: a
    // failure at step 5 leaves it at 1, the index of that step, while an abort asked during step 3
    // is seen after the advance and leaves 4. With a single step per count it stays 0.
    const std::vector<Case> cases = {
        {3, 1, -1, -1, {0, 0, 0}, 0, 0},
        {2, 0, -1, -1, {0, 0}, 0, 0},
        {2, 2, -1, -1, {0, 1, 2, 3, 0, 1, 2, 3}, 0, 4},
        {2, 2, 5, -1, {0, 1, 2, 3, 0, 1}, -9, 1},
        {3, 1, 1, -1, {0, 0}, -9, 0},
        {2, 3, -1, 3, {0, 1, 2, 3}, 0, 4},
        {4, 1, -1, 0, {0}, 0, 0},
        {0, 3, -1, -1, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.spacing));
        std::atomic<bool> aborting{false};
        uint32_t index = 0;
        std::vector<uint32_t> seen;
        // The index is passed by reference and the callback reads it through the same variable, so
        // it must already have the step's value when the callback is called.
        const int rc = zv::runTestPulseSeries(c.count, c.spacing, index, aborting, [&]() {
            const int step = int(seen.size());
            seen.push_back(index);
            if (step == c.abortAt)
                aborting = true;
            return step == c.failAt ? -9 : 0;
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(seen, c.indexes);
        EXPECT_EQ(index, c.indexAfter);
    }
}

TEST(Tpx2TestPulses, SeriesGivesOneFramePerStepAndRestoresThePixelConfiguration)
{
    struct Case {
        uint32_t count, spacing, frames;
    };
    // The frame count is count * spacing * spacing: 2 * 3 * 3 = 18 and 1 * 2 * 2 = 4. Spacing 0 is
    // treated as 1, so three counts give 3 frames. The matrix is erased once per frame.
    for (const Case& c : {Case{2, 1, 2}, Case{2, 3, 18}, Case{1, 2, 4}, Case{3, 0, 3}}) {
        SCOPED_TRACE(c.spacing);
        Rig r;
        // A masked pixel makes the configuration differ from the default one, so restoring a
        // default instead of the real one would be noticed.
        r.iface()->pixCfg()->mask(77, true);
        const std::vector<uint8_t> before(r.iface()->pixCfg()->rawConst(), r.iface()->pixCfg()->rawConst() + kPixels);
        r.hw.clearRecords();
        ASSERT_EQ(r.iface()->doSimpleTestPulseAcquisition(c.count, c.spacing, 10, 1e-4, 0.5, true, 0, nullptr), 0);
        EXPECT_EQ(r.iface()->acqFrameCount(), c.frames);
        EXPECT_EQ(r.hw.callsOf("sendTestPulses").size(), c.frames);
        EXPECT_EQ(r.hw.callsOf("eraseMatrix").size(), c.frames);
        EXPECT_EQ(r.hw.callsOf("sendTestPulses")[0].args[2], 1.0);
        // Both copies are checked: the one written to the simulated chip and the one the device
        // object keeps. They must not drift apart after a series has masked pixels for its
        // spacing.
        EXPECT_EQ(r.hw.pixelCfg, before);
        EXPECT_EQ(std::vector<uint8_t>(r.iface()->pixCfg()->rawConst(), r.iface()->pixCfg()->rawConst() + kPixels),
                  before);
    }
}

TEST(Tpx2TestPulses, FailedSeriesStillRestoresThePixelConfiguration)
{
    struct Case {
        const char* op;
        size_t passes;
    };
    for (const Case& c : {Case{"sendTestPulses", 0}, Case{"sendTestPulses", 2}, Case{"eraseMatrix", 1}}) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.passes));
        Rig r;
        const std::vector<uint8_t> before(r.iface()->pixCfg()->rawConst(), r.iface()->pixCfg()->rawConst() + kPixels);
        r.hw.failAfter(c.op, c.passes, -7, "pulser stuck");
        EXPECT_NE(r.iface()->doSimpleTestPulseAcquisition(2, 2, 10, 1e-4, 0.5, false, 0, nullptr), 0);
        // The step that fails adds no frame, so the count equals the number of calls that passed.
        // Without a failure the series would have had 2 * 2 * 2 = 8 steps. The frames taken before
        // it remain available.
        EXPECT_EQ(r.iface()->acqFrameCount(), c.passes);
        EXPECT_EQ(r.hw.pixelCfg, before);
    }
}

// ---------------------------------------------------------------------------------------
// Digital test

TEST(Tpx2DigitalTest, CountsChangedPixelsAndRestoresModeMaskingAndConfiguration)
{
    Rig r;
    ASSERT_EQ(r.iface()->setOperationMode(5), 0);
    // Mode 5 and the masked pixel are settings that the test has to change for its own run, so
    // they show whether it puts them back.
    r.iface()->pixCfg()->mask(3, true);
    const std::vector<uint8_t> real(r.iface()->pixCfg()->rawConst(), r.iface()->pixCfg()->rawConst() + kPixels);
    // One pixel fails in the matrix and another in the configuration. Being different pixels, they
    // must be counted together: 2 failed and 65534 good.
    r.hw.brokenMatrixPixels = {10};
    r.hw.brokenCfgPixels = {20};
    r.hw.clearRecords();
    unsigned ok = 0, failed = 0;
    zv::IMpxFrame* frame = nullptr;
    ASSERT_EQ(r.iface()->doDigitalTest(&ok, &failed, &frame), 0);
    EXPECT_EQ(ok, kPixels - 2);
    EXPECT_EQ(failed, 2u);
    ASSERT_NE(frame, nullptr);
    // The returned frame marks a failed pixel with 1 and a good one with 0, whichever of the two
    // checks it failed. The caller owns the frame and destroys it.
    EXPECT_EQ(frame->dataU32()[10], 1u);
    EXPECT_EQ(frame->dataU32()[20], 1u);
    EXPECT_EQ(frame->dataU32()[11], 0u);
    frame->destroy();
    // The test ran in mode 0 without analog masking, on random words of the documented widths.
    ASSERT_GE(r.hw.configs.size(), 1u);
    EXPECT_EQ(r.hw.configs.front().opm, 0);
    EXPECT_EQ(r.hw.matrix.size(), kPixels);
    // The random fields stop short of all ones: the low 10 bits are at most 1022 and bits 20 to 23
    // at most 14.
    for (uint32_t w : r.hw.matrix) {
        ASSERT_LT(w & 0x3FF, 1023u);
        ASSERT_LT((w >> 20) & 0xF, 15u);
    }
    EXPECT_EQ(r.lastConfig()[1], 5);
    EXPECT_EQ(r.lastConfig()[3], 1);
    EXPECT_EQ(r.iface()->operationMode(), 5);
    EXPECT_EQ(r.hw.pixelCfg, real);
}

TEST(Tpx2DigitalTest, EveryFailureRestoresModeMaskingAndConfiguration)
{
    struct Case {
        const char* op;
        int code;
        const char* message;
    };
    // The codes depend on the step: a failed matrix read gives -1009, the other three -1030. The
    // texts are compared in full, so a change of wording in the device has to be repeated here.
    const Case cases[] = {
        {"setPixelCfg", -1030, "Could not write pixel configuration: chip dead"},
        {"readPixelCfg", -1030, "Could not read pixel configuration: chip dead"},
        {"writeMatrix", -1030, "Could not write matrix: chip dead"},
        {"readMatrix", -1009, "Coud not read matrix: chip dead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        ASSERT_EQ(r.iface()->setOperationMode(7), 0);
        const std::vector<uint8_t> real(r.iface()->pixCfg()->rawConst(), r.iface()->pixCfg()->rawConst() + kPixels);
        // The first pixel-configuration write is the test's own; the restore must go through.
        if (std::string(c.op) == "setPixelCfg")
            r.hw.failAfter(c.op, 0, -2, "chip dead");
        else
            r.hw.fail(c.op, -2, "chip dead");
        zv::IMpxFrame* frame = nullptr;
        unsigned ok = 7;
        int rc = r.iface()->doDigitalTest(&ok, nullptr, &frame);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(frame, nullptr);
        // On failure the outputs stay as the caller set them: the count keeps its 7 and the frame
        // pointer stays null. The second count is passed as null, which the call accepts.
        EXPECT_EQ(ok, 7u);
        if (std::string(c.op) != "setPixelCfg") {
            EXPECT_EQ(r.lastError(), c.message);
            EXPECT_EQ(r.hw.pixelCfg, real);
        }
        EXPECT_EQ(r.lastConfig()[1], 7);
        EXPECT_EQ(r.lastConfig()[3], 1);
        EXPECT_EQ(r.iface()->operationMode(), 7);
    }
}

// ---------------------------------------------------------------------------------------
// Served frames of other data objects

namespace served {

// A multi-frame of 256 x 256 words, one value per frame in its first pixel.
zv::IBinaryMultiMpxFrame* multiFrame(zv::DataMgr& mgr, const std::vector<uint32_t>& firstWords)
{
    zv::IBinaryMultiMpxFrame* multi = mgr.createBinaryMultiFrame();
    const uint64_t frameBytes = uint64_t(kPixels) * sizeof(uint32_t);
    // The buffer has room for at least one frame even when the list is empty. The number of frames
    // held is a separate matter, set below, so an empty multi-frame still has valid memory.
    multi->init(256, 256, ZV_FRAMETYPE_U32, frameBytes * std::max<size_t>(firstWords.size(), 1), 0);
    std::memset(multi->rawData(), 0, multi->bufferSize());
    // Frame f starts f * 262144 bytes into the buffer, and only its first word is written. The
    // rest keeps the zeros of the memset.
    for (size_t f = 0; f < firstWords.size(); ++f)
        std::memcpy(multi->rawData() + f * frameBytes, &firstWords[f], sizeof(uint32_t));
    multi->setFrameCount(firstWords.size());
    return multi;
}

} // namespace served

TEST(Tpx2ServedFrames, FramesOfAMultiFrameAreServedByIndexAndCalibrated)
{
    Rig r;
    Matrices m(4, 0, 0, 0);
    ASSERT_EQ(r.iface()->setCalibrationDataAbct(0, m.a.data(), m.b.data(), m.c.data(), m.t.data()), 0);
    ASSERT_EQ(r.iface()->setOperationMode(11), 0);
    r.hw.queuedFrames.push_back(wordsStartingWith({8}));
    r.hw.queuedData.push_back(served::multiFrame(r.mgr, {20, 40, 60}));
    // The count of 2 is in data objects, not frames: a multi-frame of 3 and a plain frame give 4
    // frames. Indexes run through the objects in order, 0 to 2 in the multi-frame and 3 for the
    // plain frame.
    ASSERT_EQ(r.iface()->doSimpleAcquisition(2, 0.01, 0, nullptr), 0);
    // The multi-frame came first, then the plain frame.
    EXPECT_EQ(r.iface()->acqDataCount(), 2u);
    EXPECT_EQ(r.iface()->acqFrameCount(), 4u);

    struct Case {
        uint32_t index;
        bool calibrated;
        double first;
    };
    // Without calibration in use the views keep their words.
    for (const Case& c : {Case{0, false, 20}, Case{2, false, 60}}) {
        zv::IMpxFrame* frame = r.iface()->acqFrameRefInc(c.index);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
        EXPECT_EQ(frame->dataU32()[0], uint32_t(c.first));
        frame->destroy();
    }
    // The same indexes are asked for again. Frame 0 was served as 20 before and must now be 20 / 4
    // = 5, so the earlier uncalibrated view must not be kept and served again.
    ASSERT_EQ(r.iface()->useCalibration(true), 0);
    for (const Case& c : {Case{0, true, 5}, Case{1, true, 10}, Case{2, true, 15}}) {
        SCOPED_TRACE(c.index);
        zv::IMpxFrame* frame = r.iface()->acqFrameRefInc(c.index);
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->frameType(), ZV_FRAMETYPE_DOUBLE);
        EXPECT_EQ(frame->dataDouble()[0], c.first);
        EXPECT_EQ(frame->device(), r.dev->idev());
        frame->destroy();
    }
    // The plain frame is served itself (read before calibration was switched on).
    zv::IMpxFrame* plain = r.iface()->acqFrameRefInc(3);
    ASSERT_NE(plain, nullptr);
    // Calibrated, this would be 2. Calibration takes place when the plain frame is read out, so
    // switching it on later does not change it.
    EXPECT_EQ(plain->dataU32()[0], 8u);
    plain->destroy();
    // One past the last frame gives null instead of an error that needs handling.
    EXPECT_EQ(r.iface()->acqFrameRefInc(4), nullptr);
}

TEST(Tpx2ServedFrames, FrameCountFollowsEveryObjectAndTheLastOneAsItChanges)
{
    Rig r;
    r.hw.queuedFrames.push_back(wordsStartingWith({8}));
    zv::IBinaryMultiMpxFrame* multi = served::multiFrame(r.mgr, {1, 2, 3});
    r.hw.queuedData.push_back(multi);
    ASSERT_EQ(r.iface()->doSimpleAcquisition(2, 0.01, 0, nullptr), 0);
    // 3 frames from the multi-frame plus the plain one.
    EXPECT_EQ(r.iface()->acqFrameCount(), 4u);

    // Alone, the multi-frame is the last object: its count is read when asked.
    zv::IBinaryMultiMpxFrame* growing = served::multiFrame(r.mgr, {1, 2});
    r.hw.queuedData.push_back(growing);
    ASSERT_EQ(r.iface()->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
    EXPECT_EQ(r.iface()->acqFrameCount(), 2u);
    // The object changes after the measurement has ended. A total fixed when the object arrived
    // would still say 2, so the last object's count has to be asked for on each call.
    growing->setFrameCount(1);
    EXPECT_EQ(r.iface()->acqFrameCount(), 1u);

    // A new measurement counts only its own frames.
    r.hw.queuedFrames.push_back(wordsStartingWith({9}));
    ASSERT_EQ(r.iface()->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
    EXPECT_EQ(r.iface()->acqFrameCount(), 1u);
    r.dev->deleteAcqData();
    EXPECT_EQ(r.iface()->acqFrameCount(), 0u);
}

TEST(Tpx2ServedFrames, LastFrameOfAMultiFrameAndOfAnEmptyOne)
{
    Rig r;
    r.hw.queuedData.push_back(served::multiFrame(r.mgr, {3, 4}));
    ASSERT_EQ(r.iface()->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
    zv::IMpxFrame* last = r.iface()->lastAcqFrameRefInc();
    ASSERT_NE(last, nullptr);
    // The last frame is the last one inside the multi-frame, the word 4, not the first frame of
    // the last object.
    EXPECT_EQ(last->dataU32()[0], 4u);
    last->destroy();

    zv::IBinaryMultiMpxFrame* empty = served::multiFrame(r.mgr, {});
    r.hw.queuedData.push_back(empty);
    ASSERT_EQ(r.iface()->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
    // Taken before the call, so that the comparison shows whether the failed lookup kept a
    // reference. One left behind would keep the empty multi-frame alive for good.
    const uint32_t references = empty->refCount();
    EXPECT_EQ(r.iface()->lastAcqFrameRefInc(), nullptr);
    EXPECT_EQ(empty->refCount(), references);
}

} // namespace
