/*
 * Handles records of two bytes, low byte first, on top of the base template: the default pattern,
 * the high-threshold access by chip, and text files that carry whole 16-bit words. Such a file
 * passes through a word array and a byte array in image order, and setBits or getBits does the
 * mapping to chip order. Any other bit kind or file form goes to the base class.
 */
#include "pixcfg/mpx3pixcfg.h"

#include <cstring>

#include "fileutils.h"
#include "typedvalues.h"
#include "zverrors.h"

namespace zv {

namespace {
// Counting, test pulse off, bit 2 clear, THL 15 and THH 15; the test leaves bit 2 and bits
// 13-15 out.
constexpr uint16_t kMpx3Default = 0x0F7B;
constexpr uint16_t kMpx3DefaultBits = 0x1FFB;
} // namespace

Mpx3PixCfg::Mpx3PixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                       const MultiChipLayout* layout)
    : ThhPixCfgChip(std::move(chipIds), width, height, layout)
{
    // The base constructor sizes the records at one byte per pixel, so they have to grow to two
    // before setDefault, which fills only as far as records.size reaches.
    records.resize(matrixSize * BYTES_PER_PIXEL);
    setDefault();
    ownerDevice = owner;
}

Mpx3PixCfg::Mpx3PixCfg(const IMpxPixCfg* source)
{
    copySource(source);
}

int Mpx3PixCfg::setDefault()
{
    return altering([&] {
        // Testing i + 1 rather than subtracting from the size keeps the loop from wrapping when
        // there are no records.
        for (uint64_t i = 0; i + 1 < records.size; i += 2) {
            records.data[i] = kMpx3Default & 0xFF;
            records.data[i + 1] = kMpx3Default >> 8;
        }
        return setToDevice();
    });
}

bool Mpx3PixCfg::hasDefault()
{
    return reading([&] {
        for (uint64_t i = 0; i + 1 < records.size; i += 2) {
            const uint16_t word = static_cast<uint16_t>(records.data[i] | (records.data[i + 1] << 8));
            // Bits outside the mask may differ: 0xEF7F & 0x1FFB is 0x0F7B and still counts as
            // default.
            if ((word & kMpx3DefaultBits) != kMpx3Default)
                return false;
        }
        return true;
    });
}

int Mpx3PixCfg::loadFromFile(const char* fileName, uint32_t type)
{
    return altering([&] {
        if (type != ZV_PIXCFG_ALL || pixCfgFileKind(fileName) != PixCfgFileKind::Txt)
            return Base::loadFromFile(fileName, type);
        std::vector<uint16_t> words(matrixSize);
        // The words are read into a separate array, so a file that cannot be read leaves the
        // records unchanged.
        if (readAsciiMatrix(fileName, DT_U16, matrixSize, words.data()) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read picfg from file %s", fileName);
        std::vector<uint8_t> bytes(scratchSize());
        for (uint64_t i = 0; i < matrixSize; ++i) {
            // Splitting by value gives the record's byte order on any host: 0x0F7B becomes 0x7B,
            // then 0x0F.
            bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        // Maps image order to chip order; it does not update the device, hence the call after it.
        setBits(ZV_PIXCFG_ALL, bytes.data());
        return setToDevice();
    });
}

int Mpx3PixCfg::saveToFile(const char* fileName, uint32_t type)
{
    return changing([&] {
        if (type != ZV_PIXCFG_ALL || pixCfgFileKind(fileName) != PixCfgFileKind::Txt)
            return Base::saveToFile(fileName, type);
        std::vector<uint8_t> bytes(scratchSize(), 0);
        // Gives image order, so the lines of the text file follow the assembled image and not the
        // chips.
        getBits(ZV_PIXCFG_ALL, bytes.data());
        std::vector<uint16_t> words(matrixSize);
        for (uint64_t i = 0; i < matrixSize; ++i)
            words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (writeAsciiMatrix(fileName, DT_U16, words.data(), matrixSize, matrixWidth, false) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write pixcfg to file %s", fileName);
        return 0;
    });
}

int Mpx3PixCfg::setThhAllChip(int32_t chip, uint8_t thh)
{
    return altering([&] {
        return finish(forChip(chip, store<THH_FIELD>(thh)));
    });
}

int Mpx3PixCfg::setThhChip(uint32_t pixel, int32_t chip, uint8_t thh)
{
    return altering([&] {
        return finish(forChipPixel(pixel, chip, store<THH_FIELD>(thh)));
    });
}

uint8_t Mpx3PixCfg::thhChip(uint32_t pixel, int32_t chip)
{
    return reading([&] {
        // 0 also stands for a bad chip or pixel.
        return readChipField(pixel, chip, THH_FIELD, 0);
    });
}

} // namespace zv
