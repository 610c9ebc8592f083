// The dispatch machinery under the named-event manager: listener lists keyed by an unsigned
// event id, synchronous dispatch and a first-in-first-out queue for deferred dispatch.
//
// Listeners take two long values. The lists have their own small lock, so listeners run
// on a thread that holds neither it nor the event manager's mutex while other threads add
// and remove listeners: a listener may add or remove listeners, or dispatch again, on its
// own thread, and may wait for another thread that does the same.
//
// Each dispatch works on the list as it was when the dispatch began: a listener added
// meanwhile waits for the next dispatch, and one removed meanwhile is skipped if it has not
// run yet. Every call of a listener passes its gate (callgate.h): removeListener returns
// only once no call of that listener runs on another thread, so that after it the
// listener's user datum may go. A listener removed from inside its own call (on its own
// thread) is not waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "callgate.h"

namespace zv {

class EventDispatcher {
public:
    using Callback = std::function<void(long, long)>;
    // Identifies one appended listener; never 0, never handed out twice by one dispatcher.
    using Handle = uint64_t;
    // One appended listener.
    struct Node {
        Handle handle = 0;
        Callback callback;
        CallGate gate; // shut once the listener is removed
    };

    EventDispatcher() = default;
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Adds callback at the end of the event's list. Any thread.
    Handle appendListener(uint32_t event, Callback callback)
    {
        auto node = std::make_shared<Node>();
        node->callback = std::move(callback);
        std::lock_guard<std::mutex> guard(mMutex);
        node->handle = mNextHandle++;
        auto& slot = mLists[event];
        // Copy on write: dispatches in progress keep iterating their own snapshot.
        auto list = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
        list->push_back(std::move(node));
        slot = std::move(list);
        return mNextHandle - 1;
    }

    // Takes the listener out: no dispatch calls it from now on, but a call already running
    // on another thread may go on. The returned gate (null when the event has no listener
    // with that handle) lets the caller wait for such calls (CallGate::waitIdle) once it
    // has let go of its own locks. Any thread, also from inside a listener.
    std::shared_ptr<CallGate> detachListener(uint32_t event, Handle handle)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mLists.find(event);
        if (it == mLists.end() || !it->second)
            return nullptr;
        const List& current = *it->second;
        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i]->handle != handle)
                continue;
            std::shared_ptr<Node> node = current[i];
            node->gate.shut();
            if (current.size() == 1) {
                mLists.erase(it);
            } else {
                auto list = std::make_shared<List>(current);
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                it->second = std::move(list);
            }
            return std::shared_ptr<CallGate>(node, &node->gate);
        }
        return nullptr;
    }

    // Removes the listener and waits until no call of it runs on another thread; false when
    // the event has no listener with that handle.
    bool removeListener(uint32_t event, Handle handle)
    {
        std::shared_ptr<CallGate> gate = detachListener(event, handle);
        if (!gate)
            return false;
        gate->waitIdle();
        return true;
    }

    // The event's listeners as they are now, for call(); null when it has none.
    using Snapshot = std::shared_ptr<const std::vector<std::shared_ptr<Node>>>;
    Snapshot listeners(uint32_t event) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mLists.find(event);
        return it == mLists.end() ? nullptr : it->second;
    }

    // Calls every listener of the snapshot that has not been removed meanwhile with (a, b)
    // on the calling thread, in the order they were appended.
    static void call(const Snapshot& list, long a, long b)
    {
        if (!list)
            return;
        for (const auto& node : *list)
            node->gate.run([&] { node->callback(a, b); });
    }

    // Calls every listener of the event with (a, b) on the calling thread, in the order they
    // were appended. An event without listeners does nothing.
    void dispatch(uint32_t event, long a, long b) const { call(listeners(event), a, b); }

    // Number of listeners of the event at this moment.
    size_t listenerCount(uint32_t event) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mLists.find(event);
        return it == mLists.end() || !it->second ? 0 : it->second->size();
    }

private:
    // Lists are immutable once published; changes publish a new list.
    using List = std::vector<std::shared_ptr<Node>>;

    mutable std::mutex mMutex;
    std::unordered_map<uint32_t, std::shared_ptr<const List>> mLists;
    Handle mNextHandle = 1;
};

// A dispatcher whose events are collected first and dispatched later, in the order they
// were queued, by whoever calls process().
class EventQueue : public EventDispatcher {
public:
    // Queues (event, a, b). Any thread; never calls a listener.
    void enqueue(uint32_t event, long a, long b)
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mQueue.push_back(Item{event, a, b});
    }

    // Dispatches everything queued at the moment of the call, first in first out, on the
    // calling thread. Events that the listeners queue meanwhile wait for the next call, so
    // a listener that re-queues its own event cannot keep this call from returning.
    // Returns whether anything was dispatched. One thread at a time should call it, or the
    // order between two callers' batches is lost.
    bool process()
    {
        std::vector<Item> batch;
        {
            std::lock_guard<std::mutex> guard(mQueueMutex);
            if (mQueue.empty())
                return false;
            batch.swap(mQueue);
        }
        for (const Item& item : batch)
            dispatch(item.event, item.a, item.b);
        return true;
    }

    bool emptyQueue() const
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        return mQueue.empty();
    }

private:
    struct Item {
        uint32_t event;
        long a;
        long b;
    };

    mutable std::mutex mQueueMutex;
    std::vector<Item> mQueue;
};

} // namespace zv
