// The image panels against a controller on the simulated Timepix: the display range typed,
// following the sliders and in tracking mode; the statistics and track tables; the histogram.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSlider>
#include <QTabBar>
#include <QTableWidget>
#include <QTabWidget>

#include <memory>

#include "imagepanels.h"
#include "qmpxframe.h"
#include "qplot.h"
#include "qsmallwidgets.h"
#include "tlhost.h"
#include "zv/ISettings.h"

using namespace tltest;
using PluginTutorlens::PnlHistogram;
using PluginTutorlens::PnlImageInfo;
using PluginTutorlens::PnlImageProps;

namespace {

// The controller is built with the addresses of frame and tabs, so it is declared last: it is
// constructed after them and destroyed before them. A test declares its panels after the Rig, so
// these go before the controller they were given.
struct Rig {
    Rig() : ctrl(new TestCtrl(core(), timepixDevice(), &frame, &tabs)) {}
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
};

// Mostly zeros with hot pixels of value 1000 at every 50th pixel, and 1 at every 7th.
zv::RefData<zv::IMpxFrame> hotFrame(uint32_t hot)
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    // Index 0 divides by both 50 and 7, and hot wins there. 1311 of the 65536 pixels are hot,
    // about 2 %, so the 0.99 fractile falls among them and depends on the hot value a test picks.
    for (uint32_t i = 0; i < 65536; ++i)
        f->dataU32()[i] = i % 50 == 0 ? hot : (i % 7 == 0 ? 1 : 0);
    return f;
}

// Column 1 holds the values. The item must exist already, as item() returns null for a cell that
// was never filled.
QString cell(QTableWidget* t, int row) { return t->item(row, 1)->text(); }

} // namespace

TEST(TutorlensImageProps, SliderFollowsFractilesUntilAnEditTakesTheFocus)
{
    Rig r;
    PnlImageProps panel(nullptr, &r.frame, r.ctrl.get());
    QSignalSpy ranges(&panel, &PnlImageProps::sigRangeChanged);
    zv::RefData<zv::IMpxFrame> f = hotFrame(1000);
    panel.onFrameChanged(f.get(), nullptr);
    EXPECT_EQ(ranges.count(), 0); // untouched: the panel sets no range
    // setValue() emits sliderMoved only while the slider is held down, so the slot is called by
    // hand. The slider counts thousandths: 990 stands for the fractile 0.99.
    panel.slMax->setValue(990);
    panel.on_slMax_sliderMoved(990);
    const double expected = f->fractile(0.99, 256, nullptr);
    EXPECT_DOUBLE_EQ(panel.maxRange(), expected);
    // Moving one slider sets both ends; the untouched minimum slider gives the fractile 0.
    EXPECT_DOUBLE_EQ(panel.minRange(), f->fractile(0.0, 256, nullptr));
    EXPECT_EQ(panel.edMax->text(), panel.doubleToStringNice(expected));
    // A style sheet on the edits marks a range that follows the sliders; it is cleared again when
    // the rule ends.
    EXPECT_FALSE(panel.edMin->styleSheet().isEmpty());
    EXPECT_DOUBLE_EQ(r.frame.image->maximum, expected);
    ASSERT_EQ(ranges.count(), 1);

    // The rule is kept for the next frame, within its region.
    zv::RefData<zv::IMpxFrame> g = hotFrame(3000);
    zv::Region region{0, 0, 128, 64};
    panel.onFrameChanged(g.get(), &region);
    EXPECT_DOUBLE_EQ(panel.maxRange(), g->fractile(0.99, 256, &region));
    EXPECT_EQ(ranges.count(), 2);

    // A focused edit ends it.
    panel.onMinFocused(true);
    EXPECT_TRUE(panel.edMin->styleSheet().isEmpty());
    const double kept = panel.maxRange();
    zv::RefData<zv::IMpxFrame> h = hotFrame(9000);
    // Under the old rule the hot value 9000 would shift the maximum, so an unchanged range shows
    // that the sliders are no longer followed.
    panel.onFrameChanged(h.get(), nullptr);
    EXPECT_DOUBLE_EQ(panel.maxRange(), kept);
    EXPECT_EQ(ranges.count(), 2);
    // The frames are declared after the panel and so are released before it; null is handed in
    // while they still exist.
    panel.onFrameChanged(nullptr, nullptr);
}

TEST(TutorlensImageProps, TypedNumbersSetTheRangeAndOtherTextsNothing)
{
    Rig r;
    PnlImageProps panel(nullptr, &r.frame, r.ctrl.get());
    QSignalSpy ranges(&panel, &PnlImageProps::sigRangeChanged);
    panel.edMin->setText("12");
    EXPECT_EQ(panel.minRange(), 12);
    ASSERT_EQ(ranges.count(), 1);
    EXPECT_EQ(ranges.at(0).at(0).toDouble(), 12);
    EXPECT_EQ(r.frame.image->minimum, 12);
    // The whole text must be a number. "1,234.5" fails because its comma counts as a decimal
    // point, which gives two points.
    for (const char* text : {"abc", "", "1,234.5", "12x"}) {
        SCOPED_TRACE(text);
        panel.edMin->setText(text);
        EXPECT_EQ(panel.minRange(), 12);
    }
    EXPECT_EQ(ranges.count(), 1);
    // A decimal comma is the decimal point.
    panel.edMin->setText("1,5");
    EXPECT_EQ(panel.minRange(), 1.5);
    EXPECT_EQ(ranges.count(), 2);
    panel.edMin->setText("12");
    EXPECT_EQ(ranges.count(), 3);
    panel.edMax->setText("12"); // min = max is passed on as it is
    EXPECT_EQ(panel.maxRange(), 12);
    // Eight significant digits without trailing zeros: 123456789 is rounded to 1.2345679e+08.
    EXPECT_EQ(panel.doubleToStringNice(1000), "1000");
    EXPECT_EQ(panel.doubleToStringNice(0.1), "0.1");
    EXPECT_EQ(panel.doubleToStringNice(123456789), "1.2345679e+08");
}

TEST(TutorlensImageProps, TrackingRangeFromZeroAndBackToImaging)
{
    Rig r;
    PnlImageProps panel(nullptr, &r.frame, r.ctrl.get());
    panel.loadSettings();
    panel.edMin->setText("2");
    panel.edMax->setText("50");
    // Tracking pins the minimum to 0 and locks its controls. The typed range 2 to 50 must survive
    // the switch, since imaging mode gets it back below.
    panel.setMode(PluginTutorlens::AutoRangeTracking);
    EXPECT_FALSE(panel.slMin->isEnabled());
    EXPECT_FALSE(panel.edMin->isEnabled());
    EXPECT_EQ(panel.edMin->text(), "0");
    EXPECT_EQ(panel.edMax->text(), "1000");
    EXPECT_EQ(panel.slMax->maximum(), 1000);
    EXPECT_EQ(panel.minRange(), 0);
    EXPECT_EQ(panel.maxRange(), 1000);
    // In tracking mode the slider counts pixel values, not thousandths of a fractile: 300 means a
    // maximum of 300.
    panel.slMax->setValue(300);
    panel.on_slMax_sliderMoved(300);
    EXPECT_EQ(panel.minRange(), 0);
    EXPECT_EQ(panel.maxRange(), 300);
    EXPECT_EQ(panel.edMax->text(), "300");

    panel.setMode(PluginTutorlens::AutoRangeImaging);
    EXPECT_TRUE(panel.slMin->isEnabled());
    EXPECT_EQ(panel.minRange(), 2);
    EXPECT_EQ(panel.maxRange(), 50);
    EXPECT_EQ(panel.edMax->text(), "50");
    // Each mode keeps its own range, so the 300 set before the detour through imaging returns.
    panel.setMode(PluginTutorlens::AutoRangeTracking);
    EXPECT_EQ(panel.maxRange(), 300);
    EXPECT_EQ(panel.slMax->value(), 300);

    // "TrackingMaxRange" limits the slider in tracking mode.
    r.ctrl->mEduSettings->setDouble("Settings", "TrackingMaxRange", 400);
    // A new panel loads the settings after the limit was changed. It does not take over the first
    // panel's 300 but starts at its own limit.
    PnlImageProps limited(nullptr, &r.frame, r.ctrl.get());
    limited.loadSettings();
    limited.setMode(PluginTutorlens::AutoRangeTracking);
    EXPECT_EQ(limited.slMax->maximum(), 400);
    EXPECT_EQ(limited.slMax->value(), 400);
    r.ctrl->mEduSettings->setDouble("Settings", "TrackingMaxRange", 1000);
}

TEST(TutorlensImageInfo, StatisticsOfTheRegionAndTrackCounts)
{
    Rig r;
    PnlImageInfo panel(nullptr, r.ctrl.get());
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    f->dataU32()[0] = 4;
    f->dataU32()[1] = 6;
    // Row 200, column 200 lies outside the corner region, so it must not show in the region's
    // numbers.
    f->dataU32()[200 * 256 + 200] = 100;
    zv::Region corner{0, 0, 2, 2};
    // Hidden: nothing is computed.
    panel.updateStatistics(f.get(), &corner);
    EXPECT_EQ(cell(panel.tbImageInfo, 4), "0");
    panel.show();
    panel.updateStatistics(f.get(), &corner);
    // The corner holds 4, 6, 0 and 0: minimum 0, maximum 6, two pixels that are not zero, sum 10
    // and mean 10 / 4 = 2.5, in rows 2 to 6.
    EXPECT_EQ(cell(panel.tbImageInfo, 2), "0");
    EXPECT_EQ(cell(panel.tbImageInfo, 3), "6");
    EXPECT_EQ(cell(panel.tbImageInfo, 4), "2");
    EXPECT_EQ(cell(panel.tbImageInfo, 5), "10");
    EXPECT_EQ(cell(panel.tbImageInfo, 6), "2.5");

    r.ctrl->initData();
    r.ctrl->analyzeClusters(f.get()); // two tracks: a dot pair at the corner and one far away
    panel.updateStatistics(f.get(), nullptr);
    EXPECT_EQ(cell(panel.tbCounts, 0), "2");
    EXPECT_EQ(cell(panel.tbCounts, 4), "2");
    // The clusters are not analyzed again; the region only selects among the tracks already found,
    // which leaves the one at the corner.
    panel.updateStatistics(f.get(), &corner);
    EXPECT_EQ(cell(panel.tbCounts, 0), "1");

    panel.updateCoordinates(3, 7, 2.5);
    EXPECT_EQ(cell(panel.tbImageInfo, 0), "[3, 7]");
    EXPECT_EQ(cell(panel.tbImageInfo, 1), "2.5");
    panel.onMpxFrameMouseLeave();
    EXPECT_EQ(cell(panel.tbImageInfo, 0), "[-, -]");
    EXPECT_EQ(cell(panel.tbImageInfo, 1), "0");
    panel.onModeChange(1);
    // isVisible() also needs shown parents, so this relies on the show() above.
    EXPECT_TRUE(panel.tabWidget->tabBar()->isVisible());
    panel.tabWidget->setCurrentIndex(1);
    // Mode 0 hides the tab bar and must also go back to the first tab, as the user could not leave
    // the second one without the bar.
    panel.onModeChange(0);
    EXPECT_FALSE(panel.tabWidget->tabBar()->isVisible());
    EXPECT_EQ(panel.tabWidget->currentIndex(), 0);
    panel.updateStatistics(nullptr, nullptr);
}

TEST(TutorlensHistogram, UniformFrameWithAnEmptyRangeSpansOneUnit)
{
    PnlHistogram panel(nullptr);
    EXPECT_EQ(panel.plot()->titleX, "Pixel value (counts)");
    EXPECT_EQ(panel.plot()->titleY, "Pixels");
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    f->fillWithValue(5);
    panel.updateHistogram(f.get(), 5, 5, nullptr); // hidden: nothing
    EXPECT_TRUE(panel.plot()->layers.first()->lines.isEmpty());
    panel.show();
    panel.updateHistogram(f.get(), 5, 5, nullptr);
    ASSERT_EQ(panel.plot()->layers.first()->lines.size(), 1);
    // Minimum and maximum are both 5, which would be an axis of no width, so the upper end becomes
    // 5 + 1 = 6.
    EXPECT_EQ(panel.plot()->xMin, 5);
    EXPECT_EQ(panel.plot()->xMax, 6);
    EXPECT_FALSE(panel.plot()->autoRangeX);
    EXPECT_TRUE(panel.plot()->autoRangeY);
    panel.updateHistogram(f.get(), 0, 10, nullptr);
    // Still one line: an update replaces the previous histogram instead of adding to it.
    ASSERT_EQ(panel.plot()->layers.first()->lines.size(), 1);
    EXPECT_EQ(panel.plot()->xMax, 10);
    panel.updateHistogram(nullptr, 0, 10, nullptr);
}
