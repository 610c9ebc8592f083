// Uncontended lock + unlock of ThreadSyncObject against a bare std::recursive_mutex in the
// same run. Every frame and device operation pays this, so the owner bookkeeping must stay
// small next to the mutex itself. x_recursive_mutex = bare time / our time (0.2 = 5x).
#include "bench_ratio.h"
#include "threads.h"

#include <mutex>

namespace {

constexpr int pairsPerSample = 2000;

double bareNsPerPair()
{
    std::recursive_mutex m;
    return zvbench::medianNs(
               [&] {
                   for (int i = 0; i < pairsPerSample; ++i) {
                       m.lock();
                       benchmark::ClobberMemory();
                       m.unlock();
                   }
               },
               15) /
           pairsPerSample;
}

double oursNsPerPair(ThreadSyncObject& s, uint32_t timeoutMs)
{
    return zvbench::medianNs(
               [&] {
                   for (int i = 0; i < pairsPerSample; ++i) {
                       s.lock(timeoutMs);
                       benchmark::ClobberMemory();
                       s.unlock();
                   }
               },
               15) /
           pairsPerSample;
}

void run(benchmark::State& state, uint32_t timeoutMs)
{
    ThreadSyncObject s;
    for (auto _ : state) {
        s.lock(timeoutMs);
        benchmark::ClobberMemory();
        s.unlock();
    }
    double bare = bareNsPerPair();
    double ours = oursNsPerPair(s, timeoutMs);
    zvbench::reportRatio(state, "recursive_mutex", bare, ours);
}

// Without limit: a plain mutex lock underneath.
void BM_ThreadSyncObject_LockInfinite(benchmark::State& state)
{
    run(state, ZV_TIMEOUT_INFINITE);
}
BENCHMARK(BM_ThreadSyncObject_LockInfinite);

// With a time-out (the devices' 4000 ms): the try-lock path, which succeeds at once here.
void BM_ThreadSyncObject_LockTimeout(benchmark::State& state)
{
    run(state, 4000);
}
BENCHMARK(BM_ThreadSyncObject_LockTimeout);

// The nested case: the owner locking again, as frame operations inside a user lock do.
void BM_ThreadSyncObject_LockNested(benchmark::State& state)
{
    ThreadSyncObject s;
    s.lock(ZV_TIMEOUT_INFINITE);
    for (auto _ : state) {
        s.lock(ZV_TIMEOUT_INFINITE);
        benchmark::ClobberMemory();
        s.unlock();
    }
    std::recursive_mutex m;
    m.lock();
    double bare = zvbench::medianNs(
                      [&] {
                          for (int i = 0; i < pairsPerSample; ++i) {
                              m.lock();
                              benchmark::ClobberMemory();
                              m.unlock();
                          }
                      },
                      15) /
                  pairsPerSample;
    m.unlock();
    double ours = oursNsPerPair(s, ZV_TIMEOUT_INFINITE);
    s.unlock();
    zvbench::reportRatio(state, "recursive_mutex", bare, ours);
}
BENCHMARK(BM_ThreadSyncObject_LockNested);

} // namespace
