#include "mainwindow.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <ctime>

#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IParam.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "startclickguard.h"
#include "windowend.h"

Q_DECLARE_METATYPE(std::string)

namespace PluginRomwriter {

namespace {

const char* const kReversionText =
    "Detector FW was temporary reverted during the boot process.<br><br>Do you want to confirm the "
    "reversion?<br><br>\"No\" will cancel reversion and reboot the device.<br>Please close the Zarvo.</b>";

QString paramText(zv::IDev* device, const char* name)
{
    zv::IParamMgr* params = device ? device->parameters() : nullptr;
    zv::IParam* param = params && params->hasParam(name) ? params->get(name) : nullptr;
    if (!param)
        return QStringLiteral("UKNOWN");
    zv::String text;
    param->getIString(&text);
    return QString::fromUtf8(text.get());
}

} // namespace

// ---- progress watcher ----------------------------------------------------------------------

ProgWatcher::ProgWatcher(RomWriter* worker, double interval, QObject* parent)
    : QObject(parent), interval(interval), worker(worker), timer(new QTimer(this))
{
    connect(timer, &QTimer::timeout, this, &ProgWatcher::checkProgress);
    timer->start(int(interval));
}

void ProgWatcher::checkProgress()
{
    const double now = worker->progress();
    if (now != lastProgress || std::isnan(now) || std::isnan(lastProgress)) {
        lastProgress = now;
        emit sigProgressUpdated(now);
    }
    const std::string message = worker->progressMessage();
    if (message != lastMessage) {
        lastMessage = message;
        emit sigProgressMsgUpdated(message);
    }
}

// ---- worker thread -------------------------------------------------------------------------

void ProcThread::run()
{
    std::lock_guard<std::mutex> running(runLock);
    try {
        worker->run();
    } catch (const std::string& text) {
        emit sigFailed(text);
        return;
    } catch (const std::exception& e) {
        emit sigFailed(e.what());
        return;
    }
    emit sigFinished();
}

// ---- window --------------------------------------------------------------------------------

MainWindow::MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* /*settings*/)
    : QMainWindow(parent), core(core), device(device), worker(new RomWriter(core))
{
    listedByCore = device && coreHasDevice();
    qRegisterMetaType<std::string>("std::string");
    procThread = new ProcThread(worker, this);
    progWatcher = new ProgWatcher(worker, 100, this);
    initLayout();
    connectWidgets();
    checkFWReversion();
}

MainWindow::~MainWindow()
{
    // The worker and the device must outlive a flash in progress (the plug-in closing, the
    // application ending): the window waits for it.
    progWatcher->timer->stop();
    if (procThread->isRunning())
        procThread->wait();
    // Qt's wait orders the flash's end before this too, but only through its own locks, which
    // a thread checker does not see; the thread's own lock says it plainly.
    { std::lock_guard<std::mutex> ended(procThread->runLock); }
    delete worker;
}

bool MainWindow::stopForRemoval(int boundMs)
{
    deviceGone = true;
    if (!procThread->isRunning())
        return true;
    worker->abortFlag = true;
    return procThread->wait(QDeadlineTimer(boundMs));
}

bool MainWindow::coreHasDevice() const
{
    // Only the pointer is compared: a device that is gone is not asked anything.
    zv::PtrList<zv::IDev*> devices;
    if (core)
        core->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i)
        if (devices.get(i) == device)
            return true;
    return false;
}

bool MainWindow::deviceThere() const
{
    if (deviceGone || !device)
        return false;
    // A device the core listed when the window was made and lists no more went away, also
    // before the plug-in knew the window (while its first question was open).
    return !listedByCore || coreHasDevice();
}

void MainWindow::init()
{
    initLayout();
    connectWidgets();
}

void MainWindow::initLayout()
{
    setWindowTitle(QStringLiteral("Firmware Flasher"));
    central = new QWidget(this);
    layout = new QVBoxLayout(central);
    auto section = [this](const QString& title, QTextEdit*& log, QLineEdit*& edit, QPushButton*& fileButton,
                          QPushButton*& flashButton) {
        auto* box = new QGroupBox(title, central);
        box->setAlignment(Qt::AlignHCenter);
        auto* boxLayout = new QVBoxLayout(box);
        log = new QTextEdit(box);
        log->setReadOnly(true);
        log->setMinimumHeight(12 * log->fontMetrics().lineSpacing());
        log->setMinimumWidth(500);
        boxLayout->addWidget(log);
        auto* row = new QHBoxLayout();
        edit = new QLineEdit(box);
        edit->setReadOnly(true);
        fileButton = new QPushButton(QStringLiteral("File"), box);
        flashButton = new QPushButton(QStringLiteral("Flash"), box);
        flashButton->setEnabled(false);
        row->addWidget(edit);
        row->addWidget(fileButton);
        row->addWidget(flashButton);
        boxLayout->addLayout(row);
        layout->addWidget(box);
    };
    section(QStringLiteral("CPU Firmware"), cpuLog, cpuFileEdit, cpuFileButton, cpuFlashButton);
    section(QStringLiteral("FPGA Firmware"), fpgaLog, fpgaFileEdit, fpgaFileButton, fpgaFlashButton);
    cpuFileButton->setObjectName(QStringLiteral("cpuFileButton"));
    cpuFlashButton->setObjectName(QStringLiteral("cpuFlashButton"));
    fpgaFileButton->setObjectName(QStringLiteral("fpgaFileButton"));
    fpgaFlashButton->setObjectName(QStringLiteral("fpgaFlashButton"));
    // A double click on Flash flashes once: its second half would ask again once the first
    // flash has ended, or meet the question box.
    StartButtonHold::install(cpuFlashButton);
    StartButtonHold::install(fpgaFlashButton);
    fpgaLog->setObjectName(QStringLiteral("fpgaLog"));
    progressBar = new QProgressBar(central);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    layout->addWidget(progressBar);
    setCentralWidget(central);
}

void MainWindow::connectWidgets()
{
    connect(cpuFileButton, &QPushButton::clicked, this, [this] { openFWFile(HW_FLASH_CPU); });
    connect(cpuFlashButton, &QPushButton::clicked, this, [this] { flashCpu(); });
    connect(fpgaFileButton, &QPushButton::clicked, this, [this] { openFWFile(HW_FLASH_FPGA); });
    connect(fpgaFlashButton, &QPushButton::clicked, this, [this] { flashFpga(); });
    connect(procThread, &ProcThread::sigFinished, this, &MainWindow::onFlashFinished, Qt::QueuedConnection);
    connect(procThread, &ProcThread::sigFailed, this, &MainWindow::onFlashFailed, Qt::QueuedConnection);
    connect(progWatcher, &ProgWatcher::sigProgressUpdated, this, &MainWindow::onProgressUpdated, Qt::QueuedConnection);
    connect(progWatcher, &ProgWatcher::sigProgressMsgUpdated, this, &MainWindow::onProgressMsgUpdated,
            Qt::QueuedConnection);
}

void MainWindow::openFWFile(HwFlashType type)
{
    const QString filter = type == HW_FLASH_CPU ? QStringLiteral("BIN Files (*.%1);;All Files (*)").arg("bin")
                                                : QStringLiteral("BIT Files (*.%1);;All Files (*)").arg("bit");
    const QString file = QFileDialog::getOpenFileName(central, QStringLiteral("Choose File"), QString(), filter);
    if (file.isEmpty())
        return;
    if (!RomWriter::checkFileType(file.toStdString())) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Invalid File Type"),
                        QStringLiteral("The given file is of invalid format. Check the name and suffix."),
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    if (type == HW_FLASH_CPU) {
        cpuFile = file;
        cpuFileEdit->setText(file);
        cpuFlashButton->setEnabled(true);
    } else {
        fpgaFile = file;
        fpgaFileEdit->setText(file);
        fpgaFlashButton->setEnabled(true);
    }
    printInfo(type, QStringLiteral("Using file:") + escaped(file), MSG_INFO);
}

void MainWindow::flashCpu() { startFlash(HW_FLASH_CPU); }

void MainWindow::flashFpga() { startFlash(HW_FLASH_FPGA); }

void MainWindow::startFlash(HwFlashType type)
{
    if (!deviceThere()) {
        printInfo(type, QStringLiteral("The device was removed."), MSG_ERROR);
        return;
    }
    enable(false);
    const QString current = paramText(device, type == HW_FLASH_CPU ? "FirmwareCpu" : "Firmware");
    if (type == HW_FLASH_CPU && current.isEmpty()) {
        printInfo(type, QStringLiteral("Can not detect CPU - power cycle device."), MSG_ERROR);
        return;
    }
    const QString& file = type == HW_FLASH_CPU ? cpuFile : fpgaFile;
    if (!dialogFlashFw(current, file)) {
        printInfo(type, QStringLiteral("Cancel of flashing"), MSG_WARNING);
        enable(true);
        return;
    }
    // The device may have gone while the question was open.
    if (!deviceThere()) {
        printInfo(type, QStringLiteral("The device was removed; nothing was flashed."), MSG_ERROR);
        enable(true);
        return;
    }
    printInfo(type,
              QStringLiteral("Start of flashing. <b>Do not unplug the device and do not close the Zarvo.</b>"),
              MSG_INFO);
    worker->device = dynamic_cast<zv::IDevMpx*>(device);
    worker->fwFilePath = file.toStdString();
    worker->hwFlashType = type;
    procThread->start(QThread::InheritPriority);
}

void MainWindow::onFlashFinished()
{
    printInfo(worker->hwFlashType, QStringLiteral("Flashing was successful."), MSG_SUCCESS);
    dialogRestartDev();
    enable(true);
}

void MainWindow::onFlashFailed(std::string exceptionMsg)
{
    printInfo(worker->hwFlashType, QStringLiteral("Failed to flash: ") + escaped(QString::fromStdString(exceptionMsg)),
              MSG_ERROR);
    enable(true);
}

void MainWindow::onProgressUpdated(double progress)
{
    progressBar->setValue(progress < 0 || progress > 100 ? 0 : int(progress * 100));
}

void MainWindow::onProgressMsgUpdated(std::string progressMsg)
{
    printInfo(worker->hwFlashType, escaped(QString::fromStdString(progressMsg)), MSG_INFO);
}

QString MainWindow::escaped(const QString& text) { return text.toHtmlEscaped(); }

void MainWindow::printInfo(HwFlashType type, const QString& text, MessageLevel level)
{
    QTextEdit* log = type == HW_FLASH_CPU ? cpuLog : type == HW_FLASH_FPGA ? fpgaLog : nullptr;
    if (!log)
        return;
    QString colour;
    QString style;
    switch (level) {
    case MSG_INFO: colour = palette().color(QPalette::Text).name(); break;
    case MSG_WARNING:
        colour = QStringLiteral("#FFA500");
        style = QStringLiteral("font-weight: bold;");
        break;
    case MSG_ERROR:
        colour = QStringLiteral("red");
        style = QStringLiteral("font-weight: bold;");
        break;
    case MSG_SUCCESS:
        colour = QStringLiteral("green");
        style = QStringLiteral("font-weight: bold;");
        break;
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const QString line = QStringLiteral("<i><span style='color: grey;'>") + QString::fromLatin1(stamp) +
                         QStringLiteral(" - </span></i><span style='color: ") + colour + QStringLiteral("; ") + style +
                         QStringLiteral("'>") + text + QStringLiteral("</span><br>");
    log->textCursor().insertHtml(line);
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void MainWindow::enable(bool on)
{
    cpuFileButton->setEnabled(on);
    cpuFlashButton->setEnabled(on);
    fpgaFlashButton->setEnabled(on);
    fpgaFileButton->setEnabled(on);
}

bool MainWindow::dialogFlashFw(const QString& current, const QString& file)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("FW Flashing"),
                    QStringLiteral("Flashing FW from ") + escaped(current) + QStringLiteral(" to ") + escaped(file) +
                        QStringLiteral(".") + QStringLiteral("<br><br>Do you want to proceed?") +
                        QStringLiteral("<br><br><b><span style='color: red;'>Do not unplug the device's power supply "
                                       "or close the Zarvo during FW flashing process!</span></b>"),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    return box.exec() == QMessageBox::Ok;
}

void MainWindow::dialogRestartDev()
{
    printInfo(worker->hwFlashType,
              QStringLiteral("Device has to be restarted after successful flashing - <b>close the Zarvo and power "
                             "cycle the device.</b>"),
              MSG_INFO);
    zvwin::reportJobEnd(core, "romwriter", QStringLiteral("Flashing was successful: power cycle the device."), [this] {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("FW Flashing"),
                        QStringLiteral("<b><span style='color: green;'>Flashing was successful.</span></b>") +
                            QStringLiteral("<br><b>Close the Zarvo and power cycle the device.</b>"),
                        QMessageBox::Ok, this);
        box.exec();
    });
}

void MainWindow::checkFWReversion()
{
    auto* mpx3 = dynamic_cast<zv::IDevMpx3*>(device);
    if (!mpx3 || !worker->isReverted(mpx3))
        return;
    QMessageBox box(QMessageBox::Question, QStringLiteral("FW Reverted"), QString::fromUtf8(kReversionText),
                    QMessageBox::Yes | QMessageBox::No, this);
    const bool yes = box.exec() == QMessageBox::Yes;
    if (!deviceThere())
        return;
    worker->confirmReversion(mpx3, yes);
    if (yes)
        return;
    try {
        worker->waitForDeviceRestart(mpx3, false);
    } catch (const std::string& text) {
        printInfo(HW_FLASH_CPU, escaped(QString::fromStdString(text)), MSG_ERROR);
    }
}

void MainWindow::showView(bool visible)
{
    checkFWReversion();
    setVisible(visible);
    show();
    activateWindow();
    raise();
}

} // namespace PluginRomwriter
