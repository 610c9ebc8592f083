// The device of a network-attached Medipix3 readout board carrying a Brennor detector: one
// to five readout channels of one or two chips each, reached through the command manager
// (commands and data over TCP), with the board CPU, the calibration flash and the bias
// module of its generation. This file: construction, the settings file "marlo.ini", the
// initialisation, the parameter table, chip identification, status and closing.
//
// Hardware type 20 configures the FPGA from its firmware file over the board's control port
// at initialisation, has a "Temperature" parameter and writable CPU values; type 23 has the
// board-CPU checks and switches the chip supplies.
//
// Threads: board traffic runs under the recursive device lock (devLock). The status queries
// of the core's status thread only try the lock (about 300 ms) and are skipped while an
// acquisition runs. Parameter handlers run on whichever thread reads or writes a parameter.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ampx3dev.h"
#include "brnbias.h"
#include "brncmdmgr.h"
#include "brncpu.h"
#include "brndataproc.h"
#include "marloctrldev.h"

#ifndef ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3
#define ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3 20
#endif
#ifndef ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3_POE_V2
#define ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3_POE_V2 23
#endif

namespace HwMarlo {

class BrnDev : public AMpx3Dev {
public:
    static constexpr uint32_t kControlPort = 20481;
    static constexpr uint64_t kDataProcBufferSize = 0xC800000;
    static constexpr size_t kChannelFrameBytes = 393288;

    // core may be null (then plain parameter lists and "." as application directory);
    // boardInfo is copied.
    BrnDev(const std::string& address, uint32_t commandPort, uint32_t dataPort, const std::string& deviceName,
           uint32_t serial, const std::string& logDir, const std::string& unused, zv::IZarvo* core,
           const MarloDevInfo& boardInfo, uint8_t hwType);
    ~BrnDev() override;

    // 0; -1 no firmware file (type 20); the control connection's or configuration's code;
    // -100 when the board's connections cannot be made; 2 for a type-23 board without CPU or
    // with a CPU in error; the chip-power result. A failure after the board was opened closes
    // everything again (the device is then not connected).
    int initDevice() override;
    // Chip supplies off (type 23), board power off, everything released. 0; harmless twice.
    int closeDevice() override;
    // 0 OK, 1 warning, 2 error from the CPU; the last status while an acquisition runs, when
    // there is no CPU or the lock stays taken.
    int deviceStatus() override;
    const char* deviceStatusText() override;
    int resetMedipix() override;
    int analogValue(uint32_t index, double* value) override;
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t index) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    bool isTriggerMaster() override { return triggerMaster; }
    bool isFWReverted() override;
    bool confirmFWReversion(bool confirm) override;
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override { delete this; }
    int loadSettings(const char* path) override;

    // Change functions (user value: the device).
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(zv::IParam* param, bool read, long user);
    static int paramBiasSetValue(zv::IParam* param, bool read, long user);

    static std::string ipToText(uint32_t ip);

    // Read-only views for tests and the acquisition parts.
    bool modelL() const { return brnm3l; }
    long triggerModeOverride() const { return overrideTriggerMode; }
    const std::string& firmwareFile() const { return fwFile; }
    const std::string& cpuFirmware() const { return cpuFwText; }
    const std::map<std::string, std::string>& cpuDeviceValues() const { return deviceValues; }
    Bias* biasModule() const { return biasMod.get(); }
    BrnCmdMgr* commandManager() const { return cmdMgr.get(); }
    IBCpuMgrMpx3* cpuManager() const { return cpu.get(); }
    BrnDataProc* dataProcessor() const { return dataProc.get(); }
    size_t frameBufferSize() const { return frameBuffer.size(); }

    // Where the FPGA configuration connects; the board's control port unless a test points
    // it at its own board controller (the "ControlPort" parameter stays 20481).
    uint32_t controlConnectPort = kControlPort;
    // Makes the CPU manager; tests hand in one whose pauses are short.
    virtual std::unique_ptr<IBCpuMgrMpx3> makeCpuManager(BrnCmdMgr* mgr)
    {
        return std::make_unique<IBCpuMgrMpx3>(mgr);
    }

protected:
    int readFrameMatrix(uint8_t*, uint64_t) override { return 0; }

    // printf to the device log at a level; logFunction(NoLine) as the command manager's.
    void logAt(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logFunction(const std::string& title);
    void logFunctionNoLine(const std::string& title);

    int initSteps();
    int configureFpga();
    void createParameters();
    void initCpu();
    int readChipIDs();
    std::vector<std::string> readFlashParameters();
    void logSummary(const std::vector<std::string>& flashLines);
    // Releases what the initialisation opened, in closing order.
    void releaseBoard(bool powerOff);
    void setLogLevel(int level);
    void restoreLogLevel();
    int cpuStatusByte();

    int onReadParam(zv::IParam* param);
    int onWriteParam(zv::IParam* param);

    std::string appDataDirText;
    std::string address;
    uint32_t commandPort;
    uint32_t dataPort;
    uint32_t serial;
    MarloDevInfo boardInfo;
    uint8_t hwType;

    std::unique_ptr<BrnCmdMgr> cmdMgr;
    std::unique_ptr<BrnDataProc> dataProc;
    std::unique_ptr<IBCpuMgrMpx3> cpu;
    std::unique_ptr<Bias> biasMod;
    std::unique_ptr<IBFlashMarlo> flash;
    std::map<std::string, std::string> deviceValues;

    ThreadSyncObject frameLock;
    Event frameEvent;
    std::vector<uint8_t> frameBuffer;
    std::vector<uint8_t> frameBufferCopy;

    std::string fwVersionText;
    std::string cpuFwText;
    std::string fwFile = "marlobrn.bit";
    uint64_t dataProcBufferSize = kDataProcBufferSize;

    std::atomic<bool> acqRunning{false};
    bool wholeMatrixRead = true;
    bool tdiMode = false;
    bool continuousRW = false;
    bool fastPath = false;
    bool loadFirmware = true;
    bool hwDeserializer = true;
    bool brnm3l = false;
    bool skipPeriodicLog = false;
    long overrideTriggerMode = INT_MIN;
    bool triggerMaster = false;
    double burstLimit = 0.1;
    double tdiRowTimeAccumulator = 0;
    bool overTempReported = false;
    uint64_t fastFrameCounter = 0;
    int triggerMode = 0;
    double cachedVolts = 0;
    double cachedCurrent = 0;
    std::chrono::steady_clock::time_point lastCpuRefresh{};
    bool cpuRefreshed = false;
};

} // namespace HwMarlo
