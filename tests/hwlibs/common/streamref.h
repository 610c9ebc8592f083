// Bit-by-bit readings of the Timepix2 and Medipix3 stream layouts, written straight from the
// layouts and independent of the decoders under test: the tests compare against them and the
// benchmarks measure against them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamref {

// Stream of width w: bit j of pixel (r, c) is bit (c & 7) of byte r*32w + (w-1-j)*32 + 31 - c/8.
inline void tpx2Decode(const uint8_t* stream, uint16_t* values, size_t width)
{
    for (size_t r = 0; r < 256; ++r)
        for (size_t c = 0; c < 256; ++c) {
            unsigned v = 0;
            for (size_t j = 0; j < width; ++j) {
                const size_t byte = r * 32 * width + (width - 1 - j) * 32 + (31 - (c >> 3));
                v |= unsigned((stream[byte] >> (c & 7)) & 1u) << j;
            }
            values[r * 256 + c] = static_cast<uint16_t>(v);
        }
}

inline void tpx2Encode(const uint16_t* values, uint8_t* stream, size_t width)
{
    for (size_t r = 0; r < 256; ++r)
        for (size_t c = 0; c < 256; ++c)
            for (size_t j = 0; j < width; ++j)
                if ((values[r * 256 + c] >> j) & 1u)
                    stream[r * 32 * width + (width - 1 - j) * 32 + (31 - (c >> 3))] |= uint8_t(1u << (c & 7));
}

// Medipix3: for each channel, row, plane from the highest bit, byte of the plane: each set bit
// i of the byte ORs the plane's mask into pixel top - 8j - 7 + i (top = highest column of the
// selection), channels byte-interleaved.
inline void mpx3Decode(const uint8_t* stream, uint32_t* matrix, unsigned depth, unsigned rows, unsigned columns,
                       int topColumn, bool lowCounter, int channels, int stride, int offset)
{
    const unsigned planes = depth == 24 ? 12 : depth;
    size_t p = 0;
    for (int c = 0; c < channels; ++c) {
        p = size_t(c);
        for (unsigned r = 0; r < rows; ++r)
            for (int k = int(planes) - 1; k >= 0; --k) {
                const uint32_t mask = lowCounter ? (1u << k) : (1u << ((depth == 24 ? 12 : 16) + k));
                for (unsigned j = 0; j < columns / 8; ++j) {
                    const uint8_t b = stream[p];
                    p += size_t(channels);
                    // Branch-free: the bits of a stream are as good as random.
                    for (unsigned i = 0; i < 8; ++i)
                        matrix[size_t(c * stride + offset) * 65536 + r * 256 + size_t(topColumn - 8 * int(j) - 7 + int(i))] |=
                            mask & (0u - ((b >> i) & 1u));
                }
            }
    }
}

} // namespace streamref
