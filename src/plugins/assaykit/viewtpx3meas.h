// The Timepix3 measurement window of one device: timed data-driven measurements, repeated or
// endless, whose pixel events go to ".t3r", ".t3pa" or ".t3p" files (numbered when there are
// several), with the device's noisy pixels optionally masked before each; the last or summed
// image of what arrives; a frame-mode preview in Event+iToT; and "Optimize", which proposes the
// data-driven buffer sizes from a short hit-rate measurement.
//
// Threads: the slots and the timer run on the GUI thread; the three jobs (run, preview,
// optimise) run one at a time on a worker thread of their own and report through queued
// signals; the device's event thread calls the "AcqNewData" listener. The image buffers are
// guarded by the view's mutex, the flags are atomic.
#pragma once

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "huescan.h"
#include "imagingshared.h"
#include "jobdevicehold.h"

class QFancyProgressBar;
class QLabel;
class QTimer;

namespace zv {
class IDev;
class IDevTpx3;
class IMpxFrame;
class IMpxPixCfg;
class ISettings;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class Runbook;
class Ui_ViewTpx3Meas;

// Sets the four data-driven readout parameters of the device for the guard's lifetime and
// gives every one the device has its old value back at the end; parameters the device does
// not have are left alone. A size or speed of 0 leaves that parameter unchanged.
class Tpx3VessaParams
{
public:
    Tpx3VessaParams(zv::IDevTpx3* device, bool processData, uint32_t buffSize, uint32_t blockSize,
                    uint32_t dummySpeed);
    ~Tpx3VessaParams();
    Tpx3VessaParams(const Tpx3VessaParams&) = delete;
    Tpx3VessaParams& operator=(const Tpx3VessaParams&) = delete;

private:
    zv::IDevTpx3* mDev;
    zvproc::ReadoutParams mSaved;
};

class ViewTpx3Meas : public QMainWindow
{
    Q_OBJECT
public:
    ViewTpx3Meas(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
    // Ends the running job (bounded wait) and removes the device listener before the view goes.
    ~ViewTpx3Meas() override;
    // Any thread, before the device goes: the job ends and nothing reaches the device any more.
    void deviceRemoved();
    // Whether an image came in (it stays on screen, device-less, after the device went).
    bool keepsResultsAfterRemoval();
    bool jobsRunning() const { return mJobs.running() > 0; }

    void loadSettings();
    void saveSettings();

    // Noisy-pixel masking on the calling thread: a short data-driven measurement, then every
    // pixel with more than factor times the mean event count of the hit pixels is masked.
    // The result of applying the configuration; -1 when no data came, 0 when nothing was hit.
    int maskNoisePixels(double factor);
    // Masks the local outliers of an image in the configuration (not used by the window).
    static void maskBadPixelsInFrame(zv::IMpxPixCfg* cfg, const uint32_t* image, uint32_t width, uint32_t height,
                                     double limit);
    // Copies the frame's "Event" sub-frame (unsigned 32-bit, at least two sub-frames) into the
    // last image and adds it to the summed one. Any thread.
    void newFrame(zv::IMpxFrame* frame);
    static zv::IMpxFrame* subFrameByName(zv::IMpxFrame* frame, const char* name);
    // Copies of the image buffers, under the mutex.
    std::vector<uint32_t> lastImage();
    std::vector<uint32_t> sumImage();
    bool isBusy() const { return mAcqRunning || mPreviewRunning || mOptimizing || mJobs.running() > 0; }
    QString statusText() const;

signals:
    void sigNewFrame();
    void sigPreviewFinished();
    void sigAcqFinished();
    void sigProgress(int value);
    void sigStatus(QString text);
    void sigOnOptimizeFinished(int total, int block);

public slots:
    void on_btStartStop_clicked();
    void on_btPreview_clicked();
    void on_btOptimize_clicked();
    void on_btBrowse_clicked();
    void on_chbSum_clicked();
    void onNewFrame();
    void onPreviewFinished();
    void onAcqFinished();
    void onOptimizeFinished(int total, int block);
    void onProgress(int value);
    void onStatus(QString text);
    void onTimer();

public:
    static void onNewDataWrapper(long value, long user);
    void onNewData();

    Ui_ViewTpx3Meas* ui;
    QLabel* mStatusLabel;
    QFancyProgressBar* mProgressBar;

private:
    void acqFunc(QString fileName, double time, int repeat, int block, int total, bool checkNoisy);
    void previewFunc();
    void optimizeFunc(double time);
    int startJob(std::function<void()> job);
    // Enables the job buttons for the idle view, or only the running job's own button.
    void lockJobs(QWidget* keep);
    void unlockJobs();
    // Stops every job and waits at most waitMs for them.
    void shutdown(int waitMs);

    zv::IZarvo* mZarvo;
    // The device's aborts of a Stop, asked aside.
    zvwin::OffThreadDeviceCalls mDeviceCalls;
    Runbook* mRunbook;
    zv::IDev* mDevice;
    zv::IDevTpx3* mDev;
    zv::ISettings* mSettings = nullptr;
    QTimer* mTimer;
    uint32_t mWidth = 256, mHeight = 256;

    std::recursive_mutex mImageLock;
    std::vector<uint32_t> mLast, mSum;

    std::atomic<bool> mPreviewRunning{false}, mAbort{false}, mAcqRunning{false}, mOptimizing{false};
    std::atomic<bool> mListening{false}, mGone{false};
    ModHuescan::WorkerCount mJobs;
    std::atomic<double> mStartTime{0}, mMeasTime{0};
    // Set by the first Start (GUI thread): until then the progress bar stays empty.
    bool mRunStarted = false;
    uint8_t mSavedMode = 0;
    // What ended a run early (a failed acquisition or save); shown when the run has ended.
    std::mutex mResultLock;
    QString mRunError;
    static constexpr double kNoiseFactor = 10;
    static constexpr uint32_t kDummySpeed = 20001;
};

} // namespace PluginAssaykit
