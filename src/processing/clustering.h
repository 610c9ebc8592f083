// The clustering engine behind one handle of the clustering C API: turns the hits of a pixel
// detector into clusters with the online clusterer, live from a device of the core or replayed
// from recorded pixel files, cluster logs and frame files; filters noisy pixels, analyses and
// numbers the clusters, writes cluster logs and reports through callbacks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "databuff.h"
#include "engineshared.h"
#include "filelog.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"
#include "zvproc.h"

namespace zv {
class IZarvo;
class IDevMpx;
class IMpxFrame;
class ITpx3Pixels;
}

namespace ModClustering {

class Clustering {
public:
    using MessageFunc = std::function<void(bool isError, const char* text)>;
    using ProgressFunc = std::function<void(bool finished, double percent)>;
    using ClustersFunc = std::function<void(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, uint64_t acqIndex)>;
    using AcqFunc = std::function<void(int acqIndex)>;
    using RecordsFunc = std::function<void(const ZVPCluster* records, size_t count, uint64_t acqIndex)>;

    Clustering(zv::IZarvo* core, zv::IDevMpx* device, std::string logPath);
    Clustering(const Clustering&) = delete;
    Clustering& operator=(const Clustering&) = delete;
    // A running measurement or replay is aborted first and its threads are waited for (at most
    // a few seconds), so no thread of the engine touches it after this.
    virtual ~Clustering();

    int startMeasurement(double acqTime, double measTime, std::string outputPath);
    void abort();
    int maskNoisyPixels();
    int maskPixel(uint32_t index, bool masked);

    int replayData(std::vector<std::string> files, std::string outputPath, bool blocking);
    int loadCalibrationFromDevice();
    int loadCalibrationFromFiles(std::vector<std::string> paths);

    bool isRunning() const { return acqRunning.load() || replayRunning.load(); }
    std::string lastErrorText() const;

    // Callbacks; assigned by the C API while the engine is idle.
    MessageFunc messageCallback;
    ProgressFunc progressCallback;
    ClustersFunc newClustersCallback;
    // The clusters as plain records only: when set, it is called instead of
    // newClustersCallback, and a pixel-file replay gives each cluster back as soon as its
    // record is made.
    RecordsFunc recordsCallback;
    AcqFunc acqStartedCallback;
    AcqFunc acqFinishedCallback;
    std::atomic<bool> filterNoisyPixels{false};

    // Exposed for the tests and the C API's record conversion.
    double clogFrameGap = 500.0;
    double coincWindow = 100.0;
    uint32_t width = 256;
    uint32_t height = 256;

    // The parameters of one cluster (its roundness cached too).
    static void analyzeCluster(t3cl::Cluster& cluster);
    // The record of an analysed cluster.
    static void fillRecord(ZVPCluster& record, t3cl::Cluster& cluster);
    // Analyses the clusters (unless analysed says that was done as they finished), numbers
    // their coincidence groups, hands them to the callback and gives them back.
    void analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, uint64_t acqIndex, bool analysed = false);
    void newMeasurementClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, double acqTime, double startTime);
    void analyzeFrame(zv::IMpxFrame* frame);
    template <typename P>
    void checkAndFilterNoisyPixels(P* pixels, size_t count);
    void getFileFrameDimensions(const std::string& path, uint32_t* w, uint32_t* h);
    int loadAndProcessDataFromFile(const std::string& path);
    int loadAndProcessTpx3PixelsFile(const std::string& path);
    int loadAndProcessClogFile(const std::string& path);
    int loadAndProcessFrameFile(const std::string& path);
    static bool isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    void sendProgress(double percent);

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logDbg(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    void timepix3PixelAcquisition(double acqTime);
    void timepix3ProcessThread();
    void onAcqNewData();
    // Under the data lock: appends the device's events not taken yet to the pending batch.
    void takeNewEvents();
    void onAcqFinish();
    static void onAcqNewDataWrapper(long value, long user);
    static void onAcqFinishWrapper(long value, long user);
    void onMeasFinished();
    void replayLoop(std::vector<std::string> files);
    void calibrateClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    bool hasCalibration() const { return calib.loaded(); }
    void saveClog(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters);
    double elapsedPercent() const;
    // Whether a start may go ahead: nothing runs, and the thread of a run that just ended has
    // left (waited for, at most kStartWaitMs).
    bool idleForStart();
    static constexpr int kStartWaitMs = 2000;
    // Hands the analysed clusters over (records or list) and gives them back.
    void handOver(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, uint64_t acqIndex);
    // The pixel-file replay for a consumer of records alone: each cluster becomes its record as
    // it finishes and is given back at once; each batch's records are put in the order and
    // coincidence groups of the finished list.
    void recordFinished(t3cl::Cluster& cluster);
    void handOverRecords(uint64_t acqIndex);
    // Starts a worker counted in `workers`, so the destructor can wait for every one.
    int startWorker(std::function<void()> fn);

    ThreadSyncObject clusterLock;
    ThreadSyncObject dataLock;
    Event newDataEvent;
    t3cl::Tpx3Clusterer clusterer{256, 256};
    zv::IZarvo* core;
    zv::IDevMpx* device;
    std::unique_ptr<FileLog> log;
    mutable ThreadSyncObject errorLock;
    std::string lastError;
    std::string outputPath;
    Buffer<zv::_Tpx3Pixel> pixelBatch;      // pending events of a Timepix3 measurement
    Buffer<zv::_Tpx3Pixel> pixelWork;       // the batch the processing thread works on
    Buffer<zv::_Tpx3Pixel> pixelScratch;    // the whole event object copied from the device
    zv::ITpx3Pixels* takenObject = nullptr; // the event object events were last taken from
    uint64_t takenCount = 0;                // and its event total at that take
    // Pending events up to each position end the acquisition of the index beside it.
    std::vector<std::pair<uint64_t, uint64_t>> acqEnds;
    zvproc::Calibration calib;
    Buffer<ZVPCluster> records;                  // the records of one hand-over
    std::vector<ZVPCluster> finishedRecords;     // those of the batch being replayed, in finish order
    std::vector<std::pair<double, uint32_t>> finishedOrder;   // their earliest times, in finish order
    Buffer<uint32_t> hitCounts;
    Buffer<uint8_t> noisyMask;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> replayRunning{false};
    std::atomic<bool> acqRunning{false};
    std::atomic<bool> acqLoopFinished{false};
    std::atomic<bool> processThreadRunning{false};
    std::atomic<int> workers{0};
    bool eventsRegistered = false;
    bool savedUseCalibration = false;
    size_t clogFrameIndex = 0;
    double clogTime = 0;
    double progressBase = 0;
    double progressTotal = 100.0;
    // Read by the device's event threads while the acquisition thread sets them.
    std::atomic<double> measTime{0};
    std::atomic<double> startTime{0};
    std::atomic<uint64_t> acqIndex{0};
    uint64_t dataAcqIndex = 0;
};

} // namespace ModClustering
