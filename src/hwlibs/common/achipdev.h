// What the four abstract chip-device bases (AMpx2Dev, AMpx3Dev, ATpx2Dev, ATpx3Dev) share,
// over the chip family's hardware interface: identity and information records, parameter
// lists, status, last error and chip identifiers, the device log and the core's log and
// event functions, the busy flag, the acquisition mode and the software trigger, copies of
// the last pixel configuration and DAC values, and the event dispatcher. Every optional
// operation has a fixed default: the "not supported" ones return -1026 without an error text,
// the others do nothing and return 0.
//
// A board device derives from one base and adds the hardware: its constructor fills the
// information records and the serial text; its initDevice (after the base's) connects, finds
// the chips, fills chipIds and chipCount and sets connected true and noChip false; its
// startAcquisition starts acqFunc on a thread of its own (startAcqThread), which sends events
// 1 per frame and exactly one of 2, 4 or 6; its readMatrix and writeMatrix move the matrix.
//
// Threads: the core's threads, the device's acquisition thread, the dispatcher's thread and
// any thread that triggers. The base never takes the device lock (devLock): the subclass holds
// it around board traffic. logError, logDbg and logMsg take the log lock (recursive) for the
// device log; logError calls the log function after releasing it (see LogFuncSlot).
#pragma once

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "databuff.h"
#include "filenamepart.h"
#include "filelog.h"
#include "hweventdispatcher.h"
#include "logfuncslot.h"
#include "settingbounds.h"
#include "strutils.h"
#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IHwDevFile.h"
#include "zv/IHwDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zverrors.h"


#ifndef ZV_DEVINFO_TYPE_USB
#define ZV_DEVINFO_TYPE_USB 3
#endif
#ifndef ZV_DEVINFO_VENDOR_KORVANE
#define ZV_DEVINFO_VENDOR_KORVANE 2
#endif

// How one family's base differs from the others.
struct ChipDevKind {
    int deviceType;
    uint32_t chipType;
    uint8_t frameType;             // element type of the frames lastData makes
    bool usesLogNameOverride;      // the log name may be set apart from the device name
    enum SettingsPlace { ConstructorPath, AppDataDir, SettingsDir } settingsPlace;
    bool logsEverything;           // the device log takes every level whatever DebugLog says
    bool initClearsConnected;      // initDevice starts from "not connected, no chip"
    bool keepsChipIdsOnClose;      // closeDevice keeps the chip IDs and drops the log function
    bool keepsStatus;              // deviceStatus and its text are kept (else 0 and "")
};

// Reads the booleans "DebugLog", "LogRotate" and "RawLog" of section "Settings" of an INI
// file, each defaulting to the value it holds; a missing or unreadable file changes nothing.
void readChipDevSettings(const char* path, bool* debugLog, bool* logRotate, bool* rawLog);

template <class Family>
class AChipDev : public Family {
public:
    // name: the device's name; core: not owned (may be null only where the kind allows it);
    // logDir: folder of the device log; fourth: the settings path or a text kept for the
    // subclass, by the kind.
    AChipDev(const ChipDevKind& kind, const char* name, zv::IZarvo* core, const char* logDir, const char* fourth)
        : kind(kind), core(core), name(name ? name : ""), logDir(logDir ? logDir : ""), fourthText(fourth ? fourth : "")
    {
        info.name = "device";
        info.type = ZV_DEVINFO_TYPE_USB;
        info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
        info.serial = 0;
        info.dataFormat = ZV_DATAFORMAT_FRAME;
        mpxInfo = zv::_devMpxInfo{};
        mpxInfo.pixelCount = 65536;
        mpxInfo.chipCount = 1;
        mpxInfo.chipType = kind.chipType;
        mpxInfo.biasMin = 0.0;
        mpxInfo.biasMax = 100.0;
        mpxInfo.acqTimeMin = 4e-08;
        mpxInfo.acqTimeMax = 86400.0;
        mpxInfo.dataFormats[0] = ZV_DATAFORMAT_FRAME;
    }

    // Deletes the device log if it is still there; the dispatcher stops and ends before the
    // rest is released.
    virtual ~AChipDev()
    {
        dispatcher.stopThreadAndWait();
        delete log;
    }

    // ---- zv::IHwDev ----
    int deviceType() override { return kind.deviceType; }
    int devInfo(zv::_DevInfo* out) override
    {
        if (out)
            *out = info;
        return 0;
    }

    // Opens the device log (started anew; with LogRotate the old file is first moved aside)
    // and creates the parameter lists. Connects nothing. 0.
    int initDevice() override
    {
        if (kind.initClearsConnected) {
            connected = false;
            noChip = true;
        }
        const std::string lowerName = lowered(info.name ? info.name : "");
        const std::string logName =
            kind.usesLogNameOverride && !logNameOverride.empty() ? logNameOverride : lowerName;
        const std::string logPath = logDir + "/" + fileNamePart(logName) + "_" + fileNamePart(serialText) + ".log";
        std::string settingsPath;
        switch (kind.settingsPlace) {
        case ChipDevKind::ConstructorPath: settingsPath = fourthText; break;
        case ChipDevKind::AppDataDir:
            settingsPath = std::string(core ? core->appDataDir() : ".") + "/" + fileNamePart(lowerName) + ".ini";
            break;
        case ChipDevKind::SettingsDir: settingsPath = settingsDir + "/" + fileNamePart(lowerName) + ".ini"; break;
        }
        loadSettings(settingsPath.c_str());

        {
            SyncHold hold(logLock);
            delete log;
            log = new FileLog(logPath, true, false, logRotate, true);
            log->logLevel = kind.logsEverything ? LL_DBG : 2 * (debugLog ? 1 : 0) + 1;
            dispatcher.log = log;
        }
        destroyParams();
        if (core) {
            params = core->createParamMgr();
            inDeviceParams = core->createParamMgr();
        }
        return 0;
    }

    // Releases the log and the parameter lists and returns to "not connected, no chip".
    // Harmless twice. 0.
    int closeDevice() override
    {
        dispatcher.stopThreadAndWait();
        releaseLog();
        destroyParams();
        connected = false;
        noChip = true;
        if (kind.keepsChipIdsOnClose) {
            logFunc.set(nullptr, nullptr);
        } else {
            chipIds.clear();
        }
        return 0;
    }

    bool isConnected() override { return connected; }
    bool isBusy() override { return busy; }
    // Also wires the dispatcher, which calls the same function.
    // The pair is swapped under a lock of its own: the core replaces it (on close or destroy)
    // while the acquisition thread may still be reporting, which then sees the old pair or
    // the new one, never a mix.
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        {
            std::lock_guard<std::mutex> hold(eventFuncLock);
            eventFunc = func;
            eventUser = user;
        }
        dispatcher.setCallback(func, user);
    }

    // A new frame of chipCount * 256 x 256 pixels read by the family's readMatrix straight
    // into its pixels; null when readMatrix fails or there is no core. The caller owns it.
    zv::IData* lastData() override
    {
        if (!core || !core->dataMgr())
            return nullptr;
        zv::IMpxFrame* frame = core->dataMgr()->createFrame(chipCount * 256, 256, kind.frameType);
        if (!frame)
            return nullptr;
        zv::RefDataBuff<uint8_t> view;
        if (frame->data(&view) != 0 || readFrameMatrix(view.dataByte(), view.byteSize()) != 0) {
            frame->destroy();
            return nullptr;
        }
        return frame;
    }

    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDeviceParams; }
    const char* lastError() override { return lastErrorText.c_str(); }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override { logFunc.set(func, user); }
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return kind.keepsStatus ? statusText.c_str() : ""; }
    int deviceStatus() override { return kind.keepsStatus ? status : 0; }
    void setIDevice(zv::IDev* device) override { coreDevice = device; }
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override { return ZV_ERR_NOT_SUPPORTED; }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // ---- zv::IHwDevMpx ----
    int devMpxInfo(zv::_devMpxInfo* out) override
    {
        if (out)
            *out = mpxInfo;
        return 0;
    }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(uint32_t, double) override { return 0; }
    int stopAcquisition() override { return 0; }
    // Stores the mode and splits its trigger bits. 0.
    int setAcqMode(uint32_t mode) override
    {
        acqMode = mode;
        hwStart = (mode & 0x01) != 0;
        hwStop = (mode & 0x02) != 0;
        swStart = (mode & 0x04) != 0;
        swStop = (mode & 0x08) != 0;
        return 0;
    }
    double lastAcqTime() override { return lastAcqTimeSec; }
    double lastAcqStartTime() override { return 0.0; }
    int analogValue(uint32_t, double*) override { return 0; }
    int setBias(double volts) override
    {
        bias = volts;
        return 0;
    }
    int biasVoltageCurrentSense(double* volts, double* current) override
    {
        if (volts)
            *volts = 0;
        if (current)
            *current = 0;
        return ZV_ERR_NOT_SUPPORTED;
    }
    int doSensorRefresh() override { return ZV_ERR_NOT_SUPPORTED; }
    // One polarity for the whole device; the chip index is not used.
    int setPolarity(int, bool positive) override
    {
        polarityPositive = positive;
        return 0;
    }
    int chipIDList(zv::IStrList* ids) override
    {
        if (ids)
            for (const std::string& id : chipIds)
                ids->add(id.c_str());
        return 0;
    }
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0.0; }
    // Releases waitForSoftwareTrigger; a trigger before the wait is kept for it. Any thread.
    int doSoftwareTrigger(uint32_t) override
    {
        swTriggerEvent.set();
        return 0;
    }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return ZV_ERR_NOT_SUPPORTED; }
    bool isTriggerMaster() override { return true; }

    // ---- the bases' own ----
    // The acquisition body, on the thread startAcqThread starts. Empty in the base.
    virtual void acqFunc() {}

    // Formats the message, writes it to the device log as an error (with the code), keeps it
    // as the last error, passes it to the log function (LogFuncSlot::report, with no lock
    // held), and returns the code. Any thread.
    virtual int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        std::string text = str::formatV(format, args);
        va_end(args);
        {
            SyncHold hold(logLock);
            if (log)
                log->log(code, LL_ERR, text);
            lastErrorText = text;
        }
        logFunc.report(code, text);
        return code;
    }
    // Debug and message lines of the device log only.
    virtual void logDbg(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        writeLog(LL_DBG, format, args);
        va_end(args);
    }
    virtual void logMsg(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        writeLog(LL_MSG, format, args);
        va_end(args);
    }

    // Stores a changed busy flag and reports it at once on the calling thread (event 7 with
    // the flag); an unchanged flag sends nothing.
    virtual void setBusy(bool value)
    {
        if (busy.exchange(value) != value)
            raiseDeviceEvent(ZV_HWEVT_BUSY_CHANGED, value ? 1 : 0);
    }

    // Calls the event function set last, if any, on the calling thread, with its own user
    // datum (read together, not held during the call). Any thread.
    void raiseDeviceEvent(uint32_t event, long value)
    {
        zv::HwDevEventFunc func;
        void* user;
        {
            std::lock_guard<std::mutex> hold(eventFuncLock);
            func = eventFunc;
            user = eventUser;
        }
        if (func)
            func(event, value, user);
    }

    // Reads "DebugLog", "LogRotate" and "RawLog" of section "Settings" when the file exists,
    // each defaulting to its present value. 0.
    virtual int loadSettings(const char* path)
    {
        readChipDevSettings(path, &debugLog, &logRotate, &rawLog);
        return 0;
    }

    // Reports readiness (event 9, synchronously) and waits for doSoftwareTrigger in 100 ms
    // steps: true when it came, false once a step timed out with *abort set. On the
    // acquisition thread.
    virtual bool waitForSoftwareTrigger(const std::atomic<bool>* abort)
    {
        dispatcher.setEvent(ZV_HWEVT_SWTRIGGER_READY, 0, false);
        for (;;) {
            if (swTriggerEvent.wait(100))
                return true;
            if (abort && *abort)
                return false;
        }
    }

    // Brings the device back to its last configuration after a board error: reset (twice at
    // most), pixel configuration, DACs, bias, the family's extra setting, erase. Stops at the
    // first step that fails and returns false; what was applied stays.
    virtual bool reinitDeviceAfterError()
    {
        if (resetDevice() != 0 && resetDevice() != 0)
            return false;
        if (this->setPixelCfg(savedPixCfg.data, savedPixCfg.size) != 0)
            return false;
        if (restoreDacs() != 0)
            return false;
        if (this->setBias(bias) != 0)
            return false;
        if (restoreExtra() != 0)
            return false;
        return this->eraseMatrix() == 0;
    }
    // The board's reset. 0 in the base.
    virtual int resetDevice() { return 0; }

    // Entry of the acquisition thread: acqFunc on the device given.
    static void acqFuncWrapper(void* device) { static_cast<AChipDev*>(device)->acqFunc(); }

protected:
    // Starts acqFunc on a detached thread. 0; when the thread cannot be created the failure
    // is logged, busy is cleared and the negative code returned.
    int startAcqThread()
    {
        int rc = ThreadWrapper::start(&AChipDev::acqFuncWrapper, this);
        if (rc != 0) {
            logError(rc, "Cannot start the acquisition thread (%d)", rc);
            setBusy(false);
        }
        return rc;
    }

    // A saved I32 parameter whose value goes to a register field: a write outside [0, high]
    // (a device configuration edited by hand) is refused with the reason, and the parameter
    // keeps its value, rather than being cut to the field's width on its way to the board.
    void createFieldParam(const char* name, const char* desc, int32_t value, int32_t high)
    {
        if (!params)
            return;
        // Set once, at the first set-up: a reconnect makes the same parameters again while
        // other threads may write them.
        fieldBounds.try_emplace(name, high);
        params->createI32(name, desc, value, &AChipDev::fieldParamChanged, reinterpret_cast<long>(this),
                          ZV_PAR_SAVETOSTG);
    }
    static int fieldParamChanged(zv::IParam* param, bool read, long user)
    {
        auto* self = reinterpret_cast<AChipDev*>(user);
        if (read || !self || !param)
            return 0;
        const auto bound = self->fieldBounds.find(param->name());
        std::string why;
        if (bound != self->fieldBounds.end() && !paramInRange(param, 0, bound->second, &why))
            return self->logError(ZV_ERR_INVALID_ARG, "%s", why.c_str());
        return 0;
    }

    // A parameter's value, or fallback where the device has no parameter of that name.
    int32_t paramI32(const char* name, int32_t fallback)
    {
        zv::IParam* p = params ? params->get(name) : nullptr;
        return p ? p->getI32() : fallback;
    }
    uint32_t paramU32(const char* name, uint32_t fallback)
    {
        zv::IParam* p = params ? params->get(name) : nullptr;
        return p ? p->getU32() : fallback;
    }
    uint8_t paramByte(const char* name, uint8_t fallback)
    {
        zv::IParam* p = params ? params->get(name) : nullptr;
        return p ? p->getByte() : fallback;
    }
    bool paramBool(const char* name, bool fallback)
    {
        zv::IParam* p = params ? params->get(name) : nullptr;
        return p ? p->getBOOL() : fallback;
    }

    // The "DebugLog" parameter switched: the log writes everything while it or the settings'
    // debug log is on, messages and errors otherwise.
    void switchDebugLog(bool on)
    {
        SyncHold hold(logLock);
        if (log) {
            log->logLevel = (on || debugLog) ? LL_DBG : LL_MSG;
            log->log(LL_MSG, "Debug log enabled: %d\n", on ? 1 : 0);
        }
    }

    // The family's readMatrix over a frame's pixels (byteCount bytes of its element type).
    virtual int readFrameMatrix(uint8_t* pixels, uint64_t byteCount) = 0;
    // The saved DAC values to all chips, and the family's further saved setting, for
    // reinitDeviceAfterError.
    virtual int restoreDacs() { return 0; }
    virtual int restoreExtra() { return 0; }

    // Keeps a copy of a pixel configuration. -1005 (logged) for a null array of non-zero
    // length, which is not kept.
    int keepPixelCfg(const uint8_t* bytes, size_t size, const char* what)
    {
        if (!bytes && size)
            return logError(ZV_ERR_INVALID_ARG, "Invalid %s (no data for %zu bytes)", what, size);
        savedPixCfg.resize(size);
        if (size)
            std::memcpy(savedPixCfg.data, bytes, size);
        return 0;
    }

    static std::string lowered(const std::string& text)
    {
        std::string out = text;
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    void writeLog(LogLevel level, const char* format, va_list args)
    {
        SyncHold hold(logLock);
        if (log && static_cast<int32_t>(level) <= log->logLevel)
            log->log(0, level, str::formatV(format, args));
    }

    // Deletes the device log, after the dispatcher has let go of it.
    void releaseLog()
    {
        SyncHold hold(logLock);
        dispatcher.log = nullptr;
        delete log;
        log = nullptr;
    }

    void destroyParams()
    {
        if (params)
            params->destroy();
        if (inDeviceParams)
            inDeviceParams->destroy();
        params = nullptr;
        inDeviceParams = nullptr;
    }

    const ChipDevKind kind;
    ThreadSyncObject devLock;
    ThreadSyncObject logLock;
    Event swTriggerEvent;
    zv::_DevInfo info{};
    zv::_devMpxInfo mpxInfo{};
    zv::IZarvo* core = nullptr;
    // AMpx3Dev's settings folder ("." without a core).
    std::string settingsDir = ".";
    zv::IDev* coreDevice = nullptr;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDeviceParams = nullptr;
    // The largest value of each parameter made by createFieldParam.
    std::map<std::string, int32_t> fieldBounds;
    std::string name;
    std::string logDir;
    std::string logNameOverride;
    std::string fourthText;
    std::string serialText;
    std::string statusText;
    std::string lastErrorText;
    std::vector<std::string> chipIds;
    Buffer<uint8_t> savedPixCfg;
    Buffer<uint16_t> savedDacs;
    HwEventDispatcher dispatcher;
    FileLog* log = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> noChip{true};
    std::atomic<bool> busy{false};
    bool polarityPositive = true;
    bool swStart = false;
    bool swStop = false;
    bool hwStart = false;
    bool hwStop = false;
    uint32_t chipCount = 0;
    uint32_t acqMode = 0;
    int status = 0;
    // Written by the acquisition thread, read by the core's threads.
    std::atomic<double> lastAcqTimeSec{0.0};
    double bias = 0.0;
    bool debugLog = false;
    bool rawLog = false;
    bool logRotate = true;
    // Read through raiseDeviceEvent, written through setEventFunc, both under eventFuncLock.
    std::mutex eventFuncLock;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    LogFuncSlot logFunc;
};
