/*
 * Turns Medipix3 counter streams into one 32-bit value per pixel, from board-unpacked 12-bit pairs
 * or from raw bit planes. convertMatrixStream picks the layout, works out where each counter image
 * starts, checks sizes and hands the bytes to a decoder; the board-deserialized branch does the
 * same for its own formats. The board decoders overwrite pixels with the low counter and OR the
 * high one in above it, so that order must hold. Counter codes become counts only once every image
 * is in place, over the whole output. A failing step ends the call with its code, and the output
 * may then be partly filled.
 */
#include "brnmatrix.h"

#include "bitplanes.h"
#include "zverrors.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace HwMarlo {

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kHwRow = MAX_CHANNELS * HW_ROW_BLOCK; // 1920

// Bytes one counter image of all channels takes in a raw stream, as the shared deserializer
// reads it (the selection fields read as the register holds them).
uint64_t rawImageBytes(const OMR& omr, unsigned depth, uint32_t channels)
{
    // A selected row block has 1 to 128 rows, and each readout width step halves the columns. A
    // 24-bit counter arrives as two 12-bit images, so it counts 12 planes here. A full 12-bit
    // image of five channels gives 256 * 12 * 32 * 5 = 491,520 bytes.
    const uint64_t rows = omr.rowBlockSelect ? (1u << (omr.rowBlock & 7u)) : 256u;
    const uint64_t columns = 256u >> (omr.readoutWidth & 3u);
    const uint64_t planes = depth == 24 ? 12 : depth;
    return rows * planes * (columns / 8) * channels;
}

// The offset counts from the start of the stream, header included. With two chips per channel,
// chipStep is 2 and firstChip 0 or 1.
struct RawImage {
    uint64_t offset;
    bool low;
    int chipStep;
    int firstChip;
};

// 12-bit pixel pairs of one 384-byte block into a row of 256 values: four values from each
// six bytes, read as one big-endian word (the last six bytes of a block byte by byte, so no
// read goes past the block).
template <bool Low>
inline void unpackRow(const unsigned char* b, unsigned int* row, unsigned shift)
{
    // The low image assigns and so wipes what was there; the high one ORs, so it must come second.
    auto put = [&](unsigned i, unsigned int v) {
        if (Low)
            row[i] = v;
        else
            row[i] |= v << shift;
    };
    unsigned k = 0;
    // Each round loads eight bytes but uses six. The last one starts at byte 372 and loads up to
    // 379; one more would read up to byte 385 of a 384-byte block.
    for (; k < 63; ++k, b += 6, row += 4) {
        uint64_t w;
        std::memcpy(&w, b, 8);
        w = __builtin_bswap64(w);
        put(0, unsigned(w >> 52) & 0xFFF);
        put(1, unsigned(w >> 40) & 0xFFF);
        put(2, unsigned(w >> 28) & 0xFFF);
        put(3, unsigned(w >> 16) & 0xFFF);
    }
    for (unsigned j = 0; j < 2; ++j, b += 3, row += 2) {
        put(0, unsigned(b[0]) << 4 | b[1] >> 4);
        put(1, unsigned(b[1] & 0x0F) << 8 | b[2]);
    }
}

#if defined(__x86_64__)
// Eight values from each twelve bytes: every 128-bit lane takes six bytes, its shuffle puts
// the two bytes of each value into a 32-bit lane, and the even values shift down by four.
// Loads end inside the block up to the last twelve bytes, which go the scalar way.
__attribute__((target("avx2"))) void unpackRowAvx2(const unsigned char* b, unsigned int* row, bool low,
                                                   unsigned shift)
{
    // Shuffles stay within a 128-bit lane, which is why the second half is loaded from b + 6. An
    // even value comes out as b[0] << 8 | b[1] and still needs the shift by four; an odd one, b[1]
    // << 8 | b[2], needs just the mask.
    const __m256i order = _mm256_setr_epi8(1, 0, -1, -1, 2, 1, -1, -1, 4, 3, -1, -1, 5, 4, -1, -1, 1, 0, -1, -1, 2,
                                           1, -1, -1, 4, 3, -1, -1, 5, 4, -1, -1);
    const __m256i evenShift = _mm256_setr_epi32(4, 0, 4, 0, 4, 0, 4, 0);
    const __m256i mask = _mm256_set1_epi32(0xFFF);
    const __m128i up = _mm_cvtsi32_si128(int(shift));
    for (unsigned g = 0; g < 31; ++g, b += 12, row += 8) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 6));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, order), evenShift), mask);
        __m256i* to = reinterpret_cast<__m256i*>(row);
        if (low)
            _mm256_storeu_si256(to, v);
        else
            _mm256_storeu_si256(to, _mm256_or_si256(_mm256_loadu_si256(to), _mm256_sll_epi32(v, up)));
    }
    for (unsigned j = 0; j < 4; ++j, b += 3, row += 2) {
        const unsigned int even = unsigned(b[0]) << 4 | b[1] >> 4;
        const unsigned int odd = unsigned(b[1] & 0x0F) << 8 | b[2];
        if (low) {
            row[0] = even;
            row[1] = odd;
        } else {
            row[0] |= even << shift;
            row[1] |= odd << shift;
        }
    }
}
#endif

inline void unpackRow(const unsigned char* b, unsigned int* row, bool low, unsigned shift)
{
#if defined(__x86_64__)
    // The AVX2 routine may run only on a processor that has it. The first answer is kept, and the
    // second call asks again for each row.
    static const bool vector = bitplanes::avx2();
    if (vector && bitplanes::avx2()) {
        unpackRowAvx2(b, row, low, shift);
        return;
    }
#endif
    if (low)
        unpackRow<true>(b, row, shift);
    else
        unpackRow<false>(b, row, shift);
}

// Two separate counters take two passes, the high one with its own bit width. Depth code 3 is one
// 24-bit value spread over both images, so it gets a single pass with depth 24.
void convertAll(unsigned int* output, size_t pixelCount, const OMR& omr, uint32_t counters, unsigned depth)
{
    if (counters >= 2 && omr.counterDepth != 3) {
        const unsigned high = omr.counterDepth == 0 ? 1 : omr.counterDepth == 1 ? 6 : 12;
        convertCountsMpx3(output, pixelCount, uint8_t(high), false, true);
    }
    convertCountsMpx3(output, pixelCount, uint8_t(depth), true, true);
}

} // namespace

unsigned counterDepthBits(const OMR& omr)
{
    static const unsigned kDepths[4] = {1, 6, 12, 24};
    return omr.counterDepth <= 3 ? kDepths[omr.counterDepth] : 12;
}

int convertMatrixStream(const unsigned char* stream, size_t streamSize, unsigned int* output, size_t pixelCount,
                        uint32_t channels, const OMR& omr, uint64_t readBits, uint32_t counters, bool twoChips,
                        bool tdi, bool convert, bool hwDeser, double* rowTimes)
{
    if (!output)
        return 0;
    if (hwDeser)
        return convertMatrixStreamHwDeser(stream, streamSize, output, pixelCount, twoChips, omr, counters, tdi,
                                          convert, rowTimes);
    if (channels < 1 || channels > MAX_CHANNELS)
        return ZV_ERR_INVALID_ARG;
    if (!stream)
        return ZV_ERR_BUFFER_SMALL;
    const unsigned depth = counterDepthBits(omr);
    const uint64_t a = channels;
    const bool two = counters >= 2;
    int rc = 0;
    // TDI counts only with one chip per channel: with twoChips set, the stream is read as plain
    // images even if tdi is true.
    if (!twoChips && tdi) {
        if (streamSize < kHeader)
            return ZV_ERR_BUFFER_SMALL;
        rc = deserializeMpx3Tdi(stream + kHeader, streamSize - kHeader, output, pixelCount, readBits, counters,
                                channels, omr, rowTimes);
    } else {
        const uint64_t chips = a * (twoChips ? 2 : 1);
        // The shared deserializer is not told the output size, so room for every chip is checked
        // here: five channels with two chips need 655,360 values.
        if (pixelCount < chips * MPX3_CHIP_PIXELS)
            return ZV_ERR_BUFFER_SMALL;
        const uint64_t p = a * (readBits / 8);
        // With readWrite set, single-counter images start 13 bytes earlier. 16 * a is at least 16,
        // so the subtraction cannot wrap; for one channel and one chip the offset goes from 24 to
        // 11.
        const uint64_t crw = omr.readWrite ? 13 : 0;
        RawImage images[4];
        int count = 0;
        if (!twoChips) {
            if (!two) {
                images[count++] = {kHeader + 16 * a - crw, true, 1, 0};
            } else {
                images[count++] = {kHeader + 16 * a, true, 1, 0};
                images[count++] = {kHeader + p + 30 * a, false, 1, 0};
            }
        } else if (!two) {
            images[count++] = {kHeader + 29 * a - crw, true, 2, 0};
            images[count++] = {kHeader + 29 * a - crw + p, true, 2, 1};
        } else {
            // Both chips' low images are listed ahead of the high ones, and decoding follows the
            // list. For one channel with p = 98,304 the offsets are 37, 98,341, 196,672 and
            // 294,976.
            images[count++] = {kHeader + 29 * a, true, 2, 0};
            images[count++] = {kHeader + p + 29 * a, true, 2, 1};
            images[count++] = {kHeader + 2 * p + 56 * a, false, 2, 0};
            images[count++] = {kHeader + 3 * p + 56 * a, false, 2, 1};
        }
        // Every image must lie inside the stream before any is decoded.
        const uint64_t bytes = rawImageBytes(omr, depth, channels);
        for (int i = 0; i < count; ++i)
            if (images[i].offset > streamSize || bytes > streamSize - images[i].offset)
                return ZV_ERR_BUFFER_SMALL;
        for (int i = 0; i < count && rc == 0; ++i)
            rc = deserializeMpx3MultiChannel(stream + images[i].offset, output, omr, images[i].low, int(channels),
                                             images[i].chipStep, images[i].firstChip);
    }
    // Conversion waits for all images, because ORing a high image into values already turned into
    // counts would mix codes and counts.
    if (rc == 0 && convert)
        convertAll(output, pixelCount, omr, counters, depth);
    return rc;
}

int convertMatrixStreamHwDeser(const unsigned char* stream, size_t streamSize, unsigned int* output,
                               size_t pixelCount, bool twoChips, const OMR& omr, uint32_t counters, bool tdi,
                               bool convert, double* rowTimes)
{
    if (!output)
        return 0;
    if (!stream)
        return ZV_ERR_BUFFER_SMALL;
    const unsigned depth = counterDepthBits(omr);
    const bool two = counters >= 2;
    int rc = 0;
    if (tdi) {
        rc = deserializeHwStreamTDI(stream, streamSize, output, pixelCount, depth, !two, rowTimes);
    } else {
        if (streamSize < kHeader)
            return ZV_ERR_BUFFER_SMALL;
        const size_t images = (twoChips ? 2 : 1) * (two ? 2 : 1);
        if (streamSize - kHeader < images * HW_IMAGE_SIZE)
            return ZV_ERR_BUFFER_SMALL;
        rc = deserializeHwStream(stream + kHeader, streamSize - kHeader, output, pixelCount, depth, true, twoChips);
        // Starts one image further on; with two chips deserializeHwStream skips one more, so the
        // stream order is chip 0 low, chip 1 low, chip 0 high, chip 1 high.
        if (rc == 0 && two)
            rc = deserializeHwStream(stream + kHeader + HW_IMAGE_SIZE, streamSize - kHeader - HW_IMAGE_SIZE, output,
                                     pixelCount, depth, false, twoChips);
    }
    if (rc == 0 && convert)
        convertAll(output, pixelCount, omr, counters, depth);
    return rc;
}

int deserializeHwStream(const unsigned char* bytes, size_t size, unsigned int* output, size_t pixelCount,
                        unsigned depth, bool low, bool twoChips)
{
    if (!output)
        return 0;
    const size_t chipsPerChannel = twoChips ? 2 : 1;
    // Channel slots whose chips the output cannot hold whole are left out.
    const size_t slots = std::min<size_t>(MAX_CHANNELS, pixelCount / MPX3_CHIP_PIXELS / chipsPerChannel);
    if (slots == 0)
        return ZV_ERR_BUFFER_SMALL;
    // Where the first and second chips' images start in the given bytes.
    const size_t first = (low || !twoChips) ? 0 : HW_IMAGE_SIZE;
    const size_t second = low ? HW_IMAGE_SIZE : 2 * HW_IMAGE_SIZE;
    const size_t needed = (twoChips ? second : first) + HW_IMAGE_SIZE;
    if (!bytes || size < needed)
        return ZV_ERR_BUFFER_SMALL;
    // Shift 12 joins two halves into one 24-bit value; 16 keeps two counters apart in the lower
    // and upper half-word.
    const unsigned shift = depth == 24 ? 12 : 16;
    for (size_t k = 0; k < chipsPerChannel; ++k) {
        const unsigned char* image = bytes + (k == 0 ? first : second);
        for (size_t i = 0; i < slots; ++i) {
            unsigned int* chip = output + (i * chipsPerChannel + k) * MPX3_CHIP_PIXELS;
            // Channels alternate within each row: row 10 of channel 2 starts at 10 * 1920 + 2 *
            // 384 = 19,968.
            for (size_t r = 0; r < 256; ++r)
                unpackRow(image + r * kHwRow + i * HW_ROW_BLOCK, chip + r * 256, low, shift);
        }
    }
    return 0;
}

int deserializeHwStreamTDI(const unsigned char* block, size_t size, unsigned int* output, size_t pixelCount,
                           unsigned depth, bool singleCounter, double* rowTimes)
{
    if (!output)
        return 0;
    // 1,952 bytes for one counter, 3,872 for two; here the high counter follows the low one inside
    // the same row rather than in an image of its own.
    const size_t rowBytes = 8 + kHwRow * (singleCounter ? 1 : 2) + 24;
    if (!block || size < TDI_ROWS * rowBytes)
        return ZV_ERR_BUFFER_SMALL;
    const size_t slots = std::min<size_t>(MAX_CHANNELS, pixelCount / MPX3_CHIP_PIXELS);
    if (slots == 0)
        return ZV_ERR_BUFFER_SMALL;
    const unsigned shift = depth == 24 ? 12 : 16;
    for (size_t r = 0; r < TDI_ROWS; ++r) {
        const unsigned char* row = block + r * rowBytes;
        // Bytes 2 to 7 are a 48-bit big-endian count, which a double holds exactly; 125,000,000
        // ticks give 1.0 s. With two counters rowTimes is left as it was.
        if (singleCounter && rowTimes) {
            uint64_t ticks = 0;
            for (size_t i = 2; i < 8; ++i)
                ticks = ticks << 8 | row[i];
            rowTimes[r] = double(ticks) * 8e-9;
        }
        for (size_t i = 0; i < slots; ++i) {
            unsigned int* line = output + i * MPX3_CHIP_PIXELS + r * 256;
            unpackRow(row + 8 + i * HW_ROW_BLOCK, line, true, shift);
            if (!singleCounter)
                unpackRow(row + 8 + kHwRow + i * HW_ROW_BLOCK, line, false, shift);
        }
    }
    return 0;
}

uint64_t softwareTdiStride(uint64_t readBits, uint32_t channels, bool secondImage)
{
    // The result is the nearest multiple of 16, not the next higher one. readBits 3072 on one
    // channel gives 413 bytes and stride 416, but with a second image 818 bytes and stride 816, so
    // bounds must be checked by where the images end.
    const uint64_t n = secondImage ? 1 : 0;
    const uint64_t total = (readBits / 8 + 13) * channels * (n + 1) + 8 * n + 16;
    // floor(total / 16 + 0.5), in whole numbers.
    return 16 * ((2 * total + 16) / 32);
}

int deserializeMpx3Tdi(const unsigned char* stream, size_t size, unsigned int* output, size_t pixelCount,
                       uint64_t readBits, uint32_t counters, uint32_t channels, const OMR& omr, double* rowTimes)
{
    if (!output)
        return 0;
    if (channels < 1 || channels > MAX_CHANNELS)
        return ZV_ERR_INVALID_ARG;
    if (pixelCount < uint64_t(channels) * MPX3_CHIP_PIXELS)
        return ZV_ERR_BUFFER_SMALL;
    if (!stream || readBits > (uint64_t(1) << 40))
        return ZV_ERR_BUFFER_SMALL;
    const unsigned depth = counterDepthBits(omr);
    const bool second = counters >= 2 || depth == 24;
    const uint64_t a = channels;
    const uint64_t stride = softwareTdiStride(readBits, channels, second);
    const unsigned planes = second ? 12 : depth;
    const unsigned secondShift = depth == 24 ? 12 : 16;

    unsigned groups = 32;
    int topColumn = 255;
    bool columnsKnown = true;
    const unsigned ps = omr.readoutWidth;
    if (ps > 3) {
        columnsKnown = false;
    } else if (ps != 0 && omr.columnBlockSelect) {
        // The chosen block fixes the highest column, and groups counts bytes of eight columns.
        // Width code 2 with block 5: 5 & 6 = 4, 4 << 5 = 128, o = -64, so eight groups run from
        // column 191 down to 128.
        groups = 16u >> (ps - 1);
        const int block = omr.columnBlock;
        const int o = ps == 1 ? (block & 4) * 32 - 128 : ps == 2 ? ((block & 6) << 5) - 192 : block * 32 - 224;
        topColumn = 255 + o;
    } else if (ps != 0) {
        groups = 32u >> ps;
    }

    const uint64_t imageBytes = uint64_t(planes) * groups * a;
    const uint64_t firstAt = 16 * a;
    const uint64_t secondAt = a * (readBits / 8) + 30 * a + 8;
    const uint64_t rowEnd = std::max(firstAt + imageBytes, second ? secondAt + imageBytes : 0);
    // The last row's images and time stamp, and every row start, lie inside the stream.
    if (uint64_t(TDI_ROWS - 1) * stride + std::max<uint64_t>(rowEnd, 7) > size)
        return ZV_ERR_BUFFER_SMALL;

    for (uint64_t r = 0; r < TDI_ROWS; ++r) {
        const unsigned char* row = stream + r * stride;
        if (rowTimes) {
            uint64_t ticks = 0;
            for (size_t i = 2; i <= 6; ++i)
                ticks = ticks << 8 | row[i];
            rowTimes[r] = double(ticks);
        }
        if (!columnsKnown)
            continue;
        for (int img = 0; img < (second ? 2 : 1); ++img) {
            const unsigned char* image = row + (img == 0 ? firstAt : secondAt);
            const unsigned offset = img == 0 ? 0 : secondShift;
            for (unsigned j = 0; j < planes; ++j) {
                // The highest bit comes first: with 12 planes, plane 0 is bit 11 in the first
                // image and bit 27 in a second one shifted by 16.
                const unsigned bit = planes - 1 - j + offset;
                for (unsigned g = 0; g < groups; ++g) {
                    const int high = topColumn - int(8 * g);
                    for (uint64_t f = 0; f < a; ++f) {
                        // Channels are interleaved byte by byte. A zero byte can be skipped
                        // because bits are only ORed in, which also means that old output values
                        // would show through.
                        const unsigned char byte = image[(uint64_t(j) * groups + g) * a + f];
                        if (!byte)
                            continue;
                        unsigned int* line = output + f * MPX3_CHIP_PIXELS + r * 256;
                        for (int i = 0; i < 8; ++i) {
                            if (!(byte & (1u << i)))
                                continue;
                            // Bit 7 is the highest column of its group: with topColumn 255, group
                            // 0 covers 255 down to 248 and group 31 covers 7 down to 0.
                            const int column = high - 7 + i;
                            if (column < 0 || column > 255)
                                continue;
                            line[column] |= 1u << bit;
                        }
                    }
                }
            }
        }
    }
    return 0;
}

} // namespace HwMarlo
