#include "pixcfg/mpx2mxrpixcfg.h"

#include <cstring>

namespace zv {

namespace {
// Counting, test pulse off, THL 7, THH 7.
constexpr uint8_t kMxrDefault = 0xFF;
} // namespace

Mpx2MxrPixCfg::Mpx2MxrPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                             const MultiChipLayout* layout)
    : ThhPixCfgChip(std::move(chipIds), width, height, layout)
{
    if (records.size)
        std::memset(records.data, kMxrDefault, records.size);
    setToDevice();
    ownerDevice = owner;
}

Mpx2MxrPixCfg::Mpx2MxrPixCfg(const IMpxPixCfg* source)
{
    copySource(source);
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

int Mpx2MxrPixCfg::setThhAllChip(int32_t chip, uint8_t thh)
{
    return finish(forChip(chip, put(thh)));
}

int Mpx2MxrPixCfg::setThhChip(uint32_t pixel, int32_t chip, uint8_t thh)
{
    return finish(forChipPixel(pixel, chip, put(thh)));
}

uint8_t Mpx2MxrPixCfg::thhChip(uint32_t pixel, int32_t chip)
{
    return readChipField(pixel, chip, THH_FIELD, 0);
}

} // namespace zv
