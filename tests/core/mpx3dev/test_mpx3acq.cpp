// Acquisitions of the Medipix3 core device over the simulated hardware: threshold
// sub-frames of read and integral frames, masking, metadata, the checks that refuse an
// acquisition, test-pulse series with the column register and the search of the test-pulse
// references, and the digital test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dacs/mpx3dacs.h"
#include "mpx3rig.h"
#include "zv/IMetaData.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

namespace {

using mpx3test::Rig;

// Starts from a zeroed record, so a field not set here is 0. The split functions take this record
// directly, which lets the split tests run without a device. In the cases below disc changes the
// result only at 24 bits, where it selects odd or even threshold names.
zv::_mpx3Config cfg(uint8_t counter, bool colour, uint8_t depth = ZV_MPX3_CNTD_12B, bool disc = false)
{
    zv::_mpx3Config c{};
    c.depth = depth;
    c.counter = counter;
    c.colorMode = colour ? 1 : 0;
    c.discCsmSpm = disc ? 1 : 0;
    return c;
}

// Names come back in list order, so comparing the result with a vector checks the number, the
// names and the order of the sub-frames at once.
std::vector<std::string> subNames(zv::IMpxFrame* frame)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    std::vector<std::string> names;
    for (zv::IMpxFrame* sub : list.vect())
        names.push_back(sub->frameName());
    return names;
}

// The index is not checked here; most callers first compare the sub-frame names or count on a
// non-zero return code of the split.
zv::IMpxFrame* sub(zv::IMpxFrame* frame, uint32_t index)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    return list.get(index);
}

// Pixel (x, y) of a w-wide test frame: low counter x + w * y, high counter 100 + the same.
uint32_t pixelValue(uint32_t x, uint32_t y, uint32_t w) { return ((100 + x + w * y) << 16) | (x + w * y); }

// The caller destroys the frame. The two halves of a pixel differ by 100 and pixels differ from
// each other, so a swapped counter or a shifted pixel shows up as a wrong number.
zv::IMpxFrame* testFrame(zv::DataMgr& mgr, uint32_t w, uint32_t h)
{
    zv::IMpxFrame* f = mgr.createFrame(w, h, ZV_FRAMETYPE_U32);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            f->dataU32()[y * w + x] = pixelValue(x, y, w);
    // A value that a double holds exactly, so the time a sub-frame takes over from its parent can
    // be compared without rounding.
    f->setAcqTime(0.25);
    return f;
}

// Checks which pixel of a block and which counter feed each threshold. Pixel (1, 1) gives THL0 and
// THL1, (1, 0) gives THL2 and THL3, (0, 1) gives THL4 and THL5, and (0, 0) gives THL6 and THL7,
// with the low counter in the even name and the high one in the odd name.
TEST(Mpx3Split, CountersAndColourBlocksGoToTheirSubFrames)
{
    // For each sub-frame, the pixel of the 2 x 2 block (dx, dy) and the counter it shows.
    struct Source {
        uint32_t dx, dy;
        bool high;
    };
    // The two digits are dx and dy, the letter is the half of the word: b10h is the pixel with dx
    // 1 and dy 0, upper 16 bits.
    const Source b11l{1, 1, false}, b11h{1, 1, true}, b10l{1, 0, false}, b10h{1, 0, true}, b01l{0, 1, false},
        b01h{0, 1, true}, b00l{0, 0, false}, b00h{0, 0, true};
    // names and sources run in parallel: entry k of one belongs to entry k of the other. A single
    // 12-bit counter is expected in the low half even when it is the high counter. At 24 bits
    // there are four sub-frames whatever the counter setting, they show the low 16 bits, and the
    // discriminator decides between even and odd names.
    struct Case {
        const char* what;
        zv::_mpx3Config config;
        std::vector<std::string> names;
        std::vector<Source> sources;
    } cases[] = {
        {"colour, low, 12 bits", cfg(ZV_MPX3_CNT_LOW, true), {"THL0", "THL2", "THL4", "THL6"}, {b11l, b10l, b01l, b00l}},
        {"colour, high, 12 bits", cfg(ZV_MPX3_CNT_HIGH, true), {"THL1", "THL3", "THL5", "THL7"}, {b11l, b10l, b01l, b00l}},
        {"colour, both, 12 bits",
         cfg(ZV_MPX3_CNT_BOTH, true),
         {"THL0", "THL1", "THL2", "THL3", "THL4", "THL5", "THL6", "THL7"},
         {b11l, b11h, b10l, b10h, b01l, b01h, b00l, b00h}},
        {"colour, both, 24 bits, SPM discriminator", cfg(ZV_MPX3_CNT_BOTH, true, ZV_MPX3_CNTD_24B, false),
         {"THL0", "THL2", "THL4", "THL6"}, {b11l, b10l, b01l, b00l}},
        {"colour, both, 24 bits, CSM discriminator", cfg(ZV_MPX3_CNT_BOTH, true, ZV_MPX3_CNTD_24B, true),
         {"THL1", "THL3", "THL5", "THL7"}, {b11l, b10l, b01l, b00l}},
        {"colour, low, 24 bits, CSM discriminator", cfg(ZV_MPX3_CNT_LOW, true, ZV_MPX3_CNTD_24B, true),
         {"THL1", "THL3", "THL5", "THL7"}, {b11l, b10l, b01l, b00l}},
    };
    zv::DataMgr mgr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 18 blocks a row: runs of eight blocks and a remainder.
        const uint32_t w = 36, h = 4;
        zv::IMpxFrame* f = testFrame(mgr, w, h);
        ASSERT_EQ(zv::mpx3SplitFrame32(f, c.config), 0);
        // Must hold before the loop below, which indexes the sub-frames by the number of expected
        // names.
        ASSERT_EQ(subNames(f), c.names);
        for (uint32_t k = 0; k < c.names.size(); ++k) {
            zv::IMpxFrame* s = sub(f, k);
            ASSERT_EQ(s->width(), w / 2);
            ASSERT_EQ(s->height(), h / 2);
            ASSERT_EQ(s->frameType(), ZV_FRAMETYPE_I16);
            EXPECT_DOUBLE_EQ(s->acqTime(), 0.25);
            for (uint32_t r = 0; r < h / 2; ++r)
                for (uint32_t col = 0; col < w / 2; ++col) {
                    const Source& src = c.sources[k];
                    // Example for THL1 with both counters: source (1, 1, high), col 2, r 1 is
                    // pixel (5, 3) of the frame. Its low half is 5 + 36 * 3 = 113 and its high
                    // half 213, so 213 is expected at index 1 * 18 + 2 = 20 of the sub-frame.
                    uint32_t v = pixelValue(2 * col + src.dx, 2 * r + src.dy, w);
                    int16_t expected = static_cast<int16_t>(src.high ? v >> 16 : v & 0xFFFF);
                    ASSERT_EQ(s->dataI16()[r * (w / 2) + col], expected) << k << " " << col << "," << r;
                }
        }
        f->destroy();
    }
}

// Without colour the sub-frames keep the size of the frame, and each pixel is parted into its low
// half for THL0 and its high half for THL1.
TEST(Mpx3Split, BothCountersWithoutColourSplitEveryPixel)
{
    zv::DataMgr mgr;
    zv::IMpxFrame* f = mgr.createFrame(3, 1, ZV_FRAMETYPE_U32);
    // The first word tells the halves apart (2 low, 3 high). The other two fill one half and clear
    // the other: 0xFFFF must arrive as -1 in a signed 16-bit pixel, so the bits are kept rather
    // than clamped to 32767, and nothing may leak into the neighbouring half.
    uint32_t values[3] = {0x00030002, 0xFFFF0000, 0x0000FFFF};
    std::memcpy(f->dataU32(), values, sizeof(values));
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_BOTH, false)), 0);
    ASSERT_EQ(subNames(f), (std::vector<std::string>{"THL0", "THL1"}));
    EXPECT_EQ(sub(f, 0)->dataI16()[0], 2);
    EXPECT_EQ(sub(f, 1)->dataI16()[0], 3);
    EXPECT_EQ(sub(f, 1)->dataI16()[1], -1);
    EXPECT_EQ(sub(f, 0)->dataI16()[2], -1);
    f->destroy();

    // Runs of eight pixels and a remainder, every pixel different.
    f = testFrame(mgr, 19, 2);
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_BOTH, false)), 0);
    // Pixel i holds i in its low half and 100 + i in its high half, since the frame is numbered
    // row by row. For i = 20 the coordinates are (1, 1), giving 20 and 120. Both rows are walked,
    // so a row width that is no multiple of eight is covered too.
    for (uint32_t i = 0; i < 38; ++i) {
        ASSERT_EQ(sub(f, 0)->dataI16()[i], static_cast<int16_t>(pixelValue(i % 19, i / 19, 19) & 0xFFFF)) << i;
        ASSERT_EQ(sub(f, 1)->dataI16()[i], static_cast<int16_t>(pixelValue(i % 19, i / 19, 19) >> 16)) << i;
    }
    // One counter and no colour: nothing to split, the sub-frames stay.
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_LOW, false)), 0);
    EXPECT_EQ(f->subFrameCount(), 2u);
    f->destroy();
}

// A caller may hold on to a sub-frame, or have renamed it, while the parent is split again. As
// long as the number of sub-frames stays the same, the objects and their names must survive and
// just the pixels are refreshed.
TEST(Mpx3Split, SplittingAgainReusesTheSubFrames)
{
    zv::DataMgr mgr;
    zv::IMpxFrame* f = testFrame(mgr, 4, 4);
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_LOW, true)), 0);
    zv::IMpxFrame* first = sub(f, 0);
    first->setFrameName("renamed");
    // Pixel (1, 1) is the source of the first sub-frame. The write puts 77 in the low half and 0
    // in the high half; the split by the high counter must still give 77, because a single counter
    // sits in the low half of the word.
    f->dataU32()[1 * 4 + 1] = 77;
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_HIGH, true)), 0);
    // Compares the pointers: four sub-frames before and four after, so the same object is filled
    // again.
    EXPECT_EQ(sub(f, 0), first);
    EXPECT_EQ(first->frameName(), "renamed");
    EXPECT_EQ(first->dataI16()[0], 77);
    // Another number of sub-frames makes them afresh.
    ASSERT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_BOTH, true)), 0);
    EXPECT_EQ(f->subFrameCount(), 8u);
    f->destroy();
}

// A colour split needs an even width and an even height. The sizes cover an odd width, an odd
// height, both odd, and frames one pixel wide or high.
TEST(Mpx3Split, ColourFramesWithoutWholeBlocksAreRefused)
{
    struct Case {
        uint32_t w, h;
    } cases[] = {{3, 4}, {4, 3}, {1, 1}, {4, 1}, {1, 6}, {5, 5}};
    Rig r;
    // adjustReadFrame gets no record and goes by the configuration of the device, so the device
    // has to be in a colour mode for the second refusal below.
    ASSERT_EQ(r.dev->setOperationMode(3), 0);
    for (const Case& c : cases) {
        zv::IMpxFrame* f = testFrame(r.mgr, c.w, c.h);
        // A sub-frame put there beforehand shows that the size is checked before the old
        // sub-frames are dropped: a refused split has to leave the list as it was.
        f->addSubFrame("mine");
        EXPECT_EQ(zv::mpx3SplitFrame32(f, cfg(ZV_MPX3_CNT_LOW, true)), -1005) << c.w << "x" << c.h;
        EXPECT_EQ(subNames(f), std::vector<std::string>{"mine"});
        EXPECT_EQ(r.dev->adjustReadFrame(f), -1005);
        EXPECT_EQ(r.dev->lastError(), "Cannot split a colour frame of " + std::to_string(c.w) + " x " +
                                          std::to_string(c.h) + " pixels into 2 x 2 pixel blocks.");
        f->destroy();
    }
    // The wrong pixel type for a form is refused as well.
    zv::IMpxFrame* wrong = r.mgr.createFrame(4, 4, ZV_FRAMETYPE_I16);
    // The 32-bit form wants U32 pixels and the 64-bit form U64 pixels, so an I16 frame fits
    // neither.
    EXPECT_EQ(zv::mpx3SplitFrame32(wrong, cfg(ZV_MPX3_CNT_BOTH, false)), -1005);
    EXPECT_EQ(zv::mpx3SplitFrame64(wrong, cfg(ZV_MPX3_CNT_BOTH, false)), -1005);
    // The device, unlike the split functions, passes over a frame of this pixel type: it reports
    // success and makes no sub-frames.
    EXPECT_EQ(r.dev->adjustReadFrame(wrong), 0);
    EXPECT_EQ(wrong->subFrameCount(), 0u);
    wrong->destroy();
}

TEST(Mpx3Integral, TwoCountersSumInSixtyFourBits)
{
    // With two counters each 16-bit half is summed in its own 32 bits: lows 1 + 3 = 4 and highs 1
    // + 2 = 3 give 0x0000000300000004. In the second case the low sum 0xFFFF + 0xFFFF + 3 =
    // 0x20001 outgrows 16 bits and must not carry into the high counter. With one counter the same
    // words are added whole, 0x00010001 + 0x00020003 = 0x00030004.
    struct Case {
        const char* what;
        int mode;
        std::vector<uint32_t> frames;
        uint64_t sum;
    } cases[] = {
        {"both counters", 1, {0x00010001, 0x00020003}, 0x0000000300000004ull},
        {"low counter wraps within its half", 1, {0x0000FFFF, 0x0000FFFF, 0x00000003}, 0x0000000000020001ull},
        {"one counter: plain sum", 0, {0x00010001, 0x00020003}, 0x00030004ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        zv::IMpxFrame* integral = nullptr;
        for (uint32_t value : c.frames) {
            zv::IMpxFrame* f = r.mgr.createFrame(2, 2, ZV_FRAMETYPE_U32);
            for (int i = 0; i < 4; ++i)
                f->dataU32()[i] = value;
            f->setAcqTime(0.5);
            if (!integral) {
                // The first frame serves as the pattern for the integral here and is then added
                // like the others, so the pixels have to be zeroed in between.
                integral = r.dev->createIntegralFrame(f);
                ASSERT_NE(integral, nullptr);
                ASSERT_EQ(integral->frameType(), ZV_FRAMETYPE_U64);
                integral->fillWithZeros();
            }
            ASSERT_EQ(r.dev->addToIntegralFrame(integral, f), 0);
            f->destroy();
        }
        EXPECT_EQ(integral->dataU64()[3], c.sum);
        // Each addition also adds the acquisition time, and the new integral must start at zero
        // time: three frames of 0.5 s give 1.5 s, not 2.
        EXPECT_DOUBLE_EQ(integral->acqTime(), 0.5 * c.frames.size());
        // The 64-bit integral is split again into its 32-bit halves, so the sub-frames are U32
        // here and not I16 as for a read frame. A one-counter integral gets none.
        if (c.mode == 1) {
            ASSERT_EQ(subNames(integral), (std::vector<std::string>{"THL0", "THL1"}));
            EXPECT_EQ(sub(integral, 0)->frameType(), ZV_FRAMETYPE_U32);
            EXPECT_EQ(sub(integral, 0)->dataU32()[3], static_cast<uint32_t>(c.sum));
            EXPECT_EQ(sub(integral, 1)->dataU32()[3], static_cast<uint32_t>(c.sum >> 32));
        } else {
            EXPECT_EQ(integral->subFrameCount(), 0u);
        }
        integral->destroy();
    }
}

// Each 32-bit half of a two-counter integral stops at its largest value: neither wraps, nor
// spills into the other.
TEST(Mpx3Integral, CounterHalvesSaturate)
{
    // In the first case each half would reach 0xFFFFFFF0 + 0x20, past 32 bits, and stays at
    // 0xFFFFFFFF. In the next two one half is full while the other still counts, 1 + 2 = 3. The
    // last lands on the limit without passing it: 0xFFFF0000 + 0xFFFF = 0xFFFFFFFF.
    const struct {
        const char* what;
        uint64_t before;
        uint32_t frame;
        uint64_t after;
    } cases[] = {
        {"both halves pass their largest value", 0xFFFFFFF0FFFFFFF0ull, 0x00200020u, 0xFFFFFFFFFFFFFFFFull},
        {"the low half full, the high one adds", 0x00000001FFFFFFFFull, 0x00020005u, 0x00000003FFFFFFFFull},
        {"the high half full, the low one adds", 0xFFFFFFFF00000001ull, 0xFFFF0002u, 0xFFFFFFFF00000003ull},
        {"exactly to the largest value", 0xFFFF0000FFFF0000ull, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& c : cases) {
        uint64_t sum = c.before;
        // Works on bare arrays with a pixel count, here one pixel, so neither a frame nor a device
        // is needed.
        zv::mpx3AddCounters(&sum, &c.frame, 1);
        EXPECT_EQ(sum, c.after) << c.what;
    }
}

// In two-counter mode a frame must match the integral in size and have U32 pixels. One frame
// breaks the first rule, the other the second, and both are refused with the same code.
TEST(Mpx3Integral, FramesOfAnotherKindAreNotAddedAsCounters)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(1), 0);
    zv::IMpxFrame* integral = r.mgr.createFrame(2, 2, ZV_FRAMETYPE_U64);
    integral->fillWithZeros();
    zv::IMpxFrame* small = r.mgr.createFrame(1, 2, ZV_FRAMETYPE_U32);
    zv::IMpxFrame* signedFrame = r.mgr.createFrame(2, 2, ZV_FRAMETYPE_I16);
    EXPECT_EQ(r.dev->addToIntegralFrame(integral, small), -1005);
    EXPECT_EQ(r.dev->addToIntegralFrame(integral, signedFrame), -1005);
    // The refusal has to come before any pixel is added, so the integral still holds the zeros it
    // was filled with.
    EXPECT_EQ(integral->dataU64()[0], 0u);
    small->destroy();
    signedFrame->destroy();
    integral->destroy();
}

// Runs the same sum as the direct test of the integral, but through a whole acquisition of two
// frames that the simulated hardware hands out from its queue.
TEST(Mpx3Acq, IntegralAcquisitionOfTwoCounters)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(1), 0);
    r.hw.deliverFrames = true;
    // One chip has 256 x 256 = 65536 pixels, and a queued frame holds one word for each.
    r.hw.queuedFrames.push_back(std::vector<uint32_t>(65536, 0x00010001));
    r.hw.queuedFrames.push_back(std::vector<uint32_t>(65536, 0x00020003));
    ASSERT_EQ(r.dev->doSimpleIntegralAcquisition(2, 0.01, 0, nullptr), 0);
    // The call takes a reference for the caller, which is given back by decRefCount at the end.
    zv::IMpxFrame* f = r.dev->lastAcqFrameRefInc();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameType(), ZV_FRAMETYPE_U64);
    EXPECT_EQ(f->dataU64()[1000], 0x0000000300000004ull);
    EXPECT_EQ(subNames(f), (std::vector<std::string>{"THL0", "THL1"}));
    f->decRefCount();
}

TEST(Mpx3Acq, ReadFramesAreMaskedSplitAndDescribed)
{
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(1), 0);
    // The mask has to be set before the acquisition, as it is applied while the read frame is
    // processed.
    r.dev->pixCfg()->mask(7, true);
    r.hw.deliverFrames = true;
    r.hw.queuedFrames.push_back(std::vector<uint32_t>(65536, 0x00030002));
    ASSERT_EQ(r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
    ASSERT_EQ(r.dev->acqFrameCount(), 1u);
    zv::IMpxFrame* f = r.dev->acqFrameRefInc(0);
    ASSERT_NE(f, nullptr);
    // An index past the last frame gives null, and then there is no reference to give back.
    EXPECT_EQ(r.dev->acqFrameRefInc(1), nullptr);
    ASSERT_EQ(subNames(f), (std::vector<std::string>{"THL0", "THL1"}));
    // Pixel 6 is the unmasked neighbour of pixel 7: it must keep 2 and 3, which shows that the
    // mask hits one pixel only.
    EXPECT_EQ(sub(f, 0)->dataI16()[6], 2);
    EXPECT_EQ(sub(f, 1)->dataI16()[6], 3);
    EXPECT_EQ(f->dataU32()[7], 0u);
    // The parent must be masked before it is split. Sub-frames hold their own 16-bit pixels, so
    // zeroing the parent afterwards would leave 3 here.
    EXPECT_EQ(sub(f, 1)->dataI16()[7], 0);

    // The length of bytes is the size requested for the item: one byte for the first four, four
    // bytes for the flags.
    struct Item {
        const char* name;
        std::vector<uint8_t> bytes;
    } items[] = {{"Operation mode", {1}}, {"Gain", {3}}, {"Counter", {2}}, {"Depth", {2}},
                 {"CSM", {0, 0, 0, 0}},   {"Color", {0, 0, 0, 0}}, {"CRW", {0, 0, 0, 0}}};
    for (const Item& item : items) {
        // Prefilled with a value that no item uses, so a call that reports success without writing
        // is noticed.
        std::vector<uint8_t> got(item.bytes.size(), 0xAA);
        ASSERT_EQ(f->metaDataRaw(item.name, got.data(), got.size()), 0) << item.name;
        EXPECT_EQ(got, item.bytes) << item.name;
    }
    // The DACs are stored as 16-bit values, 27 for the one chip, hence the two bytes per entry in
    // the size passed below.
    std::vector<uint16_t> dacs(27);
    ASSERT_EQ(f->metaDataRaw("DACs", dacs.data(), dacs.size() * 2), 0);
    EXPECT_EQ(dacs[ZV_MPX3_TP_REF], 120);
    // No threshold was calibrated on this device, so there is no energy to describe and the item
    // has to be absent rather than zero.
    EXPECT_FALSE(f->hasMetaData("Threshold0"));
    f->decRefCount();
}

// A threshold energy is written to the frame only if that threshold is calibrated on all chips;
// one uncalibrated chip is enough to leave the item out.
TEST(Mpx3Acq, CalibratedThresholdsAreDescribedInKev)
{
    // E -> DAC: 100 + 500 / E, so 10 keV is DAC 150 and 20 keV DAC 125, both exact back.
    struct Case {
        const char* what;
        std::vector<int> calibrated; // thresholds calibrated on every chip
        uint32_t chips;
        bool threshold0, threshold1;
    } cases[] = {
        {"both", {0, 1}, 2, true, true},
        {"threshold 0 only", {0}, 1, true, false},
        {"threshold 1 on one of two chips", {1}, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(c.chips);
        ASSERT_EQ(r.dev->setOperationMode(1), 0);
        // With the first and last coefficients zero, the DAC is 100 + 500 / E. Going back, 500 /
        // (150 - 100) = 10 and 500 / (125 - 100) = 20, which is why the energies can be compared
        // exactly.
        double abcd[4] = {0, 100, -500, 0};
        for (int thl : c.calibrated) {
            // In the third case threshold 1 is calibrated on chip 0 of two, so the item must be
            // missing although one chip could give an energy.
            const uint32_t chips = (thl == 1 && !c.threshold1) ? 1 : c.chips;
            for (uint32_t chip = 0; chip < chips; ++chip)
                ASSERT_EQ(r.dev->setThresholdCalibCoeffs(static_cast<int>(chip), thl, r.dev->gain(),
                                                         r.dev->counterDepth(), abcd, 4),
                          0);
        }
        // Setting by energy is expected to succeed for uncalibrated thresholds as well, so it is
        // the calibration and not this call that decides about the metadata.
        ASSERT_EQ(r.dev->setThreshold(-1, 0, 10.0, ZV_THLFLG_ENERGY), 0);
        ASSERT_EQ(r.dev->setThreshold(-1, 1, 20.0, ZV_THLFLG_ENERGY), 0);
        r.hw.deliverFrames = true;
        r.hw.queuedFrames.push_back(std::vector<uint32_t>(65536 * c.chips, 1));
        ASSERT_EQ(r.dev->doSimpleAcquisition(1, 0.01, 0, nullptr), 0);
        zv::IMpxFrame* f = r.dev->lastAcqFrameRefInc();
        ASSERT_NE(f, nullptr);
        struct Item {
            const char* name;
            bool present;
            double keV;
        } items[] = {{"Threshold0", c.threshold0, 10.0}, {"Threshold1", c.threshold1, 20.0}};
        for (const Item& item : items) {
            ASSERT_EQ(f->hasMetaData(item.name), item.present) << item.name;
            if (!item.present)
                continue;
            double keV = 0;
            ASSERT_EQ(f->metaDataRaw(item.name, &keV, sizeof(keV)), 0);
            EXPECT_DOUBLE_EQ(keV, item.keV) << item.name;
        }
        f->decRefCount();
    }
}

// supressMasked works on the pixel type of the frame, so the types are tried one by one. One
// masked pixel out of 65536 leaves the sum at 3 * 65535 = 196605; a write of the wrong width would
// clear a neighbour too or leave part of the value.
TEST(Mpx3Acq, MaskedPixelsZeroedInEveryPixelType)
{
    Rig r;
    r.dev->pixCfg()->mask(300, true);
    for (uint8_t type : {ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE}) {
        zv::IMpxFrame* f = r.mgr.createFrame(256, 256, type);
        f->fillWithValue(3);
        r.dev->supressMasked(f);
        EXPECT_EQ(f->sum(), 3.0 * 65535) << int(type);
        f->destroy();
    }
    // A frame smaller than the configuration is masked only as far as it reaches.
    zv::IMpxFrame* small = r.mgr.createFrame(16, 16, ZV_FRAMETYPE_U32);
    small->fillWithValue(1);
    r.dev->supressMasked(small);
    EXPECT_EQ(small->sum(), 256.0);
    small->destroy();
}

// Calibrates thresholds 0 and 1 (gain super-low, 12 bits) so that DAC 150 reads energy
// -c / 50 keV, and sets both to DAC 150.
void calibrateTwoThresholds(Rig& r, double c0, double c1)
{
    // The DAC is 100 - c / E, so DAC 150 means E = -c / 50: for c = -1000.5 that is 20.01 keV, for
    // -1000.0 it is 20 keV. Both thresholds get the same DAC, and only the coefficients make their
    // energies differ.
    double k0[4] = {0, 100, c0, 0};
    double k1[4] = {0, 100, c1, 0};
    // The gain and depth named here must be those the device is using when the acquisition starts.
    // The assertions leave just this helper when they fail, not the test that called it.
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 0, ZV_MPX3_GAIN_SUPERLOW, ZV_MPX3_CNTD_12B, k0, 4), 0);
    ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 1, ZV_MPX3_GAIN_SUPERLOW, ZV_MPX3_CNTD_12B, k1, 4), 0);
    ASSERT_EQ(r.dev->dacs()->setDac(0, 0, 150), 0);
    ASSERT_EQ(r.dev->dacs()->setDac(1, 0, 150), 0);
}

TEST(Mpx3Acq, ContradictoryConfigurationsAreRefusedBeforeTheStart)
{
    struct Case {
        const char* what;
        std::function<void(Rig&)> setUp;
        uint32_t acqMode;
        const char* message; // null: the acquisition runs
    } cases[] = {
        {"SPM 2CH, 20.004 and 20.0 keV round equal",
         [](Rig& r) {
             r.dev->setOperationMode(1);
             // The energies are 1000.2 / 50 = 20.004 and 20.0 keV. Rounded to hundredths both are
             // 20.00, so threshold 0 does not count as the larger one.
             calibrateTwoThresholds(r, -1000.2, -1000.0);
         },
         0, nullptr},
        {"SPM 2CH, 20.01 over 20.0 keV",
         [](Rig& r) {
             r.dev->setOperationMode(1);
             // 1000.5 / 50 = 20.01 keV still differs from 20.00 after rounding, which makes this
             // the smallest step in hundredths that is refused.
             calibrateTwoThresholds(r, -1000.5, -1000.0);
         },
         0, "Threshold0 (20.010000) cannot be larger than Threshold1 (20.000000) in CSM or SPM 2CH. "},
        {"SPM 1CH does not compare the thresholds",
         [](Rig& r) { calibrateTwoThresholds(r, -1000.5, -1000.0); }, 0, nullptr},
        {"CSM colour, 20.01 over 20.0 keV",
         [](Rig& r) {
             r.dev->setOperationMode(5);
             calibrateTwoThresholds(r, -1000.5, -1000.0);
         },
         0, "Threshold0 (20.010000) cannot be larger than Threshold1 (20.000000) in CSM or SPM 2CH. "},
        {"TDI with continuous read/write", [](Rig& r) { r.dev->setContinuousReadWrite(true); }, ZV_ACQMODE_TDI,
         "TDI mode with continuous measurement is not supported."},
        {"TDI alone", [](Rig&) {}, ZV_ACQMODE_TDI, nullptr},
        {"CSM, super high gain, positive polarity",
         [](Rig& r) {
             r.dev->setOperationMode(2);
             r.dev->setGain(ZV_MPX3_GAIN_SUPERHIGH);
         },
         0, "Measurement in CSM mode with Super High Gain mode is not possible."},
        {"CSM, super high gain, negative polarity",
         [](Rig& r) {
             r.dev->setOperationMode(2);
             r.dev->setGain(ZV_MPX3_GAIN_SUPERHIGH);
             // The same mode and gain as in the case before; the polarity alone lifts the refusal.
             r.dev->setPolarityPositive(-1, false);
         },
         0, nullptr},
        {"CSM colour, super high gain, positive polarity",
         [](Rig& r) {
             // The rule about super high gain holds for plain CSM, mode 2; in the colour mode 5
             // the same gain and polarity are accepted.
             r.dev->setOperationMode(5);
             r.dev->setGain(ZV_MPX3_GAIN_SUPERHIGH);
         },
         0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case, since mode, gain, polarity and calibration would otherwise
        // carry over into the next one.
        Rig r;
        c.setUp(r);
        r.hw.deliverFrames = true;
        // Drops the calls recorded during the set-up, so the counts below belong to the
        // acquisition alone.
        r.hw.clearRecords();
        zv::_MpxAcqParams params{};
        params.type = ZV_ACQTYPE_FRAMES;
        params.count = 1;
        params.time = 0.01;
        params.mode = c.acqMode;
        int rc = r.dev->doAcquisition(&params, nullptr, nullptr);
        if (c.message) {
            EXPECT_EQ(rc, -1005);
            EXPECT_EQ(r.dev->lastError(), c.message);
            // A refusal must come before the hardware is started, not as a failure of a running
            // acquisition.
            EXPECT_EQ(r.hw.countOf("startAcquisition"), 0u);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(r.hw.countOf("startAcquisition"), 1u);
        }
    }
}

TEST(Mpx3Acq, NegativePolarityIsSentInTheConfiguration)
{
    Rig r;
    ASSERT_EQ(r.dev->setPolarityPositive(-1, false), 0);
    EXPECT_EQ(r.sent().polarityPositive, 0);
    EXPECT_FALSE(r.dev->isPolarityPositive(0));
    // The simulated failure has code -7 and text "gone". The device reports its own code -1030 and
    // carries the text of the hardware into its message.
    r.hw.fail("setConfig", -7, "gone");
    EXPECT_EQ(r.dev->setPolarityPositive(-1, true), -1030);
    EXPECT_EQ(r.dev->lastError(), "Setting Polarity failed (gone)");
}

// ---------------------------------------------------------------------------------------
// Test pulses

zv::_Mpx3TpParams tpParams(bool autoCtpr = false)
{
    // Zeroed first, so manualTpBits is false unless a test sets it, and the series puts its own
    // pattern of pulsed pixels in place.
    zv::_Mpx3TpParams tp{};
    tp.count = 10;
    tp.period = 0.0001;
    tp.charge1 = 10.0;
    tp.charge2 = 20.0;
    tp.autoCtpr = autoCtpr;
    // All 32 bytes set selects all 256 columns. With autoCtpr off this register is expected at the
    // chips unchanged; with it on, these bytes must be replaced.
    std::memset(tp.ctpr, 0xFF, sizeof(tp.ctpr));
    return tp;
}

int runTestPulses(Rig& r, uint32_t count, uint32_t spacing, const zv::_Mpx3TpParams& tp)
{
    zv::_MpxAcqParams params{};
    params.type = ZV_ACQTYPE_TESTPULSES;
    params.count = count;
    params.time = 0.01;
    params.spacing = spacing;
    return r.dev->doAcquisition(&params, nullptr, &tp);
}

TEST(Mpx3TestPulses, OneFramePerStepAndTheConfigurationComesBack)
{
    // The number of shots is count * spacing * spacing, as a round goes through each position of a
    // spacing x spacing grid: 3 * 2 * 2 = 12 and 1 * 3 * 3 = 9. Spacing 0 behaves like 1, so 4
    // rounds give 4 shots.
    struct Case {
        uint32_t count, spacing, shots;
    } cases[] = {{3, 2, 12}, {2, 1, 2}, {1, 3, 9}, {4, 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x spacing " + std::to_string(c.spacing));
        Rig r;
        r.hw.testPulseFrameValue = 5;
        // Copied before the series, because each step loads a pixel configuration of its own and
        // the one in the chips has to be the same as this at the end.
        const std::vector<uint8_t> original = r.hw.pixelCfg;
        r.hw.clearRecords();
        zv::_Mpx3TpParams tp = tpParams();
        ASSERT_EQ(runTestPulses(r, c.count, c.spacing, tp), 0);
        EXPECT_EQ(r.hw.countOf("sendTestPulses"), c.shots);
        // The matrix is erased once for each shot, so counts of one step cannot add to the next.
        EXPECT_EQ(r.hw.countOf("eraseMatrix"), c.shots);
        EXPECT_EQ(r.dev->acqFrameCount(), c.shots);
        EXPECT_EQ(r.hw.ctprs.back(), std::vector<uint8_t>(32, 0xFF));
        EXPECT_EQ(r.hw.pixelCfg, original);
        zv::IMpxFrame* last = r.dev->lastAcqFrameRefInc();
        ASSERT_NE(last, nullptr);
        // Pixels outside the last step's group may be masked for that step.
        EXPECT_EQ(last->max(), 5.0);
        last->decRefCount();
    }
}

TEST(Mpx3TestPulses, EachRoundPulsesTheSpacingGroupsInOrder)
{
    Rig r;
    // Keeps a copy of the pixel configuration at each pulse; after the series only the restored
    // one would be left to look at.
    r.hw.recordPixelCfgAtPulses = true;
    r.hw.clearRecords();
    zv::_Mpx3TpParams tp = tpParams();
    ASSERT_EQ(runTestPulses(r, 3, 2, tp), 0);
    ASSERT_EQ(r.hw.pixelCfgAtPulses.size(), 12u);
    for (size_t shot = 0; shot < 12; ++shot) {
        // Group j of a 2 x 2 grid starts at row j / 2, column j % 2; bit 1 of a word (low
        // byte first) is its test bit, clear for a pulsed pixel, which reaches the chips as
        // it is.
        const uint32_t group = static_cast<uint32_t>(shot % 4);
        // Two bytes make a pixel word, low byte first, so the test bit of pixel p is bit 1 of byte
        // 2 * p.
        const std::vector<uint8_t>& words = r.hw.pixelCfgAtPulses[shot];
        uint32_t first = 0;
        // Finds the first pulsed pixel. Shot 6 is group 2, which starts at row 1, column 0, so 256
        // is expected. If no pixel is pulsed the bound stops the scan at 65536, which matches no
        // group.
        while (first < 65536 && (words[2 * first] & 2))
            ++first;
        EXPECT_EQ(first, (group / 2) * 256 + group % 2) << shot;
    }
    // After the series the test bit is set again in each word, so no pixel is left selected for
    // pulses.
    for (size_t i = 0; i < r.hw.pixelCfg.size(); i += 2)
        ASSERT_NE(r.hw.pixelCfg[i] & 2, 0) << i / 2;
}

TEST(Mpx3TestPulses, ColumnRegisterFromTheTestBits)
{
    // Eight columns share a byte, the first in the highest bit: column 9 is byte 1 with 0x80 >> 1
    // = 0x40, and columns 0 and 7 together give 0x81. On two chips, column 265 is column 9 of the
    // second chip and 511 is column 255, the last bit of byte 31.
    struct Case {
        uint32_t chips;
        std::vector<uint32_t> columns;
        std::vector<std::pair<int, uint8_t>> bytes; // the non-zero bytes
    } cases[] = {
        {1, {9}, {{1, 0x40}}},
        {1, {0, 7, 255}, {{0, 0x81}, {31, 0x01}}},
        // Columns of further chips fold onto the chip column, never past the register.
        {2, {265, 511}, {{1, 0x40}, {31, 0x01}}},
        {1, {}, {}},
    };
    for (const Case& c : cases) {
        Rig r(c.chips);
        for (uint32_t col : c.columns)
            ASSERT_EQ(r.dev->pixCfg()->setTestBit(col + 5 * r.dev->pixCfg()->width(), true), 0);
        // The register has 256 / 8 = 32 bytes. The extra byte shows a write past the end, and the
        // fill value shows that bytes without a column are really set to 0.
        uint8_t ctpr[33];
        std::memset(ctpr, 0xEE, sizeof(ctpr));
        r.dev->fillCtprFromPixCfg(ctpr);
        EXPECT_EQ(ctpr[32], 0xEE);
        std::vector<uint8_t> expected(32, 0);
        for (auto [index, value] : c.bytes)
            expected[static_cast<size_t>(index)] = value;
        EXPECT_EQ(std::vector<uint8_t>(ctpr, ctpr + 32), expected);

        zv::_Mpx3TpParams tp = tpParams(true);
        // Without manual test bits the series would put its own pattern in place.
        tp.manualTpBits = true;
        r.hw.clearRecords();
        ASSERT_EQ(runTestPulses(r, 1, 1, tp), 0);
        // One round with spacing 1 is one shot, so the register is sent once, and it must be the
        // one derived from the test bits instead of the 0xFF bytes in tp.
        ASSERT_EQ(r.hw.ctprs.size(), 1u);
        EXPECT_EQ(r.hw.ctprs[0], expected);
    }
}

TEST(Mpx3TestPulses, ReferenceSearchEndsAtTheClosestValue)
{
    struct Case {
        const char* what;
        // The simulated voltage for a DAC, given as the second argument, at the value v, the
        // third.
        std::function<double(uint32_t, uint32_t, int)> model;
        int refA; // final TPRefA
    } cases[] = {
        // 1 mV per step on 0.5 V: TPRef 120 reads 0.62 V, charge 10 asks 0.9404 V -> 440.
        {"linear", [](uint32_t, uint32_t, int v) { return 0.5 + 0.001 * v; }, 440},
        // Every reading far above the target: the lowest value seen is the closest.
        {"out of reach above",
         [](uint32_t, uint32_t dac, int v) { return dac == ZV_MPX3_TP_REF ? 0.0 : 10.0 + 0.001 * v; }, 1},
        // Every reading far below: the highest value seen.
        {"out of reach below",
         [](uint32_t, uint32_t dac, int v) { return dac == ZV_MPX3_TP_REF ? 0.0 : -10.0 + 0.001 * v; }, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.hw.analogModel = c.model;
        zv::_Mpx3TpParams tp = tpParams();
        ASSERT_EQ(r.dev->sendTestPulses(&tp), 0);
        // The value found must be in the chips and in the device's own DAC settings alike, or the
        // next write of all DACs would undo the search.
        EXPECT_EQ(r.hw.dacMemory[0][ZV_MPX3_TP_REFA], c.refA);
        EXPECT_EQ(r.dev->dacs()->dac(ZV_MPX3_TP_REFA, 0), c.refA);
        EXPECT_EQ(r.hw.countOf("sendTestPulses"), 1u);
    }
    Rig r;
    // The target is passed in and overwritten with the reading at the value chosen. 0.9404 V falls
    // between two steps of 1 mV, and the closest reading is 0.5 + 0.001 * 440 = 0.94 V.
    double target = 0.9404;
    ASSERT_EQ(r.dev->findOptimalDAC(ZV_MPX3_TP_REFA, 0, 256, target), 0);
    EXPECT_NEAR(target, 0.94, 1e-12);
}

TEST(Mpx3TestPulses, AFailedReadingEndsTheSeriesAndRestoresTheConfiguration)
{
    // The hardware fails with -6 each time. For the first three operations the device turns it
    // into its own -1030, while for eraseMatrix and setDacs the -6 comes through.
    struct Case {
        const char* op;
        int code;
        const char* message;
    } cases[] = {{"analogValue", -1030, "Test pulse acquisition failed (broken)"},
                 {"senseDac", -1030, "Test pulse acquisition failed (broken)"},
                 {"sendTestPulses", -1030, "Test pulse acquisition failed (broken)"},
                 {"eraseMatrix", -6, "Cannot erase matrix (broken)"},
                 {"setDacs", -6, "Test pulse acquisition failed (broken)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        Rig r;
        const std::vector<uint8_t> original = r.hw.pixelCfg;
        r.hw.fail(c.op, -6, "broken");
        zv::_Mpx3TpParams tp = tpParams();
        EXPECT_EQ(runTestPulses(r, 2, 2, tp), c.code);
        EXPECT_EQ(r.dev->lastError(), c.message);
        // The failed call is recorded as well, so it is taken off in the case where sendTestPulses
        // itself fails. What remains must be 0: no pulse was sent before or after the failure.
        EXPECT_EQ(r.hw.countOf("sendTestPulses") - (std::string(c.op) == "sendTestPulses" ? 1 : 0), 0u);
        EXPECT_EQ(r.dev->acqFrameCount(), 0u);
        // Restoring the pixel configuration is part of the way out of a failed series too, not
        // just of a completed one.
        EXPECT_EQ(r.hw.pixelCfg, original);
    }
}

TEST(Mpx3TestPulses, SimpleTestPulseAcquisitionIsNotSupported)
{
    Rig r;
    EXPECT_EQ(r.dev->doSimpleTestPulseAcquisition(1, 0.1, 1, 1), -1026);
    EXPECT_EQ(r.dev->lastError(), "Not yet supported.");
}

// ---------------------------------------------------------------------------------------
// Digital test

TEST(Mpx3DigitalTest, CountsPixelsWhoseCountersDoNotReadBack)
{
    // Pixel indices run on over the chips: 70000 is pixel 70000 - 65536 = 4464 of the second chip.
    struct Case {
        uint32_t chips;
        std::vector<uint32_t> broken;
    } cases[] = {{1, {}}, {1, {3, 65535}}, {2, {70000}}};
    for (const Case& c : cases) {
        Rig r(c.chips);
        ASSERT_EQ(r.dev->setOperationMode(1), 0);
        const zv::_mpx3Config before = r.sent();
        const std::vector<uint8_t> pixCfg = r.hw.pixelCfg;
        r.hw.brokenPixels.insert(c.broken.begin(), c.broken.end());
        // The mode change above has sent configurations of its own. They are dropped here so that
        // the three counted below are those of the test.
        r.hw.clearRecords();
        unsigned good = 0, bad = 0;
        zv::IMpxFrame* frame = nullptr;
        ASSERT_EQ(r.dev->doDigitalTest(&good, &bad, &frame), 0);
        const uint32_t pixels = 65536 * c.chips;
        EXPECT_EQ(bad, c.broken.size());
        EXPECT_EQ(good, pixels - c.broken.size());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->frameType(), ZV_FRAMETYPE_U32);
        EXPECT_EQ(frame->size(), pixels);
        // The result frame holds 1 for a bad pixel and 0 for a good one, so its sum is the number
        // of bad pixels.
        EXPECT_EQ(frame->sum(), static_cast<double>(c.broken.size()));
        if (c.chips == 1) {
            for (uint32_t p : c.broken)
                EXPECT_EQ(frame->dataU32()[p], 1u);
        }
        // The frame handed out through the pointer carries a reference that the caller gives back.
        frame->decRefCount();
        // Both counters were tested at 12 bits, whole matrix, then the configuration returned.
        ASSERT_EQ(r.hw.configs.size(), 3u);
        EXPECT_EQ(r.hw.configs[0].counter, ZV_MPX3_CNT_LOW);
        EXPECT_EQ(r.hw.configs[1].counter, ZV_MPX3_CNT_HIGH);
        EXPECT_EQ(r.hw.configs[1].depth, ZV_MPX3_CNTD_12B);
        // Compared byte by byte, so a field that the test changed and did not put back is noticed,
        // whichever it is.
        EXPECT_EQ(mpx3test::bytesOf(r.hw.configs[2]), mpx3test::bytesOf(before));
        EXPECT_EQ(r.hw.pixelCfg, pixCfg);
        // The pixel configuration is sent last, after the chip configuration is back.
        EXPECT_EQ(r.hw.calls.back().op, "setPixelCfg");
    }
}

TEST(Mpx3DigitalTest, FailureRestoresTheConfiguration)
{
    struct Case {
        const char* op;
        const char* message;
    } cases[] = {{"writeMatrix", "Could not write matrix: stuck"}, {"readMatrix", "Could not read matrix: stuck"}};
    for (const Case& c : cases) {
        Rig r;
        ASSERT_EQ(r.dev->setOperationMode(2), 0);
        const zv::_mpx3Config before = r.sent();
        r.hw.clearRecords();
        r.hw.fail(c.op, -3, "stuck");
        // Neither 7 is a possible result for a whole matrix test of this kind, so the check below
        // shows that a failure leaves the caller's count unwritten.
        unsigned good = 7, bad = 7;
        EXPECT_EQ(r.dev->doDigitalTest(&good, &bad, nullptr), -1030);
        EXPECT_EQ(r.dev->lastError(), c.message);
        EXPECT_EQ(good, 7u);
        // The records were cleared before the test, so this is a record sent during it. Had
        // nothing been sent, a zeroed record would be compared and the check would fail.
        EXPECT_EQ(mpx3test::bytesOf(r.sent()), mpx3test::bytesOf(before));
        EXPECT_EQ(r.hw.calls.back().op, "setPixelCfg");
    }
    // Without a frame pointer the result frame is released by the test itself.
    Rig r;
    unsigned good = 0;
    // The count of bad pixels and the frame are both optional; the good pixels are still counted,
    // all 65536 of the one chip.
    ASSERT_EQ(r.dev->doDigitalTest(&good, nullptr, nullptr), 0);
    EXPECT_EQ(good, 65536u);
}

} // namespace
