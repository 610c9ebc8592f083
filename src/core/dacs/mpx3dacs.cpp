/*
 * Stores the DAC values of Medipix3 chips with a calibration per chip, threshold, gain mode and
 * depth class, and converts energies to DAC steps and back. Coefficients and noise edges lie in
 * two flat vectors that coeffIndex and noiseIndex address without checks, so the public methods
 * check their arguments first. setThreshold turns an energy into a step and passes it to setDac,
 * which stores it, marks the chip and calls setToDevice. The energies asked for are kept per
 * threshold, so that onGainBitDepthChanged can apply them again with the coefficients of the new
 * mode.
 */
#include "dacs/mpx3dacs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dacs/dacsmath.h"
#include "strutils.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

constexpr uint32_t kDacCount = ZV_MPX3_DAC_COUNT;
constexpr int kThlCount = ZV_MPX3_THL_COUNT;
constexpr int kGainCount = ZV_MPX3_GAIN_COUNT;
// The maximum of a 9-bit DAC; it has to agree with the first eight entries of DacPrecisionMpx3.
constexpr int kThlMax = 511;
// Room for 8 thresholds x 4 gain modes x 2 depth classes x 4 coefficients. The strides in
// coeffIndex depend on this layout.
constexpr size_t kCoeffsPerChip = 256;
// The same layout with one value in place of four coefficients: 8 x 4 x 2, addressed by
// noiseIndex.
constexpr size_t kNoiseEdgesPerChip = 64;

// The eight thresholds come first, so a threshold index is also its DAC index; threshold and
// setThreshold rely on that. The precision, minimum and default tables use the same positions.
const char* const DacsMpx3[kDacCount] = {
    "Threshold0", "Threshold1", "Threshold2", "Threshold3", "Threshold4", "Threshold5", "Threshold6",
    "Threshold7", "Preamp",     "IKrum",      "Shaper",     "Disc",       "DiscLS",     "ShaperTest",
    "DACDiscL",   "DACTest",    "DACDiscH",   "Delay",      "TPBuffIn",   "TPBuffOut",  "RPZ",
    "GND",        "TPRef",      "FBK",        "Cas",        "TPRefA",     "TPRefB"};
// Widths in bits, not maxima: initialize turns 9 into 511 and 8 into 255.
const int32_t DacPrecisionMpx3[kDacCount] = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8,
                                             8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9};
const int32_t DacMinValueMpx3[kDacCount] = {};

// The 19 values from "Preamp" on, common to all seven tables; with the eight thresholds in front
// they make up the 27 DACs. Where the tables differ, it is in the thresholds.
#define ZV_MPX3_DEFAULTS_REST 100, 5, 125, 125, 100, 100, 53, 100, 67, 150, 128, 4, 255, 143, 120, 197, 185, 50, 255
const uint16_t DacDefValsMpx3[kDacCount] = {50, 50, 50, 50, 50, 50, 50, 50, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_SPM1[kDacCount] = {50, 50, 511, 511, 511, 511, 511, 511, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_SPM2[kDacCount] = {50, 50, 511, 511, 511, 511, 511, 511, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_CSM[kDacCount] = {50, 50, 511, 511, 511, 511, 511, 511, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_SPM1_COLOR[kDacCount] = {50, 50, 50, 511, 50, 511, 50, 511, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_SPM2_COLOR[kDacCount] = {50, 50, 50, 50, 50, 50, 50, 50, ZV_MPX3_DEFAULTS_REST};
const uint16_t DacDefValsMpx3_CSM_COLOR[kDacCount] = {50, 50, 50, 50, 50, 50, 50, 50, ZV_MPX3_DEFAULTS_REST};
#undef ZV_MPX3_DEFAULTS_REST

// Picked by position through defaultTableIndex, so the order must not change: 0 is
// DacDefValsMpx3_SPM1 and 3 is DacDefValsMpx3_SPM1_COLOR.
const uint16_t* const DacDefValsMpx3Mode[] = {DacDefValsMpx3_SPM1,       DacDefValsMpx3_SPM2,
                                              DacDefValsMpx3_CSM,        DacDefValsMpx3_SPM1_COLOR,
                                              DacDefValsMpx3_SPM2_COLOR, DacDefValsMpx3_CSM_COLOR};
constexpr int kModeTableCount = sizeof(DacDefValsMpx3Mode) / sizeof(DacDefValsMpx3Mode[0]);

// The calibration tells 24-bit counting from the rest; all other depths share class 0 and with it
// one set of coefficients.
int depthClass(int bitDepth)
{
    return bitDepth == ZV_MPX3_CNTD_24B ? 1 : 0;
}

} // namespace

Mpx3Dacs::Mpx3Dacs(Mpx3DacsOwner* device, int defaultTableIndex)
    : DacsIface(device), mpx3Device(device), defaultTableIndex(defaultTableIndex)
{
    // defaultTableIndex is already set by the initialiser list, and it has to be, since the fill
    // inside initialize picks the table by it.
    Mpx3Dacs::initialize();
}

Mpx3Dacs::Mpx3Dacs(Mpx3DacsOwner* device, const Mpx3Dacs& source, int defaultTableIndex)
    : DacsIface(device), mpx3Device(device), defaultTableIndex(defaultTableIndex)
{
    copy(&source);
}

const Mpx3Dacs* Mpx3Dacs::fromDacs(const IMpxDacs* dacs)
{
    return dynamic_cast<const Mpx3Dacs*>(dacs);
}

Mpx3Dacs* Mpx3Dacs::fromDacs(IMpxDacs* dacs)
{
    return dynamic_cast<Mpx3Dacs*>(dacs);
}

int Mpx3Dacs::chipType() const
{
    return ZV_CHIPTYPE_MPX3;
}

const uint16_t* Mpx3Dacs::modeDefaults() const
{
    // An index outside 0 to 5 is no error: it selects the general table, which has all eight
    // thresholds at 50.
    if (defaultTableIndex < 0 || defaultTableIndex >= kModeTableCount)
        return DacDefValsMpx3;
    return DacDefValsMpx3Mode[defaultTableIndex];
}

void Mpx3Dacs::initialize()
{
    MpxDacs::initialize();
    chipCount = device ? device->chipCount() : 0;
    // chipCount must be known before this line, as it sizes both vectors. All zeros means that no
    // threshold is calibrated yet.
    calibCoeffs.assign(kCoeffsPerChip * chipCount, 0.0);
    minThreshold.assign(kNoiseEdgesPerChip * chipCount, 0.0);
    int32_t maxima[kDacCount];
    for (uint32_t d = 0; d < kDacCount; ++d)
        maxima[d] = dacs::maxOfBits(DacPrecisionMpx3[d]);
    setTables(kDacCount, DacsMpx3, maxima, DacMinValueMpx3);
    defaultValues = DacDefValsMpx3;
    fillOutDefaultDacs();
}

void Mpx3Dacs::fillOutDefaultDacs()
{
    const uint16_t* table = modeDefaults();
    fillChips(kDacCount, [table](uint32_t) { return table; });
}

bool Mpx3Dacs::hasDefault() const
{
    // The answer depends on the mode: eight thresholds at 50 are the default for
    // DacDefValsMpx3_SPM2_COLOR, but not for DacDefValsMpx3_SPM1, which wants 511 from the third
    // on.
    const uint16_t* table = modeDefaults();
    return chipsHold(kDacCount, [table](uint32_t) { return table; });
}

int Mpx3Dacs::setDefault()
{
    return unlessRefused([&] {
        fillOutDefaultDacs();
        return setToDevice();
    });
}

int Mpx3Dacs::copyFromDacs(const IMpxDacs* dacs)
{
    return copyFromFamily<Mpx3Dacs>(dacs, {ZV_CHIPTYPE_MPX3});
}

void Mpx3Dacs::copyFields(const MpxDacs* other)
{
    MpxDacs::copyFields(other);
    const Mpx3Dacs* source = dynamic_cast<const Mpx3Dacs*>(other);
    if (!source)
        return;
    // Stands before the self-copy test, so copying a set onto itself marks the chips as well.
    markChanged(-1);
    if (source == this)
        return;
    // defaultTableIndex is not taken over: the copy goes on using the table it was constructed
    // with in setDefault and hasDefault.
    calibCoeffs = source->calibCoeffs;
    minThreshold = source->minThreshold;
    relativeThreshold = source->relativeThreshold;
    energyThreshold = source->energyThreshold;
}

int Mpx3Dacs::setDac(unsigned index, int chip, int value)
{
    return unlessRefused([&] {
        const int rc = MpxDacs::setDac(index, chip, value);
        // A refused value leaves before the chip is marked and before anything is sent.
        if (rc != 0)
            return rc;
        markChanged(chip);
        return setToDevice();
    });
}

int Mpx3Dacs::setToDevice()
{
    if (holdDeviceWrites || !mpx3Device)
        return 0;
    auto writing = lockWrites();
    const Outgoing out = takeOutgoing();
    // The set passes itself along so that the device can tell whether it belongs to the current
    // slot. For another slot the answer is 0 without a write, so 0 does not prove that the chips
    // hold these values.
    const int rc = mpx3Device->setDacsFromMpx3Dacs(this, out.values.data(), count(), out.chip);
    return rc;
}

double Mpx3Dacs::setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount)
{
    // The device writes its current slot whole; no chip is named as the changed one.
    return storeAndSense(index, chip, value, senseCount, false);
}

int Mpx3Dacs::setExternalDac(int index, int chip, double value)
{
    if (!mpx3Device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling setExternalDac on Mpx3Dacs object with no asigned device is not supported");
    // Just the routing is passed on; unlike in the Medipix2 set, the stored values are not marked
    // or written again.
    return mpx3Device->setExtDac(index, chip, value);
}

size_t Mpx3Dacs::coeffIndex(int chip, int thlIndex, int gainMode, int bitDepth)
{
    // Gives the position of the first of four neighbouring coefficients. Chip 1, threshold 2, gain
    // mode 3 at 24 bits is 256 + 64 + 24 + 4 = 348, so the four lie at 348 to 351. No argument is
    // checked here.
    return static_cast<size_t>(chip) * kCoeffsPerChip + static_cast<size_t>(thlIndex) * 32 +
           static_cast<size_t>(gainMode) * 8 + (depthClass(bitDepth) ? 4 : 0);
}

size_t Mpx3Dacs::noiseIndex(int chip, int thlIndex, int gainMode, int bitDepth)
{
    // For the same arguments, chip 1, threshold 2, gain mode 3 at 24 bits, this is 64 + 16 + 6 + 1
    // = 87.
    return static_cast<size_t>(chip) * kNoiseEdgesPerChip + static_cast<size_t>(thlIndex) * 8 +
           static_cast<size_t>(gainMode) * 2 + depthClass(bitDepth);
}

int Mpx3Dacs::checkThl(int thlIndex) const
{
    // Keeps the index inside the chip's own block: threshold 8 would give 8 * 32 = 256 in
    // coeffIndex, the first coefficient of the next chip.
    if (thlIndex < 0 || thlIndex >= kThlCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid threshold index (%d, thresholdCount: %d)", thlIndex, kThlCount);
    return 0;
}

int Mpx3Dacs::checkGain(int gainMode) const
{
    if (gainMode < 0 || gainMode >= kGainCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid gain mode index (%d, gainModeCount: %d)", gainMode, kGainCount);
    return 0;
}

int Mpx3Dacs::checkDepth(int bitDepth) const
{
    if (bitDepth < 0 || bitDepth > ZV_MPX3_CNTD_24B)
        return logError(ZV_ERR_INVALID_ARG, "Invalid bit depth %d", bitDepth);
    return 0;
}

bool Mpx3Dacs::calibratedFor(int chip, int thlIndex, int gainMode, int bitDepth) const
{
    // Without chips the loop below would not run and would answer true; an empty set counts as not
    // calibrated.
    if (calibCoeffs.empty())
        return false;
    if (chip == ZV_MPXDACS_CHIP_ALL) {
        // For all chips one uncalibrated chip is enough to make the answer false.
        for (uint32_t c = 0; c < chipCount; ++c) {
            if (!calibratedFor(static_cast<int>(c), thlIndex, gainMode, bitDepth))
                return false;
        }
        return true;
    }
    const size_t first = coeffIndex(chip, thlIndex, gainMode, bitDepth);
    // This method does not check the chip itself, so the end of the group is compared with the
    // vector before it is read.
    if (first + 4 > calibCoeffs.size())
        return false;
    // A coefficient that is not a number counts as set.
    for (size_t k = 0; k < 4; ++k) {
        // One nonzero coefficient of the four is enough, so a calibration with A at 0.0 counts
        // too; dacToThreshold has its own branch for that.
        if (calibCoeffs[first + k] != 0.0)
            return true;
    }
    return false;
}

// The step is A * energy + B - C / (energy - D), rounded. With A=2, B=10, C=6 and D=1, 4 keV gives
// 8 + 10 - 2 = 16. The indices must be valid, since the coefficients are read unchecked.
int Mpx3Dacs::thresholdToDac(int chip, int thlIndex, int gainMode, int bitDepth, double energy) const
{
    const size_t i = coeffIndex(chip, thlIndex, gainMode, bitDepth);
    const double a = calibCoeffs[i], b = calibCoeffs[i + 1], c = calibCoeffs[i + 2], d = calibCoeffs[i + 3];
    const double distance = energy - d;
    // At an energy equal to D the fraction would divide by zero; the energy itself then serves as
    // the step.
    const double x = distance != 0.0 ? a * energy + b - c / distance : energy;
    // Adding 0.5 and truncating rounds positive results to the nearest step. Truncation goes
    // toward zero, so a result just above -1.5 still gives 0, while lower ones come out negative.
    // One that is not a number becomes INT_MIN and is negative as well.
    return dacs::truncToInt(x + 0.5);
}

// Solves the formula of thresholdToDac for the energy. Multiplied by (E - D) it becomes A*E*E + (B
// - A*D - v)*E + (D*v - B*D - C) = 0, where o is the middle factor and q the discriminant. With
// A=2, B=10, C=6, D=1 and step 16, o is -8 and q is 64, which leads back to (8 + 8) * 0.5 / 2 = 4
// keV.
double Mpx3Dacs::dacToThreshold(int chip, int thlIndex, int gainMode, int bitDepth, int dac) const
{
    const size_t i = coeffIndex(chip, thlIndex, gainMode, bitDepth);
    const double a = calibCoeffs[i], b = calibCoeffs[i + 1], c = calibCoeffs[i + 2], d = calibCoeffs[i + 3];
    const double v = dac;
    // Without the linear term the equation is no longer quadratic, and the division by A below
    // would fail. With B=10, C=6 and D=1, step 8 gives 1 - 6 / (8 - 10) = 4. Step B has no
    // solution and is returned as it is.
    if (a == 0.0)
        return v != b ? d - c / (v - b) : v;
    const double o = b - a * d - v;
    const double q = o * o - 4.0 * a * (d * v - b * d - c);
    // Of the two roots the one with the positive square root is taken. A negative q has no real
    // root, so the step itself is returned.
    return q >= 0.0 ? (std::sqrt(q) - o) * 0.5 / a : v;
}

double Mpx3Dacs::threshold(int chip, int thlIndex, int gainMode, int bitDepth, unsigned flags)
{
    auto hold = lockValues();
    // The threshold index is checked ahead of the relative branch, which already uses it. The
    // depth can wait until later, as the offset does not depend on it.
    if (checkThl(thlIndex) != 0 || checkGain(gainMode) != 0)
        return ZV_ERR_INVALID_ARG;
    if (flags == ZV_THLFLG_RELATIVE)
        return chip == ZV_MPXDACS_CHIP_ALL ? relativeThreshold[thlIndex] : 0.0;
    if (flags == ZV_THLFLG_ENERGY && chip == ZV_MPXDACS_CHIP_ALL)
        return threshold(0, thlIndex, gainMode, bitDepth, ZV_THLFLG_ENERGY);
    if (checkDepth(bitDepth) != 0 || checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    // thlIndex serves directly as the DAC index within the chip's row of dacCount values.
    const int v = values.data[static_cast<uint64_t>(chip) * dacCount + thlIndex];
    if (flags == ZV_THLFLG_ENERGY && calibratedFor(chip, thlIndex, gainMode, bitDepth))
        return dacToThreshold(chip, thlIndex, gainMode, bitDepth, v);
    return v;
}

int Mpx3Dacs::setThreshold(int chip, int thlIndex, int gainMode, int bitDepth, double value, unsigned flags)
{
    // The energy asked for is kept with the set (and saved): a refused write leaves it as it was.
    return unlessRefusedKeeping(std::tie(energyThreshold), [&] {
        if (checkThl(thlIndex) != 0 || checkGain(gainMode) != 0 || checkDepth(bitDepth) != 0)
            return ZV_ERR_INVALID_ARG;

        if (chip == ZV_MPXDACS_CHIP_ALL) {
            // Noted before the chips are written and whether or not they are calibrated, because
            // onGainBitDepthChanged takes the energy from here.
            if (flags == ZV_THLFLG_ENERGY)
                energyThreshold[thlIndex] = value;
            return setThresholdAllChips(
                value, flags, relativeThreshold[thlIndex],
                [&](int c) { return threshold(c, thlIndex, gainMode, bitDepth, ZV_THLFLG_NONE); },
                [&](int c, double target, unsigned chipFlags) {
                    // Comes back into this method for a single chip, which then takes the part
                    // below this branch.
                    return setThreshold(c, thlIndex, gainMode, bitDepth, target, chipFlags);
                });
        }

        if (checkChip(chip) != 0)
            return ZV_ERR_INVALID_ARG;
        int dacValue = 0;
        if (flags == ZV_THLFLG_ENERGY && calibratedFor(chip, thlIndex, gainMode, bitDepth)) {
            // There is one remembered energy per threshold, not per chip, so the last chip set by
            // energy determines what a later mode change applies to all of them.
            energyThreshold[thlIndex] = value;
            dacValue = thresholdToDac(chip, thlIndex, gainMode, bitDepth, value);
            // Just negative steps are turned away here. A step above 511 goes on to setDac and
            // meets the maximum that initialize put into the tables.
            if (dacValue < 0) {
                double minPhysical = 0.0, minNoise = 0.0, maxRange = 0.0;
                thresholdRange(chip, thlIndex, gainMode, bitDepth, ZV_THLFLG_ENERGY, &minPhysical, &minNoise, &maxRange);
                return logError(ZV_ERR_INVALID_ARG, "Invalid threshold value (%f < %f || > %f) ", value, minPhysical,
                                maxRange);
            }
        } else {
            // An energy for an uncalibrated chip is read as DAC steps and is not noted in
            // energyThreshold. Fractions are cut off: 50.9 becomes 50.
            dacValue = dacs::truncToInt(value);
        }
        return setDac(static_cast<unsigned>(thlIndex), chip, dacValue);
    });
}

int Mpx3Dacs::thresholdRange(int chip, int thlIndex, int gainMode, int bitDepth, unsigned flags,
                             double* minRangePhysical, double* minRangeNoise, double* maxRange)
{
    auto hold = lockValues();
    if (chip != ZV_MPXDACS_CHIP_ALL && checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (checkThl(thlIndex) != 0 || checkGain(gainMode) != 0)
        return ZV_ERR_INVALID_ARG;
    // The output pointers are checked before any branch, as all of them write through these
    // pointers.
    if (checkRangeOutputs(minRangePhysical, minRangeNoise, maxRange) != 0)
        return ZV_ERR_INVALID_ARG;
    if (checkDepth(bitDepth) != 0)
        return ZV_ERR_INVALID_ARG;

    if (flags == ZV_THLFLG_RELATIVE && chip == ZV_MPXDACS_CHIP_ALL) {
        relativeRange(
            relativeThreshold[thlIndex], kThlMax,
            [&](int c) { return threshold(c, thlIndex, gainMode, bitDepth, ZV_THLFLG_NONE); }, minRangePhysical,
            maxRange);
        return 0;
    }

    if (flags == ZV_THLFLG_ENERGY) {
        // The noise edge is already stored as an energy and is used as it is, while the upper end
        // is the energy that belongs to step 511.
        energyRange(
            chip,
            [&](uint32_t c) { return minThreshold[noiseIndex(static_cast<int>(c), thlIndex, gainMode, bitDepth)]; },
            [&](uint32_t c) { return dacToThreshold(static_cast<int>(c), thlIndex, gainMode, bitDepth, kThlMax); },
            minRangePhysical, minRangeNoise, maxRange);
        return 0;
    }

    // The DAC-step range belongs to one chip: its noise edge is that chip's.
    if (chip == ZV_MPXDACS_CHIP_ALL)
        return checkChip(chip);
    *minRangePhysical = 0.0;
    *minRangeNoise = thresholdToDac(chip, thlIndex, gainMode, bitDepth,
                                    minThreshold[noiseIndex(chip, thlIndex, gainMode, bitDepth)]);
    *maxRange = kThlMax;
    return 0;
}

bool Mpx3Dacs::isThresholdCalibrated(int chip, int thlIndex, int gainMode, int bitDepth)
{
    auto hold = lockValues();
    if (checkThl(thlIndex) != 0 || checkGain(gainMode) != 0 || checkDepth(bitDepth) != 0)
        return false;
    if (chip != ZV_MPXDACS_CHIP_ALL && checkChip(chip) != 0)
        return false;
    return calibratedFor(chip, thlIndex, gainMode, bitDepth);
}

int Mpx3Dacs::setMinThresholdNoise(int chip, int thlIndex, int gainMode, int bitDepth, double value)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0 || checkThl(thlIndex) != 0 || checkGain(gainMode) != 0 || checkDepth(bitDepth) != 0)
        return ZV_ERR_INVALID_ARG;
    // Stored per depth class, so a value given for one depth below 24 bits holds for the others
    // below it too.
    minThreshold[noiseIndex(chip, thlIndex, gainMode, bitDepth)] = value;
    return 0;
}

int Mpx3Dacs::checkCoeffArgs(int chip, int thlIndex, int gainMode, int bitDepth, const double* calibParams,
                             size_t size) const
{
    if (checkThl(thlIndex) != 0 || checkChip(chip) != 0 || checkGain(gainMode) != 0)
        return ZV_ERR_INVALID_ARG;
    // A longer array is accepted, and its entries after the fourth are neither read nor written.
    if (size < 4)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size of calib coeffs (%u < %u)", static_cast<unsigned>(size), 4u);
    if (checkDepth(bitDepth) != 0)
        return ZV_ERR_INVALID_ARG;
    if (!calibParams)
        return logError(ZV_ERR_INVALID_ARG, "Calib coeffs cannot be NULL");
    return 0;
}

int Mpx3Dacs::setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                      size_t size)
{
    auto hold = lockValues();
    if (checkCoeffArgs(chip, thlIndex, gainMode, bitDepth, calibParams, size) != 0)
        return ZV_ERR_INVALID_ARG;
    // The four values replace the old ones in the order A, B, C, D. The DAC step in the chip
    // stays, so its energy reads differently until a threshold is set again.
    std::copy(calibParams, calibParams + 4, calibCoeffs.begin() + coeffIndex(chip, thlIndex, gainMode, bitDepth));
    return 0;
}

int Mpx3Dacs::thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                   size_t size)
{
    auto hold = lockValues();
    if (checkCoeffArgs(chip, thlIndex, gainMode, bitDepth, calibParams, size) != 0)
        return ZV_ERR_INVALID_ARG;
    const size_t first = coeffIndex(chip, thlIndex, gainMode, bitDepth);
    std::copy(calibCoeffs.begin() + first, calibCoeffs.begin() + first + 4, calibParams);
    return 0;
}

int Mpx3Dacs::thresholdCalibCoeffNamesList(IStrList* list)
{
    if (!list)
        return logError(ZV_ERR_INVALID_ARG, "Mpx3Dacs::thresholdCalibCoeffNamesList: list cannot be NULL");
    // The order is that of the coefficients in memory and of the numbers 0 to 3 in their settings
    // keys.
    for (const char* name : {"A", "B", "C", "D"})
        list->add(name);
    return 0;
}

int Mpx3Dacs::onGainBitDepthChanged(int gainMode, int bitDepth)
{
    if (checkGain(gainMode) != 0 || checkDepth(bitDepth) != 0)
        return ZV_ERR_INVALID_ARG;
    int sum = 0;
    for (int thl = 0; thl < kThlCount; ++thl) {
        // The same energy needs another step under other coefficients: with B=10, C=6 and D=1, 4
        // keV is step 16 for A=2 but step 20 for A=3. A threshold that lacks a calibration on some
        // chip keeps its present step, as there is no energy to convert for all chips.
        if (calibratedFor(ZV_MPXDACS_CHIP_ALL, thl, gainMode, bitDepth))
            sum += setThreshold(ZV_MPXDACS_CHIP_ALL, thl, gainMode, bitDepth, energyThreshold[thl], ZV_THLFLG_ENERGY);
    }
    return sum;
}

int Mpx3Dacs::loadFromSettings(const ISettings* settings)
{
    return loadFromSettingsPrefix(settings, nullptr, true);
}

int Mpx3Dacs::saveToSettings(ISettings* settings)
{
    return saveToSettingsPrefix(settings, nullptr);
}

// Saving and loading share this walk, so their sections and keys cannot drift apart. item receives
// a reference into the set: saving reads it, loading assigns to it.
void Mpx3Dacs::forEachSettingsItem(const char* prefix, const std::vector<std::string>& ids,
                                   const std::function<void(const char*, const char*, double&)>& item)
{
    // Ends with the IDs or with the last complete block of coefficients, whichever comes first, so
    // the indices below stay inside the vectors.
    for (size_t c = 0; c < ids.size() && (c + 1) * kCoeffsPerChip <= calibCoeffs.size(); ++c) {
        const std::string section = sectionName(prefix, ids[c]);
        const int chip = static_cast<int>(c);
        for (int thl = 0; thl < kThlCount; ++thl) {
            for (int gain = 0; gain < kGainCount; ++gain) {
                for (int cls = 0; cls < 2; ++cls) {
                    // One depth stands for its whole class; the 1-bit depth leads to the entries
                    // shared by all depths below 24 bits.
                    const int depth = cls ? ZV_MPX3_CNTD_24B : ZV_MPX3_CNTD_1B;
                    // Threshold 2 in gain mode 1 at 24 bits is stored as
                    // MinThreshold2_Gain1_Depth1 and Threshold2_Gain1_24bit1_CalibCoeff0 to 3. The
                    // key is a temporary text that ends with the call, so item must not keep the
                    // pointer.
                    item(section.c_str(), str::format("MinThreshold%d_Gain%d_Depth%d", thl, gain, cls).c_str(),
                         minThreshold[noiseIndex(chip, thl, gain, depth)]);
                    const size_t first = coeffIndex(chip, thl, gain, depth);
                    for (int k = 0; k < 4; ++k)
                        item(section.c_str(),
                             str::format("Threshold%d_Gain%d_24bit%d_CalibCoeff%d", thl, gain, cls, k).c_str(),
                             calibCoeffs[first + k]);
                }
            }
        }
    }
    const std::string thresholds = sectionName(prefix, "Thresholds");
    for (int thl = 0; thl < kThlCount; ++thl)
        item(thresholds.c_str(), str::format("Threshold%dKev", thl).c_str(), energyThreshold[thl]);
    // The offsets between chips are stored for two chips or more, and without the prefix in the
    // section name.
    if (ids.size() >= 2) {
        for (int thl = 0; thl < kThlCount; ++thl)
            item("Settings", str::format("ReleativeTHL%d", thl).c_str(), relativeThreshold[thl]);
    }
}

int Mpx3Dacs::saveToSettingsPrefix(ISettings* settings, const char* prefix)
{
    const int rc = MpxDacs::saveToSettingsPrefix(settings, prefix);
    if (rc != 0)
        return rc;
    const std::vector<std::string> ids = chipIds();
    // Held over the whole walk, since item is handed references to the live values and reads them
    // one after another.
    auto hold = lockValues();
    forEachSettingsItem(prefix, ids, [settings](const char* section, const char* key, double& value) {
        settings->setDouble(section, key, value);
    });
    return 0;
}

int Mpx3Dacs::loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool apply)
{
    // The values and the calibration reach the chips in one write. An item the store lacks
    // keeps the set's value.
    return loadWithCalibration(settings, prefix, false, apply,
                               std::tie(calibCoeffs, minThreshold, relativeThreshold, energyThreshold),
                               [&](const std::vector<std::string>& ids) {
                                   forEachSettingsItem(prefix, ids, [&](const char* section, const char* key,
                                                                        double& value) {
                                       // Assigns straight into the set's own vectors and arrays,
                                       // which is why those four are the fields tied together
                                       // above.
                                       value = settings->getDouble(section, key, value);
                                   });
                               });
}

} // namespace zv
