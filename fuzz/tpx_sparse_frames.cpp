// The sparse pixel stream of the Timepix USB 3 board is whatever the board sends: every frame
// the splitter reports lies inside the bytes handed over, starts no later than it ends,
// covers whole 4-byte records and no more than the entries given are filled; the bytes
// consumed never pass the bytes available. The first byte sets the entry capacity.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/tpxpixels.h"
#include "mpx2dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HwVessa::Mpx2Dev dev("F", "Elvask TPW: 1", "/tmp", "/nonexistent/none.ini", nullptr);
    const size_t capacity = size ? data[0] % 16 : 0;
    std::vector<uint8_t> stream(data + (size ? 1 : 0), data + size);
    std::vector<TpxPixelFrameInfo> infos(capacity + 1);
    size_t consumed = stream.size();
    size_t count = capacity;
    dev.findFrames(stream.data(), &consumed, infos.data(), &count);
    if (consumed > stream.size() || count > std::max<size_t>(capacity, 1))
        abort();
    uint64_t previousEnd = 0;
    for (size_t k = 0; k < count; ++k) {
        const TpxPixelFrameInfo& f = infos[k];
        if (f.begin > f.end || f.end > consumed || (f.end - f.begin) % 4 != 0 || f.begin < previousEnd)
            abort();
        previousEnd = f.end;
    }
    return 0;
}
