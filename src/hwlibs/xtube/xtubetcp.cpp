// The tube through the controller program at the other end of a TCP link.
#include "strutils.h"
#include "xtube.h"

namespace HwXtube {

namespace {

constexpr double kTimeout = 2.0;

} // namespace

bool parseMonitor(const std::string& answer, MonitorRecord* record)
{
    const std::vector<std::string> fields = str::split(answer, ",");
    if (fields.size() != 9)
        return false;
    auto whole = [&](size_t i) { return uint8_t(str::toNumDef<int>(fields[i], 0)); };
    record->hvMonitor = str::toNumDef<double>(fields[0], 0);
    record->currentMonitor = str::toNumDef<double>(fields[1], 0);
    record->power = str::toNumDef<double>(fields[2], 0);
    record->temperature = str::toNumDef<double>(fields[3], 0);
    record->refreshed = whole(4);
    record->interlock = whole(5);
    record->commandsEnabled = whole(6);
    record->statusIndex = whole(7);
    record->hvOn = whole(8);
    return true;
}

XtubeTcp::XtubeTcp(FileLog* log, zv::IZarvo* core, const std::string& address, unsigned short port)
    : AInstrDev(core, log), socket(new TCPSocket()), address(address), port(port)
{
    info.name = MODEL_NAME;
    info.type = ZV_DEVINFO_TYPE_XTUBE;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.dataFormat = 0;
}

XtubeTcp::~XtubeTcp()
{
    closeDevice();
}

bool XtubeTcp::isConnected()
{
    SyncHold hold(devLock);
    return socket != nullptr;
}

int XtubeTcp::initDevice()
{
    SyncHold hold(devLock);
    if (!socket)
        socket = new TCPSocket();
    const int rc = socket->connect(address, port, kTimeout);
    if (rc != 0) {
        if (log)
            log->log(LL_ERR, "Cannot connect to %s:%u (%d)", address.c_str(), unsigned(port), rc);
        return rc;
    }
    std::string answer;
    if (query("getserial", &answer) == 0)
        serialNumber = uint64_t(str::toNumDef<long>(answer, 0));
    info.serial = uint32_t(serialNumber);
    return 0;
}

int XtubeTcp::closeDevice()
{
    SyncHold hold(devLock);
    delete socket;
    socket = nullptr;
    return 0;
}

int XtubeTcp::sendLine(const std::string& line)
{
    SyncHold hold(devLock);
    if (!socket)
        return -11;
    if (log)
        log->log(LL_DBG, "CMD: %s", line.c_str());
    const int rc = socket->sendLine(line, kTimeout);
    if (rc <= 0) {
        if (log)
            log->log(LL_ERR, "Cannot send command: %s (%d)", line.c_str(), rc);
        return rc < 0 ? rc : -11;
    }
    return 0;
}

int XtubeTcp::query(const std::string& line, std::string* answer)
{
    SyncHold hold(devLock);
    const int rc = sendLine(line);
    if (rc != 0)
        return rc;
    const int got = socket->getLine(*answer, kTimeout);
    if (log)
        log->log(LL_DBG, "RESP: %s", answer->c_str());
    return got;
}

int XtubeTcp::changeSetPoint(const char* command, double value, std::atomic<double>& stored)
{
    SyncHold hold(devLock);
    if (value == stored)
        return 0;
    int rc = sendLine(str::format("%s|%f", command, value));
    if (rc != 0)
        return rc;
    rc = sendLine("applyhvcurrent");
    if (rc != 0)
        return rc;
    stored = value;
    return 0;
}

int XtubeTcp::setVoltage(double kV)
{
    // The controller takes whatever number it is sent; a value outside the tube's range
    // (or not a number at all) never leaves this side.
    const int bad = checkSetPoint("Voltage", kV, minVoltage(), maxVoltage(), "kV");
    return bad != 0 ? bad : changeSetPoint("sethv", kV, setKV);
}

int XtubeTcp::setCurrent(double uA)
{
    const int bad = checkSetPoint("Current", uA, minCurrent(), maxCurrent(), "uA");
    return bad != 0 ? bad : changeSetPoint("setcurrent", uA, setUA);
}

int XtubeTcp::turnXrayOn()
{
    return sendLine("sethvon");
}

int XtubeTcp::turnXrayOff()
{
    return sendLine("sethvoff");
}

MonitorRecord XtubeTcp::readMonitor() const
{
    auto* self = const_cast<XtubeTcp*>(this);
    SyncHold hold(devLock);
    std::string answer;
    self->query("readmonitor", &answer);
    parseMonitor(answer, &record);
    return record;
}

MonitorRecord XtubeTcp::monitorRecord() const
{
    SyncHold hold(devLock);
    return record;
}

bool XtubeTcp::isXrayOn() const
{
    return readMonitor().hvOn != 0;
}

double XtubeTcp::voltageMonitor() const
{
    return readMonitor().hvMonitor;
}

double XtubeTcp::currentMonitor() const
{
    return readMonitor().currentMonitor;
}

double XtubeTcp::temperature() const
{
    return readMonitor().temperature;
}

} // namespace HwXtube
