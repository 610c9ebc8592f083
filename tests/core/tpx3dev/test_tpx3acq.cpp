// Timepix3 acquisitions over the simulated Timepix3 hardware measuring on its own thread:
// sub-frames of every operation mode from hand-made 64-bit words, the integral frame with
// its saturating fields, data-driven chunks with their announcements, test-pulse series
// with spacing and the charge search, and the digital test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/tpx3pixels.h"
#include "datamgr.h"
#include "devices/devtpx3.h"
#include "simtpx3dev.h"
#include "zv/IMetaData.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

namespace {

// Packs low into bits 0-13, mid into bits 14-23 and high from bit 24 up. Nothing is masked, so a
// low value of 16384 or a mid value of 1024 would spill into the next field; callers keep each
// value inside its width. word(0, 1, 0) is 16384.
uint64_t word(uint64_t low, uint64_t mid, uint64_t high) { return low | (mid << 14) | (high << 24); }

// The order of the members matters: hw is built with the address of mgr, and dev with the
// addresses of both, so mgr comes first. Destruction runs backwards, and dev goes before the
// hardware and the manager that it was given.
struct Rig {
    zv::DataMgr mgr;
    simhw::SimTpx3Dev hw;
    std::unique_ptr<zv::DevTpx3> dev;
    std::vector<std::string> events;

    explicit Rig(uint32_t chips = 1) : hw(chips, &mgr)
    {
        dev = std::make_unique<zv::DevTpx3>(&hw, &mgr);
        dev->initDevice();
        // The callback's user value is this Rig's address as a long, so it needs a platform whose
        // long holds a pointer. The unique_ptr member keeps a Rig from being copied, so the
        // registered address stays the right one.
        dev->registerEvent("AcqNewData", &Rig::onNewData, reinterpret_cast<long>(this));
    }
    ~Rig()
    {
        // The simulated hardware measures on its own thread, so the wait comes before the device
        // is closed and the members go away.
        hw.waitIdle();
        // dev is already empty here when PixelRig's destructor, which runs first, has closed and
        // reset it.
        if (dev)
            dev->closeDevice();
    }
    static void onNewData(long value, long user)
    {
        reinterpret_cast<Rig*>(user)->events.push_back("AcqNewData " + std::to_string(value));
    }

    std::string lastError() { return dev->idev()->lastError(); }
    // Every frame that a test's acquisition delivers holds this word at every pixel.
    void deliver(uint64_t w)
    {
        // The word is captured by value because the function is called later, during the
        // acquisition, when deliver has long returned.
        hw.fillFrame = [w](uint64_t* words, size_t count, uint32_t) {
            for (size_t i = 0; i < count; ++i)
                words[i] = w;
        };
    }
    // The defaults ask for plain frames of 0.1 s with spacing 1 and no output file. The argument
    // named specific goes through untouched and carries the test-pulse request in the pulse tests.
    // The result is the device's own code, 0 for success.
    int acquire(uint32_t frames, bool integral = false, uint32_t type = ZV_ACQTYPE_FRAMES, uint32_t spacing = 1,
                const void* specific = nullptr, double time = 0.1, const char* file = nullptr)
    {
        // The initialiser is positional, so its order has to follow the fields of _MpxAcqParams:
        // type, frame count and time first, the spacing seventh, the integral flag eighth and the
        // file last.
        zv::_MpxAcqParams p{type, frames, time, 0, 0, 0, spacing, integral, false, false, file};
        return dev->doAcquisition(&p, nullptr, specific);
    }
    // The frame comes with a reference taken for the caller, which each test gives back with
    // decRefCount.
    zv::IMpxFrame* frame(uint32_t index) { return dev->acqFrameRefInc(index); }
};

struct Sub {
    std::string name;
    uint8_t type;
    double value; // at pixel 0
};

// Keeps the order of the frame's own list, so a comparison of the result also checks the order of
// the sub-frames. Only pixel 0 is read; tests that care about other pixels read the data
// themselves.
std::vector<Sub> subsOf(zv::IMpxFrame* frame)
{
    std::vector<Sub> out;
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    for (uint32_t i = 0; i < list.size(); ++i) {
        zv::IMpxFrame* s = list.get(i);
        double v = 0;
        switch (s->frameType()) {
        case ZV_FRAMETYPE_I16: v = s->dataI16()[0]; break;
        case ZV_FRAMETYPE_U32: v = s->dataU32()[0]; break;
        case ZV_FRAMETYPE_U64: v = double(s->dataU64()[0]); break;
        case ZV_FRAMETYPE_DOUBLE: v = s->dataDouble()[0]; break;
        // A sub-frame of a type not listed here shows as -1, which no expectation in these tests
        // contains, so it fails the comparison instead of being skipped.
        default: v = -1;
        }
        out.push_back({s->frameName(), s->frameType(), v});
    }
    return out;
}

// Turns the list into one text so that a mismatch prints names, types and values together.
// std::to_string writes six decimals, so 2475 becomes 2475.000000 and differences below that
// precision do not show.
std::string describe(const std::vector<Sub>& subs)
{
    std::string text;
    for (const Sub& s : subs)
        text += s.name + ":" + std::to_string(int(s.type)) + "=" + std::to_string(s.value) + " ";
    return text;
}

// Returns null when no sub-frame has the name. No reference is taken for the caller, so the result
// is used only while the parent frame is still held.
zv::IMpxFrame* subNamed(zv::IMpxFrame* frame, const std::string& name)
{
    zv::PtrList<zv::IMpxFrame*> list;
    frame->subFrameList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->frameName() == name)
            return list.get(i);
    return nullptr;
}

constexpr uint8_t I16 = ZV_FRAMETYPE_I16, U32 = ZV_FRAMETYPE_U32, U64 = ZV_FRAMETYPE_U64, DBL = ZV_FRAMETYPE_DOUBLE;

// ToA 100, ToT 600, FToA (or hit count) 16: 2475 ns.
const uint64_t kWord = word(100, 600, 16);

// An operation mode with its ToA conversion and VCO, the sub-frames expected (value at a
// pixel) and the frame's own word after the split.
struct ModeCase {
    uint8_t mode;
    bool convert;
    bool vco;
    std::vector<Sub> subs;
    // The word expected in the parent frame itself. It equals the delivered word except in mode 3,
    // where the split replaces each word by its bare ToT: kWord turns into 600.
    uint64_t ownWord;
};

// With conversion and VCO both on, the fine count is folded into ToA and has no sub-frame of its
// own: 25 x 100 - 1.5625 x 16 = 2475. Without conversion the raw ToA stays 100 and the third field
// appears as FTOA with the VCO on, or as Hit with it off. In mode 2 iToT is never turned into
// time, but the conversion setting still decides whether Hit appears.
TEST(Tpx3SubFrames, EachModeGetsItsSubFramesFromTheFrameWords)
{
    const std::vector<ModeCase> cases = {
        {0, true, true, {{"ToA", DBL, 2475}, {"ToT", I16, 600}}, kWord},
        {0, false, true, {{"ToA", U32, 100}, {"ToT", I16, 600}, {"FTOA", I16, 16}}, kWord},
        {0, false, false, {{"ToA", U32, 100}, {"ToT", I16, 600}, {"Hit", I16, 16}}, kWord},
        {1, true, true, {{"ToA", DBL, 2475}}, kWord},
        {1, false, true, {{"ToA", U32, 100}, {"FTOA", I16, 16}}, kWord},
        {1, false, false, {{"ToA", U32, 100}, {"Hit", I16, 16}}, kWord},
        {2, false, true, {{"iToT", U32, 100}, {"Event", I16, 600}}, kWord},
        {2, false, false, {{"iToT", U32, 100}, {"Event", I16, 600}, {"Hit", I16, 16}}, kWord},
        {2, true, false, {{"iToT", U32, 100}, {"Event", I16, 600}}, kWord},
        {3, true, true, {}, 600},
        {3, false, true, {{"FTOA", I16, 16}}, 600},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " convert " + std::to_string(c.convert) + " vco " +
                     std::to_string(c.vco));
        // A new device for each case, so that no mode, VCO or conversion setting carries over from
        // the case before.
        Rig r;
        r.deliver(kWord);
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        r.dev->setVCO(c.vco ? ZV_TPX3_VCO_ENABLED : ZV_TPX3_VCO_DISABLED);
        r.dev->setConvertToaTime(c.convert);
        ASSERT_EQ(r.acquire(1), 0) << r.lastError();
        zv::IMpxFrame* f = r.frame(0);
        ASSERT_NE(f, nullptr);
        std::vector<Sub> got = subsOf(f);
        std::vector<Sub> want = c.subs;
        EXPECT_EQ(describe(got), describe(want));
        EXPECT_EQ(f->frameType(), U64);
        // The sub-frame values were read at pixel 0; this reads the last of the 256 x 256 pixels,
        // so the split must have reached the end of the frame.
        EXPECT_EQ(f->dataU64()[65535], c.ownWord);
        f->decRefCount();
    }
}

TEST(Tpx3SubFrames, ToaInNanosecondsUsesTheFineSteps)
{
    // 25 x ToA - 1.5625 x FToA, at the counters' ends.
    struct Case {
        uint64_t toa, ftoa;
        double ns;
    };
    // The pairs are the ends of a 14-bit ToA and a 5-bit fine count: 25 x 16383 - 1.5625 x 31 =
    // 409575 - 48.4375 = 409526.5625. With ToA 0 the result is negative and must not be cut to
    // zero. No mode is set, so the test also relies on a new device converting ToA to nanoseconds.
    for (Case c : {Case{100, 16, 2475.0}, Case{0, 0, 0.0}, Case{16383, 31, 409526.5625}, Case{0, 31, -48.4375}}) {
        Rig r;
        r.deliver(word(c.toa, 1, c.ftoa));
        ASSERT_EQ(r.acquire(1), 0);
        zv::IMpxFrame* f = r.frame(0);
        ASSERT_NE(f, nullptr);
        EXPECT_DOUBLE_EQ(subNamed(f, "ToA")->dataDouble()[1234], c.ns) << c.toa << " " << c.ftoa;
        f->decRefCount();
    }
}

TEST(Tpx3SubFrames, EveryPixelOfAnOddSizedFrameFollowsItsWord)
{
    // 13 x 3 pixels: whole groups of words and a remainder; every field at varied values.
    Rig r;
    // Without conversion the raw ToA and the FTOA sub-frames both exist, so all three fields can
    // be compared one by one.
    r.dev->setConvertToaTime(false);
    zv::IMpxFrame* f = r.mgr.createFrame(13, 3, ZV_FRAMETYPE_U64);
    // The integral frame is made from f before f has any sub-frames; the sums are looked up in it
    // only after frames have been added.
    zv::IMpxFrame* sum = r.dev->createIntegralFrame(f);
    std::vector<uint64_t> words(f->size());
    // Each field runs at its own pace and wraps within its width. Pixel 17 gets ToA 16609 % 16384
    // = 225, ToT 2227 % 1024 = 179 and fine count 17. The index from bit 29 up lies above the
    // three fields, and decoding has to ignore it.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = word((i * 977) % 16384, (i * 131) % 1024, i % 32) | (uint64_t(i) << 29);
    std::copy(words.begin(), words.end(), f->dataU64());
    ASSERT_EQ(r.dev->createSubFrames(f), 0);
    // The same frame is added twice, so every expected sum is simply double the pixel's own value,
    // or the field's limit.
    ASSERT_EQ(r.dev->addToIntegralFrame(sum, f), 0);
    ASSERT_EQ(r.dev->addToIntegralFrame(sum, f), 0);
    const uint32_t* toa = subNamed(f, "ToA")->dataU32();
    const int16_t* tot = subNamed(f, "ToT")->dataI16();
    const int16_t* fine = subNamed(f, "FTOA")->dataI16();
    const uint64_t* toaSum = subNamed(sum, "ToA")->dataU64();
    const uint32_t* totSum = subNamed(sum, "ToT")->dataU32();
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t low = (i * 977) % 16384, mid = (i * 131) % 1024, high = i % 32;
        EXPECT_EQ(toa[i], low);
        EXPECT_EQ(tot[i], int16_t(mid));
        EXPECT_EQ(fine[i], int16_t(high));
        EXPECT_EQ(toaSum[i], 2 * low);
        EXPECT_EQ(totSum[i], 2 * mid);
        // The parent's word is summed field by field, each stopping at its own limit, without
        // carrying into the next: pixel 17 gives 450, 358 and, instead of 34, 31. The index bits
        // above the fields must not turn up in the sum.
        EXPECT_EQ(sum->dataU64()[i], word(std::min<uint64_t>(2 * low, 16383), std::min<uint64_t>(2 * mid, 1023),
                                          std::min<uint64_t>(2 * high, 31)));
    }
    // Frames that a test creates itself end with destroy, while frames taken from an acquisition
    // are given back with decRefCount.
    sum->destroy();
    f->destroy();

    // Nanoseconds and mode 3 on the same odd size.
    r.dev->setConvertToaTime(true);
    // A new frame filled from the saved words, because f already has its sub-frames from the split
    // without conversion.
    zv::IMpxFrame* g = r.mgr.createFrame(13, 3, ZV_FRAMETYPE_U64);
    std::copy(words.begin(), words.end(), g->dataU64());
    ASSERT_EQ(r.dev->createSubFrames(g), 0);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_DOUBLE_EQ(subNamed(g, "ToA")->dataDouble()[i], 25.0 * ((i * 977) % 16384) - 1.5625 * (i % 32));
    g->destroy();
    // Conversion is still on, so mode 3 makes no sub-frames at all and the result is read from the
    // frame's own words. They must hold the bare ToT, with the ToA, the fine count and the index
    // bits gone.
    ASSERT_EQ(r.dev->setOperationMode(ZV_TPX3_OPM_TOT_NOTOA), 0);
    zv::IMpxFrame* h = r.mgr.createFrame(13, 3, ZV_FRAMETYPE_U64);
    std::copy(words.begin(), words.end(), h->dataU64());
    ASSERT_EQ(r.dev->createSubFrames(h), 0);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(h->dataU64()[i], (i * 131) % 1024);
    h->destroy();
}

TEST(Tpx3SubFrames, InterpolationUsesTheMasksOfTheCurrentConfiguration)
{
    // Pixel 300 masked while interpolation is on; then, with it off, 300 unmasked and 600
    // masked: once it is on again only 600 is filled from its neighbours (ToT only, so the
    // frame's own words carry the counts).
    Rig r;
    ASSERT_EQ(r.dev->setOperationMode(ZV_TPX3_OPM_TOT_NOTOA), 0);
    r.dev->setConvertToaTime(true);
    r.hw.fillFrame = [](uint64_t* words, size_t count, uint32_t) {
        // Everything around the two special pixels reads 100. Pixel 300 is row 1, column 44 and
        // pixel 600 is row 2, column 88, so neither is a neighbour of the other and a filled pixel
        // comes out as exactly 100.
        for (size_t i = 0; i < count; ++i)
            words[i] = word(0, i == 300 ? 7 : i == 600 ? 9 : 100, 0);
    };
    // One copy serves both steps and belongs to the test, which destroys it at the end.
    zv::IMpxPixCfg* cfg = r.dev->createCopyOfPixCfg();
    ASSERT_NE(cfg, nullptr);
    struct Step {
        bool maskedWhileOn;
        uint32_t masked;
        uint64_t at300, at600;
    };
    // First step: 300 is masked and filled to 100, while 600 keeps its 9. Second step: the mask
    // moves while interpolation is off, so 300 must show its own 7 again and 600 must be filled. A
    // mask list kept from the first step would give 100 and 9.
    const Step steps[] = {{true, 300, 100, 9}, {false, 600, 7, 100}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.maskedWhileOn);
        // The copy still holds the mask of the previous step, so it is cleared before the next
        // pixel is masked.
        cfg->maskAll(false);
        cfg->mask(step.masked, true);
        // The order is the point of the test: interpolation is put in the step's state before the
        // configuration is set and switched on only afterwards, so the device has to pick up masks
        // that arrived while it was off.
        ASSERT_EQ(r.dev->enableInterpolationOfMaskedPixels(step.maskedWhileOn, 0), 0);
        ASSERT_EQ(r.dev->setPixCfg(cfg), 0);
        ASSERT_EQ(r.dev->enableInterpolationOfMaskedPixels(true, 0), 0);
        ASSERT_EQ(r.acquire(1), 0) << r.lastError();
        zv::IMpxFrame* f = r.frame(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dataU64()[300], step.at300);
        EXPECT_EQ(f->dataU64()[600], step.at600);
        f->decRefCount();
    }
    cfg->destroy();
}

TEST(Tpx3SubFrames, FrameOfAnotherTypeIsRefused)
{
    Rig r;
    zv::IMpxFrame* f = r.mgr.createFrame(256, 256, ZV_FRAMETYPE_U32);
    // The type is checked before anything is attached, so the refused frame is left without
    // sub-frames.
    EXPECT_EQ(r.dev->createSubFrames(f), -1005);
    EXPECT_EQ(f->subFrameCount(), 0u);
    f->destroy();
}

TEST(Tpx3Integral, FieldsSaturateAtTheirCounterWidthsWhileSubFramesSum)
{
    // The two frames differ only in ToT, which shows that both were added: 600 + 700 = 1300, not
    // twice the same value.
    Rig r;
    // ToA 10000 + 10000, ToT 600 + 700, FToA 20 + 20.
    r.hw.fillFrame = [](uint64_t* words, size_t count, uint32_t index) {
        for (size_t i = 0; i < count; ++i)
            words[i] = index % 2 == 0 ? word(10000, 600, 20) : word(10000, 700, 20);
    };
    r.dev->setConvertToaTime(false);
    // Two frames in integral mode leave a single frame to fetch.
    ASSERT_EQ(r.acquire(2, true), 0) << r.lastError();
    ASSERT_EQ(r.dev->acqDataCount(), 1u);
    zv::IMpxFrame* sum = r.frame(0);
    ASSERT_NE(sum, nullptr);
    // The word's fields stop at 14, 10 and 5 bits: 20000 becomes 16383, 1300 becomes 1023 and 40
    // becomes 31. The wider sub-frames below keep the true sums.
    EXPECT_EQ(sum->dataU64()[777], word(16383, 1023, 31));
    EXPECT_EQ(describe(subsOf(sum)),
              describe({{"ToA", U64, 20000}, {"ToT", U32, 1300}, {"FTOA", U32, 40}}));
    // Both the sum and its sub-frames carry the total time, 2 x 0.1 s; the tolerance allows for
    // rounding in the addition.
    EXPECT_NEAR(sum->acqTime(), 0.2, 1e-12);
    EXPECT_NEAR(subNamed(sum, "ToT")->acqTime(), 0.2, 1e-12);
    sum->decRefCount();
}

// The 32-bit sums of the sub-frames (ToT, FTOA) stop at their largest value instead of
// wrapping, in the vector loop and in the remainder alike (13 x 3 pixels).
TEST(Tpx3Integral, ThirtyTwoBitSubFrameSumsSaturate)
{
    Rig r;
    r.dev->setConvertToaTime(false);
    zv::IMpxFrame* f = r.mgr.createFrame(13, 3, ZV_FRAMETYPE_U64);
    zv::IMpxFrame* sum = r.dev->createIntegralFrame(f);
    for (size_t i = 0; i < f->size(); ++i)
        f->dataU64()[i] = word(100, 1000, 20);
    ASSERT_EQ(r.dev->createSubFrames(f), 0);
    // The first addition puts real sums in place, which are then overwritten by hand. Reaching the
    // 32-bit limit with frames of ToT 1000 would take more than four million of them.
    ASSERT_EQ(r.dev->addToIntegralFrame(sum, f), 0);
    uint32_t* tot = subNamed(sum, "ToT")->dataU32();
    uint32_t* fine = subNamed(sum, "FTOA")->dataU32();
    // Even pixels 500 below the largest value (the next frame passes it), odd ones far below.
    for (size_t i = 0; i < f->size(); ++i) {
        // Full and nearly empty pixels alternate, so one group of the vector loop holds both kinds
        // and a pixel at its limit must not disturb its neighbour. The next frame adds 1000 to a
        // pixel with 500 left, and 20 to one with 5 left.
        tot[i] = i % 2 == 0 ? UINT32_MAX - 500 : 1000;
        fine[i] = i % 2 == 0 ? UINT32_MAX - 5 : 20;
    }
    ASSERT_EQ(r.dev->addToIntegralFrame(sum, f), 0);
    // The pointers are fetched again, so the checks do not depend on the addition keeping the same
    // buffers.
    tot = subNamed(sum, "ToT")->dataU32();
    fine = subNamed(sum, "FTOA")->dataU32();
    for (size_t i = 0; i < f->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tot[i], i % 2 == 0 ? UINT32_MAX : 2000u);
        EXPECT_EQ(fine[i], i % 2 == 0 ? UINT32_MAX : 40u);
        // ToA is summed in 64 bits and was not touched by hand, so it is 100 + 100 at every pixel.
        EXPECT_EQ(subNamed(sum, "ToA")->dataU64()[i], 200u);
    }
    sum->destroy();
    f->destroy();
}

// Ten additions take ToA to 1000, still inside its 14 bits, while ToT 6000 and the fine count 160
// stop at 1023 and 31 in the parent's word. Converted ToA is summed as nanoseconds, 10 x 2475 =
// 24750. Mode 3 has no fields left in its words, so its 6000 passes 1023 unhindered.
TEST(Tpx3Integral, SubFramesPerModeAfterManyFrames)
{
    // Ten frames of ToA 100, ToT 600 (or count), FToA 16.
    const std::vector<ModeCase> cases = {
        {1, false, true, {{"ToA", U64, 1000}, {"FTOA", U32, 160}}, word(1000, 1023, 31)},
        {1, false, false, {{"ToA", U64, 1000}, {"Hit", U32, 160}}, word(1000, 1023, 31)},
        {0, true, true, {{"ToA", DBL, 24750}, {"ToT", U32, 6000}}, word(1000, 1023, 31)},
        {2, false, true, {{"iToT", U64, 1000}, {"Event", U32, 6000}}, word(1000, 1023, 31)},
        // The frames' words are their ToT by the time they are summed, without a limit.
        {3, true, true, {}, 6000},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Rig r;
        r.deliver(kWord);
        ASSERT_EQ(r.dev->setOperationMode(c.mode), 0);
        r.dev->setVCO(c.vco ? ZV_TPX3_VCO_ENABLED : ZV_TPX3_VCO_DISABLED);
        r.dev->setConvertToaTime(c.convert);
        ASSERT_EQ(r.acquire(10, true), 0) << r.lastError();
        zv::IMpxFrame* sum = r.frame(0);
        ASSERT_NE(sum, nullptr);
        EXPECT_EQ(describe(subsOf(sum)), describe(c.subs));
        EXPECT_EQ(sum->dataU64()[4242], c.ownWord);
        sum->decRefCount();
    }
}

// ---------------------------------------------------------------------------------------
// Data-driven acquisitions

struct PixelRig : Rig {
    // The object is counted by reference and starts with the reference held here, which the
    // destructor gives back with decRefCount instead of delete.
    Tpx3Pixels* pixels = new Tpx3Pixels(nullptr);
    // Counts the events handed over, so that the saved file can be compared with what was really
    // sent.
    uint64_t added = 0;

    explicit PixelRig(uint32_t chunks, uint32_t intervalMs)
    {
        pixels->setPixDataSize(100000);
        hw.pixelData = pixels;
        hw.chunkCount = chunks;
        hw.chunkIntervalMs = intervalMs;
        // Called for each chunk of a run. Chunk 3 brings pixels 30-39, all with ToA 1003 and ToT
        // 50, so no two chunks share a pixel. The function holds this object's address, which is
        // why the destructor waits for the hardware.
        hw.fillChunk = [this](uint32_t chunk) {
            // This local list of pixel events hides the base class's member of the same name,
            // which holds the announcements.
            std::vector<zv::_RawTpx3Pixel> events(10);
            for (uint32_t k = 0; k < events.size(); ++k) {
                events[k] = {};
                events[k].index = chunk * 10 + k;
                events[k].toa = 1000 + chunk;
                events[k].tot = 50;
            }
            pixels->addPixels(events.data(), events.size());
            added += events.size();
        };
    }
    // The hardware is idle before anything goes, and the device is closed and destroyed before the
    // last step gives up the pixel object. Resetting dev also keeps the base destructor from
    // closing it a second time.
    ~PixelRig()
    {
        hw.waitIdle();
        dev->closeDevice();
        dev.reset();
        pixels->decRefCount();
    }
};

TEST(Tpx3DataDriven, ChunksAreSavedAsTheyComeAndAnnouncedAtMostTwiceASecond)
{
    // A writable array, because mkdtemp replaces the X characters in place with the name that it
    // made.
    char dir[] = "/tmp/zv-tpx3acq-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/run.t3pa";
    // Twelve chunks, 100 ms apart, stretch the run over more than a second, long enough for the
    // limit on announcements to matter.
    PixelRig r(12, 100);
    auto t0 = std::chrono::steady_clock::now();
    // A time of 0 means no limit; the run ends here because the simulated hardware has delivered
    // its twelve chunks.
    ASSERT_EQ(r.acquire(1, false, ZV_ACQTYPE_DATADRIVEN, 1, nullptr, 0.0, file.c_str()), 0) << r.lastError();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.hw.generalConfigs.back().dataDriven, 1);
    // A data-driven run without a time limit runs with the stand-by time.
    auto starts = r.hw.callsOf("startAcquisition");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args[1], 1e10);

    // One announcement for the first chunk, at most one per further half second, and one
    // when the hardware reports the data complete.
    size_t announced = r.events.size();
    EXPECT_GE(announced, 2u);
    // The limit grows with the measured time, so a slow machine does not fail the test: after 1.2
    // s at most 2 + 2 = 4 announcements are allowed.
    EXPECT_LE(announced, 2u + size_t(seconds / 0.5));
    // Fewer announcements than chunks proves that they are not sent chunk by chunk.
    EXPECT_LT(announced, 12u);

    // Every chunk reached the file: one line per event after the header line.
    std::ifstream in(file);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line))
        ++lines;
    // With 12 chunks of 10 events this is 121 lines.
    EXPECT_EQ(lines, 1 + r.added);

    // The stand-by time is not the acquisition's time.
    zv::ITpx3Pixels* last = r.dev->lastAcqPixelsRefInc();
    // The device hands back the very object that the hardware filled, with a further reference
    // that is released below.
    ASSERT_EQ(last, r.pixels);
    // Starts at -1 so that a value that was never written cannot pass for the expected 0.
    double acqTime = -1;
    ASSERT_EQ(last->metaDataRaw("Acq time", &acqTime, sizeof acqTime), 0);
    EXPECT_EQ(acqTime, 0.0);
    last->decRefCount();
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(Tpx3DataDriven, RefusedInEventAndIntegratedTotMode)
{
    PixelRig r(1, 0);
    ASSERT_EQ(r.dev->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT), 0);
    // Forgets the calls made while the device was set up, so that the empty lists below speak only
    // for the refused request.
    r.hw.clearRecords();
    EXPECT_EQ(r.acquire(1, false, ZV_ACQTYPE_DATADRIVEN, 1, nullptr, 0.0), -1005);
    EXPECT_EQ(r.lastError(), "Event+iTOT mode cannot be used in Data Driven mode !");
    EXPECT_TRUE(r.hw.callsOf("startAcquisition").empty());
    // The refusal comes before any setting is sent to the chips, not only before the start.
    EXPECT_TRUE(r.hw.generalConfigs.empty());
}

TEST(Tpx3DataDriven, FrameAcquisitionsSwitchTheModeOff)
{
    PixelRig r(2, 0);
    ASSERT_EQ(r.acquire(1, false, ZV_ACQTYPE_DATADRIVEN, 1, nullptr, 0.0), 0);
    // The mode stays on after the data-driven run has ended; it is the next frame acquisition that
    // has to turn it off.
    EXPECT_TRUE(r.dev->isDataDrivenEnabled());
    ASSERT_EQ(r.dev->doSimpleAcquisition(1, 0.1, 0, nullptr), 0);
    EXPECT_FALSE(r.dev->isDataDrivenEnabled());
    EXPECT_EQ(r.hw.generalConfigs.back().dataDriven, 0);
}

TEST(Tpx3Acquisition, RequestWithoutParametersStartsNothing)
{
    Rig r;
    r.hw.clearRecords();
    EXPECT_EQ(r.dev->doAcquisition(nullptr, nullptr, nullptr), -1005);
    EXPECT_EQ(r.lastError(), "Invalid argument. acqPars cannot be NULL");
    EXPECT_TRUE(r.hw.generalConfigs.empty());
    EXPECT_TRUE(r.hw.callsOf("startAcquisition").empty());
}

// Tries each of the four ways to start frames, because each could switch the data-driven mode off
// before it finds the device locked.
TEST(Tpx3Acquisition, AnotherThreadsLockKeepsTheChipsSettingsAsTheyAre)
{
    struct Case {
        const char* name;
        std::function<int(zv::DevTpx3&)> start;
    };
    const Case cases[] = {
        {"acquisition",
         [](zv::DevTpx3& d) {
             zv::_MpxAcqParams p{ZV_ACQTYPE_FRAMES, 1, 0.1, 0, 0, 0, 1, false, false, false, nullptr};
             return d.doAcquisition(&p, nullptr, nullptr);
         }},
        {"simple", [](zv::DevTpx3& d) { return d.doSimpleAcquisition(1, 0.1, 0, nullptr); }},
        {"integral", [](zv::DevTpx3& d) { return d.doSimpleIntegralAcquisition(1, 0.1, 0, nullptr); }},
        {"continuous", [](zv::DevTpx3& d) { return d.doContinuousAcquisition(1, 0.1, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.deliver(kWord);
        ASSERT_EQ(r.dev->setDataDrivenEnable(true), 0);
        // The lock belongs to the thread that took it and outlasts that thread, so after the join
        // this thread still meets a device locked by another. Joining first also makes sure that
        // the lock is in place before the attempt.
        std::thread holder([&] { ASSERT_EQ(r.dev->lockDevice(), 0); });
        holder.join();
        r.hw.clearRecords();
        EXPECT_EQ(c.start(*r.dev), -1024);
        EXPECT_EQ(r.lastError(), "Cannot perform operation - The device is busy or acquisition is running.");
        // A frame acquisition switches the data-driven mode off, but not under another
        // thread's lock.
        EXPECT_TRUE(r.hw.generalConfigs.empty());
        EXPECT_TRUE(r.dev->isDataDrivenEnabled());
        EXPECT_TRUE(r.hw.callsOf("startAcquisition").empty());
        r.dev->unlockDevice(true);
    }
    Rig r;
    r.deliver(kWord);
    // The same kind of request succeeds on a device that nobody has locked, so the refusals above
    // came from the lock.
    EXPECT_EQ(r.acquire(1), 0) << r.lastError();
}

TEST(Tpx3Metadata, FramesCarryEveryChipsDacsAndTheThresholdOnceEveryChipIsCalibrated)
{
    struct Case {
        bool calibrateChip0, calibrateChip1;
        bool withThreshold;
    };
    // One calibrated chip of two is not enough for a threshold in the metadata; it appears only in
    // the third case.
    const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.calibrateChip0) + std::to_string(c.calibrateChip1));
        Rig r(2);
        r.deliver(kWord);
        // Gives the second chip a value of its own, so that swapped or repeated chips in the DAC
        // block would be noticed.
        ASSERT_EQ(r.dev->dacs()->setDac(ZV_TPX3_IBIAS_IKRUM, 1, 33), 0);
        if (c.calibrateChip0) {
            ASSERT_EQ(r.dev->setThresholdCalibCoeffs(0, 2.0, 10.0), 0);
        }
        if (c.calibrateChip1) {
            ASSERT_EQ(r.dev->setThresholdCalibCoeffs(1, 4.0, 0.0), 0);
        }
        ASSERT_EQ(r.acquire(1), 0) << r.lastError();
        zv::IMpxFrame* f = r.frame(0);
        ASSERT_NE(f, nullptr);

        zv::IMetaData* dacs = f->metaData("DACs");
        ASSERT_NE(dacs, nullptr);
        EXPECT_EQ(std::string(dacs->desc()), "DACs");
        EXPECT_EQ(dacs->type(), 3);
        // Two chips with 19 DACs of 2 bytes each, 76 bytes in all. The values lie chip after chip,
        // so DAC d of a chip is at chip x 19 + d.
        ASSERT_EQ(dacs->size(), 2u * 19 * 2);
        const auto* values = static_cast<const uint16_t*>(dacs->data());
        for (int chip = 0; chip < 2; ++chip)
            for (int d = 0; d < 19; ++d)
                EXPECT_EQ(values[chip * 19 + d], r.dev->dacs()->dac(d, chip)) << chip << " " << d;
        EXPECT_EQ(values[19 + ZV_TPX3_IBIAS_IKRUM], 33);

        zv::IMetaData* thl = f->metaData("Threshold");
        // The block must be absent, not present with a zero, while any chip lacks its
        // coefficients.
        ASSERT_EQ(thl != nullptr, c.withThreshold);
        if (thl) {
            EXPECT_EQ(std::string(thl->desc()), "Threshold [keV]");
            EXPECT_EQ(thl->type(), 9);
            ASSERT_EQ(thl->size(), sizeof(double));
            // The first chip's energy: (1552 - 10) / 2.
            double keV = 0;
            std::memcpy(&keV, thl->data(), sizeof keV);
            // The second chip's coefficients would turn the same 1552 into 388, so the value also
            // shows whose calibration was used.
            EXPECT_DOUBLE_EQ(keV, 771.0);
        }
        f->decRefCount();
    }
}

TEST(Tpx3DataDriven, FramesAreNoPixelEventsOrClusters)
{
    Rig r;
    r.deliver(kWord);
    ASSERT_EQ(r.acquire(1), 0) << r.lastError();
    zv::IMpxFrame* f = r.frame(0);
    ASSERT_NE(f, nullptr);
    // Asking for pixels or clusters after a frame acquisition returns null, and must not leave an
    // extra reference on the last frame behind.
    const uint32_t refs = f->refCount();
    EXPECT_EQ(r.dev->lastAcqPixelsRefInc(), nullptr);
    EXPECT_EQ(r.dev->lastAcqClustersRefInc(), nullptr);
    EXPECT_EQ(f->refCount(), refs);
    f->decRefCount();
}

// ---------------------------------------------------------------------------------------
// Test pulses

zv::_Tpx3TpParams tpRequest(bool autoCtpr = false, uint32_t charge = 0, bool digital = false)
{
    zv::_Tpx3TpParams tp{};
    tp.count = 10;
    tp.period = 2.5;
    tp.phase = 3;
    tp.digital = digital;
    tp.external = false;
    tp.manualTpBits = false;
    tp.autoCtpr = autoCtpr;
    // Bytes 0xA0 to 0xBF, all different, so a test can tell whether the request's own register
    // reached the chips and in the right order: byte 5 has to be 0xA5.
    for (int i = 0; i < 32; ++i)
        tp.ctpr[i] = uint8_t(0xA0 + i);
    tp.charge = charge;
    return tp;
}

// Frames show the pixels whose test bit the chips had on when the pulses came (ToT 1).
void pulseFrames(Rig& r)
{
    // The configuration is the device's own, not a copy, and it is read when a frame is made. A
    // frame therefore shows the test bits in force at that moment.
    zv::IMpxPixCfg* cfg = r.dev->pixCfg();
    r.hw.fillFrame = [cfg](uint64_t* words, size_t count, uint32_t) {
        for (size_t i = 0; i < count; ++i)
            words[i] = cfg->isTestBitOn(uint32_t(i)) ? word(0, 1, 0) : 0;
    };
}

TEST(Tpx3TestPulses, SpacingTwoGivesOneFramePerStepAndRestoresTheConfiguration)
{
    Rig r;
    pulseFrames(r);
    // A copy by value, taken before the run changes the test bits.
    const std::vector<uint8_t> before = r.hw.pixelCfg;
    zv::_Tpx3TpParams tp = tpRequest();
    ASSERT_EQ(r.acquire(3, false, ZV_ACQTYPE_TESTPULSES, 2, &tp), 0) << r.lastError();

    auto starts = r.hw.callsOf("startAcquisition");
    // Spacing 2 splits the pixels into 2 x 2 steps and every step of every frame is started on its
    // own: 3 x 4 = 12 starts of one frame each.
    ASSERT_EQ(starts.size(), 12u);
    for (const auto& s : starts)
        EXPECT_EQ(s.args[0], 1.0);
    ASSERT_EQ(r.dev->acqDataCount(), 12u);
    for (uint32_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        zv::IMpxFrame* f = r.frame(k);
        zv::IMpxFrame* tot = subNamed(f, "ToT");
        ASSERT_NE(tot, nullptr);
        // A quarter of the pixels, at the step's row and column offsets.
        EXPECT_EQ(tot->nonZeroCount(), 16384u);
        // The steps run through within each of the three rounds. For k = 6 the step is 2, so row
        // offset 1 and column offset 0, and the first pulsed pixel is 256.
        uint32_t step = k % 4;
        uint32_t first = (step / 2) * 256 + step % 2;
        EXPECT_EQ(tot->dataI16()[first], 1);
        // The next column belongs to another step and must stay dark.
        EXPECT_EQ(tot->dataI16()[first + 1], 0);
        f->decRefCount();
    }
    auto tpCfgs = r.hw.callsOf("setTestPulseCfg");
    ASSERT_EQ(tpCfgs.size(), 12u);
    // The values arrive in the order count, period, phase and then the flags, sent again before
    // each of the twelve starts.
    EXPECT_EQ(tpCfgs[0].args, (std::vector<double>{10, 2.5, 3, 0, 0}));
    EXPECT_EQ(r.hw.ctprs[0][5], 0xA5);
    EXPECT_EQ(r.hw.pixelCfg, before);
    EXPECT_EQ(r.hw.generalConfigs.back().tpEnabled, 0);
}

TEST(Tpx3TestPulses, EveryEndingRestoresTheConfigurationAndSwitchesPulsesOff)
{
    struct Case {
        std::string name;
        std::function<void(Rig&)> arrange;
        int code;
        uint32_t starts;
    };
    // A successful run would need 8 starts. A refused start ends it after 1, the failing third
    // frame (index 2, counted from 0) after 3, and a refused pulse set-up before the first.
    const std::vector<Case> cases = {
        {"start refused", [](Rig& r) { r.hw.fail("startAcquisition", -77, "no start"); }, -77, 1},
        {"readout fails at the third step", [](Rig& r) { r.hw.failFrame = 2; }, -1008, 3},
        {"test-pulse set-up refused", [](Rig& r) { r.hw.fail("setTestPulseCfg", -78, "no pulses"); }, -78, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        pulseFrames(r);
        const std::vector<uint8_t> before = r.hw.pixelCfg;
        c.arrange(r);
        zv::_Tpx3TpParams tp = tpRequest();
        // Codes from a refused start or set-up come through unchanged, while a failed readout is
        // reported as -1008.
        EXPECT_EQ(r.acquire(2, false, ZV_ACQTYPE_TESTPULSES, 2, &tp), c.code);
        EXPECT_EQ(r.hw.callsOf("startAcquisition").size(), c.starts);
        // The configuration is changed for every step, so each early way out has to put it back,
        // on the chips as well as in the device's own copy, which the next line checks.
        EXPECT_EQ(r.hw.pixelCfg, before);
        EXPECT_EQ(r.dev->pixCfg()->isTestBitOn(0), false);
        EXPECT_EQ(r.hw.generalConfigs.back().tpEnabled, 0);
    }
}

TEST(Tpx3TestPulses, SpacingIsRefusedForDataDrivenPulses)
{
    Rig r;
    zv::_Tpx3TpParams tp = tpRequest();
    // The two acquisition types are flags that may be combined; only the spacing above 1 makes
    // this request invalid.
    EXPECT_EQ(r.acquire(1, false, ZV_ACQTYPE_TESTPULSES | ZV_ACQTYPE_DATADRIVEN, 2, &tp, 0.0), -1005);
    EXPECT_EQ(r.lastError(), "Spacing is not supported in data driven mode.");
    EXPECT_TRUE(r.hw.callsOf("startAcquisition").empty());
}

TEST(Tpx3TestPulses, DataDrivenPulsesWithoutATimeRunUntilStopped)
{
    PixelRig r(2, 0);
    zv::_Tpx3TpParams tp = tpRequest();
    // No time limit, as in a plain data-driven run; this one ends because the simulated hardware
    // has only two chunks to give.
    ASSERT_EQ(r.acquire(1, false, ZV_ACQTYPE_TESTPULSES | ZV_ACQTYPE_DATADRIVEN, 1, &tp, 0.0), 0) << r.lastError();
    auto starts = r.hw.callsOf("startAcquisition");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args[1], 1e10);
    // The pulses went out in the data-driven mode and were switched off afterwards.
    ASSERT_EQ(r.hw.callsOf("setTestPulseCfg").size(), 1u);
    EXPECT_EQ(r.hw.generalConfigs.back().dataDriven, 1);
    EXPECT_EQ(r.hw.generalConfigs.back().tpEnabled, 0);
    zv::ITpx3Pixels* last = r.dev->lastAcqPixelsRefInc();
    ASSERT_EQ(last, r.pixels);
    last->decRefCount();
}

// Column c sets bit 0x80 >> (c % 8) of byte c / 8. Column 3 gives 0x10 in byte 0, and 200 gives
// 0x80 in byte 25. On the second chip the column counts from that chip's edge: 300 - 256 = 44
// gives 0x08 in byte 5.
TEST(Tpx3TestPulses, ColumnRegisterFromTheTestBits)
{
    struct Case {
        uint32_t chips;
        std::vector<uint32_t> columns;
        std::vector<std::pair<int, uint8_t>> bytes; // non-zero bytes
    };
    const std::vector<Case> cases = {
        {1, {}, {}},
        {1, {3, 200, 255}, {{0, 0x10}, {25, 0x80}, {31, 0x01}}},
        {1, {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 0xFF}}},
        // Columns of the second chip share the register with the first chip's.
        {2, {300, 511}, {{5, 0x08}, {31, 0x01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips);
        Rig r(c.chips);
        zv::IMpxPixCfg* cfg = r.dev->pixCfg();
        // The bits are set in row 100 because only the column decides the register, whatever the
        // row.
        for (uint32_t col : c.columns)
            cfg->setTestBit(col + 100 * cfg->width(), true);
        uint8_t ctpr[40];
        // The pattern fills the whole buffer first. The 32 bytes must be written even where they
        // are zero, and the 8 behind them must keep the pattern.
        std::memset(ctpr, 0xEE, sizeof ctpr);
        r.dev->fillCtprFromPixCfg(ctpr);
        std::vector<uint8_t> want(32, 0);
        for (auto [index, value] : c.bytes)
            want[index] = value;
        EXPECT_EQ(std::vector<uint8_t>(ctpr, ctpr + 32), want);
        // Nothing beyond the 32 bytes.
        EXPECT_EQ(std::vector<uint8_t>(ctpr + 32, ctpr + 40), std::vector<uint8_t>(8, 0xEE));
    }
}

TEST(Tpx3TestPulses, AutomaticColumnRegisterKeepsTheUsersTestBits)
{
    Rig r;
    zv::IMpxPixCfg* cfg = r.dev->pixCfg();
    cfg->setTestBit(3, true);
    cfg->setTestBit(200 + 256 * 7, true);
    // The request still carries its own bytes from 0xA0 up; with the automatic register on they
    // must be replaced by ones worked out from the test bits.
    zv::_Tpx3TpParams tp = tpRequest(true);
    // Keeps the two test bits set above in force for the run; their columns 3 and 200 are the only
    // ones expected in the register.
    tp.manualTpBits = true;
    ASSERT_EQ(r.acquire(1, false, ZV_ACQTYPE_TESTPULSES, 1, &tp), 0) << r.lastError();
    ASSERT_EQ(r.hw.ctprs.size(), 1u);
    std::vector<uint8_t> want(32, 0);
    want[0] = 0x10;
    want[25] = 0x80;
    EXPECT_EQ(r.hw.ctprs[0], want);
}

// The sense output shows 0.5 V for TpCoarse and 0.5 V + 1 mV per TpFine step: 19.2
// electrons per fine step, the fine range 64-511 spanning 1228.8-9811.2 electrons.
// fineOffset raises every TpFine reading by that many volts.
void linearPulser(Rig& r, double perStep = 0.001, double fineOffset = 0.0)
{
    // Only chip DAC 15 answers with its setting; every other reading is a flat 0.5 V. Fine value
    // 100 reads 0.6 V, and the difference of 0.1 V stands for 1920 electrons.
    r.hw.analogOf = [perStep, fineOffset](uint32_t, uint32_t chipDac, int value) {
        if (chipDac == 15)
            return 0.5 + fineOffset + perStep * value;
        return 0.5;
    };
}

TEST(Tpx3TestPulses, ChargeSearchSetsTheClosestFineValue)
{
    struct Case {
        unsigned electrons;
        int code;
        std::string message;
        int fine; // -1: not checked
        // Left out by most cases, which then get the ordinary pulser of 1 mV per step.
        double perStep = 0.001;
        double fineOffset = 0.0;
    };
    // The fine value is the charge over 19.2, rounded: 1930 / 19.2 = 100.5 gives 101 and 5000 /
    // 19.2 = 260.4 gives 260. In the last two cases the target lies below the fixed 9600
    // electrons, so the rising pulser ends at the low end, 65, and the falling one at the high
    // end, 511.
    const std::vector<Case> cases = {
        {1920, 0, "", 100},
        {1930, 0, "", 101},
        {5000, 0, "", 260},
        {9811, 0, "", 511},
        // The estimate (64) lies under the search range, which starts at 65.
        {1229, 0, "", 65},
        {20000, -1018, "Charge (20000 electron) is higher that possible maximum (9811)", -1},
        // Estimates of 0 in every attempt.
        {10, -1018, "Calculatig charge failed", -1},
        // A pulser whose fine DAC hardly moves the charge (about 9600 electrons however it
        // is set): an estimate far outside any integer still starts the search in range.
        {5000, 0, "", 65, 1e-15, 0.5},
        {9000, 0, "", 511, -1e-15, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.electrons);
        Rig r;
        linearPulser(r, c.perStep, c.fineOffset);
        EXPECT_EQ(r.dev->findTpCoarseFineForElectrons(c.electrons), c.code);
        // The coarse value is the same in every case, also when the search fails.
        EXPECT_EQ(r.hw.dacMemory[0][14], 64); // TpCoarse
        if (c.code != 0) {
            EXPECT_EQ(r.lastError(), c.message);
        }
        if (c.fine >= 0) {
            EXPECT_EQ(r.hw.dacMemory[0][15], c.fine);
        }
    }
}

TEST(Tpx3TestPulses, SameChargeAgainTakesTheCachedValueWithoutMeasuring)
{
    Rig r;
    linearPulser(r);
    ASSERT_EQ(r.dev->findTpCoarseFineForElectrons(3000), 0);
    // 3000 / 19.2 = 156.25, so the first search ends near 156.
    int fine = r.hw.dacMemory[0][15];
    EXPECT_GT(r.hw.callsOf("analogValue").size(), 96u);
    r.dev->dacs()->setDac(16, 0, 300);
    r.hw.clearRecords();
    ASSERT_EQ(r.dev->findTpCoarseFineForElectrons(3000), 0);
    EXPECT_TRUE(r.hw.callsOf("analogValue").empty());
    // The remembered value is not just reported: it has to be on the chip again after the repeated
    // search.
    EXPECT_EQ(r.hw.dacMemory[0][15], fine);
    // A charge that was not searched before has to be measured again.
    ASSERT_EQ(r.dev->findTpCoarseFineForElectrons(3100), 0);
    EXPECT_FALSE(r.hw.callsOf("analogValue").empty());
}

TEST(Tpx3TestPulses, ChargeOfTheRequestSetsTheDacsUnlessDigital)
{
    for (bool digital : {false, true}) {
        SCOPED_TRACE(digital);
        Rig r;
        linearPulser(r);
        zv::_Tpx3TpParams tp = tpRequest(false, 1920, digital);
        ASSERT_EQ(r.acquire(1, false, ZV_ACQTYPE_TESTPULSES, 1, &tp), 0) << r.lastError();
        // 1920 electrons give 100 on the linear pulser. Digital pulses do not use the charge, so
        // the fine DAC is left alone.
        EXPECT_EQ(r.hw.dacMemory[0][15], digital ? 256 : 100); // 256: the default
        auto configs = r.hw.generalConfigs;
        // Stops the test before the entry second from the end is read from a list that may be too
        // short.
        ASSERT_GE(configs.size(), 2u);
        // Pulses on with the request's kind during the run, off after it.
        EXPECT_EQ(configs[configs.size() - 2].tpEnabled, 1);
        EXPECT_EQ(configs[configs.size() - 2].tpDigital, digital ? 1 : 0);
        EXPECT_EQ(configs.back().tpEnabled, 0);
    }
}

TEST(Tpx3TestPulses, SimpleTestPulseAcquisitionTakesOneFrame)
{
    Rig r;
    pulseFrames(r);
    // Only the first bit of the first byte is set; the remaining bytes are zero.
    uint8_t ctpr[32] = {0x80};
    ASSERT_EQ(r.dev->doSimpleTestPulseAcquisition(5, 1.5, 2, true, ctpr), 0) << r.lastError();
    EXPECT_EQ(r.dev->acqDataCount(), 1u);
    auto tpCfgs = r.hw.callsOf("setTestPulseCfg");
    ASSERT_EQ(tpCfgs.size(), 1u);
    EXPECT_EQ(tpCfgs[0].args, (std::vector<double>{5, 1.5, 2, 1, 0}));
    EXPECT_EQ(r.hw.ctprs[0][0], 0x80);
    auto starts = r.hw.callsOf("startAcquisition");
    ASSERT_EQ(starts.size(), 1u);
    // The arguments are one frame and a time of 1 s, which the simple call supplies without being
    // asked.
    EXPECT_EQ(starts[0].args, (std::vector<double>{1, 1.0}));
    EXPECT_EQ(r.hw.generalConfigs.back().tpEnabled, 0);

    // The second part lets the start fail: the hardware's code is returned, its message ends up in
    // brackets in the device's own, and the pulses are still switched off.
    r.hw.fail("startAcquisition", -79, "stuck");
    EXPECT_EQ(r.dev->doSimpleTestPulseAcquisition(5, 1.5, 2, false, ctpr), -79);
    EXPECT_EQ(r.lastError(), "Starting acquisition failed (stuck)");
    EXPECT_EQ(r.hw.generalConfigs.back().tpEnabled, 0);
}

// ---------------------------------------------------------------------------------------
// Digital test

TEST(Tpx3DigitalTest, FindsPlantedBadPixelsAndRestoresTheConfiguration)
{
    for (uint32_t chips : {1u, 2u}) {
        SCOPED_TRACE(chips);
        Rig r(chips);
        // A test bit of the user's, which the test's own patterns overwrite and which must be back
        // afterwards.
        r.dev->pixCfg()->setTestBit(17, true);
        const std::vector<uint8_t> before = r.hw.pixelCfg;
        const uint32_t n = 65536 * chips;
        // The first pixel, one inside the first chip and the very last, so a loop that starts late
        // or ends early would miss one.
        for (uint32_t bad : {0u, 4711u, n - 1})
            r.hw.brokenPixels.insert(bad);
        unsigned matches = 0, errors = 0;
        zv::IMpxFrame* frame = nullptr;
        ASSERT_EQ(r.dev->doDigitalTest(&matches, &errors, &frame), 0);
        EXPECT_EQ(matches, n - 3);
        EXPECT_EQ(errors, 3u);
        ASSERT_NE(frame, nullptr);
        // A bad pixel counts 1 in the frame and a good one 0, so the sum equals the number of
        // errors.
        EXPECT_EQ(frame->sum(), 3.0);
        if (chips == 1) {
            EXPECT_EQ(frame->dataU64()[4711], 1u);
        }
        // The frame handed out through the pointer belongs to the caller.
        frame->destroy();
        EXPECT_EQ(r.hw.pixelCfg, before);

        // Without a frame pointer the frame is not kept.
        r.hw.brokenPixels.clear();
        ASSERT_EQ(r.dev->doDigitalTest(&matches, &errors, nullptr), 0);
        // The counters are written anew by each run, not added to: they still held n - 3 and 3
        // from the first.
        EXPECT_EQ(matches, n);
        EXPECT_EQ(errors, 0u);
    }
}

TEST(Tpx3DigitalTest, FailuresRestoreTheConfiguration)
{
    for (std::string op : {"readPixelCfg", "setPixelCfg"}) {
        SCOPED_TRACE(op);
        Rig r;
        r.dev->pixCfg()->setTestBit(17, true);
        const std::vector<uint8_t> before = r.hw.pixelCfg;
        size_t writesBefore = r.hw.callsOf("setPixelCfg").size();
        r.hw.fail(op, -5, "bus error");
        zv::IMpxFrame* frame = nullptr;
        // The two counters may be null; only the frame pointer is given here, and it must stay
        // null after a failure.
        EXPECT_EQ(r.dev->doDigitalTest(nullptr, nullptr, &frame), -1030);
        EXPECT_EQ(frame, nullptr);
        // The test values, then the configuration again (also after a refused write, which
        // may have reached some chips).
        EXPECT_EQ(r.hw.callsOf("setPixelCfg").size(), writesBefore + 2);
        if (op == "readPixelCfg") {
            EXPECT_EQ(r.lastError(), "Could not read pixel configuration: bus error");
            EXPECT_EQ(r.hw.pixelCfg, before);
        }
    }
}

} // namespace

// A frame's DACs are one set: while another thread moves the threshold's fine part of every
// chip back and forth (the set also joins the threshold from its parts), each frame of a
// series carries the same fine part on every chip and the threshold that joins it.
TEST(Tpx3AcqMetaData, FrameDacsAreOneSetWhileAnotherThreadSetsDacs)
{
    constexpr uint32_t kChips = 4;
    constexpr uint32_t kPerChip = 19;
    Rig r(kChips);
    r.deliver(word(1, 1, 1));
    zv::IMpxDacs* dacs = r.dev->dacs();
    ASSERT_NE(dacs, nullptr);
    ASSERT_EQ(dacs->count(), kChips * kPerChip);
    const int fines[2] = {100, 300};
    int joined[2] = {};
    // The joined threshold for each fine part is read back from the device instead of being worked
    // out here. Afterwards the chips stand at 300, a valid set before the other thread begins.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(dacs->setDac(ZV_TPX3_VTHL_FINE, ZV_MPXDACS_CHIP_ALL, fines[i]), 0) << r.lastError();
        joined[i] = dacs->dac(ZV_TPX3_VTHRESHOLD, 0);
    }
    // If both fine parts joined to the same threshold, a frame mixing an old threshold with a new
    // fine part would go unnoticed.
    ASSERT_NE(joined[0], joined[1]);

    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    // Moves all chips between 100 and 300 without a pause until told to stop. The result of setDac
    // is not looked at, so the counter tells attempts, not successful writes.
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            dacs->setDac(ZV_TPX3_VTHL_FINE, ZV_MPXDACS_CHIP_ALL, fines[i % 2]);
            ++changes;
            std::this_thread::yield();
        }
    });
    // A failed ASSERT leaves the test at once, and destroying a thread that is still joinable ends
    // the program. This object stops and joins the setter on every way out, and as it is declared
    // after the rig it does so while the DACs still exist.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, setter};
    int framesSeen = 0;
    std::set<int> finesSeen;
    for (int series = 0; series < 20 && !::testing::Test::HasFailure(); ++series) {
        // A start that meets the other thread's DAC write to the chips is refused as busy.
        int rc = 0;
        // Each series may retry for 20 s, so a device that stays busy fails the test instead of
        // hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            rc = r.acquire(5, false, ZV_ACQTYPE_FRAMES, 1, nullptr, 0.001);
        } while (rc == ZV_ERR_DEVICE_BUSY && std::chrono::steady_clock::now() < end);
        ASSERT_EQ(rc, 0) << r.lastError();
        for (uint32_t index = 0; index < 5; ++index) {
            zv::IMpxFrame* f = r.frame(index);
            ASSERT_NE(f, nullptr);
            std::vector<uint16_t> got(kChips * kPerChip);
            // The size is in bytes: 4 chips x 19 DACs x 2 bytes = 152.
            ASSERT_EQ(f->metaDataRaw("DACs", got.data(), got.size() * 2), 0);
            f->decRefCount();
            ++framesSeen;
            const int fine = got[ZV_TPX3_VTHL_FINE];
            // The first chip's fine part decides which of the two sets this frame should carry;
            // any third value stops the test, as there would be no joined threshold to compare
            // with.
            const int which = fine == fines[0] ? 0 : fine == fines[1] ? 1 : -1;
            ASSERT_NE(which, -1) << "fine part " << fine;
            finesSeen.insert(fine);
            for (uint32_t chip = 0; chip < kChips; ++chip) {
                EXPECT_EQ(got[chip * kPerChip + ZV_TPX3_VTHL_FINE], fine) << "chip " << chip << ", frame " << framesSeen;
                // The threshold has to belong to the same fine part: 100 beside the threshold
                // joined from 300 would mean that the set was read in the middle of a change.
                EXPECT_EQ(got[chip * kPerChip + ZV_TPX3_VTHRESHOLD], joined[which])
                    << "chip " << chip << ", frame " << framesSeen;
            }
        }
    }
    // 20 series of 5 frames, so none was skipped.
    EXPECT_EQ(framesSeen, 100);
    // Without a single change by the other thread the frames would agree anyway and the test would
    // prove nothing.
    EXPECT_GT(changes.load(), 0);
}
