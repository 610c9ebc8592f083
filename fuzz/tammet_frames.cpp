// The compressed stream of the Tammet parallel readout is whatever the board sends: every frame
// the search reports lies inside the bytes handed over, starts no later than it ends, covers
// whole 4-byte records, frames do not overlap, no more entries are filled than given, and the
// bytes consumed (or dropped before the first header) never pass the bytes available, and the
// vector search finds what the byte-by-byte one finds. The first byte sets the entry capacity.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/tpxpixels.h"
#include "mpx2devpar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t capacity = size ? data[0] % 16 : 0;
    std::vector<uint8_t> stream(data + (size ? 1 : 0), data + size);
    std::vector<TpxPixelFrameInfo> infos(capacity + 1);
    size_t consumed = stream.size();
    size_t count = capacity;
    const int rc = HwTammet::Mpx2DevPar::findFrames(stream.data(), &consumed, infos.data(), &count);
    if (consumed > stream.size() || count > std::max<size_t>(capacity, 1) || (rc != 0 && rc != -1))
        abort();
    uint64_t previousEnd = 0;
    for (size_t k = 0; k < count; ++k) {
        const TpxPixelFrameInfo& f = infos[k];
        if (f.begin > f.end || f.end > consumed || (f.end - f.begin) % 4 != 0 || f.begin < previousEnd ||
            !(f.acqTime >= 0))
            abort();
        previousEnd = f.end;
    }
    if (HwTammet::Mpx2DevPar::firstHeader(stream.data(), stream.size()) > stream.size())
        abort();
    // The byte-by-byte search finds the same frames.
    std::vector<TpxPixelFrameInfo> plain(capacity + 1);
    size_t plainConsumed = stream.size(), plainCount = capacity;
    if (HwTammet::Mpx2DevPar::findFramesPlain(stream.data(), &plainConsumed, plain.data(), &plainCount) != rc ||
        plainConsumed != consumed || plainCount != count)
        abort();
    for (size_t k = 0; k < count; ++k)
        if (plain[k].begin != infos[k].begin || plain[k].end != infos[k].end || plain[k].acqTime != infos[k].acqTime)
            abort();
    return 0;
}
