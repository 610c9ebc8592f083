// A COMET source: the link, its commands and the library object.
#include <cmath>

#include "comet.h"
#include "instrsettings.h"
#include "strutils.h"
#include "textproto.h"
#include "zv/IZarvo.h"

namespace HwComet {

namespace {

// Payloads for the events below. The commands sent are spelled out again at each call, so changing
// a string here does not change what goes to the source.
const char* const kOn = "ON";
const char* const kOff = "OFF";
const char* const kVoltage = "U";
const char* const kCurrent = "I";

// Building a std::string from a null pointer is undefined, so a missing folder becomes the current
// one: null gives "./comet.ini" in open.
std::string dirOf(const char* dir)
{
    return dir ? dir : ".";
}

} // namespace

CometDev::CometDev(const std::string& description, zv::IZarvo* core, FileLog* log)
    : AInstrDev(core, log), description(description)
{
    info.name = "Comet";
    info.type = ZV_DEVINFO_TYPE_VORDEX;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = 0;
    info.dataFormat = 0;
}

// Ends the link with ETX if it is still open; inside a destructor the call resolves to this
// class's closeDevice.
CometDev::~CometDev()
{
    if (dev)
        closeDevice();
}

int CometDev::initDevice()
{
    SyncHold hold(devLock);
    if (log)
        log->logLevel = LL_DBG;
    info.name = "Comet";
    // On a repeated call the old transport is closed and freed first, so the channel can be opened
    // anew.
    if (dev) {
        dev->closeDevice();
        delete dev;
    }
    dev = new FtdiDev(description, false);
    const int rc = dev->openDevice(false, 0);
    if (rc != 0) {
        logError(rc, "Cannot open device: %s", description.c_str());
        delete dev;
        // Left null after a failed open, so later commands fail with -1 and the destructor has
        // nothing to close.
        dev = nullptr;
        return rc;
    }
    dev->setBaudRate(9600);
    // Stale bytes are dropped before the link opens, or they could be taken for the reply to the
    // first command.
    dev->clearBuffers();
    const unsigned char stx = 0x02;
    if (dev->send(&stx, 1, 2.0) < 1)
        logError(-1, "Cannot send command: %s", "STX");
    return 0;
}

int CometDev::closeDevice()
{
    SyncHold hold(devLock);
    if (!dev)
        return 0;
    const unsigned char etx = 0x03;
    int result = 0;
    if (dev->send(&etx, 1, 2.0) < 1)
        result = logError(-1, "Cannot send command: %s", "ETX");
    // The transport is released even when ETX could not be sent. A close error outranks the ETX
    // error in the result, and a second call finds dev null and returns 0.
    const int rc = dev->closeDevice();
    delete dev;
    dev = nullptr;
    if (rc < 0)
        return logError(rc, "Cannot close device: %s", description.c_str());
    return result;
}

// Takes devLock again under callers such as setVoltage, and readLines takes it once more, so the
// lock has to be recursive. Holding it from send to reply keeps another thread's command from
// landing in between.
std::vector<std::string> CometDev::sendCommandAndGetResp(const std::string& command, bool* failed)
{
    SyncHold hold(devLock);
    // Set first, so that both early returns below already report failure.
    if (failed)
        *failed = true;
    if (!dev) {
        logError(-1, "Cannot send command: %s", command.c_str());
        return {};
    }
    if (textproto::sendCommand(dev, log, command, "\r") <= 0) {
        logError(-1, "Cannot send command: %s", command.c_str());
        return {};
    }
    int rc = 0;
    std::vector<std::string> lines = readLines(&rc);
    if (rc == textproto::kReplyTooLong)
        logError(-1, "Reply to %s longer than %u bytes", command.c_str(), unsigned(textproto::kCrReplyMaxBytes));
    else if (rc == textproto::kReplyTooSlow)
        logError(-1, "Reply to %s did not end within %g s", command.c_str(), textproto::kCrReplyMaxSeconds);
    else if (rc < 0)
        logError(rc, "Cannot read the reply to %s (%s)", command.c_str(), dev->lastError().c_str());
    // Lines gathered before a read error are still returned; only this flag tells the caller that
    // they may be incomplete.
    if (failed)
        *failed = rc != 0;
    return lines;
}

std::vector<std::string> CometDev::readLines(int* rc)
{
    SyncHold hold(devLock);
    std::vector<std::string> lines;
    const int result = dev ? textproto::readCrLines(dev, log, &lines) : -1;
    if (rc)
        *rc = result;
    return lines;
}

int CometDev::commandOnly(const std::string& command)
{
    bool failed = true;
    sendCommandAndGetResp(command, &failed);
    return failed ? -1 : 0;
}

int CometDev::setVoltage(double kV)
{
    // The controller takes whatever number it is sent; the range it reports is the check.
    const int bad = checkSetPoint("Voltage", kV, kMinKV, kMaxKV, "kV");
    if (bad != 0)
        return bad;
    SyncHold hold(devLock);
    // Tenths of a kV, with any further fraction cut off: 45.5 kV gives "U455", the upper limit of
    // 120 kV "U1200".
    if (commandOnly(str::format("U%d", int(kV * 10))) != 0)
        return -1;
    // Stored only after a successful exchange. It is the value asked for, not one read back, and
    // it is atomic because voltage() reads it without the lock.
    setKV = kV;
    raiseEvent(ZV_HWEVT_XRAY_VOLTSET, kVoltage);
    return 0;
}

int CometDev::setCurrent(double uA)
{
    const int bad = checkSetPoint("Current", uA, kMinUA, kMaxUA, "uA");
    if (bad != 0)
        return bad;
    SyncHold hold(devLock);
    // Steps of 10 uA: 500 uA gives "I50", the upper limit of 10500 uA "I1050".
    if (commandOnly(str::format("I%d", int(uA / 10))) != 0)
        return -1;
    setUA = uA;
    raiseEvent(ZV_HWEVT_XRAY_CURRSET, kCurrent);
    return 0;
}

int CometDev::turnXrayOn()
{
    SyncHold hold(devLock);
    if (commandOnly("ON") != 0)
        return -1;
    raiseEvent(ZV_HWEVT_XRAY_ON, kOn);
    return 0;
}

int CometDev::turnXrayOff()
{
    SyncHold hold(devLock);
    if (commandOnly("OFF") != 0)
        return -1;
    // Switching off is reported as the ready event.
    raiseEvent(ZV_HWEVT_XRAY_READY, kOff);
    return 0;
}

// ---- the library ----

HwLib::~HwLib()
{
    // Devices were handed this log in createDevice and may write to it while closing, so they must
    // go first.
    close();
    delete log;
}

int HwLib::loadSettings()
{
    settingsFileReadable(iniPath);
    return 0;
}

std::vector<std::string> HwLib::listConnectedDevices()
{
    if (log)
        log->log(LL_MSG, "Listing Devices ...");
    std::vector<FtdiDevInfo> all;
    const int rc = FtdiDev::listDevicesByNameFast(nullptr, 0, &all, true, false);
    if (rc != 0 && log)
        log->log(LL_ERR, "Listing Devices failed (%d)", rc);
    std::vector<std::string> found;
    for (const FtdiDevInfo& d : all) {
        if (log)
            log->log(LL_MSG, "FTDI Device: %s", d.description.c_str());
        // The prefix is exactly 20 characters; a longer description such as "USB Serial Converter
        // A" matches too.
        if (d.description.size() >= 20 && d.description.compare(0, 20, "USB Serial Converter") == 0) {
            if (log)
                log->log(LL_MSG, "Xray Tube Found: %s", d.description.c_str());
            found.push_back(d.description);
        }
    }
    return found;
}

CometDev* HwLib::createDevice(const std::string& description)
{
    auto* device = new CometDev(description, core, log);
    if (device->initDevice() != 0) {
        device->destroy();
        return nullptr;
    }
    // Recorded in both containers only once initialised: devices serves teardown, byDescription
    // the duplicate check. A source that failed to open is in neither, so the next refresh tries
    // it again.
    devices.push_back(device);
    byDescription[description] = device;
    return device;
}

int HwLib::open(zv::IZarvo* zarvo)
{
    AHwLib::open(zarvo);
    iniPath = dirOf(core ? core->appDataDir() : nullptr) + "/comet.ini";
    delete log;
    log = new FileLog(dirOf(core ? core->logsDir() : nullptr) + "/comet.log", true, false, false, true);
    log->logLevel = LL_DBG;
    loadSettings();
    // Needs the log in place, since each device receives the pointer. The map is checked anew for
    // each entry, so a description listed twice yields one device.
    for (const std::string& description : listConnectedDevices())
        if (!description.empty() && !byDescription.count(description))
            createDevice(description);
    return 0;
}

int HwLib::refreshDevices()
{
    const std::vector<std::string> found = listConnectedDevices();
    for (size_t i = 0; i < found.size(); ++i) {
        const std::string& description = found[i];
        if (log)
            log->log(LL_MSG, "Device #%d \"%s\"", int(i), description.c_str());
        // Known sources are skipped and none is removed here, so an unplugged one stays listed
        // until close.
        if (description.empty() || byDescription.count(description))
            continue;
        if (CometDev* device = createDevice(description))
            raiseLibEvent(ZV_HWLIBEVT_DEVICE_CONNECTED, device);
    }
    return 0;
}

int HwLib::close()
{
    for (zv::IHwDev* device : devices)
        device->destroy();
    // Both containers now hold dangling pointers and must be emptied together; a second close then
    // does nothing.
    devices.clear();
    byDescription.clear();
    return 0;
}

} // namespace HwComet
