// The core's exit while a device removal is being delivered: a removal listener that waits
// for the exiting thread (as a window's listener waits for the GUI thread, which is the one
// that quits) no longer keeps that thread from sending "Exit", so the exit ends in its usual
// time and the log is closed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "zv/IDevMpx.h"

using namespace coretest;
using namespace devtest;

namespace {

using Clock = std::chrono::steady_clock;

struct Scene {
    std::atomic<bool> inRemoval{false};
    std::atomic<bool> exitSent{false};
    std::atomic<bool> waitedOut{false};
};
Scene gScene;

// Waits, at most 20 s, until the exiting thread has sent "Exit".
void waitsForTheExit(long, long)
{
    gScene.inRemoval = true;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!gScene.exitSent && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gScene.waitedOut = !gScene.exitSent;
}

void exitSent(long, long) { gScene.exitSent = true; }

} // namespace

TEST(QuitDuringRemoval, ExitWhileARemovalListenerWaitsForTheExitingThreadEnds)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({lib}));
    auto out = runInChild([&](Transcript& t) {
        // Two threads that wait for each other end the child here, failing the test.
        alarm(60);
        SimLib sim(lib);
        sim->addDevice(ZV_DEVTYPE_AUX, "Alpha", 1);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        t.addf("listening %d", zarvo->registerEvent(ZV_EVENT_DEVICE_REMOVED, &waitsForTheExit, 0) > 0 &&
                                   zarvo->registerEvent(ZV_EVENT_EXIT, &exitSent, 0) > 0);
        // Unplugged on the library's thread, from a thread of ours.
        std::thread unplugger([&] { sim->unplug(1); });
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!gScene.inRemoval && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        t.addf("removal under way %d", gScene.inRemoval.load());
        const auto quit = Clock::now();
        t.addf("exit %d", core.exit(0));
        const double took = std::chrono::duration<double>(Clock::now() - quit).count();
        unplugger.join();
        // The usual exit takes well under a second; the listener's wait alone would take 20 s.
        t.addf("exit within 10 s %d", took < 10.0);
        t.addf("listener waited out %d", gScene.waitedOut.load());
        alarm(0);
    });
    const std::vector<std::string> expected = {"start 0",  "listening 1", "removal under way 1",
                                               "exit 0",   "exit within 10 s 1", "listener waited out 0"};
    EXPECT_EQ(out, expected);
    const std::vector<std::string> log = logEntries(app / "logs/log.log");
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Log closed."), std::string::npos) << log.back();
}

// The exit with starts that never answer (two devices whose hardware takes 30 s to start):
// the runs are asked to abort and waited for once, all together and within one bound, then
// given up on; the exit ends within a few seconds instead of waiting for each start in turn.
// The close may run ahead of the exit on a thread of its own (zvCloseDevices), as a host
// keeping its window drawing does; the exit then does not wait for the devices again.
TEST(QuitWithAStartThatNeverAnswers, ExitEndsWithinItsBound)
{
    for (const bool closeAhead : {false, true}) {
        SCOPED_TRACE(closeAhead ? "closed ahead on a thread of its own" : "closed by the exit");
        TempAppDir app;
        const std::string lib = copySimLib(app, "simA.so");
        app.writeFile("zarvo.ini", iniWithHwlibs({lib}));
        auto out = runInChild([&](Transcript& t) {
            // A close that waits for the starts ends the child here, failing the test.
            alarm(60);
            SimLib sim(lib);
            for (uint32_t serial : {31u, 32u})
                sim->addFamilyDevice("mpx2", "Stuck", serial)->pixelSetup()->script.startDelayMs = 30000;
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            std::vector<zv::IDevMpx*> stuck;
            for (uint32_t id = 0; id < zarvo->deviceCount(); ++id)
                if (auto* device = dynamic_cast<zv::IDevMpx*>(zarvo->device(id)))
                    stuck.push_back(device);
            t.addf("pixel devices %zu", stuck.size());
            for (zv::IDevMpx* device : stuck)
                // Left inside the start when the child ends: never joined.
                std::thread([device] { device->doSimpleAcquisition(1, 0.1, 0, nullptr); }).detach();
            const auto giveUp = Clock::now() + std::chrono::seconds(10);
            for (zv::IDevMpx* device : stuck)
                while (!device->isAcquisitionRunning() && Clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto quit = Clock::now();
            if (closeAhead) {
                auto closeDevices = reinterpret_cast<int (*)()>(dlsym(core.handle, "zvCloseDevices"));
                t.addf("close entry %d", closeDevices != nullptr);
                if (closeDevices)
                    std::thread([&] { t.addf("close %d", closeDevices()); }).join();
            }
            // As the application exits: the core's managers stay for the process's end, so that
            // the starts left inside find them when they return.
            t.addf("exit %d", core.exit(1));
            const double took = std::chrono::duration<double>(Clock::now() - quit).count();
            // Each start alone would hold a close waiting for it 30 s.
            t.addf("exit within 8 s %d", took < 8.0);
            alarm(0);
        });
        std::vector<std::string> expected = {"start 0", "pixel devices 2"};
        if (closeAhead) {
            expected.push_back("close entry 1");
            expected.push_back("close 0");
        }
        expected.push_back("exit 0");
        expected.push_back("exit within 8 s 1");
        EXPECT_EQ(out, expected);
    }
}

// A job's start that never answers, with the job's hold kept by the start's thread (a window's
// scan inside a start): the exit gives up on the run but closes neither the hardware library
// nor the device under it, and keeps the core's managers, which the start reaches when it
// returns, also for a host that asks for them to be freed (as the C interface's exit does).
TEST(QuitWithAStartThatNeverAnswers, AJobHoldingTheDeviceKeepsItsLibraryAndTheManagers)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({lib}));
    auto out = runInChild([&](Transcript& t) {
        alarm(60);
        SimLib sim(lib);
        sim->addFamilyDevice("mpx2", "Stuck", 41)->pixelSetup()->script.startDelayMs = 30000;
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        auto* device = zarvo->deviceCount() == 1 ? dynamic_cast<zv::IDevMpx*>(zarvo->device(0)) : nullptr;
        t.addf("pixel device %d", device != nullptr);
        if (!device)
            return;
        std::atomic<int> held{-1};
        // Left inside the start, its hold kept, when the child ends: never joined.
        std::thread([zarvo, device, &held] {
            void* hold = nullptr;
            held = zarvo->holdDeviceForJob(device, 1000, &hold);
            device->doSimpleAcquisition(1, 0.1, 0, nullptr);
        }).detach();
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!device->isAcquisitionRunning() && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        t.addf("held %d", held.load());
        const auto quit = Clock::now();
        t.addf("exit %d", core.exit(0));
        t.addf("exit within 10 s %d", std::chrono::duration<double>(Clock::now() - quit).count() < 10.0);
        auto leftInside = reinterpret_cast<bool (*)()>(dlsym(core.handle, "zvRunLeftInside"));
        t.addf("run left inside %d", leftInside && leftInside());
        t.addf("data manager kept %d", zarvo->dataMgr() != nullptr);
        for (const std::string& entry : sim->journal())
            if (entry == "close" || entry.find("destroy") != std::string::npos)
                t.add("library: " + entry);
        alarm(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "pixel device 1", "held 0", "exit 0", "exit within 10 s 1",
                                             "run left inside 1", "data manager kept 1"}));
}
