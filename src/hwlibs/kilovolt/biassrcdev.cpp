// The parts every bias source shares, and the bias module of the text protocol.
#include <cmath>
#include <cstdlib>

#include "filenamepart.h"
#include "kilovolt.h"
#include "strutils.h"
#include "textproto.h"

namespace HwKilovolt {

KvDev::KvDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const char* deviceName)
    : AInstrDev(core, nullptr), description(description), name(deviceName), serial(serialTextOf(description)),
      logsDir(logsDir)
{
    info.name = name.c_str();
    info.type = ZV_DEVINFO_TYPE_HVSOURCE;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.serial = serialNumberOf(serial);
    info.dataFormat = 0;
}

KvDev::~KvDev()
{
    if (dev) {
        dev->closeDevice();
        delete dev;
    }
    delete ownLog;
}

int KvDev::openLink(const std::string& logName, int baud)
{
    delete ownLog;
    ownLog = new FileLog(logsDir + "/" + logName, true, false, false, true);
    ownLog->logLevel = LL_DBG;
    log = ownLog;
    if (dev) {
        dev->closeDevice();
        delete dev;
    }
    dev = new FtdiDev(description, false);
    const int rc = dev->openDevice(false, 0);
    if (rc != 0) {
        logError(rc, "Cannot open device: %s", description.c_str());
        delete dev;
        dev = nullptr;
        return rc;
    }
    dev->setBaudRate(baud);
    dev->clearBuffers();
    return 0;
}

int KvDev::closeDevice()
{
    SyncHold hold(devLock);
    if (!dev)
        return 0;
    const int rc = dev->closeDevice();
    std::string error = dev->lastError();
    delete dev;
    dev = nullptr;
    if (rc < 0)
        return logError(rc, "Cannot close device: %s (%s)", description.c_str(), error.c_str());
    return 0;
}

void KvDev::addFirmwareParam()
{
    if (params && params->count() == 0)
        params->createString("Firmware", "Firmware", firmware.c_str(), nullptr, 0, ZV_PAR_READONLY);
}

int KvDev::refuseWithoutLimits(const char* what, double value, const char* unit)
{
    return logError(ZV_ERR_INVALID_ARG, "%s %g %s refused: the limits of %s are unknown (it did not report them)",
                    what, value, unit, description.c_str());
}

BiasSrcDev::BiasSrcDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string&)
    : KvDev(description, core, logsDir, "BiasMod")
{
}

int BiasSrcDev::initDevice()
{
    SyncHold hold(devLock);
    const int rc = openLink("kilovolt_biasmod_" + fileNamePart(serial) + ".log", 115200);
    if (rc != 0)
        return rc;
    dev->setBitMode(FtdiDev::FTDI_BITMODE_SYNCFIFO);
    firmware = getFirmware();
    limitsKnown = false;
    readMinMaxVoltage();
    addFirmwareParam();
    return 0;
}

std::vector<std::string> BiasSrcDev::sendCommandAndGetResp(const std::string& command)
{
    SyncHold hold(devLock);
    if (!dev)
        return {};
    bool sendFailed = false;
    auto lines = textproto::exchange(dev, log, command, ")\n\r", &sendFailed);
    if (sendFailed)
        logError(-1, "Cannot send command: %s", command.c_str());
    return lines;
}

std::vector<std::string> BiasSrcDev::readLines()
{
    SyncHold hold(devLock);
    if (!dev)
        return {};
    return textproto::readParenLines(dev, log, ")\n\r", 1.0);
}

std::vector<std::string> BiasSrcDev::sendCommandAndGetRespParams(const std::string& command)
{
    return textproto::replyItems(sendCommandAndGetResp(command));
}

std::string BiasSrcDev::getFirmware()
{
    const auto items = sendCommandAndGetRespParams("printFW()");
    return textproto::checkItems(items, 2) == 0 ? items[0] : std::string();
}

int BiasSrcDev::readMinMaxVoltage()
{
    const auto items = sendCommandAndGetRespParams("getMinMaxV()");
    const int rc = textproto::checkItems(items, 3);
    if (rc != 0)
        return rc;
    SyncHold hold(devLock);
    minVolts = textproto::signed16(items[0]) / 10;
    maxVolts = textproto::signed16(items[1]) / 10;
    limitsKnown = true;
    return 0;
}

int BiasSrcDev::readVoltageCurrent(double* volts, double* current)
{
    const auto items = sendCommandAndGetRespParams("getUI(1)");
    const int rc = textproto::checkItems(items, 3);
    if (rc != 0)
        return rc;
    if (volts)
        *volts = textproto::signed16(items[0]) / 10.0;
    if (current)
        *current = textproto::signed16(items[1]) / 10.0;
    return 0;
}

int BiasSrcDev::setVoltage(double volts)
{
    SyncHold hold(devLock);
    // Limits that could not be read at the start are asked for once more; a module that still
    // does not report them gets no set point.
    if (!limitsKnown && readMinMaxVoltage() != 0)
        return refuseWithoutLimits("Voltage", volts, "V");
    // The limits are 16-bit tenths of a volt, so the tenths of a value inside them fit an int.
    const int bad = checkSetPoint("Voltage", volts, minVolts, maxVolts, "V");
    if (bad != 0)
        return bad;
    const int tenths = std::abs(int(volts * 10));
    const auto items = sendCommandAndGetRespParams(str::format("setU(%d)", tenths));
    const int rc = textproto::checkItems(items, 2);
    if (rc == 0)
        lastVoltage = volts;
    return rc;
}

int BiasSrcDev::setVoltage(uint32_t channel, double volts)
{
    if (channel != 0)
        return logError(ZV_ERR_INVALID_ARG, "Channel %u out of range (1 channel)", channel);
    return setVoltage(volts);
}

double BiasSrcDev::voltage(uint32_t)
{
    SyncHold hold(devLock);
    return lastVoltage;
}

double BiasSrcDev::voltageSense(uint32_t)
{
    double volts = 0;
    return readVoltageCurrent(&volts, nullptr) == 0 ? volts : 0.0;
}

double BiasSrcDev::currentSense(uint32_t)
{
    double current = 0;
    return readVoltageCurrent(nullptr, &current) == 0 ? current : 0.0;
}

double BiasSrcDev::minVoltage(uint32_t) const
{
    SyncHold hold(devLock);
    return minVolts;
}

double BiasSrcDev::maxVoltage(uint32_t) const
{
    SyncHold hold(devLock);
    return maxVolts;
}

int BiasSrcDev::getPolarity()
{
    const auto items = sendCommandAndGetRespParams("printPolarity()");
    if (items.size() != 2)
        return -1;
    if (items[0] == "NEG")
        return 0;
    if (items[0] == "POS")
        return 1;
    return -1;
}

} // namespace HwKilovolt
