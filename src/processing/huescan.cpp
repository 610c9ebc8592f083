/*
 * Turns clusters of detector hits into energy spectra and images, from a live measurement or from
 * replayed files, and serves them as frames, spectra and exports. Both sources end in
 * analyzeClusters, which counts clusters into a global spectrum, a spectrum per pixel and a
 * sub-pixel sum frame and then gives them back to their pools. prepareData sizes those buffers and
 * has to run before the threads that fill them start. A replay runs on a thread of workers, a
 * measurement on the threads of the Acquisition object, which calls back into this one.
 * analyzeClusters and the frame and spectrum getters work under dataLock; errorLock guards the
 * last error text and clogLock the writing of the cluster log.
 */
#include "huescan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "binconfigfile.h"
#include "fileutils.h"
#include "framefiles.h"
#include "procthread.h"
#include "replacefile.h"
#include "strutils.h"
#include "tpx3clogfile.h"
#include "tpx3pixelfilereader.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IZarvo.h"

namespace ModHuescan {

using zvproc::endsWith;

namespace {

constexpr size_t kPixelFileBatch = 500000;
constexpr size_t kClogBatch = 1000;
constexpr int kJoinTimeoutMs = 15000;
// The most bins an energy axis may have; more would make no image anyone can read.
constexpr double kMaxBins = 1000000.0;

using ClogWriter = Tpx3ClogFile<t3cl::Cluster, t3cl::Tpx3Pixel>;

// The bin count of an axis, 0 for an unusable one.
uint32_t binCount(double from, double to, double step)
{
    // An axis from 0 to 100 in steps of 0.5 gives 200.5, cut to 200 bins. The tests are negated so
    // that a NaN, as from a range and a step of 0, fails them too.
    const double v = (to - from) / step + 0.5;
    if (!(v >= 0) || !(v <= kMaxBins))
        return 0;
    return uint32_t(v);
}

bool validAxis(double from, double to, double step)
{
    // An axis that passes can still have no bin: 0 to 1 in steps of 10 gives 0.6, which binCount
    // cuts to 0. analyzeClusters then counts nothing and the frame and spectrum getters return
    // -107.
    return step > 0 && std::isfinite(step) && to > from && (to - from) / step + 0.5 <= kMaxBins;
}

// The bin of a value: trunc((value - from) / width + 0.5) when it is in [0, count); else -1.
int64_t binOf(double value, double from, double width, uint64_t count)
{
    // Bin i is centred on from + i * width. With from 0, width 1 and 4 bins, 2.4 falls in bin 2,
    // 2.6 in bin 3, and 3.5 gives 4.0 and has no bin. Bin 0 reaches further down than the others:
    // -0.7 gives -0.2 and still lands in it. A NaN gives -1.
    const double v = (value - from) / width + 0.5;
    if (!(v > -1.0) || !(v < double(count)))
        return -1;
    return int64_t(v);   // truncation toward zero: (-1, 0) gives bin 0
}

// a * b * c elements of size bytes, or false when it overflows or exceeds limit bytes.
bool checkedCount(uint64_t a, uint64_t b, uint64_t c, uint64_t size, uint64_t limit, uint64_t* out)
{
    // Each product is tested by division before it is formed, since an unsigned product would wrap
    // unnoticed. The result is a count of elements, not bytes: 256 x 256 pixels with 200 bins give
    // 13107200 elements, and at 4 bytes each 52428800 bytes are held against the limit. On failure
    // *out is left alone.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    if (a && b > max / a)
        return false;
    const uint64_t ab = a * b;
    if (ab && c > max / ab)
        return false;
    const uint64_t n = ab * c;
    if (n && size > max / n)
        return false;
    if (n * size > limit)
        return false;
    *out = n;
    return true;
}

// Counts into doubles. The signed conversion of the low 31 bits plus the top bit's share is
// exact for every count and, unlike an unsigned conversion, has a vector form on every x86-64.
inline double countToDouble(uint32_t v)
{
    // 0x80000005 becomes 5 + 2147483648 = 2147483653.
    return double(int32_t(v & 0x7fffffffu)) + double(v >> 31) * 2147483648.0;
}

void countsToDoubles(const uint32_t* src, double* out, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        out[i] = countToDouble(src[i]);
}

template <typename T>
void zeroTo(Buffer<T>& buffer, uint64_t count)
{
    buffer.resize(count);
    if (count)
        std::memset(static_cast<void*>(buffer.data), 0, count * sizeof(T));
}

inline void countSaturating(uint32_t& count)
{
    if (count != UINT32_MAX)
        ++count;
}

} // namespace

Huescan::Huescan(zv::IZarvo* core, zv::IDevMpx* device, std::string logPath) : core(core), device(device)
{
    if (!logPath.empty()) {
        log = std::make_unique<FileLog>(logPath, true, false, true, false);
        log->logLevel = LL_DBG;
    }
    acquisition = std::make_unique<Acquisition>(core, device, log.get());
    // The callbacks hold a bare pointer to this object and run on the acquisition's threads, so
    // the acquisition must be gone before any member they use is destroyed.
    acquisition->messageCallback = [this](bool isError, const std::string& text) { onAcqMessage(isError, text); };
    acquisition->progressCallback = [this](bool finished, double percent) { onAcqProgress(finished, percent); };
    acquisition->clustersCallback = [this](ClusterList& clusters, double acqTime, double startTime) {
        newMeasurementClusters(clusters, acqTime, startTime);
    };
}

Huescan::~Huescan()
{
    // The abort comes first so that a replay leaves at its next look at the flag; without it the
    // wait would last until the files are read or the time limit is reached.
    if (isRunning() || workers.running() > 0) {
        abort();
        workers.waitIdle(kJoinTimeoutMs);
    }
    // The acquisition part waits for its own threads; they call into this object until then.
    acquisition.reset();
    // The acquisition was given the log as a bare pointer, so the log goes after it.
    log.reset();
}

std::string Huescan::lastErrorText() const
{
    std::lock_guard<std::mutex> hold(errorLock);
    return lastError;
}

// Returns the code it was given, so a caller can report and return in one statement. The lock is
// released before the callback runs, which lets the callback call lastErrorText without a
// deadlock. The text passed to the callback lives only until the callback returns.
int Huescan::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = zvproc::vformat(format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> hold(errorLock);
        lastError = text;
    }
    if (messageCallback)
        messageCallback(true, text.c_str());
    return code;
}

void Huescan::logMsg(const char* format, ...)
{
    if (!messageCallback)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = zvproc::vformat(format, args);
    va_end(args);
    messageCallback(false, text.c_str());
}

// ---- parameters and sizes --------------------------------------------------------------------

uint32_t Huescan::spectSize() const
{
    return binCount(spectFrom, spectTo, spectStep);
}

int Huescan::setMeasParams(int from, int to, double step, bool maskNoisy, bool subPix, bool xrf)
{
    if (!validAxis(from, to, step))
        return logError(-100, "Invalid spectrum parameters.");
    // The result buffers keep their size until prepareData runs next; until then spectrumSize
    // tells how many bins they hold, and spectSize() how many the new axis asks for.
    spectFrom = from;
    spectTo = to;
    spectStep = step;
    maskNoisyPixels = maskNoisy;
    subPixCorr = subPix;
    correctXrf = xrf;
    return 0;
}

bool Huescan::checkWidthHeight(bool zoomed, int zoom, size_t* w, size_t* h) const
{
    if (!w || !h)
        return false;
    size_t ew = width, eh = height;
    // Zoom 1, 2 and 3 enlarge each side by 1, 2 and 4, and other values are clamped to that range:
    // a 256 x 256 matrix at zoom 3 needs 1024 x 1024. On a mismatch the needed size is written
    // back for the caller to allocate.
    if (zoomed) {
        const size_t z = size_t(1) << std::clamp(zoom - 1, 0, 2);
        ew *= z;
        eh *= z;
    }
    if (*w == ew && *h == eh)
        return true;
    *w = ew;
    *h = eh;
    return false;
}

double Huescan::processedPixelsPerSecond() const
{
    const double t = acquisition->processingTime.load();
    return t > 0 ? double(acquisition->processedPixelCount.load()) / t : 0;
}

double Huescan::measuredPixelsPerSecond() const
{
    const double t = acquisition->measurementTime.load();
    return t > 0 ? double(acquisition->measuredPixelCount.load()) / t : 0;
}

bool Huescan::prepareData()
{
    const uint32_t bins = spectSize();
    const uint64_t f = subPixFactor;
    uint64_t spectra = 0, sub = 0;
    // The per-pixel spectra are checked as 4-byte counts. The sub-pixel size is checked at 8 bytes
    // because resultFrame holds the same number of cells as doubles: 256 x 256 pixels with factor
    // 4 are 1048576 cells, 8388608 bytes.
    const bool sized = checkedCount(uint64_t(width) * height, bins, 1, 4, resultByteLimit, &spectra) &&
                       checkedCount(uint64_t(width) * height, f, f, 8, resultByteLimit, &sub);
    try {
        // A size beyond the limit takes the same way out as a failed allocation, so there is one
        // place that cleans up.
        if (!sized)
            throw std::bad_alloc();
        zeroTo(spectConstVolCount, spectra);
        zeroTo(spectGlbClVolume, bins);
        zeroTo(sumFrame, sub);
        zeroTo(sumFrameReal, uint64_t(width) * height);
        zeroTo(resultFrame, sub);
    } catch (const std::bad_alloc&) {
        // The buffers are given up together: a partial set would pass some size checks and not
        // others. With the sizes at 0 the getters answer -107.
        spectConstVolCount.release();
        spectGlbClVolume.release();
        sumFrame.release();
        sumFrameReal.release();
        resultFrame.release();
        spectrumSize = int32_t(bins);
        meanSumFrameCount = 0;
        return false;
    }
    spectrumSize = int32_t(bins);
    meanSumFrameCount = 0;
    return true;
}

bool Huescan::tryLock()
{
    // This may fail: the getters then return -105 and the caller can ask again, instead of being
    // held up for the whole of a batch.
    return dataLock.lock(10);
}

// ---- cluster analysis ------------------------------------------------------------------------

void Huescan::analyzeClusters(ClusterList& clusters, bool basicsDone)
{
    // The list is the caller's alone: the correction and the cluster parameters need no lock.
    if (correctXrf)
        t3cl::Tpx3Clusterer::correctXRFClusters(clusters, xrfMinVol, xrfMaxVol, xrfToaDiff, xrfDistance, xrfRemove);
    // The three values needed for counting are copied out of the linked clusters, so the lock
    // below is not held while the list is walked and the clusters are measured. Clusters of
    // negative volume are not counted but still go back to their pool at the end.
    struct Target {
        double energy, x, y;
    };
    std::vector<Target> targets;
    targets.reserve(clusters.count);
    for (t3cl::Cluster* c = clusters.first; c; c = c->next) {
        if (c->volume < 0)
            continue;
        if (!basicsDone)
            c->analyzeBasics();
        targets.push_back({c->volume, c->volCentroidX, c->volCentroidY});
    }
    {
        // The lock is held from the first cell to the rebuilt sum frame, so a getter sees a batch
        // either in all the results or in none.
        SyncHold hold(dataLock);
        const uint64_t g = spectGlbClVolume.size;
        const uint64_t bins = uint64_t(spectrumSize > 0 ? spectrumSize : 0);
        const uint64_t pixels = uint64_t(width) * height;
        const uint64_t f = subPixFactor;
        const bool spectraSized = spectConstVolCount.size == pixels * bins && bins > 0;
        // The global bins divide the range evenly by their true number, while the per-pixel
        // spectra use the step itself. For 0 to 100 in steps of 0.3 there are 333 bins, so the
        // global width is about 0.3003 and an energy near an edge may fall in neighbouring bins of
        // the two.
        const double e = g ? double(spectTo - spectFrom) / double(g) : 0;
        // The cells first, then the counts with the cells a few clusters ahead already on their
        // way from memory: the per-pixel spectra are far larger than any cache.
        constexpr uint64_t kNone = ~uint64_t(0);
        struct Cells {
            uint64_t global, sub, spectra;
        };
        std::vector<Cells> cells;
        cells.reserve(targets.size());
        for (const Target& t : targets) {
            // Whole coordinates are pixel centres, hence the half: x = 2.4 belongs to pixel 2 and
            // x = 2.6 to pixel 3. At a width of 256, x = 255.5 is already outside.
            const double rx = t.x + 0.5, ry = t.y + 0.5;
            // A centroid beyond the matrix (a cluster log of a larger detector) has no pixel here.
            if (!(rx >= 0) || !(ry >= 0) || !(rx < double(width)) || !(ry < double(height)))
                continue;
            const uint64_t px = uint64_t(rx), py = uint64_t(ry);
            Cells cell{kNone, kNone, kNone};
            if (g) {
                const int64_t i = binOf(t.energy, spectFrom, e, g);
                if (i >= 0) {
                    cell.global = uint64_t(i);
                    // With factor 4, x = 2.25 gives 9.5 and so sub-pixel column 9, which lies in
                    // pixel 9 / 4 = 2. A cluster outside the energy range is left out of the sum
                    // frame too, since this runs only when a global bin was found.
                    const double sx = t.x * double(f) + 0.5, sy = t.y * double(f) + 0.5;
                    if (sx >= 0 && sy >= 0 && sx < double(width * f) && sy < double(height * f)) {
                        const uint64_t at = uint64_t(sx) + uint64_t(sy) * width * f;
                        if (at < sumFrame.size)
                            cell.sub = at;
                    }
                }
            }
            if (spectraSized) {
                const int64_t k = binOf(t.energy, spectFrom, spectStep, bins);
                // The spectra are stored bin after bin, each bin a whole image in row order, so a
                // frame of one energy can be read in one run. On a 256 x 256 matrix bin 2 of
                // column 10, row 3 is at 131072 + 768 + 10 = 131850.
                if (k >= 0)
                    cell.spectra = uint64_t(k) * pixels + py * width + px;
            }
            cells.push_back(cell);
        }
        constexpr size_t kAhead = 16;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i + kAhead < cells.size() && cells[i + kAhead].spectra != kNone)
                __builtin_prefetch(spectConstVolCount.data + cells[i + kAhead].spectra, 1);
            const Cells& cell = cells[i];
            // The counts stop at their largest value rather than wrap back to dark.
            if (cell.global != kNone)
                countSaturating(spectGlbClVolume.data[cell.global]);
            if (cell.sub != kNone)
                countSaturating(sumFrame.data[cell.sub]);
            if (cell.spectra != kNone)
                countSaturating(spectConstVolCount.data[cell.spectra]);
        }
        // The pixel sums are derived from sumFrame, so they follow its counts and need the same
        // lock; the normalised frames divide by them.
        rebuildSumFrameReal();
    }
    // Every cluster and its pixels back to the pools they came from; a clusterer's own list of
    // finished clusters is handed back in one pass.
    t3cl::Tpx3Clusterer* owner = clusters.first ? clusters.first->pool : nullptr;
    if (owner && &owner->finishedClusters == &clusters)
        owner->clearFinishedClusters();
    else
        clusters.clear(true);
}

// Folds the f x f cells of each pixel into one count: with factor 4, sub-pixel row 9 and column 13
// go to row 2, column 3. It starts from zero each time, so calling it again does not count twice.
// The mean per pixel comes from a 64-bit total. Buffers of other sizes than expected set the mean
// to 0, on which the normalised frames come out as zeros.
void Huescan::rebuildSumFrameReal()
{
    const uint64_t f = subPixFactor;
    const uint64_t pixels = uint64_t(width) * height;
    if (sumFrameReal.size != pixels || sumFrame.size != pixels * f * f || !f) {
        meanSumFrameCount = 0;
        return;
    }
    std::memset(sumFrameReal.data, 0, pixels * sizeof(uint32_t));
    uint64_t total = 0;
    const uint64_t cols = uint64_t(width) * f;
    for (uint64_t r = 0; r < uint64_t(height) * f; ++r) {
        const uint32_t* row = sumFrame.data + r * cols;
        uint32_t* out = sumFrameReal.data + (r / f) * width;
        for (uint64_t c = 0; c < cols; ++c) {
            uint32_t& cell = out[c / f];
            if (__builtin_add_overflow(cell, row[c], &cell))
                cell = UINT32_MAX;
            total += row[c];
        }
    }
    meanSumFrameCount = pixels ? double(total) / double(pixels) : 0;
}

void Huescan::saveClog(ClusterList& clusters)
{
    std::lock_guard<std::mutex> hold(clogLock);
    ClogWriter::saveClustersToFile(outputPath.c_str(), clusters, clogFrameCounter, clogTime, frameToaDiff / 1e9,
                                   frameToaDiff, false);
}

void Huescan::newMeasurementClusters(ClusterList& clusters, double acqTime, double startTime)
{
    // The log has to be written before the analysis, which may change the clusters by the XRF
    // correction and then hands them back, leaving nothing to save.
    if (outputPath.size() >= 5 && endsWith(outputPath, ".clog")) {
        if (acqTime != 0) {
            // clogLock is taken in this branch alone, because saveClog takes it itself and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> hold(clogLock);
            ClogWriter::saveClustersToTpxFile(outputPath.c_str(), clusters, clogFrameCounter, acqTime, startTime);
            ++clogFrameCounter;
        } else {
            saveClog(clusters);
        }
    }
    analyzeClusters(clusters);
}

void Huescan::onAcqMessage(bool isError, const std::string& text)
{
    if (isError) {
        std::lock_guard<std::mutex> hold(errorLock);
        lastError = text;
    }
    if (messageCallback)
        messageCallback(isError, text.c_str());
}

void Huescan::onAcqProgress(bool finished, double percent)
{
    if (progressCallback)
        progressCallback(finished, percent);
    // The flag falls after the callback, so a listener told of the end still finds the measurement
    // marked as running while it is being called.
    if (finished)
        measurementRunning = false;
}

// ---- measurement -----------------------------------------------------------------------------

bool Huescan::idleForStart()
{
    const auto busy = [this] { return isRunning() || acquisition->isRunning(); };
    if (busy())
        return false;
    // A run that has just ended may still have its threads on the way out (the end is
    // reported from one of them): a start right after the engine reported idle waits for them
    // rather than being refused.
    const auto leaving = [this] { return workers.running() > 0 || acquisition->threadsLeaving() > 0; };
    // The wait goes in 2 ms steps for up to kStartWaitMs and ends early when something new starts
    // running. The state is then read afresh, because the loop may have ended for any of these
    // reasons.
    for (int waited = 0; waited < kStartWaitMs && leaving() && !busy(); waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !busy() && !leaving();
}

int Huescan::startMeasurement(double acqTime, double measTime, std::string output, bool processOnline,
                              IntensityQuestion tooIntense)
{
    if (!device)
        return logError(-104, "Cannot start measurement: No device.");
    if (!idleForStart())
        return logError(-104, "Engine is running.");
    abortRequested = false;
    measurementRunning = true;
    progressTotal = 100.0;
    outputPath = output;
    clogFrameCounter = 0;
    clogTime = 0;
    width = device->width();
    height = device->height();
    if (!prepareData()) {
        measurementRunning = false;
        return logError(-104, "Cannot start measurement: the results of %ux%u pixels cannot be allocated.", width,
                        height);
    }
    if (width && height && width <= 65536 && height <= 65536)
        clusterer.reinit(width, height);
    std::string why;
    // The flags, sizes and buffers are set by now because the acquisition's threads can call back
    // as soon as they run. On failure measurementRunning is cleared again, or the next start would
    // be refused as busy.
    if (acquisition->startMeasurement(acqTime, measTime, output, processOnline, maskNoisyPixels, &why,
                                      std::move(tooIntense)) != 0) {
        measurementRunning = false;
        return logError(-104, "%s", why.c_str());
    }
    return 0;
}

void Huescan::abort()
{
    // Only asks for the end and does not wait for it. A replay watches abortRequested between its
    // batches, frames and files; the acquisition is told directly.
    abortRequested = true;
    if (measurementRunning.load() || acquisition->isRunning())
        acquisition->stopMeasurement();
}

void Huescan::deviceRemoved()
{
    // A replay reads files and calls nothing of the device: it goes on to its end.
    const bool replay = replayRunning.load() && !measurementRunning.load();
    if (!replay)
        abortRequested = true;
    acquisition->deviceRemoved();
    // The batches of the last data finish on their threads; their results stay.
    if (!replay)
        workers.waitIdle(kJoinTimeoutMs);
    // The pointer is dropped last, after the acquisition and, outside a replay, the workers have
    // had their time to finish. From here on startMeasurement and loadCalibrationFromDevice refuse
    // for want of a device.
    device = nullptr;
}

bool Huescan::isMeasurementPossible()
{
    return acquisition->isMeasurementPossible();
}

// ---- getters ---------------------------------------------------------------------------------

int Huescan::getFrameForEnergy(unsigned bin, bool zoomed, bool normalised, int zoom, double** frame, size_t* w,
                               size_t* h, bool subPix, double* into)
{
    // Without zoomed this gives the image of one energy bin, raw or normalised. With zoomed it
    // gives the sum over the energies from the sub-pixel counts, and bin and normalised have no
    // effect. A buffer passed as into must have room for width x height doubles, times the square
    // of the enlargement when zoomed; its size is not checked here.
    if (!tryLock())
        return -105;
    struct Unlock {
        ThreadSyncObject& l;
        ~Unlock() { l.unlock(); }
    } unlock{dataLock};
    if (spectConstVolCount.size == 0)
        return -107;
    if (zoom < 1 || zoom > 3)
        return logError(-100, "Invalid zoom parameter. Has to be between 1 and 3.");
    if (!w || !h)
        return logError(-100, "Invalid width or height parameter.");
    const uint64_t pixels = uint64_t(width) * height;
    if (!zoomed && bin >= uint64_t(spectrumSize))
        return logError(-100, "Invalid bin index.");
    double* out = into ? into : resultFrame.data;
    // Without into the caller gets the shared resultFrame, which the next frame request overwrites
    // once the lock is released. With into, *frame is not touched.
    if (frame && !into)
        *frame = resultFrame.data;
    if (!zoomed) {
        *w = width;
        *h = height;
        const uint32_t* src = spectConstVolCount.data + uint64_t(bin) * pixels;
        if (!normalised) {
            countsToDoubles(src, out, pixels);
            return 0;
        }
        // m is the bin's mean count per pixel. Each count is divided by the pixel's total relative
        // to the mean total, which evens out pixels that count more than others, and then by m.
        // With 6 counts, a pixel total of 200, a mean total of 100 and m = 3 the result is 6 / 2 /
        // 3 = 1, the value of an average pixel.
        const double m = bin < spectGlbClVolume.size ? double(spectGlbClVolume.data[bin]) / double(pixels) : 0;
        if (m == 0 || meanSumFrameCount == 0) {
            std::fill(out, out + pixels, 0.0);
            return 0;
        }
        for (uint64_t n = 0; n < pixels; ++n)
            out[n] = sumFrameReal.data[n] ? double(src[n]) / (double(sumFrameReal.data[n]) / meanSumFrameCount) / m
                                          : 0.0;
        return 0;
    }
    const uint64_t f = subPixFactor;
    const uint64_t z = uint64_t(1) << (zoom - 1);
    // Zoom 1, 2, 3 gives z = 1, 2, 4 output cells per pixel side and d = 4, 2, 1 sub-pixel cells
    // per output cell. z * d is 4, so the indexing below depends on a subPixFactor of 4, the one
    // value loadFromFile accepts.
    const uint64_t d = uint64_t(1) << (3 - zoom);
    *w = width * z;
    *h = height * z;
    const uint64_t cols = uint64_t(width) * f;
    const uint64_t outCols = uint64_t(width) * z;
    if (d == 1) {
        // Each sub-pixel cell shown once: the correction's pattern comes from the counts
        // themselves, and one pass writes the corrected frame.
        const uint64_t rows = uint64_t(height) * f;
        const uint32_t* src = sumFrame.data;
        std::vector<double> scale;
        if (subPix && subPixelScale(src, width, height, uint32_t(z), scale)) {
            for (uint64_t r = 0; r < rows; ++r) {
                const double* k = scale.data() + (r % z) * z;
                const uint32_t* line = src + r * cols;
                double* o = out + r * cols;
                // z is 4 in this branch, so one step covers the four columns of a pixel and k
                // holds their four factors for this row.
                for (uint64_t c = 0; c < cols; c += 4) {
                    o[c] = countToDouble(line[c]) * k[0];
                    o[c + 1] = countToDouble(line[c + 1]) * k[1];
                    o[c + 2] = countToDouble(line[c + 2]) * k[2];
                    o[c + 3] = countToDouble(line[c + 3]) * k[3];
                }
            }
        } else {
            countsToDoubles(src, out, cols * rows);
        }
        return 0;
    } else {
        // The output is summed up in place and resultFrame keeps the last frame, so it has to
        // start at zero. At zoom 2, sub-pixel column 13 adds to output column 6.
        std::fill(out, out + pixels * z * z, 0.0);
        for (uint64_t r = 0; r < uint64_t(height) * f; ++r) {
            const uint32_t* row = sumFrame.data + r * cols;
            double* line = out + (r / d) * outCols;
            for (uint64_t c = 0; c < cols; ++c)
                line[c / d] += row[c];
        }
    }
    if (subPix)
        doSubPixelCorrection(out, width, height, uint32_t(z));
    return 0;
}

// Finds out how much each of the f x f positions inside a pixel counts compared with the others,
// by adding up the cells of equal position over the whole matrix. The result is one factor per
// position, in row order. It returns false, with scale untouched, when there is nothing to tell
// apart: a factor of 1 or less, no data, or on average less than one count per cell.
template <typename T>
bool Huescan::subPixelScale(const T* data, uint32_t w, uint32_t h, uint32_t f, std::vector<double>& scale)
{
    if (f <= 1 || !data)
        return false;
    const uint64_t cols = uint64_t(w) * f, rows = uint64_t(h) * f;
    const uint64_t n = cols * rows;
    if (!n)
        return false;
    std::vector<double> pattern(size_t(f) * f, 0.0);
    for (uint64_t r = 0; r < rows; ++r) {
        double* row = pattern.data() + (r % f) * f;
        const T* line = data + r * cols;
        for (uint64_t c = 0; c < cols; c += f)
            for (uint32_t k = 0; k < f; ++k)
                row[k] += double(line[c + k]);
    }
    // Too few counts per cell to tell the positions apart: nothing.
    double sum = 0;
    for (double p : pattern)
        sum += p;
    if (sum / double(n) < 1.0)
        return false;
    double max = 0.0;
    for (double p : pattern)
        max = std::max(max, p);
    if (max <= 0)
        return false;
    // Each value is divided by its position's entry relative to the largest one; a position
    // that never counted keeps its value 0 instead of becoming NaN (all its values are 0).
    scale.assign(pattern.size(), 1.0);
    // Position sums of 100, 200, 400 and 400 give the factors 4, 2, 1 and 1, after which each
    // position that counted has the same sum as the strongest one.
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != 0)
            scale[i] = max / pattern[i];
    return true;
}

void Huescan::doSubPixelCorrection(double* data, uint32_t w, uint32_t h, uint32_t f)
{
    std::vector<double> scale;
    // The factors are taken from the data before the first cell is changed. At zoom 1 f is 1, so
    // the frame stays as it is.
    if (!subPixelScale(data, w, h, f, scale))
        return;
    const uint64_t cols = uint64_t(w) * f, rows = uint64_t(h) * f;
    for (uint64_t r = 0; r < rows; ++r) {
        const double* row = scale.data() + (r % f) * f;
        double* line = data + r * cols;
        for (uint64_t c = 0; c < cols; c += f)
            for (uint32_t k = 0; k < f; ++k)
                line[c + k] *= row[k];
    }
}

int Huescan::getFrameForEnergyRange(unsigned firstBin, unsigned lastBin, bool normalised, double** frame, size_t* w,
                                    size_t* h, double* into)
{
    if (!tryLock())
        return -105;
    struct Unlock {
        ThreadSyncObject& l;
        ~Unlock() { l.unlock(); }
    } unlock{dataLock};
    if (spectConstVolCount.size == 0)
        return -107;
    if (!w || !h)
        return logError(-100, "Invalid width or height parameter.");
    // Both ends belong to the range. An empty range, first above last, is allowed and gives a
    // frame of zeros, but its last bin must still exist.
    if (lastBin >= uint64_t(spectrumSize) || (firstBin <= lastBin && firstBin >= uint64_t(spectrumSize)))
        return logError(-100, "Invalid bin index.");
    const uint64_t pixels = uint64_t(width) * height;
    double* out = into ? into : resultFrame.data;
    if (frame && !into)
        *frame = resultFrame.data;
    *w = width;
    *h = height;
    std::fill(out, out + pixels, 0.0);
    if (firstBin > lastBin)
        return 0;
    if (!normalised) {
        for (uint64_t k = firstBin; k <= lastBin; ++k) {
            const uint32_t* src = spectConstVolCount.data + k * pixels;
            for (uint64_t n = 0; n < pixels; ++n)
                out[n] += src[n];
        }
        return 0;
    }
    if (meanSumFrameCount == 0)
        return 0;
    // Each bin is scaled by its own mean count per pixel, as a single-bin frame is.
    for (uint64_t k = firstBin; k <= lastBin; ++k) {
        const double m = k < spectGlbClVolume.size ? double(spectGlbClVolume.data[k]) / double(pixels) : 0;
        if (m == 0)
            continue;
        // The normalised bins are added, not averaged, so a pixel that is average in each of three
        // filled bins ends near 3. Pixels without counts stay 0, which also avoids a division by
        // zero.
        const uint32_t* src = spectConstVolCount.data + k * pixels;
        for (uint64_t n = 0; n < pixels; ++n)
            if (sumFrameReal.data[n])
                out[n] += double(src[n]) / (double(sumFrameReal.data[n]) / meanSumFrameCount) / m;
    }
    return 0;
}

int Huescan::getGlobalSpectrum(uint32_t* spectrum, double* binWidth, size_t* size)
{
    if (!tryLock())
        return -105;
    struct Unlock {
        ThreadSyncObject& l;
        ~Unlock() { l.unlock(); }
    } unlock{dataLock};
    if (spectGlbClVolume.size == 0)
        return -107;
    if (!size)
        return logError(-1, "Invalid argument.");
    // A caller can learn the size first: a wrong *size is replaced by the number of bins and
    // answered with -106. The other pointers are checked after that, so they may be null in such a
    // call.
    if (*size != spectGlbClVolume.size) {
        *size = size_t(spectGlbClVolume.size);
        return -106;
    }
    if (!spectrum || !binWidth)
        return logError(-1, "Invalid argument.");
    *binWidth = double(spectTo - spectFrom) / double(spectGlbClVolume.size);
    std::memcpy(spectrum, spectGlbClVolume.data, spectGlbClVolume.size * sizeof(uint32_t));
    return 0;
}

int Huescan::getGlobalSpectrumInRect(Rect rect, uint32_t* spectrum, double* binWidth, size_t* size)
{
    if (!tryLock())
        return -105;
    struct Unlock {
        ThreadSyncObject& l;
        ~Unlock() { l.unlock(); }
    } unlock{dataLock};
    if (spectGlbClVolume.size == 0 || spectConstVolCount.size == 0)
        return -107;
    if (!size)
        return logError(-1, "Invalid argument.");
    const uint64_t bins = uint64_t(spectrumSize);
    if (*size != bins) {
        *size = size_t(bins);
        return -106;
    }
    if (!spectrum || !binWidth)
        return logError(-1, "Invalid argument.");
    // The borders belong to the rectangle, and they are checked before the caller's array is
    // cleared, so -108 leaves it unchanged. A rectangle whose first column or row lies after its
    // last gives zeros.
    if (rect.firstCol >= width || rect.lastCol >= width || rect.firstRow >= height || rect.lastRow >= height)
        return -108;
    const uint64_t pixels = uint64_t(width) * height;
    std::memset(spectrum, 0, bins * sizeof(uint32_t));
    for (uint64_t k = 0; k < bins; ++k) {
        const uint32_t* src = spectConstVolCount.data + k * pixels;
        uint64_t sum = 0;
        for (uint64_t y = rect.firstRow; y <= rect.lastRow; ++y)
            for (uint64_t x = rect.firstCol; x <= rect.lastCol; ++x)
                sum += src[y * width + x];
        spectrum[k] = uint32_t(sum);
    }
    *binWidth = double(spectTo - spectFrom) / double(spectGlbClVolume.size);
    return 0;
}

// ---- exports ---------------------------------------------------------------------------------

int Huescan::saveDataAsFramesToFile(const std::string& path, bool allInOne, uint32_t saveFlags)
{
    // An export waits for the lock as long as it takes, unlike the getters, and keeps it until the
    // last bin is written; a batch that arrives meanwhile waits in analyzeClusters. Without
    // results nothing is written and 0 is returned.
    SyncHold hold(dataLock);
    if (spectConstVolCount.size == 0)
        return 0;
    zv::IDataMgr* mgr = core ? core->dataMgr() : nullptr;
    if (!mgr)
        return logError(-2, "Cannot save frame %s (no core library loaded)", path.c_str());
    zv::IMpxFrame* frame = mgr->createFrame(width, height, ZV_FRAMETYPE_U32);
    if (!frame)
        return logError(-2, "Cannot save frame %s", path.c_str());
    if (spectrumSize < 1) {
        frame->decRefCount();
        return 0;
    }
    int rc = 0;
    const uint64_t pixels = uint64_t(width) * height;
    // into: the file every bin goes to (all in one), else the path the bins' names are made of.
    const auto saveBins = [&](const std::string& into) {
        for (int32_t i = 0; i < spectrumSize; ++i) {
            frame->fillWithZeros();
            // The name of a single-bin file is made from the distance to the start of the axis,
            // 1.5 for bin 3 at a step of 0.5.
            const std::string target =
                allInOne ? into : str::getFileNameIdxDecimal(path, double(i) * spectStep, 3, "", "");
            if (frame->setData(spectConstVolCount.data + uint64_t(i) * pixels, pixels * sizeof(uint32_t)) != 0 ||
                mgr->saveData(frame, target.c_str(), saveFlags) < 0) {
                // Returning false stops the loop and, for the all-in-one file, makes the
                // replacement fail. As rc is set by then, the failed replacement below does not
                // log a second error over this one.
                rc = logError(-2, "Cannot save frame %s", allInOne ? path.c_str() : target.c_str());
                return false;
            }
        }
        return true;
    };
    if (!allInOne) {
        saveBins(path);
    } else {
        // The bins are appended to a new file beside the old one, which they replace once all
        // are in: a failure or a kill part-way leaves the old frames, never some of each.
        std::string reason;
        if (!zv::replaceSetWith(path, {".dsc", ".idx"}, saveBins, &reason) && rc == 0)
            rc = logError(-2, "Cannot save frame %s (%s)", path.c_str(), reason.c_str());
    }
    frame->decRefCount();
    return rc;
}

int Huescan::saveDataAsSpectrumToFile(const std::string& path)
{
    // Through a temporary beside the file: a failed write leaves the old spectrum.
    zv::ReplaceFile replacement(path);
    if (!replacement.open()) {
        logError(-110, "Cannot save file %s (%s)", path.c_str(), replacement.error().c_str());
        return -1;
    }
    FILE* file = replacement.file();
    const uint64_t pixels = uint64_t(width) * height;
    // When the spectra do not have the size the matrix and the bins call for, no line is written:
    // the file ends up empty and the result is still 0.
    const uint64_t bins = spectConstVolCount.size == pixels * uint64_t(std::max(spectrumSize, 0))
                              ? uint64_t(std::max(spectrumSize, 0))
                              : 0;
    bool ok = true;
    for (uint64_t n = 0; n < pixels && ok && bins; ++n) {
        // Each pixel gets a line, in row order, with its count for each bin followed by a tab. The
        // bins of a pixel lie pixels elements apart, so this loop strides through the whole
        // buffer.
        for (uint64_t k = 0; k < bins && ok; ++k)
            ok = std::fprintf(file, "%u\t", spectConstVolCount.data[k * pixels + n]) > 0;
        ok = ok && std::fputc('\n', file) != EOF;
    }
    if (ok && replacement.commit())
        return 0;
    replacement.abandon();
    return logError(-110, "Cannot save file %s (%s)", path.c_str(),
                    replacement.error().empty() ? std::strerror(errno ? errno : EIO) : replacement.error().c_str());
}

int Huescan::saveSumFrame(const std::string& path, int zoom, bool subPix)
{
    // The lock is held until the matrix is written, because the frame lies in the shared
    // resultFrame. getFrameForEnergy takes the same lock again on this thread, so dataLock has to
    // be one that its owner can take twice.
    if (!tryLock())
        return -105;
    struct Unlock {
        ThreadSyncObject& l;
        ~Unlock() { l.unlock(); }
    } unlock{dataLock};
    double* frame = nullptr;
    size_t w = 0, h = 0;
    const int rc = getFrameForEnergy(0, true, false, zoom, &frame, &w, &h, subPix);
    if (rc != 0)
        return rc;
    if (writeAsciiMatrix(path.c_str(), DT_DOUBLE, frame, uint64_t(w) * h, w, false) < 0)
        return logError(-110, "Cannot save file %s (%s)", path.c_str(), lastWriteError().c_str());
    return 0;
}

// ---- state file ------------------------------------------------------------------------------

int Huescan::saveToFile(const std::string& path)
{
    // An item holds at most 4 GiB - 1 bytes: a larger result could not be read back.
    if (spectConstVolCount.size * 4 > 0xFFFFFFFFull || sumFrame.size * 4 > 0xFFFFFFFFull ||
        calib.count() * 8 > 0xFFFFFFFFull)
        return -110;
    // The settings go under "Pars", the sizes and data under "Stg". loadFromFile looks the items
    // up by these same names, so a name changed here must be changed there.
    BinConfigFile file(path.c_str());
    file.setInt("Pars", "SpectFrom", spectFrom);
    file.setInt("Pars", "SpectTo", spectTo);
    file.setDouble("Pars", "SpectStep", spectStep);
    file.setDouble("Pars", "FrameToaDiff", frameToaDiff);
    file.setDouble("Pars", "XrfMinVol", xrfMinVol);
    file.setDouble("Pars", "XrfMaxVol", xrfMaxVol);
    file.setDouble("Pars", "XrfToaDiff", xrfToaDiff);
    file.setDouble("Pars", "XrfDistance", xrfDistance);
    file.setBool("Pars", "XrfRemove", xrfRemove);
    file.setBool("Pars", "CorrectXrf", correctXrf);
    file.setBool("Pars", "MaskNoisyPixels", maskNoisyPixels);
    file.setBool("Pars", "SubPixCorr", subPixCorr);
    file.setInt("Stg", "Width", int(width));
    file.setInt("Stg", "Height", int(height));
    file.setInt("Stg", "SubPixFactor", int(subPixFactor));
    // The calibration is stored only when there is one. loadFromFile takes a missing CalibA to
    // mean none, so loading such a state also drops the calibration in use.
    if (calib.loaded()) {
        file.setBuffer("Stg", "CalibA", calib.a.data, calib.a.size * sizeof(double));
        file.setBuffer("Stg", "CalibB", calib.b.data, calib.b.size * sizeof(double));
        file.setBuffer("Stg", "CalibC", calib.c.data, calib.c.size * sizeof(double));
        file.setBuffer("Stg", "CalibT", calib.t.data, calib.t.size * sizeof(double));
    }
    file.setBuffer("Stg", "SpectConstVolCount", spectConstVolCount.data, spectConstVolCount.size * 4);
    file.setBuffer("Stg", "SpectGlbClVolume", spectGlbClVolume.data, spectGlbClVolume.size * 4);
    file.setBuffer("Stg", "SumFrame", sumFrame.data, sumFrame.size * 4);
    file.setBuffer("Stg", "SumFrameReal", sumFrameReal.data, sumFrameReal.size * 4);
    if (file.save() < 0)
        return logError(-110, "%s", file.getLastError());
    return 0;
}

namespace {

// Reads a buffer item into count elements (already zeroed); false when it is missing or
// larger than the room.
template <typename T>
bool readItem(const BinConfigFile& file, const char* key, Buffer<T>& buffer)
{
    T dummy{};
    // An empty buffer is read into the dummy with a room of 0. An item shorter than the buffer is
    // accepted and leaves the remaining elements at zero.
    size_t room = size_t(buffer.size * sizeof(T));
    void* target = buffer.size ? static_cast<void*>(buffer.data) : static_cast<void*>(&dummy);
    return file.getBuffer("Stg", key, target, &room) == 0;
}

} // namespace

int Huescan::loadFromFile(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return -102;
    if (isRunning())
        return logError(-1, "Engine is running.");
    // The file is read and checked completely into local objects, and the members change only at
    // the end. Any return before that leaves the present results, settings and calibration in
    // place.
    BinConfigFile file(path.c_str());
    if (file.load() < 0)
        return -109;
    const int from = file.getInt("Pars", "SpectFrom", spectFrom);
    const int to = file.getInt("Pars", "SpectTo", spectTo);
    const double step = file.getDouble("Pars", "SpectStep", spectStep);
    const int w = file.getInt("Stg", "Width", int(width));
    const int h = file.getInt("Stg", "Height", int(height));
    const int f = file.getInt("Stg", "SubPixFactor", int(subPixFactor));
    // Only sizes the results can be made for are taken; anything else changes nothing.
    if (w <= 0 || h <= 0 || w > 65536 || h > 65536 || f != 4 || !validAxis(from, to, step))
        return -109;
    const uint32_t bins = binCount(from, to, step);
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    uint64_t spectra = 0, sub = 0;
    if (!checkedCount(pixels, bins, 1, 4, resultByteLimit, &spectra) ||
        !checkedCount(pixels, 4, 4, 8, resultByteLimit, &sub))
        return -109;
    // The spectra are read bin by bin as the axis and the size say: stored under another axis
    // (an edited "SpectTo", step or range) they would land in bins of another meaning. A file
    // saved before any results holds both empty.
    {
        const struct {
            const char* key;
            uint64_t count;
        } items[] = {{"SpectConstVolCount", spectra}, {"SpectGlbClVolume", bins}};
        uint64_t stored[2] = {0, 0};
        // Asked with a room of 0, an item just reports its length in size; -1 means it is missing,
        // which refuses the file.
        for (int i = 0; i < 2; ++i) {
            size_t size = 0;
            char probe = 0;
            if (file.getBuffer("Stg", items[i].key, &probe, &size) == -1)
                return -109;
            stored[i] = size;
        }
        // With both items empty the loop does not run. As soon as one holds data, both must have
        // the length the axis and the matrix call for.
        for (int i = 0; i < 2 && (stored[0] || stored[1]); ++i)
            if (stored[i] != items[i].count * 4)
                return logError(-109,
                                "The state file %s does not match its data: \"%s\" holds %llu values, its parameters "
                                "(%u bins from %d to %d keV in steps of %g, %dx%d pixels) need %llu.",
                                path.c_str(), items[i].key, (unsigned long long)(stored[i] / 4), bins, from, to, step,
                                w, h, (unsigned long long)items[i].count);
    }
    Buffer<uint32_t> nSpectra, nGlobal, nSum, nSumReal;
    Buffer<double> nResult;
    zvproc::Calibration nCalib;
    bool calibFailed = false, itemsFailed = false;
    try {
        zeroTo(nSpectra, spectra);
        zeroTo(nGlobal, bins);
        zeroTo(nSum, pixels * 16);
        zeroTo(nSumReal, pixels);
        zeroTo(nResult, sub);
        if (file.itemExists("Stg", "CalibA")) {
            nCalib.resizeZeroed(pixels);
            calibFailed = !readItem(file, "CalibA", nCalib.a) || !readItem(file, "CalibB", nCalib.b) ||
                          !readItem(file, "CalibC", nCalib.c) || !readItem(file, "CalibT", nCalib.t);
        }
    } catch (const std::bad_alloc&) {
        return -109;
    }
    itemsFailed = !readItem(file, "SpectConstVolCount", nSpectra) || !readItem(file, "SpectGlbClVolume", nGlobal) ||
                  !readItem(file, "SumFrame", nSum) || !readItem(file, "SumFrameReal", nSumReal);
    if (calibFailed)
        return logError(-109, "Cannot load calibration.");
    if (itemsFailed)
        return -109;

    // The lock is taken only now, so the getters are not held up while the file is read. The
    // buffers are swapped rather than copied, and the old ones go with the locals once the lock is
    // released.
    SyncHold hold(dataLock);
    spectFrom = from;
    spectTo = to;
    spectStep = step;
    frameToaDiff = file.getDouble("Pars", "FrameToaDiff", frameToaDiff);
    xrfMinVol = file.getDouble("Pars", "XrfMinVol", xrfMinVol);
    xrfMaxVol = file.getDouble("Pars", "XrfMaxVol", xrfMaxVol);
    xrfToaDiff = file.getDouble("Pars", "XrfToaDiff", xrfToaDiff);
    xrfDistance = file.getDouble("Pars", "XrfDistance", xrfDistance);
    xrfRemove = file.getBool("Pars", "XrfRemove", xrfRemove);
    correctXrf = file.getBool("Pars", "CorrectXrf", correctXrf);
    maskNoisyPixels = file.getBool("Pars", "MaskNoisyPixels", maskNoisyPixels);
    subPixCorr = file.getBool("Pars", "SubPixCorr", subPixCorr);
    width = uint32_t(w);
    height = uint32_t(h);
    subPixFactor = uint32_t(f);
    spectrumSize = int32_t(bins);
    std::swap(spectConstVolCount, nSpectra);
    std::swap(spectGlbClVolume, nGlobal);
    std::swap(sumFrame, nSum);
    std::swap(sumFrameReal, nSumReal);
    std::swap(resultFrame, nResult);
    std::swap(calib.a, nCalib.a);
    std::swap(calib.b, nCalib.b);
    std::swap(calib.c, nCalib.c);
    std::swap(calib.t, nCalib.t);
    // The mean count follows from the sub-pixel sum frame, as after a batch.
    uint64_t total = 0;
    for (uint64_t i = 0; i < sumFrame.size; ++i)
        total += sumFrame.data[i];
    meanSumFrameCount = pixels ? double(total) / double(pixels) : 0;
    return 0;
}

// ---- replay ----------------------------------------------------------------------------------

int Huescan::replayData(std::vector<std::string> files, std::string output)
{
    if (files.empty())
        return 0;
    if (!idleForStart())
        return logError(-101, "Engine is running.");
    abortRequested = false;
    failuresLine.clear();
    readFiles.clear();
    replayRunning = true;
    measurementRunning = false;
    outputPath = output;
    clogFrameCounter = 0;
    clogTime = 0;
    // A refused replay still reports a finished progress, so a listener waiting for the end gets
    // one, and the running flag is cleared afterwards so that the next start is not turned away.
    const auto refuse = [&](int code) {
        if (progressCallback)
            progressCallback(true, 100.0);
        replayRunning = false;
        return code;
    };
    // The first file sets the matrix size for the whole list; the results are sized once and not
    // again for later files.
    getFileFrameDimensions(files.front(), &width, &height);
    if (calib.loaded() && calib.count() != uint64_t(width) * height)
        return refuse(logError(-101, "Calibration and replayed data dimension mismatch."));
    if (!prepareData())
        return refuse(logError(-101, "Cannot replay: the results of %ux%u pixels cannot be allocated.", width,
                               height));
    clusterer.reinit(width, height);
    // Each file counts for 100, so three files make 300; sendProgress scales this back to 0 to
    // 100.
    progressTotal = 100.0 * double(files.size());
    progressDone = 0;
    // The call returns once the thread runs; what happens to the files is told through the
    // callbacks, readFiles and failuresLine.
    if (workers.start([this, files = std::move(files)] { replayLoop(files); }) != 0)
        return refuse(logError(-101, "Cannot start the replay thread."));
    return 0;
}

void Huescan::replayLoop(std::vector<std::string> files)
{
    // The files that could not be read, or only in part: the end says so.
    int failed = 0;
    std::string firstPath, firstReason;
    const auto fail = [&](const std::string& path, const std::string& reason) {
        if (failed++ == 0) {
            firstPath = path;
            firstReason = reason;
        }
    };
    for (const std::string& path : files) {
        logMsg("Processing file %s...", path.c_str());
        // The loaders set this text only when something is wrong, so an old one would be charged
        // to the next file.
        fileProblem.clear();
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            logError(-102, "Can not read the file (%s).", path.c_str());
            fail(path, std::string());
        } else {
            const int rc = loadAndProcessDataFromFile(path);
            if (rc < 0)
                logError(rc, "Cannot process the file (%s): rc=%d.", path.c_str(), rc);
            if (rc < 0 || !fileProblem.empty())
                fail(path, fileProblem);
            // A file read in part is listed here as well as among the failures, since its readable
            // data are in the results.
            if (rc >= 0)
                readFiles.push_back(path);
        }
        if (abortRequested.load())
            break;
        progressDone += 100;
    }
    // After an abort no summary is made, because the remaining files were not tried.
    if (!abortRequested.load())
        failuresLine = tpx3::replayFailuresText(failed, int(files.size()), firstPath, firstReason);
    if (progressCallback)
        progressCallback(true, 100.0);
    // Cleared last, after the final progress call, so that a start made before this point is
    // refused.
    replayRunning = false;
}

void Huescan::getFileFrameDimensions(const std::string& path, uint32_t* w, uint32_t* h)
{
    zvproc::fileFrameDimensions(core, path, w, h);
}

int Huescan::loadAndProcessDataFromFile(const std::string& path)
{
    if (endsWith(path, ".t3pa") || endsWith(path, ".t3r") || endsWith(path, ".t3p"))
        return loadAndProcessTpx3PixelsFile(path);
    if (endsWith(path, ".clog"))
        return loadAndProcessClogFile(path);
    if (endsWith(path, ".zmf") || endsWith(path, ".txt") || endsWith(path, ".h5") || endsWith(path, ".bmf") ||
        endsWith(path, ".plog"))
        return loadAndProcessFrameFile(path);
    // A file with another ending is passed over: nothing is read, and replayLoop still lists it as
    // read.
    return 0;
}

void Huescan::sendProgress(double percent)
{
    if (progressCallback && progressTotal > 0) {
        // Halfway through the second of four files this is (50 + 100) / 400 * 100 = 37.5.
        const double p = (percent + progressDone) / progressTotal * 100.0;
        progressCallback(false, std::clamp(p, 0.0, 100.0));
    }
}

int Huescan::loadAndProcessTpx3PixelsFile(const std::string& path)
{
    Tpx3PixelFile file;
    if (file.openFile(path.c_str(), Tpx3PixelFile::TPX3_FILE_NONE) != 0)
        return -1;
    // Pixels beyond the replay's matrix are dropped by the reader, so they do not reach the
    // clusterer.
    file.matrixIndexLimit = uint64_t(width) * height;
    zvproc::PixelFileReplay replay;
    replay.batchSize = kPixelFileBatch;
    // Each cluster is calibrated, and without the XRF correction (which changes clusters in
    // pairs) measured, as it finishes, while its pixels are in the cache.
    const bool basics = !correctXrf;
    // Calibration comes before the measuring, so that the cluster parameters are worked out from
    // calibrated values. With the XRF correction on, the measuring is left to analyzeClusters,
    // which does it after the correction.
    replay.finished = [this, basics](t3cl::Cluster& c) {
        if (calib.loaded())
            calib.calibrate(c);
        if (basics)
            c.analyzeBasics();
    };
    replay.batchDone = [&](int64_t position) {
        // The log takes the clusters first, since analyzeClusters empties the finished list.
        if (endsWith(outputPath, ".clog"))
            saveClog(clusterer.finishedClusters);
        analyzeClusters(clusterer.finishedClusters, basics);
        sendProgress(file.fileSize > 0 ? double(position) * 100.0 / double(file.fileSize) : 100.0);
    };
    replay.abort = [this] { return abortRequested.load(); };
    replay.run(file, clusterer);
    // Nothing of this file may stay in the clusterer and join with pixels of the next one.
    clusterer.clear();
    // A damaged end is reported but is no failure of the call: what was read before it stays
    // counted, and replayLoop notices the problem through fileProblem.
    const std::string problem = file.t3paEndProblem(path.c_str(), abortRequested);
    if (!problem.empty()) {
        fileProblem = problem;
        logError(-1, "%s", problem.c_str());
    }
    return 0;
}

int Huescan::loadAndProcessClogFile(const std::string& path)
{
    // Cluster logs are read on a 256 x 256 matrix whatever the size of the results;
    // analyzeClusters skips centroids that lie outside the results.
    if (clusterer.width != 256 || clusterer.height != 256)
        clusterer.reinit(256, 256);
    Tpx3ClstClogFile file(&clusterer);
    if (file.openFile(path.c_str(), 256, 256) != 0) {
        if (!file.openProblem.empty()) {
            fileProblem = file.openProblem;
            logError(-1, "%s", file.openProblem.c_str());
        }
        return -1;
    }
    for (;;) {
        if (file.endOfFile)
            break;
        const int n = file.loadMoreClusters(clusterer.finishedClusters, kClogBatch);
        // A log may hold clusters that were calibrated before it was written, and a second
        // calibration would distort their energies.
        if (calib.loaded() && !zvproc::isClustersCalibrated(clusterer.finishedClusters))
            calib.calibrate(clusterer.finishedClusters);
        if (endsWith(outputPath, ".clog"))
            saveClog(clusterer.finishedClusters);
        analyzeClusters(clusterer.finishedClusters);
        sendProgress(file.fileSize > 0 ? double(file.position) * 100.0 / double(file.fileSize) : 100.0);
        // The test comes after the analysis, so the last, partly filled batch is still counted.
        // Stopping at n <= 0 keeps a reader that gets no further from looping for ever.
        if (abortRequested.load() || file.endOfFile || n <= 0)
            break;
    }
    const std::string problem = file.endProblem(path.c_str());
    if (!problem.empty()) {
        fileProblem = problem;
        logError(-1, "%s", problem.c_str());
    }
    return 0;
}

int Huescan::loadAndProcessFrameFile(const std::string& path)
{
    FrameFiles files;
    if (files.openFile(path) < 0)
        return -102;
    const uint64_t frames = files.frameCount;
    double reported = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        if (files.loadFrame(i) < 0)
            return -103;
        // The smaller of the two sizes is used, so a frame with less data than its dimensions
        // promise is not read past its end.
        const uint64_t count = std::min<uint64_t>(files.frameData.size, uint64_t(files.width) * files.height);
        // Frames of another size than the replay's results would land in the wrong pixels.
        if (files.width == width && files.height == height && clusterer.width * clusterer.height >= count)
            clusterer.addFrameAndProcess(files.frameData.data, count);
        if (calib.loaded() && !zvproc::isClustersCalibrated(clusterer.finishedClusters))
            calib.calibrate(clusterer.finishedClusters);
        if (endsWith(outputPath, ".clog")) {
            std::lock_guard<std::mutex> hold(clogLock);
            ClogWriter::saveClustersToTpxFile(outputPath.c_str(), clusterer.finishedClusters, clogFrameCounter,
                                              files.acqTime, files.startTime);
            ++clogFrameCounter;
        }
        analyzeClusters(clusterer.finishedClusters);
        if (abortRequested.load())
            return 0;
        const double p = double(i) * 100.0 / double(frames);
        // Progress is sent when it has grown by a full percent, about every tenth frame of 1000,
        // to spare the listener a call per frame.
        if (p >= reported + 1.0) {
            sendProgress(p);
            reported = p;
        }
    }
    return 0;
}

// ---- calibration -----------------------------------------------------------------------------

int Huescan::loadCalibrationFromDevice()
{
    if (!device)
        return -1;
    if (isRunning())
        return logError(-1, "Engine is running.");
    calib.resizeZeroed(device->pixelCount());
    // Fewer than 65536 pixels, one 256 x 256 matrix, are refused. The arrays are dropped here and
    // after a failed read, so that half-filled ones do not pass for a loaded calibration.
    if (calib.count() < 65536) {
        calib.drop();
        return -2;
    }
    int rc;
    // The casts are unchecked and rely on the reported type to match the interface, so a new
    // device type needs its own case here.
    switch (device->deviceType()) {
    case ZV_DEVTYPE_TPX3:
        rc = static_cast<zv::IDevTpx3*>(device)->calibrationDataAbct(0, calib.a.data, calib.b.data, calib.c.data,
                                                                     calib.t.data);
        break;
    case ZV_DEVTYPE_TPX2:
        rc = static_cast<zv::IDevTpx2*>(device)->calibrationDataAbct(0, calib.a.data, calib.b.data, calib.c.data,
                                                                     calib.t.data);
        break;
    case ZV_DEVTYPE_MPX2:
        rc = static_cast<zv::IDevMpx2*>(device)->calibrationDataAbct(0, calib.a.data, calib.b.data, calib.c.data,
                                                                     calib.t.data);
        break;
    default: rc = -2; break;
    }
    if (rc < 0) {
        calib.drop();
        return rc;
    }
    return 0;
}

int Huescan::loadCalibrationFromFiles(std::vector<std::string> paths)
{
    if (isRunning())
        return logError(-1, "Engine is running.");
    // The files have to fit the present matrix size, which comes from the last measurement, replay
    // or loaded state, so one of these should come first when the size differs.
    return calib.loadFromFiles(paths, uint64_t(width) * height);
}

} // namespace ModHuescan
