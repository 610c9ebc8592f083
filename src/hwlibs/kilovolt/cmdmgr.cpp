// The byte-framed command protocol of the two-output sources.
#include <cstdarg>
#include <cstdio>

#include "kilovolt.h"
#include "strutils.h"

namespace HwKilovolt {

const char* const CMDTABLE[7] = {"Nothing", "Test", "FwInfo", "SourcesCount", "GetRanges", "SetVoltage", "ReadVoltCurr"};

namespace {

constexpr double kSendTimeout = 2.0;
constexpr size_t kDrainChunk = 10000;
// A source that keeps sending is not drained for ever.
constexpr int kMaxDrainChunks = 64;

} // namespace

CmdMgr::CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names, uint32_t nameCount)
    : dev(dev), log(log), names(names), nameCount(nameCount)
{
}

const char* CmdMgr::commandName(uint32_t code) const
{
    return code < nameCount ? names[code] : "Unknown";
}

int CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(lock);
    if (log)
        log->log(0, level, text);
    lastErrorText = text;
    return code;
}

int CmdMgr::failed(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatV(format, args);
    va_end(args);
    logError(code, LL_ERR, "%s", text.c_str());
    // A reply that went wrong may still have bytes on the way; they must not become the
    // start of the next reply.
    getAllRemainingData(true);
    return code;
}

std::string CmdMgr::lastError()
{
    SyncHold hold(lock);
    return lastErrorText;
}

int CmdMgr::send(uint8_t code, const uint8_t* data, uint32_t length)
{
    SyncHold hold(lock);
    // Whatever is still waiting (a stray byte after an earlier reply, the late rest of a
    // failed one) would be read as the start of this command's reply.
    dev->clearBuffers();
    const uint8_t head[2] = {0x55, code};
    int rc = dev->send(head, 2, kSendTimeout);
    if (rc < 2) {
        const int failure = rc < 0 ? rc : -1;
        return logError(failure, LL_ERR, "Sending command %02X (%s) failed. Error: %d (%s).", code, commandName(code), rc,
                        dev->lastError().c_str());
    }
    if (data && length > 0) {
        rc = dev->send(data, length, kSendTimeout);
        if (rc < int(length)) {
            const int failure = rc < 0 ? rc : -1;
            return logError(failure, LL_ERR, "Sending data for command %c (%s) failed. Error: %d (%s).", code,
                            commandName(code), rc, dev->lastError().c_str());
        }
    }
    if (log) {
        log->log(LL_DBG, "CMD %02X (%s) >>>", code, commandName(code));
        if (data && length > 0)
            log->logBuffer(0, LL_DBG, data, length, "Sent data:", true, 0, false);
    }
    return 0;
}

int CmdMgr::receive(uint8_t code, uint8_t* reply, uint32_t length, double timeout)
{
    SyncHold hold(lock);
    uint8_t got = 0;
    int rc = dev->receive(&got, 1, 1, timeout, true);
    if (rc < 1) {
        const int failure = rc < 0 ? rc : -1;
        logError(failure, LL_ERR, "Could not receive command, error: %d (%s)", rc, dev->lastError().c_str());
        getAllRemainingData(true);
        return failure;
    }
    if (log)
        log->log(LL_DBG, "CMD %02X (%s) <<< ", got, commandName(got));
    if (reply && length > 0) {
        rc = dev->receive(reply, length, length, timeout, true);
        if (rc < 0) {
            logError(-1, LL_ERR, "Command data not received, error=%d (%s)", rc, dev->lastError().c_str());
            getAllRemainingData(true);
            return -1;
        }
        if (log)
            log->logBuffer(0, LL_DBG, reply, size_t(rc), "Received data:", true, 0, false);
        if (uint32_t(rc) < length)
            return failed(-2, "Received data too short (%d < %u).", rc, length);
    }
    uint8_t termination[2] = {0, 0};
    rc = dev->receive(termination, 2, 2, 2.0, true);
    if (rc < 2)
        return failed(-3, "Missing termination of command");
    if (termination[0] != 0 || termination[1] != 0x0A)
        return failed(-4, "Command failed (error code: %d)", termination[0]);
    if (got != code)
        return failed(-5, "Instead of response %02X (%s) received %02X (%s)", code, commandName(code), got,
                      commandName(got));
    return 0;
}

int CmdMgr::sendAndWaitForResp(uint8_t code, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength,
                               double timeout)
{
    SyncHold hold(lock);
    const int rc = send(code, data, length);
    if (rc != 0)
        return rc;
    return receive(code, reply, replyLength, timeout);
}

int CmdMgr::sendRaw(const uint8_t* data, uint32_t length)
{
    SyncHold hold(lock);
    const int rc = dev->send(data, length, kSendTimeout);
    if (rc < int(length)) {
        const int failure = rc < 0 ? rc : -1;
        return logError(failure, LL_ERR, "Sending data failed. Error: %d (%s).", rc, dev->lastError().c_str());
    }
    if (log)
        log->logBuffer(0, LL_DBG, data, length, "Sent data:", true, 0, false);
    return 0;
}

int CmdMgr::receiveRaw(uint8_t* buffer, uint32_t* length, double timeout)
{
    SyncHold hold(lock);
    if (!buffer || !length || *length == 0)
        return logError(ZV_ERR_INVALID_ARG, LL_ERR, "Could not receive command, error: %d (%s)", ZV_ERR_INVALID_ARG,
                        "no buffer");
    const int rc = dev->receive(buffer, *length, *length, timeout, true);
    if (rc < int(*length)) {
        const int failure = rc < 0 ? rc : -1;
        logError(failure, LL_ERR, "Could not receive command, error: %d (%s)", rc, dev->lastError().c_str());
        *length = rc > 0 ? uint32_t(rc) : 0;
        getAllRemainingData(true);
        return failure;
    }
    return 0;
}

int CmdMgr::receiveRawAll(uint8_t* buffer, uint32_t* length)
{
    SyncHold hold(lock);
    if (!buffer || !length)
        return ZV_ERR_INVALID_ARG;
    const int rc = dev->receiveAll(buffer, *length, 10, -1);
    if (rc < 0) {
        *length = 0;
        return logError(rc, LL_ERR, "Could not receive data, error: %d (%s)", rc, dev->lastError().c_str());
    }
    *length = uint32_t(rc);
    printf("Size: %u\n", *length);
    return 0;
}

void CmdMgr::getAllRemainingData(bool logIt)
{
    SyncHold hold(lock);
    uint8_t chunk[kDrainChunk];
    for (int i = 0; i < kMaxDrainChunks; ++i) {
        const int rc = dev->receiveAll(chunk, sizeof(chunk), 5, 0.5);
        if (rc <= 0)
            break;
        if (logIt && log)
            log->logBuffer(0, LL_DBG, chunk, size_t(rc), "Remaining data:", true, 0, false);
    }
}

} // namespace HwKilovolt
