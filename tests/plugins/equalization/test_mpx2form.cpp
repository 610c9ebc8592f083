// The Medipix2/Timepix equalization window made directly on simulated Timepix devices of the
// core whose pixels answer by the simulator's threshold model: a new window, runs started
// from the script operations, the script parameter and result tables, the failure box,
// Abort and Rollback, and the controls kept in the device's store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "boxscript.h"
#include "eqhost.h"
#include "eqmpx2form.h"
#include "mpx2model.h"
#include "qisettings.h"
#include "ui_eqmpx2form.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

using namespace eqtest;
using PluginEqualization::EqMpx2;
using PluginEqualization::EqMpx2Form;

namespace {

std::string text(const QString& s) { return s.toStdString(); }

// Column 1 holds the values, column 0 their captions. QTableWidget::item() gives null for a cell
// that was never filled, so row must be one the window has filled.
std::string cell(EqMpx2Form& w, int row) { return text(w.form()->tblInfo->item(row, 1)->text()); }

// A store of its own for one test.
struct Store {
    // Deletes a file left by an earlier run before the store is made on that path, so the test
    // starts from an empty store. Windows get the bare holder pointer, so a Store has to be
    // declared before them and outlive them.
    explicit Store(const char* name)
    {
        path = configsDir() + "/" + name + ".ini";
        std::remove(path.c_str());
        store = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
        holder = std::make_unique<QISettings>(store, true);
    }
    std::string path;
    zv::ISettings* store = nullptr;
    std::unique_ptr<QISettings> holder;
};

// Sets the controls by their script names to small values that keep a run short. The FBK
// optimization and the automatic range are not touched: they stay as the window had them, and a
// test that wants them off says so itself.
void quickControls(EqMpx2Form& w, bool thAdj)
{
    w.intfSetParameter("Spacing", "2");
    w.intfSetParameter("Step", "2");
    w.intfSetParameter("Time", "0.0001");
    w.intfSetParameter("ThlAdjust", thAdj ? "1" : "0");
    w.intfSetParameter("ThaCount", "2");
    w.intfSetParameter("ThaTime", "0.001");
    w.intfSetParameter("ThaRepeat", "3");
}

// Starts a run and waits for its end. True means only that the run is over, whether it succeeded,
// failed or was aborted, so the caller still has to ask the engine. False means that it never
// started or outlasted timeoutMs.
bool runWindow(EqMpx2Form& w, int timeoutMs = 120000)
{
    w.intfStart();
    // Without this check a start that was refused would pass as a finished run, because the wait
    // below is satisfied as soon as nothing is running.
    if (!w.intfIsRunning())
        return false;
    return waitUntil([&] { return !w.intfIsRunning(); }, timeoutMs);
}

} // namespace

TEST(EqMpx2Form, NewWindowRunsNothingAndAnswersScripts)
{
    Mpx2ModelDevice device(1, simhw::Mpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    EqMpx2Form w(nullptr, core(), device.dev, nullptr);
    Ui_EqMpx2Form* ui = w.form();
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(text(w.windowTitle()), "Equalization (" + device.dev->fullName() + ")");
    EXPECT_FALSE(ui->btAbort->isEnabled());
    EXPECT_TRUE(ui->btStart->isEnabled());
    EXPECT_FALSE(w.intfIsRunning());
    ASSERT_EQ(ui->tblInfo->rowCount(), 14);
    EXPECT_EQ(text(ui->tblInfo->item(13, 0)->text()), "Optim distance:");
    EXPECT_EQ(cell(w, 0), "-");
    // The engine's defaults in the controls.
    EXPECT_EQ(ui->sbThCount->value(), 5000);
    EXPECT_DOUBLE_EQ(ui->sbTime->value(), 0.001);
    EXPECT_EQ(ui->sbFrom->value(), 670);
    EXPECT_EQ(ui->sbTo->value(), 1000);
    EXPECT_EQ(ui->cmbTpxMode->currentIndex(), 1);
    EXPECT_TRUE(ui->gbFBK->isChecked());
    EXPECT_TRUE(ui->gbThAdj->isChecked());
    EXPECT_FALSE(ui->sbCount->isEnabled());
    // Statistics before any run read 0; names outside the table and chips outside the device
    // read nothing.
    struct Result {
        const char* name;
        const char* value;
    };
    // Names are matched with their case, so "meaneq" finds nothing. An index picks a chip: on this
    // one-chip device "MeanEq[1]" and "MeanEq[-1]" are empty. "Masked[3]" still reads 0, since the
    // masked count belongs to the whole run and its index is not held against the chips.
    const Result results[] = {{"Masked", "0"},  {"MeanEq", "0"},    {"StdDevMin", "0"}, {"Masked[3]", "0"},
                              {"MeanMax[0]", "0"}, {"MeanEq[1]", ""}, {"MeanEq[-1]", ""}, {"Bogus", ""},
                              {"meaneq", ""}, {"MeanEq[", ""}, {"", ""}};
    for (const Result& r : results)
        EXPECT_EQ(text(w.intfGetResult(r.name)), r.value) << r.name;
    EXPECT_EQ(text(w.intfGetResult(nullptr)), "");

    // Parameters by script name: unreadable values are 0 and the controls bound them.
    struct Param {
        const char* name;
        const char* value;
        std::function<bool()> holds;
    };
    // The rows run in order on one window and build on each other: "spacing" in lower case is
    // unknown, so the 7 of the row before must survive. "12abc" is not read as 12 but as 0, which
    // the control lifts to its minimum 1. 99999999999 does not fit 32 bits and also ends as 1, not
    // at the maximum, whereas 5000 for From is readable and is cut to 1024.
    const Param params[] = {
        {"FbkOptimization", "0", [&] { return !ui->gbFBK->isChecked(); }},
        {"ThlAdjust", "0", [&] { return !ui->gbThAdj->isChecked(); }},
        {"Time", "x", [&] { return ui->sbTime->value() == 0.000001; }},
        {"ThaTime", "2.5", [&] { return ui->sbThaAcqTime->value() == 2.5; }},
        {"ThCount", "12abc", [&] { return ui->sbThCount->value() == 1; }},
        {"ThCount", "99999999999", [&] { return ui->sbThCount->value() == 1; }},
        {"Spacing", "7", [&] { return ui->sbSpacing->value() == 7; }},
        {"spacing", "3", [&] { return ui->sbSpacing->value() == 7; }},
        {"From", "5000", [&] { return ui->sbFrom->value() == 1024; }},
        {"TimepixMode", "0", [&] { return ui->cmbTpxMode->currentIndex() == 0; }},
        {"AutoRange", "2", [&] { return ui->chbAutorange->isChecked(); }},
        {"ResetPixCfg", "0", [&] { return !ui->chbResetPixCfg->isChecked(); }},
        {"Fbk2", "170", [&] { return ui->sbFBK2->value() == 170; }},
        {"ThaDecThl", "0", [&] { return ui->sbThaDecThl->value() == 1; }},
        {"Bogus", "1", [&] { return true; }},
    };
    for (const Param& p : params) {
        w.intfSetParameter(p.name, p.value);
        EXPECT_TRUE(p.holds()) << p.name << " " << p.value;
    }
    // Nothing is checked afterwards: the call with null name and value only has to return.
    w.intfSetParameter(nullptr, nullptr);
}

TEST(EqMpx2Form, RunOnTwoChipsShowsEachChip)
{
    simhw::Mpx2ThresholdModel model;
    model.seed = 12;
    // The chips' bases lie 45 apart, which leaves room for the check below that the equalized
    // means still differ by more than 20.
    model.chipBase = {700.0, 745.0};
    Mpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    EqMpx2Form w(nullptr, core(), device.dev, nullptr);
    quickControls(w, false);
    // Without the FBK optimization the chips keep their own noise levels.
    w.intfSetParameter("FbkOptimization", "0");
    ASSERT_TRUE(runWindow(w));
    EqMpx2* engine = w.engine();
    ASSERT_TRUE(engine->succeededRun()) << engine->lastErrorText();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(w.form()->btAbort->isEnabled());
    EXPECT_TRUE(w.form()->btStart->isEnabled());
    const double mean0 = engine->means(EqMpx2::AdjEq).data[0];
    const double mean1 = engine->means(EqMpx2::AdjEq).data[1];
    EXPECT_GT(mean1, mean0 + 20);
    // Means are shown as whole numbers with the fraction cut off, not rounded: 712.9 would read
    // "712". Sigmas keep six significant digits. An index that is no number, as in "MeanEq[x]",
    // falls back to chip 0, while a readable one past the last chip gives an empty text.
    EXPECT_EQ(text(w.intfGetResult("MeanEq")), std::to_string(uint32_t(mean0)));
    EXPECT_EQ(text(w.intfGetResult("MeanEq[1]")), std::to_string(uint32_t(mean1)));
    EXPECT_EQ(text(w.intfGetResult("MeanEq[x]")), std::to_string(uint32_t(mean0)));
    EXPECT_EQ(text(w.intfGetResult("MeanEq[2]")), "");
    EXPECT_EQ(text(w.intfGetResult("StdDevEq[1]")),
              text(QString::number(engine->sigmas(EqMpx2::AdjEq).data[1], 'g', 6)));
    EXPECT_EQ(text(w.intfGetResult("Masked[3]")), std::to_string(engine->maskedPixels()));
    // The table: run-wide rows, then chip 0's statistics.
    EXPECT_EQ(cell(w, 0), "Equalization");
    EXPECT_EQ(cell(w, 1), "100 %");
    EXPECT_EQ(cell(w, 5), "3/4");
    EXPECT_EQ(cell(w, 11), std::to_string(uint32_t(mean0)));
    const std::string masked = cell(w, 6);
    // Another chip: its statistics and its plot layer; the run-wide rows stay.
    QPlot* plot = w.form()->pltDistrib;
    // One layer for each chip, in chip order. Both are filled by the run and switching chips only
    // changes which one is visible, so the hidden layer must already have its lines.
    ASSERT_EQ(plot->layers.size(), 2);
    EXPECT_TRUE(plot->layers[0]->visible);
    EXPECT_FALSE(plot->layers[1]->visible);
    EXPECT_FALSE(plot->layers[1]->lines.isEmpty());
    w.onChipButtonChange(1);
    EXPECT_EQ(cell(w, 11), std::to_string(uint32_t(mean1)));
    EXPECT_EQ(cell(w, 6), masked);
    EXPECT_EQ(cell(w, 0), "Equalization");
    EXPECT_FALSE(plot->layers[0]->visible);
    EXPECT_TRUE(plot->layers[1]->visible);
    // The plot's lines go to a file.
    const std::string path = configsDir() + "/mpx2plot.txt";
    w.intfSaveDistribToFile(path.c_str());
    FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr);
    if (file)
        std::fclose(file);
}

TEST(EqMpx2Form, FailedRunsShowTheBoxAndAbortShowsNone)
{
    simhw::Mpx2ThresholdModel model;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqMpx2Form w(nullptr, core(), device.dev, nullptr);
    quickControls(w, false);
    {
        // Made before the start, so that it is in place when the failure box comes. Its wait()
        // hands back the text of the box, and the block ends it before the next one is made.
        BoxScript box;
        // The control itself accepts 0. It is the engine that refuses the value, and the window
        // turns that into the box.
        w.intfSetParameter("Spacing", "0");
        w.intfStart();
        EXPECT_EQ(box.wait(20000), "Equalization failed: Invalid spacing 0.");
        EXPECT_EQ(box.title, "Equalization Failed");
        EXPECT_FALSE(w.intfIsRunning());
        EXPECT_TRUE(w.form()->btStart->isEnabled());
    }
    {
        BoxScript box;
        // Spacing is made valid again first, otherwise the run would fail on it and never get to
        // the threshold step.
        w.intfSetParameter("Spacing", "2");
        w.intfSetParameter("Step", "0");
        w.form()->btVerify->click();
        EXPECT_EQ(box.wait(20000), "Equalization failed: Invalid threshold step 0.");
    }
    // Abort: no box, and the state of the run stays until Rollback.
    w.intfSetParameter("Step", "2");
    w.intfSetParameter("FbkOptimization", "0");
    w.intfSetParameter("AutoRange", "0");
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    // A uniform 9 serves as a mark: the average is then exactly 9.0, so one number tells whether
    // the run has changed the thresholds and, later, whether Rollback has brought them back.
    own->setThlAll(9);
    w.intfStart();
    ASSERT_TRUE(w.intfIsRunning());
    // Start and Verify while it runs change nothing.
    w.intfStart();
    w.form()->btVerify->click();
    // Aborting only in this stage makes sure that the run has already altered the pixel
    // configuration. An abort straight after the start could leave the 9s in place and Rollback
    // would have nothing to show.
    ASSERT_TRUE(waitUntil([&] { return w.engine()->display().stageName == "Equalization"; }, 30000));
    w.intfAbort();
    ASSERT_TRUE(waitUntil([&] { return !w.intfIsRunning(); }, 30000));
    // Gives a box that comes late the time to appear before its absence is checked.
    spin(100);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(w.engine()->wasAborted());
    EXPECT_NE(own->averageThl(), 9.0);
    w.form()->btRollback->click();
    EXPECT_EQ(own->averageThl(), 9.0);
    own->setThlAll(0);
}

TEST(EqMpx2Form, ControlsPersistInTheStore)
{
    Mpx2ModelDevice device(1, simhw::Mpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    Store s("mpx2form_store");
    ASSERT_NE(s.store, nullptr);
    {
        // The block ends the window's life before the store is looked at. Nothing here asks for a
        // save, so the values have to be in the store by the time the window is gone.
        EqMpx2Form w(nullptr, core(), device.dev, s.holder.get());
        w.intfSetParameter("ThCount", "321");
        w.intfSetParameter("Time", "0.25");
        w.intfSetParameter("FbkOptimization", "0");
        w.intfSetParameter("TimepixMode", "0");
        w.intfSetParameter("ThaRepeat", "9");
        w.form()->cmbEqType->setCurrentIndex(1);
        w.form()->chbDigitalTest->setChecked(false);
    }
    // The engine's own settings and the window's controls go to two sections, "Settings" and
    // "EqSettings", so each list is looked up in its own.
    const char* engineKeys[] = {"MaskFoundPixels", "FindRangeFrom", "FindRangeTo", "MaskFoundPixelsCount", "RepeatAcq"};
    for (const char* key : engineKeys)
        EXPECT_TRUE(s.store->itemExists("Settings", key)) << key;
    const char* paramKeys[] = {"EqType", "EqThlThh", "ThCount", "AcqTime", "Count", "Spacing", "AutoRange",
                               "ThlFrom", "ThlTo", "ThlStep", "TotMode", "FbkOptim", "FbkFrom", "FbkTo",
                               "FbkTarget", "ThAdjEnabled", "ThAdjCount", "ThAdjTime", "ThAdjPixelCount",
                               "ThAdjRepeatCount", "ThAdjDecThl", "ThlCoarseEnabled", "ThlCoarse", "ResetPixCfg",
                               "DoDigitalTest"};
    for (const char* key : paramKeys)
        EXPECT_TRUE(s.store->itemExists("EqSettings", key)) << key;
    // Each default passed here differs from the expected value, so a missing key fails the check
    // instead of passing by chance. TotMode is the stored form of TimepixMode, and 0 is kept as
    // false.
    EXPECT_EQ(s.store->getInt("EqSettings", "ThCount", 0), 321);
    EXPECT_EQ(s.store->getDouble("EqSettings", "AcqTime", 0), 0.25);
    EXPECT_FALSE(s.store->getBool("EqSettings", "TotMode", true));
    EXPECT_EQ(s.store->getInt("EqSettings", "EqType", 0), 1);
    {
        EqMpx2Form w(nullptr, core(), device.dev, s.holder.get());
        EXPECT_EQ(w.form()->sbThCount->value(), 321);
        EXPECT_DOUBLE_EQ(w.form()->sbTime->value(), 0.25);
        EXPECT_FALSE(w.form()->gbFBK->isChecked());
        EXPECT_EQ(w.form()->cmbTpxMode->currentIndex(), 0);
        EXPECT_EQ(w.form()->sbThaRepeat->value(), 9);
        EXPECT_EQ(w.form()->cmbEqType->currentIndex(), 1);
        EXPECT_FALSE(w.form()->chbDigitalTest->isChecked());
    }
    // A hostile file: values the controls bound, a type index past the list, times that are
    // no numbers.
    s.store->setInt("EqSettings", "ThCount", -5);
    s.store->setInt("EqSettings", "Spacing", 100000);
    s.store->setInt("EqSettings", "EqType", 9);
    // Bounding alone would not do for these: comparisons with NaN are false, and infinity would
    // end at the control's maximum. The window is expected to drop both and show 0.001 and 0.1,
    // not the 0.25 stored earlier.
    s.store->setString("EqSettings", "AcqTime", "nan");
    s.store->setString("EqSettings", "ThAdjTime", "inf");
    EqMpx2Form w(nullptr, core(), device.dev, s.holder.get());
    EXPECT_EQ(w.form()->sbThCount->value(), 1000000);
    EXPECT_EQ(w.form()->sbSpacing->value(), 99);
    EXPECT_EQ(w.form()->cmbEqType->currentIndex(), 1);
    EXPECT_DOUBLE_EQ(w.form()->sbTime->value(), 0.001);
    EXPECT_DOUBLE_EQ(w.form()->sbThaAcqTime->value(), 0.1);
}

TEST(EqMpx2Form, ClosingDuringARunEndsItFirst)
{
    Mpx2ModelDevice device(1, simhw::Mpx2ThresholdModel{});
    ASSERT_TRUE(device.ok());
    // Held by pointer so that the test can destroy the window at a chosen moment. The device is
    // declared first and outlives it.
    auto w = std::make_unique<EqMpx2Form>(nullptr, core(), device.dev, nullptr);
    quickControls(*w, false);
    w->intfStart();
    ASSERT_TRUE(w->intfIsRunning());
    // The FBK optimization is on in a new window and quickControls leaves it so, which makes this
    // stage come. Waiting for it puts the destruction in the middle of the run's work.
    ASSERT_TRUE(waitUntil([&] { return w->engine()->display().stageName == "FBK Optimization"; }, 30000));
    w.reset();
    // The device is free again: the run ended and unlocked it.
    EXPECT_EQ(device.dev->lockDevice(), 0);
    device.dev->unlockDevice(false);
    // Lets events still queued from the run be handled now that the window is gone, so that one
    // reaching for the destroyed window would show up within this test.
    spin(50);
}
