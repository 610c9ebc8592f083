// Command manager of the network-attached Medipix3 readout board. Two TCP connections: the
// command connection carries 9-byte register commands answered by 6-byte replies, the data
// connection carries framed blocks (chip streams, SPI transfers) and the raw bytes the board
// sends back. On top of them: the SPI bridge to the board's slaves (bias module, ADC,
// calibration flash, board CPU, the readout's serial flash) and the chip operations (pins,
// channels, the operation mode register, chip identification, readout settings).
//
// Command packet: 55 cmd perif reg v3 v2 v1 v0 AA (cmd 00 read, 01 write, 03 write with
// acknowledgement). Reply: 55 .. .. perif reg AA to an acknowledged write, 55 v3 v2 v1 v0 ..
// to a read. Data packet of n payload bytes: 8 zero bytes, 55, cmd, 00, n-1 (4 bytes, most
// significant first), AA, the payload, 16 zero bytes.
//
// No lock of its own: the owner (the device, the board CPU manager, the bias modules, the
// flash store) serialises every call. Codes: 0 or a positive count on success; -100 open
// failed, -102 not connected, -103 send failed, -104 receive failed or short, -105 invalid
// acknowledgement, -10 flash stayed busy, -1005 a size or index out of range.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filelog.h"
#include "mpx3stream.h"
#include "zv/IParam.h"

class TCPSocket;

namespace HwMarlo {

// Every enumeration's value 0 is the first choice: 0 = wait / log / fill / written.
enum Ack : int { ACK = 0, NOACK = 1 };
enum Log : int { LOG = 0, NOLOG = 1 };
enum Fill : int { NOFILL = 0, FILL = 1 };
enum RegType : int { REG_IN = 0, REG_OUT = 1 };
// 0 = the selected channels also send their data, 1 = selected without data output.
enum DataOutEnabled : int { DATAOUT_ENABLED = 0, DATAOUT_DISABLED = 1 };
// 0 = a board channel number (0-4), 1 = an index into the active channel list.
enum ChanType : int { CHAN_BOARD = 0, CHAN_ACTIVE = 1 };

// Peripheries and the registers used by name.
enum : uint8_t {
    PERF_TOP = 0,
    PERF_MPX3 = 1,
    PERF_ACQ = 2,
    PERF_SPI = 3,
    PERF_BIAS = 4,
};
enum : uint8_t {
    TOP_MUX = 0,
    TOP_CFG = 1,
    TOP_GPIO = 2,
    MPX3_PINS = 1,
    MPX3_STG = 2,
    MPX3_READOUT = 3,
    MPX3_CHANS = 4,
    MPX3_OMR0L = 5,
    MPX3_OMR0H = 6,
    MPX3_OMR1L = 7,
    MPX3_OMR1H = 8,
    MPX3_OMRSET = 9,
    MPX3_CRW = 10,
    MPX3_CHIPCNT = 11,
    MPX3_MDES = 12,
    MPX3_BCNT = 13,
    ACQ_STATUS = 0,
    ACQ_START = 1,
    ACQ_ABORT = 2,
    ACQ_CNTL = 3,
    ACQ_CNTH = 4,
    ACQ_TRGSTG = 5,
    SPI_STG = 0,
    SPI_SEND = 1,
    SPI_SETMORE = 2,
};

// SPI chip selects of the board's slaves.
enum : uint8_t {
    SPI_CS_BIAS = 1,
    SPI_CS_ADC = 2,
    SPI_CS_PARAMFLASH = 4,
    SPI_CS_CPU = 8,
    SPI_CS_MARLOFLASH = 16,
};

extern const char* const LPERF_STR[4];
extern const char* const LPERF_TOP[14];
extern const char* const LPERF_MPX3[14];
extern const char* const LPERF_ACQ[14];
extern const char* const LPERF_SPI[14];
extern const char* const* const LPERF_ADDR[4];

class BrnCmdMgr {
public:
    static constexpr double DEFAULT_TIMEOUT = 1.0;
    // Bytes of one chip's OMR read-back as sent and as received; identification bytes.
    static constexpr size_t OMR_STREAM_SENT = 46;
    static constexpr size_t OMR_STREAM_RECEIVED = 48;
    static constexpr size_t OMR_PAYLOAD_SIZE = 24;
    // Readout flash: page size, largest read block, busy-poll bounds.
    static constexpr size_t FLASH_PAGE_SIZE = 256;
    static constexpr size_t FLASH_READ_BLOCK = 102400;
    static constexpr int FLASH_ERASE_BUSY_MS = 3000;
    static constexpr int FLASH_PAGE_BUSY_MS = 50;

    // Borrows the log (may be null: nothing is written, the last error is still kept).
    explicit BrnCmdMgr(FileLog* log);
    // Closes both connections.
    virtual ~BrnCmdMgr();
    BrnCmdMgr(const BrnCmdMgr&) = delete;
    BrnCmdMgr& operator=(const BrnCmdMgr&) = delete;

    // --- Connections and packets ---

    // Connects the command, then the data connection. 0; -100 when either fails (neither
    // connection is kept). Logs nothing: the caller reports the failure.
    int open(const std::string& address, uint32_t commandPort, uint32_t dataPort, double timeout);
    // Drops both connections. 0; harmless when closed.
    int close();
    bool isConnected() const { return connected; }

    // 0, -102, -103, -104 (no or a short acknowledgement), -105 (another periphery or register).
    int writeRegister(uint8_t perif, uint8_t reg, uint32_t value, Ack ack = ACK, Log logIt = LOG,
                      double timeout = DEFAULT_TIMEOUT);
    // The value (0 to 2^32-1), or -102, -103, -104.
    int64_t readRegister(uint8_t perif, uint8_t reg, Log logIt = LOG, double timeout = DEFAULT_TIMEOUT);
    // One data packet around length bytes; with ACK the board's 16 acknowledgement bytes are
    // awaited. 0, -102, -103, -1005 (null bytes or a length the packet cannot carry).
    int sendData(const unsigned char* bytes, size_t length, Fill fill, Ack ack, Log logIt = LOG,
                 double timeout = DEFAULT_TIMEOUT);
    // Up to length bytes: the count received (short only when the board closed the
    // connection), or -102, -104, -1005. With stop, a read that waits for the rest of its
    // bytes looks at it every few milliseconds and ends -104 once it is set (the bytes that
    // follow are the stopped run's, for the drain).
    int receiveData(unsigned char* buffer, size_t length, Log logIt = LOG, double timeout = DEFAULT_TIMEOUT,
                    const std::atomic<bool>* stop = nullptr);
    // Drops what the board sent on the data connection that no request is waiting for (a
    // reply or a frame it sent twice, the frames left after a stop), so that it never becomes
    // part of the next reply: reads until the connection has been quiet for quietSeconds
    // (nothing waiting at first: returns at once with quietSeconds 0), at most
    // limitSeconds (DRAIN_LIMIT_SECONDS) in all. The bytes dropped (logged as a warning), or -102.
    int drainData(double quietSeconds = 0.0, double limitSeconds = DRAIN_LIMIT_SECONDS);
    // Waits until the data connection has bytes to read (or the board closed it), stop is
    // set, or seconds have passed, looking at stop every few milliseconds: a run that is
    // stopped does not sit out a read's whole time-out. 0 readable, 1 stopped, -10 nothing in
    // time, -102 not connected.
    int waitForData(double seconds, const std::atomic<bool>& stop);
    static constexpr double DRAIN_LIMIT_SECONDS = 10.0;
    // How long a drain before a request waits for the rest of a stale reply once it has met
    // its first bytes.
    static constexpr double DRAIN_QUIET_SECONDS = 0.02;

    // --- Log ---

    // Formats the text, writes it to the log, keeps it as the last error for levels above 0.
    // Returns code.
    int log(int code, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // A debug heading without time stamp: the title, then a rule of 117 dashes unless noRule.
    void logFunction(const std::string& title, bool noRule = false);
    void logRegister(uint8_t perif, uint8_t reg, uint32_t value, RegType type);
    static std::string perifDesc(uint8_t perif);
    static std::string perifAddrDesc(uint8_t perif, uint8_t reg);
    const std::string& lastError() const { return lastErrorText; }

    // --- Board-level operations ---

    // Selects the periphery whose data the data connection carries (1 MPX3, 3 SPI).
    int switchDataPerif(uint8_t perif, Log logIt = LOG);
    int setTopConfig(uint8_t value);
    int setTopGpio(uint8_t value);
    // False also when the read fails.
    bool isTriggerMaster();
    // "Firmware v M.m (dd.mm.20yy)"; empty when the read fails.
    std::string readFirmware();

    // --- SPI bridge, ADC, readout flash ---

    // One transfer of length bytes to the slave: register mode up to 8 bytes, block mode
    // over the data connection above. receive (length bytes) may be null. 0 with *received
    // = length; -1005, or the first failing register or transfer code (-104 for a short
    // block reply).
    int spiReadWrite(const unsigned char* transmit, unsigned char* receive, size_t length, size_t* received,
                     uint8_t chipSelect, uint32_t clock, bool switchPerif, double delaySeconds);
    // 12-bit ADC input. 0; -1 not connected; a failing register code.
    int getADC(uint8_t index, uint16_t* value);
    // The 21-byte identification reply into buffer. 0 or the transfer's code.
    int marloFlashInfo(unsigned char* buffer);
    // Whether the identification names the fitted flash (JEDEC 20 BB 17).
    bool isMarloFlashConnected();
    // Reset enable and reset. 0 or the first failing transfer.
    int marloFlashReset();
    // Erases the 64 KiB sector of the address and waits for it (at most 3 s). 0, the first
    // failing transfer, or -10 when the flash stays busy.
    int marloFlashEraseSector(uint32_t address);
    // Reads length bytes in blocks of at most 102,400. 0, or the first failing block's
    // code; the data periphery is MPX3 again either way.
    int marloFlashReadData(uint32_t address, unsigned char* buffer, size_t length);
    // Programs one page (at most 256 bytes, the rest of the page written as 0x00) and waits
    // for it (at most 50 ms). 0, -1005, the first failing transfer, or -10.
    int marloFlashWritePage(uint32_t address, const unsigned char* bytes, size_t length);

    // --- Chips ---

    int setPins(uint32_t pins);
    int setPowerOn(bool on);
    int resetMedipix();
    int doSyncClocks();
    int fastClear();
    int initMedipix(bool powerCycle);
    // -1 all channels, -2 none; otherwise a board channel (0-4) or an active-list index.
    // 0, the write's code, or -1005 for a channel outside those.
    int switchChannel(int channel, DataOutEnabled dataOut, ChanType type, Log logIt = LOG);
    int setChipCount(uint32_t count);
    int sendOMR(Log logIt = LOG, Fill fill = FILL, Ack ack = ACK);
    int sendOMR(const OMR& omr, Log logIt = LOG, Fill fill = FILL, Ack ack = ACK);
    int sendOMRMode(uint8_t mode, Log logIt = LOG, Fill fill = FILL, Ack ack = ACK);
    // The read-back of one chip (46 bytes) or two (92 bytes) into out. 0, or a negative
    // code: -104 when the board sends fewer bytes than the read-back has.
    int getOMRStream(int channel, bool twoChips, ChanType type, unsigned char* out);
    // The chip identifier of one chip's read-back (bytes 22-24), such as "D04-W0001".
    static std::string chipIDFromOMRStream(const unsigned char* stream);
    // Identifiers of the chips on the active channel; the second is set only with two chips
    // per channel. 0 or the read-back's code.
    int readChipID(int activeIndex, std::string* first, std::string* second);
    // Fills the active channel list from the masked board channels that answer. 0.
    int detectChannelsAndChipCount(uint32_t mask);
    int setReadoutOMRs();
    // 0, the sum of the failing writes, or -1005 for a time that is negative or too long.
    int setAcqTimer(double seconds);
    int setupMatrixDeserializer(bool enable, uint32_t value);
    int setReadoutByteCount(uint32_t count);
    uint32_t getReadBitsSize() const;

    // --- Bias: the version 1.0 converter and the bias controller (periphery 4) ---

    // The converter code, sent twice on chip select 1. The sum of the three register
    // writes (negative on failure).
    int sendBiasCode(uint8_t code);
    // Controller off, checks its clock divider (-1 when its low four bits are 0), stores and
    // writes the default parameters, controller on. 0 or the failing write's code.
    int initBias_v3_0();
    // Writes the four stored controller values. Their results' sum.
    int commitParamsBias();
    // Reads or writes (and commits) the stored value of "BiasDeadtime", "BiasActionMaxDur",
    // "BiasRespSetpoint" or "BiasRespErrorInfVal" as an i16. 0; -1 for another name.
    int readParamBias(zv::IParam* param);
    int writeParamBias(zv::IParam* param);

    // --- Shared state (survives close) ---

    FileLog* logFile;
    TCPSocket* cmdSocket = nullptr;  // owned, null while closed
    TCPSocket* dataSocket = nullptr; // owned, null while closed
    OMR omr;
    std::string lastErrorText;
    std::vector<uint32_t> activeChannels; // bit n = board channel n
    uint32_t pins = 7;
    uint64_t activeChannelCount = 0;
    uint64_t chipsPerChannel = 1;
    bool twoChipsPerChannel = false;
    bool connected = false;
    // Set by the owner while the board streams the frames of a board-driven run on the data
    // connection: a data packet sent then drops nothing.
    std::atomic<bool> streaming{false};
    // Called (on the thread of the transfer) when the board closed or reset a connection: a
    // board that is switched off or unplugged, not one that is only slow. May be empty.
    std::function<void()> onConnectionLost;
    uint32_t biasDeadTime = 0;
    uint32_t biasMaxActionDuration = 0;
    uint32_t biasResponseSetPoint = 0;
    uint32_t biasResponseErrorValue = 0;

private:
    // Tells the owner about a connection the board closed (rc 0 with fewer bytes than asked)
    // or that failed (-11).
    void noteTransfer(int rc, int got, int wanted);
    // drainData for either connection.
    int drain(TCPSocket* socket, const char* which, double quietSeconds, double limitSeconds = DRAIN_LIMIT_SECONDS);
    void dump(const unsigned char* bytes, size_t length, const char* title, bool sameLine);
    int spiRegisterMode(const unsigned char* transmit, unsigned char* receive, size_t length, size_t* received,
                        uint8_t chipSelect, uint32_t clock, double delaySeconds);
    int spiBlockMode(const unsigned char* transmit, unsigned char* receive, size_t length, size_t* received,
                     uint8_t chipSelect, uint32_t clock, bool switchPerif);
    // Polls the status register until the write-in-progress bit clears. 0, the failing
    // transfer, or -10 after limitMs.
    int marloFlashWaitReady(uint32_t address, int limitMs);
    uint32_t channelWord(uint32_t mask, DataOutEnabled dataOut) const;
};

} // namespace HwMarlo
