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
#include "imagepanels.h"
#include "refdata.h"
#include "zv/IMpxFrame.h"

class QMpxFrame;

namespace PluginTutorlens {

class DevCtrlMpx;

// One count-rate point: start time in seconds and the tracks since the previous point.
using RatePoint = std::pair<double, unsigned int>;
using RateSeries = std::deque<RatePoint>;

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
