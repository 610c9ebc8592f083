/*
 * Supplies the one-byte records' default value and the chip-relative access to the high-threshold
 * field; the walking, packing and matrix code comes from the base template. Writers run inside
 * altering and readers inside reading.
 */
#include "pixcfg/mpx2mxrpixcfg.h"

namespace zv {

namespace {
// Counting, test pulse off, THL 7, THH 7.
constexpr uint8_t kMxrDefault = 0xFF;
} // namespace

Mpx2MxrPixCfg::Mpx2MxrPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                             const MultiChipLayout* layout)
    : ThhPixCfgChip(std::move(chipIds), width, height, layout)
{
    // The owner is attached only after the default fill, so it is not yet known while the
    // constructor writes the records.
    setDefault();
    ownerDevice = owner;
}

Mpx2MxrPixCfg::Mpx2MxrPixCfg(const IMpxPixCfg* source)
{
    copySource(source);
}

int Mpx2MxrPixCfg::setDefault()
{
    return altering([&] {
        fillRecords(kMxrDefault);
        return setToDevice();
    });
}

bool Mpx2MxrPixCfg::hasDefault()
{
    return reading([&] {
        return recordsAre(kMxrDefault);
    });
}

int Mpx2MxrPixCfg::setThhAllChip(int32_t chip, uint8_t thh)
{
    return altering([&] {
        return finish(forChip(chip, store<THH_FIELD>(thh)));
    });
}

int Mpx2MxrPixCfg::setThhChip(uint32_t pixel, int32_t chip, uint8_t thh)
{
    return altering([&] {
        return finish(forChipPixel(pixel, chip, store<THH_FIELD>(thh)));
    });
}

uint8_t Mpx2MxrPixCfg::thhChip(uint32_t pixel, int32_t chip)
{
    return reading([&] {
        // A bad chip or pixel gives 0, which looks the same as a stored 0.
        return readChipField(pixel, chip, THH_FIELD, 0);
    });
}

} // namespace zv
