#include "mpx2devrow.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "codecs/mpx2stream.h"
#include "zv/IGUI.h"
#include "zv/IMpxFrame.h"

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

namespace HwBrennor {

namespace {

using P = BrennorCmdMgr;

constexpr uint8_t CMD_TPX_DATA = 0, CMD_TPX_PINS = 1, CMD_TPX_MUX = 2, CMD_TPX_READOUT = 4, CMD_TPX_READSIZE = 5;
constexpr uint8_t CMD_INF_INFO = 1;
constexpr uint8_t CMD_ACQ_START = 1, CMD_ACQ_STOP = 2, CMD_ACQ_CNTLOW = 3, CMD_ACQ_CNTHIGH = 4, CMD_ACQ_TRGSTG = 5,
                  CMD_ACQ_PSWAIT = 7, CMD_ACQ_CNT1 = 16, CMD_ACQ_DIV1 = 17, CMD_ACQ_DIV2 = 19, CMD_ACQ_CNT3 = 20,
                  CMD_ACQ_DIV3 = 21;
constexpr uint8_t CMD_SPI_DATA = 0, CMD_SPI_SET = 1, CMD_SPI_CS = 2, CMD_SPI_SEND = 3;
constexpr const char* kCompatibleFirmware = "Firmware 1.2 TRA (11.10.2016)";
constexpr const char* kNoChip = "Device not connected or no chip";
constexpr const char* kOverTemp = "Device allowed temperature exceeded, chips turned off.";
constexpr size_t kScratch = 100000;
constexpr size_t kPieceExtra = 18;  // bytes of a TDI piece beyond its rows' 449 bytes
constexpr size_t kPieceHeader = 9;  // bytes before the rows, after one leading byte per chip
constexpr int kDrainReads = 20;
constexpr double kThreadStopSeconds = 5.0;
constexpr double kMaxTimepixClockMHz = 100.0;
constexpr double kTicksPerSecond = 1e8; // the row board's 100 MHz shutter clock
constexpr uint32_t kReadoutBits = 917767;
constexpr uint32_t kRowReadoutBits = 3592; // 449 bytes per chip row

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

// Holds the device lock and then the acquisition lock.
struct DevAcqHold {
    SyncHold dev, acq;
    DevAcqHold(ThreadSyncObject& d, ThreadSyncObject& a) : dev(d), acq(a) {}
};

int sendValue(CmdMgr* cmdMgr, uint8_t peripheral, uint8_t command, uint32_t v, uint8_t flags)
{
    return cmdMgr->send(peripheral, command, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), flags);
}

} // namespace

Mpx2DevRow::Mpx2DevRow(const char* deviceName, zv::IZarvo* zarvo, const char* logsDir, const char* settings,
                       const char* bias)
    : AMpx2Dev(deviceName, zarvo, logsDir, settings), biasParams(bias ? bias : "", false),
      settingsPath(settings ? settings : ""), biasType(bias ? bias : "")
{
    frameTaken.reset();
    serialText = Mpx2Dev::getDevSerNum(name);
    info.name = "Brennor";
    info.type = ZV_DEVINFO_TYPE_BRENNOR;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = str::toNumDef<int>(serialText, 1, false);
    info.dataFormat = ZV_DATAFORMAT_FRAME;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.supportedAcqModes = 39; // hardware start and stop, software start, TDI
    mpx2Info = zv::_devMpx2Info{};
    timepixClock = 0.0;
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
}

Mpx2DevRow::~Mpx2DevRow()
{
    closeDevice();
    destroyParams();
}

void Mpx2DevRow::logFunction(const char* title)
{
    SyncHold hold(logLock);
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, title);
        log->logNoTime(LL_DBG, "\n" + std::string(117, '-') + "\n");
    }
}

int Mpx2DevRow::overTempRefusal()
{
    return overTemp ? logError(1, "%s", kOverTemp) : 0;
}

// ---------------------------------------------------------------------------------------------
// Bring-up

int Mpx2DevRow::initDevice()
{
    if (ftdi)
        closeDevice();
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
    overTemp = false;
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
    getChipCount();
    logMsg("ChipCount is: %d", chips);
    mpxInfo.chipCount = uint32_t(std::max(chips, 0));
    mpxInfo.pixelCount = uint32_t(std::max(chips, 0)) * kChipPixels;
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    if (chips < 1)
        logError(-1, "No chip connected");
    initBackupStreams();
    resetMedipix();
    if (chips > 0)
        readChipInfo();
    if (chipIds.size() != size_t(chips)) {
        resetDevice();
        logError(-1, "Invalid Chip IDs count (%u = %u)", unsigned(chipIds.size()), unsigned(chips));
        chips = 0;
        chipCount = 0;
        chipIds.clear();
    }
    if (!chipIds.empty()) {
        size_t k = 0;
        for (int c = 0; c < kChannels && k < chipIds.size(); ++c)
            if (channelFlags[c]) {
                logMsg("Channel %u, ChipID %d is: %s", unsigned(c), int(k), chipIds[k].c_str());
                ++k;
            }
    }
    connected = true;
    if (chips > 0) {
        noChip = false;
        double clock = 10.0;
        timepixClock = clock;
        setTimepixClock(&clock);
    }
    mpxInfo.biasMin = biasParams.minBias;
    mpxInfo.biasMax = biasParams.maxBias;
    stream.resize(size_t(chips) * kChipStream + 100);
    secondStream.resize(size_t(chips) * kChipStream + 100);
    std::memset(stream.data, 0, stream.size);
    std::memset(secondStream.data, 0, secondStream.size);
    if (log)
        log->logNoTime(LL_ERR, "\n\n\n\n");
    return 0;
}

int Mpx2DevRow::closeDevice()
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

int Mpx2DevRow::resetDevice()
{
    if (!ftdi || !cmdMgr)
        return 0;
    std::vector<unsigned char> scratch(kScratch);
    const bool logged = cmdMgr->logReceivedData;
    cmdMgr->logReceivedData = false;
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

int Mpx2DevRow::getFirmwareVersion(std::string* text, int* code)
{
    logFunction("Read Firmware");
    unsigned char reply[30] = {};
    if (cmdMgr)
        cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
    if (text)
        text->assign(reinterpret_cast<const char*>(reply), strnlen(reinterpret_cast<const char*>(reply), 29));
    if (code)
        *code = 0;
    return 0;
}

bool Mpx2DevRow::checkFirmwareVersion()
{
    if (firmwareText.size() >= 16 &&
        (firmwareText.compare(0, 16, "Firmware 1.1 TRA") == 0 || firmwareText.compare(0, 16, "Firmware 1.2 TRA") == 0))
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

void Mpx2DevRow::initParameters()
{
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    const long self = reinterpret_cast<long>(this);
    params->createString("HwLibVer", "Library Version", Mpx2Dev::kLibVersion, nullptr, 0, ro);
    params->createString("Firmware", "Firmware", firmwareText.c_str(), nullptr, 0, ro);
    params->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx2DevRow::paramReadSetFunc, self, ro);
    params->createBOOL("DebugLog", "Debug log file", 0, &Mpx2DevRow::paramReadSetFunc, self, sv);
    params->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, sv);
    params->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 1, nullptr, 0, sv);
    params->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, sv);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerWaitForReady", "Wait for trigger ready [true|false]", 0, nullptr, 0, sv);
    params->createBOOL("TriggerMaster", "Master device [true|false]", 0, nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [log 0|log 1]", 0, nullptr, 0, sv);
    params->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0, sv);
}

void Mpx2DevRow::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    flash = std::make_unique<IBFlashTmt<CmdMgr>>(cmdMgr);
    if (inDeviceParams)
        flash->loadParameters(inDeviceParams, false);
    reportFlashParameters(inDeviceParams, &biasParams, log);
}

void Mpx2DevRow::initCpu()
{
    logFunction("Initialize CPU");
    cpu = new IBCpuMgrTpxRow(cmdMgr);
    if (cpu->getVersion().empty()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        delete cpu;
        cpu = nullptr;
        return;
    }
    logDbg("CPU is present on IB and supported.");
    logDbg("CPU Firmware version: %s", cpu->getVersion().c_str());
    cpu->dumpValuesAndCreateParams(params, &Mpx2DevRow::paramReadSetFuncCpu, reinterpret_cast<long>(this));
    logDbg("CPU Values:\n %s", cpu->dumpValuesToString().c_str());
}

int Mpx2DevRow::setPins(const TpxRowPins& pins)
{
    pinState = pins;
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t w = pins.word();
    return cmdMgr->send(P::PERF_TPX, CMD_TPX_PINS, 0, 0, uint8_t((w >> 8) & 0x1F), uint8_t(w & 0xFF), 0);
}

int Mpx2DevRow::getChipCount()
{
    logFunction("Get Chip Count");
    chips = 0;
    chipCount = 0;
    std::fill(channelFlags, channelFlags + kChannels, 1);
    pinState.RST = true;
    pinState.ENIN = true;
    pinState.OUTEN = true;
    sendPins();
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

int Mpx2DevRow::switchChannel(int channel)
{
    if (log) {
        log->logNoTime(LL_DBG, "\n");
        log->logNoTime(LL_DBG, str::format("Switch channel (%d)\n", channel));
    }
    uint8_t mask = 0;
    if (channel >= 0 && channel < kChannels)
        mask = uint8_t(1u << channel);
    else if (channel == -1)
        for (int c = 0; c < kChannels; ++c)
            if (channelFlags[c] > 0)
                mask |= uint8_t(1u << c);
    const int rc = cmdMgr ? cmdMgr->send(P::PERF_TPX, CMD_TPX_MUX, 0, 0, 0, mask, 0) : -1;
    if (rc != 0)
        return logError(rc, "Cannot switch to channel #%d (%s)", channel,
                        cmdMgr ? cmdMgr->lastError().c_str() : "not connected");
    return 0;
}

int Mpx2DevRow::readChipInfo()
{
    chipIds.clear();
    std::vector<uint16_t> dacs(size_t(chips) * 14);
    for (int c = 0; c < chips; ++c)
        std::copy(DEF_DACS, DEF_DACS + 14, dacs.begin() + long(c) * 14);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip, 0);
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
    return 0;
}

void Mpx2DevRow::initBackupStreams()
{
    savedPixCfg.resize(size_t(chips) * kChipPixels);
    if (savedPixCfg.size)
        std::memset(savedPixCfg.data, 0, savedPixCfg.size);
    dacBackupBuf.resize(size_t(chips) * 14);
    std::fill(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size, uint16_t(0));
}

// ---------------------------------------------------------------------------------------------
// Settings, parameters, status

int Mpx2DevRow::loadSettings(const char* path)
{
    const std::string file = path ? path : "";
    if (!fileExists(file)) {
        logError(0, "The settings file %s does not exists !", file.c_str());
        return 0;
    }
    CSimpleIniTempl<char, SI_GenericCase<char>, SI_ConvertA<char>> ini;
    ini.LoadFile(file.c_str());
    debugLog = ini.GetBoolValue("Settings", "DebugLog", debugLog);
    logRotate = ini.GetBoolValue("Settings", "LogRotate", logRotate);
    return 0;
}

int Mpx2DevRow::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2DevRow*>(user);
    if (!self || !param)
        return 0;
    if (read && std::strcmp(param->name(), "Temperature") == 0)
        self->onReadParam(param);
    else if (!read && std::strcmp(param->name(), "DebugLog") == 0)
        self->onWriteParam(param);
    return 0;
}

void Mpx2DevRow::onReadParam(zv::IParam* param)
{
    // A TDI series streams rows without pause: an exchange now would mix its reply with them.
    if (streaming())
        return;
    uint16_t raw = 0;
    getADC(1, &raw, true);
    const double celsius = raw * 500.0 / 4096 - 50;
    param->enableChangeFunction(false);
    param->setDouble(celsius);
    param->enableChangeFunction(true);
}

void Mpx2DevRow::onWriteParam(zv::IParam* param)
{
    const bool on = param->getBOOL() || debugLog;
    SyncHold hold(logLock);
    if (!log)
        return;
    log->logLevel = on ? LL_DBG : LL_MSG;
    log->log(LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
}

int Mpx2DevRow::paramReadSetFuncCpu(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<Mpx2DevRow*>(user);
    if (self && param && read)
        self->onReadParamCpu();
    return 0;
}

void Mpx2DevRow::onReadParamCpu()
{
    if (!cpu || nowSeconds() - lastCpuRead <= 0.5 || streaming())
        return;
    DevAcqHold hold(devLock, acqLock);
    if (!cpu)
        return;
    cpu->dumpValuesToParams(params);
    lastCpuRead = nowSeconds();
}

bool Mpx2DevRow::tryStatusLocks()
{
    if (!devLock.lock(100))
        return false;
    if (acqLock.lock(100))
        return true;
    devLock.unlock();
    return false;
}

int Mpx2DevRow::deviceStatus()
{
    if (streaming() || !tryStatusLocks())
        return status;
    if (cmdMgr && cpu) {
        logFunction("Get Device Status");
        const int code = cpu->getStatus();
        int result = ZV_DEVSTATUS_OK;
        if (code < 0) {
            logError(-1, "Cannot read the device status (%s)", cmdMgr->lastError().c_str());
            result = ZV_DEVSTATUS_ERROR;
        } else if (code == 1) {
            result = ZV_DEVSTATUS_WARNING;
        } else if (code == 2 || code == 4) {
            result = ZV_DEVSTATUS_ERROR;
        }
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
    }
    acqLock.unlock();
    devLock.unlock();
    return status;
}

const char* Mpx2DevRow::deviceStatusText()
{
    if (streaming() || !tryStatusLocks())
        return statusText.c_str();
    if (cmdMgr && cpu)
        statusText = cpu->getStatusText();
    acqLock.unlock();
    devLock.unlock();
    return statusText.c_str();
}

int Mpx2DevRow::resetMedipix()
{
    SyncHold hold(acqLock);
    logFunction("Reset Medipix");
    pinState.RST = false;
    const int rc = sendPins();
    pinState.RST = true;
    const int second = sendPins();
    return rc != 0 ? rc : second;
}

int Mpx2DevRow::recoverDevice()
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
    cmdMgr->sendRecv(P::PERF_INF, CMD_INF_INFO, 0, 0, 0, 0, reply, 29, P::FLAG_O, 1.0, true);
    if (std::memcmp(reply, "Firmware", 8) != 0)
        return logError(-1, "Could not recover device");
    pinState = TpxRowPins();
    setPower(false);
    setPower(true);
    pinState.RST = false;
    sendPins();
    pinState.RST = true;
    sendPins();
    setBias(bias);
    double clock = timepixClock;
    setTimepixClock(&clock);
    // The configuration is replayed from copies: setPixelCfg and setMpx2Dacs keep their input.
    const std::vector<uint8_t> cfg(savedPixCfg.data, savedPixCfg.data + savedPixCfg.size);
    const std::vector<uint16_t> dacs(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size);
    int results[3] = {0, 0, 0};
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

int Mpx2DevRow::sendRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t flags, uint64_t)
{
    const size_t needed = kind == 0 ? 6 : kind == 1 ? 2 : 0;
    if (kind <= 2 && (!data || size < needed))
        return logError(ZV_ERR_INVALID_ARG, "Invalid raw data (%u bytes, kind %d needs at least %zu)", size,
                        int(kind), std::max<size_t>(needed, 1));
    if (kind > 2)
        return -1;
    SyncHold hold(acqLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint8_t f = uint8_t(flags & 0xFF);
    if (kind == 0)
        return cmdMgr->send(data[0], data[1], data[2], data[3], data[4], data[5], f);
    if (kind == 1)
        return cmdMgr->send(data[0], data[1], data + 2, size - 2, f);
    return cmdMgr->sendRaw(data, size);
}

int Mpx2DevRow::receiveRawData(uint8_t* data, uint32_t size, uint64_t kind, uint64_t, uint64_t)
{
    if (kind != 0)
        return -1;
    if (!data || size == 0)
        return logError(ZV_ERR_INVALID_ARG, "Invalid receive buffer (%u bytes)", size);
    SyncHold hold(acqLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    size_t got = size;
    const int rc = cmdMgr->receiveRaw(data, &got, 1.0, false);
    return rc < 0 ? rc : int(got);
}

// ---------------------------------------------------------------------------------------------
// DACs and analog control

int Mpx2DevRow::setDACs(const uint16_t* values, size_t count, unsigned char* readBack, int, int senseChip,
                        int dacCode, int mode, uint32_t value, double timeoutSeconds, bool noFlush)
{
    DevAcqHold hold(devLock, acqLock);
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
    int k = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (!channelFlags[c])
            continue;
        if (switchChannel(c) != 0)
            return -2;
        std::string line = "DACs: ";
        for (size_t i = 0; i < perChip; ++i)
            line += std::to_string(values[size_t(k) * perChip + i]) + " ";
        logDbg("%s", line.c_str());
        std::vector<unsigned char> s(kDacBytesPerChip, 0xFF);
        const auto receiveChip = [&](unsigned char* into) {
            size_t got = kDacBytesPerChip;
            const int rc = cmdMgr->receiveRaw(into, &got, timeoutSeconds, false);
            if (rc < 0)
                return logError(rc, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
            if (got < kDacBytesPerChip)
                return logError(-1, "Cannot not set DACs (received %zu of %zu bytes)", got, kDacBytesPerChip);
            return 0;
        };
        if (timepix && !noFlush) {
            pinState.ENIN = false;
            pinState.OUTEN = true;
            sendPins();
            cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), s.size(), dataFlags);
            pinState.ENIN = true;
            pinState.OUTEN = false;
            sendPins();
            if (const int rc = receiveChip(s.data()))
                return rc;
            std::fill(s.begin(), s.end(), 0xFF);
        }
        const bool selected = senseChip == k;
        dacsToStreamMPX2(values + size_t(k) * perChip, s.data(), 1, timepix, selected ? 0 : -1,
                         selected ? dacCode : 0, selected ? mode : 0, value);
        pinState.ENIN = false;
        pinState.OUTEN = true;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), s.size(), dataFlags);
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        if (sent != 0)
            return logError(sent, "Cannot not set DACs (%s)", cmdMgr->lastError().c_str());
        if (const int rc = receiveChip(readBack + size_t(k) * kDacBytesPerChip))
            return rc;
        ++k;
    }
    return 0;
}

int Mpx2DevRow::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                            uint32_t value)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    const size_t needed = size_t(chips) * (timepix ? 14 : 15);
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid DAC count (%u values for %zu needed)", count, needed);
    std::vector<unsigned char> readBack(size_t(chips) * kDacBytesPerChip, 0);
    return setDACs(values, count, readBack.data(), chip, senseChip, dacCode, mode, value, 1.5, false);
}

int Mpx2DevRow::restoreDacs()
{
    const std::vector<uint16_t> dacs(dacBackupBuf.data, dacBackupBuf.data + dacBackupBuf.size);
    return setMpx2Dacs(dacs.data(), uint32_t(dacs.size()), 0, 0, 0, 0, 0);
}

int Mpx2DevRow::setBias(double volts)
{
    logFunction("Set Bias");
    if (mpxInfo.biasMin == 0 && mpxInfo.biasMax == 0)
        return -1;
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    DevAcqHold hold(devLock, acqLock);
    bias = volts;
    const IBBiasParams& b = biasParams;
    const double v = std::min(std::max(volts, b.minBias), b.maxBias);
    double code;
    if (b.setCoeffA != 0 || b.setCoeffB != 0)
        code = b.setCoeffB + b.setCoeffA * v + 0.5;
    else if (b.biasCoeff != 0)
        code = v * (-2.276785714285714) / b.biasCoeff + 255;
    else
        return -1;
    long truncated = std::isfinite(code) ? long(std::trunc(std::max(std::min(code, 1e6), -1e6))) : 0;
    truncated = std::min(std::max(truncated, 1L), 255L);
    const unsigned char byte = uint8_t(truncated);
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x10, 0x00, 0x00, 0x05, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_DATA, &byte, 1, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 4, 0);
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SEND, 0, 0, 0, 0, 0);
    const int released = cmdMgr->send(P::PERF_SPI, CMD_SPI_CS, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = released;
    const int last = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
    if (rc == 0)
        rc = last;
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int Mpx2DevRow::getADC(uint8_t channel, uint16_t* value, bool flag)
{
    logFunction("Read ADC");
    if (!connected || !cmdMgr)
        return logError(1, "Device not connected");
    DevAcqHold hold(devLock, acqLock);
    int rc = cmdMgr->send(P::PERF_SPI, CMD_SPI_SET, 0x20, 0x00, 0x00, 0x05, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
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
    if (rc == 0)
        rc = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
    unsigned char reply[6] = {};
    size_t got = sizeof reply;
    if (rc == 0)
        rc = cmdMgr->receiveRaw(reply, &got, 1.0, false);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", cmdMgr->lastError().c_str());
    if (got < sizeof reply)
        return logError(-1, "Reading ADC failed - not enough data received (%zu < %zu)", got, sizeof reply);
    if (value)
        *value = uint16_t(((reply[4] & 0x0F) << 8) | reply[5]);
    return 0;
}

double Mpx2DevRow::adcValue(uint32_t channel)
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

int Mpx2DevRow::analogValue(uint32_t, double* value)
{
    if (!value)
        return logError(ZV_ERR_INVALID_ARG, "Invalid analog value (no place for the value)");
    uint16_t reading = 0;
    if (const int rc = getADC(0, &reading, true))
        return rc;
    *value = reading * 5.0 / 4096;
    return 0;
}

int Mpx2DevRow::biasVoltageCurrentSense(double* volts, double* current)
{
    if (!running) {
        DevAcqHold hold(devLock, acqLock);
        const IBBiasParams& b = biasParams;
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
    if (volts)
        *volts = senseVoltage;
    if (current)
        *current = senseCurrent;
    return senseVoltage == 0 && senseCurrent == 0 ? -1 : 0;
}

int Mpx2DevRow::setPower(bool on)
{
    SyncHold hold(acqLock);
    logFunction("Set Medipix Power");
    pinState.PWR = on;
    pinState.RST = false;
    const int rc = sendPins();
    if (cpu)
        cpu->setPower(on);
    return rc;
}

int Mpx2DevRow::setInterfaceDac(int8_t index, double value)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    DevAcqHold hold(devLock, acqLock);
    if (value < 0)
        return 0;
    if (index > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", int(index));
    return 0;
}

int Mpx2DevRow::setTimer(double seconds)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    // The shutter counter has 48 bits of 100 MHz ticks.
    const double maxSeconds = double((uint64_t(1) << 48) - 1) / kTicksPerSecond;
    if (!(seconds >= 0) || seconds > maxSeconds)
        return logError(ZV_ERR_INVALID_ARG, "Invalid exposure time (%g s). Range is 0-%g s.", seconds, maxSeconds);
    SyncHold hold(acqLock);
    logFunction("Set Timer");
    const uint64_t ticks = uint64_t(std::floor(seconds * kTicksPerSecond));
    const int rc = sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_CNTLOW, uint32_t(ticks), 0);
    const int second = sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_CNTHIGH, uint32_t((ticks >> 32) & 0xFFFF), 0);
    return rc != 0 ? rc : second;
}

int Mpx2DevRow::setTimepixClock(double* clock)
{
    if (!clock || !(*clock > 0) || *clock > kMaxTimepixClockMHz)
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock (%g MHz). Range is above 0 up to %g MHz.",
                        clock ? *clock : 0.0, kMaxTimepixClockMHz);
    DevAcqHold hold(devLock, acqLock);
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t divider = uint32_t(50.0 / *clock + 0.5);
    const double actual = 50.0 / divider;
    const int rc = sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_DIV2, divider, 0);
    *clock = actual;
    timepixClock = actual;
    return rc;
}

int Mpx2DevRow::setAcqClocks()
{
    logFunction("Set Acq Clocks");
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const auto paramI32 = [&](const char* n, int32_t fallback) {
        zv::IParam* p = params ? params->get(n) : nullptr;
        return p ? p->getI32() : fallback;
    };
    int sum = sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_CNT1, uint32_t(paramI32("PreShutterClockCount", 100)) & 0xFFFFFF, 0);
    sum += sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_DIV1, uint32_t(paramI32("PreShutterClockDivider", 1)), 0);
    sum += sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_PSWAIT, uint32_t(paramI32("PreShutterDelayClockCount", 100)) & 0xFFFF,
                     0);
    sum += sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_CNT3, 10, 0);
    sum += sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_DIV3, 100, 0);
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Pixel configuration and matrix

int Mpx2DevRow::setPixelCfg(const uint8_t* bytes, size_t size)
{
    if (const int rc = overTempRefusal())
        return rc;
    return AMpx2Dev::setPixelCfg(bytes, size);
}

int Mpx2DevRow::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    const size_t needed = size_t(chips) * kChipPixels;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "Invalid matrix size (%zu values, the chips need %zu)", values ? count : 0,
                        needed);
    DevAcqHold hold(devLock, acqLock);
    logFunction("Write Matrix");
    std::vector<uint16_t> converted;
    std::vector<unsigned char> s(kChipStream);
    int k = 0;
    for (int c = 0; c < kChannels; ++c) {
        if (!channelFlags[c])
            continue;
        if (const int rc = switchChannel(c))
            return rc;
        const uint16_t* source = values + size_t(k) * kChipPixels;
        if (convert) {
            converted.assign(source, source + kChipPixels);
            convertCountsMpx2(converted.data(), converted.size(), false);
            source = converted.data();
        }
        std::fill(s.begin(), s.end(), 0);
        serializeMpx2(source, kChipPixels, s.data(), s.size(), true);
        pinState.M1 = true;
        pinState.OUTEN = false;
        pinState.ENIN = false;
        pinState.M0 = false;
        sendPins();
        const int sent = cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, s.data(), s.size(), P::FLAG_D | P::FLAG_O | P::FLAG_A);
        pinState.ENIN = true;
        pinState.OUTEN = false;
        sendPins();
        pinState.M0 = false;
        pinState.M1 = false;
        sendPins();
        if (sent != 0)
            return logError(1, "Cannot write matrix (%s)", cmdMgr->lastError().c_str());
        ++k;
    }
    return 0;
}

int Mpx2DevRow::readMatrixFromDevice(bool)
{
    SyncHold hold(acqLock);
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    logFunction("Read Matrix");
    if (const int rc = switchChannel(-1))
        return rc;
    pinState.M1 = false;
    pinState.OUTEN = true;
    pinState.ENIN = false;
    pinState.M0 = false;
    sendPins();
    sendValue(cmdMgr, P::PERF_TPX, CMD_TPX_READOUT, kReadoutBits, P::FLAG_O);
    const size_t expected = size_t(chips) * kChipStream + 9;
    size_t got = std::min(expected, stream.size);
    const int rc = cmdMgr->receiveRaw(stream.data, &got, 0.5, false);
    pinState.ENIN = true;
    pinState.OUTEN = false;
    sendPins();
    if (rc < 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, cmdMgr->lastError().c_str());
    if (got < expected)
        return logError(1, "Reading matrix failed - not enough data received (%u < %u)", unsigned(got),
                        unsigned(expected));
    return 0;
}

void Mpx2DevRow::placeRows(const unsigned char* pieceData, size_t pieceSize, size_t chipsHere, size_t rows,
                           unsigned char* streamData, size_t streamSize, size_t* counter,
                           std::vector<unsigned char>* carry)
{
    const size_t rowBlock = chipsHere * kRowBytes;
    if (rowBlock == 0)
        return;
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
        carry->erase(carry->begin(), carry->begin() + long(used * rowBlock));
    }
    const size_t start = chipsHere + kPieceHeader;
    const size_t available = pieceSize > start ? std::min(rows, (pieceSize - start) / rowBlock) : 0;
    const size_t used = put(pieceData + start, available);
    if (carry && used < available)
        carry->insert(carry->end(), pieceData + start + used * rowBlock, pieceData + start + available * rowBlock);
}

int Mpx2DevRow::readContinuousMatrixFromDevice(uint64_t rows)
{
    logFunction("Read Acq Finished & Matrix");
    const size_t size = size_t(chips) * size_t(rows) * (kRowBytes + 1) + kPieceExtra;
    piece.assign(size, 0);
    size_t got = size;
    const int rc = cmdMgr ? cmdMgr->receiveRaw(piece.data(), &got, 2.0, false) : -1;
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
    const Buffer<unsigned char>& source = fromSecondBuffer ? secondStream : stream;
    decodeStream(source.data, source.size, size_t(chips), matrix, size, &channelScratch);
    if (convert)
        convertCountsMpx2(matrix, size, true);
    return 0;
}

void Mpx2DevRow::decodeStream(const unsigned char* source, size_t sourceSize, size_t chipsHere, uint16_t* matrix,
                              size_t size, std::vector<unsigned char>* scratch)
{
    std::memset(matrix, 0, size * sizeof(uint16_t));
    if (chipsHere == 0 || !source || sourceSize < chipsHere * kChipStream || size < chipsHere * kChipPixels)
        return;
    // One scratch block per chip: its whole stream and a zero byte.
    const size_t stride = kChipStream + 1;
    scratch->resize(chipsHere * stride);
    std::vector<unsigned char*> outs(chipsHere);
    for (size_t k = 0; k < chipsHere; ++k) {
        outs[k] = scratch->data() + k * stride;
        outs[k][kChipStream] = 0;
    }
    Mpx2Dev::deinterleave(source, chipsHere * kChipStream, chipsHere, kChipStream, outs.data());
    for (size_t k = 0; k < chipsHere; ++k)
        deserializeMpx2(outs[k], stride, matrix + k * kChipPixels, kChipPixels, true);
}

int Mpx2DevRow::copyMatrixStreamToSecondBuffer()
{
    if (secondStream.size < stream.size)
        secondStream.resize(stream.size);
    if (stream.size)
        std::memcpy(secondStream.data, stream.data, stream.size);
    return 0;
}

int Mpx2DevRow::readMatrix(uint16_t* values, size_t count, bool convert)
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
    const bool series = running;
    if (series) {
        copyMatrixStreamToSecondBuffer();
    } else {
        DevAcqHold hold(devLock, acqLock);
        if (const int rc = readMatrixFromDevice(false)) {
            frameTaken.set();
            return rc;
        }
    }
    frameTaken.set();
    return getConvertedMatrix(values, needed, convert, series);
}

int Mpx2DevRow::readFrameMatrix(uint8_t* pixels, uint64_t byteCount)
{
    return readMatrix(reinterpret_cast<uint16_t*>(pixels), byteCount / sizeof(uint16_t), true);
}

zv::IData* Mpx2DevRow::lastData()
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
    if (running && tdi) {
        double acqTimes[kRowsPerFrame], startTimes[kRowsPerFrame];
        const double t = exposureTime / double(kRowsPerFrame);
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
    return frame;
}

int Mpx2DevRow::eraseMatrix()
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    DevAcqHold hold(devLock, acqLock);
    logFunction("Erase matrix");
    readMatrixFromDevice(false);
    if (stream.size)
        std::memset(stream.data, 0xFF, stream.size);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Acquisition

int Mpx2DevRow::setAcqMode(uint32_t mode)
{
    AMpx2Dev::setAcqMode(mode);
    hwTrigMode = mode & 3;
    tdi = (mode & 0x20) != 0;
    return 0;
}

int Mpx2DevRow::tdiRows() const
{
    zv::IParam* p = params ? params->get("TdiRowCount") : nullptr;
    return p ? p->getI32() : 1;
}

int Mpx2DevRow::setReadoutBitCount()
{
    if (!cmdMgr)
        return logError(1, "Device not connected");
    const uint32_t rows = uint32_t(std::max(tdiRows(), 1));
    return sendValue(cmdMgr, P::PERF_TPX, CMD_TPX_READSIZE, (rows * kRowReadoutBits - 1) & 0xFFFFFF, P::FLAG_O);
}

void Mpx2DevRow::setTriggerSettings(uint8_t settings)
{
    SyncHold hold(acqLock);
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
    sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_TRGSTG, value, 0);
}

int Mpx2DevRow::prepareAcquisition(double time)
{
    DevAcqHold hold(devLock, acqLock);
    abortFlag = false;
    exposureTime = time;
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

int Mpx2DevRow::startAcquisition(uint32_t count, double time)
{
    DevAcqHold hold(devLock, acqLock);
    if (threadActive)
        return logError(ZV_ERR_OPERATION_FAILED, "An acquisition is already running");
    const int rows = tdiRows();
    if (rows < 1 || rows > kMaxTdiRows)
        return logError(ZV_ERR_INVALID_ARG, "Invalid TdiRowCount (%d). Range is 1-%d.", rows, kMaxTdiRows);
    // Every frame takes its rows from pieces of rows rows; rows beyond a frame start the next.
    const uint64_t steps = (uint64_t(count) * kRowsPerFrame + uint64_t(rows) - 1) / uint64_t(rows);
    if (tdi && steps > 0xFFFFFF)
        return logError(ZV_ERR_INVALID_ARG, "Invalid TDI series (%u frames of %d rows per step need %llu steps, at "
                        "most 16777215)", count, rows, (unsigned long long)steps);
    frameCount = count;
    tdiRowsPerPiece = rows;
    tdiSteps = steps;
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

int Mpx2DevRow::stopAcquisition()
{
    if (const int rc = overTempRefusal())
        return rc;
    if (!ready())
        return logError(1, "%s", kNoChip);
    abortFlag = true;
    SyncHold hold(acqLock);
    logFunction("Stop Acquisition");
    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
    return 0;
}

void Mpx2DevRow::endExposure()
{
    pinState.ACQOVER = false;
    pinState.OUTEN = false;
    sendPins();
    cmdMgr->send(P::PERF_TPX, CMD_TPX_DATA, 0, 0, 0, 0, P::FLAG_O);
}

int Mpx2DevRow::doSingleAcquisition()
{
    if (!cmdMgr)
        return logError(1, "%s", kNoChip);
    logFunction("Start Acquisition");
    pinState.ACQOVER = true;
    pinState.OUTEN = false;
    sendPins();
    int rc = cmdMgr->send(P::PERF_ACQ, CMD_ACQ_START, uint8_t(hwTrigMode * 2), 0, 0, 1, P::FLAG_O);
    if (rc != 0)
        return rc;
    const bool triggered = hwTrigMode != 0;
    unsigned char endPacket[9] = {0};
    rc = cmdMgr->waitForPacket(triggered ? 1e100 : exposureTime + 2.0, &abortFlag, endPacket, sizeof endPacket, false,
                               triggered || exposureTime > 1.0);
    const std::string waitError = rc != 0 ? cmdMgr->lastError() : std::string();
    endExposure();
    if (rc != 0 && !abortFlag)
        return logError(-4, "Acquisition timeout (%s)", waitError.c_str());
    return 0;
}

void Mpx2DevRow::finishSeries(int closingEvent)
{
    dispatcher.stopThread();
    setBusy(false);
    running = false;
    threadActive = false;
    dispatcher.setEvent(uint32_t(closingEvent), closingEvent == ZV_HWEVT_ACQ_FAILED ? -1 : 0, false);
}

void Mpx2DevRow::acqFunc()
{
    if (tdi) {
        acqFuncContinuous();
        --threadsAlive;
        return;
    }
    setBusy(true);
    running = true;
    dispatcher.startThread();
    frameTaken.set();
    bool failed = false;
    bool retried = false; // a frame is repeated at most once
    for (uint64_t i = 0; i < frameCount && !abortFlag;) {
        devLock.lock(ZV_TIMEOUT_INFINITE);
        if (swStart && !waitForSoftwareTrigger(&abortFlag)) {
            devLock.unlock();
            break;
        }
        if (abortFlag) {
            devLock.unlock();
            break;
        }
        if (doSingleAcquisition() != 0) {
            if (retried || recoverDevice() != 0) {
                failed = true;
                devLock.unlock();
                break;
            }
            // The board's exposure is ended without taking it for a user's stop, and the end
            // packet that the stop brings is not left for the repeated exposure.
            {
                SyncHold hold(acqLock);
                if (cmdMgr) {
                    cmdMgr->send(P::PERF_ACQ, CMD_ACQ_STOP, 0, 0, 0, 0, P::FLAG_O);
                    drain(0.2, 10);
                }
            }
            eraseMatrix();
            running = true;
            retried = true;
            devLock.unlock();
            continue;
        }
        if (abortFlag) {
            devLock.unlock();
            break;
        }
        while (!frameTaken.wait(300) && !abortFlag) {
        }
        if (abortFlag) {
            devLock.unlock();
            break;
        }
        if (readMatrixFromDevice(false) != 0) {
            if (retried) {
                logError(-1, "Reading matrix from device failed again");
                failed = true;
                devLock.unlock();
                break;
            }
            recoverDevice();
            running = true;
            logError(1, "Reading matrix from device failed, reattempting acq.");
            frameTaken.set();
            retried = true;
            devLock.unlock();
            continue;
        }
        frameTaken.reset();
        devLock.unlock();
        retried = false;
        setBusy(false);
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(i), i + 1 != frameCount);
        setBusy(true);
        ++i;
    }
    finishSeries(failed ? ZV_HWEVT_ACQ_FAILED : abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED);
    --threadsAlive;
}

void Mpx2DevRow::restoreTdiPins()
{
    SyncHold hold(acqLock);
    if (cmdMgr)
        endExposure();
}

void Mpx2DevRow::acqFuncContinuous()
{
    setBusy(true);
    running = true;
    dispatcher.startThread();
    frameTaken.set();
    rowAcqSum = 0;
    rowStartTime = 0;
    rowTimes.clear();
    carryRows.clear();
    const uint64_t rows = uint64_t(tdiRowsPerPiece);
    int started = -1;
    {
        SyncHold hold(acqLock);
        if (cmdMgr) {
            logFunction("Start Acquisition");
            pinState.ACQOVER = true;
            pinState.OUTEN = false;
            sendPins();
            const uint32_t bits = (hwTrigMode * 2) | 1;
            started = sendValue(cmdMgr, P::PERF_ACQ, CMD_ACQ_START, (bits << 24) | uint32_t(tdiSteps & 0xFFFFFF),
                                P::FLAG_O);
        }
    }
    if (started != 0) {
        finishSeries(ZV_HWEVT_ACQ_FAILED);
        return;
    }
    bool failed = false;
    for (uint64_t i = 0; i < frameCount;) {
        devLock.lock(ZV_TIMEOUT_INFINITE);
        bool taken = false;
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
    restoreTdiPins();
    finishSeries(failed ? ZV_HWEVT_ACQ_FAILED : abortFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED);
}

void Mpx2DevRow::drain(double timeoutSeconds, int reads)
{
    std::vector<unsigned char> scratch(kScratch);
    const bool logged = cmdMgr->logReceivedData;
    cmdMgr->logReceivedData = false;
    for (int n = 0; n < reads; ++n) {
        size_t got = scratch.size();
        if (cmdMgr->receiveRaw(scratch.data(), &got, timeoutSeconds, false) != 0 || got == 0)
            break;
    }
    cmdMgr->logReceivedData = logged;
}

void Mpx2DevRow::waitForThread()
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

} // namespace HwBrennor
