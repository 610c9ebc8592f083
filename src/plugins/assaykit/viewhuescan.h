// The spectral-imaging window of one Timepix3 or Timepix2 device: it turns particle clusters
// into energies and sub-pixel positions and accumulates, for every pixel, a spectrum (counts
// per energy bin), one spectrum of the whole matrix and a sum frame of cluster positions at
// four times the pixel resolution per axis; it shows one energy bin (plain or normalized) or
// the sum frame beside the global spectrum, and saves the data as frames per bin, as text
// spectra or as an ASCII sum frame. Per-pixel energy calibrations load from an XML device
// configuration, four ASCII matrices or the device.
//
// Threads: the window, its form, timer and slots live on the GUI thread. The accumulation
// (analyzeClusters, analyzeFrame) may run on worker threads and the device's acquisition
// thread; it writes the accumulated data under mDataSync, which every reader holds too.
// Workers reach the GUI only through the five signals, which arrive queued.
#pragma once

#include <QLabel>
#include <QRunnable>
#include <QThreadPool>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "clusterfinder.h"
#include "databuff.h"
#include "huescan.h"
#include "loadedfile.h"
#include "jobdevicehold.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

class QFancyProgressBar;

namespace zv {
class IDev;
class IDevMpx;
class IDevTpx3;
class IMpxFrame;
class ISettings;
class ITpx3Pixels;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {

class ClusterThread;
class Runbook;
class Ui_ViewHuescan;

class ViewHuescan;

// One cluster thread of a Timepix3 measurement: clusters its slice of the shared pixel
// buffer with its own clusterer. Reused for every second of the measurement.
class ClusterThread : public QRunnable
{
public:
    ClusterThread(zv::IDevTpx3* device, ViewHuescan* view, int index);
    ~ClusterThread() override;
    void run() override;

    zv::IDevTpx3* device;
    ViewHuescan* view;
    zv::_Tpx3Pixel* pixels = nullptr;
    t3cl::Tpx3Clusterer* clusterer;
    unsigned long count = 0;
    // True while idle: the measurement worker rewrites the buffer only when all are.
    std::atomic<bool> finished{true};
    int index;
};

// The working state of one Timepix3 measurement: its cluster threads, their pool and the
// shared pixel buffer, sized at first need to the largest second seen.
struct Tpx3Run {
    // In this order so that the pool, destroyed first, waits for its runnables before the
    // threads and the buffer they read go.
    std::unique_ptr<zv::_Tpx3Pixel[]> buffer;
    uint64_t capacity = 0;
    std::vector<std::unique_ptr<ClusterThread>> threads;
    QThreadPool pool;
};

class ViewHuescan : public QMainWindow
{
    Q_OBJECT
public:
    // device: a data device (type 10) gives a view without device. The settings come from
    // the store "assaykit_si" of the device; without a store the defaults stay in force and
    // nothing is saved.
    ViewHuescan(QWidget* parent, zv::IZarvo* zarvo, Runbook* runbook, zv::IDev* device);
    ~ViewHuescan() override;

    // Reads the settings into the form and the members (the store is loaded first).
    void loadFromSettings();
    // Writes the form and the members into the store and saves it.
    void saveToSettings();

    // Takes the energy range from the form and sizes and zeroes the accumulated data for
    // mWidth x mHeight. False, with a status text and nothing resized, when the step is not
    // positive, To does not lie above From, the bin count is below 1 or the buffers cannot be
    // allocated. Does not take mDataSync: its caller holds it when frames may be accumulated
    // meanwhile.
    bool prepareData();
    // Writes from, to and (to - from) / binCount into the three range edits, the zoom and the
    // correction box; they take effect at the next prepareData and refresh.
    void setParameters(double from, double to, int binCount, int zoom, bool correction);
    void setMaskNoisyPixels(bool mask);
    // The bin of the energy in sbEnergy.
    int curEnergyIndex() const;

    // Accumulation of clusters whose values are energies (keV).
    // Volume and energy-weighted centroid of every cluster of the list (no lock).
    void analyzeClusterProps(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    void analyzeClusterProp(t3cl::Cluster* cluster);
    // Merges or drops fluorescence pairs of a time-ordered list; dropped clusters get
    // volume -1 (no lock).
    void filterXRF(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    // Accumulates the clusters under mDataSync and gives them back to their pool.
    void analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    // Clusters one frame of mWidth x mHeight and accumulates it under mDataSync (frames of
    // another size are skipped); writes the frame cluster log when mOutputFile is set.
    void analyzeFrame(zv::IMpxFrame* frame);
    // Appends one frame of clusters to the view's frame cluster log at path and its ".idx"
    // index; frameIndex 0 starts both afresh. 0, or -1 when the log cannot be opened.
    int saveClustersToFile(const char* path, const std::vector<Cluster*>* clusters, unsigned long frameIndex,
                           double acqTime, double startTime);
    // Formats the message to the Qt debug stream and returns value.
    template <typename T>
    T logError(T value, const char* format, ...);

    // Energy calibration (GUI thread, while nothing accumulates).
    // files: one ".xml" device configuration, or ASCII matrices whose names (without
    // extension) end in a, b, c and t. 0; -1 no usable name; -2 the file cannot be read;
    // -3 no calibration section or a matrix failed; -4 the XML items do not fit. After a
    // failure no calibration is kept.
    int loadFileCalibMatrixes(const QList<QString>& files);
    // Copies chip 0's calibration of a Timepix3 or Medipix2 device; other elements stay 0.
    // 0; the device's negative code (no calibration kept then).
    int loadDeviceCalibMatrixes();
    // ToT to keV of every pixel of the clusters, in place; nothing without a calibration.
    void calibrateClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    // Whether one of the first 101 pixel values has a fraction.
    bool isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    // ToT to keV of a frame, converted to doubles in place; nothing without a calibration
    // or for a frame of another size than the calibration.
    void calibrateFrame(zv::IMpxFrame* frame);

    // Measurement and replay control (GUI thread).
    // Starts a measurement on the view's device: frame devices by a continuous acquisition
    // whose frames the "AcqFinished" listener accumulates, a Timepix3 device by one-second
    // data-driven acquisitions on a worker thread. 0 when it started; -1 when the view is
    // busy, the data cannot be prepared, the device refused the start or no worker could be
    // started (then the view is idle again, with a status text). A Timepix3 worker measures
    // the hit rate first and ends without measuring when the intensity is too high and ask
    // is off, the question is answered No, or the run is stopped meanwhile.
    int startMeasurement(double frameTime, double measTime, QString outputFile, bool online, bool ask);
    // The Timepix3 worker's start: the hit rate of a 0.2 s test frame, and above the maximum
    // the person's answer (asked on the GUI thread when ask is on; else no).
    bool intensityAllows(zv::IDevTpx3* tpx3, bool ask);
    void stopMeasurement();
    // Any thread, while the device still exists, before it goes: ends a running measurement
    // or replay (waits, bounded, for the workers) and removes the view's device listeners;
    // the view calls nothing of the device afterwards and starts nothing more.
    void deviceRemoved();
    // Whether a worker still runs.
    bool jobsRunning() const { return mWorkers.running() > 0; }
    // GUI thread: whether spectra with counts are held (the view then outlives its device).
    bool keepsResultsAfterRemoval();
    // Replays the files into a fresh accumulation on a worker thread. 0 when it started or
    // there is nothing to replay; -1 when the view is busy, the calibration does not fit the
    // data, the data cannot be prepared or no worker could be started.
    int replayData(const QList<QString>& files, QString outputFile);
    void stopReplaying();
    // The matrix size of a data file: 256 x 256 unless a frame file or cluster log says other.
    void getFileFrameDimensions(const QString& file, uint32_t& width, uint32_t& height);

    // Timepix3 acquisition (the measurement worker) and its cluster threads.
    void tpx3PixelAcq(double measTime, bool online, bool maskNoisy);
    // Calibrates and clusters one slice of pixel events with clusterer and accumulates the
    // clusters; events whose index the layout map does not hold are skipped. 0.
    int analyzeTpx3Pixels(t3cl::Tpx3Clusterer* clusterer, zv::_Tpx3Pixel* pixels, unsigned long count, bool finish);
    void onThreadFinished(int index);
    // Masks the pixels hit more than factor times the mean of the hit pixels; the device's
    // result of setPixCfg (-1 without a configuration copy).
    int maskNoisePixels(zv::IDevTpx3* device, const zv::_Tpx3Pixel* pixels, unsigned long count, unsigned long factor);
    // Hits per second of one test frame of frameTime seconds; 0 without a frame or without
    // its event sub-frame.
    double getHitRate(zv::IDevTpx3* device, double frameTime);
    static void onAcqFinishWrapper(long value, long user);
    // One frame of a frame device's running measurement.
    void onAcqFinish(long value);
    // The end of a frame device's continuous acquisition with its result: a failure the
    // view did not ask for ends the measurement.
    static void onAcqMeasFinishedWrapper(long value, long user);
    void onAcqMeasFinished(long value);
    // The cluster threads of a run (mClusterThreadCount, or what the pool allows).
    void createClusterThreads(Tpx3Run& run, zv::IDevTpx3* device);
    // Waits in 10 ms steps until no cluster thread is busy. With abortable, a stop seen
    // meanwhile aborts the clusterers and gives false at once; without, the clusterers are
    // aborted at every step while the stop is set and the wait goes on until all are idle.
    bool waitClusterThreads(Tpx3Run& run, bool abortable);
    // Hands n events of one second to the cluster threads, in parts of at most
    // mPixelBufferLimit events (each part after the threads of the previous one finished).
    // The events come from src, or, when src is null, from events. False when a stop was
    // seen.
    bool clusterEvents(Tpx3Run& run, zv::IDevTpx3* device, const zv::_Tpx3Pixel* src, zv::ITpx3Pixels* events,
                       uint64_t n, bool maskNoisy);
    // Splits n events among k threads: one part below 500,000 events, else k equal parts,
    // the last taking the remainder too.
    static std::vector<uint64_t> threadShares(uint64_t n, uint64_t k);

    // Replay of one file (the replay worker), chosen by the file's extension.
    int loadAndProcessDataFromFile(const char* path);
    int loadAndProcessTpx3PixelsFile(const char* path);
    int loadAndProcessClogFile(const char* path);
    int loadAndProcessFrameFiles(const char* path);
    // The file being replayed could not be read whole: the reason is logged and kept for the
    // replay's end; -1.
    int readFailed(const std::string& reason);

    // Display and saving (GUI thread).
    void updateFrame();
    void updateSpectrum();
    // Divides each sub-pixel position of an l x l grid by its efficiency, in place, when the
    // correction is checked, factor is not 1 and the mean reaches 1.
    void doSubPixelCorrection(double* values, uint64_t width, uint64_t height, uint64_t factor);
    // One U32 frame per energy bin; singleFile puts all bins into fileName (replaced, not
    // appended to), otherwise one file per bin named by its distance from From. Stops at the
    // first failed save with a status text. 0, the failing save's code, or -1005 before any
    // data.
    int saveDataAsFramesToFile(const char* fileName, bool singleFile);
    // Text spectra: one line per pixel of B "%u\t" counts. 0; -1 (with a message box) when the
    // file cannot be written; -1005 before any data.
    int saveDataAsSpectrumToFile(const char* fileName);
    // The sum image of the zoom (1-3, others 1) as an ASCII matrix. 0, -1 cannot open, -3
    // write error, -1005 before any data.
    int saveSumFrame(const char* fileName, int zoom, bool correction);

signals:
    void sigLoadFinished();
    void sigMeasFinished();
    void sigProgress(int percent);
    void sigStatusText(QString text);
    void sigStopContinuousAcq();

public slots:
    void onTimer();
    void onLoadFinished();
    void onMeasFinished();
    void onStopContinuousAcq();
    void onProgress(int percent);
    void onStatusText(QString text);
    void on_btStartStop_clicked();
    void on_slEnergy_sliderMoved(int position);
    void on_btSaveDataFrames_clicked();
    void on_btSaveDataSpectrum_clicked();
    void on_chbSum_clicked();
    void on_btReplay_clicked();
    void on_sbEnergy_valueChanged(double value);
    void on_chbNormalize_clicked();
    void on_chbCorrection_clicked();
    void on_sbZoom_valueChanged(int zoom);

public:
    // Builds the sum image of zoom (l = 2^(zoom-1) image pixels per pixel and axis) into
    // mDisplayBuf; the caller holds mDataSync. Returns l.
    unsigned buildSumImage(int zoom);
    // Texts of the status bar, also for tests.
    QString statusText() const;

    ThreadSyncObject mDataSync;
    ThreadSyncObject mThreadSync;
    Ui_ViewHuescan* ui = nullptr;
    zv::IZarvo* mZarvo = nullptr;
    zv::IDev* mDev = nullptr;
    Runbook* mRunbook = nullptr;
    QFancyProgressBar* mProgressBar = nullptr;
    QTimer* mTimer = nullptr;
    zv::ISettings* mSettings = nullptr;
    IClusterFinder* mClusterFinder = nullptr;
    ClusterFinder<short> mFinderI16;
    ClusterFinder<unsigned int> mFinderU32;
    ClusterFinder<double> mFinderF64;
    t3cl::Tpx3Clusterer mClusterer{256, 256};
    Buffer<unsigned int> mSpectra;
    Buffer<unsigned int> mGlobalSpectrum;
    Buffer<unsigned int> mSumFrame;
    Buffer<unsigned int> mTotalPerPixel;
    Buffer<double> mDisplayBuf;
    QLabel* mLblRate = nullptr;
    // The files replayed, while the window shows their data.
    loadedfile::Label* mLblFile = nullptr;
    // The files a replay's worker read, handed to the GUI thread with its end.
    std::optional<QStringList> mReplayRead;
    QLabel* mLblStatus = nullptr;
    QString mOutputFile;
    // Written on the GUI thread and polled by workers.
    std::atomic<bool> mRunning{false};
    bool mAcqEventRegistered = false;
    std::atomic<bool> mReplaying{false};
    bool mDevUsedCalibration = false;
    std::atomic<bool> mAbort{false};
    // Why the file the replay worker reads could not be read (the worker's own), and what the
    // replay's end leaves in the status bar (written by the worker before it signals the end).
    QString mReadFailure;
    QString mReplayEnd;
    // Set once the device has been removed.
    std::atomic<bool> mDevGone{false};
    // The device's abort of the view's Stops and of its end, and the worker's test frame.
    zvwin::OffThreadDeviceCalls mDeviceCalls;
    bool mIsTpx3 = false;
    int32_t mEnergyFrom = 0;
    int32_t mEnergyTo = 5000;
    double mEnergyStep = 10;
    int32_t mBinCount = 500;
    // Counted by the measurement worker and the cluster threads.
    std::atomic<uint64_t> mMeasuredPixels{0};
    std::atomic<uint64_t> mProcessedPixels{0};
    // Counted by the acquisition thread as frames reach the cluster log; read by the GUI thread.
    std::atomic<uint64_t> mClogFrameIndex{0};
    double mClogTime = 0;
    double mSubPixelFactor = 4.0;
    double mMeanPixelTotal = 0;
    uint32_t mWidth = 256;
    uint32_t mHeight = 256;
    // Written by the run's thread and read by the GUI and the device's event thread.
    std::atomic<double> mStartTime{0};
    std::atomic<double> mMeasTime{0};
    std::atomic<double> mProcTime{0};
    double mProcStart = 0;
    double mMaxHitRate = 1e7;
    double mFrameToaDiff = 500;
    int64_t mMaskNoisyFactor = 10;
    int32_t mRunningThreads = 0;
    double mXrfMinVol = 18;
    double mXrfMaxVol = 32;
    double mXrfDist = 50;
    double mXrfToaDiff = 80;
    bool mXrfRemove = false;
    uint64_t mMaxClusterSize = 0;
    uint64_t mMinClusterSize = 0;
    Buffer<double> mCalibA;
    Buffer<double> mCalibB;
    Buffer<double> mCalibC;
    Buffer<double> mCalibT;
    std::vector<unsigned int> mLayoutIndexMap;
    // The largest shared pixel buffer of a Timepix3 measurement, in events; a second with
    // more events is clustered in parts of this size.
    uint64_t mPixelBufferLimit = 50000000;
    // The cluster threads of a Timepix3 measurement; 0 takes what the pool allows.
    int mClusterThreadCount = 0;
    // Pixels handed to analyzeTpx3Pixels per flush; the clusterer's batch bound.
    uint64_t mTpx3BatchSize = 1000000;

private:
    // The worker threads (measurement and replay) still running; the destructor waits.
    ModHuescan::WorkerCount mWorkers;
    // onDevice: the job calls the device (it holds it while it runs; refused, -1, once the
    // device is gone).
    int startWorker(std::function<void()> job, bool onDevice = false);
    // Stops a running measurement or replay, waits (at most 10 s) for the workers and
    // removes the frame listener: nothing of the view is reached after its destruction.
    void shutdownWorkers();
    // Back to idle after a start that did not get going.
    void abandonStart(const QString& status);
    void restoreDeviceCalibration();
    void finishTpx3Run(bool online, zv::IDevTpx3* tpx3);
    // Clusters and accumulates the finished clusters of clusterer (cluster log, properties,
    // accumulation); the list ends empty.
    void flushClusters(t3cl::Tpx3Clusterer* clusterer);

    // Sizes the four calibration matrices to count zeroed elements; false when they cannot
    // be allocated (then none is kept).
    bool sizeCalibration(uint64_t count);
    int loadCalibFiles(const QList<QString>& files);
    void releaseCalibration();
    // The state of the XRF check box, read by workers at every accumulation.
    std::atomic<bool> mXrfChecked{false};
    // Whether the sub-pixel correction is checked, mirrored for doSubPixelCorrection.
    bool correctionChecked() const;
    // The elements one cluster counts in: global spectrum bin, sum-frame sub-pixel and cube
    // element; -1 for none.
    struct Targets {
        int64_t global = -1;
        int64_t sum = -1;
        int64_t cube = -1;
    };
    Targets targetsOf(double volume, double cx, double cy) const;
    void count(const Targets& targets);
    void accumulate(double volume, double cx, double cy);
};

} // namespace PluginAssaykit
