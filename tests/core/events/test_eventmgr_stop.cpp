// The dispatch thread outliving its manager: a listener that blocks past the 5 s stop wait
// leaves the thread behind, and the manager is destroyed while it still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "eventmgr.h"

namespace {

struct Shared {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> returned{false};
    std::mutex mutex;
    std::vector<long> seen;
};

void recordingListener(long value, long user)
{
    auto* s = reinterpret_cast<Shared*>(user);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->seen.push_back(value);
}

void blockingListener(long, long user)
{
    auto* s = reinterpret_cast<Shared*>(user);
    s->entered.set_value();
    s->release.wait_for(std::chrono::seconds(60));
    s->returned = true;
}

} // namespace

TEST(EventMgrStop, ThreadLeftBehindAfterTheWaitOutlivesTheManagerSafely)
{
    std::promise<void> release;
    Shared shared;
    shared.release = release.get_future().share();
    auto entered = shared.entered.get_future();
    {
        auto mgr = std::make_unique<EventMgrN>();
        uint32_t id = 0;
        ASSERT_EQ(mgr->createEvent("Blocked", &id, EVENT_ASYNC), 0);
        mgr->addEventListener("Blocked", recordingListener, reinterpret_cast<long>(&shared));
        mgr->addEventListener("Blocked", blockingListener, reinterpret_cast<long>(&shared));
        mgr->setEvent(id, 1);
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        mgr->setEvent(id, 2);

        // Returns after its bounded wait although the listener still blocks.
        mgr->stopAsyncProcessing();
        EXPECT_FALSE(shared.returned.load());
        mgr.reset();
    }
    // The thread now finishes its listener and its final pass over the queue, using only
    // state it co-owns; the destroyed manager's listeners get nothing more.
    release.set_value();
    for (int i = 0; i < 5000 && !shared.returned.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(shared.returned.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(shared.mutex);
    EXPECT_EQ(shared.seen, std::vector<long>{1});
}
