// Checks of windows against the screen they open on. The registrations of the screen tests
// (zv_screen_tests) run them on a 1024x768 screen and on 1600x1200 at a scale factor of 2, and
// name the logical screen in ZV_TEST_SCREEN, so that a platform that ignored its
// configuration fails rather than passing on its default screen.
#pragma once

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include "windowfit.h"

namespace screenfit {

// The program's fit of shown windows for the test's lifetime; a whole run of a test binary
// goes on with the windows of the other tests as they were.
class ScopedWindowFit
{
public:
    ScopedWindowFit() { installWindowFit(qApp); }
    ~ScopedWindowFit()
    {
        delete qApp->findChild<QObject*>(QStringLiteral("zvWindowFit"), Qt::FindDirectChildrenOnly);
        qApp->setProperty("zvWindowFitInstalled", QVariant());
    }
};

// Lets the shown windows settle: deferred minimums, the layout passes they start and the
// window's refit after them, each a round of the event loop.
inline void settle()
{
    for (int round = 0; round < 10; ++round)
        QApplication::processEvents();
}

// The logical size of the primary screen's available area as "WxH".
inline QString availableText()
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return QStringLiteral("%1x%2").arg(area.width()).arg(area.height());
}

// The registered screen is the one the platform made.
inline void expectRegisteredScreen()
{
    const QString wanted = qEnvironmentVariable("ZV_TEST_SCREEN");
    if (!wanted.isEmpty()) {
        EXPECT_EQ(availableText().toStdString(), wanted.toStdString()) << "the screen configuration was not applied";
    }
}

// The window's frame and each named part lie inside the available area of the window's
// screen; the parts are visible.
inline void expectOnScreen(QWidget* window, const QList<QWidget*>& parts)
{
    ASSERT_NE(window->screen(), nullptr);
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << window->objectName().toStdString() << ": frame " << window->frameGeometry().x() << ","
        << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
        << window->frameGeometry().height() << " outside " << availableText().toStdString();
    for (QWidget* part : parts) {
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->isVisible()) << part->objectName().toStdString();
        const QRect global(part->mapToGlobal(QPoint(0, 0)), part->size());
        EXPECT_TRUE(window->geometry().contains(global))
            << window->objectName().toStdString() << ": " << part->objectName().toStdString() << " lies outside the window";
        EXPECT_TRUE(area.contains(global))
            << window->objectName().toStdString() << ": " << part->objectName().toStdString() << " at "
            << global.x() << "," << global.y() << " " << global.width() << "x" << global.height() << " outside "
            << availableText().toStdString();
    }
}

} // namespace screenfit
