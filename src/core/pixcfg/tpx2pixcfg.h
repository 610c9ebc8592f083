// Timepix2: no operations of its own; its mask bit is 1 when masked and its test bit 1 when on.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Tpx2PixCfg : public PixCfgChip<_TPX2PixCfg, ITpx2PixCfg> {
public:
    // The device's own configuration: every record 0 (counting, test pulse off, THL 0).
    // owner receives every change.
    Tpx2PixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
               const MultiChipLayout* layout);
    // A copy owned by the caller (released with destroy()); all-zero records when source is
    // null or of another byte size.
    explicit Tpx2PixCfg(const IMpxPixCfg* source);

    int pixCfgType() const override { return ZV_PIXCFG_TPX2; }
    uint8_t maxThl() const override { return 31; }
    // Clears the configuration bits and keeps the bits above them.
    int setDefault() override;
    bool hasDefault() override;

private:
    void setPolarities();
};

} // namespace zv
