/*
 * Holds the plotted data and draws it: lines, bars, scatters and highlights sit in layers, and the
 * layers in a data area that also takes mouse input. News of changed data travels upwards from
 * item to layer to area, which recomputes the automatic axis ranges and asks the plot for a
 * repaint. Painting travels downwards through the visible layers and items, with the axes turning
 * coordinates into pixels. Layers own their items and the area owns its layers, so clearing either
 * deletes what is below it.
 */
#include "qwplot.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Smallest and largest y of the points whose x lies in [xFrom, xTo], NaN left out; min and max
// stay as they are when no point is in the range. Lines and scatters share it.
template <typename Points>
void yRangeOf(const Points& points, double xFrom, double xTo, double* min, double* max)
{
    bool any = false;
    double lo = 0, hi = 0;
    for (const auto& p : points) {
        // The range test is negated so that a NaN x, for which both comparisons are false, is
        // skipped as well.
        if (!(p.x >= xFrom && p.x <= xTo) || std::isnan(p.y))
            continue;
        if (!any) {
            // The first accepted point sets both ends, so the zeros above do not leak into the
            // result: y values 5 and 8 give 5 and 8, not 0 and 8.
            lo = hi = p.y;
            any = true;
        } else {
            lo = std::min(lo, p.y);
            hi = std::max(hi, p.y);
        }
    }
    if (any) {
        *min = lo;
        *max = hi;
    }
}

} // namespace

const QRgb QWDLine::COLORS[21] = {
    qRgb(55, 126, 184),  qRgb(77, 175, 74),   qRgb(228, 26, 28),   qRgb(152, 78, 163),  qRgb(255, 127, 0),
    qRgb(255, 255, 51),  qRgb(166, 86, 40),   qRgb(247, 129, 191), qRgb(153, 153, 153), qRgb(227, 25, 79),
    qRgb(228, 89, 82),   qRgb(23, 60, 209),   qRgb(88, 23, 209),   qRgb(252, 178, 28),  qRgb(230, 245, 7),
    qRgb(237, 123, 57),  qRgb(206, 23, 209),  qRgb(222, 222, 222), qRgb(104, 226, 247), qRgb(250, 156, 140),
    qRgb(127, 145, 227),
};

// ---------------------------------------------------------------------------------------------
// QWDItem

QWDItem::QWDItem(QWDLayer* layer_, QWAxis* xAxis_, QWAxis* yAxis_)
    : layer(layer_)
    , xAxis(xAxis_)
    , yAxis(yAxis_)
{
}

void QWDItem::minMaxX(double* min, double* max)
{
    *min = 0;
    *max = 0;
}

void QWDItem::minMaxY(double, double, double* min, double* max)
{
    *min = 0;
    *max = 0;
}

// ---------------------------------------------------------------------------------------------
// QWDLine

QWDLine::QWDLine(QWDLayer* layer_, QWAxis* x, QWAxis* y)
    : QWDItem(layer_, x, y)
    , pen(QColor::fromRgb(COLORS[0]), 1, Qt::SolidLine)
    , brush(Qt::NoBrush)
{
}

// The extent goes back to an inverted pair, so the next point added replaces both ends. An empty
// line reports this pair, and recalculateAutoRange passes over it because 1e300 is not below its
// own start value.
void QWDLine::clear()
{
    points.clear();
    minX = 1e300;
    maxX = -1e300;
}

// With update off, many points can be appended and followed by one onNewData call, which saves a
// range calculation per point. A NaN x fails both comparisons and leaves the extent alone.
void QWDLine::addPoint(double x, double y, bool update)
{
    points.push_back({x, y});
    if (x < minX)
        minX = x;
    if (x > maxX)
        maxX = x;
    if (update)
        onNewData();
}

// Searches from the front for an exactly equal x and changes the first match. The x extent needs
// no update then, since x stays the same; without a match the point is appended.
void QWDLine::replacePoint(double x, double y, bool update)
{
    for (QWDPoint& p : points) {
        if (p.x == x) {
            p.y = y;
            if (update)
                onNewData();
            return;
        }
    }
    addPoint(x, y, update);
}

void QWDLine::onNewData()
{
    if (layer)
        layer->onDataChanged(this);
}

void QWDLine::minMaxX(double* min, double* max)
{
    *min = minX;
    *max = maxX;
}

void QWDLine::minMaxY(double xFrom, double xTo, double* min, double* max)
{
    yRangeOf(points, xFrom, xTo, min, max);
}

void QWDLine::paint(QPainter* painter, QRect clip)
{
    if (points.empty() || !xAxis || !yAxis)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(pen);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    // The polyline starts at the first point pulled into the clip rectangle. A point that
    // maps to no position (NaN) breaks the curve: the runs on either side are drawn apart.
    pixels_.resize(qsizetype(points.size()) + 1);
    // The buffer has one slot more than there are points because the first drawn point is stored
    // twice, once clamped and once as it is. Three points need at most four slots.
    QPoint* out = pixels_.data();
    qsizetype n = 0;
    bool first = true;
    // Draws the run gathered so far and lets the next one start at slot 0. A run of a single slot
    // has no segment and draws nothing.
    auto flush = [&] {
        if (n > 1)
            painter->drawPolyline(out, int(n));
        n = 0;
    };
    for (const QWDPoint& p : points) {
        const double px = xAxis->coordToPixel(p.x);
        const double py = yAxis->coordToPixel(p.y);
        if (std::isnan(px) || std::isnan(py)) {
            flush();
            continue;
        }
        const QPoint q(qwPixel(px), qwPixel(py));
        if (first) {
            // std::clamp requires an upper bound that is not below the lower one. In an empty
            // rectangle right() is left() - 1, hence the std::max.
            out[n++] = QPoint(std::clamp(q.x(), clip.left(), std::max(clip.left(), clip.right())),
                              std::clamp(q.y(), clip.top(), std::max(clip.top(), clip.bottom())));
            first = false;
        }
        out[n++] = q;
    }
    flush();
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWDBarLine

QWDBarLine::QWDBarLine(QWDLayer* layer_, QWAxis* x, QWAxis* y)
    : QWDLine(layer_, x, y)
{
    // The base class sets no brush, but bars are filled. colourLine later changes the colour of
    // pen and brush and leaves this pattern in place.
    brush = QBrush(pen.color(), Qt::SolidPattern);
}

// The width is in x-axis units and centred on the point, so bars grow when the axis is zoomed in.
// Exactly -1 makes paint draw thin lines instead.
void QWDBarLine::setBarWidth(double width)
{
    barWidth = width;
}

void QWDBarLine::enableMinMax(bool enable)
{
    minMaxEnabled = enable;
}

void QWDBarLine::paint(QPainter* painter, QRect clip)
{
    if (points.empty() || !xAxis || !yAxis)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(pen);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    // Bars stand on the low end of the y range, not on y = 0.
    const int base = qwPixel(yAxis->coordToPixel(yAxis->rangeMin));
    for (const QWDPoint& p : points) {
        const double py = yAxis->coordToPixel(p.y);
        const double px = xAxis->coordToPixel(p.x);
        if (std::isnan(py) || std::isnan(px))
            continue;
        const int top = qwPixel(py);
        if (barWidth != -1) {
            const int left = qwPixel(xAxis->coordToPixel(p.x - barWidth / 2));
            const int right = qwPixel(xAxis->coordToPixel(p.x + barWidth / 2));
            // A bar keeps at least one pixel: if left and right both round to 100, the width
            // becomes 1 and column 100 is filled.
            const int w = std::max(right - left, 1);
            painter->fillRect(QRect(QPoint(left, top), QPoint(left + w - 1, base)), brush);
        } else {
            const int sx = qwPixel(px);
            painter->drawLine(sx, top, sx + 1, base);
        }
    }
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWDScatter

QWDScatter::QWDScatter(QWDLayer* layer_, QWAxis* x, QWAxis* y, QWAxis* z, QWColorBar* bar)
    : QWDItem(layer_, x, y)
    , zAxis(z)
    , colorBar(bar)
{
    // The bar takes its image from this scatter's map at once. When several scatters share a bar,
    // the one created last sets its colours.
    if (colorBar)
        colorBar->setColorMap(&colorMap);
}

void QWDScatter::clear()
{
    points.clear();
}

// Widens the x extent and the value extent together. The range calculation in the data area covers
// x and y alone, so new values do not move the z axis.
void QWDScatter::addPoint(double x, double y, double value, bool update)
{
    points.push_back({x, y, value});
    if (x < minX)
        minX = x;
    if (x > maxX)
        maxX = x;
    if (value < minValue)
        minValue = value;
    if (value > maxValue)
        maxValue = value;
    if (update)
        onNewData();
}

void QWDScatter::onNewData()
{
    if (layer)
        layer->onDataChanged(this);
}

void QWDScatter::minMaxX(double* min, double* max)
{
    *min = minX;
    *max = maxX;
}

void QWDScatter::minMaxY(double xFrom, double xTo, double* min, double* max)
{
    yRangeOf(points, xFrom, xTo, min, max);
}

void QWDScatter::paint(QPainter* painter, QRect clip)
{
    if (points.empty() || !xAxis || !yAxis || colorMap.count == 0 || !colorMap.colors)
        return;
    painter->save();
    painter->setClipRect(clip);
    // Without a z axis, values are taken to lie in 0 ... 1.
    const double zMin = zAxis ? zAxis->rangeMin : 0;
    const double zMax = zAxis ? zAxis->rangeMax : 1;
    const double n = colorMap.count;
    // An empty or broken value range has no scale: every point at or above its minimum is
    // drawn in the last colour instead of dividing by zero.
    const bool scaled = zMax > zMin && std::isfinite(zMax - zMin);
    for (const QWDScatterPoint& p : points) {
        const double sx = xAxis->coordToPixel(p.x);
        const double sy = yAxis->coordToPixel(p.y);
        if (std::isnan(sx) || std::isnan(sy) || std::isnan(p.value))
            continue;
        // A positive cell size is in axis units and is measured by mapping the far edge. Otherwise
        // it is a pixel size with its sign flipped: -3 means 3 pixels at any zoom.
        const double w = cellWidth > 0 ? xAxis->coordToPixel(p.x + cellWidth) - sx : -cellWidth;
        const double h = cellHeight > 0 ? yAxis->coordToPixel(p.y + cellHeight) - sy : -cellHeight;
        unsigned int index;
        if (scaled) {
            // With 256 colours over 0 ... 10, the value 5 gives f = 128.5 and colour 128, and 10
            // gives 256.5 and colour 255. The value 0 gives 0.5 and is not drawn, like all below
            // it. Testing f against n before the cast keeps large values from overflowing the
            // index.
            const double f = n * (p.value - zMin) / (zMax - zMin) + 0.5;
            if (!(f >= 1))
                continue;
            index = f >= n ? colorMap.count - 1 : static_cast<unsigned int>(f);
        } else {
            if (!(p.value >= zMin))
                continue;
            index = colorMap.count - 1;
        }
        const int iw = qwPixel(std::round(w));
        const int ih = qwPixel(std::round(h));
        const int x0 = qwPixel(sx), y0 = qwPixel(sy);
        // This QRect constructor includes both corners, so the far one is a pixel less: x0 = 10
        // with iw = 4 covers columns 10 to 13.
        painter->fillRect(QRect(QPoint(x0, y0), QPoint(x0 + iw - 1, y0 + ih - 1)),
                          QColor::fromRgba(colorMap.colors[index]));
    }
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWDHighlight

QWDHighlight::QWDHighlight(QWDLayer* layer_, QWAxis* x, QWAxis* y)
    : QWDItem(layer_, x, y)
{
}

void QWDHighlight::setAutoRange(bool autoX_, bool autoY_)
{
    autoX = autoX_;
    autoY = autoY_;
    calculateAutoRange();
}

// A side with its flag set spans the whole axis range. Running this on each paint lets the
// highlight follow zooming, and running it within a drag keeps such a side from being moved.
void QWDHighlight::calculateAutoRange()
{
    if (autoX && xAxis) {
        rectX1 = xAxis->rangeMin;
        rectX2 = xAxis->rangeMax;
    }
    if (autoY && yAxis) {
        rectY1 = yAxis->rangeMin;
        rectY2 = yAxis->rangeMax;
    }
}

void QWDHighlight::paint(QPainter* painter, QRect clip)
{
    if (!xAxis || !yAxis)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    calculateAutoRange();
    const int x1 = qwPixel(xAxis->coordToPixel(rectX1));
    const int y1 = qwPixel(yAxis->coordToPixel(rectY1));
    const int x2 = qwPixel(xAxis->coordToPixel(rectX2));
    const int y2 = qwPixel(yAxis->coordToPixel(rectY2));
    // The far edges are left out, so neighbours sharing an x edge do not overlap: pixels 100 to
    // 150 fill columns 100 to 149, and the next highlight starts at 150.
    painter->fillRect(QRect(QPoint(x1, y1), QPoint(x2 - 1, y2 - 1)), brush);
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWDLayer

QWDLayer::QWDLayer(QWDataArea* area_, QWAxis* xAxis_, QWAxis* yAxis_, QWAxis* zAxis_, QWColorBar* colorBar_)
    : area(area_)
    , xAxis(xAxis_)
    , yAxis(yAxis_)
    , zAxis(zAxis_)
    , colorBar(colorBar_)
{
}

QWDLayer::~QWDLayer()
{
    clear();
}

void QWDLayer::clear()
{
    // Drags write into the data area's selection: it must not outlive its highlight, however
    // the layer's items go (cleared alone, or with the layer or the whole area).
    if (area && area->selection && highlights.contains(area->selection))
        area->selection = nullptr;
    // This list owns the objects. The three typed lists repeat the same pointers and are merely
    // emptied, or items would be deleted twice.
    qDeleteAll(items);
    items.clear();
    lines.clear();
    scatters.clear();
    highlights.clear();
}

void QWDLayer::paint(QPainter* painter, QRect r)
{
    r.setTop(r.top() + 1);
    // Items are drawn in the order they were added, so later ones lie on top.
    for (QWDItem* item : items)
        if (item->visible)
            item->paint(painter, r);
}

// The ranges are computed again because hidden layers do not count for the y extent.
void QWDLayer::setVisible(bool v)
{
    visible = v;
    if (area) {
        area->recalculateAutoRange();
        area->repaint();
    }
}

// Takes ownership of an item that must not be null, since paint calls through each entry. A bar
// line is filed under lines through its base class. Unlike addLine, this leaves the line's colour
// unchanged.
void QWDLayer::addItem(QWDItem* item)
{
    items.append(item);
    if (auto* line = dynamic_cast<QWDLine*>(item))
        lines.append(line);
    else if (auto* scatter = dynamic_cast<QWDScatter*>(item))
        scatters.append(scatter);
    else if (auto* highlight = dynamic_cast<QWDHighlight*>(item))
        highlights.append(highlight);
}

// The line must already be in the list, because its colour follows from the list's size: the first
// line gets colour 0 and the 22nd starts over with colour 0. On an empty list the index would be
// -1.
void QWDLayer::colourLine(QWDLine* line)
{
    const QColor c = QColor::fromRgb(QWDLine::COLORS[(lines.size() - 1) % 21]);
    line->pen.setColor(c);
    line->brush.setColor(c);
}

void QWDLayer::addLine(QWDLine* line)
{
    items.append(line);
    lines.append(line);
    colourLine(line);
}

// A null axis means the layer's own. The layer owns the line, so the returned pointer holds until
// the layer is cleared or deleted.
QWDLine* QWDLayer::addLine(QWAxis* x, QWAxis* y)
{
    auto* line = new QWDLine(this, x ? x : xAxis, y ? y : yAxis);
    addLine(line);
    return line;
}

QWDBarLine* QWDLayer::addBarLine(QWAxis* x, QWAxis* y)
{
    auto* line = new QWDBarLine(this, x ? x : xAxis, y ? y : yAxis);
    addLine(line);
    return line;
}

QWDScatter* QWDLayer::addScatter(QWAxis* x, QWAxis* y, QWAxis* z, QWColorBar* bar)
{
    auto* scatter = new QWDScatter(this, x ? x : xAxis, y ? y : yAxis, z ? z : zAxis, bar ? bar : colorBar);
    items.append(scatter);
    scatters.append(scatter);
    return scatter;
}

// Adding a highlight does not make it follow the mouse; for that, the data area's selection has to
// point to it.
QWDHighlight* QWDLayer::addHighlight()
{
    auto* highlight = new QWDHighlight(this, xAxis, yAxis);
    items.append(highlight);
    highlights.append(highlight);
    return highlight;
}

// The item is not looked at, because a change in one of them can shift an extent that all layers
// share.
void QWDLayer::onDataChanged(QWDItem*)
{
    if (area) {
        area->recalculateAutoRange();
        area->repaint();
    }
}

void QWDLayer::repaint()
{
    if (area)
        area->repaint();
}

// ---------------------------------------------------------------------------------------------
// QWDataArea

QWDataArea::QWDataArea(QWPlot* plot_, QWAxis* xAxis_, QWAxis* yAxis_, QWAxis* zAxis_, QWColorBar* colorBar_)
    : plot(plot_)
    , xAxis(xAxis_)
    , yAxis(yAxis_)
    , zAxis(zAxis_)
    , colorBar(colorBar_)
{
}

QWDataArea::~QWDataArea()
{
    clear();
}

void QWDataArea::clear()
{
    // Each layer's destructor still reads this area's selection, so the layers have to go while
    // the area is intact.
    qDeleteAll(dataLayers);
    dataLayers.clear();
    selection = nullptr;
}

QWDLayer* QWDataArea::addNewLayer()
{
    auto* layer = new QWDLayer(this, xAxis, yAxis, zAxis, colorBar);
    dataLayers.append(layer);
    return layer;
}

namespace {

// Gives an axis the computed extent for the ends whose automatic flag is set.
void takeExtent(QWAxis* axis, double lo, double hi)
{
    // Both computed ends are recorded even if one of them is not applied. With data from 2 to 9,
    // an automatic minimum and a maximum fixed at 20, the axis is set to 2 ... 20.
    axis->autoMinValue = lo;
    axis->autoMaxValue = hi;
    // A kept maximum goes through the headroom rule again, like a computed one.
    if (axis->autoMin)
        axis->setRange(lo, axis->autoMax ? hi : axis->rangeMax, false, true);
    else if (axis->autoMax)
        axis->setRange(axis->rangeMin, hi, false, true);
}

} // namespace

// Runs x before y, because the y extent covers just the points inside the x range settled first.
// Hidden layers and items still count for x, so hiding one does not shift the x axis, but they are
// left out for y.
void QWDataArea::recalculateAutoRange()
{
    double xMin = 1e300, xMax = -1e300;
    for (QWDLayer* layer : dataLayers) {
        for (QWDItem* item : layer->items) {
            if (!item->hasMinMax())
                continue;
            double lo = 0, hi = 1;
            item->minMaxX(&lo, &hi);
            if (lo < xMin)
                xMin = lo;
            if (hi > xMax)
                xMax = hi;
        }
    }
    // No data, or data at one x only, would reach the transforms as an empty or zero-width
    // range: like the Y side, the extent then becomes 0 ... 1 or one unit wide.
    if (!(xMin <= xMax)) {
        xMin = 0;
        xMax = 1;
    } else if (xMax == xMin) {
        xMax = xMin + 1;
    }
    // If at least one end of the x axis is automatic, the y pass looks at the whole data extent. A
    // fully fixed axis narrows it to the range shown.
    double xFrom = xMin, xTo = xMax;
    if (xAxis) {
        if (xAxis->autoMin || xAxis->autoMax) {
            takeExtent(xAxis, xMin, xMax);
        } else {
            xAxis->autoMinValue = xAxis->rangeMin;
            xAxis->autoMaxValue = xAxis->rangeMax;
            xFrom = xAxis->rangeMin;
            xTo = xAxis->rangeMax;
        }
    }

    double yMin = 1e300, yMax = -1e300;
    for (QWDLayer* layer : dataLayers) {
        if (!layer->visible)
            continue;
        for (QWDItem* item : layer->items) {
            if (!item->visible || !item->hasMinMax())
                continue;
            double lo = 0, hi = 1;
            item->minMaxY(xFrom, xTo, &lo, &hi);
            if (lo < yMin)
                yMin = lo;
            if (hi > yMax)
                yMax = hi;
        }
    }
    // True when no visible item gave an extent, as the start values are then still inverted. Data
    // at y = 5 alone takes the other branch and becomes 5 ... 6.
    if (!(yMin <= yMax)) {
        yMin = 0;
        yMax = 1;
    } else if (yMax == yMin) {
        yMax = yMin + 1;
    }
    if (yAxis && (yAxis->autoMin || yAxis->autoMax))
        takeExtent(yAxis, yMin, yMax);
    else if (yAxis) {
        // A fixed y axis keeps its range but still records the data extent, whereas a fixed x axis
        // records its own range.
        yAxis->autoMinValue = yMin;
        yAxis->autoMaxValue = yMax;
    }
}

void QWDataArea::onDataChanged(QWDLayer*)
{
    recalculateAutoRange();
    repaint();
}

void QWDataArea::repaint()
{
    if (plot)
        plot->update();
}

void QWDataArea::paint(QPainter* painter)
{
    for (QWDLayer* layer : dataLayers)
        if (layer->visible)
            layer->paint(painter, rect);
}

// Needs a selection and both axes, as nothing is checked here. The references below point into the
// highlight, so each assignment moves its edge directly.
void QWDataArea::setSelectionCorner(bool first, int x, int y)
{
    // The press point is the corner (x1, y2), the point the drag has reached (x2, y1).
    double& ry = first ? selection->rectY2 : selection->rectY1;
    double& rx = first ? selection->rectX1 : selection->rectX2;
    // Each side is set on its own, and a side that follows its axis is put back at once.
    ry = yAxis->pixelToCoord(y);
    selection->calculateAutoRange();
    rx = xAxis->pixelToCoord(x);
    selection->calculateAutoRange();
}

void QWDataArea::mouseDraggingStart(int x, int y, Qt::MouseButton button)
{
    // With a selection set, a drag shapes the highlight and the axes stay put. Both corners begin
    // at the press point, which collapses the former extent.
    if (selection) {
        setSelectionCorner(true, x, y);
        setSelectionCorner(false, x, y);
        repaint();
        return;
    }
    // Each axis gets the mouse position along its own direction and a fixed point two pixels
    // inside its rectangle for the other one.
    xAxis->mouseDraggingStart(x, xAxis->rect.top() + 2, button);
    yAxis->mouseDraggingStart(yAxis->rect.left() + 2, y, button);
}

void QWDataArea::mouseDragging(int x, int y, Qt::MouseButton button)
{
    if (selection) {
        setSelectionCorner(false, x, y);
        repaint();
        return;
    }
    xAxis->mouseDragging(x, xAxis->rect.top() + 2, button);
    yAxis->mouseDragging(yAxis->rect.left() + 2, y, button);
}

// The selection is reported at release with its edges unsorted: a press at x = 8 and a drag to 3
// gives 8 first and then 3, unless x follows its axis.
void QWDataArea::mouseDraggingStop(int x, int y, Qt::MouseButton button)
{
    if (selection && plot)
        emit plot->onSelection(selection->rectX1, selection->rectX2, selection->rectY1, selection->rectY2);
    xAxis->mouseDraggingStop(x, xAxis->rect.top() + 2, button);
    yAxis->mouseDraggingStop(yAxis->rect.left() + 2, y, button);
}

void QWDataArea::mouseDoubleClick(int x, int y, Qt::MouseButton button)
{
    xAxis->mouseDoubleClick(x, xAxis->rect.top() + 2, button);
    yAxis->mouseDoubleClick(yAxis->rect.left() + 2, y, button);
}

void QWDataArea::mouseMove(int x, int y)
{
    xAxis->mouseMove(x, xAxis->rect.top() + 2);
    yAxis->mouseMove(yAxis->rect.left() + 2, y);
}

void QWDataArea::mouseWheelEvent(int x, int y, int delta)
{
    xAxis->mouseWheelEvent(x, xAxis->rect.top() + 2, delta);
    yAxis->mouseWheelEvent(yAxis->rect.left() + 2, y, delta);
}
