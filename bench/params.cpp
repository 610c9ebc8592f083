// Parameters are read and written by browsers and scripts many times a second, and whole
// lists travel as "PARM" blocks. Typed access should stay within a few plain calls; a block
// round trip is dominated by making each parameter anew (a few allocations each), which the
// ratio to copying the block's bytes keeps visible.
// x_direct: a non-inlined call storing and loading an int / setI32 + getI32.
// x_memcpy: memcpy of the block's bytes / serialise and read back into a fresh list.
#include "bench_ratio.h"

#include <cstring>
#include <string>
#include <vector>

#include "params/parammgr.h"
#include "typedvalues.h"

namespace {

__attribute__((noinline)) int32_t storeAndLoad(int32_t* slot, int32_t value)
{
    std::memcpy(slot, &value, sizeof(value));
    int32_t out;
    std::memcpy(&out, slot, sizeof(out));
    return out;
}

void BM_TypedSetGet(benchmark::State& state)
{
    zv::ParamMgr list;
    zv::IParam* p = list.createI32("Threshold", "", 0, nullptr, 0, 0);
    constexpr int kBatch = 10000;
    int32_t slot = 0;
    int32_t value = 0;
    for (auto _ : state) {
        p->setI32(++value);
        benchmark::DoNotOptimize(p->getI32());
    }
    const double directNs = zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(storeAndLoad(&slot, i));
    }, 15) / kBatch;
    const double oursNs = zvbench::medianNs([&] {
        for (int i = 0; i < kBatch; ++i) {
            p->setI32(i);
            benchmark::DoNotOptimize(p->getI32());
        }
    }, 15) / kBatch;
    zvbench::reportRatio(state, "direct", directNs, oursNs);
    state.counters["ns_setget"] = oursNs;
}

// A device's list: a hundred parameters of mixed types with descriptions.
void fillDeviceList(zv::ParamMgr& list)
{
    for (int i = 0; i < 100; ++i) {
        const std::string name = "Param" + std::to_string(i);
        const std::string desc = "description of parameter " + std::to_string(i);
        switch (i % 4) {
        case 0:
            list.createI32(name.c_str(), desc.c_str(), i, nullptr, 0, ZV_PAR_SAVETOSTG);
            break;
        case 1:
            list.createDouble(name.c_str(), desc.c_str(), i * 0.5, nullptr, 0, ZV_PAR_SAVETOSTG);
            break;
        case 2:
            list.createString(name.c_str(), desc.c_str(), "a short text value", nullptr, 0, 0);
            break;
        default: {
            std::vector<uint16_t> dacs(16, uint16_t(i));
            list.create(name.c_str(), desc.c_str(), DT_U16, 16, dacs.data(), nullptr, 0, 0);
            break;
        }
        }
    }
}

void BM_BlockRoundTrip(benchmark::State& state)
{
    zv::ParamMgr list;
    fillDeviceList(list);
    std::vector<uint8_t> block(list.serializeSize());
    const auto roundTrip = [&] {
        list.serializeToBuffer(block.data(), block.size());
        zv::ParamMgr back;
        back.deserializeFromBuffer(block.data(), block.size());
        benchmark::DoNotOptimize(back.count());
    };
    for (auto _ : state)
        roundTrip();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(block.size()), zvbench::medianNs(roundTrip));
    state.counters["block_bytes"] = double(block.size());
}

} // namespace

BENCHMARK(BM_TypedSetGet);
BENCHMARK(BM_BlockRoundTrip);
