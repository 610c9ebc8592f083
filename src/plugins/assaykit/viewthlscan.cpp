/*
 * Lets the user scan a Medipix/Timepix device over a range of thresholds and look at the frames as
 * an image and a spectrum. The widgets are read into a ThlScanParams, the engine (ThlScanMgr)
 * measures and keeps the open beam and sample frames, and its progress signal brings control back
 * to onProgress, which refreshes counts, frame range, plot and image. Loading files and making an
 * open beam from a region change the same engine lists and end in the same redraw. updateFrame and
 * updatePlot do the drawing, working from the current widget states. The frame box counts from 1,
 * the engine's frames from 0.
 */
#include "viewthlscan.h"
#include "startclickguard.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalBlocker>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "dlgloadfiles.h"
#include "matrixmath.h"
#include "outputnames.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "replacefile.h"
#include "ui_viewthlscan.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "windowend.h"

namespace PluginAssaykit {
namespace ThlScan {

namespace {

// The frame's pixels as doubles (integer and double frames), or none.
std::vector<double> asDoubles(zv::IMpxFrame* frame)
{
    std::vector<double> values;
    const uint64_t n = frame->size();
    values.resize(n);
    // Frame types not listed here give an empty vector, which updateFrame takes as nothing to
    // draw.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: for (uint64_t i = 0; i < n; ++i) values[i] = frame->dataI16()[i]; break;
    case ZV_FRAMETYPE_U32: for (uint64_t i = 0; i < n; ++i) values[i] = frame->dataU32()[i]; break;
    // Counts above 2^53 lose their lowest digits in a double: 9007199254740993 becomes
    // 9007199254740992.
    case ZV_FRAMETYPE_U64: for (uint64_t i = 0; i < n; ++i) values[i] = double(frame->dataU64()[i]); break;
    case ZV_FRAMETYPE_DOUBLE: for (uint64_t i = 0; i < n; ++i) values[i] = frame->dataDouble()[i]; break;
    default: values.clear(); break;
    }
    return values;
}

QLabel* statusLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet("color: white;");
    return label;
}

} // namespace

ViewThlScan::ViewThlScan(QWidget* parent, zv::IZarvo* zarvo, Runbook*, zv::IDev* device)
    : QMainWindow(parent), ui(new Ui_ViewThlScan), mZarvo(zarvo), mDev(dynamic_cast<zv::IDevMpx*>(device))
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    mProgressBar = new QFancyProgressBar(this);
    mLblValue = statusLabel(tr("Value: -"), this);
    mLblOpenBeam = statusLabel(tr("OpenBeam Frames: -"), this);
    mLblSample = statusLabel(tr("Sample Frames: -"), this);
    // The dark bar draws no messages of its own: the state of the window goes into a label.
    mLblStatus = statusLabel(QString(), this);
    // A long reason gives way before the window widens past a small screen; its tool tip
    // holds it whole.
    mLblStatus->setMinimumWidth(1);
    ui->statusBar->addWidget(mLblStatus, 1);
    setWindowTitle(tr("Threshold Scan (%1)").arg(device ? QString::fromStdString(device->fullName()) : QString()));
    mOpenBeamFile = new loadedfile::Label(this, tr("Open beam"));
    mOpenBeamFile->setObjectName("lOpenBeamFile");
    mSampleFile = new loadedfile::Label(this, tr("Sample"));
    mSampleFile->setObjectName("lSampleFile");
    // The casts give the braced list one element type, which the range loop needs to deduce it.
    for (QLabel* label : {static_cast<QLabel*>(mOpenBeamFile), static_cast<QLabel*>(mSampleFile)})
        label->setStyleSheet("color: white;");
    for (QWidget* w : std::initializer_list<QWidget*>{mOpenBeamFile, mSampleFile, new QVLine(this), mLblOpenBeam, new QVLine(this), mLblSample,
                                                      new QVLine(this), mLblValue, new QVLine(this), mProgressBar})
        ui->statusBar->addPermanentWidget(w);
    QMpxFrame* frame = ui->mpxFrame->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    frame->xAxis.hide();
    frame->yAxis.hide();
    // Only a Medipix3 shows the threshold choice. On other devices the combo box is hidden, yet
    // its index still goes into the scan parameters and into the question for the unit.
    const bool mpx3 = device && device->deviceType() == ZV_DEVTYPE_MPX3;
    ui->lThreshold->setVisible(mpx3);
    ui->cmbThreshold->setVisible(mpx3);
    connect(frame, &QMpxFrame::clicked, this, &ViewThlScan::onFrameClicked);
    connect(frame, &QMpxFrame::selectionRectsChanged, this, &ViewThlScan::onFrameSelectionRectsChanged);
    // The engine has to exist before setParamsToGui and showThresholdUnit run: setting the
    // threshold index can call showThresholdUnit through the combo box's slot, and that reads
    // mEngine->devGone.
    mEngine = new ThlScanMgr(zarvo, mDev);
    connect(mEngine, &ThlScanMgr::sigProgress, this, &ViewThlScan::onProgress);
    setParamsToGui(mEngine->params);
    mUnitWatch = new ThresholdUnitWatch(device, this);
    connect(mUnitWatch, &ThresholdUnitWatch::changed, this, &ViewThlScan::showThresholdUnit);
    showThresholdUnit();
}

// Brings each label, suffix, tool tip and axis title that names a threshold unit in line with the
// selected threshold's calibration. It runs at construction, when another threshold is chosen and
// when the unit watch reports a change. Only texts change; the numbers in the fields are not
// converted.
void ViewThlScan::showThresholdUnit()
{
    // A device that went is asked nothing: the last unit stays.
    if (!mEngine->devGone)
        mThresholdsInKev = thresholdCalibrated(mDev, ui->cmbThreshold->currentIndex());
    const QString unit = thresholdUnitName(mThresholdsInKev);
    // Every chip without a threshold calibration takes the scan's values as DAC steps.
    const QString meaning = mThresholdsInKev
                                ? tr("in keV, through the device's threshold calibration")
                                : tr("in DAC steps: not every chip of the device has a threshold calibration, "
                                     "and a chip without one takes the values as DAC values (a calibration in "
                                     "the device's configuration makes them keV)");
    // One row per scan limit, so that a label and its field always carry the same tip.
    const struct {
        QLabel* label;
        QWidget* field;
        QString text;
        QString tip;
    } fields[] = {
        {ui->lFrom, ui->sbFrom, tr("From [%1]").arg(unit), tr("The first threshold of the scan, %1.").arg(meaning)},
        {ui->lTo, ui->sbTo, tr("To [%1]").arg(unit), tr("The last threshold of the scan, %1.").arg(meaning)},
        {ui->lStep, ui->sbStep, tr("Step [%1]").arg(unit),
         tr("The distance between two thresholds of the scan, %1.").arg(meaning)},
    };
    for (const auto& f : fields) {
        f.label->setText(f.text);
        f.label->setToolTip(f.tip);
        f.field->setToolTip(f.tip);
    }
    // The deconvolution weighs each point by its threshold: c and g per threshold unit,
    // h a distance of thresholds.
    ui->sbC->setSuffix(QStringLiteral(" /") + unit);
    ui->sbG->setSuffix(QStringLiteral(" /") + unit);
    ui->sbH->setSuffix(QStringLiteral(" ") + unit);
    ui->sbC->setToolTip(tr("VC deconvolution: the constant part of each point's weight, per %1 of the step").arg(unit));
    ui->sbG->setToolTip(
        tr("VC deconvolution: the part of each point's weight that decays with the threshold, per %1 of the step")
            .arg(unit));
    ui->sbH->setToolTip(
        tr("VC deconvolution: the threshold scale of that decay (its part falls by a factor e over h), in %1")
            .arg(unit));
    ui->plot->setAxisTitles(tr("Threshold (%1)").arg(unit), tr("Counts"));
}

void ViewThlScan::on_cmbThreshold_currentIndexChanged(int) { showThresholdUnit(); }

// Cuts the unit watch and the engine off from the device at once, in the calling thread, and
// leaves the widgets to a queued call that runs in the window's own thread. With the window as
// context object, Qt drops that call if the window is destroyed first.
void ViewThlScan::deviceRemoved()
{
    mUnitWatch->detach();
    mEngine->deviceRemoved();
    QMetaObject::invokeMethod(
        this,
        [this] {
            mLblStatus->setText(tr("The device was removed"));
            zvwin::disableDeviceActions({ui->btStart});
        },
        Qt::QueuedConnection);
}

// Frames of either kind, measured or loaded, are enough to count as results.
bool ViewThlScan::keepsResultsAfterRemoval() const
{
    return mEngine->openBeamCount() + mEngine->sampleCount() > 0;
}

ViewThlScan::~ViewThlScan()
{
    // No device event reaches the window once its destruction has begun.
    delete mUnitWatch;
    // The dialog is handed the engine in showDialog, so it goes before the engine does. It is also
    // a child of the window; deleting it here takes it off the parent's list, so it is not deleted
    // twice.
    delete mLoadDialog;
    // The engine's destructor ends a running scan and waits for its worker.
    delete mEngine;
    // This frees only the struct of pointers. The widgets themselves are children of the window
    // and go with the base class destructor.
    delete ui;
}

ThlScanParams ViewThlScan::getParamsFromGui() const
{
    ThlScanParams p;
    p.from = ui->sbFrom->value();
    p.to = ui->sbTo->value();
    p.step = ui->sbStep->value();
    p.count = ui->sbCount->value();
    bool ok = false;
    // Text that is no number becomes 0, a time that acqTimeAccepted refuses as well.
    const double time = decimalValue(ui->edTime->text(), &ok);
    p.time = ok ? time : 0;
    p.openBeam = ui->rbOpenBeam->isChecked();
    p.openBeamFile = ui->edFileOpenBeam->text().toStdString();
    p.sampleFile = ui->edFileSample->text().toStdString();
    p.multiOpenBeam = ui->chbMultiOpenBeam->isChecked();
    p.multiSample = ui->chbMultiSample->isChecked();
    p.thresholdIndex = ui->cmbThreshold->currentIndex();
    return p;
}

// The counterpart of getParamsFromGui, used to show the engine's initial parameters.
void ViewThlScan::setParamsToGui(const ThlScanParams& p)
{
    ui->sbFrom->setValue(p.from);
    ui->sbTo->setValue(p.to);
    ui->sbStep->setValue(p.step);
    ui->sbCount->setValue(p.count);
    // Six significant digits are shown, so a time of 0.1234567 reads 0.123457 and is read back in
    // that rounded form.
    ui->edTime->setText(QString::number(p.time, 'g', 6));
    ui->rbOpenBeam->setChecked(p.openBeam);
    ui->rbSample->setChecked(!p.openBeam);
    ui->edFileOpenBeam->setText(QString::fromStdString(p.openBeamFile));
    ui->edFileSample->setText(QString::fromStdString(p.sampleFile));
    ui->chbMultiOpenBeam->setChecked(p.multiOpenBeam);
    ui->chbMultiSample->setChecked(p.multiSample);
    ui->cmbThreshold->setCurrentIndex(p.thresholdIndex);
}

// The kind of frame shown, which is a separate choice from rbOpenBeam and rbSample: those select
// what the next scan measures.
ThlScanMgr::FrameType ViewThlScan::currentKind() const
{
    if (ui->rbSampleFrame->isChecked())
        return ThlScanMgr::Sample;
    if (ui->rbNormalize->isChecked())
        return ThlScanMgr::Normalized;
    return ThlScanMgr::OpenBeam;
}

// Sets the range of the frame box and its slider together, with their signals blocked, so the
// caller has to redraw. The maximum never falls below the minimum: with no frames and a minimum of
// 1 the range is 1 to 1. A negative value means keep the current frame, though the new range may
// still move it, as from 1 to 2 when the minimum becomes 2.
void ViewThlScan::setFrameRange(int minimum, int maximum, int value)
{
    const QSignalBlocker a(ui->sbFrame), b(ui->slFrame);
    // The unary plus turns each lambda into a plain function pointer, so both entries of the list
    // have the same type.
    for (auto setRange : {+[](Ui_ViewThlScan* u, int lo, int hi) { u->sbFrame->setRange(lo, hi); },
                          +[](Ui_ViewThlScan* u, int lo, int hi) { u->slFrame->setRange(lo, hi); }})
        setRange(ui, minimum, std::max(minimum, maximum));
    if (value >= 0) {
        ui->sbFrame->setValue(value);
        ui->slFrame->setValue(value);
    }
}

// Start and Abort share this button, and its "on" property tells which of the two a click means. A
// start passes the checks of operating mode and time first; a refused one returns before any
// widget has changed.
void ViewThlScan::on_btStart_clicked()
{
    if (ui->btStart->property("on").toBool()) {
        ui->btStart->setText(tr("Start"));
        ui->btStart->setProperty("on", false);
        mEngine->abortScan();
        enableGui(false);
        return;
    }
    // A removed device is asked nothing.
    if (mEngine->devGone)
        return;
    const int type = mDev ? mDev->deviceType() : 0;
    if (type == ZV_DEVTYPE_TPX3) {
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
        if (tpx3 && tpx3->operationMode() != ZV_TPX3_OPM_EVENT_ITOT) {
            QMessageBox::warning(this, tr("Error"), tr("Timepix3 detector has to be setup in Event+IToT mode."),
                                 QMessageBox::Ok);
            return;
        }
    }
    if (type == ZV_DEVTYPE_MPX3) {
        auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(mDev);
        // A device that does not offer the Medipix3 interface is treated as being in a single
        // threshold mode and passes this check.
        const int mode = mpx3 ? mpx3->operationMode() : ZV_MPX3_OPM_SPM_1CH;
        if (mode == ZV_MPX3_OPM_SPM_2CH || mode == ZV_MPX3_OPM_SPM_2CH_COLOR || mode > ZV_MPX3_OPM_CSM_COLOR) {
            QMessageBox::warning(this, tr("Error"),
                                 tr("Medipix3 detector has to be setup in single threshold image mode, not two."),
                                 QMessageBox::Ok);
            return;
        }
    }
    // The time is checked first: with nan, a negative time or text the scan would only fail
    // at its first step.
    const QString timeText = ui->edTime->text().trimmed();
    if (!acqTimeAccepted(timeText)) {
        const double lo = mDev->acqTimeMin(), hi = mDev->acqTimeMax();
        QMessageBox::warning(this, tr("Error"),
                             tr("Invalid time \"%1\": the acquisition time has to be a number of seconds from %2 to %3.")
                                 .arg(timeText)
                                 .arg(lo > 0 ? lo : 0, 0, 'g')
                                 .arg(hi, 0, 'g'),
                             QMessageBox::Ok);
        return;
    }
    // Button, bar and radio buttons take their running state before startScan. Were they set after
    // it, a progress report that arrives during the call and ends the scan would have its idle
    // state overwritten.
    ui->btStart->setText(tr("Abort"));
    ui->btStart->setProperty("on", true);
    mProgressBar->setValue(0);
    const ThlScanParams p = getParamsFromGui();
    enableGui(true);
    mEngine->startScan(p);
}

// Accepts a finite number above zero that lies within the device's limits, both ends included. A
// limit of zero or less does not apply: with a minimum of 0 and a maximum of 100, 0.0001 and 100
// pass and 100.5 is refused.
bool ViewThlScan::acqTimeAccepted(const QString& text) const
{
    bool ok = false;
    const double time = decimalValue(text, &ok);
    // Writing !(time > 0) instead of time <= 0 also refuses nan, for which each comparison is
    // false.
    if (!ok || !std::isfinite(time) || !(time > 0) || !mDev)
        return false;
    const double lo = mDev->acqTimeMin(), hi = mDev->acqTimeMax();
    return !(lo > 0 && time < lo) && !(hi > 0 && time > hi);
}

// Handles each progress report of the engine, the last one included. The engine's failure text is
// asked for only once the scan has finished, and while it is empty the bar follows the percentage.
void ViewThlScan::onProgress(double value, double percent, bool finished)
{
    // A scan that ended on an error keeps the progress it made and says why.
    const std::string failure = finished ? mEngine->failure() : std::string();
    forgetReplacedFiles();
    if (failure.empty())
        mProgressBar->setValue(int(percent));
    mLblValue->setText(tr("Value: %1").arg(value, 0, 'g'));
    const int openBeam = mEngine->openBeamCount(), sample = mEngine->sampleCount();
    mLblOpenBeam->setText(tr("OpenBeam Frames: %1").arg(openBeam));
    mLblSample->setText(tr("Sample Frames: %1").arg(sample));
    // The count follows the kind being measured, not the kind shown. enableGui keeps both radio
    // buttons disabled during a scan, so they still tell which list is growing. The newest frame
    // is then selected.
    const int measured = ui->rbOpenBeam->isChecked() ? openBeam : sample;
    setFrameRange(ui->chbDifferential->isChecked() ? 2 : 1, measured, measured);
    if (finished) {
        ui->btStart->setText(tr("Start"));
        ui->btStart->setProperty("on", false);
    }
    enableGui(!finished);
    updatePlot(false);
    updateFrame();
    if (failure.empty())
        return;
    const QString text = tr("The threshold scan stopped: %1").arg(QString::fromStdString(failure));
    // The report comes last, so the button, the counts and the plot already show the ended scan
    // when the message box opens.
    zvwin::reportJobEnd(mZarvo, "assaykit", text,
                        [this, text] { QMessageBox::warning(this, tr("Error"), text, QMessageBox::Ok); });
}

// Besides locking the choice of what to measure during a scan, this offers only the kinds that
// have frames; the normalized view needs both lists. It therefore has to be called after each
// change of the lists too, not just at the start and end of a scan.
void ViewThlScan::enableGui(bool running)
{
    const int openBeam = mEngine->openBeamCount(), sample = mEngine->sampleCount();
    ui->rbNormalize->setEnabled(openBeam > 0 && sample > 0);
    ui->rbOpenBeamFrame->setEnabled(openBeam > 0);
    ui->rbSampleFrame->setEnabled(sample > 0);
    ui->rbOpenBeam->setEnabled(!running);
    ui->rbSample->setEnabled(!running);
}

// Draws the selected frame. Interpolation and inversion work on a copy, so the engine's frame
// keeps its values and unchecking a box brings them back. Without a frame, or with an unsupported
// pixel type, the panel keeps the image it has.
void ViewThlScan::updateFrame()
{
    mEngine->useMedian = ui->chbMedian->isChecked();
    FrameRef frame = mEngine->frame(ui->sbFrame->value() - 1, currentKind(), ui->chbDifferential->isChecked());
    if (!frame)
        return;
    std::vector<double> values = asDoubles(frame.get());
    if (values.empty())
        return;
    const uint32_t width = frame->width(), height = frame->height();
    if (ui->chbInterpolate->isChecked())
        interpolateZeroPixels(values.data(), width, height);
    if (ui->chbInvert->isChecked())
        for (double& v : values)
            v = -v;
    ui->mpxFrame->setData(values.data(), width, height);
}

// Layer 0 holds the spectrum and layer 1 the marker of the selected frame. With keep set and both
// layers present only the marker is replaced, which is enough when just the frame number changed;
// anything that alters the curve has to pass false.
void ViewThlScan::updatePlot(bool keep)
{
    mEngine->useMedian = ui->chbMedian->isChecked();
    // A selected region comes before everything else, then Global. In both cases the pixel stays
    // -1, and the pixel boxes count only when neither applies.
    int pixel = -1;
    const zv::Region* region = selectionRegion();
    if (!region && !ui->chbGlobal->isChecked())
        pixel = ui->sbPixelY->value() * 256 + ui->sbPixelX->value();
    Buffer<double> values;
    mEngine->spectrum(pixel, region, ui->chbDifferential->isChecked(), currentKind(), values);
    if (ui->chbInvert->isChecked())
        for (uint64_t i = 0; i < values.size; ++i)
            values.data[i] = -values.data[i];
    const double from = ui->sbFrom->value(), step = ui->sbStep->value();
    // The c and g fields are per threshold unit, so they are multiplied by the step to give the
    // weight per point: 0.5 per keV at a step of 0.2 keV gives 0.1. h is a distance on the
    // threshold axis and is passed unscaled.
    if (ui->chbDeconv->isChecked())
        ThlScanMgr::deconvSpectrum(values, ui->sbC->value() * step, ui->sbG->value() * step, ui->sbH->value(), from,
                                   step);
    QPlot* plot = ui->plot;
    if (!keep || plot->layers.size() < 2) {
        plot->clear();
        plot->addEmptyLayer();
        plot->addEmptyLayer();
        const int n = int(values.size);
        QPlotLine* line = nullptr;
        // A differential curve leaves out its first value and starts one step later: 5 values from
        // threshold 10 at step 1 are drawn as 4 points from 11 to 14. This matches the frame
        // range, which starts at 2 in this mode.
        if (ui->chbDifferential->isChecked() && n >= 2)
            line = new QPlotLine(from + step, step, n - 1, values.data + 1);
        else
            line = new QPlotLine(from, step, n, values.data);
        plot->layers[0]->addLine(line);
    }
    plot->layers[1]->clear();
    auto* marker = new QPlotVerticalLine;
    marker->x = from + step * ui->sbFrame->value();
    marker->setWidth(2);
    marker->color = QColor(0, 0, 255);
    plot->layers[1]->addObject(marker);
    plot->setAutoRange(true, true);
    plot->update();
}

void ViewThlScan::onFrameSelectionRectsChanged(QList<QRect> rects)
{
    if (rects.isEmpty()) {
        mHasRegion = false;
        mRegion = zv::Region{-1, 0, 0, 0};
        ui->lRegion->setText(tr("None"));
        updatePlot(false);
    } else {
        // Only rectangles added since the last call are looked at, and the last of them becomes
        // the region. With 2 known and 3 now in the list, only index 2 is read.
        for (int i = int(mLastRects.size()); i < rects.size(); ++i) {
            const QRect& r = rects[i];
            ui->lRegion->setText(tr("Region: %1, %2, %3, %4").arg(r.left()).arg(r.top()).arg(r.right()).arg(r.bottom()));
            // QRect's right and bottom are the last column and row inside it, hence the + 1: left
            // 10 and right 19 make a width of 10.
            mRegion = zv::Region{r.left(), r.top(), r.right() - r.left() + 1, r.bottom() - r.top() + 1};
            mHasRegion = true;
            updatePlot(false);
        }
    }
    // Stored only after the loop, which needs the old length to find the new rectangles.
    mLastRects = rects;
}

// Makes the clicked pixel the source of the spectrum. In Global mode the pixel boxes are not used,
// so a click changes nothing.
void ViewThlScan::onFrameClicked(unsigned x, unsigned y, unsigned, unsigned, Qt::MouseButton)
{
    if (ui->chbGlobal->isChecked())
        return;
    {
        // Unblocked, each box would redraw through its own slot, the first time with the new
        // column and the old row.
        const QSignalBlocker a(ui->sbPixelX), b(ui->sbPixelY);
        ui->sbPixelX->setValue(int(x));
        ui->sbPixelY->setValue(int(y));
    }
    updateFrame();
    updatePlot(false);
}

// The frame box is the master of the pair: it moves the slider silently and redraws. Dragging the
// slider only sets the box, so one move leads to one redraw.
void ViewThlScan::on_sbFrame_valueChanged(int value)
{
    {
        const QSignalBlocker block(ui->slFrame);
        ui->slFrame->setValue(value);
    }
    updateFrame();
    updatePlot(true);
}

void ViewThlScan::on_slFrame_sliderMoved(int value) { ui->sbFrame->setValue(value); }

void ViewThlScan::on_rbOpenBeamFrame_clicked()
{
    updateFrame();
    updatePlot(false);
}

void ViewThlScan::on_rbNormalize_clicked() { on_rbOpenBeamFrame_clicked(); }
void ViewThlScan::on_rbSampleFrame_clicked() { on_rbOpenBeamFrame_clicked(); }

void ViewThlScan::on_chbDifferential_clicked()
{
    // The maximum is passed on unchanged and -1 keeps the selected frame, except that frame 1
    // moves to 2 when differential mode is switched on.
    setFrameRange(ui->chbDifferential->isChecked() ? 2 : 1, ui->sbFrame->maximum(), -1);
    updatePlot(false);
    updateFrame();
}

void ViewThlScan::on_chbGlobal_clicked()
{
    updatePlot(false);
    updateFrame();
}

void ViewThlScan::on_chbInvert_clicked() { on_chbGlobal_clicked(); }
void ViewThlScan::on_sbPixelX_valueChanged(int) { on_rbOpenBeamFrame_clicked(); }
void ViewThlScan::on_sbPixelY_valueChanged(int) { on_rbOpenBeamFrame_clicked(); }
void ViewThlScan::on_chbInterpolate_clicked() { updateFrame(); }
void ViewThlScan::on_chbDeconv_clicked() { updatePlot(false); }
void ViewThlScan::on_sbC_editingFinished() { updatePlot(false); }
void ViewThlScan::on_sbG_editingFinished() { updatePlot(false); }
void ViewThlScan::on_sbH_editingFinished() { updatePlot(false); }

void ViewThlScan::on_btDeconvAll_clicked()
{
    const double step = ui->sbStep->value();
    // The factors are scaled by the step as in updatePlot, so frames and spectrum are weighted
    // alike.
    mEngine->deconvFrames(ui->sbC->value() * step, ui->sbG->value() * step, ui->sbH->value(), ui->sbFrom->value(),
                          step);
}

void ViewThlScan::on_btClear_clicked()
{
    ui->plot->clear();
    ui->plot->update();
    // The two empty layers are put back because updatePlot(true) then finds them and draws only
    // the marker. The curve returns with the next updatePlot(false).
    ui->plot->addEmptyLayer();
    ui->plot->addEmptyLayer();
}

void ViewThlScan::on_btRegionOpenBeam_clicked()
{
    if (!mHasRegion)
        return;
    // The region's values become the open beam, so a file name shown for the old list is dropped
    // if the list changed, and enableGui can now offer the normalized view.
    mEngine->createOpenBeamFromRegion(&mRegion, currentKind(), ui->chbDifferential->isChecked());
    forgetReplacedFiles();
    enableGui(false);
    updateFrame();
    updatePlot(false);
}

void ViewThlScan::on_rbSample_clicked()
{
    ui->edFileOpenBeam->setEnabled(false);
    ui->edFileSample->setEnabled(true);
}

void ViewThlScan::on_rbOpenBeam_clicked()
{
    ui->edFileOpenBeam->setEnabled(true);
    ui->edFileSample->setEnabled(false);
}

void ViewThlScan::on_btBrowseOpenBeam_clicked()
{
    const QString file = QMyFileDialog::getSaveFileName(this, tr("Open Beam File"), QLastDir("thlscan"),
                                                        "Zarvo Multiu Frame (*.zmf);;ASCII Matrix (*.txt);; HDF5 File (*.h5)");
    ui->edFileOpenBeam->setText(QDir::toNativeSeparators(file));
}

void ViewThlScan::on_btBrowseSample_clicked()
{
    const QString file = QMyFileDialog::getSaveFileName(this, tr("Sample File"), QLastDir("thlscan"),
                                                        "Zarvo Multi Frame (*.zmf);;ASCII Matrix (*.txt);; HDF5 File (*.h5)");
    ui->edFileSample->setText(QDir::toNativeSeparators(file));
}

// The dialog is created at the first use and kept for later ones. If showDialog returns false,
// nothing in the window changes.
void ViewThlScan::on_acLoadDataFiles_triggered()
{
    if (!mLoadDialog)
        mLoadDialog = new DlgLoadFiles(this);
    if (!mLoadDialog->showDialog(mEngine))
        return;
    const ThlScanMgr::LoadOutcome& outcome = mLoadDialog->outcome;
    // A list the load did not replace keeps its frames, and its file keeps its name.
    if (outcome.openBeam) {
        mOpenBeamFile->setFiles(mLoadDialog->openBeamPaths);
        // The list's generation is noted together with the file names; forgetReplacedFiles
        // compares it later.
        mOpenBeamFileGeneration = mEngine->listGeneration(true);
    }
    if (outcome.sample) {
        mSampleFile->setFiles(mLoadDialog->samplePaths);
        mSampleFileGeneration = mEngine->listGeneration(false);
    }
    // The label is cleared only while it still shows the previous load's failure, so another
    // message, such as the one about a removed device, stays.
    if (mLblStatus->text() == mLoadFailure) {
        mLblStatus->clear();
        mLblStatus->setToolTip(QString());
    }
    mLoadFailure = outcome.failures.join(QStringLiteral("; "));
    if (!mLoadFailure.isEmpty()) {
        mLblStatus->setText(mLoadFailure);
        mLblStatus->setToolTip(outcome.failures.join(QLatin1Char('\n')));
    }
    showLoadedFrames();
}

// A file name is shown only as long as the list still is the one loaded from it. If the generation
// was 3 at loading and a scan has since made it 4, the name goes.
void ViewThlScan::forgetReplacedFiles()
{
    if (mOpenBeamFileGeneration != mEngine->listGeneration(true))
        mOpenBeamFile->clearFiles();
    if (mSampleFileGeneration != mEngine->listGeneration(false))
        mSampleFile->clearFiles();
}

// Sets the frame range to the longer of the two lists and selects its last frame: 20 open beam and
// 30 sample frames select frame 30. The signals are blocked so that the drawing happens once, at
// the end, when the kind is settled too.
void ViewThlScan::showLoadedFrames()
{
    const int openBeam = mEngine->openBeamCount(), sample = mEngine->sampleCount();
    const int count = std::max(openBeam, sample);
    {
        const QSignalBlocker a(ui->sbFrame), b(ui->slFrame);
        ui->sbFrame->setMaximum(std::max(count, ui->sbFrame->minimum()));
        ui->slFrame->setMaximum(std::max(count, ui->slFrame->minimum()));
        ui->sbFrame->setValue(count);
        ui->slFrame->setValue(count);
    }
    // What was loaded shows at once: the counts, a kind that has frames, the frame and its
    // spectrum.
    mLblOpenBeam->setText(tr("OpenBeam Frames: %1").arg(openBeam));
    mLblSample->setText(tr("Sample Frames: %1").arg(sample));
    enableGui(mEngine->isScanning());
    const bool kindEmpty = (currentKind() == ThlScanMgr::Sample && sample == 0) ||
                           (currentKind() == ThlScanMgr::OpenBeam && openBeam == 0) ||
                           (currentKind() == ThlScanMgr::Normalized && (sample == 0 || openBeam == 0));
    // setChecked does not emit clicked, so the radio button's slot does not run and the redraw
    // below is needed.
    if (kindEmpty && count > 0)
        (sample > 0 ? ui->rbSampleFrame : ui->rbOpenBeamFrame)->setChecked(true);
    updateFrame();
    updatePlot(false);
}

void ViewThlScan::on_acSaveCurrentFrames_triggered()
{
    const QString file = QMyFileDialog::getSaveFileName(this, tr("Save Frames"), QLastDir("thlscan"),
                                                        "ASCII Matrix (*.txt);;Zarvo Multi Frame (*.zmf)");
    if (file.isEmpty())
        return;
    saveFramesTo(QDir::toNativeSeparators(file));
}

// Writes the frames of the shown kind, either all into one file, when the name ends in zmf, or
// each into a numbered file of its own. The list of frames and paths is made up before the user is
// asked anything. A failure is confined to its own path, and all failures are reported together at
// the end.
void ViewThlScan::saveFramesTo(const QString& name)
{
    const bool multi = name.endsWith("zmf");
    const std::string base = name.toStdString();
    std::vector<std::pair<std::string, FrameRef>> frames;
    for (int i = 0; i < ui->sbFrame->maximum(); ++i) {
        FrameRef frame = mEngine->frame(i, currentKind(), ui->chbDifferential->isChecked());
        if (frame)
            frames.emplace_back(multi ? base : zv::getFileNameIdx(base, uint32_t(i), 3, nullptr, nullptr),
                                std::move(frame));
    }
    // The file dialog asked about the one .zmf file; numbered files are asked about here. A
    // file that is there is replaced, never appended to.
    if (!multi) {
        QStringList existing;
        for (const auto& entry : frames)
            if (QFileInfo::exists(QString::fromStdString(entry.first)))
                existing.append(QString::fromStdString(entry.first));
        // No is the default button, and any answer but Yes leaves without writing a single file.
        if (!existing.isEmpty() &&
            QMessageBox::question(this, tr("Save Frames"),
                                  tr("%1 already exists.\nDo you want to replace it?").arg(existing.join(", ")),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    // Each old file is replaced only by a whole new one, written beside it.
    std::set<std::string> old;
    // Which files exist is settled before the first save. All frames of a .zmf share one path, so
    // a check made later, at the second frame, would take the file just created by the first for
    // an old one.
    for (const auto& entry : frames)
        if (QFileInfo::exists(QString::fromStdString(entry.first)))
            old.insert(entry.first);
    // One set per path, opened at its first frame and reused: 30 frames for an existing .zmf all
    // go to the same stage path. Paths without an old file get no set and are written directly.
    std::map<std::string, std::unique_ptr<zv::ReplaceFileSet>> replacing;
    QStringList failed;
    auto failedWith = [&failed](const std::string& path, const std::string& reason) {
        const QString entry = reason.empty() ? QString::fromStdString(path)
                                             : QString("%1 (%2)").arg(QString::fromStdString(path),
                                                                      QString::fromStdString(reason));
        // The same path with the same reason is listed once.
        if (!failed.contains(entry))
            failed.append(entry);
    };
    std::set<std::string> broken;
    for (const auto& [path, frame] : frames) {
        if (broken.count(path))
            continue;
        std::string into = path;
        auto set = replacing.find(path);
        if (set == replacing.end() && old.count(path)) {
            auto fresh = std::make_unique<zv::ReplaceFileSet>(path, std::vector<std::string>{".dsc", ".idx"});
            if (!fresh->open()) {
                failedWith(path, fresh->error());
                broken.insert(path);
                continue;
            }
            set = replacing.emplace(path, std::move(fresh)).first;
        }
        if (set != replacing.end())
            into = set->second->stagePath();
        if (frame->save(into.c_str(), ZV_FTYPE_MULTI_FRAME, 0) != 0) {
            failedWith(path, std::string());
            broken.insert(path);
            // With its set gone from the map, this path is not reached by the commit loop below,
            // so a partly written file does not take the old one's place.
            replacing.erase(path);
        }
    }
    // Commits wait until all saves are done, because only then is a file that several frames share
    // complete.
    for (auto& [path, set] : replacing)
        if (!broken.count(path) && !set->commit())
            failedWith(path, set->error());
    if (!failed.isEmpty())
        QMessageBox::warning(this, tr("Error"), tr("Cannot save the frames to %1").arg(failed.join(", ")));
}

} // namespace ThlScan
} // namespace PluginAssaykit
