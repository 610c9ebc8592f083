/*
 * Keeps a Timepix2 chip's threshold in two forms at once, one joined number and the coarse and
 * fine parts that the chip really takes, and converts between them and to keV. A change goes into
 * the value buffer first; setToDevice then compares that buffer with the record of sent values and
 * writes the differences. Changing a part rejoins the threshold, while a new joined value is split
 * in setThresholdDac. Energies pass through per-chip coefficients, and the chip's coarse step
 * fixes which thresholds can be reached. The values lock covers the stored values and is released
 * before the device writes that follow.
 */
#include "dacs/tpx2dacs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dacs/dacsmath.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

constexpr uint32_t kDacCount = ZV_TPX2_DAC_COUNT;
// Step for a configuration that has no ThresholdCoarseStep. It has the same value as
// defaultCoarseStep in the class, so a loaded chip and a freshly initialised one agree; change
// both together.
constexpr double kDefaultStep = 163.0;

} // namespace

// The position in this table is the DAC index, and the three tables below follow the same order.
// THLFine and THLCoarse are also the keys by which loadFromSettings recognises a usable
// configuration.
const char* const DacsTpx2[ZV_TPX2_DAC_COUNT] = {
    "PreampOn", "PreamOff", "LSOn",     "LSOff", "CascPreamp", "FBK", "Threshold", "THLCoarse", "THLFine", "Ikrum",
    "DiscPMOS", "DiscNMOS", "Disc",     "THS",   "GND",        "TpCoarse", "TpFine", "BiasSLSVS", "VcmSLVS", "BiasRes"};
const int32_t DacPrecisionTpx2[ZV_TPX2_DAC_COUNT] = {8, 4, 8, 4, 8, 8, 14, 4, 10, 8, 8, 8, 8, 8, 8, 8, 10, 8, 8, 4};
// The 235 is the lowest threshold for the default coarse step: 1050 - 5 x 163. initialize computes
// the same limit again from the step.
const int32_t DacMinValueTpx2[ZV_TPX2_DAC_COUNT] = {0, 0, 0, 0, 0, 0, 235, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The three threshold entries belong together: coarse 7 and fine 950 join to 950 + 0 + 1050 =
// 2000. With coarse 7 the step drops out, so this holds for any coarse step.
const uint16_t DacDefValsTpx2[ZV_TPX2_DAC_COUNT] = {110, 5,   128, 11, 115, 205, 2000, 7,   950, 5,
                                                   145, 105, 150, 60, 185, 14,  800,  254, 254, 7};

// Lowest joined value the split can express: coarse 2 with fine 0, which lies five steps below
// coarse 7.
uint16_t Tpx2Dacs::getMinThreshold(uint16_t step)
{
    return static_cast<uint16_t>(1050 - 5 * step);
}

// Joined value of coarse 15 with fine 1023: 1023 + 8 x step + 1051, so 3378 for step 163.
// setThresholdDac and the load check treat it as exclusive, which makes 3377 the highest value
// they accept.
uint16_t Tpx2Dacs::getMaxThreshold(uint16_t step)
{
    return static_cast<uint16_t>(8 * step + 2074);
}

Tpx2Dacs::Tpx2Dacs(Tpx2DacsOwner* device) : DacsIface(device), tpx2Device(device)
{
    // The base constructor cannot reach this override, because virtual calls made there stop at
    // the base class. The tables and per-chip lists are therefore set up here.
    Tpx2Dacs::initialize();
}

Tpx2Dacs::Tpx2Dacs(Tpx2DacsOwner* device, const Tpx2Dacs& source) : DacsIface(device), tpx2Device(device)
{
    // The device comes from the argument and not from source; copyFields leaves tpx2Device alone,
    // so a copy does not start writing to the source's chips.
    copy(&source);
}

const Tpx2Dacs* Tpx2Dacs::fromDacs(const IMpxDacs* dacs)
{
    return dynamic_cast<const Tpx2Dacs*>(dacs);
}

Tpx2Dacs* Tpx2Dacs::fromDacs(IMpxDacs* dacs)
{
    return dynamic_cast<Tpx2Dacs*>(dacs);
}

int Tpx2Dacs::chipType() const
{
    return ZV_CHIPTYPE_TPX2;
}

void Tpx2Dacs::initialize()
{
    MpxDacs::initialize();
    chipCount = device ? device->chipCount() : 0;
    coarseSteps.assign(chipCount, defaultCoarseStep);
    // Two entries per chip: 2 x chip for normal gain and 2 x chip + 1 for adaptive gain. All zeros
    // means not calibrated, see chipCalibrated.
    for (std::vector<double>* list : {&coeffA, &coeffB, &coeffC, &coeffT})
        list->assign(2 * static_cast<size_t>(chipCount), 0.0);
    minThresholds.assign(chipCount, 0.0);
    adaptiveGain = false;
    int32_t maxima[kDacCount];
    for (uint32_t d = 0; d < kDacCount; ++d)
        maxima[d] = dacs::maxOfBits(DacPrecisionTpx2[d]);
    // The combined threshold is limited by what coarse and fine express, not by its width.
    const uint16_t step = static_cast<uint16_t>(dacs::truncToInt(defaultCoarseStep));
    maxima[ZV_TPX2_THRESHOLD] = getMaxThreshold(step);
    int32_t minima[kDacCount];
    std::copy(DacMinValueTpx2, DacMinValueTpx2 + kDacCount, minima);
    // Chips start with the default step, so one pair of limits serves them all at this point.
    // Per-chip steps are applied later, in checkThresholds and setThresholdDac.
    minima[ZV_TPX2_THRESHOLD] = getMinThreshold(step);
    setTables(kDacCount, DacsTpx2, maxima, minima);
    // Sized after setTables so that it matches the value buffer, since both are indexed by chip x
    // DAC count + DAC index.
    sentValues.resize(values.size);
    std::fill(sentValues.data, sentValues.data + sentValues.size, uint16_t{0});
    defaultValues = DacDefValsTpx2;
    fillOutDefaultDacs();
}

void Tpx2Dacs::fillOutDefaultDacs()
{
    fillChips(kDacCount, [](uint32_t) { return DacDefValsTpx2; });
}

bool Tpx2Dacs::hasDefault() const
{
    return chipsHold(kDacCount, [](uint32_t) { return DacDefValsTpx2; });
}

int Tpx2Dacs::setDefault()
{
    return unlessRefused([&] {
        fillOutDefaultDacs();
        {
            auto hold = lockValues();
            // Forgets what was sent. No default is 0, so every default now differs from the record
            // and counts as changed, even if the chip already received that value.
            std::fill(sentValues.data, sentValues.data + sentValues.size, uint16_t{0});
        }
        // Called after the block above has ended, so the values lock is not held during the device
        // writes.
        return setToDevice();
    });
}

int Tpx2Dacs::copyFromDacs(const IMpxDacs* dacs)
{
    return copyFromFamily<Tpx2Dacs>(dacs, {ZV_CHIPTYPE_TPX2});
}

void Tpx2Dacs::copyFields(const MpxDacs* other)
{
    MpxDacs::copyFields(other);
    const Tpx2Dacs* source = dynamic_cast<const Tpx2Dacs*>(other);
    // A set of another family has only the base part to give, and the Timepix2 fields then keep
    // their contents.
    if (!source || source == this)
        return;
    relativeThreshold = source->relativeThreshold;
    coeffA = source->coeffA;
    coeffB = source->coeffB;
    coeffC = source->coeffC;
    coeffT = source->coeffT;
    minThresholds = source->minThresholds;
    coarseSteps = source->coarseSteps;
    // Copied along with the values so that the copy knows which of them the source had already
    // written.
    sentValues = source->sentValues;
}

int Tpx2Dacs::setExternalDac(int /*index*/, int /*chip*/, double /*value*/)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "External DAC is not supported for Timepix2");
}

uint16_t Tpx2Dacs::stepOf(uint32_t chip) const
{
    return stepIn(coarseSteps, chip);
}

uint16_t Tpx2Dacs::stepIn(const std::vector<double>& steps, uint32_t chip) const
{
    // A chip beyond the list gets the default step. The fraction is cut off below, because the
    // threshold arithmetic works in whole DAC units.
    const double step = chip < steps.size() ? steps[chip] : defaultCoarseStep;
    return static_cast<uint16_t>(dacs::truncToInt(step));
}

int Tpx2Dacs::checkLoadedValues(const std::vector<int32_t>& loaded) const
{
    return checkThresholds(loaded, coarseSteps);
}

int Tpx2Dacs::checkThresholds(const std::vector<int32_t>& loaded, const std::vector<double>& steps) const
{
    // With another table size the threshold index would point at some other value, so only the
    // plain ranges are checked.
    if (dacCount != kDacCount)
        return checkValueRanges(loaded);
    // The other DACs first: a threshold joined from parts out of their ranges tells nothing.
    const int rc = checkValueRanges(loaded, ZV_TPX2_THRESHOLD);
    if (rc != 0)
        return rc;
    // Visits complete chip blocks only: 45 values would give two chips of 20, and the last 5 would
    // not be looked at here.
    for (uint32_t c = 0; static_cast<uint64_t>(c + 1) * kDacCount <= loaded.size(); ++c) {
        const uint16_t step = stepIn(steps, c);
        const int lowest = getMinThreshold(step);
        // The limit follows the chip's own step: step 200 gives 3674 here, yet the closing range
        // check still holds the value to 3378, the maximum set for step 163.
        const int limit = getMaxThreshold(step);
        const int32_t value = loaded[static_cast<size_t>(c) * kDacCount + ZV_TPX2_THRESHOLD];
        // The same limits as setThresholdDac: a threshold outside them would be refused at
        // every write of the set.
        if (value < lowest || value >= limit)
            return logError(ZV_ERR_INVALID_ARG, "Invalid threshold value (%d < %d || > %d) ", value, lowest, limit);
    }
    // A coarse step above the default reaches past the DAC's maximum, which stays the limit.
    return checkValueRanges(loaded);
}

int Tpx2Dacs::coarseAndFineToThreshold(uint16_t step, uint16_t coarse, uint16_t fine, uint16_t& threshold)
{
    // The top coarse setting sits one fine step above the others' pattern (the split takes
    // 1051 there): joining with 1050 would lower a threshold at every load of its parts.
    const int offset = coarse == 15 ? 1051 : 1050;
    // Coarse 12 and fine 209 with step 163 give 209 + 163 x 5 + 1050 = 2074. The difference coarse
    // - 7 is computed as a signed int, so settings below 7 lower the result.
    threshold = static_cast<uint16_t>(fine + step * (coarse - 7) + offset);
    return 0;
}

// Uses only coarse 2, 7, 12 and 15 and covers the rest with fine, so many coarse and fine pairs
// share one joined value and splitting a joined one need not return the original parts. The bands
// adjoin, and their order matters because each test relies on the ones above it having failed.
int Tpx2Dacs::thresholdToCoarseAndFine(uint16_t step, uint16_t threshold, uint16_t& coarse, uint16_t& fine)
{
    const uint16_t v = threshold;
    if (v < getMinThreshold(step)) {
        coarse = 2;
        fine = 0;
        return -1;
    }
    if (v <= 1049) {
        coarse = 2;
        // For step 163 this band runs from 235 to 1049 and gives fine 0 to 814.
        fine = static_cast<uint16_t>(v + 5 * step - 1050);
    } else if (v <= 2073) {
        coarse = 7;
        // The step plays no part here: 1050 to 2073 map straight to fine 0 to 1023.
        fine = static_cast<uint16_t>(v - 1050);
    } else if (v <= static_cast<uint16_t>(5 * step + 2073)) {
        coarse = 12;
        // For step 163, 2074 to 2888 give fine 209 to 1023, so the band ends exactly where fine is
        // exhausted.
        fine = static_cast<uint16_t>(v - 5 * step - 1050);
    } else if (v <= getMaxThreshold(step)) {
        coarse = 15;
        // For step 163, 2889 gives fine 534 and the limit 3378 gives 1023. The 1051 mirrors the
        // offset that the join uses for coarse 15.
        fine = static_cast<uint16_t>(v - 8 * step - 1051);
    } else {
        coarse = 15;
        fine = 1023;
        return -1;
    }
    return 0;
}

int Tpx2Dacs::setThresholdDac(int chip, int value, bool write)
{
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    const uint16_t step = stepOf(static_cast<uint32_t>(chip));
    const int lowest = getMinThreshold(step);
    const int limit = getMaxThreshold(step);
    // Refused before anything is stored, so a bad value leaves the threshold and its parts as they
    // were. With step 163, 235 to 3377 pass.
    if (value < lowest || value >= limit)
        return logError(ZV_ERR_INVALID_ARG, "Invalid threshold value (%d < %d || > %d) ", value, lowest, limit);
    if (!tpx2Device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling setThresholdDac on Tpx2Dacs object with no asigned device is not supported");
    uint16_t coarse = 0;
    uint16_t fine = 0;
    thresholdToCoarseAndFine(step, static_cast<uint16_t>(value), coarse, fine);
    const uint64_t base = static_cast<uint64_t>(chip) * kDacCount;
    {
        // All three entries change under one lock, so a reader holding it cannot see a joined
        // value with the wrong parts. The block ends before the device is called.
        auto hold = lockValues();
        values.data[base + ZV_TPX2_THRESHOLD] = static_cast<uint16_t>(value);
        values.data[base + ZV_TPX2_THL_COARSE] = coarse;
        values.data[base + ZV_TPX2_THL_FINE] = fine;
    }
    // The record of sent values is left alone here, so a stored but unwritten threshold can still
    // be recognised as a difference later.
    if (!write)
        return 0;
    const uint32_t c = static_cast<uint32_t>(chip);
    // Coarse is written even when fine fails. The last argument is true only for the second write,
    // so that one threshold change is announced once and after both parts.
    const int fineRc = tpx2Device->setDac(c, ZV_TPX2_THL_FINE, fine, false);
    const int coarseRc = tpx2Device->setDac(c, ZV_TPX2_THL_COARSE, coarse, true);
    // Only what reached the chip counts as written, so that the next write retries the rest.
    auto hold = lockValues();
    if (base + ZV_TPX2_THL_FINE < sentValues.size) {
        if (fineRc == 0)
            sentValues.data[base + ZV_TPX2_THL_FINE] = fine;
        if (coarseRc == 0)
            sentValues.data[base + ZV_TPX2_THL_COARSE] = coarse;
    }
    // The first failure's code: two codes added together would be no code at all.
    return fineRc != 0 ? fineRc : coarseRc;
}

// Stores one DAC and sends what changed. A new coarse or fine part is rejoined here; a new joined
// value is not split here but in setThresholdDac, once setToDevice hands it over.
int Tpx2Dacs::setDac(unsigned index, int chip, int value)
{
    return unlessRefused([&] {
        // The part and the joined threshold change together; never held across a write to the
        // device (its thread copies the values for frames).
        auto hold = lockValues();
        const int rc = MpxDacs::setDac(index, chip, value);
        if (index == ZV_TPX2_THL_COARSE || index == ZV_TPX2_THL_FINE) {
            // Recomputed also after a refused store; a chip that does not exist has nothing to
            // recompute.
            uint32_t first = 0;
            uint32_t last = chipCount;
            if (chip != ZV_MPXDACS_CHIP_ALL) {
                first = static_cast<uint32_t>(chip);
                // A negative chip other than the all-chips value becomes a huge unsigned number;
                // with last equal to first the loop does not run and no memory outside the buffer
                // is touched.
                last = chip >= 0 && first < chipCount ? first + 1 : first;
            }
            for (uint32_t c = first; c < last; ++c) {
                const uint64_t base = static_cast<uint64_t>(c) * kDacCount;
                uint16_t joined = 0;
                coarseAndFineToThreshold(stepOf(c), values.data[base + ZV_TPX2_THL_COARSE],
                                         values.data[base + ZV_TPX2_THL_FINE], joined);
                // From the defaults, setting coarse to 8 gives 950 + 163 + 1050 = 2163. Were that
                // sent as a joined value, the split would turn it into coarse 12 and fine 298 and
                // overwrite the part just chosen, hence the entry in sentValues below.
                values.data[base + ZV_TPX2_THRESHOLD] = joined;
                // The chip gets the changed part itself; the joined value must not be written again.
                if (base + ZV_TPX2_THRESHOLD < sentValues.size)
                    sentValues.data[base + ZV_TPX2_THRESHOLD] = joined;
            }
        }
        hold.unlock();
        if (rc != 0)
            return rc;
        return setToDevice();
    });
}

int Tpx2Dacs::setToDevice()
{
    if (!tpx2Device || holdDeviceWrites)
        return 0;
    // The joined threshold has its own writer because it reaches the chip as two DACs; other
    // values go to the device directly.
    return writeChangedDacs(
        sentValues, kDacCount, ZV_TPX2_THRESHOLD, ZV_TPX2_THL_COARSE, ZV_TPX2_THL_FINE,
        [this](uint32_t c, uint16_t value) { return setThresholdDac(static_cast<int>(c), value, true); },
        [this](uint32_t c, uint32_t j, uint16_t value) { return tpx2Device->setDac(c, j, value, true); });
}

double Tpx2Dacs::analogDac(unsigned channel, int chip, unsigned senseCount)
{
    // The sense channels are not the DACs: the set's own checks would refuse channels 20-25.
    return checkedAnalog(channel, ZV_TPX2_DACOUT_COUNT, chip, senseCount, "MpxDacs");
}

double Tpx2Dacs::setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount)
{
    return setDacAndSense(index, chip, value, senseCount, "Tpx2Dacs");
}

void Tpx2Dacs::setAdaptiveGain(bool on)
{
    adaptiveGain = on;
}

// With A and C of opposite sign and T not negative, the slope A - C x T x exp(-T x E) keeps the
// sign of A, so a threshold cannot answer two energies. The chip must be valid, as the position is
// not checked here.
bool Tpx2Dacs::coefficientsValid(uint32_t chip) const
{
    const size_t p = coeffPosition(chip);
    return !(coeffA[p] * coeffC[p] > 0.0);
}

int Tpx2Dacs::logInvalidCoefficients() const
{
    return logError(ZV_ERR_INVALID_ARG,
                    "Threshold calibration parameters are not valid. A x C must be negative or zero.");
}

// One nonzero coefficient is enough. Only the pair for the current gain state is examined, so the
// answer for a chip may change with setAdaptiveGain.
bool Tpx2Dacs::chipCalibrated(uint32_t chip) const
{
    const size_t p = coeffPosition(chip);
    if (p >= coeffA.size() || p >= coeffB.size() || p >= coeffC.size() || p >= coeffT.size())
        return false;
    return coeffA[p] != 0.0 || coeffB[p] != 0.0 || coeffC[p] != 0.0 || coeffT[p] != 0.0;
}

int Tpx2Dacs::thresholdToDac(int chip, double energy)
{
    const uint32_t c = static_cast<uint32_t>(chip);
    if (!coefficientsValid(c))
        return logInvalidCoefficients();
    const size_t p = coeffPosition(c);
    double level = coeffA[p] * energy + coeffB[p];
    // Skipping the term when C is 0 also avoids 0 times an overflowed exponential, which would not
    // be a number.
    if (coeffC[p] != 0.0)
        level += coeffC[p] * std::exp(-coeffT[p] * energy);
    // Rounds to the nearest DAC value: A 20, B 1000, C 0 and 10.03 keV give 1200.6 and so 1201. It
    // stays a double until the range test has passed, because converting a huge or undefined
    // result to int is not defined; such results end in -1.
    const double d = std::trunc(level + 0.5);
    const uint16_t step = stepOf(c);
    if (d >= getMinThreshold(step) && d < getMaxThreshold(step))
        return static_cast<int>(d);
    return -1;
}

double Tpx2Dacs::dacToThreshold(int chip, int dac)
{
    const uint32_t c = static_cast<uint32_t>(chip);
    if (!coefficientsValid(c))
        return logInvalidCoefficients();
    const size_t p = coeffPosition(c);
    const double a = coeffA[p], b = coeffB[p], cc = coeffC[p], t = coeffT[p];
    // Without the exponential the line is inverted directly: A 20, B 1000 and DAC 1200 give 10
    // keV.
    if (cc == 0.0)
        return (dac - b) / a;
    double e = 0.0;
    // Newton's method from 0 keV with a fixed ten rounds and no convergence test. With A 20, B
    // 1000, C -50, T 0.1 and DAC 1200, the first round gives 250 / 25 = 10 and the second about
    // 10.84.
    for (int i = 0; i < 10; ++i) {
        const double decay = std::exp(-t * e);
        e -= (a * e + cc * decay + b - dac) / (a - cc * t * decay);
    }
    return e;
}

double Tpx2Dacs::threshold(int chip, unsigned flags)
{
    // The nested threshold and isThresholdCalibrated calls take this lock again on the same
    // thread, so it has to be a recursive one.
    auto hold = lockValues();
    if (flags == ZV_THLFLG_RELATIVE)
        return chip == ZV_MPXDACS_CHIP_ALL ? relativeThreshold : 0.0;
    if (flags == ZV_THLFLG_ENERGY && chip == ZV_MPXDACS_CHIP_ALL)
        return threshold(0, ZV_THLFLG_ENERGY);
    // A request for energy on an uncalibrated chip returns the plain DAC value, so callers who
    // need keV must ask isThresholdCalibrated first.
    if (flags != ZV_THLFLG_ENERGY || !isThresholdCalibrated(chip))
        return dac(ZV_TPX2_THRESHOLD, chip);
    return dacToThreshold(chip, dac(ZV_TPX2_THRESHOLD, chip));
}

int Tpx2Dacs::setThreshold(int chip, double threshold, unsigned flags)
{
    return setThresholdOfChips(this, chip, threshold, flags, relativeThreshold,
                               [&] { return setChipThreshold(this, chip, threshold, flags); });
}

int Tpx2Dacs::thresholdRange(int chip, unsigned flags, double* minThlPhysical, double* minThlNoise, double* maxThl)
{
    auto hold = lockValues();
    // The all-chips value passes here because the relative and energy ranges accept it; the
    // DAC-value range further down deals with it separately.
    if (chip != ZV_MPXDACS_CHIP_ALL && checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (checkRangeOutputs(minThlPhysical, minThlNoise, maxThl) != 0)
        return ZV_ERR_INVALID_ARG;

    if (flags == ZV_THLFLG_RELATIVE && chip == ZV_MPXDACS_CHIP_ALL) {
        // One pair of limits for all chips: the narrowest, so that every chip can take any
        // offset inside it whatever its own coarse step.
        const uint16_t defaultStep = static_cast<uint16_t>(dacs::truncToInt(defaultCoarseStep));
        // 0 and 65535 are the widest 16-bit limits, so the first chip replaces them. Steps 163 and
        // 150 give 235 and 300 below, 3378 and 3274 above, and so the common range 300 to 3274.
        // With no chips the default step decides.
        int lowest = chipCount ? 0 : getMinThreshold(defaultStep);
        int highest = chipCount ? 65535 : getMaxThreshold(defaultStep);
        for (uint32_t c = 0; c < chipCount; ++c) {
            lowest = std::max<int>(lowest, getMinThreshold(stepOf(c)));
            highest = std::min<int>(highest, getMaxThreshold(stepOf(c)));
        }
        relativeRange(
            relativeThreshold, highest, [this](int c) { return threshold(c, ZV_THLFLG_NONE); }, minThlPhysical,
            maxThl);
        // The offset may go down to the narrowest lowest threshold, not to 0.
        *minThlPhysical += lowest;
        return 0;
    }

    if (flags == ZV_THLFLG_ENERGY) {
        auto edgeEnergy = [&](uint32_t c) {
            const uint16_t step = stepOf(c);
            // Polarity selects which end of the DAC range is converted to the edge energy; without
            // a device it is taken as positive.
            const bool positive = device ? device->isPolarityPositive(static_cast<int>(c)) : true;
            return dacToThreshold(static_cast<int>(c), positive ? getMinThreshold(step) : getMaxThreshold(step));
        };
        energyRange(
            chip, [&](uint32_t c) { return minThresholds[c]; }, edgeEnergy, minThlPhysical, minThlNoise, maxThl);
        return 0;
    }

    // The DAC-value range belongs to one chip: its noise edge and step are that chip's.
    if (chip == ZV_MPXDACS_CHIP_ALL)
        return checkChip(chip);
    // The noise edge is stored in keV and converted for this range, so it comes out as -1 when its
    // DAC value lies outside the chip's limits.
    const uint16_t step = stepOf(static_cast<uint32_t>(chip));
    *minThlPhysical = getMinThreshold(step);
    *maxThl = getMaxThreshold(step);
    *minThlNoise = thresholdToDac(chip, minThresholds[chip]);
    return 0;
}

int Tpx2Dacs::setMinThresholdNoise(int chip, double thresholdKev)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    minThresholds[chip] = thresholdKev;
    return 0;
}

bool Tpx2Dacs::isThresholdCalibrated(int chip)
{
    auto hold = lockValues();
    return chipsCalibrated(chip, [this](uint32_t c) { return chipCalibrated(c); });
}

int Tpx2Dacs::setThresholdCalibCoeffs(int chip, bool adaptive, double a, double b, double c, double t)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // Taken from the argument and not from coeffPosition, which follows the state in use: chip 1
    // with adaptive gain is entry 3. The coefficients are stored unchecked; an A x C above zero is
    // reported by the conversions.
    const size_t p = 2 * static_cast<size_t>(chip) + (adaptive ? 1 : 0);
    coeffA[p] = a;
    coeffB[p] = b;
    coeffC[p] = c;
    coeffT[p] = t;
    adaptiveGain = adaptive;
    return 0;
}

int Tpx2Dacs::thresholdCalibCoeffs(int chip, bool adaptive, double* a, double* b, double* c, double* t)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // Reads the pair asked for without changing which one is in use. Null outputs are skipped, so
    // a caller can fetch single coefficients.
    const size_t p = 2 * static_cast<size_t>(chip) + (adaptive ? 1 : 0);
    if (a)
        *a = coeffA[p];
    if (b)
        *b = coeffB[p];
    if (c)
        *c = coeffC[p];
    if (t)
        *t = coeffT[p];
    return 0;
}

int Tpx2Dacs::loadFromSettings(const ISettings* settings)
{
    // The calibration is read with the values; a write the device refuses leaves both.
    const auto calibration = std::tie(coeffA, coeffB, coeffC, coeffT, minThresholds, coarseSteps, relativeThreshold);
    // The tie holds references to the members, not copies of them. A calibration field that the
    // code below starts to change must be added to it, or a refused write would not restore that
    // field.
    return unlessRefusedKeeping(calibration, [&] {
        if (!settings)
            return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL");
        if (!device)
            return refuseWithoutChipIds("load dacs from settings");
        const std::vector<std::string> ids = chipIds();
        if (!ids.empty() && (!settings->itemExists(ids[0].c_str(), "THLFine") ||
                             !settings->itemExists(ids[0].c_str(), "THLCoarse")))
            return logError(ZV_ERR_OLD_CONFIG, "Old cofiguration file which can not be loaded (%d)", ZV_ERR_OLD_CONFIG);
        // Everything is read and checked before anything changes: the chip's threshold is what
        // its coarse and fine parts join to with the coarse step of the same configuration, and
        // a value the chips cannot take refuses the whole configuration.
        std::vector<int32_t> loaded = storedValues(settings, nullptr);
        // Works on a copy, so a refused configuration leaves the chips' steps as they were.
        std::vector<double> steps = coarseSteps;
        for (size_t i = 0; i < ids.size() && i < steps.size(); ++i) {
            // A missing step falls back to 163 and not to the chip's current step, so the result
            // does not depend on what was loaded before.
            steps[i] = settings->getDouble(ids[i].c_str(), "ThresholdCoarseStep", kDefaultStep);
            const size_t base = i * kDacCount;
            const int64_t coarse = loaded[base + ZV_TPX2_THL_COARSE];
            const int64_t fine = loaded[base + ZV_TPX2_THL_FINE];
            // The join of coarseAndFineToThreshold without its cut to 16 bits, so that parts that
            // join below 0 are reported as such. Parts outside their ranges are refused by the
            // check below; the clamp only keeps their product defined.
            const int64_t step = stepIn(steps, static_cast<uint32_t>(i));
            // Coarse 0 and fine 0 with step 163 join to -1141 + 1050 = -91, which the check then
            // refuses. Cut to 16 bits it would have been reported as 65445.
            const int64_t joined = fine + step * (coarse - 7) + (coarse == 15 ? 1051 : 1050);
            loaded[base + ZV_TPX2_THRESHOLD] = static_cast<int32_t>(std::clamp<int64_t>(joined, INT32_MIN, INT32_MAX));
        }
        const int rc = checkThresholds(loaded, steps);
        if (rc != 0)
            return rc;
        {
            auto hold = lockValues();
            for (size_t i = 0; i < loaded.size() && i < values.size; ++i)
                values.data[i] = static_cast<uint16_t>(loaded[i]);
        }
        // The calibration and the values change together under the values lock, which threshold readers take.
        {
            auto hold = lockValues();
            for (size_t i = 0; i < ids.size() && i < coarseSteps.size(); ++i) {
                const char* section = ids[i].c_str();
                coarseSteps[i] = steps[i];
                // This one key decides for all eight coefficients: without it the present
                // calibration stays, and with it any other missing coefficient becomes 0.
                if (settings->itemExists(section, "ThresholdCalibCoeffA")) {
                    coeffA[2 * i] = settings->getDouble(section, "ThresholdCalibCoeffA", 0.0);
                    coeffB[2 * i] = settings->getDouble(section, "ThresholdCalibCoeffB", 0.0);
                    coeffC[2 * i] = settings->getDouble(section, "ThresholdCalibCoeffC", 0.0);
                    coeffT[2 * i] = settings->getDouble(section, "ThresholdCalibCoeffT", 0.0);
                    coeffA[2 * i + 1] = settings->getDouble(section, "AGThresholdCalibCoeffA", 0.0);
                    coeffB[2 * i + 1] = settings->getDouble(section, "AGThresholdCalibCoeffB", 0.0);
                    coeffC[2 * i + 1] = settings->getDouble(section, "AGThresholdCalibCoeffC", 0.0);
                    coeffT[2 * i + 1] = settings->getDouble(section, "AGThresholdCalibCoeffT", 0.0);
                }
                // Unlike the coefficients, a missing noise edge keeps its current value.
                minThresholds[i] = settings->getDouble(section, "MinThreshold", minThresholds[i]);
            }
            // The shared offset is read and saved only for sets of several chips; a single chip
            // keeps the one it has.
            if (chipCount > 1)
                relativeThreshold = settings->getDouble("Settings", "ReleativeTHL", relativeThreshold);
        }
        return setToDevice();
    });
}

int Tpx2Dacs::saveToSettings(ISettings* settings)
{
    // The DAC values are stored first, and a failure there ends the save before any calibration is
    // written.
    const int rc = MpxDacs::saveToSettingsPrefix(settings, nullptr);
    if (rc != 0)
        return rc;
    const std::vector<std::string> ids = chipIds();
    for (size_t i = 0; i < ids.size() && i < coarseSteps.size(); ++i) {
        // The chip's id is its section name, so a chip without one has no place for its
        // calibration and is passed over.
        if (ids[i].empty())
            continue;
        const char* section = ids[i].c_str();
        settings->setDouble(section, "ThresholdCalibCoeffA", coeffA[2 * i]);
        settings->setDouble(section, "ThresholdCalibCoeffB", coeffB[2 * i]);
        settings->setDouble(section, "ThresholdCalibCoeffC", coeffC[2 * i]);
        settings->setDouble(section, "ThresholdCalibCoeffT", coeffT[2 * i]);
        settings->setDouble(section, "AGThresholdCalibCoeffA", coeffA[2 * i + 1]);
        settings->setDouble(section, "AGThresholdCalibCoeffB", coeffB[2 * i + 1]);
        settings->setDouble(section, "AGThresholdCalibCoeffC", coeffC[2 * i + 1]);
        settings->setDouble(section, "AGThresholdCalibCoeffT", coeffT[2 * i + 1]);
        settings->setDouble(section, "MinThreshold", minThresholds[i]);
        settings->setDouble(section, "ThresholdCoarseStep", coarseSteps[i]);
    }
    // The key's spelling has to match the one in loadFromSettings; changing it in one place would
    // lose the offset between saving and loading.
    if (chipCount > 1)
        settings->setDouble("Settings", "ReleativeTHL", relativeThreshold);
    return 0;
}

} // namespace zv
