// The link and text protocol of the Yelt devices, the tube and the bias source.
#include <cmath>

#include "strutils.h"
#include "textproto.h"
#include "yelt.h"

namespace HwYelt {

template <class Iface>
YeltDev<Iface>::YeltDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, uint32_t infoType)
    : AInstrDev<Iface>(core, libLog), description(description), serial(serialTextOf(description))
{
    // The constructor talks to no hardware: it fills the info block from its arguments alone, the
    // serial coming out of the description text. The link opens later, through openLink.
    this->info.type = infoType;
    this->info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    this->info.serial = serialNumberOf(serial);
    this->info.dataFormat = 0;
}

template <class Iface>
YeltDev<Iface>::~YeltDev()
{
    closeLink();
}

// Takes no lock itself; initDevice holds devLock around it. A handle left from an earlier open is
// closed and deleted first, so initialising twice leaks nothing. On failure dev goes back to null,
// the state that the command methods test for before they use the link.
template <class Iface>
int YeltDev<Iface>::openLink()
{
    if (this->log) {
        // The library's log: another device's monitor may be writing to it right now.
        SyncHold hold(this->log->sync);
        this->log->logLevel = LL_DBG;
    }
    if (dev) {
        dev->closeDevice();
        delete dev;
    }
    dev = new FtdiDev(description, false);
    const int rc = dev->openDevice(false, 0);
    if (rc != 0) {
        this->logError(rc, "Cannot open device: %s", description.c_str());
        delete dev;
        dev = nullptr;
        return rc;
    }
    dev->setBaudRate(115200);
    dev->clearBuffers();
    return 0;
}

// Calling it without an open link is harmless and returns 0, which the destructor relies on. The
// handle is deleted even when the close reports an error, so the link is gone either way.
template <class Iface>
int YeltDev<Iface>::closeLink()
{
    SyncHold hold(this->devLock);
    if (!dev)
        return 0;
    const int rc = dev->closeDevice();
    // The error text is copied out before the delete, because the object that holds it no longer
    // exists when the message is logged.
    const std::string error = dev->lastError();
    delete dev;
    dev = nullptr;
    if (rc < 0)
        return this->logError(rc, "Cannot close device: %s (%s)", description.c_str(), error.c_str());
    return 0;
}

template <class Iface>
int YeltDev<Iface>::refuseWithoutLimits(const char* what, double value, const char* unit)
{
    return this->logError(ZV_ERR_INVALID_ARG, "%s %g %s refused: the limits of %s are unknown (it did not report them)",
                          what, value, unit, description.c_str());
}

// The lock spans both the send and the reading of the reply; otherwise a second thread's command
// could slip in between and the two replies be mixed up. Without a link the result is an empty
// list, and only a failed send is logged here, not a missing answer.
template <class Iface>
std::vector<std::string> YeltDev<Iface>::sendCommandAndGetResp(const std::string& command)
{
    SyncHold hold(this->devLock);
    if (!dev) {
        this->logError(-1, "Cannot send command: %s", command.c_str());
        return {};
    }
    bool sendFailed = false;
    auto lines = textproto::exchange(dev, this->log, command, ")", &sendFailed);
    if (sendFailed)
        this->logError(-1, "Cannot send command: %s", command.c_str());
    return lines;
}

template <class Iface>
std::vector<std::string> YeltDev<Iface>::readLines()
{
    SyncHold hold(this->devLock);
    if (!dev)
        return {};
    return textproto::readParenLines(dev, this->log, ")", 1.0);
}

template <class Iface>
std::vector<std::string> YeltDev<Iface>::sendCommandAndGetRespParams(const std::string& command)
{
    return textproto::replyItems(sendCommandAndGetResp(command));
}

// For commands whose reply is not awaited.
template <class Iface>
int YeltDev<Iface>::sendCommandOnly(const std::string& command)
{
    SyncHold hold(this->devLock);
    if (!dev)
        return this->logError(-1, "Cannot send command: %s", command.c_str());
    const int rc = textproto::sendCommand(dev, this->log, command, "\n");
    // A result of 0 also counts as a failed send and becomes -1, since returning it unchanged
    // would tell the caller that all went well.
    if (rc <= 0)
        return this->logError(rc < 0 ? rc : -1, "Cannot send command: %s", command.c_str());
    return 0;
}

// A failed read gives an empty string, so callers cannot tell it from a text that is really empty.
template <class Iface>
std::string YeltDev<Iface>::readText(const std::string& command)
{
    const auto items = sendCommandAndGetRespParams(command);
    return textproto::checkItems(items, 2) == 0 ? items[0] : std::string();
}

// The member bodies live in this source file, so each interface the template serves needs its own
// instantiation here, or its users fail to link.
template class YeltDev<zv::IHwDevXray>;
template class YeltDev<zv::IHwDevKilovolt>;

// ---- the bias source ----

KilovoltDev::KilovoltDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, const std::string&)
    : YeltDev(description, core, libLog, ZV_DEVINFO_TYPE_HVSOURCE)
{
    info.name = shortName.c_str();
}

int KilovoltDev::initDevice()
{
    SyncHold hold(devLock);
    const int rc = openLink();
    if (rc != 0)
        return rc;
    firmware = getFirmware();
    info.name = shortName.c_str();
    // Limits read over an earlier link must not vouch for the device now connected. A failed read
    // does not fail the initialisation: limitsKnown stays false and setVoltage asks again.
    limitsKnown = false;
    readMinMaxVoltage();
    return 0;
}

int KilovoltDev::readMinMaxVoltage()
{
    const auto items = sendCommandAndGetRespParams("getMinMaxV()");
    const int rc = textproto::checkItems(items, 3);
    if (rc != 0)
        return rc;
    // Reached only with a complete reply; limitsKnown is set last, so it never stands for limits
    // that were not read.
    minVolts = textproto::signed16(items[0]);
    maxVolts = textproto::signed16(items[1]);
    limitsKnown = true;
    return 0;
}

// Both outputs stay untouched on failure. The voltage is read as signed, the current as unsigned.
int KilovoltDev::readVoltageCurrent(double* volts, double* nanoAmps)
{
    const auto items = sendCommandAndGetRespParams("getVnA()");
    const int rc = textproto::checkItems(items, 3);
    if (rc != 0)
        return rc;
    *volts = textproto::signed16(items[0]);
    *nanoAmps = str::hexToUnsigned(items[1]);
    return 0;
}

// Returns -1 when the reply is not exactly one item, which includes no reply at all, and -2 when
// the device answered with a status other than 0.
int KilovoltDev::statusCommand(const std::string& command)
{
    const auto items = sendCommandAndGetRespParams(command);
    if (items.size() != 1)
        return -1;
    return textproto::statusOf(items[0]) == 0 ? 0 : -2;
}

int KilovoltDev::setVoltage(uint32_t channel, double volts)
{
    if (channel != 0)
        return logError(ZV_ERR_INVALID_ARG, "Channel %u out of range (1 channel)", channel);
    // Held from the limit check to the stored set point, so that no other thread changes either in
    // between. The calls below take devLock again on the same thread, so it has to be a recursive
    // lock.
    SyncHold hold(devLock);
    // The limits are signed 16-bit volts: a value inside them fits the command's whole volts.
    if (!limitsKnown && readMinMaxVoltage() != 0)
        return refuseWithoutLimits("Voltage", volts, "V");
    if (checkSetPoint("Voltage", volts, minVolts, maxVolts, "V") != 0)
        return ZV_ERR_INVALID_ARG;
    const int rc = statusCommand(str::format("setHV(%d)", int(volts)));
    // A refused or unanswered command leaves the previous set point in place.
    if (rc == 0)
        lastVoltage = volts;
    return rc;
}

// The last set point the device confirmed, without asking it; voltageSense measures.
double KilovoltDev::voltage(uint32_t)
{
    SyncHold hold(devLock);
    return lastVoltage;
}

double KilovoltDev::voltageSense(uint32_t)
{
    double volts = 0, nA = 0;
    return readVoltageCurrent(&volts, &nA) == 0 ? volts : 0.0;
}

// The device reports nanoamps and the result is in microamps: 2500 gives 2.5. A failed reading
// returns 0, just like a true zero current.
double KilovoltDev::currentSense(uint32_t)
{
    double volts = 0, nA = 0;
    return readVoltageCurrent(&volts, &nA) == 0 ? nA / 1000.0 : 0.0;
}

int KilovoltDev::doSensorRefresh()
{
    SyncHold hold(devLock);
    return statusCommand("HVOscil(" + refreshText + ")");
}

int KilovoltDev::sensorRefreshString(zv::IString* text) const
{
    if (!text)
        return ZV_ERR_INVALID_ARG;
    SyncHold hold(devLock);
    text->set(refreshText.c_str());
    return 0;
}

// Only stores the text; doSensorRefresh sends it. Null is stored as an empty text.
int KilovoltDev::setSensorRefresh(const char* text)
{
    const std::string value = text ? text : "";
    // The text is later placed between the parentheses of HVOscil(...), where a closing
    // parenthesis or a line end would finish the command early.
    for (char c : value)
        if (c == '\n' || c == '\r' || c == ')' || c == '\0')
            return logError(ZV_ERR_INVALID_ARG, "Sensor refresh text not allowed: %s", value.c_str());
    SyncHold hold(devLock);
    refreshText = value;
    return 0;
}

} // namespace HwYelt
