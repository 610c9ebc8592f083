// The Timepix2 equalization engine and window on simulated Timepix2 devices of the core whose
// pixels answer by the simulator's seeded threshold model: full runs on one and two chips,
// the operation mode and analogue masking a run sets and restores, failures that roll the
// configuration back, abort in the range search, progress, and the window's script tables,
// failure box and store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "boxscript.h"
#include "eqhost.h"
#include "eqtpx2.h"
#include "eqtpx2form.h"
#include "mpx2model.h"
#include "qisettings.h"
#include "ui_eqtpx2form.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

using namespace eqtest;
using PluginEqualization::EqTpx2;
using PluginEqualization::EqTpx2Form;
using PluginEqualization::EqTpx2Params;

namespace {

// Index of the threshold DAC as the device's DAC interface takes it; expectEqualized reads this
// DAC back for each chip.
constexpr int THL = 6;

std::string text(const QString& s) { return s.toStdString(); }

// What one run sends, recorded on the worker thread.
struct Tpx2Watch {
    // The engine is the context object of each connection, so only the direct connection type
    // makes a handler run on the emitting thread; a default connection could queue it to the
    // engine's own thread. The handlers hold a bare pointer to this watch, so the engine must have
    // stopped emitting by the time the watch is destroyed. The tests get this from runToEnd, which
    // waits for the engine to go idle.
    explicit Tpx2Watch(EqTpx2& engine)
    {
        QObject::connect(&engine, &EqTpx2::sigFinished, &engine, [this] { finished = true; }, Qt::DirectConnection);
        QObject::connect(
            &engine, &EqTpx2::sigProgress, &engine,
            [this](double p) {
                // Written on the worker thread. The tests read both vectors without taking the
                // lock, which is sound only after runToEnd has seen the worker go idle.
                std::lock_guard<std::mutex> hold(guard);
                progress.push_back(p);
            },
            Qt::DirectConnection);
        QObject::connect(
            &engine, &EqTpx2::sigDistribPoint, &engine,
            [this, &engine](int chip, int kind, int thl, int count) {
                // Kinds above 3 share the last slot, so kind 5 is counted in points[3] and the
                // index stays inside the array. The count goes up before onPoint is called, so a
                // point on which a test aborts is already included.
                ++points[std::min(kind, 3)];
                // Runs inside the emit, so the worker stands still until the hook returns. A hook
                // can therefore look at the simulated chips between two steps or abort at an exact
                // point. Set it before the run starts, since it is read here without a lock.
                if (onPoint)
                    onPoint(engine, chip, kind, thl, count);
            },
            Qt::DirectConnection);
        QObject::connect(
            &engine, &EqTpx2::sigOperationChanged, &engine,
            [this](QString stage, bool) {
                std::lock_guard<std::mutex> hold(guard);
                stages.push_back(stage.toStdString());
            },
            Qt::DirectConnection);
    }
    // Polled by the test thread while the worker sets it, hence atomic.
    std::atomic<bool> finished{false};
    std::atomic<int> points[4] = {};
    std::mutex guard;
    std::vector<double> progress;
    std::vector<std::string> stages;
    std::function<void(EqTpx2&, int, int, int, int)> onPoint;
};

// Parameters that keep a simulated run short: a small spacing, a threshold step of 2 and a very
// short frame. Tests start from these and change only what they examine.
EqTpx2Params quick()
{
    EqTpx2Params p;
    p.spacing = 2;
    p.thlStep = 2;
    p.acqTime = 0.0001;
    return p;
}

// True means that the run started, reported its end in time and went idle. It says nothing about
// success: a failed or aborted run returns true as well, so callers check succeededRun()
// separately.
bool runToEnd(EqTpx2& engine, Tpx2Watch& watch, int timeoutMs = 240000)
{
    // Cleared before the start, so that a watch used for a second run does not end the wait on the
    // first run's flag.
    watch.finished = false;
    if (!engine.start())
        return false;
    // The result is kept rather than returned at once, so that a timeout still reaches waitIdle
    // below.
    const bool ended = waitUntil([&] { return watch.finished.load(); }, timeoutMs);
    // The finished signal comes from the worker itself, so the flag can be set while that thread
    // is still winding up. waitIdle stands first in the condition because the other order would
    // skip it after a timeout.
    return engine.waitIdle(10000) && ended;
}

// Checks each chip by itself: the spread must shrink to less than a third of that at the AdjMin
// scan (12 before needs less than 4 after), the threshold DAC must follow from the chip's own mean
// and sigma, and the histogram must agree with the found flags.
void expectEqualized(EqTpx2& engine, Tpx2ModelDevice& device)
{
    for (uint32_t c = 0; c < device.dev->chipCount(); ++c) {
        SCOPED_TRACE("chip " + std::to_string(c));
        const double sigmaMin = engine.sigmas(EqTpx2::AdjMin).data[c];
        const double sigmaEq = engine.sigmas(EqTpx2::AdjEq).data[c];
        EXPECT_GT(sigmaMin, 3.0);
        EXPECT_LT(sigmaEq, sigmaMin / 3.0) << "min " << sigmaMin << " eq " << sigmaEq;
        const double mean = engine.means(EqTpx2::AdjEq).data[c];
        // The threshold is set seven sigmas below the equalized mean and cut to an integer, not
        // rounded: a mean of 1460.5 with a sigma of 2 gives 1446.5 and so 1446.
        EXPECT_EQ(device.dev->dacs()->dac(THL, int(c)), int(std::trunc(mean - 7 * sigmaEq)));
        // Nothing counted outside the chip's own bins, each pixel once.
        uint64_t counted = 0, found = 0;
        // Results of all chips lie in one array, chip after chip: bin b of chip 1 is at binCount()
        // + b, and its pixel k in the found array is at 65536 + k.
        for (uint32_t b = 0; b < engine.binCount(); ++b)
            counted += engine.histogram(EqTpx2::AdjEq).data[uint64_t(c) * engine.binCount() + b];
        for (uint32_t k = 0; k < 65536; ++k)
            found += engine.found(EqTpx2::AdjEq).data[uint64_t(c) * 65536 + k];
        EXPECT_EQ(counted, found);
    }
}

} // namespace

TEST(EqTpx2Engine, FullRunOneChipMasksOnlyWhenAsked)
{
    simhw::Tpx2ThresholdModel model;
    model.seed = 8;
    model.digitalFailures = 7;
    Tpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    const std::vector<uint32_t> dead = {17, 50000};
    // An offset this large puts the pixel's edge beyond any threshold the DAC can set, so no scan
    // step finds it.
    for (uint32_t p : dead)
        device.chipsSim->modelOffsets[p] = 1e9;
    // A known state ahead of both runs, which lets the last check of the loop tell that the run
    // put it back.
    ASSERT_EQ(device.dev->setAnalogMasking(false), 0);
    // Both passes use the same device, so the second run starts from the configuration the first
    // one left behind.
    for (bool maskNotFound : {false, true}) {
        SCOPED_TRACE(maskNotFound ? "masking" : "no masking");
        EqTpx2 engine(device.dev);
        Tpx2Watch watch(engine);
        engine.params = quick();
        engine.params.maskNotFoundPixels = maskNotFound;
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
        expectEqualized(engine, device);
        EXPECT_EQ(watch.stages.front(), "Digital Test");
        EXPECT_NE(std::find(watch.stages.begin(), watch.stages.end(), "Find range"), watch.stages.end());
        zv::IMpxPixCfg* cfg = device.dev->pixCfg();
        for (uint32_t p : dead) {
            EXPECT_FALSE(engine.found(EqTpx2::AdjEq).data[p]);
            EXPECT_EQ(cfg->isMasked(p), maskNotFound) << p;
        }
        if (maskNotFound) {
            // Each masked pixel once; the digital test's failures are not found either.
            EXPECT_EQ(engine.maskedPixels(), uint32_t(cfg->maskedCount()));
            // At least 2 + 7 = 9 pixels. The sum takes the dead pixels and the digital test's
            // failures as separate groups, which matters when the seed or the dead pixels are
            // changed.
            EXPECT_GE(engine.maskedPixels(), dead.size() + model.digitalFailures);
            EXPECT_LT(engine.maskedPixels(), 200u);
        } else {
            // The digital test's masks stay through the range search.
            EXPECT_EQ(cfg->maskedCount(), model.digitalFailures);
        }
        // Progress ends at 100 through the forced reports at every sub-task end.
        ASSERT_FALSE(watch.progress.empty());
        EXPECT_NEAR(watch.progress.back(), 100.0, 1e-9);
        // The counting mode, and the analogue masking from before the run.
        EXPECT_EQ(device.chipsSim->lastOpm(), 7);
        EXPECT_FALSE(device.dev->isAnalogMasking());
    }
}

TEST(EqTpx2Engine, FullRunTwoChipsWithDifferentRangesInItotMode)
{
    simhw::Tpx2ThresholdModel model;
    model.seed = 2;
    // The bases lie 60 apart, and the means must later differ by more than 30. One range or one
    // mean used for both chips would fail that check.
    model.chipBase = {1500.0, 1560.0};
    // The two counts lie on either side of the threshold count of 20 set below: 2 never reaches
    // it, 50 does.
    model.noiseCount = 2;
    model.itotCount = 50;
    Tpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    EqTpx2 engine(device.dev);
    Tpx2Watch watch(engine);
    engine.params = quick();
    // Only the iToT mode's counts reach the threshold count.
    engine.params.eqType = 1;
    engine.params.thCount = 20;
    engine.params.fineTuningEnabled = true;
    engine.params.fineTuningLoops = 1;
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    // The iToT type leaves operation mode 11 on the chips, where the run with the default type
    // leaves 7.
    EXPECT_EQ(device.chipsSim->lastOpm(), 11);
    expectEqualized(engine, device);
    EXPECT_GT(engine.means(EqTpx2::AdjEq).data[1], engine.means(EqTpx2::AdjEq).data[0] + 30);
    // The percentage still ends at 100 with the extra fine tuning stage, so that stage has to be
    // part of the total.
    EXPECT_NEAR(watch.progress.back(), 100.0, 1e-9);
    EXPECT_NE(std::find(watch.stages.begin(), watch.stages.end(), "Fine tuning"), watch.stages.end());
}

TEST(EqTpx2Engine, AChipNearTheDacTopSitsOutTheStepsPastIt)
{
    // Chip 1's noise lies at the top of the threshold DAC, so its range is shorter than chip
    // 0's, and the widest range would take it past the DAC's maximum.
    simhw::Tpx2ThresholdModel model;
    model.seed = 9;
    model.chipBase = {1500.0, 3372.0};
    Tpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    EqTpx2 engine(device.dev);
    Tpx2Watch watch(engine);
    engine.params = quick();
    // Counted on the worker thread and read by the test after the run.
    std::atomic<int> pastTop{0};
    watch.onPoint = [&](EqTpx2& e, int, int, int thl, int) {
        // The cast also catches a negative threshold, which becomes a very large unsigned value
        // and counts as past the top.
        if (uint32_t(thl) >= e.binCount())
            ++pastTop;
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    // There is one bin per DAC value starting at 0, so the last bin is the DAC's maximum.
    const uint32_t top = engine.binCount() - 1;
    // Makes sure that the case really arises. If chip 1 starts 150 below the top and chip 0's
    // range is 200 wide, stepping both chips over the full width would take chip 1 to 50 past the
    // top. The sum is made in 64 bits so that it cannot wrap.
    ASSERT_GT(uint64_t(engine.rangeFrom().data[1]) + (engine.rangeTo().data[0] - engine.rangeFrom().data[0]), top);
    EXPECT_EQ(pastTop.load(), 0);
    for (uint32_t c = 0; c < 2; ++c)
        for (int t : {EqTpx2::AdjMin, EqTpx2::AdjMax, EqTpx2::AdjEq}) {
            uint64_t counted = 0, found = 0;
            for (uint32_t b = 0; b < engine.binCount(); ++b)
                counted += engine.histogram(t).data[uint64_t(c) * engine.binCount() + b];
            for (uint32_t k = 0; k < 65536; ++k)
                found += engine.found(t).data[uint64_t(c) * 65536 + k];
            EXPECT_EQ(counted, found) << "chip " << c << " type " << t;
        }
    EXPECT_LE(device.chipsSim->modelThreshold(1), double(top));
}

TEST(EqTpx2Engine, AnalogMaskingOffGivesMaskedPixelsRandomValues)
{
    Tpx2ModelDevice device(1, simhw::Tpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    // The opposite of what the run's parameters ask for, so that both the change during the run
    // and the return afterwards can be seen.
    ASSERT_EQ(device.dev->setAnalogMasking(true), 0);
    EqTpx2 engine(device.dev);
    Tpx2Watch watch(engine);
    engine.params = quick();
    engine.params.analogMasking = false;
    // A short manual range is enough, as this test looks at the pixel configuration and not at the
    // quality of the result.
    engine.params.autoRange = false;
    engine.params.thlFrom = 1430;
    engine.params.thlTo = 1440;
    std::set<int> maskedValues;
    std::atomic<bool> taken{false};
    // Starts as true, so the check for false passes only if the snapshot was really taken during
    // the run.
    bool analogDuringRun = true;
    // A snapshot of what the chips hold during the first pass (AdjMax, every pixel at 31).
    watch.onPoint = [&](EqTpx2&, int, int kind, int, int) {
        // Only the first AdjMax point takes the snapshot; later ones return here, so the values
        // come from a single configuration.
        if (kind != EqTpx2::AdjMax || taken)
            return;
        taken = true;
        analogDuringRun = device.chipsSim->lastAnalogMasking();
        const std::vector<uint8_t>& bytes = device.chipsSim->pixelCfg;
        // Bit 0 of a pixel's byte is the mask and bits 2 to 6 hold its adjustment code: 0x2d has
        // bit 0 set and gives 0x2d >> 2 = 11.
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] & 1)
                maskedValues.insert((bytes[i] >> 2) & 0x1f);
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(analogDuringRun);
    // More than 20 different codes among the masked pixels rule out one common value. The set is
    // ordered, so its last element is the largest; it must stay below 31, the code of the pixels
    // being measured in this pass.
    EXPECT_GT(maskedValues.size(), 20u);
    EXPECT_LE(*maskedValues.rbegin(), 30);
    // Back as it was before the run.
    EXPECT_TRUE(device.dev->isAnalogMasking());
    EXPECT_TRUE(device.chipsSim->lastAnalogMasking());
}

TEST(EqTpx2Engine, FailuresRollBackAndAbortInTheRangeSearch)
{
    Tpx2ModelDevice device(1, simhw::Tpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    ASSERT_EQ(device.dev->setAnalogMasking(false), 0);
    // The reports field tells whether the run gets as far as announcing a stage: a bad step or
    // spacing is refused before that, while an attempt count of 0 only fails once the scan is
    // under way.
    struct Case {
        const char* name;
        std::function<void(EqTpx2Params&)> set;
        const char* error;
        bool reports;
    };
    const std::vector<Case> cases = {
        {"no attempt at a frame", [](auto& p) { p.acqCount = 0; }, "Threshold Scan failed", true},
        {"step 0", [](auto& p) { p.thlStep = 0; }, "Invalid threshold step 0.", false},
        {"spacing 0", [](auto& p) { p.spacing = 0; }, "Invalid spacing 0.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recognizable code in every pixel: an average of exactly 9.0 after the failure shows
        // that the configuration came back.
        own->setThlAll(9);
        EqTpx2 engine(device.dev);
        Tpx2Watch watch(engine);
        engine.params = quick();
        engine.params.autoRange = false;
        engine.params.thlFrom = 1430;
        engine.params.thlTo = 1510;
        c.set(engine.params);
        // A failing run must still report its end, otherwise this would time out.
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_FALSE(engine.wasAborted());
        EXPECT_EQ(engine.lastErrorText(), c.error);
        EXPECT_EQ(!watch.stages.empty(), c.reports);
        // The configuration from before the run, and its analogue masking.
        EXPECT_EQ(own->averageThl(), 9.0);
        EXPECT_FALSE(device.dev->isAnalogMasking());
    }
    {
        // Abort while the range search runs: the search still ends normally and the first
        // scan stops at its first step.
        EqTpx2 engine(device.dev);
        Tpx2Watch watch(engine);
        engine.params = quick();
        std::atomic<int> searchPoints{0};
        watch.onPoint = [&](EqTpx2& e, int, int kind, int, int) {
            // The counter is raised only when both earlier conditions hold, and comparing for
            // equality makes abort() run once, at the twentieth point of the search.
            if (kind == 0 && e.display().stageName == "Find range" && ++searchPoints == 20)
                e.abort();
        };
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_TRUE(engine.wasAborted());
        EXPECT_EQ(engine.lastErrorText(), "Threshold Scan failed");
        EXPECT_EQ(watch.points[EqTpx2::AdjMax].load(), 1);
        // Exactly 20 means that neither the rest of the search nor a later AdjMin scan reported
        // another point after the abort.
        EXPECT_EQ(watch.points[EqTpx2::AdjMin].load(), 20);
        EXPECT_EQ(own->averageThl(), 9.0);
    }
    own->setThlAll(0);
}

TEST(EqTpx2Form, NewWindowScriptsAndTheStore)
{
    Tpx2ModelDevice device(2, simhw::Tpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    const std::string path = configsDir() + "/tpx2form_store.ini";
    // A file left by an earlier run would supply its own values and hide whether this window saved
    // the keys.
    std::remove(path.c_str());
    zv::ISettings* store = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    QISettings holder(store, true);
    {
        EqTpx2Form w(nullptr, core(), device.dev, &holder);
        Ui_EqTpx2Form* ui = w.form();
        // The engine's defaults, not the form's own values; nothing runs.
        EXPECT_EQ(ui->sbLoops->value(), 0);
        EXPECT_EQ(ui->sbBias->value(), 100);
        EXPECT_EQ(ui->sbSpacing->value(), 3);
        EXPECT_EQ(ui->sbFrom->value(), 200);
        EXPECT_EQ(ui->sbStep->value(), 5);
        EXPECT_DOUBLE_EQ(ui->sbTime->value(), 0.05);
        EXPECT_TRUE(ui->chbAutorange->isChecked());
        EXPECT_FALSE(ui->btAbort->isEnabled());
        EXPECT_FALSE(w.intfIsRunning());
        EXPECT_EQ(text(w.windowTitle()), "Equalization (" + device.dev->fullName() + ")");
        struct Param {
            const char* name;
            const char* value;
            std::function<bool()> holds;
        };
        // Each entry shows how script text is taken: a fraction for a whole-number field gives 0,
        // text that is no number gives 0, values outside a field's range are clamped (0 to 1, 99
        // to 15), and names are case-sensitive, so "spacing" leaves the 3 as it was.
        const Param params[] = {
            {"Bias", "50.5", [&] { return ui->sbBias->value() == 0; }},
            {"MaskStdDev", "0", [&] { return ui->sbMaskStdDev->value() == 1; }},
            {"Time", "abc", [&] { return ui->sbTime->value() == 0.0; }},
            {"EnableLoops", "1", [&] { return ui->chbFineTuningEnabled->isChecked(); }},
            {"LoopCount", "99", [&] { return ui->sbLoops->value() == 15; }},
            {"MaskNotFound", "1", [&] { return ui->chbMaskNotFound->isChecked(); }},
            {"AnalogMasking", "0", [&] { return !ui->chbAnalogMasking->isChecked(); }},
            {"spacing", "7", [&] { return ui->sbSpacing->value() == 3; }},
            {"Count", "4", [&] { return ui->sbCount->value() == 4; }},
        };
        for (const Param& p : params) {
            w.intfSetParameter(p.name, p.value);
            EXPECT_TRUE(p.holds()) << p.name << " " << p.value;
        }
        // With two chips the valid indexes are 0 and 1. Index 2, a malformed name and an unknown
        // name give an empty text, whereas a valid index gives "0" before any run.
        EXPECT_EQ(text(w.intfGetResult("MeanEq[2]")), "");
        EXPECT_EQ(text(w.intfGetResult("MeanEq[1]")), "0");
        EXPECT_EQ(text(w.intfGetResult("Masked]")), "");
        EXPECT_EQ(text(w.intfGetResult("Bogus")), "");
    }
    // Saved when the window went.
    const char* keys[] = {"AcqCount", "AcqTime", "AutoRange", "Bias", "EqType", "FineTuningEnabled", "AnalogMasking",
                          "FineTuningLoops", "ThCount", "ThlFrom", "ThlTo", "ThlStep", "MaskStdDev",
                          "MaskStdDevPixels", "Spacing", "MaskFoundPixels", "MaskFoundPixelsCount",
                          "MaskNotFoundPixels", "ResetPixCfg"};
    for (const char* key : keys)
        EXPECT_TRUE(store->itemExists("Equalization", key)) << key;
    // The store holds the clamped 15 and not the 99 that the script passed.
    EXPECT_EQ(store->getInt("Equalization", "FineTuningLoops", -1), 15);
    EXPECT_EQ(store->getInt("Equalization", "AcqCount", -1), 4);
    EXPECT_FALSE(store->getBool("Equalization", "AnalogMasking", true));
    // Hostile values: negative counts read as 0, a step of 0 is shown and refused at the start.
    store->setInt("Equalization", "AcqCount", -3);
    store->setInt("Equalization", "ThlStep", 0);
    store->setString("Equalization", "AcqTime", "nan");
    EqTpx2Form w(nullptr, core(), device.dev, &holder);
    // The second window reads the changed store: -3 becomes 0, and a time that is not a number
    // falls back to the default of 0.05.
    EXPECT_EQ(w.form()->sbCount->value(), 0);
    EXPECT_EQ(w.form()->sbStep->value(), 0);
    EXPECT_DOUBLE_EQ(w.form()->sbTime->value(), 0.05);
    // In place before the start, since the failure box can appear at any moment after it.
    BoxScript box;
    w.intfStart();
    EXPECT_EQ(box.wait(20000), "Equalization failed: Invalid threshold step 0.");
    EXPECT_EQ(box.title, "Error");
    EXPECT_FALSE(w.intfIsRunning());
}

TEST(EqTpx2Form, RunShowsChipZeroAndAnswersPerChip)
{
    simhw::Tpx2ThresholdModel model;
    model.chipBase = {1500.0, 1570.0};
    Tpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    // Without a settings object the window works from the engine's defaults, so the script calls
    // below set whatever has to differ.
    EqTpx2Form w(nullptr, core(), device.dev, nullptr);
    w.intfSetParameter("Spacing", "2");
    w.intfSetParameter("Step", "2");
    w.intfSetParameter("Time", "0.0001");
    w.intfStart();
    ASSERT_TRUE(w.intfIsRunning());
    // A second start while it runs changes nothing; Verify does nothing.
    w.intfStart();
    w.form()->btVerify->click();
    ASSERT_TRUE(waitUntil([&] { return !w.intfIsRunning(); }, 240000));
    // Gives events still pending after the run the chance to open a box, so that the next check
    // means something.
    spin(50);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EqTpx2* engine = w.engine();
    ASSERT_TRUE(engine->succeededRun()) << engine->lastErrorText();
    const double mean0 = engine->means(EqTpx2::AdjEq).data[0];
    const double mean1 = engine->means(EqTpx2::AdjEq).data[1];
    // A name without an index answers for chip 0. Values are given with six significant digits, so
    // 1460.1234 reads 1460.12, and the expected text has to be formatted the same way.
    EXPECT_EQ(text(w.intfGetResult("MeanEq")), text(QString::number(mean0, 'g', 6)));
    EXPECT_EQ(text(w.intfGetResult("MeanEq[1]")), text(QString::number(mean1, 'g', 6)));
    auto cell = [&](int row) { return text(w.form()->tblInfo->item(row, 1)->text()); };
    EXPECT_EQ(cell(13), text(QString::number(mean0, 'g', 6)));
    EXPECT_EQ(cell(5), "3/4");
    // Rows 9-14 show chip 0 whatever chip is chosen; the plot shows the chosen one.
    w.onChipButtonChange(1);
    EXPECT_EQ(cell(13), text(QString::number(mean0, 'g', 6)));
    // Plot layers are indexed by chip, and choosing a chip hides the layer of the other one.
    EXPECT_TRUE(w.form()->pltDistrib->layers[1]->visible);
    EXPECT_FALSE(w.form()->pltDistrib->layers[0]->visible);
}
