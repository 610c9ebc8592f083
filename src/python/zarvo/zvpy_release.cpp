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

// True when Python's handler of SIGINT is a script's own, not signal.default_int_handler
// (which raises KeyboardInterrupt). With the GIL; an unanswerable question answers false.
bool scriptHandlesInterrupt()
{
    PyObject* module = PyImport_ImportModule("signal");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    PyObject* handler = PyObject_CallMethod(module, "getsignal", "i", SIGINT);
    PyObject* fallback = PyObject_GetAttrString(module, "default_int_handler");
    const bool own = handler && fallback && handler != fallback && PyCallable_Check(handler);
    Py_XDECREF(handler);
    Py_XDECREF(fallback);
    Py_DECREF(module);
    PyErr_Clear();
    return own;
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

namespace {

// body(context) on a thread of its own, which the caller waits for in slices.
class Beside
{
public:
    // False when no thread could be started (nothing runs then).
    bool start(void (*body)(void*), void* context)
    {
        try {
            m_worker = std::thread([this, body, context] {
                body(context);
                std::lock_guard<std::mutex> hold(m_lock);
                m_done = true;
                m_ended.notify_all();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    // True once body has returned; waits at most ms for it.
    bool waitFor(int ms)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_ended.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_done; });
    }
    void join() { m_worker.join(); }

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_done = false;
    std::thread m_worker;
};

} // namespace

bool runBeside(void (*body)(void*), void* context, const Py::GuiCalls* gui)
{
    Beside beside;
    if (!beside.start(body, context))
        return false;
    while (!beside.waitFor(5))
        gui->serve();
    beside.join();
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
    // The script's own SIGINT handler decides what a Ctrl-C does (see runDeciding), and the
    // exception it raised during the call, for finish.
    bool handlerDecides = false;
    PyObject* raisedType = nullptr;
    PyObject* raisedValue = nullptr;
    PyObject* raisedTrace = nullptr;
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
        state->handlerDecides = scriptHandlesInterrupt();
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
            if (!aborted && (host || (s->signal && !s->handlerDecides && interrupted.load()))) {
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
    Py_XDECREF(state->raisedType);
    Py_XDECREF(state->raisedValue);
    Py_XDECREF(state->raisedTrace);
    delete state;
    state = nullptr;
}

bool InterruptWatch::handlerDecides() const
{
    return state && state->handlerDecides;
}

bool InterruptWatch::runDeciding(void (*body)(void*), void* context, const Py::GuiCalls* gui)
{
    Beside beside;
    if (!beside.start(body, context))
        return false;
    bool raised = false;
    for (;;) {
        bool finished = false;
        Py_BEGIN_ALLOW_THREADS
        finished = beside.waitFor(gui ? 5 : 20);
        if (!finished && gui)
            gui->serve();
        Py_END_ALLOW_THREADS
        if (finished)
            break;
        // Python's own signal handler has noted the Ctrl-C: its check runs the script's one.
        if (raised || !interrupted.exchange(false))
            continue;
        if (PyErr_CheckSignals() < 0) {
            raised = true;
            PyErr_Fetch(&state->raisedType, &state->raisedValue, &state->raisedTrace);
            Py_BEGIN_ALLOW_THREADS
            state->abort();
            Py_END_ALLOW_THREADS
        }
    }
    Py_BEGIN_ALLOW_THREADS
    beside.join();
    Py_END_ALLOW_THREADS
    return true;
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
    if (state->raisedType) {
        PyErr_Restore(state->raisedType, state->raisedValue, state->raisedTrace);
        state->raisedType = state->raisedValue = state->raisedTrace = nullptr;
        return false;
    }
    if (state->handlerDecides && !hostStopped) {
        // A Ctrl-C at the very end of the call: the script's handler still has its say.
        interrupted.store(false);
        return PyErr_CheckSignals() >= 0;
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
