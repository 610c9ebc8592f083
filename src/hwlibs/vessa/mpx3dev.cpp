/*
 * Drives one imaging chip through an FPGA board: opens the board, sets up the chip and bias, moves
 * matrices in both directions and runs timed acquisitions on a separate thread. initDevice must
 * come first, because it creates the board object and the command manager that the other
 * operations go through, and ready() turns calls away until then. devLock guards the register
 * image and multi-step register sequences, while logLock guards the log pointer, which initDevice
 * replaces. The acquisition thread shares acqCount, acqTime and abortFlag with its callers and
 * reports through the dispatcher. It uses the command manager directly, so it has to be stopped
 * before the board is released.
 */
#include "logsection.h"
#include "mpx3dev.h"

#include "fpdev.h"
#include "logclaims.h"
#include "strutils.h"
#include "tpxboard.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwVessa {

namespace {

using P = Mpx3CmdMgr;
// readMatrixStream gets only a pointer and no length, so this buffer has to be large enough for a
// full stream of one counter.
constexpr size_t kEraseScratch = 787432;
// Turns a pulse period into half-period ticks: 1 ms gives 0.001 x 100.81e6 x 0.5 = 50405. With at
// most 65535 ticks per half, the longest period is about 1.3 ms.
constexpr double kTestPulseClock = 100.81e6;

// True for whatever stat can reach, a directory included, so a caller still has to handle a
// failing load.
bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Fills in the static description only and does not touch the board; null strings become empty
// ones. The serial number and bias limits set here hold until initDevice replaces them.
Mpx3Dev::Mpx3Dev(const char* serial, const char* deviceName, const char* logDir, const char* settings,
                 zv::IZarvo* core)
    : AMpx3Dev(deviceName, core, logDir, settings),
      biasParams(deviceName ? deviceName : "", true),
      boardSerial(serial ? serial : ""),
      settingsPath(settings ? settings : "")
{
    biasParams.senseVariant = 3;
    info.name = "Daskor";
    info.type = ZV_DEVINFO_TYPE_VESSA_DASKOR;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 1;
    mpxInfo = zv::_devMpxInfo{};
    mpxInfo.chipType = ZV_CHIPTYPE_MPX3;
    // Two zero limits mark the bias range as unknown, and setBias returns -1 as long as they
    // stand.
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 0.0;
    mpxInfo.acqTimeMin = 2e-8;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 1;
    mpxInfo.supportedAcqModes = 3;
    mpxInfo.sensorRefreshSupported = false;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpx3Info = zv::_devMpx3Info{65535, 1.5, 1.5, 0.00065};
}

// The acquisition thread goes first because it uses both the dispatcher and the command manager.
// The dispatchers follow, and the board is released when neither can need it.
Mpx3Dev::~Mpx3Dev()
{
    stopAcqThread();
    queuedDispatcher.stopThreadAndWait();
    dispatcher.stopThreadAndWait();
    releaseBoard();
    releaseLogPath(this);
}

// Tears down in reverse order of creation: flash was built on the command manager, and that on the
// board. The pointers are set to null, so a second call does nothing and ready() refuses from then
// on.
void Mpx3Dev::releaseBoard()
{
    flash.reset();
    delete cmdMgr;
    cmdMgr = nullptr;
    if (board)
        board->close();
    delete board;
    board = nullptr;
}

// Raises the abort flag, which the frame loop and the shutter call both watch, then waits up to 10
// s (10000 ms / 1000.0). A timeout is logged, not returned.
void Mpx3Dev::stopAcqThread()
{
    abortFlag = true;
    if (!acqThread.waitUntilLeft(kThreadJoinMs / 1000.0))
        logError(-1, "Acquisition thread did not end within %d ms", kThreadJoinMs);
}

// The log pointer is null before initDevice and after a failed open, hence the test under the
// lock.
void Mpx3Dev::logFunction(const char* functionName)
{
    SyncHold hold(logLock);
    if (log)
        logSection(log, functionName);
}

// Common gate of the hardware calls. It writes *rc only when it returns false, so callers return
// that value at once. needChip is false for work that needs just the board, such as resets and
// reading the chip ID.
bool Mpx3Dev::ready(bool needChip, int* rc)
{
    if (!board || !cmdMgr || !connected || (needChip && noChip)) {
        *rc = logError(1, needChip ? "Device not connected or no chip" : "Device not connected");
        return false;
    }
    return true;
}

// Takes the text after the first ": " in the device name, so "Board: 0042" gives "0042". A name
// without that separator gives "001".
std::string Mpx3Dev::getDevSerNum() const
{
    const size_t colon = name.find(": ");
    return (name.size() < 2 || colon == std::string::npos) ? "001" : name.substr(colon + 2);
}

// Each current value is passed as the default of its lookup, so a missing key changes nothing. A
// missing or unreadable file is not an error either, and the result is 0.
int Mpx3Dev::loadSettings(const char* path)
{
    AMpx3Dev::loadSettings(path);
    if (!path || !fileExists(path))
        return 0;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return 0;
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
    firmwareFilePath = ini.GetValue("Settings", "FirmwareFileMpx3", firmwareFilePath.c_str());
    return 0;
}

// Can be called again on a device in use: it stops the thread, then replaces the parameters, the
// log and the board. A failed open undoes the log and returns the board's code; a missing chip is
// only logged and the result is still 0.
int Mpx3Dev::initDevice()
{
    stopAcqThread();
    destroyParams();
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
    serialText = getDevSerNum();
    info.serial = str::toNumDef<uint32_t>(serialText, 0, true);
    // The claim is registered under this object and is given back by releaseLogPath in closeDevice
    // or the destructor.
    const std::string logPath =
        claimLogPath(this, logDir + "/vessampx3_" + fileNamePart(serialText) + ".log",
                     logDir + "/vessampx3_" + fileNamePart(serialText) + "_" + fileNamePart(boardSerial) + ".log");
    // The default has to be in place before loadSettings, which overwrites it only if the settings
    // file names another firmware file.
    firmwareFilePath = std::string(core && core->appDir() ? core->appDir() : ".") + "/vessampx3.rbf";
    loadSettings(settingsPath.c_str());
    {
        SyncHold hold(logLock);
        delete log;
        log = new FileLog(logPath, true, false, logRotate, true);
        // Initialisation is logged in full whatever the settings say; the configured level is
        // applied near the end.
        log->logLevel = LL_DBG;
        dispatcher.log = log;
        queuedDispatcher.log = log;
    }
    releaseBoard();
    board = new FPDev();
    const int rc = board->open(boardSerial, firmwareFilePath.c_str());
    if (rc != 0) {
        logError(1, "Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc, board->mLastError.c_str());
        delete board;
        board = nullptr;
        {
            SyncHold hold(logLock);
            // The dispatchers must let go of the log before it is deleted, or they would keep a
            // dangling pointer.
            dispatcher.log = nullptr;
            queuedDispatcher.log = nullptr;
            delete log;
            log = nullptr;
        }
        connected = false;
        return rc;
    }
    cmdMgr = new Mpx3CmdMgr(board, log);
    firmwareVersion = cmdMgr->getFirmwareVersion();
    // Must be set before the resets and the chip ID read below, because ready() refuses them while
    // it is false.
    connected = true;
    {
        SyncHold hold(logLock);
        log->logNoTime(LL_DBG, "\n");
        log->log(LL_DBG, "Lib Version : %s", kLibVersion);
        log->log(LL_DBG, "Serial      : %s", board->mSerial.c_str());
        log->log(LL_DBG, "Device ID   : %s", board->mDeviceId.c_str());
        log->log(LL_DBG, "USB3 Speed  : %s", board->mUsb3 ? "yes" : "no");
        log->log(LL_DBG, "FP Firmware : %s", board->mFirmware.c_str());
        log->log(LL_DBG, "Firmware    : %s", firmwareVersion.c_str());
    }
    // The flash reader is handed biasParams, so it has to run before the bias limits are copied
    // from there into mpxInfo.
    readFlashParameters();
    cmdMgr->resetPower();
    resetMedipix();
    readChipInfo();
    {
        SyncHold hold(logLock);
        log->log(LL_MSG, "ChipID is: %s", chipIds.empty() ? "" : chipIds[0].c_str());
    }
    if (noChip)
        logError(1, "No chip connected");
    mpxInfo.pixelCount = chipCount * 65536;
    mpxInfo.chipCount = chipCount;
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    // Works only after the limits above are copied, since setBias returns -1 while both are zero.
    setBias(0.0);
    {
        SyncHold hold(logLock);
        log->logLevel = debugLog ? LL_DBG : LL_ERR;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    // Comes last because the parameters are created from the firmware version and serial text
    // found above.
    createParameters();
    return 0;
}

// The thread is stopped before the command manager it uses is deleted. Power is switched off while
// there is still a command manager to send the order.
int Mpx3Dev::closeDevice()
{
    stopAcqThread();
    queuedDispatcher.stopThreadAndWait();
    {
        SyncHold hold(devLock);
        if (board && cmdMgr)
            cmdMgr->setPower(false);
        releaseBoard();
    }
    {
        SyncHold hold(logLock);
        queuedDispatcher.log = nullptr;
    }
    const int rc = AMpx3Dev::closeDevice();
    releaseLogPath(this);
    return rc;
}

void Mpx3Dev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    AMpx3Dev::setEventFunc(func, user);
    queuedDispatcher.setCallback(func, user);
}

// Static callback; user carries the object pointer given in createParameters. Reads and other
// parameters are ignored.
int Mpx3Dev::debugLogChanged(zv::IParam* param, bool read, long user)
{
    if (read || !param || std::strcmp(param->name(), "DebugLog") != 0)
        return 0;
    auto* self = reinterpret_cast<Mpx3Dev*>(user);
    // The settings file wins over a switch-off: with debugLog true there, setting the parameter to
    // 0 still leaves debug logging on.
    const bool on = param->getBOOL() || self->debugLog;
    SyncHold hold(self->logLock);
    if (self->log) {
        self->log->logLevel = on ? LL_DBG : LL_MSG;
        self->log->log(LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
    }
    return 0;
}

void Mpx3Dev::createParameters()
{
    // Fills only an empty parameter manager, so a repeated call adds no duplicates.
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Fimware version", firmwareVersion.c_str(), nullptr, 0, ro);
    params->createString("DeviceName", "Device Name", name.c_str(), nullptr, 0, ro);
    params->createString("DeviceSerial", "DeviceSerial", serialText.c_str(), nullptr, 0, ro);
    params->createString("USB3Serial", "USB3 Serial", boardSerial.c_str(), nullptr, 0, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx3Dev::debugLogChanged, reinterpret_cast<long>(this),
                       ZV_PAR_SAVETOSTG);
}

int Mpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (inDeviceParams)
        flash = readBoardFlash(cmdMgr, inDeviceParams, &biasParams, log);
    return 0;
}

int Mpx3Dev::resetMedipix()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    return cmdMgr->resetMedipix();
}

int Mpx3Dev::resetPower()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    return cmdMgr->resetPower();
}

// Decides whether a chip is present and sets noChip for ready(). It asks ready() for the board
// only: demanding a chip here would keep a device once marked as without one from ever recovering.
int Mpx3Dev::readChipInfo()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    chipCount = 1;
    chipIds.clear();
    std::string id;
    // Only the third reading counts. If the last one is empty the chip is taken as absent, even
    // when an earlier one gave an ID.
    for (int i = 0; i < 3; ++i)
        id = cmdMgr->readChipID();
    // A chip that does not answer is not there.
    if (id.empty()) {
        noChip = true;
        return logError(1, "Cannot read chip ID (%s)", cmdMgr->lastMessage().c_str());
    }
    chipIds.push_back(id);
    noChip = false;
    return 0;
}

int Mpx3Dev::setDacs(const uint16_t* values, uint32_t count, int)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    if (!values || count < MPX3RX_DAC_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "DAC array of %u values is too short (%u needed)", values ? count : 0,
                        MPX3RX_DAC_COUNT);
    logFunction("Set DACs");
    std::string text;
    for (uint32_t i = 0; i < count; ++i)
        text += std::to_string(values[i]) + " ";
    logDbg("DACs: %s", text.c_str());
    // The register image is shared with the reads of other threads.
    SyncHold hold(devLock);
    // The values are kept before they are sent, so savedDacs holds the last request even if the
    // board rejects it. Values beyond the required 27 are kept and passed on too.
    savedDacs.resize(count);
    std::memcpy(savedDacs.data, values, count * sizeof(uint16_t));
    return cmdMgr->setDacs(values, count);
}

int Mpx3Dev::senseDac(uint32_t, uint32_t dacIndex)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    if (dacIndex >= MPX3RX_DAC_COUNT)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC index %u (0-%u)", dacIndex, MPX3RX_DAC_COUNT - 1);
    SyncHold hold(devLock);
    // The table is entered one place further on: DAC 0 uses entry 1 and DAC 26 uses entry 27. The
    // code only changes the image; setOMRMode then passes it on.
    cmdMgr->omr().senseDac = MPX3RX_DACS_SENSE[dacIndex + 1];
    return cmdMgr->setOMRMode(1);
}

// Runs the select, data and release writes over the SPI peripheral and returns a 12-bit value,
// 0-4095. The lock keeps other register traffic that takes it out of the sequence.
int Mpx3Dev::getADC(uint8_t channel, uint16_t* value)
{
    logFunction(str::format("Read ADC (index=%d)", int(channel)).c_str());
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(devLock);
    // Bits 1-3 of the channel go into a, and bit 0 becomes bit 7 of b. Channel 3 gives a = 1 and b
    // = 0xC0, so the first data word is 0x19C00000 and the later ones 0x11C00000.
    const uint32_t a = (channel >> 1) & 7u;
    const uint32_t b = (uint32_t(channel << 7) & 0xFFu) | 0x40u;
    long last = 0;
    // Five rounds are made and only the last reading is used; the first differs by one more bit in
    // the top byte.
    for (int i = 0; i < 5; ++i) {
        cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x02200019, false);
        cmdMgr->writeRegister(P::PERIF_SPI, 1, (i == 0 ? a + 24 : a | 16) << 24 | b << 16, false);
        cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x00200019, false);
        last = cmdMgr->readRegister(P::PERIF_SPI, 0, false);
    }
    if (last < 0)
        return logError(1, "Cannot read ADC %d (%s)", int(channel), cmdMgr->lastMessage().c_str());
    const uint16_t v = uint16_t((uint32_t(last) >> 16) & 0xFFF);
    if (value)
        *value = v;
    logDbg("ADC: index=%d, value=%u", int(channel), unsigned(v));
    return 0;
}

int Mpx3Dev::analogValue(uint32_t, double* value)
{
    uint16_t raw = 0;
    const int rc = getADC(3, &raw);
    if (rc != 0)
        return rc;
    // Scales 12 bits to 5 V: a raw value of 2048 gives 2.5. The index argument is not used; the
    // reading comes from ADC channel 3.
    if (value)
        *value = raw * 5.0 / 4096;
    return 0;
}

int Mpx3Dev::setConfig(zv::_mpx3Config c)
{
    // The base class receives the configuration before the connection is checked, so this happens
    // even when the call then fails.
    AMpx3Dev::setConfig(c);
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(devLock);
    OMR& omr = cmdMgr->omr();
    omr.polarity = c.polarityPositive & 1;
    omr.readWrite = c.continuousReadWrite & 1;
    omr.chargeSumming = c.chargeSumming & 1;
    omr.colourMode = c.colorMode & 1;
    omr.equalization = c.equalize & 1;
    omr.discCsmSpm = c.discCsmSpm & 1;
    omr.gainMode = c.gain;
    omr.counterDepth = c.depth;
    // Row blocks count from 1 in the configuration and from 0 in the register: 3 becomes 2, and 0
    // turns the selection off.
    omr.rowBlockSelect = c.rowBlock != 0;
    omr.rowBlock = c.rowBlock != 0 ? uint8_t(c.rowBlock - 1) : 0;
    // One number codes both width and position. 1-8 select width 3 at columns 0-7, 9-12 width 2 at
    // 0, 2, 4 and 6, and from 13 on width 1 in steps of 4. So 10 gives 2 x (10 - 9) = 2, and 14
    // gives 4.
    const uint8_t cb = c.columnBlock;
    if (cb == 0) {
        omr.readoutWidth = 0;
        omr.columnBlock = 0;
        omr.columnBlockSelect = 0;
    } else if (cb <= 8) {
        omr.readoutWidth = 3;
        omr.columnBlock = uint8_t(cb - 1);
        omr.columnBlockSelect = 1;
    } else if (cb <= 12) {
        omr.readoutWidth = 2;
        omr.columnBlock = uint8_t(2 * (cb - 9));
        omr.columnBlockSelect = 1;
    } else {
        omr.readoutWidth = 1;
        omr.columnBlock = uint8_t(4 * (cb - 13));
        omr.columnBlockSelect = 1;
    }
    return cmdMgr->setOMR(omr);
}

// Erases by reading out both counters and dropping the data, with block selections off. The lock
// is held until the former register image is back, so no other holder sees the temporary one.
int Mpx3Dev::eraseMatrix()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Erase Matrix");
    SyncHold hold(devLock);
    const OMR kept = cmdMgr->omr();
    OMR erase = kept;
    erase.readoutWidth = 0;
    erase.counterDepth = 2;
    erase.columnBlock = 0;
    erase.columnBlockSelect = 0;
    erase.rowBlock = 0;
    erase.rowBlockSelect = 0;
    rc = cmdMgr->setOMR(erase);
    std::vector<uint8_t> scratch(kEraseScratch);
    if (rc == 0)
        rc = cmdMgr->readMatrixStream(scratch.data(), 0);
    if (rc == 0)
        rc = cmdMgr->readMatrixStream(scratch.data(), 1);
    if (rc != 0)
        logError(rc, "Cannot erase matrix (rc=%d, %s)", rc, cmdMgr->lastMessage().c_str());
    // Restored after a failure as well; the first error is the one returned, and a restore error
    // only if the erase succeeded.
    const int restored = cmdMgr->setOMR(kept);
    return rc != 0 ? rc : restored;
}

// A null pointer is reported as 0 values. readMatrix relies on this check: it subtracts the chip's
// pixel count from count, which would wrap around for a smaller array.
bool Mpx3Dev::matrixFits(const uint32_t* values, size_t count, int* rc)
{
    if (values && count >= MPX3_CHIP_PIXELS)
        return true;
    *rc = logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values is too small (%zu needed)", values ? count : 0,
                   MPX3_CHIP_PIXELS);
    return false;
}

int Mpx3Dev::readMatrix(uint32_t* values, size_t count, bool convert)
{
    return readMatrix(values, count, config.counter, convert);
}

int Mpx3Dev::readMatrix(uint32_t* values, size_t count, uint8_t counter, bool convert)
{
    int rc = 0;
    if (!ready(true, &rc) || !matrixFits(values, count, &rc))
        return rc;
    logFunction("Read Matrix");
    SyncHold hold(devLock);
    // A matrix write leaves its own depth in the register image.
    cmdMgr->omr().counterDepth = config.depth;
    if (counter <= 1 && config.depth == 3) {
        // Both halves are combined in this array, so it must start at zero. A high half of 1 and a
        // low half of 2 give 1 x 4096 + 2 = 4098.
        std::memset(values, 0, count * sizeof(uint32_t));
        // 24 bits: the high half first (bits 12-23), then the low half, converted together.
        if ((rc = cmdMgr->setOMRMode(4)) != 0 || (rc = cmdMgr->readMatrixSingleCounter(values, 1, false, false)) != 0 ||
            (rc = cmdMgr->setOMRMode(0)) != 0 || (rc = cmdMgr->readMatrixSingleCounter(values, 0, true, convert)) != 0)
            return logError(rc, "Cannot read the matrix (%s)", cmdMgr->lastMessage().c_str());
        return 0;
    }
    // One read replaces the chip's values (a whole 12-bit chip is then written once, not
    // cleared first); the values past the chip, and all of them after a failure, end as 0.
    std::memset(values + MPX3_CHIP_PIXELS, 0, (count - MPX3_CHIP_PIXELS) * sizeof(uint32_t));
    if ((rc = cmdMgr->setOMRMode(counter != 0 ? 4 : 0)) == 0)
        rc = cmdMgr->readMatrixSingleCounter(values, counter, true, convert, true);
    if (rc != 0) {
        std::memset(values, 0, MPX3_CHIP_PIXELS * sizeof(uint32_t));
        return logError(rc, "Cannot read the matrix (%s)", cmdMgr->lastMessage().c_str());
    }
    return 0;
}

int Mpx3Dev::writeMatrix(uint32_t* values, size_t count, bool convert)
{
    int rc = 0;
    if (!ready(true, &rc) || !matrixFits(values, count, &rc))
        return rc;
    SyncHold hold(devLock);
    logFunction("Write Matrix");
    // This is a reference to the shared register image, so the edits outlast the call; readMatrix
    // sets the depth again for that reason.
    OMR& omr = cmdMgr->omr();
    omr.rowBlockSelect = 0;
    omr.readoutWidth = 0;
    omr.counterDepth = 2;
    omr.columnBlock = 0;
    omr.columnBlockSelect = 0;
    omr.rowBlock = 7;
    // Conversion works in place, so it is done on a copy and the caller's matrix stays as it was.
    std::vector<unsigned int> copy(values, values + MPX3_CHIP_PIXELS);
    if (convert) {
        // Selecting counter 2 means both counters, converted as 24 bits; a single counter takes
        // 12. A nonzero result ends the call before any matrix data is written.
        const int invalid =
            convertCountsMpx3(copy.data(), MPX3_CHIP_PIXELS, config.counter == 2 ? 24 : 12, true, false);
        if (invalid != 0)
            return invalid;
    }
    if (config.counter == 2) {
        rc = cmdMgr->writeMatrixSingleCounter(copy.data(), 0, true);
        if (rc == 0)
            rc = cmdMgr->writeMatrixSingleCounter(copy.data(), 1, false);
    } else {
        rc = cmdMgr->writeMatrixSingleCounter(copy.data(), config.counter, true);
    }
    if (rc == 0)
        omr.rowBlock = 0;
    return rc;
}

int Mpx3Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    logFunction("Set Pixel Config");
    if (!bytes || size < kPixelCfgBytes)
        return logError(ZV_ERR_INVALID_ARG, "Pixel configuration of %zu bytes is too small (%zu needed)",
                        bytes ? size : 0, kPixelCfgBytes);
    if (int rc = keepPixelCfg(bytes, size, "pixel configuration"))
        return rc;
    std::vector<uint32_t> words(MPX3_CHIP_PIXELS);
    for (size_t i = 0; i < MPX3_CHIP_PIXELS; ++i) {
        uint16_t v;
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit access; the
        // two bytes per pixel are taken in host order.
        std::memcpy(&v, bytes + 2 * i, sizeof v);
        words[i] = pixelWord(v);
    }
    // writeMatrix chooses its target from config.counter, so counter 1 is selected for this one
    // write and the user's choice is put back whatever the result. Conversion is off because the
    // words are settings, not counts.
    const uint8_t counter = config.counter;
    config.counter = 1;
    const int rc = writeMatrix(words.data(), words.size(), false);
    config.counter = counter;
    return rc;
}

// Starts the pulses on the board and polls every 10 ms until they end, stopAcquisition raises the
// abort flag, a status read fails or the deadline passes.
int Mpx3Dev::sendTestPulses(uint32_t count, double period, const uint8_t* ctpr)
{
    logFunction("Send Test Pulses");
    int rc = 0;
    if (!ready(true, &rc))
        return rc;
    const double half = std::trunc(period * kTestPulseClock * 0.5);
    if (!ctpr)
        return logError(ZV_ERR_INVALID_ARG, "No test-pulse register given");
    if (count > kMaxTestPulses)
        return logError(ZV_ERR_INVALID_ARG, "Test-pulse count %u out of range (0-%u)", count, kMaxTestPulses);
    // Written as a negated range so that a NaN period, which fails every comparison, is rejected
    // too.
    if (!(half >= 0.0 && half <= kMaxHalfPeriod))
        return logError(ZV_ERR_INVALID_ARG, "Test-pulse period %g s out of range (half period %g of 0-%u ticks)",
                        period, half, kMaxHalfPeriod);
    if ((rc = cmdMgr->setCTPR(ctpr)) != 0)
        return rc;
    cmdMgr->omr().testPulseEnable = 1;
    if ((rc = cmdMgr->setOMRMode(config.counter != 0 ? 4 : 0)) != 0)
        return rc;
    abortFlag = false;
    // The count fills bits 17-31, bit 16 is set and the half period fills bits 0-15, which is why
    // the limits are 32767 and 65535. Ten pulses of 1 ms (50405 = 0xC4E5) give 0x0015C4E5.
    cmdMgr->writeRegister(P::PERIF_MPX3, P::MPX3_TP, count << 17 | 0x10000u | (uint32_t(half) & 0xFFFF), true);
    // The pulses take count x 2 x half ticks; a status bit that stays set past that (and a
    // margin) is a board that does not answer.
    const double seconds = double(count) * 2.0 * half / Mpx3CmdMgr::kTicksPerSecond;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000) + 2000);
    int result = 0;
    while (!abortFlag) {
        const int running = cmdMgr->readTpRunning();
        if (running < 0) {
            result = logError(running, "Cannot read the test-pulse status (%s)", cmdMgr->lastMessage().c_str());
            break;
        }
        if (running == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result = logError(1, "Test pulses did not finish within %.3f s", seconds + 2.0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The enable bit is cleared and sent however the loop ended. An error from the loop takes
    // precedence over one from this write.
    cmdMgr->omr().testPulseEnable = 0;
    rc = cmdMgr->sendOMR();
    return result != 0 ? result : rc;
}

// Limits an out-of-range request instead of refusing it, converts it to a DAC code through the
// calibration and writes that over SPI. It is refused during an acquisition.
int Mpx3Dev::setBias(double volts)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Set Bias");
    if (acqRunning)
        return logError(1, "Cannot not set bias during acquisition.");
    if (std::fabs(mpxInfo.biasMin) < 0.0001 && std::fabs(mpxInfo.biasMax) < 0.0001)
        return -1;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Bias %g V is not a number of volts", volts);
    // Without a usable calibration every request would drive the DAC to its highest bias.
    double bad = 0.0;
    if (const char* name = tpxBiasCalibrationFault(biasParams, &bad))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration's %s is %g", volts, name, bad);
    AMpx3Dev::setBias(volts);
    SyncHold hold(devLock);
    // Limited twice, first by the device's range and then by the calibration's: with both at 0-100
    // V, a request for 150 V becomes 100 V.
    const double inRange = std::min(std::max(volts, mpxInfo.biasMin), mpxInfo.biasMax);
    const double v = std::max(std::min(inRange, biasParams.maxBias), biasParams.minBias);
    double code = tpxBiasCode(biasParams, v);
    if (!std::isfinite(code))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration gives no DAC code", volts);
    // The code is kept within 1-255 so that it fits a byte. The fraction is then cut off and the
    // byte repeated in the top two: 12.9 becomes 12 and is sent as 0x0C0C0000.
    if (code < 1.0)
        code = 1.0;
    code = std::min(code, 255.0);
    logDbg("Bias: %f", inRange);
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x01200014, true);
    cmdMgr->writeRegister(P::PERIF_SPI, 1, uint32_t(code) * 0x01010000u, true);
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x00200014, true);
    return 0;
}

// During an acquisition, or without a board, the last cached values are returned. A failed ADC
// read also leaves the cached value in place. The result is -1 when both cached values are zero.
int Mpx3Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!acqRunning && board && cmdMgr && connected) {
        // getADC takes devLock again inside this hold, so the lock must allow the same thread to
        // enter twice.
        SyncHold hold(devLock);
        // With both pointers null, both quantities are read, which just refreshes the cache.
        const bool wantV = volts || !current;
        const bool wantI = current || !volts;
        uint16_t raw = 0;
        if (wantV && getADC(biasParams.voltSenseChannel, &raw) == 0)
            cachedVoltage = tpxSensedVolts(biasParams, raw * 5.0 / 4096);
        if (wantI && getADC(biasParams.currSenseChannel, &raw) == 0)
            cachedCurrent = tpxSensedCurrent(biasParams, raw * 5.0 / 4096);
    }
    if (volts)
        *volts = cachedVoltage;
    if (current)
        *current = cachedCurrent;
    return (cachedVoltage == 0.0 && cachedCurrent == 0.0) ? -1 : 0;
}

int Mpx3Dev::startAcquisition(uint32_t count, double time)
{
    logFunction("Start Acquisition");
    int rc = 0;
    if (!ready(true, &rc))
        return rc;
    // Before the device lock: the thread of the last run may still be on its way out.
    if (!acqThread.waitForEndedRun(kThreadJoinMs / 1000.0))
        return logError(1, acqThread.isOpen() ? "Acquisition is already running"
                                              : "The acquisition thread of the last run did not end");
    SyncHold hold(devLock);
    // Checked again under the lock, because another caller may have started a run between the wait
    // and this point.
    if (acqThread.isOpen())
        return logError(1, "Acquisition is already running");
    // The flag, count and time must be set before the thread starts: acqFunc reads them without a
    // lock, and clearing the flag later could wipe out a stop request.
    abortFlag = false;
    lastAcqTimeSec = time;
    acqCount = count;
    acqTime = time;
    eraseMatrix();
    // The run is marked as open before the thread exists, so there is no gap in which a second
    // start could slip in. cancel() takes the mark back if the thread cannot start.
    acqThread.entered();
    rc = ThreadWrapper::start(&AChipDev::acqFuncWrapper, this);
    if (rc != 0) {
        acqThread.cancel();
        acqRunning = false;
        setBusy(false);
        return logError(rc, "Cannot start the acquisition thread (%d)", rc);
    }
    return 0;
}

// Only asks for the stop and returns without waiting for the thread. The lock makes it wait for a
// start in progress, whose clearing of the flag would otherwise undo the request.
int Mpx3Dev::stopAcquisition()
{
    SyncHold hold(devLock);
    abortFlag = true;
    return 0;
}

// Body of the acquisition thread: one shutter opening and one data event with the frame index per
// frame, until the count is reached, a stop is requested or a frame fails.
void Mpx3Dev::acqFunc()
{
    acqRunning = true;
    bool failed = false;
    uint32_t failedFrame = 0;
    for (uint32_t i = 0; i < acqCount && !abortFlag; ++i) {
        setBusy(true);
        logFunction("Perform Acquisition");
        // Gets the abort flag's address so that a long exposure can be ended early, not just
        // between frames.
        const int rc = cmdMgr->openShutterForTime(acqTime, &abortFlag);
        setBusy(false);
        if (rc != 0) {
            logError(1, "Acquisition failed (%s)", cmdMgr->lastMessage().c_str());
            failedFrame = i;
            failed = true;
            break;
        }
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), false);
    }
    setBusy(false);
    dispatcher.stopThread();
    // Cleared before the closing event, so that a listener reacting to it can set the bias, which
    // setBias refuses while this is true.
    acqRunning = false;
    // A start made as soon as the closing event is seen finds the run ended.
    acqThread.runEnded();
    // Exactly one closing event: a failed run is never also reported finished.
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, long(failedFrame), false);
    else
        dispatcher.setEvent(abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    // Has to stay the last step: stopAcqThread waits for it, and the object may be destroyed
    // afterwards, so no member may be used beyond this point.
    acqThread.left();
}

} // namespace HwVessa
