// Delivery of a device's events (data ready, finished, failed, busy, ...) to the event
// function the core registered on the device: at once on the calling thread, or from a
// dispatcher thread of its own, so that an acquisition thread can report an event without
// waiting for the core to handle it.
//
// One dispatcher object is started and stopped many times (once per acquisition that
// reports through it). A start may come while the thread of the last one, stopped without
// waiting, is still on its way out: that thread then ends at its next wake-up and delivers
// nothing more, and the object waits for every such thread before it goes. The callback runs with a dispatcher lock held; both locks are recursive, so it
// may raise further events on the same dispatcher, but it must never wait for its own
// dispatcher to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "threads.h"

class FileLog;

// The device event function: event, value, and the user datum.
typedef void (*HwEventCallback)(uint32_t event, long value, void* user);

// One queued event.
struct HwEventInfo {
    uint32_t event;
    int64_t value;
};

// Delivers synchronous events at once and asynchronous ones from its thread. It keeps one
// pending asynchronous event: events raised faster than the thread wakes replace each other,
// and only the last one before the thread takes it is delivered. Senders that need every
// event use HwMultiEventDispatcher.
class HwEventDispatcher {
public:
    HwEventDispatcher() = default;
    // Stops the thread and waits until it has ended before anything is released.
    virtual ~HwEventDispatcher();

    HwEventDispatcher(const HwEventDispatcher&) = delete;
    HwEventDispatcher& operator=(const HwEventDispatcher&) = delete;

    // Starts the dispatcher thread and waits until it runs. 0; -1018 when the thread cannot
    // be created or does not start within 10 s (logged to `log` when set), in which case the
    // dispatcher stays idle (finished).
    virtual int startThread();
    // Asks the thread to end at its next wake-up, without delivering what is pending. Does
    // not wait. Any thread.
    virtual void stopThread();
    // stopThread, then waits until the thread has ended; returns at once when none runs.
    // Not from inside the callback.
    virtual void stopThreadAndWait();
    // async false: calls the callback now on the calling thread (under the lock, so after a
    // delivery the thread is making); async true: stores the event as the pending one and
    // wakes the thread. Without a callback events are dropped. Any thread.
    virtual void setEvent(uint32_t event, long value, bool async);

    bool isFinished() const { return liveThreads.load() == 0; }

    // Sets the callback and its user datum together; a delivery on another thread sees
    // either the old pair or the new one, never a mix. Does not wait for a delivery in
    // progress (it may call the old pair once more). Any thread.
    void setCallback(HwEventCallback func, void* user)
    {
        std::lock_guard<std::mutex> hold(callbackLock);
        callback = func;
        userData = user;
    }
    // Where a failed start is reported; borrowed, may be null.
    FileLog* log = nullptr;

protected:
    // Calls the callback set last, if any, with its own user datum.
    void deliver(uint32_t event, long value)
    {
        HwEventCallback func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(callbackLock);
            func = callback;
            user = userData;
        }
        if (func)
            func(event, value, user);
    }

    virtual void threadFunc();
    static void threadWrapFunc(void* dispatcher);
    // Waits in 1 ms steps until every thread has made its last access to the object.
    void waitUntilFinished();
    // A thread's last act: after it the object may be destroyed.
    void markFinished();
    // The thread's first act: sets the running flag and the started event and gives the
    // thread its start's number, unless the start was given up (then it marks the end and
    // returns false).
    bool claimStart(uint64_t* mine);
    // Whether the thread of start `mine` is to go on: the dispatcher runs, and no later start
    // has taken it over.
    bool stillCurrent(uint64_t mine) const { return running.load() && generation.load() == mine; }
    // Called by a thread that woke and is leaving without delivering.
    void handOnWake(uint64_t mine);

    // Set by the thread when it ends.
    Event stopped;
    std::atomic<bool> running{false};
    // Set when an asynchronous event is stored, and by stopThread.
    Event wake;
    // Set by the thread as its first act.
    Event started;
    ThreadSyncObject lock;
    uint32_t pendingEvent = 0;
    int64_t pendingValue = 0;
    // Whether the pair above is still to be delivered.
    std::atomic<bool> hasPending{false};
    // The dispatcher threads that may still touch the object (one, and a thread of an
    // earlier start on its way out); none when the dispatcher is idle.
    std::atomic<int> liveThreads{0};
    // Counts the starts: a thread goes on only while its own start is the last one.
    std::atomic<uint64_t> generation{0};
    // Hand-over of a start: the thread claims kStarting -> kRunning; a start that gave up
    // waiting claims kStarting -> kAbandoned, and the late thread then ends at once.
    enum StartState { kStarting, kRunning, kAbandoned };
    std::atomic<int> startState{kRunning};
    // Guards only the pair below, never held during a call.
    std::mutex callbackLock;
    HwEventCallback callback = nullptr;
    void* userData = nullptr;
};

// Queues every asynchronous event and delivers them all, in the order they were raised, in
// batches: the lock is held only while the queue is taken over.
class HwMultiEventDispatcher : public HwEventDispatcher {
public:
    HwMultiEventDispatcher() = default;
    ~HwMultiEventDispatcher() override;

    int startThread() override;
    // Appends asynchronous events to the queue; synchronous ones are delivered at once under
    // the delivery lock, so never in the middle of a batch.
    void setEvent(uint32_t event, long value, bool async) override;
    // Waits until everything queued before and during the wait has been delivered.
    void stopThreadAndWait() override;
    // With discard true each batch delivers at most one further event and the thread ends as
    // soon as it finds the queue empty. Not from inside the callback.
    virtual void stopThreadAndWait(bool discard);

protected:
    void threadFunc() override;

    // Held while events are handed to the callback. Lock order: lock, then delivery lock;
    // the thread never holds both.
    ThreadSyncObject deliveryLock;
    std::vector<HwEventInfo> queue;
    std::atomic<bool> stopping{false};
    std::atomic<bool> discard{false};
};
