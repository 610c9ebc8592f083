/*
 * Builds colour tables for plots and draws one of them as a vertical bar. A map owns its array of
 * packed colours and replaces it as a whole when another table is chosen. The bar copies the
 * colours into a small image in setColorMap, so a later change to the map shows after that call is
 * made again.
 */
#include "colormap.h"
#include "qwplot.h"

#include <QPainter>

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// QWColorMap: the tables come from the frame display's builders, so both always agree.

QWColorMap::QWColorMap(unsigned int* colors_, unsigned int count_)
    : count(colors_ ? count_ : 0)
    , colors(colors_)
{
}

QWColorMap::QWColorMap(DefaultColorMap map)
{
    setColorMap(map);
}

QWColorMap::~QWColorMap()
{
    // An array handed to the constructor is deleted here too, so it must come from new[].
    delete[] colors;
}

void QWColorMap::setColorMap(DefaultColorMap map)
{
    // A value above InvertedGray leaves the present table as it is.
    if (map > InvertedGray)
        return;
    const ColorMap built(static_cast<ColorMap::DefaultColorMap>(map));
    delete[] colors;
    count = built.count;
    // The built table holds count + 1 colours, and the extra one is copied too.
    colors = new unsigned int[size_t(count) + 1];
    std::copy(built.colors, built.colors + count + 1, colors);
    underRangeColor = built.underRangeColor;
    overRangeColor = built.overRangeColor;
    specialColor = built.specialColor;
    defaultColorMap = map;
}

void QWColorMap::setJetMap()
{
    setColorMap(Jet);
}

void QWColorMap::setJetMapWhite()
{
    setColorMap(JetWhite);
}

void QWColorMap::setCoolWarm()
{
    setColorMap(CoolWarm);
}

// ---------------------------------------------------------------------------------------------
// QWColorBar

QWColorBar::QWColorBar(QWAxis* axis_)
    : axis(axis_)
{
}

void QWColorBar::setColorMap(QWColorMap* map)
{
    if (!map || map->count == 0 || !map->colors) {
        image = QImage();
        return;
    }
    const int n = int(map->count);
    image = QImage(15, n, QImage::Format_ARGB32);
    // One row per colour, the first colour at the bottom.
    for (int i = 0; i < n; ++i) {
        // Rows count from the top: with 256 colours, colour 0 goes to row 255.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(n - 1 - i));
        std::fill(row, row + 15, static_cast<QRgb>(map->colors[i]));
    }
}

void QWColorBar::paint(QPainter* painter)
{
    if (image.isNull())
        return;
    painter->save();
    painter->drawImage(QRect(rect.left() + barOffset, rect.top(), 15, rect.height()), image);
    painter->restore();
}
