/*
 * Exchanges six-byte frames with a board and moves the data blocks that travel between them. A
 * full exchange runs through sendCmd: command frame, acknowledging frame, optional data out and
 * in, then a completion frame. Replies come up through waitForFrame, which filters by command
 * number, and receiveFrame, which checks the frame and may call resynchronise to find the next
 * frame start. sendCmd holds the lock sync throughout while the methods it calls take it again, so
 * the lock must be recursive. Failures pass through logError, which also keeps the text for
 * lastError.
 */
#include "framecmdmgr.h"

#include "strutils.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

namespace {

constexpr double kSendTimeout = 2.0;

// Seconds on the steady clock, so a change of the system time cannot stretch or cut a wait.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A reply counts as a refusal only when its three data bytes are all FF; FF FF 00 is an ordinary
// answer.
bool failed(const unsigned char* d)
{
    return d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF;
}

} // namespace


// Keeps the pointers without copying, so transport, log and name table must outlive the manager.
// The log, the table and single names may be null.
FrameCmdMgr::FrameCmdMgr(FtdiDev* transport, FileLog* log, const char* const* names, size_t nameCount)
    : mTransport(transport), mLog(log), mNames(names), mNameCount(nameCount)
{
}

FrameCmdMgr::~FrameCmdMgr() = default;

void FrameCmdMgr::buildFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, unsigned char frame[6])
{
    frame[0] = 0x55;
    frame[1] = command;
    frame[2] = d0;
    frame[3] = d1;
    frame[4] = d2;
    // Computed last, because checkByte is handed the frame with its first five bytes already in
    // place.
    frame[5] = checkByte(frame);
}

const char* FrameCmdMgr::commandName(uint8_t command) const
{
    return mNames && command < mNameCount && mNames[command] ? mNames[command] : "Unknown";
}

std::string FrameCmdMgr::lastError()
{
    SyncHold hold(sync);
    return mLastError;
}

// Returns the code so that a caller can log and return in one statement. The text is kept for
// lastError even when there is no log.
int FrameCmdMgr::logError(int code, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(sync);
    if (mLog)
        mLog->log(code, static_cast<LogLevel>(level), text);
    mLastError = text;
    return code;
}

// Unlike logError this leaves the last error text alone, whatever the level.
void FrameCmdMgr::logLine(int level, const std::string& text)
{
    if (mLog)
        mLog->log(0, static_cast<LogLevel>(level), text);
}

void FrameCmdMgr::dump(const unsigned char* data, size_t length, const char* title)
{
    if (mLog && length && logBuffers)
        mLog->logBuffer(0, LL_DBG, data, length, title, false, 0, false);
}

int FrameCmdMgr::sendFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2)
{
    SyncHold hold(sync);
    unsigned char frame[kFrame];
    buildFrame(command, d0, d1, d2, frame);
    const int result = mTransport->send(frame, kFrame, kSendTimeout);
    if (result != int(kFrame)) {
        const int code = result < 0 ? result : shortSendCode;
        return logError(code, LL_ERR, "Sending command \"%s\" failed. Error: %d (%s).", commandName(command), code,
                        mTransport->lastError().c_str());
    }
    logLine(LL_DBG, str::format("CMD >>> [%02X| %02X %02X %02X] %s", command, d0, d1, d2, commandName(command)));
    return 0;
}

// Returns 0 for a valid frame and the transport's own negative code when the read fails. A short
// read gives a positive number: 1 when nothing came, else the count of bytes. An invalid frame
// gives 6 or -1. waitForFrame gives up early only on codes below -1.
int FrameCmdMgr::receiveFrame(unsigned char frame[6], double timeoutSeconds)
{
    SyncHold hold(sync);
    const int result = mTransport->receive(frame, kFrame, kFrame, timeoutSeconds, true);
    if (result < int(kFrame)) {
        logError(result < 0 ? result : -1, LL_ERR, "Could not receive frame, error: %d (%s)", result,
                 mTransport->lastError().c_str());
        return result < 0 ? result : (result == 0 ? 1 : result);
    }
    if (isValid(frame) || (resync && resynchronise(frame, timeoutSeconds))) {
        logLine(LL_DBG, str::format("CMD <<< [%02X| %02X %02X %02X] %s", frame[1], frame[2], frame[3], frame[4],
                                    commandName(frame[1])));
        // Any valid frame restarts the count, so mInvalid holds the invalid frames received in a
        // row.
        mInvalid = 0;
        return 0;
    }
    logError(-1, LL_ERR, "Invalid frame (%02X | %02X |%02X %02X %02X |%02X)", frame[0], frame[1], frame[2], frame[3],
             frame[4], frame[5]);
    const unsigned n = ++mInvalid;
    // True when n is a power of two, which thins out the extra message on a bad link: the 1st,
    // 2nd, 4th and 8th invalid frame in a row return 6, the 3rd and the 5th to 7th return -1.
    if ((n & (n - 1)) == 0) {
        logError(6, LL_ERR, "Invalid frame received (%dx)", int(n));
        return 6;
    }
    return -1;
}

// Slides a six-byte window over the input until it holds a valid frame. On failure frame is left
// as it was and the bytes read are gone. Each refill gets the full timeoutSeconds, so several
// rounds can take longer than one time-out.
bool FrameCmdMgr::resynchronise(unsigned char frame[6], double timeoutSeconds)
{
    unsigned char window[kFrame];
    std::memcpy(window, frame, kFrame);
    size_t have = kFrame;
    size_t dropped = 0;
    for (;;) {
        // Starts at 1 because the window as it stands was already found invalid; each round thus
        // drops at least one byte and the search moves on.
        size_t start = 1;
        while (start < have && window[start] != 0x55)
            ++start;
        if (start >= have)
            return false;
        // For AA 55 01 02 03 04 the start is 1: five bytes move to the front and one more is read
        // to complete the frame.
        std::memmove(window, window + start, have - start);
        have -= start;
        dropped += start;
        const int got = mTransport->receive(window + have, kFrame - have, kFrame - have, timeoutSeconds, true);
        if (got <= 0 || size_t(got) < kFrame - have)
            return false;
        have = kFrame;
        if (isValid(window)) {
            std::memcpy(frame, window, kFrame);
            mSkipped += dropped;
            logLine(LL_ERR, str::format("Frame resynchronised (%d bytes skipped)", int(dropped)));
            return true;
        }
    }
}

// Returns 0 with the three data bytes in out, or -1. It also returns 0 when abort is seen set
// after a failed read, and out is then untouched, so a caller that passes abort must look at the
// flag itself.
int FrameCmdMgr::waitForFrame(uint8_t command, unsigned char* out, double timeoutSeconds,
                          const std::atomic<bool>* abort, bool logTimeout, bool pauseOnFailure)
{
    const double deadline = now() + timeoutSeconds;
    while (now() < deadline) {
        unsigned char frame[kFrame] = {};
        // Reads are cut to 1 s so that abort is looked at in between; the 1 ms floor keeps the
        // limit positive when the deadline passes after the loop test.
        const int rc = receiveFrame(frame, std::min(1.0, std::max(0.001, deadline - now())));
        if (rc == 0) {
            // A valid frame of another command, such as a late reply, is dropped and the wait goes
            // on to the same deadline.
            if (frame[1] != command)
                continue;
            if (out)
                std::memcpy(out, frame + 2, 3);
            return 0;
        }
        // A transport that fails is a board that is gone: no point in waiting further.
        if (rc < -1)
            break;
        // Missing, short and invalid frames get here; the pause keeps reads that fail at once from
        // spinning the loop.
        if (pauseOnFailure)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (abort && abort->load())
            return 0;
    }
    // A failed transport ends here as well, so the caller gets -1 for it too; the transport's code
    // is in the line receiveFrame logged.
    if (logTimeout)
        logError(-1, LL_ERR, "Timeout. Not received frame for command [%02X]", command);
    return -1;
}

// Any valid frame counts as an answer, whatever its command. The send result is not needed, since
// without a reply the attempt fails anyway. The lock is held over all attempts, pauses included.
bool FrameCmdMgr::probe(int attempts)
{
    SyncHold hold(sync);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        sendFrame(0, 0, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unsigned char frame[kFrame];
        const int rc = receiveFrame(frame, 1.0);
        // Emptied after each attempt, so that leftovers of one are not read as the answer to the
        // next or to a later command.
        mTransport->clearBuffers();
        if (rc == 0)
            return true;
    }
    return false;
}

// The match is on all six bytes, check byte included, so the data bytes must be exactly those the
// board will send.
int FrameCmdMgr::skipAllDataUntilFrame(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double timeoutSeconds)
{
    unsigned char frame[kFrame];
    buildFrame(command, d0, d1, d2, frame);
    SyncHold hold(sync);
    if (mTransport->skipAllUntilPattern(frame, kFrame, timeoutSeconds) < 0)
        return logError(-1, LL_ERR, "Timeout. Not received frame for command [%02X] ", command);
    return 0;
}

// Takes no lock itself. endFrame must point to a whole frame, and any transport failure is
// reported as -1 with the time-out text.
int FrameCmdMgr::receiveAllDataUntil(unsigned char* buffer, size_t size, const unsigned char* endFrame,
                                 double timeoutSeconds)
{
    const int result = mTransport->receiveAllUntilPattern(buffer, size, endFrame, kFrame, timeoutSeconds);
    if (result < 0)
        return logError(-1, LL_ERR, "Timeout. Not received data & frame");
    dump(buffer, size_t(result), "Received data:");
    return result;
}

int FrameCmdMgr::receiveAll(unsigned char* buffer, size_t size)
{
    const int result = mTransport->receiveAll(buffer, size, 100, 0);
    if (result > 0)
        dump(buffer, size_t(result), "Received data:");
    else if (result < 0)
        logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, mTransport->lastError().c_str());
    // 0 means that nothing was waiting; it is neither logged nor an error.
    return result;
}

int FrameCmdMgr::sendData(const unsigned char* data, size_t length)
{
    const int result = mTransport->send(data, length, kSendTimeout);
    if (result != int(length)) {
        const int code = result < 0 ? result : -1;
        return logError(code, LL_ERR, "Sending data failed, error=%d (%s)", code, mTransport->lastError().c_str());
    }
    dump(data, length, "Sent data:");
    return 0;
}

int FrameCmdMgr::receiveData(unsigned char* buffer, size_t length, size_t* received, double timeoutSeconds)
{
    const int result = mTransport->receive(buffer, length, length, timeoutSeconds, true);
    // Set before the checks, so a caller learns how much arrived even when the result is -2 for
    // short data.
    if (received)
        *received = result > 0 ? size_t(result) : 0;
    if (result < 0)
        return logError(-1, LL_ERR, "Command data not received, error=%d (%s)", result,
                        mTransport->lastError().c_str());
    dump(buffer, size_t(result), "Received data:");
    if (size_t(result) < length)
        return logError(-2, LL_ERR, "Received data too short (%d < %u) (%s).", result, unsigned(length),
                        mTransport->lastError().c_str());
    return 0;
}

// Returns 0 or the first failure: sendFrame's code, -1 for a missing frame or failed data read, -2
// for a refused command or short data, -3 for data not sent in full, -4 for a refusal after the
// data.
int FrameCmdMgr::sendCmd(uint8_t command, const unsigned char data[3], const unsigned char* out, size_t outLength,
                     unsigned char* ack, double timeoutSeconds, unsigned char* in, size_t inLength,
                     unsigned char* completion)
{
    SyncHold hold(sync);
    if (mLog)
        mLog->logNoTime(LL_DBG, "------------------------------------------------------------\n");
    if (int rc = sendFrame(command, data[0], data[1], data[2]))
        return rc;
    unsigned char a[3] = {};
    // No abort flag is passed, so 0 here does mean that a frame came and a is filled.
    if (waitForFrame(command, a, timeoutSeconds, nullptr, true, false) != 0)
        return -1;
    // Copied before the refusal check, so the caller also sees the bytes of a refused command.
    if (ack)
        std::memcpy(ack, a, 3);
    if (failed(a))
        return logError(-2, LL_ERR, "Command \"%s\" failed (%02X %02X %02X).", commandName(command), a[0], a[1],
                        a[2]);
    if (out && outLength) {
        const int result = mTransport->send(out, outLength, kSendTimeout);
        if (result != int(outLength))
            return logError(-3, LL_ERR, "Sending data failed, error=%d (%s)", result, mTransport->lastError().c_str());
        dump(out, outLength, "Sent data:");
    } else if (!(in && inLength)) {
        // Without data in either direction the acknowledgement ends the exchange; waiting for a
        // completion frame would run into the time-out.
        return 0;
    }
    // The data read has its own 2 s limit; timeoutSeconds applies to the two frame waits.
    if (in && inLength)
        if (int rc = receiveData(in, inLength, nullptr, 2.0))
            return rc;
    unsigned char c[3] = {};
    if (waitForFrame(command, c, timeoutSeconds, nullptr, true, false) != 0)
        return -1;
    if (completion)
        std::memcpy(completion, c, 3);
    if (failed(c))
        return logError(-4, LL_ERR, "Command (%s) data not OK  (%02X %02X %02X).", commandName(command), c[0], c[1],
                        c[2]);
    return 0;
}

// For commands without a data block: both short forms pass no buffers, so one acknowledging frame
// completes them.
int FrameCmdMgr::sendCmd(uint8_t command, const unsigned char data[3], unsigned char* ack, double timeoutSeconds)
{
    return sendCmd(command, data, nullptr, 0, ack, timeoutSeconds, nullptr, 0, nullptr);
}

int FrameCmdMgr::sendCmd(uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, double timeoutSeconds)
{
    const unsigned char data[3] = {d0, d1, d2};
    return sendCmd(command, data, nullptr, 0, nullptr, timeoutSeconds, nullptr, 0, nullptr);
}
