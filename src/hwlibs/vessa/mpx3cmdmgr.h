// Command manager of the Medipix3 board (one Medipix3RX chip on a Daskor FPGA board): the
// board's register map, the chip's control pins in a board register, the chip's serial
// commands (OMR, DACs, test-pulse register, chip ID, counter loads and reads) framed on the
// data pipes, the shutter timer, and a fixed text form of every register access, pin change
// and transfer in the device log when one is attached.
//
// Register map (peripheral, register): 1 PIPEIN (0 DATASIZE); 2 PIPEOUT (0 DATASIZE, 1 INFIFO);
// 3 SPI (0 STG, 1 SEND); 4 MPX3 (1 PINS: write the pin word, read bit 0 shutter timer running
// and bit 1 test pulses running; 2 ENOUT; 3 READDATA; 4 TMRLOW; 5 TMRHIGH; 6 SHTROPEN;
// 7 SHTRCLOSE; 8 TP).
//
// Results: 0 or a negative code (-105 without an open board, -1 for a failed register,
// wire or pipe access, -1005 for buffers that do not fit), with the text kept as the last
// message. Every primitive holds the manager's recursive lock; a chip sequence of several
// primitives is serialised by the board device.
#pragma once

#include "filelog.h"
#include "mpx3stream.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class FPDev;

namespace HwVessa {

// The seven chip control pins, one byte each (0 or 1), in the order of their bits in the pin
// word.
struct Mpx3Pins {
    uint8_t pwr = 0;
    uint8_t rst = 1;     // reset, active low
    uint8_t enin = 1;    // enable-in, active low
    uint8_t fclr = 1;
    uint8_t shtr = 1;    // shutter, active low
    uint8_t shrcrw = 0;
    uint8_t synclk = 0;  // set only for the one write of a sync clock
    uint32_t word() const;
};

class Mpx3CmdMgr {
public:
    enum Peripheral : uint8_t {
        PERIF_PIPEIN = 1,
        PERIF_PIPEOUT = 2,
        PERIF_SPI = 3,
        PERIF_MPX3 = 4,
    };
    enum Mpx3Register : uint32_t {
        MPX3_PINS = 1,
        MPX3_ENOUT = 2,
        MPX3_READDATA = 3,
        MPX3_TMRLOW = 4,
        MPX3_TMRHIGH = 5,
        MPX3_SHTROPEN = 6,
        MPX3_SHTRCLOSE = 7,
        MPX3_TP = 8,
    };
    static constexpr double kTicksPerSecond = 1.0081e8;
    // Bytes of the buffer a counter read lands in (a full 12-bit read is 98,328 bytes).
    static constexpr size_t kReadBuffer = 99304;
    static constexpr size_t kLoadFrame = 49212;
    static constexpr size_t kLoadHalf = 49152;

    // Neither pointer is owned; a null log means no traffic logging.
    Mpx3CmdMgr(FPDev* board, FileLog* log);
    virtual ~Mpx3CmdMgr();
    Mpx3CmdMgr(const Mpx3CmdMgr&) = delete;
    Mpx3CmdMgr& operator=(const Mpx3CmdMgr&) = delete;

    // ---- primitives (each under the lock) ----
    int writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool logIt);
    // The register value, or -1 after "Could not receive register (rc = %d)".
    long readRegister(uint8_t peripheral, uint32_t reg, bool logIt);
    void logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written);
    // Formats, logs (with a log), keeps the text as the last message for levels above 0;
    // returns code.
    int log(int code, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    int switchDataPerif(uint8_t peripheral, bool outputEnable);
    // The length, or the negative result after "Cannot send data (rc = %d)".
    int sendData(const uint8_t* buffer, size_t length, bool logIt);
    long receiveData(uint8_t* buffer, size_t length, bool logIt);
    void setOutputDataSize(uint32_t bytes);
    long inOutputFifo();
    long outputDataSent();
    long readWireOut();
    std::string getFirmwareVersion();
    int setPins(Mpx3Pins pins);
    void logPins(const Mpx3Pins& pins, uint32_t word);
    int setPower(bool on);
    int setShutter(uint8_t state);
    int setEnableIn(uint8_t state);
    int setSyncClocks();
    // Reset sequence under the lock for its whole length. 0 or the first failure.
    int resetMedipix();

    // ---- composite operations ----
    int powerOn() { return setPower(true); }
    int powerOff() { return setPower(false); }
    int openShutter() { return setShutter(0); }
    int closeShutter() { return setShutter(1); }
    int enableOutput(uint8_t state);
    int resetPower();
    void logFunction(const char* text);
    int sendOMR();
    int setOMR(OMR omr);
    int setOMRMode(uint8_t mode);
    // Sends length bytes as one chip transfer, rounded up to whole 32-bit words with zeros.
    int sendMpx3Data(const uint8_t* buffer, size_t length, bool logIt);
    int sendMpx3DataAndReceive(const uint8_t* send, uint8_t* receive, size_t length, bool logIt);
    // Reads an n-byte chip stream into buffer, which holds 4 * round((n + 10) / 4) bytes.
    int readMpx3Data(uint8_t* buffer, size_t n);
    // Reads and drops what the output FIFO still holds (bounded). 0, or the failure.
    int drainOutput();
    static constexpr int kMaxDrainReads = 16;
    // dacs: 27 values (-1005 for fewer).
    int setDacs(const uint16_t* dacs, size_t count);
    // ctpr: 32 bytes.
    int setCTPR(const unsigned char* ctpr);
    // The chip ID text, empty when the read failed.
    std::string readChipID();
    static std::string getFuseText(const uint8_t* bytes, int* wafer, int* number);
    // Bytes a counter read of the kept OMR's depth and selection asks the chip for.
    size_t counterStreamLength() const;
    // buffer: kReadBuffer bytes.
    int readMatrixStream(uint8_t* buffer, uint8_t counter);
    // Reads one counter into matrix (65,536 values), OR-ing its bits into what the matrix holds
    // (the caller zeroes it; a 24-bit read adds its low half to the high half read before).
    // With replace the matrix need not be zeroed: the read leaves what it would leave in a
    // zeroed one. With convert the values are turned into counts with the kept depth's table:
    // a 24-bit read is converted when its second (low) half is in, both halves; the high half
    // alone is not. A failed read leaves the matrix as it was.
    int readMatrixSingleCounter(unsigned int* matrix, uint8_t counter, bool lowCounter, bool convert,
                                bool replace = false);
    // stream: a full-width 12-bit stream (98,304 bytes). 0 or the first failure.
    int writeMatrixStream(const uint8_t* stream, uint8_t counter);
    int writeMatrixSingleCounter(const unsigned int* matrix, uint8_t counter, bool lowCounter);
    int setShutterTime(double seconds);
    // Opens the shutter for the time and waits until the board's timer has run out or *abort
    // is set. 0, or the negative code of a failed status read.
    int openShutterForTime(double seconds, const std::atomic<bool>* abort);
    int readAcqRunning();
    int readTpRunning();
    void logWireIn(uint32_t oldValue, uint32_t newValue);

    // Decodes a counter stream (from byte 4 of a read buffer) into matrix with the kept OMR's
    // depth and selection, and converts it as readMatrixSingleCounter does (replace as there).
    void decodeCounterStream(const uint8_t* buffer, unsigned int* matrix, bool lowCounter, bool convert,
                             bool replace = false) const;

    OMR& omr() { return mOmr; }
    const Mpx3Pins& pins() const { return mPins; }
    const std::string& lastMessage() const { return mLastMessage; }

    static const char* peripheralName(unsigned peripheral);
    static const char* registerName(unsigned peripheral, unsigned reg);

private:
    // switchDataPerif, ENOUT 0, ENIN low, the frame, ENIN high (with its sync clock).
    int serialTransfer(const uint8_t* frame, size_t length);

    ThreadSyncObject mLock;
    FPDev* mBoard;
    FileLog* mLog;
    Mpx3Pins mPins;
    OMR mOmr;
    std::string mFirmwareVersion;
    std::string mLastMessage;
};

} // namespace HwVessa
