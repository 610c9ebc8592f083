/*
 * Reads an FTDI link in bounded rounds and throws the bytes away until a round comes back empty,
 * so that late replies are gone before the next command goes out.
 */
#include "linkresync.h"

#include <vector>

#include "ftdidev.h"

namespace {
constexpr size_t kChunkBytes = 65536;
constexpr int kQuietReads = 10;
constexpr double kRoundSeconds = 0.5;
} // namespace

int dropUntilQuiet(FtdiDev& transport, double maxSeconds, size_t* dropped,
                   const std::function<void(const uint8_t*, size_t)>& seen)
{
    std::vector<uint8_t> scratch(kChunkBytes + 1);
    const double until = getPreciseTime() + maxSeconds;
    size_t total = 0;
    int result = 0;
    while (true) {
        const int n = transport.receiveAll(scratch.data(), kChunkBytes, kQuietReads, kRoundSeconds);
        if (n < 0) {
            result = n;
            break;
        }
        if (n == 0)
            break;
        total += size_t(n);
        if (seen)
            seen(scratch.data(), size_t(n));
        // Checked only after a round that brought bytes, so an empty round gives 0 even past the
        // bound.
        if (getPreciseTime() > until) {
            result = 1;
            break;
        }
    }
    if (dropped)
        *dropped = total;
    return result;
}
