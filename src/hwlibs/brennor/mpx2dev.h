// A new-firmware Brennor readout with Medipix2 or Timepix chips: one FTDI chip to an
// interface board with up to five chip modules (each a chain of up to ten chips) and, on some
// boards, a CPU that watches power, bias and temperature. The core drives it as a Medipix2
// device: bring-up with module detection, chip counting and chip IDs from the fuses; the
// parameter lists (fixed, board CPU, board flash); status from the CPU; recovery of a board
// that stopped answering; DACs, bias, ADC, power, clocks and timer; the pixel configuration
// and the matrix, read module by module (serial) or from all modules at once (parallel).
//
// Locks: the acquisition lock before the device lock wherever both are taken; logError takes
// only the error lock. deviceStatus and deviceStatusText only try their locks (about 100 ms)
// and answer with the stored values when they cannot have them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ampx2dev.h"
#include "brennorcmdmgr.h"
#include "ftdidev.h"
#include "ibbiasparams.h"
#include "ibcpumgr.h"
#include "ibflashtmt.h"

#ifndef ZV_DEVINFO_TYPE_BRENNOR
#define ZV_DEVINFO_TYPE_BRENNOR 8
#endif

namespace HwBrennor {

// The control pins of a board, bit i of the pin word in this order.
struct TpxPins {
    bool PWR = true, RST = false, ENIN = true, M0 = true, M1 = false, SHTR = true, PS = false, POL = true,
         OUTEN = true, COMPRS = false, ACQOVER = false, DESER = true, DERAN = false;
    uint32_t word() const;
};

// The DAC values written to every chip to read the chip IDs.
extern const uint16_t DEF_DACS[14];

class Mpx2Dev : public AMpx2Dev {
public:
    using Base = AChipDev<zv::IHwDevMpx2>;
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";
    static constexpr int kModules = 5;
    static constexpr size_t kChipStream = 114721;
    static constexpr size_t kChipPixels = 65536;
    static constexpr size_t kChipReadoutBits = 917768;
    static constexpr size_t kDacBytesPerChip = 33;

    Mpx2Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath, const char* biasType,
            bool ladderMember);
    ~Mpx2Dev() override;

    // ---- zv::IHwDev ----
    int initDevice() override;
    int closeDevice() override;
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    const char* deviceStatusText() override;
    int deviceStatus() override;
    int sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t) override;
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t) override;
    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    double lastAcqTime() override { return exposureTime; }
    double lastAcqStartTime() override { return 0.0; }
    zv::IData* lastData() override;
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int setPolarity(int, bool) override { return 0; }
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t channel) override;
    // ---- zv::IHwDevMpx2 ----
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                    uint32_t value) override;
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;

    // ---- the class's own ----
    // Timer, clocks, erase and trigger settings for exposures of the given time. 0; -1 the
    // timer cannot be set; -2 the clocks cannot be set.
    virtual int prepareAcquisition(double time);
    // The start of one exposure (no trigger bits): the start command's result.
    virtual int startSingleAcquisition();
    // One exposure: 0; the start command's send error; -4 no end packet in time.
    virtual int doSingleAcquisition();
    // The end of an exposure started with startSingleAcquisition: 0; -4 no end packet in time.
    virtual int waitForAcqFinish(bool shortWait);
    void acqFunc() override;
    void setTriggerSettings(uint8_t settings);
    void addMetaDataToFrame(zv::IMpxFrame* frame);
    uint32_t hwTriggerMode() const { return hwTrigMode; }
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    virtual int recoverDevice();
    virtual int getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer);
    virtual int readMatrixFromDevice();
    virtual int copyMatrixStreamToSecondBuffer();
    virtual int setAcqClocks();
    int loadSettings(const char* path) override;
    virtual int setPower(bool on);
    virtual int setInterfaceDac(int8_t index, double value);
    virtual int getADC(uint8_t channel, uint16_t* value, bool flag);
    virtual std::string firmware() const { return firmwareText; }
    virtual std::string serial() const { return serialText; }
    virtual int chipCount() const { return chips; }
    virtual int dacCount() const { return timepix ? 14 : 15; }
    virtual std::vector<std::string> chipIDs() const { return chipIds; }
    virtual int getFirmwareVersion(std::string* text, int* code);
    // Writes the DACs module by module; the chips' read-back lands in readBack (chip count x 33
    // bytes). 0; -1 too few values; -2 a module cannot be selected; a failed read-back.
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int chip, int senseChip,
                        int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush);

    int setTimer(double seconds);
    void readSenseValuesFromCpu();

    // The serial part of a device name ("Model X: 0123 A" gives "0123").
    static std::string getDevSerNum(const std::string& name);
    // The de-interleave of the parallel readout: byte k of channel c, source[c + k x channels],
    // goes to out[c][k] for k below length (the caller keeps those bytes within sourceSize).
    static void deinterleave(const unsigned char* source, size_t sourceSize, size_t channels, size_t length,
                             unsigned char* const* out);

    // State for tests and the ladder.
    int moduleState(int module) const { return modules[module]; }
    int moduleChipCount(int module) const { return moduleChips[module]; }
    int moduleCount() const { return modulesPresent; }
    bool hasCpu() const { return cpu != nullptr; }
    bool biasInCpu() const { return biasInCpuFlag; }
    bool overTemperatureReported() const { return overTemp; }
    bool readParallel() const { return readParallelFlag; }
    void setReadParallel(bool parallel) { readParallelFlag = parallel; }
    double timepixClockMHz() const { return timepixClock; }
    const IBBiasParams& biasParameters() const { return biasParams; }
    IBBiasParams& biasParameters() { return biasParams; }
    const TpxPins& pins() const { return pinState; }
    const Buffer<uint16_t>& matrixBackup() const { return matrixBackupBuf; }
    const Buffer<uint16_t>& dacBackup() const { return dacBackupBuf; }
    CmdMgr* commandManager() const { return cmdMgr; }
    FileLog* deviceLog() const { return log; }
    const unsigned char* streamBuffer() const { return stream.data; }
    size_t streamBufferSize() const { return stream.size; }
    unsigned char* streamBuffer() { return stream.data; }
    unsigned char* secondStreamBuffer() { return secondStream.data; }

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;
    int restoreDacs() override;

private:
    void logFunction(const char* title);
    int resetDevice() override;
    bool checkFirmwareVersion();
    void initParameters();
    void readFlashParameters();
    void initCpu();
    void detectModules();
    int getChipCount();
    int readChipInfo();
    void initBackupStreams();
    int setPins(const TpxPins& pins);
    int sendPins() { return setPins(pinState); }
    int switchModule(int module);
    void setChipCount(int count);
    // Receives and drops whatever the board still sends (at most reads x 100,000 bytes).
    void drainSurplus(double timeoutSeconds, int reads);
    bool ready() const { return connected && !noChip && cmdMgr; }
    // Sends the start command (pins first) with the trigger bits; clears the abort flag.
    int beginExposure(uint32_t triggerBits);
    // Waits for the end packet; after an abort collects it for 0.4 s more. 0, or the failed
    // wait's result (-2 when it ended by the abort flag).
    int awaitEndPacket(double timeoutSeconds, bool pause);
    // Restores the pins after an exposure and flushes the data path.
    void endExposure();
    // Ends the thread: dispatcher stopped, busy 0, running cleared, one closing event.
    void finishSeries(bool failed);
    // Waits (bounded) for a running acquisition thread to end.
    void waitForThread();
    void allLogging(bool on);
    // Tries the acquisition lock, then the device lock (about 100 ms each); true with both held.
    bool tryStatusLocks(bool* acqHeld);

    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(zv::IParam* param, bool read, long user);
    void onWriteParam(zv::IParam* param);
    void onReadParamCpu();
    void onWriteParamCpu(zv::IParam* param);

    ThreadSyncObject acqLock;
    Event frameTaken;
    Buffer<unsigned char> stream;
    Buffer<unsigned char> secondStream;
    Buffer<unsigned char> channelScratch; // the parallel readout's channels, de-interleaved
    Buffer<uint16_t> matrixBackupBuf;
    Buffer<uint16_t> dacBackupBuf;
    TpxPins pinState;
    FtdiDev* ftdi = nullptr;
    CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<IBFlashTmt<CmdMgr>> flash;
    IBCpuMgrTpx* cpu = nullptr;
    IBBiasParams biasParams;
    std::string settingsPath;
    std::string firmwareText;
    std::string biasType;
    int chips = 0;
    int modulesPresent = 0;
    int modules[kModules] = {-1, -1, -1, -1, -1};
    int moduleChips[kModules] = {0, 0, 0, 0, 0};
    double exposureTime = 0;
    double lastCpuRead = -1e9;
    double lastSenseRead = -1e9;
    double senseVoltage = 0, senseCurrent = 0, senseTemperature = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> threadActive{false}; // a series runs (cleared before its closing event)
    std::atomic<int> threadsAlive{0};      // acquisition threads that have not yet returned
    uint64_t frameCount = 0;
    uint32_t hwTrigMode = 0;
    std::atomic<bool> cpuReadInProgress{false};
    std::atomic<bool> overTemp{false};
    bool ladderMember = false;
    bool biasInCpuFlag = false;
    bool readParallelFlag = true;
    int cpuBiasIndex = -1;
};

} // namespace HwBrennor
