/*
 * Drives one equalization engine from a window: the controls are copied into the engine's
 * parameters, a worker runs, and its reports come back as Qt signals that fill a table and a plot
 * on the GUI thread. A run begins in startEngine and ends in onFinish, which the finished report
 * or a failed start calls. The threshold calibration follows the same pattern with its own
 * signals, while time-of-arrival tasks are function objects on threads, counted by a shared
 * counter. The workers use objects this window owns, so the destructor and stopRunsForRemoval deal
 * with all three.
 */
#include "eqtpx3form.h"
#include "startclickguard.h"

#include <QDateTime>
#include <QDebug>
#include <QMessageBox>
#include <QPalette>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "qfancytoolwindow.h"
#include "threadfunc.h"
#include "threads.h"
#include "ui_eqtpx3form.h"
#include "zv/IDevTpx3.h"
#include "zv/ISettings.h"

namespace PluginEqualization {

namespace {

// loadSettings and saveSettings both keep their keys in this section. If this name changes, or a
// key changes in only one of the two methods, stored values are no longer found and the defaults
// come back.
const char* SECTION = "Equalization";
// How long the window waits, when it closes, for a run it has asked to stop.

} // namespace

EqTpx3Form::EqTpx3Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : EqMpxForm(parent, core, device, settings), ui(new Ui_EqTpx3Form), mDevice(device), mSettings(settings)
{
    // An early return leaves mEngine null and the controls unbuilt, since setupUi comes later.
    // This is why startEngine, loadSettings, saveSettings and the slots of the engine test mEngine
    // before they touch the controls.
    if (!device || device->deviceType() != ZV_DEVTYPE_TPX3)
        return;
    mTpx3 = dynamic_cast<zv::IDevTpx3*>(device);
    if (!mTpx3)
        return;
    mScriptChipCount = mTpx3->chipCount();
    mEngine = std::make_unique<EqTpx3>(mTpx3);
    mEngine->progressCallback = &EqTpx3Form::onProgressWrapper;
    mEngine->distribCallback = &EqTpx3Form::onDistribWrapper;
    // The wrappers cast this pointer straight back to EqTpx3Form, so it has to be stored from a
    // pointer of exactly that type; one converted to a base class first could come back with a
    // wrong address.
    mEngine->callbackUser = this;
    mThlCalib = std::make_unique<ThlCalibTpx3>(core, mTpx3);
    mToaCalib = std::make_unique<ToaCalibTpx3>(core, mTpx3);

    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btStartThlCalib);
    ui->pltDistrib->setAxisTitles("Threshold (DAC)", "Pixels");
    ui->pltThlCalib->setAxisTitles("Threshold (DAC)", "Counts");
    setupGui();
    if (mSettings)
        loadSettings(mSettings->settings);

    // The engine's wrappers emit these two signals on the worker thread. With Qt's default
    // connection type the call is queued for a receiver that lives in another thread, so the slots
    // touch the widgets only from the GUI thread.
    connect(this, &EqTpx3Form::sigProgress, this, &EqTpx3Form::onProgress);
    connect(this, &EqTpx3Form::sigDistrib, this, &EqTpx3Form::onDistrib);
    connect(ui->sbbChips, &QSwitchableButtonBar::sigButtonChange, this, &EqTpx3Form::onChipButtonChange);
    connect(mThlCalib.get(), &ThlCalibTpx3::sigProgress, this, &EqTpx3Form::onThlCalibProgress);
    connect(mThlCalib.get(), &ThlCalibTpx3::sigLineChange, this, &EqTpx3Form::onThlCalibLine);
    connect(mThlCalib.get(), &ThlCalibTpx3::sigFinished, this, &EqTpx3Form::onThlCalibFinished);

    // A new window has nothing running: only Start and Verify are offered.
    ui->btAbort->setEnabled(false);
    // The higher index goes first: removing tab 1 first would move the last page down to index 1,
    // and removeTab(2) would miss it. Qt does not delete the pages, so the calibration slots can
    // still use the controls on them.
    ui->tabWidget->removeTab(2);
    ui->tabWidget->removeTab(1);
}

EqTpx3Form::~EqTpx3Form()
{
    // Has to come before the engine is ended: saveSettings does nothing once mEngine has been
    // released below.
    if (mSettings && mEngine)
        saveSettings(mSettings->settings);
    // The workers use the engine, the calibrations and this window's callbacks: they end
    // first. One that does not end in time keeps its objects (a leak rather than a crash).
    bool ended = true;
    if (mEngine) {
        if (!endRunForDeletion(mEngine.get())) {
            qWarning() << "Equalization window: the run did not end; its engine is left behind";
            mEngine.release();
            ended = false;
        }
    }
    if (mThlCalib) {
        if (!zvwin::endJobForOwner([&] { mThlCalib->abort(); }, [&] { return !mThlCalib->isRunning(); })) {
            qWarning() << "Equalization window: the threshold calibration did not end";
            mThlCalib.release();
            ended = false;
        }
    }
    if (mToaCalib) {
        // A time-of-arrival task has no abort here, so the first function is empty and only the
        // wait remains. mToaActive stays null until the first task, which counts as nothing
        // running.
        if (!zvwin::endJobForOwner([] {}, [&] { return !(mToaActive && *mToaActive > 0); })) {
            qWarning() << "Equalization window: a time-of-arrival task did not end";
            mToaCalib.release();
            // The thread of an abandoned task still uses its function object through a raw
            // pointer. The whole list therefore moves into a vector on the heap that is never
            // deleted and so outlives the window.
            new std::vector<std::shared_ptr<std::function<void()>>>(std::move(mToaTasks));
            ended = false;
        }
    }
    (void)ended;
}

bool EqTpx3Form::stopRunsForRemoval(int boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // The time left of the one common bound, never negative. With boundMs 1000 and 700 ms spent on
    // the engine, the calibration may take 300 ms, and the time-of-arrival tasks get what then
    // remains.
    auto left = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
    };
    bool ended = abortAndWait(mEngine.get(), mTpx3, left());
    if (mThlCalib) {
        mThlCalib->abort();
        // waitIdle stands to the left of && so that it is called even when the engine has not
        // ended; the other way round, the calibration would not be waited for.
        ended = mThlCalib->waitIdle(left()) && ended;
    }
    while (mToaActive && *mToaActive > 0 && left() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The counter is read again because the loop above also ends when the time is up. Unlike the
    // destructor, this method releases nothing, so after false the workers still find their
    // objects.
    return ended && !(mToaActive && *mToaActive > 0);
}

// ---- Settings

void EqTpx3Form::loadSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Starting from the engine's parameters gives each missing key its default. The result goes to
    // the controls only; the engine gets it when startEngine reads them back.
    EqTpx3Params p = mEngine->params;
    p.acqTime = s->getDouble(SECTION, "AcqTime", p.acqTime);
    p.autoRange = s->getBool(SECTION, "AutoRange", p.autoRange);
    p.count = uint32_t(s->getInt(SECTION, "Count", int(p.count)));
    p.eqType = uint32_t(s->getInt(SECTION, "EqType", int(p.eqType)));
    p.spacing = uint32_t(s->getInt(SECTION, "Spacing", int(p.spacing)));
    p.thCount = uint32_t(s->getInt(SECTION, "ThCount", int(p.thCount)));
    p.thlFrom = uint32_t(s->getInt(SECTION, "ThlFrom", int(p.thlFrom)));
    p.thlTo = uint32_t(s->getInt(SECTION, "ThlTo", int(p.thlTo)));
    p.thlStep = uint32_t(s->getInt(SECTION, "ThlStep", int(p.thlStep)));
    p.bias = s->getDouble(SECTION, "Bias", p.bias);
    p.fineTuningEnabled = s->getBool(SECTION, "FineTuningEnabled", p.fineTuningEnabled);
    p.fineTuningLoops = uint32_t(s->getInt(SECTION, "FineTuningLoops", int(p.fineTuningLoops)));
    p.maskStdDev = s->getDouble(SECTION, "MaskStdDev", p.maskStdDev);
    p.fbk = uint32_t(s->getInt(SECTION, "FBK", int(p.fbk)));
    p.discs1On = uint32_t(s->getInt(SECTION, "Discs1On", int(p.discs1On)));
    setParamsToGui(p);
}

void EqTpx3Form::saveSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Reads the controls and not the engine's parameters, so changes made after the last run, or
    // without any run, are stored too.
    const EqTpx3Params p = getParamsFromGui();
    s->setDouble(SECTION, "AcqTime", p.acqTime);
    s->setBool(SECTION, "AutoRange", p.autoRange);
    s->setInt(SECTION, "Count", int(p.count));
    s->setInt(SECTION, "EqType", int(p.eqType));
    s->setInt(SECTION, "Spacing", int(p.spacing));
    s->setInt(SECTION, "ThCount", int(p.thCount));
    s->setInt(SECTION, "ThlFrom", int(p.thlFrom));
    s->setInt(SECTION, "ThlTo", int(p.thlTo));
    s->setInt(SECTION, "ThlStep", int(p.thlStep));
    s->setDouble(SECTION, "Bias", p.bias);
    s->setBool(SECTION, "FineTuningEnabled", p.fineTuningEnabled);
    s->setInt(SECTION, "FineTuningLoops", int(p.fineTuningLoops));
    s->setDouble(SECTION, "MaskStdDev", p.maskStdDev);
    s->setInt(SECTION, "FBK", int(p.fbk));
    s->setInt(SECTION, "Discs1On", int(p.discs1On));
}

// Sets every field of EqTpx3Params, so no default of the struct reaches a run unseen. A new field
// needs a line here, and one in setParamsToGui and in both settings methods if it is to last
// between sessions.
EqTpx3Params EqTpx3Form::getParamsFromGui()
{
    EqTpx3Params p;
    p.autoRange = ui->chbAutorange->isChecked();
    p.thlFrom = uint32_t(ui->sbFrom->value());
    p.thlTo = uint32_t(ui->sbTo->value());
    p.thlStep = uint32_t(ui->sbStep->value());
    // The parameter is the position in the list, so reordering the entries in the form changes
    // what a stored EqType selects.
    p.eqType = uint32_t(ui->cmbEqType->currentIndex());
    p.thCount = uint32_t(ui->sbThCount->value());
    p.bias = ui->sbBias->value();
    p.maskStdDev = ui->sbMaskStdDev->value();
    p.fbk = uint32_t(ui->sbFbk->value());
    p.discs1On = uint32_t(ui->sbDiscsOn->value());
    p.targetThl = ui->sbTarget->value();
    p.fineTuningEnabled = ui->chbFineTuningEnabled->isChecked();
    p.fineTuningLoops = uint32_t(ui->sbLoops->value());
    p.count = uint32_t(ui->sbCount->value());
    p.acqTime = ui->sbTime->value();
    p.spacing = uint32_t(ui->sbSpacing->value());
    return p;
}

// The reverse of getParamsFromGui except for targetThl, which is neither stored nor set here: its
// control keeps what it shows when settings are loaded.
void EqTpx3Form::setParamsToGui(const EqTpx3Params& p)
{
    ui->chbAutorange->setChecked(p.autoRange);
    ui->sbFrom->setValue(int(p.thlFrom));
    ui->sbTo->setValue(int(p.thlTo));
    ui->sbStep->setValue(int(p.thlStep));
    ui->cmbEqType->setCurrentIndex(int(p.eqType));
    ui->sbThCount->setValue(int(p.thCount));
    ui->sbBias->setValue(int(p.bias));
    ui->sbMaskStdDev->setValue(int(p.maskStdDev));
    ui->sbFbk->setValue(int(p.fbk));
    ui->sbDiscsOn->setValue(int(p.discs1On));
    ui->chbFineTuningEnabled->setChecked(p.fineTuningEnabled);
    ui->sbLoops->setValue(int(p.fineTuningLoops));
    ui->sbCount->setValue(int(p.count));
    ui->sbTime->setValue(p.acqTime);
    ui->sbSpacing->setValue(int(p.spacing));
}

ThlCalibParams EqTpx3Form::getThlCalibParamsFromGui()
{
    ThlCalibParams p;
    p.thlFrom = ui->sbFromThlCalib->value();
    p.thlTo = ui->sbToThlCalib->value();
    p.thlStep = ui->sbStepThlCalib->value();
    // The acquisition time has no control. on_btStartThlCalib_clicked sets the same fixed value by
    // itself, so a change has to be made in both places.
    p.acqTime = 0.3;
    p.convElEv = ui->sbConvElEv->value();
    return p;
}

void EqTpx3Form::setThlCalibParamsToGui(const ThlCalibParams& p)
{
    ui->sbFromThlCalib->setValue(p.thlFrom);
    ui->sbToThlCalib->setValue(p.thlTo);
    ui->sbStepThlCalib->setValue(p.thlStep);
    ui->sbConvElEv->setValue(p.convElEv);
}

// The two flags choose one button at most: a and b enable Start, b alone enables Abort, a alone
// enables the calibration's Start, and neither leaves all of them off. Verify is not touched.
void EqTpx3Form::enableGui(bool a, bool b)
{
    ui->btAbort->setEnabled(b && !a);
    ui->btStart->setEnabled(a && b);
    ui->btStartThlCalib->setEnabled(a && !b);
    ui->btAbortThlCalib->setEnabled(false);
}

// ---- Layout

void EqTpx3Form::setupGui()
{
    setWindowTitle("Equalization (" + QString::fromStdString(mDevice->fullName()) + ")");
    // onProgress fills exactly 15 rows, so this number and its array have to change together.
    colourInfoTable(ui->tblInfo, 15);
    const uint32_t chips = mTpx3->chipCount();
    // The labels count from 1, but button index, plot layer and the engine's chip number count
    // from 0: the button "Chip 1" shows layer 0.
    for (uint32_t c = 1; c <= chips; ++c)
        ui->sbbChips->addButton(QString("Chip %1").arg(c));

    addStatusWidgets(ui->statusBar);
    preparePlot();
}

// Empties the plot and adds one layer per chip in chip order, which onChipButtonChange relies on
// when it takes a button index as a layer index. Only the selected chip's layer is made visible,
// so a plot rebuilt in the middle of a run keeps the user's choice. The X range is set later, by
// onDistrib.
void EqTpx3Form::preparePlot()
{
    QPlot* plot = ui->pltDistrib;
    plot->clear();
    plot->setAutoRange(false, true);
    const int chips = int(mTpx3->chipCount());
    for (int c = 0; c < chips; ++c)
        plot->addEmptyLayer();
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == ui->sbbChips->currentIndex;
    plot->update();
}

void EqTpx3Form::prepareThlCalibPlot()
{
    ui->pltThlCalib->clear();
    ui->pltThlCalib->setAutoRange(false, true);
    ui->pltThlCalib->addEmptyLayer();
}

// ---- Runs

void EqTpx3Form::intfStart() { on_btStart_clicked(); }

void EqTpx3Form::intfAbort() { on_btAbort_clicked(); }

// The flag falls in onFinish on the GUI thread, so a script may still read true for a moment after
// the worker has done its last step.
bool EqTpx3Form::intfIsRunning() { return mRunningFlag; }

void EqTpx3Form::intfSaveDistribToFile(const char* fileName)
{
    if (mEngine && fileName)
        ui->pltDistrib->saveToFile(QString::fromUtf8(fileName), false);
}

void EqTpx3Form::on_btStart_clicked() { startEngine(false); }

void EqTpx3Form::on_btVerify_clicked() { startEngine(true); }

void EqTpx3Form::startEngine(bool verify)
{
    // One run at a time: the engine has one set of buffers, and a calibration would fight it
    // over the device.
    if (!mEngine || mDeviceGone || mRunningFlag || mEngine->isRunning() || (mThlCalib && mThlCalib->isRunning()))
        return;
    mStartTime = nowSeconds();
    // Set before the engine starts, so that a script sees the run from its first moment.
    mRunningFlag = true;
    setRunError(QString());
    ui->btAbort->setEnabled(true);
    ui->btStart->setEnabled(false);
    ui->btVerify->setEnabled(false);
    ui->btStartThlCalib->setEnabled(false);
    ui->btAbortThlCalib->setEnabled(false);
    preparePlot();
    // params has no lock of its own. It is written before the worker exists, and the test at the
    // top keeps a second start from changing it during a run.
    mEngine->params = getParamsFromGui();
    const int started = verify ? mEngine->doFinalScanOnly() : mEngine->start();
    // Without a worker no finished report arrives, so the window is put back here; otherwise the
    // buttons and mRunningFlag would stay as in a run.
    if (started != 0)
        onFinish();
}

void EqTpx3Form::on_btAbort_clicked()
{
    // Only asks the engine to stop. The buttons change when the finished report arrives through
    // onProgress.
    if (mEngine)
        mEngine->abort();
}

void EqTpx3Form::onProgressWrapper(bool finished, void* window)
{
    // This is the worker thread, where widgets must not be touched; emitting the signal is all
    // that may happen here.
    emit static_cast<EqTpx3Form*>(window)->sigProgress(finished);
}

void EqTpx3Form::onDistribWrapper(int chip, int zero, int kind, int threshold, double count, void* window)
{
    emit static_cast<EqTpx3Form*>(window)->sigDistrib(chip, zero, kind, threshold, count);
}

QString EqTpx3Form::elapsedText() const { return EqMpxForm::elapsedText(mStartTime); }

void EqTpx3Form::onProgress(bool finished)
{
    if (!mEngine)
        return;
    const EqTpx3::Display d = mEngine->display();
    const QString stage = QString::fromStdString(d.stageName);
    // A new stage starts with an empty plot, so its distributions are not drawn over those of the
    // stage before.
    if (stage != mLastOperation) {
        preparePlot();
        mLastOperation = stage;
    }
    const QString elapsed = elapsedText();
    // The sub-progress is a fraction of the same units as the progress: 3 steps done, 0.5 of the
    // next and a total of 10 give 35 percent. A total of 0, as before the first run, gives 0 and
    // avoids the division.
    const int percent = d.progressTotal > 0 ? int((d.progress + d.subProgress) * 100 / d.progressTotal) : 0;
    const char* adj = d.shownAdjustType == 3 ? "interpolated"
                      : d.shownAdjustType == 2 ? "loop"
                      : d.shownAdjustType == 1 ? "max"
                                               : "min";
    // Taken from the parameters the run was given, since the control may have been changed
    // meanwhile. A spacing of 4 is shown as a total of 16.
    const uint32_t spacing = mEngine->params.spacing;
    const QString values[15] = {
        stage,
        QString("%1 %").arg(percent),
        elapsed,
        QString::number(d.currentThl),
        adj,
        QString("%1/%2").arg(d.spacingIndex).arg(spacing * spacing),
        QString("%1/%2").arg(d.loopIndex).arg(mEngine->params.fineTuningLoops),
        QString::number(d.maskedCount),
        QString::number(d.notFoundCount),
        QString::number(int(d.meanMin)),
        QString::number(d.sigmaMin, 'g', 6),
        QString::number(int(d.meanMax)),
        QString::number(d.sigmaMax, 'g', 6),
        QString::number(int(d.meanEq)),
        QString::number(d.sigmaEq, 'g', 6),
    };
    // Each row needs an item in column 1 already, because QTableWidget::item returns null for a
    // cell without one.
    for (int r = 0; r < 15; ++r)
        ui->tblInfo->item(r, 1)->setText(values[r]);
    mProgressBar->setValue(percent);
    reportJob(percent);
    mLabelThl->setText(QString("THL: %1").arg(d.currentThl));
    mLabelTime->setText("Time: " + elapsed);
    // Comes last, so that the table already shows the final values when onFinish opens a failure
    // box.
    if (finished)
        onFinish();
}

void EqTpx3Form::onFinish()
{
    endJob();
    mRunningFlag = false;
    ui->btAbort->setEnabled(false);
    ui->btStart->setEnabled(true);
    ui->btVerify->setEnabled(true);
    ui->btStartThlCalib->setEnabled(false);
    ui->btAbortThlCalib->setEnabled(false);
    // An aborted run is no failure. The box is modal but runs no event loop of its own:
    // the plug-in may delete this window (and the box with it) while the box is open.
    if (mEngine && !mEngine->succeededRun() && !mEngine->wasAborted()) {
        setRunFailed(mEngine->lastErrorText());
        showFailureBox(QString::fromStdString(mEngine->lastErrorText()));
    }
}

void EqTpx3Form::onDistrib(int chip, int /*zero*/, int kind, int threshold, double count)
{
    if (!mEngine)
        return;
    QPlot* plot = ui->pltDistrib;
    // Set again with each point, so the axis follows the engine if the run settles on another
    // range.
    plot->setRangeX(mEngine->getThlRangeFromMin(), mEngine->getThlRangeToMax());
    plotDistribPoint(plot, chip, kind, threshold, count);
}

void EqTpx3Form::onChipButtonChange(int index)
{
    QPlot* plot = ui->pltDistrib;
    // Only the visibility changes. Points of hidden chips are still added, so switching shows a
    // chip's distribution as far as it has got.
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == index;
    plot->update();
}

// ---- Threshold calibration

void EqTpx3Form::on_btStartThlCalib_clicked()
{
    // The counterpart of the test in startEngine: neither kind of run may begin while the other
    // one has the device.
    if (!mThlCalib || mDeviceGone || mRunningFlag || mThlCalib->isRunning())
        return;
    mStartTime = nowSeconds();
    ui->btAbort->setEnabled(false);
    ui->btStart->setEnabled(false);
    ui->btVerify->setEnabled(false);
    ui->btStartThlCalib->setEnabled(false);
    ui->btAbortThlCalib->setEnabled(true);
    prepareThlCalibPlot();
    mThlCalib->params.thlFrom = ui->sbFromThlCalib->value();
    mThlCalib->params.thlTo = ui->sbToThlCalib->value();
    mThlCalib->params.thlStep = ui->sbStepThlCalib->value();
    mThlCalib->params.acqTime = 0.3;
    mThlCalib->params.convElEv = ui->sbConvElEv->value();
    // After a failed start the slot is called directly, so the buttons do not stay as in a running
    // calibration.
    if (!mThlCalib->start())
        onThlCalibFinished();
}

void EqTpx3Form::on_btAbortThlCalib_clicked()
{
    if (mThlCalib)
        mThlCalib->abort();
}

void EqTpx3Form::onThlCalibProgress(double value)
{
    mProgressBar->setValue(int(value));
    mLabelTime->setText("Time: " + elapsedText());
}

void EqTpx3Form::onThlCalibLine(int line, int threshold, double count)
{
    mLabelTime->setText("Time: " + elapsedText());
    mLabelThl->setText(QString("THL: %1").arg(threshold));
    QPlot* plot = ui->pltThlCalib;
    if (plot->layers.isEmpty())
        plot->addEmptyLayer();
    QPlotLayer* layer = plot->layers.first();
    // A negative line has no curve to draw, but the labels above are updated for it too.
    if (line < 0)
        return;
    while (layer->lines.size() <= line)
        layer->addLine(new QPlotLine());
    layer->lines[line]->addPoint(double(threshold), count);
    plot->update();
    const QList<SCurve*>& curves = mThlCalib->curves();
    // Rows 0 to 3 take one curve each. With fewer curves the remaining rows keep their text.
    for (int r = 0; r < 4 && r < curves.size(); ++r)
        ui->tblInfoThCalib->item(r, 1)->setText(QString::number(curves[r]->middleThl.load()));
}

void EqTpx3Form::onThlCalibFinished()
{
    ui->btAbort->setEnabled(false);
    ui->btStart->setEnabled(false);
    ui->btVerify->setEnabled(true);
    ui->btStartThlCalib->setEnabled(true);
    ui->btAbortThlCalib->setEnabled(false);
    if (!mThlCalib)
        return;
    const QList<SCurve*>& curves = mThlCalib->curves();
    for (int r = 0; r < 4 && r < curves.size(); ++r)
        ui->tblInfoThCalib->item(r, 1)->setText(QString::number(curves[r]->middleThl.load()));
    // The order of this array is the order of rows 4 to 7, just below the curves.
    const double results[4] = {mThlCalib->slopeEl(), mThlCalib->offsetEl(), mThlCalib->slopeKeV(),
                               mThlCalib->offsetKeV()};
    for (int r = 0; r < 4; ++r)
        ui->tblInfoThCalib->item(4 + r, 1)->setText(QString::number(results[r], 'g', 6));
}

// ---- Time of arrival

void EqTpx3Form::runToaTask(std::function<void()> task)
{
    // The button slots fetch the raw calibration pointer before they call this, so this test is
    // what keeps a null one from reaching a task.
    if (!mToaCalib || mDeviceGone)
        return;
    // Testing and counting up are separate steps. That is enough as long as only slots on the GUI
    // thread start tasks, since the workers only count down.
    if (mToaActive && *mToaActive > 0) {
        qDebug() << "ToA calibration: another task is running";
        return;
    }
    if (mSettings && mSettings->settings)
        mToaCalib->dataDir = mSettings->settings->getString("ToaCalib", "DataDir", "/d");
    if (!mToaActive)
        mToaActive = std::make_shared<std::atomic<int>>(0);
    // The worker holds its own reference to the counter, so it can count down even when the window
    // is gone.
    std::shared_ptr<std::atomic<int>> active = mToaActive;
    // Counted before the thread starts, as a quick task could otherwise count down first and take
    // the counter below zero.
    ++*active;
    auto fn = std::make_shared<std::function<void()>>([task, active] {
        task();
        --*active;
    });
    // Stored before the start, because the thread gets only a raw pointer and does not keep the
    // function object alive.
    mToaTasks.push_back(fn);
    if (ThreadWrapper::start(&threadFunc, fn.get()) != 0) {
        // No thread will count down, so it is done here; a counter left at 1 would block every
        // later task and make the destructor wait in vain.
        --*active;
        qWarning() << "ToA calibration: cannot start the task's thread";
    }
}

void EqTpx3Form::on_pushButton_clicked()
{
    // The task captures the calibration and not the window, so a task that outlasts the window
    // works on the object the destructor leaves behind for it.
    ToaCalibTpx3* calib = mToaCalib.get();
    runToaTask([calib] {
        double slope = 0, offset = 0;
        calib->calibrateTestPulses(slope, offset);
    });
}

void EqTpx3Form::on_pushButton_2_clicked()
{
    ToaCalibTpx3* calib = mToaCalib.get();
    runToaTask([calib] { calib->measureToaAndTot(); });
}

} // namespace PluginEqualization
