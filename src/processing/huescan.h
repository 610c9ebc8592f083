// The spectral-imaging engine behind one handle of the spectral-imaging C API: turns clusters of
// pixel hits into energy-resolved images (a spectrum per pixel, a global spectrum, sum frames
// at pixel and sub-pixel resolution), live from a pixel device of the core or replayed from
// recorded pixel files, cluster logs and frame files, and reads, exports and stores the
// results.
//
// The measuring half (Acquisition) drives the device: frame devices run a continuous
// acquisition whose frames are clustered on the device's event thread; Timepix3 devices run
// one-second data-driven acquisitions on a worker thread, whose events a pool of cluster
// threads clusters while the next second is measured.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "databuff.h"
#include "engineshared.h"
#include "filelog.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

namespace zv {
class IZarvo;
class IDevMpx;
class IDevTpx3;
class IMpxFrame;
}

namespace ModHuescan {

using ClusterList = t3cl::DoubleLinkedList<t3cl::Cluster>;

// A rectangle of pixels, both ends included.
struct Rect {
    uint32_t firstCol = 0;
    uint32_t lastCol = 0;
    uint32_t firstRow = 0;
    uint32_t lastRow = 0;
};

// Counts a detached thread in a counter from its start to its last access of the owner, so
// that the owner can wait for every one before it goes.
class WorkerCount {
public:
    int start(std::function<void()> fn);
    // True when every counted thread ended within the time.
    bool waitIdle(int timeoutMs) const;
    int running() const { return count.load(); }

private:
    std::atomic<int> count{0};
};

// The events of one second split among the cluster threads: one thread below 500000
// events, else every thread an equal part and the last one the remainder too.
std::vector<uint64_t> splitBatch(uint64_t events, uint64_t threads);

// The pixels whose event count in the batch exceeds noiseFactor times the mean count of the
// pixels hit; events with a matrix index at or above pixelCount are not counted. Nothing
// without a hit. The threshold is written when asked for.
std::vector<uint32_t> noisyPixels(const zv::_Tpx3Pixel* events, uint64_t count, uint64_t pixelCount,
                                  uint64_t noiseFactor, double* threshold = nullptr);

class ClusterThread {
public:
    using ProgressFunc = std::function<void(uint64_t index, uint64_t count)>;
    using ClustersFunc = std::function<void(ClusterList& clusters)>;

    ClusterThread(zv::IDevTpx3* device, ProgressFunc progress, ClustersFunc clusters, uint64_t index);
    ClusterThread(const ClusterThread&) = delete;
    ClusterThread& operator=(const ClusterThread&) = delete;
    // Clusters its part of the buffer; finished is its last access to the object.
    void run();

    zv::IDevTpx3* device;
    FileLog* log = nullptr;
    ProgressFunc progressCallback;
    ClustersFunc clustersCallback;
    zv::_Tpx3Pixel* pixelData = nullptr;
    uint64_t pixelCount = 0;
    bool calibrate = false;
    t3cl::Tpx3Clusterer clusterer{256, 256};
    std::atomic<bool> finished{true};
    std::atomic<bool> abort{false};
    uint64_t index;
};

class ClusterThreadPool {
public:
    using ClustersFunc = std::function<void(ClusterList& clusters)>;

    ClusterThreadPool(zv::IDevTpx3* device, FileLog* log, ClustersFunc clusters);
    ClusterThreadPool(const ClusterThreadPool&) = delete;
    ClusterThreadPool& operator=(const ClusterThreadPool&) = delete;
    // Stops and waits for threads still running, then deletes them.
    virtual ~ClusterThreadPool();

    void createThreads(uint64_t n);
    void startThreads(uint64_t n);
    // Every started thread is finished.
    bool allFinished() const;
    // Waits in 10 ms steps until every started thread is finished, or only until stop gives
    // true when stop is set; then the batch time is taken. True when all are finished.
    bool waitFinished(const std::function<bool()>& stop = nullptr);
    void abortThreads();
    void clear();

    zv::IDevTpx3* device;
    FileLog* log;
    ClustersFunc clustersCallback;
    std::vector<ClusterThread*> threads;
    double batchTime = 0;
    double batchStart = 0;
    uint64_t startedThreads = 0;
    std::atomic<uint64_t> processed{0};
};

// Asked on a Timepix3 measurement's thread when its test frame measured more than the maximum
// hit rate: whether to measure all the same. It may wait for a person; aborted tells it that
// the measurement was stopped meanwhile (it then says no).
using IntensityQuestion = std::function<bool(const std::function<bool()>& aborted)>;

class Acquisition {
public:
    using ProgressFunc = std::function<void(bool finished, double percent)>;
    using MessageFunc = std::function<void(bool isError, const std::string& text)>;
    using ClustersFunc = std::function<void(ClusterList& clusters, double acqTime, double startTime)>;

    Acquisition(zv::IZarvo* core, zv::IDevMpx* device, FileLog* log);
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;
    // A running measurement is stopped and its threads waited for (at most a few seconds).
    virtual ~Acquisition();

    // 0 when the measurement started; -104 with the reason in *error when the device refused
    // the start or measures nothing of the kind (Medipix3 and other devices). With
    // tooIntense, a Timepix3 measurement first measures the hit rate on its own thread
    // (isMeasurementPossible) and, above the maximum, ends without measuring unless
    // tooIntense says yes.
    int startMeasurement(double acqTime, double measTime, const std::string& outputFile, bool processOnline,
                         bool maskNoisyPixels, std::string* error, IntensityQuestion tooIntense = {});
    int stopMeasurement();
    // Before the device goes: stops a measurement, waits (bounded) for its threads and lets go
    // of the device and its listeners, so that nothing here calls it again.
    void deviceRemoved();
    bool isMeasurementPossible();
    // Whether a measured hit rate lets the clusterer keep up.
    bool measurementPossibleAt(double hitRate) const { return !(hitRate > maxHitRate); }
    double getHitRate(zv::IDevTpx3* device, double time);
    bool isRunning() const { return running.load(); }
    // Threads of an ended measurement still on their way out.
    int threadsLeaving() const { return running.load() ? 0 : workers.running(); }
    // The device's result of setPixCfg; 0 without anything to mask.
    int maskNoisePixels(zv::IDevTpx3* device, const zv::_Tpx3Pixel* pixels, uint64_t count, uint64_t factor);

    ProgressFunc progressCallback;
    MessageFunc messageCallback;
    ClustersFunc clustersCallback;

    double maxHitRate = 10000000.0;
    uint64_t noiseFactor = 10;
    uint64_t clusterThreadCount = 8;
    uint64_t pixelBufferSize = 50000000;

    std::atomic<uint64_t> measuredPixelCount{0};
    std::atomic<uint64_t> processedPixelCount{0};
    std::atomic<double> measurementTime{0};
    std::atomic<double> processingTime{0};

    // The frame path, reachable for tests with frames of their own.
    void analyzeFrame(zv::IMpxFrame* frame);
    void handleFrame(zv::IMpxFrame* frame);

private:
    static void onAcqFinishWrapper(long value, long user);
    void onAcqFinish();
    // The device's own end of a frame measurement (value: its result code): a measurement the
    // hardware refused or ended without a stop from here ends the engine's too.
    static void onDeviceMeasFinishedWrapper(long value, long user);
    void onDeviceMeasFinished(long result);
    void onMeasFinished();
    void timepix3PixelAcquisition(std::string outputFile, double measTime, bool processOnline, bool mask,
                                  const IntensityQuestion& tooIntense);
    void setReadoutParams(bool processData);
    void revertOriginalReadoutParams();
    void report(bool isError, const std::string& text);
    void progress(bool finished, double percent);
    void logDbg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    ThreadSyncObject lock;
    t3cl::Tpx3Clusterer frameClusterer{256, 256};
    zv::IZarvo* core;
    zv::IDevMpx* device;
    FileLog* log;
    bool savedUseCalibration = false;
    std::atomic<bool> running{false};
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> finishPending{false};
    bool listenerRegistered = false;
    std::atomic<double> startTime{0};
    std::atomic<double> requestedTime{0};
    bool savedProcessData = true;
    uint32_t savedBuffSize = 0;
    uint32_t savedBlockSize = 0;
    uint16_t savedDummySpeed = 0;
    WorkerCount workers;
};

class Huescan {
public:
    using MessageFunc = std::function<void(bool isError, const char* text)>;
    using ProgressFunc = std::function<void(bool finished, double percent)>;

    Huescan(zv::IZarvo* core, zv::IDevMpx* device, std::string logPath);
    Huescan(const Huescan&) = delete;
    Huescan& operator=(const Huescan&) = delete;
    // A running replay or measurement is aborted and its threads waited for first.
    virtual ~Huescan();

    uint32_t spectSize() const;
    bool checkWidthHeight(bool zoomed, int zoom, size_t* width, size_t* height) const;
    double processedPixelsPerSecond() const;
    double measuredPixelsPerSecond() const;
    // False (results left empty) when the buffers cannot be had.
    bool prepareData();
    int replayData(std::vector<std::string> files, std::string outputPath);
    // After a replay that was not aborted, once its finished report came: which of its files
    // could not be read, or only in part ("Replay finished; N of M files could not be read
    // (first: ...)" with the first one's reason); empty when every file was read.
    std::string replayFailures() const { return failuresLine; }
    // After a replay, once its finished report came: the files it read data from (also one
    // read only in part), in their order.
    const std::vector<std::string>& replayedFiles() const { return readFiles; }
    // tooIntense: see Acquisition::startMeasurement.
    int startMeasurement(double acqTime, double measTime, std::string outputPath, bool processOnline,
                         IntensityQuestion tooIntense = {});
    void abort();
    // Before the device goes, while the owner calls nothing else of the engine: ends a
    // measurement, waits (bounded) for its threads and lets go of the device; what was
    // measured stays, and a later start is refused (-104, no device). A replay, which needs
    // no device, goes on to its end.
    void deviceRemoved();
    bool isMeasurementPossible();
    int loadFromFile(const std::string& path);
    int saveToFile(const std::string& path);
    int loadCalibrationFromDevice();
    int loadCalibrationFromFiles(std::vector<std::string> paths);
    // saveFlags (ZV_FRAMESAVE_...) choose the form of the frames, of a multi-frame file say.
    int saveDataAsFramesToFile(const std::string& path, bool allInOne, uint32_t saveFlags = 0);
    int saveDataAsSpectrumToFile(const std::string& path);
    int saveSumFrame(const std::string& path, int zoom, bool subPixCorr);
    // The frame goes into the result frame (*frame then points at it), or straight into the
    // caller's array into when one is given; a failure writes nothing.
    int getFrameForEnergy(unsigned bin, bool zoomed, bool normalised, int zoom, double** frame, size_t* width,
                          size_t* height, bool subPixCorr, double* into = nullptr);
    int getFrameForEnergyRange(unsigned firstBin, unsigned lastBin, bool normalised, double** frame, size_t* width,
                               size_t* height, double* into = nullptr);
    int getGlobalSpectrum(uint32_t* spectrum, double* binWidth, size_t* size);
    int getGlobalSpectrumInRect(Rect rect, uint32_t* spectrum, double* binWidth, size_t* size);
    // Refuses an unusable energy axis (-100, nothing stored).
    int setMeasParams(int from, int to, double step, bool maskNoisy, bool subPixCorr, bool correctXrf);

    bool isRunning() const { return measurementRunning.load() || replayRunning.load(); }
    bool isReplaying() const { return replayRunning.load(); }
    bool isCalibrationLoaded() const { return calib.loaded(); }
    std::string lastErrorText() const;

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The batch steps, reachable for tests with clusters of their own.
    // basicsDone: each cluster's volume and centroids were found as it finished (no XRF
    // correction runs, which would change them).
    void analyzeClusters(ClusterList& clusters, bool basicsDone = false);
    void newMeasurementClusters(ClusterList& clusters, double acqTime, double startTime);
    static void doSubPixelCorrection(double* data, uint32_t width, uint32_t height, uint32_t factor);
    // The factor every position of the sub-pixel pattern is multiplied by; false when the data
    // are left as they are (factor 1, fewer than one count per cell).
    template <typename T>
    static bool subPixelScale(const T* data, uint32_t width, uint32_t height, uint32_t factor,
                              std::vector<double>& scale);
    void getFileFrameDimensions(const std::string& path, uint32_t* width, uint32_t* height);
    int loadAndProcessDataFromFile(const std::string& path);
    int loadAndProcessTpx3PixelsFile(const std::string& path);
    int loadAndProcessClogFile(const std::string& path);
    int loadAndProcessFrameFile(const std::string& path);
    void sendProgress(double percent);

    MessageFunc messageCallback;
    ProgressFunc progressCallback;

    // Parameters ("Pars" of the state file).
    int spectFrom = 0;
    int spectTo = 5000;
    double spectStep = 10.0;
    double frameToaDiff = 500.0;
    double xrfMinVol = 18.0;
    double xrfMaxVol = 32.0;
    double xrfDistance = 50.0;
    double xrfToaDiff = 80.0;
    bool xrfRemove = false;
    bool correctXrf = false;
    bool maskNoisyPixels = true;
    bool subPixCorr = true;

    uint32_t width = 256;
    uint32_t height = 256;
    uint32_t subPixFactor = 4;
    int32_t spectrumSize = 500;
    double meanSumFrameCount = 0;
    // The largest result buffer a state file may ask for, in bytes.
    uint64_t resultByteLimit = uint64_t(8) << 30;

    Buffer<uint32_t> spectConstVolCount;
    Buffer<uint32_t> spectGlbClVolume;
    Buffer<uint32_t> sumFrame;
    Buffer<uint32_t> sumFrameReal;
    Buffer<double> resultFrame;
    zvproc::Calibration calib;

private:
    // Idle for a new run: nothing runs, and the threads of a run that has just ended have
    // left (waited for, at most kStartWaitMs).
    bool idleForStart();
    static constexpr int kStartWaitMs = 2000;
    bool tryLock();
    void replayLoop(std::vector<std::string> files);
    void onAcqMessage(bool isError, const std::string& text);
    void onAcqProgress(bool finished, double percent);
    void saveClog(ClusterList& clusters);
    void rebuildSumFrameReal();

    ThreadSyncObject dataLock;
    std::mutex clogLock;   // cluster-log writes of concurrent cluster threads
    zv::IZarvo* core;
    zv::IDevMpx* device;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<Acquisition> acquisition;
    t3cl::Tpx3Clusterer clusterer{256, 256};
    std::string outputPath;
    std::atomic<bool> abortRequested{false};
    // Why the file being replayed was read only in part (replay thread).
    std::string fileProblem;
    std::string failuresLine;
    std::vector<std::string> readFiles;
    std::atomic<bool> replayRunning{false};
    std::atomic<bool> measurementRunning{false};
    size_t clogFrameCounter = 0;
    double clogTime = 0;
    double progressDone = 0;
    double progressTotal = 100.0;
    mutable std::mutex errorLock;
    std::string lastError;
    WorkerCount workers;
};

} // namespace ModHuescan
