// Timepix3 test pulses (spaced series, the column register, a charge in electrons turned
// into the test-pulse DACs) and the digital test of the pixel configuration memory.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "dacs/dacsmath.h"
#include "dacs/tpx3dacs.h"
#include "datamgr.h"
#include "devices/devtpx3.h"
#include "devices/devtpx3_busy.h"
#include "pixcfg/tpx3pixcfg.h"
#include "zv/IMpxFrame.h"
#include "zv/IParam.h"
#include "zverrors.h"
#include "zvlog.h"

namespace zv {

namespace {

// One bit per chip column: 256 columns / 8 = 32 bytes. fillCtprFromPixCfg clears and fills exactly
// this many, so a buffer passed to it must be at least that large.
constexpr uint32_t CTPR_BYTES = 32;
constexpr uint32_t CHIP_COLUMNS = 256;
// DAC indices of the test-pulse amplitude.
constexpr unsigned TP_COARSE = 15;
constexpr unsigned TP_FINE = 16;
constexpr int TP_COARSE_SEARCH = 64;
constexpr int TP_FINE_MIN = 64;
constexpr int TP_FINE_MAX = 511;
// The lowest fine value the search may try: below it the estimate is not usable.
constexpr int TP_FINE_SEARCH_MIN = 65;
// The charge is the sensed fine voltage minus the sensed coarse voltage, times this factor: a
// difference of 0.1 V counts as 1920 electrons.
constexpr double ELECTRONS_PER_VOLT = 19200.0;
constexpr int ESTIMATE_ATTEMPTS = 5;
constexpr unsigned ESTIMATE_SENSE_COUNT = 32;
constexpr unsigned SEARCH_SENSE_COUNT = 16;
// The configuration bits the pixel memory keeps (the digital test writes 0-62).
constexpr uint8_t PIXCFG_TEST_BITS = 0x3F;
constexpr int DIGITAL_TEST_VALUES = 63;

} // namespace

int DevTpx3::setSpacingPixCfg(uint32_t spacing, uint32_t index)
{
    return spacingOfPixCfg(pixelConfig, spacing, index);
}

int DevTpx3::setTestPulseSpacingPixCfg(uint32_t spacing, uint32_t index, bool manualTpBits)
{
    return testPulseSpacingOfPixCfg(pixelConfig, spacing, index, manualTpBits);
}

// Marks a column when at least one of its pixels has the test bit on. A null buffer is ignored.
// Without a pixel configuration the register comes out all zero, so no column is selected.
void DevTpx3::fillCtprFromPixCfg(uint8_t* ctpr)
{
    if (!ctpr)
        return;
    std::memset(ctpr, 0, CTPR_BYTES);
    if (!pixelConfig)
        return;
    const uint32_t width = static_cast<uint32_t>(pixelConfig->width());
    const uint32_t height = static_cast<uint32_t>(pixelConfig->height());
    for (uint32_t c = 0; c < width; ++c) {
        // The register has the 256 columns of a chip; a wider matrix shares it chip column by
        // chip column.
        const uint32_t column = c % CHIP_COLUMNS;
        // The first column of each byte is its highest bit. Column 10 lands in byte 10 / 8 = 1
        // with 7 - 10 % 8 = 5, so the mask is 0x20.
        const uint8_t bit = static_cast<uint8_t>(1u << (7 - column % 8));
        // In a matrix wider than one chip, columns 3 and 259 share a bit. Once one of them has set
        // it, scanning the other cannot change the result.
        if (ctpr[column / 8] & bit)
            continue;
        for (uint32_t row = 0; row < height; ++row) {
            if (pixelConfig->isTestBitOn(c + row * width)) {
                ctpr[column / 8] |= bit;
                break;
            }
        }
    }
}

// Runs one hardware acquisition with the test bits of one spacing step. A return of 0 does not
// mean that data arrived: an abort before the start also gives 0, and trouble during the
// measurement is left in acqResult, so the caller has to look at acqResult and abortRequested too.
int DevTpx3::runTestPulsePass(const _Tpx3TpParams& tp, uint32_t spacing, uint32_t step, uint32_t frames)
{
    // Cleared before the hardware starts. A reset after the start could wipe out the finish signal
    // of a short run.
    acqFinishedEvent.reset();
    int result = setTestPulseSpacingPixCfg(spacing, step, tp.manualTpBits);
    if (result != 0)
        return result;
    uint8_t ctpr[CTPR_BYTES];
    // The automatic register is derived from the test bits laid down just above, so the pattern
    // must be set first and the register rebuilt for each step.
    if (tp.autoCtpr)
        fillCtprFromPixCfg(ctpr);
    else
        std::memcpy(ctpr, tp.ctpr, CTPR_BYTES);
    result = hwTpx3->setTestPulseCfg(tp.count, tp.period, tp.phase, tp.digital, tp.external, ctpr);
    if (result != 0)
        return logError(result, "Cannot set test pulses (%s)", hwLastError().c_str());
    if (abortRequested)
        return 0;
    result = startHardwareRun(hwTpx3.get(), frames, acqRecord().time);
    if (result != 0)
        return logError(result, "Starting acquisition failed (%s)", hwLastError().c_str());
    waitForAcqFinish(frames, acqRecord().time);
    hwAcqRunning = false;
    return 0;
}

// Switches test pulses on, sets the charge DACs if asked, runs the passes, then clears the pattern
// and switches the pulses off. The acquisition settings come from acqRecord(), which must be
// filled in beforehand; only the pulse settings come from the argument.
int DevTpx3::doTpAcquisition(const void* specific)
{
    if (!specific)
        return logError(ZV_ERR_INVALID_ARG, "For test pulse aquisition, test pulse structure cannot be null.");
    // The request is packed: copy it before reading its fields.
    _Tpx3TpParams tp;
    std::memcpy(&tp, specific, sizeof(tp));
    AcqInfo& acq = acqRecord();
    const bool dataDriven = (acq.type & ZV_ACQTYPE_DATADRIVEN) != 0;
    if (dataDriven && acq.spacing >= 2)
        return logError(ZV_ERR_INVALID_ARG, "Spacing is not supported in data driven mode.");

    lastNewDataTime = 0.0;
    generalConfig.tpEnabled = 1;
    generalConfig.tpDigital = tp.digital ? 1 : 0;
    generalConfig.tpExternal = tp.external ? 1 : 0;
    int result = sendGeneralConfig();
    if (result != 0)
        return logError(result, "Cannot enable test pulses (%s)", hwLastError().c_str());
    // Digital pulses do not use the amplitude DACs, and a charge of 0 means the present DAC values
    // are kept.
    if (!tp.digital && tp.charge != 0)
        findTpCoarseFineForElectrons(tp.charge);
    // acq is a reference, so the replaced time is stored in the acquisition record and is the one
    // runTestPulsePass reads.
    if (dataDriven && acq.time == 0.0)
        acq.time = TPX3_DATADRIVEN_STANDBY_S;

    // Every pass lays a test-bit pattern over the pixel configuration; from the first one on
    // the pattern is taken off again however the series ends.
    int failure = 0;
    // Spacing 0 or 1 needs no stepping, so one pass takes all the frames in a single hardware run.
    if (acq.spacing < 2) {
        failure = runTestPulsePass(tp, acq.spacing, 0, acq.count);
    } else {
        const uint32_t spacing = acq.spacing;
        // Each requested frame is built from spacing * spacing passes of one frame: count 3 with
        // spacing 4 makes 3 * 16 = 48 hardware runs. All steps of one frame are finished before
        // the next frame begins.
        for (uint32_t frame = 0; frame < acq.count && failure == 0; ++frame) {
            acq.spacingIndex = 0;
            for (uint32_t step = 0; step < spacing * spacing; ++step) {
                failure = runTestPulsePass(tp, spacing, acq.spacingIndex, 1);
                if (failure != 0 || acqResult != 0 || abortRequested)
                    break;
                acq.spacingIndex += 1;
            }
            // The break above leaves only the step loop. A failure ends the frame loop through its
            // condition; a measurement error or an abort needs this second check.
            if (acqResult != 0 || abortRequested)
                break;
        }
    }
    // The clean-up result is held back so that the pulses are still switched off and an earlier
    // failure of a pass is reported first. acqResult is returned only when both the passes and the
    // clean-up went well.
    int restored = setTestPulseSpacingPixCfg(0, 0, false);
    enableTestPulses(false);
    if (failure != 0)
        return failure;
    if (restored != 0)
        return restored;
    return acqResult;
}

// Takes one frame of 1 s with the test bits as they stand in the pixel configuration, without a
// spacing pattern. Once the general configuration has been sent, errors are collected in result
// instead of returned, so that every later path reaches enableTestPulses(false).
int DevTpx3::doSimpleTestPulseAcquisition(unsigned count, double period, uint8_t phase, bool digital, uint8_t* ctpr)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    zvLogMsg(0, "Starting simple test pulse acqusition");
    deleteAcqData();
    createAcqInfo();
    acqRecord().type = ZV_ACQTYPE_TESTPULSES;
    acqRecord().count = 1;
    acqRecord().time = 1.0;
    acqRecord().spacing = 1;
    acqRecord().repeatCount = 1;

    lastNewDataTime = 0.0;
    generalConfig.tpEnabled = 1;
    generalConfig.tpExternal = 0;
    generalConfig.tpDigital = digital ? 1 : 0;
    int result = sendGeneralConfig();
    if (result != 0)
        return logError(result, "Cannot enable test pulses (%s)", hwLastError().c_str());
    acqFinishedEvent.reset();
    acqResult = 0;
    dataPathResult = 0;
    abortRequested = false;

    if (!digital) {
        IParamMgr* params = parameters();
        IParam* charge = params ? params->get("TestPulseCharge") : nullptr;
        // A missing parameter is treated like a charge of 0: the DACs are left alone.
        unsigned electrons = charge ? charge->getU32() : 0;
        if (electrons != 0) {
            int rc = findTpCoarseFineForElectrons(electrons);
            if (rc != 0)
                result = logError(rc, "failed to covert charge to tp dacs (rc=%d)", rc);
        }
    }
    if (result == 0) {
        // Without a register from the caller the pixels' own test bits choose the columns.
        uint8_t columns[CTPR_BYTES];
        if (ctpr)
            std::memcpy(columns, ctpr, CTPR_BYTES);
        else
            fillCtprFromPixCfg(columns);
        result = hwTpx3->setTestPulseCfg(count, period, phase, digital, false, columns);
        if (result != 0)
            result = logError(result, "Cannot set test pulses (%s)", hwLastError().c_str());
    }
    if (result == 0) {
        result = startHardwareRun(hwTpx3.get(), 1, 1.0);
        if (result != 0)
            result = logError(result, "Starting acquisition failed (%s)", hwLastError().c_str());
        else
            waitForAcqFinish(1, 1.0);
        hwAcqRunning = false;
    }
    enableTestPulses(false);
    if (result == 0)
        result = acqResult;
    zvLogMsg(0, "Simple test pulse acqusition finished with rc = %d", result);
    return result;
}

// Fixes the coarse DAC, senses the voltage at both ends of the fine range, estimates the fine
// value on the line between them, and then walks one step at a time from there to the closest
// measured charge. It changes the DACs while it works, and an error return leaves them at the last
// value tried.
int DevTpx3::findTpCoarseFineForElectrons(unsigned electrons)
{
    if (!dacSet)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot set the test-pulse charge: the device has no DACs yet.");
    Tpx3Dacs& dacs = *dacSet;
    // Set even when the cached result is used, because a cached fine value only holds together
    // with this coarse value.
    int rc = dacs.setDac(TP_COARSE, 0, TP_COARSE_SEARCH);
    if (rc != 0)
        return rc;
    if (static_cast<int64_t>(electrons) == tpChargeCache)
        return dacs.setDac(TP_FINE, 0, tpFineCache);

    const double wanted = static_cast<double>(electrons);
    double vc = 0.0;
    double eMax = 0.0;
    int start = 0;
    bool estimated = false;
    for (int attempt = 0; attempt < ESTIMATE_ATTEMPTS && !estimated; ++attempt) {
        vc = dacs.analogDac(TP_COARSE, 0, ESTIMATE_SENSE_COUNT);
        if ((rc = dacs.setDac(TP_FINE, 0, TP_FINE_MAX)) != 0)
            return rc;
        const double vMax = dacs.analogDac(TP_FINE, 0, ESTIMATE_SENSE_COUNT);
        if ((rc = dacs.setDac(TP_FINE, 0, TP_FINE_MIN)) != 0)
            return rc;
        const double vMin = dacs.analogDac(TP_FINE, 0, ESTIMATE_SENSE_COUNT);
        const double eMin = (vMin - vc) * ELECTRONS_PER_VOLT;
        eMax = (vMax - vc) * ELECTRONS_PER_VOLT;
        // Equal readings would divide by zero, so they cost an attempt. With 0 electrons at fine
        // 64 and 8940 at 511, a wish for 2000 gives 2000 * 447 / 8940 + 64 = 164.
        if (eMin != eMax) {
            // Readings that hardly move with the fine DAC put the estimate beyond any int;
            // only whether it is 0 and where it lies against the search range matter.
            const double estimate = (wanted - eMin) * (TP_FINE_MAX - TP_FINE_MIN) / (eMax - eMin) + TP_FINE_MIN;
            if (std::isfinite(estimate))
                start = dacs::truncToInt(estimate);
            estimated = start != 0;
        }
    }
    // Written as a negated comparison so that a NaN maximum also ends here. A charge above the
    // measured maximum falls through to the more precise message below.
    if (!estimated && !(wanted > eMax))
        return logError(ZV_ERR_OPERATION_FAILED, "Calculatig charge failed");
    if (wanted > eMax)
        return logError(ZV_ERR_OPERATION_FAILED, "Charge (%u electron) is higher that possible maximum (%d)", electrons,
                        dacs::truncToInt(eMax));

    // An estimate under the search range still has its best value inside it.
    if (start < TP_FINE_SEARCH_MIN)
        start = TP_FINE_SEARCH_MIN;
    if (start > TP_FINE_MAX)
        start = TP_FINE_MAX;
    double bestDiff = 1e7;
    int bestFine = 0;
    int direction = 0;
    for (int fine = start; fine >= TP_FINE_SEARCH_MIN && fine <= TP_FINE_MAX;) {
        if ((rc = dacs.setDac(TP_FINE, 0, fine)) != 0)
            return rc;
        const double v = dacs.analogDac(TP_FINE, 0, SEARCH_SENSE_COUNT);
        const double e = (v - vc) * ELECTRONS_PER_VOLT;
        std::printf("FIne[%d]: %f => Electrons: %f\n", fine, v, e);
        // The first reading fixes the direction for the whole walk: down if it is too high, up if
        // it is too low.
        if (direction == 0)
            direction = e > wanted ? -1 : (e < wanted ? 1 : 0);
        // For 2000 wanted, readings of 1990, 2010 and 2030 at fine 166, 167 and 168 give
        // differences of 10, 10 and 30. The tie keeps 166, and the walk stops at 168.
        const double diff = std::fabs(wanted - e);
        const double before = bestDiff;
        if (diff < bestDiff) {
            bestFine = fine;
            bestDiff = diff;
        }
        // An exact reading cannot be bettered.
        if (direction == 0 || diff > before)
            break;
        fine += direction;
    }
    // The walk usually stops one step past the best value, so the best one has to be written
    // again.
    if ((rc = dacs.setDac(TP_FINE, 0, bestFine)) != 0)
        return rc;
    // Stored only after the last DAC write succeeded, so a failed search leaves the former pair in
    // place.
    tpChargeCache = static_cast<int32_t>(electrons);
    tpFineCache = bestFine;
    return 0;
}

// Writes random values to the pixel memory, reads them back and compares them. Mismatches are no
// failure of the call: they show in errorCount and the frame, while the return value tells of
// hardware errors or of the final refreshPixelCfg().
int DevTpx3::doDigitalTest(unsigned* matchCount, unsigned* errorCount, IMpxFrame** errorFrame)
{
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);
    const uint32_t count = pixelCnt;
    std::vector<uint8_t> written(count);
    std::vector<uint8_t> read(count);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (uint8_t& value : written)
        value = static_cast<uint8_t>(std::rand() % DIGITAL_TEST_VALUES);

    if (hwTpx3->setPixelCfg(written.data(), count) != 0) {
        int rc = logError(ZV_ERR_HW_FAILED, "Could not write pixel configuration: %s", hwLastError().c_str());
        // The write may have reached some chips.
        refreshPixelCfg();
        return rc;
    }
    if (hwTpx3->readPixelCfg(read.data(), count) != 0) {
        int rc = logError(ZV_ERR_HW_FAILED, "Could not read pixel configuration: %s", hwLastError().c_str());
        refreshPixelCfg();
        return rc;
    }

    // The frame is optional. Without a data manager the counts are still made, and errorFrame
    // receives null.
    IMpxFrame* frame = dataMgr ? dataMgr->createDeviceFrame(mpxView()) : nullptr;
    uint64_t* pixels = frame ? frame->dataU64() : nullptr;
    const uint64_t frameSize = frame ? frame->size() : 0;
    unsigned matches = 0;
    unsigned errors = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Only the low six bits count: 0x05 written and 0x45 read back is a match.
        const bool differs = (written[i] & PIXCFG_TEST_BITS) != (read[i] & PIXCFG_TEST_BITS);
        if (pixels && i < frameSize)
            pixels[i] = differs ? 1 : 0;
        differs ? ++errors : ++matches;
    }
    if (frame && chipCnt >= 2)
        frame->convertFromChipByChip();
    if (matchCount)
        *matchCount = matches;
    if (errorCount)
        *errorCount = errors;
    // The caller takes over the frame and has to destroy it; if no one asked for it, it is
    // destroyed here.
    if (errorFrame)
        *errorFrame = frame;
    else if (frame)
        frame->destroy();
    return refreshPixelCfg();
}

} // namespace zv
