/*
 * Runs one Timepix3 chip and its readout board over an FTDI link: registers, pixel configuration,
 * shutter, matrix readout, bias and ADC. A chip command raises the enable-in line, sends, lowers
 * it and checks the command end that comes back; after a reply out of step the sending wrappers
 * resynchronise and, where no data was being collected, send once more. The kept copies of the
 * pins, the PLL and general configuration and the shutter start steer later calls, above all the
 * conversion of pixel packets into matrix values. initDevice has to come first, as it creates the
 * link objects the others need.
 */
#include "logsection.h"
#include "tpx3mgr.h"

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fileutils.h"
#include "strutils.h"
#include "tpx3packet.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace HwTammet {

namespace {

constexpr int kErrInvalidArg = -1005;

// Set by tests: the vector forms are skipped.
std::atomic<bool> gPortableConversion{false};

#if defined(__x86_64__)
// The processor is asked once, but the test flag is read on every call, so a test can switch forms
// in the middle of a run. Relaxed order is enough because the flag guards no other data.
bool haveAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has && !gPortableConversion.load(std::memory_order_relaxed);
}
#endif


void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// High byte first: 00 00 01 02 gives 258. The casts come before the shifts, since a byte of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Bit i moves to bit 7 - i, so 0x06 becomes 0x60. setCTPR needs this because it sends the whole
// column register mirrored.
uint8_t reverseBits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// A pixel's six stream bits (test, threshold bits 0-3, mask, most significant first) for
// each configuration byte.
struct PixBits {
    // Bits 6 and 7 of the configuration byte are dropped. The four threshold bits change their
    // order: 0x02, the lowest of them, becomes 0x10, while test (0x20) and mask (0x01) stay where
    // they are. convDataToPixCfg undoes this mapping and must change together with it.
    uint8_t bits[256];
    PixBits()
    {
        for (unsigned c = 0; c < 256; ++c)
            bits[c] = uint8_t((c & 0x20) | ((c >> 1) & 1) << 4 | ((c >> 2) & 1) << 3 | ((c >> 3) & 1) << 2 |
                              ((c >> 4) & 1) << 1 | (c & 1));
    }
};
const PixBits kPixBits;

// Maps each state of a 14-bit feedback shift register to the number of steps that lead to it from
// all ones. From 0x3FFF the feedback bit is 0, so 0x3FFE stands for 1 and 0x3FFC for 2.
struct ItotTable {
    uint16_t v[16384] = {};
    ItotTable()
    {
        uint32_t s = 0x3FFF;
        for (uint32_t count = 0; count < 16384; ++count) {
            // Only the first visit of a state is stored, so a sequence that comes round again
            // within the 16384 steps cannot overwrite a lower count. The start state keeps its 0.
            if (s != 0 && v[s] == 0 && s != 0x3FFF)
                v[s] = uint16_t(count);
            const uint32_t bit = ((s >> 13) ^ (s >> 12) ^ (s >> 11) ^ (s >> 1)) & 1u;
            s = ((s << 1) & 0x3FFF) | bit;
        }
        v[0x3FFF] = 0;
        v[0] = 0;
    }
};

} // namespace

namespace tpx3tables {
// Indexed by the raw 4-bit field in event-counting mode. Entry 0 is not reached from
// convDataToFrame, which gives 15 for a raw 0 itself.
const uint8_t kEvent[16] = {0, 4, 5, 8, 6, 12, 9, 14, 3, 7, 11, 13, 2, 10, 1, 0};
// The table is built on the first call, which the language makes thread-safe for a local static,
// and the pointer stays good until the program ends.
const uint16_t* itot()
{
    static const ItotTable table;
    return table.v;
}
} // namespace tpx3tables

// ---- register words ---------------------------------------------------------------------------

uint32_t Tpx3Pins::word() const
{
    // Bits 6, 7 and 12 to 15 stay zero, and the channels start at bit 16, so the word needs the
    // three bytes setPins sends. enIn, pwrOn and channel 0 together give 0x010102.
    uint32_t w = uint32_t(reset) | uint32_t(enIn) << 1 | uint32_t(t0Sync) << 2 | uint32_t(shutter) << 3 |
                 uint32_t(pwrPulse) << 4 | uint32_t(extPulse) << 5 | uint32_t(pwrOn) << 8 | uint32_t(dserEn) << 9 |
                 uint32_t(clkOut) << 10 | uint32_t(toaTimestamp) << 11;
    for (int i = 0; i < 4; ++i)
        w |= uint32_t(channel[i]) << (16 + i);
    return w;
}

namespace {

// One field of a 16-bit register word: the member, its lowest bit and its width.
template <class Cfg>
struct WordField {
    // The pointer to member lets one table serve both packWord and unpackWord, so the two
    // directions cannot disagree about a field's place.
    uint8_t Cfg::*member;
    unsigned shift;
    unsigned width;
};

// Each value is cut to its field's width first, so one that is too large loses its upper bits and
// does not spill into the neighbouring field: 9 in a 3-bit field is stored as 1.
template <class Cfg, size_t N>
uint16_t packWord(const Cfg& cfg, const WordField<Cfg> (&fields)[N])
{
    unsigned w = 0;
    for (const WordField<Cfg>& f : fields)
        w |= (unsigned(cfg.*f.member) & ((1u << f.width) - 1)) << f.shift;
    return uint16_t(w);
}

// Bits that no field covers are lost, so turning a register word into a structure and back can
// clear them.
template <class Cfg, size_t N>
Cfg unpackWord(uint16_t w, const WordField<Cfg> (&fields)[N])
{
    Cfg cfg;
    for (const WordField<Cfg>& f : fields)
        cfg.*f.member = uint8_t((w >> f.shift) & ((1u << f.width) - 1));
    return cfg;
}

// Bit 8 belongs to no field: it is written as 0 and ignored when read. opMode takes two bits, and
// convDataToFrame treats its value 2 as event counting; with polarity 1 and the rest 0 that makes
// the word 5.
const WordField<Tpx3GenCfg> kGenFields[] = {
    {&Tpx3GenCfg::polarity, 0, 1}, {&Tpx3GenCfg::opMode, 1, 2},       {&Tpx3GenCfg::grayCnt, 3, 1},
    {&Tpx3GenCfg::acqCmd, 4, 1},   {&Tpx3GenCfg::tpend, 5, 1},        {&Tpx3GenCfg::fastIo, 6, 1},
    {&Tpx3GenCfg::timeroverflw, 7, 1}, {&Tpx3GenCfg::seltpdig, 9, 1}, {&Tpx3GenCfg::seltpext, 10, 1},
    {&Tpx3GenCfg::seltoaclk, 11, 1},
};
// Two of these fields also steer the conversion of pixel data: PhShiftNum selects the column shift
// and a PhShiftDiv other than 0 has the ToT codes decoded.
const WordField<Tpx3PllCfg> kPllFields[] = {
    {&Tpx3PllCfg::Bypass, 0, 1},     {&Tpx3PllCfg::Reset, 1, 1},      {&Tpx3PllCfg::SelVcntrl, 2, 1},
    {&Tpx3PllCfg::DualEdge, 3, 1},   {&Tpx3PllCfg::PhShiftDiv, 4, 2}, {&Tpx3PllCfg::PhShiftNum, 6, 3},
    {&Tpx3PllCfg::PllOut, 9, 5},
};
// The five fields fill all 16 bits (8 + 3 + 1 + 1 + 3), so no bit is lost on the way through the
// structure.
const WordField<Tpx3OutputCfg> kOutputFields[] = {
    {&Tpx3OutputCfg::linkMask, 0, 8}, {&Tpx3OutputCfg::value1, 8, 3}, {&Tpx3OutputCfg::flag1, 11, 1},
    {&Tpx3OutputCfg::flag2, 12, 1},   {&Tpx3OutputCfg::value2, 13, 3},
};
// Four 3-bit values and a flag fill bits 0 to 12; the top three bits are written as 0 and dropped
// when read.
const WordField<Tpx3PwrPulsing> kPwrPulsingFields[] = {
    {&Tpx3PwrPulsing::v0, 0, 3}, {&Tpx3PwrPulsing::v1, 3, 3},   {&Tpx3PwrPulsing::v2, 6, 3},
    {&Tpx3PwrPulsing::v3, 9, 3}, {&Tpx3PwrPulsing::flag, 12, 1},
};

} // namespace

uint16_t Tpx3GenCfg::word() const
{
    return packWord(*this, kGenFields);
}

Tpx3GenCfg Tpx3GenCfg::fromWord(uint16_t w)
{
    return unpackWord(w, kGenFields);
}

uint16_t Tpx3PllCfg::word() const
{
    return packWord(*this, kPllFields);
}

Tpx3PllCfg Tpx3PllCfg::fromWord(uint16_t w)
{
    return unpackWord(w, kPllFields);
}

uint16_t Tpx3OutputCfg::word() const
{
    return packWord(*this, kOutputFields);
}

Tpx3OutputCfg Tpx3OutputCfg::fromWord(uint16_t w)
{
    return unpackWord(w, kOutputFields);
}

uint16_t Tpx3PwrPulsing::word() const
{
    return packWord(*this, kPwrPulsingFields);
}

Tpx3PwrPulsing Tpx3PwrPulsing::fromWord(uint16_t w)
{
    return unpackWord(w, kPwrPulsingFields);
}

// ---- the manager ------------------------------------------------------------------------------

Tpx3Mgr::Tpx3Mgr(FileLog* deviceLog, const std::string& deviceName) : deviceLog(deviceLog), deviceName(deviceName)
{
}

// The command manager goes first because it was given a bare pointer to the transport. Unlike
// closeDevice, this sends no reset to the board.
Tpx3Mgr::~Tpx3Mgr()
{
    cmdMgr.reset();
    if (transport)
        transport->closeDevice();
}

// Hands the code back, so a caller can report and return in one statement. The text is kept in
// lastError even when there is no device log.
int Tpx3Mgr::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lastError = str::formatV(format, args);
    va_end(args);
    if (deviceLog)
        deviceLog->log(code, LL_ERR, lastError);
    return code;
}

void Tpx3Mgr::logFunction(const char* title)
{
    if (deviceLog)
        logSection(deviceLog, title);
}

// The kept pins are replaced before the send, so they hold the state last asked for, whether or
// not the board took it. Callers copy the kept pins, change a few and pass the copy, which leaves
// the other lines as they were.
int Tpx3Mgr::setPins(const Tpx3Pins& newPins)
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    pins = newPins;
    uint8_t flags = 0;
    // FLAG_C goes out only with the first word that has clkOut set; initDevice clears the mark, so
    // each new session sends it once more.
    if (pins.clkOut && !clkOutAnnounced) {
        flags = Tpx3CmdMgr::FLAG_C;
        clkOutAnnounced = true;
    }
    // The word is sent as three bytes, high byte first, behind an unused zero byte.
    const uint32_t w = pins.word();
    return cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 1, 0, uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), flags);
}

// The exchanges put each chip command between a call with 1 and a call with 0. The other lines
// keep their state.
int Tpx3Mgr::setEnableIn(uint8_t on)
{
    Tpx3Pins p = pins;
    p.enIn = on != 0;
    return setPins(p);
}

int Tpx3Mgr::enableToaTimestamp(bool on)
{
    logFunction("Enable Toa Timestamp");
    Tpx3Pins p = pins;
    p.toaTimestamp = on;
    return setPins(p);
}

// A command end is 0x71 followed by a byte whose upper half matches the header sent: after header
// 0x40, "71 40" passes and "71 A0" does not. The lower half of the second byte is not compared. A
// mismatch sets replyOutOfStep, which tells the sending wrappers that a second try makes sense.
int Tpx3Mgr::checkCommandEnd(const uint8_t* r, uint8_t header)
{
    // A reply that is not this command's end may be a late one of an earlier command.
    const bool proper = (r[0] & 0xF0) == 0x70 && (r[0] & 0x0F) == 1 && (r[1] & 0xF0) == (header & 0xF0);
    if (!proper) {
        replyOutOfStep = true;
        if (cmdMgr)
            cmdMgr->markOutOfStep();
    }
    // The three messages go from general to particular, so the log names the first thing that did
    // not fit, along with all six bytes.
    if ((r[0] & 0xF0) != 0x70)
        return logError(-1, "Invalid response to command (invalid perifery) (%02X %02X %02X %02X %02X %02X)", r[0],
                        r[1], r[2], r[3], r[4], r[5]);
    if ((r[0] & 0x0F) != 1)
        return logError(-1, "Invalid response to command (not command end) (%02X %02X %02X %02X %02X %02X)", r[0],
                        r[1], r[2], r[3], r[4], r[5]);
    if ((r[1] & 0xF0) != (header & 0xF0))
        return logError(-1,
                        "Invalid response to command (command end to different perifery) (%02X %02X %02X %02X %02X "
                        "%02X)",
                        r[0], r[1], r[2], r[3], r[4], r[5]);
    return 0;
}

// Costs nothing while the link is in step. Callers that are about to read a reply run it first,
// because bytes left over from an earlier command would be taken for the new answer.
int Tpx3Mgr::syncLink()
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    if (!cmdMgr->outOfStep())
        return 0;
    const int rc = cmdMgr->resync();
    if (rc)
        return logError(rc, "The board is out of step (%s)", cmdMgr->lastError().c_str());
    return 0;
}

// Sends at most twice, and the second time only when the reply did not belong to the command or
// was cut short. A failed send or receive is returned at once. With receive false no reply is
// read, so there is neither a resynchronisation nor a second try.
int Tpx3Mgr::sendTpx3CmdRecvPacket(uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2, Tpx3Packet* out,
                                   double timeoutSeconds, bool receive)
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    if (!receive)
        return exchangeTpx3Packet(header, sub, d1, d2, out, timeoutSeconds, false);
    int rc = syncLink();
    if (rc)
        return rc;
    // Cleared before each try, since a mark left by an earlier command would lead to a needless
    // second send.
    replyOutOfStep = false;
    rc = exchangeTpx3Packet(header, sub, d1, d2, out, timeoutSeconds, true);
    if (rc == 0 || !replyOutOfStep)
        return rc;
    // The reply of an earlier command came late: drop what is in the pipe and ask again.
    const std::string first = lastError;
    if (deviceLog)
        deviceLog->log(0, LL_MSG, "Reply out of step, the command is sent once more (%s)", first.c_str());
    if ((rc = syncLink()) != 0)
        return rc;
    replyOutOfStep = false;
    rc = exchangeTpx3Packet(header, sub, d1, d2, out, timeoutSeconds, true);
    // A reply cut short sets only replyOutOfStep, so the link is marked here too and the next
    // command resynchronises before it sends.
    if (rc && replyOutOfStep)
        cmdMgr->markOutOfStep();
    return rc;
}

// Makes one try without any recovery; that is the caller's part. The enable-in line is up for the
// command, down while the reply is awaited and up again afterwards.
int Tpx3Mgr::exchangeTpx3Packet(uint8_t header, uint8_t sub, uint8_t d1, uint8_t d2, Tpx3Packet* out,
                                double timeoutSeconds, bool receive)
{
    int rc = setEnableIn(1);
    if (rc)
        return rc;
    rc = cmdMgr->sendTpx3Packet(0, header, sub, d1, d2);
    if (rc)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    rc = setEnableIn(0);
    if (rc || !receive)
        return rc;
    uint8_t reply[12] = {};
    // With out given, a data packet of 6 bytes comes ahead of the command end, so 12 are needed;
    // without it the 6 bytes of the command end are all.
    const size_t wanted = out ? 12 : 6;
    size_t received = 0;
    rc = cmdMgr->receivePackets(reply, wanted, timeoutSeconds, &received);
    if (rc)
        return logError(rc, "Failed receiving packets (%s)", cmdMgr->lastError().c_str());
    // The line goes up before the reply is judged, so a wrong reply leaves the pins as a good one
    // does.
    rc = setEnableIn(1);
    if (rc)
        return rc;
    // A reply cut short carries no answer: its missing bytes are never read as one.
    if (received < wanted) {
        replyOutOfStep = true;
        return logError(-1, "Invalid response to command (%zu of %zu bytes received)", received, wanted);
    }
    // The data packet is copied before the command end is checked, so out may be filled although
    // the call fails. Callers must look at the return code before they use it.
    if (out)
        std::memcpy(out->b, reply, 6);
    return checkCommandEnd(out ? reply + 6 : reply, header);
}

// Works in two ways. Without out only the command end is read, and capacity may be null. With out,
// *capacity gives the room in bytes and comes back as the bytes received. Then a return of 0 does
// not prove a complete readout: a full buffer or a timeout also returns 0, and only endSeen tells
// the difference.
int Tpx3Mgr::sendTpx3PixCmdRecvData(uint8_t header, const uint8_t* payload, size_t length, uint8_t* out,
                                    double timeoutSeconds, size_t* capacity, bool stopAtReadoutEnd, bool* endSeen)
{
    if (endSeen)
        *endSeen = false;
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    int rc = syncLink();
    if (rc)
        return rc;
    replyOutOfStep = false;
    rc = exchangePixCmd(header, payload, length, out, timeoutSeconds, capacity, stopAtReadoutEnd, endSeen);
    // A command that collects data is not sent again, even after an error: out may already hold
    // part of the readout, and the caller has to decide what to do with it.
    if (rc == 0 || out || !replyOutOfStep)
        return rc;
    // Only the command end was read: the command is sent once more after a late reply.
    if (deviceLog)
        deviceLog->log(0, LL_MSG, "Reply out of step, the command is sent once more (%s)", lastError.c_str());
    if ((rc = syncLink()) != 0)
        return rc;
    replyOutOfStep = false;
    rc = exchangePixCmd(header, payload, length, out, timeoutSeconds, capacity, stopAtReadoutEnd, endSeen);
    if (rc && replyOutOfStep)
        cmdMgr->markOutOfStep();
    return rc;
}

// Unlike exchangeTpx3Packet this leaves the enable-in line down after a successful exchange. A
// caller that needs it up has to raise it, as readPixCfg does.
int Tpx3Mgr::exchangePixCmd(uint8_t header, const uint8_t* payload, size_t length, uint8_t* out,
                            double timeoutSeconds, size_t* capacity, bool stopAtReadoutEnd, bool* endSeen)
{
    int rc = setEnableIn(1);
    if (rc)
        return rc;
    rc = cmdMgr->sendT3feed(0, header, payload, length);
    if (rc)
        return logError(rc, "Failed sending command & data (%s)", cmdMgr->lastError().c_str());
    rc = setEnableIn(0);
    if (rc)
        return rc;
    if (!out) {
        uint8_t reply[6] = {};
        size_t received = 0;
        rc = cmdMgr->receivePackets(reply, 6, kCommandTimeout, &received);
        if (rc)
            return logError(rc, "Failed receive packet (%s)", cmdMgr->lastError().c_str());
        if (received < 6) {
            replyOutOfStep = true;
            return logError(-1, "Invalid response to command (%zu of %d bytes received)", received, 6);
        }
        // Here endSeen follows the check, so it becomes true only for the end of this very
        // command.
        rc = checkCommandEnd(reply, header);
        if (rc == 0 && endSeen)
            *endSeen = true;
        return rc;
    }
    // One deadline for the whole readout, checked after each read, so a board that keeps sending
    // without an end cannot hold the loop for good.
    const double deadline = getPreciseTime() + timeoutSeconds;
    const size_t room = *capacity;
    size_t total = 0;
    rc = 0;
    while (true) {
        // A full buffer leaves the loop with rc 0 and endSeen still false, so the caller can tell
        // it from a finished readout.
        if (total >= room) {
            if (deviceLog)
                deviceLog->log(0, LL_ERR, "Buffer small !!");
            break;
        }
        // Goes in as the room left and comes back as the bytes received. The bytes of a failed
        // read are not added to the total.
        size_t got = room - total;
        rc = cmdMgr->receiveAllPackets(out + total, &got, timeoutSeconds);
        if (rc) {
            logError(rc, "Failed receive packet (%s)", cmdMgr->lastError().c_str());
            break;
        }
        // Bytes that arrive after the deadline are counted but not searched for an end, so endSeen
        // stays false.
        if (getPreciseTime() > deadline) {
            total += got;
            if (deviceLog)
                deviceLog->log(0, LL_ERR, "Timeout");
            break;
        }
        total += got;
        // The end is looked for only when whole packets have arrived, and only in the last one.
        // With 8 bytes received, the loop reads on until the second packet is complete.
        if (total >= 6 && total % 6 == 0) {
            const uint8_t* last = out + total - 6;
            // Without stopAtReadoutEnd any last packet that starts with 0x71 ends the readout.
            if (!stopAtReadoutEnd && last[0] == 0x71) {
                if (endSeen)
                    *endSeen = true;
                break;
            }
            // A matrix readout goes on past other packets that start with 0x71 and stops at "71
            // A0". "71 AF" counts as an end only when it is the very first packet, so that a reply
            // with no pixel data does not run into the timeout.
            if (stopAtReadoutEnd &&
                ((last[0] == 0x71 && last[1] == 0xA0) || (total == 6 && last[0] == 0x71 && last[1] == 0xAF))) {
                if (endSeen)
                    *endSeen = true;
                break;
            }
        }
    }
    *capacity = total;
    return rc;
}

// ---- initialisation ---------------------------------------------------------------------------

int Tpx3Mgr::initDevice()
{
    // A second call closes the running session first, which resets the board and drops the old
    // command manager before its transport.
    if (transport)
        closeDevice();
    // The packet log is opened before the command manager, which is handed a bare pointer to it,
    // and goes in a file beside the device log.
    if (packetLogging && deviceLog) {
        packetLog.reset(new FileLog(deviceLog->filePath + ".tpx3.log", true, false, false, true));
        packetLog->logLevel = LL_DBG;
    }
    transport.reset(new FtdiDev(deviceName, false));
    cmdMgr.reset(new Tpx3CmdMgr(transport.get(), deviceLog, packetLog.get(), false));
    int rc = transport->openDevice(false, 0);
    if (rc == 0) {
        // Cleared on both sides of the mode change, so that bytes from before it or from the
        // change itself are not read as replies.
        transport->clearBuffers();
        transport->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
        transport->clearBuffers();
    }
    // Dropping both objects makes later calls answer "Device not connected" instead of using a
    // link that never opened.
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", deviceName.c_str(), rc, transport->lastError().c_str());
        cmdMgr.reset();
        transport.reset();
        return rc;
    }
    // The board starts anew, so the first word with clkOut set has to carry FLAG_C again.
    clkOutAnnounced = false;
    if (deviceLog)
        deviceLog->log(0, LL_MSG, "Init Device\n");

    // The result of the reset is not looked at; the firmware version read after it shows whether
    // the board answers. An empty version gets one more reset and one more try before the call
    // fails.
    resetDevice();
    sleepMs(100);
    std::string fw = readFirmwareVersion();
    if (fw.empty()) {
        resetDevice();
        sleepMs(100);
        fw = readFirmwareVersion();
        if (fw.empty())
            return logError(-1, "Cannot read firmware version of device %s", deviceName.c_str());
    }
    firmwareVersion = fw;
    if (deviceLog)
        deviceLog->log(0, LL_MSG, "\nFirmware version: %s", fw.c_str());

    Tpx3Pins p;
    p.reset = false;
    p.enIn = true;
    p.t0Sync = p.shutter = p.pwrPulse = p.extPulse = false;
    p.pwrOn = true;
    p.dserEn = p.clkOut = p.toaTimestamp = false;
    for (bool& c : p.channel)
        c = false;
    // Nothing is sent yet. The kept state is only given known values, and resetTpx3Pwr starts from
    // it with its first pin word.
    pins = p;
    outputCfg = Tpx3OutputCfg{1, 5, 1, 0, 5};
    pllCfg = Tpx3PllCfg{0, 0, 1, 1, 1, 0, 0};

    resetTpx3Pwr();

    int sum = 0;
    p = pins;
    // The deserialiser and channel 0 are on just for the PLL write and go off again before the
    // output configuration is changed.
    p.dserEn = true;
    p.channel[0] = true;
    sum += setPins(p);

    Tpx3PllCfg pll;
    pll.Bypass = 0;
    pll.Reset = 1;
    pll.SelVcntrl = 1;
    pll.DualEdge = 1;
    pll.PhShiftDiv = 1;
    // With a clkShiftNum of 4 the fields make up the word 0x11E: 0x100 from the shift number, 0x10
    // from the divider and 0x0E from Reset, SelVcntrl and DualEdge.
    pll.PhShiftNum = clkShiftNum;
    pll.PllOut = 0;
    // No reply is read for this write, and its result does not enter the sum.
    setPllCfg(pll, false);

    p = pins;
    p.dserEn = false;
    for (bool& c : p.channel)
        c = false;
    sum += setPins(p);

    logFunction("Set Output Cfg");
    // One bit per data channel: 3 channels give 0x07 and 4 give 0x0F. A count of 0 or above 4
    // falls back to 0x03.
    static const uint8_t kMasks[5] = {0x03, 0x01, 0x03, 0x07, 0x0F};
    outputCfg = Tpx3OutputCfg{dataChannelCount <= 4 ? kMasks[dataChannelCount] : uint8_t(0x03), 4, 1, 1, 3};
    {
        // Only sends the word between enable-in up and down. The first chip reply in this sequence
        // is read by resetTimer, after all channels are on.
        int step = setEnableIn(1);
        if (step == 0) {
            const uint16_t w = outputCfg.word();
            step = cmdMgr->sendTpx3Packet(0, 0x10, 0, uint8_t(w >> 8), uint8_t(w));
            if (step)
                logError(step, "Failed sending command (%s)", cmdMgr->lastError().c_str());
            else
                step = setEnableIn(0);
        }
        sum += step;
    }

    p = pins;
    // The first word of the session with clkOut set, hence the one that carries FLAG_C.
    p.clkOut = true;
    sum += setPins(p);

    p = pins;
    p.dserEn = true;
    // Channel 0 is on whatever the count; a count of 3 opens channels 0 to 2. The number has to
    // match the link mask written above.
    p.channel[0] = true;
    p.channel[1] = dataChannelCount >= 2;
    p.channel[2] = dataChannelCount >= 3;
    p.channel[3] = dataChannelCount >= 4;
    p.pwrPulse = true;
    sum += setPins(p);

    // Empties the board's output FIFO once the channels are on and before the first command whose
    // reply is read, so the replies start from an empty queue.
    sum += resetOutFifo();
    sleepMs(100);

    sum += resetTimer();
    sum += setTimerT0Sync();
    sum += resetMatrix();
    sleepMs(100);

    // A failed read leaves chipId empty and does not change the result of the initialisation.
    chipId = readChipID();
    if (deviceLog)
        deviceLog->logNoTime(LL_MSG, std::string(111, '-') + "\n\n");
    // The results of the steps are added up instead of ending at the first failure, so the
    // sequence runs to its end once the firmware version has been read.
    return sum;
}

// The reset is sent only over an open link. After that the command manager goes before the
// transport and the packet log it points to.
int Tpx3Mgr::closeDevice()
{
    if (transport && transport->isOpen()) {
        resetDevice();
        transport->closeDevice();
    }
    cmdMgr.reset();
    transport.reset();
    packetLog.reset();
    return 0;
}

int Tpx3Mgr::resetDevice()
{
    logFunction("Reset Device");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    return cmdMgr->send(Tpx3CmdMgr::PERF_RST, 1, 0, 0, 0, 0, 0);
}

// Power goes off under reset and comes back under reset, with 200 ms after each change, and only
// then is the reset released. An error ends the sequence at that step. The kept pins follow,
// because each word goes through setPins.
int Tpx3Mgr::resetTpx3Pwr()
{
    logFunction("Reset TPX3 Power");
    Tpx3Pins p = pins;
    p.reset = true;
    p.pwrOn = false;
    int rc = setPins(p);
    if (rc)
        return rc;
    sleepMs(200);
    p.pwrOn = true;
    rc = setPins(p);
    if (rc)
        return rc;
    sleepMs(200);
    p.reset = false;
    return setPins(p);
}

int Tpx3Mgr::resetTpx3()
{
    logFunction("Reset TPX3");
    Tpx3Pins p = pins;
    p.reset = true;
    int rc = setPins(p);
    if (rc)
        return rc;
    sleepMs(200);
    p.reset = false;
    return setPins(p);
}

// A command to the board, not to the chip, so there is no command end to read.
int Tpx3Mgr::resetOutFifo()
{
    logFunction("Reset Out Fifo");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    return cmdMgr->send(Tpx3CmdMgr::PERF_RST, 2, 0, 0, 0, 0, 0);
}

int Tpx3Mgr::resetTimer()
{
    logFunction("Reset Timer");
    return sendTpx3CmdRecvPacket(0x40, 0, 0);
}

int Tpx3Mgr::setTimerT0Sync()
{
    logFunction("Set Timer T0Sync");
    return sendTpx3CmdRecvPacket(0x40, 10, 0);
}

int Tpx3Mgr::resetMatrix()
{
    logFunction("Reset Matrix");
    return sendTpx3CmdRecvPacket(0xE0, 0, 0);
}

// An empty string stands for any failure; initDevice relies on that for its second try.
std::string Tpx3Mgr::readFirmwareVersion()
{
    logFunction("Read Firmware Version");
    if (!cmdMgr || syncLink() != 0)
        return std::string();
    if (cmdMgr->send(Tpx3CmdMgr::PERF_INFO, 1, 0, 0, 0, 0, Tpx3CmdMgr::FLAG_O) != 0)
        return std::string();
    // One byte more than is asked for, so the text ends in a zero even if all 25 bytes arrive.
    // strnlen then keeps the result within the bytes received.
    char text[26] = {};
    unsigned length = 25;
    if (cmdMgr->receiveRaw(text, &length, kCommandTimeout) != 0)
        return std::string();
    return std::string(text, strnlen(text, length));
}

// Without an extension the column letter and the row number come from the two halves of b5 and the
// wafer from 12 bits: b3 = 0x01, b4 = 0x2C, b5 = 0x53 gives "C05-W0300".
std::string Tpx3Mgr::chipIdText(uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
{
    unsigned x = b5 & 0x0F;
    unsigned y = b5 >> 4;
    unsigned wafer = unsigned(b3 & 0x0F) << 8 | b4;
    // Ten more bits that replace one of the three fields, chosen by the selector; selector 0
    // leaves all three alone. b2 = 0x01 with b3 = 0x50 makes extension 5 and selector 1, so the
    // letter becomes E.
    const unsigned extension = unsigned(b2) << 2 | unsigned(b3 >> 6);
    const unsigned selector = (b3 >> 4) & 3;
    if (selector == 1)
        x = extension;
    else if (selector == 2)
        y = extension;
    else if (selector == 3)
        wafer = extension;
    // An extension letter of 192 or more has no one-byte character; its low byte could be a
    // NUL that cuts the text short, so it shows as '?'.
    const unsigned code = x + 64;
    char text[64];
    std::snprintf(text, sizeof text, "%c%02d-W%04d", code < 256 ? char(code) : '?', int(y), int(wafer));
    return text;
}

// Returns an empty string when the exchange fails, so a caller can tell it from an ID, which
// always has text.
std::string Tpx3Mgr::readChipID()
{
    logFunction("Read Chip ID");
    Tpx3Packet reply;
    if (sendTpx3CmdRecvPacket(0x00, 9, 0, &reply) != 0)
        return std::string();
    return chipIdText(reply.b[2], reply.b[3], reply.b[4], reply.b[5]);
}

// ---- configuration registers ------------------------------------------------------------------

template <class Cfg>
int Tpx3Mgr::writeCfg(const char* title, uint8_t header, uint8_t sub, const Cfg& cfg, Cfg* kept, bool readReply)
{
    logFunction(title);
    // The copy is replaced before the write, so it shows the configuration last asked for even if
    // the exchange then fails. Without readReply a result of 0 means only that the command was
    // sent.
    if (kept)
        *kept = cfg;
    const uint16_t w = cfg.word();
    return sendTpx3CmdRecvPacket(header, sub, uint8_t(w >> 8), uint8_t(w), nullptr, kCommandTimeout, readReply);
}

// The register word is in the last two bytes of the data packet, high byte first. On failure *cfg
// is untouched, and the kept copy is not updated by a read in either case.
template <class Cfg>
int Tpx3Mgr::readCfg(const char* title, uint8_t header, uint8_t sub, Cfg* cfg)
{
    logFunction(title);
    Tpx3Packet reply;
    const int rc = sendTpx3CmdRecvPacket(header, sub, 0, &reply);
    if (rc == 0 && cfg)
        *cfg = Cfg::fromWord(uint16_t(reply.b[4] << 8 | reply.b[5]));
    return rc;
}

// Has to be used for every change of the PLL register, as convDataToFrame takes the ToT decoding
// and the column shift from the copy kept here.
int Tpx3Mgr::setPllCfg(const Tpx3PllCfg& cfg, bool readReply)
{
    return writeCfg("Set PLL Cfg", 0x20, 0, cfg, &pllCfg, readReply);
}

int Tpx3Mgr::readPllCfg(Tpx3PllCfg* cfg)
{
    return readCfg("Read PLL Cfg", 0x20, 1, cfg);
}

int Tpx3Mgr::setOutputCfg(const Tpx3OutputCfg& cfg, bool readReply)
{
    return writeCfg("Set Output Cfg", 0x10, 0, cfg, &outputCfg, readReply);
}

int Tpx3Mgr::readOutputCfg(Tpx3OutputCfg* cfg)
{
    return readCfg("Read Output Cfg", 0x10, 1, cfg);
}

// The kept copy decides later whether openShutterForTime takes the test pulse path (tpend) and
// whether pixel words are read as event counts (opMode 2).
int Tpx3Mgr::setGenCfg(const Tpx3GenCfg& cfg)
{
    return writeCfg("Set General Cfg", 0x30, 0, cfg, &genCfg, true);
}

int Tpx3Mgr::readGenCfg(Tpx3GenCfg* cfg)
{
    return readCfg("Read General Cfg", 0x30, 1, cfg);
}

int Tpx3Mgr::setPwrPulsingCfg(const Tpx3PwrPulsing& cfg)
{
    // No copy is kept. The cast is needed because the template cannot deduce Cfg* from a bare
    // nullptr.
    return writeCfg("Set Pwr Pulsing", 0x30, 12, cfg, static_cast<Tpx3PwrPulsing*>(nullptr), true);
}

int Tpx3Mgr::readPwrPulsingCfg(Tpx3PwrPulsing* cfg)
{
    return readCfg("Read Pwr Pulsing", 0x30, 13, cfg);
}

// Prints the kept copy, so it shows what was last written and not what the chip holds.
void Tpx3Mgr::printPllConfig()
{
    std::printf("-------------------------\nPLL Config:\n");
    std::printf("Bypass: %d, PhShiftDiv: %d, PhShiftNum: %d, DualEdge: %d, PllOut: %d, Reset: %d, SelVcntrl: %d\n",
                pllCfg.Bypass, pllCfg.PhShiftDiv, pllCfg.PhShiftNum, pllCfg.DualEdge, pllCfg.PllOut, pllCfg.Reset,
                pllCfg.SelVcntrl);
    std::printf("-------------------------\n");
}

void Tpx3Mgr::printGenConfig()
{
    std::printf("-------------------------\nGenConfig Config:\n");
    std::printf("acqCmd: %d, fastIo: %d, grayCnt: %d, opMode: %d, polarity: %d, seltoaclk: %d, seltpdig: %d, "
                "seltpext: %d, timeroverflw:%d, tpend: %d\n",
                genCfg.acqCmd, genCfg.fastIo, genCfg.grayCnt, genCfg.opMode, genCfg.polarity, genCfg.seltoaclk,
                genCfg.seltpdig, genCfg.seltpext, genCfg.timeroverflw, genCfg.tpend);
    std::printf("-------------------------\n");
}

// ---- DACs and test pulses ---------------------------------------------------------------------

int Tpx3Mgr::senseDac(uint8_t code)
{
    logFunction("Sense Dac");
    // Puts the chosen DAC on the output that the ADC measures, so it has to come before the ADC
    // read, as in readTemperature. Only the lower five bits of the code are used.
    return sendTpx3CmdRecvPacket(0x00, 0, uint16_t(code & 0x1F));
}

int Tpx3Mgr::setExtDac(uint8_t code)
{
    logFunction("Set Ext Dac");
    return sendTpx3CmdRecvPacket(0x00, 1, uint16_t(code & 0x1F));
}

int Tpx3Mgr::setDac(uint8_t code, uint16_t value)
{
    logFunction("Set Dac");
    // Nine bits of value sit above five bits of code: code 3 with value 256 gives 0x2003. A value
    // above 511 loses its upper bits, so 512 would set 0.
    return sendTpx3CmdRecvPacket(0x00, 2, uint16_t((value & 0x1FF) << 5 | (code & 0x1F)));
}

int Tpx3Mgr::readDac(uint8_t code, uint16_t* value)
{
    logFunction("Read Dac");
    Tpx3Packet reply;
    const int rc = sendTpx3CmdRecvPacket(0x00, 3, uint16_t(code & 0x1F), &reply);
    // Undoes the packing of setDac: 0x20 and 0x03 in the last two bytes give 256.
    if (rc == 0 && value)
        *value = uint16_t(reply.b[4] << 3 | reply.b[5] >> 5);
    return rc;
}

int Tpx3Mgr::setTpPhasePeriod(uint8_t phase, uint8_t period)
{
    logFunction("Set TP Phase Period");
    return sendTpx3CmdRecvPacket(0x00, 12, phase, period, nullptr, kCommandTimeout, true);
}

int Tpx3Mgr::setTpNumber(uint16_t number)
{
    logFunction("Set TP Number");
    return sendTpx3CmdRecvPacket(0x00, 13, number);
}

// One reply carries all three values, and each pointer may be null if that value is not wanted. On
// failure none of them is written.
int Tpx3Mgr::readTpCfg(uint8_t* phase, uint8_t* period, uint16_t* number)
{
    logFunction("Read TP Cfg");
    Tpx3Packet reply;
    const int rc = sendTpx3CmdRecvPacket(0x00, 14, 0, &reply);
    if (rc == 0) {
        if (number)
            *number = uint16_t(reply.b[4] << 8 | reply.b[5]);
        if (phase)
            *phase = reply.b[3];
        if (period)
            *period = reply.b[2];
    }
    return rc;
}

int Tpx3Mgr::setCTPR(const uint8_t ctpr[32])
{
    logFunction("Set CTPR");
    if (!ctpr)
        return logError(kErrInvalidArg, "Set CTPR: no column register given");
    uint8_t payload[32];
    // Byte order and bit order are both reversed, so the 256 bits go out mirrored: bit 0 of
    // ctpr[0] ends up as bit 7 of the last payload byte.
    for (int i = 0; i < 32; ++i)
        payload[i] = reverseBits(ctpr[31 - i]);
    return sendTpx3PixCmdRecvData(0xC0, payload, sizeof payload, nullptr, 0, nullptr, false, nullptr);
}

int Tpx3Mgr::readCTPR(uint8_t ctpr[32])
{
    logFunction("Read CTPR");
    if (!ctpr)
        return logError(kErrInvalidArg, "Read CTPR: no output given");
    // The bits below are only ever added with OR, so the output has to start at zero. A column
    // without a packet reads as 0.
    std::memset(ctpr, 0, 32);
    // Room for 130 packets: one for each of the 128 double columns, the command end and one to
    // spare.
    uint8_t buffer[780];
    size_t got = sizeof buffer;
    const int rc = sendTpx3PixCmdRecvData(0xD0, nullptr, 0, buffer, kCommandTimeout, &got, false, nullptr);
    if (rc)
        return rc;
    // Stops at the last whole packet received, so bytes that never arrived are not decoded.
    for (size_t i = 0; i < 128 && (i + 1) * 6 <= got; ++i) {
        const uint8_t* p = buffer + i * 6;
        if (p[0] == 0x71)
            continue;
        // The double column, 0 to 127, is spread over the first two bytes. Four double columns
        // share one output byte, two bits each from the top down: number 5 goes to byte 1, with
        // its two columns in bits 5 and 4.
        const unsigned d = unsigned(p[0] & 0x0F) << 3 | unsigned(p[1] >> 5);
        const unsigned shift = 2 * (d % 4);
        ctpr[d / 4] |= uint8_t((p[5] & 1) << (7 - shift) | ((p[5] >> 1) & 1) << (6 - shift));
    }
    return 0;
}

// ---- pixels -----------------------------------------------------------------------------------

#if defined(__x86_64__)
namespace {

// The six stream bits of 32 configuration bytes.
__attribute__((target("avx2"))) inline __m256i pixelBits(const uint8_t* at, __m256i lowTable, __m256i highTable,
                                                         __m256i nibble)
{
    // Each byte is looked up by halves and the results are joined: 0x12 gives 16 for its lower
    // half and 2 for its upper one, together 0x12. There is no 8-bit shift, so the 16-bit one
    // pulls in bits of the next byte, and the mask removes them.
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_shuffle_epi8(lowTable, _mm256_and_si256(c, nibble)),
                           _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)));
}

// The three stream bytes of 32 columns of one row group, each in byte lanes: the 24-bit
// word of rows 3..0 is sent high byte first.
struct GroupBytes {
    __m256i b0, b1, b2;
};

__attribute__((target("avx2"))) inline GroupBytes groupBytes(const uint8_t* rows, __m256i lowTable,
                                                             __m256i highTable, __m256i nibble, __m256i three)
{
    const __m256i m0 = pixelBits(rows, lowTable, highTable, nibble);
    const __m256i m1 = pixelBits(rows + 256, lowTable, highTable, nibble);
    const __m256i m2 = pixelBits(rows + 512, lowTable, highTable, nibble);
    const __m256i m3 = pixelBits(rows + 768, lowTable, highTable, nibble);
    // Four 6-bit values are packed into three bytes. The left shifts cannot reach the next lane,
    // as a 6-bit value shifted by 2 is at most 252 and the others are cut first; the right shifts
    // need their masks for that reason.
    return {_mm256_or_si256(_mm256_slli_epi16(m3, 2), _mm256_and_si256(_mm256_srli_epi16(m2, 4), three)),
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(m2, nibble), 4),
                            _mm256_and_si256(_mm256_srli_epi16(m1, 2), nibble)),
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(m1, three), 6), m0)};
}

// 32 columns and four row groups at a time: the twelve stream bytes each column gets from
// the four groups are gathered by a byte transpose (four rounds of unpacks, each 128-bit half
// holding 16 columns) and stored as one 16-byte write per column; the four bytes past the
// twelve are written over by the next four groups, and the last four groups store 12.
__attribute__((target("avx2"))) void pixCfgToBufferAvx2(const uint8_t* cfg, uint8_t* stream)
{
    // The 16 entries are there twice because the shuffle looks up within each 128-bit half on its
    // own. These two tables must agree with PixBits, which the portable form uses.
    const __m256i lowTable = _mm256_setr_epi8(0, 1, 16, 17, 8, 9, 24, 25, 4, 5, 20, 21, 12, 13, 28, 29, 0, 1, 16, 17,
                                              8, 9, 24, 25, 4, 5, 20, 21, 12, 13, 28, 29);
    const __m256i highTable = _mm256_setr_epi8(0, 2, 32, 34, 0, 2, 32, 34, 0, 2, 32, 34, 0, 2, 32, 34, 0, 2, 32, 34,
                                               0, 2, 32, 34, 0, 2, 32, 34, 0, 2, 32, 34);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i three = _mm256_set1_epi8(0x03);
    const __m256i zero = _mm256_setzero_si256();
    for (unsigned quad = 0; quad < 16; ++quad) {
        // Stream offset 12 * quad holds row groups 63 - 4 * quad down to 60 - 4 * quad.
        const size_t offset = size_t(quad) * 12;
        for (unsigned base = 0; base < 256; base += 32) {
            __m256i r[12];
            for (unsigned j = 0; j < 4; ++j) {
                // Going down from group 63, 1024 bytes per group of four rows: the first round
                // reads rows 252 to 255 and the last group of the last round rows 0 to 3.
                const GroupBytes g = groupBytes(cfg + size_t(63 - 4 * quad - j) * 1024 + base, lowTable, highTable,
                                                nibble, three);
                r[3 * j] = g.b0;
                r[3 * j + 1] = g.b1;
                r[3 * j + 2] = g.b2;
            }
            // Byte pairs, then 4, 8 and 16 bytes per column.
            __m256i a[12];
            for (unsigned i = 0; i < 6; ++i) {
                // The lower half of the result holds columns 0 to 7 of each 128-bit half, the
                // upper one columns 8 to 15.
                a[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
                a[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
            }
            // w[k][c4]: bytes 4k..4k+3 of columns 4 * c4 + 0..3 (within each half).
            __m256i w[3][4];
            for (unsigned k = 0; k < 3; ++k)
                for (unsigned h = 0; h < 2; ++h) {
                    w[k][2 * h] = _mm256_unpacklo_epi16(a[4 * k + h], a[4 * k + 2 + h]);
                    w[k][2 * h + 1] = _mm256_unpackhi_epi16(a[4 * k + h], a[4 * k + 2 + h]);
                }
            for (unsigned c4 = 0; c4 < 4; ++c4) {
                const __m256i lo8[2] = {_mm256_unpacklo_epi32(w[0][c4], w[1][c4]),
                                        _mm256_unpackhi_epi32(w[0][c4], w[1][c4])};
                // Zeros fill the last four of the 16 bytes, as a column has only twelve bytes in
                // this round.
                const __m256i hi8[2] = {_mm256_unpacklo_epi32(w[2][c4], zero), _mm256_unpackhi_epi32(w[2][c4], zero)};
                for (unsigned c2 = 0; c2 < 2; ++c2)
                    for (unsigned e = 0; e < 2; ++e) {
                        const __m256i col = e ? _mm256_unpackhi_epi64(lo8[c2], hi8[c2])
                                              : _mm256_unpacklo_epi64(lo8[c2], hi8[c2]);
                        const unsigned column = base + 4 * c4 + 2 * c2 + e;
                        const __m128i low = _mm256_castsi256_si128(col);
                        const __m128i high = _mm256_extracti128_si256(col, 1);
                        uint8_t* outLow = stream + size_t(column) * 192 + offset;
                        // The upper half of the register holds the columns 16 further on, at 192
                        // stream bytes each.
                        uint8_t* outHigh = outLow + 16 * 192;
                        // In the last round the offset is 180, and a 16-byte store would end at
                        // 196: past the 192 bytes of the column, into the start of the next one,
                        // or beyond the stream for column 255. So 8 and then 4 bytes are written.
                        if (quad < 15) {
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(outLow), low);
                            _mm_storeu_si128(reinterpret_cast<__m128i*>(outHigh), high);
                        } else {
                            _mm_storel_epi64(reinterpret_cast<__m128i*>(outLow), low);
                            _mm_storel_epi64(reinterpret_cast<__m128i*>(outHigh), high);
                            const uint32_t lowTail = uint32_t(_mm_extract_epi32(low, 2));
                            const uint32_t highTail = uint32_t(_mm_extract_epi32(high, 2));
                            std::memcpy(outLow + 8, &lowTail, 4);
                            std::memcpy(outHigh + 8, &highTail, 4);
                        }
                    }
            }
        }
    }
}

} // namespace
#endif

// Turns 256 x 256 configuration bytes into 256 columns of 192 bytes: 64 groups of four pixels, six
// bits each, make three bytes a group. Neither size is checked here, so cfg must hold 65536 bytes
// and stream 49152. Both forms must give the same bytes.
void Tpx3Mgr::pixCfgToBuffer(const uint8_t* cfg, uint8_t* stream)
{
#if defined(__x86_64__)
    if (haveAvx2()) {
        pixCfgToBufferAvx2(cfg, stream);
        return;
    }
#endif
    // Row groups go from rows 252-255 down to 0-3 within each column; walking the rows of
    // the configuration in order keeps the reads sequential.
    for (unsigned group = 0; group < 64; ++group) {
        const uint8_t* r0 = cfg + group * 4 * 256;
        const uint8_t* r1 = r0 + 256;
        const uint8_t* r2 = r1 + 256;
        const uint8_t* r3 = r2 + 256;
        // Group 63 goes to the start of its column and group 0 to offset 189. One row group is
        // then written across all columns, 192 bytes apart.
        uint8_t* out = stream + (63 - group) * 3;
        for (unsigned c = 0; c < 256; ++c, out += 192) {
            const uint32_t v = uint32_t(kPixBits.bits[r3[c]]) << 18 | uint32_t(kPixBits.bits[r2[c]]) << 12 |
                               uint32_t(kPixBits.bits[r1[c]]) << 6 | kPixBits.bits[r0[c]];
            out[0] = uint8_t(v >> 16);
            out[1] = uint8_t(v >> 8);
            out[2] = uint8_t(v);
        }
    }
}

int Tpx3Mgr::setPixCfg(const uint8_t* cfg, size_t size)
{
    logFunction("Set Pixel Config");
    // A wrong size is refused before anything is sent, as pixCfgToBuffer reads the full matrix
    // without looking at the length.
    if (!cfg || size != kMatrixPixels)
        return logError(kErrInvalidArg, "Pixel configuration of %zu bytes given, %zu expected", cfg ? size : 0,
                        kMatrixPixels);
    std::vector<uint8_t> stream(kPixCfgStreamBytes);
    pixCfgToBuffer(cfg, stream.data());
    std::vector<uint8_t> payload(32 + 12288);
    // The stream goes out in four blocks of 64 columns, 64 x 192 = 12288 bytes each. An error
    // returns at once and leaves the blocks already sent in the chip.
    for (unsigned k = 0; k < 4; ++k) {
        // The 32-byte mask is filled afresh each time, since the zeroed part moves: bytes 24 to 31
        // for the first block, 0 to 7 for the last. Its 64 zero bits match the 64 columns of the
        // block.
        std::memset(payload.data(), 0xFF, 32);
        std::memset(payload.data() + 24 - 8 * k, 0x00, 8);
        std::memcpy(payload.data() + 32, stream.data() + 12288 * k, 12288);
        const int rc = sendTpx3PixCmdRecvData(0x80, payload.data(), payload.size(), nullptr, 0, nullptr, false, nullptr);
        if (rc)
            return rc;
    }
    return 0;
}

int Tpx3Mgr::loadPixCfgFromFile(const std::string& path)
{
    // Zeroed first, so nothing of a file loaded earlier can remain in the buffer. The chip is
    // written only if the file was read without an error.
    pixCfgFileBuffer.assign(kMatrixPixels, 0);
    const int rc = readAsciiMatrix(path.c_str(), DT_BYTE, kMatrixPixels, pixCfgFileBuffer.data());
    if (rc != 0)
        return logError(rc == -1 ? -1010 : -1011, "Cannot load pixel configuration from file %s", path.c_str());
    return setPixCfg(pixCfgFileBuffer.data(), kMatrixPixels);
}

// Bytes of pixels without a packet stay as they are, and a cut-off packet at the end is ignored.
// The caller therefore has to pass a buffer that already holds defined values.
void Tpx3Mgr::convDataToPixCfg(const uint8_t* data, size_t length, uint8_t* cfg, size_t size)
{
    for (size_t at = 0; at + 6 <= length; at += 6) {
        const uint8_t* p = data + at;
        if (p[0] == 0x71)
            continue;
        const uint32_t index = tpx3::packetRow(p) * 256 + tpx3::packetColumn(p);
        if (index >= size)
            continue;
        const uint64_t w = uint64_t(p[0]) << 40 | uint64_t(p[1]) << 32 | uint64_t(p[2]) << 24 | uint64_t(p[3]) << 16 |
                           uint64_t(p[4]) << 8 | p[5];
        // The six configuration bits are bits 14 to 19 of the 48-bit packet. They are put back in
        // the order of the configuration byte, so 0x10 becomes 0x02 again.
        const unsigned bits = unsigned(w >> 14) & 0x3F;
        const uint8_t value = uint8_t((bits & 0x20) | ((bits >> 4) & 1) << 1 | ((bits >> 3) & 1) << 2 |
                                      ((bits >> 2) & 1) << 3 | ((bits >> 1) & 1) << 4 | (bits & 1));
        // Bits 6 and 7 are not part of what the chip returns, so they keep the caller's value.
        cfg[index] = uint8_t((cfg[index] & 0xC0) | value);
    }
}

int Tpx3Mgr::readPixCfg(uint8_t* cfg, size_t size)
{
    logFunction("Read Pixel Config");
    if (!cfg || size != kMatrixPixels)
        return logError(kErrInvalidArg, "Pixel configuration of %zu bytes asked for, %zu expected", cfg ? size : 0,
                        kMatrixPixels);
    uint8_t payload[32] = {};
    // Two commands are needed: 0x90 with an empty payload, then 0xA0, the same readout command
    // readMatrix uses, to collect the packets.
    int rc = sendTpx3PixCmdRecvData(0x90, payload, sizeof payload, nullptr, 0, nullptr, false, nullptr);
    if (rc)
        return rc;
    // The first exchange left the enable-in line down, so it is raised for the wait.
    setEnableIn(1);
    sleepMs(100);
    payload[17] = 0x40;
    std::vector<uint8_t> buffer(kPixCfgReadBytes);
    size_t got = buffer.size();
    bool endSeen = false;
    rc = sendTpx3PixCmdRecvData(0xA0, payload, sizeof payload, buffer.data(), 5.0, &got, false, &endSeen);
    if (rc)
        return rc;
    // A read-back without its end is not the whole configuration.
    if (!endSeen)
        return logError(-1, "Read Pixel Config: the readout did not end (%zu bytes received)", got);
    convDataToPixCfg(buffer.data(), got, cfg, size);
    return 0;
}

// Reads all pixel packets that the chip holds. With out null they are read and thrown away, which
// still empties the matrix. maskA and maskB are 16 bytes each and count only if both are given.
int Tpx3Mgr::readMatrix(uint64_t* out, size_t count, const uint8_t* maskA, const uint8_t* maskB)
{
    logFunction("Read Matrix");
    if (out && count != kMatrixPixels)
        return logError(kErrInvalidArg, "Matrix of %zu values asked for, %zu expected", count, kMatrixPixels);
    dataDriven = false;
    // Only pixels with a packet are written later, so the rest have to be zero from the start.
    if (out)
        std::memset(out, 0, count * sizeof(uint64_t));
    uint8_t payload[32] = {};
    if (maskA && maskB) {
        std::memcpy(payload, maskA, 16);
        std::memcpy(payload + 16, maskB, 16);
    } else {
        payload[17] = 0x40;
    }
    // Kept from call to call, so the allocation happens only with the first readout.
    if (matrixBuffer.size() != kMatrixBufferBytes)
        matrixBuffer.assign(kMatrixBufferBytes, 0);
    size_t got = matrixBuffer.size();
    bool endSeen = false;
    const int rc =
        sendTpx3PixCmdRecvData(0xA0, payload, sizeof payload, matrixBuffer.data(), 2.0, &got, true, &endSeen);
    if (rc)
        return rc;
    if (!endSeen) {
        // The rest of the readout may still come: it is dropped before the next exchange.
        cmdMgr->markOutOfStep();
        return logError(-1, "Read Matrix: the readout end did not come (%zu bytes received)", got);
    }
    // Converted only after the end was seen, so out stays all zero when the readout was
    // incomplete.
    if (out)
        convDataToFrame(matrixBuffer.data(), got, out);
    return 0;
}

namespace {

// ToT per raw 10-bit code as 32-bit entries (the vector gather reads 4 bytes): decoded from
// the counter's shift-register state (state 0: the counter ran over, 1023), or the raw code.
struct TotTable32 {
    uint32_t decoded[1024];
    uint32_t raw[1024];
    TotTable32()
    {
        for (uint32_t i = 0; i < 1024; ++i) {
            decoded[i] = i ? tpx3::LUT_TOT[i] : 1023u;
            raw[i] = i;
        }
    }
};
const TotTable32& totTable32()
{
    static const TotTable32 table;
    return table;
}

#if defined(__x86_64__)

// Eight packets per round: two 16-byte loads per four packets, one shuffle per lane into the
// low 32 bits (bytes 2-5) and the high 16 bits (bytes 0-1) of each packet, the fields in
// 32-bit lanes, the ToA's Gray code undone by shifts, the column shift computed from the
// column; the ToT table is read per packet. Returns the packets done; the caller converts the rest.
__attribute__((target("avx2"))) size_t convertAvx2(const uint8_t* data, size_t length, uint64_t* out,
                                                   const uint32_t* tot, uint32_t shutterStart, unsigned shiftIndex)
{
    // Reverses the byte order of two packets per 128-bit half, because the packets come high byte
    // first and the lanes are little-endian. An index of -1 puts a zero byte there.
    const __m256i shuffle = _mm256_setr_epi8(5, 4, 3, 2, 11, 10, 9, 8, 1, 0, -1, -1, 7, 6, -1, -1, 5, 4, 3, 2, 11,
                                             10, 9, 8, 1, 0, -1, -1, 7, 6, -1, -1);
    const __m256i five = _mm256_set1_epi32(5);
    const __m256i seven = _mm256_set1_epi32(7);
    const __m256i m14 = _mm256_set1_epi32(0x3FFF);
    const __m256i m10 = _mm256_set1_epi32(0x3FF);
    const __m256i mFE = _mm256_set1_epi32(0xFE);
    const __m256i m1F = _mm256_set1_epi32(0x1F);
    const __m256i four = _mm256_set1_epi32(4);
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i mF = _mm256_set1_epi32(0xF);
    const __m256i start = _mm256_set1_epi32(int(shutterStart));
    // The shift is the negated double column, cut to shiftIndex bits and scaled to sixteenths.
    // With index 4, column 2 gets 15; with index 1 it gets 8; index 0 gives no shift. The result
    // has to equal the table the portable form reads for the same index.
    const __m256i phaseMask = _mm256_set1_epi32(shiftIndex ? int((1u << shiftIndex) - 1) : 0);
    const __m128i phaseShift = _mm_cvtsi32_si128(shiftIndex ? int(4 - shiftIndex) : 0);
    alignas(32) uint32_t values[8], indexes[8], rawTots[8];
    size_t i = 0;
    // Each round reads 52 bytes from its first packet on.
    for (; i * 6 + 52 <= length; i += 8) {
        const uint8_t* p = data + i * 6;
        const __m256i a = _mm256_shuffle_epi8(
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1),
            shuffle);
        const __m256i b = _mm256_shuffle_epi8(
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 36)), 1),
            shuffle);
        // The unpacks leave the packets in the lane order 0, 1, 4, 5, 2, 3, 6, 7; the stores
        // below must follow the packet order, so that of two packets for one pixel the later
        // one stays, as in the packet-by-packet walk.
        const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
        const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
        // Bits 13 to 15 here are the top three bits of the packet. The value 5 accepts headers 0xA
        // and 0xB, and all else, such as a 0x71 command end, is left out.
        const __m256i valid = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srli_epi32(hi, 13), seven), five);
        const __m256i pix = _mm256_and_si256(_mm256_srli_epi32(lo, 28), seven);
        const __m256i column =
            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(hi, 4), mFE), _mm256_srli_epi32(pix, 2));
        // The super pixel number is split across the two words: its lowest bit is the top bit of
        // lo, the other five are in hi.
        const __m256i row = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(hi, m1F), 3),
                            _mm256_and_si256(_mm256_srli_epi32(lo, 29), four)),
            _mm256_and_si256(pix, three));
        const __m256i index = _mm256_or_si256(_mm256_slli_epi32(row, 8), column);
        __m256i toa = _mm256_and_si256(_mm256_srli_epi32(lo, 14), m14);
        // Each step folds the bits above into those below, and shifts of 1, 2, 4 and 8 cover all
        // 14 bits. Code 6 becomes 5 after the first step and 4 after the second.
        toa = _mm256_xor_si256(toa, _mm256_srli_epi32(toa, 1));
        toa = _mm256_xor_si256(toa, _mm256_srli_epi32(toa, 2));
        toa = _mm256_xor_si256(toa, _mm256_srli_epi32(toa, 4));
        toa = _mm256_xor_si256(toa, _mm256_srli_epi32(toa, 8));
        // The difference is taken modulo 16384, so a counter that wrapped during the shutter still
        // comes out right: a ToA of 5 with a start of 10 gives 16379.
        const __m256i aField = _mm256_and_si256(_mm256_sub_epi32(toa, start), m14);
        const __m256i shift = _mm256_sll_epi32(
            _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), _mm256_srli_epi32(column, 1)), phaseMask),
            phaseShift);
        // The sum is at most 15 + 15 = 30 and so fits its five bits.
        const __m256i bField = _mm256_and_si256(_mm256_add_epi32(_mm256_and_si256(lo, mF), shift), m1F);
        const __m256i value = _mm256_or_si256(aField, _mm256_slli_epi32(bField, 24));
        // The ToT table is read one lane at a time: vector gathers are slow on many machines.
        _mm256_store_si256(reinterpret_cast<__m256i*>(values), value);
        _mm256_store_si256(reinterpret_cast<__m256i*>(indexes), index);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rawTots), _mm256_and_si256(_mm256_srli_epi32(lo, 4), m10));
        const unsigned mask = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(valid)));
        // The usual block has eight valid packets and is stored without a test for each one. Row
        // and column are 8 bits each, so the index stays below 65536, the size out must have.
        if (mask == 0xFF) {
            for (int j = 0; j < 8; ++j)
                out[indexes[j]] = values[j] | uint64_t(tot[rawTots[j]] & 0x3FF) << 14;
        } else {
            for (int j = 0; j < 8; ++j)
                if (mask & (1u << j))
                    out[indexes[j]] = values[j] | uint64_t(tot[rawTots[j]] & 0x3FF) << 14;
        }
    }
    return i;
}
#endif

} // namespace

// Applies to the whole process from the next conversion on, so tests can compare the two forms on
// the same data and should set it back afterwards.
void forcePortableConversion(bool portable)
{
    gPortableConversion = portable;
}

// Relies on the state kept at this moment: genCfg, pllCfg and rawShutterStart must still be those
// of the acquisition that made the data. Only pixels with a valid packet are written, and if a
// pixel has several, the last one stays. out must hold 65536 values.
void Tpx3Mgr::convDataToFrame(const uint8_t* data, size_t length, uint64_t* out) const
{
    const bool eventMode = genCfg.opMode == 2;
    const bool decodeTot = pllCfg.PhShiftDiv != 0;
    // With the correction off, or with a shift number beyond the tables, table 0 is used.
    const uint8_t* colShift = correctColShift && pllCfg.PhShiftNum < tpx3::kColShiftTableCount
                                  ? tpx3::LUT_COLSHIFTS[pllCfg.PhShiftNum].data()
                                  : tpx3::LUT_COLSHIFTS[0].data();
    const uint16_t* toaTable = tpx3::LUT_TOA.data();
    const uint16_t* totTable = tpx3::LUT_TOT.data();
    const uint16_t* itotTable = tpx3tables::itot();
    const uint32_t shutterStart = rawShutterStart;
    const size_t packets = length / 6;
    auto convert = [&](uint64_t w) {
        // W bits 47-0: header 47-44, double column 43-37, super pixel 36-31, pixel 30-28,
        // ToA 27-14, ToT 13-4, FToA 3-0.
        if (((w >> 45) & 7) != 5)
            return;
        // The pixel number gives the lowest column bit and the two lowest row bits. Double column
        // 10, super pixel 3 and pixel 6 make column 21 and row 14, which is index 3605.
        const uint32_t pix = uint32_t(w >> 28) & 7;
        const uint32_t column = (uint32_t(w >> 36) & 0xFE) | (pix >> 2);
        const uint32_t row = (uint32_t(w >> 29) & 0xFC) | (pix & 3);
        const uint32_t rawToa = uint32_t(w >> 14) & 0x3FFF;
        const uint32_t rawTot = uint32_t(w >> 4) & 0x3FF;
        const uint32_t rawFtoa = uint32_t(w) & 0xF;
        uint32_t a, b;
        if (eventMode) {
            // A raw 0 is a state the counter register cannot leave, so it is given the highest
            // value and not looked up.
            a = rawToa ? itotTable[rawToa] : 0x3FFF;
            b = rawFtoa ? tpx3tables::kEvent[rawFtoa] : 15;
        } else {
            // An unsigned subtraction that may wrap; the mask at the end brings it back to 14
            // bits, as in the vector form.
            a = uint32_t(toaTable[rawToa]) - shutterStart;
            b = rawFtoa + colShift[column];
        }
        const uint32_t tot = decodeTot ? (rawTot ? totTable[rawTot] : 1023u) : rawTot;
        // ToA or event data is in bits 0 to 13, ToT in 14 to 23 and the fine time in 24 to 28. The
        // values 5, 3 and 2 give 0x0200C005.
        out[row * 256 + column] = uint64_t(a & 0x3FFF) | uint64_t(tot & 0x3FF) << 14 | uint64_t(b & 0x1F) << 24;
    };
    size_t i = 0;
#if defined(__x86_64__)
    // The vector form covers the usual case; the event-counting mode and a column-shift table
    // beyond the computed ones go the portable way.
    const unsigned shiftIndex = correctColShift ? pllCfg.PhShiftNum : 0;
    if (!eventMode && shiftIndex < tpx3::kColShiftTableCount && haveAvx2())
        i = convertAvx2(data, length, out, decodeTot ? totTable32().decoded : totTable32().raw, shutterStart,
                        shiftIndex);
#endif
    // Eight bytes are read per packet (the two behind it are dropped), so the last packet
    // is read byte by byte.
    for (; i + 1 < packets; ++i) {
        uint64_t raw;
        std::memcpy(&raw, data + i * 6, 8);
        // The swap puts the first packet byte on top, and the shift then drops the two bytes that
        // belong to the next packet.
        convert(__builtin_bswap64(raw) >> 16);
    }
    for (; i < packets; ++i) {
        const uint8_t* p = data + i * 6;
        convert(uint64_t(p[0]) << 40 | uint64_t(p[1]) << 32 | uint64_t(p[2]) << 24 | uint64_t(p[3]) << 16 |
                uint64_t(p[4]) << 8 | p[5]);
    }
}

int Tpx3Mgr::stopMatrixReadout()
{
    logFunction("Stop Matrix Readout");
    // A failed exchange shows up in the log and in lastError but not in the return value.
    sendTpx3CmdRecvPacket(0xF0, 0, 0);
    return 0;
}

// Waits only for the command end. The pixel packets that follow have to be fetched with
// receiveAllPackets, and readMatrix clears the mode flag again.
int Tpx3Mgr::sendDataDriven()
{
    logFunction("Set Data Driven");
    dataDriven = true;
    uint8_t payload[32] = {};
    return sendTpx3PixCmdRecvData(0xB0, payload, sizeof payload, nullptr, 0, nullptr, false, nullptr);
}

// ---- timing -----------------------------------------------------------------------------------

int Tpx3Mgr::setTimer(double seconds)
{
    logFunction("Set Timer");
    // The time is in ticks of 25 ns and is sent as three 16-bit words, low word first. One second
    // is 40000000 ticks, or 0x02625A00: words 0x5A00, 0x0262 and 0. The time must not be negative,
    // as the count is unsigned.
    const uint64_t n = uint64_t(std::floor(seconds * 4e7));
    int sum = sendTpx3CmdRecvPacket(0x40, 1, uint16_t(n));
    sum += sendTpx3CmdRecvPacket(0x40, 2, uint16_t(n >> 16));
    sum += sendTpx3CmdRecvPacket(0x40, 3, uint16_t(n >> 32));
    return sum;
}

// Two separate exchanges, low half first. *seconds is written only when both have succeeded.
int Tpx3Mgr::readTimePair(uint8_t subLow, uint8_t subHigh, double* seconds, bool print)
{
    Tpx3Packet low, high;
    int rc = sendTpx3CmdRecvPacket(0x40, subLow, 0, &low);
    if (rc)
        return rc;
    rc = sendTpx3CmdRecvPacket(0x40, subHigh, 0, &high);
    if (rc)
        return rc;
    if (print) {
        std::printf("Time Low: %02X %02X %02X %02X \n", low.b[2], low.b[3], low.b[4], low.b[5]);
        std::printf("Time High: %02X %02X %02X %02X \n", high.b[2], high.b[3], high.b[4], high.b[5]);
    }
    if (seconds)
        *seconds = double(be32(high.b + 2)) / 107.3741824 + double(be32(low.b + 2)) * 2.5e-8;
    return 0;
}

int Tpx3Mgr::getTimer(double* seconds)
{
    logFunction("Get Timer");
    return readTimePair(4, 5, seconds, true);
}

int Tpx3Mgr::getShutterStartTime(double* seconds)
{
    logFunction("Get Shutter Start Time");
    return readTimePair(6, 7, seconds, false);
}

int Tpx3Mgr::getShutterEndTime(double* seconds)
{
    logFunction("Get Shutter End Time");
    return readTimePair(8, 9, seconds, false);
}

// Returns the raw 32-bit tick count. openShutterForTime keeps the one of the shutter start, which
// convDataToFrame subtracts from each ToA.
int Tpx3Mgr::readLowRawTime(uint8_t sub, uint32_t* raw)
{
    Tpx3Packet reply;
    const int rc = sendTpx3CmdRecvPacket(0x40, sub, 0, &reply);
    if (rc == 0 && raw)
        *raw = be32(reply.b + 2);
    return rc;
}

int Tpx3Mgr::getShutterStartLowRawTime(uint32_t* raw)
{
    return readLowRawTime(6, raw);
}

int Tpx3Mgr::getShutterEndLowRawTime(uint32_t* raw)
{
    return readLowRawTime(8, raw);
}

int Tpx3Mgr::setTriggerSettings(uint8_t mode, bool t0SyncReset)
{
    logFunction("Trigger Settings");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    // The reset flag is bit 2, above a mode of two bits: mode 1 with the reset gives 5. A mode
    // above 3 would overlap the flag.
    return cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 5, 0, 0, 0, uint8_t(mode | uint8_t(t0SyncReset) << 2), 0);
}

// Returns 1 for a complete answer, 0 when the deadline passed, -1 when the read failed and
// kAnswerAborted after a stop. The caller must have checked cmdMgr.
int Tpx3Mgr::waitShutterAnswer(double seconds, bool noDeadline)
{
    // One second of grace on top of the shutter time. With a hardware trigger nobody knows when it
    // will come, so the wait then ends only with the answer, a stop or a failed read.
    const double deadline = getPreciseTime() + seconds + 1.0 + (noDeadline ? 1e100 : 0.0);
    char answer[8] = {};
    unsigned have = 0;
    double abortDeadline = 0;
    const bool wasInStep = !cmdMgr->outOfStep();
    while (getPreciseTime() < deadline) {
        // The stop only raises the flag: this thread reads the link, so it sends the stop.
        if (abortFlag && abortFlag->load() && abortDeadline == 0) {
            // Sent once, as abortDeadline is no longer 0 afterwards. The board then has half a
            // second to answer.
            abortAcq();
            abortDeadline = getPreciseTime() + 0.5;
        }
        if (abortDeadline != 0 && getPreciseTime() > abortDeadline) {
            // The answer may still arrive later, so the next exchange has to clear it out first.
            cmdMgr->markOutOfStep();
            return kAnswerAborted;
        }
        // The answer may come in pieces: each read asks only for the bytes missing from the six
        // and appends them.
        unsigned length = 6 - have;
        // With an abort flag the wait is cut into slices of at most 0.1 s, so a stop is noticed
        // soon. Without one there is nothing to look for in between.
        const double slice = abortFlag ? std::min(0.1, seconds + 1.0) : seconds + 1.0;
        if (cmdMgr->receiveRaw(answer + have, &length, slice) != 0)
            return -1;
        have += length;
        if (have == 6) {
            if (abortDeadline != 0)
                return kAnswerAborted;
            // A complete answer takes back a mark set during this wait. A mark that was there
            // before it stays.
            if (wasInStep)
                cmdMgr->clearOutOfStep();
            return 1;
        }
    }
    return 0;
}

// Returns 0, kShutterAborted after a stop, or an error. With wait it returns once the shutter has
// closed and its times have been read. Without it the call ends as soon as the start command is
// out, and the shutter times are not read.
int Tpx3Mgr::openShutterForTime(double seconds, bool wait, bool hwStart, bool hwStop)
{
    logFunction("Open Shutter For Time");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    // A late reply in the pipe would be taken for the shutter's answer.
    if (int rc = syncLink())
        return rc;
    // The values of the previous shutter must not be used for this one. While lastAcqTimeValue is
    // 0, lastAcqTime reports the time since the start.
    rawShutterStart = 0;
    lastAcqTimeValue = 0;
    acqStartWallTime = getPreciseTime();
    // With test pulses the time passed in is replaced by one second.
    if (genCfg.tpend)
        seconds = 1.0;
    // The board counts 12.5 ns ticks. Command 1 carries the lower 32 bits and command 2 the next
    // 16; 1 ms is 80000 ticks, sent as 00 01 38 80.
    const uint64_t n = uint64_t(std::floor(seconds * 8e7));
    int rc = cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0);
    if (rc == 0)
        rc = cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 2, 0, 0, uint8_t(n >> 40), uint8_t(n >> 32), 0);
    if (rc)
        return rc;
    Tpx3Pins p = pins;
    p.t0Sync = true;
    rc = setPins(p);
    if (rc)
        return rc;
    // Bit 1 stands for the hardware start and bit 2 for the hardware stop. The waiting paths also
    // set bit 0, so waiting with a hardware start sends 3.
    const uint8_t triggers = uint8_t(uint8_t(hwStop) << 2 | uint8_t(hwStart) << 1);
    if (genCfg.tpend && wait) {
        rc = cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 0xFF, 0, 0, 0, 0, Tpx3CmdMgr::FLAG_O);
        if (rc == 0)
            rc = cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 3, 0, 0, 0, 1, 0);
        if (rc)
            return rc;
        const int answered = waitShutterAnswer(seconds, false);
        if (answered == kAnswerAborted)
            return kShutterAborted;
        // The test pulse acquisition is ended here in every case, answered or not. After a stop,
        // waitShutterAnswer has already sent the abort.
        rc = abortAcq();
        if (answered < 0)
            return logError(-1, "No answer of the board to the shutter (%s)", cmdMgr->lastError().c_str());
        if (rc)
            return rc;
    } else if (!wait) {
        return cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 3, 0, 0, 0, triggers, 0);
    } else {
        p = pins;
        // The chip's data channels are closed while the shutter is open and opened again after the
        // answer, before the times are read over them.
        p.dserEn = false;
        p.channel[0] = p.channel[1] = p.channel[2] = false;
        rc = setPins(p);
        if (rc == 0)
            rc = cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 3, 0, 0, 0, uint8_t(triggers | 1),
                              Tpx3CmdMgr::FLAG_O | Tpx3CmdMgr::FLAG_C);
        if (rc)
            return rc;
        const int answered = waitShutterAnswer(seconds, hwStart || hwStop);
        if (answered == kAnswerAborted)
            return kShutterAborted;
        // A deadline that passed is not an error: the abort closes the shutter and the times are
        // still read. Only a failed read of the link ends the call below.
        if (answered <= 0)
            abortAcq();
        // A board that stopped answering has not ended the shutter.
        if (answered < 0)
            return logError(-1, "No answer of the board to the shutter (%s)", cmdMgr->lastError().c_str());
        rc = cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 0xFF, 0, 0, 0, 0, Tpx3CmdMgr::FLAG_O);
        if (rc)
            return rc;
        p = pins;
        p.dserEn = true;
        p.channel[0] = true;
        p.channel[1] = dataChannelCount >= 2;
        p.channel[2] = dataChannelCount >= 3;
        rc = setPins(p);
        if (rc)
            return rc;
    }
    double start = 0, end = 0;
    // The raw start is read on its own for the ToA conversion; the two times after it are needed
    // only for the length of the acquisition.
    rc = getShutterStartLowRawTime(&rawShutterStart);
    if (rc == 0)
        rc = getShutterStartTime(&start);
    if (rc == 0)
        rc = getShutterEndTime(&end);
    if (rc)
        return rc;
    lastAcqTimeValue = end - start;
    return 0;
}

// Reads no reply, so it does not take bytes away from whoever is waiting on the link.
int Tpx3Mgr::abortAcq()
{
    logFunction("Abort Acquisiton");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    return cmdMgr->send(Tpx3CmdMgr::PERF_ACQ, 4, 0, 0, 0, 0, 0);
}

// The measured length once there is one, otherwise the wall-clock time since the shutter was asked
// for.
double Tpx3Mgr::lastAcqTime() const
{
    if (lastAcqTimeValue != 0)
        return lastAcqTimeValue;
    return getPreciseTime() - acqStartWallTime;
}

// ---- analog -----------------------------------------------------------------------------------

int Tpx3Mgr::spiCommand(uint8_t command, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t flags)
{
    // Does not check cmdMgr, so each caller must have done so before the first SPI command.
    const int rc = cmdMgr->send(Tpx3CmdMgr::PERF_SPI, command, a0, a1, a2, a3, flags);
    if (rc)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int Tpx3Mgr::setupADC(int value, bool a, bool b)
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    // The settings byte takes a in bit 0 and b in bit 1. The lower 24 bits of value follow, high
    // byte first.
    return spiCommand(1, uint8_t(0x20 | uint8_t(a) | uint8_t(b) << 1), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value), 0);
}

// The order matters: select the converter, load the request, start the transfer, fetch the answer,
// release. *raw is written only when two bytes have arrived.
int Tpx3Mgr::readAdcValue(int chipSelect, int channel, uint32_t* raw)
{
    int rc = syncLink();
    if (rc)
        return rc;
    rc = spiCommand(2, 0, 0, 0, uint8_t(chipSelect), Tpx3CmdMgr::FLAG_O);
    if (rc)
        return rc;
    // The channel number is split over the two bytes: the upper bits go in the first, the lowest
    // bit on top of the second. Channel 3 gives 0x19 0x80.
    const uint8_t request[2] = {uint8_t(0x18 | ((channel >> 1) & 7)), uint8_t((channel & 1) << 7)};
    rc = cmdMgr->send(Tpx3CmdMgr::PERF_SPI, 0, request, sizeof request, 0);
    if (rc == 0)
        rc = cmdMgr->send(Tpx3CmdMgr::PERF_SPI, 3, 0, 0, 0, 0, 0);
    if (rc) {
        // The converter is released on this path too, so it does not stay selected for the next
        // SPI user.
        spiCommand(2, 0, 0, 0, 0, 0);
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    }
    // The result has 12 bits: 0x0A 0xBC is 2748, and the upper half of the first byte is dropped.
    // The buffer is plain char, so the bytes must be cast before they are joined, or 0xBC could
    // come out negative.
    char answer[4] = {};
    unsigned length = 2;
    rc = cmdMgr->receiveRaw(answer, &length, kCommandTimeout);
    if (rc == 0 && length < 2)
        rc = logError(-1, "ADC reply too short: %u of 2 bytes", length);
    else if (rc)
        logError(rc, "Failed receiving ADC value (%s)", cmdMgr->lastError().c_str());
    // Released before the reply is judged. An error of the read takes precedence over one of the
    // release.
    const int released = spiCommand(2, 0, 0, 0, 0, 0);
    if (rc)
        return rc;
    *raw = uint32_t(uint8_t(answer[0]) & 0x0F) << 8 | uint8_t(answer[1]);
    return released;
}

int Tpx3Mgr::readAdcAndReset(int chipSelect, int channel, uint32_t* raw)
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    const int rc = readAdcValue(chipSelect, channel, raw);
    // The output FIFO is reset after a failed reading as well, and the result of the reset is not
    // passed on. readTemperature goes round this by calling readAdcValue directly.
    resetOutFifo();
    return rc;
}

int Tpx3Mgr::readADC(int chipSelect, int channel, double* volts)
{
    logFunction("Read ADC");
    uint32_t raw = 0;
    const int rc = readAdcAndReset(chipSelect, channel, &raw);
    if (rc == 0 && volts)
        *volts = double(raw) / 4095.0 * 2.5;
    return rc;
}

int Tpx3Mgr::readADCRaw(int chipSelect, int channel, uint32_t* raw)
{
    logFunction("Read ADC");
    if (deviceLog)
        deviceLog->log(0, LL_DBG, "\nRead ADC\n");
    uint32_t value = 0;
    const int rc = readAdcAndReset(chipSelect, channel, &value);
    if (rc == 0 && raw)
        *raw = value;
    return rc;
}

int Tpx3Mgr::startTemperatureRead()
{
    logFunction("Read temperature");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    // The same bytes setupADC would send for a value of 5 with both flags off.
    return spiCommand(1, 0x20, 0, 0, 5, 0);
}

int Tpx3Mgr::readTemperature(double* degrees)
{
    int rc = startTemperatureRead();
    if (rc)
        return rc;
    double volts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // The DAC must be on the sense output before the ADC reads it. Codes 28 and 29 are
        // measured one after the other, and both have to succeed.
        rc = senseDac(uint8_t(28 + i));
        uint32_t raw = 0;
        if (rc == 0)
            rc = readAdcValue(1, 3, &raw);
        if (rc)
            return rc;
        volts[i] = double(raw) / 4095.0 * 2.5;
    }
    if (degrees)
        *degrees = (volts[1] - volts[0]) * -607.3 + 88.75;
    return 0;
}

// Only sends, so it does not compete for replies with a thread that is reading the link. The
// values themselves are not returned here, and after the first step no result is checked.
int Tpx3Mgr::readTemperatureDuringAcq()
{
    if (int rc = startTemperatureRead())
        return rc;
    for (uint8_t code = 28; code <= 29; ++code) {
        setEnableIn(1);
        // Sends the packet of senseDac directly, since senseDac would wait for the command end and
        // could take pixel data for it.
        cmdMgr->sendTpx3Packet(0, 0x00, 0, 0, code);
        setEnableIn(0);
        spiCommand(2, 0, 0, 0, 1, 0);
        spiCommand(3, 0, 0, 0, 0, 0);
        spiCommand(2, 0, 0, 0, 0, 0);
    }
    cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 4, 0, 0, 0, 1, 0);
    sleepMs(1);
    cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 4, 0, 0, 0, 0, 0);
    return 0;
}

uint8_t Tpx3Mgr::biasCode(double volts)
{
    // Falls in a straight line as the voltage rises: 1 V gives 255 and 50 V gives 139. Below 1 V
    // it stays at 255, and at high voltages at 1, so a code of 0 is never sent.
    const double code = std::trunc((volts - 1.0) * -2.36196319 + 255.0);
    if (code > 255)
        return 255;
    if (code < 2)
        return 1;
    return uint8_t(code);
}

int Tpx3Mgr::setBias(double volts)
{
    logFunction("Set Bias");
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    const uint8_t code = biasCode(volts);
    // The code byte is loaded before the output is selected with 4, and the transfer starts only
    // after that. Each step runs only if the one before it worked.
    int rc = spiCommand(1, 0x10, 0, 0, 5, 0);
    if (rc == 0) {
        rc = cmdMgr->send(Tpx3CmdMgr::PERF_SPI, 0, &code, 1, 0);
        if (rc)
            logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    }
    if (rc == 0)
        rc = spiCommand(2, 0, 0, 0, 4, 0);
    if (rc == 0)
        rc = spiCommand(3, 0, 0, 0, 0, 0);
    // Sent even after a failure, so the output is not left selected. The first error is the one
    // returned.
    const int released = spiCommand(2, 0, 0, 0, 0, 0);
    return rc ? rc : released;
}

// ---- raw --------------------------------------------------------------------------------------

int Tpx3Mgr::sendTpx3RawData(const uint8_t* data, size_t length, double)
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    if (length && !data)
        return logError(kErrInvalidArg, "Failed sending raw data (%s)", "no data");
    // The data is framed by one zero byte on either side, so 3 bytes go out as 5.
    std::vector<uint8_t> framed(length + 2, 0);
    if (length)
        std::memcpy(framed.data() + 1, data, length);
    int rc = setEnableIn(1);
    if (rc)
        return rc;
    rc = cmdMgr->send(Tpx3CmdMgr::PERF_TPX, 0, framed.data(), framed.size(), Tpx3CmdMgr::FLAG_O);
    if (rc)
        logError(rc, "Failed sending raw data (%s)", cmdMgr->lastError().c_str());
    // The enable-in line goes down even if the send failed; the error of the send comes first in
    // the result.
    const int enin = setEnableIn(0);
    return rc ? rc : enin;
}

int Tpx3Mgr::receiveTpx3RawData(uint8_t* buffer, size_t* length, double timeoutSeconds)
{
    return receiveAllPackets(buffer, length, timeoutSeconds);
}

// *length is the room in the buffer on the way in and the bytes received on the way out. Without a
// link it is set to 0, so a caller does not process old bytes.
int Tpx3Mgr::receiveAllPackets(uint8_t* buffer, size_t* length, double timeoutSeconds)
{
    if (!cmdMgr) {
        if (length)
            *length = 0;
        return logError(-1, "Device not connected");
    }
    return cmdMgr->receiveAllPackets(buffer, length, timeoutSeconds);
}

// Takes what is left on the link, up to 100000 bytes, and writes it to the log. The bytes are not
// handed on, so no expected reply may be outstanding.
int Tpx3Mgr::receiveExtraData()
{
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    std::vector<char> buffer(100000);
    unsigned length = unsigned(buffer.size());
    const int rc = cmdMgr->receiveRawAll(buffer.data(), &length);
    if (rc == 0 && length && deviceLog)
        deviceLog->logBuffer(0, LL_DBG, reinterpret_cast<const uint8_t*>(buffer.data()), length, "EXTRA DATA <<<", false,
                             0, false);
    return rc;
}

// ---- listing ----------------------------------------------------------------------------------

std::vector<std::string> Tpx3Mgr::listConnectedDevices()
{
    // Lists by USB description without opening a device. An empty list may mean that none is
    // connected or that the listing failed, as its result is not looked at.
    std::vector<FtdiDevInfo> found;
    FtdiDev::listDevicesByName(nullptr, 0, &found, false, false);
    std::vector<std::string> names;
    for (const FtdiDevInfo& info : found)
        names.push_back(info.description);
    return names;
}

// Returns an empty string when nothing is connected, so the caller has to check before using it as
// a device name.
std::string Tpx3Mgr::getFirstConnectedDevice()
{
    const std::vector<std::string> names = listConnectedDevices();
    return names.empty() ? std::string() : names.front();
}

} // namespace HwTammet
