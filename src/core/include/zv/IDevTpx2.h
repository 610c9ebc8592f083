// A Timepix2 detector as clients see it: the IDevMpx operations, then thresholds with their
// adaptive-gain calibration, the raw pixel words, test pulses, the ToT clock and ToA divider,
// the operation mode and chip options, the energy calibration of frames, the further chip
// settings and the chip-ID burn, in this fixed order (plug-ins, the C API and the Python
// binding are built against it).
//
// Results of type int are 0 or a negative code with the text in the device's last error.
// Operations that write to the chips take the device's busy lock (-1024 at once while
// another thread holds it) and then its mutex (at most 4 s, else -1024); getters take no
// lock. Devices belong to the core's device manager; clients never delete them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IDevMpx.h"
#include "zv/IHwDevTpx2.h"

#ifndef ZV_DEVTYPE_TPX2
#define ZV_DEVTYPE_TPX2 4
#endif

// Events of the family's devices (registerEvent), value 0.
#ifndef ZV_EVENT_PIXCFG_CHANGED
#define ZV_EVENT_PIXCFG_CHANGED "PixCfgChanged"
#endif
#ifndef ZV_EVENT_TPX2CLOCKS_CHANGED
#define ZV_EVENT_TPX2CLOCKS_CHANGED "Tpx2ClocksChanged" // ToT clock or ToA divider set
#define ZV_EVENT_TPX2STG_CHANGED "Tpx2StgChanged"       // operation mode or a chip option set
#endif

// Operation modes (operationMode / setOperationMode). 8-11 are 0-3 with integral ToT.
#ifndef ZV_TPX2_OPM_TOT10_TOA18
#define ZV_TPX2_OPM_TOT10_TOA18 0
#define ZV_TPX2_OPM_TOT14_TOA14 1
#define ZV_TPX2_OPM_CONT_TOT10_CNT4 2
#define ZV_TPX2_OPM_CONT_TOT14 3
#define ZV_TPX2_OPM_CONT_TOA10 4
#define ZV_TPX2_OPM_CONT_TOA14 5
#define ZV_TPX2_OPM_CONT_CNT10 6
#define ZV_TPX2_OPM_CONT_CNT14 7
#define ZV_TPX2_OPM_ITOT10_TOA18 8
#define ZV_TPX2_OPM_ITOT14_TOA14 9
#define ZV_TPX2_OPM_CONT_ITOT10_CNT4 10
#define ZV_TPX2_OPM_CONT_ITOT14 11
#endif
#ifndef ZV_TPX2_OPM_LIMIT
#define ZV_TPX2_OPM_LIMIT 11
#endif

namespace zv {

class IMpxFrame;

// The further chip settings as clients read and set them (the record is laid out in
// IHwDevTpx2.h, 41 bytes without gaps).
typedef _Tpx2AdvStg Tpx2AdvStg;

// The test-pulse request of a test-pulse acquisition (third argument of doAcquisition).
// Byte-packed: callers in other languages lay the fields out one after the other.
#pragma pack(push, 1)
struct _Tpx2TpParams {
    uint32_t count;    // pulses per step
    double period;     // seconds
    double height;     // analog value of the test-pulse DAC the pulses should have
    bool manualTpBits; // the pixels' own test bits choose the pulsed pixels
    bool digital;      // digital test pulses
};
#pragma pack(pop)
static_assert(sizeof(_Tpx2TpParams) == 22, "_Tpx2TpParams is laid out without padding");

class ZV_TYPE_VISIBLE IDevTpx2 : public IDevMpx {
public:
    // Threshold of a chip (-1: the first; with ZV_THLFLG_RELATIVE the offset shared by all
    // chips) in combined DAC steps or, with ZV_THLFLG_ENERGY on a calibrated chip, keV.
    virtual double threshold(int chip, uint32_t flags) = 0;
    // -1005 for a value outside the chip's range or, for chip -1, flags other than
    // ZV_THLFLG_RELATIVE, _ENERGY, _RELATIVE_CURRENT, _SET_RELATIVE.
    virtual int setThreshold(int chip, double threshold, uint32_t flags) = 0;
    // All three outputs are required (-1005 otherwise).
    virtual int thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise,
                               double* maxThl) = 0;
    virtual int setMinThresholdNoise(int chip, double thresholdKev) = 0;
    virtual bool isThresholdCalibrated(int chip) = 0;
    // Coefficients of DAC(E) = a E + b + c exp(-t E) for the chip without (false) or with
    // (true) adaptive gain; setting a pair also makes its state the one energies use.
    virtual int setThresholdCalibCoeffs(int chip, bool adaptiveGain, double a, double b, double c, double t) = 0;
    // Outputs may be null.
    virtual int thresholdCalibCoeffs(int chip, bool adaptiveGain, double* a, double* b, double* c, double* t) = 0;
    // The raw 28-bit pixel words of all chips, chip after chip.
    virtual int readMatrix(uint32_t* matrix, size_t size, bool convertPseudo) = 0;
    // Sets the test-pulse DACs for pulses of pulseHeight (the analog value) and sends count
    // pulses of period seconds.
    virtual int sendTestPulses(uint32_t count, double period, double pulseHeight, bool digital) = 0;
    // The hardware's limits; outputs may be null. 0.
    virtual int testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod) = 0;
    // acqCount steps of test pulses (times spacing x spacing pixel groups), one frame each.
    // Blocks until the series ends.
    virtual int doSimpleTestPulseAcquisition(uint32_t acqCount, uint32_t spacing, uint32_t tpCount, double period,
                                             double pulseHeight, bool digital, uint32_t fileFlags,
                                             const char* fileName) = 0;
    // ToT clock (the hardware may keep a nearby value, which totClock then reports).
    virtual int setTotClock(double totClock) = 0;
    // ToA clock = ToT clock / 2^(divider - 1); divider 0 stops it. -1005 for 31 and above.
    virtual int setToaDivider(uint32_t toaClockDivider) = 0;
    // ZV_TPX2_OPM_*; -1005 below 0 and above ZV_TPX2_OPM_LIMIT.
    virtual int operationMode() = 0;
    virtual int setOperationMode(int opMode) = 0;
    // Energy thresholds follow the coefficients of the state set.
    virtual int setAdaptiveGain(bool on) = 0;
    virtual bool isAdaptiveGainOn() = 0;
    virtual int setAnalogMasking(bool on) = 0;
    virtual bool isAnalogMasking() = 0;
    virtual double totClock() = 0;
    virtual double toaClock() = 0;
    virtual uint32_t toaDivider() = 0;
    // Energy calibration of read frames: wanted / matrices present.
    virtual bool isUsingCalibration() = 0;
    // -1005 without calibration matrices.
    virtual int useCalibration(bool use) = 0;
    virtual bool hasCalibration() = 0;
    // Turns the "Energy" sub-frame (or a ToT-only frame itself) into keV.
    virtual int calibrateFrame(IMpxFrame* frame) = 0;
    // One chip's 256 x 256 matrices a, b, c, t (the caller's arrays, 65536 values each).
    virtual int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c,
                                       const double* t) = 0;
    virtual int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) = 0;
    virtual int tpx2AdvStg(Tpx2AdvStg* stg) = 0;
    virtual int setTpx2AdvStg(Tpx2AdvStg* stg) = 0;
    // Writes the chip ID into the chip; the hardware's result.
    virtual int burnChipID(const char* chipID) = 0;

protected:
    ~IDevTpx2() = default;
};

} // namespace zv
