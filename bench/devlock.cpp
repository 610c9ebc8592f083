// What every guarded device operation pays before it does its work: the busy lock and the
// device mutex, uncontended, against a bare ThreadSyncObject lock + unlock measured in the
// same run (x_threadsync). And an error report (format, time prefix, one log callback, last
// error, core log entry and, as the core's default LogStackTrace asks, the call stack)
// against taking the call stack alone (x_stacktrace): the report should cost little more.
#include "bench_ratio.h"
#include "devices/devaux.h"
#include "simcommon.h"
#include "threads.h"

namespace {

constexpr int callsPerSample = 200;

// Answers nothing: the benchmarks never reach the hardware.
struct NullHwDev final : simhw::SimHwDevBase<zv::IHwDev> {
    int deviceType() override { return ZV_DEVTYPE_AUX; }
    int devInfo(zv::_DevInfo* info) override
    {
        *info = {"Bench", 0, 0, 1, 0};
        return 0;
    }
    zv::IData* lastData() override { return nullptr; }
    const char* deviceName() override { return "Bench"; }
};

template <typename Fn>
double nsPerCall(Fn&& fn)
{
    return zvbench::medianNs(
               [&] {
                   for (int i = 0; i < callsPerSample; ++i)
                       fn();
               },
               15) /
           callsPerSample;
}

double threadSyncNs()
{
    ThreadSyncObject sync;
    return nsPerCall([&] {
        sync.lock(4000);
        benchmark::ClobberMemory();
        sync.unlock();
    });
}

void BM_DevSync_LockUnlock(benchmark::State& state)
{
    zv::DevSync sync;
    auto once = [&] {
        sync.lock();
        benchmark::ClobberMemory();
        sync.unlock(false);
    };
    for (auto _ : state)
        once();
    zvbench::reportRatio(state, "threadsync", threadSyncNs(), nsPerCall(once));
}
BENCHMARK(BM_DevSync_LockUnlock);

void BM_Dev_GuardedOperationLocks(benchmark::State& state)
{
    NullHwDev hw;
    zv::DevAux dev(&hw);
    auto once = [&] {
        zv::DevGuard guard(dev);
        benchmark::DoNotOptimize(guard.result());
    };
    for (auto _ : state)
        once();
    zvbench::reportRatio(state, "threadsync", threadSyncNs(), nsPerCall(once));
}
BENCHMARK(BM_Dev_GuardedOperationLocks);

void countLine(uint32_t, const char* text, long user) { *reinterpret_cast<size_t*>(user) += text[0]; }

// state.range(0): length of the formatted message; 600 passes the first 512-byte buffer.
void BM_Dev_ErrorReport(benchmark::State& state)
{
    NullHwDev hw;
    zv::DevAux dev(&hw);
    size_t sink = 0;
    dev.registerLogEvent(countLine, reinterpret_cast<long>(&sink));
    std::string word(static_cast<size_t>(state.range(0)), 'x');
    auto once = [&] { dev.logError(-1, "Report %s %d", word.c_str(), 7); };
    for (auto _ : state)
        once();
    double trace = nsPerCall([&] { benchmark::DoNotOptimize(getStackTrace(true)); });
    zvbench::reportRatio(state, "stacktrace", trace, nsPerCall(once));
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_Dev_ErrorReport)->Arg(40)->Arg(600);

} // namespace
