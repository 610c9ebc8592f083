// Medipix2 MXR: adds the per-pixel high-threshold adjustment (bits 5-7).
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Mpx2MxrPixCfg : public ThhPixCfgChip<_MXRPixCfg, IMpx2MxrPixCfg, 0, 5, 7, true> {
public:
    // The device's own configuration: every pixel counting, test pulse off, THL 7, THH 7.
    // owner receives every change.
    Mpx2MxrPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                  const MultiChipLayout* layout);
    // A copy owned by the caller (released with destroy()); all-zero records when source is
    // null or of another byte size.
    explicit Mpx2MxrPixCfg(const IMpxPixCfg* source);

    int pixCfgType() const override { return ZV_PIXCFG_MXR; }
    uint8_t maxThl() const override { return 7; }
    int setDefault() override;
    bool hasDefault() override;

    // Chip-relative forms the MXR interface does not have.
    virtual int setThhAllChip(int32_t chip, uint8_t thh);
    virtual int setThhChip(uint32_t pixel, int32_t chip, uint8_t thh);
    virtual uint8_t thhChip(uint32_t pixel, int32_t chip);
};

} // namespace zv
