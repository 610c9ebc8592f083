// The pixel device's acquisition engine: single, repeated, integral, spaced and continuous
// runs on the caller's thread, the hardware's events and the data path on the library's
// thread, the acquired-data list, metadata, abort and software trigger.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "data/mpxframe.h"
#include "datamgr.h"
#include "devices/devmpx.h"
#include "devices/tpseries.h"
#include "heldfolder.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"
#include "zverrors.h"

namespace zv {

namespace {

const char* const ABORTED_TEXT = "Acquisition aborted.";
constexpr uint32_t TDI_FRAME_COUNT = 1000000;

// Codes a hardware library may hand through as the acquisition's own result.
bool isPassedOnCode(long value) { return value >= -5998 && value <= -5001; }

using DataHold = SyncHold;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

IDevMpx* DevMpx::mpxView() { return dynamic_cast<IDevMpx*>(idev()); }

// ---------------------------------------------------------------------------------------
// Entries

int DevMpx::doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    return doAdvancedAcquisition(count, time, 0, 0, fileType, 0, fileName);
}

int DevMpx::doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName)
{
    return doAdvancedIntegralAcquisition(count, time, 0, 0, fileType, 0, fileName);
}

int DevMpx::doAdvancedAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode, uint32_t fileType,
                                  uint32_t fileFlags, const char* fileName)
{
    _MpxAcqParams params{acqType, count, time, acqMode, fileType, fileFlags, 1, false, false, false, fileName};
    return doAcquisition(&params, nullptr, nullptr);
}

int DevMpx::doAdvancedIntegralAcquisition(uint32_t count, double time, uint32_t acqType, uint32_t acqMode,
                                          uint32_t fileType, uint32_t fileFlags, const char* fileName)
{
    _MpxAcqParams params{acqType, count, time, acqMode, fileType, fileFlags, 1, true, false, false, fileName};
    return doAcquisition(&params, nullptr, nullptr);
}

void DevMpx::waitForAbortEnd()
{
    // A start from inside a listener or log receiver of this device is refused further on;
    // the abort may be waiting for the very run that this delivery holds up, so waiting for
    // it here could only end in the abort's time-out.
    if (firingOnThisThread())
        return;
    abortLock.lock(ZV_TIMEOUT_INFINITE);
    abortLock.unlock();
}

int DevMpx::refuseWhileAcquiring()
{
    // The busy lock is handed to the library's thread while it announces a frame, so a
    // listener there (a measurement callback) gets it too: a second start would reach the
    // hardware in the middle of the running acquisition.
    if (!acqRunning)
        return 0;
    busyLock.unlock(false);
    return logLockError();
}

namespace {

// Count and time checks shared by the ordinary and the continuous acquisition; 0 or a
// logged -1005.
int checkCountAndTime(Dev& dev, uint32_t count, double time, bool dataDriven, double minimum, double maximum)
{
    if (count == 0)
        return dev.logError(ZV_ERR_INVALID_ARG, "Acqusition count cannot be 0");
    if (time == 0.0 && dataDriven)
        return 0;
    if (!(time >= minimum && time <= maximum))
        return dev.logError(ZV_ERR_INVALID_ARG, "Invalid Acquisition Time %g s (Minimal: %g s, Maximal: %g)", time,
                            minimum, maximum);
    return 0;
}

} // namespace

int DevMpx::refuseClosing()
{
    if (isClosing())
        return logError(ZV_ERR_DEVICE_BUSY, "Cannot start an acquisition: the device is being closed.");
    return 0;
}

int DevMpx::refuseFromListener()
{
    if (!firingOnThisThread())
        return 0;
    busyLock.unlock(false);
    return logError(ZV_ERR_DEVICE_BUSY, "Cannot start an acquisition from a listener of this device's events.");
}

void DevMpx::abortForClosing()
{
    if (!isAcquisitionRunning())
        return;
    // Asked, not waited for: the closing waits for the runs itself, once for all devices and
    // within its own bound, and a start that never answers must not hold it up here.
    const double now = nowSeconds();
    if (!abortRequested.exchange(true)) {
        abortRequestTime = now;
        fireEvent(evtAcqAborting, 0);
    }
    // Asked again while the closing waits, but not more often than the hardware needs.
    if (now - closingStopTime.load() < CLOSING_STOP_PERIOD_S)
        return;
    closingStopTime = now;
    if (devMutex.lock(0)) {
        if (hwAcqRunning)
            stopHardwareRun();
        devMutex.unlock();
    }
}

namespace {

// The saves of a run into a held folder keep their private folder from one save to the next;
// it goes when the run ends, however it ends.
struct HeldFolderRun {
    int folder = -1;
    ~HeldFolderRun()
    {
        if (folder >= 0)
            releaseHeldFolder(folder);
    }
};

} // namespace

int DevMpx::doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific)
{
    HeldFolderRun held;
    RunScope run(*this);
    if (int refused = refuseClosing())
        return refused;
    // The whole run reaches the hardware: one admission for all of it.
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    waitForAbortEnd();
    if (!params)
        return logError(ZV_ERR_INVALID_ARG, "Invalid argument. acqPars cannot be NULL");
    if ((params->type & ZV_ACQTYPE_TESTPULSES) && !specific)
        return logError(ZV_ERR_INVALID_ARG, "For test pulse acquisition, acqSpecPars cannot be null");
    int checked = checkCountAndTime(*this, params->count, params->time, (params->type & ZV_ACQTYPE_DATADRIVEN) != 0,
                                    DevMpx::acqTimeMin(), DevMpx::acqTimeMax());
    if (checked)
        return checked;

    checkDeviceStatus(true);
    if (!busyLock.lock())
        return logLockError();
    if (int refused = refuseWhileAcquiring())
        return refused;
    if (int refused = refuseFromListener())
        return refused;
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        int code = logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_MUTEX_TEXT);
        busyLock.unlock(false);
        return code;
    }
    devMutex.unlock();

    abortRequested = false;
    abortStopPending = false;
    acqRunning = true;
    acqResult = 0;
    dataPathResult = 0;
    fireEvent(evtAcqMeasStarted, 0);
    createAcqInfo();
    AcqInfo& acq = acqRecord();
    acq.type = params->type;
    acq.mode = params->mode;
    acq.count = params->count;
    acq.time = params->time;
    acq.spacing = params->spacing ? params->spacing : 1;
    acq.integral = params->integral;
    acq.outputType = params->outputType;
    acq.outputFlags = params->outputFlags;
    acq.fileName = params->fileName ? params->fileName : "";
    if (std::string relative; !splitHeldFolderPath(acq.fileName, held.folder, relative))
        held.folder = -1;
    // The caller may switch the repeat off or on from another thread while the run starts.
    acq.repeatCount = repeat ? __atomic_load_n(&repeat->count, __ATOMIC_ACQUIRE) : 1;
    acq.repeatFlags = repeat ? repeat->outputFlags : 0;
    acq.repeatDigits = repeat ? repeat->outputDigits : 0;
    acq.repeatDelay = repeat ? repeat->delay : 0.0;

    int typeCheck = checkAcqInfoFileType();
    if (typeCheck != 0) {
        fireEvent(evtAcqFailed, typeCheck);
        acqRunning = false;
        busyLock.unlock(false);
        return typeCheck;
    }
    prepareRepeatIndex();
    hwMpx->setAcqMode(acq.mode);

    // The caller may change its repeat count while the run goes on (a window switching repeat
    // off ends the run after the current series): it is read again at every series boundary.
    // Series skipped over existing files count on top of it.
    const uint64_t skipped = acq.repeatIndex;
    auto seriesWanted = [&]() -> uint64_t {
        if (!repeat)
            return 1;
        return skipped + __atomic_load_n(&repeat->count, __ATOMIC_ACQUIRE);
    };
    bool abortedBeforeAnySeries = false;
    while (acq.repeatIndex < seriesWanted()) {
        if (abortRequested) {
            abortedBeforeAnySeries = acq.repeatIndex == skipped;
            break;
        }
        if (params->refreshDacs)
            refreshDacs();
        if (params->refreshPixCfg)
            refreshPixelCfg();
        deleteAcqData();
        if (sensorRefreshEnabled)
            doSensorRefreshImpl();
        acq.frameIndex = 0;
        acq.serieStartTime = nowSeconds();
        fireEvent(evtAcqSerieStarted, acq.repeatIndex);

        int result = 0;
        if (acq.type == ZV_ACQTYPE_FRAMES || acq.type == ZV_ACQTYPE_DATADRIVEN)
            result = doNormalAcquisition();
        else if (acq.type & ZV_ACQTYPE_TESTPULSES)
            result = doTpAcquisition(specific);

        acq.repeatIndex += 1;
        fireEvent(evtAcqSerieFinished, acq.repeatIndex);
        if (result != 0)
            return endRunAsFailed(result);
        biasCurrentSense();
        biasVoltageSense();
        if (acq.repeatDelay > 0) {
            double end = nowSeconds() + acq.repeatDelay;
            while (!abortRequested && nowSeconds() < end)
                sleepMs(10);
        }
    }

    // An abort that came before the first series could begin (a close right after the start)
    // ends the run as aborted, as one inside a series does: nothing was measured. One during
    // the delay after a whole series ends the run as it stands.
    if (abortedBeforeAnySeries) {
        endAsAbortedIfAsked();
        if (acqResult != 0)
            return endRunAsFailed(acqResult);
    }
    acqRunning = false;
    busyLock.unlock(false);
    fireEvent(evtAcqMeasFinished, acqResult);
    checkDeviceStatus(true);
    return 0;
}

int DevMpx::endRunAsFailed(int result)
{
    acqRunning = false;
    fireEvent(evtAcqFailed, result);
    fireEvent(evtAcqMeasFinished, result);
    busyLock.unlock(false);
    return result;
}

int DevMpx::doNormalAcquisition()
{
    acqResult = 0;
    dataPathResult = 0;
    AcqInfo& acq = acqRecord();
    if (acq.spacing < 2) {
        acqFinishedEvent.reset();
        int result = doHwAcquisition(acq.count, acq.time);
        return result ? result : acqResult.load();
    }
    uint32_t steps = acq.spacing * acq.spacing;
    for (uint32_t frame = 0; frame < acq.count; ++frame) {
        acq.spacingIndex = 0;
        for (uint32_t step = 0; step < steps; ++step) {
            acqFinishedEvent.reset();
            int result = setSpacingPixCfg(acq.spacing, acq.spacingIndex);
            if (result != 0)
                return result;
            result = doHwAcquisition(1, acq.time);
            if (result != 0) {
                setSpacingPixCfg(0, 0);
                return result;
            }
            acq.spacingIndex += 1;
            if (acqResult != 0 || abortRequested) {
                setSpacingPixCfg(0, 0);
                return acqResult;
            }
        }
        if (abortRequested)
            break;
    }
    setSpacingPixCfg(0, 0);
    return acqResult;
}

int DevMpx::doTpAcquisition(const void*) { return 0; }

int DevMpx::runTestPulseAcquisition(bool manualTpBits, const std::function<int()>& sendPulses)
{
    AcqInfo& acq = acqRecord();
    const uint32_t spacing = acq.spacing;
    auto step = [&]() -> int {
        int rc = setTestPulseSpacingPixCfg(spacing, acq.spacingIndex, manualTpBits);
        if (rc == 0)
            rc = eraseMatrix();
        if (rc == 0) {
            rc = sendPulses();
            if (rc != 0)
                logError(rc, "Test pulse acquisition failed (%s)", hwLastError().c_str());
        }
        if (rc == 0)
            onHwEventFunc(ZV_HWEVT_DATA_READY, 0);
        return rc;
    };
    const int failure = runTestPulseSeries(acq.count, spacing, acq.spacingIndex, abortRequested, step);
    // The pulsed pattern must not stay in the chips, whatever ended the series.
    const int restored = setTestPulseSpacingPixCfg(0, 0, false);
    return failure != 0 ? failure : restored;
}

int DevMpx::doSimpleTestPulseRequest(uint32_t count, uint32_t spacing, uint32_t fileType, const char* fileName,
                                     const void* tpParams)
{
    {
        Guard guard(*this);
        if (guard.result())
            return guard.result();
    }
    _MpxAcqParams acq{};
    acq.type = ZV_ACQTYPE_TESTPULSES;
    acq.count = count;
    acq.time = 0.1;
    acq.mode = 0;
    acq.outputType = fileType;
    acq.outputFlags = 0;
    acq.spacing = spacing;
    acq.integral = false;
    acq.refreshDacs = false;
    acq.refreshPixCfg = false;
    acq.fileName = fileName;
    return doAcquisition(&acq, nullptr, tpParams);
}

void DevMpx::stopHardwareRun()
{
    hwStopAsked = true;
    hwMpx.with([](IHwDevMpx* hw) { return hw->stopAcquisition(); }, 0);
}

int DevMpx::startHardwareRun(IHwDevMpx* hw, uint32_t count, double time)
{
    HwScope use(*this);
    if (!use || !hw)
        return logRemovedError();
    // The abort sets abortRequested before it looks at hwAcqRunning, and this sets
    // hwAcqRunning before it looks at abortRequested: either the abort sees the run and its
    // stop comes after the start has returned, or this sees the abort.
    hwStopAsked = false;
    hwAcqRunning = true;
    int started;
    {
        HwStartScope inStart(*this);
        started = hw->startAcquisition(count, time);
    }
    if (started != 0) {
        hwAcqRunning = false;
        return started;
    }
    // Through a fresh admission, not hw: a start that answers after its device was removed
    // finds the hardware handed back (the library may have freed it), and stops nothing.
    if (abortRequested && devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        stopHardwareRun();
        devMutex.unlock();
    }
    return 0;
}

int DevMpx::doHwAcquisition(uint32_t count, double time)
{
    // An abort that comes before the hardware has started (a closing's, say) ends the run as
    // aborted, as one during it does: never as a run that measured.
    if (abortRequested) {
        endAsAbortedIfAsked();
        return 0;
    }
    if (startHardwareRun(hwMpx.get(), count, time) != 0)
        return logError(ZV_ERR_ACQ_FAILED, "Starting acquisition failed (%s)", hwLastError().c_str());
    waitForAcqFinish(count, time);
    hwAcqRunning = false;
    // One that the hardware answered as a normal end (its stop came before the run had begun
    // there, say) ends it as aborted too.
    endAsAbortedIfAsked();
    return 0;
}

void DevMpx::endAsAbortedIfAsked()
{
    if (abortRequested && acqResult == 0) {
        logError(ZV_ERR_ABORTED, "%s", ABORTED_TEXT);
        acqResult = ZV_ERR_ABORTED;
    }
}

void DevMpx::waitForAcqFinish(uint32_t count, double time)
{
    constexpr uint32_t TRIGGER_MODES = 0x0F; // hardware and software start and stop triggers
    const double started = nowSeconds();
    // A run that waits for a trigger may rightly take any time until it is aborted.
    const bool triggered = (acqRecord().mode & TRIGGER_MODES) != 0;
    const double frameTime = std::isfinite(time) && time > 0 ? time : 0.0;
    const double runEnd = triggered ? HUGE_VAL : started + count * frameTime;
    lastHwAnswer = started;
    while (!acqFinishedEvent.wait(200)) {
        const bool aborting = abortRequested;
        // An abort asked from a listener on the library's thread stops nothing itself.
        if (abortStopPending.exchange(false) && devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
            if (hwAcqRunning)
                stopHardwareRun();
            devMutex.unlock();
        }
        if (hwAnswering > 0)
            continue;
        const double quietFrom = std::max(lastHwAnswer.load(), aborting ? abortRequestTime.load() : runEnd);
        const double limit = aborting ? HW_ABORT_ANSWER_LIMIT_S : HW_ANSWER_LIMIT_S + frameTime;
        if (nowSeconds() - quietFrom <= limit)
            continue;
        // The end report will not come: stop what may still run and end the run here. A stop
        // already made (the abort's) is not made again: the hardware had its bound for it.
        // The report that the stop may still bring is no longer this run's.
        hwAcqRunning = false;
        if (!hwStopAsked && devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
            stopHardwareRun();
            devMutex.unlock();
        }
        logError(aborting ? ZV_ERR_ABORTED : ZV_ERR_ACQ_FAILED,
                 "The hardware reported nothing for %g s: the acquisition ended without its end report.", limit);
        if (dataPathResult == 0)
            acqResult = aborting ? ZV_ERR_ABORTED : ZV_ERR_ACQ_FAILED;
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Continuous acquisition

int DevMpx::doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode)
{
    RunScope run(*this);
    if (int refused = refuseClosing())
        return refused;
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    waitForAbortEnd();
    // The same checks as any acquisition: a count of 0 would leave the ring without data to
    // announce, and the hardware must never be handed a time outside its limits.
    int checked = checkCountAndTime(*this, count, time, false, mpxInfo.acqTimeMin, mpxInfo.acqTimeMax);
    if (checked)
        return checked;
    checkDeviceStatus(true);
    if (!busyLock.lock())
        return logLockError();
    if (int refused = refuseWhileAcquiring())
        return refused;
    if (int refused = refuseFromListener())
        return refused;
    if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS)) {
        int code = logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_MUTEX_TEXT);
        busyLock.unlock(false);
        return code;
    }
    acqRunning = true;
    abortStopPending = false;
    fireEvent(evtAcqMeasStarted, 0);
    abortRequested = false;
    acqFinishedEvent.reset();
    acqResult = 0;
    dataPathResult = 0;
    createAcqInfo();
    acqRecord().type = ZV_ACQTYPE_FRAMES;
    acqRecord().integral = false;
    acqRecord().mode = acqMode;
    acqRecord().count = count;
    acqRecord().time = time;
    acqRecord().spacing = 1;
    acqRecord().continuous = true;
    acqRecord().repeatCount = 1;
    deleteAcqData();
    if (sensorRefreshEnabled)
        doSensorRefreshImpl();
    hwMpx->setAcqMode(acqMode);
    // The measurement stays running while the loop's thread takes it over: in between, an
    // abort must still find it and a second start must be refused (it would clear the abort
    // and run a second loop on the same hardware).
    devMutex.unlock();
    busyLock.unlock(false);
    continuousThreadEnded.reset();
    if (int started = ThreadWrapper::start(&DevMpx::continuousThreadWrapper, this)) {
        acqRunning = false;
        continuousThreadEnded.set();
        fireEvent(evtAcqMeasFinished, started);
        return logError(started, "Cannot start the thread of the continuous acquisition.");
    }
    return 0;
}

void DevMpx::endContinuousThread()
{
    // Testing the event takes its lock, so a thread that has just ended is seen whole.
    if (continuousThreadEnded.wait(0))
        return;
    // A loop given up on by the closing is asked to stop, not waited for again.
    if (runsAbandoned()) {
        abortForClosing();
        return;
    }
    abortOperation();
    // After an abort the loop ends within the hardware's answer limits.
    if (!continuousThreadEnded.wait(CONTINUOUS_END_WAIT_MS))
        logError(ZV_ERR_OPERATION_FAILED, "The continuous acquisition did not end within %u s.",
                 CONTINUOUS_END_WAIT_MS / 1000);
}

void DevMpx::continuousThreadWrapper(void* user) { static_cast<DevMpx*>(user)->continuousLoop(); }

void DevMpx::continuousLoop()
{
    {
        // The loop's thread is inside the device as a run: closing waits for it.
        RunScope run(*this);
        continuousRounds();
    }
    // The last touch of this device: closing or destroying it may go on from here.
    continuousThreadEnded.set();
}

void DevMpx::continuousRounds()
{
    bool locked = busyLock.lock();
    acqRunning = true;
    AcqInfo& acq = acqRecord();
    // The loop's rounds reach the hardware until it ends; after a hand-over none starts.
    HwScope use(*this);
    if (!use && acqResult == 0)
        acqResult = logRemovedError();
    while (use && !abortRequested) {
        acq.frameIndex = 0;
        acq.serieStartTime = nowSeconds();
        uint32_t frames = (acq.mode & ZV_ACQMODE_TDI) ? TDI_FRAME_COUNT : acq.count;
        int started = startHardwareRun(hwMpx.get(), frames, acq.time);
        if (started != 0) {
            acqRunning = false;
            hwAcqRunning = false;
            logError(ZV_ERR_ACQ_FAILED, "Starting acquisition failed (%s)", hwLastError().c_str());
            acqResult = started;
            break;
        }
        waitForAcqFinish(frames, acq.time);
        hwAcqRunning = false;
        acqFinishedEvent.reset();
        checkDeviceStatus(true);
        if (acqResult != 0)
            break;
    }
    // An abort between two rounds, or one that the hardware answered as a normal end, still
    // ends the measurement as aborted.
    endAsAbortedIfAsked();
    acqRunning = false;
    if (locked)
        busyLock.unlock(false);
    int result = acqResult;
    if (result != 0)
        fireEvent(evtAcqFailed, result);
    fireEvent(evtAcqMeasFinished, result);
}

// ---------------------------------------------------------------------------------------
// Hardware events and the data path

void DevMpx::onHwEventFunc(uint32_t event, long value)
{
    Dev::onHwEventFunc(event, value);
    // The end of a hardware run that this device no longer waits for (it ended the run
    // without the report, or the report comes before the next start): it must not end the
    // next run.
    const bool runEnd =
        event == ZV_HWEVT_ACQ_FINISHED || event == ZV_HWEVT_ACQ_FAILED || event == ZV_HWEVT_ACQ_ABORTED;
    if (runEnd && !hwAcqRunning)
        return;
    switch (event) {
    case ZV_HWEVT_DATA_READY:
        if (!abortRequested)
            onDataReady(value);
        break;
    case ZV_HWEVT_ACQ_FINISHED:
        // A failure the data path recorded for this run stands.
        if (dataPathResult == 0)
            acqResult = 0;
        acqFinishedEvent.set();
        break;
    case ZV_HWEVT_ACQ_FAILED:
        logError(ZV_ERR_ACQ_FAILED, "Acquisition failed (%s)", hwLastError().c_str());
        if (dataPathResult == 0)
            acqResult = isPassedOnCode(value) ? static_cast<int>(value) : ZV_ERR_ACQ_FAILED;
        acqFinishedEvent.set();
        break;
    case ZV_HWEVT_ACQ_ABORTED:
        // After the data path stopped the run the report only confirms the stop: the
        // failure that caused it stays the last error.
        if (dataPathResult == 0) {
            logError(ZV_ERR_ABORTED, "%s", ABORTED_TEXT);
            acqResult = ZV_ERR_ABORTED;
        }
        acqFinishedEvent.set();
        break;
    case ZV_HWEVT_BUSY_CHANGED:
        fireEvent(evtBusyChanged, value);
        break;
    case ZV_HWEVT_SWTRIGGER_READY:
        fireEvent(evtAcqSwTrgReady, value);
        swTriggerReady = true;
        break;
    case ZV_HWEVT_CFG_SAVE_PROGRESS:
        fireEvent(evtCfgSavingProgress, value);
        break;
    case ZV_HWEVT_CFG_LOAD_PROGRESS:
        fireEvent(evtCfgLoadingProgress, value);
        showSplashLoadingProgress(static_cast<int>(value));
        break;
    case ZV_HWEVT_FLASH_PROGRESS:
        if (!abortRequested)
            fireEvent(evtFwFlashProgress, value);
        break;
    default:
        break;
    }
}

void DevMpx::onDataReady(long value)
{
    AcqInfo& acq = acqRecord();
    if (sensorRefreshEnabled && sensorRefreshTime > 0 && nowSeconds() - lastSensorRefreshTime >= sensorRefreshTime)
        doSensorRefreshImpl();
    // Test-pulse series take one frame per spacing step; only ordinary spaced frames are
    // summed over their steps.
    bool summed = !(acq.type & ZV_ACQTYPE_TESTPULSES) && acq.spacing >= 2;
    bool lastStep = !summed || acq.spacingIndex == acq.spacing * acq.spacing - 1;

    if (readData() != 0) {
        int code = ZV_ERR_ACQ_FAILED;
        if (reconnectOnReadFailure) {
            reconnectOnReadFailure = false;
            dataPathResult = code;
            acqResult = code;
            abortOperationImpl(0.5, true);
            reconnect();
            return;
        }
        if (isPassedOnCode(value))
            code = static_cast<int>(value);
        dataPathResult = code;
        acqResult = code;
        abortOperationImpl(0, true);
        return;
    }
    if (!lastStep)
        return;

    IData* data = lastAcqDataRefInc();
    if (!data) {
        // An integral frame that could not be made, or a ring that keeps nothing: there is
        // nothing to save or announce, and the run cannot deliver what it was asked for.
        logError(ZV_ERR_NO_DATA, "No acquired data to save or announce.");
        dataPathResult = ZV_ERR_ACQ_FAILED;
        acqResult = ZV_ERR_ACQ_FAILED;
        abortOperationImpl(0, true);
        return;
    }
    if (!acq.integral || acq.frameIndex == acq.count - 1) {
        busyLock.temporaryUnlockStart();
        data->onEvent(ZV_DATAEVENT_BEFORE_SAVE);
        int saved = saveData();
        data->onEvent(ZV_DATAEVENT_AFTER_SAVE);
        busyLock.temporaryUnlockFinish();
        if (saved != 0) {
            dataPathResult = MPX_ACQ_SAVE_FAILED;
            acqResult = MPX_ACQ_SAVE_FAILED;
            abortOperationImpl(0, true);
            data->destroy();
            return;
        }
    }
    busyLock.temporaryUnlockStart();
    data->onEvent(ZV_DATAEVENT_BEFORE_ACQEVENT);
    fireEvent(evtAcqFinished, static_cast<long>(acq.frameIndex) + 1);
    data->onEvent(ZV_DATAEVENT_AFTER_ACQEVENT);
    busyLock.temporaryUnlockFinish();
    data->destroy();
    acq.frameIndex += 1;
}

int DevMpx::readData()
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    DataHold hold(dataLock);
    AcqInfo& acq = acqRecord();
    double started = hwMpx->lastAcqStartTime();
    acqStartTime = started > 0 ? started : nowSeconds() - hwMpx->lastAcqTime();
    IData* data = hwMpx->lastData();
    if (!data)
        return logError(ZV_ERR_READ_DATA, "Reading matrix failed (%s)", hwLastError().c_str());
    if (!acqData.empty() && acqData.back() == data)
        return 0;

    if (data->dataFormat() == ZV_DATAFORMAT_FRAME) {
        auto* frame = dynamic_cast<MpxFrame*>(data);
        if (!frame) {
            // The object was handed over with lastData: refusing it must not leak it, nor
            // release it twice when it is handed again.
            keepHandedData(data);
            return logError(ZV_ERR_READ_DATA, "Invalid data recived from device.");
        }
        frame->setDevice(idev());
        if (!(acq.mode & ZV_ACQMODE_TDI))
            supressMasked(frame);
        if (chipCnt >= 2) {
            frame->convertFromChipByChip();
            addMultiChipLayoutToFrame(frame);
        }
        if (!(acq.type & ZV_ACQTYPE_TESTPULSES) && acq.spacing >= 2) {
            if (!spacingSumFrame && dataMgr) {
                spacingSumFrame = dataMgr->createDeviceFrame(mpxView());
                if (spacingSumFrame)
                    spacingSumFrame->fillWithZeros();
            }
            if (spacingSumFrame)
                spacingSumFrame->addToFrame(frame);
            if (acq.spacingIndex != acq.spacing * acq.spacing - 1) {
                frame->destroy();
                return 0;
            }
            if (spacingSumFrame) {
                frame->copyDataFromFrame(spacingSumFrame);
                spacingSumFrame->destroy();
                spacingSumFrame = nullptr;
            }
        }
        addMpxMetaDataToIData(frame, -1);
        int adjusted = adjustReadFrame(frame);
        if (adjusted != 0) {
            frame->destroy();
            return adjusted;
        }
        if (interpolationEnabled)
            interpolateBadPixels(frame);
        if (acq.integral)
            addFrameToIntegralAndDestroy(frame);
        else
            addAcqData(frame);
        return 0;
    }

    data->setDevice(idev());
    if (!data->hasMetaData("Zarvo version"))
        addMpxMetaDataToIData(data, -1);
    if (acq.integral) {
        // A device that fills one object for the whole run hands the same object at every
        // frame with the one reference it gave the first time.
        keepHandedData(data);
        uint64_t frames = data->frameCount();
        IMpxFrame* last = frames ? data->asIMpxFrame(static_cast<uint32_t>(frames - 1)) : nullptr;
        // The frame is a view into the data object, which is released as a whole.
        if (IMpxFrame* integral = last ? integralFrameFor(last) : nullptr)
            addToIntegralFrame(integral, last);
    } else {
        addAcqData(data);
    }
    return 0;
}

int DevMpx::addFrameToIntegralAndDestroy(IMpxFrame* frame)
{
    DataHold hold(dataLock);
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    const bool first = acqData.empty();
    IMpxFrame* integral = integralFrameFor(frame);
    if (!integral && first) {
        frame->destroy();
        return logError(ZV_ERR_NO_MEMORY, "Cannot create the integral frame.");
    }
    if (integral)
        addToIntegralFrame(integral, frame);
    frame->destroy();
    return 0;
}

IMpxFrame* DevMpx::integralFrameFor(IMpxFrame* like)
{
    DataHold hold(dataLock);
    if (!acqData.empty())
        return dynamic_cast<IMpxFrame*>(acqData.front());
    IMpxFrame* integral = createIntegralFrame(like);
    if (!integral)
        return nullptr;
    integral->setDevice(idev());
    integral->fillWithZeros();
    addMpxMetaDataToIData(integral, 0.0);
    acqData.push_back(integral);
    acqFramesBeforeLast = 0;
    return integral;
}

IMpxFrame* DevMpx::createIntegralFrame(IMpxFrame* like)
{
    if (!like || !dataMgr)
        return nullptr;
    return dataMgr->createFrame(like->width(), like->height(), ZV_FRAMETYPE_U32);
}

int DevMpx::addSaturating(IMpxFrame* sum, IMpxFrame* frame)
{
    if (auto* own = dynamic_cast<MpxFrame*>(sum))
        return own->addToFrameSaturating(frame);
    return sum->addToFrame(frame);
}

int DevMpx::addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame)
{
    int result = addSaturating(integral, frame);
    integral->setAcqTime(integral->acqTime() + frame->acqTime());
    return result;
}

namespace {
uint64_t framesOf(IData* data)
{
    return data ? data->frameCount() : 0;
}
} // namespace

void DevMpx::addAcqData(IData* data)
{
    DataHold hold(dataLock);
    if (!acqData.empty())
        acqFramesBeforeLast += framesOf(acqData.back());
    acqData.push_back(data);
    if (acqRecord().continuous) {
        while (acqData.size() > acqRecord().count) {
            IData* front = acqData.front();
            if (acqData.size() > 1) {
                const uint64_t frames = framesOf(front);
                acqFramesBeforeLast -= std::min(frames, acqFramesBeforeLast);
            }
            front->destroy();
            acqData.erase(acqData.begin());
        }
        if (acqData.empty())
            acqFramesBeforeLast = 0;
    }
}

uint32_t DevMpx::servedAcqFrameCount()
{
    if (acqData.empty())
        return 0;
    return static_cast<uint32_t>(acqFramesBeforeLast + framesOf(acqData.back()));
}

void DevMpx::keepHandedData(IData* data)
{
    DataHold hold(dataLock);
    if (data == handedKept)
        return;
    IData* old = handedKept;
    handedKept = data;
    if (old)
        old->destroy();
}

void DevMpx::deleteAcqData()
{
    DataHold hold(dataLock);
    for (IData* data : acqData)
        data->destroy();
    acqData.clear();
    acqFramesBeforeLast = 0;
    keepHandedData(nullptr);
    if (spacingSumFrame) {
        spacingSumFrame->destroy();
        spacingSumFrame = nullptr;
    }
}

int DevMpx::supressMasked(IMpxFrame*) { return 0; }
int DevMpx::adjustReadFrame(IMpxFrame*) { return 0; }

// ---------------------------------------------------------------------------------------
// Metadata

int DevMpx::addMpxMetaDataToIData(IData* data, double time)
{
    if (!data)
        return logError(ZV_ERR_INVALID_ARG, "Data cannot be NULL.");
    const AcqInfo& acq = acqRecord();
    static const char VERSION[] = "1.8.4";
    data->addMetaData("Zarvo version", "Zarvo version", 0, VERSION, 5);
    double acqTime = time;
    if (time < 0)
        acqTime = acq.time != 0 ? acq.time : hwMpx.with([](IHwDevMpx* hw) { return hw->lastAcqTime(); }, 0.0);
    // A hardware library may have set the measured time on the frame already; that value
    // stays, and adding the item a second time would only log a refusal for every frame.
    if (!data->hasMetaData("Acq time"))
        data->addMetaData("Acq time", "Acquisition time [s]", 9, &acqTime, sizeof(acqTime));
    uint32_t repeats = acq.repeatCount;
    data->addMetaData("Repeat count", "Count of repeats", 5, &repeats, sizeof(repeats));
    int32_t type = static_cast<int32_t>(chipType());
    data->addMetaData("Mpx type", "Medipix type (1-MXR, 2-TPX, 3-MPX3, 4-TPX3, 5-TPX2)", 4, &type, sizeof(type));
    double start = acqStartTime;
    data->addMetaData("Start time", "Acquisition start time", 9, &start, sizeof(start));
    double serieStart = acq.serieStartTime;
    data->addMetaData("Acq Serie Start time", "Acquisition serie start time", 9, &serieStart, sizeof(serieStart));
    uint32_t index = acq.frameIndex;
    data->addMetaData("Acq Serie Index", "Acquisition serie index", 5, &index, sizeof(index));
    const _DevInfo identity = infoCopy();
    const char* iface = identity.name ? identity.name : "";
    data->addMetaData("Interface", "Readout interface", 0, iface, strlen(iface));

    char text[64] = {0};
    time_t seconds = static_cast<time_t>(start);
    auto micros = static_cast<unsigned>(std::lround((start - std::floor(start)) * 1e6) % 1000000);
    char ctimeText[32] = {0};
    ctime_r(&seconds, ctimeText);
    snprintf(text, sizeof(text), "%.19s.%06u%.5s", ctimeText, micros, ctimeText + 19);
    data->addMetaData("Start time (string)", "Acquisition start time (string)", 0, text, sizeof(text));

    std::string chipboard = getChipIDsSummaryName();
    data->addMetaData("ChipboardID", "Chipboard ID", 0, chipboard.c_str(), chipboard.size());
    double hv = biasVolts;
    data->addMetaData("HV", "High voltage [V]", 9, &hv, sizeof(hv));
    return 0;
}

void DevMpx::addMultiChipLayoutToFrame(IMpxFrame* frame)
{
    unsigned across = 0;
    unsigned down = 0;
    chipsLayout.layout(&across, &down, nullptr, nullptr);
    std::vector<unsigned> order(static_cast<size_t>(across) * down);
    std::vector<unsigned> angles(order.size());
    if (order.empty())
        return;
    chipsLayout.layout(&across, &down, order.data(), angles.data());
    std::vector<int32_t> orderI(order.begin(), order.end());
    std::vector<int32_t> anglesI(angles.begin(), angles.end());
    frame->addMetaData("Chips layout", "Order of chips in matrix", 4, orderI.data(), orderI.size() * 4);
    frame->addMetaData("Chips angles layout", "Angles of chips in matrix (0=0, 1=90, 2=180, 3=270)", 4,
                       anglesI.data(), anglesI.size() * 4);
}

// ---------------------------------------------------------------------------------------
// Abort

int DevMpx::abortOperation() { return abortOperationImpl(2.0, false); }

int DevMpx::abortOperationImpl(double timeout, bool signal)
{
    // A listener of this device on the thread that delivers the run's data (an "AcqFinished"
    // callback) holds up the run until it returns: waiting here for the run to end could
    // only time out. The abort is asked for and the waiting acquisition stops the hardware.
    const bool fromListener = !signal && acqRunning && firingOnThisThread();
    // Announced before the abort lock is taken: synchronous listeners run under the event
    // manager's mutex, and one of them (a measurement callback starting a measurement) may
    // be waiting for the abort lock meanwhile.
    fireEvent(evtAcqAborting, 0);
    abortLock.lock(ZV_TIMEOUT_INFINITE);
    abortRequestTime = nowSeconds();
    abortRequested = true;
    if (fromListener) {
        abortStopPending = true;
        abortLock.unlock();
        return 0;
    }
    auto stopHardware = [this]() {
        if (!devMutex.lock(MPX_DEVICE_MUTEX_WAIT_MS))
            return logError(ZV_ERR_DEVICE_BUSY, "%s", MPX_DEVICE_MUTEX_TEXT);
        if (hwAcqRunning)
            stopHardwareRun();
        devMutex.unlock();
        return 0;
    };
    int result = stopHardware();
    if (result == 0 && signal && timeout <= 0) {
        // The data path ends its own run: the hardware's end report, which the stop brings,
        // lets the waiting acquisition go on (its quiet limit ends the run should the report
        // never come). Waiting here for the run's end would hold the library's thread while
        // the caller may already start the next run, which this abort would then stop; and
        // ending the run before the report would let that report end the next run.
        abortLock.unlock();
        return 0;
    }
    if (result == 0) {
        if (signal)
            acqFinishedEvent.set();
        // One stop: a hardware that does not answer it (a read hanging in the middle of a
        // frame) is stopped no further, its run ends at the abort's quiet limit in
        // waitForAcqFinish, and a late report of it reaches no later run. A hardware that
        // still reports (the frames it had on their way) is waited for as the run waits for
        // it, up to the old bound.
        const double limit = std::max(timeout, HW_ABORT_ANSWER_LIMIT_S) + ABORT_END_MARGIN_S;
        const double cap = abortRequestTime.load() + timeout + ABORT_RUN_END_WAIT_S;
        while (acqRunning) {
            const double now = nowSeconds();
            const double quietFrom = std::max(abortRequestTime.load(), lastHwAnswer.load());
            if (now >= cap || (hwAnswering == 0 && now - quietFrom > limit))
                break;
            sleepMs(10);
        }
        if (acqRunning)
            result = logError(ZV_ERR_OPERATION_FAILED, "Cannot stop acquisition.");
    }
    abortLock.unlock();
    return result;
}

void DevMpx::dropToShell()
{
    deleteAcqData();
    {
        std::lock_guard<std::mutex> hold(sentPixCfgLock);
        std::vector<uint8_t>().swap(sentPixCfg);
    }
    {
        DataHold hold(dataLock);
        std::vector<uint8_t>().swap(badPixelMap);
    }
    // The families have let their configurations' records go first: those read the layout
    // through this table, under the same lock. The frames read it no more once the hardware
    // is handed back (each frame converts through a copy of its own).
    auto records = lockPixCfgRecords();
    chipsLayout.releaseTable();
}

void DevMpx::onAcqAbort()
{
    if (abortRequested)
        fireEvent(evtAcqAborted, 0);
}

// ---------------------------------------------------------------------------------------
// Acquired data and capabilities

bool DevMpx::isAcquisitionRunning() { return acqRunning; }
bool DevMpx::isAcquisitionAborting() { return abortRequested; }
uint32_t DevMpx::supportedAcqModes() { return mpxInfo.supportedAcqModes; }
uint32_t DevMpx::supportedAcqTypes() { return mpxInfo.supportedAcqTypes; }
// The hardware information is replaced by a reconnect under extBiasLock.
double DevMpx::acqTimeMin()
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    return mpxInfo.acqTimeMin;
}

double DevMpx::acqTimeMax()
{
    std::lock_guard<std::mutex> hold(extBiasLock);
    return mpxInfo.acqTimeMax;
}

uint32_t DevMpx::acqDataCount()
{
    DataHold hold(dataLock);
    return static_cast<uint32_t>(acqData.size());
}

uint32_t DevMpx::acqFrameCount() { return acqDataCount(); }

IData* DevMpx::acqDataLocked(uint32_t index, uint32_t timeoutMs)
{
    DataHold hold(dataLock);
    if (index >= acqData.size())
        return nullptr;
    acqData[index]->lock(timeoutMs);
    return acqData[index];
}

IData* DevMpx::acqDataRefInc(uint32_t index)
{
    DataHold hold(dataLock);
    if (index >= acqData.size())
        return nullptr;
    acqData[index]->incRefCount();
    return acqData[index];
}

IData* DevMpx::lastAcqDataRefInc()
{
    DataHold hold(dataLock);
    uint32_t count = acqDataCount();
    return count ? acqDataRefInc(count - 1) : nullptr;
}

IData* DevMpx::lastAcqDataLocked(uint32_t timeoutMs)
{
    DataHold hold(dataLock);
    uint32_t count = acqDataCount();
    return count ? acqDataLocked(count - 1, timeoutMs) : nullptr;
}

IMpxFrame* DevMpx::lastAcqFrameRefInc()
{
    IData* data = lastAcqDataRefInc();
    if (!data)
        return nullptr;
    auto* frame = dynamic_cast<IMpxFrame*>(data);
    if (!frame)
        data->decRefCount();
    return frame;
}

IMpxFrame* DevMpx::acqFrameRefInc(uint32_t index)
{
    IData* data = acqDataRefInc(index);
    if (!data)
        return nullptr;
    auto* frame = dynamic_cast<IMpxFrame*>(data);
    if (!frame)
        data->decRefCount();
    return frame;
}

int DevMpx::doDigitalTest(unsigned*, unsigned*, IMpxFrame**) { return 0; }

int DevMpx::supportedDataFormats(unsigned* formats, size_t* count)
{
    if (!count)
        return logError(ZV_ERR_INVALID_ARG, "Size cannot be NULL.");
    constexpr size_t capacityNeeded = sizeof(mpxInfo.dataFormats) / sizeof(mpxInfo.dataFormats[0]);
    size_t used = 0;
    while (used < capacityNeeded && mpxInfo.dataFormats[used] != 0)
        ++used;
    size_t capacity = *count;
    *count = used;
    if (capacity < capacityNeeded)
        return ZV_ERR_BUFFER_SMALL;
    if (!formats)
        return logError(ZV_ERR_INVALID_ARG, "Formats cannot be NULL.");
    for (size_t i = 0; i < used; ++i)
        formats[i] = mpxInfo.dataFormats[i];
    return 0;
}

int DevMpx::doSoftwareTrigger(uint32_t index)
{
    HwScope use(*this);
    if (!use)
        return logRemovedError();
    swTriggerReady = false;
    return hwMpx->doSoftwareTrigger(index);
}

bool DevMpx::isReadyForSoftwareTrigger(uint32_t) { return swTriggerReady; }

int DevMpx::enableInterpolationOfMaskedPixels(bool enable, uint32_t flags)
{
    interpolationEnabled = enable;
    interpolationFlags = flags;
    return 0;
}

bool DevMpx::isInterpolationOfMaskedPixelsEnabled() { return interpolationEnabled; }

} // namespace zv
