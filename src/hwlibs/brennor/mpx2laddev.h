// A Brennor Medipix2/Timepix ladder: several new-firmware readout boards (each an Mpx2Dev of
// its own, created and owned here: the members) offered to the core as one Medipix2 device.
// The members' chips are numbered member after member, the ladder's matrix is the members'
// matrices one after another, and every operation of the core is fanned out to the members
// in member order. No chip layout of its own: the core lays the chips out by its default.
//
// Acquisition: one detached thread steps all members per frame (all exposures started, then
// all waited for), waits until the core has taken the previous frame, reads the members
// (one after the other, or each on a thread of its own with "ParallelReadout") and announces
// the frame. A member whose exposure fails is recovered (at most "RecoverAttemptCount"
// attempts) and the frame repeated; a failed read repeats the frame at most that many times.
// The series ends with exactly one of events 2, 4 or 6.
//
// Locks: the acquisition lock is held by the DAC, analog, pixel-configuration and matrix
// operations and by the acquisition thread from a frame's exposures to the end of its read
// (released before the frame is announced). closeDevice and the destructor stop a running
// series and wait (bounded) for its thread before the members are closed.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "hweventdispatcher.h"
#include "ladcommon.h"
#include "mpx2dev.h"
#include "zv/IHwDevMpx2.h"

namespace HwBrennor {

class Mpx2LadDev;

// One member's read on a thread of its own (parallel readout); done is its last write.
struct ThreadObject {
    Mpx2Dev* member = nullptr;
    int result = 0;
    std::atomic<bool> done{false};
};
void readThread(void* record);

class Mpx2LadDev : public zv::IHwDevMpx2 {
public:
    static constexpr size_t kChipPixels = 65536;
    static constexpr double kThreadStopSeconds = 10.0;

    // members: the member descriptions, sorted by the library. libLog is borrowed.
    Mpx2LadDev(zv::IZarvo* core, const char* logsDir, FileLog* libLog, const char* settingsPath,
               const std::vector<std::string>& members);
    virtual ~Mpx2LadDev();

    // ---- zv::IHwDev ----
    int deviceType() override { return ZV_DEVTYPE_MPX2; }
    int devInfo(zv::_DevInfo* out) override;
    // Creates and initialises one member per description (failing ones are left out). 0; -1
    // when no member chip was found.
    int initDevice() override;
    // Stops a running series, closes and deletes the members. 0; harmless twice.
    int closeDevice() override;
    bool isConnected() override { return connected; }
    bool isBusy() override { return busy; }
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    // A frame of chip count x 256 by 256 16-bit values; null when readMatrix fails.
    zv::IData* lastData() override;
    zv::IParamMgr* parameters() override { return params; }
    zv::IParamMgr* inDeviceConfigParameters() override { return inDeviceParams; }
    const char* lastError() override { return ladLog.lastError(); }
    void setLogMsgFunc(zv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() override { return name.c_str(); }
    zv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() override;
    int deviceStatus() override;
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
    // Prepares every member and starts the series thread. 0; 1 a member's preparation failed
    // or the ladder is not connected; -1018 the thread cannot be created.
    int startAcquisition(uint32_t count, double time) override;
    // Asks the series to end after the frame in progress (event 6). 0.
    int stopAcquisition() override;
    int setAcqMode(uint32_t) override { return 0; }
    double lastAcqTime() override { return exposureTime; }
    double lastAcqStartTime() override { return 0.0; }
    int setDacs(const uint16_t* values, uint32_t count, int chip) override;
    int analogValue(uint32_t chip, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* current) override;
    int doSensorRefresh() override { return ZV_ERR_NOT_SUPPORTED; }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(zv::IStrList* ids) override;
    uint32_t adcCount() override { return uint32_t(16 * members.size()); }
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
    // values: dacCount values per ladder chip; chip -1 writes every member, another chip only
    // its owner (with the owner's slice). 0; 1 a member failed or no member owns the chip;
    // -1005 too few values.
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int dacCode, int mode,
                    uint32_t value) override;
    int setExtDacValue(double) override { return 0; }
    // The ladder's matrix (chip count x 65,536 values). While a series runs, the frame the
    // series read last; otherwise read from the members now. 0; 1 a short buffer (the
    // series is released all the same) or a failed member read.
    int readMatrix(uint16_t* matrix, size_t size, bool convert) override;
    int writeMatrix(const uint16_t* values, size_t size, bool convert) override;
    // One byte per pixel, converted with the Timepix table. 0; -1005 fewer bytes than pixels.
    int setPixelCfg(const uint8_t* bytes, size_t count) override;
    int sendTestPulses(uint32_t, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;
    bool isTimepix() override { return true; }

    // ---- the class's own ----
    virtual int enableDataCompression(bool) { return ZV_ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() { return false; }
    virtual bool supportsDataCompression() { return false; }
    // The series, on its thread.
    virtual void acqFunc();

    // Reads every member into its first stream buffer (serially, or in parallel with
    // "ParallelReadout"); a member that fails is recovered. 0, or the code of the last
    // member whose read failed.
    int readMatrixesFromDevices();
    // "Reconnecting device %s ..." and up to "RecoverAttemptCount" attempts of the member's
    // recovery (and its preparation while a series runs). 0 or -1.
    int recoverDevice(Mpx2Dev* member);

    // State for tests.
    size_t memberCount() const { return members.size(); }
    Mpx2Dev* member(size_t index) const { return members[index].first; }
    uint32_t chipCount() const { return chips.count(); }
    int recoverAttemptCount() const { return recoverAttempts; }
    bool isRunning() const { return running; }
    int preShutterClockCount() const { return psCount; }

    static void acqFuncWrapper(void* ladder);

private:
    void initParameters();
    void loadSettings();
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "Device %s reported error: %s" for the member at index. 1.
    int memberError(Mpx2Dev* member);
    const std::string& descriptionOf(const Mpx2Dev* member) const;
    int checkConnected();
    void abortAcqAllDevs();
    void setBusy(bool value);
    int prepareAcq();
    // Ends the series: dispatcher stopped, busy 0, running cleared, one closing event.
    void finishSeries(bool failed);
    void stopThread();
    // Fans one operation out to every member; the first failure gives the member error.
    template <class Fn>
    int forEachMember(Fn&& fn);

    ThreadSyncObject acqLock;
    Event frameTaken;
    HwEventDispatcher dispatcher;
    std::vector<std::string> descriptions;
    std::vector<std::pair<Mpx2Dev*, std::string>> members;
    std::vector<std::string> chipIds;
    LadChips<Mpx2Dev> chips;
    zv::_DevInfo info{};
    zv::_devMpxInfo mpxInfo{};
    zv::_devMpx2Info mpx2Info{};
    zv::IZarvo* core = nullptr;
    LadLog ladLog;
    zv::IParamMgr* params = nullptr;
    zv::IParamMgr* inDeviceParams = nullptr;
    std::string logsDir;
    std::string settingsPath;
    std::atomic<bool> busy{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> running{false};
    std::atomic<int> threadsAlive{0};
    int recoverAttempts = 5;
    std::string name = "Brennor";
    std::string statusText;
    zv::HwDevEventFunc eventFunc = nullptr;
    void* eventUser = nullptr;
    double exposureTime = 0.0;
    uint32_t frameCount = 0;
    int32_t psCount = 10;
    int32_t psDivider = 2;
    int32_t psDelay = 10;
    bool parallelReadout = false;
};

} // namespace HwBrennor
