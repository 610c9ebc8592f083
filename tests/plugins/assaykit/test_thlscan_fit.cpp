// The threshold-scan window on small and scaled screens: its first geometry lies on the screen
// with Start and the status bar, and shrunk to 1000x700 it takes that size with the spectrum
// plot, its axis labels inside it, clear of every control beside and below it.
#include <QApplication>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>

#include "huescanhost.h"
#include "qfancystatusbar.h"
#include "qplot.h"
#include "runbook.h"
#include "screenfit.h"
#include "ui_viewthlscan.h"
#include "viewthlscan.h"
#include "zv/IDevMpx2.h"

using namespace hstest;
using namespace PluginAssaykit::ThlScan;

namespace {

std::unique_ptr<ViewThlScan> openView(PluginAssaykit::Runbook* runbook)
{
    auto view = std::make_unique<ViewThlScan>(nullptr, core(), runbook, deviceOfType(ZV_DEVTYPE_MPX2));
    view->setObjectName("Threshold Scan");
    return view;
}

QRect rectIn(QWidget* widget, QWidget* window) { return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()); }

// The plot, whose axis labels it paints inside its own rectangle, overlaps no other control.
void expectPlotClear(QWidget* window)
{
    auto* plot = window->findChild<QPlot*>("plot");
    ASSERT_NE(plot, nullptr);
    const QRect plotRect = rectIn(plot, window);
    for (QWidget* control : window->findChildren<QWidget*>()) {
        if (!control->isVisible() || control == plot || plot->isAncestorOf(control) || control->isAncestorOf(plot))
            continue;
        EXPECT_FALSE(plotRect.intersects(rectIn(control, window)))
            << control->objectName().toStdString() << " lies under the plot";
    }
}

} // namespace

TEST(ThlScanScreen, FirstGeometryKeepsStartAndTheStatusBarOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    screenfit::ScopedWindowFit fit;
    PluginAssaykit::Runbook runbook;
    auto view = openView(&runbook);
    view->show();
    screenfit::settle();
    screenfit::expectOnScreen(view.get(), {view->findChild<QPushButton*>("btStart"),
                                           view->findChild<QFancyStatusBar*>("statusBar"),
                                           view->findChild<QPushButton*>("btDeconvAll")});
    expectPlotClear(view.get());
}

TEST(ThlScanScreen, ShrunkWindowKeepsThePlotOffItsControls)
{
    PluginAssaykit::Runbook runbook;
    auto view = openView(&runbook);
    view->resize(1000, 700);
    view->show();
    screenfit::settle();
    EXPECT_EQ(view->size(), QSize(1000, 700)) << "a minimum above the asked size lays the plot over the controls";
    expectPlotClear(view.get());
}
