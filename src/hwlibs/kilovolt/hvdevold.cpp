// The old source: ASCII commands at 9600 baud, a readout line of ten tab-separated fields.
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "filenamepart.h"
#include "kilovolt.h"
#include "strutils.h"

namespace HwKilovolt {

namespace {

const int32_t kOldMin[2] = {0, -1000};
const int32_t kOldMax[2] = {1000, 0};

} // namespace

HvDevOld::HvDevOld(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string&)
    : KvDev(description, core, logsDir, "HV Source")
{
    serial = "1";
    info.serial = 1;
}

int HvDevOld::initDevice()
{
    SyncHold hold(devLock);
    const int rc = openLink("kilovoltold_" + fileNamePart(serial) + ".log", 9600);
    if (rc != 0)
        return rc;
    addOutputParams(params, firmware, 2, kOldMin, kOldMax, &HvDevOld::paramReadSetFunc, long(this));
    return 0;
}

int HvDevOld::sendText(const std::string& text, double timeout)
{
    SyncHold hold(devLock);
    if (!dev)
        return logError(-1, "Cannot send command: %s", text.c_str());
    const int rc = dev->send(reinterpret_cast<const unsigned char*>(text.data()), text.size(), timeout);
    if (rc < int(text.size()))
        return logError(rc < 0 ? rc : -1, "Cannot send command: %s", text.c_str());
    if (log)
        log->logTextBuffer(0, LL_DBG, text, "Sent");
    return 0;
}

int HvDevOld::setVoltage(uint8_t output, int32_t volts)
{
    SyncHold hold(devLock);
    if (output > 1)
        return logError(ZV_ERR_INVALID_ARG, "Channel %u out of range (2 outputs)", unsigned(output));
    const int bad = checkSetPoint("Voltage", volts, kOldMin[output], kOldMax[output], "V");
    if (bad != 0)
        return bad;
    const std::string text = output == 0 ? str::format("%da", 4 * volts) : str::format("%db", -4 * volts);
    return sendText(text, 1.0);
}

bool HvDevOld::parseReadout(const std::string& line, uint32_t fields[10])
{
    const std::vector<std::string> parts = str::split(line, "\t");
    if (parts.size() < 10)
        return false;
    for (int i = 0; i < 10; ++i) {
        const std::string part = str::trim(parts[size_t(i)], " \r\n");
        if (part.empty())
            return false;
        fields[i] = str::fromHexDef<uint32_t>(part, 0);
        if (!std::isxdigit(static_cast<unsigned char>(part[0])))
            return false;
    }
    return true;
}

int32_t HvDevOld::outputVolts(const uint32_t fields[10], uint8_t output)
{
    if (output == 0)
        return int32_t((fields[4] >> 3) * 0.125);
    return int32_t((fields[5] >> 3) * 0.125 - 1020);
}

int HvDevOld::readVoltageCurrent(uint8_t output, int32_t* volts, int32_t* current)
{
    SyncHold hold(devLock);
    int rc = sendText("o", 2.0);
    if (rc != 0)
        return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string line;
    rc = dev->getLine(&line, '\n', 2.0);
    if (rc != 0)
        return logError(rc < -1 ? rc : -1, "No readout line (%s)", dev->lastError().c_str());
    if (log)
        log->logTextBuffer(0, LL_DBG, line, "Received");
    uint32_t fields[10] = {0};
    if (!parseReadout(line, fields))
        return logError(-2, "Readout line without ten fields: %s", line.c_str());
    *volts = outputVolts(fields, output);
    *current = 0;
    return 0;
}

int HvDevOld::setVoltage(uint32_t channel, double volts)
{
    if (channel > 1)
        return logError(ZV_ERR_INVALID_ARG, "Channel %u out of range (2 outputs)", channel);
    // Checked before the volts become whole volts, which the range then holds without overflow.
    const int bad = checkSetPoint("Voltage", volts, kOldMin[channel], kOldMax[channel], "V");
    if (bad != 0)
        return bad;
    SyncHold hold(devLock);
    const int rc = setVoltage(uint8_t(channel), int32_t(volts));
    if (rc == 0)
        lastVoltage[channel] = volts;
    return rc;
}

double HvDevOld::voltage(uint32_t channel)
{
    SyncHold hold(devLock);
    return channel < 2 ? lastVoltage[channel] : 0.0;
}

double HvDevOld::voltageSense(uint32_t channel)
{
    int32_t volts = 0, current = 0;
    if (channel > 1 || readVoltageCurrent(uint8_t(channel), &volts, &current) != 0)
        return 0;
    return volts;
}

double HvDevOld::minVoltage(uint32_t channel) const
{
    return kOldMin[channel == 0 ? 0 : 1];
}

double HvDevOld::maxVoltage(uint32_t channel) const
{
    return kOldMax[channel == 0 ? 0 : 1];
}

int HvDevOld::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<HvDevOld*>(user);
    return read ? self->onReadParam(param) : self->onWriteParam(param);
}

int HvDevOld::onReadParam(zv::IParam* param)
{
    const std::string name = param->name();
    if (name.rfind("VoltageSense", 0) != 0 && name.rfind("CurrentSense", 0) != 0)
        return 0;
    int32_t volts = 0, current = 0;
    const int rc = readVoltageCurrent(name.back() == '1' ? 0 : 1, &volts, &current);
    if (rc != 0)
        return 0; // reported by the read; the parameter keeps the last value measured
    param->setI32(name[0] == 'V' ? volts : current);
    return 0;
}

int HvDevOld::onWriteParam(zv::IParam* param)
{
    const std::string name = param->name();
    if (name == "Voltage1")
        return setVoltage(uint8_t(0), int32_t(param->getI16()));
    if (name == "Voltage2")
        return setVoltage(uint8_t(1), int32_t(param->getI16()));
    return 0;
}

} // namespace HwKilovolt
