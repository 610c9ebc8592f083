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
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QRunnable>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "clusterfinder.h"
#include "databuff.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

class QFancyProgressBar;
class QISettings;

namespace zv {
class IDev;
class IDevTpx3;
class IMpxFrame;
class IZarvo;
} // namespace zv

namespace PluginSlowbeam {

class MainWindow;
class Ui_MainWindow;

// One clustering worker of a Timepix3 measurement: clusters its share of the measurement's
// pixel buffer with its own clusterer, reused for every second.
class ClusterThreadSB : public QRunnable
{
public:
    ClusterThreadSB(zv::IDevTpx3* device, MainWindow* window, int index);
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
    // 0 when started; -1 when busy, refused at the intensity question or no thread started.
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

    // Writes the image, as it is now, to path: 0; -1005 before any start or replay; the
    // writer's negative code.
    int saveImage(const QString& path);
    // A copy of the image and its row length (0 before any start or replay); false when the
    // image lock stayed held.
    bool copyImage(std::vector<unsigned int>* copy, uint64_t* columns);
    QString statusText() const;
    QString rateText() const;

signals:
    void sigLoadFinished();
    void sigMeasFinished();
    void sigProgress(int value);
    void sigStatusText(QString text);
    void sigStopContinuousAcq();

public slots:
    void onTimer();
    void onLoadFinished();
    void onMeasFinished();
    void onProgress(int value);
    void onStatusText(QString text);
    void onStopContinuousAcq();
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
    QLabel* mLblStatus = nullptr;
    std::atomic<bool> mMeasuring{false};
    bool mAcqEventRegistered = false;
    std::atomic<bool> mReplaying{false};
    std::atomic<bool> mAbort{false};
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
    int startWorker(std::function<void()> job);
    void shutdownWorkers();
    void setIdleControls();
};

} // namespace PluginSlowbeam
