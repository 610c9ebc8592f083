// A composite device: several core Medipix2 devices (its members) measured together, one
// thread per member and frame by frame behind a barrier, whose frames are joined after each
// frame into one frame of doubles holding all their chips, member after member.
//
// Every acquisition ends with exactly one of finished (2), failed (4) or aborted (6): a
// member whose frame fails fails the joined frame and the rest of the run is aborted; a stop
// between two frames is kept and ends the run before the next frame. Closing or destroying
// the device stops its member threads and waits for them (bounded).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "filelog.h"
#include "threads.h"
#include "zverrors.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IHwDevMpx2.h"
#include "zv/IZarvo.h"

#define ZV_DEVINFO_TYPE_COMPOSITE 13

namespace HwComposite {

class DevMpx;

// One member's acquisition record.
struct DevAcqInfo {
    double time = 0;
    uint64_t count = 0;
    // 0 running a frame, 1 frame done, 2 frame failed.
    std::atomic<int32_t> state{0};
    // The member's result of its last frame, and its reason when it failed.
    int result = 0;
    std::string reason;
    DevMpx* owner = nullptr;
    zv::IDevMpx* dev = nullptr;
    bool first = false;
    std::string name;
};

class DevMpx {
public:
    DevMpx(const char* name, zv::IZarvo* core, const std::string& logsDir, int index, std::vector<zv::IDevMpx*> members);
    virtual ~DevMpx();

    // A negative code is a failure: its text also becomes the device's last error.
    int log(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

protected:
    int initBase();
    int start(uint32_t count, double time);
    int stop();
    // Ends a run: aborts and waits (bounded) for the member threads.
    void stopAndWait();
    zv::IData* takeLastData();
    void fillRecords();
    // The last error's text (a copy kept for lastError), and an operation that the composite
    // does not offer: -1026 with a text that names it.
    void setLastError(const std::string& text);
    const char* lastErrorNow();
    int notSupported(const char* what);

    static void deviceAcqFuncWrapper(void* record);
    void deviceAcqFunc(DevAcqInfo* info);
    // Joins the members' last frames; false when no joined frame could be made.
    bool readLastDataFromDevices();
    // Sends a closing event (2, 4 or 6) once per run.
    void closeRun(uint32_t event, long value);
    void sendEvent(uint32_t event, long value);

    ThreadSyncObject devLock;
    ThreadSyncObject logLock;
    Event doneEvent{true};
    Event startEvent{true};
    zv::_DevInfo info{};
    zv::_devMpxInfo mpxInfo{};
    zv::IZarvo* core;
    std::string logsDir;
    std::unique_ptr<FileLog> devLog;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDevParams = nullptr;
    zv::IMpxFrame* lastFrame = nullptr;
    bool lastFrameTaken = false;
    std::string name;
    // Under logLock; lastError hands out one of a few kept copies, so that a text another
    // thread is reading stays whole while a newer one is set.
    std::string lastErrorText;
    std::string lastErrorCopies[4];
    unsigned lastErrorCopy = 0;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    zv::HwLogMsgFunc logFunc = nullptr;
    void* logUser = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> aborting{false};
    double lastTime = 0;
    int index;
    int devType = 1;
    uint32_t chipTotal = 0;
    int inFrame = 0;
    uint32_t acqMode = 0;
    std::vector<std::string> chipIds;
    std::vector<zv::IDevMpx*> members;
    std::vector<std::unique_ptr<DevAcqInfo>> acqInfos;
    // Member threads of the run that have not ended yet; a closing event was sent.
    std::atomic<int> liveThreads{0};
    std::atomic<bool> closed{false};
    // Member threads of the run, and those that have ended (under the device lock).
    int startedThreads = 0;
    int exitedThreads = 0;
    uint32_t frameCount = 0;
};

class DevMpx2 final : public DevMpx, public zv::IHwDevMpx2 {
public:
    using DevMpx::DevMpx;

    // zv::IHwDev
    int deviceType() override { return devType; }
    int devInfo(zv::_DevInfo* out) override;
    int initDevice() override;
    int closeDevice() override;
    bool isConnected() override { return connected; }
    bool isBusy() override { return false; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    zv::IData* lastData() override { return takeLastData(); }
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDevParams; }
    const char* lastError() override { return lastErrorNow(); }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override { return ""; }
    int deviceStatus() override { return 0; }
    void setIDevice(zv::IDev*) override {}
    int sendRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override { return notSupported("Sending raw data"); }
    int receiveRawData(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t) override
    {
        return notSupported("Receiving raw data");
    }
    void destroy() override;
    int executeCE(uint16_t, void**, void*) override { return notSupported("Custom commands"); }
    void* statusCE() override { return params; }
    void* lastDataCE() override { return nullptr; }
    void destroyCE() override {}

    // zv::IHwDevMpx
    int devMpxInfo(zv::_devMpxInfo* out) override;
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(uint32_t count, double time) override { return start(count, time); }
    int stopAcquisition() override { return stop(); }
    int setAcqMode(uint32_t mode) override;
    double lastAcqTime() override { return lastTime; }
    double lastAcqStartTime() override { return 0.0; }
    int setDacs(const uint16_t*, uint32_t, int) override { return 0; }
    int analogValue(uint32_t, double* value) override;
    int setBias(double) override { return 0; }
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int doSensorRefresh() override { return notSupported("Sensor refresh"); }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList* ids) override;
    uint32_t adcCount() override { return 0; }
    double adcValue(uint32_t) override { return 0.0; }
    int doSoftwareTrigger(uint32_t) override { return 0; }
    bool isConfigurationInDeviceSupported() override { return false; }
    bool hasConfigurationInDevice() override { return false; }
    int loadConfigurationFromDevice(zv::ISettingsBin*) override
    {
        return notSupported("A configuration kept in the device");
    }
    int saveConfigurationToDevice(zv::ISettingsBin*) override
    {
        return notSupported("A configuration kept in the device");
    }
    int chipsLayout(unsigned*, unsigned*, unsigned*, unsigned*) override { return notSupported("A chip layout"); }
    bool isTriggerMaster() override { return true; }

    // zv::IHwDevMpx2
    int devMpx2Info(zv::_devMpx2Info* out) override;
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int, int, int, uint32_t) override
    {
        return setDacs(values, count, chip);
    }
    int setExtDacValue(double) override { return 0; }
    int readMatrix(uint16_t*, size_t, bool) override { return notSupported("Reading the matrix"); }
    int writeMatrix(const uint16_t*, size_t, bool) override { return 0; }
    int setPixelCfg(const uint8_t*, size_t) override { return 0; }
    int sendTestPulses(uint32_t, double, double) override { return notSupported("Test pulses"); }
    int setTimepixClock(double*) override { return 0; }
    bool isTimepix() override { return timepix; }

private:
    zv::_devMpx2Info mpx2Info{};
    bool timepix = false;
};

} // namespace HwComposite
