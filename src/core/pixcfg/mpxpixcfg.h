// The per-pixel configuration records of one device (or of a caller's copy) and every
// operation on them that does not depend on the chip family. One instance per record type;
// the chip classes (pixcfgchip.h and the five family headers) join an instance with the
// family's interface.
//
// Records are bytes in chip-by-chip order, bytesPerPixel bytes each (two, low byte first,
// for Medipix3). The mask bit, the test bit and the low-threshold field of every family lie
// in a record's first byte, so the operations here touch only that byte and keep every
// other bit.
//
// The template takes no lock itself: a device's own configuration (the chip classes) runs its
// operations under the device's records lock, and a caller's copy is its caller's. Every
// index that comes from a caller is checked, so nothing outside the records, the caller's
// buffers or a frame's pixels is read or written.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/multichiplayout.h"
#include "databuff.h"
#include "zv/IMpxPixCfg.h"

namespace zv {

class IMpxFrame;
class ISettings;

// The four file forms, told apart by the last four characters of the path in any case.
enum class PixCfgFileKind { Unknown, Txt, Bpc, Mcf, Xml };
PixCfgFileKind pixCfgFileKind(const char* path);

// Where each family keeps its fields in a record's first byte: the record's bytes, the test
// bit's shift, and the low threshold's shift and mask.
template <uint32_t Bytes, uint8_t TestShift, uint8_t ThlShift, uint8_t ThlField>
struct PixCfgLayout {
    static constexpr uint32_t bytes = Bytes;
    static constexpr uint8_t testShift = TestShift;
    static constexpr uint8_t thlShift = ThlShift;
    static constexpr uint8_t thlField = ThlField;
};

template <typename T>
struct PixCfgRecord;
template <>
struct PixCfgRecord<_TPXPixCfg> : PixCfgLayout<1, 1, 2, 0x0F> {};
template <>
struct PixCfgRecord<_MXRPixCfg> : PixCfgLayout<1, 1, 2, 0x07> {};
template <>
struct PixCfgRecord<_MPX3PixCfg> : PixCfgLayout<2, 1, 3, 0x1F> {};
template <>
struct PixCfgRecord<_TPX3PixCfg> : PixCfgLayout<1, 5, 1, 0x0F> {};
template <>
struct PixCfgRecord<_TPX2PixCfg> : PixCfgLayout<1, 1, 2, 0x1F> {};

namespace pixcfgrun {

// The inner loops of the whole-matrix operations over one run of records, on plain
// pointers that cannot alias, so that a full upright run of 256 compiles to vector code.
// rec points at the run's first record; records are bpp bytes apart times stride.
template <uint32_t BPP, typename Out>
inline void read(uint8_t* __restrict out, const uint8_t* __restrict rec, int64_t stride, uint32_t n, uint8_t offset,
                 uint8_t shift, uint8_t mask, Out map)
{
    if (stride == 1 && n == 256) {
        for (uint32_t k = 0; k < 256; ++k)
            out[k] = map(static_cast<uint8_t>((rec[k * BPP + offset] >> shift) & mask));
        return;
    }
    for (uint32_t k = 0; k < n; ++k)
        out[k] = map(static_cast<uint8_t>((rec[int64_t(k) * stride * BPP + offset] >> shift) & mask));
}

template <uint32_t BPP, typename In>
inline void write(uint8_t* __restrict rec, const uint8_t* __restrict in, int64_t stride, uint32_t n, uint8_t offset,
                  uint8_t shift, uint8_t mask, In map)
{
    const uint8_t keep = static_cast<uint8_t>(~(mask << shift));
    if (stride == 1 && n == 256) {
        for (uint32_t k = 0; k < 256; ++k) {
            uint8_t& b = rec[k * BPP + offset];
            b = static_cast<uint8_t>((b & keep) | ((map(in[k]) & mask) << shift));
        }
        return;
    }
    for (uint32_t k = 0; k < n; ++k) {
        uint8_t& b = rec[int64_t(k) * stride * BPP + offset];
        b = static_cast<uint8_t>((b & keep) | ((map(in[k]) & mask) << shift));
    }
}

// Whole records between image order (out or in, bpp bytes per pixel) and the run.
template <uint32_t BPP>
inline void copyOut(uint8_t* __restrict out, const uint8_t* __restrict rec, int64_t stride, uint32_t n)
{
    if (stride == 1) {
        std::memcpy(out, rec, size_t(n) * BPP);
        return;
    }
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t b = 0; b < BPP; ++b)
            out[k * BPP + b] = rec[int64_t(k) * stride * BPP + b];
}

template <uint32_t BPP>
inline void copyIn(uint8_t* __restrict rec, const uint8_t* __restrict in, int64_t stride, uint32_t n)
{
    if (stride == 1) {
        std::memcpy(rec, in, size_t(n) * BPP);
        return;
    }
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t b = 0; b < BPP; ++b)
            rec[int64_t(k) * stride * BPP + b] = in[k * BPP + b];
}

} // namespace pixcfgrun

// The lock under which a configuration's records, dimensions and layout are read and changed:
// the owning device's records lock for a device's own configuration, none for a caller's
// copy. Other configurations are read under it too (copies, copyFromPixCfg).
class PixCfgRecordsAccess {
public:
    virtual std::recursive_mutex* recordsMutex() const { return nullptr; }
    // Lets the records go (see MpxPixCfg::dropRecords); nothing for other configurations.
    virtual void dropRecords() {}
    // dropRecords on cfg when it is a configuration of this kind.
    static void dropRecordsOf(IMpxPixCfg* cfg)
    {
        if (auto* access = dynamic_cast<PixCfgRecordsAccess*>(cfg))
            access->dropRecords();
    }
    // Holds cfg's lock until the hold ends; an empty hold for a configuration without one or
    // of another implementation.
    static std::unique_lock<std::recursive_mutex> hold(const IMpxPixCfg* cfg)
    {
        const auto* access = dynamic_cast<const PixCfgRecordsAccess*>(cfg);
        std::recursive_mutex* lock = access ? access->recordsMutex() : nullptr;
        return lock ? std::unique_lock<std::recursive_mutex>(*lock) : std::unique_lock<std::recursive_mutex>();
    }

protected:
    ~PixCfgRecordsAccess() = default;
};

// The operations of device configurations under way on this thread under the device's records
// lock, innermost first: a configuration's write to its device and its error reports (which
// reach the device's log receivers) asked inside one of them wait until it has let the lock go.
namespace pixcfgedit {
struct Edit {
    const void* cfg;
    bool send;
    Edit* outer;
    std::vector<std::pair<int, std::string>> logs;
};
inline thread_local Edit* current = nullptr;
struct Scope {
    explicit Scope(Edit* edit) { current = edit; }
    ~Scope() { current = current->outer; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
} // namespace pixcfgedit

template <typename T>
class MpxPixCfg : public PixCfgRecordsAccess {
public:
    static constexpr uint32_t CHIP_SIDE = 256;
    static constexpr uint64_t CHIP_PIXELS = 65536;
    static constexpr uint32_t BYTES_PER_PIXEL = PixCfgRecord<T>::bytes;

    // width and height: the assembled image in pixels; layout: the device's, not owned, or
    // null. The records are sized to width x height bytes but not filled: the chip class
    // fills them.
    MpxPixCfg(std::vector<std::string> chipIds, uint64_t width, uint64_t height, const MultiChipLayout* layout);
    virtual ~MpxPixCfg();

    MpxPixCfg(const MpxPixCfg&) = delete;
    MpxPixCfg& operator=(const MpxPixCfg&) = delete;

    virtual int pixCfgType() const = 0;
    virtual int pixCfgData(unsigned char** cfg, uint64_t* size);

    virtual int maskAll(bool masked);
    virtual int maskAllChip(int32_t chip, bool masked);
    virtual int mask(uint32_t pixel, bool masked);
    virtual int maskChip(uint32_t pixel, int32_t chip, bool masked);
    virtual int maskColumn(uint32_t colIndex, bool masked);
    virtual int maskColumnChip(uint32_t colIndex, int32_t chip, bool masked);
    virtual int maskRow(uint32_t rowIndex, bool masked);
    virtual int maskRowChip(uint32_t rowIndex, int32_t chip, bool masked);
    virtual int maskRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool masked);
    virtual bool isMasked(uint32_t pixel);
    virtual bool isMaskedChip(uint32_t pixel, int32_t chip);
    virtual bool isMaskedColumn(uint32_t colIndex);
    virtual bool isMaskedColumnChip(uint32_t colIndex, int32_t chip);
    virtual bool isMaskedRow(uint32_t rowIndex);
    virtual bool isMaskedRowChip(uint32_t rowIndex, int32_t chip);
    virtual uint64_t maskedCount();
    virtual uint64_t maskedCountChip(int32_t chip);
    virtual int maskMatrix(IByteBuff* buff, bool isChipByChip);
    virtual int maskMatrixChip(IByteBuff* buff, int32_t chip);
    virtual int setMaskMatrix(const uint8_t* matrix, bool chipByChip);
    virtual int setMaskMatrixChip(int32_t chip, const uint8_t* buff);

    virtual int setTestBitAll(bool tbOn);
    virtual int setTestBitAllChip(int32_t chip, bool tbOn);
    virtual int setTestBit(uint32_t pixel, bool tbOn);
    virtual int setTestBitChip(uint32_t pixel, int32_t chip, bool tbOn);
    virtual int setTestBitColumn(uint32_t colIndex, bool tbOn);
    virtual int setTestBitRow(uint32_t rowIndex, bool tbOn);
    virtual int setTestBitColumnChip(uint32_t colIndex, int32_t chip, bool tbOn);
    virtual int setTestBitRowChip(uint32_t rowIndex, int32_t chip, bool tbOn);
    virtual int setTestBitRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool tbOn);
    virtual bool isTestBitOn(uint32_t pixel);
    virtual bool isTestBitOnChip(uint32_t pixel, int32_t chip);
    virtual uint64_t testBitOnCount();
    virtual uint64_t testBitOnCountChip(int32_t chip);
    virtual bool isTestBitOnColumn(uint32_t colIndex);
    virtual bool isTestBitOnColumnChip(uint32_t colIndex, int32_t chip);
    virtual bool isTestBitOnRow(uint32_t rowIndex);
    virtual bool isTestBitOnRowChip(uint32_t rowIndex, int32_t chip);
    virtual int testBitMatrix(IByteBuff* buff, bool isChipByChip);
    virtual int testBitMatrixChip(IByteBuff* buff, int32_t chip);
    virtual int setTestBitMatrix(const uint8_t* matrix, bool chipByChip);
    virtual int setTestBitMatrixChip(int32_t chip, const uint8_t* buff);

    virtual int setThlAll(uint8_t thl);
    virtual int setThlAllChip(int32_t chip, uint8_t thl);
    virtual int setThl(uint32_t pixel, uint8_t thl);
    virtual int setThlChip(uint32_t pixel, int32_t chip, uint8_t thl);
    virtual int setThlColumn(uint32_t colIndex, uint8_t thl);
    virtual int setThlColumnChip(uint32_t colIndex, int32_t chip, uint8_t thl);
    virtual int setThlRow(uint32_t rowIndex, uint8_t thl);
    virtual int setThlRowChip(uint32_t rowIndex, int32_t chip, uint8_t thl);
    virtual int incThlColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange);
    virtual int incThlRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange);
    virtual int setThlRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thl);
    virtual int incThlCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange);
    virtual uint8_t thl(uint32_t pixel);
    virtual uint8_t thlChip(uint32_t pixel, int32_t chip);
    virtual double averageThl();
    virtual double averageThlChip(int32_t chip);
    virtual int thlMatrix(IByteBuff* buff, bool isChipByChip);
    virtual int thlMatrixChip(IByteBuff* buff, int32_t chip);
    virtual int setThlMatrix(const uint8_t* matrix, bool chipByChip);
    virtual int setThlMatrixChip(int32_t chip, const uint8_t* buff);
    virtual uint8_t maxThl() const = 0;

    virtual uint64_t size() const { return matrixSize; }
    virtual uint64_t byteSize() const { return records.size; }
    virtual unsigned char* raw() { return records.data; }
    virtual uint64_t width() const { return matrixWidth; }
    virtual uint64_t height() const { return matrixHeight; }
    virtual const unsigned char* rawConst() const { return records.data; }

    // Files and settings stores (mpxpixcfg_files.cpp).
    virtual int copyFromPixCfg(const IMpxPixCfg* pixCfg);
    virtual int loadFromFile(const char* fileName, uint32_t type);
    virtual int saveToFile(const char* fileName, uint32_t type);
    virtual int loadFromSettings(const ISettings* settings);
    virtual int saveToSettings(ISettings* settings);
    // Every chip's block from section prefix + chip ID (prefix may be null), key
    // "BinaryPixelCfg"; written to the device only when every chip was read and send is set.
    // 0; -1009 when a chip's value is missing, unreadable, or longer or shorter than the
    // chip's block (the records are then unchanged); -1005 for a null store.
    virtual int loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool send);
    // 0; -1005 for a null store.
    virtual int saveToSettingsPrefix(ISettings* settings, const char* prefix);
    // The template has no default and no device: 0, nothing done.
    virtual int setDefault() { return 0; }
    virtual int setToDevice() { return 0; }

    virtual int setSpacingPixCfg(uint32_t spacing, uint32_t subIndex);
    virtual int setTestBitByMaskBit(bool manualTpBits);
    virtual int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits);
    virtual int destroy();

    virtual bool hasDefault() { return false; }
    // Reports the error (the chip classes: to the owning device or the core log) and
    // returns code; the template logs nothing.
    virtual int logErrorV(int code, const char* format, va_list args) const { return code; }

    // Bulk access by bit kind (ZV_PIXCFG_*): data holds one byte per image pixel (two for
    // the whole Medipix3 record), size() pixels. Unknown kinds do nothing. Not written to the
    // device.
    virtual void setBits(uint32_t kind, const uint8_t* data);
    virtual void getBits(uint32_t kind, uint8_t* data);

    // Whether a device owns the object (chip classes); such an object never takes another
    // configuration's layout or chip IDs.
    virtual bool hasOwnerDevice() const { return false; }

    int setSpacingPixCfgImpl(uint32_t spacing, uint32_t subIndex, bool toDevice);
    int setTestBitByMaskBitImpl(bool manualTpBits, bool toDevice);
    int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const std::vector<std::string>& chipIdList() const { return chipIds; }
    const MultiChipLayout* chipLayout() const { return layout; }

    // For a device left as a shell (its hardware handed back under a run that never
    // returned): lets the records go under the records lock. The object stays, so that a
    // pointer to it handed out earlier reaches no freed memory; it answers from then on as a
    // configuration of no pixels (no records, no dimensions, no layout), whose operations
    // refuse every index and whose raw() is null.
    void dropRecords() override;

protected:
    // One field of a record: (byte[offset] >> shift) & mask.
    struct Field {
        uint8_t offset;
        uint8_t shift;
        uint8_t mask;
    };
    static constexpr uint64_t NO_RECORD = ~uint64_t(0);
    static constexpr Field MASK_FIELD{0, 0, 1};
    static constexpr Field TEST_FIELD{0, PixCfgRecord<T>::testShift, 1};
    static constexpr Field THL_FIELD{0, PixCfgRecord<T>::thlShift, PixCfgRecord<T>::thlField};

    uint64_t recordCount() const { return records.size / BYTES_PER_PIXEL; }
    uint8_t* record(uint64_t index) { return records.data + index * BYTES_PER_PIXEL; }
    const uint8_t* record(uint64_t index) const { return records.data + index * BYTES_PER_PIXEL; }
    static uint8_t getField(const uint8_t* rec, Field f)
    {
        return static_cast<uint8_t>((rec[f.offset] >> f.shift) & f.mask);
    }
    static void putField(uint8_t* rec, Field f, uint8_t value)
    {
        uint8_t& b = rec[f.offset];
        b = static_cast<uint8_t>((b & ~(f.mask << f.shift)) | ((value & f.mask) << f.shift));
    }

    // Sets matrixWidth and matrixHeight from the layout when there is one.
    void refreshDimensions();
    // The record of image pixel p (dimensions refreshed by the caller), or NO_RECORD.
    uint64_t imageRecord(uint64_t pixel) const;
    bool validChip(int32_t chip) const { return chip >= 0 && (uint64_t(chip) + 1) * CHIP_PIXELS <= recordCount(); }
    // -1005 with a logged text; nothing was changed.
    int badChip(int32_t chip) const;
    int badIndex(const char* what, uint64_t index, uint64_t limit) const;
    int nullPointer(const char* what) const;
    // A changing operation ends here: its failure, or the write to the device.
    int finish(int rc) { return rc < 0 ? rc : setToDevice(); }
    // The field values of a mask or test state.
    uint8_t maskBits(bool masked) const { return masked ? maskedValue : unmaskedValue; }
    uint8_t testBits(bool on) const { return on ? testOnValue : testOffValue; }
    // Visitors for the shape walkers: store value in field F of each record, or add inc to it
    // as incField does. The field is a template argument, so that each field's walks are
    // their own instantiations with its shift and mask as constants.
    template <Field F>
    static auto store(uint8_t value)
    {
        return [value](uint8_t* rec) { putField(rec, F, value); };
    }
    template <Field F>
    auto add(uint8_t maxValue, int32_t inc, bool maskOutOfRange)
    {
        return [this, maxValue, inc, maskOutOfRange](uint8_t* rec) {
            incField(rec, F, maxValue, inc, maskOutOfRange);
        };
    }

    // Walks the image pixels below count: run(i, record, stride, n) for n pixels from image
    // pixel i whose records are record, record + stride, ... (stride may be negative; one
    // call per row run of 256 where the layout's table is linear there, else n = 1), and
    // miss(i) for a pixel without a record.
    template <typename Run, typename Miss>
    void walkImageRuns(uint64_t count, Run&& run, Miss&& miss);
    // Calls fn(record) for the pixels of one shape; 0 or -1005 (logged, nothing visited).
    template <typename Fn>
    int forImagePixel(uint32_t pixel, Fn&& fn);
    template <typename Fn>
    int forChipPixel(uint32_t pixel, int32_t chip, Fn&& fn);
    template <typename Fn>
    int forImageColumn(uint32_t colIndex, Fn&& fn);
    template <typename Fn>
    int forImageRow(uint32_t rowIndex, Fn&& fn);
    template <typename Fn>
    int forChipColumn(uint32_t colIndex, int32_t chip, Fn&& fn);
    template <typename Fn>
    int forChipRow(uint32_t rowIndex, int32_t chip, Fn&& fn);
    template <typename Fn>
    int forChip(int32_t chip, Fn&& fn);
    template <typename Fn>
    void forAll(Fn&& fn);
    template <typename Fn>
    int forRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, Fn&& fn);
    // Visits image column or row records without logging; false when the index is out of
    // range.
    template <typename Fn>
    bool visitImageColumn(uint32_t colIndex, Fn&& fn);
    template <typename Fn>
    bool visitImageRow(uint32_t rowIndex, Fn&& fn);
    // The records of count image pixels first, first + step, ... that have one.
    template <typename Fn>
    void visitImageLine(uint64_t first, uint64_t step, uint64_t count, Fn&& fn);
    // A chip's column or row: chip-relative record first, first + step, ... (256 of them)
    // after the chip and the line's index (what names it in the error) are checked.
    template <typename Fn>
    int forChipLine(int32_t chip, uint32_t index, const char* what, uint64_t first, uint64_t step, Fn&& fn);

    // Field helpers shared with the chip classes. value(byte) maps a matrix byte to a field
    // value; out(field) maps a field value to a matrix byte. Every caller passes a lambda of its
    // own, even where two maps read alike: a map type shared by two fields makes one
    // instantiation for both, whose loop no longer has the field as a constant and runs up to
    // four times slower.
    template <typename Value>
    int writeMatrix(const uint8_t* matrix, bool chipByChip, Field f, Value&& value);
    template <typename Value>
    int writeMatrixChip(int32_t chip, const uint8_t* matrix, Field f, Value&& value);
    template <typename Out>
    int readMatrix(IByteBuff* buff, bool isChipByChip, Field f, Out&& out);
    template <typename Out>
    int readMatrixChip(IByteBuff* buff, int32_t chip, Field f, Out&& out);
    // Value of the field at image pixel p, or fallback when p is out of range.
    uint8_t readImageField(uint32_t pixel, Field f, uint8_t fallback);
    uint8_t readChipField(uint32_t pixel, int32_t chip, Field f, uint8_t fallback) const;
    uint64_t countEqual(Field f, uint8_t value) const;
    uint64_t countEqualChip(int32_t chip, Field f, uint8_t value) const;
    // Mean of the field over all records (0 without records) or over one chip.
    double averageField(Field f) const;
    double averageFieldChip(int32_t chip, Field f) const;
    bool noneEqualImageColumn(uint32_t colIndex, Field f, uint8_t value);
    bool noneEqualImageRow(uint32_t rowIndex, Field f, uint8_t value);
    bool noneEqualChipColumn(uint32_t colIndex, int32_t chip, Field f, uint8_t value) const;
    bool noneEqualChipRow(uint32_t rowIndex, int32_t chip, Field f, uint8_t value) const;
    // Whether no record of a chip's line (see forChipLine) holds value in field f; true for a
    // bad chip or index.
    bool noneEqualChipLine(int32_t chip, uint32_t index, uint64_t first, uint64_t step, Field f, uint8_t value) const;
    // Adds inc to the field of one record, clamping to 0..maxValue and masking a clamped
    // pixel when asked.
    void incField(uint8_t* rec, Field f, uint8_t maxValue, int32_t inc, bool maskOutOfRange);
    // The counting-over pass for one element type of the frame.
    template <typename E>
    int incCountingOverImpl(IMpxFrame* frame, E value, int32_t inc, bool maskOutOfRange, Field f, uint8_t maxValue);
    // Dispatches on the frame's element type; 0 and nothing done for another type.
    int incCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange, Field f, uint8_t maxValue);
    // setBits/getBits for one field: data holds one byte per image pixel.
    void setFieldBits(const uint8_t* data, Field f);
    void getFieldBits(uint8_t* data, Field f);
    template <typename Out>
    void getFieldBits(uint8_t* data, Field f, Out&& out)
    {
        if (!data)
            return;
        const uint8_t* recs = records.data;
        walkImageRuns(
            matrixSize,
            [&](uint64_t i, uint64_t r, int64_t stride, uint32_t n) {
                pixcfgrun::read<BYTES_PER_PIXEL>(data + i, recs + r * BYTES_PER_PIXEL, stride, n, f.offset, f.shift,
                                                 f.mask, out);
            },
            [&](uint64_t i) { data[i] = 0; });
    }
    // Scratch buffer of the text form: room for every pixel's record.
    uint64_t scratchSize() const
    {
        const uint64_t pixels = matrixSize * BYTES_PER_PIXEL;
        return records.size > pixels ? records.size : pixels;
    }

    Buffer<unsigned char> records;
    Buffer<unsigned char> spacingBackup;
    std::vector<std::string> chipIds;
    // The device's layout (its own configuration, under the device's lock), or the copy's
    // own: a snapshot of its source's, which no other thread changes.
    const MultiChipLayout* layout;
    std::shared_ptr<const MultiChipLayout> ownLayout;
    uint64_t matrixWidth;
    uint64_t matrixHeight;
    uint64_t matrixSize;
    uint8_t maskedValue;
    uint8_t unmaskedValue;
    uint8_t testOnValue;
    uint8_t testOffValue;
};

// ---- shape walkers ----

template <typename T>
template <typename Run, typename Miss>
void MpxPixCfg<T>::walkImageRuns(uint64_t count, Run&& run, Miss&& miss)
{
    refreshDimensions();
    const uint64_t recs = recordCount();
    const unsigned int* table = layout ? layout->indexTable() : nullptr;
    if (!table) {
        const uint64_t n = count < recs ? count : recs;
        for (uint64_t base = 0; base < n; base += CHIP_SIDE)
            run(base, base, int64_t(1), static_cast<uint32_t>(n - base < CHIP_SIDE ? n - base : CHIP_SIDE));
        for (uint64_t i = n; i < count; ++i)
            miss(i);
        return;
    }
    const uint64_t tableSize = layout->indexTableSize();
    const unsigned int* starts = layout->indexRunStarts();
    const int32_t* strides = layout->indexRunStrides();
    const uint64_t mapped = count < tableSize ? count : tableSize;
    const uint64_t runs = (starts && strides) ? mapped / CHIP_SIDE : 0;
    for (uint64_t r = 0; r < runs; ++r) {
        const uint64_t base = r * CHIP_SIDE;
        const int64_t start = starts[r];
        const int64_t stride = strides[r];
        const int64_t last = start + int64_t(CHIP_SIDE - 1) * stride;
        // A linear run lies inside the records when both its ends do.
        if (stride != 0 && last >= 0 && uint64_t(last) < recs && uint64_t(start) < recs) {
            run(base, uint64_t(start), stride, CHIP_SIDE);
            continue;
        }
        for (uint64_t k = 0; k < CHIP_SIDE; ++k) {
            const uint64_t rec = table[base + k];
            if (rec < recs)
                run(base + k, rec, int64_t(1), 1u);
            else
                miss(base + k);
        }
    }
    for (uint64_t i = runs * CHIP_SIDE; i < count; ++i) {
        const uint64_t rec = i < tableSize ? table[i] : NO_RECORD;
        if (rec < recs)
            run(i, rec, int64_t(1), 1u);
        else
            miss(i);
    }
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forImagePixel(uint32_t pixel, Fn&& fn)
{
    refreshDimensions();
    const uint64_t rec = pixel < matrixSize ? imageRecord(pixel) : NO_RECORD;
    if (rec == NO_RECORD)
        return badIndex("pixel index", pixel, matrixSize);
    fn(record(rec));
    return 0;
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forChipPixel(uint32_t pixel, int32_t chip, Fn&& fn)
{
    if (!validChip(chip))
        return badChip(chip);
    if (pixel >= CHIP_PIXELS)
        return badIndex("chip pixel index", pixel, CHIP_PIXELS);
    fn(record(uint64_t(chip) * CHIP_PIXELS + pixel));
    return 0;
}

template <typename T>
template <typename Fn>
void MpxPixCfg<T>::visitImageLine(uint64_t first, uint64_t step, uint64_t count, Fn&& fn)
{
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = first + k * step;
        const uint64_t rec = p < matrixSize ? imageRecord(p) : NO_RECORD;
        if (rec != NO_RECORD)
            fn(record(rec));
    }
}

template <typename T>
template <typename Fn>
bool MpxPixCfg<T>::visitImageColumn(uint32_t colIndex, Fn&& fn)
{
    refreshDimensions();
    if (colIndex >= matrixWidth)
        return false;
    visitImageLine(colIndex, matrixWidth, matrixHeight, fn);
    return true;
}

template <typename T>
template <typename Fn>
bool MpxPixCfg<T>::visitImageRow(uint32_t rowIndex, Fn&& fn)
{
    refreshDimensions();
    if (rowIndex >= matrixHeight)
        return false;
    visitImageLine(uint64_t(rowIndex) * matrixWidth, 1, matrixWidth, fn);
    return true;
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forImageColumn(uint32_t colIndex, Fn&& fn)
{
    return visitImageColumn(colIndex, fn) ? 0 : badIndex("column index", colIndex, matrixWidth);
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forImageRow(uint32_t rowIndex, Fn&& fn)
{
    return visitImageRow(rowIndex, fn) ? 0 : badIndex("row index", rowIndex, matrixHeight);
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forChipLine(int32_t chip, uint32_t index, const char* what, uint64_t first, uint64_t step, Fn&& fn)
{
    if (!validChip(chip))
        return badChip(chip);
    if (index >= CHIP_SIDE)
        return badIndex(what, index, CHIP_SIDE);
    const uint64_t base = uint64_t(chip) * CHIP_PIXELS + first;
    for (uint64_t k = 0; k < CHIP_SIDE; ++k)
        fn(record(base + k * step));
    return 0;
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forChipColumn(uint32_t colIndex, int32_t chip, Fn&& fn)
{
    return forChipLine(chip, colIndex, "chip column index", colIndex, CHIP_SIDE, fn);
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forChipRow(uint32_t rowIndex, int32_t chip, Fn&& fn)
{
    return forChipLine(chip, rowIndex, "chip row index", uint64_t(rowIndex) * CHIP_SIDE, 1, fn);
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forChip(int32_t chip, Fn&& fn)
{
    if (!validChip(chip))
        return badChip(chip);
    uint8_t* rec = record(uint64_t(chip) * CHIP_PIXELS);
    for (uint64_t i = 0; i < CHIP_PIXELS; ++i, rec += BYTES_PER_PIXEL)
        fn(rec);
    return 0;
}

template <typename T>
template <typename Fn>
void MpxPixCfg<T>::forAll(Fn&& fn)
{
    uint8_t* rec = records.data;
    const uint64_t n = recordCount();
    for (uint64_t i = 0; i < n; ++i, rec += BYTES_PER_PIXEL)
        fn(rec);
}

template <typename T>
template <typename Fn>
int MpxPixCfg<T>::forRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, Fn&& fn)
{
    refreshDimensions();
    // An empty rectangle touches nothing and is not an error. The ends are reckoned in 64
    // bits: a rectangle whose end lies beyond 2^32 lies outside any matrix, and wrapping it
    // round to a small end would report success for pixels never touched.
    if (width == 0 || height == 0)
        return 0;
    const uint64_t xEnd = static_cast<uint64_t>(x) + width;
    const uint64_t yEnd = static_cast<uint64_t>(y) + height;
    if (xEnd > matrixWidth || yEnd > matrixHeight)
        return logError(-1005, "Rectangle (%u, %u, %u x %u) lies outside the matrix (%llu x %llu)", x, y, width,
                        height, static_cast<unsigned long long>(matrixWidth),
                        static_cast<unsigned long long>(matrixHeight));
    for (uint64_t row = y; row < yEnd; ++row) {
        for (uint64_t col = x; col < xEnd; ++col) {
            const uint64_t p = row * matrixWidth + col;
            const uint64_t rec = p < matrixSize ? imageRecord(p) : NO_RECORD;
            if (rec != NO_RECORD)
                fn(record(rec));
        }
    }
    return 0;
}

template <typename T>
template <typename Value>
int MpxPixCfg<T>::writeMatrix(const uint8_t* matrix, bool chipByChip, Field f, Value&& value)
{
    if (!matrix)
        return nullPointer("Matrix");
    uint8_t* recs = records.data;
    auto run = [&](uint64_t i, uint64_t r, int64_t stride, uint32_t n) {
        pixcfgrun::write<BYTES_PER_PIXEL>(recs + r * BYTES_PER_PIXEL, matrix + i, stride, n, f.offset, f.shift, f.mask,
                                          value);
    };
    if (chipByChip) {
        const uint64_t n = matrixSize < recordCount() ? matrixSize : recordCount();
        for (uint64_t base = 0; base < n; base += CHIP_SIDE)
            run(base, base, 1, static_cast<uint32_t>(n - base < CHIP_SIDE ? n - base : CHIP_SIDE));
        return 0;
    }
    walkImageRuns(matrixSize, run, [](uint64_t) {});
    return 0;
}

template <typename T>
template <typename Value>
int MpxPixCfg<T>::writeMatrixChip(int32_t chip, const uint8_t* matrix, Field f, Value&& value)
{
    if (!matrix)
        return nullPointer("Matrix");
    if (!validChip(chip))
        return badChip(chip);
    uint8_t* rec = record(uint64_t(chip) * CHIP_PIXELS);
    for (uint64_t base = 0; base < CHIP_PIXELS; base += CHIP_SIDE)
        pixcfgrun::write<BYTES_PER_PIXEL>(rec + base * BYTES_PER_PIXEL, matrix + base, 1, CHIP_SIDE, f.offset, f.shift,
                                          f.mask, value);
    return 0;
}

template <typename T>
template <typename Out>
int MpxPixCfg<T>::readMatrix(IByteBuff* buff, bool isChipByChip, Field f, Out&& out)
{
    if (!buff)
        return nullPointer("Buffer");
    buff->resizeByte(matrixSize);
    uint8_t* dst = buff->dataByte();
    if (!dst)
        return 0;
    const uint8_t* recs = records.data;
    auto run = [&](uint64_t i, uint64_t r, int64_t stride, uint32_t n) {
        pixcfgrun::read<BYTES_PER_PIXEL>(dst + i, recs + r * BYTES_PER_PIXEL, stride, n, f.offset, f.shift, f.mask,
                                         out);
    };
    if (isChipByChip) {
        const uint64_t n = matrixSize < recordCount() ? matrixSize : recordCount();
        for (uint64_t base = 0; base < n; base += CHIP_SIDE)
            run(base, base, 1, static_cast<uint32_t>(n - base < CHIP_SIDE ? n - base : CHIP_SIDE));
        if (n < matrixSize)
            std::memset(dst + n, 0, matrixSize - n);
        return 0;
    }
    walkImageRuns(matrixSize, run, [&](uint64_t i) { dst[i] = 0; });
    return 0;
}

template <typename T>
template <typename Out>
int MpxPixCfg<T>::readMatrixChip(IByteBuff* buff, int32_t chip, Field f, Out&& out)
{
    if (!buff)
        return nullPointer("Buffer");
    if (!validChip(chip))
        return badChip(chip);
    buff->resizeByte(CHIP_PIXELS);
    uint8_t* dst = buff->dataByte();
    const uint8_t* rec = record(uint64_t(chip) * CHIP_PIXELS);
    for (uint64_t base = 0; base < CHIP_PIXELS; base += CHIP_SIDE)
        pixcfgrun::read<BYTES_PER_PIXEL>(dst + base, rec + base * BYTES_PER_PIXEL, 1, CHIP_SIDE, f.offset, f.shift,
                                         f.mask, out);
    return 0;
}

extern template class MpxPixCfg<_TPXPixCfg>;
extern template class MpxPixCfg<_MXRPixCfg>;
extern template class MpxPixCfg<_MPX3PixCfg>;
extern template class MpxPixCfg<_TPX3PixCfg>;
extern template class MpxPixCfg<_TPX2PixCfg>;

} // namespace zv
