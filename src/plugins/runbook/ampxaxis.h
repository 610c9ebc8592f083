// The strips around the dark pixel image: the colour bar (the colour map as a strip with five
// value labels) and the axis (first and last visible column or row and a title). Both also
// paint themselves into the picture the frame saves. They are the shared library's strips
// under the names the dark widgets use; the colour bar draws its labels its own way. GUI thread
// only.
#pragma once

#include "qmpxaxis.h"

#include <QLabel>
#include <QString>

class QPainter;

class AMpxColorBar : public QMpxColorBar
{
    Q_OBJECT
public:
    explicit AMpxColorBar(QWidget* parent = nullptr);

    // Keeps map (not owned) and rebuilds the strip, one column per colour, every colour opaque.
    void setColorMap(ColorMap* map);
    // Draws the strip (15 pixels high) at (x, y) and all five labels under it, placed by the
    // widget's font; nothing without a map.
    void paint(QPainter* painter, unsigned int x, unsigned int y, unsigned int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AMpxAxis : public QMpxAxis
{
    Q_OBJECT
public:
    static constexpr AxisType Horizontal = XAxis;
    static constexpr AxisType Vertical = YAxis;

    AMpxAxis(QWidget* parent, AxisType type);

    // The numbers paint draws: the label texts plus one.
    QString startText() const { return paintedMin(); }
    QString endText() const { return paintedMax(); }

    QLabel& endLabel = maxLabel;
    QLabel& startLabel = minLabel;
    QLabel& titleLabel = nameLabel;
};
