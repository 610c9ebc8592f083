// The layered plot: a frame whose axes, labels, legends, grid, colour bar and data area are
// layout items placed in the cells of grids (layers). Plug-ins reach the items through the
// plot's public members and change them directly. Everything here belongs to the GUI thread
// and takes no locks; producers on other threads hand their data over by queued signals.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QList>
#include <QLocale>
#include <QPen>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QVector>

#include <cstdint>
#include <vector>

class QPainter;
class QWPlot;
class QWAxis;
class QWColorBar;
class QWDataArea;
class QWDLayer;
class QWGrid;
class QWLabel;
class QWLegend;

// ---------------------------------------------------------------------------------------------
// Layout

// Anything the plot lays out in a cell. Mouse coordinates are widget pixels; the base handlers
// do nothing.
class QWLayoutItem
{
public:
    QWLayoutItem() = default;
    virtual ~QWLayoutItem() = default;
    QWLayoutItem(const QWLayoutItem&) = delete;
    QWLayoutItem& operator=(const QWLayoutItem&) = delete;

    // Wanted width and height in pixels; -1 asks for all free room ("stretch").
    virtual int widthHint(QPainter* painter) = 0;
    virtual int heightHint(QPainter* painter) = 0;
    // True when the hints may have changed since the last layout.
    virtual bool sizeHintsChanged() = 0;
    virtual const char* className() = 0;
    virtual void paint(QPainter* painter) = 0;
    virtual void mouseDraggingStart(int x, int y, Qt::MouseButton button);
    virtual void mouseDraggingStop(int x, int y, Qt::MouseButton button);
    virtual void mouseDragging(int x, int y, Qt::MouseButton button);
    virtual void mouseDoubleClick(int x, int y, Qt::MouseButton button);
    virtual void mouseMove(int x, int y);
    virtual void mousePressed(int x, int y, Qt::MouseButton button);
    virtual void mouseReleased(int x, int y, Qt::MouseButton button);
    virtual void mouseWheelEvent(int x, int y, int delta);
    virtual void mouseEnter();
    virtual void mouseLeave();
    virtual void setRect(QRect r);
    virtual void setVisible(bool v);

    QRect rect;
    bool visible = true;
};

// Items sharing one cell (the grid under the data area). Owns its items.
class QWLayoutItemGroup : public QWLayoutItem
{
public:
    QWLayoutItemGroup() = default;
    ~QWLayoutItemGroup() override;

    void clear();
    // Takes ownership.
    void addItem(QWLayoutItem* item);

    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override;
    const char* className() override { return "QWLayoutItemGroup"; }
    void paint(QPainter* painter) override;
    void setRect(QRect r) override;
    void mouseDraggingStart(int x, int y, Qt::MouseButton button) override;
    void mouseDraggingStop(int x, int y, Qt::MouseButton button) override;
    void mouseDragging(int x, int y, Qt::MouseButton button) override;
    void mouseDoubleClick(int x, int y, Qt::MouseButton button) override;
    void mouseMove(int x, int y) override;
    void mouseWheelEvent(int x, int y, int delta) override;

    QList<QWLayoutItem*> items;
};

// A grid of cells, each holding one item or none. Owns its items.
class QWLayer
{
public:
    QWLayer() = default;
    virtual ~QWLayer();
    QWLayer(const QWLayer&) = delete;
    QWLayer& operator=(const QWLayer&) = delete;

    // Deletes every item and forgets the grid.
    void clear();
    // Clears, then makes cols x rows empty cells (counts below 0 are taken as 0).
    void setGrid(int cols, int rows);
    // The item of a cell; null for an empty cell or one outside the grid.
    QWLayoutItem* item(int col, int row) const;
    // Puts item into the cell (the previous one is not deleted); a cell outside the grid is
    // ignored.
    void setItem(int col, int row, QWLayoutItem* item);
    // Lays the cells out in rect from the visible items' hints, unless force is false and no
    // item reports changed hints.
    void adjustSizes(QPainter* painter, QRect& rect, bool force);
    // Paints the visible items in cell order.
    void paint(QPainter* painter);

    QList<QWLayoutItem*> items;
    QList<int> colWidths;
    QList<int> rowHeights;
    int cols = 0;
    int rows = 0;
};

// ---------------------------------------------------------------------------------------------
// Colour table and colour bar

// The plot's own colour table: the first eight predefined tables of ColorMap, built by the
// same builders, as a plain value holder.
class QWColorMap
{
public:
    enum DefaultColorMap : unsigned int {
        Gray = 0,
        Jet = 1,
        JetWhite = 2,
        Hot = 3,
        Cool = 4,
        HSL = 5,
        CoolWarm = 6,
        InvertedGray = 7,
    };

    // An empty map (no table, count 0).
    QWColorMap() = default;
    // Adopts colors (allocated with new[], freed here) as a table of count colours.
    QWColorMap(unsigned int* colors, unsigned int count);
    explicit QWColorMap(DefaultColorMap map);
    ~QWColorMap();
    QWColorMap(const QWColorMap&) = delete;
    QWColorMap& operator=(const QWColorMap&) = delete;

    // Builds a predefined table; a value outside 0-7 changes nothing.
    void setColorMap(DefaultColorMap map);
    void setJetMap();
    void setJetMapWhite();
    void setCoolWarm();

    unsigned int count = 0;
    // count + 1 entries for predefined maps (the last repeats entry count - 1).
    unsigned int* colors = nullptr;
    unsigned int underRangeColor = 0;
    unsigned int overRangeColor = 0;
    unsigned int specialColor = 0;
    DefaultColorMap defaultColorMap = Gray;
};

// The colour table as a bar 15 pixels wide over the cell's full height; its axis sits in the
// next cell.
class QWColorBar : public QWLayoutItem
{
public:
    explicit QWColorBar(QWAxis* axis);

    // Renders map into the bar's image (first colour at the bottom); the map is not kept.
    void setColorMap(QWColorMap* map);

    int widthHint(QPainter*) override { return barOffset + 15; }
    int heightHint(QPainter*) override { return -1; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "QWColorBar"; }
    void paint(QPainter* painter) override;

    QWAxis* axis;
    QImage image;
    int barOffset = 10;
};

// ---------------------------------------------------------------------------------------------
// Axis

class QWAxis : public QWLayoutItem
{
public:
    enum AxisType { AxisLeft = 1, AxisRight = 2, AxisTop = 4, AxisBottom = 8 };
    enum ScaleType { ScaleLinear = 0, ScaleLog = 1 };

    QWAxis(QWPlot* plot, AxisType type);

    // Background, and label and line colours that read on it.
    void setBackgroundColor(QColor c);
    // Sets the range (the maximum with headroom) and switches the automatic range off.
    void setRange(double min, double max);
    // The same, with headroom only when pad and the automatic flags cleared only when
    // clearAuto.
    void setRange(double min, double max, bool clearAuto, bool pad);
    // Stores the flags; when either is set, the data area recomputes its extents and this
    // axis takes them.
    void setAutoRange(bool autoMin, bool autoMax);
    // Takes the last computed extents for the ends whose flag is set.
    void applyAutoRange();
    void setScaleType(ScaleType t);
    // On a log axis, moves a minimum of exactly 0 just above 0.
    void sanitizeLogScale();
    // Value to widget pixel and back along this axis.
    double pixelToCoord(double pixel) const;
    double coordToPixel(double value) const;

    void setupTicks();
    void generateAutoTicks();
    int calculateAutoSubTickCount(double step) const;
    void setupAutoDataTimeFormat();
    void calculateMinGeometry(QPainter* painter);

    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override { return hintsChanged; }
    const char* className() override { return "QWAxis"; }
    void paint(QPainter* painter) override;
    void drawMoveButtons(QPainter* painter, QRect r);
    void drawMoveButton(QPainter* painter, QRect r, bool plus, bool pressed);

    void mouseDraggingStart(int x, int y, Qt::MouseButton button) override;
    void mouseDragging(int x, int y, Qt::MouseButton button) override;
    void mouseDraggingStop(int x, int y, Qt::MouseButton button) override;
    void mouseWheelEvent(int x, int y, int delta) override;
    void mousePressed(int x, int y, Qt::MouseButton button) override;
    void mouseReleased(int x, int y, Qt::MouseButton button) override;
    void mouseDoubleClick(int x, int y, Qt::MouseButton button) override;
    void mouseEnter() override;
    void mouseLeave() override;

    QLocale locale{QLocale::English, QLocale::UnitedStates};
    QWPlot* plot;
    QList<double> ticks;
    QList<double> subTicks;
    QList<QString> tickLabels;
    QRect plusButtonRect{0, 0, 0, 0};
    QRect minusButtonRect{0, 0, 0, 0};
    QFont font;
    QColor labelColor;
    QColor lineColor;
    QColor bgColor;
    int timeOffset = 1;
    QString dateTimeFormat = QStringLiteral("hh:mm\nd MMM");
    double rangeMin = 0;
    double rangeMax = 1;
    AxisType type;
    ScaleType scaleType = ScaleLinear;
    int vertical = 0;
    int labelMode = 0;
    bool autoSubTickCount = true;
    bool autoTickStep = true;
    bool hintsChanged = true;
    bool twoLineLabels = false;
    bool autoMin = true;
    bool autoMax = true;
    bool hovered = false;
    bool buttonPressed = false;
    bool buttonHeld = false;
    bool buttonsEnabled = true;
    int tickCount = 5;
    int subTickCount = 4;
    int tickLength = 5;
    int subTickLength = 2;
    int labelGap = 5;
    int minWidth = 0;
    int minHeight = 0;
    int extraMargin = 1;
    QPoint pressPos;
    double dragAnchor = 0;
    double tickStep = 1.0;
    double autoMinValue = 0;
    double autoMaxValue = 1;

    // The most ticks or sub ticks an axis generates; a range that would need more (a step
    // tiny against the range) gets none.
    static constexpr int kMaxTicks = 10000;

private:
    // The maximum as stored: with 1 % headroom on value axes.
    double withHeadroom(double max) const;
    // Range changed by the mouse: new ticks, automatic range off, repaint.
    void userChangedRange();
    void repaintPlot();
    // Position along the axis: y on a vertical axis, x on a horizontal one.
    int along(int x, int y) const { return vertical ? y : x; }
    void paintLabel(QPainter* painter, double pixel, const QString& text, const QFont& expFont);
};

// ---------------------------------------------------------------------------------------------
// Data

// A curve point.
struct QWDPoint {
    double x;
    double y;
};

// A point of a scatter: its cell is coloured by value.
struct QWDScatterPoint {
    double x;
    double y;
    double value;
};

// Anything drawn in a data layer.
class QWDItem
{
public:
    QWDItem(QWDLayer* layer, QWAxis* xAxis, QWAxis* yAxis);
    virtual ~QWDItem() = default;
    QWDItem(const QWDItem&) = delete;
    QWDItem& operator=(const QWDItem&) = delete;

    // Paints into clip (widget pixels).
    virtual void paint(QPainter* painter, QRect clip) = 0;
    // True when the item takes part in the automatic range.
    virtual bool hasMinMax() const = 0;
    // The X extent; the base writes 0 to both.
    virtual void minMaxX(double* min, double* max);
    // The Y extent over the points with xFrom <= x <= xTo; the base writes 0 to both.
    virtual void minMaxY(double xFrom, double xTo, double* min, double* max);

    QWDLayer* layer;
    QWAxis* xAxis;
    QWAxis* yAxis;
    bool visible = true;
};

// A curve of (x, y) points joined by straight segments.
class QWDLine : public QWDItem
{
public:
    QWDLine(QWDLayer* layer, QWAxis* x, QWAxis* y);

    // Removes all points and empties the extent; no repaint.
    virtual void clear();
    // Appends a point; with update the automatic range is recomputed and the plot repainted
    // (bulk producers pass update only with the last point).
    void addPoint(double x, double y, bool update);
    // Gives the first point at exactly x the new y, or appends (x, y) when there is none.
    void replacePoint(double x, double y, bool update);
    // Recomputes the automatic range and repaints.
    void onNewData();
    // Makes count points x0 + i * dx; y from values (a null array keeps the previous y, new
    // points start at 0). The X range runs to the far edge of the last step.
    template <typename T>
    void setData(double x0, double dx, const T* values, unsigned long count)
    {
        if (count == 0)
            return;
        points.resize(count);
        minX = x0;
        maxX = x0 + double(count) * dx;
        for (unsigned long i = 0; i < count; ++i) {
            double x = x0 + i * dx;
            points[i].x = x;
            if (x < minX)
                minX = x;
            if (x > maxX)
                maxX = x;
            if (values)
                points[i].y = static_cast<double>(values[i]);
        }
        onNewData();
    }

    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return !points.empty(); }
    void minMaxX(double* min, double* max) override;
    void minMaxY(double xFrom, double xTo, double* min, double* max) override;

    std::vector<QWDPoint> points;
    double minX = 1e300;
    double maxX = -1e300;
    QPen pen;
    QBrush brush;

    // Colours handed to the lines of a layer in turn.
    static const QRgb COLORS[21];

protected:
    // Widget pixels of the points, kept between paints so that painting allocates nothing.
    QPolygon pixels_;
};

// Bars rising from the bottom of the visible Y range.
class QWDBarLine : public QWDLine
{
public:
    QWDBarLine(QWDLayer* layer, QWAxis* x, QWAxis* y);

    // Width of a bar in X data units; -1 draws thin lines.
    virtual void setBarWidth(double width);
    // Whether the bars take part in the automatic range (also without points).
    virtual void enableMinMax(bool enable);

    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return minMaxEnabled; }

    double barWidth = 1.0;
    bool minMaxEnabled = true;
};

// Cells coloured by a value on the value axis (the colour bar's axis).
class QWDScatter : public QWDItem
{
public:
    QWDScatter(QWDLayer* layer, QWAxis* x, QWAxis* y, QWAxis* z, QWColorBar* bar);

    // Removes the points; the tracked extents stay.
    virtual void clear();
    void addPoint(double x, double y, double value, bool update);
    void onNewData();

    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return !points.empty(); }
    void minMaxX(double* min, double* max) override;
    void minMaxY(double xFrom, double xTo, double* min, double* max) override;

    std::vector<QWDScatterPoint> points;
    QWAxis* zAxis;
    QWColorBar* colorBar;
    QWColorMap colorMap{QWColorMap::Jet};
    double minX = 1e300;
    double maxX = -1e300;
    double minValue = 1e300;
    double maxValue = -1e300;
    // A negative size is in pixels, a positive one in data units.
    double cellWidth = -2;
    double cellHeight = -2;
};

// A filled rectangle in data units; a side may follow its axis's range.
class QWDHighlight : public QWDItem
{
public:
    QWDHighlight(QWDLayer* layer, QWAxis* x, QWAxis* y);

    void setAutoRange(bool autoX, bool autoY);
    // Takes the sides that follow an axis from that axis's range.
    void calculateAutoRange();

    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return false; }

    QBrush brush{Qt::yellow, Qt::SolidPattern};
    double rectX1 = 0;
    double rectY1 = 0;
    double rectX2 = 0;
    double rectY2 = 0;
    bool autoX = false;
    bool autoY = false;
};

// A set of data items shown and hidden together. Owns its items.
class QWDLayer
{
public:
    QWDLayer(QWDataArea* area, QWAxis* xAxis, QWAxis* yAxis, QWAxis* zAxis, QWColorBar* colorBar);
    virtual ~QWDLayer();
    QWDLayer(const QWDLayer&) = delete;
    QWDLayer& operator=(const QWDLayer&) = delete;

    // Paints the visible items into r (its top edge moved down by one pixel).
    virtual void paint(QPainter* painter, QRect r);
    // Deletes every item; a selection of the data area among them is dropped.
    void clear();
    void setVisible(bool v);
    // Takes ownership and files the item by its type; no colour is given.
    void addItem(QWDItem* item);
    // Takes ownership and gives the next line colour.
    void addLine(QWDLine* line);
    // New items on the given axes (null: the layer's), owned by the layer.
    QWDLine* addLine(QWAxis* x, QWAxis* y);
    QWDBarLine* addBarLine(QWAxis* x, QWAxis* y);
    QWDScatter* addScatter(QWAxis* x, QWAxis* y, QWAxis* z, QWColorBar* bar);
    QWDHighlight* addHighlight();
    void onDataChanged(QWDItem* item);
    void repaint();

    QList<QWDItem*> items;
    QList<QWDLine*> lines;
    QList<QWDScatter*> scatters;
    QList<QWDHighlight*> highlights;
    QWDataArea* area;
    QWAxis* xAxis;
    QWAxis* yAxis;
    QWAxis* zAxis;
    QWColorBar* colorBar;
    bool visible = true;

private:
    void colourLine(QWDLine* line);
};

// The cell that holds the data layers; turns mouse gestures into panning and zooming of its
// axes, or into a rectangle selection.
class QWDataArea : public QWLayoutItem
{
public:
    QWDataArea(QWPlot* plot, QWAxis* xAxis, QWAxis* yAxis, QWAxis* zAxis, QWColorBar* colorBar);
    ~QWDataArea() override;

    // Deletes every data layer (and forgets the selection rectangle).
    void clear();
    QWDLayer* addNewLayer();
    // Computes the X and Y extents of the data and gives them to the axes whose automatic
    // flags are set.
    void recalculateAutoRange();
    void onDataChanged(QWDLayer* layer);
    void repaint();

    int widthHint(QPainter*) override { return -1; }
    int heightHint(QPainter*) override { return -1; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "QWDataArea"; }
    void paint(QPainter* painter) override;
    void mouseDraggingStart(int x, int y, Qt::MouseButton button) override;
    void mouseDraggingStop(int x, int y, Qt::MouseButton button) override;
    void mouseDragging(int x, int y, Qt::MouseButton button) override;
    void mouseDoubleClick(int x, int y, Qt::MouseButton button) override;
    void mouseMove(int x, int y) override;
    void mouseWheelEvent(int x, int y, int delta) override;

    QList<QWDLayer*> dataLayers;
    QWPlot* plot;
    QWAxis* xAxis;
    QWAxis* yAxis;
    QWAxis* zAxis;
    // When set, drags draw this rectangle (owned by a layer) instead of panning.
    QWDHighlight* selection = nullptr;
    QWColorBar* colorBar;

private:
    void setSelectionCorner(bool first, int x, int y);
};

// ---------------------------------------------------------------------------------------------
// Labels, grid, legends

class QWLabel : public QWLayoutItem
{
public:
    enum LabelOrientation { LabelHorizontal = 0, LabelVertical = 1 };

    QWLabel(QString text, LabelOrientation orientation);

    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    // Returns changed and clears it.
    bool sizeHintsChanged() override;
    const char* className() override { return "QWLabel"; }
    void paint(QPainter* painter) override;

    QString text;
    QFont font;
    QColor markerColor;
    LabelOrientation orientation;
    bool changed = false;
    bool marker = false;
    int margin = 10;
};

// The data cell's background with lines at the ticks of the bottom and left axes.
class QWGrid : public QWLayoutItem
{
public:
    QWGrid(QWAxis* xAxis, QWAxis* yAxis);

    virtual void setMainGridColor(QColor c);
    virtual void setSubGridColor(QColor c);
    // Background, and grid pens that read on it.
    virtual void setBackgroundColor(QColor c);
    virtual void showMainGrid(bool show);
    virtual void showSubGrid(bool show);
    virtual QColor backgroundColor() const;

    int widthHint(QPainter*) override { return -1; }
    int heightHint(QPainter*) override { return -1; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "QWGrid"; }
    void paint(QPainter* painter) override;

    QWAxis* xAxis;
    QWAxis* yAxis;
    bool showMain = true;
    bool showSub = true;
    QPen mainPen;
    QPen subPen;
    QColor bgColor;
};

// A colour square and a text for each line of one data layer, in a row or a column.
class QWLegend : public QWLayoutItem
{
public:
    enum LegendType { LegendHorizontal = 1, LegendVertical = 2 };

    QWLegend(LegendType type, QWPlot* plot);

    // Binds the layer (not owned) and replaces the texts.
    void setDataLayerAndLegends(QWDLayer* layer, QList<QString> texts);
    void clear();
    void calculateMinGeometry(QPainter* painter);

    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "QWLegend"; }
    void paint(QPainter* painter) override;

    LegendType type;
    QWDLayer* layer = nullptr;
    QWPlot* plot;
    QList<QString> texts;
    QFont font;
    int minWidth = 0;
    int minHeight = 0;
    int pad = 5;
    int spacing = 4;
    bool fullWidth = false;

private:
    int entries() const;
};

// ---------------------------------------------------------------------------------------------
// The plot

class QWPlot : public QFrame
{
    Q_OBJECT
public:
    explicit QWPlot(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~QWPlot() override;

    void createBasicLayout();
    // Background of the plot, its four side axes and the grid.
    void setBackgroundColor(QColor c);
    // Shows x under the bottom axis and y beside the left one (each with its unit).
    void setAxisTitles(const QString& x, const QString& y);
    // Deletes the data layers and their items and empties the legends; the layout stays.
    void clear();
    // Deletes every layer and item; the item members become null.
    void clearAllItems();
    // The first item whose rectangle holds the point; null when none.
    QWLayoutItem* itemAtCoords(int x, int y);
    // Writes a PNG (or other picture by suffix) of the widget with image, else the lines as
    // text columns (the vertical form for a name ending in "vtxt"). Returns whether the file
    // was written.
    bool saveToFile(QString fileName, bool image);

    QList<QWLayer*> layers;
    QRect lastGeometry;
    QWAxis* axisBottom = nullptr;
    QWAxis* axisLeft = nullptr;
    QWAxis* axisColor = nullptr;
    QWAxis* axisTop = nullptr;
    QWAxis* axisRight = nullptr;
    QWGrid* grid = nullptr;
    QWDataArea* dataArea = nullptr;
    QWLabel* labelTitle = nullptr;
    QWLabel* labelBottom = nullptr;
    QWLabel* labelLeft = nullptr;
    QWLabel* labelTop = nullptr;
    QWLabel* labelRight = nullptr;
    QWLegend* legendBottom = nullptr;
    QWLegend* legendRight = nullptr;
    QWLayoutItem* hoveredItem = nullptr;
    QWColorBar* colorBar = nullptr;
    QColor bgColor;
    QWColorMap colorMap;
    int margins[4] = {5, 5, 5, 5};
    bool mousePressed = false;
    bool mouseEnabled = true;
    QWLayoutItem* draggedItem = nullptr;

signals:
    // The selection rectangle in data units at the end of a selection drag.
    void onSelection(double x1, double x2, double y1, double y2);

protected slots:
    void onShowContextMenu(const QPoint& point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

// A painter coordinate from a mapped value: far-away points are pulled in to a distance the
// raster engine handles, and NaN or infinity never reaches a conversion to int.
inline int qwPixel(double p)
{
    constexpr double kFar = 1 << 24;
    if (!(p > -kFar))
        return -int(kFar);
    if (!(p < kFar))
        return int(kFar);
    return int(p);
}

// Colour rule of the plot's items: black labels and lines on a light background, light grey
// on a dark one.
QColor qwTextColorFor(QColor background);
