/*
 * Runs a window on top of one engine: the controls become the engine's parameters, and the
 * engine's reports become table rows, a progress bar and plot points. startRun copies the controls
 * into the engine and launches the worker. Its plain callbacks reach CbProxy, whose signals are
 * queued to onProgress and onDistrib on the GUI thread. These slots read a consistent copy through
 * display() instead of the engine's result buffers. Each run that is launched ends in onFinish,
 * which puts the buttons back and reports a failure. The script calls work on the same controls
 * and the same start and abort slots as the user.
 */
#include "eqmpx2form.h"
#include "startclickguard.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <cmath>

#include "ui_eqmpx2form.h"
#include "zv/IDevMpx2.h"
#include "zv/IGUI.h"
#include "zv/IZarvo.h"

namespace PluginEqualization {

namespace {

// How long the window waits, when it closes, for a run it has asked to stop.

QString meanText(const std::vector<double>& values, int chip)
{
    // A chip without an entry, as before the first run, counts as 0. Negative means are raised to
    // 0 because converting a negative double to an unsigned integer is undefined. The fraction is
    // cut, not rounded: 812.9 gives "812".
    const double v = chip >= 0 && size_t(chip) < values.size() ? values[size_t(chip)] : 0.0;
    return QString::number(uint32_t(v > 0 ? v : 0));
}

// Six significant digits, not six decimals: 3.14159265 gives "3.14159".
QString sigmaText(double value) { return QString::number(value, 'g', 6); }

// The vectors are empty before the first run, so the index is checked and a missing chip reads as
// 0.
double valueOf(const std::vector<double>& values, int chip)
{
    return chip >= 0 && size_t(chip) < values.size() ? values[size_t(chip)] : 0.0;
}

} // namespace

// ---- Proxy

void CbProxy::onProgress(bool finished, void* user) { emit static_cast<CbProxy*>(user)->sigProgress(finished); }

// Runs on the engine's worker thread, so it touches no widget. The arguments are plain values,
// which the queued signal copies for the GUI thread.
void CbProxy::onDistrib(int chip, int reserved, int type, int thl, double value, void* user)
{
    emit static_cast<CbProxy*>(user)->sigDistrib(chip, reserved, type, thl, value);
}

// ---- Life

EqMpx2Form::EqMpx2Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : EqMpxForm(parent, core, device, settings), ui(new Ui_EqMpx2Form), mDevice(device), mSettings(settings)
{
    // Returning here leaves mEngine null and the controls uncreated. The destructor, startRun and
    // the script calls therefore test mEngine before they use either.
    if (!device || device->deviceType() != ZV_DEVTYPE_MPX2)
        return;
    mMpx2 = dynamic_cast<zv::IDevMpx2*>(device);
    if (!mMpx2)
        return;
    // Read once here: the window's later calls of its own (the finished report of a run too)
    // may come while the device is being removed on another thread.
    mChipCount = mMpx2->chipCount();
    mScriptChipCount = mChipCount;
    mIsTimepix = mMpx2->isTimepix();
    mEngine = std::make_unique<EqMpx2>(mMpx2);
    // The engine gets the proxy as its user pointer, not the window, so a worker that outlives the
    // window still calls into an existing object.
    mEngine->progressCallback = &CbProxy::onProgress;
    mEngine->distribCallback = &CbProxy::onDistrib;
    mEngine->callbackUser = mProxy.get();
    // The settings must be loaded before setupGui, which copies the engine's parameters into the
    // controls.
    if (mSettings && mSettings->settings)
        mEngine->loadFromSettings(mSettings->settings);

    // setupUi also connects the on_<button>_clicked slots by name. Renaming a button or its slot
    // breaks that link without a compile error.
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btAbort);
    ui->pltDistrib->setAxisTitles("Threshold (DAC)", "Pixels");
    setupGui();

    // Connected only after setupGui, since the slots write to the table and the plot. The signals
    // are emitted on the worker thread and the window lives on the GUI thread, so Qt queues them.
    connect(mProxy.get(), &CbProxy::sigProgress, this, &EqMpx2Form::onProgress);
    connect(mProxy.get(), &CbProxy::sigDistrib, this, &EqMpx2Form::onDistrib);
    connect(ui->sbbChips, &QSwitchableButtonBar::sigButtonChange, this, &EqMpx2Form::onChipButtonChange);
}

EqMpx2Form::~EqMpx2Form()
{
    if (!mEngine)
        return;
    // The worker uses the engine and the proxy: it ends first. One that does not end in time
    // keeps both (a leak rather than a crash, or a wait on the GUI thread); the proxy's
    // signals no longer reach the window.
    if (!endRunForDeletion(mEngine.get())) {
        qWarning() << "Equalization window: the run did not end; its engine is left behind";
        // Engine and proxy must be released together: the engine keeps a raw pointer to the proxy
        // and would call a deleted object if only the engine survived.
        mEngine.release();
        mProxy.release();
        return;
    }
    // Only now: a run reads the engine's parameters until it ends.
    if (mSettings && mSettings->settings) {
        // saveToSettings writes what the engine holds, so the controls are copied into it first.
        // Edits made since the last start would otherwise be lost.
        mEngine->params = getParamsFromGui();
        mEngine->saveToSettings(mSettings->settings);
    }
}

bool EqMpx2Form::stopRunsForRemoval(int boundMs) { return abortAndWait(mEngine.get(), mMpx2, boundMs); }

void EqMpx2Form::setupGui()
{
    setWindowTitle("Equalization (" + QString::fromStdString(mDevice->fullName()) + ")");
    // The 14 rows are the four that onProgress fills (0 to 3) and the ten from fillStatistics (4
    // to 13). Adding a value means changing this number too.
    colourInfoTable(ui->tblInfo, 14);
    // Labels count from 1, indexes from 0: "Chip 1" is button 0, chip 0 and plot layer 0.
    for (uint32_t c = 1; c <= mChipCount; ++c)
        ui->sbbChips->addButton(QString("Chip %1").arg(c));
    addStatusWidgets(ui->statusBar);
    setParamsToGui(mEngine->params);
    // Nothing runs yet: Abort has nothing to stop.
    enableGui(true);
    preparePlot();
}

// ---- Parameters

EqMpx2Params EqMpx2Form::getParamsFromGui() const
{
    // Every field has to be read here. One left out would keep the struct's default, replace the
    // loaded value at the next start and be stored when the window closes.
    EqMpx2Params p;
    p.eqThlThh = uint32_t(ui->cmbEqualize->currentIndex());
    p.eqType = uint32_t(ui->cmbEqType->currentIndex());
    p.thCount = uint32_t(ui->sbThCount->value());
    p.thlCoarseEnabled = ui->chbThlCoarse->isChecked();
    p.thlCoarse = uint32_t(ui->sbThlCoarse->value());
    p.totMode = ui->cmbTpxMode->currentIndex() > 0;
    p.resetPixCfg = ui->chbResetPixCfg->isChecked();
    p.doDigitalTest = ui->chbDigitalTest->isChecked();
    p.count = uint32_t(ui->sbCount->value());
    p.acqTime = ui->sbTime->value();
    p.spacing = uint32_t(ui->sbSpacing->value());
    p.autoRange = ui->chbAutorange->isChecked();
    p.thlFrom = uint32_t(ui->sbFrom->value());
    p.thlTo = uint32_t(ui->sbTo->value());
    p.thlStep = uint32_t(ui->sbStep->value());
    p.fbkOptim = ui->gbFBK->isChecked();
    p.fbkFrom = uint32_t(ui->sbFBK1->value());
    p.fbkTarget = uint32_t(ui->sbFBKTarget->value());
    p.fbkTo = uint32_t(ui->sbFBK2->value());
    p.thAdjEnabled = ui->gbThAdj->isChecked();
    p.thAdjCount = uint32_t(ui->sbThaAcqCount->value());
    p.thAdjTime = ui->sbThaAcqTime->value();
    p.thAdjPixelCount = uint32_t(ui->sbThaPixelCount->value());
    p.thAdjRepeatCount = uint32_t(ui->sbThaRepeat->value());
    p.thAdjDecThl = uint32_t(ui->sbThaDecThl->value());
    return p;
}

void EqMpx2Form::setParamsToGui(const EqMpx2Params& p)
{
    // Stored values outside what a control takes come in as the control's nearest end.
    auto spinValue = [](uint32_t v) { return int(std::min<uint32_t>(v, uint32_t(INT32_MAX))); };
    // Unlike a spin box, a combo box does not clamp: an index past the end would clear the
    // selection. With three entries, a stored 7 becomes 2. spinValue comes first so that a value
    // such as 3000000000 does not turn negative in the cast.
    ui->cmbEqualize->setCurrentIndex(std::min<int>(spinValue(p.eqThlThh), ui->cmbEqualize->count() - 1));
    ui->cmbEqType->setCurrentIndex(std::min<int>(spinValue(p.eqType), ui->cmbEqType->count() - 1));
    ui->sbThCount->setValue(spinValue(p.thCount));
    ui->chbThlCoarse->setChecked(p.thlCoarseEnabled);
    ui->sbThlCoarse->setValue(spinValue(p.thlCoarse));
    ui->cmbTpxMode->setCurrentIndex(p.totMode ? 1 : 0);
    ui->chbResetPixCfg->setChecked(p.resetPixCfg);
    ui->chbDigitalTest->setChecked(p.doDigitalTest);
    ui->sbCount->setValue(spinValue(p.count));
    ui->sbTime->setValue(p.acqTime);
    ui->sbSpacing->setValue(spinValue(p.spacing));
    ui->chbAutorange->setChecked(p.autoRange);
    ui->sbFrom->setValue(spinValue(p.thlFrom));
    ui->sbTo->setValue(spinValue(p.thlTo));
    ui->sbStep->setValue(spinValue(p.thlStep));
    ui->gbFBK->setChecked(p.fbkOptim);
    ui->sbFBK1->setValue(spinValue(p.fbkFrom));
    ui->sbFBKTarget->setValue(spinValue(p.fbkTarget));
    ui->sbFBK2->setValue(spinValue(p.fbkTo));
    ui->gbThAdj->setChecked(p.thAdjEnabled);
    ui->sbThaAcqCount->setValue(spinValue(p.thAdjCount));
    ui->sbThaAcqTime->setValue(p.thAdjTime);
    ui->sbThaPixelCount->setValue(spinValue(p.thAdjPixelCount));
    ui->sbThaRepeat->setValue(spinValue(p.thAdjRepeatCount));
    ui->sbThaDecThl->setValue(spinValue(p.thAdjDecThl));
}

void EqMpx2Form::enableGui(bool idle)
{
    ui->btAbort->setEnabled(!idle);
    ui->btStart->setEnabled(idle);
    ui->btVerify->setEnabled(idle);
    // Depends on the device alone, so it does not follow the idle state.
    ui->cmbTpxMode->setEnabled(mIsTimepix);
}

// ---- Runs

void EqMpx2Form::intfStart() { on_btStart_clicked(); }

void EqMpx2Form::intfAbort() { on_btAbort_clicked(); }

void EqMpx2Form::on_btStart_clicked() { startRun(false); }

void EqMpx2Form::on_btVerify_clicked() { startRun(true); }

// Both flags are tested because they end at different times: mRunning stays set until the queued
// finished report is handled, isRunning() follows the worker itself. The parameters are written
// only after this test, as a running worker reads them.
void EqMpx2Form::startRun(bool verify)
{
    // One run at a time: the engine has one set of buffers.
    if (!mEngine || mDeviceGone || mRunning || mEngine->isRunning())
        return;
    mStartTime = nowSeconds();
    mRunning = true;
    setRunError(QString());
    enableGui(false);
    preparePlot();
    mEngine->params = getParamsFromGui();
    const int started = verify ? mEngine->doFinalScan() : mEngine->start();
    // When the worker thread could not be started, no finished report will come. Without this call
    // mRunning would stay set and Start disabled.
    if (started != 0)
        onFinish();
}

void EqMpx2Form::on_btAbort_clicked()
{
    // Only sets a flag and returns at once. The buttons change back when the worker has noticed it
    // and its finished report arrives.
    if (mEngine)
        mEngine->abort();
}

void EqMpx2Form::on_btRollback_clicked()
{
    if (mEngine && !mDeviceGone)
        mEngine->rollback();
}

void EqMpx2Form::onFinish()
{
    endJob();
    mRunning = false;
    enableGui(true);
    // succeededRun() is also true for an aborted run, so stopping a run brings up no failure
    // message.
    if (!mEngine || mEngine->succeededRun())
        return;
    if (!mEngine->wasAborted())
        setRunFailed(mEngine->lastErrorText());
    const QByteArray text = ("Equalization failed: " + QString::fromStdString(mEngine->lastErrorText())).toUtf8();
    zv::IGUI* gui = mCore ? mCore->gui() : nullptr;
    if (!gui) {
        qWarning() << text.constData();
        return;
    }
    // The box runs an event loop of its own, in which the plug-in may delete this window: it
    // is shown from a call of its own, which needs nothing of the window. The exit may have
    // begun by then.
    zv::IZarvo* core = mCore;
    // The timer's context is the application, not the window, so the message still appears if the
    // window is deleted first. The lambda holds its own copy of the text, which keeps constData()
    // valid while the box is open.
    QTimer::singleShot(0, QCoreApplication::instance(), [core, gui, text] {
        zvwin::reportJobEnd(core, "equalization", QString::fromUtf8(text),
                            [gui, text] { gui->showMessageBox("Equalization Failed", text.constData(), 1); });
    });
}

void EqMpx2Form::intfSaveDistribToFile(const char* fileName)
{
    if (mEngine)
        ui->pltDistrib->saveToFile(QString::fromUtf8(fileName ? fileName : ""), false);
}

// ---- Scripts

void EqMpx2Form::intfSetParameter(const char* paramName, const char* value)
{
    if (!mEngine)
        return;
    // Values go into the controls, not into the engine, so a change made during a run takes effect
    // at the next start. Unknown names are ignored.
    const QString name = QString::fromUtf8(paramName ? paramName : "");
    const QString text = QString::fromUtf8(value ? value : "");
    struct IntParam {
        const char* name;
        QSpinBox* box;
    };
    const IntParam ints[] = {
        {"ThCount", ui->sbThCount},       {"ThlCoarse", ui->sbThlCoarse},     {"Count", ui->sbCount},
        {"Spacing", ui->sbSpacing},       {"From", ui->sbFrom},               {"To", ui->sbTo},
        {"Step", ui->sbStep},             {"FbkTarget", ui->sbFBKTarget},     {"Fbk1", ui->sbFBK1},
        {"Fbk2", ui->sbFBK2},             {"ThaCount", ui->sbThaAcqCount},    {"ThaPixelCount", ui->sbThaPixelCount},
        {"ThaRepeat", ui->sbThaRepeat},   {"ThaDecThl", ui->sbThaDecThl},
    };
    for (const IntParam& p : ints)
        if (name == p.name) {
            // The spin box clamps the number to its own range, so a script cannot set more than a
            // user could.
            p.box->setValue(scriptInt(text));
            return;
        }
    if (name == "TimepixMode") {
        const int index = scriptInt(text);
        // An index outside the list is ignored and the old choice stays, whereas numbers for the
        // spin boxes are clamped.
        if (index >= 0 && index < ui->cmbTpxMode->count())
            ui->cmbTpxMode->setCurrentIndex(index);
    } else if (name == "ResetPixCfg") {
        ui->chbResetPixCfg->setChecked(scriptInt(text) != 0);
    } else if (name == "AutoRange") {
        ui->chbAutorange->setChecked(scriptInt(text) != 0);
    } else if (name == "FbkOptimization") {
        ui->gbFBK->setChecked(scriptInt(text) != 0);
    } else if (name == "ThlAdjust") {
        ui->gbThAdj->setChecked(scriptInt(text) != 0);
    } else if (name == "Time") {
        ui->sbTime->setValue(scriptNumber(text));
    } else if (name == "ThaTime") {
        ui->sbThaAcqTime->setValue(scriptNumber(text));
    }
}

QString EqMpx2Form::intfGetResult(const char* resultName)
{
    if (!mEngine)
        return QString();
    int chip = 0;
    const QString name = EqMpxForm::resultName(resultName, &chip);
    // One copy serves the whole call and may be taken while the worker runs.
    const EqMpx2::Display shown = mEngine->display();
    if (name == "Masked")
        return QString::number(shown.maskedCount);
    struct Stat {
        const char* name;
        int type;
        bool mean;
    };
    const Stat stats[] = {{"MeanMin", EqMpx2::AdjMin, true}, {"StdDevMin", EqMpx2::AdjMin, false},
                          {"MeanMax", EqMpx2::AdjMax, true}, {"StdDevMax", EqMpx2::AdjMax, false},
                          {"MeanEq", EqMpx2::AdjEq, true},   {"StdDevEq", EqMpx2::AdjEq, false}};
    for (const Stat& s : stats) {
        if (name != s.name)
            continue;
        // A chip the device does not have has no statistics.
        if (chip < 0 || uint32_t(chip) >= mEngine->chipCount())
            return QString();
        return s.mean ? meanText(shown.means[s.type], chip) : sigmaText(valueOf(shown.sigmas[s.type], chip));
    }
    return QString();
}

// ---- Display

void EqMpx2Form::preparePlot()
{
    QPlot* plot = ui->pltDistrib;
    plot->clear();
    plot->setAutoRange(false, true);
    // One layer per chip, in chip order, because onDistrib and onChipButtonChange use the chip
    // index as the layer index.
    for (uint32_t c = 0; c < mChipCount; ++c)
        plot->addEmptyLayer();
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == ui->sbbChips->currentIndex;
    plot->update();
}

void EqMpx2Form::onProgress(bool finished)
{
    if (!mEngine)
        return;
    const EqMpx2::Display d = mEngine->display();
    const QString stage = QString::fromStdString(d.stageName);
    // A new stage starts with an empty plot, so curves of different stages do not mix.
    if (stage != mLastOperation) {
        // The threshold adjustment keeps the final scan's distributions in view.
        if (stage != "Threshold Adjustment")
            preparePlot();
        mLastOperation = stage;
    }
    const QString elapsed = elapsedText(mStartTime);
    // subProgress is the finished part of the current step, in the same unit as progress: 3 steps
    // plus 0.5 of 8 gives 43.75, shown as 43. The total can still be 0 early on, hence the guard
    // against dividing by it.
    const int percent = d.progressTotal > 0 ? int((d.progress + d.subProgress) * 100 / d.progressTotal) : 0;
    ui->tblInfo->item(0, 1)->setText(stage);
    ui->tblInfo->item(1, 1)->setText(QString("%1 %").arg(percent));
    ui->tblInfo->item(2, 1)->setText(elapsed);
    ui->tblInfo->item(3, 1)->setText(QString::number(d.currentThl));
    fillStatistics(d);
    mProgressBar->setValue(percent);
    reportJob(percent);
    mLabelThl->setText(QString("THL: %1").arg(d.currentThl));
    mLabelTime->setText("Time: " + elapsed);
    // Comes last, so the table already shows the final values when the run is closed.
    if (finished)
        onFinish();
}

void EqMpx2Form::fillStatistics(const EqMpx2::Display& d)
{
    const int chip = mChosenChip;
    const uint32_t spacing = mEngine->params.spacing;
    const double sMin = valueOf(d.sigmas[EqMpx2::AdjMin], chip);
    const double sEq = valueOf(d.sigmas[EqMpx2::AdjEq], chip);
    // The order here is the row order in the table. The second entry counts sub-grids: a spacing
    // of 4 gives 4 x 4, so "/16". The last one combines two sigmas: 4 and 2 give 0.75 * (12 + 6) =
    // 13.5.
    const QString values[10] = {
        d.adjustType == EqMpx2::AdjMax ? "max" : "min",
        QString("%1/%2").arg(d.spacingIndex).arg(spacing * spacing),
        QString::number(d.maskedCount),
        meanText(d.means[EqMpx2::AdjMin], chip),
        sigmaText(sMin),
        meanText(d.means[EqMpx2::AdjMax], chip),
        sigmaText(valueOf(d.sigmas[EqMpx2::AdjMax], chip)),
        meanText(d.means[EqMpx2::AdjEq], chip),
        sigmaText(sEq),
        sigmaText(0.75 * (3 * sMin + 3 * sEq)),
    };
    for (int r = 0; r < 10; ++r)
        ui->tblInfo->item(4 + r, 1)->setText(values[r]);
}

void EqMpx2Form::onDistrib(int chip, int /*reserved*/, int type, int thl, double value)
{
    if (!mEngine)
        return;
    QPlot* plot = ui->pltDistrib;
    // Set again with each point, so the axis follows the scan range the engine holds at that
    // moment.
    plot->setRangeX(mEngine->getThlRangeFromMin(), mEngine->getThlRangeToMax());
    plotDistribPoint(plot, chip, type, thl, value);
}

void EqMpx2Form::onChipButtonChange(int index)
{
    QPlot* plot = ui->pltDistrib;
    // Layers are only shown or hidden, never rebuilt. A hidden chip keeps collecting points, so
    // choosing it later shows its whole distribution.
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == index;
    plot->update();
    // Must be set before fillStatistics, which reads the chip from it. The refresh here also works
    // when no run is sending reports.
    mChosenChip = index;
    if (mEngine)
        fillStatistics(mEngine->display());
}

} // namespace PluginEqualization
