// The core device of Medipix2-family detectors: Timepix or Medipix2 MXR chips over a hardware
// device of type 1. It adds to the pixel-device base its pixel configuration and DAC set (it
// owns both and is their owner interface), raw DAC, matrix and configuration writes, the
// external DAC, the Timepix clock, the masking of read frames, test pulses, the digital test
// and the energy calibration of ToT frames (devmpx2_tp.cpp, devmpx2_calib.cpp).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "dacs/dacsowner.h"
#include "dacs/mpx2dacs.h"
#include "devices/devfamily.h"
#include "devices/devmpx.h"
#include "pixcfg/pixcfgowner.h"
#include "zv/IDevMpx2.h"
#include "zv/IHwDevMpx2.h"

namespace zv {

// The model calibration of a device: the measured response (one value per pixel, chip after
// chip) and the per-pixel coefficients derived from it.
struct ModelCalibData {
    double thlo = 0.0;
    double thhi = 0.0;
    double elo = 0.0;
    double ehi = 0.0;
    double bend = 0.0;
    double relax = 0.0;
    int64_t iters = 0;
    std::vector<double> ltle;
    std::vector<double> lthe;
    std::vector<double> htle;
    std::vector<double> hthe;
    std::vector<double> coefLogLog;
    std::vector<double> coefLogThr;
    std::vector<double> coefE;
    std::vector<double> coefConst;
};

// Modes of IHwDevMpx2::setMpx2Dacs.
inline constexpr int MPX2_DACMODE_PLAIN = 0;
inline constexpr int MPX2_DACMODE_SENSE = 1;  // the selected DAC to the analog readout
inline constexpr int MPX2_DACMODE_EXTDAC = 2; // the selected DAC replaced by the external DAC

// Pixels of one Medipix2-family chip.
inline constexpr uint32_t MPX2_CHIP_PIXELS = 65536;

class ZV_TYPE_VISIBLE DevMpx2 : public DevMpxFamily<IDevMpx2, Mpx2DacsOwner> {
public:
    DevMpx2(IHwDevMpx2* hwDev, DataMgr* dataMgr);
    ~DevMpx2() override;

    // Reported by the hardware device, as every family does.
    int deviceType() override
    {
        return hwMpx2.with([](IHwDevMpx2* hw) { return hw->deviceType(); }, int(ZV_DEVTYPE_MPX2));
    }

    // ---- Device operations
    int initDevice() override;
    int loadConfigFromSettings(ISettings* settings) override;
    int saveConfigToSettings(ISettings* settings) override;
    bool hasDefaultConfig() override;
    int defaultConfigFileNameString(IString* path) override { return DevMpx::defaultConfigFileNameString(path); }

    // ---- Pixel-device operations the family answers
    int resetMedipix() override;
    int eraseMatrix() override;
    int doDigitalTest(unsigned* good, unsigned* bad, IMpxFrame** frame) override;
    uint32_t acqFrameCount() override;
    IMpxFrame* lastAcqFrameRefInc() override;
    IMpxFrame* acqFrameRefInc(uint32_t index) override;
    IMpxDacs* dacs() override;
    IMpxDacs* createCopyOfDacs() override;
    // Only a Medipix2-family set of this device's chip kind and chip count is taken.
    int setDacs(const IMpxDacs* dacs) override;
    IMpxPixCfg* pixCfg() override;
    IMpxPixCfg* createCopyOfPixCfg() override;
    // Another configuration must be of this device's kind and size: -1005 otherwise.
    int setPixCfg(const IMpxPixCfg* cfg) override;
    uint32_t dataType() override;
    uint32_t chipType() override;
    int refreshDacs() override;
    int refreshPixelCfg() override;

    // ---- IDevMpx2 operations
    double threshold(int chip, uint32_t flags) override;
    int setThreshold(int chip, double threshold, uint32_t flags) override;
    int thresholdRange(int chip, uint32_t flags, double* minThlPhysical, double* minThlNoise, double* maxThl) override;
    int setMinThresholdNoise(int chip, double thresholdKev) override;
    bool isThresholdCalibrated(int chip) override;
    int setThresholdCalibCoeffs(int chip, double a, double b, double w, double t, uint16_t ikrum) override;
    int thresholdCalibCoeffs(int chip, double* a, double* b, double* w, double* t, uint16_t* ikrum) override;
    int setDacsRaw(const uint16_t* dacs, size_t size, int chip) override;
    int readMatrix(uint16_t* matrix, size_t size, bool convertPseudo) override;
    int writeMatrix(const uint16_t* matrix, size_t size, bool flag) override;
    int sendTestPulses(uint32_t count, double period, double pulseHeight) override;
    void testPulseLimits(uint32_t* maxPulseCount, double* maxHeight, double* maxPeriod) override;
    int doSimpleTestPulseAcquisition(uint32_t count, uint32_t spacing, uint32_t tpCount, double period,
                                     double pulseHeight, uint32_t fileFlags, const char* filePath) override;
    int setTimepixClock(double clock) override;
    double timepixClock() override;
    bool isTimepix() override;
    bool isUsingCalibration() override;
    int useCalibration(bool use) override;
    bool hasCalibration() override;
    int setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c, const double* t) override;
    int calibrationDataAbct(int chip, double* a, double* b, double* c, double* t) override;
    int calibrateFrame(IMpxFrame* frame) override;
    double afterSetDacDelay() override;
    // 0 to Mpx2Dacs::MAX_AFTER_SET_DAC_DELAY seconds, else -1005 naming the value.
    int setAfterSetDacDelay(double delay) override;
    // Both first end the pause of a DAC write under way, which holds the device's lock.
    int abortOperation() override;
    int closeDevice() override;
    // Routes the external DAC in place of DAC code from now on; a negative code ends it, a
    // code the chips do not have is refused (-1005) and nothing changes.
    int setExtDac(int code, int chip, double value) override;

    int calibrationType();
    int setCalibrationDataModel(CalibDataModel* model);
    int calibrationDataModel(CalibDataModel* model);
    int loadCalibDataFromSettings(ISettings* settings);
    int saveCalibDataToSettings(ISettings* settings);
    // One pulse burst of the current spacing step, with its test-pulse column mask.
    int sendTestPulses(const _Mpx2TpParams* params);
    int setPixelCfg(unsigned char* data, size_t size);
    int setPixCfgToDevice();
    void createPixCfgAndDacs();

    // The test-pulse columns of a spacing step: every spacing-th of 32 groups from the
    // step's offset (all for spacing 1).
    static uint32_t testPulseMask(uint32_t spacing, uint32_t subIndex);
    // Energy of a ToT value with one pixel's a, b, c, t; 0 where there is none.
    static double abctEnergy(double tot, double a, double b, double c, double t);
    // Derives the model coefficients from the measured values (bending removed first).
    void calculateModelBend();
    void calculateModelPlain();
    const ModelCalibData& modelCalibration() const { return modelCalib; }

    // ---- Hooks of the pixel-device base
    int doTpAcquisition(const void* params) override;
    int loadConfigFromInDevParams() override { return 0; }
    int addMpxMetaDataToIData(IData* data, double time) override;
    int setSpacingPixCfg(uint32_t spacing, uint32_t subIndex) override;
    int setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t subIndex, bool manualTpBits) override;
    int analogDac(unsigned dacIndex, unsigned chip, double* value, bool writeBack) override;
    int chipLayoutChanged() override;
    IMpxFrame* createIntegralFrame(IMpxFrame* frame) override;
    int adjustReadFrame(IMpxFrame* frame) override;
    int supressMasked(IMpxFrame* frame) override;
    void fillInterpolationBadPixelsFromPixCfg() override;
    void dropToShell() override;

private:
    // Under the acquired-data lock: the frame of an object that is not a plain frame, handed
    // to a client with this device set and calibrated when calibration is in use.
    IMpxFrame* clientFrame(IData* data, uint32_t index);
    bool calibrationInUse() const { return useCalibrationFlag && calibKind != ZV_DEVMPX2_CALIB_NONE; }
    // Frame pixel i to device pixel (no table: the same); the chip layout's own table, not a
    // copy, since every read frame is calibrated with it.
    struct PixelMap {
        const unsigned* table = nullptr;
        uint64_t size = 0;
    };
    PixelMap framePixelMap();
    int checkCalibChip(int chip);
    // -1005 for an external DAC code at or beyond the chip's DAC count (negative: off).
    int checkExtDacCode(int code);
    // The rounded average Timepix pixel mode (1: ToT); -1 for MXR chips.
    long averagePixelMode();

    HwLink<IHwDevMpx2> hwMpx2;
    // The chips' kind as last asked of the hardware, answered once it can no longer be asked.
    std::atomic<bool> lastTimepix{false};
    _devMpx2Info mpx2Info{};
    IMpxPixCfg* ownPixCfg = nullptr;
    Mpx2Dacs* ownDacs = nullptr;
    uint32_t pixCfgChangedEvent = 0;
    uint32_t tpxClockChangedEvent = 0;
    int32_t extDacCode = -1;
    int32_t extDacChip = -1;
    double extDacValue = 0.0;
    bool useCalibrationFlag = false;
    double tpxClock = 10.0;
    int32_t calibKind = ZV_DEVMPX2_CALIB_NONE;
    std::vector<double> calibA;
    std::vector<double> calibB;
    std::vector<double> calibC;
    std::vector<double> calibT;
    ModelCalibData modelCalib;
};

} // namespace zv
