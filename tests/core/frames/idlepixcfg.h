// A pixel configuration that does nothing: every operation answers 0, false or null. Test
// stubs derive from it and override the few operations they are about.
#pragma once

#include <cstdint>

#include "zv/IMpxPixCfg.h"

struct IdlePixCfg : zv::IMpxPixCfg {
    int pixCfgType() const override { return 0; }
    int pixCfgData(unsigned char** cfg, uint64_t* size) override { return 0; }
    int maskAll(bool masked) override { return 0; }
    int maskAllChip(int32_t chip, bool masked) override { return 0; }
    int mask(uint32_t pixel, bool masked) override { return 0; }
    int maskChip(uint32_t pixel, int32_t chip, bool masked) override { return 0; }
    int maskColumn(uint32_t colIndex, bool masked) override { return 0; }
    int maskColumnChip(uint32_t colIndex, int32_t chip, bool masked) override { return 0; }
    int maskRow(uint32_t rowIndex, bool masked) override { return 0; }
    int maskRowChip(uint32_t rowIndex, int32_t chip, bool masked) override { return 0; }
    int maskRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool masked) override { return 0; }
    bool isMasked(uint32_t pixel) override { return false; }
    bool isMaskedChip(uint32_t pixel, int32_t chip) override { return false; }
    bool isMaskedColumn(uint32_t colIndex) override { return false; }
    bool isMaskedColumnChip(uint32_t colIndex, int32_t chip) override { return false; }
    bool isMaskedRow(uint32_t rowIndex) override { return false; }
    bool isMaskedRowChip(uint32_t rowIndex, int32_t chip) override { return false; }
    uint64_t maskedCount() override { return 0; }
    uint64_t maskedCountChip(int32_t chip) override { return 0; }
    int maskMatrixChip(zv::IByteBuff* buff, int32_t chip) override { return 0; }
    int setMaskMatrix(const uint8_t* matrix, bool chipByChip) override { return 0; }
    int setMaskMatrixChip(int32_t chip, const uint8_t* buff) override { return 0; }
    int setTestBitAll(bool tbOn) override { return 0; }
    int setTestBitAllChip(int32_t chip, bool tbOn) override { return 0; }
    int setTestBit(uint32_t pixel, bool tbOn) override { return 0; }
    int setTestBitChip(uint32_t pixel, int32_t chip, bool tbOn) override { return 0; }
    int setTestBitColumn(uint32_t colIndex, bool tbOn) override { return 0; }
    int setTestBitRow(uint32_t rowIndex, bool tbOn) override { return 0; }
    int setTestBitColumnChip(uint32_t colIndex, int32_t chip, bool tbOn) override { return 0; }
    int setTestBitRowChip(uint32_t rowIndex, int32_t chip, bool tbOn) override { return 0; }
    int setTestBitRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool tbOn) override { return 0; }
    bool isTestBitOn(uint32_t pixel) override { return false; }
    bool isTestBitOnChip(uint32_t pixel, int32_t chip) override { return false; }
    bool isTestBitOnColumn(uint32_t colIndex) override { return false; }
    bool isTestBitOnColumnChip(uint32_t colIndex, int32_t chip) override { return false; }
    bool isTestBitOnRow(uint32_t rowIndex) override { return false; }
    bool isTestBitOnRowChip(uint32_t rowIndex, int32_t chip) override { return false; }
    uint64_t testBitOnCount() override { return 0; }
    uint64_t testBitOnCountChip(int32_t chip) override { return 0; }
    int testBitMatrix(zv::IByteBuff* buff, bool isChipByChip) override { return 0; }
    int testBitMatrixChip(zv::IByteBuff* buff, int32_t chip) override { return 0; }
    int setTestBitMatrix(const uint8_t* matrix, bool chipByChip) override { return 0; }
    int setTestBitMatrixChip(int32_t chip, const uint8_t* buff) override { return 0; }
    int setThlAll(uint8_t thl) override { return 0; }
    int setThlAllChip(int32_t chip, uint8_t thl) override { return 0; }
    int setThl(uint32_t pixel, uint8_t thl) override { return 0; }
    int setThlChip(uint32_t pixel, int32_t chip, uint8_t thl) override { return 0; }
    int setThlRow(uint32_t rowIndex, uint8_t thl) override { return 0; }
    int setThlColumnChip(uint32_t colIndex, int32_t chip, uint8_t thl) override { return 0; }
    int setThlRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thl) override { return 0; }
    int incThlColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) override { return 0; }
    int incThlRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) override { return 0; }
    int incThlCountingOver(zv::IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) override { return 0; }
    uint8_t thl(uint32_t pixel) override { return 0; }
    uint8_t thlChip(uint32_t pixel, int32_t chip) override { return 0; }
    double averageThl() override { return 0; }
    double averageThlChip(int32_t chip) override { return 0; }
    int thlMatrix(zv::IByteBuff* buff, bool isChipByChip) override { return 0; }
    int thlMatrixChip(zv::IByteBuff* buff, int32_t chip) override { return 0; }
    int setThlMatrix(const uint8_t* matrix, bool chipByChip) override { return 0; }
    int setThlMatrixChip(int32_t chip, const uint8_t* buff) override { return 0; }
    uint8_t maxThl() const override { return 0; }
    uint64_t size() const override { return 0; }
    uint64_t byteSize() const override { return 0; }
    unsigned char* raw() override { return nullptr; }
    uint64_t width() const override { return 0; }
    uint64_t height() const override { return 0; }
    const unsigned char* rawConst() const override { return nullptr; }
    int copyFromPixCfg(const zv::IMpxPixCfg* pixCfg) override { return 0; }
    int loadFromFile(const char* fileName, uint32_t type) override { return 0; }
    int saveToFile(const char* fileName, uint32_t type) override { return 0; }
    int loadFromSettings(const zv::ISettings* settings) override { return 0; }
    int saveToSettings(zv::ISettings* settings) override { return 0; }
    int setDefault() override { return 0; }
    int setToDevice() override { return 0; }
    int setSpacingPixCfg(uint32_t spacing, uint32_t subIndex) override { return 0; }
    int setTestBitByMaskBit(bool manualTpBits) override { return 0; }
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits) override { return 0; }
    int destroy() override { return 0; }
};
