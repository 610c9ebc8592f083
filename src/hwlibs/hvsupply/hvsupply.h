// The Spellman X-ray generator on a serial line (device node "/dev/hvsupply", 115200 8N1):
// frames STX, two-digit command, ",", arguments each followed by ",", a checksum character
// and ETX; replies "STX<command>,<value>,<checksum>ETX". A monitor thread polls the
// generator about every second and resets its faults.
//
// The device lock (recursive) covers each exchange; the set and switch operations hold it
// across their commands, so the monitor's polls interleave only between them. A caller
// that waits for the lock gets it before the monitor's next exchange: it waits at most for
// the one exchange under way (each bounded by kReplyMaxSeconds), never for a whole pass.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ahwlib.h"
#include "ainstrdev.h"
#include "filelog.h"
#include "monitorthread.h"
#include "serialport.h"
#include "zv/IHwDevXray.h"

namespace HwHvsupply {

enum Commands {
    CmdSetVoltage = 0,  // "10," tenths of kV
    CmdSetCurrent = 1,  // "11,"
    CmdStatus = 2,      // "22,"
    CmdBetweenStatus = 3, // "27,"
    CmdConfigure = 4,   // "28," with "10"
    CmdVoltageMon = 5,  // "60,"
    CmdCurrentMon = 6,  // "61,"
    CmdXrayState = 7,   // "98,"
    CmdSwitchHv = 8,    // "99," with "1" or "0"
    CmdFirst = 9,       // "31," with "7162"
    CmdResetFaults = 10, // "52,"
    CmdVoltageSet = 11, // "14,"
    CmdCurrentSet = 12, // "15,"
};

// The default device node of the generator.
extern const char* const DEFAULT_PORT;

// The checksum character of a frame body: the two's complement of its byte sum, low 6 bits,
// OR 0x40.
char getChecksum(const std::string& body);
// The frame of a command (0-12) with its argument (used by commands 0, 1, 4 and 8; 9 takes
// its fixed one): STX + body + checksum + ETX. Empty for another value.
std::string buildFrame(int command, const std::string& argument);
// The value of a reply's second piece: a decimal whole number (leading blanks, an optional
// sign, up to the first non-digit). False when there is no second piece or it does not
// start with a number.
bool replyValue(const std::vector<std::string>& pieces, long* value);

class HvsupplyDev : public AInstrDev<zv::IHwDevXray> {
public:
    HvsupplyDev(const std::string& path, zv::IZarvo* core, FileLog* log);
    ~HvsupplyDev() override;

    int deviceType() override { return ZV_DEVTYPE_XRAY; }
    const char* deviceName() override { return "Hvsupply_XRB011"; }
    // 0, or -1 when the port cannot be opened (or the monitor cannot start).
    int initDevice() override;
    int closeDevice() override;

    // Each returns 0, ZV_ERR_INVALID_ARG for a set point outside the range below, or -1
    // when the exchange failed; events only after a sent command.
    int turnXrayOn() override;
    int turnXrayOff() override;
    int setVoltage(double kV) override;
    int setCurrent(double value) override;
    bool isXrayOn() const override { return xrayOn; }
    bool isInterlockOn() const override { return interlock; }
    double voltage() const override { return setKV; }
    double current() const override { return setMA; }
    double voltageMonitor() const override { return monKV; }
    double currentMonitor() const override { return monMA; }
    // 0 ready, 2 X-ray on, 3 a fault or no answer.
    int status() const override;
    double temperature() const override { return 0; }
    double minVoltage() const override { return kMinKV; }
    double maxVoltage() const override { return kMaxKV; }
    double minCurrent() const override { return kMinCurrent; }
    double maxCurrent() const override { return kMaxCurrent; }

    // The range the generator is reported to take; set points outside it, or not finite,
    // are refused (ZV_ERR_INVALID_ARG, naming the value and the range) before anything is
    // sent. The current is in the
    // generator's own units, passed through unscaled.
    static constexpr double kMinKV = 35.0, kMaxKV = 80.0, kMinCurrent = 0.0, kMaxCurrent = 250.0;

    // Sends the command; the reply pieces (none when nothing came). *failed (when given) is
    // set when the exchange failed: the send, the read, or a reply that would not end
    // (more than kReplyMaxBytes, or still coming after kReplyMaxSeconds; its pieces are
    // dropped).
    std::vector<std::string> sendCommandAndGetResp(int command, const std::string& argument,
                                                   bool* failed = nullptr);
    // The pieces of one reply, read until its ETX or 0.5 s of silence. *rc (when given): 0,
    // kReplyTooLong, kReplyTooSlow, or -2 when reading failed.
    std::vector<std::string> readLines(int* rc = nullptr);

    static constexpr size_t kReplyMaxBytes = 256;
    static constexpr double kReplyMaxSeconds = 2.0;
    static constexpr int kReplyTooLong = 1;
    static constexpr int kReplyTooSlow = 2;
    int getStatus();
    bool getXRayStatus(bool def);
    double getKVSetPoint(double def);
    double getMASetPoint(double def);
    double getKVMonitor(double def);
    double getMAMonitor(double def);
    void monitorFunc();
    static void monitorThreadWrapper(void* self);
    bool monitorRunning() const { return monitor.active(); }

private:
    // Holds the device lock for the scope. The lock is not fair: the monitor retakes it
    // right after each of its exchanges, ahead of a caller woken by the release, and a
    // generator that keeps sending stretches every exchange to kReplyMaxSeconds, so a
    // caller could wait out a whole pass. Callers therefore count themselves while they
    // wait, and the monitor takes the lock only when none is counted.
    class DeviceHold {
    public:
        explicit DeviceHold(const HvsupplyDev& device);
        ~DeviceHold();
        DeviceHold(const DeviceHold&) = delete;
        DeviceHold& operator=(const DeviceHold&) = delete;

    private:
        HvsupplyDev& dev;
    };

    // Sends a command whose reply is dropped: 0, or the failure (-1).
    int command(int command, const std::string& argument);
    long readValue(int command, long def);

    std::string path;
    SerialPort* port = nullptr;
    std::atomic<double> setKV{0}, setMA{0}, monKV{0}, monMA{0};
    std::atomic<bool> interlock{false}, xrayOn{false};
    MonitorThread monitor;
    // Threads other than the monitor that wait for the device lock.
    std::atomic<int> callersWaiting{0};
};

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    int open(zv::IZarvo* core) override;
    int close() override;
    // Keeps a generator that is still there, offers one that came (event 1) and reports one
    // whose node is gone (event 2) before destroying it.
    int refreshDevices() override;

    int loadSettings();
    std::vector<std::string> listConnectedDevices();

    FileLog* log = nullptr;
    std::string iniPath;
    // The generator's node (tests point it at a pseudo-terminal).
    std::string portPath = DEFAULT_PORT;
};

} // namespace HwHvsupply
