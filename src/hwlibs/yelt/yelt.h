// The Yelt unit: an X-ray tube controller and a sensor bias source, each behind its own FTDI
// USB link ("Brennor Yelt XrayCtrl...", "Brennor Yelt BiasSource..."), both speaking the
// text protocol ("getkVuA()" answered with "(kV;uA;status)", a reply complete at its ")").
// A monitor thread polls the tube about once a second. Every device writes into the
// library log "yelt.log".
//
// Locks: each device's recursive device lock around every exchange, so the monitor's polls
// and the core's commands never interleave on a link.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "ainstrdev.h"
#include "filelog.h"
#include "ftdidev.h"
#include "monitorthread.h"
#include "zv/IHwDevKilovolt.h"
#include "zv/IHwDevXray.h"

namespace HwYelt {

// The link and the text protocol that both devices of the unit share.
template <class Iface>
class YeltDev : public AInstrDev<Iface> {
public:
    YeltDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, uint32_t infoType);
    ~YeltDev() override;

    // Sends the command and returns the reply lines (none when the send failed, reported
    // as "Cannot send command: %s").
    std::vector<std::string> sendCommandAndGetResp(const std::string& command);
    std::vector<std::string> sendCommandAndGetRespParams(const std::string& command);
    std::vector<std::string> readLines();
    // Sends a command whose reply is not read. 0, or the failed send's negative result.
    int sendCommandOnly(const std::string& command);
    // The first of exactly two items with status 0, else "".
    std::string readText(const std::string& command);
    std::string getDevSerNum() const { return serial; }
    const std::string& firmwareText() const { return firmware; }

protected:
    // Library log threshold 3, then the link: 0 or the open error ("Cannot open device: %s").
    int openLink();
    // Closes and frees the link; a failed close is reported and returned.
    int closeLink();
    // Refuses a set point because the device's limits are unknown (it did not report them):
    // -1005 with a last error that names the value.
    int refuseWithoutLimits(const char* what, double value, const char* unit);

    std::string description, serial, firmware;
    FtdiDev* dev = nullptr;
};

class XrayDev : public YeltDev<zv::IHwDevXray> {
public:
    XrayDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, const std::string& iniPath);
    ~XrayDev() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    const char* deviceName() override { return devName.c_str(); }
    int initDevice() override;
    int closeDevice() override;

    // Each returns 0, or the failed send's code (then nothing changes and no event comes).
    int turnXrayOn() override;
    int turnXrayOff() override;
    // A set point that is not a finite number or lies outside the limits the tube reported
    // is refused with -1005 before anything is sent; so is every set point while the tube's
    // limits are unknown (its range query failed at the start and fails again now).
    int setVoltage(double kV) override;
    int setCurrent(double uA) override;
    bool isXrayOn() const override { return xrayOn; }
    bool isInterlockOn() const override { return interlock; }
    double voltage() const override { return setKV; }
    double current() const override { return setUA; }
    double voltageMonitor() const override { return monKV; }
    double currentMonitor() const override { return monUA; }
    int status() const override { return xrayOn ? 2 : 0; }
    double temperature() const override { return 0; }
    double minVoltage() const override { return minKV; }
    double maxVoltage() const override { return maxKV; }
    double minCurrent() const override { return minUA; }
    double maxCurrent() const override { return maxUA; }

    // Reads the tube's limits: 0, -1 (item count) or -2 (status); the limits stay unknown
    // until a read succeeds.
    int getRanges();
    std::string getFirmware() { return readText("printFW()"); }
    std::string getDevID() { return readText("printDevID()"); }
    std::string getDevIDShort() { return readText("printShortCut()"); }
    // One monitor poll: 0; -1/-2 for the status command (item count, status); -3/-4 for the
    // monitor command.
    int getStatus();
    void monitorFunc();
    static void monitorThreadWrapper(void* self);
    bool monitorRunning() const { return monitor.active(); }
    const std::string& shortName() const { return shortId; }

private:
    // 0 when the set point lies within the tube's limits (read again when still unknown);
    // else -1005 with the refusal as the last error. The caller holds the device lock.
    int checkTubeSetPoint(const char* what, double value, const std::atomic<double>& lowest,
                          const std::atomic<double>& highest, const char* unit);

    std::string devName = "Yelt Xray";
    std::string shortId;
    std::atomic<double> setKV{0}, setUA{0};
    std::atomic<double> minKV{0}, maxKV{100}, minUA{0}, maxUA{100};
    // Set once the tube has reported its limits; the values above are placeholders before.
    std::atomic<bool> rangesKnown{false};
    std::atomic<double> monKV{0}, monUA{0};
    std::atomic<bool> interlock{true};
    std::atomic<bool> xrayOn{false};
    MonitorThread monitor;
};

class KilovoltDev : public YeltDev<zv::IHwDevKilovolt> {
public:
    KilovoltDev(const std::string& description, zv::IZarvo* core, FileLog* libLog, const std::string& iniPath);

    int deviceType() override { return ZV_DEVTYPE_HVSOURCE; }
    const char* deviceName() override { return "Yelt HV Src"; }
    int initDevice() override;
    int closeDevice() override { return closeLink(); }

    // 0, -1 (item count), -2 (status), -1005 (channel, or volts not finite or outside the
    // limits the source reported, or those limits unknown: then nothing is sent); the last
    // applied voltage stays when the set fails.
    int setVoltage(uint32_t channel, double volts) override;
    double voltage(uint32_t channel) override;
    uint64_t count() const override { return 1; }
    double voltageSense(uint32_t channel) override;
    double currentSense(uint32_t channel) override;
    double minVoltage(uint32_t) const override { return minVolts; }
    double maxVoltage(uint32_t) const override { return maxVolts; }
    bool isSensorRefreshSupported() const override { return true; }
    int doSensorRefresh() override;
    int sensorRefreshString(zv::IString* text) const override;
    // Stores the text; one with line ends or ")" (which would end the command early) is
    // refused with -1005.
    int setSensorRefresh(const char* text) override;
    int getPolarity() override { return 0; }

    std::string getFirmware() { return readText("printFW()"); }
    // Reads the source's limits: 0, -1 (item count) or -2 (status); the limits stay unknown
    // until a read succeeds.
    int readMinMaxVoltage();
    int readVoltageCurrent(double* volts, double* nanoAmps);

private:
    // Sends a command answered by a status item alone: 0, -1 or -2.
    int statusCommand(const std::string& command);

    std::string shortName = "Yelt HV";
    std::string refreshText;
    std::atomic<int32_t> minVolts{-800}, maxVolts{0};
    // Set once the source has reported its limits; the values above are placeholders before.
    std::atomic<bool> limitsKnown{false};
    double lastVoltage = 0;
};

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;
    int refreshDevices() override;

    int loadSettings();
    std::vector<std::string> listConnectedDevices();
    // Creates, initialises and records the device of a description; null for a description
    // of neither kind or a device that does not open.
    zv::IHwDev* createDevice(const std::string& description);

    FileLog* log = nullptr;
    std::string iniPath;
    std::map<std::string, zv::IHwDev*> byDescription;
    bool debugLog = false;
};

} // namespace HwYelt
