// The Medipix2/Timepix and Timepix3 tabs on the simulated devices: the order of the panel
// column, the Panels menu and what it shows at first, the reset menu and its actions, the
// digit grouping, and the Timepix3 time and rate display.
#include <QAction>
#include <QBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "devviewmpx2.h"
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
#include "ui_devviewmpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"

using namespace devhelmtest;
using PluginDevhelm::DevViewMpx2;
using PluginDevhelm::DevViewTpx3;
using PluginDevhelm::separeGroups;

namespace {

// The panels of the column, top down.
QList<QWidget*> columnPanels(Ui_DevViewMpx* ui)
{
    QList<QWidget*> panels;
    auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout());
    for (int i = 0; box && i < box->count(); ++i)
        if (QWidget* w = box->itemAt(i)->widget())
            panels << w;
    return panels;
}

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

QStringList resetEntries(DevViewMpx2* view)
{
    QStringList names;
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
    expectedTitles << "Detector Settings" << "Filters" << "Digital Test" << "Image Info" << "Histogram";
    expectedShown << true << true << false << true << true;
    EXPECT_EQ(titles, expectedTitles);
    EXPECT_EQ(shown, expectedShown);
    EXPECT_TRUE(view.digTestPanel()->isHidden());
    EXPECT_FALSE(view.filtersPanel()->isHidden());

    EXPECT_EQ(resetEntries(&view), QStringList({"acResetAllBits", "acResetMaskBits", "acResetTestBits", "acResetThlBits"}));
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
        zv::IMpxPixCfg* cfg = f.dev->pixCfg();
        ASSERT_NE(cfg, nullptr);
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
        cfg->setDefault();
    }
}

TEST(DevViewTpx3, PanelColumnMenuAndRates)
{
    TimedTpx3View view(nullptr, core(), timepix3Device());
    Ui_DevViewMpx* ui = view.form();
    QList<QWidget*> expected = {view.imagePropsPanel(), view.findChild<PluginDevhelm::PnlImagePropsAdv*>()};
    expected << static_cast<QWidget*>(view.measurementPanel());
    expected << view.devStgPanel() << view.filtersPanel() << view.digTestPanel()
             << view.findChild<PluginDevhelm::PnlImageInfo*>() << view.findChild<PluginDevhelm::PnlHistogram*>();
    EXPECT_EQ(columnPanels(ui), expected);
    QList<bool> shown;
    const QStringList titles = panelMenu(ui, &shown);
    const int filters = static_cast<int>(titles.indexOf("Filters"));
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
    PluginDevhelm::AcqParams p = ctrl->acqParams();
    p.type = 0;
    ctrl->setAcqParams(p);
    view.startSeries(1234.5);
    view.onTimeProgress();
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
