// The core device of Medipix3 detectors: the pixel-device engine over a Medipix3 hardware
// device, with the chip configuration record it keeps and sends, six operation modes over
// four configuration slots (each with its own DAC set and pixel configuration, all owned by
// the device), thresholds, raw DAC, matrix and pixel-configuration writes, and its part of
// the device configuration (devmpx3.cpp); the acquisition checks, threshold sub-frames,
// integral frames of two counters, metadata, test pulses and the digital test
// (devmpx3_acq.cpp).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "dacs/dacsowner.h"
#include "devices/devfamily.h"
#include "devices/devmpx.h"
#include "pixcfg/pixcfgowner.h"
#include "zv/IDevMpx3.h"
#include "zv/IHwDevMpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"

namespace zv {

class Mpx3Dacs;
class Mpx3PixCfg;

// Configuration slots and the slot of each operation mode 0-5.
inline constexpr int MPX3_SLOT_COUNT = 4;
inline constexpr int MPX3_OPMODE_COUNT = 6;
inline constexpr int OPMODE_TOCFG[MPX3_OPMODE_COUNT] = {0, 0, 1, 2, 2, 3};
// Section prefixes of the slots in a settings store.
inline constexpr const char* OPMODECFG_PREFIXES[MPX3_SLOT_COUNT] = {"SPM_", "CSM_", "SPMCLR_", "CSMCLR_"};

// The record as the chips receive it: byte 10 means the opposite unless equalizing.
_mpx3Config mpx3ConfigForChips(const _mpx3Config& config);
// The reported operation mode of a configuration when mode selectedMode was selected: the
// mode, or mode + 10 when the configuration no longer matches it.
int mpx3ReportedOpMode(const _mpx3Config& config, int selectedMode);

// Splits an acquired frame into its threshold sub-frames as the configuration asks: with
// both counters "THL0" (low 16 bits) and "THL1" (high 16 bits); in colour mode four or eight
// half-size sub-frames from the 2 x 2 pixel blocks. The 32-bit form (32-bit frame, signed
// 16-bit sub-frames) serves read frames, the 64-bit form (64-bit frame, 32-bit sub-frames)
// integral frames. Sub-frames of the right number are overwritten in place, so splitting
// the same frame again allocates nothing. 0; -1005 for a frame of another pixel type or a
// colour frame whose sides are odd or below 2 (its sub-frames are left alone).
int mpx3SplitFrame32(IMpxFrame* frame, const _mpx3Config& config);
int mpx3SplitFrame64(IMpxFrame* frame, const _mpx3Config& config);

// Adds a 32-bit two-counter frame to a 64-bit integral: low 16 bits into the low 32, high 16
// bits into the high 32 bits of every pixel, each half saturating. count pixels.
void mpx3AddCounters(uint64_t* integral, const uint32_t* frame, uint64_t count);

class ZV_TYPE_VISIBLE DevMpx3 : public DevMpxFamily<IDevMpx3, Mpx3DacsOwner> {
public:
    // The hardware device belongs to its library, the data manager to the core.
    DevMpx3(IHwDevMpx3* hwDevice, DataMgr* dataMgr);
    ~DevMpx3() override;

    // ---- IDev / IDevMpx answers of their own
    int deviceType() override;
    uint32_t dataType() override;
    uint32_t chipType() override;
    IMpxDacs* dacs() override;
    IMpxDacs* createCopyOfDacs() override;
    int setDacs(const IMpxDacs* dacs) override;
    IMpxPixCfg* pixCfg() override;
    IMpxPixCfg* createCopyOfPixCfg() override;
    // Another configuration must be a Medipix3 one of the same size: -1005 otherwise.
    int setPixCfg(const IMpxPixCfg* cfg) override;
    int refreshDacs() override;
    int refreshPixelCfg() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int setPolarityPositive(int chip, bool positive) override;
    bool isTriggerMaster() override;
    int loadConfigFromSettings(ISettings* settings) override;
    int saveConfigToSettings(ISettings* settings) override;
    int saveConfigToFile(const char* path) override;
    bool hasDefaultConfig() override;
    int initDevice() override;
    int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific) override;
    int doDigitalTest(unsigned* goodPixels, unsigned* badPixels, IMpxFrame** badPixelFrame) override;
    uint32_t acqFrameCount() override;
    IMpxFrame* acqFrameRefInc(uint32_t index) override;
    IMpxFrame* lastAcqFrameRefInc() override;

    // ---- IDevMpx3
    double threshold(int chip, int thlIndex, unsigned flags) override;
    int setThreshold(int chip, int thlIndex, double threshold, unsigned flags) override;
    int thresholdRange(int chip, int thlIndex, unsigned flags, double* minThlPhysical, double* minThlNoise,
                       double* maxThl) override;
    int setMinThresholdNoise(int chip, int thlIndex, double thresholdKev) override;
    bool isThresholdCalibrated(int chip, int thlIndex) override;
    int setThresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                                size_t size) override;
    int thresholdCalibCoeffs(int chip, int thlIndex, int gainMode, int bitDepth, double* calibParams,
                             size_t size) override;
    int thresholdCalibCoeffNamesList(IStrList* list) override;
    int setDacsRaw(const uint16_t* dacs, size_t size, int chip) override;
    int readMatrix(uint32_t* matrix, size_t size) override;
    int doSimpleTestPulseAcquisition(unsigned count, double period, double charge1, double charge2) override;
    void testPulseLimits(uint32_t* maxPulseCount, double* maxCharge1, double* maxCharge2,
                         double* maxPeriod) override;
    bool isColorModeSupported() override;
    bool isColorModeEnabled() override { return config.colorMode != 0; }
    int setColorMode(bool enabled) override;
    bool isChargeSummingEnabled() override { return config.chargeSumming != 0; }
    int setChargeSumming(bool enabled) override;
    bool isContinuousReadWriteEnabled() override { return config.continuousReadWrite != 0; }
    int setContinuousReadWrite(bool enabled) override;
    uint8_t counterDepth() override { return config.depth; }
    int setCounterDepth(uint8_t depth) override;
    uint8_t selectedCounter() override { return config.counter; }
    int setSelectCounter(uint8_t counter) override;
    uint8_t columnBlock() override { return config.columnBlock; }
    int setColumnBlock(uint8_t columnBlock) override;
    uint8_t rowBlock() override { return config.rowBlock; }
    int setRowBlock(uint8_t rowBlock) override;
    uint8_t gain() override { return config.gain; }
    int setGain(uint8_t gain) override;
    bool isEqualizeEnabled() override { return config.equalize != 0; }
    int setEqualize(bool enabled) override;
    bool isDiscCsmSpmEnabled() override { return config.discCsmSpm != 0; }
    int setDiscCsmSpm(bool enabled) override;
    int operationMode() override { return opModeFromStg(); }
    int setOperationMode(int opMode) override;
    IMpxDacs* dacsMode(int opMode) override;
    int setDacsMode(int opMode, const IMpxDacs* dacs) override;
    IMpxDacs* createCopyOfDacsMode(int opMode) override;
    IMpxPixCfg* pixCfgMode(int opMode) override;
    IMpxPixCfg* createCopyOfPixCfgMode(int opMode) override;
    // Refuses null and configurations of another kind or size (-1005).
    int setPixCfgMode(int opMode, const IMpxPixCfg* pixCfg) override;
    bool isFWReverted() override;
    int confirmFWReversion(bool revert) override;

    // ---- The device's own operations
    // Sets an external DAC of a chip (-1 all) through the hardware; a DAC or chip the device
    // does not have -1005, a hardware refusal logged as -1030 and answered with its own code.
    int setExtDac(int index, int chip, double value) override;
    // Called by a DAC set's setToDevice: only the current slot's set reaches the chips.
    int setDacsFromMpx3Dacs(Mpx3Dacs* dacs, const uint16_t* values, size_t count, int chip) override;
    virtual int createPixCfgAndDacs();
    virtual void destroyPixCfgAndDacs();
    // Optimises the test-pulse references to the charges, then pulses the selected columns.
    virtual int sendTestPulses(const _Mpx3TpParams* params);
    virtual int setPixCfgToDevice();
    // Hands the words to the hardware with bits 3-12 inverted (on a copy).
    virtual int setPixelCfg(const uint8_t* data, size_t size);
    // Binary search from start for the DAC value whose analog reading is nearest target; the
    // DAC is left at the closest value seen and target receives its reading.
    virtual int findOptimalDAC(unsigned dacIndex, int chip, uint16_t start, double& target);
    virtual int optimizeTpDacs(double charge1, double charge2);
    // 32 bytes: a column is enabled when any pixel of it has its test bit on. Columns past
    // the register's 256 fold onto column x mod 256 (every chip gets the same register).
    virtual void fillCtprFromPixCfg(uint8_t* ctpr);
    // Sets the chip configuration of a mode and sends it; the hardware's result.
    virtual int setStgFromOpMode(int opMode);
    virtual int opModeFromStg();
    // Hands a configuration to the hardware (byte 10 as the chips read it); its result.
    int setMpx3Config(_mpx3Config cfg);

    // ---- Engine hooks
    int loadConfigFromInDevParams() override { return 0; }
    int setSpacingPixCfg(uint32_t spacing, uint32_t index) override;
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool flag) override;
    int chipLayoutChanged() override;
    void fillInterpolationBadPixelsFromPixCfg() override;
    int analogDac(uint32_t dacIndex, uint32_t chip, double* value, bool flag) override;
    int doTpAcquisition(const void* tpParams) override;
    int supressMasked(IMpxFrame* frame) override;
    int adjustReadFrame(IMpxFrame* frame) override;
    IMpxFrame* createIntegralFrame(IMpxFrame* frame) override;
    int addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame) override;
    int addMpxMetaDataToIData(IData* data, double time) override;
    void dropToShell() override;

    // The record as stored (byte 10 as the client set it).
    const _mpx3Config& mpx3Config() const { return config; }
    int selectedOperationMode() const { return selectedOpMode; }
    Mpx3Dacs* currentMpx3Dacs() const { return currentDacs; }

protected:
    // The shared form of the ten configuration setters.
    int setConfigField(uint8_t& field, uint32_t value, uint32_t maxValue, const char* rangeMessage,
                       const char* failMessage, bool thresholdsFollow);
    // Sends config; 0 or the hardware's code.
    int sendConfig() { return setMpx3Config(config); }
    // Reports a changed operation mode: event, thresholds of the new calibration, "DacsChanged".
    void checkReportedOpMode();
    // 0 for a DAC index and chip (-1 all) of this device, else the logged -1005.
    int checkExtDac(int index, int chip);
    // The slot of a mode 0-5, or the logged -1005 (-1026 before the slots exist).
    int slotOfMode(int opMode);
    // Copies a Medipix3 configuration of the slot's size into the slot; -1005 otherwise.
    int copyIntoPixCfg(Mpx3PixCfg* target, const IMpxPixCfg* source);
    // Steps of a test-pulse series: spacing pattern, erase, pulses, the frame read.
    int tpShot(const _Mpx3TpParams* params);
    // The acquired frame of a data object (attached and split), under dataLock.
    IMpxFrame* clientFrame(IData* data, uint32_t index);

    HwLink<IHwDevMpx3> hwMpx3;
    std::vector<Mpx3PixCfg*> pixCfgs;
    std::vector<Mpx3Dacs*> dacSets;
    _devMpx3Info mpx3Info{};
    // The selected slot: switched under the device guard, read unguarded (thresholds, DACs).
    std::atomic<Mpx3PixCfg*> currentPixCfg{nullptr};
    std::atomic<Mpx3Dacs*> currentDacs{nullptr};
    _mpx3Config config{ZV_MPX3_CNTD_12B, 0, 0, ZV_MPX3_CNT_LOW, ZV_MPX3_GAIN_SUPERLOW, 0, 0, 0, 1, 0, 0};
    uint32_t pixCfgChangedEvent = 0;
    uint32_t opModeChangedEvent = 0;
    // Set under the device guard, read by a running acquisition on the library's thread.
    std::atomic<int32_t> selectedOpMode{0};
    int32_t reportedOpMode = 0;
    int32_t extDacCode = -1;
    int32_t extDacChip = -1;
    double extDacValue = 0.0;
};

} // namespace zv
