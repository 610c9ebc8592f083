// Implementation base of the laboratory instruments (bias sources, X-ray tubes and
// generators): the zv::IHwDev operations that every instrument answers the same way, its
// locks, its last error text, its two (empty unless the device fills them) parameter lists,
// the core's event function with an event dispatcher used without its thread, and the
// identity record. Iface is zv::IHwDevKilovolt or zv::IHwDevXray; the derived device gives
// deviceType, deviceName, initDevice, closeDevice and the instrument's own operations.
//
// Locks: devLock (recursive) around every exchange with the instrument; errorLock around the
// last error text.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "filelog.h"
#include "hweventdispatcher.h"
#include "serialtext.h"
#include "strutils.h"
#include "threads.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

#ifndef ZV_DEVINFO_TYPE_XTUBE
#define ZV_DEVINFO_TYPE_XTUBE 7
#endif
#ifndef ZV_DEVINFO_TYPE_VORDEX
#define ZV_DEVINFO_TYPE_VORDEX 9
#endif
#ifndef ZV_DEVINFO_TYPE_HVSOURCE
#define ZV_DEVINFO_TYPE_HVSOURCE 12
#endif
#ifndef ZV_DEVINFO_VENDOR_KORVANE
#define ZV_DEVINFO_VENDOR_KORVANE 2
#endif
#ifndef ZV_DEVINFO_VENDOR_OTHER
#define ZV_DEVINFO_VENDOR_OTHER 1000
#endif

// The decimal serial number of a description "<name>: <serial>" (the text after the first
// ": "), and that text; 0 and "" when there is none, 0 when it is not a number.
inline std::string serialTextOf(const std::string& description)
{
    const size_t at = description.find(": ");
    return at == std::string::npos ? std::string() : description.substr(at + 2);
}

template <class Iface>
class AInstrDev : public Iface {
public:
    AInstrDev(zv::IZarvo* core, FileLog* log) : core(core), log(log)
    {
        if (core) {
            params = core->createParamMgr();
            inDevParams = core->createParamMgr();
        }
    }
    virtual ~AInstrDev()
    {
        if (params)
            params->destroy();
        if (inDevParams)
            inDevParams->destroy();
    }
    AInstrDev(const AInstrDev&) = delete;
    AInstrDev& operator=(const AInstrDev&) = delete;

    int devInfo(zv::_DevInfo* out) override
    {
        if (!out)
            return ZV_ERR_INVALID_ARG;
        *out = info;
        return 0;
    }
    bool isConnected() override { return true; }
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override
    {
        eventFunc = func;
        eventUser = user;
        dispatcher.setCallback(func, user);
    }
    zv::IData* lastData() override { return nullptr; }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDevParams; }
    // A buffer of its own, so that the text handed out stays readable while another thread
    // reports the next error.
    const char* lastError() override
    {
        SyncHold hold(errorLock);
        snprintf(lastErrorOut, sizeof(lastErrorOut), "%s", lastErrorText.c_str());
        return lastErrorOut;
    }
    // The core's log function: every error the device reports reaches the core device too, so
    // that its last error names the reason of a refusal.
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override
    {
        SyncHold hold(errorLock);
        logFunc = func;
        logFuncUser = user;
    }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return ""; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override { return ZV_ERR_NOT_SUPPORTED; }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // Formats the message (printf rules), writes it to the log at the error level when
    // there is a log, keeps it as the last error text; returns the code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        std::string text = str::formatV(format, args);
        va_end(args);
        zv::HwLogMsgFunc func;
        void* user;
        {
            SyncHold hold(errorLock);
            if (log)
                log->log(0, LL_ERR, text);
            lastErrorText = text;
            func = logFunc;
            user = logFuncUser;
        }
        // Outside the lock: the core's function may ask for the last error.
        if (func)
            func(0, text.c_str(), user);
        return code;
    }
    // 0 when value is a finite number within the limits the instrument reported; otherwise
    // -1005 with a last error that names the value and the limits. Every set point passes
    // here before anything is sent. An empty unit (a quantity in the device's own units) is
    // left out of the text.
    int checkSetPoint(const char* what, double value, double lowest, double highest, const char* unit)
    {
        if (std::isfinite(value) && value >= lowest && value <= highest)
            return 0;
        const char* gap = *unit ? " " : "";
        return logError(ZV_ERR_INVALID_ARG, "%s %g%s%s refused: the source accepts %g to %g%s%s", what, value, gap,
                        unit, lowest, highest, gap, unit);
    }
    std::string lastErrorString()
    {
        SyncHold hold(errorLock);
        return lastErrorText;
    }
    FileLog* deviceLog() const { return log; }

protected:
    // An event of the device, delivered at once on the calling thread; the value is the
    // address of a text that lives as long as the program ("ON", "OFF", "U", "I").
    void raiseEvent(uint32_t event, const char* text)
    {
        dispatcher.setEvent(event, reinterpret_cast<long>(text), false);
    }

    mutable ThreadSyncObject devLock;
    ThreadSyncObject errorLock;
    std::string lastErrorText;
    char lastErrorOut[1024] = {0};
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logFuncUser = nullptr;
    zv::IZarvo* core;
    FileLog* log;
    zv::_DevInfo info{};
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDevParams = nullptr;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    HwEventDispatcher dispatcher;
};
