// A Brennor readout board with Medipix3 chips: five readout channels, each carrying one chip
// or a daisy chain of two (the same on every channel), reached through one FTDI chip with the
// commands of CmdMgrMpx3; an optional CPU on the interface board reports values, status and
// temperature; the interface board's flash holds the bias calibration.
//
// The core drives it as a Medipix3 device: bring-up (firmware, flash, CPU, power, chip count
// and chip IDs per channel), DACs, sense DAC, chip configuration into the operation mode
// register, bias, ADC, pixel configuration writes and counter reads (all channels in one
// readout or channel by channel), and acquisitions of three kinds on a detached thread: frame
// by frame, TDI (256 one-row readouts per frame) and continuous read-write.
//
// Locks: the acquisition lock before the device lock wherever both are taken. The device lock
// is held by the ADC and bias operations, the timer, the acquisition start and stop, the TDI
// drain and a matrix write; the acquisition lock by the acquisition thread for one frame
// cycle and by a matrix write. closeDevice and the destructor stop a running acquisition and
// wait (bounded) for its thread before anything it uses is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ampx3dev.h"
#include "ftdidev.h"
#include "ftdilinked.h"
#include "ibbiasparams.h"
#include "mpx3rcmdmgr.h"
#include "mpx3stream.h"
#include "threadwait.h"

#ifndef ZV_DEVINFO_TYPE_BRENNOR
#define ZV_DEVINFO_TYPE_BRENNOR 8
#endif

namespace HwBrennor {

// Where the counters of one readout lie, from the OMR and the board's chip layout.
struct Mpx3Readout {
    unsigned rows = 256;       // rows read per chip
    unsigned columns = 256;    // columns read per chip
    unsigned bits = 12;        // bits per pixel and counter
    bool twoChips = false;
    bool bothCounters = false; // counter selection 2
    uint64_t bitsPerChip() const { return uint64_t(rows) * columns * bits; }
    // The bit count sent with MPX START and MPX 4, and the bytes per channel.
    uint64_t readBits() const { return bitsPerChip() + 34 + (twoChips ? 13 : 0); }
    uint64_t bytesPerChannel() const { return readBits() >> 3; }
    // Bytes of one readout of k channels.
    uint64_t streamSize(unsigned k) const
    {
        return (k * bytesPerChannel() + 9) * (bothCounters ? 2 : 1) * (twoChips ? 2 : 1);
    }
    // Bytes of one TDI row readout of k channels (one chip per channel).
    uint64_t tdiReadoutSize(unsigned k) const;
    static Mpx3Readout of(const OMR& omr, uint8_t counterSelection, bool twoChips);
};

// Decodes a frame stream of k channels (one readout; both halves with both counters) into
// chip values (65,536 per chip, chip 2c and 2c + 1 on channel c with two chips per channel).
// The first counter read goes to the high field with both counters. The chips' values are
// set (0 outside the window); values beyond the chips are not touched. 0; -1 when size is
// below the readout's size (nothing written); -1005 for bad arguments.
int decodeMpx3FrameStream(const uint8_t* stream, size_t size, uint32_t* values, size_t count, const OMR& omr,
                          const Mpx3Readout& readout, unsigned channels);
// Decodes the 256 row readouts of a TDI frame of k channels (one chip each), setting the
// chips' values like decodeMpx3FrameStream. 0; -1 when size is below 256 readouts; -1005 for
// bad arguments.
int deserializeMpx3Tdi(const uint8_t* stream, size_t size, uint32_t* values, size_t count, const OMR& omr,
                       const Mpx3Readout& readout, unsigned channels);
// The counter conversion of a decoded frame (counter selection, depth code 0-3).
void convertMpx3Frame(uint32_t* values, size_t count, uint8_t counterSelection, uint8_t depthCode);

class Mpx3Dev : public AMpx3Dev, public FtdiLinked {
public:
    bool linkLost() override { return transportLost(devLock, ftdi, connected, acqThread); }
    static constexpr const char* kLibVersion = "Version 3.0 (Aug 31 2025)";
    static constexpr int kChannels = 5;
    static constexpr size_t kChipPixels = 65536;
    static constexpr size_t kDacBlock = 37;
    static constexpr size_t kWriteBlock = 49207;
    static constexpr double kBurstThreshold = 0.1;
    static constexpr double kThreadStopSeconds = 5.0;
    // Whole TDI frames are at most this many rows of START (24 bits).
    static constexpr uint32_t kMaxStartCount = 0xFFFFFF;

    Mpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath, const char* biasType,
            bool ladderMember);
    ~Mpx3Dev() override;

    // ---- zv::IHwDev ----
    int initDevice() override;
    int closeDevice() override;
    const char* deviceStatusText() override;
    int deviceStatus() override;
    zv::IData* lastData() override;

    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t chip, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t channel) override;

    // ---- zv::IHwDevMpx3 ----
    int readMatrix(uint32_t* values, size_t count, bool convert) override;
    int writeMatrix(uint32_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t, double, const uint8_t*) override { return 0; }
    int senseDac(uint32_t chip, uint32_t dac) override;
    int setExtDac(uint32_t, uint32_t, double) override;
    int setConfig(zv::_mpx3Config config) override;
    int readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert) override;
    int writeMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert) override;
    void acqFunc() override;
    int resetDevice() override;
    int loadSettings(const char* path) override;
    virtual OMR omr() const { return mOmr; }

    // ---- the class's own ----
    std::string serialNum() const;
    std::string readFirmware();
    int detectChipCount();
    int readChipIDs();
    void switchChannel(int channel, bool dataEnable, bool direct, bool logIt);
    int setPower(bool on);
    int sendOMR();
    int setReadoutOMRs();
    static std::string getFuseText(const uint8_t* fuses, int* wafer, int* chipNumber);
    int setDacsSingleChannel(const uint16_t* dacs, size_t count, int channel);
    int getADC(uint8_t channel, uint16_t* value, bool flag);
    double readTemperature(int chip);
    int getDacAnalogValue(uint32_t chip, uint32_t dac, double* value);
    int setCTPR(const uint8_t* ctpr, size_t size);
    int setTimer(double time);
    int setTriggerSettings();
    int prepareAcquisition(uint32_t count, double time, bool allowBurst);
    int startAcquisitionFromLad();
    // stopAcquisition in two halves, so that a ladder stops all its members before it waits
    // for any: requestStop (the checks, the abort flag and the stop command; 0 or the check's
    // result) and completeStop (waits for the thread to be between frames, clears busy and
    // running).
    int requestStop();
    void completeStop();
    int fastClearMatrix();
    void setDebugLog(bool on);
    // Builds the 37-byte DAC block of one chip.
    static void dacBlock(const uint16_t* dacs, uint8_t* block);

    // State for tests and the ladder.
    Mpx3Readout readout() const { return Mpx3Readout::of(mOmr, config.counter, twoChips); }
    int channelCount() const { return int(channelMasks.size()); }
    const std::vector<uint32_t>& channels() const { return channelMasks; }
    bool twoChipsPerChannel() const { return twoChips; }
    bool hasCpu() const { return cpu != nullptr; }
    bool overTemperatureReported() const { return overTemp; }
    bool isRunning() const { return running; }
    // Waits, bounded, until the acquisition thread has made its last access (a stop clears
    // the running flag at once, while the thread may still be on its way out, or not yet
    // begun). True when no acquisition thread is left.
    bool waitForAcqThreadEnd(double seconds) const;
    bool readParallel() const { return readParallelFlag; }
    void setReadParallel(bool on) { readParallelFlag = on; }
    void setBurstThreshold(double seconds) { burstThreshold = seconds; }
    const std::string& firmware() const { return firmwareText; }
    const IBBiasParams& biasParameters() const { return biasParams; }
    IBBiasParams& biasParameters() { return biasParams; }
    uint32_t hwTriggerMode() const { return hwTrigger; }
    CmdMgrMpx3* commandManager() const { return cmdMgr; }
    FileLog* deviceLog() const { return log; }
    double measuredTime() const { return lastAcqTimeSec; }
    int moduleState(int channel) const { return modules[channel]; }

protected:
    int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) override;

private:
    void logFunction(const char* title, bool dashes = true);
    int checkReady();
    void initParameters();
    void readFlashParameters();
    void initCpu();
    // Sends the chip-ID probe of one channel twice; the second reply lands in buffer.
    int probeChannel(uint32_t mask, uint8_t* buffer, size_t size);
    int writeMatrixChannel(const uint32_t* values, size_t count, uint8_t counter, int channel, bool convert);
    int writeMatrixSingleCounter(const uint32_t* values, size_t count, bool lowBits);
    int readMatrixStream(int channel, bool sendStart);
    int convertMatrixStream(const uint8_t* stream, size_t size, uint32_t* values, size_t count, uint8_t counter,
                            int channel, bool convert);
    int sendReadConfig(const Mpx3Readout& r);
    uint8_t startFlags() const;
    void acqFuncTDI();
    void acqFuncCRW();
    void drainAfterAbort(bool takeDeviceLock);
    void finish(int result);
    // The start's check: ZV_ERR_OPERATION_FAILED while a series runs that neither a stop nor
    // its end has closed (or from the handler of its closing event); else waits, bounded,
    // until the last series' thread has returned.
    int refuseWhileAcquiring();
    void waitForThread();
    void restoreLogLevel();
    void setLogLevel(int level);
    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(zv::IParam* param, bool read, long user);
    void onWriteParam(zv::IParam* param);

    ThreadSyncObject acqLock;
    Buffer<uint8_t> stream;
    Buffer<uint8_t> secondStream;
    FtdiDev* ftdi = nullptr;
    CmdMgrMpx3* cmdMgr = nullptr;
    OMR mOmr;
    Event frameTaken;
    std::string firmwareText;
    std::string biasType;
    std::string settingsPath;
    uint32_t hwTrigger = 0;
    IBBiasParams biasParams;
    IBFlashTmtMpx3* flash = nullptr;
    IBCpuMgrMpx3* cpu = nullptr;
    std::atomic<uint64_t> streamSize{0};
    uint64_t tdiRowIndex = 0;
    double rowTimeSum = 0;
    double rowStartTime = 0;
    double burstThreshold = kBurstThreshold;
    double lastCpuRefresh = 0;
    double requestedTime = 0;
    uint32_t frameCount = 0;
    bool ladderMember = false;
    std::atomic<bool> running{false};
    AcqRunState acqThread; // the series (ended before its closing event) and its thread
    std::atomic<bool> abortFlag{false};
    // The series' stop command has gone to the board (under the device lock): a stop asked
    // just after an exposure began, while the run is already ending, is sent once, by
    // whichever of the two comes first.
    bool stopSent = false;
    bool tdi = false;
    bool readParallelFlag = true;
    bool burst = false;
    bool crw = false;
    bool twoChips = false;
    std::atomic<bool> overTemp{false};
    bool skipPeriodic = false;
    std::vector<uint32_t> channelMasks;
    std::deque<double> rowTimes;
    int modules[kChannels] = {1, 1, 1, 1, 1};
    double biasVoltage = 0;
    double biasCurrent = 0;
};

} // namespace HwBrennor
