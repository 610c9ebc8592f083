/*
 * Draws curves and marker objects, grouped in layers, into a frame with axes, ticks or a grid,
 * titles and small zoom buttons. Each paint measures the font, reserves room for titles and
 * labels, and from what is left sets dataArea, xScale and yScale; drawing and mouse handling both
 * convert with these, so the handlers work with the geometry of the last completed paint. The
 * visible range is xMin to xMax and yMin to yMax: it follows the data while an axis is automatic,
 * and setting it, zooming it or using its buttons ends that. Ranges without data hold the markers
 * 1e300 and -1e300, which the folding code skips and paintEvent declines to draw. The plot owns
 * its layers, and each layer owns its lines and objects.
 */
#include "qplot.h"

#include "qtutils.h"

#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTextStream>
#include <QWheelEvent>

#include "savefile.h"

#include <algorithm>
#include <cmath>

// QPlotLayer::addLine picks an entry by the number of lines already in the layer, modulo 21, so
// the 22nd line has the first colour again. The size is written as a plain number there too, and
// both must change together.
const QRgb QPlot::COLORS[21] = {
    qRgb(228, 26, 28),   qRgb(55, 126, 184),  qRgb(77, 175, 74),   qRgb(152, 78, 163),  qRgb(255, 127, 0),
    qRgb(255, 255, 51),  qRgb(166, 86, 40),   qRgb(247, 129, 191), qRgb(153, 153, 153), qRgb(227, 25, 79),
    qRgb(228, 89, 82),   qRgb(23, 60, 209),   qRgb(88, 23, 209),   qRgb(252, 178, 28),  qRgb(230, 245, 7),
    qRgb(237, 123, 57),  qRgb(206, 23, 209),  qRgb(222, 222, 222), qRgb(104, 226, 247), qRgb(250, 156, 140),
    qRgb(127, 145, 227),
};

namespace {

// Minimum above maximum marks an empty range: the first real value replaces both ends, and a range
// left empty fails the xMin < xMax test in paintEvent.
constexpr double kEmptyMin = 1e300;
constexpr double kEmptyMax = -1e300;

// Truncation towards zero that stays defined for values beyond int and for NaN (0).
int truncated(double v)
{
    // Converting a double outside int's range is undefined in C++, so values are held within plus
    // or minus 16777216. That is far beyond any widget, yet leaves room to add pixel offsets
    // without overflow.
    constexpr double kFar = 1 << 24;
    // The negated comparison is also true for NaN, which then gives 0. Writing it as v <= -kFar
    // would let NaN through to the conversion.
    if (!(v > -kFar))
        return v != v ? 0 : -int(kFar);
    if (!(v < kFar))
        return int(kFar);
    return int(v);
}

// Folds [lo, hi] into [min, max], ignoring the empty markers and NaN.
void fold(double lo, double hi, double& min, double& max)
{
    // Comparisons with NaN are false, so NaN drops out without a test of its own.
    if (lo < kEmptyMin && lo < min)
        min = lo;
    if (hi > kEmptyMax && hi > max)
        max = hi;
}

// Digits of the larger end: 1 for an end of 0, else int(log10(|end / range|)) + 1.
int endDigits(double lo, double hi)
{
    // The count grows when the range is small against its ends, as the labels then need more
    // digits to differ. For 1000 to 1010 the range is 10, 1010 / 10 is 101 and its logarithm
    // 2.004, which gives 3 digits; 0 to 1000 gives 1.
    const double range = hi - lo;
    auto digits = [range](double end) {
        if (end == 0)
            return 1;
        const double d = std::log10(std::fabs(end / range));
        // With equal ends the division by a zero range gives infinity, and one digit is assumed.
        return std::isfinite(d) ? truncated(d) + 1 : 1;
    };
    return std::max(digits(lo), digits(hi));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Objects

void QPlotObject::setParentPlot(QPlot* plot)
{
    parentPlot = plot;
}

// Scans all points. NaN coordinates change nothing, and a line without points keeps the empty
// markers.
void QPlotLine::updateMinMaxX()
{
    minX = kEmptyMin;
    maxX = kEmptyMax;
    for (const QPlotPoint& p : points) {
        if (p.x < minX)
            minX = p.x;
        if (p.x > maxX)
            maxX = p.x;
    }
}

void QPlotLine::updateMinMaxY()
{
    minY = kEmptyMin;
    maxY = kEmptyMax;
    for (const QPlotPoint& p : points) {
        if (p.y < minY)
            minY = p.y;
        if (p.y > maxY)
            maxY = p.y;
    }
}

void QPlotLine::setDrawStyle(DrawStyle style)
{
    drawStyle = style;
}

void QPlotLine::setWidth(int w)
{
    width = w;
}

// Passes on the stored extents without scanning, so after a change of points updateMinMaxX and
// updateMinMaxY have to run first.
void QPlotLine::checkAutoRange()
{
    if (parentPlot)
        parentPlot->checkAutoRange(minX, minY, maxX, maxY);
}

void QPlotLine::draw(QPainter* painter, QRect area, double xScale, double yScale, double xMin, double yMin)
{
    // The range test relies on Points being the first and Lines the last enumerator of DrawStyle.
    if (points.empty() || drawStyle < Points || drawStyle > Lines)
        return;
    const int left = area.left(), bottom = area.bottom();
    // Scales are data units per pixel, and adding 0.5 rounds to the nearest pixel. With left 50,
    // xMin 0 and xScale 0.02, x = 1 gives 50.5, cut to 50, so column 100. Rows are subtracted from
    // the bottom because screen y grows downwards.
    auto column = [&](double x) { return left + truncated((x - xMin) / xScale + 0.5); };
    auto row = [&](double y) { return bottom - truncated((y - yMin) / yScale + 0.5); };
    switch (drawStyle) {
    case Points:
        for (const QPlotPoint& p : points) {
            if (std::isnan(p.x) || std::isnan(p.y))
                continue;
            painter->fillRect(column(p.x) - width / 2, row(p.y) - width / 2, width, width, color);
        }
        break;
    case Bars: {
        // Bars stand on the row of value 0, which may lie below the area when yMin is positive;
        // the clip set in paintEvent cuts them. Points at or below zero get no bar.
        const int zero = row(0);
        for (const QPlotPoint& p : points) {
            if (std::isnan(p.x) || std::isnan(p.y))
                continue;
            const int top = row(p.y);
            const int l = column(p.x) - width / 2;
            if (zero - top > 0 && l > 0 && width > 0)
                painter->fillRect(l, top, width, zero - top, color);
        }
        break;
    }
    case Steps: {
        const int zero = row(0);
        // Each step has the height of its first point and reaches to the next one, so the last
        // point only ends the step before it. For that reason b.y is not checked for NaN.
        for (size_t i = 1; i < points.size(); ++i) {
            const QPlotPoint& a = points[i - 1];
            const QPlotPoint& b = points[i];
            if (std::isnan(a.x) || std::isnan(a.y) || std::isnan(b.x))
                continue;
            const int ca = column(a.x), cb = column(b.x);
            const int top = row(a.y);
            // One column is left free between steps: columns 100 and 110 give a bar 9 pixels wide,
            // from 100 to 108. Close points still get at least the line width, and abs with the
            // min below handles x values that run backwards.
            const int w = std::max(std::abs(cb - ca) - 1, width);
            if (zero - top > 0)
                painter->fillRect(std::min(ca, cb), top, w, zero - top, color);
        }
        break;
    }
    case Lines: {
        painter->setPen(QPen(color, width, Qt::SolidLine));
        // The buffer is a member so that repaints can reuse its memory. It is sized for all
        // points, and since n grows by at most one per point, writing through out stays inside it.
        pixels_.resize(qsizetype(points.size()));
        QPoint* out = pixels_.data();
        int n = 0;
        // NaN points break the curve into runs drawn apart.
        for (const QPlotPoint& p : points) {
            if (std::isnan(p.x) || std::isnan(p.y)) {
                if (n > 1)
                    painter->drawPolyline(out, n);
                n = 0;
                continue;
            }
            out[n++] = QPoint(column(p.x), row(p.y));
        }
        if (n > 1)
            painter->drawPolyline(out, n);
        else if (n == 1)
            painter->drawPoint(out[0]);
        break;
    }
    }
}

void QPlotVerticalLine::setWidth(int w)
{
    width = w;
}

// Spans the whole height of the area, so the y scale and y minimum are unused. The column is
// computed as in QPlotLine::draw, which puts the line exactly on a point of the same x.
void QPlotVerticalLine::draw(QPainter* painter, QRect area, double xScale, double, double xMin, double)
{
    if (std::isnan(x))
        return;
    const int c = area.left() + truncated((x - xMin) / xScale + 0.5);
    painter->setPen(QPen(color, width, Qt::SolidLine));
    painter->drawLine(c, area.top(), c, area.bottom());
}

// ---------------------------------------------------------------------------------------------
// QPlotLayer

QPlotLayer::QPlotLayer(QPlot* plot_)
    : plot(plot_)
{
}

QPlotLayer::~QPlotLayer()
{
    clear();
}

// Takes ownership of the line and overwrites its colour, from the palette when color is null.
void QPlotLayer::addLine(QPlotLine* line, const QColor* color)
{
    line->setParentPlot(plot);
    line->color = color ? *color : QColor::fromRgb(QPlot::COLORS[lines.size() % 21]);
    lines.append(line);
    // The plot's range grows by the extents the line holds at this moment; updateMinMax rescans
    // the points only afterwards. A line should therefore come with its extents up to date.
    if (plot)
        plot->checkAutoRange(line->minX, line->minY, line->maxX, line->maxY);
    updateMinMax();
}

// Takes ownership. The visible range is not changed here; the object's extents count at the next
// updateAutoRange.
void QPlotLayer::addObject(QPlotObject* object)
{
    objects.append(object);
    object->setParentPlot(plot);
    updateMinMax();
}

void QPlotLayer::clear()
{
    clearObjects();
    clearLines();
}

// Deletes the lines, so pointers kept by callers become invalid. The layer's extents stay empty
// until the next updateMinMax, which also folds in the remaining objects.
void QPlotLayer::clearLines()
{
    qDeleteAll(lines);
    lines.clear();
    minX = minY = kEmptyMin;
    maxX = maxY = kEmptyMax;
}

void QPlotLayer::clearObjects()
{
    qDeleteAll(objects);
    objects.clear();
}

// Starts from empty, so extents can shrink after points were removed. Lines are scanned point by
// point, which costs time with long curves; objects are taken with the extents they hold.
void QPlotLayer::updateMinMax()
{
    minX = minY = kEmptyMin;
    maxX = maxY = kEmptyMax;
    for (QPlotLine* line : lines) {
        line->updateMinMaxX();
        line->updateMinMaxY();
        fold(line->minX, line->maxX, minX, maxX);
        fold(line->minY, line->maxY, minY, maxY);
    }
    for (QPlotObject* object : objects) {
        fold(object->minX, object->maxX, minX, maxX);
        fold(object->minY, object->maxY, minY, maxY);
    }
}

// ---------------------------------------------------------------------------------------------
// QPlot

QPlot::QPlot(QWidget* parent)
    : QFrame(parent)
{
    labelFont.setPointSize(fontSize);
    expFont.setPointSize(int(fontSize * 0.75));
    addEmptyLayer();
    setFrameShape(QFrame::StyledPanel);
    connect(this, &QWidget::customContextMenuRequested, this, &QPlot::onShowContextMenu);
    // Qt emits customContextMenuRequested only under this policy.
    setContextMenuPolicy(Qt::CustomContextMenu);
    // Without tracking, move events arrive only while a button is held, and the zoom buttons would
    // not appear on hovering.
    setMouseTracking(true);
    const QColor base = palette().color(QPalette::Current, QPalette::Base);
    // On a dark theme the background follows the palette, and axes and grid get light colours to
    // stay visible.
    if (base.lightness() <= 127) {
        bgColor = base;
        axisColor = QColor(255, 255, 255);
        gridColor = QColor(97, 97, 97);
    }
}

QPlot::~QPlot()
{
    clear();
}

void QPlot::addEmptyLayer()
{
    layers.append(new QPlotLayer(this));
}

// Removes the layers themselves, including the one made by the constructor; addEmptyLayer is
// needed before lines can be added again.
void QPlot::clear()
{
    qDeleteAll(layers);
    layers.clear();
}

// Replaces the range of each automatic axis, so it can also shrink, unlike checkAutoRange. Layers
// that are not visible count as well.
void QPlot::updateAutoRange()
{
    double x0 = kEmptyMin, x1 = kEmptyMax, y0 = kEmptyMin, y1 = kEmptyMax;
    for (QPlotLayer* layer : layers) {
        layer->updateMinMax();
        fold(layer->minX, layer->maxX, x0, x1);
        fold(layer->minY, layer->maxY, y0, y1);
    }
    if (autoRangeX) {
        xMin = x0;
        xMax = x1;
    }
    if (autoRangeY) {
        yMin = y0;
        yMax = y1;
    }
}

// Only switches automatic ranging on: false leaves an axis as it is. An axis becomes manual
// through setRangeX, setRangeY, the zoom functions, the wheel or the buttons.
void QPlot::setAutoRange(bool x, bool y)
{
    autoRangeX = autoRangeX || x;
    autoRangeY = autoRangeY || y;
    // With no layer the fold is empty and an automatic axis gets the empty range.
    if (autoRangeX || autoRangeY)
        updateAutoRange();
    update();
}

// Only widens an automatic axis: with 0 to 10 visible, a line from 3 to 12 gives 0 to 12. A pinned
// end is put back to its pinned value instead. No repaint is scheduled here.
void QPlot::checkAutoRange(double minX_, double minY_, double maxX_, double maxY_)
{
    auto grow = [](double lo, double hi, double& min, double& max, bool fixMin, bool fixMax, double fMin,
                   double fMax) {
        if (fixMin)
            min = fMin;
        else if (lo < kEmptyMin && lo < min)
            min = lo;
        if (fixMax)
            max = fMax;
        else if (hi > kEmptyMax && hi > max)
            max = hi;
    };
    if (autoRangeX)
        grow(minX_, maxX_, xMin, xMax, fixedMinX, fixedMaxX, fixedMinXValue, fixedMaxXValue);
    if (autoRangeY)
        grow(minY_, maxY_, yMin, yMax, fixedMinY, fixedMaxY, fixedMinYValue, fixedMaxYValue);
}

// Pins ends at the values they have now, so the range has to be set before this call. Note the
// argument order: both minimums, then both maximums.
void QPlot::fixAxisRanges(bool xMin_, bool yMin_, bool xMax_, bool yMax_)
{
    fixedMinX = xMin_;
    fixedMinY = yMin_;
    fixedMaxX = xMax_;
    fixedMaxY = yMax_;
    if (fixedMinX)
        fixedMinXValue = xMin;
    if (fixedMinY)
        fixedMinYValue = yMin;
    if (fixedMaxX)
        fixedMaxXValue = xMax;
    if (fixedMaxY)
        fixedMaxYValue = yMax;
    update();
}

void QPlot::setRangeX(double min, double max)
{
    xMin = min;
    xMax = max;
    autoRangeX = false;
    update();
}

void QPlot::setRangeY(double min, double max)
{
    yMin = min;
    yMax = max;
    autoRangeY = false;
    update();
}

// The distance is taken from the old range before either end moves. For 0 to 10 it is 2: sign 1
// gives -2 to 12, sign -1 gives 2 to 8. Pinned ends and ends the caller wants kept stay, and the
// axis stops being automatic.
void QPlot::widen(bool xAxis, bool keepMin, bool keepMax, double sign)
{
    double& min = xAxis ? xMin : yMin;
    double& max = xAxis ? xMax : yMax;
    const double d = 0.2 * (max - min) * sign;
    if (!keepMin && !(xAxis ? fixedMinX : fixedMinY))
        min -= d;
    if (!keepMax && !(xAxis ? fixedMaxX : fixedMaxY))
        max += d;
    (xAxis ? autoRangeX : autoRangeY) = false;
    update();
}

void QPlot::incX(bool keepMin, bool keepMax)
{
    widen(true, keepMin, keepMax, 1);
}

void QPlot::incY(bool keepMin, bool keepMax)
{
    widen(false, keepMin, keepMax, 1);
}

void QPlot::decX(bool keepMin, bool keepMax)
{
    widen(true, keepMin, keepMax, -1);
}

void QPlot::decY(bool keepMin, bool keepMax)
{
    widen(false, keepMin, keepMax, -1);
}

void QPlot::setAxisTitles(const QString& x, const QString& y)
{
    titleX = x;
    titleY = y;
    update();
}

void QPlot::disableMouse(bool disable)
{
    mouseDisabled = disable;
}

// A picture is the widget as it looks at its current size. The text form has two rows per line,
// first all x and then all y separated by tabs, and includes layers that are not visible. The
// result is true when the save function returns no error text.
bool QPlot::saveToFile(QString fileName, bool asPicture)
{
    if (asPicture) {
        QPixmap pixmap(size());
        render(&pixmap, QPoint(), QRegion(rect()), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        return zv::saveImageFile(pixmap.toImage(), fileName).isEmpty();
    }
    QByteArray text;
    QTextStream out(&text, QIODevice::WriteOnly);
    for (const QPlotLayer* layer : layers) {
        for (const QPlotLine* line : layer->lines) {
            for (const QPlotPoint& p : line->points)
                out << p.x << '\t';
            out << '\n';
            for (const QPlotPoint& p : line->points)
                out << p.y << '\t';
            out << '\n';
        }
    }
    // The stream buffers its output; without the flush the end of the text could be missing from
    // the byte array.
    out.flush();
    return zv::saveFileData(fileName, text).isEmpty();
}

void QPlot::onShowContextMenu(const QPoint& point)
{
    QMenu menu;
    menu.addAction(QStringLiteral("Save to file..."));
    if (!menu.exec(mapToGlobal(point)))
        return;
    const QString png = QStringLiteral("PNG Image (*.png)");
    const QString filters = QStringLiteral("ASCII (*.txt);;") + png;
    QString selected;
    const QString name = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save plot to file"), QString(),
                                                      filters, &selected);
    // "plot.png" typed under "ASCII" is saved as a picture.
    selected = saveFilterForName(filters.split(QStringLiteral(";;")), selected, name);
    if (!name.isEmpty() && !saveToFile(name, selected == png))
        QMessageBox::warning(this, QStringLiteral("Save plot to file"), zv::saveFailedText(name, zv::lastSaveError()));
}

// Chooses a step of 2.5, 5 or 10 times a power of ten that is not smaller than range / count, so
// about count intervals at most fit. Range 10 with count 5 gives s = 2, decade 1 and step 2.5;
// range 100 with count 15 gives s = 6.67 and step 10.
double QPlot::getTickStep(double range, int count, double& order)
{
    const double s = range / count;
    // Truncation rounds towards zero, so below 1 the exponent needs one less: s = 0.04 has the
    // logarithm -1.4, cut to -1, and the decade becomes 0.01. The step is then 0.05.
    double decade = std::pow(10.0, truncated(std::log10(s)) - (s < 1 ? 1 : 0));
    double step;
    if (s / decade < 2.5) {
        step = 2.5 * decade;
    } else if (s / decade < 5) {
        step = 5 * decade;
    } else {
        decade *= 10;
        step = decade;
    }
    order = decade;
    // Labels for these decades are short enough to print in full, without a power of ten beside
    // the axis.
    if (decade == 1000 || decade == 100 || decade == 0.1 || decade == 10)
        order = 1;
    return step;
}

// Raises the label factor until the largest tick divided by it is below 1. With ends 0 and 20000
// and step 5000, order goes from 1 up to 100000, and the tick 5000 is labelled 0.05. With order 1
// and ticks below 9999 the labels stay plain.
void QPlot::adjustOrder(double end1, double end2, double step, double& order)
{
    const double m = std::max(std::trunc(std::fabs(end1) / step) * step, std::trunc(std::fabs(end2) / step) * step);
    if (order == 1 && m < 9999)
        return;
    // Also leaves when the quotient is NaN, or when the factor already exceeds the largest tick.
    if (!(m / order >= 1))
        return;
    // Bounded: an infinite end would never bring the quotient below 1.
    for (int i = 0; i < 700 && m / order >= 1; ++i)
        order *= 10;
}

// The end is excluded: 0 to 10 in steps of 2.5 gives 0, 2.5, 5 and 7.5. Labels, grid and tick
// marks all take their positions from here, so they line up. An unusable start or step gives an
// empty list.
QList<double> QPlot::tickValues(double start, double step, double end)
{
    QList<double> values;
    if (!(step > 0) || !std::isfinite(start) || !std::isfinite(step))
        return values;
    double base = start;
    int baseIndex = 0;
    for (int i = 0; i < kMaxTicks; ++i) {
        // Multiplying from a base, rather than adding the step each time, keeps rounding errors
        // from piling up along the axis.
        double t = base + (i - baseIndex) * step;
        if (!(t < end))
            return values;
        // Rounding error near zero is labelled and continued from exactly 0.
        if (std::fabs(t) < 1e-12) {
            t = 0;
            base = 0;
            baseIndex = i;
        }
        values.append(t);
    }
    // More ticks than any axis has room for: the step vanished against the range.
    return {};
}

// The same mapping as in QPlotLine::draw, so ticks fall on the data they name. Valid once
// paintEvent has set dataArea and the scales; dataAt is the way back.
int QPlot::columnOf(double x) const
{
    return dataArea.left() + truncated((x - xMin) / xScale + 0.5);
}

int QPlot::rowOf(double y) const
{
    return dataArea.bottom() - truncated((y - yMin) / yScale + 0.5);
}

// Shrinks rect by the room the tick labels need and then derives the scales from what remains, so
// the scales must come last. The valid flags stay false for an axis that was not prepared, and the
// drawing functions skip its ticks.
void QPlot::prepareTicks(QRect& rect)
{
    const double yMaxV = yMaxShown_;
    xTicksValid_ = false;
    yTicksValid_ = false;
    const bool xLabels = showAxisX && showTicksX;
    if (xLabels)
        rect.adjust(0, 0, -truncated(3 * charWidth + 1.4 * charWidth), -truncated(1.4 * textHeight));
    if (xLabels || showGrid) {
        const int digits = endDigits(xMin, xMax);
        // The width reserved per label: for 0 to 10 there is 1 digit, so 4.5 character widths, or
        // 32 pixels at 7 pixels each. A 600 pixel axis would hold 18 labels, limited to 15, and
        // getTickStep then makes the step 1.
        labelWidthX = truncated((digits + (xMin < 0 ? 1 : 0) + 2 + 1.5) * charWidth + 0.5);
        // A widget narrower than one label still gets one interval.
        const int n = std::clamp(labelWidthX > 0 ? rect.width() / labelWidthX : 1, 1, 15);
        xTickStep = getTickStep(xMax - xMin, n, xOrder);
        adjustOrder(xMax, xMin, xTickStep, xOrder);
        // The first multiple of the step inside the range. With step 2.5, a minimum of 3.2
        // truncates to 2.5 and is moved up to 5; a minimum of -3.2 truncates towards zero to -2.5,
        // which is already inside.
        xTickStart = std::trunc(xMin / xTickStep) * xTickStep;
        if (xTickStart < xMin)
            xTickStart += xTickStep;
        xTicksValid_ = true;
    }
    const bool yLabels = showAxisY && showTicksY;
    if (yLabels || showGrid) {
        const int digits = endDigits(yMin, yMaxV);
        labelWidthY = truncated((digits + (yMin < 0 ? 1 : 0) + 1 + 0.5) * charWidth + 0.5);
        if (yLabels)
            rect.adjust(labelWidthY + truncated(1.4 * charWidth), truncated(1.4 * textHeight), 0, 0);
        // Allows one and a half text heights per label, with 1 to 10 intervals.
        const int n = std::clamp(truncated(rect.height() / (1.5 * textHeight)), 1, 10);
        yTickStep = getTickStep(yMaxV - yMin, n, yOrder);
        adjustOrder(yMaxV, yMin, yTickStep, yOrder);
        yTickStart = std::trunc(yMin / yTickStep) * yTickStep;
        if (yTickStart < yMin)
            yTickStart += yTickStep;
        yTicksValid_ = true;
    }
    xScale = (xMax - xMin) / std::max(rect.width(), 1);
    // Two rows are kept free; a data area of exactly two rows still gets a finite scale.
    yScale = (yMaxV - yMin) / std::max(rect.height() - 2, 1);
}

namespace {

// "10" and the exponent of order, raised, at baseline point p.
void drawFactor(QPainter* painter, QPoint p, double order, const QFont& expFont, double textHeight)
{
    // Rounds to the nearest whole exponent for either sign. A logarithm of -1.9999 for 0.01 would
    // otherwise be cut to -1; with 0.5 taken off it becomes -2.
    const int exponent = truncated(order < 1 ? std::log10(order) - 0.5 : std::log10(order) + 0.5);
    const QString ten = QStringLiteral("10");
    painter->drawText(p, ten);
    const int w = painter->fontMetrics().horizontalAdvance(ten);
    painter->save();
    painter->setFont(expFont);
    painter->drawText(QPoint(p.x() + w, p.y() - truncated(0.5 * textHeight)), QString::number(exponent));
    painter->restore();
}

} // namespace

QString QPlot::tickLabel(double value)
{
    // Ten significant digits hide rounding noise: 0.30000000000000004 is shown as 0.3.
    return QStringLiteral("%1").arg(value, 0, 'g', 10);
}

void QPlot::drawAxis(QPainter* painter)
{
    if (!showAxisX && !showAxisY)
        return;
    painter->save();
    painter->setPen(axisColor);
    painter->setFont(labelFont);
    const QFontMetrics fm = painter->fontMetrics();
    const int left = dataArea.left(), right = dataArea.right(), top = dataArea.top(), bottom = dataArea.bottom();
    if (showAxisX) {
        painter->drawLine(left, bottom, right, bottom);
        if ((showTicksX || showGrid) && xTicksValid_) {
            for (double t : tickValues(xTickStart, xTickStep, xMax)) {
                // Labels are divided by the factor that drawFactor prints at the end of the axis:
                // 15000 with a factor of 100000 reads 0.15.
                const QString text = QPlot::tickLabel(t / xOrder);
                const int c = columnOf(t) - fm.horizontalAdvance(text) / 2;
                painter->drawText(QPoint(c, truncated(bottom + truncated(0.2 * textHeight) + textHeight)), text);
            }
            if (xOrder != 1)
                drawFactor(painter,
                           QPoint(right + truncated(0.25 * charWidth), bottom + truncated(0.25 * textHeight)), xOrder,
                           expFont, textHeight);
        }
    }
    if (showAxisY) {
        painter->drawLine(left, bottom, left, top);
        if ((showTicksY || showGrid) && yTicksValid_) {
            const int gap = truncated(0.7 * charWidth);
            for (double t : tickValues(yTickStart, yTickStep, yMaxShown_)) {
                const QString text = QPlot::tickLabel(t / yOrder);
                const int w = fm.horizontalAdvance(text);
                // The box ends a small gap left of the axis and is centred on the tick's row, so
                // labels of different lengths line up at the right.
                const QRect box(QPoint(left - w - gap, rowOf(t) - truncated(0.5 * textHeight)),
                                QPoint(left - gap - 1, rowOf(t) - truncated(0.5 * textHeight) + truncated(textHeight) - 1));
                painter->drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
            }
            if (yOrder != 1)
                drawFactor(painter,
                           QPoint(left + truncated(0.75 * charWidth),
                                  truncated(top - truncated(0.5 * textHeight) + textHeight)),
                           yOrder, expFont, textHeight);
        }
    }
    painter->restore();
}

void QPlot::drawMoveButton(QPainter* painter, QRect r, int kind, bool pressed)
{
    painter->save();
    const int g = pressed ? 100 : 180;
    painter->fillRect(r, QColor(g, g, g));
    const QColor light(200, 200, 200), dark(36, 36, 36);
    // Swapping the light and dark edges makes the button look pushed in.
    painter->setPen(pressed ? dark : light);
    painter->drawLine(r.topLeft(), r.topRight());
    painter->drawLine(r.topLeft(), r.bottomLeft());
    painter->setPen(pressed ? light : dark);
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->setPen(Qt::black);
    const int midY = r.top() + r.height() / 2;
    painter->drawLine(r.left() + 4, midY, r.right() - 4, midY);
    // Kind 0 gets the vertical stroke that turns the minus into a plus.
    if (kind == 0) {
        const int midX = r.left() + r.width() / 2;
        painter->drawLine(midX, r.top() + 4, midX, r.bottom() - 4);
    }
    painter->restore();
}

void QPlot::drawMoveButtons(QPainter* painter)
{
    const QPoint last(truncated(mouseX), truncated(mouseY));
    // A button looks pressed only while the mouse is down and its last reported move position lies
    // inside the button. The first pair spells out its type so that the list's element type can be
    // deduced.
    for (auto [r, kind] : {std::pair{btnYPlus, 0}, {btnYMinus, 1}, {btnXPlus, 0}, {btnXMinus, 1}})
        drawMoveButton(painter, r, kind, mousePressed && r.contains(last));
}

// Later layers cover earlier ones, and within a layer objects lie over lines. An invisible layer
// is not drawn but still counts for the automatic range.
void QPlot::drawLayers(QPainter* painter)
{
    for (QPlotLayer* layer : layers) {
        if (!layer->visible)
            continue;
        for (QPlotLine* line : layer->lines)
            line->draw(painter, dataArea, xScale, yScale, xMin, yMin);
        for (QPlotObject* object : layer->objects)
            object->draw(painter, dataArea, xScale, yScale, xMin, yMin);
    }
}

void QPlot::drawGrid(QPainter* painter)
{
    painter->save();
    painter->setPen(QPen(gridColor, 1, Qt::DashLine));
    if (xTicksValid_)
        for (double t : tickValues(xTickStart, xTickStep, xMax)) {
            const int c = columnOf(t);
            painter->drawLine(c, dataArea.top(), c, dataArea.bottom());
        }
    if (yTicksValid_)
        for (double t : tickValues(yTickStart, yTickStep, yMaxShown_)) {
            const int r = rowOf(t);
            painter->drawLine(dataArea.left(), r, dataArea.right(), r);
        }
    painter->restore();
}

void QPlot::drawTicks(QPainter* painter)
{
    painter->save();
    painter->setPen(QPen(axisColor, 1, Qt::SolidLine));
    // Tick marks point inwards from the axes, so they take no room from the labels outside.
    const int len = truncated(0.3 * textHeight + 0.5);
    if (showTicksX && xTicksValid_)
        for (double t : tickValues(xTickStart, xTickStep, xMax)) {
            const int c = columnOf(t);
            painter->drawLine(c, dataArea.bottom(), c, dataArea.bottom() - len);
        }
    if (showTicksY && yTicksValid_)
        for (double t : tickValues(yTickStart, yTickStep, yMaxShown_)) {
            const int r = rowOf(t);
            painter->drawLine(dataArea.left(), r, dataArea.left() + len, r);
        }
    painter->restore();
}

// The order matters: font sizes first, then titles and tick labels take their room, then dataArea
// is fixed, and only then can anything be placed by data value. When the range is empty or the
// room too small, painting stops early and dataArea keeps its former value.
void QPlot::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    // Set only on a difference, because a font change makes the widget repaint again.
    if (font() != labelFont)
        setFont(labelFont);
    QPainter painter(this);
    painter.setFont(labelFont);
    const QFontMetricsF fm(labelFont, this);
    charWidth = fm.horizontalAdvance(QStringLiteral("0000000000")) / 10;
    textHeight = fm.height();

    QRect rect(QPoint(1, 1), QPoint(width() - 2, height() - 2));
    painter.fillRect(rect, bgColor);
    const int mx = std::max(truncated(0.02 * rect.width()), 1);
    const int my = std::max(truncated(0.01 * rect.height()), 1);
    rect.adjust(mx, my, -mx, -my);

    // A flat curve has no height to scale by, so 5 to 5 is shown as 5 to 6. The stored yMax stays
    // unchanged.
    yMaxShown_ = yMin == yMax ? yMax + 1 : yMax;
    // Negated so that NaN ends stop here too, along with the empty markers. Only the frame and
    // background are then visible.
    if (!(xMin < xMax && yMin <= yMaxShown_))
        return;
    // The titles' lines along the outer edges, the tick labels inside them.
    const int titleLine = truncated(1.3 * textHeight);
    // Kept because rect shrinks further for the labels, while the titles stay at this outer edge.
    const QRect outer = rect;
    if (!titleX.isEmpty())
        rect.adjust(0, 0, 0, -titleLine);
    if (!titleY.isEmpty())
        rect.adjust(titleLine, 0, 0, 0);
    prepareTicks(rect);
    // Fewer than two rows (or no column) leave no room for data: draw nothing more.
    if (rect.height() < 2 || rect.width() < 1)
        return;
    dataArea = rect;
    drawAxis(&painter);
    if (!titleX.isEmpty() || !titleY.isEmpty()) {
        painter.save();
        painter.setPen(axisColor);
        if (!titleX.isEmpty())
            painter.drawText(QRect(rect.left(), outer.bottom() - titleLine + 1, rect.width(), titleLine),
                             Qt::AlignHCenter | Qt::AlignBottom, titleX);
        if (!titleY.isEmpty()) {
            // Read from bottom to top, centred on the data area.
            painter.translate(outer.left(), rect.bottom());
            // After the turn the x direction runs up the screen, so the box's width is the height
            // of the data area.
            painter.rotate(-90);
            painter.drawText(QRect(0, 0, rect.height(), titleLine), Qt::AlignHCenter | Qt::AlignTop, titleY);
        }
        painter.restore();
    }
    const int left = rect.left(), top = rect.top(), right = rect.right(), bottom = rect.bottom();
    // The button areas are set even when the buttons are hidden, since onButton and actMoveButton
    // test against them. The corners are inclusive, which makes each button 16 by 16 pixels.
    btnYPlus = QRect(QPoint(left - 16, top), QPoint(left - 1, top + 15));
    btnYMinus = QRect(QPoint(left - 16, top + 18), QPoint(left - 1, top + 33));
    btnXPlus = QRect(QPoint(right, bottom), QPoint(right + 15, bottom + 15));
    btnXMinus = QRect(QPoint(right - 18, bottom), QPoint(right - 3, bottom + 15));
    if (buttonsShown)
        drawMoveButtons(&painter);
    // Set after axes, titles and buttons, which lie at or beyond the edge of the data area. From
    // here on, curves reaching outside the visible range are cut.
    painter.setClipRect(rect);
    drawLayers(&painter);
    if (showGrid)
        drawGrid(&painter);
    else
        drawTicks(&painter);
}

// The corner below and left of the data area belongs to neither zone, so a position there acts on
// neither axis.
bool QPlot::inYZone(double x, double y) const
{
    return x < dataArea.left() && y < dataArea.bottom();
}

bool QPlot::inXZone(double x, double y) const
{
    return y > dataArea.bottom() && x > dataArea.left();
}

bool QPlot::onButton() const
{
    const QPoint p(truncated(mouseX), truncated(mouseY));
    return btnYPlus.contains(p) || btnYMinus.contains(p) || btnXPlus.contains(p) || btnXMinus.contains(p);
}

QPointF QPlot::dataAt(double x, double y) const
{
    return {xMin + xScale * (x - dataArea.left()), yMin + yScale * (dataArea.bottom() - y)};
}

void QPlot::mouseMoveEvent(QMouseEvent* event)
{
    QFrame::mouseMoveEvent(event);
    mouseX = event->position().x();
    mouseY = event->position().y();
    const bool show = inYZone(mouseX, mouseY) || inXZone(mouseX, mouseY);
    // A move repaints only when the buttons appear or vanish, or during a drag.
    bool repaint = show != buttonsShown;
    buttonsShown = show;
    if (dragging) {
        // The range moves so that the data point grabbed at the press is under the mouse again.
        // Pressed at 4 and now reading 6, the range 0 to 10 becomes -2 to 8, and the same pixel
        // reads 4. The start values therefore stay valid for the whole drag.
        const QPointF now = dataAt(mouseX, mouseY);
        const double dx = now.x() - dragStartX, dy = now.y() - dragStartY;
        xMin -= dx;
        xMax -= dx;
        yMin -= dy;
        yMax -= dy;
        repaint = true;
    }
    if (repaint)
        update();
}

void QPlot::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    // Set before the check for a disabled mouse, so the buttons show as pressed in that state too.
    mousePressed = true;
    if (buttonsShown)
        update();
    if (mouseDisabled)
        return;
    dragging = true;
    const QPointF start = dataAt(event->position().x(), event->position().y());
    dragStartX = start.x();
    dragStartY = start.y();
}

void QPlot::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    mousePressed = false;
    // The buttons act on release, at the position of the last move event, and do so even when the
    // mouse is disabled for dragging and zooming.
    if (buttonsShown) {
        actMoveButton();
        update();
    }
    if (!mouseDisabled)
        dragging = false;
}

// Only the upper end moves, by a fifth of the range: for 0 to 10, plus gives 0 to 8 and minus 0 to
// 12. A pinned upper end stays, but the axis still stops being automatic.
void QPlot::actMoveButton()
{
    const QPoint p(truncated(mouseX), truncated(mouseY));
    const double wx = 0.2 * (xMax - xMin), wy = 0.2 * (yMax - yMin);
    if (btnXPlus.contains(p) || btnXMinus.contains(p)) {
        if (!fixedMaxX)
            xMax += btnXPlus.contains(p) ? -wx : wx;
        autoRangeX = false;
    } else if (btnYPlus.contains(p) || btnYMinus.contains(p)) {
        if (!fixedMaxY)
            yMax += btnYPlus.contains(p) ? -wy : wy;
        autoRangeY = false;
    } else {
        return;
    }
    update();
}

void QPlot::mouseDoubleClickEvent(QMouseEvent* event)
{
    QFrame::mouseDoubleClickEvent(event);
    // Two quick clicks on a zoom button must not reset both axes.
    if (mouseDisabled || onButton())
        return;
    setAutoRange(true, true);
}

void QPlot::wheelEvent(QWheelEvent* event)
{
    QFrame::wheelEvent(event);
    if (mouseDisabled)
        return;
    const double x = event->position().x(), y = event->position().y();
    const int delta = event->angleDelta().y();
    const double narrow = delta > 0 ? 1 : -1;
    // Moves the ends of one axis by d, by where along the axis the wheel turned (g, 0 ... 3).
    auto zoomEnds = [&](double& min, double& max, bool fixMin, bool fixMax, double g) {
        // Turning the wheel up narrows. Near the low end (g up to 1) only the minimum moves, near
        // the high end (g from 2) the formula below still compares with 1, so the maximum moves
        // from g = 1 upwards.
        const double d = 0.2 * (max - min) * narrow;
        if (g <= 1 && !fixMin)
            min += d;
        if (g >= 1 && !fixMax)
            max -= d;
    };
    if (inYZone(x, y)) {
        // Counts from 0 at the bottom to 3 at the top of the axis, because screen rows grow
        // downwards.
        const double g = 3 * (y - dataArea.bottom()) / double(dataArea.top() - dataArea.bottom());
        zoomEnds(yMin, yMax, fixedMinY, fixedMaxY, g);
        autoRangeY = false;
    } else if (inXZone(x, y)) {
        const double g = 3 * (x - dataArea.left()) / double(dataArea.right() - dataArea.left());
        zoomEnds(xMin, xMax, fixedMinX, fixedMaxX, g);
        autoRangeX = false;
    } else if (dataArea.contains(QPoint(truncated(x), truncated(y)))) {
        if (delta == 0)
            return;
        const double sign = -double(delta) / std::abs(delta);
        const double dx = 0.2 * (xMax - xMin) * sign, dy = 0.2 * (yMax - yMin) * sign;
        // The change is split by the mouse position, which keeps the value under the mouse in
        // place. For 0 to 10 at a quarter of the width, zooming in gives 0.5 to 8.5, and a quarter
        // of the way along is still 2.5.
        const double fx = std::clamp((x - dataArea.left()) / dataArea.width(), 0.0, 1.0);
        const double fy = std::clamp((dataArea.bottom() - y) / dataArea.height(), 0.0, 1.0);
        const double nx0 = xMin - dx * fx, nx1 = xMax + (1 - fx) * dx;
        const double ny0 = yMin - dy * fy, ny1 = yMax + (1 - fy) * dy;
        // A range that would collapse or turn round is not taken; the axis then keeps its former
        // ends.
        if (nx1 > nx0) {
            xMin = nx0;
            xMax = nx1;
        }
        if (ny1 > ny0) {
            yMin = ny0;
            yMax = ny1;
        }
        autoRangeX = autoRangeY = false;
    } else {
        return;
    }
    update();
}

// No further moves arrive once the mouse has left, so the buttons have to be hidden here.
void QPlot::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    buttonsShown = false;
    update();
}
