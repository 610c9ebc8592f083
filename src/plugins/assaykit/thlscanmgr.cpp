/*
 * Runs a threshold scan on a worker thread and turns the frames it records into images, spectra
 * and deconvolved series. startScan takes a hold on the device and starts runWrapper; run() then
 * sets one threshold after another, acquires a frame at each and appends it to the open-beam or
 * the sample list, and endScan stores the outcome and signals the finish. The position in a list
 * stands for the threshold step, so sample and open beam are matched by index. listLock guards the
 * lists and is recursive because its holders call each other; mEndLock guards the running flag and
 * the failure text.
 */
#include "thlscanmgr.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "devicejobs.h"
#include "loadedfile.h"
#include "fileutils.h"
#include "strutils.h"
#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IZarvo.h"

namespace PluginAssaykit {
namespace ThlScan {

namespace {

// The longest the destructor waits for the worker; after that it only logs a warning. A device
// removal uses its own bound, kRemovalStopMs.
constexpr auto WORKER_END_WAIT = std::chrono::seconds(15);

// Must name the same types as the switch in pixelValue: spectrum() tests with this one first and
// reads with the other.
bool isIntegerType(uint8_t type)
{
    return type == ZV_FRAMETYPE_I16 || type == ZV_FRAMETYPE_U32 || type == ZV_FRAMETYPE_U64;
}

// Pixel p of an integer frame as a double; false outside the frame or for other types.
bool pixelValue(zv::IMpxFrame* frame, int64_t p, double& value)
{
    if (!frame || p < 0 || uint64_t(p) >= frame->size())
        return false;
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: value = double(frame->dataI16()[p]); return true;
    case ZV_FRAMETYPE_U32: value = double(frame->dataU32()[p]); return true;
    // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
    case ZV_FRAMETYPE_U64: value = double(frame->dataU64()[p]); return true;
    default: return false;
    }
}

// Gives callers a frame they may convert, subtract from or divide without changing the one in the
// list; null stays null.
FrameRef duplicate(zv::IMpxFrame* frame) { return FrameRef(frame ? frame->duplicateFrame() : nullptr); }

} // namespace

// Keeps the general device interface and, by device type, the specific one that setting a
// threshold needs. The casts give null when the object lacks that interface, so later code tests
// the pointer as well as the type. With no device, neither the job nor the progress connection is
// set up.
ThlScanMgr::ThlScanMgr(zv::IZarvo* zarvo, zv::IDevMpx* device) : QObject(nullptr), zarvo(zarvo), dev(device)
{
    if (!device)
        return;
    switch (device->deviceType()) {
    case ZV_DEVTYPE_MPX2: devMpx2 = dynamic_cast<zv::IDevMpx2*>(device); break;
    case ZV_DEVTYPE_MPX3: devMpx3 = dynamic_cast<zv::IDevMpx3*>(device); break;
    case ZV_DEVTYPE_TPX3: devTpx3 = dynamic_cast<zv::IDevTpx3*>(device); break;
    default: break;
    }
    // The device window names the scan and its progress while it runs.
    job.setDevice(device);
    // With this object as context, a signal emitted on the worker is queued to the object's own
    // thread, so the job is reported and ended there and not on the worker.
    connect(this, &ThlScanMgr::sigProgress, this, [this](double, double percent, bool finished) {
        if (finished)
            job.end();
        else
            job.report(QStringLiteral("Threshold scan"), percent);
    });
}

ThlScanMgr::~ThlScanMgr()
{
    job.end();
    if (!awaitWorker(!devGone, WORKER_END_WAIT))
        qWarning() << "Threshold scan: the scan did not end in time";
}

// Returns whether the worker ended within the removal bound. From then on startScan refuses,
// abortScan no longer calls the device, and endScan does not count a failing step as a failure of
// the scan.
bool ThlScanMgr::deviceRemoved()
{
    // Aborted while the device still works, then marked gone: the worker ends on its own,
    // under its hold.
    const bool ended = awaitWorker(!devGone, std::chrono::milliseconds(zvwin::kRemovalStopMs));
    devGone = true;
    return ended;
}

// Asks the worker to stop, again and again, until it has ended or the bound has passed; true when
// no worker runs, at once if there was none. With deviceExists false the device is not called and
// only the flag asks for the stop. The bound is tested between rounds, so a device abort that
// blocks can make the wait longer.
bool ThlScanMgr::awaitWorker(bool deviceExists, std::chrono::milliseconds bound)
{
    // The worker uses the engine and the device until it has ended.
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> hold(mEndLock);
    while (mWorkerRunning && std::chrono::steady_clock::now() < until) {
        // The worker needs this lock in endScan and workerEnded, so it is free while the device is
        // called.
        hold.unlock();
        abortRequested = true;
        if (dev && deviceExists)
            dev->abortOperation();
        hold.lock();
        // A round waits 200 ms at most, then the abort is repeated: one given between two
        // acquisitions may have found nothing to stop. A bound of 15 s allows about 75 rounds.
        mEndCond.wait_for(hold, std::chrono::milliseconds(200), [this] { return !mWorkerRunning; });
    }
    return !mWorkerRunning;
}

bool ThlScanMgr::isScanning() const
{
    std::lock_guard<std::mutex> hold(mEndLock);
    return mWorkerRunning;
}

void ThlScanMgr::startScan(ThlScanParams scanParams)
{
    {
        std::lock_guard<std::mutex> hold(mEndLock);
        // One scan at a time: a second would share the device and the list; and the last
        // scan's abort, still inside the device, would end it.
        if (mWorkerRunning || devGone || deviceCalls.aborting())
            return;
        // The worker holds the device: a removal while it runs only asks it to stop.
        if (!mJobHold.take(zarvo, dev))
            return;
        // Set under the same lock as the test above, so two starts cannot both pass, and before
        // the thread exists, so that whoever waits for the worker already counts it.
        mWorkerRunning = true;
    }
    // Written only after the running flag is won and before the thread starts, so no worker reads
    // the parameters while they change.
    params = std::move(scanParams);
    abortRequested = false;
    lastError.clear();
    {
        std::lock_guard<std::mutex> hold(mEndLock);
        // Otherwise failure() would still give the last scan's text while this one runs.
        mFailure.clear();
    }
    if (ThreadWrapper::start(&ThlScanMgr::runWrapper, this) != 0) {
        // Without a thread nobody else would give back the hold or clear the flag, and each later
        // start would be refused.
        mJobHold.release();
        workerEnded();
    }
}

void ThlScanMgr::runWrapper(void* engine)
{
    auto* self = static_cast<ThlScanMgr*>(engine);
    if (!self)
        return;
    self->run();
    // The device's last call is behind: a removal that stopped waiting for it ends it here.
    self->mJobHold.release();
    // Must stay last: once the flag is clear a waiting destructor can return, and self may be
    // gone.
    self->workerEnded();
}

void ThlScanMgr::workerEnded()
{
    // The worker's last access to the engine.
    std::lock_guard<std::mutex> hold(mEndLock);
    mWorkerRunning = false;
    // Notified with the lock held, so a waiter cannot leave its wait and destroy the condition
    // before this call is done.
    mEndCond.notify_all();
}

void ThlScanMgr::abortScan()
{
    // The flag ends the loop before its next step; the device's abort below ends the step that is
    // being acquired.
    abortRequested = true;
    // Asked from the GUI thread (Stop): the device's abort waits for a run that does not
    // answer, so it goes aside; one still inside is not asked again.
    if (dev && !devGone && !deviceCalls.aborting())
        deviceCalls.abort(zarvo, dev);
}

// Stores the formatted text in lastError and hands the code back. Other threads get the text
// through failure(), which reads the copy endScan makes under mEndLock.
int ThlScanMgr::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lastError = str::formatV(format, args);
    va_end(args);
    return code;
}

// On a devTpx3 device the second sub-frame stands for the frame when there is one; otherwise the
// frame itself is used. The result is a plain pointer into a list entry, so callers keep listLock
// for as long as they use it.
zv::IMpxFrame* ThlScanMgr::getFrameOrSubFrame(zv::IMpxFrame* frame) const
{
    if (!frame || !devTpx3)
        return frame;
    const std::vector<zv::IMpxFrame*> subs = frame->subFrames();
    return subs.size() >= 2 && subs[1] ? subs[1] : frame;
}

int ThlScanMgr::openBeamCount() const
{
    std::lock_guard<std::recursive_mutex> hold(listLock);
    return int(openBeamFrames.size());
}

int ThlScanMgr::sampleCount() const
{
    std::lock_guard<std::recursive_mutex> hold(listLock);
    return int(sampleFrames.size());
}

// ---- The scan ----------------------------------------------------------------------------

void ThlScanMgr::run()
{
    const ThlScanParams p = params;
    // A time the device would refuse (or wait on for ever) ends the scan before it begins.
    if (!std::isfinite(p.time) || !(p.time > 0)) {
        // The early exits also go through endScan, because the finished signal is what ends the
        // job shown for the device. They come before the device is locked, so they do not unlock
        // it.
        logError(-1005, "Invalid acquisition time %g s", p.time);
        endScan(true);
        return;
    }
    if (!dev || dev->lockDevice() != 0) {
        logError(-1, "Cannot lock device");
        endScan(true);
        return;
    }
    std::vector<FrameRef>& target = p.openBeam ? openBeamFrames : sampleFrames;
    // The series measured before stays until this scan has a first frame to replace it with.
    bool replaced = false;
    bool failed = false;
    const int type = dev->deviceType();
    const double range = p.to - p.from;
    const std::string name = p.openBeam ? p.openBeamFile : p.sampleFile;
    const std::string base = name.empty() ? std::string() : zv::getFileNameWithoutExt(name.c_str());
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    // A dot counts only after the last slash: "scan.h5" gives "h5", while "run.1/scan" gives no
    // extension.
    const std::string ext =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? name.substr(dot + 1) : std::string();
    const uint32_t fileType = name.empty() ? ZV_FTYPE_NONE : ZV_FTYPE_AUTODETECT;
    const bool single = p.openBeam ? p.multiOpenBeam : p.multiSample;

    if (p.from <= p.to) {
        // The body runs before the upper limit is tested, so from equal to to makes exactly one
        // step. From 3 to 5 with step 1 the thresholds are 3, 4 and 5, with progress 0, 50 and 100
        // percent. With from above to no step runs and the old series stays.
        double thr = p.from;
        do {
            if (abortRequested)
                break;
            // Stays -1 when no interface fits the device type, so that case ends as a failed
            // threshold too.
            int rc = -1;
            if (type == ZV_DEVTYPE_MPX3 && devMpx3)
                rc = devMpx3->setThreshold(-1, p.thresholdIndex, thr, ZV_THLFLG_ENERGY);
            else if (type == ZV_DEVTYPE_TPX3 && devTpx3)
                rc = devTpx3->setThreshold(-1, thr, ZV_THLFLG_ENERGY);
            else if (devMpx2)
                rc = devMpx2->setThreshold(-1, thr, ZV_THLFLG_ENERGY);
            if (rc != 0) {
                logError(rc, "Cannot set threshold (%s)", dev->lastError().c_str());
                failed = true;
                break;
            }
            // With a single file every step passes the same name. Otherwise the threshold goes
            // into the name, padded to four characters: base "scan", threshold 5.5 and extension
            // "h5" give "scan_thl_05.5.h5".
            std::string out = name;
            if (!single && !base.empty())
                out = str::format("%s_thl_%04.1f.%s", base.c_str(), thr, ext.c_str());
            // A negative count becomes 0 here; cast directly to unsigned it would ask for billions
            // of acquisitions.
            rc = dev->doSimpleIntegralAcquisition(uint32_t(std::max<int32_t>(p.count, 0)), p.time, fileType, out.c_str());
            if (rc != 0) {
                logError(rc, "Cannot do acqsuition (%s)", dev->lastError().c_str());
                failed = true;
                break;
            }
            FrameRef frame(dev->lastAcqFrameRefInc());
            if (!frame) {
                logError(-1, "Acquisition failed (%s)", dev->lastError().c_str());
                failed = true;
                break;
            }
            // Tested after the step's acquisition: the view tests the mode before it starts.
            if (type == ZV_DEVTYPE_TPX3 && devTpx3 && devTpx3->operationMode() != ZV_TPX3_OPM_EVENT_ITOT) {
                logError(-1, "Threshold scan can be done only in event - itot mode");
                failed = true;
                break;
            }
            {
                // Held only to store the frame, not during the acquisition, so the lists can be
                // read while a scan runs.
                std::lock_guard<std::recursive_mutex> hold(listLock);
                if (!replaced) {
                    target.clear();
                    // Counted once per scan, together with the clearing; frames appended later
                    // leave the counter as it is and show only in the list's length.
                    ++(p.openBeam ? mOpenBeamGeneration : mSampleGeneration);
                }
                replaced = true;
                target.push_back(std::move(frame));
            }
            // A scan of one threshold is whole after its one step.
            emit sigProgress(thr, range > 0 ? (thr - p.from) / range * 100 : 100, false);
            thr = thr + p.step;
        } while (p.to >= thr);
    }
    // Failures inside the loop leave it with break and not with return, so each way out after the
    // device was locked passes here.
    dev->unlockDevice(false);
    endScan(failed);
}

void ThlScanMgr::endScan(bool failed)
{
    {
        // An abort makes the step's acquisition fail: that is no failure of the scan.
        std::lock_guard<std::mutex> hold(mEndLock);
        // Stored before the signal, so a slot that gets the finish already reads this scan's
        // result.
        mFailure = failed && !abortRequested && !devGone ? lastError : std::string();
    }
    // Emitted with mEndLock free, because a slot called directly may ask failure() or
    // isScanning(), which take it. The worker is marked as ended only after run() returns, so
    // isScanning() can still be true at this moment.
    emit sigProgress(0, 100, true);
}

std::string ThlScanMgr::failure() const
{
    std::lock_guard<std::mutex> hold(mEndLock);
    return mFailure;
}

// ---- Frames and spectra --------------------------------------------------------------------

FrameRef ThlScanMgr::frame(int index, FrameType type, bool differential)
{
    std::lock_guard<std::recursive_mutex> hold(listLock);
    auto scanFrame = [this](std::vector<FrameRef>& list, int i) { return getFrameOrSubFrame(list[size_t(i)].get()); };
    // The counts between thresholds i - 1 and i, as doubles.
    auto difference = [&](std::vector<FrameRef>& list, int i) -> FrameRef {
        // Works on a copy, so the list keeps its counts, and in doubles, so a difference may be
        // negative. 100 counts at threshold i - 1 and 70 at i leave 30 between them.
        FrameRef d = duplicate(scanFrame(list, i - 1));
        if (!d || d->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0 || d->substractFromFrame(scanFrame(list, i)) != 0)
            return FrameRef();
        return d;
    };
    if (type == OpenBeam || type == Sample) {
        std::vector<FrameRef>& list = type == OpenBeam ? openBeamFrames : sampleFrames;
        if (list.empty() || index < 0 || size_t(index) >= list.size())
            return FrameRef();
        // The first step has no lower neighbour, so index 0 gives the plain frame even when a
        // differential one is asked for.
        if (differential && index > 0)
            return difference(list, index);
        return duplicate(scanFrame(list, index));
    }
    // Any other type is the ratio of sample to open beam, which needs the step in both series;
    // they may differ in length, for instance while one is being scanned.
    if (openBeamFrames.empty() || sampleFrames.empty() || index < 0)
        return FrameRef();
    if (size_t(index) >= openBeamFrames.size() || size_t(index) >= sampleFrames.size())
        return FrameRef();
    FrameRef result;
    zv::IMpxFrame* divisor = nullptr;
    // Owns the open-beam difference until the division is done; in the other branch the divisor is
    // borrowed from the list.
    FrameRef divisorHolder;
    if (differential && index > 0) {
        result = difference(sampleFrames, index);
        divisorHolder = difference(openBeamFrames, index);
        divisor = divisorHolder.get();
    } else {
        result = duplicate(scanFrame(sampleFrames, index));
        // Converted before the division so that the ratio can hold fractions.
        if (result && result->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0)
            result.reset();
        divisor = scanFrame(openBeamFrames, index);
    }
    // Frames of other sizes cannot be divided: no frame.
    if (!result || !divisor || result->divideWithFrame(divisor) != 0)
        return FrameRef();
    return result;
}

void ThlScanMgr::spectrum(int pixelIndex, const zv::Region* region, bool differential, FrameType type,
                          Buffer<double>& result)
{
    // Gives one value per threshold step, of one pixel when pixelIndex is 0 or more, else of the
    // region. When there is no step to show, result is left as it was passed in. The ratio covers
    // only the steps that both series have.
    std::lock_guard<std::recursive_mutex> hold(listLock);
    size_t n = 0;
    if (type == OpenBeam)
        n = openBeamFrames.size();
    else if (type == Sample)
        n = sampleFrames.size();
    else
        n = (openBeamFrames.empty() || sampleFrames.empty()) ? 0 : std::min(openBeamFrames.size(), sampleFrames.size());
    if (n == 0)
        return;
    result.resize(n);
    for (size_t i = 0; i < n; ++i)
        result.data[i] = 0;
    const bool pixelRows = pixelIndex >= 0;
    auto stat = [&](zv::IMpxFrame* f) { return useMedian ? f->median(region) : f->mean(region); };
    // Pixel p of the frames given, when all are integer frames of one element type.
    auto pixels = [&](std::initializer_list<zv::IMpxFrame*> frames, double* values) {
        uint8_t first = 0;
        size_t k = 0;
        for (zv::IMpxFrame* f : frames) {
            if (!f || !isIntegerType(f->frameType()))
                return false;
            // The first frame sets the element type; a frame of another type makes the whole read
            // fail, and the step then gets 0.
            if (k == 0)
                first = f->frameType();
            else if (f->frameType() != first)
                return false;
            if (!pixelValue(f, pixelIndex, values[k]))
                return false;
            ++k;
        }
        return true;
    };
    auto scanFrame = [this](std::vector<FrameRef>& list, size_t i) { return getFrameOrSubFrame(list[i].get()); };
    // A difference needs the step before it, so it begins at 1.
    for (size_t i = differential ? 1 : 0; i < n; ++i) {
        double value = 0;
        if (type == OpenBeam || type == Sample) {
            std::vector<FrameRef>& list = type == OpenBeam ? openBeamFrames : sampleFrames;
            zv::IMpxFrame* f = scanFrame(list, i);
            if (pixelRows) {
                double v[2] = {0, 0};
                if (differential) {
                    if (pixels({scanFrame(list, i - 1), f}, v))
                        value = v[0] - v[1];
                } else if (pixels({f}, v)) {
                    value = v[0];
                }
            } else {
                // This is the difference of two statistics, not the statistic of the difference
                // frame; for medians the two can differ.
                value = differential ? stat(scanFrame(list, i - 1)) - stat(f) : stat(f);
            }
        } else {
            zv::IMpxFrame* x = scanFrame(sampleFrames, i);
            zv::IMpxFrame* o = scanFrame(openBeamFrames, i);
            double top = 0, bottom = 0;
            bool ok = true;
            if (pixelRows) {
                double v[4] = {0, 0, 0, 0};
                if (differential) {
                    // The read can stop halfway and leave some of the four values at 0, so its
                    // result is kept and tested before the ratio is used.
                    ok = pixels({scanFrame(sampleFrames, i - 1), x, scanFrame(openBeamFrames, i - 1), o}, v);
                    top = v[0] - v[1];
                    bottom = v[2] - v[3];
                } else {
                    ok = pixels({x, o}, v);
                    top = v[0];
                    bottom = v[1];
                }
            } else if (differential) {
                top = stat(scanFrame(sampleFrames, i - 1)) - stat(x);
                bottom = stat(scanFrame(openBeamFrames, i - 1)) - stat(o);
            } else {
                top = stat(x);
                bottom = stat(o);
            }
            // Without open-beam counts the ratio is set to 0 and not to infinity. Differential
            // example: sample 60 then 40 and open beam 100 then 60 give 20 / 40 = 0.5.
            value = ok && bottom != 0 ? top / bottom : 0;
        }
        result.data[i] = value;
    }
    // Fills the step that has no difference with its neighbour's value: counts 100, 70, 50 give
    // 30, 30, 20. A series of one step keeps 0.
    if (differential && n > 1)
        result.data[0] = result.data[1];
}

void ThlScanMgr::createOpenBeamFromRegion(const zv::Region* region, FrameType type, bool differential)
{
    std::lock_guard<std::recursive_mutex> hold(listLock);
    Buffer<double> values;
    // Must come before the open-beam list is cleared, since that list can be the source. The call
    // takes listLock a second time, which the recursive mutex allows.
    spectrum(-1, region, differential, type, values);
    // The flat frames take the size of the scan frames they stand for.
    const std::vector<FrameRef>& source = type == OpenBeam ? openBeamFrames : sampleFrames;
    zv::IMpxFrame* model = source.empty() ? nullptr : getFrameOrSubFrame(source.front().get());
    // The size is copied now because model may point into the list that is cleared next. Without a
    // source frame it is 256 x 256.
    const uint32_t width = model ? model->width() : 256, height = model ? model->height() : 256;
    openBeamFrames.clear();
    ++mOpenBeamGeneration;
    zv::IDataMgr* data = zarvo ? zarvo->dataMgr() : nullptr;
    if (!data)
        return;
    for (uint64_t i = 0; i < values.size; ++i) {
        FrameRef flat(data->createFrame(width, height, ZV_FRAMETYPE_DOUBLE));
        if (!flat)
            break;
        // Each flat frame carries the spectrum value of its step in all pixels, so dividing a
        // sample frame by it scales the whole image evenly.
        flat->fillWithValue(values.data[i]);
        openBeamFrames.push_back(std::move(flat));
    }
}

// Works in place from the last step down. acc is a running estimate that moves towards each value
// by the fraction r, and what stays in the step is the value less acc. The last step only starts
// acc and becomes 0. With r = 0.5 throughout, 10, 6, 4 runs acc through 4, 5, 7.5 and leaves 2.5,
// 1, 0.
void ThlScanMgr::deconvSpectrum(Buffer<double>& spectrum, double a, double b, double h, double e0, double de)
{
    const uint64_t n = spectrum.size;
    if (n == 0)
        return;
    double* p = spectrum.data;
    double acc = p[n - 1];
    p[n - 1] = 0;
    for (int64_t i = int64_t(n) - 2; i >= 0; --i) {
        // The fraction depends on the energy of the step, e0 + i * de: the constant a plus a part
        // b that falls off exponentially with scale h.
        const double r = a + b * std::exp(-(e0 + double(i) * de) / h);
        acc = acc + (p[i] - acc) * r;
        p[i] = p[i] - acc;
    }
}

// The recursion of deconvSpectrum for each pixel, with one acc per pixel, on the sample and the
// open-beam series. The frames in the lists are overwritten, so a second call starts from the
// results of the first.
void ThlScanMgr::deconvFrames(double a, double b, double h, double e0, double de)
{
    std::lock_guard<std::recursive_mutex> hold(listLock);
    for (std::vector<FrameRef>* list : {&sampleFrames, &openBeamFrames}) {
        if (list->empty())
            continue;
        const uint64_t n = list->back()->size();
        // The loops below index every frame with the size of the last one, so a smaller frame
        // would be read past its end. A mixed series is left unchanged and the other one is still
        // handled.
        const bool sameSize = std::all_of(list->begin(), list->end(), [n](const FrameRef& f) { return f->size() == n; });
        if (!sameSize) {
            logError(-1005, "Cannot deconvolve frames of different sizes");
            qWarning() << "Threshold scan:" << QString::fromStdString(lastError);
            continue;
        }
        for (FrameRef& f : *list)
            f->setFrameType(ZV_FRAMETYPE_DOUBLE);
        // Fetched after the conversion above, since the data must be doubles by then. acc takes
        // its copy before the last frame is set to 0.
        double* last = list->back()->dataDouble();
        std::vector<double> acc(last, last + n);
        std::fill(last, last + n, 0.0);
        for (int64_t j = int64_t(list->size()) - 2; j >= 0; --j) {
            const double r = a + b * std::exp(-(e0 + double(j) * de) / h);
            double* p = (*list)[size_t(j)]->dataDouble();
            for (uint64_t k = 0; k < n; ++k) {
                acc[k] = acc[k] + (p[k] - acc[k]) * r;
                p[k] = p[k] - acc[k];
            }
        }
    }
}

ThlScanMgr::LoadOutcome ThlScanMgr::loadFromFiles(QList<QString> openBeamPaths, QList<QString> samplePaths)
{
    LoadOutcome outcome;
    zv::IDataMgr* data = zarvo ? zarvo->dataMgr() : nullptr;
    if (!data) {
        for (const QString& p : openBeamPaths + samplePaths)
            outcome.failures.append(loadedfile::failure(p, QStringLiteral("no data manager")));
        return outcome;
    }
    // A single path is read as a whole series, with every frame in the file; several paths give
    // one step each, from the first frame of each file. One file of 20 frames makes 20 steps,
    // three files make three, in the order of the paths.
    auto load = [&](const QList<QString>& paths) {
        std::vector<FrameRef> frames;
        if (paths.size() == 1) {
            const QByteArray path = paths.front().toUtf8();
            const uint32_t count = data->frameCountInFile(path.constData());
            for (uint32_t i = 0; i < count; ++i)
                if (FrameRef f{data->loadFrame(path.constData(), i)})
                    frames.push_back(std::move(f));
            if (frames.empty())
                outcome.failures.append(loadedfile::failure(paths.front(), loadedfile::reasonFor(paths.front())));
            return frames;
        }
        for (const QString& p : paths) {
            const QByteArray path = p.toUtf8();
            if (FrameRef f{data->loadFrame(path.constData(), 0)})
                frames.push_back(std::move(f));
            else
                outcome.failures.append(loadedfile::failure(p, loadedfile::reasonFor(p)));
        }
        return frames;
    };
    // The series shown stays when the files give it nothing to replace it with.
    if (!openBeamPaths.isEmpty()) {
        std::vector<FrameRef> frames = load(openBeamPaths);
        if (!frames.empty()) {
            // Taken only for the exchange, so slow file reading does not hold up readers. After
            // the swap the local vector owns the old series and, declared before the lock guard,
            // is destroyed after the lock is released.
            std::lock_guard<std::recursive_mutex> hold(listLock);
            openBeamFrames.swap(frames);
            ++mOpenBeamGeneration;
            outcome.openBeam = true;
        }
    }
    if (!samplePaths.isEmpty()) {
        std::vector<FrameRef> frames = load(samplePaths);
        if (!frames.empty()) {
            std::lock_guard<std::recursive_mutex> hold(listLock);
            sampleFrames.swap(frames);
            ++mSampleGeneration;
            outcome.sample = true;
        }
    }
    for (const QString& line : outcome.failures)
        qWarning() << "Threshold scan:" << line;
    return outcome;
}

} // namespace ThlScan
} // namespace PluginAssaykit
