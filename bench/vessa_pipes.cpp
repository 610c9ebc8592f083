// One Timepix frame (131088 bytes) received by the Timepix USB 3 command manager from a
// simulated board, through FPDev and the board-access kit. The frame is not whole 1024-byte
// blocks, so it goes through a temporary buffer of 132096 bytes and a copy; the same length in
// whole blocks goes straight into the caller's buffer. Counters: x_memcpy = memcpy of the frame
// / our receive (the kit's own copy out of the board's FIFO is part of ours), x_direct = the
// whole-block receive / the frame receive (how much the temporary buffer costs: 1 means
// nothing).
#include "bench_ratio.h"

#include "fpdev.h"
#include "mpx2cmdmgr.h"
#include "okfpsim.h"

#include <vector>

namespace {

constexpr size_t kFrame = 131088;
constexpr size_t kWhole = 132096;

struct Rig {
    Rig()
    {
        okfpsim::Registry::instance().clear();
        okfpsim::BoardSpec spec;
        spec.serial = "BENCH";
        spec.deviceId = "Elvask TPW: 0001";
        spec.family = "tpxusb3";
        board = okfpsim::Registry::instance().addBoard(spec);
        dev.open("BENCH", nullptr);
        mgr = std::make_unique<HwVessa::Mpx2CmdMgr>(&dev, nullptr);
        fill.assign(kWhole, 0x5A);
        buffer.resize(kWhole);
    }
    ~Rig()
    {
        mgr.reset();
        dev.close();
        okfpsim::Registry::instance().clear();
    }
    void queue() { board->model().pushOutput(fill.data(), fill.size()); }
    int receive(size_t length) { return mgr->receiveData(buffer.data(), length, 1024); }

    std::shared_ptr<okfpsim::Board> board;
    FPDev dev;
    std::unique_ptr<HwVessa::Mpx2CmdMgr> mgr;
    std::vector<uint8_t> fill;
    std::vector<uint8_t> buffer;
};

void BM_ReceiveFrame(benchmark::State& state)
{
    Rig rig;
    bool ok = true;
    zvbench::loopPrepared(state, [&] { rig.queue(); }, [&] { ok = ok && rig.receive(kFrame) == 0; });
    const double frame = zvbench::preparedMedianNs([&] { rig.queue(); }, [&] { rig.receive(kFrame); }, 31);
    const double whole = zvbench::preparedMedianNs([&] { rig.queue(); }, [&] { rig.receive(kWhole); }, 31);
    const double copy = zvbench::memcpyNs(kFrame);
    state.counters["x_memcpy"] = frame > 0 ? copy / frame : 0.0;
    state.counters["x_direct"] = frame > 0 ? whole / frame : 0.0;
    state.counters["received"] = ok ? 1 : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

} // namespace

BENCHMARK(BM_ReceiveFrame)->Unit(benchmark::kMicrosecond);
