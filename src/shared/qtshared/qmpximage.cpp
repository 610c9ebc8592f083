/*
 * Colours a matrix of doubles into a picture with one pixel per element, already rotated and
 * mirrored, and shows it scaled inside a scroll area. Three coordinate systems meet here: data
 * (column and row of the matrix), image (the picture after orientation) and screen (image times
 * zoom). Selections are kept in data coordinates with a parallel list in screen coordinates, while
 * visibleRect is in image coordinates. redraw colours the picture again; update merely paints it
 * again. A zoom resizes the widget, and the resize event then settles the final zoom, the visible
 * part and the screen rectangles.
 */
#include "qmpximage.h"

#include "mpxgeometry.h"
#include "vectorstate.h"

#include <QCursor>
#include <QLocale>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

// XOR with white inverts each colour channel, so a line shows on black and on white alike.
constexpr QRgb kXorWhite = 0xFFFFFFFF;

} // namespace

// ---------------------------------------------------------------------------------------------
// QMpxScrollArea

QMpxScrollArea::QMpxScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &QMpxScrollArea::onScroll);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &QMpxScrollArea::onScroll);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void QMpxScrollArea::onScroll(int)
{
    // The frame sets image after the scroll area is built, so it can still be null here.
    if (image)
        image->onScroll();
}

void QMpxScrollArea::resizeEvent(QResizeEvent* event)
{
    QWidget* w = widget();
    if (w && image) {
        const QSize current = w->size();
        // Works from the requested zoom, not from zoomX and zoomY, which the image recomputes from
        // its size at each resize.
        const QSize fitted = mpxScrolledImageSize(current, viewport()->size(), image->sizeHint(),
                                                  image->requestedZoomX, image->requestedZoomY);
        // Resizing a widget to the size it has sends no event, yet the viewport did change, so the
        // visible part is refreshed directly.
        if (fitted == current)
            image->onScroll();
        else
            w->resize(fitted);
    }
    QScrollArea::resizeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// QMpxImage: data and rendering

QMpxImage::QMpxImage(QWidget* parent)
    : QWidget(parent)
{
    ownColorMap = new ColorMap(ColorMap::Gray);
    colorMap = ownColorMap;
    redraw();
    // Without tracking, move events arrive only while a button is down, and the tooltip and line
    // cursor would not follow the mouse.
    setMouseTracking(true);
    setAcceptDrops(true);
    tooltipLabel = new QLabel(QStringLiteral("0, 0"), this);
    tooltipLabel->setStyleSheet(QStringLiteral("color: black; background-color: #f5e39a;"));
    tooltipLabel->hide();
}

QMpxImage::~QMpxImage()
{
    // Both maps are owned here; the comparison keeps the own map from being freed twice when it is
    // the one in use.
    if (colorMap && colorMap != ownColorMap)
        delete colorMap;
    delete ownColorMap;
}

void QMpxImage::adoptMatrix(std::unique_ptr<double[]> values, unsigned int width, unsigned int height)
{
    if (values)
        data = std::move(values);
    dataWidth = width;
    dataHeight = height;
    createImage(width, height);
    // Both sides are compared, not the pixel count: a 100 x 50 mask has as many bytes as a 50 x
    // 100 matrix, but its rows would not line up.
    if (mask && (maskWidth != width || maskHeight != height)) {
        mask.reset();
        maskWidth = 0;
        maskHeight = 0;
    }
}

void QMpxImage::createImage(unsigned int width, unsigned int height)
{
    // A quarter turn exchanges the sides: a 640 x 480 matrix gets a 480 x 640 picture.
    bool swap = rotation == 90 || rotation == 270;
    imageWidth = swap ? height : width;
    imageHeight = swap ? width : height;
    // A picture of the right size is kept with its old pixels, so the caller has to redraw.
    if (picture.width() == int(imageWidth) && picture.height() == int(imageHeight) && !picture.isNull())
        return;
    // Frees the old pixels before the new ones are allocated. If that allocation fails the picture
    // stays null, which the painting code checks for.
    picture = QImage();
    if (imageWidth > 0 && imageHeight > 0 && imageWidth <= INT32_MAX && imageHeight <= INT32_MAX) {
        picture = QImage(int(imageWidth), int(imageHeight), QImage::Format_ARGB32);
        // Until the next redraw the picture shows nothing rather than stale memory.
        if (!picture.isNull())
            picture.fill(0);
    }
}

void QMpxImage::redraw()
{
    paintFrame(minimum, maximum, showSpecialPixels, showUnderRange, showOverRange);
    // The value under a resting mouse may have changed with the data. Negative coordinates mean
    // that the mouse is outside.
    if (mousePos.x() >= 0 && mousePos.y() >= 0)
        refreshTooltip();
    update();
}

void QMpxImage::paintFrame(double minimum_, double maximum_, bool showSpecial, bool showUnder, bool showOver)
{
    if (!hasMatrix() || picture.isNull() || !colorMap)
        return;
    if (picture.width() != int(imageWidth) || picture.height() != int(imageHeight))
        return;
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), imageWidth, imageHeight, o))
        return;
    // The picture must cover exactly the matrix (rotation changed without createImage).
    bool swap = o.swapsAxes();
    if ((swap ? imageHeight : imageWidth) != dataWidth || (swap ? imageWidth : imageHeight) != dataHeight)
        return;

    ColorRuleSettings settings;
    settings.minimum = minimum_;
    settings.maximum = maximum_;
    settings.logScale = logScale;
    settings.gamma = gamma;
    settings.showUnderRange = showUnder;
    settings.showOverRange = showOver;
    settings.rgbData = rgbData;
    // If the rule cannot be prepared, the picture keeps its former colours.
    if (!rule_.prepare(*colorMap, settings))
        return;

    // A mask of another size is left out rather than read. It is indexed like the matrix, in data
    // coordinates.
    const unsigned char* special = nullptr;
    if (showSpecial && mask && maskWidth == dataWidth && maskHeight == dataHeight)
        special = mask.get();
    const double* values = data.get();
    clearUpperVectorState();
    const long long stride = dataWidth;
    // Index step in the matrix for one picture column to the right. For a matrix 640 wide it is 1
    // when upright, -1 when mirrored along the rows, and 640 or -640 after a quarter turn. Signed
    // 64-bit arithmetic allows the negative steps and large matrices.
    const long long dj = o.ax + stride * o.ay;
    const int w = int(imageWidth);
    for (int i = 0; i < int(imageHeight); ++i) {
        auto* out = reinterpret_cast<uint32_t*>(picture.scanLine(i));
        // Each row starts at the element shown in its first column and moves by dj, so orientation
        // costs nothing per pixel.
        rule_.colorRow(values, special, specialValue, o.dataX(0, i) + stride * o.dataY(0, i), dj, w, out);
    }
}

void QMpxImage::setRotation(int rotation_)
{
    rotation = rotation_;
    // The order matters: the view reset reads the new picture sides, and the redraw has to come
    // last because the picture is now either blank or still coloured for the old orientation.
    createImage(dataWidth, dataHeight);
    mouseDoubleClickEvent(nullptr);
    redraw();
}

QSize QMpxImage::sizeHint() const
{
    return picture.size();
}

int QMpxImage::orientationCode() const
{
    return mpxOrientationCode(rotation, mirrored);
}

// ---------------------------------------------------------------------------------------------
// Coordinate conversions

QRect QMpxImage::realRectToRectRotatedMirrored(QRect rect, bool toImage) const
{
    // With toImage the rectangle goes from data to image coordinates, without it the other way. An
    // unknown orientation gives an empty rectangle.
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), imageWidth, imageHeight, o))
        return QRect();
    return mpxOrientRect(o, rect, toImage);
}

QRect QMpxImage::screenRectToRealRect(QRect rect) const
{
    return mpxScreenToImageRect(rect, zoomX, zoomY, imageWidth, imageHeight);
}

QRect QMpxImage::realRectToScreenRect(QRect rect) const
{
    return mpxImageToScreenRect(rect, zoomX, zoomY);
}

QPointF QMpxImage::screenPointToRealPoint(QPointF point) const
{
    if (zoomX == 0 || zoomY == 0)
        return QPointF(0, 0);
    // At zoom 4 the screen position 10 gives 2.5 and so picture column 2. The result is not
    // clamped: a point beyond the picture gives an index outside the matrix.
    long long j = mpxIntPart(point.x() / zoomX);
    long long i = mpxIntPart(point.y() / zoomY);
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), imageWidth, imageHeight, o))
        return QPointF(j, i);
    return QPointF(double(o.dataX(j, i)), double(o.dataY(j, i)));
}

// ---------------------------------------------------------------------------------------------
// Zoom and scrolling

void QMpxImage::setZoom(double zoomX_, double zoomY_)
{
    // Written as a negated test so that NaN, for which each comparison is false, is rejected along
    // with zero, negative and infinite zooms.
    if (!(zoomX_ > 0 && zoomY_ > 0 && std::isfinite(zoomX_) && std::isfinite(zoomY_)))
        return;
    zoomX = requestedZoomX = zoomX_;
    zoomY = requestedZoomY = zoomY_;
    QWidget* view = parentWidget();
    QSize viewSize = view ? view->size() : size();
    // The widget has whole pixels, so resizeEvent recomputes zoomX and zoomY from the size
    // reached; the requested values stay as given.
    resize(mpxZoomedSize(imageWidth, imageHeight, zoomX, zoomY, viewSize));
}

void QMpxImage::setZoomRectRaw(QRect rect)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    // Stored before the signal, because the frame fits its picture area to visibleRect.
    visibleRect = rect;
    // The frame may resize the scroll area here to keep the aspect ratio.
    emit zoomRectAboutToChange();
    QWidget* view = parentWidget();
    QSize viewSize = view ? view->size() : size();
    // The view size is read after the signal, which may have changed it. A 200 x 100 rectangle in
    // an 800 x 600 view gives zooms of 4 and 6: the two directions are independent.
    zoomX = requestedZoomX = double(viewSize.width()) / rect.width();
    zoomY = requestedZoomY = double(viewSize.height()) / rect.height();
    if (zoomX > 0 && zoomY > 0)
        resize(mpxZoomedSize(imageWidth, imageHeight, zoomX, zoomY, viewSize));
    if (scrollArea) {
        // Has to follow the resize: a scroll bar clamps its value to a range that depends on the
        // widget's size. A left edge of 50 at zoom 4 scrolls to 200.
        scrollArea->horizontalScrollBar()->setValue(mpxIntPart(rect.left() * zoomX));
        scrollArea->verticalScrollBar()->setValue(mpxIntPart(rect.top() * zoomY));
    }
    update();
}

QRect QMpxImage::getVisibleRect() const
{
    if (zoomX == 0 || zoomY == 0)
        return QRect(QPoint(0, 0), QPoint(int(dataWidth) - 1, int(dataHeight) - 1));
    QWidget* view = parentWidget();
    // Scrolling moves the widget to negative positions inside the viewport: at x = -200 and zoom 4
    // the first visible column is 50.
    return mpxVisibleRect(pos(), view ? view->size() : size(), zoomX, zoomY);
}

void QMpxImage::onScroll()
{
    visibleRect = getVisibleRect();
    update();
    // Listeners get data coordinates, whatever the orientation.
    emit zoomRectChanged(realRectToRectRotatedMirrored(visibleRect, false));
}

void QMpxImage::resizeEvent(QResizeEvent* event)
{
    // The zoom is taken from the actual widget size, replacing what setZoomRectRaw or setZoom
    // calculated, so that drawing and mouse positions agree with the widget. The steps below
    // depend on it and must come after.
    zoomX = mpxFitZoom(width(), imageWidth);
    zoomY = mpxFitZoom(height(), imageHeight);
    visibleRect = getVisibleRect();
    recalculateSelRects();
    onScroll();
    if (event)
        QWidget::resizeEvent(event);
}

void QMpxImage::setSelectionRects(QList<QRect> rects)
{
    selectionRects = rects;
    recalculateSelRects();
    update();
}

void QMpxImage::clearSelectRects()
{
    // No signal when there is nothing to clear. No repaint is requested either; the callers here
    // go on to setZoomRectRaw, which does that.
    if (selectionRects.isEmpty() && selectionScreenRects.isEmpty())
        return;
    selectionRects.clear();
    selectionScreenRects.clear();
    emit selectionRectsChanged(selectionRects);
}

void QMpxImage::recalculateSelRects()
{
    // Entry k here always belongs to selectionRects entry k; removal by index relies on it.
    selectionScreenRects.clear();
    for (const QRect& r : selectionRects)
        selectionScreenRects.append(realRectToScreenRect(realRectToRectRotatedMirrored(r, true)));
}

// ---------------------------------------------------------------------------------------------
// Painting

void QMpxImage::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (picture.isNull())
        return;

    // The visible part with one extra picture pixel on each side, drawn as blocks.
    int sx = std::max(visibleRect.left(), 1) - 1;
    // A view starting at row 50 is drawn from 49, one starting at 0 from 0. The extra pixels cover
    // picture pixels that are only partly in view.
    int sy = std::max(visibleRect.top(), 1) - 1;
    int sw = std::min(int(imageWidth), visibleRect.width() + 2);
    int sh = std::min(int(imageHeight), visibleRect.height() + 2);
    // Smoothing would blur neighbouring elements into each other when enlarged.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(mpxIntPart(sx * zoomX), mpxIntPart(sy * zoomY), int(std::ceil(sw * zoomX)),
                            int(std::ceil(sh * zoomY))),
                      picture, QRect(sx, sy, sw, sh));

    // The second outline, one pixel further in, is left out at small zooms, where a picture pixel
    // is hardly wider than the line itself.
    const bool doubleOutline = showGrid && zoomX > 1.2 && zoomY > 1.2;
    if (showGrid) {
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        // XOR with 128 flips the top bit of each channel, so the grid differs from any colour
        // below it by 128 levels: 0 becomes 128, 255 becomes 127.
        painter.setPen(QColor(128, 128, 128));
        mpxDrawPixelGrid(painter, sx, sy, sw, sh, zoomX, zoomY);
    }

    if (rubberBand.isValid()) {
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setPen(QColor::fromRgb(kXorWhite));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rubberBand);
        if (doubleOutline)
            painter.drawRect(rubberBand.adjusted(1, 1, -1, -1));
    }

    if (!selectionScreenRects.isEmpty()) {
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setBrush(Qt::NoBrush);
        bool highlight = highlightFirstSelection && selectionScreenRects.size() >= 2;
        for (qsizetype k = 0; k < selectionScreenRects.size(); ++k) {
            // XOR with red inverts the red channel alone: the first selection looks red on black
            // and cyan on white.
            painter.setPen(highlight && k == 0 ? QColor(255, 0, 0) : QColor::fromRgb(kXorWhite));
            const QRect& r = selectionScreenRects[k];
            painter.drawRect(r);
            if (doubleOutline)
                painter.drawRect(r.adjusted(1, 1, -1, -1));
        }
    }

    // Mode 1 marks a whole matrix column and mode 2 a whole row, one element thick. The line is
    // built in data coordinates, so after a quarter turn a column lies flat on the screen. A
    // negative position draws nothing.
    if ((lineCursorMode == 1 || lineCursorMode == 2) && hasMatrix()) {
        QRect line;
        if (lineCursorMode == 1 && lineCursorX >= 0)
            line = QRect(QPoint(mpxIntPart(lineCursorX), 0), QPoint(mpxIntPart(lineCursorX), int(dataHeight) - 1));
        else if (lineCursorMode == 2 && lineCursorY >= 0)
            line = QRect(QPoint(0, mpxIntPart(lineCursorY)), QPoint(int(dataWidth) - 1, mpxIntPart(lineCursorY)));
        if (line.isValid()) {
            QRect screen = realRectToScreenRect(realRectToRectRotatedMirrored(line, true));
            painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
            painter.fillRect(screen, QColor::fromRgb(kXorWhite));
        }
    }

    // Overlay texts: only the pairs both lists have, each text scaled to fill its rectangle
    // (never below the painter's own size, also for an empty text).
    qsizetype overlays = std::min(overlayTexts.size(), overlayRects.size());
    if (overlays > 0) {
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.setPen(QColor(128, 128, 128));
        painter.setBrush(Qt::NoBrush);
        const QFont baseFont = painter.font();
        for (qsizetype k = 0; k < overlays; ++k) {
            QRect r = realRectToScreenRect(realRectToRectRotatedMirrored(overlayRects[k], true));
            // The previous pass left its scaled font set; each text has to be measured at the base
            // size.
            painter.setFont(baseFont);
            QRect bounds = painter.boundingRect(r, Qt::TextWordWrap | Qt::TextDontClip, overlayTexts[k]);
            float scale = 1;
            // Integer division gives whole factors: a text of 40 x 12 in a 130 x 50 rectangle gets
            // the smaller of 3 and 4, so a 9 point font becomes 27.
            if (bounds.width() > 0 && bounds.height() > 0)
                scale = float(std::min(r.width() / bounds.width(), r.height() / bounds.height()));
            if (!(scale >= 1))
                scale = 1;
            QFont font = baseFont;
            // A font sized in pixels reports a point size of -1, so each kind is scaled in its own
            // unit.
            if (font.pointSizeF() > 0)
                font.setPointSizeF(font.pointSizeF() * scale);
            else if (font.pixelSize() > 0)
                font.setPixelSize(std::max(1, int(font.pixelSize() * scale)));
            painter.setFont(font);
            painter.drawText(r, Qt::AlignCenter | Qt::TextWordWrap | Qt::TextDontClip, overlayTexts[k]);
            painter.drawRect(r.adjusted(1, 1, -1, -1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mouse, tooltip, drag and drop

void QMpxImage::bandTo(QPointF pos, Qt::KeyboardModifiers modifiers, QRect& screenBand, QRect& imageRect) const
{
    int px = mpxIntPart(pressPos.x());
    int py = mpxIntPart(pressPos.y());
    int dx = mpxIntPart(pos.x() - pressPos.x());
    int dy = mpxIntPart(pos.y() - pressPos.y());
    // The end pixel is excluded: a drag from 10 to 30 covers 10 to 29, 20 pixels. A drag to the
    // left or upwards gives a negative size, which normalized turns round.
    QRect band = QRect(QPoint(px, py), QPoint(px + dx - 1, py + dy - 1)).normalized();
    // With Shift the longer side is kept and the other follows the widget's shape: a 200 x 50 band
    // on an 800 x 600 widget becomes 200 x 150.
    if ((modifiers & Qt::ShiftModifier) && width() > 0 && height() > 0) {
        if (band.height() < band.width())
            band.setHeight(int((long long)band.width() * height() / width()));
        else
            band.setWidth(int((long long)band.height() * width() / height()));
    }
    // Going to image coordinates and back snaps the band to whole picture pixels, with at least
    // one in each direction.
    imageRect = screenRectToRealRect(band);
    if (imageRect.width() < 1)
        imageRect.setWidth(1);
    if (imageRect.height() < 1)
        imageRect.setHeight(1);
    screenBand = realRectToScreenRect(imageRect);
}

void QMpxImage::mousePressEvent(QMouseEvent* event)
{
    if (!hasMatrix())
        return;
    QPointF position = event->position();
    // A pressPos of (0, 0) stands for no press, so with mouseEnabled off a move neither pans nor
    // draws a band.
    if (mouseEnabled)
        pressPos = position;
    if (event->button() == Qt::RightButton) {
        setCursor(Qt::ClosedHandCursor);
        panning = true;
        // Global coordinates, because the widget itself moves while it is panned and local
        // positions would shift with it.
        panStartPos = event->globalPosition();
        if (scrollArea)
            panStartScroll = QPoint(scrollArea->horizontalScrollBar()->value(), scrollArea->verticalScrollBar()->value());
    }
    QPointF point = screenPointToRealPoint(position);
    emit clicked(unsigned(mpxIntPart(point.x())), unsigned(mpxIntPart(point.y())), unsigned(mpxIntPart(position.x())),
                 unsigned(mpxIntPart(position.y())), event->button());
}

void QMpxImage::mouseMoveEvent(QMouseEvent* event)
{
    QPointF position = event->position();
    if (hasMatrix()) {
        mousePos = position;
        refreshTooltip();
        QPointF point = screenPointToRealPoint(position);
        // Recolours only when the mouse reaches another element, not at each pixel of movement.
        bool moved = point.x() != lineCursorX || point.y() != lineCursorY;
        lineCursorX = point.x();
        lineCursorY = point.y();
        if (moved && lineCursorMode != 0)
            redraw();
    }
    if (pressPos == QPointF(0, 0))
        return;
    if (panning && scrollArea) {
        QPointF global = event->globalPosition();
        // The content follows the hand: moving 30 to the left from a scroll value of 100 gives
        // 130.
        scrollArea->horizontalScrollBar()->setValue(mpxIntPart(panStartPos.x() - global.x() + panStartScroll.x()));
        scrollArea->verticalScrollBar()->setValue(mpxIntPart(panStartPos.y() - global.y() + panStartScroll.y()));
        return;
    }
    QRect imageRect;
    bandTo(position, event->modifiers(), rubberBand, imageRect);
    update();
}

void QMpxImage::mouseReleaseEvent(QMouseEvent* event)
{
    setCursor(Qt::ArrowCursor);
    panning = false;
    QPointF position = event->position();
    // The band is still invalid after a click without movement and after a pan. The right button
    // then removes the first selection under the cursor, and only that one, since the indices
    // shift once an entry is gone.
    if (!rubberBand.isValid()) {
        pressPos = QPointF(0, 0);
        if (!selectionScreenRects.isEmpty() && event->button() == Qt::RightButton) {
            for (qsizetype k = 0; k < selectionScreenRects.size(); ++k) {
                if (selectionScreenRects[k].contains(position.toPoint())) {
                    selectionScreenRects.removeAt(k);
                    if (k < selectionRects.size())
                        selectionRects.removeAt(k);
                    emit selectionRectsChanged(selectionRects);
                    update();
                    break;
                }
            }
        }
        return;
    }
    QRect band, imageRect;
    bandTo(position, event->modifiers(), band, imageRect);
    // Either Control or a switched-off zoomOnDrag turns the drag into a selection. It is appended
    // to both lists at once to keep them parallel.
    if ((event->modifiers() & Qt::ControlModifier) || !zoomOnDrag) {
        selectionScreenRects.append(band);
        selectionRects.append(realRectToRectRotatedMirrored(imageRect, false));
        emit selectionRectsChanged(selectionRects);
    } else {
        clearSelectRects();
        setZoomRectRaw(imageRect);
        // Sent explicitly, because the resize and the scroll bars report a view only when they
        // actually change.
        emit zoomRectChanged(realRectToRectRotatedMirrored(imageRect, false));
    }
    rubberBand = QRect();
    pressPos = QPointF(0, 0);
    update();
}

void QMpxImage::mouseDoubleClickEvent(QMouseEvent*)
{
    // Also called directly, with a null event, to reset the view, so the event must stay unread.
    // With mouseEnabled off, those calls change nothing.
    if (!mouseEnabled)
        return;
    clearSelectRects();
    setCursor(Qt::ArrowCursor);
    panning = false;
    setZoomRectRaw(QRect(0, 0, int(imageWidth), int(imageHeight)));
    // Has to follow setZoomRectRaw, which stores the fitted zoom in both; the next resize of the
    // scroll area would otherwise work from that.
    requestedZoomX = requestedZoomY = 1;
    emit zoomRectChanged(QRect(QPoint(0, 0), QPoint(int(dataWidth) - 1, int(dataHeight) - 1)));
    rubberBand = QRect();
    pressPos = QPointF(0, 0);
}

void QMpxImage::leaveEvent(QEvent* event)
{
    tooltipLabel->hide();
    // Marks the mouse as outside, so that a later redraw does not bring the tooltip back.
    mousePos = QPointF(-1, -1);
    emit mouseLeave();
    QWidget::leaveEvent(event);
}

void QMpxImage::refreshTooltip()
{
    QPointF point = screenPointToRealPoint(mousePos);
    // Beyond the edge the nearest element is shown: column 640 of a matrix 640 wide becomes 639.
    // With no columns the result is 0, and the test for inside fails.
    long long x = std::clamp<long long>(mpxIntPart(point.x()), 0, std::max<long long>(0, (long long)dataWidth - 1));
    long long y = std::clamp<long long>(mpxIntPart(point.y()), 0, std::max<long long>(0, (long long)dataHeight - 1));
    bool inside = hasMatrix() && x < dataWidth && y < dataHeight;
    double value = inside ? data[size_t(x) + size_t(dataWidth) * size_t(y)] : 0;

    QString text;
    if (tooltipCallback)
        text = tooltipCallback(unsigned(x), unsigned(y), tooltipUserData, value);
    // An empty text from the callback falls back to the standard one.
    if (text.isEmpty()) {
        // The shortest digits that read back as the same double, so 0.1 stays 0.1.
        QString valueText = inside ? QString::number(value, 'g', QLocale::FloatingPointShortest) : QStringLiteral("0");
        if (tooltipAboveMinimum) {
            // Values below the minimum, and NaN, count as 0 above it. With a minimum of 10, the
            // value 12.5 reads "=12.5 (2.5)".
            double above = value >= minimum ? value - minimum : 0;
            text = QStringLiteral("[%1,%2]=%3 (%4)")
                       .arg(x)
                       .arg(y)
                       .arg(valueText)
                       .arg(QString::number(above, 'g', QLocale::FloatingPointShortest));
        } else {
            text = QStringLiteral("[%1,%2]=%3").arg(x).arg(y).arg(valueText);
        }
    }
    tooltipLabel->setText(text);
    tooltipLabel->resize(tooltipLabel->sizeHint());

    // Right of the cursor at the left of the view, moving to its left as the cursor crosses
    // the view; above the cursor near the bottom.
    QPoint m = mapToParent(QPoint(int(std::lround(mousePos.x())), int(std::lround(mousePos.y()))));
    QWidget* area = scrollArea ? static_cast<QWidget*>(scrollArea) : parentWidget();
    QSize areaSize = area ? area->size() : size();
    int areaWidth = std::max(1, areaSize.width());
    int labelWidth = tooltipLabel->width();
    int labelHeight = tooltipLabel->height();
    // For a label 100 wide in an area of 600, the offset runs from +30 at the left edge to 30 -
    // 150 = -120 at the right, where the label ends 20 pixels before the cursor. m is relative to
    // the view, but the label is a child of the image and is placed in its coordinates.
    int lx = mpxIntPart(mousePos.x() + 30 - double(m.x()) * (labelWidth + 50) / areaWidth);
    int ly = m.y() > areaSize.height() - labelHeight - 40 ? mpxIntPart(mousePos.y() - 30) : mpxIntPart(mousePos.y() + 30);
    tooltipLabel->move(lx, ly);
    if (tooltipLabel->isHidden())
        tooltipLabel->show();
}

void QMpxImage::dragEnterEvent(QDragEnterEvent* event)
{
    // Without acceptance here Qt delivers no drop event.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void QMpxImage::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->accept();
    QList<QString> files;
    // A URL that is not a local file gives an empty string, which stays in the list.
    for (const QUrl& url : event->mimeData()->urls())
        files.append(url.toLocalFile());
    emit dropFiles(files);
}
