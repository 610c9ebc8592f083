#include "devviewxray.h"

#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "devctrlmpx.h"
#include "devsettings.h"
#include "jobdevicehold.h"
#include "qtutils.h"
#include "qzarvomenu.h"
#include "ui_devviewxray.h"
#include "zv/IDevXray.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

// What a worker shares with its view: the view while it lives (cleared by its destructor
// under the lock, so a worker emits only to a live view) and the count of workers still
// inside a device call.
struct DevViewXray::Guard {
    std::mutex lock;
    DevViewXray* view = nullptr;
    int running = 0;
};

namespace {

QString reading(double value) { return QString::number(value, 'g', 6); }

bool startDetached(std::function<void()>* task)
{
    // The task goes with the thread's copy of the closure, or at once when no thread runs.
    std::shared_ptr<std::function<void()>> owned(task);
    // On the plug-in's threads, which its close joins before the library can go.
    return jobThreads().start([owned] { threadFunc(owned.get()); });
}

// A device's limits as a field range: limits that are not numbers keep the form's range,
// limits given high to low are taken low to high.
void setFieldRange(QDoubleSpinBox* box, double low, double high)
{
    if (!std::isfinite(low) || !std::isfinite(high))
        return;
    box->setRange(std::min(low, high), std::max(low, high));
}

} // namespace

void threadFunc(void* task)
{
    (*static_cast<std::function<void()>*>(task))();
}

DevViewXray::WorkerStarter DevViewXray::startWorker = &startDetached;

DevViewXray::DevViewXray(QWidget* parent, zv::IZarvo* core, zv::IDev* device)
    : DevView(parent, core, device), ui(new Ui_DevViewXray), dev(device),
      xray(dynamic_cast<zv::IDevXray*>(device)), zarvo(core), guard(std::make_shared<Guard>())
{
    guard->view = this;
    ui->setupUi(this);
    timer = new QTimer;
    connect(timer, &QTimer::timeout, this, &DevViewXray::onTimer);
    connect(this, &DevViewXray::sigSetFinished, this, &DevViewXray::onSetFinished);
    timer->start(500);
    appButton = appendDockButtons(ui->toolBar, ui->acDock, ui->acUndock, this);
    zarvoMenu = new QZarvoMenu(zarvo, nullptr, false);
    appButton->setMenu(zarvoMenu->menu);
    if (xray) {
        const double minV = xray->minVoltage(), maxV = xray->maxVoltage();
        const double minC = xray->minCurrent(), maxC = xray->maxCurrent();
        setFieldRange(ui->sbVoltage, minV, maxV);
        setFieldRange(ui->sbCurrent, minC, maxC);
    }
    // The device's own store, its file created when missing so that the exit can save it.
    stg = zarvo ? openDeviceSettings(zarvo, dev) : nullptr;
    // The middle of the field's range when nothing (or no number) was stored.
    auto stored = [this](const char* key, QDoubleSpinBox* box, double low, double high) {
        double value = low + (high - low) * 0.5;
        if (!std::isfinite(value))
            value = box->minimum() + (box->maximum() - box->minimum()) * 0.5;
        const double saved = stg ? stg->getDouble("Settings", key, value) : value;
        return std::isfinite(saved) ? saved : value;
    };
    const double voltage = xray ? stored("Voltage", ui->sbVoltage, xray->minVoltage(), xray->maxVoltage()) : 0.0;
    const double current = xray ? stored("Current", ui->sbCurrent, xray->minCurrent(), xray->maxCurrent()) : 0.0;
    {
        const QSignalBlocker blockVoltage(ui->sbVoltage);
        const QSignalBlocker blockCurrent(ui->sbCurrent);
        ui->sbVoltage->setValue(voltage);
        ui->sbCurrent->setValue(current);
    }
}

DevViewXray::~DevViewXray()
{
    // A worker still in a device call (a source that does not answer) holds the device and
    // reaches nothing of the view: it is not waited for.
    {
        std::lock_guard<std::mutex> hold(guard->lock);
        guard->view = nullptr;
    }
    if (stg)
        stg->destroy();
    timer->stop();
    delete timer;
    delete zarvoMenu;
    delete ui;
}

int DevViewXray::runningWorkers() const
{
    std::lock_guard<std::mutex> hold(guard->lock);
    return guard->running;
}

int DevViewXray::deviceClass() const { return 12; }

void DevViewXray::onExit()
{
    if (!stg)
        return;
    stg->setDouble("Settings", "Voltage", ui->sbVoltage->value());
    stg->setDouble("Settings", "Current", ui->sbCurrent->value());
    stg->save();
}

QString DevViewXray::fullName() const { return dev ? QString::fromStdString(dev->fullName()) : QString(); }
QString DevViewXray::devName() const { return devInfoName(dev); }
void DevViewXray::setViewMenuBar(QMenuBar* bar) { setMenuBar(bar); }
QMenuBar* DevViewXray::viewMenuBar() { return menuBar(); }
QWidget* DevViewXray::widget() { return this; }
zv::IDev* DevViewXray::getDev() { return dev; }

void DevViewXray::enableUndocking(bool on)
{
    ui->acDock->setVisible(false);
    ui->acUndock->setVisible(on);
}

void DevViewXray::refreshXray()
{
    if (!xray)
        return;
    ui->lSenseVoltage->setText(reading(xray->voltageMonitor()));
    ui->lSenseCurrent->setText(reading(xray->currentMonitor()));
    ui->lSenseTemp->setText(reading(xray->temperature()));
    ui->lSenseInterlock->setText(xray->isInterlockOn() ? "Yes" : "No");
    ui->lSenseXray->setStyleSheet(xray->isXrayOn() ? "background-color: red;" : "background-color: green;");
    ui->lSenseXray->setText(xray->isXrayOn() ? "ON" : "OFF");
}

void DevViewXray::enableEdits(bool enable)
{
    ui->sbCurrent->setEnabled(enable);
    ui->sbVoltage->setEnabled(enable);
    ui->sbCurrent->blockSignals(!enable);
    ui->sbVoltage->blockSignals(!enable);
    const char* style = enable ? "" : "background-color: yellow;";
    ui->sbVoltage->setStyleSheet(style);
    ui->sbCurrent->setStyleSheet(style);
}

void DevViewXray::onTimer()
{
    if (isVisible())
        refreshXray();
}

void DevViewXray::onSetFinished() { enableEdits(true); }

void DevViewXray::on_btTurnOn_clicked()
{
    if (!xray)
        return;
    xray->setCurrent(ui->sbCurrent->value());
    xray->setVoltage(ui->sbVoltage->value());
    xray->turnXrayOn();
}

void DevViewXray::on_btTurnOff_clicked()
{
    if (xray)
        xray->turnXrayOff();
}

void DevViewXray::on_acDock_triggered()
{
    ui->acUndock->setVisible(true);
    ui->acDock->setVisible(false);
    resize(minimumSize());
    emit sigDock();
}

void DevViewXray::on_acUndock_triggered()
{
    ui->acUndock->setVisible(false);
    ui->acDock->setVisible(true);
    updateGeometry();
    emit sigUndock();
}

void DevViewXray::on_acExit_triggered() { exitZarvoLater(zarvo); }

void DevViewXray::on_sbVoltage_editingFinished() { sendOnWorker(&zv::IDevXray::setVoltage, ui->sbVoltage->value()); }
void DevViewXray::on_sbCurrent_editingFinished() { sendOnWorker(&zv::IDevXray::setCurrent, ui->sbCurrent->value()); }

void DevViewXray::sendOnWorker(int (zv::IDevXray::*setter)(double), double value)
{
    if (!xray)
        return;
    // The call holds the device, so that a view that goes meanwhile need not wait for it;
    // nothing is sent to a device whose removal has begun.
    auto held = std::make_shared<zvwin::JobDeviceHold>();
    if (!held->take(zarvo, dev))
        return;
    enableEdits(false);
    {
        std::lock_guard<std::mutex> hold(guard->lock);
        ++guard->running;
    }
    // The value is taken here, on the GUI thread: the worker reads nothing of the view.
    std::shared_ptr<Guard> shared = guard;
    zv::IDevXray* device = xray;
    auto* task = new std::function<void()>([shared, device, setter, value, held] {
        (device->*setter)(value);
        held->release();
        std::lock_guard<std::mutex> hold(shared->lock);
        --shared->running;
        if (shared->view)
            emit shared->view->sigSetFinished();
    });
    if (!startWorker(task)) {
        {
            std::lock_guard<std::mutex> hold(guard->lock);
            --guard->running;
        }
        enableEdits(true);
    }
}

} // namespace PluginDevhelm
