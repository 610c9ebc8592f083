// The calls of one receiver (an event listener, a log function) that are running now, per
// thread, so that whoever removes the receiver can make sure that it neither runs nor starts
// again once the removal has returned: after that its user datum may go.
//
// The caller invokes the receiver through run(), without any lock of its own held. The
// removal shuts the gate (later calls are skipped) and waits until no counted call runs on
// another thread. Calls on the removing thread itself (a receiver that removes itself, or
// is removed by something it called) are not waited for: they could never end first.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zv {

class CallGate {
public:
    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Calls fn() as one counted call of this thread; false, without calling it, once shut.
    template <typename Fn>
    bool run(Fn&& fn)
    {
        if (!enter())
            return false;
        struct Leave {
            CallGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        fn();
        return true;
    }

    // No call starts any more; returns at once. Harmless when already shut.
    void shut()
    {
        std::lock_guard<std::mutex> hold(mLock);
        mShut = true;
    }

    // Waits until no counted call runs on another thread than this one.
    void waitIdle()
    {
        std::unique_lock<std::mutex> hold(mLock);
        const std::thread::id self = std::this_thread::get_id();
        ++mWaiting;
        mIdle.wait(hold, [&] {
            return std::all_of(mCalls.begin(), mCalls.end(), [&](std::thread::id t) { return t == self; });
        });
        --mWaiting;
    }

    // shut() and then waitIdle().
    void close()
    {
        shut();
        waitIdle();
    }

    bool isShut() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mShut;
    }

    // Whether a counted call runs now, on any thread.
    bool busy() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return !mCalls.empty();
    }

private:
    bool enter()
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mShut)
            return false;
        mCalls.push_back(std::this_thread::get_id());
        return true;
    }

    void leave()
    {
        std::lock_guard<std::mutex> hold(mLock);
        const std::thread::id self = std::this_thread::get_id();
        // Nested calls of one thread end innermost first: drop the last entry.
        const auto it = std::find(mCalls.rbegin(), mCalls.rend(), self);
        if (it != mCalls.rend())
            mCalls.erase(std::next(it).base());
        // Under the lock: a waiter that returns may free the gate at once.
        if (mWaiting > 0)
            mIdle.notify_all();
    }

    mutable std::mutex mLock;
    std::condition_variable mIdle;
    std::vector<std::thread::id> mCalls; // one entry per call running now
    int mWaiting = 0;
    bool mShut = false;
};

} // namespace zv
