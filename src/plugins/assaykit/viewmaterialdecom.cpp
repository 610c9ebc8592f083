/*
 * Measures or loads pairs of frames, one frame per threshold, and turns a sample pair into two
 * material images with the help of a calibration pair and a grid of regions. A worker thread
 * acquires into measuredPair and reports by queued signals; slots on the GUI thread then take the
 * pair as calibration, sample or beam-hardening mask. From there calibItems, materialPair and
 * smoothedPair are derived in that order, and showFrame displays what the radio buttons select.
 * mEndLock guards the worker's running flag, and devGone keeps the view from calling a removed
 * device.
 */
#include "viewmaterialdecom.h"
#include "startclickguard.h"
#include "savefile.h"

#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dlgmdgrid.h"
#include "mdmaterial.h"
#include "qdlgchooseframefromfile.h"
#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "replacefile.h"
#include "threads.h"
#include "ui_viewmaterialdecom.h"
#include "workerend.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "typedvalues.h"
#include "zv/IMetaData.h"
#include "zv/IMpxDacs.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "windowend.h"

namespace PluginAssaykit {

namespace {

// The destructor's limit for the worker to end. A device removal waits only for the shorter
// zvwin::kRemovalStopMs.
constexpr auto WORKER_END_WAIT = std::chrono::seconds(20);
const char* const SETTINGS_NAME = "assaykit_md";

// Wraps the pixels of a frame without copying them: the matrix points into the frame and must not
// be used after the frame is released. A null frame gives a default matrix, so a caller that
// indexes the data checks valid() first.
MdMatrix matrixOf(zv::IMpxFrame* frame)
{
    MdMatrix m;
    if (frame) {
        m.data = frame->dataDouble(0);
        m.width = int(frame->width());
        m.height = int(frame->height());
    }
    return m;
}

MdMatrix matrixOf(const FrameRef& frame) { return matrixOf(frame.get()); }

// general() is for labels and table cells and keeps six significant digits: 1234567 becomes
// 1.23457e+06. shortest() writes as many digits as are needed to read the same double back, for
// the tool tip.
QString general(double value) { return QString::number(value, 'g', 6); }
QString shortest(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

// A name the device can save to: the form's "*.h5" and other patterns are no file name.
std::string outputName(const QString& text)
{
    const QString t = text.trimmed();
    // The empty string is a valid answer: measureFrame then acquires without writing a file.
    if (t.isEmpty() || t.contains('*') || t.contains('?'))
        return std::string();
    return t.toUtf8().toStdString();
}

// The first double of an item that is one 8-byte double, else fallback.
double doubleItem(zv::IMpxFrame* frame, const char* name, double fallback)
{
    if (!frame->hasMetaData(name))
        return fallback;
    const zv::IMetaData* item = frame->metaData(name);
    if (!item || item->type() != DT_DOUBLE || item->size() != sizeof(double) || !item->data())
        return fallback;
    // The bytes are copied instead of reading through a cast pointer, so the item's buffer need
    // not be aligned for a double.
    double v = 0;
    std::memcpy(&v, item->data(), sizeof v);
    return v;
}

} // namespace

// The device is cross-cast to IDevMpx, so mDev is null for a null device and for one without that
// interface. Code that uses mDev has to allow for this; the size functions fall back to a fixed
// size and measureFrames refuses to start.
ViewMaterialDecom::ViewMaterialDecom(QWidget* parent, zv::IZarvo* zarvo, Runbook*, zv::IDev* device)
    : QMainWindow(parent), ui(new Ui_ViewMaterialDecom), mZarvo(zarvo), mDev(dynamic_cast<zv::IDevMpx*>(device))
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStart);
    StartButtonHold::install(ui->btMeasureBH);
    setWindowTitle(tr("Material Decomposition (%1)")
                       .arg(device ? QString::fromStdString(device->fullName()) : QString()));
    QMpxFrame* frame = ui->mpxPanel->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();
    // The range follows the whole frame, not the selection rectangles of the statistics.
    ui->mpxPanel->mRangeFromSelection = false;
    ui->mpxPanel->setAutoRange(1);
    statusLabel = new QLabel(QStringLiteral("-"), this);
    statusLabel->setStyleSheet("color: white;");
    progressBar = new QFancyProgressBar(this);
    ui->statusBar->addPermanentWidget(statusLabel);
    ui->statusBar->addPermanentWidget(new QVLine(this));
    ui->statusBar->addPermanentWidget(progressBar);

    // The worker emits these signals, and a queued connection runs the slots on the GUI thread in
    // the order of emission. So the slot that takes the measured pair runs before onFinished gives
    // the buttons back.
    connect(this, &ViewMaterialDecom::sigProgress, this, &ViewMaterialDecom::onProgress, Qt::QueuedConnection);
    connect(this, &ViewMaterialDecom::sigProgressText, this, &ViewMaterialDecom::onProgressText,
            Qt::QueuedConnection);
    connect(this, &ViewMaterialDecom::sigBHMeasured, this, &ViewMaterialDecom::onBHMeasured, Qt::QueuedConnection);
    connect(this, &ViewMaterialDecom::sigCalibMeasured, this, &ViewMaterialDecom::onCalibMeasured,
            Qt::QueuedConnection);
    connect(this, &ViewMaterialDecom::sigSampleMeasured, this, &ViewMaterialDecom::onSampleMeasured,
            Qt::QueuedConnection);
    connect(this, &ViewMaterialDecom::sigFinished, this, &ViewMaterialDecom::onFinished, Qt::QueuedConnection);
    // Emitted on the GUI thread too (loading): the warning shows at once there.
    connect(this, &ViewMaterialDecom::sigErrorText, this, &ViewMaterialDecom::onErrorText, Qt::AutoConnection);
    connect(frame, &QMpxFrame::clicked, this, &ViewMaterialDecom::onFrameClicked);
    connect(frame, &QMpxFrame::selectionRectsChanged, this, &ViewMaterialDecom::onSelectionRectsChanged);
    connect(frame, &QMpxFrame::dropFiles, this, &ViewMaterialDecom::onDroppedFiles, Qt::QueuedConnection);
    // The image takes a plain function and an integer, so the address of the view travels as that
    // integer and onFrameTooltipWrapper casts it back before calling the member.
    frame->image->tooltipCallback = &ViewMaterialDecom::onFrameTooltipWrapper;
    frame->image->tooltipUserData = reinterpret_cast<intptr_t>(this);
    // Without the plug-in's pictures the mask buttons would be blank.
    const std::pair<QToolButton*, const char*> texts[] = {{ui->btAdd, "+"},
                                                          {ui->btRemove, "-"},
                                                          {ui->btOpen, "Open"},
                                                          {ui->btSave, "Save"},
                                                          {ui->btMeasureBH, "Measure"}};
    for (const auto& [button, text] : texts)
        if (button->icon().pixmap(16, 16).isNull()) {
            button->setIcon(QIcon());
            button->setText(tr(text));
        }
    enableGui(false);
    // One set of masks per threshold, both sized from the device. Entry i of both sets belongs to
    // row i of the table twBH, so adding, removing and loading must change the two sets and the
    // table together.
    bhThl1 = new BeamHardeningT<MeasBHMask>(uint64_t(devWidth()), uint64_t(devHeight()));
    bhThl2 = new BeamHardeningT<MeasBHMask>(uint64_t(devWidth()), uint64_t(devHeight()));
    previewMgr.previewDisabled = true;
    previewMgr.initialize(nullptr, ui->mpxPanel, mDev, false);
    loadSettings();
}

ViewMaterialDecom::~ViewMaterialDecom()
{
    // The wait comes before the deletes because the worker writes measuredPair and emits signals
    // through this object. The second argument lets the abort reach the device only while it is
    // still there.
    if (!awaitWorker(WORKER_END_WAIT, !devGone))
        qWarning() << "Material decomposition: the measurement did not end in time";
    saveSettings();
    delete ui;
    delete bhThl1;
    delete bhThl2;
}

void ViewMaterialDecom::deviceRemoved()
{
    // The exchange lets only the first call through. The flag is up before the wait starts, so
    // measureFrames refuses a new job while the running one is being stopped.
    if (devGone.exchange(true))
        return;
    // A worker that does not end within the short wait ends on its own, under its hold.
    awaitWorker(std::chrono::milliseconds(zvwin::kRemovalStopMs), true);
    // Its listeners go while the device still answers: a view kept afterwards never reaches it.
    previewMgr.detachDevice();
    // Queued with the view as context, so the widgets are touched on the GUI thread whichever
    // thread reports the removal, and the call is dropped if the view is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ui->statusBar->showMessage(tr("The device was removed"));
            zvwin::disableDeviceActions({ui->btStart, ui->btMeasureBH});
        },
        Qt::QueuedConnection);
}

bool ViewMaterialDecom::keepsResultsAfterRemoval() const
{
    {
        // The worker writes the measured pair until it ends, which may be after the removal
        // stopped waiting for it; a measurement still running has no result to keep yet.
        std::lock_guard<std::mutex> hold(mEndLock);
        if (!mWorkerRunning && (measuredPair[0] || measuredPair[1]))
            return true;
    }
    for (const FrameRef* pair : {calibPair, samplePair, materialPair, smoothedPair})
        if (pair[0] || pair[1])
            return true;
    // A null entry is a row that was added but not measured; a table of such rows alone is no
    // result worth keeping.
    for (const BeamHardeningT<MeasBHMask>* bh : {bhThl1, bhThl2})
        if (bh && std::any_of(bh->masks.begin(), bh->masks.end(), [](const MeasBHMask* m) { return m != nullptr; }))
            return true;
    return false;
}

bool ViewMaterialDecom::jobsRunning() const
{
    std::lock_guard<std::mutex> hold(mEndLock);
    return mWorkerRunning;
}

bool ViewMaterialDecom::awaitWorker(std::chrono::steady_clock::duration limit, bool deviceExists)
{
    // Both steps of the stop are needed: abortOperation ends the acquisition in progress, and
    // abortRequested keeps runJob from starting the second one. The flag is raised first, so the
    // worker finds it set when its acquisition returns. The destructor reads a false result as the
    // limit having passed.
    return stopAndAwaitWorker(mEndLock, mEndCond, mWorkerRunning, limit, [this, deviceExists] {
        abortRequested = true;
        // A removed device is asked nothing.
        if (mDev && deviceExists)
            mDev->abortOperation();
    });
}

// The device is asked only while it is present; otherwise both sizes are 256. The size decides
// which files loadFrameFromFile accepts and how large the empty picture is.
int ViewMaterialDecom::devWidth() const { return mDev && !devGone ? int(mDev->width()) : 256; }
int ViewMaterialDecom::devHeight() const { return mDev && !devGone ? int(mDev->height()) : 256; }

// ---- settings -------------------------------------------------------------------------------

namespace {

// The view's settings store for its device, or null.
zv::ISettings* openStore(zv::IZarvo* zarvo, zv::IDevMpx* device)
{
    // The caller owns the store and has to call destroy() on it, as loadSettings and saveSettings
    // do.
    return zarvo ? zarvo->createPluginSettings(SETTINGS_NAME, dynamic_cast<zv::IDev*>(device), ZV_STGTYPE_INI)
                 : nullptr;
}

// The grid's side file of the store: its file with "_grid.txt" for the extension.
QString gridFileOf(zv::ISettings* store)
{
    zv::String path;
    store->getFilePathStr(&path);
    const QString file = QString::fromUtf8(path.get() ? path.get() : "");
    if (file.isEmpty())
        return QString();
    const QFileInfo info(file);
    // completeBaseName cuts at the last dot only: a store in "/cfg/a.b.ini" gives
    // "/cfg/a.b_grid.txt". A store without a file gives an empty name, with which the grid is
    // neither loaded nor saved.
    return info.path() + "/" + info.completeBaseName() + "_grid.txt";
}

} // namespace

QString ViewMaterialDecom::gridFilePath() const { return mGridFile; }

void ViewMaterialDecom::loadSettings()
{
    if (devGone)
        return;
    QString path;
    if (zv::ISettings* store = openStore(mZarvo, mDev)) {
        store->load();
        path = gridFileOf(store);
        store->destroy();
    }
    // The name is kept even if the file does not exist yet, so that saveSettings can create it on
    // the first save.
    mGridFile = path;
    if (!path.isEmpty() && QFileInfo::exists(path))
        grid.loadFromFile(path.toUtf8().constData());
}

void ViewMaterialDecom::saveSettings()
{
    // The store is found through the device, which a view kept after its removal no longer
    // reaches: the grid goes to the file found while the device was there.
    if (!devGone)
        if (zv::ISettings* store = openStore(mZarvo, mDev)) {
            store->save();
            store->destroy();
        }
    const QString path = mGridFile;
    if (!path.isEmpty() && !grid.saveToFile(path.toUtf8().constData()))
        qWarning() << "Material decomposition:" << zv::saveFailedText(path, zv::lastSaveError());
}

// ---- buttons and the worker -----------------------------------------------------------------

void ViewMaterialDecom::enableGui(bool running)
{
    // Removing, saving and measuring masks need a table row, which is why this is called again
    // after rows are added or removed. The enabled state of btAdd also serves as the mark of a
    // running job: on_btStart_clicked reads it to tell Abort from Start.
    const bool rows = ui->twBH->rowCount() > 0;
    ui->btAdd->setEnabled(!running);
    ui->btOpen->setEnabled(!running);
    ui->btRemove->setEnabled(!running && rows);
    ui->btSave->setEnabled(!running && rows);
    ui->btMeasureBH->setEnabled(!running && rows);
    ui->btStart->setText(running ? tr("Abort") : tr("Start"));
}

bool ViewMaterialDecom::isMeasuring() const
{
    std::lock_guard<std::mutex> hold(mEndLock);
    return mWorkerRunning;
}

void ViewMaterialDecom::on_btStart_clicked()
{
    // While a job runs the button reads Abort. The click only asks for the stop and leaves the
    // buttons alone; onFinished resets them once the worker has come to its end.
    if (!ui->btAdd->isEnabled()) {
        abortRequested = true;
        if (mDev && !devGone)
            mDev->abortOperation();
        return;
    }
    abortRequested = false;
    // All widget values are read here on the GUI thread and handed over in the job, because the
    // worker must not touch widgets.
    MdJob job;
    job.thl1 = ui->edThl1->value();
    job.time1 = ui->edAcqTime1->value();
    job.count1 = ui->sbAcqCount1->value();
    job.thl2 = ui->edThl2->value();
    job.time2 = ui->edAcqTime2->value();
    job.count2 = ui->sbAcqCount2->value();
    job.fileName = outputName(ui->edOutput->text());
    // The mode tells runJob where the result goes: -1 is the calibration pair, -2 the sample pair,
    // and a value from 0 up is the mask row set by on_btMeasureBH_clicked.
    job.mode = ui->rbCalib->isChecked() ? -1 : -2;
    enableGui(true);
    measureFrames(job);
    showFrame();
}

bool ViewMaterialDecom::measureFrames(const MdJob& job)
{
    {
        // The test and the setting of mWorkerRunning share one lock, so two jobs can never both
        // pass. The hold is taken last in the condition, and thus only when the other tests allow
        // a start.
        std::lock_guard<std::mutex> hold(mEndLock);
        // The worker holds the device: a removal while it runs only asks it to stop.
        if (mWorkerRunning || devGone || !mDev || !mJobHold.take(mZarvo, mDev)) {
            enableGui(mWorkerRunning);
            return false;
        }
        mWorkerRunning = true;
    }
    // Written before the thread starts and while no other worker runs, so runJob can copy it
    // without a lock.
    mJob = job;
    if (ThreadWrapper::start(&ViewMaterialDecom::threadFunc, this) != 0) {
        // With no thread there will be no threadFunc to tidy up, so the hold, the running flag and
        // the buttons are put back here.
        mJobHold.release();
        {
            std::lock_guard<std::mutex> hold(mEndLock);
            mWorkerRunning = false;
        }
        enableGui(false);
        QMessageBox::warning(this, tr("Error"), tr("Cannot start the measurement thread."), QMessageBox::Ok);
        return false;
    }
    return true;
}

void ViewMaterialDecom::threadFunc(void* view)
{
    auto* self = static_cast<ViewMaterialDecom*>(view);
    if (!self)
        return;
    self->runJob();
    // The device's last call is behind: a removal that stopped waiting for it ends it here.
    self->mJobHold.release();
    // The flag is cleared last, since a waiter may destroy the view once it sees it false.
    // Notifying under the lock keeps the waiter from going on before notify_all has returned.
    std::lock_guard<std::mutex> hold(self->mEndLock);
    self->mWorkerRunning = false;
    self->mEndCond.notify_all();
}

bool ViewMaterialDecom::readThreshold(double* value)
{
    // The threshold is reached through the interface of the device family, found by a cast. A
    // device with neither interface gives false and leaves the value untouched; runJob then has
    // nothing to restore.
    if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(mDev)) {
        *value = mpx2->threshold(-1, ZV_THLFLG_ENERGY);
        return true;
    }
    if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev)) {
        *value = tpx3->threshold(-1, ZV_THLFLG_ENERGY);
        return true;
    }
    return false;
}

bool ViewMaterialDecom::writeThreshold(double value)
{
    if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(mDev))
        return mpx2->setThreshold(-1, value, ZV_THLFLG_ENERGY) == 0;
    if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev))
        return tpx3->setThreshold(-1, value, ZV_THLFLG_ENERGY) == 0;
    // For a device of neither family runJob reports this as a threshold that cannot be set, and
    // measures nothing.
    return false;
}

void ViewMaterialDecom::runJob()
{
    const MdJob job = mJob;
    // The old pair is dropped first. After an abort or a failed acquisition the missing frame then
    // stays empty, and a frame of an earlier run cannot be paired with a new one.
    measuredPair[0].reset();
    measuredPair[1].reset();
    previewMgr.previewDisabled = false;
    emit sigProgress(0);
    emit sigProgressText(tr("Measuring Threshold 1..."));
    // The threshold in force before the job is read here and written back after both measurements,
    // also when one failed or the job was aborted, so the job does not leave its own threshold on
    // the device.
    double kept = 0;
    const bool haveKept = readThreshold(&kept);
    bool failed = false;
    if (!abortRequested) {
        if (!writeThreshold(job.thl1)) {
            emit sigErrorText(tr("Cannot set threshold"));
            failed = true;
        } else {
            measuredPair[0] = measureFrame(job.count1, job.time1, job.fileName);
        }
    }
    emit sigProgress(50);
    emit sigProgressText(tr("Measuring Threshold 2..."));
    if (!abortRequested && !failed) {
        if (!writeThreshold(job.thl2)) {
            emit sigErrorText(tr("Cannot set threshold"));
            failed = true;
        } else {
            measuredPair[1] = measureFrame(job.count2, job.time2, job.fileName);
        }
    }
    if (haveKept)
        writeThreshold(kept);
    emit sigProgress(100);
    emit sigProgressText(tr("Idle."));
    previewMgr.previewDisabled = true;
    // A failed acquisition does not set failed: measureFrame has reported it and returned an empty
    // frame. The signal is still sent, and the slot then finds the pair incomplete and leaves the
    // earlier data in place.
    if (!abortRequested && !failed) {
        if (job.mode >= 0)
            emit sigBHMeasured(job.mode);
        else if (job.mode == -1)
            emit sigCalibMeasured();
        else
            emit sigSampleMeasured();
    }
    // Sent on every way out of the job, also after an abort or an error, because onFinished is
    // what enables the buttons again.
    emit sigFinished();
}

FrameRef ViewMaterialDecom::measureFrame(int count, double time, const std::string& fileName)
{
    // An empty name selects the type for no file; otherwise the type follows from the name. A
    // negative count is raised to 0 before the conversion to unsigned, where -1 would become
    // 4294967295.
    const uint32_t type = fileName.empty() ? ZV_FTYPE_NONE : ZV_FTYPE_AUTODETECT;
    if (mDev->doSimpleIntegralAcquisition(uint32_t(std::max(count, 0)), time, type, fileName.c_str()) != 0) {
        emit sigErrorText(tr("Measurement failed."));
        return FrameRef();
    }
    FrameRef last(mDev->lastAcqFrameRefInc());
    if (!last)
        return FrameRef();
    // The last frame is shared with the device, so the conversion to double is made on a
    // duplicate. If the conversion fails the result is empty, because the later steps read the
    // pixels through dataDouble.
    FrameRef copy(last->duplicateFrame());
    if (copy && copy->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0)
        copy.reset();
    return copy;
}

void ViewMaterialDecom::applyBeamHardening(zv::IMpxFrame* frame, int threshold)
{
    double* values = frame ? frame->dataDouble(0) : nullptr;
    if (!values)
        return;
    // The filter works on a copy, which is written back only on success; if it fails, the frame
    // keeps its values. Index 0 uses the masks of the first threshold and any other index those of
    // the second.
    std::vector<double> v(values, values + frame->size());
    BeamHardeningT<MeasBHMask>* bh = threshold == 0 ? bhThl1 : bhThl2;
    if (bh->filterData(v, frame->acqTime()) == 0)
        std::memcpy(values, v.data(), v.size() * sizeof(double));
}

bool ViewMaterialDecom::takeMeasuredPair(FrameRef* target)
{
    // All or nothing: with one frame missing the target keeps its old pair. Otherwise each frame
    // is corrected with the masks of its own threshold and moved, which leaves measuredPair empty.
    if (!measuredPair[0] || !measuredPair[1])
        return false;
    for (int k = 0; k < 2; ++k) {
        applyBeamHardening(measuredPair[k].get(), k);
        target[k] = std::move(measuredPair[k]);
    }
    return true;
}

void ViewMaterialDecom::onCalibMeasured()
{
    if (!takeMeasuredPair(calibPair))
        return;
    calculateCalibItems();
    ui->frGrid->setItems(calibItems, grid.columns, grid.rows);
    showFrame();
}

void ViewMaterialDecom::onSampleMeasured()
{
    if (!takeMeasuredPair(samplePair))
        return;
    // The new raw pair is decomposed at once if calibration items exist. Without them this step
    // returns early and only the raw sample is there to show.
    createMaterialFrames();
    showFrame();
}

void ViewMaterialDecom::onFinished() { enableGui(false); }
void ViewMaterialDecom::onProgress(int value) { progressBar->setValue(value); }
void ViewMaterialDecom::onProgressText(QString text) { ui->statusBar->showMessage(text); }
void ViewMaterialDecom::onErrorText(QString text)
{
    // Also how its measuring thread reports a failed step, which the exit's abort ends.
    zvwin::reportJobEnd(mZarvo, "assaykit", text,
                        [this, text] { QMessageBox::warning(this, tr("Error"), text, QMessageBox::Ok); });
}

// ---- frames ---------------------------------------------------------------------------------

FrameRef ViewMaterialDecom::getFrame() const
{
    // The calibration pair is the default when none of the three other choices is checked. The
    // result may be empty, for example before the first measurement.
    const FrameRef* pair = calibPair;
    if (ui->rbSelSampleRaw->isChecked())
        pair = samplePair;
    else if (ui->rbSelSampleCorr->isChecked())
        pair = materialPair;
    else if (ui->rbSelSmoothed->isChecked())
        pair = smoothedPair;
    zv::IMpxFrame* frame = pair[ui->rbThl1->isChecked() ? 0 : 1].get();
    // The extra reference belongs to the returned FrameRef, so releasing it does not take the
    // frame away from the pair that still holds it.
    if (frame)
        frame->incRefCount();
    return FrameRef(frame);
}

void ViewMaterialDecom::showFrame()
{
    FrameRef frame = getFrame();
    if (frame && frame->dataDouble(0)) {
        zv::String name;
        frame->frameNameStr(&name);
        const QString full = QString::fromUtf8(name.get() ? name.get() : "");
        ui->lCurFile->setText(QFileInfo(full).fileName());
        ui->lCurFile->setToolTip(full);
        ui->mpxPanel->setData(frame->dataDouble(0), frame->width(), frame->height());
        // The selection outlives a change of picture, so its statistics are worked out again for
        // the frame now shown.
        onSelectionRectsChanged(ui->mpxPanel->mFrame->image->selectionRects);
        return;
    }
    // An empty picture names no file.
    ui->lCurFile->clear();
    ui->lCurFile->setToolTip(QString());
    const int w = devWidth(), h = devHeight();
    std::vector<double> zeros(size_t(w) * size_t(h), 0.0);
    ui->mpxPanel->setData(zeros.data(), unsigned(w), unsigned(h));
}

void ViewMaterialDecom::loadFrameFromFile(const QString& path)
{
    QDlgChooseFrameFromFile chooser(this);
    // A negative index means that no frame was chosen, and everything stays as it is without a
    // message.
    const int index = chooser.chooseFrame(mZarvo, path);
    if (index < 0)
        return;
    FrameRef frame(mZarvo->dataMgr()->loadFrame(path.toUtf8().constData(), uint32_t(index)));
    if (!frame) {
        emit sigErrorText(tr("Cannot load frame - invalid frame file."));
        return;
    }
    // The two frames of a pair are combined pixel by pixel, and the masks have the device's size
    // too, so a frame of another size is refused before it gets into a pair.
    if (int(frame->width()) != devWidth() || int(frame->height()) != devHeight()) {
        emit sigErrorText(tr("Cannot load frame - dimensions do no match."));
        return;
    }
    if (frame->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0 || !frame->dataDouble(0)) {
        emit sigErrorText(tr("Cannot load frame - invalid frame file."));
        return;
    }
    // showFrame takes the label and its tool tip from the frame name, so the path is stored there.
    frame->setFrameName(path.toUtf8().constData());
    const int thl = ui->rbThl1->isChecked() ? 0 : 1;
    if (QMessageBox::question(this, tr("Beam Hardening"), tr("Do you want to apply BH to the data ?"),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        applyBeamHardening(frame.get(), thl);
    // The display choice also decides where the file goes. Only the calibration view fills
    // calibPair; with the smoothed view and the second threshold selected, the file becomes
    // samplePair[1].
    if (ui->rbSelCalib->isChecked())
        calibPair[thl] = std::move(frame);
    else
        samplePair[thl] = std::move(frame);
    // Everything derived is rebuilt in order of dependence. Each step returns early while one of
    // its frames is missing, so the first file of a new pair changes the raw data only.
    calculateCalibItems();
    ui->frGrid->setItems(calibItems, grid.columns, grid.rows);
    createMaterialFrames();
    showFrame();
}

void ViewMaterialDecom::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ViewMaterialDecom::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    pendingFiles.clear();
    for (const QUrl& url : event->mimeData()->urls())
        pendingFiles.append(url.toLocalFile());
    // Loading opens dialogs, so it is left to a timer and the drop handler can return to the drag
    // source first.
    QTimer::singleShot(100, this, &ViewMaterialDecom::onLoadFiles);
}

void ViewMaterialDecom::onDroppedFiles(QList<QString> files)
{
    pendingFiles = files;
    QTimer::singleShot(100, this, &ViewMaterialDecom::onLoadFiles);
}

void ViewMaterialDecom::onLoadFiles()
{
    // Only the first file of a drop is loaded, since each load fills one place of one pair.
    if (!pendingFiles.isEmpty())
        loadFrameFromFile(pendingFiles.first());
    showFrame();
}

// ---- computations ---------------------------------------------------------------------------

double ViewMaterialDecom::getAverageInFrameRegion(zv::IMpxFrame* frame, QRect& rect, double percent,
                                                  double* median) const
{
    return trimmedMean(matrixOf(frame), rect, percent, median);
}

void ViewMaterialDecom::calculateCalibItems()
{
    if (!calibPair[0] || !calibPair[1])
        return;
    // The angle starts as NaN so that the label changes only if buildCalibItems has set a finite
    // value; otherwise the last angle stays on display.
    double angle = std::numeric_limits<double>::quiet_NaN();
    QString problem;
    calibItems = buildCalibItems(matrixOf(calibPair[0]), matrixOf(calibPair[1]), grid, &angle, &problem);
    if (std::isfinite(angle))
        ui->lAngle->setText(general(angle));
    if (!problem.isEmpty())
        emit sigErrorText(problem);
}

void ViewMaterialDecom::createMaterialFrames()
{
    if (!samplePair[0] || !samplePair[1] || calibItems.isEmpty())
        return;
    // The decomposition runs over both arrays with a single count, so frames of unequal size would
    // lead it past the end of the shorter one.
    if (samplePair[0]->size() != samplePair[1]->size()) {
        emit sigErrorText(tr("The two sample frames differ in size: no decomposition."));
        return;
    }
    // The material frames start as copies of the raw pair and decomposePixels turns them into
    // material values in place. samplePair stays raw, so the same sample can be decomposed again
    // after the grid or the calibration changes.
    materialPair[0].reset(samplePair[0]->duplicateFrame());
    materialPair[1].reset(samplePair[1]->duplicateFrame());
    double* m1 = materialPair[0] ? materialPair[0]->dataDouble(0) : nullptr;
    double* m2 = materialPair[1] ? materialPair[1]->dataDouble(0) : nullptr;
    if (!m1 || !m2)
        return;
    decomposePixels(calibItems, grid.columns, grid.rows, m1, m2, materialPair[0]->size());
    smoothMaterialFrames();
}

void ViewMaterialDecom::smoothData(double* source, double* destination, int width, int height, int size)
{
    PluginAssaykit::smoothData(source, destination, width, height, size);
}

void ViewMaterialDecom::smoothMaterialFrames()
{
    if (!materialPair[0] || !materialPair[1])
        return;
    // The source is the unsmoothed material frame each time and the result goes into a fresh copy.
    // Changing sbSmooth from 3 to 5 therefore smooths the original data once with 5, not the
    // earlier result again.
    for (int k = 0; k < 2; ++k) {
        FrameRef copy(materialPair[k]->duplicateFrame());
        if (!copy || !copy->dataDouble(0))
            continue;
        smoothData(materialPair[k]->dataDouble(0), copy->dataDouble(0), int(copy->width()), int(copy->height()),
                   ui->sbSmooth->value());
        smoothedPair[k] = std::move(copy);
    }
}

bool ViewMaterialDecom::saveRectStatsToFile(const QList<QRect>& rects, const QString& fileName)
{
    if (!calibPair[0] || !calibPair[1]) {
        QMessageBox::warning(this, tr("Error"), tr("Statistics need both calibration frames."), QMessageBox::Ok);
        return false;
    }
    // The lines, one block per rectangle, are gathered in memory and written with one call. Only
    // the calibration frames are required; without material frames, empty matrices are passed on
    // for them.
    QByteArray text;
    for (const QRect& r : rects)
        text += rectStatsLine(r, matrixOf(calibPair[0]), matrixOf(calibPair[1]), matrixOf(materialPair[0]),
                              matrixOf(materialPair[1]))
                    .toUtf8();
    const QString reason = zv::saveFileData(fileName, text);
    if (!reason.isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Cannot save the statistics file %1: %2").arg(fileName, reason),
                             QMessageBox::Ok);
        return false;
    }
    return true;
}

// ---- region statistics and tool tip ---------------------------------------------------------

void ViewMaterialDecom::onFrameClicked(unsigned x, unsigned y, unsigned, unsigned, Qt::MouseButton)
{
    // A click is handled as a selection of one pixel, so it fills the same labels and the grid
    // plot.
    onSelectionRectsChanged({QRect(int(x), int(y), 1, 1)});
}

void ViewMaterialDecom::onSelectionRectsChanged(QList<QRect> rects)
{
    if (rects.isEmpty() || !calibPair[0] || !calibPair[1] || calibItems.isEmpty())
        return;
    const MdMatrix q1m = matrixOf(calibPair[0]), q2m = matrixOf(calibPair[1]);
    if (!q1m.valid() || !q2m.valid())
        return;
    const MdBasis basis = basisOf(calibItems, grid.columns, grid.rows);
    const bool corrected = ui->rbSelSampleCorr->isChecked(), smoothed = ui->rbSelSmoothed->isChecked();
    // The corrected and the smoothed view already hold material values, which are read from their
    // pair. For the calibration and the raw sample view the source is null, and the values are
    // interpolated from the calibration pixels instead.
    const FrameRef* source = corrected ? materialPair : smoothed ? smoothedPair : nullptr;
    const MdMatrix s1 = source ? matrixOf(source[0]) : MdMatrix(), s2 = source ? matrixOf(source[1]) : MdMatrix();
    FrameRef shown = getFrame();
    QList<QPointF> plotPoints;
    std::vector<double> mats1, mats2;
    double sumQ1 = 0, sumQ2 = 0, sumC1 = 0, sumC2 = 0;
    Point outline[5];
    int cell = 0;
    rectStats.clear();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const QRect& rect : rects) {
        // Every rectangle keeps its place in the list, for the tool tip.
        QRect r = clipToMatrix(rect, q1m.width, q1m.height);
        for (int y = r.top(); !r.isEmpty() && y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                // Pixels are stored row by row: at a width of 256, x = 3 and y = 2 give index 515.
                const size_t i = size_t(y) * size_t(q1m.width) + size_t(x);
                const double q1 = q1m.data[i], q2 = q2m.data[i];
                double c1 = 0, c2 = 0, m1 = 0, m2 = 0;
                // The two threshold values of the pixel are projected onto the basis, and findRect
                // looks up the grid cell of that point. The flag inside goes on to the
                // interpolation, so it can tell points within the grid from those beyond it.
                basis.project(q1, q2, &c1, &c2);
                const bool inside =
                    findRect(calibItems, c1, c2, unsigned(grid.columns), unsigned(grid.rows), outline, &cell);
                interpolateMaterial(calibItems, c1, c2, cell, grid.columns, inside, &m1, &m2);
                plotPoints.append(QPointF(c1, c2));
                if (source) {
                    if (s1.valid() && s2.valid() && x < s1.width && y < s1.height) {
                        const size_t j = size_t(y) * size_t(s1.width) + size_t(x);
                        mats1.push_back(s1.data[j]);
                        mats2.push_back(s2.data[j]);
                    }
                } else {
                    mats1.push_back(m1);
                    mats2.push_back(m2);
                }
                sumQ1 += q1;
                sumQ2 += q2;
                sumC1 += c1;
                sumC2 += c2;
            }
        RectInfo info{nan, nan};
        if (shown && !r.isEmpty())
            info.average = getAverageInFrameRegion(shown.get(), r, 15.0, &info.median);
        rectStats.append(info);
    }
    const double n = double(plotPoints.size());
    // With no pixel left after clipping there is no mean to divide for; the labels and the plot
    // keep their last content, while rectStats has already been renewed.
    if (n == 0)
        return;
    const double mc1 = sumC1 / n, mc2 = sumC2 / n;
    // This second lookup is for the mean point of all selected pixels. It overwrites the outline
    // left by the pixel loop, so the grid marks the cell of the mean and not that of the last
    // pixel.
    findRect(calibItems, mc1, mc2, unsigned(grid.columns), unsigned(grid.rows), outline, &cell);
    ui->frGrid->samplePoints = plotPoints;
    for (int k = 0; k < 5; ++k)
        ui->frGrid->cellCorners[k] = outline[k];
    ui->frGrid->update();
    auto meanOf = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v)
            s += x;
        return v.empty() ? 0.0 : s / double(v.size());
    };
    // The spread divides by the number of values, not by one less: 1 and 3 have the mean 2 and the
    // spread 1, and a single pixel gives 0.
    auto spreadOf = [](const std::vector<double>& v, double mean) {
        double s = 0;
        for (double x : v)
            s += (x - mean) * (x - mean);
        return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
    };
    const double mean1 = meanOf(mats1), mean2 = meanOf(mats2);
    ui->lInfoThl1->setText(general(mc1));
    ui->lInfoThl2->setText(general(mc2));
    ui->lInfoMat1->setText(general(mean1));
    ui->lInfoMat2->setText(general(mean2));
    ui->lInfoStdDev1->setText(general(spreadOf(mats1, mean1)));
    ui->lInfoStdDev2->setText(general(spreadOf(mats2, mean2)));
    qDebug().noquote() << QStringLiteral("%1,%2").arg(sumQ1 / n).arg(sumQ2 / n);
}

QString ViewMaterialDecom::onFrameTooltip(unsigned x, unsigned y, double value) const
{
    const QList<QRect>& rects = ui->mpxPanel->mFrame->image->selectionRects;
    // Searched from the end, so where rectangles overlap the one added last answers.
    for (int i = int(rects.size()) - 1; i >= 0; --i) {
        if (!rects[i].contains(int(x), int(y)))
            continue;
        // The statistics may be shorter than the list, since onSelectionRectsChanged returns early
        // without calibration data. Then there is no tool tip.
        if (i >= rectStats.size())
            return QString();
        return QStringLiteral("[%1,%2]=%3\nMedian: %4\nAverage: %5")
            .arg(x)
            .arg(y)
            .arg(shortest(value), shortest(rectStats[i].median), shortest(rectStats[i].average));
    }
    return QString();
}

QString ViewMaterialDecom::onFrameTooltipWrapper(unsigned x, unsigned y, intptr_t user, double value)
{
    auto* self = reinterpret_cast<ViewMaterialDecom*>(user);
    return self ? self->onFrameTooltip(x, y, value) : QString();
}

// ---- the other form slots -------------------------------------------------------------------

void ViewMaterialDecom::on_btBrowse_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/md/save")),
                                                        QStringLiteral("Frame Files (*.h5)"));
    if (!name.isEmpty())
        ui->edOutput->setText(name);
}

void ViewMaterialDecom::on_btDefine_clicked()
{
    QMpxImage* image = ui->mpxPanel->mFrame->image;
    std::vector<double> shown;
    int w = 0, h = 0;
    // The dialog gets a copy of the picture on display, or a null pointer with sizes 0 when there
    // is none.
    if (image->data && image->dataWidth && image->dataHeight) {
        w = int(image->dataWidth);
        h = int(image->dataHeight);
        shown.assign(image->data.get(), image->data.get() + size_t(w) * size_t(h));
    }
    // The dialog edits a copy, so cancelling leaves the grid and everything derived from it
    // unchanged.
    Grid copy = grid;
    DlgMdGrid dialog(this);
    if (!dialog.showDialog(shown.empty() ? nullptr : shown.data(), w, h, &copy))
        return;
    grid = copy;
    // The items depend on the grid and the material frames on the items, so they are rebuilt in
    // this order before the display is renewed.
    calculateCalibItems();
    ui->frGrid->setItems(calibItems, grid.columns, grid.rows);
    createMaterialFrames();
    showFrame();
}

void ViewMaterialDecom::on_btSaveStats_clicked()
{
    const QString name =
        QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/md/stats")), QString());
    if (name.isEmpty())
        return;
    // The statistics cover the areas of the grid points, not the rectangles selected in the
    // picture.
    QList<QRect> areas;
    for (const GridPoint& p : grid.points)
        areas.append(p.area);
    saveRectStatsToFile(areas, name);
}

void ViewMaterialDecom::on_sbSmooth_valueChanged(int)
{
    if (materialPair[0] && materialPair[1])
        smoothMaterialFrames();
    showFrame();
}

// rbCalib and rbSample set the purpose of the next measurement, which on_btStart_clicked reads;
// getFrame does not look at them. The rbSel buttons and rbThl1 and rbThl2 choose what is
// displayed, so a click there changes the picture.
void ViewMaterialDecom::on_rbCalib_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbSample_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbThl1_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbThl2_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbSelCalib_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbSelSampleRaw_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbSelSampleCorr_clicked() { showFrame(); }
void ViewMaterialDecom::on_rbSelSmoothed_clicked() { showFrame(); }

// ---- beam-hardening masks -------------------------------------------------------------------

void ViewMaterialDecom::setRowMeasured(int row, double thickness, bool editable)
{
    auto* t = new QTableWidgetItem(general(thickness));
    if (!editable)
        t->setFlags(t->flags() & ~Qt::ItemIsEditable);
    auto* m = new QTableWidgetItem(QStringLiteral("YES"));
    m->setFlags(m->flags() & ~Qt::ItemIsEditable);
    ui->twBH->setItem(row, 0, t);
    ui->twBH->setItem(row, 1, m);
}

void ViewMaterialDecom::on_btAdd_clicked()
{
    // A null mask in both sets holds the place of the new row, so that the row number stays valid
    // as an index until onBHMeasured puts the measured masks there.
    bhThl1->addMask(nullptr);
    bhThl2->addMask(nullptr);
    const int row = ui->twBH->rowCount();
    ui->twBH->insertRow(row);
    ui->twBH->setItem(row, 0, new QTableWidgetItem(QStringLiteral("0")));
    auto* m = new QTableWidgetItem(QStringLiteral("NO"));
    m->setFlags(m->flags() & ~Qt::ItemIsEditable);
    ui->twBH->setItem(row, 1, m);
    enableGui(false);
}

void ViewMaterialDecom::on_btRemove_clicked()
{
    const QList<QTableWidgetItem*> selected = ui->twBH->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    // Both masks go together with the table row; otherwise the rows below would point at the masks
    // of their neighbours.
    bhThl1->removeMask(uint64_t(row));
    bhThl2->removeMask(uint64_t(row));
    ui->twBH->removeRow(row);
    enableGui(false);
}

void ViewMaterialDecom::on_btMeasureBH_clicked()
{
    const QList<QTableWidgetItem*> selected = ui->twBH->selectedItems();
    if (selected.isEmpty())
        return;
    // The row number is the mode, which sends the result to onBHMeasured. Both times are scaled by
    // edBhCoeff: 2 s with a factor of 5 is measured for 10 s. fileName is left empty, so these
    // frames are not written to a file.
    MdJob job;
    job.mode = selected.first()->row();
    job.time1 = ui->edAcqTime1->value() * ui->edBhCoeff->value();
    job.time2 = ui->edAcqTime2->value() * ui->edBhCoeff->value();
    job.count1 = ui->sbAcqCount1->value();
    job.count2 = ui->sbAcqCount2->value();
    job.thl1 = ui->edThl1->value();
    job.thl2 = ui->edThl2->value();
    abortRequested = false;
    enableGui(true);
    measureFrames(job);
}

void ViewMaterialDecom::onBHMeasured(int row)
{
    // The pair must be complete and the row must still exist when the queued signal arrives.
    if (!measuredPair[0] || !measuredPair[1] || row < 0 || row >= ui->twBH->rowCount())
        return;
    QTableWidgetItem* cell = ui->twBH->item(row, 0);
    bool ok = false;
    double thickness = cell ? decimalValue(cell->text(), &ok) : 0;
    // Text that is no number, or a missing cell, counts as thickness 0.
    if (!ok)
        thickness = 0;
    for (int k = 0; k < 2; ++k) {
        zv::IMpxFrame* f = measuredPair[k].get();
        const double* values = f->dataDouble(0);
        if (!values)
            return;
        // The values go into the mask as measured, without applyBeamHardening, because they are
        // the reference from which that correction is made.
        std::vector<double> v(values, values + f->size());
        BeamHardeningT<MeasBHMask>* bh = k == 0 ? bhThl1 : bhThl2;
        // The threshold is set only after the mask was replaced and the entry is known to exist,
        // since an unmeasured row holds a null pointer.
        if (bh->replaceMask(uint64_t(row), v, thickness, f->acqTime()) == 0 && uint64_t(row) < bh->masks.size() &&
            bh->masks[size_t(row)])
            bh->masks[size_t(row)]->threshold = (k == 0 ? ui->edThl1 : ui->edThl2)->value();
    }
    auto* m = new QTableWidgetItem(QStringLiteral("YES"));
    m->setFlags(m->flags() & ~Qt::ItemIsEditable);
    ui->twBH->setItem(row, 1, m);
    if (cell)
        cell->setFlags(cell->flags() ^ Qt::ItemIsEditable);
}

QString ViewMaterialDecom::bhFileName(QString name)
{
    // The extension is added if missing and then cut off, so "a" and "a.h5" both give "a.bh.h5".
    if (!name.endsWith(QLatin1String(".h5")))
        name += QLatin1String(".h5");
    name.chop(3);
    return name + QLatin1String(".bh.h5");
}

void ViewMaterialDecom::on_btSave_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/md/bh")),
                                                        QStringLiteral("BH File (*.h5)"));
    if (!name.isEmpty())
        saveBHFile(name);
}

bool ViewMaterialDecom::saveBHFile(const QString& chosen)
{
    const QString path = bhFileName(chosen);
    auto fail = [this](const QString& text) {
        QMessageBox::warning(this, tr("Error"), text, QMessageBox::Ok);
        return false;
    };
    zv::IDataMgr* manager = mZarvo ? mZarvo->dataMgr() : nullptr;
    if (!manager)
        return fail(tr("Cannot save the masks to %1.").arg(path));
    // The groups are appended to: they go to a new file beside an older one of that name,
    // which they replace once all are in (a failure part-way leaves the older masks).
    QString failedAt;
    // Writes each complete pair as one frame in group BH_1 and one in BH_2 of the file named by
    // into. Skipped rows leave no gap: with row 0 unmeasured and rows 1 and 2 measured, the file
    // holds frames 0 and 1, which open as rows 0 and 1. Error texts name the final path, not the
    // file being written.
    const auto writeMasks = [&](const std::string& into) {
        const QString file = QString::fromStdString(into);
        const size_t slotCount = std::min(bhThl1->masks.size(), bhThl2->masks.size());
        for (size_t i = 0; i < slotCount; ++i) {
            MeasBHMask* pair[2] = {bhThl1->masks[i], bhThl2->masks[i]};
            // A row not yet measured has no masks: frame i of both groups stays one pair.
            if (!pair[0] || !pair[1] || !pair[0]->hasData() || !pair[1]->hasData())
                continue;
            for (int k = 0; k < 2; ++k) {
                const MeasBHMask* mask = pair[k];
                // The measured values are preferred; data is used only when a mask has none.
                const std::vector<double>& values = mask->measured.empty() ? mask->data : mask->measured;
                const QString group = k == 0 ? ":BH_1" : ":BH_2";
                FrameRef frame(manager->createFrame(uint32_t(bhThl1->width), uint32_t(bhThl1->height),
                                                    ZV_FRAMETYPE_DOUBLE));
                if (!frame || values.size() != frame->size()) {
                    failedAt = path;
                    return false;
                }
                frame->setData(values.data(), values.size() * sizeof(double));
                frame->setAcqTime(mask->acqTime);
                frame->addMetaData("Thickness", "Thickness", DT_DOUBLE, &mask->thickness, sizeof(double));
                frame->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &mask->acqTime, sizeof(double));
                frame->addMetaData("Threshold", "Threshold [keV]", DT_DOUBLE, &mask->threshold, sizeof(double));
                if (frame->save((file + group).toUtf8().constData(), ZV_FTYPE_AUTODETECT, 0) != 0) {
                    failedAt = path + group;
                    return false;
                }
            }
        }
        return true;
    };
    std::string reason;
    if (!zv::replaceSetWith(path.toStdString(), {}, writeMasks, &reason)) {
        // failedAt is set only by writeMasks, so it tells a frame that could not be written from a
        // file that could not be replaced.
        if (!failedAt.isEmpty())
            return fail(tr("Cannot save the masks to %1.").arg(failedAt));
        return fail(tr("Cannot replace the file %1 (%2).").arg(path, QString::fromStdString(reason)));
    }
    return true;
}

void ViewMaterialDecom::on_btOpen_clicked()
{
    const QString name = QMyFileDialog::getOpenFileName(this, QString(), QLastDir(QStringLiteral("assaykit/md/bh")),
                                                        QStringLiteral("BH File (*.h5)"));
    if (!name.isEmpty())
        openBHFile(name);
}

bool ViewMaterialDecom::openBHFile(const QString& path)
{
    auto fail = [this](const QString& text) {
        QMessageBox::warning(this, tr("Error"), text, QMessageBox::Ok);
        return false;
    };
    zv::IDataMgr* manager = mZarvo ? mZarvo->dataMgr() : nullptr;
    if (!manager)
        return fail(tr("Cannot read the masks of %1.").arg(path));
    const QByteArray g1 = (path + ":BH_1").toUtf8(), g2 = (path + ":BH_2").toUtf8();
    const uint32_t count1 = manager->frameCountInFile(g1.constData());
    const uint32_t count2 = manager->frameCountInFile(g2.constData());
    if (count1 == 0 || count2 == 0)
        return fail(tr("The file %1 holds no beam-hardening masks.").arg(path));
    // The file is read into two new sets, and the current masks are exchanged only after the last
    // frame. Any error before that leaves the masks and the table as they were, and the
    // unique_ptrs free what was read.
    auto next1 = std::make_unique<BeamHardeningT<MeasBHMask>>(bhThl1->width, bhThl1->height);
    auto next2 = std::make_unique<BeamHardeningT<MeasBHMask>>(bhThl2->width, bhThl2->height);
    QList<double> thicknesses;
    const uint32_t pairs = std::min(count1, count2);
    for (uint32_t i = 0; i < pairs; ++i) {
        FrameRef f[2] = {FrameRef(manager->loadFrame(g1.constData(), i)), FrameRef(manager->loadFrame(g2.constData(), i))};
        // If one frame of a pair cannot be loaded, both are left out, so the two sets and the list
        // of thicknesses keep matching indexes.
        if (!f[0] || !f[1])
            continue;
        double thickness = 0;
        for (int k = 0; k < 2; ++k) {
            if (f[k]->width() != bhThl1->width || f[k]->height() != bhThl1->height)
                return fail(tr("Mask %1 of %2 has %3 x %4 pixels, not %5 x %6: the file is not used.")
                                .arg(i)
                                .arg(path)
                                .arg(f[k]->width())
                                .arg(f[k]->height())
                                .arg(bhThl1->width)
                                .arg(bhThl1->height));
            if (f[k]->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0 || !f[k]->dataDouble(0))
                return fail(tr("Mask %1 of %2 cannot be read.").arg(i).arg(path));
            std::vector<double> v(f[k]->dataDouble(0), f[k]->dataDouble(0) + f[k]->size());
            thickness = doubleItem(f[k].get(), "Thickness", 0);
            // The time stored with the frame comes first; a value of 0 is replaced by the "Acq
            // time" item that saveBHFile adds.
            double acq = f[k]->acqTime();
            if (acq == 0)
                acq = doubleItem(f[k].get(), "Acq time", 0);
            BeamHardeningT<MeasBHMask>* bh = k == 0 ? next1.get() : next2.get();
            // The index -1 becomes the largest uint64_t and matches no existing entry. The next
            // line counts on the mask having been added at the end, where back() finds it.
            bh->replaceMask(uint64_t(-1), v, thickness, acq);
            bh->masks.back()->threshold = doubleItem(f[k].get(), "Threshold", 0);
        }
        thicknesses.append(thickness);
    }
    if (thicknesses.isEmpty())
        return fail(tr("The file %1 holds no readable beam-hardening masks.").arg(path));
    // From here on nothing can be refused. The sets are raw pointers owned by the view, so the old
    // ones are deleted before the new ones are released into their place.
    delete bhThl1;
    delete bhThl2;
    bhThl1 = next1.release();
    bhThl2 = next2.release();
    // The table is rebuilt from the thicknesses in the order of the masks, which restores the
    // match of row and mask index.
    ui->twBH->setRowCount(0);
    for (int i = 0; i < thicknesses.size(); ++i) {
        ui->twBH->insertRow(i);
        setRowMeasured(i, thicknesses[i], true);
    }
    enableGui(false);
    return true;
}

} // namespace PluginAssaykit
