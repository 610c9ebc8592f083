/*
 * Draws the pieces that surround plotted data: text labels, the grid behind the curves and the
 * legend. Labels and legends report size hints measured with the painter's font metrics, where -1
 * stands in the direction they leave open, and then paint inside rect. The grid takes tick values
 * from its two axes and turns them into pixels through coordToPixel. The legend pairs the lines of
 * a data layer with its texts by index and takes the swatch colours from the line pens, so the
 * layer must stay valid while the legend measures or paints.
 */
#include "aplot.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace {

// Pixel positions beyond this would not fit an int; a mapping far outside the widget is
// drawn at the limit instead.
int toPixel(double p)
{
    // std::clamp passes NaN through, and converting NaN to int is undefined, so it is caught
    // first.
    if (std::isnan(p))
        return 0;
    return int(std::clamp(p, -1e9, 1e9));
}

} // namespace

ALabel::ALabel(QString t, LabelOrientation o) : text(std::move(t)), markerColor(ADLine::COLORS[0]), orientation(o) {}

int ALabel::widthHint(QPainter* painter)
{
    // The text runs along the width, so the label asks for none; its height is one text line plus
    // margin.
    if (orientation == Horizontal)
        return -1;
    return painter->fontMetrics().height() + margin;
}

int ALabel::heightHint(QPainter* painter)
{
    if (orientation == Vertical)
        return -1;
    return painter->fontMetrics().height() + margin;
}

// Reading clears the flag: a second call returns false until changed is set again.
bool ALabel::sizeHintsChanged()
{
    bool was = changed;
    changed = false;
    return was;
}

void ALabel::paint(QPainter* painter)
{
    int a = painter->fontMetrics().horizontalAdvance(text);
    if (orientation == Horizontal) {
        painter->drawText(rect, Qt::AlignCenter, text);
        if (marker) {
            // Start of the centred text. With left 0, width 200 and text width 60, x is 70 and the
            // marker covers 60 to 65, six pixels because both corners are included.
            int x = rect.left() + rect.width() / 2 - a / 2;
            painter->fillRect(QRect(QPoint(x - 10, rect.top() + 10), QPoint(x - 5, rect.top() + 15)), markerColor);
        }
    } else {
        painter->rotate(-90);
        // After the turn by -90 degrees a point (x, y) lands on the widget at (y, -x). A rect from
        // top 10 to bottom 109 therefore spans x from -109 to -10, and the text reads upwards.
        QRect r(QPoint(-rect.bottom(), rect.left()), QPoint(-rect.top(), rect.right()));
        painter->drawText(r, Qt::AlignCenter, text);
        if (marker) {
            int x = rect.height() / 2 - rect.bottom() - a / 2;
            painter->fillRect(QRect(QPoint(x - 10, rect.left() + 10), QPoint(x - 5, rect.left() + 15)), markerColor);
        }
        // The turn is undone by hand because this method does not save the painter; later items
        // would otherwise be drawn rotated.
        painter->rotate(90);
    }
}

AGrid::AGrid(AAxis* x, AAxis* y)
    : xAxis(x), yAxis(y), mainPen(QColor(230, 230, 230), 0, Qt::SolidLine), subPen(QColor(230, 230, 230), 0, Qt::DotLine),
      backgroundColor(0, 0, 0, 0)
{
}

void AGrid::paint(QPainter* painter)
{
    painter->save();
    // Alpha 0, the constructor's value, means no own background: the painter's background colour
    // is used.
    QColor background = backgroundColor.alpha() != 0 ? backgroundColor : painter->background().color();
    painter->fillRect(rect, background);
    auto lines = [&](const QPen& pen, const QList<double>& xs, const QList<double>& ys) {
        painter->setPen(pen);
        for (double v : xs) {
            int p = toPixel(xAxis->coordToPixel(v));
            if (p >= rect.left() && p <= rect.right())
                painter->drawLine(p, rect.top(), p, rect.bottom());
        }
        for (double v : ys) {
            int p = toPixel(yAxis->coordToPixel(v));
            if (p >= rect.top() && p <= rect.bottom())
                painter->drawLine(rect.left(), p, rect.right(), p);
        }
    };
    // Sub ticks go first so that the solid main lines cover dotted ones at the same place.
    lines(subPen, xAxis->subTicks, yAxis->subTicks);
    lines(mainPen, xAxis->ticks, yAxis->ticks);
    painter->restore();
}

ALegend::ALegend(LegendType t) : type(t)
{
    minWidth = type == Horizontal ? -1 : 0;
    minHeight = type == Horizontal ? 0 : -1;
}

void ALegend::setDataLayerAndLegends(ADLayer* layer, QList<QString> t)
{
    dataLayer = layer;
    texts = std::move(t);
}

// Entries need both a line and a text: 5 lines with 3 texts give 3, and no layer gives 0.
int ALegend::entryCount() const
{
    if (!dataLayer)
        return 0;
    return int(std::min(dataLayer->lines.size(), texts.size()));
}

void ALegend::calculateMinGeometry(QPainter* painter)
{
    // Reset first, so a legend that has lost its entries does not keep its former size.
    minWidth = type == Horizontal ? -1 : 0;
    minHeight = type == Horizontal ? 0 : -1;
    int n = entryCount();
    if (n == 0)
        return;
    QString longest = texts[0];
    for (int i = 1; i < n; ++i)
        if (texts[i].size() > longest.size())
            longest = texts[i];
    painter->save();
    painter->setFont(font);
    QFontMetrics fm = painter->fontMetrics();
    int h = fm.height();
    if (type == Horizontal)
        minHeight = h + 2 * margin;
    else
        minWidth = h + fm.horizontalAdvance(longest) + 3 * margin + spacing;
    painter->restore();
}

int ALegend::widthHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minWidth;
}

int ALegend::heightHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minHeight;
}

void ALegend::paint(QPainter* painter)
{
    int n = entryCount();
    if (n == 0)
        return;
    painter->save();
    painter->setFont(font);
    QFontMetrics fm = painter->fontMetrics();
    int h = fm.height();
    int hh = h / 2;
    int L = rect.left(), T = rect.top();
    if (type == Horizontal) {
        int offset = margin;
        for (int i = 0; i < n; ++i) {
            QColor swatch = dataLayer->lines[i]->pen.color();
            painter->fillRect(QRect(QPoint(L + offset, T + 2 * margin + 2), QPoint(L + offset + hh - 1, T + 2 * margin + hh + 1)),
                              swatch);
            // The point is the text baseline, one pixel below the swatch's last row.
            painter->drawText(QPoint(L + offset + hh + spacing, T + 2 * margin + hh + 2), texts[i]);
            offset += h + fm.horizontalAdvance(texts[i]) + 2 * spacing;
        }
        painter->drawRect(QRect(QPoint(L, T + margin), QPoint(L + offset - 1, rect.bottom())));
    } else {
        // y is the top of the swatch, and the baseline lies hh below it. With h 16 and margin 5, y
        // runs 13, 34, 55.
        int y = margin + hh;
        for (int i = 0; i < n; ++i) {
            QColor swatch = dataLayer->lines[i]->pen.color();
            painter->fillRect(QRect(QPoint(L + margin, T + y), QPoint(L + margin + hh - 1, T + y + hh - 1)), swatch);
            painter->drawText(QPoint(L + hh + margin + spacing, T + y + hh), texts[i]);
            y += h + margin;
        }
        painter->drawRect(QRect(QPoint(L, T), QPoint(rect.right() - margin, T + y - 1)));
    }
    painter->restore();
}
