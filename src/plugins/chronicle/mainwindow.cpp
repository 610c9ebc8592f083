/*
 * Builds a two-tab window, a log viewer and a config editor, and connects its lists and buttons to
 * slots. showWindow fills both lists; choosing a row joins its text to the core's folder and opens
 * that path. For configs, mConfigPath carries the state: a successful load sets it, a failed one
 * empties it, and Save writes to it. A null core gives empty folder names and no log messages.
 */
#include "mainwindow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTabWidget>

#include "chronicle.h"
#include "configfile.h"
#include "filelists.h"
#include "qfiletextedit.h"
#include "zv/IZarvo.h"

namespace PluginChronicle {

// The form's pointers are unset until this has run, so it comes before any use of them. The tab
// pages start without a parent and get one from addTab.
void Ui_MainWindow::setupUi(QMainWindow* window)
{
    window->setObjectName("PluginChronicle__MainWindow");
    window->resize(1340, 741);
    window->setWindowTitle("Logs and Configs Manager");
    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    gridCentral = new QGridLayout(centralwidget);
    tabWidget = new QTabWidget(centralwidget);
    tabWidget->setObjectName("tabWidget");

    tabLogs = new QWidget();
    tabLogs->setObjectName("tabLogs");
    gridLogs = new QGridLayout(tabLogs);
    lbLogs = new QLabel("Log files:", tabLogs);
    lbLog = new QLabel("Selected log file:", tabLogs);
    gridLogs->addWidget(lbLogs, 0, 0);
    gridLogs->addWidget(lbLog, 0, 1);
    lwLogs = new QListWidget(tabLogs);
    lwLogs->setObjectName("lwLogs");
    gridLogs->addWidget(lwLogs, 1, 0);
    logPair = new QHBoxLayout();
    logPair->setContentsMargins(5, 5, 5, 5);
    logPair->setSpacing(0);
    teLog = new QFileTextEdit(tabLogs);
    teLog->setObjectName("teLog");
    teLog->setReadOnly(true);
    QFont mono = teLog->font();
    mono.setFamily("Courier New");
    mono.setStyleHint(QFont::TypeWriter);
    teLog->setFont(mono);
    // The view holds only the lines that fit, so its own bar could not span the file; the separate
    // verticalScrollBar stands for the position in bytes.
    teLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    logPair->addWidget(teLog);
    verticalScrollBar = new QScrollBar(Qt::Vertical, tabLogs);
    verticalScrollBar->setObjectName("verticalScrollBar");
    logPair->addWidget(verticalScrollBar);
    gridLogs->addLayout(logPair, 1, 1);
    auto* logButtons = new QHBoxLayout();
    btSendLogFiles = new QPushButton("Send log files to Korvane", tabLogs);
    btSendLogFiles->setObjectName("btSendLogFiles");
    logButtons->addWidget(btSendLogFiles);
    logButtons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btRefresh = new QPushButton("Refresh [F2]", tabLogs);
    btRefresh->setObjectName("btRefresh");
    logButtons->addWidget(btRefresh);
    gridLogs->addLayout(logButtons, 2, 0, 1, 2);
    gridLogs->setColumnStretch(1, 1);
    tabWidget->addTab(tabLogs, "Log Files");

    tabConfigs = new QWidget();
    tabConfigs->setObjectName("tabConfigs");
    gridConfigs = new QGridLayout(tabConfigs);
    lbConfigs = new QLabel("Config files:", tabConfigs);
    lbConfig = new QLabel("Selected config file:", tabConfigs);
    gridConfigs->addWidget(lbConfigs, 0, 0);
    gridConfigs->addWidget(lbConfig, 0, 1);
    lwConfigs = new QListWidget(tabConfigs);
    lwConfigs->setObjectName("lwConfigs");
    gridConfigs->addWidget(lwConfigs, 1, 0);
    teConfig = new QPlainTextEdit(tabConfigs);
    teConfig->setObjectName("teConfig");
    gridConfigs->addWidget(teConfig, 1, 1);
    auto* configButtons = new QHBoxLayout();
    configButtons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btSave = new QPushButton("Save File", tabConfigs);
    btSave->setObjectName("btSave");
    configButtons->addWidget(btSave);
    gridConfigs->addLayout(configButtons, 2, 0, 1, 2);
    gridConfigs->setColumnStretch(1, 1);
    tabWidget->addTab(tabConfigs, "Config Files");

    tabWidget->setCurrentIndex(0);
    gridCentral->addWidget(tabWidget, 0, 0);
    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    window->setMenuBar(menubar);
}

MainWindow::MainWindow(zv::IZarvo* core, QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow), mCore(core)
{
    ui->setupUi(this);
    // The slots have the names QMetaObject::connectSlotsByName looks for; calling it besides these
    // explicit connections would run each slot twice per signal.
    connect(ui->lwLogs, &QListWidget::currentRowChanged, this, &MainWindow::on_lwLogs_currentRowChanged);
    connect(ui->lwConfigs, &QListWidget::currentRowChanged, this, &MainWindow::on_lwConfigs_currentRowChanged);
    connect(ui->btRefresh, &QPushButton::clicked, this, &MainWindow::on_btRefresh_clicked);
    connect(ui->btSendLogFiles, &QPushButton::clicked, this, &MainWindow::on_btSendLogFiles_clicked);
    connect(ui->btSave, &QPushButton::clicked, this, &MainWindow::on_btSave_clicked);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::showWindow()
{
    // Comes before the lists are filled, since opening a file resets this bar. Repeating it on
    // each show does not double the connections, as setScrollbar drops the earlier ones first.
    ui->teLog->setScrollbar(ui->verticalScrollBar);
    show();
    raise();
    listLogFiles();
    listConfigFiles();
}

void MainWindow::listLogFiles()
{
    // The namespace is spelled out because the member of the same name hides the free function.
    const QStringList names = PluginChronicle::listLogFiles(QString::fromUtf8(mCore ? mCore->logsDir() : ""));
    ui->lwLogs->clear();
    ui->lwLogs->addItems(names);
}

void MainWindow::listConfigFiles()
{
    const QStringList names = PluginChronicle::listConfigFiles(QString::fromUtf8(mCore ? mCore->appDataDir() : ""));
    ui->lwConfigs->clear();
    ui->lwConfigs->addItems(names);
}

void MainWindow::on_lwLogs_currentRowChanged(int row)
{
    // Row -1 means no current item, as when the list is cleared for a new listing; the file
    // already shown then stays.
    if (row < 0 || !ui->lwLogs->item(row))
        return;
    const QString path = QString::fromUtf8(mCore ? mCore->logsDir() : "") + "/" + ui->lwLogs->item(row)->text();
    if (ui->teLog->openFile(path)) {
        ui->teLog->setPlaceholderText(QString());
        return;
    }
    // Not the previous file's text under the new name: an empty view that says why.
    ui->teLog->clear();
    ui->teLog->setPlaceholderText("Cannot open " + path);
}

void MainWindow::on_btRefresh_clicked()
{
    // Keeps the bar's fraction, not the byte offset: at 5000 of 10000, a log grown from 2,000,000
    // to 3,000,000 bytes is read from byte 1,500,000 instead of 1,000,000. After a failed open the
    // view has no file name and this does nothing.
    ui->teLog->refreshFile();
}

void MainWindow::on_btSendLogFiles_clicked()
{
    sendLogs(mCore);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Qt hands the window the keys its focused child ignored. The tab is not checked, so F2
    // re-reads the log from the config tab too.
    if (event->key() == Qt::Key_F2)
        on_btRefresh_clicked();
    QMainWindow::keyPressEvent(event);
}

void MainWindow::on_lwConfigs_currentRowChanged(int row)
{
    if (row < 0 || !ui->lwConfigs->item(row))
        return;
    loadConfigFile(QString::fromUtf8(mCore ? mCore->appDataDir() : "") + "/" + ui->lwConfigs->item(row)->text());
}

void MainWindow::loadConfigFile(const QString& path)
{
    QString text, error;
    if (readConfigFile(path, text, error)) {
        // Set only once the read has succeeded, so that the path and the editor's text belong to
        // the same file.
        mConfigPath = path;
        ui->teConfig->setReadOnly(false);
        ui->teConfig->setPlaceholderText(QString());
        // Replacing the whole text also clears the undo history, so undo cannot bring one file's
        // text back under another's path.
        ui->teConfig->setPlainText(text);
        return;
    }
    // An empty editor saved over a file that could not be read would replace its content:
    // nothing is editable then, and the editor says why.
    mConfigPath.clear();
    ui->teConfig->clear();
    ui->teConfig->setReadOnly(true);
    ui->teConfig->setPlaceholderText(error);
    if (mCore)
        mCore->logMsg("chronicle", 0, "%s", error.toUtf8().constData());
}

void MainWindow::on_btSave_clicked()
{
    if (mConfigPath.isEmpty())
        return;
    // The target is the file last loaded, not the list's current row, so listing the folder again
    // does not change what is written.
    if (saveConfigFile(mConfigPath))
        return;
    QMessageBox box(QMessageBox::Critical, "Error", "Saving file " + mConfigPath + " failed.", QMessageBox::Ok, this);
    // A file name is never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Writes the editor's present text to whatever path it is given. The error text goes only to the
// log; the caller learns of a failure from the false result and tells the user.
bool MainWindow::saveConfigFile(const QString& path)
{
    QString error;
    if (PluginChronicle::saveConfigFile(path, ui->teConfig->toPlainText(), error))
        return true;
    if (mCore)
        mCore->logMsg("chronicle", 0, "%s", error.toUtf8().constData());
    return false;
}

} // namespace PluginChronicle
