// Command manager of the Timepix USB 3 board (one Timepix chip on an FPGA board): the
// board's register map, the Timepix control pins on wire-in 1, the data periphery select on
// wire-in 0, data blocks through the pipes, the firmware version, and a fixed text form of
// every register access, pin change and transfer in the device log when one is attached.
//
// Register map (peripheral, register): 1 PIPEIN (0 SIZE); 2 PIPEOUT (0 SIZE, 1 INFIFO, 2 output
// time-out); 3 SPI (0 STG, 1 SEND); 4 TPXSER (0 STG, 1 COUNTER); 5 TPXPAR (0 STG, 1 COUNTER,
// 2 READOUT); 6 ACQ (0 status, 1 START, 2 STOP, 3 STG, 4 CNTLO, 5 CNTHI, 6 ACQCNT, 7 TRGTMT,
// 16 PSWAIT, 17 PRECLK, 18 TPXCLK, 19 POSTCLK).
//
// No lock of its own: the board device serialises whole sequences. Results pass the board
// access codes through (-105 without an open board, the kit's negative codes otherwise).
#pragma once

#include "filelog.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class FPDev;

namespace HwVessa {

// The eleven Timepix control pins, in the order of their bits in the pin word and of their
// names in the log.
struct TpxPins {
    bool pwr = true;     // chip power on
    bool rst = false;    // reset, active low
    bool enin = true;    // enable-in, active low
    bool m0 = false;     // mode bits
    bool m1 = false;
    bool shtr = true;    // shutter
    bool ps = false;     // parallel select
    bool pol = true;     // polarity positive
    bool entp = false;   // test-pulse enable
    bool seren = true;   // serial periphery enable (bit 16)
    bool paren = false;  // parallel periphery enable (bit 17)

    static constexpr int kCount = 11;
    bool at(int index) const;
    // Wire-in 1: bits 0-8 PWR..ENTP, bit 16 SEREN, bit 17 PAREN.
    uint32_t word() const;
};

class Mpx2CmdMgr {
public:
    enum Peripheral : uint8_t {
        PERIF_PIPEIN = 1,
        PERIF_PIPEOUT = 2,
        PERIF_SPI = 3,
        PERIF_TPXSER = 4,
        PERIF_TPXPAR = 5,
        PERIF_ACQ = 6,
    };
    static constexpr unsigned kPipeIn = 0x80;
    static constexpr unsigned kPipeOut = 0xA0;
    static constexpr size_t kBlockSize = 1024;
    // Largest read one drain pass allocates, and the limits after which a FIFO that keeps
    // reporting data is given up.
    static constexpr uint64_t kMaxDrainChunk = uint64_t(64) << 20;
    static constexpr uint64_t kMaxDrainTotal = uint64_t(1) << 30;
    static constexpr int kMaxDrainReads = 1024;

    // Neither pointer is owned; a null log means no traffic logging.
    Mpx2CmdMgr(FPDev* board, FileLog* log);
    virtual ~Mpx2CmdMgr();

    void setFpTimeout(unsigned timeoutMs);

    // Logs an "RGIN" line and writes the register; the board's result.
    int writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value);
    // The register value, or -1 after "Could not receive register (rc = %d)".
    long readRegister(uint8_t peripheral, uint32_t reg);
    // Logs an "RGIN" (written) or "RGOUT" line without touching the board.
    void logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written);
    // Formats the message, logs it at `level` (with a log), keeps it as the last error;
    // returns `code`.
    int logError(int code, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Wire-in 0 = enable << 8 | peripheral, pushed at once. The result is not reported.
    void switchDataPerif(uint8_t peripheral, bool outputEnable);
    // Writes PIPEIN SIZE and sends the bytes on pipe 0x80. The length, or a negative code after
    // "Cannot send data (rc = %d)" (a board that takes fewer bytes than the whole blocks
    // gives -1).
    int sendData(const uint8_t* buffer, size_t length);
    // Reads `length` bytes from pipe 0xA0. 0, or a negative code after "Cannot receive data
    // (rc = %d)" (fewer bytes than asked give -1).
    int receiveData(uint8_t* buffer, size_t length, size_t blockSize);
    // Bytes waiting in the output FIFO / already handed out over pipe-out since PIPEOUT SIZE
    // was last written (whole blocks); 0 after a failed read.
    long inOutputFifo();
    long outputDataSent();
    // PIPEOUT SIZE = bytes / 4.
    void setOutputDataSize(uint32_t bytes);
    // Output time-out in ticks of the 100.8 MHz clock, saturated at 0xFFFFFFFF (about 42.6 s);
    // negative or not-a-number times give 0. The write's result.
    int setOutputTimeout(double seconds);
    // The output time-out register, or -1 after a failed read.
    long outputTimeout();

    // Sends the word of `pins` (the kept pins do not change).
    void sendPins(const TpxPins* pins);
    void logPins(const TpxPins* pins);
    void setTpxPower(bool on);
    void setTpxReset(bool active);
    void setTpxEnableIn(bool enable);
    void setTpxPolarityPositive(bool positive);
    void setTpxEnableTp(bool enable);
    void setTpxParallelMode(bool parallel);
    void setTpxM0M1(bool m0, bool m1);
    void setTpxModeSetDacs();
    void setTpxModeReadMatrix();
    void setTpxModeWriteMatrix();
    void setTpxModeMeasurement();
    const TpxPins& pins() const { return mPins; }

    // "Firmware v 1.2 (31.08.2025)" from wire-out 0x20; a read of 0 or less keeps the last text.
    std::string getFirmwareVersion();
    // Reads and drops what waits in the output FIFO. 0, or the negative result of a failed
    // receive; -1 when the FIFO does not empty within the drain limits.
    int readRemainingData();
    int resetDevice();

    const std::string& lastError() const { return mLastError; }
    // A flag the manager sets when a board call fails the way a board that is gone does (the
    // kit's failed-transfer code -1, or no open board): the owner reports itself disconnected
    // then. Not owned; null for none.
    void setLostFlag(std::atomic<bool>* flag) { mLost = flag; }

    // Log names of peripherals and registers (7 characters, blanks included).
    static const char* peripheralName(unsigned peripheral);
    static const char* registerName(unsigned peripheral, unsigned reg);

private:
    // Logs the pin line (its format takes the new word, then `state`) and sends the word.
    void pinsChanged(const char* format, const char* state);
    // Passes a board result through, setting the lost flag for the codes of a vanished board.
    long long noteResult(long long rc);

    FPDev* mBoard;
    FileLog* mLog;
    std::string mFirmwareVersion;
    TpxPins mPins;
    std::string mLastError;
    std::atomic<bool>* mLost = nullptr;
};

} // namespace HwVessa
