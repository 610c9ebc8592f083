// A device whose run stopped answering (it never reports the run's end, not even after a
// stop), unplugged while the device-control window shows it: the removal stops the run on its
// own thread, and the GUI thread keeps handling its events meanwhile (its longest wait at most
// a second), then the tab goes.
#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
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
