// The spectral-imaging window: the Timepix3 measurement loop with its cluster threads, the
// noisy-pixel masking, the hit-rate test and the frame handler of frame devices.
#include "viewhuescan.h"

#include <QDebug>
#include <QThread>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "engineshared.h"
#include "huescan.h"
#include "imagingshared.h"
#include "qtutils.h"
#include "tpx3clogfile.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zverrors.h"

namespace PluginAssaykit {

using zvproc::nowSeconds;

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr uint32_t kAcqModeNormal = 0;
// Pixel-file saves leave out the readout's dummy events.
constexpr uint32_t kPixSaveFilterDummy = 1;

// A backward jump of the time of arrival beyond this (ns) starts a new stream.
constexpr double kBackwardJump = 500000.0;

QString elapsedText(double start) { return QString::number(nowSeconds() - start, 'f', 3); }

} // namespace

// ---- cluster threads ---------------------------------------------------------------------

ClusterThread::ClusterThread(zv::IDevTpx3* device, ViewHuescan* view, int index)
    : device(device)
    , view(view)
    , clusterer(new t3cl::Tpx3Clusterer(256, 256))
    , index(index)
{
    // The Run object keeps the thread objects in its list and starts them again for each part of
    // the events, so the pool must not delete them when run() returns.
    setAutoDelete(false);
    zvproc::useWorkerPools(*clusterer);
    const uint32_t w = device ? device->width() : 256;
    const uint32_t h = device ? device->height() : 256;
    // A zero side or one above 65536 is not passed on. The clusterer then keeps the 256 x 256
    // layout it was constructed with.
    if (w && h && w <= 65536 && h <= 65536)
        clusterer->reinit(w, h);
}

ClusterThread::~ClusterThread() { delete clusterer; }

void ClusterThread::run()
{
    zvproc::takeWorkerShare(*this);
    qDebug().noquote() << "Started: " << index << " Pixel Count: " << count;
    view->analyzeTpx3Pixels(clusterer, pixels, count, true);
    qDebug().noquote() << "Finished: " << index;
    // The view is told before finished is set, because this object may no longer be touched
    // afterwards.
    view->onThreadFinished(index);
    // The last access to the object: the measurement worker may reuse or delete it now.
    finished = true;
}

std::vector<uint64_t> ViewHuescan::threadShares(uint64_t n, uint64_t k)
{
    return ModHuescan::splitBatch(n, k);
}

// Counts down the threads that clusterEvents() announced. The last one adds the wall time since
// mProcStart to mProcTime, so threads working side by side count once: four threads busy for the
// same 0.5 s add 0.5 s, not 2 s.
void ViewHuescan::onThreadFinished(int)
{
    SyncHold hold(mThreadSync);
    if (--mRunningThreads <= 0) {
        mRunningThreads = 0;
        mProcTime += nowSeconds() - mProcStart;
    }
}

// Sends the clusters finished so far to the log, if the output is a .clog file, and then to the
// analysis. The cluster threads call this concurrently, each with its own clusterer.
void ViewHuescan::flushClusters(t3cl::Tpx3Clusterer* clusterer)
{
    t3cl::DoubleLinkedList<t3cl::Cluster>& clusters = clusterer->finishedClusters;
    if (clusters.first && mOutputFile.endsWith(QStringLiteral(".clog"))) {
        // The cluster threads share one log and its frame counter.
        SyncHold hold(mDataSync);
        // The shared counter is copied into a size_t for the call and stored back afterwards. Both
        // steps need the lock held, or two threads would start from the same frame number.
        size_t frame = size_t(mClogFrameIndex);
        Tpx3ClstClogFile::saveClustersToFile(mOutputFile.toUtf8().constData(), clusters, frame, mClogTime,
                                             mFrameToaDiff / 1e9, mFrameToaDiff, false);
        mClogFrameIndex = frame;
    }
    analyzeClusterProps(clusters);
    analyzeClusters(clusters);
}

// Calibrates one slice of events, maps it to the assembled image and clusters it batch by batch.
// With finish set, the clusters still open at the end of the slice are closed too. A stop request
// ends the work early, and the return value is 0 in every case.
int ViewHuescan::analyzeTpx3Pixels(t3cl::Tpx3Clusterer* clusterer, zv::_Tpx3Pixel* pixels, unsigned long count,
                                   bool finish)
{
    if (!clusterer)
        return 0;
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    // The calibration works in place on the caller's buffer. It has to come before the loop below,
    // while the events still carry the device's own pixel indexes.
    if (tpx3 && pixels && count && tpx3->hasCalibration())
        tpx3->calibratePixels(pixels, count, false);

    // The clusterer takes its input as compact records: the pending batch is kept as such,
    // with the indexes of the assembled image. Each thread keeps its batch storage from one
    // slice to the next, so a second does not fault in fresh pages.
    const uint64_t batch = mTpx3BatchSize ? mTpx3BatchSize : 1;
    thread_local std::vector<zv::_Tpx3Pixel> storage;
    std::vector<zv::_Tpx3Pixel>& pending = storage;
    pending.clear();
    // A batch is flushed by the event after the one that fills it, hence the extra place. With a
    // batch of 1000, b reaches 1000 after 1000 events and the next one is stored and triggers the
    // flush, so 1001 are handed over.
    pending.reserve(size_t(std::min<uint64_t>(count, batch + 1)));
    const uint64_t mapSize = mLayoutIndexMap.size();
    const unsigned int* map = mLayoutIndexMap.data();
    uint64_t b = 0, lastFlush = 0;
    double previous = 0;
    bool aborted = false;

    const auto report = [&] {
        qDebug().noquote() << elapsedText(mStartTime) << separeGroups(QString::number(mMeasuredPixels.load()), ' ')
                           << " Processed: " << separeGroups(QString::number(mProcessedPixels.load()), ' ');
    };
    // When last is set and nothing is pending, the clusterer must still be told to close what it
    // holds from earlier batches.
    const auto hand = [&](bool last) {
        if (!pending.empty())
            clusterer->addZarvoPixelsArrayAndProcess(pending.data(), pending.size(), last);
        else if (last)
            clusterer->processRemainingPixels();
        pending.clear();
    };
    // The argument j is the number of events of the slice dealt with so far. Adding j - lastFlush
    // also counts events skipped for their index, so an uninterrupted slice adds exactly count to
    // mProcessedPixels.
    const auto flush = [&](bool last, uint64_t j) {
        if (mAbort) {
            aborted = true;
            return;
        }
        hand(last);
        flushClusters(clusterer);
        mProcessedPixels += j - lastFlush;
        lastFlush = j;
        b = 0;
        report();
    };

    for (uint64_t j = 0; pixels && j < count; ++j) {
        const zv::_Tpx3Pixel& event = pixels[j];
        // An index beyond the device's matrix cannot be placed in the assembled image.
        if (event.index >= mapSize)
            continue;
        const double time = event.toa;
        // The first event cannot be a jump, since previous is still 0. After 2,000,000 ns, an
        // event at 1,600,000 ns is ordinary disorder, while one at 1,400,000 ns is a jump, being
        // more than 500,000 ns back.
        const bool jump = previous > 0 && previous > time + kBackwardJump;
        const zv::_Tpx3Pixel pixel{time, event.tot, map[event.index]};
        if (!jump) {
            pending.push_back(pixel);
            if (b < batch) {
                ++b;
                // The stop flag is read for each event, so a large batch does not delay the
                // reaction to a stop.
                if (mAbort) {
                    aborted = true;
                    break;
                }
            } else {
                flush(false, j + 1);
            }
        } else {
            // The stream started again: everything before the jump is complete.
            flush(true, j);
            // The event after the jump opens the next batch, so b starts at 1. It was left out of
            // the flush above, which is why that got j and not j + 1.
            pending.push_back(pixel);
            b = 1;
        }
        previous = time;
        if (aborted)
            break;
    }

    if (aborted || mAbort) {
        // A stop drops what was not handed over; the clusters begun are still finished.
        pending.clear();
        clusterer->processRemainingPixels();
        flushClusters(clusterer);
    } else {
        // The rest of the slice is usually smaller than a batch. Only here does finish decide
        // whether open clusters are closed.
        hand(finish);
        flushClusters(clusterer);
        mProcessedPixels += count - lastFlush;
    }
    qDebug().noquote() << separeGroups(QString::number(mMeasuredPixels.load()), ' ') << " Processed: "
                       << separeGroups(QString::number(mProcessedPixels.load()), ' ') << " Time: "
                       << elapsedText(mStartTime);
    return 0;
}

// ---- noisy pixels and hit rate -------------------------------------------------------------

int ViewHuescan::maskNoisePixels(zv::IDevTpx3* device, const zv::_Tpx3Pixel* pixels, unsigned long count,
                                 unsigned long factor)
{
    // Finds the noisy pixels of a batch and masks them on the device. The events are only read, so
    // those of a noisy pixel already in the batch are still clustered.
    if (!device)
        return -1;
    const std::vector<uint32_t> noisy =
        ModHuescan::noisyPixels(pixels, pixels ? count : 0, device->pixelCount(), factor);
    return zvproc::maskPixels(device, noisy);
}

double ViewHuescan::getHitRate(zv::IDevTpx3* device, double frameTime)
{
    return zvproc::tpx3HitRate(device, frameTime);
}

// ---- the measurement loop ------------------------------------------------------------------

void ViewHuescan::createClusterThreads(Tpx3Run& run, zv::IDevTpx3* device)
{
    // A configured count above zero wins; otherwise the pool's own maximum is used, but at least
    // one. The pool limit is set to the same number, so that every thread object can run at once.
    const int n = mClusterThreadCount > 0 ? mClusterThreadCount : std::max(1, run.pool.maxThreadCount());
    run.pool.setMaxThreadCount(n);
    for (int i = 0; i < n; ++i)
        run.threads.emplace_back(new ClusterThread(device, this, i));
}

// Polls every 10 ms until no worker is busy. An abortable wait gives up on a stop request and
// returns false, possibly with workers still running. The other kind passes the stop on to the
// workers but stays until they end, which the caller needs before it frees their buffer.
bool ViewHuescan::waitClusterThreads(Tpx3Run& run, bool abortable)
{
    while (zvproc::anyWorkerBusy(run.threads)) {
        if (mAbort) {
            zvproc::abortWorkers(run.threads);
            if (abortable)
                return false;
        }
        sleepMs(10);
    }
    return !(abortable && mAbort);
}

// Gives the events of one acquisition to the cluster threads in parts of at most
// mPixelBufferLimit, taken from src or, if that is null, from events. Returns false only on a
// stop; a failed read or allocation gives up the remaining events and lets the measurement go on.
// The threads may still be working on the last part when this returns.
bool ViewHuescan::clusterEvents(Tpx3Run& run, zv::IDevTpx3* device, const zv::_Tpx3Pixel* src,
                                zv::ITpx3Pixels* events, uint64_t n, bool maskNoisy)
{
    if (n == 0 || run.threads.empty() || (!src && !events))
        return !mAbort;
    // At least one event per part, or the loop below would never advance.
    const uint64_t limit = std::max<uint64_t>(1, mPixelBufferLimit);
    std::unique_ptr<zv::_Tpx3Pixel[]> staging;
    if (!src && n > limit) {
        // The events can only be taken all at once; the threads get them part by part.
        try {
            staging.reset(new zv::_Tpx3Pixel[n]);
        } catch (const std::bad_alloc&) {
            emit sigStatusText(QStringLiteral("Too many events in one second: %1 of %2 dropped")
                                   .arg(n - limit)
                                   .arg(n));
            // Without staging, the events are read straight into the run's buffer, which works for
            // a single part only. So n is cut to one part.
            n = limit;
        }
        if (staging) {
            if (events->pixels(staging.get(), n) != 0)
                return !mAbort;
            src = staging.get();
        }
    }
    for (uint64_t done = 0; done < n;) {
        // With a limit of 1,000,000, 2,500,000 events go out as two parts of 1,000,000 and one of
        // 500,000.
        const uint64_t part = std::min(limit, n - done);
        qDebug().noquote() << elapsedText(mStartTime) << " Waiting for thread to finish, to start them";
        // The workers' shares lie in run.buffer, so the previous part must be finished before the
        // buffer is replaced or overwritten.
        if (!waitClusterThreads(run, true)) {
            qDebug().noquote() << elapsedText(mStartTime) << " Aborting 2";
            return false;
        }
        if (run.capacity < part) {
            // The old buffer goes first, so both never exist together, and a capacity of 0 stays
            // true if the allocation fails.
            run.buffer.reset();
            run.capacity = 0;
            try {
                run.buffer.reset(new zv::_Tpx3Pixel[part]);
                run.capacity = part;
            } catch (const std::bad_alloc&) {
                emit sigStatusText(QStringLiteral("Cannot allocate the pixel buffer for %1 events").arg(part));
                return !mAbort;
            }
        }
        if (src)
            std::memcpy(static_cast<void*>(run.buffer.get()), src + done, part * sizeof(zv::_Tpx3Pixel));
        else if (events->pixels(run.buffer.get(), part) != 0)
            return !mAbort;
        if (maskNoisy && device)
            maskNoisePixels(device, run.buffer.get(), part, uint64_t(std::max<int64_t>(0, mMaskNoisyFactor)));
        const std::vector<uint64_t> shares = threadShares(part, run.threads.size());
        qDebug().noquote() << elapsedText(mStartTime) << " Starting threads...";
        {
            // The count must be set before the workers start: a quick one could otherwise report
            // its end before the count is there.
            SyncHold hold(mThreadSync);
            mProcStart = nowSeconds();
            mRunningThreads = int32_t(shares.size());
        }
        zvproc::startWorkerShares(run.pool, run.threads, run.buffer.get(), shares);
        done += part;
        if (mAbort) {
            zvproc::abortWorkers(run.threads);
            qDebug().noquote() << elapsedText(mStartTime) << " Aborting 3";
            return false;
        }
    }
    return true;
}

// Measures in one-second acquisitions until measTime is reached, or until stopped if it is 0. With
// online set, each second's events are clustered while the next is measured. Each way out emits
// sigMeasFinished.
void ViewHuescan::tpx3PixelAcq(double measTime, bool online, bool maskNoisy)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    if (!tpx3 || !mpx) {
        emit sigStatusText(QStringLiteral("No Timepix3 device"));
        emit sigMeasFinished();
        return;
    }
    QString pixelFile;
    if (mOutputFile.endsWith(QStringLiteral(".t3r")) || mOutputFile.endsWith(QStringLiteral(".t3pa")) ||
        mOutputFile.endsWith(QStringLiteral(".t3p")))
        pixelFile = mOutputFile;
    const QByteArray pixelPath = pixelFile.toUtf8();
    mStartTime = nowSeconds();
    mMeasuredPixels = 0;
    mProcessedPixels = 0;
    mMeasTime = 0;
    mProcTime = 0;
    qDebug().noquote() << elapsedText(mStartTime) << " Tpx3PixAcq";

    zvproc::Tpx3MeasurementState kept = zvproc::beginTpx3Measurement(tpx3, online);
    emit sigStatusText(QStringLiteral("Measuring..."));

    auto run = std::make_unique<Tpx3Run>();
    if (online)
        createClusterThreads(*run, tpx3);

    double i = 0;
    int failed = 0;
    // Callers check for a measTime of 0 first, as it is the divisor. After 10 of 40 seconds this
    // gives 25.
    const auto percent = [&] { return int(i * 100 / measTime); };
    while (measTime == 0 || i < measTime) {
        qDebug().noquote() << elapsedText(mStartTime) << " Measuring  ";
        const int rc = mpx->doAdvancedAcquisition(1, 1.0, ZV_ACQTYPE_DATADRIVEN, kAcqModeNormal,
                                                  ZV_FTYPE_AUTODETECT, 0, "");
        qDebug().noquote() << elapsedText(mStartTime) << " Measured  ";
        // A stop can make the acquisition return an error too, so an error counts as a failure
        // only when no stop was requested.
        if (rc < 0 && rc != ZV_ERR_ABORTED && !mAbort) {
            failed = rc;
            break;
        }
        mMeasTime = mMeasTime + 1;
        i += 1;
        if (measTime != 0)
            emit sigProgress(percent());
        if (mAbort || rc == ZV_ERR_ABORTED) {
            qDebug().noquote() << elapsedText(mStartTime) << " Aborting 3";
            break;
        }
        zv::ITpx3Pixels* events = tpx3->lastAcqPixelsRefInc();
        // A stop is only noted here, because the reference to the events must be given back before
        // the loop is left.
        bool stop = false;
        if (events) {
            if (!pixelFile.isEmpty())
                events->save(pixelPath.constData(), ZV_FTYPE_AUTODETECT, kPixSaveFilterDummy);
            const uint64_t n = events->pixelCount();
            mMeasuredPixels += n;
            if (online)
                stop = !clusterEvents(*run, tpx3, nullptr, events, n, maskNoisy);
        }
        if (!stop && measTime != 0)
            emit sigProgress(percent());
        if (events)
            events->decRefCount();
        if (stop)
            break;
    }
    qDebug().noquote() << elapsedText(mStartTime) << " Finished Meas";
    if (online) {
        qDebug().noquote() << elapsedText(mStartTime) << " Waiting for threads to finish (end).";
        // This also runs after a stop or a failure, since workers may still be reading the run's
        // buffer.
        waitClusterThreads(*run, false);
        qDebug().noquote() << elapsedText(mStartTime) << " Clearing";
        // A worker sets finished while still inside run(). The pool has to be done with it before
        // the objects are deleted.
        run->pool.waitForDone();
        run->threads.clear();
    }
    zvproc::endTpx3Measurement(tpx3, kept);
    run.reset();
    qDebug().noquote() << elapsedText(mStartTime) << " Finished all";
    if (measTime != 0 && !failed)
        emit sigProgress(percent());
    emit sigStatusText(failed ? QStringLiteral("Acquisition failed (%1)").arg(failed) : QString());
    qDebug().noquote() << elapsedText(mStartTime) << " Tpx3PixAcq End";
    emit sigMeasFinished();
}

// ---- frame devices -------------------------------------------------------------------------

void ViewHuescan::onAcqFinishWrapper(long value, long user)
{
    if (user)
        reinterpret_cast<ViewHuescan*>(user)->onAcqFinish(value);
}

void ViewHuescan::onAcqMeasFinishedWrapper(long value, long user)
{
    if (user)
        reinterpret_cast<ViewHuescan*>(user)->onAcqMeasFinished(value);
}

// Reports a failed acquisition of a frame device. A Timepix3 run is left out because its own loop
// reports errors, and a stop by the user is not a failure.
void ViewHuescan::onAcqMeasFinished(long value)
{
    if (!mRunning || mIsTpx3 || mAbort || value >= 0 || value == ZV_ERR_ABORTED)
        return;
    emit sigStatusText(QStringLiteral("Acquisition failed (%1)").arg(value));
    emit sigMeasFinished();
}

void ViewHuescan::onAcqFinish(long)
{
    if (!mRunning || mIsTpx3)
        return;
    SyncHold hold(mDataSync);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    // The run may have ended while this call waited for the lock, so mRunning is checked again.
    if (!mRunning || !mpx)
        return;
    zv::IMpxFrame* frame = mpx->lastAcqFrameRefInc();
    if (!frame)
        return;
    // Only a frame of the device's present size is analysed; another size is logged and dropped.
    // Both branches lead to the release of the reference below.
    if (frame->width() == mpx->width() && frame->height() == mpx->height()) {
        analyzeFrame(frame);
        const double elapsed = nowSeconds() - mStartTime;
        // Without a measurement time the run lasts until it is stopped: no share to report.
        if (mMeasTime != 0) {
            // Here mMeasTime is the requested duration, not the count of seconds measured as in
            // the Timepix3 loop. After 3 of 12 seconds the progress is 25.
            emit sigProgress(int(100 * elapsed / mMeasTime));
            if (elapsed >= mMeasTime) {
                emit sigProgress(100);
                emit sigStopContinuousAcq();
            }
        }
    } else {
        logError(false, "Meas. frame dimension mismatch (%dx%d != %ux%u)", int(mpx->width()), int(mpx->height()),
                 frame->width(), frame->height());
    }
    frame->decRefCount();
}

} // namespace PluginAssaykit
