// The Medipix3 DAC set: 27 DACs per chip, of which the first eight are the chip's
// thresholds. Each threshold of each chip is calibrated to keV separately for the four gain
// modes and two counter-depth classes (24-bit, and every other depth) with four coefficients
// A, B, C, D:
//   energy E to DAC: A x E + B - C / (E - D)
//   DAC v to energy: the root of that relation for v.
// A device keeps one set per configuration slot and writes only its current one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dacs/mpxdacs.h"

namespace zv {

class ZV_TYPE_VISIBLE Mpx3Dacs : public DacsIface {
public:
    // defaultTableIndex selects the per-mode default table (0-5 in operation-mode order); it
    // is kept for the set's life and not taken over by copy. An index outside 0-5 falls back
    // to the general defaults.
    Mpx3Dacs(Mpx3DacsOwner* device, int defaultTableIndex);
    // A copy of source; with no device it writes nothing and registers no busy listener.
    Mpx3Dacs(Mpx3DacsOwner* device, const Mpx3Dacs& source, int defaultTableIndex);
    ~Mpx3Dacs() override = default;

    // The Medipix3 set behind an interface pointer, or null for any other set.
    static const Mpx3Dacs* fromDacs(const IMpxDacs* dacs);
    static Mpx3Dacs* fromDacs(IMpxDacs* dacs);

    int chipType() const override;
    int setDac(unsigned index, int chip, int value) override;
    double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount) override;
    int setExternalDac(int index, int chip, double value) override;
    int setToDevice() override;
    int setDefault() override;
    int loadFromSettings(const ISettings* settings) override;
    int saveToSettings(ISettings* settings) override;
    int copyFromDacs(const IMpxDacs* dacs) override;
    bool hasDefault() const override;
    // Besides the DAC values: per chip the noise edges and calibration coefficients, the
    // energy thresholds (prefix + "Thresholds") and, for two or more chips, the relative
    // thresholds (section "Settings", never prefixed).
    int loadFromSettingsPrefix(const ISettings* settings, const char* prefix, bool apply) override;
    int saveToSettingsPrefix(ISettings* settings, const char* prefix) override;
    void copyFields(const MpxDacs* other) override;
    void initialize() override;
    void fillOutDefaultDacs() override;

    // Threshold thlIndex (0-7) of a chip for a gain mode (0-3) and counter depth (0-3): DAC
    // steps, keV with ZV_THLFLG_ENERGY when calibrated (chip -1: the first chip's), or the
    // shared offset with ZV_THLFLG_RELATIVE (chip -1 only, 0.0 for a chip).
    virtual double threshold(int chip, int thlIndex, int gainMode, int bitDepth, unsigned flags);
    virtual int setThreshold(int chip, int thlIndex, int gainMode, int bitDepth, double value, unsigned flags);
    virtual int thresholdRange(int chip, int thlIndex, int gainMode, int bitDepth, unsigned flags,
                               double* minRangePhysical, double* minRangeNoise, double* maxRange);
    virtual int setMinThresholdNoise(int chip, int thlIndex, int gainMode, int bitDepth, double value);
    virtual bool isThresholdCalibrated(int chip, int thlIndex, int gainMode, int bitDepth);
    // The four coefficients A, B, C, D in the first four elements of calibParams (size >= 4).
    virtual int setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                        size_t size);
    virtual int thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                     size_t size);
    // Appends "A", "B", "C", "D".
    virtual int thresholdCalibCoeffNamesList(IStrList* list);

    // The conversions, without checks: the arguments must be valid.
    int thresholdToDac(int chip, int thlIndex, int gainMode, int bitDepth, double energy) const;
    double dacToThreshold(int chip, int thlIndex, int gainMode, int bitDepth, int dac) const;
    // The device's gain mode, counter depth or operation mode changed: every threshold that
    // is calibrated for all chips at the new gain and depth is set again to its energy.
    int onGainBitDepthChanged(int gainMode, int bitDepth);

    int defaultTable() const { return defaultTableIndex; }

private:
    static size_t coeffIndex(int chip, int thlIndex, int gainMode, int bitDepth);
    static size_t noiseIndex(int chip, int thlIndex, int gainMode, int bitDepth);
    int checkThl(int thlIndex) const;
    int checkGain(int gainMode) const;
    int checkDepth(int bitDepth) const;
    // The checks of the calibration-coefficient accessors, in their order.
    int checkCoeffArgs(int chip, int thlIndex, int gainMode, int bitDepth, const double* calibParams,
                       size_t size) const;
    bool calibratedFor(int chip, int thlIndex, int gainMode, int bitDepth) const;
    const uint16_t* modeDefaults() const;
    // Every calibration item of a settings store in the order they are written: per chip
    // (section prefix + chip ID) the noise edge and the four coefficients of each threshold,
    // gain mode and depth class; the energy thresholds (section prefix + "Thresholds"); for two
    // or more chips the relative thresholds (section "Settings", never prefixed).
    // item(section, key, value) gets the set's value to write or to replace.
    void forEachSettingsItem(const char* prefix, const std::vector<std::string>& ids,
                             const std::function<void(const char*, const char*, double&)>& item);

    Mpx3DacsOwner* mpx3Device;
    std::vector<double> calibCoeffs;
    std::vector<double> minThreshold;
    std::array<double, ZV_MPX3_THL_COUNT> relativeThreshold = {};
    std::array<double, ZV_MPX3_THL_COUNT> energyThreshold = {};
    int32_t defaultTableIndex;
};

} // namespace zv
