// The spectral-imaging window: per-pixel energy calibration matrices a, b, c, t, loaded from
// an XML device configuration, four ASCII matrices or the device, and applied to the ToT
// values of clusters and frames.
#include "viewhuescan.h"

#include <QFileInfo>

#include <cmath>
#include <new>
#include <string>

#include "fileutils.h"
#include "zv/IDev.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginAssaykit {

namespace {

constexpr uint64_t kChipPixels = 65536;

// The energy whose ToT is v: v = a E + b - c / (E - t); 0 when there is no real solution.
inline double energyOf(double a, double b, double c, double t, double v)
{
    const double g = b - a * t - v;
    const double k = v * t - t * b - c;
    const double d = g * g - 4 * a * k;
    return d >= 0 ? (std::sqrt(d) - g) * 0.5 / a : 0;
}

// The last character of path without its extension (after the last '/', up to the last '.').
QChar coefficientLetter(const QString& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const qsizetype dot = path.lastIndexOf('.');
    const QString stem = dot > slash ? path.left(dot) : path;
    return stem.isEmpty() || stem.size() == slash + 1 ? QChar() : stem.back();
}

} // namespace

bool ViewHuescan::sizeCalibration(uint64_t count)
{
    try {
        for (Buffer<double>* m : {&mCalibA, &mCalibB, &mCalibC, &mCalibT}) {
            m->resize(count);
            if (count)
                std::fill(m->data, m->data + count, 0.0);
        }
    } catch (const std::bad_alloc&) {
        releaseCalibration();
        return false;
    }
    return true;
}

void ViewHuescan::releaseCalibration()
{
    for (Buffer<double>* m : {&mCalibA, &mCalibB, &mCalibC, &mCalibT})
        m->release();
}

int ViewHuescan::loadFileCalibMatrixes(const QList<QString>& files)
{
    // A failed load leaves no calibration: half a calibration from an older load would be
    // applied as if it were the chosen one.
    const int rc = loadCalibFiles(files);
    if (rc != 0)
        releaseCalibration();
    return rc;
}

int ViewHuescan::loadCalibFiles(const QList<QString>& files)
{
    if (files.size() == 1) {
        const QString& path = files.first();
        if (!path.endsWith(QStringLiteral(".xml")))
            return -1;
        zv::ISettings* store = mZarvo ? mZarvo->createSettings(path.toUtf8().constData(), 1) : nullptr;
        if (!store)
            return -2;
        // The store reports a file it cannot read or parse with a code of either sign.
        const int loaded = store->load();
        if (loaded != 0) {
            store->destroy();
            return -2;
        }
        std::string section;
        for (const std::string& name : store->getPathItems(""))
            if (name.find("-W") != std::string::npos) {
                section = name;
                break;
            }
        if (section.empty()) {
            store->destroy();
            return -3;
        }
        if (!sizeCalibration(kChipPixels)) {
            store->destroy();
            return -2;
        }
        // One byte count for the four reads: no item may hold more than the one before it.
        uint64_t bytes = kChipPixels * sizeof(double);
        bool failed = false;
        const char* keys[] = {"caliba", "calibb", "calibc", "calibt"};
        Buffer<double>* matrices[] = {&mCalibA, &mCalibB, &mCalibC, &mCalibT};
        for (int i = 0; i < 4; ++i)
            if (store->getBuffer(section.c_str(), keys[i], matrices[i]->data, &bytes) != 0)
                failed = true;
        store->destroy();
        if (failed) {
            releaseCalibration();
            return -4;
        }
        return 0;
    }

    QString first;
    for (const QString& path : files)
        if (coefficientLetter(path) == QChar('a')) {
            first = path;
            break;
        }
    if (first.isEmpty())
        return -1;
    uint32_t columns = 0, rows = 0;
    getAsciiMatrixDimensions(first.toUtf8().constData(), &columns, &rows);
    if (columns == 0 || rows == 0 || !sizeCalibration(uint64_t(columns) * rows)) {
        releaseCalibration();
        return -2;
    }
    const uint64_t count = uint64_t(columns) * rows;
    int sum = 0;
    for (const QString& path : files) {
        Buffer<double>* target = nullptr;
        switch (coefficientLetter(path).toLatin1()) {
        case 'a': target = &mCalibA; break;
        case 'b': target = &mCalibB; break;
        case 'c': target = &mCalibC; break;
        case 't': target = &mCalibT; break;
        default: break;
        }
        if (!target)
            continue;
        if (readAsciiMatrix(path.toUtf8().constData(), DT_DOUBLE, count, target->data) != 0)
            sum = -1;
    }
    if (sum != 0) {
        releaseCalibration();
        return -3;
    }
    return 0;
}

int ViewHuescan::loadDeviceCalibMatrixes()
{
    auto* mpx = mDevGone ? nullptr : dynamic_cast<zv::IDevMpx*>(mDev);
    if (!mpx)
        return 0;
    const uint64_t count = mpx->pixelCount();
    if (!sizeCalibration(count))
        return -1015;
    if (count < kChipPixels)
        return 0;
    int rc = 0;
    if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev); tpx3 && mDev->deviceType() == ZV_DEVTYPE_TPX3)
        rc = tpx3->calibrationDataAbct(0, mCalibA.data, mCalibB.data, mCalibC.data, mCalibT.data);
    else if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(mDev); mpx2 && mDev->deviceType() == ZV_DEVTYPE_MPX2)
        rc = mpx2->calibrationDataAbct(0, mCalibA.data, mCalibB.data, mCalibC.data, mCalibT.data);
    if (rc != 0) {
        releaseCalibration();
        return rc;
    }
    return 0;
}

void ViewHuescan::calibrateClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    const uint64_t n = mCalibA.size;
    if (!n || mCalibB.size != n || mCalibC.size != n || mCalibT.size != n)
        return;
    const double *a = mCalibA.data, *b = mCalibB.data, *c = mCalibC.data, *t = mCalibT.data;
    for (t3cl::Cluster* cl = clusters.first; cl; cl = cl->next)
        for (t3cl::Tpx3Pixel* p = cl->first; p; p = p->next) {
            const uint32_t i = p->index;
            // A pixel the calibration does not cover has no energy.
            if (i >= n || std::fabs(a[i]) < 1e-5) {
                p->value = 0;
                continue;
            }
            const double e = energyOf(a[i], b[i], c[i], t[i], p->value);
            p->value = e > 0 ? float(e) : 0.0f;
        }
}

bool ViewHuescan::isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    int seen = 0;
    for (t3cl::Cluster* cl = clusters.first; cl; cl = cl->next)
        for (t3cl::Tpx3Pixel* p = cl->first; p; p = p->next) {
            if (seen++ >= 101)
                return false;
            const float v = p->value;
            if (std::isfinite(v) && v != std::trunc(v))
                return true;
        }
    return false;
}

void ViewHuescan::calibrateFrame(zv::IMpxFrame* frame)
{
    const uint64_t n = mCalibA.size;
    if (!frame || !n || mCalibB.size != n || mCalibC.size != n || mCalibT.size != n)
        return;
    // The matrices are indexed by pixel: a frame of another size would read past them or
    // take other pixels' coefficients.
    if (uint64_t(frame->width()) * frame->height() != n)
        return;
    if (frame->setFrameType(ZV_FRAMETYPE_DOUBLE) != 0)
        return;
    double* values = frame->dataDouble(0);
    if (!values)
        return;
    const double *a = mCalibA.data, *b = mCalibB.data, *c = mCalibC.data, *t = mCalibT.data;
    for (uint64_t i = 0; i < n; ++i) {
        if (values[i] == 0)
            continue;
        values[i] = a[i] == 0 ? 0 : energyOf(a[i], b[i], c[i], t[i], values[i]);
    }
}

} // namespace PluginAssaykit
