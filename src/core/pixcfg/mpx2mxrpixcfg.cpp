#include "pixcfg/mpx2mxrpixcfg.h"

#include <cstring>

namespace zv {

namespace {
// Counting, test pulse off, THL 7, THH 7.
constexpr uint8_t kMxrDefault = 0xFF;
} // namespace

Mpx2MxrPixCfg::Mpx2MxrPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                             const MultiChipLayout* layout)
    : PixCfgChip(std::move(chipIds), width, height, layout)
{
    if (records.size)
        std::memset(records.data, kMxrDefault, records.size);
    setToDevice();
    ownerDevice = owner;
}

Mpx2MxrPixCfg::Mpx2MxrPixCfg(const IMpxPixCfg* source)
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

int Mpx2MxrPixCfg::setDefault()
{
    if (records.size)
        std::memset(records.data, kMxrDefault, records.size);
    return setToDevice();
}

bool Mpx2MxrPixCfg::hasDefault()
{
    for (uint64_t i = 0; i < records.size; ++i)
        if (records.data[i] != kMxrDefault)
            return false;
    return true;
}

void Mpx2MxrPixCfg::setBits(uint32_t kind, const uint8_t* data)
{
    if (kind == ZV_PIXCFG_THH)
        setFieldBits(data, THH_FIELD);
    else
        Base::setBits(kind, data);
}

void Mpx2MxrPixCfg::getBits(uint32_t kind, uint8_t* data)
{
    if (kind == ZV_PIXCFG_THH)
        getFieldBits(data, THH_FIELD);
    else
        Base::getBits(kind, data);
}

int Mpx2MxrPixCfg::setThhAll(uint8_t thh)
{
    forAll([&](uint8_t* rec) { putField(rec, THH_FIELD, thh); });
    return setToDevice();
}

int Mpx2MxrPixCfg::setThhAllChip(int32_t chip, uint8_t thh)
{
    return finish(forChip(chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThh(uint32_t pixel, uint8_t thh)
{
    return finish(forImagePixel(pixel, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThhChip(uint32_t pixel, int32_t chip, uint8_t thh)
{
    return finish(forChipPixel(pixel, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange)
{
    const uint8_t top = maxThh();
    return finish(
        forImageColumn(colIndex, [&](uint8_t* rec) { incField(rec, THH_FIELD, top, inc, maskOutOfRange); }));
}

int Mpx2MxrPixCfg::incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange)
{
    const uint8_t top = maxThh();
    return finish(forImageRow(rowIndex, [&](uint8_t* rec) { incField(rec, THH_FIELD, top, inc, maskOutOfRange); }));
}

int Mpx2MxrPixCfg::incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange)
{
    return incCountingOver(frame, value, inc, maskOutOfRange, THH_FIELD, maxThh());
}

uint8_t Mpx2MxrPixCfg::thh(uint32_t pixel)
{
    return readImageField(pixel, THH_FIELD, 0);
}

uint8_t Mpx2MxrPixCfg::thhChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, THH_FIELD, 0);
}

double Mpx2MxrPixCfg::averageThh()
{
    return averageField(THH_FIELD);
}

double Mpx2MxrPixCfg::averageThhChip(int32_t chip)
{
    return averageFieldChip(chip, THH_FIELD);
}

int Mpx2MxrPixCfg::thhMatrix(IByteBuff* buff, bool isChipByChip)
{
    return readMatrix(buff, isChipByChip, THH_FIELD, [](uint8_t v) { return v; });
}

int Mpx2MxrPixCfg::thhMatrixChip(IByteBuff* buff, int32_t chip)
{
    return readMatrixChip(buff, chip, THH_FIELD, [](uint8_t v) { return v; });
}

int Mpx2MxrPixCfg::setThhMatrix(const uint8_t* matrix, bool chipByChip)
{
    return finish(writeMatrix(matrix, chipByChip, THH_FIELD, [](uint8_t b) { return b; }));
}

int Mpx2MxrPixCfg::setThhMatrixChip(int32_t chip, const uint8_t* buff)
{
    return finish(writeMatrixChip(chip, buff, THH_FIELD, [](uint8_t b) { return b; }));
}

int Mpx2MxrPixCfg::setThhColumn(uint32_t colIndex, uint8_t thh)
{
    return finish(forImageColumn(colIndex, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThhRow(uint32_t rowIndex, uint8_t thh)
{
    return finish(forImageRow(rowIndex, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh)
{
    return finish(forChipColumn(colIndex, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh)
{
    return finish(forChipRow(rowIndex, chip, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

int Mpx2MxrPixCfg::setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh)
{
    return finish(forRect(x, y, width, height, [&](uint8_t* rec) { putField(rec, THH_FIELD, thh); }));
}

} // namespace zv
