// The core's Timepix2 device: the pixel-device engine over a Timepix2 hardware device, with
// its DAC set (the threshold split into coarse and fine, energy calibration per adaptive-gain
// state) and pixel configuration, the chip configuration word (operation mode, analog and
// shutter options), the ToT clock and ToA divider, the further chip settings, and its part of
// the device configuration (devtpx2.cpp); the split of read frames into their quantities,
// integral frames, per-pixel energy calibration, test pulses with the test-pulse DAC search
// and the digital test (devtpx2_acq.cpp).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "dacs/dacsowner.h"
#include "databuff.h"
#include "devices/devfamily.h"
#include "devices/devmpx.h"
#include "pixcfg/pixcfgowner.h"
#include "zv/IDevTpx2.h"
#include "zv/IHwDevTpx2.h"

namespace zv {

class Tpx2Dacs;
class Tpx2PixCfg;

// Pixels of one Timepix2 chip; the calibration matrices hold this many values per chip.
inline constexpr uint32_t TPX2_CHIP_PIXELS = 65536;

// The set and the configuration reach the device through their owner interfaces; every
// owner operation is the engine's member of the same name.
class ZV_TYPE_VISIBLE DevTpx2 : public DevMpxFamily<IDevTpx2, Tpx2DacsOwner> {
public:
    // The hardware device belongs to its library, the data manager to the core.
    DevTpx2(IHwDevTpx2* hwDevice, DataMgr* dataMgr);
    ~DevTpx2() override;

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
    // Another configuration must be a Timepix2 one of the same size (-1005 otherwise).
    int setPixCfg(const IMpxPixCfg* cfg) override;
    int refreshPixelCfg() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int setPolarityPositive(int chip, bool positive) override;
    bool hasDefaultConfig() override;
    int doDigitalTest(unsigned* okCount, unsigned* failedCount, IMpxFrame** frame) override;
    uint32_t acqFrameCount() override;
    IMpxFrame* acqFrameRefInc(uint32_t index) override;
    IMpxFrame* lastAcqFrameRefInc() override;
    int loadConfigFromSettings(ISettings* settings) override;
    int saveConfigToSettings(ISettings* settings) override;
    int initDevice() override;

    // ---- IDevTpx2
    double threshold(int chip, uint32_t flags) override;
    int setThreshold(int chip, double threshold, uint32_t flags) override;
    int thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise,
                       double* maxThl) override;
    int setMinThresholdNoise(int chip, double thresholdKev) override;
    bool isThresholdCalibrated(int chip) override;
    int setThresholdCalibCoeffs(int chip, bool adaptiveGain, double a, double b, double c, double t) override;
    int thresholdCalibCoeffs(int chip, bool adaptiveGain, double* a, double* b, double* c, double* t) override;
    int readMatrix(uint32_t* matrix, size_t size, bool convertPseudo) override;
    int sendTestPulses(uint32_t count, double period, double pulseHeight, bool digital) override;
    int testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod) override;
    int doSimpleTestPulseAcquisition(uint32_t acqCount, uint32_t spacing, uint32_t tpCount, double period,
                                     double pulseHeight, bool digital, uint32_t fileFlags,
                                     const char* fileName) override;
    int setTotClock(double clock) override;
    int setToaDivider(uint32_t divider) override;
    int operationMode() override { return opMode; }
    int setOperationMode(int mode) override;
    int setAdaptiveGain(bool on) override;
    bool isAdaptiveGainOn() override { return !hardwareReleased() && config.adaptiveGain != 0; }
    int setAnalogMasking(bool on) override;
    bool isAnalogMasking() override { return !hardwareReleased() && config.analogMasking != 0; }
    double totClock() override { return totClockMHz; }
    double toaClock() override;
    uint32_t toaDivider() override { return toaDiv; }
    bool isUsingCalibration() override { return usingCalibration; }
    int useCalibration(bool use) override;
    bool hasCalibration() override;
    int calibrateFrame(IMpxFrame* frame) override;
    int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c,
                               const double* t) override;
    int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) override;
    int tpx2AdvStg(Tpx2AdvStg* stg) override;
    int setTpx2AdvStg(Tpx2AdvStg* stg) override;
    int burnChipID(const char* chipID) override;

    // ---- Device-level operations
    // One chip DAC (index of the set); "DacsChanged" after a successful write with fireEvent.
    // The DAC set's raw write.
    int setDac(uint32_t chip, uint32_t dac, uint16_t value, bool fireEvent) override;
    virtual int createPixCfgAndDacs();
    // TpCoarse to 0, TpFine searched for p's height, then the pulses; no lock of its own.
    virtual int sendTestPulses(const _Tpx2TpParams* params);
    virtual int setPixelCfg(const uint8_t* data, size_t size);
    virtual int setPixCfgToDevice();
    // Adds the sub-frames of the current operation mode to a frame of pixel words.
    virtual int createSubFrames(IMpxFrame* frame);
    // Searches the DAC value (written to the chip) whose analog reading comes nearest to
    // *target, halving the step from range; *target receives the reading of the value left
    // set. Stops without error where a step would pass the DAC's top.
    int findOptimalDAC(uint32_t dac, uint32_t chip, uint32_t range, double* target);
    // TpCoarse to 0 and TpFine searched for the height: the first two steps of the pulses.
    int optimizeTpDac(double height);

    // ---- Engine hooks
    void deleteAcqData() override;
    int doTpAcquisition(const void* specific) override;
    int loadConfigFromInDevParams() override { return 0; }
    int addMpxMetaDataToIData(IData* data, double time) override;
    int setSpacingPixCfg(uint32_t spacing, uint32_t index) override;
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool manualTpBits) override;
    int analogDac(uint32_t channel, uint32_t chip, double* value, bool restore) override;
    int chipLayoutChanged() override;
    int addToIntegralFrame(IMpxFrame* integral, IMpxFrame* frame) override;
    IMpxFrame* createIntegralFrame(IMpxFrame* frame) override;
    int adjustReadFrame(IMpxFrame* frame) override;
    int supressMasked(IMpxFrame*) override { return 0; }
    void fillInterpolationBadPixelsFromPixCfg() override;
    void dropToShell() override;

    // The chip configuration last handed to the hardware (or to be handed with the next write).
    const _tpx2Config& tpx2Config() const { return config; }
    Tpx2Dacs* tpx2Dacs() const { return dacSet; }
    double referenceClock() const { return referenceClockMHz; }

    // The divider code the hardware takes: 31 for 0, 30 for 1, divider - 2 from 2 on.
    static uint32_t toaDividerCode(uint32_t divider);

private:
    int sendConfig()
    {
        HwScope use(*this);
        if (!use)
            return logRemovedError();
        return hwTpx2->setConfig(config);
    }
    void releasePixCfg();
    // The calibration matrices as part of a device configuration: one section per chip ID.
    int loadCalibFromSettings(ISettings* settings);
    int saveCalibToSettings(ISettings* settings);
    int checkCalibChip(int chip);
    // Under the acquired-data lock: the frame view of an object that is not a plain frame,
    // attached to this device and calibrated when calibration is in use.
    IMpxFrame* clientFrame(IData* data, uint32_t index);
    bool calibrationReady() const;
    void clearCalibration();

    HwLink<IHwDevTpx2> hwTpx2;
    _devTpx2Info tpx2Info{};
    Tpx2PixCfg* pixelConfig = nullptr;
    Tpx2Dacs* dacSet = nullptr;
    uint32_t pixCfgChangedEvent = 0;
    uint32_t clocksChangedEvent = 0;
    uint32_t stgChangedEvent = 0;
    _tpx2Config config{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0};
    // Set from the GUI thread while a run's thread reads it.
    std::atomic<uint8_t> opMode{0};
    bool usingCalibration = false;
    double totClockMHz = 50.0;
    double referenceClockMHz = 50.0;
    uint32_t toaDiv = 1;
    uint8_t digProbeSel0 = 0;
    uint8_t digProbeSel1 = 0;
    uint8_t preampOutSel[32] = {};
    Buffer<double> calibA;
    Buffer<double> calibB;
    Buffer<double> calibC;
    Buffer<double> calibT;
};

} // namespace zv
