// The DAC set of a Medipix2-family device: Timepix chips (14 DACs) or Medipix2 MXR chips (15
// DACs), the energy threshold of every chip with its calibration (which may follow the
// "IKrum" DAC), the relative threshold shared by all chips, and the pause after each write.
//
// Every write hands all chips' values to the device in one call, followed by the pause.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <vector>

#include "dacs/mpxdacs.h"
#include "mpx2dacindex.h"

namespace zv {

class ZV_TYPE_VISIBLE Mpx2Dacs : public DacsIface {
public:
    // The device's own set: chip kind and polarity from the device, defaults filled in,
    // nothing written (the device writes the set when it initialises).
    explicit Mpx2Dacs(Mpx2DacsOwner* device);
    // A copy of source; with no device it writes nothing and registers no busy listener.
    Mpx2Dacs(Mpx2DacsOwner* device, const Mpx2Dacs& source);
    ~Mpx2Dacs() override = default;

    // The Medipix2-family set behind an interface pointer, or null for any other set.
    static const Mpx2Dacs* fromDacs(const IMpxDacs* dacs);
    static Mpx2Dacs* fromDacs(IMpxDacs* dacs);

    // The code by which the device selects DAC index in a chip of the kind when it routes it
    // to the analog readout or replaces it by the external DAC; -1 for an index the kind
    // does not have.
    static int chipCode(bool timepix, unsigned index);

    int chipType() const override;
    // With chip -1 and "IKrum" every chip is changed on its own, so that each keeps its
    // energy threshold.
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

    // Pause in seconds after every write to the device (0.05 by default). The setter refuses
    // (-1005, naming the value) anything but 0 to MAX_AFTER_SET_DAC_DELAY seconds.
    virtual double afterSetDacDelay();
    virtual int setAfterSetDacDelay(double delay);
    static constexpr double MAX_AFTER_SET_DAC_DELAY = 10.0;
    // Ends the pause of a write under way (a stop, a close); later writes pause again. Any
    // thread.
    void cancelWritePause();
    // Threshold ("THL") of a chip in THL steps, or in keV with ZV_THLFLG_ENERGY once the
    // chip is calibrated (chip -1: the first chip's); the relative flags give the shared
    // offset (chip -1 only, 0.0 for a chip). -1005.0 for a bad chip.
    virtual double threshold(int chip, unsigned flags);
    virtual int setThreshold(int chip, double threshold, unsigned flags);
    virtual int thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                               double* maxRange);
    virtual int setMinThresholdNoise(int chip, double thresholdKev);
    virtual bool isThresholdCalibrated(int chip);
    virtual int setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, double ikrum);
    virtual int thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, double* ikrum);

    // keV to THL steps (-1 outside 0-1023) and back, with the chip's coefficients and its
    // IKrum correction; the chip must be valid.
    int thresholdToDac(int chip, double energy);
    double dacToThreshold(int chip, int dacValue);

    bool isTimepixSet() const { return timepixChips; }

private:
    bool ikrumCorrectionActive(uint32_t chip) const;
    bool chipCalibrated(uint32_t chip) const;
    bool polarityPositive(int chip) const;
    // The default table of the chip kind for the polarity.
    const uint16_t* defaultTable(bool positive) const;

    Mpx2DacsOwner* mpx2Device;
    std::vector<double> calibCoeffA;
    std::vector<double> calibCoeffB;
    std::vector<double> calibCoeffW;
    std::vector<double> calibCoeffT;
    std::vector<double> calibCoeffIkrum;
    std::vector<double> minThreshold;
    bool timepixChips = true;
    int32_t thresholdDacIndex = ZV_TPX_THLFINE;
    double relativeThreshold = 0.0;
    // Set under the device guard, read by every write to the chips.
    std::atomic<double> dacWriteDelay{0.05};
    // The pause after a write waits here, so that a stop or a close ends it.
    std::mutex pauseLock;
    std::condition_variable pauseWake;
    uint64_t pauseCancels = 0;
};

} // namespace zv
