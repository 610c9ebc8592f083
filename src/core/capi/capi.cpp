// The frame of the C API: its process-wide state, start and exit of the core, the device
// table with the three acquisition listeners, the last error and the call log.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include "capi/capi_internal.h"
#include "zv/IDevMpx.h"
#include "zvcore.h"
#include "zvlog.h"

static_assert(sizeof(long) == sizeof(int64_t),
              "C callbacks are handed to the core's event lists as listeners of two longs");

namespace zv::capi {

namespace {

// Function-local statics: the state exists before any other unit's static initialiser can
// call the API, and is destroyed when the library unloads.
struct State {
    std::mutex mutex;
    std::string lastError;
    std::map<IDev*, IDevInfo> devInfos;
    // The devices of the synchronous measurement calls in progress, one entry a call.
    std::multiset<IDev*> measuring;
    int32_t acqRunningCountCb = 0;
    std::string configsDir;
    std::string logsDir;
};

State& state()
{
    static State instance;
    return instance;
}

std::atomic<IZarvo*> gZarvo{nullptr};
std::atomic<bool> gDebugInfo{false};
// Per thread: a listener on one device's event thread must not make another thread's
// zvcRefreshDevices look like a call from a callback.
thread_local bool gFromCallback = false;

const char* const NOT_INITIALIZED = "Zarvo has not been initialized yet.";
const char* const ACQ_FINISHED = "AcqFinished";
const char* const ACQ_MEAS_FINISHED = "AcqMeasFinished";
const char* const ACQ_FAILED = "AcqFailed";

std::vector<IDev*> coreDevices(IZarvo* zarvo)
{
    PtrList<IDev*> list;
    if (zarvo)
        zarvo->deviceList(&list);
    return list.vect();
}

bool contains(const std::vector<IDev*>& devices, IDev* device)
{
    return device && std::find(devices.begin(), devices.end(), device) != devices.end();
}

long userOf(IDev* device) { return static_cast<long>(reinterpret_cast<intptr_t>(device)); }
IDev* deviceOf(long user) { return reinterpret_cast<IDev*>(static_cast<intptr_t>(user)); }

void acquisitionFinishCallback(long value, long user);
void measurementFinishCallback(long value, long user);
void acquisitionFailedCallback(long value, long user);

// The listeners come off only the devices still in the core's list: a device the core
// removed (hot-unplug, shutdown) is gone, and its pointer must not be called.
void unregisterListeners()
{
    std::vector<IDev*> tableDevices;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        for (const auto& [device, info] : state().devInfos)
            tableDevices.push_back(device);
    }
    for (IDev* device : tableDevices) {
        DeviceHold hold = holdListed(device);
        if (!hold)
            continue;
        device->unregisterEvent(ACQ_FINISHED, acquisitionFinishCallback, userOf(device));
        device->unregisterEvent(ACQ_MEAS_FINISHED, measurementFinishCallback, userOf(device));
        device->unregisterEvent(ACQ_FAILED, acquisitionFailedCallback, userOf(device));
    }
}

// Rebuilds the table from the core's list (the core object itself, so that it is built even
// when the start failed) and registers the three listeners on every device. Devices without
// these events refuse; that is expected and ignored.
void initializeDeviceMap()
{
    std::vector<IDev*> devices = coreDevices(zvGetZarvo());
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        state().devInfos.clear();
        for (IDev* device : devices) {
            if (!device)
                continue;
            IDevInfo info;
            info.device = device;
            state().devInfos[device] = info;
        }
    }
    for (IDev* device : devices) {
        DeviceHold hold = holdListed(device);
        if (!hold)
            continue;
        device->registerEvent(ACQ_FINISHED, acquisitionFinishCallback, userOf(device));
        device->registerEvent(ACQ_MEAS_FINISHED, measurementFinishCallback, userOf(device));
        device->registerEvent(ACQ_FAILED, acquisitionFailedCallback, userOf(device));
    }
}

// The listeners run on the device's event thread, so the caller's callback does too. The
// device fires the event itself, so it is alive while they run.
void acquisitionFinishCallback(long value, long user)
{
    CallbackScope scope;
    IDev* device = deviceOf(user);
    IDevInfo info = devInfo(device);
    callLog("Aquisition Finish Callback (acqCount=%lld, userData=%llu, callback=%llu", static_cast<long long>(value),
            static_cast<unsigned long long>(user), ptrArg(reinterpret_cast<const void*>(info.callback)));
    int64_t count = 0;
    if (auto* mpx = deviceAs<IDevMpx>(device))
        count = device->deviceType() == ZV_DEVTYPE_TPX3 ? mpx->acqDataCount() : mpx->acqFrameCount();
    if (info.callback)
        info.callback(count, info.userData);
}

void measurementFinishCallback(long value, long user)
{
    {
        CallbackScope scope;
        std::lock_guard<std::mutex> hold(state().mutex);
        IDevInfo& info = devInfoLocked(deviceOf(user));
        info.tpEnabled = false;
        info.callback = nullptr;
        info.userData = 0;
        if (state().acqRunningCountCb > 0)
            --state().acqRunningCountCb;
    }
    callLog("MeasurementFinishCallback (acqResult=%lld, userData=%llu", static_cast<long long>(value),
            static_cast<unsigned long long>(user));
}

void acquisitionFailedCallback(long value, long user)
{
    CallbackScope scope;
    int64_t code = value == -1007 ? ZVC_ERR_ABORTED : ZVC_ERR_MEASUREMENT_FAILED;
    IDevInfo info = devInfo(deviceOf(user));
    callLog("Aquisition Failed Callback (acqResult=%lld, userData=%llu, callback=%llu", static_cast<long long>(code),
            static_cast<unsigned long long>(user), ptrArg(reinterpret_cast<const void*>(info.callback)));
    if (info.callback)
        info.callback(code, info.userData);
}

} // namespace

std::mutex& stateMutex() { return state().mutex; }

IZarvo* zarvo() { return gZarvo.load(); }

int notInitialized()
{
    setLastError(NOT_INITIALIZED);
    return ZVC_ERR_NOT_INITIALIZED;
}

void setLastError(const std::string& text)
{
    std::lock_guard<std::mutex> hold(state().mutex);
    state().lastError = text;
}

void setLastErrorf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = formatLogText(format, args);
    va_end(args);
    setLastError(text);
}

std::string lastError()
{
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().lastError;
}

int deviceError(IDev* device, int code)
{
    setLastError(device ? device->lastError() : std::string());
    return code;
}

int deviceErrorOr(IDev* device, int code, const std::string& what, int deviceCode)
{
    std::string text = device ? device->lastError() : std::string();
    if (text.empty())
        setLastErrorf("%s failed (%d)", what.c_str(), deviceCode);
    else
        setLastError(text);
    return code;
}

int deviceResult(IDev* device, int result, const char* function, int refusedCode)
{
    if (result == 0)
        return 0;
    return deviceErrorOr(device, refusedCode != 0 ? refusedCode : result, function, result);
}

bool callLogEnabled() { return gDebugInfo.load(); }

namespace {

void callLogV(const char* format, va_list args)
{
    if (gDebugInfo.load())
        zvLogMsgV(0, format, args);
}

} // namespace

void callLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    callLogV(format, args);
    va_end(args);
}

int deviceAt(uint32_t deviceIndex, IDev** device)
{
    *device = nullptr;
    IZarvo* core = zarvo();
    if (!core)
        return notInitialized();
    if (deviceIndex >= core->deviceCount()) {
        setLastError("Invalid device index.");
        return ZVC_ERR_INVALID_DEVICE_INDEX;
    }
    std::vector<IDev*> devices = coreDevices(core);
    {
        // Records of devices the core no longer has are dropped here, so that a new device
        // that happens to get a freed device's address starts with a zeroed record.
        std::lock_guard<std::mutex> hold(state().mutex);
        auto& table = state().devInfos;
        for (auto it = table.begin(); it != table.end();)
            it = contains(devices, it->first) ? std::next(it) : table.erase(it);
    }
    if (deviceIndex >= devices.size()) {
        setLastError("Invalid device index.");
        return ZVC_ERR_INVALID_DEVICE_INDEX;
    }
    DeviceHold hold = holdListed(devices[deviceIndex]);
    if (!hold) {
        setLastErrorf("Device %u was removed.", deviceIndex);
        return ZVC_ERR_INVALID_DEVICE_INDEX;
    }
    *device = hold.device();
    if (CallHolds* call = CallHolds::current())
        call->add(std::move(hold));
    return 0;
}

namespace {
thread_local CallHolds* tCallHolds = nullptr;
} // namespace

CallHolds::CallHolds() : mOuter(tCallHolds) { tCallHolds = this; }

CallHolds::~CallHolds()
{
    tCallHolds = mOuter;
    // Released in the order taken; the last hold of a removed device may destroy it here.
    for (DeviceHold& hold : mHolds)
        hold.release();
}

CallHolds* CallHolds::current() { return tCallHolds; }

void CallHolds::add(DeviceHold hold) { mHolds.push_back(std::move(hold)); }

int CallHolds::finish(int result)
{
    if (result >= 0)
        return result;
    for (const DeviceHold& hold : mHolds) {
        if (hold.removed()) {
            setLastErrorf("Device %s was removed.", hold.device()->fullName().c_str());
            return ZVC_ERR_INVALID_DEVICE_INDEX;
        }
    }
    return result;
}

DeviceHold holdListed(IDev* device)
{
    DevMgr* manager = zvCore.devMgr();
    return manager && device ? manager->holdDevice(device) : DeviceHold();
}

int checkDeviceV(uint32_t deviceIndex, IDev** device, const char* format, va_list args)
{
    *device = nullptr;
    if (!isInitialized())
        return notInitialized();
    callLogV(format, args);
    return deviceAt(deviceIndex, device);
}

int checkIndex(uint32_t deviceIndex, IDev** device, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = checkDeviceV(deviceIndex, device, format, args);
    va_end(args);
    return rc;
}

int invalidArgument(const char* text)
{
    setLastError(text);
    return ZVC_ERR_INVALID_ARGUMENT;
}

int requireNotNull(const void* pointer, const char* name)
{
    if (pointer)
        return 0;
    setLastErrorf("%s cannot be NULL", name);
    return ZVC_ERR_INVALID_ARGUMENT;
}

IDevInfo& devInfoLocked(IDev* device)
{
    auto [it, added] = state().devInfos.try_emplace(device);
    if (added)
        it->second.device = device;
    return it->second;
}

IDevInfo devInfo(IDev* device)
{
    std::lock_guard<std::mutex> hold(state().mutex);
    return devInfoLocked(device);
}

bool fromCallback() { return gFromCallback; }

CallbackScope::CallbackScope() : mPrevious(gFromCallback) { gFromCallback = true; }
CallbackScope::~CallbackScope() { gFromCallback = mPrevious; }

AcqRunningScope::AcqRunningScope(IDev* device) : mDevice(device)
{
    std::lock_guard<std::mutex> hold(state().mutex);
    state().measuring.insert(device);
}

AcqRunningScope::~AcqRunningScope()
{
    std::lock_guard<std::mutex> hold(state().mutex);
    auto found = state().measuring.find(mDevice);
    if (found != state().measuring.end())
        state().measuring.erase(found);
}

void continuousStarting()
{
    std::lock_guard<std::mutex> hold(state().mutex);
    ++state().acqRunningCountCb;
}

void continuousStartFailed()
{
    std::lock_guard<std::mutex> hold(state().mutex);
    if (state().acqRunningCountCb > 0)
        --state().acqRunningCountCb;
}

int32_t acqRunningCount()
{
    std::multiset<IDev*> measuring;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        measuring = state().measuring;
    }
    // A call left inside a device that the core no longer lists (removed while a start never
    // answered) measures nothing any more: it does not keep the devices from being refreshed.
    IZarvo* core = zarvo();
    if (!core)
        return static_cast<int32_t>(measuring.size());
    const std::vector<IDev*> listed = coreDevices(core);
    return static_cast<int32_t>(
        std::count_if(measuring.begin(), measuring.end(), [&](IDev* device) { return contains(listed, device); }));
}

int32_t acqRunningCountCb()
{
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().acqRunningCountCb;
}

void copyText(char* buffer, uint32_t size, const std::string& text)
{
    if (!buffer || size == 0)
        return;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), size - 1));
}

int internalError(const char* function, const char* what) noexcept
{
    try {
        setLastErrorf("%s failed: %s", function, what ? what : "unknown error");
    } catch (...) {
        // Out of memory for the text too: the code alone must do.
    }
    return ZVC_ERR_WRONG_DEVICE;
}

} // namespace zv::capi

using namespace zv;
using namespace zv::capi;

extern "C" {

int zvcSetDirectories(const char* configsDir, const char* logsDir)
{
    if (int rc = requireNotNull(configsDir, "configsDir"))
        return rc;
    if (int rc = requireNotNull(logsDir, "logsDir"))
        return rc;
    return guarded("zvcSetDirectories", [&] {
        std::lock_guard<std::mutex> hold(state().mutex);
        state().configsDir = configsDir;
        state().logsDir = logsDir;
        return 0;
    });
}

int zvcInitialize(uint32_t argc, char** argv)
{
    return guarded("zvcInitialize", [&] {
        ZvCore::mIsSDK = true;
        int result = 0;
        if (zvCore.isRunning()) {
            // The core starts once per running period: starting it again would load its
            // hardware libraries a second time and give every detector a second device object.
            // A call while it runs keeps the core and its devices and only rebuilds the table,
            // after taking our listeners off the devices so that each is registered once.
            unregisterListeners();
        } else {
            std::string configsDir;
            std::string logsDir;
            {
                std::lock_guard<std::mutex> hold(state().mutex);
                configsDir = state().configsDir;
                logsDir = state().logsDir;
            }
            if (!configsDir.empty())
                zvCore.setDefaultConfigsDir(configsDir);
            if (!logsDir.empty())
                zvCore.setDefaultLogsDir(logsDir);
            result = zvInitialize(argc > INT_MAX ? INT_MAX : static_cast<int>(argc), argc ? argv : nullptr);
            if (result != 0 && !zvCore.startError().empty())
                setLastError(zvCore.startError());
        }
        if (result == 0)
            gZarvo = zvGetZarvo();
        gDebugInfo = zvCore.cApiLog();
        callLog("zvcInitialize (argc=%d)", static_cast<int>(argc));
        initializeDeviceMap();
        return result;
    });
}

int zvcExit(void)
{
    return guarded("zvcExit", [] {
        // From a callback the core would close the hardware library on its own thread while
        // the measurement call still waits inside the device.
        if (isInitialized() && fromCallback()) {
            setLastError("Cannot exit from device callback !");
            return ZVC_ERR_BUSY;
        }
        callLog("zvcExit");
        gZarvo = nullptr;
        zvExit(0);
        return 0;
    });
}

ZvcIZarvo* zvcGetIZarvo(void) { return zvGetZarvo(); }

int zvcGetVersion(char* versionBuffer, uint32_t size)
{
    return guarded("zvcGetVersion", [&] {
        copyText(versionBuffer, size, std::string());
        if (!isInitialized())
            return notInitialized();
        callLog("zvcGetVersion(versionBuffer=%llu, size=%u)", ptrArg(versionBuffer), size);
        if (!versionBuffer || size == 0)
            return invalidArgument("Version buffer cannot be NULL and size cannot be 0.");
        const char* version = zarvo()->zarvoVersion();
        copyText(versionBuffer, size, version ? version : "");
        return 0;
    });
}

int zvcGetDevicesCount(void)
{
    return guarded("zvcGetDevicesCount", [] {
        IZarvo* core = zarvo();
        if (!core)
            return notInitialized();
        uint32_t count = core->deviceCount();
        int result = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        callLog("zvcGetDevicesCount: %d", result);
        return result;
    });
}

int zvcRefreshDevices(void)
{
    return guarded("zvcRefreshDevices", [] {
        IZarvo* core = zarvo();
        if (!core)
            return notInitialized();
        if (fromCallback()) {
            setLastError("Cannot refresh devices from device callback !");
            return ZVC_ERR_BUSY;
        }
        if (acqRunningCount() > 0 || acqRunningCountCb() > 0) {
            setLastError("Cannot refresh devices while acquisition running.");
            return ZVC_ERR_BUSY;
        }
        unregisterListeners();
        {
            std::lock_guard<std::mutex> hold(state().mutex);
            state().devInfos.clear();
        }
        core->refreshDevices();
        initializeDeviceMap();
        callLog("zvcRefreshDevices");
        return 0;
    });
}

int zvcGetLastError(char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return ZVC_ERR_NOT_INITIALIZED;
    return guarded("zvcGetLastError", [&] {
        copyText(buffer, size, lastError());
        return 0;
    });
}

} // extern "C"
