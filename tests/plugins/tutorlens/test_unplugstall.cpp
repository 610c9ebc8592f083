// A device whose run stopped answering (no end reported, not even after a stop) unplugged
// under the education window: the removal stops the run on its own thread, the GUI thread
// keeps handling its events meanwhile (its longest wait at most a second), and the view goes
// once its workers have ended. Runs that wait in a start that never answers hold the GUI
// thread neither at a removal nor when the window goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/guistall.h"
#include "devviewmpx.h"
#include "mainwindow.h"
#include "simhwlib/simcontrol.h"
#include "tlhost.h"
#include "zv/IDevMpx.h"

using namespace tltest;
using PluginTutorlens::DevViewMpx;
using PluginTutorlens::MainWindow;

TEST(TutorlensMainWindow, ADeviceWhoseRunStoppedAnsweringGoesWithoutStallingTheGui)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    MainWindow w(nullptr, core(), false);
    w.initialize();
    const int before = int(w.mViews.size());
    const uint32_t serial = 8811;
    simhw::ISimDev* sim = nullptr;
    ASSERT_TRUE(corehost::offGuiThread([&] { sim = lib->addFamilyDevice("mpx2", "EduSilent", serial); }));
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->script.end = simhw::AcqScript::End::Silent;
    ASSERT_TRUE(waitUntil([&] { return int(w.mViews.size()) == before + 1; }, 5000));
    QPointer<DevViewMpx> view = w.mViews.back();
    auto* mpx = dynamic_cast<zv::IDevMpx*>(view->getDev());
    ASSERT_NE(mpx, nullptr);
    view->controller()->startAcq(0.05, 1000, PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
    spin(150);
    qint64 stall = 0;
    ASSERT_TRUE(corehost::runMeasuringGuiStall([lib, serial] { lib->unplug(serial); }, 30000, &stall));
    EXPECT_LE(stall, 1000);
    EXPECT_EQ(int(w.mViews.size()), before);
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 20000));
    w.onExit();
    w.hide();
}

// The removal of a device delivered on the GUI thread (the view lets its device go while the
// device still works) and the deletion of the window (a close or a Quit), each while the
// view's run waits in a start that never answers (far beyond the bounds; the worker in it
// holds the device and ends with the process): neither waits on the device on the GUI
// thread beyond the window's bound for its job, and the view goes.
TEST(TutorlensMainWindow, ARemovalOrADeletionDuringAStartThatNeverAnswersDoesNotWaitForTheDevice)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    for (const bool deleteWindow : {false, true}) {
        auto w = std::make_unique<MainWindow>(nullptr, core(), false);
        w->initialize();
        const int before = int(w->mViews.size());
        const uint32_t serial = deleteWindow ? 8822 : 8821;
        simhw::ISimDev* sim = nullptr;
        ASSERT_TRUE(corehost::offGuiThread([&] { sim = lib->addFamilyDevice("mpx2", "EduStuck", serial); }));
        ASSERT_NE(sim, nullptr);
        ASSERT_TRUE(waitUntil([&] { return int(w->mViews.size()) == before + 1; }, 5000));
        QPointer<DevViewMpx> view = w->mViews.back();
        auto* mpx = dynamic_cast<zv::IDevMpx*>(view->getDev());
        ASSERT_NE(mpx, nullptr);
        sim->pixelSetup()->script.startDelayMs = 10000;
        const size_t callsBefore = sim->calls().size();
        view->controller()->startAcq(0.05, 1, PluginTutorlens::MeasModeImaging);
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::vector<std::string> calls = sim->calls();
                return calls.size() > callsBefore && calls.back().rfind("startAcquisition", 0) == 0;
            },
            5000));
        spin(100);
        corehost::GuiStallMeter meter;
        qint64 callMs = -1;
        // From the event loop, as the listener's call comes (a deferred deletion needs one).
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                QElapsedTimer call;
                call.start();
                if (deleteWindow)
                    w.reset();
                else
                    w->onDeviceRemoved(reinterpret_cast<unsigned long long>(mpx));
                callMs = call.elapsed();
            },
            Qt::QueuedConnection);
        ASSERT_TRUE(waitUntil([&] { return callMs >= 0; }, 10000));
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 5000)) << deleteWindow;
        const qint64 longest = meter.longestMs();
        std::printf("%s during a start that never answers: %lld ms, longest GUI wait %lld ms\n",
                    deleteWindow ? "Window deleted" : "Removal on the GUI thread", static_cast<long long>(callMs),
                    static_cast<long long>(longest));
        EXPECT_LE(callMs, 1000);
        EXPECT_LE(longest, 1000);
        // Unplugged for good: the removal goes on without the worker still in the start.
        ASSERT_TRUE(corehost::offGuiThread([&] { lib->unplug(serial); }, 30000));
        if (w) {
            EXPECT_EQ(int(w->mViews.size()), before);
            w->onExit();
            w->hide();
        }
    }
}

// A Start right after a Stop while the run waits in a start that takes long: the stop's
// abort is still inside the device, and the Start waits for it nowhere on the GUI thread (the
// run it begins waits there first, bounded). Both runs end, and the GUI thread's longest wait
// stays far below the 2 s the stop may take.
TEST(TutorlensMainWindow, AStartRightAfterAStopDuringASlowStartDoesNotWaitForTheStop)
{
    simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    ASSERT_NE(lib, nullptr);
    auto w = std::make_unique<MainWindow>(nullptr, core(), false);
    w->initialize();
    const int before = int(w->mViews.size());
    const uint32_t serial = 8823;
    simhw::ISimDev* sim = nullptr;
    ASSERT_TRUE(corehost::offGuiThread([&] { sim = lib->addFamilyDevice("mpx2", "EduSlow", serial); }));
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(waitUntil([&] { return int(w->mViews.size()) == before + 1; }, 5000));
    DevViewMpx* view = w->mViews.back();
    PluginTutorlens::DevCtrlMpx* ctrl = view->controller();
    int finished = 0;
    QObject::connect(ctrl, &PluginTutorlens::DevCtrlMpx::acqAllFinished, view, [&](int) { ++finished; });
    sim->pixelSetup()->script.startDelayMs = 3000;
    const size_t callsBefore = sim->calls().size();
    ctrl->startAcq(0.05, 1, PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> calls = sim->calls();
            return calls.size() > callsBefore && calls.back().rfind("startAcquisition", 0) == 0;
        },
        5000));
    corehost::GuiStallMeter meter;
    ctrl->stopAcq();
    ctrl->startAcq(0.05, 1, PluginTutorlens::MeasModeImaging);
    EXPECT_TRUE(waitUntil([&] { return finished >= 2 && !ctrl->workersRunning(); }, 30000));
    const qint64 longest = meter.longestMs();
    std::printf("Start right after a Stop during a slow start: longest GUI wait %lld ms\n",
                static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    sim->pixelSetup()->script.startDelayMs = 0;
    ASSERT_TRUE(corehost::offGuiThread([&] { lib->unplug(serial); }, 30000));
    EXPECT_EQ(int(w->mViews.size()), before);
    w->onExit();
    w->hide();
}
