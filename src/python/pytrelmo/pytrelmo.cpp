// pytrelmo: runs two pixel detectors through a series of synchronised acquisitions. For
// every acquisition both devices are armed at once for one frame with a hardware start
// trigger; when both have finished both frames are saved, and when they do not finish in
// time both are aborted and the acquisition is repeated. The script polls the progress and
// may stop the series.
//
// One series per process: a coordinator thread and one worker per device, all detached.
// The script's thread, the coordinator and the workers share only atomics and the two
// device records, whose events carry the start and done signals; the threads never touch
// Python objects. The series holds both devices in the core until its last thread has
// ended, and ends with an error when either is removed; the core's exit stops a running
// series and waits for its threads before it closes the devices they use.
#include "zvpy_extension.h"

#include "threads.h"
#include "zverrors.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

IZarvoPyIntf* gZvPyIntf = nullptr;

// What the script asked for: both devices, the count, the time and the output files.
struct RunInfo {
    zv::IDev* dev1 = nullptr;
    zv::IDev* dev2 = nullptr;
    int count = 0;
    double acqTime = 0.0;
    std::string file1;
    std::string file2;
};

// One device's worker: its device, the start signal from the coordinator, the done signal
// back, and its part of the run.
struct DevAcqThreadInfo {
    zv::IDev* dev = nullptr;
    Event startEvent;
    Event doneEvent;
    double acqTime = 0.0;
    std::string fileName;
};

RunInfo info;
// Made once and never destroyed: a worker may still wait on its events while the process
// ends.
DevAcqThreadInfo& info1 = *new DevAcqThreadInfo;
DevAcqThreadInfo& info2 = *new DevAcqThreadInfo;

std::atomic<int> gAcq{0};
std::atomic<bool> gAcqRunning{false};
std::atomic<bool> gAcqFinished{true};
// Coordinator and workers of the last series that have not ended yet: a new series waits
// until none is left, so that two series never share the records.
std::atomic<int> gLiveThreads{0};

namespace {

constexpr uint32_t ZV_ACQMODE_TRG_HWSTART = 0x01;
constexpr double FINISH_MARGIN_S = 5.0;
// How long the core's exit waits for a running series to end, aborting its acquisitions.
constexpr int EXIT_WAIT_MS = 10000;
constexpr int EXIT_ABORT_PERIOD_MS = 500;

// The core whose "Exit" event this module listens to (set with the GIL held, cleared by
// that event): a series is stopped before the core closes its devices.
std::atomic<zv::IZarvo*> gListeningCore{nullptr};
// The core whose "DeviceRemoved" event this module listens to.
std::atomic<zv::IZarvo*> gRemovalCore{nullptr};
// A device of the running series was removed: the series ends with an error.
std::atomic<bool> gDeviceGone{false};

// The core's holds of both devices of the series, from its start until its last thread has
// ended: a removal meanwhile closes a device but leaves it in memory for the threads still
// calling it. Under gHoldsLock, which also covers every call of a thread outside the series
// (stopSeries) on its devices.
std::mutex gHoldsLock;
struct SeriesHolds {
    bool held = false;
    zv::IZarvo* core = nullptr;
    void* hold1 = nullptr;
    void* hold2 = nullptr;
} gHolds;

void releaseSeriesHolds()
{
    std::lock_guard<std::mutex> lock(gHoldsLock);
    if (gHolds.core) {
        for (void* hold : {gHolds.hold1, gHolds.hold2})
            if (hold)
                gHolds.core->releaseDeviceHold(hold);
    }
    gHolds = SeriesHolds{};
}

// Called by every thread of the series as it ends: the last one lets the devices go.
void seriesThreadEnded()
{
    if (--gLiveThreads == 0)
        releaseSeriesHolds();
}

double wallSeconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

zv::IDevMpx* pixelDevice(zv::IDev* dev)
{
    return dynamic_cast<zv::IDevMpx*>(dev);
}

int startThread(ThreadWrapper::ThreadFunc function, void* argument)
{
    ++gLiveThreads;
    const int rc = ThreadWrapper::start(function, argument);
    if (rc != 0)
        --gLiveThreads;
    return rc;
}

void devAcqThread(void* argument)
{
    auto* record = static_cast<DevAcqThreadInfo*>(argument);
    zv::_MpxAcqParams request{};
    request.type = ZV_ACQTYPE_FRAMES;
    request.count = 1;
    request.time = record->acqTime;
    request.mode = ZV_ACQMODE_TRG_HWSTART;
    request.outputType = ZV_FTYPE_NONE;
    request.outputFlags = ZV_FRAMESAVE_SPARSEX;
    request.spacing = 1;
    request.integral = false;
    request.refreshDacs = false;
    request.refreshPixCfg = false;
    request.fileName = "";
    zv::IDevMpx* dev = pixelDevice(record->dev);
    while (!gAcqFinished) {
        bool started = false;
        while (!started && !gAcqFinished)
            started = record->startEvent.wait(5);
        if (gAcqFinished)
            break;
        dev->doAcquisition(&request, nullptr, nullptr);
        // A start given while the acquisition ran is dropped.
        record->startEvent.wait(0);
        record->doneEvent.set();
    }
    record->doneEvent.set();
    seriesThreadEnded();
}

// Saves both frames; false when either save fails.
bool savePair(zv::IMpxFrame* frame1, zv::IMpxFrame* frame2)
{
    const int rc1 = frame1->save(info.file1.c_str(), ZV_FTYPE_AUTODETECT, ZV_FRAMESAVE_SPARSEX);
    const int rc2 = frame2->save(info.file2.c_str(), ZV_FTYPE_AUTODETECT, ZV_FRAMESAVE_SPARSEX);
    return rc1 == 0 && rc2 == 0;
}

void acqThread(void* argument)
{
    auto* run = static_cast<RunInfo*>(argument);
    info1.acqTime = run->acqTime;
    info2.acqTime = run->acqTime;
    info1.dev = run->dev1;
    info1.fileName = run->file1;
    info2.dev = run->dev2;
    info2.fileName = run->file2;
    for (DevAcqThreadInfo* record : {&info1, &info2}) {
        record->startEvent.reset();
        record->doneEvent.reset();
    }
    if (startThread(&devAcqThread, &info1) != 0 || startThread(&devAcqThread, &info2) != 0) {
        // A worker that did start ends at once; nothing is acquired.
        say("Error starting the device threads!\n");
        gAcqFinished = true;
        seriesThreadEnded();
        return;
    }
    gAcq = 0;
    gAcqRunning = true;
    zv::IDevMpx* dev1 = pixelDevice(run->dev1);
    zv::IDevMpx* dev2 = pixelDevice(run->dev2);
    int saved = 0;
    while (run->count > 0 && saved < run->count && !gAcqFinished) {
        // A done signal left by an acquisition that was aborted after its time-out belongs to
        // no start of this round.
        info1.doneEvent.wait(0);
        info2.doneEvent.wait(0);
        info1.startEvent.set();
        info2.startEvent.set();
        const double deadline = wallSeconds() + run->acqTime + FINISH_MARGIN_S;
        bool done1 = false;
        bool done2 = false;
        while (!(done1 && done2) && !gAcqFinished && wallSeconds() < deadline) {
            done1 = done1 || info1.doneEvent.wait(0);
            done2 = done2 || info2.doneEvent.wait(0);
            if (!(done1 && done2) && run->acqTime > 0.1)
                usleep(100000);
        }
        if (gAcqFinished)
            break;
        if (done1 && done2) {
            zv::IMpxFrame* frame1 = dev1->lastAcqFrameRefInc();
            zv::IMpxFrame* frame2 = dev2->lastAcqFrameRefInc();
            if (frame1 && frame2) {
                const bool ok = savePair(frame1, frame2);
                frame1->decRefCount();
                frame2->decRefCount();
                if (!ok) {
                    char text[64];
                    std::snprintf(text, sizeof text, "Error saving frames (acq: %d)!\n", saved);
                    say(text);
                    break;
                }
                gAcq = ++saved;
            } else {
                say("Error empty frames!\n");
                if (frame1)
                    frame1->decRefCount();
                if (frame2)
                    frame2->decRefCount();
            }
        } else {
            dev1->abortOperation();
            dev2->abortOperation();
            // The pause before the next try ends early for a stop.
            for (int i = 0; i < 100 && !gAcqFinished; ++i)
                usleep(10000);
            char text[64];
            std::snprintf(text, sizeof text, "Error (acq: %d)!\n", saved);
            say(text);
        }
    }
    gAcqFinished = true;
    if (gDeviceGone) {
        // The worker of the device that stays may wait for a start trigger that never comes.
        dev1->abortOperation();
        dev2->abortOperation();
    }
    gAcqRunning = false;
    if (gDeviceGone)
        say("Error: a device of the series was removed; the series ends!\n");
    say("Finished\n");
    seriesThreadEnded();
}

// Stops the series and waits, at most timeoutMs, until its coordinator and workers have
// ended, aborting the acquisitions they wait for (a hardware trigger that never comes) now
// and then. True when none is left. Any thread but the series' own.
bool stopSeries(int timeoutMs)
{
    gAcqFinished = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto nextAbort = std::chrono::steady_clock::now();
    while (gLiveThreads > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        if (now >= nextAbort) {
            // The devices of the live series, while its holds last: the records are not
            // refilled while any of its threads lives.
            std::lock_guard<std::mutex> lock(gHoldsLock);
            if (gHolds.held)
                for (zv::IDev* dev : {info.dev1, info.dev2})
                    if (zv::IDevMpx* mpx = dev ? pixelDevice(dev) : nullptr)
                        mpx->abortOperation();
            nextAbort = now + std::chrono::milliseconds(EXIT_ABORT_PERIOD_MS);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The core is about to close its devices (its "Exit" event, on the thread that ends it).
void onCoreExit(long, long)
{
    gListeningCore = nullptr;
    if (gLiveThreads > 0 && !stopSeries(EXIT_WAIT_MS))
        say("Error: the series did not end before the core closed its devices!\n");
}

// A device was removed (on the removing thread, before the device closes): a series using
// it stops; its threads end on the closed device, which the series still holds.
void onDeviceRemoved(long value, long)
{
    const auto* gone = reinterpret_cast<const zv::IDev*>(value);
    if (gLiveThreads > 0 && (gone == info.dev1 || gone == info.dev2)) {
        gDeviceGone = true;
        gAcqFinished = true;
    }
}

// Registers func for the core's event unless this core has it already (listening).
void listenOnce(zv::IZarvo* core, const char* event, void (*func)(long, long), std::atomic<zv::IZarvo*>& listening)
{
    if (listening.load() == core)
        return;
    int rc = 0;
    Py_BEGIN_ALLOW_THREADS
    rc = core->registerEvent(event, func, 0);
    Py_END_ALLOW_THREADS
    if (rc == 0)
        listening = core;
}

// Listens to the exit of the core that owns the devices and to its removals (once per
// core). GIL held; the core is asked without it, since it fires its events under a lock of
// its own.
void listenToCoreExit()
{
    zv::IZarvo* core = gZvPyIntf ? gZvPyIntf->getGlobalIZarvo() : nullptr;
    if (!core)
        return;
    listenOnce(core, ZV_EVENT_EXIT, &onCoreExit, gListeningCore);
    listenOnce(core, ZV_EVENT_DEVICE_REMOVED, &onDeviceRemoved, gRemovalCore);
}

// A chip-family device or the file device: what can take a frame acquisition.
bool isPixelDevice(zv::IDev* dev)
{
    const uint32_t type = dev->deviceType();
    const bool pixelType = type == ZV_DEVTYPE_MPX2 || type == ZV_DEVTYPE_MPX3 || type == ZV_DEVTYPE_TPX3 ||
                           type == ZV_DEVTYPE_TPX2 || type == ZV_DEVTYPE_DATADEV;
    return pixelType && pixelDevice(dev) != nullptr;
}

// A time each device can run: a finite number within its limits (a NaN or an endless time
// would keep the series from ever completing).
bool timeWithinLimits(zv::IDev* dev, double time)
{
    zv::IDevMpx* mpx = pixelDevice(dev);
    return mpx && std::isfinite(time) && time >= mpx->acqTimeMin() && time <= mpx->acqTimeMax();
}

// How long a removal of a device of the series waits for the series to stop (its listener
// aborts both devices at once).
constexpr uint32_t kSeriesRemovalWaitMs = 1000;

PyObject* startTrelmoes(PyObject*, PyObject* args)
{
    ZvPyDevice dev1;
    ZvPyDevice dev2;
    double acqTime = 0.0;
    int count = 0;
    const char* file1 = nullptr;
    const char* file2 = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&diss", &zvpyDeviceArg, &dev1, &zvpyDeviceArg, &dev2, &acqTime, &count, &file1,
                          &file2))
        return nullptr;
    if (!dev1 || !dev2 || !isPixelDevice(dev1) || !isPixelDevice(dev2))
        return PyLong_FromLong(ZV_ERR_INVALID_ARG);
    if (!timeWithinLimits(dev1, acqTime) || !timeWithinLimits(dev2, acqTime))
        return PyLong_FromLong(ZV_ERR_INVALID_ARG);
    // The records belong to the last series until its coordinator and workers have ended.
    if (gLiveThreads > 0)
        return PyLong_FromLong(ZV_ERR_DEVICE_BUSY);
    listenToCoreExit();
    gAcqFinished = false;
    gDeviceGone = false;
    info.dev1 = dev1;
    info.dev2 = dev2;
    {
        // The series holds both devices for its threads, which a removal waits for (within
        // the bound) whichever thread it runs on; past it the series' calls are refused.
        zv::IZarvo* core = dev1.core ? dev1.core : dev2.core;
        void* hold1 = nullptr;
        void* hold2 = nullptr;
        if (core && (core->holdDeviceForJob(dev1, kSeriesRemovalWaitMs, &hold1) != 0 ||
                     core->holdDeviceForJob(dev2, kSeriesRemovalWaitMs, &hold2) != 0)) {
            for (void* hold : {hold1, hold2})
                if (hold)
                    core->releaseDeviceHold(hold);
            gAcqFinished = true;
            return PyLong_FromLong(ZV_ERR_INVALID_ARG);
        }
        std::lock_guard<std::mutex> lock(gHoldsLock);
        gHolds.held = true;
        gHolds.core = core;
        gHolds.hold1 = hold1;
        gHolds.hold2 = hold2;
    }
    info.count = count;
    info.acqTime = acqTime;
    info.file1 = file1;
    info.file2 = file2;
    const int rc = startThread(&acqThread, &info);
    if (rc != 0) {
        gAcqFinished = true;
        releaseSeriesHolds();
        return PyLong_FromLong(rc);
    }
    return PyLong_FromLong(0);
}

PyObject* stopTrelmoes(PyObject*, PyObject*)
{
    gAcqFinished = true;
    return PyLong_FromLong(0);
}

PyObject* currentAcq(PyObject*, PyObject*)
{
    return PyLong_FromLong(gAcq);
}

PyObject* acqRunning(PyObject*, PyObject*)
{
    return PyLong_FromLong(gAcqRunning ? 1 : 0);
}

PyMethodDef functions[] = {
    {"startTrelmoes", startTrelmoes, METH_VARARGS, "startTrelmoes"},
    {"stopTrelmoes", stopTrelmoes, METH_VARARGS, "stopTrelmoes"},
    {"currentAcq", currentAcq, METH_VARARGS, "currentAcq"},
    {"acqRunning", acqRunning, METH_VARARGS, "acqRunning"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef makeModuleDef()
{
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "pytrelmo";
    def.m_doc = "This module provides an interface to pytrelmo";
    def.m_size = -1;
    def.m_methods = functions;
    return def;
}

PyModuleDef moduleDef = makeModuleDef();

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_pytrelmo()
{
    // Devices can only be converted through the binding's table: without it the import fails
    // (and is not cached, so importing after the core started works).
    IZarvoPyIntf* table = zvpyImportIntf("pytrelmo");
    if (!table)
        return nullptr;
    gZvPyIntf = table;
    return PyModule_Create2(&moduleDef, 1013);
}
