/*
 * Holds the DAC values of all chips in one flat array, chip after chip, so a DAC sits at chip x
 * dacCount + index. Setters check their arguments and store under the values lock; loading and
 * shifting thresholds end in setToDevice, which does nothing here and gains its effect from a chip
 * family's override. Changes requested while the device is busy wait in a queue with its own lock
 * until the busy event reports it free. Methods holding the values lock call others that take it
 * again, so that lock must be re-entrant. The tables need setTables, with chipCount already set,
 * or a copy from another set before any DAC can be addressed.
 */
#include "dacs/mpxdacs.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pixcfg/bpcfile.h"
#include "settings/McfFile.h"
#include "settings/SettingsXml.h"
#include "strutils.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// Case-sensitive, so callers pass text already put through lowerCase.
bool endsWith(const std::string& text, const char* end)
{
    const size_t n = std::char_traits<char>::length(end);
    // The length test comes first: with a text shorter than the ending, the unsigned text.size() -
    // n would wrap to a huge position and compare would throw.
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// A null text gives an empty string, so a null file name ends up as an unknown file type instead
// of a crash.
std::string lowerCase(const char* text)
{
    std::string result = text ? text : "";
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which a plain char can hold for non-ASCII letters in a path.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

// A null device makes a free-standing set: it can hold values, but cannot sense analog values,
// queue changes or name chip sections. The busy listener is registered in initialize, not here.
MpxDacs::MpxDacs(DacsOwner* device) : device(device) {}

MpxDacs::~MpxDacs()
{
    // Only a registration that succeeded is undone, with the same function and user value that
    // initialize passed. Left registered, the device would call into a destroyed set.
    if (device && listening)
        device->unregisterEvent(ZV_EVENT_BUSY_CHANGED, &MpxDacs::onBusyChangedWrapper, reinterpret_cast<long>(this));
}

// Counts the values of all chips together: 4 chips of 27 DACs give 108.
unsigned MpxDacs::count() const
{
    return static_cast<unsigned>(values.size);
}

unsigned MpxDacs::singleChipCount() const
{
    // A set of no chips still has its family's DACs per chip; dividing would end the process.
    if (chipCount == 0)
        return dacCount;
    return static_cast<unsigned>(values.size / chipCount);
}

int MpxDacs::namesList(IStrList* list) const
{
    if (!list)
        return logError(ZV_ERR_INVALID_ARG, "MpxDacs::getNamesList: list cannot be NULL");
    auto hold = lockValues();
    for (const std::string& name : names)
        list->add(name.c_str());
    return 0;
}

// The maximum and the error code share the return value, and the limit is the same for each chip.
int MpxDacs::maxValue(unsigned dacIndex) const
{
    auto hold = lockValues();
    if (dacIndex >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "MpxDacs::getMaxValue: Invalid dac index (%d >= %d).",
                        static_cast<int>(dacIndex), static_cast<int>(dacCount));
    return maxValues[dacIndex];
}

int MpxDacs::minValue(unsigned dacIndex) const
{
    auto hold = lockValues();
    if (dacIndex >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "MpxDacs::MinValue: Invalid dac index (%d >= %d).",
                        static_cast<int>(dacIndex), static_cast<int>(dacCount));
    return minValues[dacIndex];
}

// Accepts real chips only. Callers that allow ZV_MPXDACS_CHIP_ALL test for it before they come
// here.
int MpxDacs::checkChip(int chip) const
{
    auto hold = lockValues();
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip,
                        static_cast<int>(chipCount));
    return 0;
}

// The common check before a value is stored. The index is tested first because it then selects the
// entry of maxValues. The lower bound is 0, not the DAC's entry in minValues.
int MpxDacs::checkDacArgs(unsigned index, int chip, int value, bool allowAll) const
{
    auto hold = lockValues();
    if (index >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%d >= %d).", static_cast<int>(index),
                        static_cast<int>(dacCount));
    if (!(allowAll && chip == ZV_MPXDACS_CHIP_ALL) && checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (value < 0 || value > maxValues[index])
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac value (%d < 0 || > %d) ", value, maxValues[index]);
    return 0;
}

// Reads the stored value, not the chip; analogDac senses the device. One chip must be named, since
// a single result cannot stand for all of them.
int MpxDacs::dac(unsigned index, int chip) const
{
    auto hold = lockValues();
    if (index >= dacCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%d >= %d).", static_cast<int>(index),
                        static_cast<int>(dacCount));
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    return values.data[static_cast<uint64_t>(chip) * dacCount + index];
}

// Averages senseCount readings: 1.0 and 1.2 give 1.1. The first failed reading ends it with -1.0,
// whatever was read before. The caller must have made sure that there is a device and that
// senseCount is not 0.
double MpxDacs::meanAnalog(unsigned index, int chip, unsigned senseCount, bool restore)
{
    double sum = 0.0;
    for (unsigned i = 0; i < senseCount; ++i) {
        double value = 0.0;
        if (device->analogDac(index, static_cast<unsigned>(chip), &value, restore) != 0)
            return -1.0;
        sum += value;
    }
    return sum / senseCount;
}

// The limit is a parameter so that a caller can allow a range of indexes other than dacCount.
// Errors come back as a double in place of the reading.
double MpxDacs::checkedAnalog(unsigned index, unsigned limit, int chip, unsigned senseCount, const char* className)
{
    if (index >= limit)
        return logError(ZV_ERR_INVALID_ARG, "Invalid dac index (%d >= %d).", static_cast<int>(index),
                        static_cast<int>(limit));
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (!device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling analogDac on %s object with no asigned device is not supported", className);
    // A mean of no readings would be 0 / 0.
    if (senseCount == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid sense count (%u)", senseCount);
    return meanAnalog(index, chip, senseCount, true);
}

double MpxDacs::analogDac(unsigned index, int chip, unsigned senseCount)
{
    return checkedAnalog(index, dacCount, chip, senseCount, "MpxDacs");
}

// Sets through the virtual setDac, so a family's own way of writing applies, then senses.
// Everything that can be refused is tested before the set, so a bad sense count leaves the DAC
// unchanged.
double MpxDacs::setDacAndSense(unsigned index, int chip, int value, unsigned senseCount, const char* className)
{
    const int check = checkDacArgs(index, chip, value, false);
    if (check != 0)
        return check;
    if (!device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling setDacAndGetAnalog on %s object with no asigned device is not supported", className);
    if (senseCount == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid sense count (%u)", senseCount);
    const int rc = setDac(index, chip, value);
    if (rc != 0)
        return rc;
    return meanAnalog(index, chip, senseCount, false);
}

// Unlike setDacAndSense, this stores through the base class and writes by setToDevice, not by the
// family's setDac. Without a device the value is still stored and the result is 0.0, so the sense
// count matters only with one.
double MpxDacs::storeAndSense(unsigned index, int chip, int value, unsigned senseCount, bool markChip)
{
    const int check = checkDacArgs(index, chip, value, false);
    if (check != 0)
        return check;
    if (device && senseCount == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid sense count (%u)", senseCount);
    // Marked before the store, because the call below stores and writes in one go and the mark has
    // to be there when the write takes it.
    if (markChip)
        markChanged(chip);
    // The qualified call avoids the family's override, which could itself lead back here. The base
    // version returns the result of the write, not a reading, so 0.0 means success.
    const double rc = MpxDacs::setDacAndGetAnalog(index, chip, value, senseCount);
    if (rc != 0.0)
        return rc;
    if (!device)
        return 0.0;
    return meanAnalog(index, chip, senseCount, false);
}

// The shift changes the shared offset before the first chip is set. If the write is then refused,
// the offset is put back here so that it still matches the thresholds.
int MpxDacs::setThresholdAllChips(double value, unsigned flags, double& relative,
                                  const std::function<double(int)>& current,
                                  const std::function<int(int, double, unsigned)>& setChip)
{
    const double keptRelative = relative;
    const int rc = shiftThresholdsOfAllChips(value, flags, relative, current, setChip);
    if (refusedWrite(rc))
        relative = keptRelative;
    return rc;
}

// Turns one request for all chips into a target per chip. The flags are matched as one whole
// value, so a combination without its own case is refused. holdDeviceWrites stays raised while the
// chips are set one by one and has to be lowered on each way out, and before the one setToDevice
// at the end.
int MpxDacs::shiftThresholdsOfAllChips(double value, unsigned flags, double& relative,
                                       const std::function<double(int)>& current,
                                       const std::function<int(int, double, unsigned)>& setChip)
{
    holdDeviceWrites = true;
    double delta = 0.0;
    unsigned chipFlags = ZV_THLFLG_NONE;
    switch (flags) {
    case ZV_THLFLG_RELATIVE:
        // Chips move by the change of the offset, which keeps their differences: with the offset
        // at 5 and a value of 8, a chip at 100 goes to 103 and one at 110 to 113.
        delta = value - relative;
        relative = value;
        break;
    case ZV_THLFLG_ENERGY:
        chipFlags = ZV_THLFLG_ENERGY;
        break;
    case ZV_THLFLG_RELATIVE_CURRENT:
        // Here the value is itself the step: with the offset at 5 and a value of 2, each chip
        // moves by 2 and the offset becomes 7.
        delta = value;
        relative += value;
        break;
    case ZV_THLFLG_SET_RELATIVE:
        holdDeviceWrites = false;
        // Records the offset only; no chip's threshold moves and nothing is written.
        relative = value;
        return 0;
    default:
        holdDeviceWrites = false;
        return logError(ZV_ERR_INVALID_ARG, "Unsupported flags (%u)", flags);
    }
    for (uint32_t c = 0; c < chipCount; ++c) {
        const int chip = static_cast<int>(c);
        // An energy is the same target for each chip, so the current threshold is not asked for.
        // Otherwise it is read just before this chip is set.
        const double target = chipFlags == ZV_THLFLG_ENERGY ? value : current(chip) + delta;
        const int rc = setChip(chip, target, chipFlags);
        if (rc != 0) {
            // Chips before the failed one keep their new thresholds, so the mark must not point at
            // a single chip.
            markChanged(-1);
            holdDeviceWrites = false;
            return rc;
        }
    }
    // Setting the chips one at a time can leave the mark on one of them; -1 names no single chip,
    // as the coming write concerns them all.
    markChanged(-1);
    holdDeviceWrites = false;
    return setToDevice();
}

// Writes only DACs that differ from the record of what the chips hold. The record takes a value
// only after its write succeeded, so a failed DAC still differs and is tried again on the next
// call. A failure does not end the loop: the other DACs are still written and the first error is
// returned.
int MpxDacs::writeChangedDacs(Buffer<uint16_t>& written, uint32_t perChip, uint32_t thresholdIndex,
                              uint32_t partIndex1, uint32_t partIndex2,
                              const std::function<int(uint32_t, uint16_t)>& writeThreshold,
                              const std::function<int(uint32_t, uint32_t, uint16_t)>& writeDac)
{
    // A record that does not match the values (never the case for a device's own set) cannot
    // tell what changed; write nothing rather than read past either buffer.
    auto writing = lockWrites();
    // Works from a snapshot so that the values lock is not held during device writes. A value
    // changed meanwhile differs from what is recorded here and goes out with the next call.
    std::vector<uint16_t> current;
    {
        // What was written is changed under the values lock too (a set copied in starts its
        // record again).
        auto hold = lockValues();
        current = valuesCopy();
        if (written.size != current.size())
            return 0;
    }
    int first = 0;
    for (uint32_t c = 0; c < chipCount; ++c) {
        // Starts anew for each chip. The parts can only be skipped after the threshold was
        // handled, so they need higher indexes than thresholdIndex. If the threshold did not
        // change, a changed part goes out through writeDac.
        bool thresholdWritten = false;
        for (uint32_t j = 0; j < perChip; ++j) {
            // With 27 DACs per chip, DAC 3 of chip 2 is at 2 x 27 + 3 = 57.
            const uint64_t position = static_cast<uint64_t>(c) * perChip + j;
            const uint16_t value = current[position];
            {
                auto hold = lockValues();
                if (position >= written.size || value == written.data[position])
                    continue;
            }
            // The threshold's write carried both parts; what of it failed is retried through
            // the threshold next time, not a second time now.
            if (thresholdWritten && (j == partIndex1 || j == partIndex2))
                continue;
            // A threshold that could not be written is a failure like any other DAC's.
            int rc = 0;
            if (j == thresholdIndex) {
                rc = writeThreshold(c, value);
                thresholdWritten = true;
            } else {
                rc = writeDac(c, j, value);
            }
            if (rc == 0) {
                // The lock was free during the write, so a set copied in may have resized the
                // record; the position is tested again before it is used.
                auto hold = lockValues();
                if (position < written.size)
                    written.data[position] = value;
            }
            if (rc != 0 && first == 0)
                first = rc;
        }
    }
    return first;
}

// For all chips, one uncalibrated chip makes the answer false, and a set of no chips gives true.
// An invalid chip is logged and counts as not calibrated.
bool MpxDacs::chipsCalibrated(int chip, const std::function<bool(uint32_t)>& chipCalibrated) const
{
    if (chip == ZV_MPXDACS_CHIP_ALL) {
        for (uint32_t c = 0; c < chipCount; ++c) {
            if (!chipCalibrated(c))
                return false;
        }
        return true;
    }
    if (checkChip(chip) != 0)
        return false;
    return chipCalibrated(static_cast<uint32_t>(chip));
}

int MpxDacs::checkRangeOutputs(const double* minPhysical, const double* minNoise, const double* maxRange) const
{
    if (!minPhysical || !minNoise || !maxRange)
        return logError(ZV_ERR_INVALID_ARG,
                        "Output parameters (minRangePhysical, minRangeNoise, maxRange) cannot be NULL");
    return 0;
}

// Gives the offsets that keep all chips between 0 and limit. With an offset of 5, thresholds of
// 100 and 120 and a limit of 511, the thresholds without offset are 95 and 115, so the offset may
// run from -95 (the lower chip at 0) to 396 (the higher chip at 511).
void MpxDacs::relativeRange(double relative, double limit, const std::function<double(int)>& current,
                            double* minPhysical, double* maxRange) const
{
    double lo = 10000.0;
    double hi = 0.0;
    for (uint32_t c = 0; c < chipCount; ++c) {
        const double t = current(static_cast<int>(c)) - relative;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    *minPhysical = -lo;
    *maxRange = limit - hi;
}

// The chip must already be checked, as it goes to the functions as it is. For all chips the result
// is the widest span: the smallest noise edge and the largest end energy. Edges of 3 and 4 keV
// with ends of 60 and 55 keV give 3 and 60.
void MpxDacs::energyRange(int chip, const std::function<double(uint32_t)>& noiseEdge,
                          const std::function<double(uint32_t)>& endEnergy, double* minPhysical, double* minNoise,
                          double* maxRange) const
{
    *minPhysical = 0.0;
    if (chip != ZV_MPXDACS_CHIP_ALL) {
        *minNoise = noiseEdge(static_cast<uint32_t>(chip));
        *maxRange = endEnergy(static_cast<uint32_t>(chip));
        return;
    }
    double smallestNoise = 1e30;
    double largest = 0.0;
    for (uint32_t c = 0; c < chipCount; ++c) {
        smallestNoise = std::min(smallestNoise, noiseEdge(c));
        largest = std::max(largest, endEnergy(c));
    }
    *minNoise = smallestNoise;
    *maxRange = largest;
}

// Only stores; nothing is sent to the device here. With ZV_MPXDACS_CHIP_ALL the value goes to this
// DAC of each chip under one hold of the lock, so a reader cannot see half of the chips changed.
int MpxDacs::setDac(unsigned index, int chip, int value)
{
    const int rc = checkDacArgs(index, chip, value, true);
    if (rc != 0)
        return rc;
    auto hold = lockValues();
    if (chip == ZV_MPXDACS_CHIP_ALL) {
        for (uint32_t c = 0; c < chipCount; ++c)
            values.data[static_cast<uint64_t>(c) * dacCount + index] = static_cast<uint16_t>(value);
    } else {
        values.data[static_cast<uint64_t>(chip) * dacCount + index] = static_cast<uint16_t>(value);
    }
    return 0;
}

// Either sets at once on the caller's thread or queues the change for onBusyChanged. A queued
// change is not checked here: a bad index or value is only reported when its turn comes, and the 0
// returned means no more than accepted.
int MpxDacs::setDacWhenNotBusy(unsigned index, int chip, int value, DacChangedFunc callback, long user)
{
    if (!device)
        return logError(ZV_ERR_NOT_SUPPORTED, "Calling setDacWhenNotBusy on MpxDacs object not asigned to any "
                                              "device is not supported");
    if (!device->isBusy()) {
        // setDac reports its own failures; the caller learns of the change through the
        // callback either way.
        setDac(index, chip, value);
        if (callback)
            callback(index, chip, value, user);
        return 0;
    }
    std::lock_guard<std::mutex> guard(pendingLock);
    pendingChanges.push_back(MpxDacCbInfo{callback, user, index, chip, value});
    return 0;
}

// Takes the lock only for the count, which may be out of date as soon as it is returned.
size_t MpxDacs::pendingCount() const
{
    std::lock_guard<std::mutex> guard(pendingLock);
    return pendingChanges.size();
}

// A plain function for the device's event interface; user is the set's address as given at
// registration.
void MpxDacs::onBusyChangedWrapper(long value, long user)
{
    reinterpret_cast<MpxDacs*>(user)->onBusyChanged(value);
}

// Acts only when the event reports 0, not busy. The device is locked from before the queue is
// taken until after the write. Changes are applied in the order they were queued, so for the same
// DAC the last one wins.
void MpxDacs::onBusyChanged(long value)
{
    if (value != 0 || !device || pendingCount() == 0)
        return;
    // Another thread owns the device (a client between lockDevice and unlockDevice): the
    // changes wait for the next time the device reports itself free.
    if (device->lockDevice() != 0)
        return;
    std::vector<MpxDacCbInfo> queued;
    {
        // Taken out of the list first, so that a callback may queue again without waiting
        // for this lock.
        std::lock_guard<std::mutex> guard(pendingLock);
        queued.swap(pendingChanges);
    }
    for (const MpxDacCbInfo& change : queued) {
        // The base store only: all changes reach the chips in the one write below.
        MpxDacs::setDac(change.dac, change.chip, change.value);
        if (change.callback)
            change.callback(change.dac, change.chip, change.value, change.user);
    }
    // Callbacks have run by now, so they tell that a value was stored, not that it reached the
    // chip. The device lock must be released whatever the write returned.
    setToDevice();
    device->unlockDevice(false);
}

// Despite the double, the base version returns no reading but the result of setToDevice, 0.0 on
// success; storeAndSense relies on this and senses afterwards. All chips at once are refused.
double MpxDacs::setDacAndGetAnalog(unsigned index, int chip, int value, unsigned /*senseCount*/)
{
    const int rc = checkDacArgs(index, chip, value, false);
    if (rc != 0)
        return rc;
    {
        auto hold = lockValues();
        values.data[static_cast<uint64_t>(chip) * dacCount + index] = static_cast<uint16_t>(value);
    }
    return setToDevice();
}

int MpxDacs::setExternalDac(int /*index*/, int /*chip*/, double /*value*/)
{
    return 0;
}

// The point where stored values go to the hardware. The callers in this class reach a family's
// override through it; a plain set has nothing to write and reports success.
int MpxDacs::setToDevice()
{
    return 0;
}

int MpxDacs::setDefault()
{
    return 0;
}

bool MpxDacs::hasDefault() const
{
    return false;
}

// Frees the set itself, so it must have been created with new and must not be touched after a
// result of 0. A set with a device is refused and stays alive.
int MpxDacs::destroy()
{
    if (device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "MpxDacs::destroy: Cannot destroy dacs of mpx device. Only copy can be destroyed.");
    delete this;
    return 0;
}

// The position in the list is the chip index, so the order has to be kept. The list may be shorter
// than chipCount; loading then leaves the remaining chips at their current values.
std::vector<std::string> MpxDacs::chipIds() const
{
    if (!device)
        return {};
    StrList ids;
    device->chipIDsList(&ids);
    std::vector<std::string> result = ids.vect();
    // A list longer than the set would address values that do not exist.
    if (result.size() > chipCount)
        result.resize(chipCount);
    return result;
}

int MpxDacs::refuseWithoutChipIds(const char* what) const
{
    return logError(ZV_ERR_NOT_SUPPORTED, "Cannot %s: the dacs have no device to name the chip sections", what);
}

// Loading and saving both build the name here, so a set saved under a prefix is found again under
// the same one: prefix "A" and chip ID "B7" give "AB7".
std::string MpxDacs::sectionName(const char* prefix, const std::string& chipId)
{
    return prefix ? std::string(prefix) + chipId : chipId;
}

// The fallback for a key that a store lacks: the family's default for DAC d, which is the same for
// each chip, or without such a table the value the set holds at this position.
uint16_t MpxDacs::defaultFor(uint32_t d, uint64_t position) const
{
    return defaultValues ? defaultValues[d] : values.data[position];
}

// The ending of the name, in any case, picks the format. A .dacs file holds bare values in order
// and needs no device; the other two formats name sections by chip ID and so do.
int MpxDacs::loadFromFile(const char* fileName)
{
    return unlessRefused([&] {
        const std::string lower = lowerCase(fileName);
        const char* name = fileName ? fileName : "";

        if (endsWith(lower, ".dacs")) {
            // Read into a copy: a file that does not fit, that ends before every DAC of every
            // chip has its value, whose last value has no line end (the file was cut inside
            // it: "1023" cut to "10" still reads as a number), or that holds a value the
            // chips cannot take, leaves the set as it was.
            std::vector<uint16_t> read = valuesCopy();
            BpcFile file;
            uint32_t valuesRead = 0;
            bool lastValueEnded = true;
            if (file.loadDacs(name, read.data(), count(), &valuesRead, &lastValueEnded) != 0)
                return logError(ZV_ERR_READ_FILE, "Cannot read dacs from file %s (%s)", name, file.lastError().c_str());
            if (valuesRead < count())
                return logError(ZV_ERR_READ_FILE, "Cannot read dacs from file %s (it holds %u of the %u values)", name,
                                valuesRead, count());
            if (!lastValueEnded)
                return logError(ZV_ERR_READ_FILE,
                                "Cannot read dacs from file %s (its last value has no line end: the file is cut off)",
                                name);
            const int rc = storeLoadedValues(std::vector<int32_t>(read.begin(), read.end()));
            if (rc != 0)
                return rc;
            return setToDevice();
        }

        if (endsWith(lower, ".mcf")) {
            if (!device)
                return refuseWithoutChipIds("read dacs from mcf file");
            McfFile file;
            if (file.loadFromFile(name) != 0)
                return logError(ZV_ERR_READ_FILE, "Cannot read dacs from mcf file %s", name);
            const std::vector<std::string> ids = chipIds();
            const std::vector<uint16_t> current = valuesCopy();
            std::vector<int32_t> loaded(current.begin(), current.end());
            // Each listed chip is read whether or not the file has a section for it. Loading from
            // settings differs: there a chip without a section is skipped.
            for (size_t c = 0; c < ids.size(); ++c) {
                for (uint32_t d = 0; d < dacCount; ++d) {
                    const uint64_t position = c * dacCount + d;
                    loaded[position] = file.getInt(ids[c].c_str(), names[d].c_str(), defaultFor(d, position));
                }
            }
            const int rc = storeLoadedValues(loaded);
            if (rc != 0)
                return rc;
            return setToDevice();
        }

        if (endsWith(lower, ".xml")) {
            if (!device)
                return refuseWithoutChipIds("read dacs from xml file");
            SettingsXml settings(name);
            if (settings.load() != 0)
                return logError(ZV_ERR_READ_FILE, "Cannot read dacs from xml file %s (%s)", name, settings.getLastError());
            return loadFromSettings(&settings);
        }

        return logError(ZV_ERR_INVALID_ARG, "Unknown file type (%s)", name);
    });
}

// The lock is held throughout, and saving to settings takes it again on the same thread.
int MpxDacs::saveToFile(const char* fileName)
{
    const std::string lower = lowerCase(fileName);
    const char* name = fileName ? fileName : "";

    // The values as one whole set: a change on another thread waits for the file.
    auto hold = lockValues();
    if (endsWith(lower, ".dacs")) {
        BpcFile file;
        if (file.saveDacs(name, values.data, count(), names) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write dacs to file %s (%s)", name, file.lastError().c_str());
        return 0;
    }

    if (endsWith(lower, ".mcf")) {
        if (!device)
            return refuseWithoutChipIds("write dacs to mcf file");
        McfFile file;
        // Loaded before it is saved, so the DACs are merged into what the file holds. A file that
        // cannot be loaded is reported, not started anew.
        if (file.loadFromFile(name) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read dacs from mcf file %s", name);
        const std::vector<std::string> ids = chipIds();
        for (size_t c = 0; c < ids.size(); ++c) {
            // An MCF section needs a name; settings stores skip such chips the same way.
            if (ids[c].empty())
                continue;
            for (uint32_t d = 0; d < dacCount; ++d) {
                if (file.setInt(ids[c].c_str(), names[d].c_str(), values.data[c * dacCount + d]) != 0)
                    return logError(ZV_ERR_READ_FILE, "Cannot write dacs to mcf file %s", name);
            }
        }
        if (file.saveToFile(name) != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write dacs to mcf file %s (%s)", name, file.lastError().c_str());
        return 0;
    }

    if (endsWith(lower, ".xml")) {
        if (!device)
            return refuseWithoutChipIds("write dacs to xml file");
        SettingsXml settings(name);
        // As with .mcf, the stored settings are read first and the DACs set on top of them.
        if (settings.load() != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot read dacs from xml file %s (%s)", name, settings.getLastError());
        const int rc = saveToSettings(&settings);
        if (rc != 0)
            return rc;
        if (settings.save() != 0)
            return logError(ZV_ERR_READ_FILE, "Cannot write dacs to xml file %s (%s)", name, settings.getLastError());
        return 0;
    }

    return logError(ZV_ERR_INVALID_ARG, "Unknown file type (%s)", name);
}

int MpxDacs::loadFromSettings(const ISettings* settings)
{
    return loadFromSettingsPrefix(settings, nullptr, true);
}

int MpxDacs::saveToSettings(ISettings* settings)
{
    return saveToSettingsPrefix(settings, nullptr);
}

// With apply false the values are only stored and the chips keep theirs until a later setToDevice.
int MpxDacs::loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool apply)
{
    return unlessRefused([&] {
        if (!settings)
            return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL");
        if (!device)
            return refuseWithoutChipIds("load dacs from settings");
        const int rc = storeLoadedValues(storedValues(settings, prefix));
        if (rc != 0)
            return rc;
        return apply ? setToDevice() : 0;
    });
}

// Starts from the current values, so whatever the store does not cover stays. The result is 32
// bits wide on purpose: cut to 16 bits at once, 65537 would become 1 and pass the range check.
std::vector<int32_t> MpxDacs::storedValues(const ISettings* settings, const char* prefix) const
{
    const std::vector<uint16_t> current = valuesCopy();
    std::vector<int32_t> loaded(current.begin(), current.end());
    // Without DACs there is no names[0] to look for below.
    if (dacCount == 0)
        return loaded;
    const std::vector<std::string> ids = chipIds();
    for (size_t c = 0; c < ids.size(); ++c) {
        const std::string section = sectionName(prefix, ids[c]);
        // The first DAC's name shows whether the store knows this chip. If it is absent, the chip
        // keeps all its values; if it is present, other missing keys take their default.
        if (!settings->itemExists(section.c_str(), names[0].c_str()))
            continue;
        for (uint32_t d = 0; d < dacCount; ++d) {
            const uint64_t position = c * dacCount + d;
            loaded[position] = settings->getInt(section.c_str(), names[d].c_str(), defaultFor(d, position));
        }
    }
    return loaded;
}

int MpxDacs::checkLoadedValues(const std::vector<int32_t>& loaded) const
{
    return checkValueRanges(loaded);
}

// The remainder of the position is the DAC index: with 27 DACs, position 30 is DAC 3 of chip 1.
// The DAC at index skip is left out on each chip; a skip of dacCount or more leaves out none. A
// set without full tables passes, as it has no limits to compare with.
int MpxDacs::checkValueRanges(const std::vector<int32_t>& loaded, uint32_t skip) const
{
    if (dacCount == 0 || maxValues.size() < dacCount)
        return 0;
    for (size_t i = 0; i < loaded.size(); ++i) {
        if (i % dacCount == skip)
            continue;
        const int32_t maximum = maxValues[i % dacCount];
        // Stored unchecked, such a value would fail every later write of the set.
        if (loaded[i] < 0 || loaded[i] > maximum)
            return logError(ZV_ERR_INVALID_ARG, "Invalid dac value (%d < 0 || > %d) ", loaded[i], maximum);
    }
    return 0;
}

// The whole list is checked before the first value is stored, so one bad value leaves the set as
// it was. The loop is bounded by both sizes because the set may have been resized since the list
// was made.
int MpxDacs::storeLoadedValues(const std::vector<int32_t>& loaded)
{
    const int rc = checkLoadedValues(loaded);
    if (rc != 0)
        return rc;
    auto hold = lockValues();
    for (size_t i = 0; i < loaded.size() && i < values.size; ++i)
        values.data[i] = static_cast<uint16_t>(loaded[i]);
    return 0;
}

// Writes the keys that storedValues reads back. A chip with an empty ID is skipped, as its section
// would be the bare prefix.
int MpxDacs::saveToSettingsPrefix(ISettings* settings, const char* prefix)
{
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL");
    if (!device)
        return refuseWithoutChipIds("save dacs to settings");
    const std::vector<std::string> ids = chipIds();
    auto hold = lockValues();
    for (size_t c = 0; c < ids.size(); ++c) {
        if (ids[c].empty())
            continue;
        const std::string section = sectionName(prefix, ids[c]);
        for (uint32_t d = 0; d < dacCount; ++d)
            settings->setInt(section.c_str(), names[d].c_str(), values.data[c * dacCount + d]);
    }
    return 0;
}

void MpxDacs::copy(const MpxDacs* other)
{
    // Not the writes lock: a write to the chips holds it while it waits for the device, and a
    // device copies a set in under its own guard. The record of what the chips hold is read
    // and changed under the values lock instead.
    if (!other || other == this) {
        auto hold = lockValues();
        copyFields(other);
        return;
    }
    // Takes both locks together without deadlock, even if another thread copies in the other
    // direction at the same time.
    std::scoped_lock guard(valuesLock, other->valuesLock);
    copyFields(other);
}

// Expects the caller to hold the values locks of both sets, as copy does. The device, the listener
// state and the default table stay the set's own. Null or the set itself changes nothing.
void MpxDacs::copyFields(const MpxDacs* other)
{
    if (other && other != this) {
        assignIfChanged(names, other->names);
        assignIfChanged(maxValues, other->maxValues);
        assignIfChanged(minValues, other->minValues);
        {
            // Queued changes are copied with their callbacks and user values, so both sets then
            // hold them.
            std::scoped_lock guard(pendingLock, other->pendingLock);
            pendingChanges = other->pendingChanges;
        }
        // Resized before the copy, since the target must have room for all of the source's values.
        if (values.size != other->values.size)
            values.resize(other->values.size);
        std::copy(other->values.data, other->values.data + other->values.size, values.data);
    }
    if (other) {
        assignIfChanged(dacCount, other->dacCount);
        assignIfChanged(chipCount, other->chipCount);
    }
}

// The live array, without a lock. setTables or a copy from a set of another size can resize it, so
// the pointer should not be kept across them.
uint16_t* MpxDacs::raw()
{
    return values.data;
}

// Takes the values and the mark of the changed chip in one step and clears the mark. A change made
// after this is marked anew and belongs to the next write.
MpxDacs::Outgoing MpxDacs::takeOutgoing()
{
    auto hold = lockValues();
    Outgoing out;
    out.values.assign(values.data, values.data + values.size);
    out.chip = changedChip;
    markChanged(-1);
    return out;
}

// Puts back a snapshot from valuesCopy; only the values return, not the mark of the changed chip.
void MpxDacs::restoreValues(const std::vector<uint16_t>& before)
{
    auto hold = lockValues();
    // A set that changed its size meanwhile (a copy of another set) keeps what it has.
    if (before.size() == values.size)
        std::copy(before.begin(), before.end(), values.data);
}

std::vector<uint16_t> MpxDacs::valuesCopy() const
{
    auto hold = lockValues();
    return std::vector<uint16_t>(values.data, values.data + values.size);
}

// May be called more than once: listening prevents a second registration, and after a failed one
// the next call tries again.
void MpxDacs::initialize()
{
    if (device && !listening)
        listening = device->registerEvent(ZV_EVENT_BUSY_CHANGED, &MpxDacs::onBusyChangedWrapper,
                                          reinterpret_cast<long>(this)) == 0;
}

void MpxDacs::fillOutDefaultDacs() {}

// Needs chipCount set beforehand, as it sizes the values: 27 DACs and 4 chips give 108. The three
// arrays must each have dacs entries and are copied. All values start at 0, so anything stored
// before is lost.
void MpxDacs::setTables(uint32_t dacs, const char* const* dacNames, const int32_t* maxima, const int32_t* minima)
{
    dacCount = dacs;
    names.assign(dacNames, dacNames + dacs);
    maxValues.assign(maxima, maxima + dacs);
    minValues.assign(minima, minima + dacs);
    auto hold = lockValues();
    values.resize(static_cast<uint64_t>(dacs) * chipCount);
    std::fill(values.data, values.data + values.size, uint16_t{0});
}

// With a device the message goes through the device's own error handling; a set without one writes
// it to the general log.
int MpxDacs::logErrorV(int code, const char* format, va_list args) const
{
    if (device)
        return device->logErrorV(code, format, args);
    zvLogMsg(0, "%s", formatLogText(format, args).c_str());
    return code;
}

// Returns the code it was given, not the device's answer, so a caller can log and fail in one
// return statement.
int MpxDacs::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logErrorV(code, format, args);
    va_end(args);
    return code;
}

} // namespace zv
