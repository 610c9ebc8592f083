// The Yelt tube: ranges and identity at start, the monitor, switching and set points.
#include <cmath>
#include <cstdio>

#include "strutils.h"
#include "textproto.h"
#include "yelt.h"

namespace HwYelt {

namespace {

const char* const kOn = "ON";
const char* const kOff = "OFF";
const char* const kVoltage = "U";
const char* const kCurrent = "I";

} // namespace

XrayDev::XrayDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, const std::string&)
    : YeltDev(description, core, libLog, ZV_DEVINFO_TYPE_VORDEX)
{
    info.name = devName.c_str();
}

XrayDev::~XrayDev()
{
    closeDevice();
}

int XrayDev::initDevice()
{
    // A monitor of an earlier start ends first (it needs the lock to finish its pass).
    monitor.stop();
    SyncHold hold(devLock);
    info.name = devName.c_str();
    int rc = openLink();
    if (rc != 0)
        return rc;
    rangesKnown = false;
    getRanges();
    firmware = getFirmware();
    devName = getDevID();
    shortId = getDevIDShort();
    info.name = shortId.c_str();
    rc = monitor.start(&XrayDev::monitorThreadWrapper, this);
    if (rc != 0)
        return logError(rc, "Cannot start the monitor of %s", description.c_str());
    return 0;
}

int XrayDev::closeDevice()
{
    // The monitor ends its pass first: it uses the link.
    monitor.stop();
    return closeLink();
}

int XrayDev::getRanges()
{
    const auto items = sendCommandAndGetRespParams("getMinMaxkVuA()");
    const int rc = textproto::checkItems(items, 5);
    if (rc != 0)
        return rc;
    minKV = str::hexToUnsigned(items[0]);
    minUA = str::hexToUnsigned(items[1]);
    maxKV = str::hexToUnsigned(items[2]);
    maxUA = str::hexToUnsigned(items[3]);
    rangesKnown = true;
    printf("V[%f, %f], A[%f, %f]\n", minKV.load(), maxKV.load(), minUA.load(), maxUA.load());
    return 0;
}

int XrayDev::getStatus()
{
    SyncHold hold(devLock);
    auto items = sendCommandAndGetRespParams("getStatus()");
    int rc = textproto::checkItems(items, 2);
    if (rc != 0)
        return rc;
    interlock = str::fromHexDef<uint32_t>(items[0], 0) != 0;
    items = sendCommandAndGetRespParams("getkVuA()");
    rc = textproto::checkItems(items, 3);
    if (rc != 0)
        return rc - 2;
    monKV = str::hexToUnsigned(items[0]);
    monUA = str::hexToUnsigned(items[1]);
    return 0;
}

void XrayDev::monitorThreadWrapper(void* self)
{
    static_cast<XrayDev*>(self)->monitorFunc();
}

void XrayDev::monitorFunc()
{
    while (monitor.running()) {
        getStatus();
        if (!monitor.pause(1000))
            break;
    }
}

int XrayDev::turnXrayOn()
{
    SyncHold hold(devLock);
    const int rc = sendCommandOnly("hvEnable(1)");
    if (rc != 0)
        return rc;
    xrayOn = true;
    raiseEvent(ZV_HWEVT_XRAY_ON, kOn);
    return 0;
}

int XrayDev::turnXrayOff()
{
    SyncHold hold(devLock);
    const int rc = sendCommandOnly("hvEnable(0)");
    if (rc != 0)
        return rc;
    xrayOn = false;
    raiseEvent(ZV_HWEVT_XRAY_READY, kOff);
    return 0;
}

int XrayDev::checkTubeSetPoint(const char* what, double value, const std::atomic<double>& lowest,
                               const std::atomic<double>& highest, const char* unit)
{
    if (!rangesKnown && getRanges() != 0)
        return refuseWithoutLimits(what, value, unit);
    return checkSetPoint(what, value, lowest, highest, unit);
}

// The limits are unsigned 32-bit numbers, so a value inside them fits the command's
// unsigned whole number.
int XrayDev::setVoltage(double kV)
{
    SyncHold hold(devLock);
    if (checkTubeSetPoint("Voltage", kV, minKV, maxKV, "kV") != 0)
        return ZV_ERR_INVALID_ARG;
    const int rc = sendCommandOnly(str::format("setkV(%u)", unsigned(kV)));
    if (rc != 0)
        return rc;
    setKV = kV;
    raiseEvent(ZV_HWEVT_XRAY_VOLTSET, kVoltage);
    return 0;
}

int XrayDev::setCurrent(double uA)
{
    SyncHold hold(devLock);
    if (checkTubeSetPoint("Current", uA, minUA, maxUA, "uA") != 0)
        return ZV_ERR_INVALID_ARG;
    const int rc = sendCommandOnly(str::format("setuA(%u)", unsigned(uA)));
    if (rc != 0)
        return rc;
    setUA = uA;
    raiseEvent(ZV_HWEVT_XRAY_CURRSET, kCurrent);
    return 0;
}

} // namespace HwYelt
