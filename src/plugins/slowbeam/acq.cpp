// The neutron-imaging window: the Timepix3 measurement loop with its clustering workers and
// noisy-pixel masking, the cluster image, and the frame path of Medipix2/Timepix devices.
#include "mainwindow.h"

#include <QLoggingCategory>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "engineshared.h"
#include "huescan.h"
#include "imagingshared.h"
#include "qtutils.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace PluginSlowbeam {

using zvproc::nowSeconds;

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A backward jump of the time of arrival beyond this (ns) starts a new stream.
constexpr double kBackwardJump = 500000.0;
// The clusterer takes its input in lists of at most this many events.
constexpr size_t kHandOver = 1000001;
constexpr uint64_t kMinClusterSize = 10;

QString since(double start) { return QString::number(nowSeconds() - start, 'f', 3); }

// The loop's trace (several lines a second of measurement) is for whoever debugs the plug-in:
// off unless the rules enable it (QT_LOGGING_RULES="zarvo.slowbeam.debug=true"), and then
// written to the core log under the plug-in's name, never to the program's output.
Q_LOGGING_CATEGORY(lcTrace, "zarvo.slowbeam", QtInfoMsg)

} // namespace

bool MainWindow::traceOn() { return lcTrace().isDebugEnabled(); }

void MainWindow::trace(const QString& text) const
{
    if (!traceOn() || !mCore)
        return;
    mCore->logMsg("slowbeam", ZV_LOGFLG_NO_CALLBACKS, "DBG %s", text.toUtf8().constData());
}

// ---- workers -------------------------------------------------------------------------------

ClusterThreadSB::ClusterThreadSB(zv::IDevTpx3* device, MainWindow* window, int index, uint32_t width,
                                 uint32_t height)
    : device(device)
    , window(window)
    , clusterer(new t3cl::Tpx3Clusterer(width, height))
    , index(index)
{
    setAutoDelete(false);
    zvproc::useWorkerPools(*clusterer);
}

ClusterThreadSB::~ClusterThreadSB() { delete clusterer; }

void ClusterThreadSB::run()
{
    zvproc::takeWorkerShare(*this);
    window->trace(QStringLiteral("Started: %1 Pixel Count: %2").arg(index).arg(count));
    window->analyzeTpx3Pixels(clusterer, pixels, count, true);
    // The bookkeeping comes before the flag: the next batch never starts while a worker of
    // this one is still counting.
    window->onThreadFinished(index);
    window->trace(QStringLiteral("Finished: %1").arg(index));
    finished.store(true, std::memory_order_release);
}

std::vector<uint64_t> MainWindow::batchShares(uint64_t n, uint64_t k) { return ModHuescan::splitBatch(n, k); }

void MainWindow::onThreadFinished(int)
{
    SyncHold hold(mStatSync);
    if (--mRunningThreads <= 0) {
        mRunningThreads = 0;
        mProcSeconds = mProcSeconds + (nowSeconds() - mBatchStart);
    }
}

int MainWindow::maskNoisePixels(zv::IDevTpx3* device, const zv::_Tpx3Pixel* pixels, uint64_t count, uint64_t factor)
{
    if (!device)
        return -1;
    const std::vector<uint32_t> noisy = ModHuescan::noisyPixels(pixels, pixels ? count : 0, device->pixelCount(), factor);
    // A second without a noisy pixel leaves the device's configuration alone.
    if (noisy.empty())
        return 0;
    return zvproc::maskPixels(device, noisy);
}

// ---- clustering ----------------------------------------------------------------------------

int MainWindow::analyzeTpx3Pixels(t3cl::Tpx3Clusterer* clusterer, zv::_Tpx3Pixel* pixels, uint64_t count,
                                  bool finish)
{
    if (!clusterer)
        return 0;
    if (!pixels)
        count = 0;
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    if (tpx3 && count && tpx3->hasCalibration())
        tpx3->calibratePixels(pixels, count, false);

    // The input list, kept per thread from one share to the next.
    thread_local std::vector<zv::_Tpx3Pixel> input;
    input.clear();
    input.reserve(size_t(std::min<uint64_t>(count, kHandOver)));
    uint64_t lastHandOver = 0;
    double previous = 0;
    bool aborted = false;
    const auto report = [&](bool withTime) {
        if (!traceOn())
            return;
        QString line = since(mStartTime) + separeGroups(QString::number(mPixelCount.load()), ' ') + " Processed: " +
                       separeGroups(QString::number(mProcessedCount.load()), ' ');
        if (withTime)
            line += " Time: " + since(mStartTime);
        trace(line);
    };
    const auto handOver = [&](bool last, uint64_t position) {
        if (!input.empty())
            clusterer->addZarvoPixelsArrayAndProcess(input.data(), input.size(), last);
        else if (last)
            clusterer->processRemainingPixels();
        input.clear();
        analyzeClusterProps(clusterer->finishedClusters);
        analyzeClusters(clusterer->finishedClusters);
        mProcessedCount += position - lastHandOver;
        lastHandOver = position;
        report(false);
    };

    for (uint64_t j = 0; j < count; ++j) {
        const zv::_Tpx3Pixel& event = pixels[j];
        const double t = event.toa;
        if (previous > 0 && previous > t + kBackwardJump) {
            // The stream started again: everything before the jump is complete.
            handOver(true, j);
        } else {
            input.push_back(event);
            if (input.size() >= kHandOver)
                handOver(false, j + 1);
        }
        previous = t;
        if (mAbort) {
            aborted = true;
            break;
        }
    }
    if (aborted) {
        // A stop drops what was not handed over; the clusters begun are still closed.
        input.clear();
        clusterer->processRemainingPixels();
    } else if (!input.empty()) {
        clusterer->addZarvoPixelsArrayAndProcess(input.data(), input.size(), finish);
        input.clear();
    } else {
        clusterer->processRemainingPixels();
    }
    analyzeClusterProps(clusterer->finishedClusters);
    analyzeClusters(clusterer->finishedClusters);
    mProcessedCount += count - lastHandOver;
    report(true);
    return 0;
}

void MainWindow::analyzeClusterProps(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    for (t3cl::Cluster* c = clusters.first; c; c = c->next)
        analyzeClusterProps(*c);
}

void MainWindow::analyzeClusterProps(t3cl::Cluster& c)
{
    uint64_t size = 0;
    double energy = 0, sx = 0, sy = 0;
    for (const t3cl::Tpx3Pixel* p = c.first; p; p = p->next) {
        const float e = p->value;
        sx += double(float(p->x) * e);
        sy += double(float(p->y) * e);
        energy += double(e);
        ++size;
    }
    c.size = size;
    c.volume = energy;
    // No energy, no weighted centre: the image passes such a cluster over.
    c.volCentroidX = energy != 0 ? sx / energy : std::nan("");
    c.volCentroidY = energy != 0 ? sy / energy : std::nan("");
}

void MainWindow::analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    // The bins are found outside the image lock, which the workers then hold only for the
    // increments: with many workers the lock is the part that does not run in parallel.
    uint64_t w = 0, h = 0, size = 0;
    double scale = 0;
    {
        SyncHold hold(mImageSync);
        w = uint64_t(double(mWidth) * mScale);
        h = uint64_t(double(mHeight) * mScale);
        scale = mScale;
        size = mImage.data ? mImage.size : 0;
    }
    thread_local std::vector<uint64_t> bins;
    bins.clear();
    if (w * h <= size) {
        for (const t3cl::Cluster* c = clusters.first; c; c = c->next) {
            if (!(c->volume > 0) || c->size < kMinClusterSize)
                continue;
            const double fx = std::floor(c->volCentroidX * scale + 0.5);
            const double fy = std::floor(c->volCentroidY * scale + 0.5);
            if (!(fx >= 0 && fx < double(w)) || !(fy >= 0 && fy < double(h)))
                continue;
            bins.push_back(uint64_t(fy) * w + uint64_t(fx));
        }
    }
    clusters.clear(true);
    if (bins.empty())
        return;
    SyncHold hold(mImageSync);
    // The image cannot change size while clusters are added; a bin beyond it is not counted.
    unsigned int* image = mImage.data;
    const uint64_t n = image ? mImage.size : 0;
    for (uint64_t bin : bins)
        if (bin < n)
            ++image[bin];
}

// ---- Timepix3 measurement ------------------------------------------------------------------

int MainWindow::tpx3PixelAcq(double measTime, bool processData, bool maskNoisy)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    if (!tpx3 || !mpx) {
        emit sigStatusText(QString());
        emit sigMeasFinished();
        return -1;
    }
    mStartTime = nowSeconds();
    mPixelCount = 0;
    mProcessedCount = 0;
    mAcqSeconds = 0;
    mProcSeconds = 0;
    trace(since(mStartTime) + QStringLiteral(" Tpx3PixAcq"));

    zvproc::Tpx3MeasurementState kept = zvproc::beginTpx3Measurement(tpx3, processData);
    emit sigStatusText(QStringLiteral("Measuring..."));

    QThreadPool pool;
    if (mWorkerCount > 0)
        pool.setMaxThreadCount(mWorkerCount);
    std::vector<std::unique_ptr<ClusterThreadSB>> workers;
    // Raw storage: only the pages a second fills are ever touched.
    struct FreeBuffer {
        void operator()(zv::_Tpx3Pixel* p) const { std::free(p); }
    };
    std::unique_ptr<zv::_Tpx3Pixel, FreeBuffer> buffer;
    const uint64_t capacity = std::max<uint64_t>(1, mPixelBufferCapacity);
    QString failure;
    if (processData) {
        // A capacity whose byte count does not fit a size_t is a failed allocation too.
        if (capacity <= SIZE_MAX / sizeof(zv::_Tpx3Pixel))
            buffer.reset(static_cast<zv::_Tpx3Pixel*>(std::malloc(size_t(capacity) * sizeof(zv::_Tpx3Pixel))));
        if (!buffer)
            failure = QStringLiteral("Cannot allocate the pixel buffer of %1 events").arg(capacity);
        else
            for (int i = 0; i < std::max(1, pool.maxThreadCount()); ++i)
                // The device's whole matrix, so that every chip of a multi-chip device is
                // clustered (events carry row x device width + column).
                workers.emplace_back(new ClusterThreadSB(tpx3, this, i, mWidth, mHeight));
    }

    double counter = 0;
    const auto percent = [&] { return int(counter * 100 / measTime); };
    while (failure.isEmpty() && (measTime < 1e-6 || measTime > counter)) {
        trace(since(mStartTime) + QStringLiteral(" Measuring  "));
        const int rc = mpx->doAdvancedAcquisition(1, 1.0, ZV_ACQTYPE_DATADRIVEN, 0, ZV_FTYPE_AUTODETECT, 0, "");
        trace(since(mStartTime) + QStringLiteral(" Measured  "));
        if (rc < 0 && rc != ZV_ERR_ABORTED && !mAbort) {
            // A device that fails (one that is being unplugged, for instance) would fail every
            // second again: the measurement ends with the device's reason.
            failure = QStringLiteral("Measurement failed: %1 (%2)").arg(QString::fromStdString(mpx->lastError())).arg(rc);
            break;
        }
        mAcqSeconds = mAcqSeconds + 1;
        counter += 1;
        const int progress = percent();
        emit sigProgress(progress);
        // An abort that did not come from here (the device's removal) ends it too.
        if (mAbort || rc == ZV_ERR_ABORTED) {
            trace(since(mStartTime) + QStringLiteral(" Aborting 3"));
            break;
        }
        zv::ITpx3Pixels* events = tpx3->lastAcqPixelsRefInc();
        bool stop = false;
        if (events && processData) {
            trace(since(mStartTime) + QStringLiteral(" Waiting for thread to finish, to start them"));
            do {
                sleepMs(10);
                if (mAbort) {
                    zvproc::abortWorkers(workers);
                    stop = true;
                    break;
                }
            } while (zvproc::anyWorkerBusy(workers));
            if (stop) {
                trace(since(mStartTime) + QStringLiteral(" Aborting 2"));
            } else {
                uint64_t n = std::min<uint64_t>(events->pixelCount(), capacity);
                mPixelCount += n;
                if (n && events->pixels(buffer.get(), n) != 0)
                    n = 0;
                if (n && maskNoisy)
                    maskNoisePixels(tpx3, buffer.get(), n, uint64_t(int64_t(mMaskNoisyFactor)));
                const std::vector<uint64_t> shares = n ? batchShares(n, workers.size()) : std::vector<uint64_t>();
                if (!shares.empty()) {
                    trace(since(mStartTime) + QStringLiteral(" Starting threads..."));
                    {
                        SyncHold hold(mStatSync);
                        mBatchStart = nowSeconds();
                        mRunningThreads = int(shares.size());
                    }
                    zvproc::startWorkerShares(pool, workers, buffer.get(), shares);
                }
                if (mAbort) {
                    zvproc::abortWorkers(workers);
                    stop = true;
                    trace(since(mStartTime) + QStringLiteral(" Aborting 3"));
                }
            }
        } else if (events) {
            mPixelCount += events->pixelCount();
        }
        if (!stop)
            emit sigProgress(progress);
        if (events)
            events->decRefCount();
        if (stop)
            break;
    }
    trace(since(mStartTime) + QStringLiteral(" Finished Meas"));
    if (!workers.empty()) {
        trace(since(mStartTime) + QStringLiteral(" Waiting for threads to finish (end)."));
        while (zvproc::anyWorkerBusy(workers)) {
            if (mAbort)
                zvproc::abortWorkers(workers);
            sleepMs(10);
        }
        trace(since(mStartTime) + QStringLiteral(" Clearing"));
        pool.waitForDone();
        workers.clear();
    }
    zvproc::endTpx3Measurement(tpx3, kept);
    // The measurement calibrated the events itself; the device gets its own use back.
    if (tpx3->hasCalibration())
        tpx3->useCalibration(mDevUsedCalibration);
    buffer.reset();
    trace(since(mStartTime) + QStringLiteral(" Finished all"));
    emit sigProgress(percent());
    emit sigStatusText(failure);
    trace(since(mStartTime) + QStringLiteral(" Tpx3PixAcq End"));
    emit sigMeasFinished();
    return failure.isEmpty() ? 0 : -1;
}

// ---- frame devices -------------------------------------------------------------------------

void MainWindow::onAcqFinishWrapper(long value, long user)
{
    if (user)
        reinterpret_cast<MainWindow*>(user)->onAcqFinish(value);
}

void MainWindow::onAcqFinish(long)
{
    if (!mMeasuring || mIsTpx3)
        return;
    auto* mpx = dynamic_cast<zv::IDevMpx*>(mDev);
    if (!mpx)
        return;
    SyncHold hold(mImageSync);
    // A removal sets its flag before it waits for this lock.
    if (!mMeasuring || mDeviceGone)
        return;
    zv::IMpxFrame* frame = mpx->lastAcqFrameRefInc();
    if (!frame)
        return;
    if (frame->width() == mpx->width() && frame->height() == mpx->height()) {
        analyzeFrame(frame);
        const double elapsed = nowSeconds() - mStartTime;
        const double total = mAcqSeconds;
        emit sigProgress(int(100 * elapsed / total));
        if (total > 0 && elapsed >= total) {
            emit sigProgress(100);
            emit sigStopContinuousAcq();
        }
    }
    frame->decRefCount();
}

void MainWindow::analyzeFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    SyncHold hold(mImageSync);
    mClusterFinder->clear();
    // The finder walks the frame's own matrix; clusters beyond the image are passed over.
    const uint32_t fw = frame->width(), fh = frame->height();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        mClusterFinder = &mFinderI16;
        mFinderI16.searchFrame(frame->dataI16(0), fw, fh);
        break;
    case ZV_FRAMETYPE_U32:
        mClusterFinder = &mFinderU32;
        mFinderU32.searchFrame(frame->dataU32(0), fw, fh);
        break;
    case ZV_FRAMETYPE_DOUBLE:
        mClusterFinder = &mFinderF64;
        mFinderF64.searchFrame(frame->dataDouble(0), fw, fh);
        break;
    default:
        return;
    }
    const double w = std::floor(double(mWidth) * mScale), h = std::floor(double(mHeight) * mScale);
    unsigned int* image = mImage.data;
    if (!image || uint64_t(w) * uint64_t(h) > mImage.size)
        return;
    for (const Cluster* c : mClusterFinder->clusterList()) {
        // Signed frames with negative values give centroids off the matrix or none at all.
        const double fx = std::floor(c->centroidX * mScale + 0.5);
        const double fy = std::floor(c->centroidY * mScale + 0.5);
        if (!std::isfinite(fx) || !std::isfinite(fy) || fx < 0 || fy < 0 || fx >= w || fy >= h)
            continue;
        ++image[uint64_t(fy * w + fx)];
    }
}

} // namespace PluginSlowbeam
