// Medipix3: 16-bit records (low byte first) with the high-threshold adjustment in bits 8-12.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Mpx3PixCfg : public ThhPixCfgChip<_MPX3PixCfg, IMpx3PixCfg, 1, 0, 0x1F, false> {
public:
    // The device's own configuration: every record 0x0F7B (counting, test pulse off, THL 15,
    // THH 15). owner receives every change.
    Mpx3PixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
               const MultiChipLayout* layout);
    // A copy owned by the caller (released with destroy()); all-zero records when source is
    // null or of another byte size.
    explicit Mpx3PixCfg(const IMpxPixCfg* source);

    int pixCfgType() const override { return ZV_PIXCFG_MPX3; }
    uint8_t maxThl() const override { return 31; }

    // ".txt" with bit kind ZV_PIXCFG_ALL carries whole 16-bit records; every other form is
    // the template's.
    int loadFromFile(const char* fileName, uint32_t type) override;
    int saveToFile(const char* fileName, uint32_t type) override;
    int setDefault() override;
    bool hasDefault() override;

    int setThhAllChip(int32_t chip, uint8_t thh) override;
    int setThhChip(uint32_t pixel, int32_t chip, uint8_t thh) override;
    uint8_t thhChip(uint32_t pixel, int32_t chip) override;
};

} // namespace zv
