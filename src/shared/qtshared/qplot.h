// The simple plot: layers of curves and vertical markers over decimal axes that share a
// power-of-ten factor, with a dashed grid, panning, wheel zoom, plus and minus buttons beside
// the axes and export to a picture or tab-separated text. GUI thread only; it has no signals.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QList>
#include <QPolygon>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;
class QPlot;

struct QPlotPoint {
    double x;
    double y;
};

// Anything drawn in the plot. An extent of minimum 1e300 and maximum -1e300 is empty and
// ignored by every range computation.
class QPlotObject
{
public:
    QPlotObject() = default;
    virtual ~QPlotObject() = default;
    QPlotObject(const QPlotObject&) = delete;
    QPlotObject& operator=(const QPlotObject&) = delete;

    // Draws into the data area; a point (x, y) lies at column left + int((x - xMin) / xScale +
    // 0.5) and row bottom - int((y - yMin) / yScale + 0.5).
    virtual void draw(QPainter* painter, QRect dataArea, double xScale, double yScale, double xMin, double yMin) = 0;
    virtual void setParentPlot(QPlot* plot);
    virtual void updateMinMaxX() = 0;
    virtual void updateMinMaxY() = 0;

    QPlot* parentPlot = nullptr;
    double minX = 1e300;
    double minY = 1e300;
    double maxX = -1e300;
    double maxY = -1e300;
};

class QPlotLine : public QPlotObject
{
public:
    enum DrawStyle { Points = 0, Bars = 1, Steps = 2, Lines = 3 };

    QPlotLine() = default;
    // count points from xStart in steps of xStep; y from values (all 0 for a null array). The
    // x extent reaches one step past the last point.
    template <typename T>
    QPlotLine(double xStart, double xStep, int count, const T* values)
    {
        if (count <= 0)
            return;
        points.resize(size_t(count));
        double x = xStart;
        for (int i = 0; i < count; ++i) {
            points[size_t(i)] = {x, values ? static_cast<double>(values[i]) : 0.0};
            x += xStep;
        }
        const double end = xStart + count * xStep;
        minX = xStep > 0 ? xStart : end;
        maxX = xStep > 0 ? end : xStart;
        if (values)
            updateMinMaxY();
    }

    // Appends a point and widens the line's extent and the plot's range; the caller repaints.
    template <typename T>
    void addPoint(T x, T y)
    {
        const double dx = static_cast<double>(x), dy = static_cast<double>(y);
        points.push_back({dx, dy});
        if (dx < minX)
            minX = dx;
        if (dx > maxX)
            maxX = dx;
        if (dy < minY)
            minY = dy;
        if (dy > maxY)
            maxY = dy;
        checkAutoRange();
    }

    void draw(QPainter* painter, QRect dataArea, double xScale, double yScale, double xMin, double yMin) override;
    void updateMinMaxX() override;
    void updateMinMaxY() override;
    virtual void setDrawStyle(DrawStyle style);
    virtual void setWidth(int width);
    // Widens the parent plot's range with this line's extent.
    virtual void checkAutoRange();

    std::vector<QPlotPoint> points;
    QString name;
    int drawStyle = Lines;
    int width = 2;
    QColor color{255, 0, 0};

private:
    QPolygon pixels_;
};

// A vertical marker at x; it never widens a range.
class QPlotVerticalLine : public QPlotObject
{
public:
    QPlotVerticalLine() = default;

    void draw(QPainter* painter, QRect dataArea, double xScale, double yScale, double xMin, double yMin) override;
    void updateMinMaxX() override {}
    void updateMinMaxY() override {}
    virtual void setWidth(int width);

    double x = 0;
    int width = 2;
    QColor color{0, 0, 255};
};

// Lines and objects drawn together; owns both.
class QPlotLayer
{
public:
    explicit QPlotLayer(QPlot* plot);
    virtual ~QPlotLayer();
    QPlotLayer(const QPlotLayer&) = delete;
    QPlotLayer& operator=(const QPlotLayer&) = delete;

    // Takes ownership; colour is the given one or the next of QPlot::COLORS. Widens the
    // plot's range with the line's extent; no repaint.
    void addLine(QPlotLine* line, const QColor* color = nullptr);
    // Takes ownership; the plot's range is not touched.
    void addObject(QPlotObject* object);
    void clear();
    void clearLines();
    void clearObjects();
    // Recomputes the lines' extents and folds lines and objects into the layer's.
    void updateMinMax();

    QList<QPlotObject*> objects;
    QList<QPlotLine*> lines;
    QString name;
    bool visible = true;
    QPlot* plot;
    double minX = 1e300;
    double minY = 1e300;
    double maxX = -1e300;
    double maxY = -1e300;
};

class QPlot : public QFrame
{
    Q_OBJECT
public:
    explicit QPlot(QWidget* parent = nullptr);
    ~QPlot() override;

    void addEmptyLayer();
    // Deletes every layer; none is added back. No repaint.
    void clear();
    // Turns the automatic range on for the axes asked for (never off) and recomputes it.
    void setAutoRange(bool x, bool y);
    // The automatic axes take the folded extent of all layers. No repaint.
    void updateAutoRange();
    // Widens the automatic axes to include the extent. No repaint.
    void checkAutoRange(double minX, double minY, double maxX, double maxY);
    // Pins the ends whose flag is set at their present values.
    void fixAxisRanges(bool xMin, bool yMin, bool xMax, bool yMax);
    void setRangeX(double min, double max);
    void setRangeY(double min, double max);
    void incX(bool keepMin, bool keepMax);
    void incY(bool keepMin, bool keepMax);
    void decX(bool keepMin, bool keepMax);
    void decY(bool keepMin, bool keepMax);
    // Panning, wheel zoom and the double-click reset off or on; the buttons keep working.
    void disableMouse(bool disable);
    // What the axes measure, with their units ("Threshold (DAC)", "Pixels"), written below
    // the horizontal axis and beside the vertical one; an empty text takes no room. Repaints.
    void setAxisTitles(const QString& x, const QString& y);
    // A picture (format by suffix) with asPicture, else the lines as rows of x and y values.
    // Returns whether the file was written.
    bool saveToFile(QString fileName, bool asPicture);
    // Tick step for range / count; sets the power of ten that divides the labels.
    double getTickStep(double range, int count, double& order);
    void adjustOrder(double end1, double end2, double step, double& order);
    // Tick values from start in steps of step while below end, each computed from its index
    // (a value within 1e-12 of zero is 0 and the base of the next ones); empty when the step
    // is not positive or more than kMaxTicks would be needed.
    static QList<double> tickValues(double start, double step, double end);
    // The label of a tick already divided by its order: up to 10 significant digits.
    static QString tickLabel(double value);

    // Colours handed to the lines of a layer in turn.
    static const QRgb COLORS[21];
    // Most ticks drawn along one axis; a step too small for its range draws none.
    static constexpr int kMaxTicks = 1000;

    QList<QPlotLayer*> layers;
    QString titleX;
    QString titleY;
    double xMin = 0;
    double xMax = 1;
    double yMin = 0;
    double yMax = 1;
    bool showGrid = true;
    bool autoRangeX = true;
    bool autoRangeY = true;
    bool showAxisX = true;
    bool showAxisY = true;
    bool showTicksX = true;
    bool showTicksY = true;
    bool fixedMinX = false;
    bool fixedMaxX = false;
    bool fixedMinY = false;
    bool fixedMaxY = false;
    double fixedMinXValue = 0;
    double fixedMaxXValue = 0;
    double fixedMinYValue = 0;
    double fixedMaxYValue = 0;
    QColor axisColor{0, 0, 0};
    QColor bgColor{255, 255, 255};
    QColor gridColor{128, 128, 128};
    bool dragging = false;
    bool mouseDisabled = false;
    double charWidth = 0;
    double textHeight = 0;
    int fontSize = 9;
    QFont labelFont;
    QFont expFont;
    int labelWidthX = 0;
    int labelWidthY = 0;
    double xTickStart = 0;
    double xTickStep = 0;
    double xOrder = 1;
    double yTickStart = 0;
    double yTickStep = 0;
    double yOrder = 1;
    double xScale = 1;
    double yScale = 1;
    double mouseX = 20;
    double mouseY = 20;
    bool mousePressed = false;
    bool buttonsShown = false;
    QRect dataArea;
    QRect btnYPlus;
    QRect btnXPlus;
    QRect btnXMinus;
    QRect btnYMinus;
    double dragStartX = 0;
    double dragStartY = 0;

public slots:
    void onShowContextMenu(const QPoint& point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

    void prepareTicks(QRect& rect);
    void drawAxis(QPainter* painter);
    void drawMoveButtons(QPainter* painter);
    void drawMoveButton(QPainter* painter, QRect square, int kind, bool pressed);
    void drawLayers(QPainter* painter);
    void drawGrid(QPainter* painter);
    void drawTicks(QPainter* painter);
    void actMoveButton();

private:
    int columnOf(double x) const;
    int rowOf(double y) const;
    bool inYZone(double x, double y) const;
    bool inXZone(double x, double y) const;
    bool onButton() const;
    // The data point under widget position (x, y).
    QPointF dataAt(double x, double y) const;
    void widen(bool xAxis, bool keepMin, bool keepMax, double sign);

    // The y maximum of the present paint (one unit above an equal minimum).
    double yMaxShown_ = 1;
    bool xTicksValid_ = false;
    bool yTicksValid_ = false;
};
