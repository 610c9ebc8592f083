// Named-event manager: ids, listener bookkeeping, synchronous dispatch and its re-entrancy,
// and the asynchronous queue with its dispatch thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "eventmgr.h"
#include "zverrors.h"

namespace {

// What listeners saw, handed to them through their user datum.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<char, long>> calls; // (listener tag, value)
    std::vector<std::thread::id> threads;

    void add(char tag, long value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(tag, value);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::pair<char, long>> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

long asUser(void* p) { return reinterpret_cast<long>(p); }
template <typename T>
T* fromUser(long user) { return reinterpret_cast<T*>(user); }

void listenA(long value, long user) { fromUser<Recorder>(user)->add('a', value); }
void listenB(long value, long user) { fromUser<Recorder>(user)->add('b', value); }

// Waits (bounded) until the recorder holds count calls.
bool waitForCalls(Recorder& rec, size_t count)
{
    for (int i = 0; i < 5000; ++i) {
        if (rec.snapshot().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

TEST(EventMgr, IdsCountInCreationOrderAndRestartAfterClear)
{
    EventMgrN mgr;
    uint32_t ids[3] = {};
    EXPECT_EQ(mgr.createEvent("FiltersChanged", &ids[0], EVENT_SYNC), 0);
    EXPECT_EQ(mgr.createEvent("NewDevice", &ids[1], EVENT_SYNC), 0);
    EXPECT_EQ(mgr.createEvent("DeviceRemoved", nullptr, EVENT_SYNC), 0);
    EXPECT_EQ(mgr.createEvent("MenuChanged", &ids[2], EVENT_SYNC), 0);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], 4u);

    // A duplicate name changes nothing, not even the caller's id variable.
    uint32_t dup = 77;
    EXPECT_EQ(mgr.createEvent("NewDevice", &dup, EVENT_SYNC), ZV_ERR_EVENT_EXISTS);
    EXPECT_EQ(dup, 77u);
    Recorder rec;
    int first = mgr.addEventListener("NewDevice", listenA, asUser(&rec));
    EXPECT_EQ(mgr.setEvent(2u, 5), 0);
    EXPECT_EQ(rec.snapshot().size(), 1u);

    mgr.clear();
    EXPECT_EQ(mgr.setEvent("NewDevice", 1), ZV_ERR_EVENT_UNKNOWN);
    uint32_t again = 0;
    EXPECT_EQ(mgr.createEvent("Exit", &again, EVENT_SYNC), 0);
    EXPECT_EQ(again, 1u);
    // Listener ids keep counting across clear().
    int next = mgr.addEventListener("Exit", listenA, asUser(&rec));
    EXPECT_GT(next, first);
}

TEST(EventMgr, SyncDispatchRunsListenersInOrderWithTheirOwnUserDatum)
{
    EventMgrN mgr;
    uint32_t id = 0;
    ASSERT_EQ(mgr.createEvent("AcqFinished", &id, EVENT_SYNC), 0);
    Recorder r1, r2;
    ASSERT_GT(mgr.addEventListener("AcqFinished", listenB, asUser(&r1)), 0);
    ASSERT_GT(mgr.addEventListener("AcqFinished", listenA, asUser(&r1)), 0);
    ASSERT_GT(mgr.addEventListener("AcqFinished", listenA, asUser(&r2)), 0);

    EXPECT_EQ(mgr.setEvent(id, 42), 0);
    EXPECT_EQ(mgr.setEvent("AcqFinished", -7), 0);

    using Calls = std::vector<std::pair<char, long>>;
    EXPECT_EQ(r1.snapshot(), (Calls{{'b', 42}, {'a', 42}, {'b', -7}, {'a', -7}}));
    EXPECT_EQ(r2.snapshot(), (Calls{{'a', 42}, {'a', -7}}));
    // Synchronous listeners run on the firing thread.
    for (auto t : r1.threads)
        EXPECT_EQ(t, std::this_thread::get_id());

    uint32_t quiet = 0;
    ASSERT_EQ(mgr.createEvent("Quiet", &quiet, EVENT_SYNC), 0);
    EXPECT_EQ(mgr.setEvent(quiet, 1), 0);
    EXPECT_EQ(mgr.setEvent(999u, 1), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.setEvent("NoSuchEvent", 1), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.setEvent(static_cast<const char*>(nullptr), 1), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.addEventListener("NoSuchEvent", listenA, 0), ZV_ERR_EVENT_UNKNOWN);
}

TEST(EventMgr, ListenerRemovalByFunctionUserAndById)
{
    EventMgrN mgr;
    uint32_t id = 0, other = 0;
    ASSERT_EQ(mgr.createEvent("Exit", &id, EVENT_SYNC), 0);
    ASSERT_EQ(mgr.createEvent("MenuChanged", &other, EVENT_SYNC), 0);
    Recorder rec, rec2;

    // The same function and datum twice: two listeners, both called.
    int l1 = mgr.addEventListener("Exit", listenA, asUser(&rec));
    int l2 = mgr.addEventListener("Exit", listenA, asUser(&rec));
    int keep = mgr.addEventListener("Exit", listenA, asUser(&rec2));
    ASSERT_GT(l1, 0);
    ASSERT_NE(l1, l2);
    mgr.setEvent(id, 1);
    EXPECT_EQ(rec.snapshot().size(), 2u);

    struct Case {
        const char* name;
        EventListenerFunc func;
        long user;
        int expected;
    };
    const Case cases[] = {
        {"NoSuchEvent", listenA, asUser(&rec), ZV_ERR_EVENT_UNKNOWN},
        {"Exit", listenB, asUser(&rec), ZV_ERR_LISTENER_UNKNOWN},     // other function
        {"MenuChanged", listenA, asUser(&rec), ZV_ERR_LISTENER_UNKNOWN}, // other event
        {"Exit", listenA, asUser(&rec), 0},                          // removes both
        {"Exit", listenA, asUser(&rec), ZV_ERR_LISTENER_UNKNOWN},     // nothing left
    };
    for (const Case& c : cases)
        EXPECT_EQ(mgr.removeEventListener(c.name, c.func, c.user), c.expected) << c.name;

    mgr.setEvent(id, 2);
    EXPECT_EQ(rec.snapshot().size(), 2u);
    EXPECT_EQ(rec2.snapshot().size(), 2u);
    // Both ids went with the removal by function; the remaining one goes by id once.
    EXPECT_EQ(mgr.removeEventListener(static_cast<uint64_t>(l1)), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.removeEventListener(static_cast<uint64_t>(keep)), 0);
    EXPECT_EQ(mgr.removeEventListener(static_cast<uint64_t>(keep)), ZV_ERR_EVENT_UNKNOWN);
    mgr.setEvent(id, 3);
    EXPECT_EQ(rec2.snapshot().size(), 2u);

    // A listener whose event was removed cannot be removed by its id any more.
    int onMenu = mgr.addEventListener("MenuChanged", listenA, asUser(&rec));
    EXPECT_EQ(mgr.removeEvent(other), 0);
    EXPECT_EQ(mgr.removeEvent(other), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.removeEventListener(static_cast<uint64_t>(onMenu)), ZV_ERR_EVENT_UNKNOWN);
    EXPECT_EQ(mgr.addEventListener("MenuChanged", listenA, 0), ZV_ERR_EVENT_UNKNOWN);
    // The name is free again and the new event gets a fresh id.
    uint32_t recreated = 0;
    EXPECT_EQ(mgr.createEvent("MenuChanged", &recreated, EVENT_SYNC), 0);
    EXPECT_EQ(recreated, 3u);

    // Removing all listeners keeps the events.
    mgr.addEventListener("Exit", listenA, asUser(&rec));
    mgr.addEventListener("MenuChanged", listenB, asUser(&rec));
    size_t before = rec.snapshot().size();
    EXPECT_EQ(mgr.removeAllEventListeners(), 0);
    EXPECT_EQ(mgr.setEvent(id, 4), 0);
    EXPECT_EQ(mgr.setEvent(recreated, 4), 0);
    EXPECT_EQ(rec.snapshot().size(), before);
}

// Listeners that use the manager from inside a synchronous dispatch.
struct Reentrant {
    EventMgrN* mgr = nullptr;
    Recorder rec;
    uint32_t inner = 0;
    int lateId = 0;
    int victimId = 0;
};

void fireInner(long value, long user)
{
    auto* r = fromUser<Reentrant>(user);
    r->rec.add('o', value);
    r->mgr->setEvent(r->inner, value + 1);
}
void innerListener(long value, long user) { fromUser<Reentrant>(user)->rec.add('i', value); }
void lateListener(long value, long user) { fromUser<Reentrant>(user)->rec.add('l', value); }
void victimListener(long value, long user) { fromUser<Reentrant>(user)->rec.add('v', value); }
void addsLate(long value, long user)
{
    auto* r = fromUser<Reentrant>(user);
    r->rec.add('+', value);
    if (!r->lateId)
        r->lateId = r->mgr->addEventListener("Outer", lateListener, user);
}
void removesVictim(long value, long user)
{
    auto* r = fromUser<Reentrant>(user);
    r->rec.add('-', value);
    if (r->victimId) {
        r->mgr->removeEventListener(static_cast<uint64_t>(r->victimId));
        r->victimId = 0;
    }
}

TEST(EventMgr, SyncListenersMayUseTheManagerOnTheirThread)
{
    EventMgrN mgr;
    Reentrant r;
    r.mgr = &mgr;
    uint32_t outer = 0;
    ASSERT_EQ(mgr.createEvent("Outer", &outer, EVENT_SYNC), 0);
    ASSERT_EQ(mgr.createEvent("Inner", &r.inner, EVENT_SYNC), 0);
    mgr.addEventListener("Inner", innerListener, asUser(&r));
    mgr.addEventListener("Outer", fireInner, asUser(&r));
    mgr.addEventListener("Outer", addsLate, asUser(&r));
    mgr.addEventListener("Outer", removesVictim, asUser(&r));
    r.victimId = mgr.addEventListener("Outer", victimListener, asUser(&r));

    // Round 1: the nested firing completes inside; the listener added during the round is
    // not called yet; the victim, removed before its turn, is skipped.
    ASSERT_EQ(mgr.setEvent(outer, 10), 0);
    using Calls = std::vector<std::pair<char, long>>;
    EXPECT_EQ(r.rec.snapshot(), (Calls{{'o', 10}, {'i', 11}, {'+', 10}, {'-', 10}}));

    // Round 2: the late listener is now called, at the end.
    r.rec.calls.clear();
    ASSERT_EQ(mgr.setEvent(outer, 20), 0);
    EXPECT_EQ(r.rec.snapshot(), (Calls{{'o', 20}, {'i', 21}, {'+', 20}, {'-', 20}, {'l', 20}}));
}

// A synchronous listener does not hold the manager's mutex: another thread may use the
// manager meanwhile, also to fire the same event.
struct Blocker {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<bool> timedOut{false};
};
void blockingListener(long, long user)
{
    auto* b = fromUser<Blocker>(user);
    b->entered.set_value();
    // Bounded, so that a dispatch on the wrong thread shows as a failure, not a hang.
    if (b->release.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        b->timedOut = true;
}

TEST(EventMgr, OtherThreadsUseTheManagerWhileASyncListenerRuns)
{
    EventMgrN mgr;
    uint32_t id = 0;
    ASSERT_EQ(mgr.createEvent("Slow", &id, EVENT_SYNC), 0);
    ASSERT_EQ(mgr.createEvent("Other", nullptr, EVENT_SYNC), 0);
    std::promise<void> release;
    Blocker b{std::promise<void>(), release.get_future().share()};
    auto entered = b.entered.get_future();
    mgr.addEventListener("Slow", blockingListener, asUser(&b));
    Recorder rec;
    mgr.addEventListener("Slow", listenB, asUser(&rec));

    std::thread firing([&] { mgr.setEvent(id, 1); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::promise<void> otherDone;
    auto otherEnded = otherDone.get_future();
    std::thread other([&] {
        mgr.addEventListener("Other", listenA, asUser(&rec));
        mgr.setEvent("Other", 2);
        otherDone.set_value();
    });
    // All of it while the listener still blocks.
    EXPECT_EQ(otherEnded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(rec.snapshot(), (std::vector<std::pair<char, long>>{{'a', 2}}));
    release.set_value();
    firing.join();
    other.join();
    EXPECT_EQ(rec.snapshot(), (std::vector<std::pair<char, long>>{{'a', 2}, {'b', 1}}));
    EXPECT_FALSE(b.timedOut.load());
}

TEST(EventMgr, AsyncEventsAreQueuedAndDeliveredInOrderOnTheDispatchThread)
{
    EventMgrN mgr;
    uint32_t id = 0;
    ASSERT_EQ(mgr.createEvent("AcqNewData", &id, EVENT_ASYNC), 0);
    Recorder rec;
    mgr.addEventListener("AcqNewData", listenA, asUser(&rec));

    // The blocking listener waits for this thread, so setEvent must return before it
    // finishes; fired synchronously, the listener would time out first.
    std::promise<void> gate;
    Blocker b{std::promise<void>(), gate.get_future().share()};
    mgr.addEventListener("AcqNewData", blockingListener, asUser(&b));
    auto entered = b.entered.get_future();
    ASSERT_EQ(mgr.setEvent(id, 1), 0);
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Other threads may use the manager while an asynchronous listener runs; removing that
    // listener returns only once its call has ended, and it gets none of the later values.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(mgr.removeEventListener("AcqNewData", blockingListener, asUser(&b)), 0);
        removed = true;
    });
    for (long v = 2; v <= 50; ++v)
        ASSERT_EQ(mgr.setEvent("AcqNewData", v), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    gate.set_value();
    remover.join();
    EXPECT_TRUE(removed.load());

    ASSERT_TRUE(waitForCalls(rec, 50));
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 50u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].second, static_cast<long>(i + 1));
    EXPECT_NE(rec.threads[0], std::this_thread::get_id());
    EXPECT_FALSE(b.timedOut.load());
}

TEST(EventMgr, StopDeliversWhatWasQueuedAndCreateRestartsTheThread)
{
    EventMgrN mgr;
    uint32_t id = 0;
    ASSERT_EQ(mgr.createEvent("Queued", &id, EVENT_ASYNC), 0);
    Recorder rec;
    mgr.addEventListener("Queued", listenA, asUser(&rec));
    for (long v = 1; v <= 1000; ++v)
        mgr.setEvent(id, v);
    mgr.stopAsyncProcessing();
    // The final pass ran before stop returned.
    EXPECT_EQ(rec.snapshot().size(), 1000u);
    mgr.stopAsyncProcessing(); // harmless again

    // Without a thread the values wait in the queue...
    mgr.setEvent(id, 1001);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rec.snapshot().size(), 1000u);
    // ...until another asynchronous event starts it again.
    ASSERT_EQ(mgr.createEvent("Queued2", nullptr, EVENT_ASYNC), 0);
    ASSERT_TRUE(waitForCalls(rec, 1001));
    EXPECT_EQ(rec.snapshot().back().second, 1001);
}

// An asynchronous listener that stops its own dispatch thread must not try to join itself.
struct SelfStop {
    EventMgrN* mgr;
    std::promise<void> done;
};
void stopFromListener(long, long user)
{
    auto* s = fromUser<SelfStop>(user);
    s->mgr->stopAsyncProcessing();
    s->done.set_value();
}

TEST(EventMgr, StoppingFromAnAsyncListenerDoesNotDeadlock)
{
    Recorder rec;
    {
        EventMgrN mgr;
        SelfStop s{&mgr, std::promise<void>()};
        auto done = s.done.get_future();
        uint32_t id = 0;
        ASSERT_EQ(mgr.createEvent("Stop", &id, EVENT_ASYNC), 0);
        mgr.addEventListener("Stop", stopFromListener, asUser(&s));
        mgr.addEventListener("Stop", listenA, asUser(&rec));
        mgr.setEvent(id, 9);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        // The rest of that round still runs on the thread that is ending.
        ASSERT_TRUE(waitForCalls(rec, 1));
        // The manager can start a new thread and deliver again.
        EXPECT_EQ(mgr.removeEventListener("Stop", stopFromListener, asUser(&s)), 0);
        ASSERT_EQ(mgr.createEvent("Again", nullptr, EVENT_ASYNC), 0);
        mgr.setEvent(id, 10);
        ASSERT_TRUE(waitForCalls(rec, 2));
    }
    EXPECT_EQ(rec.snapshot().back().second, 10);
}

TEST(EventMgr, DestructionWithARunningDispatchThreadDeliversAndEnds)
{
    Recorder rec;
    {
        EventMgrN mgr;
        uint32_t id = 0;
        ASSERT_EQ(mgr.createEvent("Burst", &id, EVENT_ASYNC), 0);
        mgr.addEventListener("Burst", listenA, asUser(&rec));
        for (long v = 0; v < 100; ++v)
            mgr.setEvent(id, v);
    }
    EXPECT_EQ(rec.snapshot().size(), 100u);
}
