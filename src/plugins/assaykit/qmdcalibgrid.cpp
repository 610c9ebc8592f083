/*
 * Draws a calibration grid as a mesh with the selected samples and their cell on top, and saves
 * the same drawing as a picture. Each paint builds a PlotPlacement from the items alone, and
 * everything else is mapped through it, so samples and cell never change the scale. Painting runs
 * from back to front: background, axes, mesh, cell, samples, mean. Without items nothing but the
 * frame is painted, even if samples are set.
 */
#include "qmdcalibgrid.h"
#include "savefile.h"

#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>

#include <algorithm>
#include <cmath>

namespace PluginAssaykit {

namespace {

// Plot coordinates to widget pixels. A coordinate whose range (largest less the smaller of
// smallest and 0) is 0 gets a range of 1, so that it neither divides by 0 nor sends every
// point to infinity.
class PlotPlacement
{
public:
    PlotPlacement(const QList<CalibItem>& items, int w, int h) : mH(h)
    {
        // The largest values start at 0, so 0 is part of both ranges even when all coordinates are
        // negative.
        double maxA = 0, maxB = 0, minA = 10000000.0, minB = 10000000.0;
        for (const CalibItem& item : items) {
            if (!std::isfinite(item.coord1) || !std::isfinite(item.coord2))
                continue;
            maxA = std::max(maxA, item.coord1);
            minA = std::min(minA, item.coord1);
            maxB = std::max(maxB, item.coord2);
            minB = std::min(minB, item.coord2);
        }
        double rangeA = maxA - std::min(minA, 0.0), rangeB = maxB - std::min(minB, 0.0);
        if (rangeA == 0)
            rangeA = 1;
        if (rangeB == 0)
            rangeB = 1;
        // The range fills 80 % of the widget, with a margin of 10 % on either side. For w = 500
        // and coord1 from 0 to 4, mSx is 100 and mOffX is 50, so 0 lands on pixel 50 and 4 on
        // pixel 450.
        mSx = w / rangeA * 0.8;
        mSy = h / rangeB * 0.8;
        // A negative minimum shifts the origin inwards: with coord1 from -1 to 3 and w = 500,
        // mOffX becomes 150 and -1 lands on pixel 50.
        mOffX = 0.1 * w - (minA < 0 ? minA * mSx : 0);
        mOffY = 0.1 * h - (minB < 0 ? minB * mSy : 0);
    }

    double x(double a) const { return a * mSx + mOffX; }
    // Widget rows grow downwards, so the value is subtracted from the height to make larger values
    // appear higher.
    double y(double b) const { return mH - b * mSy - mOffY; }
    double offX() const { return mOffX; }
    double offY() const { return mOffY; }
    // Whether (a, b) lands on a pixel at all: NaN and infinite coordinates are not drawn.
    bool placeable(double a, double b) const
    {
        // The limit of 1e9 also keeps the casts to int made by the drawing code within the range
        // of a 32-bit int.
        const double px = x(a), py = y(b);
        return std::isfinite(px) && std::isfinite(py) && std::fabs(px) < 1e9 && std::fabs(py) < 1e9;
    }

private:
    double mH;
    double mSx = 1, mSy = 1, mOffX = 0, mOffY = 0;
};

void dot(QPainter& painter, const PlotPlacement& place, double a, double b, int size)
{
    if (!place.placeable(a, b))
        return;
    const int half = size / 2;
    painter.drawEllipse(int(place.x(a) - half), int(place.y(b) - half), size, size);
}

} // namespace

QMDCalibGrid::QMDCalibGrid(QWidget* parent) : QFrame(parent)
{
    // customContextMenuRequested is emitted only under this policy.
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &QMDCalibGrid::onShowContextMenu);
}

void QMDCalibGrid::setItems(const QList<CalibItem>& list, int columns, int rows)
{
    // samplePoints and cellCorners are left as they are, so marks set for an earlier grid stay
    // until the owner replaces them.
    items = list;
    gridColumns = columns;
    gridRows = rows;
    update();
}

bool QMDCalibGrid::saveToFile(const QString& fileName)
{
    QPixmap picture(size());
    // render() goes through paintEvent, so the picture shows the samples and the cell set at this
    // moment.
    render(&picture);
    return zv::saveImageFile(picture.toImage(), fileName).isEmpty();
}

void QMDCalibGrid::onShowContextMenu(const QPoint& pos)
{
    QMenu menu(this);
    QAction* save = menu.addAction("Save to file...");
    if (menu.exec(mapToGlobal(pos)) != save)
        return;
    const QString name = QFileDialog::getSaveFileName(this, "Save plot to file", QString(), "PNG Image (*.png)");
    if (name.isEmpty())
        return;
    if (!saveToFile(name))
        QMessageBox::warning(this, QString(), zv::saveFailedText(name, zv::lastSaveError()));
}

void QMDCalibGrid::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (items.isEmpty())
        return;
    const int w = width(), h = height();
    QPainter painter(this);
    painter.setPen(Qt::black);
    // A QRect made from two points includes both, so the last column and row of the widget are not
    // filled.
    painter.fillRect(QRect(QPoint(0, 0), QPoint(w - 2, h - 2)), Qt::white);
    painter.setBrush(QBrush(Qt::blue, Qt::SolidPattern));

    const PlotPlacement place(items, w, h);
    const int axisY = int(h - place.offY()), axisX = int(place.offX());
    painter.drawLine(axisX, axisY, int(0.9 * w), axisY);
    painter.drawLine(axisX, axisY, axisX, int(place.offY()));

    const QPen mesh(Qt::gray), outline(Qt::black);
    const auto line = [&](const CalibItem& from, const CalibItem& to) {
        if (!place.placeable(from.coord1, from.coord2) || !place.placeable(to.coord1, to.coord2))
            return;
        painter.drawLine(int(place.x(from.coord1)), int(place.y(from.coord2)), int(place.x(to.coord1)),
                         int(place.y(to.coord2)));
    };
    // Items handed in short of columns x rows draw what there is; a line to an item that is
    // not there is left out.
    const qsizetype count = items.size();
    for (int r = 0; r < gridRows; ++r) {
        for (int c = 0; c < gridColumns; ++c) {
            // With 4 columns, row 1 and column 2 give index 6; its neighbours are 7 to the right
            // and 10 below. An item draws only these two lines, so no mesh line is drawn twice.
            const qsizetype index = qsizetype(r) * gridColumns + c;
            if (index >= count)
                break;
            const CalibItem& item = items[index];
            painter.setPen(mesh);
            if (c < gridColumns - 1 && index + 1 < count)
                line(item, items[index + 1]);
            if (r < gridRows - 1 && index + gridColumns < count)
                line(item, items[index + gridColumns]);
            painter.setPen(outline);
            // Lines reaching this item from the left and from above were drawn by earlier items,
            // and its own just now, so the dot lies over all of them.
            dot(painter, place, item.coord1, item.coord2, 4);
        }
    }

    // A 0 in either coordinate of the first corner means that no cell is drawn.
    if (cellCorners[0].x != 0 && cellCorners[0].y != 0) {
        painter.setPen(outline);
        painter.setBrush(QBrush(Qt::yellow, Qt::SolidPattern));
        QPolygon cell;
        bool drawable = true;
        for (int k = 0; k < 4; ++k) {
            // The corners are in thousandths: 1500 stands for 1.5 in plot coordinates.
            const double a = cellCorners[k].x / 1000.0, b = cellCorners[k].y / 1000.0;
            drawable = drawable && place.placeable(a, b);
            cell << QPoint(int(place.x(a)), int(place.y(b)));
        }
        // One corner that cannot be placed drops the whole cell, since the polygon would be
        // distorted.
        if (drawable)
            painter.drawPolygon(cell, Qt::OddEvenFill);
    }

    painter.setPen(outline);
    painter.setBrush(QBrush(Qt::red, Qt::SolidPattern));
    double sumA = 0, sumB = 0;
    for (const QPointF& p : samplePoints) {
        dot(painter, place, p.x(), p.y(), 4);
        sumA += p.x();
        sumB += p.y();
    }
    // The mean of a single sample would only cover that sample. A NaN among several makes the sums
    // NaN too, and dot() then leaves the mean out.
    if (samplePoints.size() >= 2) {
        painter.setBrush(QBrush(Qt::cyan, Qt::SolidPattern));
        const double n = double(samplePoints.size());
        dot(painter, place, sumA / n, sumB / n, 6);
    }
}

} // namespace PluginAssaykit
