/*
 * Turns operations on the chip into register writes, wire settings and pipe transfers on an FPDev
 * board. Small commands are packed by frame and go through sendTpx2Command or
 * sendTpx2CommandAndReceive, while whole pixel memories are read with receiveTpx2Data or
 * readCounters. A command selects the data peripheral, sets the output enable, lowers enin, moves
 * the bytes and raises enin again, and that order matters. The methods share mPins, the last pin
 * state built here, and mOutputDirty, which makes the next read empty the output FIFO first.
 * Failures travel up as negative codes, mostly through log, which also keeps the message.
 */
#include "tpx2cmdmgr.h"

#include "fpdev.h"
#include "strutils.h"
#include "tpx2stream.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace HwVessa {

namespace {

// Indexed by peripheral number and used for log text; the position in the array is the number sent
// to the board.
const char* const LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "TPX2", "ACQ", "", "???"};

// Each register table has this length, and slots without an initialiser are null. registerName
// relies on both: it checks the index against this bound and turns a null slot into an empty
// string.
constexpr int kRegisterNames = 20;
const char* const LPERF_PIPEIN[kRegisterNames] = {"DATASIZE"};
const char* const LPERF_PIPEOUT[kRegisterNames] = {"DATASIZE", "INFIFO"};
const char* const LPERF_SPI[kRegisterNames] = {"STG", "SEND"};
const char* const LPERF_TPX2[kRegisterNames] = {nullptr, "PINS", "ENOUT", "MCLK", "READDATA"};
const char* const* const LPERIFS_ADDR[5] = {nullptr, LPERF_PIPEIN, LPERF_PIPEOUT, LPERF_SPI, LPERF_TPX2};

// One DAC: the command byte that sets it, the number of value bytes sent after that command (1 or
// 2) and the value used by setDefaultDacs.
struct DacEntry {
    const char* name;
    uint8_t code;
    int bytes;
    uint16_t defaultValue;
};
// The position in this table is the DAC index taken by setDac, dacName and defaultDac, so moving a
// row changes what callers set.
const DacEntry DAC_NAMES[Tpx2CmdMgr::kDacCount] = {
    {"VBIAS_PREAMP_ON", 0x90, 1, 110}, {"VBIAS_PREAMP_OFF", 0x91, 1, 5}, {"VBIAS_LS_ON", 0x92, 1, 128},
    {"VBIAS_LS_OFF", 0x93, 1, 11},     {"VCASC_PREAMP", 0x94, 1, 115},   {"VFBK", 0x95, 1, 205},
    {"TH", 0xFF, 2, 2000},             {"VTHCOARSE", 0x96, 1, 7},        {"VTHFINE", 0x97, 2, 950},
    {"VBIAS_IKRUM", 0x98, 1, 5},       {"VBIAS_DISCPMOS", 0x99, 1, 145}, {"VBIAS_DISCNMOS", 0x9A, 1, 105},
    {"VCASC_DISC", 0x9B, 1, 150},      {"VBIAS_THS", 0x9C, 1, 60},       {"VGND", 0x9D, 1, 185},
    {"VTPCOARSE", 0x9E, 1, 14},        {"VTPFINE", 0x9F, 2, 800},        {"VBIAS_SLVS", 0x88, 1, 254},
    {"VCM_SLVS", 0x89, 1, 254},        {"VBIAS_RES", 0x8A, 1, 7},
};

// Maps a DAC-out channel to the code sent with command 0x82. Channels 6, 7 and 8 share code 8, so
// a code cannot be turned back into a channel.
const uint8_t DACOUT_CODES[Tpx2CmdMgr::kDacOutCount] = {
    0, 21, 23, 24, 6, 7, 8, 8, 8, 1, 22, 2, 9, 3, 10, 4, 5, 12, 13, 20, 19, 18, 17, 16, 15, 14,
};

// These three tables are indexed by counter number, 0 to 3, which the log shows as A to D.
constexpr uint8_t kReadCounter[4] = {0xE0, 0xE1, 0xE2, 0xE3};
constexpr uint8_t kWriteCounter[4] = {0xF6, 0xF7, 0xF8, 0xF9};
constexpr uint8_t kResetCounter[4] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr size_t kTrimConfBlock = 32780;
// The longest piece of a frame that sendTpx2CommandDataAndReceive sends before it reads the answer
// to that piece.
constexpr size_t kMaxChunk = 65536;

// The peripheral fills the top byte and the register the lower 24 bits: peripheral 2 with register
// 1 gives 0x02000001. A register number above 0xFFFFFF would change the peripheral.
constexpr uint32_t address(uint8_t peripheral, uint32_t reg) { return uint32_t(peripheral) << 24 | reg; }

void sleepMs(double ms)
{
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

uint64_t shutterTicks(double seconds)
{
    double ticks = seconds * Tpx2CmdMgr::kTickHz;
    // Written as a negated comparison so that NaN, like zero and negative times, gives 0 ticks;
    // NaN would pass a test for ticks <= 0.
    if (!(ticks > 0))
        return 0;
    // The board counts 40 bits (about 10907 s): longer times saturate rather than wrap.
    if (ticks >= double(Tpx2CmdMgr::kMaxShutterTicks))
        return Tpx2CmdMgr::kMaxShutterTicks;
    // The fraction of a tick is cut off. The conversion is defined because the range checks above
    // have already removed values that do not fit.
    return uint64_t(ticks);
}

} // namespace

// Packs the pins as bit 0 pwr, bit 1 rst, bit 2 enin and bit 3 shtr, using just the lowest bit of
// each field. With pwr, rst and enin at 1 and shtr at 0 the word is 7.
uint32_t Tpx2Pins::word() const
{
    return uint32_t(pwr & 1) | uint32_t(rst & 1) << 1 | uint32_t(enin & 1) << 2 | uint32_t(shtr & 1) << 3;
}

// Builds the two bytes in the order they are sent. Each field is masked to its width, so an
// oversized value cannot spill into its neighbour. For example, opm 2 with polar 1 gives 0x24 in
// the first byte, and digPix with shutTime gives 0x14 in the second. Bit 7 of the second byte
// stays 0.
void Tpx2OMR::encode(uint8_t out[2]) const
{
    out[0] = uint8_t((opm & 15) << 4 | (pixClkGate & 1) << 3 | (polar & 1) << 2 | (aMask & 1) << 1 | (aGain & 1));
    out[1] = uint8_t((pixProbe & 1) << 6 | (matrixOcc & 1) << 5 | (digPix & 1) << 4 | (sShut & 1) << 3 |
                     (shutTime & 1) << 2 | (colParClkGate & 1) << 1 | (toaOvrflw & 1));
}

// The inverse of encode, and the two must change together. Bit 7 of the second byte has no field,
// so it is lost when a register is decoded and encoded again.
void Tpx2OMR::decode(const uint8_t in[2])
{
    opm = in[0] >> 4;
    pixClkGate = in[0] >> 3 & 1;
    polar = in[0] >> 2 & 1;
    aMask = in[0] >> 1 & 1;
    aGain = in[0] & 1;
    pixProbe = in[1] >> 6 & 1;
    matrixOcc = in[1] >> 5 & 1;
    digPix = in[1] >> 4 & 1;
    sShut = in[1] >> 3 & 1;
    shutTime = in[1] >> 2 & 1;
    colParClkGate = in[1] >> 1 & 1;
    toaOvrflw = in[1] & 1;
}

const char* Tpx2CmdMgr::peripheralName(unsigned peripheral)
{
    return peripheral < 8 ? LPERIFS[peripheral] : "???";
}

const char* Tpx2CmdMgr::registerName(unsigned peripheral, unsigned reg)
{
    if (peripheral < 1 || peripheral > 4 || reg >= unsigned(kRegisterNames))
        return "???";
    const char* name = LPERIFS_ADDR[peripheral][reg];
    return name ? name : "";
}

const char* Tpx2CmdMgr::dacName(int index)
{
    return index >= 0 && index < kDacCount ? DAC_NAMES[index].name : "???";
}

uint16_t Tpx2CmdMgr::defaultDac(int index)
{
    return index >= 0 && index < kDacCount ? DAC_NAMES[index].defaultValue : 0;
}

uint8_t Tpx2CmdMgr::dacOutCode(int channel)
{
    return channel >= 0 && channel < kDacOutCount ? DACOUT_CODES[channel] : 0;
}

// The log may be null, since every use of it is checked first; the board is used without such a
// check and must be present.
Tpx2CmdMgr::Tpx2CmdMgr(FPDev* board, FileLog* log)
    : mBoard(board)
    , mLog(log)
{
}

Tpx2CmdMgr::~Tpx2CmdMgr() = default;

// Returns the code it was given, so that a failing method can log and leave in one statement, as
// in "return log(-1, ...)".
int Tpx2CmdMgr::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatV(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    // Messages with a level above 0 become the last message even when there is no log.
    if (level > 0)
        mLastMessage = text;
    return code;
}

void Tpx2CmdMgr::logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written)
{
    if (!mLog)
        return;
    mLog->log(0, LL_DBG, "%s [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)", written ? "RGIN " : "RGOUT", peripheral,
              reg, value, peripheralName(peripheral), registerName(peripheral, reg), value);
}

// A negative board code is logged and reduced to -1, while other codes pass through unchanged.
// That matters to setPixCfg, which goes on to its second step only on exactly 0. The lock has to
// allow nesting: setPower holds it while it calls setPins, which takes it again and calls this
// method.
int Tpx2CmdMgr::writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool logIt)
{
    SyncHold hold(mLock);
    if (logIt)
        logRegister(peripheral, reg, value, true);
    int rc = mBoard->writeRegister(address(peripheral, reg), value);
    if (rc < 0)
        return log(-1, LL_ERR, "Cannot write register (rc = %d)", rc);
    return rc;
}

// The register value and the error share one return value, so callers must test for a negative
// result before they use any bits.
long Tpx2CmdMgr::readRegister(uint8_t peripheral, uint32_t reg, bool logIt)
{
    SyncHold hold(mLock);
    int64_t rc = mBoard->readRegister(address(peripheral, reg));
    if (rc < 0)
        return log(-1, LL_ERR, "Could not receive register (rc = %d)", int(rc));
    if (logIt)
        logRegister(peripheral, reg, uint32_t(rc), false);
    return long(rc);
}

int Tpx2CmdMgr::switchDataPerif(uint8_t peripheral, bool outputEnable)
{
    SyncHold hold(mLock);
    if (mLog)
        mLog->log(0, LL_DBG, "PERF  [%02X|%s]  (%s|%s)", peripheral, outputEnable ? "OUT_EN" : "OUT_DIS",
                  peripheralName(peripheral), outputEnable ? "OUT_EN" : "OUT_DIS");
    // Wire 0 carries the peripheral in its low byte and the output enable in bit 8, so peripheral
    // 4 with output enabled is 0x104. Both are set in one write.
    int rc = mBoard->setWireIn(0, unsigned(outputEnable) << 8 | peripheral, true);
    if (rc < 0)
        return log(-1, LL_ERR, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

// Announces the length in bytes in register 0 of the input pipe, then moves the data through the
// pipe. Returns the full length on success; a short transfer counts as a failure, so no caller has
// to handle a partial one.
int Tpx2CmdMgr::sendData(const uint8_t* buffer, size_t length, bool logIt)
{
    SyncHold hold(mLock);
    int rc = mBoard->writeRegister(address(PERIF_PIPEIN, 0), uint32_t(length));
    if (rc < 0)
        return log(-1, LL_ERR, "Cannot write register (rc = %d)", rc);
    rc = mBoard->writePipe(kPipeIn, buffer, length, kBlockSize);
    if (logIt && mLog && rc >= 1) {
        // Transfers above 31 bytes are logged as a dump under a heading, shorter ones on a single
        // line.
        if (length > 31)
            mLog->logBuffer(0, LL_DBG, buffer, length, "Send data:", true, 0, false);
        else
            mLog->logBuffer(0, LL_DBG, buffer, length, "IN ", false, 0, true);
    }
    if (rc < 0)
        return log(rc, LL_ERR, "Cannot send data (rc = %d)", rc);
    if (size_t(rc) < length)
        return log(-1, LL_ERR, "Cannot send data (rc = %d)", rc);
    return int(length);
}

// Reads from the output pipe and treats fewer bytes than requested as a failure. The board must
// have been told the amount beforehand, normally through setOutputDataSize.
long Tpx2CmdMgr::receiveData(uint8_t* buffer, size_t length, bool logIt)
{
    SyncHold hold(mLock);
    int64_t rc = mBoard->readPipe(kPipeOut, buffer, length, kBlockSize);
    if (logIt && mLog && rc >= 1) {
        // The reported count is capped at the requested length, so that the log does not read past
        // what the caller asked for.
        size_t shown = size_t(std::min<int64_t>(rc, int64_t(length)));
        if (length > 31)
            mLog->logBuffer(0, LL_DBG, buffer, shown, "Received data:", false, 0, false);
        else
            mLog->logBuffer(0, LL_DBG, buffer, shown, "OUT", false, 0, true);
    }
    // After a failed or short read, late bytes may still sit in the FIFO and would be taken for
    // the start of the next answer. The flag makes the next setOutputDataSize remove them.
    if (rc < 0 || uint64_t(rc) < length)
        mOutputDirty = true;
    if (rc < 0)
        return log(int(rc), LL_ERR, "Cannot receive data (rc = %lld)", (long long)rc);
    if (uint64_t(rc) < length)
        return log(-1, LL_ERR, "Cannot receive data (rc = %lld)", (long long)rc);
    return long(length);
}

// The board counts output in 32-bit words, so the byte count is divided by 4 and rounded down.
// Draining must come first, because drainOutput writes its own sizes to this same register.
int Tpx2CmdMgr::setOutputDataSize(size_t bytes)
{
    if (mOutputDirty)
        if (const int rc = drainOutput())
            return rc;
    return writeRegister(PERIF_PIPEOUT, 0, uint32_t(bytes >> 2), false);
}

// Repeatedly asks how much the FIFO holds, requests that amount and throws it away, until the
// count is 0. Returns 0 when done or a negative code, which setOutputDataSize passes on instead of
// starting a new read.
int Tpx2CmdMgr::drainOutput()
{
    SyncHold hold(mLock);
    // Cleared up front and set again on each failing exit below, so that an unfinished drain is
    // tried again before the next read.
    mOutputDirty = false;
    // Bounded: a FIFO that keeps reporting data cannot hold the read for ever.
    constexpr int kMaxDrainReads = 64;
    // Limits one scratch buffer to about 16 MiB, however large a count the register reports.
    constexpr size_t kMaxDrainChunk = size_t(16) << 20;
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
        const long bytes = inOutputFifo();
        if (bytes <= 0)
            return 0;
        const size_t length = std::min<size_t>(size_t(bytes), kMaxDrainChunk);
        // Rounded up to whole pipe blocks, since readPipe works in units of kBlockSize. With a
        // block of 16 bytes, 20 waiting bytes would need a buffer of 32.
        std::vector<uint8_t> scratch((length + kBlockSize - 1) / kBlockSize * kBlockSize);
        int rc = writeRegister(PERIF_PIPEOUT, 0, uint32_t(scratch.size() >> 2), false);
        // If the size could not be written, the pipe is not read at all and the write error takes
        // the place of the byte count, so one check covers both.
        const int64_t got = rc < 0 ? rc : mBoard->readPipe(kPipeOut, scratch.data(), scratch.size(), kBlockSize);
        if (got < 0 || uint64_t(got) != scratch.size()) {
            mOutputDirty = true;
            return log(got < 0 ? int(got) : -1, LL_ERR, "Cannot empty the output FIFO (rc = %lld of %zu bytes)",
                       (long long)got, scratch.size());
        }
        if (mLog)
            mLog->log(0, LL_DBG, "%zu bytes left from an earlier read dropped", scratch.size());
    }
    mOutputDirty = true;
    return log(-1, LL_ERR, "Output FIFO does not empty (%d reads)", kMaxDrainReads);
}

// The register counts 32-bit words: a value of 3 means 12 bytes. A failed read is reported as 0,
// the same as an empty FIFO.
long Tpx2CmdMgr::inOutputFifo()
{
    long v = readRegister(PERIF_PIPEOUT, 1, true);
    return v < 0 ? 0 : v * 4;
}

// Reads back register 0, the one setOutputDataSize writes, and converts words to bytes.
long Tpx2CmdMgr::outputDataSent()
{
    long v = readRegister(PERIF_PIPEOUT, 0, false);
    return v < 0 ? 0 : v * 4;
}

long Tpx2CmdMgr::readWireOut()
{
    SyncHold hold(mLock);
    return long(mBoard->getWireOut(0x21, true));
}

std::string Tpx2CmdMgr::getFirmwareVersion()
{
    SyncHold hold(mLock);
    int64_t v = mBoard->getWireOut(0x20, true);
    // On a zero or negative reading the text from the last good call is kept and returned.
    if (v > 0) {
        uint32_t w = uint32_t(v);
        // The digits are printed as hexadecimal, so a word that stores one decimal digit in every
        // four bits reads as normal decimal: a top byte of 0x21 prints as version 2.1.
        mFirmware = str::format("Firmware v %01X.%01X (%02X.%02X.20%02X)", w >> 28, (w >> 24) & 15, (w >> 16) & 255,
                                (w >> 8) & 255, w & 255);
    }
    log(0, LL_DBG, "FIRM  [%s]", mFirmware.c_str());
    return mFirmware;
}

int Tpx2CmdMgr::setDaskorVersion(uint32_t version)
{
    SyncHold hold(mLock);
    return mBoard->setWireIn(1, version, true);
}

void Tpx2CmdMgr::logPins(const Tpx2Pins& pins, uint32_t word)
{
    if (mLog)
        mLog->log(0, LL_DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, SHTR=%d]", word, pins.pwr, pins.rst, pins.enin,
                  pins.shtr);
}

// Writes the whole pin word at once, which is why callers change one field of mPins and send all
// of it. The argument is not stored: pins passed in from elsewhere last until the next method that
// sends mPins.
int Tpx2CmdMgr::setPins(const Tpx2Pins& pins)
{
    SyncHold hold(mLock);
    uint32_t word = pins.word();
    logPins(pins, word);
    return writeRegister(PERIF_TPX2, REG_PINS, word, false);
}

int Tpx2CmdMgr::setPower(bool on)
{
    SyncHold hold(mLock);
    mPins.pwr = on;
    return setPins(mPins);
}

int Tpx2CmdMgr::setEnableIn(uint8_t value)
{
    SyncHold hold(mLock);
    mPins.enin = value;
    return setPins(mPins);
}

// Switches the chip output off, takes rst from 1 to 0, sends 1024 zero bytes while it is low,
// waits and raises it again. The other pins keep their values from mPins throughout.
int Tpx2CmdMgr::resetTpx2()
{
    SyncHold hold(mLock);
    int rc = enableOutput(false);
    if (rc < 0)
        return rc;
    // Writing 1 first makes the following 0 a real falling edge, whatever level the pin had
    // before.
    mPins.rst = 1;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    mPins.rst = 0;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    if ((rc = switchDataPerif(PERIF_TPX2, false)) < 0)
        return rc;
    std::vector<uint8_t> zeros(1024, 0);
    if ((rc = sendData(zeros.data(), zeros.size(), true)) < 0)
        return rc;
    // The pause comes before rst is raised, so the chip spends at least these 10 ms with rst low.
    sleepMs(10);
    mPins.rst = 1;
    return setPins(mPins);
}

// The enable flag is bit 8 and the divider the low byte: enabled with divider 3 gives 0x103. A
// divider above 255 loses its upper bits.
int Tpx2CmdMgr::setMeasClock(bool enable, int divider)
{
    return writeRegister(PERIF_TPX2, REG_MCLK, uint32_t(enable) << 8 | uint32_t(divider & 255), true);
}

// Speed takes bits 8 to 11 and the clockout flag bit 0, so speed 2 with clockout on gives 0x201.
int Tpx2CmdMgr::setDataClockout(bool clockout, int speed)
{
    return writeRegister(PERIF_TPX2, REG_CLOCKOUT, (uint32_t(speed & 15) << 8) + uint32_t(clockout), true);
}

int Tpx2CmdMgr::enableOutput(bool enable)
{
    return writeRegister(PERIF_TPX2, REG_ENOUT, enable ? 1 : 0, true);
}

// Reading the pins register is treated as reading status: bit 1 here, bit 3 in readAcqRunning and
// bit 0 in readMatrixCC. A failed read returns a negative number, which would count as true in a
// plain condition, so compare with 1 or test the sign.
int Tpx2CmdMgr::readReadReady()
{
    long v = readRegister(PERIF_TPX2, REG_PINS, false);
    return v < 0 ? int(v) : int(v >> 1 & 1);
}

int Tpx2CmdMgr::readAcqRunning()
{
    long v = readRegister(PERIF_TPX2, REG_PINS, false);
    return v < 0 ? int(v) : int(v >> 3 & 1);
}

int Tpx2CmdMgr::readMatrixCC()
{
    long v = readRegister(PERIF_TPX2, REG_PINS, false);
    return v < 0 ? int(v) : int(v & 1);
}

// Lays out a command as the code twice, one zero byte, the payload from byte 3 and zeros up to
// frameSize. Code 0x80 with payload 24 14 starts as 80 80 00 24 14. The source must have length
// readable bytes; this also holds for mZero, from which burnEFuse takes 256.
std::vector<uint8_t> Tpx2CmdMgr::frame(uint8_t code, const uint8_t* data, size_t length) const
{
    std::vector<uint8_t> f(frameSize(length), 0);
    f[0] = code;
    f[1] = code;
    if (length > 0)
        std::memcpy(f.data() + 3, data, length);
    return f;
}

// Sends a command whose answer is not wanted, so the output stays disabled and no output size is
// set. The frame has to go out between enin 0 and enin 1. The result is that of the last pin
// write.
int Tpx2CmdMgr::sendTpx2Command(uint8_t code, const uint8_t* data, size_t length)
{
    std::vector<uint8_t> f = frame(code, data, length);
    int rc = switchDataPerif(PERIF_TPX2, false);
    if (rc < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 0, false)) < 0)
        return rc;
    mPins.enin = 0;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    if ((rc = sendData(f.data(), f.size(), true)) < 0)
        return rc;
    mPins.enin = 1;
    return setPins(mPins);
}

// Sends a command and reads an answer with as many bytes as the payload. Commands that only read
// therefore pass zeros of the length they expect back. A null answer still reads the data, which
// takes it out of the FIFO, and then drops it.
int Tpx2CmdMgr::sendTpx2CommandAndReceive(uint8_t code, const uint8_t* data, uint8_t* answer, size_t length)
{
    std::vector<uint8_t> f = frame(code, data, length);
    int rc = switchDataPerif(PERIF_TPX2, true);
    if (rc < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 1, true)) < 0)
        return rc;
    mPins.enin = 0;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    // This must come before the frame is sent: it may drain the FIFO, which afterwards would throw
    // away the answer itself. One byte less than the frame is announced, so a 32-byte frame writes
    // 31 >> 2, or 7 words.
    if ((rc = setOutputDataSize(f.size() - 1)) < 0)
        return rc;
    if ((rc = sendData(f.data(), f.size(), true)) < 0)
        return rc;
    mPins.enin = 1;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    std::vector<uint8_t> block(f.size(), 0);
    long got = receiveData(block.data(), block.size(), true);
    if (got < 0)
        return int(got);
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 0, true)) < 0)
        return rc;
    // The answer starts at byte 8 of the block that was read, whereas the payload starts at byte 3
    // of the frame that was sent.
    if (answer)
        std::memcpy(answer, block.data() + 8, length);
    return 0;
}

// Reads a large block, such as a counter or a pixel memory. The command does not travel in a frame
// here: writing its code and the bit count to the READDATA register starts the transfer. The
// buffer gets the raw block, and callers skip its first 9 bytes.
int Tpx2CmdMgr::receiveTpx2Data(uint8_t code, uint8_t* buffer, size_t bytes)
{
    int rc = switchDataPerif(PERIF_TPX2, true);
    if (rc < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 1, false)) < 0)
        return rc;
    mPins.enin = 0;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    if ((rc = setOutputDataSize(bytes)) < 0)
        return rc;
    sendData(mZero, 1, true);
    // The code goes into the top byte and the number of bits less 2 into the rest: code 0xD9 with
    // 32780 bytes gives 0xD904005E. More than 2 MiB would overflow the 24 bits and alter the code.
    if ((rc = writeRegister(PERIF_TPX2, REG_READDATA, uint32_t(code) << 24 | uint32_t(bytes * 8 - 2), true)) < 0)
        return rc;
    long got = receiveData(buffer, bytes, true);
    if (got < 0)
        return int(got);
    mPins.enin = 1;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 0, false)) < 0)
        return rc;
    sendData(mZero, 1, true);
    return 0;
}

// Sends a frame of any length and stores everything that comes back, byte for byte, in output.
// That buffer must therefore hold the whole frame, not just the payload, and the caller has to
// find the answer in it.
int Tpx2CmdMgr::sendTpx2CommandDataAndReceive(uint8_t code, const uint8_t* data, size_t length, uint8_t* output,
                                              size_t outputSize)
{
    std::vector<uint8_t> f = frame(code, data, length);
    if (f.size() > outputSize)
        return log(-1, LL_ERR, "Sizeout buffer small (%lu < %lu)", (unsigned long)outputSize, (unsigned long)f.size());
    int rc = switchDataPerif(PERIF_TPX2, true);
    if (rc < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 1, false)) < 0)
        return rc;
    mPins.enin = 0;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    // Sending and reading alternate, so at most 65536 bytes are outstanding at a time; a frame of
    // 70000 bytes goes as 65536 and 4464. enin stays 0 over all the pieces, which keeps them one
    // command.
    for (size_t offset = 0; offset < f.size(); offset += kMaxChunk) {
        size_t chunk = std::min(kMaxChunk, f.size() - offset);
        if ((rc = setOutputDataSize(chunk - 1)) < 0)
            return rc;
        if ((rc = sendData(f.data() + offset, chunk, true)) < 0)
            return rc;
        long got = receiveData(output + offset, chunk, true);
        if (got < 0)
            return int(got);
    }
    mPins.enin = 1;
    if ((rc = setPins(mPins)) < 0)
        return rc;
    return writeRegister(PERIF_TPX2, REG_ENOUT, 0, false);
}

void Tpx2CmdMgr::logWireIn(unsigned wire, unsigned value)
{
    if (mLog)
        mLog->log(0, LL_DBG, "WRIN  [%04X => %04X] ", wire, value);
}

void Tpx2CmdMgr::logFunction(const std::string& title)
{
    if (!mLog)
        return;
    mLog->logNoTime(LL_DBG, "\n");
    mLog->logNoTime(LL_DBG, title);
    mLog->logNoTime(LL_DBG, "\n" + std::string(117, '-') + "\n");
}

// ---------------------------------------------------------------------------------------
// OMR

int Tpx2CmdMgr::getOMR(Tpx2OMR& out)
{
    logFunction("Get OMR");
    uint8_t answer[2] = {};
    int rc = sendTpx2CommandAndReceive(0xA0, mZero, answer, 2);
    if (rc < 0)
        return rc;
    out.decode(answer);
    return 0;
}

// Sends the given register without storing it in mOMR, so a later sendOMR sends the stored one
// again. The answer is read but dropped.
int Tpx2CmdMgr::setOMR(const Tpx2OMR& omr)
{
    logFunction("Set OMR");
    logOMR(omr);
    uint8_t bytes[2];
    omr.encode(bytes);
    return sendTpx2CommandAndReceive(0x80, bytes, nullptr, 2);
}

int Tpx2CmdMgr::sendOMR()
{
    return setOMR(mOMR);
}

// Exercises the link by reading the register twice and sending back what was decoded. Nothing is
// returned, so the outcome shows in the log and the last message.
void Tpx2CmdMgr::testChip()
{
    Tpx2OMR omr;
    getOMR(omr);
    getOMR(omr);
    setOMR(omr);
}

void Tpx2CmdMgr::logOMR(const Tpx2OMR& o)
{
    if (mLog)
        mLog->log(0, LL_DBG,
                  "OMR   [opm=%d, pixClkGate=%d, polar=%d, aMask=%d, aGain=%d, pixProbe=%d, matrixOcc=%d, digPix=%d, "
                  "sShut=%d, shutTime=%d, colParClkGate=%d, toaOvrflw=%d]",
                  o.opm, o.pixClkGate, o.polar, o.aMask, o.aGain, o.pixProbe, o.matrixOcc, o.digPix, o.sShut,
                  o.shutTime, o.colParClkGate, o.toaOvrflw);
}

// ---------------------------------------------------------------------------------------
// Counters and pixel memories

int Tpx2CmdMgr::resetCounter(int counter)
{
    if (counter < 0 || counter > 3)
        return log(-1005, LL_ERR, "Invalid counter %d (0-3)", counter);
    logFunction(str::format("ResetCounter %c", 'A' + counter));
    uint8_t answer[30];
    return sendTpx2CommandAndReceive(kResetCounter[counter], mZero, answer, 30);
}

// Tries all four counters even if one fails. A success adds 0 and a failure a negative code, so
// the sum is 0 only if all worked; a negative sum need not be a code of its own.
int Tpx2CmdMgr::resetCounters()
{
    int sum = 0;
    for (int c = 0; c < 4; ++c)
        sum += resetCounter(c);
    return sum;
}

// Reads one counter of the whole matrix into the first kPixels values of out, which stays
// untouched if the transfer fails. With derandomize set the stream is turned into counts,
// otherwise the values are unpacked without that step.
int Tpx2CmdMgr::readCounter(int counter, uint16_t* out, size_t count, bool derandomize)
{
    if (counter < 0 || counter > 3)
        return log(-1005, LL_ERR, "Invalid counter %d (0-3)", counter);
    if (!out || count < kPixels)
        return log(-1005, LL_ERR, "Counter read needs %zu values, got %zu", kPixels, out ? count : size_t(0));
    logFunction(str::format("Read Counter %c", 'A' + counter));
    size_t width = counterWidth(counter);
    std::vector<uint8_t> block(counterBlock(counter), 0);
    int rc = receiveTpx2Data(kReadCounter[counter], block.data(), block.size());
    if (rc < 0)
        return rc;
    // The pixel stream begins after 9 leading bytes of the block; its length depends on the
    // counter's width in bits.
    if (derandomize)
        deserializeTpx2ToCounts(block.data() + 9, tpx2StreamBytes(width), out, kPixels, width);
    else
        deserializeTpx2(block.data() + 9, tpx2StreamBytes(width), out, kPixels, width, true);
    return 0;
}

// Reads several counters in one transfer, with bit 0 of the mask for a up to bit 3 for d. Buffers
// are checked before the board is touched, and unselected ones may be null. With start false the
// set-up is skipped and the data of a readout that was already started is fetched.
int Tpx2CmdMgr::readCounters(uint8_t mask, uint16_t* a, uint16_t* b, uint16_t* c, uint16_t* d, size_t count,
                             bool derandomize, bool start)
{
    logFunction("Read Counters");
    uint16_t* const outs[4] = {a, b, c, d};
    mask &= 15;
    for (int i = 0; i < 4; ++i) {
        if ((mask >> i & 1) && (!outs[i] || count < kPixels))
            return log(-1005, LL_ERR, "Counter %c needs %zu values, got %zu", 'A' + i, kPixels,
                       outs[i] ? count : size_t(0));
    }
    const size_t total = counterBlocksSize(mask);
    if (total == 0)
        return 0;
    std::vector<uint8_t> buffer(total, 0);
    int rc;
    if (start) {
        if ((rc = switchDataPerif(PERIF_TPX2, true)) < 0)
            return rc;
        if ((rc = writeRegister(PERIF_TPX2, REG_ENOUT, 1, true)) < 0)
            return rc;
        // The size has to be known to the board before the next register write starts the readout.
        if ((rc = setOutputDataSize(total)) < 0)
            return rc;
        // Bit 8 goes along with the mask: counters A and C, mask 5, are requested with 0x105.
        if ((rc = writeRegister(PERIF_TPX2, REG_READ_COUNTERS, mask | 0x100u, false)) < 0)
            return rc;
    }
    long got = receiveData(buffer.data(), total, true);
    if (got < 0)
        return int(got);
    // The result can be ignored: the buffer has exactly the size the mask needs, and the selected
    // outputs were checked above.
    decodeCounterBlocks(mask, buffer.data(), total, outs, derandomize);
    return 0;
}

size_t Tpx2CmdMgr::counterBlocksSize(uint8_t mask)
{
    size_t total = 0;
    for (int i = 0; i < 4; ++i)
        if (mask >> i & 1)
            total += counterBlock(i);
    return total;
}

// Splits a buffer of counter blocks into one array per selected counter. The blocks follow one
// another in counter order without gaps for unselected ones: with mask 5, C starts right after the
// block of A. If a selected output is null, counters decoded before it have already been written.
int Tpx2CmdMgr::decodeCounterBlocks(uint8_t mask, const uint8_t* blocks, size_t size, uint16_t* const outs[4],
                                    bool derandomize)
{
    if (!blocks || size < counterBlocksSize(mask))
        return -1005;
    size_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        if (!(mask >> i & 1))
            continue;
        if (!outs[i])
            return -1005;
        size_t width = counterWidth(i);
        if (derandomize)
            deserializeTpx2ToCounts(blocks + offset + 9, tpx2StreamBytes(width), outs[i], kPixels, width);
        else
            deserializeTpx2(blocks + offset + 9, tpx2StreamBytes(width), outs[i], kPixels, width, true);
        offset += counterBlock(i);
    }
    return 0;
}

// Packs the first kPixels values at the counter's own width and sends them as the payload of one
// command. Nothing is read back, so success means the transfer worked.
int Tpx2CmdMgr::writeCounter(int counter, const uint16_t* values, size_t count)
{
    if (counter < 0 || counter > 3)
        return log(-1005, LL_ERR, "Invalid counter %d (0-3)", counter);
    if (!values || count < kPixels)
        return log(-1005, LL_ERR, "Counter write needs %zu values, got %zu", kPixels, values ? count : size_t(0));
    logFunction(str::format("Write Counter %c", 'A' + counter));
    size_t width = counterWidth(counter);
    std::vector<uint8_t> stream(tpx2StreamBytes(width), 0);
    serializeTpx2(values, kPixels, stream.data(), stream.size(), width);
    return sendTpx2Command(kWriteCounter[counter], stream.data(), stream.size());
}

// Shared by readTrim and readConf, which differ in the command code. Both memories come back as 4
// bits per pixel.
static int readMemory(Tpx2CmdMgr& mgr, uint8_t code, uint16_t* out, size_t count)
{
    if (!out || count < Tpx2CmdMgr::kPixels)
        return mgr.log(-1005, LL_ERR, "Pixel memory read needs %zu values, got %zu", Tpx2CmdMgr::kPixels,
                       out ? count : size_t(0));
    // All count values are cleared, although just the first kPixels are decoded, so the rest of a
    // longer buffer reads as 0. After a failed transfer the buffer holds zeros rather than its old
    // contents.
    std::fill(out, out + count, 0);
    std::vector<uint8_t> block(kTrimConfBlock, 0);
    int rc = mgr.receiveTpx2Data(code, block.data(), block.size());
    if (rc < 0)
        return rc;
    deserializeTpx2(block.data() + 9, tpx2StreamBytes(4), out, Tpx2CmdMgr::kPixels, 4, true);
    return rc;
}

int Tpx2CmdMgr::readTrim(uint16_t* out, size_t count)
{
    logFunction("Read Trim");
    return readMemory(*this, 0xD9, out, count);
}

int Tpx2CmdMgr::readConf(uint16_t* out, size_t count)
{
    logFunction("Read Conf");
    return readMemory(*this, 0xD8, out, count);
}

// Trim is written with 10 bits per pixel, while readTrim gets back 4; readPixCfg takes the fifth
// trim bit from the configuration memory.
int Tpx2CmdMgr::setTrim(const uint16_t* values, size_t count)
{
    if (!values || count < kPixels)
        return log(-1005, LL_ERR, "Trim needs %zu values, got %zu", kPixels, values ? count : size_t(0));
    logFunction("Set Trim");
    std::vector<uint8_t> stream(tpx2StreamBytes(10), 0);
    serializeTpx2(values, kPixels, stream.data(), stream.size(), 10);
    return sendTpx2Command(0xD1, stream.data(), stream.size());
}

int Tpx2CmdMgr::setConf(const uint16_t* values, size_t count)
{
    if (!values || count < kPixels)
        return log(-1005, LL_ERR, "Configuration needs %zu values, got %zu", kPixels, values ? count : size_t(0));
    logFunction("Set Conf");
    std::vector<uint8_t> stream(tpx2StreamBytes(4), 0);
    serializeTpx2(values, kPixels, stream.data(), stream.size(), 4);
    return sendTpx2Command(0xD0, stream.data(), stream.size());
}

// Splits one byte per pixel into the two chip memories and writes trim before configuration. Bits
// 2 to 6 are the trim, and bits 0 and 1 change places in the configuration: 0x4D gives trim 19 and
// configuration 2. Bit 7 is ignored. The count must match exactly.
int Tpx2CmdMgr::setPixCfg(const uint8_t* bytes, size_t count)
{
    logFunction("Set Pixel Configuration");
    if (!bytes || count != kPixels)
        return log(-1005, LL_ERR, "Pixel configuration needs %zu bytes, got %zu", kPixels, bytes ? count : size_t(0));
    std::vector<uint16_t> trim(kPixels), conf(kPixels);
    for (size_t p = 0; p < kPixels; ++p) {
        trim[p] = uint16_t(bytes[p] >> 2 & 0x1F);
        conf[p] = uint16_t((bytes[p] & 1) << 1 | (bytes[p] >> 1 & 1));
    }
    int rc = setTrim(trim.data(), kPixels);
    // The configuration is sent only after the trim write returned 0.
    if (rc == 0)
        rc = setConf(conf.data(), kPixels);
    return rc;
}

int Tpx2CmdMgr::readPixCfg(uint8_t* out, size_t count)
{
    logFunction("Read Pixel Configuration");
    if (!out || count != kPixels)
        return log(-1005, LL_ERR, "Pixel configuration needs %zu bytes, got %zu", kPixels, out ? count : size_t(0));
    std::vector<uint16_t> trim(kPixels), conf(kPixels);
    int rc = readTrim(trim.data(), kPixels);
    if (rc == 0)
        rc = readConf(conf.data(), kPixels);
    if (rc != 0)
        return rc;
    for (size_t p = 0; p < count; ++p)
        out[p] = uint8_t((trim[p] & 15) << 2 | (conf[p] >> 3 & 1) << 6 | (conf[p] & 1) << 1 | (conf[p] >> 1 & 1));
    return 0;
}

// ---------------------------------------------------------------------------------------
// DACs and analog selection

int Tpx2CmdMgr::setDac(int index, uint16_t value)
{
    if (index < 0 || index >= kDacCount)
        return log(-1005, LL_ERR, "Invalid DAC index %d (0-%d)", index, kDacCount - 1);
    const DacEntry& dac = DAC_NAMES[index];
    logFunction(str::format("Set DAC %d (%s) value = %d", index, dac.name, value));
    uint8_t bytes[2];
    if (dac.bytes == 2) {
        bytes[0] = uint8_t(value >> 8);
        bytes[1] = uint8_t(value);
    } else {
        bytes[0] = uint8_t(value);
    }
    return sendTpx2CommandAndReceive(dac.code, bytes, nullptr, size_t(dac.bytes));
}

// Writes defaults in table order and stops at the first failure, leaving the earlier DACs already
// changed.
int Tpx2CmdMgr::setDefaultDacs()
{
    logFunction("Set Default DACS");
    for (int i = 0; i < kDacCount - 1; ++i) {
        int rc = setDac(i, DAC_NAMES[i].defaultValue);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Tpx2CmdMgr::setDacOut(int channel)
{
    if (channel < 0 || channel >= kDacOutCount)
        return log(-1005, LL_ERR, "Invalid DAC-out channel %d (0-%d)", channel, kDacOutCount - 1);
    // Held over the whole exchange; the steps inside take the same lock again.
    SyncHold hold(mLock);
    logFunction(str::format("Set Dac Out %d", channel));
    uint8_t code = DACOUT_CODES[channel];
    return sendTpx2CommandAndReceive(0x82, &code, nullptr, 1);
}

int Tpx2CmdMgr::setToaDivider(int code)
{
    logFunction("Set ToA Frequency Divider");
    uint8_t b = uint8_t(code);
    return sendTpx2CommandAndReceive(0x81, &b, nullptr, 1);
}

int Tpx2CmdMgr::setTestPulseCount(uint32_t count)
{
    logFunction("Set Test Pulse Count");
    // High byte first; 1000 is sent as 03 E8. Bits above 16 are dropped, here and in
    // setTestPulseWidth.
    uint8_t b[2] = {uint8_t(count >> 8), uint8_t(count)};
    return sendTpx2CommandAndReceive(0x83, b, nullptr, 2);
}

int Tpx2CmdMgr::setTestPulseWidth(uint32_t width)
{
    logFunction("Set Test Pulse Width");
    uint8_t b[2] = {uint8_t(width >> 8), uint8_t(width)};
    return sendTpx2CommandAndReceive(0x84, b, nullptr, 2);
}

int Tpx2CmdMgr::setDigProbesel0(uint8_t value)
{
    logFunction("Set Digital Probe Sel 0");
    return sendTpx2CommandAndReceive(0x86, &value, nullptr, 1);
}

int Tpx2CmdMgr::setDigProbesel1(uint8_t value)
{
    logFunction("Set Digital Probe Sel 1");
    return sendTpx2CommandAndReceive(0x87, &value, nullptr, 1);
}

int Tpx2CmdMgr::setColHitThreshold(uint16_t value)
{
    logFunction("Set Col Hit Threshold");
    // The threshold has 9 bits: 300 is sent as 01 2C, while 512 would be sent as 0.
    uint8_t b[2] = {uint8_t(value >> 8 & 1), uint8_t(value)};
    return sendTpx2CommandAndReceive(0x85, b, nullptr, 2);
}

int Tpx2CmdMgr::setPreampOut(const uint8_t* bytes32)
{
    if (!bytes32)
        return log(-1005, LL_ERR, "Preamp out selection needs 32 bytes");
    logFunction("Set Preamp Out Sel");
    return sendTpx2CommandAndReceive(0xC2, bytes32, nullptr, 32);
}

// ---------------------------------------------------------------------------------------
// Shutter, acquisition, test pulses

int Tpx2CmdMgr::writeShutter(double seconds)
{
    uint64_t ticks = shutterTicks(seconds);
    int a = writeRegister(PERIF_TPX2, REG_SHUTTER_LO, uint32_t(ticks), false);
    int b = writeRegister(PERIF_TPX2, REG_SHUTTER_HI, uint32_t(ticks >> 32 & 0xFF), false);
    return a + b;
}

int Tpx2CmdMgr::setShutterTime(double seconds)
{
    return writeShutter(seconds);
}

// The shutter time is written first so that it is in place when the start register is written. Bit
// 16 is set in every start word; the trigger word supplies the rest.
int Tpx2CmdMgr::startAcquisition(double seconds, uint32_t triggerWord)
{
    int rc = writeShutter(seconds);
    return rc + writeRegister(PERIF_TPX2, REG_START, triggerWord | 0x10000u, true);
}

int Tpx2CmdMgr::abortAcquisition()
{
    return writeRegister(PERIF_TPX2, REG_ABORT, 0, true);
}

// Runs test pulses and blocks the caller for the given time plus 0.1 s, so 0.5 s takes about 600
// ms. A negative result comes from the peripheral switch; the codes of the later steps are not
// returned.
int Tpx2CmdMgr::testPulses(double seconds, uint8_t command)
{
    writeShutter(seconds);
    int rc = switchDataPerif(PERIF_TPX2, true);
    if (rc < 0)
        return rc;
    writeRegister(PERIF_TPX2, REG_ENOUT, 1, false);
    mPins.enin = 0;
    setPins(mPins);
    writeRegister(PERIF_TPX2, REG_TEST_PULSES, command, false);
    // enin must stay 0 until the pulses are over, so the wait comes before it is raised.
    sleepMs((seconds + 0.1) * 1000.0);
    mPins.enin = 1;
    setPins(mPins);
    sendData(mZero, 1, true);
    return 0;
}

int Tpx2CmdMgr::doDigitalTestPulses(double seconds)
{
    logFunction("Do Digital Test Pulses");
    return testPulses(seconds, 0xF0);
}

int Tpx2CmdMgr::doAnalogTestPulses(double seconds)
{
    logFunction("Do Analog Test Pulses");
    return testPulses(seconds, 0xF1);
}

// ---------------------------------------------------------------------------------------
// Chip ID and e-fuses

int Tpx2CmdMgr::getChipID(uint8_t* out5)
{
    logFunction("Read Chip ID");
    return sendTpx2CommandAndReceive(0xC3, mZero, out5, 5);
}

// Joins the first four answer bytes, highest first, into the word that chipIDText formats; the
// fifth is not used. Returns an empty string when the read fails.
std::string Tpx2CmdMgr::readChipID()
{
    uint8_t id[5] = {};
    if (getChipID(id) != 0)
        return std::string();
    uint32_t word = uint32_t(id[0]) << 24 | uint32_t(id[1]) << 16 | uint32_t(id[2]) << 8 | id[3];
    return chipIDText(word);
}

int Tpx2CmdMgr::setChipIDAddress(uint8_t addr)
{
    logFunction("Set ChipID Address");
    return sendTpx2CommandAndReceive(0xC0, &addr, nullptr, 1);
}

// Gives the address, 0 to 255, or a negative code if the command failed.
int Tpx2CmdMgr::getChipIDAddress()
{
    logFunction("Get ChipID Address");
    uint8_t answer = 0;
    int rc = sendTpx2CommandAndReceive(0xC4, mZero, &answer, 1);
    return rc < 0 ? rc : answer;
}

// Acts on the address set last with setChipIDAddress, so that call must come first. Returns the
// first answer byte or a negative code.
int Tpx2CmdMgr::burnEFuse()
{
    logFunction("Burn E-Fuse");
    uint8_t answer[256];
    int rc = sendTpx2CommandAndReceive(0xCD, mZero, answer, 256);
    return rc < 0 ? rc : answer[0];
}

// Accepts IDs like "C07-W0123": a letter A to O, a number 00 to 15 and a wafer 0000 to 4095.
// Returns -1 for a wrong length or a missing "-W", -2 for a bad field and -3 when a fuse address
// does not read back.
int Tpx2CmdMgr::burnChipID(const std::string& id)
{
    // e-fuses are permanent: every field is checked before the first fuse command.
    if (id.size() != 9 || id.find("-W") == std::string::npos)
        return -1;
    // Checked before the conversion so that signs and blanks are refused, whatever the number
    // parser would accept.
    auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    std::string numberText = id.substr(1, 2), waferText = id.substr(5, 4);
    if (id[3] != '-' || id[4] != 'W' || !digits(numberText) || !digits(waferText))
        return -2;
    int number = str::toNumDef<int>(numberText, -1);
    int wafer = str::toNumDef<int>(waferText, -1);
    char letter = id[0];
    if (number < 0 || number > 15 || wafer < 0 || wafer > 4095 || letter < 'A' || letter > 'O')
        return -2;
    // Letter in bits 0 to 3, number in bits 4 to 7, wafer in bits 8 to 19. "C07-W0123" gives 3,
    // 0x70 and 0x7B00, together 0x7B73. The limits above make each field fit its bits.
    uint32_t word = uint32_t(number * 16 & 0xFF) | uint32_t(letter & 15) | (uint32_t(wafer) << 8 & 0xFFF00);
    std::printf("%c%02d-W%04d\n", (letter & 15) | 64, number & 15, wafer & 0xFFF);
    for (int i = 0; i < 32; ++i) {
        // A 0 bit needs no fuse, so just the 1 bits are burned; 0x7B73 takes eleven.
        if (!(word >> i & 1))
            continue;
        log(0, LL_DBG, "Burning efuse: %d...", i);
        setChipIDAddress(uint8_t(i));
        // The address is read back before each burn, because a wrong one would burn the wrong bit
        // for good. A mismatch stops the loop, but fuses burned in earlier rounds stay burned.
        int back = getChipIDAddress();
        if (back != i)
            return log(-3, LL_ERR, "Cannot burn efuses.");
        burnEFuse();
    }
    return 0;
}

} // namespace HwVessa
