#include "mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QMenuBar>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "devviewmpx.h"
#include "qfancytabwidget.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginTutorlens {

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, bool isMainUi)
    : QMainWindow(parent), mCore(core), mIsMainUi(isMainUi)
{
    const long user = reinterpret_cast<long>(this);
    mCore->registerEvent("NewDevice", &MainWindow::onNewDeviceWrapper, user);
    mCore->registerEvent("DeviceRemoved", &MainWindow::onDeviceRemovedWrapper, user);
    mListening = true;
    setObjectName("PluginTutorlens__MainWindow");
    resize(948, 800);
    setWindowTitle("Zarvo");
    auto* central = new QWidget(this);
    central->setObjectName("centralwidget");
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget(central);
    tabWidget = new QFancyTabWidget(stack);
    tabWidget->setObjectName("tabWidget");
    tabWidget->drawGradient = false;
    tabWidget->update();
    notice = new QLabel(
        QStringLiteral("No devices connected.\nPlease make sure the devices are correctly connected to the computer."),
        stack);
    notice->setAlignment(Qt::AlignCenter);
    stack->addWidget(tabWidget);
    stack->addWidget(notice);
    layout->addWidget(stack);
    setCentralWidget(central);
    auto* bar = new QMenuBar(this);
    bar->setObjectName("menuBar");
    setMenuBar(bar);
    connect(tabWidget, &QFancyTabWidget::currentChanged, this, &MainWindow::onChange);
    connect(this, &MainWindow::sigShowView, this, &MainWindow::onShowView);
    connect(this, &MainWindow::sigInitialize, this, &MainWindow::onInitialize, Qt::BlockingQueuedConnection);
    connect(this, &MainWindow::sigNewDevice, this, &MainWindow::onNewDevice);
    const std::pair<const char*, const char*> pictures[] = {
        {"tammet", "tammet"}, {"trelmo", "trelmo"}, {"dummy", "dummy"},   {"usb", "usb"},
        {"lite", "usb"},      {"kavlo", "kavlo"},   {"ulvane", "kavlo"},  {"brennor", "brennor"},
        {"quintar", "quintar"}, {"composite", "composite"}, {"filedev", "composite"}, {"motors", "motors"},
        {"xray", "xray"},     {"hv", "hv"},         {"vessa", "vessa"},   {"elvask", "elvask"},
        {"daskor", "daskor"}};
    for (auto [name, picture] : pictures)
        mPictures.insert(name, QStringLiteral(":/tutorlens/images/") + picture);
}

MainWindow::~MainWindow()
{
    // The core's listeners go before the window. A listener call in flight on another thread
    // is waited for here; none of them waits for this thread.
    if (mListening) {
        const long user = reinterpret_cast<long>(this);
        mCore->unregisterEvent("NewDevice", &MainWindow::onNewDeviceWrapper, user);
        mCore->unregisterEvent("DeviceRemoved", &MainWindow::onDeviceRemovedWrapper, user);
        mListening = false;
    }
    // Every view (shown or retired) goes here, before the holds on their devices end.
    mClosing = true;
    {
        std::lock_guard<std::mutex> hold(mGoneLock);
        mGoneTargets.clear();
    }
    mViews.clear();
    mCurrentView = nullptr;
    mCurrentMenuBar = nullptr;
    const QList<DeviceHold> holds = mHolds;
    for (const DeviceHold& entry : holds)
        delete entry.view.data();
    while (!mHolds.isEmpty())
        releaseHold(mHolds.front().device);
}

void MainWindow::initialize()
{
    if (QThread::currentThread() == thread())
        onInitialize();
    else
        emit sigInitialize();
}

void MainWindow::onNewDeviceWrapper(long value, long user)
{
    emit reinterpret_cast<MainWindow*>(user)->sigNewDevice(static_cast<unsigned long long>(value));
}

void MainWindow::onDeviceRemovedWrapper(long value, long user)
{
    auto* w = reinterpret_cast<MainWindow*>(user);
    const auto device = static_cast<unsigned long long>(value);
    if (QThread::currentThread() == w->thread()) {
        w->onDeviceRemoved(device);
        return;
    }
    w->markDeviceGone(reinterpret_cast<zv::IDev*>(device));
    // Handed over without waiting: the GUI thread may itself be waiting for this thread (a
    // Quit deletes the window, whose listener removal waits for this call). The window's hold
    // keeps the device in memory until its view is gone; a window deleted meanwhile drops the
    // call, and its destructor deletes the view.
    QMetaObject::invokeMethod(w, [w, device] { w->onDeviceRemoved(device); }, Qt::QueuedConnection);
}

void MainWindow::markDeviceGone(zv::IDev* dev)
{
    std::lock_guard<std::mutex> hold(mGoneLock);
    for (const auto& [device, view] : mGoneTargets)
        if (device == dev)
            view->controller()->markDeviceGone();
}

void MainWindow::forgetGoneTarget(DevViewMpx* view)
{
    std::lock_guard<std::mutex> hold(mGoneLock);
    mGoneTargets.removeIf([view](const QPair<zv::IDev*, DevViewMpx*>& entry) { return entry.second == view; });
}

void MainWindow::releaseHold(zv::IDev* dev)
{
    for (qsizetype i = 0; i < mHolds.size(); ++i) {
        if (mHolds[i].device != dev)
            continue;
        void* hold = mHolds[i].hold;
        mHolds.removeAt(i);
        // The device may be destroyed from here on.
        mCore->releaseDeviceHold(hold);
        return;
    }
}

bool MainWindow::validDevice(zv::IDev* device)
{
    return device && (device->deviceType() == ZV_DEVTYPE_MPX2 || device->deviceType() == ZV_DEVTYPE_TPX3);
}

bool MainWindow::addNewDevice(zv::IDev* device)
{
    if (!device || mDevices.contains(device))
        return false;
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    if (!mpx)
        return false;
    const int type = device->deviceType();
    if (!(type == ZV_DEVTYPE_MPX2 || (type == ZV_DEVTYPE_TPX3 && mpx->chipCount() == 1)))
        return false;
    // A device whose removal began before it came here gets no view.
    void* hold = nullptr;
    if (mCore->holdDevice(device, &hold) != 0)
        return false;
    auto* view = new DevViewMpx(this, mCore, device);
    mHolds.append({device, hold, view});
    {
        std::lock_guard<std::mutex> lock(mGoneLock);
        mGoneTargets.append({device, view});
    }
    // The hold lasts as long as the view, wherever it is deleted from. A widget tells of its
    // end before its children go: the hold ends once the deletion is over.
    connect(view, &QObject::destroyed, this, [this, device] {
        if (!mClosing)
            QMetaObject::invokeMethod(this, [this, device] { releaseHold(device); }, Qt::QueuedConnection);
    });
    mDevices.append(device);
    connect(view, &DevViewMpx::sigReconnect, this, &MainWindow::onReconnect);
    addDevView(view);
    return true;
}

void MainWindow::addDevView(DevViewMpx* view)
{
    view->setWindowFlags(Qt::WindowFlags());
    addNewTab(view->devName(), view->fullName(), view);
    mViews.append(view);
    QString title = view->fullName();
    zv::_DevInfo info{};
    view->getDev()->deviceInfo(&info);
    if (info.serial != 0)
        title += QStringLiteral(" sn %1").arg(info.serial);
    mTitles.append(title);
    mMenuBars.append(view->viewMenuBar());
    showTabs();
}

QString MainWindow::removeIntfFromName(QString devName, QString fullName)
{
    const QString key = devName.toLower();
    if (mPictures.contains(key)) {
        const QStringList parts = fullName.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            return parts[1];
    }
    return fullName;
}

void MainWindow::addNewTab(QString devName, QString fullName, DevViewMpx* view)
{
    const QString picture = mPictures.value(devName.toLower(), QStringLiteral(":/tutorlens/images/unknown"));
    const QString caption = removeIntfFromName(devName, fullName);
    tabWidget->addTab(view, QIcon(picture), caption);
    tabWidget->setTabCaption(tabWidget->tabBar->count() - 1, caption);
}

DevViewMpx* MainWindow::getView(zv::IDev* device)
{
    for (DevViewMpx* v : mViews)
        if (v->getDev() == device)
            return v;
    return nullptr;
}

int MainWindow::getViewIndex(QWidget* widget)
{
    for (int i = 0; i < mViews.size(); ++i)
        if (mViews[i]->widget() == widget)
            return i;
    return -1;
}

void MainWindow::onExit()
{
    for (DevViewMpx* v : mViews)
        v->onExit();
}

void MainWindow::showTabs()
{
    auto* stack = qobject_cast<QStackedWidget*>(tabWidget->parentWidget());
    if (stack)
        stack->setCurrentWidget(mViews.isEmpty() ? static_cast<QWidget*>(notice) : tabWidget);
}

void MainWindow::onChange(int index)
{
    if (mCurrentMenuBar && mCurrentView) {
        QMenuBar* bar = mCurrentMenuBar;
        mCurrentMenuBar = nullptr;
        // Released from the window's layout first, so that installing another bar does not
        // delete it; its view takes it back.
        if (layout()->menuBar() == bar)
            layout()->setMenuBar(nullptr);
        mCurrentView->setViewMenuBar(bar);
    }
    if (index < 0 || index >= mViews.size())
        return;
    mCurrentMenuBar = mMenuBars[index];
    mCurrentView = mViews[index];
    // The form's own bar is the only one the window may drop.
    if (QWidget* own = layout()->menuBar(); own && !mMenuBars.contains(static_cast<QMenuBar*>(own)))
        own->deleteLater();
    layout()->setMenuBar(nullptr);
    setMenuBar(mCurrentMenuBar);
    mCurrentMenuBar->show();
    const QString title = QStringLiteral("Zarvo Basic ") + QString::fromUtf8(mCore->zarvoVersion()) +
                          QStringLiteral(" - ") + mTitles[index];
    mCurrentView->setWindowTitle(title);
    setWindowTitle(title);
}

void MainWindow::onShowView(bool show)
{
    if (!show) {
        hide();
        return;
    }
    this->show();
    onChange(tabWidget->currentIndex());
}

void MainWindow::onInitialize()
{
    zv::PtrList<zv::IDev*> devices;
    mCore->deviceList(&devices);
    bool added = false;
    for (uint32_t i = 0; i < devices.size(); ++i)
        if (validDevice(devices.get(i)))
            added = addNewDevice(devices.get(i)) || added;
    if (added)
        tabWidget->setCurrentIndex(0);
    showTabs();
}

void MainWindow::onReconnect(QWidget* view)
{
    const int i = getViewIndex(view);
    if (i >= 0)
        tabWidget->setTabCaption(i, removeIntfFromName(mViews[i]->devName(), mViews[i]->fullName()));
}

void MainWindow::onNewDevice(unsigned long long device)
{
    addNewDevice(reinterpret_cast<zv::IDev*>(device));
}

void MainWindow::onDeviceRemoved(unsigned long long device)
{
    auto* dev = reinterpret_cast<zv::IDev*>(device);
    DevViewMpx* view = getView(dev);
    if (!view)
        return;
    const int i = int(mViews.indexOf(view));
    forgetGoneTarget(view);
    // The device is closed or closing but still held: its run stops here. A removal on
    // another thread stops it there, and this thread does not wait for it: the view goes once
    // its workers have ended.
    const bool removedElsewhere = view->controller()->isDeviceGone();
    if (!view->releaseDevice(removedElsewhere ? 0 : kReleaseWaitMs) && !removedElsewhere)
        mCore->logMsg("tutorlens", 0, "The view of a removed device: its workers did not end within %d ms.",
                      kReleaseWaitMs);
    if (view == mCurrentView) {
        // The removed view's bar goes back to it before the tab goes.
        if (mCurrentMenuBar && layout()->menuBar() == mCurrentMenuBar)
            layout()->setMenuBar(nullptr);
        if (mCurrentMenuBar)
            view->setViewMenuBar(mCurrentMenuBar);
        mCurrentMenuBar = nullptr;
        mCurrentView = nullptr;
    }
    tabWidget->removeTab(i);
    mViews.removeAt(i);
    mTitles.removeAt(i);
    mMenuBars.removeAt(i);
    view->close();
    retireView(view);
    mDevices.removeAll(dev);
    showTabs();
    // The removed tab was the current one: the next remaining tab takes over.
    const int current = tabWidget->currentIndex();
    if (!mViews.isEmpty() && (current < 0 || current >= mViews.size() || !mCurrentView))
        tabWidget->setCurrentIndex(std::min(i, int(mViews.size()) - 1));
    if (!mCurrentView)
        onChange(tabWidget->currentIndex());
}

void MainWindow::retireView(DevViewMpx* view)
{
    // A modal dialog, or a load or save with its own event loop, may run from a slot of the
    // view (a deletion from within that loop would pull the view from under the slot): the
    // view goes once none runs. A worker still in the device (a start that does not answer)
    // is not waited for: it holds the device and reaches the controller only while it is
    // there.
    if (QApplication::activeModalWidget() || view->controller()->isBusy()) {
        QTimer::singleShot(50, view, [this, view] { retireView(view); });
        return;
    }
    view->deleteLater();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (mIsMainUi)
        QCoreApplication::quit();
    event->accept();
}

} // namespace PluginTutorlens
