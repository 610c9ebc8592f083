// The spectra panel's lines from hand-made spectra and series (also through the controller's
// display), hidden and floating panels, and the message log.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>

#include <memory>

#include "qfancytabwidget.h"
#include "qmpxframe.h"
#include "qwplot.h"
#include "spectrapanels.h"
#include "tlhost.h"

using namespace tltest;
using PluginTutorlens::MsgPanel;
using PluginTutorlens::PnlSpectra;
using PluginTutorlens::RateSeries;

namespace {

// The controller's shapes: five spectra of 100 and 20000 zero bins, five empty series.
struct Results {
    // Zeroes each buffer after sizing it, so a test sets only the bins it is about.
    Results()
    {
        for (int k = 0; k < 5; ++k) {
            size[k].resize(100);
            std::fill(size[k].data, size[k].data + 100, 0u);
            energy[k].resize(20000);
            std::fill(energy[k].data, energy[k].data + 20000, 0u);
        }
    }
    Buffer<unsigned int> size[5];
    Buffer<unsigned int> energy[5];
    RateSeries series[5];
};

// Takes item k of the plot's first data layer; the cast gives null if that item is not a line.
QWDLine* line(QWPlot* plot, int k) { return dynamic_cast<QWDLine*>(plot->dataArea->dataLayers.first()->items[k]); }

// Copies the points into pairs, which compare directly with a literal list.
std::vector<std::pair<double, double>> pointsOf(QWDLine* l)
{
    std::vector<std::pair<double, double>> out;
    for (const auto& p : l->points)
        out.push_back({p.x, p.y});
    return out;
}

} // namespace

TEST(TutorlensSpectra, LinesFollowTheSpectraAndSeries)
{
    PnlSpectra panel(nullptr);
    // Each plot names its axes with their units.
    const struct {
        QWPlot* plot;
        const char* x;
        const char* y;
    } axes[] = {{panel.pltEnergy, "Energy (keV)", "Tracks"},
                {panel.pltSize, "Size (pixels)", "Tracks"},
                {panel.pltTimeline, "Time (s)", "Tracks per interval"}};
    for (const auto& a : axes) {
        EXPECT_EQ(a.plot->labelBottom->text, a.x);
        EXPECT_EQ(a.plot->labelLeft->text, a.y);
        EXPECT_TRUE(a.plot->labelBottom->visible && a.plot->labelLeft->visible) << a.x;
    }
    ASSERT_EQ(panel.pltEnergy->dataArea->dataLayers.first()->items.size(), 4);
    EXPECT_EQ(panel.pltEnergy->legendBottom->texts, (QList<QString>{"Alpha", "Electron", "Muon", "Dot"}));
    // A new line starts with the two points (0, 0) and (1, 0); finding them later shows that an
    // update left the line alone.
    EXPECT_EQ(pointsOf(line(panel.pltEnergy, 1)), (std::vector<std::pair<double, double>>{{0, 0}, {1, 0}}));
    Results r;
    r.energy[1].data[10] = 1;
    r.energy[1].data[15] = 1;
    r.energy[0].data[10] = r.energy[0].data[15] = 1;
    r.size[1].data[7] = 2;
    // Times are absolute here and drawn from the first entry: 100.0 and 100.5 become 0 and 0.5.
    r.series[1] = {{100.0, 3}, {100.5, 1}};

    // Hidden: nothing changes.
    panel.updateSpectra(r.size, r.energy, r.series);
    EXPECT_EQ(line(panel.pltEnergy, 0)->points.size(), 2u);

    panel.show();
    panel.updateSpectra(r.size, r.energy, r.series);
    QWDLine* alpha = line(panel.pltEnergy, 0);
    // The energy line ends at the last filled bin: bins 0 to 15 give 16 points, not 20000.
    ASSERT_EQ(alpha->points.size(), 16u);
    EXPECT_EQ(alpha->points[10].y, 1);
    EXPECT_EQ(alpha->points[15].y, 1);
    EXPECT_EQ(alpha->points[14].y, 0);
    // A class without energies keeps its energy line; its size line is redrawn.
    EXPECT_EQ(pointsOf(line(panel.pltEnergy, 1)), (std::vector<std::pair<double, double>>{{0, 0}, {1, 0}}));
    // Size lines are not cut short: all 100 bins are drawn, even when they are all zero.
    EXPECT_EQ(line(panel.pltSize, 1)->points.size(), 100u);
    EXPECT_EQ(line(panel.pltSize, 0)->points[7].y, 2);
    EXPECT_EQ(pointsOf(line(panel.pltTimeline, 0)), (std::vector<std::pair<double, double>>{{0, 3}, {0.5, 1}}));
    // An empty series keeps its line.
    EXPECT_EQ(line(panel.pltTimeline, 1)->points.size(), 2u);

    panel.showPanel(false);
    r.energy[1].data[30] = 4;
    panel.updateSpectra(r.size, r.energy, r.series);
    // Still 16 points: the new bin 30 is not taken over while the panel is hidden, and waits for
    // the next update after it is shown.
    EXPECT_EQ(line(panel.pltEnergy, 0)->points.size(), 16u);
    panel.showPanel(true);
    panel.updateSpectra(r.size, r.energy, r.series);
    // Bin 30 is now the last filled one, hence 31 points.
    EXPECT_EQ(line(panel.pltEnergy, 0)->points.size(), 31u);
}

TEST(TutorlensSpectra, ControllerHandsItsResultsAtEachDisplay)
{
    QMpxFrame frame;
    QTabBar tabs;
    TestCtrl ctrl(core(), timepixDevice(), &frame, &tabs);
    PnlSpectra panel(nullptr);
    panel.show();
    ctrl.mPnlSpectra = &panel;
    ctrl.initData();
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    // Rows and columns 50 to 54 form one cluster of 25 pixels with 2 in each, a sum of 50. That
    // fills energy bin 50, so the line has 51 points, and size bin 25.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            f->dataU32()[(50 + y) * 256 + 50 + x] = 2; // an alpha of energy 50
    f->setStartTime(1);
    ctrl.analyzeClusters(f.get());
    ctrl.onShowFrame();
    ASSERT_EQ(line(panel.pltEnergy, 0)->points.size(), 51u);
    EXPECT_EQ(line(panel.pltEnergy, 0)->points[50].y, 1);
    EXPECT_EQ(line(panel.pltSize, 0)->points[25].y, 1);
    // One track in one interval; its start time of 1 becomes 0 on the axis.
    EXPECT_EQ(pointsOf(line(panel.pltTimeline, 0)), (std::vector<std::pair<double, double>>{{0, 1}}));
    // The panel is declared after the controller and destroyed before it, so the pointer is
    // cleared first.
    ctrl.mPnlSpectra = nullptr;
}

TEST(TutorlensSpectra, UndockFloatsThePlotsAndClosingDocksThem)
{
    QWidget host;
    auto* panel = new PnlSpectra(&host);
    host.show();
    panel->showPanel(true);
    ASSERT_TRUE(panel->isVisible());
    panel->undock();
    EXPECT_TRUE(panel->isUndocked());
    // The tab widget itself becomes the floating window, without a parent; the panel stays behind,
    // hidden.
    EXPECT_EQ(panel->tabWidget->parent(), nullptr);
    EXPECT_TRUE(panel->tabWidget->isVisible());
    EXPECT_TRUE(panel->tabWidget->windowFlags().testFlag(Qt::Tool));
    EXPECT_FALSE(panel->isVisible());
    // While the plots float, showPanel shows and hides their window and leaves the panel hidden.
    panel->showPanel(false);
    EXPECT_FALSE(panel->tabWidget->isVisible());
    panel->showPanel(true);
    EXPECT_TRUE(panel->tabWidget->isVisible());
    EXPECT_FALSE(panel->isVisible());
    panel->tabWidget->close();
    // Gives the event loop time to finish the docking that the close sets off.
    spin(20);
    EXPECT_FALSE(panel->isUndocked());
    EXPECT_EQ(panel->tabWidget->parentWidget(), panel->frame);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->tabWidget->isVisible());
    // A panel destroyed while floating takes its window along.
    panel->undock();
    // Deleting the panel also takes it off the host's list of children, so the host does not
    // delete it a second time.
    delete panel;
}

TEST(TutorlensMessages, ErrorsInRedOpenOnMessageAndClear)
{
    MsgPanel panel(nullptr);
    EXPECT_TRUE(panel.openOnMessage());
    EXPECT_EQ(panel.btClear->toolTip(), "Clear Log");
    EXPECT_FALSE(panel.btClear->icon().isNull());
    panel.hide();
    panel.logMsg(1, "bad thing");
    EXPECT_TRUE(panel.isVisible());
    panel.logMsg(0, "plain thing");
    const QString html = panel.txtLog->toHtml();
    // The text follows the style directly, which ties the red to this message and not just to the
    // log.
    EXPECT_TRUE(html.contains("color:#ff0000;\">bad thing")) << html.toStdString();
    EXPECT_FALSE(html.contains("color:#ff0000;\">plain thing"));
    EXPECT_EQ(panel.txtLog->toPlainText(), "bad thing\nplain thing");
    panel.chbOpen->setChecked(false);
    panel.hide();
    panel.logMsg(0, "quiet");
    // With the box unticked a message no longer opens the panel.
    EXPECT_FALSE(panel.isVisible());
    panel.btClear->click();
    EXPECT_TRUE(panel.txtLog->toPlainText().isEmpty());
}
