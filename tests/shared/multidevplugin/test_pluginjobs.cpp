// A plug-in's threads and the objects its windows let go while those still ran: objects go on
// the GUI thread once their threads have ended; the plug-in's close frees and joins what ends
// within its bound and leaves the rest alive (and the library's code loaded) for the threads
// that still run.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "eqhost.h"
#include "retiredobjects.h"

using namespace eqtest;

namespace {

// A job on one of the plug-in's threads that runs until it is let go (at most a minute).
struct HeldJob {
    std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    bool start(zvwin::JobThreads& threads)
    {
        return threads.start([go = go, ended = ended] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!*go && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            *ended = true;
        });
    }
};

void anchor() {}

} // namespace

TEST(PluginJobs, AnObjectGoesOnTheGuiThreadOnceItsThreadHasEndedAndTheCloseFindsNothingLeft)
{
    zvwin::JobThreads threads;
    zvwin::RetiredObjects objects;
    HeldJob job;
    ASSERT_TRUE(job.start(threads));
    EXPECT_EQ(threads.running(), 1u);
    bool freed = false;
    objects.retire([ended = job.ended] { return ended->load(); }, [&freed] { freed = true; });
    EXPECT_FALSE(freed);
    EXPECT_EQ(objects.count(), 1u);
    *job.go = true;
    EXPECT_TRUE(waitUntil([&] { return freed; }, 10000)) << "the list's own look, on the GUI thread";
    EXPECT_EQ(objects.count(), 0u);
    EXPECT_TRUE(zvwin::endPluginJobs(objects, threads, 5000, reinterpret_cast<const void*>(&anchor)));
    EXPECT_EQ(threads.running(), 0u);
    // An object whose threads have ended already goes at once.
    bool atOnce = false;
    objects.retire([] { return true; }, [&atOnce] { atOnce = true; });
    EXPECT_TRUE(atOnce);
}

TEST(PluginJobs, TheCloseLeavesWhatStillRunsAliveAndItsThreadEndsOnItsOwn)
{
    zvwin::JobThreads threads;
    // As a plug-in's own (static): what its close leaves stays reachable to the process's end.
    static zvwin::RetiredObjects objects;
    HeldJob job;
    ASSERT_TRUE(job.start(threads));
    // The object the thread still uses: never freed by the close.
    auto used = std::make_shared<int>(7);
    bool freed = false;
    objects.retire([ended = job.ended] { return ended->load(); }, [&freed, used] { freed = true; });
    EXPECT_FALSE(zvwin::endPluginJobs(objects, threads, 50, reinterpret_cast<const void*>(&anchor)));
    EXPECT_FALSE(freed);
    EXPECT_EQ(objects.count(), 0u);
    EXPECT_EQ(threads.running(), 0u) << "detached: the close no longer owns it";
    EXPECT_GE(used.use_count(), 2) << "still held for the thread";
    *job.go = true;
    EXPECT_TRUE(waitUntil([&] { return job.ended->load(); }, 10000));
    spin(200);
    EXPECT_FALSE(freed);
    // The plug-in's threads start again after a close (a core started once more).
    HeldJob next;
    ASSERT_TRUE(next.start(threads));
    *next.go = true;
    EXPECT_TRUE(threads.endAll(5000, reinterpret_cast<const void*>(&anchor)));
    EXPECT_TRUE(next.ended->load());
}

// The device calls a window asks aside run on the plug-in's threads when it gives them.
TEST(PluginJobs, CallsAsideRunOnThePluginsThreads)
{
    zvwin::JobThreads threads;
    zvwin::OffThreadDeviceCalls calls(&threads);
    zv::IDev* device = devices().empty() ? nullptr : devices().front();
    ASSERT_NE(device, nullptr);
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    ASSERT_TRUE(calls.aside(core(), device, [&] {
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = true;
    }));
    EXPECT_TRUE(calls.aborting());
    EXPECT_EQ(threads.running(), 1u);
    go = true;
    EXPECT_TRUE(threads.endAll(10000, reinterpret_cast<const void*>(&anchor)));
    EXPECT_TRUE(done);
    EXPECT_TRUE(waitUntil([&] { return !calls.aborting(); }, 2000));
}
