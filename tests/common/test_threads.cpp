#include "threads.h"

#include "zverrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Runs fn on a separate thread and waits for it: the "other thread" of the lock tests.
template <typename Fn>
void onOtherThread(Fn fn)
{
    std::thread t(fn);
    t.join();
}

bool ownedBy(const ThreadSyncObject& s, pthread_t id)
{
    return pthread_equal(s.owner.load(), id) != 0;
}

// ------------------------------------------------------------------ ThreadSyncObject

// Walks the lock through free -> held -> nested -> held -> free, trying the forbidden calls
// from another thread in each state.
TEST(ThreadSyncObject, OwnerNestingAndForeignCalls)
{
    ThreadSyncObject s;
    const pthread_t me = pthread_self();

    EXPECT_FALSE(s.isLocked());
    EXPECT_EQ(s.count.load(), 0);
    EXPECT_TRUE(ownedBy(s, pthread_t()));
    EXPECT_FALSE(s.unlock()) << "unlock of a free lock must be refused";
    EXPECT_EQ(s.count.load(), 0);

    ASSERT_TRUE(s.lock(0));
    EXPECT_TRUE(s.isLocked());
    EXPECT_EQ(s.count.load(), 1);
    EXPECT_TRUE(ownedBy(s, me));

    onOtherThread([&] {
        EXPECT_FALSE(s.lock(0)) << "a held lock must refuse another thread at once";
        EXPECT_FALSE(s.unlock()) << "a foreign unlock must be refused";
        // The other thread sees the real owner and never itself.
        EXPECT_TRUE(ownedBy(s, me));
        EXPECT_FALSE(ownedBy(s, pthread_self()));
        EXPECT_TRUE(s.isLocked());
    });
    EXPECT_EQ(s.count.load(), 1);
    EXPECT_TRUE(ownedBy(s, me));

    ASSERT_TRUE(s.lock(0)) << "the owner nests";
    EXPECT_EQ(s.count.load(), 2);
    EXPECT_TRUE(s.unlock());
    EXPECT_EQ(s.count.load(), 1);
    EXPECT_TRUE(ownedBy(s, me));
    onOtherThread([&] { EXPECT_FALSE(s.lock(0)) << "one level is still held"; });

    EXPECT_TRUE(s.unlock());
    EXPECT_EQ(s.count.load(), 0);
    EXPECT_TRUE(ownedBy(s, pthread_t()));
    EXPECT_FALSE(s.isLocked());
    EXPECT_FALSE(s.unlock()) << "one unlock too many";
    EXPECT_EQ(s.count.load(), 0);

    // Free again: another thread takes it and this one is refused in turn.
    onOtherThread([&] {
        ASSERT_TRUE(s.lock(0));
        std::thread([&] { EXPECT_FALSE(s.lock(0)); }).join();
        EXPECT_TRUE(s.unlock());
    });
    EXPECT_TRUE(s.lock(ZV_TIMEOUT_INFINITE));
    EXPECT_TRUE(s.unlock());
}

// A finite time-out is a number of 1 ms retries: it gives up no earlier than that, and it
// succeeds when the holder lets go in time. The infinite form waits for the holder.
TEST(ThreadSyncObject, TimeOutsAgainstAHolder)
{
    ThreadSyncObject s;
    Event held, release;
    std::thread holder([&] {
        ASSERT_TRUE(s.lock(ZV_TIMEOUT_INFINITE));
        held.set();
        release.wait(ZV_TIMEOUT_INFINITE);
        EXPECT_TRUE(s.unlock());
    });
    ASSERT_TRUE(held.wait(5000));

    for (uint32_t timeoutMs : {0u, 1u, 30u}) {
        auto t0 = Clock::now();
        EXPECT_FALSE(s.lock(timeoutMs)) << timeoutMs;
        EXPECT_GE(elapsedMs(t0), static_cast<long>(timeoutMs)) << timeoutMs;
        EXPECT_EQ(s.count.load(), 1) << "a timed-out lock changes nothing";
    }

    // Released while we retry: the finite lock takes it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release.set();
    });
    EXPECT_TRUE(s.lock(10000));
    EXPECT_TRUE(ownedBy(s, pthread_self()));
    EXPECT_TRUE(s.unlock());
    releaser.join();
    holder.join();

    // The infinite form blocks until the holder unlocks.
    std::atomic<bool> unlocked{false};
    std::thread holder2([&] {
        ASSERT_TRUE(s.lock(ZV_TIMEOUT_INFINITE));
        held.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        unlocked = true;
        EXPECT_TRUE(s.unlock());
    });
    ASSERT_TRUE(held.wait(5000));
    EXPECT_TRUE(s.lock(ZV_TIMEOUT_INFINITE));
    EXPECT_TRUE(unlocked.load()) << "took the lock while the holder still had it";
    EXPECT_TRUE(s.unlock());
    holder2.join();
}

// Several threads, each nesting the lock, keep a shared plain counter consistent and never
// see another thread as owner while they hold it.
TEST(ThreadSyncObject, ExcludesOtherThreads)
{
    ThreadSyncObject s;
    long counter = 0;
    std::atomic<int> ownerMismatches{0};
    constexpr int threads = 6, rounds = 5000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                bool ok = (t % 2 == 0) ? s.lock(ZV_TIMEOUT_INFINITE) : s.lock(100000);
                if (!ok)
                    continue;
                ASSERT_TRUE(s.lock(0));
                if (!ownedBy(s, pthread_self()) || s.count.load() != 2)
                    ++ownerMismatches;
                ++counter;
                s.unlock();
                s.unlock();
            }
        });
    }
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
    EXPECT_EQ(ownerMismatches.load(), 0);
    EXPECT_FALSE(s.isLocked());
}

// ------------------------------------------------------------------ Event

TEST(Event, FlagStatesWithoutWaiting)
{
    struct Step {
        const char* action; // "set", "reset" or "wait"
        bool expectWait;    // only for "wait": result of wait(0)
    };
    struct Case {
        const char* name;
        bool manualReset;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"clear auto event", false, {{"wait", false}}},
        {"set persists until consumed", false, {{"set", 0}, {"wait", true}, {"wait", false}}},
        {"two sets are one", false, {{"set", 0}, {"set", 0}, {"wait", true}, {"wait", false}}},
        {"reset clears", false, {{"set", 0}, {"reset", 0}, {"wait", false}}},
        {"manual keeps flag", true, {{"set", 0}, {"wait", true}, {"wait", true}, {"reset", 0}, {"wait", false}}},
    };
    for (const Case& c : cases) {
        Event e(c.manualReset);
        int n = 0;
        for (const Step& st : c.steps) {
            std::string a = st.action;
            if (a == "set")
                e.set();
            else if (a == "reset")
                e.reset();
            else
                EXPECT_EQ(e.wait(0), st.expectWait) << c.name << ", step " << n;
            ++n;
        }
    }
}

TEST(Event, TimedWaitEndsNoEarlierThanItsTimeOut)
{
    Event e;
    for (uint32_t timeoutMs : {1u, 120u, 1100u}) {
        auto t0 = Clock::now();
        EXPECT_FALSE(e.wait(timeoutMs));
        EXPECT_GE(elapsedMs(t0), static_cast<long>(timeoutMs)) << timeoutMs;
    }
}

TEST(Event, SetFromAnotherThreadEndsTheWait)
{
    for (uint32_t timeoutMs : {ZV_TIMEOUT_INFINITE, 10000u}) {
        Event e;
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            e.set();
        });
        EXPECT_TRUE(e.wait(timeoutMs));
        EXPECT_FALSE(e.wait(0)) << "auto-reset: the successful wait consumed the set";
        setter.join();
    }
}

// Each set of an auto-reset event releases exactly one of several waiters; a manual-reset
// event releases all of them.
TEST(Event, WaitersReleasedPerSet)
{
    {
        Event e;
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (e.wait(ZV_TIMEOUT_INFINITE))
                    ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int expected = 1; expected <= 3; ++expected) {
            e.set();
            auto t0 = Clock::now();
            while (released.load() < expected && elapsedMs(t0) < 5000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(released.load(), expected);
        }
        for (auto& w : waiters)
            w.join();
        EXPECT_FALSE(e.wait(0));
    }
    {
        Event e(true);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (e.wait(10000))
                    ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.set();
        for (auto& w : waiters)
            w.join();
        EXPECT_EQ(released.load(), 3);
        EXPECT_TRUE(e.wait(0));
    }
}

// ------------------------------------------------------------------ ThreadWrapper

struct WorkerState {
    Event done;
    pthread_t thread{};
    int detachState = -1;
    void* seenArgument = nullptr;
};

void recordWorker(void* arg)
{
    auto* st = static_cast<WorkerState*>(arg);
    st->thread = pthread_self();
    st->seenArgument = arg;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &st->detachState);
        pthread_attr_destroy(&attr);
    }
    st->done.set(); // last touch of the owner's state
}

TEST(ThreadWrapper, RunsFunctionOnADetachedThread)
{
    WorkerState st;
    ASSERT_EQ(ThreadWrapper::start(&recordWorker, &st), 0);
    ASSERT_TRUE(st.done.wait(10000));
    EXPECT_EQ(st.seenArgument, &st);
    EXPECT_FALSE(pthread_equal(st.thread, pthread_self()));
    EXPECT_EQ(st.detachState, PTHREAD_CREATE_DETACHED);

    EXPECT_EQ(ThreadWrapper::func(nullptr), nullptr) << "a null record is ignored";
    // A record whose function is null is only freed.
    EXPECT_EQ(ThreadWrapper::func(new ThreadWrapper(nullptr, nullptr)), nullptr);
}

// The owner frees its state as soon as the worker signals the end; the worker must not
// touch it afterwards (the sanitizer builds catch a use after free here).
void signalAndLeave(void* arg)
{
    static_cast<Event*>(arg)->set();
}

TEST(ThreadWrapper, OwnerMayFreeStateOnceSignalled)
{
    for (int i = 0; i < 300; ++i) {
        auto e = std::make_unique<Event>();
        ASSERT_EQ(ThreadWrapper::start(&signalAndLeave, e.get()), 0);
        ASSERT_TRUE(e->wait(10000)) << i;
        e.reset();
    }
}

// ------------------------------------------------------------------ getStackTrace

std::vector<std::string> splitLines(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Checks the detailed form's columns: number (3 wide), address (18 wide), then text,
// numbered consecutively from 1.
void expectDetailedLayout(const std::string& trace)
{
    ASSERT_FALSE(trace.empty());
    ASSERT_EQ(trace.back(), '\n');
    static const std::regex lineForm(R"(^[0-9]+ +0x[0-9a-f]+ +\S.*$)");
    int expected = 1;
    for (const std::string& line : splitLines(trace)) {
        if (line == "[truncated]")
            continue;
        ASSERT_GT(line.size(), 23u) << line;
        EXPECT_EQ(std::stoi(line.substr(0, 3)), expected) << line;
        EXPECT_EQ(line[3], ' ') << line;
        EXPECT_EQ(line.substr(4, 2), "0x") << line;
        EXPECT_EQ(line[22], ' ') << line;
        EXPECT_TRUE(std::regex_match(line, lineForm)) << line;
        ++expected;
    }
}

TEST(StackTrace, PlainAndDetailedForms)
{
    std::string plain = getStackTrace(false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), '\n');
    std::string detailed = getStackTrace(true);
    expectDetailedLayout(detailed);
    // The detailed form drops getStackTrace's own frame, the plain form keeps it; both
    // calls come from the same place, so the depths differ by exactly one.
    EXPECT_EQ(splitLines(plain).size(), splitLines(detailed).size() + 1);
    EXPECT_EQ(detailed.find("[truncated]"), std::string::npos);
}

// A stream buffer whose overflow is reached through std::ostream::put, a function of the
// shared C++ library, so the trace has a frame the dynamic loader can name and demangle.
class TracingBuf : public std::streambuf
{
public:
    std::string trace;

protected:
    int_type overflow(int_type ch) override
    {
        trace = getStackTrace(true);
        return ch;
    }
};

TEST(StackTrace, NamesAndDemanglesKnownSymbols)
{
    TracingBuf buf;
    std::ostream os(&buf);
    os.put('x');
    expectDetailedLayout(buf.trace);
    std::regex named(R"((^|\n)[0-9]+ +0x[0-9a-f]+ +std::[^\n]*ostream[^\n]*::put\(char\) \+ [0-9]+\n)");
    EXPECT_TRUE(std::regex_search(buf.trace, named)) << buf.trace;
}

__attribute__((noinline)) std::string traceAtDepth(int depth)
{
    if (depth == 0)
        return getStackTrace(true);
    std::string s = traceAtDepth(depth - 1);
    // Work after the call keeps the compiler from turning the recursion into a loop.
    asm volatile("" ::: "memory");
    return s;
}

TEST(StackTrace, DeepStackIsMarkedTruncated)
{
    std::string trace = traceAtDepth(200);
    expectDetailedLayout(trace);
    const std::string tail = "[truncated]\n";
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail);
    EXPECT_EQ(splitLines(trace).size(), 127u + 1u);
}

} // namespace
