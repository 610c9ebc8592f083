/*
 * Groups detector pixels into clusters, live from a device or replayed from files, and delivers
 * them through a callback. A Timepix3 run has two worker threads: one runs the acquisitions while
 * device events fill pixelBatch, the other swaps that batch out, filters, clusters and analyses
 * it. Frame devices are clustered inside their acquisition-finished event, and a replay picks its
 * loader by file extension. Clusters leave through handOver, or through handOverRecords when a
 * pixel file is replayed straight into records. dataLock guards the incoming events and
 * clusterLock the delivery; idleForStart keeps two runs from overlapping.
 */
#include "clustering.h"

#include "engineshared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "framefiles.h"
#include "calibfiles.h"
#include "procthread.h"
#include "tpx3clogfile.h"
#include "strutils.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace ModClustering {

using zvproc::deviceError;
using zvproc::endsWith;
using zvproc::nowSeconds;
using zvproc::vformat;

namespace {

// Appends count elements to a buffer, keeping what it holds (Buffer::resize does not).
template <typename T>
void appendTo(Buffer<T>& buffer, const T* items, uint64_t count)
{
    if (!count)
        return;
    const uint64_t old = buffer.size;
    if (buffer.capacity < old + count) {
        // Capacity at least doubles, so many small appends stay cheap: a full buffer of 100000
        // that gets 10 more grows to 200000, not 100010.
        const uint64_t capacity = std::max<uint64_t>(old + count, buffer.capacity * 2);
        T* fresh = new T[capacity];
        if (old)
            std::memcpy(static_cast<void*>(fresh), buffer.data, old * sizeof(T));
        // The old array goes before the new items are copied, so items must not point into this
        // same buffer. Elements are moved as raw bytes, so T has to be trivially copyable.
        delete[] buffer.data;
        buffer.data = fresh;
        buffer.capacity = capacity;
    }
    std::memcpy(static_cast<void*>(buffer.data + old), items, count * sizeof(T));
    buffer.size = old + count;
}

// The two pixel types keep their value in different fields; these overloads let one noise filter
// serve both.
inline float& valueOf(zv::_Tpx3Pixel& p) { return p.tot; }
inline float& valueOf(t3cl::Tpx3Pixel& p) { return p.value; }

constexpr size_t kPixelFileBatch = 500000;
constexpr size_t kClogBatch = 1000;
// How long the destructor waits for the engine's threads after an abort.
constexpr int kJoinTimeoutMs = 15000;

} // namespace

Clustering::Clustering(zv::IZarvo* core, zv::IDevMpx* device, std::string logPath)
    : core(core), device(device)
{
    if (!logPath.empty()) {
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->logLevel = LL_DBG;
    }
    // Allocates room up front, then sets the size back to 0: the capacity stays and the batch
    // starts empty.
    pixelBatch.resize(100000);
    pixelBatch.size = 0;
}

Clustering::~Clustering()
{
    // Both conditions are needed: isRunning() turns false while a worker may still be on its last
    // steps, and such a thread still uses this object.
    if (isRunning() || workers.load() > 0) {
        abort();
        for (int waited = 0; waited < kJoinTimeoutMs && (workers.load() > 0 || isRunning()); waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The device holds this object's address as the user value of both events, so the
    // registrations must be gone before the memory is.
    if (device && eventsRegistered) {
        device->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
        device->unregisterEvent("AcqNewData", onAcqNewDataWrapper, long(this));
    }
}

std::string Clustering::lastErrorText() const
{
    SyncHold hold(errorLock);
    return lastError;
}

int Clustering::startWorker(std::function<void()> fn)
{
    // The thread's last access to the engine is its count going down.
    return createCountedThread(workers, std::move(fn));
}

// ---- logging -------------------------------------------------------------------------------

int Clustering::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    {
        // The lock covers the assignment alone. The callback below runs without it, so it may
        // itself ask for lastErrorText().
        SyncHold hold(errorLock);
        lastError = text;
    }
    if (messageCallback)
        messageCallback(true, text.c_str());
    if (log)
        log->log(0, LL_ERR, text);
    // Handing the code back lets callers log and fail in one statement.
    return code;
}

void Clustering::logMsg(const char* format, ...)
{
    if (!messageCallback)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    messageCallback(false, text.c_str());
}

void Clustering::logDbg(const char* format, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    log->log(0, LL_DBG, text);
}

// ---- noisy pixels and masking ----------------------------------------------------------------

template <typename P>
void Clustering::checkAndFilterNoisyPixels(P* pixels, size_t count)
{
    // Under 100 pixels an average says too little. Such a batch passes unchanged, even where it
    // contains pixels already marked as noisy.
    if (!filterNoisyPixels.load() || count < 100 || !pixels)
        return;
    const uint64_t pixelCount = hitCounts.size;
    // Hit counts start afresh with each batch, while noisyMask keeps its marks through the whole
    // run.
    if (pixelCount)
        std::memset(hitCounts.data, 0, pixelCount * sizeof(uint32_t));
    uint64_t hitTotal = 0, hitPixels = 0;
    for (size_t i = 0; i < count; ++i) {
        const float v = valueOf(pixels[i]);
        // Pixels without a value, or with an index outside the matrix, neither count as hits nor
        // raise the average.
        if (v != 0.0f && pixels[i].index < pixelCount) {
            if (hitCounts.data[pixels[i].index]++ == 0)
                ++hitPixels;
            ++hitTotal;
        }
    }
    if (!hitPixels)
        return;
    // A pixel is noisy when it fires clearly more often than an average hit pixel of the batch.
    const double threshold = (double(hitTotal) / double(hitPixels) + 0.5) * 10.0;
    const uint64_t maskSize = std::min<uint64_t>(noisyMask.size, pixelCount);
    for (uint64_t i = 0; i < maskSize; ++i) {
        // With 1000 hits on 200 different pixels the threshold is (5 + 0.5) * 10 = 55, so a pixel
        // is marked from 56 hits on. The average covers only pixels that were hit, so a sparsely
        // lit matrix doesn't lower it.
        if (double(hitCounts.data[i]) > threshold) {
            noisyMask.data[i] = 1;
            logDbg("Noisy pixel[%u]=%d", unsigned(i), int(hitCounts.data[i]));
        }
    }
    // Marked pixels stay in the array with the value -1, so count and order don't change. This
    // includes pixels marked by earlier batches that are quiet in this one.
    for (size_t i = 0; i < count; ++i)
        if (pixels[i].index < noisyMask.size && noisyMask.data[pixels[i].index])
            valueOf(pixels[i]) = -1.0f;
}

// The template's body is in this source file, so both pixel types are instantiated here for users
// in other files.
template void Clustering::checkAndFilterNoisyPixels<zv::_Tpx3Pixel>(zv::_Tpx3Pixel*, size_t);
template void Clustering::checkAndFilterNoisyPixels<t3cl::Tpx3Pixel>(t3cl::Tpx3Pixel*, size_t);

int Clustering::maskNoisyPixels()
{
    if (!device)
        return logError(-104, "No device.");
    // The marks are collected in a copy and given to the device in one setPixCfg() call rather
    // than pixel by pixel. The copy belongs to this function and is destroyed whatever the result.
    zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
    if (!copy)
        return logError(-104, "Cannot copy the pixel configuration: %s", deviceError(device).c_str());
    for (uint64_t i = 0; i < noisyMask.size; ++i) {
        if (noisyMask.data[i]) {
            copy->mask(uint32_t(i), true);
            logDbg("Masking pixel #%u", unsigned(i));
        }
    }
    const int rc = device->setPixCfg(copy);
    copy->destroy();
    return rc;
}

int Clustering::maskPixel(uint32_t index, bool masked)
{
    if (!device)
        return logError(-104, "No device.");
    // This is the device's own configuration, not a copy as in maskNoisyPixels, so it is changed
    // in place and must not be destroyed here.
    zv::IMpxPixCfg* cfg = device->pixCfg();
    if (!cfg)
        return logError(-104, "No pixel configuration.");
    return cfg->mask(index, masked);
}

// ---- cluster analysis ------------------------------------------------------------------------

void Clustering::analyzeCluster(t3cl::Cluster& c)
{
    c.analyzeBasics();
    // A negative volume comes from pixels the noise filter set to -1. Such a cluster keeps its
    // basic values and is still delivered, but without the further analysis.
    if (c.volume < 0)
        return;
    c.analyze();
    c.analyzeAdvanced();
    // Cached for the records, while the pixels are at hand.
    c.roundness();
}

void Clustering::fillRecord(ZVPCluster& r, t3cl::Cluster& c)
{
    // Clears the whole record first, because the buffers are reused and would otherwise show
    // values of an earlier cluster.
    r = ZVPCluster{};
    r.groupNumber = c.group;
    r.x = float(c.volCentroidX);
    r.y = float(c.volCentroidY);
    r.energy = float(c.volume);
    r.time = c.minToa;
    // Larger clusters saturate: all their pixels are still in the pixel array.
    r.size = uint16_t(c.count > 65535 ? 65535 : c.count);
    r.height = float(c.maxHeight);
    r.roundness = float(c.roundness());
    r.linearity = float(c.linearity);
    r.borderPixelCount = c.borderPixCount;
}

void Clustering::analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, uint64_t index, bool analysed)
{
    logDbg("Analyze clusters (count=%u)...", unsigned(clusters.count));
    // Held until the delivery is over, so the client's callback runs under this lock and
    // deliveries can't interleave.
    SyncHold hold(clusterLock);
    if (!analysed)
        for (t3cl::Cluster* c = clusters.first; c; c = c->next)
            analyzeCluster(*c);
    // Groups have to be found before the hand-over, which copies each cluster's group number into
    // its record.
    clusterer.findClusterCoincGroups(clusters, coincWindow);
    handOver(clusters, index);
    logDbg("Analyzed.");
}

void Clustering::handOver(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, uint64_t index)
{
    if (clusters.count) {
        // Records take precedence over the list callback. With neither set, the clusters are
        // simply discarded below.
        if (recordsCallback) {
            records.resize(clusters.count);
            size_t i = 0;
            for (t3cl::Cluster* c = clusters.first; c && i < clusters.count; c = c->next)
                fillRecord(records.data[i++], *c);
            recordsCallback(records.data, i, index);
        } else if (newClustersCallback) {
            newClustersCallback(clusters, index);
        }
    }
    // The list is emptied whether or not anyone took it, so a list callback must copy what it
    // needs. The clusterer's own list is cleared through the clusterer, any other list directly.
    if (&clusters == &clusterer.finishedClusters)
        clusterer.clearFinishedClusters();
    else
        clusters.clear(true);
}

void Clustering::recordFinished(t3cl::Cluster& c)
{
    // Calibration changes the pixel values from which volume, height and centroid are computed, so
    // it has to precede the analysis.
    if (hasCalibration())
        calib.calibrate(c);
    analyzeCluster(c);
    // Stores the start time with the position the record is about to get; the size is read before
    // the record is added. handOverRecords can then sort small pairs instead of whole records.
    finishedOrder.emplace_back(c.minToa, uint32_t(finishedRecords.size()));
    finishedRecords.emplace_back();
    fillRecord(finishedRecords.back(), c);
    // Comes last, because the cluster goes back to the clusterer here and c must not be used
    // afterwards.
    clusterer.finishedClusters.removeItem(&c, true);
}

void Clustering::handOverRecords(uint64_t index)
{
    const size_t n = finishedOrder.size();
    logDbg("Analyze clusters (count=%u)...", unsigned(n));
    SyncHold hold(clusterLock);
    // The finished list keeps its clusters by earliest time, those of equal times in the order
    // they finished: the order of the pairs.
    std::sort(finishedOrder.begin(), finishedOrder.end());
    records.resize(n);
    // The coincidence groups as the clusterer numbers them along that list.
    int& counter = clusterer.groupCounter;
    double anchor = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < n; ++k) {
        const double t = finishedOrder[k].first;
        // The window is measured from the first cluster of the group, not from the previous one.
        // With a window of 100, times 0, 60 and 130 give two groups: 60 joins 0, but 130 is 130
        // away from the anchor and starts its own, though only 70 after its neighbour.
        if (k == 0 || !(std::fabs(t - anchor) < coincWindow)) {
            // counter refers to the clusterer's own counter, so group numbers run on from batch to
            // batch instead of repeating.
            group = uint32_t(counter++);
            anchor = t;
        }
        records.data[k] = finishedRecords[finishedOrder[k].second];
        records.data[k].groupNumber = group;
    }
    if (n && recordsCallback)
        recordsCallback(records.data, n, index);
    // Both lists are emptied together: the stored positions count from 0 again with the next
    // batch.
    finishedOrder.clear();
    finishedRecords.clear();
    logDbg("Analyzed.");
}

void Clustering::saveClog(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    if (!endsWith(outputPath, ".clog"))
        return;
    Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel>::saveClustersToFile(outputPath.c_str(), clusters, clogFrameIndex,
                                                                    clogTime, clogFrameGap / 1e9, clogFrameGap, false);
}

void Clustering::newMeasurementClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters, double acqTime,
                                        double frameStart)
{
    if (endsWith(outputPath, ".clog")) {
        // Clusters with an acquisition time are logged as one numbered frame each call; with a
        // time of 0 they go to the log as a stream and the frame number stays.
        if (acqTime != 0) {
            Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel>::saveClustersToTpxFile(outputPath.c_str(), clusters,
                                                                               clogFrameIndex, acqTime, frameStart);
            ++clogFrameIndex;
        } else {
            saveClog(clusters);
        }
    }
    // Has to follow the saving, because the hand-over inside empties the list.
    analyzeClusters(clusters, acqIndex.load());
}

void Clustering::analyzeFrame(zv::IMpxFrame* frame)
{
    const uint64_t size = frame->size();
    // The clusterer is rebuilt only when its matrix is too small for the frame.
    if (clusterer.width * clusterer.height < size)
        clusterer.reinit(frame->width(), frame->height());
    // The pixel type selects the matching read access. Another type, or a null data pointer, adds
    // no pixels, yet the hand-over below still runs.
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_DOUBLE:
        if (const double* d = frame->dataDouble())
            clusterer.addFrameAndProcess(d, size);
        break;
    case ZV_FRAMETYPE_U32:
        if (const uint32_t* d = frame->dataU32())
            clusterer.addFrameAndProcess(reinterpret_cast<const unsigned int*>(d), size);
        break;
    case ZV_FRAMETYPE_I16:
        if (const int16_t* d = frame->dataI16())
            clusterer.addFrameAndProcess(reinterpret_cast<const short*>(d), size);
        break;
    default:
        break;
    }
    newMeasurementClusters(clusterer.finishedClusters, frame->acqTime(), frame->startTime());
}

// ---- live measurement ------------------------------------------------------------------------

double Clustering::elapsedPercent() const
{
    const double total = measTime.load();
    // A measurement time of 0 means no limit, so there is no fraction to compute and 100 is
    // reported. With a limit of 10 s, 2.5 s after the start gives 25.
    if (total <= 0)
        return 100.0;
    return std::min(100.0 * (nowSeconds() - startTime.load()) / total, 100.0);
}

bool Clustering::idleForStart()
{
    if (isRunning())
        return false;
    // A run that has just ended may still have its thread on the way out: a start right after
    // the engine reported idle waits for it (bounded) rather than being refused.
    for (int waited = 0; waited < kStartWaitMs && workers.load() > 0 && !isRunning(); waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Checked again because the wait may have run out, or another run may have begun meanwhile.
    return !isRunning() && workers.load() == 0;
}

int Clustering::startMeasurement(double acqTime, double measurementTime, std::string output)
{
    if (!device)
        return logError(-104, "Cannot start measurement: No device.");
    if (!idleForStart())
        return logError(-104, "Engine is running.");
    abortRequested = false;
    // Must be set before the device starts: both event handlers ignore whatever arrives while this
    // is false.
    acqRunning = true;
    progressTotal = 100;
    outputPath = output;
    clogFrameIndex = 0;
    clogTime = 0;
    width = device->width();
    height = device->height();
    startTime = nowSeconds();
    measTime = measurementTime;
    acqIndex = 0;
    dataAcqIndex = 0;
    hitCounts.resize(uint64_t(width) * height);
    noisyMask.resize(uint64_t(width) * height);
    if (hitCounts.size) {
        std::memset(hitCounts.data, 0, hitCounts.size * sizeof(uint32_t));
        std::memset(noisyMask.data, 0, noisyMask.size);
    }
    if (width && height && width <= 65536 && height <= 65536)
        clusterer.reinit(width, height);
    // Registered once and kept across runs until destruction; registering at each start would
    // deliver every event several times.
    if (!eventsRegistered) {
        device->registerEvent("AcqFinished", onAcqFinishWrapper, long(this));
        device->registerEvent("AcqNewData", onAcqNewDataWrapper, long(this));
        eventsRegistered = true;
    }
    const int type = device->deviceType();
    if (type == ZV_DEVTYPE_TPX3) {
        auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
        if (tpx3->hasCalibration()) {
            savedUseCalibration = tpx3->isUsingCalibration();
            // The device's own calibration is off during the run, because the processing thread
            // calibrates the pixels itself once the noise filter has seen the raw values. The
            // former setting is restored at the end.
            tpx3->useCalibration(false);
        }
        // Reset before the thread starts, since the processing thread stops as soon as it sees
        // this true.
        acqLoopFinished = false;
        if (startWorker([this, acqTime] { timepix3PixelAcquisition(acqTime); }) != 0) {
            if (tpx3->hasCalibration())
                tpx3->useCalibration(savedUseCalibration);
            // The undo for a failed start: device setting and running state go back, or the engine
            // would refuse each later start.
            acqRunning = false;
            return logError(-104, "Cannot start measurement: (rc=%d, %s)", -1018, "no thread");
        }
        return 0;
    }
    if (type == ZV_DEVTYPE_MPX2) {
        auto* mpx2 = static_cast<zv::IDevMpx2*>(device);
        if (zv::IMpxPixCfg* cfg = device->pixCfg())
            static_cast<zv::IMpx2TpxPixCfg*>(cfg)->setModeAll(ZV_TPXMODE_TOT);
        const bool calibrated = mpx2->hasCalibration();
        if (calibrated) {
            savedUseCalibration = mpx2->isUsingCalibration();
            // Frames are calibrated by the device here, the opposite of the Timepix3 case, as no
            // later step of a live frame run calibrates the clusters.
            mpx2->useCalibration(true);
        }
        // The frames come back through onAcqFinish, which also watches the measurement time; no
        // worker of this engine runs meanwhile.
        const int rc = device->doContinuousAcquisition(100, acqTime, 0);
        if (rc < 0) {
            if (calibrated)
                mpx2->useCalibration(savedUseCalibration);
            acqRunning = false;
            return logError(-104, "Cannot start measurement: (rc=%d, %s)", rc, deviceError(device).c_str());
        }
        return 0;
    }
    // Other device types have no clustering mode: the engine counts as acquiring until aborted.
    return 0;
}

void Clustering::timepix3PixelAcquisition(double acqTime)
{
    auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
    logDbg("Acquisition started");
    std::string rawFile;
    // For raw pixel formats the path goes to the device with each acquisition. Other outputs, such
    // as the cluster log, are not written by the device.
    if (endsWith(outputPath, ".t3r") || endsWith(outputPath, ".t3pa") || endsWith(outputPath, ".t3p"))
        rawFile = outputPath;
    // Configuration and mode are remembered here and put back after the loop, so the run leaves
    // the device as it found it.
    zv::IMpxPixCfg* keptCfg = device->createCopyOfPixCfg();
    const uint8_t keptMode = tpx3->operationMode();
    tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT);
    clusterer.clear();
    clusterer.pixelPool.clear();
    clusterer.pixelPool.poolSize = 1000000;
    clusterer.pixelPool.addNewPool();
    clusterer.clusterPool.clear();
    clusterer.clusterPool.poolSize = 500000;
    clusterer.clusterPool.addNewPool();
    {
        SyncHold hold(dataLock);
        pixelBatch.size = 0;
        takenObject = nullptr;
        takenCount = 0;
        acqEnds.clear();
    }
    // Set before the thread starts, because the thread clears it as its last step; set afterwards,
    // it could overwrite that and the wait at the end would never finish. If no thread starts, the
    // loop below is skipped and the run ends in the normal way.
    processThreadRunning = true;
    if (startWorker([this] { timepix3ProcessThread(); }) != 0)
        processThreadRunning = false;

    // The measurement time counts from the first acquisition: on a loaded machine the set-up
    // above (pools, the worker) can take longer than a short measurement time, which then ended
    // the run before it had acquired anything.
    startTime = nowSeconds();
    while (processThreadRunning.load()) {
        // Tested only between acquisitions, so a running one is not cut. With a limit of 10 s and
        // acquisitions of 3 s they begin at 0, 3, 6 and 9, and the run ends at about 12. A limit
        // of 0 runs until an abort.
        if (measTime.load() != 0 && nowSeconds() - startTime.load() >= measTime.load())
            break;
        logDbg("Acquisition...");
        if (acqStartedCallback)
            acqStartedCallback(int(acqIndex.load()));
        {
            // Every acquisition gives the events of a new object.
            SyncHold hold(dataLock);
            takenObject = nullptr;
            takenCount = 0;
        }
        const int rc = device->doAdvancedAcquisition(1, acqTime, ZV_ACQTYPE_DATADRIVEN, 0, ZV_FTYPE_AUTODETECT, 0,
                                                     rawFile.c_str());
        if (rc < 0) {
            // An acquisition that fails because of an abort is expected and isn't reported as an
            // error.
            if (messageCallback && !abortRequested.load()) {
                const std::string text = str::format("Acquisition failed: (rc=%d, %s)", rc,
                                                              deviceError(device).c_str());
                messageCallback(true, text.c_str());
            }
            abortRequested = true;
            break;
        }
        logDbg("Acquisition rc=%d", rc);
        if (progressCallback)
            progressCallback(false, elapsedPercent());
        if (abortRequested.load())
            break;
    }
    // Set once no further acquisition can follow: the processing thread then takes what is left
    // and ends.
    acqLoopFinished = true;
    logDbg("Acq loop finished.");
    tpx3->setOperationMode(keptMode);
    if (keptCfg)
        device->setPixCfg(keptCfg);
    logDbg("Waiting for processing thread to stop...");
    // The final progress call must not come before the last clusters, so onMeasFinished waits
    // until the processing thread has delivered them.
    while (processThreadRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logDbg("Acquisition finished.");
    onMeasFinished();
    if (keptCfg)
        keptCfg->destroy();
}

void Clustering::timepix3ProcessThread()
{
    logDbg("Timepix3 processing thread started.");
    auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
    // A device without a calibration would change nothing but its last error text, which a
    // failed acquisition reports.
    const bool calibrate = tpx3->hasCalibration();
    uint64_t noted = 0;
    // Where acquisitions end in the work batch, with their indexes.
    std::vector<std::pair<uint64_t, uint64_t>> flushes;
    const auto takeBatch = [&] {
        // Only the buffer fields are exchanged, not the pixels, so the device's event handler is
        // held up very briefly. The two buffers take turns and keep their capacity.
        SyncHold hold(dataLock);
        std::swap(pixelBatch.data, pixelWork.data);
        std::swap(pixelBatch.size, pixelWork.size);
        std::swap(pixelBatch.capacity, pixelWork.capacity);
        pixelBatch.size = 0;
        noted = dataAcqIndex;
        flushes.swap(acqEnds);
        acqEnds.clear();
    };
    const auto feed = [&](uint64_t from, uint64_t to) {
        if (to <= from)
            return;
        // The filter has to see the raw values first; after it, the same range is calibrated and
        // given to the clusterer.
        checkAndFilterNoisyPixels(pixelWork.data + from, size_t(to - from));
        if (calibrate)
            tpx3->calibratePixels(pixelWork.data + from, size_t(to - from), false);
        clusterer.addZarvoPixelsArrayToInputList(pixelWork.data + from, size_t(to - from));
    };
    const auto processTaken = [&] {
        uint64_t from = 0;
        // Suppose 700 pixels with one end mark at 500 for acquisition 3. Pixels 0 to 499 are fed,
        // all open clusters are finished and delivered as index 3; pixels 500 to 699 are then fed
        // as the start of the next acquisition.
        for (const auto& [at, index] : flushes) {
            const uint64_t end = std::min<uint64_t>(at, pixelWork.size);
            feed(from, end);
            clusterer.processNewDataInInputList(true);
            analyzeClusters(clusterer.finishedClusters, index);
            from = std::max(from, end);
        }
        flushes.clear();
        feed(from, pixelWork.size);
        pixelWork.size = 0;
        // With false, clusters that later events could still join stay open. Only an acquisition's
        // end or the end of the run forces them out.
        clusterer.processNewDataInInputList(false);
        analyzeClusters(clusterer.finishedClusters, noted);
    };
    // An abort ends the acquisition loop, and so the run, as its measurement time does: the
    // events taken from the device until then, of the acquisitions that finished and of the
    // one that was cut short, are all clustered and handed over.
    while (acqRunning.load() && !acqLoopFinished.load()) {
        // The wait is limited so that the loop looks at both flags again even when no events
        // arrive.
        if (newDataEvent.wait(500)) {
            takeBatch();
            processTaken();
        }
    }
    logDbg("Processing remaining data...");
    takeBatch();   // events that arrived after the last wake-up
    processTaken();
    // No more events can come, so clusters still open are finished now; otherwise they would be
    // lost in the clear() below.
    clusterer.processNewDataInInputList(true);
    analyzeClusters(clusterer.finishedClusters, noted);
    logDbg("Remaining finished cluster count: %u", unsigned(clusterer.finishedClusters.count));
    clusterer.clear();
    logDbg("Timepix3 processing thread finished.");
    // Comes last, since the acquisition thread waits for this before it ends the measurement.
    processThreadRunning = false;
}

void Clustering::onAcqNewDataWrapper(long, long user)
{
    // The user value is the this pointer given at registration, which is why the events must be
    // unregistered before the engine is destroyed.
    reinterpret_cast<Clustering*>(user)->onAcqNewData();
}

void Clustering::onAcqFinishWrapper(long, long user)
{
    reinterpret_cast<Clustering*>(user)->onAcqFinish();
}

void Clustering::onAcqNewData()
{
    if (!acqRunning.load() || !device || device->deviceType() != ZV_DEVTYPE_TPX3)
        return;
    SyncHold hold(dataLock);
    if (progressCallback)
        progressCallback(false, elapsedPercent());
    takeNewEvents();
}

void Clustering::takeNewEvents()
{
    // Call with dataLock held, as the batch and the take counters are changed here. The object
    // comes with a reference of its own, given back at the end.
    zv::ITpx3Pixels* data = static_cast<zv::IDevTpx3*>(device)->lastAcqPixelsRefInc();
    if (!data)
        return;
    // The device's event object holds the events not read yet (it grows until they are read,
    // then the next events replace them) and counts every event of the acquisition: the
    // events not taken yet are the last ones it holds, as many as the total grew since the
    // last take. They are added to what the processing thread has not taken yet.
    const uint64_t count = data->pixelCount();
    const uint64_t total = data->totalPixelCount();
    // A different object, or a total that went down, means another acquisition, so counting starts
    // from 0. The remembered pointer is only compared, never used to reach the object.
    if (data != takenObject || total < takenCount) {
        takenObject = data;
        takenCount = 0;
    }
    // If 1000 events were taken, the total is now 1200 and the object holds 500, then 200 are new:
    // the last ones, from position 300 on. Growth beyond what the object holds is lost and only
    // logged.
    const uint64_t fresh = std::min<uint64_t>(total - takenCount, count);
    if (total - takenCount > count)
        logDbg("Events lost before they were read: %llu", (unsigned long long)(total - takenCount - count));
    if (fresh > 0) {
        pixelScratch.resize(count);
        if (data->pixels(pixelScratch.data, count) == 0) {
            appendTo(pixelBatch, pixelScratch.data + (count - fresh), fresh);
            // The count moves on only after a successful read, so events of a failed read are
            // tried again on the next call.
            takenCount = total;
            dataAcqIndex = acqIndex.load();
            newDataEvent.set();
        }
    }
    data->decRefCount();
}

void Clustering::onAcqFinish()
{
    if (!acqRunning.load())
        return;
    if (device->deviceType() == ZV_DEVTYPE_TPX3) {
        // The acquisition is complete: take what the last new-data event did not bring and
        // mark where its events end, so that its clusters are finished before the next
        // acquisition's events (whose times start again) are clustered.
        {
            SyncHold data(dataLock);
            takeNewEvents();
            acqEnds.emplace_back(pixelBatch.size, acqIndex.load());
            newDataEvent.set();
        }
        // Called outside dataLock, so a slow client doesn't block the processing thread. The index
        // goes up afterwards, so the callback and the end mark name the same acquisition.
        if (acqFinishedCallback)
            acqFinishedCallback(int(acqIndex.load()));
        acqIndex.fetch_add(1);
        return;
    }
    // analyzeClusters takes this lock again on the same thread further down, so it must remain a
    // lock that its holder can take twice.
    SyncHold hold(clusterLock);
    if (acqFinishedCallback)
        acqFinishedCallback(int(acqIndex.load()));
    acqIndex.fetch_add(1);
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return;
    // Only frames of the device's present size are clustered. Another size is reported as a
    // message and the measurement goes on.
    if (frame->width() == device->width() && frame->height() == device->height()) {
        analyzeFrame(frame);
        if (progressCallback)
            progressCallback(false, elapsedPercent());
        if (measTime.load() != 0 && nowSeconds() - startTime.load() >= measTime.load()) {
            if (progressCallback)
                progressCallback(true, 100);
            // The abort gets its own thread because this code runs inside the device's event with
            // clusterLock held; stopping the device from here could wait on itself.
            startWorker([this] { abort(); });
        }
        if (acqStartedCallback)
            acqStartedCallback(int(acqIndex.load()));
    } else if (messageCallback) {
        const std::string text = str::format("Measurement frame dimension mismatch (%dx%d != %ux%u)",
                                                      int(device->width()), int(device->height()),
                                                      frame->width(), frame->height());
        messageCallback(true, text.c_str());
    }
    frame->decRefCount();
}

void Clustering::onMeasFinished()
{
    if (device) {
        const int type = device->deviceType();
        if (type == ZV_DEVTYPE_MPX2) {
            auto* mpx2 = static_cast<zv::IDevMpx2*>(device);
            if (mpx2->hasCalibration())
                mpx2->useCalibration(savedUseCalibration);
        } else if (type == ZV_DEVTYPE_TPX3) {
            auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
            if (tpx3->hasCalibration())
                tpx3->useCalibration(savedUseCalibration);
        }
    }
    if (progressCallback)
        progressCallback(true, 100);
    // Cleared after the final progress call, so the engine still counts as running while the
    // client is being told of the end.
    acqRunning = false;
}

void Clustering::abort()
{
    // Set even without a device, because a replay has no other stop signal: it looks at this flag
    // between batches, frames and files.
    abortRequested = true;
    if (!device)
        return;
    // Read before the device is stopped, since stopping it may end the run and clear the flag.
    const bool measuring = acqRunning.load();
    device->abortOperation();
    // A frame measurement has no thread of its own that could end it.
    if (measuring && device->deviceType() != ZV_DEVTYPE_TPX3)
        startWorker([this] {
            // Looked at again on the worker, so a measurement that has ended meanwhile isn't
            // finished a second time.
            if (acqRunning.load())
                onMeasFinished();
        });
}

// ---- replay ----------------------------------------------------------------------------------

int Clustering::replayData(std::vector<std::string> files, std::string output, bool blocking)
{
    if (files.empty())
        return 0;
    if (!idleForStart())
        return logError(-101, "Engine is running.");
    abortRequested = false;
    // Keeps events of the device out of the replay: its handlers return at once while this is
    // false.
    acqRunning = false;
    replayRunning = true;
    outputPath = output;
    acqIndex = 0;
    clogFrameIndex = 0;
    clogTime = 0;
    progressBase = 0;
    hitCounts.resize(uint64_t(width) * height);
    noisyMask.resize(uint64_t(width) * height);
    if (hitCounts.size) {
        std::memset(hitCounts.data, 0, hitCounts.size * sizeof(uint32_t));
        std::memset(noisyMask.data, 0, noisyMask.size);
    }
    getFileFrameDimensions(files.front(), &width, &height);
    // The calibration has one entry per pixel, so its length must equal the matrix size of the
    // first file. On a mismatch the client still gets the finished progress call.
    if (hasCalibration() && calib.count() != uint64_t(width) * height) {
        logError(-101, "Calibration and replayed data dimension mistmatch.");
        if (progressCallback)
            progressCallback(true, 100);
        replayRunning = false;
        return -101;
    }
    if (blocking) {
        // Runs on the caller's thread and returns 0 even if files failed; their errors reach the
        // client only through the message callback and the last error text.
        replayLoop(std::move(files));
        return 0;
    }
    if (startWorker([this, files = std::move(files)] { replayLoop(files); }) != 0) {
        if (progressCallback)
            progressCallback(true, 100);
        replayRunning = false;
        return logError(-101, "Cannot start the replay thread.");
    }
    return 0;
}

void Clustering::replayLoop(std::vector<std::string> files)
{
    // Each file counts for 100. With 4 files the total is 400, and halfway through the second one
    // the progress is (50 + 100) / 400 = 37.5 percent.
    progressTotal = 100.0 * double(files.size());
    for (const std::string& path : files) {
        logMsg("Processing file %s...", path.c_str());
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            logError(-109, "Can not read the file (%s).", path.c_str());
            continue;
        }
        const int rc = loadAndProcessDataFromFile(path);
        // A file that fails is reported and the next one is still processed; only an abort ends
        // the loop early.
        if (rc < 0)
            logError(rc, "Cannot process the file (%s): rc=%d.", path.c_str(), rc);
        if (abortRequested.load()) {
            if (progressCallback)
                progressCallback(true, 100);
            replayRunning = false;
            return;
        }
        progressBase += 100;
    }
    if (progressCallback)
        progressCallback(true, 100);
    replayRunning = false;
}

void Clustering::getFileFrameDimensions(const std::string& path, uint32_t* w, uint32_t* h)
{
    zvproc::fileFrameDimensions(core, path, w, h);
}

int Clustering::loadAndProcessDataFromFile(const std::string& path)
{
    if (endsWith(path, ".t3pa") || endsWith(path, ".t3r") || endsWith(path, ".t3p"))
        return loadAndProcessTpx3PixelsFile(path);
    if (endsWith(path, ".clog"))
        return loadAndProcessClogFile(path);
    if (endsWith(path, ".zmf") || endsWith(path, ".txt") || endsWith(path, ".h5") || endsWith(path, ".bmf") ||
        endsWith(path, ".plog"))
        return loadAndProcessFrameFile(path);
    // An unknown extension counts as success and gives no clusters.
    return 0;
}

void Clustering::calibrateClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    calib.calibrate(clusters);
}

int Clustering::loadAndProcessTpx3PixelsFile(const std::string& path)
{
    Tpx3PixelFile file;
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return -1;
    if (clusterer.width != width || clusterer.height != height)
        clusterer.reinit(width, height);
    // Gives the reader the number of pixels in the matrix, in step with the clusterer set up just
    // above.
    file.matrixIndexLimit = uint64_t(width) * height;
    zvproc::PixelFileReplay replay;
    replay.batchSize = kPixelFileBatch;
    replay.filter = [this](zv::_Tpx3Pixel* pixels, size_t count) { checkAndFilterNoisyPixels(pixels, count); };
    const auto progress = [&](int64_t position) {
        if (progressCallback) {
            const double percent = file.fileSize > 0 ? double(position) / double(file.fileSize) * 100.0 : 100.0;
            progressCallback(false, (percent + progressBase) / progressTotal * 100.0);
        }
    };
    // The short way is open only if the client wants plain records and no cluster log is written,
    // because the log needs the clusters with their pixels.
    if (recordsCallback && !endsWith(outputPath, ".clog")) {
        // Nothing needs the pixels after the records: no list is kept.
        finishedOrder.clear();
        // Leftovers of an earlier run would otherwise be delivered with the first batch.
        finishedRecords.clear();
        replay.finished = [this](t3cl::Cluster& c) { recordFinished(c); };
        replay.batchDone = [&](int64_t position) {
            handOverRecords(acqIndex.load());
            progress(position);
        };
    } else {
        // Calibration and analysis of each cluster as it finishes; the order-dependent rest
        // (the cluster log, coincidence groups, the callback) once the batch's list is
        // complete.
        replay.finished = [this](t3cl::Cluster& c) {
            if (hasCalibration())
                calib.calibrate(c);
            analyzeCluster(c);
        };
        replay.batchDone = [&](int64_t position) {
            // Saves before analyzeClusters, which empties the list. The true argument there says
            // that each cluster was already analysed as it finished, so that isn't done twice.
            saveClog(clusterer.finishedClusters);
            analyzeClusters(clusterer.finishedClusters, acqIndex.load(), true);
            progress(position);
        };
    }
    replay.abort = [this] { return abortRequested.load(); };
    replay.run(file, clusterer);
    const std::string problem = file.t3paEndProblem(path.c_str(), abortRequested);
    // A problem at the end of the file is reported, but the clusters read before it have been
    // delivered, so the file still counts as processed.
    if (!problem.empty())
        logError(-1, "%s", problem.c_str());
    return 0;
}

int Clustering::loadAndProcessClogFile(const std::string& path)
{
    Tpx3ClstClogFile file(&clusterer);
    // Cluster logs are always replayed on a 256 x 256 matrix, whatever size the engine had before.
    if (clusterer.width != 256 || clusterer.height != 256)
        clusterer.reinit(256, 256);
    if (file.openFile(path.c_str(), 256, 256) != 0) {
        if (!file.openProblem.empty())
            logError(-1, "%s", file.openProblem.c_str());
        return -1;
    }
    for (;;) {
        const int n = file.loadMoreClusters(clusterer.finishedClusters, kClogBatch);
        // Clusters in a log may have been saved with calibrated values; applying the calibration
        // again would distort their energies.
        if (hasCalibration() && !isClustersCalibrated(clusterer.finishedClusters))
            calibrateClusters(clusterer.finishedClusters);
        saveClog(clusterer.finishedClusters);
        analyzeClusters(clusterer.finishedClusters, acqIndex.load());
        if (progressCallback) {
            const double percent = file.fileSize > 0 ? double(file.position) / double(file.fileSize) * 100.0 : 100.0;
            progressCallback(false, (percent + progressBase) / progressTotal * 100.0);
        }
        // The end is tested after the hand-over, so a last batch of fewer than 1000 clusters is
        // delivered too.
        if (abortRequested.load() || file.endOfFile || n <= 0)
            break;
    }
    const std::string problem = file.endProblem(path.c_str());
    if (!problem.empty())
        logError(-1, "%s", problem.c_str());
    return 0;
}

int Clustering::loadAndProcessFrameFile(const std::string& path)
{
    FrameFiles files;
    if (files.openFile(path) < 0)
        return -102;
    const uint64_t frames = files.frameCount;
    double reported = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        // Frames before the unreadable one have been delivered by now; only the rest of the file
        // is given up.
        if (files.loadFrame(i) < 0)
            return -103;
        // Takes the smaller of the data length and the stated frame size, so nothing is read
        // beyond the loaded data.
        const uint64_t count = std::min<uint64_t>(files.frameData.size, files.width * files.height);
        if (files.width && files.height && files.width <= 65536 && files.height <= 65536 &&
            (clusterer.width != files.width || clusterer.height != files.height))
            clusterer.reinit(files.width, files.height);
        // A frame larger than the clusterer's matrix is not clustered; it still takes an
        // acquisition index below.
        if (clusterer.width * clusterer.height >= count)
            clusterer.addFrameAndProcess(files.frameData.data, count);
        if (hasCalibration() && !isClustersCalibrated(clusterer.finishedClusters))
            calibrateClusters(clusterer.finishedClusters);
        if (endsWith(outputPath, ".clog")) {
            Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel>::saveClustersToTpxFile(
                outputPath.c_str(), clusterer.finishedClusters, clogFrameIndex, files.acqTime, files.startTime);
            ++clogFrameIndex;
        }
        // Each replayed frame counts as an acquisition. The index is the value before the
        // increase, so the first frame of a replay has 0, and it runs on across files.
        const uint64_t index = acqIndex.fetch_add(1);
        analyzeClusters(clusterer.finishedClusters, index);
        if (abortRequested.load())
            return 0;
        const double percent = double(i) * 100.0 / double(frames);
        // Reports only after at least one more percent: with 1000 frames about every tenth frame
        // makes a call. The closing 100 comes from replayLoop.
        if (percent >= reported + 1) {
            if (progressCallback)
                progressCallback(false, (percent + progressBase) / progressTotal * 100.0);
            reported = percent;
        }
    }
    return 0;
}

bool Clustering::isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    return zvproc::isClustersCalibrated(clusters);
}

void Clustering::sendProgress(double percent)
{
    if (progressCallback)
        progressCallback(false, (percent + progressBase) / progressTotal * 100.0);
}

// ---- calibration -----------------------------------------------------------------------------

int Clustering::loadCalibrationFromDevice()
{
    if (!device)
        return -1;
    // The calibration arrays are replaced below, which must not happen while a worker is using
    // them.
    if (isRunning())
        return logError(-1, "Engine is running.");
    const uint64_t n = device->pixelCount();
    calib.resizeZeroed(n);
    // Fewer than 65536 pixels, the count of a 256 x 256 matrix, are refused and the arrays just
    // made are dropped again.
    if (n < 65536) {
        calib.drop();
        return -2;
    }
    int rc;
    const int type = device->deviceType();
    if (type == ZV_DEVTYPE_TPX3)
        rc = static_cast<zv::IDevTpx3*>(device)->calibrationDataAbct(0, calib.a.data, calib.b.data, calib.c.data,
                                                                     calib.t.data);
    else if (type == ZV_DEVTYPE_MPX2)
        rc = static_cast<zv::IDevMpx2*>(device)->calibrationDataAbct(0, calib.a.data, calib.b.data, calib.c.data,
                                                                     calib.t.data);
    else
        rc = -2;
    if (rc < 0) {
        // After a failed read the arrays may be partly filled, so they are dropped rather than
        // kept as a calibration.
        calib.drop();
        return rc;
    }
    return 0;
}

int Clustering::loadCalibrationFromFiles(std::vector<std::string> paths)
{
    if (isRunning())
        return logError(-1, "Engine is running.");
    // The files are loaded for the engine's current matrix size, which the last measurement or
    // replay has set.
    return calib.loadFromFiles(paths, uint64_t(width) * height);
}

} // namespace ModClustering
