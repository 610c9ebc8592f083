#include "ampxaxis.h"

#include <QFontMetrics>
#include <QLayout>
#include <QPainter>

// ---------------------------------------------------------------------------------------------
// AMpxColorBar

AMpxColorBar::AMpxColorBar(QWidget* parent)
    : QMpxColorBar(parent)
{
}

void AMpxColorBar::setColorMap(ColorMap* map)
{
    QMpxColorBar::setColorMap(map);
    // A map may carry any alpha; the bar shows its colours as they are on the image.
    for (int row = 0; row < strip.height(); ++row) {
        auto* line = reinterpret_cast<uint32_t*>(strip.scanLine(row));
        for (int k = 0; k < strip.width(); ++k)
            line[k] |= 0xFF000000u;
    }
}

void AMpxColorBar::paint(QPainter* painter, unsigned int x_, unsigned int y_, unsigned int width_) const
{
    if (!colorMap)
        return;
    const int x = int(x_), y = int(y_);
    const double width = double(width_);
    const QPen pen = painter->pen();
    if (!strip.isNull())
        painter->drawImage(QRect(x, y, int(width_), 15), strip);
    painter->setPen(Qt::black);
    painter->drawLine(x, y + 15, x + int(width_) - 1, y + 15);
    painter->drawLine(x, y + 10, x, y + 15);
    painter->setPen(pen);

    const QFontMetrics fm(font());
    const int baseline = y + 15 + fm.lineSpacing();
    const QList<QString> texts = labelTexts();
    painter->drawText(x, baseline, texts[0]);
    const double step = width * 0.25;
    for (int k = 1; k <= 3; ++k) {
        const double t = x + k * step;
        painter->setPen(Qt::black);
        painter->drawLine(int(t), y + 10, int(t), y + 15);
        painter->setPen(pen);
        painter->drawText(int(t - fm.horizontalAdvance(texts[k]) / 2), baseline, texts[k]);
    }
    painter->drawText(int(x + 4 * step - fm.horizontalAdvance(texts[4])), baseline, texts[4]);
    painter->setPen(Qt::black);
    painter->drawLine(int(x + 4 * step - 1), y + 10, int(x + 4 * step - 1), y + 15);
}

void AMpxColorBar::paintEvent(QPaintEvent*)
{
    if (!colorMap)
        return;
    QPainter painter(this);
    painter.setFont(font());
    paint(&painter, 0, 0, unsigned(width()));
}

// ---------------------------------------------------------------------------------------------
// AMpxAxis

AMpxAxis::AMpxAxis(QWidget* parent, AxisType type_)
    : QMpxAxis(parent, type_)
{
    // The labels fill their share of the strip (each text aligned inside its own label), so the
    // title stands where the dark frame has always shown it.
    for (QLabel* label : {&startLabel, &titleLabel, &endLabel})
        layout()->setAlignment(label, Qt::Alignment());
}
