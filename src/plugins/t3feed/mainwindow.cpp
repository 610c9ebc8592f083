/*
 * Builds the conversion window and runs its one job on a worker thread. Convert collects the paths
 * on the GUI thread, and the thread then hands them to the engine one after another. Progress and
 * outcomes come back as engine signals, and sigJobEnded lets the GUI thread join the thread and
 * enable the button again. From its start until that join mJob is joinable, which is what marks a
 * job as running.
 */
#include "mainwindow.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "startclickguard.h"
#include "windowend.h"

namespace PluginT3feed {

MainWindow::MainWindow(zv::IZarvo* core, QWidget* parent) : QMainWindow(parent), mCore(core), mEngine(core)
{
    setObjectName("MainWindow");
    setWindowTitle("Timepix3 Data");
    resize(392, 285);
    auto* central = new QWidget(this);
    central->setObjectName("centralwidget");
    auto* outer = new QVBoxLayout(central);
    auto* groupBox = new QGroupBox("Convert Raw File", central);
    groupBox->setObjectName("groupBox");
    auto* grid = new QGridLayout(groupBox);
    grid->setContentsMargins(5, 5, 5, 5);
    auto* label = new QLabel("Input File (*.t3r)", groupBox);
    label->setObjectName("label");
    edInputFile = new QLineEdit(groupBox);
    edInputFile->setObjectName("edInputFile");
    auto* btBrowseInput = new QPushButton("...", groupBox);
    btBrowseInput->setObjectName("btBrowseInput");
    auto* label2 = new QLabel("Output File (*.t3pa)", groupBox);
    label2->setObjectName("label_2");
    edOutputFile = new QLineEdit(groupBox);
    edOutputFile->setObjectName("edOutputFile");
    auto* btBrowseOutput = new QPushButton("...", groupBox);
    btBrowseOutput->setObjectName("btBrowseOutput");
    btConvertFile = new QPushButton("Convert", groupBox);
    btConvertFile->setObjectName("btConvertFile");
    auto* btAbort = new QPushButton("Abort", groupBox);
    btAbort->setObjectName("btAbort");
    // A double click on Convert converts once, and one on Abort aborts only the file it meant.
    StartButtonHold::install(btConvertFile);
    StartButtonHold::install(btAbort);
    grid->addWidget(label, 0, 0, 1, 3);
    grid->addWidget(edInputFile, 1, 0, 1, 2);
    grid->addWidget(btBrowseInput, 1, 2);
    grid->addWidget(label2, 2, 0, 1, 3);
    grid->addWidget(edOutputFile, 3, 0, 1, 2);
    grid->addWidget(btBrowseOutput, 3, 2);
    grid->addWidget(btConvertFile, 4, 1);
    grid->addWidget(btAbort, 4, 2);
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 5, 0);
    grid->setColumnStretch(0, 1);
    progressBar = new QProgressBar(central);
    progressBar->setObjectName("progressBar");
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    outer->addWidget(groupBox);
    outer->addWidget(progressBar);
    setCentralWidget(central);

    // The engine emits on the job's thread while this window lives on the GUI thread, so Qt queues
    // these calls and the widgets are touched only there.
    connect(&mEngine, &DataMgr::sigProgress, this, &MainWindow::onProgress);
    connect(&mEngine, &DataMgr::sigFinished, this, &MainWindow::onFinished);
    // onJobEnded joins the job's thread, so it must not run on that thread; the queued connection
    // sees to that.
    connect(this, &MainWindow::sigJobEnded, this, &MainWindow::onJobEnded, Qt::QueuedConnection);
    // Finds the on_..._clicked slots by object name, so it has to follow the naming of the buttons
    // above.
    QMetaObject::connectSlotsByName(this);
}

// The join must happen in this body, while the engine and the widgets still exist; destroying a
// joinable std::thread would also terminate the program.
MainWindow::~MainWindow() { endJob(); }

void MainWindow::endJob()
{
    // Set before the abort: each conversion clears the engine's abort flag when it begins, so
    // abort alone ends one file and the loop would go on to the next.
    mClosing.store(true);
    mEngine.abort();
    if (mJob.joinable())
        mJob.join();
}

void MainWindow::on_btBrowseInput_clicked()
{
    // Cancelling the dialog empties the list but leaves the text field, so Convert then takes the
    // one path shown there.
    mInputFiles = QFileDialog::getOpenFileNames(this, QString(), QString(), "Timepix3 Raw Data (*.t3r)");
    if (!mInputFiles.isEmpty())
        edInputFile->setText(mInputFiles.first());
}

void MainWindow::on_btBrowseOutput_clicked()
{
    const QString name = QFileDialog::getSaveFileName(this, QString(), QString(), QString());
    if (!name.isEmpty())
        edOutputFile->setText(name);
}

void MainWindow::on_btConvertFile_clicked()
{
    if (mJob.joinable())
        return;  // one job at a time; the button is disabled meanwhile
    // Everything the job needs is read here, on the GUI thread.
    const std::string output = edOutputFile->text().toStdString();
    std::vector<std::string> inputs;
    // With fewer than two chosen files the field decides, so a typed path counts. With two or more
    // the list decides and the field merely shows the first.
    if (mInputFiles.size() < 2) {
        inputs.push_back(edInputFile->text().toStdString());
    } else {
        for (const QString& f : mInputFiles)
            inputs.push_back(f.toStdString());
    }
    if (inputs.size() > 1) {
        // The first input would create the output and so empty a later input before it is read.
        const QString target = QFileInfo(edOutputFile->text()).canonicalFilePath();
        // canonicalFilePath is empty for a file that does not exist, so a new output matches no
        // input. For one input the engine makes the same check itself.
        for (const QString& f : mInputFiles)
            if (!target.isEmpty() && QFileInfo(f).canonicalFilePath() == target) {
                QMessageBox::critical(this, "Error",
                                      QString("The output file %1 is one of the input files").arg(edOutputFile->text()),
                                      QMessageBox::Ok);
                return;
            }
    }
    // The output name selects the operation: "out.t3r" filters, while "out.t3pa" or any other
    // ending converts to a pixel file. The comparison is case-sensitive.
    const bool filter = output.size() >= 4 && output.compare(output.size() - 4, 4, ".t3r") == 0;
    if (filter && inputs.size() > 1) {
        // Each filtering opens its output anew: a second input would overwrite the first.
        QMessageBox::critical(this, "Error", "Filtering takes one input file.", QMessageBox::Ok);
        return;
    }
    btConvertFile->setEnabled(false);
    mJob = std::thread([this, output, inputs, filter] {
        // Carried from input to input by reference: 0 starts the output, and if the first file
        // yields rows 0 to 999, the second is appended from 1000 on.
        unsigned index = 0;
        // The results are not looked at here: a failed input is reported through sigFinished and
        // the next one is still tried.
        for (const std::string& input : inputs) {
            if (mClosing.load())
                break;
            if (filter)
                mEngine.filterTpx3RawFile(input.c_str(), output.c_str());
            else
                mEngine.convertTpx3RawFileToTpx3PixelFile(input.c_str(), output.c_str(), index);
        }
        emit sigJobEnded();
    });
}

void MainWindow::on_btAbort_clicked()
{
    // Ends the current file only; the remaining inputs of the job are still converted.
    mEngine.abort();
}

void MainWindow::onProgress(double x)
{
    progressBar->setValue(int(x));
}

void MainWindow::onFinished(bool ok)
{
    if (ok)
        return;
    const QString text = QString::fromStdString(mEngine.lastError());
    zvwin::reportJobEnd(mCore, "t3feed", text,
                        [this, text] { QMessageBox::critical(this, "Error", text, QMessageBox::Ok); });
}

void MainWindow::onJobEnded()
{
    // The signal is the thread's last act, so the wait is short. After endJob has already joined,
    // a queued call finds nothing to join.
    if (mJob.joinable())
        mJob.join();
    btConvertFile->setEnabled(true);
}

} // namespace PluginT3feed
