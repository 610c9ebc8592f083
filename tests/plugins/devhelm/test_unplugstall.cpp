// A device whose run stopped answering (it never reports the run's end, not even after a
// stop), unplugged while the device-control window shows it: the removal stops the run on its
// own thread, and the GUI thread keeps handling its events meanwhile (its longest wait at most
// a second), then the tab goes.
#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "../common/guistall.h"
#include "devctrlmpx.h"
#include "devhelmhost.h"
#include "devview.h"
#include "mainwindow.h"
#include "simplug.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

// The meter itself: the GUI thread asleep (as on a lock or a join) is a wait; the same time
// spent working is not.
TEST(GuiStallMeter, ABlockedGuiThreadCountsItsOwnWorkDoesNot)
{
    {
        corehost::GuiStallMeter meter;
        corehost::spin(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_GE(meter.longestMs(), 300);
    }
    {
        corehost::GuiStallMeter meter;
        corehost::spin(50);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        volatile unsigned sum = 0;
        while (std::chrono::steady_clock::now() < until)
            sum = sum + 1;
        EXPECT_GE(meter.widestGapMs(), 400);
        EXPECT_LT(meter.longestMs(), 200);
    }
}

TEST(MainWindowUnplug, ADeviceWhoseRunStoppedAnsweringGoesWithoutStallingTheGui)
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const uint32_t serial = 7701;
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx3", "SimSilent", serial);
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->script.end = simhw::AcqScript::End::Silent;
    sim->pixelSetup()->script.frames = 1;
    zv::IDev* device = sim->coreDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->getView(device) != nullptr; }));
    DevViewMpx* mpxView = window->getView(device);
    QPointer<DevView> view = mpxView;
    DevCtrlMpx* ctrl = mpxView->controller();
    AcqParams& p = ctrl->acqParams();
    p = AcqParams();
    p.count = 1;
    p.time = 0.001;
    ctrl->startAcq();
    ASSERT_TRUE(waitUntil([&] { return ctrl->isAcqRunning(); }, 5000));
    corehost::spin(300);
    qint64 stall = 0;
    ASSERT_TRUE(corehost::runMeasuringGuiStall([serial] { simLibrary()->unplug(serial); }, 30000, &stall));
    EXPECT_LE(stall, 1000);
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }));
}

// The window closed (as the plug-in's close does) while a pixel device's run waits in a start
// that does not answer within the close: the view goes at once, without waiting for the run
// or asking its abort on the GUI thread (its longest wait at most a second), and its
// controller goes once the run has ended; the plug-in's close then finds nothing left.
TEST(MainWindowUnplug, ClosingTheWindowDuringASlowStartDoesNotWaitForTheRun)
{
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const uint32_t serial = 7702;
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx3", "SimSlowStart", serial);
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->script.startDelayMs = 3000;
    zv::IDev* device = sim->coreDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->getView(device) != nullptr; }));
    DevCtrlMpx* ctrl = window->getView(device)->controller();
    bool gone = false;
    QObject::connect(ctrl, &QObject::destroyed, [&gone] { gone = true; });
    AcqParams& p = ctrl->acqParams();
    p = AcqParams();
    p.count = 1;
    p.time = 0.001;
    ctrl->startAcq();
    auto* dev = dynamic_cast<zv::IDevMpx*>(device);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dev->isAcquisitionRunning(); }, 5000));
    corehost::GuiStallMeter meter;
    window.reset();
    const qint64 atClose = meter.longestMs();
    EXPECT_FALSE(gone) << "the run was still in its start";
    EXPECT_TRUE(waitUntil([&] { return gone; }, 20000));
    std::printf("Window closed during a slow start: longest GUI wait %lld ms at the close, %lld ms in all\n",
                static_cast<long long>(atClose), static_cast<long long>(meter.longestMs()));
    EXPECT_LE(meter.longestMs(), 1000);
    EXPECT_TRUE(endControllerJobs(5000));
    qint64 stall = 0;
    EXPECT_TRUE(corehost::runMeasuringGuiStall([serial] { simLibrary()->unplug(serial); }, 30000, &stall));
}
