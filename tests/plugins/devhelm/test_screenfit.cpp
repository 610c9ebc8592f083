// The device-control window on small and scaled screens: its first geometry lies on the
// screen with each device view's status bar (frames per second, acquisitions done, progress)
// and its Start button, and a view undocked into a window of its own fits as well.
#include <QApplication>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>

#include "devhelmhost.h"
#include "devview.h"
#include "mainwindow.h"
#include "qfancystatusbar.h"
#include "qfancytabwidget.h"
#include "screenfit.h"
#include "simplug.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

// The window with a view of every device, shown and settled (fit it with a ScopedWindowFit).
std::unique_ptr<MainWindow> shownWindow()
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->setObjectName("devhelm");
    window->onInitialize();
    window->show();
    screenfit::settle();
    return window;
}

} // namespace

TEST(MainWindowScreen, FirstGeometryKeepsEachViewsStatusBarAndStartOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    screenfit::ScopedWindowFit fit;
    auto window = shownWindow();
    const struct {
        const char* name;
        zv::IDev* device;
    } cases[] = {{"file-replay device", fileDevice()},
                 {"Medipix3 device", simDevice()},
                 {"Timepix3 device", timepix3Device()},
                 {"Timepix device", timepixDevice()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevViewMpx* view = window->getView(c.device);
        ASSERT_NE(view, nullptr);
        const int index = window->dockedViewList().indexOf(view);
        ASSERT_GE(index, 0);
        window->tabWidget()->setCurrentIndex(index);
        screenfit::settle();
        auto* statusBar = view->findChild<QFancyStatusBar*>("statusbar");
        ASSERT_NE(statusBar, nullptr);
        QList<QWidget*> parts{statusBar, view->findChild<QToolButton*>("btStartStop")};
        for (QWidget* part : statusBar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (part->isVisible())
                parts << part;
        screenfit::expectOnScreen(window.get(), parts);
    }
    window->onExit();
}

// A device with a long name: its entry in the device list is elided (the whole name in the
// entry's tool tip), so the list stays narrow and the window's least size, and with it the
// view's Start button, its menu button at the toolbar's end and its status bar, stay on the
// screen.
TEST(MainWindowScreen, ALongDeviceNameIsElidedInTheListAndKeepsTheViewOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    const QString longName = QString("Medipix3 readout of the beamline test bench, second hutch")
                                 .leftJustified(60, 'X');
    ASSERT_EQ(longName.size(), 60);
    Plugged plugged;
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx3", longName.toUtf8().constData(), 8301);
    ASSERT_NE(sim, nullptr);
    plugged.adopt(8301);
    zv::IDev* device = sim->coreDevice();
    ASSERT_NE(device, nullptr);

    screenfit::ScopedWindowFit fit;
    auto window = shownWindow();
    DevViewMpx* view = window->getView(device);
    ASSERT_NE(view, nullptr);
    const int index = window->dockedViewList().indexOf(view);
    ASSERT_GE(index, 0);
    QFancyTabBar* list = window->tabWidget()->tabBar;
    const QString shown = list->tabText(index);
    EXPECT_LT(shown.size(), longName.size()) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(list->tabToolTip(index).contains(longName)) << list->tabToolTip(index).toStdString();
    // The list is no wider than a short name needs, give or take.
    EXPECT_LE(list->sizeHint().width(), 200);
    EXPECT_LE(list->minimumSizeHint().width(), 200);

    const QRect area = window->screen()->availableGeometry();
    const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(least.width(), area.width()) << "least width " << least.width();
    EXPECT_LE(least.height(), area.height()) << "least height " << least.height();

    window->tabWidget()->setCurrentIndex(index);
    screenfit::settle();
    auto* statusBar = view->findChild<QFancyStatusBar*>("statusbar");
    ASSERT_NE(statusBar, nullptr);
    screenfit::expectOnScreen(window.get(), {statusBar, view->findChild<QToolButton*>("btStartStop"),
                                             view->findChild<QToolButton*>("btZarvoMenu")});
    // A new name for the device follows the same rule.
    window->onReconnect(view);
    EXPECT_EQ(list->tabText(index), shown);
    EXPECT_TRUE(list->tabToolTip(index).contains(longName));
    window->onExit();
    window.reset();
}
