// The controller behind one education device view: it puts the detector into the mode of the
// chosen measurement (imaging counts, particle tracking measures time over threshold), runs
// acquisitions on detached workers, keeps the frames of the running measurement and their
// running sum, decides which frame is shown and when, feeds the side panels, classifies the
// particle tracks of tracking frames, and loads and saves frame files.
//
// The object lives on the GUI thread. Device listeners run on the thread that fires the
// device event; they reach the GUI thread only through queued signals. Listeners and workers
// find the controller through a registry of live controllers, so none of them reaches a
// controller that is gone; the destructor asks a running measurement's abort aside and lets
// go at once (the workers hold the device, and the plug-in's close joins them).
#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "databuff.h"
#include "jobdevicehold.h"
#include "scopedcount.h"
#include "panels.h"
#include "refdata.h"
#include "threads.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

class QMpxFrame;
class QTabBar;
class QProgressDialog;

namespace t3cl {
class Tpx3Clusterer;
class Cluster;
} // namespace t3cl

namespace zv {
class IZarvo;
class ISettings;
class IFileType;
} // namespace zv

namespace PluginTutorlens {

// The controllers' workers and the calls they ask aside run on the plug-in's threads, which
// may outlive the controller (a start that does not answer); the plug-in's close joins them,
// at most boundMs, before its library can go (true when none is left; else the library's
// code stays for them to the process's end).
zvwin::JobThreads& jobThreads();
// At the plug-in's load: the threads' list and the controllers' registry are built then, so
// that exit() destroys them only after the program's exit hook, whose shutdown ends them.
void buildControllerJobState();
bool endControllerJobs(int boundMs);

enum MeasMode : int32_t { MeasModeImaging = 0, MeasModeTracking = 1 };

// Particle classes, the index of every five-element result.
enum ParticleClass : uint8_t { ClassAll = 0, ClassAlpha = 1, ClassElectron = 2, ClassMuon = 3, ClassDot = 4 };

// One frame of a loaded file: the file and the frame's index in it.
struct FileInfo {
    QString fileName;
    uint32_t index = 0;
};

class DevCtrlMpx : public QObject
{
    Q_OBJECT
public:
    static constexpr unsigned kSizeBins = 100;
    static constexpr unsigned kEnergyBins = 20000;

    DevCtrlMpx(zv::IZarvo* zarvo, zv::IDevMpx* dev, QMpxFrame* frame, QTabBar* tabBar);
    ~DevCtrlMpx() override;

    // The device, or null once it was released.
    virtual zv::IDevMpx* devMpx();
    virtual zv::IZarvo* zarvo();
    virtual bool isDeviceLocked() const;

    // The device is going away (GUI thread, the device still works): a running measurement
    // is aborted and the workers waited for (at most waitMs), the device's listeners go; from
    // then on nothing here calls the device, and what was measured stays. False when a worker
    // still ran at the bound.
    bool releaseDevice(int waitMs);
    bool deviceReleased() const { return mReleased.load(); }
    // The device's removal has begun (any thread, before the device closes): no new work
    // starts on it and devMpx() answers null; releaseDevice still follows on the GUI thread.
    void markDeviceGone() { mDeviceGone = true; }
    // Whether a removal on another thread has marked the device gone.
    bool isDeviceGone() const { return mDeviceGone.load(); }
    // Whether a worker still runs (it calls the device, held until the view goes).
    bool workersRunning() { return !waitForWorkers(0); }
    // Whether a load or save runs events of its own: the view is not deleted under it. A load
    // or save stops at its next step once the device is off.
    bool isBusy() const { return mNestedLoops > 0; }

    // Measurement.
    void startAcq(double time, unsigned long count, MeasMode mode);
    void stopAcq();
    void setShowSumFrame(bool show);
    bool isShowingSumFrame() const { return mShowSum; }
    MeasMode measMode() const { return mMeasMode; }

    // Frames; each returned frame carries a reference for the caller (null when none).
    zv::IMpxFrame* currentFrame();
    void setCurrentFrame(zv::IMpxFrame* frame);
    zv::IMpxFrame* currentSubFrameOrFrame();
    zv::IMpxFrame* sumFrame();
    zv::IMpxFrame* lastFrame();
    // Held frames of the last measurement (not the loaded files).
    size_t heldFrameCount();
    size_t loadedFileCount() const { return mLoadedFiles.size(); }
    const std::vector<FileInfo>& loadedFiles() const { return mLoadedFiles; }
    // The files the loaded frames come from, in their order (empty while measured frames apply).
    QStringList loadedFileNames() const;
    void updateCurrentFrame();
    void removeAllFrameTabs();
    void setImagePropsPanel(PnlImageProps* panel);
    void loadSettings();
    void onExit();

    // Track classification.
    uint8_t classifyCluster(t3cl::Cluster* cluster) const;
    void analyzeClusters(zv::IMpxFrame* frame);
    void clusterTypeCounts(unsigned int* counts, zv::Region* region);
    void initData();
    // Copies of the results, taken under the classification lock.
    std::vector<unsigned int> sizeSpectrum(unsigned cls);
    std::vector<unsigned int> energySpectrum(unsigned cls);
    RateSeries countRateSeries(unsigned cls);
    unsigned int classTotal(unsigned cls);

    // Files.
    void loadFiles(QList<QString>& paths, MeasMode mode);
    zv::RefData<zv::IMpxFrame> loadFrameFromFile(FileInfo info) const;
    zv::RefData<zv::IMpxFrame> acqFrame(unsigned long index);
    void showAcqFrame(unsigned int index);
    void saveFrames();
    QString getSaveFileName(zv::IFileType** type, unsigned int* flags);
    unsigned int getMultiFrameTypeFlags();
    void saveFrames(const char* name, zv::IFileType* type, unsigned int flags);
    int saveFrame(zv::IMpxFrame* frame, const char* path, zv::IFileType* type, unsigned int flags, bool useViewRange);
    void loadFactoryCfg();

    // Thresholds of the classification ("Settings" of the education store).
    double AlphaMinRoundness = 0.8;
    double DotMaxSize = 4;
    double AlphaMinSize = 5;
    double MuonMinSize = 10;
    double MuonMinLinearity = 0.8;

    zv::ISettings* mEduSettings = nullptr;
    zv::ISettings* mPluginSettings = nullptr;
    PnlImageInfo* mPnlImageInfo = nullptr;
    PnlHistogram* mPnlHistogram = nullptr;
    PnlImageProps* mPnlImageProps = nullptr;
    PnlSpectra* mPnlSpectra = nullptr;
    // Read by the view's progress display.
    std::atomic<int32_t> mFramesBefore{0};
    std::atomic<int32_t> mFrameCount{0};

signals:
    void acqMeasStarted();
    void acqAllFinished(int result);
    void acqMeasFinished();
    void acqFrameFinished(int index);
    void acqCountChanged(int acqCount);
    void sigDevLockChanged();
    void sigFrameMouseMove(int x, int y, double value);
    void sigShowFrame();
    void sigProgressDialogFinished(int result, QString errorText);

public slots:
    void onCurrentTabChanged(int index);
    void onFrameZoomRectChanged(QRect zoomRect);
    void onSelectionRectsChanged(QList<QRect> rects);
    void onMpxFrameMouseLeave();
    void onShowFrame();
    void onRangeChanged(double minRange, double maxRange);
    void onProgressDialogFinished(int result, QString errorText);
    void onDevLockChanged();
    QString onFrameTooltip(unsigned int x, unsigned int y, double value);

protected:
    // Device listeners (any thread) and the worker bodies.
    static void onAcqMeasStartedEvent(long value, long user);
    static void onAcqMeasFinishedEvent(long value, long user);
    static void onAcqFinishedEvent(long value, long user);
    static void onLockChangedEvent(long value, long user);
    static void setDetectorOperationMode(zv::IDevMpx* dev, MeasMode mode);
    static void acqThreadFunc(long id, zv::IDevMpx* dev, MeasMode mode, double time, unsigned long count);

    void onAcqFinished();
    void processAcqFrame(const zv::RefData<zv::IMpxFrame>& frame, uint32_t n, bool live);
    void prepareSubFrameTabs(zv::IMpxFrame* frame);
    void showFrame(zv::IMpxFrame* frame);
    void resetSum();
    void closeProgressDialog();
    // Starts fn on a detached worker counted by the controller; false when none could start.
    bool startWorker(std::function<void()> fn);
    void showError(const QString& text);

    ThreadSyncObject mFrameSync;
    ThreadSyncObject mClassSync;
    zv::IZarvo* mZarvo = nullptr;
    zv::IDevMpx* mDev = nullptr;
    t3cl::Tpx3Clusterer* mClusterer = nullptr;
    QMpxFrame* mFrame = nullptr;
    QTabBar* mTabBar = nullptr;
    QProgressDialog* mProgressDialog = nullptr;
    QList<QRect> mSelRects;
    Buffer<unsigned int> mSizeSpectra[5];
    Buffer<unsigned int> mEnergySpectra[5];
    std::vector<FileInfo> mLoadedFiles;
    RateSeries mCountRateSeries[5];
    zv::RefData<zv::IMpxFrame> mCurrentFrame;
    zv::RefData<zv::IMpxFrame> mLastFrame;
    zv::RefData<zv::IMpxFrame> mSumFrame;
    zv::Region mRegion{0, 0, 0, 0};
    zv::Region* mRegionPtr = nullptr;
    std::deque<zv::RefData<zv::IMpxFrame>> mHeldFrames;
    MeasMode mMeasMode = MeasModeImaging;
    std::atomic<bool> mDeviceLocked{false};
    std::atomic<bool> mFrameShown{true};
    std::atomic<bool> mShowSum{false};
    double mLastDisplayTime = 0;
    double mLastRatePointTime = 0;
    const double mRatePointInterval = 0.5;
    double mFrameTime = 0;
    int32_t mSubFrameIndex = -1;
    unsigned int mClassTotals[5] = {0, 0, 0, 0, 0};
    unsigned int mIntervalCounts[5] = {0, 0, 0, 0, 0};
    // The measurement's frame count and frame time as the classification sees them (0 after
    // a reset, so loaded files are never trimmed).
    unsigned long mRateFrameCount = 0;
    double mRateFrameTime = 0;

    // Registry identity and the workers still running.
    long mId = 0;
    // Shared with the workers, so that a worker that outlives the destructor's wait still
    // finds it.
    struct WorkerState {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
        void enter()
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++running;
        }
        void leave()
        {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            done.notify_all();
        }
    };
    std::shared_ptr<WorkerState> mWorkerState = std::make_shared<WorkerState>();
    std::atomic<bool> mAcqRunning{false};
    // Runs are numbered by startAcq; a stop's thread, however late, aborts only when no start
    // came after the stop was asked. Shared with those threads, which may outlive this object.
    std::shared_ptr<std::atomic<uint64_t>> mRunNumber = std::make_shared<std::atomic<uint64_t>>(0);
    // Stops asked and not yet carried out by their threads.
    std::shared_ptr<std::atomic<int>> mPendingStops = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> mReleased{false};
    std::atomic<bool> mDeviceGone{false};
    // Released, or its removal has begun: nothing new is started on the device.
    bool deviceOff() const { return mReleased.load() || mDeviceGone.load(); }
    // The loads and saves that run events of their own now (GUI thread), each counted by a
    // zv::ScopedCount for as long as it runs.
    int mNestedLoops = 0;
    // Whether the device is a Timepix3 (its frames come as pairs), kept for after a release.
    bool mTpx3 = false;
    // Waits at most ms for the workers; false when one still runs.
    bool waitForWorkers(int ms);
    // Adds (on) or removes the four device listeners.
    void listen(bool on);
    static void listen(zv::IDevMpx* dev, long id, bool on);
    // Whether the listeners are registered (GUI thread).
    bool mListening = false;
    // The controller goes (or lets its device go) while a run may still be inside the device:
    // the run's abort (with abort) and the listeners' removal asked aside, never waited for.
    void endAside(bool abort);
    zvwin::OffThreadDeviceCalls mDeviceCalls{&jobThreads()};

public:
    // The display counter, for tests and the view: frames handed to the frame view.
    std::atomic<int> mDisplayCount{0};
    // Runs fn with the live controller of id under the registry lock; false when it is gone.
    static bool withController(long id, const std::function<void(DevCtrlMpx*)>& fn);
};

// Saves a settings store, making its file first when there is none (the store writes only
// over an existing file). The store's result: negative on failure.
int saveSettingsStore(zv::ISettings* store);

// Wall-clock seconds with microseconds.
double nowSeconds();

} // namespace PluginTutorlens
