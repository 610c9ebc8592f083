// Particle-track classification: clusters of touching hit pixels, measured by the clusterer's
// cluster, sorted into alpha, electron, muon and dot, and accumulated into spectra, totals
// and a count-rate series.
#include <algorithm>

#include "devctrlmpx.h"
#include "tpx3clusterer.h"

namespace PluginTutorlens {

uint8_t DevCtrlMpx::classifyCluster(t3cl::Cluster* cluster) const
{
    const double s = double(cluster->size);
    const double r = cluster->roundness();
    const double l = cluster->linearity;
    if (s > 0 && s <= DotMaxSize)
        return ClassDot;
    if (s >= AlphaMinSize && r > AlphaMinRoundness)
        return ClassAlpha;
    if (s >= MuonMinSize && l >= MuonMinLinearity)
        return ClassMuon;
    return ClassElectron;
}

void DevCtrlMpx::initData()
{
    SyncHold hold(mClassSync);
    for (unsigned k = 0; k < 5; ++k) {
        mSizeSpectra[k].resize(kSizeBins);
        std::fill(mSizeSpectra[k].data, mSizeSpectra[k].data + kSizeBins, 0u);
        mEnergySpectra[k].resize(kEnergyBins);
        std::fill(mEnergySpectra[k].data, mEnergySpectra[k].data + kEnergyBins, 0u);
        mCountRateSeries[k].clear();
        mClassTotals[k] = 0;
        mIntervalCounts[k] = 0;
    }
    mLastRatePointTime = 0;
    mRateFrameCount = 0;
    mRateFrameTime = 0;
}

void DevCtrlMpx::analyzeClusters(zv::IMpxFrame* frame)
{
    if (!frame || !mClusterer)
        return;
    SyncHold hold(mClassSync);
    mClusterer->finishedClusters.clear(true);
    // The map follows the frame, so a frame of another size is clustered within its own
    // bounds (nothing is reallocated while the size stays).
    mClusterer->reinit(frame->width(), frame->height());
    const size_t count = size_t(frame->width()) * frame->height();
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16:
        mClusterer->addFrameAndProcess(frame->dataI16(), count);
        break;
    case ZV_FRAMETYPE_U32:
        mClusterer->addFrameAndProcess(frame->dataU32(), count);
        break;
    case ZV_FRAMETYPE_DOUBLE:
        mClusterer->addFrameAndProcess(frame->dataDouble(), count);
        break;
    case ZV_FRAMETYPE_U64:
        mClusterer->addFrameAndProcess(reinterpret_cast<const unsigned long long*>(frame->dataU64()), count);
        break;
    default:
        break;
    }
    for (t3cl::Cluster* c = mClusterer->finishedClusters.first; c; c = c->next) {
        c->analyze();
        c->analyzeAdvanced();
        c->roundness();
        const uint8_t cls = classifyCluster(c);
        const unsigned sizeBin = unsigned(std::min<uint64_t>(c->size, kSizeBins - 1));
        const double e = c->volume + 0.5;
        // A negative or huge energy (and NaN) lands in the last bin.
        const unsigned energyBin = (e >= 0 && e < double(kEnergyBins - 1)) ? unsigned(e) : kEnergyBins - 1;
        ++mSizeSpectra[cls].data[sizeBin];
        ++mEnergySpectra[cls].data[energyBin];
        ++mClassTotals[cls];
        ++mSizeSpectra[0].data[sizeBin];
        ++mEnergySpectra[0].data[energyBin];
        ++mClassTotals[0];
        ++mIntervalCounts[0];
        ++mIntervalCounts[cls];
    }
    const double t = frame->startTime();
    if (t - mLastRatePointTime > mRatePointInterval) {
        const double keep = std::max(10.0, double(mRateFrameCount) * mRateFrameTime);
        for (unsigned k = 0; k < 5; ++k) {
            mCountRateSeries[k].emplace_back(t, mIntervalCounts[k]);
            mIntervalCounts[k] = 0;
            RateSeries& s = mCountRateSeries[k];
            if (s.size() >= 2 && t - s.front().first > keep && mRateFrameCount != 0)
                s.pop_front();
        }
        mLastRatePointTime = t;
    }
}

void DevCtrlMpx::clusterTypeCounts(unsigned int* counts, zv::Region* region)
{
    SyncHold hold(mClassSync);
    if (!region) {
        for (unsigned k = 0; k < 5; ++k)
            counts[k] = mClassTotals[k];
        return;
    }
    for (unsigned k = 0; k < 5; ++k)
        counts[k] = 0;
    if (!mClusterer)
        return;
    for (t3cl::Cluster* c = mClusterer->finishedClusters.first; c; c = c->next) {
        const double cx = c->volCentroidX, cy = c->volCentroidY;
        if (cx >= region->x && cx <= double(region->x) + region->w && cy >= region->y &&
            cy <= double(region->y) + region->h) {
            ++counts[classifyCluster(c)];
            ++counts[0];
        }
    }
}

std::vector<unsigned int> DevCtrlMpx::sizeSpectrum(unsigned cls)
{
    SyncHold hold(mClassSync);
    const Buffer<unsigned int>& b = mSizeSpectra[cls % 5];
    return std::vector<unsigned int>(b.data, b.data + b.size);
}

std::vector<unsigned int> DevCtrlMpx::energySpectrum(unsigned cls)
{
    SyncHold hold(mClassSync);
    const Buffer<unsigned int>& b = mEnergySpectra[cls % 5];
    return std::vector<unsigned int>(b.data, b.data + b.size);
}

RateSeries DevCtrlMpx::countRateSeries(unsigned cls)
{
    SyncHold hold(mClassSync);
    return mCountRateSeries[cls % 5];
}

unsigned int DevCtrlMpx::classTotal(unsigned cls)
{
    SyncHold hold(mClassSync);
    return mClassTotals[cls % 5];
}

} // namespace PluginTutorlens
