// Frames on the controller's frame widget (sub-frame tabs, normalisation by time, element
// types, masked-pixel overlay, statistics region, tooltips) and the pixel-configuration
// matrices and edits, over the core's simulated Medipix3 device (256 x 256).
#include <gtest/gtest.h>

#include <QTabBar>

#include <memory>

#include "devhelmhost.h"
#include "qmpxframe.h"
#include "zv/IMpxPixCfg.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx;

namespace {

// The controller takes the addresses of frame and tabs, so both are declared before it: members
// are built in declaration order and destroyed in reverse, which makes the controller the first to
// go. Moving ctrl above them would leave it holding pointers to widgets already destroyed.
struct View {
    View() : ctrl(new TestCtrl(core(), simDevice(), &frame, &tabs)) { frame.resize(300, 300); }
    // Returns -12345 while no picture exists, a value no test expects, so a missing picture fails
    // the comparison instead of dereferencing null. The index is row by row and is not checked
    // against the picture size.
    double shown(unsigned i = 0) const { return frame.image->data ? frame.image->data[i] : -12345; }
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
};

// A frame with named sub-frames of its size, sub-frame k holding k + 1 everywhere.
zv::IMpxFrame* withSubFrames(const std::vector<const char*>& names)
{
    zv::IMpxFrame* f = makeFrame(4, 3, ZV_FRAMETYPE_U32, 0);
    for (size_t k = 0; k < names.size(); ++k) {
        zv::IMpxFrame* s = f->addSubFrame(names[k]);
        s->init(4, 3, ZV_FRAMETYPE_U32);
        // The parent holds 0 and the sub-frames 1, 2, 3 and so on, so one drawn pixel tells which
        // of them is shown: tab index 2 must give 3.0.
        s->fillWithValue(double(k + 1));
    }
    return f;
}

// The device's configuration with nothing masked and every THL adjustment at thl.
void resetPixCfg(uint8_t thl = 5)
{
    // The edits go to a private copy that is handed over whole with setPixCfg. The copy stays
    // owned here and is destroyed afterwards. The device outlives a View, so a test that depends
    // on the mask or THL values calls this first.
    zv::IMpxPixCfg* copy = simDevice()->createCopyOfPixCfg();
    ASSERT_NE(copy, nullptr);
    copy->maskAll(false);
    copy->setThlAll(thl);
    simDevice()->setPixCfg(copy);
    copy->destroy();
}

// Both the width and the height of the device; pixel (x, y) has index x + W * y.
const uint32_t W = 256;

} // namespace

TEST(DevCtrlDisplay, SubFramesGetTabsAndTheChosenTabIsKept)
{
    View v;
    v.ctrl->setFrame(withSubFrames({"A", "B", "C"}));
    ASSERT_EQ(v.tabs.count(), 3);
    EXPECT_EQ(v.tabs.tabText(0), "A");
    EXPECT_EQ(v.tabs.tabText(2), "C");
    EXPECT_EQ(v.ctrl->subFrameIndex(), 0);
    EXPECT_EQ(v.shown(), 1.0);
    // Only the tab bar is touched here, so the controller has to pick up the change from the bar
    // itself.
    v.tabs.setCurrentIndex(2);
    EXPECT_EQ(v.ctrl->subFrameIndex(), 2);
    EXPECT_EQ(v.shown(), 3.0);
    // Same number of tabs but new names: the texts must be replaced while index 2 stays chosen,
    // hence 3.0 again rather than 1.0.
    v.ctrl->setFrame(withSubFrames({"X", "Y", "Z"}));
    EXPECT_EQ(v.tabs.tabText(0), "X");
    EXPECT_EQ(v.tabs.currentIndex(), 2);
    EXPECT_EQ(v.shown(), 3.0);
}

TEST(DevCtrlDisplay, NamedAndUnnamedFramesWithoutSubFrames)
{
    View v;
    // Starting from two tabs makes the later count of 1 prove that the old tabs were removed.
    v.ctrl->setFrame(withSubFrames({"A", "B"}));
    zv::IMpxFrame* named = makeFrame(4, 3, ZV_FRAMETYPE_U32, 7);
    named->setFrameName("Counts");
    v.ctrl->setFrame(named);
    ASSERT_EQ(v.tabs.count(), 1);
    EXPECT_EQ(v.tabs.tabText(0), "Counts");
    EXPECT_FALSE(v.tabs.isHidden());
    v.ctrl->setFrame(makeFrame(4, 3, ZV_FRAMETYPE_U32, 8));
    EXPECT_TRUE(v.tabs.isHidden());
    EXPECT_EQ(v.ctrl->subFrameIndex(), -1);
    EXPECT_EQ(v.shown(), 8.0);
}

TEST(DevCtrlDisplay, NormalisationByTimeDrawsACopy)
{
    struct Case {
        double time;
        double drawn;
    };
    // The value 10 is divided by the time: 10 / 0.5 = 20 and 10 / 4 = 2.5. A time of 0 cannot be
    // divided by, so the value is drawn unchanged.
    for (const Case& c : {Case{0.5, 20.0}, Case{0.0, 10.0}, Case{4.0, 2.5}}) {
        SCOPED_TRACE(c.time);
        View v;
        zv::IMpxFrame* f = makeFrame(4, 3, ZV_FRAMETYPE_U32, 10);
        f->setAcqTime(c.time);
        // setFrame takes over the caller's reference. The extra one keeps f readable for the
        // checks below and is given back at the end of the pass.
        f->incRefCount();
        v.ctrl->setFrame(f);
        v.ctrl->normalizeByTime(true);
        EXPECT_DOUBLE_EQ(v.shown(), c.drawn);
        ASSERT_NE(v.ctrl->displayedFrame(), nullptr);
        EXPECT_EQ(v.ctrl->displayedFrame()->frameType(), ZV_FRAMETYPE_DOUBLE);
        // The acquired frame itself is never changed.
        EXPECT_EQ(f->dataU32()[0], 10u);
        v.ctrl->normalizeByTime(false);
        EXPECT_DOUBLE_EQ(v.shown(), 10.0);
        EXPECT_EQ(v.ctrl->displayedFrame(), nullptr);
        f->decRefCount();
    }
}

TEST(DevCtrlDisplay, ElementTypesAndNullFrames)
{
    View v;
    v.ctrl->setFrame(nullptr);
    v.ctrl->showFrame(nullptr);
    v.ctrl->updateCurrentFrame();
    EXPECT_EQ(v.frame.image->data, nullptr);
    for (uint8_t type : {ZV_FRAMETYPE_I16, ZV_FRAMETYPE_U32, ZV_FRAMETYPE_U64, ZV_FRAMETYPE_DOUBLE}) {
        // Each frame is filled with its own type number, so a picture left over from the previous
        // pass would show the wrong value.
        v.ctrl->setFrame(makeFrame(5, 2, type, type));
        EXPECT_EQ(v.shown(), double(type)) << int(type);
    }
    // An element type the widget does not take leaves the picture as it was.
    zv::IMpxFrame* other = makeFrame(5, 2, ZV_FRAMETYPE_U32, 0);
    // The frame may refuse type 3, and both outcomes are accepted. If it does, the frame never
    // reaches setFrame and its reference must be dropped here.
    if (other->init(5, 2, 3) == 0 && other->frameType() == 3) {
        v.ctrl->setFrame(other);
        EXPECT_EQ(v.shown(), double(ZV_FRAMETYPE_DOUBLE));
    } else {
        other->decRefCount();
    }
}

TEST(DevCtrlDisplay, MaskOverlayOnlyOnFramesOfTheDeviceSize)
{
    View v;
    resetPixCfg();
    v.ctrl->acqParams().count = 1;
    v.ctrl->acqParams().time = 0.01;
    bool done = false;
    QObject::connect(v.ctrl.get(), &DevCtrlMpx::acqAllFinished, &v.frame, [&](int) { done = true; });
    v.ctrl->startAcq();
    // The finished signal alone is not enough: the overlay can be checked only once the display is
    // ready and a picture of the device's size has been drawn.
    ASSERT_TRUE(waitUntil([&] { return done && v.ctrl->isDisplayReady() && v.frame.image->data; }));
    v.ctrl->showMaskedPixels(true);
    EXPECT_TRUE(v.frame.image->showSpecialPixels);
    // A loaded frame of another size has no pixels of the device's mask.
    v.ctrl->setFrame(makeFrame(16, 16, ZV_FRAMETYPE_U32, 1));
    EXPECT_FALSE(v.frame.image->showSpecialPixels);
}

TEST(DevCtrlDisplay, RegionFollowsZoomAndSelections)
{
    View v;
    v.ctrl->setFrame(makeFrame(64, 32, ZV_FRAMETYPE_U32, 1));
    v.ctrl->onFrameZoomRectChanged(QRect(5, 5, 10, 10));
    ASSERT_NE(v.ctrl->region(), nullptr);
    EXPECT_EQ(v.ctrl->region()->x, 5);
    EXPECT_EQ(v.ctrl->region()->y, 5);
    EXPECT_EQ(v.ctrl->region()->w, 10);
    EXPECT_EQ(v.ctrl->region()->h, 10);
    // A zoom rectangle covering the whole 64 x 32 frame means no restriction, which is reported as
    // a null region.
    v.ctrl->onFrameZoomRectChanged(QRect(0, 0, 64, 32));
    EXPECT_EQ(v.ctrl->region(), nullptr);
    v.ctrl->onSelectionRectsChanged({QRect(1, 2, 3, 4)});
    ASSERT_NE(v.ctrl->region(), nullptr);
    EXPECT_EQ(v.ctrl->region()->x, 1);
    EXPECT_EQ(v.ctrl->region()->h, 4);
    v.ctrl->onSelectionRectsChanged({});
    EXPECT_EQ(v.ctrl->region(), nullptr);
}

TEST(DevCtrlDisplay, TooltipsGiveRegionStatistics)
{
    View v;
    zv::IMpxFrame* f = makeFrame(20, 20, ZV_FRAMETYPE_U32, 4);
    // Second rectangle (10..11, 10..11): values 1, 1, 3, 3.
    f->dataU32()[10 + 20 * 10] = 1;
    f->dataU32()[11 + 20 * 10] = 1;
    f->dataU32()[10 + 20 * 11] = 3;
    f->dataU32()[11 + 20 * 11] = 3;
    v.ctrl->setFrame(f);
    v.ctrl->onSelectionRectsChanged({QRect(0, 0, 4, 4), QRect(10, 10, 2, 2)});
    // The total is 1 + 1 + 3 + 3 = 8 over 4 pixels, so the mean is 2. The text is compared only up
    // to the deviation, whose digits are left open.
    const QString second = v.ctrl->onFrameTooltip(11, 11, 3);
    EXPECT_TRUE(second.startsWith("[11,11]=3\nMin, Max: 1, 3\nCount, Total: 4, 8\nMean: 2 ± ")) << second.toStdString();
    EXPECT_TRUE(second.contains("\nCNR: ")) << second.toStdString();
    // The first rectangle has 4 x 4 pixels of value 4, giving a total of 64 with no spread. It
    // reports SNR where the second one reports CNR.
    const QString first = v.ctrl->onFrameTooltip(1, 1, 4);
    EXPECT_TRUE(first.startsWith("[1,1]=4\nMin, Max: 4, 4\nCount, Total: 16, 64\nMean: 4 ± 0\nSNR: "))
        << first.toStdString();
    // Column 15 lies in neither rectangle (0..3 and 10..11), so there is no text at all.
    EXPECT_EQ(v.ctrl->onFrameTooltip(15, 2, 4), QString());
}

TEST(DevCtrlPixCfg, MaskOverAndUnderTakeOnlyPixelsBeyondTheLimit)
{
    View v;
    zv::IMpxPixCfg* cfg = simDevice()->pixCfg();
    ASSERT_NE(cfg, nullptr);
    for (bool over : {true, false}) {
        SCOPED_TRACE(over);
        resetPixCfg();
        zv::IMpxFrame* f = makeFrame(W, W, ZV_FRAMETYPE_U32, 100);
        // Pixels 0, 1 and 2 now hold 99, 100 and 101. Against the limit 100, masking over takes
        // only pixel 2 and masking under only pixel 0; pixel 1, equal to the limit, stays in both
        // cases.
        f->dataU32()[0] = 99;
        f->dataU32()[2] = 101;
        v.ctrl->setFrame(f);
        EXPECT_EQ(over ? v.ctrl->maskOver(100) : v.ctrl->maskUnder(100), 0);
        cfg = simDevice()->pixCfg();
        EXPECT_EQ(cfg->isMasked(0), !over);
        EXPECT_FALSE(cfg->isMasked(1));
        EXPECT_EQ(cfg->isMasked(2), over);
        EXPECT_EQ(cfg->maskedCount(), 1u);
    }
}

TEST(DevCtrlPixCfg, EditsRefuseFramesAndPixelsOutsideTheDevice)
{
    View v;
    resetPixCfg();
    // No frame yet.
    EXPECT_EQ(v.ctrl->maskOver(0), -1);
    EXPECT_EQ(v.ctrl->shiftThlUnder(1000, 0), -1);
    // Half the device's width, filled with 500, which is beyond every limit used below. Without
    // the size check the edits would therefore change pixels.
    v.ctrl->setFrame(makeFrame(W / 2, W, ZV_FRAMETYPE_U32, 500));
    for (int result : {v.ctrl->maskOver(0), v.ctrl->maskUnder(1000), v.ctrl->shiftThlOver(0, 0),
                       v.ctrl->shiftThlUnder(1000, 0)})
        EXPECT_EQ(result, -1);
    // Valid coordinates run from 0 to 255, so W is the first one outside. The column edit is
    // refused for its row even though column 0 exists.
    EXPECT_EQ(v.ctrl->togglePixCfg(W, 0, DevCtrlMpx::AreaPixel, {}), -1);
    EXPECT_EQ(v.ctrl->togglePixCfg(0, W, DevCtrlMpx::AreaColumn, {}), -1);
    EXPECT_EQ(simDevice()->pixCfg()->maskedCount(), 0u);
    EXPECT_EQ(simDevice()->pixCfg()->thl(0), 5);
}

TEST(DevCtrlPixCfg, ThresholdShiftsStepOrMask)
{
    View v;
    zv::IMpxPixCfg* cfg = simDevice()->pixCfg();
    const uint8_t top = cfg->maxThl();
    struct Case {
        bool over;
        uint8_t thl;
        bool masked;
        uint8_t after;
    };
    // Over the limit lowers the adjustment by one (5 to 4), under it raises it by one (5 to 6). A
    // pixel already at the end of the range, 0 or top, has no step left: it is masked and keeps
    // its adjustment.
    for (const Case& c : {Case{true, 0, true, 0}, Case{true, 5, false, 4}, Case{false, top, true, top},
                          Case{false, 5, false, 6}}) {
        SCOPED_TRACE(std::to_string(c.over) + " " + std::to_string(c.thl));
        resetPixCfg(c.thl);
        zv::IMpxFrame* f = makeFrame(W, W, ZV_FRAMETYPE_I16, 50);
        f->dataI16()[3] = c.over ? 60 : 40;
        v.ctrl->setFrame(f);
        EXPECT_EQ(c.over ? v.ctrl->shiftThlOver(50, 0) : v.ctrl->shiftThlUnder(50, 0), 0);
        cfg = simDevice()->pixCfg();
        EXPECT_EQ(cfg->isMasked(3), c.masked);
        EXPECT_EQ(cfg->thl(3), c.after);
        // Pixels at the limit are not touched.
        EXPECT_EQ(cfg->thl(4), c.thl);
        EXPECT_FALSE(cfg->isMasked(4));
    }
}

TEST(DevCtrlPixCfg, MatrixTabsShowTheConfigurationAndClicksEditIt)
{
    View v;
    resetPixCfg();
    simDevice()->pixCfg()->mask(7 + W * 2, true);
    v.ctrl->setFrame(makeFrame(W, W, ZV_FRAMETYPE_U32, 9));
    v.ctrl->setPixCfgTabsShown(true);
    v.ctrl->onCurrentTabChanged(DevCtrlMpx::PixCfgMask);
    ASSERT_NE(v.ctrl->pixCfgFrame(), nullptr);
    EXPECT_EQ(v.ctrl->pixCfgFrame()->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(v.shown(0), 1.0);         // counting
    EXPECT_EQ(v.shown(7 + W * 2), 0.0); // masked
    // The wording follows the value passed in, not the device's mask: the same pixel reads as
    // unmasked for 1 and masked for 0.
    EXPECT_EQ(v.ctrl->onFrameTooltip(3, 4, 1), "[3,4]=Unmasked");
    EXPECT_EQ(v.ctrl->onFrameTooltip(3, 4, 0), "[3,4]=Masked");

    // Column 7 is not wholly masked: a click masks it, a second one unmasks it.
    EXPECT_EQ(v.ctrl->togglePixCfg(7, 0, DevCtrlMpx::AreaColumn, {}), 0);
    EXPECT_TRUE(simDevice()->pixCfg()->isMaskedColumn(7));
    EXPECT_EQ(v.ctrl->togglePixCfg(7, 0, DevCtrlMpx::AreaColumn, {}), 0);
    EXPECT_FALSE(simDevice()->pixCfg()->isMaskedColumn(7));

    // THL view: a click at the largest adjustment changes nothing.
    v.ctrl->onCurrentTabChanged(DevCtrlMpx::PixCfgThl);
    EXPECT_EQ(v.shown(0), 5.0);
    const uint8_t top = simDevice()->pixCfg()->maxThl();
    // Pixel 1 is put at the limit and pixel 0 left at 5, so the two clicks show both outcomes: 1
    // keeps its value, 0 steps to 6.
    simDevice()->pixCfg()->setThl(1, top);
    v.ctrl->togglePixCfg(1, 0, DevCtrlMpx::AreaPixel, {});
    v.ctrl->togglePixCfg(0, 0, DevCtrlMpx::AreaPixel, {});
    EXPECT_EQ(simDevice()->pixCfg()->thl(1), top);
    EXPECT_EQ(simDevice()->pixCfg()->thl(0), 6);

    // The fifth matrix is not the base's to copy: zeros, never stale memory.
    v.ctrl->onCurrentTabChanged(DevCtrlMpx::PixCfgThh);
    EXPECT_EQ(v.shown(0), 0.0);

    // Back to the frame: the matrix frame goes.
    v.ctrl->onCurrentTabChanged(0);
    EXPECT_EQ(v.ctrl->pixCfgFrame(), nullptr);
    EXPECT_EQ(v.ctrl->shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
    // The 9 shows that the frame was kept while the matrices were on display.
    EXPECT_EQ(v.shown(0), 9.0);
}
