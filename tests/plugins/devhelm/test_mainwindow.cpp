// The device-control window and the plug-in object: tabs made from the core's devices, titles
// and tab texts, removal of a device, and the private interface before and after a window.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devhelm.h"
#include "devhelmhost.h"
#include "devviewfile.h"
#include "devviewmpx2.h"
#include "devviewmpx3.h"
#include "mainwindow.h"
#include "qfancytabwidget.h"
#include "qmpxaxis.h"
#include "qmpxframe.h"
#include "zv/IDevFile.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

TEST(DevhelmPlugin, IdentityAndOperationsWithoutAWindow)
{
    Devhelm plugin;
    EXPECT_STREQ(plugin.name(), "devhelm");
    EXPECT_STREQ(plugin.description(), "Plugin that control devices and measurement");
    zv::IObject* object = plugin.privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), 1416159780u);
    EXPECT_STREQ(object->getObjectName(), "DevhelmInterface");
    auto* devhelm = static_cast<IDevhelm*>(object);
    zv::IDev* dev = fileDevice();
    EXPECT_EQ(devhelm->show(true), -1);
    EXPECT_EQ(devhelm->start(dev), -1);
    EXPECT_EQ(devhelm->setAcqParams(dev, 1, 0.1), -1);
    EXPECT_EQ(devhelm->setColorMap(nullptr, 1), -1);
    EXPECT_FALSE(devhelm->isRunning(dev));
    EXPECT_EQ(devhelm->lastAcqResult(dev), 0);
    // No GUI services in the test core: initialize succeeds and makes no window.
    EXPECT_EQ(plugin.initialize(core()), 0);
    EXPECT_EQ(plugin.window(), nullptr);
    EXPECT_EQ(plugin.onStart(), 0);
    EXPECT_EQ(plugin.onClose(), 0);
}

TEST(MainWindow, OneTabForTheFileDeviceTitledAfterIt)
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    // Of the core's devices the file device and the Medipix2, Medipix3 and Timepix3 devices
    // have views so far.
    ASSERT_EQ(window->dockedViewList().size(), 7);
    DevView* view = window->getView(fileDevice());
    EXPECT_NE(qobject_cast<DevViewFile*>(view), nullptr);
    EXPECT_NE(qobject_cast<DevViewMpx2*>(window->getView(timepixDevice())), nullptr);
    EXPECT_NE(qobject_cast<DevViewMpx2*>(window->getView(mxrDevice())), nullptr);
    EXPECT_NE(qobject_cast<DevViewTpx3*>(window->getView(timepix3Device())), nullptr);
    EXPECT_NE(qobject_cast<DevViewTpx3*>(window->getView(timepix3Device3Chips())), nullptr);
    EXPECT_NE(qobject_cast<DevViewMpx3*>(window->getView(simDevice())), nullptr);
    EXPECT_NE(qobject_cast<DevViewMpx3*>(window->getView(simDevice3Chips())), nullptr);
    EXPECT_EQ(window->getView(nullptr), nullptr);
    EXPECT_FALSE(window->addNewDevice(fileDevice())) << "a device already shown";
    EXPECT_FALSE(window->onlyFileDevice()) << "other devices are attached";
    window->onShowView(true);
    const QString version = core()->zarvoVersion();
    // The first tab's title: the device's full name.
    EXPECT_TRUE(window->windowTitle().startsWith("Zarvo " + version + " - " + window->dockedViewList().first()->fullName()))
        << window->windowTitle().toStdString();
    // The tab's menu bar is the window's now.
    EXPECT_NE(window->menuBar()->findChild<QMenu*>("menuFile"), nullptr);
    window->onShowView(false);
    EXPECT_FALSE(window->isVisible());
    window->onExit();
}

// An unplug fired on the GUI thread itself (as at the core's exit) or on a hot-plug thread:
// the tab goes and the view is deleted (its settings saved), on the GUI thread before the
// event returns; a hot-plug thread hands it over without waiting for the GUI thread (which
// may be waiting for that thread), and the view goes right after.
TEST(MainWindow, RemovedDeviceTakesItsTabAndViewAway)
{
    for (bool fromOtherThread : {false, true}) {
        auto window = std::make_unique<MainWindow>(nullptr, core(), false);
        window->onInitialize();
        ASSERT_EQ(window->dockedViewList().size(), 7);
        QPointer<DevView> view = window->getView(fileDevice());
        const long value = reinterpret_cast<long>(static_cast<zv::IDev*>(fileDevice()));
        const long user = reinterpret_cast<long>(window.get());
        if (fromOtherThread) {
            std::atomic<bool> done{false};
            std::thread unplug([&] {
                MainWindow::onDeviceRemovedWrapper(value, user);
                done = true;
            });
            ASSERT_TRUE(waitUntil([&] { return done.load(); }));
            unplug.join();
        } else {
            MainWindow::onDeviceRemovedWrapper(value, user);
        }
        if (fromOtherThread)
            EXPECT_TRUE(waitUntil([&] { return view.isNull(); })) << "the view is never deleted";
        else
            EXPECT_TRUE(view.isNull()) << "the view is deleted before the event returns";
        EXPECT_EQ(window->dockedViewList().size(), 6);
        EXPECT_EQ(window->allViews().size(), 6);
        EXPECT_EQ(window->tabWidget()->tabBar->count(), 6);
        EXPECT_EQ(window->getView(fileDevice()), nullptr);
        // An unknown device changes nothing; the device can come back by hot-plug.
        int notADevice = 0;
        MainWindow::onDeviceRemovedWrapper(reinterpret_cast<long>(&notADevice), user);
        EXPECT_EQ(window->dockedViewList().size(), 6);
        window->onNewDevice(reinterpret_cast<unsigned long long>(fileDevice()));
        EXPECT_EQ(window->dockedViewList().size(), 7);
    }
}

// Made as small as the window lets itself be (640 x 480 asked), a pixel tab still shows every
// text of its picture: the colour bar's five labels apart for numbers like "-12345.6", the
// X axis's numbers and title side by side, nothing of the status bar's counters cut.
TEST(MainWindow, SmallestWindowKeepsThePicturesTextsReadable)
{
    MainWindow window(nullptr, core(), false);
    window.onInitialize();
    window.onShowView(true);
    DevViewMpx* view = window.getView(simDevice());
    ASSERT_NE(view, nullptr);
    window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(view)));
    for (QSize asked : {QSize(640, 480), QSize(1, 1)}) {
        window.resize(asked);
        QCoreApplication::processEvents();
        ASSERT_TRUE(waitUntil([&] { return window.size() != asked; }, 2000)) << "the window shrank to " << asked.width();
        waitUntil([] { return false; }, 100);
        QMpxFrame* frame = view->findChild<QMpxFrame*>("mpxFrame");
        ASSERT_NE(frame, nullptr);
        frame->setRange(-12345.6, 12345.6);
        const QList<int> lefts = frame->colorBar.labelLefts(frame->colorBar.fontMetrics(), frame->colorBar.width());
        for (int i = 0; i < 5; ++i)
            EXPECT_GE(lefts[i], 0) << "colour-bar label " << i << " left out at " << window.width() << " x "
                                   << window.height() << " (bar " << frame->colorBar.width() << " wide)";
        // The X axis's labels side by side, none narrower than its text.
        QMpxAxis& x = frame->xAxis;
        for (QLabel* label : {&x.minLabel, &x.nameLabel, &x.maxLabel})
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << label->text().toStdString() << " cut at " << window.width();
        EXPECT_LE(x.minLabel.geometry().right(), x.nameLabel.geometry().left());
        EXPECT_LE(x.nameLabel.geometry().right(), x.maxLabel.geometry().left());
        for (const char* name : {"lRepeat", "lAcq", "lTime", "lFps"}) {
            auto* label = view->findChild<QLabel*>(name);
            ASSERT_NE(label, nullptr);
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << name;
        }
    }
    EXPECT_LE(window.minimumSize().width(), 948) << "the first size of the window still fits";
    EXPECT_LE(window.minimumSize().height(), 800);
    window.onShowView(false);
}

TEST(MainWindow, TabTextDropsTheNameShownByTheIcon)
{
    MainWindow window(nullptr, nullptr, false);
    struct Case {
        const char* devName;
        const char* fullName;
        const char* text;
    } cases[] = {
        {"Kavlo", "Kavlo H05-W0123", "H05-W0123"},
        {"kavlo", "Kavlo H05 W0123", "Kavlo H05 W0123"},
        {"Kavlo", "Kavlo  W0123", "Kavlo  W0123"},
        {"Gadget", "Gadget X1", "Gadget X1"},
        {"FileDev", "FileDev 0", "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window.removeIntfFromName(c.devName, c.fullName), c.text) << c.fullName;
}

TEST(MainWindow, NoDeviceGivesTheCentredLabel)
{
    MainWindow window(nullptr, nullptr, false);
    window.onInitialize();
    auto* label = qobject_cast<QLabel*>(window.centralWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(),
              "No devices connected.\nPlease make sure the devices are correctly connected to the computer.");
    EXPECT_EQ(label->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
}

// The samples that the file-replay tab offers at the first start are frames the file device
// replays (a descriptor-less binary file named .txt was not).
TEST(Samples, TheFileDeviceReplaysEveryBundledSample)
{
    auto* file = dynamic_cast<zv::IDevFile*>(static_cast<zv::IDev*>(fileDevice()));
    ASSERT_NE(file, nullptr);
    for (const char* name : {"xray_shadow.txt", "tracks_0.txt", "tracks_4.txt"}) {
        const std::string path = std::string(ZV_SAMPLES_DIR) + "/" + name;
        EXPECT_EQ(file->setData(path.c_str()), 0) << path;
    }
}
