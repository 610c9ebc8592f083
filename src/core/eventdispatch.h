// The dispatch machinery under the named-event manager: listener lists keyed by an unsigned
// event id, synchronous dispatch and a first-in-first-out queue for deferred dispatch.
//
// Listeners take two long values. The lists have their own small lock, so the queue can be
// drained on a thread that does not hold the event manager's mutex while other threads add
// and remove listeners. That lock is never held while a listener runs: a listener may add
// or remove listeners, or dispatch again, on its own thread.
//
// Each dispatch works on the list as it was when the dispatch began: a listener added
// meanwhile waits for the next dispatch, and one removed meanwhile is skipped if it has not
// run yet. A listener removed on another thread may still be running when the removal
// returns (it was already called); its callable stays alive until that call ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zv {

class EventDispatcher {
public:
    using Callback = std::function<void(long, long)>;
    // Identifies one appended listener; never 0, never handed out twice by one dispatcher.
    using Handle = uint64_t;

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

    // Removes the listener; false when the event has no listener with that handle. Any
    // thread, also from inside a listener.
    bool removeListener(uint32_t event, Handle handle)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mLists.find(event);
        if (it == mLists.end() || !it->second)
            return false;
        const List& current = *it->second;
        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i]->handle != handle)
                continue;
            current[i]->removed.store(true, std::memory_order_release);
            if (current.size() == 1) {
                mLists.erase(it);
            } else {
                auto list = std::make_shared<List>(current);
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                it->second = std::move(list);
            }
            return true;
        }
        return false;
    }

    // Calls every listener of the event with (a, b) on the calling thread, in the order they
    // were appended. An event without listeners does nothing.
    void dispatch(uint32_t event, long a, long b) const
    {
        std::shared_ptr<const List> list;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            auto it = mLists.find(event);
            if (it == mLists.end())
                return;
            list = it->second;
        }
        for (const auto& node : *list) {
            if (!node->removed.load(std::memory_order_acquire))
                node->callback(a, b);
        }
    }

    // Number of listeners of the event at this moment.
    size_t listenerCount(uint32_t event) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        auto it = mLists.find(event);
        return it == mLists.end() || !it->second ? 0 : it->second->size();
    }

private:
    struct Node {
        Handle handle = 0;
        Callback callback;
        std::atomic<bool> removed{false};
    };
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
