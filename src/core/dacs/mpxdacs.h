// The implementation base of the four families' DAC sets: the values of all chips and
// everything that is the same for every chip family (range-checked access, changes deferred
// while the device is busy, analog read-back, copies, the three file forms and settings
// stores). The family classes (Mpx2Dacs, Mpx3Dacs, Tpx3Dacs, Tpx2Dacs) add names, ranges,
// defaults, thresholds and the writing to the chips, built on the protected helpers here for
// what two or more families do alike (default tables, the all-chips threshold, threshold
// ranges, one-DAC-at-a-time writes).
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dacs/dacsmath.h"
#include "dacs/dacsowner.h"
#include "databuff.h"
#include "zv/IMpxDacs.h"
#include "zverrors.h"

namespace zv {

class ISettings;

// One change queued by setDacWhenNotBusy while the device was busy.
struct MpxDacCbInfo {
    DacChangedFunc callback;
    long user;
    uint32_t dac;
    int32_t chip;
    int32_t value;
};

// MpxDacs is not an IMpxDacs itself: each family class derives from DacsIface below, which
// joins the two, so that one override in the family serves both views.
class ZV_TYPE_VISIBLE MpxDacs {
public:
    // device: the owner of a device's own set, null for a copy. Not owned.
    explicit MpxDacs(DacsOwner* device);
    // Removes the busy listener when one was registered.
    virtual ~MpxDacs();

    MpxDacs(const MpxDacs&) = delete;
    MpxDacs& operator=(const MpxDacs&) = delete;

    virtual int chipType() const = 0;
    virtual unsigned count() const;
    virtual unsigned singleChipCount() const;
    virtual int namesList(IStrList* list) const;
    virtual int maxValue(unsigned dacIndex) const;
    virtual int minValue(unsigned dacIndex) const;
    virtual int dac(unsigned index, int chip) const;
    virtual double analogDac(unsigned index, int chip, unsigned senseCount);
    // The range-checked store; the families call it and then write to the chips.
    virtual int setDac(unsigned index, int chip, int value);
    virtual int setDacWhenNotBusy(unsigned index, int chip, int value, DacChangedFunc callback, long user);
    virtual double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount);
    virtual int setExternalDac(int index, int chip, double value);
    virtual int setToDevice();
    virtual int setDefault();
    virtual int loadFromFile(const char* fileName);
    virtual int saveToFile(const char* fileName);
    virtual int loadFromSettings(const ISettings* settings);
    virtual int saveToSettings(ISettings* settings);
    virtual int copyFromDacs(const IMpxDacs* dacs) = 0;
    // Deletes a copy; a device's own set is refused with -1026.
    virtual int destroy();
    virtual bool hasDefault() const;
    // Per chip the section prefix + chip ID (the chip ID alone without a prefix); a chip
    // whose section lacks the first DAC name keeps its values. A value outside its DAC's
    // range refuses the whole load (-1005) and the set keeps every value it had.
    virtual int loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool apply);
    // Chips with an empty chip ID are skipped.
    virtual int saveToSettingsPrefix(ISettings* settings, const char* prefix);
    // Takes over names, limits, queued changes, values and the counts of another set (and a
    // family's own state, copyFields): the whole set at once, under both sets' values locks,
    // so that a DAC call on another thread sees the set before or after it.
    void copy(const MpxDacs* other);
    virtual uint16_t* raw();
    // A copy of every value, taken under the values' lock: one consistent set even while
    // another thread changes DACs (a frame's metadata during a run).
    std::vector<uint16_t> valuesCopy() const;
    // Registers the busy listener with the device.
    virtual void initialize();
    virtual void fillOutDefaultDacs();
    // A "BusyChanged" of the device: with 0, applies the queued changes in one write.
    virtual void onBusyChanged(long value);

    // Runs a change that stores values and writes them to the chips. When the device refused
    // the write (busy, held by another, removed), nothing reached the chips: every value is
    // put back as it was, so that a refused call leaves nothing a later write or save would
    // take up. The change's result.
    template <class Change>
    int unlessRefused(Change&& change)
    {
        const std::vector<uint16_t> before = valuesCopy();
        const int rc = change();
        if (refusedWrite(rc))
            restoreValues(before);
        return rc;
    }
    // As unlessRefused, and the family members tied in state (its calibration, threshold
    // offsets: std::tie of them) are put back too when the device refuses the write.
    template <class Tied, class Change>
    int unlessRefusedKeeping(Tied state, Change&& change)
    {
        std::unique_lock<std::recursive_mutex> hold = lockValues();
        auto kept = std::apply([](const auto&... member) { return std::make_tuple(member...); }, state);
        hold.unlock();
        const int rc = unlessRefused(std::forward<Change>(change));
        if (refusedWrite(rc)) {
            hold.lock();
            state = kept;
        }
        return rc;
    }
    // Whether a write's result says that the device refused it (nothing reached the chips).
    static bool refusedWrite(int rc)
    {
        return rc == ZV_ERR_DEVICE_BUSY || rc == ZV_ERR_ALREADY_LOCKED || rc == ZV_ERR_NOT_OWNER;
    }
    void restoreValues(const std::vector<uint16_t>& before);

    // Formats the message and hands it to the device's log (then it is the device's last
    // error), or to the core log for a set without a device. Returns code.
    int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    int logErrorV(int code, const char* format, va_list args) const;

    static void onBusyChangedWrapper(long value, long user);

    DacsOwner* owner() const { return device; }
    uint32_t dacCountPerChip() const { return dacCount; }
    uint32_t chips() const { return chipCount; }
    bool isDeviceWritesHeld() const { return holdDeviceWrites; }
    // Number of changes waiting for the device to become free.
    size_t pendingCount() const;

protected:
    // The body of copy(), its locks held; a family copies its own state after the base's.
    virtual void copyFields(const MpxDacs* other);
    // A copy that changes nothing writes nothing: DAC calls that read the counts and tables
    // without the values lock never meet a write while a set of the same shape is copied in.
    template <class T>
    static void assignIfChanged(T& target, const T& source)
    {
        if (!(target == source))
            target = source;
    }

    // The three checks of a single-chip store: index, chip (-1 refused unless allowAll), and
    // value range; 0 or the logged -1005.
    int checkDacArgs(unsigned index, int chip, int value, bool allowAll) const;
    int checkChip(int chip) const;
    // The device's chip IDs, at most one per chip of the set; empty without a device.
    std::vector<std::string> chipIds() const;
    // The default of DAC index d for items missing in a file or store (the current value of
    // that position when the set has no default table).
    uint16_t defaultFor(uint32_t d, uint64_t position) const;
    // Reads senseCount values through the device's analog read; -1.0 when one fails.
    double meanAnalog(unsigned index, int chip, unsigned senseCount, bool restore);
    // Sizes values, names and limits for dacs DACs of chipCount chips from a family's table.
    void setTables(uint32_t dacs, const char* const* dacNames, const int32_t* maxima, const int32_t* minima);
    int refuseWithoutChipIds(const char* what) const;
    // What a settings store holds for the DAC values, laid out like values and not yet cut to
    // 16 bits: the current values where a chip's section lacks the first DAC name, the
    // default of an item the section lacks.
    std::vector<int32_t> storedValues(const ISettings* settings, const char* prefix) const;
    // Whether values read from a file or store (laid out like values) may replace them: each
    // within 0 and its DAC's maximum. 0, or the logged -1005 of the first one outside. A
    // family adds what else its chips cannot be written with.
    virtual int checkLoadedValues(const std::vector<int32_t>& loaded) const;
    // The range check of checkLoadedValues, leaving out DAC index skip of every chip.
    int checkValueRanges(const std::vector<int32_t>& loaded, uint32_t skip = UINT32_MAX) const;
    // Checks loaded and only then stores it: a refused load leaves every value as it was.
    int storeLoadedValues(const std::vector<int32_t>& loaded);
    // The settings section of a chip: prefix + chip ID, the chip ID alone without a prefix.
    static std::string sectionName(const char* prefix, const std::string& chipId);

    // A family's load of its values and threshold calibration from a settings store: the
    // values as the base loads them (written to the chips at once when valuesFirst and
    // apply), then read(chip IDs) takes the family's own items under the values lock, then
    // with apply one write of the whole set. The members read changes are tied in
    // calibration, so that a write the device refuses leaves them as they were with the
    // values.
    template <class Tied, class Read>
    int loadWithCalibration(const ISettings* settings, const char* prefix, bool valuesFirst, bool apply,
                            Tied calibration, Read&& read);
    // setThreshold of a family (a Family with threshold(chip, flags) and setThreshold(chip,
    // value, flags)): chip -1 through setThresholdAllChips with the offset relative, any
    // other chip checked and then set by setOne(). A write the device refuses leaves every
    // value as it was.
    template <class Family, class SetOne>
    int setThresholdOfChips(Family* family, int chip, double value, unsigned flags, double& relative, SetOne&& setOne);
    // The threshold of one checked chip of a family that writes it through
    // setThresholdDac(chip, value, true): in DAC steps unless flags ask for energy and the chip
    // is calibrated; an energy outside the chip's range is refused with that range.
    template <class Family>
    int setChipThreshold(Family* family, int chip, double value, unsigned flags);
    // copyFromDacs of a family: dacs must be an object of class Family reporting one of the
    // family's chip types. 0; -1005 for null; -1026 for any other set.
    template <class Family>
    int copyFromFamily(const IMpxDacs* dacs, std::initializer_list<int> chipTypes);
    // Every chip's perChip values from tableOf(chip).
    template <class TableOf>
    void fillChips(uint32_t perChip, TableOf&& tableOf);
    // Whether the set has perChip DACs per chip and every chip holds tableOf(chip).
    template <class TableOf>
    bool chipsHold(uint32_t perChip, TableOf&& tableOf) const;

    // analogDac's checks (index below limit, a valid chip, a device, at least one reading),
    // then the mean of senseCount readings. className names the set in the -1026 text.
    double checkedAnalog(unsigned index, unsigned limit, int chip, unsigned senseCount, const char* className);
    // setDacAndGetAnalog of a family that writes DACs one by one: the checks, setDac, then the
    // mean of senseCount readings without restoring.
    double setDacAndSense(unsigned index, int chip, int value, unsigned senseCount, const char* className);
    // setDacAndGetAnalog of a family that writes the whole set: the checks, the store and write,
    // then (with a device) the mean of senseCount readings. markChip names the chip as the
    // changed one for the write.
    double storeAndSense(unsigned index, int chip, int value, unsigned senseCount, bool markChip);

    // The threshold of every chip at once (chip -1): ZV_THLFLG_RELATIVE moves each chip's
    // threshold by the change of the shared offset relative, ZV_THLFLG_RELATIVE_CURRENT by
    // value (the offset grows by it), ZV_THLFLG_ENERGY sets every chip to the energy value and
    // ZV_THLFLG_SET_RELATIVE only stores the offset. The chip writes are held and made once at
    // the end; the first failing chip ends the loop with its code. current(chip) is a chip's
    // threshold in DAC steps; setChip(chip, value, flags) sets one chip's. A write the device
    // refuses leaves relative as it was.
    int setThresholdAllChips(double value, unsigned flags, double& relative, const std::function<double(int)>& current,
                             const std::function<int(int, double, unsigned)>& setChip);
    // setThresholdAllChips without the put-back of relative.
    int shiftThresholdsOfAllChips(double value, unsigned flags, double& relative,
                                  const std::function<double(int)>& current,
                                  const std::function<int(int, double, unsigned)>& setChip);
    // For the families that write one DAC at a time: writes every value of the first perChip
    // DACs of each chip that differs from written (what the chips last accepted) and records
    // what was accepted, so that a failed write is retried next time. The threshold (index
    // thresholdIndex) goes through writeThreshold, which also writes its two parts
    // (partIndex1, partIndex2); they are not written again on their own in the same pass.
    // Nothing is written when written does not match the values in size. 0, or the first
    // failure's code (a sum of several chips' codes would be no code at all).
    int writeChangedDacs(Buffer<uint16_t>& written, uint32_t perChip, uint32_t thresholdIndex, uint32_t partIndex1,
                         uint32_t partIndex2, const std::function<int(uint32_t, uint16_t)>& writeThreshold,
                         const std::function<int(uint32_t, uint32_t, uint16_t)>& writeDac);
    // isThresholdCalibrated of a family whose chips are calibrated one by one: the chip's
    // chipCalibrated, or with chip -1 that of every chip; false for a bad chip (logged).
    bool chipsCalibrated(int chip, const std::function<bool(uint32_t)>& chipCalibrated) const;
    // -1005 with the logged text when one of thresholdRange's outputs is null.
    int checkRangeOutputs(const double* minPhysical, const double* minNoise, const double* maxRange) const;
    // The range of the shared offset: how far every chip's threshold (current(chip) minus
    // relative) can move down to 0 and up to limit.
    void relativeRange(double relative, double limit, const std::function<double(int)>& current, double* minPhysical,
                       double* maxRange) const;
    // The energy range of one chip, or with chip -1 the smallest noise edge and the largest
    // end of all chips; the physical minimum is 0.
    void energyRange(int chip, const std::function<double(uint32_t)>& noiseEdge,
                     const std::function<double(uint32_t)>& endEnergy, double* minPhysical, double* minNoise,
                     double* maxRange) const;

    // Held for every change of values (a change of several values at once, for all of it),
    // and for valuesCopy. Recursive: a family's change holds it around the base store. A
    // family's threshold calibration (coefficients, noise edges) is read and set under it too.
    std::unique_lock<std::recursive_mutex> lockValues() const { return std::unique_lock<std::recursive_mutex>(valuesLock); }
    // Orders the writes to the chips (setToDevice): two threads writing at once would each
    // send a half-changed set and mark values sent that the chips never got. Only writers take
    // it, before the values lock and never inside it; the values lock is not held while the
    // chips are written, so readers and the changes of values never wait for the hardware.
    std::unique_lock<std::recursive_mutex> lockWrites() { return std::unique_lock<std::recursive_mutex>(writesLock); }
    // The chip changed since the last write (-1: all of them), under the values lock.
    void markChanged(int32_t chip)
    {
        auto hold = lockValues();
        changedChip = chip;
    }
    // Under lockWrites(): a copy of the values and the changed chip, which is reset.
    struct Outgoing {
        std::vector<uint16_t> values;
        int32_t chip = -1;
    };
    Outgoing takeOutgoing();

    DacsOwner* device;
    std::vector<std::string> names;
    std::vector<int32_t> maxValues;
    std::vector<int32_t> minValues;
    std::vector<MpxDacCbInfo> pendingChanges;
    Buffer<uint16_t> values;
    const uint16_t* defaultValues = nullptr;
    uint32_t dacCount = 14;
    uint32_t chipCount = 1;
    bool holdDeviceWrites = false;
    int32_t changedChip = -1;
    mutable std::recursive_mutex writesLock;

private:
    // setDacWhenNotBusy appends on a client thread while the drain runs on the hardware
    // library's event thread.
    mutable std::mutex pendingLock;
    mutable std::recursive_mutex valuesLock;
    bool listening = false;
};

template <class Family>
int MpxDacs::copyFromFamily(const IMpxDacs* dacs, std::initializer_list<int> chipTypes)
{
    if (!dacs)
        return logError(ZV_ERR_INVALID_ARG, "Argument dacs cannot be NULL");
    const int type = dacs->chipType();
    const Family* other = dynamic_cast<const Family*>(dacs);
    // Another implementation that only claims the chip type has none of this class's data.
    if (std::find(chipTypes.begin(), chipTypes.end(), type) == chipTypes.end() || !other)
        return logError(ZV_ERR_NOT_SUPPORTED, "Unsupported dacs chip type (%d)", type);
    copy(other);
    return 0;
}

template <class Tied, class Read>
int MpxDacs::loadWithCalibration(const ISettings* settings, const char* prefix, bool valuesFirst, bool apply,
                                 Tied calibration, Read&& read)
{
    return unlessRefusedKeeping(calibration, [&] {
        const int rc = MpxDacs::loadFromSettingsPrefix(settings, prefix, valuesFirst && apply);
        if (rc != 0)
            return rc;
        const std::vector<std::string> ids = chipIds();
        {
            // Threshold readers take the values lock: they see the calibration and the values
            // of one configuration.
            auto hold = lockValues();
            read(ids);
        }
        return apply ? setToDevice() : 0;
    });
}

template <class Family, class SetOne>
int MpxDacs::setThresholdOfChips(Family* family, int chip, double value, unsigned flags, double& relative,
                                 SetOne&& setOne)
{
    return unlessRefused([&] {
        if (chip == ZV_MPXDACS_CHIP_ALL)
            return setThresholdAllChips(
                value, flags, relative, [family](int c) { return family->threshold(c, ZV_THLFLG_NONE); },
                [family](int c, double target, unsigned chipFlags) {
                    return family->setThreshold(c, target, chipFlags);
                });
        if (checkChip(chip) != 0)
            return ZV_ERR_INVALID_ARG;
        return setOne();
    });
}

template <class Family>
int MpxDacs::setChipThreshold(Family* family, int chip, double value, unsigned flags)
{
    if (flags != ZV_THLFLG_ENERGY || !family->isThresholdCalibrated(chip))
        return family->setThresholdDac(chip, dacs::truncToInt(value), true);
    // Coefficients that are not valid have been reported by the conversion; the range follows.
    const int d = family->thresholdToDac(chip, value);
    if (d >= 0)
        return family->setThresholdDac(chip, d, true);
    double minPhysical = 0.0, minNoise = 0.0, maxRange = 0.0;
    family->thresholdRange(chip, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &maxRange);
    return logError(ZV_ERR_INVALID_ARG, "Invalid threshold value (%f < %f || > %f) ", value, minPhysical, maxRange);
}

template <class TableOf>
void MpxDacs::fillChips(uint32_t perChip, TableOf&& tableOf)
{
    auto hold = lockValues();
    for (uint32_t c = 0; c < chipCount; ++c) {
        const uint16_t* table = tableOf(c);
        std::copy(table, table + perChip, values.data + static_cast<uint64_t>(c) * perChip);
    }
}

template <class TableOf>
bool MpxDacs::chipsHold(uint32_t perChip, TableOf&& tableOf) const
{
    if (dacCount != perChip)
        return false;
    for (uint32_t c = 0; c < chipCount; ++c) {
        const uint16_t* table = tableOf(c);
        if (!std::equal(table, table + perChip, values.data + static_cast<uint64_t>(c) * perChip))
            return false;
    }
    return true;
}

// Joins MpxDacs and IMpxDacs: every interface operation runs the MpxDacs member of the same
// name, and a family's override of that member serves both views.
class ZV_TYPE_VISIBLE DacsIface : public MpxDacs, public IMpxDacs {
public:
    using MpxDacs::MpxDacs;

    int chipType() const override = 0;
    unsigned count() const override { return MpxDacs::count(); }
    unsigned singleChipCount() const override { return MpxDacs::singleChipCount(); }
    int namesList(IStrList* list) const override { return MpxDacs::namesList(list); }
    int maxValue(unsigned dacIndex) const override { return MpxDacs::maxValue(dacIndex); }
    int minValue(unsigned dacIndex) const override { return MpxDacs::minValue(dacIndex); }
    int dac(unsigned index, int chip) const override { return MpxDacs::dac(index, chip); }
    double analogDac(unsigned index, int chip, unsigned senseCount) override
    {
        return MpxDacs::analogDac(index, chip, senseCount);
    }
    int setDac(unsigned index, int chip, int value) override { return MpxDacs::setDac(index, chip, value); }
    int setDacWhenNotBusy(unsigned index, int chip, int value, DacChangedFunc callback, long user) override
    {
        return MpxDacs::setDacWhenNotBusy(index, chip, value, callback, user);
    }
    double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount) override
    {
        return MpxDacs::setDacAndGetAnalog(index, chip, value, senseCount);
    }
    int setExternalDac(int index, int chip, double value) override
    {
        return MpxDacs::setExternalDac(index, chip, value);
    }
    int setToDevice() override { return MpxDacs::setToDevice(); }
    int setDefault() override { return MpxDacs::setDefault(); }
    int loadFromFile(const char* fileName) override { return MpxDacs::loadFromFile(fileName); }
    int saveToFile(const char* fileName) override { return MpxDacs::saveToFile(fileName); }
    int loadFromSettings(const ISettings* settings) override { return MpxDacs::loadFromSettings(settings); }
    int saveToSettings(ISettings* settings) override { return MpxDacs::saveToSettings(settings); }
    int copyFromDacs(const IMpxDacs* dacs) override = 0;
    int destroy() override { return MpxDacs::destroy(); }

    // The interface view of a set; what clients receive.
    IMpxDacs* iface() { return this; }
};

} // namespace zv
