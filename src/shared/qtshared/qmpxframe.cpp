/*
 * Couples the pixel image with its axes, colour bar and spacers, and keeps them in step. Settings
 * go down: a setter writes the image's fields, gives the colour bar its own copy where it needs
 * one, and redraws. View changes come up: the image first announces a new zoom rectangle, which
 * lets the frame square the picture area, and later reports the visible part in data coordinates,
 * from which the axes are relabelled. Rotation and mirroring are stored offset from the user's
 * terms.
 */
#include "qmpxframe.h"

#include "mpxgeometry.h"
#include "mpxpicture.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

QMpxFrame::QMpxFrame(QWidget* parent)
    : QWidget(parent)
    , scrollArea(this)
    , xAxis(this, QMpxAxis::XAxis)
    , yAxis(this, QMpxAxis::YAxis)
    , colorBar(this)
{
    // Created without a parent: setWidget hands the image to the scroll area, which then owns it.
    // The two pointers below let scrolling reach the image and let the image move the scroll bars.
    image = new QMpxImage();
    scrollArea.setWidget(image);
    scrollArea.image = image;
    image->scrollArea = &scrollArea;
    colorBar.setMinimumHeight(30);
    colorBar.setColorMap(image->colorMap);

    // showColorBar, showAxis and resetSpacers use the spacers without a null check, so the layout
    // has to exist before any of them runs.
    layout = mpxLayOutFrame(this, &yAxis, &scrollArea, &xAxis, &colorBar, leftSpacer, rightSpacer, topSpacer,
                            bottomSpacer, barSpacer);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

    connect(image, &QMpxImage::zoomRectChanged, this, &QMpxFrame::onZoomRectChanged);
    // Direct, so the layout is adjusted before the image reads its viewport size.
    connect(image, &QMpxImage::zoomRectAboutToChange, this, &QMpxFrame::onZoomRectChangedDirect,
            Qt::DirectConnection);
    connect(image, &QMpxImage::dropFiles, this, &QMpxFrame::onDropFiles);
    connect(image, &QMpxImage::clicked, this, &QMpxFrame::clicked);
    connect(image, &QMpxImage::selectionRectsChanged, this, &QMpxFrame::selectionRectsChanged);
    connect(image, &QMpxImage::mouseLeave, this, &QMpxFrame::mouseLeave);
}

QMpxFrame::~QMpxFrame()
{
    // The image lives in the scroll area's viewport; stop its signals before the members it
    // reports to go away.
    image->disconnect(this);
}

QSize QMpxFrame::readableMinimumSize() const
{
    // The colour bar's labels stand at the quarter points: the first starts at the left end,
    // the middle three are centred, the last ends at the right end. A quarter therefore holds
    // one and a half labels and a gap.
    const QFontMetrics bar(colorBar.font());
    const int label = bar.horizontalAdvance(QStringLiteral("-12345.6"));
    const int gap = bar.horizontalAdvance(QStringLiteral("  "));
    // With a label 50 wide and a gap of 6, a quarter is 50 + 25 + 6 = 81 and the picture 324 wide.
    int pictureWidth = 4 * (label + label / 2 + gap);
    // Axis numbers are pixel indices of at most five digits.
    const QString index = QStringLiteral("88888");
    const QFontMetrics axis(xAxis.font());
    pictureWidth = std::max(pictureWidth, 2 * axis.horizontalAdvance(index) +
                                              axis.horizontalAdvance(xAxis.nameLabel.text()) + 4 * gap);
    const QFontMetrics side(yAxis.font());
    const int yAxisWidth = std::max(side.horizontalAdvance(index), side.horizontalAdvance(yAxis.nameLabel.text())) + 5;
    const int below = axis.lineSpacing() + 5 + std::max(bar.lineSpacing() + 15, colorBar.minimumHeight());
    // The picture is taken as square, so its width serves as its height too.
    return QSize(yAxisWidth + pictureWidth, pictureWidth + below);
}

void QMpxFrame::refreshImage(bool sizeChanged)
{
    // A new matrix does not resize the widget, so Qt sends no event; this one makes the image
    // derive its zoom from the new matrix size.
    QResizeEvent event(image->size(), image->size());
    image->resizeEvent(&event);
    image->onScroll();
    image->redraw();
    if (sizeChanged && keepAspect)
        ensureAspectRatio();
}

void QMpxFrame::fitHiddenView()
{
    // Has to run before setData, because refreshImage takes the zoom from the image widget's
    // current size.
    if (QWidget* view = image->parentWidget())
        image->resize(view->size());
}

void QMpxFrame::setRange(double minimum, double maximum)
{
    image->minimum = minimum;
    image->maximum = maximum;
    image->redraw();
    colorBar.minimum = minimum;
    colorBar.maximum = maximum;
    colorBar.update();
}

void QMpxFrame::setColorMap(ColorMap::DefaultColorMap map)
{
    // A custom map belongs to the image and is freed here. The colour bar still points to it until
    // it is given the image's own map below, so nothing may paint in between.
    if (image->colorMap != image->ownColorMap)
        delete image->colorMap;
    image->ownColorMap->setColorMap(map);
    image->colorMap = image->ownColorMap;
    colorBar.setColorMap(image->colorMap);
    colorBar.update();
    image->redraw();
}

void QMpxFrame::setCustomColorMap(ColorMap* map)
{
    // Setting the map already in use must not free it.
    if (image->colorMap != image->ownColorMap && image->colorMap != map)
        delete image->colorMap;
    image->colorMap = map ? map : image->ownColorMap;
    colorBar.setColorMap(image->colorMap);
    colorBar.update();
    image->redraw();
}

void QMpxFrame::showColorBar(bool show)
{
    colorBar.setVisible(show);
    barSpacer->setVisible(show);
    bottomSpacer->setVisible(show || keepAspect);
}

void QMpxFrame::showAxis(bool show)
{
    xAxis.setVisible(show);
    yAxis.setVisible(show);
    // The 5 pixel gap replaces the X axis strip, so it is needed only when the axes are off and
    // the bar is on. isHidden also gives the right answer before the window is shown.
    barSpacer->setMinimumHeight(show ? 0 : (colorBar.isHidden() ? 0 : 5));
}

void QMpxFrame::showGrid(bool show)
{
    image->showGrid = show;
    image->redraw();
}

void QMpxFrame::setUnderWarning(bool show)
{
    image->showUnderRange = show;
    image->redraw();
}

void QMpxFrame::setOverWarning(bool show)
{
    image->showOverRange = show;
    image->redraw();
}

void QMpxFrame::setLogScale(bool on)
{
    image->logScale = on;
    colorBar.logScale = on;
    colorBar.update();
    image->redraw();
}

void QMpxFrame::setRotation(int angle)
{
    // Stores the user's angle turned by 180: 0 becomes 180, 90 becomes 270, and -270 also becomes
    // 270 because the added 360 lifts negative remainders.
    rotation = ((angle + 180) % 360 + 360) % 360;
    if (rotation == 0 || rotation == 180) {
        xAxis.setName("X (column number)");
        yAxis.setName("Y");
    } else {
        xAxis.setName("Y (row number)");
        yAxis.setName("X");
    }
    image->setRotation(rotation);
}

void QMpxFrame::setMirrored(bool on)
{
    mirrored = !on;
    image->mirrored = !on;
    // Used as a view reset: the handler does not read its event, and does nothing while
    // mouseEnabled is off.
    image->mouseDoubleClickEvent(nullptr);
    image->redraw();
}

void QMpxFrame::setZoomRect(QRect rect)
{
    image->setZoomRectRaw(rect);
}

void QMpxFrame::zoomOut()
{
    image->mouseDoubleClickEvent(nullptr);
}

void QMpxFrame::resetSpacers()
{
    topSpacer->setMinimumHeight(0);
    bottomSpacer->setMinimumHeight(0);
    leftSpacer->setMinimumWidth(0);
    rightSpacer->setMinimumWidth(0);
}

void QMpxFrame::keepAspectRatio(bool on)
{
    keepAspect = on;
    if (!on)
        resetSpacers();
    QResizeEvent event(size(), size());
    resizeEvent(&event);
}

void QMpxFrame::ensureAspectRatio()
{
    if (!keepAspect)
        return;
    // Room left for the picture: a 600 x 500 frame with a Y axis of 40, an X axis of 20 and a bar
    // of 30 leaves 560 x 450.
    const int a = width() - (yAxis.isVisible() ? yAxis.width() : 0);
    const int b = height() - (xAxis.isVisible() ? xAxis.height() : 0) - (colorBar.isVisible() ? colorBar.height() : 0);
    // No room for a picture: leave the view as it is.
    MpxSquareFit fit;
    if (!mpxSquareFit(image->visibleRect, a, b, fit))
        return;
    resetSpacers();
    // Resized at once rather than by a later layout pass, because setZoomRectRaw reads the
    // viewport size as soon as its signal returns.
    scrollArea.resize(fit.width, fit.height);
    mpxPadSpacers(fit, topSpacer, bottomSpacer, leftSpacer, rightSpacer);
    bottomSpacer->show();
}

void QMpxFrame::resizeEvent(QResizeEvent* event)
{
    const QRect visible = image->visibleRect;
    // Only a view of the whole picture is refitted; a zoomed-in one keeps its spacers.
    if (visible.width() == int(image->imageWidth) && visible.height() == int(image->imageHeight))
        ensureAspectRatio();
    QWidget::resizeEvent(event);
}

void QMpxFrame::onZoomRectChanged(QRect rect)
{
    const int x1 = rect.left(), x2 = rect.right(), y1 = rect.top(), y2 = rect.bottom();
    // QRect's right is left + width - 1, so an empty rectangle still passes; reversed ones and
    // negative origins are dropped without a signal.
    if (x2 + 1 < x1 || y2 + 1 < y1 || x1 < 0 || y1 < 0)
        return;
    zoomRect = rect;
    // Left and right number of the X axis, bottom and top number of the Y axis.
    int left, right, bottom, top;
    const bool known = mpxAxisEnds(image->orientationCode(), rect, left, right, bottom, top);
    if (known) {
        // setRange takes one-based numbers: columns 0 to 99 are passed as 1 and 100 and labelled 0
        // and 99. For an unknown orientation the axes keep their numbers, but the signal still
        // goes out.
        xAxis.setRange(left + 1.0, right + 1.0);
        yAxis.setRange(bottom + 1.0, top + 1.0);
    }
    emit zoomRectChanged(rect);
}

void QMpxFrame::onDropFiles(QList<QString> files)
{
    emit dropFiles(files);
}

void QMpxFrame::onZoomRectChangedDirect()
{
    // The image has already stored the new rectangle in visibleRect, so the fit uses the coming
    // view, not the old one.
    if (keepAspect)
        ensureAspectRatio();
}

void QMpxFrame::setOverlayTexts(QList<QRect> rects, QList<QString> texts)
{
    image->overlayRects = rects;
    image->overlayTexts = texts;
}

void QMpxFrame::paintToPainter(QPainter* painter)
{
    painter->drawImage(0, 0, image->picture);
}

bool QMpxFrame::saveToFile(const char* fileName, unsigned int width, unsigned int height, SizeType sizeType,
                           bool withColorBar, bool withXAxis, bool withYAxis)
{
    // Takes the coloured picture itself, so the grid, selections and overlays, which the image
    // draws only on its widget, are not in the file.
    return mpxSaveFramePicture(fileName, image->picture, width, height, sizeType == ImageAreaSize, colorBar, xAxis,
                               yAxis, withColorBar, withXAxis, withYAxis, INT32_MAX);
}
