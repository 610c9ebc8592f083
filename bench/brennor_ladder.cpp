// The Brennor ladders over boards brought up on the chip simulator:
//   ParallelRead  a Medipix2 ladder of three one-chip members, each answering with a reply
//                 latency L (argument, ms): the read of all members for one frame with
//                 "ParallelReadout" (readMatrixesFromDevices).
//                 x_single = one member's read alone / the parallel read of three (1.0: the
//                 three cost one; at least 1/1.3 = 0.77 is asked); x_serial = the serial read
//                 of the three / the parallel one (3.0 at best); latency_ms = L.
//   FrameCopy     a Medipix3 ladder of two five-chip members during a series (the members
//                 sit in a long exposure): readMatrix of the ten-chip frame, which copies the
//                 frame buffer and releases the members.
//                 x_memcpy = memcpy of the same bytes / readMatrix (at least 0.8 is asked).
#include "bench_ratio.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brennorboard.h"
#include "brennormpx3board.h"
#include "ftdisim.h"
#include "idlezarvo.h"
#include "mpx2laddev.h"
#include "mpx3laddev.h"
#include "params/parammgr.h"

namespace {

struct BenchCore : IdleZarvo {
    BenchCore()
    {
        char tmpl[] = "/tmp/zvbenchladderXXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~BenchCore()
    {
        const std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }
    zv::IParamMgr* createParamMgr() override { return new zv::ParamMgr(); }
    const char* appDataDir() override { return dir.c_str(); }
    const char* logsDir() override { return dir.c_str(); }
    std::string dir;
};

// Boards of one model each, plugged under "Brennor Brennor <code> LAD: <serial> A".
template <class Board>
struct Boards {
    BenchCore core;
    std::vector<std::shared_ptr<ftdisim::Chip>> chips;
    std::vector<std::string> descriptions;

    template <class SetUp>
    Boards(const char* code, int count, SetUp&& setUp)
    {
        for (int k = 0; k < count; ++k) {
            auto model = std::make_shared<Board>();
            setUp(*model);
            const std::string description =
                std::string("Brennor Brennor ") + code + " LAD: 09" + std::to_string(10 + k) + " A";
            auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
            chip->setHandler(model);
            chip->setRecordWrites(false);
            ftdisim::plug(chip);
            chips.push_back(chip);
            descriptions.push_back(description);
        }
    }
    std::string ini() const { return core.dir + "/brennor.ini"; }
};

void BM_ParallelRead(benchmark::State& state)
{
    ftdisim::reset();
    const double latencyMs = double(state.range(0));
    Boards<ftdisim::BrennorBoard> boards("TLWA", 3, [](ftdisim::BrennorBoard& b) { b.setModule(0, 1); });
    HwBrennor::Mpx2LadDev lad(&boards.core, boards.core.dir.c_str(), nullptr, boards.ini().c_str(),
                              boards.descriptions);
    if (lad.initDevice() != 0 || lad.chipCount() != 3) {
        state.SkipWithError("bring-up failed");
        return;
    }
    for (auto& chip : boards.chips) {
        ftdisim::Faults f;
        f.replyDelayMs = latencyMs;
        chip->setFaults(f);
    }
    zv::IParam* parallel = lad.parameters()->get("ParallelReadout");
    const auto readAll = [&](bool inParallel) {
        parallel->setBOOL(inParallel);
        if (lad.readMatrixesFromDevices() != 0)
            state.SkipWithError(lad.lastError());
    };
    double single = 0, serial = 0;
    for (auto _ : state) {
        readAll(true);
        state.PauseTiming();
        single = zvbench::medianNs([&] { lad.member(0)->readMatrixFromDevice(); }, 5);
        serial = zvbench::medianNs([&] { readAll(false); }, 5);
        state.ResumeTiming();
    }
    const double ours = zvbench::medianNs([&] { readAll(true); }, 5);
    zvbench::reportRatio(state, "single", single, ours);
    zvbench::reportRatio(state, "serial", serial, ours);
    state.counters["latency_ms"] = latencyMs;
    lad.closeDevice();
    ftdisim::reset();
}
BENCHMARK(BM_ParallelRead)->Arg(20)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameCopy(benchmark::State& state)
{
    ftdisim::reset();
    Boards<ftdisim::BrennorMpx3Board> boards("M3WA", 2, [](ftdisim::BrennorMpx3Board& b) {
        for (int c = 0; c < 5; ++c)
            b.setChannel(c, 1, uint8_t(0x11 + c), uint16_t(100 + c));
        b.cpu.present = false;
    });
    HwBrennor::Mpx3LadDev lad(&boards.core, boards.core.dir.c_str(), nullptr, boards.ini().c_str(),
                              boards.descriptions);
    if (lad.initDevice() != 0 || lad.chipCount() != 10) {
        state.SkipWithError("bring-up failed");
        return;
    }
    // The members expose for a long time: nothing writes the frame buffer while it is copied.
    if (lad.startAcquisition(1, 1000.0) != 0) {
        state.SkipWithError(lad.lastError());
        return;
    }
    const size_t values = size_t(lad.chipCount()) * 65536;
    std::vector<uint32_t> matrix(values), source(values, 7);
    for (auto _ : state) {
        lad.readMatrix(matrix.data(), matrix.size(), true);
        benchmark::DoNotOptimize(matrix.data());
    }
    const auto [ours, base] = zvbench::alternatingMedianNs(
        [&] {
            lad.readMatrix(matrix.data(), matrix.size(), true);
            benchmark::DoNotOptimize(matrix.data());
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(matrix.data(), source.data(), values * sizeof(uint32_t));
            benchmark::DoNotOptimize(matrix.data());
            benchmark::ClobberMemory();
        },
        31);
    zvbench::reportRatio(state, "memcpy", base, ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(values * sizeof(uint32_t)));
    lad.stopAcquisition();
    lad.closeDevice();
    ftdisim::reset();
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond);

} // namespace
