// The clustering window's live path for data-driven Timepix3 runs: each run's packets go
// through the manager as the device's "AcqNewData" hands them over (events into pixels,
// batches of 100001, clustering, filters, frames and spectra), and "AcqFinished" ends the run.
//
// BM_ClusteringLive_Runs: 1,000 runs of 20,000 hits in packets of 5,000 (80 Mhit/s, hits
// held back up to 10 us), each run's times starting again from the same tick.
//   rss_growth_MB   resident memory after run 1,000 less that after run 100
//   x_first_runs    time of runs 1-100 / time of runs 901-1,000 (1: the time per run does not
//                   grow)
//   us_per_run      time per run of the last hundred
//   faults_per_run  page faults per run of the last hundred (memory taken afresh rather than
//                   reused)
// Before anything is timed, every run's hits are checked to be all clustered (pixels handed
// over equal pixels in clusters, and the clusters equal those of the bare clusterer).
//
// BM_ClusteringLive_Workers/N: a recorded run of 4,000,000 hits (80 Mhit/s, 10% in tracks,
// hits held back up to 10 us) on N threads, each taking the next slice of 250,000 hits as a
// readout queue would hand them out, in packets of 100,000, each slice a run of its own; the
// live path and the two bare forms in turn over rounds, on the same slices and threads:
//   Mhits_s         hits per second through N managers (one per thread), in millions
//   bare_Mhits_s    the bare clusterer, batches of 100,000, every finished cluster analysed
//                   when its batch is done
//   steps_Mhits_s   the bare clusterer placing the hits of each batch in steps of 2,000,
//                   every finished cluster analysed after its step
//   x_bare, x_steps the bare forms' time / the managers' time
//   faults_per_slice page faults per slice through the managers, once they have run (memory
//                   taken afresh rather than reused)
// Before the Qt headers, whose "emit" would clash with its names.
#include "hitstream.h"

#include "bench_ratio.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "clustermgr.h"

namespace {

using PluginClustering::ClusterMgr;

std::unique_ptr<ClusterMgr> manager()
{
    auto mgr = std::make_unique<ClusterMgr>(nullptr, nullptr);
    // The window's defaults, per-pixel spectra off: the clustering path, not the spectra, is
    // measured here.
    mgr->generatePerPixSpectra = false;
    mgr->start();
    return mgr;
}

// One data-driven run: its packets as new data, then the run's end.
void liveRun(ClusterMgr& mgr, std::vector<zv::_Tpx3Pixel>& work, const std::vector<zv::_Tpx3Pixel>& hits,
             size_t from, size_t to, size_t packet)
{
    for (size_t at = from; at < to; at += packet) {
        const size_t n = std::min(packet, to - at);
        // The device's copy into the working array, which the calibration may change.
        work.assign(hits.begin() + ptrdiff_t(at), hits.begin() + ptrdiff_t(at + n));
        mgr.analyzeTpx3Pixels(work.data(), n, 0, 0, false, true);
    }
    mgr.onAcqFinish(0);
}

double residentMb()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The bare clusterer on hits[from, to) in batches, every finished cluster analysed: after its
// batch, or with step after each step of the pass that finished it.
// Minor page faults of the process (or the calling thread) so far: memory touched for the
// first time.
long minorFaults(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_minflt;
}

uint64_t bareClusters(t3cl::Tpx3Clusterer& cl, std::vector<zv::_Tpx3Pixel>& work,
                      const std::vector<zv::_Tpx3Pixel>& hits, size_t from, size_t to, size_t batch, size_t step = 0)
{
    uint64_t clusters = 0;
    const auto analyse = [&] {
        for (t3cl::Cluster* c = cl.finishedClusters.first; c; c = c->next) {
            c->analyze();
            ++clusters;
        }
        cl.clearFinishedClusters();
    };
    for (size_t at = from; at < to; at += batch) {
        const size_t n = std::min(batch, to - at);
        work.assign(hits.begin() + ptrdiff_t(at), hits.begin() + ptrdiff_t(at + n));
        if (step) {
            cl.addZarvoPixelsArrayToInputList(work.data(), n);
            cl.processNewDataInSteps(at + n >= to, step, analyse);
        } else {
            cl.addZarvoPixelsArrayAndProcess(work.data(), n, at + n >= to);
            analyse();
        }
    }
    cl.finishTimeBase();
    analyse();
    return clusters;
}

uint64_t bareClusters(const std::vector<zv::_Tpx3Pixel>& hits, size_t from, size_t to, size_t batch)
{
    t3cl::Tpx3Clusterer cl(256, 256);
    std::vector<zv::_Tpx3Pixel> work;
    return bareClusters(cl, work, hits, from, to, batch);
}

void BM_ClusteringLive_Runs(benchmark::State& state)
{
    t3cltest::StreamSpec spec;
    spec.hits = 20000;
    spec.delaysNs = {0, 1000, 10000};
    spec.startNs = 1000;
    spec.seed = 181;
    const std::vector<zv::_Tpx3Pixel> run = t3cltest::makeHitStream(spec);
    const uint64_t expected = bareClusters(run, 0, run.size(), 5000);
    const int runs = zvbench::checkRun() ? 200 : 1000;
    for (auto _ : state) {
        auto mgr = manager();
        std::vector<zv::_Tpx3Pixel> work;
        std::vector<double> ns(size_t(runs), 0.0);
        double rssAt100 = 0, rssAtEnd = 0;
        long faultsBefore = 0;
        for (int r = 0; r < runs; ++r) {
            const uint64_t clustersBefore = mgr->clusterCount.load();
            const auto t0 = std::chrono::steady_clock::now();
            liveRun(*mgr, work, run, 0, run.size(), 5000);
            ns[size_t(r)] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            const uint64_t clusters = mgr->clusterCount.load() - clustersBefore;
            if (mgr->pixelCount.load() != run.size() * uint64_t(r + 1) || clusters != expected) {
                state.SkipWithError("a run's hits were not all clustered as the bare clusterer clusters them");
                return;
            }
            if (r == 99)
                rssAt100 = residentMb();
            if (r == runs - 101)
                faultsBefore = minorFaults();
        }
        rssAtEnd = residentMb();
        state.counters["faults_per_run"] = double(minorFaults() - faultsBefore) / 100;
        double first = 0, last = 0;
        for (int r = 0; r < 100; ++r) {
            first += ns[size_t(r)];
            last += ns[size_t(runs - 100 + r)];
        }
        state.counters["rss_growth_MB"] = rssAtEnd - rssAt100;
        state.counters["us_per_run"] = last / 100 * 1e-3;
        zvbench::reportRatio(state, "first_runs", first, last);
    }
}
BENCHMARK(BM_ClusteringLive_Runs)->Unit(benchmark::kMillisecond)->Iterations(1);

const std::vector<zv::_Tpx3Pixel>& recorded()
{
    static const std::vector<zv::_Tpx3Pixel> hits = [] {
        t3cltest::StreamSpec spec;
        spec.hits = 4000000;
        spec.seed = 2024;
        return t3cltest::makeHitStream(spec);
    }();
    return hits;
}

void BM_ClusteringLive_Workers(benchmark::State& state)
{
    const size_t workers = size_t(state.range(0));
    constexpr size_t kSlice = 250000, kPacket = 100000, kStep = 2000;
    const auto& hits = recorded();
    std::vector<std::unique_ptr<ClusterMgr>> mgrs;
    std::vector<std::unique_ptr<t3cl::Tpx3Clusterer>> bare;
    std::vector<std::vector<zv::_Tpx3Pixel>> work(workers);
    for (size_t w = 0; w < workers; ++w) {
        mgrs.push_back(manager());
        bare.push_back(std::make_unique<t3cl::Tpx3Clusterer>(256, 256));
    }
    const auto clustersNow = [&] {
        uint64_t n = 0;
        for (auto& m : mgrs)
            n += m->clusterCount.load();
        return n;
    };
    // Each of the workers takes the next slice until none is left.
    const auto onWorkers = [&](const std::function<void(size_t, size_t, size_t)>& slice) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                for (size_t s; (s = next.fetch_add(kSlice, std::memory_order_relaxed)) < hits.size();)
                    slice(w, s, std::min(hits.size(), s + kSlice));
            });
        for (auto& t : threads)
            t.join();
    };
    std::atomic<uint64_t> bareCount{0}, stepsCount{0};
    const auto run = [&] {
        onWorkers([&](size_t w, size_t from, size_t to) { liveRun(*mgrs[w], work[w], hits, from, to, kPacket); });
    };
    const auto runBare = [&] {
        onWorkers([&](size_t w, size_t from, size_t to) {
            bareCount += bareClusters(*bare[w], work[w], hits, from, to, kPacket);
        });
    };
    const auto runSteps = [&] {
        onWorkers([&](size_t w, size_t from, size_t to) {
            stepsCount += bareClusters(*bare[w], work[w], hits, from, to, kPacket, kStep);
        });
    };
    // Every slice clustered as the bare clusterer clusters it, by all three.
    uint64_t expected = 0;
    for (size_t s = 0; s < hits.size(); s += kSlice)
        expected += bareClusters(hits, s, std::min(hits.size(), s + kSlice), kPacket);
    const uint64_t before = clustersNow();
    run();
    runBare();
    runSteps();
    if (clustersNow() - before != expected || bareCount != expected || stepsCount != expected) {
        state.SkipWithError("the managers' or the bare forms' clusters differ from the bare clusterer's");
        return;
    }
    for (auto _ : state)
        run();
    const std::vector<double> ns = zvbench::roundRobinMedianNs({{run, {}}, {runBare, {}}, {runSteps, {}}}, 7);
    // Memory of the runs before is reused: page faults of the managers' threads in one more
    // pass over the run, while they run the slices.
    // A thread's first slice also touches the new thread's stack: only the later ones count.
    std::atomic<long> faults{0}, slices{0};
    std::vector<char> began(workers, 0);
    onWorkers([&](size_t w, size_t from, size_t to) {
        const long before = minorFaults(RUSAGE_THREAD);
        liveRun(*mgrs[w], work[w], hits, from, to, kPacket);
        if (std::exchange(began[w], 1)) {
            faults += minorFaults(RUSAGE_THREAD) - before;
            ++slices;
        }
    });
    state.counters["faults_per_slice"] = slices ? double(faults.load()) / double(slices.load()) : 0.0;
    state.counters["Mhits_s"] = double(hits.size()) / ns[0] * 1e3;
    state.counters["bare_Mhits_s"] = double(hits.size()) / ns[1] * 1e3;
    state.counters["steps_Mhits_s"] = double(hits.size()) / ns[2] * 1e3;
    zvbench::reportRatio(state, "bare", ns[1], ns[0]);
    zvbench::reportRatio(state, "steps", ns[2], ns[0]);
}
BENCHMARK(BM_ClusteringLive_Workers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
