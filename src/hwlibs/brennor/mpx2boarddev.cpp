/*
 * Runs a pixel detector board over an FTDI link: it opens and closes the board, drives pins,
 * power, DACs, bias and ADC, writes the pixel matrix and runs series of exposures. Commands go out
 * through cmdMgr, and pinState holds the pin levels, so a step changes a few of its pins and sends
 * the whole word again. runFrames holds the series lock over a frame and takes the board lock only
 * around exchanges, which lets a stop get through while an exposure is awaited. abortFlag ends the
 * waits, and frameTaken keeps a readout from overwriting a frame that is still being copied.
 * boardKind carries the differences between boards, such as accepted firmware, flush order and
 * error codes.
 */
#include "mpx2boarddev.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "codecs/mpx2stream.h"
#include "threadwait.h"
#include "zv/IGUI.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwBrennor {

// Fourteen values, the number that setDACs takes per chip when timepix is set.
const uint16_t DEF_DACS[14] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255};

namespace {

using P = BrennorCmdMgr;

// Bytes taken per read when resetDevice and drain throw incoming data away.
constexpr size_t kScratch = 100000;
// The upper limit keeps the divider in setTimepixClock at 1 or more: 50 / 100 + 0.5 truncates to
// 1, while a higher request would give 0 and the actual clock would be a division by zero.
constexpr double kMaxTimepixClockMHz = 100.0;
// How long closing waits for a running series to end, beyond its exposure time.
constexpr double kThreadStopSeconds = 5.0;

} // namespace

// The array order is the wire order: PWR is bit 0 and DERAN bit 12. With just PWR, RST and ENIN
// set the word is 7. Reordering the list changes which pin each bit drives.
uint32_t TpxPins::word() const
{
    const bool bits[13] = {PWR, RST, ENIN, M0, M1, SHTR, PS, POL, OUTEN, COMPRS, ACQOVER, DESER, DERAN};
    uint32_t w = 0;
    for (int i = 0; i < 13; ++i)
        w |= uint32_t(bits[i]) << i;
    return w;
}

// Takes the serial text after the first ": " and cuts a trailing " A", so "Board: 1234 A" gives
// "1234". A name without the separator gives an empty string, and a remainder shorter than three
// characters is returned as it is.
std::string Mpx2BoardDev::getDevSerNum(const std::string& name)
{
    const size_t at = name.find(": ");
    if (at == std::string::npos || name.size() < 2)
        return std::string();
    const std::string rest = name.substr(at + 2);
    if (rest.size() < 3)
        return rest;
    if (rest.find(" A") != std::string::npos)
        return rest.substr(0, rest.size() - 2);
    return rest;
}

// Only records identity and settings; there is no traffic with the board until openBoard. The
// serial text found here also names the log file later.
Mpx2BoardDev::Mpx2BoardDev(const Mpx2BoardKind& kindOfBoard, const char* deviceName, zv::IZarvo* zarvo,
                           const char* logsDir, const char* settings, const char* bias)
    : AMpx2Dev(deviceName, zarvo, logsDir, settings), boardKind(kindOfBoard), biasParams(bias ? bias : "", false),
      settingsPath(settings ? settings : ""), biasType(bias ? bias : "")
{
    frameTaken.reset();
    serialText = getDevSerNum(name);
    info.name = "Brennor";
    info.type = ZV_DEVINFO_TYPE_BRENNOR;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = str::toNumDef<int>(serialText, 1, false);
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.supportedAcqTypes = 0;
    mpx2Info = zv::_devMpx2Info{};
    // The parameter managers come from the core, so without one there are none; initParameters and
    // setAcqClocks check for that.
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
}

// Uses the steady clock, so a change of the system time cannot stretch or cut a timeout. Only
// differences between two calls mean anything.
double Mpx2BoardDev::nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Mpx2BoardDev::sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Mpx2BoardDev::fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Takes logLock because openBoard replaces the log object under the same lock.
void Mpx2BoardDev::logFunction(const char* title)
{
    SyncHold hold(logLock);
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, title);
        log->logNoTime(LL_DBG, "\n" + std::string(117, '-') + "\n");
    }
}

// Sends a 32-bit value with the highest byte first: 0x01020304 goes out as 01 02 03 04.
int Mpx2BoardDev::sendValue(uint8_t peripheral, uint8_t command, uint32_t v, uint8_t flags)
{
    return cmdMgr->send(peripheral, command, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), flags);
}

// Sets the three log switches to the same state. Callers that quieted the log for a while use it
// to end that stretch, so it does not bring back an earlier mix of switches.
void Mpx2BoardDev::allLogging(bool on)
{
    if (!cmdMgr)
        return;
    cmdMgr->logCommands = on;
    cmdMgr->logSentData = on;
    cmdMgr->logReceivedData = on;
}

// Returns 0 when work may go on. On board kinds that block on heat it refuses once deviceStatus
// has recorded an over-temperature, so callers test it before they touch the chips.
int Mpx2BoardDev::overTempRefusal()
{
    return boardKind.overTempBlocksChips && overTemp ? logError(1, "%s", kOverTemp) : 0;
}

// ---------------------------------------------------------------------------------------------
// Bring-up and closing

int Mpx2BoardDev::openBoard()
{
    const std::string logPath = logDir + "/brennor_" + fileNamePart(serialText) + ".log";
    // The core's data directory takes precedence; the path given to the constructor is used only
    // without a core.
    const std::string iniPath = core ? std::string(core->appDataDir()) + "/brennor.ini" : settingsPath;
    {
        // The old log is deleted and the dispatcher is handed the new one within one hold of the
        // lock, so that code which takes logLock does not meet a deleted log.
        SyncHold hold(logLock);
        delete log;
        log = new FileLog(logPath, true, false, logRotate, true);
        log->logLevel = LL_DBG;
        dispatcher.log = log;
    }
    loadSettings(iniPath.c_str());

    ftdi = new FtdiDev(name, false);
    cmdMgr = new CmdMgr(ftdi, log, CmdMgrDialect::Brennor);
    const int opened = ftdi->openDevice(true, 0);
    if (opened == 0)
        return 0;
    // Must come before the cleanup: the error text is read from ftdi and the message goes to the
    // log, and both are released below.
    logError(opened, "Cannot open device %s, error=%d (%s)", name.c_str(), opened, ftdi->lastError().c_str());
    delete cmdMgr;
    cmdMgr = nullptr;
    releaseLog();
    delete ftdi;
    ftdi = nullptr;
    return opened;
}

// The order matters. The link is switched to the synchronous FIFO and emptied first, so that old
// bytes are not taken for the firmware reply, and the firmware text must be known before
// initParameters publishes it. An incompatible firmware is reported, but bring-up goes on.
void Mpx2BoardDev::startBoard()
{
    logFunction("Init Device");
    ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    resetDevice();
    ftdi->clearBuffers();
    getFirmwareVersion(&firmwareText, nullptr);
    if (log)
        log->log(0, LL_MSG, firmwareText);
    checkFirmwareVersion();
    initParameters();
    readFlashParameters();
    initCpu();
}

void Mpx2BoardDev::finishBringUp()
{
    connected = true;
    if (chips > 0) {
        noChip = false;
        // The default of 10 MHz divides evenly: 50 / 10 + 0.5 truncates to divider 5, which gives
        // 10 MHz again. timepixClock is filled beforehand so that it holds a value even if the
        // call fails.
        double clock = 10.0;
        timepixClock = clock;
        setTimepixClock(&clock);
    }
    // Both buffers get room for the stream of each chip plus 100 spare bytes, and are zeroed so
    // that nothing uninitialised can be decoded.
    stream.resize(size_t(chips) * kChipStream + 100);
    secondStream.resize(size_t(chips) * kChipStream + 100);
    std::memset(stream.data, 0, stream.size);
    std::memset(secondStream.data, 0, secondStream.size);
}

// Off, then on, with the pause only after switching on; a settleMs of 0 or less skips it.
void Mpx2BoardDev::cyclePower(int settleMs)
{
    setPower(false);
    setPower(true);
    if (settleMs > 0)
        sleepMs(settleMs);
}

// The threads go first because they use the link and the objects deleted below. The power is
// switched off while the link is still open. Without ftdi the power and link steps are skipped, so
// a device that did not open can be closed as well.
int Mpx2BoardDev::closeDevice()
{
    waitForThread();
    dispatcher.stopThreadAndWait();
    if (ftdi) {
        setPower(false);
        ftdi->closeDevice();
        delete ftdi;
        ftdi = nullptr;
    }
    // Deleted only after setPower, which passes the new state on to cpu.
    delete cpu;
    cpu = nullptr;
    // The flash parameters find their values by key, so they outlive the flash object.
    flash.reset();
    delete cmdMgr;
    cmdMgr = nullptr;
    releaseLog();
    connected = false;
    noChip = true;
    return 0;
}

// Toggles the bit mode and then reads until nothing more arrives, in at most two rounds. It
// returns 0 whether or not the board went quiet, so a caller that needs to know must probe it, as
// reconnectAndProbe does.
int Mpx2BoardDev::resetDevice()
{
    if (!ftdi || !cmdMgr)
        return 0;
    std::vector<unsigned char> scratch(kScratch);
    const bool logged = cmdMgr->logReceivedData;
    // The discarded bytes are kept out of the log; the former setting is put back at the end.
    cmdMgr->logReceivedData = false;
    // Drains for at most 1 s; true when the board went quiet.
    const auto quiet = [&] {
        const double end = nowSeconds() + 1.0;
        while (nowSeconds() < end) {
            // The count is the buffer's capacity on the way in and the number of received bytes on
            // the way out, so it has to be set anew for each read.
            size_t got = scratch.size();
            if (cmdMgr->receiveRaw(scratch.data(), &got, 0.1, false) != 0 || got == 0)
                return true;
        }
        return false;
    };
    for (int round = 0; round < 2; ++round) {
        ftdi->setBitMode(FtdiDev::FTDI_BITMODE_BITBANG);
        ftdi->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
        sleepMs(100);
        if (quiet())
            break;
    }
    cmdMgr->logReceivedData = logged;
    return 0;
}

// True only when the board answers the firmware query with text that begins with "Firmware". The
// reply buffer starts zeroed, so a missing answer fails the comparison.
bool Mpx2BoardDev::reconnectAndProbe()
{
    logFunction("Recover device");
    if (!ftdi || !cmdMgr)
        return false;
    if (!ftdi->isConnected()) {
        // Up to five attempts to open. If none succeeds the code still goes on, and the probe at
        // the end decides the result.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int rc = ftdi->openDevice(true, 0);
            if (rc == 0)
                break;
            if (log)
                log->log(LL_ERR, "Cannot reconnect device %s (%d, %s)", name.c_str(), rc, ftdi->lastError().c_str());
        }
        ftdi->clearBuffers();
    }
    resetDevice();
    unsigned char reply[30] = {};
    {
        SyncHold hold(boardLock());
        cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
    }
    return std::memcmp(reply, "Firmware", 8) == 0;
}

// Asks up to boardKind.firmwareAttempts times and stops at the first reply that is not empty. The
// function returns 0 in either case; a failure shows only as an empty text.
int Mpx2BoardDev::getFirmwareVersion(std::string* text, int* code)
{
    logFunction("Read Firmware");
    std::string found;
    for (int attempt = 0; attempt < boardKind.firmwareAttempts && found.empty() && cmdMgr; ++attempt) {
        // One byte more than is requested, zero-filled, so the text ends with a zero even when the
        // reply fills all 29 bytes.
        unsigned char reply[30] = {};
        cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
        found.assign(reinterpret_cast<const char*>(reply), strnlen(reinterpret_cast<const char*>(reply), 29));
    }
    if (text)
        *text = found;
    if (code)
        *code = 0;
    return 0;
}

bool Mpx2BoardDev::checkFirmwareVersion()
{
    // Only the first 16 characters are compared, so texts that differ later still match. A shorter
    // text cannot match and is reported as incompatible.
    for (const char* accepted : boardKind.firmware)
        if (firmwareText.size() >= 16 && firmwareText.compare(0, 16, accepted) == 0)
            return true;
    if (log)
        log->log(LL_ERR, "Incompatible firmware (%s). Correct firmware is: %s", firmwareText.c_str(),
                 boardKind.compatibleFirmware);
    if (core && core->gui()) {
        const std::string text = str::format("The Brennor device has incompatible firmware: %s.\nPlease use %s.",
                                             firmwareText.c_str(), boardKind.compatibleFirmware);
        core->gui()->showMessageBox("Brennor Firmware", text.c_str(), 3);
    }
    return false;
}

void Mpx2BoardDev::initParameters()
{
    // The parameters are created once. A second bring-up finds them in place and leaves them,
    // along with the values a user has set.
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    // The object's address travels as the user value of the callbacks, and paramReadSetFunc turns
    // it back into the object.
    const long self = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Firmware", firmwareText.c_str(), nullptr, 0, ro);
    if (boardKind.temperatureParam)
        params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx2BoardDev::paramReadSetFunc, self, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx2BoardDev::paramReadSetFunc, self, sv);
    // The upper limits belong to the widths that setAcqClocks sends: the count is cut to 24 bits
    // and the delay to 16.
    createFieldParam("PreShutterClockCount", "Preshutter Clock Count", 100, kPreShutterCount24);
    createFieldParam("PreShutterClockDivider", "Preshutter Clock Divier", 1, INT32_MAX);
    createFieldParam("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, kPreShutterField16);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    // The trigger parameters have no callback. Changing one sends nothing to the board;
    // setTriggerSettings picks up the wait, master and level values when it next runs.
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, sv);
    initOwnParameters();
}

void Mpx2BoardDev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    flash = std::make_unique<IBFlashTmt<CmdMgr>>(cmdMgr);
    // On these boards single commands are not logged during this traffic, while received data is.
    // Logging is switched fully on again at the end.
    if (boardKind.quietCpuTraffic) {
        cmdMgr->logCommands = false;
        cmdMgr->logReceivedData = true;
    }
    if (inDeviceParams)
        flash->loadParameters(inDeviceParams, false);
    reportFlashParameters(inDeviceParams, &biasParams, log);
    if (boardKind.quietCpuTraffic)
        allLogging(true);
}

void Mpx2BoardDev::initCpu()
{
    logFunction("Initialize CPU");
    cpu = createCpu();
    if (boardKind.quietCpuTraffic) {
        cmdMgr->logCommands = false;
        cmdMgr->logSentData = true;
        cmdMgr->logReceivedData = true;
    }
    // An empty version is the sign that no usable CPU answered. cpu is then null, and the status
    // and CPU parameter methods test for that and do nothing.
    if (cpu->getVersion().empty()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        delete cpu;
        cpu = nullptr;
    } else {
        logDbg("CPU is present on IB and supported.");
        logDbg("CPU Firmware version: %s", cpu->getVersion().c_str());
        cpu->dumpValuesAndCreateParams(params, &Mpx2BoardDev::paramReadSetFuncCpu, reinterpret_cast<long>(this));
        logDbg("CPU Values:\n %s", cpu->dumpValuesToString().c_str());
        onCpuFound();
    }
    if (boardKind.quietCpuTraffic)
        allLogging(true);
}

// ---------------------------------------------------------------------------------------------
// Settings, parameters and status

int Mpx2BoardDev::loadSettings(const char* path)
{
    // A missing file is logged but is not a failure: the settings keep their present values and
    // the result is still 0.
    const std::string file = path ? path : "";
    if (!fileExists(file)) {
        logError(0, "The settings file %s does not exists !", file.c_str());
        return 0;
    }
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    ini.LoadFile(file.c_str());
    const std::string section = settingsSection();
    // The current value is passed as the fallback, so a key that is absent from the file changes
    // nothing.
    debugLog = ini.GetBoolValue(section.c_str(), "DebugLog", debugLog);
    logRotate = ini.GetBoolValue(section.c_str(), "LogRotate", logRotate);
    SettingsSection own;
    // Both functions refer to the local ini and section, so they may be used only while
    // readOwnSettings runs and must not be kept.
    own.getBool = [&](const char* key, bool fallback) { return ini.GetBoolValue(section.c_str(), key, fallback); };
    own.getLong = [&](const char* key, long fallback) { return ini.GetLongValue(section.c_str(), key, fallback); };
    readOwnSettings(own);
    return 0;
}

// Shared callback of the board's own parameters, which tells them apart by name. Reading
// "Temperature" and writing "DebugLog" do something; other combinations are accepted and ignored.
int Mpx2BoardDev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2BoardDev*>(user);
    if (!self || !param)
        return 0;
    if (read && std::strcmp(param->name(), "Temperature") == 0)
        self->onReadTemperature(param);
    else if (!read && std::strcmp(param->name(), "DebugLog") == 0)
        self->onWriteDebugLog(param);
    return 0;
}

void Mpx2BoardDev::onReadTemperature(zv::IParam* param)
{
    // A series that streams without pause: an exchange now would mix its reply with the data.
    if (streaming())
        return;
    uint16_t raw = 0;
    getADC(1, &raw, true);
    // Ten millivolts per degree with an offset of 50 on a 5 V, 12-bit scale: a reading of 614
    // gives about 74.95 - 50, or 24.95 degrees.
    const double celsius = raw * 500.0 / 4096 - 50;
    param->enableChangeFunction(false);
    param->setDouble(celsius);
    param->enableChangeFunction(true);
}

void Mpx2BoardDev::onWriteDebugLog(zv::IParam* param)
{
    // DebugLog from the settings file wins: when it is set there, the parameter cannot lower the
    // log level.
    const bool on = param->getBOOL() || debugLog;
    SyncHold hold(logLock);
    if (!log)
        return;
    log->logLevel = on ? LL_DBG : LL_MSG;
    log->log(LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
}

// Reading any CPU parameter refreshes the whole set, while a write concerns just the one parameter
// and needs a board kind that allows it.
int Mpx2BoardDev::paramReadSetFuncCpu(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2BoardDev*>(user);
    if (!self || !param)
        return 0;
    if (read)
        self->onReadParamCpu();
    else if (self->boardKind.cpuValuesWritable)
        self->onWriteParamCpu(param);
    return 0;
}

void Mpx2BoardDev::onReadParamCpu()
{
    // One refresh fills the whole set of CPU parameters, so further reads within half a second use
    // those values instead of querying the board for each parameter. During streaming the old
    // values stay.
    if (!cpu || nowSeconds() - lastCpuRead <= 0.5 || streaming())
        return;
    BothLocks hold(*this);
    // Tested again because the device may have been closed while this thread waited for the locks.
    if (!cpu)
        return;
    // Storing the values can call back into onWriteParamCpu. The flag makes that call return, as
    // otherwise each value just read would be written back to the CPU.
    cpuReadInProgress = true;
    cpu->dumpValuesToParams(params);
    lastCpuRead = nowSeconds();
    cpuReadInProgress = false;
}

void Mpx2BoardDev::onWriteParamCpu(zv::IParam* param)
{
    if (cpuReadInProgress)
        return;
    BothLocks hold(*this);
    if (!cpu)
        return;
    const int index = cpu->valueIndex(param->name());
    param->enableChangeFunction(false);
    int error = 0;
    const double value = str::toNum<double>(param->getString(), &error, false);
    // Text that is not a number is dropped without sending anything.
    if (error == 0) {
        logFunction("Set Cpu Parameter");
        cpu->setValue(uint8_t(index & 0xFF), float(value));
    }
    param->enableChangeFunction(true);
}

// Takes the series lock before the board lock, the order in which runFrames reaches them; the
// reverse order could deadlock. The waits are limited, so a status query does not hang for a whole
// exposure. After true the caller must release both locks; after false it holds neither.
bool Mpx2BoardDev::tryStatusLocks()
{
    if (!seriesLock().lock(100))
        return false;
    if (boardLock().lock(100))
        return true;
    seriesLock().unlock();
    return false;
}

int Mpx2BoardDev::deviceStatus()
{
    // While a series has the board, the answer is the status found last time.
    if (streaming() || !tryStatusLocks())
        return status;
    if (cmdMgr && cpu) {
        if (boardKind.quietCpuTraffic) {
            cmdMgr->logCommands = false;
            cmdMgr->logReceivedData = true;
        }
        logFunction("Get Device Status");
        // Code 1 becomes a warning, 2 and 4 an error, and a negative code means that no reply
        // came. Other codes leave the status at OK.
        const int code = cpu->getStatus();
        int result = ZV_DEVSTATUS_OK;
        if (code < 0) {
            // No whole reply: a board that no longer answers is no board that is fine.
            logError(-1, "Cannot read the device status (%s)", cmdMgr->lastError().c_str());
            result = ZV_DEVSTATUS_ERROR;
        } else if (code == 1) {
            result = ZV_DEVSTATUS_WARNING;
        } else if (code == 2 || code == 4) {
            result = ZV_DEVSTATUS_ERROR;
        }
        // Details are fetched only when the CPU did answer with an error; after a failed exchange
        // there is nothing to explain.
        if (result == ZV_DEVSTATUS_ERROR && code >= 0) {
            if (cpu->overTemperature) {
                // The over-temperature message is logged on the first sighting only, since status
                // is polled repeatedly. The flag then makes overTempRefusal reject chip operations
                // on the boards that block on it.
                if (!overTemp)
                    logError(-1037,
                             "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it "
                             "in SW or restart SW.\nDevice error: %s\n",
                             cpu->getStatusText().c_str());
                overTemp = true;
            } else {
                logError(0, "Device error: %s\n", cpu->getStatusText().c_str());
            }
            if (log)
                log->log(LL_ERR, "Device error. Dumping values:\n%s\n", cpu->dumpValuesToString().c_str());
        }
        status = result;
        if (boardKind.quietCpuTraffic)
            allLogging(true);
    }
    boardLock().unlock();
    seriesLock().unlock();
    return status;
}

// The returned pointer refers to statusText and holds only until that string is changed by a later
// call.
const char* Mpx2BoardDev::deviceStatusText()
{
    if (streaming() || !tryStatusLocks())
        return statusText.c_str();
    if (cmdMgr && cpu) {
        if (boardKind.quietCpuTraffic) {
            cmdMgr->logCommands = false;
            cmdMgr->logReceivedData = true;
        }
        statusText = cpu->getStatusText();
        if (boardKind.quietCpuTraffic)
            allLogging(true);
    }
    boardLock().unlock();
    seriesLock().unlock();
    return statusText.c_str();
}

int Mpx2BoardDev::sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t)
{
    // Kind 0 is one command with four data bytes, six in total. Kind 1 is peripheral and command
    // followed by a payload of any length, and kind 2 passes the bytes on without adding a
    // command.
    const size_t needed = kind == 0 ? 6 : kind == 1 ? 2 : 0;
    if (kind <= 2 && (!data || size < needed))
        return logError(ZV_ERR_INVALID_ARG, "Invalid raw data (%u bytes, kind %d needs at least %zu)", size,
                        int(kind), std::max<size_t>(needed, 1));
    if (kind > 2)
        return -1;
    SyncHold hold(boardLock());
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint8_t f = uint8_t(flags & 0xFF);
    if (kind == 0)
        return cmdMgr->send(data[0], data[1], data[2], data[3], data[4], data[5], f);
    if (kind == 1)
        return cmdMgr->send(data[0], data[1], data + 2, size - 2, f);
    return cmdMgr->sendRaw(data, size);
}

int Mpx2BoardDev::receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t)
{
    if (kind != 0)
        return -1;
    if (!data || size == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid receive buffer (%u bytes)", size);
    SyncHold hold(boardLock());
    if (!cmdMgr)
        return logError(1, "Device not connected");
    size_t got = size;
    const int rc = cmdMgr->receiveRaw(data, &got, 1.0, false);
    // A result of 0 or more is the number of bytes received, which may be below the requested
    // size; a negative one is an error.
    return rc < 0 ? rc : int(got);
}

// ---------------------------------------------------------------------------------------------
// Pins, power, DACs and analog control

int Mpx2BoardDev::setPins(const TpxPins& pins)
{
    // Recorded even without a connection, so that later pin changes build on the requested state.
    pinState = pins;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t w = pins.word();
    // The 13 pins take two bytes: bits 8 to 12 go into the third data byte and bits 0 to 7 into
    // the last.
    return cmdMgr->send(P::PERF_TPX, CMD_TPX_PINS, 0, 0, uint8_t((w >> 8) & 0x1F), uint8_t(w & 0xFF), 0);
}

int Mpx2BoardDev::sendMux(const char* what, int index, uint8_t mask)
{
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, str::format("Switch %s (%d)\n", what, index));
    }
    const int rc = cmdMgr ? cmdMgr->send(P::PERF_TPX, CMD_TPX_MUX, 0, 0, 0, mask, 0) : -1;
    if (rc != 0)
        return logError(rc, "Cannot switch to %s #%d (%s)", what, index,
                        cmdMgr ? cmdMgr->lastError().c_str() : "not connected");
    return 0;
}

// Index 2 gives mask 4. Index -1 selects the entries with a positive state, so states {1, 0, 1}
// give mask 5. Another index outside the range gives mask 0. The mask has eight bits, so count
// must not exceed 8.
int Mpx2BoardDev::switchGroup(const char* what, int index, int count, const int* states)
{
    uint8_t mask = 0;
    if (index >= 0 && index < count)
        mask = uint8_t(1u << index);
    else if (index == -1)
        for (int i = 0; i < count; ++i)
            if (states[i] > 0)
                mask |= uint8_t(1u << i);
    return sendMux(what, index, mask);
}

// Pulses RST low and then high. The second send happens even if the first failed, so that the
// chips are not left in reset on purpose; the first error is the one returned.
int Mpx2BoardDev::resetMedipix()
{
    SyncHold hold(boardLock());
    logFunction("Reset Medipix");
    pinState.RST = false;
    const int rc = sendPins();
    pinState.RST = true;
    const int second = sendPins();
    return rc != 0 ? rc : second;
}

int Mpx2BoardDev::setPower(bool on)
{
    SyncHold hold(boardLock());
    logFunction("Set Medipix Power");
    pinState.PWR = on;
    // RST goes low for both directions, so chips that have just been powered stay in reset until
    // resetMedipix raises the pin.
    pinState.RST = false;
    const int rc = sendPins();
    if (cpu)
        cpu->setPower(on);
    return rc;
}

// Works through the chip groups: select, flush if wanted, send the DAC stream, then receive the
// answer. values holds the chips one after another, 14 entries each for timepix and 15 otherwise.
// readBack must have room for kDacBytesPerChip bytes per chip. An error ends the loop, and groups
// already done keep their new values.
int Mpx2BoardDev::setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int, int senseChip,
                          int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush)
{
    BothLocks hold(*this);
    logFunction("Set DACs");
    const size_t perChip = timepix ? 14 : 15;
    // Four timepix chips, for example, need at least 56 values.
    if (!values || size_t(chips) * perChip > count)
        return -1;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    pinState.M0 = true;
    pinState.M1 = false;
    // Keeps the values for restoreDacs, before sending, so they are remembered even if the
    // transfer fails. The test avoids copying the buffer onto itself.
    if (values != dacBackupBuf.data) {
        dacBackupBuf.resize(count);
        std::copy(values, values + count, dacBackupBuf.data);
    }
    const uint8_t dataFlags = P::FLAG_D | P::FLAG_O | P::FLAG_A;
    int c = 0;
    for (const ChipGroup& group : chipGroups()) {
        // Some board kinds report a fixed code for a failed selection instead of the selection's
        // own.
        if (const int rc = selectGroup(group.select))
            return boardKind.dacSelectFailure != 0 ? boardKind.dacSelectFailure : rc;
        const int n = group.chips;
        if (n <= 0)
            continue;
        std::string line = "DACs: ";
        for (size_t i = 0; i < perChip; ++i)
            line += std::to_string(values[size_t(c) * perChip + i]) + " ";
        logDbg("%s", line.c_str());
        const size_t bytes = size_t(n) * kDacBytesPerChip;
        std::vector<unsigned char> s(bytes, 0xFF);
        // Receives the group's answer; a short answer is a failure.
        const auto receiveGroup = [&](unsigned char* into) {
            size_t got = bytes;
            const int rc = cmdMgr->receiveRaw(into, &got, timeoutSeconds, false);
            if (rc < 0)
                return logError(rc, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
            if (got < bytes)
                return logError(-1, "Cannot not set DACs (received %zu of %zu bytes)", got, bytes);
            return 0;
        };
        // The flush sends a stream of ones and takes in the answer, so that what comes back for
        // the real stream is not mixed with it.
        if (timepix && !noFlush) {
            // ENIN is low and OUTEN high while data is sent, and both are reversed before the
            // answer is received. The real stream below follows the same pattern.
            pinState.ENIN = false;
            pinState.OUTEN = true;
            sendPins();
            cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), bytes, dataFlags);
            pinState.ENIN = true;
            pinState.OUTEN = false;
            sendPins();
            if (const int rc = receiveGroup(s.data()))
                return rc;
            // The answer to the flush was written into s, so the fill has to be restored before
            // the DAC bits are put in.
            std::fill(s.begin(), s.end(), 0xFF);
        }
        // senseChip counts over the whole device, the stream over its group. With groups of two
        // chips, chip 3 falls into the group starting at 2 and is passed as 1; other groups get
        // -1.
        const bool selected = senseChip >= c && senseChip < c + n;
        dacsToStreamMPX2(values + size_t(c) * perChip, s.data(), n, timepix, selected ? senseChip - c : -1,
                         selected ? dacCode : 0, selected ? mode : 0, value);
        pinState.ENIN = false;
        pinState.OUTEN = true;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), bytes, dataFlags);
        // Put back before the send result is checked, so that a failed transfer does not leave the
        // pins in the sending state.
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        if (sent != 0)
            return logError(sent, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
        if (const int rc = receiveGroup(readBack + size_t(c) * kDacBytesPerChip))
            return rc;
        c += n;
    }
    return 0;
}

// Checked entry to setDACs: it refuses hot or absent chips and short input, and supplies a
// read-back buffer whose content is dropped.
int Mpx2BoardDev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode,
                              int mode, uint32_t value)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    const size_t needed = size_t(chips) * (timepix ? 14 : 15);
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values for %zu needed)", count, needed);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip + 1, 0);
    return setDACs(values, count, readBack.data(), chip, senseChip, dacCode, mode, value, 1.5, false);
}

int Mpx2BoardDev::restoreDacs()
{
    // A copy: setDACs keeps what it is given in the very buffer.
    const std::vector<uint16_t> dacs(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size);
    // If no DACs have been set yet the count is 0, and setMpx2Dacs refuses it as too short.
    return setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), 0, 0, 0, 0, 0);
}

// Turns a bias voltage into the DAC byte, after limiting it to the range in b. The linear
// calibration has precedence: with setCoeffA 2, setCoeffB 10 and 50 V the code is 110.5 and the
// byte 110. Without any coefficients it returns false and leaves the byte alone.
bool Mpx2BoardDev::biasDacByte(const IBBiasParams& b, double volts, uint8_t* byte)
{
    const double v = std::min(std::max(volts, b.minBias), b.maxBias);
    double code;
    if (b.setCoeffA != 0 || b.setCoeffB != 0)
        code = b.setCoeffB + b.setCoeffA * v + 0.5;
    else if (b.biasCoeff != 0)
        code = v * (-2.276785714285714) / b.biasCoeff + 255;
    else
        return false;
    // Converting a double beyond the range of long is undefined, so the code is limited first; a
    // value that is not finite counts as 0.
    long truncated = std::isfinite(code) ? long(std::trunc(std::max(std::min(code, 1e6), -1e6))) : 0;
    // The result stays within 1 to 255, so 300 becomes 255 and a negative code becomes 1. Zero is
    // not produced.
    truncated = std::min(std::max(truncated, 1L), 255L);
    *byte = uint8_t(truncated);
    return true;
}

// Loads one byte into the bias DAC over SPI: configure, fill the data, select, send, release.
// Board variants differ in whether the empty data command with FLAG_O goes before or after the
// transfer. After a failure the remaining transfer steps are skipped and the first error is kept.
int Mpx2BoardDev::writeBiasDac(uint8_t byte, bool flushFirst)
{
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x10, 0x00, 0x00, 0x05, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    if (flushFirst)
        rc = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_DATA, &byte, 1, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 4, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SEND, 0, 0, 0, 0, 0);
    // Sent even after a failure, so that the DAC does not stay selected and take part in the next
    // SPI transfer.
    const int released = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    if (!flushFirst) {
        const int last = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
        if (rc == 0)
            rc = last;
    }
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    return 0;
}

// Runs three two-byte transfers, which bring six reply bytes for getADC to collect. The first
// stops the loop if it fails, but its chip select is still released.
int Mpx2BoardDev::requestAdc(uint8_t channel, bool flag)
{
    const uint8_t second = uint8_t(((channel & 1) << 7) | (flag ? 0x40 : 0));
    int rc = 0;
    for (int t = 0; t < 3 && rc == 0; ++t) {
        // The channel is split over the two bytes: bits 1 to 3 go into the first and bit 0 into
        // the top of the second. Channel 5 with the flag set gives 1A C0 in the first transfer and
        // 12 C0 in the next two.
        const unsigned char out[2] = {uint8_t((t == 0 ? 0x18 : 0x10) | ((channel >> 1) & 7)), second};
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 1, P::FLAG_O);
        if (rc == 0)
            rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_DATA, out, 2, 0);
        if (rc == 0)
            rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SEND, 0, 0, 0, 0, 0);
        const int released = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
        if (rc == 0)
            rc = released;
    }
    return rc;
}

// Queues the three transfers with requestAdc and then reads their six bytes in one go. Log
// switches changed for quiet boards are restored on each path that leaves after the change. On
// failure value is not written.
int Mpx2BoardDev::getADC(uint8_t channel, uint16_t* value, bool flag)
{
    BothLocks hold(*this);
    logFunction("Read ADC");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    if (boardKind.quietCpuTraffic)
        cmdMgr->logCommands = false;
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x20, 0x00, 0x00, 0x05, 0);
    if (rc != 0) {
        if (boardKind.quietCpuTraffic)
            allLogging(true);
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    }
    rc = requestAdc(channel, flag);
    // Boards differ here: some need an empty data command before the reply can be read, the others
    // get an extra release of the chip select afterwards.
    if (rc == 0 && boardKind.adcFlushBeforeReply)
        rc = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
    unsigned char reply[6] = {};
    size_t got = sizeof reply;
    if (rc == 0)
        rc = cmdMgr->receiveRaw(reply, &got, 1.0, false);
    if (!boardKind.adcFlushBeforeReply)
        cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
    if (boardKind.quietCpuTraffic)
        allLogging(true);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    if (got < sizeof reply)
        return logError(-1, "Reading ADC failed - not enough data received (%zu < %zu)", got, sizeof reply);
    // The 12-bit reading comes from the last transfer, four bits in byte 4 and eight in byte 5.
    // Bytes 1A 3C give 0xA3C, or 2620.
    if (value)
        *value = uint16_t(((reply[4] & 0x0F) << 8) | reply[5]);
    return 0;
}

// Scales the 12-bit reading to 5 V, so 2048 gives 2.5. An invalid channel or a failed reading is
// logged and gives 0.0, which a caller cannot tell from a true zero.
double Mpx2BoardDev::adcValue(uint32_t channel)
{
    if (channel > 15) {
        logError(ZV_ERR_INVALID_ARG, "Invalid ADC channel (%u). Range is only 0-15.", channel);
        return 0.0;
    }
    uint16_t reading = 0;
    if (getADC(uint8_t(channel), &reading, true) != 0)
        return 0.0;
    return reading * 5.0 / 4096;
}

int Mpx2BoardDev::analogValue(uint32_t, double* value)
{
    if (!value)
        return logError(ZV_ERR_INVALID_ARG, "Invalid analog value (no place for the value)");
    // Channel 0 is read whatever channel is asked for; the argument is unnamed and unused.
    uint16_t reading = 0;
    if (const int rc = getADC(0, &reading, true))
        return rc;
    *value = reading * 5.0 / 4096;
    return 0;
}

// The sensed values are cached in the object. A failed reading leaves the previous value in place.
void Mpx2BoardDev::senseBiasFromAdc(bool wantVolts, bool wantCurrent)
{
    uint16_t reading = 0;
    if (wantVolts && getADC(biasParams.voltSenseChannel, &reading, true) == 0)
        senseVoltage = biasParams.sensedVoltage(reading * 5.0 / 4096);
    if (wantCurrent && getADC(biasParams.currSenseChannel, &reading, true) == 0)
        senseCurrent = biasParams.sensedCurrent(reading * 5.0 / 4096);
}

// Hands out the cached values without any traffic. When both are exactly 0 it returns -1, though
// the outputs are filled all the same.
int Mpx2BoardDev::reportSense(double* volts, double* current)
{
    if (volts)
        *volts = senseVoltage;
    if (current)
        *current = senseCurrent;
    return senseVoltage == 0 && senseCurrent == 0 ? -1 : 0;
}

int Mpx2BoardDev::setTimer(double seconds)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    // The shutter counter has 48 bits of the board's shutter clock.
    const double maxSeconds = double((uint64_t(1) << 48) - 1) / boardKind.shutterTicksPerSecond;
    // Written as a negation so that NaN is refused too.
    if (!(seconds >= 0) || seconds > maxSeconds)
        return logError(ZV_ERR_INVALID_ARG, "Invalid exposure time (%g s). Range is 0-%g s.", seconds, maxSeconds);
    SyncHold hold(boardLock());
    logFunction("Set Timer");
    // Fractions of a tick are dropped. The count is sent as its low 32 bits and then the upper 16:
    // 2^32 + 5 ticks go out as 5 and 1.
    const uint64_t ticks = uint64_t(std::floor(seconds * boardKind.shutterTicksPerSecond));
    const int rc = sendValue(P::PERF_ACQ, CMD_ACQ_CNTLOW, uint32_t(ticks), 0);
    const int second = sendValue(P::PERF_ACQ, CMD_ACQ_CNTHIGH, uint32_t((ticks >> 32) & 0xFFFF), 0);
    return rc != 0 ? rc : second;
}

// The clock is 50 MHz over a whole divider, so the request is rounded and the real value is
// written back. Asking for 30 MHz gives 50 / 30 + 0.5, truncated to 2, and the caller finds 25.
int Mpx2BoardDev::setTimepixClock(double* clock)
{
    if (!clock || !(*clock > 0) || *clock > kMaxTimepixClockMHz)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (%g MHz). Range is above 0 up to %g MHz.",
                        clock ? *clock : 0.0, kMaxTimepixClockMHz);
    BothLocks hold(*this);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t divider = uint32_t(50.0 / *clock + 0.5);
    const double actual = 50.0 / divider;
    const int rc = sendValue(P::PERF_ACQ, CMD_ACQ_DIV2, divider, 0);
    *clock = actual;
    timepixClock = actual;
    return rc;
}

// Sends the pre-shutter settings and two fixed counter values. The result is the sum of the send
// codes, 0 when all of them succeed. Fallbacks for missing parameters equal the defaults in
// initParameters.
int Mpx2BoardDev::setAcqClocks()
{
    logFunction("Set Acq Clocks");
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const auto paramI32 = [&](const char* n, int32_t fallback) {
        zv::IParam* p = params ? params->get(n) : nullptr;
        return p ? p->getI32() : fallback;
    };
    const int32_t count = paramI32("PreShutterClockCount", 100);
    const int32_t divider = paramI32("PreShutterClockDivider", 1);
    const int32_t delay = paramI32("PreShutterDelayClockCount", 100);
    int sum = sendValue(P::PERF_ACQ, CMD_ACQ_CNT1, uint32_t(count) & 0xFFFFFF, 0);
    sum += sendValue(P::PERF_ACQ, CMD_ACQ_DIV1, uint32_t(divider), 0);
    sum += sendValue(P::PERF_ACQ, CMD_ACQ_PSWAIT, uint32_t(delay) & 0xFFFF, 0);
    sum += sendValue(P::PERF_ACQ, CMD_ACQ_CNT3, 10, 0);
    sum += sendValue(P::PERF_ACQ, CMD_ACQ_DIV3, 100, 0);
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Pixel matrix

int Mpx2BoardDev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    const size_t needed = size_t(chips) * kChipPixels;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size (%zu values, the chips need %zu)", values ? count : 0,
                        needed);
    BothLocks hold(*this);
    logFunction("Write Matrix");
    // Kept as the caller gave it, before any conversion.
    keepMatrix(values, count);
    size_t offset = 0;
    std::vector<uint16_t> converted;
    std::vector<unsigned char> s;
    for (const ChipGroup& group : chipGroups()) {
        if (const int rc = selectGroup(group.select))
            return rc;
        const size_t n = size_t(group.chips);
        if (n == 0)
            continue;
        const uint16_t* source = values + offset;
        // Conversion works in place, so it is done on a copy of this group's pixels; the caller's
        // array stays unchanged.
        if (convert) {
            converted.assign(source, source + n * kChipPixels);
            convertCountsMpx2(converted.data(), converted.size(), false);
            source = converted.data();
        }
        s.assign(n * kChipStream, 0);
        serializeMpx2(source, n * kChipPixels, s.data(), s.size(), true);
        // M1 high with M0 low selects the matrix, the opposite of the setting for DACs. ENIN is
        // low while the stream goes out.
        pinState.M1 = true;
        pinState.OUTEN = false;
        pinState.ENIN = false;
        pinState.M0 = false;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), s.size(),
                                      P::FLAG_D | P::FLAG_O | P::FLAG_A);
        // The pins are put back before the send result is looked at, so a failed write does not
        // leave the chips in matrix mode.
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        pinState.M0 = false;
        pinState.M1 = false;
        sendPins();
        if (sent != 0)
            return logError(1, "Cannot write matrix (%s)", cmdMgr->lastError().c_str());
        // Counted in pixels, not stream bytes, since it indexes the caller's values.
        offset += n * kChipPixels;
    }
    return 0;
}

// Common end of a matrix readout. The pins are put back first, whatever happened. A failed receive
// then gives 1, and too few bytes give the caller's shortCode.
int Mpx2BoardDev::endReadout(int rc, size_t got, size_t expected, int shortCode)
{
    pinState.ENIN = true;
    pinState.OUTEN = false;
    sendPins();
    if (rc < 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
    if (got < expected)
        return logError(shortCode, "Reading matrix failed - not enough data received (%u < %u)", unsigned(got),
                        unsigned(expected));
    return 0;
}

int Mpx2BoardDev::checkMatrixArgs(const uint16_t* values, size_t count)
{
    const size_t needed = size_t(chips) * kChipPixels;
    if (count < needed) {
        // A refused read still counts as taking the frame. Without the mark runFrames would wait
        // here before its next readout until somebody stopped the series.
        frameTaken.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)count, (unsigned long)needed);
    }
    if (!values) {
        frameTaken.set();
        return logError(1, "Read matrix: matrix cannot be NULL.");
    }
    return 0;
}

int Mpx2BoardDev::copyMatrixStreamToSecondBuffer()
{
    // The second buffer only grows, so it may be larger than the stream copied into it.
    if (secondStream.size < stream.size)
        secondStream.resize(stream.size);
    if (stream.size)
        std::memcpy(secondStream.data, stream.data, stream.size);
    return 0;
}

int Mpx2BoardDev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    // The size is given in bytes and halved to pixel values; an odd last byte is ignored.
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), byteCount / sizeof(uint16_t), true);
}

zv::IData* Mpx2BoardDev::lastData()
{
    if (chips <= 0)
        return nullptr;
    zv::IData* frame = AMpx2Dev::lastData();
    if (frame)
        addFrameMetaData(static_cast<zv::IMpxFrame*>(frame));
    return frame;
}

// Discards waiting input until a read fails or brings nothing, at most reads times. cmdMgr must
// exist, and the caller should hold the board lock so that no reply to someone else is thrown
// away.
void Mpx2BoardDev::drain(double timeoutSeconds, int reads)
{
    std::vector<unsigned char> scratch(kScratch);
    const bool logged = cmdMgr->logReceivedData;
    cmdMgr->logReceivedData = false;
    for (int i = 0; i < reads; ++i) {
        size_t got = scratch.size();
        if (cmdMgr->receiveRaw(scratch.data(), &got, timeoutSeconds, false) != 0 || got == 0)
            break;
    }
    cmdMgr->logReceivedData = logged;
}

int Mpx2BoardDev::resyncLink()
{
    if (!cmdMgr)
        return 0;
    if (const int rc = cmdMgr->resyncIfOutOfStep())
        return logError(rc, "The board is out of step (%s)", cmdMgr->lastError().c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Acquisition

int Mpx2BoardDev::setAcqMode(uint32_t mode)
{
    // The thread of a series that has ended reads the mode until it has returned.
    if (!(acqThread.isOpen() && !abortFlag))
        if (const int rc = awaitEndedSeries())
            return rc;
    AMpx2Dev::setAcqMode(mode);
    // Only the two lowest bits choose the hardware trigger, so mode 6 gives 2. Zero means that an
    // exposure starts without one.
    hwTrigMode = mode & 3;
    return 0;
}

void Mpx2BoardDev::setTriggerSettings(uint8_t settings)
{
    SyncHold hold(boardLock());
    logFunction("Set Trigger");
    if (!cmdMgr)
        return;
    // The parameters add bits 2, 3 and 4 to the given settings. Settings of 2 with waiting and a
    // high output level make 2 + 4 + 16 = 22.
    uint32_t value = settings;
    if (params && params->count() > 0) {
        zv::IParam* wait = params->get("TriggerWaitForReady");
        zv::IParam* master = params->get("TriggerMaster");
        zv::IParam* level = params->get("TriggerOutLevel");
        value |= uint32_t(wait && wait->getI32() != 0) << 2;
        value |= uint32_t(master && master->getI32() != 0) << 3;
        value |= uint32_t(level && uint8_t(level->getI32()) != 0) << 4;
    }
    sendValue(P::PERF_ACQ, CMD_ACQ_TRGSTG, value, 0);
}

// Raises ACQOVER and starts the shutter; endExposure is the counterpart. The caller holds the
// board lock.
int Mpx2BoardDev::beginExposure(uint32_t value)
{
    logFunction("Start Acquisition");
    if (!cmdMgr)
        return logError(1, "%s", kNoChip);
    pinState.ACQOVER = true;
    pinState.OUTEN = false;
    sendPins();
    return sendValue(P::PERF_ACQ, CMD_ACQ_START, value, P::FLAG_O);
}

int Mpx2BoardDev::awaitEndPacket(double timeoutSeconds, bool pause)
{
    unsigned char endPacket[9] = {0};
    // An end packet is framed 55 .. 05 .. AA: anything else is another reply's bytes (or
    // noise), and the readout that follows would not be this exposure's.
    const auto notItsOwn = [&] {
        if (endPacket[0] == 0x55 && endPacket[2] == P::PERF_ACQ && endPacket[8] == 0xAA)
            return false;
        cmdMgr->markOutOfStep();
        cmdMgr->logError(kEndNotItsOwn, LL_ERR, "The exposure's end packet does not match its command (%02X %02X .. %02X)",
                         endPacket[0], endPacket[2], endPacket[8]);
        return true;
    };
    // The board lock is not held during this wait, so stopAcquisition can send its command
    // meanwhile. Setting abortFlag ends the wait early.
    const int rc = cmdMgr->waitForPacket(timeoutSeconds, &abortFlag, endPacket, sizeof endPacket, false, pause);
    if (rc == 0 && notItsOwn())
        return kEndNotItsOwn;
    // A stopped exposure can still send its end packet on these boards. It is collected here so
    // that it does not turn up in the next exchange; if none comes, the result stays -2.
    if (rc == -2 && boardKind.collectsEndAfterAbort &&
        cmdMgr->waitForPacket(0.4, nullptr, endPacket, sizeof endPacket, true, false) == 0 && notItsOwn())
        return kEndNotItsOwn;
    return rc;
}

void Mpx2BoardDev::endExposure()
{
    pinState.ACQOVER = false;
    pinState.OUTEN = false;
    sendPins();
    cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
}

int Mpx2BoardDev::doSingleAcquisition()
{
    int rc = 0;
    {
        SyncHold hold(boardLock());
        // What the board still sends of a stopped or failed frame (or sends unasked) would be
        // read as this frame's end packet and matrix.
        if (!cmdMgr)
            return logError(1, "%s", kNoChip);
        if (const int inStep = cmdMgr->bringInStep(); inStep < 0)
            return logError(-4, "The link to the board is out of step (%s)", cmdMgr->lastError().c_str());
        // The trigger mode, doubled, fills the top byte and the low bits hold 1: mode 2 gives
        // 0x04000001 and no trigger gives 1.
        rc = beginExposure((uint32_t(uint8_t(hwTrigMode * 2)) << 24) | 1);
    }
    if (rc != 0)
        return rc;
    const bool triggered = hwTrigMode != 0;
    // A trigger may come at any time, so that wait has practically no limit. Otherwise the limit
    // is the exposure plus 2 s, for example 2.1 s for an exposure of 0.1 s.
    rc = awaitEndPacket(triggered ? 1e100 : exposureTime + 2.0, triggered || exposureTime > 1.0);
    // Copied now because endExposure sends another command, which may replace the last error.
    const std::string waitError = rc != 0 ? cmdMgr->lastError() : std::string();
    {
        SyncHold hold(boardLock());
        endExposure();
    }
    // A stop is not an error here. The result is 0, and runFrames finds out by looking at
    // abortFlag.
    if (rc != 0 && !abortFlag)
        return logError(-4, "Acquisition timeout (%s)", waitError.c_str());
    return 0;
}

bool Mpx2BoardDev::waitForAcqThreadEnd(double seconds) const
{
    return acqThread.waitUntilLeft(seconds);
}

int Mpx2BoardDev::awaitEndedSeries()
{
    // The thread may be in the middle of an exposure, so its length is added: with 2 s the limit
    // is 7 s.
    const double seconds = kThreadStopSeconds + exposureTime;
    if (!acqThread.waitForEndedRun(seconds, true))
        return logError(ZV_ERR_OPERATION_FAILED, "The acquisition thread of the last series did not end within %.1f s",
                        seconds);
    return 0;
}

int Mpx2BoardDev::refuseWhileAcquiring()
{
    // Only a series that has not been stopped is refused outright; one that is already ending is
    // waited for.
    if (acqThread.isOpen() && !abortFlag)
        return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
    return awaitEndedSeries();
}

int Mpx2BoardDev::launchSeries()
{
    // Marked before the thread starts, so the thread cannot reach its end before its start was
    // recorded. The mark is withdrawn if it could not be started.
    acqThread.entered();
    const int rc = startAcqThread();
    if (rc != 0)
        acqThread.cancel();
    return rc;
}

int Mpx2BoardDev::stopAcquisition()
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    // Set before waiting for the lock, so that waits in the acquisition thread end at once.
    abortFlag = true;
    SyncHold hold(boardLock());
    // A start that held the lock meanwhile cleared the flag for its series: the stop, asked
    // after that start, is for it.
    abortFlag = true;
    logFunction("Stop Acquisition");
    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
    if (boardKind.stopClearsRunning)
        running = false;
    return 0;
}

void Mpx2BoardDev::finishSeries(int closingEvent)
{
    // A run that failed or was stopped may leave the frame under way (its end packet, its
    // readout) still coming: the next series or matrix read drops it first.
    if (closingEvent != ZV_HWEVT_ACQ_FINISHED && cmdMgr)
        cmdMgr->markOutOfStep();
    // Threads and flags are settled before runEnded. After that a new series may own busy and
    // running, and changing them here would spoil its state.
    dispatcher.stopThread();
    setBusy(false);
    running = false;
    // The core may start the next series from its handler of the closing event, on this
    // thread, which has nothing left to do but return.
    acqThread.runEnded();
    // Exactly one closing event: a failed series never also reports "finished".
    dispatcher.setEvent(uint32_t(closingEvent), closingEvent == ZV_HWEVT_ACQ_FAILED ? -1 : 0, false);
}

// Body of the acquisition thread. Each pass exposes, waits until the previous frame is taken,
// reads the new one and announces it. The index moves on only after a delivered frame, so a
// repeated exposure keeps its number: with frame 1 failing once out of three, the events still
// carry 0, 1 and 2.
void Mpx2BoardDev::runFrames()
{
    setBusy(true);
    running = true;
    dispatcher.startThread();
    // No earlier frame is pending, so the first readout need not wait.
    frameTaken.set();
    bool failed = false;
    // A frame is repeated at most once after a recovery; a second failure ends the series.
    bool retried = false;
    ThreadSyncObject& frameLock = seriesLock();
    for (uint64_t i = 0; i < frameCount && !abortFlag;) {
        // The trigger is awaited before the series lock is taken: its readiness is reported
        // at once through the dispatcher, under the dispatcher's lock, while the dispatcher's
        // thread may be delivering an earlier frame whose handler reads the matrix under the
        // series lock (after a stop, from the board).
        if (swStart && !waitForSoftwareTrigger(&abortFlag))
            break;
        // Held from exposure through readout, so matrix access cannot come between them. Each way
        // out of the pass must release it.
        frameLock.lock(ZV_TIMEOUT_INFINITE);
        if (abortFlag) {
            frameLock.unlock();
            break;
        }
        if (doSingleAcquisition() != 0) {
            // The recovery reads the matrix into the buffer that the previous frame's handler
            // may still be copying: that frame is taken first, as before any readout. The wait
            // takes the mark, which stays for the readout of the repeated exposure.
            while (!frameTaken.wait(300) && !abortFlag) {
            }
            if (abortFlag) {
                frameLock.unlock();
                break;
            }
            frameTaken.set();
            // On a second failure in a row the test stops at retried, and no further recovery is
            // tried.
            if (retried || recoverDevice() != 0) {
                failed = true;
                frameLock.unlock();
                break;
            }
            // The board's exposure is ended without taking it for a user's stop, and the end
            // packet that the stop brings is not left for the repeated exposure.
            {
                SyncHold hold(boardLock());
                if (cmdMgr) {
                    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
                    drain(0.2, 10);
                }
            }
            eraseMatrix();
            running = true;
            retried = true;
            frameLock.unlock();
            continue;
        }
        if (abortFlag) {
            frameLock.unlock();
            break;
        }
        // The readout overwrites the buffer of the previous frame, so that frame has to be taken
        // first. The wait is cut into slices to notice a stop.
        while (!frameTaken.wait(300) && !abortFlag) {
        }
        if (abortFlag) {
            frameLock.unlock();
            break;
        }
        if (readFrameFromBoard() != 0) {
            if (retried) {
                logError(-1, "Reading matrix from device failed again");
                failed = true;
                frameLock.unlock();
                break;
            }
            // The result is not used: if recovery did not help, the repeated exposure fails and
            // ends the series.
            recoverDevice();
            running = true;
            logError(1, "Reading matrix from device failed, reattempting acq.");
            // The wait above used up the mark and no new frame was delivered, so without this the
            // repeat would wait for a frame that nobody can take.
            frameTaken.set();
            retried = true;
            frameLock.unlock();
            continue;
        }
        // Cleared before the event goes out. Clearing it later could wipe the mark of a handler
        // that had already taken the frame, and the next readout would be stuck.
        frameTaken.reset();
        frameLock.unlock();
        // A delivered frame restores the allowance, so each frame may be repeated once.
        retried = false;
        setBusy(false);
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), i + 1 != frameCount);
        setBusy(true);
        ++i;
    }
    // A failure takes precedence over a stop that arrived at the same time.
    finishSeries(failed ? ZV_HWEVT_ACQ_FAILED : abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED);
}

// Asks a living acquisition thread to stop and waits for it for a limited time. A timeout is only
// logged, and closeDevice then carries on.
void Mpx2BoardDev::waitForThread()
{
    if (!acqThread.threadAlive())
        return;
    abortFlag = true;
    if (!waitForAcqThreadEnd(kThreadStopSeconds + exposureTime))
        logError(-1, "The acquisition thread did not end within %.1f s", kThreadStopSeconds + exposureTime);
}

} // namespace HwBrennor
