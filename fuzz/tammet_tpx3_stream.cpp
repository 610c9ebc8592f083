// The Tammet Timepix3 pixel decoder over a data-driven stream of any bytes, fed in reads of
// sizes taken from the input, with a small pixel array so that it also fills up. Two decoders
// take the same reads, one decoding runs of pixel units in one go and one walking every unit
// alone: results, counts, records and accumulators stay the same after every read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tpx3pixelstmt.h"

namespace {

struct Decoder : HwTammet::Tpx3PixelsTmt {
    Decoder() : Tpx3PixelsTmt(nullptr) {}
    using Tpx3PixelsTmt::colShiftIndex;
    bool same(const Decoder& o) const
    {
        const auto cells = [](const Buffer<Tpx3PreviewCell>& a, const Buffer<Tpx3PreviewCell>& b) {
            return a.size == b.size && std::memcmp(a.data, b.data, a.size * sizeof(Tpx3PreviewCell)) == 0;
        };
        return pixCount == o.pixCount && totalPixCount == o.totalPixCount && rawBytesHeld() == o.rawBytesHeld() &&
               rawBytesConsumed() == o.rawBytesConsumed() && timestampExtension() == o.timestampExtension() &&
               temperature() == o.temperature() &&
               std::memcmp(pixBuff.data, o.pixBuff.data, pixCount * sizeof(zv::_RawTpx3Pixel)) == 0 &&
               cells(sumCells, o.sumCells) && cells(fadeCells, o.fadeCells);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static Decoder fast, plain;
    plain.setPlainDecoding(true);
    const size_t capacity = 1 + data[0] * 4u;
    fast.reinit(capacity, 4096);
    plain.reinit(capacity, 4096);
    // Byte 1: read size (bits 0-5, in units of 64 bytes when bit 7 is set), bit 6 another
    // column-shift table.
    fast.colShiftIndex = plain.colShiftIndex = data[1] & 0x40 ? uint32_t(size % 5) : 4u;
    const size_t step = (1 + data[1] % 64) * (data[1] & 0x80 ? 64 : 1);
    data += 2;
    size -= 2;
    for (size_t at = 0; at < size;) {
        uint8_t* to = fast.dataToWrite();
        uint8_t* toPlain = plain.dataToWrite();
        size_t n = size - at < step ? size - at : step;
        if (n > fast.rawRoom())
            n = fast.rawRoom();
        if (n == 0 || fast.rawRoom() != plain.rawRoom())
            break;
        std::memcpy(to, data + at, n);
        std::memcpy(toPlain, data + at, n);
        fast.addRawBytes(n);
        plain.addRawBytes(n);
        at += n;
        bool end = false, overflow = false, plainEnd = false, plainOverflow = false;
        const int rc = fast.processRawData(end, overflow);
        const int rcPlain = plain.processRawData(plainEnd, plainOverflow);
        if (rc != rcPlain || end != plainEnd || overflow != plainOverflow || !fast.same(plain))
            __builtin_trap();
        if (fast.rawBytesConsumed() > fast.rawBytesHeld())
            __builtin_trap();
        if (rc != 0)
            break;
    }
    if (fast.pixelCount() > fast.totalPixelCount())
        __builtin_trap();
    return 0;
}
