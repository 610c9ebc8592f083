// The device's acquisitions: the mode and trigger settings, the preparation of the board, the
// one-frame-per-start path for long exposures, the board-driven run (short exposures,
// continuous read/write, TDI) through the data processor, and lastData.
//
// Every acquisition ends with exactly one of the events finished (2), failed (4) or aborted
// (6): the core turns "finished" into success, so a failure is never followed by it.
#include "brndev.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "strutils.h"
#include "threadwait.h"

namespace HwMarlo {

namespace {

constexpr double kTdiMinimum = 1e-5;
constexpr int kEndWaitMs = 10000;
// How long a start waits for the thread of a series that was stopped or ended: its last
// steps (the drain after a stop, the decoder's end) take at most this beyond the exposure.
constexpr double kThreadEndSeconds = 15.0;
// How long after its last frame a board-driven run looks for data the board should not send.
constexpr double kExtraDataWaitSeconds = 0.05;
// How long a board-driven run waits for the first bytes of its next frame beyond the
// exposure (the read of a frame that has begun keeps its own time-out).
constexpr double kFrameWaitSeconds = 10.0;
// How long a stop waits, in all, for the run's thread to leave the board: the thread looks at
// the stop every few milliseconds while it waits for data, so this is only reached by a read
// that hangs in the middle of a frame; the stop then returns and the run ends on its own.
constexpr double kStopWaitSeconds = 2.0;
// How long a start that settles a board which still sends drains between two status reads.
constexpr double kSettleSliceSeconds = 0.05;
constexpr int kSettleGraceMs = 200;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Takes and lets go of lock by the clock's deadline (the lock's own bound counts attempts,
// which a loaded machine stretches). True when it was free in time.
bool passedBy(ThreadSyncObject& lock, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (lock.lock(0)) {
            lock.unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleepMs(1);
    }
}

} // namespace

int BrnDev::setAcqMode(uint32_t mode)
{
    AMpx3Dev::setAcqMode(mode);
    if (triggerMaster) {
        const bool start = (mode & 0x01) != 0, stop = (mode & 0x02) != 0;
        triggerMode = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    } else {
        // A board that is not the master starts on the master's trigger.
        triggerMode = 1;
    }
    if (overrideTriggerMode >= 0 && overrideTriggerMode != INT_MIN)
        triggerMode = int(overrideTriggerMode);
    tdiMode = (mode & ZV_ACQMODE_TDI) != 0;
    return 0;
}

uint32_t BrnDev::triggerBits() const
{
    uint32_t bits = 0;
    if (runTrigger == 1 || runTrigger == 3)
        bits |= 1u << 25;
    if (runTrigger == 2 || runTrigger == 3)
        bits |= 1u << 26;
    return bits;
}

uint32_t BrnDev::triggerSettings()
{
    if (!params)
        return 0;
    return (paramByte("TriggerStg", 0) & 3u) | (paramBool("TriggerWaitForReady", false) ? 4u : 0u) |
           (paramByte("TriggerOutLevel", 0) != 0 ? 0x10u : 0u);
}

int BrnDev::prepareAcquisition(uint32_t count, double seconds)
{
    if (boardMaySend.load()) {
        if (int rc = settleAfterStop())
            return rc;
    }
    // Nothing an earlier run or reply left on the data connection may become part of a frame.
    cmdMgr->drainData();
    abortFlag = false;
    acqTime = seconds;
    lastAcqTimeSec = seconds;
    acqCount = count;
    procFrameIndex = 0;
    fastPath = seconds < burstLimit || continuousRW;
    if (tdiMode && seconds < kTdiMinimum)
        return logError(ZV_ERR_INVALID_ARG, "Acquisition time cannot be smaller than 1e-5 in TDI mode.");
    if (cmdMgr->setAcqTimer(tdiMode ? seconds / 256 : seconds) != 0)
        return -1;
    eraseMatrix();
    cmdMgr->setReadoutOMRs();
    cmdMgr->sendOMRMode(0, NOLOG, FILL, ACK);
    setReadoutBitSize();
    logFunctionNoLine("Set Trigger");
    cmdMgr->writeRegister(PERF_ACQ, ACQ_TRGSTG, triggerSettings());
    cmdMgr->switchChannel(-1, DATAOUT_ENABLED, CHAN_ACTIVE, NOLOG);
    return 0;
}

double BrnDev::frameQuietSeconds() const
{
    return std::min(acqTime + kExtraDataWaitSeconds, 1.0);
}

void BrnDev::report(uint64_t run, uint32_t event, long value)
{
    SyncHold hold(reportLock);
    if (runNumber.load() == run)
        dispatcher.setEvent(event, value, false);
}

int BrnDev::refuse(int code, const char* text)
{
    SyncHold hold(logLock);
    if (log)
        log->log(code, LL_ERR, text);
    lastErrorText = text;
    return code;
}

int BrnDev::startAcquisition(uint32_t count, double seconds)
{
    if (int rc = guard())
        return rc;
    if (count == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid acquisition count 0");
    // A series nobody stopped is still wanted; one that was stopped (also by the core when it
    // could not take a frame) or has ended is on its way out: its thread is awaited.
    if (acqRunning && !abortFlag)
        return refuse(-1024, "Acquisition is already running");
    const double endWait = kThreadEndSeconds + acqTime;
    // From here on the last run is over for the caller: what its thread reports on its way
    // out (a late abort, a failure, a frame) would be taken for this run's. A report being
    // delivered is let finish first.
    if (!reportLock.lock(uint32_t(endWait * 1000)))
        return logError(-1024, "The last series' report did not end within %.1f s", endWait);
    ++runNumber;
    reportLock.unlock();
    // A start from the last run's closing event, on that run's thread, has nothing to wait
    // for: the thread's last steps after the event touch only the count below.
    const bool fromRunThread = acqThread.joinable() && acqThread.get_id() == std::this_thread::get_id();
    if (!fromRunThread && !waitForThreads(acqThreadActive, endWait))
        return logError(-1024, "The acquisition thread of the last series did not end within %.1f s", endWait);
    {
        SyncHold hold(devLock);
        logFunction("START ACQUISITION");
        if (int rc = prepareAcquisition(count, seconds))
            return rc;
        runTdi = tdiMode;
        runTrigger = triggerMode;
        runContinuousRW = continuousRW;
        acqRunning = true;
        fastRunning = fastPath || tdiMode;
        acqRun = runNumber.load();
    }
    // The previous run's thread has lowered the count as its last step: this join is short.
    if (acqThread.joinable() && !fromRunThread)
        acqThread.join();
    else if (acqThread.joinable())
        acqThread.detach();
    acqThreadActive.fetch_add(1);
    try {
        acqThread = std::thread([this] { acqFunc(); });
    } catch (const std::system_error& e) {
        acqRunning = false;
        fastRunning = false;
        acqThreadActive.fetch_sub(1);
        setBusy(false);
        return logError(-1018, "Cannot start the acquisition thread (%s)", e.what());
    }
    return 0;
}

int BrnDev::stopAcquisition()
{
    if (int rc = guard())
        return rc;
    logFunction("Stop Acquisition");
    stopAskedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    abortFlag = true;
    // Bounded, once for both locks: the run's thread lets go of the board within milliseconds
    // of the stop, except in a read that hangs in the middle of a frame, which ends with its
    // own time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(kStopWaitSeconds * 1000));
    if (passedBy(devLock, deadline))
        passedBy(frameLock, deadline);
    return 0;
}

void BrnDev::finishAcquisition(int failure)
{
    setBusy(false);
    // Cleared before the closing event: a start made from it, or right after it, is not
    // refused as one that comes while this run goes on.
    acqRunning = false;
    fastRunning = false;
    if (failure != 0)
        report(acqRun, ZV_HWEVT_ACQ_FAILED, failure);
    else if (abortFlag)
        report(acqRun, ZV_HWEVT_ACQ_ABORTED, 0);
    else
        report(acqRun, ZV_HWEVT_ACQ_FINISHED, 0);
}

void BrnDev::acqFunc()
{
    if (fastPath || runTdi) {
        tdiRowTimeAccumulator = 0;
        acqFuncFast();
    } else {
        acqFuncOneFrame();
    }
    // The last access of this thread: closing and destroying wait for it.
    acqThreadActive.fetch_sub(1);
}

void BrnDev::acqFuncOneFrame()
{
    cmdMgr->switchChannel(-1, DATAOUT_ENABLED, CHAN_ACTIVE);
    int failure = 0;
    for (uint32_t i = 0; i < acqCount && !abortFlag; ++i) {
        setBusy(true);
        frameLock.lock(ZV_TIMEOUT_INFINITE);
        logFunction("Perform Acquisition");
        if (swStart && !waitForSoftwareTrigger(&abortFlag)) {
            frameLock.unlock();
            break;
        }
        cmdMgr->writeRegister(PERF_ACQ, ACQ_START, triggerBits(), NOACK);
        bool exposing = true;
        while (exposing && !abortFlag) {
            const int64_t state = cmdMgr->readRegister(PERF_ACQ, ACQ_STATUS);
            if (state < 0) {
                // A board that no longer answers is not one that still exposes.
                failure = logError(int(state), "Cannot read the acquisition status (%s)", cmdMgr->lastError().c_str());
                break;
            }
            exposing = (state & 0xFF) != 0;
            if (exposing)
                sleepMs(10);
        }
        if (failure != 0) {
            frameLock.unlock();
            break;
        }
        if (abortFlag)
            cmdMgr->writeRegister(PERF_ACQ, ACQ_ABORT, 0);
        const int rc = readMatrixStream(-1, true, nullptr, false, false);
        if (rc != 0) {
            failure = logError(rc, "Cannot read matrix %s", cmdMgr->lastError().c_str());
            frameLock.unlock();
            break;
        }
        frameLock.unlock();
        if (!abortFlag) {
            setBusy(false);
            report(acqRun, ZV_HWEVT_DATA_READY, long(i));
        }
    }
    finishAcquisition(failure);
}

void BrnDev::acqFuncFast()
{
    const OMR kept = cmdMgr->omr;
    int failure = 0;
    setBusy(true);
    if (runTdi) {
        cmdMgr->omr.rowBlock = 0;
        cmdMgr->omr.rowBlockSelect = 1;
        cmdMgr->setReadoutOMRs();
        setReadoutBitSize();
    }
    uint32_t bits = triggerBits();
    if (runContinuousRW) {
        cmdMgr->switchChannel(-1, DATAOUT_DISABLED, CHAN_BOARD, NOLOG);
        cmdMgr->omr.operationMode = 0;
        cmdMgr->omr.readWrite = 1;
        cmdMgr->sendOMR(NOLOG, FILL, ACK);
        cmdMgr->setReadoutOMRs();
        bits |= 1u << 24 | 1u << 27;
    } else {
        bits |= 1u << 24;
    }
    const unsigned depth = cmdMgr->omr.counterDepth;
    const bool deser = depth == 2 || depth == 3;
    const uint64_t bytes = curMatrixStreamByteSize(-1, deser);
    cmdMgr->setupMatrixDeserializer(deser, runTdi ? 383 : 98303);
    cmdMgr->setReadoutByteCount(uint32_t(bytes - 33));
    const uint64_t frameBytes = runTdi ? bytes * 256 : bytes;
    const uint32_t boardFrames = runTdi ? acqCount * 256 : acqCount;
    int rc = dataProc ? dataProc->startProcessing(uint32_t(frameBytes), cmdMgr->getReadBitsSize(), cmdMgr->omr,
                                                  uint32_t(cmdMgr->activeChannelCount),
                                                  uint32_t(cmdMgr->chipsPerChannel), readCounter, runTdi, true, deser)
                      : -1;
    if (rc != 0)
        failure = logError(rc, "Cannot start the data processor (rc=%d)", rc);
    uint32_t committed = 0;
    if (failure == 0) {
        cmdMgr->switchChannel(-1, DATAOUT_ENABLED, CHAN_ACTIVE);
        cmdMgr->streaming = true;
        cmdMgr->writeRegister(PERF_ACQ, ACQ_START, ((boardFrames - 1) & 0xFFFFFF) | bits, NOACK);
        auto previous = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < acqCount; ++i) {
            frameLock.lock(ZV_TIMEOUT_INFINITE);
            logFunction("Perform Acquisition");
            const auto now = std::chrono::steady_clock::now();
            logAt(LL_DBG, "Acquisition %f", std::chrono::duration<double>(now - previous).count());
            previous = now;
            unsigned char* slot = dataProc->dataToWrite(frameBytes);
            while (!slot && !abortFlag) {
                sleepMs(10);
                slot = dataProc->dataToWrite(frameBytes);
            }
            if (abortFlag) {
                logAt(LL_DBG, "Acquisition abort.");
                cmdMgr->writeRegister(PERF_ACQ, ACQ_ABORT, 0);
                frameLock.unlock();
                break;
            }
            if (runTrigger == 1 || runTrigger == 3) {
                bool got = false;
                while (!got && !abortFlag) {
                    // Until the trigger comes, no data: the wait looks at the stop meanwhile.
                    const int ready = cmdMgr->waitForData(kFrameWaitSeconds, abortFlag);
                    if (ready == 1)
                        break;
                    if (ready == -10) {
                        logAt(LL_DBG, "No trigger received yet.");
                        continue;
                    }
                    rc = readMatrixStream(-1, false, slot, runTdi, deser, &abortFlag);
                    got = rc == 0;
                    // A board that closed the connection sends no trigger either: without
                    // this the loop would spin on failing reads until someone aborts.
                    if (!got && lost)
                        break;
                    if (!got)
                        logAt(LL_DBG, "No trigger received yet: %s", cmdMgr->lastError().c_str());
                }
                if (!got && lost && !abortFlag) {
                    failure = logError(rc, "Cannot read matrix: %s", cmdMgr->lastError().c_str());
                    frameLock.unlock();
                    break;
                }
                if (!got) {
                    logAt(LL_DBG, "Acquisition abort.");
                    cmdMgr->writeRegister(PERF_ACQ, ACQ_ABORT, 0);
                    frameLock.unlock();
                    break;
                }
            } else {
                // A frame that never comes: the wait ends at the stop the caller makes after
                // its own bound (an aborted run, not this run's failure), or else after the
                // exposure and kFrameWaitSeconds.
                const double exposure = runTdi ? acqTime * 256 : acqTime;
                const int ready = cmdMgr->waitForData(exposure + kFrameWaitSeconds, abortFlag);
                if (ready == 1) {
                    logAt(LL_DBG, "Acquisition abort.");
                    cmdMgr->writeRegister(PERF_ACQ, ACQ_ABORT, 0);
                    frameLock.unlock();
                    break;
                }
                rc = ready == 0 ? readMatrixStream(-1, false, slot, runTdi, deser, &abortFlag)
                                : cmdMgr->log(ready, LL_ERR, "No frame from the board within %.1f s (frame %u of %u)",
                                              exposure + kFrameWaitSeconds, i + 1, acqCount);
                if (rc != 0 && abortFlag) {
                    // Stopped while the frame was read: the stop, not the read, ends the run.
                    cmdMgr->writeRegister(PERF_ACQ, ACQ_ABORT, 0);
                    frameLock.unlock();
                    break;
                }
                if (rc != 0) {
                    failure = logError(rc, "Cannot read matrix: %s", cmdMgr->lastError().c_str());
                    frameLock.unlock();
                    break;
                }
            }
            dataProc->dataWritten(frameBytes);
            ++committed;
            frameLock.unlock();
        }
    }
    cmdMgr->streaming = false;
    // The frames the board had on their way when it was stopped: a board still sending the
    // frame it had under way reads as acquiring until that frame is out, and then they come
    // within a frame's time. The next start waits for this thread, so none of them is read as
    // a frame of the next run.
    if (abortFlag) {
        // A board that still acquires is not drained here until it is quiet, which it may
        // never be: the next start settles it within its own bound.
        if (waitForBoardIdle(kStopWaitSeconds + acqTime))
            cmdMgr->drainData(frameQuietSeconds());
        else
            boardMaySend = true;
    }
    // A board that sent a frame twice (or more than a frame) has sent more than the run asked
    // for: the frames handed on may be shifted, so the run is not a success. Continuous
    // read/write is left out: its board keeps streaming.
    if (failure == 0 && !abortFlag && !runContinuousRW && committed == acqCount) {
        const int extra = cmdMgr->drainData(frameQuietSeconds());
        if (extra > 0)
            failure = logError(-1, "The board sent %d bytes more than the %u frames of the run (a frame repeated)",
                               extra, acqCount);
    }
    if (runTdi || runContinuousRW) {
        cmdMgr->omr = kept;
        cmdMgr->setReadoutOMRs();
    }
    if (failure == 0 && !abortFlag) {
        logAt(LL_DBG, "Waiting for all frames to be processed.");
        // Bounded: a decoder that produces nothing new for 10 s will not finish.
        uint32_t seen = dataProc->readMatrixCount();
        auto lastProgress = std::chrono::steady_clock::now();
        while (uint64_t(dataProc->framesAnnounced()) < committed && !abortFlag) {
            sleepMs(100);
            const uint32_t now = uint32_t(dataProc->framesAnnounced());
            if (now != seen) {
                seen = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(kEndWaitMs)) {
                failure = logError(-1, "Frames were not processed (%u of %u)", now, committed);
                break;
            }
        }
        if (failure == 0)
            logAt(LL_DBG, "All Processed.");
    }
    if (dataProc)
        dataProc->stopProcessing();
    cmdMgr->setupMatrixDeserializer(false, 0);
    finishAcquisition(failure);
}

bool BrnDev::waitForBoardIdle(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const int64_t state = cmdMgr->readRegister(PERF_ACQ, ACQ_STATUS);
        // A board that does not answer has nothing more to send that could be waited for.
        if (state < 0 || (state & 0xFF) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= end) {
            logAt(LL_ERR, "The board still acquires %.1f s after the stop; its late data are drained.", seconds);
            return false;
        }
        sleepMs(5);
    }
}

int BrnDev::settleAfterStop()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point stopped{Clock::duration(stopAskedAt.load())};
    // A start long after the stop still gives the board a few reads: one that could not send
    // while nobody read its connection empties it now.
    const auto deadline =
        std::max(stopped + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, stopSettleSeconds))),
                 Clock::now() + std::chrono::milliseconds(kSettleGraceMs));
    // The run's bound for its frames is still the old run's here: acqTime is set after this.
    const double quiet = frameQuietSeconds();
    for (;;) {
        const int64_t state = cmdMgr->readRegister(PERF_ACQ, ACQ_STATUS);
        // What it sent meanwhile belongs to the stopped run: never a frame of the next one.
        const int dropped = cmdMgr->drainData(0.0, kSettleSliceSeconds);
        if (state < 0)
            return logError(int(state), "Cannot read the acquisition status before the start (%s)",
                            cmdMgr->lastError().c_str());
        if ((state & 0xFF) == 0)
            break;
        const auto now = Clock::now();
        if (now >= deadline)
            return logError(ZV_ERR_HW_FAILED,
                            "The board still sends data %.1f s after the last series was stopped (it does not "
                            "stop): the series is not started",
                            std::chrono::duration<double>(now - stopped).count());
        if (dropped <= 0)
            sleepMs(10);
    }
    // The frame it had under way when it fell idle comes within a frame's time.
    cmdMgr->drainData(quiet);
    boardMaySend = false;
    return 0;
}

void BrnDev::onProcFrameReady()
{
    report(acqRun, ZV_HWEVT_DATA_READY, long(procFrameIndex++));
}

zv::IData* BrnDev::lastData()
{
    if (!core || !core->dataMgr())
        return nullptr;
    zv::IMpxFrame* frame = core->dataMgr()->createFrame(256 * chipCount, 256, ZV_FRAMETYPE_U32);
    if (!frame)
        return nullptr;
    zv::RefDataBuff<uint32_t> view;
    if (frame->data(&view) != 0) {
        frame->destroy();
        return nullptr;
    }
    double rowTimes[256] = {};
    int rc;
    {
        SyncHold hold(devLock);
        rc = cmdMgr ? readMatrixInternal(view.data(), view.size(), true, rowTimes) : -1;
    }
    if (rc != 0) {
        frame->destroy();
        return nullptr;
    }
    if (acqRunning && runTdi) {
        double starts[256];
        double sum = 0;
        for (int r = 0; r < 256; ++r) {
            starts[r] = tdiRowTimeAccumulator + sum;
            sum += rowTimes[r];
        }
        tdiRowTimeAccumulator += sum;
        frame->addMetaData("RowAcqTimes", "RowAcqTimes", 9, rowTimes, sizeof rowTimes);
        frame->addMetaData("RowStartTimes", "RowStartTimes", 9, starts, sizeof starts);
    }
    return frame;
}

} // namespace HwMarlo
