// A take-over plug-in (the particle viewer or the live preview, by TAKEOVER_CLASS) loaded by
// the core of this program from "zarvo.ini" with the simulated Medipix2 device: its window
// comes up on the device and shows frames of the continuous acquisition, and closing it ends
// the application: the core's exit runs after the close, the plug-in's end deletes the window
// before the library is unloaded. Each program runs one core, so each plug-in has a program
// of its own. Every wait is bounded.
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <thread>

#include "coretestmain.h"
#include "eqhost.h"
#include "quitmeter.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDevMpx.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;

TEST(TakeoverPlugin, WindowShowsFramesAndClosingEndsTheApplication)
{
    ASSERT_EQ(startCore(), "");
    void* handle = dlopen(ZV_HOST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(handle) << "the core did not load " << ZV_HOST_PLUGIN;
    auto factory = reinterpret_cast<zv::IZvPlugin* (*)()>(dlsym(handle, "zvGetPlugin"));
    ASSERT_TRUE(factory);
    zv::IZvPlugin* plugin = factory();
    EXPECT_EQ(std::string(plugin->name()), TAKEOVER_NAME);
    EXPECT_EQ(std::string(plugin->description()), TAKEOVER_DESCRIPTION);
    EXPECT_EQ(plugin->privateInterface(), nullptr);
    dlclose(handle);

    std::vector<QWidget*> windows = windowsOfClass(TAKEOVER_CLASS);
    ASSERT_EQ(windows.size(), 1u);
    QPointer<QWidget> window = windows.front();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowTitle().startsWith("Zarvo Pro - SimMpx2"));
    auto* device = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    ASSERT_TRUE(device);
    EXPECT_TRUE(waitUntil([&] { return device->isAcquisitionRunning() && device->acqFrameCount() > 0; }, 10000));

    window->close();
    // The exit was posted, not run inside the close: the window and the device are still
    // there now (the exit closes the device); the close's abort ends the acquisition.
    EXPECT_FALSE(window.isNull());
    // Looked at without running events: the posted exit destroys the device.
    QElapsedTimer aborting;
    aborting.start();
    while (device->isAcquisitionRunning() && aborting.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(device->isAcquisitionRunning());
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000));
    exitCore();
    // Nothing of the unloaded library is left to run.
    spin(100);
}

// Both plug-ins share the window's device handling; the live preview's short rounds (the
// particle viewer's last fifty acquisition times) bring a new start soon.
#ifdef TAKEOVER_SHORT_ROUNDS
namespace {

// The plug-in's window while a round of its continuous acquisition waits in a start that
// never answers (far beyond the bounds; the process's own end waits for it); null when the
// core or the window did not come up.
QPointer<QWidget> windowInAStartThatNeverAnswers()
{
    QPointer<QWidget> none;
    if (startCore() != "")
        return none;
    std::vector<QWidget*> windows = windowsOfClass(TAKEOVER_CLASS);
    auto* device = dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2));
    simhw::ISimDev* sim = device ? simhw::control(device->privateInterface()) : nullptr;
    if (windows.size() != 1 || !sim || !waitUntil([&] { return device->acqFrameCount() > 0; }, 10000))
        return none;
    sim->pixelSetup()->script.startDelayMs = 10000;
    // The round under way ends; the next one enters its start.
    const size_t before = sim->calls().size();
    const bool starting = waitUntil(
        [&] {
            const std::vector<std::string> calls = sim->calls();
            return calls.size() > before && calls.back().rfind("startAcquisition", 0) == 0;
        },
        15000);
    spin(200);
    if (!starting || !device->isAcquisitionRunning())
        return none;
    return QPointer<QWidget>(windows.front());
}

} // namespace

// The window closed during such a start: the close asks the abort and lets the device go
// without waiting for it, and the window goes with the exit the close posts.
TEST(TakeoverPlugin, CloseDuringAStartThatNeverAnswersDoesNotWaitForTheDevice)
{
    QPointer<QWidget> window = windowInAStartThatNeverAnswers();
    ASSERT_FALSE(window.isNull());
    QElapsedTimer close;
    close.start();
    window->close();
    const qint64 closeMs = close.elapsed();
    std::printf("Close during a start that never answers: %lld ms\n", static_cast<long long>(closeMs));
    EXPECT_LE(closeMs, 1000);
    EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 10000));
    exitCore();
    spin(100);
}

// Quit as the program runs it during such a start: the plug-in's close deletes the window,
// which lets the device go without waiting for it.
TEST(TakeoverPlugin, QuitDuringAStartThatNeverAnswersEndsInAFewSeconds)
{
    QPointer<QWidget> window = windowInAStartThatNeverAnswers();
    ASSERT_FALSE(window.isNull());
    corehost::expectQuitInAFewSeconds(TAKEOVER_NAME, [] { exitCoreAsTheProgramDoes(); });
    EXPECT_TRUE(window.isNull());
    spin(100);
}
#endif

int main(int argc, char** argv)
{
    // Ends as the program does when a test's Quit gave up on a start still inside its library.
    return corehost::testMain(argc, argv, eqtest::makeTestDir, [] {}, eqtest::removeTestDir);
}
