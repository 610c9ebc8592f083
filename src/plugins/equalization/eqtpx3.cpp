/*
 * Equalizes the per-pixel thresholds of a Timepix3 device on a worker thread. Threshold sweeps
 * record in edge buffers the first threshold at which each pixel counts, with the adjustment codes
 * at both extremes. From the two edges a code is interpolated per pixel, optionally refined in
 * loops, and checked by a final sweep that also decides which pixels to mask. A full run goes
 * through these stages in order under the device lock, since each stage uses the edges, means and
 * ranges left by the one before. Callers on other threads see only copies of the state, guarded by
 * a mutex.
 */
#include "eqtpx3.h"

#include "eqcommon.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "threads.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/containers.h"

namespace PluginEqualization {

namespace {

// Marks a pixel in adjCodes whose code would have to leave 0 to 15. It lies just above the highest
// code, so it cannot be mistaken for one, and it must be translated before codes go to a
// configuration.
constexpr uint8_t GIVEN_UP = 16;

} // namespace

// A null device is accepted here; checkParams refuses it when a run begins.
EqTpx3::EqTpx3(zv::IDevTpx3* dev) : device(dev)
{
    if (device) {
        mChips = device->chipCount();
        mPixels = device->pixelCount();
    }
}

EqTpx3::~EqTpx3()
{
    // runFull clears the pointer after destroying the copy, so nothing is destroyed twice here.
    if (rollbackPixCfg)
        rollbackPixCfg->destroy();
}

int EqTpx3::start() { return launch(false); }

int EqTpx3::doFinalScanOnly() { return launch(true); }

// Returns 0 once the worker runs, -1 if a run is already active and -2 if the thread could not be
// started. The parameters and ranges are read by the worker without a lock, so they have to be in
// place before the thread starts.
int EqTpx3::launch(bool finalOnly)
{
    bool idle = false;
    // The test and the set are one atomic step, so of two simultaneous callers only one gets past
    // this line.
    if (!running.compare_exchange_strong(idle, true))
        return -1;
    // Cleared before the thread exists, so that an abort of an earlier run cannot stop this one,
    // while an abort arriving right after the start is kept.
    abortRequested = false;
    finalScanOnly = finalOnly;
    if (finalOnly) {
        // The manual range, whatever the range search found before.
        if (scanFrom.size != mChips || !dataReady) {
            scanFrom.resize(mChips);
            scanTo.resize(mChips);
        }
        for (uint32_t c = 0; c < mChips; ++c) {
            scanFrom.data[c] = params.thlFrom;
            scanTo.data[c] = params.thlTo;
        }
    }
    if (ThreadWrapper::start(&EqTpx3::equalizationFuncWrapper, this) != 0) {
        succeeded = false;
        lastError = "Cannot start the equalization thread.";
        {
            std::lock_guard<std::mutex> hold(shownGuard);
            shownError = lastError;
        }
        // No worker exists to clear the flag, and without this every later start would return -1.
        running = false;
        return -2;
    }
    return 0;
}

bool EqTpx3::waitIdle(int timeoutMs) { return waitCleared(running, timeoutMs); }

void EqTpx3::equalizationFuncWrapper(void* engine) { static_cast<EqTpx3*>(engine)->equalizationFunc(); }

void EqTpx3::equalizationFunc()
{
    aborted = false;
    if (finalScanOnly)
        runFinalScanOnly();
    else
        runFull();
    // An abort request that came too late to stop the run does not count: aborted is set only if
    // the run also failed.
    aborted = !succeeded && abortRequested;
    // The finished report is the worker's last use of the callbacks; running goes false
    // only after it, so that the owner's wait covers it.
    report(true);
    running = false;
}

// Checks everything that later arithmetic relies on, before the device is locked or changed. The
// first problem found becomes the error text.
bool EqTpx3::checkParams(bool finalOnly)
{
    if (!device)
        return logError(false, "No device.");
    // The product is formed in 64 bits so that it cannot wrap. Four chips, for example, need
    // exactly 262144 pixels, because all buffers are indexed as chip * 65536 + pixel.
    if (uint64_t(mChips) * CHIP_PIXELS != mPixels || mChips == 0)
        return logError(false, "Unsupported device: %u pixels on %u chips (65536 pixels per chip expected).",
                        mPixels, mChips);
    // The step is a divisor in the progress calculation and the increment of the sweep, which
    // would never end with 0.
    if (params.thlStep == 0)
        return logError(false, "Invalid threshold step 0.");
    if (!finalOnly && params.spacing == 0)
        return logError(false, "Invalid spacing 0.");
    // The manual range matters only when no range search replaces it. Equal bounds are refused as
    // well, since the upper bound is exclusive and the sweep would be empty.
    if ((finalOnly || !params.autoRange) && params.thlTo <= params.thlFrom)
        return logError(false, "Invalid scan range: from %u to %u.", params.thlFrom, params.thlTo);
    return true;
}

// One bin for each value the threshold DAC can take, 0 included: a maximum of 511 gives 512 bins.
// Without DACs, or with a negative maximum, the result is 0.
uint32_t EqTpx3::binCount() const
{
    zv::IMpxDacs* dacs = device ? device->dacs() : nullptr;
    const int maximum = dacs ? dacs->maxValue(thlDacIndex) : -1;
    return maximum < 0 ? 0 : uint32_t(maximum) + 1;
}

// Sizes and clears all results of a run. Histograms lie chip after chip, binCount() entries each.
// In the edge buffers 0 means that no edge has been found yet, so the zeroing is part of the
// algorithm and not just tidiness.
void EqTpx3::initData()
{
    const uint32_t bins = binCount();
    sizeZeroed(scanFrom, mChips);
    sizeZeroed(scanTo, mChips);
    sizeZeroed(edgeThlMin, uint64_t(mChips) * CHIP_PIXELS);
    sizeZeroed(edgeThlMax, uint64_t(mChips) * CHIP_PIXELS);
    sizeZeroed(edgeThlEq, uint64_t(mChips) * CHIP_PIXELS);
    sizeZeroed(histMin, uint64_t(mChips) * bins);
    sizeZeroed(histMax, uint64_t(mChips) * bins);
    sizeZeroed(histEq, uint64_t(mChips) * bins);
    for (Buffer<double>* b : {&meanMin, &meanMax, &meanEq, &sigmaMin, &sigmaMax, &sigmaEq})
        sizeZeroed(*b, mChips);
    // One answer is used for all chips; it decides the direction of the sweeps and which extreme
    // code the "max" scan uses.
    negativePolarity = !device->isPolarityPositive(0);
    // The manual range, bounded by the threshold DAC's range.
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = std::min(params.thlFrom, bins);
        scanTo.data[c] = std::min(params.thlTo, bins);
    }
    dataReady = true;
}

// Runs all stages in order. Once the device is locked no path returns early: a failure only clears
// ok, the remaining stages are skipped, and control reaches the common end that restores, frees
// and unlocks.
void EqTpx3::runFull()
{
    lastError.clear();
    succeeded = false;
    if (!checkParams(false))
        return;
    initData();
    if (device->lockDevice() != 0) {
        succeeded = logError(false, "Cannot lock device.");
        return;
    }
    device->pixCfg()->setDefault();
    // The copy is taken after setDefault, so a failed run goes back to the default configuration,
    // not to the one present before the start.
    rollbackPixCfg = device->createCopyOfPixCfg();

    device->setBias(params.bias);
    device->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
    device->dacs()->setDac(ZV_TPX3_VFBK, -1, int(params.fbk));
    device->dacs()->setDac(ZV_TPX3_IBIAS_DISCS1_ON, -1, int(params.discs1On));

    progress = 0;
    // Each counted stage is worth 100: range search, main scan, fine tuning and final scan. With
    // both optional stages the total is 400, with neither 200. The digital test has no share.
    progressTotal = (params.autoRange ? 300 : 200) + (params.fineTuningEnabled ? 100 : 0);

    bool ok = true;
    if (!digitalTest())
        ok = logError(false, "Digital test failed");
    if (ok && params.autoRange) {
        ok = findRange();
        progress += 100;
        if (!ok)
            logError(false, "Finding range failed");
    }
    if (ok) {
        stageName = "Equalization";
        if (!thresholdScan(false, -1))
            ok = logError(false, "Threshold Scan failed");
    }
    if (ok) {
        // Both extreme edges are complete now. The means have to be calculated before
        // interpolateAdjBits, which takes its target from them.
        calculateNewScanRange(edgeThlMin, edgeThlMax);
        calculateDistribStats(histMin, meanMin, sigmaMin);
        calculateDistribStats(histMax, meanMax, sigmaMax);
        interpolateAdjBits();
        subProgress = 0;
        progress += 100;
        report(false);
    }
    if (ok && params.fineTuningEnabled) {
        ok = fineTuning();
        progress += 100;
        subProgress = 0;
        if (!ok)
            logError(false, "Fine tuning failed");
    }
    if (ok) {
        // A sweep skips pixels that already have an edge, so edges left in the buffer would hide
        // the new measurement.
        zero(edgeThlEq);
        zero(histEq);
        ok = thresholdScan(true, -1);
        calculateDistribStats(histEq, meanEq, sigmaEq);
        // Both this step and the threshold setting below compare against meanEq and sigmaEq, so
        // they have to follow the statistics of the final scan.
        maskNotFoundOrStdDevPixels();
        setFinalThlSigma(finalSigmas);
        subProgress = 0;
        progress += 100;
    }
    succeeded = ok;
    if (!ok && rollbackPixCfg)
        device->setPixCfg(rollbackPixCfg);
    if (rollbackPixCfg)
        rollbackPixCfg->destroy();
    // Nulled because the destructor would otherwise destroy the copy a second time.
    rollbackPixCfg = nullptr;
    device->unlockDevice(false);
}

// Measures the edges with the codes the device holds now, without changing them. The sweep moves
// the threshold DACs and the spacing masks, so copies of both configurations are taken first and
// written back whether or not the scan succeeds.
void EqTpx3::runFinalScanOnly()
{
    lastError.clear();
    succeeded = false;
    if (!checkParams(true))
        return;
    // Existing data is kept, so the two extreme distributions of an earlier full run can still be
    // saved; only the equalized results are cleared below.
    if (!dataReady)
        initData();
    const uint32_t bins = binCount();
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = std::min(params.thlFrom, bins);
        scanTo.data[c] = std::min(params.thlTo, bins);
    }
    succeeded = true;
    progress = 0;
    progressTotal = 100;
    zero(edgeThlEq);
    zero(histEq);
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!dacs || !cfg) {
        succeeded = logError(false, "Cannot copy the device's configuration.");
    } else {
        device->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
        succeeded = thresholdScan(true, -1);
        calculateDistribStats(histEq, meanEq, sigmaEq);
        device->setDacs(dacs);
        device->setPixCfg(cfg);
    }
    if (dacs)
        dacs->destroy();
    if (cfg)
        cfg->destroy();
}

// Masks each pixel with a non-zero value in the test's result frame. The masks are written even if
// the test reports an error, but the stage passes only with a zero return code and a configuration
// copy. The result frame is destroyed here.
bool EqTpx3::digitalTest()
{
    stageName = "Digital Test";
    report(false);
    unsigned badCount = 0;
    zv::IMpxFrame* frame = nullptr;
    const int rc = device->doDigitalTest(nullptr, &badCount, &frame);
    if (!frame)
        return false;
    zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
    if (copy) {
        FrameReader values(frame);
        const uint64_t n = std::min<uint64_t>(copy->size(), values.size);
        if (values.valid())
            for (uint64_t i = 0; i < n; ++i)
                if (values[i] != 0) {
                    copy->mask(uint32_t(i), true);
                    ++maskedCount;
                }
        device->setPixCfg(copy);
    }
    frame->destroy();
    report(false);
    if (copy)
        copy->destroy();
    return rc == 0 && copy;
}

// Finds each chip's scan range with one coarse sweep over rangeSearchFrom to rangeSearchTo. Pixels
// at both extreme codes are measured together, so the range found covers the low and the high
// edges at once.
bool EqTpx3::findRange()
{
    subProgress = 0;
    stageName = "Finding Range";
    const uint32_t bins = binCount();
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return false;
    const uint8_t top = cfg->maxThl();
    const uint64_t size = cfg->size();
    for (uint64_t i = 0; i < size; ++i) {
        // In each group of four, pixel 0 gets the top code, pixel 2 gets code 0, and pixels 1 and
        // 3 are masked.
        if (i % 4 == 0)
            cfg->setThl(uint32_t(i), top);
        else if (i % 4 == 2)
            cfg->setThl(uint32_t(i), 0);
        else
            cfg->mask(uint32_t(i), true);
    }
    const bool set = device->setPixCfg(cfg) == 0;
    cfg->destroy();
    if (!set)
        return false;

    std::vector<uint8_t> seen(size_t(mChips) * CHIP_PIXELS, 0);
    // A first of 0 means that no pixel has counted yet. On positive polarity a chip that never
    // counts keeps 0 and 3000, a wide range that the DAC's limit then bounds.
    std::vector<uint32_t> first(mChips, 0), last(mChips, 3000);
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = rangeSearchFrom;
        scanTo.data[c] = rangeSearchTo;
    }
    bool ok = true;
    for (uint32_t t = rangeSearchFrom; t < rangeSearchTo && ok; t += rangeSearchStep) {
        // Negative polarity sweeps downward. With a search from 0 to 1000 in steps of 10, v runs
        // 1000, 990 and so on to 10.
        const uint32_t v = negativePolarity ? rangeSearchTo - t + rangeSearchFrom : t;
        currentThl = v;
        subProgress = double((t - rangeSearchFrom) * 100 / (rangeSearchTo - rangeSearchFrom));
        report(false);
        for (uint32_t c = 0; c < mChips && ok; ++c)
            ok = device->dacs()->setDac(thlDacIndex, int(c), int(v)) == 0;
        if (!ok)
            break;
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0)
            return false;
        zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
        if (!frame)
            return false;
        frame->lock(500);
        frame->convertToChipByChip();
        FrameReader values(frame);
        for (uint32_t c = 0; c < mChips; ++c) {
            uint32_t fresh = 0;
            for (uint32_t k = 0; k < CHIP_PIXELS && values.valid(); ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                if (i >= values.size || values[i] < params.thCount)
                    continue;
                // Only a pixel's first count moves the upper end of the sweep, so pixels that keep
                // counting at later thresholds do not widen the range.
                if (!seen[i]) {
                    ++fresh;
                    last[c] = v;
                }
                if (first[c] == 0)
                    first[c] = v;
                seen[i] = 1;
            }
            if (distribCallback)
                distribCallback(int(c), 0, ADJ_MIN, int(v), double(fresh), callbackUser);
        }
        // The frame was converted in place and is shared through its reference count, so its
        // layout is put back before it is unlocked and released.
        frame->convertFromChipByChip();
        frame->unlock();
        frame->decRefCount();
        // An abort ends the sweep but does not fail this method; the threshold scan that follows
        // checks the flag after each step and fails there.
        if (abortRequested)
            break;
    }
    if (!ok)
        return false;
    // Margins, bounded by the threshold DAC's range, so that no later scan writes a
    // threshold the DAC refuses.
    for (uint32_t c = 0; c < mChips; ++c) {
        // A downward sweep meets the highest edge first, so first and last swap roles. First 480
        // and last 200 on negative polarity give 190 to 490 with the margins.
        uint32_t lo = negativePolarity ? last[c] : first[c];
        uint32_t hi = negativePolarity ? first[c] : last[c];
        // The values are unsigned: a lower end of 10 or less becomes 0 instead of wrapping.
        if (lo != 0)
            lo = lo > 10 ? lo - 10 : 0;
        if (hi < bins)
            hi += 10;
        scanFrom.data[c] = std::min(lo, bins);
        scanTo.data[c] = std::min(hi, bins);
    }
    // The test pattern of codes and masks must not stay in the device, because the next scan
    // copies its starting configuration from there.
    return rollbackPixCfg && device->setPixCfg(rollbackPixCfg) == 0;
}

// Sweeps the threshold once per sub-grid of spaced pixels and per pass. The first scan makes two
// passes per sub-grid, "max" then "min"; a final or fine tuning scan makes one. A loop of 0 or
// more selects the fine tuning codes. Returns false on an abort too, and then leaves the device in
// its scan configuration for the caller to restore.
bool EqTpx3::thresholdScan(bool final, int loop)
{
    zv::IMpxPixCfg* work = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* orig = device->createCopyOfPixCfg();
    zv::IMpxDacs* dacCopy = device->createCopyOfDacs();
    auto cleanUp = [&] {
        if (work)
            work->destroy();
        if (orig)
            orig->destroy();
        if (dacCopy)
            dacCopy->destroy();
    };
    if (!work || !orig) {
        cleanUp();
        return false;
    }
    const uint32_t bins = binCount();
    const uint32_t maxThl = bins ? bins - 1 : 0;
    subProgress = 0;
    uint32_t range = getMaxRange(scanFrom.data, scanTo.data, mChips);
    // A spacing of 4 gives 16 sub-grids, which together cover the chip.
    const uint32_t subGrids = params.spacing * params.spacing;
    const uint32_t passes = final ? 1 : 2;
    const double steps = double(range / params.thlStep) * subGrids * passes;
    double counter = 0, total = steps;
    // Fine tuning scans loops + 1 times, loop 0 being the baseline, and shares one progress scale.
    // With 3 loops, loop 2 starts at 50 percent.
    if (loop >= 0) {
        counter = loop * steps;
        total = steps * (params.fineTuningLoops + 1);
    }
    Buffer<uint8_t> evaluated;
    evaluated.resize(mChips);
    bool ok = true;
    for (uint32_t g = 0; g < subGrids && ok; ++g) {
        for (uint32_t p = 0; p < passes && ok; ++p) {
            const uint32_t kind = loop >= 0 ? ADJ_LOOP : (final ? ADJ_FINAL : (p == 0 ? ADJ_MAX : ADJ_MIN));
            spacingIndex = g;
            // Each pass starts again from the original, which drops the spacing masks and the
            // masks of counted pixels from the pass before.
            work->copyFromPixCfg(orig);
            if (!setAdjBits(kind, g, work)) {
                ok = false;
                break;
            }
            // The ranges may have been narrowed after the first sub-grid, so the sweep length is
            // taken anew; the progress total keeps the first estimate.
            range = getMaxRange(scanFrom.data, scanTo.data, mChips);
            uint32_t newCount = 0;
            for (uint32_t offset = 0; offset < range; offset += params.thlStep) {
                // Each chip adds the same offset to its own lower bound. On negative polarity the
                // offset falls: a range of 100 in steps of 10 runs from 100 down to 10.
                const uint32_t o = negativePolarity ? range - offset : offset;
                counter += 1;
                subProgress = total > 0 ? counter * 100 / total : 0;
                currentThl = scanFrom.data[0] + o;
                report(false);
                // A chip whose threshold would pass the DAC's maximum sits this step out.
                int failures = 0;
                for (uint32_t c = 0; c < mChips; ++c) {
                    const uint32_t thl = scanFrom.data[c] + o;
                    evaluated.data[c] = thl <= maxThl;
                    if (evaluated.data[c])
                        failures += device->dacs()->setDac(thlDacIndex, int(c), int(thl)) != 0;
                }
                if (failures != 0 || !doAcquisition() ||
                    !evaluateScanStep(o, kind, maskWhileScanning ? work : nullptr, newCount, evaluated)) {
                    ok = false;
                    break;
                }
                // Writing the configuration for every counted pixel would be slow, so masks are
                // collected in work and sent once enough are new. Until then the non-zero edge
                // keeps a pixel from being counted twice.
                if (maskWhileScanning && newCount > maskPushThreshold) {
                    newCount = 0;
                    device->setPixCfg(work);
                }
                if (abortRequested) {
                    ok = false;
                    break;
                }
            }
        }
        // The first sub-grid serves as a sample: its edges from both passes narrow the range,
        // which shortens all remaining sub-grids.
        if (ok && g == 0 && loop < 0 && !final)
            calculateNewScanRange(edgeThlMin, edgeThlMax);
    }
    if (ok)
        device->setPixCfg(orig);
    cleanUp();
    return ok;
}

// Prepares cfg for one sub-grid and writes it to the device. For ADJ_FINAL the codes already in
// cfg stay as they are; ADJ_LOOP takes them from adjCodes, which fineTuning must have filled.
bool EqTpx3::setAdjBits(uint32_t kind, uint32_t subIndex, zv::IMpxPixCfg* cfg)
{
    shownAdjustType = kind == ADJ_LOOP ? uint32_t(ADJ_FINAL) : kind;
    cfg->setSpacingPixCfg(params.spacing, subIndex);
    if (kind == ADJ_MIN || kind == ADJ_MAX) {
        // "Max" means the top code on positive polarity but code 0 on negative polarity, and "min"
        // is the opposite.
        const uint8_t code = ((kind == ADJ_MAX) != negativePolarity) ? cfg->maxThl() : 0;
        cfg->setThlAll(code);
    } else if (kind == ADJ_LOOP) {
        for (uint32_t c = 0; c < mChips; ++c)
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint8_t code = adjCodes.data[uint64_t(c) * CHIP_PIXELS + k];
                if (code == GIVEN_UP)
                    cfg->maskChip(k, int32_t(c), true);
                else
                    cfg->setThlChip(k, int32_t(c), code);
            }
    }
    return device->setPixCfg(cfg) == 0;
}

// Repeats only if an acquisition succeeded without delivering a frame; a failed acquisition ends
// the attempts at once. The frame is released here because evaluateScanStep fetches it again.
bool EqTpx3::doAcquisition()
{
    for (uint32_t attempt = 0; attempt < acqAttempts; ++attempt) {
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0)
            return false;
        if (zv::IMpxFrame* frame = device->lastAcqFrameRefInc()) {
            frame->decRefCount();
            return true;
        }
    }
    return false;
}

// Records the current threshold as the edge of each pixel that reaches thCount for the first time
// in this scan, and counts it in the chip's histogram. Since the first hit wins, the direction of
// the sweep decides which threshold that is. newCount grows by the pixels found; the caller resets
// it.
bool EqTpx3::evaluateScanStep(uint32_t offset, uint32_t kind, zv::IMpxPixCfg* maskCfg, uint32_t& newCount,
                              const Buffer<uint8_t>& evaluated)
{
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return logError(false, "Could not get last acquisition frame.");
    if (frame->subFrameCount() <= 1) {
        frame->decRefCount();
        return logError(false, "Detector set in unsupported mode. Detector must be in Event+iToT mode.");
    }
    // Fine tuning and final scans share the equalized buffers, which is why their callers clear
    // them between scans.
    Buffer<uint32_t>& edges = kind == ADJ_MIN ? edgeThlMin : (kind == ADJ_MAX ? edgeThlMax : edgeThlEq);
    Buffer<uint32_t>& hist = kind == ADJ_MIN ? histMin : (kind == ADJ_MAX ? histMax : histEq);
    const uint32_t bins = binCount();
    zv::PtrList<zv::IMpxFrame*> subs;
    frame->subFrameList(&subs);
    zv::IMpxFrame* sub = subs.get(params.eqType == 0 ? 1 : 0);
    if (!sub) {
        frame->decRefCount();
        return logError(false, "Detector set in unsupported mode. Detector must be in Event+iToT mode.");
    }
    sub->convertToChipByChip();
    FrameReader values(sub);
    for (uint32_t c = 0; c < mChips; ++c) {
        if (!evaluated.data[c])
            continue;
        const uint32_t thl = scanFrom.data[c] + offset;
        // With 512 bins, threshold 100 on chip 2 goes to bin 1124.
        const uint64_t bin = uint64_t(bins) * c + thl;
        for (uint32_t k = 0; k < CHIP_PIXELS && values.valid(); ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            if (i >= values.size || values[i] < params.thCount || edges.data[i] != 0)
                continue;
            edges.data[i] = thl;
            if (bin < hist.size)
                hist.data[bin] += 1;
            if (maskCfg)
                maskCfg->maskChip(k, int32_t(c), true);
            ++newCount;
        }
        if (distribCallback)
            distribCallback(int(c), 0, int(kind), int(thl), bin < hist.size ? double(hist.data[bin]) : 0.0,
                            callbackUser);
    }
    sub->convertFromChipByChip();
    // Counts over all pixels, so the number stays high until the last sub-grid has been scanned.
    calculateNotFoundPixelCount(edges);
    frame->decRefCount();
    return true;
}

// Narrows each chip's range to the lowest and highest edge found in the two buffers; it never
// widens one. Zero entries are pixels without an edge and must not pull the lower bound down.
void EqTpx3::calculateNewScanRange(const Buffer<uint32_t>& a, const Buffer<uint32_t>& b)
{
    for (uint32_t c = 0; c < mChips; ++c) {
        uint32_t lo = 3000, hi = 0;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            for (uint32_t v : {a.data[i], b.data[i]}) {
                if (v != 0 && v < lo)
                    lo = v;
                if (v > hi)
                    hi = v;
            }
        }
        // A bound moves only when the edge lies more than 5 inside it; never past the DAC.
        if (int64_t(lo) - 5 > int64_t(scanFrom.data[c]))
            scanFrom.data[c] = std::min(lo, binCount());
        if (int64_t(hi) + 5 < int64_t(scanTo.data[c]))
            scanTo.data[c] = hi;
    }
}

void EqTpx3::calculateDistribStats(const Buffer<uint32_t>& hist, Buffer<double>& means, Buffer<double>& sigmas)
{
    const uint32_t bins = binCount();
    if (hist.size >= uint64_t(mChips) * bins)
        histogramStats(hist.data, mChips, bins, means.data, sigmas.data);
}

// Places each pixel's edge on the chip's target by assuming that the edge moves linearly with the
// code between the two extreme scans. Needs the edges and, without a fixed targetThl, the means of
// both.
void EqTpx3::interpolateAdjBits()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    const double top = cfg->maxThl();
    for (uint32_t c = 0; c < mChips; ++c) {
        // Without a fixed target the middle between the means is used: 160 and 100 give 130.
        const double target = params.targetThl > 0 ? double(params.targetThl)
                                                   : meanMax.data[c] + (meanMin.data[c] - meanMax.data[c]) * 0.5;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            const double lo = edgeThlMin.data[i], hi = edgeThlMax.data[i];
            double code;
            if (hi != lo) {
                // With a top code of 15, edges 100 and 160 and target 130 this is 15 / 60 * 30 +
                // 0.5, so code 8. On negative polarity the "min" scan ran with the top code, so
                // the code is mirrored to 7.
                code = std::trunc(top / (hi - lo) * (target - lo) + 0.5);
                if (negativePolarity)
                    code = top - code;
            } else {
                // Equal edges, including two that were not found, give no slope and would divide
                // by zero; the middle code is used, 7 for a top of 15.
                code = std::trunc(top / 2);
            }
            // Codes beyond the adjustment range are taken as its nearest end.
            code = std::clamp(code, 0.0, top);
            cfg->setThlChip(k, int32_t(c), uint8_t(code));
        }
    }
    device->setPixCfg(cfg);
    cfg->destroy();
}

// Refines the interpolated codes one step per loop. Loop 0 measures the starting codes and fixes
// the target; each later loop scans the current codes, takes back steps that made things worse and
// makes the next ones. The result is written to the device only at the end.
bool EqTpx3::fineTuning()
{
    subProgress = 0;
    loopIndex = 0;
    const uint64_t n = uint64_t(mChips) * CHIP_PIXELS;
    adjCodes.resize(n);
    zv::IMpxPixCfg* own = device->pixCfg();
    for (uint32_t c = 0; c < mChips; ++c)
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k)
            adjCodes.data[uint64_t(c) * CHIP_PIXELS + k] = own->thlChip(k, int32_t(c));
    Buffer<uint8_t> prevCodes = adjCodes;
    zv::IMpxPixCfg* endCfg = device->createCopyOfPixCfg();
    if (!endCfg)
        return false;
    auto fail = [&] {
        endCfg->destroy();
        return false;
    };
    if (!thresholdScan(true, 0))
        return fail();
    calculateDistribStats(histEq, meanEq, sigmaEq);
    // A copy, because meanEq is recalculated in each loop and the target must not drift with it.
    Buffer<double> target = meanEq;
    prevEdgeThl = edgeThlEq;
    // The edge moves by about this much per code, whichever way it moves with the code (on
    // some chips it falls as the code rises, and the difference of the means is negative).
    const double top = endCfg->maxThl();
    const double perCode = std::fabs(meanMax.data[0] - meanMin.data[0]) / (top + 1) + 0.5;
    // Means of 160 and 100 with a top code of 15 give 60 / 16 + 0.5 = 4.25, cut to 4; with a
    // threshold step of 1 the tolerance is 5. The finite check is needed because converting NaN or
    // infinity to an integer is undefined.
    const uint32_t tol =
        uint32_t(std::isfinite(perCode) ? std::min(std::trunc(perCode), 65536.0) : 0.0) + params.thlStep;
    // Previous and current edges are equal here, so this first evaluation cannot take anything
    // back; it only makes the first steps.
    evaluateLoopAndAdjust(tol, prevEdgeThl, edgeThlEq, prevCodes, adjCodes, target, false);
    zero(edgeThlEq);
    zero(histEq);
    for (uint32_t j = 1; j <= params.fineTuningLoops; ++j) {
        loopIndex = j;
        if (!thresholdScan(true, int(j)))
            return fail();
        calculateDistribStats(histEq, meanEq, sigmaEq);
        evaluateLoopAndAdjust(tol, prevEdgeThl, edgeThlEq, prevCodes, adjCodes, target, j == params.fineTuningLoops);
        zero(edgeThlEq);
        zero(histEq);
    }
    loopIndex = params.fineTuningLoops;
    for (uint32_t c = 0; c < mChips; ++c)
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint8_t code = adjCodes.data[uint64_t(c) * CHIP_PIXELS + k];
            // The marker 16 is not a valid code, so pixels given up get code 0.
            endCfg->setThlChip(k, int32_t(c), code == GIVEN_UP ? 0 : code);
        }
    device->setPixCfg(endCfg);
    endCfg->destroy();
    return true;
}

// Compares each pixel's new edge with its previous one. If it moved away from the target, the
// previous code returns; otherwise the code is accepted and, outside the tolerance window, moved
// by one. In the last call no new step is made, since no scan would follow to check it.
void EqTpx3::evaluateLoopAndAdjust(uint32_t tol, Buffer<uint32_t>& prevEdge, const Buffer<uint32_t>& curEdge,
                                   Buffer<uint8_t>& prevCodes, Buffer<uint8_t>& codes, const Buffer<double>& target,
                                   bool last)
{
    const double half = double(tol / 2);
    for (uint32_t c = 0; c < mChips; ++c) {
        const double t = target.data[c];
        // Which way a higher code moves this chip's edge, from its two extreme scans: the
        // "max" scan ran with the highest code, or with code 0 on a chip of negative polarity.
        const bool maxScanHigher = meanMax.data[c] >= meanMin.data[c];
        const bool codeRaisesEdge = maxScanHigher != negativePolarity;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            const double cur = curEdge.data[i], prev = prevEdge.data[i];
            // Cutting the new distance to a whole number forgives less than one threshold unit:
            // after a distance of 3.2, 3.9 still passes, while 4.1 takes the code back.
            if (std::trunc(std::fabs(cur - t)) > std::fabs(prev - t)) {
                codes.data[i] = prevCodes.data[i];
                prevEdge.data[i] = curEdge.data[i];
                continue;
            }
            prevCodes.data[i] = codes.data[i];
            prevEdge.data[i] = curEdge.data[i];
            if ((cur >= t - half && cur <= t + half) || last)
                continue;
            uint8_t& code = codes.data[i];
            if (code == GIVEN_UP)
                continue;
            // With target 130 and a window of 2 on either side, an edge at 120 needs to rise: code
            // 8 becomes 9 if higher codes raise the edge, 7 if they lower it.
            const bool up = (cur < t - half) == codeRaisesEdge;
            if (up)
                code = code >= 15 ? GIVEN_UP : uint8_t(code + 1);
            else
                code = code == 0 ? GIVEN_UP : uint8_t(code - 1);
        }
    }
}

// Masks pixels without an edge and those too far from their chip's mean. Must run while
// rollbackPixCfg still exists if the middle code is to come from it. The count restarts at 0, so
// it covers only these two tests.
void EqTpx3::maskNotFoundOrStdDevPixels()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    if (maskBadPixels) {
        maskedCount = 0;
        const uint8_t middle = rollbackPixCfg ? uint8_t(rollbackPixCfg->maxThl() / 2) : uint8_t(cfg->maxThl() / 2);
        for (uint32_t c = 0; c < mChips; ++c)
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                const bool noEdge = edgeThlEq.data[i] == 0;
                if (noEdge) {
                    cfg->setThlChip(k, int32_t(c), middle);
                    cfg->maskChip(k, int32_t(c), true);
                }
                // With mean 130, sigma 4 and maskStdDev 5 the limit is 20: an edge at 110 stays,
                // one at 109 is masked.
                const bool outside =
                    std::fabs(double(edgeThlEq.data[i]) - meanEq.data[c]) > sigmaEq.data[c] * params.maskStdDev;
                if (outside)
                    cfg->maskChip(k, int32_t(c), true);
                // Each masked pixel counts once, whichever test masked it.
                if (noEdge || outside)
                    ++maskedCount;
            }
    }
    device->setPixCfg(cfg);
    cfg->destroy();
}

void EqTpx3::setFinalThlSigma(double sigmas)
{
    setFinalThlDacs(device, mChips, thlDacIndex, meanEq.data, sigmaEq.data, sigmas, negativePolarity);
}

// Returns its first argument, so that a caller can record the error and fail in one statement.
// Each call replaces the text before it, so an outer stage's message covers the inner one.
// lastError is the worker's own; other threads read the guarded copy.
bool EqTpx3::logError(bool result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lastError = formatText(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(shownGuard);
    shownError = lastError;
    return result;
}

// Publishes the worker's state as one consistent copy, then notifies the owner. The statistics
// shown are those of the first chip, the range that of the last.
void EqTpx3::report(bool finished)
{
    {
        std::lock_guard<std::mutex> hold(shownGuard);
        shown.stageName = stageName;
        shown.progress = progress;
        shown.progressTotal = progressTotal;
        shown.subProgress = subProgress;
        shown.currentThl = currentThl;
        shown.shownAdjustType = shownAdjustType;
        shown.spacingIndex = spacingIndex;
        shown.loopIndex = loopIndex;
        shown.maskedCount = maskedCount;
        shown.notFoundCount = notFoundCount;
        // Before initData the result buffers are empty, so there may be nothing to read yet.
        if (mChips && meanMin.size) {
            shown.meanMin = meanMin.data[0];
            shown.sigmaMin = sigmaMin.data[0];
            shown.meanMax = meanMax.data[0];
            shown.sigmaMax = sigmaMax.data[0];
            shown.meanEq = meanEq.data[0];
            shown.sigmaEq = sigmaEq.data[0];
        }
        if (mChips && scanFrom.size == mChips) {
            shown.rangeFrom = scanFrom.data[mChips - 1];
            shown.rangeTo = scanTo.data[mChips - 1];
        }
        shownError = lastError;
    }
    // Called after the lock is released: a callback that asks for display() takes the same mutex
    // and would otherwise deadlock.
    if (progressCallback)
        progressCallback(finished, callbackUser);
}

EqTpx3::Display EqTpx3::display() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shown;
}

std::string EqTpx3::lastErrorText() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shownError;
}

// The last chip's lower bound as of the latest report, not the value the worker may be changing
// now.
uint32_t EqTpx3::getThlRangeFromMin() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return mChips ? shown.rangeFrom : 0;
}

uint32_t EqTpx3::getThlRangeToMax() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return mChips ? shown.rangeTo : 0;
}

int EqTpx3::saveDistribs(const char* path)
{
    // The file is optional output: a path that cannot be written is not this run's failure.
    writeHistograms(path, {&histMin, &histMax, &histEq});
    return 0;
}

// Sets each chip's threshold to the lower end of its scan range plus offset, in the given DAC set
// or, with null, in the device's own. Does nothing and returns true while no ranges exist.
bool EqTpx3::setThresholds(int offset, zv::IMpxDacs* dacs)
{
    zv::IMpxDacs* target = dacs ? dacs : device->dacs();
    bool ok = true;
    for (uint32_t c = 0; c < mChips && c < scanFrom.size; ++c)
        ok = target->setDac(thlDacIndex, int(c), int(scanFrom.data[c]) + offset) == 0 && ok;
    return ok;
}

void EqTpx3::calculateNotFoundPixelCount(const Buffer<uint32_t>& edges)
{
    uint32_t count = 0;
    const uint64_t n = std::min<uint64_t>(edges.size, uint64_t(mChips) * CHIP_PIXELS);
    for (uint64_t i = 0; i < n; ++i)
        count += edges.data[i] == 0;
    notFoundCount = count;
}

uint32_t EqTpx3::getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n) { return maxRange(from, to, n); }

} // namespace PluginEqualization
