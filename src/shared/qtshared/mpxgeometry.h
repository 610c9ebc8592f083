// The geometry both pixel images (and their frames) share: the eight orientations of a matrix
// shown rotated in steps of 90 degrees and perhaps mirrored, the rectangle conversions between
// data, picture and widget coordinates, the axis numbers of a visible part, and how a frame
// lays out and pads its picture area.
//
// Orientation code: the rotation (0, 90, 180, 270), or when mirrored its negation (-360 for 0).
#pragma once

#include <QGridLayout>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <algorithm>
#include <cmath>

// Data pixel shown by picture pixel (j, i): x = ax j + bx i + cx, y = ay j + by i + cy, for a
// picture of width w and height h. Each orientation is a signed permutation, so the inverse
// is the transpose: j = ax (x - cx) + ay (y - cy), i = bx (x - cx) + by (y - cy).
struct MpxOrientation {
    long long ax = 0, bx = 0, cx = 0;
    long long ay = 0, by = 0, cy = 0;

    long long dataX(long long j, long long i) const { return ax * j + bx * i + cx; }
    long long dataY(long long j, long long i) const { return ay * j + by * i + cy; }
    long long imageJ(long long x, long long y) const { return ax * (x - cx) + ay * (y - cy); }
    long long imageI(long long x, long long y) const { return bx * (x - cx) + by * (y - cy); }
    // Picture columns run along data rows (rotations 90 and 270).
    bool swapsAxes() const { return ax == 0; }
};

inline int mpxOrientationCode(int rotation, bool mirrored)
{
    if (mirrored)
        return rotation == 0 ? -360 : -rotation;
    return rotation;
}

// The table entry of code for a picture of w x h pixels; false for a code outside the table.
inline bool mpxOrientationFor(int code, long long w, long long h, MpxOrientation& o)
{
    switch (code) {
    case 0: // (j, i)
        o = {1, 0, 0, 0, 1, 0};
        return true;
    case 90: // (i, w - 1 - j)
        o = {0, 1, 0, -1, 0, w - 1};
        return true;
    case 180: // (w - 1 - j, h - 1 - i)
        o = {-1, 0, w - 1, 0, -1, h - 1};
        return true;
    case 270: // (h - 1 - i, j)
        o = {0, -1, h - 1, 1, 0, 0};
        return true;
    case -360: // (w - 1 - j, i)
        o = {-1, 0, w - 1, 0, 1, 0};
        return true;
    case -270: // (i, j)
        o = {0, 1, 0, 1, 0, 0};
        return true;
    case -180: // (j, h - 1 - i)
        o = {1, 0, 0, 0, -1, h - 1};
        return true;
    case -90: // (h - 1 - i, w - 1 - j)
        o = {0, -1, h - 1, -1, 0, w - 1};
        return true;
    default:
        return false;
    }
}

inline QRect mpxCornersToRect(long long x1, long long y1, long long x2, long long y2)
{
    return QRect(QPoint(int(std::min(x1, x2)), int(std::min(y1, y2))),
                 QPoint(int(std::max(x1, x2)), int(std::max(y1, y2))));
}

// A data rectangle on the picture (toImage) or a picture rectangle back on the data; normalized.
inline QRect mpxOrientRect(const MpxOrientation& o, QRect rect, bool toImage)
{
    const long long x1 = rect.left(), y1 = rect.top(), x2 = rect.right(), y2 = rect.bottom();
    if (toImage)
        return mpxCornersToRect(o.imageJ(x1, y1), o.imageI(x1, y1), o.imageJ(x2, y2), o.imageI(x2, y2));
    return mpxCornersToRect(o.dataX(x1, y1), o.dataY(x1, y1), o.dataX(x2, y2), o.dataY(x2, y2));
}

// Integer part of a double in the range of int; 0 for anything else (not a number, infinite),
// so a zero zoom never turns into undefined behaviour.
inline int mpxIntPart(double v)
{
    if (!(v > -2147483648.0 && v < 2147483648.0))
        return 0;
    return static_cast<int>(v);
}

// Widget rectangle to picture rectangle at zoom (zx, zy), normalized and clipped to a picture
// of w x h pixels; null when a zoom is 0.
inline QRect mpxScreenToImageRect(QRect rect, double zx, double zy, unsigned int w, unsigned int h)
{
    if (zx == 0 || zy == 0)
        return QRect();
    const int x1 = mpxIntPart(rect.left() / zx + 0.5);
    const int y1 = mpxIntPart(rect.top() / zy + 0.5);
    const int x2 = x1 + mpxIntPart(rect.width() / zx + 0.5) - 1;
    const int y2 = y1 + mpxIntPart(rect.height() / zy + 0.5) - 1;
    QRect r = QRect(QPoint(x1, y1), QPoint(x2, y2)).normalized();
    r.setLeft(std::max(r.left(), 0));
    r.setTop(std::max(r.top(), 0));
    r.setRight(std::min(r.right(), int(w) - 1));
    r.setBottom(std::min(r.bottom(), int(h) - 1));
    return r;
}

// Picture rectangle to widget rectangle at zoom (zx, zy).
inline QRect mpxImageToScreenRect(QRect rect, double zx, double zy)
{
    const int x1 = mpxIntPart(rect.left() * zx + 0.5);
    const int y1 = mpxIntPart(rect.top() * zy + 0.5);
    const int x2 = x1 + mpxIntPart(rect.width() * zx + 0.5) - 1;
    const int y2 = y1 + mpxIntPart(rect.height() * zy + 0.5) - 1;
    return QRect(QPoint(x1, y1), QPoint(x2, y2));
}

// The picture rectangle in view of a widget at pos (negative while scrolled) in a viewport of
// size view, at zoom (zx, zy): at least one pixel each way. The caller makes sure no zoom is 0.
inline QRect mpxVisibleRect(QPoint pos, QSize view, double zx, double zy)
{
    const int left = mpxIntPart(-pos.x() / zx + 0.5);
    const int top = mpxIntPart(-pos.y() / zy + 0.5);
    int w = mpxIntPart(view.width() / zx + 0.5);
    int h = mpxIntPart(view.height() / zy + 0.5);
    if (w == 0)
        w = 1;
    if (h == 0)
        h = 1;
    return QRect(QPoint(left, top), QPoint(left + w - 1, top + h - 1));
}

// The zoom that shows a picture of size pixels in a widget of extent pixels; 1 for an empty
// picture or widget.
inline double mpxFitZoom(int extent, unsigned int size)
{
    const double zoom = size > 0 ? double(extent) / size : 1;
    return zoom == 0 ? 1 : zoom;
}

// The widget size of a picture of w x h pixels at zoom (zx, zy): never smaller than the viewport.
inline QSize mpxZoomedSize(unsigned int w, unsigned int h, double zx, double zy, QSize view)
{
    return QSize(std::max(mpxIntPart(w * zx), view.width()), std::max(mpxIntPart(h * zy), view.height()));
}

// The size a scroll area gives its image widget (now current) when its viewport becomes view:
// an unzoomed picture (requested zoom 1) fills the viewport, a zoomed one keeps its size while
// it is larger than the viewport. picture is the unzoomed picture size.
inline QSize mpxScrolledImageSize(QSize current, QSize view, QSize picture, double zoomX, double zoomY)
{
    int w = current.width();
    if (current.width() < view.width() || mpxIntPart(picture.width() * zoomX) < view.width() || zoomX == 1)
        w = view.width();
    int h = current.height();
    if (current.height() < view.height() || mpxIntPart(picture.height() * zoomY) < view.height() || zoomY == 1)
        h = view.height();
    return QSize(w, h);
}

// The lines between the picture pixels of the part from (sx, sy), w x h pixels, at zoom (zx, zy),
// with the painter's pen.
inline void mpxDrawPixelGrid(QPainter& painter, int sx, int sy, int w, int h, double zx, double zy)
{
    const int top = mpxIntPart(sy * zy + 0.5);
    const int bottom = mpxIntPart((sy + h - 1) * zy + 0.5);
    for (int k = sx; k <= sx + w - 2; ++k) {
        const int x = mpxIntPart(k * zx + 0.5);
        painter.drawLine(x, top, x, bottom);
    }
    const int left = mpxIntPart(sx * zx + 0.5);
    const int right = mpxIntPart((sx + w - 1) * zx + 0.5);
    for (int k = sy; k <= sy + h - 2; ++k) {
        const int y = mpxIntPart(k * zy + 0.5);
        painter.drawLine(left, y, right, y);
    }
}

// How a frame keeps the visible part's pixels square in availWidth x availHeight: the size of
// its picture area and the pad on both sides of it (above and below with padRows, else left and
// right). False, and nothing to change, without a visible part or without room.
struct MpxSquareFit {
    int width = 0;
    int height = 0;
    int pad = 0;
    bool padRows = false;
};

inline bool mpxSquareFit(QRect visible, int availWidth, int availHeight, MpxSquareFit& fit)
{
    if (visible.width() <= 0 || visible.height() <= 0 || availWidth <= 0 || availHeight <= 0)
        return false;
    const double rx = double(visible.width()) / availWidth;
    const double ry = double(visible.height()) / availHeight;
    if (rx > ry) {
        const double h = ry / rx * availHeight;
        fit = {availWidth, int(h), int((availHeight - std::lround(h)) * 0.5), true};
    } else {
        const double w = rx / ry * availWidth;
        fit = {int(w), availHeight, int((availWidth - std::lround(w)) * 0.5), false};
    }
    return true;
}

// Gives the fit's pad to the spacers on its two sides.
inline void mpxPadSpacers(const MpxSquareFit& fit, QWidget* top, QWidget* bottom, QWidget* left, QWidget* right)
{
    if (fit.padRows) {
        top->setMinimumHeight(fit.pad);
        bottom->setMinimumHeight(fit.pad);
    } else {
        left->setMinimumWidth(fit.pad);
        right->setMinimumWidth(fit.pad);
    }
}

// The frame's grid, set as its layout: the Y axis left of the picture area, the X axis, a gap
// (barGap) and the colour bar under it, and the spacers around them that centre the picture
// area; the five spacers are made here as children of the frame.
inline QGridLayout* mpxLayOutFrame(QWidget* frame, QWidget* yAxis, QWidget* scrollArea, QWidget* xAxis,
                                   QWidget* colorBar, QWidget*& left, QWidget*& right, QWidget*& top,
                                   QWidget*& bottom, QWidget*& barGap)
{
    auto spacer = [frame] {
        auto* w = new QWidget(frame);
        w->setMinimumSize(0, 0);
        return w;
    };
    left = spacer();
    right = spacer();
    top = spacer();
    bottom = spacer();
    barGap = spacer();
    auto* layout = new QGridLayout(frame);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(top, 0, 0, 1, 4);
    layout->addWidget(left, 1, 0, 3, 1);
    layout->addWidget(yAxis, 1, 1, 1, 1);
    layout->addWidget(scrollArea, 1, 2, 1, 1);
    layout->addWidget(right, 1, 3, 3, 1);
    layout->addWidget(xAxis, 2, 2, 1, 1);
    layout->addWidget(barGap, 3, 2, 1, 1);
    layout->addWidget(colorBar, 4, 2, 1, 1);
    layout->addWidget(bottom, 5, 0, 1, 4);
    return layout;
}

// The data columns and rows a frame's axes show for the visible data rectangle rect: the left
// and right ends of the horizontal axis, the bottom and top ends of the vertical one (zero-based).
// False for a code outside the table.
inline bool mpxAxisEnds(int code, QRect rect, int& left, int& right, int& bottom, int& top)
{
    const int x1 = rect.left(), x2 = rect.right(), y1 = rect.top(), y2 = rect.bottom();
    switch (code) {
    case 0:
        left = x1, right = x2, bottom = y2, top = y1;
        return true;
    case 90:
        left = y2, right = y1, bottom = x2, top = x1;
        return true;
    case 180:
        left = x2, right = x1, bottom = y1, top = y2;
        return true;
    case 270:
        left = y1, right = y2, bottom = x1, top = x2;
        return true;
    case -360:
        left = x2, right = x1, bottom = y2, top = y1;
        return true;
    case -270:
        left = y1, right = y2, bottom = x2, top = x1;
        return true;
    case -180:
        left = x1, right = x2, bottom = y1, top = y2;
        return true;
    case -90:
        left = y2, right = y1, bottom = x1, top = x2;
        return true;
    default:
        left = right = bottom = top = 0;
        return false;
    }
}
