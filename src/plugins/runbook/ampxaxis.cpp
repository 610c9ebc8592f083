#include "ampxaxis.h"

#include "qmpxaxis.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

QString niceText(double value)
{
    return QString::fromStdString(doubleToStringNice(value));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// AMpxColorBar

AMpxColorBar::AMpxColorBar(QWidget* parent)
    : QWidget(parent)
{
    setMinimumHeight(30);
}

void AMpxColorBar::setColorMap(ColorMap* map)
{
    colorMap = map;
    strip = QImage();
    if (!map || map->getCount() == 0 || !map->getColors())
        return;
    const unsigned int n = map->getCount();
    const unsigned int* colors = map->getColors();
    strip = QImage(int(n), 15, QImage::Format_ARGB32);
    for (int row = 0; row < 15; ++row) {
        auto* line = reinterpret_cast<uint32_t*>(strip.scanLine(row));
        for (unsigned int k = 0; k < n; ++k)
            line[k] = colors[k] | 0xFF000000u;
    }
}

QList<QString> AMpxColorBar::labelTexts() const
{
    QList<QString> texts{niceText(minimum)};
    for (int k = 1; k <= 3; ++k) {
        double value;
        if (logScale)
            value = maximum - minimum == 0 ? 1 : std::pow(10.0, k * 0.25 * std::log10(maximum - minimum));
        else
            value = minimum + (maximum - minimum) * 0.25 * k;
        texts.append(niceText(value));
    }
    texts.append(niceText(maximum));
    return texts;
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

int AMpxColorBar::getColorbarHeight() const
{
    return fontMetrics().lineSpacing() + 15;
}

QSize AMpxColorBar::sizeHint() const
{
    return QSize(100, 35);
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
    : QWidget(parent)
    , type(type_)
    , endLabel(QStringLiteral("256"))
    , startLabel(QStringLiteral("0"))
{
    for (QLabel* label : {&endLabel, &startLabel, &titleLabel})
        label->setMargin(2);
    if (type == Horizontal) {
        titleLabel.setText(QStringLiteral("X (column number)"));
        startLabel.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        titleLabel.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        endLabel.setAlignment(Qt::AlignRight | Qt::AlignTop);
        auto* box = new QHBoxLayout(this);
        box->setSpacing(0);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(&startLabel);
        box->addWidget(&titleLabel);
        box->addWidget(&endLabel);
    } else {
        setMinimumWidth(30);
        titleLabel.setText(QStringLiteral("Y"));
        endLabel.setAlignment(Qt::AlignRight | Qt::AlignTop);
        titleLabel.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        startLabel.setAlignment(Qt::AlignRight | Qt::AlignBottom);
        auto* box = new QVBoxLayout(this);
        box->setSpacing(0);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(&endLabel);
        box->addWidget(&titleLabel);
        box->addWidget(&startLabel);
    }
}

void AMpxAxis::setRange(double from, double to)
{
    startLabel.setText(niceText(from - 1));
    endLabel.setText(niceText(to - 1));
}

void AMpxAxis::setName(const char* name)
{
    titleLabel.setText(QString::fromUtf8(name ? name : ""));
}

QString AMpxAxis::startText() const
{
    return QString::number(startLabel.text().toDouble() + 1, 'g', 6);
}

QString AMpxAxis::endText() const
{
    return QString::number(endLabel.text().toDouble() + 1, 'g', 6);
}

QSize AMpxAxis::getAxisSize() const
{
    const QFontMetrics fm(font());
    if (type == Vertical)
        return QSize(std::max(fm.horizontalAdvance(startText()), fm.horizontalAdvance(endText())) + 5, height());
    return QSize(width(), fm.lineSpacing() + 5);
}

void AMpxAxis::paint(QPainter* painter, unsigned int x_, unsigned int y_, unsigned int width_,
                     unsigned int height_) const
{
    const int x = int(x_), y = int(y_), w = int(width_), h = int(height_);
    painter->save();
    painter->setPen(Qt::black);
    painter->setFont(font());
    const QFontMetrics fm(font());
    const int fh = fm.height();
    const QString start = startText();
    const QString end = endText();
    const QString title = titleLabel.text();
    if (type == Horizontal) {
        const int b = y + fh - 3;
        painter->drawText(x, b, start);
        painter->drawText(x + w - fm.horizontalAdvance(end), b, end);
        painter->drawText(x + w / 2 - fm.horizontalAdvance(title) / 2 - 3, b, title);
    } else {
        const int e = x + std::max(fm.horizontalAdvance(start), fm.horizontalAdvance(end)) + 3;
        painter->drawText(e - fm.horizontalAdvance(end), y + fh, end);
        painter->drawText(e - fm.horizontalAdvance(start), y + h, start);
        painter->drawText(e - fm.horizontalAdvance(title), y + h / 2 - fh / 2, title);
    }
    painter->restore();
}
