// A test thread whose end can be waited for with a bound, so that two threads that wait for
// each other show as a failure, never as a hang. A thread still stuck when its test fails
// ends the process (std::thread's destructor), which bounds the test as well.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace testsupport {

class BoundedWorker {
public:
    static constexpr std::chrono::seconds kJoinBound{5};

    explicit BoundedWorker(std::function<void()> body)
        : mEnded(mDone.get_future()), mThread([this, body = std::move(body)] {
              body();
              mDone.set_value();
          })
    {
    }
    ~BoundedWorker()
    {
        if (mThread.joinable() && ended(kJoinBound))
            mThread.join();
    }
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Whether the body has returned, waiting at most bound for it.
    bool ended(std::chrono::milliseconds bound) { return mEnded.wait_for(bound) == std::future_status::ready; }

private:
    std::promise<void> mDone;
    std::future<void> mEnded;
    std::thread mThread;
};

// A callback that blocks inside the code under test: its first call tells that it is in, then
// waits (bounded) for its release or, when it has an errand, runs that on another thread and
// waits (bounded) for it. Later calls only count.
struct HeldCall {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> timedOut{false};
    std::function<void()> errand;

    void call(std::chrono::milliseconds bound)
    {
        if (calls.fetch_add(1) != 0)
            return;
        entered.set_value();
        if (errand) {
            BoundedWorker other(errand);
            if (!other.ended(bound))
                timedOut = true;
        } else if (released.wait_for(bound) != std::future_status::ready) {
            timedOut = true;
        }
        returned = true;
    }
};

} // namespace testsupport
