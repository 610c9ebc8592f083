// The Brennor Medipix2 device's decoding of a read matrix stream (getConvertedMatrix, with
// the conversion to counts) on boards brought up over the chip simulator:
//   parallel  10 chips on 5 modules read at once, 1,147,209 bytes interleaved byte by byte;
//   serial    5 chips on one module.
// x_codec = time of the codec calls alone (deserializeMpx2 per channel or module and
// convertCountsMpx2, over already separated streams) / time of the whole call (1.0: the
// device adds nothing; 0.87 = 15 % more; above 1 where the device's own decoding kernels are
// faster than the codec calls). x_codec_portable: the same with the device's portable way,
// the one processors without AVX-512BW take. x_memcpy (parallel) = memcpy of the stream's
// bytes / the de-interleave of all channels.
#include "bench_ratio.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitplanes.h"
#include "brennorboard.h"
#include "codecs/mpx2stream.h"
#include "ftdisim.h"
#include "idlezarvo.h"
#include "mpx2dev.h"
#include "params/parammgr.h"

namespace {

// The core that the device is constructed with. Its data and log folders are one temporary folder
// of its own, removed with the object. The pointers handed out by appDataDir() and logsDir() point
// into dir, so they hold only as long as this object lives and dir is unchanged.
struct BenchCore : IdleZarvo {
    BenchCore()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zvbenchbrennorXXXXXX";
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

// A simulated board with an opened device whose stream buffer already holds a read matrix. Members
// are destroyed in reverse order, so dev goes first and core, whose address it was given, goes
// last. Keep core above dev.
struct Board {
    BenchCore core;
    std::shared_ptr<ftdisim::BrennorBoard> model = std::make_shared<ftdisim::BrennorBoard>();
    std::shared_ptr<ftdisim::Chip> chip;
    std::unique_ptr<HwBrennor::Mpx2Dev> dev;

    // The modules are set and the chip is plugged before initDevice(), which has to find them. A
    // failed bring-up is not reported here: the benchmarks compare chipCount() with the number
    // they expect.
    Board(const std::string& description, int modules, int chipsPerModule, bool parallel)
    {
        for (int m = 0; m < modules; ++m)
            model->setModule(m, chipsPerModule);
        chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
        chip->setHandler(model);
        chip->setRecordWrites(false);
        ftdisim::plug(chip);
        dev = std::make_unique<HwBrennor::Mpx2Dev>(description.c_str(), &core, core.dir.c_str(), "", "A", false);
        dev->initDevice();
        dev->setReadParallel(parallel);
        std::vector<uint16_t> values(size_t(dev->chipCount()) * 65536);
        // Spreads the counts over 0 to 10999 in a repeatable way, so each run decodes the same
        // data: pixel 1 gets 2654435761 % 11000 = 3761, pixel 2 gets 7522.
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = uint16_t((i * 2654435761u) % 11000);
        dev->writeMatrix(values.data(), values.size(), true);
        // Reading the matrix back fills the stream buffer once. The benchmarks then decode that
        // same stream again and again, without device traffic in the timed part.
        dev->readMatrixFromDevice();
    }
    // Closes the device while the chip, the model and the core still exist.
    ~Board() { dev->closeDevice(); }
};

void BM_ConvertedMatrixParallel10(benchmark::State& state)
{
    // Has to come before the Board is built, as its constructor plugs the chip into the simulator.
    ftdisim::reset();
    Board board("Brennor Brennor TLWA X: 0901 A", 5, 2, true);
    HwBrennor::Mpx2Dev& dev = *board.dev;
    if (dev.chipCount() != 10) {
        state.SkipWithError("bring-up failed");
        return;
    }
    // Each of the 5 channels carries the two chips of one module, hence 2 * 114721 = 229442 bytes
    // per channel.
    const size_t channels = 5, length = 2 * 114721, pixels = 10 * 65536;
    const size_t streamBytes = 10 * 114721 - 10 + 9;
    std::vector<uint16_t> matrix(pixels);
    for (auto _ : state) {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    }
    // One byte more than the channel length, because the codec starts at byte 1 and still reads
    // length bytes: 1 + 229442 ends exactly at the buffer's end.
    std::vector<std::vector<unsigned char>> split(channels, std::vector<unsigned char>(length + 1));
    std::vector<unsigned char*> outs;
    for (auto& s : split)
        outs.push_back(s.data());
    const auto separate = [&] {
        HwBrennor::Mpx2Dev::deinterleave(dev.streamBuffer(), dev.streamBufferSize(), channels, length, outs.data());
        benchmark::DoNotOptimize(split[4].data());
        benchmark::ClobberMemory();
    };
    // Fills the split buffers once before codec reads them. The codec timing thus leaves out the
    // de-interleave, which whole has to do on every call.
    separate();
    const auto codec = [&] {
        // Channel c writes its two chips from value c * 131072 on and is told only the room that
        // remains: channel 3 starts at 393216 and has 262144 values left.
        for (size_t c = 0; c < channels; ++c)
            deserializeMpx2(split[c].data() + 1, length, matrix.data() + c * 2 * 65536, matrix.size() - c * 2 * 65536,
                            true);
        // One conversion over the whole matrix, after all channels have been decoded into it.
        convertCountsMpx2(matrix.data(), matrix.size(), true);
        benchmark::DoNotOptimize(matrix.data());
    };
    const auto whole = [&] {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    };
    // The two are timed in turn, and the pair keeps the argument order: first is whole, second is
    // codec. reportRatio takes the baseline before our time, so swapping them would invert the
    // ratio.
    const auto calls = zvbench::alternatingMedianNs(whole, codec, 15);
    zvbench::reportRatio(state, "codec", calls.second, calls.first);
    // The switch is not tied to this device, so it must be set back after the timing. Otherwise
    // the benchmarks that run later in the process would measure the portable way too.
    bitplanes::forcePortable(true);
    const auto portable = zvbench::alternatingMedianNs(whole, codec, 15);
    bitplanes::forcePortable(false);
    zvbench::reportRatio(state, "codec_portable", portable.second, portable.first);
    std::vector<unsigned char> copy(streamBytes);
    const auto plainCopy = [&] {
        std::memcpy(copy.data(), dev.streamBuffer(), streamBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    };
    // Here the de-interleave alone is "ours", set against a copy of the interleaved bytes.
    const auto copies = zvbench::alternatingMedianNs(separate, plainCopy, 31);
    zvbench::reportRatio(state, "memcpy", copies.second, copies.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(streamBytes));
}
BENCHMARK(BM_ConvertedMatrixParallel10)->Unit(benchmark::kMillisecond);

// With a single module there is nothing to separate, so the codec reads straight from the device's
// stream buffer and no memcpy ratio is reported.
void BM_ConvertedMatrixSerial5(benchmark::State& state)
{
    ftdisim::reset();
    Board board("Brennor Brennor TLWA X: 0902 A", 1, 5, false);
    HwBrennor::Mpx2Dev& dev = *board.dev;
    if (dev.chipCount() != 5) {
        state.SkipWithError("bring-up failed");
        return;
    }
    const size_t pixels = 5 * 65536;
    std::vector<uint16_t> matrix(pixels);
    for (auto _ : state) {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    }
    const auto codec = [&] {
        // Skips the first byte, as the parallel case does, and decodes all five chips in one call,
        // since they follow one another in the stream: 5 * 114721 + 8 = 573613 bytes are offered.
        deserializeMpx2(dev.streamBuffer() + 1, 5 * 114721 + 8, matrix.data(), matrix.size(), true);
        convertCountsMpx2(matrix.data(), matrix.size(), true);
        benchmark::DoNotOptimize(matrix.data());
    };
    const auto whole = [&] {
        dev.getConvertedMatrix(matrix.data(), matrix.size(), true, false);
        benchmark::DoNotOptimize(matrix.data());
    };
    const auto calls = zvbench::alternatingMedianNs(whole, codec, 15);
    zvbench::reportRatio(state, "codec", calls.second, calls.first);
    // Timed a second time with the portable kernels, then switched back for whatever runs next.
    bitplanes::forcePortable(true);
    const auto portable = zvbench::alternatingMedianNs(whole, codec, 15);
    bitplanes::forcePortable(false);
    zvbench::reportRatio(state, "codec_portable", portable.second, portable.first);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(5 * 114721));
}
BENCHMARK(BM_ConvertedMatrixSerial5)->Unit(benchmark::kMillisecond);

} // namespace
