// The "Timepix3 Data" window: picks raw ".t3r" inputs and an output file and converts them
// with the engine on a worker thread, one job at a time, showing progress and failures.
#pragma once

#include <QMainWindow>
#include <QStringList>

#include <atomic>
#include <thread>

#include "t3datamgr.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zv {
class IZarvo;
}

namespace PluginT3feed {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(zv::IZarvo* core, QWidget* parent = nullptr);
    // Stops a running job and waits for its thread.
    ~MainWindow() override;

    // Ends the job as the window's end does: the file being converted stops at a whole
    // record, no further input is begun, and the job's thread has ended on return. GUI thread.
    void endJob();

    DataMgr* engine() { return &mEngine; }
    bool isJobRunning() const { return mJob.joinable(); }

public slots:
    void on_btBrowseInput_clicked();
    void on_btBrowseOutput_clicked();
    void on_btConvertFile_clicked();
    void on_btAbort_clicked();
    void onProgress(double x);
    void onFinished(bool ok);

signals:
    void sigJobEnded();

private slots:
    void onJobEnded();

private:
    zv::IZarvo* mCore;
    DataMgr mEngine;
    QStringList mInputFiles;
    std::thread mJob;
    std::atomic<bool> mClosing{false};
    QLineEdit* edInputFile;
    QLineEdit* edOutputFile;
    QPushButton* btConvertFile;
    QProgressBar* progressBar;
};

} // namespace PluginT3feed
