/*
 * Drives a Medipix3 chip through the registers, wires and data pipes of one FPDev board, and turns
 * the counter streams it returns into pixel matrices. Chip commands follow one pattern: route the
 * pipes to the chip, set the output enable, pull ENIN low, move a frame, raise ENIN again. Most
 * operations first send an OMR whose mode tells the chip what the next frame means. The manager
 * keeps the requested pins and OMR in mPins and mOmr; later pin writes build on the first, stream
 * lengths and decoding on the second. So the OMR must not change between reading a stream and
 * decoding it.
 */
#include "mpx3cmdmgr.h"

#include "fpdev.h"
#include "strutils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

namespace HwVessa {

namespace {

constexpr unsigned kPipeIn = 0x80;
constexpr unsigned kPipeOut = 0xA0;
// Block size handed to every pipe transfer; drainOutput also rounds its reads up to a multiple of
// it.
constexpr uint64_t kBlockSize = 1024;

const char* const LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "MPX3", "ACQ", "", "???"};
// Rows are peripheral numbers and columns register numbers, so the order must match the enums in
// the header. Unlisted columns are null pointers, which registerName turns into an empty text.
const char* const LPERIFS_ADDR[5][20] = {
    {},
    {"DATASIZE"},
    {"DATASIZE", "INFIFO"},
    {"STG", "SEND"},
    {"", "PINS", "ENOUT", "READDATA", "TMRLOW", "TMRHIGH", "SHTROPEN", "SHTRCLOSE", "TP"},
};

// The peripheral fills the top byte and the register the rest: peripheral 4, register 4 (TMRLOW)
// becomes 0x04000004. A register number above 0xFFFFFF would spill into the peripheral.
uint32_t address(uint8_t peripheral, uint32_t reg)
{
    return uint32_t(peripheral) << 24 | reg;
}

// Bit i moves to bit 7 - i, so 0xA0 becomes 0x05. Used where the chip's serial bit order is the
// opposite of the byte layout used here.
uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Maps the OMR's counterDepth code to bits per pixel; a code above 3 counts as 12 bits. Code 3
// gives 24 here, while counterStreamLength uses 12 for it, because each half is read on its own.
unsigned depthBits(uint8_t code)
{
    static const unsigned kDepths[4] = {1, 6, 12, 24};
    return code < 4 ? kDepths[code] : 12;
}

} // namespace

// Each pin is masked to one bit, so a stray value cannot disturb its neighbours. The default pins
// give 0x1E, and 0x1F once power is on.
uint32_t Mpx3Pins::word() const
{
    return uint32_t(pwr & 1) | uint32_t(rst & 1) << 1 | uint32_t(enin & 1) << 2 | uint32_t(fclr & 1) << 3 |
           uint32_t(shtr & 1) << 4 | uint32_t(shrcrw & 1) << 5 | uint32_t(synclk & 1) << 6;
}

const char* Mpx3CmdMgr::peripheralName(unsigned peripheral)
{
    return peripheral < 8 ? LPERIFS[peripheral] : "???";
}

// Peripherals without a row in the table, such as 5, must be refused before the lookup, since the
// array ends at row 4.
const char* Mpx3CmdMgr::registerName(unsigned peripheral, unsigned reg)
{
    if (peripheral < 1 || peripheral > 4 || reg >= 20)
        return "???";
    const char* name = LPERIFS_ADDR[peripheral][reg];
    return name ? name : "";
}

Mpx3CmdMgr::Mpx3CmdMgr(FPDev* board, FileLog* log) : mBoard(board), mLog(log) {}

Mpx3CmdMgr::~Mpx3CmdMgr() = default;

// Returns code unchanged so that callers can log and fail in one statement. Most callers already
// hold mLock, which works because the lock is recursive. The last message is kept even without a
// device log.
int Mpx3CmdMgr::log(int code, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    SyncHold hold(mLock);
    if (mLog)
        mLog->log(code, LogLevel(level), text);
    if (level > 0)
        mLastMessage = text;
    return code;
}

void Mpx3CmdMgr::logRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool written)
{
    if (!mLog)
        return;
    mLog->log(0, LL_DBG, "%s [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)", written ? "RGIN " : "RGOUT",
              unsigned(peripheral), unsigned(reg), unsigned(value), peripheralName(peripheral),
              registerName(peripheral, reg), unsigned(value));
}

void Mpx3CmdMgr::logWireIn(uint32_t oldValue, uint32_t newValue)
{
    if (mLog)
        mLog->log(0, LL_DBG, "WRIN  [%04X => %04X] ", unsigned(oldValue), unsigned(newValue));
}

// Any negative board result, a missing board included, becomes -1; the original code survives only
// in the message. The access is logged before it is tried, so a failed write still shows up in the
// log.
int Mpx3CmdMgr::writeRegister(uint8_t peripheral, uint32_t reg, uint32_t value, bool logIt)
{
    SyncHold hold(mLock);
    if (logIt)
        logRegister(peripheral, reg, value, true);
    const int rc = mBoard ? mBoard->writeRegister(address(peripheral, reg), value) : int(FPDev::ErrNotConnected);
    if (rc < 0)
        return log(-1, 1, "Cannot write register (rc = %d)", rc);
    return rc;
}

long Mpx3CmdMgr::readRegister(uint8_t peripheral, uint32_t reg, bool logIt)
{
    SyncHold hold(mLock);
    // The 64-bit result keeps register values with bit 31 set apart from negative error codes.
    const int64_t rc = mBoard ? mBoard->readRegister(address(peripheral, reg)) : int64_t(FPDev::ErrNotConnected);
    if (rc < 0)
        return log(-1, 1, "Could not receive register (rc = %d)", int(rc));
    if (logIt)
        logRegister(peripheral, reg, uint32_t(rc), false);
    return long(uint32_t(rc));
}

int Mpx3CmdMgr::switchDataPerif(uint8_t peripheral, bool outputEnable)
{
    SyncHold hold(mLock);
    const char* state = outputEnable ? "OUT_EN" : "OUT_DIS";
    if (mLog)
        mLog->log(0, LL_DBG, "PERF  [%02X|%s]  (%s|%s)", unsigned(peripheral), state, peripheralName(peripheral),
                  state);
    // Wire word 0 carries the peripheral in its low byte and the output enable in bit 8: the chip
    // peripheral with output on is 0x104.
    const int rc = mBoard ? mBoard->setWireIn(0, unsigned(outputEnable) << 8 | peripheral, true)
                          : int(FPDev::ErrNotConnected);
    if (rc < 0)
        return log(-1, 1, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

// The board is told the byte count through DATASIZE before the pipe is written. Traffic is logged
// only after the whole frame was taken.
int Mpx3CmdMgr::sendData(const uint8_t* buffer, size_t length, bool logIt)
{
    SyncHold hold(mLock);
    if (!mBoard)
        return log(FPDev::ErrNotConnected, 1, "Cannot send data (rc = %d)", int(FPDev::ErrNotConnected));
    mBoard->writeRegister(address(PERIF_PIPEIN, 0), uint32_t(length));
    int rc = mBoard->writePipe(kPipeIn, buffer, length, kBlockSize);
    // A board that takes fewer bytes than it was given has not taken the frame.
    if (rc >= 0 && uint64_t(rc) < length)
        rc = -1;
    if (rc < 0)
        return log(rc, 1, "Cannot send data (rc = %d)", rc);
    if (logIt && mLog) {
        // The 12-byte OMR frame takes the short "IN " form, the 36-byte DAC frame the "Send data:"
        // form.
        if (length > 31)
            mLog->logBuffer(0, LL_DBG, buffer, length, "Send data:", true, 0, false);
        else
            mLog->logBuffer(0, LL_DBG, buffer, length, "IN ", false, 0, true);
    }
    return int(length);
}

// Does not announce a size itself: the caller must have called setOutputDataSize first. After a
// failure the buffer may hold part of a reply and must not be used.
long Mpx3CmdMgr::receiveData(uint8_t* buffer, size_t length, bool logIt)
{
    SyncHold hold(mLock);
    if (!mBoard)
        return log(FPDev::ErrNotConnected, 1, "Cannot receive data: Device not connected");
    const int64_t rc = mBoard->readPipe(kPipeOut, buffer, length, kBlockSize);
    // A reply shorter than asked for is a failure, never data.
    if (rc >= 0 && uint64_t(rc) != length)
        return log(-1, 1, "Cannot receive data: %lld of %zu bytes received", (long long)rc, length);
    if (rc < 0)
        return log(int(rc), 1, "Cannot receive data (rc = %lld, %s)", (long long)rc,
                   mBoard->transferError(rc).c_str());
    if (logIt && mLog) {
        if (length > 31)
            mLog->logBuffer(0, LL_DBG, buffer, length, "Received data:", true, 0, false);
        else
            mLog->logBuffer(0, LL_DBG, buffer, length, "OUT", false, 0, true);
    }
    return long(length);
}

// The register counts 32-bit words and the shift drops any remainder: 98,328 bytes give 24,582, 39
// bytes give 9.
void Mpx3CmdMgr::setOutputDataSize(uint32_t bytes)
{
    writeRegister(PERIF_PIPEOUT, 0, bytes >> 2, false);
}

// Converts the FIFO's word count to bytes. A failed register read also yields 0, so a caller
// cannot tell it from an empty FIFO except by the last message.
long Mpx3CmdMgr::inOutputFifo()
{
    const long words = readRegister(PERIF_PIPEOUT, 1, true);
    return words > 0 ? words * 4 : 0;
}

long Mpx3CmdMgr::outputDataSent()
{
    const long words = readRegister(PERIF_PIPEOUT, 0, false);
    return words > 0 ? words * 4 : 0;
}

long Mpx3CmdMgr::readWireOut()
{
    SyncHold hold(mLock);
    return mBoard ? long(mBoard->getWireOut(0x21, true)) : long(FPDev::ErrNotConnected);
}

// The hex digits are printed as they stand: 0x21ABCDEF gives "v 2.1 (AB.CD.20EF)". A failed or
// zero read keeps the text of the last successful one, empty at first.
std::string Mpx3CmdMgr::getFirmwareVersion()
{
    SyncHold hold(mLock);
    const int64_t v = mBoard ? mBoard->getWireOut(0x20, true) : -1;
    if (v > 0) {
        const uint32_t w = uint32_t(v);
        mFirmwareVersion = str::format("Firmware v %01X.%01X (%02X.%02X.20%02X)", w >> 28, (w >> 24) & 15,
                                       (w >> 16) & 255, (w >> 8) & 255, w & 255);
    }
    // Level 3 is above 0, so this text also replaces the last message.
    log(0, 3, "FIRM  [%s]", mFirmwareVersion.c_str());
    return mFirmwareVersion;
}

void Mpx3CmdMgr::logPins(const Mpx3Pins& p, uint32_t word)
{
    if (mLog)
        mLog->log(0, LL_DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, FCLR=%d, SHTR=%d, SHRCRW=%d, SYNCLK=%d]",
                  unsigned(word), p.pwr, p.rst, p.enin, p.fclr, p.shtr, p.shrcrw, p.synclk);
}

// Writes the pins it is given without storing them. Lasting changes go into mPins first;
// setSyncClocks relies on this to send a variant that is not kept.
int Mpx3CmdMgr::setPins(Mpx3Pins pins)
{
    SyncHold hold(mLock);
    logPins(pins, pins.word());
    return writeRegister(PERIF_MPX3, MPX3_PINS, pins.word(), false);
}

// mPins takes the new state before the write and keeps it if the write fails, so the next pin
// write of any kind sends it again.
int Mpx3CmdMgr::setPower(bool on)
{
    SyncHold hold(mLock);
    mPins.pwr = on ? 1 : 0;
    return setPins(mPins);
}

int Mpx3CmdMgr::setShutter(uint8_t state)
{
    SyncHold hold(mLock);
    mPins.shtr = state & 1;
    return setPins(mPins);
}

// Raising ENIN ends a transfer and is followed by a sync clock; lowering it is not. The returned
// code is that of the ENIN write, not of the clock.
int Mpx3CmdMgr::setEnableIn(uint8_t state)
{
    SyncHold hold(mLock);
    mPins.enin = state & 1;
    const int rc = setPins(mPins);
    if (rc >= 0 && mPins.enin == 1)
        setSyncClocks();
    return rc;
}

// Sends the kept pins once with SYNCLK set, for example 0x5F for 0x1F. No second write clears the
// bit: it goes back to 0 with the next ordinary pin write, because mPins never holds it.
int Mpx3CmdMgr::setSyncClocks()
{
    SyncHold hold(mLock);
    Mpx3Pins pulse = mPins;
    pulse.synclk = 1;
    const int rc = setPins(pulse);
    mPins.synclk = 0;
    return rc;
}

// The lock is held through both 200 ms pauses, so other threads using the manager wait about 0.4 s
// and cannot slip a pin change into the sequence.
int Mpx3CmdMgr::resetMedipix()
{
    SyncHold hold(mLock);
    logFunction("Reset Medipix");
    enableOutput(0);
    int rc = 0;
    // Once a step has failed, the later ones are skipped and rc keeps the first failure. A skipped
    // step does not touch mPins either.
    auto step = [&](auto&& f) {
        if (rc >= 0)
            rc = f();
    };
    // Writing reset high first makes the next write a real high-to-low change, whatever state the
    // pin was in.
    step([&] { mPins.rst = 1; return setPins(mPins); });
    step([&] { mPins.rst = 0; return setPins(mPins); });
    for (int i = 0; i < 3; ++i)
        step([&] { return setSyncClocks(); });
    if (rc >= 0)
        sleepMs(200);
    step([&] { mPins.rst = 1; return setPins(mPins); });
    for (int i = 0; i < 2; ++i)
        step([&] { return setSyncClocks(); });
    if (rc >= 0)
        sleepMs(200);
    // A successful register write may return a positive value, so it is reduced to 0 here.
    return rc < 0 ? rc : 0;
}

// ---- composite operations ----

int Mpx3CmdMgr::enableOutput(uint8_t state)
{
    return writeRegister(PERIF_MPX3, MPX3_ENOUT, state, true);
}

// Unlike resetMedipix it holds no lock between its steps, so other calls can get in during the
// pauses. The result is 0 even if a pin write failed; the last message then tells.
int Mpx3CmdMgr::resetPower()
{
    logFunction("Reset power");
    setPower(false);
    sleepMs(10);
    setPower(true);
    sleepMs(400);
    return 0;
}

void Mpx3CmdMgr::logFunction(const char* text)
{
    if (mLog)
        mLog->logNoTime(LL_DBG, std::string("\n") + text + "\n--------------------------------------\n");
}

// ENIN is raised even when the send failed, so the chip is not left selected. Only the result of
// sendData is returned. No lock spans the steps, so callers must keep other chip traffic out.
int Mpx3CmdMgr::serialTransfer(const uint8_t* frame, size_t length)
{
    switchDataPerif(PERIF_MPX3, true);
    enableOutput(0);
    setEnableIn(0);
    const int rc = sendData(frame, length, true);
    setEnableIn(1);
    return rc < 0 ? rc : 0;
}

int Mpx3CmdMgr::sendOMR()
{
    logFunction("Send OMR");
    uint8_t frame[12] = {};
    // The OMR starts at byte 1, behind a zero byte, which leaves bytes() at most 11 bytes of room.
    mOmr.bytes(frame + 1);
    return serialTransfer(frame, sizeof frame);
}

// The new OMR is kept even if sending it fails, and later stream lengths and decoding follow it.
int Mpx3CmdMgr::setOMR(OMR omr)
{
    mOmr = omr;
    return sendOMR();
}

// Changes the mode and resends the whole register; the mode stays in mOmr afterwards. Modes used
// here: 0 and 4 read a counter, 2 and 6 load one, 1 precedes the DACs, 5 the test-pulse register,
// 7 the chip ID.
int Mpx3CmdMgr::setOMRMode(uint8_t mode)
{
    mOmr.operationMode = mode;
    return sendOMR();
}

// The last argument has no effect: serialTransfer logs the frame in any case. Five bytes are sent
// as eight.
int Mpx3CmdMgr::sendMpx3Data(const uint8_t* buffer, size_t length, bool)
{
    if (!buffer && length)
        return log(-1005, 1, "No data for %zu bytes", length);
    // Whole 32-bit words: the last one is padded with zeros, never read past the caller's data.
    std::vector<uint8_t> padded((length + 3) / 4 * 4, 0);
    if (length)
        std::memcpy(padded.data(), buffer, length);
    return serialTransfer(padded.data(), padded.size());
}

int Mpx3CmdMgr::sendMpx3DataAndReceive(const uint8_t* send, uint8_t* receive, size_t length, bool logIt)
{
    if (!send || !receive || length == 0)
        return log(-1005, 1, "Invalid exchange of %zu bytes", length);
    switchDataPerif(PERIF_MPX3, true);
    enableOutput(1);
    setEnableIn(0);
    // For a 40-byte exchange this passes 39, so the register gets 9, one less than the ten words
    // read back.
    setOutputDataSize(uint32_t(length - 1));
    const int sent = sendData(send, length, logIt);
    // After a failed send no reply is awaited, but the output and ENIN are still put back below.
    const long received = sent < 0 ? -1 : receiveData(receive, length, logIt);
    enableOutput(0);
    setEnableIn(1);
    if (sent < 0)
        return sent;
    return received < 0 ? int(received) : 0;
}

int Mpx3CmdMgr::drainOutput()
{
    // Bounded: a FIFO that keeps reporting data cannot hold the read for ever.
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
        const long bytes = inOutputFifo();
        if (bytes <= 0)
            return 0;
        // One read is capped at 100,328 bytes, which the next line rounds up to 98 blocks. A FIFO
        // reporting 1,500 bytes is read as 2,048. Anything beyond the cap is left to the next
        // pass.
        const size_t length = std::min<size_t>(size_t(bytes), kReadBuffer + kBlockSize);
        std::vector<uint8_t> scratch((length + kBlockSize - 1) / kBlockSize * kBlockSize);
        setOutputDataSize(uint32_t(scratch.size()));
        const int64_t rc = mBoard ? mBoard->readPipe(kPipeOut, scratch.data(), scratch.size(), kBlockSize)
                                  : int64_t(FPDev::ErrNotConnected);
        if (rc < 0)
            return log(int(rc), 1, "Cannot empty the output FIFO (rc = %lld, %s)", (long long)rc,
                       mBoard ? mBoard->transferError(rc).c_str() : "Device not connected");
        if (uint64_t(rc) != scratch.size())
            return log(-1, 1, "Cannot empty the output FIFO: %lld of %zu bytes received", (long long)rc,
                       scratch.size());
        if (mLog)
            mLog->log(0, LL_DBG, "%zu bytes left from an earlier read dropped", scratch.size());
    }
    return log(-1, 1, "Output FIFO does not empty (%d reads)", kMaxDrainReads);
}

// The stream is read with padding, so buffer must hold more than n bytes. On failure the output is
// still disabled and ENIN raised, which lets the next command start from the usual state.
int Mpx3CmdMgr::readMpx3Data(uint8_t* buffer, size_t n)
{
    // What a failed or timed-out read left in the FIFO would be taken for this read's stream.
    if (int rc = drainOutput())
        return rc;
    switchDataPerif(PERIF_MPX3, true);
    enableOutput(1);
    setEnableIn(0);
    // Adds ten bytes and rounds to whole words. A full 12-bit read has n = 98,317: 98,327 / 4 +
    // 0.5 = 24,582.25, so 24,582 words or 98,328 bytes, which fits kReadBuffer.
    const size_t words = size_t(std::floor(double(n + 10) / 4.0 + 0.5));
    const size_t bytes = 4 * words;
    setOutputDataSize(uint32_t(bytes));
    // Starts the readout, so it comes after the output, ENIN and size are set. The low bits carry
    // the bit count less two: 786,622 for 24,582 words.
    writeRegister(PERIF_MPX3, MPX3_READDATA, 0xA0000000u | uint32_t(32 * words - 2), false);
    // receiveData keeps the reason of a failure as the last message.
    const long rc = receiveData(buffer, bytes, false);
    enableOutput(0);
    setEnableIn(1);
    // setEnableIn(1) has already sent one sync clock; this is a second one.
    setSyncClocks();
    return rc < 0 ? int(rc) : 0;
}

int Mpx3CmdMgr::setDacs(const uint16_t* dacs, size_t count)
{
    if (!dacs || count < MPX3RX_DAC_COUNT)
        return log(-1005, 1, "Invalid DAC array (%zu values, %u needed)", dacs ? count : 0, MPX3RX_DAC_COUNT);
    uint8_t packed[MPX3RX_DAC_FRAME_SIZE];
    fillMpx3DacStream(dacs, MPX3RX_DAC_COUNT, packed);
    uint8_t frame[36] = {};
    frame[0] = 0xA0;
    // The first three packed bytes are left out and the next 34 fill the frame from byte 2, so the
    // packed buffer must hold at least 37 bytes.
    std::memcpy(frame + 2, packed + 3, sizeof frame - 2);
    // The mode must reach the chip before the frame it describes, so a failure here stops the DACs
    // from being sent under another mode. The OMR stays in mode 1 afterwards.
    if (int rc = setOMRMode(1))
        return rc;
    return serialTransfer(frame, sizeof frame);
}

int Mpx3CmdMgr::setCTPR(const unsigned char* ctpr)
{
    if (!ctpr)
        return log(-1005, 1, "No test-pulse register given");
    logFunction("Set CTPR");
    uint8_t frame[52] = {};
    frame[1] = 0xA0;
    // Both the byte order and the bits in each byte are reversed: ctpr[31] goes to frame[3], and
    // bit 0 of ctpr[0] ends up as the top bit of frame[34].
    for (int i = 0; i < 32; ++i)
        frame[3 + i] = reverseBits(ctpr[31 - i]);
    if (int rc = setOMRMode(5))
        return rc;
    return serialTransfer(frame, sizeof frame);
}

// The high nibble of byte 0 gives the letter (1 is A), its low nibble the number, and byte 1 with
// the low nibble of byte 2 the 12-bit wafer. Bytes 35 23 01 (hex) give "C05-W0291". wafer and
// number may be null.
std::string Mpx3CmdMgr::getFuseText(const uint8_t* bytes, int* wafer, int* number)
{
    const int w = (bytes[2] & 15) << 8 | bytes[1];
    const int n = bytes[0] & 15;
    if (wafer)
        *wafer = w;
    if (number)
        *number = n;
    return str::format("%c%02d-W%04d", char(0x40 | (bytes[0] >> 4)), n, w);
}

// Makes a 40-byte exchange in OMR mode 7 and leaves the kept OMR in that mode.
std::string Mpx3CmdMgr::readChipID()
{
    logFunction("Read Chip ID");
    setOMRMode(7);
    uint8_t frame[40] = {};
    frame[0] = 0xA0;
    uint8_t answer[40] = {};
    switchDataPerif(PERIF_MPX3, true);
    enableOutput(1);
    setEnableIn(0);
    setOutputDataSize(39);
    const int sent = sendData(frame, sizeof frame, true);
    const long received = sent < 0 ? -1 : receiveData(answer, sizeof answer, true);
    enableOutput(0);
    setEnableIn(1);
    if (sent < 0 || received < 0)
        return std::string();
    // The ID lies in answer bytes 24 to 26 with its bits reversed: 0xAC there is read as 0x35. The
    // upper half of the third byte is not part of the ID and is masked off.
    const uint8_t id[3] = {reverseBits(answer[24]), reverseBits(answer[25]), uint8_t(reverseBits(answer[26]) & 0x0F)};
    return getFuseText(id, nullptr, nullptr);
}

// A row block of code 3 means 8 rows, and each step of readoutWidth halves the columns. A full
// 12-bit read gives (786,432 + 34) >> 3 = 98,308, plus 9, so 98,317 bytes; a full 1-bit read gives
// 8,205.
size_t Mpx3CmdMgr::counterStreamLength() const
{
    const size_t rows = mOmr.rowBlockSelect ? size_t(1) << (mOmr.rowBlock & 7) : 256;
    const size_t columns = size_t(256) >> (mOmr.readoutWidth & 3);
    const size_t bits = mOmr.counterDepth == 0 ? 1 : mOmr.counterDepth == 1 ? 6 : 12;
    return ((rows * columns * bits + 34) >> 3) + 9;
}

// counter picks the OMR mode only: 0 for the first counter, 4 for any other value. Depth and
// selection come from the kept OMR.
int Mpx3CmdMgr::readMatrixStream(uint8_t* buffer, uint8_t counter)
{
    if (int rc = setOMRMode(counter != 0 ? 4 : 0))
        return rc;
    return readMpx3Data(buffer, counterStreamLength());
}

// For 24-bit data, replace belongs to the first (high) read only: on the low read it would clear
// the high half already in the matrix.
void Mpx3CmdMgr::decodeCounterStream(const uint8_t* buffer, unsigned int* matrix, bool lowCounter, bool convert,
                                     bool replace) const
{
    const unsigned depth = depthBits(mOmr.counterDepth);
    // A low 12-bit counter is decoded and converted in one pass; the other cases take the separate
    // steps below.
    if (convert && depth == 12 && lowCounter) {
        deserializeMpx3ToCounts(buffer + 4, matrix, depth, mOmr.rowBlockSelect, mOmr.rowBlock,
                                mOmr.columnBlockSelect, mOmr.columnBlock, mOmr.readoutWidth, true, replace);
        return;
    }
    // Must come before decoding, which ORs its bits into what the matrix holds.
    if (replace && matrix)
        std::memset(matrix, 0, MPX3_CHIP_PIXELS * sizeof(unsigned int));
    deserializeMpx3(buffer + 4, matrix, depth, mOmr.rowBlockSelect, mOmr.rowBlock, mOmr.columnBlockSelect,
                    mOmr.columnBlock, mOmr.readoutWidth, lowCounter);
    // One-bit values need no table: 0 and 1 are already counts.
    if (!convert || depth == 1)
        return;
    // A 24-bit value is converted once its low half (read last) is in, both halves together.
    if (depth == 24 && !lowCounter)
        return;
    convertCountsMpx3(matrix, MPX3_CHIP_PIXELS, uint8_t(depth), lowCounter, true);
}

int Mpx3CmdMgr::readMatrixSingleCounter(unsigned int* matrix, uint8_t counter, bool lowCounter, bool convert,
                                        bool replace)
{
    if (!matrix)
        return log(-1005, 1, "No matrix given");
    logFunction(str::format("Read Matrix Single Counter %d", int(counter)).c_str());
    // The stream lands in a scratch buffer, so the matrix is not touched until the read has
    // succeeded.
    std::vector<uint8_t> buffer(kReadBuffer, 0);
    if (int rc = readMatrixStream(buffer.data(), counter))
        return rc;
    decodeCounterStream(buffer.data(), matrix, lowCounter, convert, replace);
    return 0;
}

// Sends the stream as two frames of 49,152 data bytes each. If the second fails, the first half
// has already gone to the chip.
int Mpx3CmdMgr::writeMatrixStream(const uint8_t* stream, uint8_t counter)
{
    // The load needs a full-width 12-bit OMR whatever the user has set. The kept one comes back
    // even when sending failed, so later reads still use the user's depth; the chip itself holds
    // the load OMR until the next one is sent.
    const OMR kept = mOmr;
    mOmr.operationMode = counter != 0 ? 6 : 2;
    mOmr.counterDepth = 2;
    mOmr.readoutWidth = 0;
    mOmr.rowBlock = 7;
    const int sent = sendOMR();
    mOmr = kept;
    if (sent != 0)
        return sent;
    std::vector<uint8_t> frame(kLoadFrame);
    for (int half = 0; half < 2; ++half) {
        // Each frame is 3 leading bytes, 49,152 data bytes and 57 zeros, 49,212 in all.
        std::fill(frame.begin(), frame.end(), 0);
        frame[1] = 0xA0;
        std::memcpy(frame.data() + 3, stream + size_t(half) * kLoadHalf, kLoadHalf);
        switchDataPerif(PERIF_MPX3, true);
        enableOutput(0);
        setEnableIn(0);
        const int rc = sendData(frame.data(), kLoadFrame, true);
        setEnableIn(1);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int Mpx3CmdMgr::writeMatrixSingleCounter(const unsigned int* matrix, uint8_t counter, bool lowCounter)
{
    if (!matrix)
        return log(-1005, 1, "No matrix given");
    logFunction(str::format("Write Matrix Single Counter %d", int(counter)).c_str());
    // Larger than the 98,304 bytes that writeMatrixStream takes from it; the rest is not sent.
    std::vector<uint8_t> buffer(kReadBuffer, 0);
    serializeMpx3(matrix, MPX3_CHIP_PIXELS, buffer.data(), buffer.size(), lowCounter, false);
    return writeMatrixStream(buffer.data(), counter);
}

// The tick count is split over two registers, 40 bits in all, which covers about 10,900 seconds.
// 100 s is 10,081,000,000 ticks: 2 in the high register, 1,491,065,408 in the low. If both writes
// fail the sum is -2, so test the sign, not for -1.
int Mpx3CmdMgr::setShutterTime(double seconds)
{
    const double t = seconds * kTicksPerSecond;
    // Zero, negative, NaN and huge times become 0 ticks; the upper limit lies below 2^64, beyond
    // which the conversion would be undefined.
    const uint64_t ticks = (t > 0.0 && t < 1.8e19) ? uint64_t(t) : 0;
    return writeRegister(PERIF_MPX3, MPX3_TMRLOW, uint32_t(ticks), true) +
           writeRegister(PERIF_MPX3, MPX3_TMRHIGH, uint32_t(ticks >> 32) & 0xFF, true);
}

// abort may be null. An abort merely ends the wait and also returns 0: nothing here closes the
// shutter or stops the timer, so the caller has to check its own flag.
int Mpx3CmdMgr::openShutterForTime(double seconds, const std::atomic<bool>* abort)
{
    logFunction("Open shutter for time");
    setShutterTime(seconds);
    writeRegister(PERIF_MPX3, MPX3_SHTROPEN, 0, true);
    while (!(abort && *abort)) {
        const long pins = readRegister(PERIF_MPX3, MPX3_PINS, true);
        // A board that no longer answers ends the wait with its failure.
        if (pins < 0)
            return int(pins);
        if ((pins & 1) == 0)
            break;
        // Exposures up to 0.5 s are polled without a pause, so their end is noticed quickly;
        // longer ones are checked about every 10 ms.
        if (seconds > 0.5)
            sleepMs(10);
    }
    return 0;
}

int Mpx3CmdMgr::readAcqRunning()
{
    const long pins = readRegister(PERIF_MPX3, MPX3_PINS, true);
    return pins < 0 ? int(pins) : int(pins & 1);
}

// The bit is not shifted down: running is reported as 2, not 1, so test for a value above 0.
int Mpx3CmdMgr::readTpRunning()
{
    const long pins = readRegister(PERIF_MPX3, MPX3_PINS, true);
    return pins < 0 ? int(pins) : int(pins & 2);
}

} // namespace HwVessa
