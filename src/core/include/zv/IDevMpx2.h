// A Medipix2 or Timepix detector as clients see it: the IDevMpx operations, then thresholds,
// raw DAC and matrix access, test pulses, the Timepix clock and the energy calibration of
// ToT frames, in this fixed order (plug-ins and the Python binding are built against it).
// Results of type int are 0 or a negative code with the text in the device's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IDevMpx.h"

// Events of the family's devices (registerEvent), value 0.
#define ZV_EVENT_PIXCFG_CHANGED "PixCfgChanged"
#define ZV_EVENT_TPXCLOCK_CHANGED "TpxClockChanged"

// Kinds of energy calibration (calibrationType).
#define ZV_DEVMPX2_CALIB_NONE -1
#define ZV_DEVMPX2_CALIB_ABCT 1
#define ZV_DEVMPX2_CALIB_MODEL 2

namespace zv {

class IMpxFrame;

// The test-pulse request of a test-pulse acquisition (third argument of doAcquisition).
// Byte-packed: callers in other languages lay the fields out one after the other.
#pragma pack(push, 1)
struct _Mpx2TpParams {
    uint32_t count; // pulses per step
    double period;
    double height;
    bool manualTpBits; // the pixels' own test bits choose the pulsed pixels
};
#pragma pack(pop)
static_assert(sizeof(_Mpx2TpParams) == 21, "_Mpx2TpParams is laid out without padding");

// Model calibration data as they cross the interface: the response measured at two
// thresholds and two energies (keV); the four arrays (caller's, one value per pixel, chip
// after chip) hold the ToT values at (thlo, elo), (thlo, ehi), (thhi, elo), (thhi, ehi).
struct CalibDataModel {
    double thlo;
    double thhi;
    double elo;
    double ehi;
    double bend;  // width of the pulse bending near the threshold; 0 or less: none
    double relax; // relaxation of the bending, in units of bend
    int64_t iters; // Newton steps per pixel
    double* ltle;
    double* lthe;
    double* htle;
    double* hthe;
};

class IDevMpx2 : public IDevMpx {
public:
    // Thresholds (ZV_THLFLG_ flags) and their calibration; ikrum is the IKrum DAC value the
    // calibration was made at.
    virtual double threshold(int chip, uint32_t flags) = 0;
    virtual int setThreshold(int chip, double threshold, uint32_t flags) = 0;
    virtual int thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise,
                               double* maxThl) = 0;
    virtual int setMinThresholdNoise(int chip, double thresholdKev) = 0;
    virtual bool isThresholdCalibrated(int chip) = 0;
    virtual int setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, uint16_t ikrum) = 0;
    virtual int thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, uint16_t* ikrum) = 0;
    // Writes a whole DAC set (every chip's values); chip names the one that changed, -1 all.
    virtual int setDacsRaw(const uint16_t* dacs, size_t size, int chip) = 0;
    // The counter matrix of all chips, chip after chip.
    virtual int readMatrix(uint16_t* matrix, size_t size, bool convertPseudo) = 0;
    virtual int writeMatrix(const uint16_t* matrix, size_t size, bool flag) = 0;
    // Pulses with the DACs and test bits as they are.
    virtual int sendTestPulses(uint32_t count, double period, double pulseHeight) = 0;
    virtual void testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod) = 0;
    // A test-pulse acquisition of count steps (times spacing x spacing pixel groups).
    virtual int doSimpleTestPulseAcquisition(uint32_t count, uint32_t spacing, uint32_t tpCount, double period,
                                             double pulseHeight, uint32_t fileFlags, const char* filePath) = 0;
    virtual int setTimepixClock(double clock) = 0;
    virtual double timepixClock() = 0;
    virtual bool isTimepix() = 0;
    // Energy calibration of read frames.
    virtual bool isUsingCalibration() = 0;
    virtual int useCalibration(bool use) = 0;
    virtual bool hasCalibration() = 0;
    // One chip's 256 x 256 matrices a, b, c, t.
    virtual int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c,
                                       const double* t) = 0;
    virtual int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) = 0;
    virtual int calibrateFrame(IMpxFrame* frame) = 0;
    // Pause in seconds after each DAC write.
    virtual double afterSetDacDelay() = 0;
    virtual int setAfterSetDacDelay(double delay) = 0;

protected:
    ~IDevMpx2() = default;
};

} // namespace zv
