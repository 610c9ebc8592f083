// The counter streams of the Brennor Medipix3 boards as the device decodes them: a frame
// readout of one to five channels (one or two chips each, one or both counters, any window
// and depth) and the 256 row readouts of a TDI frame. The first four bytes choose the
// readout; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpx3rdev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    OMR omr;
    omr.counterDepth = data[0] & 3;
    omr.readoutWidth = (data[0] >> 2) & 3;
    omr.columnBlockSelect = (data[0] >> 4) & 1;
    omr.rowBlockSelect = (data[0] >> 5) & 1;
    omr.columnBlock = data[1] & 7;
    omr.rowBlock = (data[1] >> 3) & 7;
    const uint8_t counter = data[2] % 3;
    const bool twoChips = (data[2] >> 2) & 1;
    const bool tdi = (data[2] >> 3) & 1;
    const unsigned channels = 1 + data[3] % 5;
    const uint8_t* stream = data + 4;
    const size_t length = size - 4;
    std::vector<uint32_t> values(size_t(channels) * (twoChips ? 2 : 1) * 65536);
    if (tdi) {
        omr.rowBlock = 0;
        omr.rowBlockSelect = 1;
        const HwBrennor::Mpx3Readout r = HwBrennor::Mpx3Readout::of(omr, counter, false);
        if (HwBrennor::deserializeMpx3Tdi(stream, length, values.data(), values.size(), omr, r, channels) == 0)
            HwBrennor::convertMpx3Frame(values.data(), values.size(), counter, omr.counterDepth);
        return 0;
    }
    const HwBrennor::Mpx3Readout r = HwBrennor::Mpx3Readout::of(omr, counter, twoChips);
    if (HwBrennor::decodeMpx3FrameStream(stream, length, values.data(), values.size(), omr, r, channels) == 0)
        HwBrennor::convertMpx3Frame(values.data(), values.size(), counter, omr.counterDepth);
    return 0;
}
