// The event dispatchers: what reaches the callback, in which order and on which thread, how
// a synchronous event waits for a delivery in progress, and how stopping ends the thread
// with or without what is still queued.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "filelog.h"
#include "hweventdispatcher.h"
#include "nothreads.h"

namespace {

using namespace std::chrono_literals;

// What the callback saw: "event:value" in order, with a gate that can hold a delivery.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    bool holding = false; // deliveries of event 99 wait while set
    bool held = false;    // a delivery is waiting at the gate

    static void callback(uint32_t event, long value, void* user)
    {
        auto* seen = static_cast<Seen*>(user);
        std::unique_lock<std::mutex> lock(seen->m);
        seen->events.push_back(std::to_string(event) + ":" + std::to_string(value));
        seen->threads.push_back(std::this_thread::get_id());
        if (event == 99) {
            seen->held = true;
            seen->cv.notify_all();
            seen->cv.wait(lock, [seen] { return !seen->holding; });
            seen->held = false;
        }
        seen->cv.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        holding = false;
        cv.notify_all();
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
};

// Reaches the protected state the tests need to set up a race deterministically.
struct ProbeDispatcher : HwEventDispatcher {
    using HwEventDispatcher::lock;
};
struct ProbeMulti : HwMultiEventDispatcher {
    using HwMultiEventDispatcher::stopping;
};

template <class D>
void wire(D& d, Seen& seen)
{
    d.setCallback(&Seen::callback, &seen);
}

TEST(EventDispatcher, SynchronousEventsRunOnTheCallingThread)
{
    HwEventDispatcher d;
    Seen seen;
    wire(d, seen);
    d.setEvent(7, 1, false);
    d.setEvent(7, 0, false);
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"7:1", "7:0"}));
    EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
}

TEST(EventDispatcher, AsynchronousEventsComeFromTheThread)
{
    HwEventDispatcher d;
    Seen seen;
    wire(d, seen);
    ASSERT_EQ(d.startThread(), 0);
    EXPECT_FALSE(d.isFinished());
    d.setEvent(1, 5, true);
    ASSERT_TRUE(seen.waitFor(1));
    d.stopThreadAndWait();
    EXPECT_TRUE(d.isFinished());
    EXPECT_EQ(seen.take(), std::vector<std::string>{"1:5"});
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

TEST(EventDispatcher, EventsRaisedBeforeTheThreadWakesReplaceEachOther)
{
    ProbeDispatcher d;
    Seen seen;
    wire(d, seen);
    ASSERT_EQ(d.startThread(), 0);
    {
        // While the lock is held the thread cannot take the pending event.
        SyncHold hold(d.lock);
        d.setEvent(1, 1, true);
        d.setEvent(1, 2, true);
    }
    ASSERT_TRUE(seen.waitFor(1));
    d.stopThreadAndWait();
    EXPECT_EQ(seen.take(), std::vector<std::string>{"1:2"});
}

TEST(EventDispatcher, StopWithoutAThreadReturnsAtOnce)
{
    HwEventDispatcher base;
    HwMultiEventDispatcher multi;
    auto t0 = std::chrono::steady_clock::now();
    base.stopThreadAndWait();
    multi.stopThreadAndWait();
    multi.stopThreadAndWait(true);
    EXPECT_TRUE(base.isFinished());
    EXPECT_TRUE(multi.isFinished());
    // Not a timing check of the code under test: a hang would be minutes, not milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(EventDispatcher, NullCallbackDropsEvents)
{
    HwEventDispatcher base;
    HwMultiEventDispatcher multi;
    ASSERT_EQ(base.startThread(), 0);
    ASSERT_EQ(multi.startThread(), 0);
    for (HwEventDispatcher* d : {static_cast<HwEventDispatcher*>(&base), static_cast<HwEventDispatcher*>(&multi)}) {
        d->setEvent(1, 1, false);
        d->setEvent(1, 2, true);
        d->stopThreadAndWait();
        EXPECT_TRUE(d->isFinished());
    }
}

// A synchronous event raised while the thread delivers waits until that delivery returned.
template <class D>
void synchronousWaitsForDelivery()
{
    D d;
    Seen seen;
    wire(d, seen);
    seen.holding = true;
    ASSERT_EQ(d.startThread(), 0);
    d.setEvent(99, 0, true);
    ASSERT_TRUE(seen.waitHeld());
    std::atomic<bool> returned{false};
    std::thread other([&] {
        d.setEvent(7, 1, false);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned);
    seen.release();
    other.join();
    EXPECT_TRUE(returned);
    d.stopThreadAndWait();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"99:0", "7:1"}));
}

TEST(EventDispatcher, SynchronousEventWaitsForTheDeliveryInProgress)
{
    synchronousWaitsForDelivery<HwEventDispatcher>();
}

TEST(MultiEventDispatcher, SynchronousEventWaitsForTheDeliveryInProgress)
{
    synchronousWaitsForDelivery<HwMultiEventDispatcher>();
}

TEST(MultiEventDispatcher, EveryEventInOrderAndStopAfterTheLast)
{
    HwMultiEventDispatcher d;
    Seen seen;
    wire(d, seen);
    ASSERT_EQ(d.startThread(), 0);
    for (long i = 1; i <= 5; ++i)
        d.setEvent(1, i, true);
    d.stopThreadAndWait();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"1:1", "1:2", "1:3", "1:4", "1:5"}));
    EXPECT_TRUE(d.isFinished());

    // Started again: a long run from two threads keeps each sender's order, and events raised
    // from inside the callback come after the batch that raised them.
    struct Ctx {
        HwMultiEventDispatcher* d = nullptr;
        std::vector<long> a, b;
        int nested = 0;
    } ctx;
    ctx.d = &d;
    d.setCallback(
        [](uint32_t event, long value, void* user) {
            auto* c = static_cast<Ctx*>(user);
            if (event == 1)
                c->a.push_back(value);
            else if (event == 2)
                c->b.push_back(value);
            else if (event == 3 && c->nested++ == 0)
                c->d->setEvent(3, value + 1, true);
        },
        &ctx);
    ASSERT_EQ(d.startThread(), 0);
    std::thread other([&] {
        for (long i = 0; i < 20000; ++i)
            d.setEvent(2, i, true);
    });
    for (long i = 0; i < 20000; ++i)
        d.setEvent(1, i, true);
    other.join();
    d.setEvent(3, 0, true);
    d.stopThreadAndWait();
    ASSERT_EQ(ctx.a.size(), 20000u);
    ASSERT_EQ(ctx.b.size(), 20000u);
    for (long i = 0; i < 20000; ++i) {
        ASSERT_EQ(ctx.a[i], i);
        ASSERT_EQ(ctx.b[i], i);
    }
    EXPECT_EQ(ctx.nested, 2);
}

TEST(MultiEventDispatcher, EventsQueuedWhileStoppedComeWithTheFirstBatch)
{
    HwMultiEventDispatcher d;
    Seen seen;
    wire(d, seen);
    d.setEvent(1, 1, true);
    d.setEvent(1, 2, true);
    ASSERT_EQ(d.startThread(), 0);
    d.setEvent(1, 3, true);
    d.stopThreadAndWait();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"1:1", "1:2", "1:3"}));
}

TEST(MultiEventDispatcher, DiscardEndsAfterOneFurtherEvent)
{
    ProbeMulti d;
    Seen seen;
    wire(d, seen);
    seen.holding = true;
    ASSERT_EQ(d.startThread(), 0);
    // One batch: the held event, then four more.
    d.setEvent(99, 0, true);
    ASSERT_TRUE(seen.waitHeld());
    for (long i = 1; i <= 4; ++i)
        d.setEvent(1, i, true);
    std::thread stopper([&] { d.stopThreadAndWait(true); });
    while (!d.stopping)
        std::this_thread::sleep_for(1ms);
    seen.release();
    stopper.join();
    // The held event ends its batch; the four queued behind it form the next batch, which
    // delivers one more and is dropped; then the queue is empty and the thread ends.
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"99:0", "1:1"}));
    EXPECT_TRUE(d.isFinished());
}

TEST(MultiEventDispatcher, StopThreadEndsWithoutDeliveringTheQueue)
{
    HwMultiEventDispatcher d;
    Seen seen;
    wire(d, seen);
    seen.holding = true;
    ASSERT_EQ(d.startThread(), 0);
    d.setEvent(99, 0, true);
    ASSERT_TRUE(seen.waitHeld());
    d.setEvent(1, 1, true);
    d.stopThread();
    seen.release();
    // The destructor waits for the thread; give it the chance to deliver wrongly first.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.take(), std::vector<std::string>{"99:0"});
}

TEST(EventDispatcher, DestroyingARunningDispatcherWaitsForItsThread)
{
    Seen seen;
    for (int i = 0; i < 20; ++i) {
        auto* d = new HwMultiEventDispatcher;
        wire(*d, seen);
        ASSERT_EQ(d->startThread(), 0);
        d->setEvent(1, i, true);
        delete d; // must not leave the thread touching freed memory (the sanitizer build checks)
    }
    auto* b = new HwEventDispatcher;
    wire(*b, seen);
    ASSERT_EQ(b->startThread(), 0);
    b->setEvent(1, 1, true);
    delete b;
}

// A series that ends stops the dispatcher without waiting (the next series may start from
// the closing event's handler), and the next series starts it again at once: the last
// series' thread, still waiting for its wake-up, must end instead of going on beside the new
// one (two threads delivered the same event twice, and the first to end let the object be
// freed under the other).
template <class D>
void restartRightAfterAStop()
{
    Seen seen;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto* d = new D;
        wire(*d, seen);
        ASSERT_EQ(d->startThread(), 0);
        const size_t first = seen.take().size();
        d->setEvent(1, round, true);
        ASSERT_TRUE(seen.waitFor(first + 1));
        d->stopThread();
        ASSERT_EQ(d->startThread(), 0);
        // Raised while the old thread still waits beside the new one: whichever of the two
        // wakes, the event is delivered.
        const size_t early = seen.take().size();
        d->setEvent(3, round, true);
        EXPECT_TRUE(seen.waitFor(early + 1, 2s)) << "the event raised right after the start was lost";
        // Longer than the old thread's idle wake-up.
        std::this_thread::sleep_for(700ms);
        size_t before;
        {
            std::lock_guard<std::mutex> lock(seen.m);
            before = seen.events.size();
        }
        for (int i = 0; i < 20; ++i) {
            d->setEvent(2, i, true);
            std::this_thread::sleep_for(3ms);
        }
        d->stopThreadAndWait();
        EXPECT_TRUE(d->isFinished());
        delete d; // the sanitizer build checks that no thread still touches it
        std::lock_guard<std::mutex> lock(seen.m);
        std::vector<std::string> events(seen.events.begin() + long(before), seen.events.end());
        std::vector<std::thread::id> threads(seen.threads.begin() + long(before), seen.threads.end());
        std::vector<std::string> sorted = events;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an event delivered twice";
        std::sort(threads.begin(), threads.end());
        EXPECT_LE(std::unique(threads.begin(), threads.end()) - threads.begin(), 1) << "two threads delivered";
    }
}

TEST(EventDispatcher, AStartRightAfterAStopEndsTheLastThread) { restartRightAfterAStop<HwEventDispatcher>(); }
TEST(MultiEventDispatcher, AStartRightAfterAStopEndsTheLastThread) { restartRightAfterAStop<HwMultiEventDispatcher>(); }

} // namespace

TEST(EventDispatcher, AThreadThatCannotBeCreatedIsReportedAndLeavesTheDispatcherIdle)
{
    char dirTemplate[] = "/tmp/zv_dispatch_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string logPath = std::string(dirTemplate) + "/dev.log";
    FileLog log(logPath, true, false, false, true);
    HwMultiEventDispatcher d;
    Seen seen;
    wire(d, seen);
    d.log = &log;
    int rc;
    {
        NoThreads noThreads;
        if (!noThreads.active)
            GTEST_SKIP() << "the default thread attributes cannot be changed here";
        rc = d.startThread();
    }
    EXPECT_EQ(rc, -1018);
    EXPECT_TRUE(d.isFinished());
    EXPECT_EQ(log.lastMessage, "Cannot start the event dispatcher thread (-1018)");
    // Nothing waits for a thread that never came; a later start works.
    d.stopThreadAndWait();
    ASSERT_EQ(d.startThread(), 0);
    d.setEvent(1, 1, true);
    d.stopThreadAndWait();
    EXPECT_EQ(seen.take(), std::vector<std::string>{"1:1"});
    std::filesystem::remove_all(dirTemplate);
}
