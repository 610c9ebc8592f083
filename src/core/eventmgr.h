// Named events: the core object, every device and every parameter list hold one manager.
// Events are created by name and get a numeric id; firing hands one long value to every
// listener, a plain function that also receives the user datum it was added with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventdispatch.h"

// How an event reaches its listeners.
enum EventMode {
    // Listeners run at once on the firing thread, without the manager's mutex.
    EVENT_SYNC = 0,
    // Firing only queues the value; the manager's dispatch thread calls the listeners later,
    // without the manager's mutex.
    EVENT_ASYNC = 1,
};

// A listener: the fired value and the user datum given when it was added.
typedef void (*EventListenerFunc)(long value, long user);

// Every operation may be called from any thread; all of them take the manager's recursive
// mutex, but none holds it while a listener runs: setEvent copies the event's listener list
// under it and calls them after letting go. So a listener may use the same manager on its
// own thread (fire further events, add or remove listeners), other threads may use it
// meanwhile, and a listener may wait for another thread that does (the GUI thread firing
// "Exit" while a removal is delivered). Two threads may fire the same event at once.
//
// Once a removal of a listener has returned (by id, by function and datum, with its event,
// of all listeners, clear()), that listener is not called any more and no call of it runs
// on another thread: the removal waits for such calls, so the listener's user datum may go
// afterwards. A listener removed from inside its own call, on its own thread, is not waited
// for (that call could never end first); nor are calls of other listeners. A removal must
// therefore not be made, from another thread, while holding something the listener waits
// for.
class EventMgrN {
public:
    EventMgrN();
    // Stops the dispatch thread (waiting at most 5 s, see stopAsyncProcessing), then drops
    // every listener and event.
    virtual ~EventMgrN();

    EventMgrN(const EventMgrN&) = delete;
    EventMgrN& operator=(const EventMgrN&) = delete;

    // Creates the event with the next id (1, 2, 3... in creation order; counted again from 1
    // after clear()) and writes the id to *id when id is not null. Any mode other than
    // EVENT_SYNC is asynchronous and starts the dispatch thread when it is not running.
    // 0; -1001 when the name exists (nothing changes, *id untouched).
    int createEvent(const char* name, uint32_t* id, EventMode mode);

    // Drops the event with all its listeners. 0; -1002 for an unknown id.
    int removeEvent(uint32_t id);

    // Fires the event with value: a synchronous event calls its listeners now, in the order
    // they were added, on this thread; an asynchronous one is queued and this returns at
    // once. 0 (also without listeners); -1002 for an unknown id or name.
    int setEvent(uint32_t id, long value);
    int setEvent(const char* name, long value);

    // Adds func with its user datum to the named event. The same function and datum may be
    // added several times; each addition is a listener of its own. Returns the new listener
    // id (positive; ids count up from 1 and are never reused, not even after clear()), or
    // -1002 for an unknown name. A listener added while its event is being fired is first
    // called by the next firing.
    int addEventListener(const char* name, EventListenerFunc func, long user);

    // Removes the listener with that id. 0; -1002 when no such listener exists (also when
    // its event was removed). A listener removed while its event is being fired is not
    // called any more in that firing; a call already running on another thread is waited
    // for (see above).
    int removeEventListener(uint64_t listenerId);

    // Removes every listener of the named event with this function and user datum. 0 when
    // at least one was removed; -1002 for an unknown name; -1003 when none matched.
    int removeEventListener(const char* name, EventListenerFunc func, long user);

    // Removes every listener of every event; the events stay. Always 0.
    int removeAllEventListeners();

    // Removes every listener and every event; event ids count from 1 again.
    void clear();

    // Starts the dispatch thread unless it runs. Called by createEvent for asynchronous
    // events; a second call is harmless.
    void startAsyncProcessing();

    // Stops the dispatch thread: it delivers what is still queued once more and ends. Waits
    // at most 5 s for that; a thread still busy in a listener after that is left to end on
    // its own (it shares ownership of the queue, so nothing it uses is freed under it).
    // Called from an asynchronous listener it only tells its own thread to end. Harmless
    // when no thread runs. Values fired after this wait in the queue until the thread is
    // started again.
    void stopAsyncProcessing();

private:
    struct EventRec {
        std::string name;
        uint32_t id;
        EventMode mode;
    };
    struct ListenerRec {
        zv::EventDispatcher::Handle handle;
        EventListenerFunc func;
        long user;
        uint64_t listenerId;
    };
    struct ListenerRef {
        uint32_t eventId;
        bool async;
    };
    // One run of the dispatch thread; shared with that thread so that a thread left behind
    // after the 5 s wait never touches freed memory.
    struct AsyncRun {
        std::atomic<bool> running{true};
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;
    };

    // Body of the dispatch thread: drains the queue every 1 ms while the run's flag is set,
    // then once more. Uses nothing of the manager but what it is handed.
    static void asyncProcessingLoop(std::shared_ptr<zv::EventQueue> queue, std::shared_ptr<AsyncRun> run);

    // The gates of removed listeners whose running calls are waited for once the manager's
    // mutex is let go.
    using Gates = std::vector<std::shared_ptr<zv::CallGate>>;

    // Removes the listener's handle from the dispatcher or the queue; its gate goes to
    // pending.
    void detachHandle(uint32_t eventId, bool async, zv::EventDispatcher::Handle handle, Gates& pending);
    // Waits until no call of those listeners runs on another thread. Without the mutex.
    static void waitForCalls(const Gates& pending);
    int removeEventLocked(uint32_t id, Gates& pending);
    void removeAllListenersLocked(Gates& pending);

    std::recursive_mutex mLock;
    uint32_t mLastEventId = 0;
    uint64_t mNextListenerId = 1;
    std::map<uint32_t, EventRec> mEventsById;
    std::map<std::string, uint32_t> mEventsByName;
    std::map<uint32_t, std::vector<ListenerRec>> mSyncListeners;
    std::map<uint32_t, std::vector<ListenerRec>> mAsyncListeners;
    std::map<uint64_t, ListenerRef> mListenerIndex;
    zv::EventDispatcher mDispatcher;
    std::shared_ptr<zv::EventQueue> mQueue;
    std::shared_ptr<AsyncRun> mRun;
    std::thread mThread;
};
