/*
 * Drives a Tammet readout board over FTDI: it connects, sets DACs, bias and clocks, moves pixel
 * matrices and runs acquisitions, with a serial variant and a parallel one built on it. Methods
 * take devLock again while already holding it, so it must be re-entrant. A started run continues
 * on an acquisition thread. The serial thread fills slots of frames, and readMatrix decodes the
 * head slot during a run, otherwise it asks the board. The parallel variant keeps one run-length
 * coded block, or streams compressed frames into streamStore while a second thread reports them.
 * Where locks nest, the order is acqLock, devLock, the inter-device hold, frames.sync.
 */
#include "logsection.h"
#include "umpx2dev.h"

#include "codecs/comptpxstreams.h"
#include "codecs/mpx2stream.h"
#include "mpx2dev.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <endian.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace HwTammet {

namespace {

// Counted in sleeps of 1 ms, so a wait lasts at least ten seconds before it gives up.
constexpr int kThreadJoinMs = 10000;
// Seconds. Used as the timeout where a trigger mode leaves the start or end of a frame open;
// abortFlag is then what ends the wait.
constexpr double kForever = 1e100;
constexpr size_t kParChipStream = 114720;
// End mark of a parallel matrix block: receiveMatrixBlock reads until these six bytes and refuses
// a block that does not end with them.
const unsigned char kClosingFrame[6] = {0x55, 0x20, 0xFF, 0xFF, 0xFF, 0xDF};
// Volts per step of the lite bias code, about 0.1451, so 30 V becomes code 206.
constexpr double kLiteVoltsPerCode = 118.85714285714283 * 0.001221001221001221;

// Devices of this firmware with "InterDevSync" move their matrices one at a time.
ThreadSyncObject gInterDevSync;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool equal3(const unsigned char* d, unsigned char v)
{
    return d[0] == v && d[1] == v && d[2] == v;
}

} // namespace

UMpx2Dev::UMpx2Dev(const char* desc, zv::IZarvo* core, const char* logDir, const char* settings, const char* chan)
    : TmtMpx2Base(desc, core, logDir, settings, chan, {ZV_DEVINFO_VENDOR_OSTREL, 2e-8, 3, 0.000236})
{
    // Both flags come from the description text and later choose the ADC scale, the highest ADC
    // channel and the channel analogValue reads.
    family30 = description.find("TAMMET 3.0") != std::string::npos ||
               description.find("Brennor Tammet") != std::string::npos;
    rv20 = description.find("RV-20") != std::string::npos;
    // A first value from what is known at this point; initDevice computes it again once the
    // firmware number has been read and the TammetLite parameter exists.
    mpxInfo.biasMax = biasMaximum();
}

UCmdMgr* UMpx2Dev::newCommandManager()
{
    return new UCmdMgr(ftdi, log, MPX2CMDTABLE);
}

// Firmware numbers above 5 are lite whatever the parameter says; below that the TammetLite
// parameter decides, and a missing one means not lite.
bool UMpx2Dev::isLite() const
{
    if (fwNumber > 5)
        return true;
    zv::IParam* p = params ? params->get("TammetLite") : nullptr;
    return p && p->getBOOL();
}

// In volts. The lite test comes first, so the channel has no influence on a lite board.
double UMpx2Dev::biasMaximum() const
{
    if (isLite())
        return 300.0;
    if (channel == "C")
        return 0.0;
    if (channel == "B")
        return 200.0;
    return fwNumber == 5 ? 300.0 : 100.0;
}

// Volts per ADC step: a raw reading of 2048 is 2.5 V on family30 and rv20 boards, 1.65 V on other
// lite boards and 1.5 V on the rest.
double UMpx2Dev::adcScale() const
{
    if (family30 || rv20)
        return 5.0 / 4096;
    return isLite() ? 3.3 / 4096 : 3.0 / 4096;
}

// ---------------------------------------------------------------------------------------
// Connection

int UMpx2Dev::initDevice()
{
    // The order matters: the firmware number feeds isLite, and the frequencies scale the timer and
    // the Timepix clock, so they are read before anything that uses them. A failure up to that
    // point closes the device. The results of the later steps are not checked, and a board that
    // reports no valid chip count still connects.
    if (int rc = openBoard(nullptr))
        return rc;
    {
        SyncHold hold(devLock);
        ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    }
    int rc = testDevice();
    if (rc == 0)
        rc = getFirmwareVersion();
    if (rc == 0)
        rc = getFrequencies();
    if (rc != 0) {
        closeDevice();
        return rc;
    }
    connected = true;
    resetMedipix();
    readChipInfo();
    if (!chipIds.empty()) {
        logMsg("ChipID is: %s", chipIds[0].c_str());
        noChip = chipCount == 0;
        double clock = 10.0;
        setTimepixClock(&clock);
    }
    mpxInfo.chipType = timepix ? ZV_CHIPTYPE_TPX : 1;
    mpxInfo.chipCount = chipCount;
    mpxInfo.pixelCount = chipCount * 65536;
    noChip = chipCount == 0;
    createParameters();
    mpxInfo.biasMax = biasMaximum();
    setBias(0.0);
    setPower(false);
    setPower(true);
    SyncHold hold(logLock);
    log->logLevel = debugLog ? LL_DBG : LL_ERR;
    return 0;
}

int UMpx2Dev::testDevice()
{
    SyncHold hold(devLock);
    if (cmd->probe(10))
        return 0;
    return logError(1, "Device not responding");
}

int UMpx2Dev::resetDevice()
{
    if (!ftdi)
        return -1;
    // The board is held in bit-bang mode for 100 ms and put back into synchronous FIFO mode, the
    // mode initDevice chose, before it is probed again.
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
    sleepMs(100);
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    return testDevice();
}

int UMpx2Dev::getFirmwareVersion()
{
    SyncHold hold(devLock);
    unsigned char a[3] = {};
    const unsigned char zero[3] = {0, 0, 0};
    if (int rc = cmd->sendCmd(CMD_TEST, zero, a, 1.0))
        return logError(rc, "Cannot read firmware version (%s)", cmd->lastError().c_str());
    fwNumber = int(int8_t(a[2]));
    // The first answer byte holds the month in its low nibble and a signed year offset from 10 in
    // its high one: 0x35 is month 5 of year 13, while 0xF5 has the offset -1 and is month 5 of
    // year 09.
    firmwareText = str::format("Firmware %d (date: %d. %d. 20%02d)", fwNumber, a[1] & 0x1F, a[0] & 0x0F,
                               (int(int8_t(a[0])) >> 4) + 10);
    SyncHold logHold(logLock);
    if (log)
        log->logNoTime(LL_MSG, firmwareText + "\n");
    return 0;
}

int UMpx2Dev::getFrequencies()
{
    SyncHold hold(devLock);
    const unsigned char zero[3] = {0, 0, 0};
    unsigned char a[3] = {};
    int rc = cmd->sendCmd(CMD_SYS_FREQ, zero, a, 1.0);
    // In MHz: setTimer, sendTestPulses and decodeSerial multiply it by 1e6 to get ticks per
    // second.
    if (rc == 0)
        sysFreq = a[0];
    if (rc == 0)
        rc = cmd->sendCmd(CMD_MEAS_FREQ, zero, a, 1.0);
    if (rc == 0)
        measFreq = a[0];
    if (rc != 0)
        return logError(rc, "Cannot read frequencies (%s)", cmd->lastError().c_str());
    return 0;
}

bool UMpx2Dev::reinitDeviceAfterError()
{
    // The second call runs when the first fails, so the board gets two attempts before the run is
    // given up.
    if (resetDevice() != 0 && resetDevice() != 0)
        return false;
    // Only what was set before is brought back.
    if (savedPixCfg.size && setPixelCfg(savedPixCfg.data, savedPixCfg.size) != 0)
        return false;
    if (savedDacs.size && restoreDacs() != 0)
        return false;
    if (setBias(bias) != 0)
        return false;
    if (timepixClock > 0 && restoreExtra() != 0)
        return false;
    // Erasing comes after the settings are restored, so the next frame does not start on what the
    // matrix held before the error.
    return eraseMatrix() == 0;
}

// ---------------------------------------------------------------------------------------
// Chips, DACs

int UMpx2Dev::readChipInfo()
{
    SyncHold hold(devLock);
    chipIds.clear();
    // A positive settingChipCount is sent along with the question, but the count used from here on
    // is the one the board answers.
    const unsigned char ask[3] = {0, 0, uint8_t(settingChipCount > 0 ? settingChipCount : 0)};
    unsigned char a[3] = {};
    int rc = cmd->sendCmd(CMD_CHIP_COUNT, ask, a, 1.0);
    if (rc != 0)
        return logError(rc, "Cannot read chip count (%s)", cmd->lastError().c_str());
    // A count outside 1 to 16 is logged and returned as success with chipCount 0, so initDevice
    // can go on with noChip set.
    if (a[2] < 1 || a[2] > 16) {
        chipCount = 0;
        logError(1, "Invalid chip count received (%02X %02X %02X)", a[0], a[1], a[2]);
        return 0;
    }
    chipCount = a[2] & 0x1F;
    const std::vector<uint16_t> dacs = idDacs();
    std::vector<unsigned char> out(size_t(chipCount) * 33);
    // setDACs sends its extra all-ones pass while timepix is set, so the flag is assumed here and
    // then replaced by what the returned chip stream shows.
    timepix = true;
    if ((rc = setDACs(dacs.data(), dacs.size(), out.data(), -1, 0, 0, 0)))
        return rc;
    bool isTpx = false;
    getChipIDsFromDACStreamMpx2(out.data(), chipCount, &isTpx, chipIds);
    timepix = isTpx;
    for (size_t i = 0; i < chipIds.size(); ++i)
        logMsg("ChipID[%d] = %s", int(i), chipIds[i].c_str());
    return 0;
}

int UMpx2Dev::setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                      int senseType, uint32_t flags)
{
    // out must have room for 33 bytes per chip. In serial mode it receives the chips' answer, and
    // the second pass writes over that of the first, so the caller sees the answer to the real
    // values. In parallel mode nothing is read back and out is zeroed.
    SyncHold hold(devLock);
    section("Set DACs");
    std::vector<unsigned char> stream;
    if (int rc = dacStream(values, count, senseChip, senseDac, senseType, flags, stream))
        return rc;
    const size_t outSize = size_t(chipCount) * 33;
    auto pass = [&](const std::vector<unsigned char>& data) {
        // The command's three data bytes carry the stream length, high byte first: one chip's 33
        // bytes are sent as 00 00 21.
        const unsigned char len[3] = {uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size())};
        const int rc = cmd->sendCmd(CMD_WRITE_FSR, len, data.data(), data.size(), nullptr, 1.0, parallel ? nullptr : out,
                                    parallel ? 0 : outSize, nullptr);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", cmd->lastError().c_str());
        return 0;
    };
    if (parallel)
        std::memset(out, 0, outSize);
    // A Timepix gets a stream of all ones before the real values; if that pass fails, the real
    // values are not sent.
    if (timepix)
        if (int rc = pass(std::vector<unsigned char>(outSize, 0xFF)))
            return rc;
    const int rc = pass(stream);
    if (parallel && rc == 0)
        sleepMs(50);
    return rc;
}

int UMpx2Dev::sendDacs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                       int senseType, uint32_t flags)
{
    return setDACs(values, count, out, senseChip, senseDac, senseType, flags);
}

// ---------------------------------------------------------------------------------------
// Matrix

int UMpx2Dev::decodeSerial(const unsigned char* stream, const unsigned char* ticks, uint16_t* values, size_t count,
                           bool convert)
{
    // The tick count is 48 bits, split over bytes 2-4 (high half) and 8-10 (low half) of the
    // twelve bytes after the pixel stream. With sysFreq 50, low bytes 4C 4B 40 are 5,000,000
    // ticks, or 0.1 s. A zero count leaves the last time as it was.
    const uint64_t t = uint64_t(ticks[2]) << 40 | uint64_t(ticks[3]) << 32 | uint64_t(ticks[4]) << 24 |
                       uint64_t(ticks[8]) << 16 | uint64_t(ticks[9]) << 8 | uint64_t(ticks[10]);
    if (t != 0 && sysFreq > 0)
        lastAcqTimeSec = double(t) / (sysFreq * 1e6);
    // A caller without a value array still gets the acquisition time updated; eraseMatrix relies
    // on this in serial mode.
    if (!values)
        return 0;
    deserializeMpx2(stream, size_t(chipCount) * kChipStream, values, count, true);
    if (convert)
        convertCountsMpx2(values, size_t(chipCount) * 65536, true);
    return 0;
}

// During a run with a value array this decodes the frame waiting in the buffer and does not ask
// the board. In the other cases the matrix is read from the board, and values may be null to drop
// it.
int UMpx2Dev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    if (values) {
        if ((rc = checkMatrixSize(count, "Read matrix")))
            return rc;
        std::memset(values, 0, count * sizeof(uint16_t));
    }
    const size_t stream = size_t(chipCount) * kChipStream;
    // This branch does not take devLock, because the acquisition thread can hold that lock while
    // it waits for a free slot, and a slot comes free when a reader here calls setDataRead.
    if (running && values) {
        {
            Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
            SyncHold hold(frames.sync);
            const auto& head = frames.head();
            // A kept frame is 6 bytes (12 in a burst), the pixel stream, 12 bytes with the tick
            // count and 6 closing bytes. The tick bytes therefore start 18 before the end.
            const size_t offset = burstRunning ? 12 : 6;
            if (!frames.pending() || head.count < offset + stream + 18)
                return logError(1, "Read matrix: no frame in the buffer");
            decodeSerial(head.data + offset, head.data + head.count - 18, values, count, convert);
        }
        frames.setDataRead();
        return 0;
    }
    SyncHold hold(devLock);
    section("Read Matrix");
    Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
    // Here the block holds just the stream and the twelve tick bytes, so decoding starts at offset
    // 0 instead of behind leading bytes.
    std::vector<unsigned char> block(stream + 12);
    const unsigned char zero[3] = {0, 0, 0};
    if ((rc = cmd->sendCmd(CMD_READ_MATRIX, zero, nullptr, 0, nullptr, 1.0, block.data(), block.size(), nullptr)))
        return logError(1, "Cannot read matrix (%s)", cmd->lastError().c_str());
    return decodeSerial(block.data(), block.data() + stream, values, count, convert);
}

// Does not take devLock itself, so the caller has to hold it around the command.
int UMpx2Dev::sendMatrixStream(const std::vector<unsigned char>& stream)
{
    Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
    const unsigned char len[3] = {uint8_t(stream.size() >> 16), uint8_t(stream.size() >> 8), uint8_t(stream.size())};
    return cmd->sendCmd(CMD_WRITE_MATRIX, len, stream.data(), stream.size(), nullptr, 1.0, nullptr, 0, nullptr);
}

// Clears the matrix with the erase command when the EraseParallel parameter is set, otherwise by
// reading it out and dropping the values.
int UMpx2Dev::eraseMatrix()
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    SyncHold hold(devLock);
    zv::IParam* p = params ? params->get("EraseParallel") : nullptr;
    if (p && p->getBOOL()) {
        if ((rc = cmd->sendCmd(CMD_ERASE, 0, 0, 0, 1.0)))
            return logError(rc, "Cannot erase matrix (%s)", cmd->lastError().c_str());
        return 0;
    }
    // The matrix is read out and dropped (the parallel readout decodes it into scratch).
    std::vector<uint16_t> scratch(parallel ? size_t(chipCount) * 65536 : 0);
    // With running still set, the parallel readMatrix would decode the block it already keeps
    // instead of reading the board. The flag is put back afterwards, whether or not the read
    // worked.
    const bool wasRunning = running.exchange(false);
    rc = readMatrix(parallel ? scratch.data() : nullptr, scratch.size(), false);
    running = wasRunning;
    return rc;
}

namespace {

// The records from records + r on, written from out + at: the portable loop, which also finds
// every refused record and clears the bytes after the expanded ones.
int expandRecords(const unsigned char* records, size_t length, size_t r, unsigned char* out, size_t size, size_t at,
                  size_t* written)
{
    int rc = 0;
    // A record is a little-endian 32-bit repeat count less one, followed by the four bytes to
    // repeat. A remainder shorter than eight bytes at the end is not read.
    for (; r + 8 <= length; r += 8) {
        const unsigned char* rec = records + r;
        uint32_t n;
        std::memcpy(&n, rec, 4);
        // Widened to 64 bits before the 1 is added, so a field of 0xFFFFFFFF becomes 2^32 repeats
        // and is refused instead of wrapping to zero.
        const uint64_t count = uint64_t(le32toh(n)) + 1;
        // at stays within size, so the subtraction cannot wrap. A refused record ends the
        // expansion, with *written left at the byte where its run would have started.
        if (count > 400000 || count * 4 > size - at) {
            rc = -1;
            break;
        }
        unsigned char* d = out + at;
        const size_t bytes = size_t(count) * 4;
        uint32_t word;
        std::memcpy(&word, rec + 4, 4);
        // Whole 64-byte blocks where they fit: the bytes beyond the run are written over by
        // the next record (and cleared after the last), and short runs take no branch.
        const size_t span = (bytes + 63) & ~size_t(63);
        // A run of 3 words is 12 bytes but stores 64; at moves on by 12, so the next record
        // overwrites the other 52.
        if (span <= size - at) {
#if defined(__SSE2__)
            const __m128i pattern = _mm_set1_epi32(int(word));
            for (size_t i = 0; i < span; i += 64) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), pattern);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), pattern);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), pattern);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), pattern);
            }
#else
            const uint64_t pair = uint64_t(word) | uint64_t(word) << 32;
            for (size_t i = 0; i < span; i += 8)
                std::memcpy(d + i, &pair, 8);
#endif
        } else {
            // Close to the end of the buffer a whole block would pass it, so the run is written
            // word by word to its exact length.
            for (size_t i = 0; i < bytes; i += 4)
                std::memcpy(d + i, &word, 4);
        }
        at += bytes;
    }
    // A rounded-up run reaches at most 60 bytes past its end, so 64 cleared bytes cover it. The
    // clearing stops at the end of the buffer.
    std::memset(out + at, 0, std::min<size_t>(64, size - at));
    *written = at;
    return rc;
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// One run: a 32-byte store of its pattern, then 64 bytes a step where the run is longer.
__attribute__((target("avx2"), always_inline)) inline unsigned char* storeRun(unsigned char* d, size_t bytes,
                                                                              const unsigned char* word, bool more)
{
    uint32_t w;
    std::memcpy(&w, word, 4);
    const __m256i pattern = _mm256_set1_epi32(int(w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), pattern);
    // A 36-byte run takes one more 64-byte step and ends at byte 96, which is 60 past the run and
    // within the 64 spare bytes that expandRecordsAvx2 requires.
    if (more)
        for (size_t i = 32; i < bytes; i += 64) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), pattern);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), pattern);
        }
    return d + bytes;
}

// Expands records while they are accepted and their bytes, with 64 more, fit. Each run starts
// with one 32-byte store of its pattern and the next run writes over what lies beyond its end.
// Eight runs of up to eight groups each (a busy matrix) take one vector test and no further
// branch; their offsets are summed apart from the output pointer, so the runs do not wait on one
// another. Other records go one at a time, longer runs 64 bytes a step. Returns the offset of
// the first record left to the portable loop and sets *at to where its bytes go.
__attribute__((target("avx2"))) size_t expandRecordsAvx2(const unsigned char* records, size_t length,
                                                          unsigned char* out, size_t size, size_t* at)
{
    // Bits of a count field (count - 1) of nine repeats or more.
    const __m256i longRun = _mm256_set_epi32(0, -8, 0, -8, 0, -8, 0, -8);
    size_t r = 0, to = *at;
    while (r + 8 <= length) {
        const unsigned char* q = records + r;
        // Eight runs of at most 32 bytes need no more than 256, and the last 32-byte store begins
        // at 224 or earlier, so this one test bounds the whole group.
        if (r + 64 <= length && size - to >= 256) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
            // The mask covers the count half of each record except its low three bits, so the test
            // passes when the eight fields are 0 to 7, meaning runs of 1 to 8 words. The repeated
            // words themselves are masked out.
            if (_mm256_testz_si256(_mm256_or_si256(a, b), longRun)) {
                unsigned char* d = out + to;
                size_t s = 0;
                // With count fields 0, 7 and 2 at the start, the first three runs begin at offsets
                // 0, 4 and 36, and the fourth at 48.
                for (int k = 0; k < 8; ++k) {
                    uint32_t n;
                    std::memcpy(&n, q + 8 * k, 4);
                    storeRun(d + s, 32, q + 8 * k + 4, false);
                    s += 4 + 4 * size_t(n);
                }
                to += s;
                r += 64;
                continue;
            }
        }
        uint32_t n;
        std::memcpy(&n, q, 4);
        // Formed in 64 bits, so the largest field cannot wrap the size before the test below
        // refuses it.
        const size_t bytes = (size_t(n) + 1) * 4;
        // A count field above 399,999 (400,001 repeats or more) is left to the portable loop.
        if (n >= 400000 || bytes + 64 > size - to)
            break;
        storeRun(out + to, bytes, q + 4, bytes > 32);
        to += bytes;
        r += 8;
    }
    *at = to;
    return r;
}
#endif

} // namespace

int UMpx2Dev::expandRunLength(const unsigned char* records, size_t length, unsigned char* out, size_t size,
                              size_t* written)
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The processor is asked once, at the first call, and the answer is kept for later ones.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        size_t at = 0;
        // The portable loop continues at the record where the vector loop stopped. It also runs
        // when nothing is left, because it does the final clearing and sets *written, so both
        // routes give the same bytes and result.
        const size_t r = expandRecordsAvx2(records, length, out, size, &at);
        return expandRecords(records, length, r, out, size, at, written);
    }
#endif
    return expandRecords(records, length, 0, out, size, 0, written);
}

int UMpx2Dev::expandRunLengthPlain(const unsigned char* records, size_t length, unsigned char* out, size_t size,
                                   size_t* written)
{
    // Takes the portable loop whatever the processor supports.
    return expandRecords(records, length, 0, out, size, 0, written);
}

// ---------------------------------------------------------------------------------------
// Chip control

int UMpx2Dev::resetMedipix()
{
    SyncHold hold(devLock);
    if (!cmd)
        return -1;
    if (int rc = cmd->sendCmd(CMD_RESET, 0, 0, 0, 1.0))
        return logError(rc, "Cannot reset chip (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setPower(bool on)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    SyncHold hold(devLock);
    if ((rc = cmd->sendCmd(CMD_POWER, 0, 0, on ? 1 : 0, 1.0)))
        return logError(rc, "Cannot set power (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setTimer(double seconds)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    const double t = std::floor(sysFreq * seconds * 1e6);
    // The timer is 48 bits wide, and 281474976710656 is 2^48. Infinite and NaN times are refused
    // here too, before the conversion to an integer, which would be undefined for them.
    if (!std::isfinite(t) || t < 0 || t >= 281474976710656.0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid acquisition time (%g s)", seconds);
    const uint64_t ticks = uint64_t(t);
    SyncHold hold(devLock);
    // The ticks go out as two 24-bit halves, low half first. At sysFreq 50 one second is
    // 50,000,000 ticks, sent as FA F0 80 and then 00 00 02.
    rc = cmd->sendCmd(CMD_TIMERL, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks), 1.0);
    if (rc == 0)
        rc = cmd->sendCmd(CMD_TIMERH, uint8_t(ticks >> 40), uint8_t(ticks >> 32), uint8_t(ticks >> 24), 1.0);
    if (rc != 0)
        return logError(rc, "Cannot set time (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setTimepixClock(double* clock)
{
    if (!clock)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (none given)");
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    // Rounds to the nearest divider for measFreq / (2 * divider + 2). With measFreq 100, a request
    // of 10 gives divider 4 and exactly 10, while 30 gives divider 1 and 25. A clock of zero or
    // less selects divider 0.
    double d = *clock > 0 ? std::floor(measFreq / *clock * 0.5 - 1 + 0.5) : 0.0;
    d = std::min(std::max(std::isfinite(d) ? d : 0.0, 0.0), 65535.0);
    const uint32_t divider = uint32_t(d);
    const double actual = measFreq / (2.0 * divider + 2);
    *clock = actual;
    // The rate really reached is stored and handed back through the pointer, not the one asked
    // for; reinitDeviceAfterError restores the clock only when this is positive.
    timepixClock = actual;
    SyncHold hold(devLock);
    if ((rc = cmd->sendCmd(CMD_TPXCLOCK, uint8_t(divider >> 8), uint8_t(divider), actual == measFreq ? 1 : 0, 1.0)))
        return logError(rc, "Cannot set Timepix clock (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setInterfaceDac(uint32_t index, double volts)
{
    int rc = 0;
    if (!interfaceDacArgs(index, volts, &rc))
        return rc;
    const double scaled = volts * 2000;
    // A step is 0.5 mV and the code has 14 bits: 1.5 V is 3000, sent as 0B B8. Values from about
    // 8.19 V up, and NaN, end at 0x3FFF because the comparison is written negated.
    const int code = !(scaled < 0x3FFF) ? 0x3FFF : int(scaled);
    SyncHold hold(devLock);
    if (cmd->sendCmd(CMD_EXTDAC, uint8_t(1u << (index + 4)), uint8_t((code >> 8) & 0x3F), uint8_t(code & 0xFF), 1.0))
        return logError(-2, "Cannot set interface dac %d (%s)", int(index), cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::setExtDacValue(double volts)
{
    return setInterfaceDac(0, volts);
}

int UMpx2Dev::getADC(uint32_t channel, uint16_t* value)
{
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    // The highest channel index accepted, which depends on the board family.
    const uint32_t top = (family30 || rv20) ? 16 : 7;
    if (channel > top)
        return logError(ZV_ERR_INVALID_ARG, "Invalid adc index (%u > %u)", channel, top);
    SyncHold hold(devLock);
    unsigned char a[3] = {};
    const unsigned char ask[3] = {uint8_t(channel), 0, 0};
    if ((rc = cmd->sendCmd(CMD_READ_AD, ask, a, 1.0)))
        return logError(rc, "Cannot read ADC %u (%s)", channel, cmd->lastError().c_str());
    if (value)
        *value = uint16_t(a[0] << 8 | a[1]);
    return 0;
}

// The same reading as getADC cut to its low twelve bits, so the upper four bits of the answer do
// not reach the scaling.
int UMpx2Dev::getADCTammetLite(uint32_t channel, uint16_t* value)
{
    uint16_t raw = 0;
    if (int rc = getADC(channel, &raw))
        return rc;
    if (value)
        *value = raw & 0xFFF;
    return 0;
}

double UMpx2Dev::getADCValue(uint32_t channel, bool scaled)
{
    uint16_t raw = 0;
    const int rc = isLite() ? getADCTammetLite(channel, &raw) : getADC(channel, &raw);
    // A failed read also returns 0.0, so a caller cannot tell it from a true zero; getADC gives
    // the error code.
    if (rc != 0)
        return 0.0;
    return scaled ? raw * adcScale() : double(raw);
}

int UMpx2Dev::analogValue(uint32_t, double* value)
{
    // The index argument is ignored: family30 and rv20 boards are read on channel 0, the others on
    // channel 2.
    const bool first = family30 || rv20;
    uint16_t raw = 0;
    const int rc = isLite() ? getADCTammetLite(first ? 0 : 2, &raw) : getADC(first ? 0 : 2, &raw);
    if (rc != 0)
        return rc;
    if (rv20)
        sleepMs(10);
    if (value)
        *value = raw * adcScale();
    return 0;
}

int UMpx2Dev::biasCode(double volts, uint8_t which)
{
    // Takes no lock; both callers hold devLock. Negative volts and NaN give code 0, and large
    // values stop at 0xFFFF. For 300 V the code is 2067, sent as 08 13.
    const double scaled = volts / kLiteVoltsPerCode;
    const int code = !(scaled > 0) ? 0 : (scaled > 0xFFFF ? 0xFFFF : int(scaled));
    return cmd->sendCmd(CMD_BIAS, which, uint8_t(code >> 8), uint8_t(code & 0xFF), 1.0);
}

int UMpx2Dev::setBias(double volts)
{
    // The base gets the value before the checks below, so it is told of a bias even when the board
    // then refuses it or is not ready.
    AMpx2Dev::setBias(volts);
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Invalid bias (%g V)", volts);
    SyncHold hold(devLock);
    // A lite board has two bias outputs, 0x00 and 0x10, and both get the same voltage; the second
    // is skipped if the first fails.
    if (isLite()) {
        rc = biasCode(volts, 0x00);
        if (rc == 0)
            rc = biasCode(volts, 0x10);
    } else {
        // On channel B the code is worked out for half the voltage. The result is held to 3-94 V,
        // so a request for 0 V is sent as 3 V.
        double v = channel == "B" ? volts / 2 : volts;
        v = std::min(std::max(v, 3.0), 94.0);
        // The code falls as the voltage rises: 3 V gives 250, 50 V gives 133 and 94 V gives 23. A
        // request for 100 V on channel B therefore sends 133.
        const int code = std::min(std::max(int(v * -2.244 / 0.9 + 258), 1), 255);
        rc = cmd->sendCmd(CMD_BIAS, 0x18, uint8_t(code), uint8_t(code), 1.0);
    }
    if (rc != 0)
        return logError(rc, "Cannot set bias (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::sendTammetCommand(uint8_t command, const unsigned char data[3], const unsigned char* out,
                                size_t outLength, unsigned char* ack, unsigned char* in, size_t inLength,
                                unsigned char* completion, double timeoutSeconds)
{
    int rc = 0;
    if (!checkReady(false, &rc))
        return rc;
    // A buffer pointer may be null when its length is zero, but the three data bytes are required.
    if (!data || (!out && outLength) || (!in && inLength))
        return logError(ZV_ERR_INVALID_ARG, "Tammet command: missing data for %zu / %zu bytes", outLength, inLength);
    SyncHold hold(devLock);
    return cmd->sendCmd(command, data, out, outLength, ack, timeoutSeconds, in, inLength, completion);
}

// ---------------------------------------------------------------------------------------
// Test pulses

int UMpx2Dev::sendTestPulses(uint32_t count, double period, double height)
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    // The board is given half the period in ticks, in 16 bits. At sysFreq 50 a period of 1 ms is
    // 25,000, and the longest that fits is about 2.6 ms.
    const double ticks = std::floor(sysFreq * period * 1e6 * 0.5);
    if (count > 0xFFFF || !std::isfinite(ticks) || ticks < 0 || ticks > 0xFFFF)
        return logError(ZV_ERR_INVALID_ARG, "Invalid test pulses (count %u, period %g s)", count, period);
    SyncHold hold(devLock);
    // The pulse height is set as a drop from 1.5 V: a height of 0.5 puts 1.0 V on interface DAC 0.
    if ((rc = setInterfaceDac(0, 1.5 - height)))
        return rc;
    if ((rc = cmd->sendCmd(CMD_TP_COUNT, 0, uint8_t(count >> 8), uint8_t(count), 1.0)))
        return rc;
    const uint32_t t = uint32_t(ticks);
    if ((rc = cmd->sendCmd(CMD_TP_PERIOD, 0, uint8_t(t >> 8), uint8_t(t), 1.0)))
        return rc;
    // Set before the start command, so that a stopAcquisition from another thread sends the
    // test-pulse break and not the measurement break.
    testPulses = true;
    setBusy(true);
    abortFlag = false;
    rc = cmd->sendCmd(CMD_TP_START, 0, 0, 1, 1.0);
    // The wait allows for the whole pulse train plus two seconds. Its result is not returned: the
    // method tells whether the pulses were started, not whether they finished.
    if (rc == 0)
        cmd->waitForFrame(CMD_TP_STATUS, nullptr, count * period + 2.0, &abortFlag, true, true);
    setBusy(false);
    testPulses = false;
    return rc;
}

// ---------------------------------------------------------------------------------------
// Acquisitions

int UMpx2Dev::startAcquisition(uint32_t count, double time)
{
    if (int rc = checkAcqStart(time))
        return rc;
    // The acquisition lock first: a burst still running ends before the device lock is taken.
    SyncHold acq(acqLock);
    if (!waitThreadEnd())
        return logError(-1, "The previous acquisition is still running");
    SyncHold hold(devLock);
    beginRun(count, time);
    // A slot holds one frame: 6 leading and 18 trailing bytes around the stream, or 12 leading
    // ones in a burst. readMatrix finds the pixels by the same numbers, so the two must change
    // together.
    frames.reinit(size_t(chipCount) * kChipStream + (burstRun() ? 30 : 24), false);
    frames.clear();
    const int mode = trgMode;
    return startRun(time, 0, uint8_t(mode | (polarityPositive ? 0x80 : 0)));
}

int UMpx2Dev::startRun(double time, uint8_t settings1, uint8_t settings2)
{
    // The exposure time, the erase and the settings go to the board before the thread starts. The
    // erase result is not checked, so a failed erase does not stop the run.
    if (setTimer(time) != 0)
        return -1;
    eraseMatrix();
    if (int rc = cmd->sendCmd(CMD_MEAS_STG, 0, settings1, settings2, 1.0))
        return logError(rc, "Cannot set measurement settings (%s)", cmd->lastError().c_str());
    return startRunThread();
}

int UMpx2Dev::startSingleAcq(bool withReadout, uint32_t frameCount, bool waitForStart)
{
    // The 16-bit field holds the frame count less one, so 65,536 frames are sent as FF FF; a count
    // of 0 is sent like 1.
    const uint32_t n = frameCount ? frameCount - 1 : 0;
    int rc = cmd->sendFrame(CMD_MEAS_START, withReadout ? 0xC0 : 0x40, uint8_t(n >> 8), uint8_t(n));
    // A send that fails after an abort is not reported. The method can return 0 for an aborted
    // run, so callers have to test abortFlag as well.
    if (rc != 0 && !abortFlag)
        return logError(-2, "Starting acq. failed (%s)", cmd->lastError().c_str());
    if (withReadout && !waitForStart)
        return 0;
    // Trigger modes 1 and 3 leave the start open, so the wait for the 22 22 22 status has no
    // practical limit; in other modes it must come within one second.
    const bool hw = trgMode == 1 || trgMode == 3;
    unsigned char d[3] = {};
    rc = cmd->waitForFrame(CMD_MEAS_STATUS, d, hw ? kForever : 1.0, &abortFlag, true, hw);
    if (!abortFlag && (rc != 0 || !equal3(d, 0x22)))
        return logError(-3, "Acquisition timeout (%s)", cmd->lastError().c_str());
    return 0;
}

int UMpx2Dev::waitForSingleAcqFinish()
{
    // Modes 2 and 3 leave the end of the exposure open. Otherwise the frame has its own duration
    // plus two seconds.
    const bool hw = trgMode == 2 || trgMode == 3;
    const double timeout = hw ? kForever : acqTime + 2.0;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        // The remaining time is worked out again after each status frame, so frames other than 44
        // 44 44 are skipped without extending the limit.
        const double left = timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        unsigned char d[3] = {};
        const int rc = left > 0 ? cmd->waitForFrame(CMD_MEAS_STATUS, d, left, &abortFlag, true, hw || acqTime > 1.0)
                                : -1;
        if (abortFlag)
            return 0;
        if (rc != 0)
            return logError(-4, "Acquisition timeout (%s)", cmd->lastError().c_str());
        if (equal3(d, 0x44))
            return 0;
    }
}

void UMpx2Dev::acqFunc()
{
    if (burstRun())
        burstLoop();
    else
        normalLoop();
    finishRun();
}

void UMpx2Dev::normalLoop()
{
    // From here until the end of the run readMatrix serves kept frames. The erase in startRun has
    // to come before this, since it needs the board.
    running = true;
    FrameCursor at;
    while (at.frame < acqCount && !abortFlag) {
        const uint32_t i = at.frame;
        setBusy(true);
        int rc = 0;
        {
            // Held for one frame at a time, so other callers can reach the board between frames.
            SyncHold hold(devLock);
            section("Perform Acquisition");
            rc = startSingleAcq(false, 1, true);
            // Tells listeners that a triggered frame has begun; a frame being retried does not
            // send the event again.
            if (rc == 0 && (trgMode == 1 || trgMode == 3) && !at.retried)
                dispatcher.setEvent(5, long(i), false);
            if (rc == 0)
                rc = waitForSingleAcqFinish();
            if (rc == 0 && !abortFlag) {
                bool stop = false;
                rc = readAcquiredFrame(&stop);
                if (stop)
                    break;
            }
        }
        if (abortFlag)
            break;
        // frameDone moves the cursor on and decides whether the loop continues. It runs after
        // devLock is released and gets the recovery routine to call when the frame failed.
        if (!frameDone(at, rc != 0, false, -1, [this] { return reinitDeviceAfterError(); }))
            break;
    }
    dispatcher.stopThreadAndWait();
}

int UMpx2Dev::readAcquiredFrame(bool* stop)
{
    // No slot before the abort: *stop ends the loop in normalLoop without counting an error.
    if (!frames.waitForReadyToWrite(&abortFlag, true)) {
        *stop = true;
        return 0;
    }
    unsigned char* target = nullptr;
    size_t capacity = 0;
    takeWriteSlot(&target, &capacity);
    Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
    int rc = target ? cmd->sendFrame(CMD_READ_MATRIX, 0, 0, 0) : logError(-4, "Acquisition failed.");
    // The read fills the whole slot, so the slot size set in startAcquisition is also the number
    // of bytes expected from the board.
    if (rc == 0)
        rc = cmd->receiveData(target, capacity, nullptr, 2.0);
    if (rc == 0)
        frames.setDataWritten(target, capacity);
    return rc;
}

void UMpx2Dev::burstLoop()
{
    // Held for the whole burst, so a startAcquisition made meanwhile waits here for its end before
    // it takes devLock.
    SyncHold acq(acqLock);
    running = true;
    burstRunning = true;
    setBusy(true);
    queued.startThread();
    FrameCursor at;
    while (at.frame < acqCount && !abortFlag) {
        setBusy(true);
        int rc = 0;
        {
            SyncHold hold(devLock);
            section("Perform Burst Acquisition");
            if (!frames.waitForReadyToWrite(&abortFlag, true))
                break;
            Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
            unsigned char* target = nullptr;
            size_t capacity = 0;
            takeWriteSlot(&target, &capacity);
            // One command both exposes and reads out a frame, so no status is awaited and the data
            // must arrive within half a second.
            rc = target ? cmd->sendFrame(CMD_MEAS_START, 0xC0, 0, 0) : logError(-4, "Acquisition failed.");
            if (rc == 0)
                rc = cmd->receiveData(target, capacity, nullptr, 0.5);
            if (rc == 0)
                frames.setDataWritten(target, capacity);
        }
        if (abortFlag)
            break;
        if (!frameDone(at, rc != 0, true, -1, [this] { return reinitDeviceAfterError(); }))
            break;
    }
    // The queued thread ends before burstRunning is cleared, because readMatrix takes the 12-byte
    // offset from that flag and would otherwise decode a leftover burst frame from the wrong
    // place.
    queued.stopThreadAndWait();
    burstRunning = false;
}

int UMpx2Dev::stopAcquisition()
{
    int rc = 0;
    if (!checkReady(true, &rc))
        return rc;
    // Comes before devLock is taken, since the acquisition thread holds that lock through its
    // waits and abortFlag is what makes it leave them.
    signalAbort();
    // sendTestPulses holds devLock until its wait is over, so the break is sent without taking
    // that lock.
    if (testPulses) {
        rc = cmd->sendCmd(CMD_TP_BREAK, 0, 0, 0, 1.0);
        testPulses = false;
    } else {
        SyncHold hold(devLock);
        rc = cmd->sendFrame(CMD_MEAS_BREAK, 0, 0, 0);
        // Frame data still on its way is dropped up to the echo of the break, so the next command
        // does not read it as its answer.
        if (rc == 0)
            cmd->skipAllDataUntilFrame(CMD_MEAS_BREAK, 0, 0, 0, 0.5);
    }
    setBusy(false);
    return rc;
}

// ---------------------------------------------------------------------------------------
// Parameters

int UMpx2Dev::paramChanged(zv::IParam* param, bool read, long user)
{
    // The parameters are registered with the device pointer as their user value, which is how this
    // static callback finds its object.
    auto* self = reinterpret_cast<UMpx2Dev*>(user);
    if (!param || !self || !self->boardReady())
        return 0;
    const std::string name = param->name();
    if (read) {
        if (name == "Temperature") {
            SyncHold hold(self->devLock);
            unsigned char a[3] = {};
            const unsigned char zero[3] = {0, 0, 0};
            // The low byte comes first here, in steps of 1/16 degree: 90 01 is 400, or 25.0.
            if (self->cmd->sendCmd(CMD_TEMPERATURE, zero, a, 1.0) == 0)
                param->setDouble((a[1] << 8 | a[0]) * 0.0625);
        } else if (name == "BiasLiteSense1" || name == "BiasLiteSense2") {
            uint16_t volts = 0, current = 0;
            // Five readings are taken in a row and the last one counts, for the second channel
            // too.
            for (int i = 0; i < 5; ++i)
                self->getADC(2, &volts);
            for (int i = 0; i < 5; ++i)
                self->getADC(11, &current);
            // Reading one sense parameter refreshes the other from the same measurement. The one
            // asked for is skipped here and set last. A raw value of 1000 comes out as about
            // 145.1.
            if (zv::IParam* a = self->params->get("BiasLiteSense1"))
                if (a != param)
                    a->setDouble(volts * 5.0 / 4096 / 0.00841);
            if (zv::IParam* b = self->params->get("BiasLiteSense2"))
                if (b != param)
                    b->setDouble(current * 5.0 / 4096 / 0.00841);
            param->setDouble((name == "BiasLiteSense1" ? volts : current) * 5.0 / 4096 / 0.00841);
        }
        return 0;
    }
    if (name == "BiasLite1" || name == "BiasLite2") {
        // These parameters set one bias output each, whereas setBias writes both; biasCode expects
        // the lock to be held.
        SyncHold hold(self->devLock);
        return self->biasCode(param->getDouble(), name == "BiasLite1" ? 0x00 : 0x10);
    }
    return 0;
}

void UMpx2Dev::createParameters()
{
    // The parameters are created once; a later initDevice finds them present and keeps the values
    // they have.
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY, sv = ZV_PAR_SAVETOSTG;
    const long me = reinterpret_cast<long>(this);
    params->createString("Firmware", "Firmware", firmwareText.c_str(), nullptr, 0, ro);
    params->createBOOL("EraseParallel", "Erase Matrix Parallel", 0, nullptr, 0, sv);
    params->createBOOL("TammetLite", "Is Tammet Lite", 0, nullptr, 0, sv);
    params->createDouble("BiasLite1", "Bias Lite 1", 30.0, &UMpx2Dev::paramChanged, me, sv);
    params->createDouble("BiasLite2", "Bias Lite 2", 30.0, &UMpx2Dev::paramChanged, me, sv);
    params->createDouble("BiasLiteSense1", "Bias Lite Sense 1", 0.0, &UMpx2Dev::paramChanged, me, ro);
    params->createDouble("BiasLiteSense2", "Bias Lite Sense 1", 0.0, &UMpx2Dev::paramChanged, me, ro);
    params->createDouble("Temperature", "Temperature", 0.0, &UMpx2Dev::paramChanged, me, ro);
}

// ---------------------------------------------------------------------------------------
// Parallel readout

UMpx2DevPar::UMpx2DevPar(const char* desc, zv::IZarvo* core, const char* logDir, const char* settings,
                         const char* chan)
    : UMpx2Dev(desc, core, logDir, settings, chan)
{
    // Changes how the base sends DACs and erases: no DAC answer is read back, and the erase gets a
    // scratch array.
    parallel = true;
    mpxInfo.dataFormats[1] = ZV_DATAFORMAT_COMP_STREAM;
    streamStore = new CompTpxStreams(core ? core->dataMgr() : nullptr, 1);
}

UMpx2DevPar::~UMpx2DevPar()
{
    // Both threads use streamStore, so the acquisition thread is stopped and the reporter waited
    // for before it is deleted.
    stopAcqThread();
    for (int waited = 0; reporterAlive && waited < kThreadJoinMs; ++waited)
        sleepMs(1);
    delete streamStore;
}

int UMpx2DevPar::initDevice()
{
    const int rc = UMpx2Dev::initDevice();
    if (rc != 0)
        return rc;
    // readMatrix and eraseMatrix receive into these buffers even outside a run, so they are needed
    // before the first acquisition; at least one chip is assumed so that they are not too small.
    frames.reinit(size_t(std::max<uint32_t>(chipCount, 1)) * kParChipBlock + 24, false);
    if (streamStore->reinit(kStreamStore) != 0)
        logError(1, "Cannot allocate memory for compressed frames (%llu bytes).", (unsigned long long)kStreamStore);
    return 0;
}

zv::IData* UMpx2DevPar::lastData()
{
    // Set when a compressed run begins and cleared by the next startAcquisition, so the store
    // stays the last data after the run has ended.
    if (compressedPresent)
        return streamStore;
    return UMpx2Dev::lastData();
}

int UMpx2DevPar::enableDataCompression(bool on)
{
    // A run under way is not affected: acqFunc looks at the flag once, when its thread starts.
    compression = on;
    return 0;
}

int UMpx2DevPar::readChipInfo()
{
    // The board is not asked: this variant is taken as one Timepix chip, named after the serial
    // text.
    chipIds.clear();
    chipCount = 1;
    timepix = true;
    chipIds.push_back("P00-W" + serialText);
    return 0;
}

int UMpx2DevPar::setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                         int senseType, uint32_t flags)
{
    return UMpx2Dev::setDACs(values, count, out, senseChip, senseDac, senseType, flags);
}

int UMpx2DevPar::decodeKept(uint16_t* values, size_t count, bool convert)
{
    SyncHold hold(frames.sync);
    auto& head = frames.head();
    auto& tail = frames.tail();
    // Six leading and 24 trailing bytes surround the records, so anything shorter is no block;
    // zero, before a first read, is refused here too.
    if (keptBytes < 6 + 24 || keptBytes > head.capacity)
        return logError(1, "Cannot read matrix (no matrix data)");
    // Rounded down to whole records: a block of 50 bytes has 20 between the ends, of which 16 are
    // used.
    const size_t records = (keptBytes - 6 - 24) / 8 * 8;
    const size_t stream = size_t(chipCount) * kChipStream;
    if (tail.capacity < stream)
        return logError(1, "Cannot read matrix (no buffer)");
    // The tail buffer is scratch space for the expanded stream. It is zeroed first, so records
    // that cover less than the matrix leave zeros and not the remains of an earlier frame.
    std::memset(tail.data, 0, stream);
    size_t written = 0;
    if (expandRunLength(head.data + 6, records, tail.data, size_t(chipCount) * kParChipStream, &written) != 0)
        return logError(1, "Cannot read matrix (a run-length record expands beyond the matrix at byte %zu)",
                        written);
    deserializeMpx2(tail.data, stream, values, count, false);
    if (convert)
        convertCountsMpx2(values, size_t(chipCount) * 65536, true);
    // No tick count is decoded from this block, so the time reported is the requested one and not
    // a measured one.
    lastAcqTimeSec = acqTime;
    return 0;
}

int UMpx2DevPar::readMatrix(uint16_t* values, size_t count, bool convert)
{
    if (int rc = checkMatrixArgs(values, count, "Read matrix", 1))
        return rc;
    std::memset(values, 0, count * sizeof(uint16_t));
    // During a run the block kept by the acquisition thread is decoded without taking devLock;
    // outside a run a fresh block is received first.
    if (running)
        return decodeKept(values, count, convert);
    SyncHold hold(devLock);
    section("Read Matrix");
    Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
    if (int rc = receiveMatrixBlock(1))
        return rc;
    return decodeKept(values, count, convert);
}

int UMpx2DevPar::receiveMatrixBlock(int failCode)
{
    // Held through the whole transfer, so decodeKept on another thread cannot read a half-received
    // block.
    SyncHold b(frames.sync);
    auto& head = frames.head();
    const int rc = cmd->sendFrame(CMD_READ_MATRIX, 0, 0, 0);
    const int got = rc == 0 ? cmd->receiveAllDataUntil(head.data, head.capacity, kClosingFrame, 6.0) : rc;
    if (got < 0 || size_t(got) < 6 + 24 || std::memcmp(head.data + got - 6, kClosingFrame, 6) != 0)
        return logError(failCode, "Cannot read matrix (%s)", cmd->lastError().c_str());
    // Set once the length and the closing bytes have been checked; decodeKept derives the number
    // of records from it.
    keptBytes = size_t(got);
    return 0;
}

int UMpx2DevPar::startAcquisition(uint32_t count, double time)
{
    if (int rc = checkAcqStart(time))
        return rc;
    // The board counts the frames of a compressed series itself, in a 16-bit field of count less
    // one, which gives the range 1 to 65,536.
    if (compression && (count == 0 || count > 65536))
        return logError(ZV_ERR_INVALID_ARG, "Invalid frame count of a compressed series (%u, 1-65536)", count);
    SyncHold acq(acqLock);
    if (!waitThreadEnd())
        return logError(-1, "The previous acquisition is still running");
    // The reporter of an earlier compressed run may outlive its acquisition thread for a short
    // while, and it reads the store that is cleared below.
    for (int waited = 0; reporterAlive && waited < kThreadJoinMs; ++waited)
        sleepMs(1);
    SyncHold hold(devLock);
    beginRun(count, time);
    compressedPresent = false;
    frames.reinit(size_t(chipCount) * kParChipBlock + 24, false);
    frames.clear();
    streamStore->clear();
    const int mode = trgMode;
    // The trigger mode and the polarity bit go in separate bytes here, whereas the serial variant
    // puts both into the second.
    return startRun(time, uint8_t(mode), polarityPositive ? 0x80 : 0);
}

int UMpx2DevPar::stopAcquisition()
{
    return UMpx2Dev::stopAcquisition();
}

void UMpx2DevPar::acqFunc()
{
    if (compression)
        compressedLoop();
    else
        normalLoop();
    finishRun();
}

// Called by normalLoop with devLock held. The block replaces the one kept before, so no slot is
// waited for and the stop flag stays untouched.
int UMpx2DevPar::readAcquiredFrame(bool*)
{
    Mpx2Dev::InterDevHold sync(interDevSync, gInterDevSync);
    return receiveMatrixBlock(-4);
}

void UMpx2DevPar::reporterEntry(void* device)
{
    static_cast<UMpx2DevPar*>(device)->reporter();
}

void UMpx2DevPar::reporter()
{
    uint32_t reported = 0;
    while (reported < acqCount && !abortFlag) {
        // The timeout of about a second makes the loop look at abortFlag and readingDone even when
        // no frame comes.
        streamStore->waitForNewFrame(1.001);
        const uint32_t found = streamStore->count();
        while (reported < found && reported < acqCount && !abortFlag)
            dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(reported++), false);
        // The count is read again after readingDone is seen, so frames stored just before the flag
        // was set are still reported.
        if (readingDone && reported >= streamStore->count())
            break;
    }
    // The reporter's last step, since other threads take it as permission to clear or delete the
    // store.
    reporterAlive = false;
}

void UMpx2DevPar::compressedLoop()
{
    compressedPresent = true;
    readingDone = false;
    int rc = 0;
    {
        SyncHold hold(devLock);
        section("Compressed Acquisition");
        // The whole series is started with one command and nothing is awaited, because the frame
        // data follows directly.
        rc = startSingleAcq(true, acqCount, false);
    }
    if (rc != 0 || abortFlag) {
        if (rc != 0)
            failRun(-1);
        return;
    }
    running = true;
    setBusy(true);
    // Set before the thread starts, so that a wait on it cannot take a reporter that has not yet
    // run for one that has finished.
    reporterAlive = true;
    if (ThreadWrapper::start(&UMpx2DevPar::reporterEntry, this) != 0) {
        reporterAlive = false;
        logError(-1, "Cannot start the reporting thread");
        abortFlag = true;
        failRun(-1);
        return;
    }
    // Ends the run as failed. Both flags are set before the wait because the reporter leaves on
    // either of them, and failRun comes after it so that the failure follows the last reported
    // frame.
    const auto giveUp = [&](const char* text) {
        logError(1, "%s", text);
        abortFlag = true;
        readingDone = true;
        for (int waited = 0; reporterAlive && waited < kThreadJoinMs; ++waited)
            sleepMs(1);
        failRun(-1);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool failedRun = false;
    while (streamStore->count() < acqCount && !abortFlag) {
        uint64_t free = 0;
        unsigned char* at = streamStore->dataToWrite(&free);
        if (!at || free == 0) {
            giveUp("Cannot read more frames, memory full.");
            failedRun = true;
            break;
        }
        int got = 0;
        {
            SyncHold hold(devLock);
            // At most 1 MiB is read at a time and the lock is released in between, so other
            // callers can reach the board during a long series.
            got = cmd->receiveAll(at, size_t(std::min<uint64_t>(free, 1u << 20)));
        }
        if (got < 0) {
            giveUp("Reading matrix failed.");
            failedRun = true;
            break;
        }
        if (got == 0) {
            // The limit starts again with each block received, so it bounds the silence between
            // blocks and not the length of the series.
            if (std::chrono::steady_clock::now() > deadline) {
                giveUp("Reading matrix failed, timeout.");
                failedRun = true;
                break;
            }
            continue;
        }
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        streamStore->processNewData(uint64_t(got));
    }
    // Lets the reporter finish once it has handed over what the store holds; on the failed paths
    // giveUp has already done this.
    readingDone = true;
    if (failedRun)
        return;
    for (int waited = 0; reporterAlive && waited < kThreadJoinMs; ++waited)
        sleepMs(1);
    // Frames read but not handed over: the run cannot end as a success.
    if (reporterAlive)
        giveUp("Not every frame read was reported.");
}

} // namespace HwTammet
