// C API device parameters by name, DACs, named events, sensor refresh, TDI, software
// trigger, the high-voltage source and the list of network readouts.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "capi/capi_internal.h"
#include "devices/devmpx.h"
#include "devices/netreadout/marloctrldev.h"
#include "typedvalues.h"
#include "zv/IDevKilovolt.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"
#include "zv/IParam.h"

using namespace zv;
using namespace zv::capi;

namespace {

const char* const UNSUPPORTED_TYPE = "Unsupported parameter type";
const char* const INCOMPATIBLE_TYPE = "Uncompatible parameter type";

// The parameter of that name in the device's list, or null with -3 "Parameter not found".
int findParam(IDev* device, const char* name, IParam** param)
{
    *param = nullptr;
    if (int rc = requireNotNull(name, "parameterName"))
        return rc;
    IParamMgr* params = device->parameters();
    *param = params ? params->get(name) : nullptr;
    return *param ? 0 : invalidArgument("Parameter not found");
}

int unsupportedType()
{
    setLastError(UNSUPPORTED_TYPE);
    return ZVC_ERR_WRONG_DEVICE;
}

int incompatibleType()
{
    setLastError(INCOMPATIBLE_TYPE);
    return ZVC_ERR_WRONG_DEVICE;
}

// Stores a signed 32-bit value in a numeric parameter the way a C assignment would: the low
// bits for the narrower integers, sign-extended for the 64-bit ones.
int setFromInt32(IParam* param, int32_t value)
{
    switch (param->type()) {
    case DT_CHAR: return param->setChar(static_cast<char>(value & 0xff));
    case DT_BYTE: return param->setByte(static_cast<uint8_t>(value & 0xff));
    case DT_I16: return param->setI16(static_cast<int16_t>(value & 0xffff));
    case DT_U16: return param->setU16(static_cast<uint16_t>(value & 0xffff));
    case DT_I32: return param->setI32(value);
    case DT_U32: return param->setU32(static_cast<uint32_t>(value));
    case DT_I64: return param->setI64(static_cast<int64_t>(value));
    case DT_U64: return param->setU64(static_cast<uint64_t>(static_cast<int64_t>(value)));
    case DT_FLOAT: return param->setFloat(static_cast<float>(value));
    case DT_DOUBLE: return param->setDouble(static_cast<double>(value));
    case DT_BOOL: return param->setBOOL(value != 0);
    default: return unsupportedType();
    }
}

// The frame of the six parameter functions: guarded, the common checks with the call-log line
// (the value as a number, a text or a pointer), a null value buffer or text refused with -3,
// the parameter by name (-3 "Parameter not found"), then body(IParam*) for the result.
template <class V, class Body>
int onParam(const char* function, uint32_t deviceIndex, const char* parameterName, V value, Body&& body) noexcept
{
    return guarded(function, [&] {
        IDevMpx* mpx = nullptr;
        const char* name = parameterName ? parameterName : "(null)";
        int rc;
        if constexpr (std::is_same_v<V, std::nullptr_t>)
            rc = checkDevice(deviceIndex, &mpx, "%s(deviceIndex=%u, parameterName=%s)", function, deviceIndex, name);
        else if constexpr (std::is_same_v<V, const char*>)
            rc = checkDevice(deviceIndex, &mpx, "%s(deviceIndex=%u, parameterName=%s, parameterValue=%s)", function,
                             deviceIndex, name, value ? value : "(null)");
        else if constexpr (std::is_pointer_v<V>)
            rc = checkDevice(deviceIndex, &mpx, "%s(deviceIndex=%u, parameterName=%s, parameterValue=%llu)", function,
                             deviceIndex, name, ptrArg(value));
        else if constexpr (std::is_floating_point_v<V>)
            rc = checkDevice(deviceIndex, &mpx, "%s(deviceIndex=%u, parameterName=%s, parameterValue=%f)", function,
                             deviceIndex, name, value);
        else
            rc = checkDevice(deviceIndex, &mpx, "%s(deviceIndex=%u, parameterName=%s, parameterValue=%d)", function,
                             deviceIndex, name, static_cast<int>(value));
        if (rc != 0)
            return rc;
        if constexpr (std::is_pointer_v<V>)
            if (int refused = requireNotNull(value, "parameterValue"))
                return refused;
        IParam* param = nullptr;
        if (int refused = findParam(mpx, parameterName, &param))
            return refused;
        return body(param);
    });
}

// A double narrowed to single precision; beyond the float range it becomes the infinity of
// its sign rather than an undefined conversion.
float toFloat(double value)
{
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX))
        return value > 0 ? INFINITY : -INFINITY;
    return static_cast<float>(value);
}

// The DAC set of a pixel device, or null with -1000 and a text: the file device has none.
IMpxDacs* deviceDacs(IDevMpx* mpx, int* rc)
{
    IMpxDacs* dacs = mpx->dacs();
    *rc = 0;
    if (!dacs) {
        setLastError("The device has no DACs.");
        *rc = ZVC_ERR_WRONG_DEVICE;
    }
    return dacs;
}

// A failed DAC call: the device's text, or, when the device has none, what was asked.
int dacError(IDevMpx* mpx, int code, const char* what, uint32_t dacIndex, uint32_t chipIndex)
{
    // The device's last text may be another thread's by now: a refusal as busy says so itself.
    if (code == ZV_ERR_DEVICE_BUSY) {
        setLastErrorf("%s DAC %u of chip %d: %s", what, dacIndex, static_cast<int>(chipIndex), MPX_DEVICE_LOCK_TEXT);
        return code;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s DAC %u of chip %d", what, dacIndex, static_cast<int>(chipIndex));
    return deviceErrorOr(mpx, code, text, code);
}

// -10 "Device does not support SW triggering." unless the device offers the software start.
int softwareTriggerSupported(IDevMpx* mpx)
{
    if ((mpx->supportedAcqModes() & ZV_ACQMODE_TRG_SWSTART) != 0)
        return 0;
    setLastError("Device does not support SW triggering.");
    return ZVC_ERR_NOT_SUPPORTED;
}

} // namespace

namespace zv::capi {

int fillNetDevInfos(const std::vector<NetReadout>& found, ZvcNetDevInfo* devices, uint32_t* count)
{
    uint32_t capacity = *count;
    uint32_t written = 0;
    for (const NetReadout& readout : found) {
        if (written >= capacity)
            break;
        ZvcNetDevInfo& entry = devices[written++];
        std::memset(&entry, 0, sizeof(entry));
        // A full dotted address fills all 15 bytes and has no room for a zero.
        std::memcpy(entry.address, readout.address.data(), std::min(readout.address.size(), sizeof(entry.address)));
        copyText(entry.name, sizeof(entry.name), readout.name);
        entry.serial = readout.serial;
    }
    *count = found.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(found.size());
    return found.size() > capacity ? ZVC_ERR_BUFFER_TOO_SMALL : 0;
}

} // namespace zv::capi

extern "C" {

// ---- Device parameters ----------------------------------------------------------------------

int zvcGetDeviceParameter(uint32_t deviceIndex, const char* parameterName)
{
    return onParam("zvcGetDeviceParameter", deviceIndex, parameterName, nullptr, [&](IParam* param) {
        switch (param->type()) {
        case DT_CHAR: return static_cast<int>(static_cast<signed char>(param->getChar()));
        case DT_BYTE: return static_cast<int>(param->getByte());
        case DT_I16: return static_cast<int>(param->getI16());
        case DT_U16: return static_cast<int>(param->getU16());
        case DT_I32: return static_cast<int>(param->getI32());
        case DT_U32: return static_cast<int>(param->getU32());
        case DT_I64: return static_cast<int>(static_cast<uint32_t>(param->getI64()));
        case DT_U64: return static_cast<int>(static_cast<uint32_t>(param->getU64()));
        case DT_FLOAT: return static_cast<int>(saturateCast<int32_t>(param->getFloat()));
        case DT_DOUBLE: return static_cast<int>(saturateCast<int32_t>(param->getDouble()));
        case DT_BOOL: return param->getBOOL() ? 1 : 0;
        default: return unsupportedType();
        }
    });
}

int zvcSetDeviceParameter(uint32_t deviceIndex, const char* parameterName, int32_t parameterValue)
{
    return onParam("zvcSetDeviceParameter", deviceIndex, parameterName, parameterValue, [&](IParam* param) {
        return setFromInt32(param, parameterValue);
    });
}

int zvcGetDeviceParameterString(uint32_t deviceIndex, const char* parameterName, char* parameterValue, uint32_t size)
{
    return onParam("zvcGetDeviceParameterString", deviceIndex, parameterName, parameterValue, [&](IParam* param) {
        if (param->type() != DT_STRING)
            return incompatibleType();
        copyText(parameterValue, size, param->getString());
        return 0;
    });
}

int zvcSetDeviceParameterString(uint32_t deviceIndex, const char* parameterName, const char* parameterValue)
{
    return onParam("zvcSetDeviceParameterString", deviceIndex, parameterName, parameterValue, [&](IParam* param) {
        if (param->type() != DT_STRING)
            return incompatibleType();
        return param->setString(parameterValue);
    });
}

int zvcGetDeviceParameterDouble(uint32_t deviceIndex, const char* parameterName, double* parameterValue)
{
    return onParam("zvcGetDeviceParameterDouble", deviceIndex, parameterName, parameterValue, [&](IParam* param) {
        switch (param->type()) {
        case DT_CHAR: *parameterValue = static_cast<signed char>(param->getChar()); break;
        case DT_BYTE: *parameterValue = param->getByte(); break;
        case DT_I16: *parameterValue = param->getI16(); break;
        case DT_U16: *parameterValue = param->getU16(); break;
        case DT_I32: *parameterValue = param->getI32(); break;
        case DT_U32: *parameterValue = param->getU32(); break;
        case DT_I64: *parameterValue = static_cast<double>(param->getI64()); break;
        case DT_U64: *parameterValue = static_cast<double>(param->getU64()); break;
        case DT_FLOAT: *parameterValue = param->getFloat(); break;
        case DT_DOUBLE: *parameterValue = param->getDouble(); break;
        case DT_BOOL: *parameterValue = param->getBOOL() ? 1.0 : 0.0; break;
        default: return unsupportedType();
        }
        return 0;
    });
}

int zvcSetDeviceParameterDouble(uint32_t deviceIndex, const char* parameterName, double parameterValue)
{
    return onParam("zvcSetDeviceParameterDouble", deviceIndex, parameterName, parameterValue, [&](IParam* param) {
        // Conversions to integers truncate toward zero and saturate (NaN gives 0).
        switch (param->type()) {
        case DT_CHAR:
        case DT_BYTE:
        case DT_I16:
        case DT_U16:
        case DT_I32: return setFromInt32(param, saturateCast<int32_t>(parameterValue));
        case DT_U32: return param->setU32(static_cast<uint32_t>(saturateCast<int64_t>(parameterValue)));
        case DT_I64: return param->setI64(saturateCast<int64_t>(parameterValue));
        case DT_U64: return param->setU64(saturateCast<uint64_t>(parameterValue));
        case DT_FLOAT: return param->setFloat(toFloat(parameterValue));
        case DT_DOUBLE: return param->setDouble(parameterValue);
        case DT_BOOL: return param->setBOOL(parameterValue != 0);
        default: return unsupportedType();
        }
    });
}

// ---- DACs -------------------------------------------------------------------------------------

int zvcGetDAC(uint32_t deviceIndex, uint32_t chipIndex, uint32_t dacIndex, uint16_t* value)
{
    return guarded("zvcGetDAC", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcGetDAC(deviceIndex=%u, chipIndex=%u, dacIndex=%u, value=%llu)",
                                 deviceIndex, chipIndex, dacIndex, ptrArg(value)))
            return rc;
        if (!value) {
            setLastError("Value pointer is NULL.");
            return ZVC_ERR_CORE_INVALID_ARGUMENT;
        }
        int rc = 0;
        IMpxDacs* dacs = deviceDacs(mpx, &rc);
        if (!dacs)
            return rc;
        // The chip index goes to the set unchanged: 0xffffffff is ZV_CHIP_ALL there.
        int result = dacs->dac(dacIndex, static_cast<int>(chipIndex));
        if (result < 0)
            return dacError(mpx, result, "Getting", dacIndex, chipIndex);
        *value = static_cast<uint16_t>(result & 0xffff);
        return 0;
    });
}

int zvcSetDAC(uint32_t deviceIndex, uint32_t chipIndex, uint32_t dacIndex, uint16_t value)
{
    return guarded("zvcSetDAC", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcSetDAC(deviceIndex=%u, chipIndex=%u, dacIndex=%u, value=%u)",
                                 deviceIndex, chipIndex, dacIndex, static_cast<unsigned>(value)))
            return rc;
        int rc = 0;
        IMpxDacs* dacs = deviceDacs(mpx, &rc);
        if (!dacs)
            return rc;
        int result = dacs->setDac(dacIndex, static_cast<int>(chipIndex), value);
        if (result != 0)
            return dacError(mpx, result, "Setting", dacIndex, chipIndex);
        return 0;
    });
}

// ---- Named events -------------------------------------------------------------------------

int zvcRegisterAcqEvent(uint32_t deviceIndex, const char* event, ZvcCallback func, int64_t userData)
{
    return guarded("zvcRegisterAcqEvent", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx,
                                 "zvcRegisterAcqEvent(deviceIndex=%u, event=%s, func=%llu, userData=%lld)", deviceIndex,
                                 event ? event : "(null)", ptrArg(reinterpret_cast<const void*>(func)),
                                 static_cast<long long>(userData)))
            return rc;
        if (int rc = requireNotNull(event, "event"))
            return rc;
        // A null listener would be called on the device's thread.
        if (int rc = requireNotNull(reinterpret_cast<const void*>(func), "func"))
            return rc;
        return mpx->registerEvent(event, func, userData) < 0 ? ZVC_ERR_WRONG_DEVICE : 0;
    });
}

int zvcUnregisterAcqEvent(uint32_t deviceIndex, const char* event, ZvcCallback func, int64_t userData)
{
    return guarded("zvcUnregisterAcqEvent", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx,
                                 "zvcUnregisterAcqEvent(deviceIndex=%u, event=%s, func=%llu, userData=%lld)",
                                 deviceIndex, event ? event : "(null)", ptrArg(reinterpret_cast<const void*>(func)),
                                 static_cast<long long>(userData)))
            return rc;
        if (int rc = requireNotNull(event, "event"))
            return rc;
        return mpx->unregisterEvent(event, func, userData) < 0 ? ZVC_ERR_WRONG_DEVICE : 0;
    });
}

// ---- Sensor refresh, TDI, software trigger ------------------------------------------------

int zvcSetSensorRefresh(uint32_t deviceIndex, const char* refreshString)
{
    return guarded("zvcSetSensorRefresh", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcSetSensorRefresh(deviceIndex=%u, refreshString=%s)",
                                 deviceIndex, refreshString ? refreshString : "(null)"))
            return rc;
        if (int rc = requireNotNull(refreshString, "refreshString"))
            return rc;
        return mpx->setSensorRefresh(refreshString);
    });
}

int zvcDoSensorRefresh(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcDoSensorRefresh", deviceIndex, [](IDevMpx* mpx) { return mpx->doSensorRefresh(); });
}

int zvcEnableSensorRefresh(uint32_t deviceIndex, bool enabled, double refreshTime)
{
    return guarded("zvcEnableSensorRefresh", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcEnableSensorRefresh(deviceIndex=%u, enabled=%d, refreshTime=%f)",
                                 deviceIndex, enabled ? 1 : 0, refreshTime))
            return rc;
        return mpx->enableSensorRefresh(enabled, refreshTime);
    });
}

int zvcEnableTDI(uint32_t deviceIndex, bool enabled)
{
    return guarded("zvcEnableTDI", [&] {
        IDevMpx* mpx = nullptr;
        if (int rc = checkDevice(deviceIndex, &mpx, "zvcEnableTDI(deviceIndex=%u, enabled=%d)", deviceIndex,
                                 enabled ? 1 : 0))
            return rc;
        if ((mpx->supportedAcqModes() & ZV_ACQMODE_TDI) == 0) {
            setLastError("Device does not support TDI mode.");
            return ZVC_ERR_NOT_SUPPORTED;
        }
        editDevInfo(mpx, [&](IDevInfo& info) { info.tdiEnabled = enabled; });
        return 0;
    });
}

int zvcIsReadyForSoftwareTrigger(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcIsReadyForSoftwareTrigger", deviceIndex, [](IDevMpx* mpx) {
        if (int rc = softwareTriggerSupported(mpx))
            return rc;
        return mpx->isReadyForSoftwareTrigger(0) ? 1 : 0;
    });
}

int zvcDoSoftwareTrigger(uint32_t deviceIndex)
{
    return deviceQuery<IDevMpx>("zvcDoSoftwareTrigger", deviceIndex, [](IDevMpx* mpx) {
        if (int rc = softwareTriggerSupported(mpx))
            return rc;
        return mpx->doSoftwareTrigger(0) != 0 ? ZVC_ERR_OPERATION_FAILED : 0;
    });
}

// ---- High-voltage source ------------------------------------------------------------------

int zvcSetKilovoltVoltage(uint32_t deviceIndex, uint32_t index, int32_t voltage)
{
    return guarded("zvcSetKilovoltVoltage", [&] {
        IDevKilovolt* source = nullptr;
        if (int rc = checkDevice(deviceIndex, &source, "zvcSetKilovoltVoltage(deviceIndex=%u, index=%u, voltage=%d)",
                                 deviceIndex, index, voltage))
            return rc;
        if (int rc = source->setVoltage(index, static_cast<double>(voltage)); rc != 0) {
            char what[96];
            std::snprintf(what, sizeof what, "Setting channel %u to %d V", index, voltage);
            return deviceErrorOr(source, ZVC_ERR_WRONG_DEVICE, what, rc);
        }
        return 0;
    });
}

// ---- Network readouts -----------------------------------------------------------------------

int zvcListNetworkDevices(ZvcNetDevInfo* devices, uint32_t* count)
{
    // Needs no started core and writes no call-log line.
    return guarded("zvcListNetworkDevices", [&] {
        if (int rc = requireNotNull(count, "count"))
            return rc;
        if (*count > 0)
            if (int rc = requireNotNull(devices, "devices"))
                return rc;
        MarloCtrlDev control("");
        std::vector<NetReadout> found;
        for (const MarloDevInfo& info : control.listDevices())
            found.push_back(NetReadout{info.address, info.guidStr, info.serial});
        return fillNetDevInfos(found, devices, count);
    });
}

} // extern "C"
