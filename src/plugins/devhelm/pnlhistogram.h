// The "Histogram" panel: the histogram of the shown frame within the region over the
// displayed range, in 2048 bins. Does no work while hidden. GUI thread only.
#pragma once

#include <QWidget>

#include "zv/IMpxFrame.h"

class QPlot;
class Ui_PnlHistogram;

namespace PluginDevhelm {

class PnlHistogram : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kBins = 2048;

    explicit PnlHistogram(QWidget* parent);
    ~PnlHistogram() override;

    void updateHistogram(zv::IMpxFrame* frame, zv::Region* region, double minimum, double maximum);
    QPlot* plot();

private:
    Ui_PnlHistogram* ui;
};

} // namespace PluginDevhelm
