// The Daskor board with one Timepix2 chip (variants T2X and T2W): the hardware side of one
// Timepix2 device of the core over its command manager (tpx2cmdmgr.h). It starts the board
// (firmware, power, reset, clocks, chip ID), configures the chip (OMR, DACs, clocks, probes,
// pixel configuration), reads and writes the four counters in every operation mode, pulses,
// burns the chip ID, runs acquisitions with hardware triggers on a thread of its own, sets and
// senses the bias and reads the board's ADC.
//
// Threads: the core's calls (one at a time) and the acquisition thread, which raises its
// events synchronously so that the core reads each frame on it before the next one starts.
#pragma once

#include "atpx2dev.h"
#include "ibbiasparams.h"
#include "threadwait.h"
#include "tpx2cmdmgr.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class FPDev;
class IBFlashCore;

namespace HwVessa {

class Tpx2Dev : public ATpx2Dev {
public:
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";
    // A running bit that stays set this long past the frame time (no hardware trigger
    // asked for) ends the acquisition as failed.
    static constexpr double kRunningMarginSec = 2.0;

    Tpx2Dev(const char* boardSerial, const char* name, const char* logDir, const char* settingsPath,
            zv::IZarvo* core, uint32_t daskorVersion);
    ~Tpx2Dev() override;

    int initDevice() override;
    int closeDevice() override;
    zv::IObject* privateInterface() override { return nullptr; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t frameCount, double frameTime) override;
    int stopAcquisition() override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int setPolarity(int chip, bool positive) override;
    int setDac(uint32_t chip, uint32_t dacIndex, uint16_t value) override;
    int senseDac(uint32_t chip, uint32_t channel) override;
    int readMatrix(uint32_t* values, size_t count, bool derandomize) override;
    int writeMatrix(uint32_t* values, size_t count) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int readPixelCfg(uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t count, double period, bool digital) override;
    int setTotClock(double* clock) override;
    int setToaDivider(uint32_t code) override;
    int setConfig(zv::_tpx2Config config) override;
    int setDigProbeSel(uint8_t sel0, uint8_t sel1) override;
    int setColHitThl(int value) override;
    int setMaskZCS(const uint8_t* bytes) override;
    int setPreampOutSel(const uint8_t* bytes) override;
    int burnChipID(const char* chipId) override;
    void acqFunc() override;
    int loadSettings(const char* path) override;

    // One conversion of the board's ADC channel 0-15 (-1005 outside); a failed exchange is
    // returned and leaves the value untouched.
    virtual int getADC(uint8_t channel, uint16_t* value);

    int readMatrixFast(uint32_t* values, size_t count, bool derandomize, bool start);
    int readADCs();
    int resetPower();
    int recoverDevice();
    int readChipInfo();
    std::string getDevSerNum() const;
    void setupTriggerSettings();

    // For tests and the library.
    Tpx2CmdMgr* cmdMgr() { return mCmdMgr; }
    uint32_t triggerSettings() const { return mTriggerSettings; }
    double totClock() const { return mTotClock; }
    int readoutSpeed() const { return mReadoutSpeed; }
    const std::string& firmwareFile() const { return mFirmwareFile; }
    const double* adcValues() const { return mAdcValues; }
    IBBiasParams& biasParams() { return mBiasParams; }
    bool acquisitionRunning() const { return mAcqRunning; }

    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    int onWriteParam(zv::IParam* param);
    int onReadParam(zv::IParam*) { return 0; }

private:
    void logFunction(const char* title);
    void createParameters();
    void readFlashParameters();
    // Opens the board with the firmware file; on failure logs why and leaves no board.
    int openBoard();
    int exchangeAdc(uint32_t command, uint32_t* received);
    // The Timepix2 chip is there and answers; else the error (1).
    bool ready() const { return connected && !noChip && mBoard && mCmdMgr; }

    FPDev* mBoard = nullptr;
    Tpx2CmdMgr* mCmdMgr = nullptr;
    IBBiasParams mBiasParams;
    std::string mFirmwareFile = "vessatpx2.rbf";
    std::string mFirmwareVersion;
    std::string mBoardSerial;
    Buffer<uint16_t> mCounters[4];
    double mBiasVoltage = 0;
    double mBiasCurrent = 0;
    std::atomic<bool> mAcqRunning{false};
    std::atomic<bool> mAbort{false};
    AcqRunState mAcqThread;
    uint32_t mFrameCount = 0;
    double mFrameTime = 0;
    double mTotClock = 40.0;
    uint32_t mToaDivider = 0;
    int mReadoutSpeed = 0;
    bool mClockout = true;
    bool mShowMessage = true;
    uint32_t mDaskorVersion = 0;
    uint32_t mTriggerSettings = 0;
    std::unique_ptr<IBFlashCore> mFlash;
    double mAdcValues[16] = {};
    bool mAdcScanned = false;
    std::chrono::steady_clock::time_point mLastAdcScan;
};

} // namespace HwVessa
