// Medipix2 MXR: adds the per-pixel high-threshold adjustment (bits 5-7).
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Mpx2MxrPixCfg : public PixCfgChip<_MXRPixCfg, IMpx2MxrPixCfg> {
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
    void setBits(uint32_t kind, const uint8_t* data) override;
    void getBits(uint32_t kind, uint8_t* data) override;

    virtual int setThhAll(uint8_t thh) override;
    virtual int setThhAllChip(int32_t chip, uint8_t thh);
    virtual int setThh(uint32_t pixel, uint8_t thh) override;
    virtual int setThhChip(uint32_t pixel, int32_t chip, uint8_t thh);
    virtual int incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) override;
    virtual int incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) override;
    virtual int incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) override;
    virtual uint8_t thh(uint32_t pixel) override;
    virtual uint8_t thhChip(uint32_t pixel, int32_t chip);
    virtual uint8_t maxThh() override { return 7; }
    virtual double averageThh() override;
    virtual double averageThhChip(int32_t chip) override;
    virtual int thhMatrix(IByteBuff* buff, bool isChipByChip) override;
    virtual int thhMatrixChip(IByteBuff* buff, int32_t chip) override;
    virtual int setThhMatrix(const uint8_t* matrix, bool chipByChip) override;
    virtual int setThhMatrixChip(int32_t chip, const uint8_t* buff) override;
    virtual int setThhColumn(uint32_t colIndex, uint8_t thh) override;
    virtual int setThhRow(uint32_t rowIndex, uint8_t thh) override;
    virtual int setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh) override;
    virtual int setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh) override;
    virtual int setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh) override;

private:
    static constexpr Field THH_FIELD{0, 5, 7};
};

} // namespace zv
