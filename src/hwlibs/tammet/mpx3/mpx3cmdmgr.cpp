/*
 * Sends commands and reads raw data or packets for an Mpx3 readout, writing its own log lines in
 * place of the base class's. Commands go through BrennorCmdMgr and are logged, with names from the
 * tables, once they have succeeded; raw transfers go straight to the transport. A failed read, or
 * a short one where a fixed length was wanted, sets mOutOfStep to record that the link may hold
 * bytes belonging to no later request.
 */
#include "mpx3cmdmgr.h"

#include <vector>

namespace HwTammet {

namespace {

const char* const kPeripherals[8] = {"???", "MPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};

// Per peripheral 1-6, commands 0-11; null marks a number without a name.
const char* const kCommands[7][12] = {
    {},
    {"DATA", "PINS", "START"},
    {"???", "INFO"},
    {"???", "COUNT", "DIVIDER", "START", "STOP"},
    {"DATA", "SET", "CS", "SEND"},
    {"???", "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG", "CNT1", "DIV1", "CNT2", "DIV2", "CNT3", "DIV3"},
    {"???", "RESET_ALL", "RESET_FIFO"},
};

// The index is the bit number in the pin word; null marks a bit that pinNames leaves out.
const char* const kPins[13] = {"PWR", "RST", "ENIN", "FCLR", "CRW", "SHTR", "TP", nullptr, "OUTEN",
                               nullptr, nullptr, nullptr, nullptr};

} // namespace

Mpx3CmdMgr::Mpx3CmdMgr(FtdiDev* transport, FileLog* log) : BrennorCmdMgr(transport, log, CmdMgrDialect::Tammet)
{
    // The base's own lines are replaced by this firmware's below; its packet wait still
    // dumps what it received.
    logCommands = false;
    logSentData = false;
}

Mpx3CmdMgr::~Mpx3CmdMgr() = default;

const char* Mpx3CmdMgr::peripheralName(unsigned peripheral)
{
    return peripheral < 8 ? kPeripherals[peripheral] : "???";
}

const char* Mpx3CmdMgr::commandName(unsigned peripheral, unsigned command)
{
    if (peripheral < 1 || peripheral > 6 || command > 11)
        return "???";
    const char* name = kCommands[peripheral][command];
    return name ? name : "";
}

// Each name is followed by a space, the last one too: 0x05 gives "PWR ENIN ". Bits from 13 up are
// ignored.
std::string Mpx3CmdMgr::pinNames(uint32_t value)
{
    std::string names;
    for (unsigned bit = 0; bit < 13; ++bit)
        if ((value & (1u << bit)) && kPins[bit]) {
            names += kPins[bit];
            names += ' ';
        }
    return names;
}

void Mpx3CmdMgr::logCommand(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2,
                            uint8_t d3)
{
    FileLog* out = log();
    if (!out)
        return;
    // Only the pin command has its data spelled out. d0 is the highest byte, so 00 00 01 01 is
    // 0x101, bits 0 and 8, logged as "PWR OUTEN ".
    const std::string pins = peripheral == PERF_MPX && command == MPX_PINS
                                 ? pinNames(uint32_t(d0) << 24 | uint32_t(d1) << 16 | uint32_t(d2) << 8 | d3)
                                 : std::string();
    out->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, peripheral, command, d0,
             d1, d2, d3, flagLetters(flags).c_str(), peripheralName(peripheral), commandName(peripheral, command),
             pins.c_str());
}

// The length stands where logCommand shows the four data bytes, high byte first: 300 appears as
// 00_00_01_2C.
void Mpx3CmdMgr::logCommandData(uint8_t flags, uint8_t peripheral, uint8_t command, uint32_t length)
{
    FileLog* out = log();
    if (!out)
        return;
    out->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, peripheral, command,
             (length >> 24) & 0xFF, (length >> 16) & 0xFF, (length >> 8) & 0xFF, length & 0xFF,
             flagLetters(flags).c_str(), peripheralName(peripheral), commandName(peripheral, command), length);
}

// Logs the number of bytes but not their content, and nothing for a count of 0.
void Mpx3CmdMgr::logByteCount(const char* title, size_t count)
{
    FileLog* out = log();
    if (!out || count == 0)
        return;
    out->log(0, LL_DBG, "%s", title);
    out->logNoTime(LL_DBG, "   Bytes: " + std::to_string(count) + "\n");
}

int Mpx3CmdMgr::send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                     uint8_t flags)
{
    // Held until the log line is written, so concurrent senders appear in the log in the order in
    // which their commands went out.
    SyncHold hold(sync);
    const int result = BrennorCmdMgr::send(peripheral, command, d0, d1, d2, d3, flags);
    if (result == 0)
        logCommand(flags, peripheral, command, d0, d1, d2, d3);
    return result;
}

int Mpx3CmdMgr::send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags)
{
    SyncHold hold(sync);
    const int result = BrennorCmdMgr::send(peripheral, command, data, length, flags);
    if (result == 0) {
        logCommandData(flags, peripheral, command, uint32_t(length));
        logByteCount("Sent data:", length);
    }
    return result;
}

int Mpx3CmdMgr::sendRaw(const unsigned char* data, size_t length)
{
    SyncHold hold(sync);
    if (length == 0)
        return 0;
    FtdiDev* t = transport();
    const int result = t->send(data, length, kSendTimeoutSeconds);
    // A partial send counts as failure: 100 of 512 bytes gives code -1, a transport error keeps
    // its own code.
    if (result < 0 || size_t(result) != length) {
        const int code = result < 0 ? result : -1;
        return logError(code, LL_ERR, "Sending data failed. Error: %d (%s).", code, t->lastError().c_str());
    }
    logByteCount("Sent data:", length);
    return 0;
}

void Mpx3CmdMgr::drain(bool logIt)
{
    std::vector<unsigned char> chunk(kDrainChunk);
    FtdiDev* t = transport();
    // Stops at the first read that is empty or fails. The limit on reads keeps a device that never
    // stops sending from holding the caller, so bytes may still be left afterwards.
    for (int i = 0; i < kDrainReads; ++i) {
        const int got = t->receiveAll(chunk.data(), chunk.size(), 1, kDrainTimeoutSeconds);
        if (got <= 0)
            break;
        if (logIt && log())
            log()->logBuffer(0, LL_DBG, chunk.data(), size_t(got), nullptr, false, 0, false);
    }
}

// A timeout with too few bytes still returns 0, so the caller has to compare *length with what it
// asked for. Only a transport error returns a negative code, after clearing the link. The last
// parameter is ignored.
int Mpx3CmdMgr::receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool)
{
    const size_t wanted = *length;
    if (wanted == 0)
        return 0;
    FtdiDev* t = transport();
    const int result = t->receive(buffer, wanted, wanted, timeoutSeconds, false);
    if (result < 0 || size_t(result) < wanted)
        mOutOfStep = true;
    if (result < 0) {
        *length = 0;
        logError(result, LL_ERR, "Could not receive command, error: %d (%s)", result, t->lastError().c_str());
        drain(true);
        return result;
    }
    *length = size_t(result);
    logByteCount("Received data:", size_t(result));
    return 0;
}

// Takes what is there, up to *length, without requiring a full block; 0 bytes is a success and
// does not set mOutOfStep.
int Mpx3CmdMgr::receiveRawAll(unsigned char* buffer, size_t* length)
{
    FtdiDev* t = transport();
    const int result = t->receiveAll(buffer, *length, 10, 0);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, t->lastError().c_str());
    }
    *length = size_t(result);
    return 0;
}

// Like receiveRawAll, but writes the received bytes to the log.
int Mpx3CmdMgr::receiveAllPackets(unsigned char* buffer, size_t* length)
{
    FtdiDev* t = transport();
    const int result = t->receiveAll(buffer, *length, 10, 0);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, t->lastError().c_str());
    }
    *length = size_t(result);
    if (log() && result > 0)
        log()->logBuffer(0, LL_DBG, buffer, size_t(result), "Received Tpx3 packets:", true, 0, false);
    return 0;
}

// Too few bytes give 0 as well, so a caller that needs the full length must pass received and
// check it.
int Mpx3CmdMgr::receivePackets(unsigned char* buffer, size_t length, double timeoutSeconds, size_t* received)
{
    if (received)
        *received = 0;
    if (length == 0)
        return 0;
    FtdiDev* t = transport();
    const int result = t->receive(buffer, length, length, timeoutSeconds, true);
    if (result < 0 || size_t(result) < length)
        mOutOfStep = true;
    if (result < 0)
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, t->lastError().c_str());
    if (received)
        *received = size_t(result);
    if (log() && result > 0)
        log()->logBuffer(0, LL_DBG, buffer, size_t(result), "Received Tpx3 packets:", true, 0, false);
    return 0;
}

int Mpx3CmdMgr::sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                         unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds, size_t* received)
{
    if (received)
        *received = 0;
    // A failed send returns at once, as no answer is to be waited for; *received is already 0
    // then.
    const int sent = send(peripheral, command, d0, d1, d2, d3, flags);
    if (sent != 0)
        return sent;
    return receivePackets(buffer, length, timeoutSeconds, received);
}

int Mpx3CmdMgr::getAllRemainingData(bool logIt)
{
    // Returns 0 even if a read in drain fails, and leaves mOutOfStep as it was.
    drain(logIt);
    return 0;
}

} // namespace HwTammet
