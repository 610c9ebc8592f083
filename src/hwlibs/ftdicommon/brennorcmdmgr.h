// Command manager of the Brennor-family firmware spoken by the FTDI readouts: frames the
// 9-byte commands and their data blocks, receives replies and streams in the ways the boards
// need, and writes each command to the device log in a readable form. What a command does is
// the device's business. One implementation serves both libraries that speak this firmware
// (HwTammet::CmdMgr and HwBrennor::CmdMgr); the few texts in which their logs differ follow
// the dialect given at construction.
//
// Command, 9 bytes: 0x55, flags (bit 0 D: a data block of the length in bytes 4-7 follows,
// bit 1 O, bit 2 A), peripheral, command, d0..d3 (with D the block length, most significant
// byte first), 0xAA.
//
// Locks: the four-byte send, the data-block send (header and block together, so no other
// command can come between them) and sendRaw hold `sync`, which is recursive; the receive
// operations take no lock and rely on the device lock that every exchange of a device holds.
#pragma once

#include "filelog.h"
#include "ftdidev.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

enum class CmdMgrDialect {
    Tammet,  // unlisted command numbers print as "???"; a failed reply read drains the input
    Brennor, // unlisted command numbers print as ""; packet dumps titled "Received Tpx3 packets:"
};

class BrennorCmdMgr {
public:
    enum Peripheral : uint8_t {
        PERF_TPX = 1,
        PERF_INF = 2,
        PERF_CLK = 3,
        PERF_SPI = 4,
        PERF_ACQ = 5,
        PERF_RST = 6,
    };
    enum Flags : uint8_t {
        FLAG_D = 0x01,
        FLAG_O = 0x02,
        FLAG_A = 0x04,
    };
    static constexpr double kSendTimeoutSeconds = 2.0;
    // Scratch size and reads per round when pending input is discarded.
    static constexpr size_t kDrainBytes = 500000;

    // Borrows the transport and the log (may be null: nothing is logged). Sends nothing.
    BrennorCmdMgr(FtdiDev* transport, FileLog* log, CmdMgrDialect dialect = CmdMgrDialect::Tammet);
    // Touches neither the transport nor the log.
    virtual ~BrennorCmdMgr();
    BrennorCmdMgr(const BrennorCmdMgr&) = delete;
    BrennorCmdMgr& operator=(const BrennorCmdMgr&) = delete;

    // One command with four data bytes. 0, or the transport's negative result (-1 for a
    // write that fell short) with "Sending of command failed. Error: %d (%s).".
    int send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t flags);
    // A command with flag D and the length, then the block (length 0: the header alone).
    // 0, the header's error as above, "Sending of command data failed. Error: %d (%s).", or
    // -1005 for a block longer than the four length bytes can say.
    int send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags);
    // Bytes without a header; 0 bytes send nothing. 0 or negative ("Sending data failed...").
    int sendRaw(const unsigned char* data, size_t length);

    // Reads *length bytes, each arriving byte starting the time-out again. 0 with the count
    // received in *length, which may be short (callers expecting a fixed length treat that as
    // their failure; a 0 byte follows short data); or the transport's negative code with
    // *length 0. asciiColumn adds the character column to the dump.
    int receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool asciiColumn);
    // Whatever arrives, at most *length bytes in at most 10 reads, no time limit. 0 with the
    // count in *length, or the negative code with *length 0.
    int receiveRawAll(unsigned char* buffer, size_t* length);
    int receiveAllPackets(unsigned char* buffer, size_t* length, double timeoutSeconds = 0);
    // send, then receiveRaw of length bytes: the send error, else receiveRaw's result; the
    // count received goes to *received when given.
    int sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                 unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds, bool asciiColumn,
                 size_t* received = nullptr);
    // Waits for one whole packet of length bytes, reading with a 1 s inactivity limit (never
    // past the timeout; 0.1 s while an abort flag is given, so that an abort is seen within
    // that) and dropping short reads. 0; -1 on time-out or when a read fails (a board that is
    // gone); -2 when abort is seen set after a short read. A timeout of 1e100 waits until
    // aborted.
    int waitForPacket(double timeoutSeconds, const std::atomic<bool>* abort, unsigned char* buffer, size_t length,
                      bool logTimeout, bool pauseOnShortRead);
    // Reads until the data end with the 9-byte end packet, the buffer is full or the time-out
    // passes. The count (0 or more), or -1 after a transport error.
    int receiveAllDataUntil(unsigned char* buffer, size_t size, const unsigned char* endPacket,
                            double timeoutSeconds);
    // Discards pending input (bounded, so a board that never stops cannot hold the caller).
    // 0.
    int getAllRemainingData(bool logIt);
    // A failed, short or timed-out transfer marks the link (late replies may still come and
    // would be read as the answers of later commands); so does markOutOfStep, for a reply
    // the device found wrong. resync drops what the board still sends until it is quiet
    // (bounded) and clears the mark: 0, the transport's code, or -1 "The board does not stop
    // sending". The devices call resyncIfOutOfStep under their device lock before a start
    // and before a matrix read, never from a thread that only sends a stop.
    void markOutOfStep() { mOutOfStep = true; }
    bool outOfStep() const { return mOutOfStep; }
    int resync();
    int resyncIfOutOfStep() { return mOutOfStep ? resync() : 0; }
    // Before an exchange whose reply is read, under the device lock: a marked link is
    // resynced, and bytes that wait unasked on an unmarked one (a reply twice, a foreign
    // reply, noise) mark it and are dropped the same way. 0 in step (or brought back), 1 when
    // unasked bytes were found (the last reply taken may not have been its command's), or
    // resync's negative code.
    int bringInStep();
    // After a reply of fixed length: bytes behind it mean it was shifted and is not its
    // command's own, so the link is marked: -1 "<what> followed by bytes that no command
    // asked for" (or the transport's code). 0 when nothing follows.
    int checkReplyEnd(const char* what);

    // One full-duplex exchange with the board CPU on the SPI peripheral (chip-select 7).
    // See spiTransfer for the result.
    int sendReceiveSpiCpu(const unsigned char* request, unsigned char* reply, size_t size, size_t* received);

    // Formats the message (printf rules), writes it to the log at level with the code, keeps
    // it as the last error text. Returns code.
    int logError(int code, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The debug line of a four-byte command, and of a data command (flags as the caller gave
    // them, without D).
    void logCommand(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2,
                    uint8_t d3);
    void logCommandData(uint8_t flags, uint8_t peripheral, uint8_t command, uint32_t length);
    // A heading in the log without time stamp: a blank line, the text, a line end.
    void logCommand(const char* text);

    // The log's names of peripherals, commands and the flag letters.
    static const char* peripheralName(unsigned peripheral);
    static const char* commandName(unsigned peripheral, unsigned command, CmdMgrDialect dialect);
    static std::string flagLetters(uint8_t flags);
    // Names of the set pins 0-12 of a TPX PINS value, each followed by a blank.
    static std::string pinNames(uint32_t value);

    std::string lastError();
    FtdiDev* transport() const { return mTransport; }
    FileLog* log() const { return mLog; }
    CmdMgrDialect dialect() const { return mDialect; }

    // The devices set these directly: command lines, sent-data dumps, received-data dumps.
    bool logCommands = true;
    bool logSentData = true;
    bool logReceivedData = true;

    // The command lock (recursive).
    ThreadSyncObject sync;

protected:
    std::atomic<bool> mOutOfStep{false};

private:
    // A log that writes debug lines is there.
    bool logsDebug() const;
    void drainInput(bool logIt);
    void dump(const unsigned char* data, size_t length, const char* title, bool asciiColumn);

    FtdiDev* mTransport;
    FileLog* mLog;
    CmdMgrDialect mDialect;
    std::string mLastError;
};

namespace HwTammet {
using CmdMgr = BrennorCmdMgr;
}
namespace HwBrennor {
using CmdMgr = BrennorCmdMgr;
}

// One full-duplex SPI transfer through a Brennor-family command manager M (send with four
// bytes, send with a block, receiveRaw): SPI SET (04 00 00 setWord) f0, SPI CS (00 00 00
// chipSelect) f2, SPI DATA with the bytes to send f7, receiveRaw of as many bytes, SPI CS
// (00 00 00 00) f0 to release the device, TPX DATA (00 00 00 00) f2 to give the data path
// back to the chip. A failing step skips the steps up to the release, which are always sent.
// The count received goes to *received when given; without it a short reply is a failure
// (-1, "SPI reply too short: %zu of %zu bytes"), so no caller builds on missing bytes.
// Returns the first failure, else the result of the last command.
template <class M>
int spiTransfer(M* m, uint8_t setWord, uint8_t chipSelect, const unsigned char* send, unsigned char* receive,
                size_t length, size_t* received, double timeoutSeconds)
{
    size_t got = 0;
    int result = m->send(BrennorCmdMgr::PERF_SPI, 1, 0x04, 0x00, 0x00, setWord, 0);
    if (result == 0)
        result = m->send(BrennorCmdMgr::PERF_SPI, 2, 0x00, 0x00, 0x00, chipSelect, BrennorCmdMgr::FLAG_O);
    if (result == 0)
        result = m->send(BrennorCmdMgr::PERF_SPI, 0, send, length, BrennorCmdMgr::FLAG_D | BrennorCmdMgr::FLAG_O |
                                                                       BrennorCmdMgr::FLAG_A);
    if (result == 0) {
        got = length;
        result = m->receiveRaw(receive, &got, timeoutSeconds, false);
        if (result == 0 && got < length && !received)
            result = m->logError(-1, 1, "SPI reply too short: %zu of %zu bytes", got, length);
    }
    const int released = m->send(BrennorCmdMgr::PERF_SPI, 2, 0x00, 0x00, 0x00, 0x00, 0);
    const int last = m->send(BrennorCmdMgr::PERF_TPX, 0, 0x00, 0x00, 0x00, 0x00, BrennorCmdMgr::FLAG_O);
    if (received)
        *received = got;
    if (result != 0)
        return result;
    return released != 0 ? released : last;
}
