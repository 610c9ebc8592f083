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
#include "residentmemory.h"
#include "zv/IDevMpx.h"
#include "zv/containers.h"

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

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ZV_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Waits, at most seconds, until done is set.
bool waitFor(const std::atomic<bool>& done, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done.load();
}

// Starts a single frame on its own thread (left to itself when it never ends) and waits until
// the device runs it; sets ended, and rc to the measurement's result, when it returns.
void startInside(zv::IDevMpx* device, std::atomic<int>& rc, std::atomic<bool>& ended)
{
    std::thread([device, &rc, &ended] {
        rc = device->doSimpleAcquisition(1, 0.1, 0, nullptr);
        ended = true;
    }).detach();
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (!device->isAcquisitionRunning() && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

// A start still inside the library when its device is unplugged (the simulated library keeps
// the device until the start has left, then frees it, as a hardware library does), or when the
// core exits, answers after the removal or the exit has given it up: the run ends refused and
// never reaches the freed hardware device (which an AddressSanitizer build reports). The
// removal does not wait for the start, and refreshing the devices works afterwards.
TEST(RemovalWithAStartInside, TheStartThatAnswersLateNeverReachesTheFreedHardware)
{
    for (const char* family : {"mpx2", "tpx3"}) {
        for (const bool byExit : {false, true}) {
            SCOPED_TRACE(std::string(family) + (byExit ? ", exit" : ", unplugged"));
            TempAppDir app;
            const std::string lib = copySimLib(app, "simA.so");
            app.writeFile("zarvo.ini", iniWithHwlibs({lib}));
            auto out = runInChild([&](Transcript& t) {
                alarm(120);
                SimLib sim(lib);
                sim->addFamilyDevice(family, "Late", 51)->pixelSetup()->script.startDelayMs = 3000;
                HostCore core(app / "zvcore.so");
                t.addf("start %d", core.start());
                zv::IZarvo* zarvo = core.getZarvo();
                auto* device = zarvo->deviceCount() == 1 ? dynamic_cast<zv::IDevMpx*>(zarvo->device(0)) : nullptr;
                t.addf("pixel device %d", device != nullptr);
                if (!device)
                    return;
                // Static: a start that never returned must still find them at the process's end.
                static std::atomic<int> rc{1};
                static std::atomic<bool> ended{false};
                rc = 1;
                ended = false;
                startInside(device, rc, ended);
                if (byExit) {
                    t.addf("exit %d", core.exit(1));
                } else {
                    t.addf("unplug %d", sim->unplug(51));
                    t.addf("removal gave the start up %d", !ended.load());
                    t.addf("devices %u", zarvo->deviceCount());
                }
                t.addf("start answered %d", waitFor(ended, 30));
                t.addf("run refused %d", rc.load() != 0);
                if (!byExit) {
                    t.addf("refresh %d", zarvo->refreshDevices());
                    t.addf("exit %d", core.exit(0));
                }
                alarm(0);
            });
            std::vector<std::string> expected = {"start 0", "pixel device 1"};
            if (byExit) {
                expected.push_back("exit 0");
            } else {
                expected.insert(expected.end(), {"unplug 0", "removal gave the start up 1", "devices 0"});
            }
            expected.insert(expected.end(), {"start answered 1", "run refused 1"});
            if (!byExit)
                expected.insert(expected.end(), {"refresh 0", "exit 0"});
            EXPECT_EQ(out, expected);
        }
    }
}

// Devices unplugged one after another, each after a series and with a start inside that never
// answers, in one long-lived process: the removals are not held by the starts, refreshing works
// after them, and the memory each leaves behind (the core's shell of the device, the library's
// device kept for its start, the start's thread) stays bounded.
TEST(RemovalWithAStartInside, AbandonedStartsKeepOnlyASmallShellEach)
{
    TempAppDir app;
    const std::string lib = copySimLib(app, "simA.so");
    app.writeFile("zarvo.ini", iniWithHwlibs({lib}, "FileDeviceWhenNoDevs = false\n"));
    auto out = runInChild([&](Transcript& t) {
        alarm(280);
        SimLib sim(lib);
        HostCore core(app / "zvcore.so");
        t.addf("start %d", core.start());
        zv::IZarvo* zarvo = core.getZarvo();
        constexpr int kWarmUp = 20;
        constexpr int kStarts = 200;
        int64_t warm = 0;
        int abandoned = 0;
        int measured = 0;
        constexpr uint32_t kFrames = 8;
        for (int i = 0; i < kStarts; ++i) {
            const uint32_t serial = 1000 + uint32_t(i);
            simhw::PixelSetup* setup = sim->addFamilyDevice("mpx2", "Abandoned", serial)->pixelSetup();
            for (int k = 0; k < 2000 && zarvo->deviceCount() != 1; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            zv::PtrList<zv::IDev*> listed;
            zarvo->deviceList(&listed);
            auto* device = listed.size() == 1 ? dynamic_cast<zv::IDevMpx*>(listed.vect()[0]) : nullptr;
            if (!device) {
                t.addf("no device %d: %u devices", i, zarvo->deviceCount());
                break;
            }
            // Frames of an earlier series are kept until the next one.
            if (device->doSimpleAcquisition(kFrames, 0.001, 0, nullptr) == 0 && device->acqFrameCount() == kFrames)
                ++measured;
            setup->script.startDelayMs = 600000;
            // Never answered: they stay with the process.
            auto* rc = new std::atomic<int>(1);
            auto* ended = new std::atomic<bool>(false);
            startInside(device, *rc, *ended);
            if (sim->unplug(serial) == 0 && zarvo->deviceCount() == 0 && !ended->load())
                ++abandoned;
            if (i + 1 == kWarmUp)
                warm = testsupport::residentBytes();
        }
        const int64_t grown = testsupport::residentBytes() - warm;
        t.addf("measured %d, abandoned %d", measured, abandoned);
        const int64_t perStart = grown / (kStarts - kWarmUp);
        // About 0.7 MiB each here. A sanitizer keeps what was freed in its quarantine and adds
        // its own records: there the starts are only made.
        const bool bounded = kSanitized || perStart < 1536 * 1024;
        t.addf("per start below 1.5 MiB %d", bounded);
        if (!bounded)
            t.addf("per start %lld KiB", static_cast<long long>(perStart / 1024));
        t.addf("refresh %d", zarvo->refreshDevices());
        alarm(0);
        // The starts never return: the child ends without the core's exit.
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "measured 200, abandoned 200", "per start below 1.5 MiB 1", "refresh 0"}));
}
