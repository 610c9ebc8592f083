// Command manager of the readout firmwares that speak 6-byte frames (the ostrel-family
// firmware of the Tammet readout, the old Brennor firmware): every command is one frame
// (0x55, command, three data bytes, check byte = XOR of bytes 1-4), which the board answers
// with a frame of the same command (FF FF FF: the command failed); data blocks travel between
// that acknowledgement and a completion frame of the command. Each library keeps its own
// command-name table and a thin subclass (HwTammet::UCmdMgr, HwBrennor::CmdMgrOld).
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

class FrameCmdMgr {
public:
    static constexpr size_t kFrame = 6;

    // Borrows the transport, the log (may be null) and the name table (nameCount entries).
    FrameCmdMgr(FtdiDev* transport, FileLog* log, const char* const* names, size_t nameCount);
    virtual ~FrameCmdMgr();
    FrameCmdMgr(const FrameCmdMgr&) = delete;
    FrameCmdMgr& operator=(const FrameCmdMgr&) = delete;

    // The frame of a command and its check byte.
    static void buildFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, unsigned char frame[6]);
    static uint8_t checkByte(const unsigned char* frame) { return uint8_t(frame[1] ^ frame[2] ^ frame[3] ^ frame[4]); }
    static bool isValid(const unsigned char* frame) { return frame[0] == 0x55 && checkByte(frame) == frame[5]; }

    // One frame out. 0, the transport's negative result, or shortSendCode when fewer than 6
    // bytes went out.
    int sendFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2);
    // Exactly 6 bytes in. 0 for a valid frame; the transport's negative code; 1-5 for the
    // bytes of a short frame (1 when none came); for an invalid frame 6 at the 1st, 2nd, 4th,
    // 8th ... invalid frame in a row (with a summary line) and -1 otherwise. With resync, an
    // invalid frame is first searched for a later 0x55: the bytes before it are dropped, the
    // frame is completed from the input and taken when its check byte holds (a lost byte
    // costs one frame, not every later one).
    int receiveFrame(unsigned char frame[6], double timeoutSeconds);
    // Waits for the frame of command, skipping valid frames of other commands; its data bytes
    // go to out. 0; 0 as well when abort is seen set after a failed receive (the caller looks
    // at the flag); -1 on time-out or when the transport fails (a board that is gone).
    int waitForFrame(uint8_t command, unsigned char* out, double timeoutSeconds, const std::atomic<bool>* abort,
                     bool logTimeout, bool pauseOnFailure);
    // The connection test: up to attempts times a bare frame of command 0, 100 ms, one frame
    // read of up to 1 s and a flush of the transport. True at the first valid frame.
    bool probe(int attempts);
    // Discards input until the board's frame of command with these bytes has passed (under
    // `sync`, so no frame read of another thread runs at the same time). 0 or -1.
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
    // Bytes dropped by resynchronisation since construction.
    size_t skippedBytes() const { return mSkipped; }

    ThreadSyncObject sync;
    // Set by the owner before the first command.
    bool logBuffers = true;     // data blocks are hex-dumped into the log
    bool resync = false;        // invalid frames are resynchronised (receiveFrame)
    int shortSendCode = -1;     // the result of a frame that went out short

private:
    void dump(const unsigned char* data, size_t length, const char* title);
    void logLine(int level, const std::string& text);
    // Looks for a valid frame starting at a later 0x55 of the invalid one; true with it in frame.
    bool resynchronise(unsigned char frame[6], double timeoutSeconds);

    FtdiDev* mTransport;
    FileLog* mLog;
    const char* const* mNames;
    size_t mNameCount;
    unsigned mInvalid = 0;
    size_t mSkipped = 0;
    std::string mLastError;
};
