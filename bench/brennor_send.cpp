// The Brennor command manager's 9-byte commands into a simulated chip that discards what it
// gets: 10^6 sends with a device log at ERR (command lines filtered out by the level) against
// the same sends with no log. x_nolog = time without log / time with the log at ERR (1.0: the
// filtered log costs nothing; 0.91 = 10 % slower).
#include "bench_ratio.h"

#include <cstdio>
#include <memory>
#include <string>

#include "brennorcmdmgr.h"
#include "ftdidev.h"
#include "ftdisim.h"

namespace {

void BM_BrennorSendLogAtErr(benchmark::State& state)
{
    constexpr int kSends = 1000000;
    ftdisim::reset();
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Bench board");
    chip->setRecordWrites(false);
    ftdisim::plug(chip);
    FtdiDev dev("Bench board", false);
    if (dev.openDevice(false, 0) != 0) {
        state.SkipWithError(dev.lastError().c_str());
        return;
    }
    const std::string path = "/tmp/zv_bench_brennor_send.log";
    FileLog log(path, true, false, false, true);
    log.logLevel = LL_ERR;
    HwBrennor::CmdMgr withLog(&dev, &log, CmdMgrDialect::Brennor);
    HwBrennor::CmdMgr noLog(&dev, nullptr, CmdMgrDialect::Brennor);
    int failures = 0;
    const auto run = [&](HwBrennor::CmdMgr& mgr) {
        for (int i = 0; i < kSends; ++i)
            failures += mgr.send(1, 1, 0, 0, uint8_t(i >> 8), uint8_t(i), 0) != 0;
    };
    for (auto _ : state)
        run(withLog);
    const auto medians = zvbench::alternatingMedianNs([&] { run(withLog); }, [&] { run(noLog); }, 5);
    if (failures)
        state.SkipWithError("a send failed");
    zvbench::reportRatio(state, "nolog", medians.second, medians.first);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSends);
    dev.closeDevice();
    ftdisim::reset();
    std::remove(path.c_str());
}
BENCHMARK(BM_BrennorSendLogAtErr)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
