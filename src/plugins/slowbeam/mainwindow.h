// The neutron-imaging window of one Medipix2/Timepix or Timepix3 device: every cluster of
// touching pixels that passes the cluster filter adds one count at its centroid in an image
// whose pixels are 1/zoom of a detector pixel. The image comes from a measurement (Timepix3:
// one-second data-driven runs clustered by a pool of workers; Timepix: continuous frames
// clustered one by one) or from replayed files, is redrawn every 2 s and saved as an ASCII
// matrix.
//
// Threads: the window, its form, timer and slots live on the GUI thread. The measurement
// thread, its cluster workers, the device's event thread and the replay thread add to the
// image under mImageSync; they reach the GUI only through the five signals (queued). The GUI
// thread never waits for mImageSync: it tries twice, 1 ms apart.
//
// A device that goes away: stopForRemoval runs on the thread that announces it, while the
// device still works. It waits until no GUI slot is inside a device call (mDeviceUse, which
// the GUI thread holds only around its calls, never across a dialog), ends the measurement and
// waits (bounded) for its threads; from then on device() is null and no code of the window
// reaches the device again. A replay goes on (it reads files only), and a window shown with an
// image stays, with Start off, until the user closes it.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QRunnable>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clusterfinder.h"
#include "databuff.h"
#include "jobdevicehold.h"
#include "loadedfile.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

class QFancyProgressBar;
class QISettings;

namespace zv {
class IDev;
class IDevMpx;
class IDevTpx3;
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginSlowbeam {

class MainWindow;
class Ui_MainWindow;

// One clustering worker of a Timepix3 measurement: clusters its share of the measurement's
// pixel buffer with its own clusterer (for the device's whole matrix), reused for every
// second.
class ClusterThreadSB : public QRunnable
{
public:
    ClusterThreadSB(zv::IDevTpx3* device, MainWindow* window, int index, uint32_t width, uint32_t height);
    ~ClusterThreadSB() override;
    void run() override;

    zv::IDevTpx3* device;
    MainWindow* window;
    zv::_Tpx3Pixel* pixels = nullptr;
    t3cl::Tpx3Clusterer* clusterer;
    uint64_t count = 0;
    // True while idle: the measurement thread rewrites the buffer only when every one is.
    std::atomic<bool> finished{true};
    int index;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    // Stops a running measurement or replay and waits for its threads first.
    ~MainWindow() override;

    void loadFromSettings();
    void saveToSettings();
    void updateFrame();
    // Sizes the image to the matrix at the zoom box's scale and zeroes it (GUI thread, while
    // nothing adds to it).
    void prepareData();
    // 0 when started; -1 when busy (also while a stop or test frame of the last run is still
    // inside the device, said in the status bar) or no thread started. A Timepix3 run measures its hit rate
    // first, on its own thread, and ends without measuring when the intensity question is
    // answered No (or the run is stopped meanwhile).
    int startMeasurement(double acqTime, double measTime, bool processData);
    void stopMeasurement();
    // Hits per second of one test frame of time seconds; 0 without a frame or its event
    // sub-frame.
    double getHitRate(zv::IDevTpx3* device, double time);

    // Timepix3 measurement (its own thread) and clustering (the workers).
    int tpx3PixelAcq(double measTime, bool processData, bool maskNoisy);
    // Masks the pixels hit more than factor times the mean of the hit pixels; nothing is
    // written when no pixel is noisy. The device's result of setPixCfg, 0 when nothing was
    // written, -1 without a configuration copy.
    int maskNoisePixels(zv::IDevTpx3* device, const zv::_Tpx3Pixel* pixels, uint64_t count, uint64_t factor);
    // The shares of one second's events among k workers: one below 500 000 events, else k
    // equal shares with the remainder on the last one.
    static std::vector<uint64_t> batchShares(uint64_t n, uint64_t k);
    int analyzeTpx3Pixels(t3cl::Tpx3Clusterer* clusterer, zv::_Tpx3Pixel* pixels, uint64_t count, bool finish);
    void analyzeClusterProps(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    static void analyzeClusterProps(t3cl::Cluster& cluster);
    // Adds the accepted clusters to the image and gives the list back to its pool.
    void analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    void onThreadFinished(int index);
    // The measurement's and replay's trace lines: to the core log under "slowbeam", only while
    // the logging category "zarvo.slowbeam" has its debug level on (any thread).
    static bool traceOn();
    void trace(const QString& text) const;
    static void onAcqFinishWrapper(long value, long user);
    void onAcqFinish(long value);
    void analyzeFrame(zv::IMpxFrame* frame);

    // Replay (GUI thread starts it, the replay thread reads).
    int replayData(const QList<QString>& files);
    void stopReplaying();
    void getFileFrameDimensions(const QString& file, uint32_t* width, uint32_t* height);
    int loadAndProcessDataFromFile(const char* path);
    int loadAndProcessTpx3PixelsFile(const char* path);
    int loadAndProcessClogFile(const char* path);
    int loadAndProcessFrameFiles(const char* path);
    // The file being replayed could not be read whole: the reason is logged and kept for the
    // replay's end; -1.
    int readFailed(const std::string& reason);

    // Writes the image, as it is now, to path: 0; -1005 before any start or replay; the
    // writer's negative code.
    int saveImage(const QString& path);
    // A copy of the image and its row length (0 before any start or replay); false when the
    // image lock stayed held.
    bool copyImage(std::vector<unsigned int>* copy, uint64_t* columns);
    QString statusText() const;
    QString rateText() const;

    // The device is going away (any thread; the device still works until this returns): the
    // window lets it go, stops a measurement (not a replay) and waits at most waitMs for its
    // threads. False when a thread was still running at the bound.
    bool stopForRemoval(int waitMs);
    // Whether the window stays after its device went (GUI thread): shown with an image, which
    // can still be saved (a replay goes on to its end, as it needs no device).
    bool keepsResultsAfterRemoval() const;
    // The window's device, or null once it was removed.
    zv::IDev* device() const { return mDeviceGone ? nullptr : mDev; }
    bool isDeviceRemoved() const { return mDeviceGone; }
    // Measurement and replay threads that have not ended yet.
    int threadsRunning() const { return mWorkers.load(); }

signals:
    void sigLoadFinished();
    void sigMeasFinished();
    void sigProgress(int value);
    void sigStatusText(QString text);
    void sigStopContinuousAcq();
    void sigDeviceRemoved();

public slots:
    void onTimer();
    void onLoadFinished();
    void onMeasFinished();
    void onProgress(int value);
    void onStatusText(QString text);
    void onStopContinuousAcq();
    // GUI side of a removal: the controls that need the device are disabled, and it says why.
    void onDeviceRemoved();
    void on_btStartStop_clicked();
    void on_btReplay_clicked();
    void on_btSaveFrame_clicked();

public:
    ThreadSyncObject mImageSync;
    ThreadSyncObject mStatSync;
    Ui_MainWindow* ui = nullptr;
    zv::IZarvo* mCore = nullptr;
    zv::IDev* mDev = nullptr;
    QFancyProgressBar* mProgressBar = nullptr;
    QTimer* mTimer = nullptr;
    QISettings* mSettings = nullptr;
    ClusterFinder<short> mFinderI16;
    ClusterFinder<unsigned int> mFinderU32;
    ClusterFinder<double> mFinderF64;
    IClusterFinder* mClusterFinder = nullptr;
    t3cl::Tpx3Clusterer mClusterer{256, 256};
    Buffer<unsigned int> mImage;
    QLabel* mLblRate = nullptr;
    // The files replayed, while the window shows their data.
    loadedfile::Label* mLblFile = nullptr;
    // The files a replay's worker read, handed to the GUI thread with its end.
    std::optional<QStringList> mReplayRead;
    QLabel* mLblStatus = nullptr;
    std::atomic<bool> mMeasuring{false};
    std::atomic<bool> mAcqEventRegistered{false};
    std::atomic<bool> mReplaying{false};
    std::atomic<bool> mAbort{false};
    // Why the file the replay thread reads could not be read (the thread's own), and what the
    // replay's end leaves in the status bar (written by the thread before it signals the end).
    QString mReadFailure;
    QString mReplayEnd;
    bool mIsTpx3 = false;
    // An image exists once a start or replay has sized it.
    bool mHasImage = false;
    std::atomic<uint64_t> mPixelCount{0};
    std::atomic<uint64_t> mProcessedCount{0};
    double mScale = 4.0;
    uint32_t mWidth = 256;
    uint32_t mHeight = 256;
    std::atomic<double> mStartTime{0};
    std::atomic<double> mAcqSeconds{0};
    std::atomic<double> mProcSeconds{0};
    double mBatchStart = 0;
    double mMaxHitRate = 10000000;
    int mMaskNoisyFactor = 10;
    int mRunningThreads = 0;
    // The measurement's pixel buffer, in events; a second with more is cut there.
    uint64_t mPixelBufferCapacity = 50000000;
    // Workers of a Timepix3 measurement; 0 takes the pool's default (logical processors).
    int mWorkerCount = 0;
    // Whether the device used its energy calibration before the measurement switched it off.
    bool mDevUsedCalibration = false;

private:
    // Measurement and replay threads still running; the destructor waits for them.
    std::atomic<int> mWorkers{0};
    std::atomic<bool> mDeviceGone{false};
    // Held by the GUI thread while it calls the device, and by a removal before it lets the
    // device go.
    mutable std::recursive_timed_mutex mDeviceUse;
    // The device's abort of the window's Stops and of its end, and the job's test frame.
    zvwin::OffThreadDeviceCalls mDeviceCalls;
    // The device's abort off the GUI thread, unless one is still inside or the exit has
    // aborted every run already.
    void stopDevice(zv::IDevMpx* mpx);
    int startWorker(std::function<void()> job);
    // Sets the abort flag, stops the device's run and waits (at most waitMs) for the threads;
    // false when one still runs.
    bool stopWorkers(int waitMs);
    // Waits at most waitMs for the threads, telling a device still acquiring again now and
    // then; false when one still runs.
    bool waitForWorkers(zv::IDevMpx* mpx, int waitMs);
    void shutdownWorkers();
    void setIdleControls();
    // Ends a Timepix3 start that did not reach its thread: the device's calibration use back
    // (while it is there) and the run's end reported.
    void abandonStart(zv::IDevTpx3* tpx3, const QString& text);
    // The Timepix3 job's start: the hit rate of a 0.2 s test frame, and above the maximum the
    // person's answer (the question asked on the GUI thread). False when stopped meanwhile.
    bool intensityAllows(zv::IDevTpx3* tpx3);
    // The Timepix3 job's end when it did not measure: the calibration use back, the end told.
    void endRefusedStart(zv::IDevTpx3* tpx3);
};

} // namespace PluginSlowbeam
