/*
 * Exchanges commands and data with a Timepix3 readout through an FtdiDev, and logs the traffic at
 * up to three levels: raw transport, chip packets and device log. A command is a 9-byte frame
 * between 0x55 and 0xAA, optionally followed by a data block; chip packets travel as such a block.
 * Senders hold sync for a whole command, and since they call one another and logError while
 * holding it, the lock must allow re-entry by its own thread. A failed or short transfer sets
 * mOutOfStep, which says that stray bytes may be under way; resync clears it once the board has
 * gone quiet.
 */
#include "tpx3cmdmgr.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "linkresync.h"
#include "strutils.h"

namespace HwTammet {

namespace {

constexpr int kErrInvalidArg = -1005;
// Limits of one receiveAll in drain. With 64 rounds of 10000 bytes it discards at most 640,000
// bytes, more than one whole matrix readout.
constexpr size_t kDrainBytes = 10000;
constexpr int kDrainReads = 5;
constexpr double kDrainTimeout = 0.5;
constexpr int kReceiveAllReads = 10;
// Rounds of discarding before giving up on a board that keeps sending.
constexpr int kDrainRounds = 64;
// Before the next exchange after a fault, what the board still sends is dropped for at most
// this long (a whole matrix readout, 393,222 bytes, takes a fraction of it).
constexpr double kResyncSeconds = 5.0;

// Indexed by the periphery byte of a command, as are the rows of kCommands. New entries must keep
// the positions, and peripheryName and commandName repeat the sizes as literals.
const char* const kPeripheries[6] = {"???", "TPX", "ACQ", "SPI", "RST", "INFO"};
// Ten command places per periphery; an empty text is a place without a name.
const char* const kCommands[6][10] = {
    {"???", "???", "???", "???", "???", "???", "???", "???", "???", "???"},
    {"???", "SETPINS", "CLEARFIFO", "SENDSPI", "", "", "", "", "", ""},
    {"???", "CNTLOW", "CNTHIGH", "START", "STOP", "", "", "", "", ""},
    {"DATA", "PARAMS", "CS", "SEND", "", "", "", "", "", ""},
    {"???", "RESET_ALL", "RESET_FIFO", "", "", "", "", "", "", ""},
    {"???", "INFO", "", "", "", "", "", "", "", ""},
};
// Indexed by bit number in the pin word; the empty texts at 6 and 7 hold the places of bits
// without a name.
const char* const kPins[11] = {"RESET", "ENIN", "T0SYNC", "SHUTTER", "PWRPLS", "EXTPLS", "", "", "PWRON", "DSER_EN",
                               "CLKOUT"};

const char* const kTpx3Groups[8] = {"ANALOG", "OUTPUT", "PLL", "GENCFG", "TIMER", "", "", "CONTROL"};
// The row is the high half of the header byte, the column the low half. Rows with fewer than 16
// texts are filled up with null pointers, which orEmpty turns into empty strings before they reach
// std::string.
const char* const kTpx3Subs[8][16] = {
    {"SENSE_DAC", "EXT_DAC", "SET_DAC", "RD_DAC", "", "", "", "", "EF_BURN", "EF_READ", "EF_BURNCFG", "",
     "TP_PERIOD", "TP_PLS_NUM", "TP_CFG_RD", "TP_INT_FIN"},
    {"SET_CFG", "READ_CFG"},
    {"SET_CFG", "READ_CFG"},
    {"SET", "READ", "", "", "SLVCFG", "SLVCGF_RD", "", "", "", "", "", "", "PWR_PLS_PAT", "PWR_PLS_CFG_RD", "",
     "PWR_PLS_ON_FIN"},
    {"RESET", "SET_15_0", "SET_31_16", "SET_47_32", "RQ_LOW", "RQ_HIGH", "RIS_SHUT_LOW", "RIS_SHUT_HIG",
     "FAL_SHUT_LOW", "FAL_SHUT_HIGH", "T0SYNC"},
    {},
    {},
    {},
};


const char* orEmpty(const char* text)
{
    return text ? text : "";
}

} // namespace

Tpx3CmdMgr::Tpx3CmdMgr(FtdiDev* transport, FileLog* deviceLog, FileLog* packetLog, bool transportLog)
    : mTransport(transport), mDeviceLog(deviceLog), mPacketLog(packetLog)
{
    // The transport log takes its path from the device log, so without a device log there is none,
    // even when asked for.
    if (transportLog && mDeviceLog) {
        mTransportLog.reset(new FileLog(mDeviceLog->filePath + ".ftdi.log", true, false, false, true));
        mTransportLog->logLevel = LL_DBG;
    }
}

Tpx3CmdMgr::~Tpx3CmdMgr() = default;

const char* Tpx3CmdMgr::peripheryName(unsigned periphery)
{
    return periphery < 6 ? kPeripheries[periphery] : "???";
}

const char* Tpx3CmdMgr::commandName(unsigned periphery, unsigned command)
{
    if (periphery >= 6 || command > 9)
        return "???";
    return kCommands[periphery][command];
}

// The places are fixed, so the letters line up in the log: FLAG_D with FLAG_O gives "DO_", no
// flags give "___".
std::string Tpx3CmdMgr::flagLetters(uint8_t flags)
{
    std::string letters = "___";
    if (flags & FLAG_D)
        letters[0] = 'D';
    if (flags & FLAG_O)
        letters[1] = 'O';
    if (flags & FLAG_C)
        letters[2] = 'C';
    return letters;
}

// Example: 0x5 has bits 0 and 2 set and gives "RESET T0SYNC " with a trailing blank. Bits without
// a name, and those above 10, leave no trace in the text.
std::string Tpx3CmdMgr::pinNames(uint32_t word)
{
    std::string names;
    for (unsigned bit = 0; bit < 11; ++bit)
        if ((word & (1u << bit)) && kPins[bit][0]) {
            names += kPins[bit];
            names += ' ';
        }
    return names;
}

std::string Tpx3CmdMgr::tpx3CommandText(uint8_t header, uint8_t sub)
{
    // The matrix commands (0x50 and up) have no names.
    if (header >= 0x50)
        return "??? ???";
    // The test above keeps the group within 0 to 4, inside both tables. Header 0x20 with sub 1
    // reads "PLL READ_CFG".
    const unsigned group = header >> 4;
    const char* subName = sub > 15 ? "???" : orEmpty(kTpx3Subs[group][sub]);
    return std::string(kTpx3Groups[group]) + " " + subName;
}

std::string Tpx3CmdMgr::lastError()
{
    // Returned as a copy made under the lock, so another thread's error cannot change the text
    // while the caller reads it.
    SyncHold hold(sync);
    return mLastError;
}

// Hands code back unchanged, so a failing method can log and return in one statement. The text is
// kept for lastError even when there is no device log.
int Tpx3CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(sync);
    if (mDeviceLog)
        mDeviceLog->log(code, level, text);
    mLastError = text;
    return code;
}

void Tpx3CmdMgr::logCommand(uint8_t flags, uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2,
                            uint8_t a3)
{
    // While a chip packet is being sent, its sender has already written more telling lines, so the
    // generic one is left out.
    if (mPacketInProgress || !mDeviceLog)
        return;
    // The four argument bytes are joined with the highest first: 00 00 01 2C reads as 300. A pin
    // command shows the names of the set bits instead, or the number when no named bit is set.
    const uint32_t word = uint32_t(a0) << 24 | uint32_t(a1) << 16 | uint32_t(a2) << 8 | a3;
    const std::string pins = periphery == PERF_TPX && command == 1 ? pinNames(word) : std::string();
    if (!pins.empty())
        mDeviceLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, periphery,
                        command, a0, a1, a2, a3, flagLetters(flags).c_str(), peripheryName(periphery),
                        commandName(periphery, command), pins.c_str());
    else
        mDeviceLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, periphery,
                        command, a0, a1, a2, a3, flagLetters(flags).c_str(), peripheryName(periphery),
                        commandName(periphery, command), word);
}

void Tpx3CmdMgr::dumpTransport(const uint8_t* data, size_t length, bool sent)
{
    if (mTransportLog && length)
        mTransportLog->logBuffer(0, LL_DBG, data, length, sent ? ">>>" : "<<<", false, 0, false);
}

void Tpx3CmdMgr::dumpPacketLog(const uint8_t* data, size_t length, bool sent)
{
    if (mPacketLog && length)
        mPacketLog->logBuffer(0, LL_DBG, data, length, sent ? ">>>" : "<<<", false, 0, false);
}

void Tpx3CmdMgr::dumpDeviceLog(const uint8_t* data, size_t length, const char* title)
{
    if (mDeviceLog && length)
        mDeviceLog->logBuffer(0, LL_DBG, data, length, title, false, 0, false);
}

// Meant for data moved outside the packet methods. The packet log gets it in any case, the device
// log on request, as large blocks would swell that one.
void Tpx3CmdMgr::logT3feed(const uint8_t* data, size_t length, bool sent, bool alsoDeviceLog)
{
    dumpPacketLog(data, length, sent);
    if (alsoDeviceLog)
        dumpDeviceLog(data, length, sent ? "Send Tpx3 Data:" : "Received Tpx3 Data");
}

int Tpx3CmdMgr::send(uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                     uint8_t flags)
{
    SyncHold hold(sync);
    const uint8_t frame[9] = {0x55, flags, periphery, command, a0, a1, a2, a3, 0xAA};
    dumpTransport(frame, sizeof frame, true);
    const int result = mTransport->send(frame, sizeof frame, kSendTimeoutSeconds);
    // Anything but the full 9 bytes is a failure, because the board may be left with part of a
    // frame. A negative result is passed on as the code; a short count becomes -1, so it cannot be
    // taken for success.
    if (result != int(sizeof frame)) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending of command failed. Error: %d (%s).", result,
                        mTransport->lastError().c_str());
    }
    logCommand(flags, periphery, command, a0, a1, a2, a3);
    return 0;
}

// Sends a command whose argument bytes hold the size of the block that follows, highest byte
// first: 300 bytes are announced as 00 00 01 2C. FLAG_D is added here, so callers need not set it.
// An empty block sends just the frame, with size 0.
int Tpx3CmdMgr::send(uint8_t periphery, uint8_t command, const uint8_t* data, size_t length, uint8_t flags)
{
    // The upper limit keeps the cast to 32 bits below from losing part of the size, which would
    // announce fewer bytes than are sent.
    if (length > 0xFFFFFFFFu || (length && !data))
        return logError(kErrInvalidArg, LL_ERR, "Data block of %zu bytes cannot be sent with one command", length);
    // Header and block belong together: no other command may come between them.
    SyncHold hold(sync);
    const uint32_t n = uint32_t(length);
    const uint8_t frame[9] = {0x55,          uint8_t(flags | FLAG_D), periphery, command, uint8_t(n >> 24),
                              uint8_t(n >> 16), uint8_t(n >> 8),      uint8_t(n), 0xAA};
    dumpTransport(frame, sizeof frame, true);
    int result = mTransport->send(frame, sizeof frame, kSendTimeoutSeconds);
    if (result != int(sizeof frame)) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending of command failed. Error: %d (%s).", result,
                        mTransport->lastError().c_str());
    }
    logCommand(flags, periphery, command, frame[4], frame[5], frame[6], frame[7]);
    if (length == 0)
        return 0;
    dumpTransport(data, length, true);
    result = mTransport->send(data, length, kSendTimeoutSeconds);
    // The frame has already announced the block, so a failure here leaves the command half done
    // and the link has to be brought back in step.
    if (result < 0 || size_t(result) != length) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending of command data failed. Error: %d (%s).", result,
                        mTransport->lastError().c_str());
    }
    return 0;
}

// Wraps a short chip command in a 10-byte packet: 0x00, 0xAA, the chip id with its highest byte
// first, one command byte, two data bytes and a closing 0x00. The command byte takes its high half
// from header and its low half from sub, so 0x20 and 1 give 0x21.
int Tpx3CmdMgr::sendTpx3Packet(uint32_t chipId, uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2)
{
    const uint8_t frame[10] = {0x00,
                               0xAA,
                               uint8_t(chipId >> 24),
                               uint8_t(chipId >> 16),
                               uint8_t(chipId >> 8),
                               uint8_t(chipId),
                               uint8_t((header & 0xF0) | (sub & 0x0F)),
                               d1,
                               d2,
                               0x00};
    // Held over the log lines, the flag and the sending. Otherwise another thread's command could
    // land between them, and its log line would be suppressed by mPacketInProgress.
    SyncHold hold(sync);
    if (mDeviceLog) {
        mDeviceLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", 2, 1, 0, 0, 0, 0, 10,
                        "_O_", "TPX", "TPX3", "10");
        mDeviceLog->log(0, LL_DBG, "    [AA|%02X_%02X_%02x_%02X|%02X|%02X_%02X] (%s | %u_%u)", frame[2], frame[3],
                        frame[4], frame[5], frame[6], d1, d2, tpx3CommandText(header, sub).c_str(), unsigned(d1),
                        unsigned(d2));
    }
    dumpPacketLog(frame, sizeof frame, true);
    mPacketInProgress = true;
    const int result = send(PERF_TPX, 0, frame, sizeof frame, FLAG_O);
    // Reached after a failure too, since send reports errors by its return value; a flag left set
    // would silence logCommand from then on.
    mPacketInProgress = false;
    return result;
}

// Like sendTpx3Packet, but with a payload of any length: 7 leading bytes, the payload and a
// closing zero, so 4 payload bytes make a 12-byte packet. The low half of the command byte is
// always 0 here, whatever header holds.
int Tpx3CmdMgr::sendT3feed(uint32_t chipId, uint8_t header, const uint8_t* payload, size_t length)
{
    if (length && !payload)
        return logError(kErrInvalidArg, LL_ERR, "Data block of %zu bytes cannot be sent with one command", length);
    // Zero-filled, which already provides the first byte and the closing one.
    std::vector<uint8_t> frame(length + 8, 0);
    frame[1] = 0xAA;
    frame[2] = uint8_t(chipId >> 24);
    frame[3] = uint8_t(chipId >> 16);
    frame[4] = uint8_t(chipId >> 8);
    frame[5] = uint8_t(chipId);
    frame[6] = uint8_t(header & 0xF0);
    if (length)
        std::copy(payload, payload + length, frame.begin() + 7);
    const uint32_t n = uint32_t(length);
    SyncHold hold(sync);
    if (mDeviceLog) {
        mDeviceLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", 2, 1, 0,
                        (n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, "DO_", "TPX", "TPX3", n);
        mDeviceLog->log(0, LL_DBG, "    [AA|%02X_%02X_%02x_%02X|%02X] (%s)", frame[2], frame[3], frame[4], frame[5],
                        frame[6], tpx3CommandText(header & 0xF0, 0).c_str());
    }
    dumpPacketLog(frame.data(), frame.size(), true);
    dumpDeviceLog(frame.data(), frame.size(), "Send Tpx3 Data:");
    mPacketInProgress = true;
    const int result = send(PERF_TPX, 0, frame.data(), frame.size(), FLAG_O);
    mPacketInProgress = false;
    return result;
}

// Puts the bytes on the line as they are, without a command frame, so the caller answers for their
// form. Length 0 succeeds before data is looked at, so null is allowed with it.
int Tpx3CmdMgr::sendRaw(const char* data, unsigned length)
{
    SyncHold hold(sync);
    if (length == 0)
        return 0;
    if (!data)
        return logError(kErrInvalidArg, LL_ERR, "Sending data failed. Error: %d (%s).", kErrInvalidArg, "no data");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    dumpTransport(bytes, length, true);
    const int result = mTransport->send(bytes, length, kSendTimeoutSeconds);
    if (result < 0 || unsigned(result) != length) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending data failed. Error: %d (%s).", result, mTransport->lastError().c_str());
    }
    dumpDeviceLog(bytes, length, ">>>");
    return 0;
}

// Reads and discards until a read brings nothing or fails. An error ends it silently, and
// mOutOfStep is left as it is, so this is no substitute for resync where the caller must know that
// the line is quiet.
void Tpx3CmdMgr::drain(bool log)
{
    std::vector<uint8_t> scratch(kDrainBytes + 1);
    for (int round = 0; round < kDrainRounds; ++round) {
        const int n = mTransport->receiveAll(scratch.data(), kDrainBytes, kDrainReads, kDrainTimeout);
        if (n <= 0)
            return;
        if (log)
            dumpDeviceLog(scratch.data(), size_t(n), "Remaining data:");
    }
}

int Tpx3CmdMgr::getAllRemainingData(bool log)
{
    drain(log);
    return 0;
}

// Drops incoming bytes until the board is quiet, for at most 5 s, and reports whether that worked.
// Both failures set mOutOfStep again, so the need for another attempt is not forgotten.
int Tpx3CmdMgr::resync()
{
    mOutOfStep = false;
    size_t dropped = 0;
    const int rc = dropUntilQuiet(*mTransport, kResyncSeconds, &dropped, [this](const uint8_t* data, size_t n) {
        dumpDeviceLog(data, n, "Remaining data:");
    });
    if (rc < 0) {
        mOutOfStep = true;
        return logError(rc, LL_ERR, "Could not receive data, error: %d (%s)", rc, mTransport->lastError().c_str());
    }
    // A positive result means that bytes were still arriving when the time was up; a command sent
    // now could take them for its reply.
    if (rc > 0) {
        mOutOfStep = true;
        return logError(-1, LL_ERR, "The board does not stop sending (%zu bytes dropped in %.1f s)", dropped,
                        kResyncSeconds);
    }
    if (dropped && mDeviceLog)
        mDeviceLog->log(0, LL_MSG, "%zu bytes of earlier replies dropped", dropped);
    return 0;
}

// *length is the wanted size on entry and the received size on return. A short read still returns
// 0, so the caller has to compare the sizes: with 100 wanted and 60 received, *length becomes 60
// and mOutOfStep is set, as the other 40 may still arrive.
int Tpx3CmdMgr::receiveRaw(char* buffer, unsigned* length, double timeoutSeconds)
{
    if (!buffer || !length)
        return logError(kErrInvalidArg, LL_ERR, "Could not receive data, error: %d (%s)", kErrInvalidArg, "no buffer");
    const unsigned wanted = *length;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    int result = 0;
    if (wanted)
        result = mTransport->receive(bytes, wanted, wanted, timeoutSeconds, true);
    if (result < 0) {
        *length = 0;
        // Logged before draining, because the reads in drain may replace the transport's last
        // error.
        logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, mTransport->lastError().c_str());
        // The next command starts on an empty pipe; what comes after this drain is dropped
        // before the next exchange.
        drain(true);
        mOutOfStep = true;
        return result;
    }
    if (unsigned(result) < wanted)
        mOutOfStep = true;
    dumpTransport(bytes, size_t(result), false);
    if (wanted)
        dumpDeviceLog(bytes, size_t(result), "Received data:");
    *length = unsigned(result);
    return 0;
}

// Takes what is there, up to the capacity passed in *length. No particular size is expected, so a
// small or empty result is a success and does not put the link out of step.
int Tpx3CmdMgr::receiveRawAll(char* buffer, unsigned* length)
{
    if (!buffer || !length)
        return logError(kErrInvalidArg, LL_ERR, "Could not receive data, error: %d (%s)", kErrInvalidArg, "no buffer");
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
    const int result = mTransport->receiveAll(bytes, *length, kReceiveAllReads, 0);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    }
    dumpTransport(bytes, size_t(result), false);
    *length = unsigned(result);
    return 0;
}

// Reads a reply of known size. No bytes at all is an error here, unlike in receiveRaw, but a
// partial reply returns 0: of 16 bytes asked for, 8 may come, with *received at 8 and mOutOfStep
// set. Callers to whom a short reply matters should pass received.
int Tpx3CmdMgr::receivePackets(uint8_t* buffer, size_t length, double timeoutSeconds, size_t* received)
{
    // Cleared first, so that it reads 0 on each of the error returns below.
    if (received)
        *received = 0;
    if (!buffer || length == 0)
        return logError(kErrInvalidArg, LL_ERR, "Could not receive data, error: %d (%s)", kErrInvalidArg, "no buffer");
    const int result = mTransport->receive(buffer, length, length, timeoutSeconds, true);
    // Covers failure, silence and a partial reply alike: in each case the rest may come late and
    // be mistaken for the next answer.
    if (result < 0 || size_t(result) < length)
        mOutOfStep = true;
    if (result < 0)
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    if (result == 0)
        return logError(-1, LL_ERR, "No response to command received, error: %d (%s)", 0,
                        mTransport->lastError().c_str());
    dumpTransport(buffer, size_t(result), false);
    dumpPacketLog(buffer, size_t(result), false);
    dumpDeviceLog(buffer, size_t(result), "Received Tpx3 Data");
    if (received)
        *received = size_t(result);
    return 0;
}

// The packet counterpart of receiveRawAll, with a timeout of the caller's choice. Silence is no
// error: it returns 0 with *length 0, so the caller tells an empty result by the length.
int Tpx3CmdMgr::receiveAllPackets(uint8_t* buffer, size_t* length, double timeoutSeconds)
{
    if (!buffer || !length)
        return logError(kErrInvalidArg, LL_ERR, "Could not receive data, error: %d (%s)", kErrInvalidArg, "no buffer");
    // With no room nothing is read, and bytes that are waiting stay in the transport.
    if (*length == 0)
        return 0;
    const int result = mTransport->receiveAll(buffer, *length, kReceiveAllReads, timeoutSeconds);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    }
    *length = size_t(result);
    if (result > 0) {
        dumpTransport(buffer, size_t(result), false);
        dumpPacketLog(buffer, size_t(result), false);
        dumpDeviceLog(buffer, size_t(result), "Received Tpx3 Data");
    }
    return 0;
}

// Sends one command and reads its reply. Here flags is a bool that becomes flag byte 1 or 0, not
// the flag byte that send takes, so other bits passed in would be lost.
int Tpx3CmdMgr::sendRecv(uint8_t periphery, uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                         uint8_t* buffer, size_t length, bool flags, double timeoutSeconds)
{
    const int result = send(periphery, command, a0, a1, a2, a3, flags ? 1 : 0);
    // When the command did not go out, no reply is to be expected, and waiting would just use up
    // the timeout.
    if (result != 0)
        return result;
    // length should be the exact size of the reply: if it is larger, even a complete answer counts
    // as short and marks the link out of step.
    return receivePackets(buffer, length, timeoutSeconds);
}

} // namespace HwTammet
