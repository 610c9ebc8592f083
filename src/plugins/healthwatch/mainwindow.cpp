#include "mainwindow.h"

#include <QTabWidget>
#include <QVBoxLayout>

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

} // namespace PluginHealthwatch
