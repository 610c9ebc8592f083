// The Brennor row readout's data side on a 7-chip board brought up over the chip simulator:
//   matrix  getConvertedMatrix of one readout (803,056 bytes, the chips interleaved byte by
//           byte). x_memcpy = memcpy of the 803,056 bytes / the de-interleave of the 7 chip
//           streams; x_codec = the codec calls alone over separated streams / the whole call.
//   tdi     the 256 one-row pieces of a TDI frame placed into the stream buffer.
//           x_memcpy = memcpy of the same row bytes in one piece per row / the placement.
#include "bench_ratio.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brennorrowboard.h"
#include "codecs/mpx2stream.h"
#include "ftdisim.h"
#include "idlezarvo.h"
#include "mpx2devrow.h"
#include "params/parammgr.h"

namespace {

using HwBrennor::Mpx2DevRow;

// Supplies the device with a parameter manager and with one temporary folder for both data and
// logs. The folder is deleted in the destructor, so the object has to outlive the device that was
// given its address.
struct BenchCore : IdleZarvo {
    BenchCore()
    {
        char tmpl[] = "/tmp/zvbenchbrennorrowXXXXXX";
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

// Brings up the board, fills the stream buffer with one write and one read, then times only work
// on that buffer. The locals depend on their order: core and chip are declared before dev, so they
// are still there when dev is destroyed.
void BM_RowConvertedMatrix7(benchmark::State& state)
{
    ftdisim::reset();
    BenchCore core;
    auto model = std::make_shared<ftdisim::BrennorRowBoard>();
    // All seven channels must be set before initDevice(), after which the chip count is checked
    // against 7.
    for (int c = 0; c < 7; ++c)
        model->setChannel(c);
    const std::string description = "Brennor Brennor TRWA X: 0911 A";
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
    chip->setHandler(model);
    chip->setRecordWrites(false);
    ftdisim::plug(chip);
    Mpx2DevRow dev(description.c_str(), &core, core.dir.c_str(), "", "A");
    dev.initDevice();
    if (dev.chipCountValue() != 7) {
        state.SkipWithError("bring-up failed");
        return;
    }
    std::vector<uint16_t> values(7 * 65536);
    // Repeatable counts below 11000, scattered so that neighbouring pixels differ widely: pixels
    // 0, 1 and 2 get 0, 3761 and 7522.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t((i * 2654435761u) % 11000);
    dev.writeMatrix(values.data(), values.size(), true);
    // Leaves the written matrix in the stream buffer, the source for every timing below.
    dev.readMatrixFromDevice(false);
    const size_t streamBytes = 7 * Mpx2DevRow::kChipStream + 9;
    std::vector<uint16_t> matrix(values.size());
    for (auto _ : state) {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    }
    const size_t length = Mpx2DevRow::kChipStream;
    // Each chip's buffer has one byte more than its stream. It starts as zero, and the codec call
    // below includes it in the length it is given.
    std::vector<std::vector<unsigned char>> split(7, std::vector<unsigned char>(length + 1));
    std::vector<unsigned char*> outs;
    for (auto& s : split)
        outs.push_back(s.data());
    const auto separate = [&] {
        // Passes 7 * length bytes, without the 9 further bytes that streamBytes counts. The memcpy
        // baseline does copy those 9, which hardly matters among 803,056.
        HwBrennor::Mpx2Dev::deinterleave(dev.streamBuffer(), 7 * length, 7, length, outs.data());
        benchmark::DoNotOptimize(split[6].data());
        benchmark::ClobberMemory();
    };
    // Needed once before codec runs, as codec only reads the split buffers and does not fill them.
    separate();
    const auto codec = [&] {
        // Every channel holds one chip here, so chip k gets its own block of 65536 values: chip 6
        // starts at value 393216.
        for (size_t k = 0; k < 7; ++k)
            deserializeMpx2(split[k].data(), length + 1, matrix.data() + k * 65536, 65536, true);
        convertCountsMpx2(matrix.data(), matrix.size(), true);
        benchmark::DoNotOptimize(matrix.data());
    };
    const auto whole = [&] {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    };
    // The results come back in argument order, whole first and codec second, and the baseline goes
    // first into reportRatio.
    const auto calls = zvbench::alternatingMedianNs(whole, codec, 15);
    zvbench::reportRatio(state, "codec", calls.second, calls.first);
    std::vector<unsigned char> copy(streamBytes);
    const auto plainCopy = [&] {
        std::memcpy(copy.data(), dev.streamBuffer(), streamBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    const auto copies = zvbench::alternatingMedianNs(separate, plainCopy, 31);
    zvbench::reportRatio(state, "memcpy", copies.second, copies.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(streamBytes));
    // Closed by hand while the simulated chip and the core are still alive.
    dev.closeDevice();
}
BENCHMARK(BM_RowConvertedMatrix7)->Unit(benchmark::kMillisecond);

// Needs no board: placeRows is static and works on made-up pieces. Only the placement is timed,
// not the arrival of the pieces.
void BM_TdiPiecePlacement7(benchmark::State& state)
{
    const size_t chips = 7, rowBlock = chips * Mpx2DevRow::kRowBytes;
    // For 7 chips a piece is 7 + 9 bytes, then the row block, then 9 more: 25 bytes beyond the row
    // data.
    const size_t pieceSize = chips * (Mpx2DevRow::kRowBytes + 1) + 18;
    std::vector<std::vector<unsigned char>> pieces(256, std::vector<unsigned char>(pieceSize));
    // The start value moves by 31 from piece to piece, so neighbouring pieces hold different bytes
    // at the same place.
    for (size_t p = 0; p < pieces.size(); ++p)
        for (size_t i = 0; i < pieceSize; ++i)
            pieces[p][i] = uint8_t(p * 31 + i);
    std::vector<unsigned char> frame(chips * Mpx2DevRow::kChipStream + 100);
    std::vector<unsigned char> carry;
    const auto place = [&] {
        // The counter is handed from call to call through the frame and restarts at 0 on each
        // pass, so every pass places the same 256 rows from the beginning.
        size_t counter = 0;
        for (const auto& piece : pieces)
            Mpx2DevRow::placeRows(piece.data(), piece.size(), chips, 1, frame.data(), frame.size(), &counter, &carry);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        place();
    const auto plainCopy = [&] {
        // The same placement with fixed offsets: the row block is taken from byte 7 + 9 = 16 of
        // its piece and goes to byte 7 + r * rowBlock of the frame, so row 0 lands at byte 7.
        for (size_t r = 0; r < pieces.size(); ++r)
            std::memcpy(frame.data() + chips + r * rowBlock, pieces[r].data() + chips + 9, rowBlock);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    };
    const auto times = zvbench::alternatingMedianNs(place, plainCopy, 31);
    zvbench::reportRatio(state, "memcpy", times.second, times.first);
    // Counts the row data only, not the 25 other bytes of each piece, to match what the baseline
    // copies.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(256 * rowBlock));
}
BENCHMARK(BM_TdiPiecePlacement7)->Unit(benchmark::kMicrosecond);

} // namespace
