/*
 * Lays out and paints a complete plot widget and passes mouse events to its parts. The plot
 * creates its axes, labels, legends, colour bar, grid and data area once and puts them into a
 * table of cells, whose centre stacks the data on the grid. A paint event first lets the cells
 * adjust their sizes, if the widget's geometry or a size hint has changed, and then draws the
 * visible items. Mouse handlers look up the item under the cursor by the rectangles of that last
 * layout. Layers and groups own the items, while the plot keeps plain pointers that must be reset
 * together with them.
 */
#include "qwplot.h"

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
#include <utility>

// Lightness runs from 0 to 255 and is split in the middle: white gets black text, a background of
// lightness 40 gets light grey.
QColor qwTextColorFor(QColor background)
{
    return background.lightness() >= 128 ? QColor(Qt::black) : QColor(200, 200, 200);
}

// ---------------------------------------------------------------------------------------------
// QWLayoutItem

void QWLayoutItem::mouseDraggingStart(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseDraggingStop(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseDragging(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseDoubleClick(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseMove(int, int) {}
void QWLayoutItem::mousePressed(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseReleased(int, int, Qt::MouseButton) {}
void QWLayoutItem::mouseWheelEvent(int, int, int) {}
void QWLayoutItem::mouseEnter() {}
void QWLayoutItem::mouseLeave() {}

void QWLayoutItem::setRect(QRect r)
{
    rect = r;
}

void QWLayoutItem::setVisible(bool v)
{
    visible = v;
}

// ---------------------------------------------------------------------------------------------
// QWLayoutItemGroup

QWLayoutItemGroup::~QWLayoutItemGroup()
{
    clear();
}

void QWLayoutItemGroup::clear()
{
    // The group owns its items, so the grid and the data area of the plot are deleted through
    // here.
    qDeleteAll(items);
    items.clear();
}

void QWLayoutItemGroup::addItem(QWLayoutItem* item)
{
    // Every handler walks the items without looking for holes.
    if (item)
        items.append(item);
}

namespace {

// The largest hint of the visible items; -1 (stretch) from any of them wins. Every item is
// asked: asking is how an axis refreshes its ticks before it is painted.
template <typename Hint>
int largestHint(const QList<QWLayoutItem*>& items, Hint hint)
{
    // Starting at 0 means that a group without visible items asks for no room.
    int result = 0;
    for (QWLayoutItem* item : items) {
        if (!item || !item->visible)
            continue;
        const int h = hint(item);
        result = (result == -1 || h == -1) ? -1 : std::max(result, h);
    }
    return result;
}

} // namespace

int QWLayoutItemGroup::widthHint(QPainter* painter)
{
    return largestHint(items, [painter](QWLayoutItem* i) { return i->widthHint(painter); });
}

int QWLayoutItemGroup::heightHint(QPainter* painter)
{
    return largestHint(items, [painter](QWLayoutItem* i) { return i->heightHint(painter); });
}

// Asking can reset an item's flag, as it does in QWLabel. The loop stops at the first change, so
// the flag of a later item stays set and brings another layout at the next paint.
bool QWLayoutItemGroup::sizeHintsChanged()
{
    for (QWLayoutItem* item : items)
        if (item->visible && item->sizeHintsChanged())
            return true;
    return false;
}

// The item added last is drawn on top, which is how the data comes to lie over the grid lines.
void QWLayoutItemGroup::paint(QPainter* painter)
{
    for (QWLayoutItem* item : items)
        if (item->visible)
            item->paint(painter);
}

// Every item gets the full rectangle: a group stacks its items and does not divide the space.
void QWLayoutItemGroup::setRect(QRect r)
{
    rect = r;
    for (QWLayoutItem* item : items)
        item->setRect(r);
}

// As the items share one rectangle, mouse calls go to all of them without a test of position or
// visibility.
void QWLayoutItemGroup::mouseDraggingStart(int x, int y, Qt::MouseButton button)
{
    for (QWLayoutItem* item : items)
        item->mouseDraggingStart(x, y, button);
}

void QWLayoutItemGroup::mouseDraggingStop(int x, int y, Qt::MouseButton button)
{
    for (QWLayoutItem* item : items)
        item->mouseDraggingStop(x, y, button);
}

void QWLayoutItemGroup::mouseDragging(int x, int y, Qt::MouseButton button)
{
    for (QWLayoutItem* item : items)
        item->mouseDragging(x, y, button);
}

void QWLayoutItemGroup::mouseDoubleClick(int x, int y, Qt::MouseButton button)
{
    for (QWLayoutItem* item : items)
        item->mouseDoubleClick(x, y, button);
}

void QWLayoutItemGroup::mouseMove(int x, int y)
{
    for (QWLayoutItem* item : items)
        item->mouseMove(x, y);
}

void QWLayoutItemGroup::mouseWheelEvent(int x, int y, int delta)
{
    for (QWLayoutItem* item : items)
        item->mouseWheelEvent(x, y, delta);
}

// ---------------------------------------------------------------------------------------------
// QWLayer

QWLayer::~QWLayer()
{
    clear();
}

void QWLayer::clear()
{
    // Empty cells hold null, which delete accepts.
    qDeleteAll(items);
    items.clear();
    colWidths.clear();
    rowHeights.clear();
    // The counts go with the cells, so that no index reaches past the emptied lists.
    cols = 0;
    rows = 0;
}

// Deletes the former cells first. The width and height lists get their full length here because
// adjustSizes writes to them by index.
void QWLayer::setGrid(int cols_, int rows_)
{
    clear();
    cols = std::max(cols_, 0);
    rows = std::max(rows_, 0);
    items.fill(nullptr, cols * rows);
    colWidths.fill(0, cols);
    rowHeights.fill(0, rows);
}

QWLayoutItem* QWLayer::item(int col, int row) const
{
    if (col < 0 || col >= cols || row < 0 || row >= rows)
        return nullptr;
    // Cells are stored row by row: in a grid of 8 columns, column 2 of row 3 is entry 2 + 3 * 8 =
    // 26.
    return items[col + row * cols];
}

// The layer owns the item from here on. An item already in the cell is replaced without being
// deleted, and outside the grid nothing is stored, so the caller still owns the new item.
void QWLayer::setItem(int col, int row, QWLayoutItem* item)
{
    if (col < 0 || col >= cols || row < 0 || row >= rows)
        return;
    items[col + row * cols] = item;
}

// Measures all columns and rows, then walks the cells and hands out rectangles. Without force it
// returns early unless an item reports a change, and the rectangles of the last layout stay valid.
void QWLayer::adjustSizes(QPainter* painter, QRect& rect, bool force)
{
    if (!force) {
        bool changed = false;
        for (QWLayoutItem* it : items)
            if (it && it->sizeHintsChanged()) {
                changed = true;
                break;
            }
        if (!changed)
            return;
    }
    // Sizes of the columns and rows: the largest hint of their visible items, -1 to stretch.
    auto measure = [&](int count, int cells, auto cellItem, auto hint, QList<int>& out) {
        int used = 0;
        for (int i = 0; i < count; ++i) {
            int size = 0;
            for (int j = 0; j < cells; ++j) {
                QWLayoutItem* it = cellItem(i, j);
                if (!it || !it->visible)
                    continue;
                // Every visible item is asked, as in largestHint.
                const int h = hint(it);
                size = (size == -1 || h == -1) ? -1 : std::max(size, h);
            }
            out[i] = size;
            // A stretching line is left out of the sum, as adding its -1 would make the remainder
            // one pixel too large.
            if (size > 0)
                used += size;
        }
        return used;
    };
    // Columns are measured over their rows, and the second call swaps the two roles, so one lambda
    // serves both directions.
    int usedW = measure(
        cols, rows, [&](int c, int r) { return item(c, r); }, [&](QWLayoutItem* it) { return it->widthHint(painter); },
        colWidths);
    int usedH = measure(
        rows, cols, [&](int r, int c) { return item(c, r); }, [&](QWLayoutItem* it) { return it->heightHint(painter); },
        rowHeights);
    // What the fixed sizes leave goes to the stretching column or row: a width of 600 with columns
    // of 50 and 80 leaves 470. Each stretching column takes the whole remainder, so the cells fit
    // the rectangle with just one per direction.
    const int freeW = rect.width() - usedW;
    const int freeH = rect.height() - usedH;
    int y = rect.top();
    for (int r = 0; r < rows; ++r) {
        const int h = rowHeights[r] == -1 ? freeH : rowHeights[r];
        int x = rect.left();
        for (int c = 0; c < cols; ++c) {
            const int w = colWidths[c] == -1 ? freeW : colWidths[c];
            // Hidden items get a rectangle too. If nothing visible shares their row, or their
            // column, it has no height or width, and itemAtCoords cannot hit it.
            if (QWLayoutItem* it = item(c, r))
                it->setRect(QRect(QPoint(x, y), QPoint(x + w - 1, y + h - 1)));
            x += w;
        }
        y += h;
    }
}

void QWLayer::paint(QPainter* painter)
{
    for (QWLayoutItem* it : items)
        if (it && it->visible)
            it->paint(painter);
}

// ---------------------------------------------------------------------------------------------
// QWLabel

QWLabel::QWLabel(QString text_, LabelOrientation orientation_)
    : text(std::move(text_))
    , markerColor(QColor::fromRgb(QWDLine::COLORS[0]))
    , orientation(orientation_)
{
    font.setPointSize(16);
}

// A horizontal label stretches along its text and has a fixed height. A vertical one is the
// reverse, with the height of one text line plus the margin as its width.
int QWLabel::widthHint(QPainter* painter)
{
    if (orientation == LabelHorizontal)
        return -1;
    return painter->fontMetrics().height() + margin;
}

int QWLabel::heightHint(QPainter* painter)
{
    if (orientation == LabelVertical)
        return -1;
    return painter->fontMetrics().height() + margin;
}

// Reading the flag clears it, so one change causes one layout. Code that changes the text has to
// set the flag, as setAxisTitles does.
bool QWLabel::sizeHintsChanged()
{
    bool c = changed;
    changed = false;
    return c;
}

void QWLabel::paint(QPainter* painter)
{
    const int w = painter->fontMetrics().horizontalAdvance(text);
    auto drawIn = [&](QRect r) {
        painter->drawText(r, Qt::AlignCenter, text);
        if (marker) {
            // m is where the centred text begins. For a rectangle from 0 with a width of 400 and a
            // text of 100 it is 150, and the marker covers columns 140 to 145.
            const int m = r.left() + r.width() / 2 - w / 2;
            painter->fillRect(QRect(QPoint(m - 10, r.top() + 10), QPoint(m - 5, r.top() + 15)), markerColor);
        }
    };
    if (orientation == LabelHorizontal) {
        drawIn(rect);
        return;
    }
    // Rotated so that the text reads from bottom to top.
    painter->rotate(-90);
    // After the rotation a point (a, b) lands at (b, -a) of the widget, hence the swapped and
    // negated edges. Left 10, right 29, top 100 and bottom 299 turn into x from -299 to -100 and y
    // from 10 to 29.
    drawIn(QRect(QPoint(-rect.bottom(), rect.left()), QPoint(-rect.top(), rect.right())));
    // Turned back by hand, since the painter's state is not saved here and the next item expects
    // upright coordinates.
    painter->rotate(90);
}

// ---------------------------------------------------------------------------------------------
// QWGrid

QWGrid::QWGrid(QWAxis* xAxis_, QWAxis* yAxis_)
    : xAxis(xAxis_)
    , yAxis(yAxis_)
    , bgColor(xAxis_ ? xAxis_->bgColor : QColor(Qt::white))
{
    // Has to run before the styles are set, because it builds new pens and would undo them.
    setBackgroundColor(bgColor);
    mainPen.setStyle(Qt::SolidLine);
    subPen.setStyle(Qt::DotLine);
}

void QWGrid::setMainGridColor(QColor c)
{
    mainPen = QPen(c, 1, Qt::SolidLine);
}

void QWGrid::setSubGridColor(QColor c)
{
    subPen = QPen(c, 1, Qt::DotLine);
}

// Replaces both pens, so colours chosen earlier with setMainGridColor or setSubGridColor are lost
// and the sub grid becomes solid. Call those two afterwards.
void QWGrid::setBackgroundColor(QColor c)
{
    bgColor = c;
    const bool light = c.lightness() >= 128;
    mainPen = QPen(light ? QColor(230, 230, 230) : QColor(80, 80, 80), 1, Qt::SolidLine);
    subPen = QPen(light ? QColor(230, 230, 230) : QColor(77, 77, 77), 1, Qt::SolidLine);
}

void QWGrid::showMainGrid(bool show)
{
    showMain = show;
}

void QWGrid::showSubGrid(bool show)
{
    showSub = show;
}

QColor QWGrid::backgroundColor() const
{
    return bgColor;
}

void QWGrid::paint(QPainter* painter)
{
    painter->save();
    painter->fillRect(rect, bgColor);
    auto lines = [&](const QPen& pen, const QList<double>& xs, const QList<double>& ys) {
        painter->setPen(pen);
        if (xAxis) {
            for (double t : xs) {
                const double p = xAxis->coordToPixel(t);
                // Ticks outside the rectangle are skipped, and so is a NaN position, which fails
                // both comparisons.
                if (p >= rect.left() && p <= rect.right())
                    painter->drawLine(int(p), rect.top(), int(p), rect.bottom());
            }
        }
        if (yAxis) {
            for (double t : ys) {
                const double p = yAxis->coordToPixel(t);
                if (p >= rect.top() && p <= rect.bottom())
                    painter->drawLine(rect.left(), int(p), rect.right(), int(p));
            }
        }
    };
    static const QList<double> none;
    // The sub grid comes first so that main lines cover it where both fall on the same pixel.
    lines(subPen, xAxis ? xAxis->subTicks : none, yAxis ? yAxis->subTicks : none);
    lines(mainPen, xAxis ? xAxis->ticks : none, yAxis ? yAxis->ticks : none);
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWLegend

QWLegend::QWLegend(LegendType type_, QWPlot* plot_)
    : type(type_)
    , plot(plot_)
{
    minWidth = type == LegendHorizontal ? -1 : 0;
    minHeight = type == LegendHorizontal ? 0 : -1;
}

// The legend keeps a plain pointer to the layer and does not own it, so it has to be cleared or
// given another layer when that one is deleted.
void QWLegend::setDataLayerAndLegends(QWDLayer* layer_, QList<QString> texts_)
{
    layer = layer_;
    texts = std::move(texts_);
}

void QWLegend::clear()
{
    layer = nullptr;
    texts.clear();
}

// Lines and texts are paired by index, so the shorter list decides: three lines with two texts
// give two entries.
int QWLegend::entries() const
{
    if (!layer)
        return 0;
    return int(std::min<qsizetype>(layer->lines.size(), texts.size()));
}

void QWLegend::calculateMinGeometry(QPainter* painter)
{
    // With no entries these values stand: the size is 0 across the legend's direction, so an empty
    // legend takes no room.
    minWidth = type == LegendHorizontal ? -1 : 0;
    minHeight = type == LegendHorizontal ? 0 : -1;
    const int n = entries();
    if (n == 0)
        return;
    painter->save();
    painter->setFont(font);
    const QFontMetrics fm = painter->fontMetrics();
    const int h = fm.height();
    if (type == LegendHorizontal) {
        minWidth = -1;
        minHeight = h + 2 * pad;
    } else {
        int longest = 0;
        // The text with the most characters stands for the widest one and is the only one measured
        // in pixels.
        for (int i = 1; i < n; ++i)
            if (texts[i].size() > texts[longest].size())
                longest = i;
        minHeight = -1;
        minWidth = h + fm.horizontalAdvance(texts[longest]) + 3 * pad + spacing;
    }
    painter->restore();
}

int QWLegend::widthHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minWidth;
}

int QWLegend::heightHint(QPainter* painter)
{
    calculateMinGeometry(painter);
    return minHeight;
}

void QWLegend::paint(QPainter* painter)
{
    const int n = entries();
    if (n == 0)
        return;
    painter->save();
    painter->setFont(font);
    const QFontMetrics fm = painter->fontMetrics();
    const int h = fm.height();
    int left = rect.left();
    int right = rect.right();
    // The box then spans the widget and not just its cell. For a horizontal legend this moves the
    // left edge alone, as its box ends after the last entry.
    if (fullWidth && plot) {
        left = pad + 1;
        right = plot->width() - pad - 2;
    }
    const int top = rect.top();
    if (type == LegendHorizontal) {
        int c = pad;
        for (int i = 0; i < n; ++i) {
            painter->fillRect(QRect(left + c, top + 2 * pad + 2, h / 2, h / 2), layer->lines[i]->pen.color());
            painter->drawText(QPoint(left + c + h / 2 + spacing, top + h / 2 + 2 + 2 * pad), texts[i]);
            // An entry advances by the line height, its text and two gaps. If h were 20, the text
            // 60 wide and spacing 5, the next entry would start 90 pixels further on.
            c += h + fm.horizontalAdvance(texts[i]) + 2 * spacing;
        }
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRect(QPoint(left, top + pad), QPoint(left + c - 1, rect.bottom())));
    } else {
        const int g = h / 2;
        // c starts half a line below the padding and grows by h + pad per entry. The frame is
        // drawn from its final value, so it closes below the last entry and not at the end of the
        // rectangle.
        int c = pad + g;
        for (int i = 0; i < n; ++i) {
            painter->fillRect(QRect(left + pad, top + c, g, g), layer->lines[i]->pen.color());
            painter->drawText(QPoint(left + pad + g + spacing, top + c + h / 2), texts[i]);
            c += h + pad;
        }
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRect(QPoint(left, top), QPoint(right - pad, top + c - 1)));
    }
    painter->restore();
}

// ---------------------------------------------------------------------------------------------
// QWPlot

QWPlot::QWPlot(QWidget* parent, Qt::WindowFlags flags)
    : QFrame(parent, flags)
    , bgColor(Qt::white)
{
    // A dark theme's base colour becomes the background; with a light theme it stays white.
    const QColor base = palette().color(QPalette::Current, QPalette::Base);
    if (base.lightness() < 128)
        bgColor = base;
    setFrameShape(QFrame::StyledPanel);
    update();
    lastGeometry = geometry();
    // Comes before the lines below, which need the data area and hand the background to the axes
    // and the grid made here.
    createBasicLayout();
    dataArea->addNewLayer();
    connect(this, &QWidget::customContextMenuRequested, this, &QWPlot::onShowContextMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setBackgroundColor(bgColor);
}

QWPlot::~QWPlot()
{
    clearAllItems();
}

// Axes are created first because the grid, the colour bar and the data area take pointers to them.
// Every item made here must end in a cell or in the group, since nothing else deletes it.
void QWPlot::createBasicLayout()
{
    axisBottom = new QWAxis(this, QWAxis::AxisBottom);
    axisLeft = new QWAxis(this, QWAxis::AxisLeft);
    axisColor = new QWAxis(this, QWAxis::AxisRight);
    axisTop = new QWAxis(this, QWAxis::AxisTop);
    axisRight = new QWAxis(this, QWAxis::AxisRight);
    grid = new QWGrid(axisBottom, axisLeft);

    labelTitle = new QWLabel(QStringLiteral("Graph Title"), QWLabel::LabelHorizontal);
    labelBottom = new QWLabel(QStringLiteral("Axis X"), QWLabel::LabelHorizontal);
    labelLeft = new QWLabel(QStringLiteral("Axis Y"), QWLabel::LabelVertical);
    labelTop = new QWLabel(QStringLiteral("Axis X"), QWLabel::LabelHorizontal);
    labelRight = new QWLabel(QStringLiteral("Axis Y"), QWLabel::LabelVertical);

    colorBar = new QWColorBar(axisColor);
    dataArea = new QWDataArea(this, axisBottom, axisLeft, axisColor, colorBar);
    legendBottom = new QWLegend(QWLegend::LegendHorizontal, this);
    legendRight = new QWLegend(QWLegend::LegendVertical, this);

    auto* layer = new QWLayer;
    layers.append(layer);
    layer->setGrid(8, 7);
    auto* group = new QWLayoutItemGroup;
    // The grid is added before the data area, as the order of adding is the order of painting.
    group->addItem(grid);
    group->addItem(dataArea);
    auto place = [layer](int col, int row, QWLayoutItem* item, bool shown) {
        layer->setItem(col, row, item);
        item->setVisible(shown);
    };
    place(2, 0, labelTitle, false);
    place(2, 1, labelTop, false);
    place(2, 2, axisTop, false);
    place(0, 3, labelLeft, false);
    place(1, 3, axisLeft, true);
    place(2, 3, group, true);
    place(3, 3, axisRight, false);
    place(4, 3, labelRight, false);
    place(5, 3, colorBar, false);
    place(6, 3, axisColor, false);
    place(7, 3, legendRight, true);
    place(2, 4, axisBottom, true);
    place(2, 5, labelBottom, false);
    place(2, 6, legendBottom, true);

    // The map has to be filled before the bar gets it, because the bar reads the colours during
    // the call.
    colorMap.setJetMap();
    colorBar->setColorMap(&colorMap);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
}

void QWPlot::setBackgroundColor(QColor c)
{
    bgColor = c;
    for (QWAxis* axis : {axisBottom, axisLeft, axisTop, axisRight})
        if (axis)
            axis->setBackgroundColor(c);
    if (grid)
        grid->setBackgroundColor(c);
}

void QWPlot::setAxisTitles(const QString& x, const QString& y)
{
    for (auto [label, text] : {std::pair{labelBottom, x}, std::pair{labelLeft, y}}) {
        if (!label)
            continue;
        label->text = text;
        // Makes the next paint lay out the cells again, so that a label shown for the first time
        // gets its room. An empty title shows its label as well and takes the same space.
        label->changed = true;
        label->setVisible(true);
    }
    update();
}

// Deletes all data layers, including the one made by the constructor, so new data needs
// addNewLayer first. The legends are cleared too because they may point to a deleted layer. Axes,
// labels and their settings remain.
void QWPlot::clear()
{
    if (!dataArea)
        return;
    dataArea->clear();
    if (legendBottom)
        legendBottom->clear();
    if (legendRight)
        legendRight->clear();
}

void QWPlot::clearAllItems()
{
    if (legendBottom)
        legendBottom->clear();
    if (legendRight)
        legendRight->clear();
    if (dataArea)
        dataArea->clear();
    // Deletes the items through their cells. After that each pointer below refers to freed memory
    // and must be reset; a hoveredItem left behind would be called by the next mouse move.
    qDeleteAll(layers);
    layers.clear();
    axisBottom = axisLeft = axisColor = axisTop = axisRight = nullptr;
    grid = nullptr;
    dataArea = nullptr;
    labelTitle = labelBottom = labelLeft = labelTop = labelRight = nullptr;
    legendBottom = legendRight = nullptr;
    colorBar = nullptr;
    hoveredItem = nullptr;
    draggedItem = nullptr;
}

// Returns the first hit in cell order. A group is returned as a whole and passes the event on to
// its own items.
QWLayoutItem* QWPlot::itemAtCoords(int x, int y)
{
    for (QWLayer* layer : layers)
        for (QWLayoutItem* item : layer->items)
            if (item && item->rect.contains(x, y))
                return item;
    return nullptr;
}

// Returns true if the save helper reports an empty error text. A picture shows the widget as
// drawn, while the text form holds the points of lines, those in hidden layers included, and
// leaves out scatters and highlights.
bool QWPlot::saveToFile(QString fileName, bool image)
{
    if (image) {
        QPixmap pixmap(size());
        render(&pixmap, QPoint(), QRegion(rect()), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        return zv::saveImageFile(pixmap.toImage(), fileName).isEmpty();
    }
    QByteArray text;
    QList<const QWDLine*> lines;
    if (dataArea)
        for (const QWDLayer* layer : dataArea->dataLayers)
            for (const QWDLine* line : layer->lines)
                lines.append(line);
    QTextStream out(&text, QIODevice::WriteOnly);
    if (fileName.endsWith(QStringLiteral("vtxt"))) {
        // One row per point index, with an x and a y column for each line. Shorter lines are
        // filled with two tabs to keep the columns aligned: lines of 3 and 2 points give three
        // rows, the last ending in two empty fields.
        size_t n = 0;
        for (const QWDLine* line : lines)
            n = std::max(n, line->points.size());
        for (size_t i = 0; i < n; ++i) {
            for (const QWDLine* line : lines) {
                if (i < line->points.size())
                    out << line->points[i].x << '\t' << line->points[i].y << '\t';
                else
                    out << "\t\t";
            }
            out << '\n';
        }
    } else {
        // Here each line takes two rows, all its x values and then all its y values, so lines of
        // different length need no filling.
        for (const QWDLine* line : lines) {
            for (const QWDPoint& p : line->points)
                out << p.x << '\t';
            out << '\n';
            for (const QWDPoint& p : line->points)
                out << p.y << '\t';
            out << '\n';
        }
    }
    // The stream buffers its output, and without the flush the end of the data could be missing
    // from the array.
    out.flush();
    return zv::saveFileData(fileName, text).isEmpty();
}

void QWPlot::onShowContextMenu(const QPoint& point)
{
    QMenu menu;
    menu.addAction(QStringLiteral("Save to file..."));
    // exec returns null when the menu is closed without a choice.
    if (!menu.exec(mapToGlobal(point)))
        return;
    const QString png = QStringLiteral("PNG Image (*.png)");
    const QString filters = QStringLiteral("ASCII (*.txt);;ASCII Vertical (*.vtxt);;") + png;
    QString selected;
    const QString name = QFileDialog::getSaveFileName(
        nullptr, QStringLiteral("Save plot to file"), QString(),
        filters, &selected);
    // "plot.png" typed under "ASCII" is saved as a picture.
    selected = saveFilterForName(filters.split(QStringLiteral(";;")), selected, name);
    // An empty name means that the dialog was cancelled, which is not reported as a failure.
    if (!name.isEmpty() && !saveToFile(name, selected == png))
        QMessageBox::warning(this, QStringLiteral("Save plot to file"), zv::saveFailedText(name, zv::lastSaveError()));
}

void QWPlot::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect inner(QPoint(1, 1), QPoint(width() - 2, height() - 2));
    painter.fillRect(inner, bgColor);
    // The margins are in the order left, top, right, bottom, and the last two are negated to move
    // those edges inwards.
    QRect layout = inner.adjusted(margins[0], margins[1], -margins[2], -margins[3]);
    // A move or resize forces a new layout. The comparison has to come before lastGeometry is
    // updated at the end.
    const bool force = geometry() != lastGeometry;
    for (QWLayer* layer : layers) {
        layer->adjustSizes(&painter, layout, force);
        layer->paint(&painter);
    }
    lastGeometry = geometry();
}

void QWPlot::wheelEvent(QWheelEvent* event)
{
    QFrame::wheelEvent(event);
    // The switch stops the plot's items from reacting; the base class has already had the event.
    if (!mouseEnabled)
        return;
    const QPointF p = event->position();
    // The delta is passed on in Qt's unit, 120 for one step of a common mouse wheel.
    if (QWLayoutItem* item = itemAtCoords(int(p.x()), int(p.y())))
        item->mouseWheelEvent(int(p.x()), int(p.y()), event->angleDelta().y());
}

void QWPlot::mouseMoveEvent(QMouseEvent* event)
{
    QFrame::mouseMoveEvent(event);
    if (!mouseEnabled)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
    // The item pressed at the start keeps getting the moves, even when the cursor has left its
    // rectangle. For move events Qt gives NoButton here, so the button held is known from
    // mouseDraggingStart.
    if (mousePressed && draggedItem)
        draggedItem->mouseDragging(x, y, event->button());
    QWLayoutItem* item = itemAtCoords(x, y);
    if (item != hoveredItem && hoveredItem)
        hoveredItem->mouseLeave();
    // Called on each move over the item, not just on entry, so a handler has to bear repeated
    // calls.
    if (item)
        item->mouseEnter();
    hoveredItem = item;
}

void QWPlot::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (!mouseEnabled)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
    mousePressed = true;
    QWLayoutItem* item = itemAtCoords(x, y);
    if (item) {
        item->mousePressed(x, y, event->button());
        item->mouseDraggingStart(x, y, event->button());
    }
    // Null when the press hit no item, and the moves that follow then drag nothing.
    draggedItem = item;
}

void QWPlot::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    if (!mouseEnabled)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
    QWLayoutItem* item = itemAtCoords(x, y);
    if (item && mousePressed) {
        item->mouseDraggingStop(x, y, event->button());
        item->mouseReleased(x, y, event->button());
    }
    // Reset even if the release hits no item; otherwise later moves would go on dragging.
    mousePressed = false;
    draggedItem = nullptr;
}

void QWPlot::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt's default handler calls mousePressEvent, so the item gets a press and a drag start before
    // the double click itself.
    QFrame::mouseDoubleClickEvent(event);
    if (!mouseEnabled)
        return;
    const int x = int(event->position().x());
    const int y = int(event->position().y());
    if (QWLayoutItem* item = itemAtCoords(x, y))
        item->mouseDoubleClick(x, y, event->button());
}

void QWPlot::leaveEvent(QEvent*) {}
