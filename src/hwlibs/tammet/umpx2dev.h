// The Tammet readout with a Medipix2/Timepix chip chain behind the ostrel-family firmware: every
// board operation is one exchange of 6-byte frames (ucmdmgr.h). UMpx2DevPar is the variant of
// the parallel-readout firmware, which sends the matrix run-length coded and can stream a
// whole series of compressed frames. Both offer the private interface ITmtMpx2Dev, through
// which scripts read the ADCs and send raw firmware commands. A "Lite" board (firmware number
// above 5, or the "TammetLite" parameter) differs in bias control and ADC scaling.
//
// Acquisitions run on a detached thread, frame by frame or (short exposures without hardware
// start) as a burst through the double buffer; each run ends with exactly one of the events
// 2, 4 or 6, and a failed frame is taken again once after the board has been brought back.
// Locks, in this order: the acquisition lock, the device lock (devLock, around every
// exchange), the double buffer's lock, the library-wide matrix transfer lock.
#pragma once

#include "tmtmpx2base.h"
#include "ucmdmgr.h"

#include "databuff.h"
#include "itmtmpx2dev.h"

#include <atomic>
#include <cstdint>
#include <string>

#ifndef ZV_DEVINFO_VENDOR_OSTREL
#define ZV_DEVINFO_VENDOR_OSTREL 1
#endif

class CompTpxStreams;

namespace HwTammet {

class UMpx2Dev : public TmtMpx2Base<UCmdMgr>, public ITmtMpx2Dev {
public:
    static constexpr size_t kChipStream = 114721;
    enum Cmd : uint8_t {
        CMD_TEST = 0, CMD_TIMERH = 3, CMD_TIMERL = 4, CMD_EXTDAC = 5, CMD_MEAS_STATUS = 6, CMD_BIAS = 7,
        CMD_TPXCLOCK = 8, CMD_CHIP_COUNT = 19, CMD_MEAS_STG = 20, CMD_READ_MATRIX = 32, CMD_WRITE_MATRIX = 33,
        CMD_MEAS_START = 34, CMD_MEAS_BREAK = 35, CMD_WRITE_FSR = 36, CMD_RESET = 38, CMD_ERASE = 39,
        CMD_TP_START = 40, CMD_TP_BREAK = 41, CMD_TP_PERIOD = 49, CMD_TP_STATUS = 50, CMD_SYS_FREQ = 53,
        CMD_MEAS_FREQ = 54, CMD_TEMPERATURE = 55, CMD_READ_AD = 64, CMD_POWER = 65, CMD_TP_COUNT = 81,
    };

    UMpx2Dev(const char* description, zv::IZarvo* core, const char* logDir, const char* settingsPath,
             const char* channel);

    // ---- zv::IHwDev / IHwDevMpx / IHwDevMpx2 ----
    int initDevice() override;
    zv::IObject* privateInterface() override { return static_cast<ITmtMpx2Dev*>(this); }
    void destroy() override { delete this; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    uint32_t adcCount() override { return 16; }
    int setExtDacValue(double volts) override;
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t count, double period, double height) override;
    int setTimepixClock(double* clock) override;
    int resetDevice() override;
    bool reinitDeviceAfterError() override;
    void acqFunc() override;

    // ---- ITmtMpx2Dev ----
    uint32_t getObjectID() override { return kObjectId; }
    const char* getObjectName() override { return "TammetUMpx2DevPrivateInterface"; }
    double getADCValue(uint32_t channel, bool scaled) override;
    int sendTammetCommand(uint8_t command, const unsigned char data[3], const unsigned char* out, size_t outLength,
                          unsigned char* ack, unsigned char* in, size_t inLength, unsigned char* completion,
                          double timeoutSeconds) override;

    // ---- the device's own ----
    virtual int setPower(bool on);
    virtual int setInterfaceDac(uint32_t index, double volts);
    virtual int getADC(uint32_t channel, uint16_t* value);
    virtual int getADCTammetLite(uint32_t channel, uint16_t* value);
    virtual int setSignalDelay(uint32_t) { return 0; }
    virtual int setTriggerDelay(uint32_t) { return 0; }
    virtual int testDevice();
    virtual int readChipInfo();
    virtual int getFrequencies();
    virtual int getFirmwareVersion();
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                        int senseType, uint32_t flags);
    int setTimer(double seconds);

    // Expands the 8-byte run-length records of a parallel matrix (a 32-bit little-endian count
    // minus one, then four bytes written count times) into out. 0 with the bytes written in
    // *written; -1 for a record of more than 400,000 repeats or one that would write past
    // size bytes (the caller trusts nothing of it then). Up to 64 bytes of out after the
    // expanded ones are cleared; nothing is written past size.
    static int expandRunLength(const unsigned char* records, size_t length, unsigned char* out, size_t size,
                               size_t* written);
    // The same with the portable loop alone (expandRunLength uses vector stores where the
    // processor has them); the tests compare the two.
    static int expandRunLengthPlain(const unsigned char* records, size_t length, unsigned char* out, size_t size,
                                    size_t* written);

    // For the library and the tests.
    int firmwareNumber() const { return fwNumber; }
    double systemMHz() const { return sysFreq; }
    double measurementMHz() const { return measFreq; }
    bool isLite() const;

protected:
    UCmdMgr* newCommandManager() override;
    int sendDacs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac, int senseType,
                 uint32_t flags) override;
    int sendMatrixStream(const std::vector<unsigned char>& stream) override;
    double biasMaximum() const;
    double adcScale() const;
    bool burstRun() const { return acqTime < 0.1 && (trgMode == 0 || trgMode == 2); }
    // MEAS START for frames; without readout (or when asked) the wait for the start frame.
    int startSingleAcq(bool withReadout, uint32_t frames, bool waitForStart);
    int waitForSingleAcqFinish();
    // The end of startAcquisition: timer, erase, MEAS STG (its data bytes 1 and 2), the thread.
    int startRun(double time, uint8_t settings1, uint8_t settings2);
    // Frame by frame: each started, waited for and read by readAcquiredFrame.
    void normalLoop();
    // The matrix of a frame just taken; *stop ends the run without an error.
    virtual int readAcquiredFrame(bool* stop);
    void burstLoop();
    int biasCode(double volts, uint8_t which);
    void createParameters();
    static int paramChanged(zv::IParam* param, bool read, long user);
    // Decodes a serial stream with its two tick frames at tickAt.
    int decodeSerial(const unsigned char* stream, const unsigned char* ticks, uint16_t* values, size_t count,
                     bool convert);

    ThreadSyncObject acqLock;
    int fwNumber = 0;
    double sysFreq = 0.0;
    double measFreq = 0.0;
    bool family30 = false;
    bool rv20 = false;
    bool parallel = false;
    std::atomic<bool> testPulses{false};
};

class UMpx2DevPar : public UMpx2Dev {
public:
    static constexpr size_t kParChipBlock = 229442;
    static constexpr uint64_t kStreamStore = 229536000;

    UMpx2DevPar(const char* description, zv::IZarvo* core, const char* logDir, const char* settingsPath,
                const char* channel);
    ~UMpx2DevPar() override;

    int initDevice() override;
    zv::IData* lastData() override;
    int readChipInfo() override;
    int setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                int senseType, uint32_t flags) override;
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    void acqFunc() override;
    virtual int enableDataCompression(bool on);
    virtual bool isDataCompressionEnabled() { return compression; }

    CompTpxStreams* streams() const { return streamStore; }

private:
    // Expands and decodes the block kept in the head slot (its byte count in keptBytes).
    int decodeKept(uint16_t* values, size_t count, bool convert);
    int readAcquiredFrame(bool* stop) override;
    // READ MATRIX into the head slot up to the closing frame (its byte count in keptBytes);
    // failCode when the block is short or not closed.
    int receiveMatrixBlock(int failCode);
    void compressedLoop();
    static void reporterEntry(void* device);
    void reporter();

    CompTpxStreams* streamStore = nullptr;
    std::atomic<bool> compression{false};
    std::atomic<bool> compressedPresent{false};
    std::atomic<bool> reporterAlive{false};
    std::atomic<bool> readingDone{false};
    size_t keptBytes = 0;
};

} // namespace HwTammet
