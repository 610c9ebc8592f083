/*
 * Runs Timepix3 measurements, a live preview and an estimate of the readout sizes from one window,
 * one job at a time. A start slot reads the widgets, sets its running flag, locks the other
 * buttons and passes the work to startJob; the job reports back by signals, and its closing signal
 * clears the flag and unlocks the buttons on the GUI thread. Frames arrive through the device's
 * new-data event and through the preview loop, and both paths meet in newFrame, which updates the
 * last and the sum image under mImageLock. On removal or destruction, shutdown stops the jobs
 * before it unregisters the event, because both use this object.
 */
#include "viewtpx3meas.h"
#include "startclickguard.h"
#include "windowend.h"

#include <algorithm>
#include <memory>

#include "jobdevicehold.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "engineshared.h"
#include "outputnames.h"
#include "qfancystatusbar.h"
#include "qmyfiledialog.h"
#include "qtutils.h"
#include "settingsfile.h"
#include "ui_viewtpx3meas.h"
#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginAssaykit {

namespace {

constexpr const char* kSection = "Settings";
// The destructor's wait for running jobs, in milliseconds; a device removal waits for
// zvwin::kRemovalStopMs instead.
constexpr int kShutdownWaitMs = 15000;
// Caps the events copied for the noise count; events beyond the first million are not counted.
constexpr uint32_t kMaxMaskEvents = 1000000;
// No trigger bits: the measurement starts at once.
constexpr uint32_t kAcqModeNormal = 0;

} // namespace

// Scope guard: the constructor applies readout settings and keeps what setReadout returns, and the
// destructor hands that back to the device. Guards may nest, since the inner one ends first. With
// a null device both do nothing.
Tpx3VessaParams::Tpx3VessaParams(zv::IDevTpx3* device, bool processData, uint32_t buffSize, uint32_t blockSize,
                                 uint32_t dummySpeed)
    : mDev(device)
{
    if (mDev)
        mSaved = zvproc::setReadout(mDev, processData, buffSize, blockSize, dummySpeed);
}

Tpx3VessaParams::~Tpx3VessaParams()
{
    if (mDev)
        zvproc::restoreReadout(mDev, mSaved);
}

// mDev is null when the device is not a Timepix3; the window still opens, but the start slots then
// return at once.
ViewTpx3Meas::ViewTpx3Meas(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device)
    : QMainWindow(parent), ui(new Ui_ViewTpx3Meas), mZarvo(zarvo), mRunbook(runbook), mDevice(device),
      mDev(dynamic_cast<zv::IDevTpx3*>(device)), mTimer(new QTimer(this))
{
    ui->setupUi(this);
    // A double click on Start (or on Stop) acts once; Enter on a focused one clicks it.
    StartButtonHold::install(ui->btStartStop);
    StartButtonHold::install(ui->btPreview);
    // The buffers take the device's own size, so that a device of several chips is shown whole.
    if (mDev && mDev->pixelCount() > 0 && mDev->width() * mDev->height() == mDev->pixelCount()) {
        // Taken only when width times height equals the pixel count, for example 512 x 512 =
        // 262144; otherwise mWidth and mHeight keep their initial values.
        mWidth = mDev->width();
        mHeight = mDev->height();
    }
    // Both images get their size before the event is registered, because a frame may arrive from
    // then on. They must stay equally long: newFrame checks its index against mLast only and
    // writes mSum with it.
    mLast.assign(size_t(mWidth) * mHeight, 0);
    mSum.assign(size_t(mWidth) * mHeight, 0);
    if (mDev)
        mListening = mDev->registerEvent("AcqNewData", onNewDataWrapper, long(this)) >= 0;

    // Without settings mSettings stays null, and loading and saving do nothing.
    if (mZarvo)
        mSettings = mZarvo->createPluginSettings("assaykit_tpx3meas", device, 0);
    loadSettings();

    mStatusLabel = new QLabel(this);
    mStatusLabel->setStyleSheet("color: white");
    mProgressBar = new QFancyProgressBar(this);
    ui->statusBar->addWidget(mStatusLabel);
    ui->statusBar->addPermanentWidget(mProgressBar);

    // The jobs emit these signals from their own threads, so Qt queues the slots to the GUI
    // thread, where widgets may be touched.
    connect(this, &ViewTpx3Meas::sigNewFrame, this, &ViewTpx3Meas::onNewFrame);
    connect(this, &ViewTpx3Meas::sigPreviewFinished, this, &ViewTpx3Meas::onPreviewFinished);
    connect(this, &ViewTpx3Meas::sigAcqFinished, this, &ViewTpx3Meas::onAcqFinished);
    connect(this, &ViewTpx3Meas::sigProgress, this, &ViewTpx3Meas::onProgress);
    connect(this, &ViewTpx3Meas::sigStatus, this, &ViewTpx3Meas::onStatus);
    connect(this, &ViewTpx3Meas::sigOnOptimizeFinished, this, &ViewTpx3Meas::onOptimizeFinished);
    connect(mTimer, &QTimer::timeout, this, &ViewTpx3Meas::onTimer);
    mTimer->start(1000);
    onTimer();
}

// The order matters: jobs use this object and must be stopped first, and saveSettings reads the
// widgets, so ui is deleted last.
ViewTpx3Meas::~ViewTpx3Meas()
{
    shutdown(kShutdownWaitMs);
    saveSettings();
    if (mSettings)
        mSettings->destroy();
    delete ui;
}

// Runs on removal and again from the destructor. Once mGone is set, the second pass makes no
// device call and only waits for the jobs.
void ViewTpx3Meas::shutdown(int waitMs)
{
    // Read before the flag is cleared below, as it decides both the abort and the return of the
    // operation mode.
    const bool previewing = mPreviewRunning;
    mAbort = true;
    mPreviewRunning = false;
    if (mDev && !mGone && (mAcqRunning || mOptimizing || previewing))
        zvwin::abortDeviceForDeletion(mDev);
    mJobs.waitIdle(waitMs);
    // The exchange makes sure that the event is unregistered once, and only if the registration
    // succeeded.
    if (mDev && !mGone && mListening.exchange(false))
        mDev->unregisterEvent("AcqNewData", onNewDataWrapper, long(this));
    // The preview's end would have put the mode back on the GUI thread.
    if (mDev && !mGone && previewing && mJobs.running() == 0)
        mDev->setOperationMode(mSavedMode);
}

void ViewTpx3Meas::deviceRemoved()
{
    // A job that does not end within the short wait ends on its own, under its hold.
    shutdown(zvwin::kRemovalStopMs);
    // Set after shutdown, which would otherwise skip the abort, the unregistering and the return
    // of the mode. From here on the slots and the event handler leave the device alone.
    mGone = true;
    emit sigStatus(tr("The device was removed"));
    QMetaObject::invokeMethod(
        this, [this] { zvwin::disableDeviceActions({ui->btStartStop, ui->btPreview, ui->btOptimize}); },
        Qt::QueuedConnection);
}

void ViewTpx3Meas::loadSettings()
{
    if (!mSettings)
        return;
    mSettings->load();
    // The text already in the field is the default. Six significant digits are shown, so 0.1234567
    // appears as 0.123457.
    ui->edTime->setText(QString::number(mSettings->getDouble(kSection, "Time", decimalValue(ui->edTime->text())), 'g', 6));
    ui->sbRepeat->setValue(mSettings->getInt(kSection, "Repeat", 1));
    zv::String file;
    mSettings->getStringStr(kSection, "File", "", &file);
    ui->edFile->setText(QString::fromUtf8(file.get()));
    ui->sbBlock->setValue(mSettings->getInt(kSection, "Block", 100));
    ui->sbTotal->setValue(mSettings->getInt(kSection, "Total", 1000));
    ui->chbCheckNoisy->setChecked(mSettings->getBool(kSection, "CheckNoisy", false));
}

// Keys and value types must match those in loadSettings, or a stored value is not found again.
void ViewTpx3Meas::saveSettings()
{
    if (!mSettings)
        return;
    mSettings->setDouble(kSection, "Time", decimalValue(ui->edTime->text()));
    mSettings->setInt(kSection, "Repeat", ui->sbRepeat->value());
    mSettings->setString(kSection, "File", ui->edFile->text().toUtf8().constData());
    mSettings->setInt(kSection, "Block", ui->sbBlock->value());
    mSettings->setInt(kSection, "Total", ui->sbTotal->value());
    mSettings->setBool(kSection, "CheckNoisy", ui->chbCheckNoisy->isChecked());
    saveSettingsFile(mSettings);
}

QString ViewTpx3Meas::statusText() const { return mStatusLabel->text(); }

// Returns 0 once the job is started. Callers take any other value as "not started" and must undo
// their running flag and button lock themselves, since no closing signal will come.
int ViewTpx3Meas::startJob(std::function<void()> job)
{
    // The job holds the device: a removal while it runs only asks it to stop.
    auto device = std::make_shared<zvwin::JobDeviceHold>();
    if (mGone || !device->take(mZarvo, mDevice))
        return -1;
    // The shared pointer lets the lambda own the hold and stay copyable. The hold is released
    // after the job has returned, so the job may use mDev up to its last line.
    return mJobs.start([job = std::move(job), device] {
        job();
        device->release();
    });
}

// One non-zero pixel in either image is enough; images that hold only zeros count as no result.
bool ViewTpx3Meas::keepsResultsAfterRemoval()
{
    std::lock_guard<std::recursive_mutex> hold(mImageLock);
    const auto any = [](const std::vector<uint32_t>& image) {
        return std::any_of(image.begin(), image.end(), [](uint32_t v) { return v != 0; });
    };
    return any(mLast) || any(mSum);
}

// Leaves only keep enabled, so that it can serve as the Stop button; null disables all three.
void ViewTpx3Meas::lockJobs(QWidget* keep)
{
    for (QWidget* button : {static_cast<QWidget*>(ui->btStartStop), static_cast<QWidget*>(ui->btPreview),
                            static_cast<QWidget*>(ui->btOptimize)})
        button->setEnabled(button == keep);
}

void ViewTpx3Meas::unlockJobs()
{
    ui->btStartStop->setEnabled(true);
    ui->btPreview->setEnabled(true);
    ui->btOptimize->setEnabled(true);
}

void ViewTpx3Meas::on_btStartStop_clicked()
{
    if (!mDev || mGone)
        return;
    if (mAcqRunning) {
        // Disabled until onAcqFinished, so that one run gets one stop request.
        ui->btStartStop->setEnabled(false);
        mAbort = true;
        // The device's abort waits for a run that does not answer: it is asked aside, and the
        // job ends once the run does.
        if (!mDeviceCalls.aborting())
            mDeviceCalls.abort(mZarvo, mDev);
        return;
    }
    if (mPreviewRunning || mOptimizing)
        return;
    // The last run's abort, still inside the device, would end this run.
    if (mDeviceCalls.aborting()) {
        mStatusLabel->setText(tr("Cannot start the measurement: the device has not finished the last stop yet"));
        return;
    }
    // Cleared here and not in the job: a Stop clicked before the thread gets going would otherwise
    // be wiped out.
    mAbort = false;
    mAcqRunning = true;
    {
        std::lock_guard<std::mutex> hold(mResultLock);
        mRunError.clear();
    }
    ui->btStartStop->setText(tr("Stop"));
    mRunStarted = true;
    mProgressBar->setValue(0);
    lockJobs(ui->btStartStop);
    // A text of its own for the measurement thread, not shared with the line edit: a shared
    // text is let go by whichever side ends last, and the line edit lets go of its own inside
    // Qt, whose count a thread checker does not see.
    const QString shownFile = ui->edFile->text();
    const QString file(shownFile.constData(), shownFile.size());
    const double time = decimalValue(ui->edTime->text());
    const int repeat = ui->sbRepeat->value();
    const int block = ui->sbBlock->value();
    const int total = ui->sbTotal->value();
    const bool noisy = ui->chbCheckNoisy->isChecked();
    // The job works on copies of the widget values, because widgets must not be read from its
    // thread.
    if (startJob([=, this] {
            acqFunc(file, time, repeat, block, total, noisy);
            emit sigAcqFinished();
        }) != 0) {
        mAcqRunning = false;
        ui->btStartStop->setText(tr("Start"));
        unlockJobs();
        mStatusLabel->setText(tr("Cannot start the measurement: no thread"));
    }
}

// Measures repeat times on the job's thread and saves each result if a file is named. The device's
// mode, pixel configuration and readout settings are put back at the end.
void ViewTpx3Meas::acqFunc(QString fileName, double time, int repeat, int block, int total, bool checkNoisy)
{
    // A repeat of 0 gives 4294967295 rounds, in practice a run until Stop.
    const uint32_t count = repeat == 0 ? 4294967295u : uint32_t(repeat);
    const std::string file = fileName.toUtf8().constData();
    {
        std::lock_guard<std::recursive_mutex> hold(mImageLock);
        std::fill(mSum.begin(), mSum.end(), 0);
    }
    // Errors are kept for onAcqFinished instead of being sent as status, because that slot
    // overwrites the status line when the run ends.
    auto fail = [this](const QString& text) {
        std::lock_guard<std::mutex> hold(mResultLock);
        mRunError = text;
    };
    // Negative values become 0 first; converted directly, -1 would turn into 4294967295. The guard
    // lives to the end of the function, so the readout is restored after the mode and the pixel
    // configuration.
    Tpx3VessaParams guard(mDev, false, uint32_t(std::max(total, 0)), uint32_t(std::max(block, 0)), kDummySpeed);
    const uint8_t mode = mDev->operationMode();
    mDev->setOperationMode(ZV_TPX3_OPM_TOATOT);
    // Without a copy the masks of noisy pixels could not be taken back: no run then.
    zv::IMpxPixCfg* saved = mDev->createCopyOfPixCfg();
    if (!saved) {
        mDev->setOperationMode(mode);
        fail(tr("Cannot copy the pixel configuration of the device"));
        return;
    }
    // The start time is set before mMeasTime, whose non-zero value makes onTimer compute progress;
    // the other way round it could use the start of an earlier run.
    mStartTime = zvproc::nowSeconds();
    mMeasTime = time;
    for (uint32_t i = 0; i < count; ++i) {
        emit sigStatus(tr("Measuring..."));
        if (checkNoisy)
            maskNoisePixels(kNoiseFactor);
        const int rc = mDev->doAdvancedAcquisition(1, time, ZV_ACQTYPE_DATADRIVEN, kAcqModeNormal,
                                                   ZV_FTYPE_AUTODETECT, 0, "");
        // A failed measurement leaves the data of an earlier one as the last: nothing is saved.
        if (rc != 0 && !mAbort) {
            fail(tr("Acquisition failed (%1)").arg(rc));
            break;
        }
        // This takes a reference, so each way out of the loop body below has to release it.
        zv::ITpx3Pixels* pixels = mDev->lastAcqPixelsRefInc();
        if (pixels && !file.empty()) {
            emit sigStatus(tr("Saving data..."));
            // From two rounds on the name carries the index i, so that rounds do not overwrite
            // each other; a single round uses the name as typed. An empty path is handled as a
            // failed save.
            const std::string path = count >= 2 ? zv::getFileNameIdx(file, i, 3, "", "") : file;
            const int saveRc = path.empty() ? -1 : pixels->save(path.c_str(), ZV_FTYPE_AUTODETECT, 1);
            if (saveRc != 0) {
                pixels->decRefCount();
                fail(tr("Cannot save data to file %1").arg(QString::fromStdString(path.empty() ? file : path)));
                break;
            }
        }
        // Checked after the save, so data already fetched is written before the loop ends.
        if (mAbort) {
            if (pixels)
                pixels->decRefCount();
            break;
        }
        mStartTime = zvproc::nowSeconds();
        if (pixels)
            pixels->decRefCount();
    }
    // Zero tells onTimer that no measurement runs. Each break in the loop leads here, so the mode
    // and the masks are restored after a failure as well.
    mMeasTime = 0;
    mDev->setOperationMode(mode);
    mDev->setPixCfg(saved);
    saved->destroy();
}

void ViewTpx3Meas::onAcqFinished()
{
    ui->btStartStop->setEnabled(true);
    ui->btStartStop->setText(tr("Start"));
    {
        std::lock_guard<std::mutex> hold(mResultLock);
        // An empty error clears the last "Measuring..." or "Saving data..." text.
        mStatusLabel->setText(mRunError);
    }
    mAcqRunning = false;
    unlockJobs();
}

// Takes a 0.5 s exposure, counts the hits per pixel and masks pixels far above the mean. Returns
// -1 without a device or data, 0 when nothing was hit, and otherwise the result of maskPixels.
int ViewTpx3Meas::maskNoisePixels(double factor)
{
    if (!mDev)
        return -1;
    // Nested in the guard of acqFunc: on return the readout goes back to the settings of the
    // measurement, not to those from before the run.
    Tpx3VessaParams guard(mDev, true, 400, 350, 2001);
    mDev->doAdvancedAcquisition(1, 0.5, ZV_ACQTYPE_DATADRIVEN, kAcqModeNormal, ZV_FTYPE_NONE, 0, "");
    zv::ITpx3Pixels* pixels = mDev->lastAcqPixelsRefInc();
    if (!pixels)
        return -1;
    const uint64_t n = std::min<uint64_t>(pixels->pixelCount(), kMaxMaskEvents);
    std::vector<zv::_Tpx3Pixel> events(n);
    // A failed read is treated like an exposure without hits, so nothing is masked.
    if (n == 0 || pixels->pixels(events.data(), n) != 0)
        events.clear();
    pixels->decRefCount();
    const uint32_t pixelCount = mDev->pixelCount();
    std::vector<uint32_t> counts(pixelCount, 0);
    for (const zv::_Tpx3Pixel& event : events)
        if (event.index < pixelCount)
            ++counts[event.index];
    // The mean is taken over hit pixels only. With 99 pixels hit once and one hit 101 times it is
    // 200 / 100 = 2; with factor 5 the limit is 10 and only the last pixel is masked. Averaged
    // over 65536 pixels, the mean would be about 0.003 and every hit pixel would exceed the limit.
    double sum = 0;
    uint32_t hit = 0;
    for (uint32_t c : counts) {
        sum += c;
        hit += c > 0;
    }
    if (hit == 0)
        return 0;
    const double limit = factor * (sum / hit);
    std::vector<uint32_t> noisy;
    for (uint32_t index = 0; index < pixelCount; ++index)
        if (counts[index] > limit)
            noisy.push_back(index);
    return zvproc::maskPixels(mDev, noisy);
}

// Masks each pixel that differs from the mean of its eight neighbours by more than limit standard
// deviations, whether brighter or darker. It only adds masks to cfg and does not send cfg to the
// device.
void ViewTpx3Meas::maskBadPixelsInFrame(zv::IMpxPixCfg* cfg, const uint32_t* image, uint32_t width,
                                        uint32_t height, double limit)
{
    if (!cfg || !image || width == 0 || height == 0)
        return;
    // A border of zeros, one pixel wide, spares the neighbour loop any edge checks. Pixels at the
    // edge are therefore compared with zeros too, five of them in a corner.
    const uint32_t pw = width + 2;
    std::vector<double> padded(size_t(pw) * (height + 2), 0.0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            padded[size_t(y + 1) * pw + x + 1] = image[size_t(y) * width + x];
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            double around[8];
            int k = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy)
                        around[k++] = padded[size_t(int(y) + 1 + dy) * pw + size_t(int(x) + 1 + dx)];
            double u = 0;
            for (double v : around)
                u += v;
            u /= 8;
            double squares = 0;
            for (double v : around)
                squares += (v - u) * (v - u);
            // Sample deviation of eight values, hence 7. With four neighbours at 8 and four at 12,
            // u is 10, the squares add up to 32 and s is about 2.14, so a pixel of 20 scores about
            // 4.7.
            double s = std::sqrt(squares / 7);
            // Equal neighbours would lead to a division by zero; with 1 the plain difference is
            // compared with limit.
            if (s == 0)
                s = 1;
            if (std::fabs(double(image[size_t(y) * width + x]) - u) / s > limit)
                cfg->mask(y * width + x, true);
        }
}

// user is the object pointer given at registration, which is why the event has to be unregistered
// before the object goes.
void ViewTpx3Meas::onNewDataWrapper(long, long user)
{
    if (auto* view = reinterpret_cast<ViewTpx3Meas*>(user))
        view->onNewData();
}

void ViewTpx3Meas::onNewData()
{
    if (!mDev || mGone)
        return;
    zv::IData* data = mDev->lastAcqDataRefInc();
    if (!data)
        return;
    // Only pixel data is handled here; the preview loop passes its own frames to newFrame.
    if (data->dataFormat() == ZV_DATAFORMAT_TPX3_PIXELS)
        if (auto* pixels = dynamic_cast<zv::ITpx3Pixels*>(data))
            if (zv::IMpxFrame* frame = pixels->previewMpxFrame()) {
                newFrame(frame);
                // The preview frame is destroyed here, while the data is released by its reference
                // count below.
                frame->destroy();
            }
    data->decRefCount();
}

// Takes no reference: the result belongs to frame and must not be used after it.
zv::IMpxFrame* ViewTpx3Meas::subFrameByName(zv::IMpxFrame* frame, const char* name)
{
    if (!frame || !name)
        return nullptr;
    for (zv::IMpxFrame* sub : frame->subFrames())
        if (sub && sub->frameName() == name)
            return sub;
    return nullptr;
}

void ViewTpx3Meas::newFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    std::lock_guard<std::recursive_mutex> hold(mImageLock);
    if (frame->subFrameCount() < 2)
        return;
    zv::IMpxFrame* event = subFrameByName(frame, "Event");
    if (!event || event->frameType() != ZV_FRAMETYPE_U32)
        return;
    const uint32_t* values = event->dataU32();
    if (!values)
        return;
    // Limits the copy to the shorter of the two, so a frame of another size cannot write past the
    // images.
    const size_t n = std::min<size_t>(size_t(event->size()), mLast.size());
    for (size_t i = 0; i < n; ++i) {
        mLast[i] = values[i];
        mSum[i] += values[i];
    }
    emit sigNewFrame();
}

std::vector<uint32_t> ViewTpx3Meas::lastImage()
{
    std::lock_guard<std::recursive_mutex> hold(mImageLock);
    return mLast;
}

std::vector<uint32_t> ViewTpx3Meas::sumImage()
{
    std::lock_guard<std::recursive_mutex> hold(mImageLock);
    return mSum;
}

// The lock is held during setData because it receives raw pointers into images that newFrame may
// be changing.
void ViewTpx3Meas::onNewFrame()
{
    std::lock_guard<std::recursive_mutex> hold(mImageLock);
    ui->mpxFrame->setData(ui->chbSum->isChecked() ? mSum.data() : mLast.data(), mWidth, mHeight);
}

void ViewTpx3Meas::on_chbSum_clicked() { onNewFrame(); }

void ViewTpx3Meas::on_btPreview_clicked()
{
    if (!mDev || mGone)
        return;
    if (mPreviewRunning) {
        // The device is not aborted: the loop ends after the current one-second exposure, and the
        // button stays disabled until onPreviewFinished.
        mPreviewRunning = false;
        ui->btPreview->setEnabled(false);
        return;
    }
    if (mAcqRunning || mOptimizing)
        return;
    mPreviewRunning = true;
    ui->btPreview->setText(tr("Stop"));
    lockJobs(ui->btPreview);
    // Read before the job starts, since previewFunc changes the mode at once.
    mSavedMode = mDev->operationMode();
    {
        std::lock_guard<std::recursive_mutex> hold(mImageLock);
        std::fill(mSum.begin(), mSum.end(), 0);
    }
    if (startJob([this] {
            previewFunc();
            emit sigPreviewFinished();
        }) != 0) {
        mPreviewRunning = false;
        ui->btPreview->setText(tr("Preview"));
        unlockJobs();
        mStatusLabel->setText(tr("Cannot start the preview: no thread"));
    }
}

void ViewTpx3Meas::previewFunc()
{
    mDev->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
    while (mPreviewRunning) {
        const int rc = mDev->doSimpleAcquisition(1, 1.0, 0, "");
        // A device that refuses would otherwise be asked again at once, without end.
        if (rc != 0 && mPreviewRunning) {
            emit sigStatus(tr("Acquisition failed (%1)").arg(rc));
            break;
        }
        if (zv::IMpxFrame* frame = mDev->lastAcqFrameRefInc()) {
            newFrame(frame);
            frame->decRefCount();
        }
    }
}

void ViewTpx3Meas::onPreviewFinished()
{
    if (mDev && !mGone)
        mDev->setOperationMode(mSavedMode);
    mPreviewRunning = false;
    ui->btPreview->setText(tr("Preview"));
    unlockJobs();
}

void ViewTpx3Meas::on_btOptimize_clicked()
{
    if (!mDev || mGone || mAcqRunning || mPreviewRunning || mOptimizing)
        return;
    mOptimizing = true;
    // All three buttons are locked, as this short job has no Stop.
    lockJobs(nullptr);
    const double time = decimalValue(ui->edTime->text());
    if (startJob([this, time] { optimizeFunc(time); }) != 0) {
        mOptimizing = false;
        unlockJobs();
        mStatusLabel->setText(tr("Cannot start the optimization: no thread"));
    }
}

// Derives block and total from the pixel count of a 0.5 s exposure. With 3,010,000 pixels h is 60,
// so block is 60 and, for a time of 10 s, total is 10 * 60 * 1.5 = 900. Block stays between 10 and
// 400: 100,000 pixels give h = 2, raised to 10.
void ViewTpx3Meas::optimizeFunc(double time)
{
    const uint8_t mode = mDev->operationMode();
    mDev->setOperationMode(ZV_TPX3_OPM_TOATOT);
    Tpx3VessaParams guard(mDev, true, 600, 350, 2001);
    mDev->doAdvancedAcquisition(1, 0.5, ZV_ACQTYPE_DATADRIVEN, kAcqModeNormal, ZV_FTYPE_NONE, 0, "");
    zv::ITpx3Pixels* pixels = mDev->lastAcqPixelsRefInc();
    // Used when the exposure yields no pixel data; loadSettings has the same defaults.
    int block = 100, total = 1000;
    if (pixels) {
        int h = int(double(pixels->pixelCount()) * 0.00002);
        if (h < 11)
            h = 10;
        block = std::min(h, 400);
        total = int(time * block * 1.5);
    }
    mDev->setOperationMode(mode);
    emit sigOnOptimizeFinished(total, block);
    if (pixels)
        pixels->decRefCount();
}

void ViewTpx3Meas::onOptimizeFinished(int total, int block)
{
    ui->sbBlock->setValue(block);
    ui->sbTotal->setValue(total);
    mOptimizing = false;
    unlockJobs();
}

void ViewTpx3Meas::onProgress(int value) { mProgressBar->setValue(value); }

void ViewTpx3Meas::onStatus(QString text) { mStatusLabel->setText(text); }

void ViewTpx3Meas::onTimer()
{
    // Read once, because the job may set it to zero between the test and the division.
    const double measTime = mMeasTime;
    // Empty until the first run: a full bar would read as a run that has already ended.
    if (measTime != 0)
        mProgressBar->setValue(int((zvproc::nowSeconds() - mStartTime) * 100 / measTime));
    else if (mRunStarted)
        mProgressBar->setValue(100);
}

void ViewTpx3Meas::on_btBrowse_clicked()
{
    const QString name = QMyFileDialog::getSaveFileName(this, QString(), QLastDir("assaykit/tpx3meas_save"),
                                                        "Timepix3 Data File (*.t3r *.t3pa *.t3p)");
    // A cancelled dialog returns an empty name and leaves the field as it was.
    if (!name.isEmpty())
        ui->edFile->setText(name);
}

} // namespace PluginAssaykit
