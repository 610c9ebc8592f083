// The device's chip-level operations: DACs per channel, the sense DAC, the Medipix3
// configuration in the OMR image, matrix streams, clearing, counter data and the pixel
// configuration.
#include "brndev.h"

#include <cmath>
#include <cstring>

#include "brnmatrix.h"
#include "strutils.h"

namespace HwMarlo {

namespace {

constexpr size_t kDacsPerChip = 27;
// Bytes that the 27 values of one chip take once serialized; a channel with two chips sends 78.
constexpr size_t kDacStreamPerChip = 39;
constexpr size_t kChipPixels = 65536;

} // namespace

int BrnDev::guard()
{
    // Tested first, so overheating is reported with its own code 1 instead of the general -1.
    // Callers go on only when the result is 0.
    if (overTempReported)
        return logError(1, "Device allowed temperature exceeded, chips turned off. Wait some time and reconnect device.");
    if (!connected || noChip || !cmdMgr)
        return logError(-1, "Device not connected or no chip");
    return 0;
}

int BrnDev::checkMatrixSize(size_t size, size_t unit, const char* what)
{
    // The match must be exact. The unit is the number of array elements per pixel: with four
    // chips, 262144 counter values (unit 1) or 524288 configuration bytes (unit 2).
    const size_t expected = size_t(chipCount) * kChipPixels * unit;
    if (size != expected)
        return logError(ZV_ERR_INVALID_ARG, "Invalid %s size %zu (the %u chips need %zu)", what, size, chipCount,
                        expected);
    return 0;
}

uint8_t BrnDev::senseCode(uint32_t d)
{
    // The codes do not follow the DAC order: 0 to 14 give 1 to 15, 15 and 16 give 30 and 31, and
    // 17 to 26 give 16 to 25. Anything higher gives 0, the value senseDac also uses for channels
    // where nothing is sensed.
    if (d <= 14)
        return uint8_t(d + 1);
    if (d == 15)
        return 30;
    if (d == 16)
        return 31;
    return d <= 26 ? uint8_t(d - 1) : 0;
}

// ---- DACs ----------------------------------------------------------------------------------

int BrnDev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    if (int rc = guard())
        return rc;
    logFunction("Set DACs");
    SyncHold hold(devLock);
    if (acqRunning && fastPath)
        return logError(-1024, "Cannot set DACs while acquisition is running in burst mode (AcqTime < %f)",
                        burstLimit);
    // Writing works on whole channels, and the array is indexed from chip 0 even when a single
    // chip is named. With two chips per channel, chip 3 lies in channel 1, so chips 2 and 3 are
    // both written and the caller must supply 4 * 27 = 108 values. A negative chip selects all
    // active channels.
    const size_t perChannel = size_t(cmdMgr->chipsPerChannel);
    const size_t channels = size_t(cmdMgr->activeChannelCount);
    // Every chip that is written needs its 27 values in the caller's array.
    size_t needed = 0;
    for (size_t i = 0; i < channels; ++i) {
        const size_t first = i * perChannel;
        if (chip < 0 || (size_t(chip) >= first && size_t(chip) < first + perChannel))
            needed = (first + perChannel) * kDacsPerChip;
    }
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count %u (%zu needed for chip %d)", count, needed, chip);
    // The whole array is kept before anything is sent, including values for channels skipped
    // below, and it stays kept if a write fails.
    savedDacs.resize(count);
    std::memcpy(savedDacs.data, values, count * sizeof(uint16_t));
    // The OMR goes out along with the DACs, so a selection left by senseDac has to be cleared
    // first.
    cmdMgr->omr.senseDac = 0;
    for (size_t i = 0; i < channels; ++i) {
        const size_t first = i * perChannel;
        if (chip >= 0 && (size_t(chip) < first || size_t(chip) >= first + perChannel))
            continue;
        const int rc = setDacsSingleChannel(values + first * kDacsPerChip, kDacsPerChip * perChannel, int(i));
        if (rc != 0)
            return logError(rc, "Cannot set DACs (chan=%d, chip=%d): %s", int(i), int(first),
                            cmdMgr->lastError().c_str());
    }
    // setDacsSingleChannel leaves the data output disabled, so a running acquisition needs it
    // enabled again on all channels.
    if (acqRunning)
        cmdMgr->switchChannel(-1, DATAOUT_ENABLED, CHAN_ACTIVE);
    return 0;
}

int BrnDev::setDacsSingleChannel(const uint16_t* values, size_t count, int channel)
{
    cmdMgr->switchChannel(channel, DATAOUT_DISABLED, CHAN_ACTIVE);
    const size_t chips = count / kDacsPerChip;
    std::vector<unsigned char> stream(chips * kDacStreamPerChip, 0);
    fillMpx3DacStream(values, count, stream.data());
    // The logged index counts chips within this channel, not across the device.
    for (size_t c = 0; c < chips; ++c) {
        std::string text;
        for (size_t k = 0; k < kDacsPerChip; ++k)
            text += std::to_string(values[c * kDacsPerChip + k]) + " ";
        logAt(LL_DBG, "DACs[%d]: %s", int(c), text.c_str());
    }
    // The OMR must precede the stream, which is sent only if the OMR was accepted.
    int rc = cmdMgr->sendOMRMode(1, NOLOG, FILL, ACK);
    if (rc == 0)
        rc = cmdMgr->sendData(stream.data(), stream.size(), FILL, ACK, LOG, 10.0);
    if (rc != 0)
        return logError(rc, "Cannot set DACs (%s, rc=%d)", cmdMgr->lastError().c_str(), rc);
    return 0;
}

int BrnDev::senseDac(uint32_t chip, uint32_t dacIndex)
{
    logFunction("Sense DAC");
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(-1, "Device not connected or no chip");
    // All active channels get an OMR, not just the chosen one: the others receive 0, which drops a
    // selection made by an earlier call. The first failure ends the loop, leaving later channels
    // as they were.
    for (uint64_t i = 0; i < cmdMgr->activeChannelCount; ++i) {
        int rc = cmdMgr->switchChannel(int(i), DATAOUT_DISABLED, CHAN_ACTIVE, NOLOG);
        cmdMgr->omr.senseDac = i == chip ? senseCode(dacIndex) : 0;
        if (rc == 0)
            rc = cmdMgr->sendOMRMode(1, NOLOG, FILL, ACK);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int BrnDev::setExtDac(uint32_t, uint32_t, double)
{
    return logError(-1, "External DAC not supported.");
}

int BrnDev::sendTestPulses(uint32_t, double, const uint8_t*)
{
    return logError(-1026, "Test pulses are not supported.");
}

// ---- configuration -------------------------------------------------------------------------

int BrnDev::setConfig(zv::_mpx3Config value)
{
    SyncHold hold(devLock);
    // The base class receives the configuration even with no device connected, although the method
    // then returns an error.
    AMpx3Dev::setConfig(value);
    if (!cmdMgr)
        return logError(-1, "Device not connected or no chip");
    OMR& o = cmdMgr->omr;
    o.readWrite = 0;
    o.polarity = value.polarityPositive ? 1 : 0;
    // One number encodes both width and position. 0 means no column block; 1 to 8 give width code
    // 3 with blocks 0 to 7; 9 to 12 give code 2 with blocks 0, 2, 4 and 6; 13 and 14 give code 1
    // with blocks 0 and 4.
    const uint8_t b = value.columnBlock;
    if (b == 0) {
        o.readoutWidth = 0;
        o.columnBlock = 0;
    } else if (b <= 8) {
        o.readoutWidth = 3;
        o.columnBlock = uint8_t(b - 1);
    } else if (b <= 12) {
        o.readoutWidth = 2;
        o.columnBlock = uint8_t(2 * b - 18);
    } else {
        o.readoutWidth = 1;
        o.columnBlock = uint8_t(4 * b - 52);
    }
    o.columnBlockSelect = b != 0 ? 1 : 0;
    o.discCsmSpm = value.discCsmSpm ? 1 : 0;
    o.counterDepth = value.depth;
    // Row blocks are numbered from 1 in the configuration and from 0 in the OMR, with 0 in the
    // configuration turning the selection off.
    o.rowBlockSelect = value.rowBlock != 0 ? 1 : 0;
    o.rowBlock = value.rowBlock != 0 ? uint8_t(value.rowBlock - 1) : 0;
    o.equalization = value.equalize ? 1 : 0;
    o.colourMode = value.colorMode ? 1 : 0;
    o.chargeSumming = value.chargeSumming ? 1 : 0;
    o.gainMode = value.gain;
    // Depth 3 overrides the chosen counter with 2, which stands for both counters: streamBytes
    // then doubles the payload and writeMatrix takes 24-bit values.
    readCounter = value.depth == 3 ? 2 : value.counter;
    continuousRW = value.continuousReadWrite != 0;
    cmdMgr->switchChannel(-1, DATAOUT_DISABLED, CHAN_BOARD, NOLOG);
    // The readout OMRs are set up from the fields above, so this has to follow the last
    // assignment.
    cmdMgr->setReadoutOMRs();
    return cmdMgr->sendOMR(NOLOG, FILL, ACK);
}

// ---- streams -------------------------------------------------------------------------------

uint64_t BrnDev::streamBytes(uint64_t payload) const
{
    const uint64_t p = readCounter == 2 ? 2 * payload : payload;
    // Adds 32 bytes to the payload and rounds to the nearest multiple of 16. A payload of 1920
    // gives 1952; with both counters it is 3840 and gives 3872.
    return 16 * uint64_t(std::floor(double(p + 32) / 16.0 + 0.5));
}

uint64_t BrnDev::curMatrixStreamByteSize(int channel, bool hwDeser) const
{
    return streamByteSize(channel, hwDeser, tdiMode);
}

uint64_t BrnDev::streamByteSize(int channel, bool hwDeser, bool tdi) const
{
    if (!cmdMgr)
        return 0;
    const unsigned s = cmdMgr->twoChipsPerChannel ? 1 : 0;
    uint64_t payload;
    // With the hardware deserializer the size does not depend on the channel. The TDI figure is
    // 1/256 of the full one (1920 * 256 = 491520), which is why readMatrixStream multiplies its
    // result by 256. The shift doubles the payload for two chips per channel.
    if (hwDeser) {
        payload = uint64_t(tdi ? 1920 : 491520) << s;
    } else {
        const uint64_t n = channel < 0 ? cmdMgr->activeChannelCount : 1;
        // A negative channel sums all active ones. For two single-chip channels, a read size of
        // 786432 bits and no continuous mode, this is 2 * (98304 + 13) = 196634 bytes, which
        // streamBytes turns into 196672 when one counter is read.
        payload = n * ((uint64_t(cmdMgr->getReadBitsSize() / 8) + (continuousRW ? 0 : 13)) << s);
    }
    return streamBytes(payload);
}

int BrnDev::setReadoutBitSize()
{
    // The counter sits from bit 24 upwards, so the bit count must stay below 2^24 or it would
    // alter the counter selection.
    return cmdMgr->writeRegister(PERF_MPX3, MPX3_STG, cmdMgr->getReadBitsSize() | uint32_t(readCounter) << 24);
}

int BrnDev::readMatrixStream(int channel, bool setup, unsigned char* buffer, bool tdi, bool hwDeser,
                             const std::atomic<bool>* stop)
{
    // With setup the method configures and starts a readout itself; without it, it just receives a
    // stream that was started elsewhere. It returns 0 for a complete stream and a negative value
    // otherwise.
    if (setup)
        cmdMgr->switchChannel(channel, DATAOUT_ENABLED, CHAN_ACTIVE);
    uint64_t bytes = streamByteSize(channel, hwDeser, tdi);
    if (tdi)
        bytes *= 256;
    if (setup) {
        if (hwDeser) {
            cmdMgr->setupMatrixDeserializer(true, tdi ? 383 : 98303);
            cmdMgr->setReadoutByteCount(uint32_t(bytes - 33));
        }
        setReadoutBitSize();
        // Bytes an earlier reply or frame left behind would shift this stream.
        cmdMgr->drainData();
        // Starting comes last: the sizes must be in place, and a drain after this point could
        // discard the beginning of the new stream.
        cmdMgr->writeRegister(PERF_MPX3, MPX3_READOUT, 1);
    }
    unsigned char* target = buffer;
    if (!target) {
        // The shared buffer grows but does not shrink here, so it may be longer than the current
        // stream.
        if (frameBuffer.size() < bytes)
            frameBuffer.assign(bytes, 0);
        target = frameBuffer.data();
    }
    const int got = cmdMgr->receiveData(target, bytes, LOG, 10.0, stop);
    // Switched off before the result is examined, so a failed or short transfer does not leave the
    // deserializer on.
    if (setup && hwDeser)
        cmdMgr->setupMatrixDeserializer(false, 0);
    if (got < 0)
        return got;
    if (uint64_t(got) < bytes)
        return cmdMgr->log(-104, LL_ERR, "Could not receive data (received %d < expected %u, rc=%d)", got,
                           unsigned(bytes), 0);
    // Bytes 2 to 6 of the stream hold a 40-bit tick count, highest byte first, at 125 million
    // ticks per second. The bytes 00 07 73 59 40 make 125000000, or one second.
    uint64_t ticks = 0;
    for (int i = 2; i <= 6; ++i)
        ticks = ticks << 8 | target[i];
    lastAcqTimeSec = double(ticks) / 1.25e8;
    return 0;
}

int BrnDev::eraseMatrix()
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(-1, "Device not connected or no chip");
    logFunction("Erase Matrix");
    // Clearing is done by starting a readout of the whole matrix at depth code 2, not by writing
    // zeros. The changed OMR fields need to last only until setReadoutOMRs has used them, after
    // which the user's configuration is put back.
    const OMR kept = cmdMgr->omr;
    OMR& o = cmdMgr->omr;
    o.readoutWidth = 0;
    o.columnBlock = o.columnBlockSelect = o.rowBlock = o.rowBlockSelect = 0;
    o.counterDepth = 2;
    cmdMgr->setReadoutOMRs();
    cmdMgr->omr = kept;
    cmdMgr->switchChannel(-1, DATAOUT_DISABLED, CHAN_ACTIVE, NOLOG);
    cmdMgr->writeRegister(PERF_MPX3, MPX3_STG, cmdMgr->getReadBitsSize() | 2u << 24);
    cmdMgr->drainData();
    cmdMgr->writeRegister(PERF_MPX3, MPX3_READOUT, 1);
    // Just 32 bytes are fetched, and they overwrite the start of whatever frame the shared buffer
    // held.
    if (frameBuffer.size() < 32)
        frameBuffer.assign(32, 0);
    const int got = cmdMgr->receiveData(frameBuffer.data(), 32, LOG, 1.0);
    if (got < 0)
        return got;
    if (got < 32)
        return cmdMgr->log(-104, LL_ERR, "Could not receive data (received %d < expected %u, rc=%d)", got, 32u, 0);
    return 0;
}

int BrnDev::readMatrixInternal(uint32_t* values, size_t size, bool convert, double* rowTimes)
{
    // The data comes from one of three places: the data processor during a burst or TDI
    // acquisition, the latest frame in frameBuffer during other acquisitions, or a fresh readout
    // when idle. Row times are passed on in the first case alone.
    if (acqRunning && (fastPath || tdiMode))
        return dataProc ? dataProc->readMatrix(values, size, rowTimes) : -1;
    const std::vector<uint8_t>* stream = &frameBuffer;
    if (acqRunning) {
        // readMatrixStream writes to frameBuffer when it is given no target, so the conversion
        // works on a copy.
        frameBufferCopy = frameBuffer;
        stream = &frameBufferCopy;
        std::fill(values, values + size, 0u);
    } else {
        logFunction("Read Matrix");
        // Zeroed before the readout, so a failed read leaves zeros instead of the caller's old
        // contents.
        std::fill(values, values + size, 0u);
        const int rc = readMatrixStream(-1, true, nullptr, false, false);
        if (rc != 0)
            return logError(rc, "Cannot read matrix (%s, rc=%d).", cmdMgr->lastError().c_str(), rc);
    }
    return convertMatrixStream(stream->data(), stream->size(), values, size, uint32_t(cmdMgr->activeChannelCount),
                               cmdMgr->omr, cmdMgr->getReadBitsSize(), readCounter, cmdMgr->twoChipsPerChannel,
                               false, convert, false, nullptr);
}

int BrnDev::readMatrix(uint32_t* values, size_t size, bool convert)
{
    if (!connected || !cmdMgr)
        return logError(-1, "Device not connected or no chip");
    if (!values)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix buffer (none for %zu values)", size);
    if (int rc = checkMatrixSize(size, 1, "matrix"))
        return rc;
    SyncHold hold(devLock);
    return readMatrixInternal(values, size, convert, nullptr);
}

// ---- counter data and pixel configuration --------------------------------------------------

int BrnDev::writeMatrix(uint32_t* values, size_t size, bool convert)
{
    // Follows the configured counter, so after setConfig with depth 3 both counters are written.
    return writeMatrix(values, size, readCounter, convert);
}

int BrnDev::writeMatrix(uint32_t* values, size_t size, uint8_t counter, bool convert)
{
    if (int rc = guard())
        return rc;
    if (!values)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix buffer (none for %zu values)", size);
    if (int rc = checkMatrixSize(size, 1, "matrix"))
        return rc;
    // writeMatrixChannel takes devLock again, and setPixelCfg already holds it when it calls here,
    // so the lock has to allow nested holds by one thread.
    SyncHold hold(devLock);
    const size_t perChannel = size_t(cmdMgr->chipsPerChannel);
    for (uint64_t i = 0; i < cmdMgr->activeChannelCount; ++i) {
        // Channels are consecutive slices of the array: with two chips per channel, channel 1
        // starts at value 131072. A failure stops the loop but does not undo the channels already
        // written.
        const int rc = writeMatrixChannel(values + size_t(i) * perChannel * kChipPixels, perChannel * kChipPixels,
                                          counter, int(i), convert);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (chan=%d, counter=%d, %s).", int(i), int(counter),
                            lastErrorText.c_str());
    }
    return 0;
}

int BrnDev::writeMatrixChannel(const uint32_t* values, size_t count, uint8_t counter, int channel, bool convert)
{
    logFunction("Write Matrix");
    SyncHold hold(devLock);
    // frameLock is taken after devLock; code that needs both must keep this order to avoid a
    // deadlock.
    SyncHold frame(frameLock);
    cmdMgr->switchChannel(channel, DATAOUT_DISABLED, CHAN_ACTIVE);
    // The write needs its own OMR settings, so the current ones are saved here and must be
    // restored on every way out.
    const OMR kept = cmdMgr->omr;
    OMR& o = cmdMgr->omr;
    o.rowBlockSelect = 0;
    o.readoutWidth = 0;
    o.counterDepth = 2;
    o.columnBlock = 0;
    o.columnBlockSelect = 0;
    o.rowBlock = 7;
    // The conversion works in place, so it is given a copy and the caller's values stay unchanged.
    std::vector<uint32_t> copy(values, values + count);
    // The chips take counter codes: counts are turned into codes (values out of range are
    // refused rather than written as 0xFFFFFFFF).
    if (convert) {
        // Counts are converted as 24 bits for both counters together or 12 bits for one, so up to
        // 16777215 or 4095. This happens before the first OMR, so a refused count sends nothing to
        // this channel.
        const int bad = convertCountsMpx3(copy.data(), copy.size(), counter == 2 ? 24 : 12, counter != 2, false);
        if (bad != 0) {
            cmdMgr->omr = kept;
            return logError(ZV_ERR_INVALID_ARG, "Cannot convert counts.");
        }
    }
    int rc;
    // Both counters are loaded from the same 24-bit codes in two passes, counter 0 after mode 2
    // and counter 1 after mode 6. Each step runs only if the one before succeeded.
    if (counter == 2) {
        rc = cmdMgr->sendOMRMode(2, NOLOG, FILL, ACK);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), 0);
        if (rc == 0)
            rc = cmdMgr->sendOMRMode(6, NOLOG, FILL, ACK);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), 1);
    } else {
        rc = cmdMgr->sendOMRMode(counter == 0 ? 2 : 6, NOLOG, FILL, ACK);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), counter);
    }
    cmdMgr->omr = kept;
    return rc;
}

int BrnDev::writeMatrixSingleCounter(const uint32_t* values, size_t count, uint8_t counter)
{
    // The number of values tells whether the channel has one chip or two, and with it the length
    // sent.
    const bool two = count >= 2 * kChipPixels;
    const size_t l = two ? 98624 : 49312;
    std::vector<unsigned char> buffer(2 * l + 1000, 0);
    // A counter's 12 bits per pixel go out in two transfers. Each carries 49152 bytes per chip,
    // which is 65536 pixels at 6 bits, behind a 3-byte header and followed by zeros up to 49312.
    for (int part = 0; part < 2; ++part) {
        std::fill(buffer.begin(), buffer.end(), 0);
        buffer[0] = 0x00;
        buffer[1] = 0xA0;
        buffer[2] = 0x00;
        serializeMpx3(values, kChipPixels, buffer.data() + 3, 98304, counter == 0, part != 0);
        // Clears everything behind the first chip's 49152 data bytes, so the padding goes out as
        // zeros. It must run before the second chip's part is filled in, because the range covers
        // that area too.
        std::fill(buffer.begin() + 49155, buffer.begin() + 98307, 0);
        if (two) {
            // The second chip's part starts at 49312 with the same header, whose first byte is
            // already 0 from the clearing, so its data begins at 49312 + 3 = 49315.
            buffer[49313] = 0xA0;
            buffer[49314] = 0x00;
            serializeMpx3(values + kChipPixels, kChipPixels, buffer.data() + 49315, 98304, counter == 0, part != 0);
        }
        const int rc = cmdMgr->sendData(buffer.data(), l, FILL, ACK, LOG, 12.0);
        if (rc != 0)
            return logError(rc, "Cannot write matrix: %s (rc=%d)", cmdMgr->lastError().c_str(), rc);
    }
    return 0;
}

int BrnDev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    logFunction("Set Pixel Config");
    SyncHold hold(devLock);
    // Runs ahead of the connection check, so the configuration is handed over for keeping even
    // when no device can take it now.
    if (int rc = keepPixelCfg(bytes, size, "pixel configuration"))
        return rc;
    if (int rc = guard())
        return rc;
    if (int rc = checkMatrixSize(size, 2, "pixel configuration"))
        return rc;
    const size_t count = size / 2;
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i) {
        // Two bytes per pixel, low byte first: 0x34 followed by 0x12 is read as 0x1234.
        const uint16_t e = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
        words[i] = pixelWord(e);
    }
    // Pixel configuration goes through counter 1 whatever counter is configured for reading. The
    // words are bit patterns, not counts, so the conversion to counter codes must stay off.
    return writeMatrix(words.data(), count, 1, false);
}

} // namespace HwMarlo
