// Bitstream files come from users and firmware packages: the parser must answer every
// byte sequence with 0, -1 or -108, and what it keeps is a piece of the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devices/netreadout/marloproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    marlo::MemoryReader reader(data, size);
    std::vector<uint8_t> bitstream;
    const int rc = marlo::parseBitstream(reader, size, bitstream);
    if (rc != 0 && rc != -1 && rc != -108)
        abort();
    if (rc != 0 && !bitstream.empty())
        abort();
    if (rc == 0) {
        // The bitstream is the tail of the input up to its own length: find it there.
        if (bitstream.size() + 5 > size)
            abort();
        bool found = false;
        for (size_t at = 5; at + bitstream.size() <= size && !found; ++at)
            found = std::equal(bitstream.begin(), bitstream.end(), data + at);
        if (!found)
            abort();
    }
    return 0;
}
