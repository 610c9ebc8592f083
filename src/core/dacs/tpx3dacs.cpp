/*
 * Keeps the DAC values of all chips in one flat array and, beside it, a record of what was last
 * written to them. Setters change the first array under lockValues, let go of the lock and leave
 * the writing of differences to setToDevice. The threshold has its own path: setThresholdDac
 * splits the joined value into fine and coarse, while setDac on a part joins the two again. The
 * calibration vectors convert between energy and DAC steps and travel with the values through
 * copying, loading and saving.
 */
#include "dacs/tpx3dacs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dacs/dacsmath.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

double Tpx3Dacs::mTpx3CoarseCoeff = 160.0;

namespace {

// Also the stride of values and deviceValues: entry 6 of chip 2 sits at 2 x 19 + 6 = 44.
constexpr uint32_t kDacCount = ZV_TPX3_DAC_COUNT;
// The largest threshold: 511 + 15 x 160, what fine and coarse express with the usual
// coefficient; the limit stays when the coefficient changes.
constexpr int kThresholdLimit = 2912;
constexpr int kFineMax = 511;
constexpr int kCoarseMax = 15;

// The position in this table is the DAC index, so the limits and defaults below must keep the same
// order.
const char* const kNames[kDacCount] = {"PreampOn",  "PreampOff", "NCas",     "Ikrum",     "Fbk",
                                       "Threshold", "THLFine",   "THLCoarse", "DiscS1On", "DiscS1Off",
                                       "DiscS2On",  "DiscS2Off", "PixelDac", "TpBuffIn",  "TpBuffOut",
                                       "TpCoarse",  "TpFine",    "CpPll",    "PllVCntrl"};
const int32_t kMax[kDacCount] = {255, 15, 255, 255, 255, 2911, 511, 15, 255, 15,
                                 255, 15, 255, 255, 255, 255,  511, 255, 255};
const int32_t kMin[kDacCount] = {};
// The threshold entries must agree: 432 + 7 x 160 = 1552, and splitThreshold(1552) gives 432 and 7
// back. No default is 0, so each differs from a cleared deviceValues.
const uint16_t kDefaults[kDacCount] = {128, 8, 128, 15, 128, 1552, 432, 7, 128, 8,
                                       128, 8, 128, 128, 128, 128, 256, 128, 128};

} // namespace

Tpx3Dacs::Tpx3Dacs(Tpx3DacsOwner* device) : DacsIface(device), tpx3Device(device)
{
    Tpx3Dacs::initialize();
}

Tpx3Dacs::Tpx3Dacs(Tpx3DacsOwner* device, const Tpx3Dacs& source) : DacsIface(device), tpx3Device(device)
{
    copy(&source);
}

const Tpx3Dacs* Tpx3Dacs::fromDacs(const IMpxDacs* dacs)
{
    return dynamic_cast<const Tpx3Dacs*>(dacs);
}

Tpx3Dacs* Tpx3Dacs::fromDacs(IMpxDacs* dacs)
{
    return dynamic_cast<Tpx3Dacs*>(dacs);
}

int Tpx3Dacs::chipType() const
{
    return ZV_CHIPTYPE_TPX3;
}

// Order matters: the calibration vectors take their length from chipCount, and deviceValues is
// sized from values once the tables are set.
void Tpx3Dacs::initialize()
{
    MpxDacs::initialize();
    chipCount = device ? device->chipCount() : 0;
    calibCoeffA.assign(chipCount, 0.0);
    calibCoeffB.assign(chipCount, 0.0);
    minThreshold.assign(chipCount, 0.0);
    setTables(kDacCount, kNames, kMax, kMin);
    deviceValues.resize(values.size);
    std::fill(deviceValues.data, deviceValues.data + deviceValues.size, uint16_t{0});
    defaultValues = kDefaults;
    fillOutDefaultDacs();
}

void Tpx3Dacs::fillOutDefaultDacs()
{
    fillChips(kDacCount, [](uint32_t) { return kDefaults; });
}

bool Tpx3Dacs::hasDefault() const
{
    return chipsHold(kDacCount, [](uint32_t) { return kDefaults; });
}

// Clearing deviceValues makes the defaults count as changed even where a chip already has them.
// The inner scope frees the lock before setToDevice talks to the device.
int Tpx3Dacs::setDefault()
{
    return unlessRefused([&] {
        fillOutDefaultDacs();
        {
            auto hold = lockValues();
            std::fill(deviceValues.data, deviceValues.data + deviceValues.size, uint16_t{0});
        }
        return setToDevice();
    });
}

int Tpx3Dacs::copyFromDacs(const IMpxDacs* dacs)
{
    return copyFromFamily<Tpx3Dacs>(dacs, {ZV_CHIPTYPE_TPX3});
}

// The base copies first, so that values has its new size before deviceValues is matched to it.
void Tpx3Dacs::copyFields(const MpxDacs* other)
{
    MpxDacs::copyFields(other);
    const Tpx3Dacs* source = dynamic_cast<const Tpx3Dacs*>(other);
    if (!source || source == this)
        return;
    relativeThreshold = source->relativeThreshold;
    calibCoeffA = source->calibCoeffA;
    calibCoeffB = source->calibCoeffB;
    minThreshold = source->minThreshold;
    // The device's own set writes every value next time; its record must also cover every
    // value of the new size, which may differ from the old one.
    if (tpx3Device)
        deviceValues.resize(values.size);
    std::fill(deviceValues.data, deviceValues.data + deviceValues.size, uint16_t{0});
}

int Tpx3Dacs::setExternalDac(int /*index*/, int /*chip*/, double /*value*/)
{
    return logError(ZV_ERR_NOT_SUPPORTED, "External DAC is not yet supported for Timepix3");
}

// One non-zero coefficient is enough: a = 0 with b = 40 counts as calibrated, which is why
// threshold() tests a again before dividing.
bool Tpx3Dacs::chipCalibrated(uint32_t chip) const
{
    if (chip >= calibCoeffA.size() || chip >= calibCoeffB.size())
        return false;
    // A coefficient that is not a number counts as set.
    return calibCoeffA[chip] != 0.0 || calibCoeffB[chip] != 0.0;
}

// threshold() calls this while holding lockValues, so that lock has to be re-entrant.
bool Tpx3Dacs::isThresholdCalibrated(int chip)
{
    auto hold = lockValues();
    return chipsCalibrated(chip, [this](uint32_t c) { return chipCalibrated(c); });
}

int Tpx3Dacs::setMinThresholdNoise(int chip, double value)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0 || static_cast<uint32_t>(chip) >= minThreshold.size())
        return ZV_ERR_INVALID_ARG;
    minThreshold[chip] = value;
    return 0;
}

// The coefficients mean steps = a x energy + b. Setting them moves no DAC; the stored steps just
// read as another energy.
int Tpx3Dacs::setThresholdCalibCoeffs(int chip, double a, double b)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0 || static_cast<uint32_t>(chip) >= calibCoeffA.size())
        return ZV_ERR_INVALID_ARG;
    calibCoeffA[chip] = a;
    calibCoeffB[chip] = b;
    return 0;
}

int Tpx3Dacs::thresholdCalibCoeffs(int chip, double* a, double* b)
{
    auto hold = lockValues();
    if (checkChip(chip) != 0 || static_cast<uint32_t>(chip) >= calibCoeffA.size())
        return ZV_ERR_INVALID_ARG;
    if (a)
        *a = calibCoeffA[chip];
    if (b)
        *b = calibCoeffB[chip];
    return 0;
}

int Tpx3Dacs::thresholdToDac(int chip, double energy) const
{
    const double d = std::trunc(energy * calibCoeffA[chip] + calibCoeffB[chip] + 0.5);
    // Tested as a double, since converting an out-of-range double to int is undefined. A NaN fails
    // the comparison and gives -1.
    if (d >= 0.0 && d < kThresholdLimit)
        return static_cast<int>(d);
    return -1;
}

// The result is a magnitude: with a = 20 and b = 100, both 120 and 80 steps give 1. The
// coefficient a must not be 0.
double Tpx3Dacs::dacToThreshold(int chip, int dacValue) const
{
    return std::fabs((dacValue - calibCoeffB[chip]) / calibCoeffA[chip]);
}

int Tpx3Dacs::splitThreshold(int dacValue, uint16_t* fine, uint16_t* coarse) const
{
    const double coeff = mTpx3CoarseCoeff;
    int coarsePart = 0;
    int finePart = dacValue;
    // Up to 511 the fine DAC carries the threshold alone. Above that, coarse is the smallest count
    // that brings fine down to 511 or less: 512 gives ceil(1 / 160) = 1 and fine 352, 2911 gives
    // ceil(2400 / 160) = 15 and fine 511.
    if (dacValue >= 512) {
        coarsePart = dacs::truncToInt(std::ceil((dacValue - 511) / coeff));
        finePart = dacs::truncToInt(dacValue - coarsePart * coeff);
    }
    // A coefficient other than the usual 160 can ask for more than the two DACs hold; the
    // chip would silently get a different threshold.
    if (coarsePart < 0 || coarsePart > kCoarseMax || finePart < 0 || finePart > kFineMax)
        return logError(ZV_ERR_INVALID_ARG,
                        "Threshold %d cannot be split into fine (0-%d) and coarse (0-%d) with the coarse "
                        "coefficient %g",
                        dacValue, kFineMax, kCoarseMax, coeff);
    *fine = static_cast<uint16_t>(finePart);
    *coarse = static_cast<uint16_t>(coarsePart);
    return 0;
}

// Several pairs share one threshold, so splitting a joined value need not return the pair it came
// from: 432 + 7 x 160 and 272 + 8 x 160 are both 1552.
uint16_t Tpx3Dacs::joinThreshold(uint16_t fine, uint16_t coarse) const
{
    const int joined = dacs::truncToInt(fine + coarse * mTpx3CoarseCoeff);
    return static_cast<uint16_t>(std::clamp(joined, 0, 0xFFFF));
}

// Checks and splits before storing, so a refused value changes nothing. With write false
// deviceValues is left alone, and a later setToDevice still sees the difference.
int Tpx3Dacs::setThresholdDac(int chip, int dacValue, bool write)
{
    if (checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (dacValue < 0 || dacValue >= kThresholdLimit)
        return logError(ZV_ERR_INVALID_ARG, "Invalid threshold value (%d < 0 || > %d) ", dacValue, kThresholdLimit);
    if (!tpx3Device)
        return logError(ZV_ERR_NOT_SUPPORTED,
                        "Calling setThresholdDac on Tpx3Dacs object with no asigned device is not supported");
    uint16_t fine = 0;
    uint16_t coarse = 0;
    if (splitThreshold(dacValue, &fine, &coarse) != 0)
        return ZV_ERR_INVALID_ARG;

    const uint64_t base = static_cast<uint64_t>(chip) * kDacCount;
    {
        auto hold = lockValues();
        values.data[base + ZV_TPX3_VTHRESHOLD] = static_cast<uint16_t>(dacValue);
        values.data[base + ZV_TPX3_VTHL_FINE] = fine;
        values.data[base + ZV_TPX3_VTHL_COARSE] = coarse;
    }
    if (!write)
        return 0;

    // The lock is free by now. Coarse goes out even when fine failed, and its last argument is
    // true so that the pair is announced once, after both parts.
    const int fineRc = tpx3Device->setDac(static_cast<uint32_t>(chip), chipDacOf(ZV_TPX3_VTHL_FINE), fine, false);
    const int coarseRc =
        tpx3Device->setDac(static_cast<uint32_t>(chip), chipDacOf(ZV_TPX3_VTHL_COARSE), coarse, true);
    // Only what reached the chip counts as written, so that the next write retries the rest.
    auto hold = lockValues();
    // The arrays may have changed size while the lock was free. Coarse has the highest index of
    // the three, so one test covers them all.
    if (base + ZV_TPX3_VTHL_COARSE < deviceValues.size) {
        if (fineRc == 0)
            deviceValues.data[base + ZV_TPX3_VTHL_FINE] = fine;
        if (coarseRc == 0)
            deviceValues.data[base + ZV_TPX3_VTHL_COARSE] = coarse;
        // After a partial failure the joined threshold keeps its old record, so that setToDevice
        // tries it again.
        if (fineRc == 0 && coarseRc == 0)
            deviceValues.data[base + ZV_TPX3_VTHRESHOLD] = static_cast<uint16_t>(dacValue);
    }
    // The first failure's code: two codes added together would be no code at all.
    return fineRc != 0 ? fineRc : coarseRc;
}

int Tpx3Dacs::setDac(unsigned index, int chip, int value)
{
    return unlessRefused([&] {
        // The part and the joined threshold change together.
        auto hold = lockValues();
        const int rc = MpxDacs::setDac(index, chip, value);
        if (rc != 0)
            return rc;
        if (index == ZV_TPX3_VTHL_FINE || index == ZV_TPX3_VTHL_COARSE) {
            const uint32_t first = chip == ZV_MPXDACS_CHIP_ALL ? 0 : static_cast<uint32_t>(chip);
            const uint32_t last = chip == ZV_MPXDACS_CHIP_ALL ? chipCount : first + 1;
            for (uint32_t c = first; c < last; ++c) {
                const uint64_t base = static_cast<uint64_t>(c) * kDacCount;
                const uint16_t joined =
                    joinThreshold(values.data[base + ZV_TPX3_VTHL_FINE], values.data[base + ZV_TPX3_VTHL_COARSE]);
                // Sending the joined value as a threshold could alter the untouched part: fine 0
                // with coarse 7 joins to 1120, which splitThreshold would turn into fine 480 and
                // coarse 4.
                values.data[base + ZV_TPX3_VTHRESHOLD] = joined;
                // The chip gets the changed part itself; the joined value must not be split and
                // written again as a threshold.
                if (base + ZV_TPX3_VTHRESHOLD < deviceValues.size)
                    deviceValues.data[base + ZV_TPX3_VTHRESHOLD] = joined;
            }
        }
        // Never held across a write to the device (its thread copies the values for frames).
        hold.unlock();
        return setToDevice();
    });
}

int Tpx3Dacs::setToDevice()
{
    // Nothing to write to counts as success; the new values simply stay in the set.
    if (!tpx3Device || holdDeviceWrites)
        return 0;
    // The chip has no DAC for the joined value, so it gets a writer of its own that splits it. The
    // other DACs go straight to the device under their chip number.
    return writeChangedDacs(
        deviceValues, kDacCount, ZV_TPX3_VTHRESHOLD, ZV_TPX3_VTHL_FINE, ZV_TPX3_VTHL_COARSE,
        [this](uint32_t c, uint16_t value) { return setThresholdDac(static_cast<int>(c), value, true); },
        [this](uint32_t c, uint32_t j, uint16_t value) { return tpx3Device->setDac(c, chipDacOf(j), value, true); });
}

// For an uncalibrated chip ZV_THLFLG_ENERGY falls back to DAC steps, so a caller that needs an
// energy has to ask isThresholdCalibrated as well. A negative result of dac() is passed on as the
// error.
double Tpx3Dacs::threshold(int chip, unsigned flags)
{
    auto hold = lockValues();
    if (flags == ZV_THLFLG_RELATIVE)
        return chip == ZV_MPXDACS_CHIP_ALL ? relativeThreshold : 0.0;
    if (flags == ZV_THLFLG_ENERGY && chip == ZV_MPXDACS_CHIP_ALL)
        return threshold(0, ZV_THLFLG_ENERGY);
    const int d = dac(ZV_TPX3_VTHRESHOLD, chip);
    if (d < 0)
        return d;
    if (flags == ZV_THLFLG_ENERGY && isThresholdCalibrated(chip)) {
        if (calibCoeffA[chip] != 0.0)
            return dacToThreshold(chip, d);
        return d;
    }
    return d;
}

int Tpx3Dacs::setThreshold(int chip, double value, unsigned flags)
{
    return setThresholdOfChips(this, chip, value, flags, relativeThreshold,
                               [&] { return setChipThreshold(this, chip, value, flags); });
}

int Tpx3Dacs::thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                             double* maxRange)
{
    // ZV_THLFLG_RELATIVE with a single chip matches neither special case below and gets the
    // DAC-step range.
    auto hold = lockValues();
    if (chip != ZV_MPXDACS_CHIP_ALL && checkChip(chip) != 0)
        return ZV_ERR_INVALID_ARG;
    if (checkRangeOutputs(minRangePhysical, minRangeNoise, maxRange) != 0)
        return ZV_ERR_INVALID_ARG;

    if (flags == ZV_THLFLG_ENERGY) {
        auto endEnergy = [&](uint32_t c) {
            // The range ends at step 0 for positive polarity, otherwise at the limit. With a = 20
            // and b = 100 the limit gives (2912 - 100) / 20 = 140.6.
            const double edge = device && device->isPolarityPositive(static_cast<int>(c)) ? 0.0 : kThresholdLimit;
            return std::fabs((edge - calibCoeffB[c]) / calibCoeffA[c]);
        };
        energyRange(
            chip, [&](uint32_t c) { return minThreshold[c]; }, endEnergy, minRangePhysical, minRangeNoise, maxRange);
        return 0;
    }

    if (flags == ZV_THLFLG_RELATIVE && chip == ZV_MPXDACS_CHIP_ALL) {
        relativeRange(
            relativeThreshold, kThresholdLimit, [this](int c) { return threshold(c, ZV_THLFLG_NONE); },
            minRangePhysical, maxRange);
        return 0;
    }

    // The DAC-step range belongs to one chip: its noise edge is that chip's.
    if (chip == ZV_MPXDACS_CHIP_ALL)
        return checkChip(chip);
    *minRangePhysical = 0.0;
    *minRangeNoise = thresholdToDac(chip, minThreshold[chip]);
    *maxRange = kThresholdLimit;
    return 0;
}

double Tpx3Dacs::analogDac(unsigned index, int chip, unsigned senseCount)
{
    return checkedAnalog(index, dacCount, chip, senseCount, "Tpx3Dacs");
}

double Tpx3Dacs::setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount)
{
    return setDacAndSense(index, chip, value, senseCount, "Tpx3Dacs");
}

int Tpx3Dacs::loadFromSettings(const ISettings* settings)
{
    return loadWithCalibration(
        settings, nullptr, true, true, std::tie(calibCoeffA, calibCoeffB, minThreshold, relativeThreshold),
        [&](const std::vector<std::string>& ids) {
            for (size_t c = 0; c < ids.size() && c < calibCoeffA.size(); ++c) {
                const char* section = ids[c].c_str();
                // Configurations written before the threshold had its two parts keep only the joined
                // value: derive the parts from it.
                if (!settings->itemExists(section, "THLFine") || !settings->itemExists(section, "THLCoarse"))
                    setThresholdDac(static_cast<int>(c), values.data[c * kDacCount + ZV_TPX3_VTHRESHOLD], false);
                // Coefficient A decides for the pair: without it both keep their present values,
                // and with A alone B becomes 0.
                if (settings->itemExists(section, "ThresholdCalibCoeffA")) {
                    calibCoeffA[c] = settings->getDouble(section, "ThresholdCalibCoeffA", 0.0);
                    calibCoeffB[c] = settings->getDouble(section, "ThresholdCalibCoeffB", 0.0);
                }
                minThreshold[c] = settings->getDouble(section, "MinThreshold", minThreshold[c]);
            }
            if (chipCount > 1)
                relativeThreshold = settings->getDouble("Settings", "ReleativeTHL", relativeThreshold);
        });
}

// Section and key names must match loadFromSettings letter for letter, "ReleativeTHL" included, or
// saved values are not found again. When the base part fails, no calibration is written.
int Tpx3Dacs::saveToSettings(ISettings* settings)
{
    const int rc = MpxDacs::saveToSettingsPrefix(settings, nullptr);
    if (rc != 0)
        return rc;
    const std::vector<std::string> ids = chipIds();
    for (size_t c = 0; c < ids.size() && c < calibCoeffA.size(); ++c) {
        // Without an identifier there is no section name to store the chip under.
        if (ids[c].empty())
            continue;
        const char* section = ids[c].c_str();
        settings->setDouble(section, "ThresholdCalibCoeffA", calibCoeffA[c]);
        settings->setDouble(section, "ThresholdCalibCoeffB", calibCoeffB[c]);
        settings->setDouble(section, "MinThreshold", minThreshold[c]);
    }
    if (chipCount > 1)
        settings->setDouble("Settings", "ReleativeTHL", relativeThreshold);
    return 0;
}

} // namespace zv
