// The Medipix3 board's counter read after the transfer: a full-width 12-bit read (98,328
// bytes as the board sends them) decoded into 65,536 pixel values and converted from counter
// states to counts, as each frame of the device takes it (the device lets such a read replace
// the matrix's values instead of clearing it first). x_memcpy = memcpy of the same 98,328
// bytes / our time (at least 0.15 wanted). ok = 1 when the decoded counts are right.
#include "bench_ratio.h"

#include "mpx3cmdmgr.h"

#include <cstring>
#include <vector>

namespace {

void BM_DecodeCounterRead(benchmark::State& state)
{
    HwVessa::Mpx3CmdMgr mgr(nullptr, nullptr);
    mgr.omr().counterDepth = 2;
    // A read of known counts: states of count (i % 4000) serialised as the chip sends them.
    unsigned short countToState[4096], stateToCount[4096];
    generate12BitMpx3RxTable(countToState, stateToCount);
    std::vector<unsigned int> states(65536);
    for (size_t i = 0; i < states.size(); ++i)
        states[i] = countToState[i % 4000];
    const size_t readBytes = 98328;
    std::vector<uint8_t> buffer(HwVessa::Mpx3CmdMgr::kReadBuffer, 0);
    serializeMpx3(states.data(), states.size(), buffer.data() + 4, MPX3_STREAM_12BIT_SIZE, true, false);
    std::vector<unsigned int> matrix(65536);
    auto run = [&] {
        mgr.decodeCounterStream(buffer.data(), matrix.data(), true, true, true);
        benchmark::DoNotOptimize(matrix.data());
    };
    for (auto _ : state)
        run();
    bool ok = true;
    for (size_t i = 0; i < matrix.size(); ++i)
        ok = ok && matrix[i] == i % 4000;
    const double ours = zvbench::medianNs(run, 31);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(readBytes), ours);
    state.counters["ok"] = ok ? 1 : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(readBytes));
}

} // namespace

BENCHMARK(BM_DecodeCounterRead)->Unit(benchmark::kMicrosecond);
