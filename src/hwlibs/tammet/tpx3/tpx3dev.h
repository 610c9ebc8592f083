// The hardware device of a Tammet readout with one Timepix3 chip, as the core sees it. Owns
// the chip manager, its device log, its parameter lists and an event dispatcher; runs frame
// acquisitions (a timed shutter, then a sequential matrix readout when the core asks for the
// data) and data-driven acquisitions (the board streams pixel units during the shutter; they
// are received straight into a Tpx3PixelsTmt and decoded after every read) on a thread of
// its own.
//
// Locks: every chip operation of the core's threads holds the recursive device lock; the
// acquisition thread talks to the board without it, and while it runs only the temperature
// read during the acquisition and the abort reach the board from elsewhere. Closing or
// destroying the device stops the acquisition thread and waits for it (bounded).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filelog.h"
#include "ftdilinked.h"
#include "hweventdispatcher.h"
#include "logfuncslot.h"
#include "threads.h"
#include "threadwait.h"
#include "tpx3mgr.h"
#include "zv/IHwDevTpx3.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"

namespace HwTammet {

class Tpx3PixelsTmt;

class Tpx3Dev : public zv::IHwDevTpx3, public FtdiLinked {
public:
    bool linkLost() override
    {
        return !acqInProgress && mgr && transportLost(devLock, mgr->ftdi(), connected, acqThread);
    }
    static constexpr const char* kLibVersion = "Version 2.3 (Aug 31 2025)";
    static constexpr size_t kRawBufferBytes = 4000000;

    Tpx3Dev(const std::string& ftdiName, zv::IZarvo* core, const std::string& logsDir, const std::string& libraryText);
    virtual ~Tpx3Dev();
    Tpx3Dev(const Tpx3Dev&) = delete;
    Tpx3Dev& operator=(const Tpx3Dev&) = delete;

    // ---- zv::IHwDev ----
    int deviceType() override;
    int devInfo(zv::_DevInfo* info) override;
    int initDevice() override;
    int closeDevice() override;
    bool isConnected() override { return connected; }
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IData* lastData() override;
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDevParams; }
    const char* lastError() override;
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() override { return ftdiName.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return statusText.c_str(); }
    int deviceStatus() override { return status; }
    void setIDevice(zv::IDev*) override { }
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return -1026; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return -1026; }
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override { return -1026; }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override { }

    // ---- zv::IHwDevMpx ----
    int devMpxInfo(zv::_devMpxInfo* info) override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    double lastAcqTime() override;
    double lastAcqStartTime() override { return 0; }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int doSensorRefresh() override { return -1026; }
    int setPolarity(int chip, bool positive) override;
    int chipIDList(zv::IStrList* ids) override;
    uint32_t adcCount() override { return 16; }
    double adcValue(uint32_t index) override;
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return -1026; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return -1026; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return -1026; }
    bool isTriggerMaster() override { return true; }

    // ---- zv::IHwDevTpx3 ----
    int devTpx3Info(zv::_devTpx3Info* info) override;
    int readMatrix(uint64_t* buffer, size_t count) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int readPixelCfg(uint8_t* bytes, size_t size) override;
    int setDac(uint32_t chip, uint32_t chipDac, uint16_t value) override;
    int senseDac(uint32_t chip, uint32_t chipDac) override;
    int setGeneralConfig(zv::_tpx3GeneralConfig config) override;
    int setTestPulseCfg(uint32_t count, double period, uint8_t phase, bool digital, bool external,
                        const uint8_t* ctpr) override;
    double temperature() override;
    double getShutterStartTime() override;
    double getShutterEndTime() override;

    virtual int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void loadSettings(const std::string& path);

    // Serial text and number of an FTDI name ("...: 0042 A" gives "0042" and 42).
    static std::string serialText(const std::string& ftdiName);
    // The text with "/", "\", control characters and a leading "." replaced by "_".
    static std::string fileSafe(const std::string& text);
    // Raw data-driven logs: the first unused "<dir>/data%03d.dat".
    static std::string nextRawLogPath(const std::string& dir);

    int readTemperature(double* degrees);
    int setTriggerSettings();
    void setDeviceStatus(int code, const std::string& text);
    Tpx3Mgr* chipManager() const { return mgr.get(); }
    uint32_t serialNumber() const { return serial; }
    const std::string& rawLogPath() const { return ddLogPath; }
    bool dataDrivenMode() const { return dataDriven; }
    // The directory the raw data-driven logs go to ("tpx3logs" in the working directory).
    std::string rawLogDir = "tpx3logs";

    // Settings (tammet.ini, section "Settings").
    bool settingDebugLog = false;
    bool settingLogRotate = false;
    bool settingTpx3Log = false;
    bool settingDDLog = false;
    int settingChannelCount = 3;
    long settingPixelsBuffSize = 10000000;
    double temperatureInterval = 5.0;
    int settingClkShiftNum = 4;
    // Settings loadSettings refused, for the log once it is open.
    std::vector<std::string> refusedSettings;
    bool settingCorrectColShift = true;

private:
    static void acqThreadWrapper(void* self);
    static void dataDrivenAcqThreadWrapper(void* self);
    void acqFunc();
    void dataDrivenAcqFunc();
    int breakMeasurementAndReadRemainingData(uint8_t* buffer, size_t size);
    void logDataDrivenData(const uint8_t* data, size_t length);
    void fillIParameters();
    static int onParamChange(zv::IParam* param, bool read, long user);
    void applyDebugLog();
    void raise(uint32_t event, long value) { dispatcher.setEvent(event, value, false); }
    bool getBoolParam(const char* name, bool fallback);
    // Waits (bounded) until no acquisition thread runs.
    void joinAcquisition();

    ThreadSyncObject devLock;
    ThreadSyncObject logLock;
    std::unique_ptr<FileLog> log;
    zv::IZarvo* core;
    std::unique_ptr<Tpx3Mgr> mgr;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDevParams = nullptr;
    Tpx3PixelsTmt* pixels = nullptr;  // the device's own reference
    bool pixelsHandedOut = false;
    std::vector<std::string> chipIds;
    std::string name = "Tammet";
    uint32_t serial = 0;
    std::string logsDir, ftdiName, libraryText, statusText, firmware, serialStr;
    std::string lastErrorText;
    std::string managerErrorText; // the chip manager's, while the device has none
    HwEventDispatcher dispatcher;
    LogFuncSlot logFunc;

    int acqMode = 0;
    std::atomic<bool> abortFlag{false};
    bool dataDriven = false;
    std::atomic<bool> positivePolarity{true};
    uint32_t frameCount = 0;
    double acqTime = 0;
    std::atomic<double> cachedTemperature{0.0};
    std::atomic<int> status{0};
    std::string ddLogPath;
    std::atomic<bool> connected{false};
    std::atomic<bool> acqInProgress{false};
    AcqRunState acqThread; // the run (ended before its closing event) and its thread
};

} // namespace HwTammet
