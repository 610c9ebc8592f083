// The dark plot: a widget that lays out and paints its own items (axes, grid, data area,
// labels, legends) and passes mouse events to the item under the pointer.
#pragma once

#include "qwplot.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QList>
#include <QLocale>
#include <QPen>
#include <QRect>
#include <QString>
#include <QVector>

class QPainter;
class APlot;
class AAxis;
class ADLayer;
class ADataArea;

// The layout of the dark plot is the shared plot's: its item interface, a cell of several items
// and the grid of cells, under the dark plot's names.
using ALayoutItem = QWLayoutItem;

class ALayoutItemGroup : public QWLayoutItemGroup {
public:
    const char* className() override { return "ALayoutItemGroup"; }
};

class ALayer : public QWLayer {
public:
    QList<ALayoutItem*>& cells = items;
    QList<int>& columnWidths = colWidths;
    int& columns = cols;
};

class ALabel : public ALayoutItem {
public:
    enum LabelOrientation { Horizontal = 0, Vertical = 1 };
    ALabel(QString text, LabelOrientation orientation);
    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override;
    const char* className() override { return "ALabel"; }
    void paint(QPainter* painter) override;

    QString text;
    QColor markerColor;
    LabelOrientation orientation;
    bool changed = false;
    bool marker = false;
    int margin = 10;
};

class AGrid : public ALayoutItem {
public:
    AGrid(AAxis* xAxis, AAxis* yAxis);
    int widthHint(QPainter*) override { return -1; }
    int heightHint(QPainter*) override { return -1; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "AGrid"; }
    void paint(QPainter* painter) override;
    virtual void setMainGridColor(QColor c) { mainPen = QPen(c, 0, Qt::SolidLine); }
    virtual void setSubGridColor(QColor c) { subPen = QPen(c, 0, Qt::DotLine); }
    virtual void setBackgroundColor(QColor c) { backgroundColor = c; }
    virtual void showMainGrid(bool on) { showMain = on; }
    virtual void showSubGrid(bool on) { showSub = on; }

    AAxis* xAxis;
    AAxis* yAxis;
    bool showMain = true;
    bool showSub = true;
    QPen mainPen;
    QPen subPen;
    QColor backgroundColor;
};

class ALegend : public ALayoutItem {
public:
    enum LegendType { Horizontal = 1, Vertical = 2 };
    explicit ALegend(LegendType type);
    void setDataLayerAndLegends(ADLayer* layer, QList<QString> texts);
    void calculateMinGeometry(QPainter* painter);
    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "ALegend"; }
    void paint(QPainter* painter) override;
    int entryCount() const;

    LegendType type;
    ADLayer* dataLayer = nullptr;
    QList<QString> texts;
    QFont font;
    int minWidth;
    int minHeight;
    int margin = 5;
    int spacing = 4;
};

class AAxis : public ALayoutItem {
public:
    enum AxisType { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    enum ScaleType { Linear = 0, Logarithmic = 1 };
    AAxis(APlot* plot, AxisType type);

    void setRange(double minimum, double maximum);
    void setRange(double minimum, double maximum, bool resetAuto, bool stretch);
    void setAutoRange(bool autoMinimum, bool autoMaximum);
    void applyAutoRange();
    void setScaleType(ScaleType type);
    void sanitizeLogScale();
    double coordToPixel(double value) const;
    double pixelToCoord(double pixel) const;
    void setupTicks();
    void generateAutoTicks();
    void setupAutoDataTimeFormat();
    int calculateAutoSubTickCount(double step) const;
    void calculateMinGeometry(QPainter* painter);
    // Stores a range (stretched when asked) and applies the logarithmic guard.
    void applyRange(double lo, double hi, bool stretch);
    bool isVertical() const { return axisType == Left || axisType == Right; }

    int widthHint(QPainter* painter) override;
    int heightHint(QPainter* painter) override;
    bool sizeHintsChanged() override { return hintsChanged; }
    const char* className() override { return "AAxis"; }
    void paint(QPainter* painter) override;
    void drawMoveButtons(QPainter* painter, QRect r);
    void drawMoveButton(QPainter* painter, QRect r, bool plus, bool pressed);
    void mouseDraggingStart(int x, int y, Qt::MouseButton b) override;
    void mouseDraggingStop(int, int, Qt::MouseButton) override {}
    void mouseDragging(int x, int y, Qt::MouseButton b) override;
    void mouseDoubleClick(int x, int y, Qt::MouseButton b) override;
    void mousePressed(int x, int y, Qt::MouseButton b) override;
    void mouseReleased(int x, int y, Qt::MouseButton b) override;
    void mouseWheelEvent(int x, int y, int delta) override;
    void mouseEnter() override;
    void mouseLeave() override;

    APlot* plot;
    AxisType axisType;
    ScaleType scaleType = Linear;
    int valueType = 0;
    double minimum = 0;
    double maximum = 1;
    QList<double> ticks;
    QList<double> subTicks;
    QList<QString> tickLabels;
    int tickCount = 5;
    int subTickCount = 4;
    double tickStep = 1;
    bool autoTickStep = true;
    bool autoSubTickCount = true;
    int tickLength = 5;
    int subTickLength = 2;
    int labelGap = 5;
    int extraSpace;
    int minWidth = 0;
    int minHeight = 0;
    bool hintsChanged = true;
    bool autoMinimum = true;
    bool autoMaximum = true;
    double autoMinimumValue = 0;
    double autoMaximumValue = 1;
    QString dateTimeFormat = "hh:mm\nd MMM";
    bool twoLineLabels = false;
    QLocale locale{QLocale::English, QLocale::UnitedStates};
    int timeZone = 1;
    QFont font;
    QColor labelColor{Qt::black};
    QColor lineColor{Qt::black};
    QColor backgroundColor;
    bool hovered = false;
    bool pressed = false;
    bool buttonAction = false;
    bool moveButtonsEnabled = true;
    int pressX = 0;
    int pressY = 0;
    double dragAnchor = 0;
    QRect plusButton;
    QRect minusButton;
};

struct ADPoint {
    double x;
    double y;
};

class ADItem {
public:
    ADItem(ADLayer* l, AAxis* x, AAxis* y) : layer(l), xAxis(x), yAxis(y) {}
    virtual ~ADItem() = default;
    virtual void paint(QPainter* painter, QRect clip) = 0;
    virtual bool hasMinMax() const = 0;
    virtual void minMaxX(double* lo, double* hi) { *lo = 0; *hi = 0; }
    virtual void minMaxY(double, double, double* lo, double* hi) { *lo = 0; *hi = 0; }

    ADLayer* layer;
    AAxis* xAxis;
    AAxis* yAxis;
    bool visible = true;
};

class ADLine : public ADItem {
public:
    static const QColor COLORS[21];
    ADLine(ADLayer* layer, AAxis* xAxis, AAxis* yAxis);
    void addPoint(double x, double y, bool update);
    void replacePoint(double x, double y, bool update);
    void onNewData();
    virtual void clear();
    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return !points.isEmpty(); }
    void minMaxX(double* lo, double* hi) override;
    void minMaxY(double xlo, double xhi, double* lo, double* hi) override;

    QVector<ADPoint> points;
    double xMin = 1e300;
    double xMax = -1e300;
    QPen pen;
    QBrush brush;
};

class ADBarLine : public ADLine {
public:
    ADBarLine(ADLayer* layer, AAxis* xAxis, AAxis* yAxis);
    void paint(QPainter* painter, QRect clip) override;
    virtual void setBarWidth(double w) { barWidth = w; }

    double barWidth = 1.0;
};

class ADHighlight : public ADItem {
public:
    ADHighlight(ADLayer* layer, AAxis* xAxis, AAxis* yAxis);
    void paint(QPainter* painter, QRect clip) override;
    bool hasMinMax() const override { return false; }

    QBrush brush{QColor(255, 255, 0)};
    double start = 0;
    double end = 0;
};

class ADLayer {
public:
    ADLayer(ADataArea* area, AAxis* xAxis, AAxis* yAxis);
    virtual ~ADLayer() { clear(); }
    virtual void paint(QPainter* painter, QRect clip);
    void addItem(ADItem* item);
    void addLine(ADLine* line);
    ADLine* addLine(AAxis* xAxis = nullptr, AAxis* yAxis = nullptr);
    ADBarLine* addBarLine(AAxis* xAxis = nullptr, AAxis* yAxis = nullptr);
    ADHighlight* addHightlight();
    void clear();
    void setVisible(bool on);
    void onDataChanged(ADLine*);
    void repaint();

    QList<ADItem*> items;
    QList<ADLine*> lines;
    ADataArea* dataArea;
    AAxis* xAxis;
    AAxis* yAxis;
    bool visible = true;
};

class ADataArea : public ALayoutItem {
public:
    ADataArea(APlot* plot, AAxis* xAxis, AAxis* yAxis);
    ~ADataArea() override { clear(); }
    ADLayer* addNewLayer();
    void clear();
    void recalculateAutoRange();
    void onDataChanged(ADLayer*);
    void repaint();
    int widthHint(QPainter*) override { return -1; }
    int heightHint(QPainter*) override { return -1; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "ADataArea"; }
    void paint(QPainter* painter) override;
    void mouseDraggingStart(int x, int y, Qt::MouseButton b) override;
    void mouseDraggingStop(int x, int y, Qt::MouseButton b) override;
    void mouseDragging(int x, int y, Qt::MouseButton b) override;
    void mouseDoubleClick(int x, int y, Qt::MouseButton b) override;
    void mouseMove(int x, int y) override;
    void mouseWheelEvent(int x, int y, int delta) override;

    QList<ADLayer*> layers;
    APlot* plot;
    AAxis* xAxis;
    AAxis* yAxis;
};

class APlot : public QFrame {
    Q_OBJECT
public:
    explicit APlot(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~APlot() override;
    void createBasicLayout();
    void clear();
    void clearAllItems();
    ALayoutItem* itemAtCoords(int x, int y) const;
    bool saveToFile(QString fileName, bool image);

    QList<ALayer*> layers;
    QRect lastGeometry;
    AAxis* xAxis = nullptr;
    AAxis* yAxis = nullptr;
    AAxis* topAxis = nullptr;
    AAxis* rightAxis = nullptr;
    AGrid* grid = nullptr;
    ADataArea* dataArea = nullptr;
    ALabel* title = nullptr;
    ALabel* bottomLabel = nullptr;
    ALabel* leftLabel = nullptr;
    ALabel* topLabel = nullptr;
    ALabel* rightLabel = nullptr;
    ALegend* bottomLegend = nullptr;
    ALegend* rightLegend = nullptr;
    ALayoutItem* hoveredItem = nullptr;
    ALayoutItem* dragItem = nullptr;
    int marginLeft = 5;
    int marginTop = 5;
    int marginRight = 5;
    int marginBottom = 5;
    bool buttonDown = false;
    bool mouseEnabled = true;

public slots:
    void onShowContextMenu(const QPoint& pos);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent*) override {}
};
