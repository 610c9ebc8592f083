#include "pixcfg/tpx2pixcfg.h"

#include <cstring>

namespace zv {

namespace {
// The bits the configuration owns; the ones above are not interpreted and survive a reset.
constexpr uint8_t kConfigBits = 0x7F;
} // namespace

Tpx2PixCfg::Tpx2PixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                       const MultiChipLayout* layout)
    : PixCfgChip(std::move(chipIds), width, height, layout)
{
    setPolarities();
    if (records.size)
        std::memset(records.data, 0, records.size);
    setToDevice();
    ownerDevice = owner;
}

Tpx2PixCfg::Tpx2PixCfg(const IMpxPixCfg* source)
{
    setPolarities();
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

void Tpx2PixCfg::setPolarities()
{
    maskedValue = 1;
    unmaskedValue = 0;
    testOnValue = 1;
    testOffValue = 0;
}

int Tpx2PixCfg::setDefault()
{
    for (uint64_t i = 0; i < records.size; ++i)
        records.data[i] &= static_cast<uint8_t>(~kConfigBits);
    return setToDevice();
}

bool Tpx2PixCfg::hasDefault()
{
    for (uint64_t i = 0; i < records.size; ++i)
        if (records.data[i] & kConfigBits)
            return false;
    return true;
}

} // namespace zv
