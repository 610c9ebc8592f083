// The DAC scan tab and its test-pulse dialog on the core of the test program: the dialog's
// fields and limits per chip family and what OK and Cancel write back; the tab's start and
// abort, held lines, plot redraws, refusals shown in their box, the same-file question and
// the "DacScan" keys of the device's plug-in settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "eqhost.h"
#include "modalscript.h"
#include "qisettings.h"
#include "tabdacscan.h"
#include "tpstgdlg.h"
#include "ui_tabdacscan.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/ISettings.h"
#include "zv/containers.h"

using namespace eqtest;
using namespace PluginBiassweep;
using devhelmtest::ModalScript;
using devhelmtest::stepOn;

namespace {

// A store of its own per test, under a plug-in name no other test uses.
std::unique_ptr<QISettings> store(const std::string& name, zv::IDev* dev)
{
    zv::ISettings* s = core()->createPluginSettings(name.c_str(), dev, ZV_STGTYPE_INI);
    if (s)
        s->load();
    return std::make_unique<QISettings>(s, true);
}

std::unique_ptr<TabDacScan> makeTab(zv::IDev* dev, QISettings* settings)
{
    if (auto* timepix = dynamic_cast<zv::IDevMpx2*>(dev))
        timepix->setAfterSetDacDelay(0.0);
    auto tab = std::make_unique<TabDacScan>();
    tab->initialize(core(), dev, settings);
    return tab;
}

bool idle(Ui_TabDacScan* ui)
{
    return !ui->dbtnStartAbort->property("on").toBool() && ui->dbtnStartAbort->isEnabled();
}

// The labels of the dialog's fields, in row order.
QStringList labels(QDialog* dialog)
{
    QStringList texts;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

QString g3(double v) { return QString::asprintf("%.3g", v); }

void fastRange(Ui_TabDacScan* ui, int from, int to, int step)
{
    ui->dsbFrom->setValue(from);
    ui->dsbTo->setValue(to);
    ui->dsbStep->setValue(step);
    ui->dedTime->setText("0.001");
}

} // namespace

TEST(BiassweepTpDialog, FieldsLimitsAndWhatOkAndCancelWrite)
{
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2));
    auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(deviceOfType(ZV_DEVTYPE_MPX3));
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    ASSERT_TRUE(mpx2 && mpx3 && tpx3);
    GenTpParams tp;
    tp.type = ZV_DEVTYPE_MPX2;
    uint32_t maxCount = 0;
    double maxHeight = 0, maxPeriod = 0;
    mpx2->testPulseLimits(&maxCount, &maxHeight, &maxPeriod);
    {
        // OK without changes: the clamped height (0.5 V shows as 1.00) is written.
        QStringList seen;
        ModalScript script;
        script.then(stepOn<TpStgDlg>("read and accept", [&](TpStgDlg* d) {
            seen = labels(d);
            EXPECT_EQ(d->windowTitle(), "Test Pulse Settings");
            EXPECT_EQ(d->findChild<QDoubleSpinBox*>("sbHeight")->value(), 1.0);
            EXPECT_EQ(d->findChild<QSpinBox*>("sbCount")->maximum(), int(maxCount));
            EXPECT_NE(d->findChild<QCheckBox*>("chbManual"), nullptr);
            EXPECT_EQ(d->findChild<QCheckBox*>("chbManual")->text(), "Manual TP Bits");
            d->findChild<QDoubleSpinBox*>("sbPeriod")->setValue(2.5);
            d->form()->btbOkCancel->button(QDialogButtonBox::Ok)->click();
        }));
        TpStgDlg dialog;
        EXPECT_TRUE(dialog.showDialog(&tp, mpx2));
        EXPECT_EQ(seen, (QStringList{QString("Pulse count (1 - %1)").arg(maxCount),
                                     QString("Pulse period (1 - %1) [us]").arg(g3(maxPeriod * 1e6)),
                                     QString("Pulse height (1 - %1) [V]").arg(g3(maxHeight)), "Spacing"}));
        EXPECT_DOUBLE_EQ(tp.mpx2.height, 1.0);
        EXPECT_DOUBLE_EQ(tp.mpx2.period, 2.5e-6);
    }
    {
        // Shown again as 2.5; Cancel writes nothing, the spacing included.
        tp.spacing = 7;
        double shownPeriod = 0;
        ModalScript script;
        script.then(stepOn<TpStgDlg>("cancel", [&](TpStgDlg* d) {
            shownPeriod = d->findChild<QDoubleSpinBox*>("sbPeriod")->value();
            d->findChild<QSpinBox*>("sbSpacing")->setValue(9);
            d->findChild<QSpinBox*>("sbCount")->setValue(3);
            d->form()->btbOkCancel->button(QDialogButtonBox::Cancel)->click();
        }));
        TpStgDlg dialog;
        EXPECT_FALSE(dialog.showDialog(&tp, mpx2));
        EXPECT_DOUBLE_EQ(shownPeriod, 2.5);
        EXPECT_EQ(tp.spacing, 7u);
        EXPECT_EQ(tp.mpx2.count, 100u);
    }
    {
        uint32_t c3 = 0;
        double q1 = 0, q2 = 0, p3 = 0;
        mpx3->testPulseLimits(&c3, &q1, &q2, &p3);
        QStringList seen;
        ModalScript script;
        script.then(stepOn<TpStgDlg>("medipix3", [&](TpStgDlg* d) {
            seen = labels(d);
            d->form()->btbOkCancel->button(QDialogButtonBox::Ok)->click();
        }));
        TpStgDlg dialog;
        EXPECT_TRUE(dialog.showDialog(&tp, mpx3));
        EXPECT_EQ(seen, (QStringList{QString("Pulse count (1 - %1)").arg(c3),
                                     QString("Pulse period (1 - %1) [us]").arg(g3(p3 * 1e6)),
                                     QString("Pulse charge 1 (1 - %1) [V]").arg(g3(q1)),
                                     QString("Pulse charge 2 (1 - %1) [V]").arg(g3(q2)), "Spacing"}));
    }
    {
        unsigned c = 0, q = 0;
        double p = 0;
        uint8_t phase = 0;
        tpx3->testPulseLimits(&c, &p, &phase, &q);
        tp.tpx3.autoCtpr = false;
        QStringList seen;
        bool digital = false;
        ModalScript script;
        script.then(stepOn<TpStgDlg>("timepix3", [&](TpStgDlg* d) {
            seen = labels(d);
            digital = d->findChild<QCheckBox*>("chbDigital") != nullptr;
            d->form()->btbOkCancel->button(QDialogButtonBox::Ok)->click();
        }));
        TpStgDlg dialog;
        EXPECT_TRUE(dialog.showDialog(&tp, tpx3));
        EXPECT_EQ(seen, (QStringList{QString("Pulse count (1 - %1)").arg(c),
                                     QString("Pulse period (1 - %1) [us]").arg(g3(p * 1e6)),
                                     QString("Pulse Phase (0 - %1)").arg(phase), "Spacing",
                                     QString("Pulse Charge (0 - %1").arg(q)}));
        EXPECT_TRUE(digital);
        EXPECT_TRUE(tp.tpx3.autoCtpr);
    }
    {
        // No record for a Timepix2 device: nothing shown, nothing changed.
        ModalScript script; // any window would fail the test
        TpStgDlg dialog;
        tp.spacing = 5;
        EXPECT_FALSE(dialog.showDialog(&tp, deviceOfType(ZV_DEVTYPE_TPX2)));
        EXPECT_EQ(tp.spacing, 5u);
    }
    {
        // A limit of 0 pulses allows only 0.
        int lo = -1, hi = -1;
        ModalScript script;
        script.then(stepOn<TpStgDlg>("zero", [&](TpStgDlg* d) {
            auto* count = d->findChild<QSpinBox*>("sbCount");
            lo = count->minimum();
            hi = count->maximum();
            d->form()->btbOkCancel->button(QDialogButtonBox::Ok)->click();
        }));
        TpStgDlg dialog;
        zv::_Mpx2TpParams rec{100, 1e-6, 0.5, false};
        uint32_t spacing = 1;
        EXPECT_TRUE(dialog.getMpx2(&rec, 0, 1e-3, 2.0, &spacing));
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 0);
        EXPECT_EQ(rec.count, 0u);
    }
}

TEST(BiassweepDacTab, SettingsRoundTripAndClampedValues)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
    auto settings = store("bsweep_keys", dev);
    ASSERT_NE(settings->settings, nullptr);
    {
        auto tab = makeTab(dev, settings.get());
        Ui_TabDacScan* ui = tab->form();
        ui->dcmbDac->setCurrentIndex(3);
        ui->dsbFrom->setValue(11);
        ui->dsbTo->setValue(222);
        ui->dsbStep->setValue(3);
        ui->dsbCount->setValue(4);
        ui->dsbSpacing->setValue(2);
        ui->dedTime->setText("0.25");
        ui->dchbTestPulses->setChecked(true);
        ui->dchbIngoreMasked->setChecked(false);
        ui->dchbHoldLines->setChecked(true);
        ui->dchbDifferential->setChecked(true);
        ui->dedOutput->setText("/tmp/out.zmf");
        ui->dchbOutput->setChecked(true);
        ui->dcmbPlotType->setCurrentIndex(2);
        ui->dchbIntegral->setChecked(true);
    } // saved when it goes
    // An INI store writes only over an existing file.
    zv::String path;
    settings->settings->getFilePathStr(&path);
    std::ofstream(path.str(), std::ios::app).close();
    ASSERT_EQ(settings->settings->save(), 0);
    auto reread = store("bsweep_keys", dev);
    {
        auto tab = makeTab(dev, reread.get());
        const DacScanParams p = tab->paramsFromGui();
        EXPECT_EQ(p.dacIndex, 3);
        EXPECT_EQ(p.from, 11);
        EXPECT_EQ(p.to, 222);
        EXPECT_EQ(p.step, 3);
        EXPECT_EQ(p.count, 4);
        EXPECT_EQ(p.spacing, 2u);
        EXPECT_DOUBLE_EQ(p.time, 0.25);
        EXPECT_TRUE(p.testPulses);
        EXPECT_FALSE(p.ignoreMasked);
        EXPECT_TRUE(p.holdLines);
        EXPECT_TRUE(p.differential);
        EXPECT_TRUE(p.integral);
        EXPECT_EQ(p.outputFile, "/tmp/out.zmf");
        EXPECT_FALSE(p.saveFrames); // never restored
        EXPECT_EQ(tab->form()->dcmbPlotType->currentIndex(), 2);
        EXPECT_EQ(tab->dataType(), DacScan::Mean);
        // A time that is no number, spacing 0 and a downward range pass as they are meant.
        tab->form()->dedTime->setText("abc");
        tab->form()->dsbSpacing->setValue(0);
        EXPECT_DOUBLE_EQ(tab->paramsFromGui().time, 0.1);
        EXPECT_EQ(tab->paramsFromGui().spacing, 0u);
    }
    // Values outside the boxes' ranges are clamped, unknown indexes fall back to the first.
    zv::ISettings* s = reread->settings;
    s->setInt("DacScan", "DacIndex", 500);
    s->setInt("DacScan", "From", 99999);
    s->setInt("DacScan", "Step", 0);
    s->setInt("DacScan", "PlotType", 9);
    s->setInt("DacScan", "Spacing", -4);
    {
        auto tab = makeTab(dev, reread.get());
        const DacScanParams p = tab->paramsFromGui();
        EXPECT_EQ(p.dacIndex, 0);
        EXPECT_EQ(p.from, 3000);
        EXPECT_EQ(p.step, 1);
        EXPECT_EQ(p.spacing, 0u);
        EXPECT_EQ(tab->form()->dcmbPlotType->currentIndex(), 0);
    }
    // A Timepix2 tab always starts at 235 to 3378.
    zv::IDev* tpx2 = deviceOfType(ZV_DEVTYPE_TPX2);
    auto t2 = store("bsweep_tpx2", tpx2);
    t2->settings->setInt("DacScan", "From", 5);
    t2->settings->setInt("DacScan", "To", 6);
    auto tab = makeTab(tpx2, t2.get());
    EXPECT_EQ(tab->form()->dsbFrom->value(), 235);
    EXPECT_EQ(tab->form()->dsbTo->value(), 3378);
}

TEST(BiassweepDacTab, SweepsHeldLinesRedrawsAndQuickAborts)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
    auto settings = store("bsweep_sweep", dev);
    auto tab = makeTab(dev, settings.get());
    Ui_TabDacScan* ui = tab->form();
    ASSERT_EQ(ui->dpltPlot->layers.size(), 2);
    auto* dacs = dynamic_cast<zv::IDevMpx*>(dev)->dacs();
    const std::vector<std::string> names = dacs->names();
    int thl = 0;
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "THL")
            thl = int(i);
    ui->dcmbDac->setCurrentIndex(thl);
    fastRange(ui, 0, 10, 2);
    QString status;
    QObject::connect(tab.get(), &TabDacScan::sigStatusBarProgress, [&](QString name, QString value, double) {
        status = name + "=" + value;
    });
    ui->dbtnStartAbort->click();
    EXPECT_EQ(ui->dbtnStartAbort->text(), "Abort");
    EXPECT_FALSE(ui->dsbFrom->isEnabled());
    EXPECT_TRUE(ui->dchbHoldLines->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    for (QPlotLayer* layer : ui->dpltPlot->layers) {
        ASSERT_EQ(layer->lines.size(), 1);
        EXPECT_EQ(layer->lines[0]->points.size(), 6u); // 0, 2, ..., 10
    }
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points[0].y, 65536.0);
    EXPECT_TRUE(status.startsWith("THL="));

    // Held: a second line on every layer; not held: one line again.
    ui->dchbHoldLines->setChecked(true);
    ui->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    EXPECT_EQ(ui->dpltPlot->layers[1]->lines.size(), 2);
    EXPECT_EQ(tab->engine()->lineCount(), 2u);

    // Redraws from the stored points: mean, inverted, differential (one point fewer).
    ui->dcmbPlotType->setCurrentIndex(2);
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[1]->points[0].y, 1.0);
    ui->dchbInvert->setChecked(true);
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points[0].y, -1.0);
    ui->dchbInvert->setChecked(false);
    ui->dchbDifferential->setChecked(true);
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points.size(), 5u);
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points[0].x, 1.0);
    ui->dchbDifferential->setChecked(false);
    ui->btClearLastLine->click();
    EXPECT_EQ(tab->engine()->lineCount(), 1u);
    EXPECT_TRUE(ui->dpltPlot->layers[0]->lines[1]->points.empty());

    // Switching the plot type while a sweep runs redraws what is stored so far.
    ui->dchbHoldLines->setChecked(false);
    ui->dcmbPlotType->setCurrentIndex(0);
    fastRange(ui, 0, 1000, 1);
    ui->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return ui->dpltPlot->layers[0]->lines[0]->points.size() >= 3; }));
    ui->dcmbPlotType->setCurrentIndex(2);
    ASSERT_FALSE(ui->dpltPlot->layers[0]->lines[0]->points.empty());
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points[0].y, 1.0);
    // Abort, then Start as soon as the button takes it again: until the end Start, Clear and
    // Clear last line are off; the Start pressed at the end is not dropped while the worker
    // is still leaving.
    ui->dbtnStartAbort->click();
    EXPECT_EQ(ui->dbtnStartAbort->text(), "Start");
    if (tab->engine()->activeWorkers() > 0) {
        EXPECT_FALSE(ui->dbtnStartAbort->isEnabled());
        EXPECT_FALSE(ui->dbtnClear->isEnabled());
        EXPECT_FALSE(ui->btClearLastLine->isEnabled());
    }
    // The Stop's abort goes aside; until it has left the device a Start is refused with a box,
    // which the next step of this test does not expect.
    ASSERT_TRUE(waitUntil([&] { return !tab->engine()->stopPending() && ui->dbtnStartAbort->isEnabled(); }));
    // A short sweep this time: its end is what the next steps wait for, however slowly the
    // machine runs it.
    fastRange(ui, 0, 10, 2);
    ui->dbtnStartAbort->click();
    EXPECT_TRUE(ui->dbtnStartAbort->property("on").toBool());
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    EXPECT_EQ(ui->dpltPlot->layers[0]->lines[0]->points.size(), 6u);
    // The end is reported from the worker, which leaves right after.
    EXPECT_TRUE(waitUntil([&] { return tab->engine()->activeWorkers() == 0; }));
    EXPECT_FALSE(dev->isDeviceLocked());
    ui->dbtnClear->click();
    EXPECT_EQ(tab->engine()->lineCount(), 0u);
    EXPECT_TRUE(ui->dpltPlot->layers[0]->lines.isEmpty());

    // Destroyed mid-sweep: aborted. A sweep far longer than the waits below (1001 frames of
    // 20 ms), so that its device comes free only through the abort. The tab waits a short
    // while for its worker; one slower than that (a loaded machine) is left to end on its own
    // after the abort, and lets go of the device then.
    fastRange(ui, 0, 1000, 1);
    ui->dedTime->setText("0.02");
    ui->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return !ui->dpltPlot->layers[0]->lines[0]->points.empty(); }));
    tab.reset();
    EXPECT_TRUE(waitUntil([&] { return !dev->isDeviceLocked(); }, 10000));
}

TEST(BiassweepDacTab, SameFileQuestionRefusalBoxAndFailedSave)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
    auto settings = store("bsweep_boxes", dev);
    auto tab = makeTab(dev, settings.get());
    Ui_TabDacScan* ui = tab->form();
    fastRange(ui, 0, 2, 1);
    const std::string dir = (std::filesystem::temp_directory_path() / ("bsweep_same_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    ui->dedOutput->setText(QString::fromStdString(dir + "/f.zmf"));
    ui->dchbOutput->setChecked(true);
    ui->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    {
        QString question, title;
        ModalScript script;
        script.then(stepOn<QMessageBox>("no", [&](QMessageBox* box) {
            question = box->text();
            title = box->windowTitle();
            box->button(QMessageBox::No)->click();
        }));
        ui->dbtnStartAbort->click();
        EXPECT_EQ(question, "Are you sure you want to use the same file name ?");
        EXPECT_EQ(title, "Same file name");
        EXPECT_FALSE(ui->dbtnStartAbort->property("on").toBool());
        EXPECT_EQ(tab->engine()->activeWorkers(), 0);
    }
    {
        // Saving off: nothing is asked.
        ModalScript script;
        ui->dchbOutput->setChecked(false);
        ui->dbtnStartAbort->click();
        ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    }
    {
        // A failed save shows the engine's text.
        QString title, text;
        ModalScript script;
        script.then(devhelmtest::typeSaveName(QString::fromStdString(dir + "/missing/data.txt")))
            .then(devhelmtest::readMessage(&title, &text));
        ui->btSaveData->click();
        EXPECT_EQ(text.toStdString(), "Could not create file " + dir + "/missing/data.txt: " + std::strerror(ENOENT));
    }
    std::filesystem::remove_all(dir);

    // A Timepix3 device in ToA mode: refused, shown in its box.
    auto* tpx3dev = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    const uint8_t mode = tpx3dev->operationMode();
    ASSERT_EQ(tpx3dev->setOperationMode(ZV_TPX3_OPM_TOA), 0);
    auto t3 = store("bsweep_tpx3", tpx3dev);
    auto tpx3tab = makeTab(tpx3dev, t3.get());
    QString title, text;
    ModalScript script;
    script.then(devhelmtest::readMessage(&title, &text));
    tpx3tab->form()->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return !text.isEmpty() && idle(tpx3tab->form()); }));
    EXPECT_EQ(text, "Dac Scan failed: Dac scan in Toa/Tot or Toa mode is not supported.");
    EXPECT_EQ(title, "Dac Scan Failed");
    tpx3dev->setOperationMode(mode);
}

TEST(BiassweepDacTab, AxesBeforeTheFirstScanAndATimeThatIsNoNumberIsRefused)
{
    zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
    auto settings = store("bsweep_time", dev);
    auto tab = makeTab(dev, settings.get());
    Ui_TabDacScan* ui = tab->form();
    // Before any scan the plot has a range to draw its axes over, as the analog tab's has.
    EXPECT_LT(ui->dpltPlot->xMin, ui->dpltPlot->xMax);
    EXPECT_LE(ui->dpltPlot->yMin, ui->dpltPlot->yMax);
    EXPECT_EQ(ui->dpltPlot->xMin, 0);
    EXPECT_EQ(ui->dpltPlot->xMax, 1);
    if (const char* shot = getenv("BIASSWEEP_DACTAB_SHOT")) {
        tab->resize(1000, 600);
        tab->show();
        QApplication::processEvents();
        EXPECT_TRUE(tab->grab().save(shot));
        tab->hide();
    }

    fastRange(ui, 0, 2, 1);
    const struct {
        const char* typed;
        const char* shown;  // "" for the device's own refusal of a time out of its range
    } cases[] = {
        {"nan", "Dac Scan failed: Time: \"nan\" is not a finite number"},
        {" NaN ", "Dac Scan failed: Time: \"NaN\" is not a finite number"},
        {"inf", "Dac Scan failed: Time: \"inf\" is not a finite number"},
        {"1e999", "Dac Scan failed: Time: \"1e999\" is not a finite number"},
        {"abc", "Dac Scan failed: Time: \"abc\" is not a finite number"},
        {"", "Dac Scan failed: Time: \"\" is not a finite number"},
        {"-1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ui->dedTime->setText(c.typed);
        QString title, text;
        ModalScript script;
        script.then(devhelmtest::readMessage(&title, &text));
        ui->dbtnStartAbort->click();
        ASSERT_TRUE(waitUntil([&] { return !text.isEmpty() && idle(ui); }));
        EXPECT_EQ(title, "Dac Scan Failed");
        if (*c.shown)
            EXPECT_EQ(text, c.shown);
        else
            EXPECT_TRUE(text.startsWith("Dac Scan failed: Data acquisition failed: Invalid Acquisition Time -1 s (Minimal: ")) << text.toStdString();
        // Nothing ran at another time: the field still shows what was typed, the plot no line.
        EXPECT_EQ(ui->dedTime->text(), c.typed);
        EXPECT_TRUE(waitUntil([&] { return tab->engine()->activeWorkers() == 0; }));
        EXPECT_EQ(ui->dbtnStartAbort->text(), "Start");
        EXPECT_TRUE(ui->dedTime->isEnabled());
    }
    // A plain number still runs.
    ui->dedTime->setText("0.001");
    ui->dbtnStartAbort->click();
    ASSERT_TRUE(waitUntil([&] { return idle(ui); }));
    EXPECT_GT(tab->engine()->lineCount(), 0u);
}
