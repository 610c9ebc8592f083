// Matrix streams of the network readout: raw chip streams built by an encoder of the chips'
// bit planes (cross-checked with the shared serializer), board-deserialized 12-bit images and
// TDI blocks, decoded back to the values put in, with and without counter conversion; and
// streams or outputs too small for their layout.
#include "bitplanes.h"
#include "brnmatrix.h"
#include "mpx3stream.h"
#include "zverrors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace HwMarlo;

namespace {

// 256 rows of 256 pixels. Pixel (row, column) of chip c is at c * kChip + row * 256 + column in
// every output vector here, so row 10, column 255 of chip 0 is index 2815.
constexpr size_t kChip = 65536;

// Pseudo-random source with a fixed seed in each test, so a failing run can be repeated with the
// same data.
struct Lcg {
    uint64_t s;
    uint32_t next()
    {
        // The state wraps modulo 2^64, which is well defined for unsigned types. The low bits of
        // such a generator repeat quickly, so the top 31 bits are handed out and bit 31 of the
        // result is always 0.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

// One chip's full-width image: per row the planes from the highest bit down, 32 bytes each,
// byte j holding columns 255 - 8j (bit 7) down to 248 - 8j (bit 0).
std::vector<uint8_t> encodeChip(const std::vector<uint32_t>& values, unsigned planes, unsigned shift)
{
    // The result is 256 * planes * 32 bytes, 98304 for 12 planes. shift chooses the part of each
    // value that is sent: 0 for the low counter, 12 or 16 for the high one, so one value array can
    // feed two images.
    std::vector<uint8_t> out;
    for (unsigned r = 0; r < 256; ++r)
        for (int p = int(planes) - 1; p >= 0; --p)
            for (unsigned j = 0; j < 32; ++j) {
                uint8_t byte = 0;
                // For j = 0 the bits come from columns 248 to 255, for j = 31 from columns 0 to 7;
                // the unsigned index therefore never drops below the start of the row.
                for (unsigned i = 0; i < 8; ++i)
                    byte |= uint8_t(((values[r * 256 + 248 - 8 * j + i] >> (shift + unsigned(p))) & 1) << i);
                out.push_back(byte);
            }
    return out;
}

// Channel streams interleaved byte by byte.
void interleave(std::vector<uint8_t>& stream, size_t at, const std::vector<std::vector<uint8_t>>& channels)
{
    // Byte k of channel c lands at at + c + k * a: with three channels, byte 2 of channel 1 goes
    // to at + 7. The stream must already be large enough, since nothing here grows it.
    const size_t a = channels.size();
    for (size_t c = 0; c < a; ++c)
        for (size_t k = 0; k < channels[c].size(); ++k)
            stream[at + c + k * a] = channels[c][k];
}

// Each call takes 65536 draws from the shared generator, so adding, dropping or reordering calls
// changes the data of everything drawn afterwards. The mask keeps a value within its counter's
// planes; bits above them would be lost in encoding and fail the comparison.
std::vector<uint32_t> chipValues(Lcg& rng, uint32_t mask)
{
    std::vector<uint32_t> v(kChip);
    for (auto& x : v)
        x = rng.next() & mask;
    return v;
}

} // namespace

// Ties encodeChip to a second, independent encoder. Without this, a mistake made alike in
// encodeChip and in the decoder would pass the round trips below.
TEST(BrnMatrix, EncoderMatchesTheSharedSerializer)
{
    Lcg rng{7};
    const auto values = chipValues(rng, 0xFFF);
    // The vector comparison covers the length too, so the shared size constant has to equal the
    // 98304 bytes that encodeChip produces for 12 planes.
    std::vector<uint8_t> shared(MPX3_STREAM_12BIT_SIZE);
    serializeMpx3(values.data(), values.size(), shared.data(), shared.size(), true, false);
    EXPECT_EQ(encodeChip(values, 12, 0), shared);
}

// Runs 320 combinations of depth, chips per channel, counters, the readWrite bit, channel count
// and conversion. Each one encodes known counts, decodes them, and then repeats the call with a
// stream and an output that are too short.
TEST(BrnMatrix, RawStreamsRoundTrip)
{
    Lcg rng{42};
    for (uint8_t countL : {0, 1, 2, 3})
        for (bool twoChips : {false, true})
            for (uint32_t counters : {1u, 2u})
                for (bool crw : {false, true})
                    for (uint32_t a : {1u, 2u, 3u, 4u, 5u})
                        for (bool convert : {false, true}) {
                            SCOPED_TRACE(testing::Message() << "CountL " << int(countL) << " two chips " << twoChips
                                                            << " counters " << counters << " crw " << crw << " a "
                                                            << a << " convert " << convert);
                            OMR omr;
                            omr.counterDepth = countL;
                            omr.readWrite = crw;
                            const unsigned depth = counterDepthBits(omr);
                            // A 24-bit counter travels as two images of 12 planes, and its upper
                            // half belongs directly above the lower one, at bit 12. At the other
                            // depths the second counter starts at bit 16. Low 0xABC and high 0x123
                            // thus give 0x123ABC or 0x1230ABC.
                            const unsigned planes = depth == 24 ? 12 : depth;
                            const unsigned highShift = depth == 24 ? 12 : 16;
                            const uint32_t mask = (1u << planes) - 1;
                            // Chips are numbered channel by channel: chip = channel * perChannel +
                            // position. With two chips per channel, channel 2 holds chips 4 and 5.
                            const size_t perChannel = twoChips ? 2 : 1;
                            const size_t chips = a * perChannel;
                            // Counts as they should come out.
                            std::vector<uint32_t> expected(chips * kChip);
                            std::vector<std::vector<uint32_t>> low(chips), high(chips);
                            for (size_t c = 0; c < chips; ++c) {
                                low[c] = chipValues(rng, mask);
                                // With one counter the high part is zero, so the same expression
                                // for expected serves both cases.
                                high[c] = counters == 2 ? chipValues(rng, mask) : std::vector<uint32_t>(kChip, 0);
                                for (size_t i = 0; i < kChip; ++i)
                                    expected[c * kChip + i] = low[c][i] | high[c][i] << highShift;
                            }
                            // The chips send codes.
                            std::vector<uint32_t> codes = expected;
                            // Turns the counts into the codes that the decoder has to translate
                            // back. A separate second counter needs a call of its own at its own
                            // depth, while the two halves of a 24-bit counter form a single code
                            // and are handled by the one call below.
                            if (convert) {
                                if (counters == 2 && countL != 3)
                                    convertCountsMpx3(codes.data(), codes.size(), uint8_t(countL == 0 ? 1 : countL == 1 ? 6 : 12),
                                                      false, false);
                                convertCountsMpx3(codes.data(), codes.size(), uint8_t(depth), true, false);
                            }
                            // Cuts one chip out of codes and encodes the planes of the requested
                            // counter. It reads codes by reference, so it may be called only after
                            // the conversion above.
                            auto chipImage = [&](size_t chip, bool lowCounter) {
                                std::vector<uint32_t> v(codes.begin() + long(chip * kChip),
                                                        codes.begin() + long((chip + 1) * kChip));
                                return encodeChip(v, planes, lowCounter ? 0 : highShift);
                            };
                            // Length of one chip image in bits, with 280 extra bits per channel
                            // and 128 more for a second chip. 12 planes and one chip give 786432 +
                            // 280 = 786712 bits, or 98339 bytes, 35 more than the pixel data. The
                            // sum is a multiple of 8 at each depth used, so the division below
                            // loses nothing.
                            const uint64_t bits = uint64_t(256) * 256 * planes + (twoChips ? 128 : 0) + 280;
                            const uint64_t p = a * (bits / 8);
                            // With readWrite set, the images of a single counter start 13 bytes
                            // earlier, whatever the number of channels. The two-counter layouts
                            // below don't use this value.
                            const uint64_t cr = crw ? 13 : 0;
                            struct Img {
                                uint64_t at;
                                bool lowCounter;
                                size_t firstChip;
                            };
                            // Start of each image, in ascending order, because the stream's size
                            // is taken from the last entry. Example with one channel, 12 planes,
                            // one chip and two counters: the first image covers bytes 24 to 98327
                            // and the second starts at 8 + 98339 + 30 = 98377.
                            std::vector<Img> images;
                            if (!twoChips && counters == 1)
                                images = {{8 + 16 * a - cr, true, 0}};
                            else if (!twoChips)
                                images = {{8 + 16 * a, true, 0}, {8 + p + 30 * a, false, 0}};
                            else if (counters == 1)
                                images = {{8 + 29 * a - cr, true, 0}, {8 + 29 * a - cr + p, true, 1}};
                            else
                                images = {{8 + 29 * a, true, 0},
                                          {8 + p + 29 * a, true, 1},
                                          {8 + 2 * p + 56 * a, false, 0},
                                          {8 + 3 * p + 56 * a, false, 1}};
                            const size_t imageBytes = size_t(256) * planes * 32 * a;
                            // The stream ends exactly with the last image's last byte, so that
                            // taking away a single byte below already cuts into pixel data.
                            std::vector<uint8_t> stream(size_t(images.back().at) + imageBytes, 0);
                            for (const Img& img : images) {
                                std::vector<std::vector<uint8_t>> ch;
                                for (size_t c = 0; c < a; ++c)
                                    ch.push_back(chipImage(c * perChannel + img.firstChip, img.lowCounter));
                                interleave(stream, size_t(img.at), ch);
                            }
                            std::vector<uint32_t> out(chips * kChip, 0);
                            ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), a,
                                                          omr, bits, counters, twoChips, false, convert, false,
                                                          nullptr),
                                      0);
                            // Compares every pixel of every chip, so a value written to the wrong
                            // chip or into the wrong counter's bits shows up as well.
                            ASSERT_EQ(out, expected);
                            // One byte short of the last image, or one chip short of output: refused untouched.
                            std::vector<uint32_t> small(out.size() - kChip + 1, 0x5A5A5A5Au);
                            EXPECT_EQ(convertMatrixStream(stream.data(), stream.size() - 1, out.data(), out.size(), a,
                                                          omr, bits, counters, twoChips, false, convert, false,
                                                          nullptr),
                                      ZV_ERR_BUFFER_SMALL);
                            EXPECT_EQ(convertMatrixStream(stream.data(), stream.size(), small.data(), small.size(), a,
                                                          omr, bits, counters, twoChips, false, convert, false,
                                                          nullptr),
                                      ZV_ERR_BUFFER_SMALL);
                            // The fill pattern must survive in the first cell: the size has to be
                            // checked before decoding starts, not when the output runs out.
                            EXPECT_EQ(small[0], 0x5A5A5A5Au);
                        }
}

namespace {

// A board-deserialized image: 256 rows x 5 channels x 384 bytes; chips[i] fills channel i.
void putHwImage(std::vector<uint8_t>& stream, size_t at, const std::vector<std::vector<uint32_t>>& chips)
{
    // Fewer than five chips may be passed; the bytes of the remaining channels stay as they were.
    for (size_t i = 0; i < chips.size(); ++i)
        for (size_t r = 0; r < 256; ++r) {
            uint8_t* b = &stream[at + r * 1920 + i * 384];
            for (size_t k = 0; k < 128; ++k) {
                // Two 12-bit pixels share three bytes: 0xABC and 0xDEF become AB CD EF. Values
                // must not exceed 0xFFF, or the upper bits of the odd pixel would spill into the
                // low digit of the even one.
                const uint32_t e = chips[i][r * 256 + 2 * k], o = chips[i][r * 256 + 2 * k + 1];
                b[3 * k] = uint8_t(e >> 4);
                b[3 * k + 1] = uint8_t((e & 0xF) << 4 | o >> 8);
                b[3 * k + 2] = uint8_t(o);
            }
        }
}

} // namespace

// Uses three hand-written bytes instead of putHwImage, so the packing is checked without relying
// on the helper.
TEST(BrnMatrix, BoardDeserializedPixelPairs)
{
    std::vector<uint8_t> stream(8 + HW_IMAGE_SIZE, 0);
    // Images start 8 bytes into the stream. Another 384 bytes on is channel 1 in row 0, so the
    // pair must appear as the first two pixels of the second chip.
    stream[8 + 384] = 0xAB;
    stream[8 + 385] = 0xCD;
    stream[8 + 386] = 0xEF;
    OMR omr;
    std::vector<uint32_t> out(5 * kChip, 0);
    ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), 5, omr, 0, 1, false, false,
                                  false, true, nullptr),
              0);
    EXPECT_EQ(out[kChip + 0], 0xABCu);
    EXPECT_EQ(out[kChip + 1], 0xDEFu);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[kChip + 2], 0u);

    // An output of two chips takes channels 0 and 1 only; none at all is refused.
    std::vector<uint32_t> two(2 * kChip, 0);
    ASSERT_EQ(convertMatrixStreamHwDeser(stream.data(), stream.size(), two.data(), two.size(), false, omr, 1, false,
                                         false, nullptr),
              0);
    EXPECT_EQ(two[kChip], 0xABCu);
    // One value less than a whole chip leaves room for no channel at all, which is an error, while
    // two chips' room above was accepted.
    std::vector<uint32_t> none(kChip - 1, 0);
    EXPECT_EQ(convertMatrixStreamHwDeser(stream.data(), stream.size(), none.data(), none.size(), false, omr, 1,
                                         false, false, nullptr),
              ZV_ERR_BUFFER_SMALL);
    // The output is large enough here; the image lacks its last byte.
    EXPECT_EQ(convertMatrixStreamHwDeser(stream.data(), stream.size() - 1, out.data(), out.size(), false, omr, 1,
                                         false, false, nullptr),
              ZV_ERR_BUFFER_SMALL);
    // Through convertMatrixStream, a null output of length 0 is accepted and returns 0, unlike the
    // short but non-empty output in the direct call above.
    EXPECT_EQ(convertMatrixStream(stream.data(), stream.size(), nullptr, 0, 5, omr, 0, 1, false, false, false, true,
                                  nullptr),
              0);
}

// Checks which image feeds which chip and which bits, for one or two chips per channel and one or
// two counters, and that converting while decoding equals decoding first and converting
// afterwards.
TEST(BrnMatrix, BoardDeserializedCountersAndChips)
{
    Lcg rng{9};
    for (uint8_t countL : {2, 3})
        for (bool twoChips : {false, true})
            for (uint32_t counters : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << "CountL " << int(countL) << " two chips " << twoChips
                                                << " counters " << counters);
                OMR omr;
                omr.counterDepth = countL;
                const size_t perChannel = twoChips ? 2 : 1;
                const size_t chips = 5 * perChannel;
                std::vector<std::vector<uint32_t>> low(chips), high(chips);
                for (size_t c = 0; c < chips; ++c) {
                    low[c] = chipValues(rng, 0xFFF);
                    // Drawn even when one counter is sent, so the data doesn't depend on the
                    // number of counters in the case.
                    high[c] = chipValues(rng, 0xFFF);
                }
                // Image order: low of the first chips, low of the second, high of the first, high of the second.
                std::vector<std::vector<std::vector<uint32_t>>> order;
                // Image n is counter * perChannel + k. With two chips per channel, image 0 holds
                // chips 0, 2, 4, 6, 8 and image 1 holds chips 1, 3, 5, 7, 9.
                for (int counter = 0; counter < int(counters); ++counter)
                    for (size_t k = 0; k < perChannel; ++k) {
                        std::vector<std::vector<uint32_t>> slot;
                        for (size_t i = 0; i < 5; ++i)
                            slot.push_back(counter == 0 ? low[i * perChannel + k] : high[i * perChannel + k]);
                        order.push_back(slot);
                    }
                std::vector<uint8_t> stream(8 + order.size() * HW_IMAGE_SIZE, 0);
                for (size_t n = 0; n < order.size(); ++n)
                    putHwImage(stream, 8 + n * HW_IMAGE_SIZE, order[n]);
                // With one counter the cells start as all ones, so the check below also proves
                // that decoding replaces the whole cell; a leftover upper bit would fail it. With
                // two counters the output starts from zero.
                std::vector<uint32_t> out(chips * kChip, 0xFFFFFFFFu);
                if (counters == 2)
                    std::fill(out.begin(), out.end(), 0);
                ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), 5, omr, 0,
                                              counters, twoChips, false, false, true, nullptr),
                          0);
                const unsigned shift = countL == 3 ? 12 : 16;
                // The step of 97 is odd, so the samples move through all columns instead of
                // hitting the same few in each row.
                for (size_t c = 0; c < chips; ++c)
                    for (size_t i = 0; i < kChip; i += 97)
                        ASSERT_EQ(out[c * kChip + i], low[c][i] | (counters == 2 ? high[c][i] << shift : 0))
                            << c << " " << i;
                // Channel 2's second chip is chip 5, from the image 491,520 bytes after the first.
                if (twoChips) {
                    EXPECT_EQ(out[5 * kChip + 3] & 0xFFF, low[5][3]);
                }
                // With conversion the low counter codes become counts.
                std::vector<uint32_t> converted(chips * kChip, 0);
                ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), converted.data(), converted.size(), 5,
                                              omr, 0, counters, twoChips, false, true, true, nullptr),
                          0);
                // The expected counts come from the unconverted output, converted in separate
                // calls. At countL 3 the two halves are one 24-bit code, so no call for a second
                // counter is made.
                std::vector<uint32_t> reference = out;
                if (counters == 2 && countL != 3)
                    convertCountsMpx3(reference.data(), reference.size(), 12, false, true);
                convertCountsMpx3(reference.data(), reference.size(), countL == 3 ? 24 : 12, true, true);
                EXPECT_EQ(converted, reference);
            }
}

// In these blocks every row carries its own 8 leading bytes, and there is no 8-byte lead before
// the first row as in the image streams.
TEST(BrnMatrix, BoardDeserializedTdiBlocksAndRowTimes)
{
    Lcg rng{5};
    for (bool single : {true, false}) {
        // 8 leading bytes, 1920 bytes of pixels per counter, and 24 bytes after them: 8 + 1920 +
        // 24 = 1952, or 8 + 3840 + 24 = 3872.
        const size_t rowBytes = single ? 1952 : 3872;
        std::vector<uint8_t> block(256 * rowBytes, 0);
        std::vector<std::vector<uint32_t>> low(5), high(5);
        for (size_t i = 0; i < 5; ++i) {
            low[i] = chipValues(rng, 0xFFF);
            high[i] = chipValues(rng, 0xFFF);
        }
        for (size_t r = 0; r < 256; ++r) {
            uint8_t* row = &block[r * rowBytes];
            // The row time is a 48-bit number in bytes 2 to 7, highest byte first: 1000000 is
            // stored as 00 00 00 0F 42 40. 125 ticks of 8 ns put the rows 1 microsecond apart.
            const uint64_t ticks = 1000000 + 125 * r;
            for (int i = 0; i < 6; ++i)
                row[2 + i] = uint8_t(ticks >> (8 * (5 - i)));
            for (size_t i = 0; i < 5; ++i)
                for (size_t k = 0; k < 128; ++k)
                    for (int counter = 0; counter < (single ? 1 : 2); ++counter) {
                        const auto& v = counter == 0 ? low[i] : high[i];
                        // The second counter's pixels for a row follow directly after the first
                        // counter's 1920 bytes, within the same row and not in an image of their
                        // own.
                        uint8_t* b = row + 8 + counter * 1920 + i * 384 + 3 * k;
                        const uint32_t e = v[r * 256 + 2 * k], o = v[r * 256 + 2 * k + 1];
                        b[0] = uint8_t(e >> 4);
                        b[1] = uint8_t((e & 0xF) << 4 | o >> 8);
                        b[2] = uint8_t(o);
                    }
        }
        OMR omr;
        std::vector<uint32_t> out(5 * kChip, 0);
        // No real row time is negative, so -1 shows whether an entry was written.
        std::vector<double> times(256, -1.0);
        ASSERT_EQ(convertMatrixStream(block.data(), block.size(), out.data(), out.size(), 5, omr, 0, single ? 1 : 2,
                                      false, true, false, true, times.data()),
                  0);
        for (size_t i = 0; i < 5; ++i)
            for (size_t p = 0; p < kChip; p += 101)
                ASSERT_EQ(out[i * kChip + p], low[i][p] | (single ? 0 : high[i][p] << 16));
        if (single) {
            // Times come out in seconds: 1000000 ticks are 0.008 s, and row 255 with 1031875 ticks
            // is 0.008255 s.
            EXPECT_DOUBLE_EQ(times[0], 1000000 * 8e-9);
            EXPECT_DOUBLE_EQ(times[255], (1000000 + 125 * 255) * 8e-9);
        } else {
            EXPECT_EQ(times[0], -1.0); // two counters carry no row time
        }
        // The last row must be present in full, although the missing byte lies behind its pixels.
        EXPECT_EQ(convertMatrixStream(block.data(), block.size() - 1, out.data(), out.size(), 5, omr, 0,
                                      single ? 1 : 2, false, true, false, true, times.data()),
                  ZV_ERR_BUFFER_SMALL);
    }
}

TEST(BrnMatrix, SoftwareTdiStrideAndBitPlanes)
{
    // The stride is a multiple of 16 bytes. In the second line the integer division drops the
    // remainder: 826 / 16 gives 51, so the stride is 816.
    EXPECT_EQ(softwareTdiStride(3072, 1, false), 416u);
    EXPECT_EQ(softwareTdiStride(3072, 1, true), 16u * ((397 * 2 + 8 + 16 + 8) / 16));

    Lcg rng{11};
    const uint32_t a = 2;
    const uint64_t bits = 3072;
    const uint64_t stride = softwareTdiStride(bits, a, false);
    std::vector<uint8_t> stream(8 + 256 * stride, 0);
    std::vector<std::vector<uint32_t>> chips(a);
    for (auto& c : chips)
        c = chipValues(rng, 0xFFF);
    for (size_t r = 0; r < 256; ++r) {
        uint8_t* row = &stream[8 + r * stride];
        // Here the time takes five bytes, 2 to 6, highest first. Adding the row number carries out
        // of the lowest byte at row 251 (0x05 + 0xFB), so a wrong byte order can't pass at row
        // 255.
        const uint64_t ticks = 0x0102030405ull + r;
        for (int i = 0; i < 5; ++i)
            row[2 + i] = uint8_t(ticks >> (8 * (4 - i)));
        for (int plane = 11; plane >= 0; --plane)
            for (unsigned g = 0; g < 32; ++g)
                for (uint32_t f = 0; f < a; ++f) {
                    uint8_t byte = 0;
                    for (int i = 0; i < 8; ++i)
                        byte |= uint8_t(((chips[f][r * 256 + 255 - 8 * g - 7 + unsigned(i)] >> plane) & 1) << i);
                    // Planes run from 11 down, then come the column groups, then the channels.
                    // With two channels, plane 10, group 3, channel 1 is at 32 + (32 + 3) * 2 + 1
                    // = 103.
                    row[16 * a + ((11 - unsigned(plane)) * 32 + g) * a + f] = byte;
                }
    }
    OMR omr;
    std::vector<uint32_t> out(a * kChip, 0);
    std::vector<double> times(256, 0);
    ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), a, omr, bits, 1, false, true,
                                  false, false, times.data()),
              0);
    for (uint32_t f = 0; f < a; ++f)
        ASSERT_EQ(std::vector<uint32_t>(out.begin() + long(f * kChip), out.begin() + long((f + 1) * kChip)),
                  chips[f]);
    // These are plain tick numbers, not seconds as in the board-deserialized blocks. A double
    // holds a 40-bit integer exactly, so equality is the right check.
    EXPECT_EQ(times[0], double(0x0102030405ull));
    EXPECT_EQ(times[255], double(0x0102030405ull + 255));
    // The last row's image ends before the stride does: one byte less than that is refused.
    const size_t lastByte = 8 + 255 * stride + 16 * a + 12 * 32 * a;
    EXPECT_EQ(convertMatrixStream(stream.data(), lastByte, out.data(), out.size(), a, omr, bits, 1, false, true,
                                  false, false, times.data()),
              0);
    EXPECT_EQ(convertMatrixStream(stream.data(), lastByte - 1, out.data(), out.size(), a, omr, bits, 1, false, true,
                                  false, false, times.data()),
              ZV_ERR_BUFFER_SMALL);
    // Two channels need room for two chips. Here a short output is refused, whereas the
    // board-deserialized path fills the chips that fit.
    std::vector<uint32_t> oneChip(kChip, 0);
    EXPECT_EQ(convertMatrixStream(stream.data(), stream.size(), oneChip.data(), oneChip.size(), a, omr, bits, 1,
                                  false, true, false, false, times.data()),
              ZV_ERR_BUFFER_SMALL);
}

// Sets two bits in the first byte of row 0 and looks at which columns they reach when a part of
// the chip's width is read out.
TEST(BrnMatrix, SoftwareTdiColumnSelection)
{
    struct Case {
        uint8_t ps, block;
        int highColumn; // column of bit 7 of the first byte, -1: nothing decoded
    };
    // The values follow 32 * block + (256 >> ps) - 1. Width 2 with block 6 gives 192 + 64 - 1 =
    // 255, and width 3 with block 0 gives 31. Width 3 with block 9 would end at 319, beyond the
    // row, so no pixel is expected.
    const Case cases[] = {
        {0, 0, 255}, {1, 4, 255}, {1, 0, 127}, {2, 6, 255}, {2, 2, 127}, {3, 7, 255}, {3, 0, 31},
        {3, 9, -1},  {4, 0, -1},
    };
    for (const Case& c : cases) {
        OMR omr;
        omr.readoutWidth = c.ps;
        omr.columnBlockSelect = 1;
        omr.columnBlock = c.block;
        const uint64_t bits = 3072;
        const uint64_t stride = softwareTdiStride(bits, 1, false);
        std::vector<uint8_t> stream(8 + 256 * stride, 0);
        // Plane 11 (the first), group 0: bit 7 is the group's highest column, bit 0 its lowest.
        stream[8 + 16] = 0x81;
        std::vector<uint32_t> out(kChip, 0);
        // A selection that matches no columns still returns 0; it shows as an untouched output,
        // not as an error.
        ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), 1, omr, bits, 1, false,
                                      true, false, false, nullptr),
                  0)
            << int(c.ps) << " " << int(c.block);
        std::vector<int> set;
        for (int col = 0; col < 256; ++col)
            if (out[size_t(col)])
                set.push_back(col);
        if (c.highColumn < 0) {
            EXPECT_TRUE(set.empty()) << int(c.ps) << " " << int(c.block);
        } else {
            // Both ends of the group are checked, so a reversed bit order combined with a wrong
            // offset is noticed too.
            EXPECT_EQ(set, (std::vector<int>{c.highColumn - 7, c.highColumn})) << int(c.ps) << " " << int(c.block);
            EXPECT_EQ(out[size_t(c.highColumn)], 1u << 11);
        }
    }
}

// Invalid channel counts give ZV_ERR_INVALID_ARG; streams too short for their layout, empty and
// null ones included, give ZV_ERR_BUFFER_SMALL.
TEST(BrnMatrix, BadShapesAreRefused)
{
    OMR omr;
    std::vector<uint8_t> stream(16, 0);
    std::vector<uint32_t> out(kChip, 0);
    for (uint32_t a : {0u, 6u})
        EXPECT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), a, omr, 786712, 1, false,
                                      false, false, false, nullptr),
                  ZV_ERR_INVALID_ARG);
    EXPECT_EQ(convertMatrixStream(stream.data(), 0, out.data(), out.size(), 1, omr, 786712, 1, false, false, false,
                                  false, nullptr),
              ZV_ERR_BUFFER_SMALL);
    EXPECT_EQ(convertMatrixStream(nullptr, 0, out.data(), out.size(), 1, omr, 786712, 1, false, false, false, true,
                                  nullptr),
              ZV_ERR_BUFFER_SMALL);
    omr.counterDepth = 9; // taken as 12 bits
    // One byte more than the 98304 of a 12-plane image, yet too short: the image starts at byte
    // 24, so 98328 bytes are needed.
    std::vector<uint8_t> odd(98305, 0);
    EXPECT_EQ(convertMatrixStream(odd.data(), odd.size(), out.data(), out.size(), 1, omr, 786712, 1, false, false,
                                  false, false, nullptr),
              ZV_ERR_BUFFER_SMALL);
    // The largest 64-bit bit count must end in a refusal as well, and not in a size that has
    // wrapped round to something small enough to fit.
    EXPECT_EQ(convertMatrixStream(odd.data(), odd.size(), out.data(), out.size(), 1, omr, ~0ull, 1, false, true,
                                  false, false, nullptr),
              ZV_ERR_BUFFER_SMALL);
}

// One bit in each image at opposite ends of row 10 shows that the two images are found separately
// and go to different bits of the pixels.
TEST(BrnMatrix, SoftwareTdiSecondImage)
{
    // Two counters (or a 24-bit counter): the second image at P + 30a + 8 goes 16 (12) bits up.
    for (uint8_t countL : {2, 3}) {
        OMR omr;
        omr.counterDepth = countL;
        const uint32_t a = 1;
        const uint64_t bits = 3072;
        const uint64_t stride = softwareTdiStride(bits, a, true);
        std::vector<uint8_t> stream(8 + 256 * stride, 0);
        // Counted from the start of row 10, the second image is at 384 + 30 + 8 = 422. The first
        // covers 16 to 399, and the second ends at 806, within the 816-byte stride.
        const size_t second = 8 + 10 * stride + a * (bits / 8) + 30 * a + 8;
        stream[8 + 10 * stride + 16] = 0x80;   // first image, plane 11: row 10, column 255
        stream[second + 11 * 32 + 31] = 0x01;  // second image, plane 0, group 31: column 0
        std::vector<uint32_t> out(kChip, 0);
        // countL 3 is passed with one counter and still has a second image, the upper half of the
        // 24-bit value.
        ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), out.data(), out.size(), a, omr, bits,
                                      countL == 3 ? 1 : 2, false, true, false, false, nullptr),
                  0);
        EXPECT_EQ(out[10 * 256 + 255], 1u << 11);
        EXPECT_EQ(out[10 * 256 + 0], 1u << (countL == 3 ? 12 : 16));
    }
}

// Any three bytes are a valid pair of 12-bit pixels, so random bytes can be used directly as
// images.
TEST(BrnMatrix, BoardDeserializedVectorAndPortableAgree)
{
    // Random bytes in every image of a two-chip, two-counter frame, decoded both ways.
    Lcg rng{3};
    std::vector<uint8_t> stream(8 + 4 * HW_IMAGE_SIZE);
    for (auto& b : stream)
        b = uint8_t(rng.next());
    for (uint8_t countL : {2, 3}) {
        OMR omr;
        omr.counterDepth = countL;
        std::vector<uint32_t> vector(10 * kChip, 0), portable(10 * kChip, 0);
        ASSERT_EQ(convertMatrixStream(stream.data(), stream.size(), vector.data(), vector.size(), 5, omr, 0, 2, true,
                                      false, false, true, nullptr),
                  0);
        // The switch stays on until it is reset, so it is turned off before the result is checked:
        // a failing ASSERT_EQ leaves the test at once and would keep later tests on the portable
        // code.
        bitplanes::forcePortable(true);
        const int rc = convertMatrixStream(stream.data(), stream.size(), portable.data(), portable.size(), 5, omr, 0,
                                           2, true, false, false, true, nullptr);
        bitplanes::forcePortable(false);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(vector, portable) << int(countL);
        // Spot values by the layout: chip 3 (channel 1's second chip), row 7, pixels 254 and 255.
        const uint8_t* low = &stream[8 + HW_IMAGE_SIZE + 7 * 1920 + 1 * 384 + 381];
        EXPECT_EQ(portable[3 * kChip + 7 * 256 + 254] & 0xFFF, unsigned(low[0]) << 4 | low[1] >> 4);
        EXPECT_EQ(portable[3 * kChip + 7 * 256 + 255] & 0xFFF, unsigned(low[1] & 0xF) << 8 | low[2]);
    }
}
