// The tube through its USB controller: MPSSE transfers to the DAC, the ADC, the temperature
// sensor and the pins.
#include <chrono>
#include <cmath>
#include <thread>

#include "strutils.h"
#include "xtube.h"

namespace HwXtube {

const char* const MODEL_NAME = "MiniX";

namespace {

constexpr double kTimeout = 2.0;
constexpr uint8_t kLowDir = 0x7B;
constexpr uint8_t kHighDir = 0x08;
// The serial from which on the tube is the 50 kV model, taken when the serial is no number.
constexpr uint64_t kFirst50kV = 1118880;
constexpr double kMaxPowerW = 3.95;

} // namespace

XtubeDev::XtubeDev(FileLog* log, zv::IZarvo* core, const std::string& description, const std::string& serialText)
    : AInstrDev(core, log), description(description),
      serialNumber(str::toNumDef<uint64_t>(serialText, kFirst50kV))
{
    info.name = MODEL_NAME;
    info.type = ZV_DEVINFO_TYPE_XTUBE;
    info.vendor = ZV_DEVINFO_VENDOR_KORVANE;
    info.dataFormat = 0;
    if (serialNumber < kFirst50kV) {
        maxKV = 40;
        vScale = 10;
    }
    waitsFlag = serialNumber > 9999;
}

XtubeDev::~XtubeDev()
{
    closeDevice();
}

void XtubeDev::pauseMs(int ms)
{
    if (waitsFlag)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int XtubeDev::sendBytes(const std::vector<uint8_t>& bytes, const char* failure)
{
    SyncHold hold(devLock);
    if (!dev)
        return logError(-1, "%s", failure);
    const int rc = dev->send(bytes.data(), bytes.size(), kTimeout);
    if (rc < int(bytes.size()))
        return logError(-1, "%s", failure);
    return 0;
}

int XtubeDev::initDevice()
{
    SyncHold hold(devLock);
    info.serial = uint32_t(serialNumber);
    if (dev) {
        dev->closeDevice();
        delete dev;
    }
    dev = new FtdiDev(description, false);
    if (dev->openDevice(false, 0) != 0) {
        logError(-1, "Cannot open device");
        delete dev;
        dev = nullptr;
        return -1;
    }
    if (setMpsseOn() != 0)
        return logError(-2, "Cannot enable mpsse");
    setTempSensor();
    setClkDivisor();
    writeDac(VoltageChannel, 0);
    pauseMs(200);
    writeDac(CurrentChannel, 0);
    connected = true;
    return 0;
}

int XtubeDev::closeDevice()
{
    SyncHold hold(devLock);
    if (!dev)
        return 0;
    turnXrayOff();
    setMpsseOff();
    const int rc = dev->closeDevice();
    delete dev;
    dev = nullptr;
    connected = false;
    if (rc < 0)
        return logError(rc, "Cannot close device %s", description.c_str());
    return 0;
}

int XtubeDev::setMpsseOn()
{
    SyncHold hold(devLock);
    if (!dev)
        return -1;
    dev->setLatencyTimer(4);
    dev->setBitMode(0, 2);
    if (sendBytes({0x82, 0x00, kHighDir, 0x80, 0x9B, kLowDir}, "Cannot send command to enable mpsse") != 0)
        return -1;
    low = 0x9B;
    high = 0x00;
    mpsseOn = true;
    return 0;
}

int XtubeDev::setMpsseOff()
{
    SyncHold hold(devLock);
    if (dev)
        dev->setBitMode(0, 0);
    mpsseOn = false;
    return 0;
}

int XtubeDev::setClkDivisor()
{
    return sendBytes({0x86, 0x03, 0x00}, "Cannot send command to set clock divisor");
}

int XtubeDev::setTempSensor()
{
    SyncHold hold(devLock);
    const uint8_t l = low & 0xFE;
    const std::vector<uint8_t> bytes = {0x86, 0x03, 0x00, 0x80, l, kLowDir, 0x82, uint8_t(high | 0x08), kHighDir,
                                        0x80, l, kLowDir, 0x80, l, kLowDir, 0x80, uint8_t(low | 0x01), kLowDir,
                                        0x10, 0x01, 0x00, 0x80, 0xE8, 0x82, uint8_t(high & 0xF7), kHighDir};
    const int rc = sendBytes(bytes, "Cannot send command to set temperature sensor");
    if (rc == 0) {
        low = low | 0x01;
        high = high & 0xF7;
    }
    return rc;
}

int XtubeDev::writeDac(Channel channel, double value)
{
    SyncHold hold(devLock);
    const bool volts = channel == VoltageChannel;
    const double scale = volts ? vScale : uScale;
    const double dacVolts = value / scale, lowest = (volts ? minKV : minUA) / scale,
                 highest = (volts ? maxKV : maxUA) / scale;
    if (!(dacVolts >= lowest && dacVolts <= highest))
        return logError(-1, volts ? "Voltage out of range %f (%f, %f)" : "Current out of range %f (%f, %f)", dacVolts,
                        lowest, highest);
    const unsigned code = unsigned(dacVolts / 4.096 * 4096);
    const std::vector<uint8_t> bytes = {0x80, uint8_t((low & 0xEE) | 0x01), kLowDir, 0x10, 0x02, 0x00,
                                        uint8_t(volts ? 0x18 : 0x19), uint8_t(code >> 4), uint8_t(code << 4),
                                        0x80, uint8_t(low | 0x11), kLowDir};
    const int rc = sendBytes(bytes, volts ? "Cannot send command to set voltage" : "Cannot send command to set current");
    if (rc == 0)
        low = low | 0x11;
    return rc;
}

double XtubeDev::readAdc(Channel channel)
{
    SyncHold hold(devLock);
    const uint8_t l = low & 0xF6;
    const uint8_t last = uint8_t(l | 0x08);
    const std::vector<uint8_t> bytes = {0x86, 0x03, 0x00, 0x80, l, kLowDir, 0x13, 0x03,
                                        uint8_t(channel == VoltageChannel ? 0xD0 : 0xF0), 0x80, l, kLowDir,
                                        0x20, 0x01, 0x00, 0x80, last, kLowDir};
    if (sendBytes(bytes, "Cannot send command to read adc") != 0)
        return -1.0;
    low = last;
    uint8_t reply[2] = {0, 0};
    if (dev->receive(reply, 2, 2, kTimeout, true) < 2)
        return -2.0;
    const unsigned raw = (unsigned(reply[0]) << 5 | unsigned(reply[1]) >> 3) & 0x1FFF;
    return raw / 4096.0 * 4.096;
}

double XtubeDev::readTemperature()
{
    SyncHold hold(devLock);
    const uint8_t l = low & 0xFC;
    const uint8_t m = uint8_t(l | 0x01);
    const uint8_t h = uint8_t(high | 0x08);
    const std::vector<uint8_t> bytes = {0x86, 0x03, 0x00, 0x80, l, kLowDir, 0x82, h, kHighDir, 0x80, l, kLowDir,
                                        0x80, l, kLowDir, 0x80, m, kLowDir, 0x12, 0x07, 0x01, 0x80, m, kLowDir,
                                        0x20, 0x01, 0x00, 0x82, uint8_t(high & 0xF7), kHighDir};
    if (sendBytes(bytes, "Cannot send command to read temperature") != 0)
        return -1.0;
    low = m;
    high = high & 0xF7;
    uint8_t reply[2] = {0, 0};
    if (dev->receive(reply, 2, 2, kTimeout, true) < 2)
        return -2.0;
    int t = 16 * reply[1] + (reply[0] >> 4);
    if (reply[1] >= 128)
        t -= 4096;
    return t * 0.0625;
}

int XtubeDev::readIOBitsIn(bool highPins)
{
    SyncHold hold(devLock);
    if (sendBytes({uint8_t(highPins ? 0x83 : 0x81)}, "Cannot send command to read pins") != 0)
        return -1;
    uint8_t pins = 0;
    if (dev->receive(&pins, 1, 1, kTimeout, true) < 1)
        return -2;
    return pins;
}

bool XtubeDev::isInterlockOn() const
{
    // A set-point change holds the lock for seconds: answer from the last reading meanwhile.
    if (settingInProgress)
        return interlock;
    auto* self = const_cast<XtubeDev*>(this);
    SyncHold hold(devLock);
    self->readIOBitsIn(false);
    const int pins = self->readIOBitsIn(true);
    if (pins >= 0)
        interlock = (pins & 0x01) != 0;
    return interlock;
}

double XtubeDev::voltageMonitor() const
{
    if (settingInProgress)
        return lastMonKV;
    SyncHold hold(devLock);
    return const_cast<XtubeDev*>(this)->readAdc(VoltageChannel) * vScale;
}

double XtubeDev::currentMonitor() const
{
    if (settingInProgress)
        return lastMonUA;
    SyncHold hold(devLock);
    return const_cast<XtubeDev*>(this)->readAdc(CurrentChannel) * uScale;
}

double XtubeDev::temperature() const
{
    if (settingInProgress)
        return lastTemp;
    SyncHold hold(devLock);
    lastTemp = const_cast<XtubeDev*>(this)->readTemperature();
    return lastTemp;
}

int XtubeDev::setPoint(Channel channel, double value)
{
    SyncHold hold(devLock);
    const bool volts = channel == VoltageChannel;
    std::atomic<double>& stored = volts ? setKV : setUA;
    // The limits of this model; the DAC writer would refuse a value outside them too, but
    // in DAC volts and with a code that does not say the set point was wrong.
    const int bad = volts ? checkSetPoint("Voltage", value, minKV, maxKV, "kV")
                          : checkSetPoint("Current", value, minUA, maxUA, "uA");
    if (bad != 0)
        return bad;
    if (value == stored)
        return 0;
    const double power = (volts ? setUA * value : setKV * value) / 1000.0;
    if (power > kMaxPowerW)
        return logError(-1, volts ? "Cannot set voltage - power of the tube would be over reached."
                                  : "Cannot set current - power of the tube would be over reached.");
    settingInProgress = true;
    const int rc = writeDac(channel, value);
    if (rc == 0) {
        stored = value;
        if (xrayOn) {
            const double scale = volts ? vScale : uScale;
            std::atomic<double>& last = volts ? lastMonKV : lastMonUA;
            for (int i = 0; i < 15; ++i) {
                const double monitor = readAdc(channel) * scale;
                last = monitor;
                logError(0, volts ? "Voltage=%f, MonVoltage=%f" : "Current=%f, MonCurrent=%f", value, monitor);
                if (monitor > 0.9 * value - 1 && monitor < 1.1 * value + 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        }
    }
    settingInProgress = false;
    return rc;
}

int XtubeDev::setVoltage(double kV)
{
    return setPoint(VoltageChannel, kV);
}

int XtubeDev::setCurrent(double uA)
{
    return setPoint(CurrentChannel, uA);
}

int XtubeDev::turnXrayOn()
{
    SyncHold hold(devLock);
    if (!interlock)
        return logError(-1, "Interlock open");
    const uint8_t on = uint8_t(low | 0x60);
    if (sendBytes({0x80, on, kLowDir}, "Cannot send command to turnHvOn") != 0)
        return -1;
    low = on;
    xrayOn = true;
    return 0;
}

int XtubeDev::turnXrayOff()
{
    SyncHold hold(devLock);
    writeDac(VoltageChannel, 0);
    pauseMs(200);
    writeDac(CurrentChannel, 0);
    pauseMs(100);
    const uint8_t off = low & 0x9F;
    if (sendBytes({0x80, off, kLowDir}, "Cannot send command to turnHvOff") != 0)
        return -1;
    low = off;
    xrayOn = false;
    pauseMs(500);
    return 0;
}

} // namespace HwXtube
