// The counting DAC sweep: one DAC of a pixel device stepped through a range, frames acquired
// at every value, per-chip (and per-sub-frame) statistics kept for every scan line, curves
// made from them on request and written to a text file. No user interface: the owner hears
// of the sweep through plain callbacks with its user datum and reads the curves back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "scanjob.h"
#include "threads.h"

namespace zv {
class IZarvo;
class IDevMpx;
class IMpxFrame;
} // namespace zv

namespace PluginBiassweep {

struct DacScanParams {
    int32_t dacIndex = 0;
    int32_t from = 0;
    int32_t to = 255;
    int32_t step = 1;
    int32_t count = 1;
    double time = 0.1;
    uint32_t spacing = 1;
    bool testPulses = false;
    bool saveFrames = false;
    std::string outputFile;
    bool ignoreMasked = true;
    bool holdLines = false;
    bool differential = false;
    bool integral = false;
};

struct ScanPoint {
    int64_t dacValue = 0;
    uint64_t pixelCount = 0;
    uint64_t nonMaskedCount = 0;
    double median = 0;
    double medianNonMasked = 0;
    uint64_t total = 0;
    uint64_t totalNonMasked = 0;
};

struct ScanValue {
    double x = 0;
    double y = 0;
};

class DacScan
{
public:
    enum DataType { Total = 0, Mean = 1, Median = 2 };

    typedef void (*ProgressFunc)(uint64_t dacValue, uint64_t acqIndex, double progress, void* user);
    typedef void (*NewPointFunc)(int stepIndex, int dacValue, void* user);
    typedef void (*FinishFunc)(void* user);
    typedef void (*SubFramesFunc)(int nameCount, void* user);

    DacScan(zv::IZarvo* core, zv::IDevMpx* device);
    virtual ~DacScan();
    DacScan(const DacScan&) = delete;
    DacScan& operator=(const DacScan&) = delete;

    // 0 when the worker runs; -1 when the device's mode refuses the sweep, the step is below
    // 1 or no worker thread could be made (the finish callback has run then).
    int startScan(DacScanParams params);
    // Reaches the device only while a worker runs and the device has not gone.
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
    // Whether a worker runs (from a successful start until after its finish callback).
    bool isRunning() const { return mRunning; }
    // Workers that have not yet left the engine (their finish callback included): the owner
    // waits for 0 before it destroys the engine.
    int activeWorkers() const { return mActive; }

    uint32_t chipCount() const;
    uint32_t dacCount() const;
    const std::vector<std::string>& dacNames() const { return mDacNames; }
    const std::vector<std::string>& subFrameNames() const { return mSubFrameNames; }
    uint32_t lineCount() const;
    std::string lastError() const { return mLastError; }
    int stepCount() const { return mStepCount; }

    void prepareScanData(zv::IMpxFrame* frame);
    std::vector<ScanValue> scanDataForChip(uint32_t chip, uint32_t line, uint32_t subFrame, int type,
                                           bool differential, bool ignoreMasked);
    ScanValue scanPointForChip(uint32_t chip, uint32_t line, uint32_t subFrame, int type, uint32_t pointIndex,
                               bool differential, bool ignoreMasked);
    int saveScanData(const std::string& path, int type, uint32_t subFrame, bool differential, bool ignoreMasked,
                     bool append);
    void removeLastScanLine();
    void clear();

    void onAcqFinished(long value);
    void reportProgress();

    void setProgressCallback(ProgressFunc f) { mProgress = f; }
    void setNewPointCallback(NewPointFunc f) { mNewPoint = f; }
    void setFinishCallback(FinishFunc f) { mFinish = f; }
    void setSubFramesCallback(SubFramesFunc f) { mSubFrames = f; }
    void setUserData(void* user) { mUser = user; }
    // The family's test-pulse record (not owned), handed to the device with test pulses.
    void setTestPulseParams(void* params) { mTpParams = params; }

private:
    static void workerEntry(void* self);
    static void acqFinishedListener(long value, long user);
    void worker();
    void finish();
    double pointY(const ScanPoint& p, int type, bool ignoreMasked) const;
    ScanPoint makePoint(zv::IMpxFrame* frame, const void* region, int64_t dacValue);
    uint32_t slotCount() const { return mSubFrameNames.empty() ? 1u : uint32_t(mSubFrameNames.size()); }

    zv::IZarvo* mCore;
    // The device's aborts of a Stop, asked aside.
    zvwin::OffThreadDeviceCalls mDeviceCalls;
    zv::IDevMpx* mDevice;
    std::vector<std::string> mDacNames;
    std::vector<std::vector<ScanPoint>> mData;
    std::vector<std::string> mSubFrameNames{"Frame"};
    std::string mLastError;
    DacScanParams mParams;
    int mStepCount = 0;
    uint32_t mLine = 0;
    // Read by the device's event thread ("AcqFinished") while the worker writes them.
    std::atomic<int> mCurrentStep{0};
    std::atomic<int64_t> mCurrentValue{0};
    std::atomic<uint64_t> mLastAcqIndex{0};
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mRunning{false};
    std::atomic<int> mActive{0};
    void* mTpParams = nullptr;
    ProgressFunc mProgress = nullptr;
    NewPointFunc mNewPoint = nullptr;
    FinishFunc mFinish = nullptr;
    SubFramesFunc mSubFrames = nullptr;
    void* mUser = nullptr;
    mutable ThreadSyncObject mDataLock;
    // Read once: the owner asks them after the device has gone.
    uint32_t mChipCount = 0;
    uint32_t mDacCount = 0;
    ScanJob mJob;
};

} // namespace PluginBiassweep
