#include "logsection.h"
#include "mpx2mdev.h"

#include <algorithm>

#include "mpx2multiframe.h"
#include "zv/zvcapi.h"
#include "zverrors.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

namespace HwVessa {

namespace {

constexpr uint32_t kMultiFrameFormat = 1491782400u;
constexpr double kMinShutter = 5e-05;
constexpr double kFastLimit = 0.01;
constexpr int kRecoverWaitMs = 3000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// ---------------------------------------------------------------------------------------
// ModuleAcqSync

ModuleAcqSync::~ModuleAcqSync()
{
    closingFlag = true;
    statusEvent.set();
}

void ModuleAcqSync::clear()
{
    SyncHold hold(lock);
    closingFlag = false;
    statusEvent.reset();
    const unsigned n = moduleCount;
    running.assign(n, true);
    statusOk.assign(n, true);
    frames.assign(n, 0);
}

void ModuleAcqSync::setModuleAcqStatus(unsigned index, bool isRunning, bool ok, unsigned frameCount)
{
    {
        SyncHold hold(lock);
        if (index >= frames.size()) {
            if (log)
                log->log(LL_ERR, "Module Status Change for module %u of %zu ignored", index, frames.size());
            return;
        }
        running[index] = isRunning;
        statusOk[index] = ok;
        frames[index] = frameCount;
        if (log)
            log->log(LL_DBG,
                     "Module Status Change: index=%u, running=%u, status=%u, framesCount=%u, runCount=%u, "
                     "statusOkCount=%u",
                     index, unsigned(isRunning), unsigned(ok), frameCount, unsigned(acqRunningCount()),
                     unsigned(acqStatusOkCount()));
    }
    statusEvent.set();
}

int ModuleAcqSync::framesCount()
{
    SyncHold hold(lock);
    const size_t n = std::min<size_t>(moduleCount, frames.size());
    if (n == 0)
        return 0;
    unsigned smallest = frames[0];
    for (size_t i = 1; i < n; ++i)
        smallest = std::min(smallest, frames[i]);
    return int(smallest);
}

int ModuleAcqSync::acqStatusOkCount()
{
    SyncHold hold(lock);
    const size_t n = std::min<size_t>(moduleCount, statusOk.size());
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        count += statusOk[i] ? 1 : 0;
    return count;
}

int ModuleAcqSync::acqRunningCount()
{
    SyncHold hold(lock);
    const size_t n = std::min<size_t>(moduleCount, running.size());
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        count += running[i] ? 1 : 0;
    return count;
}

void ModuleAcqSync::snapshot(int* frameCount, int* okCount, int* runningCount)
{
    SyncHold hold(lock);
    *frameCount = framesCount();
    *okCount = acqStatusOkCount();
    *runningCount = acqRunningCount();
}

// ---------------------------------------------------------------------------------------
// Mpx2MDev

Mpx2MDev::Mpx2MDev(const std::vector<std::string>& serialList, const std::vector<std::string>& idList,
                   const char* logDir, const char* settingsPath, zv::IZarvo* core)
    : AMpx2Dev("Elvask MTPWD", core, logDir, settingsPath),
      boardSerials(serialList),
      deviceIds(idList),
      settingsFile(settingsPath ? settingsPath : "")
{
    info.name = "Elvask";
    info.type = ZV_DEVINFO_TYPE_VESSA_ELVASK;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 1;
    mpxInfo = zv::_devMpxInfo{};
    mpxInfo.chipType = ZV_CHIPTYPE_TPX;
    mpxInfo.biasMin = 0.0;
    mpxInfo.biasMax = 100.0;
    mpxInfo.acqTimeMin = 2e-08;
    mpxInfo.acqTimeMax = 86400.0;
    mpxInfo.supportedAcqTypes = 0;
    mpxInfo.supportedAcqModes = ZV_ACQMODE_TRG_HWSTART;
    mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    mpxInfo.dataFormats[1] = kMultiFrameFormat;
    mpx2Info = zv::_devMpx2Info{0, 0.0, 0.0};
    // Both lists name the same boards; a shorter one limits them.
    const size_t n = std::min(boardSerials.size(), deviceIds.size());
    boardSerials.resize(n);
    deviceIds.resize(n);
}

Mpx2MDev::~Mpx2MDev()
{
    stopThreads();
    deleteDevices();
    multiDispatcher.stopThreadAndWait();
    dispatcher.stopThreadAndWait();
    multi.reset(nullptr);
}

bool Mpx2MDev::waitModuleThreads(int timeoutMs)
{
    for (Module* m : moduleList)
        if (!m->waitThreadEnd(timeoutMs))
            return false;
    return true;
}

void Mpx2MDev::stopThreads()
{
    stopFlag = true;
    abortDevsFastAcq();
    if (!acqThread.waitUntilLeft(kThreadJoinMs / 1000.0))
        logError(-1, "Acquisition thread did not end within %d ms", kThreadJoinMs);
    if (!waitModuleThreads(Module::kThreadJoinMs))
        logError(-1, "Module thread did not end within %d ms", Module::kThreadJoinMs);
}

void Mpx2MDev::logFunction(const char* functionName)
{
    SyncHold hold(logLock);
    if (log)
        logSection(log, functionName);
}

bool Mpx2MDev::checkChips(int* rc)
{
    if (!connected || noChip || moduleList.empty()) {
        *rc = logError(1, "Device not connected or no chip");
        return false;
    }
    return true;
}

uint32_t Mpx2MDev::paramU32(const char* n)
{
    zv::IParam* p = params ? params->get(n) : nullptr;
    return p ? p->getU32() : 0;
}
int32_t Mpx2MDev::paramI32(const char* n)
{
    zv::IParam* p = params ? params->get(n) : nullptr;
    return p ? p->getI32() : 0;
}
uint8_t Mpx2MDev::paramByte(const char* n)
{
    zv::IParam* p = params ? params->get(n) : nullptr;
    return p ? p->getByte() : 0;
}
bool Mpx2MDev::paramBool(const char* n)
{
    zv::IParam* p = params ? params->get(n) : nullptr;
    return p ? p->getBOOL() : false;
}

int Mpx2MDev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    bool unusedRotate = logRotate;
    bool unusedRaw = rawLog;
    readChipDevSettings(settingsFile.c_str(), &debugLog, &unusedRotate, &unusedRaw);
    return 0;
}

int Mpx2MDev::initDevice()
{
    stopThreads();
    destroyParams();
    if (core) {
        params = core->createParamMgr();
        inDeviceParams = core->createParamMgr();
    }
    loadSettings((std::string(core && core->appDataDir() ? core->appDataDir() : ".") + "/vessa.ini").c_str());
    {
        SyncHold hold(logLock);
        delete log;
        log = new FileLog(logDir + "/vessamtpx.log", true, false, false, true);
        log->logLevel = LL_DBG;
        dispatcher.log = log;
        multiDispatcher.log = log;
    }
    connected = true;
    initDevices();
    if (moduleList.empty()) {
        noChip = true;
        logError(0, "No devices found.");
        return 0;
    }
    noChip = chipCount == 0;
    sync.log = log;
    sync.moduleCount = chipCount;
    sync.clear();
    info.serial = moduleList[0]->serialNumber();
    mpxInfo.chipCount = chipCount;
    mpxInfo.pixelCount = 65536 * chipCount;
    mpxInfo.biasMin = moduleList[0]->biasMinimum();
    mpxInfo.biasMax = moduleList[0]->biasMaximum();
    {
        SyncHold hold(logLock);
        log->logLevel = 2 * (debugLog ? 1 : 0) + 1;
        log->logNoTime(LL_ERR, "\n\n\n\n");
    }
    createParameters();
    return 0;
}

int Mpx2MDev::initDevices()
{
    deleteDevices();
    for (size_t i = 0; i < boardSerials.size(); ++i) {
        logError(2, "Initializing device %s...", boardSerials[i].c_str());
        auto* m = new Module(this, boardSerials[i], deviceIds[i], unsigned(moduleList.size()), logDir, settingsFile,
                             core, log, &sync);
        // The modules report through the device's log function, the one set when they report.
        m->setLogFunc([](uint32_t level, const char* text,
                         void* device) { static_cast<Mpx2MDev*>(device)->logFunc.call(level, text); },
                      this);
        if (m->initDevice() != 0) {
            logError(1, "Could not initialize device (%s).", m->lastError().c_str());
            delete m;
            continue;
        }
        chipIds.push_back(m->chipId());
        moduleList.push_back(m);
        deviceSerialText += " " + m->serialText();
    }
    serials.clear();
    for (size_t i = 0; i < boardSerials.size(); ++i)
        serials += (i ? " " : "") + boardSerials[i];
    chipCount = uint32_t(moduleList.size());
    firmware = moduleList.empty() ? std::string() : moduleList[0]->firmwareVersion();
    return 0;
}

void Mpx2MDev::deleteDevices()
{
    for (Module* m : moduleList) {
        m->closeDevice();
        delete m;
    }
    moduleList.clear();
    chipIds.clear();
    deviceSerialText.clear();
    chipCount = 0;
}

void Mpx2MDev::createParameters()
{
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    const uint32_t sv = ZV_PAR_SAVETOSTG;
    params->createString("Firmware", "Fimware version", firmware.c_str(), nullptr, 0, ro);
    params->createString("DeviceName", "Device Name", name.c_str(), nullptr, 0, ro);
    params->createString("DeviceSerial", "DeviceSerial", deviceSerialText.c_str(), nullptr, 0, ro);
    params->createString("USB3Serial", "USB3 Serial", serials.c_str(), nullptr, 0, ro);
    params->createByte("TriggerStg", "Settings of trigger [log 0|log 1|rising edge|falling edge]", 0, nullptr, 0, sv);
    params->createByte("TriggerMaster", "Master device index [0..4]", 0, nullptr, 0, sv);
    params->createByte("TriggerOutLevel", "Trigger out active level [0|1]", 0, nullptr, 0, sv);
    params->createByte("FastAcq", "Fast Acquisition (0 auto, 1 enabled, 2 disabled)", 0, nullptr, 0, sv);
    params->createU32("FastAcqFrameCount", "Fast Acq. Frame Buffer Count", 10000, nullptr, 0, sv);
    params->createU32("FastAcqBatchCount", "Fast Acq. Batch count", 300, nullptr, 0, sv);
    params->createU32("FastAcqCombineFrameCount", "Fast Acq. Save Buffer Count", 300, nullptr, 0, sv);
    params->createBOOL("FastAcqSaveAfter", "Fast Acq. Save After Acq Serie", 0, nullptr, 0, sv);
    createFieldParam("PreShutterClockCount", "Preshutter Clock Count", 100, kPreShutterField16);
    createFieldParam("PreShutterClockDivider", "Preshutter Clock Divier", 5, kPreShutterField16);
    createFieldParam("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, INT32_MAX);
}

int Mpx2MDev::closeDevice()
{
    stopThreads();
    deleteDevices();
    multiDispatcher.stopThreadAndWait();
    {
        SyncHold hold(logLock);
        multiDispatcher.log = nullptr;
        sync.log = nullptr;
    }
    return AMpx2Dev::closeDevice();
}

void Mpx2MDev::setEventFunc(zv::HwDevEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    multiDispatcher.setCallback(func, user);
}

int Mpx2MDev::setAcqMode(uint32_t mode)
{
    return AMpx2Dev::setAcqMode(mode);
}

zv::IData* Mpx2MDev::lastData()
{
    if (fastData)
        if (zv::IData* frames = multi.handOver())
            return frames;
    return AMpx2Dev::lastData();
}

bool Mpx2MDev::isConnected()
{
    if (!connected)
        return false;
    if (moduleList.empty())
        return true;
    return std::any_of(moduleList.begin(), moduleList.end(), [](Module* m) { return m->isConnected(); });
}

bool Mpx2MDev::areAllDevOpened()
{
    for (Module* m : moduleList)
        if (!m->isConnected())
            return false;
    return true;
}

// ---- settings fanned out ----

int Mpx2MDev::readMatrix(uint16_t* values, size_t count, bool counters)
{
    int rc = 0;
    if (!checkChips(&rc))
        return rc;
    const size_t needed = size_t(chipCount) * Module::kPixels;
    if (!values || count != needed)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values does not fit %u chips (%zu values)",
                        values ? count : 0, chipCount, needed);
    if (acqRunning) {
        if (frameBuffer.size < needed)
            return logError(1, "No frame read yet.");
        std::memcpy(values, frameBuffer.data, needed * sizeof(uint16_t));
        return 0;
    }
    for (size_t i = 0; i < moduleList.size(); ++i)
        rc += moduleList[i]->readMatrix(values + i * Module::kPixels, Module::kPixels, counters, true);
    return rc;
}

int Mpx2MDev::writeMatrix(const uint16_t* values, size_t count, bool convert)
{
    int rc = 0;
    if (!checkChips(&rc))
        return rc;
    const size_t needed = size_t(chipCount) * Module::kPixels;
    if (!values || count != needed)
        return logError(ZV_ERR_INVALID_ARG, "Matrix of %zu values does not fit %u chips (%zu values)",
                        values ? count : 0, chipCount, needed);
    for (size_t i = 0; i < moduleList.size(); ++i)
        rc += moduleList[i]->writeMatrix(values + i * Module::kPixels, Module::kPixels, convert);
    return rc;
}

int Mpx2MDev::eraseMatrix()
{
    int rc = 0;
    for (Module* m : moduleList)
        rc += m->eraseMatrix();
    return rc;
}

int Mpx2MDev::setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int, int senseDac, int senseType,
                          uint32_t flags)
{
    int rc = 0;
    if (!checkChips(&rc))
        return rc;
    const size_t needed = size_t(chipCount) * Module::kDacCount;
    if (!values || count < needed)
        return logError(ZV_ERR_INVALID_ARG, "DAC array of %u values does not fit %u chips (%zu values)",
                        values ? count : 0, chipCount, needed);
    if (chip < -1 || chip >= int(chipCount))
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %d (%u chips)", chip, chipCount);
    unsigned char readBack[Module::kDacStream + 1];
    for (size_t i = 0; i < moduleList.size(); ++i)
        if (chip == -1 || chip == int(i))
            rc += moduleList[i]->setDACs(values + Module::kDacCount * i, Module::kDacCount, readBack, 0, senseDac,
                                         senseType, flags);
    AMpx2Dev::setMpx2Dacs(values, count, chip, 0, senseDac, senseType, flags);
    return rc;
}

int Mpx2MDev::setBias(double volts)
{
    // Every board gets the request; a refused one (its error code) outweighs a failed transfer.
    int failed = 0, refused = 0;
    for (Module* m : moduleList) {
        const int rc = m->setBias(volts);
        if (rc < 0 && refused == 0)
            refused = rc;
        else if (rc > 0)
            failed += rc;
    }
    if (refused == 0)
        AMpx2Dev::setBias(volts);
    return refused != 0 ? refused : failed;
}

int Mpx2MDev::setPolarity(int chip, bool positive)
{
    if (chip < -1 || chip >= int(moduleList.size()))
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index %d (%zu chips)", chip, moduleList.size());
    for (size_t i = 0; i < moduleList.size(); ++i)
        if (chip == -1 || chip == int(i))
            moduleList[i]->setPolarity(int(i), positive);
    AMpx2Dev::setPolarity(chip, positive);
    return 0;
}

int Mpx2MDev::setTimepixClock(double* mhz)
{
    if (!mhz || !(*mhz > 0.0) || !std::isfinite(*mhz))
        return logError(ZV_ERR_INVALID_ARG, "Invalid Timepix clock %g MHz", mhz ? *mhz : 0.0);
    for (Module* m : moduleList)
        m->setTimepixClock(*mhz);
    *mhz = 150.0 / std::trunc(150.0 / *mhz + 0.5);
    AMpx2Dev::setTimepixClock(mhz);
    return 0;
}

int Mpx2MDev::analogValue(uint32_t index, double* value)
{
    if (index >= moduleList.size())
        return logError(ZV_ERR_INVALID_ARG, "Invalid module index %u (%zu modules)", index, moduleList.size());
    unsigned short raw = 0;
    const int rc = moduleList[index]->getADC(0, &raw);
    if (rc != 0)
        return rc;
    if (value)
        *value = raw * 5.0 / 4096;
    return 0;
}

int Mpx2MDev::sendTestPulses(uint32_t, double, double)
{
    return logError(1, "Test pulses are not supported.");
}

int Mpx2MDev::setupTriggerSettings()
{
    uint32_t s = uint32_t(paramByte("TriggerStg")) * 4;
    const uint32_t master = paramByte("TriggerMaster");
    uint32_t slave = 0x11;
    if (paramByte("TriggerOutLevel") != 0) {
        s |= 0x40;
        slave = 0x55;
    }
    for (size_t i = 0; i < moduleList.size(); ++i) {
        const bool isMaster = i == master;
        moduleList[i]->setTriggerStg(uint16_t(isMaster ? (s | 0x11) : slave), isMaster && !(acqMode & 0x01),
                                     isMaster, true, 1.0);
    }
    return 0;
}

int Mpx2MDev::setAcqClocks()
{
    for (Module* m : moduleList)
        if (m->hasCommandManager())
            m->setAcqClocks(paramI32("PreShutterDelayClockCount"), paramI32("PreShutterClockCount"),
                            paramI32("PreShutterClockDivider"));
    return 0;
}

int Mpx2MDev::recoverDevices()
{
    int rc = 0;
    for (Module* m : moduleList)
        rc += m->recoverDevice();
    if (rc != 0) {
        logError(1, "Cannot recover.");
        return rc;
    }
    setupTriggerSettings();
    setAcqClocks();
    eraseMatrix();
    logError(3, "Device recovered.");
    return 0;
}

// ---- acquisitions ----

int Mpx2MDev::startAcquisition(uint32_t count, double time)
{
    logFunction("Start Acquisition");
    int rc = 0;
    if (!checkChips(&rc))
        return rc;
    // Before the device lock: the thread of the last run may still be on its way out.
    if (!acqThread.waitForEndedRun(kThreadJoinMs / 1000.0))
        return logError(1, acqThread.isOpen() ? "Acquisition is already running"
                                              : "The acquisition thread of the last run did not end");
    SyncHold hold(devLock);
    if (acqThread.isOpen())
        return logError(1, "Acquisition is already running");
    // A module whose recovery in an earlier series met the same passing fault was closed: it
    // is opened anew (its DACs and matrix restored) before the series is refused.
    for (Module* m : moduleList)
        if (!m->isConnected())
            m->recoverDevice();
    if (!areAllDevOpened())
        return logError(1, "Cannot start acquisition, one or more device modules is disconnected.");
    if (!(time >= kMinShutter))
        return logError(1, "Minimal allowed time is: %f", kMinShutter);
    const uint32_t fastCount = paramU32("FastAcqFrameCount");
    if ((time < kFastLimit || paramByte("FastAcq") == 1) && count > fastCount)
        return logError(1, "Number of frames cannot be larger than FastAcqFrameCount (%u > %u)", count, fastCount);
    stopFlag = false;
    lastAcqTimeSec = time;
    frameCount = count;
    shutterTime = time;
    setupTriggerSettings();
    setAcqClocks();
    eraseMatrix();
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

int Mpx2MDev::stopAcquisition()
{
    SyncHold hold(devLock);
    stopFlag = true;
    return 0;
}

void Mpx2MDev::acqFunc()
{
    acqRunning = true;
    fastData = false;
    multi.newRun();
    // Only the device's reference goes: one the core holds stays valid for it.
    if (shutterTime > kFastLimit)
        multi.reset(nullptr);
    const uint8_t fast = paramByte("FastAcq");
    if (fast == 1 || (fast == 0 && shutterTime < kFastLimit && frameCount >= 2))
        fastAcquisition();
    else
        normalAcquisition();
    // Both have cleared the running state and sent the closing event: a run started from its
    // handler may already be under way.
    acqThread.left();
}

int Mpx2MDev::normalAcquisition()
{
    const size_t pixels = size_t(chipCount) * Module::kPixels;
    frameBuffer.resize(pixels);
    for (Module* m : moduleList)
        m->initNormalAcquisition(shutterTime);
    const size_t n = moduleList.size();
    std::vector<bool> done(n, false);
    bool failed = false;
    uint32_t failedFrame = 0;
    for (uint32_t f = 0; f < frameCount && !failed; ++f) {
        if (stopFlag)
            break;
        setBusy(true);
        logFunction("Perform Acquisition");
        for (Module* m : moduleList)
            m->startNormalAcquisition();
        done.assign(n, false);
        size_t doneCount = 0;
        // One recovery per frame: a frame that fails again after it ends the acquisition.
        bool recovered = false;
        while (!failed) {
            for (size_t i = 0; i < n && !failed; ++i) {
                if (done[i] || !moduleList[i]->isNormalAcqFinished())
                    continue;
                if (moduleList[i]->readMatrix(frameBuffer.data + i * Module::kPixels, Module::kPixels, true, false) ==
                    0) {
                    done[i] = true;
                    ++doneCount;
                    continue;
                }
                int sum = 0;
                if (!recovered)
                    for (Module* m : moduleList)
                        sum += m->recoverDevice();
                if (recovered || sum != 0) {
                    logError(1, "Cannot recover.");
                    failedFrame = f;
                    failed = true;
                    break;
                }
                recovered = true;
                setupTriggerSettings();
                setAcqClocks();
                eraseMatrix();
                logError(3, "Device recovered.");
                for (Module* m : moduleList)
                    m->initNormalAcquisition(shutterTime);
                done.assign(n, false);
                doneCount = 0;
                for (Module* m : moduleList)
                    m->startNormalAcquisition();
                break;
            }
            if (failed)
                break;
            if (stopFlag) {
                for (Module* m : moduleList)
                    m->abortNormalAcquisitionAndReadRemainingData();
                break;
            }
            if (doneCount >= n)
                break;
            sleepMs(1);
        }
        if (failed)
            break;
        setBusy(false);
        dispatcher.setEvent(ZV_HWEVT_DATA_READY, long(f), false);
    }
    setBusy(false);
    for (Module* m : moduleList)
        m->finalizeNormalAcquisition();
    dispatcher.stopThread();
    acqRunning = false;
    acqThread.runEnded();
    // Exactly one closing event: a failed run is never also reported finished.
    if (failed)
        dispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, long(failedFrame), false);
    else
        dispatcher.setEvent(stopFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    return failed ? 1 : 0;
}

void Mpx2MDev::initDevsFastAcq()
{
    const uint32_t batch = paramU32("FastAcqBatchCount");
    for (Module* m : moduleList)
        m->initFastAcquisition(shutterTime, batch);
}

int Mpx2MDev::startDevsFastAcq(unsigned first)
{
    for (size_t i = 0; i < moduleList.size(); ++i) {
        const int rc = moduleList[i]->startFastAcquisition(first, frameCount, multi->rawData(uint32_t(i)),
                                                           (unsigned long)multi->bufferSize());
        if (rc != 0)
            return rc;
    }
    return 0;
}

void Mpx2MDev::abortDevsFastAcq()
{
    for (Module* m : moduleList)
        m->abortFastAcquisition();
}

void Mpx2MDev::finalizeDevsFastAcq()
{
    for (Module* m : moduleList)
        m->finalizeFastAcquisition();
}

int Mpx2MDev::fastAcquisition()
{
    const uint32_t n = frameCount;
    const uint32_t bufferFrames = paramU32("FastAcqFrameCount");
    const uint64_t R = uint64_t(bufferFrames) * kRecordSize;
    const uint32_t combine = paramU32("FastAcqCombineFrameCount");
    const bool saveAfter = paramBool("FastAcqSaveAfter");
    logFunction("Perform Fast Acquisition");
    fastData = true;

    // Ends the run before any module started: exactly one failure event.
    auto failEarly = [&]() {
        fastData = false;
        setBusy(false);
        acqRunning = false;
        acqThread.runEnded();
        multiDispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, 0, false);
        return 1;
    };
    // The buffer holds "FastAcqFrameCount" records per module; a larger run is refused.
    if (n > bufferFrames) {
        logError(1, "Number of frames cannot be larger than FastAcqFrameCount (%u > %u)", n, bufferFrames);
        return failEarly();
    }
    // Frames the core still holds from an earlier run are never cleared or resized under it.
    if (multi.shared() || (multi && multi->bufferSize() != R))
        multi.reset(nullptr);
    if (!multi) {
        try {
            auto* fresh = new Mpx2MultiFrame(core);
            multi.reset(fresh);
            if (fresh->init(R, combine, chipCount, 8, 8) != 0) {
                logError(1, "Cannot prepare the data buffer (%s).", fresh->lastError().c_str());
                multi.reset(nullptr);
                return failEarly();
            }
        } catch (const std::bad_alloc&) {
            multi.reset(nullptr);
            logError(1, "Cannot allocate memory for data buffer. Please decrease the size of buffer in vessa.ini "
                        "file (FrameBufferCount).");
            return failEarly();
        }
    }
    multi->clear();
    multi->setSaveAfter(saveAfter);

    sync.moduleCount = chipCount;
    sync.clear();
    if (n >= 2)
        multiDispatcher.startThread();
    setBusy(true);

    initDevsFastAcq();
    bool error = startDevsFastAcq(0) != 0;
    uint32_t reported = 0;
    long lastRecovery = -1;
    bool abortSent = false;
    while (!error && n >= 1) {
        while (!sync.waitStatus(100)) {
            if (sync.closing())
                break;
            // A stop reaches modules that wait for a trigger too, not only after a status change.
            if (stopFlag && !abortSent) {
                abortDevsFastAcq();
                abortSent = true;
            }
        }
        if (sync.closing())
            break;
        // One consistent view: counts read one after the other could mix two moments.
        int common = 0, ok = 0, running = 0;
        sync.snapshot(&common, &ok, &running);
        const uint32_t frames = uint32_t(std::max(common, 0));
        if (ok >= int(chipCount)) {
            // The frame count goes up before the events: a handler asks for the frame at once.
            if (frames > reported) {
                multi->setFrameCount(frames);
                for (uint32_t f = reported; f < frames && f < n; ++f) {
                    // The last one goes synchronously, after everything queued before it.
                    if (f + 1 == n && n >= 2)
                        multiDispatcher.stopThreadAndWait(false);
                    multiDispatcher.setEvent(ZV_HWEVT_DATA_READY, long(f), f + 1 != n);
                }
                reported = std::min(frames, n);
            }
            if (reported < n && running == 0) {
                abortDevsFastAcq();
                // Every module has ended short of the frames asked for without a stop.
                if (!stopFlag) {
                    logError(1, "Acquisition ended after %u of %u frames.", reported, n);
                    error = true;
                }
                break;
            }
            if (stopFlag && !abortSent) {
                abortDevsFastAcq();
                abortSent = true;
            }
        } else {
            // Bounded: a second failure without a frame gained since the last recovery ends the run.
            if (lastRecovery == long(reported)) {
                abortDevsFastAcq();
                logError(1, "Cannot recover from devices errors.");
                error = true;
                break;
            }
            lastRecovery = long(reported);
            if (recoverFastAcqDeviceError(reported) != 0) {
                error = true;
                break;
            }
        }
        if (reported >= n)
            break;
    }
    // Nothing may write into the buffers once the run has ended.
    abortDevsFastAcq();
    if (!waitModuleThreads(Module::kThreadJoinMs))
        logError(-1, "Module thread did not end within %d ms", Module::kThreadJoinMs);
    if (n >= 2)
        multiDispatcher.stopThreadAndWait(false);
    if (saveAfter) {
        multi->setSaveAfter(false);
        const int rc = multi->save(nullptr, Mpx2MultiFrame::FILE_TYPE.id(), 0);
        if (rc != 0)
            logError(1, "Cannot save the frames (%s).", multi->lastError().c_str());
    }
    setBusy(false);
    acqRunning = false;
    finalizeDevsFastAcq();
    acqThread.runEnded();
    if (error && !stopFlag)
        multiDispatcher.setEvent(ZV_HWEVT_ACQ_FAILED, 0, false);
    else
        multiDispatcher.setEvent(stopFlag ? ZV_HWEVT_ACQ_ABORTED : ZV_HWEVT_ACQ_FINISHED, 0, false);
    return error ? 1 : 0;
}

int Mpx2MDev::recoverFastAcqDeviceError(unsigned resume)
{
    SyncHold hold(devLock);
    {
        SyncHold logHold(logLock);
        if (log)
            log->log(LL_ERR, "Recovering acquisition...");
    }
    abortDevsFastAcq();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecoverWaitMs);
    while (sync.acqRunningCount() > 0 && std::chrono::steady_clock::now() < deadline)
        sleepMs(10);
    if (stopFlag)
        return -1;
    if (sync.acqRunningCount() > 0)
        return logError(1, "Cannot recover from devices errors."), -1;
    finalizeDevsFastAcq();
    if (!areAllDevOpened()) {
        int sum = 0;
        for (Module* m : moduleList)
            sum += m->recoverDevice();
        if (sum != 0) {
            logError(1, "Cannot recover.");
            logError(1, "Cannot recover from devices errors.");
            return -1;
        }
        setupTriggerSettings();
        setAcqClocks();
        eraseMatrix();
        logError(3, "Device recovered.");
    }
    {
        SyncHold logHold(logLock);
        if (log)
            log->log(LL_ERR, "Reinitializing...");
    }
    setupTriggerSettings();
    setAcqClocks();
    eraseMatrix();
    sync.moduleCount = chipCount;
    sync.clear();
    initDevsFastAcq();
    if (startDevsFastAcq(resume) != 0) {
        abortDevsFastAcq();
        logError(1, "Cannot recover from devices errors.");
        return -1;
    }
    {
        SyncHold logHold(logLock);
        if (log)
            log->log(LL_ERR, "Recovered.");
    }
    return 0;
}

} // namespace HwVessa
