#include "mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "devview.h"
#include "devviewfile.h"
#include "devviewhvsource.h"
#include "devviewmotor.h"
#include "devviewtpx2.h"
#include "devviewxray.h"
#include "devviewmpx2.h"
#include "devviewmpx3.h"
#include "qfancytabwidget.h"
#include "windowend.h"
#include "zv/IDev.h"
#include "zv/IDevMotor.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginDevhelm {

namespace {

const char* const kUnknownIcon = ":/devhelm/images/unknown";

bool hasTab(int type)
{
    switch (type) {
    case 1: case 2: case 3: case 4: case 10: case 11: case 12: case 14: return true;
    default: return false;
    }
}

// The modal dialogs now open whose owner chain leads to the view (a dialog is a window of
// its own, so only its parent links tell whose it is).
QList<QDialog*> openDialogsOf(QWidget* view)
{
    QList<QDialog*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || !dialog->isVisible() || !dialog->isModal())
            continue;
        for (QObject* o = dialog->parent(); o; o = o->parent())
            if (o == view) {
                found << dialog;
                break;
            }
    }
    return found;
}

int currentLoopLevel() { return QThread::currentThread()->loopLevel(); }

} // namespace

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, bool mainUiRole)
    : QMainWindow(parent), zarvo(core), mainUi(mainUiRole)
{
    baseLoopLevel = currentLoopLevel();
    deferTimer = new QTimer(this);
    deferTimer->setInterval(10);
    connect(deferTimer, &QTimer::timeout, this, [this] { deleteDeferred(false); });
    if (zarvo) {
        const long self = reinterpret_cast<long>(this);
        zarvo->registerEvent(ZV_EVENT_NEW_DEVICE, &MainWindow::onNewDeviceWrapper, self);
        zarvo->registerEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemovedWrapper, self);
        listening = true;
    }
    resize(948, 800);
    setWindowTitle("Zarvo");
    auto* central = new QWidget(this);
    central->setObjectName("centralwidget");
    auto* layout = new QHBoxLayout(central);
    layout->setObjectName("horizontalLayout");
    layout->setContentsMargins(0, 0, 0, 0);
    tabs = new QFancyTabWidget(central);
    tabs->setObjectName("tabWidget");
    layout->addWidget(tabs);
    setCentralWidget(central);
    auto* bar = new QMenuBar(this);
    bar->setObjectName("menuBar");
    bar->setGeometry(0, 0, 948, 22);
    setMenuBar(bar);
    tabs->drawGradient = false;
    tabs->update();

    connect(tabs, &QFancyTabWidget::currentChanged, this, &MainWindow::onChange);
    connect(this, &MainWindow::sigShowView, this, &MainWindow::onShowView);
    connect(this, &MainWindow::sigInitialize, this, &MainWindow::onInitialize, Qt::BlockingQueuedConnection);
    connect(this, &MainWindow::sigNewDevice, this, &MainWindow::onNewDevice);

    icons = {{"tammet", ":/devhelm/images/tammet"},       {"trelmo", ":/devhelm/images/trelmo"},
             {"dummy", ":/devhelm/images/dummy"},         {"usb", ":/devhelm/images/usb"},
             {"lite", ":/devhelm/images/usb"},            {"kavlo", ":/devhelm/images/kavlo"},
             {"ulvane", ":/devhelm/images/kavlo"},        {"brennor", ":/devhelm/images/brennor"},
             {"quintar", ":/devhelm/images/quintar"},     {"composite", ":/devhelm/images/composite"},
             {"filedev", ":/devhelm/images/composite"},   {"motors", ":/devhelm/images/motors"},
             {"xray", ":/devhelm/images/xray"},           {"hv", ":/devhelm/images/hv"},
             {"vessa", ":/devhelm/images/vessa"},         {"elvask", ":/devhelm/images/elvask"},
             {"daskor", ":/devhelm/images/daskor"}};
}

MainWindow::~MainWindow()
{
    // No device event may reach a window that is gone.
    if (zarvo && listening) {
        const long self = reinterpret_cast<long>(this);
        zarvo->unregisterEvent(ZV_EVENT_NEW_DEVICE, &MainWindow::onNewDeviceWrapper, self);
        zarvo->unregisterEvent(ZV_EVENT_DEVICE_REMOVED, &MainWindow::onDeviceRemovedWrapper, self);
    }
    onDeleteRemoved();
    deleteDeferred(true);
    // Undocked views are windows of their own, not children: they go with this window; the
    // docked ones go here too, before their devices' holds end.
    {
        std::lock_guard<std::mutex> hold(removedLock);
        goneFlags.clear();
    }
    const QList<DevView*> remaining = views;
    views.clear();
    dockedViews.clear();
    for (DevView* view : remaining) {
        const std::shared_ptr<void> hold = shareHold(view);
        delete view;
    }
    motorView = nullptr;
    while (!deviceHolds.isEmpty())
        releaseHold(deviceHolds.firstKey());
}

void MainWindow::onNewDeviceWrapper(long value, long user)
{
    auto* window = reinterpret_cast<MainWindow*>(user);
    emit window->sigNewDevice(static_cast<unsigned long long>(value));
}

void MainWindow::onDeviceRemovedWrapper(long value, long user)
{
    auto* window = reinterpret_cast<MainWindow*>(user);
    const auto device = static_cast<unsigned long long>(value);
    if (QThread::currentThread() == window->thread()) {
        window->onDeviceRemoved(device);
        window->onDeleteRemoved();
        return;
    }
    // Work of the device's view under way stops at its next step, before the device closes.
    window->markDeviceGone(reinterpret_cast<zv::IDev*>(device));
    // Handed over without waiting: the GUI thread may itself be waiting for this thread (a
    // Quit closes the window, which ends this listener first). The window's hold on the
    // device keeps it in memory until its view is gone; a window deleted meanwhile drops the
    // call.
    QMetaObject::invokeMethod(
        window,
        [window, device] {
            window->onDeviceRemoved(device);
            window->onDeleteRemoved();
        },
        Qt::QueuedConnection);
}

void MainWindow::markDeviceGone(zv::IDev* dev)
{
    std::lock_guard<std::mutex> hold(removedLock);
    for (const GoneFlag& entry : goneFlags)
        if (entry.device == dev)
            entry.view->markDeviceGone();
}

void MainWindow::releaseHold(zv::IDev* dev)
{
    auto it = deviceHolds.find(dev);
    if (it == deviceHolds.end())
        return;
    void* hold = it.value();
    deviceHolds.erase(it);
    if (zarvo)
        zarvo->releaseDeviceHold(hold);
}

std::shared_ptr<void> MainWindow::shareHold(DevView* view)
{
    auto* mpx = dynamic_cast<DevViewMpx*>(view);
    zv::IDev* dev = mpx ? mpx->getDev() : nullptr;
    auto it = dev ? deviceHolds.find(dev) : deviceHolds.end();
    if (it == deviceHolds.end())
        return nullptr;
    void* token = it.value();
    deviceHolds.erase(it);
    zv::IZarvo* core = zarvo;
    std::shared_ptr<void> hold(token, [core](void* held) {
        if (core)
            core->releaseDeviceHold(held);
    });
    mpx->keepDeviceWhileControllerRuns(hold);
    return hold;
}

void MainWindow::forgetGoneFlag(DevView* view)
{
    std::lock_guard<std::mutex> hold(removedLock);
    goneFlags.removeIf([view](const GoneFlag& entry) { return entry.view == view; });
}

void MainWindow::onDeleteRemoved()
{
    QList<DevView*> dying;
    dying.swap(removedViews);
    const int level = currentLoopLevel();
    for (DevView* view : dying) {
        const QList<QDialog*> open = openDialogsOf(view);
        // A slot of the view inside a nested loop (a save serving events between its files,
        // a file dialog) would return into a deleted view: it has been told to stop, and the
        // view goes once it has returned.
        if (open.isEmpty() && !view->inNestedLoop()) {
            deleteRemovedView(view, true);
            continue;
        }
        // Its timers would reach the device while the dialogs unwind.
        for (QTimer* timer : view->findChildren<QTimer*>())
            timer->stop();
        for (QDialog* dialog : open)
            dialog->reject();
        // Each open dialog runs one nested loop: the view may go once they all returned.
        deferredViews.append({view, std::max(baseLoopLevel, level - int(open.size()))});
    }
    if (!deferredViews.isEmpty())
        deferTimer->start();
}

void MainWindow::deleteRemovedView(DevView* view, bool tell)
{
    const QString notice = tell ? view->removalNotice() : QString();
    zv::IDev* dev = view->getDev();
    forgetGoneFlag(view);
    std::shared_ptr<void> hold = shareHold(view);
    delete view;
    hold.reset();
    // The device may be destroyed from here on.
    releaseHold(dev);
    if (notice.isEmpty())
        return;
    // What the removal stopped is told without a loop of its own: the box belongs to this
    // window, and nothing waits while nobody answers it.
    auto* box = new QMessageBox(QMessageBox::Warning, "Device removed", notice, QMessageBox::Ok, this);
    box->setObjectName("removalNotice");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void MainWindow::deleteDeferred(bool force)
{
    const int level = currentLoopLevel();
    for (qsizetype i = 0; i < deferredViews.size();) {
        if (!force && (level > deferredViews[i].loopLevel || deferredViews[i].view->inNestedLoop())) {
            ++i;
            continue;
        }
        DevView* view = deferredViews[i].view;
        deferredViews.removeAt(i);
        deleteRemovedView(view, !force);
    }
    if (deferredViews.isEmpty())
        deferTimer->stop();
}

void MainWindow::onNewDevice(unsigned long long device)
{
    addNewDevice(reinterpret_cast<zv::IDev*>(device));
}

DevViewMpx* MainWindow::getView(zv::IDev* dev)
{
    if (!dev)
        return nullptr;
    for (DevView* view : views)
        if (view->getDev() == dev)
            return qobject_cast<DevViewMpx*>(view);
    return nullptr;
}

bool MainWindow::addNewDevice(zv::IDev* dev)
{
    if (!dev || devices.contains(dev))
        return false;
    // The device stays in memory while its view may reach it, also after its removal has
    // begun; a device whose removal began before it came here gets no view.
    void* hold = nullptr;
    if (zarvo && zarvo->holdDevice(dev, &hold) != 0)
        return false;
    deviceHolds.insert(dev, hold);
    const bool added = dev->deviceType() == ZV_DEVTYPE_MOTOR ? addMotor(dev) : addDeviceView(dev);
    if (!added)
        releaseHold(dev);
    return added;
}

bool MainWindow::addDeviceView(zv::IDev* dev)
{
    DevView* view = nullptr;
    switch (dev->deviceType()) {
    case ZV_DEVTYPE_DATADEV: view = new DevViewFile(this, zarvo, dev); break;
    case ZV_DEVTYPE_TPX2: view = new DevViewTpx2(this, zarvo, dev); break;
    case ZV_DEVTYPE_XRAY: view = new DevViewXray(this, zarvo, dev); break;
    case ZV_DEVTYPE_HVSOURCE: view = new DevViewHvSource(this, zarvo, dev); break;
    case ZV_DEVTYPE_MPX2: view = new DevViewMpx2(this, zarvo, dev); break;
    case ZV_DEVTYPE_MPX3: view = new DevViewMpx3(this, zarvo, dev); break;
    case ZV_DEVTYPE_TPX3: view = new DevViewTpx3(this, zarvo, dev); break;
    default: return false; // no view for this kind of device yet
    }
    devices.append(dev);
    {
        std::lock_guard<std::mutex> hold(removedLock);
        goneFlags.append({dev, view});
    }
    if (auto* mpx = qobject_cast<DevViewMpx*>(view)) {
        connect(mpx, &DevViewMpx::sigReconnect, this, &MainWindow::onReconnect);
        connect(mpx, &DevViewMpx::sigSaveOnExit, this, &MainWindow::onSaveConfig);
    }
    connect(view, &DevView::sigUndock, this, &MainWindow::onUndock);
    connect(view, &DevView::sigDock, this, &MainWindow::onDock);
    addDevView(view, false);
    return true;
}

bool MainWindow::addMotor(zv::IDev* dev)
{
    auto* motor = dynamic_cast<zv::IDevMotor*>(dev);
    if (!motor)
        return false;
    if (!motorView) {
        motorView = new DevViewMotor(this, zarvo, nullptr);
        connect(motorView, &DevView::sigUndock, this, &MainWindow::onUndock);
        connect(motorView, &DevView::sigDock, this, &MainWindow::onDock);
        addDevView(motorView, false);
    }
    motorView->addMotor(motor);
    devices.append(dev);
    return true;
}

void MainWindow::addDevView(DevView* view, bool redock)
{
    if (!redock)
        view->setWindowFlags(Qt::Widget);
    addNewTab(view->devName(), view->fullName(), view);
    if (!redock)
        views.append(view);
    names.append(viewTitle(view));
    menuBars.append(view->viewMenuBar());
    dockedViews.append(view);
}

QString MainWindow::viewTitle(DevView* view)
{
    QString title = view->fullName();
    if (zv::IDev* dev = view->getDev()) {
        zv::_DevInfo info{};
        if (dev->deviceInfo(&info) == 0 && info.serial != 0)
            title += QString(" sn %1").arg(info.serial);
    }
    return title;
}

QString MainWindow::removeIntfFromName(const QString& devName, const QString& fullName) const
{
    if (icons.contains(devName.toLower())) {
        const QStringList parts = fullName.split(' ');
        if (parts.size() == 2)
            return parts[1];
    }
    return fullName;
}

void MainWindow::addNewTab(const QString& devName, const QString& fullName, DevView* view)
{
    const QString key = devName.toLower();
    QString icon = kUnknownIcon;
    QString text = fullName;
    if (!tabs) {
        // The first device after a start without any: the tabs replace the label.
        auto* central = new QWidget(this);
        central->setObjectName("centralwidget");
        auto* layout = new QHBoxLayout(central);
        layout->setContentsMargins(0, 0, 0, 0);
        tabs = new QFancyTabWidget(central);
        tabs->setObjectName("tabWidget");
        tabs->drawGradient = false;
        layout->addWidget(tabs);
        setCentralWidget(central);
        connect(tabs, &QFancyTabWidget::currentChanged, this, &MainWindow::onChange);
    }
    if (icons.contains(key)) {
        icon = icons.value(key);
        text = removeIntfFromName(devName, fullName);
    } else {
        switch (view->deviceClass()) {
        case 12: icon = icons.value("xray"); break;
        case 11: icon = icons.value("motors"); break;
        case 14: icon = icons.value("hv"); break;
        default: break;
        }
    }
    tabs->addTab(view, QIcon(QPixmap(icon)), text);
    tabs->setTabCaption(tabs->tabBar->count() - 1, text);
}

void MainWindow::undockView(DevView* view)
{
    const int i = dockedViews.indexOf(view);
    if (i < 0)
        return;
    if (tabs)
        tabs->removeTab(i);
    names.removeAt(i);
    menuBars.removeAt(i);
    dockedViews.removeAt(i);
    if (!dockedViews.isEmpty() && tabs)
        tabs->setCurrentIndex(i == 0 ? 0 : i - 1);
    view->setParent(nullptr);
    view->move(pos());
    view->show();
    if (dockedViews.size() == 1)
        dockedViews.first()->enableUndocking(false);
}

void MainWindow::onInitialize()
{
    int added = 0;
    zv::PtrList<zv::IDev*> list;
    if (zarvo)
        zarvo->deviceList(&list);
    for (zv::IDev* dev : list.vect())
        if (hasTab(dev->deviceType()) && addNewDevice(dev))
            ++added;
    if (dockedViews.size() == 1)
        dockedViews.first()->enableUndocking(false);
    if (added > 0)
        tabs->setCurrentIndex(0);
    zv::ISettings* settings = zarvo ? zarvo->zarvoSettings() : nullptr;
    const bool fileDevice = settings && settings->getBool("Settings", "FileDevice", false);
    if (added == 0) {
        auto* label = new QLabel(
            "No devices connected.\nPlease make sure the devices are correctly connected to the computer.", this);
        label->setObjectName("noDevicesLabel");
        label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        setCentralWidget(label);
        tabs = nullptr;
    }
    if (added == 1 && list.size() > 0 && list.get(0)->deviceType() == ZV_DEVTYPE_DATADEV && !fileDevice)
        onlyFileDev = true;
}

void MainWindow::onShowView(bool show)
{
    if (!show) {
        hide();
        return;
    }
    this->show();
    if (onlyFileDev) {
        QMessageBox box(QMessageBox::Warning, "Warning", "No devices found. \nShowing only artificial device : FileDevice 0");
        const QSize hint = box.sizeHint();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect geometry = screen->geometry();
            box.move((geometry.width() - hint.width() + 1) / 2, (geometry.height() - hint.height() + 1) / 2);
        }
        box.exec();
    }
    if (firstShow) {
        firstShow = false;
        if (!dockedViews.isEmpty())
            onChange(0);
    }
}

void MainWindow::onDeviceRemoved(unsigned long long device)
{
    auto* dev = reinterpret_cast<zv::IDev*>(device);
    // A device that was never shown here is not asked anything.
    if (!devices.contains(dev))
        return;
    if (dev->deviceType() == ZV_DEVTYPE_MOTOR) {
        if (motorView)
            motorView->removeMotor(dynamic_cast<zv::IDevMotor*>(dev));
        devices.removeAll(dev);
        releaseHold(dev);
        return;
    }
    for (DevView* view : views) {
        if (view->getDev() != dev)
            continue;
        // Work under way stops at its next step, and none starts on the device from now on.
        view->deviceRemoved();
        undockView(view);
        view->onExit();
        views.removeAll(view);
        view->close();
        removedViews.append(view);
        devices.removeAll(dev);
        return;
    }
    devices.removeAll(dev);
    releaseHold(dev);
}

void MainWindow::onChange(int index)
{
    if (index < 0 || index >= dockedViews.size())
        return;
    if (currentMenuBar && currentView)
        currentView->setViewMenuBar(currentMenuBar);
    currentMenuBar = menuBars[index];
    currentView = dockedViews[index];
    if (currentMenuBar)
        setMenuBar(currentMenuBar);
    const QString title = QString("Zarvo ") + (zarvo ? zarvo->zarvoVersion() : "") + " - " + names[index];
    currentView->setWindowTitle(title);
    setWindowTitle(title);
}

void MainWindow::onReconnect(QWidget* widget)
{
    for (int i = 0; i < dockedViews.size(); ++i)
        if (dockedViews[i]->widget() == widget && tabs)
            tabs->setTabCaption(i, removeIntfFromName(dockedViews[i]->devName(), dockedViews[i]->fullName()));
}

void MainWindow::onUndock()
{
    if (auto* view = qobject_cast<DevView*>(sender()))
        undockView(view);
}

void MainWindow::onDock()
{
    auto* view = qobject_cast<DevView*>(sender());
    if (view && views.contains(view) && !dockedViews.contains(view))
        addDevView(view, true);
    if (dockedViews.size() > 1)
        for (DevView* docked : dockedViews)
            docked->enableUndocking(true);
    if (tabs)
        tabs->update();
}

void MainWindow::onExit()
{
    for (DevView* view : views)
        view->onExit();
}

void MainWindow::onSaveConfig()
{
    for (DevView* view : views)
        view->saveForNextStart();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The main window's close ends the program's loop, after which the host runs the core's
    // exit (a host's script function may still use the core until then). Every loop that a
    // window turns returns first: the dialogs are closed, the loops turned by hand (a save's)
    // and their progress dialogs are asked to end, and a file task on a thread of its own is
    // waited for, so that its file is delivered.
    if (mainUi)
        zvwin::exitOutsideModalLoops(this, [] { QCoreApplication::quit(); });
    event->accept();
}

} // namespace PluginDevhelm
