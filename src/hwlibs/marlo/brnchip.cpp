// The chips behind the board: pins, channel selection, the operation mode register, chip
// identification, channel detection and the readout settings.
#include "brncmdmgr.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace HwMarlo {

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Mirrors the bit order, as 0x01 becomes 0x80 and 0x48 becomes 0x12; chipIDFromOMRStream needs it
// for its three bytes.
uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// The mask 0x1F in switchChannel stands for the same five channels, so the two must change
// together.
constexpr int kBoardChannels = 5;

} // namespace

int BrnCmdMgr::setPins(uint32_t value)
{
    // Remembered before the write and whatever its result, so pins is the last word asked for, not
    // one known to have arrived.
    pins = value;
    if (logFile)
        logFile->log(LL_DBG, "PINS  [              %04X]  (PWR=%d, RST=%d, FCLR=%d, SYNCCLK=%d)", value, value & 1,
                     (value >> 1) & 1, (value >> 2) & 1, (value >> 3) & 1);
    return writeRegister(PERF_MPX3, MPX3_PINS, value, ACK, NOLOG);
}

int BrnCmdMgr::setPowerOn(bool on)
{
    // The 6 keeps RST and FCLR high in both cases: 7 is on, 6 is off.
    return setPins((on ? 1u : 0u) | 6u);
}

// Pulses RST: 13 has that bit low, and after 100 ms 15 raises it again. Afterwards pins is set to
// 7 without a write, so the SYNCCLK bit does not stay in the remembered word.
int BrnCmdMgr::resetMedipix()
{
    const int first = setPins(13);
    sleepMs(100);
    const int second = setPins(15);
    pins = 7;
    return first + second;
}

int BrnCmdMgr::doSyncClocks()
{
    const int rc = setPins(15);
    pins = 7;
    return rc;
}

int BrnCmdMgr::fastClear()
{
    // The word 11 has FCLR low and SYNCCLK high. It is written 100 times with a pause of 1 ms, so
    // the call blocks for at least 100 ms before the 7 raises FCLR again.
    for (int i = 0; i < 100; ++i) {
        setPins(11);
        sleepMs(1);
    }
    pins = 7;
    setPins(7);
    return 0;
}

// Blocks the caller throughout: the pauses add up to 600 ms, or 2200 ms with the power cycle. That
// cycle drops only PWR (6), restores it (7) and waits 1.5 s before the reset pulse.
int BrnCmdMgr::initMedipix(bool powerCycle)
{
    writeRegister(PERF_MPX3, MPX3_CHANS, 0);
    writeRegister(PERF_MPX3, MPX3_CHIPCNT, 0);
    int sum = 0;
    if (powerCycle) {
        sum += setPins(6);
        sleepMs(100);
        sum += setPins(7);
        sleepMs(1500);
    }
    // Selects all five board channels with their data outputs off, the word 0x1F, before RST is
    // pulsed.
    switchChannel(-1, DATAOUT_DISABLED, CHAN_BOARD, NOLOG);
    sum += setPins(13);
    sleepMs(100);
    sum += setPins(15);
    pins = 7;
    sleepMs(500);
    sum += switchDataPerif(PERF_MPX3, LOG);
    return sum;
}

// The low byte selects the channels and the next byte repeats the mask for their data outputs:
// mask 0x04 with output enabled gives 0x0404.
uint32_t BrnCmdMgr::channelWord(uint32_t mask, DataOutEnabled dataOut) const
{
    return dataOut == DATAOUT_ENABLED ? (mask | mask << 8) : mask;
}

// A channel of -2 selects none and -1 selects all; otherwise type decides what the number means.
// With active masks 0x01 and 0x04, index 1 means 0x04 as CHAN_ACTIVE but 0x02 as CHAN_BOARD.
int BrnCmdMgr::switchChannel(int channel, DataOutEnabled dataOut, ChanType type, Log logIt)
{
    if (logIt == LOG && logFile)
        logFile->logNoTime(LL_DBG, "\nSwitch Channel " + std::to_string(channel) + "\n" + std::string(43, '-') + "\n");
    uint32_t word = 0;
    Log writeLog = NOLOG;
    if (channel == -2) {
        writeLog = LOG;
    } else if (channel == -1) {
        uint32_t mask = 0x1F;
        // With no active channels detected the mask stays 0, so "all" then selects none.
        if (type == CHAN_ACTIVE) {
            mask = 0;
            for (uint32_t m : activeChannels)
                mask |= m;
        }
        word = channelWord(mask, dataOut);
    } else if (type == CHAN_ACTIVE) {
        if (channel < 0 || size_t(channel) >= activeChannels.size())
            return log(-1005, LL_ERR, "Channel index %d is outside the %zu active channels.", channel,
                       activeChannels.size());
        word = channelWord(activeChannels[size_t(channel)], dataOut);
    } else {
        if (channel < 0 || channel >= kBoardChannels)
            return log(-1005, LL_ERR, "Channel %d is outside the board channels 0 to %d.", channel,
                       kBoardChannels - 1);
        word = channelWord(1u << channel, dataOut);
    }
    return writeRegister(PERF_MPX3, MPX3_CHANS, word, ACK, writeLog);
}

int BrnCmdMgr::setChipCount(uint32_t count)
{
    // The register holds the count less one, so count must be at least 1; 0 would wrap to
    // 0xFFFFFFFF.
    return writeRegister(PERF_MPX3, MPX3_CHIPCNT, count - 1);
}

int BrnCmdMgr::sendOMR(Log logIt, Fill fill, Ack ack)
{
    if (logIt == LOG)
        logFunction("Send OMR");
    // The same OMR goes in twice, at offsets 2 and 14; the bytes not covered by it stay 0.
    unsigned char payload[OMR_PAYLOAD_SIZE] = {};
    omr.bytes(payload + 2);
    omr.bytes(payload + 14);
    return sendData(payload, sizeof(payload), fill, ack, logIt, 1.0);
}

int BrnCmdMgr::sendOMR(const OMR& value, Log logIt, Fill fill, Ack ack)
{
    omr = value;
    return sendOMR(logIt, fill, ack);
}

int BrnCmdMgr::sendOMRMode(uint8_t mode, Log logIt, Fill fill, Ack ack)
{
    // The mode stays in omr, so a later sendOMR without a new value sends it again.
    omr.operationMode = mode;
    return sendOMR(logIt, fill, ack);
}

// Sends an OMR with mode 7 to the channel while its data output is off, then turns the output on
// and sends filler bytes while the reply is read. The mode 7 stays in omr, so callers must set the
// mode they need before the next sendOMR.
int BrnCmdMgr::getOMRStream(int channel, bool twoChips, ChanType type, unsigned char* out)
{
    if (!out)
        return log(-1005, LL_ERR, "Cannot read an OMR stream into no buffer.");
    int rc = switchChannel(channel, DATAOUT_DISABLED, type, NOLOG);
    if (rc != 0)
        return rc;
    omr.operationMode = 7;
    rc = sendOMR(NOLOG, FILL, ACK);
    if (rc != 0)
        return rc;
    rc = switchChannel(channel, DATAOUT_ENABLED, type, NOLOG);
    if (rc != 0)
        return rc;
    unsigned char dummy[100] = {};
    dummy[0] = 0xA0;
    dummy[48] = 0xA0;
    const size_t sent = twoChips ? 2 * OMR_STREAM_SENT : OMR_STREAM_SENT;
    const size_t expected = twoChips ? 2 * OMR_STREAM_RECEIVED : OMR_STREAM_RECEIVED;
    rc = sendData(dummy, sent, NOFILL, NOACK, NOLOG, 1.0);
    if (rc < 0)
        return log(rc, LL_ERR, "Cannot send OMR stream (%s, rc=%d)", lastErrorText.c_str(), rc);
    unsigned char reply[2 * OMR_STREAM_RECEIVED] = {};
    // A non-negative result is the number of bytes received, which is why it is compared with the
    // expected size below.
    rc = receiveData(reply, expected, LOG, 1.0);
    if (rc < 0)
        return log(rc, LL_ERR, "Cannot read OMR stream (%s, rc=%d)", lastErrorText.c_str(), rc);
    // A read-back cut short would give identifiers and chip counts made of missing bytes.
    if (size_t(rc) < expected)
        return log(-104, LL_ERR, "Cannot read OMR stream (%s, rc=%d)", lastErrorText.c_str(), rc);
    std::memcpy(out, reply, sent);
    return switchChannel(channel, DATAOUT_DISABLED, type, NOLOG);
}

// Bytes 22 to 24 of the stream hold the identifier with their bits mirrored. For 0x48, 0x2C, 0x80
// they become 0x12, 0x34, 0x01: letter A, number 02 and 0x134 = 308, which prints as "A02-W0308".
// The stream must have at least 25 bytes.
std::string BrnCmdMgr::chipIDFromOMRStream(const unsigned char* stream)
{
    const uint8_t x = reverseBits(stream[22]);
    const uint8_t y = reverseBits(stream[23]);
    const uint8_t z = reverseBits(stream[24]) & 0x0F;
    char text[32];
    snprintf(text, sizeof(text), "%c%02d-W%04d", char(0x40 + (x >> 4)), x & 0x0F, unsigned(y) | unsigned(z) << 8);
    return text;
}

// activeIndex counts within activeChannels, so detectChannelsAndChipCount has to run first. With
// one chip per channel *second is left as it was.
int BrnCmdMgr::readChipID(int activeIndex, std::string* first, std::string* second)
{
    unsigned char stream[2 * OMR_STREAM_RECEIVED] = {};
    const int rc = getOMRStream(activeIndex, twoChipsPerChannel, CHAN_ACTIVE, stream);
    if (rc < 0)
        return log(rc, LL_ERR, "Cannot read Chip ID (%s, rc=%d)", lastErrorText.c_str(), rc);
    if (first)
        *first = chipIDFromOMRStream(stream);
    if (twoChipsPerChannel && second)
        *second = chipIDFromOMRStream(stream + OMR_STREAM_RECEIVED);
    return 0;
}

int BrnCmdMgr::detectChannelsAndChipCount(uint32_t mask)
{
    logFunction("Detect Channels and Chip Count");
    // The old result is dropped first, so a repeated detection does not add to the previous list.
    activeChannels.clear();
    activeChannelCount = 0;
    chipsPerChannel = 1;
    twoChipsPerChannel = false;
    uint64_t channels = 0;
    uint64_t chips = 0;
    for (int n = 0; n < kBoardChannels; ++n) {
        if (logFile)
            logFile->logNoTime(LL_DBG, "\nSwitch Channel " + std::to_string(n) + "\n" + std::string(43, '-') + "\n");
        if (!(mask & (1u << n)))
            continue;
        unsigned char stream[2 * OMR_STREAM_RECEIVED] = {};
        int rc = 0;
        // Not a retry: a good channel is read three times and only the last stream counts, while
        // the first failure ends the loop.
        for (int attempt = 0; attempt < 3 && rc >= 0; ++attempt)
            rc = getOMRStream(n, false, CHAN_BOARD, stream);
        if (rc < 0) {
            log(-1, LL_ERR, "Cannot read OMR stream from channel %d (%s, rc=%d)", n, lastErrorText.c_str(), rc);
            continue;
        }
        // Four bytes that are all 0x00 or all 0xFF are taken as no chip answering; a mix of the
        // two passes.
        const bool allZero = stream[32] == 0 && stream[33] == 0 && stream[34] == 0 && stream[35] == 0;
        const bool allOnes = stream[32] == 0xFF && stream[33] == 0xFF && stream[34] == 0xFF && stream[35] == 0xFF;
        if (allZero || allOnes) {
            log(-1, LL_ERR, "Channel %d ERROR (ChipCount: 0) !!!", n);
            continue;
        }
        // Stored as a mask in rising channel order; the position in this list is the index that
        // CHAN_ACTIVE calls use.
        activeChannels.push_back(1u << n);
        const int count = stream[0] == 0x50 ? 2 : 1;
        chips += uint64_t(count);
        ++channels;
        log(-1, LL_MSG, "Channel %d OK (ChipCount: %d)", n, count);
    }
    activeChannelCount = channels;
    // Each count is 1 or 2, so the whole-number average reaches 2 only if every channel found has
    // two chips: 2, 2 and 1 give 5 / 3 = 1. The first test keeps an empty result from dividing by
    // zero.
    if (channels > 0 && chips / channels >= 2) {
        twoChipsPerChannel = true;
        chipsPerChannel = 2;
        // Two chips, written as the count less one like in setChipCount.
        writeRegister(PERF_MPX3, MPX3_CHIPCNT, 1);
    }
    std::string masks;
    for (uint32_t m : activeChannels) {
        char piece[16];
        snprintf(piece, sizeof(piece), "0x%02X ", m);
        masks += piece;
    }
    log(-1, LL_MSG, "Active Channels: %s, ChipCountPerChannel: %d", masks.c_str(), int(chipsPerChannel));
    return 0;
}

int BrnCmdMgr::setReadoutOMRs()
{
    unsigned char frame[10];
    // Works on a copy, so the modes 0 and 4 set here do not replace the one in omr.
    OMR copy = omr;
    copy.operationMode = 0;
    copy.bytes(frame);
    // OMR bytes 2 and 3 go into the high word and 4 to 7 into the low one: 0x12 and 0x34 give
    // 0x30001234.
    int sum = writeRegister(PERF_MPX3, MPX3_OMR0H, 0x30u << 24 | uint32_t(frame[2]) << 8 | frame[3], ACK, NOLOG);
    sum += writeRegister(PERF_MPX3, MPX3_OMR0L,
                         uint32_t(frame[4]) << 24 | uint32_t(frame[5]) << 16 | uint32_t(frame[6]) << 8 | frame[7], ACK,
                         NOLOG);
    copy.operationMode = 4;
    copy.bytes(frame);
    sum += writeRegister(PERF_MPX3, MPX3_OMR1H, 0x30u << 24 | uint32_t(frame[2]) << 8 | frame[3], ACK, NOLOG);
    sum += writeRegister(PERF_MPX3, MPX3_OMR1L,
                         uint32_t(frame[4]) << 24 | uint32_t(frame[5]) << 16 | uint32_t(frame[6]) << 8 | frame[7], ACK,
                         NOLOG);
    // Written last, when both register pairs have been sent.
    sum += writeRegister(PERF_MPX3, MPX3_OMRSET, 0, ACK, NOLOG);
    if (sum < 0)
        log(sum, LL_ERR, "Cannot set readout OMRs (%s, rc=%d)", lastErrorText.c_str(), sum);
    return sum;
}

int BrnCmdMgr::setAcqTimer(double seconds)
{
    if (logFile) {
        logFile->logNoTime(LL_DBG, "\n");
        logFile->logNoTime(LL_DBG, "Set Timer");
        logFile->logNoTime(LL_DBG, "\n");
    }
    // The timer counts 125 million ticks a second: 100 s are 12500000000 ticks, split into 2 for
    // the high register and 3910065408 for the low one. Parts of a tick are dropped. The negated
    // comparison below also catches NaN.
    const double ticks = std::floor(seconds * 125000000.0);
    // The counter has 48 bits; anything else would wrap into a different exposure.
    if (!(ticks >= 0) || ticks >= 281474976710656.0)
        return log(-1005, LL_ERR, "Acquisition time %g s is outside 0 to %g s.", seconds, 281474976710655.0 / 125e6);
    const uint64_t t = uint64_t(ticks);
    int sum = writeRegister(PERF_ACQ, ACQ_CNTL, uint32_t(t & 0xFFFFFFFFu));
    sum += writeRegister(PERF_ACQ, ACQ_CNTH, uint32_t((t >> 32) & 0xFFFF));
    if (sum < 0)
        return log(sum, LL_ERR, "Cannot set acquisition timer (%s, rc=%d)", lastErrorText.c_str(), sum);
    return 0;
}

int BrnCmdMgr::setupMatrixDeserializer(bool enable, uint32_t value)
{
    // Enabling sets bit 24 on top of value, so 5 becomes 0x01000005.
    return writeRegister(PERF_MPX3, MPX3_MDES, enable ? value | 1u << 24 : value);
}

int BrnCmdMgr::setReadoutByteCount(uint32_t count)
{
    return writeRegister(PERF_MPX3, MPX3_BCNT, count);
}

// Bits of one readout under the current omr. All 256 rows at width 0 and counterDepth 2 give 256 *
// 256 * 12 + 280 = 786712, and 128 more with two chips per channel. A row block of 3 cuts the rows
// to 8, and each step of readoutWidth halves the words.
uint32_t BrnCmdMgr::getReadBitsSize() const
{
    const uint32_t rows = omr.rowBlockSelect ? (1u << (omr.rowBlock & 7)) : 256u;
    const uint32_t words = 256u >> (omr.readoutWidth & 3);
    static const uint32_t depths[4] = {1, 6, 12, 12};
    const uint32_t depth = omr.counterDepth < 4 ? depths[omr.counterDepth] : 12;
    return rows * words * depth + (twoChipsPerChannel ? 128u : 0u) + 280u;
}

} // namespace HwMarlo
