/*
 * Drives a one-chip Timepix detector board over USB: opening and identifying it, programming DACs,
 * pixel matrix, clock and bias, reading frames, and running acquisitions on a thread of its own.
 * startAcquisition prepares the board under devLock and starts the thread; acqFunc then picks a
 * normal, sparse or burst run, each of which returns a RunEnd that acqFunc sends as the closing
 * event. Frames reach the core as DATA_READY events, either directly or through queuedDispatcher,
 * and the pixels are fetched with readMatrix or lastData. The threads share abortFlag, running,
 * sparseRunning and burstRunning, which also decide what the setters refuse during a run.
 * initDevice has to succeed before board calls work, and recoverDevice can replace board and
 * cmdMgr in the middle of a run.
 */
#include "logsection.h"
#include "mpx2dev.h"
#include "serialtext.h"

#include "codecs/mpx2stream.h"
#include "data/tpxpixels.h"
#include "fpdev.h"
#include "logclaims.h"
#include "tpxboard.h"
#include "zv/IDevMpx.h"
#include "zv/IGUI.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/zvcapi.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwVessa {

namespace {

using P = Mpx2CmdMgr;

constexpr uint32_t kSupportedAcqModes = 23;
// Shutter times are counted in ticks of this clock in Hz, so 1 ms is 100,800 ticks.
constexpr double kShutterClock = 1.008e8;
constexpr double kMaxTimepixClock = 300.0;
constexpr uint32_t kParCounter = 28696;
// Up to this many waiting bytes, the sparse loop looks at the board status instead of reading
// blocks. Above it, at least kSparseFifoKeep bytes stay in the FIFO, so the smallest case of 5121
// bytes still gives one block: (5121 - 4096) / 1024 = 1.
constexpr size_t kSparseReadMin = 5120;
constexpr size_t kSparseFifoKeep = 4096;
// One entry per 48 bytes of buffer, which is the size of a frame with two 8-byte marks and eight
// 4-byte records. Shorter frames can use up the entries before the buffer ends; findFrames then
// stops and the remainder is carried to the next pass.
constexpr size_t kSparseFrameInfos = Mpx2Dev::kSparseBufferSize / 48;
// Bounded waits: closing waits for the acquisition thread, status polls give up after this.
constexpr int kThreadJoinMs = 10000;
constexpr int kEndingThreadWaitMs = 2000;
// Low byte of the ACQ status register at which normalAcquisition takes a frame as finished.
constexpr uint8_t kAcqDone = 12;
// Status values up to this one keep the trigger waits polling; the first higher value ends them.
constexpr uint8_t kAcqWaiting = 4;

double wallSeconds()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Touches no hardware. The bias limits stay 0 until initDevice has read the calibration, and
// setBias refuses to work while both are 0.
Mpx2Dev::Mpx2Dev(const char* serial, const char* deviceId, const char* logDir, const char* settings,
                 zv::IZarvo* core)
    : AMpx2Dev(deviceId, core, logDir, settings),
      biasParams(deviceId ? deviceId : "", true),
      boardSerial(serial ? serial : ""),
      deviceIdText(deviceId ? deviceId : ""),
      settingsPath(settings ? settings : "")
{
    biasParams.senseVariant = 2;
    info.name = "Elvask";
    info.type = ZV_DEVINFO_TYPE_VESSA_ELVASK;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 1;
    mpxInfo = zv::_devMpxInfo{};
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 0.0;
    mpxInfo.acqTimeMin = 2e-8;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.supportedAcqModes = kSupportedAcqModes;
    mpxInfo.sensorRefreshSupported = false;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpxInfo.dataFormats[1] = ZV_DATAFORMAT_TPX_PIXELS;
    mpxInfo.dataFormats[2] = ZV_DATAFORMAT_MULTIFRAME;
    mpx2Info = zv::_devMpx2Info{0, 0.0, 0.0};
}

// The order matters: the acquisition thread ends first because it uses everything below, then the
// dispatchers that call back into this object, then the data objects. The flash object was made
// from cmdMgr and goes before it, and cmdMgr goes before the board it points to.
Mpx2Dev::~Mpx2Dev()
{
    stopAcqThread();
    queuedDispatcher.stopThreadAndWait();
    dispatcher.stopThreadAndWait();
    sparseData.reset(nullptr);
    burstData.reset(nullptr);
    flash.reset();
    delete cmdMgr;
    if (board)
        board->close();
    delete board;
    releaseLogPath(this);
}

// Ends a running acquisition and waits for its thread, for at most 10 s. A thread that does not
// end in time is only logged, and the caller carries on.
void Mpx2Dev::stopAcqThread()
{
    if (!acqThread.threadAlive())
        return;
    {
        // The lock covers only the flag and is released before the wait. The acquisition thread
        // takes devLock itself, so waiting with the lock held would block both sides until the
        // time-out.
        SyncHold hold(devLock);
        abortFlag = true;
    }
    // Wakes a thread that sits in waitForSoftwareTrigger, where it would not look at abortFlag by
    // itself.
    swTriggerEvent.set();
    if (!acqThread.waitUntilLeft(kThreadJoinMs / 1000.0))
        logError(-1, "Acquisition thread did not end within %d ms", kThreadJoinMs);
}

// Writes a section heading to the device log. It takes logLock, not devLock, so it can be called
// with or without devLock held; without a log it does nothing.
void Mpx2Dev::logFunction(const char* functionName)
{
    SyncHold hold(logLock);
    if (log)
        logSection(log, functionName);
}

// Common guard of the board methods. On false, *rc holds the code the caller returns and the error
// is already logged; on true, *rc is left as it was. needChip also demands a detected chip, so
// calls that must work before chip detection, such as getChipCount, pass false.
bool Mpx2Dev::checkBoard(bool needChip, int* rc)
{
    if (!boardReady()) {
        *rc = logError(1, needChip ? "Device not connected or no chip" : "Device not connected");
        return false;
    }
    if (needChip && (noChip || chipCount == 0)) {
        *rc = logError(1, "Device not connected or no chip");
        return false;
    }
    return true;
}

// Reads the base settings, then this device's own keys from the "Settings" section. A missing or
// unreadable file is no error: the result is 0 and the members keep their values, because each
// current value is passed as the default of its key.
int Mpx2Dev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    if (!path || !fileExists(path))
        return 0;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path) < 0)
        return 0;
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
    firmwareFilePath = ini.GetValue("Settings", "FirmwareFileTpx", firmwareFilePath.c_str());
    showMessage = ini.GetBoolValue("Settings", "ShowMessage", showMessage);
    return 0;
}

// Opens the board and brings it to a known state. The steps depend on each other: the log must
// exist before the command manager that writes to it, the flash gives the bias calibration for
// setBias, and the chip count gates the DAC and clock steps. A board without a chip still counts
// as opened and returns 0 with noChip set; only a failed open returns an error.
int Mpx2Dev::initDevice()
{
    stopAcqThread();
    destroyParams();
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
    // The serial is whatever follows the first ": " in the device ID, so "X: 0042" gives "0042".
    // An ID without that separator gives "001".
    const size_t colon = deviceIdText.find(": ");
    serialText = (deviceIdText.size() < 2 || colon == std::string::npos) ? "001" : deviceIdText.substr(colon + 2);
    info.serial = serialNumberOf(serialText);
    const std::string logPath =
        claimLogPath(this, logDir + "/vessatpx_" + fileNamePart(serialText) + ".log",
                     logDir + "/vessatpx_" + fileNamePart(serialText) + "_" + fileNamePart(boardSerial) + ".log");
    // This default must be set before loadSettings, which replaces it when the settings file names
    // another firmware file.
    firmwareFilePath = std::string(core && core->appDir() ? core->appDir() : ".") + "/vessatpx.rbf";
    loadSettings(settingsPath.c_str());
    {
        SyncHold hold(logLock);
        delete log;
        log = new FileLog(logPath, true, false, false, true);
        // Everything is logged while the device is being initialised, whatever the settings say;
        // the level chosen by debugLog is applied at the end of this method.
        log->logLevel = LL_DBG;
        dispatcher.log = log;
        queuedDispatcher.log = log;
    }

    delete cmdMgr;
    cmdMgr = nullptr;
    delete board;
    board = new FPDev();
    int rc = board->open(boardSerial, firmwareFilePath.c_str());
    if (rc != 0) {
        {
            SyncHold hold(logLock);
            log->log(rc, LL_ERR, "Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc,
                     board->mLastError.c_str());
            // Both dispatchers hold the raw log pointer, so they are detached before the log is
            // deleted.
            dispatcher.log = nullptr;
            queuedDispatcher.log = nullptr;
            delete log;
            log = nullptr;
        }
        releaseLogPath(this);
        delete board;
        board = nullptr;
        connected = false;
        return rc;
    }
    cmdMgr = new Mpx2CmdMgr(board, log);
    // The flag is cleared before the new manager gets its address, so a loss seen on an earlier
    // board does not count against this one.
    boardGone = false;
    cmdMgr->setLostFlag(&boardGone);
    firmwareVersion = cmdMgr->getFirmwareVersion();
    connected = true;

    {
        SyncHold hold(logLock);
        log->logNoTime(LL_DBG, "\n");
        log->log(LL_DBG, "Lib Version : %s", kLibVersion);
        log->log(LL_DBG, "Serial      : %s", board->mSerial.c_str());
        log->log(LL_DBG, "Device ID   : %s", deviceIdText.c_str());
        log->log(LL_DBG, "USB3 Speed  : %s", board->mUsb3 ? "yes" : "no");
        log->log(LL_DBG, "FP Firmware : %s", board->mFirmware.c_str());
        log->log(LL_DBG, "Firmware    : %s", firmwareVersion.c_str());
    }
    if (!board->mUsb3 && core && core->gui() && showMessage)
        core->gui()->showMessageBox(
            "Elvask", "Elvask has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);

    readFlashParameters();
    logFunction("Reset Power");
    // Switching the supply off and on again starts the chip from a fresh power-up, whatever an
    // earlier session left in it.
    cmdMgr->setTpxPower(false);
    cmdMgr->setTpxPower(true);
    resetMedipix();

    getChipCount();
    noChip = chipCount == 0;
    logMsg("ChipCount is: %d", int(chipCount));
    if (noChip) {
        resetDevice();
        logError(1, "No chip connected");
    } else {
        readChipInfo();
        if (!chipIds.empty()) {
            logMsg("ChipID is: %s", chipIds[0].c_str());
            // 10 MHz gives divider 15 exactly, so the register gets 14 and the clock stays 10 MHz.
            double clock = 10.0;
            setTimepixClock(&clock);
        }
    }
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.pixelCount = chipCount * 65536;
    mpxInfo.chipCount = chipCount;
    // The limits come from the calibration that readFlashParameters filled in above. They must be
    // in place before the setBias call below, which returns -1 while both are 0.
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    setBias(0.0);
    {
        SyncHold hold(logLock);
        log->logLevel = debugLog ? LL_DBG : LL_ERR;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    createParameters();
    return 0;
}

// Closes the board and leaves the object ready for another initDevice. The acquisition thread and
// the queued dispatcher are stopped before devLock is taken, since the thread needs that lock to
// finish. After this, board and cmdMgr are null, which is what the guards in the other methods
// rely on.
int Mpx2Dev::closeDevice()
{
    stopAcqThread();
    queuedDispatcher.stopThreadAndWait();
    {
        SyncHold hold(devLock);
        flash.reset();
        if (board)
            board->close();
        delete board;
        board = nullptr;
        delete cmdMgr;
        cmdMgr = nullptr;
    }
    {
        SyncHold hold(logLock);
        // The pointer is dropped before the base class closes, so the queued dispatcher keeps no
        // reference to this session's log.
        queuedDispatcher.log = nullptr;
    }
    const int rc = AMpx2Dev::closeDevice();
    releaseLogPath(this);
    return rc;
}

// Events from the queued dispatcher take the way through queuedEvent, so that the burst frame
// count can be updated before the core hears of the frame. A null func also removes that callback.
void Mpx2Dev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    queuedDispatcher.setCallback(func ? &Mpx2Dev::queuedEvent : nullptr, this);
}

// Receives what the queued dispatcher delivers, with the device as user. Frames that were queued
// before a stop but are delivered after it are dropped here, in addition to the test in
// frameReady.
void Mpx2Dev::queuedEvent(uint32_t event, long value, void* user)
{
    auto* self = static_cast<Mpx2Dev*>(user);
    if (event == ZV_HWEVT_DATA_READY && self->abortFlag)
        return;
    // A burst frame is announced together with the frame count that includes it.
    if (event == ZV_HWEVT_DATA_READY && self->burstRunning && value >= 0)
        if (zv::IBinaryMultiMpxFrame* frames = self->burstData.get())
            frames->setFrameCount(uint64_t(value) + 1);
    self->raiseDeviceEvent(event, value);
}

// Announces frame `index`, counted from 0 within the run. Queued events let the reading loop go on
// while the core works; the last frame of a fast run is sent directly, after the queue has been
// stopped.
void Mpx2Dev::frameReady(long index, bool queued)
{
    // A stopped run hands over nothing more: the caller that stopped it no longer wants its
    // frames, and one coming late would be taken for a frame of the caller's next run.
    if (abortFlag)
        return;
    if (queued)
        queuedDispatcher.setEvent(ZV_HWEVT_DATA_READY, index, true);
    else
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, index, false);
}

// Parameter callback: reads and changes of other parameters are ignored. `user` carries the device
// pointer as a long, as createParameters passed it.
int Mpx2Dev::debugLogChanged(zv::IParam* param, bool read, long user)
{
    if (read || !param || std::strcmp(param->name(), "DebugLog") != 0)
        return 0;
    reinterpret_cast<Mpx2Dev*>(user)->switchDebugLog(param->getBOOL());
    return 0;
}

// Fills the parameter list once per initDevice; a list that already has entries is left alone. The
// acquisition code reads the trigger, burst, clock and buffer values from here by name at the
// start of each run, so the names and types must match the paramByte, paramBool, paramI32 and
// paramU32 calls.
void Mpx2Dev::createParameters()
{
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Fimware version", firmwareVersion.c_str(), nullptr, 0, ro);
    params->createString("DeviceName", "Device Name", deviceIdText.c_str(), nullptr, 0, ro);
    params->createString("DeviceSerial", "DeviceSerial", serialText.c_str(), nullptr, 0, ro);
    params->createString("USB3Serial", "USB3 Serial", boardSerial.c_str(), nullptr, 0, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx2Dev::debugLogChanged, reinterpret_cast<long>(this), sv);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [0|1]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerSeries", "Trigger for series of frames for fast acquisition [true|false]", 1, nullptr,
                       0, sv);
    params->createByte("FastAcq", "Fast Acquisition (0 auto, 1 enabled, 2 disabled)", 0, nullptr, 0, sv);
    params->createI32("BurstFrameCount", "Burst frame count", 100, nullptr, 0, sv);
    createFieldParam("PreShutterClockCount", "Preshutter Clock Count", 100, kPreShutterField16);
    createFieldParam("PreShutterClockDivider", "Preshutter Clock Divier", 5, kPreShutterField16);
    createFieldParam("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, INT32_MAX);
    params->createDouble("DAC0", "DAC1", 0.0, nullptr, 0, ro);
    params->createU32("PixelBuffSize", "Pixel Buffer Size [MB]", 500, nullptr, 0, sv);
}

int Mpx2Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (inDeviceParams)
        flash = readBoardFlash(cmdMgr, inDeviceParams, &biasParams, log);
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, false);
    return 0;
}

// Holds the chip in reset for 10 ms and releases it.
int Mpx2Dev::resetMedipix()
{
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    logFunction("Reset Medipix");
    cmdMgr->setTpxReset(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cmdMgr->setTpxReset(false);
    return 0;
}

// Counts the chips by shifting data through them. Twelve 0xFF bytes go in first, then twelve zero
// bytes go in while twelve bytes are read back, and each non-zero reply byte counts as one chip.
// The reset before and after brings the chip back from the test pattern, also on the failure path.
int Mpx2Dev::getChipCount()
{
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    logFunction("Get Chip Count");
    cmdMgr->setTpxReset(true);
    cmdMgr->setTpxModeSetDacs();
    cmdMgr->setTpxReset(false);
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, true);
    cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 0);
    uint8_t fill[12];
    std::memset(fill, 0xFF, sizeof fill);
    cmdMgr->sendData(fill, sizeof fill);
    cmdMgr->setTpxEnableIn(false);
    // The settings register is 0 for the first transfer, whose output is not read, and 1 for this
    // one, whose reply is received; setDACs uses 1 for the same reason.
    cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 1);
    cmdMgr->setOutputDataSize(12);
    uint8_t zeros[12] = {};
    cmdMgr->sendData(zeros, sizeof zeros);
    uint8_t reply[12] = {};
    if (cmdMgr->receiveData(reply, sizeof reply, P::kBlockSize) != 0) {
        chipCount = 0;
        cmdMgr->setTpxReset(true);
        cmdMgr->setTpxReset(false);
        return logError(1, "Cannot get chip count (%s)", cmdMgr->lastError().c_str());
    }
    unsigned nonZero = 0;
    for (uint8_t b : reply)
        nonZero += b != 0;
    // A reply with one non-zero byte means one chip. With 11 or 12 of 12 bytes set, the reply is
    // no usable count and is taken as no chip.
    chipCount = (nonZero >= 11) ? 0 : nonZero;
    cmdMgr->setTpxReset(true);
    cmdMgr->setTpxReset(false);
    return 0;
}

// Gets the chip IDs as a by-product of a DAC write: the stream that comes back from setDACs
// carries them. The same values are used for every chip, and `timepix` is set from what the parser
// recognises.
int Mpx2Dev::readChipInfo()
{
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    chipIds.clear();
    const unsigned n = chipCount;
    if (n == 0)
        return 0;
    std::vector<uint16_t> dacs(size_t(n) * 15);
    static const uint16_t block[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};
    for (unsigned c = 0; c < n; ++c)
        std::memcpy(&dacs[size_t(c) * 15], block, sizeof block);
    // One byte more than the 33 per chip that setDACs fills, because the IDs are parsed from the
    // second byte on.
    std::vector<unsigned char> out(size_t(n) * 33 + 1, 0);
    rc = setDACs(dacs.data(), size_t(n) * 14, out.data(), 0, 0, 0, 0);
    if (rc == 0) {
        bool tpx = false;
        getChipIDsFromDACStreamMpx2(out.data() + 1, n, &tpx, chipIds);
        timepix = tpx;
    }
    return rc;
}

// Programs the DACs of all chips and returns in `out` the 33 bytes per chip that the chips shifted
// out; a null `out` is replaced by a scratch buffer. `count` is a total over all chips, so one
// Timepix chip needs at least 14 values. The call is refused during sparse and burst runs, whose
// data uses the same output pipe.
int Mpx2Dev::setDACs(const uint16_t* values, size_t count, unsigned char* out, int senseChip, int senseDac,
                     int senseType, unsigned flags)
{
    // The lock has to be re-entrant: methods here call each other with it held, as
    // startAcquisition does with eraseMatrix and biasVoltageCurrentSense with getADC.
    SyncHold hold(devLock);
    logFunction("Set DACs");
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    if (!values || count < size_t(timepix ? 14 : 15) * chipCount)
        return -1;
    if (running && (sparseRunning || burstRunning))
        return logError(1, "Cannot not set DACs during fast acquisition.");
    cmdMgr->switchDataPerif(P::PERIF_TPXSER, true);
    const size_t size = size_t(chipCount) * 33;
    std::vector<unsigned char> stream(size, 0xFF);
    std::vector<unsigned char> scratch;
    if (!out) {
        scratch.resize(size);
        out = scratch.data();
    }
    // Sends whatever `stream` holds at the time of the call and receives the same number of bytes.
    // The output size must be set before the data is sent, because the reply is shifted out by the
    // incoming bytes.
    auto exchange = [&]() -> int {
        cmdMgr->setTpxModeSetDacs();
        cmdMgr->setTpxEnableIn(true);
        cmdMgr->writeRegister(P::PERIF_TPXSER, 0, 1);
        cmdMgr->setOutputDataSize(uint32_t(size));
        cmdMgr->sendData(stream.data(), size);
        cmdMgr->setTpxEnableIn(false);
        if (cmdMgr->receiveData(out, size, P::kBlockSize) != 0)
            return logError(1, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
        return 0;
    };
    // The first exchange sends only 0xFF bytes. The second sends the real DAC stream, and its
    // reply overwrites the first one in `out`.
    if ((rc = exchange()) != 0)
        return rc;
    dacsToStreamMPX2(values, stream.data(), int(chipCount), timepix, senseChip, senseDac, senseType, flags);
    return exchange();
}

// Lets the base class take the values first and writes them to the board only if it accepts them.
// recoverDevice uses this method to restore the saved DACs.
int Mpx2Dev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int codeChip, int dacCode, int mode,
                         uint32_t testPulseMask)
{
    int rc = 0;
    if (!checkBoard(true, &rc))
        return rc;
    if ((rc = AMpx2Dev::setMpx2Dacs(values, count, chip, codeChip, dacCode, mode, testPulseMask)) != 0)
        return rc;
    std::vector<unsigned char> scratch(size_t(chipCount) * 33);
    return setDACs(values, count, scratch.data(), codeChip, dacCode, mode, testPulseMask);
}

// Writes one value per pixel for all chips, and the count must match exactly: 65,536 for one chip.
// Only a negative result of the transfer is an error.
int Mpx2Dev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    SyncHold hold(devLock);
    int rc = 0;
    if (!checkBoard(true, &rc))
        return rc;
    logFunction("Write Matrix");
    const size_t expected = size_t(chipCount) * MPX2_CHIP_PIXELS;
    if (!values || count != expected)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values does not fit %u chips (%zu values)", count,
                        chipCount, expected);
    rc = sendTpxMatrix(cmdMgr, values, count, size_t(chipCount) * MPX2_READ_CHIP_SIZE, convert);
    if (rc < 0)
        return logError(1, "Cannot write matrix (%s)", cmdMgr->lastError().c_str());
    return 0;
}

// Erases by reading the matrix out and dropping the data. The count has no effect here, since
// readMatrix checks it only when it has a destination.
int Mpx2Dev::eraseMatrix()
{
    logFunction("Erase Matrix");
    return readMatrix(nullptr, 65536, false);
}

// Has two sources. During a normal run it copies the frame that the acquisition thread received
// last and leaves the board alone, which is how the core fetches pixels after a DATA_READY event.
// Outside a run it starts a readout on the board. A null `values` reads and discards; otherwise
// `count` must be the exact number of pixels.
int Mpx2Dev::readMatrix(uint16_t* values, size_t count, bool flag)
{
    const size_t expected = size_t(std::max<uint32_t>(chipCount, 1)) * MPX2_CHIP_PIXELS;
    if (values && count != expected)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values does not fit %u chips (%zu values)", count,
                        chipCount, expected);
    if (running) {
        if (sparseRunning || burstRunning)
            return logError(1, "Cannot read matrix during fast acquisition.");
        if (values) {
            if (frameBuffer.size < kFrameBlock)
                return logError(1, "No frame read yet.");
            std::memcpy(values, frameBuffer.data + kFrameHead, std::min(count * 2, kFramePixelBytes));
        }
        return 0;
    }
    int rc = 0;
    if (!checkBoard(true, &rc))
        return rc;
    logFunction("Read Matrix");
    // Cleared first, so a failed read or values beyond one frame block leave zeros instead of old
    // contents.
    if (values)
        std::memset(values, 0, count * 2);
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->setTpxModeReadMatrix();
    cmdMgr->setTpxParallelMode(true);
    cmdMgr->setTpxEnableIn(true);
    // Gives 3 with the flag and 1 without it; normal and burst runs write 3 here too.
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 1 + 2 * (flag ? 1 : 0));
    // The expected size is set before the write to READOUT, so the output side knows how much
    // belongs to this frame.
    cmdMgr->setOutputDataSize(kFrameBlock);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 2, 0);
    std::vector<uint8_t> block(kFrameBlock);
    {
        SyncHold hold(devLock);
        rc = cmdMgr->receiveData(block.data(), kFrameBlock, P::kBlockSize);
    }
    // Pins and settings go back before the result is looked at, so a failed read does not leave
    // the chip in parallel mode.
    cmdMgr->setTpxEnableIn(false);
    cmdMgr->setTpxParallelMode(false);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 0);
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
    if (values)
        std::memcpy(values, block.data() + kFrameHead, std::min(count * 2, kFramePixelBytes));
    return 0;
}

// Takes a byte count, while readMatrix counts 16-bit values: 131,072 bytes are the 65,536 pixels
// of one chip.
int Mpx2Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), size_t(byteCount / 2), true);
}

int Mpx2Dev::setPolarity(int chip, bool positive)
{
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    logFunction("Set Polarity");
    AMpx2Dev::setPolarity(chip, positive);
    cmdMgr->setTpxPolarityPositive(positive);
    return 0;
}

// Sets the measurement clock to the nearest setting that a whole divider of 150 MHz allows and
// returns the real value through `clock`. A request of 40 MHz gives 150 / 40 + 0.5 = 4.25, so
// divider 4, 37.5 MHz and register value 3. Requests above 300 MHz are refused; 300 MHz itself
// ends at divider 1, which is 150 MHz.
int Mpx2Dev::setTimepixClock(double* clock)
{
    int rc = 0;
    if (!clock)
        return logError(ZV_ERR_INVALID_ARG, "No clock given");
    if (!checkBoard(false, &rc))
        return rc;
    logFunction("Set Timepix Clock");
    const double requested = *clock;
    // Written as a negated comparison so that a not-a-number request fails too.
    if (!(requested > 0.0) || requested > kMaxTimepixClock)
        return logError(1, "Timepix clock %g MHz is out of range (0 - %g MHz)", requested, kMaxTimepixClock);
    AMpx2Dev::setTimepixClock(clock);
    SyncHold hold(devLock);
    unsigned divider = unsigned(150.0 / requested + 0.5);
    if (divider < 1)
        divider = 1;
    const double actual = 150.0 / divider;
    *clock = actual;
    timepixClock = actual;
    cmdMgr->writeRegister(P::PERIF_ACQ, 18, divider - 1);
    return 0;
}

int Mpx2Dev::sendTestPulses(uint32_t, double, double)
{
    return logError(1, "Test pulses are not supported.");
}

// Turns volts into a DAC code and sends it over SPI. The checks come before any write: no fast
// run, known limits, a finite request and a usable calibration. Without limits the result is -1
// with no message of its own. The request is clamped to the device limits, then to the
// calibration's.
int Mpx2Dev::setBias(double volts)
{
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    logFunction("Set Bias");
    if (running && (sparseRunning || burstRunning))
        return logError(1, "Cannot not set Bias during fast acquisition.");
    if (mpxInfo.biasMin == 0.0 && mpxInfo.biasMax == 0.0)
        return -1;
    if (!std::isfinite(volts))
        return logError(ZV_ERR_INVALID_ARG, "Bias %g V is not a number of volts", volts);
    // Without a usable calibration every request would drive the DAC to its highest bias.
    double bad = 0.0;
    if (const char* name = tpxBiasCalibrationFault(biasParams, &bad))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration's %s is %g", volts, name, bad);
    AMpx2Dev::setBias(volts);
    SyncHold hold(devLock);
    double v = std::min(std::max(volts, mpxInfo.biasMin), mpxInfo.biasMax);
    v = std::max(std::min(v, biasParams.maxBias), biasParams.minBias);
    double code = tpxBiasCode(biasParams, v);
    // Tested before the clamping below: a not-a-number code would pass both comparisons and reach
    // the integer conversion.
    if (!std::isfinite(code))
        return logError(ZV_ERR_HW_FAILED, "Cannot set bias %g V: the bias calibration gives no DAC code", volts);
    if (code < 1.0)
        code = 1.0;
    if (code > 255.0)
        code = 255.0;
    // Cut to a whole code from 1 to 255. The multiplication below puts it into both upper bytes of
    // the SPI word: code 0x80 becomes 0x80800000.
    const uint32_t c = uint32_t(code);
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x01200014);
    cmdMgr->writeRegister(P::PERIF_SPI, 1, c * 0x01010000u);
    // The data word goes out between two settings words, and the second of them differs from the
    // first in a single bit.
    cmdMgr->writeRegister(P::PERIF_SPI, 0, 0x00200014);
    return 0;
}

int Mpx2Dev::getADC(uint8_t channel, uint16_t* value)
{
    char name[64];
    std::snprintf(name, sizeof name, "Read ADC (index=%d)", int(channel));
    logFunction(name);
    int rc = 0;
    if (!checkBoard(false, &rc))
        return rc;
    SyncHold hold(devLock);
    const long last = readTpxAdc(cmdMgr, channel);
    if (last < 0)
        return logError(1, "Cannot read ADC %d (%s)", int(channel), cmdMgr->lastError().c_str());
    const uint16_t v = uint16_t(last);
    if (value)
        *value = v;
    logDbg("ADC: index=%d, value=%u", int(channel), unsigned(v));
    return 0;
}

// Reads ADC channel 0 whatever index is asked for. The 12-bit reading is scaled to 5 V, so 2048
// gives 2.5 V.
int Mpx2Dev::analogValue(uint32_t, double* value)
{
    uint16_t raw = 0;
    int rc = getADC(0, &raw);
    if (rc != 0)
        return rc;
    if (value)
        *value = raw * 5.0 / 4096;
    return 0;
}

// Measures outside a run; during a run, or without a board, it returns the last measured values.
// Asking for one value reads only that channel, and passing two null pointers refreshes both. A
// channel that fails keeps its earlier value. The result is -1 while both kept values are exactly
// 0.
int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!running && boardReady()) {
        SyncHold hold(devLock);
        const IBBiasParams& b = biasParams;
        const bool wantV = volts || !current;
        const bool wantI = current || !volts;
        uint16_t raw = 0;
        if (wantV && getADC(b.voltSenseChannel, &raw) == 0) {
            const double v = tpxSensedVolts(b, raw / 4096.0 * 5.0);
            cachedVoltage = v;
        }
        if (wantI && getADC(b.currSenseChannel, &raw) == 0) {
            const double i = tpxSensedCurrent(b, raw / 4096.0 * 5.0);
            cachedCurrent = i;
        }
    }
    if (volts)
        *volts = cachedVoltage;
    if (current)
        *current = cachedCurrent;
    return (cachedVoltage == 0.0 && cachedCurrent == 0.0) ? -1 : 0;
}

// ---------------------------------------------------------------------------------------
// Acquisitions

int Mpx2Dev::setAcqMode(uint32_t mode)
{
    AMpx2Dev::setAcqMode(mode);
    compressed = (mode & ZV_ACQMODE_COMPRESSED) != 0;
    return 0;
}

// Hands the core the data object of the last fast run. sparseRunning and burstRunning normally
// stay set after the run has ended, until acqFunc clears them for the next one, so the data can
// still be fetched then. When neither object is handed over, the base class answers.
zv::IData* Mpx2Dev::lastData()
{
    // The core keeps the object for the whole acquisition, with a reference of its own taken
    // at the run's first hand-over.
    if (sparseRunning)
        if (zv::IData* pixels = sparseData.handOver())
            return pixels;
    if (burstRunning)
        if (zv::IData* frames = burstData.handOver())
            return frames;
    return AMpx2Dev::lastData();
}

// Packs the trigger parameters into one word and sets hwStartTrigger and hwStopTrigger, which the
// run loops test. Bit 0 of acqMode asks for a hardware start, bit 1 for a hardware stop. With
// acqMode 1, TriggerStg 2 and only TriggerSeries on, the word is 0x100 + 0x800 + 0x8000 = 0x8900.
// Bit 0 is left clear here and added by each run.
int Mpx2Dev::setupTriggerSettings()
{
    const bool hasParams = params && params->count() > 0;
    const uint8_t stg = hasParams ? paramByte("TriggerStg", 0) : 0;
    const bool waitReady = hasParams && paramBool("TriggerWaitForReady", false);
    const bool master = hasParams && paramBool("TriggerMaster", false);
    const uint8_t outLevel = hasParams ? paramByte("TriggerOutLevel", 0) : 0;
    const bool series = hasParams ? paramBool("TriggerSeries", true) : true;
    hwStartTrigger = hwStopTrigger = false;
    if ((acqMode & 3) == 3)
        hwStartTrigger = hwStopTrigger = true;
    else if (acqMode & 1)
        hwStartTrigger = true;
    else if (acqMode & 2)
        hwStopTrigger = true;
    uint32_t w = 0;
    if (hwStartTrigger)
        w |= 1u << 8;
    if (hwStopTrigger)
        w |= 1u << 9;
    w |= uint32_t(stg & 3) << 10;
    if (waitReady)
        w |= 1u << 12;
    if (master)
        w |= 1u << 13;
    if (outLevel)
        w |= 1u << 14;
    if (series)
        w |= 1u << 15;
    triggerSettings = w;
    return 0;
}

// Programs the waits around the shutter. The pre-shutter register holds the count in its upper and
// the divider in its lower 16 bits, so the defaults 100 and 5 give 0x00640005.
int Mpx2Dev::setAcqClocks()
{
    const uint32_t wait = uint32_t(paramI32("PreShutterDelayClockCount", 100));
    const uint32_t pre = uint32_t(paramI32("PreShutterClockCount", 100));
    const uint32_t div = uint32_t(paramI32("PreShutterClockDivider", 5));
    cmdMgr->writeRegister(P::PERIF_ACQ, 16, wait);
    cmdMgr->writeRegister(P::PERIF_ACQ, 17, pre << 16 | (div & 0xFFFF));
    cmdMgr->writeRegister(P::PERIF_ACQ, 19, 0x00100005);
    return 0;
}

// Writes the exposure as a 48-bit tick count over two registers. 100 s are 10,080,000,000 ticks,
// so CNTHI gets 2 and CNTLO 1,490,065,408.
void Mpx2Dev::setShutterTicks()
{
    const double t = acqTime * kShutterClock;
    // The upper bound lies below 2^64, which keeps the conversion defined. Negative, not-a-number
    // and larger times give 0 ticks.
    const uint64_t ticks = (t > 0.0 && t < 1.8e19) ? uint64_t(t) : 0;
    cmdMgr->writeRegister(P::PERIF_ACQ, 4, uint32_t(ticks));
    cmdMgr->writeRegister(P::PERIF_ACQ, 5, uint32_t(ticks >> 32) & 0xFFFF);
}

// Prepares a run and starts its thread; the result tells only whether the run started, since its
// outcome comes as the closing event. The matrix is erased before the thread exists, while
// `running` is still false, because readMatrix would not touch the board during a run.
int Mpx2Dev::startAcquisition(uint32_t count, double time)
{
    logFunction("Start Acquisition");
    int rc = 0;
    if (!checkBoard(true, &rc))
        return rc;
    // A thread that has sent its closing event, or whose run was stopped, is on its way out:
    // a caller that starts the next run as soon as it sees that event (or right after its
    // stop) waits for it (bounded), so that nothing of the last run reaches the next.
    if (!acqThread.waitForEndedRun(kEndingThreadWaitMs / 1000.0, abortFlag))
        return logError(1, acqThread.isOpen() ? "Acquisition is already running"
                                              : "The acquisition thread of the last run did not end");
    {
        SyncHold hold(devLock);
        // Asked again under the lock: another caller may have started a run between the wait above
        // and this point.
        if (acqThread.isOpen())
            return logError(1, "Acquisition is already running");
        abortFlag = false;
        acqTime = time;
        acqCount = count;
        lastAcqTimeSec = time;
        setupTriggerSettings();
        setAcqClocks();
        eraseMatrix();
        // Marked as entered before the thread exists, so a second start or a close that comes
        // right away already sees the run. If the thread cannot be started, cancel() takes the
        // mark back.
        acqThread.entered();
    }
    rc = ThreadWrapper::start(&AChipDev::acqFuncWrapper, this);
    if (rc != 0) {
        acqThread.cancel();
        setBusy(false);
        return logError(rc, "Cannot start the acquisition thread (%d)", rc);
    }
    return 0;
}

// Only asks the run to stop and returns without waiting for it; the closing event tells when it is
// over. A sparse run holds devLock during a read pass, so this call can wait for that pass.
int Mpx2Dev::stopAcquisition()
{
    SyncHold hold(devLock);
    abortFlag = true;
    swTriggerEvent.set();
    return 0;
}

// Body of the acquisition thread. It drops buffers that the coming run will not need, picks the
// kind of run and sends the closing event. A software start always means a normal run. With
// FastAcq 0 and no compression, 10 frames of 5 ms run as a burst, while a single frame of 5 ms
// runs as a normal acquisition. Compressed runs are sparse only below 10 ms; longer ones follow
// the FastAcq rule.
void Mpx2Dev::acqFunc()
{
    running = true;
    sparseRunning = false;
    burstRunning = false;
    const uint8_t fast = paramByte("FastAcq", 0);
    // The core's reference to an object of an earlier run stays its own: only the device's
    // goes here.
    sparseData.newRun();
    burstData.newRun();
    if (!compressed && sparseData) {
        sparseData.reset(nullptr);
        sparseBuffer.resize(0);
    }
    if (acqTime > 0.01)
        burstData.reset(nullptr);
    {
        SyncHold hold(devLock);
        if (cmdMgr)
            setShutterTicks();
    }
    RunEnd end;
    if (swStart)
        end = normalAcquisition();
    else if (compressed && acqTime < 0.01)
        end = sparseAcquisition();
    else if (fast == 1 || (fast == 0 && acqTime < 0.01 && acqCount >= 2))
        end = burstAcquisition();
    else
        end = normalAcquisition();
    setBusy(false);
    running = false;
    // Exactly one closing event, and nothing of this run after it: the core may start the
    // next run from its handler.
    acqThread.runEnded();
    dispatcher.setEvent(end.event, end.value, false);
    // Last touch of the device: closing may free it from here on.
    acqThread.left();
}

// End of a run without an error: a stop requested at any time makes it aborted. Runs that failed
// build their own RunEnd, because they may have set abortFlag themselves.
Mpx2Dev::RunEnd Mpx2Dev::endOfRun() const
{
    return RunEnd{abortFlag ? uint32_t(ZV_HWEVT_ACQ_ABORTED) : uint32_t(ZV_HWEVT_ACQ_FINISHED), 0};
}

// Takes the frames one at a time: start, wait for the board where needed, receive the block into
// frameBuffer, announce it. The core then gets the pixels through readMatrix, which reads that
// same buffer. A failed frame ends the run and is reported by its index.
Mpx2Dev::RunEnd Mpx2Dev::normalAcquisition()
{
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 3);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    cmdMgr->writeRegister(P::PERIF_ACQ, 3, triggerSettings | 1);
    cmdMgr->writeRegister(P::PERIF_ACQ, 6, 1);
    setShutterTicks();
    frameBuffer.resize(kFrameBlock);
    cmdMgr->setTpxModeMeasurement();
    cmdMgr->setTpxParallelMode(true);
    bool failed = false;
    long failedFrame = 0;
    for (uint32_t i = 0; i < acqCount && !abortFlag; ++i) {
        setBusy(true);
        logFunction("Perform Acquisition");
        if (swStart && !waitForSoftwareTrigger(&abortFlag))
            break;
        cmdMgr->setOutputDataSize(kFrameBlock);
        cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0);
        cmdMgr->outputDataSent();
        cmdMgr->inOutputFifo();
        bool boardGone = false;
        // Polls the status every 10 ms. With untilDone it waits for the finished state, otherwise
        // only until the board has left its waiting states. On abort it writes STOP and returns,
        // and a failed register read ends it as well, so the caller must look at both flags
        // afterwards.
        auto poll = [&](bool untilDone) {
            for (;;) {
                long st = cmdMgr->readRegister(P::PERIF_ACQ, 0);
                if (st < 0) {
                    boardGone = true;
                    return;
                }
                const uint8_t low = uint8_t(st & 0xFF);
                if (untilDone ? low == kAcqDone : low > kAcqWaiting)
                    return;
                if (abortFlag) {
                    cmdMgr->writeRegister(P::PERIF_ACQ, 2, 0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        if (hwStartTrigger || hwStopTrigger) {
            poll(false);
            // After an abort the frame is given up only if nothing waits in the FIFO. Data that
            // has arrived is still received, so that it does not stay in front of the next
            // transfer, and frameReady then drops it.
            if (abortFlag && cmdMgr->inOutputFifo() == 0)
                break;
        }
        // Exposures up to 0.1 s without a stop trigger are not polled; receiveData below waits for
        // their data.
        if (!boardGone && (acqTime > 0.1 || hwStopTrigger)) {
            poll(true);
            if (abortFlag && cmdMgr->inOutputFifo() == 0)
                break;
        }
        if (boardGone || cmdMgr->receiveData(frameBuffer.data, kFrameBlock, P::kBlockSize) != 0) {
            const std::string cause = "Reading matrix failed (" + cmdMgr->lastError() + ").";
            logError(1, "%s", cause.c_str());
            failedFrame = long(i);
            failed = true;
            // A failed transfer marks the board lost: it is opened anew (DACs and pixel
            // configuration restored) before the failure is reported, as after a burst's, so
            // that the next series finds it ready; what the broken frame left is read off.
            if (recoverDevice(cause.c_str()) == 0 && boardReady())
                cmdMgr->readRemainingData();
            break;
        }
        setBusy(false);
        frameReady(long(i), false);
    }
    setBusy(false);
    // After a recovery that failed there is no command manager, so the pins are touched only when
    // the board is ready.
    if (boardReady()) {
        cmdMgr->setTpxModeReadMatrix();
        cmdMgr->setTpxParallelMode(false);
    }
    dispatcher.stopThreadAndWait();
    return failed ? RunEnd{ZV_HWEVT_ACQ_FAILED, failedFrame} : endOfRun();
}

// Finds the complete frames in buf[0, *size). On return *size is the number of bytes used up,
// *count the number of frames, and infos holds their byte ranges. With a start mark at 0, two
// records and an end mark at 16, the entry gets begin 8 and end 16, and *size becomes 24. An
// incomplete frame at the end is left out, so the caller can keep it until more data has come.
int Mpx2Dev::findFrames(const uint8_t* buf, size_t* size, TpxPixelFrameInfo* infos, size_t* count)
{
    const size_t avail = *size;
    const size_t capacity = std::max<size_t>(*count, 1);
    const double now = wallSeconds();
    *size = 0;
    *count = 0;
    size_t p = 0;
    // A mark is 8 bytes long with a fixed last byte. The tests read up to q + 7, which is why the
    // searches stop at avail - 8.
    auto isStart = [&](size_t q) { return buf[q] == 0x55 && buf[q + 1] == 0x01 && buf[q + 7] == 0xAA; };
    auto isEnd = [&](size_t q) { return buf[q] == 0x55 && buf[q + 1] == 0xBB && buf[q + 7] == 0xAA; };
    // The first q in [from, last] where the mark test holds; npos when none. Candidates are
    // found with memchr on the marks' common first byte.
    auto search = [&](size_t from, size_t last, auto&& test) -> size_t {
        while (from <= last) {
            const void* hit = std::memchr(buf + from, 0x55, last - from + 1);
            if (!hit)
                return std::string::npos;
            const size_t q = size_t(static_cast<const uint8_t*>(hit) - buf);
            if (test(q))
                return q;
            from = q + 1;
        }
        return std::string::npos;
    };
    for (size_t k = 0; k < capacity; ++k) {
        if (avail < 8 || p + 8 >= avail)
            return 0;
        // When no start mark follows, p stays where it is and the data up to the next end mark is
        // still taken as a frame.
        if (!isStart(p)) {
            const size_t q = search(p, avail - 8, isStart);
            if (q != std::string::npos)
                p = q;
        }
        const size_t t = search(p + 1, avail - 8, isEnd);
        const size_t e = t == std::string::npos ? 0 : t;
        // No end mark is turned into e = 0, so this one test also covers a frame that is still
        // incomplete; what was found before it stays reported.
        if (e <= p)
            return 0;
        const uint64_t first = p + 8;
        // Bytes that do not make up a whole 4-byte record before the end mark are cut off, and an
        // end mark inside the first 8 bytes gives an empty frame.
        const uint64_t records = e > first ? (e - first) / 4 : 0;
        infos[k].acqTime = acqTime;
        infos[k].startTime = now - acqTime;
        infos[k].begin = first;
        infos[k].end = first + records * 4;
        p = e + 8;
        *size = p;
        *count = k + 1;
    }
    // Reached when every entry is filled, even if no further frame follows. Size and count are
    // valid then too, and sparseAcquisition goes on with them and carries the remainder over.
    return logError(1, "Buffer for indexes too small !");
}

// Lets the board take the whole series by itself and reads the compressed records as they come.
// The bytes collect in sparseBuffer, findFrames cuts them into frames, addPixels stores them in
// sparseData, and an incomplete frame moves to the front for the next pass. Hardware triggers are
// refused. The run fails after 2 s without new data.
Mpx2Dev::RunEnd Mpx2Dev::sparseAcquisition()
{
    logFunction("Perform Sparse Acquisition");
    if (hwStartTrigger || hwStopTrigger) {
        logError(1, "Triggers are not supported in data compression mode.");
        return RunEnd{ZV_HWEVT_ACQ_FAILED, 0};
    }
    sparseRunning = true;
    const uint64_t mb = std::min<uint64_t>(paramU32("PixelBuffSize", 500), kMaxPixelBuffMB);
    // The size is given in MB, and the shift turns it into bytes: the default 500 gives
    // 524,288,000. A value of 0 is raised to 1 MB.
    const uint64_t pixelBuffSize = std::max<uint64_t>(mb, 1) << 20;
    cmdMgr->setTpxParallelMode(true);
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 7);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    cmdMgr->writeRegister(P::PERIF_ACQ, 3, triggerSettings | 1);
    cmdMgr->writeRegister(P::PERIF_ACQ, 6, acqCount);
    setShutterTicks();
    // The amount of data depends on the pixels hit and is not known in advance, so the size is set
    // to a very large value.
    cmdMgr->setOutputDataSize(0xFFFFFFFEu);
    cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0);

    bool failed = false;
    // The failure is reported once, as the run's closing event, after the clean-up.
    auto fail = [&](const char* text) {
        logError(1, "%s", text);
        abortFlag = true;
        failed = true;
    };
    // Pixels the core still holds from an earlier run are never cleared or resized under it.
    if (sparseData.shared())
        sparseData.reset(nullptr);
    if (!sparseData) {
        auto* fresh = new (std::nothrow) TpxPixels(0, core);
        if (fresh && fresh->init(pixelBuffSize) != 0) {
            fresh->destroy();
            fresh = nullptr;
        }
        sparseData.reset(fresh);
    } else if (sparseData->pixelsSize() != pixelBuffSize && sparseData->init(pixelBuffSize) != 0) {
        sparseData.reset(nullptr);
    }
    // Not zeroed: findFrames fills every entry it reports before it is read.
    std::unique_ptr<TpxPixelFrameInfo[]> infos(new (std::nothrow) TpxPixelFrameInfo[kSparseFrameInfos]);
    if (sparseData && sparseBuffer.size != kSparseBufferSize) {
        try {
            sparseBuffer.resize(kSparseBufferSize);
        } catch (const std::bad_alloc&) {
            sparseBuffer.resize(0);
        }
    }
    if (!sparseData || !infos || sparseBuffer.size != kSparseBufferSize) {
        logError(1, "Cannot allocate memory for pixel data (%llu bytes).", (unsigned long long)pixelBuffSize);
        cmdMgr->setTpxParallelMode(false);
        sparseRunning = false;
        return RunEnd{ZV_HWEVT_ACQ_FAILED, 0};
    }
    TpxPixels* pixels = sparseData.get();
    pixels->clear();

    queuedDispatcher.startThread();
    setBusy(true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t carried = 0;
    uint32_t i = 0;
    while (i < acqCount && !abortFlag) {
        size_t found = 0;
        {
            SyncHold hold(devLock);
            if (std::chrono::steady_clock::now() > deadline) {
                fail("Reading matrix failed, timeout.");
                break;
            }
            const size_t freeBytes = kSparseBufferSize - carried;
            const long b = cmdMgr->inOutputFifo();
            size_t n = 0;
            int rc = 0;
            bool arrived = false;
            // With little data waiting, the status decides: a board still at work is asked again
            // in the next pass, a finished one has its remaining bytes read.
            if (b <= long(kSparseReadMin)) {
                long st = cmdMgr->readRegister(P::PERIF_ACQ, 0);
                if (st < 0) {
                    fail("Reading matrix failed.");
                    break;
                }
                // A finished board (status 0) with data in its FIFO is read. PIPEOUT SIZE
                // counts only what the pipe has handed out, which is nothing yet when a short
                // run fits below the block reads.
                if ((st & 0xFF) == 0 && b > 0) {
                    cmdMgr->setOutputDataSize(0);
                    // What does not fit stays in the FIFO for the next pass.
                    n = std::min(size_t(std::max<long>(cmdMgr->inOutputFifo(), 0)), freeBytes);
                    if (n == 0 && freeBytes == 0) {
                        fail("Reading matrix failed.");
                        break;
                    }
                    if (n > 0) {
                        rc = cmdMgr->receiveData(sparseBuffer.data + carried, n, P::kBlockSize);
                        arrived = true;
                    }
                }
            } else {
                // Reads whole blocks and leaves at least 4096 bytes behind: with 10,000 waiting,
                // (10,000 - 4096) / 1024 = 5 blocks, so 5120 bytes.
                n = (size_t(b) - kSparseFifoKeep) / P::kBlockSize * P::kBlockSize;
                n = std::min(n, freeBytes / P::kBlockSize * P::kBlockSize);
                // Above the threshold there is always a block to read, so 0 means that less than
                // one block is free in the buffer.
                if (n == 0) {
                    fail("Reading matrix failed.");
                    break;
                }
                rc = cmdMgr->receiveData(sparseBuffer.data + carried, n, P::kBlockSize);
                arrived = true;
            }
            if (arrived && rc != 0) {
                fail("Reading matrix failed.");
                break;
            }
            if (arrived) {
                size_t total = carried + n;
                // Goes into findFrames as the number of valid bytes and comes back as the number
                // used up; `found` changes its meaning in the same way, from capacity to frames
                // found.
                size_t consumed = total;
                found = kSparseFrameInfos;
                findFrames(sparseBuffer.data, &consumed, infos.get(), &found);
                if (consumed > 0 && pixels->addPixels(sparseBuffer.data, consumed, infos.get(), found) != 0) {
                    abortFlag = true;
                    failed = true;
                    break;
                }
                const size_t rest = total - consumed;
                // The buffer is full and holds no complete frame, so no later pass could add
                // anything to it.
                if (rest == kSparseBufferSize) {
                    fail("Reading matrix failed.");
                    break;
                }
                // memmove is needed because the remainder may overlap its new place. When nothing
                // was used up, the bytes already lie at the front.
                if (rest && consumed)
                    std::memmove(sparseBuffer.data, sparseBuffer.data + consumed, rest);
                carried = rest;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
        }
        // Outside the devLock block, so a handler that calls back into the device is not held up
        // by this thread. Frames beyond acqCount are ignored.
        for (size_t f = 0; f < found && i < acqCount; ++f, ++i) {
            if (i + 1 == acqCount) {
                queuedDispatcher.stopThreadAndWait();
                frameReady(long(i), false);
            } else {
                frameReady(long(i), true);
            }
        }
    }
    cmdMgr->setTpxParallelMode(false);
    queuedDispatcher.stopThreadAndWait();
    setBusy(false);
    return failed ? RunEnd{ZV_HWEVT_ACQ_FAILED, -1} : endOfRun();
}

// Reads many frames with one transfer, straight into the buffer of burstData. Each round starts
// the board for `burst` frames, waits for a hardware trigger if one is set, receives them in one
// go and announces them one by one. A series of 250 with BurstFrameCount 100 runs as 100, 100 and
// 50 frames.
Mpx2Dev::RunEnd Mpx2Dev::burstAcquisition()
{
    logFunction("Perform Burst Acquisition");
    burstRunning = true;
    const int32_t bParam = paramI32("BurstFrameCount", 100);
    if (bParam < 1) {
        logError(1, "Burst frame count %d is out of range (at least 1)", int(bParam));
        return RunEnd{ZV_HWEVT_ACQ_FAILED, 0};
    }
    // The board takes "BurstFrameCount" frames per start, but never more than the series
    // still needs: the last burst is as long as what is left, so that a short series answers
    // as soon as its own frames have come and every frame read is handed over.
    const uint64_t count = uint64_t(acqCount);
    const uint64_t B = std::min<uint64_t>(uint64_t(bParam), std::max<uint64_t>(count, 1));
    auto burstBytes = [](uint64_t frames) { return frames * kFrameBlock; };
    uint64_t burst = B;
    cmdMgr->setTpxParallelMode(true);
    cmdMgr->switchDataPerif(P::PERIF_TPXPAR, true);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 0, 3);
    cmdMgr->writeRegister(P::PERIF_ACQ, 3, triggerSettings | 1);
    cmdMgr->writeRegister(P::PERIF_TPXPAR, 1, kParCounter);
    cmdMgr->writeRegister(P::PERIF_ACQ, 3, triggerSettings | 1);
    cmdMgr->writeRegister(P::PERIF_ACQ, 6, uint32_t(burst));
    setShutterTicks();

    // Frame k lies at raw data + 8 + k x 131,088; the block-rounded read of the last burst
    // ends within the frame block added behind the series.
    const uint64_t need = (count + 1) * kFrameBlock;
    // Frames the core still holds from an earlier run are never cleared or resized under it.
    if (burstData.shared())
        burstData.reset(nullptr);
    // A buffer from an earlier run is kept if it is large enough for this series.
    bool allocated = burstData && burstData->bufferSize() >= need;
    if (!allocated) {
        if (!burstData && core && core->dataMgr()) {
            zv::IBinaryMultiMpxFrame* fresh =
                core->dataMgr()->createDeviceBinaryMultiFrame(dynamic_cast<zv::IDevMpx*>(coreDevice));
            burstData.reset(fresh ? fresh : core->dataMgr()->createBinaryMultiFrame());
        }
        // The transfer size is passed to the board as 32 bits. At 131,088 bytes a frame, 32,764
        // frames (4,294,967,232 bytes) still fit and one more does not; init is not called then.
        allocated = burstData && burstBytes(B) <= UINT32_MAX &&
                    burstData->init(256, 256, ZV_FRAMETYPE_I16, need, 16) == 0 && burstData->bufferSize() >= need;
    }
    if (!allocated) {
        logError(1, "Cannot allocate memory for data buffer (frameCount=%d).", int(count));
        cmdMgr->setTpxParallelMode(false);
        return RunEnd{ZV_HWEVT_ACQ_FAILED, 0};
    }
    // The device's own reference keeps the object for as long as this thread writes into it,
    // whatever the core does with the reference it is handed.
    zv::IBinaryMultiMpxFrame* frames = burstData.get();
    frames->clear();
    if (count >= 2)
        queuedDispatcher.startThread();
    setBusy(true);
    uint8_t* raw = frames->rawData();
    bool failed = false;
    long failedFrame = 0;
    bool boardLost = false;
    uint64_t i = 0;
    while (i < count && !abortFlag) {
        // Only the last burst can be shorter, and the board has to be told its new frame count
        // before the start.
        if (count - i < burst) {
            burst = count - i;
            cmdMgr->writeRegister(P::PERIF_ACQ, 6, uint32_t(burst));
        }
        const uint64_t chunk = burstBytes(burst);
        // The pipe is read in whole blocks: 100 frames are 13,108,800 bytes, rounded up to
        // 13,109,248. The 448 extra bytes land where the next burst starts and are overwritten by
        // it.
        const uint64_t readSize = (chunk + P::kBlockSize - 1) / P::kBlockSize * P::kBlockSize;
        cmdMgr->setOutputDataSize(uint32_t(chunk));
        if (hwStartTrigger || hwStopTrigger) {
            cmdMgr->writeRegister(P::PERIF_ACQ, 3, triggerSettings | 1);
            cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0);
            for (;;) {
                long st = cmdMgr->readRegister(P::PERIF_ACQ, 0);
                // A failed status read ends the wait as well; the receive below then decides
                // whether the run goes on.
                if (st < 0 || (st & 0xFF) > kAcqWaiting)
                    break;
                if (abortFlag) {
                    cmdMgr->writeRegister(P::PERIF_ACQ, 2, 0);
                    break;
                }
            }
            if (abortFlag)
                break;
        } else {
            cmdMgr->writeRegister(P::PERIF_ACQ, 1, 0);
            if (abortFlag)
                break;
        }
        if (cmdMgr->receiveData(raw + 8 + i * kFrameBlock, readSize, P::kBlockSize) != 0) {
            static const char* const kCause = "Device time out! Recovering...";
            logError(1, "%s", kCause);
            if (count >= 2)
                queuedDispatcher.stopThreadAndWait();
            // The recovery comes before the failure is reported: once the core has the end
            // event it may drop its device, and the board is known lost or usable by then.
            failed = true;
            failedFrame = long(i);
            boardLost = recoverDevice(kCause) != 0 || !boardReady();
            break;
        }
        // The frame count grows with each event as it is delivered (queuedEvent), so that the
        // core counts the frames 1, 2, ... N.
        for (uint64_t f = 0; f < burst; ++f, ++i) {
            // The last frame is sent directly, so its count is set here and not in queuedEvent.
            // The queue is stopped first, because an older event delivered later would set the
            // count back.
            if (i + 1 == count) {
                if (count >= 2)
                    queuedDispatcher.stopThreadAndWait();
                frames->setFrameCount(count);
                frameReady(long(i), false);
            } else {
                frameReady(long(i), true);
            }
        }
    }
    if (count >= 2)
        queuedDispatcher.stopThreadAndWait();
    // After an abort the board may still have frame data waiting, which would otherwise come first
    // in the next transfer.
    if (abortFlag && !boardLost && boardReady())
        cmdMgr->readRemainingData();
    setBusy(false);
    if (!boardLost && boardReady())
        cmdMgr->setTpxParallelMode(false);
    return failed ? RunEnd{ZV_HWEVT_ACQ_FAILED, failedFrame} : endOfRun();
}

// Opens the board anew after a failed transfer and puts DACs and pixel configuration back. It
// returns 0 when the device is usable again. If the board cannot be opened, board and cmdMgr stay
// null, so callers must test boardReady() before they use cmdMgr. The bias calibration read by
// initDevice stays in biasParams; the flash is not read again.
int Mpx2Dev::recoverDevice(const char* cause)
{
    SyncHold hold(devLock);
    flash.reset();
    if (board)
        board->close();
    delete board;
    board = nullptr;
    delete cmdMgr;
    cmdMgr = nullptr;
    board = new FPDev();
    int rc = board->open(boardSerial, firmwareFilePath.c_str());
    if (rc != 0) {
        {
            SyncHold logHold(logLock);
            if (log)
                log->log(rc, LL_ERR, "Cannot open device %s, error=%d (%s)", boardSerial.c_str(), rc,
                         board->mLastError.c_str());
        }
        delete board;
        board = nullptr;
        connected = false;
        running = false;
        return rc;
    }
    cmdMgr = new Mpx2CmdMgr(board, log);
    boardGone = false;
    cmdMgr->setLostFlag(&boardGone);
    logFunction("Reset Power");
    // The power cycle clears what the chip was programmed with, which is why the saved values are
    // written again below.
    cmdMgr->setTpxPower(false);
    cmdMgr->setTpxPower(true);
    resetMedipix();
    // Must be false before the DACs are restored: setDACs refuses to work while a burst or sparse
    // run counts as running.
    running = false;
    // Only what was set before is restored.
    const int a = savedDacs.size ? setMpx2Dacs(savedDacs.data, uint32_t(savedDacs.size), 0, 0, 0, 0, 0) : 0;
    const int b = savedPixCfg.size ? setPixelCfg(savedPixCfg.data, savedPixCfg.size) : 0;
    const int r = a + b;
    // The cause stays in the text: the core reports the failure with the last error.
    logError(2, "%s%s%s", cause ? cause : "", cause ? " " : "", r != 0 ? "Cannot recover." : "Device recovered.");
    running = false;
    return r;
}

} // namespace HwVessa
