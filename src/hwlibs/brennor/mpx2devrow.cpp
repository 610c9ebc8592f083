/*
 * Drives a row of single-chip channels on one board as one Medipix2-type device, on top of
 * Mpx2BoardDev. Bring-up powers the board, finds the channels that answer, sizes the buffers from
 * that count and then reads the chip IDs; the order matters because each step uses the chip count
 * of the one before. An ordinary frame is read whole into stream, while a TDI series fills the
 * same stream from pieces of rows, so getConvertedMatrix decodes both alike. The acquisition
 * thread and readMatrix hand frames over through frameTaken: the thread does not overwrite stream
 * until the reader has set it.
 */
#include "mpx2devrow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/mpx2stream.h"
#include "zv/IMpxFrame.h"

namespace HwBrennor {

namespace {

using P = BrennorCmdMgr;

constexpr size_t kPieceExtra = 18;  // bytes of a TDI piece beyond its rows' 449 bytes
constexpr size_t kPieceHeader = 9;  // bytes before the rows, after one leading byte per chip
constexpr int kDrainReads = 20;
// One less than Mpx2Dev::kChipReadoutBits (917768), in the same count-less-one form that
// setReadoutBitCount sends.
constexpr uint32_t kReadoutBits = 917767;
constexpr uint32_t kRowReadoutBits = 3592; // 449 bytes per chip row

// Tells the shared base how this board differs. With deviceLockFirst the device lock comes before
// acqLock, the reverse of the order described for Mpx2Dev, so new code here that needs both should
// take them through BothLocks.
const Mpx2BoardKind kRowBoard = {
    /*deviceLockFirst*/ true,
    /*firmware*/ {"Firmware 1.1 TRA", "Firmware 1.2 TRA"},
    /*compatibleFirmware*/ "Firmware 1.2 TRA (11.10.2016)",
    /*firmwareAttempts*/ 1,
    /*shutterTicksPerSecond*/ 1e8, // the row board's 100 MHz shutter clock
    /*quietCpuTraffic*/ false,
    /*adcFlushBeforeReply*/ true,
    /*cpuValuesWritable*/ false,
    /*temperatureParam*/ true,
    /*overTempBlocksChips*/ true,
    /*collectsEndAfterAbort*/ false,
    /*stopClearsRunning*/ false,
    /*dacSelectFailure*/ -2,
};

} // namespace

Mpx2DevRow::Mpx2DevRow(const char* deviceName, zv::IZarvo* zarvo, const char* logsDir, const char* settings,
                       const char* bias)
    : Mpx2BoardDev(kRowBoard, deviceName, zarvo, logsDir, settings, bias)
{
    mpxInfo.supportedAcqModes = 39; // hardware start and stop, software start, TDI
    timepixClock = 0.0;
}

// Closing happens here and not in a base destructor because virtual calls made from a base
// destructor no longer reach this class's overrides.
Mpx2DevRow::~Mpx2DevRow()
{
    closeDevice();
    destroyParams();
}

// ---------------------------------------------------------------------------------------------
// Bring-up

int Mpx2DevRow::initDevice()
{
    // A second call is a reconnect: the old connection is closed before the board is opened again.
    if (ftdi)
        closeDevice();
    if (const int opened = openBoard())
        return opened;
    overTemp = false;
    startBoard();

    cyclePower(1000);
    // Must follow the power cycle and precede initBackupStreams and readChipInfo, which size their
    // buffers from chips.
    getChipCount();
    logMsg("ChipCount is: %d", chips);
    mpxInfo.chipCount = uint32_t(std::max(chips, 0));
    mpxInfo.pixelCount = uint32_t(std::max(chips, 0)) * kChipPixels;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    // A board without chips is only logged; bring-up goes on, so the device can still open with a
    // chip count of 0.
    if (chips < 1)
        logError(-1, "No chip connected");
    initBackupStreams();
    resetMedipix();
    int idResult = -1;
    std::string idError = "no chip";
    if (chips > 0) {
        idResult = readChipInfo();
        // The text is copied at once, since a later logError replaces what lastError returns and
        // checkChipIds needs this reason.
        idError = idResult != 0 ? std::string(lastError()) : std::string();
    }
    // Also reached when readChipInfo failed and left no IDs: the device then counts as having no
    // chips, so later code does not index IDs that are not there.
    if (chipIds.size() != size_t(chips)) {
        resetDevice();
        logError(-1, "Invalid Chip IDs count (%u = %u)", unsigned(chipIds.size()), unsigned(chips));
        chips = 0;
        chipCount = 0;
        chipIds.clear();
    }
    if (!chipIds.empty()) {
        size_t k = 0;
        // IDs are stored only for active channels, in channel order, so k counts IDs while c
        // counts channels. With channels 0 and 3 active, chipIds[1] belongs to channel 3.
        for (int c = 0; c < kChannels && k < chipIds.size(); ++c)
            if (channelFlags[c]) {
                logMsg("Channel %u, ChipID %d is: %s", unsigned(c), int(k), chipIds[k].c_str());
                ++k;
            }
    }
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    // Brought up again (a reconnect) with other chips than it had, none, or IDs read over a
    // link out of step: closed with the reason rather than named after other chips.
    const std::string refused = checkChipIds(name, chipIds, idResult, idError);
    if (!refused.empty()) {
        const int rc = logError(-1, "%s", refused.c_str());
        closeDevice();
        // The IDs known from before go back in place, so those just refused do not stay behind as
        // this device's identity.
        chipIds = knownChipIds();
        return rc;
    }
    finishBringUp();
    if (log)
        log->logNoTime(LL_ERR, "\n\n\n\n");
    return 0;
}

// Finds the chips by sending a test pattern through all channels and looking for its echo. The
// reply interleaves seven channels: after a first group of seven bytes, pattern byte n of channel
// c is at 7 x (n + 1) + c, so channel 2 must show AA, FF, 55, AA at 9, 16, 23 and 30. Each
// answering channel counts as one chip.
int Mpx2DevRow::getChipCount()
{
    logFunction("Get Chip Count");
    chips = 0;
    chipCount = 0;
    // All channels count as present while probing; the loop below then keeps only those that
    // answered.
    std::fill(channelFlags, channelFlags + kChannels, 1);
    pinState.RST = true;
    pinState.ENIN = true;
    pinState.OUTEN = true;
    sendPins();
    // Zeroed because the receive result is not looked at: bytes that never arrive stay 0 and
    // cannot match the pattern, so a silent board gives no chips.
    unsigned char reply[35] = {};
    if (cmdMgr) {
        cmdMgr->send(P::PERF_TPX, CMD_TPX_MUX, 0, 0, 0, 255, P::FLAG_O);
        const unsigned char pattern[5] = {0xAA, 0xFF, 0x55, 0xAA, 0xFF};
        cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, pattern, sizeof pattern, P::FLAG_D | P::FLAG_O | P::FLAG_A);
        size_t got = sizeof reply;
        cmdMgr->receiveRaw(reply, &got, 1.0, false);
    }
    std::string active;
    for (int c = 0; c < kChannels; ++c) {
        const bool answered = reply[7 + c] == 0xAA && reply[14 + c] == 0xFF && reply[21 + c] == 0x55 &&
                              reply[28 + c] == 0xAA;
        channelFlags[c] = answered ? 1 : 0;
        if (answered) {
            ++chips;
            active += std::to_string(c) + " ";
        }
    }
    chipCount = uint32_t(chips);
    logMsg("Active channels: %s", active.c_str());
    return 0;
}

void Mpx2DevRow::initOwnParameters()
{
    params->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0,
                      ZV_PAR_SAVETOSTG);
}

IBCpuMgrTpx* Mpx2DevRow::createCpu()
{
    return new IBCpuMgrTpxRow(cmdMgr);
}

int Mpx2DevRow::switchChannel(int channel)
{
    return switchGroup("channel", channel, kChannels, channelFlags);
}

int Mpx2DevRow::selectGroup(int select)
{
    return switchChannel(select);
}

// One group per active channel, each with a single chip, in the same channel order as chipIds and
// the interleaved stream.
std::vector<Mpx2BoardDev::ChipGroup> Mpx2DevRow::chipGroups() const
{
    std::vector<ChipGroup> groups;
    for (int c = 0; c < kChannels; ++c)
        if (channelFlags[c])
            groups.push_back({c, 1});
    return groups;
}

// The chip IDs come back in the stream that a DAC write shifts out, so reading them also loads
// DEF_DACS into every chip. The bytes in readBack are taken as one kDacBytesPerChip block per
// active channel, in channel order.
int Mpx2DevRow::readChipInfo()
{
    chipIds.clear();
    std::vector<uint16_t> dacs(size_t(chips) * 14);
    for (int c = 0; c < chips; ++c)
        std::copy(DEF_DACS, DEF_DACS + 14, dacs.begin() + long(c) * 14);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip, 0);
    // IDs read over a link out of step may be another reply's bytes.
    if (const int rc = resyncLink())
        return rc;
    if (const int rc = setDACs(dacs.data(), dacs.size(), readBack.data(), 0, 0, 0, 0, 0, 1.0, true))
        return rc;
    size_t k = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (!channelFlags[c])
            continue;
        bool valid = false;
        getChipIDsFromDACStreamMpx2(readBack.data() + kDacBytesPerChip * k, 1, &valid, chipIds);
        timepix = valid;
        ++k;
    }
    // The link is checked again after the exchange, as it may have lost step during it. Clearing
    // the list makes initDevice see a count mismatch and drop the chips.
    if (cmdMgr && cmdMgr->outOfStep()) {
        chipIds.clear();
        return logError(-1, "Chip IDs read over a link out of step (%s)", cmdMgr->lastError().c_str());
    }
    return 0;
}

// Sizes the copies that recoverDevice replays: one configuration byte per pixel and 14 DAC values
// per chip. They start as zeros, so nothing from chips of an earlier connection is replayed.
void Mpx2DevRow::initBackupStreams()
{
    savedPixCfg.resize(size_t(chips) * kChipPixels);
    if (savedPixCfg.size)
        std::memset(savedPixCfg.data, 0, savedPixCfg.size);
    dacBackupBuf.resize(size_t(chips) * 14);
    std::fill(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size, uint16_t(0));
}

// ---------------------------------------------------------------------------------------------
// Recovery

int Mpx2DevRow::recoverDevice()
{
    if (!reconnectAndProbe())
        return logError(-1, "Could not recover device");
    // A reconnected board no longer matches the remembered pins, so they start from their defaults
    // before power and the low-then-high reset pulse are applied.
    pinState = TpxRowPins();
    cyclePower(0);
    pinState.RST = false;
    sendPins();
    pinState.RST = true;
    sendPins();
    setBias(bias);
    // setTimepixClock takes a pointer, so it gets a local copy and not the member itself.
    double clock = timepixClock;
    setTimepixClock(&clock);
    // The configuration is replayed from copies: setPixelCfg and setMpx2Dacs keep their input.
    const std::vector<uint8_t> cfg(savedPixCfg.data, savedPixCfg.data + savedPixCfg.size);
    const std::vector<uint16_t> dacs(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size);
    int results[3] = {0, 0, 0};
    // Everything is sent twice and the second pass overwrites the results of the first, so a
    // failure in the first pass alone does not fail the recovery.
    for (int pass = 0; pass < 2; ++pass) {
        results[0] = setPixelCfg(cfg.data(), cfg.size());
        results[1] = setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), 0, 0, 0, 0, 0);
        sleepMs(100);
        results[2] = eraseMatrix();
    }
    if (results[0] == 0 && results[1] == 0 && results[2] == 0)
        return 0;
    return logError(-2, "Could not recover device");
}

// ---------------------------------------------------------------------------------------------
// Bias and analog control

int Mpx2DevRow::setBias(double volts)
{
    logFunction("Set Bias");
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    BothLocks hold(*this);
    // Remembered before the conversion to a DAC byte, as this is the value recoverDevice applies
    // again.
    bias = volts;
    uint8_t byte = 0;
    if (!biasDacByte(biasParams, volts, &byte))
        return -1;
    return writeBiasDac(byte, false);
}

// During a series no ADC traffic is started and the values already stored are reported, so the
// measurement does not mix with the frames' replies.
int Mpx2DevRow::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!running) {
        BothLocks hold(*this);
        // A null pointer means that value is not wanted: volts alone measures only the voltage,
        // current alone only the current. Both or neither measures both, so a call with two nulls
        // refreshes the stored values.
        senseBiasFromAdc(volts || !current, current || !volts);
    }
    return reportSense(volts, current);
}

int Mpx2DevRow::setInterfaceDac(int8_t index, double value)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    BothLocks hold(*this);
    if (value < 0)
        return 0;
    if (index > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pixel configuration and matrix

int Mpx2DevRow::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (const int rc = overTempRefusal())
        return rc;
    return AMpx2Dev::setPixelCfg(bytes, size);
}

// Reads one frame of all chips with a single command into stream, still interleaved;
// getConvertedMatrix decodes it later. It takes acqLock itself although readMatrix and eraseMatrix
// call it with both locks held, so the lock has to be one its holder can take again.
int Mpx2DevRow::readMatrixFromDevice(bool)
{
    SyncHold hold(acqLock);
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    logFunction("Read Matrix");
    // Bytes waiting before the readout mean the frame's end packet may have been another
    // reply: the matrix read now may not be the frame's. A link marked after a stop or a
    // timeout is only drained.
    if (const int inStep = cmdMgr->bringInStep(); inStep < 0)
        return logError(1, "Reading matrix failed %d (%s)", inStep, cmdMgr->lastError().c_str());
    else if (inStep > 0)
        return logError(1, "Reading matrix failed: bytes that no command asked for came before it (dropped)");
    // No single channel is picked, since the one readout below brings the bytes of every active
    // chip.
    if (const int rc = switchChannel(-1))
        return rc;
    // The pins must be in their readout state before the readout command goes out.
    pinState.M1 = false;
    pinState.OUTEN = true;
    pinState.ENIN = false;
    pinState.M0 = false;
    sendPins();
    sendValue(P::PERF_TPX, CMD_TPX_READOUT, kReadoutBits, P::FLAG_O);
    const size_t expected = size_t(chips) * kChipStream + 9;
    // Never asks for more than the buffer holds; endReadout gets both numbers and can tell a short
    // readout from a whole one.
    size_t got = std::min(expected, stream.size);
    int rc = cmdMgr->receiveRaw(stream.data, &got, 0.5, false);
    // Bytes behind a whole readout mean it may have been shifted by another reply's bytes
    // before it: the read fails, and the next exchange drops them.
    if (rc == 0 && got == expected)
        rc = cmdMgr->checkReplyEnd("Matrix");
    return endReadout(rc, got, expected, 1);
}

// Copies the rows of a TDI piece into the frame at row *counter and keeps what does not fit in
// carry. With 256 rows a frame and pieces of 100, the third piece gives 56 rows and leaves 44; the
// next frame starts with those 44 and needs three more pieces, the last giving 12 and leaving 88.
// Rows carried earlier go in first, which keeps them in the order the board sent them.
void Mpx2DevRow::placeRows(const unsigned char* pieceData, size_t pieceSize, size_t chipsHere, size_t rows,
                           unsigned char* streamData, size_t streamSize, size_t* counter,
                           std::vector<unsigned char>* carry)
{
    const size_t rowBlock = chipsHere * kRowBytes;
    if (rowBlock == 0)
        return;
    // Places up to n rows, no more than the frame has room for, and returns how many it used. The
    // frame begins with one leading byte per chip, so row r starts at chipsHere + r x rowBlock.
    // Rows that would end past the stream are counted but not copied.
    const auto put = [&](const unsigned char* from, size_t n) {
        const size_t room = *counter < kRowsPerFrame ? kRowsPerFrame - *counter : 0;
        const size_t here = std::min(n, room);
        const size_t at = chipsHere + *counter * rowBlock;
        if (here > 0 && at + here * rowBlock <= streamSize)
            std::memcpy(streamData + at, from, here * rowBlock);
        *counter += here;
        return here;
    };
    if (carry && !carry->empty()) {
        const size_t carried = carry->size() / rowBlock;
        const size_t used = put(carry->data(), carried);
        // Only the rows used are removed: with pieces longer than a frame, carry can hold rows for
        // more than one further frame.
        carry->erase(carry->begin(), carry->begin() + long(used * rowBlock));
    }
    const size_t start = chipsHere + kPieceHeader;
    // Whole rows only: a piece that ends within a row does not contribute that row.
    const size_t available = pieceSize > start ? std::min(rows, (pieceSize - start) / rowBlock) : 0;
    const size_t used = put(pieceData + start, available);
    if (carry && used < available)
        carry->insert(carry->end(), pieceData + start + used * rowBlock, pieceData + start + available * rowBlock);
}

// Receives one TDI piece and places its rows; the caller holds the device lock and has already
// used up the carried rows. For 5 chips and 10 rows the piece is 5 x 10 x 449 + 18 = 22468 bytes.
int Mpx2DevRow::readContinuousMatrixFromDevice(uint64_t rows)
{
    logFunction("Read Acq Finished & Matrix");
    const size_t size = size_t(chips) * size_t(rows) * (kRowBytes + 1) + kPieceExtra;
    // Zeroed before each receive because the vector is reused: otherwise a short piece would show
    // rows of the piece before it.
    piece.assign(size, 0);
    size_t got = size;
    const int rc = cmdMgr ? cmdMgr->receiveRaw(piece.data(), &got, 2.0, false) : -1;
    // Only a negative result ends the series; a positive one still counts the rows, so later
    // pieces keep their place in the frame.
    if (rc < 0)
        return logError(rc, "Reading matrix failed %d (%s)", rc, cmdMgr ? cmdMgr->lastError().c_str() : "");
    // A short or missing piece leaves its rows as zeros: the board does not wait for us.
    size_t counter = size_t(rowCounter);
    placeRows(piece.data(), piece.size(), size_t(chips), size_t(rows), stream.data, stream.size, &counter, &carryRows);
    rowCounter = counter;
    return 0;
}

int Mpx2DevRow::getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer)
{
    if (!matrix)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    // The second buffer holds the frame copied during a series, so decoding it does not race with
    // the thread filling stream.
    const Buffer<unsigned char>& source = fromSecondBuffer ? secondStream : stream;
    decodeStream(source.data, source.size, size_t(chips), matrix, size, &channelScratch);
    if (convert)
        convertCountsMpx2(matrix, size, true);
    return 0;
}

// Separates the interleaved stream into one block per chip and decodes each into its own
// kChipPixels of the matrix. With 5 chips, byte k of chip 2 is source[2 + 5 x k]. A source or
// matrix that is too small gives a matrix of zeros and no error.
void Mpx2DevRow::decodeStream(const unsigned char* source, size_t sourceSize, size_t chipsHere, uint16_t* matrix,
                              size_t size, std::vector<unsigned char>* scratch)
{
    std::memset(matrix, 0, size * sizeof(uint16_t));
    if (chipsHere == 0 || !source || sourceSize < chipsHere * kChipStream || size < chipsHere * kChipPixels)
        return;
    // One scratch block per chip: its whole stream and a zero byte.
    const size_t stride = kChipStream + 1;
    // Resized before the pointers in outs are taken, since growing the vector may move its memory.
    scratch->resize(chipsHere * stride);
    std::vector<unsigned char*> outs(chipsHere);
    for (size_t k = 0; k < chipsHere; ++k) {
        outs[k] = scratch->data() + k * stride;
        // Written on each call, because resize does not clear a scratch that is reused and the
        // decoder is given this byte too.
        outs[k][kChipStream] = 0;
    }
    Mpx2Dev::deinterleave(source, chipsHere * kChipStream, chipsHere, kChipStream, outs.data());
    for (size_t k = 0; k < chipsHere; ++k)
        deserializeMpx2(outs[k], stride, matrix + k * kChipPixels, kChipPixels, true);
}

int Mpx2DevRow::readMatrix(uint16_t* values, size_t count, bool convert)
{
    if (const int rc = checkMatrixArgs(values, count))
        return rc;
    const size_t needed = size_t(chips) * kChipPixels;
    // Read once, so the way the frame is fetched and the buffer it is decoded from agree even if
    // the series ends in between.
    const bool series = running;
    // No BothLocks here: the TDI thread holds the device lock while it waits for frameTaken, so a
    // reader waiting for that lock would never get to set it.
    if (series) {
        copyMatrixStreamToSecondBuffer();
    } else {
        BothLocks hold(*this);
        if (const int rc = readMatrixFromDevice(false)) {
            // Set on failure as well, so that nothing keeps waiting for a frame that will not be
            // fetched again.
            frameTaken.set();
            return rc;
        }
    }
    frameTaken.set();
    return getConvertedMatrix(values, needed, convert, series);
}

// Empties the chips by reading them out and dropping the data; the result of that readout is not
// passed on to the caller.
int Mpx2DevRow::eraseMatrix()
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    BothLocks hold(*this);
    logFunction("Erase matrix");
    readMatrixFromDevice(false);
    // The dropped data must not be taken for a frame. In a TDI series the leading byte of each
    // chip keeps this 0xFF, as placeRows writes only behind those bytes.
    if (stream.size)
        std::memset(stream.data, 0xFF, stream.size);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Acquisition

int Mpx2DevRow::setAcqMode(uint32_t mode)
{
    // The base decides first: a mode it refuses leaves tdi as it was.
    if (const int rc = Mpx2BoardDev::setAcqMode(mode))
        return rc;
    tdi = (mode & 0x20) != 0;
    return 0;
}

int Mpx2DevRow::tdiRows() const
{
    zv::IParam* p = params ? params->get("TdiRowCount") : nullptr;
    return p ? p->getI32() : 1;
}

// Tells the board how many bits one TDI piece has per chip, as a count less one in 24 bits: 1 row
// gives 3591, 100 rows give 359199. Zero or negative row counts are taken as 1.
int Mpx2DevRow::setReadoutBitCount()
{
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t rows = uint32_t(std::max(tdiRows(), 1));
    return sendValue(P::PERF_TPX, CMD_TPX_READSIZE, (rows * kRowReadoutBits - 1) & 0xFFFFFF, P::FLAG_O);
}

// Sets the board up for a series and returns -1, -2 or -3 for the timer, the clocks or the readout
// size, or the code of a failed resync. The link is brought in step first, since every later step
// relies on its own replies.
int Mpx2DevRow::prepareAcquisition(double time)
{
    BothLocks hold(*this);
    abortFlag = false;
    exposureTime = time;
    // Late replies or readouts of a fault would be read as this series' own.
    if (const int rc = resyncLink())
        return rc;
    // In TDI the timer runs per row step, not per frame: with 256 rows, a time of 2.56 s becomes
    // steps of 0.01 s.
    if (setTimer(tdi ? time / double(kRowsPerFrame) : time) != 0)
        return -1;
    if (setAcqClocks() != 0)
        return -2;
    eraseMatrix();
    if (setReadoutBitCount() != 0)
        return -3;
    zv::IParam* stg = params ? params->get("TriggerStg") : nullptr;
    setTriggerSettings(stg ? uint8_t(stg->getI32()) : 0);
    return 0;
}

// Checks and stores the whole series before the thread starts, because acqFuncContinuous reads
// frameCount, tdiRowsPerPiece and tdiSteps without checking them again. prepareAcquisition takes
// both locks a second time within this hold.
int Mpx2DevRow::startAcquisition(uint32_t count, double time)
{
    // Before the locks: the ending thread may still need them.
    if (const int rc = refuseWhileAcquiring())
        return rc;
    BothLocks hold(*this);
    // Looked at again under the locks, as another caller may have started a series since the first
    // check.
    if (acqThread.isOpen())
        return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
    const int rows = tdiRows();
    if (rows < 1 || rows > kMaxTdiRows)
        return logError(ZV_ERR_INVALID_ARG, "Invalid TdiRowCount (%d). Range is 1-%d.", rows, kMaxTdiRows);
    // Every frame takes its rows from pieces of rows rows; rows beyond a frame start the next.
    const uint64_t steps = (uint64_t(count) * kRowsPerFrame + uint64_t(rows) - 1) / uint64_t(rows);
    // The start command has only 24 bits for the steps. With one row per step and 256 rows a
    // frame, 65535 frames fit (16776960 steps) and 65536 do not.
    if (tdi && steps > 0xFFFFFF)
        return logError(ZV_ERR_INVALID_ARG, "Invalid TDI series (%u frames of %d rows per step need %llu steps, at "
                        "most 16777215)", count, rows, (unsigned long long)steps);
    frameCount = count;
    tdiRowsPerPiece = rows;
    tdiSteps = steps;
    if (const int rc = prepareAcquisition(time))
        return rc;
    return launchSeries();
}

void Mpx2DevRow::acqFunc()
{
    if (tdi) {
        acqFuncContinuous();
        acqThread.left();
        return;
    }
    runFrames();
    acqThread.left();
}

int Mpx2DevRow::readFrameFromBoard()
{
    return readMatrixFromDevice(false);
}

// Adds the exposure and start time of each row to a TDI frame. A row's exposure is the sum of the
// last kRowsPerFrame steps, kept in rowTimes. With 2.56 s and 256 rows, the first frame's rows get
// 0.01, 0.02 and so on up to 2.56 s, and rows of later frames all get 2.56 s. The state runs on
// between frames, so this must be called once per frame, in order.
void Mpx2DevRow::addFrameMetaData(zv::IMpxFrame* frame)
{
    if (!(running && tdi))
        return;
    double acqTimes[kRowsPerFrame], startTimes[kRowsPerFrame];
    const double t = exposureTime / double(kRowsPerFrame);
    // Asked once before the loop: each call adds a whole frame of entries, so the queue is either
    // empty or full here.
    const bool full = rowTimes.size() == kRowsPerFrame;
    for (size_t r = 0; r < kRowsPerFrame; ++r) {
        startTimes[r] = rowStartTime;
        if (full) {
            rowAcqSum = rowAcqSum - rowTimes.front() + t;
            rowTimes.pop_front();
        } else {
            rowAcqSum += t;
        }
        rowTimes.push_back(t);
        rowStartTime += t;
        acqTimes[r] = rowAcqSum;
    }
    frame->addMetaData("RowAcqTimes", "RowAcqTimes", ZV_FRAMETYPE_DOUBLE, acqTimes, sizeof acqTimes);
    frame->addMetaData("RowStartTimes", "RowStartTimes", ZV_FRAMETYPE_DOUBLE, startTimes, sizeof startTimes);
}

void Mpx2DevRow::restoreTdiPins()
{
    SyncHold hold(acqLock);
    if (cmdMgr)
        endExposure();
}

// Runs a TDI series on the acquisition thread: one start command for all steps, then pieces are
// received until each frame is full. The board keeps sending by itself, so a slow reader delays
// only the receiving.
void Mpx2DevRow::acqFuncContinuous()
{
    setBusy(true);
    running = true;
    dispatcher.startThread();
    // There is no earlier frame to wait for, so the first one may be filled at once.
    frameTaken.set();
    rowAcqSum = 0;
    rowStartTime = 0;
    rowTimes.clear();
    // Rows left over from an earlier series would otherwise open the first frame of this one.
    carryRows.clear();
    const uint64_t rows = uint64_t(tdiRowsPerPiece);
    int started = -1;
    {
        SyncHold hold(acqLock);
        if (cmdMgr) {
            // The top byte holds the trigger mode shifted by one with the lowest bit set, the low
            // 24 bits the steps: trigger mode 1 and 6 steps give 0x03000006.
            const uint32_t bits = (hwTrigMode * 2) | 1;
            started = beginExposure((bits << 24) | uint32_t(tdiSteps & 0xFFFFFF));
        }
    }
    // started is still -1 when there is no command manager, so that case ends as a failed series
    // too.
    if (started != 0) {
        finishSeries(ZV_HWEVT_ACQ_FAILED);
        return;
    }
    bool failed = false;
    for (uint64_t i = 0; i < frameCount;) {
        devLock.lock(ZV_TIMEOUT_INFINITE);
        bool taken = false;
        // Waits in slices of 300 ms so that an abort is noticed even if the reader never takes the
        // frame.
        while (!(taken = frameTaken.wait(300)) && !abortFlag) {
        }
        if (!taken) {
            devLock.unlock();
            break;
        }
        rowCounter = 0;
        while (rowCounter < kRowsPerFrame) {
            // Rows a previous piece brought beyond its frame come first.
            if (!carryRows.empty()) {
                size_t counter = size_t(rowCounter);
                placeRows(nullptr, 0, size_t(chips), 0, stream.data, stream.size, &counter, &carryRows);
                rowCounter = counter;
                if (rowCounter >= kRowsPerFrame)
                    break;
            }
            if (readContinuousMatrixFromDevice(rows) != 0) {
                failed = true;
                break;
            }
            if (abortFlag)
                break;
        }
        // Must come before the data-ready event: a reader answering at once would set frameTaken,
        // and a reset after that would lose it and stall the series.
        frameTaken.reset();
        devLock.unlock();
        if (failed)
            break;
        setBusy(false);
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), i + 1 != frameCount);
        setBusy(true);
        if (abortFlag)
            break;
        ++i;
    }
    // A failed series stops the board's series too, so that its rows do not meet the next
    // command; both then drain what the board still sends.
    if (failed || abortFlag) {
        SyncHold hold(acqLock);
        if (cmdMgr) {
            if (failed)
                cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
            drain(0.2, kDrainReads);
        }
    }
    // Comes after the draining above, so the pins change only once the rest of the board's data
    // has been taken off the link.
    restoreTdiPins();
    finishSeries(failed ? ZV_HWEVT_ACQ_FAILED : abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED);
}

} // namespace HwBrennor
