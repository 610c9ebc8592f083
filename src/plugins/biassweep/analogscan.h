// The analog DAC scan: every chosen DAC stepped through a range on every chip, the analog
// value the chip's DAC produces read back at each value, reported through a callback and,
// with an output file, written to one text file per chip. No frames are acquired.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scanjob.h"

namespace zv {
class IDevMpx;
class IZarvo;
}

namespace PluginBiassweep {

class AnalogScan
{
public:
    typedef void (*ProgressFunc)(uint32_t chip, uint32_t dac, uint32_t value, double analog, double progress,
                                 void* user);
    typedef void (*FinishFunc)(void* user);

    // With a core, each run holds the device while its worker runs.
    explicit AnalogScan(zv::IDevMpx* device, zv::IZarvo* core = nullptr);
    virtual ~AnalogScan();
    AnalogScan(const AnalogScan&) = delete;
    AnalogScan& operator=(const AnalogScan&) = delete;

    // 0 when the worker runs. -1 while a scan runs (nothing else happens), and for a step
    // below 1 or a worker thread that could not be made (the last error says why and the
    // finish callback has run).
    int startScan(uint32_t from, int32_t to, uint32_t step, const std::vector<bool>& selected, bool useDefaultDacs);
    int abortScan();
    // The device's removal, after abortScan: no call of the owner reaches the device any
    // more (a worker still running holds it until it ends).
    void deviceRemoved() { mJob.markDeviceGone(); }
    // The owner is going: no callback reaches it from here on. True when no callback is in
    // flight (the owner waits for that before it goes).
    bool detachOwner()
    {
        mJob.cut();
        return mJob.idle();
    }
    // The owner leaves the engine to its running worker, which deletes it when it ends; true
    // when the worker has ended meanwhile: the owner deletes it then.
    bool leaveToWorker() { return mJob.ownerLeaves(); }
    bool isRunning() const { return mRunning; }
    // Workers that have not yet left the engine (their finish callback included): the owner
    // waits for 0 before it destroys the engine.
    int activeWorkers() const { return mActive; }

    uint32_t chipCount() const;
    uint32_t dacCount() const;
    const std::vector<std::string>& dacNames() const { return mDacNames; }
    std::string lastError() const { return mLastError; }
    void setOutputFile(const std::string& path) { mOutputFile = path; }
    std::string outputFile() const { return mOutputFile; }

    void setProgressCallback(ProgressFunc f) { mProgress = f; }
    void setFinishCallback(FinishFunc f) { mFinish = f; }
    void setUserData(void* user) { mUser = user; }

private:
    static void workerEntry(void* self);
    void worker();

    zv::IDevMpx* mDevice;
    zv::IZarvo* mCore;
    // Read once: the owner asks them after the device has gone.
    uint32_t mChipCount = 0;
    uint32_t mDacCount = 0;
    ScanJob mJob;
    std::vector<std::string> mDacNames;
    uint32_t mFrom = 0;
    int32_t mTo = 255;
    uint32_t mStep = 2;
    std::vector<bool> mSelected;
    bool mUseDefaultDacs = true;
    std::string mOutputFile;
    std::string mLastError;
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mRunning{false};
    std::atomic<int> mActive{0};
    ProgressFunc mProgress = nullptr;
    FinishFunc mFinish = nullptr;
    void* mUser = nullptr;
};

} // namespace PluginBiassweep
