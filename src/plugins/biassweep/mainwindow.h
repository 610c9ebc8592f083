// The DAC-scans window of one device: the analog scan tab, the counting scan tab and a dark
// status bar with the DAC, its value and the progress of either tab's scan.
#pragma once

#include <QMainWindow>

class QLabel;
class QISettings;
class QFancyProgressBar;
class QFancyStatusBar;
class QTabWidget;
namespace zv {
class IZarvo;
class IDev;
} // namespace zv

namespace PluginBiassweep {

class TabAnalogScan;
class TabDacScan;

struct Ui_MainWindow {
    QWidget* centralwidget;
    QWidget* widget;
    QTabWidget* tabScans;
    QWidget* tabAnalogScan;
    TabAnalogScan* widgetTabAnalogScan;
    QWidget* tabDacScan;
    TabDacScan* widgetTabDacScan;
    QFancyStatusBar* statusBar;

    void setupUi(QMainWindow* window);
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~MainWindow() override;

    Ui_MainWindow* form() const { return ui; }
    // Any thread, while the device is still there: both tabs stop their scans for good
    // (waiting at most boundMs each) and no longer call the device; the plug-in then deletes
    // the window later. True when no scan is left running.
    bool stopForRemoval(int boundMs);
    // Whether a scan of either tab still runs (GUI thread).
    bool jobsRunning() const;
    // GUI thread, a window kept after its device went: the scans' Start buttons and the test
    // pulses are off for good; the curves stay to look at and save.
    void disableDeviceActions();
    QLabel* dacLabel() const { return mDacLabel; }
    QLabel* valueLabel() const { return mValueLabel; }
    QFancyProgressBar* progressBar() const { return mProgress; }

public slots:
    void onStatusBarProgress(QString dacName, QString dacValue, double progress);

private:
    Ui_MainWindow* ui;
    zv::IZarvo* mCore;
    QLabel* mDacLabel = nullptr;
    QLabel* mValueLabel = nullptr;
    QFancyProgressBar* mProgress = nullptr;
};

} // namespace PluginBiassweep
