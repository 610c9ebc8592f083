// Synchronous dispatch across threads: listeners run without the manager's mutex, so a
// listener may wait for a thread that uses the same manager, and a listener's removal
// returns only once no call of it runs on another thread (unless it is made from inside
// that very call).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "eventmgr.h"
#include "zverrors.h"
#include "../testsupport/boundedworker.h"

namespace {

using namespace std::chrono_literals;

// Every wait of these tests; a deadlock shows as a failure after it, never as a hang.
constexpr auto kBound = 5s;

using Worker = testsupport::BoundedWorker;

long asUser(void* p) { return reinterpret_cast<long>(p); }

using Held = testsupport::HeldCall;

void heldListener(long, long user) { reinterpret_cast<Held*>(user)->call(kBound); }

std::atomic<int> gCounted{0};
void countingListener(long, long) { gCounted.fetch_add(1); }

} // namespace

// The listener of one thread waits for another thread that uses the same manager: fires an
// event (the GUI thread sending "Exit" during a removal's delivery), fires the same event,
// adds or removes other listeners. Every one of them goes through while the listener waits.
TEST(EventMgrDispatch, AListenerMayWaitForAThreadThatUsesTheManager)
{
    struct Case {
        const char* name;
        std::function<void(EventMgrN&)> errand;
    };
    const std::vector<Case> cases = {
        {"fires another event", [](EventMgrN& m) { EXPECT_EQ(m.setEvent("Exit", 0), 0); }},
        {"fires the same event", [](EventMgrN& m) { EXPECT_EQ(m.setEvent("DeviceRemoved", 2), 0); }},
        {"adds a listener", [](EventMgrN& m) { EXPECT_GT(m.addEventListener("DeviceRemoved", countingListener, 7), 0); }},
        {"removes another listener",
         [](EventMgrN& m) { EXPECT_EQ(m.removeEventListener("DeviceRemoved", countingListener, 1), 0); }},
        {"creates and removes an event",
         [](EventMgrN& m) {
             uint32_t id = 0;
             EXPECT_EQ(m.createEvent("Late", &id, EVENT_SYNC), 0);
             EXPECT_EQ(m.removeEvent(id), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gCounted = 0;
        EventMgrN mgr;
        uint32_t removedId = 0;
        ASSERT_EQ(mgr.createEvent("DeviceRemoved", &removedId, EVENT_SYNC), 0);
        ASSERT_EQ(mgr.createEvent("Exit", nullptr, EVENT_SYNC), 0);
        mgr.addEventListener("Exit", countingListener, 0);
        mgr.addEventListener("DeviceRemoved", countingListener, 1);
        Held held;
        held.errand = [&] { c.errand(mgr); };
        mgr.addEventListener("DeviceRemoved", heldListener, asUser(&held));

        Worker firing([&] { EXPECT_EQ(mgr.setEvent(removedId, 1), 0); });
        ASSERT_TRUE(firing.ended(2 * kBound));
        EXPECT_TRUE(held.returned.load());
        EXPECT_FALSE(held.timedOut.load()) << "the other thread waited for the listener";
    }
}

// A removal from another thread while the listener runs returns only once that call has
// ended, and the listener is not called again; for every form of removal.
TEST(EventMgrDispatch, RemovalFromAnotherThreadWaitsForTheCallInFlight)
{
    struct Case {
        const char* name;
        std::function<int(EventMgrN&, uint32_t eventId, uint64_t listenerId, long user)> remove;
    };
    const std::vector<Case> cases = {
        {"by id", [](EventMgrN& m, uint32_t, uint64_t id, long) { return m.removeEventListener(id); }},
        {"by function and datum",
         [](EventMgrN& m, uint32_t, uint64_t, long user) { return m.removeEventListener("Slow", heldListener, user); }},
        {"with its event", [](EventMgrN& m, uint32_t event, uint64_t, long) { return m.removeEvent(event); }},
        {"all listeners", [](EventMgrN& m, uint32_t, uint64_t, long) { return m.removeAllEventListeners(); }},
        {"clear",
         [](EventMgrN& m, uint32_t, uint64_t, long) {
             m.clear();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gCounted = 0;
        EventMgrN mgr;
        uint32_t id = 0;
        ASSERT_EQ(mgr.createEvent("Slow", &id, EVENT_SYNC), 0);
        Held held;
        const long user = asUser(&held);
        const int listenerId = mgr.addEventListener("Slow", heldListener, user);
        ASSERT_GT(listenerId, 0);
        mgr.addEventListener("Slow", countingListener, 0);

        Worker firing([&] { mgr.setEvent(id, 1); });
        ASSERT_EQ(held.entered.get_future().wait_for(kBound), std::future_status::ready);
        std::atomic<bool> removalReturned{false};
        Worker removing([&] {
            EXPECT_EQ(c.remove(mgr, id, static_cast<uint64_t>(listenerId), user), 0);
            removalReturned = true;
            // Once the removal has returned, the listener has returned too.
            EXPECT_TRUE(held.returned.load());
        });
        EXPECT_FALSE(removing.ended(100ms)) << "the removal returned while the listener still ran";
        EXPECT_FALSE(removalReturned.load());
        held.release.set_value();
        ASSERT_TRUE(removing.ended(kBound));
        ASSERT_TRUE(firing.ended(kBound));
        EXPECT_TRUE(removalReturned.load());
        mgr.setEvent(id, 2);
        EXPECT_EQ(held.calls.load(), 1);
        EXPECT_FALSE(held.timedOut.load());
    }
}

// A listener that removes itself from inside its call (its own thread) is not waited for,
// whichever removal it uses.
namespace {
struct SelfRemoving {
    EventMgrN* mgr = nullptr;
    std::function<int(EventMgrN&)> remove;
    std::atomic<int> calls{0};
    int result = 1;
};
void removesItself(long, long user)
{
    auto* s = reinterpret_cast<SelfRemoving*>(user);
    s->calls.fetch_add(1);
    s->result = s->remove(*s->mgr);
}
} // namespace

TEST(EventMgrDispatch, AListenerRemovingItselfDoesNotWaitForItsOwnCall)
{
    struct Case {
        const char* name;
        std::function<int(EventMgrN&, long user)> remove;
    };
    const std::vector<Case> cases = {
        {"by function and datum",
         [](EventMgrN& m, long user) { return m.removeEventListener("Self", removesItself, user); }},
        {"with its event", [](EventMgrN& m, long) { return m.removeEvent(1); }},
        {"all listeners", [](EventMgrN& m, long) { return m.removeAllEventListeners(); }},
        {"clear",
         [](EventMgrN& m, long) {
             m.clear();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventMgrN mgr;
        uint32_t id = 0;
        ASSERT_EQ(mgr.createEvent("Self", &id, EVENT_SYNC), 0);
        ASSERT_EQ(id, 1u);
        SelfRemoving s;
        s.mgr = &mgr;
        const long user = asUser(&s);
        s.remove = [&c, user](EventMgrN& m) { return c.remove(m, user); };
        mgr.addEventListener("Self", removesItself, user);
        Worker firing([&] { mgr.setEvent(id, 1); });
        ASSERT_TRUE(firing.ended(kBound)) << "the listener waited for its own call";
        EXPECT_EQ(s.result, 0);
        mgr.setEvent("Self", 2);
        EXPECT_EQ(s.calls.load(), 1);
    }
}

// Many threads fire, add and remove at once while listeners run: every call of a removed
// listener has ended when its removal returns (the listener's datum is checked alive).
TEST(EventMgrDispatch, ConcurrentFiringAndRemovalKeepThePromise)
{
    struct Datum {
        std::atomic<bool> alive{true};
        std::atomic<int> lateCalls{0};
    };
    static auto listener = [](long, long user) {
        auto* d = reinterpret_cast<Datum*>(user);
        if (!d->alive.load())
            d->lateCalls.fetch_add(1);
        std::this_thread::yield();
    };
    EventMgrN mgr;
    uint32_t id = 0;
    ASSERT_EQ(mgr.createEvent("Busy", &id, EVENT_SYNC), 0);
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Worker>> firers;
    for (int i = 0; i < 3; ++i)
        firers.push_back(std::make_unique<Worker>([&] {
            while (!stop.load())
                mgr.setEvent(id, 0);
        }));
    std::vector<std::unique_ptr<Datum>> removed;
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
        auto datum = std::make_unique<Datum>();
        const int listenerId = mgr.addEventListener("Busy", listener, asUser(datum.get()));
        ASSERT_GT(listenerId, 0);
        std::this_thread::sleep_for(100us);
        ASSERT_EQ(mgr.removeEventListener(static_cast<uint64_t>(listenerId)), 0);
        datum->alive = false;
        removed.push_back(std::move(datum));
    }
    stop = true;
    for (auto& f : firers)
        ASSERT_TRUE(f->ended(kBound));
    int late = 0;
    for (const auto& d : removed)
        late += d->lateCalls.load();
    EXPECT_EQ(late, 0);
    EXPECT_GT(removed.size(), 10u);
}
