// The education main window and plug-in object on the core of the test program: tabs for
// eligible devices with their titles and menu bars, devices announced twice or removed,
// tab texts and pictures, and the main-UI decision from the settings.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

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

// Ends the test program when the test is stuck (a deadlock cannot be waited out otherwise).
class Watchdog
{
public:
    Watchdog(int ms, const char* what) : mWhat(what)
    {
        mThread = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!mDone.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStopped; })) {
                std::fprintf(stderr, "Stuck for %d ms: %s\n", ms, mWhat);
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
        }
        mDone.notify_all();
        mThread.join();
    }

private:
    const char* mWhat;
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mStopped = false;
    std::thread mThread;
};

// A "DeviceRemoved" listener of the core registered before the window's, so it runs first on
// the removing thread: it tells when the removal of one device reached it, and may keep the
// removal there until it is let go.
struct RemovalTrap {
    std::mutex mutex;
    std::condition_variable changed;
    zv::IDev* device = nullptr;
    bool holdUntilLetGo = false;
    bool entered = false;
    bool letGo = false;

    static void onRemoved(long value, long user)
    {
        auto* trap = reinterpret_cast<RemovalTrap*>(user);
        std::unique_lock<std::mutex> lock(trap->mutex);
        if (reinterpret_cast<zv::IDev*>(value) != trap->device)
            return;
        trap->entered = true;
        trap->changed.notify_all();
        if (trap->holdUntilLetGo)
            trap->changed.wait_for(lock, std::chrono::seconds(10), [trap] { return trap->letGo; });
    }
    bool waitEntered(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return entered; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = true;
        }
        changed.notify_all();
    }
};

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

// The window deleted on the GUI thread (as a Quit does) while a device's removal is being
// delivered on another thread, the GUI thread serving no events meanwhile: once the window's
// listener has been reached, and while the removal's dispatch is still under way (the window's
// listener runs beside the deletion). The deletion and the removal end at once, and the
// window's view goes before the device does.
TEST(TutorlensMainWindow, DeletedWhileADeviceRemovalIsDeliveredEndsAtOnce)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    const struct {
        const char* name;
        uint32_t serial;
        bool beside;
    } cases[] = {{"after the window's listener was reached", 8811, false},
                 {"beside the window's listener", 8812, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalTrap trap;
        trap.holdUntilLetGo = c.beside;
        const long user = reinterpret_cast<long>(&trap);
        ASSERT_GE(core()->registerEvent("DeviceRemoved", &RemovalTrap::onRemoved, user), 0);
        // The trap leaves the core's list before it goes, whatever ends this case.
        struct Unregister {
            long user;
            ~Unregister() { core()->unregisterEvent("DeviceRemoved", &RemovalTrap::onRemoved, user); }
        } unregister{user};
        auto w = std::make_unique<MainWindow>(nullptr, core(), false);
        w->initialize();
        const int before = int(w->mViews.size());
        ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", "EduQuit", c.serial); }));
        ASSERT_TRUE(waitUntil([&] { return int(w->mViews.size()) == before + 1; }, 5000));
        QPointer<DevViewMpx> view = w->mViews.back();
        {
            std::lock_guard<std::mutex> lock(trap.mutex);
            trap.device = view->getDev();
        }
        {
            Watchdog dog(30000, "window deleted during a device removal");
            std::atomic<bool> removed{false};
            std::thread remover([&] {
                lib->unplug(c.serial);
                removed = true;
            });
            const bool entered = trap.waitEntered(10000);
            EXPECT_TRUE(entered);
            if (c.beside)
                trap.release();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            QElapsedTimer timer;
            timer.start();
            w.reset();
            EXPECT_LT(timer.elapsed(), 5000);
            EXPECT_TRUE(view.isNull());
            trap.release();
            // The removal does not wait for a window that is gone.
            while (!removed.load() && timer.elapsed() < 20000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_LT(timer.elapsed(), 8000);
            remover.join();
        }
        // The queued hand-over of the deleted window was dropped.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(lib->device(c.serial), nullptr);
    }
}

// A device with a long name: its tab caption is shortened (the whole name in the tab's tool
// tip), so the tabs do not widen the window.
TEST(TutorlensMainWindow, ALongDeviceNameIsShortenedInItsTab)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    w.onShowView(true);
    const int before = int(w.mViews.size());
    const int narrow = w.tabWidget->tabBar->sizeHint().width();
    const std::string longName = std::string("Medipix2 readout of the beamline test bench, second hutch") + "XXX";
    const uint32_t serial = 8814;
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", longName.c_str(), serial); }));
    ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
    const QString full = QString::fromStdString(w.mViews.back()->getDev()->fullName());
    const QString shown = w.tabWidget->tabBar->tabText(before);
    EXPECT_LT(shown.size(), full.size()) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(w.tabWidget->tabBar->tabToolTip(before), full);
    EXPECT_LE(w.tabWidget->tabBar->sizeHint().width(), std::max(narrow, 200));
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->unplug(serial); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before; }, 5000));
    w.onExit();
    w.hide();
}

// Waits in real time for the simulated devices' frames. A device unplugged during a run of its
// view: the removal hands over without waiting for the GUI thread and ends once the view is
// gone; the window goes on with the remaining devices, whose views still measure.
TEST(TutorlensMainWindow, AfterAnUnplugTheRemainingDevicesStillMeasure)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    w.onShowView(true);
    const int before = int(w.mViews.size());
    ASSERT_GE(before, 1);
    const uint32_t serial = 8813;
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", "EduGoes", serial); }));
    ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
    w.tabWidget->setCurrentIndex(before);
    QPointer<DevViewMpx> gone = w.mViews.back();
    auto* goneMpx = dynamic_cast<zv::IDevMpx*>(gone->getDev());
    ASSERT_NE(goneMpx, nullptr);
    gone->controller()->startAcq(0.05, 1000, PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil([goneMpx] { return goneMpx->isAcquisitionRunning(); }, 5000));
    // Below the core's bound for the holds of a removal: the window's hold ended with the view.
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->unplug(serial); }, 30000));
    EXPECT_LT(timer.elapsed(), 9000);
    EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }, 5000));
    ASSERT_EQ(int(w.mViews.size()), before);
    EXPECT_EQ(w.tabWidget->tabBar->count(), before);
    EXPECT_GE(w.tabWidget->currentIndex(), 0);
    EXPECT_LT(w.tabWidget->currentIndex(), before);
    EXPECT_EQ(w.layout()->menuBar(), w.mMenuBars[w.tabWidget->currentIndex()]);

    DevViewMpx* left = w.mViews[0];
    ASSERT_NE(left->controller()->devMpx(), nullptr);
    std::vector<int> results;
    QObject::connect(left->controller(), &PluginTutorlens::DevCtrlMpx::acqAllFinished, &w,
                     [&results](int rc) { results.push_back(rc); });
    left->controller()->startAcq(0.01, 2, PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil([&] { return !results.empty(); }, 15000));
    EXPECT_EQ(results.front(), 0);
    EXPECT_EQ(left->controller()->heldFrameCount(), 2u);
    w.onExit();
    w.hide();
}

namespace {

// count frames of zeros in one sparse multi-frame file of a fresh folder: small on disk, read
// one by one. Empty when it cannot be written.
QString zerosFile(const std::string& folder, int count)
{
    const std::string path = freshDir(folder) + "/zeros.zmf";
    for (int i = 0; i < count; ++i) {
        zv::RefData<zv::IMpxFrame> f;
        f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
        if (f->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, ZV_FRAMESAVE_SPARSEX) != 0)
            return QString();
    }
    return QString::fromStdString(path);
}

} // namespace

// Waits in real time for the unplug of another thread. A device unplugged while its view saves
// frames that were loaded from a file: the save runs events of its own on the GUI thread, and
// the removal arrives inside it. The save stops at its next frame, the files written stay, and
// the view goes only once the save has returned (never from under it).
TEST(TutorlensMainWindow, AnUnplugDuringASaveStopsItAndTheViewGoesAfterwards)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    const int before = int(w.mViews.size());
    const uint32_t serial = 8814;
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", "EduSaves", serial); }));
    ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
    QPointer<DevViewMpx> view = w.mViews.back();
    PluginTutorlens::DevCtrlMpx* ctrl = view->controller();

    const int total = 2000;
    QList<QString> paths{zerosFile("unplugsave_src", total)};
    ASSERT_FALSE(paths[0].isEmpty());
    ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
    ASSERT_EQ(ctrl->loadedFileCount(), size_t(total));

    const std::string out = freshDir("unplugsave_out");
    auto written = [&out] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(out))
            n += e.path().extension() == ".txt";
        return n;
    };
    // The unplug comes from another thread once the save is under way.
    std::atomic<bool> saveEnded{false};
    std::atomic<bool> unplugged{false};
    std::thread unplugger([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!saveEnded && written() < 10 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lib->unplug(serial);
        unplugged = true;
    });
    Watchdog watchdog(60000, "unplug during a tutorlens save");
    ctrl->saveFrames((out + "/run.txt").c_str(), core()->dataMgr()->fileTypeFromID(ZV_FTYPE_ASCII_FRAME),
                     ZV_FRAMESAVE_SPARSEX);
    saveEnded = true;
    // Still there when its save returns, however the removal went meanwhile.
    EXPECT_FALSE(view.isNull());
    const int afterSave = written();
    EXPECT_GE(afterSave, 10);
    EXPECT_LT(afterSave, total) << "the save was not stopped by the removal";
    // The removal ends once the view, which holds the device, has gone (the GUI thread serves
    // events meanwhile).
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return unplugged.load(); }, 15000));
    unplugger.join();
    EXPECT_EQ(int(w.mViews.size()), before);
    EXPECT_EQ(written(), afterSave);
    w.onExit();
    w.hide();
}

// Waits in real time for the unplug of another thread. The same for a load of frames: the
// removal, started from inside the load's own events, stops it at its next frame, what was
// loaded stays counted, and the view goes only once the load has returned.
TEST(TutorlensMainWindow, AnUnplugDuringALoadStopsItAndTheViewGoesAfterwards)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    const int before = int(w.mViews.size());
    const uint32_t serial = 8815;
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->addFamilyDevice("mpx2", "EduLoads", serial); }));
    ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
    QPointer<DevViewMpx> view = w.mViews.back();
    PluginTutorlens::DevCtrlMpx* ctrl = view->controller();
    const int total = 2000;
    QList<QString> paths{zerosFile("unplugload_src", total)};
    ASSERT_FALSE(paths[0].isEmpty());

    // The first events the load serves let the unplugging thread go.
    std::atomic<bool> go{false};
    std::atomic<bool> unplugged{false};
    QTimer::singleShot(0, &w, [&go] { go = true; });
    std::thread unplugger([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!go && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lib->unplug(serial);
        unplugged = true;
    });
    Watchdog watchdog(60000, "unplug during a tutorlens load");
    ctrl->loadFiles(paths, PluginTutorlens::MeasModeImaging);
    EXPECT_FALSE(view.isNull());
    EXPECT_GE(ctrl->loadedFileCount(), 1u);
    EXPECT_LT(ctrl->loadedFileCount(), size_t(total)) << "the load was not stopped by the removal";
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return unplugged.load(); }, 15000));
    unplugger.join();
    EXPECT_EQ(int(w.mViews.size()), before);
    w.onExit();
    w.hide();
}
