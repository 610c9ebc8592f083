// Timepix: adds the per-pixel counting mode (bits 6-7) and the common mode of the matrix.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Mpx2TpxPixCfg : public PixCfgChip<_TPXPixCfg, IMpx2TpxPixCfg> {
public:
    // The device's own configuration: every pixel counting, test pulse off, THL 15, mode
    // Medipix. owner receives every change.
    Mpx2TpxPixCfg(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                  const MultiChipLayout* layout);
    // A copy owned by the caller (released with destroy()); all-zero records when source is
    // null or of another byte size.
    explicit Mpx2TpxPixCfg(const IMpxPixCfg* source);

    int pixCfgType() const override { return ZV_PIXCFG_TPX; }
    uint8_t maxThl() const override { return 15; }

    // The template's, then the common mode follows the records.
    int copyFromPixCfg(const IMpxPixCfg* pixCfg) override;
    int loadFromFile(const char* fileName, uint32_t type) override;
    int loadFromSettings(const ISettings* settings) override;
    int setDefault() override;
    bool hasDefault() override;
    void setBits(uint32_t kind, const uint8_t* data) override;
    void getBits(uint32_t kind, uint8_t* data) override;

    virtual int setModeAll(uint8_t mode) override;
    virtual int setModeAllChip(int32_t chip, uint8_t mode);
    virtual int setMode(uint32_t pixel, uint8_t mode) override;
    virtual int setModeChip(uint32_t pixel, int32_t chip, uint8_t mode);
    virtual int setModeColumn(uint32_t colIndex, uint8_t mode) override;
    virtual int setModeRow(uint32_t rowIndex, uint8_t mode) override;
    virtual int setModeColumnChip(uint32_t colIndex, int32_t chip, uint8_t mode) override;
    virtual int setModeRowChip(uint32_t rowIndex, int32_t chip, uint8_t mode) override;
    virtual int setModeRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t mode) override;
    virtual uint8_t mode(uint32_t pixel) override;
    virtual uint8_t modeAll() override
    {
        return reading([&] { return commonMode; });
    }
    virtual uint8_t modeChip(uint32_t pixel, int32_t chip);
    virtual uint8_t maxMode() override { return 3; }
    virtual double averageMode() override;
    virtual double averageModeChip(int32_t chip) override;
    virtual int modeMatrix(IByteBuff* buff, bool isChipByChip) override;
    virtual int modeMatrixChip(IByteBuff* buff, int32_t chip) override;
    virtual int setModeMatrix(const uint8_t* matrix, bool chipByChip) override;
    virtual int setModeMatrixChip(int32_t chip, const uint8_t* buff) override;

private:
    static constexpr Field MODE_FIELD{0, 6, 3};

    // After a setter that touched part of the matrix: the truncated mean of all modes.
    int modeChanged(int rc);
    void refreshCommonMode() { commonMode = static_cast<uint8_t>(averageMode()); }

    uint8_t commonMode = 0;
};

} // namespace zv
