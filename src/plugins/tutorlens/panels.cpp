#include "panels.h"

#include "devctrlmpx.h"

namespace PluginTutorlens {

PnlImageProps::PnlImageProps(QWidget* parent, QMpxFrame* frameView, DevCtrlMpx* controller)
    : QWidget(parent), mFrameView(frameView), mCtrl(controller)
{
}

void PnlImageProps::onFrameChanged(zv::IMpxFrame* frame, zv::Region* region)
{
    mFrame.reset(frame);
    mHasRegion = region != nullptr;
    if (region)
        mRegion = *region;
}

PnlImageInfo::PnlImageInfo(QWidget* parent, DevCtrlMpx* controller) : QWidget(parent), mCtrl(controller) {}

void PnlImageInfo::updateStatistics(zv::IMpxFrame* frame, zv::Region* region)
{
    if (frame && mCtrl)
        mCtrl->clusterTypeCounts(mCounts, region);
}

void PnlImageInfo::updateCoordinates(int, int, double) {}

void PnlImageInfo::onMpxFrameMouseLeave() {}

PnlHistogram::PnlHistogram(QWidget* parent) : QWidget(parent) {}

void PnlHistogram::updateHistogram(zv::IMpxFrame*, double, double, zv::Region*) {}

PnlSpectra::PnlSpectra(QWidget* parent) : QWidget(parent) {}

void PnlSpectra::updateSpectra(Buffer<unsigned int>*, Buffer<unsigned int>*, RateSeries*) {}

} // namespace PluginTutorlens
