/*
 * Sends commands through BrennorCmdMgr and writes the debug log line itself once the base class
 * reports success, so a failed command leaves no command line here. The name tables turn the
 * peripheral, command and pin numbers into that line. Replies are taken straight from the
 * transport: receiveRaw empties the input after a transport error, while sendRecv returns the
 * error and leaves the input as it is. The log may be null and is tested before use.
 */
#include "mpx3rcmdmgr.h"

#include <vector>

namespace HwBrennor {

namespace {

// Indexed by the peripheral byte of a command. Numbers 3 and 6 have an empty name, and
// peripheralName answers numbers above 7 with question marks.
const char* const kPeripherals[8] = {"???", "MPX", "INF", "", "SPI", "ACQ", "", "???"};

// Peripherals 1-5, commands 0-11; null is a number without a name.
const char* const kCommands[6][12] = {
    {},
    {"DATA", "PINS", "START", "CHAN"},
    {"???", "INFO"},
    {"???"},
    {"DATA", "SET", "CS", "SEND"},
    {"???", "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG"},
};

// Indexed by the bit position in the value of a PINS command; null marks a bit without a name.
const char* const kPins[13] = {"PWR", "RST", "FCLR", nullptr, nullptr, nullptr, nullptr, nullptr, "OUTEN",
                               nullptr, nullptr, nullptr, nullptr};

} // namespace

CmdMgrMpx3::CmdMgrMpx3(FtdiDev* transport, FileLog* log) : BrennorCmdMgr(transport, log, CmdMgrDialect::Brennor)
{
    // The base's command lines carry the Medipix2 names; this class writes its own.
    logCommands = false;
    // Off for the same reason: the data send below dumps its payload itself, after the command
    // line.
    logSentData = false;
}

CmdMgrMpx3::~CmdMgrMpx3() = default;

const char* CmdMgrMpx3::peripheralName(unsigned peripheral)
{
    return peripheral < 8 ? kPeripherals[peripheral] : "???";
}

const char* CmdMgrMpx3::commandName(unsigned peripheral, unsigned command)
{
    // The bounds are tested first because both numbers index the table directly. Peripheral 0 is
    // refused although the table has an empty row for it.
    if (peripheral < 1 || peripheral > 5 || command > 11)
        return "???";
    const char* name = kCommands[peripheral][command];
    return name ? name : "";
}

// Lists the set bits from bit 0 upwards. Value 0x0D has bits 0, 2 and 3 set and gives "PWR FCLR "
// followed by one more blank for the unnamed bit 3.
std::string CmdMgrMpx3::pinNames(uint32_t value)
{
    std::string names;
    for (unsigned bit = 0; bit < 13; ++bit)
        if (value & (1u << bit)) {
            if (kPins[bit])
                names += kPins[bit];
            names += ' ';
        }
    return names;
}

std::string CmdMgrMpx3::commandLine(uint8_t flags, uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1,
                                    uint8_t d2, uint8_t d3) const
{
    // The four data bytes form one big-endian value, so pins 0 to 7 come from d3 and pins 8 to 12
    // from d2. Other commands leave the last column empty.
    const std::string pins = peripheral == PERF_MPX && command == MPX_PINS
                                 ? pinNames(uint32_t(d0) << 24 | uint32_t(d1) << 16 | uint32_t(d2) << 8 | d3)
                                 : std::string();
    return str::format("CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, peripheral, command, d0, d1,
                       d2, d3, flagLetters(flags).c_str(), peripheralName(peripheral),
                       commandName(peripheral, command), pins.c_str());
}

int CmdMgrMpx3::send(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                     uint8_t flags)
{
    // Held over sending and logging, so that the log lines keep the order in which the commands
    // went out.
    SyncHold hold(sync);
    const int result = BrennorCmdMgr::send(peripheral, command, d0, d1, d2, d3, flags);
    if (result == 0 && log() && log()->logLevel >= LL_DBG)
        log()->log(0, LL_DBG, commandLine(flags, peripheral, command, d0, d1, d2, d3));
    return result;
}

int CmdMgrMpx3::send(uint8_t peripheral, uint8_t command, const unsigned char* data, size_t length, uint8_t flags)
{
    const int result = BrennorCmdMgr::send(peripheral, command, data, length, flags);
    if (result != 0 || !log() || log()->logLevel < LL_DBG)
        return result;
    // The payload length stands where the four-byte send shows its data bytes: 300 bytes are
    // logged as 00_00_01_2C.
    const uint32_t n = uint32_t(length);
    log()->log(0, LL_DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, peripheral, command,
               (n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, flagLetters(flags).c_str(),
               peripheralName(peripheral), commandName(peripheral, command), n);
    if (length)
        log()->logBuffer(0, LL_DBG, data, length, "Sent data:", false, 0, false);
    return 0;
}

// Reads and discards until a read brings nothing or fails; what is dropped goes to the log.
void CmdMgrMpx3::drain()
{
    std::vector<unsigned char> chunk(kDrainChunk);
    // Bounded: a board that keeps sending cannot hold the caller for ever.
    for (int round = 0; round < 100; ++round) {
        const int got = transport()->receiveAll(chunk.data(), chunk.size(), kDrainReads, -1);
        if (got <= 0)
            return;
        if (log())
            log()->logBuffer(0, LL_DBG, chunk.data(), size_t(got), nullptr, true, 0, false);
    }
}

int CmdMgrMpx3::receiveRaw(unsigned char* buffer, size_t* length, double timeoutSeconds, bool)
{
    // Taken before the receive because *length is both the request and the answer.
    const size_t wanted = *length;
    if (wanted == 0)
        return 0;
    FtdiDev* t = transport();
    const int result = t->receive(buffer, wanted, wanted, timeoutSeconds, true);
    if (result < 0) {
        logError(result, LL_ERR, "Could not receive command, error: %d (%s)", result, t->lastError().c_str());
        drain();
        return result;
    }
    *length = size_t(result);
    if (log() && result > 0 && log()->logLevel >= LL_DBG)
        log()->logBuffer(0, LL_DBG, buffer, size_t(result), "Received data:", false, 0, false);
    return 0;
}

int CmdMgrMpx3::sendRecv(uint8_t peripheral, uint8_t command, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3,
                         unsigned char* buffer, size_t length, uint8_t flags, double timeoutSeconds, size_t* received)
{
    // Cleared first, so that a failed send or receive leaves a count of 0 and not the caller's old
    // value.
    if (received)
        *received = 0;
    const int sent = send(peripheral, command, d0, d1, d2, d3, flags);
    if (sent != 0)
        return sent;
    if (length == 0)
        return 0;
    FtdiDev* t = transport();
    const int result = t->receive(buffer, length, length, timeoutSeconds, true);
    if (result < 0)
        return logError(result, LL_ERR, "Could not receive data, error: %d (%s)", result, t->lastError().c_str());
    if (received)
        *received = size_t(result);
    if (log() && result > 0)
        log()->logBuffer(0, LL_DBG, buffer, size_t(result), "Received Tpx3 packets:", true, 0, false);
    return 0;
}

int CmdMgrMpx3::getAllRemainingData(bool)
{
    drain();
    return 0;
}

int CmdMgrMpx3::sendReceiveSpiCpu(const unsigned char* request, unsigned char* reply, size_t size, size_t* received)
{
    return spiTransfer(this, 0x32, 7, request, reply, size, received, kSpiReplySeconds);
}

} // namespace HwBrennor
