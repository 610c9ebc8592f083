// The side panels the controller feeds: image properties (display range), image information
// (cursor, statistics, track counts), histogram and particle spectra. GUI thread only.
//
// This is the interface the controller relies on; each panel's form and drawing are built
// on top of it.
#pragma once

#include <QWidget>

#include <cstdint>
#include <deque>
#include <utility>

#include "databuff.h"
#include "refdata.h"
#include "zv/IMpxFrame.h"

class QMpxFrame;

namespace PluginTutorlens {

class DevCtrlMpx;

// One count-rate point: start time in seconds and the tracks since the previous point.
using RatePoint = std::pair<double, unsigned int>;
using RateSeries = std::deque<RatePoint>;

class PnlImageProps : public QWidget
{
    Q_OBJECT
public:
    PnlImageProps(QWidget* parent, QMpxFrame* frameView, DevCtrlMpx* controller);
    // The frame on display and its statistics region (null: whole frame); two nulls when a
    // measurement starts.
    void onFrameChanged(zv::IMpxFrame* frame, zv::Region* region);
    // The display range in use.
    double minRange() const { return mMin; }
    double maxRange() const { return mMax; }

signals:
    void sigRangeChanged(double minRange, double maxRange);

protected:
    QMpxFrame* mFrameView = nullptr;
    DevCtrlMpx* mCtrl = nullptr;
    zv::RefData<zv::IMpxFrame> mFrame;
    zv::Region mRegion{0, 0, 0, 0};
    bool mHasRegion = false;
    double mMin = 0;
    double mMax = 100;
};

class PnlImageInfo : public QWidget
{
    Q_OBJECT
public:
    PnlImageInfo(QWidget* parent, DevCtrlMpx* controller);
    void updateStatistics(zv::IMpxFrame* frame, zv::Region* region);
    void updateCoordinates(int x, int y, double value);
    void onMpxFrameMouseLeave();

protected:
    DevCtrlMpx* mCtrl = nullptr;
    unsigned int mCounts[5] = {0, 0, 0, 0, 0};
};

class PnlHistogram : public QWidget
{
    Q_OBJECT
public:
    explicit PnlHistogram(QWidget* parent);
    void updateHistogram(zv::IMpxFrame* frame, double min, double max, zv::Region* region);
};

class PnlSpectra : public QWidget
{
    Q_OBJECT
public:
    explicit PnlSpectra(QWidget* parent);
    // Five spectra each (index: particle class) and five count-rate series; the panel reads
    // them only during the call.
    void updateSpectra(Buffer<unsigned int>* sizeSpectra, Buffer<unsigned int>* energySpectra,
                       RateSeries* countRateSeries);
};

} // namespace PluginTutorlens
