#include "hweventdispatcher.h"

#include "filelog.h"
#include "zverrors.h"

namespace {

// Steps of the waits: the start (bounded), the thread's idle wake-ups (base and multi).
constexpr uint32_t kStartStepMs = 500;
constexpr int kStartSteps = 20;
constexpr uint32_t kIdleWaitMs = 500;
constexpr uint32_t kMultiWaitMs = 50;

} // namespace

HwEventDispatcher::~HwEventDispatcher()
{
    {
        SyncHold hold(lock);
        running = false;
        wake.set();
    }
    waitUntilFinished();
}

void HwEventDispatcher::threadWrapFunc(void* dispatcher)
{
    static_cast<HwEventDispatcher*>(dispatcher)->threadFunc();
}

void HwEventDispatcher::waitUntilFinished()
{
    while (liveThreads.load() > 0)
        stopped.wait(1);
}

void HwEventDispatcher::markFinished()
{
    // Waiters poll the count; the event only wakes them early. Counting down last means that
    // once a waiter sees no thread left, this thread touches nothing of the object any more.
    stopped.set();
    liveThreads.fetch_sub(1);
}

int HwEventDispatcher::startThread()
{
    ++liveThreads;
    // A thread of the last start that is still on its way out sees that it is no longer
    // current and ends without delivering.
    ++generation;
    started.reset();
    wake.reset();
    // An event stored before this start is not delivered by it.
    hasPending = false;
    startState = kStarting;
    int rc = ThreadWrapper::start(&HwEventDispatcher::threadWrapFunc, this);
    if (rc != 0) {
        --liveThreads;
        if (log)
            log->log(rc, LL_ERR, "Cannot start the event dispatcher thread (%d)", rc);
        return rc;
    }
    for (int step = 0; step < kStartSteps; ++step)
        if (started.wait(kStartStepMs))
            return 0;
    int expected = kStarting;
    if (!startState.compare_exchange_strong(expected, kAbandoned))
        return 0; // it began just now
    // The thread exists but has not run: it ends as soon as it does, delivering nothing.
    if (log)
        log->log(ZV_ERR_OPERATION_FAILED, LL_ERR, "The event dispatcher thread did not start within %d ms",
                 static_cast<int>(kStartStepMs) * kStartSteps);
    return ZV_ERR_OPERATION_FAILED;
}

void HwEventDispatcher::stopThread()
{
    SyncHold hold(lock);
    running = false;
    wake.set();
}

void HwEventDispatcher::stopThreadAndWait()
{
    // With no thread there is nothing to stop, and the lock is not taken: a device may call
    // this under its own lock, which a synchronous delivery (made under this lock) can need.
    if (isFinished())
        return;
    stopThread();
    waitUntilFinished();
}

void HwEventDispatcher::setEvent(uint32_t event, long value, bool async)
{
    SyncHold hold(lock);
    if (async) {
        pendingEvent = event;
        pendingValue = value;
        hasPending = true;
        wake.set();
    } else {
        deliver(event, value);
    }
}

void HwEventDispatcher::handOnWake(uint64_t mine)
{
    // The wake-up is taken by one waiter: one meant for the thread of a later start, which
    // this thread took on its way out, is given back to it.
    if (generation.load() != mine)
        wake.set();
}

bool HwEventDispatcher::claimStart(uint64_t* mine)
{
    int expected = kStarting;
    if (!startState.compare_exchange_strong(expected, kRunning)) {
        markFinished();
        return false;
    }
    // Read before the started event: the start that made this thread waits for it, so no
    // later start has counted yet.
    *mine = generation.load();
    running = true;
    started.set();
    return true;
}

void HwEventDispatcher::threadFunc()
{
    uint64_t mine = 0;
    if (!claimStart(&mine))
        return;
    stopped.reset();
    for (;;) {
        if (!wake.wait(kIdleWaitMs)) {
            if (stillCurrent(mine))
                continue;
            break;
        }
        if (!stillCurrent(mine)) {
            handOnWake(mine);
            break;
        }
        lock.lock(ZV_TIMEOUT_INFINITE);
        if (!stillCurrent(mine)) {
            lock.unlock();
            handOnWake(mine);
            break;
        }
        wake.reset();
        // A wake-up without an event (one handed on that was the stop's) delivers nothing.
        if (hasPending.exchange(false))
            deliver(pendingEvent, static_cast<long>(pendingValue));
        lock.unlock();
        if (!stillCurrent(mine))
            break;
    }
    markFinished();
}

HwMultiEventDispatcher::~HwMultiEventDispatcher()
{
    // The thread uses the queue and the delivery lock: it must end before they go.
    {
        SyncHold hold(lock);
        running = false;
        wake.set();
    }
    waitUntilFinished();
}

int HwMultiEventDispatcher::startThread()
{
    stopping = false;
    discard = false;
    return HwEventDispatcher::startThread();
}

void HwMultiEventDispatcher::setEvent(uint32_t event, long value, bool async)
{
    SyncHold hold(lock);
    if (async) {
        queue.push_back({event, value});
        wake.set();
    } else {
        SyncHold delivery(deliveryLock);
        deliver(event, value);
    }
}

void HwMultiEventDispatcher::stopThreadAndWait()
{
    stopThreadAndWait(false);
}

void HwMultiEventDispatcher::stopThreadAndWait(bool discardRest)
{
    discard = discardRest;
    if (isFinished())
        return;
    stopping = true;
    waitUntilFinished();
    stopping = false;
}

void HwMultiEventDispatcher::threadFunc()
{
    uint64_t mine = 0;
    if (!claimStart(&mine))
        return;
    stopped.reset();
    std::vector<HwEventInfo> batch;
    for (;;) {
        if (!stillCurrent(mine))
            break;
        bool woken = false;
        while (!stopping && stillCurrent(mine) && !(woken = wake.wait(kMultiWaitMs))) {
        }
        lock.lock(ZV_TIMEOUT_INFINITE);
        if (!stillCurrent(mine) || (queue.empty() && stopping)) {
            lock.unlock();
            if (woken)
                handOnWake(mine);
            break;
        }
        batch.clear();
        batch.swap(queue);
        wake.reset();
        lock.unlock();

        SyncHold delivery(deliveryLock);
        for (const HwEventInfo& info : batch) {
            deliver(info.event, static_cast<long>(info.value));
            if (stopping && discard)
                break;
        }
    }
    markFinished();
}
