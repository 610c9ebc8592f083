// A Brennor row readout: a new-firmware board whose Timepix chips sit on up to seven data
// channels, one chip per channel, always read together with their bytes interleaved. Besides
// ordinary frames it measures in TDI mode (ZV_ACQMODE_TDI): one start command for the whole
// series, the board exposes without pause and sends the chips' rows "TdiRowCount" at a time;
// the device places them into frames of 256 rows, each frame carrying the acquisition time and
// the start time of each of its rows. The board CPU, flash, bias DAC, ADC and the command set
// are those of the stand-alone Medipix2 boards.
//
// Locks: the device lock before the acquisition lock wherever both are taken (status queries
// only try them, about 100 ms each); logError takes only the error lock. Once the board CPU
// reports over-temperature the chip operations refuse until the next initDevice.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ampx2dev.h"
#include "brennorcmdmgr.h"
#include "ftdidev.h"
#include "ibbiasparams.h"
#include "ibcpumgr.h"
#include "ibflash.h"
#include "mpx2dev.h"

namespace HwBrennor {

// The control pins of a row board: those of the stand-alone boards, in the same order.
struct TpxRowPins : TpxPins {};

class Mpx2DevRow : public AMpx2Dev {
public:
    static constexpr int kChannels = 7;
    static constexpr size_t kChipStream = Mpx2Dev::kChipStream;
    static constexpr size_t kChipPixels = Mpx2Dev::kChipPixels;
    static constexpr size_t kRowBytes = 448;         // 256 pixels of 14 bits
    static constexpr size_t kRowsPerFrame = 256;
    static constexpr size_t kDacBytesPerChip = 33;
    // Rows per piece above this no longer fit the board's 24-bit readout bit count.
    static constexpr int kMaxTdiRows = 4670;

    Mpx2DevRow(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath,
               const char* biasType);
    ~Mpx2DevRow() override;

    // ---- zv::IHwDev ----
    int initDevice() override;
    int closeDevice() override;
    const char* deviceStatusText() override;
    int deviceStatus() override;
    int sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t) override;
    int receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t) override;
    zv::IData* lastData() override;
    // ---- zv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    // Count frames of time seconds on a detached thread. 0; -1005 for a "TdiRowCount" outside
    // 1-4670 or a TDI step count beyond 24 bits; the preparation's code; refused while a
    // series runs.
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    double lastAcqTime() override { return exposureTime; }
    double lastAcqStartTime() override { return 0.0; }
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
    int setTimepixClock(double* clock) override;

    // ---- the class's own ----
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    virtual int recoverDevice();
    // One exposure: 0; the start command's send error; -4 no end packet in time.
    virtual int doSingleAcquisition();
    virtual int getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer);
    // All chips at once into the stream buffer. 0; 1 on failure (connection, receive error,
    // short read); a channel selection's failure.
    virtual int readMatrixFromDevice(bool flag);
    // One TDI piece of rows rows of all chips, placed at the row counter (rows past the frame
    // wait for the next one). 0, also for a short or missing piece; a receive error's code.
    virtual int readContinuousMatrixFromDevice(uint64_t rows);
    virtual int copyMatrixStreamToSecondBuffer();
    // 0; -1 timer not set; -2 acquisition clocks not set; -3 readout bit count not set.
    virtual int prepareAcquisition(double time);
    virtual int setAcqClocks();
    virtual int setReadoutBitCount();
    int loadSettings(const char* path) override;
    virtual int setPower(bool on);
    virtual int setInterfaceDac(int8_t index, double value);
    virtual int getADC(uint8_t channel, uint16_t* value, bool flag);
    void acqFunc() override;
    virtual void acqFuncContinuous();
    virtual int getFirmwareVersion(std::string* text, int* code);
    // Writes the DACs channel by channel (one chip each); the read-back lands in readBack at
    // 33 bytes per chip. 0; -1 too few values; -2 a channel cannot be selected; a failure.
    virtual int setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int chip, int senseChip,
                        int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush);

    int setTimer(double seconds);
    int switchChannel(int channel);
    void setTriggerSettings(uint8_t settings);

    // State for tests.
    int chipCountValue() const { return chips; }
    int channelFlag(int channel) const { return channelFlags[channel]; }
    bool overTemperature() const { return overTemp; }
    bool tdiMode() const { return tdi; }
    double timepixClockMHz() const { return timepixClock; }
    const TpxRowPins& pins() const { return pinState; }
    FileLog* deviceLog() const { return log; }
    CmdMgr* commandManager() const { return cmdMgr; }
    bool hasCpu() const { return cpu != nullptr; }
    unsigned char* streamBuffer() { return stream.data; }
    size_t streamBufferSize() const { return stream.size; }
    unsigned char* secondStreamBuffer() { return secondStream.data; }
    const Buffer<uint16_t>& dacBackup() const { return dacBackupBuf; }

    // Places the rows of one TDI piece (rows x chips x 448 bytes from byte chips + 9) into a
    // stream buffer of chips x 114,721 bytes at row *rowCounter; rows past 256 go to carry,
    // whose rows are placed first. Advances *rowCounter.
    static void placeRows(const unsigned char* piece, size_t pieceSize, size_t chips, size_t rows,
                          unsigned char* stream, size_t streamSize, size_t* rowCounter,
                          std::vector<unsigned char>* carry);

    // The chips' matrices (row after row, chip after chip) from a stream of chips x 114,721
    // bytes interleaved byte by byte; all zeros when the stream or the matrix is too small.
    static void decodeStream(const unsigned char* source, size_t sourceSize, size_t chips, uint16_t* matrix,
                             size_t size, std::vector<unsigned char>* scratch);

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
    int getChipCount();
    int readChipInfo();
    void initBackupStreams();
    int setPins(const TpxRowPins& pins);
    int sendPins() { return setPins(pinState); }
    bool ready() const { return connected && !noChip && cmdMgr; }
    // A TDI series runs: the board sends rows on its own, so status and parameter reads answer
    // with their stored values instead of asking the board.
    bool streaming() const { return running && tdi; }
    // The over-temperature refusal (code 1) or 0.
    int overTempRefusal();
    int tdiRows() const;
    void endExposure();
    void finishSeries(int closingEvent);
    void waitForThread();
    // Receives and drops what the board still sends, until a receive brings nothing (at most
    // reads receives of 100,000 bytes).
    void drain(double timeoutSeconds, int reads);
    bool tryStatusLocks();
    void restoreTdiPins();

    static int paramReadSetFunc(zv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(zv::IParam* param, bool read, long user);
    void onReadParam(zv::IParam* param);
    void onWriteParam(zv::IParam* param);
    void onReadParamCpu();

    ThreadSyncObject acqLock;
    Event frameTaken;
    Buffer<unsigned char> stream;
    Buffer<unsigned char> secondStream;
    std::vector<unsigned char> channelScratch;
    Buffer<uint16_t> dacBackupBuf;
    std::vector<unsigned char> piece;
    std::vector<unsigned char> carryRows;
    TpxRowPins pinState;
    uint32_t hwTrigMode = 0;
    FtdiDev* ftdi = nullptr;
    CmdMgr* cmdMgr = nullptr;
    std::unique_ptr<IBFlashTmt<CmdMgr>> flash;
    IBCpuMgrTpxRow* cpu = nullptr;
    IBBiasParams biasParams;
    std::string settingsPath;
    std::string firmwareText;
    std::string biasType;
    int chips = 0;
    int channelFlags[kChannels] = {0, 0, 0, 0, 0, 0, 0};
    double exposureTime = 0;
    uint64_t frameCount = 0;
    uint64_t tdiSteps = 0;
    int tdiRowsPerPiece = 1;
    double rowAcqSum = 0;
    double rowStartTime = 0;
    double lastCpuRead = -1e9;
    double senseVoltage = 0, senseCurrent = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> tdi{false};
    std::atomic<bool> overTemp{false};
    std::atomic<bool> threadActive{false};
    std::atomic<int> threadsAlive{0};
    uint64_t rowCounter = 0;
    std::deque<double> rowTimes;
};

} // namespace HwBrennor
