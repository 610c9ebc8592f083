// The pixel image widget: one matrix of detector values shown as a colour picture, rotated
// and mirrored in steps of 90 degrees, zoomed, scrolled, with selections, a rubber band, a row
// or column cursor, overlay texts and a value tooltip. GUI thread only.
//
// Three coordinate systems: data (column and row of the matrix, index x + dataWidth * y),
// image (pixel of the rendered picture, the matrix after rotation and mirroring) and screen
// (pixel of the widget; image = screen / zoom).
#pragma once

#include "colormap.h"
#include "vectorstate.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <new>

class QMpxImage;

// The scroll area that holds an image: keeps an unzoomed picture filling the viewport and
// tells the image when its visible part moves.
class QMpxScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit QMpxScrollArea(QWidget* parent = nullptr);

    // The image shown (not owned; set together with the scroll area's widget).
    QMpxImage* image = nullptr;

public slots:
    void onScroll(int value);

protected:
    void resizeEvent(QResizeEvent* event) override;
};

class QMpxImage : public QWidget
{
    Q_OBJECT
public:
    // Producer of tooltip texts: (data x, data y, tooltipUserData, value). An empty text lets
    // the image show its own.
    using TooltipCallback = QString (*)(unsigned int x, unsigned int y, intptr_t userData, double value);

    explicit QMpxImage(QWidget* parent = nullptr);
    ~QMpxImage() override;

    // Copies a width x height matrix (row after row) as doubles; the caller keeps values. A
    // null pointer, or a matrix too large to allocate, changes nothing. Drops a special mask
    // of another size. Does not repaint: follow with redraw.
    template <typename T>
    void setData(const T* values, unsigned int width, unsigned int height);

    // Renders the picture, refreshes the tooltip while the mouse is over the image and
    // schedules a repaint.
    virtual void redraw();
    // Makes the picture fit a matrix of this size (swapped for rotations 90 and 270).
    virtual void createImage(unsigned int width, unsigned int height);
    // Takes the visible part from the scroll position, repaints and reports it.
    virtual void onScroll();

    // Renders every picture pixel from its data pixel through the colour map. Does nothing
    // without a matrix, with an empty picture, or when the colour rule paints nothing.
    void paintFrame(double minimum, double maximum, bool showSpecial, bool showUnder, bool showOver);
    // Stores the rotation code (0, 90, 180, 270), rebuilds the picture, resets the view and
    // redraws.
    void setRotation(int rotation);
    QSize sizeHint() const override;

    // Orientation code D: -rotation (or -360 for 0) when mirrored, else rotation.
    int orientationCode() const;
    // Data rectangle to image rectangle (toImage) or back; normalized. Null for an unknown D.
    QRect realRectToRectRotatedMirrored(QRect rect, bool toImage) const;
    // Screen rectangle to image rectangle, clipped to the picture; null when a zoom is 0.
    QRect screenRectToRealRect(QRect rect) const;
    // Image rectangle to screen rectangle.
    QRect realRectToScreenRect(QRect rect) const;
    // Screen point to the data point under it (whole numbers).
    QPointF screenPointToRealPoint(QPointF point) const;

    // Zoom factors: sets zoom and requested zoom and resizes the widget (at least the
    // viewport). Factors that are not positive finite numbers are ignored.
    void setZoom(double zoomX, double zoomY);
    // Shows the image rectangle rect over the whole viewport. A rectangle without width or
    // height changes nothing.
    void setZoomRectRaw(QRect rect);
    // The part of the picture in view, image coordinates.
    QRect getVisibleRect() const;
    // Replaces the selections (data coordinates); no signal.
    void setSelectionRects(QList<QRect> rects);
    // Empties the selections and emits selectionRectsChanged when there were any.
    void clearSelectRects();
    void recalculateSelRects();
    void refreshTooltip();

    // Public so that the frame can refresh and reset the view: resizeEvent recomputes the
    // zoom from the widget size; mouseDoubleClickEvent with null resets the view to fit mode.
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

signals:
    void zoomRectChanged(QRect zoomRect);
    void zoomRectAboutToChange();
    void dropFiles(QList<QString> files);
    void clicked(unsigned int x, unsigned int y, unsigned int screenX, unsigned int screenY,
                 Qt::MouseButton button);
    void selectionRectsChanged(QList<QRect> rects);
    void mouseLeave();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

public:
    QImage picture;
    ColorMap* colorMap = nullptr;
    ColorMap* ownColorMap = nullptr;
    QRect rubberBand;
    QList<QRect> selectionScreenRects;
    QList<QRect> selectionRects;
    QList<QString> overlayTexts;
    QList<QRect> overlayRects;
    QRect visibleRect;
    double lineCursorX = -1;
    double lineCursorY = -1;
    QPointF pressPos{0, 0};
    QPointF panStartPos{0, 0};
    QPoint panStartScroll{0, 0};
    QPointF mousePos{-1, -1};
    unsigned int imageWidth = 0;
    unsigned int imageHeight = 0;
    unsigned int dataWidth = 0;
    unsigned int dataHeight = 0;
    unsigned int maskWidth = 0;
    unsigned int maskHeight = 0;
    std::unique_ptr<double[]> data;
    std::unique_ptr<unsigned char[]> mask;
    int32_t specialValue = 0;
    double minimum = 0;
    double maximum = 1;
    double zoomX = 1;
    double zoomY = 1;
    double requestedZoomX = 1;
    double requestedZoomY = 1;
    bool showUnderRange = false;
    bool showOverRange = false;
    bool showSpecialPixels = false;
    bool showGrid = false;
    bool mirrored = true;
    bool panning = false;
    bool mouseEnabled = true;
    bool tooltipAboveMinimum = false;
    bool highlightFirstSelection = false;
    bool logScale = false;
    bool zoomOnDrag = true;
    bool rgbData = false;
    int32_t rotation = 180;
    // 0 none, 1 column line, 2 row line; other values track the mouse but draw nothing.
    int32_t lineCursorMode = 0;
    double gamma = 0;
    QAbstractScrollArea* scrollArea = nullptr;
    QLabel* tooltipLabel = nullptr;
    TooltipCallback tooltipCallback = nullptr;
    intptr_t tooltipUserData = 0;

private:
    bool hasMatrix() const { return data && dataWidth > 0 && dataHeight > 0; }
    // The rubber band from pressPos to pos: screen band and the image rectangle it covers.
    void bandTo(QPointF pos, Qt::KeyboardModifiers modifiers, QRect& screenBand, QRect& imageRect) const;
    // Takes values as the matrix (null: the values are already in data) and fits the picture.
    void adoptMatrix(std::unique_ptr<double[]> values, unsigned int width, unsigned int height);

    ColorRule rule_;
};

template <typename T>
void QMpxImage::setData(const T* values, unsigned int width, unsigned int height)
{
    if (!values)
        return;
    size_t n = size_t(width) * height;
    // A matrix of the same number of values reuses the buffer: live views send frames of
    // one size again and again.
    std::unique_ptr<double[]> fresh;
    double* dst = data.get();
    if (!data || size_t(dataWidth) * dataHeight != n) {
        fresh.reset(new (std::nothrow) double[n > 0 ? n : 1]);
        if (!fresh)
            return;
        dst = fresh.get();
    }
    clearUpperVectorState();
    // Blocks of a fixed length let the compiler convert several values per instruction.
    constexpr size_t kBlock = 16;
    const size_t whole = n - n % kBlock;
    for (size_t i = 0; i < whole; i += kBlock) {
        for (size_t k = 0; k < kBlock; ++k)
            dst[i + k] = static_cast<double>(values[i + k]);
    }
    for (size_t i = whole; i < n; ++i)
        dst[i] = static_cast<double>(values[i]);
    adoptMatrix(std::move(fresh), width, height);
}
