/*
 * Runs the threshold calibration on a worker thread from start() to sigFinished. For each charge
 * the worker scans the threshold over the test-pulsed diagonal pixels, takes the middle of the
 * curve, and at the end fits a line through the middles and stores it in the device. The running
 * flag admits one run at a time, and the abort flag is looked at before each acquisition. The
 * pixel configuration and the DACs are copied before they are changed and written back afterwards,
 * also when a scan fails.
 */
#include "thlcalibtpx3.h"
#include "cnumbers.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"

namespace PluginEqualization {

namespace {
// More than half of the 256 test-pulsed pixels.
constexpr double MIDDLE_COUNT = 128;
// Electrons per test pulse. start() makes one curve for each entry with a fixed loop of four, so
// the two change together.
const double CHARGES[] = {1000, 2000, 4000, 8000};
// Output flag of Timepix3 pixel data: dummy events of the readout are left out.
constexpr uint32_t TPX3_PIXSAVE_FILTERDUMMY = 1;
} // namespace

void linearFit(const double* x, const double* y, size_t count, double* slope, double* offset)
{
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (size_t i = 0; i < count; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const double n = double(count);
    const double a = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    if (slope)
        *slope = a;
    if (offset)
        *offset = (sy - a * sx) / n;
}

ThlCalibTpx3::ThlCalibTpx3(zv::IZarvo* zarvo, zv::IDevTpx3* dev) : core(zarvo), device(dev)
{
    progress.setReportStep(0.1);
    connect(&progress, &QProgressCalc::sigProgress, this, &ThlCalibTpx3::sigProgress);
}

ThlCalibTpx3::~ThlCalibTpx3() { deleteCurves(); }

void ThlCalibTpx3::deleteCurves()
{
    qDeleteAll(mCurves);
    mCurves.clear();
}

bool ThlCalibTpx3::start()
{
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two callers at the same moment just
    // one goes on.
    if (!running.compare_exchange_strong(idle, true))
        return false;
    abortFlag = false;
    // Done only once the flag is won, since a running worker still writes to these curves.
    // Pointers taken from curves() earlier are invalid from here on.
    deleteCurves();
    for (unsigned i = 0; i < 4; ++i) {
        auto* curve = new SCurve;
        curve->lineIdx = i;
        curve->charge = CHARGES[i];
        mCurves.append(curve);
    }
    if (ThreadWrapper::start(&ThlCalibTpx3::calibFuncWrapper, this) != 0) {
        logError(false, "Cannot start the calibration thread.");
        // Without this reset no later start() could succeed, because no worker exists to clear the
        // flag.
        running = false;
        return false;
    }
    return true;
}

bool ThlCalibTpx3::waitIdle(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ThlCalibTpx3::calibFuncWrapper(void* self) { static_cast<ThlCalibTpx3*>(self)->calibFunc(); }

void ThlCalibTpx3::calibFunc()
{
    lastError.clear();
    mSucceeded = false;
    // This copy is the state to return to; setDiagonalPixCfg works on a second copy of its own.
    zv::IMpxPixCfg* saved = device ? device->createCopyOfPixCfg() : nullptr;
    bool ok = saved != nullptr;
    if (!ok)
        logError(false, "Cannot copy the pixel configuration.");
    // A step below 1 never reaches the end; thresholds below 0 index no count.
    if (ok && params.thlStep < 1)
        ok = logError(false, "Invalid threshold step %d.", params.thlStep);
    if (ok && params.thlFrom < 0)
        ok = logError(false, "Invalid threshold start %d.", params.thlFrom);
    if (ok && !setDiagonalPixCfg())
        ok = logError(false, "Cannot set the test-pulse pixels.");
    if (ok) {
        progress.setSubProgressCount(size_t(mCurves.size()));
        for (SCurve* curve : mCurves) {
            if (!doThresholdScan(curve)) {
                ok = false;
                break;
            }
            // Also moves the current index on, so the next doThresholdScan can address its share
            // of the progress as the current one.
            progress.setCurrentSubProgressFinished();
        }
    }
    if (ok)
        ok = calculateThlCalibCoeffs();
    mSucceeded = ok;
    if (saved) {
        device->setPixCfg(saved);
        saved->destroy();
    }
    emit sigFinished();
    // Cleared as the worker's last access to the object: once waitIdle() returns true the owner
    // may delete it. A slot that runs directly inside sigFinished still sees the run as going on.
    running = false;
}

bool ThlCalibTpx3::setDiagonalPixCfg()
{
    zv::IMpxPixCfg* cfg = device->createCopyOfPixCfg();
    if (!cfg)
        return false;
    cfg->setTestBitAll(false);
    cfg->maskAll(true);
    for (uint32_t k = 0; k < 256; ++k) {
        // In a matrix 256 pixels wide, 257 * k is column k of row k: 0, 257, 514 and so on to
        // 65535. All other pixels stay masked, so a frame's non-zero count is at most 256.
        cfg->setTestBit(257 * k, true);
        cfg->mask(257 * k, false);
    }
    const bool ok = device->setPixCfg(cfg) == 0;
    cfg->destroy();
    return ok;
}

int ThlCalibTpx3::doAcquisition(double time, double charge)
{
    zv::_MpxAcqParams acq{};
    acq.type = charge > 0 ? ZV_ACQTYPE_TESTPULSES : ZV_ACQTYPE_FRAMES;
    acq.count = 1;
    acq.time = time;
    acq.mode = 0;
    acq.outputType = ZV_FTYPE_NONE;
    acq.spacing = 0;
    acq.outputFlags = TPX3_PIXSAVE_FILTERDUMMY;
    acq.integral = false;
    acq.refreshDacs = false;
    acq.refreshPixCfg = false;
    acq.fileName = "";
    // A charge of 0 or less takes a plain frame without test-pulse parameters; the scan passes
    // charges from CHARGES, which are all positive.
    if (charge <= 0)
        return device->doAcquisition(&acq, nullptr, nullptr);
    zv::_Tpx3TpParams tp{};
    tp.count = 1000;
    tp.period = 0.00002;
    tp.phase = 0;
    tp.digital = false;
    tp.external = false;
    tp.manualTpBits = true;
    tp.autoCtpr = true;
    tp.charge = uint32_t(charge);
    return device->doAcquisition(&acq, nullptr, &tp);
}

bool ThlCalibTpx3::doThresholdScan(SCurve* curve)
{
    zv::IMpxDacs* dacs = device->createCopyOfDacs();
    // Indexed by the threshold itself, not by the step number. With the default 600 to 1600 in
    // steps of 2 there are 1600 entries, of which 500 are measured; those below 600 and those
    // skipped stay 0.
    curve->counts.resize(uint64_t(std::max(params.thlTo, 0)));
    for (uint64_t i = 0; i < curve->counts.size; ++i)
        curve->counts.data[i] = 0;
    device->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
    progress.setCurrentSubProgressMaxCount(double(params.thlTo - params.thlFrom));
    bool ok = true;
    for (int t = params.thlFrom; t < params.thlTo; t += params.thlStep) {
        // An abort takes effect between two thresholds, so it can wait for one acquisition, and it
        // ends the run in the same way as a device failure.
        if (abortFlag || device->dacs()->setDac(ZV_TPX3_VTHRESHOLD, 0, t) != 0 ||
            doAcquisition(params.acqTime, curve->charge) != 0) {
            ok = false;
            break;
        }
        zv::IMpxFrame* frame = device->lastAcqFrameRefInc();
        if (!frame) {
            ok = false;
            break;
        }
        const double count = frame->nonZeroCount();
        curve->counts.data[t] = count;
        emit sigLineChange(int(curve->lineIdx), t, count);
        // The last default threshold, 1598, gives 998 of 1000, or 99.8 percent; finishing the
        // sub-progress in calibFunc adds the rest.
        progress.setCurrentSubProgressValue(double(t - params.thlFrom), false);
        // Gives back the reference lastAcqFrameRefInc took; the count has been read by then.
        frame->decRefCount();
    }
    // Reached after a break too, so the scanned threshold does not stay in the device.
    if (dacs) {
        device->setDacs(dacs);
        dacs->destroy();
    }
    if (ok)
        curve->middleThl = findCurveMiddleThl(curve);
    if (!ok)
        return logError(false, "Threshold scan failed.");
    return true;
}

int ThlCalibTpx3::findCurveMiddleThl(const SCurve* curve) const
{
    // The comparison is strict: 128 counting pixels are not enough, 129 are. Skipped thresholds
    // hold 0 and can't match, so the result is a measured threshold, or 0 when no entry passes.
    for (uint64_t i = 0; i < curve->counts.size; ++i)
        if (curve->counts.data[i] > MIDDLE_COUNT)
            return int(i);
    return 0;
}

bool ThlCalibTpx3::calculateThlCalibCoeffs()
{
    std::vector<double> x, y;
    for (const SCurve* curve : mCurves) {
        // A curve that never passed the middle gives no point of the line.
        if (curve->middleThl == 0)
            return logError(false, "Threshold scan failed.");
        x.push_back(curve->charge);
        y.push_back(curve->middleThl);
    }
    double slope = 0, offset = 0;
    linearFit(x.data(), y.data(), x.size(), &slope, &offset);
    if (!std::isfinite(slope) || !std::isfinite(offset) || slope == 0 || params.convElEv == 0)
        return logError(false, "Threshold scan failed.");
    mSlopeEl = slope;
    mOffsetEl = offset;
    // A threshold is slope * electrons + offset, and electrons = keV * 1000 / convElEv. With 3.61,
    // a slope of 0.0361 per electron becomes 10 per keV. The offset belongs to zero energy and is
    // the same in both units.
    mSlopeKeV = slope * 1000.0 / params.convElEv;
    mOffsetKeV = offset;
    device->setThresholdCalibCoeffs(0, mSlopeKeV, mOffsetKeV);
    return true;
}

// Stores the formatted text in lastError and hands back result, so a caller can report and fail in
// one statement.
bool ThlCalibTpx3::logError(bool result, const char* format, ...)
{
    const cnum::Scope numbers;
    std::vector<char> text(512);
    for (;;) {
        va_list args;
        // Restarted in each pass, because vsnprintf uses the argument list up. A text of 600
        // characters doesn't fit the first 512 bytes, so the buffer grows to 601 and the second
        // pass succeeds.
        va_start(args, format);
        const int needed = std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (needed < 0) {
            text[0] = 0;
            break;
        }
        if (size_t(needed) < text.size())
            break;
        text.resize(size_t(needed) + 1);
    }
    lastError = text.data();
    return result;
}

} // namespace PluginEqualization
