/*
 * Shows an axis range and name as labels, paints the same texts through a QPainter, and draws a
 * colour strip with value labels below it. The axis keeps its range only as label text: setRange()
 * writes it reduced by one, and paintedMin() and paintedMax() parse it back and add the one again.
 * The colour bar copies the map's colours into an image in setColorMap(), and paint(), which
 * paintEvent() also uses, stretches that image to the wanted width.
 */
#include "qmpxaxis.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

// Precision counts significant digits, not decimals: with 5, 0.1234567 gives 0.12346 and 1234567
// gives 1.2346e+06.
std::string doubleToStringPrecision(double value, int precision)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(precision);
    out << value;
    if (out.fail())
        return std::string();
    return out.str();
}

std::string doubleToStringNice(double value)
{
    return doubleToStringPrecision(value, 5);
}

namespace {

QString niceText(double value)
{
    return QString::fromStdString(doubleToStringNice(value));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// QMpxAxis

QMpxAxis::QMpxAxis(QWidget* parent, AxisType type_)
    : QWidget(parent)
    , type(type_)
    , maxLabel(QStringLiteral("256"))
    , minLabel(QStringLiteral("0"))
{
    // The labels are members that the layouts below make children of this widget. Members are
    // destroyed before the QWidget base deletes its children, so no label is deleted twice.
    for (QLabel* label : {&maxLabel, &minLabel, &nameLabel})
        label->setMargin(2);
    if (type == XAxis) {
        nameLabel.setText(QStringLiteral("X (column number)"));
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        minLabel.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        nameLabel.setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        maxLabel.setAlignment(Qt::AlignRight | Qt::AlignTop);
        box->addWidget(&minLabel, 0, Qt::AlignLeft | Qt::AlignTop);
        box->addWidget(&nameLabel, 0, Qt::AlignHCenter | Qt::AlignTop);
        box->addWidget(&maxLabel, 0, Qt::AlignRight | Qt::AlignTop);
    } else {
        setMinimumWidth(30);
        nameLabel.setText(QStringLiteral("Y"));
        auto* box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        maxLabel.setAlignment(Qt::AlignRight | Qt::AlignTop);
        nameLabel.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        minLabel.setAlignment(Qt::AlignRight | Qt::AlignBottom);
        box->addWidget(&maxLabel, 0, Qt::AlignRight | Qt::AlignTop);
        box->addWidget(&nameLabel, 0, Qt::AlignRight | Qt::AlignVCenter);
        box->addWidget(&minLabel, 0, Qt::AlignRight | Qt::AlignBottom);
    }
}

void QMpxAxis::setRange(double minimum, double maximum)
{
    // The labels count from zero: a range of 1 to 256 shows 0 and 255, while the painted texts are
    // 1 and 256 again.
    minLabel.setText(niceText(minimum - 1));
    maxLabel.setText(niceText(maximum - 1));
}

void QMpxAxis::setName(const char* name)
{
    nameLabel.setText(QString::fromUtf8(name ? name : ""));
}

QString QMpxAxis::paintedMin() const
{
    // Six digits leave room for the carry: 99999 plus 1 prints as 100000, where five digits would
    // give 1e+05.
    return QString::fromStdString(doubleToStringPrecision(minLabel.text().toDouble() + 1, 6));
}

QString QMpxAxis::paintedMax() const
{
    return QString::fromStdString(doubleToStringPrecision(maxLabel.text().toDouble() + 1, 6));
}

QSize QMpxAxis::getAxisSize() const
{
    QFontMetrics fm(font());
    if (type == YAxis)
        return QSize(std::max(fm.horizontalAdvance(paintedMin()), fm.horizontalAdvance(paintedMax())) + 5, height());
    return QSize(width(), fm.lineSpacing() + 5);
}

void QMpxAxis::paint(QPainter* painter, unsigned int x_, unsigned int y_, unsigned int width_,
                     unsigned int height_) const
{
    const int x = int(x_), y = int(y_), w = int(width_), height = int(height_);
    painter->save();
    painter->setPen(Qt::black);
    painter->setFont(font());
    QFontMetrics fm(font());
    const int h = fm.height();
    const QString minText = paintedMin();
    const QString maxText = paintedMax();
    const QString title = nameLabel.text();
    if (type == YAxis) {
        // Right edge shared by the three texts. With x = 10 and advances of 21 and 7, r is 34, so
        // the maximum starts at 13 and the minimum at 27. getAxisSize() reserves 5 pixels rather
        // than 3, leaving 2 free on the right.
        int r = x + std::max(fm.horizontalAdvance(minText), fm.horizontalAdvance(maxText)) + 3;
        // drawText() takes the baseline, so the maximum hangs just below the top edge and the
        // minimum stands on the bottom edge.
        painter->drawText(r - fm.horizontalAdvance(maxText), y + h, maxText);
        painter->drawText(r - fm.horizontalAdvance(minText), y + height, minText);
        painter->drawText(r - fm.horizontalAdvance(title), y + height / 2 - h / 2, title);
    } else {
        int b = y + h - 3;
        painter->drawText(x, b, minText);
        painter->drawText(x + w - fm.horizontalAdvance(maxText), b, maxText);
        painter->drawText(x + w / 2 - fm.horizontalAdvance(title) / 2 - 3, b, title);
    }
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QMpxColorBar

QMpxColorBar::QMpxColorBar(QWidget* parent)
    : QWidget(parent)
{
    setMinimumHeight(30);
}

void QMpxColorBar::setColorMap(ColorMap* map)
{
    colorMap = map;
    // Dropped before the checks, so that a null or empty map leaves no old colours behind.
    strip = QImage();
    if (!map || map->getCount() == 0 || !map->getColors())
        return;
    const unsigned int n = map->getCount();
    const unsigned int* colors = map->getColors();
    // One column per colour; the 15 rows match the height paint() draws, so only the width is
    // scaled. Colours are stored unconverted and must therefore be 0xAARRGGBB: an alpha of 0 would
    // be invisible.
    strip = QImage(int(n), 15, QImage::Format_ARGB32);
    for (int row = 0; row < 15; ++row) {
        auto* line = reinterpret_cast<uint32_t*>(strip.scanLine(row));
        for (unsigned int i = 0; i < n; ++i)
            line[i] = colors[i];
    }
}

QList<QString> QMpxColorBar::labelTexts() const
{
    QList<QString> texts{niceText(minimum)};
    // Labels at the quarters. Linear, 0 to 255 gives 63.75, 127.5 and 191.25; logarithmic, 0 to
    // 10000 gives 10, 100 and 1000, as the exponent is what gets divided. Equal ends are caught
    // because log10(0) is minus infinity.
    for (int i = 1; i <= 3; ++i) {
        double value;
        if (logScale)
            value = maximum == minimum ? 1 : std::pow(10.0, std::log10(maximum - minimum) * 0.25 * i);
        else
            value = minimum + (maximum - minimum) * 0.25 * i;
        texts.append(niceText(value));
    }
    texts.append(niceText(maximum));
    return texts;
}

QList<int> QMpxColorBar::labelLefts(const QFontMetrics& fm, int width) const
{
    // Returns offsets from the bar's left edge, with -1 for a label to omit. The outer labels
    // align with the bar's ends, the inner three are centred on their ticks.
    const QList<QString> texts = labelTexts();
    const double q = width * 0.25;
    int left[5], right[5];
    for (int i = 0; i < 5; ++i) {
        const int advance = fm.horizontalAdvance(texts[i]);
        if (i == 0)
            left[i] = 0;
        else if (i == 4)
            left[i] = int(4 * q - advance);
        else
            left[i] = int(i * q - advance / 2);
        right[i] = left[i] + advance;
    }
    const int gap = fm.horizontalAdvance(QLatin1Char(' '));
    QList<int> lefts(5, -1);
    QList<int> placed;
    // The order is the priority: both ends, then the middle, then the quarters, each kept only if
    // a space's width clear of those already placed. With width 100, advances of 30 and a gap of
    // 4, the lefts are 0, 10, 35, 60 and 70; the middle just fits (35 >= 34, 70 >= 69), and both
    // quarters are dropped.
    for (int i : {0, 4, 2, 1, 3}) {
        bool clear = true;
        for (int j : placed)
            clear = clear && (left[i] >= right[j] + gap || left[j] >= right[i] + gap);
        if (!clear)
            continue;
        lefts[i] = left[i];
        placed.append(i);
    }
    return lefts;
}

void QMpxColorBar::paint(QPainter* painter, unsigned int x_, unsigned int y_, unsigned int width_) const
{
    if (!colorMap)
        return;
    const int x = int(x_), y = int(y_), width = int(width_);
    const double q = width * 0.25;
    if (!strip.isNull())
        painter->drawImage(QRect(x, y, width, 15), strip);
    // Ticks and lines are black, but the labels use the caller's pen, so it is put back after each
    // black stroke.
    const QPen pen = painter->pen();
    const QFontMetrics fm = painter->fontMetrics();
    const int base = y + 15 + fm.lineSpacing();
    auto tick = [&](int tx) {
        painter->setPen(Qt::black);
        painter->drawLine(tx, y + 10, tx, y + 15);
        painter->setPen(pen);
    };
    const QList<QString> texts = labelTexts();
    // In a narrow bar labels that would run together are left out rather than overprinted.
    const QList<int> lefts = labelLefts(fm, width);

    painter->setPen(Qt::black);
    painter->drawLine(x, y + 15, x + width - 1, y + 15);
    painter->drawLine(x, y + 10, x, y + 15);
    painter->setPen(pen);
    for (int i = 1; i <= 3; ++i)
        tick(int(i * q + x));
    for (int i = 0; i < 5; ++i)
        if (lefts[i] >= 0 || i == 0)
            painter->drawText(x + std::max(lefts[i], 0), base, texts[i]);
    // One pixel inward, so that the last tick meets the final pixel of the horizontal line, x +
    // width - 1.
    tick(int(x + 4 * q - 1));
}

int QMpxColorBar::getColorbarHeight() const
{
    return fontMetrics().lineSpacing() + 15;
}

QSize QMpxColorBar::sizeHint() const
{
    return QSize(100, 35);
}

void QMpxColorBar::paintEvent(QPaintEvent*)
{
    if (!colorMap)
        return;
    QPainter painter(this);
    paint(&painter, 0, 0, unsigned(width()));
}
