// A Medipix3 device as clients see it: the IDevMpx operations, then eight thresholds per
// chip with their calibration per gain and counter depth, raw DAC and matrix access, test
// pulses, the chip configuration (colour mode, charge summing, continuous read/write,
// counter depth and select, column and row blocks, gain, equalization, discriminator
// choice), the operation modes with their configuration slots and the readout's firmware
// reversion, in this fixed order (plug-ins and the Python binding are built against it).
//
// Results of type int are 0 or a negative code with the text in the device's last error.
// Setters take the device's busy lock and answer -1024 while another thread holds it;
// getters take no lock. Objects handed out by the mode views belong to the device; those of
// the createCopyOf operations belong to the caller, who releases them with destroy().
#pragma once

#include <cstddef>
#include <cstdint>

#include "zv/IDevMpx.h"

#ifndef ZV_DEVTYPE_MPX3
#define ZV_DEVTYPE_MPX3 2
#endif

// Events of the family's devices (registerEvent), value 0.
#ifndef ZV_EVENT_PIXCFG_CHANGED
#define ZV_EVENT_PIXCFG_CHANGED "PixCfgChanged"
#endif
#define ZV_EVENT_MPX3OPM_CHANGED "OperationModeChanged"

// Operation modes (setOperationMode / operationMode). A mode that the configuration setters
// no longer match is reported as the mode + 10; ZV_MPX3_OPM_CUSTOM itself selects mode 0.
#define ZV_MPX3_OPM_SPM_1CH 0
#define ZV_MPX3_OPM_SPM_2CH 1
#define ZV_MPX3_OPM_CSM 2
#define ZV_MPX3_OPM_SPM_1CH_COLOR 3
#define ZV_MPX3_OPM_SPM_2CH_COLOR 4
#define ZV_MPX3_OPM_CSM_COLOR 5
#define ZV_MPX3_OPM_CUSTOM 10

// Counter select.
#define ZV_MPX3_CNT_LOW 0
#define ZV_MPX3_CNT_HIGH 1
#define ZV_MPX3_CNT_BOTH 2

// Column and row blocks: the first and the last value of each range.
#define ZV_MPX3_COLB_ALL 0
#define ZV_MPX3_COLB_128_255 14
#define ZV_MPX3_ROWB_ALL 0
#define ZV_MPX3_ROWB_128 8

namespace zv {

class IMpxDacs;
class IMpxFrame;
class IMpxPixCfg;

// The test-pulse request of a test-pulse acquisition (third argument of doAcquisition).
// Byte-packed: callers in other languages lay the fields out one after the other.
#pragma pack(push, 1)
struct _Mpx3TpParams {
    uint32_t count; // pulses per frame
    double period;  // in the hardware library's unit
    double charge1; // pulses of test-pulse reference A
    double charge2; // pulses of test-pulse reference B
    bool manualTpBits; // the pixels' own test bits stay as they are under spacing patterns
    bool autoCtpr;     // build the column register from the pixels' test bits
    // Column register when autoCtpr is off: bit 7 - (x mod 8) of byte x / 8 enables column x.
    uint8_t ctpr[32];
};
#pragma pack(pop)
static_assert(sizeof(_Mpx3TpParams) == 62, "_Mpx3TpParams is laid out without padding");

class ZV_TYPE_VISIBLE IDevMpx3 : public IDevMpx {
public:
    // Threshold thlIndex (0-7) of a chip at the device's gain and counter depth, in DAC
    // steps or by the ZV_THLFLG_ flags in keV / relative units; errors as negative values.
    virtual double threshold(int chip, int thlIndex, unsigned flags) = 0;
    virtual int setThreshold(int chip, int thlIndex, double threshold, unsigned flags) = 0;
    virtual int thresholdRange(int chip, int thlIndex, unsigned flags, double* minThlPhysical,
                               double* minThlNoise, double* maxThl) = 0;
    virtual int setMinThresholdNoise(int chip, int thlIndex, double thresholdKev) = 0;
    virtual bool isThresholdCalibrated(int chip, int thlIndex) = 0;
    // The four coefficients "A", "B", "C", "D" of one threshold, gain (0-3) and depth (0-3);
    // size is the element count of calibParams (at least 4).
    virtual int setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                        size_t size) = 0;
    virtual int thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                     size_t size) = 0;
    virtual int thresholdCalibCoeffNamesList(IStrList* list) = 0;
    // Writes a whole DAC set (every chip's 27 values); chip names the one that changed, -1 all.
    // No values: -1005.
    virtual int setDacsRaw(const uint16_t* dacs, size_t size, int chip) = 0;
    // The counters of all chips, chip after chip. No buffer: -1005.
    virtual int readMatrix(uint32_t* matrix, size_t size) = 0;
    // Not supported: -1026.
    virtual int doSimpleTestPulseAcquisition(unsigned count, double period, double charge1, double charge2) = 0;
    // The hardware's test-pulse limits; null pointers are skipped.
    virtual void testPulseLimits(uint32_t* maxPulseCount, double* maxCharge1, double* maxCharge2,
                                 double* maxPeriod) = 0;
    virtual bool isColorModeSupported() = 0;
    virtual bool isColorModeEnabled() = 0;
    virtual int setColorMode(bool enabled) = 0;
    virtual bool isChargeSummingEnabled() = 0;
    virtual int setChargeSumming(bool enabled) = 0;
    virtual bool isContinuousReadWriteEnabled() = 0;
    virtual int setContinuousReadWrite(bool enabled) = 0;
    // ZV_MPX3_CNTD_ depth, 0-3.
    virtual uint8_t counterDepth() = 0;
    virtual int setCounterDepth(uint8_t depth) = 0;
    // ZV_MPX3_CNT_ counter select, 0-2.
    virtual uint8_t selectedCounter() = 0;
    virtual int setSelectCounter(uint8_t counter) = 0;
    // 0-14.
    virtual uint8_t columnBlock() = 0;
    virtual int setColumnBlock(uint8_t columnBlock) = 0;
    // 0-8.
    virtual uint8_t rowBlock() = 0;
    virtual int setRowBlock(uint8_t rowBlock) = 0;
    // ZV_MPX3_GAIN_ mode, 0-3.
    virtual uint8_t gain() = 0;
    virtual int setGain(uint8_t gain) = 0;
    virtual bool isEqualizeEnabled() = 0;
    virtual int setEqualize(bool enabled) = 0;
    virtual bool isDiscCsmSpmEnabled() = 0;
    virtual int setDiscCsmSpm(bool enabled) = 0;
    // The selected mode (0-5) or, when the configuration no longer matches it, mode + 10.
    virtual int operationMode() = 0;
    // 0-5, or ZV_MPX3_OPM_CUSTOM for mode 0; moves to the mode's configuration slot.
    virtual int setOperationMode(int opMode) = 0;
    // The DAC set / pixel configuration of a mode's slot (opMode 0-5). Views stay the
    // device's; the set* operations copy into the slot without writing to the chips.
    virtual IMpxDacs* dacsMode(int opMode) = 0;
    virtual int setDacsMode(int opMode, const IMpxDacs* dacs) = 0;
    virtual IMpxDacs* createCopyOfDacsMode(int opMode) = 0;
    virtual IMpxPixCfg* pixCfgMode(int opMode) = 0;
    virtual IMpxPixCfg* createCopyOfPixCfgMode(int opMode) = 0;
    virtual int setPixCfgMode(int opMode, const IMpxPixCfg* pixCfg) = 0;
    // The readout's firmware-reversion state and its confirmation, as the hardware answers.
    virtual bool isFWReverted() = 0;
    virtual int confirmFWReversion(bool revert) = 0;

    // The names of the threshold-calibration coefficients in the device's order; compiled
    // into the caller like chipIDs.
    std::vector<std::string> thresholdCalibCoeffNames()
    {
        StrList names;
        thresholdCalibCoeffNamesList(&names);
        return names.vect();
    }

protected:
    ~IDevMpx3() = default;
};

} // namespace zv
