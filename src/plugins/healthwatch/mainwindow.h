// The device monitor window: a "Parameters" tab with the device's parameter list and a
// "Graphs" tab that plots the ticked numeric parameters. It reads the parameters only and
// writes nothing to the device; nothing is stored.
//
// Every use of the device is on the GUI thread (the tabs' timers and buttons). A removal,
// announced on another thread while the device still works, has the GUI thread let the device
// go and waits (bounded) until it has: no timer or button reaches it afterwards.
#pragma once

#include <QMainWindow>

#include <atomic>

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

    // The device is going away (any thread, the device still works): stops both tabs' timers
    // and lets the device go on the GUI thread, waiting at most waitMs for it there. False
    // when the GUI thread did not get to it in time (the timers then find the flag).
    bool stopForRemoval(int waitMs);
    bool isDeviceRemoved() const { return deviceGone; }

    zv::IZarvo* core;
    zv::IDev* device;
    std::atomic<bool> deviceGone{false};
    TabGraph* tabGraph;
    TabParams* tabParams;
    QTabWidget* tabs;

private:
    // GUI thread: both tabs without their device, and a line that says why.
    void detachDevice();
};

} // namespace PluginHealthwatch
