// The education main window and plug-in object on the core of the test program: tabs for
// eligible devices with their titles and menu bars, devices announced twice or removed,
// tab texts and pictures, and the main-UI decision from the settings.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>

#include <memory>

#include "devviewmpx.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "qfancytabwidget.h"
#include "simhwlib/simcontrol.h"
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

// Waits in real time for the simulated device's frames. A device unplugged during a run of
// its view, and one unplugged under the factory question of its view: the run stops, the view
// goes once no dialog runs, and neither the view nor its controller reaches the device again.
TEST(TutorlensMainWindow, AViewWhoseDeviceIsUnpluggedStopsItsRunAndGoes)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    const int before = int(w.mViews.size());
    const struct {
        uint32_t serial;
        bool underDialog;
    } cases[] = {{8801, false}, {8802, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", "EduGone", c.serial); }));
        ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
        QPointer<DevViewMpx> view = w.mViews.back();
        auto* mpx = dynamic_cast<zv::IDevMpx*>(view->getDev());
        ASSERT_NE(mpx, nullptr);
        PluginTutorlens::DevCtrlMpx* ctrl = view->controller();
        bool answered = false;
        if (!c.underDialog) {
            ctrl->startAcq(0.05, 1000, PluginTutorlens::MeasModeImaging);
            ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
            spin(150);
            ASSERT_TRUE(corehost::offGuiThread([&] { lib->unplug(c.serial); }, 30000));
        } else {
            devhelmtest::ModalScript script(20000);
            script.then(devhelmtest::stepOn<QMessageBox>("unplug, then Yes", [&](QMessageBox* box) {
                EXPECT_EQ(box->windowTitle(), "Factory config");
                EXPECT_TRUE(corehost::offGuiThread([&] { lib->unplug(c.serial); }, 30000));
                QCoreApplication::sendPostedEvents();
                // The view is out of the window but still there under its dialog.
                EXPECT_FALSE(view.isNull());
                box->button(QMessageBox::Yes)->click();
                answered = true;
            }));
            view->on_acLoadFactory_triggered();
            EXPECT_TRUE(answered);
        }
        EXPECT_EQ(int(w.mViews.size()), before);
        // Gone once no dialog runs; nothing reached the freed device meanwhile.
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 5000)) << c.serial;
    }
    w.onExit();
    w.hide();
}
