// The Tammet Timepix3 pixel decoder over a data-driven stream of any bytes, fed in reads of
// sizes taken from the input, with a small pixel array so that it also fills up.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tpx3pixelstmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    HwTammet::Tpx3PixelsTmt px(nullptr);
    px.reinit(1 + data[0] * 4u, 4096);
    const size_t step = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    for (size_t at = 0; at < size;) {
        uint8_t* to = px.dataToWrite();
        size_t n = size - at < step ? size - at : step;
        if (n > px.rawRoom())
            n = px.rawRoom();
        if (n == 0)
            break;
        std::memcpy(to, data + at, n);
        px.addRawBytes(n);
        at += n;
        bool end = false, overflow = false;
        if (px.processRawData(end, overflow) != 0)
            break;
        if (px.rawBytesConsumed() > px.rawBytesHeld())
            __builtin_trap();
    }
    if (px.pixelCount() > px.totalPixelCount())
        __builtin_trap();
    return 0;
}
