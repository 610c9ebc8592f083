// The "Firmware Flasher" window of one network Medipix3 readout: a section for the board
// CPU firmware and one for the FPGA firmware (a coloured log, the chosen file, "File" and
// "Flash"), and a progress bar. A flash runs the worker on the window's worker thread; a
// watcher carries its progress and step messages to the window every 100 ms.
//
// Threads: the window, its dialogs and the watcher on the GUI thread; the worker on
// ProcThread, whose results come back through queued signals. The window sets the worker's
// device, file and kind only while no flash runs, and its destructor waits for a running
// flash to end before the worker goes.
#pragma once

#include <QMainWindow>
#include <QThread>

#include <atomic>
#include <mutex>

#include <string>

#include "romwriter.h"

class QGroupBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;
class QISettings;

namespace zv {
class IDev;
class IZarvo;
} // namespace zv

namespace PluginRomwriter {

enum MessageLevel : int32_t { MSG_INFO = 0, MSG_WARNING = 1, MSG_ERROR = 2, MSG_SUCCESS = 3 };

class ProgWatcher : public QObject {
    Q_OBJECT
public:
    ProgWatcher(RomWriter* worker, double interval, QObject* parent);

    double interval;
    RomWriter* worker;
    double lastProgress = -1;
    std::string lastMessage;
    QTimer* timer;

public slots:
    void checkProgress();

signals:
    void sigProgressUpdated(double newProgress);
    void sigProgressMsgUpdated(std::string newProgressMsg);
};

class ProcThread : public QThread {
    Q_OBJECT
public:
    ProcThread(RomWriter* worker, QObject* parent) : QThread(parent), worker(worker) {}
    RomWriter* worker;
    // Held by the thread while it runs the worker: taken once the thread has ended, it orders
    // the flash's last writes into the worker before what the taker does next (deleting it).
    std::mutex runLock;

signals:
    void sigFailed(std::string exceptionMsg);
    void sigFinished();

protected:
    void run() override;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, zv::IDev* device, QISettings* settings);
    ~MainWindow() override;

    void init();
    void initLayout();
    void connectWidgets();
    void openFWFile(HwFlashType type);
    void flashCpu();
    void flashFpga();
    void onFlashFinished();
    void onFlashFailed(std::string exceptionMsg);
    void onProgressUpdated(double progress);
    void onProgressMsgUpdated(std::string progressMsg);
    void printInfo(HwFlashType type, const QString& text, MessageLevel level);
    void enable(bool on);
    bool dialogFlashFw(const QString& current, const QString& file);
    void dialogRestartDev();
    void checkFWReversion();
    void showView(bool visible);
    void onExit() {}
    // The device goes away (any thread, while it still answers): a flash in progress is
    // asked to stop and waited for (at most boundMs), and nothing of the window calls the
    // device afterwards. True when no flash is left running.
    bool stopForRemoval(int boundMs);
    // False once the device went away, also when it went while a dialog of the window ran
    // (before the plug-in knew the window).
    bool deviceThere() const;

    // The HTML-escaped form of a text from a file name or the device, for the logs.
    static QString escaped(const QString& text);

    zv::IZarvo* core;
    zv::IDev* device;
    ProgWatcher* progWatcher;
    ProcThread* procThread;
    RomWriter* worker;
    QString cpuFile;
    QString fpgaFile;
    QWidget* central = nullptr;
    QVBoxLayout* layout = nullptr;
    QTextEdit* cpuLog = nullptr;
    QTextEdit* fpgaLog = nullptr;
    QPushButton* cpuFileButton = nullptr;
    QPushButton* cpuFlashButton = nullptr;
    QLineEdit* cpuFileEdit = nullptr;
    QPushButton* fpgaFlashButton = nullptr;
    QPushButton* fpgaFileButton = nullptr;
    QLineEdit* fpgaFileEdit = nullptr;
    QProgressBar* progressBar = nullptr;
    std::atomic<bool> deviceGone{false};

private:
    bool coreHasDevice() const;
    // Whether the core listed the device when the window was made.
    bool listedByCore = false;
    void startFlash(HwFlashType type);
};

} // namespace PluginRomwriter
