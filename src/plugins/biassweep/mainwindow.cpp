/*
 * Puts two scan tabs above one status bar and passes window-wide requests on to both. setupUi
 * makes the widget tree, then the constructor hands each tab the same core, device and settings. A
 * running scan reaches the window as a tab's progress signal, which fills the status bar. Stopping
 * and the running query ask the tabs or their engines and combine the answers, as the window keeps
 * no scan state of its own.
 */
#include "mainwindow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "qfancystatusbar.h"
#include "qfancytoolwindow.h"
#include "tabanalogscan.h"
#include "tabdacscan.h"
#include "ui_tabanalogscan.h"
#include "ui_tabdacscan.h"
#include "windowend.h"
#include "zv/IDev.h"

namespace PluginBiassweep {

void Ui_MainWindow::setupUi(QMainWindow* window)
{
    window->setObjectName("MainWindow");
    window->resize(1025, 637);
    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    auto* verticalLayout = new QVBoxLayout(centralwidget);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    widget = new QWidget(centralwidget);
    widget->setObjectName("widget");
    auto* horizontalLayout = new QHBoxLayout(widget);
    horizontalLayout->setObjectName("horizontalLayout");
    // Narrow margins around the tabs, so that the scan settings fit a screen of 600 points high.
    horizontalLayout->setContentsMargins(2, 2, 2, 2);
    tabScans = new QTabWidget(widget);
    tabScans->setObjectName("tabScans");
    horizontalLayout->addWidget(tabScans);

    // The page starts without a parent, and addTab below hands it to the tab widget. The scan
    // widget sits in a grid inside the page, so it grows with the window.
    tabAnalogScan = new QWidget();
    tabAnalogScan->setObjectName("tabAnalogScan");
    auto* grid5 = new QGridLayout(tabAnalogScan);
    grid5->setObjectName("gridLayout_5");
    grid5->setContentsMargins(3, 3, 3, 3);
    widgetTabAnalogScan = new TabAnalogScan(tabAnalogScan);
    widgetTabAnalogScan->setObjectName("widgetTabAnalogScan");
    grid5->addWidget(widgetTabAnalogScan, 0, 0);
    tabScans->addTab(tabAnalogScan, QStringLiteral("Analog DAC Scan"));

    tabDacScan = new QWidget();
    tabDacScan->setObjectName("tabDacScan");
    auto* grid10 = new QGridLayout(tabDacScan);
    grid10->setObjectName("gridLayout_10");
    grid10->setContentsMargins(3, 3, 3, 3);
    widgetTabDacScan = new TabDacScan(tabDacScan);
    widgetTabDacScan->setObjectName("widgetTabDacScan");
    grid10->addWidget(widgetTabDacScan, 0, 0);
    tabScans->addTab(tabDacScan, QStringLiteral("DAC Scan"));

    // Stretch 1 gives the spare height to the tabs, while the status bar added next keeps its own
    // height.
    verticalLayout->addWidget(widget, 1);
    statusBar = new QFancyStatusBar(centralwidget);
    statusBar->setObjectName("statusBar");
    verticalLayout->addWidget(statusBar);
    window->setCentralWidget(centralwidget);
    tabScans->setCurrentIndex(0);
}

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings)
    : QMainWindow(parent), ui(new Ui_MainWindow), mCore(core)
{
    // The order matters: setupUi fills the pointers that initialize and the status bar code below
    // go through.
    ui->setupUi(this);
    ui->widgetTabAnalogScan->initialize(core, device, settings);
    ui->widgetTabDacScan->initialize(core, device, settings);

    // Puts a separator line before each widget, so the three fields appear in the order of the
    // calls below.
    auto addPermanent = [this](QWidget* w) {
        ui->statusBar->addPermanentWidget(new QVLine(ui->statusBar));
        ui->statusBar->addPermanentWidget(w);
    };
    mDacLabel = new QLabel(QStringLiteral("DAC: -"), ui->statusBar);
    mDacLabel->setStyleSheet(QStringLiteral("color: white;"));
    mValueLabel = new QLabel(QStringLiteral("Value: -"), ui->statusBar);
    mValueLabel->setStyleSheet(QStringLiteral("color: white;"));
    mProgress = new QFancyProgressBar(ui->statusBar);
    mProgress->setRange(0, 100);
    addPermanent(mDacLabel);
    addPermanent(mValueLabel);
    addPermanent(mProgress);

    // A null device leaves the brackets in the title empty.
    setWindowTitle(QStringLiteral("DAC Scans (") + QString::fromStdString(device ? device->fullName() : std::string()) +
                   QStringLiteral(")"));
    // Both tabs feed the same labels and bar, so the latest report from either one is what shows.
    connect(ui->widgetTabAnalogScan, &TabAnalogScan::sigStatusBarProgress, this, &MainWindow::onStatusBarProgress);
    connect(ui->widgetTabDacScan, &TabDacScan::sigStatusBarProgress, this, &MainWindow::onStatusBarProgress);
}

MainWindow::~MainWindow()
{
    // The tabs end their scans first, while the window and its status bar still stand.
    delete ui->widgetTabAnalogScan;
    // Deleting a child widget takes it out of its parent, so the base class destructor does not
    // delete the tabs again.
    delete ui->widgetTabDacScan;
    // Frees just the struct of pointers; the widgets still in the tree go with the window as its
    // children.
    delete ui;
}

bool MainWindow::stopForRemoval(int boundMs)
{
    // Each result is stored before the two are combined. Written as one && expression, a first tab
    // that failed to stop would keep the second from being asked at all. The waits follow one
    // another, so a bound of 500 ms can add up to about 1000 ms.
    const bool analog = ui->widgetTabAnalogScan->stopForRemoval(boundMs);
    const bool counting = ui->widgetTabDacScan->stopForRemoval(boundMs);
    return analog && counting;
}

void MainWindow::disableDeviceActions()
{
    zvwin::disableDeviceActions({ui->widgetTabAnalogScan->form()->abtStartAbort,
                                 ui->widgetTabDacScan->form()->dbtnStartAbort,
                                 ui->widgetTabDacScan->form()->dbtnTestPulses});
}

bool MainWindow::jobsRunning() const
{
    // A generic lambda, because the two engines are of different types. A tab without an engine
    // counts as not running.
    const auto running = [](const auto* engine) { return engine && engine->activeWorkers() > 0; };
    return running(ui->widgetTabAnalogScan->engine()) || running(ui->widgetTabDacScan->engine());
}

void MainWindow::onStatusBarProgress(QString dacName, QString dacValue, double progress)
{
    mDacLabel->setText(QStringLiteral("DAC: ") + dacName);
    mValueLabel->setText(QStringLiteral("Value: ") + dacValue);
    // progress is a fraction from 0 to 1, and the added 0.5 rounds to the nearest percent: 0.456
    // gives 46.1, which is cut to 46.
    mProgress->setValue(int(progress * 100 + 0.5));
    mProgress->update();
}

} // namespace PluginBiassweep
