// Copies of frames and sub-frames into the flat buffers of C callers, on frames built by
// hand: the element conversions, the sub-frame layouts of each chip family and the layouts
// that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capi/capi_framecopy.h"
#include "data/mpxframe.h"

using zv::capi::copyCalibratedTpx2Frame;
using zv::capi::copyFrameToU32;
using zv::capi::copyMpx3Frame;
using zv::capi::copyTpx2Frame;
using zv::capi::copyTpx3Frame;

namespace {

// Frames are released through their own destroy() instead of delete. unique_ptr skips the deleter
// for a null pointer, so destroy() is not called on null here.
struct Destroyer {
    void operator()(zv::IMpxFrame* frame) const { frame->destroy(); }
};
using FramePtr = std::unique_ptr<zv::IMpxFrame, Destroyer>;

// Lays the values out as one row, so the width is the pixel count. T has to match the element type
// named by type, because setData gets a byte count computed from sizeof(T). The ASSERT macros need
// a void function, and a failure leaves only this helper while the calling test runs on.
template <typename T>
void fill(zv::IMpxFrame* frame, uint8_t type, const std::vector<T>& values)
{
    ASSERT_EQ(frame->init(static_cast<uint32_t>(values.size()), 1, type), 0);
    ASSERT_EQ(frame->setData(values.data(), values.size() * sizeof(T)), 0);
}

// Returns a value, so it cannot hold ASSERT_EQ itself and leaves the checked steps to fill.
template <typename T>
FramePtr frameOf(uint8_t type, const std::vector<T>& values)
{
    FramePtr frame(new zv::MpxFrame(1));
    fill(frame.get(), type, values);
    return frame;
}

// The pointer from addSubFrame is used without taking ownership; only the parent is held by a
// FramePtr. Call order matters: the tests expect the first sub-frame added to land in the first
// buffer and the next one in the second, even when both carry the same name.
template <typename T>
void addSub(zv::IMpxFrame* frame, const char* name, uint8_t type, const std::vector<T>& values)
{
    fill(frame->addSubFrame(name), type, values);
}

// Fill patterns for output buffers. None of them occurs among the converted values the tests
// expect, so finding one afterwards shows that the element was not written. The double is a
// multiple of one half and therefore exact, which makes comparing it with == reliable.
constexpr uint32_t kUntouched = 0xDEADBEEF;
constexpr uint16_t kUntouched16 = 0xBEEF;
constexpr double kUntouchedD = -12345.5;

} // namespace

TEST(CapiFrameCopy, ConvertsEveryFrameTypeToU32)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        FramePtr frame;
        std::vector<uint32_t> expected;
    };
    // Each result is the low 32 bits of the value taken as a 64-bit integer. For example -1.7
    // truncates to -1, which is 4294967295 unsigned, and 4294967299.2 truncates to 4294967299,
    // which is 2^32 + 3 and leaves 3.
    Case cases[] = {
        {"i16 sign-extended", frameOf<int16_t>(ZV_FRAMETYPE_I16, {-2, 0, 32767, -32768}),
         {4294967294u, 0, 32767, 0xFFFF8000u}},
        {"u32 as is", frameOf<uint32_t>(ZV_FRAMETYPE_U32, {0, 7, 0xFFFFFFFFu}), {0, 7, 0xFFFFFFFFu}},
        {"u64 low bits", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {0x100000005ull, 0xFFFFFFFFFFFFFFFFull, 9}),
         {5, 0xFFFFFFFFu, 9}},
        {"double truncated toward zero", frameOf<double>(ZV_FRAMETYPE_DOUBLE, {-1.7, 3.9, -0.5, 4294967296.0 + 3.2}),
         {4294967295u, 3, 0, 3}},
        // Values a cast could not represent: NaN counts as 0, the rest saturates in 64 bits
        // before the cut (INT64_MAX has all low bits set, INT64_MIN none).
        {"double outside the integers", frameOf<double>(ZV_FRAMETYPE_DOUBLE, {nan, 1e30, -1e30, INFINITY}),
         {0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}},
    };
    for (Case& c : cases) {
        // One element more than the frame has pixels. The copy is given no buffer length, so this
        // extra element reveals a write past the last pixel.
        std::vector<uint32_t> out(c.expected.size() + 1, kUntouched);
        copyFrameToU32(c.frame.get(), out.data());
        std::vector<uint32_t> expected = c.expected;
        expected.push_back(kUntouched);
        EXPECT_EQ(out, expected) << c.what;
    }
}

TEST(CapiFrameCopy, FrameWithoutPixelsCopiesNothing)
{
    // init is never called on this frame, so it has no dimensions or data when it is copied.
    FramePtr cleared(new zv::MpxFrame(1));
    uint32_t out[2] = {kUntouched, kUntouched};
    copyFrameToU32(cleared.get(), out);
    EXPECT_EQ(out[0], kUntouched);
}

TEST(CapiFrameCopy, Timepix3SubFrames)
{
    // ToA of doubles with ToT of 16-bit words; iToT of counts (as doubles) with events.
    FramePtr toaTot = frameOf<uint64_t>(ZV_FRAMETYPE_U64, {0, 0, 0});
    // The main frame holds zeros, so the non-zero values expected below can only come from the
    // sub-frames.
    addSub<double>(toaTot.get(), "ToA", ZV_FRAMETYPE_DOUBLE, {1.5, 2.25, 1e9});
    // The 16-bit words keep their bit pattern: -1 arrives as 0xFFFF.
    addSub<int16_t>(toaTot.get(), "ToT", ZV_FRAMETYPE_I16, {3, -1, 1023});
    std::vector<double> first(3, kUntouchedD);
    std::vector<uint16_t> second(3, kUntouched16);
    std::string error;
    ASSERT_EQ(copyTpx3Frame(toaTot.get(), first.data(), second.data(), &error), 0) << error;
    EXPECT_EQ(first, (std::vector<double>{1.5, 2.25, 1e9}));
    EXPECT_EQ(second, (std::vector<uint16_t>{3, 0xFFFF, 1023}));

    FramePtr eventItot = frameOf<uint64_t>(ZV_FRAMETYPE_U64, {0, 0});
    // The largest 32-bit count shows that the conversion to double is unsigned. A double holds
    // every 32-bit integer exactly, so equality is a fair check.
    addSub<uint32_t>(eventItot.get(), "iToT", ZV_FRAMETYPE_U32, {4000, 4294967295u});
    addSub<int16_t>(eventItot.get(), "Event", ZV_FRAMETYPE_I16, {12, 0});
    // Both buffers are refilled before each call, otherwise values left by the previous copy could
    // pass for new output.
    first.assign(2, kUntouchedD);
    second.assign(2, kUntouched16);
    ASSERT_EQ(copyTpx3Frame(eventItot.get(), first.data(), second.data(), &error), 0) << error;
    EXPECT_EQ(first, (std::vector<double>{4000.0, 4294967295.0}));
    EXPECT_EQ(second, (std::vector<uint16_t>{12, 0}));

    // A single ToA sub-frame leaves the second buffer alone.
    FramePtr toaOnly = frameOf<uint64_t>(ZV_FRAMETYPE_U64, {0, 0});
    addSub<double>(toaOnly.get(), "ToA", ZV_FRAMETYPE_DOUBLE, {7.0, 8.0});
    first.assign(2, kUntouchedD);
    second.assign(2, kUntouched16);
    ASSERT_EQ(copyTpx3Frame(toaOnly.get(), first.data(), second.data(), &error), 0) << error;
    EXPECT_EQ(first, (std::vector<double>{7.0, 8.0}));
    EXPECT_EQ(second, (std::vector<uint16_t>(2, kUntouched16)));
}

TEST(CapiFrameCopy, Timepix3LayoutsRefused)
{
    struct Case {
        const char* what;
        FramePtr frame;
        const char* error;
        // True when the refusal comes only at the second sub-frame, after the first one has
        // already been copied. Callers therefore cannot assume that a failed call left the first
        // buffer as it was.
        bool firstWritten;
    };
    // Case owns its frame and can only be moved. The vector is built with push_back because an
    // initializer list would have to copy the elements. Sub-frames are added through cases.back(),
    // so they must follow their own push_back before the next case is added.
    std::vector<Case> cases;
    // Mode 3 delivers ToT alone, without sub-frames.
    cases.push_back({"no sub-frames", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}),
                     "Unexpected number of subframes (0) for Timepix3", false});
    cases.push_back({"three sub-frames", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}),
                     "Unexpected number of subframes (3) for Timepix3", false});
    for (const char* name : {"ToA", "ToT", "X"})
        addSub<int16_t>(cases.back().frame.get(), name, ZV_FRAMETYPE_I16, {0, 0});
    // ToA left as counter values when its conversion to time is off.
    cases.push_back({"ToA of counts", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}), "Unexpected sub frames type", false});
    addSub<uint32_t>(cases.back().frame.get(), "ToA", ZV_FRAMETYPE_U32, {5, 6});
    // The accepted element type depends on the name: doubles pass for ToA but not for iToT, which
    // has to hold 32-bit counts.
    cases.push_back({"iToT of doubles", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}), "Unexpected sub frames type", false});
    addSub<double>(cases.back().frame.get(), "iToT", ZV_FRAMETYPE_DOUBLE, {5, 6});
    cases.push_back({"second of u32", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}), "Unexpected sub frames type", true});
    addSub<double>(cases.back().frame.get(), "ToA", ZV_FRAMETYPE_DOUBLE, {5, 6});
    addSub<uint32_t>(cases.back().frame.get(), "ToT", ZV_FRAMETYPE_U32, {1, 1});
    // A sub-frame larger than the frame would run past the caller's buffer.
    cases.push_back({"sub-frame larger than the frame", frameOf<uint64_t>(ZV_FRAMETYPE_U64, {1, 2}),
                     "Unexpected sub frame size (3 pixels, frame has 2)", false});
    // Three pixels against two in the frame. The size is checked before anything is copied, so the
    // first buffer keeps its fill pattern.
    addSub<double>(cases.back().frame.get(), "ToA", ZV_FRAMETYPE_DOUBLE, {5, 6, 7});

    for (Case& c : cases) {
        std::vector<double> first(2, kUntouchedD);
        std::vector<uint16_t> second(2, kUntouched16);
        std::string error;
        // EXPECT instead of ASSERT lets the remaining layouts run after one fails, with the case
        // name telling them apart.
        EXPECT_EQ(copyTpx3Frame(c.frame.get(), first.data(), second.data(), &error), -1000) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        const std::vector<double> expectedFirst = c.firstWritten ? std::vector<double>{5, 6} : std::vector<double>(2, kUntouchedD);
        EXPECT_EQ(first, expectedFirst) << c.what;
        EXPECT_EQ(second, std::vector<uint16_t>(2, kUntouched16)) << c.what;
    }
}

TEST(CapiFrameCopy, Medipix3AndTimepix2Counters)
{
    struct Case {
        const char* what;
        int subFrames;
        std::vector<uint32_t> first;
        std::vector<uint32_t> second;
    };
    // Sub-frame k holds 10 (k + 1) and 10 (k + 1) + 1; the frame itself -1 and 2 (16-bit).
    const Case cases[] = {
        {"no sub-frames: the frame", 0, {0xFFFFFFFFu, 2}, {kUntouched, kUntouched}},
        {"one sub-frame: the frame", 1, {0xFFFFFFFFu, 2}, {kUntouched, kUntouched}},
        {"two counters", 2, {10, 11}, {20, 21}},
    };
    // Both chip families must give the same result for zero, one and two sub-frames, so one table
    // serves both copies. With fewer than two, the frame's own -1 is sign-extended to 0xFFFFFFFF
    // and the second buffer stays untouched.
    for (const Case& c : cases) {
        FramePtr frame = frameOf<int16_t>(ZV_FRAMETYPE_I16, {-1, 2});
        for (int k = 0; k < c.subFrames; ++k)
            addSub<uint32_t>(frame.get(), "Counter", ZV_FRAMETYPE_U32,
                             {uint32_t(10 * (k + 1)), uint32_t(10 * (k + 1) + 1)});
        std::string error;
        std::vector<uint32_t> a(2, kUntouched), b(2, kUntouched);
        ASSERT_EQ(copyMpx3Frame(frame.get(), a.data(), b.data(), &error), 0) << c.what << error;
        EXPECT_EQ(a, c.first) << "Medipix3 " << c.what;
        EXPECT_EQ(b, c.second) << "Medipix3 " << c.what;
        a.assign(2, kUntouched);
        b.assign(2, kUntouched);
        ASSERT_EQ(copyTpx2Frame(frame.get(), a.data(), b.data(), &error), 0) << c.what << error;
        EXPECT_EQ(a, c.first) << "Timepix2 " << c.what;
        EXPECT_EQ(b, c.second) << "Timepix2 " << c.what;
    }

    // Three sub-frames: Medipix3 takes the frame itself, Timepix2 refuses.
    FramePtr three = frameOf<int16_t>(ZV_FRAMETYPE_I16, {4, 5});
    for (int k = 0; k < 3; ++k)
        addSub<uint32_t>(three.get(), "S", ZV_FRAMETYPE_U32, {1, 1});
    std::string error;
    std::vector<uint32_t> a(2, kUntouched), b(2, kUntouched);
    ASSERT_EQ(copyMpx3Frame(three.get(), a.data(), b.data(), &error), 0);
    EXPECT_EQ(a, (std::vector<uint32_t>{4, 5}));
    // Clears the 4 and 5 written by the Medipix3 copy, so the last check can prove that the
    // refused Timepix2 call wrote nothing.
    a.assign(2, kUntouched);
    EXPECT_EQ(copyTpx2Frame(three.get(), a.data(), b.data(), &error), -1000);
    EXPECT_EQ(error, "Unexpected number of subframes (3) for Timepix2");
    EXPECT_EQ(a, (std::vector<uint32_t>(2, kUntouched)));
}

TEST(CapiFrameCopy, CalibratedTimepix2)
{
    struct Case {
        const char* what;
        FramePtr frame;
        // Decides where a frame without sub-frames goes: true sends it to the first buffer and
        // requires doubles, false converts it to counts in the second. It does not rescue a wrong
        // number of sub-frames, as the case with three shows.
        bool energyFrame;
        int result;
        const char* error;
        std::vector<double> first;
        std::vector<uint32_t> second;
    };
    std::vector<Case> cases;
    cases.push_back({"energy and counts", frameOf<uint32_t>(ZV_FRAMETYPE_U32, {1, 2}), false, 0, "",
                     {12.5, -0.25}, {3, 0xFFFFFFFEu}});
    addSub<double>(cases.back().frame.get(), "Energy", ZV_FRAMETYPE_DOUBLE, {12.5, -0.25});
    // Second sub-frames are widened with their sign, so -2 becomes 0xFFFFFFFE. Timepix3 differs
    // here, as its second buffer has 16-bit elements.
    addSub<int16_t>(cases.back().frame.get(), "ToA", ZV_FRAMETYPE_I16, {3, -2});
    cases.push_back({"first sub-frame not calibrated", frameOf<uint32_t>(ZV_FRAMETYPE_U32, {1, 2}), false, -1000,
                     "Unexpected sub frames type", {kUntouchedD, kUntouchedD}, {kUntouched, kUntouched}});
    // The first sub-frame must be of doubles. Its type is refused before either buffer is written,
    // although the second sub-frame has a usable type.
    addSub<uint32_t>(cases.back().frame.get(), "ToT", ZV_FRAMETYPE_U32, {1, 1});
    addSub<uint32_t>(cases.back().frame.get(), "ToA", ZV_FRAMETYPE_U32, {1, 1});
    cases.push_back({"three sub-frames", frameOf<uint32_t>(ZV_FRAMETYPE_U32, {1, 2}), true, -1000,
                     "Unexpected number of subframes (3) for Timepix2", {kUntouchedD, kUntouchedD},
                     {kUntouched, kUntouched}});
    for (int k = 0; k < 3; ++k)
        addSub<double>(cases.back().frame.get(), "S", ZV_FRAMETYPE_DOUBLE, {1, 1});
    cases.push_back({"whole frame energy", frameOf<double>(ZV_FRAMETYPE_DOUBLE, {5.5, 6.75}), true, 0, "",
                     {5.5, 6.75}, {kUntouched, kUntouched}});
    cases.push_back({"whole frame energy but counts", frameOf<uint32_t>(ZV_FRAMETYPE_U32, {5, 6}), true, -1000,
                     "Unexpected sub frames type", {kUntouchedD, kUntouchedD}, {kUntouched, kUntouched}});
    // The same doubles as in the whole frame energy case, now with the flag off: 5.5 and 6.75
    // truncate to 5 and 6 in the second buffer, and the energy buffer is left alone.
    cases.push_back({"counting mode: the frame as counts", frameOf<double>(ZV_FRAMETYPE_DOUBLE, {5.5, 6.75}), false,
                     0, "", {kUntouchedD, kUntouchedD}, {5, 6}});

    for (Case& c : cases) {
        std::vector<double> a(2, kUntouchedD);
        std::vector<uint32_t> b(2, kUntouched);
        // A new string for each case, so a successful call has to leave it empty and an earlier
        // message cannot satisfy a later check.
        std::string error;
        EXPECT_EQ(copyCalibratedTpx2Frame(c.frame.get(), a.data(), b.data(), c.energyFrame, &error), c.result)
            << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(a, c.first) << c.what;
        EXPECT_EQ(b, c.second) << c.what;
    }
}
