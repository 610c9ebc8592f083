#include "engineshared.h"
#include "cnumbers.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
    const cnum::Scope numbers;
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
        calibrate(*cl);
}

void Calibration::calibrate(t3cl::Cluster& cluster) const
{
    for (t3cl::Tpx3Pixel* p = cluster.first; p; p = p->next) {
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

namespace {

template <typename T>
int readBatchOf(Tpx3PixelFile& file, T* pixels, size_t count)
{
    switch (file.fileType) {
    case Tpx3PixelFile::TPX3_FILE_T3PA: return file.loadPixelsFromT3pa(pixels, count);
    case Tpx3PixelFile::TPX3_FILE_T3P: return file.loadPixelsFromT3p(pixels, count);
    default:
        return file.kavloLayout ? file.loadPixelsFromKavloT3r(pixels, count)
                                : file.loadPixelsFromElvaskT3r(pixels, count);
    }
}

} // namespace

int readPixelBatch(Tpx3PixelFile& file, t3cl::Tpx3Pixel* pixels, size_t count)
{
    return readBatchOf(file, pixels, count);
}

int readPixelBatch(Tpx3PixelFile& file, zv::_Tpx3Pixel* pixels, size_t count)
{
    return readBatchOf(file, pixels, count);
}

namespace {

// One batch as the reader left it.
struct PixelBatch {
    std::unique_ptr<zv::_Tpx3Pixel[]> pixels;
    int count = 0;
    bool endOfFile = false;
    int64_t position = 0;
};

// Reads the batches of a file one ahead of their consumer, on a thread of its own: two
// batches, one being filled while the other is clustered. Without a thread (none could be
// started) the batches are read when they are asked for.
class BatchReader {
public:
    BatchReader(Tpx3PixelFile& file, size_t batchSize) : file(file), batchSize(batchSize)
    {
        for (PixelBatch& b : batches)
            b.pixels.reset(new zv::_Tpx3Pixel[batchSize]);
        try {
            worker = std::thread([this] { readLoop(); });
        } catch (const std::system_error&) {
        }
    }
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;
    ~BatchReader()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        changed.notify_all();
        if (worker.joinable())
            worker.join();
    }
    // The next batch; valid until the following call.
    PixelBatch& next()
    {
        if (!worker.joinable()) {
            fill(batches[0]);
            return batches[0];
        }
        std::unique_lock<std::mutex> hold(lock);
        if (taken >= 0) {
            // The batch handed out before is free again.
            taken = -1;
            ++freed;
            changed.notify_all();
        }
        // The reader always makes progress (a read ends, one way or another), so this wait
        // ends when the batch is read.
        changed.wait(hold, [&] { return ready > consumed; });
        taken = int(consumed % 2);
        ++consumed;
        return batches[taken];
    }

private:
    void fill(PixelBatch& b)
    {
        b.count = zvproc::readPixelBatch(file, b.pixels.get(), batchSize);
        b.endOfFile = file.endOfFile;
        b.position = file.position;
    }
    void readLoop()
    {
        for (uint64_t index = 0;; ++index) {
            {
                std::unique_lock<std::mutex> hold(lock);
                // A slot is free when the batch read two before this one was given back.
                changed.wait(hold, [&] { return stopping || index < freed + 2; });
                if (stopping)
                    return;
            }
            PixelBatch& b = batches[index % 2];
            fill(b);
            const bool last = b.count < 0 || b.endOfFile;
            {
                std::lock_guard<std::mutex> hold(lock);
                ++ready;
            }
            changed.notify_all();
            if (last)
                return;
        }
    }

    Tpx3PixelFile& file;
    const size_t batchSize;
    PixelBatch batches[2];
    std::mutex lock;
    std::condition_variable changed;
    uint64_t ready = 0;      // batches read
    uint64_t consumed = 0;   // batches handed out
    uint64_t freed = 0;      // batches given back
    int taken = -1;          // the slot handed out last, while it is in use
    bool stopping = false;
    std::thread worker;
};

} // namespace

int PixelFileReplay::run(Tpx3PixelFile& file, t3cl::Tpx3Clusterer& clusterer)
{
    BatchReader reader(file, batchSize);
    std::vector<t3cl::Cluster*> log;
    log.reserve(step);
    clusterer.finishLog = &log;
    const auto afterStep = [&] {
        if (finished)
            for (t3cl::Cluster* c : log)
                finished(*c);
        log.clear();
    };
    int rc = 0;
    int64_t before = -1;
    for (;;) {
        PixelBatch& batch = reader.next();
        if (batch.count < 0) {
            rc = batch.count;
            break;
        }
        const size_t n = size_t(batch.count);
        if (filter)
            filter(batch.pixels.get(), n);
        // A batch of nothing that read nothing would be followed by more of them: the data end
        // there.
        const bool stuck = n == 0 && batch.position == before;
        before = batch.position;
        const bool last = batch.endOfFile || stuck || (abort && abort());
        clusterer.addZarvoPixelsArrayToInputList(batch.pixels.get(), n);
        // A batch of nothing that ends the file still finishes what is open.
        if (n > 0 || last)
            clusterer.processNewDataInSteps(last, step, afterStep);
        if (batchDone)
            batchDone(batch.position);
        if (last)
            break;
    }
    clusterer.finishLog = nullptr;
    return rc;
}

} // namespace zvproc
