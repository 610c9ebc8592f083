/*
 * Runs one FPGA board and its pixel chip: opening and probing it, loading DACs and pixel matrix,
 * setting bias and trigger, and taking frames singly or in batches on a thread. initDevice builds
 * board and cmdMgr, and most other methods check them through ready. boardLock guards exchanges
 * with the board; logLock guards the log and is taken inside boardLock, not the other way round.
 * setDACs and writeMatrix keep copies from which recoverDevice restores a reopened board. A fast
 * run goes through initFastAcquisition, startFastAcquisition and finalizeFastAcquisition, with
 * progress reported to sync.
 */
#include "logsection.h"
#include "module.h"

#include "codecs/mpx2stream.h"
#include "fpdev.h"
#include "mpx2mdev.h"
#include "strutils.h"
#include "tpxboard.h"
#include "zv/IGUI.h"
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

using P = Mpx2CmdMgr;

// Default DACs of the chip detection.
const uint16_t DEF_DACS[Module::kDacCount] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255};
// Ticks per second for the shutter time and the trigger time-out: 0.5 s is 50,400,000 ticks.
constexpr double kShutterClock = 1.008e8;
constexpr uint32_t kParCounter = 0x7018;
constexpr uint8_t kFrameDone = 12;
// Compared with the low status byte; fastAcqFunc goes on polling while the byte is at or below
// this.
constexpr uint8_t kBatchWaiting = 4;
constexpr uint32_t kTriggerTimeoutBit = 1u << 30;
constexpr size_t kScratch = 500000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Only stores its arguments and touches no board. The parent, core, device log and sync pointers
// are borrowed: the destructor leaves them alone.
Module::Module(Mpx2MDev* parent, const std::string& serial, const std::string& deviceId, unsigned index,
               const std::string& logDir, const std::string& settingsPath, zv::IZarvo* core, FileLog* deviceLog,
               ModuleAcqSync* sync)
    : biasParams(deviceId, true),
      parent(parent),
      core(core),
      deviceLog(deviceLog),
      sync(sync),
      deviceID(deviceId),
      boardSerial(serial),
      logDir(logDir),
      settingsPath(settingsPath),
      moduleIndex(index)
{
    biasParams.senseVariant = 2;
}

// closeDevice has to come first, because it waits for the acquisition thread and may log, and both
// need moduleLog.
Module::~Module()
{
    closeDevice();
    if (flashParams)
        flashParams->destroy();
    delete moduleLog;
}

// Counts sleeps of 1 ms rather than measuring time, so the real wait can be longer than timeoutMs.
// Without a running thread it returns true at once.
bool Module::waitThreadEnd(int timeoutMs)
{
    for (int waited = 0; threadAlive && waited < timeoutMs; ++waited)
        sleepMs(1);
    return !threadAlive;
}

std::string Module::getDevSerNum() const
{
    // "Elvask MTP: 0042" gives "0042"; a text without ": " gives "001".
    const size_t colon = deviceID.find(": ");
    return colon == std::string::npos ? "001" : deviceID.substr(colon + 2);
}

int Module::loadSettings()
{
    // The settings are optional: a missing or unreadable file keeps the present values and still
    // counts as success. Each key likewise falls back to the member's own value.
    if (settingsPath.empty() || !fileExists(settingsPath))
        return 0;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(settingsPath.c_str()) < 0)
        return 0;
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
    firmwareFilePath = ini.GetValue("Settings", "FirmwareFileTpx", firmwareFilePath.c_str());
    showMessage = ini.GetBoolValue("Settings", "ShowMessage", showMessage);
    return 0;
}

// On failure the error is already logged and *rc holds the code to return; on success *rc is left
// as it was.
bool Module::ready(bool needChip, int* rc)
{
    if (!connected || !cmdMgr || (needChip && noChip)) {
        *rc = logError(1, needChip ? "Device not connected or no chip" : "Device not connected");
        return false;
    }
    return true;
}

void Module::logFunction(const char* name)
{
    SyncHold hold(logLock);
    if (moduleLog)
        logSection(moduleLog, name);
}

int Module::logError(int code, const char* format, ...)
{
    SyncHold hold(logLock);
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    if (moduleLog)
        moduleLog->log(code, LL_ERR, text);
    // The callback gets level 1 for code 1 and for negative codes, and levels 2 and 3 for those
    // codes. Any other code, such as 0, reaches only the module log and the last error text.
    if (logFunc) {
        if (code == 1 || code < 0)
            logFunc(1, text.c_str(), logUser);
        else if (code == 2 || code == 3)
            logFunc(uint32_t(code), text.c_str(), logUser);
    }
    lastErrorText = text;
    // The parent's message counts modules from 1, while moduleIndex starts at 0.
    if (deviceLog && parent && (code == 1 || code < 0))
        parent->logError(1, "Module %d (%s): %s", int(moduleIndex + 1), serialNumText.c_str(), text.c_str());
    return code;
}

// Tears down from the users to the used: the flash object was made from cmdMgr, and cmdMgr was
// built on board. The callers hold boardLock. Calling it with nothing open is harmless.
void Module::releaseBoard()
{
    flash.reset();
    if (board)
        board->close();
    delete cmdMgr;
    cmdMgr = nullptr;
    delete board;
    board = nullptr;
}

int Module::initDevice()
{
    if (core && !flashParams)
        flashParams = core->createParamMgr();
    serialNumText = getDevSerNum();
    serialNum = str::toNumDef<uint32_t>(serialNumText, 0);
    // The directory goes in front before the settings are read, so a path given in the settings
    // file replaces the whole text and is used as written.
    firmwareFilePath = std::string(core && core->appDir() ? core->appDir() : ".") + "/" + firmwareFilePath;
    loadSettings();
    {
        SyncHold hold(logLock);
        delete moduleLog;
        // Index and serial text are both in the name, so modules of one device with equal serial
        // texts still write separate logs.
        moduleLog = new FileLog(str::format("%s/vessamtpx_%d_%s.log", logDir.c_str(), int(moduleIndex),
                                            fileNamePart(serialNumText).c_str()),
                                true, false, false, true);
        moduleLog->logLevel = LL_DBG;
    }
    // Held to the end of the method, while the steps below take it again on the same thread;
    // boardLock therefore has to be recursive.
    SyncHold hold(boardLock);
    releaseBoard();
    board = new FPDev();
    const int rc = board->open(boardSerial, firmwareFilePath.c_str());
    if (rc != 0) {
        {
            SyncHold logHold(logLock);
            moduleLog->log(rc, LL_ERR, "Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc,
                           board->mLastError.c_str());
            // The reason is kept here because the log is deleted next and a failed module stays
            // without one.
            lastErrorText = str::format("Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc,
                                        board->mLastError.c_str());
            delete moduleLog;
            moduleLog = nullptr;
        }
        delete board;
        board = nullptr;
        return rc;
    }
    cmdMgr = new Mpx2CmdMgr(board, moduleLog);
    cmdMgr->setFpTimeout(3000);
    firmware = cmdMgr->getFirmwareVersion();
    {
        SyncHold logHold(logLock);
        moduleLog->log(LL_DBG, "Serial      : %s", board->mSerial.c_str());
        moduleLog->log(LL_DBG, "Device ID   : %s", board->mDeviceId.c_str());
        moduleLog->log(LL_DBG, "USB3 Speed  : %s", board->mUsb3 ? "yes" : "no");
        moduleLog->log(LL_DBG, "FP Firmware : %s", board->mFirmware.c_str());
        moduleLog->log(LL_DBG, "Firmware    : %s", firmware.c_str());
    }
    // Has to be set before the steps below, since they go through ready and would refuse to work.
    connected = true;
    if (!board->mUsb3 && showMessage && core && core->gui())
        core->gui()->showMessageBox(
            "Elvask", "Elvask has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);

    cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 0);
    // The results of these steps are not checked, so a board without a chip still initialises.
    // noChip then makes the matrix operations refuse.
    resetPower();
    resetMedipix();
    readChipInfo();
    {
        SyncHold logHold(logLock);
        moduleLog->log(LL_MSG, "ChipID is: %s", chipID.c_str());
    }
    setTimepixClock(tpxClock);
    readFlashParameters();
    // Copied only after the flash was read, because readBoardFlash is given biasParams to work on.
    biasMin = biasParams.minBias;
    biasMax = biasParams.maxBias;
    {
        SyncHold logHold(logLock);
        // Full logging covers the initialisation only; from here on the level is 3 with DebugLog
        // and 1 without.
        moduleLog->logLevel = 2 * (debugLog ? 1 : 0) + 1;
        moduleLog->logNoTime(LL_ERR, "\n\n\n\n");
    }
    return 0;
}

int Module::resetPower()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Reset Power");
    cmdMgr->setTpxPower(false);
    sleepMs(50);
    cmdMgr->setTpxPower(true);
    return 0;
}

int Module::resetMedipix()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Reset Medipix");
    cmdMgr->setTpxReset(true);
    sleepMs(10);
    cmdMgr->setTpxReset(false);
    return 0;
}

// Detects the chip by sending 0xFF bytes, then zeros with the output switched on, and looking at
// what comes back. A default DAC load afterwards supplies the stream from which the chip ID is
// decoded.
int Module::readChipInfo()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Get Chip Count and Chip ID");
    {
        SyncHold hold(boardLock);
        cmdMgr->setTpxReset(true);
        cmdMgr->setTpxModeSetDacs();
        cmdMgr->setTpxReset(false);
        uint8_t bytes[12];
        std::memset(bytes, 0xFF, sizeof bytes);
        cmdMgr->switchDataPerif(P::PERIF_TPXSER, true);
        cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 0);
        cmdMgr->sendData(bytes, sizeof bytes);
        cmdMgr->setTpxEnableIn(false);
        // Cleared for two reasons: these are the bytes sent next, and the same buffer receives the
        // answer, so no leftover 0xFF can pass for a chip.
        std::memset(bytes, 0, sizeof bytes);
        cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 1);
        cmdMgr->setOutputDataSize(sizeof bytes);
        cmdMgr->sendData(bytes, sizeof bytes);
        if (cmdMgr->receiveData(bytes, sizeof bytes, P::kBlockSize) != 0)
            return logError(1, "Cannot get chip count (%s)", cmdMgr->lastError().c_str());
        // Decided by the first byte alone. A failed read returns above and leaves noChip
        // unchanged.
        noChip = bytes[0] == 0;
        cmdMgr->setTpxReset(true);
        sleepMs(10);
        cmdMgr->setTpxReset(false);
        sleepMs(10);
    }
    unsigned char readBack[kDacStream + 1] = {};
    // setDACs also records these defaults as its copy, so a recovery restores them until other
    // DACs are set. Each round overwrites readBack, and only the last one is decoded.
    for (int i = 0; i < 5; ++i)
        if ((rc = setDACs(DEF_DACS, kDacCount, readBack, 0, 0, 0, 0)) != 0)
            return rc;
    bool timepix = false;
    std::vector<std::string> ids;
    getChipIDsFromDACStreamMpx2(readBack + 1, 1, &timepix, ids);
    // With no ID or several decoded, the old chipID stays.
    if (ids.size() == 1)
        chipID = ids[0];
    return 0;
}

int Module::setTimepixClock(double mhz)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Set Timepix Clock");
    // Written as a negated comparison so that NaN is refused too.
    if (!(mhz > 0.0) || !std::isfinite(mhz))
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock %g MHz", mhz);
    SyncHold hold(boardLock);
    // The requested clock is kept, not the rounded one; recoverDevice sets it again.
    tpxClock = mhz;
    // The register takes the rounded divider less one: 48 MHz gives 150 / 48 = 3.125, rounded to
    // 3, so 2 is written.
    return cmdMgr->writeRegister(P::PERIF_ACQ, 18, uint32_t(std::trunc(150.0 / mhz + 0.5)) - 1);
}

int Module::readFlashParameters()
{
    // Not treated as an error: without a board there is nothing to read and the result is 0.
    if (!connected || !cmdMgr)
        return 0;
    logFunction("Read Parameters in Flash");
    SyncHold hold(boardLock);
    if (flashParams)
        flash = readBoardFlash(cmdMgr, flashParams, &biasParams, moduleLog);
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, false);
    return 0;
}

int Module::closeDevice()
{
    // The flag is set and the wait done before boardLock is taken. The thread needs that lock to
    // finish its batch, so waiting with it held would only run into the time-out.
    abortFlag = true;
    if (!waitThreadEnd(kThreadJoinMs))
        logError(-1, "Fast acquisition thread did not end within %d ms", kThreadJoinMs);
    SyncHold hold(boardLock);
    releaseBoard();
    connected = false;
    return 0;
}

// Reopens and reconfigures the board, then puts back clock, DACs and matrix. fastAcqFunc calls it
// with boardLock already held, and cmdMgr is a new object afterwards, so no pointer to the old one
// may be kept across the call.
int Module::recoverDevice()
{
    SyncHold hold(boardLock);
    logFunction("Recover device");
    releaseBoard();
    board = new FPDev();
    int rc = board->open(boardSerial, firmwareFilePath.c_str());
    if (rc != 0) {
        {
            SyncHold logHold(logLock);
            if (moduleLog)
                moduleLog->log(rc, LL_ERR, "Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc,
                               board->mLastError.c_str());
        }
        connected = false;
        delete board;
        board = nullptr;
        return rc;
    }
    connected = true;
    cmdMgr = new Mpx2CmdMgr(board, moduleLog);
    cmdMgr->setFpTimeout(3000);
    resetPower();
    resetMedipix();
    setTimepixClock(tpxClock);
    // Only what was set before can be restored.
    const int dacs = dacCopy.size >= kDacCount ? setDACs(dacCopy.data, kDacCount, nullptr, 0, 0, 0, 0) : 0;
    const int matrix = matrixCopy.size == kPixels ? writeMatrix(matrixCopy.data, kPixels, false) : 0;
    const int r = dacs + matrix;
    // Code 2 makes this a level 2 message for the callback and keeps it out of the parent's error
    // log.
    logError(2, r != 0 ? "Cannot recover." : "Device recovered.");
    // A board that cannot be restored is closed, so that later calls fail in ready instead of
    // running with unknown DACs or pixel settings.
    if (r != 0) {
        releaseBoard();
        connected = false;
    }
    return r;
}

int Module::setDACs(const uint16_t* dacs, size_t count, unsigned char* readBack, int senseChip, int senseDac,
                    int senseType, unsigned flags)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    // More values than needed are accepted, but only the first kDacCount are copied.
    if (!dacs || count < kDacCount)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC array (%zu values, %u needed)", dacs ? count : 0,
                        unsigned(kDacCount));
    SyncHold hold(boardLock);
    logFunction("Set DACs");
    // recoverDevice passes the copy itself, which must not be resized or copied onto itself. The
    // copy is made before anything is sent, so a recovery restores the last request even if
    // sending it failed.
    if (dacs != dacCopy.data) {
        dacCopy.resize(kDacCount);
        std::memcpy(dacCopy.data, dacs, kDacCount * sizeof(uint16_t));
    }
    unsigned char scratch[kDacStream + 1];
    // A caller's buffer must hold at least kDacStream bytes, because that many are received into
    // it.
    if (!readBack)
        readBack = scratch;
    unsigned char stream[kDacStream];
    std::memset(stream, 0xFF, sizeof stream);
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, true);
    cmdMgr->setTpxModeSetDacs();
    // One round trip: output is switched on and its size set before the data are sent, so that
    // what the chip gives back can be collected afterwards.
    auto exchange = [&]() {
        cmdMgr->setTpxEnableIn(true);
        cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 1);
        cmdMgr->setOutputDataSize(kDacStream);
        cmdMgr->sendData(stream, kDacStream);
        cmdMgr->setTpxEnableIn(false);
        return cmdMgr->receiveData(readBack, kDacStream, P::kBlockSize);
    };
    // The first exchange sends only ones. Its answer is overwritten by that of the second, which
    // carries the real DAC stream.
    if (exchange() != 0)
        return logError(1, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
    dacsToStreamMPX2(dacs, stream, 1, true, senseChip, senseDac, senseType, flags);
    if (exchange() != 0)
        return logError(1, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int Module::writeMatrix(const uint16_t* pixels, size_t count, bool convert)
{
    int rc = 0;
    if (!ready(true, &rc))
        return rc;
    if (!pixels || count != kPixels)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix (%zu values, %u needed)", pixels ? count : 0,
                        unsigned(kPixels));
    SyncHold hold(boardLock);
    logFunction("Write Matrix");
    // As with the DACs, recovery passes the copy itself, and a matrix is remembered even when
    // sending it fails.
    if (pixels != matrixCopy.data) {
        matrixCopy.resize(kPixels);
        std::memcpy(matrixCopy.data, pixels, kPixels * sizeof(uint16_t));
    }
    rc = sendTpxMatrix(cmdMgr, pixels, kPixels, kMatrixStream, convert);
    if (rc < 0)
        return logError(1, "Cannot write matrix (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int Module::eraseMatrix()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Erase Matrix");
    // Reading is what clears the pixels here; the null buffer means that the data are thrown away.
    // readMatrix also insists on a chip, which the check above does not.
    return readMatrix(nullptr, kPixels, false, true);
}

int Module::readMatrix(uint16_t* buffer, size_t count, bool counters, bool setUp)
{
    int rc = 0;
    if (!ready(true, &rc))
        return rc;
    if (buffer && count < kPixels)
        return logError(ZV_ERR_INVALID_ARG, "Matrix buffer too small (%zu values, %u needed)", count,
                        unsigned(kPixels));
    SyncHold hold(boardLock);
    logFunction("Read Matrix");
    // Zeroed first, so a failed read leaves an empty frame and not the previous one.
    if (buffer)
        std::memset(buffer, 0, kPixels * sizeof(uint16_t));
    std::vector<uint8_t> record(kRecordSize);
    // Without setUp only the waiting record is fetched; the caller must already have prepared the
    // board and requested the output, as a normal acquisition does.
    if (setUp) {
        cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
        cmdMgr->setTpxModeReadMatrix();
        cmdMgr->setTpxParallelMode(true);
        cmdMgr->setTpxEnableIn(true);
        cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, counters ? 3 : 1);
        cmdMgr->setOutputDataSize(kRecordSize);
        cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
        cmdMgr->writeRegister(P::PERIF_TPXPAR, 2, 0);
    }
    rc = cmdMgr->receiveData(record.data(), kRecordSize, P::kBlockSize);
    // Undone before the result is looked at, so that a failed read does not leave the chip in
    // parallel mode.
    if (setUp) {
        cmdMgr->setTpxEnableIn(false);
        cmdMgr->setTpxParallelMode(false);
        cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 0);
    }
    if (rc < 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
    // The pixels start after the first 8 bytes of the record.
    if (buffer)
        std::memcpy(buffer, record.data() + 8, kPixels * sizeof(uint16_t));
    return 0;
}

int Module::setBias(double volts)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Set Bias");
    // Both limits at zero mean that no bias range is known; this gives -1 without a log entry.
    if (biasMin == 0.0 && biasMax == 0.0)
        return -1;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Bias %g V is not a number of volts", volts);
    // Without a usable calibration every request would drive the DAC to its highest bias:
    // nothing is sent.
    double bad = 0.0;
    if (const char* name = tpxBiasCalibrationFault(biasParams, &bad))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration's %s is %g", volts, name, bad);
    SyncHold hold(boardLock);
    const double v = std::min(std::max(volts, biasParams.minBias), biasParams.maxBias);
    double code = tpxBiasCode(biasParams, v);
    if (!std::isfinite(code))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration gives no DAC code", volts);
    // The code is held to 1 to 255 and then cut to a whole number, so 0 is never sent.
    code = std::min(std::max(code, 1.0), 255.0);
    const uint32_t c = uint32_t(code);
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x01200014);
    // The multiplication puts the code into both upper bytes: 0x80 becomes 0x80800000. The control
    // words written before and after differ only in bit 24.
    cmdMgr->writeRegister(P::PERIF_SPI, 1, c * 0x01010000u);
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x00200014);
    return 0;
}

int Module::setPolarity(int, bool positive)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Set Polarity");
    SyncHold hold(boardLock);
    cmdMgr->setTpxPolarityPositive(positive);
    return 0;
}

int Module::setAcqClocks(int delay, int count, int divider)
{
    SyncHold hold(boardLock);
    if (!cmdMgr)
        return 0;
    cmdMgr->writeRegister(P::PERIF_ACQ, 16, uint32_t(delay));
    // The count goes into the upper half and the divider into the lower, so count 2 with divider 5
    // gives 0x00020005. The divider has to fit in 16 bits or it would alter the count.
    cmdMgr->writeRegister(P::PERIF_ACQ, 17, uint32_t(count) << 16 | uint32_t(divider));
    cmdMgr->writeRegister(P::PERIF_ACQ, 19, 0x100005);
    return 0;
}

int Module::getADC(uint8_t channel, unsigned short* value)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    logFunction("Read ADC");
    SyncHold hold(boardLock);
    const long last = readTpxAdc(cmdMgr, channel);
    if (last < 0)
        return logError(1, "Cannot read ADC %d (%s)", int(channel), cmdMgr->lastError().c_str());
    if (value)
        *value = uint16_t(last);
    return 0;
}

int Module::biasVoltageCurrentSense(double* volts, double* current)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    // Held over both readings so that no other board operation comes between voltage and current.
    SyncHold hold(boardLock);
    const IBBiasParams& b = biasParams;
    unsigned short raw = 0;
    if ((rc = getADC(b.voltSenseChannel, &raw)) != 0)
        return rc;
    // A raw reading is scaled to 5 V over 4096 steps, so 2048 is 2.5 V, before the calibration is
    // applied. The outputs are written only after both readings have succeeded.
    const double v = tpxSensedVolts(b, raw * 5.0 / 4096);
    if ((rc = getADC(b.currSenseChannel, &raw)) != 0)
        return rc;
    const double i = tpxSensedCurrent(b, raw * 5.0 / 4096);
    if (volts)
        *volts = v;
    if (current)
        *current = i;
    return 0;
}

int Module::setTriggerStg(unsigned short settings, bool alwaysTrigger, bool master, bool timeoutEnable,
                          double timeoutSeconds)
{
    if (!connected || !cmdMgr)
        return 0;
    logFunction("Set Trigger Stg");
    {
        SyncHold hold(logLock);
        if (moduleLog)
            moduleLog->log(LL_DBG, "Stg=%u, AlwaysTrg=%d, Master=%d, trgTimeoutEn=%d, trgTimeout=%f",
                           unsigned(settings), int(alwaysTrigger), int(master), int(timeoutEnable), timeoutSeconds);
    }
    SyncHold hold(boardLock);
    // With settings 0 and both alwaysTrigger and master set, the bits are 0x100, 0x20 and the
    // fixed 0x200, together 0x320; shifted by 8 and with bit 0 added, 0x32001 is written.
    const uint32_t stg =
        ((uint32_t(settings) | uint32_t(alwaysTrigger) << 8 | uint32_t(master) << 5 | 0x200u) & 0xFFFFu) << 8 | 1u;
    cmdMgr->writeRegister(P::PERIF_ACQ, 3, stg);
    const double ticks = kShutterClock * timeoutSeconds;
    // A time-out of 2 s is 201,600,000 ticks. The range test comes before the conversion because
    // converting a negative, NaN or too large double is undefined. The field has 30 bits, enough
    // for about 10.65 s.
    const uint32_t t = (ticks > 0.0 && ticks < 4.0e9) ? uint32_t(ticks) : 0u;
    cmdMgr->writeRegister(P::PERIF_ACQ, 7, uint32_t(timeoutSeconds != 0.0) << 31 | (t & 0x3FFFFFFFu));
    return 0;
}

// Splits a 48-bit tick count over two registers: 100 s is 10,080,000,000 ticks, so register 5 gets
// 2 and register 4 gets 1,490,065,408. Negative, NaN and huge times become 0. The callers hold
// boardLock.
void Module::writeTicks(double seconds)
{
    const double t = seconds * kShutterClock;
    const uint64_t ticks = (t > 0.0 && t < 1.8e19) ? uint64_t(t) : 0;
    cmdMgr->writeRegister(P::PERIF_ACQ, 4, uint32_t(ticks));
    cmdMgr->writeRegister(P::PERIF_ACQ, 5, uint32_t(ticks >> 32) & 0xFFFFu);
}

// ---- normal acquisition ----

int Module::initNormalAcquisition(double seconds)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(boardLock);
    abortFlag = false;
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 3);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    // One frame for each start; a fast run puts its batch size in the same register.
    cmdMgr->writeRegister(P::PERIF_ACQ, 6, 1);
    writeTicks(seconds);
    cmdMgr->setTpxModeMeasurement();
    cmdMgr->setTpxParallelMode(true);
    return 0;
}

int Module::startNormalAcquisition()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(boardLock);
    // The output size must be in place before the write to register 1 starts the exposure.
    cmdMgr->setOutputDataSize(kRecordSize);
    return cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0) < 0 ? 1 : 0;
}

bool Module::isNormalAcqFinished()
{
    SyncHold hold(boardLock);
    if (!cmdMgr)
        return true;
    const long status = cmdMgr->readRegister(P::PERIF_ACQ, 0);
    // A status that cannot be read counts as finished, as does a missing board, so that a caller
    // polling for the end does not wait forever.
    return status < 0 || (status & 0xFF) == kFrameDone;
}

int Module::finalizeNormalAcquisition()
{
    if (!connected)
        return 0;
    SyncHold hold(boardLock);
    if (cmdMgr) {
        cmdMgr->setTpxModeReadMatrix();
        cmdMgr->setTpxParallelMode(false);
    }
    return 0;
}

int Module::abortNormalAcquisitionAndReadRemainingData()
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(boardLock);
    // Stops the exposure; the short wait gives the board time to queue what it still has before
    // the FIFO is emptied.
    cmdMgr->writeRegister(P::PERIF_ACQ, 2, 0);
    sleepMs(10);
    std::vector<uint8_t> scratch(kScratch);
    // Bounded: a FIFO that keeps reporting data (or a board that fails) ends the drain.
    for (int reads = 0; reads < P::kMaxDrainReads; ++reads) {
        const long n = cmdMgr->inOutputFifo();
        if (n <= 0)
            break;
        if (cmdMgr->receiveData(scratch.data(), std::min<size_t>(size_t(n), kScratch), P::kBlockSize) != 0)
            break;
    }
    return 0;
}

// ---- fast acquisition ----

int Module::initFastAcquisition(double seconds, unsigned batch)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    SyncHold hold(boardLock);
    abortFlag = false;
    logFunction("Init Fast Acqusition");
    // Stored without a check; startFastAcquisition refuses a batch of 0.
    batchCount = batch;
    cmdMgr->setTpxParallelMode(true);
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 3);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    writeTicks(seconds);
    cmdMgr->setTpxModeMeasurement();
    return 0;
}

int Module::startFastAcquisition(unsigned first, unsigned end, unsigned char* dest, unsigned long destSize)
{
    int rc = 0;
    if (!ready(false, &rc))
        return rc;
    if (batchCount == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid batch count %u", batchCount);
    // Frame numbers index the buffer from its start: frames 10 to 19 are written at records 10 to
    // 19, so with end 20 it must hold 20 records, not 10. The 64-bit product keeps large frame
    // numbers from wrapping.
    if (end > first && (!dest || uint64_t(end) * kRecordSize > destSize))
        return logError(ZV_ERR_INVALID_ARG, "Frames %u to %u do not fit in the buffer (%lu bytes, %llu needed)",
                        first, end, destSize, (unsigned long long)(uint64_t(end) * kRecordSize));
    // A run that has just reported its end may still be leaving its thread.
    if (!waitThreadEnd(kThreadJoinMs))
        return logError(1, "Fast acquisition is already running");
    SyncHold hold(boardLock);
    firstFrame = first;
    endFrame = end;
    destination = dest;
    destinationSize = destSize;
    // Set before the thread starts. Set afterwards, it could overwrite the false of a thread that
    // had already finished, and every later wait would time out.
    threadAlive = true;
    rc = ThreadWrapper::start(&Module::fastAcqFuncStatic, this);
    if (rc != 0) {
        threadAlive = false;
        return logError(rc, "Cannot start the fast acquisition thread (%d)", rc);
    }
    return 0;
}

void Module::fastAcqFuncStatic(void* module)
{
    static_cast<Module*>(module)->fastAcqFunc();
}

// Takes one batch per turn: start it, poll the status, read the records into the destination,
// check for abort and trigger time-out, report. Every way out reports once with running false and
// then clears threadAlive.
void Module::fastAcqFunc()
{
    logFunction("Fast Acquisition");
    // Widened to 64 bits so that neither the frame sum nor the byte offsets below can wrap.
    uint64_t f = firstFrame;
    const uint64_t end = endFrame;
    const uint64_t batch = batchCount;
    auto report = [&](bool running, bool ok, uint64_t frames) {
        if (sync)
            sync->setModuleAcqStatus(moduleIndex, running, ok, unsigned(frames));
    };
    {
        SyncHold hold(boardLock);
        if (cmdMgr)
            cmdMgr->writeRegister(P::PERIF_ACQ, 6, uint32_t(batch));
    }
    // An empty range is a successful run of no frames.
    if (end <= f) {
        report(false, true, end);
        threadAlive = false;
        return;
    }
    for (;;) {
        // The last batch may be short: frames 0 to 9 in batches of 4 are taken as 4, 4 and 2, and
        // only the 2 needs register 6 written again.
        const uint64_t n = std::min(end - f, batch);
        bool aborted = false;
        bool statusFailed = false;
        {
            SyncHold hold(boardLock);
            if (!cmdMgr) {
                logError(1, "Device not connected");
                report(false, false, f);
                break;
            }
            cmdMgr->setOutputDataSize(uint32_t(n * kRecordSize));
            if (n != batch)
                cmdMgr->writeRegister(P::PERIF_ACQ, 6, uint32_t(n));
            cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0);
        }
        // The status is polled without the board lock so that the parent can abort at once.
        for (;;) {
            const long status = cmdMgr->readRegister(P::PERIF_ACQ, 0);
            if (status < 0) {
                statusFailed = true;
                break;
            }
            if ((status & 0xFF) > kBatchWaiting)
                break;
            // The flag is looked at only while the batch is still waiting. Once the status has
            // moved on, the batch is read out first and the abort is noticed after that.
            if (abortFlag) {
                cmdMgr->writeRegister(P::PERIF_ACQ, 2, 0);
                aborted = true;
                break;
            }
        }
        SyncHold hold(boardLock);
        if (aborted && !statusFailed) {
            // Stopped while the board waited for its trigger: no batch to take; what the board
            // had queued is dropped.
            cmdMgr->readRemainingData();
            report(false, true, f);
            break;
        }
        {
            SyncHold logHold(logLock);
            if (moduleLog && moduleLog->logLevel >= LL_DBG)
                moduleLog->log(LL_DBG, "Sizeout: %u, BatchCount: %u, Acq: %u", unsigned(n * kRecordSize),
                               unsigned(n), unsigned(f));
        }
        // Whole pipe blocks go straight into the destination; the few bytes past the batch
        // land where the next batch is written anyway. Only at the end of the buffer is the
        // exact length read (through the board access's own block buffer).
        const uint64_t exact = n * kRecordSize;
        const uint64_t rounded = (exact + P::kBlockSize - 1) / P::kBlockSize * P::kBlockSize;
        const uint64_t length = f * kRecordSize + rounded <= destinationSize ? rounded : exact;
        // A failed status read is handled as a failed transfer, so both go through the recovery
        // below.
        const int rc = statusFailed ? -1 : cmdMgr->receiveData(destination + f * kRecordSize, length, P::kBlockSize);
        if (rc < 0) {
            cmdMgr->readRegister(P::PERIF_ACQ, 0);
            cmdMgr->outputDataSent();
            cmdMgr->inOutputFifo();
            // Code 0 keeps this message from the callback and the parent; the outcome is announced
            // by recoverDevice.
            logError(0, "Device time out! Recovering...");
            recoverDevice();
            // The run ends here even when the board was recovered. The count f covers only the
            // batches completed earlier.
            report(false, false, f);
            break;
        }
        // The batch just read is not counted, although its data are already in the buffer.
        if (abortFlag) {
            report(false, true, f);
            break;
        }
        f += n;
        const long status = cmdMgr->readRegister(P::PERIF_ACQ, 0);
        // Checked after f has moved on, so a trigger time-out is reported with this batch included
        // in the count.
        if (status < 0 || (uint32_t(status) & kTriggerTimeoutBit)) {
            report(false, false, f);
            logError(-1, status < 0 ? "Cannot read acquisition status." : "Trigger timeout.");
            break;
        }
        // After the last batch the listener gets two reports, this one as progress and then the
        // final one with running false.
        report(true, true, f);
        if (end <= f) {
            report(false, true, end);
            break;
        }
    }
    // The last access to the object, because closeDevice or a new start may go ahead as soon as
    // this is false.
    threadAlive = false;
}

int Module::finalizeFastAcquisition()
{
    if (!connected)
        return 0;
    SyncHold hold(boardLock);
    logFunction("Finalize Fast Acquisition");
    if (cmdMgr) {
        cmdMgr->setTpxModeReadMatrix();
        cmdMgr->setTpxParallelMode(false);
        // Selects the serial peripheral again, which the DAC operations use, after the run had the
        // pipes on the parallel one.
        cmdMgr->switchDataPerif(P::PERIF_TPXSER, true);
    }
    return 0;
}

int Module::abortFastAcquisition()
{
    // Only asks for the end and takes no lock, so it can be called while the thread is reading.
    // The run is over when sync receives the report with running false.
    abortFlag = true;
    return 0;
}

} // namespace HwVessa
