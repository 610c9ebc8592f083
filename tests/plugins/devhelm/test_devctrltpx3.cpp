// The Timepix3 controller on the simulated Timepix3 device: its tabs, the data-driven time
// and pixel-file names, the settings, operation mode, a frame run, and the
// threshold-adjustment shift that follows the sensor polarity.
#include <QTabBar>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "qmpxframe.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Pixels.h"

using namespace devhelmtest;
using PluginDevhelm::AcqParamsTpx3;
using PluginDevhelm::DevCtrlTpx3;

namespace {

// Runs a fresh DevCtrlTpx3 in each test against the simulated device, which every test reaches
// through this cast. The frame and the tab bar are handed over by address, so they are declared
// before the controller and outlive it. Values set on the controller are read back from it, from a
// second controller by way of a settings file, or from the device's pixel configuration. That
// configuration belongs to the device and not to the controller, so the last test clears its masks
// and thresholds when it ends.
zv::IDevTpx3* tpx3() { return dynamic_cast<zv::IDevTpx3*>(timepix3Device()); }

} // namespace

TEST(DevCtrlTpx3, TabsNamesAndTimes)
{
    ASSERT_NE(tpx3(), nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlTpx3 ctrl(core(), tpx3(), &frame, &tabs);
    QStringList names;
    for (int i = 0; i < tabs.count(); ++i)
        names << tabs.tabText(i);
    // Compares the whole list, so an extra, missing or reordered tab fails too.
    EXPECT_EQ(names, QStringList({"Frame", "Mask", "Test", "THL"}));

    // The match is case-sensitive and looks at the end of the name: "run.T3PA" and "run.t3pa.txt"
    // are both refused, as is an empty name.
    const std::pair<const char*, bool> files[] = {{"run.t3p", true},   {"run.t3pa", true}, {"run.t3r", true},
                                                  {"run.zrd", true},   {"run.T3PA", false}, {"run.t3pa.txt", false},
                                                  {"run.pmf", false}, {"", false}};
    for (const auto& [name, pixel] : files)
        EXPECT_EQ(ctrl.isPixelFile(name), pixel) << name;

    // type, frame time, data-driven time: acqTime, isDataDriven
    struct Case {
        uint32_t type;
        double time, dd;
        double acqTime;
        bool dataDriven;
    };
    // Types 0 and 2 take the frame time, types 3 and 5 the data-driven time, and a chosen time of
    // 0 becomes 1000. Type 5 shows that the two answers are separate: with times 0.5 and 2 it
    // gives 2, yet does not count as data-driven.
    const Case cases[] = {{0, 0.5, 7, 0.5, false}, {2, 0.25, 7, 0.25, false}, {3, 0.5, 7, 7, true},
                          {3, 0.5, 0, 1000, true}, {5, 0.5, 2, 2, false},      {5, 0.5, 0, 1000, false},
                          {0, 0, 3, 1000, false}};
    for (const Case& c : cases) {
        // Type and frame time are written in place through the returned reference, while the
        // data-driven time goes in as a whole record.
        ctrl.acqParams().type = c.type;
        ctrl.acqParams().time = c.time;
        AcqParamsTpx3 dd;
        dd.timeDataDriven = c.dd;
        ctrl.setAcqParamsTpx3(dd);
        EXPECT_DOUBLE_EQ(ctrl.acqTime(), c.acqTime) << c.type << " " << c.time << " " << c.dd;
        EXPECT_EQ(ctrl.isDataDriven(), c.dataDriven) << c.type;
    }
}

TEST(DevCtrlTpx3, SettingsRoundTrip)
{
    const std::string path = appDir() + "/configs/tppars_tpx3.ini";
    std::filesystem::remove(path);
    // Starts from an empty file, so the values read back can only come from this run.
    std::ofstream(path).close();
    QMpxFrame frame;
    QTabBar tabs;
    {
        DevCtrlTpx3 ctrl(core(), tpx3(), &frame, &tabs);
        PluginDevhelm::TpParams tp = ctrl.tpParams();
        const uint32_t family = tp.family;
        // The family is already 3 before any settings are loaded.
        EXPECT_EQ(family, 3u);
        tp.tpx3.count = 33;
        tp.tpx3.charge = 2000;
        tp.tpx3.phase = 7;
        tp.tpx3.digital = false;
        tp.tpx3.external = true;
        tp.tpx3.autoCtpr = false;
        tp.tpx3.period = 4e-6;
        ctrl.setTpParams(tp);
        AcqParamsTpx3 dd;
        dd.timeDataDriven = 12.5;
        ctrl.setAcqParamsTpx3(dd);
        zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
        ASSERT_NE(s, nullptr);
        ctrl.saveSettings(s);
        // saveSettings() only fills the settings object; save() has to follow before destroy() for
        // the file to hold the values.
        s->save();
        s->destroy();
    }
    // A second controller that never saw the setters, so matching values must have come through
    // the file.
    DevCtrlTpx3 again(core(), tpx3(), &frame, &tabs);
    zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(s, nullptr);
    s->load();
    again.loadSettings(s);
    s->destroy();
    // The record is packed: its fields are copied out before the comparisons bind them.
    const PluginDevhelm::TpParamsTpx3 tp = again.tpParams().tpx3;
    const uint32_t count = tp.count, charge = tp.charge;
    const int phase = tp.phase;
    const bool digital = tp.digital, external = tp.external, autoCtpr = tp.autoCtpr;
    const double period = tp.period;
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(charge, 2000u);
    EXPECT_EQ(phase, 7);
    EXPECT_FALSE(digital);
    EXPECT_TRUE(external);
    EXPECT_FALSE(autoCtpr);
    EXPECT_DOUBLE_EQ(period, 4e-6);
    EXPECT_DOUBLE_EQ(again.acqParamsTpx3().timeDataDriven, 12.5);
    std::filesystem::remove(path);
}

TEST(DevCtrlTpx3, OperationModeThresholdAndAFrameRun)
{
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlTpx3 ctrl(core(), tpx3(), &frame, &tabs);
    const int before = ctrl.opMode();
    ctrl.setOpMode(1);
    EXPECT_EQ(ctrl.opMode(), 1);
    // Put back so that the frame run below uses the mode the controller started with.
    ctrl.setOpMode(before);
    EXPECT_EQ(ctrl.isThresholdCalibrated(), tpx3()->isThresholdCalibrated(0));

    PluginDevhelm::AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 2;
    // Asks for 0.01 but never less than the device's shortest time.
    p.time = std::max(0.01, tpx3()->acqTimeMin());
    p.repeat = false;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    // 1 means "not finished yet". The lambda has no receiver object, so it runs in whichever
    // thread emits the signal; hence the atomic.
    std::atomic<int> result{1};
    QObject::connect(&ctrl, &PluginDevhelm::DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    // Started only after the connection is made, so a quick end of the run cannot be missed.
    ctrl.startAcq();
    ASSERT_TRUE(waitUntil([&] { return result != 1; }, 10000));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ctrl.pixelCount(), 0u);
    // Frames are no pixel data: the accessors answer null, the fade window stays 0.
    ASSERT_GT(ctrl.acqDataCount(), 0u);
    // Index 0 does hold data, as just asserted, so null here is due to its kind and not to an
    // empty list.
    EXPECT_EQ(ctrl.tpx3Pixels(0), nullptr);
    EXPECT_EQ(ctrl.lastTpx3Pixels(), nullptr);
    EXPECT_EQ(ctrl.lastTpx3Clusters(), nullptr);
    ctrl.setFadeWindowSize(0.5);
    EXPECT_EQ(ctrl.fadeWindowSize(), 0);
}

TEST(DevCtrlTpx3, ThresholdShiftFollowsThePolarity)
{
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlTpx3 ctrl(core(), tpx3(), &frame, &tabs);
    EXPECT_EQ(ctrl.shiftThlOver(5, 0), -1); // no frame yet
    zv::IMpxPixCfg* cfg = tpx3()->pixCfg();
    ASSERT_NE(cfg, nullptr);
    const int maxThl = cfg->maxThl();
    const unsigned w = tpx3()->width();
    zv::IMpxFrame* f = makeFrame(w, tpx3()->height(), ZV_FRAMETYPE_U32, 5);
    ASSERT_NE(f, nullptr);
    f->dataU32()[0] = 10; // over 5
    f->dataU32()[2] = 1;  // under 5
    ctrl.setFrame(f);     // pixel 1 and the rest equal the limit: neither over nor under

    const bool positive = tpx3()->isPolarityPositive(-1);
    // The direction that makes a pixel less sensitive: up for positive polarity, down for
    // negative.
    const int up = positive ? 1 : -1;
    cfg->maskAll(false);
    cfg->setThlAll(uint8_t(maxThl / 2));
    ASSERT_EQ(ctrl.shiftThlOver(5, 0), 0);
    // With a maxThl of 15 and positive polarity, pixel 0 goes from 7 to 8; with negative polarity
    // it goes to 6.
    EXPECT_EQ(int(cfg->thl(0)), maxThl / 2 + up);
    EXPECT_EQ(int(cfg->thl(1)), maxThl / 2);
    EXPECT_EQ(int(cfg->thl(2)), maxThl / 2);
    ASSERT_EQ(ctrl.shiftThlUnder(5, 0), 0);
    // The opposite step for a pixel under the limit: 7 to 6 for positive polarity, 7 to 8 for
    // negative.
    EXPECT_EQ(int(cfg->thl(2)), maxThl / 2 - up);
    EXPECT_EQ(int(cfg->thl(1)), maxThl / 2);

    // At the end of the range the pixel is masked instead.
    cfg->setThl(0, uint8_t(positive ? maxThl : 0));
    ASSERT_EQ(ctrl.shiftThlOver(5, 0), 0);
    EXPECT_TRUE(cfg->isMasked(0));
    EXPECT_FALSE(cfg->isMasked(1));
    cfg->maskAll(false);
    cfg->setThlAll(0);
}
