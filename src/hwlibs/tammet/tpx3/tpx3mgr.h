// The Timepix3 chip behind a Tammet readout: owns the FTDI connection and speaks the board's
// own commands (pins, acquisition counter, SPI for the ADC and the bias DAC, resets, firmware
// information) and the chip's command set, whose packets travel inside board commands
// (Tpx3CmdMgr). It brings the chip up, sets and reads DACs and configuration registers, loads
// and reads the pixel configuration and the test-pulse column register, reads the matrix in
// frame mode and converts it, runs a timed shutter, starts data-driven readout, reads ADC
// channels and the temperature and sets the bias.
//
// No locking of its own: the device serialises every call with its device lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filelog.h"
#include "ftdidev.h"
#include "threads.h"
#include "tpx3cmdmgr.h"

namespace HwTammet {

// The board's pin word (TPX SETPINS, sent big-endian in the four argument bytes).
struct Tpx3Pins {
    bool reset = false;     // bit 0 "RESET"
    bool enIn = true;       // bit 1 "ENIN"
    bool t0Sync = false;    // bit 2 "T0SYNC"
    bool shutter = false;   // bit 3 "SHUTTER"
    bool pwrPulse = false;  // bit 4 "PWRPLS"
    bool extPulse = false;  // bit 5 "EXTPLS"
    bool pwrOn = true;      // bit 8 "PWRON"
    bool dserEn = true;     // bit 9 "DSER_EN"
    bool clkOut = false;    // bit 10 "CLKOUT"
    bool toaTimestamp = false; // bit 11
    bool channel[4] = {true, false, false, false}; // bits 16-19

    uint32_t word() const;
};

// The chip's general configuration (GENCFG word).
struct Tpx3GenCfg {
    uint8_t polarity = 1;     // bit 0
    uint8_t grayCnt = 0;      // bit 3
    uint8_t acqCmd = 0;       // bit 4
    uint8_t tpend = 0;        // bit 5
    uint8_t fastIo = 0;       // bit 6
    uint8_t timeroverflw = 0; // bit 7
    uint8_t seltpdig = 0;     // bit 9
    uint8_t seltpext = 0;     // bit 10
    uint8_t seltoaclk = 0;    // bit 11
    uint8_t opMode = 0;       // bits 1-2

    uint16_t word() const;
    static Tpx3GenCfg fromWord(uint16_t word);
};

struct Tpx3PllCfg {
    uint8_t Bypass = 0;     // bit 0
    uint8_t Reset = 0;      // bit 1
    uint8_t SelVcntrl = 0;  // bit 2
    uint8_t DualEdge = 0;   // bit 3
    uint8_t PhShiftDiv = 0; // bits 4-5
    uint8_t PhShiftNum = 0; // bits 6-8
    uint8_t PllOut = 0;     // bits 9-13

    uint16_t word() const;
    static Tpx3PllCfg fromWord(uint16_t word);
};

struct Tpx3OutputCfg {
    uint8_t linkMask = 0; // bits 0-7
    uint8_t value1 = 0;   // bits 8-10
    uint8_t flag1 = 0;    // bit 11
    uint8_t flag2 = 0;    // bit 12
    uint8_t value2 = 0;   // bits 13-15

    uint16_t word() const;
    static Tpx3OutputCfg fromWord(uint16_t word);
};

struct Tpx3PwrPulsing {
    uint8_t v0 = 0, v1 = 0, v2 = 0, v3 = 0; // bits 0-2, 3-5, 6-8, 9-11
    uint8_t flag = 0;                       // bit 12

    uint16_t word() const;
    static Tpx3PwrPulsing fromWord(uint16_t word);
};

// The first 6 bytes of a chip reply: header (0x7_ a command reply, low nibble 1 the command
// end), the answered command group in the high nibble of byte 1, data big-endian in 2-5.
struct Tpx3Packet {
    uint8_t b[6] = {0, 0, 0, 0, 0, 0};
};

// Makes the matrix conversion use its portable form only (for tests of both forms).
void forcePortableConversion(bool portable);

// Decoding tables of the chip's counters and fine times.
namespace tpx3tables {
// Count of the 14-bit shift-register counter (start 0x3FFF) for each state; entry 0 is 0.
const uint16_t* itot();
// Event count of a 4-bit fine-time code in the event-counting mode.
extern const uint8_t kEvent[16];
} // namespace tpx3tables

class Tpx3Mgr {
public:
    static constexpr size_t kMatrixPixels = 65536;
    static constexpr size_t kPixCfgStreamBytes = 49152;
    static constexpr size_t kMatrixBufferBytes = 4000000;
    static constexpr size_t kPixCfgReadBytes = 400000;
    static constexpr double kCommandTimeout = 2.0;

    Tpx3Mgr(FileLog* deviceLog, const std::string& deviceName);
    virtual ~Tpx3Mgr();
    Tpx3Mgr(const Tpx3Mgr&) = delete;
    Tpx3Mgr& operator=(const Tpx3Mgr&) = delete;

    // ---- connection and resets ----
    int initDevice();
    int closeDevice();
    int resetDevice();
    int resetTpx3Pwr();
    int resetTpx3();
    int resetOutFifo();
    int resetTimer();
    int setTimerT0Sync();
    int resetMatrix();
    std::string readFirmwareVersion();
    std::string readChipID();
    int setPins(const Tpx3Pins& pins);
    int setEnableIn(uint8_t on);
    int enableToaTimestamp(bool on);

    // ---- configuration registers ----
    int setPllCfg(const Tpx3PllCfg& cfg, bool readReply);
    int readPllCfg(Tpx3PllCfg* cfg);
    int setOutputCfg(const Tpx3OutputCfg& cfg, bool readReply);
    int readOutputCfg(Tpx3OutputCfg* cfg);
    int setGenCfg(const Tpx3GenCfg& cfg);
    int readGenCfg(Tpx3GenCfg* cfg);
    int setPwrPulsingCfg(const Tpx3PwrPulsing& cfg);
    int readPwrPulsingCfg(Tpx3PwrPulsing* cfg);
    void printPllConfig();
    void printGenConfig();

    // ---- DACs and test pulses ----
    int senseDac(uint8_t code);
    int setExtDac(uint8_t code);
    int setDac(uint8_t code, uint16_t value);
    int readDac(uint8_t code, uint16_t* value);
    int setTpPhasePeriod(uint8_t phase, uint8_t period);
    int setTpNumber(uint16_t number);
    int readTpCfg(uint8_t* phase, uint8_t* period, uint16_t* number);
    int setCTPR(const uint8_t ctpr[32]);
    int readCTPR(uint8_t ctpr[32]);

    // ---- pixels ----
    // size must be 65536 (-1005 otherwise, nothing sent).
    int setPixCfg(const uint8_t* cfg, size_t size);
    int loadPixCfgFromFile(const std::string& path);
    int readPixCfg(uint8_t* cfg, size_t size);
    // The 49152-byte configuration stream of a 65536-byte configuration.
    static void pixCfgToBuffer(const uint8_t* cfg, uint8_t* stream);
    // Writes the configuration bits of every received packet into cfg (size bytes).
    static void convDataToPixCfg(const uint8_t* data, size_t length, uint8_t* cfg, size_t size);
    // Sequential readout into out (count values; count must be 65536 when out is given).
    // 0; the send's code; -1 when the readout end (71 A0) was not seen; -1005 for a count
    // that is not the matrix.
    int readMatrix(uint64_t* out, size_t count, const uint8_t* maskA, const uint8_t* maskB);
    // Converts the pixel packets (first byte 0xA0-0xBF) into out[row * 256 + column].
    void convDataToFrame(const uint8_t* data, size_t length, uint64_t* out) const;
    int stopMatrixReadout();
    int sendDataDriven();

    // ---- timing ----
    int setTimer(double seconds);
    int getTimer(double* seconds);
    int getShutterStartTime(double* seconds);
    int getShutterEndTime(double* seconds);
    int getShutterStartLowRawTime(uint32_t* raw);
    int getShutterEndLowRawTime(uint32_t* raw);
    int setTriggerSettings(uint8_t mode, bool t0SyncReset);
    // 0, the failing code, or kShutterAborted when the abort flag (setAbortFlag) was seen
    // during the wait: the shutter was then stopped from the waiting thread and the link
    // marked, so that its late answer is dropped before the next exchange.
    int openShutterForTime(double seconds, bool wait, bool hwStart, bool hwStop);
    static constexpr int kShutterAborted = 1;
    // The run's abort flag, read while a shutter is waited for (the flag outlives the
    // manager). Null: the wait is not cut short.
    void setAbortFlag(const std::atomic<bool>* flag) { abortFlag = flag; }
    int abortAcq();
    double lastAcqTime() const;

    // ---- analog ----
    int setupADC(int value, bool a, bool b);
    int readADC(int chipSelect, int channel, double* volts);
    int readADCRaw(int chipSelect, int channel, uint32_t* raw);
    int readTemperature(double* degrees);
    int readTemperatureDuringAcq();
    int setBias(double volts);
    // The DAC code setBias sends for a voltage.
    static uint8_t biasCode(double volts);

    // ---- raw ----
    int sendTpx3RawData(const uint8_t* data, size_t length, double timeoutSeconds);
    int receiveTpx3RawData(uint8_t* buffer, size_t* length, double timeoutSeconds);
    int receiveAllPackets(uint8_t* buffer, size_t* length, double timeoutSeconds);
    int receiveExtraData();

    // ---- listing ----
    static std::vector<std::string> listConnectedDevices();
    static std::string getFirstConnectedDevice();

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    std::string getLastError() const { return lastError; }
    void logFunction(const char* title);

    // The chip ID of a fuse read-out (data bytes 2-5 of the reply).
    static std::string chipIdText(uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5);

    bool isOpen() const { return transport != nullptr; }
    FtdiDev* ftdi() const { return transport.get(); }
    Tpx3CmdMgr* commandManager() const { return cmdMgr.get(); }

    // Set by the device before initDevice.
    bool packetLogging = false;
    bool correctColShift = true;
    uint8_t dataChannelCount = 3;
    uint8_t clkShiftNum = 4;

    std::string chipId = "WXX-XXX";
    std::string firmwareVersion;
    Tpx3Pins pins;
    Tpx3GenCfg genCfg;
    Tpx3OutputCfg outputCfg;
    Tpx3PllCfg pllCfg;
    bool clkOutAnnounced = false;
    bool dataDriven = false;
    uint32_t rawShutterStart = 0;

private:
    // A chip command; with out the first 6 reply bytes are the data reply and the next 6
    // the command end, else the 6 bytes are the command end.
    int sendTpx3CmdRecvPacket(uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2, Tpx3Packet* out,
                              double timeoutSeconds, bool receive);
    int sendTpx3CmdRecvPacket(uint8_t header, uint8_t sub, uint16_t word, Tpx3Packet* out = nullptr)
    {
        return sendTpx3CmdRecvPacket(header, sub, uint8_t(word >> 8), uint8_t(word), out, kCommandTimeout, true);
    }
    // A matrix command with a payload. Without out, one command end is read and checked.
    // With out, replies are gathered into out until the readout end, the buffer is full or
    // the time-out passes; *capacity becomes the bytes received and *endSeen tells whether
    // the readout end came.
    int sendTpx3PixCmdRecvData(uint8_t header, const uint8_t* payload, size_t length, uint8_t* out,
                               double timeoutSeconds, size_t* capacity, bool stopAtReadoutEnd, bool* endSeen);
    int checkCommandEnd(const uint8_t* reply, uint8_t header);
    // One exchange of the two above, without the resynchronisation and the second try.
    int exchangeTpx3Packet(uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2, Tpx3Packet* out,
                           double timeoutSeconds, bool receive);
    int exchangePixCmd(uint8_t header, const uint8_t* payload, size_t length, uint8_t* out, double timeoutSeconds,
                       size_t* capacity, bool stopAtReadoutEnd, bool* endSeen);
    // Drops what a fault left in the pipe before the next exchange (see Tpx3CmdMgr::resync).
    int syncLink();
    int readTimePair(uint8_t subLow, uint8_t subHigh, double* seconds, bool print);
    // 1 answered, 0 no answer in time, -1 a read failed, kAnswerAborted the abort flag was
    // seen (the shutter is then stopped from here and its answer waited for a short while).
    int waitShutterAnswer(double seconds, bool noDeadline);
    static constexpr int kAnswerAborted = 2;
    const std::atomic<bool>* abortFlag = nullptr;
    int spiCommand(uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t flags);
    int readAdcValue(int chipSelect, int channel, uint32_t* raw);
    // readAdcValue on a connected board, then the output FIFO is reset.
    int readAdcAndReset(int chipSelect, int channel, uint32_t* raw);
    // The start of both temperature reads: its log section and the ADC set-up.
    int startTemperatureRead();
    // The low 32 bits of a time register (sub 6: shutter start, 8: shutter end).
    int readLowRawTime(uint8_t sub, uint32_t* raw);
    // A configuration register: sent as cfg.word() (and kept in *kept when given), or read
    // back through Cfg::fromWord.
    template <class Cfg>
    int writeCfg(const char* title, uint8_t header, uint8_t sub, const Cfg& cfg, Cfg* kept, bool readReply);
    template <class Cfg>
    int readCfg(const char* title, uint8_t header, uint8_t sub, Cfg* cfg);

    std::unique_ptr<FtdiDev> transport;
    FileLog* deviceLog;
    std::unique_ptr<FileLog> packetLog;
    std::unique_ptr<Tpx3CmdMgr> cmdMgr;
    std::vector<uint8_t> pixCfgFileBuffer;
    std::vector<uint8_t> matrixBuffer;
    ThreadSyncObject sync;
    std::string deviceName;
    std::string lastError;
    // The last exchange failed on a reply that was not its own (short, or another command's).
    bool replyOutOfStep = false;
    double acqStartWallTime = 0;
    double lastAcqTimeValue = 0;
};

} // namespace HwTammet
