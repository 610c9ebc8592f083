/*
 * Stores the DAC values of Timepix or Medipix2 MXR chips, converts energies to THL steps and back,
 * and hands the values to the device. A change is stored through MpxDacs::setDac, marked with
 * markChanged and sent by setToDevice, which writes all chips in one call and then pauses.
 * setThreshold ends in the same setDac path, and an IKrum change on a calibrated chip runs through
 * it twice, once for IKrum and once for the THL that follows from it. The conversions index the
 * per-chip coefficient vectors directly, so the chip must have been checked before; a coefficient
 * of 0.0 counts as not set.
 */
#include "dacs/mpx2dacs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "dacs/dacsmath.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

// Equals the "THL" entries of kTpxMax and kMxrMax and has to change together with them.
constexpr int kThlMax = 1023;
// The THL value the IKrum correction counts down from on chips of positive polarity.
constexpr double kIkrumThlOrigin = 800.0;

// The four Timepix tables are parallel: a position is the DAC index in each of them. Position 6,
// for example, is "THL" with maximum 1023, default 450 and chip code 6.
const char* const kTpxNames[ZV_TPX_DAC_COUNT] = {"IKrum", "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB",
                                                 "Hist",  "THL",  "THLCoarse", "Vcas",    "FBK",
                                                 "GND",   "THS",  "BiasLVDS",  "RefLVDS"};
const int32_t kTpxMax[ZV_TPX_DAC_COUNT] = {255, 255, 255, 255, 255, 255, 1023, 15, 255, 255, 255, 255, 255, 255};
const uint16_t kTpxDefaults[ZV_TPX_DAC_COUNT] = {1, 100, 255, 127, 127, 0, 450, 7, 130, 128, 80, 85, 128, 128};
// "THL" and "THLCoarse" share code 6, so a code does not lead back to a single DAC index.
const int kTpxChipCodes[ZV_TPX_DAC_COUNT] = {15, 11, 7, 3, 4, 9, 6, 6, 12, 10, 13, 1, 2, 14};

// "IKrum" and "THL" sit at the same positions as in kTpxNames, so one index constant serves both
// kinds of chip. From position 8 on the kinds part: "Vcas" there, "THH" here.
const char* const kMxrNames[ZV_MXR_DAC_COUNT] = {"IKrum",     "Disc", "Preamp", "BuffAnalogA", "BuffAnalogB",
                                                 "DelayN",    "THL",  "THLCoarse", "THH",      "THHCoarse",
                                                 "FBK",       "GND",  "THS",       "BiasLVDS", "RefLVDS"};
const int32_t kMxrMax[ZV_MXR_DAC_COUNT] = {255, 255, 255, 255, 255, 255, 1023, 15, 1023, 15, 255, 255, 255, 255, 255};
// The polarities differ only in the upper threshold "THH" and "THHCoarse".
const uint16_t kMxrDefaultsPositive[ZV_MXR_DAC_COUNT] = {20,   128, 128, 128, 128, 128, 450, 7,
                                                         1023, 15,  128, 128, 128, 240, 240};
const uint16_t kMxrDefaultsNegative[ZV_MXR_DAC_COUNT] = {20, 128, 128, 128, 128, 128, 450, 7,
                                                         0,  0,   128, 128, 128, 240, 240};
const int kMxrChipCodes[ZV_MXR_DAC_COUNT] = {15, 11, 7, 3, 4, 9, 6, 6, 12, 12, 10, 13, 1, 2, 14};

// Sized for the 15 MXR DACs and therefore long enough for the 14 of Timepix as well.
const int32_t kZeroMin[ZV_MXR_DAC_COUNT] = {};

} // namespace

int Mpx2Dacs::chipCode(bool timepix, unsigned index)
{
    if (timepix)
        return index < ZV_TPX_DAC_COUNT ? kTpxChipCodes[index] : -1;
    return index < ZV_MXR_DAC_COUNT ? kMxrChipCodes[index] : -1;
}

Mpx2Dacs::Mpx2Dacs(Mpx2DacsOwner* device) : DacsIface(device), mpx2Device(device)
{
    // A constructor runs this class's own initialize; an override in a derived class is not
    // reached while the base is being built. The qualified name makes that plain.
    Mpx2Dacs::initialize();
}

Mpx2Dacs::Mpx2Dacs(Mpx2DacsOwner* device, const Mpx2Dacs& source) : DacsIface(device), mpx2Device(device)
{
    copy(&source);
}

const Mpx2Dacs* Mpx2Dacs::fromDacs(const IMpxDacs* dacs)
{
    return dynamic_cast<const Mpx2Dacs*>(dacs);
}

Mpx2Dacs* Mpx2Dacs::fromDacs(IMpxDacs* dacs)
{
    return dynamic_cast<Mpx2Dacs*>(dacs);
}

int Mpx2Dacs::chipType() const
{
    return timepixChips ? ZV_CHIPTYPE_TPX : ZV_CHIPTYPE_MXR;
}

bool Mpx2Dacs::polarityPositive(int chip) const
{
    // A copy has no sensor; the device answers positive when it has no chip either.
    return device ? device->isPolarityPositive(chip) : true;
}

const uint16_t* Mpx2Dacs::defaultTable(bool positive) const
{
    // The polarity matters to MXR sets alone.
    if (timepixChips)
        return kTpxDefaults;
    return positive ? kMxrDefaultsPositive : kMxrDefaultsNegative;
}

void Mpx2Dacs::initialize()
{
    MpxDacs::initialize();
    // The order counts: the chip kind selects the tables, chipCount sizes the vectors, and the
    // fill at the end needs both. Without a device the set has zero chips and timepixChips keeps
    // its value.
    if (mpx2Device) {
        timepixChips = mpx2Device->isTimepix();
        chipCount = mpx2Device->chipCount();
    } else {
        chipCount = 0;
    }
    thresholdDacIndex = ZV_TPX_THLFINE;
    // Any earlier calibration is dropped here, since chipCalibrated reads 0.0 in both A and B as
    // not calibrated.
    for (std::vector<double>* list :
         {&calibCoeffA, &calibCoeffB, &calibCoeffW, &calibCoeffT, &calibCoeffIkrum, &minThreshold})
        list->assign(chipCount, 0.0);
    const bool positive = polarityPositive(ZV_MPXDACS_CHIP_ALL);
    if (timepixChips)
        setTables(ZV_TPX_DAC_COUNT, kTpxNames, kTpxMax, kZeroMin);
    else
        setTables(ZV_MXR_DAC_COUNT, kMxrNames, kMxrMax, kZeroMin);
    defaultValues = defaultTable(positive);
    fillOutDefaultDacs();
}

void Mpx2Dacs::fillOutDefaultDacs()
{
    fillChips(dacCount, [this](uint32_t c) { return defaultTable(polarityPositive(static_cast<int>(c))); });
}

bool Mpx2Dacs::hasDefault() const
{
    // Each chip is compared with the table of its own polarity: "THH" at 1023 is the default of a
    // positive MXR chip, while a negative one needs 0 there.
    return chipsHold(timepixChips ? ZV_TPX_DAC_COUNT : ZV_MXR_DAC_COUNT,
                     [this](uint32_t c) { return defaultTable(polarityPositive(static_cast<int>(c))); });
}

int Mpx2Dacs::setDefault()
{
    return unlessRefused([&] {
        fillOutDefaultDacs();
        return setToDevice();
    });
}

int Mpx2Dacs::copyFromDacs(const IMpxDacs* dacs)
{
    return copyFromFamily<Mpx2Dacs>(dacs, {ZV_CHIPTYPE_MXR, ZV_CHIPTYPE_TPX});
}

void Mpx2Dacs::copyFields(const MpxDacs* other)
{
    MpxDacs::copyFields(other);
    const Mpx2Dacs* source = dynamic_cast<const Mpx2Dacs*>(other);
    if (!source)
        return;
    // Has to be worked out before the next line makes the two kinds equal.
    const bool kindChanged = timepixChips != source->timepixChips;
    assignIfChanged(timepixChips, source->timepixChips);
    assignIfChanged(thresholdDacIndex, source->thresholdDacIndex);
    relativeThreshold = source->relativeThreshold;
    markChanged(-1);
    if (source != this) {
        calibCoeffA = source->calibCoeffA;
        calibCoeffB = source->calibCoeffB;
        calibCoeffW = source->calibCoeffW;
        calibCoeffT = source->calibCoeffT;
        calibCoeffIkrum = source->calibCoeffIkrum;
        minThreshold = source->minThreshold;
    }
    // The defaults for missing items must have as many entries as the other kind's DACs.
    if (defaultValues && kindChanged)
        defaultValues = defaultTable(polarityPositive(ZV_MPXDACS_CHIP_ALL));
}

int Mpx2Dacs::setToDevice()
{
    // A set without a device, or one whose writes are held, answers 0, so setDac and the other
    // setters still succeed and just store.
    if (holdDeviceWrites || !mpx2Device)
        return 0;
    // The guard lives until the method returns, so it spans the pause too. The outgoing values are
    // taken inside it, next to the write that uses them.
    auto writing = lockWrites();
    const Outgoing out = takeOutgoing();
    const int rc = mpx2Device->setDacsRaw(out.values.data(), count(), out.chip);
    // Read once, so that the test and the wait agree even if setAfterSetDacDelay stores another
    // value in between. The pause follows a failed write as well.
    const double delay = dacWriteDelay;
    if (delay > 0.0) {
        // The pause is bounded by the setter; a stop or a close ends it sooner, since the
        // write holds the device's lock meanwhile.
        std::unique_lock<std::mutex> hold(pauseLock);
        // Read under pauseLock, which cancelWritePause holds while it counts up. A cancel from
        // before this point does not shorten this pause; a later one ends it. Comparing counts
        // also keeps a spurious wake-up from cutting the pause short.
        const uint64_t cancels = pauseCancels;
        pauseWake.wait_for(hold, std::chrono::duration<double>(std::min(delay, MAX_AFTER_SET_DAC_DELAY)),
                           [&] { return pauseCancels != cancels; });
    }
    return rc;
}

void Mpx2Dacs::cancelWritePause()
{
    std::lock_guard<std::mutex> hold(pauseLock);
    // A count needs no reset: the next write starts from the new number and pauses for its full
    // time.
    ++pauseCancels;
    pauseWake.notify_all();
}

double Mpx2Dacs::afterSetDacDelay()
{
    return dacWriteDelay;
}

int Mpx2Dacs::setAfterSetDacDelay(double delay)
{
    // The range is tested in negated form so that a value that is not a number is refused too, as
    // both comparisons are false for it. 0.0 is accepted and turns the pause off.
    if (!(delay >= 0.0 && delay <= MAX_AFTER_SET_DAC_DELAY))
        return logError(ZV_ERR_INVALID_ARG, "AfterSetDacDelay %g s is out of range (0 to %g s)", delay,
                        MAX_AFTER_SET_DAC_DELAY);
    dacWriteDelay = delay;
    return 0;
}

int Mpx2Dacs::setExternalDac(int index, int chip, double value)
{
    if (!mpx2Device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling setExternalDac on Mpx2Dacs object with no asigned device is not supported");
    const int rc = mpx2Device->setExtDac(index, chip, value);
    if (rc != 0)
        return rc;
    // Once the routing has succeeded, the values of all chips are marked and written again, not
    // just those of the chip named by the caller.
    markChanged(-1);
    return setToDevice();
}

double Mpx2Dacs::setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount)
{
    return storeAndSense(index, chip, value, senseCount, true);
}

// W, T and the calibration's IKrum work together: with one of them at 0.0 the conversions use the
// plain line A * energy + B.
bool Mpx2Dacs::ikrumCorrectionActive(uint32_t chip) const
{
    auto hold = lockValues();
    if (chip >= calibCoeffW.size() || chip >= calibCoeffT.size() || chip >= calibCoeffIkrum.size())
        return false;
    // A coefficient that is not a number counts as set.
    return calibCoeffW[chip] != 0.0 && calibCoeffT[chip] != 0.0 && calibCoeffIkrum[chip] != 0.0;
}

bool Mpx2Dacs::chipCalibrated(uint32_t chip) const
{
    auto hold = lockValues();
    if (chip >= calibCoeffA.size() || chip >= calibCoeffB.size())
        return false;
    return calibCoeffA[chip] != 0.0 || calibCoeffB[chip] != 0.0;
}

int Mpx2Dacs::setDac(unsigned index, int chip, int value)
{
    return unlessRefused([&] {
        // The THL that keeps a chip's energy depends on that chip's own coefficients, so the chips
        // are taken one by one. The first code other than 0 ends the loop; with no chips the
        // result is 0.
        if (chip == ZV_MPXDACS_CHIP_ALL && index == ZV_TPX_IKRUM) {
            for (uint32_t c = 0; c < chipCount; ++c) {
                const int rc = setDac(index, static_cast<int>(c), value);
                if (rc != 0)
                    return rc;
            }
            return 0;
        }
        const bool oneChip = chip >= 0 && static_cast<uint32_t>(chip) < chipCount;
        if (oneChip && index == ZV_TPX_IKRUM && timepixChips && chipCalibrated(static_cast<uint32_t>(chip)) &&
            ikrumCorrectionActive(static_cast<uint32_t>(chip))) {
            // The calibration depends on IKrum: keep the chip's threshold where it is in energy.
            const double energy = threshold(chip, ZV_THLFLG_ENERGY);
            // The energy must be read before this line, because dacToThreshold uses the stored
            // IKrum. Take A=10, B=100, W=0.5, T=7, a calibration IKrum of 5 and positive polarity:
            // at IKrum 1, THL 612 means 5.04 keV. After a change to IKrum 5 the same energy gives
            // level 150.4 and THL 800 - 150 = 650.
            const int rc = MpxDacs::setDac(index, chip, value);
            if (rc != 0)
                return rc;
            markChanged(chip);
            setToDevice();
            return setThreshold(chip, energy, ZV_THLFLG_ENERGY);
        }
        const int rc = MpxDacs::setDac(index, chip, value);
        if (rc != 0)
            return rc;
        markChanged(chip);
        return setToDevice();
    });
}

// Rounds A * energy + B to a step by adding 0.5 and truncating: with A=10 and B=100, 5 keV gives
// 150. Without a usable A and B the number is taken as THL steps.
int Mpx2Dacs::thresholdToDac(int chip, double energy)
{
    const double a = calibCoeffA[chip];
    const double b = calibCoeffB[chip];
    if (a == 0.0 || b == 0.0)
        return dacs::truncToInt(energy);
    const double level = a * energy + b;
    double d = std::trunc(level + 0.5);
    // The level is stretched by a factor that is 1 when the chip runs at the IKrum of its
    // calibration. With W=0.5, T=7, a calibration IKrum of 5 and a present one of 1 it is 0.5 * 4
    // / 8 + 1 = 1.25: level 150 becomes 188, and 800 - 188 = 612 on positive polarity.
    if (ikrumCorrectionActive(static_cast<uint32_t>(chip))) {
        const double ikrum = values.data[static_cast<uint64_t>(chip) * dacCount + ZV_TPX_IKRUM];
        const double n = calibCoeffT[chip] + ikrum;
        // T equal to minus IKrum would divide by zero in the factor.
        if (n == 0.0)
            return dacs::truncToInt(energy);
        const double f = calibCoeffW[chip] * (calibCoeffIkrum[chip] - ikrum) / n + 1.0;
        const double v = std::trunc(level * f + 0.5);
        d = polarityPositive(chip) ? kIkrumThlOrigin - v : v;
    }
    // Negated so that a result that is not a number gives -1 as well; it must not reach the cast,
    // which is undefined for it.
    if (!(d >= 0.0 && d <= kThlMax))
        return -1;
    return static_cast<int>(d);
}

// Undoes thresholdToDac up to its rounding: THL 150 with A=10 and B=100 gives 5 keV, but THL 612
// from the corrected case gives 188 / 1.25 = 150.4 and so 5.04 keV. The absolute value folds steps
// on the other side of B to positive energies.
double Mpx2Dacs::dacToThreshold(int chip, int dacValue)
{
    const double a = calibCoeffA[chip];
    const double b = calibCoeffB[chip];
    if (a == 0.0)
        return dacValue;
    if (ikrumCorrectionActive(static_cast<uint32_t>(chip))) {
        const double ikrum = values.data[static_cast<uint64_t>(chip) * dacCount + ZV_TPX_IKRUM];
        const double t = calibCoeffT[chip];
        if (t == ikrum || t + ikrum == 0.0)
            return dacValue;
        const double r = calibCoeffW[chip] * (calibCoeffIkrum[chip] - ikrum) / (t + ikrum);
        // r + 1 is the divisor below.
        if (r == -1.0)
            return dacValue;
        const double d = polarityPositive(chip) ? kIkrumThlOrigin - dacValue : dacValue;
        return std::fabs((d / (r + 1.0) - b) / a);
    }
    return std::fabs((dacValue - b) / a);
}

double Mpx2Dacs::threshold(int chip, unsigned flags)
{
    auto hold = lockValues();
    if (flags == ZV_THLFLG_RELATIVE || flags == ZV_THLFLG_RELATIVE_CURRENT)
        return chip == ZV_MPXDACS_CHIP_ALL ? relativeThreshold : 0.0;
    if (flags == ZV_THLFLG_ENERGY && chip == ZV_MPXDACS_CHIP_ALL)
        return threshold(0, ZV_THLFLG_ENERGY);
    // The chip indexes values and the coefficients from here on, so a bad one has to leave now.
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    const int d = values.data[static_cast<uint64_t>(chip) * dacCount + thresholdDacIndex];
    if (flags == ZV_THLFLG_ENERGY && chipCalibrated(static_cast<uint32_t>(chip)) && calibCoeffA[chip] != 0.0)
        return dacToThreshold(chip, d);
    return d;
}

int Mpx2Dacs::setThreshold(int chip, double threshold, unsigned flags)
{
    return setThresholdOfChips(this, chip, threshold, flags, relativeThreshold, [&] {
        if (chipCalibrated(static_cast<uint32_t>(chip)) && flags == ZV_THLFLG_ENERGY) {
            const int d = thresholdToDac(chip, threshold);
            // The range is looked up just to name the limits in the message.
            if (d < 0) {
                double minPhysical = 0.0, minNoise = 0.0, maxRange = 0.0;
                thresholdRange(chip, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &maxRange);
                return logError(ZV_ERR_INVALID_ARG, " (%f < %f || > %f) ", threshold, minPhysical, maxRange);
            }
            return setDac(static_cast<unsigned>(thresholdDacIndex), chip, d);
        }
        // Steps are truncated, not rounded: 450.9 becomes 450. An energy for an uncalibrated chip
        // also lands here and is read as THL steps.
        return setDac(static_cast<unsigned>(thresholdDacIndex), chip, dacs::truncToInt(threshold));
    });
}

int Mpx2Dacs::thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                             double* maxRange)
{
    auto hold = lockValues();
    if (chip != ZV_MPXDACS_CHIP_ALL && checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (checkRangeOutputs(minRangePhysical, minRangeNoise, maxRange) != 0)
        return ZV_ERR_INVALID_ARG;

    if (flags == ZV_THLFLG_RELATIVE && chip == ZV_MPXDACS_CHIP_ALL) {
        relativeRange(
            relativeThreshold, kThlMax, [this](int c) { return threshold(c, ZV_THLFLG_NONE); }, minRangePhysical,
            maxRange);
        return 0;
    }

    if (flags == ZV_THLFLG_ENERGY) {
        // On positive polarity the corrected scale counts down from 800, so its highest energy
        // lies at THL 0; otherwise it lies at 1023. With A=10, B=100 and a factor of 1 these are
        // (800 - 100) / 10 = 70 keV and 92.3 keV.
        auto edgeEnergy = [&](uint32_t c) {
            const int c2 = static_cast<int>(c);
            return dacToThreshold(c2, polarityPositive(c2) ? 0 : kThlMax);
        };
        energyRange(
            chip, [&](uint32_t c) { return minThreshold[c]; }, edgeEnergy, minRangePhysical, minRangeNoise, maxRange);
        return 0;
    }

    // The range in THL steps belongs to one chip: its noise edge is that chip's.
    if (chip == ZV_MPXDACS_CHIP_ALL)
        return checkChip(chip);
    *minRangePhysical = 0.0;
    *minRangeNoise = thresholdToDac(chip, minThreshold[chip]);
    *maxRange = kThlMax;
    return 0;
}

int Mpx2Dacs::setMinThresholdNoise(int chip, double thresholdKev)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // Kept as an energy; thresholdRange turns it into THL steps when asked for them.
    minThreshold[chip] = thresholdKev;
    return 0;
}

bool Mpx2Dacs::isThresholdCalibrated(int chip)
{
    auto hold = lockValues();
    // For all chips together A and B must both be nonzero on every chip; one chip without them
    // makes the answer false.
    if (chip == ZV_MPXDACS_CHIP_ALL) {
        for (uint32_t c = 0; c < chipCount; ++c) {
            if (c >= calibCoeffA.size() || calibCoeffA[c] == 0.0 || calibCoeffB[c] == 0.0)
                return false;
        }
        return true;
    }
    if (checkChip(chip) != 0)
        return false;
    return chipCalibrated(static_cast<uint32_t>(chip));
}

int Mpx2Dacs::setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, double ikrum)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // Neither the stored THL nor the chip is touched, so the same THL reads as a different energy
    // from now on. Setting A and B to 0.0 makes the chip uncalibrated again.
    calibCoeffA[chip] = a;
    calibCoeffB[chip] = b;
    calibCoeffW[chip] = w;
    calibCoeffT[chip] = t;
    calibCoeffIkrum[chip] = ikrum;
    return 0;
}

int Mpx2Dacs::thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, double* ikrum)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // A null pointer skips that coefficient, so a caller can ask for some of them.
    if (a)
        *a = calibCoeffA[chip];
    if (b)
        *b = calibCoeffB[chip];
    if (w)
        *w = calibCoeffW[chip];
    if (t)
        *t = calibCoeffT[chip];
    if (ikrum)
        *ikrum = calibCoeffIkrum[chip];
    return 0;
}

int Mpx2Dacs::loadFromSettings(const ISettings* settings)
{
    return loadWithCalibration(
        settings, nullptr, true, true,
        std::tie(calibCoeffA, calibCoeffB, calibCoeffW, calibCoeffT, calibCoeffIkrum, minThreshold, relativeThreshold),
        [&](const std::vector<std::string>& ids) {
            for (size_t i = 0; i < ids.size() && i < calibCoeffA.size(); ++i) {
                const char* section = ids[i].c_str();
                // Coefficient A decides whether the chip's section is used. Without it the
                // coefficients and the noise edge are left alone; with it, absent B, W, T and
                // IKrum become 0.0, so no part of an earlier calibration is mixed in.
                if (!settings->itemExists(section, "ThresholdCalibCoeffA"))
                    continue;
                calibCoeffA[i] = settings->getDouble(section, "ThresholdCalibCoeffA", 0.0);
                calibCoeffB[i] = settings->getDouble(section, "ThresholdCalibCoeffB", 0.0);
                calibCoeffW[i] = settings->getDouble(section, "ThresholdCalibCoeffW", 0.0);
                calibCoeffT[i] = settings->getDouble(section, "ThresholdCalibCoeffT", 0.0);
                calibCoeffIkrum[i] = settings->getDouble(section, "ThresholdCalibCoeffIkrum", 0.0);
                minThreshold[i] = settings->getDouble(section, "MinThreshold", minThreshold[i]);
            }
            // The offset between chips needs at least two of them. The key must stay spelled as in
            // saveToSettings, or stored offsets are not found.
            if (ids.size() > 1)
                relativeThreshold = settings->getDouble("Settings", "ReleativeTHL", relativeThreshold);
        });
}

int Mpx2Dacs::saveToSettings(ISettings* settings)
{
    const int rc = MpxDacs::saveToSettingsPrefix(settings, nullptr);
    if (rc != 0)
        return rc;
    const std::vector<std::string> ids = chipIds();
    for (size_t i = 0; i < ids.size() && i < calibCoeffA.size(); ++i) {
        // The ID is the section name, so a chip without one has no place to store its calibration.
        if (ids[i].empty())
            continue;
        const char* section = ids[i].c_str();
        settings->setDouble(section, "ThresholdCalibCoeffA", calibCoeffA[i]);
        settings->setDouble(section, "ThresholdCalibCoeffB", calibCoeffB[i]);
        settings->setDouble(section, "ThresholdCalibCoeffW", calibCoeffW[i]);
        settings->setDouble(section, "ThresholdCalibCoeffT", calibCoeffT[i]);
        settings->setDouble(section, "ThresholdCalibCoeffIkrum", calibCoeffIkrum[i]);
        settings->setDouble(section, "MinThreshold", minThreshold[i]);
    }
    if (ids.size() > 1)
        settings->setDouble("Settings", "ReleativeTHL", relativeThreshold);
    return 0;
}

} // namespace zv
