// The spectral-imaging window: starting and stopping measurements, replaying recorded files
// on a worker thread, and keeping buttons, progress and status in step with the state.
#include "viewhuescan.h"
#include "windowend.h"
#include "jobfromgui.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <memory>

#include "engineshared.h"
#include "imagingshared.h"
#include "jobdevicehold.h"
#include "qfancystatusbar.h"
#include "replayfailures.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_viewhuescan.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"
#include "zverrors.h"

namespace PluginAssaykit {

namespace {

// How long a closing view waits for its workers to wind down.
constexpr int kShutdownWaitMs = 10000;

} // namespace

int ViewHuescan::startWorker(std::function<void()> job, bool onDevice)
{
    // A job on the device holds it: a removal while it runs only asks it to stop.
    auto device = std::make_shared<zvwin::JobDeviceHold>();
    if (onDevice && (mDevGone || !device->take(mZarvo, mDev)))
        return -1;
    // The thread's last access to the view is its count going down.
    return mWorkers.start([job = std::move(job), device] {
        job();
        device->release();
    });
}

void ViewHuescan::shutdownWorkers()
{
    if (mRunning || mReplaying || mWorkers.running() > 0) {
        mAbort = true;
        // The device is asked nothing once it is gone (not even its type).
        if (auto* mpx = mDevGone ? nullptr : dynamic_cast<zv::IDevMpx*>(mDev);
            mpx && mRunning && !zvwin::closingForExit() && !mDeviceCalls.aborting())
            mDeviceCalls.abort(mZarvo, mpx);
        mClusterer.abort();
        if (!mWorkers.waitIdle(kShutdownWaitMs))
            logError(false, "Spectral imaging: a worker thread did not end within %d ms", kShutdownWaitMs);
    }
    if (mDev && mAcqEventRegistered && !mDevGone) {
        mDev->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
        mDev->unregisterEvent("AcqMeasFinished", onAcqMeasFinishedWrapper, long(this));
        mAcqEventRegistered = false;
    }
    if (mRunning)
        restoreDeviceCalibration();
    mRunning = false;
    mReplaying = false;
    // A frame handler that entered before the listener went away finishes first.
    SyncHold hold(mDataSync);
}

void ViewHuescan::deviceRemoved()
{
    if (mDevGone.exchange(true))
        return;
    mAbort = true;
    if (auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev))
        mpx->abortOperation();
    mClusterer.abort();
    // A worker that does not end within the short wait ends on its own, under its hold.
    mWorkers.waitIdle(zvwin::kRemovalStopMs);
    if (mDev) {
        // Whether they were registered is the GUI thread's note; a listener that is not
        // there is simply not found.
        mDev->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
        mDev->unregisterEvent("AcqMeasFinished", onAcqMeasFinishedWrapper, long(this));
    }
    // A frame handler that entered before the listener went away finishes first.
    SyncHold hold(mDataSync);
    QMetaObject::invokeMethod(
        this,
        [this] {
            onStatusText(tr("The device was removed"));
            zvwin::disableDeviceActions({ui->btStartStop});
        },
        Qt::QueuedConnection);
}

bool ViewHuescan::keepsResultsAfterRemoval()
{
    SyncHold hold(mDataSync);
    const unsigned int* counts = mGlobalSpectrum.data;
    return counts && std::any_of(counts, counts + mGlobalSpectrum.size, [](unsigned int v) { return v != 0; });
}

void ViewHuescan::restoreDeviceCalibration()
{
    if (!mDev || mDevGone)
        return;
    switch (mDev->deviceType()) {
    case ZV_DEVTYPE_MPX2:
        if (auto* d = dynamic_cast<zv::IDevMpx2*>(mDev); d && d->hasCalibration())
            d->useCalibration(mDevUsedCalibration);
        break;
    case ZV_DEVTYPE_TPX2:
        if (auto* d = dynamic_cast<zv::IDevTpx2*>(mDev); d && d->hasCalibration())
            d->useCalibration(mDevUsedCalibration);
        break;
    case ZV_DEVTYPE_TPX3:
        if (auto* d = dynamic_cast<zv::IDevTpx3*>(mDev); d && d->hasCalibration())
            d->useCalibration(mDevUsedCalibration);
        break;
    default: break;
    }
}

void ViewHuescan::abandonStart(const QString& status)
{
    mRunning = false;
    mProgressBar->setValue(0);
    ui->btStartStop->setText(QStringLiteral("Start"));
    ui->btStartStop->setEnabled(mDev != nullptr);
    ui->btReplay->setEnabled(true);
    onStatusText(status);
}

// ---- measurement ---------------------------------------------------------------------------

void ViewHuescan::on_btStartStop_clicked()
{
    if (mDevGone)
        return;
    if (mRunning) {
        stopMeasurement();
        return;
    }
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    if (!mpx)
        return;
    if (mpx->isAcquisitionRunning()) {
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Cannot start measurement. It is already running from main window."));
        return;
    }
    QString output;
    if (ui->chbSaveToFile->isChecked()) {
        QString filter;
        if (!mIsTpx3)
            filter = QStringLiteral("Cluster Log (*.clog)");
        else if (ui->chbOnline->isChecked())
            filter = QStringLiteral(
                "Cluster Log (*.clog);;Timepix3 Pixel Ascii (*.t3pa);;Timepix3 Pixel Binary (*.t3p)");
        else
            filter = QStringLiteral(
                "Timepix3 Raw File (*.t3r);;Timepix3 Pixel Ascii (*.t3pa);;Timepix3 Pixel Binary (*.t3p)");
        output = QMyFileDialog::getSaveFileName(this, QString(), QLastDir(QStringLiteral("assaykit/huescan_savefile")),
                                                filter);
    }
    startMeasurement(ui->edAcqTime->value(), ui->edMeasTime->value(), output, ui->chbOnline->isChecked(), true);
}

int ViewHuescan::startMeasurement(double frameTime, double measTime, QString outputFile, bool online, bool ask)
{
    // One run at a time: a second start would share the buffers and the device.
    if (mRunning || mReplaying || mWorkers.running() > 0 || mDevGone)
        return -1;
    // A stop or a test frame of the last run still inside the device would end, or hold up,
    // the new run.
    if (mDeviceCalls.busy()) {
        onStatusText(QStringLiteral("Cannot start measurement: the device has not finished the last start yet"));
        return -1;
    }
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    if (!mpx) {
        onStatusText(QStringLiteral("Cannot start measurement: no device"));
        return -1;
    }
    mRunning = true;
    mProgressBar->setValue(0);
    ui->btStartStop->setText(QStringLiteral("Stop"));
    ui->btReplay->setEnabled(false);
    ui->btSaveDataFrames->setEnabled(false);
    ui->btSaveDataSpectrum->setEnabled(false);
    mAbort = false;
    mMeasuredPixels = 0;
    mProcessedPixels = 0;
    mProcTime = 0;
    mLblRate->clear();

    // The frame listener stays registered between runs and accumulates the device's frames from
    // here on, also those of an acquisition from elsewhere: what it reads is set up under the
    // data lock (the device is asked before it).
    const uint32_t width = mpx->width(), height = mpx->height();
    bool prepared = false;
    {
        SyncHold hold(mDataSync);
        mOutputFile = outputFile;
        mClogFrameIndex = 0;
        mClogTime = 0;
        mWidth = width;
        mHeight = height;
        prepared = prepareData();
    }
    if (!prepared) {
        // prepareData left its reason in the status bar.
        const QString why = statusText();
        abandonStart(why);
        return -1;
    }
    // The data of replayed files are gone.
    mLblFile->clearFiles();
    if (!mAcqEventRegistered) {
        if (mDev->registerEvent("AcqFinished", onAcqFinishWrapper, long(this)) > 0)
            mAcqEventRegistered = true;
        mDev->registerEvent("AcqMeasFinished", onAcqMeasFinishedWrapper, long(this));
    }

    const int type = mDev->deviceType();
    if (type == ZV_DEVTYPE_MPX2 || type == ZV_DEVTYPE_TPX2) {
        if (type == ZV_DEVTYPE_MPX2) {
            auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(mDev);
            if (zv::IMpxPixCfg* cfg = mpx->pixCfg())
                if (auto* tpxCfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(cfg))
                    tpxCfg->setModeAll(ZV_TPXMODE_TOT);
            if (mpx2 && mpx2->hasCalibration()) {
                mDevUsedCalibration = mpx2->isUsingCalibration();
                mpx2->useCalibration(true);
            }
        } else {
            auto* tpx2 = dynamic_cast<zv::IDevTpx2*>(mDev);
            if (tpx2) {
                tpx2->setOperationMode(ZV_TPX2_OPM_CONT_TOT14);
                if (tpx2->hasCalibration()) {
                    mDevUsedCalibration = tpx2->isUsingCalibration();
                    tpx2->useCalibration(true);
                }
            }
        }
        mStartTime = zvproc::nowSeconds();
        mMeasTime = measTime;
        const int rc = mpx->doContinuousAcquisition(100, frameTime, 0);
        if (rc < 0) {
            restoreDeviceCalibration();
            abandonStart(QStringLiteral("Acquisition failed (%1)").arg(rc));
            ui->btSaveDataFrames->setEnabled(false);
            ui->btSaveDataSpectrum->setEnabled(false);
            emit sigMeasFinished();
            return -1;
        }
        return 0;
    }
    if (type != ZV_DEVTYPE_TPX3)
        return 0;

    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    if (!tpx3) {
        abandonStart(QStringLiteral("Cannot start measurement: no Timepix3 device"));
        return -1;
    }
    if (tpx3->hasCalibration()) {
        mDevUsedCalibration = tpx3->isUsingCalibration();
        tpx3->useCalibration(false);
    }
    const bool mask = ui->chbMaskNoisy->isChecked();
    // The hit-rate test frame is the worker's first acquisition: a start that takes long (or
    // never answers) holds the worker, never the GUI thread, and Stop, a removal and Quit end
    // it.
    if (startWorker(
            [this, tpx3, measTime, online, mask, ask] {
                if (intensityAllows(tpx3, ask)) {
                    tpx3PixelAcq(measTime, online, mask);
                    return;
                }
                // Not measured: the calibration use goes back with the end (onMeasFinished).
                emit sigStatusText(QString());
                emit sigMeasFinished();
            },
            true) != 0) {
        restoreDeviceCalibration();
        abandonStart(QStringLiteral("Cannot start measurement: no thread"));
        return -1;
    }
    return 0;
}

bool ViewHuescan::intensityAllows(zv::IDevTpx3* tpx3, bool ask)
{
    // The test frame runs aside: a start that never answers holds neither this worker nor the
    // view's end, which waits for the worker (getHitRate's measurement, on a thread that keeps
    // nothing of the view).
    double rate = 0;
    if (!mDeviceCalls.call(
            mZarvo, mDev, [tpx3] { return zvproc::tpx3HitRate(tpx3, 0.2); }, [this] { return mAbort.load(); },
            &rate) ||
        mAbort)
        return false;
    if (!(rate > mMaxHitRate))
        return true;
    if (!ask)
        return false;
    // The question waits for the person on the GUI thread; the worker waits for the answer,
    // or for its abort.
    return zvwin::askFromJob(
        this, [this] { return zvwin::askToMeasureAtHighIntensity(this); }, [this] { return mAbort.load(); });
}

void ViewHuescan::stopMeasurement()
{
    ui->btStartStop->setEnabled(false);
    {
        // An exit asked from these events waits until they are served.
        zvwin::TurnedLoop loop;
        QCoreApplication::processEvents();
    }
    mAbort = true;
    // The device's abort waits for a run that does not answer: it is asked on a thread of its
    // own, and the worker ends once the run does.
    if (auto* mpx = mDevGone ? nullptr : dynamic_cast<zv::IDevMpx*>(mDev))
        mDeviceCalls.abort(mZarvo, mpx);
    mClusterer.abort();
    if (mDev && !mIsTpx3)
        emit sigMeasFinished();
}

void ViewHuescan::onStopContinuousAcq()
{
    // A late request after the run ended has nothing to stop.
    if (mRunning)
        stopMeasurement();
}

void ViewHuescan::onMeasFinished()
{
    // A frame device's stop and the end of its measurement time may both report the end.
    if (!mRunning)
        return;
    updateFrame();
    updateSpectrum();
    restoreDeviceCalibration();
    mRunning = false;
    mProgressBar->setValue(100);
    if (mDev) {
        ui->btStartStop->setText(QStringLiteral("Start"));
        ui->btStartStop->setEnabled(true);
    }
    ui->btReplay->setEnabled(true);
    ui->btSaveDataFrames->setEnabled(true);
    ui->btSaveDataSpectrum->setEnabled(true);
}

// ---- replay --------------------------------------------------------------------------------

void ViewHuescan::on_btReplay_clicked()
{
    if (mReplaying) {
        stopReplaying();
        return;
    }
    const QStringList files = QMyFileDialog::getOpenFileNames(
        this, QStringLiteral("Load data"), QLastDir(QStringLiteral("assaykit/huescan_loaddata")),
        QStringLiteral("Data Files (*.clog *.zmf *.h5 *.bmf *.txt *.t3pa *.t3p *.t3r *.plog)"));
    if (files.isEmpty())
        return;
    QString output;
    if (ui->chbSaveToFile->isChecked() && ui->chbOnline->isChecked())
        output = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save data"),
                                                QLastDir(QStringLiteral("assaykit/huescan_savefile")),
                                                QStringLiteral("Cluster Log (*.clog)"));
    if (mDev) {
        loadDeviceCalibMatrixes();
    } else {
        const QString text = mCalibA.size ? QStringLiteral("Do you want to load new calibration (xml or abct files)?")
                                          : QStringLiteral("No energy calibration loaded. Do you want to load "
                                                           "calibration (xml or abct files)?");
        if (QMessageBox::question(this, QStringLiteral("Calibration"), text, QMessageBox::Yes | QMessageBox::No) ==
            QMessageBox::Yes) {
            const QStringList calib = QMyFileDialog::getOpenFileNames(
                this, QStringLiteral("Load calibration data"), QLastDir(QStringLiteral("assaykit/huescan_loadcalib")),
                QStringLiteral("Config file or calibration matrixes (*.xml *.txt )"));
            if (!calib.isEmpty() && loadFileCalibMatrixes(calib) < 0) {
                QMessageBox::warning(this, QStringLiteral("Calibration"),
                                     QStringLiteral("Could not load the calibration."));
                return;
            }
        }
    }
    replayData(files, output);
}

void ViewHuescan::getFileFrameDimensions(const QString& file, uint32_t& width, uint32_t& height)
{
    zvproc::fileFrameDimensions(mZarvo, file.toStdString(), &width, &height);
}

int ViewHuescan::replayData(const QList<QString>& files, QString outputFile)
{
    if (files.isEmpty())
        return 0;
    if (mRunning || mReplaying || mWorkers.running() > 0)
        return -1;
    ui->btReplay->setText(QStringLiteral("Abort"));
    mAbort = false;
    mReplaying = true;
    mReplayEnd.clear();
    mOutputFile = outputFile;
    mClogFrameIndex = 0;
    mClogTime = 0;
    ui->btStartStop->setEnabled(false);
    uint32_t width = 256, height = 256;
    getFileFrameDimensions(files.first(), width, height);
    mWidth = width;
    mHeight = height;
    if (mCalibA.size && mCalibA.size != uint64_t(mWidth) * mHeight) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("Calibration and replayed data dimension mistmatch."));
        emit sigLoadFinished();
        return -1;
    }
    if (!prepareData()) {
        const QString why = statusText();
        emit sigLoadFinished();
        onStatusText(why);
        return -1;
    }
    mLblFile->clearFiles();
    const QList<QString> list = files;
    const int rc = startWorker([this, list] {
        ReplayFailures failures;
        QStringList read;
        for (const QString& path : list) {
            emit sigStatusText(QStringLiteral("Procesing file %1...").arg(path));
            mReadFailure.clear();
            if (loadAndProcessDataFromFile(path.toUtf8().constData()) < 0) {
                emit sigStatusText(mReadFailure.isEmpty() ? QStringLiteral("Cannot read file %1").arg(path)
                                                          : mReadFailure);
                failures.add(path, mReadFailure);
            } else {
                read << path;
            }
            if (mAbort)
                break;
        }
        // The end stays in the status bar when a file could not be read.
        mReplayEnd = failures.text(list.size());
        mReplayRead = read;
        emit sigLoadFinished();
    });
    if (rc != 0) {
        onLoadFinished();
        onStatusText(QStringLiteral("Cannot start the replay: no thread"));
        return -1;
    }
    return 0;
}

void ViewHuescan::stopReplaying()
{
    mAbort = true;
    ui->btReplay->setEnabled(false);
}

void ViewHuescan::onLoadFinished()
{
    ui->btReplay->setText(QStringLiteral("Replay data"));
    ui->btReplay->setEnabled(true);
    if (mDev)
        ui->btStartStop->setEnabled(true);
    onStatusText(mReplayEnd);
    // A replay that ran names the files it read; one refused before it began leaves the name.
    if (mReplayRead) {
        mLblFile->setFiles(*mReplayRead);
        mReplayRead.reset();
    }
    mReplaying = false;
    updateFrame();
    updateSpectrum();
}

// ---- progress and status -------------------------------------------------------------------

void ViewHuescan::onTimer()
{
    if (!mRunning && !mReplaying)
        return;
    updateFrame();
    updateSpectrum();
}

void ViewHuescan::onProgress(int percent)
{
    mProgressBar->setValue(percent);
    if (mIsTpx3 && mMeasuredPixels.load() != 0) {
        const double measTime = mMeasTime, procTime = mProcTime;
        const long long measured = measTime != 0 ? (long long)(double(mMeasuredPixels.load()) / measTime) : 0;
        const long long processed = procTime > 0 ? (long long)(double(mProcessedPixels.load()) / procTime) : 0;
        mLblRate->setText(QStringLiteral("Pixels/s: %1 (%2)")
                              .arg(separeGroups(QString::number(measured), ' '))
                              .arg(separeGroups(QString::number(processed), ' ')));
    }
    if (mReplaying) {
        updateFrame();
        updateSpectrum();
    }
}

void ViewHuescan::onStatusText(QString text)
{
    if (mLblStatus) {
        mLblStatus->setText(text);
        // A long line (paths, a row's reason) is cut at the window's edge: all of it on hover.
        mLblStatus->setToolTip(text);
    }
}

} // namespace PluginAssaykit
