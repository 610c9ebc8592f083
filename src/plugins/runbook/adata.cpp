/*
 * Draws lines, bars and highlighted bands against a pair of axes. An area holds layers and a layer
 * holds items, each painted in the order of adding, so later ones cover earlier ones. New data
 * takes one path to the screen: the line calls its layer's area, the area works out the automatic
 * ranges, and then the plot repaints. Layers and items are raw pointers that the container deletes
 * in its clear, so pointers handed out earlier are dead after it. Mouse events on the area are
 * passed on to both axes.
 */
#include "aplot.h"

#include <QPainter>

#include <cmath>

namespace {

// Converting a double that is not a number or lies outside int is undefined, hence the early
// return and the clamp. With a limit of 1e9, the difference of two results is at most 2e9, which
// still fits a 32-bit int.
int toPixel(double p)
{
    if (std::isnan(p))
        return 0;
    return int(std::clamp(p, -1e9, 1e9));
}

// Keeps the earlier value when the new one is not a number.
double lower(double a, double b) { return b < a ? b : a; }
double higher(double a, double b) { return b > a ? b : a; }

void repaintPlot(ADataArea* area)
{
    if (area && area->plot)
        area->plot->repaint();
}

} // namespace

// ADLayer::addLine indexes this table modulo 21, so its length and that number have to change
// together.
const QColor ADLine::COLORS[21] = {
    QColor(0x37, 0x7E, 0xB8), QColor(0x4D, 0xAF, 0x4A), QColor(0xE4, 0x1A, 0x1C), QColor(0x98, 0x4E, 0xA3),
    QColor(0xFF, 0x7F, 0x00), QColor(0xFF, 0xFF, 0x33), QColor(0xA6, 0x56, 0x28), QColor(0xF7, 0x81, 0xBF),
    QColor(0x99, 0x99, 0x99), QColor(0xE3, 0x19, 0x4F), QColor(0xE4, 0x59, 0x52), QColor(0x17, 0x3C, 0xD1),
    QColor(0x58, 0x17, 0xD1), QColor(0xFC, 0xB2, 0x1C), QColor(0xE6, 0xF5, 0x07), QColor(0xED, 0x7B, 0x39),
    QColor(0xCE, 0x17, 0xD1), QColor(0xDE, 0xDE, 0xDE), QColor(0x68, 0xE2, 0xF7), QColor(0xFA, 0x9C, 0x8C),
    QColor(0x7F, 0x91, 0xE3),
};

ADLine::ADLine(ADLayer* l, AAxis* x, AAxis* y) : ADItem(l, x, y), pen(COLORS[0], 1, Qt::SolidLine) {}

void ADLine::onNewData()
{
    // The range is recalculated before the repaint so that the new picture already uses it.
    if (layer && layer->dataArea) {
        layer->dataArea->recalculateAutoRange();
        repaintPlot(layer->dataArea);
    }
}

void ADLine::addPoint(double x, double y, bool update)
{
    // Points stay in call order, which is the order paint joins them in; nothing sorts them by x.
    // With update false a caller can add many points and pay for the range and the repaint once,
    // on the last one.
    points.append({x, y});
    // An x that is not a number fails both comparisons and leaves the bounds alone.
    if (x < xMin)
        xMin = x;
    if (x > xMax)
        xMax = x;
    if (update)
        onNewData();
}

void ADLine::replacePoint(double x, double y, bool update)
{
    // Linear search for an exactly equal x, where the first match wins. That x was counted in xMin
    // and xMax when it was added, so only y changes and the bounds still hold.
    for (ADPoint& p : points)
        if (p.x == x) {
            p.y = y;
            if (update)
                onNewData();
            return;
        }
    addPoint(x, y, update);
}

void ADLine::clear()
{
    points.clear();
    // With these extremes the next point added sets both bounds, and recalculateAutoRange reads
    // them as no data.
    xMin = 1e300;
    xMax = -1e300;
}

void ADLine::minMaxX(double* lo, double* hi)
{
    *lo = xMin;
    *hi = xMax;
}

// Finds the lowest and highest y among the points whose x lies in xlo to xhi, ends included. With
// no such point the outputs are not written, so the caller has to preset them.
void ADLine::minMaxY(double xlo, double xhi, double* lo, double* hi)
{
    bool any = false;
    double a = 0, b = 0;
    for (const ADPoint& p : points) {
        // Written as a negated range test so that an x that is not a number is skipped as well.
        if (!(p.x >= xlo && p.x <= xhi))
            continue;
        if (!any) {
            a = b = p.y;
            any = true;
        } else {
            a = lower(a, p.y);
            b = higher(b, p.y);
        }
    }
    if (any) {
        *lo = a;
        *hi = b;
    }
}

void ADLine::paint(QPainter* painter, QRect clip)
{
    if (points.isEmpty())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(pen);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    auto at = [&](const ADPoint& p) { return QPoint(toPixel(xAxis->coordToPixel(p.x)), toPixel(yAxis->coordToPixel(p.y))); };
    QPoint first = at(points[0]);
    // The first point moved to the nearest place inside the clip. An empty QRect has its right
    // edge left of its left edge, and std::clamp requires ordered limits, hence the inner max.
    QPoint inside(std::clamp(first.x(), clip.left(), std::max(clip.left(), clip.right())),
                  std::clamp(first.y(), clip.top(), std::max(clip.top(), clip.bottom())));
    // For a first point inside the clip this line has no length and marks the point itself, so a
    // line with a single point still goes through one draw call.
    painter->drawLine(inside, first);
    QPoint previous = first;
    for (qsizetype i = 1; i < points.size(); ++i) {
        QPoint next = at(points[i]);
        painter->drawLine(previous, next);
        previous = next;
    }
    painter->restore();
}

ADBarLine::ADBarLine(ADLayer* l, AAxis* x, AAxis* y) : ADLine(l, x, y) { brush = QBrush(COLORS[0], Qt::SolidPattern); }

void ADBarLine::paint(QPainter* painter, QRect clip)
{
    if (points.isEmpty())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(pen);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    for (const ADPoint& p : points) {
        double half = barWidth * 0.5;
        int left = toPixel(xAxis->coordToPixel(p.x - half));
        int top = toPixel(yAxis->coordToPixel(p.y));
        // Bars stand on the lower end of the Y axis, not on zero.
        int base = toPixel(yAxis->coordToPixel(yAxis->minimum));
        // A barWidth of -1 is a marker, not a width: the bar becomes a thin line that ends one
        // pixel further along at its base.
        if (barWidth == -1) {
            int px = toPixel(xAxis->coordToPixel(p.x));
            painter->drawLine(px, top, toPixel(xAxis->coordToPixel(p.x) + 1), base);
        } else {
            int w = toPixel(xAxis->coordToPixel(p.x + half)) - left;
            // Bars narrower than a pixel still get one column.
            if (w <= 0)
                w = 1;
            // QRect corners are inclusive: edges at 10 and 15 give w = 5 and columns 10 to 14, so
            // a neighbour starting at 15 does not overlap. normalized covers a top that lies below
            // the base.
            painter->fillRect(QRect(QPoint(left, top), QPoint(left + w - 1, base)).normalized(), brush);
        }
    }
    painter->restore();
}

ADHighlight::ADHighlight(ADLayer* l, AAxis* x, AAxis* y) : ADItem(l, x, y) {}

void ADHighlight::paint(QPainter* painter, QRect clip)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(brush);
    painter->setClipRect(clip);
    int a = toPixel(xAxis->coordToPixel(start));
    int b = toPixel(xAxis->coordToPixel(end));
    // The band takes the full clip height. Its last column is b - 1, so a band from pixel 100 to
    // 150 fills 100 to 149.
    painter->fillRect(QRect(QPoint(a, clip.top()), QPoint(b - 1, clip.bottom())), brush);
    painter->restore();
}

ADLayer::ADLayer(ADataArea* area, AAxis* x, AAxis* y) : dataArea(area), xAxis(x), yAxis(y) {}

void ADLayer::paint(QPainter* painter, QRect clip)
{
    // Keeps the top pixel row of the area free of items; clip is a copy, so the caller's rectangle
    // is unchanged.
    clip.setTop(clip.top() + 1);
    for (ADItem* item : items)
        if (item->visible)
            item->paint(painter, clip);
}

void ADLayer::addItem(ADItem* item)
{
    if (!item)
        return;
    items.append(item);
    // Lines are listed a second time in lines, which addLine counts to choose colours. An item
    // added here keeps its own colours.
    if (auto* line = dynamic_cast<ADLine*>(item))
        lines.append(line);
}

void ADLayer::addLine(ADLine* line)
{
    if (!line)
        return;
    items.append(line);
    lines.append(line);
    // The colour follows the position in lines: the first line gets entry 0 and the 22nd gets
    // entry 0 again. setColor leaves the brush style alone, so a bar line stays solid.
    const QColor& c = ADLine::COLORS[(lines.size() - 1) % 21];
    line->pen.setColor(c);
    line->brush.setColor(c);
}

ADLine* ADLayer::addLine(AAxis* x, AAxis* y)
{
    // A null axis falls back to the layer's own. The layer owns the result.
    auto* line = new ADLine(this, x ? x : xAxis, y ? y : yAxis);
    addLine(line);
    return line;
}

ADBarLine* ADLayer::addBarLine(AAxis* x, AAxis* y)
{
    auto* line = new ADBarLine(this, x ? x : xAxis, y ? y : yAxis);
    addLine(line);
    return line;
}

ADHighlight* ADLayer::addHightlight()
{
    auto* h = new ADHighlight(this, xAxis, yAxis);
    items.append(h);
    return h;
}

void ADLayer::clear()
{
    qDeleteAll(items);
    items.clear();
    // lines points at objects just deleted through items, so it is emptied without deleting again.
    lines.clear();
}

void ADLayer::setVisible(bool on)
{
    visible = on;
    if (dataArea) {
        // Hidden layers do not count towards the Y range, so showing or hiding one can change the
        // scale.
        dataArea->recalculateAutoRange();
        repaintPlot(dataArea);
    }
}

void ADLayer::onDataChanged(ADLine*)
{
    if (dataArea) {
        dataArea->recalculateAutoRange();
        repaintPlot(dataArea);
    }
}

void ADLayer::repaint() { repaintPlot(dataArea); }

ADataArea::ADataArea(APlot* p, AAxis* x, AAxis* y) : plot(p), xAxis(x), yAxis(y) {}

ADLayer* ADataArea::addNewLayer()
{
    auto* layer = new ADLayer(this, xAxis, yAxis);
    layers.append(layer);
    return layer;
}

void ADataArea::clear()
{
    qDeleteAll(layers);
    layers.clear();
}

// X goes first because its range decides which points count for Y. Hidden layers and items still
// count for X but not for Y, so hiding a line leaves the X scale alone.
void ADataArea::recalculateAutoRange()
{
    double xmin = 1e300, xmax = -1e300;
    for (ADLayer* layer : layers)
        for (ADItem* item : layer->items)
            if (item && item->hasMinMax()) {
                double lo = 0, hi = 1;
                item->minMaxX(&lo, &hi);
                xmin = lower(xmin, lo);
                xmax = higher(xmax, hi);
            }
    // Without data the range becomes 0 to 1, and a single x of 5 becomes 5 to 6, so the range
    // never has zero length here.
    if (xmin == 1e300 && xmax == -1e300) {
        xmin = 0;
        xmax = 1;
    } else if (xmin == xmax) {
        xmax = xmin + 1;
    }
    xAxis->autoMinimumValue = xmin;
    xAxis->autoMaximumValue = xmax;
    double xlo = xmin, xhi = xmax;
    if (xAxis->autoMinimum || xAxis->autoMaximum) {
        xAxis->applyRange(xAxis->autoMinimum ? xmin : xAxis->minimum, xAxis->autoMaximum ? xmax : xAxis->maximum, true);
    } else {
        // With both ends fixed, Y is fitted to the fixed window: if data runs from 0 to 100 and
        // the axis shows 20 to 30, only points in 20 to 30 set the Y range.
        xAxis->autoMinimumValue = xlo = xAxis->minimum;
        xAxis->autoMaximumValue = xhi = xAxis->maximum;
    }

    double ymin = 1e300, ymax = -1e300;
    for (ADLayer* layer : layers) {
        if (!layer->visible)
            continue;
        for (ADItem* item : layer->items)
            if (item && item->hasMinMax() && item->visible) {
                // An item that has no point in the X range leaves these presets and counts as 0 to
                // 1.
                double lo = 0, hi = 1;
                item->minMaxY(xlo, xhi, &lo, &hi);
                ymin = lower(ymin, lo);
                ymax = higher(ymax, hi);
            }
    }
    if (ymin == 1e300)
        ymin = 0;
    if (ymax == -1e300)
        ymax = 1;
    if (ymin == ymax)
        ymax = ymax + 1;
    yAxis->autoMinimumValue = ymin;
    yAxis->autoMaximumValue = ymax;
    if (yAxis->autoMinimum || yAxis->autoMaximum)
        yAxis->applyRange(yAxis->autoMinimum ? ymin : yAxis->minimum, yAxis->autoMaximum ? ymax : yAxis->maximum, true);
}

void ADataArea::onDataChanged(ADLayer*)
{
    recalculateAutoRange();
    repaintPlot(this);
}

void ADataArea::repaint() { repaintPlot(this); }

void ADataArea::paint(QPainter* painter)
{
    for (ADLayer* layer : layers)
        if (layer->visible)
            layer->paint(painter, rect);
}

void ADataArea::mouseDraggingStart(int x, int y, Qt::MouseButton b)
{
    // Each axis gets the real coordinate along its own direction and, across it, a position 2
    // pixels inside its own rectangle, as if the pointer were on the axis. The other mouse
    // handlers do the same.
    xAxis->mouseDraggingStart(x, xAxis->rect.top() + 2, b);
    yAxis->mouseDraggingStart(yAxis->rect.left() + 2, y, b);
}
void ADataArea::mouseDraggingStop(int x, int y, Qt::MouseButton b)
{
    xAxis->mouseDraggingStop(x, xAxis->rect.top() + 2, b);
    yAxis->mouseDraggingStop(yAxis->rect.left() + 2, y, b);
}
void ADataArea::mouseDragging(int x, int y, Qt::MouseButton b)
{
    xAxis->mouseDragging(x, xAxis->rect.top() + 2, b);
    yAxis->mouseDragging(yAxis->rect.left() + 2, y, b);
}
void ADataArea::mouseDoubleClick(int x, int y, Qt::MouseButton b)
{
    xAxis->mouseDoubleClick(x, xAxis->rect.top() + 2, b);
    yAxis->mouseDoubleClick(yAxis->rect.left() + 2, y, b);
}
void ADataArea::mouseMove(int x, int y)
{
    xAxis->mouseMove(x, xAxis->rect.top() + 2);
    yAxis->mouseMove(yAxis->rect.left() + 2, y);
}
void ADataArea::mouseWheelEvent(int x, int y, int delta)
{
    xAxis->mouseWheelEvent(x, xAxis->rect.top() + 2, delta);
    yAxis->mouseWheelEvent(yAxis->rect.left() + 2, y, delta);
}
