#include "mpx2dev.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <immintrin.h>

#include "codecs/mpx2stream.h"
#include "zv/IGUI.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwBrennor {

const uint16_t DEF_DACS[14] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255};

namespace {

using P = BrennorCmdMgr;

constexpr uint8_t CMD_TPX_DATA = 0, CMD_TPX_PINS = 1, CMD_TPX_MUX = 2, CMD_TPX_CLKTEST = 3, CMD_TPX_READOUT = 4,
                  CMD_TPX_READSIZE = 5;
constexpr uint8_t CMD_INF_INFO = 1;
constexpr uint8_t CMD_ACQ_START = 1, CMD_ACQ_STOP = 2, CMD_ACQ_TRGSTG = 5;
// How long closing waits for a running series to end, beyond its exposure time.
constexpr double kThreadStopSeconds = 5.0;
constexpr uint8_t CMD_SPI_DATA = 0, CMD_SPI_SET = 1, CMD_SPI_CS = 2, CMD_SPI_SEND = 3;
constexpr uint8_t CMD_ACQ_CNTLOW = 3, CMD_ACQ_CNTHIGH = 4, CMD_ACQ_PSWAIT = 7, CMD_ACQ_CNT1 = 16, CMD_ACQ_DIV1 = 17,
                  CMD_ACQ_DIV2 = 19, CMD_ACQ_CNT3 = 20, CMD_ACQ_DIV3 = 21;
constexpr const char* kCompatibleFirmware = "Firmware 1.7 TLA (18.10.2016)";
constexpr const char* kNoChip = "Device not connected or no chip";
constexpr size_t kScratch = 100000;
constexpr double kMaxTimepixClockMHz = 100.0;

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Holds the acquisition lock and then the device lock.
struct AcqDevHold {
    SyncHold acq, dev;
    AcqDevHold(ThreadSyncObject& a, ThreadSyncObject& d) : acq(a), dev(d) {}
};

} // namespace

uint32_t TpxPins::word() const
{
    const bool bits[13] = {PWR, RST, ENIN, M0, M1, SHTR, PS, POL, OUTEN, COMPRS, ACQOVER, DESER, DERAN};
    uint32_t w = 0;
    for (int i = 0; i < 13; ++i)
        w |= uint32_t(bits[i]) << i;
    return w;
}

std::string Mpx2Dev::getDevSerNum(const std::string& name)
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

Mpx2Dev::Mpx2Dev(const char* deviceName, zv::IZarvo* zarvo, const char* logsDir, const char* settings,
                 const char* bias, bool member)
    : AMpx2Dev(deviceName, zarvo, logsDir, settings), biasParams(bias ? bias : "", false),
      settingsPath(settings ? settings : ""), biasType(bias ? bias : ""), ladderMember(member)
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
    mpxInfo.supportedAcqModes = 7; // hardware start, hardware stop, software start
    mpx2Info = zv::_devMpx2Info{};
    timepixClock = 10.0;
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
}

Mpx2Dev::~Mpx2Dev()
{
    closeDevice();
    destroyParams();
}

void Mpx2Dev::logFunction(const char* title)
{
    SyncHold hold(logLock);
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, title);
        log->logNoTime(LL_DBG, "\n" + std::string(117, '-') + "\n");
    }
}

void Mpx2Dev::allLogging(bool on)
{
    if (!cmdMgr)
        return;
    cmdMgr->logCommands = on;
    cmdMgr->logSentData = on;
    cmdMgr->logReceivedData = on;
}

void Mpx2Dev::setChipCount(int count)
{
    chips = count;
    Base::chipCount = uint32_t(std::max(count, 0));
}

// ---------------------------------------------------------------------------------------------
// Bring-up

int Mpx2Dev::initDevice()
{
    if (ftdi)
        closeDevice();
    setChipCount(0);
    noChip = true;
    overTemp = false;
    const std::string logPath = logDir + "/brennor_" + fileNamePart(serialText) + ".log";
    const std::string iniPath = core ? std::string(core->appDataDir()) + "/brennor.ini" : settingsPath;
    {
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
    if (opened != 0) {
        logError(opened, "Cannot open device %s, error=%d (%s)", name.c_str(), opened, ftdi->lastError().c_str());
        delete cmdMgr;
        cmdMgr = nullptr;
        {
            SyncHold hold(logLock);
            dispatcher.log = nullptr;
            delete log;
            log = nullptr;
        }
        delete ftdi;
        ftdi = nullptr;
        return opened;
    }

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

    setPower(false);
    setPower(true);
    sleepMs(1000);
    detectModules();
    setPower(false);
    setPower(true);
    sleepMs(1000);
    resetMedipix();
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;

    if (modulesPresent == 0) {
        logError(-1, "No modules detected.");
    } else {
        getChipCount();
        if (log)
            log->log(LL_MSG, "ChipCount is: %d", chips);
        if (chips <= 0) {
            resetDevice();
            logError(-1, "No chip connected");
        } else {
            mpxInfo.chipCount = uint32_t(chips);
            mpxInfo.pixelCount = uint32_t(chips) * kChipPixels;
            mpxInfo.chipType = ZV_CHIPTYPE_TPX;
            initBackupStreams();
            resetMedipix();
            readChipInfo();
            if (chipIds.size() != size_t(chips)) {
                resetDevice();
                logError(-1, "Invalid Chip IDs count (%u = %u)", unsigned(chipIds.size()), unsigned(chips));
                setChipCount(0);
                chipIds.clear();
                mpxInfo.chipCount = 1;
                mpxInfo.pixelCount = kChipPixels;
            }
            size_t next = 0;
            for (int m = 0; m < kModules && log; ++m)
                if (modules[m] != 0 && moduleChips[m] > 0)
                    for (int c = 0; c < moduleChips[m] && next < chipIds.size(); ++c)
                        log->log(LL_MSG, "Module %d, ChipID %d is: %s", m, c, chipIds[next++].c_str());
        }
    }

    connected = true;
    if (chips > 0) {
        noChip = false;
        double clock = 10.0;
        timepixClock = clock;
        setTimepixClock(&clock);
    }
    stream.resize(size_t(chips) * kChipStream + 100);
    secondStream.resize(size_t(chips) * kChipStream + 100);
    std::memset(stream.data, 0, stream.size);
    std::memset(secondStream.data, 0, secondStream.size);
    if (log) {
        log->logLevel = debugLog ? LL_DBG : LL_ERR;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    return 0;
}

int Mpx2Dev::closeDevice()
{
    waitForThread();
    dispatcher.stopThreadAndWait();
    if (ftdi) {
        setPower(false);
        ftdi->closeDevice();
        delete ftdi;
        ftdi = nullptr;
    }
    delete cpu;
    cpu = nullptr;
    // The flash parameters find their values by key, so they outlive the flash object.
    flash.reset();
    delete cmdMgr;
    cmdMgr = nullptr;
    {
        SyncHold hold(logLock);
        dispatcher.log = nullptr;
        delete log;
        log = nullptr;
    }
    connected = false;
    noChip = true;
    return 0;
}

int Mpx2Dev::resetDevice()
{
    if (!ftdi || !cmdMgr)
        return 0;
    std::vector<unsigned char> scratch(kScratch);
    const bool logged = cmdMgr->logReceivedData;
    cmdMgr->logReceivedData = false;
    // Drains for at most 1 s; true when the board went quiet.
    const auto drain = [&] {
        const double end = nowSeconds() + 1.0;
        while (nowSeconds() < end) {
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
        if (drain())
            break;
    }
    cmdMgr->logReceivedData = logged;
    return 0;
}

int Mpx2Dev::getFirmwareVersion(std::string* text, int* code)
{
    logFunction("Read Firmware");
    std::string found;
    for (int attempt = 0; attempt < 3 && found.empty() && cmdMgr; ++attempt) {
        unsigned char reply[30] = {};
        cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
        found.assign(reinterpret_cast<const char*>(reply), strnlen(reinterpret_cast<const char*>(reply), 29));
        if (code)
            *code = 0;
    }
    if (text)
        *text = found;
    return 0;
}

bool Mpx2Dev::checkFirmwareVersion()
{
    if (firmwareText.size() >= 16 &&
        (firmwareText.compare(0, 16, "Firmware 1.7 TLA") == 0 || firmwareText.compare(0, 16, "Firmware 1.5 TLA") == 0))
        return true;
    if (log)
        log->log(LL_ERR, "Incompatible firmware (%s). Correct firmware is: %s", firmwareText.c_str(),
                 kCompatibleFirmware);
    if (core && core->gui()) {
        const std::string text = str::format("The Brennor device has incompatible firmware: %s.\nPlease use %s.",
                                             firmwareText.c_str(), kCompatibleFirmware);
        core->gui()->showMessageBox("Brennor Firmware", text.c_str(), 3);
    }
    return false;
}

void Mpx2Dev::initParameters()
{
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    params->createString("HwLibVer", "Library Version", kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Firmware", firmwareText.c_str(), nullptr, 0, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx2Dev::paramReadSetFunc, reinterpret_cast<long>(this), sv);
    params->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, sv);
    params->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 1, nullptr, 0, sv);
    params->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, sv);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, sv);
}

void Mpx2Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    flash = std::make_unique<IBFlashTmt<CmdMgr>>(cmdMgr);
    cmdMgr->logCommands = false;
    cmdMgr->logReceivedData = true;
    if (inDeviceParams)
        flash->loadParameters(inDeviceParams, false);
    reportFlashParameters(inDeviceParams, &biasParams, log);
    allLogging(true);
}

void Mpx2Dev::initCpu()
{
    logFunction("Initialize CPU");
    cpu = new IBCpuMgrTpx(cmdMgr);
    cmdMgr->logCommands = false;
    cmdMgr->logSentData = true;
    cmdMgr->logReceivedData = true;
    if (cpu->getVersion().empty()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        delete cpu;
        cpu = nullptr;
        allLogging(true);
        return;
    }
    logDbg("CPU is present on IB and supported.");
    logDbg("CPU Firmware version: %s", cpu->getVersion().c_str());
    cpu->dumpValuesAndCreateParams(params, &Mpx2Dev::paramReadSetFuncCpu, reinterpret_cast<long>(this));
    logDbg("CPU Values:\n %s", cpu->dumpValuesToString().c_str());
    const std::string version = cpu->getVersion();
    biasInCpuFlag = version.compare(0, 6, "BRN5x5") == 0;
    if (inDeviceParams && inDeviceParams->hasParam("BiasInCpu"))
        if (zv::IParam* p = inDeviceParams->get("BiasInCpu"))
            biasInCpuFlag = biasInCpuFlag || p->getByte() != 0;
    cpuBiasIndex = cpu->valueIndex("*BiasSet");
    allLogging(true);
}

int Mpx2Dev::setPins(const TpxPins& pins)
{
    pinState = pins;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t w = pins.word();
    return cmdMgr->send(P::PERF_TPX, CMD_TPX_PINS, 0, 0, uint8_t((w >> 8) & 0x1F), uint8_t(w & 0xFF), 0);
}

int Mpx2Dev::switchModule(int module)
{
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, str::format("Switch module (%d)\n", module));
    }
    uint8_t mask = 0;
    if (module >= 0 && module < kModules)
        mask = uint8_t(1u << module);
    else if (module == -1) {
        for (int m = 0; m < kModules; ++m)
            if (modules[m] > 0)
                mask |= uint8_t(1u << m);
    } else if (module == -2)
        mask = 31;
    const int rc = cmdMgr ? cmdMgr->send(P::PERF_TPX, CMD_TPX_MUX, 0, 0, 0, mask, 0) : -1;
    if (rc != 0)
        return logError(rc, "Cannot switch to module #%d (%s)", module,
                        cmdMgr ? cmdMgr->lastError().c_str() : "not connected");
    return 0;
}

void Mpx2Dev::detectModules()
{
    logFunction("Detect modules");
    pinState.M1 = false;
    pinState.ENIN = true;
    pinState.M0 = true;
    pinState.OUTEN = false;
    unsigned char reply[16] = {};
    for (int round = 0; round < 2; ++round) {
        pinState.RST = false;
        sendPins();
        sleepMs(1);
        pinState.RST = true;
        sendPins();
        cmdMgr->send(P::PERF_TPX, CMD_TPX_CLKTEST, 0, 0, 0, 0, P::FLAG_O);
        std::memset(reply, 0, sizeof reply);
        size_t got = 15;
        cmdMgr->receiveRaw(reply, &got, 0.5, false);
    }
    modulesPresent = 0;
    std::string active = "Active modules: ";
    for (int m = 0; m < kModules; ++m) {
        bool answered = true;
        for (int i = 1; i < 15; ++i) {
            const bool bit = (reply[i] >> m) & 1;
            if (bit != (i % 2 == 0))
                answered = false;
        }
        if (modules[m] != 0 && (answered || modules[m] > 0)) {
            modules[m] = 1;
            ++modulesPresent;
            active += std::to_string(m) + " ";
        } else {
            modules[m] = 0;
        }
    }
    logMsg("%s", active.c_str());
    pinState.RST = false;
    sendPins();
    pinState.RST = true;
    pinState.OUTEN = false;
    sendPins();
}

int Mpx2Dev::getChipCount()
{
    logFunction("Get Chip Count");
    pinState.OUTEN = false;
    pinState.RST = false;
    pinState.ENIN = true;
    pinState.M0 = true;
    pinState.M1 = false;
    sendPins();
    pinState.RST = true;
    sendPins();
    setChipCount(0);
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] <= 0)
            continue;
        if (int rc = switchModule(m))
            return rc;
        const unsigned char ones[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const unsigned char zeros[14] = {};
        if (log)
            log->dumpContents = false;
        cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, ones, sizeof ones, P::FLAG_D | P::FLAG_O | P::FLAG_A);
        pinState.ENIN = true;
        pinState.OUTEN = true;
        sendPins();
        cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, zeros, sizeof zeros, P::FLAG_D | P::FLAG_O | P::FLAG_A);
        if (log)
            log->dumpContents = true;
        unsigned char reply[16] = {};
        size_t got = 14;
        const int rc = cmdMgr->receiveRaw(reply, &got, 0.2, false);
        if (rc < 0)
            return logError(rc, "Cannot not set DAC stream (%s)", cmdMgr->lastError().c_str());
        int count = 0;
        for (size_t i = 1; i < got; ++i)
            if (reply[i] == 0xFF)
                ++count;
        if (count >= 11)
            count = 0;
        logMsg("Module %d chip count: %d", m, count);
        moduleChips[m] = count;
        setChipCount(chips + count);
        if (count == 0)
            modules[m] = 0;
        pinState.RST = false;
        sendPins();
        pinState.RST = true;
        pinState.OUTEN = false;
        sendPins();
    }
    modulesPresent = 0;
    for (int m = 0; m < kModules; ++m)
        if (modules[m] > 0)
            ++modulesPresent;
    return 0;
}

int Mpx2Dev::readChipInfo()
{
    chipIds.clear();
    std::vector<uint16_t> dacs(size_t(chips) * 14);
    for (int c = 0; c < chips; ++c)
        std::copy(DEF_DACS, DEF_DACS + 14, dacs.begin() + long(c) * 14);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip + 1, 0);
    const bool wasTimepix = timepix;
    timepix = true;
    const int rc = setDACs(dacs.data(), dacs.size(), readBack.data(), 0, 0, 0, 0, 0, 1.0, true);
    timepix = wasTimepix;
    if (rc != 0)
        return rc;
    size_t prior = 0;
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] == 0 || moduleChips[m] <= 0)
            continue;
        bool valid = false;
        getChipIDsFromDACStreamMpx2(readBack.data() + 1 + kDacBytesPerChip * prior, unsigned(moduleChips[m]), &valid,
                                    chipIds);
        timepix = valid;
        prior += size_t(moduleChips[m]);
    }
    return 0;
}

void Mpx2Dev::initBackupStreams()
{
    matrixBackupBuf.resize(size_t(chips) * kChipPixels);
    std::fill(matrixBackupBuf.data, matrixBackupBuf.data + matrixBackupBuf.size, uint16_t(0));
    dacBackupBuf.resize(size_t(chips) * 14);
    std::fill(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size, uint16_t(0));
}

// ---------------------------------------------------------------------------------------------
// Settings, parameters, status

int Mpx2Dev::loadSettings(const char* path)
{
    const std::string file = path ? path : "";
    if (!fileExists(file)) {
        logError(0, "The settings file %s does not exists !", file.c_str());
        return 0;
    }
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    ini.LoadFile(file.c_str());
    const char* section = ladderMember ? serialText.c_str() : "Settings";
    debugLog = ini.GetBoolValue(section, "DebugLog", debugLog);
    logRotate = ini.GetBoolValue(section, "LogRotate", logRotate);
    readParallelFlag = ini.GetBoolValue(section, "ReadParallel", readParallelFlag);
    for (int m = 0; m < kModules; ++m)
        modules[m] = int(ini.GetLongValue(section, str::format("Module%d", m).c_str(), -1));
    return 0;
}

int Mpx2Dev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2Dev*>(user);
    if (self && param && !read && std::strcmp(param->name(), "DebugLog") == 0)
        self->onWriteParam(param);
    return 0;
}

void Mpx2Dev::onWriteParam(zv::IParam* param)
{
    const bool on = param->getBOOL() || debugLog;
    SyncHold hold(logLock);
    if (!log)
        return;
    log->logLevel = on ? LL_DBG : LL_MSG;
    log->log(LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
}

int Mpx2Dev::paramReadSetFuncCpu(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2Dev*>(user);
    if (!self || !param)
        return 0;
    if (read)
        self->onReadParamCpu();
    else
        self->onWriteParamCpu(param);
    return 0;
}

void Mpx2Dev::onReadParamCpu()
{
    if (!cpu || nowSeconds() - lastCpuRead <= 0.5)
        return;
    AcqDevHold hold(acqLock, devLock);
    if (!cpu)
        return;
    cpuReadInProgress = true;
    cpu->dumpValuesToParams(params);
    lastCpuRead = nowSeconds();
    cpuReadInProgress = false;
}

void Mpx2Dev::onWriteParamCpu(zv::IParam* param)
{
    if (cpuReadInProgress)
        return;
    AcqDevHold hold(acqLock, devLock);
    if (!cpu)
        return;
    const int index = cpu->valueIndex(param->name());
    param->enableChangeFunction(false);
    int error = 0;
    const double value = str::toNum<double>(param->getString(), &error, false);
    if (error == 0) {
        logFunction("Set Cpu Parameter");
        cpu->setValue(uint8_t(index & 0xFF), float(value));
    }
    param->enableChangeFunction(true);
}

bool Mpx2Dev::tryStatusLocks(bool* acqHeld)
{
    *acqHeld = acqLock.lock(100);
    if (!*acqHeld)
        return false;
    if (devLock.lock(100))
        return true;
    acqLock.unlock();
    *acqHeld = false;
    return false;
}

int Mpx2Dev::deviceStatus()
{
    bool acqHeld = false;
    if (!tryStatusLocks(&acqHeld))
        return status;
    if (cmdMgr && cpu) {
        cmdMgr->logCommands = false;
        cmdMgr->logReceivedData = true;
        logFunction("Get Device Status");
        const int code = cpu->getStatus();
        int result = ZV_DEVSTATUS_OK;
        if (code < 0) {
            // No whole reply: a board that no longer answers is no board that is fine.
            logError(-1, "Cannot read the device status (%s)", cmdMgr->lastError().c_str());
            result = ZV_DEVSTATUS_ERROR;
        } else if (code == 1)
            result = ZV_DEVSTATUS_WARNING;
        else if (code == 2 || code == 4)
            result = ZV_DEVSTATUS_ERROR;
        if (result == ZV_DEVSTATUS_ERROR && code >= 0) {
            if (cpu->overTemperature) {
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
        allLogging(true);
    }
    devLock.unlock();
    acqLock.unlock();
    return status;
}

const char* Mpx2Dev::deviceStatusText()
{
    bool acqHeld = false;
    if (!tryStatusLocks(&acqHeld))
        return statusText.c_str();
    if (cmdMgr && cpu) {
        cmdMgr->logCommands = false;
        cmdMgr->logReceivedData = true;
        statusText = cpu->getStatusText();
        allLogging(true);
    }
    devLock.unlock();
    acqLock.unlock();
    return statusText.c_str();
}

int Mpx2Dev::resetMedipix()
{
    SyncHold hold(devLock);
    logFunction("Reset Medipix");
    pinState.RST = false;
    int rc = sendPins();
    pinState.RST = true;
    const int second = sendPins();
    return rc != 0 ? rc : second;
}

int Mpx2Dev::recoverDevice()
{
    logFunction("Recover device");
    if (!ftdi || !cmdMgr)
        return logError(-1, "Could not recover device");
    if (!ftdi->isConnected()) {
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
        SyncHold hold(devLock);
        cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
    }
    if (std::memcmp(reply, "Firmware", 8) != 0)
        return logError(-1, "Could not recover device");
    {
        SyncHold hold(devLock);
        setPins(TpxPins());
    }
    setPower(false);
    setPower(true);
    sleepMs(100);
    resetMedipix();
    setBias(bias);
    double clock = timepixClock;
    setTimepixClock(&clock);
    const int dacs = setMpx2Dacs(dacBackupBuf.data, uint32_t(dacBackupBuf.size), 0, 0, 0, 0, 0);
    const int matrix = writeMatrix(matrixBackupBuf.data, matrixBackupBuf.size, false);
    if (dacs == 0 && matrix == 0)
        return 0;
    return logError(-2, "Could not recover device");
}

int Mpx2Dev::sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t)
{
    const size_t needed = kind == 0 ? 6 : kind == 1 ? 2 : 0;
    if (kind <= 2 && (!data || size < needed))
        return logError(ZV_ERR_INVALID_ARG, "Invalid raw data (%u bytes, kind %d needs at least %zu)", size,
                        int(kind), std::max<size_t>(needed, 1));
    if (kind > 2)
        return -1;
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint8_t f = uint8_t(flags & 0xFF);
    if (kind == 0)
        return cmdMgr->send(data[0], data[1], data[2], data[3], data[4], data[5], f);
    if (kind == 1)
        return cmdMgr->send(data[0], data[1], data + 2, size - 2, f);
    return cmdMgr->sendRaw(data, size);
}

int Mpx2Dev::receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t)
{
    if (kind != 0)
        return -1;
    if (!data || size == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid receive buffer (%u bytes)", size);
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    size_t got = size;
    const int rc = cmdMgr->receiveRaw(data, &got, 1.0, false);
    return rc < 0 ? rc : int(got);
}

int Mpx2Dev::setAcqMode(uint32_t mode)
{
    AMpx2Dev::setAcqMode(mode);
    hwTrigMode = mode & 3;
    return 0;
}

int Mpx2Dev::prepareAcquisition(double time)
{
    SyncHold hold(devLock);
    abortFlag = false;
    exposureTime = time;
    if (setTimer(time) != 0)
        return -1;
    if (setAcqClocks() != 0)
        return -2;
    eraseMatrix();
    zv::IParam* stg = params ? params->get("TriggerStg") : nullptr;
    setTriggerSettings(stg ? uint8_t(stg->getI32()) : 0);
    return 0;
}

void Mpx2Dev::setTriggerSettings(uint8_t settings)
{
    SyncHold hold(devLock);
    logFunction("Set Trigger");
    if (!cmdMgr)
        return;
    uint32_t value = settings;
    if (params && params->count() > 0) {
        zv::IParam* wait = params->get("TriggerWaitForReady");
        zv::IParam* master = params->get("TriggerMaster");
        zv::IParam* level = params->get("TriggerOutLevel");
        value |= uint32_t(wait && wait->getI32() != 0) << 2;
        value |= uint32_t(master && master->getI32() != 0) << 3;
        value |= uint32_t(level && uint8_t(level->getI32()) != 0) << 4;
    }
    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_TRGSTG, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                 uint8_t(value), 0);
}

int Mpx2Dev::beginExposure(uint32_t triggerBits)
{
    logFunction("Start Acquisition");
    if (!cmdMgr)
        return logError(1, kNoChip);
    pinState.ACQOVER = true;
    pinState.OUTEN = false;
    sendPins();
    return cmdMgr->send(P::PERF_ACQ, CMD_ACQ_START, uint8_t(triggerBits), 0, 0, 1, P::FLAG_O);
}

int Mpx2Dev::awaitEndPacket(double timeoutSeconds, bool pause)
{
    unsigned char endPacket[9] = {0};
    const int rc = cmdMgr->waitForPacket(timeoutSeconds, &abortFlag, endPacket, sizeof endPacket, false, pause);
    if (rc == -2)
        cmdMgr->waitForPacket(0.4, nullptr, endPacket, sizeof endPacket, true, false);
    return rc;
}

void Mpx2Dev::endExposure()
{
    pinState.ACQOVER = false;
    pinState.OUTEN = false;
    sendPins();
    cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
}

int Mpx2Dev::startSingleAcquisition()
{
    SyncHold hold(devLock);
    return beginExposure(0);
}

int Mpx2Dev::doSingleAcquisition()
{
    int rc = 0;
    {
        SyncHold hold(devLock);
        rc = beginExposure(hwTrigMode * 2);
    }
    if (rc != 0)
        return rc;
    const bool triggered = hwTrigMode != 0;
    rc = awaitEndPacket(triggered ? 1e100 : exposureTime + 2.0, triggered || exposureTime > 1.0);
    const std::string waitError = rc != 0 ? cmdMgr->lastError() : std::string();
    {
        SyncHold hold(devLock);
        endExposure();
    }
    if (rc != 0 && !abortFlag)
        return logError(-4, "Acquisition timeout (%s)", waitError.c_str());
    return 0;
}

int Mpx2Dev::waitForAcqFinish(bool shortWait)
{
    if (!cmdMgr)
        return logError(1, kNoChip);
    const int rc = awaitEndPacket(shortWait ? 0.5 : exposureTime + 2.0, exposureTime > 1.0);
    if (rc != 0 && !abortFlag)
        return logError(-4, "Acquisition timeout (%s)", cmdMgr->lastError().c_str());
    SyncHold hold(devLock);
    endExposure();
    return 0;
}

int Mpx2Dev::startAcquisition(uint32_t count, double time)
{
    if (threadActive)
        return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
    frameCount = count;
    if (const int rc = prepareAcquisition(time))
        return rc;
    threadActive = true;
    ++threadsAlive;
    const int rc = startAcqThread();
    if (rc != 0) {
        threadActive = false;
        --threadsAlive;
    }
    return rc;
}

int Mpx2Dev::stopAcquisition()
{
    if (!ready())
        return logError(1, kNoChip);
    abortFlag = true;
    SyncHold hold(devLock);
    logFunction("Stop Acquisition");
    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
    running = false;
    return 0;
}

void Mpx2Dev::finishSeries(bool failed)
{
    dispatcher.stopThread();
    setBusy(false);
    running = false;
    // The core may start the next series from its handler of the closing event.
    threadActive = false;
    // Exactly one closing event: a failed series never also reports "finished".
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, -1, false);
    else if (abortFlag)
        dispatcher.setEvent(ZV_HWEVT_ACQ_ABORTED, 0, false);
    else
        dispatcher.setEvent(ZV_HWEVT_ACQ_FINISHED, 0, false);
}

void Mpx2Dev::acqFunc()
{
    setBusy(true);
    running = true;
    dispatcher.startThread();
    frameTaken.set();
    bool failed = false;
    // A frame is repeated at most once after a recovery; a second failure ends the series.
    bool retried = false;
    for (uint64_t i = 0; i < frameCount && !abortFlag;) {
        acqLock.lock(ZV_TIMEOUT_INFINITE);
        if (swStart && !waitForSoftwareTrigger(&abortFlag)) {
            acqLock.unlock();
            break;
        }
        if (abortFlag) {
            acqLock.unlock();
            break;
        }
        if (doSingleAcquisition() != 0) {
            if (retried || recoverDevice() != 0) {
                failed = true;
                acqLock.unlock();
                break;
            }
            // The board's exposure is ended without taking it for a user's stop.
            {
                SyncHold hold(devLock);
                if (cmdMgr) {
                    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
                    drainSurplus(0.2, 10);
                }
            }
            eraseMatrix();
            running = true;
            retried = true;
            acqLock.unlock();
            continue;
        }
        if (abortFlag) {
            acqLock.unlock();
            break;
        }
        while (!frameTaken.wait(300) && !abortFlag) {
        }
        if (abortFlag) {
            acqLock.unlock();
            break;
        }
        int rc = 0;
        {
            SyncHold hold(devLock);
            rc = readMatrixFromDevice();
        }
        if (rc != 0) {
            if (retried) {
                logError(-1, "Reading matrix from device failed again");
                failed = true;
                acqLock.unlock();
                break;
            }
            recoverDevice();
            running = true;
            logError(1, "Reading matrix from device failed, reattempting acq.");
            frameTaken.set();
            retried = true;
            acqLock.unlock();
            continue;
        }
        frameTaken.reset();
        acqLock.unlock();
        retried = false;
        setBusy(false);
        const bool last = i + 1 == frameCount;
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), !last);
        setBusy(true);
        ++i;
    }
    finishSeries(failed);
    --threadsAlive;
}

void Mpx2Dev::waitForThread()
{
    if (threadsAlive == 0)
        return;
    abortFlag = true;
    const double deadline = nowSeconds() + kThreadStopSeconds + exposureTime;
    while (threadsAlive > 0 && nowSeconds() < deadline)
        sleepMs(2);
    if (threadsAlive > 0)
        logError(-1, "The acquisition thread did not end within %.1f s", kThreadStopSeconds + exposureTime);
}

void Mpx2Dev::addMetaDataToFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    const double current = senseCurrent, voltage = senseVoltage, temperature = senseTemperature;
    frame->addMetaData("BiasCurrentSense", "Bias Current Sense [V]", ZV_FRAMETYPE_DOUBLE, &current, sizeof current);
    frame->addMetaData("BiasVoltageSense", "Bias Voltage Sense [V]", ZV_FRAMETYPE_DOUBLE, &voltage, sizeof voltage);
    if (temperature != 0)
        frame->addMetaData("DetectorTemperature", "Detector Temperature [C]", ZV_FRAMETYPE_DOUBLE, &temperature,
                           sizeof temperature);
}

zv::IData* Mpx2Dev::lastData()
{
    if (!core || !core->dataMgr() || chips <= 0)
        return nullptr;
    zv::IMpxFrame* frame = core->dataMgr()->createFrame(uint32_t(chips) * 256, 256, ZV_FRAMETYPE_I16);
    if (!frame)
        return nullptr;
    zv::RefDataBuff<uint8_t> view;
    if (frame->data(&view) != 0 || readFrameMatrix(view.dataByte(), view.byteSize()) != 0) {
        frame->destroy();
        return nullptr;
    }
    addMetaDataToFrame(frame);
    return frame;
}

// ---------------------------------------------------------------------------------------------
// DACs and analog control

int Mpx2Dev::setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int, int senseChip,
                     int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush)
{
    AcqDevHold hold(acqLock, devLock);
    logFunction("Set DACs");
    const size_t perChip = timepix ? 14 : 15;
    if (!values || size_t(chips) * perChip > count)
        return -1;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    pinState.M0 = true;
    pinState.M1 = false;
    if (values != dacBackupBuf.data) {
        dacBackupBuf.resize(count);
        std::copy(values, values + count, dacBackupBuf.data);
    }
    const uint8_t dataFlags = P::FLAG_D | P::FLAG_O | P::FLAG_A;
    int c = 0;
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] <= 0)
            continue;
        if (int rc = switchModule(m))
            return rc;
        const int n = moduleChips[m];
        if (n <= 0)
            continue;
        std::string line = "DACs: ";
        for (size_t i = 0; i < perChip; ++i)
            line += std::to_string(dacBackupBuf.data[size_t(c) * perChip + i]) + " ";
        logDbg("%s", line.c_str());
        const size_t bytes = size_t(n) * kDacBytesPerChip;
        std::vector<unsigned char> s(bytes, 0xFF);
        // Receives the chain's answer of the module; a short answer is a failure.
        const auto receiveModule = [&](unsigned char* into) {
            size_t got = bytes;
            const int rc = cmdMgr->receiveRaw(into, &got, timeoutSeconds, false);
            if (rc < 0)
                return logError(rc, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
            if (got < bytes)
                return logError(-1, "Cannot not set DACs (received %zu of %zu bytes)", got, bytes);
            return 0;
        };
        if (timepix && !noFlush) {
            pinState.ENIN = false;
            pinState.OUTEN = true;
            sendPins();
            cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), bytes, dataFlags);
            pinState.ENIN = true;
            pinState.OUTEN = false;
            sendPins();
            if (int rc = receiveModule(s.data()))
                return rc;
            std::fill(s.begin(), s.end(), 0xFF);
        }
        const bool selected = senseChip >= c && senseChip < c + n;
        dacsToStreamMPX2(values + size_t(c) * perChip, s.data(), n, timepix, selected ? senseChip - c : -1,
                         selected ? dacCode : 0, selected ? mode : 0, value);
        pinState.ENIN = false;
        pinState.OUTEN = true;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), bytes, dataFlags);
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        if (sent != 0)
            return logError(sent, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
        if (int rc = receiveModule(readBack + size_t(c) * kDacBytesPerChip))
            return rc;
        c += n;
    }
    return 0;
}

int Mpx2Dev::setDacs(const uint16_t* values, uint32_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

int Mpx2Dev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                         uint32_t value)
{
    if (!ready())
        return logError(1, kNoChip);
    const size_t needed = size_t(chips) * size_t(dacCount());
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values for %zu needed)", count, needed);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip + 1, 0);
    return setDACs(values, count, readBack.data(), chip, senseChip, dacCode, mode, value, 1.5, false);
}

int Mpx2Dev::restoreDacs()
{
    return setMpx2Dacs(dacBackupBuf.data, uint32_t(dacBackupBuf.size), 0, 0, 0, 0, 0);
}

int Mpx2Dev::setBias(double volts)
{
    if (overTemp)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    AcqDevHold hold(acqLock, devLock);
    bias = volts;
    logFunction("Set Bias");
    if (biasInCpuFlag && cpuBiasIndex >= 0 && cpu) {
        cpu->setValue(uint8_t(cpuBiasIndex), float(std::fabs(volts)));
        return 0;
    }
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    const IBBiasParams& b = biasParams;
    const double v = std::min(std::max(volts, b.minBias), b.maxBias);
    double code;
    if (b.setCoeffA != 0 || b.setCoeffB != 0)
        code = b.setCoeffB + b.setCoeffA * v + 0.5;
    else if (b.biasCoeff != 0)
        code = v * (-2.276785714285714) / b.biasCoeff + 255;
    else
        return -1; // no calibration and no coefficient: no bias range to set
    long truncated = std::isfinite(code) ? long(std::trunc(std::max(std::min(code, 1e6), -1e6))) : 0;
    if (truncated > 255)
        truncated = 255;
    if (truncated < 2)
        truncated = 1;
    const unsigned char byte = uint8_t(truncated);
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x10, 0x00, 0x00, 0x05, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    rc = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_DATA, &byte, 1, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 4, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SEND, 0, 0, 0, 0, 0);
    const int released = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int Mpx2Dev::getADC(uint8_t channel, uint16_t* value, bool flag)
{
    AcqDevHold hold(acqLock, devLock);
    logFunction("Read ADC");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    cmdMgr->logCommands = false;
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x20, 0x00, 0x00, 0x05, 0);
    if (rc != 0) {
        allLogging(true);
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    }
    const uint8_t second = uint8_t(((channel & 1) << 7) | (flag ? 0x40 : 0));
    for (int t = 0; t < 3 && rc == 0; ++t) {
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
    unsigned char reply[6] = {};
    size_t got = sizeof reply;
    if (rc == 0)
        rc = cmdMgr->receiveRaw(reply, &got, 1.0, false);
    cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
    allLogging(true);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    if (got < sizeof reply)
        return logError(-1, "Reading ADC failed - not enough data received (%zu < %zu)", got, sizeof reply);
    if (value)
        *value = uint16_t(((reply[4] & 0x0F) << 8) | reply[5]);
    return 0;
}

double Mpx2Dev::adcValue(uint32_t channel)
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

int Mpx2Dev::analogValue(uint32_t, double* value)
{
    if (!value)
        return logError(ZV_ERR_INVALID_ARG, "Invalid analog value (no place for the value)");
    uint16_t reading = 0;
    const int rc = getADC(0, &reading, true);
    if (rc != 0)
        return rc;
    *value = reading * 5.0 / 4096;
    return 0;
}

void Mpx2Dev::readSenseValuesFromCpu()
{
    if (nowSeconds() - lastSenseRead < 1.0)
        return;
    logFunction("Read cpu values");
    lastSenseRead = nowSeconds();
    if (!cpu)
        return;
    cpuReadInProgress = true;
    cpu->dumpValuesToParams(params);
    cpuReadInProgress = false;
}

int Mpx2Dev::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!running) {
        SyncHold hold(devLock);
        const auto paramValue = [&](const char* n) {
            if (!params || !params->hasParam(n))
                return 0.0;
            zv::IParam* p = params->get(n);
            p->enableChangeFunction(false);
            const double value = p ? str::toNumDef<double>(p->getString(), 0.0) : 0.0;
            p->enableChangeFunction(true);
            return value;
        };
        const IBBiasParams& b = biasParams;
        if (biasInCpuFlag && cpu) {
            readSenseValuesFromCpu();
            senseVoltage = paramValue("BiasVolt");
            senseCurrent = paramValue("BiasCurr");
            senseTemperature = paramValue("TempDet");
        } else {
            const bool wantVolts = volts || !current;
            const bool wantCurrent = current || !volts;
            uint16_t reading = 0;
            if (wantVolts && getADC(b.voltSenseChannel, &reading, true) == 0) {
                const double v = reading * 5.0 / 4096;
                if (b.voltCoeffA == 0 && b.voltCoeffB == 0)
                    senseVoltage = std::fabs(b.biasCoeff) * (v - 2.5) * 100 / 1.3;
                else if (b.setCoeffA == 0 && b.setCoeffB == 0)
                    senseVoltage = 0;
                else
                    senseVoltage = b.voltCoeffA * v + b.voltCoeffB;
            }
            if (wantCurrent && getADC(b.currSenseChannel, &reading, true) == 0) {
                const double v = reading * 5.0 / 4096;
                if (b.currCoeffA != 0 || b.currCoeffB != 0 || b.currCoeffC != 0 || b.currCoeffD != 0) {
                    const double u = b.currCoeffA * v + b.currCoeffB;
                    senseCurrent = b.currCoeffC * u * std::exp(b.currCoeffD * std::fabs(u));
                } else if (b.currCoeff1 != 0) {
                    const double y = (v - 2.5) * 1000 / b.currCoeff1;
                    senseCurrent = b.currCoeff2 * y * std::exp(b.currCoeff3 * std::fabs(y));
                } else {
                    senseCurrent = 0;
                }
            }
        }
    }
    if (volts)
        *volts = senseVoltage;
    if (current)
        *current = senseCurrent;
    return senseVoltage == 0 && senseCurrent == 0 ? -1 : 0;
}

int Mpx2Dev::setPower(bool on)
{
    SyncHold hold(devLock);
    logFunction("Set Medipix Power");
    pinState.PWR = on;
    pinState.RST = false;
    const int rc = sendPins();
    if (cpu)
        cpu->setPower(on);
    return rc;
}

int Mpx2Dev::setInterfaceDac(int8_t index, double value)
{
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    if (value < 0)
        return 0;
    if (index > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
    return 0;
}

int Mpx2Dev::setTimer(double seconds)
{
    if (!ready())
        return logError(1, kNoChip);
    // The shutter counter has 48 bits of 50 MHz ticks.
    const double maxSeconds = double((uint64_t(1) << 48) - 1) / 5e7;
    if (!(seconds >= 0) || seconds > maxSeconds)
        return logError(ZV_ERR_INVALID_ARG, "Invalid exposure time (%g s). Range is 0-%g s.", seconds, maxSeconds);
    SyncHold hold(devLock);
    logFunction("Set Timer");
    const uint64_t ticks = uint64_t(std::floor(seconds * 5e7));
    const uint32_t low = uint32_t(ticks);
    const uint32_t high = uint32_t((ticks >> 32) & 0xFFFF);
    int rc = cmdMgr->send(P::PERF_ACQ, CMD_ACQ_CNTLOW, uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8),
                          uint8_t(low), 0);
    const int second = cmdMgr->send(P::PERF_ACQ, CMD_ACQ_CNTHIGH, uint8_t(high >> 24), uint8_t(high >> 16),
                                    uint8_t(high >> 8), uint8_t(high), 0);
    return rc != 0 ? rc : second;
}

int Mpx2Dev::setTimepixClock(double* clock)
{
    if (!clock || !(*clock > 0) || *clock > kMaxTimepixClockMHz)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (%g MHz). Range is above 0 up to %g MHz.",
                        clock ? *clock : 0.0, kMaxTimepixClockMHz);
    AcqDevHold hold(acqLock, devLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t divider = uint32_t(50.0 / *clock + 0.5);
    const double actual = 50.0 / divider;
    const int rc = cmdMgr->send(P::PERF_ACQ, CMD_ACQ_DIV2, uint8_t(divider >> 24), uint8_t(divider >> 16),
                                uint8_t(divider >> 8), uint8_t(divider), 0);
    *clock = actual;
    timepixClock = actual;
    return rc;
}

int Mpx2Dev::setAcqClocks()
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
    const auto sendValue = [&](uint8_t command, uint32_t v) {
        return cmdMgr->send(P::PERF_ACQ, command, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 0);
    };
    int sum = sendValue(CMD_ACQ_CNT1, uint32_t(count) & 0xFFFFFF);
    sum += sendValue(CMD_ACQ_DIV1, uint32_t(divider));
    sum += sendValue(CMD_ACQ_PSWAIT, uint32_t(delay) & 0xFFFF);
    sum += sendValue(CMD_ACQ_CNT3, 10);
    sum += sendValue(CMD_ACQ_DIV3, 100);
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Pixel configuration and matrix

int Mpx2Dev::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (!ready())
        return logError(1, kNoChip);
    if (!bytes && size)
        return logError(ZV_ERR_INVALID_ARG, "Invalid pixel configuration (no data for %zu bytes)", size);
    std::vector<uint16_t> values(size);
    for (size_t i = 0; i < size; ++i)
        values[i] = pixelWord(bytes[i], timepix);
    return writeMatrix(values.data(), values.size(), false);
}

int Mpx2Dev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    if (!ready())
        return logError(1, kNoChip);
    const size_t needed = size_t(chips) * kChipPixels;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size (%zu values, the chips need %zu)", values ? count : 0,
                        needed);
    AcqDevHold hold(acqLock, devLock);
    logFunction("Write Matrix");
    if (values != matrixBackupBuf.data) {
        matrixBackupBuf.resize(count);
        std::copy(values, values + count, matrixBackupBuf.data);
    }
    size_t offset = 0;
    std::vector<uint16_t> converted;
    std::vector<unsigned char> s;
    for (int m = 0; m < kModules; ++m) {
        if (modules[m] <= 0)
            continue;
        if (int rc = switchModule(m))
            return rc;
        const size_t n = size_t(moduleChips[m]);
        if (n == 0)
            continue;
        const uint16_t* source = values + offset;
        if (convert) {
            converted.assign(source, source + n * kChipPixels);
            convertCountsMpx2(converted.data(), converted.size(), false);
            source = converted.data();
        }
        s.assign(n * kChipStream, 0);
        serializeMpx2(source, n * kChipPixels, s.data(), s.size(), true);
        pinState.M1 = true;
        pinState.OUTEN = false;
        pinState.ENIN = false;
        pinState.M0 = false;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), s.size(),
                                      P::FLAG_D | P::FLAG_O | P::FLAG_A);
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        pinState.M0 = false;
        pinState.M1 = false;
        sendPins();
        if (sent != 0)
            return logError(1, "Cannot write matrix (%s)", cmdMgr->lastError().c_str());
        offset += n * kChipPixels;
    }
    return 0;
}

void Mpx2Dev::drainSurplus(double timeoutSeconds, int reads)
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

int Mpx2Dev::readMatrixFromDevice()
{
    SyncHold hold(devLock);
    if (!ready())
        return logError(1, kNoChip);
    logFunction("Read Matrix");
    const auto sendValue = [&](uint8_t command, uint32_t v) {
        return cmdMgr->send(P::PERF_TPX, command, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v),
                            P::FLAG_O);
    };
    // The board ends a readout with its end packet (0x55, 0x01, ...): anything else in the
    // last nine bytes means more data follow.
    const auto endsCleanly = [](const unsigned char* data, size_t got) {
        return got < 10 || data[got - 9] == 0x55 || data[got - 8] == 0x01;
    };
    if (!readParallelFlag) {
        size_t offset = 0;
        for (int m = 0; m < kModules; ++m) {
            if (modules[m] <= 0)
                continue;
            if (int rc = switchModule(m))
                return rc;
            const size_t n = size_t(moduleChips[m]);
            if (n == 0)
                continue;
            const size_t expected = n * kChipStream + 7;
            if (offset + expected > stream.size)
                return logError(-1, "Reading matrix failed - stream buffer too small (%zu < %zu)", stream.size,
                                offset + expected);
            pinState.M0 = false;
            pinState.M1 = false;
            pinState.OUTEN = true;
            sendPins();
            pinState.ENIN = false;
            pinState.PS = false;
            sendPins();
            sendValue(CMD_TPX_READSIZE, uint32_t(n * kChipStream - 3));
            sendValue(CMD_TPX_READOUT, uint32_t(n * kChipReadoutBits - 2));
            size_t got = expected;
            const int rc = cmdMgr->receiveRaw(stream.data + offset, &got, 1.5, false);
            if (rc == 0 && !endsCleanly(stream.data + offset, got)) {
                logError(1, "Reading more data");
                drainSurplus(0.2, 100);
            }
            pinState.ENIN = true;
            pinState.OUTEN = false;
            sendPins();
            if (rc < 0)
                return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
            if (got < expected)
                return logError(1, "Reading matrix failed - not enough data received (%u < %u)", unsigned(got),
                                unsigned(expected));
            offset += n * kChipStream + 8;
        }
        return 0;
    }
    if (int rc = switchModule(-1))
        return rc;
    const size_t channels = size_t(modulesPresent);
    if (channels == 0)
        return logError(1, kNoChip);
    const size_t cpc = size_t(chips) / channels;
    const size_t x = cpc >= 2 && cpc <= 4 ? 2 : 0;
    const size_t expected = size_t(chips) * kChipStream - channels * x + 9;
    if (expected > stream.size)
        return logError(-1, "Reading matrix failed - stream buffer too small (%zu < %zu)", stream.size, expected);
    pinState.M1 = false;
    pinState.OUTEN = true;
    pinState.ENIN = false;
    pinState.M0 = false;
    pinState.PS = false;
    sendPins();
    sendValue(CMD_TPX_READSIZE, uint32_t(expected - 10));
    sendValue(CMD_TPX_READOUT, uint32_t(cpc * kChipReadoutBits - 2));
    size_t got = expected;
    const int rc = cmdMgr->receiveRaw(stream.data, &got, 0.5, false);
    if (rc == 0 && !endsCleanly(stream.data, got))
        drainSurplus(1.0, 20);
    pinState.ENIN = true;
    pinState.OUTEN = false;
    sendPins();
    if (rc < 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
    if (got < expected)
        return logError(-1, "Reading matrix failed - not enough data received (%u < %u)", unsigned(got),
                        unsigned(expected));
    return 0;
}

namespace {

// The parallel readout's de-interleave for S = 2 to 7 channels, 32 bytes of every channel at a
// time: the low lane of each input vector holds 16 bytes of the first 16 x S-byte window, the
// high lane those of the next window, so one in-lane shuffle per input vector and channel
// moves a channel's bytes into place for both halves. Returns the bytes done.
template <size_t S>
__attribute__((target("avx2"))) size_t deinterleaveAvx2(const unsigned char* source, size_t sourceSize, size_t length,
                                                         unsigned char* const* out)
{
    __m256i masks[S][S];
    for (size_t c = 0; c < S; ++c)
        for (size_t j = 0; j < S; ++j) {
            alignas(32) uint8_t m[32];
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = c + i * S;
                m[i] = m[16 + i] = at / 16 == j ? uint8_t(at % 16) : 0x80;
            }
            masks[c][j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
        }
    constexpr size_t half = 16 * S;
    size_t k = 0;
    for (; k + 32 <= length && (k / 32 + 1) * 2 * half <= sourceSize; k += 32) {
        const unsigned char* from = source + (k / 32) * 2 * half;
        __m256i in[S];
        for (size_t j = 0; j < S; ++j)
            in[j] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(from + half + 16 * j),
                                        reinterpret_cast<const __m128i*>(from + 16 * j));
        for (size_t c = 0; c < S; ++c) {
            __m256i acc = _mm256_shuffle_epi8(in[0], masks[c][0]);
            for (size_t j = 1; j < S; ++j)
                acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(in[j], masks[c][j]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c] + k), acc);
        }
    }
    return k;
}

// The same with four windows in the four lanes of a 512-bit vector, where the processor has
// the byte shuffles of AVX-512BW: each input vector is one 16-byte load broadcast and three
// merged into their lanes, and every shuffle serves four windows.
template <size_t S>
__attribute__((target("avx512bw"))) size_t deinterleaveAvx512(const unsigned char* source, size_t sourceSize,
                                                              size_t length, unsigned char* const* out)
{
    __m512i masks[S][S];
    for (size_t c = 0; c < S; ++c)
        for (size_t j = 0; j < S; ++j) {
            alignas(16) uint8_t m[16];
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = c + i * S;
                m[i] = at / 16 == j ? uint8_t(at % 16) : 0x80;
            }
            masks[c][j] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
        }
    constexpr size_t window = 16 * S;
    size_t k = 0;
    for (; k + 64 <= length && (k / 64 + 1) * 4 * window <= sourceSize; k += 64) {
        const unsigned char* from = source + (k / 64) * 4 * window;
        __m512i in[S];
#pragma GCC unroll 8
        for (size_t j = 0; j < S; ++j) {
            const auto chunk = [&](size_t w) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + w * window + 16 * j));
            };
            __m512i v = _mm512_broadcast_i32x4(chunk(0));
            v = _mm512_mask_broadcast_i32x4(v, 0x00F0, chunk(1));
            v = _mm512_mask_broadcast_i32x4(v, 0x0F00, chunk(2));
            in[j] = _mm512_mask_broadcast_i32x4(v, 0xF000, chunk(3));
        }
#pragma GCC unroll 8
        for (size_t c = 0; c < S; ++c) {
            __m512i acc = _mm512_shuffle_epi8(in[0], masks[c][0]);
#pragma GCC unroll 8
            for (size_t j = 1; j < S; ++j)
                acc = _mm512_or_si512(acc, _mm512_shuffle_epi8(in[j], masks[c][j]));
            _mm512_storeu_si512(out[c] + k, acc);
        }
    }
    return k;
}

// For an odd channel count the 16 bytes a channel takes from a window sit at 16 distinct
// positions (S and 16 have no common factor), so the window's chunks are first merged by
// position (one bitwise select each) and then put in order by a single shuffle: S shuffles per
// window instead of S x S.
// Like the other variants its loops are unrolled, so that the S input vectors stay in
// registers (an array indexed inside a loop is kept in memory).
template <size_t S>
__attribute__((target("avx512bw"))) size_t deinterleaveAvx512Odd(const unsigned char* source, size_t sourceSize,
                                                                 size_t length, unsigned char* const* out)
{
    static_assert(S % 2 == 1, "positions are distinct only for an odd channel count");
    // Built once: short calls (a TDI row) would otherwise spend their time on the tables.
    struct Tables {
        alignas(64) uint8_t select[S][S][64] = {};
        alignas(64) uint8_t order[S][64] = {};
        Tables()
        {
            for (size_t c = 0; c < S; ++c)
                for (size_t i = 0; i < 16; ++i) {
                    const size_t at = c + i * S;
                    for (size_t l = 0; l < 4; ++l) {
                        select[c][at / 16][16 * l + at % 16] = 0xFF;
                        order[c][16 * l + i] = uint8_t(at % 16);
                    }
                }
        }
    };
    static const Tables tables;
    const auto& select = tables.select;
    const auto& order = tables.order;
    constexpr size_t window = 16 * S;
    size_t k = 0;
    for (; k + 64 <= length && (k / 64 + 1) * 4 * window <= sourceSize; k += 64) {
        const unsigned char* from = source + (k / 64) * 4 * window;
        __m512i in[S];
#pragma GCC unroll 8
        for (size_t j = 0; j < S; ++j) {
            const auto chunk = [&](size_t w) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + w * window + 16 * j));
            };
            __m512i v = _mm512_broadcast_i32x4(chunk(0));
            v = _mm512_mask_broadcast_i32x4(v, 0x00F0, chunk(1));
            v = _mm512_mask_broadcast_i32x4(v, 0x0F00, chunk(2));
            in[j] = _mm512_mask_broadcast_i32x4(v, 0xF000, chunk(3));
        }
#pragma GCC unroll 8
        for (size_t c = 0; c < S; ++c) {
            __m512i v = _mm512_and_si512(in[0], _mm512_load_si512(select[c][0]));
#pragma GCC unroll 8
            for (size_t j = 1; j < S; ++j)
                v = _mm512_ternarylogic_epi32(v, in[j], _mm512_load_si512(select[c][j]), 0xF8);
            _mm512_storeu_si512(out[c] + k, _mm512_shuffle_epi8(v, _mm512_load_si512(order[c])));
        }
    }
    return k;
}

} // namespace

void Mpx2Dev::deinterleave(const unsigned char* source, size_t sourceSize, size_t channels, size_t length,
                           unsigned char* const* out)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512 = __builtin_cpu_supports("avx512bw");
    size_t k = 0;
    if (length == 0)
        return;
    if (channels == 1) {
        std::memcpy(out[0], source, length);
        return;
    }
    if (avx512) {
        switch (channels) {
        case 2: k = deinterleaveAvx512<2>(source, sourceSize, length, out); break;
        case 3: k = deinterleaveAvx512Odd<3>(source, sourceSize, length, out); break;
        case 4: k = deinterleaveAvx512<4>(source, sourceSize, length, out); break;
        case 5: k = deinterleaveAvx512Odd<5>(source, sourceSize, length, out); break;
        case 6: k = deinterleaveAvx512<6>(source, sourceSize, length, out); break;
        case 7: k = deinterleaveAvx512Odd<7>(source, sourceSize, length, out); break;
        default: break;
        }
    } else if (avx2) {
        switch (channels) {
        case 2: k = deinterleaveAvx2<2>(source, sourceSize, length, out); break;
        case 3: k = deinterleaveAvx2<3>(source, sourceSize, length, out); break;
        case 4: k = deinterleaveAvx2<4>(source, sourceSize, length, out); break;
        case 5: k = deinterleaveAvx2<5>(source, sourceSize, length, out); break;
        case 6: k = deinterleaveAvx2<6>(source, sourceSize, length, out); break;
        case 7: k = deinterleaveAvx2<7>(source, sourceSize, length, out); break;
        default: break;
        }
    }
    for (; k < length; ++k)
        for (size_t c = 0; c < channels; ++c)
            out[c][k] = source[c + k * channels];
}

int Mpx2Dev::getConvertedMatrix(uint16_t* matrix, size_t size, bool convert, bool fromSecondBuffer)
{
    if (!matrix)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    const size_t needed = size_t(chips) * kChipPixels;
    if (size < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid size for matrix (%zu < %zu)", size, needed);
    const Buffer<unsigned char>& source = fromSecondBuffer ? secondStream : stream;
    // Values that no chip stream fills are zeros.
    size_t decoded = 0;
    const auto decode = [&](const unsigned char* from, size_t length, size_t at) {
        if (at > decoded)
            std::fill(matrix + decoded, matrix + at, uint16_t(0));
        const size_t chipsHere = length / kChipStream;
        if (deserializeMpx2(from, length, matrix + at, size - at, true) == 0)
            decoded = at + chipsHere * kChipPixels;
        else
            decoded = std::max(decoded, at);
    };
    if (!readParallelFlag) {
        size_t offset = 0, pixel = 0;
        for (int m = 0; m < kModules; ++m) {
            const size_t n = size_t(moduleChips[m]);
            if (modules[m] <= 0 || n == 0)
                continue;
            const size_t length = n * kChipStream + 8;
            if (offset + 1 + length > source.size)
                break;
            decode(source.data + offset + 1, length, pixel);
            pixel += n * kChipPixels;
            offset += n * kChipStream + 8;
        }
    } else if (modulesPresent > 0) {
        const size_t channels = size_t(modulesPresent);
        const size_t cpc = size_t(chips) / channels;
        const size_t length = cpc * kChipStream;
        if (channels * length <= source.size) {
            // One scratch block per channel, each with a zero byte after its length bytes.
            const size_t stride = length + 1;
            channelScratch.resize(channels * stride);
            std::vector<unsigned char*> outs(channels);
            for (size_t c = 0; c < channels; ++c) {
                outs[c] = channelScratch.data + c * stride;
                outs[c][length] = 0;
            }
            deinterleave(source.data, source.size, channels, length, outs.data());
            for (size_t c = 0; c < channels; ++c)
                decode(outs[c] + 1, length, c * cpc * kChipPixels);
        }
    }
    if (decoded < size)
        std::fill(matrix + decoded, matrix + size, uint16_t(0));
    if (convert)
        convertCountsMpx2(matrix, size, true);
    return 0;
}

int Mpx2Dev::copyMatrixStreamToSecondBuffer()
{
    if (secondStream.size < stream.size)
        secondStream.resize(stream.size);
    if (stream.size)
        std::memcpy(secondStream.data, stream.data, stream.size);
    return 0;
}

int Mpx2Dev::readMatrix(uint16_t* values, size_t count, bool convert)
{
    const size_t needed = size_t(chips) * kChipPixels;
    if (count < needed) {
        frameTaken.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", (unsigned long)count, (unsigned long)needed);
    }
    if (!values) {
        frameTaken.set();
        return logError(1, "Read matrix: matrix cannot be NULL.");
    }
    if (running) {
        copyMatrixStreamToSecondBuffer();
        frameTaken.set();
        return getConvertedMatrix(values, needed, convert, true);
    }
    frameTaken.set();
    {
        AcqDevHold hold(acqLock, devLock);
        if (int rc = readMatrixFromDevice())
            return rc;
    }
    return getConvertedMatrix(values, needed, convert, false);
}

int Mpx2Dev::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), byteCount / sizeof(uint16_t), true);
}

int Mpx2Dev::eraseMatrix()
{
    if (!ready())
        return logError(1, kNoChip);
    SyncHold hold(devLock);
    logFunction("Erase matrix");
    readMatrixFromDevice();
    return 0;
}

} // namespace HwBrennor
