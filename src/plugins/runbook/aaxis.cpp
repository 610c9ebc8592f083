#include "aplot.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QPainter>
#include <QTimeZone>

#include <cmath>
#include <cstdint>

namespace {

// More ticks than this could not be told apart on any screen; a range that would need
// more (or a step that does not advance) gets none.
constexpr qint64 kMaxTicks = 10000;

int toPixel(double p)
{
    if (std::isnan(p))
        return 0;
    return int(std::clamp(p, -1e9, 1e9));
}

bool usableRange(double lo, double hi) { return std::isfinite(lo) && std::isfinite(hi) && lo != hi; }

} // namespace

AAxis::AAxis(APlot* p, AxisType type) : plot(p), axisType(type), backgroundColor(0, 0, 0, 0)
{
    extraSpace = isVertical() ? 5 : 1;
}

void AAxis::applyRange(double lo, double hi, bool stretch)
{
    if (stretch && axisType != Top && axisType != Bottom && valueType != 1)
        hi *= 1.01;
    minimum = lo;
    maximum = hi;
    hintsChanged = true;
    sanitizeLogScale();
}

void AAxis::sanitizeLogScale()
{
    if (scaleType == Logarithmic && minimum == 0 && maximum != 0)
        minimum = std::min(0.001, 0.001 * maximum);
}

void AAxis::setRange(double lo, double hi)
{
    applyRange(lo, hi, true);
    autoMinimum = autoMaximum = false;
}

void AAxis::setRange(double lo, double hi, bool resetAuto, bool stretch)
{
    applyRange(lo, hi, stretch);
    if (resetAuto)
        autoMinimum = autoMaximum = false;
}

void AAxis::setAutoRange(bool autoMin, bool autoMax)
{
    autoMinimum = autoMin;
    autoMaximum = autoMax;
    if (autoMin || autoMax) {
        if (plot && plot->dataArea)
            plot->dataArea->recalculateAutoRange();
        applyAutoRange();
    }
}

void AAxis::applyAutoRange()
{
    if (!autoMinimum && !autoMaximum)
        return;
    applyRange(autoMinimum ? autoMinimumValue : minimum, autoMaximum ? autoMaximumValue : maximum, true);
}

void AAxis::setScaleType(ScaleType type)
{
    scaleType = type;
    if (type == Logarithmic) {
        sanitizeLogScale();
        applyRange(minimum, maximum, true);
        autoMinimum = autoMaximum = false;
    }
}

double AAxis::coordToPixel(double v) const
{
    const double L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
    const double width = rect.width(), height = rect.height();
    const bool vertical = isVertical();
    double t;
    if (scaleType == Logarithmic) {
        if (v >= 0 && maximum < 0)
            return vertical ? T - 200 : R + 200;
        if (v <= 0 && maximum > 0)
            return vertical ? B + 200 : L - 200;
        double span = std::log10(maximum / minimum);
        if (!std::isfinite(span) || span == 0)
            return vertical ? B : L;
        t = std::log10(v / minimum) / span;
    } else {
        if (!usableRange(minimum, maximum))
            return vertical ? B : L;
        t = (v - minimum) / (maximum - minimum);
    }
    return vertical ? B - t * height : L + t * width;
}

double AAxis::pixelToCoord(double p) const
{
    double t = isVertical() ? (rect.bottom() - p) / rect.height() : (p - rect.left()) / rect.width();
    if (scaleType == Logarithmic)
        return minimum * std::pow(maximum / minimum, t);
    return minimum + (maximum - minimum) * t;
}

int AAxis::calculateAutoSubTickCount(double step) const
{
    if (!(step > 0) || !std::isfinite(step))
        return subTickCount;
    double m = std::pow(10.0, std::floor(std::log(step) / 2.302585092994046));
    double q = step / m;
    double ip;
    double f = std::modf(q, &ip);
    int i = int(ip);
    static const int whole[9] = {4, 3, 2, 3, 4, 2, 6, 3, 2};
    static const int half[9] = {2, 4, 4, 2, 4, 4, 2, 4, 4};
    if (f < 0.01 || 1 - f < 0.01) {
        int k = 1 - f < 0.01 ? i + 1 : i;
        if (k >= 1 && k <= 9)
            return whole[k - 1];
    } else if (std::fabs(f - 0.5) < 0.01) {
        if (i >= 1 && i <= 9)
            return half[i - 1];
    }
    return subTickCount;
}

void AAxis::generateAutoTicks()
{
    ticks.clear();
    if (!usableRange(minimum, maximum))
        return;
    if (scaleType == Logarithmic) {
        if (minimum > 0 && maximum > 0) {
            double t = std::pow(10.0, std::floor(std::log10(minimum)));
            ticks.append(t);
            while (t > 0 && t < maximum && ticks.size() < kMaxTicks) {
                t *= 10;
                ticks.append(t);
            }
        } else if (minimum < 0 && maximum < 0) {
            double t = -std::pow(10.0, std::ceil(std::log10(-minimum)));
            ticks.append(t);
            while (t < 0 && t < maximum && ticks.size() < kMaxTicks) {
                t /= 10;
                ticks.append(t);
            }
        }
        return;
    }
    double step = tickStep;
    if (autoTickStep) {
        step = (maximum - minimum) / (tickCount + 1e-10);
        if (valueType != 1 && step > 0 && std::isfinite(step)) {
            double m = std::pow(10.0, std::floor(std::log(step) / 2.302585092994046));
            double r = step / m;
            if (r < 5)
                step = m * double(qint64(2 * r)) * 0.5;
            else
                step = m * double(qint64(0.5 * r)) * 2;
        }
        tickStep = step;
    }
    if (autoSubTickCount)
        subTickCount = calculateAutoSubTickCount(tickStep);
    if (!std::isfinite(step) || step == 0)
        return;
    double first = std::floor(minimum / step);
    double last = std::ceil(maximum / step);
    if (!std::isfinite(first) || !std::isfinite(last))
        return;
    double n = last - first;
    if (n < 0 || n + 1 > kMaxTicks)
        return;
    for (qint64 i = 0; i <= qint64(n); ++i)
        ticks.append((first + double(i)) * step);
}

void AAxis::setupAutoDataTimeFormat()
{
    double span = maximum - minimum;
    twoLineLabels = false;
    if (span > 157680000) {
        dateTimeFormat = "yyyy";
    } else if (span > 31536000) {
        dateTimeFormat = "MMM\nyyyy";
        twoLineLabels = true;
    } else if (span > 12960000) {
        dateTimeFormat = "MMM";
    } else if (span > 2592000) {
        dateTimeFormat = "dd\nMMM";
        twoLineLabels = true;
    } else if (span > 86400) {
        dateTimeFormat = "HH:mm\nMMM dd";
        twoLineLabels = true;
    } else {
        dateTimeFormat = "HH:mm:ss";
    }
}

void AAxis::setupTicks()
{
    generateAutoTicks();
    if (valueType == 1)
        setupAutoDataTimeFormat();
    subTicks.clear();
    bool done = false;
    for (qsizetype i = 0; i + 1 < ticks.size() && !done; ++i) {
        double a = ticks[i], b = ticks[i + 1];
        double d = (b - a) / (subTickCount + 1);
        for (int k = 1; k <= subTickCount; ++k) {
            double c = a + k * d;
            if (c < minimum)
                continue;
            if (c > maximum) {
                done = true;
                break;
            }
            subTicks.append(c);
        }
    }
    tickLabels.clear();
    // Labels read in UTC: the stored zone value is an offset of one second, which would
    // only shift every label by that second.
    const QTimeZone zone = QTimeZone::utc();
    for (double t : ticks) {
        if (valueType == 1) {
            double ms = t * 1000;
            qint64 msecs = std::isfinite(ms) ? qint64(std::clamp(ms, -9.0e15, 9.0e15)) : 0;
            QDateTime dt = QDateTime::fromMSecsSinceEpoch(msecs, zone);
            tickLabels.append(locale.toString(dt, dateTimeFormat));
        } else if (scaleType == Logarithmic) {
            double e = std::log10(t);
            if (std::fabs(e) < 1e-5)
                e = 0;
            tickLabels.append(QString::number(e, 'g', 6));
        } else {
            tickLabels.append(QString::number(t, 'g', 6));
        }
    }
}

void AAxis::calculateMinGeometry(QPainter* painter)
{
    if (!hintsChanged)
        return;
    hintsChanged = false;
    setupTicks();
    painter->save();
    painter->setFont(font);
    QFontMetrics fm = painter->fontMetrics();
    if (isVertical()) {
        minHeight = -1;
        QString longest;
        for (const QString& l : tickLabels)
            if (l.size() > longest.size())
                longest = l;
        minWidth = fm.horizontalAdvance(longest) + labelGap + tickLength + extraSpace;
        if (scaleType == Logarithmic)
            minWidth += fm.horizontalAdvance("10 ");
    } else {
        minWidth = -1;
        minHeight = fm.height() + tickLength + labelGap + extraSpace;
        if (twoLineLabels)
            minHeight += fm.height();
        if (scaleType == Logarithmic)
            minHeight += fm.height();
    }
    painter->restore();
}

int AAxis::widthHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minWidth;
}

int AAxis::heightHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minHeight;
}

void AAxis::paint(QPainter* painter)
{
    QFontMetrics fm = painter->fontMetrics();
    const int H = fm.height();
    const int L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
    const int tl = tickLength, g = labelGap;
    painter->fillRect(rect, backgroundColor.alpha() != 0 ? backgroundColor : painter->background().color());
    painter->setPen(lineColor);
    switch (axisType) {
    case Bottom: painter->drawLine(L, T, R, T); break;
    case Top: painter->drawLine(L, B, R, B); break;
    case Left: painter->drawLine(R, T, R, B); break;
    case Right: painter->drawLine(L, T, L, B); break;
    }
    auto inside = [&](int p) { return isVertical() ? (p >= T && p <= B) : (p >= L && p <= R); };
    auto mark = [&](int p, int len) {
        switch (axisType) {
        case Bottom: painter->drawLine(p, T, p, T + len); break;
        case Top: painter->drawLine(p, B, p, B - len); break;
        case Left: painter->drawLine(R - len, p, R, p); break;
        case Right: painter->drawLine(L, p, L + len, p); break;
        }
    };
    auto labelRect = [&](int p, const QString& text) {
        QRect br = fm.boundingRect(text);
        int w = br.width(), h = br.height();
        switch (axisType) {
        case Bottom: return QRect(p - (w + 5) / 2, T + tl + g, w + 5, h + 20);
        case Top: return QRect(p - (w + 5) / 2, B - tl - g - H, w + 5, h + 20);
        case Left: return QRect(R - tl - g - w - 5, p - h / 2, w + 5, h);
        default: return QRect(L + tl + g, p - h / 2, w + 5, h);
        }
    };
    auto textFlags = [&]() {
        if (isVertical() || twoLineLabels)
            return int(Qt::TextWordWrap | Qt::AlignCenter);
        return int(Qt::AlignLeft | Qt::AlignTop);
    };
    QFont small;
    small.setPointSize(10);
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        int p = toPixel(coordToPixel(ticks[i]));
        if (!inside(p))
            continue;
        painter->setPen(lineColor);
        mark(p, tl);
        painter->setPen(labelColor);
        const QString label = i < tickLabels.size() ? tickLabels[i] : QString();
        if (scaleType != Logarithmic || valueType == 1) {
            painter->drawText(labelRect(p, label), textFlags(), label);
            continue;
        }
        // A power of ten: the base and its raised exponent.
        const int width10 = fm.horizontalAdvance("10");
        if (!isVertical()) {
            QRect base = labelRect(p, "10 ");
            painter->drawText(base, textFlags(), "10");
            painter->save();
            painter->setFont(small);
            QRect eb = painter->fontMetrics().boundingRect(label);
            QRect er(p - (eb.width() + 5) / 2 + width10, base.top() - eb.height() / 2, eb.width() + 5, eb.height());
            painter->drawText(er, Qt::TextWordWrap | Qt::AlignLeft, label);
            painter->restore();
        } else if (axisType == Left) {
            QRect base = labelRect(p, "10 " + label);
            painter->drawText(base, Qt::TextWordWrap | Qt::AlignCenter, "10 ");
            QRect eb = fm.boundingRect(label + " ");
            painter->save();
            painter->setFont(small);
            int we = painter->fontMetrics().horizontalAdvance(label);
            QRect er(R - 2 - g - tl - we, p - base.height(), eb.width(), eb.height());
            painter->drawText(er, Qt::TextWordWrap | Qt::AlignLeft, label);
            painter->restore();
        } else {
            QRect base = labelRect(p, "10 " + label);
            painter->drawText(base, Qt::TextWordWrap | Qt::AlignLeft, "10 ");
            QRect eb = fm.boundingRect(label);
            painter->save();
            painter->setFont(small);
            QRect er(L + tl + g + width10, p - base.height(), eb.width(), eb.height());
            painter->drawText(er, Qt::TextWordWrap | Qt::AlignCenter, label);
            painter->restore();
        }
    }
    painter->setPen(lineColor);
    for (double s : subTicks) {
        int p = toPixel(coordToPixel(s));
        if (inside(p))
            mark(p, subTickLength);
    }
    drawMoveButtons(painter, rect);
}

void AAxis::drawMoveButtons(QPainter* painter, QRect r)
{
    if (!hovered)
        return;
    const int L = r.left(), T = r.top(), R = r.right(), B = r.bottom();
    if (!isVertical()) {
        int c = B - r.height() / 2;
        plusButton = QRect(QPoint(R - 18, c - 8), QPoint(R - 3, c + 7));
        minusButton = QRect(QPoint(R - 36, c - 8), QPoint(R - 21, c + 7));
    } else {
        int c = L + r.width() / 2;
        plusButton = QRect(QPoint(c - 8, T), QPoint(c + 7, T + 15));
        minusButton = QRect(QPoint(c - 8, T + 18), QPoint(c + 7, T + 33));
    }
    QPoint press(pressX, pressY);
    drawMoveButton(painter, plusButton, true, pressed && plusButton.contains(press));
    drawMoveButton(painter, minusButton, false, pressed && minusButton.contains(press));
}

void AAxis::drawMoveButton(QPainter* painter, QRect r, bool plus, bool down)
{
    const int s = r.width();
    const int l = r.left(), t = r.top();
    painter->fillRect(QRect(QPoint(l, t), QPoint(r.right(), t + s - 1)), down ? QColor(100, 100, 100) : QColor(180, 180, 180));
    QColor first(200, 200, 200), second(36, 36, 36);
    if (down)
        std::swap(first, second);
    painter->setPen(first);
    painter->drawLine(l, t, l + s, t);
    painter->drawLine(l, t, l, t + s);
    painter->setPen(second);
    painter->drawLine(l, t + s, l + s, t + s);
    painter->drawLine(l + s, t, l + s, t + s);
    painter->setPen(Qt::black);
    const double half = s / 2.0;
    painter->drawLine(l + 4, int(t + half), l + s - 4, int(t + half));
    if (plus)
        painter->drawLine(int(l + half), t + 4, int(l + half), t + s - 4);
}

static void repaintPlot(APlot* plot)
{
    if (plot)
        plot->repaint();
}

void AAxis::mouseEnter()
{
    if (hovered)
        return;
    if (moveButtonsEnabled)
        hovered = true;
    repaintPlot(plot);
}

void AAxis::mouseLeave()
{
    if (hovered) {
        hovered = false;
        repaintPlot(plot);
    }
}

void AAxis::mousePressed(int x, int y, Qt::MouseButton)
{
    pressX = x;
    pressY = y;
    if (!moveButtonsEnabled)
        return;
    pressed = true;
    bool changed = false;
    if (plusButton.contains(x, y)) {
        maximum = maximum - 0.2 * (maximum - minimum);
        changed = true;
    }
    if (minusButton.contains(x, y)) {
        maximum = maximum + 0.2 * (maximum - minimum);
        changed = true;
    }
    if (changed) {
        hintsChanged = true;
        sanitizeLogScale();
        autoMinimum = autoMaximum = false;
        buttonAction = true;
    }
    repaintPlot(plot);
}

void AAxis::mouseReleased(int x, int y, Qt::MouseButton)
{
    if (!moveButtonsEnabled)
        return;
    pressX = x;
    pressY = y;
    pressed = false;
    buttonAction = false;
    repaintPlot(plot);
}

void AAxis::mouseDraggingStart(int x, int y, Qt::MouseButton)
{
    if (!buttonAction)
        dragAnchor = pixelToCoord(isVertical() ? y : x);
}

void AAxis::mouseDragging(int x, int y, Qt::MouseButton)
{
    if (buttonAction)
        return;
    double c = pixelToCoord(isVertical() ? y : x);
    if (scaleType == Linear) {
        minimum -= c - dragAnchor;
        maximum -= c - dragAnchor;
    } else {
        if (c == 0)
            c = 1e-5;
        minimum *= dragAnchor / c;
        maximum *= dragAnchor / c;
        sanitizeLogScale();
    }
    hintsChanged = true;
    autoMinimum = autoMaximum = false;
    repaintPlot(plot);
}

void AAxis::mouseWheelEvent(int x, int y, int delta)
{
    if (delta == 0)
        return;
    double f = delta > 0 ? 0.85 : 1 / 0.85;
    double d = pixelToCoord(isVertical() ? y : x);
    if (scaleType == Linear) {
        minimum = d + (minimum - d) * f;
        maximum = d + (maximum - d) * f;
        hintsChanged = true;
        autoMinimum = autoMaximum = false;
    } else if ((maximum > 0 && d > 0) || (maximum < 0 && d < 0)) {
        double newMax = d * std::pow(maximum / d, f);
        double newMin = d * std::pow(minimum / d, f);
        if (newMin == 0 && newMax != 0)
            newMin = std::min(0.001, 0.001 * newMax);
        minimum = newMin;
        maximum = newMax;
        hintsChanged = true;
        sanitizeLogScale();
        autoMinimum = autoMaximum = false;
    }
    repaintPlot(plot);
}

void AAxis::mouseDoubleClick(int x, int y, Qt::MouseButton)
{
    if (buttonAction)
        return;
    if (!isVertical() && !(x <= minusButton.left() - 40))
        return;
    if (isVertical() && !(y >= minusButton.top() + 40))
        return;
    autoMinimum = autoMaximum = true;
    if (plot && plot->dataArea)
        plot->dataArea->recalculateAutoRange();
    applyAutoRange();
    repaintPlot(plot);
}
