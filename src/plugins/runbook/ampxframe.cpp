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
    scrollArea.setWidget(image);
    scrollArea.image = image;
    image->scrollArea = &scrollArea;
    colorBar.minimum = 0.0;
    colorBar.maximum = 1.0;
    colorBar.setMinimumHeight(30);
    colorBar.setColorMap(image->colorMap);

    auto plain = [this] {
        auto* w = new QWidget(this);
        w->setMinimumSize(0, 0);
        return w;
    };
    leftSpacer = plain();
    rightSpacer = plain();
    topSpacer = plain();
    bottomSpacer = plain();
    axisGap = plain();

    layout = new QGridLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(topSpacer, 0, 0, 1, 4);
    layout->addWidget(leftSpacer, 1, 0, 3, 1);
    layout->addWidget(&yAxis, 1, 1, 1, 1);
    layout->addWidget(&scrollArea, 1, 2, 1, 1);
    layout->addWidget(rightSpacer, 1, 3, 3, 1);
    layout->addWidget(&xAxis, 2, 2, 1, 1);
    layout->addWidget(axisGap, 3, 2, 1, 1);
    layout->addWidget(&colorBar, 4, 2, 1, 1);
    layout->addWidget(bottomSpacer, 5, 0, 1, 4);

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
    QResizeEvent event(size(), size());
    resizeEvent(&event);
}

void AMpxFrame::setRotation(int angle)
{
    rotation = (angle + 180) % 360;
    if (rotation == 0 || rotation == 180) {
        xAxis.setName("X (column number)");
        yAxis.setName("Y");
    } else {
        xAxis.setName("Y (row number)");
        yAxis.setName("X");
    }
    image->rotation = rotation;
    image->createImage(image->dataWidth, image->dataHeight);
    image->resetZoom();
    image->redraw();
}

void AMpxFrame::setMirrored(bool on)
{
    mirrored = !on;
    image->mirrored = !on;
    image->resetZoom();
    image->redraw();
}

void AMpxFrame::ensureAspectRatio()
{
    if (!keepAspect)
        return;
    const QRect visible = image->visibleRect;
    if (visible.width() <= 0 || visible.height() <= 0)
        return;
    const int availW = width() - (yAxis.isVisible() ? yAxis.width() : 0);
    const int availH = height() - (colorBar.isVisible() ? colorBar.height() : 0) -
                       (xAxis.isVisible() ? xAxis.height() : 0);
    // No room at all (a frame not laid out yet): ratios would be infinite.
    if (availW <= 0 || availH <= 0)
        return;
    const double rx = double(visible.width()) / availW;
    const double ry = double(visible.height()) / availH;
    if (rx <= ry) {
        const double newWidth = rx / ry * availW;
        const int margin = int((availW - std::round(newWidth)) * 0.5);
        resetSpacers();
        scrollArea.resize(int(newWidth), availH);
        leftSpacer->setMinimumWidth(margin);
        rightSpacer->setMinimumWidth(margin);
    } else {
        const double newHeight = ry / rx * availH;
        const int margin = int((availH - std::round(newHeight)) * 0.5);
        resetSpacers();
        scrollArea.resize(availW, int(newHeight));
        topSpacer->setMinimumHeight(margin);
        bottomSpacer->setMinimumHeight(margin);
    }
}

void AMpxFrame::resizeEvent(QResizeEvent* event)
{
    const QRect visible = image->visibleRect;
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
    return mpxSaveFramePicture(fileName, image->displayedImage, width, height, sizeType == ImageAreaSize, colorBar,
                               xAxis, yAxis, withColorBar, withXAxis, withYAxis, INT_MAX / 4);
}
