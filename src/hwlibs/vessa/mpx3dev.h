// The Daskor board with one Medipix3RX chip over USB 3: an FPGA board whose firmware the device
// loads itself, driven through the board's command manager. It implements the Medipix3 hardware
// device of the core over AMpx3Dev: initialisation with the chip ID, DACs and the sense DAC,
// the chip configuration (OMR), test pulses, counter reads in 1, 6, 12 and 24 bits with column
// and row selections, counter loads and the pixel configuration, bias and ADCs over the SPI
// peripheral, and frame acquisitions timed by the board's shutter timer.
//
// Results: 0; 1 with "Device not connected" / "... or no chip" (or another message in
// lastError); -1005 for arrays that do not fit or values out of range; the board's negative
// codes. Threads: the core's threads and the device's acquisition thread, which only opens the
// shutter and raises events; closing or destroying the device stops it and waits (bounded).
#pragma once

#include "ampx3dev.h"
#include "hweventdispatcher.h"
#include "ibbiasparams.h"
#include "ibflash.h"
#include "mpx3cmdmgr.h"
#include "threadwait.h"

#include <atomic>
#include <memory>
#include <string>

class FPDev;

#ifndef ZV_DEVINFO_TYPE_VESSA_DASKOR
#define ZV_DEVINFO_TYPE_VESSA_DASKOR 16
#endif

namespace HwVessa {

class Mpx3Dev : public AMpx3Dev {
public:
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";
    static constexpr int kThreadJoinMs = 10000;
    static constexpr size_t kPixelCfgBytes = 131072;
    static constexpr uint32_t kMaxTestPulses = 32767;
    static constexpr uint32_t kMaxHalfPeriod = 65535;

    Mpx3Dev(const char* boardSerial, const char* deviceName, const char* logDir, const char* settingsPath,
            zv::IZarvo* core);
    ~Mpx3Dev() override;

    int initDevice() override;
    int closeDevice() override;
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IObject* privateInterface() override { return nullptr; }
    void destroy() override { delete this; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    // values: at least 27 (-1005 otherwise); the chip index is not used.
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    // The configuration's selected counter; values: at least 65,536 (-1005 otherwise).
    int readMatrix(uint32_t* values, size_t count, bool convert) override;
    int readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert) override;
    int writeMatrix(uint32_t* values, size_t count, bool convert) override;
    // bytes: at least 131,072 (-1005 otherwise).
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    // count up to 32,767 and a half period up to 65,535 ticks (-1005 otherwise); ctpr: 32 bytes.
    int sendTestPulses(uint32_t count, double period, const uint8_t* ctpr) override;
    // dacIndex 0-26 (-1005 otherwise).
    int senseDac(uint32_t chip, uint32_t dacIndex) override;
    int setExtDac(uint32_t, uint32_t, double) override { return 0; }
    int setConfig(zv::_mpx3Config config) override;
    void acqFunc() override;
    int loadSettings(const char* path) override;
    virtual int getADC(uint8_t channel, uint16_t* value);

    int resetPower();
    int readChipInfo();
    std::string getDevSerNum() const;

    // For the library and tests.
    Mpx3CmdMgr* commandManager() { return cmdMgr; }
    bool threadActive() const { return acqThread.threadAlive(); }
    bool acquisitionRunning() const { return acqRunning; }
    const std::string& firmwareFile() const { return firmwareFilePath; }
    const zv::_mpx3Config& configuration() const { return config; }

private:
    int readFlashParameters();
    void createParameters();
    void logFunction(const char* name);
    // "Device not connected" (or "... or no chip") with code 1 when the board cannot be used.
    bool ready(bool needChip, int* rc);
    // -1005 (logged) in *rc for a matrix of fewer than 65,536 values.
    bool matrixFits(const uint32_t* values, size_t count, int* rc);
    void stopAcqThread();
    void releaseBoard();
    static int debugLogChanged(zv::IParam* param, bool read, long user);

    HwMultiEventDispatcher queuedDispatcher;
    FPDev* board = nullptr;
    Mpx3CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<IBFlashVessa<Mpx3CmdMgr>> flash;
    IBBiasParams biasParams;
    std::string firmwareFilePath = "vessampx3.rbf";
    std::string firmwareVersion;
    std::string boardSerial;
    std::string settingsPath;
    double cachedVoltage = 0.0;
    double cachedCurrent = 0.0;
    std::atomic<bool> acqRunning{false};
    std::atomic<bool> abortFlag{false};
    AcqRunState acqThread;
    uint32_t acqCount = 0;
    double acqTime = 0.0;
};

} // namespace HwVessa
