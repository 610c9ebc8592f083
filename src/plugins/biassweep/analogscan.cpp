/*
 * Steps each chosen DAC through its values on a worker thread and records the analog level read
 * back from every chip. startScan checks the request, has the job hold the device and starts the
 * worker; the worker locks the device, copies the DAC settings, measures, writes the files,
 * restores the settings, unlocks and then reports the end. The parameters are stored before the
 * thread starts, and the abort flag is looked at after each reading.
 */
#include "analogscan.h"
#include "cnumbers.h"

#include <algorithm>
#include <cstdio>

#include "filesave.h"
#include "outputnames.h"
#include "threads.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxDacs.h"

namespace PluginBiassweep {

AnalogScan::AnalogScan(zv::IDevMpx* device, zv::IZarvo* core) : mDevice(device), mCore(core)
{
    if (mDevice && mDevice->dacs()) {
        mDacNames = mDevice->dacs()->names();
        mDacCount = mDevice->dacs()->count();
    }
    mChipCount = mDevice ? mDevice->chipCount() : 0;
}

AnalogScan::~AnalogScan() = default;

uint32_t AnalogScan::chipCount() const { return mChipCount; }

uint32_t AnalogScan::dacCount() const { return mDacCount; }

int AnalogScan::startScan(uint32_t from, int32_t to, uint32_t step, const std::vector<bool>& selected,
                          bool useDefaultDacs)
{
    // No callback and no error text here: both belong to the scan that is running.
    if (mRunning)
        return -1;
    auto refuse = [this](const char* text) {
        return mJob.refuse(mLastError, text, [this] {
            if (mFinish)
                mFinish(mUser);
        });
    };
    // With a step of 0 the worker's loops would never advance and its slot count would divide by
    // zero.
    if (step < 1)
        return refuse("Invalid step: the step must be at least 1.");
    if (!mDevice)
        return refuse("No device");
    // The worker holds the device: a removal while it runs only asks it to stop.
    if (mJob.deviceGone() || !mJob.holdDevice(mCore, mDevice))
        return refuse("The device was removed.");
    mAbort = false;
    mFrom = from;
    mTo = to;
    mStep = step;
    mSelected = selected;
    mUseDefaultDacs = useDefaultDacs;
    // Set before the thread starts, since a quick worker may clear the flag and leave before start
    // even returns; setting it afterwards would mark a finished scan as running.
    mRunning = true;
    mJob.begin();
    ++mActive;
    if (ThreadWrapper::start(&AnalogScan::workerEntry, this) != 0) {
        mRunning = false;
        --mActive;
        return refuse("Cannot start the scan thread.");
    }
    return 0;
}

int AnalogScan::abortScan()
{
    mAbort = true;
    return 0;
}

void AnalogScan::workerEntry(void* self)
{
    auto* scan = static_cast<AnalogScan*>(self);
    scan->worker();
    const bool orphaned = scan->mJob.workerLeaves();
    // The very last access to the engine: the owner may destroy it from here on, unless it
    // has left it to this worker.
    --scan->mActive;
    if (orphaned)
        delete scan;
}

void AnalogScan::worker()
{
    const cnum::Scope numbers;
    // Every way out of the worker goes through here, with its device lock no longer held. mRunning
    // drops before the callback, so the owner may start the next scan from it.
    auto done = [this] {
        // The device's last call is behind: a removal that stopped waiting for it ends it here.
        mJob.releaseDevice();
        mRunning = false;
        mJob.notify([this] {
            if (mFinish)
                mFinish(mUser);
        });
    };
    if (mDevice->lockDevice() != 0) {
        mLastError = "Cannot lock device.";
        done();
        return;
    }
    mLastError.clear();
    zv::IMpxDacs* copy = mDevice->createCopyOfDacs();
    zv::IMpxDacs* dacs = mDevice->dacs();
    const uint32_t chips = mDevice->chipCount();
    const uint32_t perChip = copy ? copy->singleChipCount() : 0;
    const int64_t span = int64_t(mTo) - int64_t(mFrom);
    // Rounds up, as the upper end is left out: 0 to 255 in steps of 2 gives 127 + 1 = 128 slots,
    // for 0 to 254. The 64-bit span holds any pair of unsigned from and signed to.
    const uint32_t slots = span > 0 ? uint32_t(span / mStep + (span % mStep ? 1 : 0)) : 0;
    const bool withTable = !mOutputFile.empty();
    std::vector<double> table;
    if (withTable)
        table.assign(size_t(chips) * perChip * slots, 0.0);
    auto selected = [this](uint32_t d) { return d < mSelected.size() && mSelected[d]; };

    // The values a DAC visits: from its minimum (or from), below both to and its maximum.
    auto firstValue = [&](uint32_t d) { return std::max<int64_t>(mFrom, copy->minValue(d)); };
    auto below = [&](uint32_t d, int64_t w) { return w < mTo && w < copy->maxValue(d); };
    // Progress counts values, not readings, and is taken before a value is done: four values
    // report 0, 0.25, 0.5 and 0.75, the same for every chip.
    uint64_t total = 0, done_ = 0;
    for (uint32_t d = 0; copy && d < perChip; ++d)
        if (selected(d))
            for (int64_t w = firstValue(d); below(d, w); w += mStep)
                ++total;

    bool stop = false;
    for (uint32_t d = 0; copy && dacs && d < perChip && !stop; ++d) {
        if (!selected(d))
            continue;
        // Puts the DAC scanned before back, so that each one is swept with the others at the
        // defaults or at their settings from before the scan.
        if (mUseDefaultDacs)
            dacs->setDefault();
        else
            mDevice->setDacs(copy);
        for (int64_t w = firstValue(d); below(d, w) && !stop; w += mStep) {
            const double p = total ? double(done_) / double(total) : 0.0;
            for (uint32_t c = 0; c < chips; ++c) {
                const double a = dacs->setDacAndGetAnalog(d, int(c), int(w), 1);
                if (a < 0) {
                    mLastError = "Could not set DAC: " + mDevice->lastError();
                    stop = true;
                    break;
                }
                mJob.notify([&] {
                    if (mProgress)
                        mProgress(c, d, uint32_t(w), a, p, mUser);
                });
                if (withTable) {
                    const uint64_t slot = uint64_t(w - mFrom) / mStep;
                    if (slot < slots)
                        table[(size_t(c) * perChip + d) * slots + slot] = a;
                }
                // Looked at after the reading is reported and stored, so the last one is kept.
                if (mAbort) {
                    stop = true;
                    break;
                }
            }
            ++done_;
        }
    }

    // Runs after an abort or a failed reading too: the files then hold what was measured, with 0.0
    // in the slots not reached.
    if (withTable && copy) {
        std::vector<std::string> failed;
        for (uint32_t c = 0; c < chips; ++c) {
            const std::string name = zv::getFileNameIdx(mOutputFile, c, 3, nullptr, nullptr);
            zv::SaveFile out(name);
            FILE* f = !name.empty() && out.open() ? out.file() : nullptr;
            if (!f) {
                failed.push_back(name.empty() ? mOutputFile : name + ": " + out.error());
                continue;
            }
            for (uint32_t d = 0; d < perChip; ++d) {
                if (!selected(d))
                    continue;
                for (uint32_t j = 0; j < slots; ++j)
                    if (int64_t(mFrom) + int64_t(mStep) * j < copy->maxValue(d))
                        std::fprintf(f, "%f ", table[(size_t(c) * perChip + d) * slots + j]);
                std::fputc('\n', f);
            }
            if (!out.commit())
                failed.push_back(name + ": " + out.error());
        }
        // A measurement that was not written must not pass for a good scan.
        if (!failed.empty() && mLastError.empty())
            mLastError = "Could not create file " + failed.front();
    }
    // Reached on success, failure and abort alike, so the chips get their earlier settings back
    // before the lock goes.
    if (copy) {
        mDevice->setDacs(copy);
        copy->destroy();
    }
    if (!dacs || dacs->count() == 0)
        mLastError = "Cannot scan DACs: No chip connected !";
    mDevice->unlockDevice(false);
    done();
}

} // namespace PluginBiassweep
