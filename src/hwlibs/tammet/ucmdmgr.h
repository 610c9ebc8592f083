// Command manager of the ostrel-family firmware of the Tammet readout: every command is one
// 6-byte frame (0x55, command, three data bytes, check byte = XOR of bytes 1-4), which the
// board answers with a frame of the same command (FF FF FF: the command failed); data blocks
// travel between that acknowledgement and a completion frame of the command.
//
// Locks: sendFrame, receiveFrame and sendCmd hold `sync` (recursive), so one exchange is never
// interleaved with another; the data-only operations rely on their callers (the device lock).
#pragma once

#include "filelog.h"
#include "ftdidev.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace HwTammet {

// Names of the Medipix2 firmware's commands by code (82 entries; "Unknown" where none).
extern const char* const MPX2CMDTABLE[82];

class UCmdMgr {
public:
    static constexpr size_t kFrame = 6;
    static constexpr size_t kNames = 82;

    // Borrows the transport, the log (may be null) and the name table (kNames entries).
    UCmdMgr(FtdiDev* transport, FileLog* log, const char* const* names);
    virtual ~UCmdMgr();
    UCmdMgr(const UCmdMgr&) = delete;
    UCmdMgr& operator=(const UCmdMgr&) = delete;

    // The frame of a command and its check byte.
    static void buildFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, unsigned char frame[6]);
    static uint8_t checkByte(const unsigned char* frame) { return uint8_t(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]); }

    // One frame out. 0 or the transport's negative result.
    int sendFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2);
    // Exactly 6 bytes in. 0 for a valid frame; the transport's negative code; 1-5 for the
    // bytes of a short frame (1 when none came); for an invalid frame 6 at the 1st, 2nd, 4th,
    // 8th ... invalid frame in a row (with a summary line) and -1 otherwise.
    int receiveFrame(unsigned char frame[6], double timeoutSeconds);
    // Waits for the frame of command, skipping valid frames of other commands; its data bytes
    // go to out. 0; 0 as well when abort is seen set after a failed receive (the caller looks
    // at the flag); -1 on time-out or when the transport fails (a board that is gone).
    int waitForFrame(uint8_t command, unsigned char* out, double timeoutSeconds, const std::atomic<bool>* abort,
                     bool logTimeout, bool pauseOnFailure);
    // Discards input until the board's frame of command with these bytes has passed. 0 or -1.
    int skipAllDataUntilFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double timeoutSeconds);
    // Reads until the data end with the 6-byte end frame, the buffer is full or the time-out
    // passes. The count, or -1 after a transport error.
    int receiveAllDataUntil(unsigned char* buffer, size_t size, const unsigned char* endFrame, double timeoutSeconds);
    // Whatever arrives (at most size bytes, 100 reads). The count or the transport's code.
    int receiveAll(unsigned char* buffer, size_t size);
    // 0 or the transport's negative code.
    int sendData(const unsigned char* data, size_t length);
    // Exactly length bytes: 0; -1 transport failure; -2 fewer bytes (the count goes to
    // received when given).
    int receiveData(unsigned char* buffer, size_t length, size_t* received, double timeoutSeconds);

    // One exchange: frame, acknowledgement (its bytes to ack), the data to send, the data to
    // receive, the completion frame (its bytes to completion). 0; -1 no acknowledgement or
    // completion in time; -2 acknowledgement FF FF FF; -3 the data could not be sent; -4
    // completion FF FF FF; or a lower-level error.
    int sendCmd(uint8_t command, const unsigned char data[3], const unsigned char* out, size_t outLength,
                unsigned char* ack, double timeoutSeconds, unsigned char* in, size_t inLength,
                unsigned char* completion);
    int sendCmd(uint8_t command, const unsigned char data[3], unsigned char* ack, double timeoutSeconds);
    int sendCmd(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double timeoutSeconds);

    // Formats the message, writes it to the log at level, keeps it as the last error.
    // Returns code.
    int logError(int code, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));

    const char* commandName(uint8_t command) const;
    std::string lastError();
    FtdiDev* transport() const { return mTransport; }
    unsigned invalidFrames() const { return mInvalid; }

    ThreadSyncObject sync;

private:
    void dump(const unsigned char* data, size_t length, const char* title);
    void logLine(int level, const std::string& text);

    FtdiDev* mTransport;
    FileLog* mLog;
    const char* const* mNames;
    unsigned mInvalid = 0;
    std::string mLastError;
};

} // namespace HwTammet
