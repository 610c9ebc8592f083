// The education main window and plug-in object on the core of the test program: tabs for
// eligible devices with their titles and menu bars, devices announced twice or removed,
// tab texts and pictures, and the main-UI decision from the settings.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QMenuBar>

#include <memory>

#include "devviewmpx.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qfancytabwidget.h"
#include "tlhost.h"
#include "tutorlens.h"
#include "zv/IDev.h"
#include "zv/ISettings.h"

using namespace tltest;
using PluginTutorlens::DevViewMpx;
using PluginTutorlens::MainWindow;

namespace {

QString expectedTitle(zv::IDev* dev)
{
    zv::_DevInfo info{};
    dev->deviceInfo(&info);
    QString title = QStringLiteral("Zarvo Basic ") + core()->zarvoVersion() + " - " + QString::fromStdString(dev->fullName());
    if (info.serial)
        title += QStringLiteral(" sn %1").arg(info.serial);
    return title;
}

} // namespace

TEST(TutorlensMainWindow, TabsTitlesMenuBarsAndRemoval)
{
    MainWindow w(nullptr, core(), false);
    w.initialize();
    ASSERT_EQ(w.mViews.size(), 2); // the Timepix and the single-chip Timepix3
    EXPECT_EQ(w.tabWidget->currentIndex(), 0);
    // Device names outside the picture table keep their full names as tab texts.
    EXPECT_EQ(w.tabWidget->tabBar->tabText(0), QString::fromStdString(w.mViews[0]->getDev()->fullName()));
    w.onShowView(true);
    EXPECT_EQ(w.windowTitle(), expectedTitle(w.mViews[0]->getDev()));
    EXPECT_EQ(w.layout()->menuBar(), w.mMenuBars[0]);
    w.tabWidget->setCurrentIndex(1);
    EXPECT_EQ(w.windowTitle(), expectedTitle(w.mViews[1]->getDev()));
    EXPECT_EQ(w.layout()->menuBar(), w.mMenuBars[1]);
    // The first view has its bar back.
    EXPECT_EQ(w.mViews[0]->layout()->menuBar(), w.mMenuBars[0]);

    // A device announced again gets no second tab; an unknown removal changes nothing.
    EXPECT_FALSE(w.addNewDevice(timepixDevice()));
    w.onDeviceRemoved(0x1234);
    EXPECT_EQ(w.mViews.size(), 2);

    // Removing the current tab's device keeps the other tab with its title and bar.
    zv::IDev* other = w.mViews[0]->getDev();
    w.onDeviceRemoved(reinterpret_cast<unsigned long long>(w.mViews[1]->getDev()));
    ASSERT_EQ(w.mViews.size(), 1);
    EXPECT_EQ(w.mViews[0]->getDev(), other);
    EXPECT_EQ(w.tabWidget->tabBar->count(), 1);
    EXPECT_EQ(w.windowTitle(), expectedTitle(other));
    EXPECT_EQ(w.layout()->menuBar(), w.mMenuBars[0]);
    EXPECT_FALSE(w.mMenuBars[0]->actions().isEmpty());
    w.onExit();
    w.hide();
}

TEST(TutorlensMainWindow, TabTextsAndPictures)
{
    MainWindow w(nullptr, core(), false);
    EXPECT_EQ(w.removeIntfFromName("Lite", "Lite J06-W0123"), "J06-W0123");
    EXPECT_EQ(w.mPictures.value("lite"), ":/tutorlens/images/usb");
    EXPECT_EQ(w.removeIntfFromName("Lite", "Lite J06 W0123"), "Lite J06 W0123"); // three words stay
    EXPECT_EQ(w.removeIntfFromName("Gizmo", "Gizmo J06-W0123"), "Gizmo J06-W0123");
    EXPECT_FALSE(w.mPictures.contains("gizmo"));
    EXPECT_EQ(w.removeIntfFromName("USB", "USB  X"), "USB  X"); // an empty part counts
    EXPECT_TRUE(MainWindow::validDevice(timepixDevice()));
    EXPECT_FALSE(MainWindow::validDevice(nullptr));
}

TEST(TutorlensMainWindow, TabsTakeTheCentralAreaOnceDevicesAreThere)
{
    MainWindow w(nullptr, core(), false);
    w.show();
    EXPECT_TRUE(w.mViews.isEmpty());
    w.initialize();
    EXPECT_FALSE(w.notice->isVisible());
    EXPECT_TRUE(w.tabWidget->isVisible());
    w.onExit();
}

TEST(TutorlensPlugin, MainUiFromTheSettings)
{
    zv::ISettings* s = core()->zarvoSettings();
    struct {
        const char* value;
        bool mainUi;
    } cases[] = {{nullptr, false}, {"devhelm", false}, {"TutorLens", true}, {"tutorlens", true}, {"viewer", false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        if (c.value)
            s->setString("Settings", "MainUi", c.value);
        PluginTutorlens::Tutorlens plugin;
        EXPECT_EQ(plugin.initialize(core()), 0);
        EXPECT_EQ(plugin.mIsMainUi, c.mainUi);
        EXPECT_FALSE(plugin.isEduDeviceConnected());
        EXPECT_EQ(plugin.mMainWindow, nullptr); // no GUI services in this core
        EXPECT_STREQ(plugin.name(), "tutorlens");
        EXPECT_EQ(plugin.privateInterface(), nullptr);
    }
    s->setString("Settings", "MainUi", "devhelm");
}
