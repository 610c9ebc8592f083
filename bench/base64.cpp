// Base64 runs over whole pixel configurations and calibration blocks kept in settings files,
// so it must stay linear and close to memory speed. Each case reports x_memcpy (memcpy of the
// input size / our time); the 8 MiB cases also report time_ratio_8M_1M, the 8 MiB time over
// the 1 MiB time measured in the same run (8 for linear work, far more if appends go
// quadratic).
#include "bench_ratio.h"
#include "typedvalues.h"

#include <string>

namespace {

std::string makeBytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

double encodeNs(const std::string& input)
{
    return zvbench::medianNs([&] {
        std::string out;
        base64::encode(input, out);
        benchmark::DoNotOptimize(out.data());
    });
}

double decodeNs(const std::string& text)
{
    return zvbench::medianNs([&] {
        std::string out;
        base64::decode(text, out);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_Encode(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const std::string input = makeBytes(n);
    for (auto _ : state) {
        std::string out;
        base64::encode(input, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(n), encodeNs(input));
    if (n == (8u << 20)) {
        const double ns8 = encodeNs(input);
        const double ns1 = encodeNs(makeBytes(1u << 20));
        state.counters["time_ratio_8M_1M"] = ns8 / ns1;
    }
}

void BM_Decode(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    std::string text;
    base64::encode(makeBytes(n), text);
    for (auto _ : state) {
        std::string out;
        base64::decode(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(n), decodeNs(text));
    if (n == (8u << 20)) {
        std::string small;
        base64::encode(makeBytes(1u << 20), small);
        state.counters["time_ratio_8M_1M"] = decodeNs(text) / decodeNs(small);
    }
}

} // namespace

BENCHMARK(BM_Encode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
