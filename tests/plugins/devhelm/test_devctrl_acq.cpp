// The acquisition controller over the core's simulated Medipix3 device: runs with progress,
// the display throttle, repeats, file output off, held DAC writes, settings round trips and
// refusals (second start, idle stop, bad settings, events after the controller is gone).
#include <gtest/gtest.h>

#include <QTabBar>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "devhelmhost.h"
#include "guistall.h"
#include "devsettings.h"
#include "qmpxframe.h"
#include "simcontrol.h"
#include "zv/IMpxDacs.h"
#include "zv/ISettings.h"
#include "zverrors.h"

using namespace devhelmtest;
using PluginDevhelm::AcqParams;

namespace {

// A controller on a frame widget and tab bar of its own, with recorders of its signals.
struct Rig {
    explicit Rig(zv::IDevMpx* device = simDevice())
        : ctrl(new TestCtrl(core(), device, &frame, &tabs))
    {
        QObject::connect(ctrl.get(), &PluginDevhelm::DevCtrlMpx::acqAllFinished, &frame,
                         [this](int result) { finished.push_back(result); });
        QObject::connect(ctrl.get(), &PluginDevhelm::DevCtrlMpx::progress, &frame,
                         [this](double percent, unsigned index) {
                             percents.push_back(percent);
                             indexes.push_back(index);
                         });
    }
    void start(uint32_t count, double time)
    {
        AcqParams& p = ctrl->acqParams();
        p.count = count;
        p.time = time;
        ctrl->startAcq();
    }
    bool waitEnd(size_t runs = 1, int timeoutMs = 20000)
    {
        return waitUntil([&] { return finished.size() >= runs && !ctrl->isAcqRunning(); }, timeoutMs);
    }
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
    std::vector<int> finished;
    std::vector<double> percents;
    std::vector<unsigned> indexes;
};

} // namespace

TEST(DevCtrlAcq, HundredFramesReportEveryFrameAndDrawAtMostTenASecond)
{
    Rig r;
    const auto begun = std::chrono::steady_clock::now();
    r.start(100, 0.01);
    ASSERT_TRUE(r.waitEnd());
    // Frames still queued for drawing arrive after the end.
    waitUntil([&] { return r.ctrl->isDisplayReady(); }, 2000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_EQ(r.finished, std::vector<int>{0});
    EXPECT_EQ(r.ctrl->lastAcqResult(), 0);
    ASSERT_EQ(r.percents.size(), 100u);
    for (unsigned i = 0; i < 100; ++i) {
        EXPECT_DOUBLE_EQ(r.percents[i], i + 1.0);
        EXPECT_EQ(r.indexes[i], i + 1);
    }
    EXPECT_EQ(r.ctrl->curAcq(), 100u);
    // Draws are at least 100 ms apart, except the last frame of the run, which is always drawn.
    // A loaded machine stretches the run, so the bound follows the time the run really took.
    EXPECT_GE(r.ctrl->draws, 2);
    EXPECT_LE(r.ctrl->draws, int(seconds / 0.1) + 2);
    // The last frame of the series is the one shown: every pixel holds its number.
    ASSERT_TRUE(r.frame.image->data);
    EXPECT_EQ(r.frame.image->dataWidth, 256u);
    EXPECT_DOUBLE_EQ(r.frame.image->data[0], 100.0);
}

TEST(DevCtrlAcq, AutoUpdateOffCountsButDrawsNothing)
{
    Rig r;
    r.ctrl->setAutoUpdateEnabled(false);
    r.start(5, 0.01);
    ASSERT_TRUE(r.waitEnd());
    EXPECT_EQ(r.percents.size(), 5u);
    EXPECT_EQ(r.ctrl->draws, 0);
}

TEST(DevCtrlAcq, RepeatUntilStoppedReachesTheDeviceAsTheLargestCountAndEndsWhenSwitchedOff)
{
    Rig r;
    AcqParams& p = r.ctrl->acqParams();
    p.repeat = true;
    p.repeatCount = 0;
    int seriesStarted = 0;
    QObject::connect(r.ctrl.get(), &PluginDevhelm::DevCtrlMpx::acqRepeatStarted, &r.frame,
                     [&] { ++seriesStarted; });
    r.start(2, 0.01);
    // Two frames a series: the third frame belongs to the second series.
    ASSERT_TRUE(waitUntil([&] { return seriesStarted >= 2 && r.percents.size() >= 3; }));
    // Each series starts without data until its first frame: on a loaded machine the check
    // may fall between two series.
    zv::IData* data = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (data = r.ctrl->lastAcqData()) != nullptr; }));
    uint32_t repeats = 0;
    EXPECT_EQ(data->metaDataRaw("Repeat count", &repeats, sizeof(repeats)), 0);
    EXPECT_EQ(repeats, 0xFFFFFFFFu);
    data->decRefCount();
    r.ctrl->setAcqRepeatEnabled(false);
    ASSERT_TRUE(r.waitEnd());
    EXPECT_EQ(r.finished, std::vector<int>{0});
    EXPECT_LE(r.ctrl->curRepeat(), unsigned(seriesStarted) + 1);
}

TEST(DevCtrlAcq, RepeatSwitchedOffAndOnAgainKeepsTheCount)
{
    Rig r;
    AcqParams& p = r.ctrl->acqParams();
    p.repeat = true;
    p.repeatCount = 3;
    int seriesFinished = 0;
    QObject::connect(r.ctrl.get(), &PluginDevhelm::DevCtrlMpx::acqRepeatFinished, &r.frame,
                     [&] { ++seriesFinished; });
    // Outside a run nothing is published: both calls do nothing.
    r.ctrl->setAcqRepeatEnabled(false);
    r.ctrl->setAcqRepeatEnabled(true);
    r.start(3, 0.02);
    ASSERT_TRUE(waitUntil([&] { return r.ctrl->isAcqRunning(); }));
    r.ctrl->setAcqRepeatEnabled(false);
    r.ctrl->setAcqRepeatEnabled(true);
    ASSERT_TRUE(r.waitEnd());
    EXPECT_EQ(r.finished, std::vector<int>{0});
    EXPECT_EQ(seriesFinished, 3);
}

TEST(DevCtrlAcq, FileOutputOffPassesAnEmptyName)
{
    Rig r;
    const std::string out = appDir() + "/out";
    std::filesystem::create_directories(out);
    AcqParams& p = r.ctrl->acqParams();
    p.fileName = out + "/run.txt";
    p.fileOutputEnabled = false;
    p.fileType = 0;
    r.start(2, 0.01);
    ASSERT_TRUE(r.waitEnd());
    EXPECT_EQ(r.finished, std::vector<int>{0});
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

// A run given a held folder makes its files there, under the name given with it, whatever
// the folder's name leads to by then and whatever name the settings hold; the settings keep
// their name, and the next run (or one whose folder was taken back) writes under it again.
TEST(DevCtrlAcq, ARunInAHeldFolderWritesThereOnly)
{
    Rig r;
    const std::string held = appDir() + "/held", named = appDir() + "/named";
    std::filesystem::create_directories(held);
    std::filesystem::create_directories(named);
    AcqParams& p = r.ctrl->acqParams();
    p.fileName = named + "/run.txt";
    p.fileOutputEnabled = true;
    p.fileType = ZV_FTYPE_AUTODETECT;
    const int folder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(r.ctrl->setRunFolder(folder, "given.txt"), 0);
    // The controller keeps a copy: the caller's descriptor may go, and the folder may move
    // and have a link put at its name.
    ::close(folder);
    std::filesystem::rename(held, held + ".moved");
    std::filesystem::create_directory_symlink(named, held);
    r.start(2, 0.01);
    ASSERT_TRUE(r.waitEnd());
    EXPECT_EQ(r.finished, std::vector<int>{0});
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(held + ".moved"))
        made.push_back(entry.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"given_0.txt", "given_0.txt.dsc", "given_1.txt", "given_1.txt.dsc"}));
    EXPECT_TRUE(std::filesystem::is_empty(named));
    EXPECT_EQ(r.ctrl->acqParams().fileName, named + "/run.txt");

    // A folder set and taken back before a start leaves that start to the settings' name.
    const int again = ::open((held + ".moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(r.ctrl->setRunFolder(again, "given.txt"), 0);
    ::close(again);
    ASSERT_EQ(r.ctrl->setRunFolder(-1, nullptr), 0);
    r.start(2, 0.01);
    ASSERT_TRUE(r.waitEnd(2));
    EXPECT_EQ(r.finished, (std::vector<int>{0, 0}));
    EXPECT_TRUE(std::filesystem::exists(named + "/run_0.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(held + ".moved"), std::filesystem::directory_iterator()), 4);
}

TEST(DevCtrlAcq, FileDeviceGetsNoNameWhenFileOutputIsOff)
{
    Rig r(fileDevice());
    AcqParams& p = r.ctrl->acqParams();
    p.fileName = appDir() + "/never.txt";
    p.fileOutputEnabled = false;
    r.start(1, 0.01);
    ASSERT_TRUE(r.waitEnd());
    ASSERT_EQ(r.finished.size(), 1u);
    // The file device refuses any name with "not supported"; without one it only lacks data.
    EXPECT_NE(r.finished[0], ZV_ERR_NOT_SUPPORTED) << fileDevice()->lastError();
    EXPECT_EQ(fileDevice()->lastError().find("Saving to file"), std::string::npos);
}

TEST(DevCtrlAcq, SecondStartLeavesTheRunningAcquisitionAlone)
{
    Rig r;
    r.start(20, 0.01);
    ASSERT_TRUE(waitUntil([&] { return r.ctrl->isAcqRunning(); }));
    r.ctrl->startAcq();
    ASSERT_TRUE(r.waitEnd());
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(r.finished, std::vector<int>{0});
    EXPECT_EQ(r.percents.size(), 20u);
    // Afterwards a new run starts normally.
    r.start(2, 0.01);
    ASSERT_TRUE(r.waitEnd(2));
    EXPECT_EQ(r.finished, (std::vector<int>{0, 0}));
}

TEST(DevCtrlAcq, StartRightAfterTheEndOfARunIsNotLost)
{
    // The finished signal comes (and the running flag drops) while the worker still takes its
    // last steps: a start at that moment, as a script polling the running flag makes it, must
    // still run.
    std::atomic<int> ended{0};
    Rig r;
    QObject::connect(r.ctrl.get(), &PluginDevhelm::DevCtrlMpx::acqAllFinished, [&](int) { ended += 1; });
    constexpr int runs = 20;
    for (int i = 1; i <= runs; ++i) {
        r.start(1, 0.001);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ended.load() < i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(ended.load(), i) << "run " << i << " never started";
    }
    ASSERT_TRUE(r.waitEnd(runs));
    EXPECT_EQ(r.finished, std::vector<int>(runs, 0));
}

TEST(DevCtrlAcq, StopWhileIdleChangesNothingAndStopEndsARun)
{
    Rig r;
    r.ctrl->stopAcq();
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(r.finished.empty());
    r.start(1000, 0.01);
    ASSERT_TRUE(waitUntil([&] { return r.percents.size() >= 2; }));
    r.ctrl->stopAcq();
    ASSERT_TRUE(r.waitEnd());
    EXPECT_LT(r.percents.size(), 1000u);
}

TEST(DevCtrlAcq, AStopAskedBeforeAStartLeavesThatStartsRunAlone)
{
    // A stop and then a start at once, as a script or another window makes them ("stop
    // whatever runs, then start mine"): the stop's thread may come to the device after the
    // start has begun its run, and must not end that run.
    Rig r;
    for (size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        const size_t framesBefore = r.percents.size();
        r.ctrl->stopAcq();
        r.start(3, 0.01);
        ASSERT_TRUE(r.waitEnd(i, 10000));
        EXPECT_EQ(r.finished.back(), 0);
        EXPECT_EQ(r.percents.size() - framesBefore, 3u) << "the run was cut short";
    }
}

TEST(DevCtrlAcq, StopOrCloseRightAfterStartEndsTheRun)
{
    // The stop may reach the device before its run has begun (the device forgets aborts from
    // before a run): each of these runs would take 50 s if the stop were lost.
    using Clock = std::chrono::steady_clock;
    Rig r;
    for (size_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const auto began = Clock::now();
        r.start(1000, 0.05);
        r.ctrl->stopAcq();
        ASSERT_TRUE(r.waitEnd(i, 10000));
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(8));
        // A stop before the controller starts the device ends the run as aborted; one that
        // reaches the device after its run began but before its first frame ends the series
        // loop, and the device then returns 0 with no frame taken.
        EXPECT_TRUE(r.finished.back() == ZV_ERR_ABORTED || r.finished.back() == 0) << r.finished.back();
        EXPECT_LT(r.percents.size(), 1000u);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto began = Clock::now();
        {
            Rig closing;
            closing.start(1000, 0.05);
        }
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(8));
    }
}

TEST(DevCtrlAcq, AStopWhileTheHardwareStartsEndsTheRunBeforeItsFirstFrame)
{
    // The hardware takes a moment to start and forgets a stop that came before it was under
    // way, as hardware does: a stop in that moment was lost, and the run went on until the
    // abort asked again two seconds later (or to its end).
    simhw::ISimDev* sim = simhw::control(simDevice()->privateInterface());
    ASSERT_NE(sim, nullptr);
    struct SlowStart {
        simhw::AcqScript& script;
        const uint32_t saved = script.startDelayMs;
        ~SlowStart() { script.startDelayMs = saved; }
    } slow{sim->pixelSetup()->script};
    slow.script.startDelayMs = 300;
    Rig r;
    for (size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const uint64_t before = sim->framesDelivered();
        // Frames of a second: even a stop that came late on a loaded machine ends the run
        // before its first frame.
        r.start(1000, 1.0);
        // The device's run has begun; its hardware is still starting.
        ASSERT_TRUE(waitUntil([&] { return simDevice()->isAcquisitionRunning(); }, 5000));
        r.ctrl->stopAcq();
        ASSERT_TRUE(r.waitEnd(i, 10000));
        EXPECT_EQ(sim->framesDelivered(), before) << "the hardware went on after the stop";
        EXPECT_TRUE(r.percents.empty());
    }
}

namespace {
// The simulated device's start takes delayMs while it lives (a hardware slow to start, or one
// whose start does not answer within the test's look).
struct SlowStart {
    SlowStart(simhw::AcqScript& s, uint32_t delayMs) : script(s), saved(s.startDelayMs) { script.startDelayMs = delayMs; }
    ~SlowStart() { script.startDelayMs = saved; }
    simhw::AcqScript& script;
    const uint32_t saved;
};
} // namespace

// A Start right after a Stop while the run waits in a start that takes long: the stop's
// thread is still in the device's abort, and the Start waits for it nowhere on the GUI thread
// (a run it began would wait there first, bounded). The run ends, and the GUI thread's
// longest wait stays far below the 2 s the stop may take.
TEST(DevCtrlAcq, AStartRightAfterAStopDuringASlowStartDoesNotWaitForTheStop)
{
    simhw::ISimDev* sim = simhw::control(simDevice()->privateInterface());
    ASSERT_NE(sim, nullptr);
    SlowStart slow{sim->pixelSetup()->script, 3000};
    Rig r;
    r.start(1, 0.05);
    ASSERT_TRUE(waitUntil([&] { return simDevice()->isAcquisitionRunning(); }, 5000));
    corehost::GuiStallMeter meter;
    r.ctrl->stopAcq();
    r.ctrl->startAcq();
    ASSERT_TRUE(r.waitEnd(1, 20000));
    const qint64 longest = meter.longestMs();
    std::printf("Start right after a Stop during a slow start: longest GUI wait %lld ms\n",
                static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    EXPECT_TRUE(waitUntil([&] { return !r.ctrl->workersRunning(); }, 10000));
}

// The controller of a view that goes while its run waits in a start that does not answer
// (within the view's end): the view does not wait for it, and the controller, cut off from
// the view's widgets (deleted right after), goes once its run and its stop have ended, the
// device's hold handed to it released only then. The plug-in's close then finds nothing left.
TEST(DevCtrlAcq, AControllerRetiredDuringASlowStartGoesOnceItsRunHasEnded)
{
    simhw::ISimDev* sim = simhw::control(simDevice()->privateInterface());
    ASSERT_NE(sim, nullptr);
    SlowStart slow{sim->pixelSetup()->script, 3000};
    auto frame = std::make_unique<QMpxFrame>();
    auto tabs = std::make_unique<QTabBar>();
    auto* ctrl = new TestCtrl(core(), simDevice(), frame.get(), tabs.get());
    bool gone = false;
    bool released = false;
    QObject::connect(ctrl, &QObject::destroyed, [&gone] { gone = true; });
    ctrl->acqParams().count = 1;
    ctrl->acqParams().time = 0.05;
    ctrl->startAcq();
    ASSERT_TRUE(waitUntil([&] { return simDevice()->isAcquisitionRunning(); }, 5000));
    corehost::GuiStallMeter meter;
    ctrl->detachListeners();
    PluginDevhelm::DevCtrlMpx::retire(ctrl, std::shared_ptr<void>(nullptr, [&](void*) {
                                          EXPECT_TRUE(gone) << "what is kept goes after the controller";
                                          released = true;
                                      }));
    frame.reset();
    tabs.reset();
    const qint64 atRetire = meter.longestMs();
    EXPECT_FALSE(gone) << "the run was still in its start";
    EXPECT_EQ(PluginDevhelm::retiredControllerCount(), 1u);
    EXPECT_TRUE(waitUntil([&] { return gone && released; }, 20000));
    const qint64 longest = meter.longestMs();
    std::printf("Controller retired during a slow start: longest GUI wait %lld ms at the retire, %lld ms in all\n",
                static_cast<long long>(atRetire), static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    EXPECT_EQ(PluginDevhelm::retiredControllerCount(), 0u);
    EXPECT_TRUE(PluginDevhelm::endControllerJobs(5000));
    EXPECT_TRUE(waitUntil([] { return !simDevice()->isAcquisitionRunning(); }, 10000));
}

TEST(DevCtrlAcq, BadCountOrTimeFromTheStoreEndsWithInvalidArgument)
{
    struct Case {
        const char* key;
        double value;
    };
    for (const Case& c : {Case{"Count", 0}, Case{"Time", -1}, Case{"Time", 1e12}}) {
        SCOPED_TRACE(c.key);
        std::unique_ptr<zv::ISettings, void (*)(zv::ISettings*)> s(
            core()->createSettings((appDir() + "/bad.ini").c_str(), ZV_STGTYPE_INI),
            [](zv::ISettings* x) { x->destroy(); });
        if (std::string(c.key) == "Count")
            s->setInt("Acq", c.key, int(c.value));
        else
            s->setDouble("Acq", c.key, c.value);
        Rig r;
        r.ctrl->loadSettings(s.get());
        r.ctrl->startAcq();
        ASSERT_TRUE(r.waitEnd());
        EXPECT_EQ(r.finished, std::vector<int>{ZV_ERR_INVALID_ARG});
        EXPECT_EQ(r.ctrl->lastAcqResult(), ZV_ERR_INVALID_ARG);
    }
}

TEST(DevCtrlAcq, EventsAfterTheControllerIsGoneReachNobody)
{
    {
        Rig r;
        r.start(3, 0.01);
        // Destroyed in the middle of the run: the run is ended and waited for.
    }
    zv::_MpxAcqParams params{0, 3, 0.01, 0, 0, 0, 1, false, false, false, ""};
    EXPECT_EQ(simDevice()->doAcquisition(&params, nullptr, nullptr), 0);
}

TEST(DevCtrlAcq, DacWritesAreHeldDuringARunAndSentOnceAfterAFrame)
{
    Rig r;
    zv::IMpxDacs* dacs = simDevice()->dacs();
    ASSERT_NE(dacs, nullptr);
    const int before = dacs->dac(0, 0);
    const int wanted = before == 10 ? 11 : 10;

    // Held on request while idle: nothing reaches the device until asked for.
    r.ctrl->setDacValue(0, 0, wanted, true);
    EXPECT_EQ(r.ctrl->pendingDacCount(), 1u);
    EXPECT_EQ(dacs->dac(0, 0), before);
    r.ctrl->setDacValuesToDevice();
    EXPECT_EQ(r.ctrl->pendingDacCount(), 0u);
    EXPECT_EQ(dacs->dac(0, 0), wanted);

    // During a run: the writes wait for the next finished frame and then leave as one set.
    r.start(3, 0.3);
    ASSERT_TRUE(waitUntil([&] { return r.ctrl->isAcqRunning(); }));
    r.ctrl->setDacValue(0, 0, before, false);
    r.ctrl->setDacValue(1, 0, dacs->dac(1, 0), false);
    r.ctrl->setDacValuesToDevice(); // still running: waits for the frame
    EXPECT_EQ(r.ctrl->curAcq(), 0u);
    EXPECT_EQ(r.ctrl->pendingDacCount(), 2u);
    EXPECT_EQ(dacs->dac(0, 0), wanted);
    ASSERT_TRUE(waitUntil([&] { return r.ctrl->pendingDacCount() == 0; }));
    EXPECT_GE(r.ctrl->curAcq(), 1u);
    ASSERT_TRUE(r.waitEnd());
}

TEST(DevCtrlAcq, DacWritesWhileLockedAreDroppedOrKept)
{
    Rig r;
    zv::IMpxDacs* dacs = simDevice()->dacs();
    const int before = dacs->dac(0, 0);
    ASSERT_EQ(simDevice()->lockDevice(), 0);
    r.ctrl->setDacValue(0, 0, before + 1, false);
    EXPECT_EQ(dacs->dac(0, 0), before);
    EXPECT_EQ(r.ctrl->pendingDacCount(), 0u);
    r.ctrl->setDacValue(0, 0, before + 1, true);
    r.ctrl->setDacValuesToDevice();
    EXPECT_EQ(r.ctrl->pendingDacCount(), 1u);
    EXPECT_EQ(dacs->dac(0, 0), before);
    simDevice()->unlockDevice(false);
    r.ctrl->setDacValuesToDevice();
    EXPECT_EQ(r.ctrl->pendingDacCount(), 0u);
    EXPECT_EQ(dacs->dac(0, 0), before + 1);
    r.ctrl->setDacValue(0, 0, before, false);
    EXPECT_EQ(dacs->dac(0, 0), before);
}

TEST(DevCtrlAcq, SettingsRoundTripThroughTheDeviceStore)
{
    auto open = [] {
        zv::ISettings* s = PluginDevhelm::openDeviceSettings(core(), simDevice());
        return std::unique_ptr<zv::ISettings, void (*)(zv::ISettings*)>(s, [](zv::ISettings* x) { x->destroy(); });
    };
    const std::string path = appDir() + "/configs/devhelm_" + simDevice()->deviceID() + ".ini";
    const std::string seed = appDir() + "/configs/devhelm.ini";
    std::filesystem::remove(path);
    {
        // A new device's store starts as a copy of the plug-in-wide one.
        std::ofstream(seed) << "[Acq]\nCount = 33\n";
        Rig r;
        r.ctrl->loadSettings(open().get());
        EXPECT_EQ(r.ctrl->acqParams().count, 33u);
        EXPECT_DOUBLE_EQ(r.ctrl->acqParams().time, 0.1);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(seed);
    {
        // An empty store keeps every default.
        Rig r;
        r.ctrl->loadSettings(open().get());
        const AcqParams& p = r.ctrl->acqParams();
        EXPECT_EQ(p.count, 100u);
        EXPECT_DOUBLE_EQ(p.time, 0.1);
        EXPECT_EQ(p.fileType, 1u);
        EXPECT_EQ(p.spacing, 1u);
        EXPECT_EQ(p.tpSpacing, 4u);
        EXPECT_DOUBLE_EQ(r.ctrl->frameMinRange(), 0.0);
        EXPECT_DOUBLE_EQ(r.ctrl->frameMaxRange(), 1.0);
    }
    AcqParams wanted;
    wanted.type = 1;
    wanted.count = 7;
    wanted.time = 0.25;
    wanted.mode = 3;
    wanted.fileName = "/data/ünï.txt";
    wanted.fileOutputEnabled = true;
    wanted.fileType = 4;
    wanted.outputFlags = 9;
    wanted.repeat = true;
    wanted.repeatCount = 12;
    wanted.repeatDelay = 1.5;
    wanted.repeatFlags = 2;
    wanted.repeatDigits = 3;
    wanted.spacing = 2;
    wanted.tpSpacing = 8;
    wanted.refreshDacs = true;
    wanted.refreshPixCfg = true;
    {
        Rig r;
        r.ctrl->setAcqParams(wanted);
        r.ctrl->setFrameRange(-2.5, 400);
        r.ctrl->normalizeByTime(true);
        auto s = open();
        r.ctrl->saveSettings(s.get());
        ASSERT_EQ(s->save(), 0) << s->getLastError();
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    Rig r;
    r.ctrl->loadSettings(open().get());
    const AcqParams& p = r.ctrl->acqParams();
    EXPECT_EQ(p.type, wanted.type);
    EXPECT_EQ(p.count, wanted.count);
    EXPECT_DOUBLE_EQ(p.time, wanted.time);
    EXPECT_EQ(p.mode, wanted.mode);
    EXPECT_EQ(p.fileName, wanted.fileName);
    EXPECT_EQ(p.fileOutputEnabled, wanted.fileOutputEnabled);
    EXPECT_EQ(p.fileType, wanted.fileType);
    EXPECT_EQ(p.outputFlags, wanted.outputFlags);
    EXPECT_EQ(p.repeat, wanted.repeat);
    EXPECT_EQ(p.repeatCount, wanted.repeatCount);
    EXPECT_DOUBLE_EQ(p.repeatDelay, wanted.repeatDelay);
    EXPECT_EQ(p.repeatFlags, wanted.repeatFlags);
    EXPECT_EQ(p.repeatDigits, wanted.repeatDigits);
    EXPECT_EQ(p.spacing, wanted.spacing);
    EXPECT_EQ(p.tpSpacing, wanted.tpSpacing);
    EXPECT_EQ(p.refreshDacs, wanted.refreshDacs);
    EXPECT_EQ(p.refreshPixCfg, wanted.refreshPixCfg);
    EXPECT_TRUE(r.ctrl->isNormalizedByTime());
    EXPECT_DOUBLE_EQ(r.ctrl->frameMinRange(), -2.5);
    EXPECT_DOUBLE_EQ(r.ctrl->frameMaxRange(), 400.0);
}

TEST(DevCtrlAcq, TestPulseBlocksFollowTheFamilyCode)
{
    Rig r;
    PluginDevhelm::TpParams tp = r.ctrl->tpParams();
    const uint32_t family = tp.family;
    EXPECT_EQ(family, uint32_t(ZV_DEVTYPE_MPX3));
    EXPECT_EQ(tp.familyBlock(), static_cast<const void*>(&tp.mpx3));
    // Packed blocks: the device reads them field after field.
    EXPECT_EQ(sizeof(PluginDevhelm::TpParamsMpx2), 4u + 8 + 8 + 1);
    EXPECT_EQ(sizeof(PluginDevhelm::TpParamsMpx3), 4u + 8 + 8 + 8 + 1 + 1 + 32);
    EXPECT_EQ(sizeof(PluginDevhelm::TpParamsTpx3), 4u + 8 + 1 + 1 + 1 + 1 + 1 + 32 + 4);
    EXPECT_EQ(sizeof(PluginDevhelm::TpParamsTpx2), 4u + 8 + 8 + 1 + 1);
    // Fields of packed records are copied out before comparing: they may sit unaligned.
    const uint32_t tpx3Count = tp.tpx3.count;
    const uint8_t lastCtpr = tp.mpx3.ctpr[31];
    EXPECT_EQ(tpx3Count, 10u);
    EXPECT_EQ(lastCtpr, 0xFF);
    tp.family = 99;
    EXPECT_EQ(tp.familyBlock(), nullptr);
}
