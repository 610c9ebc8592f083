// The multi-event dispatcher: an acquisition thread raises asynchronous events as fast as it
// can and a no-op callback takes them on the dispatcher thread; the run ends when every event
// has been delivered (stopThreadAndWait). Counters: x_1M = events per second / 1,000,000 (the
// rate a device must sustain: 1 or more), x_mutexqueue = time of the same number of appends
// to a mutex-guarded vector on one thread / our time, in_order = 1 when every event arrived
// in the order raised.
#include "bench_ratio.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "hweventdispatcher.h"

namespace {

constexpr long kEvents = 1000000;

struct Counter {
    long expected = 0;
    bool ordered = true;
    static void callback(uint32_t, long value, void* user)
    {
        auto* c = static_cast<Counter*>(user);
        if (value != c->expected)
            c->ordered = false;
        ++c->expected;
    }
};

void BM_MultiDispatcher_AsyncEvents(benchmark::State& state)
{
    HwMultiEventDispatcher dispatcher;
    Counter counter;
    dispatcher.setCallback(&Counter::callback, &counter);
    bool allOrdered = true;
    auto once = [&] {
        counter = Counter{};
        dispatcher.startThread();
        for (long i = 0; i < kEvents; ++i)
            dispatcher.setEvent(1, i, true);
        dispatcher.stopThreadAndWait();
        allOrdered = allOrdered && counter.ordered && counter.expected == kEvents;
    };
    for (auto _ : state)
        once();
    const double ours = zvbench::medianNs(once, 5);
    std::mutex m;
    std::vector<int64_t> queue;
    queue.reserve(kEvents);
    const double baseline = zvbench::medianNs([&] {
        queue.clear();
        for (long i = 0; i < kEvents; ++i) {
            std::lock_guard<std::mutex> hold(m);
            queue.push_back(i);
        }
        benchmark::DoNotOptimize(queue.data());
    }, 5);
    state.counters["x_1M"] = ours > 0 ? (kEvents / (ours * 1e-9)) / 1e6 : 0.0;
    zvbench::reportRatio(state, "mutexqueue", baseline, ours);
    state.counters["in_order"] = allOrdered ? 1 : 0;
    state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}
BENCHMARK(BM_MultiDispatcher_AsyncEvents)->Unit(benchmark::kMillisecond);

} // namespace
