// A literal reader of the 8-byte raw Timepix3 layout, written straight from the bit layout:
// one fread per packet, the ToA Gray code undone bit by bit, the column shift computed from
// its formula. The reference that the tests, the fuzz target and the benchmark hold the
// library's reader against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tpx3packet.h"

namespace literalt3r {

struct Hit {
    uint32_t index;
    float value;
    double time;
    bool operator==(const Hit&) const = default;
};

inline uint32_t grayToBinary(uint32_t gray)
{
    uint32_t binary = 0;
    for (int bit = 13; bit >= 0; --bit) {
        const uint32_t above = bit == 13 ? 0 : (binary >> (bit + 1)) & 1;
        binary |= (((gray >> bit) & 1) ^ above) << bit;
    }
    return binary;
}

inline uint32_t columnShift(uint32_t tableIndex, uint32_t column)
{
    const uint32_t phases = 1u << tableIndex;
    const uint32_t p = (column / 2) % phases;
    return p == 0 ? 0 : 16 - 16 * p / phases;
}

// Every hit of the body of an 8-byte raw file with a matrix index in [lowest, limit); false
// when the header is not of that layout (or its shift index is above 4).
inline bool readElvask(const char* path, std::vector<Hit>& hits, uint64_t lowest = 0, uint64_t limit = 65536)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    uint8_t h[16];
    if (std::fread(h, 1, 16, f) != 16 || h[0] != 0xDA || h[1] != 1 || h[2] != 1 || h[7] > 4) {
        std::fclose(f);
        return false;
    }
    const bool quad = std::memcmp(h + 3, "QUAD", 4) == 0;
    const uint32_t shiftIndex = h[7];
    uint8_t b[8];
    size_t have = std::fread(b, 1, 8, f);
    while (have == 8) {
        if ((b[0] >> 4) != 0xB) {
            std::memmove(b, b + 4, 4);
            have = 4 + std::fread(b + 4, 1, 4, f);
            continue;
        }
        const uint32_t x = (b[0] & 0x0Fu) << 4 | (b[1] >> 5) << 1 | ((b[2] >> 6) & 1u);
        const uint32_t y = (b[1] & 0x1Fu) << 3 | (b[2] >> 7) << 2 | ((b[2] >> 4) & 3u);
        const uint64_t index = uint64_t(y) * 256 + x + (quad ? uint64_t(b[6] >> 6) * 65536 : 0);
        const uint32_t toa = grayToBinary((b[2] & 0x0Fu) << 10 | uint32_t(b[3]) << 2 | (b[4] >> 6));
        const uint32_t totField = (b[4] & 0x3Fu) << 4 | (b[5] >> 4);
        const uint32_t ftoa = b[5] & 0x0Fu;
        const uint64_t coarse = (uint64_t(quad ? (b[6] & 0x3F) : b[6]) << 22) + (uint64_t(b[7]) << 14) + toa;
        const double time = double(coarse) * 25.0 - double((ftoa + columnShift(shiftIndex, x)) % 256) * 25.0 / 16.0;
        if (index >= lowest && index < limit)
            hits.push_back({uint32_t(index), float(totField ? tpx3::LUT_TOT[totField] : 1023u), time});
        have = std::fread(b, 1, 8, f);
    }
    std::fclose(f);
    return true;
}

} // namespace literalt3r
