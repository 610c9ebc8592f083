// The core's exit while a device removal is being delivered: a removal listener that waits
// for the exiting thread (as a window's listener waits for the GUI thread, which is the one
// that quits) no longer keeps that thread from sending "Exit", so the exit ends in its usual
// time and the log is closed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "residentmemory.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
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

// The core's one device as a pixel device, or null; the transcript says which.
zv::IDevMpx* onlyPixelDevice(Transcript& t, zv::IZarvo* zarvo)
{
    auto* device = zarvo->deviceCount() == 1 ? dynamic_cast<zv::IDevMpx*>(zarvo->device(0)) : nullptr;
    t.addf("pixel device %d", device != nullptr);
    return device;
}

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
        zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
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
                zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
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
                // The core gave the run up at its exit and left the library's device open for
                // it: the run that the late start began there is stopped and its thread
                // awaited, as the library's close would.
                if (simhw::ISimDev* left = byExit ? sim->device(51) : nullptr) {
                    left->stopAcq();
                    left->waitAcq();
                }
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

// Devices unplugged one after another, each after a series and with a start inside that does
// not answer, in one long-lived process: the removals are not held by the starts, refreshing
// works after them, and the memory each leaves behind (the core's shell of the device, the
// library's device kept for its start, the start's thread) stays bounded. At the end the
// library lets the starts go; each then ends refused and frees what it kept.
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
        int64_t warmHeap = 0;
        int abandoned = 0;
        int measured = 0;
        constexpr uint32_t kFrames = 8;
        std::vector<std::unique_ptr<std::atomic<int>>> rcs;
        std::vector<std::unique_ptr<std::atomic<bool>>> ends;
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
            rcs.push_back(std::make_unique<std::atomic<int>>(1));
            ends.push_back(std::make_unique<std::atomic<bool>>(false));
            startInside(device, *rcs.back(), *ends.back());
            if (sim->unplug(serial) == 0 && zarvo->deviceCount() == 0 && !ends.back()->load())
                ++abandoned;
            if (i + 1 == kWarmUp) {
                warm = testsupport::residentBytesTrimmed();
                warmHeap = testsupport::heapBytesInUse();
            }
        }
        const int64_t perStart = (testsupport::residentBytesTrimmed() - warm) / (kStarts - kWarmUp);
        const int64_t heapPerStart = (testsupport::heapBytesInUse() - warmHeap) / (kStarts - kWarmUp);
        t.addf("measured %d, abandoned %d", measured, abandoned);
        std::printf("Per abandoned start: %lld KiB resident, %lld KiB of it allocated on the heap\n",
                    static_cast<long long>(perStart / 1024), static_cast<long long>(heapPerStart / 1024));
        // What stays of each is its thread's stack and the small objects of the core's and the
        // library's devices, with no frames, pixel records or chip table: about 350 KiB
        // resident and 100 KiB on the heap here (of which 64 KiB are the library's copy of the
        // configuration it was sent). The chip table (256 KiB) or a frame of the series before
        // (128 KiB) alone passes the heap's bound. A sanitizer keeps what was freed in its
        // quarantine and adds its own records: there the starts are only made.
        const bool bounded = kSanitized || (perStart < 640 * 1024 && heapPerStart < 160 * 1024);
        t.addf("per start bounded %d", bounded);
        if (!bounded)
            t.addf("per start %lld KiB, %lld KiB on the heap", static_cast<long long>(perStart / 1024),
                   static_cast<long long>(heapPerStart / 1024));
        t.addf("refresh %d", zarvo->refreshDevices());
        // The library lets the starts go: each answers, is refused, and leaves its device.
        sim->endStartDelays();
        int answered = 0;
        int refused = 0;
        for (size_t i = 0; i < ends.size(); ++i)
            if (waitFor(*ends[i], 30)) {
                ++answered;
                refused += rcs[i]->load() != 0;
            }
        t.addf("answered %d, refused %d", answered, refused);
        if (answered != kStarts)
            // A start still inside would write to them later.
            for (size_t i = 0; i < ends.size(); ++i) {
                rcs[i].release();
                ends[i].release();
            }
        t.addf("exit %d", core.exit(0));
        alarm(0);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "measured 200, abandoned 200", "per start bounded 1", "refresh 0",
                                             "answered 200, refused 200", "exit 0"}));
}

// A device of each family left with a start inside, reached afterwards by a holder of it (a job
// whose start returns late, a window or a script that kept the pointer): what the shell let go
// (frames, pixel records, the chip table) answers empty or refuses, the objects handed out
// before stay valid, and nothing freed is reached (which the AddressSanitizer tree reports).
TEST(RemovalWithAStartInside, TheShellAnswersEmptyOrRefusesForEveryFamily)
{
    for (const char* family : {"mpx2", "mpx3", "tpx2", "tpx3"}) {
        SCOPED_TRACE(family);
        TempAppDir app;
        const std::string lib = copySimLib(app, "simA.so");
        app.writeFile("zarvo.ini", iniWithHwlibs({lib}, "FileDeviceWhenNoDevs = false\n"));
        auto out = runInChild([&](Transcript& t) {
            alarm(120);
            SimLib sim(lib);
            simhw::PixelSetup* setup = sim->addFamilyDevice(family, "Shell", 61)->pixelSetup();
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
            if (!device)
                return;
            t.addf("series %d", device->doSimpleAcquisition(2, 0.001, 0, nullptr));
            zv::IMpxPixCfg* cfg = device->pixCfg();
            zv::IMpxDacs* dacs = device->dacs();
            t.addf("before: %d frames, %d pixels", int(device->acqFrameCount()), cfg && cfg->size() > 0);
            setup->script.startDelayMs = 600000;
            static std::atomic<int> rc{1};
            static std::atomic<bool> ended{false};
            startInside(device, rc, ended);
            t.addf("unplug %d, given up %d", sim->unplug(61), !ended.load());
            // The holder goes on with the pointers it had.
            t.addf("same objects %d", device->pixCfg() == cfg && device->dacs() == dacs);
            t.addf("frames %u, frame %d", device->acqFrameCount(), device->acqFrameRefInc(0) == nullptr ? 0 : 1);
            t.addf("pixels %llu, bytes %llu, raw %d, %llux%llu", static_cast<unsigned long long>(cfg->size()),
                   static_cast<unsigned long long>(cfg->byteSize()), cfg->raw() != nullptr,
                   static_cast<unsigned long long>(cfg->width()), static_cast<unsigned long long>(cfg->height()));
            t.addf("masked %d, count %llu, pixel mask refused %d", cfg->isMasked(0),
                   static_cast<unsigned long long>(cfg->maskedCount()), cfg->mask(0, true) != 0);
            t.addf("chip mask refused %d, column refused %d", cfg->maskAllChip(0, true) != 0, cfg->maskColumn(0, true) != 0);
            zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
            // Refused, or a copy of no pixels, as the family answers it.
            t.addf("copy without pixels %d", !copy || (copy->size() == 0 && copy->byteSize() == 0));
            if (copy)
                copy->destroy();
            t.addf("set refused %d", device->setPixCfg(cfg) != 0);
            unsigned width = 0, height = 0;
            device->chipLayout(&width, &height, nullptr, nullptr);
            t.addf("layout %ux%u", width, height);
            t.addf("dacs %d", dacs->count() > 0);
            sim->endStartDelays();
            t.addf("start answered %d, refused %d", waitFor(ended, 30), rc.load() != 0);
            t.addf("exit %d", core.exit(0));
            alarm(0);
        });
        EXPECT_EQ(out, (std::vector<std::string>{"start 0", "pixel device 1", "series 0", "before: 2 frames, 1 pixels",
                                                 "unplug 0, given up 1", "same objects 1", "frames 0, frame 0",
                                                 "pixels 0, bytes 0, raw 0, 0x0", "masked 0, count 0, pixel mask refused 1",
                                                 "chip mask refused 1, column refused 1", "copy without pixels 1", "set refused 1",
                                                 "layout 1x1", "dacs 1", "start answered 1, refused 1", "exit 0"}));
    }
}

namespace {

// The core's one listed device as a pixel device (whatever its id), or null; the transcript
// says which.
zv::IDevMpx* onlyListedPixelDevice(Transcript& t, zv::IZarvo* zarvo)
{
    zv::PtrList<zv::IDev*> listed;
    zarvo->deviceList(&listed);
    auto* device = listed.size() == 1 ? dynamic_cast<zv::IDevMpx*>(listed.vect()[0]) : nullptr;
    t.addf("pixel device %d", device != nullptr);
    return device;
}

} // namespace

// A device unplugged with its configuration changed (DAC 0 and one masked pixel), with a start
// inside that never answers and without one, then plugged again with the same serial and chip:
// it comes back with that configuration, which the removal saved from the core's copy although
// the start still held the device. The shell that stays under the start writes nothing later:
// the file the removal saved is still the one read when the device comes back a second time.
TEST(RemovalWithAStartInside, TheDeviceKeepsItsConfigurationForItsReturn)
{
    for (const char* family : {"mpx2", "mpx3", "tpx2", "tpx3"}) {
        for (const bool stuck : {true, false}) {
            SCOPED_TRACE(std::string(family) + (stuck ? ", a start inside" : ", idle"));
            TempAppDir app;
            const std::string lib = copySimLib(app, "simA.so");
            app.writeFile("zarvo.ini", iniWithHwlibs({lib}, "FileDeviceWhenNoDevs = false\n"));
            auto out = runInChild([&](Transcript& t) {
                alarm(120);
                SimLib sim(lib);
                simhw::PixelSetup* setup = sim->addFamilyDevice(family, "Kept", 71)->pixelSetup();
                HostCore core(app / "zvcore.so");
                t.addf("start %d", core.start());
                zv::IZarvo* zarvo = core.getZarvo();
                zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
                if (!device)
                    return;
                constexpr uint32_t kPixel = 4321;
                zv::IMpxPixCfg* cfg = device->pixCfg();
                t.addf("changed %d %d %d", device->dacs()->setDac(0, -1, 77), cfg->mask(kPixel, true),
                       device->setPixCfg(cfg));
                const int dac = device->dacs()->dac(0, 0);
                const uint64_t masked = cfg->maskedCount();
                t.addf("before: dac %d, pixel masked %d, fewer than all masked %d", dac, cfg->isMasked(kPixel),
                       masked < cfg->size());
                static std::atomic<int> rc{1};
                static std::atomic<bool> ended{false};
                rc = 1;
                ended = false;
                if (stuck) {
                    setup->script.startDelayMs = 600000;
                    startInside(device, rc, ended);
                }
                t.addf("unplug %d, given up %d", sim->unplug(71), stuck && !ended.load());
                // Once more: the shell, if any, is still there when the device comes back.
                for (int round = 0; round < 2; ++round) {
                    sim->addFamilyDevice(family, "Kept", 71);
                    zv::IDevMpx* back = onlyListedPixelDevice(t, zarvo);
                    if (!back)
                        break;
                    zv::IMpxPixCfg* again = back->pixCfg();
                    t.addf("back: same dac %d, pixel masked %d, same masked count %d", back->dacs()->dac(0, 0) == dac,
                           again->isMasked(kPixel), again->maskedCount() == masked);
                    if (round == 0)
                        t.addf("unplugged again %d", sim->unplug(71));
                }
                if (stuck) {
                    sim->endStartDelays();
                    t.addf("start answered %d, refused %d", waitFor(ended, 30), rc.load() != 0);
                }
                t.addf("exit %d", core.exit(0));
                alarm(0);
            });
            std::vector<std::string> expected = {"start 0",
                                                 "pixel device 1",
                                                 "changed 0 0 0",
                                                 "before: dac 77, pixel masked 1, fewer than all masked 1",
                                                 std::string("unplug 0, given up ") + (stuck ? "1" : "0"),
                                                 "pixel device 1",
                                                 "back: same dac 1, pixel masked 1, same masked count 1",
                                                 "unplugged again 0",
                                                 "pixel device 1",
                                                 "back: same dac 1, pixel masked 1, same masked count 1"};
            if (stuck)
                expected.push_back("start answered 1, refused 1");
            expected.push_back("exit 0");
            EXPECT_EQ(out, expected);
        }
    }
}

namespace {

// The DAC values of every chip and the pixel records of a device's own set and configuration:
// what its next write and its closing save take.
std::string configurationOf(const zv::IMpxDacs* dacs, const zv::IMpxPixCfg* cfg)
{
    std::string out;
    for (unsigned i = 0; i < dacs->count(); ++i)
        out += std::to_string(dacs->dac(i % dacs->singleChipCount(), static_cast<int>(i / dacs->singleChipCount()))) + ",";
    out.append(reinterpret_cast<const char*>(cfg->rawConst()), cfg->byteSize());
    return out;
}
std::string configurationOf(zv::IDevMpx* device) { return configurationOf(device->dacs(), device->pixCfg()); }

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// text with the value of the first element named key replaced by value (as cut(old) gives it).
std::string withElement(const std::string& text, const std::string& key,
                        const std::function<std::string(const std::string&)>& cut)
{
    const std::string open = "<" + key + ">";
    const size_t from = text.find(open);
    const size_t to = from == std::string::npos ? from : text.find("</" + key + ">", from);
    if (to == std::string::npos)
        return text;
    const size_t start = from + open.size();
    return text.substr(0, start) + cut(text.substr(start, to - start)) + text.substr(to);
}

} // namespace

// Whole-configuration changes of a device's own configuration (its configuration file, a
// pixel or DAC file, a copy, the defaults) that the device refuses leave the configuration
// exactly as it was: the values read the same, the removal's closing save keeps them and the
// device comes back with them. Refused here: files that fail part-way (a chip's pixel part cut
// short, a DAC beyond its bound, a file cut off) on an idle device; every change while another
// thread's start holds the device; every change on the shell of the removed device. Then the
// same changes still apply on the device that came back.
TEST(RemovalWithAStartInside, RefusedWholeConfigurationChangesLeaveTheConfigurationAsItWas)
{
    for (const char* family : {"mpx2", "mpx3", "tpx2", "tpx3"}) {
        SCOPED_TRACE(family);
        TempAppDir app;
        const std::string lib = copySimLib(app, "simA.so");
        app.writeFile("zarvo.ini", iniWithHwlibs({lib}, "FileDeviceWhenNoDevs = false\n"));
        // The device, its own pixel configuration and its DAC set (handed out before a removal,
        // the two stay with the shell).
        struct Own {
            zv::IDevMpx* device;
            zv::IMpxPixCfg* cfg;
            zv::IMpxDacs* dacs;
        };
        struct Change {
            const char* what;
            std::function<int(const Own&)> run;
        };
        const std::string other = app / "other.xml";
        const std::string otherPixels = app / "other.bpc";
        const std::string otherDacs = app / "other.dacs";
        const std::string cutPixels = app / "cut-pixels.xml";
        const std::string beyondBound = app / "beyond-bound.xml";
        const std::string cutOff = app / "cut-off.xml";
        const std::string cutPixelFile = app / "cut.bpc";
        const std::string cutDacFile = app / "cut.dacs";
        std::vector<std::string> expected = {"start 0", "pixel device 1", "other saved 0 0 0", "changed 0 0 0"};
        // Each change's rows: refused, then the configuration as before.
        const auto rows = [&](const char* when, const std::vector<Change>& changes) {
            for (const Change& c : changes)
                expected.push_back(std::string(when) + " " + c.what + ": refused 1, as before 1");
        };
        zv::IMpxPixCfg* copy = nullptr;
        const auto configuration = [](const std::string& path) {
            return [path](const Own& o) { return o.device->loadConfigFromFile(path.c_str()); };
        };
        const auto pixelFile = [](const std::string& path) {
            return [path](const Own& o) { return o.cfg->loadFromFile(path.c_str(), ZV_PIXCFG_ALL); };
        };
        const auto dacFile = [](const std::string& path) {
            return [path](const Own& o) { return o.dacs->loadFromFile(path.c_str()); };
        };
        const std::vector<Change> malformed = {
            {"configuration with a chip's pixels cut short", configuration(cutPixels)},
            {"configuration with a DAC beyond its bound", configuration(beyondBound)},
            {"configuration cut off", configuration(cutOff)},
            {"pixel file cut off", pixelFile(cutPixelFile)},
            {"DAC file cut off", dacFile(cutDacFile)},
        };
        const std::vector<Change> changes = {
            {"configuration file", configuration(other)},
            {"pixel file", pixelFile(otherPixels)},
            {"pixels copied in", [&](const Own& o) { return o.cfg->copyFromPixCfg(copy); }},
            {"pixel defaults", [](const Own& o) { return o.cfg->setDefault(); }},
            {"DAC file", dacFile(otherDacs)},
            {"DAC defaults", [](const Own& o) { return o.dacs->setDefault(); }},
        };
        rows("idle", malformed);
        rows("held", changes);
        expected.push_back("unplug 0, given up 1");
        rows("removed", changes);
        expected.insert(expected.end(), {"pixel device 1", "back as before 1", "main path 0 1", "defaults 0 0 1",
                                         "start answered 1", "exit 0"});
        auto out = runInChild([&](Transcript& t) {
            alarm(150);
            SimLib sim(lib);
            simhw::PixelSetup* setup = sim->addFamilyDevice(family, "Whole", 72)->pixelSetup();
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
            if (!device)
                return;
            constexpr uint32_t kPixel = 4321;
            zv::IMpxPixCfg* cfg = device->pixCfg();
            // The other configuration, in every kind of file the changes load.
            device->dacs()->setDac(0, -1, 40);
            cfg->mask(kPixel, false);
            device->setPixCfg(cfg);
            t.addf("other saved %d %d %d", device->saveConfigToFile(other.c_str()),
                   cfg->saveToFile(otherPixels.c_str(), ZV_PIXCFG_ALL), device->dacs()->saveToFile(otherDacs.c_str()));
            const std::string otherState = configurationOf(device);
            copy = device->createCopyOfPixCfg();
            const std::string saved = fileText(other);
            writeText(cutPixels, withElement(saved, "BinaryPixelCfg", [](const std::string& base64) {
                          return base64.substr(0, base64.size() / 8 * 4);
                      }));
            zv::StrList names;
            device->dacs()->namesList(&names);
            writeText(beyondBound, withElement(saved, names.size() ? names.get(0) : "none",
                                               [](const std::string&) { return std::string("99999"); }));
            writeText(cutOff, saved.substr(0, saved.size() / 2));
            const std::string pixels = fileText(otherPixels);
            writeText(cutPixelFile, pixels.substr(0, pixels.size() / 2));
            const std::string dacFile = fileText(otherDacs);
            writeText(cutDacFile, dacFile.substr(0, dacFile.size() / 2));

            // The configuration the refused changes must leave.
            t.addf("changed %d %d %d", device->dacs()->setDac(0, -1, 77), cfg->mask(kPixel, true),
                   device->setPixCfg(cfg));
            const std::string before = configurationOf(device);
            zv::IMpxDacs* dacs = device->dacs();
            const auto run = [&](const char* when, const std::vector<Change>& table, const std::string& as) {
                for (const Change& c : table) {
                    const int rc = c.run(Own{device, cfg, dacs});
                    t.addf("%s %s: refused %d, as before %d", when, c.what, rc != 0, configurationOf(dacs, cfg) == as);
                }
            };
            run("idle", malformed, before);

            static std::atomic<int> rc{1};
            static std::atomic<bool> ended{false};
            rc = 1;
            ended = false;
            setup->script.startDelayMs = 600000;
            startInside(device, rc, ended);
            run("held", changes, before);
            t.addf("unplug %d, given up %d", sim->unplug(72), !ended.load());
            // The shell keeps the DAC set and lets the pixel records go: they read as they did
            // right after the removal, and the device comes back with what the removal saved.
            run("removed", changes, configurationOf(dacs, cfg));

            sim->addFamilyDevice(family, "Whole", 72);
            zv::IDevMpx* back = onlyListedPixelDevice(t, zarvo);
            if (back) {
                t.addf("back as before %d", configurationOf(back) == before);
                const int loaded = back->loadConfigFromFile(other.c_str());
                t.addf("main path %d %d", loaded, configurationOf(back) == otherState);
                back->pixCfg()->mask(kPixel, true);
                const int pixelDefaults = back->pixCfg()->setDefault();
                const int dacDefaults = back->dacs()->setDefault();
                t.addf("defaults %d %d %d", pixelDefaults, dacDefaults,
                       back->pixCfg()->maskedCount() == 0 && back->dacs()->dac(0, 0) != 40);
            }
            copy->destroy();
            sim->endStartDelays();
            t.addf("start answered %d", waitFor(ended, 30));
            t.addf("exit %d", core.exit(0));
            alarm(0);
        });
        EXPECT_EQ(out, expected);
    }
}

namespace {

void noEvent(long, long) {}
void noLog(uint32_t, const char*, long) {}
void noMenu(unsigned long long) {}
void noSave(zv::IData*, long) {}

// One call on the shell and what it answered: "" when it refused (a negative code), answered
// false or handed out nothing, else what it answered.
struct ShellCall {
    const char* name;
    std::function<std::string()> run;
};

// Every file of a folder with its bytes, in name order.
std::string filesIn(const std::string& folder)
{
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        out += path.filename().string() + ":" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return out;
}

std::string refusedInt(int rc) { return rc < 0 ? "" : "answered " + std::to_string(rc); }
std::string refusedBool(bool answer) { return answer ? "answered true" : ""; }
std::string refusedPtr(const void* object) { return object ? "handed out an object" : ""; }

#define ZV_INT(name, call) ShellCall{name, [=] { return refusedInt(call); }}
#define ZV_BOOL(name, call) ShellCall{name, [=] { return refusedBool(call); }}
#define ZV_PTR(name, call) ShellCall{name, [=] { return refusedPtr(call); }}

// Every operation and state question of a pixel device and of its family. What the shell still
// answers is left out: its identity (type, names, chip count and kind, whether it is a Timepix,
// sizes, layout, limits, the sensor texts, the formats), its last error, the core's own objects handed out before
// (DAC set, pixel configuration, menu, user settings), plain values (thresholds, clocks,
// bias) and the clean-up (unregistering, destroy).
std::vector<ShellCall> shellCalls(zv::IDevMpx* d, std::vector<uint8_t>& buffer, zv::IMpxFrame* frame)
{
    static double a[64], b[64], c[64], t[64], w = 0;
    static uint16_t ikrum = 0;
    static uint32_t itemId = 0;
    static zv::String text;
    static zv::StrList names;
    static zv::_MpxAcqParams acq{};
    acq.count = 1;
    acq.time = 0.001;
    acq.fileName = "";
    uint8_t* bytes = buffer.data();
    std::vector<ShellCall> calls = {
        ZV_INT("restartDevice", d->restartDevice()),
        ZV_BOOL("isBusy", d->isBusy()),
        ZV_INT("registerEvent", d->registerEvent("AcqFinished", &noEvent, 0)),
        ZV_INT("registerLogEvent", d->registerLogEvent(&noLog, 0)),
        ZV_INT("lockDevice", d->lockDevice()),
        ZV_INT("unlockDevice", d->unlockDevice(true)),
        ZV_BOOL("isDeviceLocked", d->isDeviceLocked()),
        ZV_BOOL("isConnected", d->isConnected()),
        ZV_INT("reconnect", d->reconnect()),
        ZV_PTR("parameters", d->parameters()),
        ZV_INT("loadFactoryConfig", d->loadFactoryConfig()),
        ZV_INT("loadConfigFromFile", d->loadConfigFromFile(nullptr)),
        ZV_INT("saveConfigToFile", d->saveConfigToFile(nullptr)),
        ZV_BOOL("hasDefaultConfig", d->hasDefaultConfig()),
        ZV_PTR("privateInterface", d->privateInterface()),
        ZV_INT("addMenuItem", d->addMenuItem("shell", "Item", "Shell", 0, -1, &noMenu, 0, &itemId)),
        ZV_INT("deviceStatusTextString", d->deviceStatusTextString(&text)),
        ZV_INT("deviceStatus", d->deviceStatus()),
        ZV_INT("sendRawData", d->sendRawData(bytes, 4, 0, 0, 0)),
        ZV_INT("receiveRawData", d->receiveRawData(bytes, 4, 0, 0, 0)),
        ZV_INT("executeCE", d->executeCE(3, nullptr, nullptr)),
        ZV_PTR("statusCE", d->statusCE()),
        ZV_PTR("lastDataCE", d->lastDataCE()),
        ZV_INT("resetMedipix", d->resetMedipix()),
        ZV_INT("doSimpleAcquisition", d->doSimpleAcquisition(1, 0.001, 0, nullptr)),
        ZV_INT("doSimpleIntegralAcquisition", d->doSimpleIntegralAcquisition(1, 0.001, 0, nullptr)),
        ZV_INT("doAdvancedAcquisition", d->doAdvancedAcquisition(1, 0.001, 0, 0, 0, 0, nullptr)),
        ZV_INT("doAdvancedIntegralAcquisition", d->doAdvancedIntegralAcquisition(1, 0.001, 0, 0, 0, 0, nullptr)),
        ZV_INT("doAcquisition", d->doAcquisition(&acq, nullptr, nullptr)),
        ZV_INT("doContinuousAcquisition", d->doContinuousAcquisition(1, 0.001, 0)),
        ZV_INT("doDigitalTest", d->doDigitalTest(nullptr, nullptr, nullptr)),
        ZV_INT("abortOperation", d->abortOperation()),
        ZV_BOOL("isAcquisitionRunning", d->isAcquisitionRunning()),
        ZV_BOOL("isAcquisitionAborting", d->isAcquisitionAborting()),
        ZV_PTR("acqDataLocked", d->acqDataLocked(0, 0)),
        ZV_PTR("acqDataRefInc", d->acqDataRefInc(0)),
        ZV_PTR("lastAcqDataRefInc", d->lastAcqDataRefInc()),
        ZV_PTR("lastAcqDataLocked", d->lastAcqDataLocked(0)),
        ZV_PTR("lastAcqFrameRefInc", d->lastAcqFrameRefInc()),
        ZV_PTR("acqFrameRefInc", d->acqFrameRefInc(0)),
        ZV_INT("setBias", d->setBias(1.0)),
        ZV_BOOL("isBiasSenseSupported", d->isBiasSenseSupported()),
        ZV_BOOL("isSensorRefreshEnabled", d->isSensorRefreshEnabled()),
        ZV_INT("enableSensorRefresh", d->enableSensorRefresh(true, 10.0)),
        ZV_INT("doSensorRefresh", d->doSensorRefresh()),
        ZV_BOOL("isSensorRefreshSupported", d->isSensorRefreshSupported()),
        ZV_INT("setSensorRefresh", d->setSensorRefresh("0,0;5,1")),
        ZV_INT("setSensorType", d->setSensorType(0, "CdTe")),
        ZV_INT("setSensorThickness", d->setSensorThickness(0, 500.0)),
        ZV_INT("setSensorPitch", d->setSensorPitch(0, 55.0)),
        ZV_INT("setDacs", d->setDacs(d->dacs())),
        ZV_INT("setPixCfg", d->setPixCfg(d->pixCfg())),
        ZV_INT("eraseMatrix", d->eraseMatrix()),
        ZV_INT("refreshDacs", d->refreshDacs()),
        ZV_INT("refreshPixelCfg", d->refreshPixelCfg()),
        ZV_BOOL("isPolarityPositive", d->isPolarityPositive(0)),
        ZV_INT("setPolarityPositive", d->setPolarityPositive(-1, true)),
        ZV_INT("setChipLayout", d->setChipLayout(1, 1, nullptr, nullptr)),
        ZV_INT("doSoftwareTrigger", d->doSoftwareTrigger(0)),
        ZV_BOOL("isReadyForSoftwareTrigger", d->isReadyForSoftwareTrigger(0)),
        ZV_INT("registerBeforeSaveDataEvent", d->registerBeforeSaveDataEvent(&noSave, 0)),
        ZV_BOOL("isConfigInDeviceSupported", d->isConfigInDeviceSupported()),
        ZV_BOOL("hasConfigInDevice", d->hasConfigInDevice()),
        ZV_INT("loadConfigFromDevice", d->loadConfigFromDevice()),
        ZV_INT("saveConfigToDevice", d->saveConfigToDevice()),
        ZV_INT("enableInterpolationOfMaskedPixels", d->enableInterpolationOfMaskedPixels(true, 0)),
        ZV_BOOL("isInterpolationOfMaskedPixelsEnabled", d->isInterpolationOfMaskedPixelsEnabled()),
        ZV_BOOL("isTriggerMaster", d->isTriggerMaster()),
    };
    auto add = [&](std::initializer_list<ShellCall> more) { calls.insert(calls.end(), more); };
    auto* words16 = reinterpret_cast<uint16_t*>(bytes);
    auto* words32 = reinterpret_cast<uint32_t*>(bytes);
    auto* words64 = reinterpret_cast<uint64_t*>(bytes);
    const size_t pixels = 65536;
    if (auto* m = dynamic_cast<zv::IDevMpx2*>(d)) {
        add({ZV_INT("setThreshold", m->setThreshold(0, 10.0, 0)),
             ZV_INT("thresholdRange", m->thresholdRange(0, 0, a, b, c)),
             ZV_INT("setMinThresholdNoise", m->setMinThresholdNoise(0, 5.0)),
             ZV_BOOL("isThresholdCalibrated", m->isThresholdCalibrated(0)),
             ZV_INT("setThresholdCalibCoeffs", m->setThresholdCalibCoeffs(0, 1, 1, 1, 1, 1)),
             ZV_INT("thresholdCalibCoeffs", m->thresholdCalibCoeffs(0, a, b, &w, t, &ikrum)),
             ZV_INT("setDacsRaw", m->setDacsRaw(words16, 14, -1)),
             ZV_INT("readMatrix", m->readMatrix(words16, pixels, false)),
             ZV_INT("writeMatrix", m->writeMatrix(words16, pixels, false)),
             ZV_INT("sendTestPulses", m->sendTestPulses(1, 0.001, 0.5)),
             ZV_INT("doSimpleTestPulseAcquisition", m->doSimpleTestPulseAcquisition(1, 1, 1, 0.001, 0.5, 0, nullptr)),
             ZV_INT("setTimepixClock", m->setTimepixClock(20.0)),
             ZV_BOOL("isUsingCalibration", m->isUsingCalibration()),
             ZV_INT("useCalibration", m->useCalibration(true)),
             ZV_BOOL("hasCalibration", m->hasCalibration()),
             ZV_INT("setCalibrationDataAbct", m->setCalibrationDataAbct(0, a, b, c, t)),
             ZV_INT("calibrationDataAbct", m->calibrationDataAbct(0, a, b, c, t)),
             ZV_INT("calibrateFrame", m->calibrateFrame(frame)),
             ZV_INT("setAfterSetDacDelay", m->setAfterSetDacDelay(0.01))});
    }
    if (auto* m = dynamic_cast<zv::IDevMpx3*>(d)) {
        add({ZV_INT("setThreshold", m->setThreshold(0, 0, 10.0, 0)),
             ZV_INT("thresholdRange", m->thresholdRange(0, 0, 0, a, b, c)),
             ZV_INT("setMinThresholdNoise", m->setMinThresholdNoise(0, 0, 5.0)),
             ZV_BOOL("isThresholdCalibrated", m->isThresholdCalibrated(0, 0)),
             ZV_INT("setThresholdCalibCoeffs", m->setThresholdCalibCoeffs(0, 0, 0, 0, a, 2)),
             ZV_INT("thresholdCalibCoeffs", m->thresholdCalibCoeffs(0, 0, 0, 0, a, 2)),
             ZV_INT("thresholdCalibCoeffNamesList", m->thresholdCalibCoeffNamesList(&names)),
             ZV_INT("setDacsRaw", m->setDacsRaw(words16, 27, -1)),
             ZV_INT("readMatrix", m->readMatrix(words32, pixels)),
             ZV_INT("doSimpleTestPulseAcquisition", m->doSimpleTestPulseAcquisition(1, 0.001, 0.5, 0.5)),
             ZV_BOOL("isColorModeSupported", m->isColorModeSupported()),
             ZV_BOOL("isColorModeEnabled", m->isColorModeEnabled()),
             ZV_INT("setColorMode", m->setColorMode(true)),
             ZV_BOOL("isChargeSummingEnabled", m->isChargeSummingEnabled()),
             ZV_INT("setChargeSumming", m->setChargeSumming(true)),
             ZV_BOOL("isContinuousReadWriteEnabled", m->isContinuousReadWriteEnabled()),
             ZV_INT("setContinuousReadWrite", m->setContinuousReadWrite(true)),
             ZV_INT("setCounterDepth", m->setCounterDepth(12)),
             ZV_INT("setSelectCounter", m->setSelectCounter(1)),
             ZV_INT("setColumnBlock", m->setColumnBlock(1)),
             ZV_INT("setRowBlock", m->setRowBlock(1)),
             ZV_INT("setGain", m->setGain(1)),
             ZV_BOOL("isEqualizeEnabled", m->isEqualizeEnabled()),
             ZV_INT("setEqualize", m->setEqualize(true)),
             ZV_BOOL("isDiscCsmSpmEnabled", m->isDiscCsmSpmEnabled()),
             ZV_INT("setDiscCsmSpm", m->setDiscCsmSpm(true)),
             ZV_INT("setOperationMode", m->setOperationMode(1)),
             ZV_INT("setDacsMode", m->setDacsMode(0, m->dacsMode(0))),
             ZV_INT("setPixCfgMode", m->setPixCfgMode(0, m->pixCfgMode(0))),
             ZV_BOOL("isFWReverted", m->isFWReverted()),
             ZV_INT("confirmFWReversion", m->confirmFWReversion(true))});
    }
    if (auto* m = dynamic_cast<zv::IDevTpx3*>(d)) {
        static uint8_t ctpr[32];
        add({ZV_INT("setThreshold", m->setThreshold(0, 10.0, 0)),
             ZV_INT("thresholdRange", m->thresholdRange(0, 0, a, b, c)),
             ZV_INT("setMinThresholdNoise", m->setMinThresholdNoise(0, 5.0)),
             ZV_BOOL("isThresholdCalibrated", m->isThresholdCalibrated(0)),
             ZV_INT("setThresholdCalibCoeffs", m->setThresholdCalibCoeffs(0, 1, 1)),
             ZV_INT("thresholdCalibCoeffs", m->thresholdCalibCoeffs(0, a, b)),
             ZV_INT("readMatrix", m->readMatrix(words64, pixels)),
             ZV_INT("doSimpleTestPulseAcquisition", m->doSimpleTestPulseAcquisition(1, 0.001, 0, false, ctpr)),
             ZV_PTR("lastAcqPixelsRefInc", m->lastAcqPixelsRefInc()),
             ZV_PTR("lastAcqClustersRefInc", m->lastAcqClustersRefInc()),
             ZV_INT("setOperationMode", m->setOperationMode(1)),
             ZV_INT("setVCO", m->setVCO(1)),
             ZV_INT("setGrayCounter", m->setGrayCounter(1)),
             ZV_INT("setConvertToaTime", m->setConvertToaTime(true)),
             ZV_BOOL("isConvertToaTimeEnabled", m->isConvertToaTimeEnabled()),
             ZV_BOOL("isUsingCalibration", m->isUsingCalibration()),
             ZV_INT("useCalibration", m->useCalibration(true)),
             ZV_BOOL("hasCalibration", m->hasCalibration()),
             ZV_INT("setCalibrationDataAbct", m->setCalibrationDataAbct(0, a, b, c, t)),
             ZV_INT("timeWalkCorrCoeffs", m->timeWalkCorrCoeffs(0, a, b, c, t, &w)),
             ZV_INT("setTimeWalkCorrCoeffs", m->setTimeWalkCorrCoeffs(0, 1, 1, 1, 1, 1)),
             ZV_INT("calibrationDataAbct", m->calibrationDataAbct(0, a, b, c, t)),
             ZV_INT("calibrateFrame", m->calibrateFrame(frame)),
             ZV_INT("calibratePixels", m->calibratePixels(nullptr, 0, false))});
    }
    if (auto* m = dynamic_cast<zv::IDevTpx2*>(d)) {
        static zv::Tpx2AdvStg adv{};
        add({ZV_INT("setThreshold", m->setThreshold(0, 10.0, 0)),
             ZV_INT("thresholdRange", m->thresholdRange(0, 0, a, b, c)),
             ZV_INT("setMinThresholdNoise", m->setMinThresholdNoise(0, 5.0)),
             ZV_BOOL("isThresholdCalibrated", m->isThresholdCalibrated(0)),
             ZV_INT("setThresholdCalibCoeffs", m->setThresholdCalibCoeffs(0, false, 1, 1, 1, 1)),
             ZV_INT("thresholdCalibCoeffs", m->thresholdCalibCoeffs(0, false, a, b, c, t)),
             ZV_INT("readMatrix", m->readMatrix(words32, pixels, false)),
             ZV_INT("sendTestPulses", m->sendTestPulses(1, 0.001, 0.5, false)),
             ZV_INT("testPulseLimits", m->testPulseLimits(nullptr, nullptr, nullptr)),
             ZV_INT("doSimpleTestPulseAcquisition",
                    m->doSimpleTestPulseAcquisition(1, 1, 1, 0.001, 0.5, false, 0, nullptr)),
             ZV_INT("setTotClock", m->setTotClock(20.0)),
             ZV_INT("setToaDivider", m->setToaDivider(1)),
             ZV_INT("setOperationMode", m->setOperationMode(1)),
             ZV_INT("setAdaptiveGain", m->setAdaptiveGain(true)),
             ZV_BOOL("isAdaptiveGainOn", m->isAdaptiveGainOn()),
             ZV_INT("setAnalogMasking", m->setAnalogMasking(true)),
             ZV_BOOL("isAnalogMasking", m->isAnalogMasking()),
             ZV_BOOL("isUsingCalibration", m->isUsingCalibration()),
             ZV_INT("useCalibration", m->useCalibration(true)),
             ZV_BOOL("hasCalibration", m->hasCalibration()),
             ZV_INT("calibrateFrame", m->calibrateFrame(frame)),
             ZV_INT("setCalibrationDataAbct", m->setCalibrationDataAbct(0, a, b, c, t)),
             ZV_INT("calibrationDataAbct", m->calibrationDataAbct(0, a, b, c, t)),
             ZV_INT("tpx2AdvStg", m->tpx2AdvStg(&adv)),
             ZV_INT("setTpx2AdvStg", m->setTpx2AdvStg(&adv)),
             ZV_INT("burnChipID", m->burnChipID("W0000_A01"))});
    }
    return calls;
}

} // namespace

// The shell left of a device of each family under a start that never answers: every operation
// on it is refused and every state question answers false (a device that is gone is neither
// connected nor measuring), none as a success; a holder that goes on calling it (a window, a
// script) learns that the device was removed. Nothing it did changed the configuration file the
// removal saved.
TEST(RemovalWithAStartInside, TheShellRefusesEveryCall)
{
    for (const char* family : {"mpx2", "mpx3", "tpx2", "tpx3"}) {
        SCOPED_TRACE(family);
        TempAppDir app;
        const std::string lib = copySimLib(app, "simA.so");
        app.writeFile("zarvo.ini", iniWithHwlibs({lib}, "FileDeviceWhenNoDevs = false\n"));
        auto out = runInChild([&](Transcript& t) {
            alarm(120);
            SimLib sim(lib);
            simhw::PixelSetup* setup = sim->addFamilyDevice(family, "Shell", 81)->pixelSetup();
            HostCore core(app / "zvcore.so");
            t.addf("start %d", core.start());
            zv::IZarvo* zarvo = core.getZarvo();
            zv::IDevMpx* device = onlyPixelDevice(t, zarvo);
            if (!device)
                return;
            // A frame of the device's size made before, for the calls that take one.
            zv::IMpxFrame* frame = zarvo->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
            setup->script.startDelayMs = 600000;
            static std::atomic<int> rc{1};
            static std::atomic<bool> ended{false};
            startInside(device, rc, ended);
            t.addf("unplug %d, given up %d", sim->unplug(81), !ended.load());
            const std::string configs = zarvo->configsDir();
            const std::string saved = filesIn(configs);
            std::vector<uint8_t> buffer(65536 * 8);
            int refused = 0;
            for (const ShellCall& call : shellCalls(device, buffer, frame)) {
                const std::string answer = call.run();
                if (answer.empty())
                    ++refused;
                else
                    t.add(std::string(call.name) + " " + answer);
            }
            t.addf("all refused %d", refused > 0);
            t.addf("configuration saved by the removal %d, unchanged %d", saved.find("Shell") != std::string::npos,
                   filesIn(configs) == saved);
            frame->destroy();
            sim->endStartDelays();
            t.addf("start answered %d, refused %d", waitFor(ended, 30), rc.load() != 0);
            t.addf("exit %d", core.exit(0));
            alarm(0);
        });
        EXPECT_EQ(out, (std::vector<std::string>{"start 0", "pixel device 1", "unplug 0, given up 1", "all refused 1",
                                                 "configuration saved by the removal 1, unchanged 1",
                                                 "start answered 1, refused 1", "exit 0"}));
    }
}
