// The Mini-X X-ray tube, offered as one X-ray source in one of two ways: through its own USB
// controller, an FTDI chip in MPSSE mode that drives a two-channel DAC (voltage and current
// set points), a two-channel ADC (monitors), a temperature sensor, the high-voltage enable
// pins and the interlock input; or through a controller program on another computer that
// takes text lines over TCP (settings file "xtube.ini", key IP).
//
// Both devices hold their device lock around every exchange with the controller and write
// into the library log "xtube.log".
#pragma once

#include <atomic>
#include <string>

#include "ahwlib.h"
#include "ainstrdev.h"
#include "filelog.h"
#include "ftdidev.h"
#include "sockets.h"
#include "zv/IHwDevXray.h"

namespace HwXtube {

// The model name as the USB descriptions and the device name write it.
extern const char* const MODEL_NAME;

class XtubeDev : public AInstrDev<zv::IHwDevXray> {
public:
    enum Channel { VoltageChannel = 0, CurrentChannel = 1 };

    XtubeDev(FileLog* log, zv::IZarvo* core, const std::string& description, const std::string& serialText);
    ~XtubeDev() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    const char* deviceName() override { return MODEL_NAME; }
    bool isConnected() override { return connected; }
    // 0; -1 the controller cannot be opened; -2 MPSSE cannot be switched on.
    int initDevice() override;
    int closeDevice() override;

    int turnXrayOn() override;
    int turnXrayOff() override;
    // 0; -1005 for a set point that is not finite or lies outside this model's limits
    // (10 to 50 kV, 10 to 40 kV for the 40 kV model; 5 to 200 uA), nothing sent; -1 when
    // the tube's power would exceed 3.95 W or the DAC write fails.
    int setVoltage(double kV) override;
    int setCurrent(double uA) override;
    bool isXrayOn() const override { return xrayOn; }
    bool isInterlockOn() const override;
    double voltage() const override { return setKV; }
    double current() const override { return setUA; }
    double voltageMonitor() const override;
    double currentMonitor() const override;
    int status() const override { return 0; }
    double temperature() const override;
    double minVoltage() const override { return 10; }
    double maxVoltage() const override { return 50; }
    double minCurrent() const override { return 5; }
    double maxCurrent() const override { return 200; }

    // The MPSSE transfers; each returns 0 or -1 (reported), the reads their value or -1.0
    // (not sent) and -2.0 (no reply).
    int setMpsseOn();
    int setMpsseOff();
    int setTempSensor();
    int setClkDivisor();
    int writeDac(Channel channel, double value);
    double readAdc(Channel channel);
    double readTemperature();
    // One pin byte: 0-255, or -1 (not sent) / -2 (no reply).
    int readIOBitsIn(bool high);

    uint8_t lowShadow() const { return low; }
    bool waits() const { return waitsFlag; }
    double voltageScale() const { return vScale; }
    double maxVoltageOfModel() const { return maxKV; }

private:
    int sendBytes(const std::vector<uint8_t>& bytes, const char* failure);
    int setPoint(Channel channel, double value);
    void pauseMs(int ms);

    FtdiDev* dev = nullptr;
    std::string description;
    uint64_t serialNumber;
    std::atomic<double> setKV{15.0}, setUA{15.0};
    std::atomic<bool> connected{false}, waitsFlag{false}, mpsseOn{false}, xrayOn{false}, settingInProgress{false};
    mutable std::atomic<bool> interlock{false};
    double vScale = 12.5, uScale = 50, maxKV = 50, minKV = 10, maxUA = 200, minUA = 5;
    mutable std::atomic<double> lastMonKV{0}, lastMonUA{0}, lastTemp{0};
    uint8_t low = 0x9B, high = 0x00;
};

// The monitor record of the TCP controller.
struct MonitorRecord {
    double hvMonitor = 0, currentMonitor = 0, power = 0, temperature = 0;
    uint8_t refreshed = 0, interlock = 0, commandsEnabled = 0, statusIndex = 0, hvOn = 0;
};
// Reads a "readmonitor" answer: exactly nine comma-separated fields replace the record;
// false (record unchanged) for any other count.
bool parseMonitor(const std::string& answer, MonitorRecord* record);

class XtubeTcp : public AInstrDev<zv::IHwDevXray> {
public:
    XtubeTcp(FileLog* log, zv::IZarvo* core, const std::string& address, unsigned short port = 1234);
    ~XtubeTcp() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    const char* deviceName() override { return MODEL_NAME; }
    bool isConnected() override;
    // 0, or the socket's code when the controller cannot be reached.
    int initDevice() override;
    int closeDevice() override;

    int turnXrayOn() override;
    int turnXrayOff() override;
    // Set points outside minVoltage..maxVoltage (minCurrent..maxCurrent), or not finite, are
    // refused with -1005 naming the range (the last error text) and nothing is sent.
    int setVoltage(double kV) override;
    int setCurrent(double uA) override;
    bool isXrayOn() const override;
    bool isInterlockOn() const override { return false; }
    double voltage() const override { return setKV; }
    double current() const override { return setUA; }
    double voltageMonitor() const override;
    double currentMonitor() const override;
    int status() const override { return 0; }
    double temperature() const override;
    double minVoltage() const override { return 10; }
    double maxVoltage() const override { return 50; }
    double minCurrent() const override { return 5; }
    double maxCurrent() const override { return 50; }

    uint64_t serial() const { return serialNumber; }
    MonitorRecord monitorRecord() const;

private:
    // Sends one line; 0 or the socket's negative code (-11 for a line nobody took).
    int sendLine(const std::string& line);
    // Sends the line and reads one answer line (what arrived, complete or not).
    int query(const std::string& line, std::string* answer);
    int changeSetPoint(const char* command, double value, std::atomic<double>& stored);
    MonitorRecord readMonitor() const;

    TCPSocket* socket = nullptr;
    std::string address;
    unsigned short port;
    uint64_t serialNumber = 0;
    std::atomic<double> setKV{0}, setUA{0};
    mutable MonitorRecord record;
};

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;

    int loadSettings();
    int listDevices();

    FileLog* log = nullptr;
    std::string tcpAddress;
    std::string iniPath;
    // The controller program's port (tests reach a local stand-in on another port).
    unsigned short tcpPort = 1234;
};

} // namespace HwXtube
