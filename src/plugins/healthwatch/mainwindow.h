// The device monitor window: a "Parameters" tab with the device's parameter list and a
// "Graphs" tab that plots the ticked numeric parameters. It reads the parameters only and
// writes nothing to the device; nothing is stored.
#pragma once

#include <QMainWindow>

class QISettings;
class QTabWidget;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginHealthwatch {

class TabGraph;
class TabParams;

// Whether the device is a pixel detector that acquires now. Every other kind of device
// (motors, X-ray sources, ...) never acquires.
bool isAcquiring(zv::IDev* device);

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The settings holder of the per-device template is not used: the monitor keeps nothing.
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~MainWindow() override;

    void showWindow();

    zv::IZarvo* core;
    zv::IDev* device;
    TabGraph* tabGraph;
    TabParams* tabParams;
    QTabWidget* tabs;
};

} // namespace PluginHealthwatch
