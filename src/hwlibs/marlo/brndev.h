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
#include <mutex>
#include <string>
#include <thread>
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
    // The same for the board only (custom command 2, before a firmware flash): the log and
    // the parameter lists stay, since the core keeps using the list it was handed and a
    // later custom command 1 brings the board back into the same device. 0.
    int closeBoard();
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
    // ---- DACs, configuration, matrix, pixel configuration ----
    // 27 values per chip in chip order; chip -1 all. 0; 1 over temperature; -1 not connected
    // or no chip; -1005 for a count below the chips written; -1024 during a board-driven
    // acquisition (nothing set); a channel's failure code.
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int senseDac(uint32_t chip, uint32_t dacIndex) override;
    int setExtDac(uint32_t, uint32_t, double) override;
    int sendTestPulses(uint32_t, double, const uint8_t*) override;
    int setConfig(zv::_mpx3Config config) override;
    int eraseMatrix() override;
    // chips x 65,536 values; -1005 for another size.
    int readMatrix(uint32_t* values, size_t size, bool convert) override;
    int writeMatrix(uint32_t* values, size_t size, bool convert) override;
    int writeMatrix(uint32_t* values, size_t size, uint8_t counter, bool convert) override;
    // chips x 65,536 x 2 bytes; -1005 for another size.
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    // ---- acquisitions ----
    int setAcqMode(uint32_t mode) override;
    int startAcquisition(uint32_t count, double seconds) override;
    int stopAcquisition() override;
    zv::IData* lastData() override;

    // Bytes of one stream of one channel (or all, -1) by the size rule, without the TDI factor.
    uint64_t curMatrixStreamByteSize(int channel, bool hwDeser) const;
    // The Medipix3 sense code of a DAC index (0-26).
    static uint8_t senseCode(uint32_t dacIndex);
    int acqTriggerMode() const { return triggerMode; }
    uint8_t readoutCounter() const { return readCounter; }

    // ---- the configuration kept in the board flash, custom commands, CPU firmware ----
    bool isConfigurationInDeviceSupported() override { return true; }
    // Under the device lock; false when not connected or the read fails.
    bool hasConfigurationInDevice() override;
    // 0 or -1030 (logged).
    int loadConfigurationFromDevice(zv::ISettingsBin* settings) override;
    // 0, -1030 (logged) or the buffer's serialisation code (nothing written). Event 10 with
    // the percent done.
    int saveConfigurationToDevice(zv::ISettingsBin* settings) override;
    // 1 init, 2 close the board (closeBoard), 3 settings file ([0] a zv::IString), 4 event function ([0] its
    // address, [1] the user pointer), 5 nothing, 6 CPU firmware ([0] a zv::IString path,
    // event 14 with the address of the fraction done). The result as a signed 16-bit value;
    // -1 for another command or a missing argument.
    int executeCE(uint16_t command, void** args, void* output) override;
    // The CPU manager's loadFw under the device lock: 0, or -1 when there is no CPU or the
    // load throws (its text logged).
    int flashCpuFirmware(const std::string& path, const IBCpuMgrMpx3::ProgressFunc& progress);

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
    size_t frameBufferSize() const { return frameBuffer.size(); }

    // Where the FPGA configuration connects: the board's control port, or a test's own board
    // controller (set alone, the "ControlPort" parameter stays as it was; see setControlPort).
    uint32_t controlConnectPort = kControlPort;
    // A board reached through a forwarded control port (set before initDevice): the FPGA
    // configuration connects there and the "ControlPort" parameter, which the firmware
    // flasher uses, names it.
    void setControlPort(uint32_t port)
    {
        controlConnectPort = port;
        controlParamPort = port;
    }
    const std::string& boardAddress() const { return address; }
    // True once the board closed or reset a connection (switched off, unplugged) since the
    // last successful initDevice; read by the library's watch thread.
    bool boardLost() const { return lost; }
    // True while an acquisition thread runs (it clears this as its very last step).
    bool acquisitionThreadActive() const { return acqThreadActive.load() > 0; }
    // Aborts a running acquisition and waits up to timeoutMs for its thread to end. True
    // when no acquisition thread runs any more.
    bool stopAcquisitionThread(int timeoutMs);
    // How long after a stop the next start waits for a board that still sends to fall idle
    // before it refuses to start; set before a start (tests shorten it).
    void setStopSettleSeconds(double seconds) { stopSettleSeconds = seconds; }
    // Makes the CPU manager; tests hand in one whose pauses are short.
    virtual std::unique_ptr<IBCpuMgrMpx3> makeCpuManager(BrnCmdMgr* mgr)
    {
        return std::make_unique<IBCpuMgrMpx3>(mgr);
    }

protected:
    int readFrameMatrix(uint8_t*, uint64_t) override { return 0; }

    // Over temperature (1) or no board or chip (-1); 0 when the operation may go on.
    int guard();
    int setDacsSingleChannel(const uint16_t* values, size_t count, int channel);
    int writeMatrixChannel(const uint32_t* values, size_t count, uint8_t counter, int channel, bool convert);
    int writeMatrixSingleCounter(const uint32_t* values, size_t count, uint8_t counter);
    int setReadoutBitSize();
    // With stop, a frame whose bytes stop coming ends once it is set (see receiveData).
    int readMatrixStream(int channel, bool setup, unsigned char* buffer, bool tdi, bool hwDeser,
                         const std::atomic<bool>* stop = nullptr);
    int readMatrixInternal(uint32_t* values, size_t size, bool convert, double* rowTimes);
    int checkMatrixSize(size_t size, size_t unit, const char* what);
    uint64_t streamBytes(uint64_t payload) const;
    // The size rule for this call's TDI flag.
    uint64_t streamByteSize(int channel, bool hwDeser, bool tdi) const;

    int prepareAcquisition(uint32_t count, double seconds);
    void acqFunc() override;
    virtual void acqFuncFast();
    void acqFuncOneFrame();
    uint32_t triggerBits() const;
    uint32_t triggerSettings();
    void onProcFrameReady();
    void finishAcquisition(int failure);
    // Delivers an event of run `run` unless a later start has begun: a run the caller has
    // moved on from (stopped, given up, failed) never answers for the next one.
    void report(uint64_t run, uint32_t event, long value);
    // How long after a run's last frame, or its stop, the board may still send data.
    double frameQuietSeconds() const;
    // After a stop: waits, at most seconds, until the board no longer reports an acquisition
    // (it may still be sending the frame it had under way), or until a status read fails.
    // False when the board still acquires at the end of the wait.
    bool waitForBoardIdle(double seconds);
    // Before a start after a run whose board still acquired when its thread ended: waits, up
    // to stopSettleSeconds from the stop, for the board to fall idle, dropping what it sends
    // meanwhile. 0 when it is idle; a negative code with the reason when it does not stop.
    int settleAfterStop();

    // printf to the device log at a level; logFunction(NoLine) as the command manager's.
    void logAt(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logFunction(const std::string& title);
    void logFunctionNoLine(const std::string& title);
    // A refusal the caller is expected to meet again and again (a start while a run goes on):
    // one line in the device log and the last error, not reported to the core's log, which
    // would log each one with its call stack. Returns code.
    int refuse(int code, const char* text);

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
    std::vector<uint8_t> frameBuffer;
    std::vector<uint8_t> frameBufferCopy;

    std::string fwVersionText;
    std::string cpuFwText;
    std::string fwFile = "marlobrn.bit";

    std::atomic<bool> acqRunning{false};
    // Guards statusText, which deviceStatusText renews and copies on the threads that ask.
    std::mutex statusTextGuard;
    // Acquisition threads that may still touch the device (one, and the thread of a run
    // whose closing event started the next one, on its way out).
    std::atomic<int> acqThreadActive{0};
    std::thread acqThread;
    std::atomic<bool> lost{false};
    uint32_t controlParamPort = kControlPort;
    // Read by the status thread and the parameter handlers while the acquisition thread runs.
    std::atomic<bool> fastRunning{false};
    bool tdiMode = false;
    bool continuousRW = false;
    bool fastPath = false;
    bool loadFirmware = true;
    bool brnm3l = false;
    bool skipPeriodicLog = false;
    long overrideTriggerMode = INT_MIN;
    bool triggerMaster = false;
    double burstLimit = 0.1;
    double tdiRowTimeAccumulator = 0;
    bool overTempReported = false;
    int triggerMode = 0;
    // The modes of the run under way, taken at its start: the core sets the next run's
    // modes while a stopped run's thread (a read hanging in the middle of a frame) may still
    // be on its way out, reading its own.
    bool runTdi = false;
    int runTrigger = 0;
    bool runContinuousRW = false;
    uint8_t readCounter = 0;
    std::atomic<bool> abortFlag{false};
    // Set by a stopped run's thread that left the board still acquiring; the next start,
    // which waits for that thread, settles it first. stopAskedAt is the last stop's time.
    std::atomic<bool> boardMaySend{false};
    std::atomic<std::chrono::steady_clock::rep> stopAskedAt{0};
    double stopSettleSeconds = 10.0;
    uint32_t acqCount = 0;
    double acqTime = 0;
    std::atomic<uint32_t> procFrameIndex{0};
    // The starts so far, and the one whose thread runs (or ran last): reports go only to the
    // run the caller started last. reportLock is held while a report is delivered.
    std::atomic<uint64_t> runNumber{0};
    std::atomic<uint64_t> acqRun{0};
    ThreadSyncObject reportLock;
    double cachedVolts = 0;
    double cachedCurrent = 0;
    std::chrono::steady_clock::time_point lastCpuRefresh{};
    bool cpuRefreshed = false;
};

} // namespace HwMarlo
