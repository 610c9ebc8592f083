// The two-output source of the byte-framed protocol, and the parameters that both
// two-output sources publish.
#include <cmath>
#include <cstring>
#include <utility>

#include "filenamepart.h"
#include "kilovolt.h"
#include "zv/IParam.h"

namespace HwKilovolt {

namespace {

int16_t be16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

void addOutputParams(zv::IParamMgr* params, const std::string& firmware, int16_t sourceCount, const int32_t minV[2],
                     const int32_t maxV[2], zv::ParamChangeFunc func, long user)
{
    if (!params || params->count() != 0)
        return;
    const uint32_t ro = ZV_PAR_READONLY;
    params->createString("Firmware", "Firmware", firmware.c_str(), nullptr, 0, ro);
    params->createI16("SourceCount", "SourceCount", sourceCount, func, user, ro);
    params->createI16("Voltage1", "Voltage1", 0, func, user, 0);
    params->createI16("Voltage2", "Voltage2", 0, func, user, 0);
    params->createI32("MinVoltage1", "MinVoltage1", minV[0], func, user, ro);
    params->createI32("MinVoltage2", "MinVoltage2", minV[1], func, user, ro);
    params->createI32("MaxVoltage1", "MaxVoltage1", maxV[0], func, user, ro);
    params->createI32("MaxVoltage2", "MaxVoltage2", maxV[1], func, user, ro);
    for (const char* name : {"VoltageSense1", "VoltageSense2", "CurrentSense1", "CurrentSense2"})
        params->createI32(name, name, 0, func, user, ro);
}

HvDev::HvDev(const std::string& description, zv::IZarvo* core, const std::string& logsDir, const std::string&)
    : KvDev(description, core, logsDir, "HV Source")
{
}

HvDev::~HvDev()
{
    delete cmdMgr;
}

int HvDev::initDevice()
{
    SyncHold hold(devLock);
    const int rc = openLink("kilovolt_" + fileNamePart(serial) + ".log", 115200);
    if (rc != 0)
        return rc;
    delete cmdMgr;
    cmdMgr = new CmdMgr(dev, log, CMDTABLE, CMDTABLE_SIZE);
    test();
    test();
    readFirmware();
    log->log(LL_MSG, "Firmware is: %s", firmware.c_str());
    getSourcesCount();
    for (uint8_t output = 0; output < 2; ++output) {
        rangesKnown[output] = false;
        readOutputRanges(output);
    }
    addOutputParams(params, firmware, int16_t(sourceCount), minV, maxV, &HvDev::paramReadSetFunc, long(this));
    return 0;
}

int HvDev::closeDevice()
{
    SyncHold hold(devLock);
    delete cmdMgr;
    cmdMgr = nullptr;
    return KvDev::closeDevice();
}

int HvDev::test()
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return logError(-1, "Cannot test (%s)", "not open");
    const int rc = cmdMgr->sendAndWaitForResp(0x01, nullptr, 0, nullptr, 0, 2.0);
    if (rc != 0)
        return logError(rc, "Cannot test (%s)", cmdMgr->lastError().c_str());
    return 0;
}

int HvDev::readFirmware()
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return -1;
    uint8_t reply[31] = {0};
    const int rc = cmdMgr->sendAndWaitForResp(0x02, nullptr, 0, reply, 30, 0.2);
    if (rc == 0)
        firmware = std::string(reinterpret_cast<const char*>(reply), strnlen(reinterpret_cast<const char*>(reply), 30));
    return rc;
}

int HvDev::getSourcesCount()
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return -1;
    uint8_t reply = 0;
    const int rc = cmdMgr->sendAndWaitForResp(0x03, nullptr, 0, &reply, 1, 0.2);
    if (rc == 0)
        sourceCount = reply;
    return rc;
}

int HvDev::getRanges(uint8_t output, int32_t* minimum, int32_t* maximum, uint32_t* third)
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return -1;
    uint8_t reply[8] = {0};
    const int rc = cmdMgr->sendAndWaitForResp(0x04, &output, 1, reply, 8, 0.2);
    if (rc != 0)
        return rc;
    int32_t low = be16(reply), high = be16(reply + 2);
    if (high < low)
        std::swap(low, high);
    *minimum = low;
    *maximum = high;
    *third = be32(reply + 4);
    return 0;
}

int HvDev::readOutputRanges(uint8_t output)
{
    SyncHold hold(devLock);
    int32_t minimum = 0, maximum = 0;
    uint32_t third = 0;
    const int rc = getRanges(output, &minimum, &maximum, &third);
    if (rc != 0)
        return rc;
    minV[output] = minimum;
    maxV[output] = maximum;
    thirdValue[output] = third;
    rangesKnown[output] = true;
    return 0;
}

int HvDev::checkOutputVolts(uint8_t output, double volts)
{
    if (!rangesKnown[output] && readOutputRanges(output) != 0)
        return refuseWithoutLimits("Voltage", volts, "V");
    return checkSetPoint("Voltage", volts, minV[output], maxV[output], "V");
}

int HvDev::setVoltage(uint8_t output, int16_t volts)
{
    SyncHold hold(devLock);
    if (output < 2 && checkOutputVolts(output, volts) != 0)
        return ZV_ERR_INVALID_ARG;
    if (!cmdMgr)
        return logError(-1, "Cannot send command: %s", "SetVoltage");
    const uint8_t data[3] = {output, uint8_t(uint16_t(volts) >> 8), uint8_t(volts & 0xFF)};
    return cmdMgr->sendAndWaitForResp(0x05, data, 3, nullptr, 0, 0.2);
}

int HvDev::readVoltageCurrent(uint8_t output, int16_t* volts, uint32_t* current)
{
    SyncHold hold(devLock);
    if (!cmdMgr)
        return -1;
    uint8_t reply[6] = {0};
    const int rc = cmdMgr->sendAndWaitForResp(0x06, &output, 1, reply, 6, 0.2);
    if (rc != 0)
        return rc;
    *volts = be16(reply);
    *current = be32(reply + 2);
    return 0;
}

int HvDev::setVoltage(uint32_t channel, double volts)
{
    if (channel > 1)
        return logError(ZV_ERR_INVALID_ARG, "Channel %u out of range (2 outputs)", channel);
    SyncHold hold(devLock);
    // Checked before the volts become whole 16-bit volts: the limits are 16-bit numbers, so a
    // value inside them converts without overflow.
    if (checkOutputVolts(uint8_t(channel), volts) != 0)
        return ZV_ERR_INVALID_ARG;
    const int rc = setVoltage(uint8_t(channel), int16_t(volts));
    if (rc == 0)
        lastVoltage[channel] = volts;
    return rc;
}

double HvDev::voltage(uint32_t channel)
{
    SyncHold hold(devLock);
    return channel < 2 ? lastVoltage[channel] : 0.0;
}

double HvDev::voltageSense(uint32_t channel)
{
    int16_t volts = 0;
    uint32_t current = 0;
    if (channel >= sourceCount || readVoltageCurrent(uint8_t(channel), &volts, &current) != 0)
        return 0;
    return volts;
}

double HvDev::currentSense(uint32_t channel)
{
    int16_t volts = 0;
    uint32_t current = 0;
    if (channel >= sourceCount || readVoltageCurrent(uint8_t(channel), &volts, &current) != 0)
        return 0;
    return current / 1000.0;
}

double HvDev::minVoltage(uint32_t channel) const
{
    SyncHold hold(devLock);
    return minV[channel == 0 ? 0 : 1];
}

double HvDev::maxVoltage(uint32_t channel) const
{
    SyncHold hold(devLock);
    return maxV[channel == 0 ? 0 : 1];
}

int HvDev::paramReadSetFunc(zv::IParam* param, bool read, long user)
{
    auto* self = reinterpret_cast<HvDev*>(user);
    return read ? self->onReadParam(param) : self->onWriteParam(param);
}

int HvDev::onReadParam(zv::IParam* param)
{
    const std::string name = param->name();
    const bool sense = name.rfind("VoltageSense", 0) == 0, current = name.rfind("CurrentSense", 0) == 0;
    if (!sense && !current)
        return 0;
    const uint8_t output = name.back() == '1' ? 0 : 1;
    int16_t volts = 0;
    uint32_t amps = 0;
    const int rc = readVoltageCurrent(output, &volts, &amps);
    if (rc != 0) {
        // The parameter keeps the last value measured: a failed read is no measurement,
        // and the parameter list would hand the code out as the value.
        logError(rc, "Cannot read %s (%s)", name.c_str(), cmdMgr ? cmdMgr->lastError().c_str() : "not open");
        return 0;
    }
    param->setI32(sense ? int32_t(volts) : int32_t(amps));
    return 0;
}

int HvDev::onWriteParam(zv::IParam* param)
{
    const std::string name = param->name();
    if (name == "Voltage1")
        return setVoltage(uint8_t(0), param->getI16());
    if (name == "Voltage2")
        return setVoltage(uint8_t(1), param->getI16());
    return 0;
}

} // namespace HwKilovolt
