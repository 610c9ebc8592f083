// Readout streams come from hardware and from stored compressed-stream files: any length and
// any bytes must decode without reading or writing past the buffers given. The same bytes are
// taken as a matrix chain in both forms, as a Timepix DAC stream and as a read-back DAC stream
// with chip IDs; every decoding is checked against an independent path.
#include "mpx2dacindex.h"
#include "mpx2stream.h"
#include "zverrors.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void matrixChain(const uint8_t* data, size_t size, bool serial)
{
    const size_t chips = size / MPX2_READ_CHIP_SIZE;
    if (chips == 0) {
        uint16_t untouched = 0x7777;
        check(deserializeMpx2(data, size, &untouched, 1, serial) == ZV_ERR_BUFFER_SMALL && untouched == 0x7777);
        return;
    }
    // Sized exactly, so that a write past the end shows up under the sanitizer.
    std::vector<uint16_t> matrix(chips * MPX2_CHIP_PIXELS);
    check(deserializeMpx2(data, size, matrix.data(), matrix.size(), serial) == ZV_OK);
    check(deserializeMpx2(data, size, matrix.data(), matrix.size() - 1, serial) == ZV_ERR_BUFFER_SMALL);

    // Every stream bit belongs to exactly one pixel bit, so re-encoding restores each chip's bytes.
    const uint8_t* blocks = serial ? data + chips : data;
    std::vector<unsigned char> again(MPX2_CHIP_BLOCK_SIZE);
    std::vector<uint16_t> slow(MPX2_CHIP_PIXELS);
    for (size_t c = 0; c < chips; ++c) {
        const uint16_t* chip = matrix.data() + c * MPX2_CHIP_PIXELS;
        const uint8_t* block = blocks + c * MPX2_CHIP_BLOCK_SIZE;
        if (serial) {
            deserializeSingleMpx2(block, slow.data());
            check(std::memcmp(slow.data(), chip, MPX2_CHIP_PIXELS * sizeof(uint16_t)) == 0);
            serializeSingleMpx2(chip, again.data());
        } else {
            serializeSingleMpx2Parallel(chip, again.data());
        }
        check(std::memcmp(again.data(), block, MPX2_CHIP_STREAM_SIZE) == 0);
    }

    // Codes become counts and go back to the same code; codes off the sequence become 11,811.
    std::vector<uint16_t> counts(matrix.begin(), matrix.begin() + MPX2_CHIP_PIXELS);
    check(convertCountsMpx2(counts.data(), counts.size(), true) == 0);
    std::vector<uint16_t> codes = counts;
    check(convertCountsMpx2(codes.data(), codes.size(), false) == 0);
    for (size_t i = 0; i < counts.size(); ++i) {
        check(matrix[i] <= 0x3FFF);
        check(counts[i] <= MPX2_INVALID_COUNT);
        if (counts[i] != MPX2_INVALID_COUNT)
            check(codes[i] == matrix[i]);
    }
}

void timepixDacs(const uint8_t* data, size_t size)
{
    if (size < 33)
        return;
    const int chips = int((size - 1) / 32);
    const int selected = data[0] % chips;
    std::vector<uint16_t> dacs(size_t(chips) * ZV_TPX_DAC_COUNT);
    int code = -1, type = -1;
    unsigned word = 0;
    check(streamTPXToDacs(data, chips, selected, code, type, word, dacs.data()) == ZV_OK);
    for (size_t i = 0; i < dacs.size(); ++i) {
        const int d = int(i % ZV_TPX_DAC_COUNT);
        const unsigned max = d == ZV_TPX_THLFINE ? 1023 : d == ZV_TPX_THLCOARSE ? 15 : 255;
        check(dacs[i] <= max);
    }
    check(code >= 0 && code <= 15);

    // What was read encodes to a stream that reads back the same.
    std::vector<unsigned char> stream(1 + size_t(chips) * 32);
    check(dacsToStreamTPX(dacs.data(), stream.data(), chips, selected, code, type, word) == ZV_OK);
    std::vector<uint16_t> back(dacs.size());
    int code2 = -1, type2 = type;
    unsigned word2 = 0;
    check(streamTPXToDacs(stream.data(), chips, selected, code2, type2, word2, back.data()) == ZV_OK);
    check(back == dacs);
    check(code2 == code && word2 == word);
}

void chipIds(const uint8_t* data, size_t size)
{
    // Stay below a few thousand chips: the point is the bounds, not the length.
    const unsigned chips = unsigned(size / 33 > 4000 ? 4000 : size / 33);
    std::vector<char> text(size_t(chips) * 9 + 1, '#');
    bool valid = true;
    check(getChipIDsFromDACStreamMpx2(data, chips, text.data(), &valid) == ZV_OK);
    check(std::strlen(text.data()) == size_t(chips) * 9);
    std::vector<std::string> ids;
    check(getChipIDsFromDACStreamMpx2(data, chips, &valid, ids) == ZV_OK);
    check(ids.size() == chips);
    for (unsigned c = 0; c < chips; ++c)
        check(ids[c].size() == 9 && std::memcmp(ids[c].data(), text.data() + 9 * c, 9) == 0);
}

void bits(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    std::vector<unsigned char> copy(data + 1, data + size);
    shiftBits(copy.data(), unsigned(copy.size()), int(int8_t(data[0])));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's length (never a null pointer, even for no bytes), so any
    // read past the end is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(buf.get(), data, size);
    matrixChain(buf.get(), size, true);
    matrixChain(buf.get(), size, false);
    timepixDacs(buf.get(), size);
    chipIds(buf.get(), size);
    bits(buf.get(), size);
    return 0;
}
