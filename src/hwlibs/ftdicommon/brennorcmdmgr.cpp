/*
 * Sends nine-byte command packets, some followed by a data block, to a board over the transport,
 * reads the replies and logs both in readable form. A failed or short transfer sets mOutOfStep,
 * meaning that stray bytes may precede the next reply; resync clears it by dropping input until
 * the line is quiet. bringInStep acts on that mark and so belongs before a new command,
 * checkReplyEnd after a complete reply. Failures pass through logError, which keeps the text for
 * lastError. The senders hold sync for a whole packet; the receive methods do not take it for
 * their reads.
 */
#include "brennorcmdmgr.h"
#include "cnumbers.h"

#include "linkresync.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Returned for arguments refused before a byte is sent, so the link stays in step.
constexpr int kErrInvalidArg = -1005;
// Rounds of discarding before giving up on a board that keeps sending.
constexpr int kDrainRounds = 64;
// How long a resync drops what the board still sends before it gives up.
constexpr double kResyncSeconds = 5.0;

// Indexed by the peripheral byte of a packet; kCommands below must keep the same order.
const char* const kPeripherals[8] = {"???", "TPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};

// Per peripheral, the 22 command places; null marks a place with no name.
struct CommandTable {
    const char* names[22];
};
// Places left out of an initializer are null too, so here commands 5 to 21 have no name.
const CommandTable kTpx = {{"DATA", "PINS", "MUX", "CLKTEST", "READOUT"}};
const CommandTable kInf = {{"???", "INFO"}};
const CommandTable kClk = {{"???", "COUNT", "DIVIDER", "START", "STOP"}};
const CommandTable kSpi = {{"DATA", "SET", "CS", "SEND"}};
// The nulls fill places 8 to 15, which puts the second CNT1 at 16 and DIV3 at 21. CNT1 also stands
// at 6, so the name alone does not identify the command in a log line.
const CommandTable kAcq = {{"???", "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG", "CNT1", "PSWAIT", nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "CNT1", "DIV1", "CNT2", "DIV2",
                            "CNT3", "DIV3"}};
const CommandTable kRst = {{"???", "RESET_ALL", "RESET_FIFO"}};
const CommandTable* const kCommands[8] = {nullptr, &kTpx, &kInf, &kClk, &kSpi, &kAcq, &kRst, nullptr};

// The index is the bit number in the pin word, so the order must not change.
const char* const kPins[13] = {"PWR", "RST", "ENIN", "M0", "M1", "SHTR", "PS",
                               "POL", "OUTEN", "COMPRS", "ACQOVER", "DESER", "DERAN"};

// Formats into a growing buffer. A text of 600 characters does not fit the first 512 bytes, so the
// buffer becomes 601 bytes and the second round succeeds.
std::string vformat(const char* format, va_list args)
{
    const cnum::Scope numbers;
    std::vector<char> text(512);
    while (true) {
        // vsnprintf uses up the argument list it is given, so each round needs its own copy.
        va_list copy;
        va_copy(copy, args);
        const int n = vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        // On a formatting error the bare format string is returned, so the log still gets some
        // text.
        if (n < 0)
            return std::string(format);
        // Strictly less, because the terminator needs a byte: 511 characters fit in 512 bytes, 512
        // do not.
        if (size_t(n) < text.size())
            return std::string(text.data(), size_t(n));
        text.resize(size_t(n) + 1);
    }
}

} // namespace

// The transport is used without a null check and must stay valid for as long as commands are sent.
// The log may be null: nothing is logged then, but the last error is still kept.
BrennorCmdMgr::BrennorCmdMgr(FtdiDev* transport, FileLog* log, CmdMgrDialect dialect)
    : mTransport(transport), mLog(log), mDialect(dialect)
{
}

BrennorCmdMgr::~BrennorCmdMgr() = default;

const char* BrennorCmdMgr::peripheralName(unsigned peripheral)
{
    return peripheral < 8 ? kPeripherals[peripheral] : "???";
}

const char* BrennorCmdMgr::commandName(unsigned peripheral, unsigned command, CmdMgrDialect dialect)
{
    if (peripheral >= 8 || !kCommands[peripheral] || command >= 22)
        return "???";
    const char* name = kCommands[peripheral]->names[command];
    if (name)
        return name;
    return dialect == CmdMgrDialect::Tammet ? "???" : "";
}

// Each flag has a fixed column, so log lines stay aligned: FLAG_D with FLAG_A gives "D_A".
std::string BrennorCmdMgr::flagLetters(uint8_t flags)
{
    std::string letters = "___";
    if (flags & FLAG_D)
        letters[0] = 'D';
    if (flags & FLAG_O)
        letters[1] = 'O';
    if (flags & FLAG_A)
        letters[2] = 'A';
    return letters;
}

// Lists set bits from the lowest up, each name followed by a space: 0x103 gives "PWR RST OUTEN ".
// Bits from 13 up are ignored.
std::string BrennorCmdMgr::pinNames(uint32_t value)
{
    std::string names;
    for (unsigned bit = 0; bit < 13; ++bit)
        if (value & (1u << bit)) {
            names += kPins[bit];
            names += ' ';
        }
    return names;
}

std::string BrennorCmdMgr::lastError()
{
    // The text is copied while the lock is held, so a failure on another thread cannot change it
    // midway.
    SyncHold hold(sync);
    return mLastError;
}

// Hands code back unchanged, so that a caller can log and return in one statement.
int BrennorCmdMgr::logError(int code, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    // The senders call this while already holding sync, so the lock must allow its own thread to
    // take it again.
    SyncHold hold(sync);
    if (mLog)
        mLog->log(code, static_cast<LogLevel>(level), text);
    mLastError = text;
    return code;
}

bool BrennorCmdMgr::logsDebug() const
{
    if (!mLog)
        return false;
    // A relaxed read is enough and keeps the filtered case free of the log's lock.
    return mLog->logLevel.load(std::memory_order_relaxed) >= LL_DBG;
}

void BrennorCmdMgr::logCommand(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1,
                               uint8_t d2, uint8_t d3)
{
    // Command lines are debug lines: below that level nothing is formatted at all.
    if (!logsDebug())
        return;
    // Only this command carries a pin word. Its four data bytes are joined with d0 as the highest,
    // the order in which they are sent.
    const std::string pins =
        peripheral == PERF_TPX && command == 1 ? pinNames(uint32_t(d0) << 24 | uint32_t(d1) << 16 | uint32_t(d2) << 8 | d3)
                                               : std::string();
    mLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, peripheral, command, d0,
              d1, d2, d3, flagLetters(flags).c_str(), peripheralName(peripheral),
              commandName(peripheral, command, mDialect), pins.c_str());
}

void BrennorCmdMgr::logCommandData(uint8_t flags, uint8_t peripheral, uint8_t command, uint32_t length)
{
    // Checked before the call below, whose arguments would otherwise build the flag text for a
    // line that is then filtered out.
    if (!logsDebug())
        return;
    mLog->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, peripheral, command,
              (length >> 24) & 0xFF, (length >> 16) & 0xFF, (length >> 8) & 0xFF, length & 0xFF,
              flagLetters(flags).c_str(), peripheralName(peripheral), commandName(peripheral, command, mDialect),
              length);
}

void BrennorCmdMgr::logCommand(const char* text)
{
    if (mLog)
        mLog->logNoTime(LL_DBG, std::string("\n") + (text ? text : "") + "\n");
}

void BrennorCmdMgr::dump(const unsigned char* data, size_t length, const char* title, bool asciiColumn)
{
    // An empty buffer leaves no line, so callers need not check the length first.
    if (mLog && length)
        mLog->logBuffer(0, LL_DBG, data, length, title, asciiColumn, 0, false);
}

int BrennorCmdMgr::send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                        uint8_t flags)
{
    // Held until the packet is logged, so log lines keep the order in which commands went out.
    SyncHold hold(sync);
    const unsigned char packet[9] = {0x55, flags, peripheral, command, d0, d1, d2, d3, 0xAA};
    const int result = mTransport->send(packet, sizeof packet, kSendTimeoutSeconds);
    if (result != int(sizeof packet)) {
        // A negative transport code is passed on; a short write has no code of its own and becomes
        // -1.
        const int code = result < 0 ? result : -1;
        // The board may have received part of a packet, so its next reply cannot be relied on to
        // match the next command.
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending of command failed. Error: %d (%s).", code,
                        mTransport->lastError().c_str());
    }
    if (logCommands)
        logCommand(flags, peripheral, command, d0, d1, d2, d3);
    return 0;
}

int BrennorCmdMgr::send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags)
{
    // The length travels in the four data bytes of the header, which sets the upper limit. A null
    // pointer is accepted only with length 0.
    if (length > 0xFFFFFFFFu || (length && !data))
        return logError(kErrInvalidArg, LL_ERR, "Data block of %zu bytes cannot be sent with one command", length);
    // Header and data go out under one hold; another command sent between them would be taken as
    // part of the data.
    SyncHold hold(sync);
    const uint32_t n = uint32_t(length);
    // FLAG_D is added whatever the caller passed, and the length goes highest byte first: 300
    // bytes are sent as 00 00 01 2C.
    const unsigned char header[9] = {0x55, uint8_t(flags | FLAG_D), peripheral, command, uint8_t(n >> 24),
                                     uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0xAA};
    int result = mTransport->send(header, sizeof header, kSendTimeoutSeconds);
    if (result != int(sizeof header)) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending of command failed. Error: %d (%s).", code,
                        mTransport->lastError().c_str());
    }
    if (length) {
        result = mTransport->send(data, length, kSendTimeoutSeconds);
        if (result < 0 || size_t(result) != length) {
            const int code = result < 0 ? result : -1;
            mOutOfStep = true;
            return logError(code, LL_ERR, "Sending of command data failed. Error: %d (%s).", code,
                            mTransport->lastError().c_str());
        }
    }
    if (logCommands)
        logCommandData(flags, peripheral, command, n);
    if (logSentData)
        dump(data, length, "Sent data:", false);
    return 0;
}

// Sends the bytes as they are, with no frame around them, so the caller must supply whole packets.
int BrennorCmdMgr::sendRaw(const unsigned char* data, size_t length)
{
    SyncHold hold(sync);
    if (length == 0)
        return 0;
    const int result = mTransport->send(data, length, kSendTimeoutSeconds);
    if (result < 0 || size_t(result) != length) {
        const int code = result < 0 ? result : -1;
        mOutOfStep = true;
        return logError(code, LL_ERR, "Sending data failed. Error: %d (%s).", code, mTransport->lastError().c_str());
    }
    dump(data, length, "Sent data:", false);
    return 0;
}

// Reads and discards until nothing comes, an error occurs or the rounds are used up. Errors are
// not reported and mOutOfStep is left as it was.
void BrennorCmdMgr::drainInput(bool logIt)
{
    std::vector<unsigned char> scratch(kDrainBytes);
    for (int round = 0; round < kDrainRounds; ++round) {
        const int got = mTransport->receiveAll(scratch.data(), scratch.size(), 10, 0);
        if (got <= 0)
            break;
        if (logIt)
            dump(scratch.data(), size_t(got), "Received data:", false);
    }
}

// On entry *length is the number of bytes wanted, on return the number read. A short reply still
// returns 0: with 12 wanted and 8 received, *length becomes 8 and the link is marked, so callers
// must compare the length themselves.
int BrennorCmdMgr::receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool asciiColumn)
{
    const size_t wanted = *length;
    if (wanted == 0)
        return 0;
    const int result = mTransport->receive(buffer, wanted, wanted, timeoutSeconds, false);
    if (result < 0 || size_t(result) < wanted)
        mOutOfStep = true;
    if (result < 0) {
        *length = 0;
        if (mDialect == CmdMgrDialect::Tammet) {
            // Logged before draining, so that the transport's error text is fetched before further
            // reads are made on it.
            logError(result, LL_ERR, "Could not receive command, error: %d (%s)", result,
                     mTransport->lastError().c_str());
            drainInput(true);
            return result;
        }
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    }
    *length = size_t(result);
    if (logReceivedData)
        dump(buffer, size_t(result), "Received data:", asciiColumn);
    return 0;
}

// On entry *length is the room in buffer, on return the bytes read. Nothing waiting is no error:
// the result is 0 with *length 0.
int BrennorCmdMgr::receiveRawAll(unsigned char* buffer, size_t* length)
{
    const int result = mTransport->receiveAll(buffer, *length, 10, 0);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    }
    *length = size_t(result);
    if (mDialect == CmdMgrDialect::Tammet && logReceivedData)
        dump(buffer, size_t(result), "Received data:", false);
    return 0;
}

// Reads like receiveRawAll; the difference lies in what is logged and under which title.
int BrennorCmdMgr::receiveAllPackets(unsigned char* buffer, size_t* length, double)
{
    const int result = mTransport->receiveAll(buffer, *length, 10, 0);
    if (result < 0) {
        *length = 0;
        mOutOfStep = true;
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result,
                        mTransport->lastError().c_str());
    }
    *length = size_t(result);
    if (logReceivedData) {
        if (mDialect == CmdMgrDialect::Tammet)
            dump(buffer, size_t(result), "Received data:", false);
        else
            dump(buffer, size_t(result), "Received Tpx3 packets:", true);
    }
    return 0;
}

int BrennorCmdMgr::sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                            unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds,
                            bool asciiColumn, size_t* received)
{
    // Set first, so that a failed send reports no bytes instead of leaving the caller's old value.
    if (received)
        *received = 0;
    const int sent = send(peripheral, command, d0, d1, d2, d3, flags);
    if (sent != 0)
        return sent;
    // receiveRaw overwrites got with the real count, which may be below length although the result
    // is 0.
    size_t got = length;
    const int result = receiveRaw(buffer, &got, timeoutSeconds, asciiColumn);
    if (received)
        *received = got;
    return result;
}

// Returns 0 with a whole packet in buffer, -1 on a timeout or receive error and -2 when aborted. A
// timeout of zero or less ends with -1 before any read.
int BrennorCmdMgr::waitForPacket(double timeoutSeconds, const std::atomic<bool>* abort, unsigned char* buffer,
                                 size_t length, bool logTimeout, bool pauseOnShortRead)
{
    const auto now = [] {
        // The steady clock keeps the deadline right when the system time is changed.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double deadline = now() + timeoutSeconds;
    for (double t = now(); t < deadline; t = now()) {
        // Waits in slices so that abort is noticed within about 0.1 s. A timeout of 0.25 s with
        // abort gives slices of roughly 0.1, 0.1 and 0.05 s; the floor of 0.01 s can run slightly
        // past the deadline.
        const double slice = std::max(0.01, std::min(abort ? 0.1 : 1.0, deadline - t));
        const int result = mTransport->receive(buffer, length, length, slice, true);
        if (result < 0) {
            logError(-1, LL_ERR, "Error receiving packet: %d (%s)", result, mTransport->lastError().c_str());
            break;
        }
        if (size_t(result) == length) {
            if (logReceivedData)
                dump(buffer, length, "Received data:", true);
            return 0;
        }
        // A part of a packet is dropped: the rest of it would start the next read.
        if (result > 0)
            mOutOfStep = true;
        if (pauseOnShortRead)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Tested only after a read, so a packet that arrives complete is returned even if abort is
        // already set.
        if (abort && abort->load())
            return -2;
    }
    mOutOfStep = true;
    if (logTimeout)
        logError(-1, LL_ERR, "Timeout. Not received packet");
    return -1;
}

// Returns the number of bytes read, end packet included, or -1. A count of zero or more does not
// prove that the end packet came; in that case only mOutOfStep tells.
int BrennorCmdMgr::receiveAllDataUntil(unsigned char* buffer, size_t size, const unsigned char* endPacket,
                                       double timeoutSeconds)
{
    const int result = mTransport->receiveAllUntilPattern(buffer, size, endPacket, 9, timeoutSeconds);
    if (result < 0) {
        mOutOfStep = true;
        return logError(-1, LL_ERR, "Timeout. Not received data & frame");
    }
    // Without its end packet the rest of the data may still come.
    if (result < 9 || std::memcmp(buffer + result - 9, endPacket, 9) != 0)
        mOutOfStep = true;
    if (result > 0 && logReceivedData)
        dump(buffer, size_t(result), "Received data:", true);
    return result;
}

int BrennorCmdMgr::getAllRemainingData(bool logIt)
{
    // drainInput swallows read errors, so the result is 0 even when the line has failed.
    drainInput(logIt);
    return 0;
}

// Drops input until the board is quiet. Both kinds of failure put the mark back, so the next
// bringInStep tries again.
int BrennorCmdMgr::resync()
{
    mOutOfStep = false;
    size_t dropped = 0;
    const int rc = dropUntilQuiet(*mTransport, kResyncSeconds, &dropped, [this](const uint8_t* data, size_t n) {
        if (logReceivedData)
            dump(data, n, "Received data:", false);
    });
    if (rc != 0) {
        mOutOfStep = true;
        // A negative rc is a transport error and is passed on; a positive one means the board was
        // still sending at the time limit and becomes -1.
        if (rc < 0)
            return logError(rc, LL_ERR, "Could not receive data, error: %d (%s)", rc,
                            mTransport->lastError().c_str());
        return logError(-1, LL_ERR, "The board does not stop sending (%zu bytes dropped in %.1f s)", dropped,
                        kResyncSeconds);
    }
    if (dropped && mLog)
        mLog->log(0, LL_MSG, "%zu bytes of earlier replies dropped", dropped);
    return 0;
}

// Returns 0 when the link was quiet or a marked link was resynced, 1 when an unmarked link held
// unexpected bytes that were dropped, and otherwise the error from resync.
int BrennorCmdMgr::bringInStep()
{
    // A marked link expects late replies: dropping them is all it needs.
    if (mOutOfStep)
        return resync();
    unsigned char peek[64];
    // This read consumes what it finds, so up to 64 bytes are gone before resync starts and are
    // missing from its count. A read error also leads to resync.
    if (mTransport->receiveAll(peek, sizeof peek, 1, 0) == 0)
        return 0;
    mOutOfStep = true;
    if (const int rc = resync())
        return rc;
    return 1;
}

// Expects silence after a complete reply. Extra bytes are consumed here, and the mark makes the
// next bringInStep drop whatever follows them. The text in what opens the error message.
int BrennorCmdMgr::checkReplyEnd(const char* what)
{
    unsigned char peek[64];
    const int n = mTransport->receiveAll(peek, sizeof peek, 1, 0);
    if (n == 0)
        return 0;
    mOutOfStep = true;
    if (n < 0)
        return logError(n, LL_ERR, "Could not receive data, error: %d (%s)", n, mTransport->lastError().c_str());
    return logError(-1, LL_ERR, "%s followed by bytes that no command asked for", what);
}

int BrennorCmdMgr::sendReceiveSpiCpu(const unsigned char* request, unsigned char* reply, size_t size,
                                     size_t* received)
{
    // The exchange itself runs in spiTransfer, whose result is returned unchanged; only the fixed
    // arguments are added here.
    return spiTransfer(this, 0x32, 0x07, request, reply, size, received, 1.0);
}
