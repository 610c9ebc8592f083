/*
 * Connects one equalization engine to the window's controls, info table and plot. Parameters live
 * in the controls: stored settings and script calls write there, and a start copies them into the
 * engine in one go. While the worker runs, its signals arrive queued on the window's thread, and
 * the slots take a fresh display() copy for the numbers they show. A run ends in onFinished, which
 * also handles a start that failed, so the idle state is restored in one place. Without a Timepix2
 * device there is no engine, and the entry points return early on that.
 */
#include "eqtpx2form.h"
#include "startclickguard.h"

#include <QDebug>

#include <cmath>

#include "ui_eqtpx2form.h"
#include "zv/IDevTpx2.h"
#include "zv/ISettings.h"

namespace PluginEqualization {

namespace {

const char* SECTION = "Equalization";
// How long the window waits, when it closes, for a run it has asked to stop.

QString statText(const std::vector<double>& values)
{
    // Takes element 0, the first chip's value, with up to six significant digits; an empty vector,
    // as before the first run, gives 0.
    return QString::number(values.empty() ? 0.0 : values[0], 'g', 6);
}

// A stored count that is negative or past an int reads as 0; a stored time that is no finite
// number keeps the current one.
uint32_t storedCount(const zv::ISettings* s, const char* key, uint32_t current)
{
    // The default is capped before the cast, since a count above INT32_MAX would turn negative and
    // then be raised to 0. A stored -5 gives 0, a stored 40 stays 40.
    return uint32_t(std::max<int32_t>(s->getInt(SECTION, key, int32_t(std::min<uint32_t>(current, INT32_MAX))), 0));
}

double storedNumber(const zv::ISettings* s, const char* key, double current)
{
    // Infinity or NaN must not get through: setParamsToGui converts some of these numbers to int.
    const double v = s->getDouble(SECTION, key, current);
    return std::isfinite(v) ? v : current;
}

} // namespace

EqTpx2Form::EqTpx2Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : EqMpxForm(parent, core, device, settings), ui(new Ui_EqTpx2Form), mDevice(device), mSettings(settings)
{
    // Leaving here keeps mEngine null and the controls uncreated. Code reachable from outside
    // therefore has to test mEngine before it touches ui.
    if (!device || device->deviceType() != ZV_DEVTYPE_TPX2)
        return;
    mTpx2 = dynamic_cast<zv::IDevTpx2*>(device);
    if (!mTpx2)
        return;
    mScriptChipCount = mTpx2->chipCount();
    mEngine = std::make_unique<EqTpx2>(mTpx2);
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btAbort);
    ui->pltDistrib->setAxisTitles("Threshold (DAC)", "Pixels");
    // The order matters: setupGui builds the chip buttons and plot layers, the engine's defaults
    // fill the controls, then stored values overwrite them. The signals are connected last, so
    // none of this set-up triggers the slots.
    setupGui();
    // Without a stored value a control shows the engine's default.
    setParamsToGui(mEngine->params);
    if (mSettings && mSettings->settings)
        loadSettings(mSettings->settings);
    connect(mEngine.get(), &EqTpx2::sigOperationChanged, this, &EqTpx2Form::onOperationChanged);
    connect(mEngine.get(), &EqTpx2::sigProgress, this, &EqTpx2Form::onProgress);
    // The context argument makes the lambda run on the window's thread although the worker emits
    // the signal; without it the plot would be touched from the worker.
    connect(mEngine.get(), &EqTpx2::sigDistribPoint, this,
            [this](int chip, int kind, int thl, int count) { onDistribPoint(chip, kind, thl, double(count)); });
    connect(mEngine.get(), &EqTpx2::sigFinished, this, &EqTpx2Form::onFinished);
    connect(ui->sbbChips, &QSwitchableButtonBar::sigButtonChange, this, &EqTpx2Form::onChipButtonChange);
    // Nothing runs yet: Abort has nothing to stop.
    enableGui(true);
}

EqTpx2Form::~EqTpx2Form()
{
    if (!mEngine)
        return;
    // Saving comes before the wait for the worker, so the settings are kept even when the run does
    // not end in time. It reads the controls, which exist whenever mEngine does.
    if (mSettings && mSettings->settings)
        saveSettings(mSettings->settings);
    // The worker uses the engine: it ends first. One that does not end in time keeps the
    // engine (a leak rather than a crash, or a wait on the GUI thread).
    if (!endRunForDeletion(mEngine.get())) {
        qWarning() << "Equalization window: the run did not end; its engine is left behind";
        // release() gives up ownership without deleting, so the worker's pointer to the engine
        // stays valid after the window is gone.
        mEngine.release();
    }
}

bool EqTpx2Form::stopRunsForRemoval(int boundMs) { return abortAndWait(mEngine.get(), mTpx2, boundMs); }

void EqTpx2Form::setupGui()
{
    setWindowTitle("Equalization (" + QString::fromStdString(mDevice->fullName()) + ")");
    colourInfoTable(ui->tblInfo, 15);
    const uint32_t chips = mTpx2->chipCount();
    // Labels count from 1 but button indexes from 0: the button "Chip 1" has index 0 and shows
    // plot layer 0.
    for (uint32_t c = 1; c <= chips; ++c)
        ui->sbbChips->addButton(QString("Chip %1").arg(c));
    addStatusWidgets(ui->statusBar);
    preparePlot();
}

// ---- Settings and parameters

void EqTpx2Form::loadSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Starts from the engine's current values, so a missing key keeps its default. The result goes
    // to the controls only; the engine receives it at the next start.
    EqTpx2Params p = mEngine->params;
    p.acqCount = storedCount(s, "AcqCount", p.acqCount);
    p.acqTime = storedNumber(s, "AcqTime", p.acqTime);
    p.autoRange = s->getBool(SECTION, "AutoRange", p.autoRange);
    p.bias = storedNumber(s, "Bias", p.bias);
    // Limited to 0 or 1 before narrowing to 8 bits: a stored 7 becomes 1, a stored -3 becomes 0.
    // Narrowing first would let 256 wrap to 0.
    p.eqType = uint8_t(std::min<uint32_t>(storedCount(s, "EqType", p.eqType), 1));
    p.fineTuningEnabled = s->getBool(SECTION, "FineTuningEnabled", p.fineTuningEnabled);
    p.analogMasking = s->getBool(SECTION, "AnalogMasking", p.analogMasking);
    p.fineTuningLoops = storedCount(s, "FineTuningLoops", p.fineTuningLoops);
    p.thCount = storedCount(s, "ThCount", p.thCount);
    p.thlFrom = storedCount(s, "ThlFrom", p.thlFrom);
    p.thlTo = storedCount(s, "ThlTo", p.thlTo);
    p.thlStep = storedCount(s, "ThlStep", p.thlStep);
    p.maskStdDev = storedNumber(s, "MaskStdDev", p.maskStdDev);
    p.maskStdDevPixels = s->getBool(SECTION, "MaskStdDevPixels", p.maskStdDevPixels);
    p.spacing = storedCount(s, "Spacing", p.spacing);
    p.maskFoundPixels = s->getBool(SECTION, "MaskFoundPixels", p.maskFoundPixels);
    p.maskFoundPixelsCount = storedCount(s, "MaskFoundPixelsCount", p.maskFoundPixelsCount);
    p.maskNotFoundPixels = s->getBool(SECTION, "MaskNotFoundPixels", p.maskNotFoundPixels);
    p.resetPixCfg = s->getBool(SECTION, "ResetPixCfg", p.resetPixCfg);
    setParamsToGui(p);
}

void EqTpx2Form::saveSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Reads the controls rather than mEngine->params, so edits made since the last start are
    // stored too.
    const EqTpx2Params p = getParamsFromGui();
    s->setInt(SECTION, "AcqCount", int32_t(p.acqCount));
    s->setDouble(SECTION, "AcqTime", p.acqTime);
    s->setBool(SECTION, "AutoRange", p.autoRange);
    s->setDouble(SECTION, "Bias", p.bias);
    s->setInt(SECTION, "EqType", p.eqType);
    s->setBool(SECTION, "FineTuningEnabled", p.fineTuningEnabled);
    s->setBool(SECTION, "AnalogMasking", p.analogMasking);
    s->setInt(SECTION, "FineTuningLoops", int32_t(p.fineTuningLoops));
    s->setInt(SECTION, "ThCount", int32_t(p.thCount));
    s->setInt(SECTION, "ThlFrom", int32_t(p.thlFrom));
    s->setInt(SECTION, "ThlTo", int32_t(p.thlTo));
    s->setInt(SECTION, "ThlStep", int32_t(p.thlStep));
    s->setDouble(SECTION, "MaskStdDev", p.maskStdDev);
    s->setBool(SECTION, "MaskStdDevPixels", p.maskStdDevPixels);
    s->setInt(SECTION, "Spacing", int32_t(p.spacing));
    s->setBool(SECTION, "MaskFoundPixels", p.maskFoundPixels);
    s->setInt(SECTION, "MaskFoundPixelsCount", int32_t(p.maskFoundPixelsCount));
    s->setBool(SECTION, "MaskNotFoundPixels", p.maskNotFoundPixels);
    s->setBool(SECTION, "ResetPixCfg", p.resetPixCfg);
}

EqTpx2Params EqTpx2Form::getParamsFromGui() const
{
    EqTpx2Params p;
    // A combo box with nothing selected reports -1, which would become 255 as a uint8_t; it counts
    // as type 0 instead.
    p.eqType = uint8_t(std::max(ui->cmbEqType->currentIndex(), 0));
    p.thCount = uint32_t(ui->sbThCount->value());
    p.bias = ui->sbBias->value();
    p.maskStdDev = ui->sbMaskStdDev->value();
    // The spin box doubles as the switch: 0 clears the flag, any other value, such as 15, sets it.
    p.maskStdDevPixels = ui->sbMaskStdDev->value() != 0;
    p.analogMasking = ui->chbAnalogMasking->isChecked();
    p.maskNotFoundPixels = ui->chbMaskNotFound->isChecked();
    p.acqCount = uint32_t(ui->sbCount->value());
    p.acqTime = ui->sbTime->value();
    p.spacing = uint32_t(ui->sbSpacing->value());
    p.autoRange = ui->chbAutorange->isChecked();
    p.thlFrom = uint32_t(ui->sbFrom->value());
    p.thlTo = uint32_t(ui->sbTo->value());
    p.thlStep = uint32_t(ui->sbStep->value());
    p.fineTuningEnabled = ui->chbFineTuningEnabled->isChecked();
    p.fineTuningLoops = uint32_t(ui->sbLoops->value());
    // No controls: fixed for runs started here.
    p.maskFoundPixels = false;
    p.maskFoundPixelsCount = 1000;
    p.resetPixCfg = true;
    return p;
}

void EqTpx2Form::setParamsToGui(const EqTpx2Params& p)
{
    // A count above INT32_MAX is capped, as a plain cast would make it negative. The spin box then
    // applies its own limits.
    auto spinValue = [](uint32_t v) { return int(std::min<uint32_t>(v, uint32_t(INT32_MAX))); };
    // Drops the fraction towards zero, so 99.9 becomes 99 and -0.5 becomes 0. The clamp precedes
    // the cast because converting a double outside int's range is undefined. NaN would pass the
    // clamp, so callers must give finite numbers.
    auto whole = [](double v) { return int(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)); };
    // Keeps the index within the list: with two entries, type 5 selects index 1.
    ui->cmbEqType->setCurrentIndex(std::min<int>(p.eqType, ui->cmbEqType->count() - 1));
    ui->sbThCount->setValue(spinValue(p.thCount));
    ui->sbBias->setValue(whole(p.bias));
    ui->sbMaskStdDev->setValue(whole(p.maskStdDev));
    ui->chbAnalogMasking->setChecked(p.analogMasking);
    ui->chbMaskNotFound->setChecked(p.maskNotFoundPixels);
    ui->sbCount->setValue(spinValue(p.acqCount));
    ui->sbTime->setValue(p.acqTime);
    ui->sbSpacing->setValue(spinValue(p.spacing));
    ui->chbAutorange->setChecked(p.autoRange);
    ui->sbFrom->setValue(spinValue(p.thlFrom));
    ui->sbTo->setValue(spinValue(p.thlTo));
    ui->sbStep->setValue(spinValue(p.thlStep));
    ui->chbFineTuningEnabled->setChecked(p.fineTuningEnabled);
    ui->sbLoops->setValue(spinValue(p.fineTuningLoops));
}

void EqTpx2Form::enableGui(bool idle)
{
    ui->btStart->setEnabled(idle);
    ui->btAbort->setEnabled(!idle);
}

// ---- Runs

void EqTpx2Form::intfStart() { on_btStart_clicked(); }

// Shares the button's handler, so it too returns at once; the worker may still be running
// afterwards.
void EqTpx2Form::intfAbort() { on_btAbort_clicked(); }

void EqTpx2Form::on_btStart_clicked()
{
    // One run at a time: the engine has one set of buffers.
    if (!mEngine || mDeviceGone || mRunning || mEngine->isRunning())
        return;
    // Set before the worker starts, because onProgress measures the elapsed time from it.
    mStartTime = nowSeconds();
    mRunning = true;
    setRunError(QString());
    enableGui(false);
    preparePlot();
    // Written only after the checks above, since a running worker uses these parameters. Changes
    // to the controls during a run wait for the next start.
    mEngine->params = getParamsFromGui();
    // A refused start sends no signal, so onFinished is called directly; otherwise mRunning would
    // stay true and Start disabled.
    if (!mEngine->start())
        onFinished();
}

void EqTpx2Form::on_btAbort_clicked()
{
    // Only raises a flag. The buttons change back when sigFinished arrives, not here.
    if (mEngine)
        mEngine->abort();
}

void EqTpx2Form::onFinished()
{
    endJob();
    // Cleared here rather than when the worker stops: sigFinished is queued, and until it is
    // handled a new start would overwrite results not yet shown.
    mRunning = false;
    enableGui(true);
    if (!mEngine)
        return;
    // Fetches the values once more, as the engine may have published some after its last progress
    // signal.
    refreshStats(mEngine->display());
    // An aborted run is no failure.
    if (!mEngine->succeededRun() && !mEngine->wasAborted()) {
        setRunFailed(mEngine->lastErrorText());
        showFailureBox(QString::fromStdString(mEngine->lastErrorText()));
    }
}

void EqTpx2Form::intfSaveDistribToFile(const char* fileName)
{
    if (mEngine)
        ui->pltDistrib->saveToFile(QString::fromUtf8(fileName ? fileName : ""), false);
}

// ---- Scripts

void EqTpx2Form::intfSetParameter(const char* paramName, const char* value)
{
    if (!mEngine)
        return;
    const QString name = QString::fromUtf8(paramName ? paramName : "");
    const QString text = QString::fromUtf8(value ? value : "");
    struct IntParam {
        const char* name;
        QSpinBox* box;
    };
    // Script names map to the same controls the user edits, so a value takes effect at the next
    // start. Matching is case-sensitive, and a name found in none of the tables changes nothing.
    const IntParam ints[] = {{"ThCount", ui->sbThCount}, {"Count", ui->sbCount},     {"Bias", ui->sbBias},
                             {"Spacing", ui->sbSpacing}, {"From", ui->sbFrom},       {"To", ui->sbTo},
                             {"Step", ui->sbStep},       {"LoopCount", ui->sbLoops}, {"MaskStdDev", ui->sbMaskStdDev}};
    for (const IntParam& p : ints)
        if (name == p.name) {
            // setValue limits the number to the box's range, so a script cannot go beyond what the
            // user could enter.
            p.box->setValue(scriptInt(text));
            return;
        }
    struct FlagParam {
        const char* name;
        QCheckBox* box;
    };
    const FlagParam flags[] = {{"AutoRange", ui->chbAutorange},
                               {"AnalogMasking", ui->chbAnalogMasking},
                               {"EnableLoops", ui->chbFineTuningEnabled},
                               {"MaskNotFound", ui->chbMaskNotFound}};
    for (const FlagParam& p : flags)
        if (name == p.name) {
            p.box->setChecked(scriptInt(text) != 0);
            return;
        }
    // Handled apart from the table because the time keeps its fraction, while the table's boxes
    // hold whole numbers.
    if (name == "Time")
        ui->sbTime->setValue(scriptNumber(text));
}

QString EqTpx2Form::intfGetResult(const char* resultName)
{
    if (!mEngine)
        return QString();
    int chip = 0;
    const QString name = EqMpxForm::resultName(resultName, &chip);
    const EqTpx2::Display d = mEngine->display();
    if (name == "Masked")
        return QString::number(d.maskedCount);
    // Runs parallel to names below: entry i of one belongs to entry i of the other, and the loop's
    // limit of 6 must follow any change in their length.
    const std::vector<double>* stats[] = {&d.meanMin, &d.sigmaMin, &d.meanMax, &d.sigmaMax, &d.meanEq, &d.sigmaEq};
    const char* names[] = {"MeanMin", "StdDevMin", "MeanMax", "StdDevMax", "MeanEq", "StdDevEq"};
    for (int i = 0; i < 6; ++i) {
        if (name != names[i])
            continue;
        // A chip the device does not have has no statistics.
        if (chip < 0 || uint32_t(chip) >= mEngine->chipCount())
            return QString();
        const std::vector<double>& v = *stats[i];
        // A chip within the count but not yet in the vector reads as 0, unlike the empty answer
        // for a chip outside the count.
        return QString::number(size_t(chip) < v.size() ? v[size_t(chip)] : 0.0, 'g', 6);
    }
    return QString();
}

// ---- Display

void EqTpx2Form::preparePlot()
{
    QPlot* plot = ui->pltDistrib;
    plot->clear();
    plot->setAutoRange(false, true);
    const int chips = int(mTpx2->chipCount());
    // One layer per chip, added in chip order, so a layer's index is the chip's index; the
    // visibility loops depend on that.
    for (int c = 0; c < chips; ++c)
        plot->addEmptyLayer();
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == ui->sbbChips->currentIndex;
    plot->update();
}

void EqTpx2Form::onOperationChanged(QString text, bool newPlot)
{
    if (newPlot)
        preparePlot();
    ui->tblInfo->item(0, 1)->setText(text);
}

void EqTpx2Form::onProgress(double percent)
{
    if (!mEngine)
        return;
    // The copy holds the state at this moment, not when the signal was sent, so the threshold
    // shown can be ahead of the percentage.
    const EqTpx2::Display d = mEngine->display();
    const QString elapsed = elapsedText(mStartTime);
    ui->tblInfo->item(0, 1)->setText(QString::fromStdString(d.stageName));
    // Cut, not rounded: 99.9 shows as 99 %.
    ui->tblInfo->item(1, 1)->setText(QString("%1 %").arg(int(percent)));
    ui->tblInfo->item(2, 1)->setText(elapsed);
    ui->tblInfo->item(3, 1)->setText(QString::number(d.currentThl));
    refreshStats(d);
    mProgressBar->setValue(int(percent));
    reportJob(percent);
    mLabelThl->setText(QString("THL: %1").arg(d.currentThl));
    mLabelTime->setText("Time: " + elapsed);
}

void EqTpx2Form::refreshStats(const EqTpx2::Display& d)
{
    // Taken from the engine's parameters, not the spin box, so the totals fit the run even if the
    // control was edited since. A spacing of 3 makes 9 sub-steps, shown for example as "4/9".
    const uint32_t spacing = mEngine->params.spacing;
    const QString values[11] = {
        d.shownAdjustType == 1 ? "max" : d.shownAdjustType == 2 ? "interpolated" : "min",
        QString("%1/%2").arg(d.spacingIndex).arg(spacing * spacing),
        QString("%1/%2").arg(d.loopIndex).arg(mEngine->params.fineTuningLoops),
        QString::number(d.maskedCount),
        QString::number(d.notFoundCount),
        statText(d.meanMin),
        statText(d.sigmaMin),
        statText(d.meanMax),
        statText(d.sigmaMax),
        statText(d.meanEq),
        statText(d.sigmaEq),
    };
    // Fills rows 4 to 14. Rows 0 to 3 belong to onProgress, which together makes the 15 rows given
    // to colourInfoTable.
    for (int r = 0; r < 11; ++r)
        ui->tblInfo->item(4 + r, 1)->setText(values[r]);
}

void EqTpx2Form::onDistribPoint(int chip, int kind, int thl, double count)
{
    if (!mEngine)
        return;
    const EqTpx2::Display d = mEngine->display();
    QPlot* plot = ui->pltDistrib;
    // Set again with each point, so the axis follows a scan range that changed after the plot was
    // prepared.
    plot->setRangeX(d.rangeFrom, d.rangeTo);
    plotDistribPoint(plot, chip, kind, thl, count);
}

void EqTpx2Form::onChipButtonChange(int index)
{
    QPlot* plot = ui->pltDistrib;
    // Only visibility changes. Hidden layers keep their points, so switching chips during a run
    // loses nothing.
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == index;
    plot->update();
    if (mEngine)
        refreshStats(mEngine->display());
}

} // namespace PluginEqualization
