// COMET X-ray sources behind FTDI USB serial converters ("USB Serial Converter ..."), at 9600
// baud: the link opens with STX and closes with ETX; commands "U<tenths of kV>",
// "I<tens of uA>", "ON", "OFF" end with a carriage return; replies are only logged. Sources
// plugged in later are added on a refresh (library event 1).
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "ainstrdev.h"
#include "filelog.h"
#include "ftdidev.h"
#include "zv/IHwDevXray.h"

namespace HwComet {

class CometDev : public AInstrDev<zv::IHwDevXray> {
public:
    CometDev(const std::string& description, zv::IZarvo* core, FileLog* log);
    ~CometDev() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    const char* deviceName() override { return "Comet"; }
    // 0, or the FTDI open code ("Cannot open device: %s").
    int initDevice() override;
    int closeDevice() override;

    // Each returns 0, or -1 when the exchange failed (then no event and no stored value).
    // Set points outside the reported range (8 to 120 kV, 0 to 10500 uA), or not finite, are
    // refused with -1005 naming the value and the range; nothing is sent, no event comes.
    int turnXrayOn() override;
    int turnXrayOff() override;
    int setVoltage(double kV) override;
    int setCurrent(double uA) override;
    bool isXrayOn() const override { return false; }
    bool isInterlockOn() const override { return false; }
    double voltage() const override { return setKV; }
    double current() const override { return setUA; }
    double voltageMonitor() const override { return 0; }
    double currentMonitor() const override { return 0; }
    int status() const override { return 0; }
    double temperature() const override { return 0; }
    double minVoltage() const override { return kMinKV; }
    double maxVoltage() const override { return kMaxKV; }
    double minCurrent() const override { return kMinUA; }
    double maxCurrent() const override { return kMaxUA; }

    static constexpr double kMinKV = 8.0, kMaxKV = 120.0, kMinUA = 0.0, kMaxUA = 10500.0;

    // Sends the command with a carriage return and returns the reply lines; *failed tells
    // an exchange that failed: the send ("Cannot send command: %s"), the read, or a reply
    // that would not end (more than 4096 bytes, or still coming after 5 s).
    std::vector<std::string> sendCommandAndGetResp(const std::string& command, bool* failed = nullptr);
    // The reply lines; *rc (when given) gets readCrLines' result.
    std::vector<std::string> readLines(int* rc = nullptr);

private:
    int commandOnly(const std::string& command);

    std::string description;
    FtdiDev* dev = nullptr;
    std::atomic<double> setKV{0}, setUA{0};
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
    // Creates, initialises and records the device of a description; null when it does not
    // open.
    CometDev* createDevice(const std::string& description);

    FileLog* log = nullptr;
    std::string iniPath;
    std::map<std::string, CometDev*> byDescription;
};

} // namespace HwComet
