// The two connections, both packet kinds, the log of every transfer and the board-level
// registers.
#include "brncmdmgr.h"
#include "cnumbers.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sockets.h"

namespace HwMarlo {

// Turns register accesses and data blocks into framed packets on two TCP sockets and reports each
// outcome as a return code, with failures also kept as the last error text. Requests and replies
// are paired by order of arrival, so leftover bytes are drained before a request that awaits a
// reply, except on the data socket while a run is streaming. Both socket pointers are set together
// by a successful open and cleared by close, and the transfer methods test them for null before
// anything else. The board-level methods at the end are thin wrappers around the register read and
// write.
const char* const LPERF_STR[4] = {"TOP", "MPX3", "ACQ", "SPI"};
const char* const LPERF_TOP[14] = {"MUX", "", "", "", "", "", "", "", "", "", "", "", "", ""};
const char* const LPERF_MPX3[14] = {"",      "PINS",  "STG",    "READOUT", "CHANS",   "OMR0L", "OMR0H",
                                    "OMR1L", "OMR1H", "OMRSET", "CRW",     "CHIPCNT", "MDES",  "BCNT"};
const char* const LPERF_ACQ[14] = {"", "START", "ABORT", "CNTL", "CNTH", "TRGSTG", "", "", "", "", "", "", "", ""};
const char* const LPERF_SPI[14] = {"STG/READ", "SEND/RDMORE", "SETMORE", "", "", "", "", "", "", "", "", "", "", ""};
// Indexed first by periphery, then by register, so the order here must match the PERF_ values:
// [1][11] gives "CHIPCNT". The inner tables need 14 entries each, because perifAddrDesc checks the
// register against 14 whichever table it picks.
const char* const* const LPERF_ADDR[4] = {LPERF_TOP, LPERF_MPX3, LPERF_ACQ, LPERF_SPI};

namespace {

constexpr size_t kRegReplySize = 6;
constexpr size_t kDataAckSize = 16;
// 16 bytes of header before the payload and 16 zero bytes after it; a 256-byte payload makes a
// 288-byte packet.
constexpr size_t kDataFrameOverhead = 32;
constexpr int kStaleAcksSkipped = 2;

// Most significant byte first, whatever the host's byte order: 0x12345678 becomes 12 34 56 78.
// Register values and the data packet's length field both use it.
void putBE32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

BrnCmdMgr::BrnCmdMgr(FileLog* log) : logFile(log) {}

BrnCmdMgr::~BrnCmdMgr()
{
    close();
}

// The new sockets stay in local pointers until both have connected, so a failure leaves the
// members null and the manager closed. Any earlier connection is dropped first, even if the new
// one then fails.
int BrnCmdMgr::open(const std::string& address, uint32_t commandPort, uint32_t dataPort, double timeout)
{
    close();
    auto* command = new TCPSocket();
    // The range is checked before the cast, since 65536 would otherwise narrow to port 0.
    if (commandPort > 0xFFFF || command->connect(address, uint16_t(commandPort), timeout) != 0) {
        delete command;
        return -100;
    }
    auto* data = new TCPSocket();
    if (dataPort > 0xFFFF || data->connect(address, uint16_t(dataPort), timeout) != 0) {
        delete data;
        delete command;
        return -100;
    }
    cmdSocket = command;
    dataSocket = data;
    connected = true;
    return 0;
}

// Nulling the pointers makes a second call harmless and lets later transfers return -102 instead
// of using a deleted socket.
int BrnCmdMgr::close()
{
    connected = false;
    delete cmdSocket;
    cmdSocket = nullptr;
    delete dataSocket;
    dataSocket = nullptr;
    return 0;
}

// Callers pass got and wanted as 0 after a send, so there only -11 counts as a loss. A time-out
// (-10) never does, even with part of the reply received. The callback runs before the failing
// transfer has returned to its caller.
void BrnCmdMgr::noteTransfer(int rc, int got, int wanted)
{
    if ((rc == -11 || (rc == 0 && got < wanted)) && onConnectionLost)
        onConnectionLost();
}

int BrnCmdMgr::drain(TCPSocket* socket, const char* which, double quietSeconds, double limitSeconds)
{
    if (!socket)
        return log(-102, LL_ERR, "Device is not connected.");
    const auto start = std::chrono::steady_clock::now();
    unsigned char scrap[4096];
    size_t dropped = 0;
    // Nothing waiting: the usual case costs one look. Once stale bytes came, the rest of
    // what the board sent with them is awaited for a short quiet time.
    double quiet = quietSeconds;
    for (;;) {
        // With the default quiet time of 0 the first look does not wait. Once something has been
        // dropped, each further read waits at least 0.02 s, so the tail of a split reply is caught
        // too.
        int got = 0;
        const int rc = socket->recv(scrap, int(sizeof(scrap)), dropped ? std::max(quiet, DRAIN_QUIET_SECONDS) : quiet,
                                    &got);
        dropped += size_t(got);
        // Ends on silence, on a closed connection (rc 0 with the buffer not full) or at the time
        // limit. A partly filled buffer with a time-out goes round again, as more may follow.
        if (got <= 0 || (rc == 0 && got < int(sizeof(scrap))) ||
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limitSeconds)
            break;
    }
    if (dropped && logFile)
        logFile->log(LL_MSG, "Dropped %zu bytes on the %s connection that no request was waiting for.", dropped, which);
    return int(std::min<size_t>(dropped, INT_MAX));
}

int BrnCmdMgr::drainData(double quietSeconds, double limitSeconds)
{
    return drain(dataSocket, "data", quietSeconds, limitSeconds);
}

// The wait is cut into slices of at most 20 ms, which bounds how late a stop is noticed. Stop is
// tested before the deadline, so it wins when both apply; with seconds at 0 the result is -10
// without a look at the socket.
int BrnCmdMgr::waitForData(double seconds, const std::atomic<bool>& stop)
{
    constexpr double kSlice = 0.02;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (!dataSocket)
            return -102;
        if (stop.load())
            return 1;
        const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return -10;
        const int rc = dataSocket->recvReady(std::min(kSlice, left));
        if (rc == 0)
            return 0;
        // -10 only means that this slice passed without data; any other code ends the wait and
        // goes to the caller.
        if (rc != -10)
            return rc;
    }
}

int BrnCmdMgr::writeRegister(uint8_t perif, uint8_t reg, uint32_t value, Ack ack, Log logIt, double timeout)
{
    if (!cmdSocket)
        return log(-102, LL_ERR, "Device is not connected.");
    // A reply the board sent twice would be taken as this command's.
    if (ack == ACK)
        drain(cmdSocket, "command", 0.0);
    // Writing 5 to periphery 1, register 11 with acknowledgement sends 55 03 01 0B 00 00 00 05 AA.
    unsigned char packet[9] = {0x55, uint8_t(ack == ACK ? 0x03 : 0x01), perif, reg, 0, 0, 0, 0, 0xAA};
    putBE32(packet + 4, value);
    const int sent = cmdSocket->send(packet, sizeof(packet), timeout);
    noteTransfer(sent, 0, 0);
    if (sent < 0)
        return log(-103, LL_ERR, "Cannot send write register (rc=%d).", sent);
    // Logged before the acknowledgement is awaited, so the log shows the write even when the reply
    // fails.
    if (logIt == LOG)
        logRegister(perif, reg, value, REG_IN);
    if (ack != ACK)
        return 0;
    // Zeroed so that the error text shows 00 for bytes that did not arrive.
    unsigned char r[kRegReplySize] = {};
    unsigned char first[kRegReplySize] = {};
    // An acknowledgement of another register that the board sent twice may still come first
    // (it was on its way when the drain looked): a few are passed over. When nothing follows
    // it, it is this command's wrong acknowledgement.
    for (int stale = 0; stale <= kStaleAcksSkipped; ++stale) {
        int got = 0;
        const int rc = cmdSocket->recv(r, int(sizeof(r)), timeout, &got);
        noteTransfer(rc, got, int(sizeof(r)));
        // Example: the first reply names register 5 while register 6 was written, and the next
        // read times out. The first reply is put back and reported as -105, not as the time-out's
        // -104.
        if (stale > 0 && (rc < 0 || got < int(sizeof(r)))) {
            std::memcpy(r, first, sizeof(r));
            break;
        }
        // A connection closed before the whole reply is as much a failure as a time-out.
        if (rc < 0 || got < int(sizeof(r)))
            return log(-104, LL_ERR,
                       "Cannot receive write register (%02X %02X %02X %02X %02X %02X) acknowledgement (rc=%d)", r[0],
                       r[1], r[2], r[3], r[4], r[5], rc);
        if (r[0] == 0x55 && r[5] == 0xAA && r[3] == perif && r[4] == reg)
            return 0;
        if (stale == 0)
            std::memcpy(first, r, sizeof(r));
        // Only a well-framed reply can be a stale acknowledgement; a broken frame ends the search
        // at once with -105.
        if (r[0] != 0x55 || r[5] != 0xAA)
            break;
    }
    return log(-105, LL_ERR, "Received invalid ack for write packet (%02X %02X %02X %02X %02X %02X)", r[0], r[1],
               r[2], r[3], r[4], r[5]);
}

int64_t BrnCmdMgr::readRegister(uint8_t perif, uint8_t reg, Log logIt, double timeout)
{
    if (!cmdSocket)
        return log(-102, LL_ERR, "Device is not connected.");
    drain(cmdSocket, "command", 0.0);
    const unsigned char packet[9] = {0x55, 0x00, perif, reg, 0, 0, 0, 0, 0xAA};
    const int sent = cmdSocket->send(packet, sizeof(packet), timeout);
    noteTransfer(sent, 0, 0);
    if (sent < 0)
        return log(-103, LL_ERR, "Cannot send read register (rc=%d).", sent);
    unsigned char r[kRegReplySize] = {};
    int got = 0;
    const int rc = cmdSocket->recv(r, int(sizeof(r)), timeout, &got);
    noteTransfer(rc, got, int(sizeof(r)));
    if (rc < 0 || got < int(sizeof(r)))
        return log(-104, LL_ERR, "Cannot receive read register (%02X %02X %02X %02X %02X %02X) response (rc=%d)",
                   r[0], r[1], r[2], r[3], r[4], r[5], rc);
    // A reply 55 12 34 56 78 .. gives 0x12345678. The result is returned in 64 bits so that
    // 0xFFFFFFFF stays a valid positive value, distinct from the negative error codes.
    const uint32_t value = uint32_t(r[1]) << 24 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 8 | r[4];
    if (logIt == LOG)
        logRegister(perif, reg, value, REG_OUT);
    return int64_t(value);
}

int BrnCmdMgr::sendData(const unsigned char* bytes, size_t length, Fill fill, Ack ack, Log logIt, double timeout)
{
    if (!dataSocket)
        return log(-102, LL_ERR, "Device is not connected.");
    // The upper bound keeps the whole packet, frame included, within the int that send takes. Zero
    // is refused because the header carries length - 1.
    if ((length > 0 && !bytes) || length == 0 || length > size_t(INT_MAX) - kDataFrameOverhead)
        return log(-1005, LL_ERR, "Cannot send data of %zu bytes%s.", length, bytes ? "" : " from no buffer");
    // What the board left on the data connection is no reply to this packet; while the board
    // streams a run's frames, its bytes are the run's.
    if (!streaming)
        drainData();
    std::vector<unsigned char> packet(length + kDataFrameOverhead, 0);
    packet[8] = 0x55;
    // The fill bit is inverted: FILL with ACK gives 1, NOFILL with ACK gives 3, and without ACK
    // they give 0 and 2.
    packet[9] = uint8_t((fill ? 0 : 2) + (ack == ACK ? 1 : 0));
    putBE32(&packet[11], uint32_t(length - 1));
    packet[15] = 0xAA;
    std::memcpy(&packet[16], bytes, length);
    const int sent = dataSocket->send(packet.data(), int(packet.size()), timeout);
    noteTransfer(sent, 0, 0);
    if (sent < 0)
        return log(-103, LL_ERR, "Cannot send data (rc=%d).", sent);
    if (sent > 0 && logIt == LOG)
        dump(bytes, length, "IN :", length < 32);
    if (ack == ACK) {
        unsigned char reply[kDataAckSize];
        const int rc = receiveData(reply, sizeof(reply), logIt, timeout);
        // A missing or short acknowledgement is reported as -103, the same code as a failed send;
        // receiveData's own error text is quoted to tell them apart.
        if (rc != int(kDataAckSize))
            return log(-103, LL_ERR, "Cannot send data - receiving ack failed. (%s, rc=%d).", lastErrorText.c_str(),
                       rc);
    }
    return 0;
}

// Without stop this is a single read with the full time-out. With stop, short reads are joined
// until the length is reached, the time is up, the connection fails or stop is set.
int BrnCmdMgr::receiveData(unsigned char* buffer, size_t length, Log logIt, double timeout,
                            const std::atomic<bool>* stop)
{
    if (!dataSocket)
        return log(-102, LL_ERR, "Device is not connected.");
    if (length > size_t(INT_MAX) || (length > 0 && !buffer))
        return log(-1005, LL_ERR, "Cannot receive %zu bytes%s.", length, buffer ? "" : " into no buffer");
    int got = 0;
    int rc;
    if (!stop) {
        rc = dataSocket->recv(buffer, int(length), timeout, &got);
    } else {
        constexpr double kSlice = 0.02;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            int piece = 0;
            const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            // Each piece lands behind the bytes already held: after 40 of 100 bytes, the next read
            // asks for 60 at offset 40.
            rc = dataSocket->recv(buffer + got, int(length) - got, std::max(0.0, std::min(kSlice, left)), &piece);
            got += piece;
            if (rc > 0)
                rc = int(length);
            // When no more than one slice was left, the read just made has used up the remaining
            // time, so its -10 is the final time-out.
            if (rc != -10 || left <= kSlice)
                break;
            // Looked at only after a slice has timed out, so bytes that are already waiting are
            // still delivered after a stop. The -10 set here reaches the caller as -104.
            if (stop->load()) {
                rc = -10;
                break;
            }
        }
    }
    noteTransfer(rc, got, int(length));
    if (rc < 0) {
        if (got > 0) {
            if (logIt == LOG)
                dump(buffer, size_t(got), "OUT:", false);
            return log(-104, LL_ERR, "Could not receive data (received %d < expected %u, rc=%d)", got,
                       unsigned(length), rc);
        }
        return log(-104, LL_ERR, "Cannot receive data (rc=%d)", rc);
    }
    // rc 0 means the connection was closed early, so the count may be below length without being
    // an error; callers that need all bytes must compare it.
    const size_t count = rc == 0 ? size_t(got) : length;
    if (logIt == LOG)
        dump(buffer, count, "OUT:", count < 16);
    return int(count);
}

// Returning the code lets callers log and return in one statement. The text is finished in a local
// buffer before lastErrorText is replaced, so lastErrorText may itself be an argument, as in
// sendData.
int BrnCmdMgr::log(int code, int level, const char* format, ...)
{
    const cnum::Scope numbers;
    std::vector<char> text(512);
    for (;;) {
        va_list args;
        // The argument list is used up by each formatting pass and must be started anew for the
        // retry.
        va_start(args, format);
        const int n = vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (n < 0) {
            text.assign(1, '\0');
            break;
        }
        if (size_t(n) < text.size())
            break;
        // The reported length excludes the terminator: a text of 512 characters does not fit 512
        // bytes and is formatted again into 513.
        text.resize(size_t(n) + 1);
    }
    if (logFile)
        logFile->log(code, LogLevel(level), std::string(text.data()));
    if (level > LL_FATAL)
        lastErrorText = text.data();
    return code;
}

void BrnCmdMgr::logFunction(const std::string& title, bool noRule)
{
    if (!logFile)
        return;
    logFile->logNoTime(LL_DBG, "\n");
    logFile->logNoTime(LL_DBG, title);
    logFile->logNoTime(LL_DBG, noRule ? std::string("\n") : "\n" + std::string(117, '-') + "\n");
}

void BrnCmdMgr::logRegister(uint8_t perif, uint8_t reg, uint32_t value, RegType type)
{
    if (!logFile)
        return;
    logFile->log(LL_DBG, "%s [%02X | %02X | %08X]  (%s %s %u)", type == REG_IN ? "RGIN " : "RGOUT", perif, reg,
                 value, perifDesc(perif).c_str(), perifAddrDesc(perif, reg).c_str(), value);
}

// Peripheries from 4 up, PERF_BIAS among them, have no table entry and log as an empty name.
std::string BrnCmdMgr::perifDesc(uint8_t perif)
{
    return perif < 4 ? LPERF_STR[perif] : "";
}

std::string BrnCmdMgr::perifAddrDesc(uint8_t perif, uint8_t reg)
{
    return perif < 4 && reg < 14 ? LPERF_ADDR[perif][reg] : "";
}

void BrnCmdMgr::dump(const unsigned char* bytes, size_t length, const char* title, bool sameLine)
{
    if (logFile)
        logFile->logBuffer(0, LL_DBG, bytes, length, title, false, 0, sameLine);
}

// Register TOP_MUX differs by direction: a write selects the data periphery, while a read returns
// the firmware word that readFirmware decodes.
int BrnCmdMgr::switchDataPerif(uint8_t perif, Log logIt)
{
    if (logIt == LOG && logFile)
        logFile->log(LL_DBG, "PERF  [                %02X]  (PERIF   %s)", perif, perifDesc(perif).c_str());
    return writeRegister(PERF_TOP, TOP_MUX, perif, ACK, logIt, 1.0);
}

int BrnCmdMgr::setTopConfig(uint8_t value)
{
    if (logFile)
        logFile->log(LL_DBG, "CFG   [                %02X]", value);
    return writeRegister(PERF_TOP, TOP_CFG, value, ACK, LOG, 1.0);
}

int BrnCmdMgr::setTopGpio(uint8_t value)
{
    if (logFile)
        logFile->log(LL_DBG, "GPIO  [                %02X]", value);
    return writeRegister(PERF_TOP, TOP_GPIO, value, ACK, LOG, 1.0);
}

bool BrnCmdMgr::isTriggerMaster()
{
    // Any non-zero register value counts as true, and the negative error codes fall on the false
    // side.
    return readRegister(PERF_TOP, TOP_GPIO, LOG, 1.0) > 0;
}

std::string BrnCmdMgr::readFirmware()
{
    logFunction("Firmware");
    const int64_t rc = readRegister(PERF_TOP, TOP_MUX, LOG, 1.0);
    if (rc < 0)
        return "";
    const uint32_t v = uint32_t(rc);
    char text[64];
    // The fields are printed in hexadecimal because their digits are meant to be read as decimal:
    // a byte 0x15 appears as "15". The top two nibbles become the version, so 0x21 in the highest
    // byte reads "2.1".
    snprintf(text, sizeof(text), "Firmware v %01X.%01X (%02X.%02X.20%02X)", v >> 28, (v >> 24) & 0xF,
             (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return text;
}

} // namespace HwMarlo
