// The core's Timepix3 device: the pixel-device engine over a Timepix3 hardware device, with
// its DAC set and pixel configuration, the chips' general configuration (operation mode, VCO,
// gray counter, polarity, test-pulse and data-driven switches) that it keeps and sends, the
// thresholds, and its part of the device configuration.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "dacs/dacsowner.h"
#include "databuff.h"
#include "devices/devfamily.h"
#include "devices/devmpx.h"
#include "pixcfg/pixcfgowner.h"
#include "zv/IDevTpx3.h"
#include "zv/IHwDevTpx3.h"

#ifndef ZV_EVENT_PIXCFG_CHANGED
#define ZV_EVENT_PIXCFG_CHANGED "PixCfgChanged"
#endif
#ifndef ZV_EVENT_ACQ_NEW_DATA
#define ZV_EVENT_ACQ_NEW_DATA "AcqNewData"
#endif
#ifndef ZV_EVENT_TPX3STG_CHANGED
#define ZV_EVENT_TPX3STG_CHANGED "Tpx3StgChanged"
#endif

namespace zv {

class Tpx3Dacs;
class Tpx3PixCfg;

// A data-driven acquisition without a time limit runs with this stand-by time (seconds).
inline constexpr double TPX3_DATADRIVEN_STANDBY_S = 1e10;

// The set and the configuration reach the device through their owner interfaces; every
// owner operation is the engine's member of the same name.
class ZV_TYPE_VISIBLE DevTpx3 : public DevMpxFamily<IDevTpx3, Tpx3DacsOwner> {
public:
    // The hardware device belongs to its library, the data manager to the core.
    DevTpx3(IHwDevTpx3* hwDevice, DataMgr* dataMgr);
    ~DevTpx3() override;

    // ---- IDev / IDevMpx answers of their own
    int deviceType() override;
    uint32_t dataType() override;
    uint32_t chipType() override;
    IMpxDacs* dacs() override;
    IMpxDacs* createCopyOfDacs() override;
    int setDacs(const IMpxDacs* dacs) override;
    int refreshDacs() override;
    IMpxPixCfg* pixCfg() override;
    IMpxPixCfg* createCopyOfPixCfg() override;
    // Refuses a configuration of another kind or size (-1005).
    int setPixCfg(const IMpxPixCfg* cfg) override;
    int refreshPixelCfg() override;
    int abortOperation() override;
    int doSimpleAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override;
    int doSimpleIntegralAcquisition(uint32_t count, double time, uint32_t fileType, const char* fileName) override;
    int doContinuousAcquisition(uint32_t count, double time, uint32_t acqMode) override;
    IMpxFrame* lastAcqFrameRefInc() override;
    IMpxFrame* acqFrameRefInc(uint32_t index) override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int setPolarityPositive(int chip, bool positive) override;
    bool hasDefaultConfig() override;
    int saveConfigToFile(const char* path) override;
    int loadConfigFromSettings(ISettings* settings) override;
    int saveConfigToSettings(ISettings* settings) override;
    int initDevice() override;

    // ---- IDevTpx3
    double threshold(int chip, unsigned flags) override;
    int setThreshold(int chip, double value, unsigned flags) override;
    int thresholdRange(int chip, unsigned flags, double* minRangePhysical, double* minRangeNoise,
                       double* maxRange) override;
    int setMinThresholdNoise(int chip, double value) override;
    bool isThresholdCalibrated(int chip) override;
    int setThresholdCalibCoeffs(int chip, double a, double b) override;
    int thresholdCalibCoeffs(int chip, double* a, double* b) override;
    int readMatrix(uint64_t* buffer, size_t count) override;
    int doSimpleTestPulseAcquisition(unsigned count, double period, uint8_t phase, bool digital,
                                     uint8_t* ctpr) override;
    double testPulseLimits(unsigned* a, double* b, uint8_t* c, unsigned* d) override;
    ITpx3Pixels* lastAcqPixelsRefInc() override;
    ITpx3Clusters* lastAcqClustersRefInc() override;
    uint8_t operationMode() override { return opMode; }
    int setOperationMode(uint8_t mode) override;
    uint8_t VCO() override { return vcoSetting; }
    int setVCO(uint8_t setting) override;
    uint8_t grayCounter() override { return grayCounterSetting; }
    int setGrayCounter(uint8_t setting) override;
    int setConvertToaTime(bool convert) override;
    bool isConvertToaTimeEnabled() override { return !hardwareReleased() && convertToaTime; }
    double temperature() override;
    bool isUsingCalibration() override { return useCalibrationFlag && hasCalibration(); }
    int useCalibration(bool use) override;
    bool hasCalibration() override;
    int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c,
                               const double* t) override;
    int timeWalkCorrCoeffs(int chip, double* c, double* d, double* e, double* f, double* max) override;
    int setTimeWalkCorrCoeffs(int chip, double c, double d, double e, double f, double max) override;
    int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) override;
    int calibrateFrame(IMpxFrame* frame) override;
    int calibratePixels(_Tpx3Pixel* pixels, size_t count, bool timeWalk) override;
    double getShutterStartTime() override;
    double getShutterEndTime() override;

    // ---- Device-level operations
    // One chip DAC (the chip's numbering); "DacsChanged" after a successful write with notify.
    int setDac(uint32_t chip, uint32_t chipDac, uint16_t value, bool notify) override;
    virtual int createPixCfgAndDacs();
    virtual int setPixCfgToDevice();
    virtual int setPixelCfg(const uint8_t* bytes, size_t size);
    virtual int enableTestPulses(bool enable);
    bool isConvertToaToTimeEnabled() { return convertToaTime; }
    bool isDataDrivenEnabled() { return generalConfig.dataDriven != 0; }
    virtual int setDataDrivenEnable(bool enable);

    // ---- Acquisitions (devtpx3_acq.cpp)
    // Refuses the data-driven mode in mode 2 (-1005), switches the data-driven mode as the
    // type asks, then the engine's acquisition.
    int doAcquisition(const _MpxAcqParams* params, const _MpxRepeatParams* repeat, const void* specific) override;
    // Adds the sub-frames of the current operation mode to a frame of 64-bit words; in mode 3
    // the words become their ToT. 0; -1005 for a frame of another type.
    virtual int createSubFrames(IMpxFrame* frame);
    // createSubFrames, where energiesAsDouble makes the ToT or iToT sub-frame of doubles (the
    // read path with calibration in use, whose calibration then works in place).
    int splitFrame(IMpxFrame* frame, bool energiesAsDouble);

    // ---- Test pulses and the digital test (devtpx3_tp.cpp)
    // The column register (32 bytes) of the columns where any pixel has its test bit on;
    // columns beyond 256 fold onto their chip column.
    virtual void fillCtprFromPixCfg(uint8_t* ctpr32);
    // Sets TpCoarse and TpFine of chip 0 so that the injected charge comes closest to the
    // electrons asked for. 0; -1018 when no estimate can be made or the charge is too high.
    virtual int findTpCoarseFineForElectrons(unsigned electrons);
    int doDigitalTest(unsigned* matchCount, unsigned* errorCount, IMpxFrame** errorFrame) override;

    // ---- Calibration (devtpx3_calib.cpp)
    virtual int loadCalibDataFromSettings(ISettings* settings);
    virtual int loadCalibDataFromInDevParams() { return 0; }
    // 0, or the first error of the store (a store that keeps no buffers refuses them).
    virtual int saveCalibDataToSettings(ISettings* settings);
    // Turns count ToT values (non-zero ones only; divided by totDivider, 0 counting as 1)
    // into energies with the matrices at pixelIndex[i] (at i without a table).
    template <typename T>
    static void calibrateFrameAbctImpl(T* values, const unsigned* pixelIndex, unsigned count, const double* a,
                                       const double* b, const double* c, const double* t, double totDivider);

    // ---- Engine hooks
    int loadConfigFromInDevParams() override { return 0; }
    int doNormalAcquisition() override;
    int doTpAcquisition(const void* specific) override;
    void onHwEventFunc(uint32_t event, long value) override;
    int adjustReadFrame(IMpxFrame* frame) override;
    IMpxFrame* createIntegralFrame(IMpxFrame* frame) override;
    int addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame) override;
    int setSpacingPixCfg(uint32_t spacing, uint32_t index) override;
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool manualTpBits) override;
    int analogDac(uint32_t dacIndex, uint32_t chip, double* value, bool restore) override;
    int chipLayoutChanged() override;
    int supressMasked(IMpxFrame*) override { return 0; }
    void fillInterpolationBadPixelsFromPixCfg() override;
    int addMpxMetaDataToIData(IData* data, double time) override;
    void dropToShell() override;

    // The record last handed to the hardware (or to be handed with the next send).
    const _tpx3GeneralConfig& tpx3GeneralConfig() const { return generalConfig; }
    Tpx3Dacs* tpx3Dacs() const { return dacSet; }

protected:
    // Hands generalConfig to the hardware; its result.
    int sendGeneralConfig();
    // The mode and what follows from it in the record (the chips' mode, the automatic gray
    // counter and VCO), without sending.
    void storeOperationMode(uint8_t mode);
    // Every chip's polarity bit; at most eight chips fit the record.
    uint8_t allChipsPolarityMask() const;
    // One test-pulse pass: the spacing step's pattern, the column register, the hardware's
    // test-pulse set-up and frames frames; waits for their end. 0 or the first failure.
    int runTestPulsePass(const _Tpx3TpParams& tp, uint32_t spacing, uint32_t step, uint32_t frames);
    // Whether every chip's threshold is calibrated (false without chips).
    bool allChipsThresholdCalibrated();
    // The time-walk shift of a hit of energy keV with chip 0's coefficients at threshold eth.
    double timeWalkShift(double energy, double eth) const;

    HwLink<IHwDevTpx3> hwTpx3;
    _devTpx3Info tpLimits{};
    Tpx3PixCfg* pixelConfig = nullptr;
    void releasePixCfg();
    Tpx3Dacs* dacSet = nullptr;
    uint32_t evPixCfgChanged = 0;
    uint32_t evAcqNewData = 0;
    uint32_t evTpx3StgChanged = 0;
    double lastNewDataTime = 0.0;
    int32_t tpChargeCache = -1;
    int32_t tpFineCache = 0;
    uint8_t vcoSetting = ZV_TPX3_VCO_AUTO;
    uint8_t grayCounterSetting = ZV_TPX3_GRAYCNT_AUTO;
    // Set from the GUI thread (a preview puts the mode back) while a run's thread reads it.
    std::atomic<uint8_t> opMode{ZV_TPX3_OPM_TOATOT};
    bool convertToaTime = true;
    bool useCalibrationFlag = false;
    std::vector<bool> chipCalibrated;
    _tpx3GeneralConfig generalConfig{};
    Buffer<double> calibA;
    Buffer<double> calibB;
    Buffer<double> calibC;
    Buffer<double> calibT;
    std::vector<double> twc;
    std::vector<double> twd;
    std::vector<double> twe;
    std::vector<double> twf;
    std::vector<double> twmax;
};

} // namespace zv
