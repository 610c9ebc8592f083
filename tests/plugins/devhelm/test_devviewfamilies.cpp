// The Medipix2/Timepix and Timepix3 tabs on the simulated devices: the order of the panel
// column, the Panels menu and what it shows at first, the reset menu and its actions, the
// digit grouping, and the Timepix3 time and rate display.
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QMenu>
#include <QTabBar>
#include <QScrollArea>
#include <QTimer>
#include <functional>
#include <QToolButton>
#include <gtest/gtest.h>

#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "devviewmpx2.h"
#include "devctrlmpx3.h"
#include "devviewfile.h"
#include "devviewmpx3.h"
#include "pnldevstgmpx3.h"
#include "pnldevstgtpx.h"
#include "pnldevstgtpx3.h"
#include "pnldigtest.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "pnlmeasurementtpx3.h"
#include "qmpxframe.h"
#include "qmpximage.h"
#include "qtutils.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"
#include "wheelsweep.h"

using namespace devhelmtest;
using PluginDevhelm::DevViewMpx2;
using PluginDevhelm::DevViewTpx3;

namespace {

// The panels of the column, top down.
QList<QWidget*> columnPanels(Ui_DevViewMpx* ui)
{
    // A null cast result ends the loop before its first pass, so a contents widget without a box
    // layout yields an empty list. Layout items with no widget, such as spacers and nested
    // layouts, are skipped, so the list never holds a null pointer.
    QList<QWidget*> panels;
    auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout());
    for (int i = 0; box && i < box->count(); ++i)
        if (QWidget* w = box->itemAt(i)->widget())
            panels << w;
    return panels;
}

// Returns the titles of the checkable entries and appends their check states to the other list, so
// that index i means the same entry in both. The list of states is not cleared here, so callers
// pass an empty one.
QStringList panelMenu(Ui_DevViewMpx* ui, QList<bool>* checked)
{
    QStringList titles;
    for (QAction* action : ui->menuPanels->actions()) {
        if (action->isSeparator() || !action->isCheckable())
            continue;
        titles << action->text();
        checked->append(action->isChecked());
    }
    return titles;
}

// Returns the object names of the reset actions in menu order, or an empty list when the view
// gives no tool button or the button has no menu. Object names do not depend on the displayed
// texts. The checks inside are EXPECTs because the ASSERT macros need a function that returns
// void.
QStringList resetEntries(PluginDevhelm::DevViewMpx* view)
{
    QStringList names;
    // The returned button belongs to the caller, so it is held here and deleted once the names
    // have been copied out.
    std::unique_ptr<QWidget> button(view->initResetBitsMenu());
    auto* tool = qobject_cast<QToolButton*>(button.get());
    if (!tool || !tool->menu())
        return names;
    EXPECT_EQ(tool->toolTip(), "Reset Pixel Cfg. Bits");
    EXPECT_EQ(tool->popupMode(), QToolButton::InstantPopup);
    for (QAction* action : tool->menu()->actions())
        names << action->objectName();
    return names;
}

// Gives the test the view's timing state.
class TimedTpx3View : public DevViewTpx3
{
public:
    using DevViewTpx3::DevViewTpx3;
    // Makes the view look as if a series had begun the given number of seconds ago. Both times are
    // seconds since the epoch as a double, made from a microsecond count so that fractions
    // survive. The timer interval is 100 s, so the timer counts as running but does not fire
    // during a short test; the test calls onTimeProgress() itself.
    void startSeries(double secondsAgo)
    {
        using namespace std::chrono;
        const double now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
        repeatStartTime = lastReportTime = now - secondsAgo;
        acqIndex = 0;
        timeProgressTimer->start(100000);
    }
    void stopSeries() { timeProgressTimer->stop(); }
};

} // namespace

TEST(SepareGroups, GroupsTheDigitsBeforeThePoint)
{
    // Groups of three are counted leftwards from the point, and the digits after it stay as they
    // are: 12345.6 becomes 12 345.6. In the expected values a minus sign takes up a place like a
    // digit, so -123 fills four places and is split after the sign, while -1234 is split into -1
    // and 234. Empty text stays empty.
    const std::pair<QString, QString> cases[] = {
        {"1234567", "1 234 567"}, {"123", "123"},     {"12345.6", "12 345.6"}, {"-123.4", "- 123.4"},
        {"1234", "1 234"},        {"0.1", "0.1"},     {"", ""},                {"1000000.25", "1 000 000.25"},
        {"999.999", "999.999"},   {"-1234", "-1 234"}};
    for (const auto& [text, grouped] : cases)
        EXPECT_EQ(separeGroups(text, ' '), grouped) << text.toStdString();
    EXPECT_EQ(separeGroups("1234567", ','), "1,234,567");
}

TEST(DevViewMpx2, PanelColumnMenuAndResetMenu)
{
    DevViewMpx2 view(nullptr, core(), timepixDevice());
    Ui_DevViewMpx* ui = view.form();
    ASSERT_NE(view.devStgPanel(), nullptr);
    // Panels without an accessor on the view are looked up by type. If one were missing, findChild
    // would put a null in the expected list, and the comparison would fail because columnPanels()
    // returns no nulls.
    QList<QWidget*> expected = {view.imagePropsPanel(), view.findChild<PluginDevhelm::PnlImagePropsAdv*>()};
    expected << static_cast<QWidget*>(view.measurementPanel());
    expected << view.devStgPanel() << view.digTestPanel() << view.filtersPanel()
             << view.findChild<PluginDevhelm::PnlImageInfo*>() << view.findChild<PluginDevhelm::PnlHistogram*>();
    EXPECT_EQ(columnPanels(ui), expected);

    QList<bool> shown;
    QStringList titles = panelMenu(ui, &shown);
    QStringList expectedTitles = {"Image Properties", "Advanced Image Properties"};
    QList<bool> expectedShown = {true, false};
    expectedTitles << "Measurement";
    expectedShown << true;
    // The menu order is not the column order: the menu has Filters before Digital Test, while the
    // column has the digital test panel above the filters. Both orders are fixed separately.
    expectedTitles << "Detector Settings" << "Filters" << "Digital Test" << "Image Info" << "Histogram";
    expectedShown << true << true << false << true << true;
    EXPECT_EQ(titles, expectedTitles);
    EXPECT_EQ(shown, expectedShown);
    // isHidden() gives the panel's own state. The view is never shown in this test, so isVisible()
    // would be false for every panel and could not tell them apart.
    EXPECT_TRUE(view.digTestPanel()->isHidden());
    EXPECT_FALSE(view.filtersPanel()->isHidden());

    EXPECT_EQ(resetEntries(&view), QStringList({"acResetAllBits", "acResetMaskBits", "acResetTestBits", "acResetThlBits"}));
    // The MXR device adds a fifth entry for the second threshold, at the end of the menu; the
    // Timepix list above has four.
    DevViewMpx2 mxr(nullptr, core(), mxrDevice());
    EXPECT_EQ(resetEntries(&mxr).size(), 5);
    EXPECT_EQ(resetEntries(&mxr).last(), "acResetThhBits");

    // The view's pixel-configuration switch reaches the settings panel's mode list.
    emit view.sigPixConfTriggered(true);
    EXPECT_FALSE(view.devStgPanel()->findChild<QWidget*>("cmTpxMode")->isEnabled());
    emit view.sigPixConfTriggered(false);
    EXPECT_TRUE(view.devStgPanel()->findChild<QWidget*>("cmTpxMode")->isEnabled());
    // A measurement switches the panels off together.
    view.enableGui(false, true);
    EXPECT_FALSE(view.devStgPanel()->findChild<QWidget*>("edClock")->isEnabled());
    EXPECT_FALSE(view.digTestPanel()->findChild<QWidget*>("btDoTest")->isEnabled());
    view.enableGui(true, false);
    EXPECT_TRUE(view.devStgPanel()->findChild<QWidget*>("edClock")->isEnabled());
}

TEST(DevViewMpx2, ResetActionsChangeTheDevicesConfiguration)
{
    // The expected threshold after a reset depends on the family: the largest value the
    // configuration allows on Timepix, 0 on Timepix3. The view is made through a function so that
    // each one is opened in its own pass and destroyed before the next.
    struct Family {
        zv::IDevMpx* dev;
        std::function<std::unique_ptr<PluginDevhelm::DevViewMpx>()> open;
        int thl; // -1: the configuration's largest value
    } families[] = {
        {timepixDevice(), [] { return std::make_unique<DevViewMpx2>(nullptr, core(), timepixDevice()); }, -1},
        {timepix3Device(), [] { return std::make_unique<DevViewTpx3>(nullptr, core(), timepix3Device()); }, 0},
    };
    for (const Family& f : families) {
        std::unique_ptr<PluginDevhelm::DevViewMpx> view = f.open();
        // The view was opened through a second call of the device function, so the checks below
        // rely on both calls returning the same device.
        zv::IMpxPixCfg* cfg = f.dev->pixCfg();
        ASSERT_NE(cfg, nullptr);
        // Every pixel starts masked, with its test bit on and threshold 1, so an action that did
        // nothing would be caught by the checks. All three actions run before the first check, so
        // one that undid another would show as well.
        cfg->maskAll(true);
        cfg->setTestBitAll(true);
        cfg->setThlAll(1);
        view->form()->acResetMaskBits->trigger();
        view->form()->acResetTestBits->trigger();
        view->form()->acResetThlBits->trigger();
        EXPECT_FALSE(cfg->isMasked(0));
        EXPECT_FALSE(cfg->isMasked(65535));
        EXPECT_FALSE(cfg->isTestBitOn(17 * 256 + 3));
        EXPECT_EQ(int(cfg->thl(5 * 256 + 5)), f.thl < 0 ? int(cfg->maxThl()) : f.thl);
        cfg->setThlAll(1);
        view->form()->acResetAllBits->trigger();
        // The devices are used by other tests too, so the configuration goes back to its defaults.
        cfg->setDefault();
    }
}

TEST(DevViewTpx3, PanelColumnMenuAndRates)
{
    TimedTpx3View view(nullptr, core(), timepix3Device());
    Ui_DevViewMpx* ui = view.form();
    QList<QWidget*> expected = {view.imagePropsPanel(), view.findChild<PluginDevhelm::PnlImagePropsAdv*>()};
    expected << static_cast<QWidget*>(view.measurementPanel());
    // On Timepix3 the filters panel stands above the digital test panel, the reverse of the
    // Medipix2 column.
    expected << view.devStgPanel() << view.filtersPanel() << view.digTestPanel()
             << view.findChild<PluginDevhelm::PnlImageInfo*>() << view.findChild<PluginDevhelm::PnlHistogram*>();
    EXPECT_EQ(columnPanels(ui), expected);
    QList<bool> shown;
    const QStringList titles = panelMenu(ui, &shown);
    const int filters = static_cast<int>(titles.indexOf("Filters"));
    // indexOf() returns -1 for a missing title; the assertion stops the test before that could be
    // used as an index.
    ASSERT_GE(filters, 0);
    EXPECT_FALSE(shown[filters]) << "the filters panel waits for its menu entry";
    EXPECT_TRUE(view.filtersPanel()->isHidden());
    EXPECT_FALSE(shown[titles.indexOf("Digital Test")]);
    EXPECT_TRUE(shown[titles.indexOf("Detector Settings")]);
    EXPECT_TRUE(ui->mpxFrame->image->tooltipAboveMinimum);
    QList<QAction*> menu = ui->menuPanels->actions();
    for (QAction* action : menu)
        if (action->text() == "Filters")
            action->trigger();
    EXPECT_FALSE(view.filtersPanel()->isHidden());

    // Frames: FPS; data-driven pixels: PPS; time with grouped digits.
    PluginDevhelm::DevCtrlTpx3* ctrl = view.tpx3Controller();
    // The parameters are a local copy, so each change of type takes effect through setAcqParams().
    PluginDevhelm::AcqParams p = ctrl->acqParams();
    p.type = 0;
    ctrl->setAcqParams(p);
    view.startSeries(1234.5);
    view.onTimeProgress();
    // The clock runs on between the two calls, so the elapsed time is slightly over 1234.5 s.
    // Comparing just the start, up to the point, allows for that while still checking the
    // grouping.
    EXPECT_TRUE(view.timeLabel()->text().startsWith("T: 1 234.")) << view.timeLabel()->text().toStdString();
    EXPECT_TRUE(view.timeLabel()->text().endsWith(" s"));
    EXPECT_EQ(view.rateLabel()->text(), "FPS: 0.0");
    p.type = 3;
    ctrl->setAcqParams(p);
    view.onTimeProgress();
    EXPECT_EQ(view.rateLabel()->text(), "PPS: 0.0");
    // Without a running progress timer nothing changes.
    view.stopSeries();
    view.rateLabel()->setText("kept");
    view.onTimeProgress();
    EXPECT_EQ(view.rateLabel()->text(), "kept");
    p.type = 0;
    ctrl->setAcqParams(p);
}

// ---------------------------------------------------------------------------------------
// Medipix3

namespace {

zv::IDevMpx3* mpx3() { return dynamic_cast<zv::IDevMpx3*>(simDevice()); }

} // namespace

TEST(DevViewMpx3, PanelColumnAndPanelsMenu)
{
    using namespace PluginDevhelm;
    DevViewMpx3 view(nullptr, core(), simDevice());
    ASSERT_NE(view.mpx3Controller(), nullptr);
    // The two accessors return different pointer types; after the cast to the base class they must
    // name the same controller, not two separate ones.
    EXPECT_EQ(view.controller(), static_cast<DevCtrlMpx*>(view.mpx3Controller()));
    QList<QWidget*> expected = {view.imagePropsPanel(), view.findChild<PnlImagePropsAdv*>()};
    expected << reinterpret_cast<QWidget*>(view.measurementPanel());
    expected << view.devStgPanel() << view.digTestPanel() << view.filtersPanel() << view.findChild<PnlImageInfo*>()
             << view.findChild<PnlHistogram*>();
    EXPECT_EQ(columnPanels(view.form()), expected);
    QList<bool> shown;
    QStringList titles = {"Image Properties", "Advanced Image Properties", "Measurement"};
    QList<bool> checked = {true, false, true};
    titles << "Detector Settings" << "Filters" << "Digital Test" << "Image Info" << "Histogram";
    checked << true << true << false << true << true;
    EXPECT_EQ(panelMenu(view.form(), &shown), titles);
    EXPECT_EQ(shown, checked);
    EXPECT_TRUE(view.findChild<PnlImagePropsAdv*>()->isHidden());
    EXPECT_TRUE(view.digTestPanel()->isHidden());
    EXPECT_FALSE(view.devStgPanel()->isHidden());
    // The tab's own tabs are the Medipix3 controller's.
    ASSERT_EQ(view.subFrameTabBar()->count(), 5);
    EXPECT_EQ(view.subFrameTabBar()->tabText(4), "TH1");
}

TEST(DevViewMpx3, ResetMenuAndItsActions)
{
    PluginDevhelm::DevViewMpx3 view(nullptr, core(), simDevice());
    EXPECT_EQ(resetEntries(&view), QStringList({"acResetAllBits", "acResetMaskBits", "acResetTestBits",
                                                "acResetThlBits", "acResetThhBits"}));
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(mpx3()->pixCfg());
    ASSERT_NE(cfg, nullptr);
    // Each setting gets its own recognisable value, and the actions then run one at a time. After
    // each of the first three, a setting not yet reset is checked: the second threshold is still 4
    // after the first is reset, pixel 7 is still masked after that, and test bit 9 outlasts the
    // mask reset.
    cfg->setThlAll(3);
    cfg->setThhAll(4);
    cfg->mask(7, true);
    cfg->setTestBit(9, true);
    view.form()->acResetThlBits->trigger();
    // The largest adjustment, not 0 nor the middle.
    EXPECT_EQ(cfg->thl(0), 31);
    EXPECT_EQ(cfg->thl(65535), 31);
    EXPECT_EQ(cfg->thh(0), 4);
    view.form()->acResetThhBits->trigger();
    EXPECT_EQ(cfg->thh(100), 31);
    EXPECT_TRUE(cfg->isMasked(7));
    view.form()->acResetMaskBits->trigger();
    EXPECT_FALSE(cfg->isMasked(7));
    EXPECT_TRUE(cfg->isTestBitOn(9));
    view.form()->acResetTestBits->trigger();
    EXPECT_FALSE(cfg->isTestBitOn(9));
    cfg->setThlAll(3);
    view.form()->acResetAllBits->trigger();
    // This checks that the threshold 3 is gone, without fixing the value that the full reset puts
    // in its place.
    EXPECT_NE(cfg->thl(0), 3);
    cfg->setDefault();
}

TEST(DevViewMpx3, ChipOutlinesFollowColourMode)
{
    QList<QRect> rects;
    QList<QString> texts;
    // The third argument gives the chip index for each tile, row by row. The top left tile holds
    // index 3, so its text is the number counted from one, 4, followed by the fourth name, D. A
    // QRect built from two points includes both corners, so a 128 pixel tile at 0 ends at 127.
    PluginDevhelm::chipOverlay(2, 2, {3, 2, 1, 0}, {"A", "B", "C", "D"}, rects, texts, 128);
    EXPECT_EQ(rects, QList<QRect>({QRect(QPoint(0, 0), QPoint(127, 127)), QRect(QPoint(128, 0), QPoint(255, 127)),
                                   QRect(QPoint(0, 128), QPoint(127, 255)),
                                   QRect(QPoint(128, 128), QPoint(255, 255))}));
    EXPECT_EQ(texts.first(), "4\nD");

    auto* d = dynamic_cast<zv::IDevMpx3*>(simDevice3Chips());
    ASSERT_NE(d, nullptr);
    // The pitches are kept because the test sets its own on a device that others use; they are put
    // back at the end.
    std::vector<double> pitch;
    for (int c = 0; c < 3; ++c) {
        pitch.push_back(d->sensorPitch(c));
        d->setSensorPitch(c, 110.0);
    }
    PluginDevhelm::DevViewMpx3 view(nullptr, core(), d);
    for (bool colour : {false, true}) {
        ASSERT_EQ(d->setColorMode(colour), 0);
        rects.clear();
        texts.clear();
        view.getChipRectsTexts(rects, texts);
        // Colour mode halves the side of a chip in the image. The third chip of the row then
        // covers x from 256 to 383, against 512 to 767 without colour.
        const int side = colour ? 128 : 256;
        ASSERT_EQ(rects.size(), 3) << colour;
        EXPECT_EQ(rects[2], QRect(QPoint(2 * side, 0), QPoint(3 * side - 1, side - 1))) << colour;
        EXPECT_EQ(texts[1].toStdString(), "2\n" + d->chipIDs()[1]);
    }
    d->setOperationMode(ZV_MPX3_OPM_SPM_1CH);
    for (int c = 0; c < 3; ++c)
        d->setSensorPitch(c, pitch[size_t(c)]);
}

TEST(DevViewMpx3, RemoteOperationsReachTheMeasurementPanel)
{
    PluginDevhelm::DevViewMpx3 view(nullptr, core(), simDevice());
    int starts = 0;
    int ends = 0;
    QObject::connect(view.measurementPanel(), &PluginDevhelm::PnlMeasurementBase::sigStart, [&] { ++starts; });
    // With the panel as context object, the lambda runs in the panel's thread even if the signal
    // comes from a worker, so the counter is not written from two threads.
    QObject::connect(view.controller(), &PluginDevhelm::DevCtrlMpx::acqAllFinished, view.measurementPanel(),
                     [&] { ++ends; });
    view.start();
    EXPECT_TRUE(waitUntil([&] { return starts == 1; }, 2000));
    // The run (100 frames of 0.1 s) ends at the stop, before the tab goes. Its end is waited
    // for, not the running flag, which is down too before the worker has begun.
    view.stop();
    EXPECT_TRUE(waitUntil([&] { return ends == 1 && !view.controller()->isAcqRunning(); }, 10000));
}

// The wheel over any spin box, combo box or slider of a device tab (the DAC panel, the
// measurement, settings and filter panels, the toolbars) that the user has not clicked into
// leaves its value, and with it the detector's settings, as they were.
TEST(DevViewMpx2, WheelLeavesEveryControlOfEachFamilyTab)
{
    // Each entry pairs a name, used to label failures, with a function that opens the tab, so a
    // single view exists at a time.
    const struct {
        const char* name;
        std::function<std::unique_ptr<PluginDevhelm::DevViewMpx>()> open;
    } tabs[] = {
        {"Timepix", [] { return std::make_unique<DevViewMpx2>(nullptr, core(), timepixDevice()); }},
        {"Medipix2 MXR", [] { return std::make_unique<DevViewMpx2>(nullptr, core(), mxrDevice()); }},
        {"Timepix3", [] { return std::make_unique<DevViewTpx3>(nullptr, core(), timepix3Device()); }},
        {"Medipix3", [] { return std::make_unique<PluginDevhelm::DevViewMpx3>(nullptr, core(), simDevice()); }},
        {"file replay", [] { return std::make_unique<PluginDevhelm::DevViewFile>(nullptr, core(), fileDevice()); }},
    };
    for (const auto& tab : tabs) {
        SCOPED_TRACE(tab.name);
        std::unique_ptr<PluginDevhelm::DevViewMpx> view = tab.open();
        view->resize(1200, 900);
        // The sweep works on a tab that is on screen and laid out at a fixed size, which is why
        // this view is shown, unlike those in the tests above.
        view->show();
        // Every panel of the column open, so that each control can be reached.
        for (QAction* action : view->form()->menuPanels->actions())
            if (action->isCheckable() && !action->isChecked())
                action->trigger();
        // Lets the pending show and layout events run, so that the newly opened panels have their
        // geometry before the sweep.
        QApplication::processEvents();
        int tried = 0;
        const QStringList changed = wheeltest::controlsTheWheelChanges(view.get(), &tried);
        EXPECT_TRUE(changed.isEmpty()) << changed.join("; ").toStdString();
        // An empty list of changes would also result from finding no controls at all; the minimum
        // count rules that out.
        EXPECT_GE(tried, 5) << "the tab's spin boxes, combo boxes and sliders";
    }
}
