// The core's exit while a device removal is being delivered: a removal listener that waits
// for the exiting thread (as a window's listener waits for the GUI thread, which is the one
// that quits) no longer keeps that thread from sending "Exit", so the exit ends in its usual
// time and the log is closed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost.h"
#include "residentmemory.h"
#include "zv/IDevMpx.h"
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
