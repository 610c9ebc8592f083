// Core calls made without the GIL. They are counted, so that the core's end waits for the
// ones still inside the core before it destroys what they use, and refused once that end has
// begun. A long call on the main thread (an acquisition) can be stopped with Ctrl-C.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_guicalls.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

namespace zvpy {

// No new call without the GIL gets in from now on (they raise ValueError): the core is
// ending. Any thread.
void coreEnding();
// A new core runs: calls get in again. Any thread.
void coreRunning();
// Waits, at most timeoutMs, until no call made without the GIL is inside the core (calls of
// the waiting thread itself do not count). True when none is left. Call it without the GIL.
bool waitForCoreCalls(int timeoutMs);

namespace release {

// Marks the calling thread as one whose long calls a host may stop (an embedding console's
// interpreter thread): its watched calls run their abort on interruptCalls(), as a Ctrl-C
// does on the main thread. Any thread, for itself.
void setInterruptibleThread(bool interruptible);
// Stops the watched calls of the interruptible threads (their abort runs on the watch's
// helper); a call made after this, before the next finish of a watch, stops at once. Any
// thread.
void interruptCalls();
// Forgets an interrupt that no watched call took, and ends the stop of every thread's
// calls. Any thread.
void clearInterrupt();
// The long calls of every thread are watched for interruptAllCalls() (a host that owns the
// whole interpreter and must stop all its threads before it ends it). Any thread.
void setAllThreadsInterruptible(bool interruptible);
// Stops the watched calls of every thread, and every one begun after this, until
// clearInterrupt(). Any thread.
void interruptAllCalls();

// With the GIL held: counts the call, or raises ValueError once the core is ending.
void enter();
// Without the GIL: the call has left the core.
void leave();

// While it lives on the main thread, and when Python handles Ctrl-C there, a Ctrl-C runs
// abort on a helper thread (the call goes on to its end, which the abort hastens); on an
// interruptible thread interruptCalls() does the same. Made and ended with the GIL held.
class InterruptWatch
{
public:
    explicit InterruptWatch(std::function<void()> abort);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // After the call, with the GIL: raises KeyboardInterrupt (false, the Python error set)
    // when Ctrl-C came meanwhile; true otherwise. Where the script's own SIGINT handler
    // decides (handlerDecides), false only when that handler raised (its exception is set).
    bool finish();
    // True when Ctrl-C is watched and the script has a SIGINT handler of its own (not
    // Python's default one, which raises KeyboardInterrupt): a Ctrl-C then does not abort by
    // itself; the call goes through runDeciding.
    bool handlerDecides() const;
    // With the GIL held, for handlerDecides: runs body(context) on a thread of its own while
    // this (the main) thread waits without the GIL and runs the script's SIGINT handler each
    // time Ctrl-C comes, as Python does around a sleep: when the handler returns, the call goes
    // on; when it raises, abort runs and the exception is raised once the call has returned
    // (finish). On the script GUI module's GUI thread (gui) the calls posted to it are served
    // meanwhile. False, with nothing run, when no thread could be started. The body catches
    // what it throws.
    bool runDeciding(void (*body)(void*), void* context, const Py::GuiCalls* gui);

private:
    struct State;
    State* state = nullptr;
};

} // namespace release

namespace release {

// Without the GIL, on the GUI thread of the script GUI module: runs body(context) on a thread
// of its own while this one serves the calls posted to it, until body returns. False, with
// nothing run, when no thread could be started. The body catches what it throws. (A plain
// function keeps the thread's start out of the templates below: clang would not emit the
// thread state of a lambda nested in the callers' generic lambdas.)
bool runBeside(void (*body)(void*), void* context, const Py::GuiCalls* gui);

// Without the GIL, on the GUI thread of the script GUI module: runs call() on a thread of
// its own while this one serves the calls posted to it (the call's callbacks that update
// widgets wait for them); the value it answers, or what it threw.
template <typename Call>
auto whileServing(Call& call, const Py::GuiCalls* gui) -> std::invoke_result_t<Call&>
{
    using R = std::invoke_result_t<Call&>;
    using Value = std::conditional_t<std::is_void_v<R>, int, R>;
    struct Job {
        Call& call;
        Value value{};
        std::exception_ptr failure;
        static void run(void* context)
        {
            Job& job = *static_cast<Job*>(context);
            try {
                if constexpr (std::is_void_v<R>)
                    job.call();
                else
                    job.value = job.call();
            } catch (...) {
                job.failure = std::current_exception();
            }
        }
    } job{call, Value{}, nullptr};
    if (!runBeside(&Job::run, &job, gui)) {
        // No thread to spare: the call runs here, unserved, as it always could.
        if constexpr (std::is_void_v<R>) {
            call();
            return;
        } else {
            return call();
        }
    }
    if (job.failure)
        std::rethrow_exception(job.failure);
    if constexpr (!std::is_void_v<R>)
        return job.value;
}

} // namespace release

// Runs call() without the GIL, counted as above; the value it answers. On the script GUI
// module's GUI thread the calls other threads post to it are served meanwhile.
template <typename Call>
auto withoutGil(Call&& call) -> std::invoke_result_t<Call&>
{
    using R = std::invoke_result_t<Call&>;
    release::enter();
    const Py::GuiCalls* gui = Py::guiCallsOnThisThread();
    if constexpr (std::is_void_v<R>) {
        Py_BEGIN_ALLOW_THREADS
        if (gui)
            release::whileServing(call, gui);
        else
            call();
        release::leave();
        Py_END_ALLOW_THREADS
    } else {
        R value{};
        Py_BEGIN_ALLOW_THREADS
        value = gui ? release::whileServing(call, gui) : call();
        release::leave();
        Py_END_ALLOW_THREADS
        return value;
    }
}

// The same for a call that may run long: a Ctrl-C meanwhile on the main thread runs abort
// (without the GIL) and, once the call has returned, raises KeyboardInterrupt: then *ok is
// false and the value is to be dropped.
// Where the script has a SIGINT handler of its own, that handler decides: the call runs on a
// thread of its own while the main thread runs the handler at each Ctrl-C; a handler that
// returns lets the call go on (its value is kept), one that raises aborts it and its
// exception is raised afterwards.
template <typename Call>
auto interruptible(Call&& call, std::function<void()> abort, bool* ok) -> std::invoke_result_t<Call&>
{
    using R = std::invoke_result_t<Call&>;
    release::InterruptWatch watch(std::move(abort));
    if (watch.handlerDecides()) {
        struct Job {
            Call& call;
            R value{};
            std::exception_ptr failure;
            static void run(void* context)
            {
                Job& job = *static_cast<Job*>(context);
                try {
                    job.value = job.call();
                } catch (...) {
                    job.failure = std::current_exception();
                }
            }
        } job{call, R{}, nullptr};
        release::enter();
        const bool ran = watch.runDeciding(&Job::run, &job, Py::guiCallsOnThisThread());
        if (ran) {
            Py_BEGIN_ALLOW_THREADS
            release::leave();
            Py_END_ALLOW_THREADS
            *ok = watch.finish();
            if (job.failure)
                std::rethrow_exception(job.failure);
            return job.value;
        }
        Py_BEGIN_ALLOW_THREADS
        release::leave();
        Py_END_ALLOW_THREADS
    }
    auto value = withoutGil(call);
    *ok = watch.finish();
    return value;
}

} // namespace zvpy
