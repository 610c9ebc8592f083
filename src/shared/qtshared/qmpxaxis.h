// The strips around the pixel image: an axis with the first and last visible column or row
// and its title, and the colour bar with five value labels. Both can paint themselves onto
// any painter, which the frame uses to save what it shows. GUI thread only.
#pragma once

#include "colormap.h"

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>

#include <string>

class QPainter;

// The value as a standard output stream writes it with this precision in the default
// floating-point notation (like the C format g); empty when the stream fails.
std::string doubleToStringPrecision(double value, int precision);
// The short label format of axes and colour bars: precision 5 ("255", "0.5", "1.2346e+05").
std::string doubleToStringNice(double value);

class QMpxAxis : public QWidget
{
    Q_OBJECT
public:
    enum AxisType { XAxis = 0, YAxis = 1 };

    QMpxAxis(QWidget* parent, AxisType type);

    // The first and last numbers, one-based: the labels show them zero-based (value - 1).
    void setRange(double minimum, double maximum);
    // Axis title, UTF-8.
    void setName(const char* name);
    // Size of the strip when painted (paint).
    QSize getAxisSize() const;
    // Paints the strip in black at (x, y); the numbers are painted one-based.
    void paint(QPainter* painter, unsigned int x, unsigned int y, unsigned int width, unsigned int height) const;

    // The numbers as paint draws them: the label values plus 1, format g.
    QString paintedMin() const;
    QString paintedMax() const;

    AxisType type;
    QLabel maxLabel;
    QLabel minLabel;
    QLabel nameLabel;
};

class QMpxColorBar : public QWidget
{
    Q_OBJECT
public:
    explicit QMpxColorBar(QWidget* parent = nullptr);

    // Shows map (not owned; must outlive its use here or be replaced) as a strip of one
    // column per colour.
    void setColorMap(ColorMap* map);
    // Paints the strip (15 pixels high) and the five value labels below it; nothing without
    // a map. Texts use the painter's font.
    void paint(QPainter* painter, unsigned int x, unsigned int y, unsigned int width) const;
    // The five value labels paint writes, from the minimum to the maximum.
    QList<QString> labelTexts() const;
    // Where paint puts the labels in a bar of the given width: the left edge of each, from x,
    // or -1 for a label it leaves out because it would run into another. The two ends come
    // first, then the middle, then the quarters; a space stays between any two.
    QList<int> labelLefts(const QFontMetrics& metrics, int width) const;
    // Height of strip and labels: line spacing + 15.
    int getColorbarHeight() const;
    QSize sizeHint() const override;

    ColorMap* colorMap = nullptr;
    QImage strip;
    double minimum = 0;
    double maximum = 1;
    bool logScale = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};
