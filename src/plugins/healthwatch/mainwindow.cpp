#include "mainwindow.h"

#include <QCoreApplication>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <future>
#include <memory>

#include "tabgraph.h"
#include "tabparams.h"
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
    setWindowTitle("Device monitor plugin");
    resize(800, 600);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    tabs = new QTabWidget(central);
    tabs->setObjectName("tabWidget");
    layout->addWidget(tabs);
    setCentralWidget(central);
    tabGraph = new TabGraph(nullptr, device, core);
    tabParams = new TabParams(nullptr, device, core);
    tabGraph->deviceGone = &deviceGone;
    tabParams->deviceGone = &deviceGone;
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
    // Set first: a timer that fires before the GUI thread gets here leaves the device alone.
    deviceGone = true;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == thread()) {
        detachDevice();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> detached = done->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, done] {
            detachDevice();
            done->set_value();
        },
        Qt::QueuedConnection);
    return detached.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready;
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
