// Absolute times on shared machines are noise, so every benchmark reports its speed as a
// ratio to a baseline measured in the same run: "x_baseline" = baseline time / our time
// per iteration (above 1 means faster than the baseline).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace zvbench {

// scripts/bench.sh --check sets ZV_BENCH_CHECK to run every benchmark once, only to show that
// it runs, checks its results and reports its counters: every timing then takes one round
// (figures of such a run mean nothing).
inline bool checkRun()
{
    static const bool check = [] {
        const char* v = std::getenv("ZV_BENCH_CHECK");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return check;
}

// The rounds to time: wanted, or one in a check run.
inline int rounds(int wanted)
{
    return checkRun() ? 1 : wanted;
}

// Median wall time in nanoseconds of one call of fn, with prepare run (untimed) before every
// call.
template <typename Prepare, typename Fn>
double preparedMedianNs(Prepare&& prepare, Fn&& fn, int repetitions)
{
    repetitions = rounds(repetitions);
    std::vector<double> times;
    times.reserve(repetitions);
    for (int i = 0; i < repetitions; ++i) {
        prepare();
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median wall time in nanoseconds of one call of fn over a few repetitions.
template <typename Fn>
double medianNs(Fn&& fn, int repetitions = 7)
{
    return preparedMedianNs([] {}, fn, repetitions);
}

// Medians (ns) of two operations timed one after the other, repetitions times each, so that a
// machine whose speed drifts during the run (other work, clock changes) affects both alike.
template <typename Ours, typename Base>
std::pair<double, double> alternatingMedianNs(Ours&& ours, Base&& base, int repetitions)
{
    std::vector<double> a, b;
    repetitions = rounds(repetitions);
    for (int i = 0; i < repetitions; ++i) {
        a.push_back(medianNs(ours, 1));
        b.push_back(medianNs(base, 1));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

// One operation of roundRobinMedianNs: fn is timed, prepare (if any) runs untimed before it.
struct TimedOp {
    std::function<void()> fn;
    std::function<void()> prepare;
};

// Medians (ns) of several operations timed in turn, one call of each a round, over rounds
// rounds: the form of alternatingMedianNs for a subject and several baselines, so that all of
// them see the same states of a machine whose speed drifts.
inline std::vector<double> roundRobinMedianNs(const std::vector<TimedOp>& ops, int rounds)
{
    std::vector<std::vector<double>> times(ops.size());
    const int count = zvbench::rounds(rounds);
    for (int r = 0; r < count; ++r)
        for (size_t k = 0; k < ops.size(); ++k) {
            if (ops[k].prepare)
                ops[k].prepare();
            times[k].push_back(medianNs(ops[k].fn, 1));
        }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t.empty() ? 0.0 : t[t.size() / 2]);
    }
    return medians;
}

// The benchmark loop over fn alone, with prepare run (untimed) before every call.
template <typename Prepare, typename Fn>
void loopPrepared(benchmark::State& state, Prepare&& prepare, Fn&& fn)
{
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        fn();
    }
}

// Median time of memcpy over n bytes, the usual baseline for work that touches n bytes.
inline double memcpyNs(size_t n)
{
    std::vector<char> src(n, 1), dst(n);
    return medianNs([&] {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
}

// Sets the counter "x_<name>" to baseline / (our time per iteration). Call after the loop.
inline void reportRatio(benchmark::State& state, const char* name, double baselineNs, double oursNs)
{
    state.counters[std::string("x_") + name] = oursNs > 0 ? baselineNs / oursNs : 0.0;
}

} // namespace zvbench
