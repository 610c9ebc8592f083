// The Medipix3 equalization engine and window on simulated Medipix3 devices of the core whose
// pixels answer by the simulator's seeded threshold model: one threshold and both, colour
// mode, the disc-DAC optimisation, pixels never found, count-peak mode, abort in the
// interpolated scan, sensor refresh, the interpolation and statistics, and the window's
// buttons, plot, failure box and store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolButton>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boxscript.h"
#include "devicejobs.h"
#include "eqhost.h"
#include "eqmpx3.h"
#include "eqmpx3form.h"
#include "mpx2model.h"
#include "qisettings.h"
#include "ui_eqmpx3form.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "wheelsweep.h"

using namespace eqtest;
using PluginEqualization::EqMpx3;
using PluginEqualization::EqMpx3Form;
using PluginEqualization::EqMpx3Params;

namespace {

std::string text(const QString& s) { return s.toStdString(); }

EqMpx3Params quick()
{
    EqMpx3Params p;
    // Below the model's positions with adjustment 26, which the interpolation reaches down from.
    p.eqTarget = 25;
    p.thlFrom = 120;
    p.thlTo = 0;
    p.acqCount = 3;
    p.acqTime = 0.0001;
    p.loops = 2;
    p.optimizeDacDisc = false;
    return p;
}

struct Mpx3Watch {
    explicit Mpx3Watch(EqMpx3& engine)
    {
        QObject::connect(&engine, &EqMpx3::sigFinished, &engine, [this] { finished = true; }, Qt::DirectConnection);
        QObject::connect(
            &engine, &EqMpx3::sigDistribPoint, &engine,
            [this, &engine](int chip, int thr, int count) {
                if (onPoint)
                    onPoint(engine, chip, thr, count);
            },
            Qt::DirectConnection);
    }
    std::atomic<bool> finished{false};
    std::function<void(EqMpx3&, int, int, int)> onPoint;
};

bool runToEnd(EqMpx3& engine, Mpx3Watch& watch, int timeoutMs = 240000)
{
    watch.finished = false;
    if (!engine.start())
        return false;
    const bool ended = waitUntil([&] { return watch.finished.load(); }, timeoutMs);
    return engine.waitIdle(10000) && ended;
}

// Every pixel's adjustment bits of a threshold as the device holds them.
std::vector<int> adjustments(zv::IDevMpx3* dev, bool thh)
{
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(dev->pixCfg());
    std::vector<int> bits;
    for (uint32_t i = 0; cfg && i < cfg->size(); ++i)
        bits.push_back(thh ? cfg->thh(i) : cfg->thl(i));
    return bits;
}

} // namespace

TEST(EqMpx3Engine, InterpolationAndStatisticsTables)
{
    struct Case {
        uint32_t h, j;
        int expected;
        bool summed;
    };
    // Target 40: H is the position with 26, J with 31.
    const Case cases[] = {
        {511, 60, 31, false}, // H not found
        {600, 511, 31, false},
        {60, 511, 26, false}, // J not found
        {30, 70, 26, false},  // below the target
        {60, 30, 26, false},
        {60, 60, 26, false}, // no slope
        {60, 70, 16, true},  // ceil((40 - 60) * 5 / 10 + 26)
        {60, 61, 0, true},   // far below 0
        {45, 41, 31, true},  // far above 31
    };
    for (const Case& c : cases) {
        double sum = 0;
        EXPECT_EQ(EqMpx3::interpolate(c.h, c.j, 40, &sum), c.expected) << c.h << " " << c.j;
        EXPECT_EQ(sum != 0, c.summed) << c.h << " " << c.j;
    }
    const uint16_t positions[] = {0, 10, 20, 511, 600, 30};
    EXPECT_DOUBLE_EQ(EqMpx3::getMean(positions, 6), 20.0);
    EXPECT_NEAR(EqMpx3::getStdDev(positions, 20.0, 6), std::sqrt(200.0 / 3.0), 1e-12);
    const uint16_t none[] = {0, 511, 511};
    EXPECT_TRUE(std::isnan(EqMpx3::getMean(none, 3)));
    EXPECT_EQ(EqMpx3::getStdDev(none, 0.0, 3), 0.0);
    EXPECT_EQ(EqMpx3::getStdDev(positions, 20.0, 0), 0.0);
    EXPECT_EQ(EqMpx3::findMaximalThreashold(positions, 6), 30);
}

TEST(EqMpx3Engine, EachThresholdEqualizes)
{
    simhw::Mpx3ThresholdModel model;
    model.seed = 6;
    model.digitalFailures = 5;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    // Above the level only at the lowest step: never found.
    const uint32_t lowest = 1234;
    device.chipsSim->modelOffsets[lowest] = -model.chipBase[0] - 62 + 0.5;
    for (int th : {0, 1}) {
        SCOPED_TRACE("threshold " + std::to_string(th));
        EqMpx3 engine(device.dev);
        Mpx3Watch watch(engine);
        engine.params = quick();
        engine.params.eqTh = uint8_t(th);
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
        const EqMpx3::Display d = engine.display();
        EXPECT_GT(d.sigmas[EqMpx3::Max][0], 3.0);
        EXPECT_LT(d.sigmas[EqMpx3::Eq][0], d.sigmas[EqMpx3::Max][0] / 3.0);
        EXPECT_NEAR(d.means[EqMpx3::Eq][0], 25.0, 2.0);
        // Without the disc-DAC optimisation: four scans and the loops.
        EXPECT_EQ(engine.scanCount(), 4u + 2u);
        EXPECT_EQ(adjustments(device.dev, th == 1)[lowest], 31);
        EXPECT_EQ(d.badPixels, model.digitalFailures);
        // Equalize is off again and the chosen discriminator was the threshold's.
        ASSERT_FALSE(device.chipsSim->configs.empty());
        EXPECT_EQ(device.chipsSim->configs.back().equalize, 0);
        // (the chips read it the other way round once equalize is off)
        EXPECT_EQ(device.chipsSim->configs.back().discCsmSpm, 1 - th);
    }
}

TEST(EqMpx3Engine, BothThresholdsInOrderWithTheDiscDacs)
{
    simhw::Mpx3ThresholdModel model;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    device.chipsSim->clearRecords();
    EqMpx3 engine(device.dev);
    Mpx3Watch watch(engine);
    engine.params = quick();
    engine.params.eqTh = 2;
    engine.params.optimizeDacDisc = true;
    engine.params.loops = 0;
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.scanCount(), 2u * 6u);
    // Threshold0 and DACDiscL change only before Threshold1 and DACDiscH do.
    const auto& writes = device.chipsSim->dacWrites;
    ASSERT_GT(writes.size(), 2u);
    auto changed = [&](size_t w, int index) { return w > 0 && writes[w].first[index] != writes[w - 1].first[index]; };
    size_t lastLow = 0, firstHigh = writes.size();
    for (size_t w = 0; w < writes.size(); ++w) {
        if (changed(w, 0) || changed(w, 14))
            lastLow = w;
        if ((changed(w, 1) || changed(w, 16)) && firstHigh == writes.size())
            firstHigh = w;
    }
    EXPECT_LT(lastLow, firstHigh);
    EXPECT_LT(firstHigh, writes.size());
    // The disc DACs the optimisation chose for each threshold (the model's slope puts them
    // inside the DAC).
    EXPECT_NE(device.dev->dacs()->dac(14, 0), 150);
    EXPECT_NE(device.dev->dacs()->dac(16, 0), 150);
}

TEST(EqMpx3Engine, ColourModeSetsFourThresholds)
{
    simhw::Mpx3ThresholdModel model;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    zv::IMpxDacs* dacs = device.dev->dacs();
    for (int th : {0, 1}) {
        SCOPED_TRACE("threshold " + std::to_string(th));
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(dacs->setDac(unsigned(i), 0, 77), 0);
        EqMpx3 engine(device.dev);
        Mpx3Watch watch(engine);
        engine.params = quick();
        engine.params.eqTh = uint8_t(th);
        engine.params.color = true;
        engine.params.loops = 0;
        engine.params.spacing = 1;
        ASSERT_TRUE(runToEnd(engine, watch));
        for (int i = th; i < 8; i += 2)
            EXPECT_EQ(dacs->dac(unsigned(i), 0), 0) << i;
        for (int i = 1 - th; i < 8; i += 2)
            EXPECT_EQ(dacs->dac(unsigned(i), 0), 77) << i;
    }
}

TEST(EqMpx3Engine, CountPeakModeKeepsTheHigherThresholdOfEqualPeaks)
{
    simhw::Mpx3ThresholdModel model;
    model.seed = 4;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    double means[2] = {0, 0};
    for (bool centroid : {true, false}) {
        EqMpx3 engine(device.dev);
        Mpx3Watch watch(engine);
        engine.params = quick();
        engine.params.centroid = centroid;
        engine.params.loops = 0;
        ASSERT_TRUE(runToEnd(engine, watch));
        means[centroid] = engine.display().means[EqMpx3::Max][0];
    }
    // The model's count is the same at every threshold below a pixel's position: the peak is
    // its first response.
    EXPECT_DOUBLE_EQ(means[0], means[1]);
}

TEST(EqMpx3Engine, AbortInTheInterpolatedScanKeepsTheBestAdjustments)
{
    simhw::Mpx3ThresholdModel model;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->setSensorRefresh("1,2;3,4"), 0);
    ASSERT_TRUE(device.dev->isSensorRefreshSupported());
    ASSERT_EQ(device.dev->enableSensorRefresh(true, 10.0), 0);
    EqMpx3 engine(device.dev);
    Mpx3Watch watch(engine);
    engine.params = quick();
    std::atomic<bool> refreshDuringRun{true};
    std::atomic<uint32_t> interpolated{0};
    watch.onPoint = [&](EqMpx3& e, int, int, int) {
        const uint32_t mean = e.display().meanAdjustment;
        refreshDuringRun = device.dev->isSensorRefreshEnabled();
        if (mean != 31 && mean != 26 && interpolated == 0) {
            interpolated = mean;
            e.abort();
        }
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun());
    ASSERT_GT(interpolated.load(), 0u);
    EXPECT_FALSE(refreshDuringRun.load());
    EXPECT_TRUE(device.dev->isSensorRefreshEnabled());
    // The interpolated adjustments reached the device through the final scan.
    const std::vector<int> bits = adjustments(device.dev, false);
    double sum = 0;
    for (int b : bits)
        sum += b;
    EXPECT_NEAR(sum / double(bits.size()), double(interpolated.load()), 1.0);
}

TEST(EqMpx3Engine, RefusedRunsSayWhy)
{
    Mpx3ModelDevice device(1, simhw::Mpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    struct Case {
        const char* name;
        std::function<void()> before, after;
        std::function<void(EqMpx3Params&)> set;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"step 0", [] {}, [] {}, [](auto& p) { p.thlStep = 0; }, "Invalid threshold step 0."},
        {"spacing 0", [] {}, [] {}, [](auto& p) { p.spacing = 0; }, "Invalid spacing 0."},
        {"chip settings refused", [] {}, [] {}, [](auto& p) { p.gain = 9; }, "Chip settings failed"},
        {"acquisition refused", [&] { device.sim->pixelSetup()->script.refuseStart = -1008; },
         [&] { device.sim->pixelSetup()->script.refuseStart = 0; }, [](auto&) {}, "Threshold scan failed"},
        {"digital test refused", [&] { device.chipsSim->fail("writeMatrix", -7, "refused"); },
         [&] { device.chipsSim->failing.clear(); }, [](auto&) {}, "Digital test failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqMpx3 engine(device.dev);
        Mpx3Watch watch(engine);
        engine.params = quick();
        c.set(engine.params);
        c.before();
        const bool ended = runToEnd(engine, watch, 30000);
        c.after();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_EQ(engine.lastErrorText(), c.error);
        // Unlocked: another thread takes the device.
        std::atomic<int> locked{-1};
        std::thread other([&] {
            locked = device.dev->lockDevice();
            if (locked == 0)
                device.dev->unlockDevice(false);
        });
        other.join();
        EXPECT_EQ(locked.load(), 0);
    }
}

TEST(EqMpx3Form, WindowButtonsPlotAndStore)
{
    Mpx3ModelDevice device(4, simhw::Mpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    const std::string path = configsDir() + "/mpx3form_store.ini";
    std::remove(path.c_str());
    zv::ISettings* store = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    QISettings holder(store, true);
    {
        EqMpx3Form w(nullptr, core(), device.dev, &holder);
        Ui_EqMpx3Form* ui = w.form();
        EXPECT_EQ(text(w.windowTitle()), "Equalization (" + device.dev->fullName() + ")");
        // Absent keys: the engine's defaults.
        EXPECT_EQ(ui->sbLoops->value(), 6);
        EXPECT_EQ(ui->sbFrom->value(), 200);
        EXPECT_DOUBLE_EQ(ui->sbTime->value(), 0.001);
        EXPECT_EQ(ui->sbAcqCount->value(), 10);
        EXPECT_TRUE(ui->chbCentroid->isChecked());
        EXPECT_EQ(ui->tblInfo->rowCount(), 22);
        // Four chips: four buttons and four layers.
        const QList<QToolButton*> buttons = ui->sbbChips->findChildren<QToolButton*>();
        ASSERT_EQ(buttons.size(), 4);
        EXPECT_EQ(text(buttons[3]->text()), "Chip 4");
        QPlot* plot = ui->pltDistrib;
        EXPECT_EQ(plot->layers.size(), 4);
        EXPECT_EQ(plot->xMin, 0.0);
        EXPECT_EQ(plot->xMax, 300.0);
        // The script operations are the base window's.
        w.intfStart();
        EXPECT_FALSE(w.intfIsRunning());
        EXPECT_FALSE(w.running());
        EXPECT_EQ(text(w.intfGetResult("MeanEq")), "");
        ui->sbThlLevel->setValue(33);
        ui->chbAutorange->setChecked(true);
    }
    EXPECT_EQ(store->getInt("Equalization", "ThlLevel", 0), 33);
    EXPECT_EQ(store->getDouble("Equalization", "AcqTime", 0), 0.001);
    const char* keys[] = {"EqType", "EqTh", "Gain", "Csm", "Color", "MaskFound", "Centroid", "ThlLevel", "EqTarget",
                          "Loops", "ThlFrom", "ThlTo", "ThlStep", "Spacing", "AcqCount", "AcqTime",
                          "FineTuneSpacingOn", "OptimizeDacDisc", "ResetPixCfg"};
    for (const char* key : keys)
        EXPECT_TRUE(store->itemExists("Equalization", key)) << key;
    EXPECT_FALSE(store->itemExists("Equalization", "AutoRange"));
    {
        // Loaded back; a step of 0 from the store is refused at the start with the box.
        store->setInt("Equalization", "ThlStep", 0);
        EqMpx3Form w(nullptr, core(), device.dev, &holder);
        EXPECT_EQ(w.form()->sbThlLevel->value(), 33);
        EXPECT_DOUBLE_EQ(w.form()->sbTime->value(), 0.001);
        BoxScript box;
        w.form()->btStart->click();
        EXPECT_EQ(box.wait(20000), "Equalization failed: Invalid threshold step 0.");
        EXPECT_EQ(box.title, "Error");
        ASSERT_TRUE(waitUntil([&] { return !w.running(); }));
    }
    {
        // A device another thread holds: the box says so.
        std::atomic<bool> holding{false}, release{false};
        std::thread holder2([&] {
            if (device.dev->lockDevice() == 0) {
                holding = true;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                device.dev->unlockDevice(false);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        EqMpx3Form w(nullptr, core(), device.dev, nullptr);
        BoxScript box;
        w.form()->btStart->click();
        const std::string shown = box.wait(20000);
        release = true;
        holder2.join();
        EXPECT_EQ(shown, "Equalization failed: Cannot lock device.");
    }
}

TEST(EqMpx3Form, RunDrawsOneLinePerScanAndShowsTheChosenChip)
{
    simhw::Mpx3ThresholdModel model;
    model.chipBase = {10.0, 20.0};
    Mpx3ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    EqMpx3Form w(nullptr, core(), device.dev, nullptr);
    EqMpx3Params p = quick();
    p.loops = 1;
    p.spacing = 1;
    w.setParamsToGui(p);
    w.form()->btStart->click();
    ASSERT_TRUE(w.running());
    // A second Start while it runs changes nothing.
    w.on_btStart_clicked();
    ASSERT_TRUE(waitUntil([&] { return !w.running(); }, 240000));
    spin(50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(w.engine()->succeededRun()) << w.engine()->lastErrorText();
    QPlot* plot = w.form()->pltDistrib;
    // The last stage, the final scan, drew one line per chip.
    ASSERT_EQ(plot->layers.size(), 2);
    EXPECT_EQ(plot->layers[0]->lines.size(), 1);
    EXPECT_EQ(text(w.form()->tblInfo->item(1, 1)->text()), "Final scan");
    const EqMpx3::Display d = w.engine()->display();
    auto row = [&](int r) { return text(w.form()->tblInfo->item(r, 1)->text()); };
    EXPECT_EQ(row(20), text(QString::number(d.means[EqMpx3::Eq][0], 'g', 6)));
    w.onChipButtonChange(1);
    EXPECT_EQ(row(20), text(QString::number(d.means[EqMpx3::Eq][1], 'g', 6)));
    EXPECT_TRUE(plot->layers[1]->visible);
    EXPECT_FALSE(plot->layers[0]->visible);
}

// Once every acquisition is refused (a device being removed) from the interpolated scan on,
// the run ends at the first refused step with its failure: before, the fine-tuning loops and
// the final scan each started a scan of their own, refused at once, and the run said nothing.
TEST(EqMpx3Engine, RefusedAcquisitionsEndTheRunAtTheFirstScan)
{
    simhw::Mpx3ThresholdModel model;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted as well" : "refused only");
        EqMpx3 engine(device.dev);
        Mpx3Watch watch(engine);
        engine.params = quick();
        engine.params.loops = 6;
        std::atomic<uint32_t> scansAtFailure{0};
        watch.onPoint = [&](EqMpx3& e, int, int, int) {
            const uint32_t mean = e.display().meanAdjustment;
            if (mean != 31 && mean != 26 && scansAtFailure == 0) {
                scansAtFailure = e.scanCount();
                device.sim->pixelSetup()->script.refuseStart = -1024;
                if (abort)
                    e.abort();
            }
        };
        const bool ended = runToEnd(engine, watch, 60000);
        device.sim->pixelSetup()->script.refuseStart = 0;
        ASSERT_TRUE(ended);
        ASSERT_GT(scansAtFailure.load(), 0u) << "the interpolated scan never began";
        EXPECT_EQ(engine.scanCount(), scansAtFailure.load());
        EXPECT_EQ(engine.succeededRun(), abort);
        if (!abort) {
            EXPECT_EQ(engine.lastErrorText(), "Threshold scan failed");
        }
    }
}

// While the window's run goes on, the device's job board says "Equalization" with the run's
// progress in whole percent (what the device window's status bar shows), and the table's
// progress is whole too; the run's end takes the job off.
TEST(EqMpx3Form, RunIsReportedAsTheDevicesJob)
{
    simhw::Mpx3ThresholdModel model;
    Mpx3ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqMpx3Form w(nullptr, core(), device.dev, nullptr);
    EqMpx3Params p = quick();
    p.loops = 1;
    p.spacing = 1;
    w.setParamsToGui(p);
    const QString key = devicejobs::keyOf(device.dev);
    QStringList seen;
    QObject watcher;
    devicejobs::watch(&watcher, key, [&] {
        const devicejobs::Job job = devicejobs::current(key);
        seen << (job.running() ? devicejobs::describe(job) : QString("ended"));
    });
    w.form()->btStart->click();
    ASSERT_TRUE(w.running());
    ASSERT_TRUE(waitUntil([&] { return !w.running(); }, 240000));
    spin(50);
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last(), "ended");
    EXPECT_FALSE(devicejobs::current(key).running());
    for (const QString& text : seen.mid(0, seen.size() - 1))
        EXPECT_TRUE(QRegularExpression("^Equalization (100|[1-9]?[0-9]) %$").match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(QRegularExpression("^(100|[1-9]?[0-9]) %$").match(w.form()->tblInfo->item(2, 1)->text()).hasMatch())
        << text(w.form()->tblInfo->item(2, 1)->text());
    EXPECT_EQ(w.form()->pltDistrib->titleX, "Threshold (DAC)");
}

// The wheel over the window's spin boxes and lists ("Threshold level:", "Equalization target:",
// the ranges, "Equalize") leaves them as they are while they have no focus.
TEST(EqMpx3Form, WheelLeavesTheSettings)
{
    Mpx3ModelDevice device(1, simhw::Mpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    EqMpx3Form w(nullptr, core(), device.dev, nullptr);
    w.show();
    int tried = 0;
    const QStringList changed = wheeltest::controlsTheWheelChanges(&w, &tried);
    EXPECT_TRUE(changed.isEmpty()) << changed.join("; ").toStdString();
    EXPECT_GE(tried, 9);
}

// Every number a user types into the window says what it holds and in which unit: the
// threshold fields in DAC steps (the scans step the DACs), the time in seconds.
TEST(EqMpx3Form, EveryNumberFieldHasAToolTipAndAUnit)
{
    Mpx3ModelDevice device(1, simhw::Mpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    EqMpx3Form w(nullptr, core(), device.dev, nullptr);
    const struct {
        const char* name;
        const char* unit;
    } expected[] = {{"sbThlLevel", "counts"}, {"sbEqTarget", "DAC"}, {"sbLoops", "loops"},  {"sbTime", "s"},
                    {"sbAcqCount", "frames"}, {"sbSpacing", "px"},   {"sbFrom", "DAC"},      {"sbTo", "DAC"},
                    {"sbStep", "DAC"}};
    QStringList seen;
    for (QAbstractSpinBox* box : w.findChildren<QAbstractSpinBox*>()) {
        const QString name = box->objectName();
        seen << name;
        EXPECT_FALSE(box->toolTip().trimmed().isEmpty()) << name.toStdString();
        QString suffix;
        if (auto* spin = qobject_cast<QSpinBox*>(box))
            suffix = spin->suffix();
        else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(box))
            suffix = dspin->suffix();
        EXPECT_FALSE(suffix.trimmed().isEmpty()) << name.toStdString();
        for (const auto& e : expected)
            if (name == e.name)
                EXPECT_EQ(suffix.trimmed().toStdString(), e.unit) << name.toStdString();
    }
    for (const auto& e : expected)
        EXPECT_TRUE(seen.contains(e.name)) << e.name;
    // A value shown with its suffix still reads back as the number.
    w.form()->sbFrom->setValue(123);
    EXPECT_EQ(text(w.form()->sbFrom->text()), "123 DAC");
    EXPECT_EQ(w.getParamsFromGui().thlFrom, 123u);
}
