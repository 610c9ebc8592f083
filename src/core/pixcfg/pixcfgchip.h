// The part every chip class shares: the join of a template instance (the records and their
// operations) with the family's interface, the owning device and the release rules.
//
// Each interface slot that the template answers is forwarded here to the template's
// operation of the same name; a chip class that declares an operation again overrides it in
// both views. The chip classes supply pixCfgType(), maxThl(), setDefault() and hasDefault()
// (Timepix3 and Timepix2 through PlainPixCfgChip below); the families with a high threshold
// take its operations from ThhPixCfgChip below.
#pragma once

#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pixcfg/mpxpixcfg.h"
#include "pixcfg/pixcfgowner.h"
#include "strutils.h"
#include "zvlog.h"

namespace zv {

template <typename R, typename I>
class PixCfgChip : public MpxPixCfg<R>, public I {
public:
    using Base = MpxPixCfg<R>;

    // The device's own configuration is built without an owner, so that filling its first
    // records writes nothing; the chip class sets the owner last.
    PixCfgChip(std::vector<std::string> chipIds, uint64_t width, uint64_t height, const MultiChipLayout* layout)
        : Base(std::move(chipIds), width, height, layout)
    {
    }

    // A copy: no chip IDs, no dimensions, no layout, until the chip class sizes it and copies
    // its source.
    PixCfgChip() : Base({}, 0, 0, nullptr) {}

    // Writes the records to the owning device; a copy has none and answers 0. Asked inside
    // one of this configuration's changes on this thread, the write follows once the change
    // has let the records lock go (see changing()), and 0 is answered here.
    int setToDevice() override
    {
        if (!ownerDevice)
            return 0;
        if (pixcfgedit::Edit* edit = editOf(this)) {
            edit->send = true;
            return 0;
        }
        return ownerDevice->setPixCfg(static_cast<const I*>(this));
    }

    // A change that writes the records to the device: for the device's own configuration,
    // under the hold the write takes (see PixCfgOwner::holdForPixCfgChange), so that a device
    // that refuses the write refuses the change too. Inside one of this configuration's
    // changes, the outer change holds the device already.
    template <typename Op>
    int altering(Op&& op)
    {
        if (!ownerDevice || editOf(this))
            return changing(op);
        return ownerDevice->holdForPixCfgChange([&] { return changing(op); });
    }

    // A change that takes its own locks (a copy in from another configuration) under the same
    // hold, for the device's own configuration, outside any of its changes: the device is
    // taken before the records, in the order its writes take them.
    template <typename Op>
    int holding(Op&& op)
    {
        if (!ownerDevice || editOf(this))
            return op();
        return ownerDevice->holdForPixCfgChange([&] { return op(); });
    }

    // The owning device's records lock; none for a copy.
    std::recursive_mutex* recordsMutex() const override
    {
        return ownerDevice ? ownerDevice->pixCfgRecordsMutex() : nullptr;
    }

    // To the owning device's log and last error, or to the core log for a copy. Inside one of
    // this configuration's operations on this thread the report follows once the operation has
    // let the records lock go: the device's log receivers run without it.
    int logErrorV(int code, const char* format, va_list args) const override
    {
        if (ownerDevice) {
            if (pixcfgedit::Edit* edit = editOf(this)) {
                edit->logs.emplace_back(code, ::str::formatV(format, args));
                return code;
            }
            return ownerDevice->logErrorV(code, format, args);
        }
        zvLogMsgV(0, format, args);
        return code;
    }

    // Releases a copy. The device's own configuration must outlive the device's use of it,
    // so only the device may release it (detachFromOwner() first).
    int destroy() override
    {
        if (ownerDevice)
            return this->logError(-1026, "The device's own pixel configuration is released by its device");
        delete this;
        return 0;
    }

    bool hasOwnerDevice() const override { return ownerDevice != nullptr; }

    // The device calls this when it tears its configuration down, then destroy().
    void detachFromOwner() { ownerDevice = nullptr; }

    // The device's chip layout changed (same chip count): the image size follows it; the
    // records stay where they are.
    void chipLayoutChanged()
    {
        if (!this->layout)
            return;
        this->matrixWidth = static_cast<uint32_t>(this->layout->width() * Base::CHIP_SIDE);
        this->matrixHeight = static_cast<uint32_t>(this->layout->height() * Base::CHIP_SIDE);
    }

    PixCfgOwner* owner() const { return ownerDevice; }

    int pixCfgData(unsigned char** cfg, uint64_t* size) override
    {
        return changing([&] { return Base::pixCfgData(cfg, size); });
    }
    int maskAll(bool masked) override { return altering([&] { return Base::maskAll(masked); }); }
    int maskAllChip(int32_t chip, bool masked) override
    {
        return altering([&] { return Base::maskAllChip(chip, masked); });
    }
    int mask(uint32_t pixel, bool masked) override { return altering([&] { return Base::mask(pixel, masked); }); }
    int maskChip(uint32_t pixel, int32_t chip, bool masked) override
    {
        return altering([&] { return Base::maskChip(pixel, chip, masked); });
    }
    int maskColumn(uint32_t colIndex, bool masked) override
    {
        return altering([&] { return Base::maskColumn(colIndex, masked); });
    }
    int maskColumnChip(uint32_t colIndex, int32_t chip, bool masked) override
    {
        return altering([&] { return Base::maskColumnChip(colIndex, chip, masked); });
    }
    int maskRow(uint32_t rowIndex, bool masked) override
    {
        return altering([&] { return Base::maskRow(rowIndex, masked); });
    }
    int maskRowChip(uint32_t rowIndex, int32_t chip, bool masked) override
    {
        return altering([&] { return Base::maskRowChip(rowIndex, chip, masked); });
    }
    int maskRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool masked) override
    {
        return altering([&] { return Base::maskRect(x, y, width, height, masked); });
    }
    bool isMasked(uint32_t pixel) override { return reading([&] { return Base::isMasked(pixel); }); }
    bool isMaskedChip(uint32_t pixel, int32_t chip) override
    {
        return reading([&] { return Base::isMaskedChip(pixel, chip); });
    }
    bool isMaskedColumn(uint32_t colIndex) override { return reading([&] { return Base::isMaskedColumn(colIndex); }); }
    bool isMaskedColumnChip(uint32_t colIndex, int32_t chip) override
    {
        return reading([&] { return Base::isMaskedColumnChip(colIndex, chip); });
    }
    bool isMaskedRow(uint32_t rowIndex) override { return reading([&] { return Base::isMaskedRow(rowIndex); }); }
    bool isMaskedRowChip(uint32_t rowIndex, int32_t chip) override
    {
        return reading([&] { return Base::isMaskedRowChip(rowIndex, chip); });
    }
    uint64_t maskedCount() override { return reading([&] { return Base::maskedCount(); }); }
    uint64_t maskedCountChip(int32_t chip) override { return reading([&] { return Base::maskedCountChip(chip); }); }
    int maskMatrix(IByteBuff* buff, bool isChipByChip) override
    {
        return changing([&] { return Base::maskMatrix(buff, isChipByChip); });
    }
    int maskMatrixChip(IByteBuff* buff, int32_t chip) override
    {
        return changing([&] { return Base::maskMatrixChip(buff, chip); });
    }
    int setMaskMatrix(const uint8_t* matrix, bool chipByChip) override
    {
        return altering([&] { return Base::setMaskMatrix(matrix, chipByChip); });
    }
    int setMaskMatrixChip(int32_t chip, const uint8_t* buff) override
    {
        return altering([&] { return Base::setMaskMatrixChip(chip, buff); });
    }
    int setTestBitAll(bool tbOn) override { return altering([&] { return Base::setTestBitAll(tbOn); }); }
    int setTestBitAllChip(int32_t chip, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitAllChip(chip, tbOn); });
    }
    int setTestBit(uint32_t pixel, bool tbOn) override
    {
        return altering([&] { return Base::setTestBit(pixel, tbOn); });
    }
    int setTestBitChip(uint32_t pixel, int32_t chip, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitChip(pixel, chip, tbOn); });
    }
    int setTestBitColumn(uint32_t colIndex, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitColumn(colIndex, tbOn); });
    }
    int setTestBitRow(uint32_t rowIndex, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitRow(rowIndex, tbOn); });
    }
    int setTestBitColumnChip(uint32_t colIndex, int32_t chip, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitColumnChip(colIndex, chip, tbOn); });
    }
    int setTestBitRowChip(uint32_t rowIndex, int32_t chip, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitRowChip(rowIndex, chip, tbOn); });
    }
    int setTestBitRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, bool tbOn) override
    {
        return altering([&] { return Base::setTestBitRect(x, y, width, height, tbOn); });
    }
    bool isTestBitOn(uint32_t pixel) override { return reading([&] { return Base::isTestBitOn(pixel); }); }
    bool isTestBitOnChip(uint32_t pixel, int32_t chip) override
    {
        return reading([&] { return Base::isTestBitOnChip(pixel, chip); });
    }
    bool isTestBitOnColumn(uint32_t colIndex) override
    {
        return reading([&] { return Base::isTestBitOnColumn(colIndex); });
    }
    bool isTestBitOnColumnChip(uint32_t colIndex, int32_t chip) override
    {
        return reading([&] { return Base::isTestBitOnColumnChip(colIndex, chip); });
    }
    bool isTestBitOnRow(uint32_t rowIndex) override { return reading([&] { return Base::isTestBitOnRow(rowIndex); }); }
    bool isTestBitOnRowChip(uint32_t rowIndex, int32_t chip) override
    {
        return reading([&] { return Base::isTestBitOnRowChip(rowIndex, chip); });
    }
    uint64_t testBitOnCount() override { return reading([&] { return Base::testBitOnCount(); }); }
    uint64_t testBitOnCountChip(int32_t chip) override
    {
        return reading([&] { return Base::testBitOnCountChip(chip); });
    }
    int testBitMatrix(IByteBuff* buff, bool isChipByChip) override
    {
        return changing([&] { return Base::testBitMatrix(buff, isChipByChip); });
    }
    int testBitMatrixChip(IByteBuff* buff, int32_t chip) override
    {
        return changing([&] { return Base::testBitMatrixChip(buff, chip); });
    }
    int setTestBitMatrix(const uint8_t* matrix, bool chipByChip) override
    {
        return altering([&] { return Base::setTestBitMatrix(matrix, chipByChip); });
    }
    int setTestBitMatrixChip(int32_t chip, const uint8_t* buff) override
    {
        return altering([&] { return Base::setTestBitMatrixChip(chip, buff); });
    }
    int setThlAll(uint8_t thl) override { return altering([&] { return Base::setThlAll(thl); }); }
    int setThlAllChip(int32_t chip, uint8_t thl) override
    {
        return altering([&] { return Base::setThlAllChip(chip, thl); });
    }
    int setThl(uint32_t pixel, uint8_t thl) override { return altering([&] { return Base::setThl(pixel, thl); }); }
    int setThlChip(uint32_t pixel, int32_t chip, uint8_t thl) override
    {
        return altering([&] { return Base::setThlChip(pixel, chip, thl); });
    }
    int setThlRow(uint32_t rowIndex, uint8_t thl) override
    {
        return altering([&] { return Base::setThlRow(rowIndex, thl); });
    }
    int setThlColumnChip(uint32_t colIndex, int32_t chip, uint8_t thl) override
    {
        return altering([&] { return Base::setThlColumnChip(colIndex, chip, thl); });
    }
    int setThlRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thl) override
    {
        return altering([&] { return Base::setThlRect(x, y, width, height, thl); });
    }
    int incThlColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) override
    {
        return altering([&] { return Base::incThlColumn(colIndex, inc, maskOutOfRange); });
    }
    int incThlRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) override
    {
        return altering([&] { return Base::incThlRow(rowIndex, inc, maskOutOfRange); });
    }
    int incThlCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) override
    {
        return altering([&] { return Base::incThlCountingOver(frame, value, inc, maskOutOfRange); });
    }
    uint8_t thl(uint32_t pixel) override { return reading([&] { return Base::thl(pixel); }); }
    uint8_t thlChip(uint32_t pixel, int32_t chip) override
    {
        return reading([&] { return Base::thlChip(pixel, chip); });
    }
    double averageThl() override { return reading([&] { return Base::averageThl(); }); }
    double averageThlChip(int32_t chip) override { return reading([&] { return Base::averageThlChip(chip); }); }
    int thlMatrix(IByteBuff* buff, bool isChipByChip) override
    {
        return changing([&] { return Base::thlMatrix(buff, isChipByChip); });
    }
    int thlMatrixChip(IByteBuff* buff, int32_t chip) override
    {
        return changing([&] { return Base::thlMatrixChip(buff, chip); });
    }
    int setThlMatrix(const uint8_t* matrix, bool chipByChip) override
    {
        return altering([&] { return Base::setThlMatrix(matrix, chipByChip); });
    }
    int setThlMatrixChip(int32_t chip, const uint8_t* buff) override
    {
        return altering([&] { return Base::setThlMatrixChip(chip, buff); });
    }
    uint64_t size() const override { return reading([&] { return Base::size(); }); }
    uint64_t byteSize() const override { return reading([&] { return Base::byteSize(); }); }
    unsigned char* raw() override { return Base::raw(); }
    uint64_t width() const override { return reading([&] { return Base::width(); }); }
    uint64_t height() const override { return reading([&] { return Base::height(); }); }
    const unsigned char* rawConst() const override { return Base::rawConst(); }
    int copyFromPixCfg(const IMpxPixCfg* pixCfg) override
    {
        return holding([&] { return Base::copyFromPixCfg(pixCfg); });
    }
    int loadFromFile(const char* fileName, uint32_t type) override
    {
        return altering([&] { return Base::loadFromFile(fileName, type); });
    }
    int saveToFile(const char* fileName, uint32_t type) override
    {
        return changing([&] { return Base::saveToFile(fileName, type); });
    }
    int loadFromSettings(const ISettings* settings) override
    {
        return altering([&] { return Base::loadFromSettings(settings); });
    }
    int saveToSettings(ISettings* settings) override
    {
        return changing([&] { return Base::saveToSettings(settings); });
    }
    int setSpacingPixCfg(uint32_t spacing, uint32_t subIndex) override
    {
        return altering([&] { return Base::setSpacingPixCfg(spacing, subIndex); });
    }
    int setTestBitByMaskBit(bool manualTpBits) override
    {
        return altering([&] { return Base::setTestBitByMaskBit(manualTpBits); });
    }
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits) override
    {
        return altering([&] { return Base::setTestPulseSpacingPixCfg(spacing, subIndex, manualTpBits); });
    }

protected:
    // One of this configuration's own changes: op runs under the owning device's records
    // lock, so that a copy or a send taken meanwhile holds the records before or after the
    // change, whole; the write to the device that op asks for (setToDevice) and its error
    // reports follow after the lock is let go, as the device takes its own locks before the
    // records lock and its log receivers may wait for what waits for this lock. op's failure,
    // else the write's result (op's when nothing was written). A copy changes without a lock.
    template <typename Op>
    int changing(Op&& op)
    {
        bool send = false;
        const int rc = underRecordsLock(op, &send);
        if (!send || !ownerDevice)
            return rc;
        const int sent = ownerDevice->setPixCfg(static_cast<const I*>(this));
        return rc < 0 ? rc : sent;
    }
    // A read of the records, the dimensions or the layout under the owning device's records
    // lock (none for a copy); its error reports follow after the lock is let go.
    template <typename Op>
    auto reading(Op&& op) const -> decltype(op())
    {
        return underRecordsLock(op, nullptr);
    }

    // The innermost of this thread's operations on cfg under the records lock, or null.
    static pixcfgedit::Edit* editOf(const PixCfgChip* cfg)
    {
        for (pixcfgedit::Edit* edit = pixcfgedit::current; edit; edit = edit->outer)
            if (edit->cfg == cfg)
                return edit;
        return nullptr;
    }
    // Runs op under the owner's records lock. The outermost such operation of this thread on
    // this configuration reports what op logged once the lock is let go, and tells send
    // (when given) whether op asked for a write to the device; an inner one leaves both to it.
    template <typename Op>
    auto underRecordsLock(Op& op, bool* send) const -> decltype(op())
    {
        std::recursive_mutex* lock = recordsMutex();
        if (!lock)
            return op();
        if (editOf(this)) {
            std::lock_guard<std::recursive_mutex> hold(*lock);
            return op();
        }
        pixcfgedit::Edit edit{this, false, pixcfgedit::current, {}};
        struct Reports {
            const PixCfgChip* cfg;
            pixcfgedit::Edit& edit;
            ~Reports()
            {
                for (const auto& [code, text] : edit.logs)
                    if (cfg->ownerDevice)
                        ownerLog(cfg->ownerDevice, code, "%s", text.c_str());
            }
        } reports{this, edit};
        std::lock_guard<std::recursive_mutex> hold(*lock);
        pixcfgedit::Scope scope(&edit);
        if constexpr (std::is_void_v<decltype(op())>) {
            op();
            if (send)
                *send = edit.send;
        } else {
            auto result = op();
            if (send)
                *send = edit.send;
            return result;
        }
    }
    static int ownerLog(PixCfgOwner* owner, int code, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        const int rc = owner->logErrorV(code, format, args);
        va_end(args);
        return rc;
    }

    // The body of a chip class's copy constructor: sized like source and filled from it (the
    // chip class's copyFromPixCfg, so its own state follows), all read under source's lock;
    // all-zero records when source's byte size differs, nothing when source is null.
    void copySource(const IMpxPixCfg* source)
    {
        if (!source)
            return;
        auto hold = PixCfgRecordsAccess::hold(source);
        this->records.resize(source->size() * Base::BYTES_PER_PIXEL);
        if (this->records.size)
            std::memset(this->records.data, 0, this->records.size);
        this->matrixWidth = source->width();
        this->matrixHeight = source->height();
        this->matrixSize = source->size();
        this->copyFromPixCfg(source);
    }

    // Every record byte set to, or tested against, one value: the defaults of the one-byte
    // families that keep no bits outside the configuration.
    void fillRecords(uint8_t value)
    {
        if (this->records.size)
            std::memset(this->records.data, value, this->records.size);
    }
    bool recordsAre(uint8_t value) const
    {
        for (uint64_t i = 0; i < this->records.size; ++i)
            if (this->records.data[i] != value)
                return false;
        return true;
    }

    PixCfgOwner* ownerDevice = nullptr;
};

// A family with no operations of its own (Timepix3, Timepix2): its mask bit is 1 when masked
// and its test bit 1 when on, and its default clears the configuration bits (ConfigBits) and
// keeps the bits above them, which the configuration does not interpret.
template <typename R, typename I, int Type, uint8_t MaxThl, uint8_t ConfigBits>
class PlainPixCfgChip : public PixCfgChip<R, I> {
public:
    // The device's own configuration: every record 0 (counting, test pulse off, THL 0).
    // owner receives every change.
    PlainPixCfgChip(PixCfgOwner* owner, std::vector<std::string> chipIds, uint64_t width, uint64_t height,
                    const MultiChipLayout* layout)
        : PixCfgChip<R, I>(std::move(chipIds), width, height, layout)
    {
        setPolarities();
        this->fillRecords(0);
        this->setToDevice();
        this->ownerDevice = owner;
    }
    // A copy owned by the caller (released with destroy()); all-zero records when source is
    // null or of another byte size.
    explicit PlainPixCfgChip(const IMpxPixCfg* source)
    {
        setPolarities();
        this->copySource(source);
    }

    int pixCfgType() const override { return Type; }
    uint8_t maxThl() const override { return MaxThl; }
    int setDefault() override
    {
        return this->altering([&] {
            for (uint64_t i = 0; i < this->records.size; ++i)
                this->records.data[i] &= static_cast<uint8_t>(~ConfigBits);
            return this->setToDevice();
        });
    }
    bool hasDefault() override
    {
        return this->reading([&] {
            for (uint64_t i = 0; i < this->records.size; ++i)
                if (this->records.data[i] & ConfigBits)
                    return false;
            return true;
        });
    }

private:
    void setPolarities()
    {
        this->maskedValue = 1;
        this->unmaskedValue = 0;
        this->testOnValue = 1;
        this->testOffValue = 0;
    }
};

// A family with a high-threshold adjustment (Medipix2 MXR, Medipix3): the interface's
// high-threshold operations on the field (offset, shift, mask) of the record; its largest value
// is the mask. MatrixToDevice: whether the matrix setters write to the device or, as on
// Medipix3, change only the object.
template <typename R, typename I, uint8_t ThhOffset, uint8_t ThhShift, uint8_t ThhMask, bool MatrixToDevice>
class ThhPixCfgChip : public PixCfgChip<R, I> {
public:
    using PixCfgChip<R, I>::PixCfgChip;
    using Field = typename PixCfgChip<R, I>::Field;
    using Base = typename PixCfgChip<R, I>::Base;

    void setBits(uint32_t kind, const uint8_t* data) override
    {
        if (kind == ZV_PIXCFG_THH)
            this->setFieldBits(data, THH_FIELD);
        else
            Base::setBits(kind, data);
    }
    void getBits(uint32_t kind, uint8_t* data) override
    {
        if (kind == ZV_PIXCFG_THH)
            this->getFieldBits(data, THH_FIELD);
        else
            Base::getBits(kind, data);
    }

    int setThhAll(uint8_t thh) override
    {
        return this->altering([&] {
            this->forAll(this->template store<THH_FIELD>(thh));
            return this->setToDevice();
        });
    }
    int setThh(uint32_t pixel, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forImagePixel(pixel, this->template store<THH_FIELD>(thh)));
        });
    }
    int setThhColumn(uint32_t colIndex, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forImageColumn(colIndex, this->template store<THH_FIELD>(thh)));
        });
    }
    int setThhRow(uint32_t rowIndex, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forImageRow(rowIndex, this->template store<THH_FIELD>(thh)));
        });
    }
    int setThhColumnChip(uint32_t colIndex, int32_t chip, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forChipColumn(colIndex, chip, this->template store<THH_FIELD>(thh)));
        });
    }
    int setThhRowChip(uint32_t rowIndex, int32_t chip, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forChipRow(rowIndex, chip, this->template store<THH_FIELD>(thh)));
        });
    }
    int setThhRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t thh) override
    {
        return this->altering([&] {
            return this->finish(this->forRect(x, y, width, height, this->template store<THH_FIELD>(thh)));
        });
    }
    int incThhColumn(uint32_t colIndex, int32_t inc, bool maskOutOfRange) override
    {
        return this->altering([&] {
            return this->finish(
                this->forImageColumn(colIndex, this->template add<THH_FIELD>(maxThh(), inc, maskOutOfRange)));
        });
    }
    int incThhRow(uint32_t rowIndex, int32_t inc, bool maskOutOfRange) override
    {
        return this->altering([&] {
            return this->finish(
                this->forImageRow(rowIndex, this->template add<THH_FIELD>(maxThh(), inc, maskOutOfRange)));
        });
    }
    int incThhCountingOver(IMpxFrame* frame, int32_t value, int32_t inc, bool maskOutOfRange) override
    {
        return this->altering([&] {
            return this->incCountingOver(frame, value, inc, maskOutOfRange, THH_FIELD, maxThh());
        });
    }
    uint8_t thh(uint32_t pixel) override
    {
        return this->reading([&] {
            return this->readImageField(pixel, THH_FIELD, 0);
        });
    }
    uint8_t maxThh() override { return ThhMask; }
    double averageThh() override
    {
        return this->reading([&] {
            return this->averageField(THH_FIELD);
        });
    }
    double averageThhChip(int32_t chip) override
    {
        return this->reading([&] {
            return this->averageFieldChip(chip, THH_FIELD);
        });
    }
    int thhMatrix(IByteBuff* buff, bool isChipByChip) override
    {
        return this->changing([&] {
            return this->readMatrix(buff, isChipByChip, THH_FIELD, [](uint8_t v) { return v; });
        });
    }
    int thhMatrixChip(IByteBuff* buff, int32_t chip) override
    {
        return this->changing([&] {
            return this->readMatrixChip(buff, chip, THH_FIELD, [](uint8_t v) { return v; });
        });
    }
    int setThhMatrix(const uint8_t* matrix, bool chipByChip) override
    {
        return this->altering([&] {
            return matrixWritten(this->writeMatrix(matrix, chipByChip, THH_FIELD, [](uint8_t b) { return b; }));
        });
    }
    int setThhMatrixChip(int32_t chip, const uint8_t* buff) override
    {
        return this->altering([&] {
            return matrixWritten(this->writeMatrixChip(chip, buff, THH_FIELD, [](uint8_t b) { return b; }));
        });
    }

protected:
    static constexpr Field THH_FIELD{ThhOffset, ThhShift, ThhMask};

    int matrixWritten(int rc)
    {
        if constexpr (MatrixToDevice)
            return this->finish(rc);
        else
            return rc < 0 ? rc : 0;
    }
};

} // namespace zv
