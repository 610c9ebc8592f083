// The dark pixel image: a matrix of detector values shown as a false-colour picture in one of
// eight orientations, zoomed, panned, with drag rectangles (zoom or selection), a floating value
// label, a highlighted row or column and overlay texts; and the scroll area that holds it.
// GUI thread only.
//
// Coordinates: data (column x and row y of the matrix, index x + y * data width), displayed
// (pixel of the coloured picture, the matrix after rotation and mirroring; W x H) and widget
// (displayed times the scale, separately in x and y).
#pragma once

#include "colormap.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

class AMpxImage;

// Keeps an unzoomed image filling the viewport and tells the image when its view scrolls.
class AMpxScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit AMpxScrollArea(QWidget* parent = nullptr);

    // The image shown; not owned (the owner also makes it the scroll area's widget).
    AMpxImage* image = nullptr;

public slots:
    void onScroll(int value);

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class AMpxImage : public QWidget
{
    Q_OBJECT
public:
    // Producer of the pointer label's text; an empty text lets the image show its own.
    using LabelFunction = QString (*)(unsigned int column, unsigned int row, uint64_t userData, double value);

    explicit AMpxImage(QWidget* parent = nullptr);
    ~AMpxImage() override;

    // Loads a width x height matrix (row after row, count values), fits the displayed image to
    // it and recolours. Returns false and changes nothing when count is not width * height or
    // values is null with a non-zero count. A mask of another size is dropped.
    bool setData(const double* values, size_t count, unsigned int width, unsigned int height);
    bool setData(const std::vector<double>& values, unsigned int width, unsigned int height)
    {
        return setData(values.data(), values.size(), width, height);
    }

    // Colours the displayed image from the values and schedules a repaint.
    virtual void redraw();
    // Sizes the displayed image for a matrix of this size (swapped for rotations 90 and 270).
    virtual void createImage(unsigned int dataWidth, unsigned int dataHeight);
    // Takes the visible part from the scroll position, repaints and reports it (data
    // coordinates) by zoomRectChanged.
    virtual void onScroll();

    // Writes every displayed pixel; leaves the image untouched when there is nothing to colour
    // (no values, an empty displayed image, a zero step, an orientation outside the table, or
    // values or displayed image that do not match the data size).
    void paintFrame(double minimum, double maximum, bool useMask, bool useUnderColor, bool useOverColor);
    // Scale and zoom := the factors; the widget grows to the zoomed size (at least its
    // parent's). Factors that are not positive finite numbers are ignored.
    void setZoom(double zoomX, double zoomY);
    // Shows rect (displayed coordinates) over the whole viewport. A rectangle without width or
    // height is ignored.
    void setZoomRectRaw(QRect rect);
    // The zoom reset of a double click: the whole picture, zoom 1, selections cleared.
    void resetZoom();
    QRect getVisibleRect() const;
    void setRotation(int angle);
    void clearSelectRects();
    void setSelectionRects(QList<QRect> rects);

    // Orientation code: the rotation, or when mirrored its negation (-360 for 0).
    int orientationCode() const;
    QRect screenRectToRealRect(QRect rect) const;
    QRect realRectToScreenRect(QRect rect) const;
    // Data rectangle to displayed (toDisplay) or back; null for an orientation outside the table.
    QRect realRectToRectRotatedMirrored(QRect rect, bool toDisplay) const;
    QPointF screenPointToRealPoint(QPointF point) const;
    QSize sizeHint() const override;

signals:
    void zoomRectChanged(QRect zoomRect);
    void zoomRectAboutToChange();
    void dropFiles(QList<QString> files);
    void clicked(unsigned int x, unsigned int y, unsigned int screenX, unsigned int screenY,
                 Qt::MouseButton button);
    void selectionRectsChanged(QList<QRect> rects);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

public:
    // State the owner sets directly; after changing it, redraw (and createImage first when
    // the data size changed).
    QImage displayedImage;
    ColorMap* colorMap = nullptr; // owned
    QRect rubberBand;
    QList<QRect> selectionWidgetRects;
    QList<QRect> selectionRects;
    QList<QString> overlayTexts;
    QList<QRect> overlayRects;
    QRect visibleRect;
    double pointerColumn = -1;
    double pointerRow = -1;
    QPointF pressPos{0, 0};
    QPointF panStart{0, 0};
    int panScrollH = 0;
    int panScrollV = 0;
    unsigned int displayedWidth = 0;
    unsigned int displayedHeight = 0;
    unsigned int dataWidth = 0;
    unsigned int dataHeight = 0;
    // dataWidth * dataHeight values, row by row; fewer make paintFrame and the label skip them.
    std::vector<double> values;
    // One byte per pixel, used only when it holds exactly dataWidth * dataHeight bytes.
    std::vector<unsigned char> mask;
    int maskedValue = 0;
    double minimum = 0;
    double maximum = 1;
    double scaleX = 1;
    double scaleY = 1;
    double zoomX = 1;
    double zoomY = 1;
    bool useUnderColor = false;
    bool useOverColor = false;
    bool useMask = false;
    bool grid = false;
    bool mirrored = true;
    bool panning = false;
    bool zoomEnabled = true;
    bool showValueAboveMinimum = false;
    bool highlightFirstSelection = false;
    bool logScale = false;
    bool dragZooms = true;
    int rotation = 180;
    // 0 none, 1 the column under the pointer, 2 its row.
    int lineMode = 0;
    double gamma = 0;
    QAbstractScrollArea* scrollArea = nullptr; // not owned
    QLabel* pointerLabel = nullptr;
    LabelFunction labelFunction = nullptr;
    uint64_t labelUserData = 0;

private:
    bool hasValues() const;
    // The drag rectangle from the press position to pos, in displayed coordinates.
    QRect dragRect(QPointF pos, Qt::KeyboardModifiers modifiers) const;
    void recalculateSelectionRects();
    void updatePointerLabel(QPointF position);
    QWidget* viewWidget() const;
};
