/*
 * Offers two guarded tasks. calibrateTestPulses steps the fine test-pulse DAC and fits a line from
 * DAC code to electrons. measureToaAndTot reads a reference recording, then one recording per
 * charge, sums the time differences per pixel and charge, and saves the means. Both claim the busy
 * flag through enter() and give it up with leave(). The processing methods share the event buffer
 * and the sum arrays, so the arrays must be sized and the reference loaded before any charge is
 * processed.
 */
#include "toacalibtpx3.h"
#include "cnumbers.h"

#include "filesave.h"

#include <QDebug>

#include <cmath>
#include <cstdio>

#include "zv/IDataMgr.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

namespace PluginEqualization {

namespace {
// A reference time above this has it subtracted once: 410000 becomes 400.
constexpr double REFERENCE_WRAP_NS = 409600.0;
constexpr double MEASURE_PERIOD_NS = 374450.0;
constexpr double ACCEPTED_NS = 250.0;
// Limits the log per file; further rejected events are dropped silently.
constexpr int LOGGED_DROPS = 100;
constexpr uint32_t TPX3_PIXSAVE_FILTERDUMMY = 1;
} // namespace

// The shorter list sets the number of points. For (0, 1), (1, 3), (2, 5) the means are 1 and 3,
// the slope is (13 - 9) / (5 - 3) = 2 and the offset 3 - 2 * 1 = 1. Fewer than two points divide 0
// by 0 and give NaN.
void lineFit(const QList<double>& x, const QList<double>& y, double& slope, double& offset)
{
    const qsizetype n = std::min(x.size(), y.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (qsizetype i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const double xm = sx / double(n), ym = sy / double(n);
    slope = (sxy - sx * ym) / (sxx - sx * xm);
    offset = ym - slope * xm;
}

ToaCalibTpx3::ToaCalibTpx3(zv::IZarvo* zarvo, zv::IDevTpx3* dev) : core(zarvo), device(dev) {}

// Each successful call needs a leave() on the way out, or the object refuses all later tasks.
bool ToaCalibTpx3::enter()
{
    bool idle = false;
    if (busy.compare_exchange_strong(idle, true))
        return true;
    qDebug() << "ToA calibration: another task is running";
    return false;
}

// Gives 11 + 5 + 13 = 29 charges. A charge's position is its block in mSums and its column in the
// curves file, and its value is part of the recorded file's name, so a change here affects all
// three.
QList<double> ToaCalibTpx3::createEnergies()
{
    QList<double> charges;
    for (int e = 100; e <= 1100; e += 100)
        charges << e;
    for (int e = 1300; e <= 3300; e += 500)
        charges << e;
    for (int e = 4000; e <= 16000; e += 1000)
        charges << e;
    return charges;
}

std::string ToaCalibTpx3::recordedName(int set, double charge, int frame)
{
    const cnum::Scope numbers;
    char name[128];
    // The charge is printed with six decimals: set 0, charge 100, frame 1 gives
    // "sp_00_energy_100.000000_frm_1.t3pa". The recordings must carry exactly this name to be
    // found.
    std::snprintf(name, sizeof(name), "sp_%02d_energy_%03f_frm_%d.t3pa", set, charge, frame);
    return name;
}

bool ToaCalibTpx3::calibrateTestPulses(double& slope, double& offset)
{
    if (!enter())
        return false;
    zv::IMpxDacs* dacs = device->dacs();
    dacs->setDac(ZV_TPX3_VTP_COARSE, 0, 64);
    // Read once, as the coarse DAC stays at 64 while the fine one moves through 170 codes, 100 to
    // 438.
    const double vCoarse = dacs->analogDac(ZV_TPX3_VTP_COARSE, 0, 16);
    QList<double> codes, electrons;
    for (int code = 100; code <= 438; code += 2) {
        dacs->setDac(ZV_TPX3_VTP_FINE, 0, code);
        const double vFine = dacs->analogDac(ZV_TPX3_VTP_FINE, 0, 16);
        // A voltage difference of 0.01 gives 0.01 * 19.2 * 1000 = 192 electrons.
        const double e = (vFine - vCoarse) * electronsPerMv * 1000.0;
        codes << code;
        electrons << e;
        qDebug() << "Code=" << code << ", Electron=" << e;
    }
    lineFit(codes, electrons, slope, offset);
    qDebug() << "Slope=" << slope << ", Offset=" << offset;
    leave();
    return true;
}

void ToaCalibTpx3::readPixelsFromFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    // Reset before the file is checked, so a missing file leaves processPixels with no events
    // instead of those of the file before.
    mEventCount = 0;
    mReadFailure.clear();
    if (!file) {
        // Room for the events all the same, so that nothing reads a stale file's count.
        mPixels.resize(TOA_MAX_EVENTS);
        return;
    }
    mEventCount = readToaPixels(file, mPixels, TOA_MAX_EVENTS, path.c_str(), &mReadFailure);
    std::fclose(file);
    // The events before a damaged row are used all the same.
    if (!mReadFailure.empty())
        qWarning() << "ToA calibration:" << QString::fromStdString(mReadFailure);
}

// With reference set, the events fill mRefToa, where the last event of a pixel wins; otherwise
// they are compared with it and added to the sums of chargeIndex. The reference call therefore
// comes first.
void ToaCalibTpx3::processPixels(bool reference, int chargeIndex, double period, const std::string& path)
{
    readPixelsFromFile(path);
    int dropped = 0;
    for (uint64_t i = 0; i < mEventCount; ++i) {
        const ToaPixel& event = mPixels.data[i];
        const uint32_t m = event.matrixIndex;
        // Events of another device's matrix have no pixel here.
        if (m >= mPixelCount || m >= mRefToa.size)
            continue;
        if (reference) {
            mRefToa.data[m] = event.toa > REFERENCE_WRAP_NS ? event.toa - REFERENCE_WRAP_NS : event.toa;
            continue;
        }
        double d = event.toa - mRefToa.data[m];
        // Takes whole pulse periods out of a positive difference: 374500 / 374450 + 0.5 is cut to
        // 1, which leaves 50 ns, well inside ACCEPTED_NS.
        d = d - std::trunc(d / period + 0.5) * period;
        // One block of mPixelCount entries per charge: with 65536 pixels, charge 2 and pixel 5 are
        // at 131077. saveToaCurves uses the same layout.
        const uint64_t at = uint64_t(chargeIndex) * mPixelCount + m;
        if (std::fabs(d) <= ACCEPTED_NS && at < mSums.size) {
            mSums.data[at] += d + event.tot;
            mHits.data[at] += 1;
        } else if (dropped++ < LOGGED_DROPS) {
            qDebug() << "Invalid toaDiff " << d;
        }
    }
}

void ToaCalibTpx3::saveToaCurves(const std::string& path)
{
    const cnum::Scope numbers;
    zv::SaveFile out(path);
    FILE* file = out.open() ? out.file() : nullptr;
    if (!file) {
        qWarning() << "ToA calibration: cannot save" << QString::fromStdString(path) << ":" << out.error().c_str();
        return;
    }
    // Without pixels there are no columns, which also avoids a division by zero.
    const uint64_t columns = mPixelCount ? mSums.size / mPixelCount : 0;
    for (uint32_t p = 0; p < mPixelCount; ++p) {
        for (uint64_t j = 0; j < columns; ++j) {
            const uint64_t at = j * mPixelCount + p;
            // One row per pixel and one column per charge; a pixel without accepted events gets 0,
            // as there is no mean to form.
            std::fprintf(file, "%f\t", mHits.data[at] ? mSums.data[at] / mHits.data[at] : 0.0);
        }
        std::fprintf(file, "\n");
    }
    if (!out.commit())
        qWarning() << "ToA calibration: cannot save" << QString::fromStdString(path) << ":" << out.error().c_str();
}

bool ToaCalibTpx3::measureToaAndTot()
{
    if (!enter())
        return false;
    // Two copies, because work is masked completely while refCfg still has to tell which grid
    // pixels were masked before.
    zv::IMpxPixCfg* refCfg = device->createCopyOfPixCfg();
    zv::IMpxPixCfg* work = device->createCopyOfPixCfg();
    const QList<double> charges = createEnergies();
    mPixelCount = device->pixelCount();
    mRefToa.resize(mPixelCount);
    // Widened to 64 bits before multiplying. For 65536 pixels and 29 charges this makes 1900544
    // entries, cleared below since processPixels only adds to them.
    mHits.resize(uint64_t(mPixelCount) * charges.size());
    mSums.resize(uint64_t(mPixelCount) * charges.size());
    std::fill(mRefToa.data, mRefToa.data + mRefToa.size, 0.0);
    std::fill(mHits.data, mHits.data + mHits.size, 0);
    std::fill(mSums.data, mSums.data + mSums.size, 0.0);
    device->dacs()->setDac(ZV_TPX3_VTP_COARSE, 0, 64);
    if (work && refCfg) {
        work->maskAll(true);
        work->setTestBitAll(false);
        const uint32_t width = device->width();
        // Every second column and every fourth row, 128 * 64 = 8192 pixels. A pixel masked in the
        // device's configuration stays masked.
        for (uint32_t c = 0; c < 256; c += 2)
            for (uint32_t r = 0; r < 256; r += 4) {
                const uint32_t i = c + r * width;
                work->mask(i, refCfg->isMasked(i));
                work->setTestBit(i, true);
            }
        device->setPixCfg(work);
    }
    const std::string dir = dataDir.empty() || dataDir.back() == '/' ? dataDir : dataDir + "/";
    qDebug() << "Measuring Digital Test...";
    // The first charge's frame 0 is the one reference for all charges, and it must be loaded
    // before the loop.
    processPixels(true, 0, MEASURE_PERIOD_NS, dir + recordedName(0, charges.value(0), 0));
    for (qsizetype i = 0; i < charges.size(); ++i) {
        const double charge = charges[i];
        qDebug() << "Measuring sp=" << 0 << ", Energy=" << charge;
        // Solves electrons = 45.26 * code - 5959.74 for the code and cuts the fraction: 100 gives
        // 133, 16000 gives 485. The numbers are fixed here and don't follow a calibrateTestPulses
        // run.
        device->dacs()->setDac(ZV_TPX3_VTP_FINE, 0, int((charge + 5959.74) / 45.26));
        const std::string name = dir + recordedName(0, charge, 1);
        qDebug() << "Measuring file=" << QString::fromStdString(name) << "...";
        processPixels(false, int(i), MEASURE_PERIOD_NS, name);
    }
    saveToaCurves(dir + "toa_curves.txt");
    if (refCfg)
        refCfg->destroy();
    if (work)
        work->destroy();
    leave();
    return true;
}

bool ToaCalibTpx3::doTpAcqsuition(bool digital, const char* fileName)
{
    zv::_MpxAcqParams acq{};
    acq.type = ZV_ACQTYPE_TESTPULSES | ZV_ACQTYPE_DATADRIVEN;
    acq.count = 1;
    acq.time = 0.01;
    acq.outputType = ZV_FTYPE_AUTODETECT;
    acq.outputFlags = TPX3_PIXSAVE_FILTERDUMMY;
    acq.fileName = fileName;
    zv::_Tpx3TpParams tp{};
    // A digital test sends a single pulse, an analog one 25.
    tp.count = digital ? 1 : 25;
    tp.period = 0.00019;
    tp.digital = digital;
    tp.manualTpBits = true;
    tp.autoCtpr = true;
    tp.charge = 0;
    return device->doAcquisition(&acq, nullptr, &tp) == 0;
}

void ToaCalibTpx3::createSpacingPixCfg(int spacing, int index, zv::IMpxPixCfg* target, zv::IMpxPixCfg* source)
{
    if (!target || !source || spacing <= 0)
        return;
    target->maskAll(true);
    target->setTestBitAll(false);
    const uint32_t width = device->width();
    // The index walks through a square of spacing columns: with a spacing of 4, index 6 shifts the
    // grid by 2 columns and 1 row.
    const uint32_t start = uint32_t(index % spacing) + uint32_t(index / spacing) * width;
    for (uint32_t c = 0; c < 256; c += 2)
        for (uint32_t r = 0; r < 256; r += 4) {
            const uint64_t i = uint64_t(start) + c + uint64_t(r) * width;
            // A shifted grid can run past the last row: a shift of 4 rows puts r = 252 at row 256,
            // and such pixels are left out.
            if (i >= target->size())
                continue;
            target->mask(uint32_t(i), source->isMasked(uint32_t(i)));
            target->setTestBit(uint32_t(i), true);
        }
}

} // namespace PluginEqualization
