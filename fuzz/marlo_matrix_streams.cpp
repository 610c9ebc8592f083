// Matrix streams of the network readout with fuzzed OMR fields, flags, channel counts, stream
// and output sizes. The first nine bytes pick the shape; the rest, repeated, is the stream.
// Decoding must stay inside both buffers (exact-size allocations, so the sanitizers see any
// byte past them), a refused call must leave the output as it was, and the vector and
// portable decoding of board-deserialized frames must agree.
#include "bitplanes.h"
#include "brnmatrix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    using namespace HwMarlo;
    const uint8_t flags = data[0];
    const bool twoChips = flags & 1;
    const bool tdi = flags & 2;
    const bool convert = flags & 4;
    const bool hwDeser = flags & 8;
    const uint32_t counters = (flags & 16) ? 2 : 1;
    OMR omr;
    omr.counterDepth = data[1] & 7;
    omr.readoutWidth = (data[1] >> 3) & 7;
    omr.columnBlockSelect = (data[1] >> 6) & 1;
    omr.readWrite = data[1] >> 7;
    omr.columnBlock = data[2] & 15;
    omr.rowBlock = (data[2] >> 4) & 7;
    omr.rowBlockSelect = data[2] >> 7;
    const uint32_t channels = data[3] & 7;
    const size_t chips = data[4] % 11;
    // Read bits near those of the selection (frame or TDI row), or anything.
    const unsigned depth = counterDepthBits(omr);
    const uint64_t rows = omr.rowBlockSelect ? (1u << omr.rowBlock) : 256;
    const uint64_t words = 256u >> (omr.readoutWidth & 3);
    const int delta = int8_t(data[5]);
    uint64_t readBits = 0;
    switch (data[6] & 3) {
    case 0: readBits = uint64_t(int64_t(rows * words * depth + (twoChips ? 128 : 0) + 280) + delta); break;
    case 1: readBits = uint64_t(int64_t(words * depth) + delta); break;
    case 2: readBits = uint64_t(data[5]) << 16 | uint64_t(data[6]) << 8; break;
    default: readBits = ~0ull >> (data[5] & 63); break;
    }
    const size_t streamSize = (size_t(data[7]) << 8 | data[8]) * 31 + (data[6] >> 2);
    std::vector<uint8_t> stream(streamSize);
    const uint8_t* body = data + 9;
    const size_t bodySize = size - 9;
    for (size_t i = 0; i < streamSize; ++i)
        stream[i] = bodySize ? body[i % bodySize] : 0;
    std::vector<unsigned int> out(chips * MPX3_CHIP_PIXELS, 0);
    double times[256];
    const int rc = convertMatrixStream(stream.data(), stream.size(), out.empty() ? nullptr : out.data(), out.size(),
                                       channels, omr, readBits, counters, twoChips, tdi, convert, hwDeser, times);
    if (rc != 0) {
        for (unsigned int v : out)
            if (v != 0)
                abort();
    } else if (hwDeser && !out.empty()) {
        std::vector<unsigned int> portable(out.size(), 0);
        double portableTimes[256];
        bitplanes::forcePortable(true);
        const int again = convertMatrixStream(stream.data(), stream.size(), portable.data(), portable.size(),
                                              channels, omr, readBits, counters, twoChips, tdi, convert, hwDeser,
                                              portableTimes);
        bitplanes::forcePortable(false);
        if (again != 0 || portable != out)
            abort();
    }
    return 0;
}
