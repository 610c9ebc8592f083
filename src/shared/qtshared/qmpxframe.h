// The frame display every pixel view embeds: the pixel image in a scroll area, an axis strip
// under it and one to its left, a colour bar below, and spacers that keep square picture
// pixels when asked. Callers set matrices of several element types, the range, colour map,
// special mask and orientation in user terms, and save what it shows as a picture file.
// GUI thread only.
#pragma once

#include "colormap.h"
#include "qmpxaxis.h"
#include "qmpximage.h"

#include <QGridLayout>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <type_traits>

class QPainter;

class QMpxFrame : public QWidget
{
    Q_OBJECT
public:
    // The size given to saveToFile: of the picture area (the decorations are added around it)
    // or of the whole file image (any value other than 0).
    enum SizeType { ImageAreaSize = 0, WholeSize = 1 };

    explicit QMpxFrame(QWidget* parent = nullptr);
    ~QMpxFrame() override;

    // Shows a copy of a width x height matrix (row after row); the caller keeps values. A
    // null pointer keeps the old matrix. A matrix of the same size keeps the view.
    template <typename T>
    void setData(const T* values, unsigned int width, unsigned int height);
    // Copies a mask of the matrix size into the image (other sizes are ignored) and redraws.
    template <typename T>
    void setSpecialMask(const T* mask, unsigned int width, unsigned int height);

    void setRange(double minimum, double maximum);
    // Rebuilds the image's own map (a custom map in use is destroyed) and redraws.
    void setColorMap(ColorMap::DefaultColorMap map);
    // Takes ownership of map and shows it; null returns to the image's own map.
    void setCustomColorMap(ColorMap* map);
    void setLogScale(bool on);
    // The decorations: the colour bar (its state is kept as the bar's own hidden flag), both
    // axes, the pixel grid, and the under- and over-range colours of the picture.
    void showColorBar(bool show);
    void showAxis(bool show);
    void showGrid(bool show);
    void setUnderWarning(bool show);
    void setOverWarning(bool show);
    // User orientation: angle 0, 90, 180 or 270 degrees; resets the view.
    void setRotation(int angle);
    void setMirrored(bool on);
    // Shows the image rectangle rect (image coordinates).
    void setZoomRect(QRect rect);
    // Back to fit mode (only while the image's mouseEnabled is on).
    void zoomOut();
    void keepAspectRatio(bool on);
    // Resizes the picture area so picture pixels are square (while keepAspect is on).
    virtual void ensureAspectRatio();
    // Overlay rectangles (data coordinates) and texts, text k inside rectangle k; no repaint.
    void setOverlayTexts(QList<QRect> rects, QList<QString> texts);
    // The smallest size at which the texts around a square picture stay readable: the colour
    // bar's five labels apart for numbers of up to eight characters ("-12345.6"; longer ones
    // leave labels out instead of running together), the X axis's two numbers and its title
    // side by side, the Y axis's numbers and title beside the picture.
    QSize readableMinimumSize() const;
    // The picture unscaled at (0, 0).
    void paintToPainter(QPainter* painter);
    // Writes the current view as a picture file (format from the file name's extension), with
    // or without colour bar and axes. Returns whether the file was written.
    bool saveToFile(const char* fileName, unsigned int width, unsigned int height, SizeType sizeType, bool colorBar,
                    bool xAxis, bool yAxis);
    // The same for a matrix not on screen, through a temporary frame. Returns 1 when the file
    // was written, 0 otherwise (also for a null or empty matrix, which writes nothing).
    template <typename T>
    static int saveToFile(const T* data, unsigned int dataWidth, unsigned int dataHeight, const char* fileName,
                          unsigned int width, unsigned int height, SizeType sizeType, double minimum, double maximum,
                          bool colorBar, bool xAxis, bool yAxis, bool showOverRange, bool showUnderRange,
                          ColorMap::DefaultColorMap colorMap, double gamma);

signals:
    void dropFiles(QList<QString> files);
    void clicked(unsigned int x, unsigned int y, unsigned int screenX, unsigned int screenY,
                 Qt::MouseButton button);
    void selectionRectsChanged(QList<QRect> rects);
    void zoomRectChanged(QRect zoomRect);
    void mouseLeave();

public slots:
    // rect in data coordinates: relabels the axes for the orientation and re-emits it.
    void onZoomRectChanged(QRect rect);
    void onDropFiles(QList<QString> files);
    void onZoomRectChangedDirect();

protected:
    void resizeEvent(QResizeEvent* event) override;

public:
    QMpxImage* image = nullptr;
    QMpxScrollArea scrollArea;
    QMpxAxis xAxis;
    QMpxAxis yAxis;
    QMpxColorBar colorBar;
    QRect zoomRect;
    QWidget* leftSpacer = nullptr;
    QWidget* rightSpacer = nullptr;
    QWidget* topSpacer = nullptr;
    QWidget* bottomSpacer = nullptr;
    QWidget* barSpacer = nullptr;
    QGridLayout* layout = nullptr;
    int32_t rotation = 180;
    // Inverse of the user's mirror setting.
    bool mirrored = true;
    bool keepAspect = false;

private:
    // After a new matrix: zoom from the widget size, visible part, selections, redraw.
    void refreshImage(bool sizeChanged);
    void resetSpacers();
    // Sizes a frame that is never shown so that its view covers the whole matrix.
    void fitHiddenView();
};

template <typename T>
void QMpxFrame::setData(const T* values, unsigned int width, unsigned int height)
{
    bool sizeChanged = width != image->dataWidth || height != image->dataHeight;
    image->setData(values, width, height);
    refreshImage(sizeChanged);
}

template <typename T>
void QMpxFrame::setSpecialMask(const T* mask, unsigned int width, unsigned int height)
{
    static_assert(sizeof(T) == 1, "a special mask holds one byte per pixel");
    if (mask && width == image->dataWidth && height == image->dataHeight) {
        size_t n = size_t(width) * height;
        if (!image->mask || size_t(image->maskWidth) * image->maskHeight != n)
            image->mask.reset(new unsigned char[n > 0 ? n : 1]);
        image->maskWidth = width;
        image->maskHeight = height;
        std::memcpy(image->mask.get(), mask, n);
    }
    image->redraw();
}

template <typename T>
int QMpxFrame::saveToFile(const T* data, unsigned int dataWidth, unsigned int dataHeight, const char* fileName,
                          unsigned int width, unsigned int height, SizeType sizeType, double minimum, double maximum,
                          bool colorBar, bool xAxis, bool yAxis, bool showOverRange, bool showUnderRange,
                          ColorMap::DefaultColorMap colorMap, double gamma)
{
    if (!data || dataWidth == 0 || dataHeight == 0)
        return 0;
    QMpxFrame frame;
    frame.fitHiddenView();
    frame.image->gamma = gamma;
    frame.setData(data, dataWidth, dataHeight);
    frame.setRange(minimum, maximum);
    frame.image->showOverRange = showOverRange;
    frame.image->redraw();
    frame.image->showUnderRange = showUnderRange;
    frame.image->redraw();
    frame.setColorMap(colorMap);
    return frame.saveToFile(fileName, width, height, sizeType, colorBar, xAxis, yAxis) ? 1 : 0;
}
