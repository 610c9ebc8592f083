/*
 * Sweeps one DAC over a range, takes an acquisition at each value and keeps the median and total
 * counts of every chip and subframe as curves. startScan checks the request and starts a worker;
 * for each value the worker sets the DAC, acquires, appends the points and calls the owner back.
 * The points lie in the flat mData, ordered by line, chip and slot, slot 0 being the whole frame.
 * The worker adds points while the curve readers copy them, so both take mDataLock. The DAC
 * settings found at the start are put back at the end.
 */
#include "dacscan.h"
#include "cnumbers.h"

#include "filesave.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "filesave.h"
#include "outputnames.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace PluginBiassweep {

namespace {
const char* const kAcqFinished = "AcqFinished";
}

DacScan::DacScan(zv::IZarvo* core, zv::IDevMpx* device) : mCore(core), mDevice(device)
{
    if (mDevice && mDevice->dacs()) {
        mDacNames = mDevice->dacs()->names();
        mDacCount = mDevice->dacs()->count();
    }
    mChipCount = mDevice ? mDevice->chipCount() : 0;
}

DacScan::~DacScan() = default;

uint32_t DacScan::chipCount() const { return mChipCount; }

uint32_t DacScan::dacCount() const { return mDacCount; }

// A line is one sweep: with 2 chips and 3 slots it takes 6 entries, so 12 entries are 2 lines. No
// chips means no lines, and no division by zero.
uint32_t DacScan::lineCount() const
{
    const uint32_t chips = chipCount();
    if (chips == 0)
        return 0;
    return uint32_t(mData.size() / chips / slotCount());
}

int DacScan::startScan(DacScanParams params)
{
    // Never a second worker on the same data; the running sweep keeps its error text.
    if (mRunning)
        return -1;
    mLastError.clear();
    auto refuse = [this](const char* text) {
        return mJob.refuse(mLastError, text, [this] {
            if (mFinish)
                mFinish(mUser);
        });
    };
    // The last sweep's abort, still inside the device, would end this one.
    if (mDeviceCalls.aborting())
        return refuse("Cannot start the scan: the device has not finished the last stop yet.");
    if (!mDevice)
        return refuse("No device");
    // The worker holds the device: a removal while it runs only asks it to stop.
    if (mJob.deviceGone() || !mJob.holdDevice(mCore, mDevice))
        return refuse("The device was removed.");
    if (mDevice->deviceType() == ZV_DEVTYPE_TPX3) {
        auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDevice);
        if (!tpx3 || tpx3->operationMode() != ZV_TPX3_OPM_EVENT_ITOT)
            return refuse("Dac scan in Toa/Tot or Toa mode is not supported.");
    } else if (mDevice->deviceType() == ZV_DEVTYPE_TPX2) {
        auto* tpx2 = dynamic_cast<zv::IDevTpx2*>(mDevice);
        const int mode = tpx2 ? tpx2->operationMode() : -1;
        if (mode != ZV_TPX2_OPM_CONT_CNT10 && mode != ZV_TPX2_OPM_CONT_CNT14)
            return refuse("DAC scan in modes involving Time and Energy is not supported. Please switch to Count mode.");
    }
    // A zero step would divide by zero and a negative one would never reach the bound.
    if (params.step < 1)
        return refuse("Invalid step: the step must be at least 1.");
    mAbort = false;
    mParams = params;
    // Held lines stay, and this sweep adds another line behind them; the worker later checks that
    // its subframes match theirs.
    if (!mParams.holdLines) {
        mData.clear();
        mSubFrameNames = {"Frame"};
    }
    const int32_t lo = std::min(params.from, params.to), hi = std::max(params.from, params.to);
    // Counts both ends when the step meets them: 0 to 10 in steps of 5 is (5 + 10) / 5 = 3 values,
    // in steps of 4 it is 14 / 4 = 3, ending at 8. The sum is 64 bits wide so that a wide range
    // cannot overflow it.
    mStepCount = int32_t((int64_t(params.step) + hi - lo) / params.step);
    // The count above needs the positive step; from here on a falling sweep carries a negative
    // one, so 10 to 0 by 4 visits 10, 6, 2.
    if (params.to < params.from)
        mParams.step = -params.step;
    mLine = lineCount();
    // The flag and the worker count go up before the thread starts, because the worker takes them
    // down itself and may do so before start returns.
    mRunning = true;
    mJob.begin();
    ++mActive;
    if (ThreadWrapper::start(&DacScan::workerEntry, this) != 0) {
        mRunning = false;
        --mActive;
        return refuse("Cannot start the scan thread.");
    }
    return 0;
}

int DacScan::abortScan()
{
    // The flag goes up before the device is asked, so that the worker takes the acquisition broken
    // off by the abort as a stop and not as a failure. Without the device's abort, the worker
    // would see the flag only once the running acquisition had ended.
    mAbort = true;
    // Asked from the GUI thread (Stop): the device's abort waits for a run that does not
    // answer, so it goes aside; one still inside is not asked again.
    if (mDevice && mRunning && !mJob.deviceGone() && mDevice->isBusy() && !mDeviceCalls.aborting())
        mDeviceCalls.abort(mCore, mDevice);
    return 0;
}

void DacScan::workerEntry(void* self)
{
    auto* scan = static_cast<DacScan*>(self);
    scan->worker();
    const bool orphaned = scan->mJob.workerLeaves();
    // The very last access to the engine: the owner may destroy it from here on, unless it
    // has left it to this worker.
    --scan->mActive;
    if (orphaned)
        delete scan;
}

void DacScan::acqFinishedListener(long value, long user)
{
    if (user)
        reinterpret_cast<DacScan*>(user)->onAcqFinished(value);
}

void DacScan::onAcqFinished(long value)
{
    mLastAcqIndex = uint64_t(value);
    reportProgress();
}

// Reports the steps already behind, so three values give 0, 0.33 and 0.67; the worker sends the
// closing 1.0 itself.
void DacScan::reportProgress()
{
    mJob.notify([this] {
        if (mProgress)
            mProgress(uint64_t(mCurrentValue), mLastAcqIndex, mStepCount ? double(mCurrentStep) / mStepCount : 1.0,
                      mUser);
    });
}

void DacScan::finish()
{
    // The device's last call is behind: a removal that stopped waiting for it ends it here.
    mJob.releaseDevice();
    // The flag drops before the callback so that the owner may start again from it.
    mRunning = false;
    mJob.notify([this] {
        if (mFinish)
            mFinish(mUser);
    });
}

ScanPoint DacScan::makePoint(zv::IMpxFrame* frame, const void* regionPtr, int64_t dacValue)
{
    const auto* region = static_cast<const zv::Region*>(regionPtr);
    ScanPoint p;
    p.dacValue = dacValue;
    p.median = frame->median(region);
    // A sum below zero becomes 0, since turning a negative double into an unsigned number is
    // undefined.
    p.total = uint64_t(std::max(0.0, frame->sum(region)));
    frame->ignoreMasked(true);
    p.medianNonMasked = frame->median(region);
    p.totalNonMasked = uint64_t(std::max(0.0, frame->sum(region)));
    p.nonMaskedCount = frame->nonMaskedCount(region);
    p.pixelCount = uint64_t(region->w) * uint64_t(region->h);
    return p;
}

// Adds one line of empty curves, one for each chip and slot: 2 chips and a frame with 2 subframes
// need 2 * 3 = 6. It waits for the sweep's first frame because the number of subframes is taken
// from there.
void DacScan::prepareScanData(zv::IMpxFrame* frame)
{
    const uint32_t n = frame->subFrameCount();
    if (mSubFrameNames.size() != n + 1) {
        mData.clear();
        mSubFrameNames = {"Frame"};
        for (zv::IMpxFrame* sub : frame->subFrames())
            mSubFrameNames.push_back(sub ? sub->frameName() : std::string());
    }
    mJob.notify([this] {
        if (mSubFrames)
            mSubFrames(int(mSubFrameNames.size()), mUser);
    });
    SyncHold hold(mDataLock);
    const uint32_t chips = chipCount();
    for (uint32_t c = 0; c < chips; ++c)
        for (uint32_t s = 0; s < std::max<uint32_t>(n + 1, 1); ++s)
            mData.emplace_back();
}

void DacScan::worker()
{
    if (mDevice->lockDevice() != 0) {
        mLastError = "Cannot lock device";
        finish();
        return;
    }
    mDevice->registerEvent(kAcqFinished, &DacScan::acqFinishedListener, reinterpret_cast<long>(this));
    zv::IMpxDacs* dacs = mDevice->dacs();
    zv::IMpxDacs* copy = mDevice->createCopyOfDacs();

    zv::_MpxAcqParams acq{};
    acq.type = mParams.testPulses ? ZV_ACQTYPE_TESTPULSES : ZV_ACQTYPE_FRAMES;
    acq.count = uint32_t(std::max(mParams.count, 1));
    acq.time = mParams.time;
    acq.mode = 0;
    acq.outputType = mParams.saveFrames ? ZV_FTYPE_AUTODETECT : ZV_FTYPE_NONE;
    acq.outputFlags = 0;
    acq.spacing = mParams.spacing;
    acq.integral = mParams.integral;
    acq.refreshDacs = false;
    acq.refreshPixCfg = false;
    acq.fileName = "";
    // Outlives the loop body because acq.fileName points into it; each new name may move the text,
    // so the pointer is taken again every time.
    std::string fileName;
    const std::string dacName =
        mParams.dacIndex >= 0 && size_t(mParams.dacIndex) < mDacNames.size() ? mDacNames[size_t(mParams.dacIndex)] : "";
    const std::string prefix = "_" + dacName + "_";

    mLastError.clear();
    bool prepared = false;
    const uint32_t chips = chipCount();
    for (int i = 0; i < mStepCount && dacs; ++i) {
        const int v = mParams.from + i * mParams.step;
        // A value the device refuses would be plotted as if it had been set.
        if (dacs->setDac(unsigned(mParams.dacIndex), -1, v) != 0) {
            mLastError = "Cannot set DAC: " + mDevice->lastError();
            break;
        }
        mCurrentStep = i;
        mCurrentValue = v;
        reportProgress();
        if (mParams.saveFrames) {
            fileName = zv::getFileNameIdx(mParams.outputFile, uint32_t(std::max(v, 0)), 3, prefix.c_str(), nullptr);
            acq.fileName = fileName.c_str();
        }
        if (mDevice->doAcquisition(&acq, nullptr, mParams.testPulses ? mTpParams : nullptr) != 0) {
            if (!mAbort)
                mLastError = "Data acquisition failed: " + mDevice->lastError();
            break;
        }
        zv::IMpxFrame* frame = nullptr;
        // With one acquisition, or with integral ones, the device's last frame is the result.
        // Otherwise the frames are averaged here: counts 10, 12, 11 and 11 add up to 44, and times
        // 1 / 4 give 11. Either way the frame is this method's to destroy on every path below.
        if (mParams.count < 2 || mParams.integral) {
            frame = mDevice->lastAcqFrameRefInc();
        } else if (mCore && mCore->dataMgr()) {
            frame = mCore->dataMgr()->createDeviceFrame(mDevice);
            if (frame) {
                frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
                const uint32_t n = mDevice->acqDataCount();
                for (uint32_t k = 0; k < n; ++k)
                    if (zv::IMpxFrame* f = mDevice->acqFrameRefInc(k)) {
                        frame->addToFrame(f);
                        f->destroy();
                    }
                frame->multiplyWithValue(1.0 / mParams.count);
            }
        }
        // A step without its frame ends the scan (an abort, a device that went): the next
        // steps would have none either.
        if (!frame) {
            if (!mAbort)
                mLastError = "Data acquisition failed: no frame was measured.";
            break;
        }
        // One slot count serves all lines in the flat layout, so a frame with another number of
        // subframes would put points on the wrong curves. A first line meets empty data and sets
        // the number.
        if (!mData.empty() && frame->subFrameCount() + 1 != mSubFrameNames.size()) {
            frame->destroy();
            mLastError = "The number of subframes does not match. Please clear the data and start the scan again.";
            break;
        }
        // The line is added with the first good frame, so a sweep that fails before it leaves no
        // empty line behind.
        if (!prepared) {
            prepareScanData(frame);
            mLine = lineCount() - 1;
            prepared = true;
        }
        const uint32_t slots = slotCount();
        const std::vector<zv::IMpxFrame*> subs = frame->subFrames();
        bool stop = false;
        for (uint32_t c = 0; c < chips; ++c) {
            zv::Region region{};
            frame->chipRegion(c, &region);
            {
                SyncHold hold(mDataLock);
                const size_t base = (size_t(mLine) * chips + c) * slots;
                if (base < mData.size())
                    mData[base].push_back(makePoint(frame, &region, v));
                for (size_t s = 0; s < subs.size() && base + s + 1 < mData.size(); ++s)
                    if (subs[s])
                        mData[base + s + 1].push_back(makePoint(subs[s], &region, v));
            }
            // After a stop here the chips already done can have one point more than the others, so
            // the curves of a line may differ in length.
            if (mAbort) {
                stop = true;
                break;
            }
        }
        if (stop) {
            frame->destroy();
            break;
        }
        // Sent once all chips have the point and the data lock is free, so the owner can read it
        // right away.
        mJob.notify([&] {
            if (mNewPoint)
                mNewPoint(i, v, mUser);
        });
        frame->destroy();
        if (mAbort)
            break;
    }
    // Must come before workerEntry lets go of the object; a late event would otherwise reach a
    // destroyed engine.
    mDevice->unregisterEvent(kAcqFinished, &DacScan::acqFinishedListener, reinterpret_cast<long>(this));
    if (copy) {
        mDevice->setDacs(copy);
        copy->destroy();
    }
    mDevice->unlockDevice(false);
    // A stop leaves the error empty, so a stopped sweep also reports 1.0.
    if (mLastError.empty()) {
        mLastAcqIndex = 0;
        mCurrentStep = mStepCount;
        mJob.notify([this] {
            if (mProgress)
                mProgress(uint64_t(mCurrentValue), 0, 1.0, mUser);
        });
    }
    finish();
}

double DacScan::pointY(const ScanPoint& p, int type, bool ignoreMasked) const
{
    switch (type) {
    case Mean:
        if (ignoreMasked)
            return p.nonMaskedCount ? double(p.totalNonMasked) / double(p.nonMaskedCount) : 0.0;
        return p.pixelCount ? double(p.total) / double(p.pixelCount) : 0.0;
    case Median:
        return ignoreMasked ? p.medianNonMasked : p.median;
    default:
        return double(ignoreMasked ? p.totalNonMasked : p.total);
    }
}

// Returns a copy made under the lock, so the caller can keep it while the scan goes on. The
// differential curve has one value fewer: points (10, 100) and (14, 130) give (12, 30), halfway
// between them and not divided by their distance; the same points in a falling sweep give (12,
// -30).
std::vector<ScanValue> DacScan::scanDataForChip(uint32_t chip, uint32_t line, uint32_t subFrame, int type,
                                                bool differential, bool ignoreMasked)
{
    std::vector<ScanValue> curve;
    const size_t pos = (size_t(line) * chipCount() + chip) * slotCount() + subFrame;
    SyncHold hold(mDataLock);
    if (chip >= chipCount() || subFrame >= slotCount() || pos >= mData.size())
        return curve;
    const std::vector<ScanPoint>& pts = mData[pos];
    for (size_t k = 0; k < pts.size(); ++k) {
        const double x = double(pts[k].dacValue), y = pointY(pts[k], type, ignoreMasked);
        if (!differential) {
            curve.push_back({x, y});
        } else if (k > 0) {
            const double px = double(pts[k - 1].dacValue), py = pointY(pts[k - 1], type, ignoreMasked);
            curve.push_back({px + (x - px) / 2, y - py});
        }
    }
    return curve;
}

// pointIndex counts measured points, so differential point k is entry k - 1 of the curve from
// scanDataForChip. An index out of range and the differential of point 0 both give a default
// value, with no sign of failure.
ScanValue DacScan::scanPointForChip(uint32_t chip, uint32_t line, uint32_t subFrame, int type, uint32_t pointIndex,
                                    bool differential, bool ignoreMasked)
{
    const size_t pos = (size_t(line) * chipCount() + chip) * slotCount() + subFrame;
    SyncHold hold(mDataLock);
    if (chip >= chipCount() || subFrame >= slotCount() || pos >= mData.size())
        return {};
    const std::vector<ScanPoint>& pts = mData[pos];
    if (pointIndex >= pts.size())
        return {};
    const double x = double(pts[pointIndex].dacValue), y = pointY(pts[pointIndex], type, ignoreMasked);
    if (!differential)
        return {x, y};
    if (pointIndex == 0)
        return {};
    const double px = double(pts[pointIndex - 1].dacValue), py = pointY(pts[pointIndex - 1], type, ignoreMasked);
    return {px + (x - px) / 2, y - py};
}

// Writes a block for each line: a row of DAC values, a row of results for each chip and an empty
// row.
int DacScan::saveScanData(const std::string& path, int type, uint32_t subFrame, bool differential, bool ignoreMasked,
                          bool append)
{
    const cnum::Scope numbers;
    if (path.empty()) {
        mLastError = "Could not create file";
        return -1;
    }
    // Made in memory, then written whole: a failed save leaves the file as it was, a failed
    // append the scans saved to it before.
    zv::MemoryText text;
    FILE* f = text.file();
    if (!f) {
        mLastError = "Could not create file " + path + ": " + std::strerror(ENOMEM);
        return -1;
    }
    const uint32_t lines = lineCount(), chips = chipCount();
    for (uint32_t l = 0; l < lines; ++l) {
        for (uint32_t c = 0; c < chips; ++c) {
            std::vector<ScanValue> curve = scanDataForChip(c, l, subFrame, type, differential, ignoreMasked);
            // Falling sweeps are turned round so that the DAC values rise in the file: 10, 6, 2
            // becomes 2, 6, 10.
            if (curve.size() >= 2 && curve[0].x > curve[1].x)
                std::reverse(curve.begin(), curve.end());
            if (c == 0) {
                for (const ScanValue& v : curve)
                    std::fprintf(f, "%g ", v.x);
                std::fputc('\n', f);
            }
            for (const ScanValue& v : curve)
                std::fprintf(f, "%g ", v.y);
            std::fputc('\n', f);
        }
        std::fputc('\n', f);
    }
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    const std::string reason = zv::writeLogRecord(path, !(append && exists), text.text());
    if (!reason.empty()) {
        mLastError = "Could not create file " + path + ": " + reason;
        return -1;
    }
    return 0;
}

void DacScan::removeLastScanLine()
{
    const size_t block = size_t(chipCount()) * slotCount();
    if (block && lineCount() >= 1)
        mData.resize(size_t(lineCount() - 1) * block);
}

// With the data empty, the next sweep may bring any number of subframes.
void DacScan::clear()
{
    mData.clear();
    mSubFrameNames = {"Frame"};
    mLine = 0;
}

} // namespace PluginBiassweep
