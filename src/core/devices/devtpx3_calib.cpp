// Timepix3 energy calibration (per-pixel ABCT matrices, chip after chip) of frames and pixel
// events, the time-walk correction of their times of arrival, and their part of the device
// configuration.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dacs/tpx3dacs.h"
#include "devices/abctenergy.h"
#include "devices/devtpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Pixels.h"
#include "zverrors.h"

namespace zv {

namespace {

constexpr uint64_t CHIP_PIXELS = 65536;
const char* const NO_MATRIXES_TEXT = "Cannot calibrate frame, no calibration matrixes set.";
const char* const CALIB_KEYS[4] = {"caliba", "calibb", "calibc", "calibt"};
const char* const TIME_WALK_KEYS[5] = {"twc", "twd", "twe", "twf", "twmax"};
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZV_TPX3_CALIB_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZV_TPX3_CALIB_KERNEL
#endif

using U64x4m = uint64_t __attribute__((vector_size(32), aligned(8), may_alias));
constexpr unsigned SCAN_BLOCK = 16;

// Appends the positions of the values that are not 0 (-0 counts as 0), in order. A run of
// zeros, the bulk of a sparse frame, costs one vector test per 16 values.
ZV_TPX3_CALIB_KERNEL void collectNonZero(const double* values, unsigned count, std::vector<unsigned>& hits)
{
    unsigned i = 0;
    for (; i + SCAN_BLOCK <= count; i += SCAN_BLOCK) {
        const auto* v = reinterpret_cast<const U64x4m*>(values + i);
        // Shifting out the sign bit leaves -0 as 0.
        const auto any = (v[0] << 1) | (v[1] << 1) | (v[2] << 1) | (v[3] << 1);
        if ((any[0] | any[1] | any[2] | any[3]) == 0)
            continue;
        for (unsigned k = i; k < i + SCAN_BLOCK; ++k)
            if (values[k] != 0.0)
                hits.push_back(k);
    }
    for (; i < count; ++i)
        if (values[i] != 0.0)
            hits.push_back(i);
}

template <typename T>
void collectNonZero(const T* values, unsigned count, std::vector<unsigned>& hits)
{
    for (unsigned i = 0; i < count; ++i)
        if (values[i] != T(0))
            hits.push_back(i);
}

} // namespace

template <typename T>
void DevTpx3::calibrateFrameAbctImpl(T* values, const unsigned* pixelIndex, unsigned count, const double* a,
                                     const double* b, const double* c, const double* t, double totDivider)
{
    const double divider = totDivider == 0.0 ? 1.0 : totDivider;
    // The positions first, then the energies in a loop of their own: the inversions of
    // neighbouring hits overlap instead of waiting on the search between them. The list is
    // kept per thread, so a frame costs no allocation.
    thread_local std::vector<unsigned> hits;
    hits.clear();
    hits.reserve(count);
    collectNonZero(values, count, hits);
    const size_t total = hits.size();
    // The matrices of scattered hits are rarely in the cache: ask for them a few hits ahead.
    constexpr size_t AHEAD = 8;
    for (size_t k = 0; k < total; ++k) {
        if (k + AHEAD < total) {
            const unsigned ahead = pixelIndex ? pixelIndex[hits[k + AHEAD]] : hits[k + AHEAD];
            __builtin_prefetch(a + ahead);
            __builtin_prefetch(b + ahead);
            __builtin_prefetch(c + ahead);
            __builtin_prefetch(t + ahead);
        }
        const unsigned i = hits[k];
        const unsigned j = pixelIndex ? pixelIndex[i] : i;
        values[i] = static_cast<T>(abctEnergy(static_cast<double>(values[i]) / divider, a[j], b[j], c[j], t[j]));
    }
}

template void DevTpx3::calibrateFrameAbctImpl<double>(double*, const unsigned*, unsigned, const double*, const double*,
                                                      const double*, const double*, double);

bool DevTpx3::allChipsThresholdCalibrated()
{
    if (!dacSet || chipCnt == 0)
        return false;
    for (uint32_t chip = 0; chip < chipCnt; ++chip)
        if (!dacSet->isThresholdCalibrated(static_cast<int>(chip)))
            return false;
    return true;
}

double DevTpx3::timeWalkShift(double energy, double eth) const
{
    if (twc.empty())
        return 0.0;
    const double m = std::pow(energy - eth - twe[0], twd[0]);
    if (m == 0.0)
        return 0.0;
    double shift = twc[0] / m + twf[0];
    if (twmax[0] != 0.0)
        shift = std::min(shift, twmax[0]);
    return shift;
}

// ---------------------------------------------------------------------------------------
// Matrices and coefficients

bool DevTpx3::hasCalibration()
{
    for (bool calibrated : chipCalibrated)
        if (calibrated)
            return true;
    return false;
}

int DevTpx3::useCalibration(bool use)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (use && !hasCalibration())
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    useCalibrationFlag = use;
    return 0;
}

int DevTpx3::setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c, const double* t)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrixes cannot be NULL.");
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    if (calibA.size == 0) {
        for (Buffer<double>* m : {&calibA, &calibB, &calibC, &calibT}) {
            m->resize(pixelCnt);
            std::fill_n(m->data, pixelCnt, 0.0);
        }
    }
    const uint64_t offset = static_cast<uint64_t>(chip) * CHIP_PIXELS;
    if (offset + CHIP_PIXELS > calibA.size)
        return logError(ZV_ERR_OPERATION_FAILED, "Device pixel count exceeded.");
    std::copy_n(a, CHIP_PIXELS, calibA.data + offset);
    std::copy_n(b, CHIP_PIXELS, calibB.data + offset);
    std::copy_n(c, CHIP_PIXELS, calibC.data + offset);
    std::copy_n(t, CHIP_PIXELS, calibT.data + offset);
    chipCalibrated.resize(chipCnt, false);
    chipCalibrated[static_cast<size_t>(chip)] = true;
    return 0;
}

int DevTpx3::calibrationDataAbct(int chip, double* a, double* b, double* c, double* t)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrixes cannot be NULL.");
    if (calibA.size == 0 || calibB.size == 0 || calibC.size == 0 || calibT.size == 0)
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    const uint64_t offset = static_cast<uint64_t>(chip) * CHIP_PIXELS;
    if (offset + CHIP_PIXELS > calibA.size)
        return logError(ZV_ERR_OPERATION_FAILED, "Device pixel count exceeded.");
    std::copy_n(calibA.data + offset, CHIP_PIXELS, a);
    std::copy_n(calibB.data + offset, CHIP_PIXELS, b);
    std::copy_n(calibC.data + offset, CHIP_PIXELS, c);
    std::copy_n(calibT.data + offset, CHIP_PIXELS, t);
    return 0;
}

int DevTpx3::setTimeWalkCorrCoeffs(int chip, double c, double d, double e, double f, double max)
{
    if (hardwareReleased())
        return logRemovedError();
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt || static_cast<size_t>(chip) >= twc.size())
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    twc[chip] = c;
    twd[chip] = d;
    twe[chip] = e;
    twf[chip] = f;
    twmax[chip] = max;
    return 0;
}

int DevTpx3::timeWalkCorrCoeffs(int chip, double* c, double* d, double* e, double* f, double* max)
{
    if (hardwareReleased())
        return logRemovedError();
    if (chip < 0 || static_cast<uint32_t>(chip) >= chipCnt || static_cast<size_t>(chip) >= twc.size())
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    if (!c || !d)
        return logError(ZV_ERR_INVALID_ARG, "C or d cannot be NULL");
    *c = twc[chip];
    *d = twd[chip];
    if (e)
        *e = twe[chip];
    if (f)
        *f = twf[chip];
    if (max)
        *max = twmax[chip];
    return 0;
}

// ---------------------------------------------------------------------------------------
// Frames and pixel events

int DevTpx3::calibrateFrame(IMpxFrame* frame)
{
    if (hardwareReleased())
        return logRemovedError();
    if (!hasCalibration())
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_MATRIXES_TEXT);
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    IMpxFrame* energy = nullptr;
    IMpxFrame* toa = nullptr;
    IMpxFrame* timeWalk = nullptr;
    PtrList<IMpxFrame*> subs;
    frame->subFrameList(&subs);
    for (uint32_t i = 0; i < subs.size(); ++i) {
        IMpxFrame* sub = subs.get(i);
        const std::string name = sub->frameName();
        if (name == "ToT" || name == "iToT")
            energy = sub;
        else if (name == "ToA")
            toa = sub;
        else if (name == "ToATimeWalk")
            timeWalk = sub;
    }
    if (!energy)
        return 0;
    if (calibA.size == 0 || calibB.size == 0 || calibC.size == 0 || calibT.size == 0)
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_MATRIXES_TEXT);
    const uint64_t count = energy->size();
    // The matrices are read at every pixel's index: a larger frame would read past them.
    if (count > calibA.size)
        return logError(ZV_ERR_INVALID_ARG,
                        "Cannot calibrate frame: it has %llu pixels, the calibration matrixes %llu.",
                        static_cast<unsigned long long>(count), static_cast<unsigned long long>(calibA.size));
    const unsigned* table = nullptr;
    if (chipCnt >= 2) {
        table = chipsLayout.indexTable();
        if (!table || chipsLayout.indexTableSize() < count)
            return logError(ZV_ERR_INVALID_ARG, "Cannot calibrate frame: the chip layout does not cover its %llu pixels.",
                            static_cast<unsigned long long>(count));
        for (uint64_t i = 0; i < count; ++i)
            if (table[i] >= calibA.size)
                return logError(ZV_ERR_INVALID_ARG, "Cannot calibrate frame: the chip layout points outside the "
                                                    "calibration matrixes.");
    }
    // A conversion to the frame's own type would still pass over every value.
    if (energy->frameType() != ZV_FRAMETYPE_DOUBLE)
        energy->setFrameType(ZV_FRAMETYPE_DOUBLE);
    double* values = energy->dataDouble();
    if (!values)
        return logError(ZV_ERR_NO_MEMORY, "Cannot calibrate frame: its energies cannot be had.");
    calibrateFrameAbctImpl(values, table, static_cast<unsigned>(count), calibA.data, calibB.data, calibC.data,
                           calibT.data, 1.0);
    uint8_t one = 1;
    frame->addMetaData("Calibrated", "Frame calibrated", 1, &one, 1);

    const bool timeWalkWanted = !twc.empty() && (twc[0] != 0.0 || twd[0] != 0.0);
    if (timeWalkWanted && chipCnt == 1 && toa && toa->size() == count && allChipsThresholdCalibrated()) {
        if (!timeWalk) {
            timeWalk = frame->addSubFrame("ToATimeWalk");
            if (!timeWalk || timeWalk->init(toa->width(), toa->height(), ZV_FRAMETYPE_DOUBLE) != 0)
                return logError(ZV_ERR_NO_MEMORY, "Cannot create sub-frame ToATimeWalk.");
        } else if (timeWalk->size() != count) {
            timeWalk->init(toa->width(), toa->height(), ZV_FRAMETYPE_DOUBLE);
        } else if (timeWalk->frameType() != ZV_FRAMETYPE_DOUBLE) {
            timeWalk->setFrameType(ZV_FRAMETYPE_DOUBLE);
        }
        const double eth = threshold(-1, ZV_THLFLG_ENERGY);
        if (toa->frameType() != ZV_FRAMETYPE_DOUBLE)
            toa->setFrameType(ZV_FRAMETYPE_DOUBLE);
        const double* times = toa->dataDouble();
        double* corrected = timeWalk->dataDouble();
        if (times && corrected)
            for (uint64_t i = 0; i < count; ++i)
                if (values[i] != 0.0)
                    corrected[i] = times[i] - timeWalkShift(values[i], eth);
    }
    return 0;
}

int DevTpx3::calibratePixels(_Tpx3Pixel* pixels, size_t count, bool timeWalk)
{
    if (!hasCalibration())
        return logError(ZV_ERR_NOT_SUPPORTED, "%s", NO_MATRIXES_TEXT);
    if (!pixels)
        return logError(ZV_ERR_INVALID_ARG, "pixelCount, pixels or calibPixels cannot be NULL");
    if (calibA.size == 0 || calibB.size == 0 || calibC.size == 0 || calibT.size == 0)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate pixels, no calibration matrix set.");
    double eth = 0.0;
    if (timeWalk) {
        if (!allChipsThresholdCalibrated())
            return logError(ZV_ERR_WRONG_TYPE, "Threshold has to be calibrated to apply time walk correction.");
        if (chipCnt > 1)
            return logError(ZV_ERR_NOT_SUPPORTED, "Time walk correction for multiple chip is not yet supported.");
        eth = threshold(-1, ZV_THLFLG_ENERGY);
    }
    const uint64_t limit = std::min({calibA.size, calibB.size, calibC.size, calibT.size});
    for (size_t i = 0; i < count; ++i) {
        _Tpx3Pixel& p = pixels[i];
        // An index from a damaged stream would read past the matrices: the event stays as
        // it came.
        if (!(p.tot > 0.0f) || p.index >= limit)
            continue;
        const uint32_t j = p.index;
        p.tot = static_cast<float>(abctEnergy(p.tot, calibA.data[j], calibB.data[j], calibC.data[j], calibT.data[j]));
        if (timeWalk && p.tot != 0.0f)
            p.toa -= timeWalkShift(p.tot, eth);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Settings

int DevTpx3::loadCalibDataFromSettings(ISettings* settings)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    if (chipIds.empty())
        return 0;
    const uint64_t chips = chipIds.size();
    const uint64_t n = pixelCnt / chips;
    chipCalibrated.resize(chipCnt, false);
    if (calibA.size == 0) {
        for (Buffer<double>* m : {&calibA, &calibB, &calibC, &calibT}) {
            m->resize(pixelCnt);
            std::fill_n(m->data, pixelCnt, 0.0);
        }
    }
    Buffer<double>* matrices[4] = {&calibA, &calibB, &calibC, &calibT};
    int result = 0;
    for (uint64_t i = 0; i < chips; ++i) {
        const char* section = chipIds[i].c_str();
        if (chipIds[i].empty())
            continue;
        if (settings->itemExists(section, "caliba") && (i + 1) * n <= calibA.size) {
            int rc = 0;
            bool wrongSize = false;
            for (int m = 0; m < 4 && rc == 0; ++m) {
                uint64_t size = n * sizeof(double);
                rc = settings->getBuffer(section, CALIB_KEYS[m], matrices[m]->data + i * n, &size);
                // A buffer of another length holds no matrix of this device.
                if (rc == 0 && size != n * sizeof(double)) {
                    rc = ZV_ERR_INVALID_ARG;
                    wrongSize = true;
                    logError(rc, "Cannot load calibration matrixes: %s of chip %s has %llu bytes instead of %llu",
                             CALIB_KEYS[m], section, static_cast<unsigned long long>(size),
                             static_cast<unsigned long long>(n * sizeof(double)));
                }
            }
            if (rc == 0) {
                if (i < chipCalibrated.size())
                    chipCalibrated[i] = true;
            } else {
                if (rc != ZV_ERR_METADATA_NOT_FOUND && !wrongSize)
                    logError(rc, "Cannot load calibration matrixes: %s", settings->getLastError());
                for (Buffer<double>* m : matrices)
                    std::fill_n(m->data + i * n, n, 0.0);
                logError(rc, "Calibration matrixes not loaded: %s", wrongSize ? "wrong size" : settings->getLastError());
                if (i < chipCalibrated.size())
                    chipCalibrated[i] = false;
            }
            result = rc;
        }
        if (i < twc.size()) {
            std::vector<double>* coeffs[5] = {&twc, &twd, &twe, &twf, &twmax};
            for (int k = 0; k < 5; ++k)
                (*coeffs[k])[i] = settings->getDouble(section, TIME_WALK_KEYS[k], (*coeffs[k])[i]);
        }
    }
    return result;
}

int DevTpx3::saveCalibDataToSettings(ISettings* settings)
{
    if (!hasCalibration())
        return 0;
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    const uint64_t chips = chipIds.size();
    if (chips == 0)
        return 0;
    const uint64_t n = pixelCnt / chips;
    const Buffer<double>* matrices[4] = {&calibA, &calibB, &calibC, &calibT};
    const std::vector<double>* coeffs[5] = {&twc, &twd, &twe, &twf, &twmax};
    int result = 0;
    for (uint64_t i = 0; i < chips; ++i) {
        const char* section = chipIds[i].c_str();
        for (int m = 0; m < 4; ++m) {
            if ((i + 1) * n > matrices[m]->size)
                continue;
            int rc = settings->setBuffer(section, CALIB_KEYS[m], matrices[m]->data + i * n, n * sizeof(double));
            if (rc != 0 && result == 0)
                result = logError(rc, "Cannot save calibration matrixes: %s", settings->getLastError());
        }
        for (int k = 0; k < 5; ++k)
            if (i < coeffs[k]->size())
                settings->setDouble(section, TIME_WALK_KEYS[k], (*coeffs[k])[i]);
    }
    return result;
}

} // namespace zv
