// A Timepix3 device: thresholds, test pulses, the chips' general configuration (operation
// mode, VCO, gray counter, ToA conversion), energy calibration and time-walk correction, and
// the pixel events and clusters of the last data-driven acquisition.
//
// The operations follow those of IDevMpx in this fixed order. Results of type int are 0 or a
// negative code with the text in the device's last error. Setters take the device's busy
// lock and answer -1024 while another thread holds it; getters take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IDevMpx.h"

#ifndef ZV_DEVTYPE_TPX3
#define ZV_DEVTYPE_TPX3 3
#endif

// Operation modes (operationMode / setOperationMode).
#ifndef ZV_TPX3_OPM_TOATOT
#define ZV_TPX3_OPM_TOATOT 0      // ToA and ToT
#define ZV_TPX3_OPM_TOA 1         // ToA only
#define ZV_TPX3_OPM_EVENT_ITOT 2  // event count and integrated ToT
#define ZV_TPX3_OPM_TOT_NOTOA 3   // ToT without ToA
#define ZV_TPX3_OPM_LIMIT 3
#endif

// VCO and gray-counter settings.
#ifndef ZV_TPX3_VCO_AUTO
#define ZV_TPX3_VCO_AUTO 0
#define ZV_TPX3_VCO_ENABLED 1
#define ZV_TPX3_VCO_DISABLED 2
#endif
#ifndef ZV_TPX3_GRAYCNT_AUTO
#define ZV_TPX3_GRAYCNT_AUTO 0
#define ZV_TPX3_GRAYCNT_ENABLED 1
#define ZV_TPX3_GRAYCNT_DISABLED 2
#endif

#ifndef ZV_TPX3_DAC_COUNT
#define ZV_TPX3_DAC_COUNT 19
#endif

namespace zv {

class IMpxFrame;
class ITpx3Clusters;
class ITpx3Pixels;
struct _Tpx3Pixel;

// The test-pulse request of a Timepix3 test-pulse acquisition (third argument of
// doAcquisition). Byte-packed: callers in other languages lay the fields out one after the
// other.
#pragma pack(push, 1)
struct _Tpx3TpParams {
    uint32_t count; // pulses per frame
    double period;  // handed to the hardware
    uint8_t phase;  // handed to the hardware
    bool digital;   // digital pulses, no analog charge
    bool external;  // externally triggered pulses
    // The pixels' own test bits choose the pulsed pixels of each spacing step.
    bool manualTpBits;
    // Derive the column register from the pixel configuration's test bits instead of ctpr.
    bool autoCtpr;
    // Column register: column c in byte c / 8 at bit 7 - (c mod 8).
    uint8_t ctpr[32];
    // Charge in electrons; 0 keeps the TpCoarse and TpFine DACs as they are.
    uint32_t charge;
};
#pragma pack(pop)
static_assert(sizeof(_Tpx3TpParams) == 53, "_Tpx3TpParams is laid out without padding");

class ZV_TYPE_VISIBLE IDevTpx3 : public IDevMpx {
public:
    // Threshold of a chip in DAC steps or, with ZV_THLFLG_ENERGY, keV (chip -1: the first
    // chip's); with ZV_THLFLG_RELATIVE and chip -1 the offset shared by all chips.
    virtual double threshold(int chip, unsigned flags) = 0;
    virtual int setThreshold(int chip, double value, unsigned flags) = 0;
    virtual int thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                               double* maxRange) = 0;
    virtual int setMinThresholdNoise(int chip, double value) = 0;
    virtual bool isThresholdCalibrated(int chip) = 0;
    // Threshold calibration coefficients (threshold in DAC steps = a x energy + b).
    virtual int setThresholdCalibCoeffs(int chip, double a, double b) = 0;
    virtual int thresholdCalibCoeffs(int chip, double* a, double* b) = 0;
    // Reads the pixel matrix into buffer, count 64-bit words.
    virtual int readMatrix(uint64_t* buffer, size_t count) = 0;
    // count test pulses of period seconds; ctpr is the column test-pulse register (32 bytes).
    virtual int doSimpleTestPulseAcquisition(unsigned count, double period, uint8_t phase, bool digital,
                                             uint8_t* ctpr) = 0;
    // The hardware's test-pulse limits, as it reported them; pointers may be null.
    virtual double testPulseLimits(unsigned* a, double* b, uint8_t* c, unsigned* d) = 0;
    // The last acquired data when they are pixel events / clusters, with a new reference the
    // caller gives back (decRefCount); null otherwise.
    virtual ITpx3Pixels* lastAcqPixelsRefInc() = 0;
    virtual ITpx3Clusters* lastAcqClustersRefInc() = 0;
    // Operation mode ZV_TPX3_OPM_*; -1005 for 4 and above.
    virtual uint8_t operationMode() = 0;
    virtual int setOperationMode(uint8_t mode) = 0;
    // ZV_TPX3_VCO_*; -1005 for 3 and above.
    virtual uint8_t VCO() = 0;
    virtual int setVCO(uint8_t setting) = 0;
    // ZV_TPX3_GRAYCNT_*; -1005 for 3 and above.
    virtual uint8_t grayCounter() = 0;
    virtual int setGrayCounter(uint8_t setting) = 0;
    // Whether ToA sub-frames and previews show nanoseconds instead of counter values;
    // setConvertToaTime returns the value set.
    virtual int setConvertToaTime(bool convert) = 0;
    virtual bool isConvertToaTimeEnabled() = 0;
    // Chip temperature in degrees Celsius.
    virtual double temperature() = 0;
    // Energy calibration of frames: wanted / matrices present.
    virtual bool isUsingCalibration() = 0;
    virtual int useCalibration(bool use) = 0;
    virtual bool hasCalibration() = 0;
    // Per-pixel calibration matrices a, b, c, t of a chip (65536 values each).
    virtual int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c,
                                       const double* t) = 0;
    // Time-walk correction coefficients of a chip.
    virtual int timeWalkCorrCoeffs(int chip, double* c, double* d, double* e, double* f, double* max) = 0;
    virtual int setTimeWalkCorrCoeffs(int chip, double c, double d, double e, double f, double max) = 0;
    virtual int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) = 0;
    // Turns the ToT values of a frame (and its sub-frames) into energies.
    virtual int calibrateFrame(IMpxFrame* frame) = 0;
    // Turns each event's tot into its energy, optionally correcting the time walk.
    virtual int calibratePixels(_Tpx3Pixel* pixels, size_t count, bool timeWalk) = 0;
    // Shutter times of the last acquisition as the hardware reports them.
    virtual double getShutterStartTime() = 0;
    virtual double getShutterEndTime() = 0;

protected:
    ~IDevTpx3() = default;
};

} // namespace zv
