// What the simulated board's chip counts in the whole-program test: the probe in the program
// and the test that seeds the board compute the same values.
#pragma once

#include <cstdint>

namespace marloprobe {

inline uint32_t counter(uint64_t pixel)
{
    return uint32_t((pixel * 7 + pixel / 256) % 4096);
}

} // namespace marloprobe
