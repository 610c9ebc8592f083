// The equalization plug-in closing with the core: its windows are deleted on the GUI thread
// and then every store is written; a device without a window gets no file; a window whose
// run is still going ends the run before it goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QPointer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "eqhost.h"
#include "quitmeter.h"
#include "iequalization.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "zv/ISettings.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

TEST(EqualizationClose, WindowsGoOnTheGuiThreadThenTheStoresAreWritten)
{
    ASSERT_NE(core(), nullptr);
    auto* eq = static_cast<IEqualization*>(core()->plugin("equalization")->privateInterface());
    zv::IDev* timepix3 = deviceOfType(ZV_DEVTYPE_TPX3);
    zv::IDev* medipix3 = deviceOfType(ZV_DEVTYPE_MPX3);
    ASSERT_NE(timepix3, nullptr);
    ASSERT_NE(medipix3, nullptr);
    eq->showWindow(timepix3, true);
    ASSERT_TRUE(waitUntil([] { return windowsOfClass("PluginEqualization::EqMpxForm").size() == 1; }));
    QPointer<QWidget> form = windowsOfClass("PluginEqualization::EqMpxForm")[0];
    // A long run is going on when the core ends.
    simhw::ISimDev* sim = simhw::control(timepix3->privateInterface());
    auto* chips = sim ? dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice()) : nullptr;
    ASSERT_NE(chips, nullptr);
    chips->setThresholdModel(simhw::Tpx3ThresholdModel{});
    auto* time = form->findChild<QDoubleSpinBox*>("sbTime");
    ASSERT_NE(time, nullptr);
    time->setValue(0.02);
    eq->start(timepix3);
    ASSERT_TRUE(waitUntil([&] { return eq->isRunning(timepix3); }));
    spin(300);
    ASSERT_TRUE(eq->isRunning(timepix3));
    const std::string written = configsDir() + "/equalization_" + timepix3->deviceID() + ".ini";
    const std::string none = configsDir() + "/equalization_" + medipix3->deviceID() + ".ini";
    EXPECT_FALSE(std::filesystem::exists(written));
    // The core ends on another thread, as the program's loader thread does; the GUI thread
    // keeps serving events meanwhile.
    ASSERT_TRUE(offGuiThread([] { exitCore(); }, 30000));
    EXPECT_TRUE(form.isNull());
    EXPECT_TRUE(windowsOfClass("PluginEqualization::EqMpxForm").empty());
    EXPECT_TRUE(std::filesystem::exists(written)) << written;
    // The window's controls went into its store.
    std::ifstream stored(written);
    std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("AcqTime"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(none)) << none;
}

// Quit while a Medipix2 equalization waits in a start that never answers: the devices' close
// gives up on it within its bound, the window stops waiting for the run after a second and
// leaves it its engine, and the GUI thread never waits long meanwhile.
TEST(EqualizationClose, QuitDuringAStartThatNeverAnswersEndsInAFewSeconds)
{
    ASSERT_NE(core(), nullptr);
    auto* eq = static_cast<IEqualization*>(core()->plugin("equalization")->privateInterface());
    zv::IDev* medipix2 = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(medipix2, nullptr);
    eq->showWindow(medipix2, true);
    ASSERT_TRUE(waitUntil([] { return windowsOfClass("PluginEqualization::EqMpxForm").size() == 1; }));
    QPointer<QWidget> form = windowsOfClass("PluginEqualization::EqMpxForm")[0];
    simhw::ISimDev* sim = simhw::control(medipix2->privateInterface());
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->script.startDelayMs = 10000;
    eq->start(medipix2);
    ASSERT_TRUE(waitUntil([&] { return eq->isRunning(medipix2); }));
    spin(300);
    ASSERT_TRUE(eq->isRunning(medipix2));
    const corehost::QuitTimes quit = corehost::quitAsTheProgramDoes([] { exitCoreAsTheProgramDoes(); });
    std::printf("Quit during the equalization's start: %lld ms, longest GUI wait %lld ms\n",
                static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
    EXPECT_TRUE(form.isNull());
    // The start the exit gave up on returns into the hardware library, which stays open; the
    // abandoned run then ends, refused. Then the managers go, as every test program's do.
    spin(10000);
    zvExit(0);
}
