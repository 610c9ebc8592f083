/*
 * Creates, fires and removes named events whose listeners run either at once on the firing thread
 * or later on a dispatch thread that empties a shared queue. Maps by name, event id and listener
 * id, guarded by one recursive mutex, hold the bookkeeping, while the two dispatchers hold the
 * callables. Removal has two steps: listeners are detached and their gates collected under the
 * mutex, then the gates are waited on with the mutex released. Firing a synchronous event likewise
 * takes its listener snapshot under the mutex and calls it outside.
 */
#include "eventmgr.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "zverrors.h"
#include "zvlog.h"

namespace {

// A std::string must not be built from a null pointer, so a null name is looked up as an empty
// one.
const char* nz(const char* text) { return text ? text : ""; }

// How long stopAsyncProcessing waits for a dispatch thread that is busy in a listener.
constexpr auto kStopWait = std::chrono::seconds(5);
// The dispatch thread polls its queue this often.
constexpr auto kPollPeriod = std::chrono::milliseconds(1);

} // namespace

// The queue is shared with the dispatch thread, so a thread left to end on its own still has a
// valid queue once the manager is gone.
EventMgrN::EventMgrN() : mQueue(std::make_shared<zv::EventQueue>()) {}

EventMgrN::~EventMgrN()
{
    // Stopping comes first so that the loop's last pass over the queue can still reach the
    // listeners that clear() then takes out.
    stopAsyncProcessing();
    clear();
    // Only reachable when the thread object outlived its run; destroying a joinable
    // std::thread would end the process.
    if (mThread.joinable())
        mThread.detach();
}

// A name already taken fails before an id is used up and leaves *id unwritten; id may be null.
int EventMgrN::createEvent(const char* name, uint32_t* id, EventMode mode)
{
    std::lock_guard<std::recursive_mutex> guard(mLock);
    std::string key = nz(name);
    if (mEventsByName.count(key))
        return ZV_ERR_EVENT_EXISTS;
    uint32_t newId = ++mLastEventId;
    // Every mode but the synchronous one is asynchronous, for firing and listening alike.
    EventMode stored = mode == EVENT_SYNC ? EVENT_SYNC : EVENT_ASYNC;
    mEventsById[newId] = EventRec{key, newId, stored};
    mEventsByName[key] = newId;
    if (stored == EVENT_ASYNC) {
        // Indexing creates the empty listener list, which stays until the event is removed, even
        // while it has no listeners.
        mAsyncListeners[newId];
        startAsyncProcessing();
    } else {
        mSyncListeners[newId];
    }
    if (id)
        *id = newId;
    return 0;
}

void EventMgrN::detachHandle(uint32_t eventId, bool async, zv::EventDispatcher::Handle handle, Gates& pending)
{
    std::shared_ptr<zv::CallGate> gate =
        async ? mQueue->detachListener(eventId, handle) : mDispatcher.detachListener(eventId, handle);
    if (gate)
        pending.push_back(std::move(gate));
}

// Call this without mLock held: a listener running on another thread may need that mutex to
// finish, and its gate would then never become idle.
void EventMgrN::waitForCalls(const Gates& pending)
{
    for (const auto& gate : pending)
        gate->waitIdle();
}

int EventMgrN::removeEvent(uint32_t id)
{
    Gates pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        int result = removeEventLocked(id, pending);
        if (result != 0)
            return result;
    }
    waitForCalls(pending);
    return 0;
}

// The caller holds mLock and, after letting go of it, waits for the gates added to pending. An
// unknown id adds none.
int EventMgrN::removeEventLocked(uint32_t id, Gates& pending)
{
    auto it = mEventsById.find(id);
    if (it == mEventsById.end())
        return ZV_ERR_EVENT_UNKNOWN;
    bool async = it->second.mode == EVENT_ASYNC;
    auto& lists = async ? mAsyncListeners : mSyncListeners;
    auto list = lists.find(id);
    if (list != lists.end()) {
        for (const ListenerRec& rec : list->second) {
            detachHandle(id, async, rec.handle, pending);
            // Removing such an id later must fail; dropping the index entry gives exactly
            // that and keeps the index from growing with dead entries.
            mListenerIndex.erase(rec.listenerId);
        }
        lists.erase(list);
    }
    // The name is read from the record, so its entry must go before the record does.
    mEventsByName.erase(it->second.name);
    mEventsById.erase(it);
    return 0;
}

int EventMgrN::setEvent(uint32_t id, long value)
{
    zv::EventDispatcher::Snapshot listeners;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        auto it = mEventsById.find(id);
        if (it == mEventsById.end())
            return ZV_ERR_EVENT_UNKNOWN;
        if (it->second.mode == EVENT_ASYNC) {
            // Listeners are looked up when the queue is processed, not here: one added before then
            // still gets this value, and one removed before then does not.
            mQueue->enqueue(id, value, 0);
            return 0;
        }
        listeners = mDispatcher.listeners(id);
    }
    // Without the manager's mutex: a listener may wait for another thread that uses this
    // manager (the GUI thread firing "Exit", or removing a listener of its own).
    zv::EventDispatcher::call(listeners, value, 0);
    return 0;
}

int EventMgrN::setEvent(const char* name, long value)
{
    uint32_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        auto it = mEventsByName.find(nz(name));
        if (it == mEventsByName.end())
            return ZV_ERR_EVENT_UNKNOWN;
        id = it->second;
    }
    // Called after the guard's scope has ended, since the mutex is recursive and would otherwise
    // stay locked while listeners run. If the event is removed in between, the id lookup reports
    // it as unknown.
    return setEvent(id, value);
}

int EventMgrN::addEventListener(const char* name, EventListenerFunc func, long user)
{
    std::lock_guard<std::recursive_mutex> guard(mLock);
    auto byName = mEventsByName.find(nz(name));
    if (byName == mEventsByName.end())
        return ZV_ERR_EVENT_UNKNOWN;
    const EventRec& event = mEventsById.at(byName->second);
    bool async = event.mode == EVENT_ASYNC;
    // Handles are unique only within one dispatcher: the first synchronous and the first
    // asynchronous listener both get handle 1. This separate number identifies a listener across
    // both.
    uint64_t listenerId = mNextListenerId++;
    // The dispatcher passes (value, 0); the listener gets its own user datum instead.
    auto wrapper = [func, user](long value, long) {
        if (func)
            func(value, user);
    };
    zv::EventDispatcher::Handle handle =
        async ? mQueue->appendListener(event.id, wrapper) : mDispatcher.appendListener(event.id, wrapper);
    (async ? mAsyncListeners : mSyncListeners)[event.id].push_back(ListenerRec{handle, func, user, listenerId});
    mListenerIndex[listenerId] = ListenerRef{event.id, async};
    return static_cast<int>(listenerId);
}

int EventMgrN::removeEventListener(uint64_t listenerId)
{
    Gates pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        auto ref = mListenerIndex.find(listenerId);
        if (ref == mListenerIndex.end())
            return ZV_ERR_EVENT_UNKNOWN;
        auto& lists = ref->second.async ? mAsyncListeners : mSyncListeners;
        auto list = lists.find(ref->second.eventId);
        if (list == lists.end())
            return ZV_ERR_EVENT_UNKNOWN;
        auto& records = list->second;
        auto rec = std::find_if(records.begin(), records.end(),
                                [&](const ListenerRec& r) { return r.listenerId == listenerId; });
        if (rec == records.end())
            return ZV_ERR_EVENT_UNKNOWN;
        // Both ref and rec are still read here, so their entries are erased only afterwards.
        detachHandle(ref->second.eventId, ref->second.async, rec->handle, pending);
        records.erase(rec);
        mListenerIndex.erase(ref);
    }
    waitForCalls(pending);
    return 0;
}

// Removes every registration with this func and user, so a pair added twice goes in one call. An
// unknown name and a missing pair give different errors.
int EventMgrN::removeEventListener(const char* name, EventListenerFunc func, long user)
{
    Gates pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        auto byName = mEventsByName.find(nz(name));
        if (byName == mEventsByName.end())
            return ZV_ERR_EVENT_UNKNOWN;
        uint32_t id = byName->second;
        bool async = mEventsById.at(id).mode == EVENT_ASYNC;
        auto& records = (async ? mAsyncListeners : mSyncListeners)[id];
        bool removed = false;
        for (auto rec = records.begin(); rec != records.end();) {
            if (rec->func == func && rec->user == user) {
                detachHandle(id, async, rec->handle, pending);
                mListenerIndex.erase(rec->listenerId);
                // erase returns the following record, so the loop does not advance here; otherwise
                // the second of two adjacent matches would be skipped.
                rec = records.erase(rec);
                removed = true;
            } else {
                ++rec;
            }
        }
        if (!removed)
            return ZV_ERR_LISTENER_UNKNOWN;
    }
    waitForCalls(pending);
    return 0;
}

void EventMgrN::removeAllListenersLocked(Gates& pending)
{
    for (auto* lists : {&mSyncListeners, &mAsyncListeners}) {
        bool async = lists == &mAsyncListeners;
        for (auto& [eventId, records] : *lists) {
            for (const ListenerRec& rec : records) {
                detachHandle(eventId, async, rec.handle, pending);
                mListenerIndex.erase(rec.listenerId);
            }
            // Only the records go; the event keeps its empty list and can take new listeners.
            records.clear();
        }
    }
}

int EventMgrN::removeAllEventListeners()
{
    Gates pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        removeAllListenersLocked(pending);
    }
    waitForCalls(pending);
    return 0;
}

void EventMgrN::clear()
{
    Gates pending;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        removeAllListenersLocked(pending);
        mSyncListeners.clear();
        mAsyncListeners.clear();
        mListenerIndex.clear();
        mEventsById.clear();
        mEventsByName.clear();
        // The next event created gets id 1 again, so event ids obtained before clear() must not be
        // used after it. Listener ids keep counting.
        mLastEventId = 0;
    }
    waitForCalls(pending);
}

void EventMgrN::startAsyncProcessing()
{
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (mRun && mRun->running.load())
        return;
    // Assigning to a std::thread that is still joinable ends the process.
    if (mThread.joinable())
        mThread.detach();
    // Each thread gets its own run record, so a new start cannot revive an older thread that was
    // told to stop but is still busy.
    auto run = std::make_shared<AsyncRun>();
    try {
        // The loop receives shared pointers and no pointer to the manager, because a detached
        // thread may outlive it.
        mThread = std::thread(&EventMgrN::asyncProcessingLoop, mQueue, run);
        // Stored only once the thread exists; if its construction throws, mRun does not claim a
        // running thread.
        mRun = std::move(run);
    } catch (const std::system_error& e) {
        // Queued values stay queued; a later asynchronous createEvent tries again.
        zv::zvLogMsg(0, "Cannot start the event dispatch thread (%s)", e.what());
    }
}

void EventMgrN::stopAsyncProcessing()
{
    std::shared_ptr<AsyncRun> run;
    std::thread thread;
    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        if (!mRun || !mRun->running.load())
            return;
        // Moving the record out leaves mRun null, so a second caller returns at once, without
        // waiting.
        run = std::move(mRun);
        run->running.store(false);
        thread = std::move(mThread);
    }
    // The wait happens without the manager's mutex, so an asynchronous listener that uses
    // this manager can still finish and let its thread end.
    if (!thread.joinable())
        return;
    // A thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        // A listener stopped its own dispatch thread: it ends after that listener returns.
        thread.detach();
        return;
    }
    bool ended;
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        // The predicate is tested before sleeping too, so a thread that finished before this wait
        // began is noticed immediately.
        ended = run->ended.wait_for(lock, kStopWait, [&] { return run->finished; });
    }
    if (ended) {
        thread.join();
    } else {
        zv::zvLogMsg(0, "Event dispatch thread still busy after 5 s; left to end on its own");
        thread.detach();
    }
}

void EventMgrN::asyncProcessingLoop(std::shared_ptr<zv::EventQueue> queue, std::shared_ptr<AsyncRun> run)
{
    // A stop is noticed only between batches, so a listener that does not return delays it.
    while (run->running.load()) {
        queue->process();
        std::this_thread::sleep_for(kPollPeriod);
    }
    // Values fired just before the stop are still delivered.
    queue->process();
    {
        // Setting the flag under the mutex keeps it from changing between the waiter's test and
        // its sleep, which would lose the notification.
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
    }
    run->ended.notify_all();
}
