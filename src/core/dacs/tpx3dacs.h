// The Timepix3 DAC set: 19 values per chip, the energy threshold of every chip with its
// calibration, and the writing of the values that changed to the chips.
//
// The chip's threshold is a 9-bit fine and a 4-bit coarse DAC; the set adds "Threshold"
// (index 5), fine + coarse x mTpx3CoarseCoeff, through which clients set and read it.
#pragma once

#include <cstdint>
#include <vector>

#include "dacs/mpxdacs.h"

namespace zv {

class ZV_TYPE_VISIBLE Tpx3Dacs : public DacsIface {
public:
    // Fine-DAC steps that one coarse-DAC step is worth, shared by every Timepix3 set of the
    // process. The core replaces it from "Tpx3CoarseCoeff" of the main settings at start-up,
    // before any device exists; afterwards it is only read.
    static double mTpx3CoarseCoeff;

    // The device's own set: defaults filled in, nothing written yet (the first setToDevice
    // writes every value).
    explicit Tpx3Dacs(Tpx3DacsOwner* device);
    // A copy of source; with no device it writes nothing and registers no busy listener.
    Tpx3Dacs(Tpx3DacsOwner* device, const Tpx3Dacs& source);
    ~Tpx3Dacs() override = default;

    // The Timepix3 set behind an interface pointer, or null for any other set.
    static const Tpx3Dacs* fromDacs(const IMpxDacs* dacs);
    static Tpx3Dacs* fromDacs(IMpxDacs* dacs);

    int chipType() const override;
    double analogDac(unsigned index, int chip, unsigned senseCount) override;
    int setDac(unsigned index, int chip, int value) override;
    double setDacAndGetAnalog(unsigned index, int chip, int value, unsigned senseCount) override;
    int setExternalDac(int index, int chip, double value) override;
    int setToDevice() override;
    int setDefault() override;
    int loadFromSettings(const ISettings* settings) override;
    int saveToSettings(ISettings* settings) override;
    int copyFromDacs(const IMpxDacs* dacs) override;
    bool hasDefault() const override;
    void copyFields(const MpxDacs* other) override;
    void initialize() override;
    void fillOutDefaultDacs() override;

    // Threshold of a chip: ZV_THLFLG_NONE DAC steps, ZV_THLFLG_ENERGY energy when the chip is
    // calibrated (chip -1: the first chip's), ZV_THLFLG_RELATIVE the shared offset (chip -1
    // only, 0 for a chip). -1005.0 for a bad chip.
    virtual double threshold(int chip, unsigned flags);
    // One chip, or with chip -1 all of them by the relative flags or ZV_THLFLG_ENERGY.
    virtual int setThreshold(int chip, double value, unsigned flags);
    virtual int thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                               double* maxRange);
    virtual int setMinThresholdNoise(int chip, double value);
    virtual bool isThresholdCalibrated(int chip);
    virtual int setThresholdCalibCoeffs(int chip, double a, double b);
    virtual int thresholdCalibCoeffs(int chip, double* a, double* b);
    // Stores the threshold dacValue (0-2911) of a chip as threshold, fine and coarse and, with
    // write, writes fine and coarse to the chip ("DacsChanged" once). -1005 when the coarse
    // coefficient cannot split it into a fine part of 0-511 and a coarse part of 0-15;
    // nothing is stored or written then.
    virtual int setThresholdDac(int chip, int dacValue, bool write);

    // Energy to DAC steps (-1 outside 0-2911) and back, with the chip's coefficients; the chip
    // must be valid.
    int thresholdToDac(int chip, double energy) const;
    double dacToThreshold(int chip, int dacValue) const;

    // The values last written to the chips (0 where nothing was written); empty for a copy.
    const Buffer<uint16_t>& writtenValues() const { return deviceValues; }

private:
    // The chip DAC that carries DAC index j (j != 5).
    static uint32_t chipDacOf(uint32_t j) { return j < 5 ? j : j - 1; }
    int splitThreshold(int dacValue, uint16_t* fine, uint16_t* coarse) const;
    uint16_t joinThreshold(uint16_t fine, uint16_t coarse) const;
    bool chipCalibrated(uint32_t chip) const;

    Tpx3DacsOwner* tpx3Device;
    Buffer<uint16_t> deviceValues;
    std::vector<double> calibCoeffA;
    std::vector<double> calibCoeffB;
    std::vector<double> minThreshold;
    double relativeThreshold = 0.0;
};

} // namespace zv
