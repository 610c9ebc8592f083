// The Timepix2 DAC set: 20 values per chip, the chip's threshold held as one combined value
// that reaches the chip as a coarse and a fine DAC, its energy calibration per chip and per
// adaptive-gain state, the relative threshold shared by all chips, and the writing of only
// the values that differ from what the chips hold.
//
// Combined threshold of a chip with coarse step s: s x (THLCoarse - 7) + THLFine + 1050
// (1051 with THLCoarse 15), usable from 1050 - 5s to 8s + 2074 (exclusive). Calibration: the threshold that answers an
// energy E (keV) is A x E + B + C x exp(-T x E), valid while A x C is not positive.
#pragma once

#include <cstdint>
#include <vector>

#include "dacs/mpxdacs.h"

namespace zv {

// The DAC table of a Timepix2 chip: names, bit widths, minimums and defaults.
extern const char* const DacsTpx2[ZV_TPX2_DAC_COUNT];
extern const int32_t DacPrecisionTpx2[ZV_TPX2_DAC_COUNT];
extern const int32_t DacMinValueTpx2[ZV_TPX2_DAC_COUNT];
extern const uint16_t DacDefValsTpx2[ZV_TPX2_DAC_COUNT];

class ZV_TYPE_VISIBLE Tpx2Dacs : public DacsIface {
public:
    // The device's own set: defaults filled in, nothing written yet (the device writes the set
    // when it initialises).
    explicit Tpx2Dacs(Tpx2DacsOwner* device);
    // A copy of source, including what source last wrote to its chips; with no device it
    // writes nothing and registers no busy listener.
    Tpx2Dacs(Tpx2DacsOwner* device, const Tpx2Dacs& source);
    ~Tpx2Dacs() override = default;

    // The Timepix2 set behind an interface pointer, or null for any other set.
    static const Tpx2Dacs* fromDacs(const IMpxDacs* dacs);
    static Tpx2Dacs* fromDacs(IMpxDacs* dacs);

    int chipType() const override;
    // Reads sense channel channel (0-25, ZV_TPX2_DACOUT_*), not a DAC index.
    double analogDac(unsigned channel, int chip, unsigned senseCount) override;
    int setDac(unsigned index, int chip, int value) override;
    double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount) override;
    int setExternalDac(int index, int chip, double value) override;
    int setToDevice() override;
    int setDefault() override;
    // -1041 for a configuration whose first chip has no "THLFine" or "THLCoarse" (written
    // before the threshold had two parts), -1005 for a DAC value outside its range or parts
    // that join to a threshold the chip cannot take with its coarse step; nothing changes
    // then.
    int loadFromSettings(const ISettings* settings) override;
    int saveToSettings(ISettings* settings) override;
    int copyFromDacs(const IMpxDacs* dacs) override;
    bool hasDefault() const override;
    void copyFields(const MpxDacs* other) override;
    void initialize() override;
    void fillOutDefaultDacs() override;

    // Threshold of a chip: the combined DAC value, keV with ZV_THLFLG_ENERGY when the chip is
    // calibrated (chip -1: the first chip's), or the shared offset with ZV_THLFLG_RELATIVE
    // (chip -1 only, 0.0 for a chip).
    virtual double threshold(int chip, unsigned flags);
    virtual int setThreshold(int chip, double threshold, unsigned flags);
    virtual int thresholdRange(int chip, unsigned flags, double* minThlPhysical, double* minThlNoise,
                               double* maxThl);
    virtual int setMinThresholdNoise(int chip, double thresholdKev);
    virtual bool isThresholdCalibrated(int chip);
    // Stores the pair for the adaptive-gain state and makes that state the one in use.
    virtual int setThresholdCalibCoeffs(int chip, bool adaptiveGain, double a, double b, double c, double t);
    virtual int thresholdCalibCoeffs(int chip, bool adaptiveGain, double* a, double* b, double* c, double* t);
    // Stores the combined threshold value of a chip with its coarse and fine parts and, with
    // write, writes fine and coarse to the chip ("DacsChanged" once).
    virtual int setThresholdDac(int chip, int value, bool write);

    // Which coefficient pair the conversions use.
    void setAdaptiveGain(bool on);
    // keV to the combined threshold (-1 outside the chip's range, -1005 for invalid
    // coefficients) and back; the chip must be valid.
    int thresholdToDac(int chip, double energy);
    double dacToThreshold(int chip, int dac);
    int coarseAndFineToThreshold(uint16_t step, uint16_t coarse, uint16_t fine, uint16_t& threshold);
    // 0; -1 outside minDac .. maxDac (coarse and fine then hold the nearest end).
    int thresholdToCoarseAndFine(uint16_t step, uint16_t threshold, uint16_t& coarse, uint16_t& fine);
    static uint16_t getMinThreshold(uint16_t step);
    static uint16_t getMaxThreshold(uint16_t step);

    // The values last written to the chips; 0 where nothing was written.
    const Buffer<uint16_t>& writtenValues() const { return sentValues; }

protected:
    // Besides the ranges, every chip's combined threshold must be one its chip can be written
    // with (its step's minDac .. maxDac, exclusive).
    int checkLoadedValues(const std::vector<int32_t>& loaded) const override;

private:
    uint16_t stepOf(uint32_t chip) const;
    // The step of a chip in steps (the default step where steps has none), as an integer.
    uint16_t stepIn(const std::vector<double>& steps, uint32_t chip) const;
    // The threshold check of checkLoadedValues with the chips' coarse steps taken from steps.
    int checkThresholds(const std::vector<int32_t>& loaded, const std::vector<double>& steps) const;
    size_t coeffPosition(uint32_t chip) const { return 2 * static_cast<size_t>(chip) + (adaptiveGain ? 1 : 0); }
    bool coefficientsValid(uint32_t chip) const;
    bool chipCalibrated(uint32_t chip) const;
    int logInvalidCoefficients() const;

    double defaultCoarseStep = 163.0;
    Tpx2DacsOwner* tpx2Device;
    Buffer<uint16_t> sentValues;
    std::vector<double> coeffA;
    std::vector<double> coeffB;
    std::vector<double> coeffC;
    std::vector<double> coeffT;
    std::vector<double> minThresholds;
    std::vector<double> coarseSteps;
    bool adaptiveGain = false;
    double relativeThreshold = 0.0;
};

} // namespace zv
