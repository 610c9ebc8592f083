/*
 * Turns a matrix of doubles into a coloured picture and lets the user zoom, pan and select in it.
 * Three coordinate systems meet here: data (column and row of the matrix), displayed (after
 * rotation and mirroring) and screen (widget pixels, displayed times scale). Setters change state,
 * then createImage sizes the picture, redraw colours it and paintEvent scales the visible part and
 * adds the overlays. Zooming resizes the widget inside its scroll area, and the resize or scroll
 * that follows updates the visible rectangle and signals it in data coordinates.
 */
#include "ampximage.h"

#include "mpxgeometry.h"

#include <QCursor>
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
#include <limits>

namespace {

// Opaque white: XOR with it inverts the colour underneath.
constexpr QRgb kXorWhite = 0xFFFFFFFF;

} // namespace

// ---------------------------------------------------------------------------------------------
// AMpxScrollArea

AMpxScrollArea::AMpxScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    // Both bars feed one slot, because the image works out its visible rectangle from its position
    // and not from the bar's value.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &AMpxScrollArea::onScroll);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &AMpxScrollArea::onScroll);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void AMpxScrollArea::onScroll(int)
{
    if (image)
        image->onScroll();
}

void AMpxScrollArea::resizeEvent(QResizeEvent* event)
{
    if (image) {
        const QSize current = image->size();
        const QSize fitted =
            mpxScrolledImageSize(current, viewport()->size(), image->sizeHint(), image->zoomX, image->zoomY);
        // An unchanged size brings no resize event to the image, although the viewport did change,
        // so its visible rectangle is refreshed directly. In the other case the image's own
        // resizeEvent does it.
        if (fitted == current)
            image->onScroll();
        else
            image->resize(fitted);
    }
    QScrollArea::resizeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// AMpxImage: data and colouring

AMpxImage::AMpxImage(QWidget* parent)
    : QWidget(parent)
{
    colorMap = new ColorMap(ColorMap::Gray);
    redraw();
    // Moves have to arrive without a pressed button for the pointer label to follow the mouse.
    setAttribute(Qt::WA_MouseTracking, true);
    pointerLabel = new QLabel(QStringLiteral("0, 0"), this);
    pointerLabel->setStyleSheet(QStringLiteral("background-color: #f5e39a;"));
    pointerLabel->hide();
    setAcceptDrops(true);
}

AMpxImage::~AMpxImage()
{
    // The map belongs to the image; others, such as the colour bar, only borrow it. The label is a
    // child widget and goes with its parent.
    delete colorMap;
}

bool AMpxImage::hasValues() const
{
    // Widened to size_t before multiplying, since the product of two unsigned ints may not fit
    // one.
    return dataWidth > 0 && dataHeight > 0 && values.size() >= size_t(dataWidth) * dataHeight;
}

// Copies a matrix stored row by row. The call fails without changing anything if count is not
// width times height, or if data is null while count is not 0.
bool AMpxImage::setData(const double* data, size_t count, unsigned int width, unsigned int height)
{
    const unsigned long long expected = (unsigned long long)width * height;
    if (count != expected || (!data && count != 0))
        return false;
    values.assign(data, data + count);
    dataWidth = width;
    dataHeight = height;
    // A mask is kept across frames as long as it still has one entry per value.
    if (!mask.empty() && mask.size() != count)
        mask.clear();
    createImage(width, height);
    redraw();
    return true;
}

// Sets the displayed size and provides a picture of that size. A matrix 100 wide and 50 high is
// displayed as 50 by 100 at 90 or 270 degrees. A new picture has undefined pixels until redraw
// fills it.
void AMpxImage::createImage(unsigned int w, unsigned int h)
{
    const bool swap = rotation == 90 || rotation == 270;
    displayedWidth = swap ? h : w;
    displayedHeight = swap ? w : h;
    // A picture of the right size is reused, which saves an allocation for every frame of a
    // series.
    if (!displayedImage.isNull() && displayedImage.width() == int(displayedWidth) &&
        displayedImage.height() == int(displayedHeight))
        return;
    // Releases the old picture before the new one is allocated, so that both are not held at once.
    displayedImage = QImage();
    if (displayedWidth > 0 && displayedHeight > 0 && displayedWidth <= INT32_MAX && displayedHeight <= INT32_MAX)
        displayedImage = QImage(int(displayedWidth), int(displayedHeight), QImage::Format_ARGB32);
}

void AMpxImage::redraw()
{
    paintFrame(minimum, maximum, useMask, useUnderColor, useOverColor);
    update();
}

// Colours every displayed pixel from the matrix, the mask and the colour map. If a check at the
// start fails, it returns and the picture keeps its old content.
void AMpxImage::paintFrame(double minimum_, double maximum_, bool useMask_, bool useUnderColor_, bool useOverColor_)
{
    if (!hasValues() || displayedWidth == 0 || displayedHeight == 0 || displayedImage.isNull())
        return;
    if (displayedImage.width() != int(displayedWidth) || displayedImage.height() != int(displayedHeight))
        return;
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), displayedWidth, displayedHeight, o))
        return;
    // The displayed image must cover exactly the matrix, or the table would address pixels
    // outside it (a rotation changed without createImage).
    if ((o.swapsAxes() ? displayedHeight : displayedWidth) != dataWidth ||
        (o.swapsAxes() ? displayedWidth : displayedHeight) != dataHeight)
        return;
    if (!colorMap || colorMap->getCount() == 0 || !colorMap->getColors())
        return;

    // n colours have n - 1 steps between them, so minimum maps to the first colour and maximum to
    // the last.
    const unsigned int n = colorMap->getCount();
    const unsigned int* table = colorMap->getColors();
    const uint32_t under = colorMap->getUnderRangeColor();
    const uint32_t over = colorMap->getOverRangeColor();
    const uint32_t special = colorMap->getSpecialColor();
    const uint32_t first = table[0];
    const uint32_t last = table[n - 1];

    // The logarithm of 0 is minus infinity; a limit of 0 counts as 0 here instead.
    const double logMax = maximum_ == 0 ? 0 : std::log10(maximum_);
    const double logMin = minimum_ == 0 ? 0 : std::log10(minimum_);
    const double step = (maximum_ - minimum_) / double(n - 1);
    // Minimum and maximum are equal, so no value can be placed between them.
    if (step == 0)
        return;
    const double logStep = (logMax - logMin) / double(n - 1);
    if (logScale && logStep == 0)
        return;
    const bool withGamma = gamma != 0;
    // A positive gamma gives the exponent 1 + gamma and a negative one -1 / gamma: 1 becomes 2,
    // and -2 becomes 0.5. Exponents above 1 move middle values towards the first colour.
    const double power = gamma > 0 ? 1 + gamma : (gamma < 0 ? -1 / gamma : 1);
    // Equal limits have already returned, so this means minimum above maximum. Such pixels get 0,
    // which is fully transparent, and paintEvent's black shows through.
    const bool inverted = minimum_ >= maximum_;
    const double range = maximum_ - minimum_;
    const double logRange = logMax - logMin;
    const double lastIndex = double(n - 1);
    // Indices are clamped into the table; one that is not a number (a logarithm of a value less
    // than one above the minimum under a gamma, a negative minimum) takes the low end's colour.
    const uint32_t notANumber = useUnderColor_ ? under : first;
    const bool log = logScale;

    // Takes the distance of a value above the minimum and returns its colour.
    auto tableColor = [&](double d) -> uint32_t {
        double f;
        if (!log) {
            // Without gamma, adding 0.5 rounds to the nearest colour: with 256 colours over 0 to
            // 255 the step is 1, and 10.6 gives 11.1 and so entry 11. With gamma the result is cut
            // off: under exponent 2, half the range gives 0.25 * 255 = 63.75 and so entry 63.
            f = withGamma ? std::pow(d / range, power) * lastIndex : d / step + 0.5;
        } else {
            // With 4 colours from 1 to 1000 the logarithmic step is 1; a value of 101 lies 100
            // above the minimum, its logarithm is 2, and 2.5 gives entry 2.
            const double l = d == 0 ? 0 : std::log10(d);
            f = withGamma ? std::pow(l / logRange, power) * lastIndex : l / logStep + 0.5;
        }
        if (f != f)
            return notANumber;
        // Both ends are caught before the cast, because converting a negative or too large double
        // to unsigned is undefined.
        if (!(f > 0))
            return table[0];
        if (f >= lastIndex)
            return table[n - 1];
        return table[unsigned(f)];
    };

    // A mask is read with the same index as the values, so it has to have exactly their size.
    const bool maskUsable = useMask_ && !mask.empty() && mask.size() == values.size() &&
                            mask.size() == size_t(dataWidth) * dataHeight;
    const double* v = values.data();
    const unsigned char* m = maskUsable ? mask.data() : nullptr;
    const long long stride = dataWidth;
    // Change of the matrix index for one displayed pixel to the right. With 100 columns it is 1
    // for ax = 1 and ay = 0, and -100 for ax = 0 and ay = -1. Only the start of each row needs the
    // full conversion.
    const long long dj = o.ax + stride * o.ay;
    const int w = int(displayedWidth);
    for (int i = 0; i < int(displayedHeight); ++i) {
        auto* out = reinterpret_cast<uint32_t*>(displayedImage.scanLine(i));
        long long index = o.dataX(0, i) + stride * o.dataY(0, i);
        for (int j = 0; j < w; ++j, index += dj) {
            const double value = v[index];
            uint32_t c;
            // A value that is not a number is caught first, since it would fail both range tests
            // below. It is shown like a value above the range, even where the mask covers it.
            if (value != value) {
                c = useOverColor_ ? over : last;
            } else if (m) {
                if (int(m[index]) == maskedValue)
                    c = special;
                else if (inverted)
                    c = 0;
                else if (value > maximum_)
                    c = useOverColor_ ? over : last;
                else if (value < minimum_)
                    c = useUnderColor_ ? under : first;
                else
                    c = tableColor(value - minimum_);
            } else if (inverted) {
                c = 0;
            } else if (value > maximum_) {
                c = useOverColor_ ? over : last;
            } else if (value < minimum_) {
                c = useUnderColor_ ? under : first;
            } else {
                c = tableColor(value - minimum_);
            }
            out[j] = c;
        }
    }
}

// Takes the stored angle, not the user angle that the frame shifts by 180. The picture has to be
// resized before the zoom is reset to its full size.
void AMpxImage::setRotation(int angle)
{
    rotation = angle;
    createImage(dataWidth, dataHeight);
    resetZoom();
    redraw();
}

QSize AMpxImage::sizeHint() const
{
    return displayedImage.size();
}

int AMpxImage::orientationCode() const
{
    return mpxOrientationCode(rotation, mirrored);
}

// ---------------------------------------------------------------------------------------------
// Coordinate conversions

QRect AMpxImage::realRectToRectRotatedMirrored(QRect rect, bool toDisplay) const
{
    // Width and height of the displayed picture, taken from the matrix and the angle. With
    // toDisplay true a data rectangle becomes a displayed one, with false the reverse.
    const bool swap = rotation == 90 || rotation == 270;
    const long long w = swap ? dataHeight : dataWidth;
    const long long h = swap ? dataWidth : dataHeight;
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), w, h, o))
        return QRect();
    return mpxOrientRect(o, rect, toDisplay);
}

QRect AMpxImage::screenRectToRealRect(QRect rect) const
{
    return mpxScreenToImageRect(rect, scaleX, scaleY, displayedWidth, displayedHeight);
}

QRect AMpxImage::realRectToScreenRect(QRect rect) const
{
    return mpxImageToScreenRect(rect, scaleX, scaleY);
}

// Goes all the way from screen to data, giving a column and a row, whereas screenRectToRealRect
// stops at displayed coordinates.
QPointF AMpxImage::screenPointToRealPoint(QPointF point) const
{
    const long long j = scaleX == 0 ? 0 : mpxIntPart(point.x() / scaleX);
    const long long i = scaleY == 0 ? 0 : mpxIntPart(point.y() / scaleY);
    MpxOrientation o;
    if (!mpxOrientationFor(orientationCode(), displayedWidth, displayedHeight, o))
        return QPointF(double(j), double(i));
    return QPointF(double(o.dataX(j, i)), double(o.dataY(j, i)));
}

// ---------------------------------------------------------------------------------------------
// Zoom and scrolling

QWidget* AMpxImage::viewWidget() const
{
    // Inside a scroll area the parent is the viewport, whose size is the visible part. Without a
    // parent the widget is its own view.
    QWidget* parent = parentWidget();
    return parent ? parent : const_cast<AMpxImage*>(this);
}

void AMpxImage::setZoom(double zx, double zy)
{
    // Written so that a factor that is not a number is rejected along with zero, negative and
    // infinite ones.
    if (!(zx > 0 && zy > 0 && std::isfinite(zx) && std::isfinite(zy)))
        return;
    // zoomX and zoomY hold the zoom asked for; scaleX and scaleY hold the one in effect, which
    // resizeEvent works out again from the real widget size.
    scaleX = zoomX = zx;
    scaleY = zoomY = zy;
    const QSize view = viewWidget()->size();
    resize(mpxZoomedSize(displayedWidth, displayedHeight, scaleX, scaleY, view));
}

// Zooms so that rect, in displayed coordinates, fills the view. An empty rectangle is ignored,
// which also keeps the divisions below away from zero.
void AMpxImage::setZoomRectRaw(QRect rect)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    // Set before the signal, because the frame's fitting reads it to learn which part is to be
    // shown.
    visibleRect = rect;
    // The frame re-spaces itself here; the viewport size is read after it did.
    emit zoomRectAboutToChange();
    const QSize view = viewWidget()->size();
    // A view 800 wide showing 200 columns gives a scale of 4.
    scaleX = zoomX = double(view.width()) / rect.width();
    scaleY = zoomY = double(view.height()) / rect.height();
    resize(mpxZoomedSize(displayedWidth, displayedHeight, scaleX, scaleY, view));
    if (scrollArea) {
        // Scrolling comes after the resize, since the range of the bars depends on the widget's
        // size. At a scale of 4, a left edge of 50 scrolls to 200.
        scrollArea->horizontalScrollBar()->setValue(mpxIntPart(rect.left() * scaleX));
        scrollArea->verticalScrollBar()->setValue(mpxIntPart(rect.top() * scaleY));
    }
    update();
}

QRect AMpxImage::getVisibleRect() const
{
    if (scaleX == 0 || scaleY == 0)
        return QRect(QPoint(0, 0), QPoint(int(dataWidth) - 1, int(dataHeight) - 1));
    // Scrolling moves the widget within the viewport, so its position tells how much is hidden to
    // the left and above.
    return mpxVisibleRect(pos(), viewWidget()->size(), scaleX, scaleY);
}

void AMpxImage::onScroll()
{
    visibleRect = getVisibleRect();
    update();
    emit zoomRectChanged(realRectToRectRotatedMirrored(visibleRect, false));
}

void AMpxImage::resizeEvent(QResizeEvent* event)
{
    // The size given may differ from the one a zoom asked for, so the scale is taken from the size
    // itself. The selection outlines depend on the scale and follow it.
    scaleX = mpxFitZoom(width(), displayedWidth);
    scaleY = mpxFitZoom(height(), displayedHeight);
    visibleRect = getVisibleRect();
    recalculateSelectionRects();
    onScroll();
    QWidget::resizeEvent(event);
}

void AMpxImage::resetZoom()
{
    if (!zoomEnabled)
        return;
    clearSelectRects();
    setCursor(Qt::ArrowCursor);
    panning = false;
    // The full picture in displayed coordinates, unlike the signal below, which reports the full
    // matrix in data coordinates.
    setZoomRectRaw(QRect(QPoint(0, 0), QPoint(int(displayedWidth) - 1, int(displayedHeight) - 1)));
    // setZoomRectRaw has just stored the fitting factors here, so the reset to 1 has to come after
    // it.
    zoomX = zoomY = 1.0;
    emit zoomRectChanged(QRect(QPoint(0, 0), QPoint(int(dataWidth) - 1, int(dataHeight) - 1)));
    // An empty rubber band and a press position of (0, 0) stand for no drag in progress.
    rubberBand = QRect();
    pressPos = QPointF(0, 0);
}

void AMpxImage::clearSelectRects()
{
    // Listeners hear nothing when there was no selection to clear.
    if (selectionRects.isEmpty() && selectionWidgetRects.isEmpty())
        return;
    selectionRects.clear();
    selectionWidgetRects.clear();
    emit selectionRectsChanged(selectionRects);
}

void AMpxImage::setSelectionRects(QList<QRect> rects)
{
    // Selections are kept in data coordinates, so they survive zooming. The caller already knows
    // them, so no signal is sent.
    selectionRects = rects;
    recalculateSelectionRects();
    update();
}

void AMpxImage::recalculateSelectionRects()
{
    // Entry k here is the outline of selectionRects[k]; mouseReleaseEvent relies on the two lists
    // matching.
    selectionWidgetRects.clear();
    for (const QRect& r : selectionRects)
        selectionWidgetRects.append(realRectToScreenRect(realRectToRectRotatedMirrored(r, true)));
}

// ---------------------------------------------------------------------------------------------
// Painting

void AMpxImage::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    if (displayedImage.isNull())
        return;

    // The visible part and one displayed pixel around it, scaled by the painter.
    const int sx = std::max(visibleRect.left(), 1) - 1;
    const int sy = std::max(visibleRect.top(), 1) - 1;
    const int w = std::min(int(displayedWidth), visibleRect.width() + 2);
    const int h = std::min(int(displayedHeight), visibleRect.height() + 2);
    painter.drawImage(QRect(mpxIntPart(sx * scaleX), mpxIntPart(sy * scaleY), mpxIntPart(std::ceil(w * scaleX)),
                            mpxIntPart(std::ceil(h * scaleY))),
                      displayedImage, QRect(sx, sy, w, h));

    // Overlays XOR with the picture, so they stay visible on any colour.
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.setBrush(Qt::NoBrush);
    // On an enlarged picture with a grid, outlines get a second rectangle one pixel further in, so
    // that they stand out from the grid lines.
    const bool inner = grid && (scaleX > 1.2 || scaleY > 1.2);
    if (grid) {
        painter.setPen(QColor(128, 128, 128));
        mpxDrawPixelGrid(painter, sx, sy, w, h, scaleX, scaleY);
    }
    // A default QRect has its right edge at -1, so an empty rubber band is not drawn.
    if (rubberBand.right() >= rubberBand.left() && rubberBand.bottom() >= rubberBand.top()) {
        painter.setPen(QColor::fromRgb(kXorWhite));
        painter.drawRect(rubberBand);
        if (inner)
            painter.drawRect(rubberBand.adjusted(1, 1, -1, -1));
    }
    // The first selection is set apart only when there is another one to tell it from.
    const bool red = highlightFirstSelection && selectionWidgetRects.size() >= 2;
    for (qsizetype k = 0; k < selectionWidgetRects.size(); ++k) {
        painter.setPen(red && k == 0 ? QColor(255, 0, 0) : QColor::fromRgb(kXorWhite));
        const QRect& r = selectionWidgetRects[k];
        painter.drawRect(r);
        if (inner)
            painter.drawRect(r.adjusted(1, 1, -1, -1));
    }
    // The whole data column or row under the pointer, which spans the data's height or width.
    if (lineMode == 1 && pointerColumn >= 0 && dataHeight > 0) {
        // Built in data coordinates and then turned, so at 90 or 270 degrees a data column shows
        // as a horizontal bar.
        const QRect line(QPoint(mpxIntPart(pointerColumn), 0), QPoint(mpxIntPart(pointerColumn), int(dataHeight) - 1));
        painter.fillRect(realRectToScreenRect(realRectToRectRotatedMirrored(line, true)), QColor::fromRgb(kXorWhite));
    } else if (lineMode == 2 && pointerRow >= 0 && dataWidth > 0) {
        const QRect line(QPoint(0, mpxIntPart(pointerRow)), QPoint(int(dataWidth) - 1, mpxIntPart(pointerRow)));
        painter.fillRect(realRectToScreenRect(realRectToRectRotatedMirrored(line, true)), QColor::fromRgb(kXorWhite));
    }
    // Texts and rectangles are paired by index; extra entries in the longer list are ignored.
    const qsizetype overlays = std::min(overlayTexts.size(), overlayRects.size());
    if (overlays > 0) {
        painter.setPen(QColor(128, 128, 128));
        for (qsizetype k = 0; k < overlays; ++k) {
            const QRect r = realRectToScreenRect(realRectToRectRotatedMirrored(overlayRects[k], true));
            const QRect b =
                painter.fontMetrics().boundingRect(r, Qt::TextWordWrap | Qt::TextDontClip, overlayTexts[k]);
            // A text too large for its rectangle (factor 0) or without extent keeps the size.
            int factor = 1;
            if (b.width() > 0 && b.height() > 0)
                factor = std::min(r.width() / b.width(), r.height() / b.height());
            if (factor > 1) {
                QFont font = painter.font();
                // A font sized in pixels reports a point size of -1, and its pixel size is scaled
                // instead.
                if (font.pointSizeF() > 0)
                    font.setPointSizeF(font.pointSizeF() * factor);
                else if (font.pixelSize() > 0)
                    font.setPixelSize(font.pixelSize() * factor);
                painter.setFont(font);
            }
            painter.drawText(r, Qt::AlignCenter | Qt::TextWordWrap | Qt::TextDontClip, overlayTexts[k]);
            painter.drawRect(r.adjusted(1, 1, -1, -1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Mouse, pointer label, drag and drop

QRect AMpxImage::dragRect(QPointF pos, Qt::KeyboardModifiers modifiers) const
{
    // Returns the area between press and pointer in displayed pixels. Corners are inclusive, so a
    // drag from 10 to 30 covers 10 to 29, and normalized allows for dragging left or up.
    const int left = mpxIntPart(pressPos.x());
    const int top = mpxIntPart(pressPos.y());
    QRect r = QRect(QPoint(left, top), QPoint(left + mpxIntPart(pos.x() - pressPos.x()) - 1,
                                              top + mpxIntPart(pos.y() - pressPos.y()) - 1))
                  .normalized();
    // Shift: the shorter side follows the longer one at the widget's aspect ratio.
    if ((modifiers & Qt::ShiftModifier) && width() > 0 && height() > 0) {
        // In a widget of 400 by 200, a drag of 100 by 20 grows to 100 by 50. The product is taken
        // as long long so that it cannot overflow an int.
        if (r.height() < r.width())
            r.setBottom(int(r.top() - 1 + (long long)r.width() * height() / width()));
        else
            r.setRight(int(r.left() - 1 + (long long)r.height() * width() / height()));
    }
    QRect d = screenRectToRealRect(r);
    // A drag within one pixel may give no width; it is widened to one column, since setZoomRectRaw
    // ignores empty rectangles.
    if (d.right() == d.left() - 1)
        d.setRight(d.left());
    if (d.bottom() == d.top() - 1)
        d.setBottom(d.top());
    return d;
}

void AMpxImage::mousePressEvent(QMouseEvent* event)
{
    if (!hasValues())
        return;
    const QPointF position = event->position();
    // With zooming off the press is not recorded, and mouseMoveEvent then starts no drag.
    if (zoomEnabled)
        pressPos = position;
    if (event->button() == Qt::RightButton) {
        setCursor(Qt::ClosedHandCursor);
        panning = true;
        // Taken in global coordinates, because the widget itself moves under the pointer while
        // panning.
        panStart = event->globalPosition();
        if (scrollArea) {
            panScrollH = scrollArea->horizontalScrollBar()->value();
            panScrollV = scrollArea->verticalScrollBar()->value();
        }
    }
    const QPointF real = screenPointToRealPoint(position);
    emit clicked(unsigned(mpxIntPart(real.x())), unsigned(mpxIntPart(real.y())), unsigned(mpxIntPart(position.x())),
                 unsigned(mpxIntPart(position.y())), event->button());
}

// Needs a matrix that is not empty, which mouseMoveEvent checks: the clamps below require an upper
// limit of at least 0.
void AMpxImage::updatePointerLabel(QPointF position)
{
    const QPointF real = screenPointToRealPoint(position);
    const int column = std::clamp(mpxIntPart(real.x()), 0, int(dataWidth) - 1);
    const int row = std::clamp(mpxIntPart(real.y()), 0, int(dataHeight) - 1);
    const size_t index = size_t(column) + size_t(row) * dataWidth;
    const bool inside = index < size_t(dataWidth) * dataHeight && index < values.size();
    const double value = inside ? values[index] : 0.0;

    QString text;
    // An installed function may supply the text; an empty result falls back to the standard form,
    // such as [3,5]=12.
    if (labelFunction)
        text = labelFunction(unsigned(column), unsigned(row), labelUserData, value);
    if (text.isEmpty()) {
        if (!inside)
            text = QStringLiteral("[%1,%2]=%3").arg(column).arg(row).arg(0.0, 0, 'g', -1);
        else if (showValueAboveMinimum)
            text = QStringLiteral("[%1,%2]=%3 (%4)")
                       .arg(column)
                       .arg(row)
                       .arg(value, 0, 'g', -1)
                       .arg(value < minimum ? 0.0 : value - minimum, 0, 'g', -1);
        else
            text = QStringLiteral("[%1,%2]=%3").arg(column).arg(row).arg(value, 0, 'g', -1);
    }
    pointerLabel->setText(text);
    pointerLabel->adjustSize();

    // 30 pixels right of the pointer at the viewport's left edge, moving over to its left side
    // as the pointer crosses the viewport; above the pointer near the bottom.
    const QPoint p(int(std::lround(position.x())), int(std::lround(position.y())));
    // The pointer in viewport coordinates, which decide the side, while the label itself is placed
    // in widget coordinates.
    const QPoint m = mapToParent(p);
    const QWidget* area = scrollArea ? static_cast<const QWidget*>(scrollArea) : viewWidget();
    const int areaWidth = std::max(1, area->width());
    const int lw = pointerLabel->width();
    const int lh = pointerLabel->height();
    // In an area 500 wide, a label of 50 starts 30 right of the pointer at the left edge and 70
    // left of it at the right edge, where it ends 20 short of the pointer.
    const int left = mpxIntPart(p.x() - double(m.x()) * (lw + 50) / areaWidth + 30);
    const int top = m.y() > area->height() - lh - 40 ? p.y() - 30 : p.y() + 30;
    pointerLabel->move(left, top);
    if (pointerLabel->isHidden())
        pointerLabel->show();
}

void AMpxImage::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    if (hasValues()) {
        updatePointerLabel(position);
        const QPointF real = screenPointToRealPoint(position);
        // With a line mode on, the marked column or row follows the pointer, so a repaint is
        // needed only when it enters another pixel.
        const bool changed = real.x() != pointerColumn || real.y() != pointerRow;
        pointerColumn = real.x();
        pointerRow = real.y();
        if (changed && lineMode != 0)
            redraw();
    }
    if (pressPos == QPointF(0, 0))
        return;
    if (panning && scrollArea) {
        const QPointF global = event->globalPosition();
        // The picture follows the hand: from a start at 300 with the bar at 100, moving to 250
        // scrolls to 150.
        scrollArea->horizontalScrollBar()->setValue(mpxIntPart(panStart.x() - global.x() + panScrollH));
        scrollArea->verticalScrollBar()->setValue(mpxIntPart(panStart.y() - global.y() + panScrollV));
        // Leaves the rubber band empty, so the release is not taken for a selection or a zoom.
        return;
    }
    // Converted to displayed pixels and back, so that the band snaps to whole pixels of the
    // picture.
    rubberBand = realRectToScreenRect(dragRect(position, event->modifiers()));
    update();
}

void AMpxImage::mouseReleaseEvent(QMouseEvent* event)
{
    setCursor(Qt::ArrowCursor);
    panning = false;
    const QPointF position = event->position();
    // Nothing was dragged out, so a right button release over a selection removes that selection.
    if (rubberBand.isNull()) {
        pressPos = QPointF(0, 0);
        if (event->button() == Qt::RightButton && !selectionWidgetRects.isEmpty()) {
            const QPoint point = position.toPoint();
            for (qsizetype k = 0; k < selectionWidgetRects.size(); ++k) {
                if (!selectionWidgetRects[k].contains(point))
                    continue;
                selectionWidgetRects.removeAt(k);
                if (k < selectionRects.size())
                    selectionRects.removeAt(k);
                emit selectionRectsChanged(selectionRects);
                update();
                // One release removes at most one selection, the first in the list where several
                // overlap.
                break;
            }
        }
        return;
    }
    const QRect d = dragRect(position, event->modifiers());
    // Control, or dragging set not to zoom, adds the area to the selections; otherwise it becomes
    // the new view.
    if ((event->modifiers() & Qt::ControlModifier) || !dragZooms) {
        selectionWidgetRects.append(rubberBand);
        selectionRects.append(realRectToRectRotatedMirrored(d, false));
        emit selectionRectsChanged(selectionRects);
    } else {
        clearSelectRects();
        // The zoom takes displayed coordinates, while the signal after it carries data
        // coordinates.
        setZoomRectRaw(d);
        emit zoomRectChanged(realRectToRectRotatedMirrored(d, false));
    }
    rubberBand = QRect();
    pressPos = QPointF(0, 0);
    update();
}

void AMpxImage::mouseDoubleClickEvent(QMouseEvent*)
{
    resetZoom();
}

void AMpxImage::leaveEvent(QEvent* event)
{
    pointerLabel->hide();
    QWidget::leaveEvent(event);
}

void AMpxImage::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers a drop only if the drag was accepted on entering.
    if (event->mimeData() && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void AMpxImage::dropEvent(QDropEvent* event)
{
    if (!event->mimeData() || !event->mimeData()->hasUrls())
        return;
    event->accept();
    QList<QString> files;
    // toLocalFile gives an empty string for a URL that is not a local file, so the list can
    // contain empty names.
    for (const QUrl& url : event->mimeData()->urls())
        files.append(url.toLocalFile());
    emit dropFiles(files);
}
