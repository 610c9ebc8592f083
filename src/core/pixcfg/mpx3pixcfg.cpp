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
    : PixCfgChip(std::move(chipIds), width, height, layout)
{
    records.resize(matrixSize * BYTES_PER_PIXEL);
    setDefault();
    ownerDevice = owner;
}

Mpx3PixCfg::Mpx3PixCfg(const IMpxPixCfg* source)
{
    if (!source)
        return;
    records.resize(source->size() * BYTES_PER_PIXEL);
    if (records.size)
        std::memset(records.data, 0, records.size);
    matrixWidth = source->width();
    matrixHeight = source->height();
    matrixSize = source->size();
    copyFromPixCfg(source);
}

int Mpx3PixCfg::setDefault()
{
    for (uint64_t i = 0; i + 1 < records.size; i += 2) {
        records.data[i] = kMpx3Default & 0xFF;
        records.data[i + 1] = kMpx3Default >> 8;
    }
    return setToDevice();
}

bool Mpx3PixCfg::hasDefault()
{
    for (uint64_t i = 0; i + 1 < records.size; i += 2) {
        const uint16_t word = static_cast<uint16_t>(records.data[i] | (records.data[i + 1] << 8));
        if ((word & kMpx3DefaultBits) != kMpx3Default)
            return false;
    }
    return true;
}

int Mpx3PixCfg::loadFromFile(const char* fileName, uint32_t type)
{
    if (type != ZV_PIXCFG_ALL || pixCfgFileKind(fileName) != PixCfgFileKind::Txt)
        return Base::loadFromFile(fileName, type);
    std::vector<uint16_t> words(matrixSize);
    if (readAsciiMatrix(fileName, DT_U16, matrixSize, words.data()) != 0)
        return logError(ZV_ERR_READ_FILE, "Cannot read picfg from file %s", fileName);
    std::vector<uint8_t> bytes(scratchSize());
    for (uint64_t i = 0; i < matrixSize; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    setBits(ZV_PIXCFG_ALL, bytes.data());
    return setToDevice();
}

int Mpx3PixCfg::saveToFile(const char* fileName, uint32_t type)
{
    if (type != ZV_PIXCFG_ALL || pixCfgFileKind(fileName) != PixCfgFileKind::Txt)
        return Base::saveToFile(fileName, type);
    std::vector<uint8_t> bytes(scratchSize(), 0);
    getBits(ZV_PIXCFG_ALL, bytes.data());
    std::vector<uint16_t> words(matrixSize);
    for (uint64_t i = 0; i < matrixSize; ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (writeAsciiMatrix(fileName, DT_U16, words.data(), matrixSize, matrixWidth, false) != 0)
        return logError(ZV_ERR_READ_FILE, "Cannot write pixcfg to file %s", fileName);
    return 0;
}

void Mpx3PixCfg::getBits(uint32_t kind, uint8_t* data)
{
    if (kind == ZV_PIXCFG_THH)
        getFieldBits(data, THH_FIELD);
    else
        Base::getBits(kind, data);
}

int Mpx3PixCfg::setThhAll(uint8_t thh)
{
    forAll([&](uint8_t* rec) { putField(rec, THH_FIELD, thh); });
    return setToDevice();
}

int Mpx3PixCfg::setThhAllChip(int32_t chip, uint8_t thh)
{
    return finish(forChip(chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThh(uint32_t pixel, uint8_t thh)
{
    return finish(forImagePixel(pixel, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThhChip(uint32_t pixel, int32_t chip, uint8_t thh)
{
    return finish(forChipPixel(pixel, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange)
{
    const uint8_t top = maxThh();
    return finish(
        forImageColumn(colIndex, [&](uint8_t* rec) { incField(rec, THH_FIELD, top, inc, maskOutOfRange); }));
}

int Mpx3PixCfg::incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange)
{
    const uint8_t top = maxThh();
    return finish(forImageRow(rowIndex, [&](uint8_t* rec) { incField(rec, THH_FIELD, top, inc, maskOutOfRange); }));
}

int Mpx3PixCfg::incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange)
{
    return incCountingOver(frame, value, inc, maskOutOfRange, THH_FIELD, maxThh());
}

uint8_t Mpx3PixCfg::thh(uint32_t pixel)
{
    return readImageField(pixel, THH_FIELD, 0);
}

uint8_t Mpx3PixCfg::thhChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, THH_FIELD, 0);
}

double Mpx3PixCfg::averageThh()
{
    return averageField(THH_FIELD);
}

double Mpx3PixCfg::averageThhChip(int32_t chip)
{
    return averageFieldChip(chip, THH_FIELD);
}

int Mpx3PixCfg::thhMatrix(IByteBuff* buff, bool isChipByChip)
{
    return readMatrix(buff, isChipByChip, THH_FIELD, [](uint8_t v) { return v; });
}

int Mpx3PixCfg::thhMatrixChip(IByteBuff* buff, int32_t chip)
{
    return readMatrixChip(buff, chip, THH_FIELD, [](uint8_t v) { return v; });
}

int Mpx3PixCfg::setThhMatrix(const uint8_t* matrix, bool chipByChip)
{
    const int rc = writeMatrix(matrix, chipByChip, THH_FIELD, [](uint8_t b) { return b; });
    return rc < 0 ? rc : 0;
}

int Mpx3PixCfg::setThhMatrixChip(int32_t chip, const uint8_t* buff)
{
    const int rc = writeMatrixChip(chip, buff, THH_FIELD, [](uint8_t b) { return b; });
    return rc < 0 ? rc : 0;
}

int Mpx3PixCfg::setThhColumn(uint32_t colIndex, uint8_t thh)
{
    return finish(forImageColumn(colIndex, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThhRow(uint32_t rowIndex, uint8_t thh)
{
    return finish(forImageRow(rowIndex, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh)
{
    return finish(forChipColumn(colIndex, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh)
{
    return finish(forChipRow(rowIndex, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx3PixCfg::setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh)
{
    return finish(forRect(x, y, width, height, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

} // namespace zv
