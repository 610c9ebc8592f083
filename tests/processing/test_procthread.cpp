// The Qt-free thread helper: the callable runs once on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "procthread.h"
#include "threads.h"

TEST(ProcThread, RunsACopyOnceOnAnotherThread)
{
    Event done;
    std::atomic<int> runs{0};
    std::atomic<bool> otherThread{false};
    const std::thread::id caller = std::this_thread::get_id();
    ASSERT_EQ(createThread([&] {
        ++runs;
        otherThread = std::this_thread::get_id() != caller;
        done.set();
    }),
              0);
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(otherThread.load());
}
