// The plot of a material-decomposition calibration: the grid's items as a mesh in grid-plot
// coordinates, the positions of the sample pixels the view selected (red), their mean (cyan)
// and the grid cell found for it (yellow), without labels; saved as a picture from its
// context menu. The owning view writes samplePoints and cellCorners directly and then asks for
// a repaint. GUI thread only.
#pragma once

#include <QFrame>
#include <QList>
#include <QPointF>
#include <QString>

#include "mdgrid.h"

namespace PluginAssaykit {

class QMDCalibGrid : public QFrame
{
    Q_OBJECT
public:
    explicit QMDCalibGrid(QWidget* parent = nullptr);

    // One item per grid field, row after row, of a columns x rows grid; repaints.
    void setItems(const QList<CalibItem>& items, int columns, int rows);
    // Renders the widget into a picture of its size, in the format of the name's suffix.
    // False when it cannot be written.
    bool saveToFile(const QString& fileName);

    QList<CalibItem> items;
    QList<QPointF> samplePoints; // (coord1, coord2)
    Point cellCorners[5];        // thousandths of grid-plot units; the first four are drawn
    int gridColumns = 0;
    int gridRows = 0;

public slots:
    void onShowContextMenu(const QPoint& pos);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace PluginAssaykit
