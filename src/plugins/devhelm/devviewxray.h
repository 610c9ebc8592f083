// The tab of an X-ray source: tube voltage and current set-points, high voltage on and off,
// and the measured voltage, current, temperature, interlock and X-ray state, polled twice a
// second while the tab is visible. A value typed into a field goes to the source on a worker
// thread, so that a slow source does not block the window; both fields stay locked (yellow)
// until the worker reports back. The last set-points are kept in the device's settings.
//
// The view, its timer and its slots live on the GUI thread. A worker shares only a small
// guard with the view: it never touches the view after the view has gone, and the view's
// destructor waits a bounded time for workers still inside the device.
#pragma once

#include <functional>
#include <memory>

#include "devview.h"

class QTimer;
class QToolButton;
class Ui_DevViewXray;

namespace zv {
class IDevXray;
class ISettings;
}

namespace PluginDevhelm {

class QZarvoMenu;

// Runs the task a worker thread was given (a std::function<void()>*, which stays its owner's).
void threadFunc(void* task);

class DevViewXray : public DevView
{
    Q_OBJECT
public:
    // Starts a detached thread that runs the task through threadFunc and then deletes it;
    // false when no thread starts (the task is deleted at once). Tests replace it to see a
    // failed start.
    using WorkerStarter = bool (*)(std::function<void()>* task);
    static WorkerStarter startWorker;

    // Builds the form and tool bar, takes the field ranges from the device and the last
    // set-points from the settings (sending nothing), and starts the 500 ms poll.
    DevViewXray(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device);
    // Cuts the workers off the view; one still in a device call holds the device (a device
    // removed after its view is not freed under it) and is not waited for.
    ~DevViewXray() override;

    int deviceClass() const override;
    // Stores the two set-points in the device's settings.
    void onExit() override;
    QString fullName() const override;
    QString devName() const override;
    void setViewMenuBar(QMenuBar* bar) override;
    QMenuBar* viewMenuBar() override;
    QWidget* widget() override;
    zv::IDev* getDev() override;
    void enableUndocking(bool on) override;

    void refreshXray();
    // Unlocks (enable) or locks both fields: disabled, signals blocked and yellow.
    void enableEdits(bool enable);

    Ui_DevViewXray* form() const { return ui; }
    // Workers started and not yet back from the device.
    int runningWorkers() const;

signals:
    void sigReconnect(QWidget* widget);
    void sigSetFinished();

public slots:
    void onTimer();
    void onSetFinished();
    void on_btTurnOn_clicked();
    void on_btTurnOff_clicked();
    void on_acDock_triggered();
    void on_acUndock_triggered();
    void on_acExit_triggered();
    void on_sbVoltage_editingFinished();
    void on_sbCurrent_editingFinished();

private:
    struct Guard;
    // Locks the fields and sends value with the setter on a worker.
    void sendOnWorker(int (zv::IDevXray::*setter)(double), double value);

    Ui_DevViewXray* ui;
    zv::IDev* dev;
    zv::IDevXray* xray;
    zv::IZarvo* zarvo;
    zv::ISettings* stg = nullptr;
    QTimer* timer = nullptr;
    QToolButton* appButton = nullptr;
    QZarvoMenu* zarvoMenu = nullptr;
    std::shared_ptr<Guard> guard;
};

} // namespace PluginDevhelm
