// The measuring half of the spectral-imaging engine and its pool of cluster threads.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "huescan.h"
#include "jobdevicehold.h"
#include "imagingshared.h"
#include "procthread.h"
#include "strutils.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IParam.h"
#include "zv/ITpx3Pixels.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace ModHuescan {

using zvproc::deviceError;
using zvproc::endsWith;
using zvproc::nowSeconds;

namespace {

// Batches below this go to one thread: splitting them costs more than it gains.
constexpr uint64_t kSingleThreadBatch = 500000;
// How long a destructor waits for the threads after a stop.
constexpr int kJoinTimeoutMs = 15000;

// The test is written as !(value > 0) so that NaN, which fails every comparison, ends as 0
// together with zero and the negative values. A value of 120 becomes 100.
double clampPercent(double value)
{
    if (!(value > 0))
        return 0;
    return value < 100 ? value : 100;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

// ---- helpers ---------------------------------------------------------------------------------

int WorkerCount::start(std::function<void()> fn)
{
    // The thread's last access to the owner is its count going down.
    return createCountedThread(count, std::move(fn));
}

// Polls in steps of 5 ms and counts the steps, not the clock, so the real wait can run somewhat
// over timeoutMs. The return value comes from a fresh look at the count: false means threads were
// still running when the time was up. A timeout of 0 is a plain check without sleeping.
bool WorkerCount::waitIdle(int timeoutMs) const
{
    for (int waited = 0; count.load() > 0 && waited < timeoutMs; waited += 5)
        sleepMs(5);
    return count.load() == 0;
}

// The parts add up to events, and the last one takes the remainder: 1000003 events on 4 threads
// give 250000, 250000, 250000 and 250003. A small batch, or a thread count of 0 or 1, comes back
// as one part, so the result is never empty.
std::vector<uint64_t> splitBatch(uint64_t events, uint64_t threads)
{
    if (events < kSingleThreadBatch || threads <= 1)
        return {events};
    std::vector<uint64_t> parts(threads, events / threads);
    parts.back() += events % threads;
    return parts;
}

// A pixel is noisy when its hits exceed noiseFactor times the mean over the pixels that were hit
// at all. Hits of 1, 1, 1 and 97 with a factor of 2 give a mean of 100 / 4 = 25 and a limit of 50,
// so only the fourth pixel is returned. Silent pixels stay out of the mean; they would pull the
// limit down.
std::vector<uint32_t> noisyPixels(const zv::_Tpx3Pixel* events, uint64_t count, uint64_t pixelCount,
                                  uint64_t noiseFactor, double* threshold)
{
    std::vector<uint64_t> hits(pixelCount, 0);
    uint64_t total = 0, hitPixels = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t index = events[i].index;
        // Events with an index outside the matrix are ignored here; hits has exactly pixelCount
        // entries.
        if (index >= pixelCount)
            continue;
        if (hits[index]++ == 0)
            ++hitPixels;
        ++total;
    }
    std::vector<uint32_t> noisy;
    if (threshold)
        *threshold = 0;
    // Without a single valid hit there is no mean to divide by; the list is empty and the
    // threshold stays 0.
    if (!hitPixels)
        return noisy;
    const double limit = double(noiseFactor) * double(total) / double(hitPixels);
    if (threshold)
        *threshold = limit;
    for (uint64_t i = 0; i < pixelCount; ++i)
        if (double(hits[i]) > limit)
            noisy.push_back(uint32_t(i));
    return noisy;
}

// ---- cluster threads -------------------------------------------------------------------------

ClusterThread::ClusterThread(zv::IDevTpx3* device, ProgressFunc progress, ClustersFunc clusters, uint64_t index)
    : device(device), progressCallback(std::move(progress)), clustersCallback(std::move(clusters)), index(index)
{
    // Large pool blocks, taken only when a batch needs them: a second of a busy detector
    // fills them without growing block by block.
    clusterer.pixelPool.clear();
    clusterer.pixelPool.poolSize = 1000000;
    clusterer.clusterPool.clear();
    clusterer.clusterPool.poolSize = 500000;
    // Without a device the clusterer is sized for a 256 x 256 matrix. A side of 0 or above 65536
    // leaves it as it was constructed.
    const uint32_t w = device ? device->width() : 256;
    const uint32_t h = device ? device->height() : 256;
    if (w && h && w <= 65536 && h <= 65536)
        clusterer.reinit(w, h);
}

// Handles one part of a batch: calibrates the pixels if asked, clusters them, hands the clusters
// over, empties the clusterer for the next batch and reports the count. The caller must have set
// pixelData, pixelCount and finished = false before, and must leave the pixels alone until
// finished is true again.
void ClusterThread::run()
{
    if (calibrate && device)
        device->calibratePixels(pixelData, size_t(pixelCount), false);
    clusterer.addZarvoPixelsArrayAndProcess(pixelData, size_t(pixelCount), true);
    if (!abort.load() && clustersCallback)
        clustersCallback(clusterer.finishedClusters);
    // The clusters handed to the callback are gone after this, so the callback has to take what it
    // needs before it returns.
    clusterer.clear();
    if (progressCallback)
        progressCallback(index, pixelCount);
    // Has to stay the last statement. Once the pool sees finished it may delete this object or let
    // the buffer be refilled, and having reported the count before it means processed is complete
    // when the wait ends.
    finished = true;
}

ClusterThreadPool::ClusterThreadPool(zv::IDevTpx3* device, FileLog* log, ClustersFunc clusters)
    : device(device), log(log), clustersCallback(std::move(clusters))
{
}

ClusterThreadPool::~ClusterThreadPool()
{
    // Normally every thread is finished by now; on an early exit the threads still reading
    // the buffer are stopped and waited for before they go.
    if (!allFinished()) {
        abortThreads();
        waitFinished();
    }
    clear();
}

// Makes only the worker objects, which the pool owns and clear() deletes. The actual threads are
// started anew for each batch by startThreads().
void ClusterThreadPool::createThreads(uint64_t n)
{
    if (log)
        log->log(LL_DBG, "[CTP] Creating threads...");
    for (uint64_t i = 0; i < n; ++i) {
        auto* t = new ClusterThread(device, [this](uint64_t, uint64_t count) { processed.fetch_add(count); },
                                    clustersCallback, i);
        t->log = log;
        threads.push_back(t);
    }
    if (log)
        log->log(LL_DBG, "[CTP] Threads created.");
}

// Runs the first n workers on the parts they were given; n is cut to the number of workers that
// exist. The counters of the previous batch are reset here, so they have to be collected before
// this call.
void ClusterThreadPool::startThreads(uint64_t n)
{
    n = std::min<uint64_t>(n, threads.size());
    startedThreads = n;
    if (log)
        log->log(LL_DBG, "[CTP] Starting threads...");
    batchStart = nowSeconds();
    batchTime = 0;
    processed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        ClusterThread* t = threads[i];
        // The thread holds a bare pointer to its worker, so workers may be deleted only after
        // allFinished() has become true.
        if (createThread([t] { t->run(); }) != 0) {
            // Without a thread the part is clustered on the caller's thread.
            t->run();
        }
    }
    if (log)
        log->log(LL_DBG, "[CTP] Threads started.");
}

// Looks only at the workers started for the current batch. A small batch uses one worker of many,
// and the idle rest must not count. With nothing started the answer is true.
bool ClusterThreadPool::allFinished() const
{
    for (uint64_t i = 0; i < startedThreads && i < threads.size(); ++i)
        if (!threads[i]->finished.load())
            return false;
    return true;
}

// Returns false as soon as stop says so, while workers may still be reading the buffer; a caller
// that goes on to free or refill it must wait again without stop. The first check comes before any
// sleep, so a finished batch returns at once even if stop would be true.
bool ClusterThreadPool::waitFinished(const std::function<bool()>& stop)
{
    while (!allFinished()) {
        if (stop && stop())
            return false;
        sleepMs(10);
    }
    // The time runs from startThreads() to the moment this call sees the end, not to the moment
    // the last worker ended.
    batchTime = startedThreads ? nowSeconds() - batchStart : 0;
    return true;
}

// Only asks the workers to stop and does not wait for them. Nothing lowers the abort flag again,
// so after this call the pool is good only for waiting and clearing.
void ClusterThreadPool::abortThreads()
{
    for (ClusterThread* t : threads) {
        t->abort = true;
        t->clusterer.abort();
    }
}

// Deletes the workers without checking them, so the caller has to have waited until all are
// finished.
void ClusterThreadPool::clear()
{
    if (log && !threads.empty())
        log->log(LL_DBG, "[CTP] Clear");
    for (ClusterThread* t : threads)
        delete t;
    threads.clear();
    startedThreads = 0;
}

// ---- acquisition -----------------------------------------------------------------------------

Acquisition::Acquisition(zv::IZarvo* core, zv::IDevMpx* device, FileLog* log) : core(core), device(device), log(log)
{
}

// The order matters: stop and wait for the workers first, then take the listeners off so the
// device calls this object no more, and last pass through the lock to let out a handler that was
// already inside.
Acquisition::~Acquisition()
{
    if (running.load() || workers.running() > 0) {
        stopMeasurement();
        workers.waitIdle(kJoinTimeoutMs);
    }
    if (device && listenerRegistered) {
        device->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
        device->unregisterEvent("AcqMeasFinished", onDeviceMeasFinishedWrapper, long(this));
    }
    // A handler that entered before the unregistration may still hold the lock.
    SyncHold hold(lock);
}

void Acquisition::logDbg(const char* format, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = zvproc::vformat(format, args);
    va_end(args);
    log->log(0, LL_DBG, text);
}

void Acquisition::report(bool isError, const std::string& text)
{
    if (messageCallback)
        messageCallback(isError, text);
}

void Acquisition::progress(bool finished, double percent)
{
    if (progressCallback)
        progressCallback(finished, clampPercent(percent));
}

// Prepares the device and starts the measurement without waiting for it. Timepix3 is measured by a
// worker thread running timepix3PixelAcquisition(); the other two types run a continuous
// acquisition whose frames arrive through onAcqFinish(). A return of 0 means only that the start
// worked: later failures go to the message callback, and the end is told by the finished progress.
int Acquisition::startMeasurement(double acqTime, double measTime, const std::string& outputFile, bool processOnline,
                                  bool maskNoisy, std::string* error, IntensityQuestion tooIntense)
{
    const auto refuse = [&](const std::string& text) {
        running = false;
        if (error)
            *error = text;
        return -104;
    };
    if (!device)
        return refuse("Cannot start measurement: No device.");
    if (running.load() || workers.running() > 0)
        return refuse("Engine is running.");
    const int type = device->deviceType();
    if (type != ZV_DEVTYPE_MPX2 && type != ZV_DEVTYPE_TPX2 && type != ZV_DEVTYPE_TPX3)
        return refuse("Cannot start measurement: the device type has no spectral-imaging mode.");
    // Raised before the listeners are registered and the device is started, because the event
    // handlers drop whatever arrives while running is false.
    running = true;
    abortRequested = false;
    finishPending = false;
    measuredPixelCount = 0;
    processedPixelCount = 0;
    measurementTime = 0;
    processingTime = 0;
    // Registered once and kept for later measurements, so a second start does not get each frame
    // twice. deviceRemoved() or the destructor takes them off.
    if (!listenerRegistered) {
        device->registerEvent("AcqFinished", onAcqFinishWrapper, long(this));
        device->registerEvent("AcqMeasFinished", onDeviceMeasFinishedWrapper, long(this));
        listenerRegistered = true;
    }
    const uint32_t w = device->width(), h = device->height();
    if (w && h && w <= 65536 && h <= 65536)
        frameClusterer.reinit(w, h);

    if (type == ZV_DEVTYPE_TPX3) {
        auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
        const bool calibrated = tpx3->hasCalibration();
        // The device's own calibration is switched off for this path because the cluster threads
        // call calibratePixels() on their parts themselves. The earlier setting is kept for
        // onMeasFinished().
        if (calibrated) {
            savedUseCalibration = tpx3->isUsingCalibration();
            tpx3->useCalibration(false);
        }
        if (workers.start([this, outputFile, measTime, processOnline, maskNoisy, tooIntense = std::move(tooIntense)] {
                timepix3PixelAcquisition(outputFile, measTime, processOnline, maskNoisy, tooIntense);
            }) != 0) {
            if (calibrated)
                tpx3->useCalibration(savedUseCalibration);
            return refuse("Cannot start measurement: (rc=-1018, no thread)");
        }
        return 0;
    }

    bool calibrated = false;
    if (type == ZV_DEVTYPE_MPX2) {
        auto* mpx2 = static_cast<zv::IDevMpx2*>(device);
        if (zv::IMpxPixCfg* cfg = device->pixCfg())
            static_cast<zv::IMpx2TpxPixCfg*>(cfg)->setModeAll(ZV_TPXMODE_TOT);
        calibrated = mpx2->hasCalibration();
        if (calibrated) {
            savedUseCalibration = mpx2->isUsingCalibration();
            mpx2->useCalibration(true);
        }
    } else {
        auto* tpx2 = static_cast<zv::IDevTpx2*>(device);
        tpx2->setOperationMode(ZV_TPX2_OPM_CONT_TOT14);
        calibrated = tpx2->hasCalibration();
        if (calibrated) {
            savedUseCalibration = tpx2->isUsingCalibration();
            tpx2->useCalibration(true);
        }
    }
    // Set before the acquisition starts, since the first frame can arrive before the call returns
    // and handleFrame() needs both times for its progress.
    startTime = nowSeconds();
    requestedTime = measTime;
    const int rc = device->doContinuousAcquisition(100, acqTime, 0);
    if (rc < 0) {
        // The error text is fetched first, before the calls that put the calibration back can
        // change what the device reports.
        const std::string why = deviceError(device);
        if (calibrated) {
            if (type == ZV_DEVTYPE_MPX2)
                static_cast<zv::IDevMpx2*>(device)->useCalibration(savedUseCalibration);
            else
                static_cast<zv::IDevTpx2*>(device)->useCalibration(savedUseCalibration);
        }
        return refuse(str::format("Cannot start measurement: (rc=%d, %s)", rc, why.c_str()));
    }
    return 0;
}

// Requests the stop and returns without waiting for the end. Repeated calls do no harm: the
// exchange on finishPending lets only one of the competing ends (this one or the device's finished
// event) run onMeasFinished(). A Timepix3 measurement is ended by its own thread, which sees
// abortRequested.
int Acquisition::stopMeasurement()
{
    abortRequested = true;
    zv::IDevMpx* dev = device;
    if (!dev)
        return 0;
    // The device's abort waits for a run that does not answer (a start that hangs): it is
    // asked on a thread of its own that keeps nothing of the engine (it holds the device), so
    // that neither the caller (a window's Stop) nor whoever waits for the engine's threads (a
    // removal, the engine's end) waits for it.
    zvwin::OffThreadDeviceCalls().abort(core, dev);
    // A frame measurement has no thread of its own that could end it; the first stop ends it.
    if (dev->deviceType() != ZV_DEVTYPE_TPX3 && running.load() && !finishPending.exchange(true))
        if (workers.start([this] { onMeasFinished(); }) != 0)
            onMeasFinished();
    return 0;
}

// After this the engine makes no more use of the device, and a new start is refused for lack of
// one. The pointer is cleared only under the lock, when workers have been waited for and listeners
// are off, because frame handlers use it while they hold the lock.
void Acquisition::deviceRemoved()
{
    if (!device)
        return;
    if (running.load() || workers.running() > 0) {
        stopMeasurement();
        workers.waitIdle(kJoinTimeoutMs);
    }
    if (listenerRegistered) {
        device->unregisterEvent("AcqFinished", onAcqFinishWrapper, long(this));
        device->unregisterEvent("AcqMeasFinished", onDeviceMeasFinishedWrapper, long(this));
        listenerRegistered = false;
    }
    // A frame handler that entered before the listeners went finishes first.
    SyncHold hold(lock);
    device = nullptr;
}

// user is the engine's address as given to registerEvent(); the same function and value must be
// passed to unregisterEvent().
void Acquisition::onAcqFinishWrapper(long, long user)
{
    reinterpret_cast<Acquisition*>(user)->onAcqFinish();
}

void Acquisition::onDeviceMeasFinishedWrapper(long value, long user)
{
    reinterpret_cast<Acquisition*>(user)->onDeviceMeasFinished(value);
}

// The device has ended a frame measurement by itself. A negative result is reported unless a stop
// was asked for, where an error is expected. The ending goes to a worker and runs in place only if
// no thread can be had.
void Acquisition::onDeviceMeasFinished(long result)
{
    if (!running.load() || !device || device->deviceType() == ZV_DEVTYPE_TPX3)
        return;
    // Ended here already (a stop, the measurement time): nothing more to do.
    if (finishPending.exchange(true))
        return;
    if (result < 0 && !abortRequested.load())
        report(true, str::format("Acquisition failed: (rc=%d, %s)", int(result), deviceError(device).c_str()));
    if (workers.start([this] { onMeasFinished(); }) != 0)
        onMeasFinished();
}

void Acquisition::onAcqFinish()
{
    if (!running.load() || !device || device->deviceType() == ZV_DEVTYPE_TPX3)
        return;
    // Running is checked again under the lock, because the measurement may have ended while this
    // handler waited for it. handleFrame() takes the same lock once more, so it has to be one that
    // its holder can enter again.
    SyncHold hold(lock);
    if (!running.load() || finishPending.load())
        return;
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return;
    handleFrame(frame);
    // Gives back the reference that lastAcqFrameRefInc() took; the frame must not be used after
    // this.
    frame->decRefCount();
}

void Acquisition::handleFrame(zv::IMpxFrame* frame)
{
    SyncHold hold(lock);
    if (frame->width() != device->width() || frame->height() != device->height()) {
        report(true, str::format("Measurement frame dimension mismatch (%dx%d != %ux%u)", int(device->width()),
                                 int(device->height()), frame->width(), frame->height()));
        return;
    }
    analyzeFrame(frame);
    // With 10 s requested and 2.5 s gone the progress is 25 percent. A requested time of 0 has no
    // end: the progress stays at 0 and only a stop or the device finishes the measurement.
    const double elapsed = nowSeconds() - startTime.load();
    const double total = requestedTime.load();
    progress(false, total > 0 ? elapsed * 100.0 / total : 0);
    // The end of the time stops the measurement; its end reports the finished progress once.
    if (total != 0 && elapsed >= total && !finishPending.load())
        workers.start([this] { stopMeasurement(); });
}

// Clusters one frame according to its data type and passes the clusters on with the frame's times.
// A frame of another type adds nothing, yet the callback is still called.
void Acquisition::analyzeFrame(zv::IMpxFrame* frame)
{
    const uint64_t size = frame->size();
    // The clusterer is sized again only when the frame has more pixels than it covers.
    if (frameClusterer.width * frameClusterer.height < size) {
        if (frame->width() > 65536 || frame->height() > 65536)
            return;
        frameClusterer.reinit(frame->width(), frame->height());
    }
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_DOUBLE:
        if (const double* d = frame->dataDouble())
            frameClusterer.addFrameAndProcess(d, size);
        break;
    case ZV_FRAMETYPE_U32:
        if (const uint32_t* d = frame->dataU32())
            frameClusterer.addFrameAndProcess(reinterpret_cast<const unsigned int*>(d), size);
        break;
    case ZV_FRAMETYPE_I16:
        if (const int16_t* d = frame->dataI16())
            frameClusterer.addFrameAndProcess(reinterpret_cast<const short*>(d), size);
        break;
    default:
        break;
    }
    if (clustersCallback)
        clustersCallback(frameClusterer.finishedClusters, frame->acqTime(), frame->startTime());
    // Emptied after every frame, so the next callback does not get the same clusters again.
    frameClusterer.finishedClusters.clear(true);
}

// The common end of every measurement: puts the calibration setting back, lowers running and
// reports 100 percent, also after a stop. The setting goes back while running is still true;
// otherwise a new start could save the temporary setting as the user's own.
void Acquisition::onMeasFinished()
{
    if (device) {
        const int type = device->deviceType();
        if (type == ZV_DEVTYPE_MPX2) {
            auto* d = static_cast<zv::IDevMpx2*>(device);
            if (d->hasCalibration())
                d->useCalibration(savedUseCalibration);
        } else if (type == ZV_DEVTYPE_TPX2) {
            auto* d = static_cast<zv::IDevTpx2*>(device);
            if (d->hasCalibration())
                d->useCalibration(savedUseCalibration);
        } else if (type == ZV_DEVTYPE_TPX3) {
            auto* d = static_cast<zv::IDevTpx3*>(device);
            if (d->hasCalibration())
                d->useCalibration(savedUseCalibration);
        }
    }
    {
        // A frame handler in progress finishes before the measurement counts as ended.
        SyncHold hold(lock);
        running = false;
    }
    // Reported after the lock is released, so the callback does not run with it held.
    progress(true, 100.0);
}

// Saves each readout parameter before overwriting it, for revertOriginalReadoutParams().
// Parameters the device does not have are passed over. Calling this twice without a revert between
// would save the measurement's values and lose the original ones.
void Acquisition::setReadoutParams(bool processData)
{
    zv::IParamMgr* params = device->parameters();
    if (!params)
        return;
    if (params->hasParam("ProcessData"))
        if (zv::IParam* p = params->get("ProcessData")) {
            savedProcessData = p->getBOOL();
            p->setBOOL(processData);
        }
    if (params->hasParam("DDBuffSize"))
        if (zv::IParam* p = params->get("DDBuffSize")) {
            savedBuffSize = p->getU32();
            p->setU32(1000);
        }
    if (params->hasParam("DDBlockSize"))
        if (zv::IParam* p = params->get("DDBlockSize")) {
            savedBlockSize = p->getU32();
            p->setU32(50);
        }
    if (params->hasParam("DDDummyDataSpeed"))
        if (zv::IParam* p = params->get("DDDummyDataSpeed")) {
            savedDummySpeed = p->getU16();
            p->setU16(2001);
        }
}

// Valid only after setReadoutParams(), which fills the saved values written back here.
void Acquisition::revertOriginalReadoutParams()
{
    zv::IParamMgr* params = device->parameters();
    if (!params)
        return;
    if (params->hasParam("ProcessData"))
        if (zv::IParam* p = params->get("ProcessData"))
            p->setBOOL(savedProcessData);
    if (params->hasParam("DDBuffSize"))
        if (zv::IParam* p = params->get("DDBuffSize"))
            p->setU32(savedBuffSize);
    if (params->hasParam("DDBlockSize"))
        if (zv::IParam* p = params->get("DDBlockSize"))
            p->setU32(savedBlockSize);
    if (params->hasParam("DDDummyDataSpeed"))
        if (zv::IParam* p = params->get("DDDummyDataSpeed"))
            p->setU16(savedDummySpeed);
}

// Masks the noisy pixels of this batch on a copy of the current configuration and sets that copy
// on the device. Masks therefore add up from batch to batch. Returns 0 when nothing is noisy, -1
// when no copy can be made, otherwise the result of setPixCfg().
int Acquisition::maskNoisePixels(zv::IDevTpx3* tpx3, const zv::_Tpx3Pixel* pixels, uint64_t count, uint64_t factor)
{
    const std::vector<uint32_t> noisy = noisyPixels(pixels, count, tpx3->pixelCount(), factor);
    if (noisy.empty())
        return 0;
    zv::IMpxPixCfg* copy = tpx3->createCopyOfPixCfg();
    if (!copy)
        return -1;
    for (uint32_t index : noisy) {
        copy->mask(index, true);
        logDbg("Masking noisy pixel #%u", index);
    }
    const int rc = tpx3->setPixCfg(copy);
    copy->destroy();
    return rc;
}

// Body of the Timepix3 worker thread: an optional intensity check, then acquisitions of one second
// each until the time is reached or a stop comes. Online processing overlaps with measuring: while
// second 2 is acquired, the pool clusters the events of second 1. Every way out passes through
// onMeasFinished(), without which running would stay true.
void Acquisition::timepix3PixelAcquisition(std::string outputFile, double measTime, bool processOnline, bool mask,
                                            const IntensityQuestion& tooIntense)
{
    auto* tpx3 = static_cast<zv::IDevTpx3*>(device);
    // The test frame is this thread's first acquisition: a start that takes long holds the
    // measurement, which a stop ends, never its caller.
    if (tooIntense) {
        const auto aborted = [this] { return abortRequested.load(); };
        // Aside, on a thread that keeps nothing of the engine: a start that never answers
        // holds neither this thread nor whoever waits for it (a removal, the engine's end).
        double rate = 0;
        zvwin::OffThreadDeviceCalls aside;
        // A call that gives no rate ends the measurement. The question is put only when the rate
        // is above what can be measured, and a no ends it as well. The lambda captures the device
        // alone, not this.
        if (!aside.call(core, device, [tpx3] { return zvproc::tpx3HitRate(tpx3, 0.2); }, aborted, &rate))
            abortRequested = true;
        else if (!measurementPossibleAt(rate) && !aborted() && !tooIntense(aborted))
            abortRequested = true;
        if (aborted()) {
            logDbg("Not measured: stopped at the intensity check");
            onMeasFinished();
            return;
        }
    }
    logDbg("Acquisition started");
    // Any other ending, or an empty name, means that no file is written; the measurement itself
    // goes on.
    if (!endsWith(outputFile, ".t3r") && !endsWith(outputFile, ".t3pa") && !endsWith(outputFile, ".t3p"))
        outputFile.clear();
    startTime = nowSeconds();
    // Counts acquisitions of one second, not clock time. A measTime of 2.5 therefore takes three
    // of them, with progress of 40, 80 and 120 percent, the last cut to 100.
    double seconds = 0;
    const auto percent = [&] { return measTime > 0 ? seconds * 100.0 / measTime : 0.0; };

    // Taken before any noisy pixel is masked, so that setting it again at the end removes those
    // masks.
    zv::IMpxPixCfg* keptCfg = device->createCopyOfPixCfg();
    setReadoutParams(processOnline);
    const uint8_t keptMode = tpx3->operationMode();
    tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT);

    // The buffer before the pool: the pool, destroyed first, waits for the threads reading it.
    std::unique_ptr<zv::_Tpx3Pixel[]> buffer;
    ClusterThreadPool pool(tpx3, log, [this](ClusterList& clusters) {
        if (clustersCallback)
            clustersCallback(clusters, 0, 0);
    });
    if (processOnline) {
        try {
            buffer.reset(new zv::_Tpx3Pixel[pixelBufferSize]);
        } catch (const std::bad_alloc&) {
            report(true, "Cannot allocate the pixel buffer: the measurement goes on without online processing.");
            processOnline = false;
        }
    }
    if (processOnline)
        pool.createThreads(clusterThreadCount);
    const bool calibrate = tpx3->hasCalibration();
    for (ClusterThread* t : pool.threads)
        t->calibrate = calibrate;

    // Moves the batch's time and count into the totals and zeroes them, so the collect after the
    // loop cannot add the same batch twice.
    const auto collect = [&] {
        processingTime = processingTime.load() + pool.batchTime;
        processedPixelCount += pool.processed.load();
        pool.batchTime = 0;
        pool.processed = 0;
    };
    const auto abortAll = [&] {
        logDbg("[CTP] Abort all threads");
        pool.abortThreads();
    };

    while (measTime == 0 || seconds < measTime) {
        logDbg("############### Start Acquisition  ################");
        const int rc = device->doAdvancedAcquisition(1, 1.0, ZV_ACQTYPE_DATADRIVEN, 0, ZV_FTYPE_AUTODETECT, 0, "");
        if (rc < 0) {
            if (!abortRequested.load())
                report(true, str::format("Acquisition failed: (rc=%d, %s)", rc, deviceError(device).c_str()));
            // Raised for a failure too, so that the code after the loop aborts the cluster threads
            // instead of letting them finish.
            abortRequested = true;
            break;
        }
        logDbg("############### Acquisition rc=%d ################", rc);
        seconds += 1;
        measurementTime = seconds;
        progress(false, percent());
        if (abortRequested.load())
            break;
        // This reference is held to the end of the pass, so every break below has to release it
        // first.
        zv::ITpx3Pixels* events = tpx3->lastAcqPixelsRefInc();
        if (events && !outputFile.empty() && events->pixelCount() > 0)
            events->save(outputFile.c_str(), ZV_FTYPE_AUTODETECT, 1);
        if (processOnline) {
            logDbg("############### Waiting for all processing thread finish... ################");
            logDbg("[CTP] Wait for thread finish %llu (entry)", (unsigned long long)pool.startedThreads);
            // The workers of the previous second still read the buffer; it may be refilled only
            // after they are done. A stop cuts this wait short, and the loop is then left without
            // touching the buffer.
            pool.waitFinished([&] { return abortRequested.load(); });
            logDbg("[CTP] Wait for thread finish (return)");
            collect();
            if (abortRequested.load()) {
                if (events)
                    events->decRefCount();
                break;
            }
            uint64_t n = events ? events->pixelCount() : 0;
            // Counted before the cut to the buffer size, so dropped events are in
            // measuredPixelCount but not in processedPixelCount.
            measuredPixelCount += n;
            if (n > pixelBufferSize) {
                report(true, str::format("Too many events in one second: %llu of %llu dropped.",
                                         (unsigned long long)(n - pixelBufferSize), (unsigned long long)n));
                n = pixelBufferSize;
            }
            if (n > 0 && events->pixels(buffer.get(), n) == 0) {
                // Done before the workers start, while the buffer is still untouched by them. The
                // mask acts on the following acquisitions; events of noisy pixels already in the
                // buffer are still clustered.
                if (mask)
                    maskNoisePixels(tpx3, buffer.get(), n, noiseFactor);
                // There is one part per worker at most, given a pool with at least one worker. The
                // parts lie one behind the other in the buffer, so no two workers share a pixel.
                const std::vector<uint64_t> parts = splitBatch(n, pool.threads.size());
                uint64_t from = 0;
                for (size_t i = 0; i < parts.size(); ++i) {
                    ClusterThread* t = pool.threads[i];
                    // Must be lowered before startThreads(); a worker left at true would make the
                    // next wait return while it is still reading.
                    t->finished = false;
                    t->pixelData = buffer.get() + from;
                    t->pixelCount = parts[i];
                    from += parts[i];
                    logDbg("[CTP] Set thread data thread: %d, pixelCount: %lu", int(i), (unsigned long)parts[i]);
                }
                pool.startThreads(parts.size());
                if (abortRequested.load()) {
                    abortAll();
                    if (events)
                        events->decRefCount();
                    break;
                }
            }
        } else if (events) {
            // Without online processing the events are only counted, and saved if a file was
            // named.
            measuredPixelCount += events->pixelCount();
        }
        progress(false, percent());
        if (events)
            events->decRefCount();
    }
    logDbg("Acq loop finished.");
    if (processOnline) {
        logDbg("############### Waiting for all processing thread finish... ################");
        // After a normal end the last batch is clustered to its end; only a stop or a failure cuts
        // it short.
        if (abortRequested.load())
            abortAll();
        logDbg("[CTP] Wait for thread finish %llu (entry)", (unsigned long long)pool.startedThreads);
        // Waits without a stop condition, also after an abort, because clear() deletes the workers
        // and the buffer is freed further down.
        pool.waitFinished();
        logDbg("[CTP] Wait for thread finish (return)");
        collect();
        pool.clear();
        const double t = processingTime.load();
        logDbg("Processed pixCount=%u PPS: %f. Threads deleted.", unsigned(processedPixelCount.load()),
               t > 0 ? double(processedPixelCount.load()) / t : 0.0);
    }
    revertOriginalReadoutParams();
    tpx3->setOperationMode(keptMode);
    if (keptCfg)
        device->setPixCfg(keptCfg);
    buffer.reset();
    if (keptCfg)
        keptCfg->destroy();
    logDbg("Acquisition finished.");
    // Comes last: it lowers running, and by then the device has its readout parameters, mode and
    // pixel configuration back.
    onMeasFinished();
}

double Acquisition::getHitRate(zv::IDevTpx3* tpx3, double time) { return zvproc::tpx3HitRate(tpx3, time); }

// For Timepix3 this measures the hit rate on the calling thread, which waits for it; other types,
// or no device, are answered with true at once.
bool Acquisition::isMeasurementPossible()
{
    if (!device || device->deviceType() != ZV_DEVTYPE_TPX3)
        return true;
    return measurementPossibleAt(getHitRate(static_cast<zv::IDevTpx3*>(device), 0.2));
}

} // namespace ModHuescan
