// The Timepix2 tab over the simulated library's Timepix2 devices plugged into the core of the
// test program: the controller (tabs, threshold rule, a threshold that waits for the next
// finished frame, operation mode, test-pulse settings, spacing of the test-pulse kinds, the
// pixel-configuration file filters), the settings panel (modes with and without time of
// arrival, custom marks, threshold look, pixel-configuration view), the settings dialog
// (clock lists, selections, chips, OK) and the view (panels, reset menu, window tab).
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTableWidget>
#include <QToolButton>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devctrltpx2.h"
#include "devhelmhost.h"
#include "devviewtpx2.h"
#include "dlgdevstgtpx2.h"
#include "mainwindow.h"
#include "pnldevstgtpx2.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "qmpxframe.h"
#include "simplug.h"
#include "ui_dlgdevstgtpx2.h"
#include "ui_pnldevstgtpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

// Null goes in and null comes out, and a device that is not a Timepix2 also gives null through the
// dynamic_cast, so one null check on the result covers a failed plug as well as a wrong kind.
zv::IDevTpx2* tpx2(simhw::ISimDev* sim) { return sim ? dynamic_cast<zv::IDevTpx2*>(sim->coreDevice()) : nullptr; }

// A Timepix2 device of the simulated library (family item "tpx2" or "tpx2:N"), optionally
// with the device parameter "ToAVersion".
simhw::ISimDev* plugTpx2(Plugged& plugged, const char* item, uint32_t serial, bool toa)
{
    // The item text picks the number of chips: the tests use "tpx2" for a single chip, "tpx2:2"
    // for two and "tpx2:4" for four.
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice(item, "SimTpx2", serial);
    if (!sim)
        return nullptr;
    // The device came from the library directly and not from plugged.add(), so its serial has to
    // be handed to plugged separately; a failed add returns before this.
    plugged.adopt(serial);
    // The parameter has to exist before a panel is built over the device: with it the panel
    // reports toaVersion() 2 and offers the entries with time, without it 0 and the short list.
    if (toa && tpx2(sim) && tpx2(sim)->parameters())
        tpx2(sim)->parameters()->createU16("ToAVersion", "Time-of-arrival version", 2, nullptr, 0, 0);
    return sim;
}

// Records the thresholds that reach the device call (worker and event threads write).
class ThresholdCtrl : public DevCtrlTpx2
{
public:
    using DevCtrlTpx2::DevCtrlTpx2;
    // Listeners and workers are ended here, while the override, the mutex and the vector still
    // exist. Left to the base destructor, a late call could no longer reach setThresholdImpl() of
    // this class and its members would already be gone.
    ~ThresholdCtrl() override { endListenersAndWorkers(); }
    using DevCtrlTpx2::adjustAcqRecord;
    // The base version is not called, so a recorded value goes no further than the list. The tests
    // thus see when the controller would have reached the device, and with which values.
    void setThresholdImpl(double value) override
    {
        std::lock_guard<std::mutex> hold(lock);
        set.push_back(value);
    }
    // Returns a copy made under the lock, so a test compares a fixed snapshot even if a worker
    // adds a value meanwhile.
    std::vector<double> thresholds()
    {
        std::lock_guard<std::mutex> hold(lock);
        return set;
    }
    // Guards set, which is written from other threads than the one that reads it.
    std::mutex lock;
    std::vector<double> set;
};

QStringList tabTexts(const QTabBar& tabs)
{
    QStringList names;
    for (int i = 0; i < tabs.count(); ++i)
        names << tabs.tabText(i);
    return names;
}

QStringList itemTexts(const QComboBox* box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Controller

TEST(DevCtrlTpx2, TabsThresholdRuleAndMode)
{
    // Declared first and therefore destroyed last: the controllers, frame and tab bars below are
    // gone before plugged ends. Keep this order in new tests.
    Plugged plugged;
    simhw::ISimDev* one = plugTpx2(plugged, "tpx2", 8101, false);
    simhw::ISimDev* four = plugTpx2(plugged, "tpx2:4", 8102, false);
    ASSERT_NE(tpx2(one), nullptr);
    ASSERT_NE(tpx2(four), nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    // The tab bar starts empty; the constructor alone adds the four tabs that the next line
    // expects.
    DevCtrlTpx2 ctrl(core(), tpx2(one), &frame, &tabs);
    EXPECT_EQ(tabTexts(tabs), QStringList({"Frame", "Mask", "Test", "THL"}));
    EXPECT_EQ(ctrl.isThresholdCalibrated(), tpx2(one)->isThresholdCalibrated(0));
    // Idle: at once, and read back with the same chip and flags.
    const double before = ctrl.threshold();
    // The new value is taken relative to the one just read, so a call that did nothing would leave
    // the old value and fail the check.
    ctrl.setThreshold(before + 3);
    EXPECT_DOUBLE_EQ(ctrl.threshold(), before + 3);

    // The mode goes through; the device refuses modes outside 0-11 and raises its event.
    int changes = 0;
    QObject::connect(&ctrl, &DevCtrlTpx2::sigTpx2StgChanged, [&] { ++changes; });
    ctrl.setOpMode(9);
    EXPECT_EQ(ctrl.opMode(), 9);
    // -1 and 12 lie just outside the accepted range and 1000 far outside. The 9 set before must
    // survive each of them, so a refused mode must neither be stored nor clamped to 0 or 11.
    for (int bad : {-1, 12, 1000}) {
        ctrl.setOpMode(bad);
        EXPECT_EQ(ctrl.opMode(), 9) << bad;
    }
    // The event may arrive after the calls have returned, so the count is waited for; at least one
    // is asked for, since several events may come.
    EXPECT_TRUE(waitUntil([&] { return changes >= 1; }, 3000));

    // Four chips without calibration: the relative threshold of all chips.
    QTabBar tabs4;
    DevCtrlTpx2 ctrl4(core(), tpx2(four), &frame, &tabs4);
    if (!ctrl4.isThresholdCalibrated()) {
        ctrl4.setThreshold(2);
        EXPECT_DOUBLE_EQ(ctrl4.threshold(), 2);
        // Reads the device itself, with all chips and the relative flag, so a controller that
        // merely remembered the 2 or set a single chip would not pass.
        EXPECT_DOUBLE_EQ(tpx2(four)->threshold(ZV_CHIP_ALL, ZV_THLFLG_RELATIVE), 2);
    }
}

// Two frames are taken and the threshold is set twice during the first. The values must be held
// back, and only the last one may go out once a frame has finished.
TEST(DevCtrlTpx2, ThresholdDuringARunWaitsForTheNextFrame)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugTpx2(plugged, "tpx2", 8111, false);
    ASSERT_NE(tpx2(sim), nullptr);
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), tpx2(sim), &frame, &tabs);
    AcqParams p = ctrl.acqParams();
    p.type = 0;
    p.count = 2;
    // A frame of at least 0.4 s leaves time for both setThreshold() calls and the checks after
    // them while it still runs. The maximum keeps the time valid for a slower device: a minimum of
    // 1 s gives 1 s.
    p.time = std::max(0.4, tpx2(sim)->acqTimeMin());
    p.repeat = false;
    p.fileOutputEnabled = false;
    ctrl.setAcqParams(p);
    // 1 stands for "not finished yet", and the wait below ends when the signal brings another
    // value. It is atomic because a lambda connected without a receiver object runs on the thread
    // that emits the signal.
    std::atomic<int> result{1};
    QObject::connect(&ctrl, &DevCtrlMpx::acqAllFinished, [&](int r) { result = r; });
    ctrl.startAcq();
    ASSERT_TRUE(waitUntil([&] { return ctrl.isAcqRunning(); }, 5000));
    ctrl.setThreshold(6);
    // The second call replaces the waiting 6 rather than queueing behind it, which is why the list
    // after the run holds 7 alone and not 6 and 7.
    ctrl.setThreshold(7);
    EXPECT_TRUE(ctrl.thresholds().empty()) << "nothing reaches the device during the frame";
    EXPECT_TRUE(ctrl.isThresholdPending());
    ASSERT_TRUE(waitUntil([&] { return result != 1; }, 10000));
    EXPECT_EQ(ctrl.thresholds(), std::vector<double>({7}));
    EXPECT_FALSE(ctrl.isThresholdPending());
    // Idle again: at once.
    ctrl.setThreshold(8);
    // The list is never cleared: 7 is left from the run, and 8 is there without any wait because
    // no frame is running.
    EXPECT_EQ(ctrl.thresholds(), std::vector<double>({7, 8}));
}

TEST(DevCtrlTpx2, TestPulseSettingsSpacingAndFileFilters)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugTpx2(plugged, "tpx2", 8121, false);
    const std::string path = appDir() + "/configs/tppars_tpx2.ini";
    // The store is removed and made again empty before the controller exists, so values left by an
    // earlier run cannot pass for the defaults.
    std::filesystem::remove(path);
    std::ofstream(path).close();
    QMpxFrame frame;
    QTabBar tabs;
    ThresholdCtrl ctrl(core(), tpx2(sim), &frame, &tabs);
    // Defaults of an empty store: 100 pulses, height 0.5, no manual bits, period 0.0001 s.
    zv::ISettings* s = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(s, nullptr);
    s->load();
    ctrl.loadSettings(s);
    const TpParams tp = ctrl.tpParams();
    const uint32_t family = tp.family, count = tp.mpx2.count;
    const double height = tp.mpx2.height, period = tp.mpx2.period;
    const bool manual = tp.mpx2.manualTestBits;
    EXPECT_EQ(family, uint32_t(ZV_DEVTYPE_TPX2));
    EXPECT_EQ(count, 100u);
    EXPECT_DOUBLE_EQ(height, 0.5);
    EXPECT_FALSE(manual);
    EXPECT_DOUBLE_EQ(period, 0.0001);
    ctrl.saveSettings(s);
    // The fallback is 0, so 100 can only come from what saveSettings() has just written into the
    // store.
    EXPECT_EQ(s->getInt("TpPars", "Count", 0), 100);
    s->destroy();
    // Removed again so that later tests do not find the values of this one.
    std::filesystem::remove(path);

    // Test pulses use the test-pulse spacing, integral test pulses the frame spacing.
    AcqParams p = ctrl.acqParams();
    // The two spacings differ so that the result shows which of them was used.
    p.spacing = 3;
    p.tpSpacing = 5;
    zv::_MpxAcqParams acq{};
    for (uint32_t type : {2u, 4u}) {
        p.type = type;
        // Set to 5 before each call. Type 2 must leave it alone, while type 4 must overwrite it
        // with the frame spacing 3.
        acq.spacing = p.tpSpacing;
        ctrl.adjustAcqRecord(acq, p);
        EXPECT_EQ(acq.spacing, type == 4 ? 3u : 5u) << type;
    }

    // The save and open filters follow the shown tab; the chosen filter gives the file kind.
    EXPECT_EQ(pixCfgFileFilters(DevCtrlMpx::PixCfgFrame), "Binary Pixel Configuration (*.bpc)");
    EXPECT_EQ(pixCfgFileFilters(DevCtrlMpx::PixCfgTest),
              "Binary Pixel Configuration (*.bpc);;Ascii Test Bit Matrix (*.txt)");
    EXPECT_EQ(pixCfgFileFilters(DevCtrlMpx::PixCfgThl),
              "Binary Pixel Configuration (*.bpc);;Ascii THL adj. bits Matrix (*.txt)");
    // Each text filter has its own kind from 1 to 3. An empty or unknown filter falls back to 0,
    // the kind of the binary file.
    const std::pair<const char*, int> kinds[] = {{"Binary Pixel Configuration (*.bpc)", 0},
                                                 {"Ascii Mask Matrix (*.txt)", 1},
                                                 {"Ascii Test Bit Matrix (*.txt)", 2},
                                                 {"Ascii THL adj. bits Matrix (*.txt)", 3},
                                                 {"", 0},
                                                 {"Something else (*.x)", 0}};
    for (const auto& [filter, kind] : kinds)
        EXPECT_EQ(pixCfgFileKind(filter), kind) << filter;

    // The pixel-configuration view shows the four tabs and leaves them again.
    ctrl.showPixCfgFrames(true);
    EXPECT_EQ(tabTexts(tabs), QStringList({"Frame", "Mask", "Test", "THL"}));
    ctrl.showPixCfgFrames(false);
    // Leaving the view takes away all four tabs, "Frame" included, and the shown kind falls back
    // to PixCfgFrame.
    EXPECT_EQ(tabs.count(), 0);
    EXPECT_EQ(ctrl.shownPixCfgType(), DevCtrlMpx::PixCfgFrame);
}

// ---------------------------------------------------------------------------------------
// Settings panel

TEST(PnlDevStgTpx2, ModeLookTables)
{
    // One operation mode with the list entry it belongs to, for a chip with and without time of
    // arrival, and the two option flags it stands for.
    struct Case {
        int mode;
        int withToa, without;
        bool depth, integrated;
    };
    // With time of arrival the entries are 0 Counts, 1 Energy, 2 Time, 3 Energy + Counts and 4
    // Energy + Time. Without it, Energy + Counts moves up to 2, so mode 10 gives 3 or 2. Modes 0,
    // 1, 8 and 9 give 4 in both cases, although the short list has no such place. Modes outside
    // 0-11 look like mode 7.
    const Case cases[] = {{0, 4, 4, false, false}, {1, 4, 4, true, false},  {2, 3, 2, true, false},
                          {3, 1, 1, true, false},  {4, 2, 2, false, true},  {5, 2, 2, true, true},
                          {6, 0, 0, false, true},  {7, 0, 0, true, true},   {8, 4, 4, false, true},
                          {9, 4, 4, true, true},   {10, 3, 2, true, true},  {11, 1, 1, true, true},
                          {-1, 0, 0, true, true},  {12, 0, 0, true, true},  {1000, 0, 0, true, true}};
    for (const Case& c : cases) {
        const Tpx2ModeLook a = tpx2ModeLook(c.mode, true), b = tpx2ModeLook(c.mode, false);
        EXPECT_EQ(a.entry, c.withToa) << c.mode;
        EXPECT_EQ(b.entry, c.without) << c.mode;
        EXPECT_EQ(a.standardDepth, c.depth) << c.mode;
        EXPECT_EQ(a.integratedEnergy, c.integrated) << c.mode;
    }
    // The standard mode of an entry is the one with both flags set: entry 4 has modes 0, 1, 8 and
    // 9, and only 9 has standard depth and integrated energy. An entry that does not exist, here
    // 7, gives mode 7, which is Counts.
    EXPECT_EQ(tpx2StandardMode(4, true), 9);
    EXPECT_EQ(tpx2StandardMode(2, false), 10);
    EXPECT_EQ(tpx2StandardMode(7, true), 7);
    // Entry, time of arrival, standard depth, integrated energy -> mode.
    struct Options {
        int entry;
        bool toa, depth, integrated;
        int mode;
    };
    // The reverse way. Entry 4 with standard depth but no integrated energy gives 1, and with
    // neither gives 0. Counts has no mode without integrated energy, so entry 0 with depth alone
    // still gives 7. Entry 2 depends on time of arrival: Time (4 or 5) with it, Energy + Counts (2
    // or 10) without. Entry -1, no selection, gives 7.
    const Options options[] = {{0, true, true, false, 7},  {0, true, false, true, 6},  {1, true, true, true, 11},
                               {1, true, true, false, 3},  {2, true, true, true, 5},   {2, true, false, true, 4},
                               {3, true, true, true, 10},  {3, true, true, false, 2},  {4, true, true, true, 9},
                               {4, true, false, true, 8},  {4, true, true, false, 1},  {4, true, false, false, 0},
                               {2, false, true, false, 2}, {2, false, true, true, 10}, {-1, true, false, false, 7}};
    for (const Options& o : options)
        EXPECT_EQ(tpx2ModeOfOptions(o.entry, o.toa, o.depth, o.integrated), o.mode) << o.entry << " " << o.toa;
}

TEST(PnlDevStgTpx2, ModeListWithAndWithoutTimeOfArrival)
{
    Plugged plugged;
    simhw::ISimDev* withToa = plugTpx2(plugged, "tpx2", 8131, true);
    simhw::ISimDev* without = plugTpx2(plugged, "tpx2", 8132, false);
    QMpxFrame frame;
    QTabBar tabs;
    {
        // Set before the panel is built, so the constructor itself has to read the mode from the
        // device and select entry 4.
        tpx2(withToa)->setOperationMode(9);
        DevCtrlTpx2 ctrl(core(), tpx2(withToa), &frame, &tabs);
        PnlDevStgTpx2 panel(nullptr, &ctrl);
        QComboBox* list = panel.form()->cmTpxMode;
        EXPECT_EQ(panel.toaVersion(), 2);
        EXPECT_EQ(itemTexts(list), QStringList({"Counts", "Energy", "Time", "Energy + Counts", "Energy + Time"}));
        EXPECT_EQ(list->currentIndex(), 4);
        // Mode 8: the same entry, marked custom.
        tpx2(withToa)->setOperationMode(8);
        // Called directly instead of waiting for the device's event, so the panel has followed the
        // new mode when the next line runs.
        panel.onTpx2StgChanged();
        EXPECT_EQ(list->currentText(), "Energy + Time (Custom)");
        // The mark is part of the item's text, so a second update in the same mode must not append
        // it again.
        panel.onTpx2StgChanged();
        EXPECT_EQ(list->currentText(), "Energy + Time (Custom)") << "marked once";
        // Choosing the entry again sets the standard mode 9 and drops the mark.
        panel.on_cmTpxMode_activated(4);
        EXPECT_EQ(ctrl.opMode(), 9);
        EXPECT_EQ(list->itemText(4), "Energy + Time");
        EXPECT_TRUE(panel.isStandardDepth());
        EXPECT_TRUE(panel.isIntegratedEnergy());
        // The dialog changes the flags; the panel then sets the mode of the options.
        panel.setCmbOperationMode(1);
        EXPECT_EQ(list->currentText(), "Energy + Time (Custom)");
        panel.onMeasOptChanged();
        EXPECT_EQ(ctrl.opMode(), 1);
    }
    {
        tpx2(without)->setOperationMode(10);
        DevCtrlTpx2 ctrl(core(), tpx2(without), &frame, &tabs);
        PnlDevStgTpx2 panel(nullptr, &ctrl);
        QComboBox* list = panel.form()->cmTpxMode;
        EXPECT_EQ(panel.toaVersion(), 0);
        EXPECT_EQ(itemTexts(list), QStringList({"Counts", "Energy", "Energy + Counts"}));
        EXPECT_EQ(list->currentIndex(), 2);
        tpx2(without)->setOperationMode(7);
        panel.onTpx2StgChanged();
        EXPECT_EQ(list->currentIndex(), 0);
        // The same index means something else in this list: 2 is Energy + Counts here and gives
        // mode 10, where the longer list has Time.
        panel.on_cmTpxMode_activated(2);
        EXPECT_EQ(ctrl.opMode(), 10);
        // A chip of this kind in an "Energy + Time" mode (0): the short list gets that entry
        // and shows it, never a blank selection; choosing it sets its standard mode.
        tpx2(without)->setOperationMode(0);
        panel.onTpx2StgChanged();
        EXPECT_EQ(itemTexts(list), QStringList({"Counts", "Energy", "Energy + Counts", "Energy + Time (Custom)"}));
        EXPECT_EQ(list->currentIndex(), 3);
        // Index 3 is a place in the list, not the entry of the mode tables. It has to be
        // translated to entry 4, giving mode 9; taken as entry 3 it would give mode 10.
        panel.on_cmTpxMode_activated(3);
        EXPECT_EQ(ctrl.opMode(), 9);
        EXPECT_EQ(list->itemText(3), "Energy + Time");
        panel.setCmbOperationMode(1);
        EXPECT_EQ(list->currentText(), "Energy + Time (Custom)");
        panel.onMeasOptChanged();
        EXPECT_EQ(ctrl.opMode(), 1);
        tpx2(without)->setOperationMode(7);
        panel.onTpx2StgChanged();
        EXPECT_EQ(list->currentText(), "Counts");
        EXPECT_EQ(list->count(), 4) << "the added entry stays";
        EXPECT_EQ(list->itemText(3), "Energy + Time");
        // A new panel over a chip already in mode 0.
        tpx2(without)->setOperationMode(0);
        // The first panel already has the added entry, but each panel has its own list, so the
        // constructor must add it too when the chip starts in such a mode.
        PnlDevStgTpx2 fresh(nullptr, &ctrl);
        EXPECT_EQ(fresh.form()->cmTpxMode->currentText(), "Energy + Time (Custom)");
        tpx2(without)->setOperationMode(10);
        panel.onTpx2StgChanged();
        // The pixel-configuration view locks the mode list.
        panel.onPixConfTriggered(true);
        EXPECT_FALSE(list->isEnabled());
        panel.onPixConfTriggered(false);
        EXPECT_TRUE(list->isEnabled());
    }
}

TEST(PnlDevStgTpx2, ThresholdLookAndLabels)
{
    Plugged plugged;
    simhw::ISimDev* one = plugTpx2(plugged, "tpx2", 8141, false);
    simhw::ISimDev* four = plugTpx2(plugged, "tpx2:4", 8142, false);
    QMpxFrame frame;
    QTabBar tabs;
    DevCtrlTpx2 ctrl(core(), tpx2(one), &frame, &tabs);
    PnlDevStgTpx2 panel(nullptr, &ctrl);
    Ui_PnlDevStgTpx2* ui = panel.form();
    EXPECT_EQ(ui->lThreshold->text(), ctrl.isThresholdCalibrated() ? "Thl [keV]:" : "Thl:");
    // The spin box signals only a real change, so a value other than the present one is chosen:
    // 10, or 11 if it already shows 10. The colour stays until onDacsChanged() clears it.
    ui->spThreshold->setValue(ui->spThreshold->value() == 10 ? 11 : 10);
    EXPECT_EQ(ui->spThreshold->styleSheet(), "background-color: #ffd3a1;");
    panel.onDacsChanged();
    EXPECT_EQ(ui->spThreshold->styleSheet(), "");
    EXPECT_EQ(ui->lDevStg->text(), " Detector Settings");
    // The threshold stays editable while the rest follows the view.
    panel.enableGui(false, true);
    EXPECT_FALSE(ui->cmTpxMode->isEnabled());
    EXPECT_FALSE(ui->btnDevStg->isEnabled());
    EXPECT_TRUE(ui->spThreshold->isEnabled());
    panel.enableGui(true, false);
    EXPECT_TRUE(ui->btnDevStg->isEnabled());

    QTabBar tabs4;
    DevCtrlTpx2 ctrl4(core(), tpx2(four), &frame, &tabs4);
    PnlDevStgTpx2 panel4(nullptr, &ctrl4);
    // With several uncalibrated chips the controller sets a relative threshold for all of them,
    // and the label has to say so; a single uncalibrated chip has the plain "Thl:".
    EXPECT_EQ(panel4.form()->lThreshold->text(), ctrl4.isThresholdCalibrated() ? "Thl [keV]:" : "Rel. Thl:");
}

// ---------------------------------------------------------------------------------------
// Settings dialog

TEST(DlgDevStgTpx2, ClockTextsAndEntries)
{
    // At most two decimals are kept and trailing zeros dropped, so 1.5625 becomes 1.56. Below 1
    // MHz the unit changes: 0.78125 gives 781 kHz and 0.0005 gives 500 Hz, while 1 itself is still
    // shown in MHz.
    const std::pair<double, const char*> texts[] = {{50, "50 MHz"},     {12.5, "12.5 MHz"}, {1.5625, "1.56 MHz"},
                                                    {0.78125, "781 kHz"}, {0.0005, "500 Hz"}, {1, "1 MHz"}};
    for (const auto& [mhz, text] : texts)
        EXPECT_EQ(tpx2ClockText(mhz), text) << mhz;
    // The entries are the reference clock halved step by step: 50, 25, 12.5, 6.25, 3.125 and
    // 1.5625 MHz. So 25 is entry 1 and 1.5625 is entry 5, and 50.3 is 0.6 % away from 50 and
    // counts as entry 0.
    EXPECT_EQ(tpx2MClockEntry(25, 50), 1);
    EXPECT_EQ(tpx2MClockEntry(50.3, 50), 0);
    EXPECT_EQ(tpx2MClockEntry(1.5625, 50), 5);
    // No entry within 1 %: the nearest one; no usable clock: the first.
    EXPECT_EQ(tpx2MClockEntry(30, 50), 1);
    EXPECT_EQ(tpx2MClockEntry(0.1, 50), 5);
    EXPECT_EQ(tpx2MClockEntry(1000, 50), 0);
    EXPECT_EQ(tpx2MClockEntry(std::nan(""), 50), 0);
    EXPECT_EQ(tpx2MClockEntry(0, 50), 0);
}

TEST(DlgDevStgTpx2, OpensWithTheDevicesSettingsAndOkWritesThem)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugTpx2(plugged, "tpx2:2", 8151, false);
    zv::IDevTpx2* dev = tpx2(sim);
    ASSERT_NE(dev, nullptr);
    // These values are set first so that the dialog has to show what the device holds: 25 MHz is
    // entry 1 of the M clock list, and divider 0 is "Disabled".
    dev->setTotClock(25);
    dev->setToaDivider(0);
    dev->setOperationMode(9);
    // The dialog works on these two variables of its caller and changes them as soon as an option
    // is chosen, before OK. They must outlive the dialog.
    bool integrated = true, depth = true;
    DlgDevStgTpx2 dialog(nullptr, dev, integrated, depth);
    Ui_DlgDevStgTpx2* ui = dialog.form();
    EXPECT_EQ(dialog.windowTitle(), "More Detector Settings");
    EXPECT_DOUBLE_EQ(dialog.referenceClock(), 50);
    EXPECT_EQ(itemTexts(ui->cmbMClock),
              QStringList({"50 MHz", "25 MHz", "12.5 MHz", "6.25 MHz", "3.13 MHz", "1.56 MHz"}));
    EXPECT_EQ(ui->cmbMClock->currentIndex(), 1);
    // The index in this list is the divider itself: 0 is disabled and 1 to 29 follow, which is why
    // choosing index 3 below ends as divider 3 in the device.
    EXPECT_EQ(ui->cmbToaClock->count(), 30);
    EXPECT_EQ(ui->cmbToaClock->itemText(0), "0 - Disabled");
    EXPECT_EQ(ui->cmbToaClock->itemText(1), "1 - 25 MHz");
    EXPECT_EQ(ui->cmbToaClock->currentText(), "0 - Disabled");
    EXPECT_EQ(itemTexts(ui->cmbCounterDepth),
              QStringList({"14 bits (Energy) / 14 bits (Time)", "10 bits (Energy) / 18 bits (Time)"}));
    EXPECT_EQ(ui->tblDevInfo->item(2, 1)->text(), "Timepix2");
    EXPECT_EQ(ui->tblChips->rowCount(), 2);
    // Chips are shown counted from 1 but indexed from 0, so row 1 shows "2" and currentChip() is 0
    // for the first.
    EXPECT_EQ(ui->tblChips->item(1, 0)->text(), "2");
    EXPECT_EQ(dialog.currentChip(), 0);

    // Two chips selected: a typed coefficient goes to both; nothing reaches the device yet.
    ui->tblChips->selectAll();
    dialog.onChipTableIndexChanged();
    // -1 stands for more than one selected chip; the typed coefficient then goes into the data of
    // each of them.
    EXPECT_EQ(dialog.currentChip(), -1);
    ui->edCoeffA->setText("4.5");
    // Setting the text from code does not emit editingFinished, so the slot is called by hand.
    dialog.on_edCoeffA_editingFinished();
    EXPECT_DOUBLE_EQ(dialog.chipData()[0].coeffs[0], 4.5);
    EXPECT_DOUBLE_EQ(dialog.chipData()[1].coeffs[0], 4.5);
    double a = 0;
    // Reads the second chip from the device; only the first coefficient is wanted, so null is
    // passed for the others. The dialog keeps edits in chipData() until OK.
    dev->thresholdCalibCoeffs(1, false, &a, nullptr, nullptr, nullptr);
    EXPECT_NE(a, 4.5);

    // The dialog's options change the panel's flags and tell it.
    dialog.on_cmbCounterDepth_activated(1);
    EXPECT_FALSE(depth);
    dialog.on_cmbEnMeasOpt_activated(1);
    EXPECT_FALSE(integrated);

    // OK: ToA divider, M clock, coefficients.
    ui->cmbMClock->setCurrentIndex(2);
    EXPECT_EQ(ui->cmbToaClock->currentIndex(), 0) << "the ToA list is built again";
    ui->cmbToaClock->setCurrentIndex(3);
    dialog.on_bbOKCancel_accepted();
    EXPECT_DOUBLE_EQ(dev->totClock(), 12.5);
    EXPECT_EQ(dev->toaDivider(), 3u);
    dev->thresholdCalibCoeffs(1, false, &a, nullptr, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(a, 4.5);
}

TEST(DlgDevStgTpx2, ReadoutKinds)
{
    Plugged plugged;
    // Two devices that differ in their info type: the first has to get another reference clock,
    // the second has to lose two of the settings.
    simhw::ISimDev* daskor = simLibrary()->addFamilyDeviceOfInfoType("tpx2", "SimTpx2", 8161, 16);
    simhw::ISimDev* kavlo = simLibrary()->addFamilyDeviceOfInfoType("tpx2", "SimTpx2", 8162, 4);
    ASSERT_NE(tpx2(daskor), nullptr);
    ASSERT_NE(tpx2(kavlo), nullptr);
    plugged.adopt(8161);
    plugged.adopt(8162);
    bool integrated = true, depth = true;
    {
        DlgDevStgTpx2 dialog(nullptr, tpx2(daskor), integrated, depth);
        EXPECT_DOUBLE_EQ(dialog.referenceClock(), 40);
        // The same halving as with 50 MHz, now from 40 down to 40 / 32 = 1.25 MHz.
        EXPECT_EQ(itemTexts(dialog.form()->cmbMClock),
                  QStringList({"40 MHz", "20 MHz", "10 MHz", "5 MHz", "2.5 MHz", "1.25 MHz"}));
    }
    DlgDevStgTpx2 dialog(nullptr, tpx2(kavlo), integrated, depth);
    EXPECT_FALSE(dialog.form()->chbAdaptiveGain->isEnabled());
    EXPECT_FALSE(dialog.form()->cmbToaClock->isEnabled());
}

// ---------------------------------------------------------------------------------------
// View and window

TEST(DevViewTpx2, PanelsResetMenuAndWindowTab)
{
    Plugged plugged;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    simhw::ISimDev* sim = plugTpx2(plugged, "tpx2", 8171, true);
    ASSERT_NE(tpx2(sim), nullptr);
    DevViewTpx2* view = nullptr;
    // The window makes the view only after the device has been reported, so the view is looked up
    // again until it is there. The condition also stores the pointer for the rest of the test.
    ASSERT_TRUE(waitUntil([&] { return (view = qobject_cast<DevViewTpx2*>(window->getView(tpx2(sim)))) != nullptr; }));
    ASSERT_NE(view->settingsPanel(), nullptr);
    EXPECT_EQ(view->tpx2Controller()->device(), tpx2(sim));
    // Without saved panel states the advanced image properties start hidden.
    EXPECT_TRUE(view->imagePropsAdvPanel()->isHidden());
    // isHidden() tells whether the panel itself was hidden, whereas isVisible() would also be
    // false merely because the window is not on screen.
    EXPECT_FALSE(view->settingsPanel()->isHidden());
    // The remote operations reach the measurement panel (queued to the GUI thread).
    ASSERT_NE(view->measurementPanel(), nullptr);
    view->setAcqParams(7, 0.25);
    // The condition is never true, so this simply runs the event loop for 100 ms and lets the
    // queued call reach the panel.
    waitUntil([] { return false; }, 100);
    view->measurementPanel()->onExit();
    const uint32_t count = view->controller()->acqParams().count;
    EXPECT_EQ(count, 7u);

    // "Reset Thl Bits": every pixel at the largest adjustment.
    auto* button = qobject_cast<QToolButton*>(view->initResetBitsMenu());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->toolTip(), "Reset Pixel Cfg. Bits");
    QStringList names;
    for (QAction* action : button->menu()->actions())
        names << action->text();
    EXPECT_EQ(names, QStringList({"Reset All Bits", "Reset Mask Bits", "Reset Test Bits", "Reset Thl Bits"}));
    zv::IMpxPixCfg* cfg = tpx2(sim)->pixCfg();
    ASSERT_NE(cfg, nullptr);
    // The action's slot is called directly, so no menu has to be opened; the pixels are then read
    // back from the device's own configuration.
    view->on_acResetThlBits_triggered();
    const uint8_t top = cfg->maxThl();
    bool all = true;
    // A sample of 676 of the 256 x 256 pixels. The step 97 is odd, so the samples move through all
    // the columns instead of staying in a few. One flag collects the result, which gives a single
    // failure instead of hundreds.
    for (uint32_t pixel = 0; pixel < 65536; pixel += 97)
        all = all && cfg->thl(pixel) == top;
    EXPECT_TRUE(all);
    view->on_acResetMaskBits_triggered();
    // The test deletes the button it asked for while the view still exists; the unplug comes after
    // it.
    delete button;
    plugged.unplug(8171);
}
