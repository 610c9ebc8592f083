/*
 * Runs several member devices as one measuring device. Each run gives every member its own thread;
 * the threads meet before a frame, take it, and the last one to finish joins the members' frames
 * and sends the events while the others wait. devLock guards the frame state and is taken again by
 * a thread that already holds it, so it has to be recursive; logLock guards the log and the last
 * error. liveThreads counts the threads that may still touch the device, so closing and destroying
 * stop the run and wait for it to fall to zero.
 */
#include "compositedev.h"
#include "cnumbers.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>

#include "framejoin.h"
#include "zv/IDataMgr.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/zvcapi.h"

namespace HwComposite {

namespace {

// How long closing waits for the member threads of a run to end.
constexpr int kCloseWaitMs = 10000;

std::string memberName(zv::IDevMpx* dev)
{
    zv::String text;
    if (dev->fullNameStr(&text) == 0 && text.get())
        return text.get();
    return "?";
}

// An abort only raises the flag and does not set the event, so the wait is cut into slices:
// sliceMs bounds how long an abort can go unnoticed.
void waitSlices(Event& event, std::atomic<bool>& abort, uint32_t sliceMs)
{
    while (!event.wait(sliceMs) && !abort) {
    }
}

} // namespace

DevMpx::DevMpx(const char* devName, zv::IZarvo* zarvo, const std::string& logs, int idx,
               std::vector<zv::IDevMpx*> list)
    : core(zarvo), logsDir(logs), name(devName ? devName : "Composite"), index(idx), members(std::move(list))
{
    // Without a core there are no parameter managers, and the destructor allows for that. The
    // member devices are only borrowed and are not destroyed here.
    if (core) {
        params = core->createParamMgr();
        inDevParams = core->createParamMgr();
    }
    if (!members.empty())
        devType = members[0]->deviceType();
    fillRecords();
}

DevMpx::~DevMpx()
{
    // The member threads use the fields released below, so they have to be stopped first.
    stopAndWait();
    // A frame handed out by takeLastData() is no longer this object's to destroy.
    if (lastFrame && !lastFrameTaken)
        lastFrame->destroy();
    if (params)
        params->destroy();
    if (inDevParams)
        inDevParams->destroy();
}

// Runs in the constructor and again from initBase(), when the chips have been counted: three chips
// give 196608 pixels. The bias and time limits are those of the first member alone.
void DevMpx::fillRecords()
{
    info = {};
    // Points into this object's own string, so copies of the record are good only while the device
    // exists.
    info.name = name.c_str();
    info.type = ZV_DEVINFO_TYPE_COMPOSITE;
    info.vendor = 2; // the maker's own devices
    info.serial = static_cast<uint32_t>(index);
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    mpxInfo = {};
    mpxInfo.pixelCount = 65536u * chipTotal;
    mpxInfo.chipCount = chipTotal;
    if (!members.empty()) {
        zv::IDevMpx* first = members[0];
        mpxInfo.chipType = first->chipType();
        mpxInfo.biasMin = first->biasMin();
        mpxInfo.biasMax = first->biasMax();
        mpxInfo.acqTimeMin = first->acqTimeMin();
        mpxInfo.acqTimeMax = first->acqTimeMax();
        mpxInfo.supportedAcqModes = first->supportedAcqModes();
    }
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.sensorRefreshSupported = false;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
}

// Code 0 goes to the log file only. A negative code also becomes the last error and, like code 1,
// reaches the callback as level 1; 2 and 3 keep their own level. The code is returned so that a
// caller can log and fail in one statement.
int DevMpx::log(int code, const char* format, ...)
{
    const cnum::Scope numbers;
    SyncHold hold(logLock);
    std::vector<char> text(512);
    for (;;) {
        va_list args;
        // The argument list is used up by each formatting attempt, so it is started anew when the
        // text did not fit and the buffer has grown to the reported length plus one.
        va_start(args, format);
        const int n = vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (n < 0) {
            text.assign(1, '\0');
            break;
        }
        if (static_cast<size_t>(n) < text.size())
            break;
        text.resize(static_cast<size_t>(n) + 1);
    }
    if (code < 0)
        lastErrorText = text.data();
    if (devLog)
        devLog->log(LL_ERR, "%s", text.data());
    if (logFunc && (code == 1 || code < 0))
        logFunc(1, text.data(), logUser);
    else if (logFunc && (code == 2 || code == 3))
        logFunc(static_cast<uint32_t>(code), text.data(), logUser);
    return code;
}

void DevMpx::setLastError(const std::string& text)
{
    SyncHold hold(logLock);
    lastErrorText = text;
}

const char* DevMpx::lastErrorNow()
{
    SyncHold hold(logLock);
    // The returned pointer must outlive the lock while a member thread may replace the text, so
    // the copies are used in turn: a pointer stays valid until the ring comes round to its slot
    // again.
    std::string& copy = lastErrorCopies[lastErrorCopy++ % std::size(lastErrorCopies)];
    copy = lastErrorText;
    return copy.c_str();
}

int DevMpx::notSupported(const char* what)
{
    setLastError(std::string(what) + " is not supported by the composite device.");
    return ZV_ERR_NOT_SUPPORTED;
}

// Collects the chip IDs and makes one record per member, in member order, which is also the order
// of the chips in the joined frame. The threads receive plain pointers to the records, so each is
// allocated on its own and the list is rebuilt only while no run is on.
int DevMpx::initBase()
{
    devLog = std::make_unique<FileLog>(logsDir + "/composite.log", true, false, false, true);
    chipTotal = 0;
    chipIds.clear();
    acqInfos.clear();
    for (size_t i = 0; i < members.size(); ++i) {
        zv::StrList ids;
        members[i]->chipIDsList(&ids);
        for (uint32_t c = 0; c < ids.size(); ++c)
            chipIds.push_back(ids.get(c));
        chipTotal += ids.size();
        auto record = std::make_unique<DevAcqInfo>();
        record->owner = this;
        record->dev = members[i];
        record->first = i == 0;
        record->name = memberName(members[i]);
        acqInfos.push_back(std::move(record));
    }
    // The records filled by the constructor did not yet know the number of chips.
    fillRecords();
    connected = true;
    return 0;
}

int DevMpx::start(uint32_t count, double time)
{
    log(0, "Starting acquisition...");
    // The threads of a run that has reported its end are only leaving.
    for (int i = 0; i < kCloseWaitMs && liveThreads != 0 && closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Threads still alive here belong to a run that is going on, or did not leave within the wait
    // above.
    if (liveThreads != 0)
        return log(ZV_ERR_DEVICE_BUSY, "The composite device is measuring already");
    {
        SyncHold hold(devLock);
        inFrame = 0;
        aborting = false;
        closed = false;
        lastTime = time;
        frameCount = count;
        startEvent.reset();
        doneEvent.reset();
    }
    // Nothing to measure: the run is reported as finished without creating a thread.
    if (count == 0) {
        closeRun(ZV_HWEVT_ACQ_FINISHED, 0);
        return 0;
    }
    // Every member thread must exist for the frame barrier: the run starts only when all do.
    liveThreads = static_cast<int>(acqInfos.size());
    // Set before the first thread exists, because a thread that leaves early compares its exit
    // count with this number.
    startedThreads = liveThreads;
    exitedThreads = 0;
    for (size_t i = 0; i < acqInfos.size(); ++i) {
        DevAcqInfo* record = acqInfos[i].get();
        record->time = time;
        record->count = count;
        record->state = 0;
        if (ThreadWrapper::start(&DevMpx::deviceAcqFuncWrapper, record) != 0) {
            {
                // The threads already created see the flag and leave the frame barrier, which can
                // no longer fill up.
                SyncHold hold(devLock);
                aborting = true;
                closed = true; // the caller learns it from the result, no event
            }
            {
                SyncHold hold(devLock);
                startedThreads = static_cast<int>(i);
            }
            // Takes off the members that never got a thread. If the second of three fails (i = 1),
            // 3 - 2 leaves the one running thread, and stopAndWait() waits for that one.
            liveThreads -= static_cast<int>(acqInfos.size() - i);
            stopAndWait();
            return log(ZV_ERR_OPERATION_FAILED, "Cannot start the thread of member %s", record->name.c_str());
        }
    }
    return 0;
}

// Only asks the run to end and returns; the closing event comes from the member threads.
int DevMpx::stop()
{
    log(0, "Stopping acquisition...");
    SyncHold hold(devLock);
    if (liveThreads == 0)
        return 0;
    // A stop between two frames is kept: the run ends before the next frame.
    aborting = true;
    if (inFrame != 0) {
        // State 0 marks a member that has not finished the current frame; those at 1 or 2 have
        // nothing left to abort.
        for (auto& record : acqInfos)
            if (record->state == 0) {
                log(0, "Device[%s] Aborting...", record->name.c_str());
                record->dev->abortOperation();
            }
    }
    return 0;
}

void DevMpx::stopAndWait()
{
    if (liveThreads == 0)
        return;
    stop();
    for (int i = 0; i < kCloseWaitMs && liveThreads != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

zv::IData* DevMpx::takeLastData()
{
    SyncHold hold(devLock);
    if (!lastFrame)
        return nullptr;
    // The frame now belongs to the caller: neither the next join nor the destructor will destroy
    // it.
    lastFrameTaken = true;
    return lastFrame;
}

void DevMpx::sendEvent(uint32_t event, long value)
{
    if (eventFunc)
        eventFunc(event, value, eventUser);
}

// Ends a run with a single event: whoever comes first sets closed, and later calls do nothing. The
// flag is set before the event, so a start() prompted by it waits for the old threads to leave
// instead of refusing at once. The handler runs with devLock held.
void DevMpx::closeRun(uint32_t event, long value)
{
    SyncHold hold(devLock);
    if (closed)
        return;
    closed = true;
    sendEvent(event, value);
}

void DevMpx::deviceAcqFuncWrapper(void* record)
{
    auto* info = static_cast<DevAcqInfo*>(record);
    info->owner->deviceAcqFunc(info);
}

void DevMpx::deviceAcqFunc(DevAcqInfo* rec)
{
    const bool triggered = (acqMode & (ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP)) != 0;
    // How often a waiting thread looks at the abort flag: 5 ms for triggered frames shorter than
    // 0.1 s, 100 ms for longer ones, 500 ms without a trigger.
    const uint32_t slice = triggered ? (rec->time < 0.1 ? 5 : 100) : 500;
    const size_t memberCount = acqInfos.size();
    for (uint64_t k = 0; k < rec->count; ++k) {
        log(0, "Device[%s] acq = %d", rec->name.c_str(), static_cast<int>(k));
        if (aborting)
            break;
        {
            SyncHold hold(devLock);
            rec->state = 0;
            ++inFrame;
            // The last member to arrive opens the barrier. doneEvent is still set from the frame
            // before and may be cleared only now, when every thread has passed its wait on it.
            if (static_cast<size_t>(inFrame) == memberCount) {
                startEvent.set();
                doneEvent.reset();
            }
        }
        // In a triggered run the other members begin at once and only the first waits for the
        // barrier, plus 20 ms, so that they have time to get into their acquisition before it
        // starts.
        if (!triggered || rec->first) {
            waitSlices(startEvent, aborting, slice);
            if (aborting) {
                SyncHold hold(devLock);
                // This thread had already counted itself into the frame; it must take itself out
                // again before leaving.
                --inFrame;
                break;
            }
            if (triggered)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        log(0, "Device[%s] Do Acquisition", rec->name.c_str());
        zv::_MpxAcqParams params{};
        params.type = ZV_ACQTYPE_FRAMES;
        // One frame per call: the repeats are made by this loop, so that the members' frames can
        // be joined after each one.
        params.count = 1;
        params.time = rec->time;
        params.mode = acqMode;
        params.outputType = 0;
        params.outputFlags = 1;
        params.spacing = 0;
        params.integral = false;
        params.refreshDacs = false;
        params.refreshPixCfg = false;
        params.fileName = "";
        const int rc = rec->dev->doAcquisition(&params, nullptr, nullptr);
        log(0, "Device[%s] Acquisition finished", rec->name.c_str());
        // The member's own reason, read before the frame is closed: the run's failure names it.
        std::string reason;
        if (rc != 0) {
            reason = rec->dev->lastError();
            if (reason.empty())
                reason = "no reason given";
        }

        bool last = false;
        {
            SyncHold hold(devLock);
            rec->result = rc;
            rec->reason = reason;
            rec->state = rc == 0 ? 1 : 2;
            // The thread that finds itself alone in the frame does the closing work. With three
            // members the third to finish reads 1 here; the others are held at doneEvent, so none
            // starts a new frame while the results are read.
            last = inFrame <= 1;
            --inFrame;
            if (last) {
                // A failed member fails the frame: nothing stale is joined, the run ends.
                const DevAcqInfo* failed = nullptr;
                // Takes the first failed member in member order, not the one that failed earliest.
                for (auto& other : acqInfos)
                    if (other->state == 2 && !failed)
                        failed = other.get();
                if (failed) {
                    log(0, "Device[%s] failed the frame (%d)", failed->name.c_str(), failed->result);
                    setLastError("Member " + failed->name + " failed frame " + std::to_string(k + 1) + " (" +
                                 std::to_string(failed->result) + ": " + failed->reason + ")");
                    // The flag goes up before doneEvent wakes the others, so that they leave the
                    // loop instead of going on to the next frame.
                    aborting = true;
                    startEvent.reset();
                    doneEvent.set();
                    closeRun(ZV_HWEVT_ACQ_FAILED, failed->result ? failed->result : ZV_ERR_ACQ_FAILED);
                    break;
                }
                if (!readLastDataFromDevices()) {
                    aborting = true;
                    startEvent.reset();
                    doneEvent.set();
                    closeRun(ZV_HWEVT_ACQ_FAILED, ZV_ERR_NO_MEMORY);
                    break;
                }
                // Sent before the others are released, so the joined frame cannot be replaced
                // while the handler runs. The handler may call takeLastData() on this thread,
                // which already holds devLock.
                sendEvent(ZV_HWEVT_DATA_READY, 0);
                // Closed before the others are let go: the next frame must not start on this
                // frame's signal.
                startEvent.reset();
                doneEvent.set();
                // A stop during a frame that every member still completed does not lose it: its
                // data has been announced, and the run then ends as aborted, even after the last
                // frame of the count.
                if (aborting) {
                    closeRun(ZV_HWEVT_ACQ_ABORTED, 0);
                    break;
                }
                if (k + 1 == rec->count)
                    closeRun(ZV_HWEVT_ACQ_FINISHED, 0);
            }
        }
        if (!last) {
            waitSlices(doneEvent, aborting, triggered ? slice : 500);
            if (aborting)
                break;
        }
    }
    log(0, "Device[%s] finished", rec->name.c_str());
    {
        // The last thread out of a run that ended early (a stop before a frame) reports it.
        SyncHold hold(devLock);
        // A run that finished or failed has set closed already, so this reports only runs whose
        // threads all left without a closing event.
        if (++exitedThreads == startedThreads && !closed)
            closeRun(ZV_HWEVT_ACQ_ABORTED, 0);
    }
    liveThreads.fetch_sub(1); // the thread's last access to the device
}

// Called by the last thread of a frame with devLock held. False means that no joined frame could
// be created; the previous one is then kept.
bool DevMpx::readLastDataFromDevices()
{
    zv::IDataMgr* data = core ? core->dataMgr() : nullptr;
    zv::IMpxFrame* joined = data ? data->createFrame(256 * chipTotal, 256, ZV_FRAMETYPE_DOUBLE) : nullptr;
    if (!joined) {
        log(-1, "Cannot create the joined frame of %u chips", chipTotal);
        return false;
    }
    joined->fillWithZeros();
    double* out = joined->dataDouble();
    // Without a double buffer the space is 0, which leaves the appending no room to write.
    const size_t space = out ? joined->size() : 0;
    size_t pos = 0;
    for (auto& rec : acqInfos) {
        zv::IMpxFrame* frame = rec->dev->lastAcqFrameRefInc();
        if (!frame)
            break;
        // The member's frame is shared by reference, so it is put back into its own arrangement
        // before the reference is given up.
        frame->convertToChipByChip();
        const uint64_t n = frame->size();
        const void* values = frame->rawData();
        pos += appendAsDouble(out + pos, space - pos, frame->frameType(), values, n);
        frame->convertFromChipByChip();
        frame->decRefCount();
    }
    if (lastFrame && !lastFrameTaken)
        lastFrame->destroy();
    lastFrame = joined;
    lastFrameTaken = false;
    return true;
}

int DevMpx2::devInfo(zv::_DevInfo* out)
{
    if (!out)
        return ZV_ERR_INVALID_ARG;
    *out = info;
    return 0;
}

int DevMpx2::initDevice()
{
    initBase();
    auto* first = members.empty() ? nullptr : dynamic_cast<zv::IDevMpx2*>(members[0]);
    // The first member decides for the whole device; without members, or with one lacking this
    // interface, the answer is false.
    timepix = first && first->isTimepix();
    return 0;
}

int DevMpx2::closeDevice()
{
    stopAndWait();
    connected = false;
    return 0;
}

void DevMpx2::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    eventFunc = func;
    eventUser = user;
}

void DevMpx2::setLogMsgFunc(zv::HwLogMsgFunc func, void* user)
{
    // A member thread on its way out may be logging meanwhile.
    SyncHold hold(logLock);
    logFunc = func;
    logUser = user;
}

void DevMpx2::destroy()
{
    // The threads write to the log until they end, so it is closed only after the wait. The object
    // deletes itself and must not be used after this call.
    stopAndWait();
    devLog.reset();
    delete this;
}

int DevMpx2::devMpxInfo(zv::_devMpxInfo* out)
{
    if (!out)
        return ZV_ERR_INVALID_ARG;
    *out = mpxInfo;
    return 0;
}

int DevMpx2::setAcqMode(uint32_t mode)
{
    // Only stored. Each thread decides once, at its start, whether the run is triggered, so the
    // mode has to be set before start().
    acqMode = mode;
    return 0;
}

int DevMpx2::analogValue(uint32_t, double* value)
{
    // Reports zero and success without asking the members.
    if (value)
        *value = 0.0;
    return 0;
}

int DevMpx2::biasVoltageCurrentSense(double* volts, double* current)
{
    // The outputs are zeroed although the call is refused, so a caller that ignores the result
    // does not read unset values.
    if (volts)
        *volts = 0;
    if (current)
        *current = 0;
    return notSupported("A bias sense");
}

int DevMpx2::chipIDList(zv::IStrList* ids)
{
    if (!ids)
        return ZV_ERR_INVALID_ARG;
    // The IDs collected by initBase(), in member order.
    for (const std::string& id : chipIds)
        ids->add(id.c_str());
    return 0;
}

int DevMpx2::devMpx2Info(zv::_devMpx2Info* out)
{
    if (!out)
        return ZV_ERR_INVALID_ARG;
    *out = mpx2Info;
    return 0;
}

} // namespace HwComposite
