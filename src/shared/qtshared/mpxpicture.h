// The picture file both frame widgets save: the shown image in a black outline with the Y axis
// at its left, the X axis and the colour bar under it, on white. Bar is the frame's colour bar
// type (the dark one draws its labels its own way). GUI thread only.
#pragma once

#include "qmpxaxis.h"
#include "savefile.h"

#include <QImage>
#include <QPainter>
#include <QString>

// width x height is the image area (imageAreaSize; the strips are added around it) or the whole
// picture. Returns whether the file was written (format from the name's extension); a picture
// wider or higher than maxSide, or without pixels, is not made.
template <typename Bar>
bool mpxSaveFramePicture(const char* fileName, const QImage& shown, unsigned int width, unsigned int height,
                         bool imageAreaSize, const Bar& colorBar, const QMpxAxis& xAxis, const QMpxAxis& yAxis,
                         bool withColorBar, bool withXAxis, bool withYAxis, long long maxSide)
{
    if (!fileName)
        return false;
    const int lineSpacing = colorBar.fontMetrics().lineSpacing();
    const int axisWidth = withYAxis ? yAxis.getAxisSize().width() : 0;
    const int bottom = (withColorBar ? lineSpacing + 15 : 0) + (withColorBar && !withXAxis ? 4 : 0) +
                       (withXAxis ? xAxis.getAxisSize().height() : 0);
    long long pictureWidth = width, pictureHeight = height;
    if (imageAreaSize) {
        pictureWidth += axisWidth + 2;
        pictureHeight += bottom + 2;
    }
    if (pictureWidth <= 0 || pictureHeight <= 0 || pictureWidth > maxSide || pictureHeight > maxSide) {
        zv::setLastSaveError(QStringLiteral("no picture of %1 x %2 pixels is made").arg(pictureWidth).arg(pictureHeight));
        return false;
    }
    QImage picture(int(pictureWidth), int(pictureHeight), QImage::Format_RGB32);
    if (picture.isNull()) {
        zv::setLastSaveError(QStringLiteral("not enough memory for the picture"));
        return false;
    }
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        const int pw = picture.width();
        const int ph = picture.height();
        if (!withColorBar && !withXAxis && !withYAxis) {
            painter.drawImage(QRect(0, 0, pw, ph), shown);
        } else {
            const int imageBottom = ph - bottom;
            painter.setPen(Qt::black);
            painter.setBrush(Qt::NoBrush);
            // The outline runs from (axisWidth, 0) to (pw - 2, imageBottom - 2).
            painter.drawRect(axisWidth, 0, pw - 2 - axisWidth, imageBottom - 2);
            painter.drawImage(QRect(axisWidth + 1, 1, pw - 2 - axisWidth, imageBottom - 2), shown);
            if (withColorBar) {
                painter.setFont(colorBar.font());
                colorBar.paint(&painter, unsigned(axisWidth), unsigned(ph - lineSpacing - 17), unsigned(pw - axisWidth));
            }
            if (withXAxis)
                xAxis.paint(&painter, unsigned(axisWidth), unsigned(imageBottom), unsigned(pw - axisWidth),
                            unsigned(xAxis.getAxisSize().height()));
            if (withYAxis)
                yAxis.paint(&painter, 0, 0, 40, unsigned(imageBottom));
        }
    }
    return zv::saveImageFile(picture, QString::fromUtf8(fileName)).isEmpty();
}
