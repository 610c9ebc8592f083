#include "zvpy_release.h"

#include "py_exceptions.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zvpy {

namespace {

std::mutex callLock;
std::condition_variable callLeft;
bool ending = false;
int inside = 0;
// Calls of this thread inside the core (a callback that ends the core runs within one).
thread_local int ownInside = 0;

// Ctrl-C while a call is watched: the flag that the watch's helper polls, and the handler
// that was installed before (Python's own, which it calls on so that Python still sees the
// signal).
std::atomic<bool> interrupted{false};
PyOS_sighandler_t previousHandler = nullptr;
bool watching = false;
// The calling thread's long calls may be stopped by interruptCalls().
thread_local bool tInterruptible = false;
// Asked by interruptCalls(): the interruptible thread's watch (or its next one) aborts.
std::atomic<bool> hostInterrupt{false};
// Every thread's watched calls may be stopped, and are stopped (interruptAllCalls).
std::atomic<bool> allInterruptible{false};
std::atomic<bool> allInterrupt{false};

void onInterrupt(int signal)
{
    interrupted.store(true);
    PyOS_sighandler_t previous = previousHandler;
    if (previous && previous != SIG_IGN && previous != SIG_DFL && previous != SIG_ERR)
        previous(signal);
}

bool onMainThread()
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* threading = PyImport_ImportModule("threading");
    if (!threading) {
        PyErr_Clear();
        return false;
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
    const bool same = main && current && main == current;
    Py_XDECREF(main);
    Py_XDECREF(current);
    Py_DECREF(threading);
    PyErr_Clear();
    return same;
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

} // namespace

void coreEnding()
{
    std::lock_guard<std::mutex> hold(callLock);
    ending = true;
}

void coreRunning()
{
    std::lock_guard<std::mutex> hold(callLock);
    ending = false;
}

bool waitForCoreCalls(int timeoutMs)
{
    std::unique_lock<std::mutex> hold(callLock);
    const int own = ownInside;
    return callLeft.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return inside <= own; });
}

namespace release {

bool runBeside(void (*body)(void*), void* context, const Py::GuiCalls* gui)
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            body(context);
            std::lock_guard<std::mutex> hold(lock);
            done = true;
            ended.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock);
            if (ended.wait_for(hold, std::chrono::milliseconds(5), [&] { return done; }))
                break;
        }
        gui->serve();
    }
    worker.join();
    return true;
}

} // namespace release

namespace release {

void setInterruptibleThread(bool interruptible)
{
    tInterruptible = interruptible;
}

void interruptCalls()
{
    hostInterrupt.store(true);
}

void clearInterrupt()
{
    hostInterrupt.store(false);
    allInterrupt.store(false);
}

void setAllThreadsInterruptible(bool interruptible)
{
    allInterruptible.store(interruptible);
}

void interruptAllCalls()
{
    allInterrupt.store(true);
}

void enter()
{
    {
        std::lock_guard<std::mutex> hold(callLock);
        if (!ending) {
            ++inside;
            ++ownInside;
            return;
        }
    }
    throw Py::ValueError("the core is shutting down: no further call reaches it");
}

void leave()
{
    std::lock_guard<std::mutex> hold(callLock);
    --inside;
    --ownInside;
    callLeft.notify_all();
}

struct InterruptWatch::State
{
    std::function<void()> abort;
    // Ctrl-C is watched (the main thread with Python's handler), else only the host's stop.
    bool signal = false;
    // On an interruptible thread: the host's stop is watched as well.
    bool host = false;
    // Every thread's calls are watched for a stop of all of them.
    bool any = false;
    bool hostStopped = false;
    PyOS_sighandler_t previous = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread helper;
};

InterruptWatch::InterruptWatch(std::function<void()> abort)
{
    if (!abort)
        return;
    bool signal = false;
    if (!watching && onMainThread()) {
        PyOS_sighandler_t current = PyOS_getsig(SIGINT);
        signal = current && current != SIG_IGN && current != SIG_DFL && current != SIG_ERR;
    }
    const bool any = allInterruptible.load();
    if (!signal && !tInterruptible && !any)
        return;
    state = new State;
    state->abort = std::move(abort);
    state->signal = signal;
    state->host = tInterruptible;
    state->any = any;
    if (signal) {
        interrupted.store(false);
        previousHandler = PyOS_getsig(SIGINT);
        state->previous = PyOS_setsig(SIGINT, &onInterrupt);
        watching = true;
    }
    State* s = state;
    s->helper = std::thread([s] {
        std::unique_lock<std::mutex> hold(s->lock);
        bool aborted = false;
        while (!s->stop) {
            // A stop asked for before the call began counts too: it is taken at once.
            const bool host = (s->host && hostInterrupt.exchange(false)) || (s->any && allInterrupt.load());
            if (host)
                s->hostStopped = true;
            if (!aborted && (host || (s->signal && interrupted.load()))) {
                aborted = true;
                hold.unlock();
                s->abort();
                hold.lock();
                continue;
            }
            s->wake.wait_for(hold, std::chrono::milliseconds(20));
        }
    });
}

InterruptWatch::~InterruptWatch()
{
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->stop = true;
    }
    state->wake.notify_all();
    // The helper may be in the middle of the abort, which ends within the device's limits.
    Py_BEGIN_ALLOW_THREADS
    state->helper.join();
    Py_END_ALLOW_THREADS
    if (state->signal) {
        PyOS_setsig(SIGINT, state->previous);
        previousHandler = nullptr;
        watching = false;
    }
    delete state;
    state = nullptr;
}

bool InterruptWatch::finish()
{
    if (!state)
        return true;
    bool hostStopped = false;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        hostStopped = state->hostStopped;
    }
    if (!hostStopped && !(state->signal && interrupted.load()))
        return true;
    // Python's own handler noted the signal: this raises KeyboardInterrupt.
    if (PyErr_CheckSignals() < 0)
        return false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return false;
}

} // namespace release

} // namespace zvpy
