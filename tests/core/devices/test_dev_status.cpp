// The device's status thread, which asks the hardware every 5 s: these scenarios take some
// 15 s. Run in a child process over the simulated hardware library like the other device
// scenarios.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "devhost.h"

using namespace coretest;
using namespace devtest;

namespace {

// The status thread asks the hardware every 5 s, so this one takes some 15 s.
TEST(Dev, StatusThreadReportsChangesAndHoldsTheDeviceMutexMeanwhile)
{
    TempAppDir app;
    auto out = withProbe(app, [&](DevCtx& c) {
        Recorder events, log;
        Recorder::Tagged tag{&events, "status"};
        std::mutex gateLock;
        std::condition_variable gateChanged;
        bool holdListener = false, listenerHeld = false;
        struct Gate {
            Recorder::Tagged* tag;
            std::mutex* lock;
            std::condition_variable* changed;
            bool* hold;
            bool* held;
        } gate{&tag, &gateLock, &gateChanged, &holdListener, &listenerHeld};
        auto listener = [](long value, long user) {
            auto* g = reinterpret_cast<Gate*>(user);
            Recorder::eventListener(value, reinterpret_cast<long>(g->tag));
            std::unique_lock<std::mutex> hold(*g->lock);
            if (*g->hold) {
                *g->held = true;
                g->changed->notify_all();
                g->changed->wait(hold, [g] { return !*g->hold; });
            }
        };
        c.dev->registerEvent(ZV_EVENT_DEV_STATUS_CHANGED, listener, reinterpret_cast<long>(&gate));
        c.dev->registerLogEvent(Recorder::logCallback, reinterpret_cast<long>(&log));

        c.sim->setStatus(2, "hot", false);
        c.t.addf("first pass %d", events.waitFor(1, 7000));
        // Same code and text: nothing on the next passes.
        c.sim->setStatus(2, "hot", false);
        {
            std::lock_guard<std::mutex> hold(gateLock);
            holdListener = true;
        }
        // A new text alone is a change; its listener now keeps the status check, and with it
        // the device mutex, busy.
        c.sim->setStatus(2, "hotter", false);
        {
            std::unique_lock<std::mutex> hold(gateLock);
            c.t.addf("second pass %d",
                     gateChanged.wait_for(hold, std::chrono::seconds(7), [&] { return listenerHeld; }));
        }
        c.t.addf("locked %d", c.dev->isDeviceLocked());
        int guarded = 0, mutexOnly = 0;
        std::thread other([&] { mutexOnly = c.dev->registerEvent(ZV_EVENT_LOCK_CHANGED, dropListener, 0); });
        guarded = c.dev->registerLogEvent(dropLog, 0);
        other.join();
        c.t.addf("while held %d %d", guarded, mutexOnly);
        {
            std::lock_guard<std::mutex> hold(gateLock);
            holdListener = false;
        }
        gateChanged.notify_all();
        // The failure report follows the event on the status thread.
        log.waitFor(4, 2000);
        for (const std::string& line : events.take())
            c.t.add(line);
        for (const std::string& line : log.take())
            c.t.add(line);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "first pass 1", "second pass 1", "locked 0",
                                             "while held -1024 -1024", "status 2", "status 2",
                                             "1|Device failure: hot", std::string("1|") + MUTEX_BUSY,
                                             std::string("1|") + MUTEX_BUSY,
                                             // reported once the listener let the check go on
                                             "1|Device failure: hotter"}));
}

} // namespace
