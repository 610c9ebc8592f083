// The "Image Info" panel: the pixel under the cursor with its value, and the minimum, maximum,
// non-zero count, total and mean of the shown frame within the region. GUI thread only.
#pragma once

#include <QWidget>

#include "zv/IMpxFrame.h"

class QTableWidget;
class Ui_PnlImageInfo;

namespace PluginDevhelm {

class PnlImageInfo : public QWidget
{
    Q_OBJECT
public:
    explicit PnlImageInfo(QWidget* parent);
    ~PnlImageInfo() override;

    // Rows 2 to 6 from the frame (not null) for the region; nothing while hidden.
    void updateStatistics(zv::IMpxFrame* frame, zv::Region* region);
    // Rows 0 and 1, hidden or not.
    void updateCoordinates(int x, int y, double value);
    QTableWidget* imageInfo();

public slots:
    void onMpxFrameMouseLeave();

private:
    void setCell(int row, const QString& text);
    Ui_PnlImageInfo* ui;
};

} // namespace PluginDevhelm
