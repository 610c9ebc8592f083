/*
 * Maps data values to pixels along one edge of a plot, picks tick positions and labels, draws
 * them, and turns mouse input into range changes. rangeMin and rangeMax are the shared state: each
 * range change sets hintsChanged, and the next widthHint or heightHint then rebuilds ticks, labels
 * and minimum size through calculateMinGeometry. paint draws the stored ticks without rebuilding
 * them, so a size hint has to be asked for between a range change and painting. Automatic ranges
 * apply while autoMin or autoMax is set, and dragging, zooming or the plus and minus buttons clear
 * both flags.
 */
#include "qwplot.h"

#include <QDateTime>
#include <QPainter>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace {

// Whole multiples of a step computed from a tolerance: a quotient that floating-point error
// leaves a hair below an integer (10 / 5.0000000001 * 2) still counts as that integer.
double tolerantFloor(double v)
{
    return std::floor(v + 1e-7);
}

bool isFiniteValue(double v)
{
    return std::isfinite(v);
}

} // namespace

// plot_ may be null: the background is then white, and later range changes skip the recalculation
// and repaint that need a plot.
QWAxis::QWAxis(QWPlot* plot_, AxisType type_)
    : plot(plot_)
    , type(type_)
{
    vertical = (type == AxisLeft || type == AxisRight) ? 1 : 0;
    extraMargin = vertical ? 5 : 1;
    setBackgroundColor(plot ? plot->bgColor : QColor(Qt::white));
}

// Overwrites labelColor and lineColor with one that suits the background, so colours chosen
// separately have to be set after this call.
void QWAxis::setBackgroundColor(QColor c)
{
    bgColor = c;
    labelColor = qwTextColorFor(c);
    lineColor = labelColor;
}

// Adds one percent above the maximum on vertical axes with value labels: 100 becomes 101 and -100
// becomes -99, so the limit moves upwards for either sign; 0 stays 0. Horizontal axes and time
// labels keep the exact maximum.
double QWAxis::withHeadroom(double max) const
{
    if (type == AxisTop || type == AxisBottom || labelMode == 1)
        return max;
    return max > 0 ? max * 1.01 : max * 0.99;
}

// A range set this way is fixed: automatic scaling goes off at both ends, and the maximum gets its
// headroom.
void QWAxis::setRange(double min, double max)
{
    setRange(min, max, true, true);
}

// With clearAuto false the automatic flags survive, so a later applyAutoRange may replace these
// limits. With pad false the maximum is taken exactly as given.
void QWAxis::setRange(double min, double max, bool clearAuto, bool pad)
{
    rangeMin = min;
    rangeMax = pad ? withHeadroom(max) : max;
    hintsChanged = true;
    sanitizeLogScale();
    if (clearAuto)
        autoMin = autoMax = false;
}

// Clearing both flags freezes the range as it stands. Otherwise the data area recalculates first,
// because applyAutoRange copies autoMinValue and autoMaxValue as it finds them.
void QWAxis::setAutoRange(bool autoMin_, bool autoMax_)
{
    autoMin = autoMin_;
    autoMax = autoMax_;
    if (!autoMin && !autoMax)
        return;
    if (plot && plot->dataArea)
        plot->dataArea->recalculateAutoRange();
    applyAutoRange();
}

// Replaces just the ends whose flag is set. The headroom is added to the stored autoMaxValue, not
// to the current rangeMax, so repeated calls do not let the maximum creep upwards.
void QWAxis::applyAutoRange()
{
    if (!autoMin && !autoMax)
        return;
    if (autoMin)
        rangeMin = autoMinValue;
    if (autoMax)
        rangeMax = withHeadroom(autoMaxValue);
    hintsChanged = true;
    sanitizeLogScale();
}

// Switching to the logarithmic scale also fixes the range, since both automatic flags are cleared;
// any other type is merely stored.
void QWAxis::setScaleType(ScaleType t)
{
    scaleType = t;
    if (t != ScaleLog)
        return;
    sanitizeLogScale();
    rangeMax = withHeadroom(rangeMax);
    hintsChanged = true;
    autoMin = autoMax = false;
}

// A minimum of zero has no logarithm and would make the ratio hi / lo infinite. It is replaced by
// a value with the sign of the maximum: a maximum of 10 gives 0.001, 0.5 gives 0.0005 and -5 gives
// -0.005.
void QWAxis::sanitizeLogScale()
{
    if (scaleType == ScaleLog && rangeMin == 0 && rangeMax != 0)
        rangeMin = std::min(0.001, rangeMax * 0.001);
}

// The inverse of pixelToCoord. QRect's right() and bottom() are the last pixels inside, hence the
// + 1 for the full length. With left 0, right 99 and a range of 0 to 10, the value 5 lands on
// pixel 50. Vertical axes subtract because pixel rows count downwards.
double QWAxis::coordToPixel(double v) const
{
    const double x1 = rect.left(), x2 = rect.right(), y1 = rect.top(), y2 = rect.bottom();
    const double lo = rangeMin, hi = rangeMax;
    double fraction;
    if (scaleType == ScaleLog) {
        // On a logarithmic scale a value of zero or of the opposite sign has no position. It is
        // put 200 pixels past the end it would lie beyond, where paint skips it as outside the
        // axis.
        if (hi < 0 && v >= 0)
            return vertical ? y1 - 200 : x2 + 200;
        if (hi > 0 && v <= 0)
            return vertical ? y2 + 200 : x1 - 200;
        fraction = std::log10(v / lo) / std::log10(hi / lo);
    } else {
        fraction = (v - lo) / (hi - lo);
    }
    if (vertical)
        return y2 - fraction * (y2 - y1 + 1);
    return x1 + (x2 - x1 + 1) * fraction;
}

// On a logarithmic scale equal pixel distances are equal factors: in a range of 1 to 1000, a third
// of the way along gives 10. Both limits need the same sign, or the power is not a number.
double QWAxis::pixelToCoord(double p) const
{
    const double x1 = rect.left(), x2 = rect.right(), y1 = rect.top(), y2 = rect.bottom();
    const double lo = rangeMin, hi = rangeMax;
    const double fraction = vertical ? (y2 - p) / (y2 - y1 + 1) : (p - x1) / (x2 - x1 + 1);
    if (scaleType == ScaleLog)
        return lo * std::pow(hi / lo, fraction);
    return lo + (hi - lo) * fraction;
}

void QWAxis::generateAutoTicks()
{
    ticks.clear();
    const double lo = rangeMin, hi = rangeMax;
    if (scaleType == ScaleLog) {
        // Powers of ten from the one at or below the minimum to the first not below the
        // maximum; the count bound stops an infinite or denormal end.
        double t;
        // A range of 3 to 500 starts at 1 and yields 1, 10, 100, 1000. A negative range of -500 to
        // -3 starts at -1000 and divides by ten, yielding -1000, -100, -10, -1, so the ticks
        // ascend in both cases, which setupTicks relies on.
        if (lo > 0 && hi > 0)
            t = std::pow(10.0, std::floor(std::log10(lo)));
        else if (lo < 0 && hi < 0)
            t = -std::pow(10.0, std::ceil(std::log10(-lo)));
        else
            return;
        ticks.append(t);
        while (ticks.last() < hi && ticks.size() < kMaxTicks) {
            t = t > 0 ? t * 10 : t / 10;
            if (!isFiniteValue(t) || t == ticks.last())
                break;
            ticks.append(t);
        }
        return;
    }
    if (autoTickStep) {
        // The tiny addend keeps the division defined when tickCount is 0.
        const double raw = (hi - lo) / (tickCount + 1e-10);
        if (labelMode == 1) {
            // Labels within a day show whole seconds: a step below a second, or one of odd
            // seconds, labels several ticks alike ("00:00:01" at every tick of a span of one
            // second). Such spans step by the next whole clock interval instead.
            static const double kClockSteps[] = {1,    2,    5,    10,   15,    30,    60,    120,   300,
                                                 600,  900,  1800, 3600, 7200,  10800, 21600, 43200, 86400};
            // Stays in force when the raw step exceeds the last clock interval; a raw step of 700
            // seconds becomes 900.
            tickStep = raw;
            for (double clock : kClockSteps)
                if (raw <= clock) {
                    tickStep = clock;
                    break;
                }
        } else {
            // Splits the raw step into a power of ten and a factor m, then rounds m down: to
            // halves below 5, to even numbers from 5 on. A range of 0 to 101 with tickCount 5
            // gives 20.2, so m is 2.02 and the step 20; a raw step of 73 becomes 60. Rounding down
            // can give more ticks than tickCount asks for.
            const double b = std::pow(10.0, std::floor(std::log10(raw)));
            const double m = raw / b;
            tickStep = m < 5 ? b * tolerantFloor(2 * m) / 2 : b * 2 * tolerantFloor(m / 2);
        }
    }
    if (autoSubTickCount)
        subTickCount = calculateAutoSubTickCount(tickStep);
    const double step = tickStep;
    // Written as a negation so that a NaN step is caught too; an empty or reversed range with
    // value labels produces one. The axis then has no ticks.
    if (!(step > 0) || !isFiniteValue(step) || !isFiniteValue(lo) || !isFiniteValue(hi))
        return;
    // Rounds outwards, so the first and last tick may lie outside the range: 1 to 9 with step 2
    // gives 0 to 10. paint skips those ticks, but setupTicks needs them to place sub ticks between
    // the ends of the range and the nearest visible tick.
    const double f = std::floor(lo / step);
    const double l = std::ceil(hi / step);
    // Each tick is computed from its index, never by adding steps: a step that vanishes
    // against the offset cannot make the loop run forever.
    const double n = l - f;
    if (!(n >= 0) || n >= kMaxTicks)
        return;
    for (int i = 0; i <= int(n); ++i)
        ticks.append((f + i) * step);
}

// Chooses a count that divides the step into handy parts: a step of 20 gets 3 sub ticks, 5 apart,
// and 25 gets 4, also 5 apart. A step whose leading factor is neither nearly whole nor nearly a
// half, such as 86400 with 8.64, keeps the current subTickCount.
int QWAxis::calculateAutoSubTickCount(double step) const
{
    if (!(step > 0) || !isFiniteValue(step))
        return subTickCount;
    const double b = std::pow(10.0, std::floor(std::log10(step)));
    const double m = step / b;
    const int k = int(m);
    const double r = m - k;
    // Floating-point error can leave a factor of 3 at 2.9999999, so closeness from below counts as
    // whole as well, and lround, not the truncated k, picks the table entry.
    if (r < 0.01 || 1 - r < 0.01) {
        static const int kWhole[9] = {4, 3, 2, 3, 4, 2, 6, 3, 2};
        const int n = int(std::lround(m));
        if (n >= 1 && n <= 9)
            return kWhole[n - 1];
    } else if (std::fabs(r - 0.5) < 0.01 && k >= 1 && k <= 9) {
        static const int kHalf[9] = {2, 4, 4, 2, 4, 4, 2, 4, 4};
        return kHalf[k - 1];
    }
    return subTickCount;
}

void QWAxis::setupAutoDataTimeFormat()
{
    const double span = rangeMax - rangeMin;
    twoLineLabels = false;
    struct Row {
        double above;
        const char* format;
        bool twoLines;
    };
    // The first row whose limit the span exceeds wins, so the rows must stay in descending order.
    // A span of 172800 seconds takes the last row; one of exactly 86400 exceeds none and shows
    // hours, minutes and seconds.
    static const Row kRows[] = {
        {1.5768e8, "yyyy", false},        {3.1536e7, "MMM\nyyyy", true},     {1.296e7, "MMM", false},
        {2.592e6, "dd\nMMM", true},        {86400, "HH:mm\nMMM dd", true},
    };
    for (const Row& row : kRows) {
        if (span > row.above) {
            dateTimeFormat = QString::fromLatin1(row.format);
            twoLineLabels = row.twoLines;
            return;
        }
    }
    dateTimeFormat = QStringLiteral("HH:mm:ss");
}

void QWAxis::setupTicks()
{
    generateAutoTicks();
    if (labelMode == 1)
        setupAutoDataTimeFormat();
    if (ticks.isEmpty()) {
        subTicks.clear();
        return;
    }
    subTicks.clear();
    // A negative count is raised to 0, since -1 would make the division by subs + 1 a division by
    // zero.
    const int subs = std::clamp(subTickCount, 0, kMaxTicks);
    bool done = false;
    for (qsizetype i = 0; i + 1 < ticks.size() && !done; ++i) {
        const double a = ticks[i], b = ticks[i + 1];
        // Spacing is even in value on either scale: 4 sub ticks between 0 and 10 fall on 2, 4, 6
        // and 8, and 8 between 1 and 10 fall on 2 to 9, which the logarithmic mapping then draws
        // closer and closer together.
        const double d = (b - a) / (subs + 1);
        for (int k = 1; k <= subs; ++k) {
            const double c = a + k * d;
            if (c < rangeMin)
                continue;
            // Values ascend, so the first one past the maximum ends both loops.
            if (c > rangeMax || subTicks.size() >= kMaxTicks) {
                done = true;
                break;
            }
            subTicks.append(c);
        }
    }
    // In other label modes tickLabels is left as it is.
    if (labelMode != 0 && labelMode != 1)
        return;
    tickLabels.clear();
    // An offset beyond what a time zone can have falls back to UTC.
    QTimeZone zone(timeOffset);
    if (!zone.isValid())
        zone = QTimeZone::utc();
    for (double t : ticks) {
        if (labelMode == 1) {
            const double ms = t * 1000;
            // Converting a double outside the range of qint64 is undefined behaviour, so such a
            // time, or one that is not finite, is shown as the epoch.
            const qint64 whole = isFiniteValue(ms) && std::fabs(ms) < 9e18 ? qint64(ms) : 0;
            tickLabels.append(locale.toString(QDateTime::fromMSecsSinceEpoch(whole, zone), dateTimeFormat));
        } else if (scaleType == ScaleLog) {
            // The label holds just the exponent, 3 for a tick at 1000; paintLabel puts the "10"
            // before it. An exponent a rounding error away from zero is written as a plain 0.
            const double e = std::log10(std::fabs(t));
            tickLabels.append(std::fabs(e) < 1e-5 ? QStringLiteral("0") : QString::number(e, 'g', 6));
        } else {
            tickLabels.append(QString::number(t, 'g', 6));
        }
    }
}

// Computes the size across the axis and sets the one along it to -1. The result is kept until
// hintsChanged is set again, so code that alters ticks, labels or scale must set that flag to have
// an effect here.
void QWAxis::calculateMinGeometry(QPainter* painter)
{
    if (!hintsChanged)
        return;
    hintsChanged = false;
    setupTicks();
    painter->save();
    painter->setFont(font);
    const QFontMetrics fm = painter->fontMetrics();
    if (vertical) {
        minHeight = -1;
        int longest = -1;
        // The longest label is chosen by its number of characters, so just one string has to be
        // measured.
        for (qsizetype i = 0; i < tickLabels.size(); ++i)
            if (longest < 0 || tickLabels[i].size() > tickLabels[longest].size())
                longest = int(i);
        minWidth = (longest >= 0 ? fm.horizontalAdvance(tickLabels[longest]) : 0) + labelGap + tickLength +
                   extraMargin;
        if (scaleType == ScaleLog)
            minWidth += fm.horizontalAdvance(QStringLiteral("10 "));
    } else {
        minWidth = -1;
        minHeight = fm.height() + tickLength + labelGap + extraMargin;
        if (twoLineLabels)
            minHeight += fm.height();
        // The raised exponent needs height above the "10".
        if (scaleType == ScaleLog)
            minHeight += fm.height();
    }
    painter->restore();
}

int QWAxis::widthHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minWidth;
}

int QWAxis::heightHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minHeight;
}

// On a logarithmic axis text is the exponent, drawn in expFont after a "10"; w covers both parts
// so that they are centred on the tick together.
void QWAxis::paintLabel(QPainter* painter, double pixel, const QString& text, const QFont& expFont)
{
    const QFontMetrics fm = painter->fontMetrics();
    const bool log = scaleType == ScaleLog && labelMode == 0;
    const QString main = log ? QStringLiteral("10") : text;
    const int flags = twoLineLabels && !vertical ? Qt::AlignCenter | Qt::TextWordWrap : 0;
    QRect bounds = fm.boundingRect(QRect(0, 0, 10000, 10000), flags, main);
    int w = bounds.width();
    const int h = bounds.height();
    const QFontMetrics efm(expFont);
    if (log)
        w += efm.horizontalAdvance(text);
    const int p = qwPixel(pixel);
    QRect box;
    switch (type) {
    case AxisBottom:
        box = QRect(p - (w + 5) / 2, rect.top() + tickLength + labelGap, w + 5, h + 20);
        break;
    case AxisTop:
        box = QRect(p - (w + 5) / 2, rect.bottom() - tickLength - labelGap - fm.height(), w + 5, h + 20);
        break;
    case AxisLeft: {
        const int right = rect.right() - tickLength - labelGap - 1;
        // The + 1 makes the box end exactly at right, as QRect counts its last pixel: with right
        // 50 and w 20 it spans 26 to 50.
        box = QRect(right - (w + 5) + 1, p - h / 2, w + 5, h);
        break;
    }
    case AxisRight:
        box = QRect(rect.left() + tickLength + labelGap, p - h / 2, w + 5, h);
        break;
    }
    painter->setPen(labelColor);
    int textLeft = box.left();
    if (vertical) {
        textLeft = box.left() + (box.width() - w) / 2;
        if (!log) {
            painter->drawText(box, Qt::AlignCenter, main);
            return;
        }
    }
    if (!vertical && twoLineLabels) {
        painter->drawText(box, Qt::AlignCenter | Qt::TextWordWrap, main);
        return;
    }
    // drawText with a point expects the baseline, not the top of the text, hence the added ascent.
    const int baseline = vertical ? box.top() + (box.height() - h) / 2 + fm.ascent() : box.top() + fm.ascent();
    painter->drawText(QPoint(textLeft, baseline), main);
    if (log) {
        const int mainW = fm.horizontalAdvance(main);
        painter->save();
        painter->setFont(expFont);
        painter->drawText(QPoint(textLeft + mainW, baseline - efm.height() / 2), text);
        painter->restore();
    }
}

void QWAxis::paint(QPainter* painter)
{
    painter->save();
    painter->fillRect(rect, bgColor);
    QFont expFont;
    expFont.setPointSize(10);
    const int x1 = rect.left(), x2 = rect.right(), y1 = rect.top(), y2 = rect.bottom();
    // Ticks may lie outside the range, so each pixel position is tested before anything is drawn.
    auto inside = [&](double p) { return vertical ? (p >= y1 && p <= y2) : (p >= x1 && p <= x2); };
    // A tick mark of length len at pixel p, from the axis line into the axis rectangle.
    auto mark = [&](double pixel, int len) {
        const int p = qwPixel(pixel);
        switch (type) {
        case AxisBottom:
            painter->drawLine(p, y1, p, y1 + len);
            break;
        case AxisTop:
            painter->drawLine(p, y2, p, y2 - len);
            break;
        case AxisLeft:
            painter->drawLine(x2, p, x2 - len, p);
            break;
        case AxisRight:
            painter->drawLine(x1, p, x1 + len, p);
            break;
        }
    };
    painter->setPen(lineColor);
    switch (type) {
    case AxisBottom:
        painter->drawLine(x1, y1, x2, y1);
        break;
    case AxisTop:
        painter->drawLine(x1, y2, x2, y2);
        break;
    case AxisLeft:
        painter->drawLine(x2, y1, x2, y2);
        break;
    case AxisRight:
        painter->drawLine(x1, y1, x1, y2);
        break;
    }
    for (double t : subTicks) {
        const double p = coordToPixel(t);
        if (inside(p))
            mark(p, subTickLength);
    }
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        const double p = coordToPixel(ticks[i]);
        if (!inside(p))
            continue;
        painter->setPen(lineColor);
        mark(p, tickLength);
        // tickLabels can be shorter than ticks when setupTicks did not fill it; the remaining
        // ticks are drawn without text.
        if (i < tickLabels.size())
            paintLabel(painter, p, tickLabels[i], expFont);
    }
    painter->restore();
    // Comes last so that the buttons lie on top of ticks and labels.
    drawMoveButtons(painter, rect);
}

// Besides drawing, this stores the button rectangles that mousePressed and mouseDoubleClick test
// against, so those refer to the last paint with the pointer over the axis. A QRect built from two
// points includes both, which makes each button 16 pixels wide and high.
void QWAxis::drawMoveButtons(QPainter* painter, QRect r)
{
    if (!hovered)
        return;
    const int x1 = r.left(), x2 = r.right(), y1 = r.top(), y2 = r.bottom();
    if (vertical) {
        const int c = x1 + (x2 - x1 + 1) / 2 + 7;
        plusButtonRect = QRect(QPoint(c - 15, y1), QPoint(c, y1 + 15));
        minusButtonRect = QRect(QPoint(c - 15, y1 + 18), QPoint(c, y1 + 33));
    } else {
        const int m = y2 - (y2 - y1 + 1) / 2 - 8;
        plusButtonRect = QRect(QPoint(x2 - 18, m), QPoint(x2 - 3, m + 15));
        minusButtonRect = QRect(QPoint(x2 - 36, m), QPoint(x2 - 21, m + 15));
    }
    drawMoveButton(painter, plusButtonRect, true, buttonPressed && plusButtonRect.contains(pressPos));
    drawMoveButton(painter, minusButtonRect, false, buttonPressed && minusButtonRect.contains(pressPos));
}

// The light and dark edges swap when pressed, which makes the button look sunk. Both buttons share
// the horizontal bar; plus adds the vertical one.
void QWAxis::drawMoveButton(QPainter* painter, QRect r, bool plus, bool pressed)
{
    painter->save();
    const int w = r.width();
    const int x = r.left(), y = r.top();
    painter->fillRect(QRect(QPoint(x, y), QPoint(x + w - 1, y + w - 1)), QColor(pressed ? 100 : 180, pressed ? 100 : 180,
                                                                              pressed ? 100 : 180));
    const QColor dark(36, 36, 36), light(200, 200, 200);
    painter->setPen(pressed ? dark : light);
    painter->drawLine(x, y, x + w, y);
    painter->drawLine(x, y, x, y + w);
    painter->setPen(pressed ? light : dark);
    painter->drawLine(x, y + w, x + w, y + w);
    painter->drawLine(x + w, y, x + w, y + w);
    painter->setPen(Qt::black);
    painter->drawLine(x + 4, y + w / 2, x + w - 4, y + w / 2);
    if (plus)
        painter->drawLine(x + w / 2, y + 4, x + w / 2, y + w - 4);
    painter->restore();
}

void QWAxis::repaintPlot()
{
    if (plot)
        plot->update();
}

// Clearing the automatic flags keeps a later applyAutoRange from undoing what the user chose.
void QWAxis::userChangedRange()
{
    hintsChanged = true;
    autoMin = autoMax = false;
    repaintPlot();
}

void QWAxis::mousePressed(int x, int y, Qt::MouseButton)
{
    pressPos = QPoint(x, y);
    if (!buttonsEnabled)
        return;
    buttonPressed = true;
    const bool plus = plusButtonRect.contains(pressPos);
    const bool minus = !plus && minusButtonRect.contains(pressPos);
    if (plus || minus) {
        const double width = rangeMax - rangeMin;
        // Just the maximum moves, by a fifth of the span: from 0 to 100, plus gives 80 and minus
        // gives 120.
        rangeMax = plus ? rangeMax - 0.2 * width : rangeMax + 0.2 * width;
        hintsChanged = true;
        sanitizeLogScale();
        autoMin = autoMax = false;
        // Until the release, this stops the same press from also dragging the axis or, on a double
        // click, restoring the automatic range.
        buttonHeld = true;
    }
    repaintPlot();
}

void QWAxis::mouseReleased(int x, int y, Qt::MouseButton)
{
    if (!buttonsEnabled)
        return;
    pressPos = QPoint(x, y);
    buttonPressed = false;
    buttonHeld = false;
    repaintPlot();
}

// Remembers the value under the pointer, which mouseDragging keeps there.
void QWAxis::mouseDraggingStart(int x, int y, Qt::MouseButton)
{
    if (!buttonHeld)
        dragAnchor = pixelToCoord(along(x, y));
}

void QWAxis::mouseDragging(int x, int y, Qt::MouseButton)
{
    if (buttonHeld)
        return;
    double c = pixelToCoord(along(x, y));
    if (scaleType == ScaleLog) {
        if (c == 0)
            c = 1e-5;
        // Both limits get the same factor, which preserves their ratio and so the visible number
        // of decades: 1 to 100 dragged from 10 to 20 becomes 0.5 to 50.
        rangeMin *= dragAnchor / c;
        rangeMax *= dragAnchor / c;
        sanitizeLogScale();
    } else {
        // Shifts the range until the anchor is under the pointer again: with 0 to 10, anchor 5 and
        // the pointer at 6, it becomes -1 to 9. The anchor therefore stays valid for the next
        // move.
        rangeMin -= c - dragAnchor;
        rangeMax -= c - dragAnchor;
    }
    userChangedRange();
}

void QWAxis::mouseDraggingStop(int, int, Qt::MouseButton) {}

void QWAxis::mouseWheelEvent(int x, int y, int delta)
{
    if (delta == 0)
        return;
    // The two factors are reciprocal, so a zoom in and a zoom out at the same spot cancel.
    const double p = delta > 0 ? 0.85 : 1 / 0.85;
    const double d = pixelToCoord(along(x, y));
    if (scaleType == ScaleLog) {
        // A value and a maximum of opposite signs would give pow a negative base with a fractional
        // exponent, which is not a number; the range is then left alone.
        const bool sameSign = (d > 0 && rangeMax > 0) || (d < 0 && rangeMax < 0);
        if (!sameSign) {
            repaintPlot();
            return;
        }
        rangeMin = d * std::pow(rangeMin / d, p);
        rangeMax = d * std::pow(rangeMax / d, p);
        if (rangeMin == 0 && rangeMax != 0)
            rangeMin = std::min(0.001, rangeMax * 0.001);
    } else {
        // The value under the pointer keeps its place: zooming in at 4 turns 0 to 10 into 0.6 to
        // 9.1.
        rangeMin = d + p * (rangeMin - d);
        rangeMax = d + p * (rangeMax - d);
    }
    userChangedRange();
}

void QWAxis::mouseDoubleClick(int x, int y, Qt::MouseButton)
{
    if (buttonHeld)
        return;
    // Fast clicking on or near the buttons also arrives as double clicks, so the automatic range
    // returns only from 40 pixels beyond the minus button's far-side reference edge: its top on
    // vertical axes, its left on horizontal ones.
    const bool away = vertical ? y >= minusButtonRect.top() + 40 : x <= minusButtonRect.left() - 40;
    if (!away)
        return;
    setAutoRange(true, true);
    repaintPlot();
}

// hovered is what makes paint draw the buttons, so it stays false while they are disabled.
void QWAxis::mouseEnter()
{
    if (hovered)
        return;
    if (buttonsEnabled)
        hovered = true;
    repaintPlot();
}

void QWAxis::mouseLeave()
{
    if (!hovered)
        return;
    hovered = false;
    repaintPlot();
}
