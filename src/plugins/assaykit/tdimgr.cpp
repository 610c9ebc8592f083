/*
 * Appends the frames of a TDI scan to one tall image and converts that image with calibration
 * masks into relative or thickness values. A scan or a mask measurement checks its input on the
 * calling thread, sizes the buffers and starts one worker, which stays in the device's acquisition
 * call while the AcqFinished event delivers the frames. imageLock guards the images, the masks and
 * the dirty flag, frameLock the last frame, endLock the running flag. Methods ending in Held
 * expect imageLock to be held already, and no signal is sent while it is held.
 */
#include "tdimgr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fileutils.h"
#include "hdf.h"
#include "threads.h"
#include "typedvalues.h"
#include "workerend.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

// The hardware-stop trigger mode, which the row board reads as "driven by the encoder".
#ifndef ZV_ACQMODE_TRG_HWSTOP
#define ZV_ACQMODE_TRG_HWSTOP 0x02
#endif

namespace PluginAssaykit {

namespace {

constexpr double ROW_STEP = 0.00390625; // one row of a 256-row frame
constexpr double BEYOND_TOTAL = 1e6;
// A worker that does not end within this after an abort is left to itself.
constexpr auto WORKER_END_WAIT = std::chrono::seconds(15);

const char* const NO_ROW_TIMES = "Invalid frame data (no RowStartTimes and RowAcqTimes)";

// A file that loading may open: loading never creates one.
bool readableFile(const char* path)
{
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    // Null, empty and missing paths and directories are all refused.
    std::error_code ec;
    return path && *path && std::filesystem::is_regular_file(path, ec);
}

// The mask row of a row starting at s, continuing from k (never backwards); rows.
uint32_t maskRowOf(const Buffer<double>& table, uint32_t rows, uint32_t k, double s)
{
    // Row j is passed as long as s lies beyond its start, so a time equal to a start still belongs
    // to the row before. With starts 0, 0.5 and 1.0 and k = 0, s = 0.7 passes row 1, stops at row
    // 2 and gives 1, while s = 0.5 gives 0. Times past the table give its last row.
    uint32_t j = k + 1;
    // With k on the last row or beyond it, e equals k + 1, so the loop does not run, the table is
    // not read and k comes back unchanged.
    const uint32_t e = std::max(rows, k + 1);
    while (j < e && s > table.data[j])
        ++j;
    return j - 1;
}

} // namespace

// A device that is not an IDevMpx leaves dev null; the measurements then refuse to start and the
// encoder getters return their defaults.
TdiMgr::TdiMgr(zv::IZarvo* core, Runbook* runbook, zv::IDev* device)
    : core(core), runbook(runbook), dev(dynamic_cast<zv::IDevMpx*>(device))
{
}

TdiMgr::~TdiMgr()
{
    // The worker writes to the masks and the last frame through this object, so it is stopped and
    // waited for before either is released.
    stopAndAwaitWorker(endLock, endCond, workerRunning, WORKER_END_WAIT, [this] { abort(); });
    qDeleteAll(masks);
    masks.clear();
    if (lastFrame)
        lastFrame->destroy();
}

bool TdiMgr::isMeasuring() const
{
    std::lock_guard<std::mutex> hold(endLock);
    return workerRunning;
}

// ---- Encoder parameters

double TdiMgr::encoderCountPerRow() const
{
    // Without a pixel device, after its removal, or when it lacks the parameter, the result is 0.
    zv::IParamMgr* params = dev && !devGone ? dev->parameters() : nullptr;
    zv::IParam* param = params && params->hasParam("EncoderPulseCount") ? params->get("EncoderPulseCount") : nullptr;
    return param ? param->getDouble() : 0.0;
}

int TdiMgr::setEncoderCountPerRow(double count) const
{
    zv::IParamMgr* params = dev && !devGone ? dev->parameters() : nullptr;
    // A device without this parameter has nothing to set, which counts as success (0). -1 means
    // that the parameter is listed but could not be fetched; otherwise the parameter's own result
    // is returned.
    if (!params || !params->hasParam("EncoderPulseCount"))
        return 0;
    zv::IParam* param = params->get("EncoderPulseCount");
    return param ? param->setDouble(count) : -1;
}

bool TdiMgr::isEncoderDirectionClockwise() const
{
    zv::IParamMgr* params = dev && !devGone ? dev->parameters() : nullptr;
    zv::IParam* param = params && params->hasParam("EncoderDirection") ? params->get("EncoderDirection") : nullptr;
    // A missing device or parameter reads as false, which a caller cannot tell from a device set
    // to the other direction.
    return param ? param->getBOOL() : false;
}

int TdiMgr::setEncoderDirection(bool clockwise) const
{
    zv::IParamMgr* params = dev && !devGone ? dev->parameters() : nullptr;
    // Same results as in setEncoderCountPerRow: 0 for nothing to set, -1 for a parameter that
    // could not be fetched.
    if (!params || !params->hasParam("EncoderDirection"))
        return 0;
    zv::IParam* param = params->get("EncoderDirection");
    return param ? param->setBOOL(clockwise) : -1;
}

// ---- Worker

void TdiMgr::tdi_threadFunc(void* procedure)
{
    // The thread owns the function that startWorker allocated and deletes it after the run.
    // Nothing after the call touches the manager, which may be gone once the body has returned.
    auto* body = static_cast<std::function<void()>*>(procedure);
    if (body)
        (*body)();
    delete body;
}

// Runs body on a new thread, with the device held by jobHold until body returns. Each refusal
// sends sigMeasFinished, because the callers have already sent sigMeasStarted and a listener would
// otherwise wait for the end. body is a plain function pointer, so the lambdas passed here capture
// nothing and reach the manager through their first argument.
bool TdiMgr::startWorker(void (*body)(TdiMgr*, double, uint32_t, std::string), double frameTime, uint32_t mode,
                         std::string fileName)
{
    // The worker holds the device: a removal while it runs only asks it to stop.
    if (devGone || !jobHold.take(core, dev)) {
        emit sigError(tr("The device was removed"));
        emit sigMeasFinished();
        return false;
    }
    // The last run's abort, still inside the device, would end this run.
    if (deviceCalls.aborting()) {
        jobHold.release();
        emit sigError(tr("Cannot start the measurement: the device has not finished the last stop yet"));
        emit sigMeasFinished();
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(endLock);
        // Set before the thread starts: a very short run could otherwise clear the flag in
        // workerEnded first and have it set again afterwards, and the manager would then count as
        // measuring with no worker left.
        workerRunning = true;
    }
    // Time, mode and file name are captured by value, as the caller has usually returned while the
    // thread still runs.
    auto* procedure = new std::function<void()>([this, body, frameTime, mode, fileName] {
        body(this, frameTime, mode, fileName);
        // The device's last call is behind: a removal that stopped waiting for it ends it here.
        jobHold.release();
        workerEnded();
    });
    if (ThreadWrapper::start(&TdiMgr::tdi_threadFunc, procedure) != 0) {
        // The thread did not start, so the function still belongs to this method, and the hold on
        // the device has to be given back here.
        delete procedure;
        jobHold.release();
        emit sigError(tr("Could not start the TDI acquisition thread"));
        emit sigMeasFinished();
        std::lock_guard<std::mutex> hold(endLock);
        workerRunning = false;
        return false;
    }
    return true;
}

void TdiMgr::workerEnded()
{
    // Sent before the flag is cleared, because the destructor waits for that flag and the manager
    // must still exist during the signal. It is also sent without endLock, so that a directly
    // connected slot can call isMeasuring, which still answers true then.
    emit sigMeasFinished();
    // The last touch of the manager: its destructor may run as soon as the lock is free.
    std::lock_guard<std::mutex> hold(endLock);
    workerRunning = false;
    endCond.notify_all();
}

// Takes over the caller's reference to frame. The old frame is given back after frameLock is
// released, so that other threads wait just for the exchange of the pointer.
void TdiMgr::replaceLastFrame(zv::IMpxFrame* frame)
{
    zv::IMpxFrame* old;
    {
        std::lock_guard<std::mutex> hold(frameLock);
        old = lastFrame;
        lastFrame = frame;
    }
    if (old)
        old->destroy();
}

zv::IMpxFrame* TdiMgr::lastFrameRefInc()
{
    // Counting up under the lock keeps replaceLastFrame from giving back the last reference
    // between reading the pointer and incrementing. The caller owns the added reference; before
    // the first frame the result is null.
    std::lock_guard<std::mutex> hold(frameLock);
    if (lastFrame)
        lastFrame->incRefCount();
    return lastFrame;
}

// ---- TDI scans

void TdiMgr::measureAcq(double frameTime, double totalTime, const char* fileName, bool encoder, bool applyCorrection)
{
    if (!dev) {
        emit sigError(tr("The device is not a pixel device"));
        return;
    }
    if (devGone) {
        emit sigError(tr("The device has been removed"));
        return;
    }
    // The buffers are resized below, and the frames of a running scan are written into them.
    if (isMeasuring()) {
        emit sigError(tr("A TDI measurement is already running"));
        return;
    }
    // The form !(x > 0.0) refuses NaN as well as 0 and negative values; infinities need the
    // isfinite test.
    if (!(frameTime > 0.0) || !(totalTime > 0.0) || !std::isfinite(frameTime) || !std::isfinite(totalTime)) {
        emit sigError(tr("Invalid frame or total time"));
        return;
    }
    // Asked before the lock: the device is not called while it is held.
    const uint64_t pixels = dev->pixelCount();
    const uint32_t deviceWidth = dev->width();
    std::unique_lock<std::mutex> hold(imageLock);
    dirty = true;
    // Reset before the worker exists, so that an abort arriving before the device is called is
    // kept for the worker to find.
    abortRequested = false;
    // An incomplete last frame is dropped: 1.0 s at 0.3 s per frame gives 3 frames. The count is
    // capped because converting a double beyond the range of uint32_t is undefined.
    const double frames = std::trunc(totalTime / frameTime);
    frameCount = frames >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(frames);
    repeatCount = 1;
    applyBHOn = applyCorrection;

    // A fresh scan starts from a blank image, so that rows not received yet read 0.
    measImage.data.resize(uint64_t(frameCount) * pixels);
    // One start time and one acquisition time for each row: 10 frames of 256 rows need 2560
    // entries in each table.
    measImage.startTimes.resize(uint64_t(frameCount) * ROWS_PER_FRAME);
    measImage.acqTimes.resize(uint64_t(frameCount) * ROWS_PER_FRAME);
    if (measImage.data.size)
        std::fill(measImage.data.data, measImage.data.data + measImage.data.size, 0.0);
    if (measImage.startTimes.size) {
        std::fill(measImage.startTimes.data, measImage.startTimes.data + measImage.startTimes.size, 0.0);
        std::fill(measImage.acqTimes.data, measImage.acqTimes.data + measImage.acqTimes.size, 0.0);
    }
    // height counts the rows received so far, not the rows there is room for. addFrameToMeasFrame
    // appends at this row and raises it.
    measImage.height = 0;
    measImage.repeat = 1;
    measImage.frameTime = frameTime;
    measImage.totalTime = totalTime;
    measImage.width = deviceWidth;
    if (applyCorrection) {
        bhImage.data.resize(measImage.data.size);
        bhImage.width = measImage.width;
        bhImage.height = measImage.height;
    }
    hold.unlock();
    framesReceived = 0;
    emit sigMeasStarted();

    const uint32_t mode = ZV_ACQMODE_TDI | (encoder ? ZV_ACQMODE_TRG_HWSTOP : 0u);
    // The listener is registered for this run only, and the callback gets the manager back from
    // the integer user value. An abort that came first skips the device call and counts as
    // ZV_ERR_ABORTED, which, like an abort during the scan, is not reported as an error.
    startWorker(
        [](TdiMgr* self, double time, uint32_t acqMode, std::string file) {
            self->dev->registerEvent("AcqFinished", &TdiMgr::onAcqFinishedStatic, reinterpret_cast<long>(self));
            const int result = self->abortRequested ? ZV_ERR_ABORTED
                                                    : self->dev->doAdvancedAcquisition(self->frameCount, time, ZV_ACQTYPE_FRAMES,
                                                                                       acqMode, ZV_FTYPE_AUTODETECT, 0,
                                                                                       file.c_str());
            self->dev->unregisterEvent("AcqFinished", &TdiMgr::onAcqFinishedStatic, reinterpret_cast<long>(self));
            if (result != 0 && result != ZV_ERR_ABORTED)
                emit self->sigError(tr("TDI acquisition failed (%1)").arg(result));
        },
        frameTime, mode, fileName ? std::string(fileName) : std::string());
}

void TdiMgr::abort()
{
    // The flag covers the time before the device call and between the repeats of a mask
    // measurement; the device's own abort is for a call already in progress.
    abortRequested = true;
    // Asked from the GUI thread (Stop, the window's close): the device's abort waits for a run
    // that does not answer, so it goes aside; one still inside is not asked again.
    if (dev && !devGone && !deviceCalls.aborting())
        deviceCalls.abort(core, dev);
}

// Exchanging the flag makes a second notice return at once. dev stays set, since a worker that
// outlasts the wait still uses it; devGone is what keeps new measurements away from the device.
void TdiMgr::deviceRemoved()
{
    // Set first: no new measurement starts from here on.
    if (!dev || devGone.exchange(true))
        return;
    // abort() would no longer reach the device now that it is marked gone. A worker that does
    // not end within the short wait ends on its own, under its hold.
    stopAndAwaitWorker(endLock, endCond, workerRunning, std::chrono::milliseconds(zvwin::kRemovalStopMs), [this] {
        abortRequested = true;
        dev->abortOperation();
    });
    // The worker removes them when it ends; these find nothing then.
    dev->unregisterEvent("AcqFinished", &TdiMgr::onAcqFinishedStatic, reinterpret_cast<long>(this));
    dev->unregisterEvent("AcqFinished", &TdiMgr::onBHAcqFinishedStatic, reinterpret_cast<long>(this));
}

void TdiMgr::onAcqFinishedStatic(long, long user)
{
    if (user)
        reinterpret_cast<TdiMgr*>(user)->onAcqFinished(0);
}

void TdiMgr::onAcqFinished(long)
{
    zv::IMpxFrame* frame = dev ? dev->lastAcqFrameRefInc() : nullptr;
    if (!frame)
        return;
    // lastFrame now owns the counted reference taken above, so the frame is not destroyed here and
    // stays valid while its rows are copied.
    replaceLastFrame(frame);
    addFrameToMeasFrame(frame);
    framesReceived += 1;
    emit sigNewFrame();
}

// Checks what the copy loops read without further tests; an empty string means that the frame
// fits. The scan image takes whole frames only, because its buffers are laid out in them, while a
// mask takes any number of rows, since it sorts them by time.
QString TdiMgr::frameFits(zv::IMpxFrame* frame, uint32_t width, uint64_t roomRows, bool wholeFrame) const
{
    const uint32_t h = frame->height();
    zv::IMetaData* starts = frame->metaData("RowStartTimes");
    zv::IMetaData* times = frame->metaData("RowAcqTimes");
    // The row tables are measured in bytes: 256 rows need 2048 bytes in each.
    const uint64_t need = uint64_t(h) * sizeof(double);
    const bool fits = frame->frameType() == ZV_FRAMETYPE_I16 && frame->width() == width && width > 0 &&
                      (!wholeFrame || h == ROWS_PER_FRAME) && h <= roomRows && starts && times &&
                      starts->type() == ZV_FRAMETYPE_DOUBLE && times->type() == ZV_FRAMETYPE_DOUBLE &&
                      starts->size() >= need && times->size() >= need && frame->dataI16() != nullptr;
    return fits ? QString() : tr("Frame does not fit the TDI image");
}

// Appends the rows of one frame at measImage.height, both for the device's callback and for
// loading from a frames file; the caller keeps its reference. Errors are gathered under the lock
// and sent after it, since a directly connected slot that reads the image would otherwise block on
// imageLock.
void TdiMgr::addFrameToMeasFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    if (!frame->hasMetaData("RowStartTimes") || !frame->hasMetaData("RowAcqTimes")) {
        emit sigError(tr(NO_ROW_TIMES));
        return;
    }
    QStringList errors;
    {
        // The window reads the image on the GUI thread meanwhile.
        std::lock_guard<std::mutex> hold(imageLock);
        TDIImage& image = measImage;
        const uint64_t r0 = image.height;
        const uint64_t rowsByData = image.width ? image.data.size / image.width : 0;
        const uint64_t capacityRows =
            std::min<uint64_t>(rowsByData, std::min(image.startTimes.size, image.acqTimes.size));
        // The shortest of the pixel buffer and the two time tables sets the limit. With space for
        // 1024 rows and 768 received, 256 remain and one more frame fits; the frame after that
        // finds no room and is reported instead of written.
        const uint64_t room = capacityRows > r0 ? capacityRows - r0 : 0;
        const QString misfit = frameFits(frame, image.width, room, true);
        if (!misfit.isEmpty()) {
            errors << misfit;
        } else {
            // Set before the correction below, because applyBHHeld returns at once while the flag
            // is false and the new rows would stay uncorrected.
            dirty = true;
            const int16_t* values = frame->dataI16();
            const uint32_t w = frame->width(), h = frame->height();
            const auto* starts = static_cast<const double*>(frame->metaData("RowStartTimes")->data());
            const auto* times = static_cast<const double*>(frame->metaData("RowAcqTimes")->data());
            for (uint32_t r = 0; r < h; ++r) {
                image.acqTimes.data[r0 + r] = times[r];
                image.startTimes.data[r0 + r] = starts[r];
                double* row = image.data.data + (r0 + r) * image.width;
                const int16_t* source = values + uint64_t(r) * w;
                for (uint32_t c = 0; c < w; ++c)
                    row[c] = double(source[c]);
            }
            // Raised once the rows are complete, as saveCurrent lends the rows below height to the
            // writer without copying them, and before the correction, which works up to this
            // height.
            image.height = uint32_t(r0 + h);
            if (applyBHOn)
                applyBHHeld(int(r0), errors);
        }
    }
    for (const QString& error : errors)
        emit sigError(error);
}

// A name ending in exactly .txt, in lower case, gives a text matrix without times; other names
// give an HDF file. Just height * width values are written, so the blank rows of a scan stopped
// early are left out, while the time tables are written in full length.
bool TdiMgr::saveImage(const TDIImage& image, const char* path)
{
    const uint64_t values = uint64_t(image.height) * image.width;
    if (!path || !*path || image.data.size == 0 || values == 0 || values > image.data.size)
        return false;
    const size_t length = std::strlen(path);
    if (length >= 4 && std::strcmp(path + length - 4, ".txt") == 0)
        return writeAsciiMatrix(path, DT_DOUBLE, image.data.data, values, image.width, false) == 0;
    HDF hdf;
    const bool opened = hdf.open(path, HDF::OVERWRITE, 0) == 0;
    int status = opened ? 0 : HDF::ERR_ERROR;
    if (opened) {
        // The results are or-ed together, so one failed write keeps status nonzero to the end and
        // finishWrite does not commit.
        status |= hdf.setDoubleBuff("/Frame_0/Data", image.data.data, values);
        status |= hdf.setDoubleBuff("/Frame_0/RowAcqTimes", image.acqTimes.data, image.acqTimes.size);
        status |= hdf.setDoubleBuff("/Frame_0/RowStartTimes", image.startTimes.data, image.startTimes.size);
        status |= hdf.setU32("/Frame_0/Width", image.width);
        status |= hdf.setU32("/Frame_0/Height", image.height);
        status |= hdf.setDouble("/Frame_0/FrameTime", image.frameTime);
        status |= hdf.setDouble("/Frame_0/TotalTime", image.totalTime);
    }
    return finishWrite(hdf, opened, status, path);
}

// opened only selects the message. A failed open arrives with a nonzero status and therefore does
// not reach the commit.
bool TdiMgr::finishWrite(HDF& hdf, bool opened, int status, const char* path)
{
    // Only a whole file replaces the old one; anything less is dropped, and the old file stays.
    if (status == 0 && hdf.commit() == 0)
        return true;
    hdf.close();
    const std::string reason = hdf.lastError().empty() ? std::string("the write failed") : hdf.lastError();
    const QString name = QString::fromUtf8(path ? path : "");
    emit sigError((opened ? tr("Could not write file %1: %2") : tr("Could not open file %1: %2"))
                      .arg(name, QString::fromStdString(reason)));
    if (core)
        core->logMsg("assaykit", 0, "Cannot write %s: %s", path ? path : "", reason.c_str());
    return false;
}

bool TdiMgr::saveMeasImage(const char* path) { return saveCurrent(false, path); }

bool TdiMgr::saveBHImage(const char* path) { return saveCurrent(true, path); }

bool TdiMgr::saveCurrent(bool corrected, const char* path)
{
    TDIImage out;
    {
        std::lock_guard<std::mutex> hold(imageLock);
        const TDIImage& image = corrected ? bhImage : measImage;
        out.width = image.width;
        out.height = image.height;
        // Both times come from the measured image even for the corrected one, because neither
        // measureAcq nor applyBHHeld fills them in bhImage.
        out.frameTime = measImage.frameTime;
        out.totalTime = measImage.totalTime;
        // The pixels are borrowed, not copied (an image may take gigabytes): only the rows below
        // the height are written, which are complete; a frame arriving meanwhile writes past
        // them, and the buffers are sized anew only on this thread (a start or a load).
        out.data.adopt(image.data.data, image.data.size);
        if (!corrected) {
            out.startTimes = measImage.startTimes;
            out.acqTimes = measImage.acqTimes;
        } else {
            // The corrected image has no times of its own: it is written with those of the
            // measured rows it was computed from.
            const uint64_t rows = std::min<uint64_t>(bhImage.height, measImage.startTimes.size);
            out.startTimes.resize(rows);
            out.acqTimes.resize(rows);
            for (uint64_t i = 0; i < rows; ++i) {
                out.startTimes.data[i] = measImage.startTimes.data[i];
                out.acqTimes.data[i] = i < measImage.acqTimes.size ? measImage.acqTimes.data[i] : 0.0;
            }
        }
    }
    const bool saved = saveImage(out, path);
    // Hand the pixels back to the image.
    out.data.data = nullptr;
    // With the pointer and both sizes cleared, the end of out leaves the borrowed pixels alone.
    out.data.size = out.data.capacity = 0;
    return saved;
}

// Reads into a local image and assigns it under the lock at the very end, so that a failure on the
// way leaves the measured image as it was.
bool TdiMgr::loadMeasImage(const char* path)
{
    {
        std::lock_guard<std::mutex> hold(imageLock);
        dirty = true;
    }
    // The running scan's frames write into the image's buffers.
    if (isMeasuring() || !readableFile(path))
        return false;
    HDF hdf;
    if (hdf.openReading(path, hdfjournal::kReaderWaitMs) != 0)
        return false;
    if (!hdf.exists("/Frame_0/Data")) {
        hdf.close();
        return false;
    }
    const uint32_t width = hdf.getU32("/Frame_0/Width", 0);
    const uint32_t height = hdf.getU32("/Frame_0/Height", 0);
    const uint64_t values = uint64_t(width) * height;
    // The stored values must match the stated size exactly: a width of 256 and a height of 512
    // need 131072. A missing Width or Height reads as 0 and ends here too.
    if (values == 0 || hdf.elementCount("/Frame_0/Data") != int64_t(values)) {
        hdf.close();
        return false;
    }
    TDIImage image;
    image.width = width;
    image.height = height;
    image.data.resize(values);
    image.startTimes.resize(height);
    image.acqTimes.resize(height);
    std::fill(image.startTimes.data, image.startTimes.data + height, 0.0);
    std::fill(image.acqTimes.data, image.acqTimes.data + height, 0.0);
    // Only this thread writes the times (a start or a load).
    image.frameTime = hdf.getDouble("/Frame_0/FrameTime", measImage.frameTime);
    image.totalTime = hdf.getDouble("/Frame_0/TotalTime", measImage.totalTime);
    image.repeat = 1;
    if (hdf.getDoubleBuff("/Frame_0/Data", image.data.data, values) != 0) {
        hdf.close();
        return false;
    }
    // Row times of another length (an image saved before every frame arrived) stay 0.
    hdf.getDoubleBuff("/Frame_0/RowAcqTimes", image.acqTimes.data, height);
    hdf.getDoubleBuff("/Frame_0/RowStartTimes", image.startTimes.data, height);
    hdf.close();
    std::lock_guard<std::mutex> hold(imageLock);
    measImage = image;
    return true;
}

// Rebuilds the image by passing each stored frame through the same method as a live one, so the
// same checks apply. The first frame is loaded beforehand just for its width, which the others
// must share. Once the buffers are resized the old image is gone, even if later frames fail.
bool TdiMgr::loadMeasImageFromFramesFile(const char* path)
{
    {
        std::lock_guard<std::mutex> hold(imageLock);
        dirty = true;
    }
    zv::IDataMgr* manager = core ? core->dataMgr() : nullptr;
    if (!manager || isMeasuring() || !readableFile(path))
        return false;
    const uint32_t n = manager->frameCountInFile(path);
    zv::IMpxFrame* first = n ? manager->loadFrame(path, 0) : nullptr;
    if (!first)
        return false;
    const uint32_t width = first->width();
    first->destroy();
    if (width == 0)
        return false;
    std::unique_lock<std::mutex> hold(imageLock);
    measImage.width = width;
    measImage.height = 0;
    measImage.data.resize(uint64_t(n) * ROWS_PER_FRAME * width);
    measImage.startTimes.resize(uint64_t(n) * ROWS_PER_FRAME);
    measImage.acqTimes.resize(uint64_t(n) * ROWS_PER_FRAME);
    std::fill(measImage.data.data, measImage.data.data + measImage.data.size, 0.0);
    std::fill(measImage.startTimes.data, measImage.startTimes.data + measImage.startTimes.size, 0.0);
    std::fill(measImage.acqTimes.data, measImage.acqTimes.data + measImage.acqTimes.size, 0.0);
    // addFrameToMeasFrame takes imageLock itself, and a std::mutex must not be locked twice by the
    // same thread.
    hold.unlock();
    for (uint32_t i = 0; i < n; ++i) {
        zv::IMpxFrame* frame = manager->loadFrame(path, i);
        if (!frame) {
            // A frame that cannot be loaded leaves no gap: the next one is appended directly after
            // the last good one, and the unused rows remain blank beyond height.
            emit sigError(tr("Could not load frame %1 of %2").arg(i).arg(QString::fromUtf8(path)));
            continue;
        }
        addFrameToMeasFrame(frame);
        frame->destroy();
    }
    emit sigNewFrame();
    return true;
}

// ---- Beam-hardening masks

Buffer<double> TdiMgr::maskRowTable(double totalTime, double startStep, double stepIncrease, double maxStep)
{
    // Lays out the start times of the mask rows. Rows begin startStep / 256 apart, and after every
    // ROWS_PER_FRAME rows the step grows by stepIncrease up to maxStep, so that later rows cover
    // more time. A totalTime of 0.01 with a startStep of 1.0 gives the starts 0, 0.00390625 and
    // 0.0078125. Invalid times give an empty table.
    Buffer<double> table;
    if (!(totalTime > 0.0) || !(startStep > 0.0) || !std::isfinite(totalTime))
        return table;
    // The first pass only counts, so that the table is sized once. The second repeats the same
    // additions in the same order and so arrives at the same starts; the two loops must be changed
    // together.
    uint64_t n = 0;
    double s = 0.0, t = startStep;
    while (s < totalTime) {
        ++n;
        if (n % ROWS_PER_FRAME == 0)
            t = std::min(maxStep, t + stepIncrease);
        // A negative stepIncrease can bring the step down to 0 or below, and s would then never
        // reach totalTime.
        if (!(t > 0.0))
            break;
        s += t * ROW_STEP;
    }
    table.resize(n);
    s = 0.0;
    t = startStep;
    for (uint64_t i = 0; i < n; ++i) {
        table.data[i] = s > totalTime ? BEYOND_TOTAL : s;
        if ((i + 1) % ROWS_PER_FRAME == 0)
            t = std::min(maxStep, t + stepIncrease);
        s += t * ROW_STEP;
    }
    return table;
}

// Records one mask for a given thickness. The same scan runs repeat times, and each run adds its
// counts and its times to the same mask rows, so the number of repeats does not change the scale
// of the resulting rate.
void TdiMgr::measureBHMask(double frameTime, double totalTime, double startStepTime, double stepIncrease,
                           double maxStepTime, double thickness, int repeat)
{
    if (!dev) {
        emit sigError(tr("The device is not a pixel device"));
        return;
    }
    if (devGone) {
        emit sigError(tr("The device has been removed"));
        return;
    }
    if (isMeasuring()) {
        emit sigError(tr("A TDI measurement is already running"));
        return;
    }
    // The row table of a mask would never end without a positive step.
    if (!(frameTime > 0.0) || !(totalTime > 0.0) || !(startStepTime > 0.0) || !(maxStepTime > 0.0) ||
        !std::isfinite(frameTime) || !std::isfinite(totalTime)) {
        emit sigError(tr("Invalid frame or total time"));
        return;
    }
    abortRequested = false;
    const double frames = std::trunc(totalTime / frameTime);
    frameCount = frames >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(frames);
    // A repeat of 0 or less acquires nothing; the worker then goes straight to processing the
    // masks.
    repeatCount = repeat > 0 ? uint32_t(repeat) : 0u;

    auto* mask = new TDIImage;
    mask->startTimes = maskRowTable(totalTime, startStepTime, stepIncrease, maxStepTime);
    // The mask has one row for each start in the table. This need not match the rows of the scan,
    // as incoming rows are sorted in by their time.
    mask->height = uint32_t(mask->startTimes.size);
    mask->width = dev->width();
    mask->data.resize(uint64_t(mask->width) * mask->height);
    mask->acqTimes.resize(mask->height);
    if (mask->data.size)
        std::fill(mask->data.data, mask->data.data + mask->data.size, 0.0);
    if (mask->acqTimes.size)
        std::fill(mask->acqTimes.data, mask->acqTimes.data + mask->acqTimes.size, 0.0);
    mask->repeat = uint32_t(std::max(repeat, 0));
    mask->thickness = thickness;
    mask->frameTime = frameTime;
    mask->totalTime = totalTime;
    // The rows hold plain sums of counts until processMasksHeld turns them into logarithms.
    mask->processed = false;
    {
        std::lock_guard<std::mutex> hold(imageLock);
        dirty = true;
        // The list owns the mask. currentMask is a second pointer to it, which tells the frame
        // callback where to add its rows.
        masks.append(mask);
        currentMask = mask;
    }
    emit sigMeasStarted();

    startWorker(
        [](TdiMgr* self, double time, uint32_t acqMode, std::string) {
            self->framesReceived = 0;
            self->dev->registerEvent("AcqFinished", &TdiMgr::onBHAcqFinishedStatic, reinterpret_cast<long>(self));
            // The flag is read before each repeat too, so a stop that arrives between two
            // acquisitions starts no further one.
            for (uint32_t i = 0; i < self->repeatCount && !self->abortRequested; ++i) {
                const int result = self->dev->doAdvancedAcquisition(self->frameCount, time, ZV_ACQTYPE_FRAMES, acqMode,
                                                                    ZV_FTYPE_AUTODETECT, 0, "");
                if (result != 0 && result != ZV_ERR_ABORTED)
                    emit self->sigError(tr("TDI acquisition failed (%1)").arg(result));
                // An abort that did not come from here (the device's removal) ends the
                // series too.
                if (self->abortRequested || result != 0)
                    break;
            }
            self->dev->unregisterEvent("AcqFinished", &TdiMgr::onBHAcqFinishedStatic, reinterpret_cast<long>(self));
            // This also runs after an abort or a failure, so a mask that received part of its
            // frames is processed with the counts and times it has.
            self->processBHMasks();
        },
        frameTime, ZV_ACQMODE_TDI, std::string());
}

void TdiMgr::onBHAcqFinishedStatic(long, long user)
{
    if (user)
        reinterpret_cast<TdiMgr*>(user)->onBHAcqFinished(0);
}

void TdiMgr::onBHAcqFinished(long)
{
    zv::IMpxFrame* frame = dev ? dev->lastAcqFrameRefInc() : nullptr;
    if (!frame)
        return;
    replaceLastFrame(frame);
    framesReceived += 1;
    if (!frame->hasMetaData("RowStartTimes") || !frame->hasMetaData("RowAcqTimes")) {
        emit sigError(tr(NO_ROW_TIMES));
        return;
    }
    // An "Apply BH" on the GUI thread reads (and processes) the masks meanwhile.
    std::unique_lock<std::mutex> hold(imageLock);
    TDIImage* mask = currentMask;
    // Frames that arrive after their mask was removed, or for a mask without rows, are dropped
    // without an error.
    if (!mask || mask->height == 0)
        return;
    // Room is not limited here, because rows are added to existing mask rows and maskRowOf stays
    // inside the table.
    const QString misfit = frameFits(frame, mask->width, UINT32_MAX, false);
    if (!misfit.isEmpty()) {
        hold.unlock();
        emit sigError(misfit);
        return;
    }
    const int16_t* values = frame->dataI16();
    const uint32_t w = frame->width(), h = frame->height();
    const auto* starts = static_cast<const double*>(frame->metaData("RowStartTimes")->data());
    const auto* times = static_cast<const double*>(frame->metaData("RowAcqTimes")->data());
    // Each frame starts its search at row 0, and each of its rows continues from the row found
    // before. This relies on start times that rise within a frame.
    uint32_t k = 0;
    for (uint32_t r = 0; r < h; ++r) {
        k = maskRowOf(mask->startTimes, mask->height, k, starts[r]);
        // Counts and times are summed side by side, so that their quotient is the rate: two rows
        // of 0.01 s with 40 and 60 counts in a pixel make 100 counts in 0.02 s, or 5000 per
        // second.
        mask->acqTimes.data[k] += times[r];
        double* row = mask->data.data + uint64_t(k) * mask->width;
        const int16_t* source = values + uint64_t(r) * w;
        for (uint32_t c = 0; c < w; ++c)
            row[c] += double(source[c]);
    }
    hold.unlock();
    emit sigNewFrame();
}

void TdiMgr::processBHMasks()
{
    std::lock_guard<std::mutex> hold(imageLock);
    processMasksHeld();
}

// Replaces the summed counts by the logarithm of the rate: 100 counts in 0.02 s become ln 5000,
// about 8.517. The processed flag keeps a later call from taking the logarithm twice. A lone mask
// stays as it is, since there is no second one to interpolate with and applyBHHeld can use its
// plain rate.
void TdiMgr::processMasksHeld()
{
    if (masks.size() < 2)
        return;
    for (TDIImage* mask : masks) {
        if (mask->processed)
            continue;
        const uint64_t rows = std::min<uint64_t>(mask->height, mask->acqTimes.size);
        for (uint64_t j = 0; j < rows; ++j) {
            const double t = mask->acqTimes.data[j];
            double* row = mask->data.data + j * mask->width;
            // Pixels without counts or without time have no logarithm and are stored as 0.
            for (uint32_t c = 0; c < mask->width && (j * mask->width + c) < mask->data.size; ++c)
                row[c] = (row[c] > 0.0 && t > 0.0) ? std::log(row[c] / t) : 0.0;
        }
        mask->processed = true;
    }
}

// Corrects the rows from startRow up to the image's height; a negative startRow counts as 0.
void TdiMgr::applyBH(int startRow)
{
    QStringList errors;
    {
        std::lock_guard<std::mutex> hold(imageLock);
        applyBHHeld(startRow, errors);
    }
    for (const QString& error : errors)
        emit sigError(error);
}

// Fills bhImage from measImage. One usable mask gives 1 minus the ratio of the measured rate to
// the mask's rate; two or more give a thickness, interpolated between their logarithmic rates.
// While dirty is false, bhImage stands as last computed and nothing is done.
void TdiMgr::applyBHHeld(int startRow, QStringList& errors)
{
    if (masks.isEmpty()) {
        errors << tr("No BH calibration loaded.");
        return;
    }
    if (!dirty)
        return;
    processMasksHeld();
    // Cleared before the masks are checked, so masks that do not fit are reported once and not
    // again until the image or the masks change.
    dirty = false;

    const uint32_t width = measImage.width;
    bhImage.data.resize(measImage.data.size);
    bhImage.width = width;
    bhImage.height = measImage.height;

    // Only masks of the image's width with rows take part; the others are named and left out.
    QList<const TDIImage*> use;
    for (int i = 0; i < masks.size(); ++i) {
        const TDIImage* mask = masks[i];
        const bool fits = mask->width == width && mask->height > 0 &&
                          mask->data.size >= uint64_t(mask->width) * mask->height &&
                          mask->acqTimes.size >= mask->height && mask->startTimes.size >= mask->height;
        if (fits)
            use.append(mask);
        else
            errors << tr("BH mask %1 does not fit the image and is left out").arg(i + 1);
    }
    const uint64_t rows = std::min<uint64_t>(measImage.height, std::min(measImage.startTimes.size, measImage.acqTimes.size));
    const uint64_t first = startRow > 0 ? uint64_t(startRow) : 0;
    // Keeps the loops below inside the pixel buffer; an image without width has nothing to
    // correct.
    if (width == 0 || uint64_t(width) * rows > measImage.data.size)
        return;
    // Without a usable mask the rows are blanked, so that no values of an earlier correction
    // remain in them.
    if (use.isEmpty()) {
        for (uint64_t i = first; i < rows; ++i)
            std::fill(bhImage.data.data + i * width, bhImage.data.data + (i + 1) * width, 0.0);
        return;
    }
    // The start times of the first usable mask choose the row for all of them; a mask with fewer
    // rows answers with its last one.
    const TDIImage& table = *use.first();
    std::vector<const double*> maskRows(use.size());
    // The search begins at table row 0 even when startRow is further down; the first corrected row
    // walks up to its place, and the following rows continue from there.
    uint32_t k = 0;
    for (uint64_t i = first; i < rows; ++i) {
        const double s = measImage.startTimes.data[i];
        const double t = measImage.acqTimes.data[i];
        k = maskRowOf(table.startTimes, table.height, k, s);
        for (int m = 0; m < use.size(); ++m)
            maskRows[m] = use[m]->data.data + uint64_t(std::min(k, use[m]->height - 1)) * width;
        const double* measured = measImage.data.data + i * width;
        double* out = bhImage.data.data + i * width;
        // 300 counts in 0.1 s are 3000 per second; against a mask rate of 5000 the result is 1 -
        // 0.6 = 0.4, and equal rates give 0. A raw mask is divided by its own time here. A single
        // usable mask can also be a processed one, for instance when it came from a file or when
        // the other masks do not fit.
        if (use.size() == 1) {
            const TDIImage& mask = *use.first();
            const double tm = mask.acqTimes.data[std::min(k, mask.height - 1)];
            for (uint32_t c = 0; c < width; ++c) {
                const double v = measured[c];
                const double M = maskRows[0][c];
                // A processed mask holds the logarithm of its rate.
                const double rate = mask.processed ? std::exp(M) : (tm != 0.0 ? M / tm : 0.0);
                // Without acquisition time or without a mask rate the quotient cannot be formed,
                // and the pixel becomes 0.
                const bool formed = t != 0.0 && (mask.processed ? true : (M != 0.0 && tm != 0.0)) && rate != 0.0;
                out[c] = formed ? 1.0 - (v / t) / rate : 0.0;
            }
            continue;
        }
        // Two usable masks mean at least two in the list, so processMasksHeld has converted them
        // all and every mask row read here holds logarithms.
        for (uint32_t c = 0; c < width; ++c) {
            const double v = measured[c];
            if (v <= 0.0 || t == 0.0) {
                out[c] = 0.0;
                continue;
            }
            const double G = std::log(v / t);
            const int last = int(use.size()) - 1;
            // Finds the neighbours a and a + 1 whose values enclose G. The values are expected to
            // fall from mask to mask, so the order of the list matters. With 9, 8 and 7 and G =
            // 7.5, a becomes 1. A G at or above the first value uses the first pair and one below
            // the last value uses the last pair.
            int a = 0;
            if (maskRows[0][c] > G) {
                a = last - 1;
                for (int h = 0; h < last; ++h)
                    if (maskRows[h + 1][c] <= G) {
                        a = h;
                        break;
                    }
            }
            const double La = maskRows[a][c], Lb = maskRows[a + 1][c];
            const double Ta = use[a]->thickness, Tb = use[a + 1]->thickness;
            // A straight line through the two masks: with the values 8 and 7 at thickness 1 and 2,
            // G = 7.5 gives 1 + (-0.5) * 1 / (-1) = 1.5. Outside the pair the line is extended, so
            // G = 6.5 gives 2.5. Equal values would divide by 0 and give 0 instead.
            out[c] = Lb == La ? 0.0 : Ta + (G - La) * (Tb - Ta) / (Lb - La);
        }
    }
}

bool TdiMgr::saveBH(const char* path)
{
    HDF hdf;
    if (!path || !*path) {
        emit sigError(tr("Could not open file %1").arg(QString()));
        return false;
    }
    // Copies: a scan that corrects its frames may process the masks meanwhile.
    std::vector<TDIImage> held;
    {
        std::lock_guard<std::mutex> hold(imageLock);
        for (const TDIImage* mask : masks)
            held.push_back(*mask);
    }
    const bool opened = hdf.open(path, HDF::OVERWRITE, 0) == 0;
    int status = opened ? hdf.setDouble("/Version", 1.0) : HDF::ERR_ERROR;
    // Masks are numbered from 0 without gaps, which loadBH relies on. The loop ends after the
    // first mask with a failed write, as the file will not be committed then.
    for (size_t i = 0; status == 0 && i < held.size(); ++i) {
        const TDIImage& mask = held[i];
        const std::string base = "/BH_TDI/BH_" + std::to_string(i) + "/";
        const uint64_t values = std::min<uint64_t>(uint64_t(mask.width) * mask.height, mask.data.size);
        status |= hdf.setU32(base + "Width", mask.width);
        status |= hdf.setU32(base + "Height", mask.height);
        status |= hdf.setU32(base + "Repeat", mask.repeat);
        status |= hdf.setDouble(base + "Thickness", mask.thickness);
        status |= hdf.setDouble(base + "FrameTime", mask.frameTime);
        status |= hdf.setDouble(base + "TotalTime", mask.totalTime);
        status |= hdf.setDoubleBuff(base + "Data", mask.data.data, values);
        status |= hdf.setDoubleBuff(base + "AcqTimes", mask.acqTimes.data, std::min<uint64_t>(mask.height, mask.acqTimes.size));
        status |= hdf.setDoubleBuff(base + "StartTimes", mask.startTimes.data,
                                    std::min<uint64_t>(mask.height, mask.startTimes.size));
        // Which form the values have: raw counts or logarithmic rates.
        status |= hdf.setByte(base + "Processed", mask.processed ? 1 : 0);
    }
    return finishWrite(hdf, opened, status, path);
}

// Adds the file's masks behind those already held. A mask that fails its checks is reported and
// skipped, while the others are still loaded and the result remains true.
bool TdiMgr::loadBH(const char* path)
{
    {
        std::lock_guard<std::mutex> hold(imageLock);
        dirty = true;
    }
    const QString name = QString::fromUtf8(path ? path : "");
    HDF hdf;
    if (!readableFile(path) || hdf.openReading(path, hdfjournal::kReaderWaitMs) != 0) {
        emit sigError(tr("Could not open file %1").arg(name));
        return false;
    }
    if (!hdf.exists("/BH") && !hdf.exists("/BH_TDI")) {
        hdf.close();
        emit sigError(tr("Invalid file format %1").arg(name));
        return false;
    }
    // A file that has /BH but no /BH_TDI is accepted without adding a mask.
    if (!hdf.exists("/BH_TDI")) {
        hdf.close();
        return true;
    }
    int n = 0;
    // The groups are counted first and then addressed as BH_0 to BH_(n - 1), the numbering that
    // saveBH writes.
    for (const std::string& item : hdf.subItems("/BH_TDI"))
        if (item.rfind("BH_", 0) == 0)
            ++n;
    for (int i = 0; i < n; ++i) {
        const std::string base = "/BH_TDI/BH_" + std::to_string(i) + "/";
        const uint32_t width = hdf.getU32(base + "Width", 0);
        const uint32_t height = hdf.getU32(base + "Height", 0);
        const uint64_t values = uint64_t(width) * height;
        // All three tables must have exactly the length that Width and Height state, because they
        // are read below into buffers of that size.
        if (values == 0 || hdf.elementCount(base + "Data") != int64_t(values) ||
            hdf.elementCount(base + "AcqTimes") != int64_t(height) || hdf.elementCount(base + "StartTimes") != int64_t(height)) {
            emit sigError(tr("Invalid file format %1").arg(name));
            continue;
        }
        auto* mask = new TDIImage;
        mask->width = width;
        mask->height = height;
        mask->repeat = hdf.getU32(base + "Repeat", 0);
        mask->thickness = hdf.getDouble(base + "Thickness", 0.0);
        mask->frameTime = hdf.getDouble(base + "FrameTime", 0.0);
        mask->totalTime = hdf.getDouble(base + "TotalTime", 0.0);
        mask->data.resize(values);
        mask->startTimes.resize(height);
        mask->acqTimes.resize(height);
        if (hdf.getDoubleBuff(base + "Data", mask->data.data, values) != 0 ||
            hdf.getDoubleBuff(base + "AcqTimes", mask->acqTimes.data, height) != 0 ||
            hdf.getDoubleBuff(base + "StartTimes", mask->startTimes.data, height) != 0) {
            // The mask is not in the list yet, so nothing else would delete it.
            delete mask;
            emit sigError(tr("Invalid file format %1").arg(name));
            continue;
        }
        // Files without the form's record hold processed masks.
        mask->processed = hdf.exists(base + "Processed") ? hdf.getByte(base + "Processed", 1) != 0 : true;
        // Held for one append at a time, so that reading the file does not hold up the frames of a
        // running scan.
        std::lock_guard<std::mutex> hold(imageLock);
        masks.append(mask);
    }
    hdf.close();
    return true;
}

// Takes the mask out of the list under the lock and deletes it afterwards. By then it can no
// longer be reached: the frame callback and the correction look masks up under imageLock, and
// saveBH works on copies. An index outside the list removes nothing.
void TdiMgr::removeMask(int index)
{
    TDIImage* mask = nullptr;
    {
        std::lock_guard<std::mutex> hold(imageLock);
        dirty = true;
        if (index < 0 || index >= masks.size())
            return;
        mask = masks.takeAt(index);
        // A mask measurement may still be adding frames to this mask; its callback must find null
        // instead of a deleted mask.
        if (currentMask == mask)
            currentMask = nullptr;
    }
    delete mask;
}

} // namespace PluginAssaykit
