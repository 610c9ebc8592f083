// Energy calibration of ToT frames: per-pixel ABCT matrices, or the two-threshold,
// two-energy model with its pulse bending.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices/abctenergy.h"
#include "devices/countedpixels.h"
#include "devices/devmpx2.h"
#include "pixcfg/mpxpixcfg.h"
#include "settings/SettingsMcf.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zverrors.h"

namespace zv {

namespace {

constexpr const char* SETTINGS = "Settings";

void fillFrom(std::vector<double>& dest, const double* src, size_t count)
{
    dest.assign(src, src + count);
}

} // namespace

// Leaves an object without calibration or pixel records. The kind and the tables are dropped
// together, so that no later call can find a kind set whose data is gone.
void DevMpx2::dropToShell()
{
    // The records first: they are read through the layout's table, which the base lets go.
    PixCfgRecordsAccess::dropRecordsOf(ownPixCfg);
    DevMpx::dropToShell();
    // Read and written by guarded calls only, which the handed-back hardware refuses.
    calibKind = ZV_DEVMPX2_CALIB_NONE;
    // Swapping with an empty temporary gives the memory back. clear() would keep the capacity,
    // four doubles for each pixel, for as long as the shell lives.
    for (std::vector<double>* table : {&calibA, &calibB, &calibC, &calibT})
        std::vector<double>().swap(*table);
    modelCalib = ModelCalibData();
}

// Returns 0 or a logged error. Callers copy MPX2_CHIP_PIXELS values from chip * MPX2_CHIP_PIXELS
// without a further check, so the whole block has to end within pixelCnt. With blocks of 65536 and
// a pixelCnt of 131072, chip 1 ends exactly at 131072 and passes, while chip 2 would end at 196608
// and is refused.
int DevMpx2::checkCalibChip(int chip)
{
    // The sign is tested before the casts, as a negative index would become a huge unsigned
    // number. The product is formed in 64 bits, so a large index cannot wrap round and pass.
    if (chip < 0 || static_cast<uint64_t>(chip) >= chipCnt || (static_cast<uint64_t>(chip) + 1) * MPX2_CHIP_PIXELS > pixelCnt)
        return logError(ZV_ERR_INVALID_ARG, "Invalid chip index (%d, chipCount: %d)", chip, static_cast<int>(chipCnt));
    return 0;
}

// Stores the matrices of one chip and makes ABCT the active kind of the whole device. Each source
// must hold MPX2_CHIP_PIXELS values; they are copied, so the caller keeps its buffers. The blocks
// of chips that were not set hold zeros and are used by calibrateFrame as they are, so a device
// with several chips needs one call for each.
int DevMpx2::setCalibrationDataAbct(int chip, const double* a, const double* b, const double* c, const double* t)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrixes cannot be NULL.");
    if (int rc = checkCalibChip(chip))
        return rc;
    // calibA stands for all four tables, which are sized together here. Only the first call
    // allocates; a later call for another chip must keep the blocks already filled.
    if (calibA.empty()) {
        calibA.assign(pixelCnt, 0.0);
        calibB.assign(pixelCnt, 0.0);
        calibC.assign(pixelCnt, 0.0);
        calibT.assign(pixelCnt, 0.0);
    }
    size_t offset = static_cast<size_t>(chip) * MPX2_CHIP_PIXELS;
    std::copy(a, a + MPX2_CHIP_PIXELS, calibA.begin() + offset);
    std::copy(b, b + MPX2_CHIP_PIXELS, calibB.begin() + offset);
    std::copy(c, c + MPX2_CHIP_PIXELS, calibC.begin() + offset);
    std::copy(t, t + MPX2_CHIP_PIXELS, calibT.begin() + offset);
    calibKind = ZV_DEVMPX2_CALIB_ABCT;
    return 0;
}

// Copies one chip's block out, whichever kind is active: what counts is that the tables are
// filled, not calibKind. Each destination needs room for MPX2_CHIP_PIXELS doubles.
int DevMpx2::calibrationDataAbct(int chip, double* a, double* b, double* c, double* t)
{
    MutexHold hold(*this);
    if (hold.result())
        return hold.result();
    if (!a || !b || !c || !t)
        return logError(ZV_ERR_INVALID_ARG, "Calibration matrixes cannot be NULL.");
    if (calibA.empty() || calibB.empty() || calibC.empty() || calibT.empty())
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    if (int rc = checkCalibChip(chip))
        return rc;
    size_t offset = static_cast<size_t>(chip) * MPX2_CHIP_PIXELS;
    std::copy_n(calibA.begin() + offset, MPX2_CHIP_PIXELS, a);
    std::copy_n(calibB.begin() + offset, MPX2_CHIP_PIXELS, b);
    std::copy_n(calibC.begin() + offset, MPX2_CHIP_PIXELS, c);
    std::copy_n(calibT.begin() + offset, MPX2_CHIP_PIXELS, t);
    return 0;
}

// Replaces the model calibration of all chips at once, so each of the four arrays must hold
// pixelCnt values. The calculation takes ltle and lthe as measured at thlo, htle and hthe at thhi;
// the tables ending in le belong to elo, those ending in he to ehi.
int DevMpx2::setCalibrationDataModel(CalibDataModel* model)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!model || !model->ltle || !model->lthe || !model->htle || !model->hthe)
        return logError(ZV_ERR_INVALID_ARG, "Calibration data pointers cannot be NULL.");
    modelCalib.thlo = model->thlo;
    modelCalib.thhi = model->thhi;
    modelCalib.elo = model->elo;
    modelCalib.ehi = model->ehi;
    modelCalib.bend = model->bend;
    modelCalib.relax = model->relax;
    modelCalib.iters = model->iters;
    fillFrom(modelCalib.ltle, model->ltle, pixelCnt);
    fillFrom(modelCalib.lthe, model->lthe, pixelCnt);
    fillFrom(modelCalib.htle, model->htle, pixelCnt);
    fillFrom(modelCalib.hthe, model->hthe, pixelCnt);
    calibKind = ZV_DEVMPX2_CALIB_MODEL;
    // calibrateFrame reads the derived coefficients, not the measured tables. Any change of the
    // tables, thresholds, energies, bend or relax needs this call again; iters is used only during
    // the inversion.
    calculateModelBend();
    return 0;
}

// Returns the values as they were set, not the derived coefficients. The caller provides the four
// arrays, each with room for pixelCnt doubles.
int DevMpx2::calibrationDataModel(CalibDataModel* model)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!model || !model->ltle || !model->lthe || !model->htle || !model->hthe)
        return logError(ZV_ERR_INVALID_ARG, "Calibration data pointers cannot be NULL.");
    if (modelCalib.ltle.empty())
        return logError(ZV_ERR_INVALID_ARG, "No calibration loaded.");
    model->thlo = modelCalib.thlo;
    model->thhi = modelCalib.thhi;
    model->elo = modelCalib.elo;
    model->ehi = modelCalib.ehi;
    model->bend = modelCalib.bend;
    model->relax = modelCalib.relax;
    model->iters = modelCalib.iters;
    // Each table is also bounded by its own length. One shorter than the device leaves the rest of
    // the caller's array untouched instead of being read past its end.
    size_t n = std::min<size_t>(pixelCnt, modelCalib.ltle.size());
    std::copy_n(modelCalib.ltle.begin(), n, model->ltle);
    std::copy_n(modelCalib.lthe.begin(), std::min(n, modelCalib.lthe.size()), model->lthe);
    std::copy_n(modelCalib.htle.begin(), std::min(n, modelCalib.htle.size()), model->htle);
    std::copy_n(modelCalib.hthe.begin(), std::min(n, modelCalib.hthe.size()), model->hthe);
    return 0;
}

// With equal thresholds or energies the measurement says nothing about the threshold or
// energy dependence; the division by their difference then gives infinities or NaN, which the
// inversion turns into NaN energies rather than failing.
void DevMpx2::calculateModelPlain()
{
    // Solves each pixel for ToT(E, T) = (p * ln E + q) * ln T + r * E + s, stored as coefLogLog,
    // coefLogThr, coefE and coefConst. Two thresholds at two energies give four measurements for
    // four unknowns, so the result is exact and nothing is fitted.
    ModelCalibData& m = modelCalib;
    const size_t n = m.ltle.size();
    // Zeroed at full size first: pixels beyond the shortest measured table are not reached by the
    // loop and must not keep coefficients of an earlier calibration.
    m.coefLogLog.assign(pixelCnt, 0.0);
    m.coefLogThr.assign(pixelCnt, 0.0);
    m.coefE.assign(pixelCnt, 0.0);
    m.coefConst.assign(pixelCnt, 0.0);
    const double a = std::log(m.thlo);
    const double b = std::log(m.thhi);
    const double d = std::log(m.elo);
    const double g = std::log(m.ehi);
    for (size_t i = 0; i < n && i < pixelCnt && i < m.lthe.size() && i < m.htle.size() && i < m.hthe.size(); ++i) {
        // u is the slope of ToT over ln threshold at the high energy, v the same at the low
        // energy. With a = 1, b = 2, hthe = 50 and lthe = 60, u is -10; with htle = 14 and ltle =
        // 20, v is -6.
        double u = (m.hthe[i] - m.lthe[i]) / (b - a);
        double v = (m.htle[i] - m.ltle[i]) / (b - a);
        // The slope is taken as linear in ln E and has to pass through v at elo and u at ehi. For
        // v = -6 at d = 2 and u = -10 at g = 4, p is -2 and q is -2: -2 * 2 - 2 gives -6 and -2 *
        // 4 - 2 gives -10 again.
        double p = (u - v) / (g - d);
        double q = v - p * d;
        // Taking the threshold term off both thlo measurements leaves the part that depends on
        // energy alone; r is its slope from elo to ehi.
        double r = ((m.lthe[i] - a * u) - (m.ltle[i] - a * v)) / (m.ehi - m.elo);
        m.coefLogLog[i] = p;
        m.coefLogThr[i] = q;
        m.coefE[i] = r;
        // The constant is what remains of the ltle measurement, so that the model returns ltle at
        // thlo and elo.
        m.coefConst[i] = m.ltle[i] - a * v - r * m.elo;
    }
}

// Divides the measured values by their bending factors and derives the coefficients from the
// result, because calibrateFrame multiplies the model by such a factor again when it inverts it.
// With a bend of zero or less the values are used as measured.
void DevMpx2::calculateModelBend()
{
    ModelCalibData& m = modelCalib;
    if (m.bend <= 0.0) {
        calculateModelPlain();
        return;
    }
    // Derive from the values without their bending; the measured values stay as they are.
    std::vector<double> ltle = m.ltle, lthe = m.lthe, htle = m.htle, hthe = m.hthe;
    const double mm = m.bend * (1.0 + m.relax);
    // The factor nears 1 far above the threshold and falls close to it. With bend 1, relax 0.5,
    // elo 10 and thlo 4, mm is 1.5 and the factor 1 - 1 / 7.5 = 0.867, so a measured 26 becomes
    // 30.
    const double fLoLo = 1.0 - m.bend / (m.elo - m.thlo + mm);
    const double fHiLo = 1.0 - m.bend / (m.elo - m.thhi + mm);
    const double fHigh = 1.0 - m.bend / (m.ehi - m.thlo + mm);
    for (double& x : m.ltle)
        x /= fLoLo;
    for (double& x : m.htle)
        x /= fHiLo;
    for (double& x : m.lthe)
        x /= fHigh;
    for (double& x : m.hthe)
        x /= fHigh;
    // calculateModelPlain reads the tables in modelCalib, so the unbent values stand there only
    // during this call. The swaps put the measured ones back; otherwise they would be saved
    // unbent, and a second calculation would divide them once more.
    calculateModelPlain();
    m.ltle.swap(ltle);
    m.lthe.swap(lthe);
    m.htle.swap(htle);
    m.hthe.swap(hthe);
}

double DevMpx2::abctEnergy(double tot, double a, double b, double c, double t)
{
    // The zv:: is needed: the plain name would find this member and call itself without end.
    return zv::abctEnergy(tot, a, b, c, t);
}

// Gives the table that leads from a pixel's place in the frame to its place in the calibration
// tables, which are stored chip after chip. An empty map, as for a single chip, means that both
// indices are the same.
DevMpx2::PixelMap DevMpx2::framePixelMap()
{
    if (chipCnt < 2 || !chipsLayout.indexTable())
        return PixelMap{};
    return PixelMap{chipsLayout.indexTable(), chipsLayout.indexTableSize()};
}

// Turns the ToT values of a frame into energies in place, visiting only the pixels marked in
// counted. A result of 0 does not prove that this happened: a device that is not a Timepix, or an
// averagePixelMode() other than 1, also returns 0 and leaves the frame as it was. The "Calibrated"
// metadata tells the cases apart.
int DevMpx2::calibrateFrame(IMpxFrame* frame)
{
    if (hardwareReleased())
        return logRemovedError();
    if (!isTimepix())
        return 0;
    if (calibKind == ZV_DEVMPX2_CALIB_NONE)
        return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate frame, no calibration matrixes set.");
    if (!frame)
        return logError(ZV_ERR_INVALID_ARG, "Frame cannot be NULL.");
    if (averagePixelMode() != 1)
        return 0;
    const PixelMap map = framePixelMap();
    // Kept per thread: frames are calibrated one after another on the acquisition thread.
    thread_local CountedBits counted;
    const bool fromCounts = frame->frameType() == ZV_FRAMETYPE_I16 && frame->dataI16();
    // 16-bit counts have to be looked at before setFrameType turns the frame into doubles. Frames
    // of other types are marked from the doubles afterwards.
    if (fromCounts)
        markCounted(frame->dataI16(), frame->size(), counted);
    frame->setFrameType(ZV_FRAMETYPE_DOUBLE);
    double* pixels = frame->dataDouble();
    const uint64_t count = frame->size();
    if (!fromCounts)
        markCounted(pixels, pixels ? count : 0, counted);
    // Pixels whose calibration index lies outside the data are left as they are.
    auto index = [&](uint64_t i, size_t limit, size_t* k) {
        *k = !map.table ? i : (i < map.size ? map.table[i] : limit);
        // A frame index beyond the layout table was set to limit, so it fails this test just like
        // an index beyond the coefficients.
        return *k < limit;
    };

    if (calibKind == ZV_DEVMPX2_CALIB_ABCT) {
        if (calibA.empty() || calibB.empty() || calibC.empty() || calibT.empty())
            return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate frame, no calibration matrixes set.");
        // The shortest table sets the limit, so one comparison per pixel covers all four.
        const size_t limit = std::min({calibA.size(), calibB.size(), calibC.size(), calibT.size()});
        forEachCounted(counted, [&](uint64_t i) {
            size_t k;
            if (index(i, limit, &k))
                pixels[i] = abctEnergy(pixels[i], calibA[k], calibB[k], calibC[k], calibT[k]);
        });
    } else if (calibKind == ZV_DEVMPX2_CALIB_MODEL) {
        const ModelCalibData& m = modelCalib;
        if (m.lthe.empty())
            return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate frame, no calibration data set.");
        if (!isThresholdCalibrated(-1))
            return logError(ZV_ERR_NOT_SUPPORTED, "Cannot calibrate frame, threshold is not calibrated.");
        // The loop subtracts the threshold from the energy estimate, so it is asked for as an
        // energy. It is the same for every pixel of the frame, which is why its logarithm is taken
        // once.
        const double theta = threshold(-1, ZV_THLFLG_ENERGY);
        const double L = std::log(theta);
        // The search starts 3 % above the threshold: for a theta of 4 at 4.12.
        const double e0 = 1.03 * theta;
        // Leaves out the bend itself, unlike the mm of calculateModelBend, since the loop adds
        // m.bend separately. The sum is the same.
        const double mm = m.relax * m.bend;
        const size_t limit = std::min({m.coefLogLog.size(), m.coefLogThr.size(), m.coefE.size(), m.coefConst.size()});
        forEachCounted(counted, [&](uint64_t i) {
            const double v = pixels[i];
            size_t k;
            if (!index(i, limit, &k))
                return;
            const double P = m.coefLogLog[k], Q = m.coefLogThr[k], R = m.coefE[k], S = m.coefConst[k];
            double e = e0;
            double f = 1.0;
            double o = 1.0;
            // Newton's method for f * fe = v, where fe is the model without bending and v the
            // measured ToT. It runs exactly m.iters steps and does not test for convergence; with
            // iters at 0 each visited pixel would simply become 1.03 * theta.
            for (int64_t it = 0; it < m.iters; ++it) {
                if (m.bend != 0.0) {
                    // t is the denominator of the bending factor. With a positive bend, a t below
                    // it would make the factor negative, so o is held at bend, f becomes 0 and e
                    // moves to theta - mm, where t equals bend. For theta 4, bend 1, mm 0.5 and e
                    // = 3, t is 0.5 and e becomes 3.5.
                    double t = e - theta + mm + m.bend;
                    o = std::max(m.bend, t);
                    if (t < m.bend)
                        e = theta - mm;
                    f = 1.0 - m.bend / o;
                } else if (theta > e) {
                    // Without bending, an estimate that fell below the threshold is lifted back to
                    // it before the next step. The result of the last step is not lifted.
                    e = theta;
                }
                double fe = R * e + L * (P * std::log(e) + Q) + S;
                // The denominator is the derivative of f * fe by the product rule: f changes by
                // bend / (o * o) and fe by L * P / e + R. Without bend the first term vanishes and
                // f stays 1.
                e = e - (f * fe - v) / (fe * m.bend / (o * o) + f * (L * P / e + R));
            }
            pixels[i] = e;
        });
    }
    // Reached only after a calibration pass; the early returns and errors above do not mark the
    // frame.
    uint8_t one = 1;
    frame->addMetaData("Calibrated", "Frame calibrated", 1, &one, 1);
    return 0;
}

// Reads per-chip blocks from the sections named by the chip IDs and the model's parameters from
// the common section. Matrices are tried first, when the stored type names them or the first chip
// has a "caliba" item. If they are complete they win over the stored type; the model is read only
// when that type asks for it.
int DevMpx2::loadCalibDataFromSettings(ISettings* settings)
{
    Guard guard(*this);
    if (guard.result())
        return guard.result();
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    if (chipIds.empty())
        return 0;
    const size_t chips = chipIds.size();
    // Pixels per chip; the list of IDs is known not to be empty here. With 4 chips and 262144
    // pixels n is 65536, and the block of chip 2 starts at 131072.
    const size_t n = pixelCnt / chips;
    calibKind = settings->getInt(SETTINGS, "calibType", ZV_DEVMPX2_CALIB_NONE);

    // One chip's block of a per-pixel buffer. An item of another length is no data of this
    // device: it is refused as a whole (a shorter one would fill only the start of the block).
    std::vector<double> scratch;
    std::string wrongSize;
    auto readBlock = [&](const char* section, const char* key, std::vector<double>& dest, size_t chip) {
        // Reading goes through scratch, so that an item which fails or has the wrong length leaves
        // the destination block as it was.
        scratch.assign(n, 0.0);
        uint64_t size = n * sizeof(double);
        int rc = settings->getBuffer(section, key, scratch.data(), &size);
        if (rc == 0 && size != n * sizeof(double)) {
            char text[160];
            std::snprintf(text, sizeof text, "%s of %s holds %llu bytes instead of %llu", key, section,
                          static_cast<unsigned long long>(size), static_cast<unsigned long long>(n * sizeof(double)));
            // The store itself reported success for this item, so its last error would not explain
            // the refusal. The text is kept for the message below.
            wrongSize = text;
            rc = logError(ZV_ERR_INVALID_ARG, "Invalid calibration item size (%s)", text);
        }
        if (rc == 0)
            std::copy(scratch.begin(), scratch.end(), dest.begin() + chip * n);
        return rc;
    };

    if (calibKind == ZV_DEVMPX2_CALIB_ABCT || settings->itemExists(chipIds[0].c_str(), "caliba")) {
        calibA.assign(pixelCnt, 0.0);
        calibB.assign(pixelCnt, 0.0);
        calibC.assign(pixelCnt, 0.0);
        calibT.assign(pixelCnt, 0.0);
        int sum = 0;
        for (size_t c = 0; c < chips; ++c) {
            const char* section = chipIds[c].c_str();
            sum += readBlock(section, "caliba", calibA, c);
            if (sum == 0) {
                sum += readBlock(section, "calibb", calibB, c);
                sum += readBlock(section, "calibc", calibC, c);
                sum += readBlock(section, "calibt", calibT, c);
            }
        }
        // Only a sum of zero is taken as complete data, and it sets the kind even if the settings
        // named another.
        if (sum == 0) {
            calibKind = ZV_DEVMPX2_CALIB_ABCT;
            return 0;
        }
        if (sum != ZV_ERR_METADATA_NOT_FOUND)
            logError(sum, "Cannot load calibration matrixes: %s",
                     wrongSize.empty() ? settings->getLastError() : wrongSize.c_str());
        calibA.clear();
        calibB.clear();
        calibC.clear();
        calibT.clear();
        // With the model as stored type the missing matrices are not final: loading goes on with
        // the model below.
        if (calibKind != ZV_DEVMPX2_CALIB_MODEL) {
            // Matrices that could not be read are no calibration.
            calibKind = ZV_DEVMPX2_CALIB_NONE;
            return sum;
        }
    }

    if (calibKind == ZV_DEVMPX2_CALIB_MODEL) {
        ModelCalibData& m = modelCalib;
        // resize keeps what is there, so a block that cannot be read keeps its earlier values, or
        // zeros where the table is new.
        m.ltle.resize(pixelCnt);
        m.lthe.resize(pixelCnt);
        m.htle.resize(pixelCnt);
        m.hthe.resize(pixelCnt);
        m.thlo = settings->getDouble(SETTINGS, "calibthlo", 0.0);
        m.thhi = settings->getDouble(SETTINGS, "calibthhi", 0.0);
        m.elo = settings->getDouble(SETTINGS, "calibelo", 0.0);
        m.ehi = settings->getDouble(SETTINGS, "calibehi", 0.0);
        m.bend = settings->getDouble(SETTINGS, "calibbend", 0.0);
        m.relax = settings->getDouble(SETTINGS, "calibrelax", 0.0);
        m.iters = settings->getInt(SETTINGS, "calibiters", 0);
        int result = 0;
        for (size_t c = 0; c < chips && result == 0; ++c) {
            const char* section = chipIds[c].c_str();
            int sum = 0;
            std::vector<double>* buffers[] = {&m.ltle, &m.lthe, &m.htle, &m.hthe};
            const char* keys[] = {"calibltle", "caliblthe", "calibhtle", "calibhthe"};
            for (int b = 0; b < 4; ++b)
                sum += readBlock(section, keys[b], *buffers[b], c);
            result = sum;
        }
        calculateModelBend();
        return result;
    }
    return 0;
}

// Writes what loadCalibDataFromSettings reads, under the same keys and with one block per chip
// section. The kind is stored first, even when there are no chip IDs and so no blocks to write.
int DevMpx2::saveCalibDataToSettings(ISettings* settings)
{
    if (!settings)
        return logError(ZV_ERR_INVALID_ARG, "Settings cannot be NULL.");
    settings->setInt(SETTINGS, "calibType", calibKind);
    if (chipIds.empty())
        return 0;
    const size_t chips = chipIds.size();
    const size_t n = pixelCnt / chips;
    const uint64_t bytes = n * sizeof(double);
    // This store takes typed arrays with a description and a length in elements; any other store
    // gets raw bytes. Hence n in one branch and bytes in the other.
    auto* mcf = dynamic_cast<SettingsMcf*>(settings);
    int result = 0;
    // Keeps the first error only and lets the remaining items be written.
    auto keep = [&](int rc) {
        if (rc != 0 && result == 0)
            result = rc;
    };
    if (calibKind == ZV_DEVMPX2_CALIB_ABCT && !calibA.empty() && !calibB.empty() && !calibC.empty() &&
        !calibT.empty()) {
        for (size_t c = 0; c < chips; ++c) {
            const char* section = chipIds[c].c_str();
            if (mcf) {
                keep(mcf->setBufferDouble(section, "caliba", "Calibration Matrix A", calibA.data() + c * n, n));
                keep(mcf->setBufferDouble(section, "calibb", "Calibration Matrix B", calibB.data() + c * n, n));
                keep(mcf->setBufferDouble(section, "calibc", "Calibration Matrix C", calibC.data() + c * n, n));
                keep(mcf->setBufferDouble(section, "calibt", "Calibration Matrix T", calibT.data() + c * n, n));
                int32_t zero = 0;
                keep(mcf->setBufferInt(section, "calibType", "Calibration Type", &zero, 1));
            } else {
                keep(settings->setBuffer(section, "caliba", calibA.data() + c * n, bytes));
                keep(settings->setBuffer(section, "calibb", calibB.data() + c * n, bytes));
                keep(settings->setBuffer(section, "calibc", calibC.data() + c * n, bytes));
                keep(settings->setBuffer(section, "calibt", calibT.data() + c * n, bytes));
            }
        }
    } else if (calibKind == ZV_DEVMPX2_CALIB_MODEL) {
        const ModelCalibData& m = modelCalib;
        settings->setDouble(SETTINGS, "calibthlo", m.thlo);
        settings->setDouble(SETTINGS, "calibthhi", m.thhi);
        settings->setDouble(SETTINGS, "calibelo", m.elo);
        settings->setDouble(SETTINGS, "calibehi", m.ehi);
        settings->setDouble(SETTINGS, "calibbend", m.bend);
        settings->setDouble(SETTINGS, "calibrelax", m.relax);
        settings->setInt(SETTINGS, "calibiters", static_cast<int32_t>(m.iters));
        const std::vector<double>* buffers[] = {&m.ltle, &m.lthe, &m.htle, &m.hthe};
        const char* keys[] = {"calibltle", "caliblthe", "calibhtle", "calibhthe"};
        // A table that does not reach the end of a chip's block is skipped rather than read past
        // its end. With n = 65536, chip 1 needs at least 131072 values.
        for (size_t c = 0; c < chips; ++c)
            for (int b = 0; b < 4; ++b)
                if (buffers[b]->size() >= (c + 1) * n)
                    keep(settings->setBuffer(chipIds[c].c_str(), keys[b], buffers[b]->data() + c * n, bytes));
    }
    if (result != 0)
        return logError(result, "Cannot save calibration data: %s", settings->getLastError());
    return 0;
}

} // namespace zv
