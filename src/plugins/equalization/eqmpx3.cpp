/*
 * Runs threshold equalization on a detached worker thread and hands its results to the window as
 * copies guarded by a mutex. A run locks the device, masks the pixels that fail the digital test,
 * then makes one pass per selected threshold. A pass is a chain of scans: each one writes disc
 * values and pixel adjustments, steps the threshold down while noting where each pixel responds,
 * and reduces the positions to a mean and sigma per chip. The positions of one scan decide the
 * adjustments of the next, so the order of scans matters. An abort is a flag polled between
 * acquisitions; scans then return true with partial data, and callers must test the flag before
 * using it.
 */
#include "eqmpx3.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "eqcommon.h"
#include "threads.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

namespace PluginEqualization {

namespace {

constexpr uint32_t DISC_DAC = 14;
constexpr int DISC_FIRST = 100, DISC_SECOND = 150;
constexpr uint8_t ADJ_HIGH = 31, ADJ_LOW = 26;
// Found pixels of one chip at one step above which the working configuration is sent with
// its new masks.
constexpr uint32_t MASK_PUSH = 2000;

// Leaves out 511, the mark of a pixel that was not found, and 0, so neither shifts a chip's mean
// or sigma.
bool inStats(uint16_t p) { return p >= 1 && p <= 510; }

} // namespace

EqMpx3::EqMpx3(zv::IDevMpx3* dev) : device(dev)
{
    if (device) {
        mChips = device->chipCount();
        mPixels = device->pixelCount();
    }
    // Sized here so that the window can read one entry per chip before the first run; without a
    // device the vectors stay empty.
    for (int s = 0; s < STATS; ++s) {
        mean[s].assign(mChips, 0.0);
        sigma[s].assign(mChips, 0.0);
    }
    // The direct connection forwards progress on the thread that computes it, so it needs no event
    // loop on the engine's own thread.
    connect(&progressCalc, &QProgressCalc::sigProgress, this, &EqMpx3::sigProgress, Qt::DirectConnection);
    publish();
}

bool EqMpx3::start()
{
    bool idle = false;
    // The exchange lets one of two competing callers through, and the flag is already set when
    // start() returns, before the worker has done anything.
    if (!running.compare_exchange_strong(idle, true))
        return false;
    // Cleared only after the run is won, so a refused start does not cancel an abort meant for the
    // run in progress.
    abortRequested = false;
    if (ThreadWrapper::start(&EqMpx3::equalizationFuncWrapper, this) != 0) {
        succeeded = false;
        logError(false, "Cannot start the equalization thread.");
        // Reset last, after the error text is stored; no worker exists that would do it.
        running = false;
        return false;
    }
    return true;
}

bool EqMpx3::waitIdle(int timeoutMs) { return waitCleared(running, timeoutMs); }

void EqMpx3::equalizationFuncWrapper(void* engine) { static_cast<EqMpx3*>(engine)->equalizationFunc(); }

void EqMpx3::equalizationFunc()
{
    // Stored before the finished signal, so the receiver reads the outcome of this run and not of
    // the one before.
    succeeded = run();
    publish();
    // The device is unlocked by now, so that a start right after this signal is not
    // refused; running goes false only after it, so that the owner's wait covers it.
    emit sigFinished();
    running = false;
}

bool EqMpx3::run()
{
    scans = 0;
    lastError.clear();
    {
        // The window may read the shown text at this moment, so it is cleared under the lock;
        // lastError is the engine's own copy.
        std::lock_guard<std::mutex> hold(shownGuard);
        shownError.clear();
    }
    if (!device)
        return logError(false, "No device.");
    // The product is taken in 64 bits so that a large chip count cannot wrap round to a matching
    // pixel count.
    if (mChips == 0 || uint64_t(mChips) * CHIP_PIXELS != mPixels)
        return logError(false, "Unsupported device: %u pixels on %u chips (65536 pixels per chip expected).",
                        mPixels, mChips);
    // The step divides the range and drives the threshold loop, so 0 would divide by zero.
    if (params.thlStep == 0)
        return logError(false, "Invalid threshold step 0.");
    // The scan makes spacing * spacing sub-grids; 0 would mean no acquisition at all.
    if (params.spacing == 0)
        return logError(false, "Invalid spacing 0.");
    // The lock comes first: the digital test writes the counters of the chips.
    if (device->lockDevice() != 0)
        return logError(false, "Cannot lock device.");
    if (!digitalTest()) {
        device->unlockDevice(false);
        return logError(false, "Digital test failed");
    }
    const bool refresh = device->isSensorRefreshSupported();
    // Remembered because the refresh is switched off for the run and has to come back in the state
    // the user left it.
    const bool refreshWas = refresh && device->isSensorRefreshEnabled();
    if (refresh)
        device->enableSensorRefresh(false, 0.0);
    if (params.resetPixCfg)
        device->pixCfg()->setDefault();
    progressCalc.setReportStep(0.05);
    // This local hides the member of the same name and only sizes the progress. Four scans are
    // fixed (31, 26, interpolated, final), two more pick the disc DAC, and each loop adds one:
    // with the defaults 6 + 6 = 12, or 24 when both thresholds are equalized.
    const uint32_t scans = (params.optimizeDacDisc ? 6 : 4) + params.loops;
    int result = 1;
    // Keeps a failure code and stores its text; a 1 leaves the result as it is. Nothing returns
    // early from here on, so the device settings below are restored and the lock is released after
    // a failure too.
    auto note = [&](int r) {
        if (r == -1)
            logError(false, "Chip settings failed");
        else if (r == 0)
            logError(false, "Threshold scan failed");
        if (r != 1)
            result = r;
    };
    // 0 equalizes THL, 1 THH, and a larger value both, THL first. The second pass is skipped after
    // a failure or an abort.
    if (params.eqTh > 1) {
        progressCalc.setSubProgressCount(2 * scans);
        note(equalizeSingleThreshold(false));
        if (result == 1 && !abortRequested)
            note(equalizeSingleThreshold(true));
    } else {
        progressCalc.setSubProgressCount(scans);
        note(equalizeSingleThreshold(params.eqTh == 1));
    }
    if (refresh)
        device->enableSensorRefresh(refreshWas, 0.0);
    device->setEqualize(false);
    device->unlockDevice(false);
    // An aborted run is no failure.
    return result == 1 || abortRequested;
}

// Masks each pixel with a non-zero value in the test frame and sends the result to the device. The
// frame and the configuration copy belong to this method, so each path out destroys the ones it
// received.
bool EqMpx3::digitalTest()
{
    unsigned good = 0, bad = 0;
    zv::IMpxFrame* frame = nullptr;
    const int rc = device->doDigitalTest(&good, &bad, &frame);
    if (rc != 0) {
        if (frame)
            frame->destroy();
        return false;
    }
    zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
    bool accepted = false;
    if (copy && frame) {
        FrameReader values(frame);
        // Bounded by the smaller of the two sizes, so neither the frame nor the configuration is
        // read past its end.
        const uint64_t n = std::min<uint64_t>(values.size, copy->size());
        for (uint64_t i = 0; i < n; ++i)
            if (values[i] != 0)
                copy->mask(uint32_t(i), true);
    }
    if (copy) {
        accepted = device->setPixCfg(copy) == 0;
        if (accepted)
            badPixels = bad;
        copy->destroy();
    }
    if (frame)
        frame->destroy();
    publish();
    return accepted;
}

// Counts refusals instead of stopping at the first, so each setting is attempted; a single refusal
// makes the whole call fail.
bool EqMpx3::setMpx3Params(bool thh)
{
    int failures = 0;
    failures += device->setEqualize(true) != 0;
    failures += device->setGain(params.gain) != 0;
    failures += device->setDiscCsmSpm(thh) != 0;
    failures += device->setCounterDepth(2) != 0;
    failures += device->setSelectCounter(0) != 0;
    failures += device->setColorMode(params.color) != 0;
    failures += device->setChargeSumming(params.csm) != 0;
    return failures == 0;
}

// THL thresholds have even DAC indices and THH ones odd. In colour mode the rest of the same
// parity follows: for THH 1, then 3, 5 and 7.
bool EqMpx3::setThreshold(int value, bool thh, bool colour, int chip)
{
    zv::IMpxDacs* dacs = device->dacs();
    const int first = thh ? 1 : 0;
    int failures = dacs->setDac(unsigned(first), chip, value) != 0;
    if (colour)
        for (int index = first + 2; index <= 7; index += 2)
            failures += dacs->setDac(unsigned(index), chip, value) != 0;
    return failures == 0;
}

uint8_t EqMpx3::interpolate(uint32_t h, uint32_t j, uint32_t target, double* sum)
{
    // Not found even with 26, so the pixel gets the highest adjustment.
    if (h > 510)
        return ADJ_HIGH;
    // Not found with 31, below the target, or no slope to interpolate along: 26 stays.
    if (j > 510 || h < target || j < target || j == h)
        return ADJ_LOW;
    // A straight line through the two measured points, 5 adjustment steps apart, solved for the
    // target and rounded up. With h = 20, j = 50 and target 10: -10 * 5 / 30 + 26 = 24.33, so 25.
    // With h = 30 and j = 20 it gives 36, which is clamped to 31 on return while the sum gets 36.
    const double v = std::ceil((double(target) - double(h)) * 5.0 / (double(j) - double(h)) + 26.0);
    if (sum)
        *sum += v;
    return uint8_t(std::clamp(v, 0.0, 31.0));
}

int EqMpx3::equalizeSingleThreshold(bool thh)
{
    const uint32_t target = params.eqTarget;
    const unsigned discIndex = DISC_DAC + (thh ? 2 : 0);
    zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
    // The cast gives null both for a missing copy and for a configuration of another type; only
    // the second leaves something to destroy.
    auto* cfg = dynamic_cast<zv::IMpx3PixCfg*>(copy);
    if (!cfg) {
        if (copy)
            copy->destroy();
        return 0;
    }
    // Destroys the copy on each of the many returns below.
    struct Release {
        zv::IMpxPixCfg* c;
        ~Release() { c->destroy(); }
    } release{copy};
    const uint64_t n = uint64_t(mChips) * CHIP_PIXELS;
    Buffer<uint8_t> adj;
    adj.resize(n);
    // Buffers are indexed by chip * 65536 + pixel. The first scans, including those for the disc
    // DAC, run with all adjustments at 31.
    std::fill(adj.data, adj.data + n, ADJ_HIGH);
    meanAdjustment = ADJ_HIGH;
    zv::IMpxDacs* dacs = device->dacs();
    std::vector<int> disc(mChips);
    // The current disc values serve as they are when the optimization is off.
    for (uint32_t c = 0; c < mChips; ++c)
        disc[c] = dacs->dac(discIndex, int(c));
    if (!setMpx3Params(thh))
        return -1;
    Buffer<uint16_t> p31, p26, pf;
    p31.resize(n);
    p26.resize(n);
    pf.resize(n);
    // Measures how far a chip's mean position moves when the disc DAC goes from 100 to 150. These
    // scans use spacing 1, so a single sub-grid covers all pixels.
    if (params.optimizeDacDisc) {
        emit sigOperationChanged("Optimizing Dac Disc", true);
        std::fill(disc.begin(), disc.end(), DISC_FIRST);
        if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, params.thlStep, 1, cfg, adj, pf, Disc1))
            return 0;
        if (abortRequested)
            return 1;
        emit sigNewDistrib();
        std::fill(disc.begin(), disc.end(), DISC_SECOND);
        if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, params.thlStep, 1, cfg, adj, pf, Disc2))
            return 0;
        if (abortRequested)
            return 1;
        const int lowest = std::max(dacs->minValue(discIndex), 0), highest = dacs->maxValue(discIndex);
        for (uint32_t c = 0; c < mChips; ++c) {
            // Positions per disc step: means of 60 and 110 give 50 / 50 = 1. A chip without any
            // found pixel has a mean that is not a number, and equal means give a slope of 0; the
            // finite check below catches what follows from both.
            const double slope = (mean[Disc2][c] - mean[Disc1][c]) / double(DISC_SECOND - DISC_FIRST);
            const double v = std::floor(double(target) / slope + 3.7 * sigma[Disc1][c] - mean[Disc1][c]) + 100;
            const double value = std::trunc(v + 0.5);
            // A value the disc DAC cannot take (or no value at all) keeps the chip's current one.
            disc[c] = std::isfinite(value) && value >= lowest && value <= highest ? int(value)
                                                                                  : dacs->dac(discIndex, int(c));
        }
    }
    emit sigOperationChanged("Equalization", true);
    if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, params.thlStep, params.spacing, cfg, adj, p31, Max))
        return 0;
    if (abortRequested)
        return 1;
    // The scan at 31 has its positions in p31, so the same adjustment buffer can be refilled for
    // the second point of the line.
    std::fill(adj.data, adj.data + n, ADJ_LOW);
    meanAdjustment = ADJ_LOW;
    // Tells the window to draw the next scan as a new curve. The first scan after an operation
    // change needs none, as the new plot starts at its first curve.
    emit sigNewDistrib();
    if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, params.thlStep, params.spacing, cfg, adj, p26, Min))
        return 0;
    if (abortRequested)
        return 1;
    double sum = 0;
    // The order of arguments matters: the position at 26 comes first, the one at 31 second.
    for (uint64_t k = 0; k < n; ++k)
        adj.data[k] = interpolate(p26.data[k], p31.data[k], target, &sum);
    // The lower bound keeps a negative sum of unclamped values from being converted to an unsigned
    // number.
    meanAdjustment = uint32_t(std::max(0.0, std::trunc(sum / double(mPixels) + 0.5)));
    emit sigNewDistrib();
    // Steps of 1 from here on, whatever step is set: the loops compare distances of single DAC
    // values.
    if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, 1, params.spacing, cfg, adj, pf, Int))
        return 0;
    if (abortRequested)
        return 1;

    emit sigOperationChanged("Fine tuning loops", true);
    // best holds for each pixel the adjustment that came closest to the target so far, and
    // bestDistance how close that was. Both start from the interpolated scan, so with no loops the
    // final scan uses the interpolated values.
    Buffer<uint8_t> best = adj;
    Buffer<uint32_t> bestDistance;
    bestDistance.resize(n);
    Buffer<uint8_t> done;
    done.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
        bestDistance.data[k] = uint32_t(std::abs(int(pf.data[k]) - int(target)));
        done.data[k] = 0;
    }
    for (uint32_t j = 0; j < params.loops; ++j) {
        loop = j;
        emit sigNewDistrib();
        for (uint64_t k = 0; k < n; ++k) {
            if (done.data[k])
                continue;
            const uint16_t p = pf.data[k];
            // One step per loop towards the target, kept within 0 and 31. A pixel on the target
            // keeps its value, cannot improve on distance 0, and so is done after the next scan.
            if (p > target && adj.data[k] > 0)
                --adj.data[k];
            else if (p < target && adj.data[k] <= 30)
                ++adj.data[k];
            // Must follow the step above: 511 normally lies over the target and would have lowered
            // the adjustment.
            if (p == NOT_FOUND)
                adj.data[k] = ADJ_HIGH;
        }
        // A refused step or an abort ends the loops: the next scan would only be refused too.
        if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, 1, params.fineTuneSpacingOn ? params.spacing : 1,
                              cfg, adj, pf, Eq))
            return 0;
        if (abortRequested)
            return 1;
        for (uint64_t k = 0; k < n; ++k) {
            if (done.data[k])
                continue;
            const uint32_t d = uint32_t(std::abs(int(pf.data[k]) - int(target)));
            // Only a strict improvement goes on. With target 10, a pixel at 14 goes from 25 to 24
            // and lands on 11: distance 1 beats 4 and is kept. At 23 it lands on 8: distance 2 is
            // worse, so it returns to 24 and stays there in later loops.
            if (d < bestDistance.data[k]) {
                best.data[k] = adj.data[k];
                bestDistance.data[k] = d;
            } else {
                done.data[k] = 1;
                adj.data[k] = best.data[k];
            }
        }
    }
    emit sigOperationChanged("Final scan", true);
    // Besides measuring the result this leaves it in the device: the scan sends these adjustments
    // first and restores that same configuration when it ends. Its statistics replace those of the
    // last loop.
    if (!scanWithDacDiscL(disc, thh, params.thlFrom, params.thlTo, 1, params.spacing, cfg, best, pf, Eq))
        return 0;
    return 1;
}

bool EqMpx3::scanWithDacDiscL(std::vector<int>& disc, bool thh, uint32_t from, uint32_t to, uint32_t step,
                              uint32_t spacing, zv::IMpx3PixCfg* cfg, const Buffer<uint8_t>& adj,
                              Buffer<uint16_t>& positions, Stat stat)
{
    ++scans;
    zv::IMpxDacs* dacs = device->dacs();
    const unsigned discIndex = DISC_DAC + (thh ? 2 : 0);
    for (uint32_t c = 0; c < mChips; ++c) {
        dacs->setDac(discIndex, int(c), disc[c]);
        for (uint32_t j = 0; j < CHIP_PIXELS; ++j) {
            const uint8_t value = adj.data[uint64_t(c) * CHIP_PIXELS + j];
            // Only the adjustment of the threshold in work is written. The other keeps what the
            // copy held when the pass began, which is how the THL result survives the THH pass.
            if (thh)
                cfg->setThhChip(j, int32_t(c), value);
            else
                cfg->setThlChip(j, int32_t(c), value);
        }
    }
    if (device->setPixCfg(cfg) != 0)
        return false;
    if (!thresholdFinder(positions, from, to, step, spacing, thh))
        return false;
    // Also reached after an abort, with the positions found so far; the caller tests the flag and
    // drops them.
    for (uint32_t c = 0; c < mChips; ++c) {
        const uint16_t* chip = positions.data + uint64_t(c) * CHIP_PIXELS;
        const double m = getMean(chip, CHIP_PIXELS);
        mean[stat][c] = m;
        sigma[stat][c] = getStdDev(chip, m, CHIP_PIXELS);
    }
    publish();
    return true;
}

bool EqMpx3::thresholdFinder(Buffer<uint16_t>& positions, uint32_t from, uint32_t to, uint32_t step, uint32_t spacing,
                             bool thh)
{
    // Scans run from high to low whichever way round the limits were given.
    const uint32_t hi = std::max(from, to), lo = std::min(from, to), range = hi - lo;
    const uint32_t subGrids = spacing * spacing;
    progressCalc.setCurrentSubProgressMaxCount(double(subGrids) * double(range / step));
    // saved is the configuration to put back at the end; work takes the spacing and the masks of
    // found pixels. The finish step restores the first and destroys both on every way out.
    zv::IMpxPixCfg* saved = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* work = device->createCopyOfPixCfg();
    auto finish = [&](bool result) {
        if (saved)
            device->setPixCfg(saved);
        if (saved)
            saved->destroy();
        if (work)
            work->destroy();
        publish();
        return result;
    };
    if (!saved || !work)
        return finish(false);
    const uint64_t n = uint64_t(mChips) * CHIP_PIXELS;
    std::vector<uint32_t> peak(n, 0);
    std::fill(positions.data, positions.data + n, NOT_FOUND);
    // One bin per threshold from 0 to hi for each chip. The bins add up over the sub-grids, so
    // each point sent to the plot is the total so far.
    std::vector<uint32_t> hist(size_t(mChips) * (uint64_t(hi) + 1), 0);
    notFound = mPixels;
    for (uint32_t s = 0; s < subGrids; ++s) {
        subStep = s;
        // Starts each sub-grid from the saved masks, dropping those of the previous sub-grid and
        // its found pixels.
        work->copyFromPixCfg(saved);
        work->setSpacingPixCfg(spacing, s);
        if (device->setPixCfg(work) != 0)
            return finish(false);
        // Signed, so that stepping below a lower limit of 0 ends the loop instead of wrapping
        // round.
        for (int64_t thr = hi; thr >= int64_t(lo); thr -= step) {
            currentThl = uint32_t(thr);
            // With range 200, step 2 and spacing 2 the maximum is 400; threshold 150 in the second
            // sub-grid gives 100 + 25 = 125.
            progressCalc.setCurrentSubProgressValue(double(uint64_t(s) * range / step + (hi - uint32_t(thr)) / step),
                                                    false);
            publish();
            // True because an abort is no failure; the configuration is still restored.
            if (abortRequested)
                return finish(true);
            if (!setThreshold(int(thr), thh, params.color, -1))
                return finish(false);
            if (device->doSimpleIntegralAcquisition(params.acqCount, params.acqTime, 0, "") != 0)
                return finish(false);
            zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
            if (!frame)
                return finish(false);
            // The order is needed for the chip-based index below and is undone before the
            // reference is given back, since the frame is shared with the device.
            frame->convertToChipByChip();
            FrameReader values(frame);
            for (uint32_t c = 0; c < mChips; ++c) {
                uint32_t k = 0;
                // The lowest threshold is acquired but not evaluated, so it never becomes a
                // position.
                if (uint32_t(thr) != lo) {
                    for (uint32_t j = 0; j < CHIP_PIXELS; ++j) {
                        const uint64_t i = uint64_t(c) * CHIP_PIXELS + j;
                        // Skips pixels outside the current sub-grid, and found ones that were
                        // masked, even while those masks have not been sent to the device yet.
                        if (i >= values.size || work->isMaskedChip(j, int32_t(c)))
                            continue;
                        const double count = values[i];
                        if (count <= double(params.thlLevel))
                            continue;
                        if (params.centroid) {
                            // The highest count; on an equal one the first, higher threshold stays.
                            if (count <= double(peak[i]))
                                continue;
                            if (positions.data[i] == NOT_FOUND)
                                --notFound;
                            // Capped at 510, so that a pixel found at threshold 600 does not look
                            // like one that was not found.
                            positions.data[i] = uint16_t(std::min<int64_t>(thr, NOT_FOUND - 1));
                            peak[i] = uint32_t(std::min(count, double(UINT32_MAX)));
                            if (params.maskFound)
                                work->maskChip(j, int32_t(c), true);
                            // Counts each new highest count, so without masking one pixel can add
                            // to several bins; the other mode counts it once.
                            ++k;
                        } else if (positions.data[i] == NOT_FOUND) {
                            positions.data[i] = uint16_t(std::min<int64_t>(thr, NOT_FOUND - 1));
                            --notFound;
                            ++k;
                        }
                    }
                }
                // Same layout as the allocation: hi + 1 bins for each chip, indexed by the
                // threshold itself.
                const size_t bin = size_t(c) * (uint64_t(hi) + 1) + size_t(thr);
                hist[bin] += k;
                emit sigDistribPoint(int(c), int(thr), int(hist[bin]));
                if (params.maskFound && k > MASK_PUSH)
                    device->setPixCfg(work);
            }
            frame->convertFromChipByChip();
            frame->decRefCount();
            if (uint64_t(thr) < uint64_t(lo) + step)
                break;
        }
    }
    progressCalc.setCurrentSubProgressFinished();
    return finish(true);
}

double EqMpx3::getMean(const uint16_t* positions, uint32_t count)
{
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (inStats(positions[i])) {
            sum += positions[i];
            ++n;
        }
    // Not a number rather than 0, so a chip without found pixels cannot pass for one with a real
    // mean.
    return n ? sum / double(n) : std::numeric_limits<double>::quiet_NaN();
}

// Divides by the number of positions used, not by one less, and expects the mean of the same
// positions.
double EqMpx3::getStdDev(const uint16_t* positions, double m, uint32_t count)
{
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (inStats(positions[i])) {
            const double d = positions[i] - m;
            sum += d * d;
            ++n;
        }
    return n && sum > 0 ? std::sqrt(sum / double(n)) : 0.0;
}

// Ignores the not-found mark; 0 means that no position was found, or none above 0.
int EqMpx3::findMaximalThreashold(const uint16_t* positions, uint32_t count)
{
    int best = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (positions[i] <= 510)
            best = std::max(best, int(positions[i]));
    return best;
}

// Returns the result it is given, so a caller can log and return in one statement. The text is
// formatted once and then copied under the lock for the window.
bool EqMpx3::logError(bool result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lastError = formatText(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(shownGuard);
    shownError = lastError;
    return result;
}

// Copies the worker's unguarded fields for the window. Call it after changing them, and from the
// thread that owns them at that time.
void EqMpx3::publish()
{
    std::lock_guard<std::mutex> hold(shownGuard);
    shown.subStep = subStep;
    shown.currentThl = currentThl;
    shown.loop = loop;
    shown.meanAdjustment = meanAdjustment;
    shown.badPixels = badPixels;
    shown.notFound = notFound;
    for (int s = 0; s < STATS; ++s) {
        shown.means[s] = mean[s];
        shown.sigmas[s] = sigma[s];
    }
}

// Returns a copy made under the lock, so the caller can use it while the worker goes on.
EqMpx3::Display EqMpx3::display() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shown;
}

std::string EqMpx3::lastErrorText() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shownError;
}

} // namespace PluginEqualization
