// The Medipix3 controller on the simulated Medipix3 devices: the tabs of each operation mode
// (custom variants too), the threshold rule of one and of several chips, thresholds set while
// a run goes on, the kinds of acquisition it asks for, and the THH adjustment bits (matrix tab,
// clicks, and the shift over the 262,144 pixels of a four-chip device).
#include <QCoreApplication>
#include <QTabBar>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "devctrlmpx3.h"
#include "devhelmhost.h"
#include "guistall.h"
#include "qmpxframe.h"
#include "simplug.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx;
using PluginDevhelm::DevCtrlMpx3;

namespace {

zv::IDevMpx3* mpx3() { return dynamic_cast<zv::IDevMpx3*>(simDevice()); }
zv::IDevMpx3* mpx3Chips3() { return dynamic_cast<zv::IDevMpx3*>(simDevice3Chips()); }

// Records the thresholds that reach the device call, from the worker and the event thread.
class ThresholdCtrl : public DevCtrlMpx3
{
public:
    using DevCtrlMpx3::DevCtrlMpx3;
    ~ThresholdCtrl() override { endListenersAndWorkers(); }
    using DevCtrlMpx3::adjustAcqRecord;
    using DevCtrlMpx3::thresholdChip;
    using DevCtrlMpx3::thresholdFlags;
    int setThresholdImpl(int index, double value) override
    {
        std::lock_guard<std::mutex> hold(lock);
        set.push_back({index, value});
        return 0;
    }
    std::vector<std::pair<int, double>> thresholds()
    {
        std::lock_guard<std::mutex> hold(lock);
        return set;
    }
    std::mutex lock;
    std::vector<std::pair<int, double>> set;
};

QStringList tabTexts(const QTabBar& tabs)
{
    QStringList names;
    for (int i = 0; i < tabs.count(); ++i)
        names << tabs.tabText(i);
    return names;
}

// Puts the device back into operation mode 0 with default settings when a test ends.
struct ModeRestore {
    explicit ModeRestore(zv::IDevMpx3* d) : dev(d) {}
    ~ModeRestore() { dev->setOperationMode(ZV_MPX3_OPM_SPM_1CH); }
    zv::IDevMpx3* dev;
};

} // namespace

TEST(DevCtrlMpx3, TabsFollowTheOperationMode)
{
    ASSERT_NE(mpx3(), nullptr);
    ModeRestore restore(mpx3());
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
    EXPECT_EQ(tabTexts(tabs), QStringList({"Frame", "Mask", "Test", "TH0", "TH1"}));

    struct Case {
        int mode;
        QStringList texts;
    };
    const std::vector<Case> cases = {
        {ZV_MPX3_OPM_SPM_1CH, {"Frame", "Mask", "Test", "TH0"}},
        {ZV_MPX3_OPM_SPM_2CH, {"TH0 Frame", "TH1 Frame", "Mask", "Test", "TH0", "TH1"}},
        {ZV_MPX3_OPM_CSM, {"Frame", "Mask", "Test", "TH0", "TH1"}},
        {ZV_MPX3_OPM_CSM_COLOR, {"Frame", "Mask", "Test", "TH0", "TH1"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(mpx3()->setOperationMode(c.mode), 0) << c.mode;
        ctrl.showPixCfgFrames(true);
        EXPECT_EQ(tabTexts(tabs), c.texts) << c.mode;
        EXPECT_FALSE(tabs.isHidden());
        EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
    }
    // A custom variant (mode 2 with the low gain reads 12) keeps the tabs of mode 2.
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    ASSERT_EQ(mpx3()->setGain(ZV_MPX3_GAIN_LOW), 0);
    ASSERT_EQ(mpx3()->operationMode(), ZV_MPX3_OPM_CSM + ZV_MPX3_OPM_CUSTOM);
    ctrl.showPixCfgFrames(true);
    EXPECT_EQ(tabTexts(tabs), cases[2].texts);
    EXPECT_EQ(PluginDevhelm::mpx3TabTexts(12), cases[2].texts);

    // Two counters: the second frame tab is sub-frame 1, the last tab the THH bits.
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_SPM_2CH), 0);
    ctrl.showPixCfgFrames(true);
    ctrl.onCurrentTabChanged(1);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
    EXPECT_EQ(ctrl.subFrameIndex(), 1);
    ctrl.onCurrentTabChanged(5);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgThh);
    ctrl.onCurrentTabChanged(4);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgThl);
    ctrl.onCurrentTabChanged(0);
    EXPECT_EQ(ctrl.subFrameIndex(), 0);
    EXPECT_EQ(ctrl.pixCfgFrame(), nullptr);

    // One counter: there is no tab 4; asking for it shows the current kind again.
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_SPM_1CH), 0);
    ctrl.showPixCfgFrames(true);
    ctrl.onCurrentTabChanged(2);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgTest);
    ctrl.onCurrentTabChanged(4);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgTest);
    EXPECT_NE(ctrl.pixCfgFrame(), nullptr);

    ctrl.showPixCfgFrames(false);
    EXPECT_TRUE(tabs.isHidden());
    EXPECT_EQ(ctrl.pixCfgFrame(), nullptr);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
}

TEST(DevCtrlMpx3, OperationModeEventReachesTheGuiThread)
{
    ModeRestore restore(mpx3());
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
    int changes = 0;
    QObject::connect(&ctrl, &DevCtrlMpx3::sigOperationModeChanged, [&] { ++changes; });
    std::thread other([] { mpx3()->setOperationMode(ZV_MPX3_OPM_CSM); });
    other.join();
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }, 5000));
}

TEST(DevCtrlMpx3, ThresholdRuleOfOneAndOfSeveralChips)
{
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl one(core(), mpx3(), &frame, &tabs);
    EXPECT_EQ(one.thresholdChip(), 0);
    ThresholdCtrl three(core(), mpx3Chips3(), &frame, &tabs);
    EXPECT_EQ(three.thresholdChip(), ZV_CHIP_ALL);
    for (int index = 0; index < DevCtrlMpx3::THRESHOLD_COUNT; ++index) {
        EXPECT_FALSE(one.isThresholdCalibrated(index)) << index;
        EXPECT_EQ(one.thresholdFlags(index), unsigned(ZV_THLFLG_NONE)) << index;
        EXPECT_EQ(three.thresholdFlags(index), unsigned(ZV_THLFLG_RELATIVE)) << index;
    }
    // Threshold 5 calibrated on every chip of the three-chip device: keV for index 5 only.
    zv::IDevMpx3* d = mpx3Chips3();
    const int gain = d->gain(), depth = d->counterDepth();
    double coeffs[4] = {0.0, 1.0, 0.0, 0.0};
    std::vector<double> before(3 * 4);
    for (int chip = 0; chip < 3; ++chip) {
        ASSERT_EQ(d->thresholdCalibCoeffs(chip, 5, gain, depth, &before[size_t(chip) * 4], 4), 0);
        ASSERT_EQ(d->setThresholdCalibCoeffs(chip, 5, gain, depth, coeffs, 4), 0);
    }
    three.onDevStgChanged();
    const bool calibrated5 = three.isThresholdCalibrated(5);
    for (int chip = 0; chip < 3; ++chip)
        d->setThresholdCalibCoeffs(chip, 5, gain, depth, &before[size_t(chip) * 4], 4);
    three.getThresholdCalibrated();
    EXPECT_TRUE(calibrated5);
    EXPECT_FALSE(three.isThresholdCalibrated(5));
    EXPECT_FALSE(three.isThresholdCalibrated(4));
    // Indexes beyond the eight are refused, not sent.
    one.setThreshold(8, 1.0);
    one.setThreshold(-1, 1.0);
    EXPECT_TRUE(one.thresholds().empty());
    EXPECT_FALSE(one.isThresholdCalibrated(8));
    // Idle: at once.
    one.setThreshold(2, 12.5);
    EXPECT_EQ(one.thresholds(), (std::vector<std::pair<int, double>>{{2, 12.5}}));
}

// A change of the configuration on another thread reaches the controller's calibration state
// and its panels on the GUI thread. Closing controllers while a thread changes the
// configuration without a pause: the removal of a listener waits for a call in flight, which
// must not wait for the device the removal holds (once a wait of seconds per threshold).
TEST(DevCtrlMpx3, ConfigurationChangesOnAnotherThreadAreReadOnTheGuiThreadAndHoldNoClose)
{
    zv::IDevMpx3* d = mpx3();
    const int gain = d->gain(), depth = d->counterDepth();
    double before[4] = {};
    ASSERT_EQ(d->thresholdCalibCoeffs(0, 5, gain, depth, before, 4), 0);
    {
        QMpxFrame frame;
        QTabBar tabs;
        DevCtrlMpx3 ctrl(core(), d, &frame, &tabs);
        ASSERT_FALSE(ctrl.isThresholdCalibrated(5));
        std::atomic<int> heard{0}, heardElsewhere{0};
        QObject::connect(&ctrl, &DevCtrlMpx::sigDeviceStgChanged, [&] {
            ++(QThread::currentThread() == QCoreApplication::instance()->thread() ? heard : heardElsewhere);
        });
        double coeffs[4] = {0.0, 1.0, 0.0, 0.0};
        std::thread([&] { d->setThresholdCalibCoeffs(0, 5, gain, depth, coeffs, 4); }).join();
        EXPECT_TRUE(waitUntil([&] { return ctrl.isThresholdCalibrated(5) && heard > 0; }, 5000));
        EXPECT_EQ(heardElsewhere.load(), 0);
        std::thread([&] { d->setThresholdCalibCoeffs(0, 5, gain, depth, before, 4); }).join();
        EXPECT_TRUE(waitUntil([&] { return !ctrl.isThresholdCalibrated(5); }, 5000));
    }

    struct Writer {
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::thread thread;
        ~Writer()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } writer;
    writer.thread = std::thread([&] {
        while (!writer.stop.load()) {
            if (d->setThresholdCalibCoeffs(0, 5, gain, depth, before, 4) == 0)
                ++writer.writes;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return writer.writes > 0; }, 5000));
    for (int close = 0; close < 10; ++close) {
        SCOPED_TRACE(close);
        QMpxFrame frame;
        QTabBar tabs;
        auto* ctrl = new DevCtrlMpx3(core(), d, &frame, &tabs);
        const int writesBefore = writer.writes.load();
        waitUntil([&] { return writer.writes.load() > writesBefore + 2; }, 2000);
        corehost::ThreadStateMeter meter;
        delete ctrl;
        meter.stop();
        // One wait of the device's lock alone is 4 s.
        EXPECT_LT(meter.blockedMs(), 2000);
    }
}

TEST(DevCtrlMpx3, ThresholdAndReadBackOnTheDevice)
{
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
    const double old = ctrl.threshold(1);
    EXPECT_EQ(ctrl.setThresholdImpl(1, 40), 0);
    EXPECT_DOUBLE_EQ(ctrl.threshold(1), 40);
    ctrl.setThreshold(1, old);
    EXPECT_DOUBLE_EQ(ctrl.threshold(1), old);
}

TEST(DevCtrlMpx3, ThresholdsDuringARunWaitForTheNextFrame)
{
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), mpx3(), &frame, &tabs);
    PluginDevhelm::AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 2;
    p.time = std::max(0.4, mpx3()->acqTimeMin());
    p.repeat = false;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    std::atomic<int> result{1};
    QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    ASSERT_TRUE(waitUntil([&] { return ctrl.isAcqRunning(); }, 5000));
    ctrl.setThreshold(3, 6);
    ctrl.setThreshold(3, 7);
    ctrl.setThreshold(0, 9);
    // The first frame takes 0.4 s: nothing reached the device yet.
    EXPECT_TRUE(ctrl.thresholds().empty());
    EXPECT_TRUE(ctrl.isThresholdPending(3));
    ASSERT_TRUE(waitUntil([&] { return result != 1; }, 10000));
    EXPECT_EQ(result.load(), 0);
    // Index 0 before 3, and only the last value of 3, each once.
    EXPECT_EQ(ctrl.thresholds(), (std::vector<std::pair<int, double>>{{0, 9}, {3, 7}}));
    EXPECT_FALSE(ctrl.isThresholdPending(3));
}

TEST(DevCtrlMpx3, ThresholdAfterTheLastFrameIsSetWhenTheRunEnds)
{
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), mpx3(), &frame, &tabs);
    PluginDevhelm::AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 1;
    p.time = std::max(0.2, mpx3()->acqTimeMin());
    p.repeat = false;
    ctrl.setAcqParams(p);
    std::atomic<int> result{1};
    // Set from the frame's own event, after the controller applied what was pending: only the
    // end of the run can set it.
    QObject::connect(&ctrl, &DevCtrlMpx::acqSingleFinished, &ctrl, [&] { ctrl.setThreshold(6, 21); },
                     Qt::DirectConnection);
    QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    // The worker applies what is pending after the run reported its end, so wait for that too.
    ASSERT_TRUE(waitUntil([&] { return result != 1 && !ctrl.isAcqRunning() && !ctrl.thresholds().empty(); }, 10000));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ctrl.thresholds(), (std::vector<std::pair<int, double>>{{6, 21}}));
    EXPECT_FALSE(ctrl.isThresholdPending(6));
}

TEST(DevCtrlMpx3, AcquisitionKinds)
{
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), mpx3(), &frame, &tabs);
    struct Case {
        uint32_t kind;
        uint32_t baseType; // what the common record holds before the family adjusts it
        bool baseIntegral;
        uint32_t type;
        bool integral;
        uint32_t spacing;
    };
    const std::vector<Case> cases = {
        {0, ZV_ACQTYPE_FRAMES, false, ZV_ACQTYPE_FRAMES, false, 3},
        {1, ZV_ACQTYPE_FRAMES, true, ZV_ACQTYPE_FRAMES, true, 3},
        {2, ZV_ACQTYPE_TESTPULSES, false, ZV_ACQTYPE_TESTPULSES, false, 7},
        {3, ZV_ACQTYPE_DATADRIVEN, false, ZV_ACQTYPE_FRAMES, false, 3},
        {4, ZV_ACQTYPE_TESTPULSES, true, ZV_ACQTYPE_TESTPULSES, true, 3},
        {5, ZV_ACQTYPE_TESTPULSES | ZV_ACQTYPE_DATADRIVEN, false, ZV_ACQTYPE_FRAMES, false, 3},
    };
    for (const Case& c : cases) {
        PluginDevhelm::AcqParams p;
        p.type = c.kind;
        p.spacing = 3;
        p.tpSpacing = 7;
        zv::_MpxAcqParams acq{};
        acq.type = c.baseType;
        acq.integral = c.baseIntegral;
        acq.spacing = c.baseType & ZV_ACQTYPE_TESTPULSES ? 7 : 3;
        ctrl.adjustAcqRecord(acq, p);
        const uint32_t type = acq.type, spacing = acq.spacing;
        const bool integral = acq.integral;
        EXPECT_EQ(type, c.type) << c.kind;
        EXPECT_EQ(integral, c.integral) << c.kind;
        EXPECT_EQ(spacing, c.spacing) << c.kind;
    }
    // A kind-3 run is a plain frame run on the device.
    PluginDevhelm::AcqParams p = ctrl.acqParams();
    p.type = 3;
    p.count = 1;
    p.time = std::max(0.01, mpx3()->acqTimeMin());
    p.repeat = false;
    ctrl.setAcqParams(p);
    std::atomic<int> result{1};
    QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    ASSERT_TRUE(waitUntil([&] { return result != 1 && !ctrl.isAcqRunning(); }, 10000));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(mpx3()->acqFrameCount(), 1u);
}

TEST(DevCtrlMpx3, ThhMatrixTabAndClicks)
{
    ModeRestore restore(mpx3());
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(mpx3()->pixCfg());
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->maxThh(), 31);
    const uint32_t w = mpx3()->width();
    cfg->setThhAll(5);
    cfg->setThh(3 + 7 * w, 31);
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
    ctrl.showPixCfgFrames(true);
    ctrl.onCurrentTabChanged(4);
    ASSERT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgThh);
    zv::IMpxFrame* f = ctrl.pixCfgFrame();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->frameType(), ZV_FRAMETYPE_I16);
    EXPECT_EQ(f->width(), w);
    EXPECT_EQ(f->dataI16()[3 + 7 * w], 31);
    EXPECT_EQ(f->dataI16()[4 + 7 * w], 5);

    // A pixel at the maximum stays there; one below it goes up by one.
    EXPECT_EQ(ctrl.togglePixCfg(3, 7, DevCtrlMpx::AreaPixel, {}), 0);
    EXPECT_EQ(cfg->thh(3 + 7 * w), 31);
    EXPECT_EQ(ctrl.togglePixCfg(4, 7, DevCtrlMpx::AreaPixel, {}), 0);
    EXPECT_EQ(cfg->thh(4 + 7 * w), 6);
    // A column and a row by one each.
    EXPECT_EQ(ctrl.togglePixCfg(10, 0, DevCtrlMpx::AreaColumn, {}), 0);
    EXPECT_EQ(cfg->thh(10 + 100 * w), 6);
    EXPECT_EQ(ctrl.togglePixCfg(0, 20, DevCtrlMpx::AreaRow, {}), 0);
    EXPECT_EQ(cfg->thh(100 + 20 * w), 6);
    EXPECT_EQ(cfg->thh(10 + 20 * w), 7);
    // Outside the matrix: refused.
    EXPECT_EQ(ctrl.togglePixCfg(w, 0, DevCtrlMpx::AreaPixel, {}), -1);
    // The THL tab still goes to the common edits.
    ctrl.onCurrentTabChanged(3);
    const uint8_t thl = cfg->thl(50);
    ctrl.togglePixCfg(50, 0, DevCtrlMpx::AreaPixel, {});
    EXPECT_EQ(cfg->thl(50), thl < cfg->maxThl() ? thl + 1 : thl);
    cfg->setDefault();
}

TEST(DevCtrlMpx3, ThhShiftWithoutAFrameChangesNothing)
{
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
    ctrl.setCurrentFrame(nullptr);
    EXPECT_EQ(ctrl.shiftThlOver(1, 1), -1);
    EXPECT_EQ(ctrl.shiftThlUnder(1, 1), -1);
}

namespace {

zv::IDevMpx3* coreDeviceWithSerial(uint32_t serial)
{
    zv::PtrList<zv::IDev*> devices;
    core()->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i) {
        auto* d = dynamic_cast<zv::IDevMpx3*>(devices.get(i));
        zv::_DevInfo info{};
        if (d && d->deviceInfo(&info) == 0 && info.serial == serial)
            return d;
    }
    return nullptr;
}

} // namespace

TEST(DevCtrlMpx3, ThhShiftOverAFourChipMatrix)
{
    constexpr uint32_t serial = 4104;
    ASSERT_NE(simLibrary(), nullptr);
    ASSERT_NE(simLibrary()->addFamilyDevice("mpx3:4", "SimMpx3x4", serial), nullptr);
    zv::IDevMpx3* d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = coreDeviceWithSerial(serial)) != nullptr; }, 5000));
    const uint32_t w = d->width(), h = d->height();
    ASSERT_EQ(uint64_t(w) * h, 262144u);
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(d->pixCfg());
    ASSERT_NE(cfg, nullptr);
    {
        QMpxFrame frame;
        QTabBar tabs;
        DevCtrlMpx3 ctrl(core(), d, &frame, &tabs);
        // THH 0, 5 and 31 in turn; counts 10 (over the limit 5) in the first half, 1 (under it)
        // in the second, 5 (the limit itself) in every tenth pixel.
        const uint64_t n = uint64_t(w) * h;
        std::vector<uint8_t> thh(n);
        for (uint64_t i = 0; i < n; ++i)
            thh[i] = uint8_t(i % 3 == 0 ? 0 : i % 3 == 1 ? 5 : 31);
        ASSERT_EQ(cfg->setThhMatrix(thh.data(), false), 0);
        cfg->maskAll(false);
        zv::IMpxFrame* f = makeFrame(w, h, ZV_FRAMETYPE_U32, 0);
        ASSERT_NE(f, nullptr);
        auto count = [&](uint64_t i) -> uint32_t { return i % 10 == 0 ? 5 : i < n / 2 ? 10 : 1; };
        for (uint64_t i = 0; i < n; ++i)
            f->dataU32()[i] = count(i);
        ctrl.setFrame(f);
        ASSERT_EQ(ctrl.shiftThlOver(5, 1), 0);
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const bool over = count(i) > 5;
            const bool masked = over && thh[i] == 0;
            const uint8_t expected = over && thh[i] > 0 ? uint8_t(thh[i] - 1) : thh[i];
            if (cfg->isMasked(uint32_t(i)) != masked || cfg->thh(uint32_t(i)) != expected)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);

        ASSERT_EQ(cfg->setThhMatrix(thh.data(), false), 0);
        cfg->maskAll(false);
        ASSERT_EQ(ctrl.shiftThlUnder(5, 1), 0);
        wrong = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const bool under = count(i) < 5;
            const bool masked = under && thh[i] == 31;
            const uint8_t expected = under && thh[i] < 31 ? uint8_t(thh[i] + 1) : thh[i];
            if (cfg->isMasked(uint32_t(i)) != masked || cfg->thh(uint32_t(i)) != expected)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        // which 0 moves the THL bits, not the THH bits.
        cfg->setDefault();
        const uint8_t thhBefore = cfg->thh(0), thlBefore = cfg->thl(1);
        ASSERT_EQ(ctrl.shiftThlOver(5, 0), 0);
        EXPECT_EQ(cfg->thh(0), thhBefore);
        EXPECT_NE(cfg->thl(1), thlBefore);
        // A frame of another size is not a map of this matrix.
        ctrl.setFrame(makeFrame(256, 256, ZV_FRAMETYPE_U32, 10));
        EXPECT_EQ(ctrl.shiftThlOver(5, 1), -1);
    }
    offGuiThread([] { simLibrary()->unplug(serial); });
    EXPECT_EQ(coreDeviceWithSerial(serial), nullptr);
}

TEST(DevCtrlMpx3, TestPulseSettingsRoundTrip)
{
    const std::string path = appDir() + "/configs/tppars_mpx3.ini";
    std::filesystem::remove(path);
    std::ofstream(path).close();
    QMpxFrame frame;
    QTabBar tabs;
    {
        DevCtrlMpx3 ctrl(core(), mpx3(), &frame, &tabs);
        PluginDevhelm::TpParams tp = ctrl.tpParams();
        tp.mpx2.count = 77;
        tp.mpx2.height = 0.25;
        tp.mpx2.period = 0.003;
        tp.mpx2.manualTestBits = true;
        ctrl.setTpParams(tp);
        zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
        ASSERT_NE(s, nullptr);
        ctrl.saveSettings(s);
        s->save();
        s->destroy();
    }
    DevCtrlMpx3 again(core(), mpx3(), &frame, &tabs);
    zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(s, nullptr);
    s->load();
    again.loadSettings(s);
    s->destroy();
    const PluginDevhelm::TpParamsMpx2 tp = again.tpParams().mpx2;
    const uint32_t count = tp.count;
    const double height = tp.height, period = tp.period;
    const bool manual = tp.manualTestBits;
    EXPECT_EQ(count, 77u);
    EXPECT_DOUBLE_EQ(height, 0.25);
    EXPECT_DOUBLE_EQ(period, 0.003);
    EXPECT_TRUE(manual);
    std::filesystem::remove(path);
}

namespace {

// Answers the file dialog and records the error boxes instead of showing them.
class FileCtrl : public DevCtrlMpx3
{
public:
    using DevCtrlMpx3::DevCtrlMpx3;
    ~FileCtrl() override { endListenersAndWorkers(); }
    QString askPixCfgFileName(bool, const QString& filter, QString* chosenFilter) override
    {
        filters << filter;
        if (chosenFilter)
            *chosenFilter = chosen;
        return answer;
    }
    void showErrorBox(const QString& text) override { errors << text; }
    QString answer;
    QString chosen;
    QStringList filters;
    QStringList errors;
};

} // namespace

TEST(DevCtrlMpx3, PixelConfigurationFilesWithTheirDacs)
{
    ModeRestore restore(mpx3());
    ASSERT_EQ(mpx3()->setOperationMode(ZV_MPX3_OPM_CSM), 0);
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(mpx3()->pixCfg());
    zv::IMpxDacs* dacs = mpx3()->dacs();
    ASSERT_NE(cfg, nullptr);
    ASSERT_NE(dacs, nullptr);
    const std::string dir = appDir() + "/pixcfg_mpx3";
    std::filesystem::create_directories(dir);
    QMpxFrame frame;
    QTabBar tabs;
    FileCtrl ctrl(core(), mpx3(), &frame, &tabs);
    ctrl.showPixCfgFrames(true);

    // The frame tab offers the binary file alone; the THH tab its text matrix too.
    ctrl.savePixCfg();
    ctrl.onCurrentTabChanged(4);
    ASSERT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgThh);
    ctrl.savePixCfg();
    EXPECT_EQ(ctrl.filters, QStringList({"Binary Pixel Configuration (*.bpc)",
                                         "Binary Pixel Configuration (*.bpc);;Ascii THH adj. bits Matrix (*.txt)"}));

    // The THH matrix as text, and back.
    cfg->setThhAll(7);
    ctrl.answer = QString::fromStdString(dir + "/thh.txt");
    ctrl.chosen = "Ascii THH adj. bits Matrix (*.txt)";
    ctrl.savePixCfg();
    cfg->setThhAll(2);
    ctrl.openPixCfg();
    EXPECT_EQ(cfg->thh(1234), 7);

    // A binary file with its DAC file: the DACs come back; without it they stay.
    const int old = dacs->dac(0, 0);
    ctrl.answer = QString::fromStdString(dir + "/all.bpc");
    ctrl.chosen = "Binary Pixel Configuration (*.bpc)";
    ctrl.savePixCfg();
    ASSERT_EQ(dacs->setDac(0, 0, 40), 0);
    ASSERT_EQ(dacs->saveToFile((dir + "/all.bpc.dacs").c_str()), 0);
    ASSERT_EQ(dacs->setDac(0, 0, 70), 0);
    ctrl.openPixCfg();
    EXPECT_EQ(dacs->dac(0, 0), 40);
    std::filesystem::remove(dir + "/all.bpc.dacs");
    ASSERT_EQ(dacs->setDac(0, 0, 70), 0);
    ctrl.openPixCfg();
    EXPECT_EQ(dacs->dac(0, 0), 70);
    EXPECT_TRUE(ctrl.errors.isEmpty()) << ctrl.errors.join("; ").toStdString();
    // A cancelled dialog changes nothing.
    ctrl.answer.clear();
    cfg->setThhAll(3);
    ctrl.openPixCfg();
    EXPECT_EQ(cfg->thh(0), 3);
    dacs->setDac(0, 0, old);
    cfg->setDefault();
    std::filesystem::remove_all(dir);
}
