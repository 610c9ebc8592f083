// Command layer of a Tammet readout running the Timepix3 firmware: the board's own 9-byte
// commands (0x55, flags, periphery, command, four argument bytes, 0xAA), board commands with
// a data block, and Timepix3 chip packets, which travel as the data block of board command
// TPX 0. It receives raw bytes and chip replies and writes every exchange to up to three
// logs (device log, packet log, transport log). It does not interpret replies: checking that
// a reply is a proper chip answer is the chip manager's work.
//
// Locks: the 9-byte commands, the command with a data block (header and block together, so
// an abort sent by another thread never lands between them) and sendRaw hold `sync`, which
// is recursive. The receive operations take no lock: the chip manager's callers hold the
// device lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "filelog.h"
#include "ftdidev.h"
#include "threads.h"

namespace HwTammet {

class Tpx3CmdMgr {
public:
    enum Periphery : uint8_t {
        PERF_TPX = 1,
        PERF_ACQ = 2,
        PERF_SPI = 3,
        PERF_RST = 4,
        PERF_INFO = 5,
    };
    enum Flags : uint8_t {
        FLAG_D = 0x01,
        FLAG_O = 0x02,
        FLAG_C = 0x04,
    };
    static constexpr double kSendTimeoutSeconds = 2.0;

    // Borrows the transport, the device log (never null) and the packet log (may be null).
    // With transportLog, keeps a log of every byte block at "<device log>.ftdi.log".
    Tpx3CmdMgr(FtdiDev* transport, FileLog* deviceLog, FileLog* packetLog, bool transportLog);
    virtual ~Tpx3CmdMgr();
    Tpx3CmdMgr(const Tpx3CmdMgr&) = delete;
    Tpx3CmdMgr& operator=(const Tpx3CmdMgr&) = delete;

    // One board command with four argument bytes. 0; the transport's negative code, or -1
    // for a write that fell short, with "Sending of command failed. Error: %d (%s).".
    int send(uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t flags);
    // A board command with the data bit and the block length, then the block. 0, the frame's
    // error as above, "Sending of command data failed. Error: %d (%s).", or -1005 for a block
    // the four length bytes cannot announce.
    int send(uint8_t periphery, uint8_t command, const uint8_t* data, size_t length, uint8_t flags);
    // One Timepix3 command packet (10 bytes) inside TPX 0.
    int sendTpx3Packet(uint32_t chipId, uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2);
    // One Timepix3 data frame (payload + 8 bytes) inside TPX 0.
    int sendT3feed(uint32_t chipId, uint8_t header, const uint8_t* payload, size_t length);
    // The bytes unchanged; 0 bytes send nothing. 0 or the failure ("Sending data failed...").
    int sendRaw(const char* data, unsigned length);

    // Up to *length bytes, each arriving byte starting the time-out again; *length becomes
    // the count received (a short read is no error). A failure drains the transport and
    // returns the negative code.
    int receiveRaw(char* buffer, unsigned* length, double timeoutSeconds);
    // Discards what the board still sends (bounded). 0.
    int getAllRemainingData(bool log);
    // A failed, short or timed-out transfer (or a reply the chip manager found out of step)
    // marks the link: late replies may still come and would be read as the answers of later
    // commands. The flag is set by every failure of this class and by markOutOfStep.
    void markOutOfStep() { mOutOfStep = true; }
    bool outOfStep() const { return mOutOfStep; }
    // For a caller that read a reply in slices and got all of it: the empty slices on the
    // way marked nothing that could come late.
    void clearOutOfStep() { mOutOfStep = false; }
    // Reads and drops what the board sends until it has been quiet for a moment, bounded in
    // time; clears the mark. 0; the transport's code for a failed read; -1 "The board does
    // not stop sending" after the bound. Called by the owner of the receive side (under the
    // device lock) before the next exchange, never from a thread that only sends a stop.
    int resync();
    // resync() when the link is marked. 0 otherwise.
    int resyncIfOutOfStep() { return mOutOfStep ? resync() : 0; }
    // What comes, no time limit, at most 10 reads. 0 with the count, or the negative code.
    int receiveRawAll(char* buffer, unsigned* length);
    // One reply of up to length bytes. 0 (also for fewer bytes: the caller checks the
    // length it needs through *received), the transport's code, or -1 "No response to
    // command received, error: %d (%s)" when nothing came.
    int receivePackets(uint8_t* buffer, size_t length, double timeoutSeconds, size_t* received = nullptr);
    // Everything arriving within the time-out, at most 10 reads; *length in: room, out:
    // count (0 is no error). 0 or the negative code.
    int receiveAllPackets(uint8_t* buffer, size_t* length, double timeoutSeconds);
    // send with flags 0 or 1, then receivePackets when the send succeeded.
    int sendRecv(uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t* buffer,
                 size_t length, bool flags, double timeoutSeconds);

    // Formats the text, writes it to the device log at level, keeps it as last error and
    // returns code.
    int logError(int code, LogLevel level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // A block to the packet log (">>>" sent, "<<<" received) and, when asked, the device log.
    void logT3feed(const uint8_t* data, size_t length, bool sent, bool alsoDeviceLog);

    std::string lastError();
    FtdiDev* transport() const { return mTransport; }

    // Log names of the board's peripheries and commands, flag letters and pin names.
    static const char* peripheryName(unsigned periphery);
    static const char* commandName(unsigned periphery, unsigned command);
    static std::string flagLetters(uint8_t flags);
    static std::string pinNames(uint32_t word);
    // "<group> <sub-command>" of a Timepix3 header and sub-command.
    static std::string tpx3CommandText(uint8_t header, uint8_t sub);

    // The command lock (recursive).
    ThreadSyncObject sync;

private:
    void logCommand(uint8_t flags, uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2,
                    uint8_t a3);
    void dumpTransport(const uint8_t* data, size_t length, bool sent);
    void dumpPacketLog(const uint8_t* data, size_t length, bool sent);
    void dumpDeviceLog(const uint8_t* data, size_t length, const char* title);
    void drain(bool log);

    FtdiDev* mTransport;
    FileLog* mDeviceLog;
    FileLog* mPacketLog;
    std::unique_ptr<FileLog> mTransportLog;
    std::string mLastError;
    bool mPacketInProgress = false;
    std::atomic<bool> mOutOfStep{false};
};

} // namespace HwTammet
