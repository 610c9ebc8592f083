/*
 * Equalizes the pixel thresholds of a Timepix2 device on a worker thread of its own. A run masks
 * pixels that fail the digital test, may search the useful THL range, scans the threshold with the
 * adjustment bits at both extremes, interpolates a code per pixel, may refine the codes in loops,
 * and ends with a scan that checks the result. The stages hand their results on in per-pixel and
 * per-chip arrays, so their order matters. The worker owns these arrays; other threads read the
 * snapshot that publish() copies under a mutex. When a stage fails or is aborted, run() puts the
 * earlier pixel configuration back.
 */
#include "eqtpx2.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "eqcommon.h"
#include "threads.h"
#include "zv/IDevTpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

namespace PluginEqualization {

EqTpx2::EqTpx2(zv::IDevTpx2* dev) : device(dev)
{
    if (device) {
        mChips = device->chipCount();
        mPixels = device->pixelCount();
    }
    // The direct connection passes progress on in the thread that reports it, which is the worker
    // during a run, without needing an event loop there.
    connect(&progressCalc, &QProgressCalc::sigProgress, this, &EqTpx2::sigProgress, Qt::DirectConnection);
}

EqTpx2::~EqTpx2()
{
    if (rollbackPixCfg)
        rollbackPixCfg->destroy();
}

bool EqTpx2::start()
{
    bool idle = false;
    // The exchange tests and sets in one step, so of two simultaneous starts one gets false and
    // the running engine stays untouched.
    if (!running.compare_exchange_strong(idle, true))
        return false;
    // Cleared before the thread exists: if the worker did it, an abort asked right after start()
    // could be wiped out.
    abortRequested = false;
    // Without a thread no finished signal will come, so the false result and the error text are
    // all the caller gets. running is still true while they are written, which keeps another start
    // out.
    if (ThreadWrapper::start(&EqTpx2::equalizationFuncWrapper, this) != 0) {
        succeeded = false;
        aborted = false;
        logError(false, "Cannot start the equalization thread.");
        running = false;
        return false;
    }
    return true;
}

bool EqTpx2::waitIdle(int timeoutMs) { return waitCleared(running, timeoutMs); }

void EqTpx2::equalizationFuncWrapper(void* engine) { static_cast<EqTpx2*>(engine)->equalizationFunc(); }

void EqTpx2::equalizationFunc()
{
    aborted = false;
    run();
    // An abort that came too late to stop a successful run does not count: the run stays succeeded
    // and aborted stays false.
    aborted = !succeeded && abortRequested;
    publish();
    // The finished signal is the worker's last use of the engine's signals; running goes
    // false only after it, so that the owner's wait covers it.
    emit sigFinished();
    running = false;
}

bool EqTpx2::checkParams()
{
    if (!device)
        return logError(false, "No device.");
    // The per-pixel arrays are indexed as chip * 65536 + pixel, which holds only for full chips; a
    // 4-chip device must report 262144 pixels. The product is taken in 64 bits so that it cannot
    // wrap.
    if (mChips == 0 || uint64_t(mChips) * CHIP_PIXELS != mPixels)
        return logError(false, "Unsupported device: %u pixels on %u chips (65536 pixels per chip expected).",
                        mPixels, mChips);
    // With step 0 the sweep in thresholdScan() would never advance. With spacing 0 it would have
    // no sub-grid, and so would succeed without measuring anything.
    if (params.thlStep == 0)
        return logError(false, "Invalid threshold step 0.");
    if (params.spacing == 0)
        return logError(false, "Invalid spacing 0.");
    return true;
}

void EqTpx2::initData()
{
    // Sizes and clears the arrays for the current device and parameters, so nothing of an earlier
    // run's edges or histograms enters this one. Without DACs the range collapses to 0..0.
    zv::IMpxDacs* dacs = device->dacs();
    const int lo = dacs ? dacs->minValue(thlDacIndex) : 0;
    const int hi = dacs ? dacs->maxValue(thlDacIndex) : 0;
    thlMin = uint32_t(std::max(lo, 0));
    thlMax = uint32_t(std::max(hi, int(thlMin)));
    // One bin per DAC value from 0 to thlMax makes the THL itself the bin index. With thlMax 511 a
    // chip has 512 bins, and THL 100 of chip 1 is found at 612.
    bins = thlMax + 1;
    const uint64_t pixels = uint64_t(mChips) * CHIP_PIXELS;
    sizeZeroed(scanFrom, mChips);
    sizeZeroed(scanTo, mChips);
    for (int t = 0; t < 3; ++t) {
        sizeZeroed(edgeThl[t], pixels);
        sizeZeroed(foundFlags[t], pixels);
        sizeZeroed(hist[t], uint64_t(mChips) * bins);
        sizeZeroed(mean[t], mChips);
        sizeZeroed(sigma[t], mChips);
    }
    // Polarity is asked once, with index 0, and the answer is used for all chips of the run.
    negativePolarity = !device->isPolarityPositive(0);
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = params.thlFrom;
        scanTo.data[c] = params.thlTo;
    }
}

void EqTpx2::run()
{
    lastError.clear();
    succeeded = false;
    if (!checkParams())
        return;
    initData();
    // From here on the function has no early return: the stages are chained through ok, so that
    // the restoring and unlocking at the end happen after a failure as well.
    if (device->lockDevice() != 0) {
        logError(false, "Cannot lock device.");
        return;
    }
    if (rollbackPixCfg)
        rollbackPixCfg->destroy();
    // Taken before the optional reset, so that a failed run brings back what the device had before
    // the run and not the defaults.
    rollbackPixCfg = device->createCopyOfPixCfg();
    if (params.resetPixCfg)
        device->pixCfg()->setDefault();
    device->setBias(params.bias);
    device->setOperationMode(params.eqType == 0 ? ZV_TPX2_OPM_CONT_CNT14 : ZV_TPX2_OPM_CONT_ITOT14);
    const bool analogMaskingBefore = device->isAnalogMasking();
    device->setAnalogMasking(params.analogMasking);
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = params.thlFrom;
        scanTo.data[c] = params.thlTo;
    }
    // The fixed 2 are the first scan and the final one. Fine tuning adds its reference scan, its
    // loops and its own closing step: with auto range and 3 loops that makes 2 + 1 + 5 = 8 parts.
    // A new stage that finishes a sub-progress has to be counted here.
    progressCalc.setSubProgressCount(2 + (params.autoRange ? 1 : 0) +
                                     (params.fineTuningEnabled ? params.fineTuningLoops + 2 : 0));
    progressCalc.setReportStep(0.05);

    bool ok = digitalTest();
    if (!ok)
        logError(false, "Digital test failed");
    // ok is assigned inside the condition: a stage that is switched off leaves it as it was, and
    // after a failure the later stages are skipped. An abort inside a scan also arrives here as
    // false and sets an error text; aborted tells the two apart.
    if (ok && params.autoRange && !(ok = findRange()))
        logError(false, "Finding range failed");
    if (ok) {
        setStage("Threshold Scan", true);
        if (!(ok = thresholdScan(false, -1)))
            logError(false, "Threshold Scan failed");
    }
    if (ok) {
        // The range is narrowed with the edges of all sub-grids before the statistics and the
        // interpolation, and the later scans sweep this narrower range.
        calculateNewScanRange();
        calculateDistribStats(AdjMin);
        calculateDistribStats(AdjMax);
        interpolateAdjBits();
        publish();
    }
    if (ok && params.fineTuningEnabled && !(ok = fineTuning()))
        logError(false, "Fine tuning failed");
    if (ok) {
        // Fine tuning uses the same AdjEq arrays. Flags left from it would make the final scan
        // skip those pixels as already found.
        zero(edgeThl[AdjEq]);
        zero(foundFlags[AdjEq]);
        zero(hist[AdjEq]);
        ok = thresholdScan(true, -1);
        calculateDistribStats(AdjEq);
        maskNotFoundOrStdDevPixels();
        setFinalThlSigma(finalSigmas);
    }
    succeeded = ok;
    // After a success the new configuration stays in the device; the copy is destroyed in both
    // cases. Setting the pointer to null afterwards keeps the destructor from destroying it twice.
    if (!ok && rollbackPixCfg)
        device->setPixCfg(rollbackPixCfg);
    if (rollbackPixCfg)
        rollbackPixCfg->destroy();
    rollbackPixCfg = nullptr;
    device->setAnalogMasking(analogMaskingBefore);
    device->unlockDevice(false);
}

void EqTpx2::setStage(const char* stage, bool newPlot)
{
    stageName = stage;
    // The snapshot is renewed before the signal, so a receiver that calls display() finds the new
    // stage in it.
    publish();
    emit sigOperationChanged(QString::fromUtf8(stage), newPlot);
}

bool EqTpx2::digitalTest()
{
    setStage("Digital Test", false);
    unsigned badCount = 0;
    zv::IMpxFrame* frame = nullptr;
    // The frame is handed over to this function, which destroys it; the frames from
    // lastAcqFrameRefInc() are shared and only get their reference released.
    const int rc = device->doDigitalTest(nullptr, &badCount, &frame);
    if (!frame)
        return false;
    if (zv::IMpxPixCfg* copy = device->createCopyOfPixCfg()) {
        FrameReader values(frame);
        const uint64_t n = std::min<uint64_t>(copy->size(), values.size);
        // A value other than 0 marks a bad pixel. The masks go to the device even when the test's
        // return code then fails the stage.
        for (uint64_t i = 0; i < n; ++i)
            if (values[i] != 0) {
                copy->mask(uint32_t(i), true);
                ++maskedCount;
            }
        device->setPixCfg(copy);
        copy->destroy();
    }
    frame->destroy();
    publish();
    return rc == 0;
}

// Sweeps THL coarsely over the whole DAC range and notes for each chip where pixels first begin to
// respond and where the last new ones do. These two values, widened by a margin, become the chip's
// scan range. On a failure it returns without restoring the pixel configuration and leaves that to
// run().
bool EqTpx2::findRange()
{
    setStage("Find range", true);
    progressCalc.setCurrentSubProgressMaxCount(thlMax);
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* before = device->createCopyOfPixCfg();
    auto release = [&] {
        if (cfg)
            cfg->destroy();
        if (before)
            before->destroy();
        cfg = before = nullptr;
    };
    if (!cfg || !before) {
        release();
        return false;
    }
    const uint8_t top = cfg->maxThl();
    const uint32_t size = std::min<uint32_t>(cfg->size(), mPixels);
    // Of four neighbouring indices, 0 gets the highest code, 2 gets code 0, and 1 and 3 are
    // masked. One sweep thus sees both ends of the adjustment range, with half of the pixels
    // quiet.
    for (uint32_t i = 0; i < size; ++i) {
        if (i % 4 == 0)
            cfg->setThl(i, top);
        else if (i % 2 == 1)
            cfg->mask(i, true);
        else
            cfg->setThl(i, 0);
    }
    if (device->setPixCfg(cfg) != 0) {
        release();
        return false;
    }
    std::vector<uint32_t> first(mChips, thlMin), last(mChips, thlMax);
    // A chip's first response is marked apart from its THL, which may be any value.
    std::vector<uint8_t> answered(mChips, 0);
    std::vector<uint8_t> seen(size_t(mChips) * CHIP_PIXELS, 0);
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = thlMin;
        scanTo.data[c] = thlMax;
    }
    zv::IMpxDacs* dacs = device->dacs();
    for (uint32_t g = thlMin; g < thlMax; g += rangeSearchStep) {
        // Negative polarity sweeps from the top down: in a range of 0 to 511, g = 10 sets THL 501.
        const uint32_t h = negativePolarity ? thlMax - (g - thlMin) : g;
        currentThl = h;
        progressCalc.setCurrentSubProgressValue(g, false);
        publish();
        for (uint32_t c = 0; c < mChips; ++c)
            if (dacs->setDac(thlDacIndex, int(c), int(h)) != 0) {
                release();
                return false;
            }
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0) {
            release();
            return false;
        }
        zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
        if (!frame) {
            release();
            return false;
        }
        const bool locked = frame->lock(500) == 0;
        // The chip index below relies on chip blocks. The frame is shared with the device, so its
        // layout is turned back before the reference is released.
        frame->convertToChipByChip();
        FrameReader values(frame);
        for (uint32_t c = 0; c < mChips; ++c) {
            uint32_t fresh = 0;
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                if (i >= values.size || values[i] < double(params.thCount))
                    continue;
                // A pixel counts at its first response only. last therefore holds the THL at which
                // the last new pixel appeared, not the last THL with any counts.
                if (!seen[i]) {
                    ++fresh;
                    last[c] = h;
                }
                if (!answered[c]) {
                    answered[c] = 1;
                    first[c] = h;
                }
                seen[i] = 1;
            }
            emit sigDistribPoint(int(c), 0, int(h), int(fresh));
        }
        frame->convertFromChipByChip();
        if (locked)
            frame->unlock();
        frame->decRefCount();
        // Leaving the loop instead of returning lets an aborted search still put the pixel
        // configuration back. The request stays set, and the next scan sees it after its step.
        if (abortRequested)
            break;
    }
    // These limits keep the margin inside the DAC range and the unsigned subtraction from
    // wrapping. A bound too close to the end stays as it was measured, without a margin.
    const uint32_t lo = thlMin + rangeMargin + 1, hi = thlMax > rangeMargin ? thlMax - rangeMargin : 0;
    for (uint32_t c = 0; c < mChips; ++c) {
        // A chip where nothing answered keeps the whole DAC range.
        if (!answered[c])
            continue;
        // In a downward sweep the last response is the lowest THL, so the two ends swap roles.
        uint32_t& below = negativePolarity ? last[c] : first[c];
        uint32_t& above = negativePolarity ? first[c] : last[c];
        if (below > lo)
            below -= rangeMargin;
        if (above < hi)
            above += rangeMargin;
        scanFrom.data[c] = below;
        scanTo.data[c] = above;
    }
    // The configuration the stages before left (with the digital test's masks) comes back,
    // not the one from before the run.
    const bool restored = device->setPixCfg(before) == 0;
    release();
    if (!restored)
        return false;
    progressCalc.setCurrentSubProgressFinished();
    return true;
}

// Finds the THL at which each pixel first reaches the required count. The first scan measures
// every sub-grid twice, with the codes at their two extremes; the final and the loop scans measure
// it once with the codes already found. The caller clears the target arrays beforehand, since
// pixels flagged as found are skipped.
bool EqTpx2::thresholdScan(bool final, int loop)
{
    setStage("Threshold Scan", false);
    zv::IMpxPixCfg* work = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* backup = device->createCopyOfPixCfg();
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    auto cleanUp = [&] {
        if (work)
            work->destroy();
        if (backup)
            backup->destroy();
        if (dacs)
            dacs->destroy();
    };
    if (!work || !backup || !dacs) {
        cleanUp();
        return false;
    }
    // Spacing 4 means 16 sub-grids, so the first scan makes 32 sweeps and a final scan 16.
    const uint32_t subGrids = params.spacing * params.spacing;
    const uint32_t passes = final ? 1 : 2;
    progressCalc.setCurrentSubProgressMaxCount(double(subGrids) * passes *
                                               double(getMaxRange(scanFrom.data, scanTo.data, mChips) / params.thlStep));
    double steps = 0;
    for (uint32_t s = 0; s < subGrids; ++s) {
        for (uint32_t l = 0; l < passes; ++l) {
            spacingIndex = s;
            // Starting again from the backup drops the spacing masks and the found-pixel masks of
            // the pass before.
            work->copyFromPixCfg(backup);
            const int kind = loop >= 0 ? AdjLoop : (final ? AdjEq : (l == 0 ? AdjMax : AdjMin));
            if (!setAdjBits(kind, s, work)) {
                cleanUp();
                return false;
            }
            // The widest chip sets the number of steps, and all chips move by the same offset from
            // their own start. The range is read again for each pass because it can shrink after
            // the first sub-grid.
            const uint32_t range = getMaxRange(scanFrom.data, scanTo.data, mChips);
            uint32_t foundCount = 0;
            for (uint64_t w = 0; w < range; w += params.thlStep) {
                // With a range of 100 and a step of 10, positive polarity takes the offsets 0 to
                // 90, negative polarity 100 down to 10.
                const uint32_t e = negativePolarity ? uint32_t(range - w) : uint32_t(w);
                steps += 1;
                progressCalc.setCurrentSubProgressValue(steps, false);
                // What is shown is the THL of chip 0; the others may stand elsewhere.
                currentThl = scanFrom.data[0] + e;
                publish();
                // A chip whose THL would pass the DAC's top sits the step out.
                bool refused = false;
                for (uint32_t c = 0; c < mChips; ++c) {
                    const uint64_t thl = uint64_t(scanFrom.data[c]) + e;
                    if (thl <= thlMax)
                        refused = dacs->setDac(thlDacIndex, int(c), int(thl)) != 0 || refused;
                }
                if (refused || device->setDacs(dacs) != 0 || !doAcquisition() ||
                    !evaluateScanStep(e, kind, params.maskFoundPixels ? work : nullptr, &foundCount)) {
                    cleanUp();
                    return false;
                }
                // Masks of found pixels are collected in work and uploaded in batches, once more
                // than maskFoundPixelsCount are waiting; an upload at every step would cost time.
                if (params.maskFoundPixels && foundCount > params.maskFoundPixelsCount) {
                    foundCount = 0;
                    device->setPixCfg(work);
                }
                if (abortRequested) {
                    cleanUp();
                    return false;
                }
            }
        }
        // The first sub-grid already shows where the edges lie, so the remaining ones can sweep a
        // narrower range. Final and loop scans keep the range, so that their results stay
        // comparable.
        if (loop < 0 && s == 0 && !final)
            calculateNewScanRange();
    }
    // Brings back the configuration from before the scan, without spacing or found masks. The
    // early returns above skip this, since run() rolls back after a failure.
    device->setPixCfg(backup);
    progressCalc.setCurrentSubProgressFinished();
    cleanUp();
    return true;
}

// Prepares and uploads the configuration of one pass: the spacing mask of the sub-grid plus the
// codes of the scan's kind. For AdjEq the codes already in cfg stay, which is how the final scan
// checks the real result.
bool EqTpx2::setAdjBits(int kind, uint32_t subIndex, zv::IMpxPixCfg* cfg)
{
    shownAdjustType = kind == AdjLoop ? uint32_t(AdjEq) : uint32_t(kind);
    cfg->setSpacingPixCfg(params.spacing, subIndex);
    const uint8_t top = cfg->maxThl();
    if (kind == AdjMin || kind == AdjMax) {
        // Polarity swaps the ends: AdjMax means the highest code with positive polarity and code 0
        // with negative.
        cfg->setThlAll(((kind == AdjMax) != negativePolarity) ? top : 0);
        if (!params.analogMasking) {
            const uint32_t size = cfg->size();
            for (uint32_t i = 0; i < size; ++i)
                if (cfg->isMasked(i))
                    cfg->setThl(i, uint8_t(std::rand() % 31));
        }
    } else if (kind == AdjLoop) {
        for (uint32_t c = 0; c < mChips; ++c)
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint8_t code = adjCodes.data[uint64_t(c) * CHIP_PIXELS + k];
                // A given-up pixel has no valid code; GIVEN_UP is a marker and must not reach the
                // 5-bit field.
                if (code == GIVEN_UP)
                    cfg->maskChip(k, int32_t(c), true);
                else
                    cfg->setThlChip(k, int32_t(c), code);
            }
    }
    return device->setPixCfg(cfg) == 0;
}

bool EqTpx2::doAcquisition()
{
    // acqCount limits the tries for getting a frame; counts are not summed over them. A failed
    // acquisition ends the step at once, and acqCount 0 makes it fail without measuring.
    for (uint32_t attempt = 0; attempt < params.acqCount; ++attempt) {
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0)
            return false;
        if (zv::IMpxFrame* frame = device->lastAcqFrameRefInc()) {
            // This only checks that a frame exists; evaluateScanStep() takes its own reference.
            frame->decRefCount();
            return true;
        }
    }
    return false;
}

bool EqTpx2::evaluateScanStep(uint32_t offset, int kind, zv::IMpxPixCfg* cfg, uint32_t* foundCount)
{
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return logError(false, "Could not get last acquisition frame.");
    const int k0 = slot(kind);
    Buffer<uint32_t>& edges = edgeThl[k0];
    Buffer<uint8_t>& flags = foundFlags[k0];
    Buffer<uint32_t>& h = hist[k0];
    // The per-pixel arrays are in chip blocks: so is the frame while it is read.
    frame->convertToChipByChip();
    FrameReader values(frame);
    for (uint32_t c = 0; c < mChips; ++c) {
        const uint64_t thl = uint64_t(scanFrom.data[c]) + offset;
        // The same test as in thresholdScan(): a chip that sat the step out still has its old THL,
        // and its counts must not be booked under this one.
        if (thl > thlMax)
            continue;
        const uint64_t bin = uint64_t(c) * bins + thl;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            // The first THL that reaches thCount is the pixel's edge, and later responses are
            // ignored. A value equal to thCount is enough. Each found pixel thus adds exactly one
            // entry to its chip's histogram.
            if (i >= values.size || flags.data[i] || values[i] < double(params.thCount))
                continue;
            flags.data[i] = 1;
            edges.data[i] = uint32_t(thl);
            h.data[bin] += 1;
            if (cfg)
                cfg->maskChip(k, int32_t(c), true);
            if (foundCount)
                ++*foundCount;
        }
        emit sigDistribPoint(int(c), kind, int(thl), int(h.data[bin]));
    }
    frame->convertFromChipByChip();
    calculateNotFoundPixelCount(kind);
    frame->decRefCount();
    return true;
}

// Pulls each chip's range in to the lowest and highest edge found at both extremes. It never
// widens a range, and ignores gains of 5 or less: with a lowest edge of 100, a start of 0 moves to
// 100 while a start of 97 stays.
void EqTpx2::calculateNewScanRange()
{
    for (uint32_t c = 0; c < mChips; ++c) {
        bool any = false;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (int t : {AdjMin, AdjMax})
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                if (!foundFlags[t].data[i])
                    continue;
                any = true;
                lo = std::min(lo, edgeThl[t].data[i]);
                hi = std::max(hi, edgeThl[t].data[i]);
            }
        // A chip where nothing answered keeps its range.
        if (!any)
            continue;
        // Added in 64 bits, so a large start value cannot wrap and pass the test by mistake.
        if (uint64_t(scanFrom.data[c]) + 5 < lo)
            scanFrom.data[c] = lo;
        if (uint64_t(hi) + 5 < scanTo.data[c])
            scanTo.data[c] = hi;
    }
}

void EqTpx2::calculateDistribStats(int type)
{
    histogramStats(hist[type].data, mChips, bins, mean[type].data, sigma[type].data);
    for (uint32_t c = 0; c < mChips; ++c)
        qDebug().noquote() << QString("Mean[%1] = %2, Stddev=%3")
                                  .arg(c)
                                  .arg(mean[type].data[c], 0, 'g', 17)
                                  .arg(sigma[type].data[c], 0, 'g', 17);
}

// Picks for each pixel the code that should bring its edge to the middle between the chip's two
// mean edges, assuming that the edge moves linearly with the code. It needs the statistics of both
// extremes.
void EqTpx2::interpolateAdjBits()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    const double top = cfg->maxThl();
    for (uint32_t c = 0; c < mChips; ++c) {
        const double t = (mean[AdjMin].data[c] + mean[AdjMax].data[c]) / 2;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            const double e0 = edgeThl[AdjMin].data[i], e1 = edgeThl[AdjMax].data[i];
            // Pixels without both edges, or with two equal ones, get the middle code, 15 for a top
            // of 31. The test for equal edges also prevents a division by zero.
            double value = std::trunc(top / 2);
            if (foundFlags[AdjMin].data[i] && foundFlags[AdjMax].data[i] && e0 != e1) {
                // With edges 100 and 160, target 120 and top 31: 20 * 31 / 60 = 10.33, rounded to
                // code 10. With negative polarity it becomes 31 - 10 = 21.
                const double o = std::trunc((t - e0) * top / (e1 - e0) + 0.5);
                value = negativePolarity ? top - o : o;
            }
            // Values past the 5-bit field are taken as its nearest end, not wrapped.
            cfg->setThlChip(k, int32_t(c), uint8_t(std::clamp(value, 0.0, top)));
        }
    }
    device->setPixCfg(cfg);
    cfg->destroy();
}

// Improves the interpolated codes step by step. A reference scan fixes each chip's target, the
// mean edge; then every loop scans with the current codes and corrects them by at most one step
// per pixel. The codes live in adjCodes meanwhile and are written to the device's configuration at
// the end.
bool EqTpx2::fineTuning()
{
    setStage("Fine tuning", false);
    const uint64_t n = uint64_t(mChips) * CHIP_PIXELS;
    adjCodes.resize(n);
    zv::IMpxPixCfg* own = device->pixCfg();
    for (uint32_t c = 0; c < mChips; ++c)
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k)
            adjCodes.data[uint64_t(c) * CHIP_PIXELS + k] = own->thlChip(k, int32_t(c));
    prevCodes = adjCodes;
    zero(edgeThl[AdjEq]);
    zero(foundFlags[AdjEq]);
    zero(hist[AdjEq]);
    if (!thresholdScan(true, 0))
        return false;
    calculateDistribStats(AdjEq);
    // The target is copied once and stays fixed, because mean[AdjEq] is overwritten by every loop.
    target = mean[AdjEq];
    // The previous edges equal the current ones for the first evaluation, so no pixel can look
    // worse there and be taken back.
    prevEdgeThl = edgeThl[AdjEq];
    const double top = own->maxThl();
    // The window is about the THL shift of one code step, plus the scan step. Mean edges 64 apart
    // with top 31 give 64 / 32 = 2, and with step 1 a window of 3. Chip 0 decides for all chips;
    // the lower limit of 0 keeps a negative difference out of the unsigned conversion.
    const uint32_t window =
        uint32_t(std::max(0.0, std::trunc((mean[AdjMax].data[0] - mean[AdjMin].data[0]) / (top + 1) + 0.5))) +
        params.thlStep;
    evaluateLoopAndAdjust(window, false);
    zero(edgeThl[AdjEq]);
    zero(foundFlags[AdjEq]);
    zero(hist[AdjEq]);
    for (uint32_t j = 0; j < params.fineTuningLoops; ++j) {
        loopIndex = j + 1;
        if (!thresholdScan(true, int(j)))
            return false;
        calculateDistribStats(AdjEq);
        // The last loop makes no new steps, since no further loop would measure them; it can still
        // take back a step that made things worse.
        evaluateLoopAndAdjust(window, j + 1 == params.fineTuningLoops);
        zero(edgeThl[AdjEq]);
        zero(foundFlags[AdjEq]);
        zero(hist[AdjEq]);
    }
    loopIndex = params.fineTuningLoops;
    if (zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg()) {
        for (uint32_t c = 0; c < mChips; ++c)
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint8_t code = adjCodes.data[uint64_t(c) * CHIP_PIXELS + k];
                // Given-up pixels get code 0 here, as the marker is not a code.
                cfg->setThlChip(k, int32_t(c), code == GIVEN_UP ? 0 : code);
            }
        device->setPixCfg(cfg);
        cfg->destroy();
    }
    progressCalc.setCurrentSubProgressFinished();
    return true;
}

void EqTpx2::evaluateLoopAndAdjust(uint32_t window, bool last)
{
    // The window is halved as an integer, so 3 allows a deviation of 1 THL on either side.
    const double d = double(window / 2);
    const uint8_t top = 31;
    for (uint32_t c = 0; c < mChips; ++c) {
        const double t = target.data[c];
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            const double cur = edgeThl[AdjEq].data[i], prev = prevEdgeThl.data[i];
            // A pixel now farther from its target than before returns to its previous code. A
            // pixel that did not respond has edge 0 and is compared with that value.
            if (std::trunc(std::fabs(cur - t)) > std::fabs(prev - t)) {
                adjCodes.data[i] = prevCodes.data[i];
                prevEdgeThl.data[i] = edgeThl[AdjEq].data[i];
                continue;
            }
            prevCodes.data[i] = adjCodes.data[i];
            prevEdgeThl.data[i] = edgeThl[AdjEq].data[i];
            if ((cur >= t - d && cur <= t + d) || last)
                continue;
            uint8_t& code = adjCodes.data[i];
            if (code == GIVEN_UP)
                continue;
            const bool down = (cur < t - d) != negativePolarity;
            // A step beyond code 0 or 31 marks the pixel as given up instead of wrapping around.
            if (down)
                code = code == 0 ? GIVEN_UP : uint8_t(code - 1);
            else
                code = code >= top ? GIVEN_UP : uint8_t(code + 1);
        }
    }
}

void EqTpx2::maskNotFoundOrStdDevPixels()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    if (params.maskNotFoundPixels) {
        // Counting restarts, because a pixel masked by the digital test is counted again below if
        // it has no edge.
        maskedCount = 0;
        const uint8_t middle = uint8_t((rollbackPixCfg ? rollbackPixCfg->maxThl() : cfg->maxThl()) / 2);
        for (uint32_t c = 0; c < mChips; ++c)
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                const bool notFound = !foundFlags[AdjEq].data[i];
                if (notFound) {
                    cfg->setThlChip(k, int32_t(c), middle);
                    cfg->maskChip(k, int32_t(c), true);
                }
                // With mean 120, sigma 2 and maskStdDev 5, edges from 110 to 130 stay and those
                // beyond are masked. The mean and sigma must come from the final scan.
                const bool outside =
                    std::fabs(double(edgeThl[AdjEq].data[i]) - mean[AdjEq].data[c]) > sigma[AdjEq].data[c] * params.maskStdDev;
                if (outside)
                    cfg->maskChip(k, int32_t(c), true);
                // Each masked pixel counts once, whichever test masked it.
                if (notFound || outside)
                    ++maskedCount;
            }
    }
    device->setPixCfg(cfg);
    cfg->destroy();
}

void EqTpx2::setFinalThlSigma(double k)
{
    // Uses the statistics of the final scan, so calculateDistribStats(AdjEq) has to run first.
    setFinalThlDacs(device, mChips, thlDacIndex, mean[AdjEq].data, sigma[AdjEq].data, k, negativePolarity);
}

void EqTpx2::calculateNotFoundPixelCount(int kind)
{
    const Buffer<uint8_t>& flags = foundFlags[slot(kind)];
    // All pixels of all chips are counted, including those of sub-grids not yet scanned, so the
    // number starts high and falls as the scan goes on.
    uint32_t count = 0;
    for (uint64_t i = 0; i < flags.size; ++i)
        count += !flags.data[i];
    notFoundCount = count;
}

bool EqTpx2::logError(bool result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lastError = formatText(format, args);
    va_end(args);
    // lastError belongs to the thread that runs the engine; readers get the copy made under the
    // mutex. The result is passed through so that a caller can log and return in one statement.
    std::lock_guard<std::mutex> hold(shownGuard);
    shownError = lastError;
    return result;
}

// Copies the worker's state into the snapshot for other threads. Each step of a scan calls it, so
// the histograms and per-pixel arrays are left out.
void EqTpx2::publish()
{
    std::lock_guard<std::mutex> hold(shownGuard);
    shown.stageName = stageName;
    shown.currentThl = currentThl;
    shown.shownAdjustType = shownAdjustType;
    shown.spacingIndex = spacingIndex;
    shown.loopIndex = loopIndex;
    shown.maskedCount = maskedCount;
    shown.notFoundCount = notFoundCount;
    // A run refused by checkParams() is published too, possibly before the range arrays have any
    // size.
    if (mChips && scanFrom.size) {
        shown.rangeFrom = scanFrom.data[0];
        shown.rangeTo = scanTo.data[0];
    }
    auto copy = [](std::vector<double>& to, const Buffer<double>& from) { to.assign(from.data, from.data + from.size); };
    copy(shown.meanMin, mean[AdjMin]);
    copy(shown.sigmaMin, sigma[AdjMin]);
    copy(shown.meanMax, mean[AdjMax]);
    copy(shown.sigmaMax, sigma[AdjMax]);
    copy(shown.meanEq, mean[AdjEq]);
    copy(shown.sigmaEq, sigma[AdjEq]);
    shownError = lastError;
}

EqTpx2::Display EqTpx2::display() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    // Returned by value, so the caller keeps a consistent state while the worker goes on.
    return shown;
}

std::string EqTpx2::lastErrorText() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shownError;
}

uint32_t EqTpx2::getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n) { return maxRange(from, to, n); }

// These accessors return references to the worker's own arrays, without a lock and without a copy.
// Their contents are settled only when no run is going on, and the next run overwrites them.
const Buffer<uint32_t>& EqTpx2::edges(int type) const { return edgeThl[slot(type)]; }
const Buffer<uint8_t>& EqTpx2::found(int type) const { return foundFlags[slot(type)]; }
const Buffer<uint32_t>& EqTpx2::histogram(int type) const { return hist[slot(type)]; }
const Buffer<double>& EqTpx2::means(int type) const { return mean[slot(type)]; }
const Buffer<double>& EqTpx2::sigmas(int type) const { return sigma[slot(type)]; }

} // namespace PluginEqualization
