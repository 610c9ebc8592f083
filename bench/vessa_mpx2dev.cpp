// The Timepix USB 3 board device's two hot paths. BM_FindFrames: the sparse stream splitter
// over 50 MB of synthetic frames (300 records each); x_memcpy = memcpy of the same bytes / our
// time (at least 0.5 wanted). BM_LastDataNormal: lastData during a normal acquisition (a new
// frame from the data manager filled from the frame buffer); x_memcpy = one 131,072-byte
// memcpy / our time (at least 0.5 wanted, i.e. at most twice the copy).
#include "bench_ratio.h"

#include "data/tpxpixels.h"
#include "datamgr.h"
#include "idlezarvo.h"
#include "mpx2dev.h"
#include "okfpsim.h"
#include "params/parammgr.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t kStream = size_t(50) << 20;

std::vector<uint8_t> syntheticStream()
{
    std::vector<uint8_t> out;
    out.reserve(kStream + 4096);
    for (unsigned f = 0; out.size() < kStream; ++f) {
        const uint8_t start[8] = {0x55, 0x01, 0x02, 0, 0, 0, 0, 0xAA};
        out.insert(out.end(), start, start + 8);
        for (unsigned k = 0; k < 300; ++k) {
            const uint16_t count = uint16_t(f % 50 + 1), index = uint16_t(2 * k);
            const uint8_t rec[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(index), uint8_t(index >> 8)};
            out.insert(out.end(), rec, rec + 4);
        }
        const uint8_t end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
        out.insert(out.end(), end, end + 8);
    }
    return out;
}

void BM_FindFrames(benchmark::State& state)
{
    HwVessa::Mpx2Dev dev("B", "Elvask TPW: 1", "/tmp", "/tmp/none.ini", nullptr);
    std::vector<uint8_t> stream = syntheticStream();
    std::vector<TpxPixelFrameInfo> infos(HwVessa::Mpx2Dev::kSparseBufferSize / 48);
    size_t found = 0;
    auto run = [&] {
        size_t size = stream.size();
        size_t count = infos.size();
        dev.findFrames(stream.data(), &size, infos.data(), &count);
        found = count;
        benchmark::DoNotOptimize(infos.data());
    };
    for (auto _ : state)
        run();
    const double ours = zvbench::medianNs(run, 5);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(stream.size()), ours);
    state.counters["frames"] = double(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

struct Core : IdleZarvo {
    zv::IDataMgr* dataMgr() override { return &mgr; }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* appDir() override { return dir.c_str(); }
    zv::DataMgr mgr;
    std::string dir;
};

void BM_LastDataNormal(benchmark::State& state)
{
    char tmpl[] = "/tmp/zv_benchtpx_XXXXXX";
    Core core;
    core.dir = mkdtemp(tmpl);
    if (FILE* f = std::fopen((core.dir + "/vessatpx.rbf").c_str(), "w")) {
        std::fputs("design", f);
        std::fclose(f);
    }
    okfpsim::Registry::instance().clear();
    okfpsim::BoardSpec spec;
    spec.serial = "BENCH";
    spec.deviceId = "Elvask TPW: 0001";
    spec.family = "tpxusb3";
    auto board = okfpsim::Registry::instance().addBoard(spec);
    auto* dev = new HwVessa::Mpx2Dev("BENCH", spec.deviceId.c_str(), core.dir.c_str(), "/tmp/none.ini", &core);
    bool ok = dev->initDevice() == 0;
    {
        auto lock = board->lock();
        board->modelAs<okfpsim::TpxUsb3Model>().holdStart = true;
    }
    // A long shutter keeps the normal acquisition waiting, so lastData copies the frame buffer.
    if (ok)
        dev->parameters()->get("FastAcq")->setByte(2);
    ok = ok && dev->startAcquisition(1, 100.0) == 0;
    while (ok && !dev->acquisitionRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto run = [&] {
        zv::IData* d = dev->lastData();
        ok = ok && d;
        if (d)
            d->destroy();
    };
    for (auto _ : state)
        run();
    const double ours = zvbench::medianNs(run, 31);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(131072), ours);
    state.counters["ok"] = ok ? 1 : 0;
    dev->stopAcquisition();
    dev->closeDevice();
    dev->destroy();
    okfpsim::Registry::instance().clear();
    std::string cmd = "rm -rf '" + core.dir + "'";
    if (std::system(cmd.c_str()) != 0)
        state.counters["cleanup_failed"] = 1;
}

} // namespace

BENCHMARK(BM_FindFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastDataNormal)->Unit(benchmark::kMicrosecond);
