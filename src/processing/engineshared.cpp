#include "engineshared.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibfiles.h"
#include "framefiles.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace zvproc {

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool endsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

std::string vformat(const char* format, va_list args)
{
    if (!format)
        return std::string();
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(n));
    return text;
}

std::string deviceError(zv::IDevMpx* device)
{
    zv::String text;
    if (device)
        device->lastErrorString(&text);
    return text.get();
}

double pixelEnergy(double a, double b, double c, double t, double tot)
{
    if (a == 0)
        return 0;
    const double p = b - a * t - tot;
    const double q = tot * t - b * t - c;
    const double d = p * p - 4 * a * q;
    if (!(d >= 0))
        return 0;
    const double e = (std::sqrt(d) - p) / (2 * a);
    return e > 0 ? e : 0;
}

void Calibration::drop()
{
    a.release();
    b.release();
    c.release();
    t.release();
}

void Calibration::resizeZeroed(uint64_t n)
{
    for (Buffer<double>* m : {&a, &b, &c, &t}) {
        m->resize(n);
        if (n)
            std::memset(m->data, 0, n * sizeof(double));
    }
}

void Calibration::calibrate(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters) const
{
    for (t3cl::Cluster* cl = clusters.first; cl; cl = cl->next)
        for (t3cl::Tpx3Pixel* p = cl->first; p; p = p->next) {
            const uint32_t i = p->index;
            p->value = i < a.size ? float(pixelEnergy(a.data[i], b.data[i], c.data[i], t.data[i], p->value)) : 0.0f;
        }
}

int Calibration::loadFromFiles(const std::vector<std::string>& paths, uint64_t n)
{
    resizeZeroed(n);
    const int rc = CalibFiles::loadCalib(paths, a.data, b.data, c.data, t.data, n);
    if (rc < 0)
        drop();
    return rc;
}

bool isClustersCalibrated(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    int looked = 0;
    for (t3cl::Cluster* c = clusters.first; c && looked < 101; c = c->next)
        for (t3cl::Tpx3Pixel* p = c->first; p && looked < 101; p = p->next, ++looked)
            if (p->value != std::floor(p->value))
                return true;
    return false;
}

void fileFrameDimensions(zv::IZarvo* core, const std::string& path, uint32_t* w, uint32_t* h)
{
    *w = 256;
    *h = 256;
    const bool frameKind = endsWith(path, ".zmf") || endsWith(path, ".h5") || endsWith(path, ".txt");
    if (!frameKind && !endsWith(path, ".clog"))
        return;
    if (core && core->dataMgr()) {
        if (zv::IMpxFrame* frame = core->dataMgr()->loadFrame(path.c_str(), 0)) {
            *w = frame->width();
            *h = frame->height();
            frame->decRefCount();
        }
        return;
    }
    // Without a core the library's own reader tells the size; a cluster log is one chip.
    if (!frameKind)
        return;
    FrameFiles files;
    if (files.openFile(path) == 0 && files.frameCount > 0 && files.loadFrame(0) == 0 && files.width &&
        files.height && files.width <= 65536 && files.height <= 65536) {
        *w = uint32_t(files.width);
        *h = uint32_t(files.height);
    }
    files.closeFile();
}

int readPixelBatch(Tpx3PixelFile& file, t3cl::Tpx3Pixel* pixels, size_t count)
{
    switch (file.fileType) {
    case Tpx3PixelFile::TPX3_FILE_T3PA: return file.loadPixelsFromT3pa(pixels, count);
    case Tpx3PixelFile::TPX3_FILE_T3P: return file.loadPixelsFromT3p(pixels, count);
    default:
        return file.kavloLayout ? file.loadPixelsFromKavloT3r(pixels, count)
                                : file.loadPixelsFromElvaskT3r(pixels, count);
    }
}

} // namespace zvproc
