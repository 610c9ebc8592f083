/*
 * Puts the pixel image, its axes and its colour bar together and keeps them in step. The image
 * owns the data, the colour map and the zoom; the frame passes settings on to it and follows its
 * signals. Before a zoom the image announces the change, so that the frame can adjust its spacers
 * for square pixels, and afterwards it reports the visible data range, from which the axes are
 * labelled. Rotation and mirroring are stored shifted against what the user asks for.
 */
#include "ampxframe.h"

#include "mpxgeometry.h"
#include "mpxpicture.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>

#include <climits>
#include <cmath>

AMpxFrame::AMpxFrame(QWidget* parent)
    : QWidget(parent)
    , scrollArea(this)
    , xAxis(this, AMpxAxis::Horizontal)
    , yAxis(this, AMpxAxis::Vertical)
    , colorBar(this)
{
    image = new AMpxImage;
    // The scroll area takes ownership of the image. The two also point at each other: the area
    // reports scrolling and resizing to the image, and the image moves the scroll bars.
    scrollArea.setWidget(image);
    scrollArea.image = image;
    image->scrollArea = &scrollArea;
    colorBar.minimum = 0.0;
    colorBar.maximum = 1.0;
    colorBar.setMinimumHeight(30);
    // The bar borrows the image's map, so both show the same colours.
    colorBar.setColorMap(image->colorMap);

    layout = mpxLayOutFrame(this, &yAxis, &scrollArea, &xAxis, &colorBar, leftSpacer, rightSpacer, topSpacer,
                            bottomSpacer, axisGap);

    connect(image, &AMpxImage::zoomRectChanged, this, &AMpxFrame::onZoomRectChanged);
    // Direct: the frame must re-space itself before the image reads its viewport size.
    connect(image, &AMpxImage::zoomRectAboutToChange, this, &AMpxFrame::onZoomRectChangedDirect,
            Qt::DirectConnection);
    connect(image, &AMpxImage::dropFiles, this, &AMpxFrame::dropFiles);
    connect(image, &AMpxImage::clicked, this, &AMpxFrame::clicked);
    connect(image, &AMpxImage::selectionRectsChanged, this, &AMpxFrame::selectionRectsChanged);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    xAxis.hide();
    yAxis.hide();
    colorBar.hide();
}

AMpxFrame::~AMpxFrame()
{
    // The image dies with the scroll area, after the axes it reports to: silence it first.
    image->disconnect(this);
}

void AMpxFrame::setZoomRect(QRect rect)
{
    image->setZoomRectRaw(rect);
}

void AMpxFrame::zoomOut()
{
    image->resetZoom();
}

void AMpxFrame::setRange(double minimum, double maximum)
{
    // The image and the bar each hold a copy of the range, so both have to be set or the labels no
    // longer match the colours.
    image->minimum = minimum;
    image->maximum = maximum;
    image->redraw();
    colorBar.minimum = minimum;
    colorBar.maximum = maximum;
    colorBar.update();
}

void AMpxFrame::setColorMap(ColorMap::DefaultColorMap map)
{
    image->colorMap->setColorMap(map);
    // The map object is the same one as before, but the bar holds a strip built from it, which has
    // to be built again.
    colorBar.setColorMap(image->colorMap);
    colorBar.update();
    image->redraw();
}

void AMpxFrame::resetSpacers()
{
    topSpacer->setMinimumSize(0, 0);
    bottomSpacer->setMinimumSize(0, 0);
    leftSpacer->setMinimumSize(0, 0);
    rightSpacer->setMinimumSize(0, 0);
}

void AMpxFrame::keepAspectRatio(bool on)
{
    keepAspect = on;
    if (!on) {
        topSpacer->setMinimumHeight(0);
        bottomSpacer->setMinimumHeight(0);
        leftSpacer->setMinimumWidth(0);
        rightSpacer->setMinimumWidth(0);
    }
    // Runs the fitting at the unchanged size, since no real resize event comes from switching the
    // option.
    QResizeEvent event(size(), size());
    resizeEvent(&event);
}

void AMpxFrame::setRotation(int angle)
{
    // User angles 0, 90, 180 and 270 are stored as 180, 270, 0 and 90.
    rotation = (angle + 180) % 360;
    if (rotation == 0 || rotation == 180) {
        xAxis.setName("X (column number)");
        yAxis.setName("Y");
    } else {
        xAxis.setName("Y (row number)");
        yAxis.setName("X");
    }
    image->rotation = rotation;
    // The order matters: createImage swaps width and height for the new angle, resetZoom takes the
    // full view from those sizes, and redraw fills the picture.
    image->createImage(image->dataWidth, image->dataHeight);
    image->resetZoom();
    image->redraw();
}

void AMpxFrame::setMirrored(bool on)
{
    // Stored inverted. Together with the shifted angle, the defaults of 180 and true mean an
    // unrotated, unmirrored picture to the user.
    mirrored = !on;
    image->mirrored = !on;
    image->resetZoom();
    image->redraw();
}

void AMpxFrame::ensureAspectRatio()
{
    if (!keepAspect)
        return;
    // Space left for the image: a frame of 800 by 600 with a Y axis 50 wide, a bar 40 high and an
    // X axis 20 high leaves 750 by 540. Hidden strips take nothing.
    const int availW = width() - (yAxis.isVisible() ? yAxis.width() : 0);
    const int availH = height() - (colorBar.isVisible() ? colorBar.height() : 0) -
                       (xAxis.isVisible() ? xAxis.height() : 0);
    // No room at all (a frame not laid out yet) leaves the spacers as they are.
    MpxSquareFit fit;
    if (!mpxSquareFit(image->visibleRect, availW, availH, fit))
        return;
    // The padding of the previous fit is dropped before the new one is applied.
    resetSpacers();
    scrollArea.resize(fit.width, fit.height);
    mpxPadSpacers(fit, topSpacer, bottomSpacer, leftSpacer, rightSpacer);
}

void AMpxFrame::resizeEvent(QResizeEvent* event)
{
    const QRect visible = image->visibleRect;
    // Spacers are refitted on a resize only while the whole image is in view; a zoomed view keeps
    // those of its last zoom.
    if (visible.width() == int(image->displayedWidth) && visible.height() == int(image->displayedHeight))
        ensureAspectRatio();
    QWidget::resizeEvent(event);
}

void AMpxFrame::onZoomRectChangedDirect()
{
    if (keepAspect)
        ensureAspectRatio();
}

void AMpxFrame::onZoomRectChanged(QRect rect)
{
    if (rect.left() < 0 || rect.top() < 0 || rect.width() < 0 || rect.height() < 0)
        return;
    zoomRect = rect;
    int left, right, bottom, top;
    // The rectangle is in data coordinates, so the orientation decides which of its edges lie at
    // the ends of each axis. Indices count from 0 and the axes are given numbers from 1: columns 0
    // to 99 become 1 to 100.
    if (mpxAxisEnds(image->orientationCode(), rect, left, right, bottom, top)) {
        xAxis.setRange(left + 1.0, right + 1.0);
        yAxis.setRange(bottom + 1.0, top + 1.0);
    }
    emit zoomRectChanged(rect);
}

void AMpxFrame::onDropFiles(QList<QString> files)
{
    emit dropFiles(files);
}

void AMpxFrame::paintToPainter(QPainter* painter)
{
    const QImage& picture = image->displayedImage;
    painter->drawImage(QRect(0, 0, picture.width(), picture.height()), picture, picture.rect());
}

bool AMpxFrame::saveToFile(const char* fileName, unsigned int width, unsigned int height, SizeType sizeType,
                           bool withColorBar, bool withXAxis, bool withYAxis)
{
    // Takes the whole displayed image, whatever part of it is zoomed into view.
    return mpxSaveFramePicture(fileName, image->displayedImage, width, height, sizeType == ImageAreaSize, colorBar,
                               xAxis, yAxis, withColorBar, withXAxis, withYAxis, INT_MAX / 4);
}
