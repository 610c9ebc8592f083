// Shared state and helpers of the C API's source files (capi*.cpp). Nothing here is exported.
//
// One mutex (stateMutex) guards the device table, the two running-acquisition counters and
// the last-error text. It is never held while a device call or a caller's callback runs:
// the helpers copy what they need out of the table and let go first, because the device
// fires its events (and so our listeners and the caller's callbacks) on its own threads,
// sometimes while the calling thread is blocked inside the device.
//
// Every exported function runs the common checks in this order:
//   1. if (!isInitialized()) return notInitialized();          -1 "Zarvo has not been ..."
//   2. callLog("zvcX(deviceIndex=%u, ...)", ...);               only when CApiLog is on
//   3-4. IDev* dev; if (int rc = deviceAt(deviceIndex, &dev)) return rc;    -2
//   5. auto* mpx = deviceAs<IDevMpx>(dev); if (!mpx) return ZVC_ERR_WRONG_DEVICE;
//   6. own argument checks; 7. the device call (deviceError(dev, code) copies its text).
// checkDevice<T>() runs 1-5 in one call for the functions that need nothing in between.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "devmgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IZarvo.h"
#include "zv/zvcapi.h"

namespace zv::capi {

// The C API's record of one device, kept per device pointer.
struct IDevInfo {
    bool tpEnabled = false;   // the next zvcMeasureMultipleFrames is a test-pulse measurement
    double tpHeight = 0;
    double tpPeriod = 0;
    uint32_t tpCount = 0;
    uint32_t tpSpacing = 0;
    bool tdiEnabled = false;  // measurements add ZV_ACQMODE_TDI
    ZvcCallback callback = nullptr;  // the caller's callback of a running measurement
    int64_t userData = 0;
    ZvcCallback newDataCallback = nullptr;  // the caller's callback of a running data-driven run
    int64_t newDataUserData = 0;
    IDev* device = nullptr;
};

// Guards the device table, the counters and the last error; see the top of this file.
std::mutex& stateMutex();

// The core object while initialised (gZarvo), else null.
IZarvo* zarvo();
inline bool isInitialized() { return zarvo() != nullptr; }
// Sets "Zarvo has not been initialized yet." and returns -1.
int notInitialized();

// The last-error text. Replaced by failures, never cleared by a success.
void setLastError(const std::string& text);
void setLastErrorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string lastError();
// Copies the device's last-error text into the last error and returns code.
int deviceError(IDev* device, int code);
// The same, with what failed as the text when the device has none, so that a failure never
// leaves an empty or stale last error: "<what> failed (<deviceCode>)".
int deviceErrorOr(IDev* device, int code, const std::string& what, int deviceCode);

// Call logging ("CApiLog" of "zarvo.ini"): one line per call through the core log.
bool callLogEnabled();
void callLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Steps 3 and 4 of the common checks: the device at the index of a fresh device list. 0, or
// -2 "Invalid device index." (-2 "Device <name> was removed." when it went in the meantime).
// Needs the core initialised. The device is held until the innermost guarded() call of this
// thread returns (see CallHolds), so that a removal meanwhile does not free it.
int deviceAt(uint32_t deviceIndex, IDev** device);

// The devices one exported function holds, from their lookup to its return: a removal
// (unplug, a library that drops the device) waits for the call before it destroys the device.
// guarded() makes one per call; they nest on a thread (a function that calls others).
class CallHolds {
public:
    CallHolds();
    ~CallHolds();
    CallHolds(const CallHolds&) = delete;
    CallHolds& operator=(const CallHolds&) = delete;
    // The innermost of this thread, or null outside every exported function.
    static CallHolds* current();
    void add(DeviceHold hold);
    // The call's result: a failure on a device whose removal began during the call becomes
    // -2 with "Device <name> was removed." as the last error; anything else passes.
    int finish(int result);

private:
    std::vector<DeviceHold> mHolds;
    CallHolds* mOuter;
};
// A hold on a device of the core's list for a short use (listeners); empty once it has gone.
DeviceHold holdListed(IDev* device);

// Step 5: the device as the interface a function needs, or null.
template <class T>
T* deviceAs(IDev* device)
{
    if constexpr (std::is_same_v<T, IDev>)
        return device;
    else
        return device ? dynamic_cast<T*>(device) : nullptr;
}

// Steps 1 to 5 in one: -1, the call log (format and arguments), -2, -1000 (last error
// unchanged). On 0, *out is the device as T (never null).
int checkDeviceV(uint32_t deviceIndex, IDev** device, const char* format, va_list args);
template <class T>
int checkDevice(uint32_t deviceIndex, T** out, const char* format, ...) __attribute__((format(printf, 3, 4)));
template <class T>
int checkDevice(uint32_t deviceIndex, T** out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    IDev* device = nullptr;
    int rc = checkDeviceV(deviceIndex, &device, format, args);
    va_end(args);
    if (rc != 0)
        return rc;
    T* typed = deviceAs<T>(device);
    if (!typed)
        return ZVC_ERR_WRONG_DEVICE;
    *out = typed;
    return 0;
}

// Steps 1 to 4 only, for the functions that test something before the device kind: -1, the
// call log, -2. On 0, *device is the entry at the index, possibly null.
int checkIndex(uint32_t deviceIndex, IDev** device, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sets text as the last error and returns -3.
int invalidArgument(const char* text);
// Sets "<name> cannot be NULL" and returns -3 when pointer is null, else 0.
int requireNotNull(const void* pointer, const char* name);

// A copy of the device's record (a zeroed record with device set when it has none yet).
IDevInfo devInfo(IDev* device);
// Runs edit on the device's record under the state mutex; edit must not call into devices or
// into the C API.
template <class F>
void editDevInfo(IDev* device, F&& edit);
IDevInfo& devInfoLocked(IDev* device);  // the record; the caller holds stateMutex()

template <class F>
void editDevInfo(IDev* device, F&& edit)
{
    std::lock_guard<std::mutex> hold(stateMutex());
    edit(devInfoLocked(device));
}

// True on a thread while one of the C API's acquisition listeners runs on it (so also while
// the caller's callback runs).
bool fromCallback();
// Marks the time a listener of the C API runs on this thread (fromCallback()); nests.
class CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    bool mPrevious;
};

// A synchronous measurement call in progress on device. Hold one of these for the time of
// the call.
class AcqRunningScope {
public:
    explicit AcqRunningScope(IDev* device);
    ~AcqRunningScope();
    AcqRunningScope(const AcqRunningScope&) = delete;
    AcqRunningScope& operator=(const AcqRunningScope&) = delete;

private:
    IDev* const mDevice;
};
// gAcqRunningCountCb: raised just before a continuous measurement is started; lowered by
// its "AcqMeasFinished". When the start call fails, call continuousStartFailed() so that the
// count does not stay raised for a measurement that never runs.
void continuousStarting();
void continuousStartFailed();
// Both counters, for zvcRefreshDevices and tests of the C API's own code; the first counts
// only the calls on devices the core still lists.
int32_t acqRunningCount();
int32_t acqRunningCountCb();

// Copies text into a caller's buffer of size bytes: clears them, copies at most size - 1
// characters and always ends with a zero. Nothing when buffer is null or size 0.
void copyText(char* buffer, uint32_t size, const std::string& text);

// Double to integer with saturation at the type's limits; NaN gives 0. Truncates toward zero.
template <class T>
T saturateCast(double value)
{
    static_assert(std::is_integral_v<T>);
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // max() of a 64-bit type is not exact as a double: compare with the power of two above it.
    constexpr double above = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (value >= above)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Runs body (returning int) and turns an exception into -1000 with the text
// "<function> failed: <what>": no C++ exception leaves the C API.
int internalError(const char* function, const char* what) noexcept;
template <class F>
int guarded(const char* function, F&& body) noexcept
{
    try {
        CallHolds holds;
        int result;
        try {
            result = body();
        } catch (const std::exception& error) {
            result = internalError(function, error.what());
        } catch (...) {
            result = internalError(function, nullptr);
        }
        return holds.finish(result);
    } catch (...) {
        return internalError(function, nullptr);
    }
}

// Result of a device call: 0 stays 0; a failure comes back as refusedCode, or as the device's
// own code when refusedCode is 0, with the device's text as the last error (what failed and
// the code when the device keeps none).
int deviceResult(IDev* device, int result, const char* function, int refusedCode = 0);

// A query of a device of kind T: guarded, the common checks with the call-log line
// "<function>(deviceIndex=%u)", then query(T*) for the result.
template <class T, class Query>
int deviceQuery(const char* function, uint32_t deviceIndex, Query&& query) noexcept
{
    return guarded(function, [&] {
        T* device = nullptr;
        if (int rc = checkDevice(deviceIndex, &device, "%s(deviceIndex=%u)", function, deviceIndex))
            return rc;
        return query(device);
    });
}

// One setting of a device of kind T: guarded, the common checks with the call-log line
// "<function>(deviceIndex=%u, <argName>=<value>)", then set(T*), whose result goes through
// deviceResult with refusedCode.
template <class T, class V, class Set>
int deviceSetting(const char* function, uint32_t deviceIndex, const char* argName, V value, int refusedCode,
                  Set&& set) noexcept
{
    return guarded(function, [&] {
        T* device = nullptr;
        int rc;
        if constexpr (std::is_floating_point_v<V>)
            rc = checkDevice(deviceIndex, &device, "%s(deviceIndex=%u, %s=%f)", function, deviceIndex, argName,
                             static_cast<double>(value));
        else
            rc = checkDevice(deviceIndex, &device, "%s(deviceIndex=%u, %s=%d)", function, deviceIndex, argName,
                             static_cast<int>(value));
        if (rc != 0)
            return rc;
        return deviceResult(device, set(device), function, refusedCode);
    });
}

// The steps of the exported functions that other exported functions share, on a device
// already looked up and held: a function given an index looks it up once, and every later
// step works on the device it found (a device listed before it may go meanwhile and shift the
// list). Each answers as the exported function of the same name after its common checks.
//   measureFrames            zvcMeasureMultipleFrames
//   copyMeasuredFrameTpx3    zvcGetMeasuredFrameTpx3 (-1000 for a device of another kind)
//   measureSingleFrameTpx3   zvcMeasureSingleFrameTpx3
//   readPixelMask            zvcGetPixelMaskMatrix (nullText: the text of a null matrix)
//   writePixelMask           zvcSetPixelMaskMatrix
int measureFrames(IDevMpx* dev, uint32_t frameCount, double frameTime, uint32_t trgStg);
int copyMeasuredFrameTpx3(IDev* dev, uint32_t frameIndex, double* frameToaITot, uint16_t* frameTotEvent,
                          uint32_t* size);
int measureSingleFrameTpx3(IDevTpx3* dev, double frameTime, double* frameToaITot, uint16_t* frameTotEvent,
                           uint32_t* size, uint32_t trgStg);
int readPixelMask(IDevMpx* dev, unsigned char* matrix, uint32_t size, const char* nullText);
int writePixelMask(IDevMpx* dev, const unsigned char* matrix, uint32_t size);

// One network readout as the search found it, and the copy of a found list into the
// caller's array of *count entries: *count becomes the number found; -11 when more were found
// than fit (the first *count entries are written), else 0.
struct NetReadout {
    std::string address;
    std::string name;
    uint32_t serial = 0;
};
int fillNetDevInfos(const std::vector<NetReadout>& found, ZvcNetDevInfo* devices, uint32_t* count);

// Pointers in call-log lines, as unsigned decimal numbers.
inline unsigned long long ptrArg(const void* pointer)
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace zv::capi
