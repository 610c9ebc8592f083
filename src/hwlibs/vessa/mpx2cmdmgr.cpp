/*
 * Turns chip control and data transfers into register, wire and pipe accesses on the board,
 * logging them with readable names when a log is set. Register accesses, pipe transfers and pin
 * updates pass their result through noteResult, which raises the shared lost-board flag when the
 * connection is gone. The pin setters change one shared pin image and send it whole, so the state
 * on the wires is the sum of the calls made so far. Failed pipe transfers end in logError, which
 * keeps the text as the last error and hands the code back for the caller to return.
 */
#include "mpx2cmdmgr.h"

#include "fpdev.h"
#include "strutils.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <new>
#include <vector>

namespace HwVessa {

namespace {

const char* const LPERIFS[18] = {
    "???", "PIPEIN ", "PIPEOUT", "SPI    ", "TPXSER ", "TPXPAR ", "ACQ    ", "", "", "",
    "", "", "", "", "", "", "", "???",
};

// Common length of the register tables, so one bound check in registerName covers them all;
// entries a table does not list are null.
constexpr int kRegisterNames = 20;
const char* const LPERF_PIPEIN[kRegisterNames] = {"SIZE   "};
const char* const LPERF_PIPEOUT[kRegisterNames] = {"SIZE   ", "INFIFO ", ""};
const char* const LPERF_SPI[kRegisterNames] = {"STG    ", "SEND   "};
const char* const LPERF_TPX_SER[kRegisterNames] = {"STG    ", "COUNTER"};
const char* const LPERF_TPX_PAR[kRegisterNames] = {"STG    ", "COUNTER", "READOUT"};
// The position is the register number: the null run fills 8 to 15 so that PSWAIT lands on register
// 16.
const char* const LPERF_TPX_ACQ[kRegisterNames] = {
    "", "START  ", "STOP   ", "STG    ", "CNTLO  ", "CNTHI  ", "ACQCNT ", "TRGTMT ", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "PSWAIT ", "PRECLK ", "TPXCLK  ", "POSTCLK",
};
const char* const* const LPERIFS_ADDR[7] = {
    nullptr, LPERF_PIPEIN, LPERF_PIPEOUT, LPERF_SPI, LPERF_TPX_SER, LPERF_TPX_PAR, LPERF_TPX_ACQ,
};

// Same order as the array in TpxPins::at, because logPins pairs the two by index.
const char* const LPERF_PINS[TpxPins::kCount] = {
    "PWR", "RST", "ENIN", "M0", "M1", "SHTR", "PS", "POL", "ENTP", "SEREN", "PAREN",
};

// The peripheral takes the top byte and the register the rest: peripheral 2, register 1 gives
// 0x02000001.
constexpr uint32_t address(uint8_t peripheral, uint32_t reg)
{
    return uint32_t(peripheral) << 24 | reg;
}

// Ticks per second of the output timeout register.
constexpr double kClockHz = 1.008e8;

} // namespace

// An index outside the pin list reads as false. The order of the array fixes the bit positions in
// word().
bool TpxPins::at(int index) const
{
    const bool pins[kCount] = {pwr, rst, enin, m0, m1, shtr, ps, pol, entp, seren, paren};
    return index >= 0 && index < kCount && pins[index];
}

// The first nine pins take bits 0 to 8 in the order of at(); the two enables sit apart at bits 16
// and 17. With only pwr, rst and seren set the word is 0x00010003.
uint32_t TpxPins::word() const
{
    uint32_t w = 0;
    for (int i = 0; i < 9; ++i)
        w |= uint32_t(at(i)) << i;
    return w | uint32_t(seren) << 16 | uint32_t(paren) << 17;
}

const char* Mpx2CmdMgr::peripheralName(unsigned peripheral)
{
    return peripheral < 18 ? LPERIFS[peripheral] : "???";
}

// Peripheral 0 has no table, so it is refused together with those above 6. A register inside the
// range but without a name gives an empty string, never null, since the result goes to a %s.
const char* Mpx2CmdMgr::registerName(unsigned peripheral, unsigned reg)
{
    if (peripheral < 1 || peripheral > 6 || reg >= unsigned(kRegisterNames))
        return "???";
    const char* name = LPERIFS_ADDR[peripheral][reg];
    return name ? name : "";
}

Mpx2CmdMgr::Mpx2CmdMgr(FPDev* board, FileLog* log)
    : mBoard(board)
    , mLog(log)
{
}

Mpx2CmdMgr::~Mpx2CmdMgr() = default;

// Passes the result through unchanged. The flag is only ever raised here, for -1 and the
// not-connected code; other errors leave it alone.
long long Mpx2CmdMgr::noteResult(long long rc)
{
    if (mLost && (rc == -1 || rc == FPDev::ErrNotConnected))
        mLost->store(true);
    return rc;
}

void Mpx2CmdMgr::setFpTimeout(unsigned timeoutMs)
{
    mBoard->setTimeout(timeoutMs);
}

void Mpx2CmdMgr::logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written)
{
    if (!mLog)
        return;
    mLog->log(0, LL_DBG, "%s [%02X | %02X | %08X]  (%s %s %u)", written ? "RGIN " : "RGOUT", peripheral, reg,
              value, peripheralName(peripheral), registerName(peripheral, reg), value);
}

int Mpx2CmdMgr::writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value)
{
    logRegister(peripheral, reg, value, true);
    return int(noteResult(mBoard->writeRegister(address(peripheral, reg), value)));
}

// The 64-bit result keeps a register value with its top bit set apart from a negative error. Any
// failure comes back as -1, whatever the board's own code was; that code is only in the log text.
long Mpx2CmdMgr::readRegister(uint8_t peripheral, uint32_t reg)
{
    int64_t rc = noteResult(mBoard->readRegister(address(peripheral, reg)));
    if (rc < 0)
        return logError(-1, LL_ERR, "Could not receive register (rc = %d)", int(rc));
    logRegister(peripheral, reg, uint32_t(rc), false);
    return long(rc);
}

// The text is kept as the last error even without a log.
int Mpx2CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    mLastError = str::formatV(format, args);
    va_end(args);
    if (mLog)
        mLog->log(0, level, mLastError);
    return code;
}

// The peripheral number fills the low byte and the output enable is bit 8: peripheral 5 enabled
// sends 0x105.
void Mpx2CmdMgr::switchDataPerif(uint8_t peripheral, bool outputEnable)
{
    if (mLog)
        mLog->log(0, LL_DBG, "PERF  [                %02X]  (PERIF   %s OUTPUT %s)", outputEnable ? 1 : 0,
                  peripheralName(peripheral), outputEnable ? "ENABLED" : "DISABLED");
    noteResult(mBoard->setWireIn(0, unsigned(outputEnable) << 8 | peripheral, true));
}

// Announces the unpadded length in the size register before the pipe write. Returns that length on
// success, not the padded count the pipe reports, and a negative code otherwise.
int Mpx2CmdMgr::sendData(const uint8_t* buffer, size_t length)
{
    logRegister(PERIF_PIPEIN, 0, uint32_t(length), true);
    int rc = int(noteResult(mBoard->writeRegister(address(PERIF_PIPEIN, 0), uint32_t(length))));
    if (rc < 0)
        return logError(rc, LL_ERR, "Cannot send data (rc = %d)", rc);
    // The board takes whole blocks; fewer bytes than those is a failed send.
    uint64_t whole = length % kBlockSize == 0 ? length : (length / kBlockSize + 1) * kBlockSize;
    rc = int(noteResult(mBoard->writePipe(kPipeIn, buffer, length, kBlockSize)));
    if (rc > 0 && mLog)
        mLog->logBuffer(0, LL_DBG, buffer, length, "Send data:", true, 0, false);
    if (rc >= 0 && uint64_t(rc) >= whole)
        return int(length);
    return logError(rc < 0 ? rc : -1, LL_ERR, "Cannot send data (rc = %d)", rc);
}

// Returns 0 only when exactly the requested number of bytes arrived; a short read becomes -1. The
// length check comes first because the pipe call takes 32 bits and a larger size would be cut.
int Mpx2CmdMgr::receiveData(uint8_t* buffer, size_t length, size_t blockSize)
{
    if (length > UINT32_MAX)
        return logError(-1, LL_ERR, "Cannot receive data (rc = %d)", -1);
    int64_t rc = noteResult(mBoard->readPipe(kPipeOut, buffer, uint32_t(length), blockSize));
    if (rc > 0 && mLog)
        mLog->logBuffer(0, LL_DBG, buffer, size_t(std::min<int64_t>(rc, int64_t(length))), "Received data:", true,
                        0, false);
    if (rc == int64_t(length))
        return 0;
    // Read only for the trace, so the log shows the FIFO level and the size register at the time
    // of the failure. They come before logError, so that its text stays the last error even if
    // these reads fail too.
    readRegister(PERIF_PIPEOUT, 1);
    readRegister(PERIF_PIPEOUT, 0);
    return logError(rc < 0 ? int(rc) : -1, LL_ERR, "Cannot receive data (rc = %d)", int(rc));
}

// The register counts 4-byte words and the result is in bytes. A failed read also gives 0, so 0
// alone does not prove the FIFO empty.
long Mpx2CmdMgr::inOutputFifo()
{
    long words = readRegister(PERIF_PIPEOUT, 1);
    return words > 0 ? words * 4 : 0;
}

long Mpx2CmdMgr::outputDataSent()
{
    long words = readRegister(PERIF_PIPEOUT, 0);
    return words > 0 ? words * 4 : 0;
}

// The register takes 4-byte words: one record of 131088 bytes is written as 32772. A remainder
// below 4 bytes is dropped.
void Mpx2CmdMgr::setOutputDataSize(uint32_t bytes)
{
    writeRegister(PERIF_PIPEOUT, 0, bytes >> 2);
}

// Half a second gives 50,400,000 ticks, and saturation starts at about 42.6 s. Zero, negative and
// NaN times all write 0, as NaN fails both comparisons.
int Mpx2CmdMgr::setOutputTimeout(double seconds)
{
    // The register holds 32 bits of ticks: longer times saturate instead of wrapping.
    double ticks = seconds * kClockHz;
    uint32_t value = 0;
    if (ticks >= 4294967295.0)
        value = 0xFFFFFFFF;
    else if (ticks > 0)
        value = uint32_t(ticks);
    return writeRegister(PERIF_PIPEOUT, 1, value);
}

// Reading uses register 2 although the timeout is written to register 1; reading register 1 gives
// the FIFO level instead.
long Mpx2CmdMgr::outputTimeout()
{
    return readRegister(PERIF_PIPEOUT, 2);
}

void Mpx2CmdMgr::logPins(const TpxPins* pins)
{
    if (!mLog)
        return;
    std::string states;
    for (int i = 0; i < TpxPins::kCount; ++i)
        states += str::format("%s(%d) ", LPERF_PINS[i], int(pins->at(i)));
    mLog->log(0, LL_DBG, "PINS  [              %04X]  (%s)", pins->word(), states.c_str());
}

// Sends the caller's pins without storing them in mPins, so the next setter puts the manager's own
// image back on the wires.
void Mpx2CmdMgr::sendPins(const TpxPins* pins)
{
    logPins(pins);
    noteResult(mBoard->setWireIn(1, pins->word(), true));
}

// The format must take the pin word first and then at most one string; the mode setters pass an
// empty state their formats do not use.
void Mpx2CmdMgr::pinsChanged(const char* format, const char* state)
{
    if (mLog)
        mLog->log(0, LL_DBG, str::formatUnchecked(format, mPins.word(), state));
    noteResult(mBoard->setWireIn(1, mPins.word(), true));
}

void Mpx2CmdMgr::setTpxPower(bool on)
{
    mPins.pwr = on;
    pinsChanged("PINS  [             %04X]  (TPX     POWER   %s)", on ? "ON" : "OFF");
}

// The reset pin is active low: an active reset clears it. The enable input below is inverted in
// the same way.
void Mpx2CmdMgr::setTpxReset(bool active)
{
    mPins.rst = !active;
    pinsChanged("PINS  [             %04X]  (TPX     RESET   %s)", active ? "YES" : "NO");
}

void Mpx2CmdMgr::setTpxEnableIn(bool enable)
{
    mPins.enin = !enable;
    pinsChanged("PINS  [             %04X]  (TPX     ENABLE  %s)", enable ? "ON" : "OFF");
}

void Mpx2CmdMgr::setTpxPolarityPositive(bool positive)
{
    mPins.pol = positive;
    pinsChanged("PINS  [             %04X]  (TPX     POLAR   %s)", positive ? "POS" : "NEG");
}

void Mpx2CmdMgr::setTpxEnableTp(bool enable)
{
    mPins.entp = enable;
    pinsChanged("PINS  [             %04X]  (TPX     ENTP    %s)", enable ? "YES" : "NO");
}

// The serial and parallel enables are kept opposite, and all three pins change in one wire write,
// so both are never on in between.
void Mpx2CmdMgr::setTpxParallelMode(bool parallel)
{
    mPins.paren = parallel;
    mPins.seren = !parallel;
    mPins.ps = parallel;
    pinsChanged("PINS  [             %04X]  (TPX     PARMOD  %s)", parallel ? "YES" : "NO");
}

void Mpx2CmdMgr::setTpxM0M1(bool m0, bool m1)
{
    mPins.m0 = m0;
    mPins.m1 = m1;
    noteResult(mBoard->setWireIn(1, mPins.word(), true));
}

// The two mode pins select the operation, as M0 M1: 1 0 sets DACs, 0 0 reads the matrix, 0 1
// writes it and 1 1 measures. Each mode setter sets both, so the previous mode does not matter.
void Mpx2CmdMgr::setTpxModeSetDacs()
{
    mPins.m0 = true;
    mPins.m1 = false;
    pinsChanged("PINS  [             %04X]  (TPX     MODE    SET DACS)", "");
}

void Mpx2CmdMgr::setTpxModeReadMatrix()
{
    mPins.m0 = false;
    mPins.m1 = false;
    pinsChanged("PINS  [             %04X]  (TPX     MODE    READ MATRIX)", "");
}

void Mpx2CmdMgr::setTpxModeWriteMatrix()
{
    mPins.m0 = false;
    mPins.m1 = true;
    pinsChanged("PINS  [             %04X]  (TPX     MODE    WRITE MATRIX)", "");
}

void Mpx2CmdMgr::setTpxModeMeasurement()
{
    mPins.m0 = true;
    mPins.m1 = true;
    pinsChanged("PINS  [             %04X]  (TPX     MODE    ACQUISITION)", "");
}

// Digits are printed in hex as they stand: 0x12345678 gives "Firmware v 1.2 (34.56.2078)". A zero
// or failed read returns the text of the last successful one.
std::string Mpx2CmdMgr::getFirmwareVersion()
{
    int64_t v = mBoard->getWireOut(0x20, true);
    if (v > 0) {
        uint32_t w = uint32_t(v);
        mFirmwareVersion = str::format("Firmware v %01X.%01X (%02X.%02X.20%02X)", w >> 28, (w >> 24) & 15,
                                       (w >> 16) & 255, (w >> 8) & 255, w & 255);
    }
    return mFirmwareVersion;
}

// Reads and discards until the FIFO level is 0. A failed level read ends the loop in the same way,
// with 0; a failed transfer returns its own code.
int Mpx2CmdMgr::readRemainingData()
{
    uint64_t drained = 0;
    for (int reads = 0;; ++reads) {
        long words = readRegister(PERIF_PIPEOUT, 1);
        if (words <= 0)
            return 0;
        // Tested after the level, so a FIFO that empties exactly at a limit still counts as
        // success. The limits stop a board that keeps reporting data from holding the caller
        // forever.
        if (reads >= kMaxDrainReads || drained >= kMaxDrainTotal)
            return logError(-1, LL_ERR, "Output FIFO does not empty (%llu bytes read in %d reads)",
                            (unsigned long long)drained, reads);
        // The count comes from the board: one read takes at most kMaxDrainChunk of it.
        uint64_t bytes = std::min<uint64_t>(uint64_t(words) * 4, kMaxDrainChunk);
        writeRegister(PERIF_PIPEOUT, 0, 0);
        // Rounded up to whole blocks, with one block as the minimum: a single waiting word still
        // reads a full block. The total therefore counts the padding too.
        size_t length = size_t(std::max<uint64_t>(kBlockSize, (bytes + kBlockSize - 1) / kBlockSize * kBlockSize));
        std::vector<uint8_t> buffer;
        try {
            buffer.resize(length + kBlockSize);
        } catch (const std::bad_alloc&) {
            return logError(-1, LL_ERR, "Cannot allocate %zu bytes to empty the output FIFO", length);
        }
        int rc = receiveData(buffer.data(), length, kBlockSize);
        if (rc < 0)
            return rc;
        drained += length;
    }
}

int Mpx2CmdMgr::resetDevice()
{
    return mBoard->resetDevice();
}

} // namespace HwVessa
