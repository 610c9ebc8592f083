// The dark frame display: the pixel image in its scroll area with a horizontal and a vertical
// axis and a colour bar, square pixels on request, the user's rotation and mirroring turned
// into the image's orientation, and the picture saved to a file. GUI thread only.
#pragma once

#include "ampxaxis.h"
#include "ampximage.h"

#include <QGridLayout>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

class QPainter;

class AMpxFrame : public QWidget
{
    Q_OBJECT
public:
    // What saveToFile's width and height mean: the image area (0; axes and bar come around
    // it) or the whole picture.
    enum SizeType { ImageAreaSize = 0, WholeSize = 1 };

    explicit AMpxFrame(QWidget* parent = nullptr);
    ~AMpxFrame() override;

    // Displayed coordinates.
    void setZoomRect(QRect rect);
    void zoomOut();
    void setRange(double minimum, double maximum);
    void setColorMap(ColorMap::DefaultColorMap map);
    void keepAspectRatio(bool on);
    // User angle 0, 90, 180 or 270.
    void setRotation(int angle);
    void setMirrored(bool mirrored);
    // Writes the whole displayed image with the chosen decorations; false when the picture
    // cannot be made or written (format from the suffix).
    bool saveToFile(const char* fileName, unsigned int width, unsigned int height, SizeType sizeType,
                    bool colorBar, bool xAxis, bool yAxis);
    void paintToPainter(QPainter* painter);
    virtual void ensureAspectRatio();

public slots:
    void onZoomRectChanged(QRect rect);
    void onZoomRectChangedDirect();
    void onDropFiles(QList<QString> files);

signals:
    void dropFiles(QList<QString> files);
    void clicked(unsigned int x, unsigned int y, unsigned int screenX, unsigned int screenY,
                 Qt::MouseButton button);
    void selectionRectsChanged(QList<QRect> rects);
    void zoomRectChanged(QRect zoomRect);
    void dataChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

public:
    AMpxImage* image = nullptr;
    AMpxScrollArea scrollArea;
    AMpxAxis xAxis;
    AMpxAxis yAxis;
    AMpxColorBar colorBar;
    QRect zoomRect;
    QWidget* leftSpacer = nullptr;
    QWidget* rightSpacer = nullptr;
    QWidget* topSpacer = nullptr;
    QWidget* bottomSpacer = nullptr;
    QWidget* axisGap = nullptr;
    QGridLayout* layout = nullptr;
    int rotation = 180;
    bool mirrored = true;
    bool keepAspect = false;

private:
    void resetSpacers();
};
