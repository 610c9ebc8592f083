// The Medipix2/Timepix controller on the simulated Timepix device: its tabs, the threshold
// rule and the threshold that waits for the next finished frame of a run, the test-pulse
// settings, and the Timepix-mode tab with its tooltip.
#include <QTabBar>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devctrlmpx2.h"
#include "devhelmhost.h"
#include "qmpxframe.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using PluginDevhelm::DevCtrlMpx;
using PluginDevhelm::DevCtrlMpx2;

namespace {

zv::IDevMpx2* timepix() { return dynamic_cast<zv::IDevMpx2*>(timepixDevice()); }

// Records the thresholds that reach the device call, with the thread-safe list the worker
// and the event thread write to.
class ThresholdCtrl : public DevCtrlMpx2
{
public:
    using DevCtrlMpx2::DevCtrlMpx2;
    ~ThresholdCtrl() override { endListenersAndWorkers(); }
    using DevCtrlMpx2::thresholdChip;
    using DevCtrlMpx2::thresholdFlags;
    void setThresholdImpl(double value) override
    {
        std::lock_guard<std::mutex> hold(lock);
        set.push_back(value);
    }
    std::vector<double> thresholds()
    {
        std::lock_guard<std::mutex> hold(lock);
        return set;
    }
    std::mutex lock;
    std::vector<double> set;
};

} // namespace

TEST(DevCtrlMpx2, TabsAndThresholdRule)
{
    ASSERT_NE(timepix(), nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), timepix(), &frame, &tabs);
    QStringList names;
    for (int i = 0; i < tabs.count(); ++i)
        names << tabs.tabText(i);
    EXPECT_EQ(names, QStringList({"Frame", "Mask", "Test", "THL", "Mode"}));
    // One chip: chip 0, keV only when calibrated, otherwise DAC steps.
    EXPECT_EQ(ctrl.thresholdChip(), 0);
    EXPECT_EQ(ctrl.isThresholdCalibrated(), timepix()->isThresholdCalibrated(0));
    EXPECT_EQ(ctrl.thresholdFlags(), ctrl.isThresholdCalibrated() ? unsigned(ZV_THLFLG_ENERGY) : unsigned(ZV_THLFLG_NONE));

    // Idle: at once.
    ctrl.setThreshold(12);
    EXPECT_EQ(ctrl.thresholds(), std::vector<double>({12}));
}

TEST(DevCtrlMpx2, ThresholdDuringARunWaitsForTheNextFrame)
{
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), timepix(), &frame, &tabs);
    PluginDevhelm::AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 2;
    p.time = std::max(0.4, timepix()->acqTimeMin());
    p.repeat = false;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    std::atomic<int> result{1};
    QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    ASSERT_TRUE(waitUntil([&] { return ctrl.isAcqRunning(); }, 5000));
    ctrl.setThreshold(6);
    ctrl.setThreshold(7);
    // The first frame takes 0.4 s: nothing reached the device yet.
    EXPECT_TRUE(ctrl.thresholds().empty());
    ASSERT_TRUE(waitUntil([&] { return result != 1; }, 10000));
    EXPECT_EQ(result.load(), 0);
    // Only the last value, once.
    EXPECT_EQ(ctrl.thresholds(), std::vector<double>({7}));
}

TEST(DevCtrlMpx2, TestPulseSettingsRoundTrip)
{
    const std::string path = appDir() + "/configs/tppars_mpx2.ini";
    std::filesystem::remove(path);
    std::ofstream(path).close(); // an INI store writes only into an existing file
    QMpxFrame frame;
    QTabBar tabs;
    {
        DevCtrlMpx2 ctrl(core(), timepix(), &frame, &tabs);
        PluginDevhelm::TpParams tp = ctrl.tpParams();
        const uint32_t family = tp.family;
        EXPECT_EQ(family, 1u);
        tp.mpx2.count = 55;
        tp.mpx2.height = 0.75;
        tp.mpx2.period = 0.002;
        tp.mpx2.manualTestBits = true;
        ctrl.setTpParams(tp);
        zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
        ASSERT_NE(s, nullptr);
        ctrl.saveSettings(s);
        s->save();
        s->destroy();
    }
    DevCtrlMpx2 again(core(), timepix(), &frame, &tabs);
    zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(s, nullptr);
    s->load();
    EXPECT_EQ(s->getInt("TpPars", "Count", 0), 55);
    again.loadSettings(s);
    s->destroy();
    // The record is packed: its fields are copied out before the comparisons bind them.
    const PluginDevhelm::TpParamsMpx2 tp = again.tpParams().mpx2;
    const uint32_t count = tp.count;
    const double height = tp.height, period = tp.period;
    const bool manual = tp.manualTestBits;
    EXPECT_EQ(count, 55u);
    EXPECT_DOUBLE_EQ(height, 0.75);
    EXPECT_DOUBLE_EQ(period, 0.002);
    EXPECT_TRUE(manual);
    std::filesystem::remove(path);
}

TEST(DevCtrlMpx2, TimepixModeTab)
{
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlMpx2 ctrl(core(), timepix(), &frame, &tabs);
    ASSERT_TRUE(timepix()->isTimepix());
    ctrl.setTpxMode(1);
    ctrl.showPixCfgFrames(true);
    EXPECT_FALSE(tabs.isHidden());
    EXPECT_EQ(tabs.count(), 5);
    ctrl.onCurrentTabChanged(4);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgThh);
    zv::IMpxFrame* f = ctrl.pixCfgFrame();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->frameType(), ZV_FRAMETYPE_I16);
    const unsigned width = f->width();
    EXPECT_EQ(f->dataI16()[3 + 7 * width], 1);
    EXPECT_EQ(ctrl.onFrameTooltip(3, 7, 1), "[3,7]=ToT");
    EXPECT_EQ(ctrl.onFrameTooltip(3, 7, 3), "[3,7]=Timepix");
    EXPECT_NE(ctrl.onFrameTooltip(3, 7, 4), "[3,7]=ToT");
    EXPECT_FALSE(ctrl.onFrameTooltip(3, 7, 4).contains("Timepix"));
    // Clicks on the mode tab of a Timepix change nothing.
    EXPECT_EQ(ctrl.togglePixCfg(3, 7, DevCtrlMpx::AreaPixel, {}), 0);
    ctrl.onCurrentTabChanged(4); // a new matrix frame; the one above is gone
    ASSERT_NE(ctrl.pixCfgFrame(), nullptr);
    EXPECT_EQ(ctrl.pixCfgFrame()->dataI16()[3 + 7 * width], 1);

    ctrl.showPixCfgFrames(false);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
    EXPECT_EQ(ctrl.pixCfgFrame(), nullptr);
    EXPECT_TRUE(tabs.isHidden());
    ctrl.setTpxMode(0);
}
