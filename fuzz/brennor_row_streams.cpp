// The streams of the Brennor row readout as the device takes them apart: a matrix readout of
// one to seven chips interleaved byte by byte, and the TDI pieces placed row by row into a
// frame (rows past the frame carried to the next). Byte 0 chooses the chip count and which of
// the two; bytes 1 to 3 the rows per piece, the rows already placed and the rows carried; the
// rest is the stream or the piece.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mpx2devrow.h"

using HwBrennor::Mpx2DevRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t chips = 1 + data[0] % 7;
    const uint8_t* stream = data + 4;
    const size_t length = size - 4;
    if (data[0] & 0x80) {
        std::vector<uint16_t> matrix(chips * Mpx2DevRow::kChipPixels);
        std::vector<unsigned char> scratch;
        Mpx2DevRow::decodeStream(stream, length, chips, matrix.data(), matrix.size(), &scratch);
        return 0;
    }
    const size_t rows = 1 + data[1];
    size_t counter = data[2];
    const size_t rowBlock = chips * Mpx2DevRow::kRowBytes;
    std::vector<unsigned char> carry(size_t(data[3] % 8) * rowBlock, 0x5A);
    std::vector<unsigned char> frame(chips * Mpx2DevRow::kChipStream + 100, 0);
    Mpx2DevRow::placeRows(stream, length, chips, rows, frame.data(), frame.size(), &counter, &carry);
    return 0;
}
