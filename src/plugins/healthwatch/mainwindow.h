// The device monitor window: a "Parameters" tab with the device's parameter list and a
// "Graphs" tab that plots the ticked numeric parameters. It reads the parameters only and
// writes nothing to the device; nothing is stored.
//
// Every use of the device is on the GUI thread (the tabs' timers, buttons and the browser's
// edits), each under the window's DeviceLink. A removal, announced on another thread while the
// device still works, sets the link's flag and then waits (bounded) for the link: no timer,
// button or edit reaches the device afterwards. The GUI thread then lets it go for good.
#pragma once

#include <QMainWindow>

#include <atomic>
#include <mutex>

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

// The window's hold on its device, shared by both tabs: the GUI thread holds use while it
// calls the device; a removal sets gone, then waits for use.
struct DeviceLink {
    std::atomic<bool> gone{false};
    std::recursive_timed_mutex use;

    // Held for the GUI thread's calls (nothing held without a link).
    static std::unique_lock<std::recursive_timed_mutex> hold(DeviceLink* link)
    {
        return link ? std::unique_lock<std::recursive_timed_mutex>(link->use)
                    : std::unique_lock<std::recursive_timed_mutex>();
    }
    static bool isGone(const DeviceLink* link) { return link && link->gone.load(); }
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The settings holder of the per-device template is not used: the monitor keeps nothing.
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~MainWindow() override;

    void showWindow();

    // The device is going away (any thread, the device still works): from its return on no
    // slot of the window calls the device (it waits at most waitMs for one that does); the
    // timers stop on the GUI thread. False at the bound.
    bool stopForRemoval(int waitMs);
    bool isDeviceRemoved() const { return link.gone.load(); }

    zv::IZarvo* core;
    zv::IDev* device;
    DeviceLink link;
    TabGraph* tabGraph;
    TabParams* tabParams;
    QTabWidget* tabs;

    // GUI thread: both tabs without their device, and a line that says why.
    void detachDevice();
};

} // namespace PluginHealthwatch
