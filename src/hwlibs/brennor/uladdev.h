// The core-facing device of the old-firmware Brennor readouts: one Medipix2 device over all
// old-firmware FTDI channels found at start-up (one UMpx2Dev each). Their chips form one chip
// list in channel order (ladder chip k belongs to the device and local chip the two maps
// name); every operation is spread over the devices in order, and one acquisition thread
// drives all of them frame by frame. No chip layout of its own: a frame is the chips'
// 256 x 256 matrices side by side.
//
// Threads: the core's threads and the ladder's acquisition thread (one at a time, detached)
// call into the devices, which lock their own operations; the ladder locks only its error
// text. Closing or destroying the ladder stops and waits for (bounded) its acquisition thread
// before the devices go.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "filelog.h"
#include "ftdilinked.h"
#include "ladcommon.h"
#include "threads.h"
#include "umpx2dev.h"
#include "zv/IHwDevMpx2.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

namespace HwBrennor {

class ULadDev : public zv::IHwDevMpx2, public FtdiLinked {
public:
    ULadDev(zv::IZarvo* core, const char* logsDir, FileLog* libLog, const char* settingsPath,
            const std::vector<std::string>& descriptions);
    virtual ~ULadDev();
    ULadDev(const ULadDev&) = delete;
    ULadDev& operator=(const ULadDev&) = delete;

    // ---- zv::IHwDev ----
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    int devInfo(zv::_DevInfo* out) override;
    // Creates and initialises one device per description; those that fail are logged and
    // dropped. 0 with at least one chip, else -1.
    int initDevice() override;
    int closeDevice() override;
    // A readout's channel no longer answers: connected, no series and its thread gone
    // (waited for a moment), and one of the readouts' links is lost.
    bool linkLost() override;
    bool isConnected() override { return connected; }
    bool isBusy() override { return busy; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IData* lastData() override;
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDeviceParams; }
    const char* lastError() override { return ladLog.lastError(); }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return ""; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return ZV_ERR_NOT_SUPPORTED; }
    void destroy() override { delete this; }
    int executeCE(uint16_t, void**, void*) override { return ZV_ERR_NOT_SUPPORTED; }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // ---- zv::IHwDevMpx ----
    int devMpxInfo(zv::_devMpxInfo* out) override;
    int resetMedipix() override;
    int eraseMatrix() override;
    // Prepares every device, then starts the thread. 0; a device's code; -1024 while a series
    // runs; -1018 when the thread cannot be created.
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t) override { return 0; }
    double lastAcqTime() override { return acqTime; }
    double lastAcqStartTime() override { return 0.0; }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int doSensorRefresh() override { return ZV_ERR_NOT_SUPPORTED; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList* ids) override;
    uint32_t adcCount() override { return uint32_t(16 * devices.size()); }
    double adcValue(uint32_t index) override;
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    int saveConfigurationToDevice(zv::ISettingsBin*) override { return ZV_ERR_NOT_SUPPORTED; }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return ZV_ERR_NOT_SUPPORTED; }
    bool isTriggerMaster() override { return true; }

    // ---- zv::IHwDevMpx2 ----
    int devMpx2Info(zv::_devMpx2Info* out) override;
    // 14 values a chip for all ladder chips in ladder order, whether one chip or all change.
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                    uint32_t extra) override;
    int setExtDacValue(double) override { return 0; }
    // The chips' matrices one after another in ladder chip order; count at least chips x 65,536.
    int readMatrix(uint16_t* values, size_t count, bool convert) override;
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    int setPixelCfg(const uint8_t* bytes, size_t size) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;
    bool isTimepix() override { return true; }

    // ---- the class's own ----
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    // The body of the acquisition thread.
    virtual void acqFunc();

    // State for tests.
    const std::vector<UMpx2Dev*>& memberDevices() const { return devices; }
    uint32_t chipCount() const { return chips.count(); }
    bool isRunning() const { return running; }

private:
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The device's failure as the ladder's: "Device %s reported error: %s" with its code.
    int deviceError(UMpx2Dev* device, int code);
    // -1005 "Invalid size for matrix" unless the buffer holds every ladder chip.
    int checkMatrix(const uint16_t* values, size_t count);
    void sendEvent(uint32_t event, long value);
    void closeDevices();
    // Sets the abort request, stops the devices and waits (bounded) for the thread to end.
    void stopThread();
    static void threadEntry(void* ladder);

    std::vector<std::string> descriptions;
    std::vector<UMpx2Dev*> devices;
    std::vector<std::string> chipIds;
    LadChips<UMpx2Dev> chips; // ladder chip -> device and local chip
    zv::_DevInfo info{};
    zv::_devMpxInfo mpxInfo{};
    zv::_devMpx2Info mpx2Info{};
    zv::IZarvo* core;
    LadLog ladLog; // the library log, the last error and the log function
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDeviceParams = nullptr;
    std::string logsDir;
    std::atomic<bool> busy{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> abortRequest{false};
    std::atomic<bool> running{false};     // a series runs (cleared before its closing event)
    std::atomic<int> threadsAlive{0};     // acquisition threads that have not yet returned
    std::string name = "Brennor";
    std::string settingsPath;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    double acqTime = 0;
    std::atomic<uint32_t> frameCount{0};
};

} // namespace HwBrennor
