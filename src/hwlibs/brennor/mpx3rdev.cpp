/*
 * Drives one Medipix3 board over its FTDI link, from bring-up through configuration to the
 * acquisition series. Settings are kept in the register image mOmr, which sendOMR sends to the
 * channels last selected by switchChannel; most transfers therefore select channels, set
 * operationMode, send the OMR and then send data. A series thread receives frames into the buffer
 * stream, raises an event, and is released by readMatrix through frameTaken. The free functions at
 * the top turn such a stream into pixel values, using the geometry in Mpx3Readout. devLock covers
 * command exchanges, acqLock a whole frame cycle and logLock the log; where both are needed,
 * acqLock is taken before devLock.
 */
#include "mpx3rdev.h"

#include "mpx2dev.h"
#include "serialtext.h"
#include "threadwait.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <thread>

#include "bitplanes.h"
#include "strutils.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

namespace HwBrennor {

namespace {

using C = CmdMgrMpx3;

// Trigger bits of the acquisition mode.
constexpr uint32_t ZV_ACQMODE_TRG_HWSTART = 0x01;
constexpr uint32_t ZV_ACQMODE_TRG_HWSTOP = 0x02;
constexpr uint32_t ZV_ACQMODE_TRG_SWSTART = 0x04;
// Counter-depth code 3: one 24-bit count spread over both 12-bit counters, which is why setConfig
// forces counter selection 2 for it.
constexpr uint8_t ZV_MPX3_CNTD_24B = 3;


void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Wall-clock seconds, used for the refresh interval of the CPU parameters. Deadlines use
// monotonicSeconds instead.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Steady clock, so that a change of the system time cannot shorten or stretch the deadlines of the
// drain and of the TDI rows.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mirrors a byte: bit 0 goes to bit 7 and so on, so 0x16 becomes 0x68. readChipIDs applies it to
// the fuse bytes.
uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= uint8_t(0x80u >> i);
    return r;
}

// Bits per pixel and counter of the counter-depth codes 0-3.
const unsigned kDepthBits[4] = {1, 6, 12, 12};

// The column window of one readout: first column and width, as the chips apply the OMR.
void columnWindow(const OMR& omr, unsigned* first, unsigned* columns)
{
    // The width code halves the window at each step: 0, 1, 2 and 3 give 256, 128, 64 and 32
    // columns. Without a selected block the window is the last one of the matrix, so width 3
    // starts at column 224. With a selected block, width 2 and block 5 start at 64 * (5 / 2) =
    // 128.
    const unsigned width = omr.readoutWidth & 3u;
    const unsigned block = omr.columnBlock & 7u;
    *columns = 256u >> width;
    *first = 256u - *columns;
    if (omr.columnBlockSelect && width != 0) {
        if (width == 3)
            *first = 32 * block;
        else if (width == 2)
            *first = 64 * (block / 2);
        else
            *first = (block & 4u) ? 128 : 0;
    }
}


// Decodes one chip's contiguous counter stream (all rows when allRows, else the OMR's rows).
// The first counter of a whole matrix is stored straight where the vector kernels run, so the
// values need no zeroing before; everything else is OR-ed into values zeroed before (see
// zeroUnlessStored).
int decodeChip(const uint8_t* src, uint32_t* values, unsigned long depth, const OMR& omr, bool allRows, bool low,
               int chip, bool store)
{
    // The direct path writes a full matrix without reading the old values. A 24-bit count arrives
    // as two reads of 12 planes, so 12 planes are decoded here and the upper half is shifted to
    // bits 12-23. With two separate 12-bit counters the upper one goes to bits 16-27.
    if (store) {
        bitplanes::mpx3DecodeAvx2(src, values + size_t(chip) * MPX3_CHIP_PIXELS, 256, 32,
                                  depth == 24 ? 12 : unsigned(depth), 255, low ? 0 : (depth == 24 ? 12 : 16), true);
        return 0;
    }
    // With allRows the row selection is passed as 0, because the TDI caller has already gathered
    // 256 rows into a full-height stream.
    return deserializeMpx3MultiChannel(src, values, depth, allRows ? 0 : omr.rowBlockSelect,
                                       allRows ? 0 : omr.rowBlock, omr.columnBlockSelect, omr.columnBlock,
                                       omr.readoutWidth, low, 1, 1, chip);
}

// Whether the first counter of every chip is stored (the whole matrix read, vector kernels);
// when not, the chips' values are zeroed here for the OR-ing decoder.
bool zeroUnlessStored(uint32_t* values, size_t chips, unsigned rows, unsigned columns)
{
    // Storing is possible only when the read covers each pixel. With a row or column window the
    // pixels outside it are not written by the decoder, so they need the zeros set below.
    if (rows == 256 && columns == 256 && bitplanes::avx2())
        return true;
    std::memset(values, 0, chips * MPX3_CHIP_PIXELS * sizeof(uint32_t));
    return false;
}

} // namespace

// ---- readout geometry and stream decoding ---------------------------------------------------

Mpx3Readout Mpx3Readout::of(const OMR& omr, uint8_t counterSelection, bool twoChips)
{
    // A row block code n selects 2^n rows, so code 0 is one row, 3 is 8 rows and 7 is 128 rows;
    // the TDI series uses code 0.
    Mpx3Readout r;
    r.rows = omr.rowBlockSelect ? (1u << (omr.rowBlock & 7u)) : 256u;
    r.columns = 256u >> (omr.readoutWidth & 3u);
    r.bits = kDepthBits[omr.counterDepth & 3u];
    r.twoChips = twoChips;
    // The 24-bit depth needs both counters read even when the selection names one of them.
    r.bothCounters = counterSelection == 2 || (omr.counterDepth & 3u) == 3;
    return r;
}

// Bytes of one TDI row from k channels. One channel with 256 columns has 32 groups of 8 columns:
// at 12 bits and one counter that is 12 + 384 + 14 = 410 bytes, with both counters 12 + 384 + 14 +
// 3 + 384 + 14 = 811.
uint64_t Mpx3Readout::tdiReadoutSize(unsigned k) const
{
    // Per read: 3 header bytes per channel and 9 more, the row's planes, 14 trailing bytes;
    // the second counter's read has only the channels' header.
    const uint64_t groups = columns / 8;
    if (bothCounters)
        return (3 * k + 9) + 12 * groups * k + 14 + 3 * k + 12 * groups * k + 14;
    return (3 * k + 9) + bits * groups * k + 14;
}

// Decodes a frame stream in which the bytes of k channels are interleaved. Chips come out in
// channel order, both chips of a channel next to each other. Returns ZV_ERR_INVALID_ARG for null
// pointers, k outside 1-5 or too small an output, and -1 for a stream shorter than the geometry
// asks for.
int decodeMpx3FrameStream(const uint8_t* stream, size_t size, uint32_t* values, size_t count, const OMR& omr,
                          const Mpx3Readout& r, unsigned k)
{
    const unsigned chipsPerChannel = r.twoChips ? 2 : 1;
    if (!stream || !values || k == 0 || k > 5 || count < size_t(k) * chipsPerChannel * MPX3_CHIP_PIXELS)
        return ZV_ERR_INVALID_ARG;
    const uint64_t expected = r.streamSize(k);
    if (size < expected)
        return -1;
    const unsigned long depth = r.bits == 1 ? 1 : r.bits == 6 ? 6 : ((omr.counterDepth & 3u) == 3 ? 24 : 12);
    const uint64_t chipData = r.bitsPerChip() / 8 * k;
    // With both counters the stream is two equally long halves, one per counter; the second pass
    // starts at this offset.
    const uint64_t half = expected / 2;
    const int passes = r.bothCounters ? 2 : 1;
    // The offsets are checked for all passes before the output is touched, so a stream that fails
    // here leaves values unchanged.
    for (int pass = 0; pass < passes; ++pass) {
        const uint64_t base = pass == 0 ? 0 : half;
        // Each pass starts with a header of 3 bytes per channel, or 4 with two chips on a channel.
        const uint64_t firstChip = base + (r.twoChips ? 4 : 3) * uint64_t(k);
        // The second chip lies behind the first one's data and the bytes between them. For one
        // channel and 786432 bits per chip the first chip starts at byte 4 and the second at 98309
        // + 5 = 98314.
        const uint64_t secondChip = base + ((r.bitsPerChip() + 42) >> 3) * k + 5 * uint64_t(k);
        if (firstChip + chipData > size || (r.twoChips && secondChip + chipData > size))
            return -1;
    }
    const bool stored = zeroUnlessStored(values, size_t(k) * chipsPerChannel, r.rows, r.columns);
    for (int pass = 0; pass < passes; ++pass) {
        const uint64_t base = pass == 0 ? 0 : half;
        // When both counters are read, the upper one comes first and the lower one second. A
        // single counter goes to the low bits.
        const bool low = !r.bothCounters || pass == 1;
        // The second pass has to be OR-ed in; storing it would wipe the upper counter decoded by
        // the first pass.
        const bool store = stored && pass == 0;
        const uint64_t firstChip = base + (r.twoChips ? 4 : 3) * uint64_t(k);
        const uint64_t secondChip = base + ((r.bitsPerChip() + 42) >> 3) * k + 5 * uint64_t(k);
        for (unsigned chip = 0; chip < chipsPerChannel; ++chip) {
            const uint64_t start = chip == 0 ? firstChip : secondChip;
            int rc;
            if (k == 1) {
                rc = decodeChip(stream + start, values, depth, omr, false, low, int(chip), store);
            } else {
                // The channels de-interleaved first, so each decodes as one contiguous stream
                // (the vector form of the single-channel decoding).
                const size_t perChannel = size_t(chipData / k);
                // One buffer per thread: it keeps its capacity from frame to frame and needs no
                // lock when several boards decode at once.
                thread_local std::vector<uint8_t> scratch;
                scratch.resize(perChannel * k);
                unsigned char* outs[5];
                for (unsigned c = 0; c < k; ++c)
                    outs[c] = scratch.data() + c * perChannel;
                Mpx2Dev::deinterleave(stream + start, size - start, k, perChannel, outs);
                rc = 0;
                // The last index picks the chip's place in the output: with two chips per channel,
                // channel 1 fills chips 2 and 3.
                for (unsigned c = 0; c < k && rc == 0; ++c)
                    rc = decodeChip(outs[c], values, depth, omr, false, low, int(c * chipsPerChannel + chip), store);
            }
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Decodes 256 row readouts lying back to back in the stream, one chip per channel. The output must
// hold k chips. The return codes are those of decodeMpx3FrameStream.
int deserializeMpx3Tdi(const uint8_t* stream, size_t size, uint32_t* values, size_t count, const OMR& omr,
                       const Mpx3Readout& r, unsigned k)
{
    if (!stream || !values || k == 0 || k > 5 || count < size_t(k) * MPX3_CHIP_PIXELS)
        return ZV_ERR_INVALID_ARG;
    const uint64_t readoutSize = r.tdiReadoutSize(k);
    if (size < 256 * readoutSize)
        return -1;
    unsigned first = 0, columns = 256;
    columnWindow(omr, &first, &columns);
    const unsigned groups = columns / 8;
    const bool depth24 = (omr.counterDepth & 3u) == 3;
    const int passes = r.bothCounters ? 2 : 1;
    // Bit planes in one read. A 24-bit count has 12 per pass like any read of both counters; its
    // depth of 24 matters later, where the upper half is shifted into place.
    const unsigned planes = r.bothCounters ? 12 : r.bits;
    const unsigned long depth = r.bothCounters ? (depth24 ? 24 : 12) : planes;
    // Each channel's rows gathered into one stream of the frame layout (256 rows of the
    // window), then decoded like a frame.
    const size_t perRow = size_t(planes) * groups;
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(size_t(k) * 256 * perRow);
    const bool stored = zeroUnlessStored(values, k, 256, columns);
    for (int pass = 0; pass < passes; ++pass) {
        // Offset of the row's planes inside one readout. The second pass skips the first header,
        // the first planes, 14 trailing bytes and the short second header: for one channel and 384
        // bytes per row the offsets are 12 and 12 + 384 + 14 + 3 = 413.
        const uint64_t skip = pass == 0 ? 3 * k + 9 : (3 * k + 9) + perRow * k + 14 + 3 * k;
        for (unsigned row = 0; row < 256; ++row) {
            const uint64_t at = uint64_t(row) * readoutSize + skip;
            // Each channel gets a region of 256 rows in the scratch buffer, and this row lands at
            // its place in that region. After the loop a region looks like the single-channel
            // frame data that decodeChip expects.
            unsigned char* outs[5];
            for (unsigned c = 0; c < k; ++c)
                outs[c] = scratch.data() + (size_t(c) * 256 + row) * perRow;
            Mpx2Dev::deinterleave(stream + at, size - at, k, perRow, outs);
        }
        // Same order as in a frame: the upper counter is in the first read, the lower one in the
        // second.
        const bool low = passes == 1 || pass == 1;
        for (unsigned c = 0; c < k; ++c) {
            const int rc = decodeChip(scratch.data() + size_t(c) * 256 * perRow, values, depth, omr, true, low,
                                      int(c), stored && pass == 0);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Turns the decoded counter states into counts, in place. A 24-bit value is converted in one go
// because it is one count. Otherwise counter selection 2 converts the upper counter and then the
// lower one, and selections 0 and 1 convert the lower bits alone.
void convertMpx3Frame(uint32_t* values, size_t count, uint8_t counterSelection, uint8_t depthCode)
{
    const unsigned bits = kDepthBits[depthCode & 3u];
    if (depthCode == 3) {
        convertCountsMpx3(values, count, 24, true, true);
        return;
    }
    if (counterSelection > 1)
        convertCountsMpx3(values, count, uint8_t(bits), false, true);
    convertCountsMpx3(values, count, uint8_t(bits), true, true);
}

// ---- construction and bring-up --------------------------------------------------------------

Mpx3Dev::Mpx3Dev(const char* name, zv::IZarvo* core, const char* logDir, const char* settingsPath,
                 const char* biasType, bool ladderMember)
    : AMpx3Dev(name, core, logDir, settingsPath), frameTaken(true), biasType(biasType ? biasType : ""),
      settingsPath(settingsPath ? settingsPath : ""), biasParams("", false),
      ladderMember(ladderMember)
{
    // Identity and limits that are known without opening the board. The chip and bias figures
    // start at 0 and are filled in by initDevice.
    biasParams.senseVariant = 2;
    info.name = "Brennor";
    info.type = ZV_DEVINFO_TYPE_BRENNOR;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    serialText = serialNum();
    info.serial = serialNumberOf(serialText);
    mpxInfo.chipType = ZV_CHIPTYPE_MPX3;
    // The timer counts steps of 10 ns (see setTimer), so the shortest time of 4e-8 s is 4 steps.
    // The longest, 86400 s, is one day.
    mpxInfo.acqTimeMin = 4e-8;
    mpxInfo.acqTimeMax = 86400;
    mpxInfo.supportedAcqTypes = 0;
    // TDI is not offered yet: it depends on the number of chips per channel, which initDevice
    // finds out.
    mpxInfo.supportedAcqModes = ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP | ZV_ACQMODE_TRG_SWSTART;
    mpxInfo.chipCount = 0;
    mpxInfo.pixelCount = 0;
    mpxInfo.biasMin = 0;
    mpxInfo.biasMax = 0;
    config = zv::_mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
}

// The series thread goes first because it uses all objects below, then the dispatcher's thread.
// The CPU and flash helpers were built on cmdMgr and cmdMgr on ftdi, so they are deleted in that
// order.
Mpx3Dev::~Mpx3Dev()
{
    waitForThread();
    dispatcher.stopThreadAndWait();
    delete cpu;
    delete flash;
    delete cmdMgr;
    if (ftdi)
        ftdi->closeDevice();
    delete ftdi;
    destroyParams();
}

// The serial number is the text after the first ": " of the device name, less the last two
// characters when it contains " A". A name ending in ": 0123 A" gives "0123"; a name without ": "
// gives an empty text.
std::string Mpx3Dev::serialNum() const
{
    const size_t at = name.find(": ");
    if (at == std::string::npos)
        return std::string();
    std::string text = name.substr(at + 2);
    if (text.size() >= 3 && text.find(" A") != std::string::npos)
        text.resize(text.size() - 2);
    return text;
}

// Writes a heading to the log. logLock is needed because the series thread and callers' threads
// both write headings, and the pointer is tested under it because a failed bring-up releases the
// log.
void Mpx3Dev::logFunction(const char* title, bool dashes)
{
    SyncHold hold(logLock);
    if (!log)
        return;
    log->logNoTime(LL_DBG, "\n");
    log->logNoTime(LL_DBG, title);
    log->logNoTime(LL_DBG, dashes ? "\n" + std::string(117, '-') + "\n" : std::string("\n"));
}

void Mpx3Dev::setLogLevel(int level)
{
    SyncHold hold(logLock);
    if (log)
        log->logLevel = level;
}

// Counterpart of the switch to LL_MSG that quiet periodic reads make; each such read has to call
// this on its error paths too, or debug logging stays off.
void Mpx3Dev::restoreLogLevel()
{
    setLogLevel(debugLog ? LL_DBG : LL_MSG);
}

// Common gate of the matrix and series calls; it returns 1 when refusing. overTemp is set by
// deviceStatus and stays set until the next initDevice, so a board that has cooled down is refused
// until it is connected again.
int Mpx3Dev::checkReady()
{
    if (overTemp)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!connected || noChip || !cmdMgr)
        return logError(1, "Device not connected or no chip");
    return 0;
}

// A missing or unreadable file is not an error: the result is 0 and the members keep the values
// they had.
int Mpx3Dev::loadSettings(const char* path)
{
    AMpx3Dev::loadSettings(path);
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        logError(0, "The settings file %s does not exists !", path ? path : "");
        return 0;
    }
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return 0;
    // The current value is passed as the default, so a missing key changes nothing.
    readParallelFlag = ini.GetBoolValue("Settings", "ReadParallel", readParallelFlag);
    skipPeriodic = ini.GetBoolValue("Settings", "DebugLogSkipPeriodic", skipPeriodic);
    // Channel states: 0 leaves the channel out of detection, -1 (also used for a missing key)
    // keeps it if its chip ID looks real, and another value keeps it even if the ID looks dead.
    // readChipIDs applies the last two.
    for (int d = 0; d < kChannels; ++d)
        modules[d] = int(ini.GetLongValue("Settings", str::format("Module%d", d).c_str(), -1));
    return 0;
}

// Brings the board up from nothing and may be called again on an open device. The order matters:
// the firmware text is read before the parameters that show it, the chips are powered and reset
// before they are probed, and the chips per channel are known before the IDs are read.
int Mpx3Dev::initDevice()
{
    waitForThread();
    AMpx3Dev::initDevice();
    setLogLevel(LL_DBG);
    // Helpers of an earlier bring-up are deleted before the command manager and the transport that
    // they use.
    delete cpu;
    cpu = nullptr;
    delete flash;
    flash = nullptr;
    delete cmdMgr;
    delete ftdi;
    ftdi = new FtdiDev(name, false);
    cmdMgr = new CmdMgrMpx3(ftdi, log);
    const int opened = ftdi->openDevice(true, 0);
    ftdi->clearBuffers();
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    if (opened != 0) {
        {
            SyncHold hold(logLock);
            if (log)
                log->log(LL_ERR, "Cannot open device %s, error=%d (%s)", name.c_str(), opened,
                         ftdi->lastError().c_str());
        }
        // With cmdMgr null again, checkReady and the other gates refuse calls on the board that
        // did not open. The error code is already saved in opened, so ftdi can go.
        delete cmdMgr;
        cmdMgr = nullptr;
        releaseLog();
        delete ftdi;
        ftdi = nullptr;
        return opened;
    }
    // This is where the over-temperature block is lifted.
    overTemp = false;
    connected = true;
    logFunction("Init Device");
    resetDevice();
    sleepMs(10);
    firmwareText = readFirmware();
    logError(2, "Firmware is: %s", firmwareText.c_str());
    initParameters();
    readFlashParameters();
    initCpu();
    // Direct selection, since channelMasks is not filled until readChipIDs has run.
    switchChannel(-1, false, true, true);
    // The chips are switched off and on again, so that they start from a fresh power-up even when
    // the board was in use before. The reset follows after the longer wait.
    setPower(false);
    sleepMs(100);
    setPower(true);
    sleepMs(1500);
    resetMedipix();
    sleepMs(500);
    // Must come before readChipIDs, which uses twoChips to choose between a probe of 38 and one of
    // 76 bytes.
    detectChipCount();
    const int idResult = readChipIDs();
    // An empty text means that the IDs are accepted. Otherwise the device is closed again, the
    // list of chips is replaced by knownChipIds after the close, and a negative code is returned.
    const std::string refused = checkChipIds(name, chipIds, idResult, lastError());
    if (!refused.empty()) {
        const int rc = logError(idResult < 0 ? idResult : -1, "%s", refused.c_str());
        closeDevice();
        chipIds = knownChipIds();
        chipCount = uint32_t(chipIds.size());
        return rc;
    }
    if (chipCount > 0)
        noChip = false;
    // A full 12-bit counter is 65536 * 12 / 8 = 98304 bytes; 4 more and a reserve of 10000 are
    // added per channel. The factor is 2 for both counters and 4 with two chips as well. One
    // channel with one chip gets 2 * 108308 = 216616 bytes.
    const size_t perChannel = size_t(std::max<size_t>(channelMasks.size(), 1)) * 98308 + 10000;
    stream.resize(perChannel * (twoChips ? 4 : 2));
    // Both buffers must have the same size, because readMatrix copies the whole of stream into
    // secondStream.
    secondStream.resize(stream.size);
    mpxInfo.chipCount = chipCount;
    mpxInfo.pixelCount = chipCount * kChipPixels;
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    mpxInfo.supportedAcqModes = ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_HWSTOP | ZV_ACQMODE_TRG_SWSTART;
    // Offered for one chip per channel, matching the refusal in prepareAcquisition.
    if (!twoChips)
        mpxInfo.supportedAcqModes |= ZV_ACQMODE_TDI;
    SyncHold hold(logLock);
    if (log)
        log->logNoTime(LL_MSG, "\n\n\n\n");
    return 0;
}

bool Mpx3Dev::waitForAcqThreadEnd(double seconds) const
{
    return acqThread.waitUntilLeft(seconds);
}

// Asks a living series thread to end and waits for it. The limit includes the requested exposure
// time, since the thread may be in the middle of an exposure. Returns at once when no thread is
// alive.
void Mpx3Dev::waitForThread()
{
    if (!acqThread.threadAlive())
        return;
    abortFlag = true;
    if (!waitForAcqThreadEnd(kThreadStopSeconds + requestedTime))
        logError(-1, "The acquisition thread did not end within %.1f s", kThreadStopSeconds + requestedTime);
}

// Ends the series before anything it uses is taken away. A negative result of closing the
// transport takes precedence over the base class's result.
int Mpx3Dev::closeDevice()
{
    waitForThread();
    int closeResult = 0;
    if (ftdi) {
        // The chips are switched off while the link is still open; the command cannot be sent
        // later.
        if (cmdMgr)
            setPower(false);
        closeResult = ftdi->closeDevice();
        if (closeResult < 0)
            logError(closeResult, "Cannot close device %s, error=%d (%s)", name.c_str(), closeResult,
                     ftdi->lastError().c_str());
        delete ftdi;
        ftdi = nullptr;
    }
    connected = false;
    delete cmdMgr;
    cmdMgr = nullptr;
    delete flash;
    flash = nullptr;
    delete cpu;
    cpu = nullptr;
    const int result = AMpx3Dev::closeDevice();
    return closeResult < 0 ? closeResult : result;
}

int Mpx3Dev::resetDevice()
{
    logFunction("Reset Device");
    if (!ftdi)
        return logError(1, "Device not connected");
    // Going through bit-bang mode and back restarts the FIFO interface. The buffers are cleared
    // last, so that bytes from before the switch are not taken for replies.
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    ftdi->clearBuffers();
    return 0;
}

// Pulses the chips' reset. 0x0D leaves the pin named RST (bit 1) low and 0x0F raises it again,
// with PWR and FCLR high in both. The send results are 0 or negative, so the sum is 0 exactly when
// both commands went out.
int Mpx3Dev::resetMedipix()
{
    logFunction("Reset Medipix");
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const int a = cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, 0x0D, 0);
    const int b = cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, 0x0F, 0);
    sleepMs(1000);
    return a + b;
}

// Asks for 29 bytes into a buffer of 30, which leaves room for the terminator behind whatever
// arrived. A failed exchange gives an empty text.
std::string Mpx3Dev::readFirmware()
{
    logFunction("Read Firmware");
    unsigned char reply[30] = {0};
    size_t received = 0;
    if (cmdMgr->sendRecv(BrennorCmdMgr::PERF_INF, 1, 0, 0, 0, 0, reply, 29, BrennorCmdMgr::FLAG_O, 2.0, &received) != 0)
        return std::string();
    reply[std::min<size_t>(received, 29)] = 0;
    return std::string(reinterpret_cast<const char*>(reply));
}

void Mpx3Dev::initParameters()
{
    // Parameters are created once: a second bring-up finds them present and keeps the values
    // already set.
    if (!params || params->count() != 0)
        return;
    // The object's address travels as the callback's user value, and paramReadSetFunc casts it
    // back.
    const long self = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware", "Firmware", firmwareText.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx3Dev::paramReadSetFunc, self,
                         ZV_PAR_READONLY);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx3Dev::paramReadSetFunc, self, ZV_PAR_SAVETOSTG);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0,
                       ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0,
                       ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerTdiSeries", "Single Trigger in TDI mode for whole acq. series [true|false]", 0,
                       nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0,
                      ZV_PAR_SAVETOSTG);
    params->createByte("BiasDischarge", "Discharge bias (on=1,off=0)", 0, &Mpx3Dev::paramReadSetFunc, self, 0);
}

void Mpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    delete flash;
    flash = new IBFlashTmtMpx3(cmdMgr, 2.0);
    biasParams.voltSenseChannel = 15;
    biasParams.currSenseChannel = 14;
    if (!inDeviceParams)
        return;
    flash->loadParameters(inDeviceParams, false);
    SyncHold hold(logLock);
    reportFlashParameters(inDeviceParams, &biasParams, log);
}

// Looks for the board's CPU. No version text means no usable CPU, and cpu goes back to null;
// power, status and parameter code test for that and do without it.
void Mpx3Dev::initCpu()
{
    logFunction("Initialize CPU");
    cpu = new IBCpuMgrMpx3(cmdMgr);
    if (cpu->getVersion().empty()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        delete cpu;
        cpu = nullptr;
        return;
    }
    logDbg("CPU is present on IB and supported.");
    logDbg("CPU Firmware version: %s", cpu->getVersion().c_str());
    cpu->resetTemperature();
    if (params)
        cpu->dumpValuesAndCreateParams(params, &Mpx3Dev::paramReadSetFuncCpu, reinterpret_cast<long>(this));
    logDbg("CPU Values:\n %s", cpu->dumpValuesToString().c_str());
}

// Routes commands to channels and, with dataEnable, lets the same channels send data. A direct
// number is the hardware channel, and -1 then means all five. Otherwise it is an index among the
// detected channels: with channels 0 and 3 working, the masks are 1 and 8, so index 1 selects 8
// and -1 selects 9. An index out of range selects nothing.
void Mpx3Dev::switchChannel(int channel, bool dataEnable, bool direct, bool logIt)
{
    if (logIt) {
        SyncHold hold(logLock);
        if (log)
            log->logNoTime(LL_DBG, str::format("\nSwitch Channel %d (DEN=%d)\n", channel, dataEnable ? 1 : 0));
    }
    uint32_t sel = 0;
    if (direct)
        sel = channel < 0 ? 31u : (channel < kChannels ? 1u << channel : 0u);
    else if (channel < 0)
        for (uint32_t m : channelMasks)
            sel |= m;
    else if (size_t(channel) < channelMasks.size())
        sel = channelMasks[size_t(channel)];
    const uint32_t den = dataEnable ? sel : 0;
    if (cmdMgr)
        cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, uint8_t(den), uint8_t(sel), 0);
}

// Values 7 and 6 differ in bit 0, the PWR pin; RST and FCLR stay high in both. cmdMgr must exist.
// The CPU, when present, is told after the pins have been set.
int Mpx3Dev::setPower(bool on)
{
    logFunction("Power");
    const int result = cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, on ? 7 : 6, 0);
    if (cpu)
        cpu->setPower(on);
    return result;
}

// Sends the current register image to the selected channels, 12 bytes per chip. The mode in
// mOmr.operationMode must be set before the call, because it tells the chips how to take the data
// that follows.
int Mpx3Dev::sendOMR()
{
    logFunction("Send OMR", false);
    uint8_t blocks[24] = {0};
    mOmr.bytes(blocks);
    // Two chips on a channel are chained, so the same image is sent twice, once for each of them.
    if (twoChips)
        std::memcpy(blocks + 12, blocks, 12);
    const int result = cmdMgr->send(C::PERF_MPX, C::MPX_CHIP, blocks, twoChips ? 24 : 12, 0x05);
    if (result != 0)
        logError(1, "Cannot send OMR (%s)", cmdMgr->lastError().c_str());
    logDbg("\n");
    return result;
}

// Gives the board two register images that differ in the operation mode, 0 and 4, each as a low
// and a high half of four bytes. A copy is changed, so mOmr keeps its mode. It has to be repeated
// whenever the readout window or depth in mOmr changes.
int Mpx3Dev::setReadoutOMRs()
{
    logFunction("Set Readout OMRs", false);
    OMR copy = mOmr;
    uint8_t image[10];
    copy.operationMode = 0;
    copy.bytes(image);
    cmdMgr->send(C::PERF_MPX, C::MPX_OMR0_LOW, image[0], image[1], image[2], image[3], 0);
    cmdMgr->send(C::PERF_MPX, C::MPX_OMR0_HIGH, image[4], image[5], image[6], image[7], 0);
    copy.operationMode = 4;
    copy.bytes(image);
    cmdMgr->send(C::PERF_MPX, C::MPX_OMR4_LOW, image[0], image[1], image[2], image[3], 0);
    cmdMgr->send(C::PERF_MPX, C::MPX_OMR4_HIGH, image[4], image[5], image[6], image[7], 0);
    return 0;
}

// Selects one channel and exchanges one block with its chips in operation mode 7. The buffer is
// request and reply at once. The exchange is done twice and the second reply is the one left for
// the caller. mOmr stays in mode 7 afterwards.
int Mpx3Dev::probeChannel(uint32_t mask, uint8_t* buffer, size_t size)
{
    const uint8_t m = uint8_t(mask);
    for (int pass = 0; pass < 2; ++pass) {
        int rc = cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, m, 0);
        if (rc != 0)
            return rc;
        mOmr.operationMode = 7;
        if ((rc = sendOMR()) != 0)
            return rc;
        // Rebuilt in each pass because the reply of the first pass has overwritten the request.
        // Blocks are 38 bytes per chip, so a second chip's marker goes to index 38.
        std::memset(buffer, 0, size);
        buffer[0] = 0xA0;
        if (size > 38)
            buffer[38] = 0xA0;
        // The data output is enabled only now, after the OMR has gone out with it off.
        if ((rc = cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, m, m, 0)) != 0)
            return rc;
        if ((rc = cmdMgr->send(C::PERF_MPX, C::MPX_CHIP, buffer, size, 0x07)) != 0)
            return rc;
        size_t got = size;
        if ((rc = cmdMgr->receiveRaw(buffer, &got, 0.5)) != 0)
            return rc;
        // A reply that falls short is no reply: nothing is built on missing bytes.
        if (got < size)
            std::memset(buffer + got, 0, size - got);
    }
    return 0;
}

// Finds out whether the channels carry one or two chips and tells the board when it is two. A
// failed probe restores the old twoChips and returns its error.
int Mpx3Dev::detectChipCount()
{
    logFunction("Chip Count");
    int rc = cmdMgr->send(C::PERF_MPX, C::MPX_DATA, 0, 0, 0, 0, 0x02);
    if (rc != 0)
        return rc;
    const bool wasTwo = twoChips;
    twoChips = false; // the probe's OMR goes to one chip per channel
    int total = 0, counted = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (modules[c] == 0)
            continue;
        SyncHold hold(logLock);
        if (log)
            log->logNoTime(LL_DBG,
                           str::format("\n================== CHIP Count CHANNEL (%d) =====================\n", c));
        uint8_t buffer[38];
        if ((rc = probeChannel(1u << c, buffer, sizeof buffer)) != 0) {
            twoChips = wasTwo;
            return rc;
        }
        total += buffer[1] == 0x50 ? 2 : 1;
        ++counted;
    }
    // No channel to count (all module states 0): one chip per channel, no division.
    const int average = counted ? total / counted : 1;
    if (average < 2) {
        logMsg("One chip per channel.");
        return cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, 0x1F, 0);
    }
    logMsg("Two chips per channel.");
    twoChips = true;
    cmdMgr->send(C::PERF_MPX, C::MPX_TWOCHIPS, 0, 0, 0, 1, 0);
    return cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, 0x1F, 0);
}

// Builds the printed chip name from three fuse bytes. For 0x35, 0x2A, 0x01 the high digit 3 gives
// the letter C, the low digit 5 the number 05, and the wafer is 0x12A = 298: "C05-W0298". The
// upper half of the third byte is ignored. Both output pointers may be null.
std::string Mpx3Dev::getFuseText(const uint8_t* fuses, int* wafer, int* chipNumber)
{
    const uint8_t b0 = fuses[0], b1 = fuses[1], b2 = fuses[2];
    const int waferNumber = ((b2 & 15) << 8) | b1;
    if (wafer)
        *wafer = waferNumber;
    if (chipNumber)
        *chipNumber = b0 & 15;
    return str::format("%c%02d-W%04d", char(0x40 | (b0 >> 4)), b0 & 15, waferNumber);
}

// Rebuilds the three lists that define the working board: chipIds, chipCount and channelMasks.
// Channel indexes used elsewhere refer to positions in channelMasks, so a channel left out here
// closes the gap and shifts the later ones down.
int Mpx3Dev::readChipIDs()
{
    logFunction("Read Chip IDs");
    // IDs read over a link out of step may be another reply's bytes.
    if (const int rc = cmdMgr->resyncIfOutOfStep())
        return logError(rc, "Cannot read chip IDs: the board is out of step (%s)", cmdMgr->lastError().c_str());
    int rc = cmdMgr->send(C::PERF_MPX, C::MPX_DATA, 0, 0, 0, 0, 0x02);
    if (rc != 0)
        return rc;
    chipCount = 0;
    chipIds.clear();
    channelMasks.clear();
    for (int c = 0; c < kChannels; ++c) {
        if (modules[c] == 0)
            continue;
        {
            SyncHold hold(logLock);
            if (log)
                log->logNoTime(LL_DBG,
                               str::format("\n================== READ CHIP ID CHANNEL (%d) =====================\n", c));
        }
        const uint32_t m = 1u << c;
        uint8_t buffer[76];
        const size_t size = twoChips ? 76 : 38;
        // A failed probe ends the loop but not the method: the channel selection below is still
        // restored, and the error is returned after it.
        if ((rc = probeChannel(m, buffer, size)) != 0)
            break;
        const uint8_t r0 = reverseBits(buffer[23]), r1 = reverseBits(buffer[24]), r2 = reverseBits(buffer[25]),
                      r3 = reverseBits(buffer[26]);
        // Four equal bytes of all zeros or all ones are what a silent line gives, not an ID. Such
        // a channel is dropped when its state is -1 and kept when the settings name it.
        const bool allZero = (r0 | r1 | r2 | r3) == 0;
        const bool allOnes = (r0 & r1 & r2 & r3) == 0xFF;
        if (allZero || allOnes) {
            logError(1, "Channel not working properly ! \n");
            if (modules[c] == -1)
                continue;
        }
        std::vector<std::string> ids;
        if (!twoChips) {
            const uint8_t f[3] = {r0, r1, r2};
            ids.push_back(getFuseText(f, nullptr, nullptr));
        } else {
            // With two chips the ID bytes start one byte later, at offset 24 of each 38-byte
            // block; for the second chip that is 38 + 24 = 62.
            const uint8_t f[3] = {r1, r2, r3};
            const uint8_t s[3] = {reverseBits(buffer[62]), reverseBits(buffer[63]), reverseBits(buffer[64])};
            ids.push_back(getFuseText(f, nullptr, nullptr));
            ids.push_back(getFuseText(s, nullptr, nullptr));
        }
        for (const std::string& id : ids) {
            logError(2, "ChipID is: %s\n\n", id.c_str());
            chipIds.push_back(id);
            ++chipCount;
        }
        // Appended together with the chips, so that the chips of channel index c are c, or 2c and
        // 2c + 1 with two per channel.
        channelMasks.push_back(m);
    }
    std::string masks;
    for (uint32_t m : channelMasks)
        masks += std::to_string(m) + " ";
    logMsg("Detected channels: %s", masks.c_str());
    logMsg("ChipIDs:");
    for (size_t i = 0; i < chipIds.size(); ++i)
        logMsg("%zu = %s", i, chipIds[i].c_str());
    const int last = cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, 0x1F, 0);
    // Replies that looked whole are still refused when the link lost step while they were being
    // read.
    if (rc == 0 && last == 0 && cmdMgr->outOfStep())
        return logError(-1, "Chip IDs read over a link out of step (%s)", cmdMgr->lastError().c_str());
    return rc != 0 ? rc : last;
}

// ---- status and parameters ------------------------------------------------------------------

int Mpx3Dev::deviceStatus()
{
    // Without a CPU, or while a series uses the link, the last known status is returned and
    // nothing is sent.
    if (!cpu || running)
        return status;
    // Status is polled; lowering the level keeps these exchanges out of the debug log until
    // restoreLogLevel below.
    if (skipPeriodic)
        setLogLevel(LL_MSG);
    logFunction("Get Device Status");
    const int code = cpu->getStatus();
    if (code < 0) {
        // No whole reply: a board that no longer answers is not a board that is fine.
        logError(-1, "Cannot read the device status (%s)", cmdMgr->lastError().c_str());
        status = ZV_DEVSTATUS_ERROR;
    } else if (code == 2 || code == 4) {
        status = ZV_DEVSTATUS_ERROR;
        if (!cpu->overTemperature) {
            logError(0, "Device error: %s\n", cpu->getStatusText().c_str());
        } else {
            // The long message is reported when the state is entered, not on each poll after that.
            if (!overTemp)
                logError(-1037,
                         "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it in "
                         "SW or restart SW.\nDevice error: %s\n",
                         cpu->getStatusText().c_str());
            // From here on setDacs and the calls that use checkReady are refused.
            overTemp = true;
        }
        SyncHold hold(logLock);
        if (log)
            log->log(LL_ERR, "Device error. Dumping values:\n%s\n", cpu->dumpValuesToString().c_str());
    } else {
        status = code == 1 ? ZV_DEVSTATUS_WARNING : ZV_DEVSTATUS_OK;
    }
    restoreLogLevel();
    return status;
}

const char* Mpx3Dev::deviceStatusText()
{
    if (cpu && !running) {
        if (skipPeriodic)
            setLogLevel(LL_MSG);
        // Kept in a member because the caller gets a pointer into it; the pointer holds until the
        // text is changed by a later call.
        statusText = cpu->getStatusText();
        restoreLogLevel();
    }
    return statusText.c_str();
}

void Mpx3Dev::setDebugLog(bool on)
{
    debugLog = on;
    setLogLevel(on ? LL_DBG : LL_MSG);
    SyncHold hold(logLock);
    if (log)
        log->log(0, LL_MSG, str::format("Debug log enabled: %d\n", on ? 1 : 0));
}

int Mpx3Dev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx3Dev*>(user);
    if (!self || !param)
        return 0;
    if (!read) {
        self->onWriteParam(param);
    } else if (std::strcmp(param->name(), "Temperature") == 0) {
        uint16_t raw = 0;
        // Board temperature from ADC channel 1: the 12-bit value spans 500 degrees from -50, so
        // 614 gives about 24.95. When the read fails the parameter keeps its previous value.
        if (self->getADC(1, &raw, true) == 0)
            param->setDouble(raw / 4096.0 * 500.0 - 50.0);
    }
    return 0;
}

int Mpx3Dev::paramReadSetFuncCpu(zv::IParam*, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx3Dev*>(user);
    if (!self || !read || !self->cpu || self->running)
        return 0;
    const double now = nowSeconds();
    // Reading one parameter refreshes all CPU values, so a client that reads the whole list causes
    // one exchange and not one per parameter. The time is stored before the refresh starts.
    if (now - self->lastCpuRefresh > 0.5) {
        self->lastCpuRefresh = now;
        self->cpu->dumpValuesToParams(self->params);
    }
    return 0;
}

void Mpx3Dev::onWriteParam(zv::IParam* param)
{
    if (std::strcmp(param->name(), "DebugLog") == 0) {
        const bool on = param->getBOOL();
        if (on)
            debugLog = true;
        const int level = debugLog ? LL_DBG : LL_MSG;
        setLogLevel(level);
        SyncHold hold(logLock);
        if (log)
            log->log(0, LL_MSG, str::format("Debug log enabled: %d\n", level == LL_DBG ? 1 : 0));
    } else if (std::strcmp(param->name(), "BiasDischarge") == 0 && cmdMgr) {
        // The byte is multiplied by 4, so 1 sets bit 2 of the command's last byte and 0 clears it.
        cmdMgr->send(BrennorCmdMgr::PERF_SPI, 4, 0, 0, 0, uint8_t(param->getByte() * 4), 0);
    }
}

// ---- DACs, configuration, bias and ADC ------------------------------------------------------

void Mpx3Dev::dacBlock(const uint16_t* dacs, uint8_t* block)
{
    // The whole DAC frame is built first and its leading kDacBlock bytes are handed on, so block
    // must have room for that many.
    uint8_t frame[MPX3RX_DAC_FRAME_SIZE];
    fillMpx3DacStream(dacs, MPX3RX_DAC_COUNT, frame);
    std::memcpy(block, frame, kDacBlock);
}

// Writes DACs channel by channel. The values are indexed by chip over the whole device, so the
// full set is required even when chip names a single one.
int Mpx3Dev::setDacs(const uint16_t* dacs, uint32_t count, int chip)
{
    if (overTemp)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!connected || noChip || !cmdMgr)
        return logError(1, "Device not connected or no chip");
    logFunction("Set DACs");
    // In burst mode frames follow each other too closely to fit DAC transfers between them; slower
    // series allow the change.
    if (running && burst)
        return logError(1, "Cannot set DACs while acquisition is running in burst mode (AcqTime < %f)",
                        burstThreshold);
    if (chip >= int(chipCount))
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %d (the device has %u chips)", chip, chipCount);
    if (!dacs || count < chipCount * MPX3RX_DAC_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "Too few DAC values: %u for %u chips (%u needed)", count, chipCount,
                        chipCount * MPX3RX_DAC_COUNT);
    // Setting DACs also ends a DAC sensing left on by senseDac, since this image is sent along
    // with the values.
    mOmr.senseDac = 0;
    const int perChannel = int(chipCount) / std::max(channelCount(), 1);
    for (int k = 0; k < channelCount(); ++k) {
        const int first = k * perChannel;
        // The unit of writing is a channel, not a chip. With 4 chips on 2 channels, chip 3 skips
        // channel 0 and rewrites chips 2 and 3 from their own values.
        if (chip >= 0 && (chip < first || chip >= first + perChannel))
            continue;
        const int rc = setDacsSingleChannel(dacs + size_t(first) * MPX3RX_DAC_COUNT,
                                            size_t(perChannel) * MPX3RX_DAC_COUNT, k);
        if (rc != 0)
            return logError(rc, "Cannot set DACs (chan=%d, chip=%d): %s", k, first, cmdMgr->lastError().c_str());
    }
    // The loop left a single channel selected with its data output off; a running series needs all
    // channels sending again.
    if (running)
        switchChannel(-1, true, false, true);
    return 0;
}

int Mpx3Dev::setDacsSingleChannel(const uint16_t* dacs, size_t count, int channel)
{
    switchChannel(channel, false, false, true);
    // Limited to two chips, the size of the buffer below.
    const size_t chips = std::min<size_t>(count / MPX3RX_DAC_COUNT, 2);
    uint8_t buffer[2 * kDacBlock] = {0};
    for (size_t i = 0; i < chips; ++i) {
        std::string line;
        for (unsigned d = 0; d < MPX3RX_DAC_COUNT; ++d)
            line += std::to_string(dacs[i * MPX3RX_DAC_COUNT + d]) + " ";
        logDbg("DACs[%zu]: %s", i, line.c_str());
        dacBlock(dacs + i * MPX3RX_DAC_COUNT, buffer + kDacBlock * i);
    }
    // Mode 1 makes the chips take the next block as DAC values, so the OMR has to go out first.
    mOmr.operationMode = 1;
    if (const int rc = sendOMR())
        return rc;
    return cmdMgr->send(C::PERF_MPX, C::MPX_CHIP, buffer, kDacBlock * chips, 0x05);
}

int Mpx3Dev::senseDac(uint32_t chip, uint32_t dac)
{
    logFunction("Sense DAC");
    if (!cmdMgr)
        return logError(1, "Device not connected");
    if (chip >= chipCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %u (the device has %u chips)", chip, chipCount);
    // Entry dac + 1 of the table is used, so the last valid index is the table size less 2, as the
    // message says.
    if (dac + 1 >= sizeof MPX3RX_DACS_SENSE)
        return logError(ZV_ERR_INVALID_ARG, "Invalid sense DAC index %u (0 to %zu)", dac,
                        sizeof MPX3RX_DACS_SENSE - 2);
    // The chip's own channel is routed: with two chips per channel chips 2c and 2c + 1 share
    // channel c (and its OMR).
    const uint32_t chipChannel = chip / uint32_t(std::max(1, int(chipCount) / std::max(channelCount(), 1)));
    for (int k = 0; k < channelCount(); ++k) {
        switchChannel(k, false, false, true);
        // Channels other than the chip's own get 0, so that a DAC sensed earlier on another
        // channel is switched off.
        mOmr.senseDac = uint32_t(k) == chipChannel ? MPX3RX_DACS_SENSE[dac + 1] : 0;
        mOmr.operationMode = 1;
        if (const int rc = sendOMR())
            return rc;
    }
    return 0;
}

int Mpx3Dev::setExtDac(uint32_t, uint32_t, double)
{
    return logError(-1, "External DAC not supported.");
}

// Translates the configuration into mOmr. This happens before the connection test, so the values
// are kept even when the call then reports that no device is connected.
int Mpx3Dev::setConfig(zv::_mpx3Config value)
{
    logFunction("Set Mpx3 Config", false);
    config = value;
    mOmr.counterDepth = value.depth;
    mOmr.gainMode = value.gain;
    mOmr.polarity = value.polarityPositive & 1;
    mOmr.colourMode = value.colorMode & 1;
    mOmr.chargeSumming = value.chargeSumming & 1;
    mOmr.equalization = value.equalize & 1;
    mOmr.discCsmSpm = value.discCsmSpm & 1;
    mOmr.readWrite = 0;
    // 0 means all rows. Values from 1 are stored less one: 4 becomes code 3, which reads 8 rows.
    mOmr.rowBlockSelect = value.rowBlock != 0;
    mOmr.rowBlock = value.rowBlock ? uint8_t(value.rowBlock - 1) : 0;
    mOmr.columnBlockSelect = value.columnBlock != 0;
    const uint8_t b = value.columnBlock;
    // One number codes width and position. 1-8 are blocks of 32 columns, 9-12 of 64 and higher
    // ones of 128. The block is stored in units of 32 columns: 10 gives width code 2 and block 2,
    // which starts at column 64, and 14 gives width code 1 and block 4, which starts at column
    // 128.
    if (b == 0) {
        mOmr.readoutWidth = 0;
        mOmr.columnBlock = 0;
    } else if (b <= 8) {
        mOmr.readoutWidth = 3;
        mOmr.columnBlock = uint8_t(b - 1);
    } else if (b <= 12) {
        mOmr.readoutWidth = 2;
        mOmr.columnBlock = uint8_t(2 * (b - 9));
    } else {
        mOmr.readoutWidth = 1;
        mOmr.columnBlock = uint8_t(4 * ((b - 13) & 1));
    }
    // Half of a 24-bit count would be meaningless, so the selection given by the caller is
    // replaced.
    if (value.depth == ZV_MPX3_CNTD_24B)
        config.counter = 2;
    crw = (value.continuousReadWrite & 1) != 0;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    uint32_t all = 0;
    for (uint32_t m : channelMasks)
        all |= m;
    // All working channels are selected with data output off, so that the register images below
    // reach every chip.
    cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, uint8_t(all), 0);
    setReadoutOMRs();
    return sendOMR();
}

int Mpx3Dev::setBias(double voltage)
{
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    SyncHold hold(devLock);
    logFunction("Set Bias");
    // Both limits are 0 until initDevice has filled them in; without a known range no voltage is
    // set.
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    // The voltage is remembered as requested; the value sent is the one limited to the board's
    // range.
    bias = voltage;
    const double v = std::clamp(voltage, biasParams.minBias, biasParams.maxBias);
    double code;
    // Without calibration a nominal slope is used. It is negative: 0 V is code 255, and with a
    // coefficient of 1, 100 V gives -227.7 + 255, which is cut to 27. The calibrated form adds 0.5
    // because the conversion to int cuts off.
    if (biasParams.setCoeffA == 0 && biasParams.setCoeffB == 0)
        code = v * -2.276785714285714 / biasParams.biasCoeff + 255;
    else
        code = biasParams.setCoeffB + biasParams.setCoeffA * v + 0.5;
    // Limited as a double first, because converting a huge or non-finite value to int is
    // undefined. The code sent lies between 1 and 255; a result that is not finite becomes 255,
    // the nominal code for 0 V.
    int c = std::isfinite(code) ? int(std::max(-1.0, std::min(code, 1000.0))) : 255;
    c = std::min(c, 255);
    if (c < 2)
        c = 1;
    int rc = cmdMgr->send(BrennorCmdMgr::PERF_SPI, 1, 0x10, 0, 0, 0x05, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    const uint8_t byte = uint8_t(c);
    // SPI order: the byte is loaded, the target selected, the transfer started and the selection
    // dropped again.
    cmdMgr->send(BrennorCmdMgr::PERF_SPI, 0, &byte, 1, 0);
    cmdMgr->send(BrennorCmdMgr::PERF_SPI, 2, 0, 0, 0, 4, 0);
    cmdMgr->send(BrennorCmdMgr::PERF_SPI, 3, 0, 0, 0, 0, 0);
    cmdMgr->send(BrennorCmdMgr::PERF_SPI, 2, 0, 0, 0, 0, 0);
    rc = cmdMgr->send(C::PERF_MPX, C::MPX_DATA, 0, 0, 0, 0, 0x02);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    return 0;
}

// Reads one ADC channel through three exchanges of two bytes and uses the last one. flag goes into
// bit 6 of the second byte. The result is 12 bits wide, so 0 to 4095.
int Mpx3Dev::getADC(uint8_t channel, uint16_t* value, bool flag)
{
    if (!skipPeriodic)
        logFunction("Read ADC");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    SyncHold hold(devLock);
    // Done after the lock is taken, and undone on each way out before an error is logged.
    if (skipPeriodic)
        setLogLevel(LL_MSG);
    int rc = cmdMgr->send(BrennorCmdMgr::PERF_SPI, 1, 0x20, 0, 0, 0x05, 0);
    if (rc != 0) {
        restoreLogLevel();
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    }
    for (int exchange = 0; exchange < 3; ++exchange) {
        // The channel number is split over the two bytes: channel 15 with flag set sends 0x1F 0xC0
        // in the first exchange and 0x17 0xC0 in the next two.
        const uint8_t w[2] = {uint8_t((exchange == 0 ? 0x18 : 0x10) | ((channel >> 1) & 7)),
                              uint8_t((channel & 1) << 7 | (flag ? 1 : 0) << 6)};
        cmdMgr->send(BrennorCmdMgr::PERF_SPI, 2, 0, 0, 0, 1, 0x02);
        cmdMgr->send(BrennorCmdMgr::PERF_SPI, 0, w, 2, 0);
        cmdMgr->send(BrennorCmdMgr::PERF_SPI, 3, 0, 0, 0, 0, 0);
        cmdMgr->send(BrennorCmdMgr::PERF_SPI, 2, 0, 0, 0, 0, 0);
    }
    cmdMgr->send(C::PERF_MPX, C::MPX_DATA, 0, 0, 0, 0, 0x02);
    uint8_t reply[6] = {0};
    size_t got = sizeof reply;
    rc = cmdMgr->receiveRaw(reply, &got, 1.0);
    restoreLogLevel();
    if (rc != 0)
        return logError(rc, "Cannot read ADC channel %u (%s)", channel, cmdMgr->lastError().c_str());
    // The value sits in the last two of the six bytes, so a short reply holds no usable value.
    if (got < sizeof reply)
        return logError(-1, "Cannot read ADC channel %u: %zu of 6 reply bytes", channel, got);
    // The low 4 bits of byte 4 are the upper part: 0x0A and 0xBC give 0xABC = 2748.
    if (value)
        *value = uint16_t((reply[4] & 0x0F) << 8 | reply[5]);
    return 0;
}

// Reads the analog output that senseDac has selected, so that call has to come first; chip is
// checked for range but does not choose the source. 4096 steps span 5 V, so 2048 is 2.5 V.
int Mpx3Dev::analogValue(uint32_t chip, double* value)
{
    if (chip >= chipCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %u (the device has %u chips)", chip, chipCount);
    uint16_t raw = 0;
    const int rc = getADC(0, &raw, true);
    if (rc != 0)
        return rc;
    if (value)
        *value = raw * 5.0 / 4096.0;
    return 0;
}

// A failed read gives 0.0, which cannot be told from a real zero; the reason is in the last error.
double Mpx3Dev::adcValue(uint32_t index)
{
    uint16_t raw = 0;
    if (getADC(uint8_t(index), &raw, true) != 0)
        return 0.0;
    return raw * 5.0 / 4096.0;
}

// Computes a temperature from the difference of two sensed chip voltages, with index 28 first and
// 27 second. A difference of 0.1 V gives (-60.73 + 82.75) * 0.77, about 17. Index 27 stays
// selected afterwards.
double Mpx3Dev::readTemperature(int chip)
{
    logFunction("Get DAC Analog Value");
    double a = 0, b = 0;
    // A step that fails leaves no temperature (its error is the last error), never one made
    // of values that were not read.
    if (chip < 0 || senseDac(uint32_t(chip), 28) != 0 || analogValue(uint32_t(chip), &a) != 0 ||
        senseDac(uint32_t(chip), 27) != 0 || analogValue(uint32_t(chip), &b) != 0) {
        if (chip < 0)
            logError(ZV_ERR_INVALID_ARG, "Invalid chip index %d (the device has %u chips)", chip, chipCount);
        return std::nan("");
    }
    return ((a - b) * -607.3 + 88.75 - 6.0) * 0.77;
}

int Mpx3Dev::getDacAnalogValue(uint32_t chip, uint32_t dac, double* value)
{
    logFunction("Get DAC Analog Value");
    const int rc = senseDac(chip, dac);
    return rc != 0 ? rc : analogValue(chip, value);
}

// Loads 32 bytes, one bit for each of 256 columns. The block is 36 bytes: two in front, the data,
// and two zeros behind it.
int Mpx3Dev::setCTPR(const uint8_t* ctpr, size_t size)
{
    logFunction("Set CTPR");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    if (!ctpr || size < 32)
        return logError(ZV_ERR_INVALID_ARG, "Invalid CTPR of %zu bytes (32 needed)", size);
    // Every working channel, whatever an earlier operation left selected.
    switchChannel(-1, false, false, true);
    // Mode 5 announces the block, so the OMR goes first and the data is not sent when it fails.
    mOmr.operationMode = 5;
    if (const int rc = sendOMR())
        return rc;
    uint8_t block[36] = {0xA0, 0x00};
    std::memcpy(block + 2, ctpr, 32);
    const int rc = cmdMgr->send(C::PERF_MPX, C::MPX_CHIP, block, sizeof block, 0x05);
    if (rc != 0)
        return logError(rc, "Cannot set CTPR: %s", cmdMgr->lastError().c_str());
    return 0;
}

// Measures when the board is idle and returns the cached values while a series runs. Either
// pointer may be null and skips its measurement. A failed reading leaves the cached value as it
// was. The result is -1 when both cached values are 0.
int Mpx3Dev::biasVoltageCurrentSense(double* voltage, double* current)
{
    if (!skipPeriodic)
        logFunction("Bias voltage sense");
    if (!voltage && !current)
        return 0;
    if (!running && connected && cmdMgr) {
        SyncHold hold(devLock);
        uint16_t raw = 0;
        if (voltage && getADC(biasParams.voltSenseChannel, &raw, true) == 0) {
            const double v = raw * 5.0 / 4096.0;
            // No voltage calibration: a fixed factor of 34 is used, so an ADC reading of 2.5 V
            // stands for 85 V.
            if (biasParams.voltCoeffA == 0 && biasParams.voltCoeffB == 0 && biasParams.biasCoeff != 0)
                biasVoltage = v * 34;
            else if (biasParams.setCoeffA == 0 && biasParams.setCoeffB == 0)
                biasVoltage = 0;
            else
                biasVoltage = biasParams.voltCoeffA * v + biasParams.voltCoeffB;
        }
        if (current && getADC(biasParams.currSenseChannel, &raw, true) == 0) {
            const double v = raw * 5.0 / 4096.0;
            const IBBiasParams& p = biasParams;
            if (p.currCoeffA == 0 && p.currCoeffB == 0 && p.currCoeffC == 0 && p.currCoeffD == 0) {
                if (p.currCoeff1 != 0) {
                    // 2.5 V at the ADC is zero current. The sign comes from y and the exponent
                    // uses its magnitude, so the curve is the same in both directions.
                    const double y = (v - 2.5) * 1000 / p.currCoeff1;
                    biasCurrent = p.currCoeff2 * y * std::exp(std::fabs(y) * p.currCoeff3);
                } else {
                    biasCurrent = 0;
                }
            } else {
                const double u = p.currCoeffA * v + p.currCoeffB;
                biasCurrent = p.currCoeffC * u * std::exp(std::fabs(u) * p.currCoeffD);
            }
        }
    }
    if (voltage)
        *voltage = biasVoltage;
    if (current)
        *current = biasCurrent;
    return biasVoltage == 0 && biasCurrent == 0 ? -1 : 0;
}

// ---- matrix transfers -----------------------------------------------------------------------

int Mpx3Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint32_t*>(pixels), byteCount / sizeof(uint32_t), config.counter, true);
}

int Mpx3Dev::writeMatrix(uint32_t* values, size_t count, bool convert)
{
    if (const int rc = checkReady())
        return rc;
    return writeMatrix(values, count, config.counter, convert);
}

int Mpx3Dev::readMatrix(uint32_t* values, size_t count, bool convert)
{
    if (const int rc = checkReady())
        return rc;
    return readMatrix(values, count, config.counter, convert);
}

// Splits the matrix among the channels. Channel c takes n chips from chip c * n on, and the first
// channel that fails ends the write.
int Mpx3Dev::writeMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert)
{
    if (const int rc = checkReady())
        return rc;
    if (!values || count < size_t(chipCount) * kChipPixels)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values is too small for %u chips (%zu values)", count,
                        chipCount, size_t(chipCount) * kChipPixels);
    if (counter > 2)
        return logError(ZV_ERR_INVALID_ARG, "Invalid counter %u (0, 1 or 2)", counter);
    const size_t n = chipCount / std::max<size_t>(channelMasks.size(), 1);
    for (int c = 0; c < channelCount(); ++c) {
        const int rc = writeMatrixChannel(values + size_t(c) * n * kChipPixels, n * kChipPixels, counter, c, convert);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (chan=%d, counter=%d).", c, counter);
    }
    return 0;
}

int Mpx3Dev::writeMatrixChannel(const uint32_t* values, size_t count, uint8_t counter, int channel, bool convert)
{
    logFunction("Write Matrix");
    // The acquisition lock comes first, as in the series thread, which takes the device lock
    // inside it; the opposite order could deadlock. Holding it also puts the write between two
    // frames.
    SyncHold acqHold(acqLock);
    SyncHold devHold(devLock);
    switchChannel(channel, false, false, true);
    const OMR saved = mOmr;
    // A write covers the full matrix with 12 planes per counter, whatever window or depth is
    // configured for reading. The configured image is kept in saved.
    mOmr.readoutWidth = 0;
    mOmr.counterDepth = 2;
    mOmr.columnBlock = 0;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlock = 7;
    mOmr.rowBlockSelect = 0;
    // The conversion works in place, so it is done on a copy and the caller's values stay as they
    // are.
    std::vector<uint32_t> copy(values, values + count);
    if (convert) {
        // Counts in the layout a read gives them: one counter in bits 0-11; both counters in
        // bits 16-27 and 0-11, or one 24-bit count at the 24-bit depth. Each counter's states
        // go where the two writes below take them (bits 16-27 and 0-11).
        int rc;
        if (counter != 2) {
            rc = convertCountsMpx3(copy.data(), count, 12, true, false);
        } else if (saved.counterDepth == ZV_MPX3_CNTD_24B) {
            rc = convertCountsMpx3(copy.data(), count, 24, true, false);
            // Splits a 24-bit state into the two places the writes read from: 0xABC123 becomes
            // 0x0ABC0123.
            for (uint32_t& v : copy)
                v = (v >> 12 & 0xFFFu) << 16 | (v & 0xFFFu);
        } else {
            rc = convertCountsMpx3(copy.data(), count, 12, false, false);
            if (rc == 0)
                rc = convertCountsMpx3(copy.data(), count, 12, true, false);
        }
        if (rc != 0)
            return logError(rc, "Cannot convert counts.");
    }
    int rc = 0;
    // Mode 2 writes one counter and mode 6 the other. With both, mode 2 takes bits 16-27 and mode
    // 6 bits 0-11; a single counter comes from the low bits in either mode.
    if (counter == 2) {
        mOmr.operationMode = 2;
        rc = sendOMR();
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, false);
        if (rc == 0) {
            mOmr.operationMode = 6;
            rc = sendOMR();
        }
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, true);
    } else {
        mOmr.operationMode = counter == 0 ? 2 : 6;
        rc = sendOMR();
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, true);
    }
    if (rc == 0)
        mOmr = saved;
    return rc;
}

// Sends 12 bits per pixel for the chips of the selected channel, in the mode already set by
// sendOMR. The data goes out in two blocks, each holding half of the 12-bit stream per chip.
int Mpx3Dev::writeMatrixSingleCounter(const uint32_t* values, size_t count, bool lowBits)
{
    const size_t chips = twoChips ? 2 : 1;
    if (count < chips * kChipPixels)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values is too small for %zu chips", count, chips);
    const size_t blockSize = kWriteBlock * chips;
    std::vector<uint8_t> buffer(2 * blockSize + 1000, 0);
    std::vector<uint8_t> serial(MPX3_STREAM_12BIT_SIZE);
    for (int pass = 0; pass < 2; ++pass) {
        // Cleared in each pass so that the bytes around the pixel data are zeros and nothing of
        // the first half is left.
        std::fill(buffer.begin(), buffer.end(), 0);
        for (size_t chip = 0; chip < chips; ++chip) {
            serializeMpx3(values + chip * kChipPixels, kChipPixels, serial.data(), serial.size(), lowBits, pass == 1);
            uint8_t* block = buffer.data() + chip * kWriteBlock;
            // Each chip's block has the marker in its second byte and its pixel data from the
            // fourth on.
            block[1] = 0xA0;
            std::memcpy(block + 3, serial.data(), MPX3_STREAM_12BIT_SIZE / 2);
        }
        const int rc = cmdMgr->send(C::PERF_MPX, C::MPX_CHIP, buffer.data(), blockSize, 0x05);
        if (rc != 0)
            return logError(rc, "Cannot write matrix: %s", cmdMgr->lastError().c_str());
    }
    cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, 0x0F, 0);
    return 0;
}

// Receives one readout into stream, from a single channel or, for channel -1, from all working
// ones interleaved. On success streamSize equals the expected length.
int Mpx3Dev::readMatrixStream(int channel, bool sendStart)
{
    if (sendStart)
        if (const int rc = cmdMgr->resyncIfOutOfStep())
            return logError(rc, "The board is out of step (%s)", cmdMgr->lastError().c_str());
    const Mpx3Readout r = readout();
    const unsigned k = channel < 0 ? unsigned(channelMasks.size()) : 1;
    const uint64_t bits = r.readBits();
    if (sendStart) {
        // Selection 2, both counters, is coded as 3 for the board. The bit count follows in three
        // bytes, high byte first: 786466 is sent as 0C 00 22.
        const int rc = cmdMgr->send(C::PERF_MPX, C::MPX_START, config.counter == 2 ? 3 : config.counter,
                                    uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits), 0x02);
        if (rc != 0)
            return rc;
    }
    const size_t expected = r.streamSize(k);
    // Tested before the receive, which would otherwise write past the end of the buffer.
    if (expected > stream.size)
        return cmdMgr->logError(ZV_ERR_INVALID_ARG, LL_ERR, "Stream of %zu bytes exceeds the buffer of %llu",
                                expected, (unsigned long long)stream.size);
    size_t got = expected;
    const int rc = cmdMgr->receiveRaw(stream.data, &got, 0.5);
    if (rc != 0) {
        // Marks the buffer as holding nothing, so that old bytes are not decoded as this frame.
        streamSize = 0;
        return rc;
    }
    streamSize = got;
    if (got < expected)
        return cmdMgr->logError(-1, LL_ERR, "(received %zu of %zu bytes)", got, expected);
    return 0;
}

int Mpx3Dev::convertMatrixStream(const uint8_t* data, size_t size, uint32_t* values, size_t count, uint8_t counter,
                                 int channel, bool convert)
{
    const unsigned k = channel < 0 ? unsigned(channelMasks.size()) : 1;
    Mpx3Readout r = Mpx3Readout::of(mOmr, counter, twoChips);
    int rc;
    // While a TDI series runs, the buffer holds 256 separate row readouts. The geometry is
    // therefore that of a one-row block, whatever mOmr says at the moment.
    if (running && tdi) {
        OMR rowOmr = mOmr;
        rowOmr.rowBlock = 0;
        rowOmr.rowBlockSelect = 1;
        r = Mpx3Readout::of(rowOmr, counter, false);
        rc = deserializeMpx3Tdi(data, size, values, count, rowOmr, r, k);
    } else {
        rc = decodeMpx3FrameStream(data, size, values, count, mOmr, r, k);
    }
    if (rc != 0)
        return rc;
    if (convert)
        convertMpx3Frame(values, count, counter, mOmr.counterDepth);
    return 0;
}

// Has two sources: during a series it decodes the frame the thread has received, otherwise it
// starts a readout now. Values beyond the device's chips are set to zero.
int Mpx3Dev::readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert)
{
    const size_t needed = size_t(chipCount) * kChipPixels;
    if (!values || count < needed || chipCount == 0)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values is too small for %u chips (%zu values)", count,
                        chipCount, needed);
    if (running) {
        // The size and the bytes are taken before frameTaken is set, because the series thread may
        // fill stream again right after that. Decoding then works on the copy while the next frame
        // arrives.
        const size_t size = std::min<size_t>(streamSize, stream.size);
        std::memcpy(secondStream.data, stream.data, stream.size);
        frameTaken.set();
        // The decoding sets the chips' values; those beyond them are zeros.
        std::memset(values + needed, 0, (count - needed) * sizeof(uint32_t));
        const int rc = convertMatrixStream(secondStream.data, size, values, needed, counter, -1, convert);
        if (rc != 0)
            return logError(rc, "Cannot convert the frame (stream of %zu bytes)", size);
        return 0;
    }
    logFunction("Read Matrix");
    if (!cmdMgr)
        return logError(1, "Device not connected or no chip");
    std::memset(values + needed, 0, (count - needed) * sizeof(uint32_t));
    const size_t n = chipCount / std::max<size_t>(channelMasks.size(), 1);
    // One start and one stream per channel. Each is decoded as a single-channel stream, hence the
    // channel argument 0, and the pointer into values puts the chips in their place.
    if (!readParallelFlag) {
        for (int c = 0; c < channelCount(); ++c) {
            switchChannel(c, true, false, true);
            int rc = readMatrixStream(c, true);
            if (rc == 0)
                rc = convertMatrixStream(stream.data, streamSize, values + size_t(c) * n * kChipPixels, n * kChipPixels,
                                         counter, 0, convert);
            if (rc != 0)
                return logError(rc, "Cannot read matrix (chan=%d, counter=%d).", c, counter);
        }
        return 0;
    }
    // All channels are started together and their bytes come interleaved; the decoder takes them
    // apart.
    switchChannel(-1, true, false, true);
    int rc = readMatrixStream(-1, true);
    if (rc == 0)
        rc = convertMatrixStream(stream.data, streamSize, values, needed, counter, -1, convert);
    if (rc != 0)
        return logError(rc, "Cannot read matrix (counter=%d).", counter);
    return 0;
}

// Erases by starting a readout of both counters over the full matrix at 12 bits. mOmr is restored
// at the end, but the readout images on the board stay those of the full matrix, so setReadoutOMRs
// has to run again before a windowed readout.
int Mpx3Dev::eraseMatrix()
{
    logFunction("Erase Matrix", false);
    if (!cmdMgr)
        return logError(1, "Device not connected or no chip");
    const OMR saved = mOmr;
    mOmr.readoutWidth = 0;
    mOmr.columnBlock = 0;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlock = 0;
    mOmr.rowBlockSelect = 0;
    mOmr.counterDepth = 2;
    setReadoutOMRs();
    switchChannel(-1, false, false, true);
    // 256 * 256 pixels of 12 bits are 786432; 34 more bits are added, and 8 with a second chip.
    const uint32_t bits = 786432 + 34 + (twoChips ? 8 : 0);
    int rc = cmdMgr->send(C::PERF_MPX, C::MPX_START, 3, uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits), 0x02);
    if (rc == 0) {
        size_t got = 18;
        rc = cmdMgr->receiveRaw(stream.data, &got, 0.5);
    }
    mOmr = saved;
    return rc;
}

// Lowers the pin named FCLR (3 leaves bits 0 and 1 set), sends 80 zero bytes to all channels and
// raises it again with 7. As the results are 0 or negative, a sum of 0 means that all four went
// out.
int Mpx3Dev::fastClearMatrix()
{
    logFunction("Fast Clear Matrix");
    if (!cmdMgr)
        return logError(1, "Device not connected or no chip");
    const uint8_t zeros[80] = {0};
    int sum = cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, 3, 0);
    sum += cmdMgr->send(C::PERF_MPX, C::MPX_CHAN, 0, 0, 0, 0x1F, 0);
    sum += cmdMgr->send(C::PERF_MPX, C::MPX_DATA, zeros, sizeof zeros, 0x05);
    sum += cmdMgr->send(C::PERF_MPX, C::MPX_PINS, 0, 0, 0, 7, 0);
    if (sum != 0)
        return logError(sum, "Cannot fast clear matrix: %s", cmdMgr->lastError().c_str());
    return 0;
}

// ---- acquisition ----------------------------------------------------------------------------

int Mpx3Dev::setAcqMode(uint32_t mode)
{
    // hwTrigger is 1 for a hardware start, 2 for a hardware stop and 3 for both; 0 leaves the
    // exposure to the timer. startFlags turns it into bits for the board.
    AMpx3Dev::setAcqMode(mode);
    if ((mode & ZV_ACQMODE_TRG_HWSTART) && (mode & ZV_ACQMODE_TRG_HWSTOP))
        hwTrigger = 3;
    else if (mode & ZV_ACQMODE_TRG_HWSTART)
        hwTrigger = 1;
    else if (mode & ZV_ACQMODE_TRG_HWSTOP)
        hwTrigger = 2;
    else
        hwTrigger = 0;
    tdi = (mode & ZV_ACQMODE_TDI) != 0;
    return 0;
}

uint8_t Mpx3Dev::startFlags() const
{
    // Bit 0 is set in any case, bit 1 for a hardware start and bit 2 for a hardware stop:
    // hwTrigger 1, 2 and 3 give 3, 5 and 7.
    return uint8_t(1 | ((hwTrigger == 1 || hwTrigger == 3) ? 2 : 0) | ((hwTrigger == 2 || hwTrigger == 3) ? 4 : 0));
}

int Mpx3Dev::setTimer(double time)
{
    if (const int rc = checkReady())
        return rc;
    logFunction("Set Timer", false);
    // Written as a negation so that a time that is not a number is refused as well.
    if (!(time >= 0) || time > 86400.0 * 1000)
        return logError(ZV_ERR_INVALID_ARG, "Invalid exposure time %g s", time);
    SyncHold hold(devLock);
    // Steps of 10 ns: 0.5 s is 50,000,000 = 0x02FAF080. The low command carries 02 FA F0 80 and
    // the high one the two bytes above.
    const uint64_t ticks = uint64_t(std::floor(time * 1e8));
    auto byte = [ticks](int i) { return uint8_t(ticks >> (8 * i)); };
    int rc = cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_CNTLOW, byte(3), byte(2), byte(1), byte(0), 0);
    if (rc == 0)
        rc = cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_CNTHIGH, 0, 0, byte(5), byte(4), 0);
    return rc;
}

// Packs the trigger parameters into one byte: the setting itself lowest, then wait for ready in
// bit 2, master in bit 3, output level in bit 4 and a single TDI trigger in bit 5. Setting 2 on a
// master gives 0x0A. Without parameters 0 is sent.
int Mpx3Dev::setTriggerSettings()
{
    logFunction("Set Trigger", false);
    uint8_t b = 0;
    if (params && params->count() != 0) {
        auto get = [this](const char* key) -> zv::IParam* { return params->get(key); };
        if (zv::IParam* p = get("TriggerStg"))
            b |= p->getByte();
        if (zv::IParam* p = get("TriggerWaitForReady"))
            b |= uint8_t(p->getBOOL() ? 1 : 0) << 2;
        if (zv::IParam* p = get("TriggerMaster"))
            b |= uint8_t(p->getBOOL() ? 1 : 0) << 3;
        if (zv::IParam* p = get("TriggerOutLevel"))
            b |= uint8_t(p->getByte() != 0 ? 1 : 0) << 4;
        if (zv::IParam* p = get("TriggerTdiSeries"))
            b |= uint8_t(p->getBOOL() ? 1 : 0) << 5;
    }
    return cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_TRGSTG, 0, 0, 0, b, 0);
}

// Tells the board beforehand what to read out after an exposure. The series threads rely on it:
// they send no matrix start of their own and simply receive the stream.
int Mpx3Dev::sendReadConfig(const Mpx3Readout& r)
{
    const uint64_t bits = r.readBits();
    return cmdMgr->send(C::PERF_MPX, C::MPX_READCFG, config.counter == 2 ? 3 : config.counter, uint8_t(bits >> 16),
                        uint8_t(bits >> 8), uint8_t(bits), 0);
}

// Puts the board into the state from which a series thread can start exposing. No series may be
// running: it clears the abort and stop flags and can replace the buffers.
int Mpx3Dev::prepareAcquisition(uint32_t count, double time, bool allowBurst)
{
    // Late replies or stream bytes of a fault would be read as this series' own; a ladder
    // prepares its members here and starts them without startAcquisition.
    {
        SyncHold hold(devLock);
        if (const int rc = cmdMgr->resyncIfOutOfStep())
            return logError(rc, "The board is out of step (%s)", cmdMgr->lastError().c_str());
        stopSent = false;
    }
    // The TDI row layout has one chip per channel; daisy-chained chips cannot be read by rows.
    if (tdi && twoChips)
        return logError(ZV_ERR_NOT_SUPPORTED, "TDI acquisition needs one chip per channel (this board has two)");
    abortFlag = false;
    requestedTime = time;
    lastAcqTimeSec = time;
    frameCount = count;
    // Burst means exposures below the threshold. The frame events then go through the dispatcher's
    // own thread, so that exposing can go on while the core copies.
    burst = allowBurst && time < burstThreshold;
    // In TDI the requested time is spread over 256 rows, so 2.56 s sets the timer to 10 ms.
    if (setTimer(tdi ? time / 256 : time) != 0)
        return -1;
    // Comes before the read configuration and the register images, because the erase replaces
    // those images with full-matrix ones.
    eraseMatrix();
    const Mpx3Readout r = readout();
    // The largest readout of this acquisition must fit the stream buffers (sized at bring-up
    // for full frames; a TDI frame of 256 row readouts can be larger).
    OMR rowOmr = mOmr;
    rowOmr.rowBlock = 0;
    rowOmr.rowBlockSelect = 1;
    const size_t k = channelMasks.size();
    // A TDI frame of one channel at 12 bits takes 256 * 410 = 104960 bytes, and 256 * 811 = 207616
    // with both counters.
    const size_t needed =
        std::max<size_t>(r.streamSize(unsigned(k)), 256 * Mpx3Readout::of(rowOmr, config.counter, false).tdiReadoutSize(unsigned(k)));
    if (needed > stream.size) {
        stream.resize(needed);
        secondStream.resize(needed);
    }
    sendReadConfig(r);
    setReadoutOMRs();
    // Mode 4 is the last image the chips get before exposing, and the data outputs are enabled
    // only after the remaining settings have been sent.
    mOmr.operationMode = 4;
    sendOMR();
    setTriggerSettings();
    switchChannel(-1, true, false, true);
    return 0;
}

int Mpx3Dev::refuseWhileAcquiring()
{
    // A run that nobody has asked to stop refuses the start at once; one that is ending is waited
    // for, within a limit.
    if (acqThread.isOpen() && !abortFlag)
        return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
    // The thread of a series that has reported its end, or been stopped, is on its way out
    // (a start from its own closing event does not wait for it: it only returns after that).
    const double seconds = kThreadStopSeconds + requestedTime;
    if (!acqThread.waitForEndedRun(seconds, true))
        return logError(ZV_ERR_OPERATION_FAILED, "The acquisition thread of the last series did not end within %.1f s",
                        seconds);
    return 0;
}

// Checks, waits for the last thread, prepares the board and starts the thread, in that order. The
// result is 0 once the thread runs; what happens later is reported by events.
int Mpx3Dev::startAcquisition(uint32_t count, double time)
{
    if (const int rc = checkReady())
        return rc;
    // Before the device lock: the ending thread may still need it.
    if (const int rc = refuseWhileAcquiring())
        return rc;
    SyncHold hold(devLock);
    logFunction("START ACQUISITION");
    // Late replies or stream bytes of a fault would be read as this series' own.
    if (const int rc = cmdMgr->resyncIfOutOfStep())
        return logError(rc, "The board is out of step (%s)", cmdMgr->lastError().c_str());
    const int rc = prepareAcquisition(count, time, true);
    if (rc != 0)
        return rc;
    // Recorded before the thread exists, so that a stop or close right after the start already
    // finds a run to wait for. A thread that cannot be created takes the record back.
    acqThread.entered();
    const int started = startAcqThread();
    if (started != 0)
        acqThread.cancel();
    return started;
}

// The second half of a ladder's start: the board must have been prepared by prepareAcquisition,
// which this method does not call. That way all members can be ready before the first one starts.
int Mpx3Dev::startAcquisitionFromLad()
{
    if (const int rc = checkReady())
        return rc;
    if (const int rc = refuseWhileAcquiring())
        return rc;
    SyncHold hold(devLock);
    logFunction("START ACQUISITION");
    acqThread.entered();
    const int started = startAcqThread();
    if (started != 0)
        acqThread.cancel();
    return started;
}

// Two steps, so that a ladder can ask all its members to stop before it waits for the first.
int Mpx3Dev::stopAcquisition()
{
    if (const int rc = requestStop())
        return rc;
    completeStop();
    return 0;
}

int Mpx3Dev::requestStop()
{
    if (const int rc = checkReady())
        return rc;
    logFunction("Stop Acquisition");
    // Set before the lock is requested, so that the series thread notices the stop while this call
    // still waits.
    abortFlag = true;
    SyncHold hold(devLock);
    // A start that held the lock meanwhile cleared the flag for its series: the stop, asked
    // after that start, is for it (else the board stops and the run waits for an end packet
    // that never comes, and fails).
    abortFlag = true;
    // One stop command per series: the flag is shared with the series thread, which may have sent
    // it already.
    if (running && !stopSent) {
        cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_STOP, 0, 0, 0, 0, 0x02);
        stopSent = true;
    }
    return 0;
}

void Mpx3Dev::completeStop()
{
    // Between frames: the thread holds the acquisition lock for a whole frame cycle.
    SyncHold hold(acqLock);
    setBusy(false);
    running = false;
}

void Mpx3Dev::finish(int result)
{
    // A run that failed or was stopped may leave the frame under way (its end packet, its
    // stream) still coming: the next start or matrix read (a ladder's erase) drops it first.
    if (result != 0 || abortFlag)
        cmdMgr->markOutOfStep();
    // The frame events still in the dispatcher's hands come before the closing one, which is then
    // raised from this thread.
    dispatcher.stopThread();
    setBusy(false);
    running = false;
    // From here the thread only reports and returns: the next start waits for that, or,
    // made from the closing event's handler on this thread, goes ahead at once.
    acqThread.runEnded();
    // Exactly one closing event: after "failed" no "finished" that would read as success.
    if (result != 0)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, result, false);
    else if (abortFlag)
        dispatcher.setEvent(ZV_HWEVT_ACQ_ABORTED, 0, false);
    else
        dispatcher.setEvent(ZV_HWEVT_ACQ_FINISHED, 0, false);
}

// Throws away what the board still sends until nothing arrives for 0.2 s or a read fails. The flag
// says whether this method has to take the device lock itself.
void Mpx3Dev::drainAfterAbort(bool takeDeviceLock)
{
    if (takeDeviceLock)
        devLock.lock(ZV_TIMEOUT_INFINITE);
    std::vector<uint8_t> scratch(100000);
    // Bounded: a board that keeps sending cannot hold the thread for ever.
    const double deadline = monotonicSeconds() + 5.0;
    while (monotonicSeconds() < deadline) {
        size_t got = scratch.size();
        if (cmdMgr->receiveRaw(scratch.data(), &got, 0.2) != 0 || got == 0)
            break;
    }
    if (takeDeviceLock)
        devLock.unlock();
}

void Mpx3Dev::acqFunc()
{
    if (tdi) {
        acqFuncTDI();
        acqThread.left();
        return;
    }
    if (crw) {
        acqFuncCRW();
        acqThread.left();
        return;
    }
    // From here readMatrix serves frames from the stream buffer, and status and CPU parameter
    // reads stay off the link.
    running = true;
    if (burst)
        dispatcher.startThread();
    // Nothing has been handed out yet, so the first frame must not wait for the core.
    frameTaken.set();
    int result = 0;
    const size_t expected = readout().streamSize(unsigned(channelMasks.size()));
    for (uint32_t i = 0; i < frameCount && !abortFlag; ++i) {
        setBusy(true);
        // Held for the whole frame cycle. A matrix write or the end of a stop waits here until the
        // frame is complete.
        acqLock.lock(ZV_TIMEOUT_INFINITE);
        logFunction("Perform Acquisition");
        if (swStart && !waitForSoftwareTrigger(&abortFlag)) {
            acqLock.unlock();
            break;
        }
        int rc = 0;
        bool started = false;
        {
            // A stop sends its stop command under the device lock after setting the abort
            // flag: either it comes after this start, or the exposure is not started.
            SyncHold hold(devLock);
            // What the board still sends of a stopped or failed frame (or sends unasked)
            // would be read as this frame's end packet and stream.
            if (!abortFlag && (rc = cmdMgr->bringInStep()) > 0)
                rc = 0;
            if (!abortFlag && rc == 0) {
                rc = cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_START, startFlags(), 0, 0, 0, 0x02);
                started = rc == 0;
            }
        }
        if (abortFlag) {
            // The stop may find this run already ending (not running) and send nothing: the
            // exposure just begun is stopped here, so that the board is not left exposing.
            if (started) {
                SyncHold hold(devLock);
                if (!stopSent) {
                    cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_STOP, 0, 0, 0, 0, 0x02);
                    stopSent = true;
                }
            }
            acqLock.unlock();
            break;
        }
        if (rc != 0) {
            result = logError(rc, "Cannot start the exposure (%s)", cmdMgr->lastError().c_str());
            acqLock.unlock();
            break;
        }
        uint8_t endPacket[9] = {0};
        const bool hw = hwTrigger != 0;
        // With a hardware trigger the exposure can take as long as it likes, so just an abort ends
        // the wait. Otherwise the limit is the exposure time and 2 s more.
        rc = cmdMgr->waitForPacket(hw ? 1e100 : requestedTime + 2.0, &abortFlag, endPacket, 9, true,
                                   hw || requestedTime > 1.0);
        // An end packet is framed 55 .. 05 .. AA: anything else is another reply's bytes (or
        // noise), and the stream read next would not be this exposure's.
        if (rc == 0 && (endPacket[0] != 0x55 || endPacket[2] != BrennorCmdMgr::PERF_ACQ || endPacket[8] != 0xAA)) {
            cmdMgr->markOutOfStep();
            result = logError(-1, "The exposure's end packet does not match its command (%02X %02X .. %02X)",
                              endPacket[0], endPacket[2], endPacket[8]);
            acqLock.unlock();
            break;
        }
        // Result -2 together with the abort flag is a stop, not a failure, and is handled below.
        if (rc != 0 && !(abortFlag && rc == -2)) {
            logError(-4, "Acquisition timeout (%s)", cmdMgr->lastError().c_str());
            result = rc;
            acqLock.unlock();
            break;
        }
        if (rc == -2) {
            // A stopped exposure that brings no end packet brings no readout either: the run
            // ends here rather than waiting for a stream that cannot come.
            if (cmdMgr->waitForPacket(0.4, nullptr, endPacket, 9, false, false) != 0) {
                acqLock.unlock();
                break;
            }
            rc = 0;
        }
        if (rc == 0)
            lastAcqTimeSec = double(uint64_t(endPacket[3]) << 32 | uint64_t(endPacket[4]) << 24 |
                                    uint64_t(endPacket[5]) << 16 | uint64_t(endPacket[6]) << 8 | endPacket[7]) /
                             1e8;
        if (burst)
            while (!frameTaken.wait(300) && !abortFlag) {
            }
        size_t got = expected;
        rc = expected > stream.size ? ZV_ERR_INVALID_ARG : cmdMgr->receiveRaw(stream.data, &got, 0.5);
        // A frame that arrives during a stop is dropped without an event.
        if (rc == 0 && abortFlag) {
            acqLock.unlock();
            break;
        }
        if (rc == 0 && got < expected) {
            cmdMgr->logError(-1, LL_ERR, "(received %zu of %zu bytes)", got, expected);
            rc = -1;
        }
        // Bytes behind the stream: it was shifted, and is not this exposure's.
        if (rc == 0)
            rc = cmdMgr->checkReplyEnd("The frame's stream");
        if (rc != 0) {
            streamSize = 0;
            result = logError(rc, "Cannot read matrix %s", cmdMgr->lastError().c_str());
            acqLock.unlock();
            break;
        }
        streamSize = got;
        if (abortFlag) {
            acqLock.unlock();
            break;
        }
        // The next frame waits until the core has copied this one: its event, raised on the
        // dispatcher's single slot, must not be replaced, nor its stream overwritten, first.
        frameTaken.reset();
        // Released before the event, so that a matrix write can get in between two frames.
        acqLock.unlock();
        setBusy(false);
        const bool last = i + 1 == frameCount;
        // Goes to the dispatcher's thread in a burst, except for the last frame, whose event is
        // raised from here ahead of the closing one.
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), burst && !last);
    }
    finish(result);
    acqThread.left();
}

// Runs a series in which the board sends row after row without a pause. Each 256 rows make one
// frame in stream, and the window of mOmr is switched to a single row for the time of the series
// and put back before the closing event.
void Mpx3Dev::acqFuncTDI()
{
    logFunction("Perform Continuous Acquisition");
    running = true;
    // The running row times that lastData attaches to TDI frames start from zero with each series.
    rowTimeSum = 0;
    rowStartTime = 0;
    rowTimes.clear();
    const OMR saved = mOmr;
    mOmr.rowBlock = 0;
    mOmr.rowBlockSelect = 1;
    // The preparation gave the board the configured window; the single-row images and their read
    // length replace it.
    setReadoutOMRs();
    const Mpx3Readout r = Mpx3Readout::of(mOmr, config.counter, false);
    sendReadConfig(r);
    dispatcher.startThread();
    frameTaken.set();
    const unsigned k = unsigned(channelMasks.size());
    const size_t readoutSize = r.tdiReadoutSize(k);
    const double rowTime = requestedTime / 256;
    int result = 0;
    // START counts rows in 24 bits: long series are started in chunks of whole frames.
    const uint32_t framesPerStart = (kMaxStartCount + 1) / 256;
    uint32_t framesStarted = 0;
    for (uint32_t i = 0; i < frameCount && !abortFlag && result == 0; ++i) {
        if (i == framesStarted) {
            const uint32_t n = std::min(frameCount - framesStarted, framesPerStart);
            // The board is given the number of rows less one: 3 frames are 767, sent as 00 02 FF.
            // The next chunk starts when the frames of this one have been received.
            const uint32_t rows = n * 256 - 1;
            if (cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_START, startFlags(), uint8_t(rows >> 16),
                             uint8_t(rows >> 8), uint8_t(rows), 0x02) != 0) {
                result = -1;
                break;
            }
            framesStarted += n;
        }
        setBusy(true);
        acqLock.lock(ZV_TIMEOUT_INFINITE);
        // The rows go straight into stream, so the core must have taken the previous frame before
        // the first one is written.
        while (!frameTaken.wait(300) && !abortFlag) {
        }
        tdiRowIndex = 0;
        // Each row must arrive whole, within the rows' own time and 2 s more.
        const double deadline = monotonicSeconds() + rowTime * 256 + 2.0;
        size_t inRow = 0;
        while (tdiRowIndex < 256 && !abortFlag) {
            if (inRow == 0)
                logFunction("Read Acq Finished & Matrix", false);
            // Rows lie readoutSize bytes apart, as deserializeMpx3Tdi expects. A row that comes in
            // pieces continues at inRow.
            uint8_t* at = stream.data + tdiRowIndex * readoutSize + inRow;
            size_t got = readoutSize - inRow;
            const int rc = cmdMgr->receiveRaw(at, &got, 0.5);
            if (rc != 0) {
                result = logError(rc, "Cannot read matrix %s", cmdMgr->lastError().c_str());
                break;
            }
            inRow += got;
            if (inRow == readoutSize) {
                ++tdiRowIndex;
                inRow = 0;
                continue;
            }
            // Not applied with a hardware trigger, where the next row may come at any time.
            if (hwTrigger == 0 && monotonicSeconds() > deadline) {
                result = logError(-4, "Acquisition timeout (TDI row %llu of frame %u not received)",
                                  (unsigned long long)tdiRowIndex, i);
                break;
            }
        }
        streamSize = 256 * readoutSize;
        if (result != 0 || abortFlag) {
            acqLock.unlock();
            break;
        }
        frameTaken.reset();
        acqLock.unlock();
        setBusy(false);
        const bool last = i + 1 == frameCount;
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), !last);
        // The board goes on exposing the next rows while the core takes this frame.
        setBusy(true);
    }
    // Rows still on their way are dropped before the register images below are sent.
    if (abortFlag || result != 0)
        drainAfterAbort(true);
    mOmr = saved;
    setReadoutOMRs();
    finish(result);
}

// Runs a series with continuous read and write, where one start covers many frames and each frame
// is one end packet followed by one stream. The board is switched into this mode first and back
// out of it before the closing event.
void Mpx3Dev::acqFuncCRW()
{
    // The data outputs are off while the mode is changed, and on again once the read configuration
    // has been sent.
    switchChannel(-1, false, false, true);
    running = true;
    cmdMgr->send(C::PERF_MPX, C::MPX_CRW, 0, 0, 0, 1, 0);
    const OMR saved = mOmr;
    mOmr.operationMode = 0;
    mOmr.readWrite = 1;
    sendOMR();
    sendReadConfig(readout());
    switchChannel(-1, true, false, true);
    if (burst)
        dispatcher.startThread();
    frameTaken.set();
    int result = 0;
    const size_t expected = readout().streamSize(unsigned(channelMasks.size()));
    uint32_t framesStarted = 0;
    for (uint32_t i = 0; i < frameCount && !abortFlag; ++i) {
        if (i == framesStarted) {
            const uint32_t n = std::min(frameCount - framesStarted, kMaxStartCount + 1);
            // Frames less one, so 5 frames send 4. Bit 3 is added to the flags in this mode.
            const uint32_t frames = n - 1;
            if (cmdMgr->send(BrennorCmdMgr::PERF_ACQ, C::ACQ_START, startFlags() | 8, uint8_t(frames >> 16),
                             uint8_t(frames >> 8), uint8_t(frames), 0x02) != 0) {
                result = -1;
                break;
            }
            framesStarted += n;
        }
        setBusy(true);
        acqLock.lock(ZV_TIMEOUT_INFINITE);
        logFunction("Perform Acquisition");
        uint8_t endPacket[9] = {0};
        const bool hw = hwTrigger != 0;
        int rc = cmdMgr->waitForPacket(hw ? 1e100 : requestedTime + 2.0, &abortFlag, endPacket, 9, true,
                                       hw || requestedTime > 1.0);
        if (rc != 0 && !(abortFlag && rc == -2)) {
            logError(-4, "Acquisition timeout (%s)", cmdMgr->lastError().c_str());
            result = rc;
            acqLock.unlock();
            break;
        }
        if (rc == 0)
            lastAcqTimeSec = double(uint64_t(endPacket[3]) << 32 | uint64_t(endPacket[4]) << 24 |
                                    uint64_t(endPacket[5]) << 16 | uint64_t(endPacket[6]) << 8 | endPacket[7]) /
                             1e8;
        if (burst)
            while (!frameTaken.wait(300) && !abortFlag) {
            }
        size_t got = expected;
        // After an abort no stream is awaited; the loop ends below and the drain takes what still
        // comes.
        rc = abortFlag ? 0 : cmdMgr->receiveRaw(stream.data, &got, 0.5);
        if (rc == 0 && !abortFlag && got < expected) {
            cmdMgr->logError(-1, LL_ERR, "(received %zu of %zu bytes)", got, expected);
            rc = -1;
        }
        if (rc != 0) {
            result = logError(rc, "Cannot read matrix %s", cmdMgr->lastError().c_str());
            acqLock.unlock();
            break;
        }
        streamSize = got;
        // As in the frame series: the next frame waits until the core has taken this one.
        frameTaken.reset();
        acqLock.unlock();
        if (abortFlag)
            break;
        setBusy(false);
        const bool last = i + 1 == frameCount;
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), burst && !last);
    }
    // The board is back in its normal mode before the closing event, so that a start that
    // follows the event at once finds it ready.
    drainAfterAbort(false);
    mOmr = saved;
    sendOMR();
    cmdMgr->send(C::PERF_MPX, C::MPX_CRW, 0, 0, 0, 0, 0);
    finish(result);
}

// Builds the frame the core fetches after a data event. During a series its readMatrix releases
// the thread for the next frame, so it should be called once per event. Null means no chips, no
// frame or a failed read, and a frame already created is destroyed.
zv::IData* Mpx3Dev::lastData()
{
    if (!core || !core->dataMgr() || chipCount == 0)
        return nullptr;
    zv::IMpxFrame* frame = core->dataMgr()->createFrame(chipCount * 256, 256, ZV_FRAMETYPE_U32);
    if (!frame)
        return nullptr;
    zv::RefDataBuff<uint8_t> view;
    if (frame->data(&view) != 0 ||
        readMatrix(reinterpret_cast<uint32_t*>(view.dataByte()), view.byteSize() / 4, config.counter, true) != 0) {
        frame->destroy();
        return nullptr;
    }
    // Two values per row for TDI. The start times run on over the whole series; the other list is
    // the sum of the last 256 row times at most. With rows of 10 ms the first frame grows from
    // 0.01 to 2.56 s, and later frames have 2.56 s in each row.
    if (running && tdi) {
        double starts[256], sums[256];
        const double rowTime = requestedTime / 256;
        for (int r = 0; r < 256; ++r) {
            starts[r] = rowStartTime;
            // Drops the oldest row before the new one is added, so the window holds 256 rows at
            // most.
            if (rowTimes.size() >= 256) {
                rowTimeSum -= rowTimes.front();
                rowTimes.pop_front();
            }
            rowTimeSum += rowTime;
            rowStartTime += rowTime;
            rowTimes.push_back(rowTime);
            sums[r] = rowTimeSum;
        }
        frame->addMetaData("RowAcqTimes", "RowAcqTimes", ZV_FRAMETYPE_DOUBLE, sums, sizeof sums);
        frame->addMetaData("RowStartTimes", "RowStartTimes", ZV_FRAMETYPE_DOUBLE, starts, sizeof starts);
    }
    return frame;
}

} // namespace HwBrennor
