// Several Elvask MTP boards (one Timepix chip each) acting as one Timepix device: chip i is
// the chip of module i (the boards that opened, in the order the library gave them), and every
// matrix holds chip count x 65,536 pixels, chip by chip. Settings fan out to the modules; one
// board is the trigger master, the others follow its trigger output.
//
// Acquisitions run on a thread of the device:
//   normal  all modules start a frame, each module's frame is read into one frame buffer,
//           data ready is raised per frame (base dispatcher);
//   fast    (short shutters, or "FastAcq" 1) each module's thread streams batches of records
//           into its channel of an Mpx2MultiFrame; the modules report to the ModuleAcqSync and
//           the device raises data ready for the frames every module has (multi-event
//           dispatcher). After a module's failure all modules are stopped, the lost boards
//           re-opened, and all resume from the last common frame.
// Every acquisition ends with exactly one of the events finished (2), failed (4) or aborted (6).
// Closing or destroying the device stops and waits (bounded) for every thread it started.
#pragma once

#include "ampx2dev.h"
#include "hweventdispatcher.h"
#include "module.h"
#include "threads.h"
#include "threadwait.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace HwVessa {

class Mpx2MultiFrame;

// Progress of the modules of one fast acquisition: per module a running bit, a status-ok bit
// and the frames it has delivered. Modules report from their threads; the device waits on the
// status event. Any thread.
class ModuleAcqSync {
public:
    ModuleAcqSync() = default;
    // Sets the closing flag (ends the device's wait) before the lists go.
    virtual ~ModuleAcqSync();

    // One entry (running, ok, 0 frames) per module of moduleCount; clears the closing flag
    // and the event.
    void clear();
    // Stores a module's state, logs the change and sets the status event. An index without an
    // entry is logged and ignored.
    void setModuleAcqStatus(unsigned index, bool running, bool ok, unsigned frames);
    // The smallest frame count (0 without entries).
    int framesCount();
    int acqStatusOkCount();
    int acqRunningCount();
    // The three counts at one moment (each of the calls above takes the lock by itself).
    void snapshot(int* frames, int* okCount, int* runningCount);
    // Waits at most timeoutMs for a status change. True when one came.
    bool waitStatus(uint32_t timeoutMs) { return statusEvent.wait(timeoutMs); }
    bool closing() const { return closingFlag; }

    FileLog* log = nullptr;
    std::atomic<unsigned> moduleCount{0};

private:
    ThreadSyncObject lock;
    Event statusEvent;
    std::vector<bool> running;
    std::vector<bool> statusOk;
    std::vector<unsigned> frames;
    std::atomic<bool> closingFlag{false};
};

#ifndef ZV_DEVINFO_TYPE_VESSA_ELVASK
#define ZV_DEVINFO_TYPE_VESSA_ELVASK 15
#endif

class Mpx2MDev : public AMpx2Dev {
public:
    static constexpr uint64_t kRecordSize = Module::kRecordSize;
    // How long closing waits for the acquisition thread.
    static constexpr int kThreadJoinMs = 15000;

    // boardSerials and deviceIds: one entry per board, in the order of the chips.
    Mpx2MDev(const std::vector<std::string>& boardSerials, const std::vector<std::string>& deviceIds,
             const char* logDir, const char* settingsPath, zv::IZarvo* core);
    ~Mpx2MDev() override;

    // Opens the device log and every board; boards that fail are left out. 0 (also without
    // any board: the device then has no chip).
    int initDevice() override;
    // Stops the acquisition and the modules' threads, then closes the boards. 0.
    int closeDevice() override;
    // False once no board the device opened is left (every one was lost and could not be
    // reopened), so that the library's refresh removes the device.
    bool isConnected() override;
    void setEventFunc(zv::HwDevEventFunc func, void* user) override;
    // The multi-frame after a fast acquisition (no reference added), else a new frame.
    zv::IData* lastData() override;
    zv::IObject* privateInterface() override { return nullptr; }
    void destroy() override { delete this; }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override;
    // 0, 1 for a refused request (message in lastError), or a negative code when the
    // acquisition thread cannot be started.
    int startAcquisition(uint32_t count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(uint32_t mode) override;
    // ADC channel 0 of module `index` in volts. -1005 for an index without a module.
    int analogValue(uint32_t index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double*, double*) override { return -1; }
    // chip -1: every module; -1005 for an index without a module.
    int setPolarity(int chip, bool positive) override;
    // values: 14 per module, chip by chip (-1005 otherwise).
    int setMpx2Dacs(const uint16_t* values, uint32_t count, int chip, int senseChip, int senseDac, int senseType,
                    uint32_t flags) override;
    int setExtDacValue(double) override { return 0; }
    // values: chip count x 65,536 (-1005 otherwise).
    int readMatrix(uint16_t* values, size_t count, bool counters) override;
    int writeMatrix(const uint16_t* values, size_t count, bool convert) override;
    int sendTestPulses(uint32_t, double, double) override;
    int setTimepixClock(double* mhz) override;
    void acqFunc() override;
    int loadSettings(const char* path) override;

    int setupTriggerSettings();
    int setAcqClocks();
    int recoverDevices();
    bool areAllDevOpened();
    void deleteDevices();
    void logFunction(const char* name);

    // For the library and tests.
    const std::vector<Module*>& modules() const { return moduleList; }
    ModuleAcqSync& acqSync() { return sync; }
    bool acquisitionRunning() const { return acqRunning; }
    bool threadActive() const { return acqThread.threadAlive(); }
    Mpx2MultiFrame* multiFrame() const { return multi; }
    const std::string& joinedSerials() const { return serials; }

private:
    int initDevices();
    void createParameters();
    int normalAcquisition();
    int fastAcquisition();
    int recoverFastAcqDeviceError(unsigned resumeFrame);
    void initDevsFastAcq();
    // -1005 / negative codes of the first module that cannot start.
    int startDevsFastAcq(unsigned firstFrame);
    void abortDevsFastAcq();
    void finalizeDevsFastAcq();
    // Waits (bounded) until no module thread runs.
    bool waitModuleThreads(int timeoutMs);
    // Stops the acquisition thread and the modules' threads, bounded.
    void stopThreads();
    void releaseMultiFrame();
    uint32_t paramU32(const char* name);
    int32_t paramI32(const char* name);
    uint8_t paramByte(const char* name);
    bool paramBool(const char* name);
    bool checkChips(int* rc);

    ModuleAcqSync sync;
    HwMultiEventDispatcher multiDispatcher;
    std::vector<std::string> boardSerials;
    std::vector<std::string> deviceIds;
    std::vector<Module*> moduleList;
    std::string serials;
    std::string firmware;
    std::string deviceSerialText;
    std::string settingsFile;
    Mpx2MultiFrame* multi = nullptr;
    // A reference taken for the core that no lastData has handed out yet.
    bool multiRefPending = false;
    Buffer<unsigned short> frameBuffer;
    std::atomic<bool> acqRunning{false};
    std::atomic<bool> fastData{false};
    std::atomic<bool> stopFlag{false};
    AcqRunState acqThread;
    uint32_t frameCount = 0;
    double shutterTime = 0.0;
};

} // namespace HwVessa
