/*
 * Brings a Brennor readout board up, answers status, bias and parameter requests while it is open,
 * and takes it down again. Initialisation builds the command manager first and then the CPU, bias,
 * flash and data processing objects on top of it, so release runs with the bias module first and
 * the command manager after its users. devLock guards the exchanges with the board and the life of
 * these objects, logLock the log object and its level. A null cmdMgr or cpu stands for a closed
 * board or one without a CPU, and callers test for it. The acquisition thread has to end before
 * devLock is taken for closing.
 */
#include "brndev.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "filenamepart.h"
#include "params/parammgr.h"
#include "threadwait.h"
#include "strutils.h"

namespace HwMarlo {

namespace {

constexpr const char* kLibVersion = "Version 1.0 (Aug 31 2025)";
constexpr uint32_t kAcqModes = 0x67;
// Limits how long a status request tries for the device lock; when it gives up, the caller gets
// the last known status instead of blocking behind a long operation.
constexpr int kStatusLockAttempts = 300;
// An acquisition thread ends within a receive time-out or two once it is told to abort.
constexpr int kAcqThreadEndMs = 15000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool fileExists(const std::string& path)
{
    // A directory or device node of that name does not count, but a symbolic link to a regular
    // file does, because stat follows links.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

BrnDev::BrnDev(const std::string& address, uint32_t commandPort, uint32_t dataPort, const std::string& deviceName,
               uint32_t serial, const std::string& logDir, const std::string& unused, zv::IZarvo* core,
               const MarloDevInfo& boardInfo, uint8_t hwType)
    : AMpx3Dev(deviceName.c_str(), core, logDir.c_str(), unused.c_str()), address(address),
      commandPort(commandPort), dataPort(dataPort), serial(serial), boardInfo(boardInfo), hwType(hwType)
{
    // Without a core, or when it names no directory, the settings are looked for in the current
    // directory.
    appDataDirText = core && core->appDataDir() ? core->appDataDir() : ".";
    info.name = "Brennor";
    info.type = hwType == 23 ? ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3_POE_V2 : ZV_DEVINFO_TYPE_MARLO_BRENNOR_MPX3;
    info.vendor = 2;
    info.serial = serial;
    info.dataFormat = 1;
    // Padded to three digits, so serial 7 becomes "007". The same text forms the name of the log
    // file and the settings section, here "SN007".
    serialText = str::format("%03u", serial);
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.supportedAcqModes = kAcqModes;
    mpx3Info.maxPulseCount = 0;
    brnm3l = deviceName.find("BRNM3L") != std::string::npos;
}

BrnDev::~BrnDev()
{
    // The acquisition thread uses everything below until its last step.
    stopAcquisitionThread(kAcqThreadEndMs);
    biasMod.reset();
    cmdMgr.reset();
    dataProc.reset();
    cpu.reset();
    flash.reset();
    destroyParams();
}

// ---- logging -------------------------------------------------------------------------------

void BrnDev::logAt(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLog(LogLevel(level), format, args);
    va_end(args);
}

void BrnDev::logFunction(const std::string& title)
{
    // The log object may be replaced under this lock during initialisation, so titles are written
    // under it too. Without a command manager the title is dropped.
    SyncHold hold(logLock);
    if (cmdMgr)
        cmdMgr->logFunction(title, false);
}

void BrnDev::logFunctionNoLine(const std::string& title)
{
    SyncHold hold(logLock);
    if (cmdMgr)
        cmdMgr->logFunction(title, true);
}

void BrnDev::setLogLevel(int level)
{
    SyncHold hold(logLock);
    if (log)
        log->logLevel = level;
}

void BrnDev::restoreLogLevel()
{
    // Undoes the temporary level of a status request, and the full logging used during
    // initialisation, by going back to what the debug setting asks for.
    setLogLevel(debugLog ? LL_DBG : LL_MSG);
}

std::string BrnDev::ipToText(uint32_t ip)
{
    // The highest byte comes first: 0x0A0B0C0D gives the parts 10, 11, 12 and 13.
    return str::format("%d.%d.%d.%d", int(ip >> 24 & 0xFF), int(ip >> 16 & 0xFF), int(ip >> 8 & 0xFF), int(ip & 0xFF));
}

// ---- settings ------------------------------------------------------------------------------

int BrnDev::loadSettings(const char* path)
{
    AMpx3Dev::loadSettings(path);
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    // A missing or unreadable file is not an error. The values in force stay, as they do for a
    // single missing key below, where the current value is passed as the default.
    if (!path || ini.LoadFile(path) < 0)
        return 0;
    fwFile = ini.GetValue("Settings", "FirmwareFileBrn", fwFile.c_str());
    loadFirmware = ini.GetBoolValue("Settings", "LoadFirmware", loadFirmware);
    skipPeriodicLog = ini.GetBoolValue("Setting", "DebugLogSkipPeriodic", skipPeriodicLog);
    const std::string section = "SN" + serialText;
    if (const char* text = ini.GetValue(section.c_str(), "OverrideTriggerMode", nullptr)) {
        // Decimal, or hexadecimal after "0x"; a text that is not wholly a number keeps the
        // value there was.
        const std::string t = text;
        // "0x1F" is split into the digits "1F" and read in base 16 as 31. A bare "0x" is too short
        // to count as hexadecimal; read as decimal it stops at the "x" and is refused.
        const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        const std::string digits = hex ? t.substr(2) : t;
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
        // strtol alone would skip leading blanks, stop quietly at the first bad character and
        // clamp a number that is too large. So blanks, leftover text ("12ab") and a set errno are
        // each refused, and a sign is accepted only for decimal: "-5" passes, "0x-5" does not.
        if (!digits.empty() && !std::isspace(static_cast<unsigned char>(digits[0])) && end && *end == '\0' &&
            errno == 0 && !(hex && (digits[0] == '-' || digits[0] == '+')))
            overrideTriggerMode = v;
    }
    return 0;
}

// ---- initialisation ------------------------------------------------------------------------

int BrnDev::initDevice()
{
    // Held through the whole initialisation, so other operations that take the lock wait until the
    // board is either complete or released again.
    SyncHold hold(devLock);
    const std::string appDir = core && core->appDir() ? core->appDir() : ".";
    const std::string logPath = logDir + "/marlompx3_" + fileNamePart(serialText) + ".log";
    const std::string settingsPath = appDataDirText + "/marlo.ini";
    // The search keeps a second initialisation from putting the directory in front twice. The
    // settings read next may replace the whole path.
    if (!appDir.empty() && fwFile.find(appDir) == std::string::npos)
        fwFile = appDir + "/" + fwFile;
    loadSettings(settingsPath.c_str());
    {
        // The dispatcher keeps a pointer to the log as well and has to be given the new one
        // together with the swap. The level stays at debug until initSteps has succeeded, so a
        // failed start is logged in full.
        SyncHold logHold(logLock);
        delete log;
        log = new FileLog(logPath, true, false, logRotate, true);
        log->logLevel = LL_DBG;
        dispatcher.log = log;
    }
    if (!params) {
        params = core ? core->createParamMgr() : new zv::ParamMgr();
        inDeviceParams = core ? core->createParamMgr() : new zv::ParamMgr();
    }
    const int rc = initSteps();
    // If the connection could not be opened, initSteps has already dropped the command manager and
    // there is nothing to release. Otherwise the objects go without the power-off commands.
    if (rc != 0 && cmdMgr) {
        // Nothing half-initialised stays behind: what was opened is closed again.
        releaseBoard(false);
        connected = false;
        noChip = true;
    }
    return rc;
}

int BrnDev::configureFpga()
{
    // Checked before connecting, so a wrong path fails without touching the board.
    if (!fileExists(fwFile)) {
        logError(-1, "Invalid firmware file %s", fwFile.c_str());
        return -1;
    }
    if (core)
        core->logMsg("marlo", 1, "Loading firmware sn: %s", serialText.c_str());
    MarloCtrlDev control("");
    int rc = control.open(address, int(controlConnectPort), 2.0);
    if (rc != 0) {
        control.close();
        return logError(rc, "Cannot copen device %s for configuration, error=%d", address.c_str(), rc);
    }
    logAt(LL_MSG, "Control Device %s:%d opened. Loading firmware %s...", address.c_str(), int(kControlPort),
          fwFile.c_str());
    rc = control.configureFromFile(fwFile, 1.0);
    control.close();
    if (rc != 0)
        return logError(rc, "Cannot configure device %s, error=%d", address.c_str(), rc);
    logAt(LL_MSG, "Firmware loaded.");
    // The command connection is opened right after this returns, so this pause is the time the
    // board gets to come up with its new firmware.
    sleepMs(1500);
    return 0;
}

int BrnDev::initSteps()
{
    // Only hardware type 20 is configured from here, and only if the settings ask for it; it has
    // to happen before the command connection exists.
    if (hwType == 20 && loadFirmware) {
        if (int rc = configureFpga())
            return rc;
    }
    cmdMgr = std::make_unique<BrnCmdMgr>(log);
    // The callback just sets a flag and leaves the objects alone, as it is called from inside the
    // command manager that a release would destroy.
    cmdMgr->onConnectionLost = [this] { lost = true; };
    lost = false;
    logAt(LL_MSG, "Opening device %s:%d...", address.c_str(), int(commandPort));
    int rc = cmdMgr->open(address, commandPort, dataPort, 1.0);
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", address.c_str(), rc, cmdMgr->lastError().c_str());
        cmdMgr.reset();
        return rc;
    }
    connected = true;
    overTempReported = false;
    fwVersionText = cmdMgr->readFirmware();
    logAt(LL_MSG, "Firmware is: %s", fwVersionText.c_str());
    logFunction("Init Device");
    triggerMaster = cmdMgr->isTriggerMaster();
    cmdMgr->setTopConfig(brnm3l ? 1 : 0);

    createParameters();
    // A second initialisation keeps the parameters: the board's firmware may be new.
    if (zv::IParam* p = params ? params->get("Firmware") : nullptr)
        p->setString(fwVersionText.c_str());
    initCpu();

    // The serial number decides first: serial 2 gets the v1.0 module whatever the CPU reports.
    // Above that, a "biasVer" of "CDBM v1.0" selects v3.0, and anything else, including no entry
    // at all, selects v2.0. The entry comes from the device information read by initCpu, which
    // therefore has to run before this.
    const auto biasVer = deviceValues.find("biasVer");
    if (serial <= 2)
        biasMod = std::make_unique<Bias_v1_0>(name, cmdMgr.get(), log);
    else if (biasVer != deviceValues.end() && biasVer->second == "CDBM v1.0")
        biasMod = std::make_unique<Bias_v3_0>(name, &deviceValues, cpu.get(), cmdMgr.get(), log);
    else
        biasMod = std::make_unique<Bias_v2_0>(name, &deviceValues, cmdMgr.get(), log);
    biasMod->Init(params);

    // On type 23 the chip supplies are switched through the CPU, so a missing CPU ends the
    // initialisation here, while other types carry on without one.
    if (hwType == 23) {
        if (!cpu) {
            logAt(LL_FATAL, "CPU Initialization Error !");
            return logError(2, "CPU Initialization Error !");
        }
        // Has to succeed before the chips are initialised and searched for below.
        rc = cpu->chipPowerEnableWithCheck(true);
        if (rc != 0) {
            logError(rc, "Cannot enable chip power supplies.");
            logAt(LL_DBG, "CPU Values:\n %s", cpu->dumpValuesToString().c_str());
            return rc;
        }
        const int code = cpu->getStatus();
        if (code < 0)
            return logError(2, "Device error: Cannot read the device status (%s)\n", cmdMgr->lastError().c_str());
        // Status codes 2 and 4 stop the initialisation; the other codes that are not negative let
        // it continue.
        if (code == 2 || code == 4) {
            const std::string text = cpu->getStatusText();
            logAt(LL_FATAL, "Device error: %s\n", text.c_str());
            return logError(2, "Device error: %s\n", text.c_str());
        }
        logAt(LL_MSG, "Device status OK.");
    }

    cmdMgr->initMedipix(hwType == 20);
    // Settles which channels are active before the chip IDs are read, because that loop and the
    // frame buffer size both depend on the channel count.
    cmdMgr->detectChannelsAndChipCount(0x1F);
    readChipIDs();
    // Cleared only when at least one ID was read; a board with no readable chip still initialises.
    if (!chipIds.empty())
        noChip = false;
    chipCount = uint32_t(chipIds.size());
    mpxInfo.chipCount = chipCount;
    // Each chip has 256 x 256 = 65536 pixels, so four chips give 262144.
    mpxInfo.pixelCount = 65536 * chipCount;

    // Needs the bias module to exist already, because its version decides whether its calibration
    // is passed along.
    const std::vector<std::string> flashLines = readFlashParameters();
    mpxInfo.biasMin = biasMod->minBias();
    mpxInfo.biasMax = biasMod->maxBias();

    // Room for one frame from every active channel plus 20000 spare bytes. Both buffers are
    // replaced together, and only when the size differs, so a second initialisation with the same
    // channels keeps them.
    const size_t frameBytes = size_t(cmdMgr->activeChannelCount) * kChannelFrameBytes + 20000;
    if (frameBuffer.size() != frameBytes) {
        frameBuffer.assign(frameBytes, 0);
        frameBufferCopy.assign(frameBytes, 0);
    }
    dataProc = std::make_unique<BrnDataProc>(kDataProcBufferSize, [this] { onProcFrameReady(); }, log);
    // TDI is offered only with a single chip on each channel.
    if (cmdMgr->chipsPerChannel == 1)
        mpxInfo.supportedAcqModes |= ZV_ACQMODE_TDI;
    logSummary(flashLines);
    restoreLogLevel();
    {
        SyncHold logHold(logLock);
        if (log)
            log->logNoTime(LL_DBG, "\n\n\n");
    }
    return 0;
}

void BrnDev::createParameters()
{
    // Parameters are created once; on a later initialisation the existing ones stay, together with
    // values the user has set.
    if (!params || params->count() > 0)
        return;
    // The callbacks get the object back from this number, so long must be as wide as a pointer, as
    // it is on 64-bit Linux. The parameters must not be used after the object is gone.
    const long self = reinterpret_cast<long>(this);
    const uint32_t ro = ZV_PAR_READONLY, s = ZV_PAR_SAVETOSTG;
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Firmware", fwVersionText.c_str(), nullptr, 0, ro);
    params->createString("FirmwareCpu", "Firmware CPU", "", nullptr, 0, ro);
    params->createString("BiasFirmware", "Bias Module Firmware", "", nullptr, 0, ro);
    params->createString("BiasCalibDate", "Bias Module Calibration Date", "", nullptr, 0, ro);
    params->createString("DeviceName", "Device Name", name.c_str(), nullptr, 0, ro);
    params->createString("DeviceSerial", "Device Serial", serialText.c_str(), nullptr, 0, ro);
    params->createString("IpAdress", "IP Adress", address.c_str(), nullptr, 0, ro);
    params->createU32("ControlPort", "Control Port", controlParamPort, nullptr, 0, ro);
    params->createU32("BoardSerial", "Board Serial", boardInfo.infoWords8[0], nullptr, 0, ro);
    params->createI16("HwVersion", "HW Version", int16_t(hwType), nullptr, 0, ro);
    if (hwType == 20)
        params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &BrnDev::paramReadSetFunc, self, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &BrnDev::paramReadSetFunc, self, s);
    // The default follows the board's role, which initSteps reads beforehand: 0 (log 0) for a
    // trigger master, 2 (rising edge) otherwise.
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]",
                       triggerMaster ? 0 : 2, nullptr, 0, s);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", triggerMaster, nullptr, 0, s);
    params->createBOOL("TriggerMaster", "Master device [true|false]", triggerMaster, nullptr, 0, ro);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 1, nullptr, 0, s);
    for (const char* n : {"BiasDeadtime", "BiasActionMaxDur", "BiasRespSetpoint", "BiasRespLowConfirmDur",
                          "BiasRespErrorInfVal"})
        params->createI16(n, "", 0, &BrnDev::paramBiasSetValue, self, s);
}

void BrnDev::initCpu()
{
    logFunction("Initialize CPU");
    cpu = makeCpuManager(cmdMgr.get());
    std::vector<unsigned char> tx(100, 0), rx(100, 0);
    size_t received = 0;
    tx[0] = 0x62;
    // Goes straight to the bridge with the same chip select and clock the CPU manager uses. Its
    // result decides whether the second message is sent at all; the third is sent in either case.
    const int first = cmdMgr->spiReadWrite(tx.data(), rx.data(), tx.size(), &received, SPI_CS_CPU,
                                           IBCpuMgrMpx3::kClock, true, 0.0);
    sleepMs(500);
    if (first == 0) {
        tx.assign(100, 0);
        tx[0] = 0xAB;
        tx[1] = 0xCD;
        cpu->sendReceiveSpi(tx.data(), rx.data(), tx.size(), &received);
        sleepMs(100);
    }
    tx.assign(100, 0);
    tx[1] = 0x04;
    cpu->sendReceiveSpi(tx.data(), rx.data(), tx.size(), &received);
    sleepMs(1000);
    const std::string version = cpu->getVersion();
    // An empty version is taken as no usable CPU. The manager is dropped, and from then on the
    // null pointer makes status, parameter and firmware requests skip the CPU.
    if (version.empty()) {
        logAt(LL_DBG, "CPU is not present on IB or invalid version of CPU !");
        cpuFwText = "Not present.";
        cpu.reset();
        return;
    }
    cpuFwText = version;
    deviceValues = cpu->getDeviceInfo();
    logAt(LL_MSG, "CPU is present on IB and supported.");
    logAt(LL_MSG, "CPU Firmware version: %s", version.c_str());
    cpu->resetTemperature();
    cpu->dumpValuesAndCreateParams(params, &BrnDev::paramReadSetFuncCpu, reinterpret_cast<long>(this));
    if (zv::IParam* p = params ? params->get("FirmwareCpu") : nullptr)
        p->setString(version.c_str());
    logAt(LL_DBG, "CPU Values:\n %s", cpu->dumpValuesToString().c_str());
    // The text is fetched before the guard is taken, so a thread that only wants to copy the old
    // text does not wait for the CPU.
    std::string text = cpu->getStatusText();
    std::lock_guard<std::mutex> hold(statusTextGuard);
    statusText = std::move(text);
}

int BrnDev::readChipIDs()
{
    logFunction("Read Chip IDs");
    cmdMgr->switchChannel(-2, DATAOUT_DISABLED, CHAN_BOARD);
    cmdMgr->doSyncClocks();
    chipIds.clear();
    chipCount = 0;
    // A channel that cannot be read is logged and skipped, and the result is still 0, so callers
    // judge by the number of IDs.
    for (uint64_t i = 0; i < cmdMgr->activeChannelCount; ++i) {
        {
            SyncHold logHold(logLock);
            if (log)
                log->logNoTime(LL_DBG, str::format("\nChip ID Channel %d\n-------------------------------------------\n",
                                                   int(i)));
        }
        std::string first, second;
        const int rc = cmdMgr->readChipID(int(i), &first, &second);
        if (rc != 0) {
            logError(rc, "Cannot read chipID: (rc=%d, %s)", rc, cmdMgr->lastError().c_str());
            continue;
        }
        // Entries follow the order of successful reads, not the channel numbers. If channel 1 of
        // three single-chip channels fails, positions 0 and 1 hold channels 0 and 2. With two
        // chips per channel, both IDs are stored next to each other.
        chipIds.push_back(first);
        ++chipCount;
        logAt(LL_MSG, "ChipID is: %s", first.c_str());
        if (cmdMgr->twoChipsPerChannel) {
            logAt(LL_MSG, "ChipID2 is: %s", second.c_str());
            chipIds.push_back(second);
            ++chipCount;
        }
    }
    return 0;
}

std::vector<std::string> BrnDev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    flash = std::make_unique<IBFlashMarlo>(cmdMgr.get());
    unsigned char id[21] = {0x9F};
    unsigned char reply[21] = {};
    uint32_t got = 0;
    flash->flashReadWrite(id, reply, sizeof id, &got);
    std::vector<std::string> lines;
    if (!inDeviceParams)
        return lines;
    flash->loadParameters(inDeviceParams, false);
    // The report writes to the log object directly, so the lock is held until it is done. Only a
    // v1.0 bias module has its calibration handed over; the others pass null.
    SyncHold logHold(logLock);
    reportFlashParameters(inDeviceParams, biasMod->version() == BIAS_V1_0 ? &biasMod->calibration : nullptr, log, &lines);
    return lines;
}

void BrnDev::logSummary(const std::vector<std::string>& flashLines)
{
    // Held for the whole block, so that lines from other users of this lock do not land in the
    // middle of the table.
    SyncHold logHold(logLock);
    if (!log)
        return;
    const std::string rule(124, '=');
    log->logNoTime(LL_DBG, "\n\n\n\n" + rule + "\n");
    auto line = [&](const std::string& text) { log->log(0, LL_DBG, text); };
    const MarloDevInfo& b = boardInfo;
    line(str::format("Lib Version      : %s", kLibVersion));
    line(str::format("FirmwareFile     : %s", fwFile.c_str()));
    line(str::format("MARLO Serial      : %u", b.infoWords8[0]));
    line(str::format("MARLO SW Ver      : %u", unsigned(b.infoByte2)));
    line(str::format("MARLO HW Ver      : %u", unsigned(b.infoHalf4)));
    line(str::format("MARLO Prod Ver    : %u", unsigned(b.infoByte1)));
    // The six bytes are spread over two fields of the board information: four in the first, two in
    // the second.
    line(str::format("MAC Address      : %02X-%02X-%02X-%02X-%02X-%02X", b.infoBytes28[0], b.infoBytes28[1],
                     b.infoBytes28[2], b.infoBytes28[3], b.infoBytes32[0], b.infoBytes32[1]));
    line(str::format("IP Address       : %s", address.c_str()));
    line(str::format("IP Gateway       : %s", ipToText(b.infoWords8[2]).c_str()));
    line(str::format("IP Subnet        : %s", ipToText(b.infoWords8[3]).c_str()));
    line(str::format("Device Name      : %s", name.c_str()));
    line(str::format("Device Serial    : %u", serial));
    line(str::format("Firmware         : %s", fwVersionText.c_str()));
    line(str::format("Firmware CPU     : %s", cpuFwText.c_str()));
    line(str::format("Firmware BiasMod : %s", biasMod->firmware.c_str()));
    line(str::format("BiasMod CalibDate: %s", biasMod->calibDate.c_str()));
    line(str::format("Trigger Master   : %s", triggerMaster ? "Yes" : "No"));
    for (size_t i = 0; i < chipIds.size(); ++i)
        line(str::format("ChipID %d        : %s", int(i), chipIds[i].c_str()));
    // The flash lines are listed only for the v1.0 bias module, the one whose calibration is
    // handed to the flash report.
    if (biasMod->version() == BIAS_V1_0) {
        log->logNoTime(LL_DBG, "\nFlash Parameters:\n");
        for (const std::string& text : flashLines)
            line(text);
    }
    log->logNoTime(LL_DBG, rule + "\n");
}

// ---- closing -------------------------------------------------------------------------------

void BrnDev::releaseBoard(bool powerOff)
{
    // The bias module holds plain pointers to the CPU and command managers, so it goes first. The
    // CPU manager follows, after switching the chip supply off on type 23, and the command manager
    // stays until the last power command has been sent through it. The caller holds devLock.
    biasMod.reset();
    if (cpu && hwType == 23 && powerOff)
        cpu->chipPowerEnableWithCheck(false);
    cpu.reset();
    if (cmdMgr && powerOff)
        cmdMgr->setPowerOn(false);
    flash.reset();
    cmdMgr.reset();
    dataProc.reset();
}

bool BrnDev::stopAcquisitionThread(int timeoutMs)
{
    // The abort is requested only while a thread is active; with none running the flag is left as
    // it is.
    if (acqThreadActive.load() > 0) {
        stopAskedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        abortFlag = true;
    }
    // The wait takes seconds, and dividing by 1000.0 keeps fractions: 15000 ms become 15.0 s, 500
    // ms become 0.5 s.
    const bool ended = waitForThreads(acqThreadActive, timeoutMs / 1000.0);
    // Joined so that no thread is still on its way out of this library's code when the core
    // unloads it; one that did not end in time, or the caller itself (a handler of the run's
    // own events), is let go instead.
    if (acqThread.joinable()) {
        if (ended && acqThread.get_id() != std::this_thread::get_id())
            acqThread.join();
        else
            acqThread.detach();
    }
    return ended;
}

int BrnDev::closeBoard()
{
    // Before the device lock: the acquisition thread takes it (lastData) on its way out.
    if (!stopAcquisitionThread(kAcqThreadEndMs))
        logAt(LL_ERR, "The acquisition did not end within %d ms of closing.", kAcqThreadEndMs);
    // Taken even if the thread did not end in time, so closing goes ahead after the logged error.
    // Operations waiting for the lock find the null pointers afterwards.
    SyncHold hold(devLock);
    connected = false;
    releaseBoard(true);
    return 0;
}

int BrnDev::closeDevice()
{
    // Returns with the device lock free again, which the dispatcher needs in order to finish a
    // delivery under way.
    closeBoard();
    // The dispatcher delivers "data ready" holding its lock, and the core then reads the data
    // under the device lock: it is stopped before the device lock is taken, never under it.
    dispatcher.stopThreadAndWait();
    SyncHold hold(devLock);
    return AMpx3Dev::closeDevice();
}

// ---- status --------------------------------------------------------------------------------

int BrnDev::deviceStatus()
{
    // Without a CPU, or during an acquisition, the last known status is returned, so that a poll
    // does not put CPU traffic between the commands of a running measurement.
    if (!cpu || acqRunning)
        return status;
    if (!devLock.lock(kStatusLockAttempts))
        return status;
    // Tested again because the board may have been closed while this thread waited for the lock.
    if (cpu) {
        // Lowers the level just for this poll, so that regular polling does not fill a debug log.
        // It is restored before the lock is released.
        if (skipPeriodicLog)
            setLogLevel(LL_MSG);
        logFunction("Get Device Status");
        // Code 1 is only written to the log, -1 also carries the connection's last error text, and
        // other codes are passed on as they are. The over-temperature flag lives in the object, so
        // it lasts from one poll to the next until the next initialisation clears it.
        status = cpu->readDeviceStatus(&overTempReported, [this](int code, const std::string& text) {
            if (code == 1)
                logAt(LL_ERR, "%s", text.c_str());
            else if (code == -1)
                logError(-1, "%s (%s)", text.c_str(), cmdMgr ? cmdMgr->lastError().c_str() : "");
            else
                logError(code, "%s", text.c_str());
        });
        restoreLogLevel();
    }
    devLock.unlock();
    return status;
}

const char* BrnDev::deviceStatusText()
{
    if (cpu && !acqRunning && devLock.lock(kStatusLockAttempts)) {
        if (cpu) {
            if (skipPeriodicLog)
                setLogLevel(LL_MSG);
            // Fetched into a local first, so the text guard is not held while the CPU is being
            // asked.
            std::string text = cpu->getStatusText();
            restoreLogLevel();
            std::lock_guard<std::mutex> hold(statusTextGuard);
            statusText = std::move(text);
        }
        devLock.unlock();
    }
    // The acquisition thread and the core's status thread both ask, and one may renew the
    // text while the other still reads what it got: each thread reads a copy of its own.
    thread_local std::string copy;
    // The pointer returned stays valid until the same thread asks again; callers that keep the
    // text longer have to copy it.
    std::lock_guard<std::mutex> hold(statusTextGuard);
    copy = statusText;
    return copy.c_str();
}

// ---- small operations ----------------------------------------------------------------------

int BrnDev::resetMedipix()
{
    // The command manager is tested under the lock, since closing destroys it under the same lock.
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    return cmdMgr->resetMedipix();
}

int BrnDev::analogValue(uint32_t, double* value)
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(-1, "Device not connected");
    // Input 0 is read whatever index the caller passes. The reading is scaled to 5 V over 4096
    // steps, so 2048 gives 2.5. It starts at zero, so a read that delivers nothing yields 0.0
    // beside the error code.
    uint16_t raw = 0;
    const int rc = cmdMgr->getADC(0, &raw);
    if (value)
        *value = raw * 5.0 / 4096.0;
    return rc;
}

double BrnDev::adcValue(uint32_t index)
{
    SyncHold hold(devLock);
    // Stays zero without a board, so the result is 0.0 and cannot be told from a real reading of
    // zero. Only the low eight bits of the index select the input.
    uint16_t raw = 0;
    if (cmdMgr)
        cmdMgr->getADC(uint8_t(index & 0xFF), &raw);
    return raw * 5.0 / 4096.0;
}

int BrnDev::setBias(double volts)
{
    if (!connected || !biasMod)
        return logError(-1, "Device not connected");
    logFunction("Set Bias");
    SyncHold hold(devLock);
    // The requested value is kept even if the module then reports an error.
    bias = volts;
    return biasMod->setVoltage(volts);
}

int BrnDev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!biasMod)
        return -1;
    // With both pointers null the call is a question: the answer is the module's own support code
    // and nothing is measured.
    if (!volts && !current)
        return biasMod->isBiasSenseSupported();
    // On a board that is not the trigger master, a support code of -1 ends the call; a master goes
    // on to the version switch regardless.
    if (!triggerMaster && biasMod->isBiasSenseSupported() == -1)
        return -1;
    switch (biasMod->version()) {
    case BIAS_V2_0:
        // A fresh measurement is made only while no acquisition runs; otherwise the module's
        // getters are called without a new update.
        if (!acqRunning)
            biasMod->updateSense();
        if (volts)
            *volts = biasMod->getVoltage();
        if (current)
            *current = biasMod->getCurrent();
        return 0;
    case BIAS_V1_0:
    case BIAS_V3_0:
        // During an acquisition the values from the last idle call are returned, so the module is
        // not asked in the middle of a measurement.
        if (!acqRunning) {
            SyncHold hold(devLock);
            cachedVolts = biasMod->getVoltage();
            cachedCurrent = biasMod->getCurrent();
        }
        if (volts)
            *volts = cachedVolts;
        if (current)
            *current = cachedCurrent;
        return 0;
    }
    return -1;
}

bool BrnDev::isFWReverted()
{
    SyncHold hold(devLock);
    if (!cpu)
        return false;
    cpu->logCommand("CPU is fw revert request ");
    unsigned char tx[6] = {0x15, 0, 0, 0, 0, 0};
    unsigned char rx[6] = {};
    size_t received = 0;
    // The reply has to be as long as the request, six bytes, because the acknowledgement is looked
    // for from byte 4 on. False can therefore also mean no CPU or a failed exchange.
    if (cpu->sendReceiveSpi(tx, rx, sizeof tx, &received) != 0 || received != sizeof rx)
        return false;
    return IBCpuMgrMpx3::isAck(rx + 4);
}

bool BrnDev::confirmFWReversion(bool confirm)
{
    SyncHold hold(devLock);
    if (!cpu)
        return false;
    cpu->logCommand("CPU Approve FW revert");
    unsigned char tx[14] = {0x16, 0x00, 0x00};
    tx[3] = confirm ? 0xCD : 0xAD;
    tx[4] = confirm ? 0xAB : 0xDE;
    unsigned char rx[14] = {};
    size_t received = 0;
    cpu->sendReceiveSpi(tx, rx, sizeof tx, &received);
    return false;
}

// ---- parameters ----------------------------------------------------------------------------

int BrnDev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    // Turns the number stored with the parameter back into the object, the reverse of the cast in
    // createParameters.
    auto* dev = reinterpret_cast<BrnDev*>(user);
    if (!dev || !param)
        return 0;
    return read ? dev->onReadParam(param) : dev->onWriteParam(param);
}

int BrnDev::onReadParam(zv::IParam* param)
{
    // Just the temperature is measured on request; other parameters keep the value they hold.
    if (std::string(param->name()) != "Temperature")
        return 0;
    SyncHold hold(devLock);
    if (!cmdMgr)
        return 0;
    auto celsius = [this](uint8_t input) {
        uint16_t raw = 0;
        cmdMgr->getADC(input, &raw);
        // Scales 4096 steps to 500 degrees with an offset of -50: a raw 614 gives about 74.95 - 50
        // = 24.95, and a raw 0 gives -50.
        return raw / 4096.0 * 500.0 - 50.0;
    };
    double t = celsius(1);
    // A result of 1 degree or less, such as the -50 of an input reading zero, makes the second
    // input be used instead.
    if (!(t > 1))
        t = celsius(2);
    // Switched off while the value is stored, so that setting it does not come back here as a
    // write by the user.
    param->enableChangeFunction(false);
    param->setDouble(t);
    param->enableChangeFunction(true);
    return 0;
}

int BrnDev::onWriteParam(zv::IParam* param)
{
    const std::string n = param->name();
    if (n == "DebugLog") {
        const bool on = param->getBOOL();
        // Set but not cleared here: writing 0 after 1 leaves debug logging on, and restoreLogLevel
        // returns to that level after each status poll.
        if (on)
            debugLog = true;
        SyncHold logHold(logLock);
        if (log) {
            log->logLevel = (on || debugLog) ? LL_DBG : LL_MSG;
            log->log(LL_MSG, "Debug log enabled: %d\n", log->logLevel == LL_DBG ? 1 : 0);
        }
    } else if (n == "BiasDischarge") {
        SyncHold hold(devLock);
        // Only the lowest bit counts: 1 and 3 switch the output on, 0 and 2 switch it off.
        if (cmdMgr)
            cmdMgr->setTopGpio(param->getByte() & 1);
    }
    return 0;
}

int BrnDev::paramBiasSetValue(zv::IParam* param, bool read, long user)
{
    auto* dev = reinterpret_cast<BrnDev*>(user);
    if (!dev || !param)
        return 0;
    SyncHold hold(dev->devLock);
    if (!dev->cmdMgr)
        return 0;
    // The command manager is handed the parameter itself and may store a value in it, which must
    // not trigger this callback again.
    param->enableChangeFunction(false);
    if (read)
        dev->cmdMgr->readParamBias(param);
    else
        dev->cmdMgr->writeParamBias(param);
    param->enableChangeFunction(true);
    return 0;
}

int BrnDev::paramReadSetFuncCpu(zv::IParam* param, bool read, long user)
{
    auto* dev = reinterpret_cast<BrnDev*>(user);
    if (!dev || !param)
        return 0;
    if (read) {
        SyncHold hold(dev->devLock);
        const auto now = std::chrono::steady_clock::now();
        // One refresh updates the whole set of CPU parameters, so reading many in a row costs a
        // single round. After a refresh at 0 ms, a read at 100 ms uses the stored values and one
        // at 600 ms refreshes again. The flag covers the first read, when there is no earlier time
        // to compare with.
        if (dev->cpu && (!dev->cpuRefreshed || now - dev->lastCpuRefresh > std::chrono::milliseconds(500))) {
            dev->cpu->dumpValuesToParams(dev->params);
            dev->lastCpuRefresh = now;
            dev->cpuRefreshed = true;
        }
        return 0;
    }
    // CPU values can be written only on hardware type 20; elsewhere a write is accepted without
    // effect.
    if (dev->hwType != 20)
        return 0;
    SyncHold hold(dev->devLock);
    if (!dev->cpu)
        return 0;
    dev->logFunction("Set Cpu Parameter try");
    const int index = dev->cpu->valueIndex(param->name());
    int error = 0;
    // The value is parsed from the parameter's text, and a text that is not a number ends the call
    // before anything reaches the CPU.
    const double value = str::toNum<double>(param->getString(), &error);
    if (error)
        return 0;
    dev->logFunction("Set Cpu Parameter done");
    // A negative index is sent as 255, since the conversion to one byte would otherwise depend on
    // which negative number it was.
    dev->cpu->setValue(uint8_t(index < 0 ? 255 : index), float(value));
    return 0;
}

} // namespace HwMarlo
