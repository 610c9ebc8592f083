// The "Graphs" tab of the device monitor: the device's parameters as a list to tick, each
// ticked one in a colour of the plot palette (black once all 21 are taken), and a plot to
// which Start adds one line per ticked parameter, fed every 100 ms with the parameter's
// value against the sample number.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QHBoxLayout;
class QListWidget;
class QListWidgetItem;
class QPlot;
class QPushButton;
class QTimer;

namespace zv {
class IDev;
class IParam;
class IZarvo;
} // namespace zv

namespace PluginHealthwatch {

struct DeviceLink;

class TabGraph : public QWidget
{
    Q_OBJECT
public:
    static constexpr int COLOR_COUNT = 21;

    TabGraph(QWidget* parent, zv::IDev* device, zv::IZarvo* core);
    ~TabGraph() override;

    void setupLeftSide();
    void setupRightSide();
    // The parameter's value as a number: BOOL as 0 or 1, strings and unknown types 0.
    static double getValue(zv::IParam* param);
    // The first palette colour nobody uses, or -1.
    int getFreeColorIndex() const;
    // Paints the item's background in palette colour index; other indexes are ignored.
    void setItemColor(QListWidgetItem* item, int index);
    // GUI thread, the device going away: the plot stops where it is and keeps its lines; Start
    // is disabled.
    void detachDevice();

    zv::IDev* device;
    // The window's hold on the device (null: none, as for a tab on its own).
    struct DeviceLink* link = nullptr;
    QTimer* timer;
    bool running = false;
    int sampleCounter = 0;
    zv::IZarvo* core;
    QPlot* plot;
    std::vector<std::string> plottedNames;
    QHBoxLayout* layout;
    QListWidget* paramList = nullptr;
    std::vector<bool> colorUsed = std::vector<bool>(COLOR_COUNT, false);
    QPushButton* btStart = nullptr;
    QPushButton* btStop = nullptr;
    QPushButton* btClear = nullptr;
    // The first of the lines that the last Start added: the plotted names feed these lines
    // in order (a Start while running keeps the earlier lines as they are).
    int firstLine = 0;

public slots:
    void onTimer();
    void onStartButton();
    void onStopButton();
    void onItemSelected(QListWidgetItem* item);
    void onClearGraph();

private:
    void resetPlot();
};

} // namespace PluginHealthwatch
