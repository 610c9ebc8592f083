// The core object with its own code linked in, for what a host cannot see through
// zv::IZarvo: the ids that the start-up gives the core events. Each scenario runs in a child
// process, because the core is one static object per process.
#include <gtest/gtest.h>

#include <string>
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

TEST(CoreWiring, CoreEventsAreNumberedInCreationOrder)
{
    TempAppDir app;
    app.writeFile("zarvo.ini", "[Settings]\nAppDataDir = " + app.path() + "\nSplash = false\n[Hwlibs]\nHwlibs = none.so\n"
                               "[Plugins]\nPlugins = none.so\n");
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

} // namespace
