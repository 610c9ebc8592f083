// The clustering engine of one pixel device: takes the device's finished acquisitions (frames
// or Timepix3 pixel events), turns them into pixel events, calibrates them to energy, masks
// them, groups them into clusters with the online clusterer, filters the clusters (with XRF and
// Compton merging) and accumulates frames and spectra of their measures. Its settings are
// parameters of five parameter trees stored in the device's settings store.
//
// Threads: the GUI thread constructs it, starts, stops, clears, loads and saves settings and
// reads frames and spectra through the getters; the whole pipeline runs on the thread that
// fires the device's "AcqFinished"/"AcqNewData" events. `sync` guards the frames and spectra
// (and the log paths and the selected pixel); the flags and counters are atomics.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chiplayout.h"
#include "databuff.h"
#include "qguiparams.h"
#include "threads.h"
#include "tpx3clusterer.h"
#include "zv/ITpx3Pixels.h"

namespace zv {
class IZarvo;
class IDevMpx;
class IMpxFrame;
} // namespace zv

namespace PluginClustering {

using t3cl::DoubleLinkedList;

class ClusterParamsTpx3 : public QGuiParams
{
    Q_OBJECT
public:
    ~ClusterParamsTpx3() override;
};

class ClusterMgr : public QObject
{
    Q_OBJECT
public:
    // Frame types of doubleFrame/unsignedFrame.
    enum FrameType {
        FRAME_OK = 0,
        FRAME_BAD = 1,
        FRAME_RAW_SUM = 2,
        FRAME_OK_SUM = 3,
        FRAME_BAD_SUM = 4,
        FRAME_CLUSTER_COUNT = 5,
        FRAME_AVG_HEIGHT = 6,
        FRAME_AVG_SIZE = 7,
        FRAME_AVG_VOLUME = 8,
        FRAME_PP_HEIGHT_COUNT = 9,
        FRAME_PP_VOLUME_COUNT = 10,
        FRAME_PP_VOLUME_SIZE_SUM = 11,
        FRAME_PP_VOLUME_AVG_SIZE = 12,
        FRAME_TYPE_COUNT = 13
    };
    enum SpectrumType {
        SPECT_SIZE = 0,
        SPECT_VOLUME = 1,
        SPECT_HEIGHT = 2,
        SPECT_SIZE_VOLUME = 3,
        SPECT_PIXEL_VOLUME = 4,
        SPECT_CLUSTER_COUNT = 5
    };
    // Every frame of a type, for the frame writers.
    static constexpr int SELIDX_ALL = -1;

    ClusterMgr(zv::IZarvo* core, zv::IDevMpx* dev);
    // Stops, waits for a batch in progress on the event thread to end, then removes the two
    // device listeners.
    ~ClusterMgr() override;

    void setupParameters();
    void clearData();
    // 0, or the error code reported.
    int start();
    void stop();
    // The device goes away (any thread, while it still answers): the live run ends, the
    // device's listeners go, and nothing here calls the device from then on; frames, spectra
    // and logs stay. A replay of files goes on to its end without the device, unless it
    // calibrates its pixels with the device's calibration: that one ends after the last
    // chunk it had begun (whole frames), saying how many clusters it kept. Waits at most
    // timeoutMs for each; true when nothing that needs the device is left running.
    bool releaseDevice(int timeoutMs);
    // Whether the replay of these files calibrates its pixels through the device.
    bool replayNeedsDevice(const std::vector<std::string>& paths) const;
    void loadFromSettings(zv::ISettings* settings);
    void saveToSettings(zv::ISettings* settings);

    // "AcqFinished": the device's last data, then the end of its run: every hit still waiting
    // in the clusterer is clustered and counted, and the next run begins a new time base.
    void onAcqFinish(long value);
    // "AcqNewData": the device's last data; the run goes on.
    void onNewData(long value);
    static void onAcqFinishWrapper(long value, long user);
    static void onNewDataWrapper(long value, long user);

    void analyzeFrame(zv::IMpxFrame* frame, double acqTime, double startTime);
    void analyzeTpx3Pixels(zv::_Tpx3Pixel* events, uint64_t count, double acqTime, double startTime,
                           bool finishAll, bool useChipLayout);
    void analyzePixels(DoubleLinkedList<t3cl::Tpx3Pixel>& list, double acqTime, double startTime, bool finishAll);
    void initFrameBuffers();
    // False when per-pixel spectra were asked for but could not be allocated (they stay off).
    bool initSpectraBuffers();

    int logStatus(int code, const char* format, ...);
    int logError(int code, const char* format, ...);

    // Filters, frames and spectra.
    void analyzeClusters(DoubleLinkedList<t3cl::Cluster>& clusters, double acqTime, double startTime);
    void filterClusters(double acqTime, double startTime, DoubleLinkedList<t3cl::Cluster>& clusters,
                        DoubleLinkedList<t3cl::Cluster>& rejected);
    bool filterXRF(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                   DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next);
    bool filterCompton(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                       DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next);
    void generateFrames(DoubleLinkedList<t3cl::Cluster>& accepted, DoubleLinkedList<t3cl::Cluster>& rejected);
    void generateSpectra(DoubleLinkedList<t3cl::Cluster>& accepted);
    uint64_t frameTypeCount(int type);
    bool doubleFrame(int type, int unused, Buffer<double>** frame, uint64_t frameIndex);
    bool unsignedFrame(int type, int unused, Buffer<unsigned int>** frame, uint64_t frameIndex);
    bool spectrum(int type, int unused, std::vector<Buffer<double>*>& spectra, std::vector<std::string>& names,
                  double& binWidth);

    // Calibration and mask.
    int loadMaskMatrix();
    int loadCalibMatrixes();
    void calibratePixels(zv::_Tpx3Pixel* events, uint64_t count);
    void calibrateData(double* values, uint64_t width, uint64_t height);
    void calibrateClusters(DoubleLinkedList<t3cl::Cluster>& clusters);

    // Output files. Cluster logs are appended by the processing thread; the others are
    // written on request of the window.
    int saveClustersToFile(const std::string& path, DoubleLinkedList<t3cl::Cluster>& clusters,
                           std::atomic<uint64_t>& frameCounter, double acqTime, double startTime);
    int saveSpectrumToFile(int type, int unused, const char* path);
    int saveAllSpectraToFile(const char* path);
    int saveConstSpectToFiles(const char* path, const unsigned int* data, uint64_t count, uint64_t n);
    // index below 0 (SELIDX_ALL): every bin of a per-pixel type.
    int saveFrame(int type, const char* path, int64_t index, bool allInOneFile);

    // Replay of recorded files on a worker thread. 0 when the replay runs, or the error code
    // reported (refused while the manager runs).
    int loadData(const std::vector<std::string>& paths);
    void stopLoadingData();
    void loadDataThread();
    static void loadDataThreadWrapper(void* manager);
    // Asks a replay to stop and waits up to timeoutMs for its thread; true when none is left.
    bool endReplay(int timeoutMs);
    bool isReplaying() const { return replaying; }
    // Whether the first pixel line of the file at path (the one read: a marked log resolved
    // by the caller) has pixel times.
    bool isTpx3ClusterLog(const char* path);
    int loadAndProcessFramesFromClusterLog(const char* path, uint64_t width, uint64_t height);
    // ".t3pa" rows up to the end or the first row that does not hold six numbers; what came
    // before such a row is clustered, and the file then counts as not read (as does a file
    // without any row).
    int loadAndProcessFramesFromTimepix3Pixels(const char* path, uint64_t width, uint64_t height);
    int loadAndProcessFramesFromTimepix3RawData(const char* path, uint64_t width, uint64_t height);
    int loadFromKavloTpx3RawFile(FILE* file, const uint8_t* header, int64_t fileSize);
    int loadAndProcessFramesFromTimepix3PixelsBinary(const char* path, uint64_t width, uint64_t height);

    // Changed under sync, so that a batch in progress sees either the old or the new value.
    void setLogAllFile(const std::string& path);
    void setLogOkFile(const std::string& path);
    void setLogBadFile(const std::string& path);
    void setSelectedPixel(int pixel);
    // The logs start again without the ToA wrap they have counted.
    void resetLogTime()
    {
        toaOffset = 0;
        lastLoggedToa = 0;
    }
    std::string logAllPath();
    std::string logOkPath();
    std::string logBadPath();
    int selectedPixelIndex();

    // Pixels of the frame (frame width x frame height).
    uint64_t framePixelCount() const { return uint64_t(uint32_t(frameWidth)) * uint32_t(frameHeight); }
    // Length of each per-pixel spectrum, 0 when they are off.
    uint64_t perPixelLength() const { return ppHeightCount.size; }

signals:
    void sigStatusText(bool error, QString text);
    void sigNewFrame();
    void sigFinished();

public:
    ThreadSyncObject sync;
    zv::IZarvo* core = nullptr;
    zv::IDevMpx* dev = nullptr;
    t3cl::Tpx3Clusterer clusterer{256, 256};
    ClusterParamsTpx3 paramsGeneral;
    ClusterParamsTpx3 paramsCalibration;
    ClusterParamsTpx3 paramsClusters;
    ClusterParamsTpx3 paramsSpectra;
    ClusterParamsTpx3 paramsResults;
    int chipCount = 1;
    int selectedPixel = 32639;
    // Log time base; the window resets it from the GUI thread while the processing thread logs.
    std::atomic<double> toaOffset{0};
    std::atomic<double> lastLoggedToa{0};
    std::atomic<bool> stopRequested{false};
    // Set by the replay thread while it hands over what it read before a stop: the filter then
    // examines every cluster despite the stop.
    bool handingOver = false;
    std::atomic<bool> running{false};
    bool eventsRegistered = false;
    std::atomic<bool> framesWithoutToa{false};
    // A replay thread has been started and has not ended yet.
    std::atomic<bool> replaying{false};
    // Test seam: when set (before the replay starts), called on the replay thread after each
    // cluster a cluster log's replay has read, so that a test can stop the replay at a known
    // place in a frame.
    std::function<void()> afterClusterLogCluster;
    std::string logAllFile;
    std::string logOkFile;
    std::string logBadFile;
    std::vector<std::string> replayFiles;
    Buffer<double> calibA, calibB, calibC, calibT;
    Buffer<unsigned char> mask;
    std::atomic<double> startTime{0};
    // When the last run or replay ended (same clock as startTime): the statistics shown after
    // the end count up to it, not up to the moment they are looked at.
    std::atomic<double> endTime{0};
    // Seconds of the system clock, as startTime and endTime count them.
    static double clockNow();
    // Of the last replay, written by its thread before it signals the end.
    int replayFailedFiles = 0;
    // The files it read whole, in their order.
    std::vector<std::string> replayReadFiles;
    // Counts the times the accumulated frames were emptied (a Clear, a new frame size): a
    // window naming the files they came from sees from it that they hold them no more.
    std::atomic<unsigned> dataGeneration{0};
    std::string replayFirstFailedFile;
    // Why the first of them could not be read, when a reader said more than that it could
    // not open it.
    std::string replayFirstFailure;
    // Records (lines, rows) of those files that could not be read.
    uint64_t replayFailedRecords = 0;
    std::atomic<uint64_t> clusterCount{0};
    std::atomic<uint64_t> okClusterCount{0};
    std::atomic<uint64_t> frameCount{0};
    std::atomic<uint64_t> logAllFrameCount{0};
    std::atomic<uint64_t> logOkFrameCount{0};
    std::atomic<uint64_t> logBadFrameCount{0};
    std::atomic<uint64_t> badFrameCount{0};
    std::atomic<uint64_t> pixelCount{0};
    // Hits of device packets that came in but were not handed to the clusterer, because
    // processing stopped in the middle of their packet; reset with the other counters.
    std::atomic<uint64_t> unclusteredCount{0};
    Buffer<zv::_Tpx3Pixel> pixels;

    // Frames 0-8 and 12, the three per-centroid sums, frames 9-11. The average frames (6-8)
    // are brought up to date from the sums and frame 5 when they are read or saved.
    Buffer<double> frames[FRAME_TYPE_COUNT];
    // Side by side, so that a cluster's centroid touches one cache line of them.
    struct alignas(32) CentroidSums {
        double height, size, volume, unused;
    };
    Buffer<CentroidSums> centroidSums;
    Buffer<unsigned int> uframes[3];
    // Spectra.
    Buffer<double> spectSize, spectVolume, spectHeight, spectClCount, spectSizeVolume;
    Buffer<unsigned int> ppHeightCount, ppVolumeCount, ppVolumeSizeSum;

    int chipWidth = 256;
    int chipHeight = 256;
    int frameWidth = 256;
    int frameHeight = 256;
    int subFrame = 0;
    std::string maskFile;
    bool useDevMask = false;
    ChipLayout chipLayout;
    std::vector<unsigned int> chipToFrameIndex;
    // Whether chipToFrameIndex maps every index to itself (set with it).
    bool chipMapIsIdentity = false;

    // Calibration.
    bool calibrate = false;
    bool correctTimewalk = false;
    bool calibrateFromCfg = true;
    std::string calibFileA, calibFileB, calibFileC, calibFileT;
    // Filter limits.
    double minHeight = 0, maxHeight = 1e7;
    double minRoundness = 0, maxRoundness = 1e7;
    int minSize = 0, maxSize = 100000;
    double minVolume = 0, maxVolume = 1e7;
    int minBorder = 0, maxBorder = 100000;
    int minInner = 0, maxInner = 100000;
    // Spectra.
    int globalSizeSpectSize = 10000;
    double globalSizeSpectStep = 1.0;
    int globalVolSpectSize = 10000;
    double globalVolSpectStep = 1.0;
    int globalHeightSpectSize = 10000;
    double globalHeightSpectStep = 1.0;
    int sizeVolSpectSize = 10000;
    int sizeVolSpectSizeCount = 10;
    int clCountSpectSize = 10000;
    double clCountSpectStep = 1.0;
    int perPixSpectFrom = 0;
    int perPixSpectTo = 300;
    double perPixSpectStep = 1.0;
    // Results.
    bool generatePerPixSpectra = true;
    int maxFrameToaDiff = 200;
    bool xrfEnabled = false;
    double xrfMinVol = 18.0;
    double xrfMaxVol = 32.0;
    double xrfToaDiff = 100.0;
    double xrfDist = 50.0;
    bool xrfRemove = true;
    bool comptonEnabled = false;
    double comptonToaDiff = 100.0;

    bool useChipLayoutIndex = true;
    // Hits the clustering pass places per step of a batch of device hits; the clusters that
    // each step finished are examined at once, while their pixels are still in the cache. 0
    // clusters each batch whole and examines its clusters afterwards. Either way a batch's
    // clusters, filters (pairs included), frames, spectra and counters are the same.
    size_t stepHits = 2000;

private:
    // chipToFrameIndex for the chip layout and frame size.
    void mapChipsToFrame();
    // Per-pixel spectrum length for the current parameters (0 when off).
    uint64_t wantedPerPixelLength() const;
    // A step of 0 or below, named, or empty.
    std::string badStep() const;
    // Clusters examined and accepted since the counters were last published.
    uint64_t examined = 0, examinedOk = 0;
    // Adds them to clusterCount and okClusterCount.
    void publishCounts();
    // The filters on one cluster of a list being examined; whether it stays in the list
    // (accepted). *next: the cluster to examine after it when a pair filter took its
    // successor. fromPass: the clusters were made by the clustering pass (not read from a
    // cluster log).
    bool examineCluster(t3cl::Cluster* c, DoubleLinkedList<t3cl::Cluster>& clusters,
                        DoubleLinkedList<t3cl::Cluster>& rejected, t3cl::Cluster** next, bool fromPass = false);
    // Where a batch's clusters go in the frames (valid false when the frames are not of the
    // frame size), and in the spectra.
    struct FrameTargets {
        uint64_t n = 0, w = 0;
        double *ok = nullptr, *bad = nullptr, *raw = nullptr, *okSum = nullptr, *badSum = nullptr,
               *count = nullptr;
        bool valid = false;
    };
    struct SpectrumTargets {
        uint64_t n = 0, w = 0, m = 0;
        bool perPixel = false;
    };
    FrameTargets frameTargets(Buffer<double>& ok, Buffer<double>& bad);
    SpectrumTargets spectrumTargets() const;
    void frameOfAccepted(const FrameTargets& t, const t3cl::Cluster* c);
    void frameOfRejected(const FrameTargets& t, const t3cl::Cluster* c);
    // A cluster's pixel values into a last-batch frame, its sum, and the raw sum.
    static void pixelsToFrames(const FrameTargets& t, const t3cl::Cluster* c, double* last, double* sum);
    void spectraOf(const SpectrumTargets& t, const t3cl::Cluster* c);
    // Average frame type (6-8) from the centroid sums and the cluster counts; under sync.
    void updateAverages(int type);
    void prefetchFrameCells(const FrameTargets& t, const t3cl::Cluster* c);
    // The cluster-count spectrum's entry for a batch of this many accepted clusters.
    void countBatchClusters(uint64_t accepted);
    // Whether batches are clustered in steps now (stepHits, and no cluster log is written).
    bool stepsApply();
    // processHits in steps of stepHits: each step's finished clusters are examined as far as
    // nothing finishing later can go before them or pair with them; the rest at the batch's
    // end. Every filter sees the batch's clusters in the order of a batch examined whole.
    void processHitsInSteps(bool finish);
    void examineInSteps(bool all);
    // A batch clustered by cluster (which runs examineInSteps after each step), examined in
    // steps, and its end: the rejected clusters' frames, the cluster-count spectrum and the
    // last-batch frames; with always false only when the batch had clusters.
    void clusterInSteps(const std::function<void()>& cluster, bool always);
    // The batch being examined in steps: whether it had clusters, how many were accepted,
    // those rejected (they go into the frames at its end), and its frames of the last batch,
    // which become frames 0 and 1 when it ends.
    bool batchExamined = false;
    uint64_t batchAccepted = 0;
    DoubleLinkedList<t3cl::Cluster> batchRejected, stepAccepted;
    Buffer<double> batchOk, batchBad;
    void processBatch(DoubleLinkedList<t3cl::Tpx3Pixel>& batch, bool finish, double acqTime, double startTime);
    // processBatch for the records gathered in batchHits (left empty).
    void processHits(bool finish, double acqTime, double startTime);
    std::vector<zv::_Tpx3Pixel> batchHits;
    // Examines the clusterer's finished clusters and counts held hits as handed over.
    void analyzeHandedOver(uint64_t held, double acqTime, double startTime);
    void processDeviceData(bool runEnded);
    // The clusterer and the working array belong to one thread at a time: the device's event
    // thread, the replay thread, or the GUI thread finishing a stopped run. enterPipeline
    // waits up to timeoutMs for them; false when they stay taken.
    bool enterPipeline(int timeoutMs);
    // Gives them back, after running a finish that was asked for meanwhile.
    void leavePipeline();
    // Finishes the clusterer now when nobody uses it, else when its user leaves it (never
    // waits). Any thread.
    void requestFinish();
    // Clusters every waiting hit, finishes every open cluster and examines them all, also
    // after a stop: the hits were handed over and are counted.
    void finishClusterer();
    // Reports the hits of a packet that a stop kept from the clusterer.
    void reportUnclustered(uint64_t hits);
    std::mutex pipelineMutex;
    std::condition_variable pipelineFree;
    bool pipelineBusy = false;    // under pipelineMutex
    bool finishPending = false;   // under pipelineMutex
    void report(bool error, const char* format, va_list args);
    // The batch of decoded events of a reader: full batches go on with finishAll false.
    void flushEvents(uint64_t count, bool finishAll);
    // The replayed file being read could not be read whole: the reason is shown, logged and
    // kept for the replay's end; the error code.
    int readFailed(const std::string& reason, uint64_t unreadRecords = 0);
    // Records (lines, rows) of the file being read that could not be read.
    uint64_t readUnreadRecords = 0;
    // The reason of the file the replay thread is reading, empty while none is known.
    std::string readFailure;
    std::thread replayThread;
    // Calls of the device's listeners in progress (the destructor waits for them).
    std::atomic<int> inEvent{0};
    std::atomic<bool> deviceGone{false};
    // Held by a chunk of pixels for the length of its device calls (a replay's thread calls
    // the device too), and by releaseDevice while it lets the device go.
    std::timed_mutex deviceCalls;
    // Whether the replay running calibrates through the device (set before it starts).
    std::atomic<bool> replayCallsDevice{false};
    // The device, or null once it went away.
    zv::IDevMpx* liveDev() const { return deviceGone ? nullptr : dev; }
    // Removes the two device listeners and waits up to timeoutMs for a batch in progress;
    // true when none is left.
    bool removeListeners(int timeoutMs);
};

} // namespace PluginClustering
