// The FTDI transport's bulk receive: 64 MB from a simulated chip in 65,536-byte chunks, each
// read straight into its place in the caller's buffer, against memcpy of the same bytes in
// the same run. The chip holds the stream without copying it, so the one copy left is the
// read itself. x_memcpy = memcpy time / our time (0.7 = 30 % slower than memcpy);
// x_memcpy_chunks compares with memcpy in the same 65,536-byte pieces.
#include "bench_ratio.h"

#include <cstring>
#include <memory>
#include <vector>

#include "ftdidev.h"
#include "ftdisim.h"

namespace {

void BM_FtdiReceive64MB(benchmark::State& state)
{
    constexpr size_t kTotal = 64u << 20;
    constexpr size_t kChunk = 65536;
    ftdisim::reset();
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, "Bench board");
    ftdisim::plug(chip);
    FtdiDev dev("Bench board", false);
    if (dev.openDevice(false, 0) != 0) {
        state.SkipWithError(dev.lastError().c_str());
        return;
    }
    auto stream = std::make_shared<std::vector<uint8_t>>(kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        (*stream)[i] = uint8_t(i * 131);
    std::shared_ptr<const std::vector<uint8_t>> shared = stream;
    std::vector<unsigned char> buffer(kTotal, 0);
    bool ok = true;
    auto prepare = [&] { chip->replyShared(shared); };
    auto once = [&] {
        for (size_t at = 0; at < kTotal; at += kChunk)
            ok &= dev.receive(buffer.data() + at, kChunk, kChunk, 1.0, true) == int(kChunk);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    };
    zvbench::loopPrepared(state, prepare, once);
    const double ours = zvbench::preparedMedianNs(prepare, once, 7);
    if (!ok || buffer[kTotal - 1] != (*stream)[kTotal - 1])
        state.SkipWithError("short or wrong data");
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(kTotal), ours);
    // The same bytes copied in the same 65,536-byte pieces: what is left above this is the
    // transport's own cost per read.
    const double chunked = zvbench::medianNs([&] {
        for (size_t at = 0; at < kTotal; at += kChunk)
            memcpy(buffer.data() + at, stream->data() + at, kChunk);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    });
    zvbench::reportRatio(state, "memcpy_chunks", chunked, ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    dev.closeDevice();
    ftdisim::reset();
}
BENCHMARK(BM_FtdiReceive64MB)->Unit(benchmark::kMillisecond);

} // namespace
