// The core object with its own code linked in, for what a host cannot see through
// zv::IZarvo: the ids that the start-up gives the core events, and log callbacks removed
// while other threads are delivering messages to them. Each scenario runs in a child
// process, because the core is one static object per process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corehost.h"
#include "zvcore.h"

using namespace coretest;

namespace {

struct Fired {
    static inline Transcript* transcript = nullptr;
    static void onEvent(long value, long user) { transcript->addf("id %ld reached listener %ld", value, user); }
};

int startCore(const std::string& ini)
{
    std::vector<std::string> texts = {"zarvo", "-i", ini};
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return zv::zvCore.initialize(static_cast<int>(texts.size()), argv.data());
}

// No splash, no hardware library, no plug-in.
void writeQuietIni(const TempAppDir& app)
{
    app.writeFile("zarvo.ini", "[Settings]\nAppDataDir = " + app.path() + "\nSplash = false\n[Hwlibs]\nHwlibs = none.so\n"
                               "[Plugins]\nPlugins = none.so\n");
}

TEST(CoreWiring, CoreEventsAreNumberedInCreationOrder)
{
    TempAppDir app;
    writeQuietIni(app);
    auto out = runInChild([&](Transcript& t) {
        Fired::transcript = &t;
        t.addf("start %d", startCore(app / "zarvo.ini"));
        const char* names[] = {"FiltersChanged", "NewDevice", "DeviceRemoved", "MenuChanged", "Exit"};
        for (long i = 0; i < 5; ++i)
            zv::zvCore.registerEvent(names[i], &Fired::onEvent, i + 1);
        // Firing by id reaches the listener of the event that has that id.
        for (uint32_t id = 1; id <= 5; ++id)
            zv::zvCore.eventMgr().setEvent(id, id);
        // No further core event exists: the next one gets id 6.
        uint32_t next = 0;
        zv::zvCore.createCoreEvent("Later", &next);
        t.addf("next %u", next);
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
        // A fresh start numbers them the same way.
        t.addf("restart %d", startCore(app / "zarvo.ini"));
        zv::zvCore.registerEvent("Exit", &Fired::onEvent, 5);
        zv::zvCore.eventMgr().setEvent(5, 5);
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
    });
    std::vector<std::string> expected = {"start 0",
                                         "id 1 reached listener 1",
                                         "id 2 reached listener 2",
                                         "id 3 reached listener 3",
                                         "id 4 reached listener 4",
                                         "id 5 reached listener 5",
                                         "next 6",
                                         // The shutdown fires "Exit", then "FiltersChanged" twice
                                         // as the filter manager empties its lists.
                                         "id 0 reached listener 5",
                                         "id 0 reached listener 1",
                                         "id 0 reached listener 1",
                                         "restart 0",
                                         "id 5 reached listener 5",
                                         "id 0 reached listener 5"};
    EXPECT_EQ(out, expected);
}

// Log callbacks of one scenario. "hold" keeps the delivery of "test: hold" inside it until
// the scenario lets it go; "note" writes down what it receives.
struct Delivery {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool inside = false;
    static inline bool letGo = false;
    static inline bool finished = false;
    static inline std::vector<std::string> calls;

    // True for the held message, once the scenario has been told that it is inside.
    static bool enterHeld(const char* text)
    {
        if (std::string(text) != "test: hold")
            return false;
        std::lock_guard<std::mutex> guard(lock);
        inside = true;
        changed.notify_all();
        return true;
    }
    static void hold(uint32_t, const char* text, long)
    {
        if (!enterHeld(text))
            return;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [] { return letGo; });
        finished = true;
    }
    // Leaves once the removal of this callback is waiting for it (or has returned).
    static void holdUntilRemovalWaits(uint32_t, const char* text, long)
    {
        if (!enterHeld(text))
            return;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (letGo)
                    break;
            }
            if (zv::zvCore.waitingLogRemovals() > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    static void note(uint32_t, const char* text, long user)
    {
        if (std::string(text).rfind("test: ", 0) != 0)
            return;
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::to_string(user) + " " + text);
    }
    // Removes itself on "test: leave" and logs again from inside.
    static void leave(uint32_t level, const char* text, long user)
    {
        note(level, text, user);
        if (std::string(text) != "test: leave")
            return;
        int removed = zv::zvCore.unregisterLogEvent(&Delivery::leave, user);
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back("removed " + std::to_string(removed));
        }
        zv::zvCore.logMsg("test", 0, "inner");
    }
    static void waitUntilInside()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [] { return inside; });
    }
    static void addCalls(Transcript& t)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& call : calls)
            t.add(call);
    }
    static void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        letGo = true;
        changed.notify_all();
    }
};

// Runs body on a started core in a child process, the transcript starting with the result
// of the start, and shuts the core down after it.
std::vector<std::string> withRunningCore(const std::function<void(Transcript&)>& body)
{
    TempAppDir app;
    writeQuietIni(app);
    return runInChild([&](Transcript& t) {
        t.addf("start %d", startCore(app / "zarvo.ini"));
        body(t);
        zv::zvCore.exit();
        zv::zvCore.freeManagers();
    });
}

TEST(CoreLogCallbacks, ARemovedCallbackIsNotCalledFromADeliveryUnderWay)
{
    auto out = withRunningCore([](Transcript& t) {
        zv::zvCore.registerLogEvent(&Delivery::hold, 1);
        zv::zvCore.registerLogEvent(&Delivery::note, 2);
        zv::zvCore.registerLogEvent(&Delivery::note, 3);
        // The delivery has copied the list and sits in the first callback when the second is
        // removed; its plug-in could be unloaded right after.
        std::thread logging([] { zv::zvCore.logMsg("test", 0, "hold"); });
        Delivery::waitUntilInside();
        t.addf("unregister %d", zv::zvCore.unregisterLogEvent(&Delivery::note, 2));
        Delivery::release();
        logging.join();
        zv::zvCore.logMsg("test", 0, "after");
        Delivery::addCalls(t);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "unregister 0", "3 test: hold", "3 test: after"}));
}

TEST(CoreLogCallbacks, RemovalWaitsForACallRunningOnAnotherThread)
{
    auto out = withRunningCore([](Transcript& t) {
        zv::zvCore.registerLogEvent(&Delivery::holdUntilRemovalWaits, 5);
        std::thread logging([] { zv::zvCore.logMsg("test", 0, "hold"); });
        Delivery::waitUntilInside();
        int removed = zv::zvCore.unregisterLogEvent(&Delivery::holdUntilRemovalWaits, 5);
        bool finished;
        {
            std::lock_guard<std::mutex> guard(Delivery::lock);
            finished = Delivery::finished;
        }
        Delivery::release();
        logging.join();
        t.addf("unregister %d, call finished %d", removed, finished);
    });
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "unregister 0, call finished 1"}));
}

TEST(CoreLogCallbacks, ACallbackRemovesItselfAndLogsAgain)
{
    auto out = withRunningCore([](Transcript& t) {
        zv::zvCore.registerLogEvent(&Delivery::leave, 9);
        zv::zvCore.registerLogEvent(&Delivery::note, 2);
        zv::zvCore.logMsg("test", 0, "leave");
        zv::zvCore.logMsg("test", 0, "after");
        Delivery::addCalls(t);
    });
    // The removal does not wait for the call it is made from; the message logged from
    // inside reaches the callbacks still registered, before the rest of the outer delivery.
    EXPECT_EQ(out, (std::vector<std::string>{"start 0", "9 test: leave", "removed 0", "2 test: inner", "2 test: leave",
                                             "2 test: after"}));
}

} // namespace
