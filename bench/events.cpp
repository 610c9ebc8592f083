// Named events: the cost of firing a synchronous event to four listeners, against calling
// the same four functions directly, and the delivery latency of an asynchronous event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "eventmgr.h"

namespace {

std::atomic<long> gSink{0};

// Listeners with a little real work each, kept out of line so the direct calls below cannot
// be folded away either.
__attribute__((noinline)) void listener(long value, long user)
{
    gSink.fetch_add(value + user, std::memory_order_relaxed);
}

using Fn = void (*)(long, long);
// Read through a volatile so the baseline is four real indirect calls, like the manager's.
Fn volatile gDirect = listener;

void fourDirectCalls(long value)
{
    gDirect(value, 1);
    gDirect(value, 2);
    gDirect(value, 3);
    gDirect(value, 4);
}

void BM_SyncSetEvent4Listeners(benchmark::State& state)
{
    EventMgrN mgr;
    uint32_t id = 0;
    mgr.createEvent("AcqFinished", &id, EVENT_SYNC);
    for (long user = 1; user <= 4; ++user)
        mgr.addEventListener("AcqFinished", listener, user);

    constexpr int kBatch = 10000;
    double directNs = zvbench::medianNs([] {
        for (int i = 0; i < kBatch; ++i)
            fourDirectCalls(i);
    }, 15) / kBatch;

    long value = 0;
    for (auto _ : state)
        mgr.setEvent(id, ++value);

    double oursNs = zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i)
            mgr.setEvent(id, i);
    }, 15) / kBatch;
    zvbench::reportRatio(state, "direct4", directNs, oursNs);
    state.counters["ns_setEvent"] = oursNs;
    state.counters["ns_direct4"] = directNs;
}
BENCHMARK(BM_SyncSetEvent4Listeners);

// The listener reports when it ran; the value carries the firing time.
std::atomic<long> gDeliveredAt{0};
std::atomic<long> gDeliveries{0};

long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void latencyListener(long firedAt, long)
{
    gDeliveredAt.store(nowNs() - firedAt, std::memory_order_relaxed);
    gDeliveries.fetch_add(1, std::memory_order_release);
}

void BM_AsyncDeliveryLatency(benchmark::State& state)
{
    EventMgrN mgr;
    uint32_t id = 0;
    mgr.createEvent("AcqNewData", &id, EVENT_ASYNC);
    mgr.addEventListener("AcqNewData", latencyListener, 0);

    std::vector<double> latenciesNs;
    for (auto _ : state) {
        long before = gDeliveries.load(std::memory_order_acquire);
        mgr.setEvent(id, nowNs());
        while (gDeliveries.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        latenciesNs.push_back(static_cast<double>(gDeliveredAt.load(std::memory_order_relaxed)));
    }
    std::sort(latenciesNs.begin(), latenciesNs.end());
    double medianNs = latenciesNs.empty() ? 0 : latenciesNs[latenciesNs.size() / 2];
    // The dispatch thread polls every 1 ms, so a 1 ms sleep is the natural yardstick.
    double sleepNs = zvbench::medianNs([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    zvbench::reportRatio(state, "sleep1ms", sleepNs, medianNs);
    state.counters["median_latency_us"] = medianNs / 1000.0;
}
BENCHMARK(BM_AsyncDeliveryLatency)->Iterations(1000);

} // namespace
