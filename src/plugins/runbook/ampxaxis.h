// The strips around the dark pixel image: the colour bar (the colour map as a strip with five
// value labels) and the axis (first and last visible column or row and a title). Both also
// paint themselves into the picture the frame saves. GUI thread only.
#pragma once

#include "colormap.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;

class AMpxColorBar : public QWidget
{
    Q_OBJECT
public:
    explicit AMpxColorBar(QWidget* parent = nullptr);

    // Keeps map (not owned) and rebuilds the strip, one column per colour.
    void setColorMap(ColorMap* map);
    // Draws the strip (15 pixels high) at (x, y) and the labels under it; nothing without a map.
    void paint(QPainter* painter, unsigned int x, unsigned int y, unsigned int width) const;
    // The five label texts from the minimum to the maximum.
    QList<QString> labelTexts() const;
    int getColorbarHeight() const;
    QSize sizeHint() const override;

    ColorMap* colorMap = nullptr;
    QImage strip;
    double minimum = 0.0;
    double maximum = 1.0;
    bool logScale = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AMpxAxis : public QWidget
{
    Q_OBJECT
public:
    enum AxisType { Horizontal = 0, Vertical = 1 };

    AMpxAxis(QWidget* parent, AxisType type);

    // The labels show from - 1 and to - 1; a saved picture shows from and to.
    void setRange(double from, double to);
    // Title, UTF-8; null clears it.
    void setName(const char* name);
    QSize getAxisSize() const;
    void paint(QPainter* painter, unsigned int x, unsigned int y, unsigned int width, unsigned int height) const;

    // The numbers paint draws: the label texts plus one.
    QString startText() const;
    QString endText() const;

    AxisType type;
    QLabel endLabel;
    QLabel startLabel;
    QLabel titleLabel;
};
