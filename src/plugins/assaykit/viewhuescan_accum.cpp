// The spectral-imaging window: cluster properties, the fluorescence filter, the accumulation
// of clusters and frames into the spectra, and the view's own frame cluster log.
#include "viewhuescan.h"
#include "cnumbers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "savefile.h"
#include "zv/IMpxFrame.h"

namespace PluginAssaykit {

namespace {

// The integer part of v (toward zero) in out; false for values no index can take (not finite
// or far beyond any buffer), which are never counted.
inline bool truncIndex(double v, int64_t& out)
{
    if (!(v > -1e15 && v < 1e15))
        return false;
    out = int64_t(v);
    return true;
}

// Mean column and row of the cluster's own pixels.
void meanPosition(const t3cl::Cluster* cluster, double& x, double& y)
{
    double sx = 0, sy = 0;
    uint64_t n = 0;
    for (const t3cl::Tpx3Pixel* p = cluster->first; p; p = p->next, ++n) {
        sx += p->x;
        sy += p->y;
    }
    x = n ? sx / double(n) : 0;
    y = n ? sy / double(n) : 0;
}

} // namespace

void ViewHuescan::analyzeClusterProp(t3cl::Cluster* cluster)
{
    double volume = 0, sx = 0, sy = 0;
    for (const t3cl::Tpx3Pixel* p = cluster->first; p; p = p->next) {
        const float e = p->value;
        sx += double(e * float(p->x));
        sy += double(e * float(p->y));
        volume += double(e);
    }
    cluster->volume = volume;
    // A cluster of no energy has no weighted centre; 0 keeps NaN out of the accumulation.
    cluster->volCentroidX = volume != 0 ? sx / volume : 0;
    cluster->volCentroidY = volume != 0 ? sy / volume : 0;
}

void ViewHuescan::analyzeClusterProps(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    for (t3cl::Cluster* c = clusters.first; c; c = c->next)
        analyzeClusterProp(c);
}

void ViewHuescan::filterXRF(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    auto inWindow = [this](double v) { return v >= mXrfMinVol && v <= mXrfMaxVol; };
    for (t3cl::Cluster* c = clusters.first; c && c->next; c = c->next) {
        t3cl::Cluster* n = c->next;
        if (c->volume < 0 || std::fabs(c->minToa - n->minToa) > mXrfToaDiff)
            continue;
        double cx, cy;
        meanPosition(c, cx, cy);
        for (t3cl::Cluster* d = n; d && std::fabs(c->minToa - d->minToa) <= mXrfToaDiff; d = d->next) {
            if (d->volume < 0)
                continue;
            if (!inWindow(c->volume) && !inWindow(d->volume))
                continue;
            double dx, dy;
            meanPosition(d, dx, dy);
            if (!(std::hypot(cx - dx, cy - dy) <= mXrfDist))
                continue;
            if (mXrfRemove) {
                c->volume = -1;
                d->volume = -1;
            } else {
                t3cl::Cluster* big = c->volume > d->volume ? c : d;
                t3cl::Cluster* small = big == c ? d : c;
                const double vBig = big->volume, vSmall = small->volume;
                // Every pixel keeps its share of the grown volume.
                if (vBig != 0)
                    for (t3cl::Tpx3Pixel* p = big->first; p; p = p->next)
                        p->value += float(double(p->value) / vBig * vSmall);
                analyzeClusterProp(big);
                small->volume = -1;
            }
            break;
        }
    }
}

ViewHuescan::Targets ViewHuescan::targetsOf(double volume, double x, double y) const
{
    Targets t;
    const uint64_t n = mGlobalSpectrum.size;
    const double w = double(mEnergyTo - mEnergyFrom) / double(n);
    const double f = mSubPixelFactor;
    const int64_t rowLength = int64_t(double(mWidth) * f);
    int64_t gb = 0;
    if (truncIndex((volume - mEnergyFrom) / w + 0.5, gb) && gb >= 0 && uint64_t(gb) < n) {
        t.global = gb;
        int64_t sy = 0, sx = 0;
        if (truncIndex(y * f + 0.5, sy) && truncIndex(x * f + 0.5, sx) && sx >= 0 && sy >= 0) {
            const int64_t s = sy * rowLength + sx;
            if (uint64_t(s) < mSumFrame.size)
                t.sum = s;
        }
    }
    int64_t cb = 0;
    if (truncIndex((volume - mEnergyFrom) / mEnergyStep + 0.5, cb) && cb >= 0 && cb < mBinCount) {
        int64_t cx = 0, cy = 0;
        const uint64_t pixels = uint64_t(mWidth) * mHeight;
        if (truncIndex(x + 0.5, cx) && truncIndex(y + 0.5, cy) && cx >= 0 && cx < int64_t(mWidth) && cy >= 0 &&
            cy < int64_t(mHeight)) {
            const uint64_t at = uint64_t(cb) * pixels + uint64_t(cx) + uint64_t(mWidth) * uint64_t(cy);
            if (at < mSpectra.size)
                t.cube = int64_t(at);
        }
    }
    return t;
}

void ViewHuescan::count(const Targets& t)
{
    if (t.global >= 0)
        mGlobalSpectrum.data[t.global]++;
    if (t.sum >= 0)
        mSumFrame.data[t.sum]++;
    if (t.cube >= 0)
        mSpectra.data[t.cube]++;
}

void ViewHuescan::accumulate(double volume, double x, double y) { count(targetsOf(volume, x, y)); }

void ViewHuescan::analyzeClusters(t3cl::DoubleLinkedList<t3cl::Cluster>& clusters)
{
    SyncHold hold(mDataSync);
    if (mXrfChecked)
        filterXRF(clusters);
    const uint64_t pixels = uint64_t(mWidth) * mHeight;
    const bool ready = mGlobalSpectrum.size && mSpectra.size >= uint64_t(mBinCount) * pixels;
    if (ready) {
        // The cube and the sum frame are far larger than the caches: the places of all
        // clusters are found first, then counted with the next places fetched ahead.
        thread_local std::vector<Targets> places;
        places.clear();
        for (t3cl::Cluster* c = clusters.first; c; c = c->next) {
            if (c->volume < 0)
                continue;
            if (mMaxClusterSize && c->count > mMaxClusterSize)
                continue;
            if (mMinClusterSize && c->count < mMinClusterSize)
                continue;
            places.push_back(targetsOf(c->volume, c->volCentroidX, c->volCentroidY));
        }
        constexpr size_t kAhead = 16;
        const size_t n = places.size();
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) {
                const Targets& next = places[i + kAhead];
                if (next.cube >= 0)
                    __builtin_prefetch(mSpectra.data + next.cube, 1);
                if (next.sum >= 0)
                    __builtin_prefetch(mSumFrame.data + next.sum, 1);
            }
            count(places[i]);
        }
        const uint64_t f = uint64_t(mSubPixelFactor);
        const uint64_t rows = uint64_t(double(mHeight) * mSubPixelFactor);
        const uint64_t cols = uint64_t(double(mWidth) * mSubPixelFactor);
        if (mTotalPerPixel.size == pixels && mSumFrame.size >= rows * cols && f) {
            std::fill(mTotalPerPixel.data, mTotalPerPixel.data + pixels, 0u);
            double sum = 0;
            for (uint64_t r = 0; r < rows; ++r) {
                const unsigned int* src = mSumFrame.data + r * cols;
                unsigned int* dst = mTotalPerPixel.data + (r / f) * mWidth;
                uint64_t rowSum = 0;
                // Runs of f sub-pixels per pixel: no division per element.
                for (uint64_t px = 0, q = 0; px < mWidth && q + f <= cols; ++px) {
                    uint64_t run = 0;
                    for (uint64_t k = 0; k < f; ++k, ++q)
                        run += src[q];
                    dst[px] += unsigned(run);
                    rowSum += run;
                }
                sum += double(rowSum);
            }
            mMeanPixelTotal = rows ? sum / double(pixels) : 0;
        }
    }
    clusters.clear(true);
}

void ViewHuescan::analyzeFrame(zv::IMpxFrame* frame)
{
    if (!frame)
        return;
    SyncHold hold(mDataSync);
    if (!mSpectra.size || !mGlobalSpectrum.size)
        return;
    // The accumulators are laid out for the view's matrix; a frame of another size would
    // place its clusters outside them.
    if (frame->width() != mWidth || frame->height() != mHeight) {
        logError(false, "Frame size %ux%u differs from the accumulated %ux%u; frame skipped", frame->width(),
                 frame->height(), mWidth, mHeight);
        return;
    }
    mClusterFinder->clear();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_DOUBLE:
        mClusterFinder = &mFinderF64;
        mFinderF64.searchFrame(frame->dataDouble(0), mWidth, mHeight);
        break;
    case ZV_FRAMETYPE_U32:
        mClusterFinder = &mFinderU32;
        mFinderU32.searchFrame(frame->dataU32(0), mWidth, mHeight);
        break;
    case ZV_FRAMETYPE_I16:
        mClusterFinder = &mFinderI16;
        mFinderI16.searchFrame(frame->dataI16(0), mWidth, mHeight);
        break;
    default:
        break;
    }
    const std::vector<Cluster*>& clusters = mClusterFinder->clusterList();
    for (const Cluster* c : clusters)
        accumulate(c->energy, c->centroidX, c->centroidY);
    if (!mOutputFile.isEmpty()) {
        saveClustersToFile(mOutputFile.toUtf8().constData(), &clusters, mClogFrameIndex, frame->acqTime(),
                           frame->startTime());
        ++mClogFrameIndex;
    }
}

int ViewHuescan::saveClustersToFile(const char* path, const std::vector<Cluster*>* clusters, unsigned long frameIndex,
                                    double acqTime, double startTime)
{
    const cnum::Scope numbers;
    if (!path || !*path)
        return logError(-1, "Cannot open file %s", path ? path : "");
    const std::string file(path);
    if (frameIndex == 0) {
        const size_t slash = file.rfind('/');
        struct stat st;
        if (slash != std::string::npos && slash > 0 && stat(file.substr(0, slash).c_str(), &st) != 0) {
            for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1))
                mkdir(file.substr(0, at).c_str(), 0700);
        }
    }
    // The frame's text is made in memory and written whole: a failed write leaves the log and
    // its index as they were, and the index gets the frame's record only after the text. A
    // fresh log replaces an older file of that name, its records starting at 0.
    zv::MemoryText text;
    FILE* log = text.file();
    if (!log)
        return logError(-1, "Cannot save %s: %s", path, strerror(ENOMEM));
    fprintf(log, "Frame %u (%f, %f s)\n", unsigned(frameIndex), startTime, acqTime);
    if (clusters) {
        for (const Cluster* c : *clusters) {
            for (const Pixel& p : c->pixels)
                fprintf(log, "[%u, %u, %lg] ", p.x, p.y, p.value);
            fputc('\n', log);
        }
    }
    const std::string reason = zv::writeLogRecord(file, frameIndex == 0, text.text(), {0}, file + ".idx");
    if (!reason.empty())
        return logError(-1, "Cannot save %s: %s", path, reason.c_str());
    return 0;
}

} // namespace PluginAssaykit
