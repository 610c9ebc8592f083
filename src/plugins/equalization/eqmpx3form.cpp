/*
 * Connects the equalization engine to its window: controls become run parameters, and engine
 * signals become plot curves, table rows and button states. Parameters travel from the settings to
 * the controls, and reach the engine only when a run starts. During a run the slots read the
 * engine's state through its display copy. Without a Medipix3 device no engine is made and the
 * widgets are never set up, so methods test the engine pointer before they touch either.
 */
#include "eqmpx3form.h"
#include "startclickguard.h"

#include <QDebug>

#include <cmath>

#include "ui_eqmpx3form.h"
#include "zv/IDevMpx3.h"
#include "zv/ISettings.h"

namespace PluginEqualization {

namespace {

const char* SECTION = "Equalization";
// How long the window waits, when it closes, for a run it has asked to stop.

QString number(double v) { return QString::number(v, 'g', 6); }

// A stored count that is negative reads as 0.
uint32_t storedCount(const zv::ISettings* s, const char* key, uint32_t current)
{
    // The settings hold signed 32-bit numbers, so the default is capped at 2147483647 before the
    // cast; a stored -5 comes back as 0.
    return uint32_t(std::max<int32_t>(s->getInt(SECTION, key, int32_t(std::min<uint32_t>(current, INT32_MAX))), 0));
}

} // namespace

EqMpx3Form::EqMpx3Form(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : EqMpxForm(parent, core, device, settings), ui(new Ui_EqMpx3Form), mDevice(device), mSettings(settings)
{
    // Leaves the engine null for a device of another type, which the rest of the class takes as
    // the sign that there is nothing to show or save.
    if (!device || device->deviceType() != ZV_DEVTYPE_MPX3)
        return;
    mMpx3 = dynamic_cast<zv::IDevMpx3*>(device);
    if (!mMpx3)
        return;
    mEngine = std::make_unique<EqMpx3>(mMpx3);
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btAbort);
    ui->pltDistrib->setAxisTitles("Threshold (DAC)", "Pixels");
    // Needs both the widgets and the device, so it comes after setupUi.
    setupGui();
    // Without a stored value a control shows the engine's default.
    setParamsToGui(mEngine->params);
    // Comes after the defaults, so that stored values win over them.
    if (mSettings && mSettings->settings)
        loadSettings(mSettings->settings);
    // The signals are emitted on the worker while this window lives on the GUI thread, so Qt
    // queues the calls and the slots may touch widgets.
    connect(mEngine.get(), &EqMpx3::sigOperationChanged, this, &EqMpx3Form::onOperationChanged);
    connect(mEngine.get(), &EqMpx3::sigProgress, this, &EqMpx3Form::onProgress);
    connect(mEngine.get(), &EqMpx3::sigDistribPoint, this, &EqMpx3Form::onDistribPoint);
    connect(mEngine.get(), &EqMpx3::sigNewDistrib, this, &EqMpx3Form::onNewDistrib);
    connect(mEngine.get(), &EqMpx3::sigFinished, this, &EqMpx3Form::onFinished);
    // Connected after the chip buttons have been added, so the slot does not run while the bar is
    // being filled.
    connect(ui->sbbChips, &QSwitchableButtonBar::sigButtonChange, this, &EqMpx3Form::onChipButtonChange);
}

EqMpx3Form::~EqMpx3Form()
{
    if (!mEngine)
        return;
    // Reads the controls, so it has to happen while the widgets still exist.
    if (mSettings && mSettings->settings)
        saveSettings(mSettings->settings);
    // The worker uses the engine: it ends first. One that does not end in time keeps the
    // engine (a leak rather than a crash, or a wait on the GUI thread).
    if (!endRunForDeletion(mEngine.get())) {
        qWarning() << "Equalization window: the run did not end; its engine is left behind";
        mEngine.release();
    }
}

bool EqMpx3Form::stopRunsForRemoval(int boundMs) { return abortAndWait(mEngine.get(), mMpx3, boundMs); }

void EqMpx3Form::setupGui()
{
    setWindowTitle("Equalization (" + QString::fromStdString(mDevice->fullName()) + ")");
    // Row 1 names the operation, rows 2 to 9 show the progress values, and rows 10 to 21 hold mean
    // and sigma of the six statistics. Code below writes to these rows by number, so a new row
    // means changes there too.
    colourInfoTable(ui->tblInfo, 22, {0, 1, 2, 3, 8, 9, 12, 13, 16, 17, 20, 21});
    const uint32_t chips = mMpx3->chipCount();
    for (uint32_t c = 1; c <= chips; ++c)
        ui->sbbChips->addButton(QString("Chip %1").arg(c));
    addStatusWidgets(ui->statusBar, true);
    // Comes after the chip buttons, as the plot shows the layer of the bar's current button.
    preparePlot();
}

// ---- Settings and parameters

void EqMpx3Form::loadSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Starts from the engine's parameters, so a missing key keeps its default.
    EqMpx3Params p = mEngine->params;
    // Capped before the narrowing cast: 300 would otherwise wrap round to 44.
    p.eqType = uint8_t(std::min<uint32_t>(storedCount(s, "EqType", p.eqType), 255));
    p.eqTh = uint8_t(std::min<uint32_t>(storedCount(s, "EqTh", p.eqTh), 255));
    p.gain = uint8_t(std::min<uint32_t>(storedCount(s, "Gain", p.gain), 255));
    p.csm = s->getBool(SECTION, "Csm", p.csm);
    p.color = s->getBool(SECTION, "Color", p.color);
    p.maskFound = s->getBool(SECTION, "MaskFound", p.maskFound);
    p.centroid = s->getBool(SECTION, "Centroid", p.centroid);
    p.thlLevel = storedCount(s, "ThlLevel", p.thlLevel);
    p.eqTarget = storedCount(s, "EqTarget", p.eqTarget);
    p.loops = storedCount(s, "Loops", p.loops);
    p.thlFrom = storedCount(s, "ThlFrom", p.thlFrom);
    p.thlTo = storedCount(s, "ThlTo", p.thlTo);
    p.thlStep = storedCount(s, "ThlStep", p.thlStep);
    p.spacing = storedCount(s, "Spacing", p.spacing);
    p.acqCount = storedCount(s, "AcqCount", p.acqCount);
    const double time = s->getDouble(SECTION, "AcqTime", p.acqTime);
    // A stored time that is infinite or not a number is replaced by the default.
    p.acqTime = std::isfinite(time) ? time : p.acqTime;
    p.fineTuneSpacingOn = s->getBool(SECTION, "FineTuneSpacingOn", p.fineTuneSpacingOn);
    p.optimizeDacDisc = s->getBool(SECTION, "OptimizeDacDisc", p.optimizeDacDisc);
    p.resetPixCfg = s->getBool(SECTION, "ResetPixCfg", p.resetPixCfg);
    // Fills the controls only; the engine gets its values when Start is clicked.
    setParamsToGui(p);
}

void EqMpx3Form::saveSettings(zv::ISettings* s)
{
    if (!s || !mEngine)
        return;
    // Takes the controls and not the parameters of the last run, so changes made without starting
    // a run are kept as well.
    const EqMpx3Params p = getParamsFromGui();
    s->setInt(SECTION, "EqType", p.eqType);
    s->setInt(SECTION, "EqTh", p.eqTh);
    s->setInt(SECTION, "Gain", p.gain);
    s->setBool(SECTION, "Csm", p.csm);
    s->setBool(SECTION, "Color", p.color);
    s->setBool(SECTION, "MaskFound", p.maskFound);
    s->setBool(SECTION, "Centroid", p.centroid);
    s->setInt(SECTION, "ThlLevel", int32_t(p.thlLevel));
    s->setInt(SECTION, "EqTarget", int32_t(p.eqTarget));
    s->setInt(SECTION, "Loops", int32_t(p.loops));
    s->setInt(SECTION, "ThlFrom", int32_t(p.thlFrom));
    s->setInt(SECTION, "ThlTo", int32_t(p.thlTo));
    s->setInt(SECTION, "ThlStep", int32_t(p.thlStep));
    s->setInt(SECTION, "Spacing", int32_t(p.spacing));
    s->setInt(SECTION, "AcqCount", int32_t(p.acqCount));
    s->setDouble(SECTION, "AcqTime", p.acqTime);
    s->setBool(SECTION, "FineTuneSpacingOn", p.fineTuneSpacingOn);
    s->setBool(SECTION, "OptimizeDacDisc", p.optimizeDacDisc);
    s->setBool(SECTION, "ResetPixCfg", p.resetPixCfg);
}

EqMpx3Params EqMpx3Form::getParamsFromGui() const
{
    EqMpx3Params p;
    // A combo box without a selection has index -1, which is read as the first entry.
    p.eqTh = uint8_t(std::max(ui->cmbEqTh->currentIndex(), 0));
    p.thlLevel = uint32_t(ui->sbThlLevel->value());
    p.eqTarget = uint32_t(ui->sbEqTarget->value());
    p.loops = uint32_t(ui->sbLoops->value());
    p.csm = ui->chbCSM->isChecked();
    p.color = ui->chbColor->isChecked();
    p.centroid = ui->chbCentroid->isChecked();
    p.resetPixCfg = ui->chbResetPixCfg->isChecked();
    p.fineTuneSpacingOn = ui->chbSpacingFineTune->isChecked();
    p.maskFound = ui->chbMask->isChecked();
    p.optimizeDacDisc = ui->chbOptimizeDacDisc->isChecked();
    p.acqTime = ui->sbTime->value();
    p.acqCount = uint32_t(ui->sbAcqCount->value());
    p.spacing = uint32_t(ui->sbSpacing->value());
    p.thlFrom = uint32_t(ui->sbFrom->value());
    p.thlTo = uint32_t(ui->sbTo->value());
    p.thlStep = uint32_t(ui->sbStep->value());
    return p;
}

void EqMpx3Form::setParamsToGui(const EqMpx3Params& p)
{
    // Spin boxes take a signed int; a larger value is capped instead of turning negative.
    auto spinValue = [](uint32_t v) { return int(std::min<uint32_t>(v, uint32_t(INT32_MAX))); };
    // An index past the end, such as a stored 200, selects the last entry.
    ui->cmbEqTh->setCurrentIndex(std::min<int>(p.eqTh, ui->cmbEqTh->count() - 1));
    ui->chbCSM->setChecked(p.csm);
    ui->chbColor->setChecked(p.color);
    ui->chbCentroid->setChecked(p.centroid);
    ui->chbResetPixCfg->setChecked(p.resetPixCfg);
    ui->chbSpacingFineTune->setChecked(p.fineTuneSpacingOn);
    ui->chbMask->setChecked(p.maskFound);
    ui->chbOptimizeDacDisc->setChecked(p.optimizeDacDisc);
    ui->sbThlLevel->setValue(spinValue(p.thlLevel));
    ui->sbEqTarget->setValue(spinValue(p.eqTarget));
    ui->sbLoops->setValue(spinValue(p.loops));
    ui->sbFrom->setValue(spinValue(p.thlFrom));
    ui->sbTo->setValue(spinValue(p.thlTo));
    ui->sbStep->setValue(spinValue(p.thlStep));
    ui->sbSpacing->setValue(spinValue(p.spacing));
    ui->sbAcqCount->setValue(spinValue(p.acqCount));
    ui->sbTime->setValue(p.acqTime);
}

// At most one of the two buttons is active: with enabled set, start chooses which; without it both
// are off.
void EqMpx3Form::enableGui(bool start, bool enabled)
{
    ui->btStart->setEnabled(start && enabled);
    ui->btAbort->setEnabled(enabled && !start);
}

// ---- Runs

void EqMpx3Form::on_btStart_clicked()
{
    // One run at a time: the engine has one set of results.
    if (!mEngine || mDeviceGone || mRunning || mEngine->isRunning())
        return;
    mStartTime = nowSeconds();
    // Set before the engine starts. It stays set until the finished signal has been handled here,
    // which can be later than the moment the engine itself goes idle.
    mRunning = true;
    ui->btAbort->setEnabled(true);
    ui->btStart->setEnabled(false);
    preparePlot();
    // The worker reads these parameters without a lock, so they may be replaced only here, where
    // no run is going on.
    mEngine->params = getParamsFromGui();
    // A start that fails sends no finished signal, so the window is reset and the error shown by a
    // direct call.
    if (!mEngine->start())
        onFinished();
}

// Only sets a flag. The worker sees it before its next acquisition, and the buttons change when
// the finished signal arrives.
void EqMpx3Form::on_btAbort_clicked()
{
    if (mEngine)
        mEngine->abort();
}

void EqMpx3Form::onFinished()
{
    endJob();
    // Cleared before a failure is shown, so the window is already back in its idle state by then.
    mRunning = false;
    ui->btAbort->setEnabled(false);
    ui->btStart->setEnabled(true);
    if (!mEngine)
        return;
    // Fetches the last statistics, which may have been published after the last progress signal.
    refreshStats(mEngine->display());
    // An aborted run counts as a success here, so it brings up no message.
    if (!mEngine->succeededRun())
        showFailureBox(QString::fromStdString(mEngine->lastErrorText()));
}

// ---- Display

void EqMpx3Form::preparePlot()
{
    // Rebuilds the plot with one empty layer per chip, of which only the chosen chip's is visible.
    // Points for the other chips are still collected, so changing the chip later needs no new run.
    QPlot* plot = ui->pltDistrib;
    plot->clear();
    plot->setAutoRange(false, true);
    plot->setRangeX(0, 300);
    const int chips = int(mMpx3->chipCount());
    for (int c = 0; c < chips; ++c)
        plot->addEmptyLayer();
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == ui->sbbChips->currentIndex;
    plot->update();
}

void EqMpx3Form::onOperationChanged(QString text, bool newPlot)
{
    // The engine asks for a new plot when it enters another stage; the curve count has to restart
    // along with the emptied layers.
    if (newPlot) {
        preparePlot();
        mLine = 0;
    }
    ui->tblInfo->item(1, 1)->setText(text);
}

// The next scan draws into a new line. The counter is shared by all layers, so one scan has the
// same line index on each chip.
void EqMpx3Form::onNewDistrib() { ++mLine; }

void EqMpx3Form::onDistribPoint(int chip, int threshold, int count)
{
    QPlot* plot = ui->pltDistrib;
    // Drops a point whose chip has no layer, instead of indexing past the end.
    if (chip < 0 || chip >= plot->layers.size())
        return;
    // The lines of a layer are made in order, so the line of this scan is at mLine once
    // the lines before it exist.
    QPlotLayer* layer = plot->layers[chip];
    // With mLine at 2 and one line in the layer, one filler is added, so that index 2 is the next
    // free one.
    while (layer->lines.size() < mLine) {
        auto* filler = new QPlotLine();
        filler->setDrawStyle(QPlotLine::DrawStyle(2));
        layer->addLine(filler);
    }
    plotDistribPoint(plot, chip, mLine, threshold, double(count));
}

void EqMpx3Form::onProgress(double percent)
{
    if (!mEngine)
        return;
    // One copy serves the whole update, so the table, the status bar and the statistics show the
    // same moment.
    const EqMpx3::Display d = mEngine->display();
    const QString elapsed = elapsedText(mStartTime);
    const uint32_t spacing = mEngine->params.spacing;
    // The order is that of table rows 2 to 9. The sub-step counts from 0 up to spacing * spacing -
    // 1, so with spacing 2 it ends at 3/4.
    const QString values[8] = {
        QString("%1 %").arg(int(percent)),
        elapsed,
        QString::number(d.currentThl),
        QString::number(d.meanAdjustment),
        QString("%1/%2").arg(d.subStep).arg(spacing * spacing),
        QString("%1/%2").arg(d.loop).arg(mEngine->params.loops),
        QString::number(d.badPixels),
        QString::number(d.notFound),
    };
    for (int r = 0; r < 8; ++r)
        ui->tblInfo->item(2 + r, 1)->setText(values[r]);
    refreshStats(d);
    mProgressBar->setValue(int(percent));
    reportJob(percent);
    mLabelThl->setText(QString("THL: %1").arg(d.currentThl));
    mLabelTime->setText("Time: " + elapsed);
}

void EqMpx3Form::refreshStats(const EqMpx3::Display& d)
{
    for (int s = 0; s < EqMpx3::STATS; ++s) {
        const std::vector<double>& m = d.means[s];
        const std::vector<double>& v = d.sigmas[s];
        // With no chip chosen, an index of -1 becomes a huge unsigned number, fails the size tests
        // below and shows 0.
        const size_t c = size_t(mChosenChip);
        // Two rows per statistic from row 10: the last one, with s = 5, fills rows 20 and 21.
        ui->tblInfo->item(10 + 2 * s, 1)->setText(number(c < m.size() ? m[c] : 0.0));
        ui->tblInfo->item(11 + 2 * s, 1)->setText(number(c < v.size() ? v[c] : 0.0));
    }
}

void EqMpx3Form::onChipButtonChange(int index)
{
    QPlot* plot = ui->pltDistrib;
    // Switches visibility only; the curves of the hidden chips stay in their layers.
    for (int c = 0; c < plot->layers.size(); ++c)
        plot->layers[c]->visible = c == index;
    plot->update();
    mChosenChip = index;
    // The table shows one chip at a time, so it is refilled at once; between runs no progress
    // signal would do it.
    if (mEngine)
        refreshStats(mEngine->display());
}

} // namespace PluginEqualization
