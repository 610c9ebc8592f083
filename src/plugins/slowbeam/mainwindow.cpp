// The neutron-imaging window: construction, settings, start and stop, the state of the
// controls, progress and status texts, redraw and saving.
#include "mainwindow.h"
#include "startclickguard.h"
#include "windowend.h"
#include "jobfromgui.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSizePolicy>

#include <chrono>
#include <cmath>
#include <thread>

#include "engineshared.h"
#include "fileutils.h"
#include "imagingshared.h"
#include "qfancystatusbar.h"
#include "replayfailures.h"
#include "qfancytoolwindow.h"
#include "qisettings.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "ui_mainwindow.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginSlowbeam {

using zvproc::nowSeconds;

namespace {

constexpr const char* kSection = "Settings";
// How long a closing window waits for its threads to wind down.
constexpr int kShutdownWaitMs = 20000;

QString numberG6(double value) { return QString::number(value, 'g', 6); }

zv::ISettings* store(QISettings* settings) { return settings ? settings->settings : nullptr; }

// The GUI thread never waits for the image: one try, and one more 1 ms later.
bool tryImageLock(ThreadSyncObject& sync)
{
    if (sync.lock(0))
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return sync.lock(0);
}

} // namespace

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : QMainWindow(parent)
    , mCore(core)
    , mDev(device)
    , mSettings(settings)
{
    ui = new Ui_MainWindow;
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStartStop);
    mIsTpx3 = device && device->deviceType() == ZV_DEVTYPE_TPX3;
    loadFromSettings();
    setWindowTitle(QStringLiteral("Neutron Imaging (%1)")
                       .arg(device ? QString::fromStdString(device->fullName()) : QString()));

    mLblStatus = new QLabel(QString(), this);
    mLblStatus->setStyleSheet(QStringLiteral("color: white"));
    ui->statusBar->addWidget(mLblStatus);
    mLblFile = new loadedfile::Label(this);
    mLblFile->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(mLblFile);
    mLblRate = new QLabel(QString(), this);
    mLblRate->setStyleSheet(QStringLiteral("color: white;"));
    ui->statusBar->addPermanentWidget(mLblRate);
    auto* separator = new QVLine(this);
    separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    ui->statusBar->addPermanentWidget(separator);
    mProgressBar = new QFancyProgressBar(this);
    ui->statusBar->addPermanentWidget(mProgressBar);
    // Measurements cluster the whole matrix, but a replayed file carries no chip layout: say so
    // before the user replays one on a multi-chip detector.
    if (auto* mpx = dynamic_cast<zv::IDevMpx*>(device); mpx && (mpx->width() > 256 || mpx->height() > 256)) {
        const QString note = QStringLiteral("Replayed pixel files and cluster logs are clustered as one 256 x 256 chip");
        ui->btReplay->setToolTip(note);
        mLblStatus->setText(note);
        mLblStatus->setToolTip(note);
    }

    mClusterFinder = &mFinderI16;
    QMpxFrame* frame = ui->mpxFrame->mFrame;
    frame->colorBar.hide();
    if (frame->barSpacer)
        frame->barSpacer->hide();

    mTimer = new QTimer;
    connect(mTimer, &QTimer::timeout, this, &MainWindow::onTimer);
    connect(this, &MainWindow::sigLoadFinished, this, &MainWindow::onLoadFinished);
    connect(this, &MainWindow::sigMeasFinished, this, &MainWindow::onMeasFinished);
    connect(this, &MainWindow::sigProgress, this, &MainWindow::onProgress);
    connect(this, &MainWindow::sigStatusText, this, &MainWindow::onStatusText);
    connect(this, &MainWindow::sigStopContinuousAcq, this, &MainWindow::onStopContinuousAcq);
    connect(this, &MainWindow::sigDeviceRemoved, this, &MainWindow::onDeviceRemoved);
    mTimer->start(2000);
}

MainWindow::~MainWindow()
{
    mTimer->stop();
    shutdownWorkers();
    saveToSettings();
    delete mTimer;
    delete ui;
    mFinderI16.clear();
    mFinderU32.clear();
    mFinderF64.clear();
}

void MainWindow::loadFromSettings()
{
    zv::ISettings* s = store(mSettings);
    if (!s)
        return;
    s->load();
    ui->edAcqTime->setText(numberG6(s->getDouble(kSection, "AcqTime", ui->edAcqTime->value())));
    ui->edMeasTime->setText(numberG6(s->getDouble(kSection, "MeasTime", ui->edMeasTime->value())));
    ui->sbZoom->setValue(s->getInt(kSection, "Zoom", ui->sbZoom->value()));
    mMaskNoisyFactor = s->getInt(kSection, "MaskNoisyFactor", 10);
    mMaxHitRate = s->getDouble(kSection, "MaxHitRate", 10000000);
}

void MainWindow::saveToSettings()
{
    zv::ISettings* s = store(mSettings);
    if (!s)
        return;
    s->setDouble(kSection, "AcqTime", ui->edAcqTime->value());
    s->setDouble(kSection, "MeasTime", ui->edMeasTime->value());
    s->setInt(kSection, "Zoom", ui->sbZoom->value());
    s->setInt(kSection, "MaskNoisyFactor", mMaskNoisyFactor);
    s->setDouble(kSection, "MaxHitRate", mMaxHitRate);
    s->save();
}

// ---- threads -------------------------------------------------------------------------------

int MainWindow::startWorker(std::function<void()> job)
{
    // The thread's last access to the window is its count going down.
    return createCountedThread(mWorkers, std::move(job));
}

bool MainWindow::waitForWorkers(zv::IDevMpx* mpx, int waitMs)
{
    // The bound is kept on the clock: on a loaded machine each short sleep lasts longer than
    // asked, and counting them would stretch the wait several times over.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
    Clock::time_point nextTell = Clock::now();
    for (Clock::time_point now = nextTell; mWorkers.load() > 0 && now < end; now = Clock::now()) {
        // A device still acquiring is told again: the stop may have come between seconds.
        if (mpx && now >= nextTell && mMeasuring) {
            stopDevice(mpx);
            nextTell = now + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mWorkers.load() == 0;
}

bool MainWindow::stopWorkers(int waitMs)
{
    if (!mMeasuring && !mReplaying && mWorkers.load() == 0)
        return true;
    mAbort = true;
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device());
    if (mpx && mMeasuring)
        stopDevice(mpx);
    mClusterer.abort();
    return waitForWorkers(mpx, waitMs);
}

void MainWindow::stopDevice(zv::IDevMpx* mpx)
{
    // At the plug-ins' close the exit has aborted every run already; an abort still inside
    // the device is not asked again.
    if (!zvwin::closingForExit() && !mDeviceCalls.aborting())
        mDeviceCalls.abort(mCore, mpx);
}

void MainWindow::shutdownWorkers()
{
    stopWorkers(kShutdownWaitMs);
    zv::IDev* dev = device();
    if (mAcqEventRegistered.exchange(false) && dev)
        dev->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
    if (mMeasuring && !mIsTpx3)
        if (auto* mpx = dynamic_cast<zv::IDevMpx*>(dev))
            stopDevice(mpx);
    mMeasuring = false;
    mReplaying = false;
    // A frame handler that entered before the listener went away finishes first.
    SyncHold hold(mImageSync);
}

bool MainWindow::stopForRemoval(int waitMs)
{
    bool replayOnly = false;
    {
        // A slot of the GUI thread inside a device call ends that call first; a bound keeps a
        // call that never returns from holding the removal.
        std::unique_lock<std::recursive_timed_mutex> use(mDeviceUse, std::defer_lock);
        use.try_lock_for(std::chrono::milliseconds(waitMs));
        if (mDeviceGone.load())
            return true;
        auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
        // A replay reads only its files: it goes on to its end without the device.
        replayOnly = mReplaying && !mMeasuring;
        if (!replayOnly) {
            mAbort = true;
            if (mpx && mMeasuring)
                mpx->abortOperation();
            mClusterer.abort();
        }
        // From here on the GUI thread finds no device; the threads still hold their own
        // pointer until they end below.
        mDeviceGone = true;
    }
    // The threads stop at their next check: a measurement thread restores the device's
    // settings (the device is still there) and reports its end through the queued signals.
    const bool ended = replayOnly || waitForWorkers(dynamic_cast<zv::IDevMpx*>(mDev), waitMs);
    if (mAcqEventRegistered.exchange(false))
        mDev->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
    {
        // A frame handler that entered before the listener went away finishes first.
        SyncHold hold(mImageSync);
    }
    emit sigDeviceRemoved();
    return ended;
}

bool MainWindow::keepsResultsAfterRemoval() const { return isVisible() && mHasImage; }

void MainWindow::onDeviceRemoved()
{
    // A frame device's run ends without its own report once the device has gone.
    if (mMeasuring && !mIsTpx3 && mWorkers.load() == 0)
        onMeasFinished();
    ui->btStartStop->setEnabled(false);
    onStatusText(QStringLiteral("The device was removed"));
}

// ---- image ---------------------------------------------------------------------------------

void MainWindow::prepareData()
{
    mScale = ui->sbZoom->value();
    const uint64_t count = uint64_t(mHeight) * mWidth * uint64_t(mScale * mScale);
    if (mImage.size != count)
        mImage.resize(count);
    if (mImage.data && count)
        std::fill(mImage.data, mImage.data + count, 0u);
    mHasImage = true;
}

void MainWindow::updateFrame()
{
    if (!tryImageLock(mImageSync))
        return;
    const unsigned w = unsigned(double(mWidth) * mScale), h = unsigned(double(mHeight) * mScale);
    if (mImage.data && uint64_t(w) * h <= mImage.size)
        ui->mpxFrame->setData(mImage.data, w, h);
    mImageSync.unlock();
}

void MainWindow::onTimer()
{
    if (mMeasuring || mReplaying)
        updateFrame();
}

bool MainWindow::copyImage(std::vector<unsigned int>* copy, uint64_t* columns)
{
    copy->clear();
    *columns = 0;
    if (!tryImageLock(mImageSync))
        return false;
    if (mHasImage && mImage.data) {
        *columns = uint64_t(double(mWidth) * mScale);
        copy->assign(mImage.data, mImage.data + mImage.size);
    }
    mImageSync.unlock();
    return true;
}

int MainWindow::saveImage(const QString& path)
{
    std::vector<unsigned int> copy;
    uint64_t columns = 0;
    if (!copyImage(&copy, &columns))
        return -1;
    if (!columns)
        return -1005;
    return writeAsciiMatrix(path.toUtf8().constData(), DT_U32, copy.data(), copy.size(), columns, false);
}

void MainWindow::on_btSaveFrame_clicked()
{
    // The image of the moment of the click, copied under the lock: the workers go on while
    // the dialog is open.
    std::vector<unsigned int> copy;
    uint64_t columns = 0;
    if (!copyImage(&copy, &columns))
        return;
    if (!columns) {
        onStatusText(QStringLiteral("No image to save: start a measurement or replay data first"));
        return;
    }
    // The copy is written even when the device went away while the dialog was open.
    QPointer<MainWindow> self(this);
    const QString path = QMyFileDialog::getSaveFileName(this, QStringLiteral("Save image"),
                                                        QLastDir(QStringLiteral("slowbeam/slowbeam_savefile")),
                                                        QStringLiteral("Image  (*.txt)"));
    if (path.isEmpty())
        return;
    const int rc = writeAsciiMatrix(path.toUtf8().constData(), DT_U32, copy.data(), copy.size(), columns, false);
    if (rc != 0)
        QMessageBox::warning(self.data(), QStringLiteral("Save image"),
                             QStringLiteral("Cannot write the image to %1 (error %2).").arg(path).arg(rc));
}

// ---- measurement ---------------------------------------------------------------------------

void MainWindow::on_btStartStop_clicked()
{
    if (mMeasuring) {
        stopMeasurement();
        return;
    }
    // The device is still busy with the last run's stop or test frame, not with a run of
    // another window: said by the start.
    if (mDeviceCalls.busy()) {
        startMeasurement(ui->edAcqTime->value(), ui->edMeasTime->value(), true);
        return;
    }
    bool running = false;
    double acqMin = 0, acqMax = INFINITY;
    {
        std::lock_guard<std::recursive_timed_mutex> use(mDeviceUse);
        auto* mpx = dynamic_cast<zv::IDevMpx*>(device());
        if (!mpx) {
            onStatusText(QStringLiteral("The device was removed"));
            return;
        }
        running = mpx->isAcquisitionRunning();
        // Only the frames of a Medipix2/Timepix measurement take the frame time: the device's
        // range holds for it. A Timepix3 measures whole seconds and only needs a number.
        if (!mIsTpx3) {
            if (mpx->acqTimeMin() > 0)
                acqMin = mpx->acqTimeMin();
            if (mpx->acqTimeMax() > 0)
                acqMax = mpx->acqTimeMax();
        }
    }
    // Text, nan or an endless time would start a run at some other time than the fields show;
    // the edits take a comma for the point, as their values do.
    const auto typed = [](const QDoubleLineEdit* edit) { return edit->text().replace(QLatin1Char(','), QLatin1Char('.')); };
    QString refusal;
    if (!finiteNumberInRange(typed(ui->edAcqTime), QStringLiteral("Frame time"), acqMin, acqMax, nullptr, &refusal) ||
        !finiteNumberInRange(typed(ui->edMeasTime), QStringLiteral("Integration time"), 0, INFINITY, nullptr, &refusal)) {
        QMessageBox::warning(this, QStringLiteral("Error"), refusal);
        return;
    }
    if (running) {
        QMessageBox::warning(this, QStringLiteral("Error"),
                             QStringLiteral("Cannot start measurement. It is already running from main window."));
        return;
    }
    startMeasurement(ui->edAcqTime->value(), ui->edMeasTime->value(), true);
}

void MainWindow::setIdleControls()
{
    ui->btStartStop->setText(QStringLiteral("Start"));
    // Without its device the window can still replay and save, but not measure.
    ui->btStartStop->setEnabled(!mDeviceGone);
    ui->btReplay->setEnabled(true);
    ui->sbZoom->setEnabled(true);
}

void MainWindow::abandonStart(zv::IDevTpx3* tpx3, const QString& text)
{
    {
        std::lock_guard<std::recursive_timed_mutex> use(mDeviceUse);
        if (tpx3 && device() && tpx3->hasCalibration())
            tpx3->useCalibration(mDevUsedCalibration);
    }
    if (!text.isEmpty())
        onStatusText(text);
    emit sigMeasFinished();
}

int MainWindow::startMeasurement(double acqTime, double measTime, bool processData)
{
    // One run at a time: a second start would share the image, the buffer and the device.
    if (mMeasuring || mReplaying || mWorkers.load() > 0)
        return -1;
    // A stop or a test frame of the last run still inside the device would end, or hold up,
    // the new run.
    if (mDeviceCalls.busy()) {
        onStatusText(QStringLiteral("Cannot start measurement: the device has not finished the last start yet"));
        return -1;
    }
    std::unique_lock<std::recursive_timed_mutex> use(mDeviceUse);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device());
    if (!mpx)
        return -1;
    mMeasuring = true;
    mProgressBar->setValue(0);
    ui->btStartStop->setText(QStringLiteral("Stop"));
    ui->btReplay->setEnabled(false);
    ui->sbZoom->setEnabled(false);
    mAbort = false;

    mWidth = mpx->width();
    mHeight = mpx->height();
    prepareData();
    // The data of replayed files are gone.
    mLblFile->clearFiles();
    if (!mAcqEventRegistered && mDev->registerEvent("AcqFinished", onAcqFinishWrapper, long(this)) >= 0)
        mAcqEventRegistered = true;

    const int type = mDev->deviceType();
    if (type == ZV_DEVTYPE_MPX2) {
        if (auto* cfg = dynamic_cast<zv::IMpx2TpxPixCfg*>(mpx->pixCfg()))
            cfg->setModeAll(ZV_TPXMODE_TOT);
        mStartTime = nowSeconds();
        mAcqSeconds = measTime;
        const int rc = mpx->doContinuousAcquisition(1000, acqTime, 0);
        if (rc < 0) {
            const QString text = QStringLiteral("Cannot start the measurement: %1 (%2)")
                                     .arg(QString::fromStdString(mDev->lastError()))
                                     .arg(rc);
            use.unlock();
            onStatusText(text);
            emit sigMeasFinished();
            return -1;
        }
        return 0;
    }
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    if (type != ZV_DEVTYPE_TPX3 || !tpx3)
        return 0;
    mDevUsedCalibration = false;
    if (tpx3->hasCalibration()) {
        mDevUsedCalibration = tpx3->isUsingCalibration();
        tpx3->useCalibration(false);
    }
    use.unlock();
    // The hit-rate test frame is the job's first acquisition: a start that takes long (or never
    // answers) holds the job, never the GUI thread, and Stop, a removal and Quit end it.
    if (startWorker([this, tpx3, measTime, processData] {
            if (intensityAllows(tpx3))
                tpx3PixelAcq(measTime, processData, true);
            else
                endRefusedStart(tpx3);
        }) != 0) {
        abandonStart(tpx3, QStringLiteral("Cannot start measurement: no thread"));
        return -1;
    }
    return 0;
}

bool MainWindow::intensityAllows(zv::IDevTpx3* tpx3)
{
    // The test frame runs aside: a start that never answers holds neither this job nor the
    // window's end, which waits for the job (getHitRate's measurement, on a thread that keeps
    // nothing of the window).
    double rate = 0;
    if (!mDeviceCalls.call(
            mCore, mDev, [tpx3] { return zvproc::tpx3HitRate(tpx3, 0.2); }, [this] { return mAbort.load(); }, &rate) ||
        mAbort)
        return false;
    if (!(rate > mMaxHitRate))
        return true;
    // The question waits for the person on the GUI thread; the job waits for the answer, or
    // for its abort.
    return zvwin::askFromJob(
        this, [this] { return zvwin::askToMeasureAtHighIntensity(this); }, [this] { return mAbort.load(); });
}

void MainWindow::endRefusedStart(zv::IDevTpx3* tpx3)
{
    // The job still holds the device (a removal waits for it): its calibration use goes back.
    if (tpx3->hasCalibration())
        tpx3->useCalibration(mDevUsedCalibration);
    emit sigStatusText(QString());
    emit sigMeasFinished();
}

void MainWindow::stopMeasurement()
{
    ui->btStartStop->setEnabled(false);
    QPointer<MainWindow> self(this);
    {
        // An exit asked from these events waits until they are served.
        zvwin::TurnedLoop loop;
        QCoreApplication::processEvents();
    }
    // A window taken down meanwhile (its device went away) has its threads stopped by then.
    if (!self)
        return;
    mAbort = true;
    {
        // The device's abort waits for a run that does not answer: it is asked on a thread of
        // its own, and the job ends once the run does.
        std::lock_guard<std::recursive_timed_mutex> use(mDeviceUse);
        if (auto* mpx = dynamic_cast<zv::IDevMpx*>(device()))
            mDeviceCalls.abort(mCore, mpx);
    }
    mClusterer.abort();
    if (!mIsTpx3)
        emit sigMeasFinished();
}

void MainWindow::onStopContinuousAcq()
{
    // A late request after the run ended has nothing to stop.
    if (mMeasuring)
        stopMeasurement();
}

double MainWindow::getHitRate(zv::IDevTpx3* device, double time) { return zvproc::tpx3HitRate(device, time); }

void MainWindow::onMeasFinished()
{
    // A frame device's stop and the end of its time may both report the end.
    if (!mMeasuring)
        return;
    updateFrame();
    mMeasuring = false;
    mProgressBar->setValue(100);
    setIdleControls();
}

void MainWindow::onStatusText(QString text)
{
    if (mLblStatus) {
        mLblStatus->setText(text);
        // A long line (paths, a row's reason) is cut at the window's edge: all of it on hover.
        mLblStatus->setToolTip(text);
    }
}

void MainWindow::onProgress(int value)
{
    if (value >= 0 && value <= 100)
        mProgressBar->setValue(value);
    if (mIsTpx3 && mPixelCount.load() != 0) {
        const double acq = mAcqSeconds, proc = mProcSeconds;
        const long long measured = acq > 0 ? (long long)(double(mPixelCount.load()) / acq) : 0;
        const long long processed = proc > 0 ? (long long)(double(mProcessedCount.load()) / proc) : 0;
        mLblRate->setText(QStringLiteral("Pixels/s: ") + separeGroups(QStringLiteral("%1").arg(measured), ' ') +
                          QStringLiteral(" (") + separeGroups(QStringLiteral("%1").arg(processed), ' ') +
                          QStringLiteral(")"));
    } else {
        // A replay in a window that never measured has no start time to count from.
        const double start = mStartTime;
        const double elapsed = start > 0 ? nowSeconds() - start : 0;
        mLblRate->setText(QStringLiteral("Time: ") + separeGroups(QStringLiteral("%1 s").arg(elapsed), ' '));
    }
}

QString MainWindow::statusText() const { return mLblStatus ? mLblStatus->text() : QString(); }
QString MainWindow::rateText() const { return mLblRate ? mLblRate->text() : QString(); }

// ---- replay control ------------------------------------------------------------------------

void MainWindow::on_btReplay_clicked()
{
    if (mReplaying) {
        stopReplaying();
        return;
    }
    QPointer<MainWindow> self(this);
    const bool goneBefore = mDeviceGone;
    const QStringList files = QMyFileDialog::getOpenFileNames(
        this, QStringLiteral("Load data"), QLastDir(QStringLiteral("slowbeam/huescan_loaddata")),
        QStringLiteral("Data Files (*.clog *.zmf *.h5 *.bmf *.txt *.t3pa *.t3p *.t3r *.plog)"));
    // A window whose device went away while the dialog was open may be being taken down: it
    // starts nothing, and the events below could be the ones that delete it. One that stayed
    // after its device went replays as before.
    if (!self || files.isEmpty() || (mDeviceGone && !goneBefore))
        return;
    {
        zvwin::TurnedLoop loop;
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    if (!self)
        return;
    replayData(files);
}

int MainWindow::replayData(const QList<QString>& files)
{
    if (files.isEmpty())
        return 0;
    if (mMeasuring || mReplaying || mWorkers.load() > 0)
        return -1;
    ui->btReplay->setText(QStringLiteral("Abort"));
    mAbort = false;
    mReplaying = true;
    mReplayEnd.clear();
    ui->btStartStop->setEnabled(false);
    ui->sbZoom->setEnabled(false);
    getFileFrameDimensions(files.first(), &mWidth, &mHeight);
    prepareData();
    mLblFile->clearFiles();
    const QList<QString> list = files;
    const int rc = startWorker([this, list] {
        ReplayFailures failures;
        QStringList read;
        for (const QString& path : list) {
            emit sigStatusText(QStringLiteral("Procesing file %1...").arg(path));
            mReadFailure.clear();
            if (loadAndProcessDataFromFile(path.toUtf8().constData()) < 0)
                failures.add(path, mReadFailure);
            else
                read << path;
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

void MainWindow::stopReplaying()
{
    mClusterer.abort();
    mAbort = true;
    ui->btReplay->setEnabled(false);
}

void MainWindow::onLoadFinished()
{
    ui->btReplay->setText(QStringLiteral("Replay data"));
    ui->btReplay->setEnabled(true);
    ui->btStartStop->setEnabled(!mDeviceGone);
    ui->sbZoom->setEnabled(true);
    QString status = mDeviceGone ? QStringLiteral("The device was removed") : QString();
    if (!mReplayEnd.isEmpty())
        status = status.isEmpty() ? mReplayEnd : status + QStringLiteral(". ") + mReplayEnd;
    onStatusText(status);
    // A replay that ran names the files it read; one refused before it began leaves the name.
    if (mReplayRead) {
        mLblFile->setFiles(*mReplayRead);
        mReplayRead.reset();
    }
    mReplaying = false;
    updateFrame();
}

void MainWindow::getFileFrameDimensions(const QString& file, uint32_t* width, uint32_t* height)
{
    *width = 256;
    *height = 256;
    // Only these name their size in their first frame; the rest are single Timepix3 chips.
    const char* sized[] = {".zmf", ".h5", ".txt", ".clog"};
    for (const char* tail : sized)
        if (file.endsWith(QLatin1String(tail))) {
            zvproc::fileFrameDimensions(mCore, file.toStdString(), width, height);
            break;
        }
    if (*width == 0 || *height == 0) {
        *width = 256;
        *height = 256;
    }
}

} // namespace PluginSlowbeam
