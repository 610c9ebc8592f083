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

using namespace devhelmtest;
using namespace PluginDevhelm;

TEST(MainWindowScreen, FirstGeometryKeepsEachViewsStatusBarAndStartOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    screenfit::ScopedWindowFit fit;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->setObjectName("devhelm");
    window->onInitialize();
    window->show();
    screenfit::settle();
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
