/*
 * Drives one Medipix3 chip through an FTDI transport by turning each request into command packets
 * sent with mCmdMgr. mOmr and mPins are local copies of the operation mode register and the pin
 * word: methods change fields and then send the whole record, so the state left by one call is
 * what the next one sends. Matrix, DAC and ID transfers first send an OMR with the wanted mode and
 * then the data block or read request. startAcquisition() prepares timer, counters and
 * configuration under mDevLock, and acqFunc() then runs the frames, taking mDevLock and mAcqLock
 * for each. Bias, ADC, interface DAC and flash share the SPI commands, where a chip select is set,
 * bytes are moved and the select is released. initDevice() has to run first, since it creates the
 * transport and the command manager.
 */
#include "logsection.h"
#include "mpx3dev.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace HwTammet {

namespace {

using M = Mpx3CmdMgr;

constexpr uint8_t PERF_MPX = M::PERF_MPX;
constexpr uint8_t PERF_INF = BrennorCmdMgr::PERF_INF;
constexpr uint8_t PERF_SPI = BrennorCmdMgr::PERF_SPI;
constexpr uint8_t PERF_ACQ = BrennorCmdMgr::PERF_ACQ;
constexpr uint8_t PERF_RST = BrennorCmdMgr::PERF_RST;
// SPI commands.
constexpr uint8_t SPI_DATA = 0, SPI_SET = 1, SPI_CS = 2, SPI_SEND = 3;
// ACQ commands.
constexpr uint8_t ACQ_START = 1, ACQ_STOP = 2, ACQ_CNTLOW = 3, ACQ_CNTHIGH = 4, ACQ_CNT1 = 6;
// Operation modes of the OMR.
constexpr uint8_t OM_READ_LOW = 0, OM_DACS = 1, OM_LOAD_LOW = 2, OM_READ_DACS = 3, OM_READ_HIGH = 4, OM_CTPR = 5,
                  OM_LOAD_HIGH = 6, OM_CHIP_ID = 7;
// Ticks of the board's acquisition counter per second (20 ns).
constexpr double kTicksPerSecond = 5e7;
constexpr int kErrInvalidArg = ZV_ERR_INVALID_ARG;
// SPI chip selects of the board.
constexpr uint8_t CS_ADC = 1, CS_IFDAC = 2, CS_FLASH = 3, CS_BIAS = 4;

// Mirrors the bit order: bit i of the input lands at bit 7 - i. For example 0x13 (00010011)
// becomes 0xC8 (11001000).
uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// Bit i of the stream (most significant bit of each byte first).
inline bool streamBit(const uint8_t* stream, unsigned i)
{
    // For i = 10 this reads byte 1 and shifts by 7 - 2 = 5, so it tests mask 0x20.
    return (stream[i / 8] >> (7 - i % 8)) & 1u;
}

} // namespace

// ---- construction -----------------------------------------------------------------------------

std::string Mpx3Dev::getDevSerNum(const std::string& description)
{
    // The serial text follows the first ": ", and a description without that mark gives an empty
    // string. "X: 123 A" gives "123 A" and then, with the channel suffix cut, "123".
    const size_t at = description.find(": ");
    if (at == std::string::npos)
        return std::string();
    std::string text = description.substr(at + 2);
    if (text.size() >= 3 && text.find(" A") != std::string::npos)
        text.resize(text.size() - 2);
    return text;
}

// Opens nothing; null texts become empty strings. mBiasParams is built from mBiasType, and members
// are initialised in the order of their declaration, so mBiasType has to stay declared before it
// in the class.
Mpx3Dev::Mpx3Dev(const char* description, zv::IZarvo* core, const char* logDir, const char* settings,
                 const char* biasType)
    : AMpx3Dev(description, core, logDir, settings), mBiasType(biasType ? biasType : ""),
      mBiasParams(mBiasType, false), mDescription(description ? description : "")
{
    mBiasParams.senseVariant = 1;
    info.name = "Tammet";
    info.type = ZV_DEVINFO_TYPE_TAMMET;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    serialText = getDevSerNum(mDescription);
    char* end = nullptr;
    // The whole text has to be a decimal number: "123" gives 123, while "12X" stops the parse at
    // the X and gives serial 0, as does an empty text.
    const long number = std::strtol(serialText.c_str(), &end, 10);
    info.serial = (!serialText.empty() && end && *end == '\0') ? uint32_t(number) : 0;
    mpxInfo.chipType = ZV_CHIPTYPE_MPX3;
    // The shortest time is one 20 ns tick of the acquisition counter. The longest, one day, is
    // 4.32e12 ticks and fits the 48 bits that setTimer() can send.
    mpxInfo.acqTimeMin = 2e-8;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 1;
    mpxInfo.supportedAcqModes = 3;
    mpxInfo.sensorRefreshSupported = false;
}

// The thread has to be gone first because it uses the transport and the command manager.
// closeDevice() already clears both pointers below, so these deletes matter only when there was no
// transport to close.
Mpx3Dev::~Mpx3Dev()
{
    waitForThread();
    if (mTransport)
        closeDevice();
    delete mCmdMgr;
    mCmdMgr = nullptr;
    delete mFlash;
    mFlash = nullptr;
}

void Mpx3Dev::logFunction(const char* name)
{
    // The lock covers the test as well as the write, because initDevice() deletes the log and
    // clears the pointer under the same lock.
    SyncHold hold(logLock);
    if (log)
        logSection(log, name);
}

int Mpx3Dev::checkConnected(bool needChip)
{
    // Both conditions are needed: connected alone does not prove that mCmdMgr, which the callers
    // dereference next, exists. With needChip the call also fails while noChip is set, which
    // initDevice() clears only after an ID was read.
    if (!connected || !mCmdMgr)
        return logError(1, needChip ? "Device not connected or no chip" : "Device not connected");
    if (needChip && noChip)
        return logError(1, "Device not connected or no chip");
    return 0;
}

// ---- life -------------------------------------------------------------------------------------

int Mpx3Dev::initDevice()
{
    AMpx3Dev::initDevice();
    // A thread left from an earlier opening still uses the two objects deleted next, so it has to
    // end before them.
    waitForThread();
    delete mCmdMgr;
    delete mTransport;
    mTransport = new FtdiDev(mDescription, false);
    mCmdMgr = new Mpx3CmdMgr(mTransport, log);
    logError(2, "Lib Version : %s", kLibVersion);
    if (rawLog && log)
        mTransport->mTraceFile = log->filePath + ".raw";
    const int opened = mTransport->openDevice(true, 0);
    mTransport->clearBuffers();
    mTransport->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    if (opened != 0) {
        logError(opened, "Cannot open device %s, error=%d (%s)", mDescription.c_str(), opened,
                 mTransport->lastError().c_str());
        // The manager borrows both the transport and the log, so it goes before either. The
        // dispatcher's pointer is cleared before the log is deleted so that it does not keep a
        // dangling one.
        delete mCmdMgr;
        mCmdMgr = nullptr;
        {
            SyncHold hold(logLock);
            dispatcher.log = nullptr;
            delete log;
            log = nullptr;
        }
        delete mTransport;
        mTransport = nullptr;
        return opened;
    }
    // Set before the set-up steps because readFlashParameters() at the end goes through
    // checkConnected(false), which refuses while this is false.
    connected = true;
    logFunction("Init Device");
    resetDevice();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mFirmware = readFirmware();
    logError(2, "Firmware is: %s", mFirmware.c_str());
    // Power cycle: pwr goes off, then on, with rst held at 0 throughout. The 200 ms pause lets the
    // supply settle before resetMedipix() releases the reset and the chip is asked for its ID.
    mPins.pwr = 0;
    mPins.rst = 0;
    sendPins();
    mPins.pwr = 1;
    sendPins();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    resetMedipix();
    // A failed ID read does not end the opening by itself. checkChipIds() gets the result and
    // decides; an empty answer means that the device is accepted.
    const int idResult = readChipIDs();
    const std::string refused = checkChipIds(mDescription, chipIds, idResult, lastError());
    if (!refused.empty()) {
        // A refusal is returned as the read's own code when that is negative, otherwise as -1.
        // closeDevice() then undoes the whole opening, power pin included.
        const int rc = logError(idResult < 0 ? idResult : -1, "%s", refused.c_str());
        closeDevice();
        chipIds = knownChipIds();
        return rc;
    }
    if (chipCount > 0)
        noChip = false;
    // Comes after readFirmware() because the firmware text is copied into a parameter here.
    initParameters();
    readFlashParameters();
    // The limits are published only after readFlashParameters(), which hands mBiasParams on
    // together with the values loaded from flash.
    mpxInfo.biasMin = mBiasParams.minBias;
    mpxInfo.biasMax = mBiasParams.maxBias;
    return 0;
}

// Asks a running series to stop and waits for its thread, at most kThreadStopSeconds plus one
// exposure. Do not call it while holding mDevLock or mAcqLock: the thread needs both for its frame
// and the wait would run to its limit.
void Mpx3Dev::waitForThread()
{
    if (!mAcqThread.threadAlive())
        return;
    mAbort = true;
    if (!mAcqThread.waitUntilLeft(kThreadStopSeconds + mAcqTime))
        logError(-1, "The acquisition thread did not end within %.1f s", kThreadStopSeconds + mAcqTime);
}

int Mpx3Dev::closeDevice()
{
    waitForThread();
    int closeResult = 0;
    if (mTransport) {
        // The chip is powered down while the link is still open, as no pin can be changed after
        // the transport has closed.
        mPins.pwr = 0;
        mPins.rst = 0;
        if (mCmdMgr)
            sendPins();
        closeResult = mTransport->closeDevice();
        if (closeResult < 0)
            logError(closeResult, "Cannot close device %s, error=%d (%s)", mDescription.c_str(), closeResult,
                     mTransport->lastError().c_str());
        delete mTransport;
        mTransport = nullptr;
    }
    connected = false;
    delete mCmdMgr;
    mCmdMgr = nullptr;
    delete mFlash;
    mFlash = nullptr;
    const int result = AMpx3Dev::closeDevice();
    // A failure to close the transport takes precedence over the base class's result, but the rest
    // of the clean-up has run in either case.
    return closeResult < 0 ? closeResult : result;
}

int Mpx3Dev::resetDevice()
{
    // Without a manager checkConnected(false) cannot pass, so its logged error is what the caller
    // gets. The other senders below use the same pattern.
    if (!mCmdMgr)
        return checkConnected(false);
    return mCmdMgr->send(PERF_RST, 1, 0, 0, 0, 0, 0);
}

// ---- pins, OMR, chip --------------------------------------------------------------------------

int Mpx3Dev::sendPins()
{
    if (!mCmdMgr)
        return checkConnected(false);
    // The whole pin word goes out each time, its low 16 bits in the last two data bytes: 0x0105 is
    // sent as 0, 0, 0x01, 0x05. A changed field of mPins has no effect on the board until this
    // runs.
    const uint32_t v = mPins.value();
    return mCmdMgr->send(PERF_MPX, M::MPX_PINS, 0, 0, uint8_t(v >> 8), uint8_t(v), 0);
}

// Steps the pins through three states: rst low with pin9 high, then rst and outen high, then outen
// and pin9 back to 0. rst stays at 1 afterwards. pwr is not touched, so the chip has to be powered
// already; results of the sends are not reported.
int Mpx3Dev::resetMedipix()
{
    if (!mCmdMgr)
        return checkConnected(false);
    logFunction("Reset Medipix");
    mPins.rst = 0;
    mPins.outen = 0;
    mPins.pin9 = 1;
    sendPins();
    mPins.rst = 1;
    mPins.outen = 1;
    mPins.pin9 = 1;
    sendPins();
    mPins.outen = 0;
    mPins.pin9 = 0;
    sendPins();
    return 0;
}

// rst is pulled to 0 in both directions, so after switching on the chip remains in reset until
// resetMedipix() raises the pin again.
int Mpx3Dev::setPower(bool on)
{
    mPins.pwr = on ? 1 : 0;
    mPins.rst = 0;
    sendPins();
    return 0;
}

// Replaces the complete local copy, so the caller's pwr and rst values take effect too. To change
// a single pin, start from the current set.
int Mpx3Dev::setPins(const Mpx3Pins& pins)
{
    mPins = pins;
    return sendPins();
}

int Mpx3Dev::setEnableIn(uint8_t enableIn, bool outputEnable)
{
    mPins.enin = enableIn;
    mPins.outen = outputEnable ? 1 : 0;
    const int rc = sendPins();
    // Only for the value 1 is a single zero data byte sent after the pins, and the result is then
    // that of the data byte.
    if (enableIn == 1 && mCmdMgr) {
        const uint8_t zero = 0;
        return mCmdMgr->send(PERF_MPX, M::MPX_DATA, &zero, 1, M::FLAG_D | M::FLAG_A);
    }
    return rc;
}

int Mpx3Dev::sendOMR()
{
    if (!mCmdMgr)
        return checkConnected(false);
    {
        SyncHold hold(logLock);
        if (log)
            log->logNoTime(LL_DBG, "Send OMR\n");
    }
    // The full register is packed from mOmr on each call. Whoever needs a certain mode has to set
    // operationMode first, because the mode of the previous operation otherwise goes out again.
    uint8_t frame[10];
    mOmr.bytes(frame);
    const int rc = mCmdMgr->send(PERF_MPX, M::MPX_CHIP, frame, sizeof frame, M::FLAG_D | M::FLAG_A);
    {
        SyncHold hold(logLock);
        if (log)
            log->logNoTime(LL_DBG, "\n");
    }
    return rc;
}

int Mpx3Dev::sendOpPresync()
{
    if (!mCmdMgr)
        return checkConnected(false);
    const uint8_t data[2] = {0xA0, 0x00};
    return mCmdMgr->send(PERF_MPX, M::MPX_DATA, data, sizeof data, M::FLAG_D | M::FLAG_A);
}

int Mpx3Dev::fastClearMatrix()
{
    if (!mCmdMgr)
        return checkConnected(false);
    logFunction("Fast Clear Matrix");
    // fclr has to be low while the 80 zero bytes are sent and is raised again even if that send
    // failed. The result returned is that of the data block.
    mPins.fclr = 0;
    sendPins();
    const uint8_t zeros[80] = {};
    const int rc = mCmdMgr->send(PERF_MPX, M::MPX_DATA, zeros, sizeof zeros, M::FLAG_D | M::FLAG_A);
    mPins.fclr = 1;
    sendPins();
    return rc;
}

std::string Mpx3Dev::readFirmware()
{
    if (!mCmdMgr)
        return std::string();
    logFunction("Read Firmware");
    // One byte more than is requested, so the text stays terminated even when all 29 bytes arrive.
    // A failed or short reply simply gives an empty or shorter string.
    char buffer[30] = {};
    mCmdMgr->sendRecv(PERF_INF, 1, 0, 0, 0, 0, reinterpret_cast<uint8_t*>(buffer), 29, M::FLAG_O, 2.0);
    return std::string(buffer);
}

int Mpx3Dev::readChipIDs()
{
    if (!mCmdMgr)
        return checkConnected(false);
    logFunction("Read Chip IDs (OMR and E-Fuses)");
    // IDs read over a link out of step may be another reply's bytes.
    if (int rc = syncLink())
        return rc;
    uint8_t reply[39] = {};
    // The same exchange runs four times and reply is cleared before each, so the ID comes from the
    // last round alone. A failure in any round ends the read.
    for (int i = 0; i < 4; ++i) {
        mOmr.operationMode = OM_CHIP_ID;
        if (int rc = sendOMR())
            return rc;
        // outen is raised just for this block and lowered before the send result is looked at, so
        // that a failed send does not leave the output enabled.
        mPins.outen = 1;
        sendPins();
        uint8_t block[38] = {0xA0};
        const int sent = mCmdMgr->send(PERF_MPX, M::MPX_CHIP, block, sizeof block, M::FLAG_D | M::FLAG_O | M::FLAG_A);
        mPins.outen = 0;
        sendPins();
        if (sent != 0)
            return sent;
        std::memset(reply, 0, sizeof reply);
        size_t got = sizeof reply;
        if (int rc = mCmdMgr->receiveRaw(reply, &got, 0.5))
            return rc;
        // A short reply counts as success for receiveRaw(), hence this test. Zeros in place of the
        // missing fuse bytes would otherwise turn into the plausible looking ID "@00-W0000".
        if (got < sizeof reply)
            return logError(-1, "Chip ID reply too short: %zu of %zu bytes", got, sizeof reply);
    }
    if (mCmdMgr->outOfStep())
        return logError(-1, "Chip ID read over a link out of step (%s)", mCmdMgr->lastError().c_str());
    // The fuse bytes arrive with their bits mirrored. Reply bytes A2 0C 80 become 45 30 01: letter
    // 0x40 + 4 = 'D', number 5, wafer 0x30 + 256 * 1 = 304, which prints as "D05-W0304".
    const uint8_t f0 = reverseBits(reply[24]);
    const uint8_t f1 = reverseBits(reply[25]);
    const uint8_t f2 = reverseBits(reply[26]);
    char id[32];
    std::snprintf(id, sizeof id, "%c%02d-W%04d", char(0x40 + (f0 >> 4)), f0 & 0x0F, f1 + 256 * (f2 & 0x0F));
    chipIds.clear();
    chipIds.push_back(id);
    chipCount = 1;
    logError(0, "ChipID is: %s", id);
    return 0;
}

// The same text as in readChipIDs(), but from bytes whose bits are already in normal order: 45 30
// 01 gives "D05-W0304", wafer 304 and number 5. A null fuses gives an empty string and leaves both
// outputs untouched; each output may be null.
std::string Mpx3Dev::getFuseText(const uint8_t* fuses, int* wafer, int* number)
{
    if (!fuses)
        return std::string();
    const int n = fuses[0] & 0x0F;
    // Only the low nibble of the third byte belongs to the wafer number; the mask drops the upper
    // one after the shift.
    const int w = ((fuses[2] << 8) & 0xFFF) | fuses[1];
    char id[32];
    std::snprintf(id, sizeof id, "%c%02d-W%04d", char(0x40 + (fuses[0] >> 4)), n, w);
    if (wafer)
        *wafer = w;
    if (number)
        *number = n;
    return id;
}

// ---- configuration, DACs, CTPR ------------------------------------------------------------------

int Mpx3Dev::setConfig(zv::_mpx3Config value)
{
    // Translates the configuration into register fields and sends them. operationMode is not among
    // them, so the register goes out with the mode set last; startAcquisition() relies on this by
    // choosing the mode just before.
    AMpx3Dev::setConfig(value);
    mOmr.counterDepth = value.depth;
    mOmr.gainMode = value.gain;
    mOmr.readWrite = value.continuousReadWrite & 1;
    mOmr.chargeSumming = value.chargeSumming & 1;
    mOmr.colourMode = value.colorMode & 1;
    mOmr.polarity = value.polarityPositive & 1;
    mOmr.equalization = value.equalize & 1;
    mOmr.discCsmSpm = value.discCsmSpm & 1;
    // 0 selects all rows. Other values are stored less one, as the exponent that streamBytes()
    // uses: 4 becomes 3, which means 1 << 3 = 8 rows.
    const uint8_t r = value.rowBlock;
    mOmr.rowBlockSelect = r != 0 ? 1 : 0;
    mOmr.rowBlock = r != 0 ? uint8_t(r - 1) : 0;
    const uint8_t c = value.columnBlock;
    // One number selects both width and position: 0 is all 256 columns, 1-8 a block of 32, 9-12
    // one of 64, and above that one of 128. The position is always counted in units of 32 columns,
    // so 10 gives width code 2 at block 2, and 14 gives width code 1 at block 4.
    if (c == 0) {
        mOmr.readoutWidth = 0;
        mOmr.columnBlock = 0;
        mOmr.columnBlockSelect = 0;
    } else if (c <= 8) {
        mOmr.readoutWidth = 3;
        mOmr.columnBlock = uint8_t(c - 1);
        mOmr.columnBlockSelect = 1;
    } else if (c <= 12) {
        mOmr.readoutWidth = 2;
        mOmr.columnBlock = uint8_t(2 * (c - 9));
        mOmr.columnBlockSelect = 1;
    } else {
        mOmr.readoutWidth = 1;
        mOmr.columnBlock = uint8_t(4 * (c - 13));
        mOmr.columnBlockSelect = 1;
    }
    return sendOMR();
}

int Mpx3Dev::senseDac(uint32_t, uint32_t dac)
{
    // Entry 0 of the table is not a valid choice here: DAC index 0 uses entry 1, so the highest
    // index is the table size less two. The chip argument is ignored.
    if (dac + 1 >= sizeof MPX3RX_DACS_SENSE)
        return logError(kErrInvalidArg, "Invalid DAC index %u (0-%zu)", dac, sizeof MPX3RX_DACS_SENSE - 2);
    mOmr.senseDac = MPX3RX_DACS_SENSE[dac + 1];
    // This mode stays in mOmr after the call. A later operation that needs another one has to set
    // it itself.
    mOmr.operationMode = OM_DACS;
    return sendOMR();
}

int Mpx3Dev::setExtDac(uint32_t, uint32_t dac, double volts)
{
    if (dac + 1 >= sizeof MPX3RX_DACS_SENSE)
        return logError(kErrInvalidArg, "Invalid DAC index %u (0-%zu)", dac, sizeof MPX3RX_DACS_SENSE - 2);
    mOmr.extDac = MPX3RX_DACS_SENSE[dac + 1];
    mOmr.operationMode = OM_DACS;
    // The chip's external DAC selection is sent before the voltage is put on interface DAC 2. A
    // negative voltage leaves that DAC as it was, although the selection has already been changed.
    if (int rc = sendOMR())
        return rc;
    return setInterfaceDac(2, volts);
}

int Mpx3Dev::getDacAnalogValue(unsigned chip, unsigned dac, double* volts)
{
    // The DAC has to be switched to the sense output first, because the ADC reads whatever that
    // output carries at the moment.
    if (int rc = senseDac(chip, dac))
        return rc;
    return analogValue(chip, volts);
}

int Mpx3Dev::setDacs(const uint16_t* values, uint32_t count, int)
{
    if (!values || count < uint32_t(mDacCount))
        return logError(kErrInvalidArg, "Invalid DAC values: %u given, %d needed", values ? count : 0, mDacCount);
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Set DACs");
    uint8_t frame[MPX3RX_DAC_FRAME_SIZE];
    fillMpx3DacStream(values, MPX3RX_DAC_COUNT, frame);
    uint8_t block[36] = {0xA0, 0x00};
    // The frame is 0x00 0xA0 0x00 and the DAC bits.
    std::memcpy(block + 2, frame + 3, sizeof block - 2);
    // The OMR precedes the block because its mode decides what the chip does with the bytes that
    // follow. The block itself is two lead bytes and 34 bytes of DAC data.
    mOmr.operationMode = OM_DACS;
    if (int rc = sendOMR())
        return rc;
    return mCmdMgr->send(PERF_MPX, M::MPX_CHIP, block, sizeof block, M::FLAG_D | M::FLAG_A);
}

int Mpx3Dev::readDacs(uint16_t* values, size_t count)
{
    if (!values || count < size_t(mDacCount))
        return logError(kErrInvalidArg, "Invalid DAC buffer: %zu values, %d needed", values ? count : 0, mDacCount);
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Read DACs");
    // The bits are only ORed in below, so old contents of the buffer would show through without
    // this. Entries beyond the DACs stay 0.
    std::fill(values, values + count, uint16_t(0));
    mOmr.operationMode = OM_READ_DACS;
    if (int rc = sendOMR())
        return rc;
    uint8_t block[38] = {0xA0};
    if (int rc = mCmdMgr->send(PERF_MPX, M::MPX_CHIP, block, sizeof block, M::FLAG_D | M::FLAG_O | M::FLAG_A))
        return rc;
    uint8_t reply[39] = {};
    size_t got = sizeof reply;
    if (int rc = mCmdMgr->receiveRaw(reply, &got, 0.5))
        return rc;
    if (got < sizeof reply)
        return logError(-1, "DAC reply too short: %zu of %zu bytes", got, sizeof reply);
    // The DACs arrive last one first, each with its top bit first, starting at reply byte 4. If
    // the last DAC is 9 bits deep, stream bits 0-8 are its bits 8-0 and stream bit 9 is the top
    // bit of the DAC before it. The counter runs on across DACs and must not be reset.
    unsigned bit = 0;
    for (int d = int(MPX3RX_DAC_COUNT) - 1; d >= 0; --d)
        for (int k = MPX3RX_DACS_DEPTH[d] - 1; k >= 0; --k, ++bit)
            if (streamBit(reply + 4, bit))
                values[d] |= uint16_t(1u << k);
    return 0;
}

int Mpx3Dev::setCTPR(const uint8_t* ctpr, size_t size)
{
    if (!ctpr || size < 32)
        return logError(kErrInvalidArg, "Invalid CTPR: %zu bytes given, 32 needed", ctpr ? size : 0);
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Set CTPR");
    mOmr.operationMode = OM_CTPR;
    if (int rc = sendOMR())
        return rc;
    // 36 bytes in all: two lead bytes, the 32 bytes of the caller and two zero bytes at the end.
    uint8_t block[36] = {0xA0, 0x00};
    std::memcpy(block + 2, ctpr, 32);
    return mCmdMgr->send(PERF_MPX, M::MPX_CHIP, block, sizeof block, M::FLAG_D | M::FLAG_A);
}

// ---- counter streams ----------------------------------------------------------------------------

void Mpx3Dev::serializeMpx3(const uint32_t* values, size_t count, uint8_t* stream, size_t streamSize, bool lowCounter,
                            bool swapHalves)
{
    ::serializeMpx3(values, count, stream, streamSize, lowCounter, swapHalves);
}

int Mpx3Dev::convertCountsMpx3(uint32_t* values, size_t count, uint8_t depth, bool lowCounter, bool toCounts)
{
    // The leading :: is essential: without it the name would find this method again and recurse
    // without end. The same holds for the other stream wrappers.
    return ::convertCountsMpx3(values, count, depth, lowCounter, toCounts);
}

size_t Mpx3Dev::streamBytes(const ::OMR& omr, size_t depth)
{
    // Bytes of one counter's stream for the selected area. The full matrix at depth 12 gives 256 *
    // 12 * 32 = 98304; 8 rows of 32 columns at depth 6 give 8 * 6 * 4 = 192. Depth 24 is read as
    // two streams of 12 planes, so one of them counts only 12.
    const unsigned width = omr.readoutWidth & 3u;
    const size_t columns = 256u >> width;
    const size_t rows = omr.rowBlockSelect ? (size_t(1) << (omr.rowBlock & 7u)) : 256u;
    const size_t planes = depth == 24 ? 12 : depth;
    return rows * planes * (columns / 8);
}

int Mpx3Dev::deserializeMpx3(const uint8_t* stream, size_t length, uint32_t* values, size_t depth, bool lowCounter)
{
    if (!stream || !values || (depth != 1 && depth != 6 && depth != 12 && depth != 24))
        return kErrInvalidArg;
    // The size follows from mOmr, not from config, so the register fields have to be still those
    // under which the stream was read.
    const size_t needed = streamBytes(mOmr, depth);
    // The read position after the selection's last byte must stay short of the length.
    if (length > needed)
        return ::deserializeMpx3(stream, values, depth, mOmr.rowBlockSelect, mOmr.rowBlock, mOmr.columnBlockSelect,
                                 mOmr.columnBlock, mOmr.readoutWidth, lowCounter);
    // A short stream: the bytes that came are decoded, the missing ones count as zero bits.
    std::vector<uint8_t> partial(needed, 0);
    // The copy is limited at both ends, since length can be anything up to needed here and the
    // decoder reads the full size.
    std::memcpy(partial.data(), stream, std::min(length, needed));
    ::deserializeMpx3(partial.data(), values, depth, mOmr.rowBlockSelect, mOmr.rowBlock, mOmr.columnBlockSelect,
                      mOmr.columnBlock, mOmr.readoutWidth, lowCounter);
    // values has been filled with what came, yet the caller learns that the stream was not long
    // enough.
    return -1;
}

int Mpx3Dev::readMatrixSingleCounter(uint32_t* values, size_t count, bool lowCounter, bool convert)
{
    // A null values is allowed: the data is then read from the board and dropped, which
    // eraseMatrix() uses.
    if (values && count < MPX3_CHIP_PIXELS)
        return logError(kErrInvalidArg, "Invalid matrix buffer: %zu values, %zu needed", count, MPX3_CHIP_PIXELS);
    if (int rc = checkConnected(false))
        return rc;
    // planes is what one readout transfers, depth what the decoder is told. They differ only for
    // counter depth code 3, where each of the two readouts brings 12 planes of a 24-bit value.
    size_t planes = 12, depth = 12;
    switch (mOmr.counterDepth) {
    case 0: planes = 1; depth = 1; break;
    case 1: planes = 6; depth = 6; break;
    case 3: planes = 12; depth = 24; break;
    default: break;
    }
    const size_t columns = 256u >> (mOmr.readoutWidth & 3u);
    const size_t rows = mOmr.rowBlockSelect ? (size_t(1) << (mOmr.rowBlock & 7u)) : 256u;
    // The bit count gets 32 extra bits, which make the stream 4 bytes longer than the selected
    // area and so satisfy the length test in deserializeMpx3(). The full matrix at 12 planes gives
    // 786464 (0x0C0020), sent as 0C 00 20.
    const uint32_t n = uint32_t(columns * rows * planes + 32);
    if (int rc = mCmdMgr->send(PERF_MPX, M::MPX_START, 1, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), M::FLAG_O))
        return rc;
    std::vector<uint8_t> buffer(kReadBufferSize, 0);
    // The reply is the stream plus 9 bytes around it, 98317 for the full 12-plane matrix.
    // kReadBufferSize must not be smaller than the largest such value.
    const size_t expected = n / 8 + 9;
    size_t got = expected;
    if (int rc = mCmdMgr->receiveRaw(buffer.data(), &got, 0.5))
        return rc;
    // The first 4 reply bytes precede the stream. The test on got keeps the unsigned subtraction
    // from wrapping for a reply of fewer than 4 bytes.
    const size_t streamLength = std::min(size_t(n / 8), got > 4 ? got - 4 : 0);
    int rc = 0;
    if (values)
        rc = deserializeMpx3(buffer.data() + 4, streamLength, values, depth, lowCounter);
    // The count is tested as well because with a null values nothing was decoded that could have
    // noticed a short reply.
    if (rc != 0 || got < expected)
        return logError(rc < 0 ? rc : -1, "Can't deserialize the stream.");
    // Bytes beyond the expected end mean that the reply cannot be trusted to be this matrix, so
    // the read fails before any conversion.
    if (int end = checkReplyEnd("Matrix"))
        return logError(end, "Read matrix failed (%s)", mCmdMgr->lastError().c_str());
    if (convert && values)
        return convertCountsMpx3(values, count, uint8_t(depth), lowCounter, true);
    return 0;
}

int Mpx3Dev::eraseMatrix()
{
    // Empties the matrix by reading out both counters and dropping the data. The selection is
    // opened to all rows and columns at 12 bits first, because pixels outside a configured block
    // would otherwise not be read.
    mOmr.readoutWidth = 0;
    mOmr.columnBlock = 0;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlock = 0;
    mOmr.rowBlockSelect = 0;
    mOmr.counterDepth = 2;
    mOmr.operationMode = OM_READ_HIGH;
    if (int rc = sendOMR())
        return rc;
    if (int rc = readMatrixSingleCounter(nullptr, 0, true, false))
        return rc;
    mOmr.operationMode = OM_READ_LOW;
    if (int rc = sendOMR())
        return rc;
    if (int rc = readMatrixSingleCounter(nullptr, 0, true, false))
        return rc;
    // Puts back the block selection and depth overwritten above. The mode stays at reading the low
    // counter, so callers that need another set it afterwards.
    return setConfig(config);
}

int Mpx3Dev::readMatrix(uint32_t* values, size_t count, bool convert)
{
    return readMatrix(values, count, config.counter, convert);
}

int Mpx3Dev::readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert)
{
    if (!values || count < MPX3_CHIP_PIXELS)
        return logError(kErrInvalidArg, "Invalid matrix buffer: %zu values, %zu needed", values ? count : 0,
                        MPX3_CHIP_PIXELS);
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Read Matrix");
    // mDevLock comes before mAcqLock, as in writeMatrix() and acqFunc(). Taking them the other way
    // round in one place could deadlock against a running frame.
    SyncHold device(mDevLock);
    SyncHold acquisition(mAcqLock);
    // Done before the first transfer, so that a read failing early leaves zeros and not the counts
    // of an earlier frame.
    std::fill(values, values + count, 0u);
    // Bytes waiting before the read would shift the matrix.
    if (int rc = bringLinkInStep(); rc < 0)
        return rc;
    // Both counters are read, the high one first. At depth code 3 the high readout is only half of
    // each 24-bit value, so its conversion is put off and done once, after the low readout has
    // completed the values.
    if (counter > 1 || config.depth == 3) {
        mOmr.operationMode = OM_READ_HIGH;
        if (int rc = sendOMR())
            return rc;
        if (int rc = readMatrixSingleCounter(values, count, false, convert && config.depth != 3))
            return rc;
        mOmr.operationMode = OM_READ_LOW;
        if (int rc = sendOMR())
            return rc;
        return readMatrixSingleCounter(values, count, true, convert);
    }
    // Needed because writeMatrix() leaves the register at 12 bits. The decoder is told "low
    // counter" for either choice, since a single counter fills the low bits of the values
    // whichever one it is.
    mOmr.counterDepth = config.depth;
    mOmr.operationMode = counter == 1 ? OM_READ_HIGH : OM_READ_LOW;
    if (int rc = sendOMR())
        return rc;
    return readMatrixSingleCounter(values, count, true, convert);
}

int Mpx3Dev::writeMatrixSingleCounter(const uint32_t* values, size_t count, bool lowCounter)
{
    if (!values || count < MPX3_CHIP_PIXELS)
        return logError(kErrInvalidArg, "Invalid matrix buffer: %zu values, %zu needed", values ? count : 0,
                        MPX3_CHIP_PIXELS);
    if (int rc = checkConnected(false))
        return rc;
    // Bytes 0 and 1 are the lead bytes and the stream starts at byte 2. They survive both rounds,
    // as only the stream part is written again.
    std::vector<uint8_t> buffer(kWriteBufferSize, 0);
    buffer[0] = 0xA0;
    // The matrix goes out in two blocks, the second serialized with the halves swapped. A failure
    // of the first ends the write, so the chip may then hold an incomplete load.
    for (bool swap : {false, true}) {
        serializeMpx3(values, count, buffer.data() + 2, MPX3_STREAM_12BIT_SIZE, lowCounter, swap);
        const int rc = mCmdMgr->send(PERF_MPX, M::MPX_CHIP, buffer.data(), kWriteBlockSize, M::FLAG_D | M::FLAG_A);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (%d)", rc);
    }
    return 0;
}

int Mpx3Dev::writeMatrix(uint32_t* values, size_t count, bool convert)
{
    return writeMatrix(values, count, config.counter, convert);
}

int Mpx3Dev::writeMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert)
{
    if (!values || count < MPX3_CHIP_PIXELS)
        return logError(kErrInvalidArg, "Invalid matrix buffer: %zu values, %zu needed", values ? count : 0,
                        MPX3_CHIP_PIXELS);
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Write Matrix");
    SyncHold device(mDevLock);
    SyncHold acquisition(mAcqLock);
    // A load always covers all pixels at 12 bits, whatever block or depth is configured. The
    // configured values return to the register with the next setConfig().
    mOmr.rowBlockSelect = 0;
    mOmr.readoutWidth = 0;
    mOmr.counterDepth = 2;
    mOmr.columnBlock = 0;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlock = 7;
    // The conversion works in place, so it is given a copy and the caller's matrix stays as it
    // was.
    std::vector<uint32_t> copy(values, values + count);
    if (convert) {
        // Converts from counts to the chip's codes, over 24 bits when both counters are to be
        // loaded. A value that cannot be converted ends the call before anything is sent.
        const int invalid = convertCountsMpx3(copy.data(), count, counter == 2 ? 24 : 12, true, false);
        if (invalid != 0)
            return invalid;
    }
    if (counter >= 2) {
        mOmr.operationMode = OM_LOAD_LOW;
        if (int rc = sendOMR())
            return rc;
        if (int rc = writeMatrixSingleCounter(copy.data(), count, false))
            return rc;
        mOmr.operationMode = OM_LOAD_HIGH;
        if (int rc = sendOMR())
            return rc;
        const int rc = writeMatrixSingleCounter(copy.data(), count, true);
        mOmr.rowBlock = 0;
        return rc;
    }
    mOmr.operationMode = counter == 1 ? OM_LOAD_HIGH : OM_LOAD_LOW;
    if (int rc = sendOMR())
        return rc;
    const int rc = writeMatrixSingleCounter(copy.data(), count, true);
    mOmr.rowBlock = 0;
    return rc;
}

int Mpx3Dev::setPixelCfgs(const uint8_t* bytes, size_t size)
{
    if (!bytes || size / 2 < MPX3_CHIP_PIXELS)
        return logError(kErrInvalidArg, "Invalid pixel configuration: %zu bytes given, %zu needed", bytes ? size : 0,
                        2 * MPX3_CHIP_PIXELS);
    logFunction("Set Pixel Config");
    // Two bytes make one pixel, and an odd last byte is ignored.
    const size_t count = size / 2;
    std::vector<uint32_t> words(count);
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit access; the
        // bytes are taken in the host's order.
        std::memcpy(&v, bytes + 2 * i, sizeof v);
        words[i] = pixelWord(v);
    }
    // The words are bit patterns and not counts, hence no conversion. Counter 1 makes
    // writeMatrix() load them in the high-counter mode.
    return writeMatrix(words.data(), count, 1, false);
}

// ---- acquisition ------------------------------------------------------------------------------

double Mpx3Dev::lastTicksSeconds(const uint8_t* reply) const
{
    // Bytes 2-7 of the reply are a 48-bit tick count, highest byte first. 00 00 02 FA F0 80 is
    // 50000000 ticks, that is 1.0 s. The reply has to hold at least 8 bytes.
    uint64_t ticks = 0;
    for (int i = 2; i < 8; ++i)
        ticks = ticks << 8 | reply[i];
    return double(ticks) / kTicksPerSecond;
}

int Mpx3Dev::setTimer(double seconds)
{
    if (int rc = checkConnected(true))
        return rc;
    // startAcquisition() already holds this lock when it calls here, so mDevLock has to allow the
    // same thread to take it again.
    SyncHold device(mDevLock);
    logFunction("Set Timer");
    const double scaled = std::floor(seconds * kTicksPerSecond);
    // Limited to 2^48 - 1, the most that the two commands can carry; zero, negative and NaN times
    // give 0. 100 s is 5000000000 ticks (0x12A05F200): the low command carries 2A 05 F2 00 and the
    // high one 00 01.
    const uint64_t ticks = scaled > 0 ? uint64_t(std::min(scaled, 281474976710655.0)) : 0;
    if (int rc = mCmdMgr->send(PERF_ACQ, ACQ_CNTLOW, uint8_t(ticks >> 24), uint8_t(ticks >> 16), uint8_t(ticks >> 8),
                               uint8_t(ticks), 0))
        return rc;
    return mCmdMgr->send(PERF_ACQ, ACQ_CNTHIGH, 0, 0, uint8_t(ticks >> 40), uint8_t(ticks >> 32), 0);
}

int Mpx3Dev::bringLinkInStep()
{
    const int rc = mCmdMgr->bringInStep();
    // Only negative results are failures. A positive one is passed on without a log entry, so
    // callers compare with < 0 and not with != 0.
    if (rc < 0)
        return logError(rc, "The board is out of step (%s)", mCmdMgr->lastError().c_str());
    return rc;
}

int Mpx3Dev::checkReplyEnd(const char* what)
{
    return mCmdMgr->checkReplyEnd(what);
}

int Mpx3Dev::syncLink()
{
    // Late replies of a fault would be read as this exchange's answers.
    if (int rc = mCmdMgr->resyncIfOutOfStep())
        return logError(rc, "The board is out of step (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

int Mpx3Dev::startAcquisition(uint32_t frameCount, double seconds)
{
    if (int rc = checkConnected(true))
        return rc;
    // Before the device lock: the thread of the last series may still be on its way out.
    const double bound = kThreadStopSeconds + mAcqTime;
    if (!mAcqThread.waitForEndedRun(bound)) {
        if (mAcqThread.isOpen())
            return logError(-1, "An acquisition is already running");
        return logError(-1, "The acquisition thread of the last series did not end within %.1f s", bound);
    }
    SyncHold device(mDevLock);
    // Asked again because another caller may have started a series between the wait above and the
    // moment the lock was obtained.
    if (mAcqThread.isOpen())
        return logError(-1, "An acquisition is already running");
    if (int rc = syncLink())
        return rc;
    mAbort = false;
    lastAcqTimeSec = seconds;
    mFrameCount = frameCount;
    // Set before the thread starts: acqFunc() derives its reply time-out from it, and
    // waitForThread() the limit of its wait.
    mAcqTime = seconds;
    if (setTimer(seconds) != 0)
        return -1;
    // Counts left in the matrix would otherwise add to the first frame. This has to come before
    // the mode is chosen, since it leaves its own mode in mOmr.
    if (int rc = eraseMatrix())
        return rc;
    // Only stored here; the setConfig() that follows sends it together with the configured fields.
    mOmr.operationMode = config.counter != 0 ? OM_READ_HIGH : OM_READ_LOW;
    if (int rc = setConfig(config))
        return rc;
    // Announced before the thread exists, so that a very short run cannot report its end before
    // its beginning. cancel() takes the announcement back when no thread was started.
    mAcqThread.entered();
    const int rc = startAcqThread();
    if (rc != 0)
        mAcqThread.cancel();
    return rc;
}

void Mpx3Dev::acqFunc()
{
    mAcqRunning = true;
    bool failed = false;
    for (uint32_t i = 0; i < mFrameCount; ++i) {
        // A stop that came in while a frame was completing ends the series here, after that frame
        // has been reported.
        if (mAbort)
            break;
        setBusy(true);
        // The device lock too: a refresh's link check or another call never uses the link
        // beside the frame's exchange, and the stop is sent from here.
        mDevLock.lock(ZV_TIMEOUT_INFINITE);
        mAcqLock.lock(ZV_TIMEOUT_INFINITE);
        logFunction("Perform Acquisition");
        uint8_t reply[9] = {};
        int rc = bringLinkInStep() < 0 ? -1 : 0;
        if (rc == 0)
            rc = mCmdMgr->send(PERF_ACQ, ACQ_START, 0, 0, 0, 1, M::FLAG_O);
        // The board may take the exposure time plus 2 s to answer. Passing mAbort lets a stop cut
        // the wait short, so long exposures can be ended early.
        if (rc == 0)
            rc = mCmdMgr->waitForPacket(mAcqTime + 2.0, &mAbort, reply, sizeof reply, true, mAcqTime > 1.0);
        // A reply with bytes behind it may be another's: the frame is not taken on it.
        if (rc == 0 && checkReplyEnd("Acquisition reply") != 0)
            rc = -1;
        // A failure without a stop request ends the whole series. Both locks are released by hand
        // on this path, and any new way out of the loop body has to do the same.
        if (rc != 0 && !mAbort) {
            logError(-4, "Acquisition timeout (%s)", mCmdMgr->lastError().c_str());
            mAcqLock.unlock();
            mDevLock.unlock();
            setBusy(false);
            failed = true;
            break;
        }
        if (rc != 0 && mAbort) {
            mCmdMgr->send(PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, M::FLAG_O);
            // The abort flag is not passed this time: it is already set and would end the wait at
            // once. The new rc decides below whether the stopped exposure still counts as a frame.
            rc = mCmdMgr->waitForPacket(0.4, nullptr, reply, sizeof reply, false, false);
            // What the stopped exposure still sends is dropped before the next exchange.
            mCmdMgr->markOutOfStep();
        }
        // The reply reports the ticks actually exposed, so a stopped frame gets its real, shorter
        // time.
        if (rc == 0)
            lastAcqTimeSec = lastTicksSeconds(reply);
        // Released before the event, so that readMatrix(), which needs both locks, can fetch the
        // frame between two exposures.
        mAcqLock.unlock();
        mDevLock.unlock();
        setBusy(false);
        // A stopped exposure is a frame once the board answered the stop; without that
        // answer it is none.
        if (mAbort && rc != 0)
            break;
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), false);
    }
    dispatcher.stopThread();
    mAcqRunning = false;
    // A start made as soon as the closing event is seen finds the run ended.
    mAcqThread.runEnded();
    // Exactly one closing event: a "finished" after "failed" would report the failed
    // measurement as a success.
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, -1, false);
    else
        dispatcher.setEvent(mAbort ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    // Has to remain the last statement. waitForThread() waits for it, and its callers may then
    // delete the objects that this function uses.
    mAcqThread.left();
}

int Mpx3Dev::stopAcquisition()
{
    if (int rc = checkConnected(true))
        return rc;
    logFunction("Stop Acquisition");
    // Set before the thread is looked at, so that a run in progress sees the request in any case.
    // The call returns without waiting; the closing event tells when the series has ended.
    mAbort = true;
    // The run's thread reads the link: it sends the stop itself when it sees the flag.
    if (mAcqThread.threadAlive()) {
        busy = false;
        return 0;
    }
    SyncHold device(mDevLock);
    // A start that held the lock meanwhile cleared the flag for its series: the stop, asked
    // after that start, is for it.
    mAbort = true;
    if (mAcqThread.threadAlive()) {
        busy = false;
        return 0;
    }
    if (mAcqRunning)
        mCmdMgr->send(PERF_ACQ, ACQ_STOP, 0, 0, 0, 0, M::FLAG_O);
    busy = false;
    mAcqRunning = false;
    return 0;
}

int Mpx3Dev::sendTestPulses(uint32_t count, double period, const uint8_t* ctpr)
{
    if (!ctpr)
        return logError(kErrInvalidArg, "Invalid CTPR: no data, 32 bytes needed");
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Send Test Pulses");
    // The board is given half the pulse period in 24 bits. 0.5 s gives 12500000 ticks, sent as BE
    // BC 20; periods above about 0.67 s are cut to the largest value.
    const double halfTicks = std::trunc(period * kTicksPerSecond * 0.5);
    const uint32_t half = halfTicks > 0 ? uint32_t(std::min(halfTicks, 16777215.0)) : 0;
    if (int rc = mCmdMgr->send(PERF_ACQ, ACQ_CNT1, 0, uint8_t(half >> 16), uint8_t(half >> 8), uint8_t(half), 0))
        return logError(rc, "Cannot set test pulse period (%s)", mCmdMgr->lastError().c_str());
    // Each pulse takes two half periods, and one more is added: 10 pulses give 21. This uses the
    // same counter as the exposure time, so setTimer() has to run before the next exposure, as it
    // does in startAcquisition().
    const uint32_t n = 2 * count + 1;
    if (int rc = mCmdMgr->send(PERF_ACQ, ACQ_CNTLOW, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0))
        return logError(rc, "Cannot set test pulse cuont (%s)", mCmdMgr->lastError().c_str());
    if (int rc = mCmdMgr->send(PERF_ACQ, ACQ_CNTHIGH, 0, 0, 0, 0, 0))
        return logError(rc, "Cannot set test pulse count (%s)", mCmdMgr->lastError().c_str());
    if (int rc = setCTPR(ctpr, 32))
        return rc;
    // Set after setCTPR(), whose own OMR therefore still goes out without it. setConfig() does not
    // touch this field and sends it along with the read mode.
    mOmr.testPulseEnable = 1;
    mOmr.operationMode = config.counter != 0 ? OM_READ_HIGH : OM_READ_LOW;
    if (int rc = setConfig(config))
        return rc;
    mAbort = false;
    uint8_t reply[9] = {};
    int rc = mCmdMgr->send(PERF_ACQ, ACQ_START, 8, 0, 0, 1, M::FLAG_O);
    if (rc == 0)
        rc = mCmdMgr->waitForPacket(1.0, &mAbort, reply, sizeof reply, true, false);
    if (rc != 0)
        return logError(-4, "Acquisition timeout (%s)", mCmdMgr->lastError().c_str());
    lastAcqTimeSec = lastTicksSeconds(reply);
    // The register has to be sent once more, or the chip would go on accepting test pulses in
    // later exposures.
    mOmr.testPulseEnable = 0;
    return sendOMR();
}

// ---- SPI devices ------------------------------------------------------------------------------

int Mpx3Dev::spiSet(uint8_t d0, uint8_t d3)
{
    // Uses mCmdMgr without a test, so callers have to pass checkConnected() first.
    const int rc = mCmdMgr->send(PERF_SPI, SPI_SET, d0, 0, 0, d3, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

int Mpx3Dev::getADC(uint8_t channel, uint16_t* value, bool flag)
{
    logFunction("Read ADC");
    if (int rc = checkConnected(false))
        return rc;
    SyncHold device(mDevLock);
    if (int rc = spiSet(0x20, 5))
        return rc;
    // The channel number is split over two bytes: bits 3-1 end the first and bit 0 becomes the top
    // bit of the second. Channel 5 with flag set gives a = 2 and b = 0xC0, so the frames are 1A
    // C0, 12 C0 and 12 C0.
    const uint8_t a = (channel >> 1) & 7;
    const uint8_t b = uint8_t((unsigned(channel) << 7) | (flag ? 0x40u : 0u));
    const uint8_t frames[3][2] = {{uint8_t(0x18 | a), b}, {uint8_t(0x10 | a), b}, {uint8_t(0x10 | a), b}};
    for (const auto& frame : frames) {
        int rc = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, CS_ADC, M::FLAG_O);
        if (rc == 0)
            rc = mCmdMgr->send(PERF_SPI, SPI_DATA, frame, 2, 0);
        if (rc == 0)
            rc = mCmdMgr->send(PERF_SPI, SPI_SEND, 0, 0, 0, 0, 0);
        // The chip select is released even after a failed step, or the ADC would stay on the bus
        // during the next SPI transfer. The first failure remains the one reported.
        const int released = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
        if (rc == 0)
            rc = released;
        if (rc != 0)
            return logError(rc, "Failed sending command (%s)", mCmdMgr->lastError().c_str());
    }
    uint8_t reply[6] = {};
    size_t got = sizeof reply;
    // The answers of all three frames, two bytes each, are collected with one request after the
    // last frame.
    int rc = mCmdMgr->send(PERF_MPX, M::MPX_DATA, 0, 0, 0, 0, M::FLAG_O);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->lastError().c_str());
    rc = mCmdMgr->receiveRaw(reply, &got, 1.0);
    if (rc != 0)
        return rc;
    if (got < sizeof reply)
        return logError(-1, "ADC reply too short: %zu of %zu bytes", got, sizeof reply);
    // The result is the 12-bit value in the answer to the third frame; the first two answers are
    // dropped. Bytes 3A 7C give 0xA7C = 2684.
    if (value)
        *value = uint16_t((reply[4] & 0x0F) << 8 | reply[5]);
    return 0;
}

int Mpx3Dev::analogValue(uint32_t, double* volts)
{
    uint16_t value = 0;
    if (int rc = getADC(0, &value, false))
        return rc;
    // With flag false the full scale is 3.0 V, so a raw 2048 is 1.5 V. adcValue() reads with flag
    // true and a scale of 5.0 V, where the same raw value is 2.5 V.
    if (volts)
        *volts = value * 3.0 / 4096;
    return 0;
}

double Mpx3Dev::adcValue(uint32_t channel)
{
    uint16_t value = 0;
    // Returns 0.0 for a channel above 15 and for a failed read, which a caller cannot tell from a
    // real zero.
    if (channel > 15 || getADC(uint8_t(channel), &value, true) != 0)
        return 0.0;
    return value * 5.0 / 4096;
}

double Mpx3Dev::getMaxBias() const
{
    if (mBiasType == "C")
        return 0.0;
    if (mBiasType == "B")
        return 200.0;
    return 100.0;
}

double Mpx3Dev::readTemperature(int chip)
{
    double first = 0, second = 0;
    // The && keeps the order: the voltage is read only once the DAC is on the sense output. Both
    // measurements are made even if the first fails, and they leave mOmr in the DAC mode.
    const bool firstOk = senseDac(uint32_t(chip), 28) == 0 && analogValue(uint32_t(chip), &first) == 0;
    const bool secondOk = senseDac(uint32_t(chip), 27) == 0 && analogValue(uint32_t(chip), &second) == 0;
    // Without both voltages there is no temperature to tell.
    if (!firstOk || !secondOk)
        return std::nan("");
    // A difference of 0.05 V gives -30.365 + 82.75 = 52.385, times 0.77 about 40.3 degrees. A
    // larger difference means a lower temperature.
    return ((first - second) * (-607.3) + 88.75 - 6.0) * 0.77;
}

int Mpx3Dev::setBias(double volts)
{
    AMpx3Dev::setBias(volts);
    if (int rc = checkConnected(false))
        return rc;
    SyncHold device(mDevLock);
    logFunction("Set Bias");
    // The base class was given the requested voltage; only the value sent to the board is limited.
    // minBias must not exceed maxBias, which std::clamp requires.
    const double v = std::clamp(volts, mBiasParams.minBias, mBiasParams.maxBias);
    // Without set coefficients the code falls as the voltage rises: 100 V with a biasCoeff of 1
    // gives 33.6, hence code 33. With coefficients the added 0.5 makes the cut to an integer round
    // to the nearest code.
    double raw;
    if (mBiasParams.setCoeffA == 0 && mBiasParams.setCoeffB == 0)
        raw = v * (-2.244) / mBiasParams.biasCoeff + 258.0;
    else
        raw = mBiasParams.setCoeffA * v + mBiasParams.setCoeffB + 0.5;
    // Converting a double outside the range of int is undefined, so infinite, NaN or huge results,
    // such as from a biasCoeff of 0, become INT_MIN and end up as code 1. Codes are kept within
    // 1-255.
    int code = (std::isfinite(raw) && raw > double(INT_MIN) && raw < double(INT_MAX)) ? int(raw) : INT_MIN;
    code = std::max(1, std::min(255, code));
    if (int rc = spiSet(0x10, 5))
        return rc;
    const uint8_t byte = uint8_t(code);
    int rc = mCmdMgr->send(PERF_SPI, SPI_DATA, &byte, 1, 0);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, CS_BIAS, 0);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_SEND, 0, 0, 0, 0, 0);
    const int released = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    if (rc == 0)
        rc = mCmdMgr->send(PERF_MPX, M::MPX_DATA, 0, 0, 0, 0, M::FLAG_O);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

int Mpx3Dev::biasVoltageCurrentSense(double* volts, double* amps)
{
    // During a series the ADC is left alone and the last measured values are returned, as the
    // thread holds mDevLock for a whole exposure and a measurement would block that long.
    if (!mAcqRunning) {
        if (int rc = checkConnected(false))
            return rc;
        SyncHold device(mDevLock);
        const IBBiasParams& p = mBiasParams;
        // With both pointers null, both values are still measured and kept for later calls.
        const bool both = !volts && !amps;
        if (volts || both) {
            uint16_t value = 0;
            if (int rc = getADC(p.voltSenseChannel, &value, true))
                return rc;
            const double x = value * 5.0 / 4096;
            if (p.voltCoeffA == 0 && p.voltCoeffB == 0 && p.biasCoeff != 0) {
                // The constructor sets variant 1, so without voltage coefficients the sensed
                // voltage is simply multiplied by 34: raw 2048 is 2.5 V and means 85 V. The other
                // formula is centred on 2.5 V, which it takes as zero bias.
                const bool variant13 = p.senseVariant >= 1 && p.senseVariant <= 3;
                mBiasVoltage = variant13 ? x * 34.0 : std::fabs(p.biasCoeff) * (x - 2.5) * 100.0 / 1.3;
            } else {
                mBiasVoltage = (p.setCoeffA != 0 || p.setCoeffB != 0) ? p.voltCoeffA * x + p.voltCoeffB : 0.0;
            }
        }
        if (amps || both) {
            uint16_t value = 0;
            if (int rc = getADC(p.currSenseChannel, &value, true))
                return rc;
            const double x = value * 5.0 / 4096;
            if (p.currCoeffA == 0 && p.currCoeffB == 0 && p.currCoeffC == 0 && p.currCoeffD == 0) {
                // A zero divisor means that no current scale is known, and the current is then 0.
                if (p.currCoeff1 == 0) {
                    mBiasCurrent = 0;
                } else {
                    // The current is measured around 2.5 V, so that reading gives t = 0 and no
                    // current. The exponential corrects larger values symmetrically for both
                    // signs.
                    const double t = (x - 2.5) * 1000.0 / p.currCoeff1;
                    mBiasCurrent = p.currCoeff2 * t * std::exp(p.currCoeff3 * std::fabs(t));
                }
            } else {
                const double u = p.currCoeffA * x + p.currCoeffB;
                mBiasCurrent = p.currCoeffC * u * std::exp(p.currCoeffD * std::fabs(u));
            }
        }
    }
    if (volts)
        *volts = mBiasVoltage;
    if (amps)
        *amps = mBiasCurrent;
    // Judged by the stored values, also the one not asked for: -1 only if both are exactly zero,
    // which includes a genuine reading of zero for both.
    return (mBiasVoltage == 0 && mBiasCurrent == 0) ? -1 : 0;
}

int Mpx3Dev::setInterfaceDac(char index, double volts)
{
    if (int rc = checkConnected(true))
        return rc;
    SyncHold device(mDevLock);
    // A negative voltage means "leave this output alone" and succeeds without sending anything,
    // even before the index is checked.
    if (volts < 0)
        return 0;
    if (index < 0 || index >= 4)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
    logFunction("Set Interface Dac");
    if (int rc = spiSet(0x31, 0x0F))
        return rc;
    // 1638.4 is 4096 codes over 2.5 V. 1 V gives code 1638 (0x666), which for index 2 is sent as
    // 14 66 60. From 2.5 V on the code wraps modulo 4096, so 2.5 V itself gives 0.
    const double scaled = std::trunc(volts * 1638.4);
    const uint32_t code = scaled < 4096 ? uint32_t(scaled) : uint32_t(std::fmod(scaled, 4096.0));
    const uint8_t frame[3] = {uint8_t(0x10 | (index << 1)), uint8_t((code >> 4) & 0xFF), uint8_t((code & 0x0F) << 4)};
    int rc = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, CS_IFDAC, 0);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_DATA, frame, sizeof frame, 0);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_SEND, 0, 0, 0, 0, 0);
    const int released = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

// ---- parameters -------------------------------------------------------------------------------

int Mpx3Dev::initParameters()
{
    // Registers once: when the device is opened again the set is already filled and nothing is
    // added.
    if (!params || params->count() != 0)
        return 0;
    const long self = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx3Dev::paramReadSetFunc, self, ZV_PAR_SAVETOSTG);
    params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx3Dev::paramReadSetFunc, self,
                         ZV_PAR_READONLY);
    return 0;
}

int Mpx3Dev::paramReadSetFunc(zv::IParam* param, bool read, long device)
{
    Mpx3Dev* self = reinterpret_cast<Mpx3Dev*>(device);
    if (!self || !param)
        return 0;
    if (read)
        self->onReadParam(param);
    else
        self->onWriteParam(param);
    return 0;
}

int Mpx3Dev::onReadParam(zv::IParam* param)
{
    // Reading this parameter is a live measurement that sends register and ADC commands, and the
    // value is NaN when it fails.
    if (param && std::strcmp(param->name(), "Temperature") == 0)
        param->setDouble(readTemperature(0));
    return 0;
}

int Mpx3Dev::onWriteParam(zv::IParam* param)
{
    if (!param || std::strcmp(param->name(), "DebugLog") != 0)
        return 0;
    SyncHold hold(logLock);
    if (!log)
        return 0;
    // debugLog keeps the debug level on even when the parameter is switched off.
    log->logLevel = (param->getBOOL() || debugLog) ? LL_DBG : LL_MSG;
    log->log(LL_MSG, "Debug log enabled: %d\n", log->logLevel == LL_DBG ? 1 : 0);
    return 0;
}

int Mpx3Dev::readFlashParameters()
{
    if (int rc = checkConnected(false))
        return rc;
    logFunction("Read Parameters in Flash");
    // The flash object is bound to one command manager, and initDevice() creates a new one at each
    // opening, so it is built afresh here.
    delete mFlash;
    mFlash = new IBFlashTmt<Mpx3CmdMgr>(mCmdMgr, 2.0);
    // The sense channels that biasVoltageCurrentSense() uses are set before mBiasParams is handed
    // to reportFlashParameters(), so nothing that call stores is overwritten.
    mBiasParams.voltSenseChannel = 15;
    mBiasParams.currSenseChannel = 14;
    if (inDeviceParams) {
        mFlash->loadParameters(inDeviceParams, false);
        SyncHold hold(logLock);
        reportFlashParameters(inDeviceParams, &mBiasParams, log);
    }
    return 0;
}

std::vector<std::string> Mpx3Dev::listConnectedDevices()
{
    std::vector<FtdiDevInfo> found;
    const char* names[1] = {""};
    FtdiDev::listDevicesByName(names, 1, &found, true, false);
    std::vector<std::string> out;
    for (const FtdiDevInfo& device : found)
        out.push_back(device.description);
    return out;
}

// ---- configuration flash ------------------------------------------------------------------------

int Mpx3Dev::flashTransfer(const uint8_t* send, uint8_t* receive, size_t length, size_t* received)
{
    if (int rc = checkConnected(false))
        return rc;
    size_t got = 0;
    int rc = mCmdMgr->send(PERF_SPI, SPI_SET, 4, 0, 0, 1, 0);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, CS_FLASH, M::FLAG_O);
    if (rc == 0)
        rc = mCmdMgr->send(PERF_SPI, SPI_DATA, send, length, M::FLAG_D | M::FLAG_O | M::FLAG_A);
    if (rc == 0) {
        // One byte comes back for each byte sent, so receive needs room for length bytes, and its
        // first bytes answer the instruction and address, not the data request.
        got = length;
        rc = mCmdMgr->receiveRaw(receive, &got, 2.0);
        // A caller that passes received accepts a short reply and judges the count itself; for the
        // others it is an error.
        if (rc == 0 && got < length && !received)
            rc = logError(-1, "Flash reply too short: %zu of %zu bytes", got, length);
    }
    // Releasing the select ends the instruction for the flash, so it happens on failures too. Each
    // flash instruction needs a transfer of its own for this reason.
    const int released = mCmdMgr->send(PERF_SPI, SPI_CS, 0, 0, 0, 0, 0);
    if (received)
        *received = got;
    return rc != 0 ? rc : released;
}

int Mpx3Dev::flashReadWrite(const uint8_t* send, uint8_t* receive, size_t length, size_t* received)
{
    if ((!send || !receive) && length)
        return logError(kErrInvalidArg, "Invalid flash transfer of %zu bytes (no buffer)", length);
    return flashTransfer(send, receive, length, received);
}

int Mpx3Dev::flashSimple(uint8_t instruction)
{
    // Takes the one byte that comes back while the instruction is sent; its value means nothing.
    uint8_t in = 0;
    return flashTransfer(&instruction, &in, 1, nullptr);
}

int Mpx3Dev::flashWaitWhileBusy(unsigned pauseMs, double timeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (true) {
        const uint8_t out[2] = {0x05, 0x00};
        uint8_t in[2] = {0, 0};
        if (int rc = flashTransfer(out, in, 2, nullptr))
            return rc;
        // Bit 0 of the second answer byte is set while the flash is working. It is read before the
        // deadline is tested, so there is at least one poll even with a time-out of 0.
        if (!(in[1] & 0x01))
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return logError(IBFLASH_ERR_BUSY, "Flash still busy after %.1f s", timeoutSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

int Mpx3Dev::flashInfo(uint8_t* id)
{
    if (!id)
        return logError(kErrInvalidArg, "Invalid flash ID buffer (null)");
    // id has to hold all 21 bytes. Its first byte only accompanies the instruction, so the ID
    // itself begins at id[1].
    uint8_t out[21] = {0x9F};
    return flashTransfer(out, id, sizeof out, nullptr);
}

int Mpx3Dev::flashErase()
{
    if (int rc = flashSimple(0x06))
        return rc;
    if (int rc = flashSimple(0xC7))
        return rc;
    // The closing instruction is sent even when the wait failed, and the wait's error is the one
    // returned. flashEraseSector() follows the same pattern.
    const int waited = flashWaitWhileBusy(500, flashEraseTimeoutSeconds);
    const int disabled = flashSimple(0x04);
    return waited != 0 ? waited : disabled;
}

int Mpx3Dev::flashEraseSector(uint8_t sector)
{
    if (int rc = flashSimple(0x06))
        return rc;
    // Sectors are 64 KiB, and the address goes out highest byte first: sector 3 is 0x030000, sent
    // as 03 00 00.
    const uint32_t a = uint32_t(sector) * 65536u;
    const uint8_t out[4] = {0xD8, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    uint8_t in[4] = {};
    if (int rc = flashTransfer(out, in, sizeof out, nullptr))
        return rc;
    const int waited = flashWaitWhileBusy(100, flashSectorTimeoutSeconds);
    const int disabled = flashSimple(0x04);
    return waited != 0 ? waited : disabled;
}

int Mpx3Dev::flashReadData(uint8_t* destination, size_t count)
{
    if (!destination && count)
        return logError(kErrInvalidArg, "Invalid flash read of %zu bytes (no buffer)", count);
    int rc = 0;
    // Each transfer carries 4 bytes of instruction and address before up to 1024 bytes of data.
    // 2500 bytes are read as 1024, 1024 and 452, always from flash address 0 on.
    std::vector<uint8_t> out(1024 + 4), in(1024 + 4);
    for (size_t p = 0; p < count; p += 1024) {
        const size_t chunk = std::min<size_t>(1024, count - p);
        std::fill(out.begin(), out.end(), 0);
        out[0] = 0x03;
        out[1] = uint8_t(p >> 16);
        out[2] = uint8_t(p >> 8);
        out[3] = uint8_t(p);
        rc = flashTransfer(out.data(), in.data(), chunk + 4, nullptr);
        if (rc != 0)
            return rc;
        // The first 4 answer bytes came in while instruction and address were sent and are
        // skipped.
        std::memcpy(destination + p, in.data() + 4, chunk);
    }
    return rc;
}

int Mpx3Dev::flashWriteData(const uint8_t* source, size_t count)
{
    if (!source && count)
        return logError(kErrInvalidArg, "Invalid flash write of %zu bytes (no data)", count);
    std::vector<uint8_t> out(260), in(260);
    // Writes pages of 256 bytes from address 0. Nothing is erased here, and programming can only
    // clear bits, so the area has to be erased beforehand.
    for (size_t o = 0; o < count; o += 256) {
        if (int rc = flashSimple(0x06))
            return rc;
        // A last page that the source does not fill is padded with erased bytes, which
        // programming leaves as they are.
        std::fill(out.begin(), out.end(), 0xFF);
        out[0] = 0x02;
        out[1] = uint8_t(o >> 16);
        out[2] = uint8_t(o >> 8);
        // Page starts are multiples of 256, so the low address byte is always 0.
        out[3] = 0;
        // 300 bytes fill page 0 and put 44 bytes into page 1, whose other 212 bytes stay 0xFF.
        std::memcpy(out.data() + 4, source + o, std::min<size_t>(256, count - o));
        if (int rc = flashTransfer(out.data(), in.data(), out.size(), nullptr))
            return rc;
        // The flash must have finished one page before the next is sent; the enabling instruction
        // at the top of the loop is repeated for each page.
        const int waited = flashWaitWhileBusy(1, flashPageTimeoutSeconds);
        const int disabled = flashSimple(0x04);
        if (waited != 0)
            return waited;
        if (disabled != 0)
            return disabled;
    }
    return 0;
}

} // namespace HwTammet
