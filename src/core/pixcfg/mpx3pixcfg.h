// Medipix3: 16-bit records (low byte first) with the high-threshold adjustment in bits 8-12.
#pragma once

#include "pixcfg/pixcfgchip.h"

namespace zv {

class Mpx3PixCfg : public PixCfgChip<_MPX3PixCfg, IMpx3PixCfg> {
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
    // Adds the high threshold; the template reads whole records and the other kinds.
    void getBits(uint32_t kind, uint8_t* data) override;

    virtual int setThhAll(uint8_t thh) override;
    virtual int setThhAllChip(int32_t chip, uint8_t thh) override;
    virtual int setThh(uint32_t pixel, uint8_t thh) override;
    virtual int setThhChip(uint32_t pixel, int32_t chip, uint8_t thh) override;
    virtual int incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) override;
    virtual int incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) override;
    virtual int incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) override;
    virtual uint8_t thh(uint32_t pixel) override;
    virtual uint8_t thhChip(uint32_t pixel, int32_t chip) override;
    virtual uint8_t maxThh() override { return 31; }
    virtual double averageThh() override;
    virtual double averageThhChip(int32_t chip) override;
    virtual int thhMatrix(IByteBuff* buff, bool isChipByChip) override;
    virtual int thhMatrixChip(IByteBuff* buff, int32_t chip) override;
    // Change only the object: the caller writes to the device with setToDevice().
    virtual int setThhMatrix(const uint8_t* matrix, bool chipByChip) override;
    virtual int setThhMatrixChip(int32_t chip, const uint8_t* buff) override;
    virtual int setThhColumn(uint32_t colIndex, uint8_t thh) override;
    virtual int setThhRow(uint32_t rowIndex, uint8_t thh) override;
    virtual int setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh) override;
    virtual int setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh) override;
    virtual int setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh) override;

private:
    static constexpr Field THH_FIELD{1, 0, 0x1F};
};

} // namespace zv
