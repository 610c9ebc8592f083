// Thread helpers shared by the core and every library built from the common sources:
// a recursive mutex that knows its owner thread, a waitable flag, detached worker
// threads and the call stack of the calling thread as text.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

// Time-out in milliseconds that means "wait without limit" for ThreadSyncObject::lock
// and Event::wait.
constexpr uint32_t ZV_TIMEOUT_INFINITE = 0xFFFFFFFFu;

// Recursive mutex that records which thread holds it and how often. Devices, frames and
// logs use it both as their internal lock and as the user lock that callers take, which
// is why it can be taken with a time-out and why a foreign unlock is refused rather than
// undefined. Not copyable.
class ThreadSyncObject
{
public:
    // Creates the (recursive) mutex; free: owner 0, count 0.
    ThreadSyncObject();
    // Destroys the mutex. Must not be held by any thread at that moment.
    virtual ~ThreadSyncObject();

    ThreadSyncObject(const ThreadSyncObject&) = delete;
    ThreadSyncObject& operator=(const ThreadSyncObject&) = delete;

    // Takes the lock. ZV_TIMEOUT_INFINITE waits without limit (false only when the mutex
    // itself fails). Any other value makes one immediate attempt and then at most
    // timeoutMs further attempts 1 ms apart. Returns true when the calling thread holds
    // the lock (nesting counted; the owner may lock again), false on time-out, in which
    // case nothing changed. Any thread.
    bool lock(uint32_t timeoutMs);

    // Releases one level of the lock. Only the recorded owner may do this: it returns
    // true after dropping one level (clearing the owner at 0); any other thread gets
    // false and nothing changes. Callers report the foreign unlock with their own text.
    bool unlock();

    // True while some thread holds the lock (count above 0). Any thread; the answer may
    // be stale by the time it is used unless the caller is the owner.
    bool isLocked() const;

    // The mutex itself; holders that lock it directly bypass owner and count.
    pthread_mutex_t mutex;
    // Thread that holds the lock, or pthread_t() (0) when free. Written only by the owner
    // while it holds the mutex; atomic so that any thread may read it without the mutex
    // (a non-owner never finds its own identifier here). Compare with pthread_equal.
    std::atomic<pthread_t> owner;
    // Nesting count of the owner, 0 when free; same access rules as owner.
    std::atomic<int32_t> count;
};

// Holds a ThreadSyncObject, waited for as long as it takes, until the scope ends; released
// also when the scope is left by an exception.
class SyncHold
{
public:
    explicit SyncHold(ThreadSyncObject& sync) : mSync(sync) { mSync.lock(ZV_TIMEOUT_INFINITE); }
    ~SyncHold() { mSync.unlock(); }
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;

private:
    ThreadSyncObject& mSync;
};

// A flag that one thread sets and another waits for with a time-out. Auto-reset by
// default: a successful wait clears the flag, so each set releases one wait. Not copyable.
class Event
{
public:
    // Creates the mutex and the condition; the flag starts clear. A manual-reset event
    // keeps its flag after a successful wait until reset() is called.
    explicit Event(bool manualReset = false);
    // Destroys condition and mutex; nobody may be waiting at that moment.
    ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the flag and wakes one waiter (every waiter of a manual-reset event). A set
    // with nobody waiting stays until the next wait consumes it. Any thread; the Event
    // is not touched after the internal mutex is released, so a waiter may destroy it
    // as soon as its wait returns.
    void set();

    // Clears the flag. Any thread.
    void reset();

    // Waits until the flag is set: 0 only tests it, ZV_TIMEOUT_INFINITE waits without
    // limit, any other value waits at most that many milliseconds of wall-clock time.
    // Returns true when the flag was set (and clears it unless manual-reset), false on
    // time-out or error. Any thread.
    bool wait(uint32_t timeoutMs);

private:
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool isSet;
    bool manualReset;
};

// Start record of one detached worker thread. Every worker of the system is started
// through start(); nobody joins them, so the owner of the argument learns about the end
// through its own flag or Event and must keep the argument alive until then. The worker
// should make that signal its very last access to the owner's state.
class ThreadWrapper
{
public:
    typedef void (*ThreadFunc)(void* arg);

    ThreadWrapper(ThreadFunc function, void* argument) : function(function), argument(argument) {}

    // Starts a detached thread that runs function(argument). Returns 0 when the thread
    // was started; -1018 when it could not be created, in which case the function never
    // runs. The start record belongs to the new thread, which frees it. Any thread.
    static int start(ThreadFunc function, void* argument);

    // Start routine of the thread: runs the record's function (when the record is not
    // null), then frees the record. Returns null.
    static void* func(void* record);

    ThreadFunc function;
    void* argument;
};

// Call stack of the calling thread, at most 128 frames. Plain form (detailed false): one
// line per frame as the system's backtrace facility renders it, this function's own frame
// included. Detailed form: from the caller's frame on, "<nr> <address> <symbol> + <offset>"
// with demangled names where the dynamic loader knows the symbol, "[truncated]" when the
// 128 frames did not cover the stack; empty with fewer than two frames. Never fails.
std::string getStackTrace(bool detailed);
