// The composite device's join: four members of four chips each, signed 16-bit frames, copied
// into one frame of doubles, against memcpy of the joined bytes in the same run.
// x_memcpy = memcpy time of the joined bytes / our time (0.5 = twice as slow).
#include "bench_ratio.h"

#include <cstdint>
#include <vector>

#include "framejoin.h"
#include "zv/IMpxFrame.h"

namespace {

void BM_CompositeJoin_FourMembersI16(benchmark::State& state)
{
    constexpr size_t kMembers = 4;
    constexpr size_t kPerMember = 4 * 65536;
    std::vector<std::vector<int16_t>> members(kMembers, std::vector<int16_t>(kPerMember));
    for (size_t m = 0; m < kMembers; ++m)
        for (size_t i = 0; i < kPerMember; ++i)
            members[m][i] = static_cast<int16_t>(i * 31 + m);
    std::vector<double> joined(kMembers * kPerMember);
    auto once = [&] {
        size_t pos = 0;
        for (const auto& member : members)
            pos += HwComposite::appendAsDouble(joined.data() + pos, joined.size() - pos, ZV_FRAMETYPE_I16,
                                               member.data(), member.size());
        benchmark::DoNotOptimize(joined.data());
    };
    for (auto _ : state)
        once();
    const size_t bytes = joined.size() * sizeof(double);
    const double ours = zvbench::medianNs(once, 15);
    zvbench::reportRatio(state, "memcpy", zvbench::memcpyNs(bytes), ours);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_CompositeJoin_FourMembersI16)->Unit(benchmark::kMicrosecond);

} // namespace
