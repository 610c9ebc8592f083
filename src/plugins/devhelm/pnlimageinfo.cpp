/*
 * Fills the image information table and draws the histogram for the frame that the caller passes
 * in. Neither panel keeps the frame or the region, so both must be valid only during the call, and
 * a panel that was hidden needs a new update call once it is shown.
 */
#include "pnlimageinfo.h"

#include "pnlhistogram.h"
#include "qplot.h"
#include "ui_pnlhistogram.h"
#include "ui_pnlimageinfo.h"

namespace PluginDevhelm {

PnlImageInfo::PnlImageInfo(QWidget* parent) : QWidget(parent), ui(new Ui_PnlImageInfo) { ui->setupUi(this); }

PnlImageInfo::~PnlImageInfo() { delete ui; }

QTableWidget* PnlImageInfo::imageInfo() { return ui->tbImageInfo; }

void PnlImageInfo::setCell(int row, const QString& text)
{
    QTableWidgetItem* item = ui->tbImageInfo->item(row, 1);
    // A table cell has no item until one is set, so the first write creates it and later ones only
    // change its text.
    if (!item) {
        item = new QTableWidgetItem;
        ui->tbImageInfo->setItem(row, 1, item);
    }
    item->setData(Qt::DisplayRole, text);
}

void PnlImageInfo::updateStatistics(zv::IMpxFrame* frame, zv::Region* region)
{
    if (!isVisible() || !frame)
        return;
    setCell(2, QString::number(frame->min(region), 'g', 6));
    setCell(3, QString::number(frame->max(region), 'g', 6));
    setCell(4, QString::number(frame->nonZeroCount(region)));
    setCell(5, QString::number(frame->sum(region), 'g', 6));
    setCell(6, QString::number(frame->mean(region), 'g', 6));
}

void PnlImageInfo::updateCoordinates(int x, int y, double value)
{
    setCell(0, QString("[%1, %2]").arg(x).arg(y));
    setCell(1, QString::number(value, 'g', 6));
}

void PnlImageInfo::onMpxFrameMouseLeave()
{
    setCell(0, "[-, -]");
    setCell(1, "0");
}

// ---------------------------------------------------------------------------------------

PnlHistogram::PnlHistogram(QWidget* parent) : QWidget(parent), ui(new Ui_PnlHistogram)
{
    ui->setupUi(this);
    ui->plotHistogram->setAxisTitles("Pixel value (counts)", "Pixels");
}

PnlHistogram::~PnlHistogram() { delete ui; }

QPlot* PnlHistogram::plot() { return ui->plotHistogram; }

void PnlHistogram::updateHistogram(zv::IMpxFrame* frame, zv::Region* region, double minimum, double maximum)
{
    if (!isVisible() || !frame)
        return;
    // A frame with a single value would give bins of zero width. With both limits at 5 the range
    // becomes 5 to 6, and each bin is 1/2048 wide.
    const double hi = minimum == maximum ? maximum + 1 : maximum;
    double counts[kBins] = {};
    frame->histogram(minimum, hi, kBins, counts, region);
    QPlot* p = ui->plotHistogram;
    // The layer is made on the first update and reused; its old lines are cleared, so that
    // histograms do not pile up.
    if (p->layers.isEmpty())
        p->addEmptyLayer();
    p->layers[0]->clearLines();
    auto* line = new QPlotLine(minimum, (hi - minimum) / kBins, kBins, counts);
    line->setDrawStyle(QPlotLine::Bars);
    p->layers[0]->addLine(line);
    p->setAutoRange(false, true);
    p->setRangeX(minimum, hi);
    p->update();
}

} // namespace PluginDevhelm
