// The multi-board Timepix device's fast acquisition end to end: 2 simulated Elvask MTP boards
// x 2000 frames, batches of 300, a no-op event function. x_memcpy = memcpy of the same bytes
// (2 x 2000 x 131,088, between the device's own channel buffers after the run) / the run's
// time, from start to the end event (at least 0.5 wanted). events_ok = 1 when every data-ready
// event came exactly once and the run ended with "finished".
#include "bench_ratio.h"

#include "datamgr.h"
#include "idlezarvo.h"
#include "mpx2mdev.h"
#include "mpx2multiframe.h"
#include "okfpsim.h"
#include "params/parammgr.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kFrames = 2000;
// 2000 is not a multiple of 300: six full batches make 1800 frames, which leaves 200 over, so a
// run also covers an incomplete last batch.
constexpr uint32_t kBatch = 300;

// The device gets a pointer to this object, so it must outlive the device; dir is set before the
// device is created because appDir and appDataDir hand out its characters directly.
struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* appDir() override { return dir.c_str(); }
    const char* appDataDir() override { return dir.c_str(); }
    zv::DataMgr mgr;
    std::string dir;
};

// Tallies events per frame index, so a lost event and a doubled one cannot cancel out as they
// would in a plain total. The counters are atomic so that events may arrive on another thread than
// the one polling for the end.
struct Counts {
    std::vector<std::atomic<int>> ready = std::vector<std::atomic<int>>(kFrames);
    std::atomic<int> finished{0};
    std::atomic<int> other{0};
    static void func(uint32_t event, long value, void* user)
    {
        auto* c = static_cast<Counts*>(user);
        // A data-ready value outside 0 to 1999 fails this test and lands in other, so index 2000
        // makes exact() false instead of writing past the vector.
        if (event == ZV_HWEVT_DATA_READY && value >= 0 && value < long(kFrames))
            c->ready[size_t(value)]++;
        else if (event == ZV_HWEVT_ACQ_FINISHED)
            c->finished++;
        else if (event != ZV_HWEVT_BUSY_CHANGED)
            c->other++;
    }
    void clear()
    {
        for (auto& r : ready)
            r = 0;
        finished = 0;
        other = 0;
    }
    bool exact() const
    {
        for (auto& r : ready)
            if (r != 1)
                return false;
        return finished == 1 && other == 0;
    }
};

void BM_FastAcquisition(benchmark::State& state)
{
    char tmpl[] = "/tmp/zv_benchmtp_XXXXXX";
    Core core;
    core.dir = mkdtemp(tmpl);
    if (FILE* f = std::fopen((core.dir + "/vessatpx.rbf").c_str(), "w")) {
        std::fputs("design", f);
        std::fclose(f);
    }
    okfpsim::Registry::instance().clear();
    std::vector<std::string> serials, ids;
    for (int k = 0; k < 2; ++k) {
        okfpsim::BoardSpec spec;
        spec.serial = "MTP" + std::to_string(k);
        spec.deviceId = "Elvask MTP: 000" + std::to_string(k);
        spec.family = "mtp";
        okfpsim::Registry::instance().addBoard(spec);
        serials.push_back(spec.serial);
        ids.push_back(spec.deviceId);
    }
    auto* dev = new HwVessa::Mpx2MDev(serials, ids, core.dir.c_str(), "/tmp/none.ini", &core);
    Counts counts;
    dev->setEventFunc(&Counts::func, &counts);
    bool ok = dev->initDevice() == 0 && dev->modules().size() == 2;
    if (ok) {
        dev->parameters()->get("FastAcqFrameCount")->setU32(kFrames);
        dev->parameters()->get("FastAcqBatchCount")->setU32(kBatch);
    }
    bool exact = true;
    // A failed start clears ok, which skips the wait and turns later runs into no-ops; their
    // cleared counters then make exact false too. The polling sleep is part of the measured time.
    auto run = [&] {
        counts.clear();
        ok = ok && dev->startAcquisition(kFrames, 0.001) == 0;
        while (ok && dev->threadActive())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        exact = exact && counts.exact();
    };
    for (auto _ : state)
        run();
    const uint64_t bytes = uint64_t(kFrames) * HwVessa::Module::kRecordSize;
    // Taken after the loop, so at least one acquisition has been attempted before the buffers are
    // used; if it is null, copy does nothing and events_ok becomes 0.
    HwVessa::Mpx2MultiFrame* multi = dev->multiFrame();
    auto copy = [&] {
        if (!multi)
            return;
        // Each direction moves one board's 2000 x 131,088 = 262,176,000 bytes, so the pair equals
        // the data of both boards.
        std::memcpy(multi->rawData(1), multi->rawData(0), bytes);
        std::memcpy(multi->rawData(0), multi->rawData(1), bytes);
        benchmark::ClobberMemory();
    };
    auto [ours, base] = zvbench::alternatingMedianNs(run, copy, 5);
    zvbench::reportRatio(state, "memcpy", base, ours);
    state.counters["events_ok"] = ok && exact && multi ? 1 : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
    // The device is closed and destroyed while core, counts and the simulated boards it uses still
    // exist.
    dev->closeDevice();
    dev->destroy();
    okfpsim::Registry::instance().clear();
    std::string cmd = "rm -rf '" + core.dir + "'";
    if (std::system(cmd.c_str()) != 0)
        state.counters["cleanup_failed"] = 1;
}

} // namespace

BENCHMARK(BM_FastAcquisition)->Unit(benchmark::kMillisecond)->Iterations(2);
