/*
 * Equalizes the pixel thresholds of a multi-chip detector: it finds where each pixel starts to
 * count at both ends of its adjustment range and picks bits that bring those points together. A
 * run goes through launch(), which claims the running flag and starts one worker thread for either
 * the full sequence or a final scan alone. The stages share the per-chip limits in scanFrom and
 * scanTo and the per-type edge, flag and histogram buffers, so their order matters: the min and
 * max scans feed the interpolation, and the equalized scan feeds the masking and the final THL.
 * Other threads read copies that report() publishes under a mutex.
 */
#include "eqmpx2.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "eqcommon.h"
#include "threads.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

namespace PluginEqualization {

namespace {

const char* ENGINE_SECTION = "Settings";
const char* PARAMS_SECTION = "EqSettings";
// Fixed values of the stages.
constexpr uint32_t RANGE_STEP = 4;
// Widens the range found by the search at both ends, because the search looks at a third of the
// pixels and moves in steps of RANGE_STEP.
constexpr uint32_t RANGE_MARGIN = 50;
// The window and step give (1000 - 200) / 5 = 160 acquisitions for each of the three scans of the
// FBK stage. They take FBK_SCAN_TIME and not the acquisition time of the parameters.
constexpr uint32_t FBK_SCAN_FROM = 200;
constexpr uint32_t FBK_SCAN_TO = 1000;
constexpr uint32_t FBK_SCAN_STEP = 5;
constexpr double FBK_SCAN_TIME = 0.001;
// The furthest a chip's THL may move in the threshold adjustment; it also scales that stage's
// progress.
constexpr uint32_t TH_ADJ_SPAN = 100;
// Signed 16-bit frames never count higher.
constexpr uint32_t MAX_TH_COUNT = 32767;

uint32_t readU32(const zv::ISettings* s, const char* section, const char* key, uint32_t current)
{
    // The settings hold signed numbers, so a value above 2147483647 is stored as a negative one
    // and comes back unchanged through the same casts. A hand-written -1 turns into 4294967295,
    // which is why fields that drive loops are clamped or checked elsewhere.
    return uint32_t(s->getInt(section, key, int32_t(current)));
}

// A stored time that is not a finite number keeps the current one.
double readTime(const zv::ISettings* s, const char* section, const char* key, double current)
{
    const double v = s->getDouble(section, key, current);
    return std::isfinite(v) ? v : current;
}

// Holds a frame for reading: locked and in chip-by-chip order; put back as it came.
class HeldFrame
{
public:
    // Takes over the reference the caller got from lastAcqFrameRefInc(). A null frame is accepted
    // and makes the whole object idle, so users must test the frame member before they read it.
    explicit HeldFrame(zv::IMpxFrame* f) : frame(f)
    {
        if (!frame)
            return;
        locked = frame->lock(500) == 0;
        frame->convertToChipByChip();
    }
    // Undoes the constructor in reverse: the pixel order goes back while the lock and the
    // reference are still held, since after decRefCount() the frame may be gone. The unlock
    // depends on the lock having been granted.
    ~HeldFrame()
    {
        if (!frame)
            return;
        frame->convertFromChipByChip();
        if (locked)
            frame->unlock();
        frame->decRefCount();
    }
    // A copy would give back the same reference twice.
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;
    zv::IMpxFrame* frame;

private:
    bool locked = false;
};

} // namespace

// ---- Parameters

void EqMpx2Params::saveToSettings(zv::ISettings* s, const char* section) const
{
    if (!s)
        return;
    // Every key here must match the one in loadFromSettings(), including its type, or the value is
    // lost on the next load.
    s->setInt(section, "EqType", int32_t(eqType));
    s->setInt(section, "EqThlThh", int32_t(eqThlThh));
    s->setInt(section, "ThCount", int32_t(thCount));
    s->setDouble(section, "AcqTime", acqTime);
    s->setInt(section, "Count", int32_t(count));
    s->setInt(section, "Spacing", int32_t(spacing));
    s->setBool(section, "AutoRange", autoRange);
    s->setInt(section, "ThlFrom", int32_t(thlFrom));
    s->setInt(section, "ThlTo", int32_t(thlTo));
    s->setInt(section, "ThlStep", int32_t(thlStep));
    s->setBool(section, "TotMode", totMode);
    s->setBool(section, "FbkOptim", fbkOptim);
    s->setInt(section, "FbkFrom", int32_t(fbkFrom));
    s->setInt(section, "FbkTo", int32_t(fbkTo));
    s->setInt(section, "FbkTarget", int32_t(fbkTarget));
    s->setBool(section, "ThAdjEnabled", thAdjEnabled);
    s->setInt(section, "ThAdjCount", int32_t(thAdjCount));
    s->setDouble(section, "ThAdjTime", thAdjTime);
    s->setInt(section, "ThAdjPixelCount", int32_t(thAdjPixelCount));
    s->setInt(section, "ThAdjRepeatCount", int32_t(thAdjRepeatCount));
    s->setInt(section, "ThAdjDecThl", int32_t(thAdjDecThl));
    s->setBool(section, "ThlCoarseEnabled", thlCoarseEnabled);
    s->setInt(section, "ThlCoarse", int32_t(thlCoarse));
    s->setBool(section, "ResetPixCfg", resetPixCfg);
    s->setBool(section, "DoDigitalTest", doDigitalTest);
}

void EqMpx2Params::loadFromSettings(zv::ISettings* s, const char* section)
{
    if (!s)
        return;
    // The current values go in as defaults. Apart from non-finite times nothing is checked here;
    // checkParams() turns down unusable steps, spacings and counts when a run starts.
    eqType = readU32(s, section, "EqType", eqType);
    eqThlThh = readU32(s, section, "EqThlThh", eqThlThh);
    thCount = readU32(s, section, "ThCount", thCount);
    acqTime = readTime(s, section, "AcqTime", acqTime);
    count = readU32(s, section, "Count", count);
    spacing = readU32(s, section, "Spacing", spacing);
    autoRange = s->getBool(section, "AutoRange", autoRange);
    thlFrom = readU32(s, section, "ThlFrom", thlFrom);
    thlTo = readU32(s, section, "ThlTo", thlTo);
    thlStep = readU32(s, section, "ThlStep", thlStep);
    totMode = s->getBool(section, "TotMode", totMode);
    fbkOptim = s->getBool(section, "FbkOptim", fbkOptim);
    fbkFrom = readU32(s, section, "FbkFrom", fbkFrom);
    fbkTo = readU32(s, section, "FbkTo", fbkTo);
    fbkTarget = readU32(s, section, "FbkTarget", fbkTarget);
    thAdjEnabled = s->getBool(section, "ThAdjEnabled", thAdjEnabled);
    thAdjCount = readU32(s, section, "ThAdjCount", thAdjCount);
    thAdjTime = readTime(s, section, "ThAdjTime", thAdjTime);
    thAdjPixelCount = readU32(s, section, "ThAdjPixelCount", thAdjPixelCount);
    thAdjRepeatCount = readU32(s, section, "ThAdjRepeatCount", thAdjRepeatCount);
    thAdjDecThl = readU32(s, section, "ThAdjDecThl", thAdjDecThl);
    thlCoarseEnabled = s->getBool(section, "ThlCoarseEnabled", thlCoarseEnabled);
    thlCoarse = readU32(s, section, "ThlCoarse", thlCoarse);
    resetPixCfg = s->getBool(section, "ResetPixCfg", resetPixCfg);
    doDigitalTest = s->getBool(section, "DoDigitalTest", doDigitalTest);
}

void EqMpx2::saveToSettings(zv::ISettings* s) const
{
    if (!s)
        return;
    s->setBool(ENGINE_SECTION, "MaskFoundPixels", maskFoundPixels);
    s->setInt(ENGINE_SECTION, "FindRangeFrom", int32_t(findRangeFrom));
    s->setInt(ENGINE_SECTION, "FindRangeTo", int32_t(findRangeTo));
    s->setInt(ENGINE_SECTION, "MaskFoundPixelsCount", int32_t(maskFoundPixelsCount));
    s->setInt(ENGINE_SECTION, "RepeatAcq", int32_t(repeatAcq));
    params.saveToSettings(s, PARAMS_SECTION);
}

void EqMpx2::loadFromSettings(zv::ISettings* s)
{
    if (!s)
        return;
    maskFoundPixels = s->getBool(ENGINE_SECTION, "MaskFoundPixels", maskFoundPixels);
    // The range search steps the THL DAC (0-1023; the end is not scanned), and a stored
    // negative number must not become a search of four billion steps.
    const int32_t from = s->getInt(ENGINE_SECTION, "FindRangeFrom", int32_t(findRangeFrom));
    const int32_t to = s->getInt(ENGINE_SECTION, "FindRangeTo", int32_t(findRangeTo));
    // The upper limit is thlMax + 1 because the loop stops before the end value; with 1023 as the
    // highest THL, an end of 1024 still lets the search reach the top. A stored -1 becomes 0.
    findRangeFrom = uint32_t(std::clamp<int32_t>(from, 0, int32_t(thlMax) + 1));
    findRangeTo = uint32_t(std::clamp<int32_t>(to, 0, int32_t(thlMax) + 1));
    maskFoundPixelsCount = readU32(s, ENGINE_SECTION, "MaskFoundPixelsCount", maskFoundPixelsCount);
    // Read as signed and clamped before the cast, so -1 gives 0 attempts rather than four billion,
    // and 500 gives 100.
    const int32_t repeat = s->getInt(ENGINE_SECTION, "RepeatAcq", int32_t(repeatAcq));
    repeatAcq = uint32_t(std::clamp<int32_t>(repeat, 0, 100));
    params.loadFromSettings(s, PARAMS_SECTION);
}

// ---- Life

EqMpx2::EqMpx2(zv::IDevMpx2* dev) : device(dev)
{
    // Without a device the counts are not taken from it, and checkParams() ends a run before any
    // device call.
    if (device) {
        timepix = device->isTimepix();
        mChips = device->chipCount();
        mPixels = device->pixelCount();
    }
}

EqMpx2::~EqMpx2()
{
    // The engine owns these copies from the start of a full run until the next one replaces them
    // or until here.
    if (savedPixCfg)
        savedPixCfg->destroy();
    if (savedDacs)
        savedDacs->destroy();
}

int EqMpx2::start() { return launch(false); }

int EqMpx2::doFinalScan() { return launch(true); }

int EqMpx2::launch(bool finalOnly)
{
    bool idle = false;
    // The exchange tests and sets the flag in one step, so two callers cannot both start a worker.
    // The loser gets -1 and leaves the other run's abort request and mode untouched.
    if (!running.compare_exchange_strong(idle, true))
        return -1;
    abortRequested = false;
    finalScanOnly = finalOnly;
    // The flag is already claimed here, so a failed start must clear it again, or every later
    // launch would return -1. The error text is published before that.
    if (ThreadWrapper::start(&EqMpx2::equalizationFuncWrapper, this) != 0) {
        succeeded = false;
        aborted = false;
        logError(false, "Cannot start the equalization thread.");
        running = false;
        return -2;
    }
    return 0;
}

bool EqMpx2::waitIdle(int timeoutMs) { return waitCleared(running, timeoutMs); }

// Puts back the configuration and DACs from before the last full run. The result is the sum of
// both device codes: 0 when both were accepted or when nothing has been saved yet.
int EqMpx2::rollback()
{
    // The worker replaces and uses the saved copies.
    if (running)
        return -1;
    int result = 0;
    if (savedPixCfg)
        result += device->setPixCfg(savedPixCfg);
    if (savedDacs)
        result += device->setDacs(savedDacs);
    return result;
}

void EqMpx2::equalizationFuncWrapper(void* engine) { static_cast<EqMpx2*>(engine)->equalizationFunc(); }

void EqMpx2::equalizationFunc()
{
    // Runs on the worker thread. finalScanOnly was set by launch() before the thread started and
    // is not changed while running is true.
    aborted = false;
    if (finalScanOnly)
        runFinalScanOnly();
    else
        runFull();
    // The finished report is the worker's last use of the callbacks; running goes false
    // only after it, so that the owner's wait covers it.
    report(true);
    running = false;
}

bool EqMpx2::checkParams()
{
    if (!device)
        return logError(false, "No device.");
    // The buffers are indexed as chip * CHIP_PIXELS + offset, so the pixel count must be exactly
    // that product. It is formed in 64 bits so that a large chip count cannot wrap into a match.
    if (mChips == 0 || uint64_t(mChips) * CHIP_PIXELS != mPixels)
        return logError(false, "Unsupported device: %u pixels on %u chips (65536 pixels per chip expected).",
                        mPixels, mChips);
    // A zero step would divide by zero in the progress total and keep the scan loop at the same
    // offset for ever.
    if (params.thlStep == 0)
        return logError(false, "Invalid threshold step 0.");
    // Spacing 0 gives 0 * 0 = 0 sub-grids, and the scan would report success without one
    // acquisition.
    if (params.spacing == 0)
        return logError(false, "Invalid spacing 0.");
    if (params.thCount > MAX_TH_COUNT)
        return logError(false, "Invalid threshold count %u (at most %u).", params.thCount, MAX_TH_COUNT);
    return true;
}

void EqMpx2::initData()
{
    const uint64_t pixels = uint64_t(mChips) * CHIP_PIXELS;
    // Sizes and clears everything the scans fill. Found flags left over from an earlier run would
    // make evaluateScanStep() skip those pixels.
    sizeZeroed(scanFrom, mChips);
    sizeZeroed(scanTo, mChips);
    for (int t = 0; t < TYPES; ++t) {
        sizeZeroed(edgeThl[t], pixels);
        sizeZeroed(foundFlags[t], pixels);
        sizeZeroed(hist[t], uint64_t(mChips) * THL_BINS);
        sizeZeroed(mean[t], mChips);
        sizeZeroed(sigma[t], mChips);
    }
    for (uint32_t c = 0; c < mChips; ++c) {
        // All chips start with the limits from the parameters; findRange() later gives each chip
        // its own.
        scanFrom.data[c] = params.thlFrom;
        scanTo.data[c] = params.thlTo;
    }
    maskedCount = 0;
    // From here on report() may copy the means and sigmas, and a final scan alone no longer sets
    // the buffers up.
    dataReady = true;
}

void EqMpx2::setPixelModes(uint8_t mode)
{
    // Does nothing on other devices. On a Timepix the cast gives null if the configuration has no
    // mode interface, and the modes then stay as they are.
    if (!timepix)
        return;
    if (auto* tpx = dynamic_cast<zv::IMpx2TpxPixCfg*>(device->pixCfg()))
        tpx->setModeAll(mode);
}

void EqMpx2::runFull()
{
    // Set first, so that a run ending at the checks or at the device lock counts as failed.
    succeeded = false;
    if (!checkParams())
        return;
    initData();
    if (device->lockDevice() != 0) {
        logError(false, "Cannot lock device.");
        return;
    }
    // The previous error stays readable until a run has passed its checks and holds the device.
    lastError.clear();
    if (savedPixCfg)
        savedPixCfg->destroy();
    if (savedDacs)
        savedDacs->destroy();
    // Both copies are taken before the reset and the coarse THL below, so that the failure path
    // and rollback() return to the state before the run.
    savedPixCfg = device->createCopyOfPixCfg();
    savedDacs = device->createCopyOfDacs();

    if (params.resetPixCfg)
        device->pixCfg()->setDefault();
    // Sets the direction of every scan: upwards in THL for positive polarity, downwards for
    // negative. It also decides which end of the bit range belongs to AdjMin and AdjMax.
    negativePolarity = !device->isPolarityPositive(-1);
    if (params.thlCoarseEnabled)
        for (uint32_t c = 0; c < mChips; ++c)
            device->dacs()->setDac(thlCoarseDacIndex, int(c), int(params.thlCoarse));
    if (params.totMode)
        setPixelModes(0);

    progress = 0;
    // Each stage is worth 100. The two threshold scans give 200, so a run with automatic range and
    // threshold adjustment but no FBK stage totals 400.
    progressTotal = (params.autoRange ? 300 : 200) + (params.fbkOptim ? 100 : 0) + (params.thAdjEnabled ? 100 : 0);

    bool ok = true;
    if (params.doDigitalTest && !digitalTest())
        ok = logError(false, "Digital test failed");
    if (ok && params.fbkOptim) {
        ok = doFbkOptimization();
        // A finished stage's share is in the progress value: its sub-progress starts over, so
        // that the shown percentage never passes 100.
        progress += 100;
        subProgress = 0;
        if (!ok)
            logError(false, "Optimizing FBK failed");
    }
    if (ok) {
        // The FBK stage has put its own window into these buffers, so the limits from the
        // parameters go back in before the range search or the scan uses them.
        for (uint32_t c = 0; c < mChips; ++c) {
            scanFrom.data[c] = params.thlFrom;
            scanTo.data[c] = params.thlTo;
        }
    }
    const uint8_t scanMode = params.totMode ? 1 : 0;
    if (ok && params.autoRange) {
        setPixelModes(scanMode);
        ok = findRange();
        progress += 100;
        subProgress = 0;
        if (!ok)
            logError(false, "Finding range failed");
    }
    bool success = false;
    if (ok) {
        setPixelModes(scanMode);
        if (!thresholdScan(false))
            ok = logError(false, "Threshold Scan failed");
        subProgress = 0;
        progress += 100;
    }
    if (ok) {
        // The interpolation aims at a point between these two means, so both must exist before it
        // runs.
        calculateDistribStats(AdjMin);
        calculateDistribStats(AdjMax);
        report(false);
        interpolateAdjBits();
        const bool finalOk = thresholdScan(true);
        if (!finalOk && !abortRequested)
            logError(false, "Threshold Scan failed");
        // This order is needed: the masking relies on the found flags of the scan just done, and
        // the final THL on the mean computed here.
        calculateDistribStats(AdjEq);
        maskUnresponsive();
        maskedCount = device->pixCfg()->maskedCount();
        // With k = 0 each chip's THL goes to the mean of its equalized edges, which is where the
        // threshold adjustment starts.
        setFinalThlSigma(0.0);
        subProgress = 0;
        progress += 100;
        success = finalOk;
        // A final scan that was refused or aborted ends the run here: the adjustment would
        // only measure a device that no longer answers.
        if (finalOk && params.thAdjEnabled) {
            success = doThAdj();
            if (!success && !abortRequested)
                logError(false, "Threshold adjustment failed");
            progress += 100;
            subProgress = 0;
        }
        maskedCount = device->pixCfg()->maskedCount();
    }
    // A failed run puts the device back as it was. An aborted one counts as succeeded and leaves
    // the device as it stands; rollback() can still restore it.
    if (!success) {
        if (!abortRequested) {
            if (savedPixCfg)
                device->setPixCfg(savedPixCfg);
            if (savedDacs)
                device->setDacs(savedDacs);
        }
        success = abortRequested;
    }
    aborted = abortRequested.load();
    succeeded = success;
    // No path returns between the lock and here, so the unlock is reached for failed and aborted
    // runs too.
    device->unlockDevice(false);
}

void EqMpx2::runFinalScanOnly()
{
    succeeded = false;
    if (!checkParams())
        return;
    if (!dataReady)
        initData();
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = params.thlFrom;
        scanTo.data[c] = params.thlTo;
    }
    succeeded = true;
    progress = 0;
    progressTotal = 100;
    // Local copies, taken before the pixel modes change, so the device gets back its modes, masks
    // and THL after the scan. The copies that rollback() uses stay those of the last full run.
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    negativePolarity = !device->isPolarityPositive(-1);
    if (params.totMode)
        setPixelModes(1);
    // A refused scan is a failure; an aborted one is not.
    succeeded = thresholdScan(true) || abortRequested;
    if (!succeeded)
        logError(false, "Threshold Scan failed");
    calculateDistribStats(AdjEq);
    if (dacs)
        device->setDacs(dacs);
    if (cfg)
        device->setPixCfg(cfg);
    aborted = abortRequested.load();
    // Runs before the copies are released but after the device is restored, so the owner's
    // callback already meets the original settings.
    report(false);
    if (dacs)
        dacs->destroy();
    if (cfg)
        cfg->destroy();
}

// ---- Stages

bool EqMpx2::digitalTest()
{
    stageName = "Digital Test";
    report(false);
    unsigned badCount = 0;
    zv::IMpxFrame* frame = nullptr;
    const int rc = device->doDigitalTest(nullptr, &badCount, &frame);
    // Without a frame there is nothing to judge the pixels by, so the stage fails whatever the
    // return code says.
    if (!frame)
        return false;
    zv::IMpxPixCfg* copy = device->createCopyOfPixCfg();
    if (copy) {
        // A pixel with any count in the test frame is bad and gets masked. The frame stays in its
        // own order because mask() takes that same index, unlike maskChip(), which takes a chip
        // and an offset. The smaller of both sizes bounds the loop.
        FrameReader values(frame);
        const uint64_t n = std::min<uint64_t>(copy->size(), values.size);
        for (uint64_t i = 0; i < n; ++i)
            if (values[i] > 0) {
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

bool EqMpx2::doFbkOptimization()
{
    stageName = "FBK Optimization";
    subProgress = 0;
    report(false);
    device->pixCfg()->setThlAll(7);
    // Stored so that report() shows the window being scanned; the scan itself gets its limits as
    // arguments.
    for (uint32_t c = 0; c < mChips; ++c) {
        scanFrom.data[c] = FBK_SCAN_FROM;
        scanTo.data[c] = FBK_SCAN_TO;
    }
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    if (!dacs)
        return false;
    std::vector<uint32_t> p1, p2;
    // Each early exit has to release the DAC copy, so they all go through this.
    const auto fail = [&] {
        dacs->destroy();
        return false;
    };
    dacs->setDac(fbkDacIndex, -1, int(params.fbkFrom));
    if (device->setDacs(dacs) != 0 || !scanThresholdGetMax(FBK_SCAN_FROM, FBK_SCAN_TO, FBK_SCAN_STEP, FBK_SCAN_TIME, 0, p1))
        return fail();
    subProgress = 33;
    report(false);
    dacs->setDac(fbkDacIndex, -1, int(params.fbkTo));
    if (device->setDacs(dacs) != 0 || !scanThresholdGetMax(FBK_SCAN_FROM, FBK_SCAN_TO, FBK_SCAN_STEP, FBK_SCAN_TIME, 1, p2))
        return fail();
    subProgress = 66;
    report(false);
    const int fbkMin = std::max(dacs->minValue(fbkDacIndex), 0);
    const int fbkMax = dacs->maxValue(fbkDacIndex);
    for (uint32_t c = 0; c < mChips; ++c) {
        // Equal peaks give no slope and would divide by zero. A chip that never counted has peak 0
        // in both scans and ends the stage here too.
        if (p2[c] == p1[c])
            return fail();
        // A straight line through the two measured points, solved for the target. With FBK 100 and
        // 140 giving peaks 400 and 480, the slope is 0.5; a target of 440 gives 40 * 0.5 + 100 =
        // 120, and the added 0.5 makes the truncation round.
        const double slope = (double(params.fbkTo) - double(params.fbkFrom)) / (double(p2[c]) - double(p1[c]));
        const double fbk = std::trunc((double(params.fbkTarget) - double(p1[c])) * slope + double(params.fbkFrom) + 0.5);
        // A value past the DAC's range would be refused and leave FBK at the second value.
        dacs->setDac(fbkDacIndex, int(c), int(std::clamp(fbk, double(fbkMin), double(std::max(fbkMax, fbkMin)))));
    }
    std::vector<uint32_t> check;
    // Scans once more with the computed values, so that the callback gets the resulting
    // distribution as type 2. The stage's result depends on this scan running through, not on
    // where its peaks lie.
    if (device->setDacs(dacs) != 0 || !scanThresholdGetMax(FBK_SCAN_FROM, FBK_SCAN_TO, FBK_SCAN_STEP, FBK_SCAN_TIME, 2, check))
        return fail();
    dacs->destroy();
    subProgress = 100;
    report(false);
    return true;
}

// Finds for each chip the THL at which the most pixels count for the first time. A chip without
// any counts keeps peak 0.
bool EqMpx2::scanThresholdGetMax(uint32_t from, uint32_t to, uint32_t step, double time, int type,
                                 std::vector<uint32_t>& peaks)
{
    peaks.assign(mChips, 0);
    // Taken after the caller has set FBK, so putting it back at the end undoes the THL steps and
    // leaves FBK alone.
    zv::IMpxDacs* restore = device->createCopyOfDacs();
    zv::IMpxDacs* work = device->createCopyOfDacs();
    if (!restore || !work) {
        if (restore)
            restore->destroy();
        if (work)
            work->destroy();
        return false;
    }
    std::vector<uint8_t> seen(size_t(mChips) * CHIP_PIXELS, 0);
    std::vector<uint32_t> best(mChips, 0);
    // Every step ends the scan when it is refused (an abort, a removed device): the steps
    // after it would only be refused as well.
    bool ok = true;
    for (uint32_t t = from; t < to; t += step) {
        if (abortRequested) {
            ok = false;
            break;
        }
        // Mirrors the window for negative polarity: from 200 to 1000 in steps of 5, the first THL
        // is 1000 and the last 205.
        const uint32_t thl = negativePolarity ? from + to - t : t;
        currentThl = thl;
        report(false);
        work->setDac(thlDacIndex, -1, int(thl));
        if (device->setDacs(work) != 0 || device->doSimpleAcquisition(1, time, 0, nullptr) != 0) {
            ok = false;
            break;
        }
        HeldFrame held(device->lastAcqFrameRefInc());
        if (!held.frame) {
            ok = false;
            break;
        }
        FrameReader values(held.frame);
        for (uint32_t c = 0; c < mChips; ++c) {
            uint32_t fresh = 0;
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                // A pixel is counted once, at its first response, so that pixels which go on
                // counting do not hide the peak.
                if (i >= values.size || seen[i] || values[i] <= 0)
                    continue;
                seen[i] = 1;
                ++fresh;
            }
            // The strict comparison keeps the first of several equal steps in scan order.
            if (fresh > best[c]) {
                best[c] = fresh;
                peaks[c] = thl;
            }
            if (distribCallback)
                distribCallback(int(c), 0, type, int(thl), double(fresh), callbackUser);
        }
    }
    device->setDacs(restore);
    restore->destroy();
    work->destroy();
    return ok;
}

bool EqMpx2::findRange()
{
    subProgress = 0;
    stageName = "Finding Range";
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    // What the search changes goes back afterwards: the configuration as the stages before
    // left it, with the digital test's masks, not the one from before the run.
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
    // Opens every third pixel and sets the open ones in turn to the lowest and the highest
    // adjustment: offsets 0, 6, 12 get one end and 3, 9, 15 the other. The search thus covers both
    // extremes in one pass; negative polarity swaps the two.
    cfg->maskAll(true);
    for (uint32_t c = 0; c < mChips; ++c)
        for (uint32_t k = 0; k < CHIP_PIXELS; k += 3) {
            cfg->maskChip(k, int32_t(c), false);
            const bool low = (k % 6 == 0) != negativePolarity;
            cfg->setThlChip(k, int32_t(c), low ? 0 : top);
        }
    if (device->setPixCfg(cfg) != 0) {
        release();
        return false;
    }

    std::vector<uint8_t> seen(size_t(mChips) * CHIP_PIXELS, 0);
    std::vector<uint32_t> first(mChips, 0), last(mChips, thlMax + 1);
    std::vector<uint8_t> answered(mChips, 0);
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    if (!dacs) {
        release();
        return false;
    }
    bool ok = true;
    const uint32_t from = findRangeFrom, to = findRangeTo;
    for (uint32_t t = from; t < to && ok; t += RANGE_STEP) {
        const uint32_t thl = negativePolarity ? to - t + from : t;
        currentThl = thl;
        // The loop condition guarantees to > from, so the division is defined. With an empty
        // search range the loop is skipped and every chip gets the full THL range below.
        subProgress = double((t - from) * 100 / (to - from));
        report(false);
        ok = dacs->setDac(thlDacIndex, -1, int(thl)) == 0 && device->setDacs(dacs) == 0;
        if (!ok)
            break;
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0) {
            ok = false;
            break;
        }
        HeldFrame held(device->lastAcqFrameRefInc());
        if (!held.frame) {
            ok = false;
            break;
        }
        FrameReader values(held.frame);
        for (uint32_t c = 0; c < mChips; ++c) {
            uint32_t fresh = 0;
            for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
                const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
                if (i >= values.size || values[i] < double(params.thCount))
                    continue;
                // last moves when a new pixel responds, not when a known one counts again, so
                // pixels that stay noisy do not stretch the range.
                if (!seen[i]) {
                    seen[i] = 1;
                    ++fresh;
                    last[c] = thl;
                }
                if (!answered[c]) {
                    answered[c] = 1;
                    first[c] = thl;
                }
            }
            if (distribCallback)
                distribCallback(int(c), 0, AdjMin, int(thl), double(fresh), callbackUser);
        }
        // Leaves without an error, so that the configuration is still put back below; the
        // threshold scan that follows sees the same flag and stops.
        if (abortRequested)
            break;
    }
    dacs->destroy();
    if (!ok) {
        release();
        return false;
    }
    for (uint32_t c = 0; c < mChips; ++c) {
        // A chip with no response cannot be narrowed down and is scanned over the whole DAC.
        if (!answered[c]) {
            scanFrom.data[c] = 0;
            scanTo.data[c] = thlMax;
            continue;
        }
        // A negative scan runs downwards, so its first response is the upper limit and its last
        // the lower one.
        const uint32_t lo = negativePolarity ? last[c] : first[c];
        const uint32_t hi = negativePolarity ? first[c] : last[c];
        // First and last responses at 400 and 520 give 350 to 570. The test before the subtraction
        // keeps the unsigned value from wrapping below 0.
        scanFrom.data[c] = lo > RANGE_MARGIN ? lo - RANGE_MARGIN : 0;
        scanTo.data[c] = std::min(hi + RANGE_MARGIN, thlMax);
    }
    const bool restored = device->setPixCfg(before) == 0;
    release();
    return restored;
}

// Turns a step offset shared by all chips into a chip's own THL. With limits 100 to 200, offset 10
// gives 110 for positive and 190 for negative polarity. Results stay between 0 and thlMax, which
// the histogram index in evaluateScanStep() relies on.
uint32_t EqMpx2::scanThl(uint32_t chip, uint32_t offset) const
{
    if (!negativePolarity)
        return uint32_t(std::min<uint64_t>(uint64_t(scanFrom.data[chip]) + offset, thlMax));
    const uint32_t end = std::min(scanTo.data[chip], thlMax);
    return end > offset ? end - offset : 0;
}

bool EqMpx2::thresholdScan(bool final)
{
    // ref keeps the configuration as the scan found it, while work is rebuilt for each sub-grid
    // and collects the masks of found pixels.
    zv::IMpxPixCfg* ref = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* work = device->createCopyOfPixCfg();
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    auto cleanUp = [&] {
        if (ref)
            ref->destroy();
        if (work)
            work->destroy();
        if (dacs)
            dacs->destroy();
    };
    if (!ref || !work || !dacs) {
        cleanUp();
        return false;
    }
    // All chips step together, so the widest range sets the number of steps; chips with a narrower
    // one run on past their limit, held at the end of the DAC.
    const uint32_t range = maxRange(scanFrom.data, scanTo.data, mChips);
    stageName = "Equalization";
    subProgress = 0;
    const uint32_t types = final ? 1 : 2;
    const uint32_t subGrids = params.spacing * params.spacing;
    // Expected number of steps for the progress. Spacing 4 means 16 sub-grids; with two types, a
    // range of 100 and step 1 that is 3200.
    const double total = double(subGrids) * types * double(range / params.thlStep);
    double counter = 0;
    bool ok = true;
    for (uint32_t s = 0; s < subGrids && ok; ++s) {
        for (uint32_t p = 0; p < types && ok; ++p) {
            const int type = final ? AdjEq : (p == 0 ? AdjMax : AdjMin);
            spacingIndex = s;
            if (!setAdjBits(type, s, work, ref)) {
                ok = false;
                break;
            }
            uint32_t foundCount = 0;
            // The 64-bit counter cannot wrap when a large range and step are added up, which a
            // 32-bit one could do without ever reaching the end.
            for (uint64_t step = 0; step < range; step += params.thlStep) {
                const uint32_t offset = uint32_t(step);
                counter += 1;
                subProgress = total > 0 ? counter * 100 / total : 0;
                currentThl = scanThl(0, offset);
                report(false);
                if (abortRequested) {
                    ok = false;
                    break;
                }
                for (uint32_t c = 0; c < mChips && ok; ++c)
                    ok = dacs->setDac(thlDacIndex, int(c), int(scanThl(c, offset))) == 0;
                // The order counts: the evaluation reads the last acquired frame, which must
                // belong to the THLs just set. The first refusal skips the rest and ends the scan.
                if (!ok || device->setDacs(dacs) != 0 || !doAcquisition() ||
                    !evaluateScanStep(offset, type, maskFoundPixels ? work : nullptr, foundCount)) {
                    ok = false;
                    break;
                }
                // Masks gather in work and reach the device once more than maskFoundPixelsCount
                // pixels are new. Pixels still open until then do no harm to the result, since
                // their found flags keep them from being counted again.
                if (maskFoundPixels && foundCount > maskFoundPixelsCount) {
                    foundCount = 0;
                    device->setPixCfg(work);
                }
                if (abortRequested) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok)
            device->setPixCfg(ref);
    }
    if (ok) {
        if (params.spacing >= 2) {
            work->setSpacingPixCfg(0, 0);
        } else {
            // Opens the pixels that were masked as found and closes again those that were masked
            // before the scan.
            work->maskAll(false);
            const uint32_t n = ref->size();
            for (uint32_t i = 0; i < n; ++i)
                if (ref->isMasked(i))
                    work->mask(i, true);
        }
        device->setPixCfg(work);
    }
    cleanUp();
    return ok;
}

bool EqMpx2::setAdjBits(int type, uint32_t subIndex, zv::IMpxPixCfg* work, const zv::IMpxPixCfg* ref)
{
    // Recorded for report(), like spacingIndex in the caller.
    adjustType = uint32_t(type);
    if (params.spacing >= 2) {
        work->setSpacingPixCfg(params.spacing, subIndex);
    } else {
        work->maskAll(false);
        const uint32_t n = ref->size();
        for (uint32_t i = 0; i < n; ++i)
            if (const_cast<zv::IMpxPixCfg*>(ref)->isMasked(i))
                work->mask(i, true);
    }
    // AdjMin and AdjMax put all open pixels at one end of the bit range. For positive polarity
    // AdjMax means the highest bits and AdjMin 0, for negative the reverse. Any other type keeps
    // the bits already in work, which is how the final scan measures the interpolated ones.
    if (type == AdjMin || type == AdjMax) {
        const uint8_t bits = ((type == AdjMax) != negativePolarity) ? work->maxThl() : 0;
        const uint32_t n = work->size();
        for (uint32_t i = 0; i < n; ++i)
            if (!work->isMasked(i))
                work->setThl(i, bits);
    }
    return device->setPixCfg(work) == 0;
}

bool EqMpx2::doAcquisition()
{
    // Tries again when an acquisition went through but left no frame; a refused acquisition ends
    // it at once. The reference is dropped straight away because evaluateScanStep() fetches the
    // frame itself. With repeatAcq 0 it fails without trying.
    for (uint32_t attempt = 0; attempt < repeatAcq && !abortRequested; ++attempt) {
        if (device->doSimpleAcquisition(1, params.acqTime, 0, nullptr) != 0)
            return false;
        if (zv::IMpxFrame* frame = device->lastAcqFrameRefInc()) {
            frame->decRefCount();
            return true;
        }
    }
    return false;
}

bool EqMpx2::evaluateScanStep(uint32_t offset, int type, zv::IMpxPixCfg* maskCfg, uint32_t& foundCount)
{
    // This call adds a reference, so every path past the null check has to reach decRefCount()
    // below.
    zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
    if (!frame)
        return logError(false, "Could not get last acquisition frame.");
    frame->convertToChipByChip();
    FrameReader values(frame);
    Buffer<uint32_t>& edges = edgeThl[type];
    Buffer<uint8_t>& flags = foundFlags[type];
    Buffer<uint32_t>& h = hist[type];
    const double threshold = double(params.thCount);
    for (uint32_t c = 0; c < mChips; ++c) {
        const uint32_t thl = scanThl(c, offset);
        // Each chip has THL_BINS bins in a row, and the THL itself is the index within them.
        const uint64_t bin = uint64_t(c) * THL_BINS + thl;
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            // A pixel's edge is the first THL in scan order at which it reaches thCount; the flag
            // then fixes it for this type. A count equal to thCount is enough.
            if (i >= values.size || flags.data[i] || values[i] < threshold)
                continue;
            flags.data[i] = 1;
            edges.data[i] = thl;
            h.data[bin] += 1;
            if (maskCfg)
                maskCfg->maskChip(k, int32_t(c), true);
            // Adds to what earlier steps left, as the caller resets the number after it has sent
            // the masks.
            ++foundCount;
        }
        if (distribCallback)
            distribCallback(int(c), 0, type, int(thl), double(h.data[bin]), callbackUser);
    }
    frame->convertFromChipByChip();
    frame->decRefCount();
    return true;
}

void EqMpx2::calculateDistribStats(int type)
{
    // Works on the histogram as it stands, so it has to be called again after each scan of that
    // type.
    histogramStats(hist[type].data, mChips, THL_BINS, mean[type].data, sigma[type].data);
}

void EqMpx2::interpolateAdjBits()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    const double top = cfg->maxThl();
    for (uint32_t c = 0; c < mChips; ++c) {
        const double m0 = mean[AdjMin].data[c], m1 = mean[AdjMax].data[c];
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            if (cfg->isMaskedChip(k, int32_t(c)))
                continue;
            const uint64_t i = uint64_t(c) * CHIP_PIXELS + k;
            // With type 1 the rows of 256 pixels alternate between two targets; otherwise all
            // pixels share the midpoint. For means of 300 (max) and 400 (min), even rows aim at
            // 333.3, odd ones at 366.6, and the midpoint is 350.
            const double f = params.eqType == 1 ? ((k / 256) % 2 == 0 ? 0.333 : 0.666) : 0.5;
            const double target = m1 + f * (m0 - m1);
            const double t0 = edgeThl[AdjMin].data[i], t1 = edgeThl[AdjMax].data[i];
            // Interpolates between the pixel's two edges. For edges 410 and 310, target 350 and
            // top 15, (410 - 350) * 15 / 100 + 0.5 = 9.5 gives 9 bits. Equal edges, including two
            // that were never found and are both 0, would divide by zero and take 0.
            const double v = t0 == t1 ? 0.0 : std::trunc((t0 - target) * top / (t0 - t1) + 0.5);
            // Bits beyond the adjustment range are taken as its nearest end rather than
            // wrapped into the field.
            const double bits = std::clamp(negativePolarity ? top - v : v, 0.0, top);
            cfg->setThlChip(k, int32_t(c), uint8_t(bits));
        }
    }
    // Sent in one go after all pixels are set; the final scan reads its bits from the device's
    // configuration.
    device->setPixCfg(cfg);
    cfg->destroy();
}

void EqMpx2::maskUnresponsive()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    // Pixels that never reached the count in the equalized scan have no valid edge. They get the
    // middle of the bit range, 7 for a top of 15, and are masked.
    const uint8_t middle = uint8_t((savedPixCfg ? savedPixCfg->maxThl() : cfg->maxThl()) / 2);
    for (uint32_t c = 0; c < mChips; ++c)
        for (uint32_t k = 0; k < CHIP_PIXELS; ++k) {
            if (foundFlags[AdjEq].data[uint64_t(c) * CHIP_PIXELS + k])
                continue;
            cfg->setThlChip(k, int32_t(c), middle);
            cfg->maskChip(k, int32_t(c), true);
        }
    device->setPixCfg(cfg);
    cfg->destroy();
}

// Moves each chip's THL k sigmas from its mean, downwards for positive and upwards for negative
// polarity: mean 400, sigma 10 and k = 3 give 370 or 430. The clamp comes before the conversion to
// int, so the DAC gets a value in its range.
int EqMpx2::setFinalThlSigma(double k)
{
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    if (!dacs)
        return -1;
    for (uint32_t c = 0; c < mChips; ++c) {
        const double value = negativePolarity ? mean[AdjEq].data[c] + k * sigma[AdjEq].data[c]
                                              : mean[AdjEq].data[c] - k * sigma[AdjEq].data[c];
        dacs->setDac(thlDacIndex, int(c), int(std::clamp(std::trunc(value), 0.0, double(thlMax))));
    }
    const int result = device->setDacs(dacs);
    dacs->destroy();
    return result;
}

bool EqMpx2::doThAdj()
{
    subProgress = 0;
    stageName = "Threshold Adjustment";
    report(false);
    // Takes back the mode that a scan in ToT mode has set; the pixels stay in mode 0 after this
    // stage.
    setPixelModes(0);
    // The device's own DAC object, not a copy: it is changed in place, without setDacs(), and must
    // not be destroyed here.
    zv::IMpxDacs* dacs = device->dacs();
    // Every chip has a THL of its own and a noise edge of its own: each one moves from its
    // own THL until its own pixels are quiet. Limits and THLs stay inside the DAC instead of
    // wrapping around it.
    const int chips = int(std::max<uint32_t>(mChips, 1));
    // The direction away from the noise: THL falls for positive and rises for negative polarity.
    // From 400 a positive chip may go down to 300, from 60 down to 0.
    const int dir = negativePolarity ? 1 : -1;
    const size_t chipCount = size_t(chips);
    std::vector<int> start(chipCount), limit(chipCount), current(chipCount);
    std::vector<uint8_t> moving(chipCount, 1);
    for (int c = 0; c < chips; ++c) {
        start[size_t(c)] = std::clamp(dacs->dac(thlDacIndex, c), 0, int(thlMax));
        limit[size_t(c)] = negativePolarity ? std::min(start[size_t(c)] + int(TH_ADJ_SPAN), int(thlMax))
                                            : std::max(start[size_t(c)] - int(TH_ADJ_SPAN), 0);
        current[size_t(c)] = start[size_t(c)];
        // A chip that already sits at the end of the DAC has no room and is not measured.
        moving[size_t(c)] = current[size_t(c)] != limit[size_t(c)];
    }
    const auto anyMoving = [&] { return std::find(moving.begin(), moving.end(), 1) != moving.end(); };
    for (int steps = 0; anyMoving(); ++steps) {
        // The search takes the first half of the stage's progress, the repeats below the second.
        subProgress = std::min(99, steps * 50 / int(TH_ADJ_SPAN));
        currentThl = uint32_t(current[0]);
        report(false);
        bool refused = false;
        for (int c = 0; c < chips; ++c)
            if (moving[size_t(c)])
                refused = dacs->setDac(thlDacIndex, c, current[size_t(c)]) != 0 || refused;
        if (abortRequested || refused ||
            device->doSimpleIntegralAcquisition(params.thAdjCount, params.thAdjTime, 0, nullptr) != 0)
            return false;
        HeldFrame held(device->lastAcqFrameRefInc());
        for (int c = 0; c < chips; ++c) {
            if (!moving[size_t(c)])
                continue;
            // The chip's pixels that counted; a missing frame counts as noisy.
            bool quiet = false;
            if (held.frame) {
                const FrameReader values(held.frame);
                uint64_t counted = 0;
                const uint64_t first = uint64_t(c) * CHIP_PIXELS;
                const uint64_t end = std::min<uint64_t>(first + CHIP_PIXELS, values.size);
                for (uint64_t i = first; i < end; ++i)
                    counted += values[i] > 0.0 ? 1 : 0;
                // With thAdjPixelCount 0 no chip is ever quiet, and each runs to its limit.
                quiet = counted < params.thAdjPixelCount;
            }
            if (quiet) {
                moving[size_t(c)] = 0;
                continue;
            }
            current[size_t(c)] += dir;
            // A chip that reaches its limit stays there without another measurement. Each pass
            // brings a moving chip one step closer, so the loop ends after at most TH_ADJ_SPAN
            // passes.
            if (current[size_t(c)] == limit[size_t(c)])
                moving[size_t(c)] = 0;
        }
    }
    const uint32_t repeats = params.thAdjRepeatCount;
    for (uint32_t i = 0; i < repeats; ++i) {
        subProgress = std::min<double>(99, 50 + double(i * 50 / repeats));
        report(false);
        if (abortRequested ||
            device->doSimpleIntegralAcquisition(params.thAdjCount, params.thAdjTime, 0, nullptr) != 0)
            return false;
        zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
        if (!frame)
            return false;
        // Once the chip thresholds are settled, pixels that still count more than once are moved
        // by their own bits, one step per repeat.
        adjustThlBitCountingOver(frame, 1.0, negativePolarity ? 1 : -1);
        frame->decRefCount();
    }
    if (!abortRequested) {
        // A last distance from the noise: a positive chip that stopped at 350 ends at 340 with
        // thAdjDecThl 10. The minimum is taken while the value is still unsigned, so a huge
        // setting cannot turn negative in the cast.
        const int step = int(std::min(params.thAdjDecThl, thlMax));
        for (int c = 0; c < chips; ++c) {
            const int final = current[size_t(c)] + dir * step;
            dacs->setDac(thlDacIndex, c, std::clamp(final, 0, int(thlMax)));
        }
        currentThl = uint32_t(std::clamp(current[0] + dir * step, 0, int(thlMax)));
    }
    return true;
}

void EqMpx2::adjustThlBitCountingOver(zv::IMpxFrame* frame, double limit, int delta)
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return;
    FrameReader values(frame);
    const uint8_t top = cfg->maxThl();
    const uint64_t n = std::min<uint64_t>(cfg->size(), values.size);
    for (uint64_t i = 0; i < n; ++i) {
        if (values[i] <= limit)
            continue;
        // One comparison covers both ends, because the result is cut to 8 bits: 0 - 1 becomes 255
        // and 15 + 1 becomes 16, both above a top of 15. Such a pixel has no bits left to use and
        // is masked.
        const uint8_t bits = uint8_t(cfg->thl(uint32_t(i)) + delta);
        if (bits > top)
            cfg->mask(uint32_t(i), true);
        else
            cfg->setThl(uint32_t(i), bits);
    }
    device->setPixCfg(cfg);
    cfg->destroy();
}

// ---- Reporting and auxiliaries

bool EqMpx2::logError(bool result, const char* format, ...)
{
    // Returns the given result, so callers can log and fail in one statement. The text goes to
    // lastError and, under the mutex, to the copy that lastErrorText() hands out.
    va_list args;
    va_start(args, format);
    lastError = formatText(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(shownGuard);
    shownError = lastError;
    return result;
}

void EqMpx2::report(bool finished)
{
    {
        // The only place where the worker's state is copied for other threads, so a changed value
        // is not visible to them before the next report.
        std::lock_guard<std::mutex> hold(shownGuard);
        shown.stageName = stageName;
        shown.progress = progress;
        shown.progressTotal = progressTotal;
        shown.subProgress = subProgress;
        shown.currentThl = currentThl;
        shown.adjustType = adjustType;
        shown.spacingIndex = spacingIndex;
        shown.maskedCount = maskedCount;
        // Before the first initData() the buffers have no contents to copy.
        if (dataReady)
            for (int t = 0; t < TYPES; ++t) {
                shown.means[t].assign(mean[t].data, mean[t].data + mean[t].size);
                shown.sigmas[t].assign(sigma[t].data, sigma[t].data + sigma[t].size);
            }
        // The limits shown are those of the last chip. The size test keeps reports made before the
        // buffers exist from reading them.
        if (mChips && scanFrom.size == mChips) {
            shown.rangeFrom = scanFrom.data[mChips - 1];
            shown.rangeTo = scanTo.data[mChips - 1];
        }
        shownError = lastError;
    }
    // Called after the mutex is released: the callback may ask for display() or lastErrorText(),
    // which take the same mutex and would otherwise block for ever.
    if (progressCallback)
        progressCallback(finished, callbackUser);
}

EqMpx2::Display EqMpx2::display() const
{
    // Returns a full copy, so the caller can use it without the lock while the worker goes on.
    std::lock_guard<std::mutex> hold(shownGuard);
    return shown;
}

std::string EqMpx2::lastErrorText() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return shownError;
}

uint32_t EqMpx2::getThlRangeFromMin() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return mChips ? shown.rangeFrom : 0;
}

uint32_t EqMpx2::getThlRangeToMax() const
{
    std::lock_guard<std::mutex> hold(shownGuard);
    return mChips ? shown.rangeTo : 0;
}

int EqMpx2::saveDistribs(const char* path)
{
    // The worker writes to these histograms during a run. The comma drops the false from
    // logError() and makes the function return -1.
    if (running)
        return logError(false, "Cannot save the distributions while a run goes on."), -1;
    std::string reason;
    if (!writeHistograms(path, {&hist[AdjMin], &hist[AdjMax], &hist[AdjEq]}, &reason))
        return logError(false, "Cannot write the distributions to \"%s\": %s", path ? path : "", reason.c_str()), -1;
    return 0;
}

bool EqMpx2::setThresholds(int offset, zv::IMpxDacs* dacs)
{
    // Needs the limits from an earlier run. An offset counts from a chip's lower limit for
    // positive and from its upper one for negative polarity, as in the scan. The caller keeps
    // ownership of the DAC object, which is changed in place.
    if (!dacs || scanFrom.size < mChips || offset < 0)
        return false;
    for (uint32_t c = 0; c < mChips; ++c)
        dacs->setDac(thlDacIndex, int(c), int(scanThl(c, uint32_t(offset))));
    return device->setDacs(dacs) == 0;
}

uint32_t EqMpx2::getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n) { return maxRange(from, to, n); }

} // namespace PluginEqualization
