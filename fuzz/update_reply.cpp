// The update server's reply: whatever a peer sends, the reader stays within its bounds and
// keeps only "ZV_" keys.
#include <cstdint>
#include <cstdlib>

#include "updatemgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the piece size, so that lines are also split across pieces.
    const size_t piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    zv::UpdateReply reply;
    while (left > 0) {
        const size_t n = left < piece ? left : piece;
        if (!reply.feed(bytes, n))
            break;
        bytes += n;
        left -= n;
    }
    if (data[0] & 0x80)
        reply.endOfStream();
    if (reply.values().size() > zv::UpdateReply::MAX_LINES)
        abort();
    for (const auto& entry : reply.values())
        if (entry.first.compare(0, 3, "ZV_") != 0 || entry.first.find('\n') != std::string::npos)
            abort();
    return 0;
}
