/*
 * Drives one Timepix3 board for the host program: it opens the link, passes chip settings on to
 * the manager object and runs acquisitions on a detached thread that reports through numbered
 * events. Chip operations take devLock and refuse to work until initDevice has succeeded; logLock
 * guards the log and the error text. A frame run opens the shutter under devLock once per frame
 * and leaves the matrix readout to lastData. A data-driven run reads the link itself, without
 * devLock, and fills a shared, reference-counted pixel object. Stopping sets abortFlag, and the
 * running thread then halts the board and raises the end event.
 */
#include "tpx3dev.h"
#include "settingbounds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "achipdev.h"
#include "strutils.h"
#include "tpx3pixelstmt.h"
#include "zv/IDataMgr.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/containers.h"

#ifndef ZV_PAR_READONLY
#define ZV_PAR_READONLY 0x01
#endif
#ifndef ZV_PAR_SAVETOSTG
#define ZV_PAR_SAVETOSTG 0x02
#endif

namespace HwTammet {

namespace {

constexpr int kErrNotSupported = -1026;
constexpr int kErrInvalidArg = -1005;
// How long closing waits for an acquisition thread to leave.
constexpr int kJoinTimeoutMs = 15000;
// Pixels the series buffer may hold at most (twenty times the default).
constexpr long kMaxPixelsBuffSize = 200000000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// True for whatever stat can reach, directories included; a path that cannot be examined counts as
// absent.
bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// Does not touch the board; initDevice does that. The numeric serial is taken from the leading
// digits of serialStr and is 0 when there are none. Without a core no parameter managers are
// created, and the parameter getters fall back to their defaults.
Tpx3Dev::Tpx3Dev(const std::string& ftdiName, zv::IZarvo* core, const std::string& logsDir,
                 const std::string& libraryText)
    : core(core), logsDir(logsDir), ftdiName(ftdiName), libraryText(libraryText)
{
    serialStr = serialText(ftdiName);
    serial = uint32_t(std::strtoul(serialStr.c_str(), nullptr, 10));
    if (core) {
        params = core->createParamMgr();
        inDevParams = core->createParamMgr();
    }
}

// Closing comes first because the acquisition thread writes into pixels. Only the device's own
// reference is dropped here, so data the core still holds stays with the core.
Tpx3Dev::~Tpx3Dev()
{
    closeDevice();
    if (pixels) {
        pixels->decRefCount();
        pixels = nullptr;
    }
    if (params)
        params->destroy();
    if (inDevParams)
        inDevParams->destroy();
}

// Takes what follows the first ": " and drops the last two characters when " A" occurs in it: "X:
// 1234 A" gives "1234". A name without ": " gives an empty text, which the constructor turns into
// serial 0.
std::string Tpx3Dev::serialText(const std::string& name)
{
    const size_t at = name.find(": ");
    if (at == std::string::npos)
        return std::string();
    std::string text = name.substr(at + 2);
    if (text.size() >= 3 && text.find(" A") != std::string::npos)
        text.resize(text.size() - 2);
    return text;
}

// Keeps the text usable as one file name inside logsDir: separators, control characters and a
// leading dot become '_', so "../a" turns into "_._a". The length does not change.
std::string Tpx3Dev::fileSafe(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        // Through a signed char, bytes from 0x80 up would be negative, pass the test for control
        // characters and be replaced.
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (i == 0 && c == '.'))
            out[i] = '_';
    }
    return out;
}

// Returns the first free name, so gaps are filled again. Three digits are a minimum width:
// data999.dat is followed by data1000.dat. The file is not created here but by the first write of
// logDataDrivenData, so a run without data leaves its number free.
std::string Tpx3Dev::nextRawLogPath(const std::string& dir)
{
    for (unsigned n = 0;; ++n) {
        const std::string path = str::format("%s%sdata%03u.dat", dir.c_str(), "/", n);
        if (!fileExists(path))
            return path;
    }
}

// Returns the code it was given, so callers can log and leave in one statement. The callback runs
// after logLock is released, but often with devLock still held by the calling chip operation.
int Tpx3Dev::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatV(format, args);
    va_end(args);
    {
        // Before opening and after closing there is no log; the text is then still kept as last
        // error and reported to the callback.
        SyncHold hold(logLock);
        if (log)
            log->log(code, LL_ERR, text);
        lastErrorText = text;
    }
    logFunc.report(code, text);
    return code;
}

// The device's own error text goes before the manager's. The pointer leads into a member string
// that a later error or a later call may change, so a caller that keeps the text must copy it.
const char* Tpx3Dev::lastError()
{
    SyncHold hold(logLock);
    if (!lastErrorText.empty() || !mgr)
        return lastErrorText.c_str();
    managerErrorText = mgr->getLastError();
    return managerErrorText.c_str();
}

void Tpx3Dev::setLogMsgFunc(zv::HwLogMsgFunc func, void* user)
{
    logFunc.set(func, user);
}

void Tpx3Dev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    dispatcher.setCallback(func, user);
}

// A missing or unreadable file leaves the settings as they are, and so does a missing key, because
// each lookup passes the present value as its default.
void Tpx3Dev::loadSettings(const std::string& path)
{
    if (!fileExists(path))
        return;
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    if (ini.LoadFile(path.c_str()) < 0)
        return;
    settingDebugLog = ini.GetBoolValue("Settings", "DebugLog", settingDebugLog);
    settingLogRotate = ini.GetBoolValue("Settings", "LogRotate", settingLogRotate);
    settingTpx3Log = ini.GetBoolValue("Settings", "Tpx3LogEnabled", settingTpx3Log);
    settingDDLog = ini.GetBoolValue("Settings", "Tpx3DDLogEnabled", settingDDLog);
    // The channel and shift counts go to the board in one byte each; the buffer is allocated
    // at every start, so its size is bounded by what a machine can give it.
    struct Bounded {
        const char* key;
        long* target;
        long low, high;
    };
    // Copied into long variables so that one table can check settings of different types; they go
    // back to the members after the loop.
    long channels = settingChannelCount, buffer = settingPixelsBuffSize, shift = settingClkShiftNum;
    std::string why;
    for (const Bounded& b : {Bounded{"T3feedChannelCount", &channels, 1, 4},
                             Bounded{"Tpx3PixelsBuffSize", &buffer, 1, kMaxPixelsBuffSize},
                             Bounded{"Tpx3ClkShiftNum", &shift, 0, 255}}) {
        const long value = ini.GetLongValue("Settings", b.key, *b.target);
        // A refused value leaves the default in place and its reason waits in refusedSettings, as
        // the log is not open yet. Without the check a clock shift count of 300 would be cut to 44
        // by the conversion to one byte in initDevice.
        if (settingInRange(path, b.key, double(value), double(b.low), double(b.high), &why))
            *b.target = value;
        else
            refusedSettings.push_back(why);
    }
    settingChannelCount = int(channels);
    settingPixelsBuffSize = buffer;
    settingClkShiftNum = int(shift);
    settingCorrectColShift = ini.GetBoolValue("Settings", "Tpx3CorrectColShift", settingCorrectColShift);
}

int Tpx3Dev::deviceType()
{
    return 3;
}

int Tpx3Dev::devInfo(zv::_DevInfo* info)
{
    if (!info)
        return kErrInvalidArg;
    info->name = name.c_str();
    // Borrowed from the device's own string, so the pointer is good only as long as the device
    // exists and its name is unchanged.
    info->type = 5;
    info->vendor = 2;
    info->serial = serial;
    info->dataFormat = 1;
    return 0;
}

int Tpx3Dev::devMpxInfo(zv::_devMpxInfo* info)
{
    if (!info)
        return kErrInvalidArg;
    // Fields not set below read as zero.
    std::memset(info, 0, sizeof *info);
    // 256 x 256, the same size as the frame that lastData creates.
    info->pixelCount = 65536;
    info->chipCount = 1;
    info->chipType = 4;
    info->biasMin = 0;
    info->biasMax = 100;
    info->acqTimeMin = 2e-8;
    info->acqTimeMax = 86400;
    info->supportedAcqTypes = 3;
    info->supportedAcqModes = 3;
    info->sensorRefreshSupported = false;
    info->dataFormats[0] = 1;
    info->dataFormats[1] = 3;
    return 0;
}

int Tpx3Dev::devTpx3Info(zv::_devTpx3Info* info)
{
    if (!info)
        return kErrInvalidArg;
    *info = zv::_devTpx3Info{0xFFFF, 0.000408, 15, 900000};
    return 0;
}

// ---- connection -------------------------------------------------------------------------------

int Tpx3Dev::initDevice()
{
    SyncHold hold(devLock);
    // Opening twice closes the earlier session first. closeDevice takes devLock again, so the lock
    // has to be recursive.
    if (mgr)
        closeDevice();
    const std::string logPath = logsDir + "/" + "tammet" + "_" + fileSafe(serialStr) + ".log";
    const std::string settingsPath =
        std::string(core && core->appDataDir() ? core->appDataDir() : ".") + "/" + "tammet" + ".ini";
    // Has to come before the log is created, since the log rotation setting is an argument of the
    // FileLog constructor.
    loadSettings(settingsPath);
    {
        SyncHold logHold(logLock);
        log.reset(new FileLog(logPath, true, false, settingLogRotate, true));
        // Opening is logged in full detail; applyDebugLog sets the lasting level at the end.
        log->logLevel = LL_DBG;
        log->log(0, LL_MSG, "Lib Version : %s", kLibVersion);
    }
    // Read before the log was started anew.
    for (const std::string& refused : refusedSettings)
        logError(0, "%s", refused.c_str());
    refusedSettings.clear();
    // The manager keeps a plain pointer to the log, so the log has to be created before it and
    // destroyed after it.
    mgr.reset(new Tpx3Mgr(log.get(), ftdiName));
    // Sharing the flag lets a stop from another thread reach the manager while it waits in a long
    // call such as an open shutter.
    mgr->setAbortFlag(&abortFlag);
    mgr->packetLogging = settingTpx3Log;
    mgr->dataChannelCount = uint8_t(settingChannelCount);
    mgr->clkShiftNum = uint8_t(settingClkShiftNum);
    mgr->correctColShift = settingCorrectColShift;
    int rc = mgr->initDevice();
    if (rc != 0) {
        // Copied now because closeDevice destroys the manager that holds the text.
        const std::string text = mgr->getLastError();
        closeDevice();
        return logError(rc, "Cannot initialize device %s (%s)", ftdiName.c_str(), text.c_str());
    }
    firmware = mgr->firmwareVersion;
    // A plain text search: "Firmware 3.7" passes, "Firmware 2.9" does not. A refusal returns
    // before connected is set, so chip operations keep answering that the device is not connected.
    if (firmware.find("Firmware 3.") == std::string::npos) {
        const std::string text = str::format("Cannot initialize the Tammet for TPX3.\nIt has an incompatible firmware "
                                             "(%s). The correct version is Firmware 3.X.\nPlease flash new firmware.",
                                             firmware.c_str());
        if (core && core->gui())
            core->gui()->showMessageBox("Firmware incompatibility", text.c_str(), 3);
        return logError(-1, "%s", text.c_str());
    }
    chipIds.assign(1, mgr->chipId);
    log->log(0, LL_MSG, "ChipID is: %s", mgr->chipId.c_str());
    // Has to precede setBias, which refuses to work on an unconnected device. setBias raises the 0
    // to its minimum of 1.
    connected = true;
    setBias(0);
    fillIParameters();
    applyDebugLog();
    log->logNoTime(LL_MSG, "\n\n\n\n");
    return 0;
}

// Must not run on the acquisition thread, which would wait for itself. The flag stays set
// afterwards; the next startAcquisition clears it.
void Tpx3Dev::joinAcquisition()
{
    abortFlag = true;
    acqThread.waitUntilLeft(kJoinTimeoutMs / 1000.0);
}

int Tpx3Dev::closeDevice()
{
    // The run's thread stops the board itself when it sees the flag.
    if (acqThread.threadAlive())
        joinAcquisition();
    // Taken after the wait, because a frame run needs devLock for its next step and could not end
    // while it was held here.
    SyncHold hold(devLock);
    // A thread that did not leave in time keeps what it uses.
    if (acqThread.threadAlive())
        return logError(-1, "Cannot close device %s: the acquisition does not end", ftdiName.c_str());
    connected = false;
    if (mgr) {
        mgr->closeDevice();
        // Goes before the log, to which the manager still points.
        mgr.reset();
    }
    SyncHold logHold(logLock);
    log.reset();
    return 0;
}

// ---- parameters -------------------------------------------------------------------------------

void Tpx3Dev::fillIParameters()
{
    // The parameters outlive a close and a reopen: they are created at the first opening, and
    // later openings keep them with their current values.
    if (!params || params->count() != 0)
        return;
    // The device pointer travels to onParamChange as a long, which needs a long as wide as a
    // pointer, as on 64-bit Linux.
    const long self = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ZV_PAR_READONLY);
    params->createString("Firmware Version", "Version of the Firmware", firmware.c_str(), nullptr, 0, ZV_PAR_READONLY);
    params->createBOOL("DebugLog", "Debug log file", 0, &Tpx3Dev::onParamChange, self, ZV_PAR_SAVETOSTG);
    params->createDouble("Tpx3 Clock", "Timepix3 Clock", 40.0, nullptr, 0, ZV_PAR_READONLY);
    // The register holds the exponent: 4 means 16 phase shifts. The mask limits it to 7, so the
    // result of at most 128 fits the byte parameter.
    params->createByte("ClkPhaseShiftNum", "Number of clock phase shifts", uint8_t(1u << (mgr->pllCfg.PhShiftNum & 7)),
                       nullptr, 0, ZV_PAR_READONLY);
    params->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0,
                       nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createBOOL("TriggerT0SyncReset", "Reset T0Sync on trigger", 1, nullptr, 0, ZV_PAR_SAVETOSTG);
    params->createDouble("Temperature", "Temperature of the chip", 0.0, &Tpx3Dev::onParamChange, self,
                         ZV_PAR_READONLY);
    params->createBOOL("ReadTemperatureDuringAcq", "Read temperature during acquisition", 1, nullptr, 0,
                       ZV_PAR_SAVETOSTG);
    params->createBOOL("DummyAcqNegativePolarity", "Dummy Acquisition For negative polarity sensors", 0, nullptr, 0,
                       ZV_PAR_SAVETOSTG);
}

void Tpx3Dev::applyDebugLog()
{
    zv::IParam* p = params ? params->get("DebugLog") : nullptr;
    bool on = false;
    if (p) {
        // Switched off so that reading the value here does not call onParamChange.
        p->enableChangeFunction(false);
        on = p->getBOOL();
        p->enableChangeFunction(true);
    }
    SyncHold hold(logLock);
    if (!log)
        return;
    // Either source is enough: with DebugLog on in the settings file, clearing the parameter does
    // not lower the level.
    log->logLevel = on || settingDebugLog ? LL_DBG : LL_MSG;
    log->log(0, LL_MSG, "Debug log enabled: %d\n", log->logLevel == LL_DBG ? 1 : 0);
}

// Called by the parameter objects, with the device pointer in user. Writing DebugLog applies the
// new level at once; reading Temperature first fetches a fresh value into the parameter. Other
// names and directions are ignored.
int Tpx3Dev::onParamChange(zv::IParam* param, bool read, long user)
{
    Tpx3Dev* self = reinterpret_cast<Tpx3Dev*>(user);
    if (!self || !param)
        return 0;
    const std::string pname = param->name();
    if (pname == "DebugLog" && !read) {
        self->applyDebugLog();
    } else if (pname == "Temperature" && read) {
        double degrees = 0;
        self->readTemperature(&degrees);
        // Without this, storing the value would call the change function again from within itself.
        param->enableChangeFunction(false);
        param->setDouble(degrees);
        param->enableChangeFunction(true);
    }
    return 0;
}

// The fallback also serves a device without a core, which has no parameters at all.
bool Tpx3Dev::getBoolParam(const char* pname, bool fallback)
{
    zv::IParam* p = params ? params->get(pname) : nullptr;
    return p ? p->getBOOL() : fallback;
}

// ---- chip operations --------------------------------------------------------------------------

#define TPX3_CHIP_OR_RETURN()                                                                                       \
    SyncHold hold(devLock);                                                                                         \
    if (!mgr || !connected)                                                                                         \
    return logError(-1, "Device not connected")

int Tpx3Dev::resetMedipix()
{
    SyncHold hold(devLock);
    return 0;
}

int Tpx3Dev::readMatrix(uint64_t*, size_t)
{
    SyncHold hold(devLock);
    return 0;
}

int Tpx3Dev::eraseMatrix()
{
    // The macro declares its lock in the scope of the calling function, so devLock is held until
    // the function returns. Without an open device it logs the error and returns -1.
    TPX3_CHIP_OR_RETURN();
    return mgr->resetMatrix();
}

int Tpx3Dev::setDacs(const uint16_t*, uint32_t, int)
{
    return logError(1, "Unsupported function for Tpx3 chip");
}

// Callers count DACs from 0, the manager from 1: index 0 becomes 1 and index 30 becomes 31.
// senseDac shifts in the same way. The chip index is ignored, as the board reports a single chip.
int Tpx3Dev::setDac(uint32_t, uint32_t chipDac, uint16_t value)
{
    TPX3_CHIP_OR_RETURN();
    if (chipDac > 30)
        return logError(kErrInvalidArg, "DAC index %u out of range (0-30)", chipDac);
    return mgr->setDac(uint8_t(chipDac + 1), value);
}

int Tpx3Dev::senseDac(uint32_t, uint32_t chipDac)
{
    TPX3_CHIP_OR_RETURN();
    if (chipDac > 30)
        return logError(kErrInvalidArg, "DAC index %u out of range (0-30)", chipDac);
    return mgr->senseDac(uint8_t(chipDac + 1));
}

// Reads ADC channel 3, whereas adcValue takes the channel from its caller. Both set up the SPI
// before every read.
int Tpx3Dev::analogValue(uint32_t, double* value)
{
    TPX3_CHIP_OR_RETURN();
    if (mgr->setupADC(5, false, false) != 0)
        return logError(-1, "Cannot setup SPI to read ADC value.");
    const int rc = mgr->readADC(1, 3, value);
    if (rc)
        return logError(rc, "Cannot read analog value of DAC.");
    return 0;
}

// Errors share the return value with the voltage: channel 16 gives -1005.0 and a closed device
// gives -1.0.
double Tpx3Dev::adcValue(uint32_t channel)
{
    TPX3_CHIP_OR_RETURN();
    if (channel >= 16)
        return logError(kErrInvalidArg, "ADC channel %u out of range (0-15)", channel);
    if (mgr->setupADC(5, false, false) != 0)
        return logError(-1, "Cannot setup SPI to read ADC value.");
    double volts = 0;
    const int rc = mgr->readADC(1, int(channel), &volts);
    if (rc)
        return logError(rc, "Cannot read analog value of DAC.");
    return volts;
}

// Values outside 1 to 100 are moved to the nearer limit without an error: 0 becomes 1 and 250
// becomes 100.
int Tpx3Dev::setBias(double volts)
{
    TPX3_CHIP_OR_RETURN();
    if (volts < 1)
        volts = 1;
    if (volts > 100)
        volts = 100;
    return mgr->setBias(volts);
}

int Tpx3Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (volts)
        *volts = 0;
    if (current)
        *current = 0;
    return kErrNotSupported;
}

// Sends nothing to the chip. startAcquisition uses the flag to decide on the dummy acquisition;
// the chip's own polarity bit is set by setGeneralConfig.
int Tpx3Dev::setPolarity(int, bool positive)
{
    positivePolarity = positive;
    return 0;
}

int Tpx3Dev::chipIDList(zv::IStrList* ids)
{
    if (!ids)
        return kErrInvalidArg;
    for (const std::string& id : chipIds)
        ids->add(id.c_str());
    return 0;
}

int Tpx3Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    TPX3_CHIP_OR_RETURN();
    // The manager works on whole matrices, one byte per pixel, so partial blocks are refused. A
    // null pointer is logged as 0 bytes.
    if (!bytes || size != Tpx3Mgr::kMatrixPixels)
        return logError(kErrInvalidArg, "Pixel configuration of %zu bytes given, %zu expected", bytes ? size : 0,
                        Tpx3Mgr::kMatrixPixels);
    return mgr->setPixCfg(bytes, size);
}

int Tpx3Dev::readPixelCfg(uint8_t* bytes, size_t size)
{
    TPX3_CHIP_OR_RETURN();
    if (!bytes || size != Tpx3Mgr::kMatrixPixels)
        return logError(kErrInvalidArg, "Pixel configuration of %zu bytes asked for, %zu expected", bytes ? size : 0,
                        Tpx3Mgr::kMatrixPixels);
    return mgr->readPixCfg(bytes, size);
}

int Tpx3Dev::setGeneralConfig(zv::_tpx3GeneralConfig c)
{
    TPX3_CHIP_OR_RETURN();
    Tpx3GenCfg g;
    // The sense is inverted: a non-zero polarity from the caller becomes 0 in the chip's
    // configuration.
    g.polarity = c.polarity ? 0 : 1;
    g.opMode = c.hwOperationMode;
    g.fastIo = c.vcoEnabled;
    g.seltpdig = c.tpDigital;
    g.tpend = c.tpEnabled;
    g.seltpext = c.tpExternal;
    g.grayCnt = c.grayCounterEnabled;
    // This value and the next one arrive in fields the caller's structure calls reserved.
    g.seltoaclk = c.reserved1;
    g.timeroverflw = c.reserved2;
    // Carried over from the configuration in use, because g starts out with default values and
    // would otherwise overwrite it.
    g.acqCmd = mgr->genCfg.acqCmd;
    // Only bit 0 counts. It selects the thread body at the next start and the kind of object
    // lastData returns, so it should not change during a run.
    dataDriven = (c.dataDriven & 1) != 0;
    return mgr->setGenCfg(g);
}

int Tpx3Dev::setTestPulseCfg(uint32_t count, double period, uint8_t phase, bool digital, bool external,
                             const uint8_t* ctpr)
{
    TPX3_CHIP_OR_RETURN();
    if (!ctpr)
        return logError(kErrInvalidArg, "Test pulses: no column register given");
    // Starts from the configuration in use so that only the two test pulse bits change.
    Tpx3GenCfg g = mgr->genCfg;
    g.seltpdig = digital;
    g.seltpext = external;
    int sum = mgr->setGenCfg(g);
    // The period is sent in steps of 1.625 microseconds: 100 microseconds give 61.5, rounded to
    // 62. The limits 1 and 255 keep the code within its byte, so the longest period is about 414
    // microseconds.
    double code = std::round(period / 1.625e-6);
    if (code > 255)
        code = 255;
    if (code < 1)
        code = 1;
    sum += mgr->setTpPhasePeriod(phase, uint8_t(code));
    // Larger counts are cut to the 16-bit maximum: 70000 becomes 65535.
    sum += mgr->setTpNumber(uint16_t(count < 0xFFFF ? count : 0xFFFF));
    sum += mgr->setCTPR(ctpr);
    // All four steps run even if an earlier one failed. The sum shows that something went wrong,
    // not which step or code it was.
    return sum;
}

int Tpx3Dev::readTemperature(double* degrees)
{
    // During a run the link belongs to the acquisition thread, which refreshes the cached value
    // itself; answering from the cache also avoids waiting for devLock through a long exposure.
    if (acqInProgress) {
        *degrees = cachedTemperature;
        return 0;
    }
    SyncHold hold(devLock);
    if (mgr && connected) {
        double t = 0;
        if (mgr->readTemperature(&t) == 0)
            cachedTemperature = t;
        else
            logError(-1, "Cannot read temperature (%s)", mgr->getLastError().c_str());
    }
    *degrees = cachedTemperature;
    // A failed reading is logged, but the caller still gets 0 and the last good value.
    return 0;
}

double Tpx3Dev::temperature()
{
    double degrees = 0;
    readTemperature(&degrees);
    return cachedTemperature;
}

double Tpx3Dev::getShutterStartTime()
{
    SyncHold hold(devLock);
    double t = 0;
    // A closed device and a failed query both give -1.
    if (!mgr || mgr->getShutterStartTime(&t) != 0)
        return -1;
    return t;
}

double Tpx3Dev::getShutterEndTime()
{
    SyncHold hold(devLock);
    double t = 0;
    if (!mgr || mgr->getShutterEndTime(&t) != 0)
        return -1;
    return t;
}

double Tpx3Dev::lastAcqTime()
{
    return mgr ? mgr->lastAcqTime() : 0.0;
}

// Bit 0 asks for a hardware start and bit 1 for a hardware stop; higher bits are ignored, so 7
// gives 3. Both acquisition threads derive their hwStart and hwStop from this value.
int Tpx3Dev::setAcqMode(uint32_t mode)
{
    const bool start = (mode & 0x01) != 0, stop = (mode & 0x02) != 0;
    acqMode = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    return 0;
}

int Tpx3Dev::setTriggerSettings()
{
    // startAcquisition calls this with devLock already held, which again needs a recursive lock.
    TPX3_CHIP_OR_RETURN();
    zv::IParam* stg = params ? params->get("TriggerStg") : nullptr;
    zv::IParam* reset = params ? params->get("TriggerT0SyncReset") : nullptr;
    if (!stg || !reset)
        return 0;
    const uint8_t mode = stg->getByte();
    // Resetting T0Sync on the trigger applies to data-driven runs only.
    const bool t0 = dataDriven ? reset->getBOOL() : false;
    // Without a hardware start or stop the trigger parameters are ignored and the neutral setting
    // is sent.
    if (acqMode == 0)
        return mgr->setTriggerSettings(0, false);
    return mgr->setTriggerSettings(mode, t0);
}

// The text is stored and logLock released before the event goes out, so a handler finds the new
// text in place.
void Tpx3Dev::setDeviceStatus(int code, const std::string& text)
{
    {
        SyncHold hold(logLock);
        statusText = text;
    }
    status = code;
    raise(8, code);
}

// ---- acquisitions -----------------------------------------------------------------------------

int Tpx3Dev::startAcquisition(uint32_t count, double time)
{
    SyncHold hold(devLock);
    if (!mgr || !connected)
        return logError(-1, "Device not connected");
    // The previous run's thread may still be leaving after its end event (a start from that
    // event's handler, on the thread itself, goes ahead at once).
    // A stopped run ends within a moment (its thread sends the stop and waits half a second
    // for the answer); the bound covers that on a loaded machine.
    if (!acqThread.waitForEndedRun(5.0, true))
        return logError(-1024, "Cannot start acquisition: another acquisition is running");
    // With a count of 0 the thread takes no frame and goes on to its end event.
    frameCount = count;
    acqTime = time;
    // Cleared only after the wait above; cleared earlier, it could let a stopped run carry on.
    abortFlag = false;
    setTriggerSettings();
    if (!positivePolarity && getBoolParam("DummyAcqNegativePolarity", false)) {
        // A 0.1 ms exposure and a readout without a buffer, done on the caller's thread before the
        // real run begins.
        mgr->openShutterForTime(1e-4, true, false, false);
        mgr->readMatrix(nullptr, 0, nullptr, nullptr);
    }
    void (*body)(void*) = &Tpx3Dev::acqThreadWrapper;
    if (dataDriven) {
        // The device keeps one reference to its pixel object; the previous one is released.
        Tpx3PixelsTmt* fresh = new Tpx3PixelsTmt(core);
        // Allocating here lets a lack of memory reach the caller as a return value. The previous
        // pixel object is still untouched at this point.
        const int rc = fresh->reinit(size_t(settingPixelsBuffSize > 0 ? settingPixelsBuffSize : 0), kRawBufferBytes);
        if (rc) {
            fresh->decRefCount();
            return logError(rc, "Cannot allocate memory for the pixel data");
        }
        if (pixels)
            pixels->decRefCount();
        pixels = fresh;
        // The new object has not been given to the core yet, so lastData must add the core's
        // reference once more.
        pixelsHandedOut = false;
        body = &Tpx3Dev::dataDrivenAcqThreadWrapper;
    }
    // Marked before the thread exists, so a stop or close right after the start already sees a
    // run. cancel takes the mark back if the thread cannot be created.
    acqThread.entered();
    try {
        std::thread(body, this).detach();
    } catch (...) {
        acqThread.cancel();
        return logError(-1018, "Cannot start the acquisition thread");
    }
    return 0;
}

int Tpx3Dev::stopAcquisition()
{
    // A running series' thread reads the link, and stops the board itself when it sees the
    // flag: no transfer of this thread goes over the link beside its reads.
    abortFlag = true;
    // Does not wait for the end; the run's thread reports it with its end event.
    if (acqThread.threadAlive())
        return 0;
    SyncHold hold(devLock);
    if (mgr && connected)
        mgr->abortAcq();
    return 0;
}

// A data-driven run hands out the same growing pixel object at every call. In frame mode each call
// reads the matrix from the board into a new frame, and nothing is cached. Null means no data or a
// failed readout.
zv::IData* Tpx3Dev::lastData()
{
    if (dataDriven) {
        if (!pixels)
            return nullptr;
        // The core takes a reference of its own the first time it gets the object.
        if (!pixelsHandedOut) {
            pixels->incRefCount();
            pixelsHandedOut = true;
        }
        return pixels;
    }
    zv::IDataMgr* dataMgr = core ? core->dataMgr() : nullptr;
    if (!dataMgr || !mgr)
        return nullptr;
    zv::IMpxFrame* frame = dataMgr->createFrame(256, 256, ZV_FRAMETYPE_U64);
    if (!frame)
        return nullptr;
    int rc;
    {
        // The frame thread runs without the lock; the matrix readout is its own step.
        SyncHold hold(devLock);
        rc = mgr->readMatrix(frame->dataU64(), 65536, nullptr, nullptr);
    }
    if (rc != 0) {
        logError(rc, "Cannot read the matrix (%s)", mgr->getLastError().c_str());
        frame->destroy();
        return nullptr;
    }
    return frame;
}

void Tpx3Dev::acqThreadWrapper(void* self)
{
    static_cast<Tpx3Dev*>(self)->acqFunc();
}

void Tpx3Dev::dataDrivenAcqThreadWrapper(void* self)
{
    static_cast<Tpx3Dev*>(self)->dataDrivenAcqFunc();
}

// Body of a frame run. devLock is taken anew for each frame and released before the frame event,
// so that a handler on another thread can read the matrix through lastData.
void Tpx3Dev::acqFunc()
{
    acqInProgress = true;
    const bool readTemp = getBoolParam("ReadTemperatureDuringAcq", true);
    const bool hwStart = acqMode == 1 || acqMode == 3;
    const bool hwStop = acqMode == 2 || acqMode == 3;
    bool failed = false;
    for (uint32_t i = 0; i < frameCount && !abortFlag; ++i) {
        int rc;
        {
            // A refresh's link check or another call never uses the link beside the frame.
            SyncHold hold(devLock);
            if (readTemp) {
                double t = 0;
                // A failed reading keeps the old value and does not end the run.
                if (mgr->readTemperature(&t) == 0)
                    cachedTemperature = t;
            }
            rc = mgr->openShutterForTime(acqTime, true, hwStart, hwStop);
        }
        // A frame cut short by a stop is no frame.
        if (rc == Tpx3Mgr::kShutterAborted)
            break;
        if (rc != 0) {
            // The manager's text is logged here; the code the end event carries is a plain -1.
            logError(-1, "Acquisition failed (%s)", mgr->getLastError().c_str());
            failed = true;
            break;
        }
        raise(1, long(i));
    }
    // Exactly one end event: a failed run is never reported finished.
    const bool aborted = abortFlag;
    acqInProgress = false;
    // Comes before the end event so that its handler can start the next run straight away.
    acqThread.runEnded();
    // 4 reports a failure, 6 a stop and 2 a normal end. A failure takes precedence over a stop.
    raise(failed ? 4 : aborted ? 6 : 2, failed ? -1 : 0);
    // The thread's last access to the device.
    acqThread.left();
}

// Appends the block exactly as received. The file is opened and closed for every block, so earlier
// blocks are out of the program's buffers if it dies later. Errors are logged but do not end the
// run.
void Tpx3Dev::logDataDrivenData(const uint8_t* data, size_t length)
{
    if (!settingDDLog || ddLogPath.empty() || length == 0)
        return;
    FILE* file = std::fopen(ddLogPath.c_str(), "a+b");
    if (!file) {
        logError(-1010, "Cannot open the raw data log %s", ddLogPath.c_str());
        return;
    }
    if (std::fwrite(data, 1, length, file) != length)
        logError(-1012, "Cannot write the raw data log %s", ddLogPath.c_str());
    if (std::fclose(file) != 0)
        logError(-1012, "Cannot write the raw data log %s", ddLogPath.c_str());
}

// Called on the run's thread, the one reader of the link. The board is stopped first and given 200
// ms, then leftovers are read and thrown away until a read fails or brings nothing; otherwise they
// could be taken for replies to later commands. The result is that of the matrix reset alone.
int Tpx3Dev::breakMeasurementAndReadRemainingData(uint8_t* buffer, size_t size)
{
    mgr->abortAcq();
    mgr->enableToaTimestamp(false);
    sleepMs(200);
    // Bounded: a board that keeps sending cannot hold the thread for ever.
    for (int round = 0; round < 1000; ++round) {
        // Set again in every round because the call replaces the room with the count received.
        size_t got = size;
        if (mgr->receiveAllPackets(buffer, &got, 5.0) != 0 || got == 0)
            break;
    }
    mgr->stopMatrixReadout();
    return mgr->resetMatrix();
}

// Body of a data-driven run. For each repetition it starts the readout, opens the shutter and then
// reads blocks into the pixel object until the end of data is seen, the link is quiet past the
// deadline, a stop is asked for or something fails.
void Tpx3Dev::dataDrivenAcqFunc()
{
    acqInProgress = true;
    double temperatureTimer = getPreciseTime();
    const bool readTemp = getBoolParam("ReadTemperatureDuringAcq", true);
    const bool hwStart = acqMode == 1 || acqMode == 3;
    const bool hwStop = acqMode == 2 || acqMode == 3;
    ddLogPath.clear();
    if (settingDDLog) {
        // The result is not needed: the directory usually exists, and a real failure shows when
        // the log file is opened.
        mkdir(rawLogDir.c_str(), 0700);
        ddLogPath = nextRawLogPath(rawLogDir);
    }
    Tpx3PixelsTmt* px = pixels;
    px->reinit(size_t(settingPixelsBuffSize > 0 ? settingPixelsBuffSize : 0), kRawBufferBytes);
    px->removeAllMetaData();
    // A buffer apart from the pixel object, so drained leftovers never mix with the measured data.
    std::vector<uint8_t> drain(400000);
    bool failed = false;
    for (uint32_t rep = 0; rep < frameCount && !abortFlag && !failed; ++rep) {
        int rc = mgr->sendDataDriven();
        if (rc == 0)
            rc = mgr->enableToaTimestamp(true);
        if (rc == 0)
            rc = mgr->openShutterForTime(acqTime, false, hwStart, hwStop);
        if (rc != 0) {
            logError(-1, "Cannot start the data-driven readout (%s)", mgr->getLastError().c_str());
            failed = true;
            break;
        }
        // Looked at only when a read brings nothing, so a board still sending is not cut off. With
        // a 10 s exposure, silence ends the repetition only after 11 s.
        const double deadline = getPreciseTime() + acqTime + 1.0;
        bool overflowReported = false;
        bool endSeen = false;
        bool overflow = false;
        while (!endSeen) {
            // A board that keeps sending would hide the stop from the quiet branch below.
            if (abortFlag) {
                breakMeasurementAndReadRemainingData(drain.data(), drain.size());
                break;
            }
            uint8_t* at = px->dataToWrite();
            // Holds the free room before the call and the received count after it. The bytes land
            // directly in the pixel object, which learns of them through addRawBytes.
            size_t got = px->rawRoom();
            rc = mgr->receiveAllPackets(at, &got, 1.0);
            if (rc != 0) {
                logError(-1, "Failed to receive packet (%s)", mgr->getLastError().c_str());
                failed = true;
                break;
            }
            if (got)
                logDataDrivenData(at, got);
            if (readTemp && getPreciseTime() - temperatureTimer > temperatureInterval) {
                temperatureTimer = getPreciseTime();
                if (log)
                    log->log(0, LL_MSG, "Reading temperature");
                // No value is returned here: the answer arrives within the data stream and is
                // picked up from the pixel object below.
                mgr->readTemperatureDuringAcq();
            }
            if (got) {
                px->addRawBytes(got);
                rc = px->processRawData(endSeen, overflow);
                if (rc != 0) {
                    logError(-1, "Memory for Timepix3 data is full.");
                    // With no room left for pixels, the rest of the data is drained so that the
                    // link is quiet for the cleanup.
                    breakMeasurementAndReadRemainingData(drain.data(), drain.size());
                    failed = true;
                    break;
                }
                // 0 stands for no temperature in the data yet and must not replace the cached
                // value.
                if (px->temperature() != 0)
                    cachedTemperature = px->temperature();
                if (px->pixelCount())
                    raise(3, -1);
                // Reported once per repetition, however many blocks show the overflow.
                if (overflow && !overflowReported) {
                    overflowReported = true;
                    setDeviceStatus(100, "Data overflow");
                }
            } else {
                if (getPreciseTime() > deadline || abortFlag) {
                    if (log)
                        log->log(0, LL_MSG, "######## TIMEOUT ########");
                    breakMeasurementAndReadRemainingData(drain.data(), drain.size());
                    break;
                }
                sleepMs(1);
            }
        }
        if (failed)
            break;
        // Reached after an end of data, a time-out and a stop alike, so the repetition event is
        // raised in all three cases.
        mgr->enableToaTimestamp(false);
        mgr->abortAcq();
        raise(1, 0);
    }
    if (failed) {
        // After a failure the thread only cleans up: no finish follows.
        mgr->enableToaTimestamp(false);
        mgr->abortAcq();
        acqInProgress = false;
        // Same order as in acqFunc: the run is marked ended, the event goes out, and left comes
        // last because closing may destroy the manager and the log after it.
        acqThread.runEnded();
        raise(4, -1);
        acqThread.left();
        return;
    }
    mgr->resetMatrix();
    // Read before runEnded for the same reason as in acqFunc: a new start would clear the flag.
    const bool aborted = abortFlag;
    acqInProgress = false;
    acqThread.runEnded();
    raise(aborted ? 6 : 2, 0);
    acqThread.left();
}

} // namespace HwTammet
