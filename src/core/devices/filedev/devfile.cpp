/*
 * Presents recorded data as a detector: an acquisition steps through the replayed frames, waits
 * the requested time for each and raises the usual acquisition events. It runs on the caller's
 * thread and returns when the replay ends. Frames reach clients in one of two ways, chosen by the
 * browsing flag: from the list gathered by the last acquisition, or straight from the file device
 * after a step with prepareNextData(). The busy lock admits one replay at a time, while dataLock
 * guards the list and the browsed item. Detector settings are mostly accepted without effect.
 */
#include "devices/filedev/devfile.h"

#include <chrono>
#include <thread>

#include "strutils.h"
#include "zv/IData.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zvcore.h"
#include "zverrors.h"

namespace zv {

namespace {

// Returned when there is no next frame and also when preparing it fails.
constexpr int ERR_NO_MORE_DATA = -1032;
constexpr uint32_t FILE_DEV_LOCK_TIMEOUT_MS = 500;
constexpr uint32_t CHIP_SIZE = 256;

// An output file is asked for by a name that is not empty.
bool wantsFile(const char* fileName) { return fileName && fileName[0] != '\0'; }

} // namespace

DevFile::DevFile(IHwDevFile* hwDev, IDataMgr* dataMgr) : DevIface(hwDev), hwFile(*this, hwDev), dataMgr(dataMgr)
{
    mpxInfo.pixelCount = CHIP_SIZE * CHIP_SIZE;
    mpxInfo.chipCount = 1;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 0.0;
    mpxInfo.acqTimeMin = 1e-8;
    mpxInfo.acqTimeMax = 3600.0;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    eventMgr.createEvent("AcqMeasStarted", &evtAcqMeasStarted, EVENT_SYNC);
    eventMgr.createEvent("AcqFinished", &evtAcqFinished, EVENT_SYNC);
    eventMgr.createEvent("AcqSerieFinished", &evtAcqSerieFinished, EVENT_SYNC);
    eventMgr.createEvent("AcqMeasFinished", &evtAcqMeasFinished, EVENT_SYNC);
}

DevFile::~DevFile()
{
    releaseAcqData();
    releaseBrowsed();
}

// The list holds one reference to each entry, and destroy() gives it back. Clients that took their
// own reference through acqDataRefInc keep their data.
void DevFile::releaseAcqData()
{
    std::lock_guard<std::mutex> hold(dataLock);
    for (IData* data : acqData)
        data->destroy();
    acqData.clear();
}

// Drops the reference to the item served last while browsing. The pointer is cleared under the
// same lock, so a second call does nothing.
void DevFile::releaseBrowsed()
{
    std::lock_guard<std::mutex> hold(dataLock);
    if (browsed)
        browsed->destroy();
    browsed = nullptr;
}

// ---------------------------------------------------------------------------------------
// Device base

int DevFile::deviceType() { return ZV_DEVTYPE_DATADEV; }
bool DevFile::isBusy() { return hwFile.with([&](IHwDevFile* hw) { return hw->isBusy(); }, false); }

// Straight to the event manager, without the device mutex: a listener may be added while
// an acquisition of another thread holds the device.
int DevFile::registerEvent(const char* name, DevEventFunc listener, long user)
{
    eventMgr.addEventListener(name, listener, user);
    return 0;
}

int DevFile::unregisterEvent(const char* name, DevEventFunc listener, long user)
{
    eventMgr.removeEventListener(name, listener, user);
    return 0;
}

// Closes and reopens both layers in order: base, hardware device, then this device's own
// initialisation and the base's reconnect. The scope spans the whole sequence, and the result is
// that of initDevice().
int DevFile::reconnect()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    Dev::closeDevice();
    if (hwFile.get()) {
        hwFile->closeDevice();
        hwFile->initDevice();
    }
    int result = initDevice();
    Dev::reconnect();
    return result;
}

IParamMgr* DevFile::parameters() { return hwFile.with([&](IHwDevFile* hw) { return hw->parameters(); }, nullptr); }
int DevFile::loadFactoryConfig() { return ZV_ERR_NOT_FOUND; }

int DevFile::defaultConfigFileNameString(IString* path)
{
    // With directory "cfg", name "Replay" and serial 7 the path is "cfg/Replay7.xml". A missing
    // directory or name becomes an empty string, and a null output is ignored.
    if (path) {
        const char* dir = zvCore.configsDir();
        path->set(str::format("%s/%s%u.xml", dir ? dir : "", info.name ? info.name : "", info.serial).c_str());
    }
    return 0;
}

IObject* DevFile::privateInterface() { return hwFile.with([&](IHwDevFile* hw) { return hw->privateInterface(); }, nullptr); }

int DevFile::sendRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3)
{
    return hwFile.with([&](IHwDevFile* hw) { return hw->sendRawData(data, size, arg1, arg2, arg3); }, ZV_ERR_NOT_SUPPORTED);
}

int DevFile::receiveRawData(uint8_t* data, uint32_t size, uint64_t arg1, uint64_t arg2, uint64_t arg3)
{
    return hwFile.with([&](IHwDevFile* hw) { return hw->receiveRawData(data, size, arg1, arg2, arg3); }, ZV_ERR_NOT_SUPPORTED);
}

int DevFile::executeCE(uint16_t command, void** args, void* result)
{
    return hwFile.with([&](IHwDevFile* hw) { return hw->executeCE(command, args, result); }, 0);
}

void* DevFile::statusCE() { return nullptr; }
void* DevFile::lastDataCE() { return nullptr; }
int DevFile::destroyCE() { return 0; }
int DevFile::restartDevice() { return 0; }

// Replayed data need no detector configuration, so there is nothing to warn about.
void DevFile::checkHasDefaultConfiguration() {}

// ---------------------------------------------------------------------------------------
// Acquisitions

int DevFile::doFileAcquisition(uint32_t count, double time)
{
    // Nothing to replay is a success, and no event is raised.
    if (count == 0)
        return 0;
    // The longest single sleep, and so roughly the delay before an abort is noticed during the
    // wait. A time of 0.25 s is slept as 100, 100 and 50 ms.
    const auto interval = std::chrono::milliseconds(time < 0.2 ? 1 : 100);
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    for (uint32_t i = 0; i < count; ++i) {
        // The order matters: preparing moves the replay on, so it is tried only when a next frame
        // is reported. Each pass of the loop uses up one recorded frame.
        if (!hwFile.get() || !hwFile->isNextData() || hwFile->prepareNextData() != 0) {
            // Said with the size of what is replayed: a run of a hundred frames that stops
            // after three reads as a fault unless the user learns the data hold only three.
            const uint32_t held = hwFile.get() ? hwFile->frameCount() : 0;
            if (held == 0)
                return logError(ERR_NO_MORE_DATA, "No more data");
            return logError(ERR_NO_MORE_DATA, "No more data: the replayed data hold %u frame%s, all served.", held,
                            held == 1 ? "" : "s");
        }
        // A zero or negative time puts the deadline at now, so the wait is skipped and frames are
        // served as fast as they load.
        const auto deadline = std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::duration<double>(time > 0.0 ? time : 0.0));
        for (auto now = std::chrono::system_clock::now(); now < deadline; now = std::chrono::system_clock::now()) {
            // Never sleep past the deadline: short times are met to the millisecond.
            auto left = deadline - now;
            std::this_thread::sleep_for(left < interval ? left : std::chrono::system_clock::duration(interval));
            if (aborting)
                return ZV_ERR_ABORTED;
        }
        // The reference that comes with lastData() goes into the list without another increment;
        // releaseAcqData() gives it back.
        IData* data = hwFile->lastData();
        if (!data) {
            const char* reason = hwFile->lastError();
            return logError(ZV_ERR_ACQ_FAILED, "%s",
                            reason && *reason ? reason : "The replayed frame could not be loaded.");
        }
        {
            std::lock_guard<std::mutex> hold(dataLock);
            // From the first new frame on, the data accessors serve the list instead of the
            // browsed item.
            browsing = false;
            acqData.push_back(data);
        }
        // Raised after dataLock is released: a listener will often fetch the frame through
        // acqDataRefInc, which takes the same mutex and would block on it. The value is the
        // frame's index, starting at 0 in each series.
        fireEvent(evtAcqFinished, static_cast<long>(i));
        // With no waiting time this is the only abort check, and it also catches an abort made by
        // a listener of the event above.
        if (aborting)
            return ZV_ERR_ABORTED;
    }
    return 0;
}

// On 0 the caller holds the busy lock and must release it; on an error the lock is not held. The
// caller sets acqRunning itself, after this check.
int DevFile::lockForStart()
{
    if (!busyLock.lock())
        return logDevLockError();
    // A listener of the running replay (a measurement callback) runs on its thread and so
    // holds the busy lock too: a start from there would replay under the running one.
    if (acqRunning) {
        busyLock.unlock(false);
        return logDevLockError();
    }
    return 0;
}

// Runs one series and returns its result. Only count and time reach doFileAcquisition; the other
// settings are kept in request. A refused call returns before the start event, so it raises no
// events.
int DevFile::runAdvanced(uint32_t count, double time, uint32_t acqType, uint32_t acqMode, uint32_t fileType,
                         uint32_t fileFlags, const char* fileName, bool integral)
{
    if (wantsFile(fileName))
        return logError(ZV_ERR_NOT_SUPPORTED, "Saving to file is not yet supported.");
    if (int refused = lockForStart())
        return refused;
    acqRunning = true;
    fireEvent(evtAcqMeasStarted, 0);
    aborting = false;
    // The last two values stand for one series wanted and none finished.
    request = FileAcqRequest{acqType, count, time, acqMode, fileType, fileFlags, integral, 1, 0};
    releaseAcqData();
    int result = doFileAcquisition(count, time);
    // On failure the event carries the error code in place of a frame index.
    if (result != 0)
        fireEvent(evtAcqFinished, result);
    // Still raised inside the run, so a listener that tries to start another replay from here is
    // refused by lockForStart.
    fireEvent(evtAcqMeasFinished, result);
    // Cleared before the unlock; otherwise the next thread to get the lock could still see a
    // running replay and be refused.
    acqRunning = false;
    busyLock.unlock(false);
    // The caller learns the outcome here as well as from the events.
    return result;
}

int DevFile::doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    return doAdvancedAcquisition(count, time, 0, 0, fileType, 0, fileName);
}

int DevFile::doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    return doAdvancedIntegralAcquisition(count, time, 0, 0, fileType, 0, fileName);
}

int DevFile::doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                   uint32_t fileType, uint32_t fileFlags, const char* fileName)
{
    return runAdvanced(count, time, acqType, acqMode, fileType, fileFlags, fileName, false);
}

int DevFile::doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                           uint32_t fileType, uint32_t fileFlags, const char* fileName)
{
    return runAdvanced(count, time, acqType, acqMode, fileType, fileFlags, fileName, true);
}

// Repeats the series as often as asked, or once without a repeat record. The list is emptied only
// before the first series, so frames add up: count 10 repeated 3 times leaves 30 entries and needs
// 30 recorded frames.
int DevFile::doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void*)
{
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Invalid argument. acqPars cannot be NULL");
    if (wantsFile(params->fileName))
        return logError(ZV_ERR_NOT_SUPPORTED, "Saving to file is not yet supported.");
    if (params->count == 0)
        return logError(ZV_ERR_INVALID_ARG, "Acqusition count cannot be 0");
    if (int refused = lockForStart())
        return refused;
    acqRunning = true;
    aborting = false;
    fireEvent(evtAcqMeasStarted, 0);
    request = FileAcqRequest{params->type, params->count, params->time, params->mode, params->outputType,
                             params->outputFlags, params->integral, repeat ? repeat->count : 1u, 0};
    releaseAcqData();
    // The caller's repeat count is read again after every series: switching repeat off
    // during the run ends it after the current series.
    while (!aborting) {
        // Another thread may change the count during the run, hence the atomic read. The repeat
        // record must stay valid until this method returns.
        if (repeat)
            request.repeatCount = __atomic_load_n(&repeat->count, __ATOMIC_ACQUIRE);
        // Not a test for equality, because the count may drop below the series already done:
        // lowered from 5 to 1 during the third series, it ends the run with 3 finished. A count of
        // 0 at the start runs no series and still returns 0.
        if (request.finishedSeries >= request.repeatCount)
            break;
        int result = doFileAcquisition(params->count, params->time);
        // An abort noticed inside a series also comes through here, as ZV_ERR_ABORTED.
        if (result != 0) {
            fireEvent(evtAcqFinished, result);
            // Every started measurement ends with "AcqMeasFinished", so that a client
            // waiting for it is not left hanging when the data run out.
            fireEvent(evtAcqMeasFinished, result);
            acqRunning = false;
            busyLock.unlock(false);
            return result;
        }
        ++request.finishedSeries;
        // The value is the number of series finished so far, so the first event carries 1.
        fireEvent(evtAcqSerieFinished, static_cast<long>(request.finishedSeries));
    }
    acqRunning = false;
    busyLock.unlock(false);
    // The run is over and its lock released by now, so a listener may start the next acquisition
    // from here.
    fireEvent(evtAcqMeasFinished, 0);
    return 0;
}

int DevFile::doContinuousAcquisition(uint32_t, double, uint32_t)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Continuous Acquisition is not supported.");
}

// No pixel memory is tested. The outputs follow the order used by DevTpx3::doDigitalTest, matches
// first and errors second, so this reports all pixels as matching and gives no error frame.
int DevFile::doDigitalTest(unsigned* badPixels, unsigned* result, IMpxFrame** frame)
{
    if (badPixels)
        *badPixels = pixelCount();
    if (result)
        *result = 0;
    if (frame)
        *frame = nullptr;
    return 0;
}

// Only sets a flag and does not wait: the replay sees it at its next check and ends on its own
// thread. The flag stays set until the next acquisition clears it.
int DevFile::abortOperation()
{
    aborting = true;
    return 0;
}

bool DevFile::isAcquisitionRunning() { return acqRunning; }
bool DevFile::isAcquisitionAborting() { return aborting; }
uint32_t DevFile::supportedAcqModes() { return mpxInfo.supportedAcqModes; }
uint32_t DevFile::supportedAcqTypes() { return mpxInfo.supportedAcqTypes; }

// ---------------------------------------------------------------------------------------
// Acquired and browsed data

uint32_t DevFile::acqDataCount()
{
    // While browsing there is one current item however many frames the file holds; frameCount()
    // gives the total.
    if (browsing)
        return hwFile.with([](IHwDevFile* hw) { return hw->frameCount() > 0 ? 1u : 0u; }, 0u);
    std::lock_guard<std::mutex> hold(dataLock);
    return static_cast<uint32_t>(acqData.size());
}

uint32_t DevFile::acqFrameCount() { return acqDataCount(); }

double DevFile::acqTimeMin() { return 1e-7; }
double DevFile::acqTimeMax() { return 100000.0; }

// The caller gets a reference of its own and has to destroy it. While browsing, the index is
// ignored and the current item is served.
IData* DevFile::acqDataRefInc(uint32_t index)
{
    if (browsing) {
        releaseBrowsed();
        IData* data = hwFile.with([&](IHwDevFile* hw) { return hw->lastData(); }, nullptr);
        if (!data)
            return nullptr;
        // Two references are needed: the one from lastData() stays with this device in browsed,
        // and this one goes to the caller.
        data->incRefCount();
        IMpxFrame* frame = data->asIMpxFrame(0);
        std::lock_guard<std::mutex> hold(dataLock);
        browsed = data;
        // Data without a frame say nothing about the size, so the last one stays.
        if (frame) {
            // Browsing sets the reported size from the data, replacing what setChipLayout worked
            // out.
            widthPx = frame->width();
            heightPx = frame->height();
        }
        return data;
    }
    std::lock_guard<std::mutex> hold(dataLock);
    if (index >= acqData.size())
        return nullptr;
    acqData[index]->incRefCount();
    return acqData[index];
}

// Hands out the data locked but without an extra reference, so the device's own reference keeps it
// alive. Returns null for an index out of range, missing data or a lock not obtained in time.
IData* DevFile::acqDataLocked(uint32_t index, uint32_t timeoutMs)
{
    IData* data = nullptr;
    if (browsing) {
        releaseBrowsed();
        data = hwFile.with([&](IHwDevFile* hw) { return hw->lastData(); }, nullptr);
        if (!data)
            return nullptr;
        {
            std::lock_guard<std::mutex> hold(dataLock);
            browsed = data;
        }
    } else {
        std::lock_guard<std::mutex> hold(dataLock);
        if (index >= acqData.size())
            return nullptr;
        data = acqData[index];
        // The caller's timeout applies to browsed data only; list entries use the fixed one.
        timeoutMs = FILE_DEV_LOCK_TIMEOUT_MS;
    }
    return data->lock(timeoutMs) == 0 ? data : nullptr;
}

// With an empty list the index wraps round to 4294967295, which the range check turns into null.
IData* DevFile::lastAcqDataRefInc() { return acqDataRefInc(acqDataCount() - 1); }

IData* DevFile::lastAcqDataLocked(uint32_t) { return acqDataLocked(acqDataCount() - 1, FILE_DEV_LOCK_TIMEOUT_MS); }

// Returns the first frame of the data with one reference for the caller. Data without a frame give
// null, and the reference taken here is returned first.
IMpxFrame* DevFile::acqFrameRefInc(uint32_t index)
{
    IData* data = acqDataRefInc(index);
    if (!data)
        return nullptr;
    IMpxFrame* frame = data->asIMpxFrame(0);
    if (!frame) {
        data->destroy();
        return nullptr;
    }
    // The reference belongs to the frame the caller gets, whatever object held it.
    if (static_cast<IData*>(frame) != data) {
        // The frame's count goes up before the data are released, since releasing the holder first
        // could destroy the frame along with it.
        frame->incRefCount();
        data->destroy();
    }
    return frame;
}

IMpxFrame* DevFile::lastAcqFrameRefInc() { return acqFrameRefInc(acqDataCount() - 1); }

int DevFile::supportedDataFormats(unsigned* formats, size_t* count)
{
    if (!count)
        return logError(ZV_ERR_INVALID_ARG, "Size cannot be NULL.");
    // The count is the buffer's capacity on entry and the number of formats on return. It is
    // written before the capacity check, so a call with 0 fails but still tells the caller to
    // provide room for 1.
    size_t capacity = *count;
    *count = 1;
    if (capacity == 0)
        return logError(ZV_ERR_BUFFER_SMALL, "Buffer too small for the data formats (%zu)", capacity);
    if (!formats)
        return logError(ZV_ERR_INVALID_ARG, "Formats cannot be NULL.");
    formats[0] = ZV_DATAFORMAT_FRAME;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Set-up a replay has none of

int DevFile::resetMedipix() { return 0; }
// There are no DAC or pixel configuration objects, so these getters return null and callers must
// check for it.
IMpxDacs* DevFile::dacs() { return nullptr; }
IMpxDacs* DevFile::createCopyOfDacs() { return nullptr; }
// The value is dropped and success reported; bias() still reads 0.0 afterwards.
int DevFile::setBias(double) { return 0; }
double DevFile::bias() { return 0.0; }
double DevFile::biasMin() { return 0.0; }
double DevFile::biasMax() { return 0.0; }
double DevFile::biasVoltageSense() { return 0.0; }
double DevFile::biasCurrentSense() { return 0.0; }
bool DevFile::isBiasSenseSupported() { return false; }
bool DevFile::isSensorRefreshEnabled() { return false; }
int DevFile::enableSensorRefresh(bool, double) { return 0; }
int DevFile::doSensorRefresh() { return 0; }
bool DevFile::isSensorRefreshSupported() { return false; }
int DevFile::sensorRefreshString(IString*) { return 0; }
int DevFile::setSensorRefresh(const char*) { return 0; }
// Returns 0 without touching the output string, so the caller's text stays as it was.
int DevFile::sensorTypeString(int, IString*) { return 0; }
double DevFile::sensorThickness(int) { return 0.0; }
double DevFile::sensorPitch(int) { return 0.0; }
int DevFile::setSensorType(int, const char*) { return 0; }
int DevFile::setSensorThickness(int, double) { return 0; }
int DevFile::setSensorPitch(int, double) { return 0; }
int DevFile::setDacs(const IMpxDacs*) { return 0; }
IMpxPixCfg* DevFile::pixCfg() { return nullptr; }
IMpxPixCfg* DevFile::createCopyOfPixCfg() { return nullptr; }
int DevFile::setPixCfg(const IMpxPixCfg*) { return 0; }
int DevFile::eraseMatrix() { return 0; }
uint32_t DevFile::width() { return widthPx; }
uint32_t DevFile::height() { return heightPx; }
uint32_t DevFile::dataType() { return ZV_FRAMETYPE_DOUBLE; }
// Follows the present width and height, so it can change with setChipLayout or with a browsed
// frame of another size.
uint32_t DevFile::pixelCount() { return widthPx * heightPx; }
uint32_t DevFile::chipCount() { return 1; }
uint32_t DevFile::chipType() { return ZV_CHIPTYPE_TPX; }

int DevFile::chipIDsList(IStrList* ids)
{
    if (ids)
        ids->add("0");
    return 0;
}

int DevFile::chipIDSummaryStr(IString* text)
{
    if (text)
        text->set("0");
    return 0;
}

int DevFile::refreshDacs() { return 0; }
int DevFile::refreshPixelCfg() { return 0; }
bool DevFile::isPolarityPositive(int) { return false; }
int DevFile::setPolarityPositive(int, bool) { return 0; }

int DevFile::chipLayout(unsigned* width, unsigned* height, unsigned* order, unsigned* angles)
{
    chipsLayout.layout(width, height, order, angles);
    return 0;
}

int DevFile::setChipLayout(uint32_t width, uint32_t height, const unsigned* order, const unsigned* angles)
{
    // A refused layout leaves the old one in place; saying so beats reporting success.
    if (chipsLayout.setLayout(width, height, order, angles) != 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip layout (%u x %u)", width, height);
    // Each chip adds 256 pixels per side: a layout 2 wide and 1 high gives 512 x 256.
    widthPx = CHIP_SIZE * chipsLayout.width();
    heightPx = CHIP_SIZE * chipsLayout.height();
    return 0;
}

uint32_t DevFile::adcCount() { return 0; }
double DevFile::adcValue(uint32_t) { return 0.0; }
int DevFile::doSoftwareTrigger(uint32_t) { return 0; }
bool DevFile::isReadyForSoftwareTrigger(uint32_t) { return false; }
// Accepted without keeping the listener. It would have nothing to report, as acquisitions that
// name an output file are refused.
int DevFile::registerBeforeSaveDataEvent(BeforeSaveDataFunc, long) { return 0; }
int DevFile::unregisterBeforeSaveDataEvent(BeforeSaveDataFunc, long) { return 0; }
bool DevFile::isConfigInDeviceSupported() { return false; }
bool DevFile::hasConfigInDevice() { return false; }
int DevFile::loadConfigFromDevice() { return ZV_ERR_NOT_SUPPORTED; }
int DevFile::saveConfigToDevice() { return ZV_ERR_NOT_SUPPORTED; }
int DevFile::enableInterpolationOfMaskedPixels(bool, uint32_t) { return ZV_ERR_NOT_SUPPORTED; }
bool DevFile::isInterpolationOfMaskedPixelsEnabled() { return false; }
bool DevFile::isTriggerMaster() { return true; }

int DevFile::devMpxInfo(_devMpxInfo* record)
{
    if (record)
        *record = mpxInfo;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Replay position

int DevFile::prepareNextData()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    if (!hwFile.get())
        return ZV_ERR_NO_DATA;
    int result = hwFile->prepareNextData();
    // Outside an acquisition a step switches to browsing: the old list is dropped and the
    // accessors serve the prepared item. During a run the list has to stay, because it belongs to
    // the replay in progress.
    if (result == 0 && !acqRunning) {
        releaseAcqData();
        browsing = true;
    }
    return result;
}

bool DevFile::isNextData()
{
    return hwFile.with([](IHwDevFile* hw) { return hw->isNextData(); }, false);
}

int DevFile::setData(const char* path)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    if (!hwFile.get())
        return ZV_ERR_NO_DATA;
    // Only the file device changes its source. Frames already in the list stay available until the
    // next acquisition or the next prepareNextData() outside a run.
    return hwFile->setData(path);
}

// Without the hardware device this returns 0 and leaves path untouched, so the result alone does
// not prove that a file name was written.
int DevFile::currentFile(IString* path) { return hwFile.with([&](IHwDevFile* hw) { return hw->currentFile(path); }, 0); }
uint32_t DevFile::frameCount() { return hwFile.with([&](IHwDevFile* hw) { return hw->frameCount(); }, 0); }
uint32_t DevFile::currentFrameIndex() { return hwFile.with([&](IHwDevFile* hw) { return hw->currentFrameIndex(); }, 0); }

} // namespace zv
