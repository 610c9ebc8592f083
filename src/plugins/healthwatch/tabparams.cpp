/*
 * Shows a device's parameters in a browser and brings them up to date on a one-second timer or at
 * a button press. The timer and button slots take a hold on the device link first, then ask
 * deviceReadable(), and only then read. If an acquisition was running when the tab was built, the
 * browser gets its parameter list on the first later pass that may read. Once the link reports the
 * device gone, detachDevice() drops the pointer and disables the controls, so later passes end
 * early.
 */
#include "tabparams.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "mainwindow.h"
#include "qparamsbrowser.h"
#include "qproperty.h"
#include "qpropertymodel.h"
#include "zv/IDev.h"

namespace PluginHealthwatch {

LogWindow::LogWindow(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Device Monitor Log");
    resize(600, 400);
    auto* layout = new QVBoxLayout(this);
    text = new QTextEdit(this);
    text->setReadOnly(true);
    layout->addWidget(text);
    // The time is read once, so the four lines carry the same stamp.
    const QString now = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz");
    for (const char* line : {" - Log window initialized", " - Device monitor plugin started",
                             " - TODO: Implement actual log functionality", " - This is a placeholder for the log output"})
        text->append(now + line);
}

TabParams::TabParams(QWidget* parent, zv::IDev* device, zv::IZarvo* core)
    : QWidget(parent), core(core), device(device), timer(new QTimer(this))
{
    // The timer must exist by now, because setupUI() connects it. The link is still null at this
    // point, so the first browser setup runs without a hold.
    setupUI();
}

TabParams::~TabParams()
{
    // The timer and the log window are also children of this widget. Deleting them here takes them
    // off its child list, so QWidget does not delete them a second time.
    timer->stop();
    delete timer;
    if (logWindow) {
        logWindow->close();
        delete logWindow;
    }
}

namespace {

// One pane of the splitter: a bold caption over its browser.
QWidget* captionedPane(const char* caption, QParamsBrowser** browser)
{
    // The pane has no parent yet; the splitter takes ownership when setupUI() adds it.
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(caption, pane);
    label->setStyleSheet("font-weight: bold; font-size: 12px;");
    layout->addWidget(label);
    *browser = new QParamsBrowser(pane);
    layout->addWidget(*browser);
    return pane;
}

} // namespace

void TabParams::setupUI()
{
    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(captionedPane("Parameters", &paramBrowser));
    splitter->addWidget(captionedPane("Registers", &regBrowser));
    splitter->setSizes({200, 200});
    paramBrowser->setObjectName("paramBrowser");
    regBrowser->setObjectName("regBrowser");
    layout->addWidget(splitter, 1);

    auto* row = new QHBoxLayout;
    chbAutoRefresh = new QCheckBox("Auto refresh parameters", this);
    chbAutoRefresh->setObjectName("chbAutoRefresh");
    btRefreshNow = new QPushButton("Refresh Now", this);
    btRefreshNow->setObjectName("btRefreshNow");
    btOpenLog = new QPushButton("Open log", this);
    btOpenLog->hide();
    row->addWidget(chbAutoRefresh);
    row->addWidget(btRefreshNow);
    row->addStretch();
    row->addWidget(btOpenLog);
    layout->addLayout(row);

    // A running acquisition must not be slowed down by parameter reads.
    if (isAcquiring(device))
        paramBrowser->setEnabled(false);
    else
        setupParamBrowser();

    connect(chbAutoRefresh, &QCheckBox::stateChanged, this, &TabParams::onAutoRefreshChanged);
    connect(btRefreshNow, &QPushButton::clicked, this, &TabParams::onRefreshNow);
    connect(btOpenLog, &QPushButton::clicked, this, &TabParams::onOpenLogWindow);
    connect(timer, &QTimer::timeout, this, &TabParams::onTimer);
    // An edit in the browser writes the device's parameter: it goes through the link too.
    QPropertyModel* model = paramBrowser->propertyModel();
    // The browser's own handler is taken off and called from the lambda instead. Left connected,
    // it would write each edit a second time, outside the hold.
    disconnect(model, &QPropertyModel::onDataChangedByEditor, paramBrowser, &QParamsBrowser::userChangedData);
    connect(model, &QPropertyModel::onDataChangedByEditor, this, [this](QProperty* row) {
        const auto hold = DeviceLink::hold(link);
        if (DeviceLink::isGone(link)) {
            detachDevice();
            return;
        }
        paramBrowser->userChangedData(row);
    });
}

void TabParams::setupParamBrowser()
{
    // Without a list browserSetUp stays false, so the timer and the button try again on their next
    // pass.
    zv::IParamMgr* params = device ? device->parameters() : nullptr;
    if (!params)
        return;
    paramBrowser->setParams(params);
    paramBrowser->setColumnWidth(0, 170);
    paramBrowser->setColumnWidth(1, 180);
    paramBrowser->setColumnWidth(2, 300);
    paramBrowser->setRowHeight(25, false);
    paramBrowser->setEnabled(true);
    browserSetUp = true;
}

void TabParams::onAutoRefreshChanged(int state)
{
    // The first refresh comes a second after the tick, not at once.
    if (state == Qt::Checked)
        timer->start(1000);
    else
        timer->stop();
}

void TabParams::detachDevice()
{
    timer->stop();
    device = nullptr;
    paramBrowser->releaseParams();
    paramBrowser->setEnabled(false);
    chbAutoRefresh->setEnabled(false);
    btRefreshNow->setEnabled(false);
}

bool TabParams::deviceReadable()
{
    // This test comes first because detaching clears the pointer that the next test reads;
    // isAcquiring() must not be given a removed device.
    if (DeviceLink::isGone(link))
        detachDevice();
    if (!device)
        return false;
    // A running acquisition must not be slowed down by parameter reads.
    if (isAcquiring(device)) {
        paramBrowser->setEnabled(false);
        return false;
    }
    return true;
}

void TabParams::onTimer()
{
    // The named variable keeps the hold until the function returns; a temporary would give it up
    // at the end of this line.
    const auto hold = DeviceLink::hold(link);
    if (!deviceReadable())
        return;
    if (!browserSetUp)
        setupParamBrowser();
    // A hidden tab leaves the timer running but reads nothing. Enabling the browser here undoes
    // the disabling done during an acquisition.
    if (isVisible() && chbAutoRefresh->isChecked() && browserSetUp) {
        paramBrowser->refreshParams();
        paramBrowser->setEnabled(true);
    }
}

void TabParams::onRefreshNow()
{
    const auto hold = DeviceLink::hold(link);
    if (!deviceReadable())
        return;
    if (!browserSetUp)
        setupParamBrowser();
    if (device->parameters() && browserSetUp) {
        paramBrowser->setEnabled(true);
        paramBrowser->refreshParams();
    }
}

void TabParams::onOpenLogWindow()
{
    // Closing the dialog merely hides it, so the same window and its text come back on the next
    // click.
    if (!logWindow)
        logWindow = new LogWindow(this);
    logWindow->show();
    logWindow->activateWindow();
}

} // namespace PluginHealthwatch
