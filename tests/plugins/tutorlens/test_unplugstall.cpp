// A device whose run stopped answering (no end reported, not even after a stop) unplugged
// under the education window: the removal stops the run on its own thread, the GUI thread
// keeps handling its events meanwhile (its longest wait at most a second), and the view goes
// once its workers have ended.
#include <gtest/gtest.h>

#include <QPointer>

#include <atomic>
#include <thread>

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
