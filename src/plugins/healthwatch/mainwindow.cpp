#include "mainwindow.h"

#include <QCoreApplication>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>

#include "tabgraph.h"
#include "tabparams.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"

namespace PluginHealthwatch {

bool isAcquiring(zv::IDev* device)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    return mpx && mpx->isAcquisitionRunning();
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* /*settings*/)
    : QMainWindow(parent), core(core), device(device)
{
    setObjectName("PluginHealthwatch__MainWindow");
    // The device's name in the title, as the other per-device windows have it: several open
    // monitors can be told apart.
    setWindowTitle(QStringLiteral("Device monitor plugin (") +
                   QString::fromStdString(device ? device->fullName() : std::string()) + QStringLiteral(")"));
    resize(800, 600);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    tabs = new QTabWidget(central);
    tabs->setObjectName("tabWidget");
    layout->addWidget(tabs);
    setCentralWidget(central);
    tabGraph = new TabGraph(nullptr, device, core);
    tabParams = new TabParams(nullptr, device, core);
    tabGraph->link = &link;
    tabParams->link = &link;
    tabs->addTab(tabParams, "Parameters");
    tabs->addTab(tabGraph, "Graphs");
}

MainWindow::~MainWindow()
{
    // Their timers stop with them, before the device can be gone.
    delete tabGraph;
    delete tabParams;
}

void MainWindow::showWindow()
{
    show();
}

bool MainWindow::stopForRemoval(int waitMs)
{
    // The flag first: a slot that takes the link after this sees it and leaves the device
    // alone; one that holds the link now ends its calls before the wait below ends.
    link.gone = true;
    const bool waited = link.use.try_lock_for(std::chrono::milliseconds(waitMs));
    if (waited)
        link.use.unlock();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == thread())
        detachDevice();
    else
        QMetaObject::invokeMethod(this, &MainWindow::detachDevice, Qt::QueuedConnection);
    return waited;
}

void MainWindow::detachDevice()
{
    if (!device)
        return;
    tabGraph->detachDevice();
    tabParams->detachDevice();
    device = nullptr;
    statusBar()->showMessage(QStringLiteral("The device was removed"));
}

} // namespace PluginHealthwatch
