// The per-pixel configuration of a pixel device: one small record per pixel of all chips
// (mask bit, test-pulse bit, low-threshold adjustment and the chip family's own bits), as
// devices, plug-ins, scripts and the C API see it.
//
// Two orders of pixels are in use. Image order: the device's assembled image, index = row x
// width() + column, chips placed and rotated by the device's chip layout. Chip-by-chip order
// (the records' own order): chip c, chip row r, chip column x at c x 65536 + r x 256 + x.
// Operations whose names end in Chip take a chip index and chip-relative indices (pixel
// r x 256 + x below 65536, column or row below 256) and address records directly.
//
// Byte matrices hold one byte per pixel: 1 for a counting pixel and 0 for a masked one
// (mask), 1 for on (test bit), the field's value (thresholds, mode).
//
// Ownership: a device's own configuration (IDevMpx::pixCfg()) belongs to the device, which
// releases it; its setters write every change to the hardware once, after the last record.
// A copy (createCopyOfPixCfg()) belongs to its caller, changes only itself and is released
// with destroy(). No operation takes a lock: the owner serialises access (the device does
// so for its own object whenever it works on it).
//
// Results of type int are 0 or a negative code: -1005 for an index, chip, rectangle or
// pointer out of range (nothing changes, nothing is written to the device), else what the
// write to the owning device returned (0 for a copy). Range failures are reported like
// every error of the configuration: to the owning device's log and last error, or to the
// core log for a copy. Getters given an index out of range read nothing and answer false or
// 0 (the column and row tests, which ask whether no pixel counts, answer true).
#pragma once

#include <cstdint>

#include "zv/IDataBuff.h"

// Configuration types (pixCfgType()).
#define ZV_PIXCFG_MXR 1
#define ZV_PIXCFG_TPX 2
#define ZV_PIXCFG_MPX3 3
#define ZV_PIXCFG_TPX3 4
#define ZV_PIXCFG_TPX2 5

// Bit kinds: which field of every pixel a text matrix file carries.
#define ZV_PIXCFG_ALL 0     // the whole record (two bytes, low first, for Medipix3)
#define ZV_PIXCFG_MASK 1    // 1 counting, 0 masked
#define ZV_PIXCFG_TEST 2    // 1 test pulse on, 0 off
#define ZV_PIXCFG_THL 3     // low-threshold adjustment
#define ZV_PIXCFG_THH 4     // high-threshold adjustment (MXR, Medipix3)
#define ZV_PIXCFG_TPXMODE 5 // Timepix counting mode
#define ZV_PIXCFG_GAIN 6    // no family has it

// Timepix counting modes.
#ifndef ZV_TPXMODE_MEDIPIX
#define ZV_TPXMODE_MEDIPIX 0
#define ZV_TPXMODE_TOT 1
#define ZV_TPXMODE_1HIT 2
#define ZV_TPXMODE_TIMEPIX 3
#endif

namespace zv {

class IMpxFrame;
class ISettings;

// The records, bit 0 first (the bit-field order of the compilers the system is built
// with). Records travel as bytes in files and buffers; a Medipix3 record is one 16-bit
// word, low byte first wherever it is handled as bytes.
struct _TPXPixCfg {
    uint8_t maskBit : 1; // 0 masked
    uint8_t testBit : 1; // 0 on
    uint8_t thlAdj : 4;
    uint8_t mode : 2; // ZV_TPXMODE_*
};

struct _MXRPixCfg {
    uint8_t maskBit : 1; // 0 masked
    uint8_t testBit : 1; // 0 on
    uint8_t thlAdj : 3;
    uint8_t thhAdj : 3;
};

struct _MPX3PixCfg {
    uint16_t maskBit : 1; // 0 masked
    uint16_t testBit : 1; // 0 on
    uint16_t reserved0 : 1;
    uint16_t thlAdj : 5;
    uint16_t thhAdj : 5;
    uint16_t reserved1 : 3;
};

struct _TPX3PixCfg {
    uint8_t maskBit : 1; // 1 masked
    uint8_t thlAdj : 4;
    uint8_t testBit : 1; // 1 on
    uint8_t reserved : 2;
};

struct _TPX2PixCfg {
    uint8_t maskBit : 1; // 1 masked
    uint8_t testBit : 1; // 1 on
    uint8_t thlAdj : 5;
    uint8_t reserved : 1;
};

static_assert(sizeof(_TPXPixCfg) == 1 && sizeof(_MXRPixCfg) == 1 && sizeof(_TPX3PixCfg) == 1 &&
                  sizeof(_TPX2PixCfg) == 1 && sizeof(_MPX3PixCfg) == 2,
              "pixel configuration records are stored byte for byte");

class IMpxPixCfg {
public:
    // ZV_PIXCFG_MXR, _TPX, _MPX3, _TPX3 or _TPX2.
    virtual int pixCfgType() const = 0;
    // Stores the address of the first record byte in *cfg and the records' byte count in
    // *size; valid while the object lives. 0; -1005 when either pointer is null.
    virtual int pixCfgData(unsigned char** cfg, uint64_t* size) = 0;

    // Mask bits. masked true takes the pixel out of counting.
    virtual int maskAll(bool masked) = 0;
    virtual int maskAllChip(int32_t chip, bool masked) = 0;
    // pixel: image index.
    virtual int mask(uint32_t pixel, bool masked) = 0;
    virtual int maskChip(uint32_t pixel, int32_t chip, bool masked) = 0;
    virtual int maskColumn(uint32_t colIndex, bool masked) = 0;
    virtual int maskColumnChip(uint32_t colIndex, int32_t chip, bool masked) = 0;
    virtual int maskRow(uint32_t rowIndex, bool masked) = 0;
    virtual int maskRowChip(uint32_t rowIndex, int32_t chip, bool masked) = 0;
    // Image rows y to y + height - 1, columns x to x + width - 1. An empty rectangle changes
    // nothing but is still written to the device; one reaching outside the image is refused.
    virtual int maskRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool masked) = 0;
    virtual bool isMasked(uint32_t pixel) = 0;
    virtual bool isMaskedChip(uint32_t pixel, int32_t chip) = 0;
    // True unless some pixel of the column or row counts (so true for an empty one).
    virtual bool isMaskedColumn(uint32_t colIndex) = 0;
    virtual bool isMaskedColumnChip(uint32_t colIndex, int32_t chip) = 0;
    virtual bool isMaskedRow(uint32_t rowIndex) = 0;
    virtual bool isMaskedRowChip(uint32_t rowIndex, int32_t chip) = 0;
    virtual uint64_t maskedCount() = 0;
    virtual uint64_t maskedCountChip(int32_t chip) = 0;
    // Resizes buff (the caller's) to size() bytes: 1 counting, 0 masked. isChipByChip false:
    // byte i is image pixel i; true: record i. 0; -1005 for a null buffer.
    virtual int maskMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    // Resizes buff to 65536 bytes, byte i from record chip x 65536 + i.
    virtual int maskMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    // matrix: size() bytes (the caller's); 0 masks, any other value unmasks.
    virtual int setMaskMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    // buff: 65536 bytes for the chip's records.
    virtual int setMaskMatrixChip(int32_t chip, const uint8_t* buff) = 0;

    // Test-pulse bits, shaped like the mask operations. The matrix writers turn the bit on
    // only where the byte is exactly 1.
    virtual int setTestBitAll(bool tbOn) = 0;
    virtual int setTestBitAllChip(int32_t chip, bool tbOn) = 0;
    virtual int setTestBit(uint32_t pixel, bool tbOn) = 0;
    virtual int setTestBitChip(uint32_t pixel, int32_t chip, bool tbOn) = 0;
    virtual int setTestBitColumn(uint32_t colIndex, bool tbOn) = 0;
    virtual int setTestBitRow(uint32_t rowIndex, bool tbOn) = 0;
    virtual int setTestBitColumnChip(uint32_t colIndex, int32_t chip, bool tbOn) = 0;
    virtual int setTestBitRowChip(uint32_t rowIndex, int32_t chip, bool tbOn) = 0;
    virtual int setTestBitRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool tbOn) = 0;
    virtual bool isTestBitOn(uint32_t pixel) = 0;
    virtual bool isTestBitOnChip(uint32_t pixel, int32_t chip) = 0;
    // True unless some pixel of the column or row has its test bit off.
    virtual bool isTestBitOnColumn(uint32_t colIndex) = 0;
    virtual bool isTestBitOnColumnChip(uint32_t colIndex, int32_t chip) = 0;
    virtual bool isTestBitOnRow(uint32_t rowIndex) = 0;
    virtual bool isTestBitOnRowChip(uint32_t rowIndex, int32_t chip) = 0;
    virtual uint64_t testBitOnCount() = 0;
    virtual uint64_t testBitOnCountChip(int32_t chip) = 0;
    virtual int testBitMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    virtual int testBitMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    virtual int setTestBitMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    virtual int setTestBitMatrixChip(int32_t chip, const uint8_t* buff) = 0;

    // Low-threshold adjustments. A value wider than the field keeps its low bits.
    virtual int setThlAll(uint8_t thl) = 0;
    virtual int setThlAllChip(int32_t chip, uint8_t thl) = 0;
    virtual int setThl(uint32_t pixel, uint8_t thl) = 0;
    virtual int setThlChip(uint32_t pixel, int32_t chip, uint8_t thl) = 0;
    virtual int setThlRow(uint32_t rowIndex, uint8_t thl) = 0;
    virtual int setThlColumnChip(uint32_t colIndex, int32_t chip, uint8_t thl) = 0;
    virtual int setThlRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thl) = 0;
    // Adds inc to every pixel of the image column or row; a result above maxThl() or below
    // 0 is clamped and, with maskOutOfRange, the pixel is masked.
    virtual int incThlColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) = 0;
    virtual int incThlRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) = 0;
    // The same for every pixel whose count in frame (ZV_FRAMETYPE_I16, _U32 or _DOUBLE) is
    // above value. A device frame is matched record by record in chip-by-chip order and is
    // left in its former order. Another element type changes nothing and returns 0.
    virtual int incThlCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) = 0;
    virtual uint8_t thl(uint32_t pixel) = 0;
    virtual uint8_t thlChip(uint32_t pixel, int32_t chip) = 0;
    virtual double averageThl() = 0;
    virtual double averageThlChip(int32_t chip) = 0;
    virtual int thlMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    virtual int thlMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    virtual int setThlMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    virtual int setThlMatrixChip(int32_t chip, const uint8_t* buff) = 0;
    // The largest value of the field.
    virtual uint8_t maxThl() const = 0;

    // Pixel count (image width x height at construction; never changes).
    virtual uint64_t size() const = 0;
    // Bytes of records (2 x size() for Medipix3).
    virtual uint64_t byteSize() const = 0;
    // The first record byte; the records belong to the object.
    virtual unsigned char* raw() = 0;
    // Image width and height in pixels as last refreshed from the chip layout.
    virtual uint64_t width() const = 0;
    virtual uint64_t height() const = 0;
    virtual const unsigned char* rawConst() const = 0;

    // Copies the records of pixCfg (same byte size); from a copy of the same family it also
    // takes its chip layout and chip IDs, unless this is a device's own configuration. Not
    // written to the device. 0; -1005 for another byte size or a null pointer.
    virtual int copyFromPixCfg(const IMpxPixCfg* pixCfg) = 0;
    // Reads ".txt" (type: the ZV_PIXCFG_ bit kind of the numbers), ".bpc", ".mcf" or ".xml",
    // chosen by the name's extension in any case, then writes to the device. 0; -1005 for
    // another extension; -1011 when the file cannot be read (".bpc": a size that is not one
    // or more whole chips; ".mcf": a chip without its item, the others loaded and written);
    // or the device's code.
    virtual int loadFromFile(const char* fileName, uint32_t type) = 0;
    // Writes one of the four forms. 0; -1005; -1011.
    virtual int saveToFile(const char* fileName, uint32_t type) = 0;
    // Reads every chip's "BinaryPixelCfg" buffer from the section named by its chip ID,
    // then writes to the device. 0; -1009 when a chip's value is missing, too large or does
    // not decode (the chips read stay loaded, nothing is written to the device).
    virtual int loadFromSettings(const ISettings* settings) = 0;
    virtual int saveToSettings(ISettings* settings) = 0;
    // Fills the family's default records and writes to the device.
    virtual int setDefault() = 0;
    // Hands the configuration to its owning device; 0 for a copy.
    virtual int setToDevice() = 0;

    // Keeps one pixel of every spacing x spacing block of each chip (row subIndex / spacing,
    // column subIndex % spacing) and masks the others, over the configuration as it was
    // before the first pattern; spacing 0 or 1 restores that configuration. Changes made
    // while a pattern lies are lost at the next call.
    virtual int setSpacingPixCfg(uint32_t spacing, uint32_t subIndex) = 0;
    // Test bits from the mask bits: on for every counting pixel (manualTpBits false), or
    // kept only where the pixel counts and the bit was already on (true).
    virtual int setTestBitByMaskBit(bool manualTpBits) = 0;
    // The spacing pattern followed by setTestBitByMaskBit; spacing 0 restores.
    virtual int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits) = 0;
    // Releases a copy: 0. A device's own configuration is released by its device: -1026.
    virtual int destroy() = 0;

protected:
    ~IMpxPixCfg() = default;
};

// Timepix: the per-pixel counting mode (ZV_TPXMODE_*, two bits; wider values keep their
// low bits).
class IMpx2TpxPixCfg : public IMpxPixCfg {
public:
    // Sets every pixel; modeAll() then returns mode as given.
    virtual int setModeAll(uint8_t mode) = 0;
    virtual int setMode(uint32_t pixel, uint8_t mode) = 0;
    virtual uint8_t mode(uint32_t pixel) = 0;
    // The common mode of the matrix: exact after setModeAll, the truncated mean of all modes
    // after the other setters and the loads, unchanged by the matrix setters.
    virtual uint8_t modeAll() = 0;
    virtual double averageMode() = 0;
    virtual double averageModeChip(int32_t chip) = 0;
    virtual uint8_t maxMode() = 0;
    virtual int modeMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    virtual int modeMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    virtual int setModeMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    virtual int setModeMatrixChip(int32_t chip, const uint8_t* buff) = 0;
    virtual int setModeColumn(uint32_t colIndex, uint8_t mode) = 0;
    virtual int setModeRow(uint32_t rowIndex, uint8_t mode) = 0;
    virtual int setModeColumnChip(uint32_t colIndex, int32_t chip, uint8_t mode) = 0;
    virtual int setModeRowChip(uint32_t rowIndex, int32_t chip, uint8_t mode) = 0;
    virtual int setModeRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t mode) = 0;

protected:
    ~IMpx2TpxPixCfg() = default;
};

// Medipix2 MXR: the per-pixel high-threshold adjustment (three bits).
class IMpx2MxrPixCfg : public IMpxPixCfg {
public:
    virtual int setThhAll(uint8_t thh) = 0;
    virtual int setThh(uint32_t pixel, uint8_t thh) = 0;
    virtual uint8_t thh(uint32_t pixel) = 0;
    virtual double averageThh() = 0;
    virtual double averageThhChip(int32_t chip) = 0;
    virtual uint8_t maxThh() = 0;
    virtual int thhMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    virtual int thhMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    virtual int setThhMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    virtual int setThhMatrixChip(int32_t chip, const uint8_t* buff) = 0;
    virtual int setThhColumn(uint32_t colIndex, uint8_t thh) = 0;
    virtual int setThhRow(uint32_t rowIndex, uint8_t thh) = 0;
    virtual int setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh) = 0;
    virtual int setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh) = 0;
    virtual int setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh) = 0;
    // As incThlColumn, incThlRow and incThlCountingOver, on the high threshold.
    virtual int incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) = 0;
    virtual int incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) = 0;
    virtual int incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) = 0;

protected:
    ~IMpx2MxrPixCfg() = default;
};

// Medipix3: the per-pixel high-threshold adjustment (five bits). setThhMatrix and
// setThhMatrixChip change only the object; setToDevice() writes them.
class IMpx3PixCfg : public IMpxPixCfg {
public:
    virtual int setThhAll(uint8_t thh) = 0;
    virtual int setThhAllChip(int32_t chip, uint8_t thh) = 0;
    virtual int setThh(uint32_t pixel, uint8_t thh) = 0;
    virtual int setThhChip(uint32_t pixel, int32_t chip, uint8_t thh) = 0;
    virtual int incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) = 0;
    virtual int incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) = 0;
    virtual int incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) = 0;
    virtual uint8_t thh(uint32_t pixel) = 0;
    virtual uint8_t thhChip(uint32_t pixel, int32_t chip) = 0;
    virtual uint8_t maxThh() = 0;
    virtual double averageThh() = 0;
    virtual double averageThhChip(int32_t chip) = 0;
    virtual int thhMatrix(IByteBuff* buff, bool isChipByChip) = 0;
    virtual int thhMatrixChip(IByteBuff* buff, int32_t chip) = 0;
    virtual int setThhMatrix(const uint8_t* matrix, bool chipByChip) = 0;
    virtual int setThhMatrixChip(int32_t chip, const uint8_t* buff) = 0;
    virtual int setThhColumn(uint32_t colIndex, uint8_t thh) = 0;
    virtual int setThhRow(uint32_t rowIndex, uint8_t thh) = 0;
    virtual int setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh) = 0;
    virtual int setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh) = 0;
    virtual int setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh) = 0;

protected:
    ~IMpx3PixCfg() = default;
};

// Timepix3 and Timepix2 add nothing; their mask bit is 1 when masked and their test bit 1
// when on.
class ITpx3PixCfg : public IMpxPixCfg {
protected:
    ~ITpx3PixCfg() = default;
};

class ITpx2PixCfg : public IMpxPixCfg {
protected:
    ~ITpx2PixCfg() = default;
};

} // namespace zv
