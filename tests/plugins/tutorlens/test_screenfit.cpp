// The education window on small and scaled screens: its first geometry lies on the screen with
// each view's status bar (time, acquisitions done, progress) and its Play and Image buttons.
#include <QApplication>
#include <QToolButton>
#include <gtest/gtest.h>

#include "devviewmpx.h"
#include "mainwindow.h"
#include "qfancystatusbar.h"
#include "qfancytabwidget.h"
#include "screenfit.h"
#include "tlhost.h"

using namespace tltest;
using PluginTutorlens::MainWindow;

TEST(TutorlensScreen, FirstGeometryKeepsEachViewsStatusBarAndButtonsOnTheScreen)
{
    screenfit::expectRegisteredScreen();
    screenfit::ScopedWindowFit fit;
    MainWindow w(nullptr, core(), false);
    w.setObjectName("tutorlens");
    w.initialize();
    w.onShowView(true);
    screenfit::settle();
    ASSERT_FALSE(w.mViews.isEmpty());
    for (int i = 0; i < w.mViews.size(); ++i) {
        SCOPED_TRACE(i);
        w.tabWidget->setCurrentIndex(i);
        screenfit::settle();
        QWidget* view = w.mViews[i];
        auto* statusBar = view->findChild<QFancyStatusBar*>("statusbar");
        ASSERT_NE(statusBar, nullptr);
        QList<QWidget*> parts{statusBar, view->findChild<QToolButton*>("btStartStop"),
                              view->findChild<QToolButton*>("btImage")};
        for (QWidget* part : statusBar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (part->isVisible())
                parts << part;
        screenfit::expectOnScreen(&w, parts);
    }
    w.onExit();
    w.hide();
}
