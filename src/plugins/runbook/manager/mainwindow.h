// The measurement manager's window: the Preview tab and one tab per open project, the tool strip
// with New, Open, Save and Settings, and the two dialogs (New Measurement, Settings). Every
// project operation goes to the manager. GUI thread only.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QString>

#include <memory>

#include "irunbook.h"

class AMpxFrame;
class ASidePanel;
class AStatusBar;
class ATabWidget;
class QAction;
class QDialogButtonBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMenuBar;
class QStackedWidget;
class QTabWidget;
class QTextEdit;
class QToolButton;
class QCheckBox;

namespace PluginRunbook {

class Runbook;

// The widgets of the main window, all children of the window.
struct MainWindowForm {
    void setupUi(QMainWindow* window);

    QAction* acNewMeas = nullptr;
    QAction* acOpenMeas = nullptr;
    QAction* acSaveMeas = nullptr;
    QAction* acSettings = nullptr;
    QWidget* centralwidget = nullptr;
    ATabWidget* tabWidget = nullptr;
    QWidget* tabPreview = nullptr;
    QWidget* pnlMiddle = nullptr;
    AMpxFrame* frmPreview = nullptr;
    QWidget* widget_5 = nullptr;
    QToolButton* tbNewMeas = nullptr;
    QToolButton* tbOpenMeas = nullptr;
    ASidePanel* sidePanel = nullptr;
    AStatusBar* sbPreview = nullptr;
    QMenuBar* menubar = nullptr;
    QMenu* menuFile = nullptr;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(QWidget* parent, zv::IZarvo* core, Runbook* runbook);
    ~MainWindow() override;

    void initialize();
    void loadSettings();
    void exit();
    void saveSettings();
    void onStart() {}
    // A null icon shows the default document picture.
    void addModuleTab(QWidget* widget, QString title, QIcon icon);
    // Removes the first tab showing widget; the widget is not deleted.
    void removeTab(QWidget* widget);
    QWidget* currentTab();
    // The device to measure with: the only one the module supports, or the one chosen among
    // several (the first when the choice is cancelled); null when it supports none.
    zv::IDev* getSupportedDevice(IMeasModule* module);

    std::unique_ptr<MainWindowForm> ui;
    QString workingDir;
    IMeasProject* currentProject = nullptr;

public slots:
    void onTabCloseRequest(int index);
    void on_acNewMeas_triggered();
    void on_acSettings_triggered();
    void on_acOpenMeas_triggered();
    void on_acSaveMeas_triggered();
    void on_tabWidget_currentChanged(int index);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setupGui();
    void setupTopToolbar();
    void addTopToolbarButton(QHBoxLayout* layout, const QString& toolTip, const QString& iconPath, QAction* action);

    zv::IZarvo* mCore;
    Runbook* mRunbook;
};

class DlgNewMeas : public QDialog
{
    Q_OBJECT
public:
    DlgNewMeas(QWidget* parent, Runbook* runbook);
    ~DlgNewMeas() override;

    void setWorkingDir(QString dir);
    void fillModules();

    QListWidget* lwModules = nullptr;
    QTextEdit* txDesc = nullptr;
    QLineEdit* edWorkingDir = nullptr;
    QToolButton* btBrowse = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    QList<IMeasModule*> modules;
    IMeasModule* selectedModule = nullptr;
    QString workingDir;

public slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
    void on_btBrowse_clicked();
    void on_lwModules_currentRowChanged(int row);

private:
    Runbook* mRunbook;
};

class DlgStg : public QDialog
{
    Q_OBJECT
public:
    DlgStg(QWidget* parent, Runbook* runbook);
    ~DlgStg() override;

    // Runs the dialog with the project's settings page (when it has one); true when closed
    // with OK, which also stores the two start-up options and writes the file.
    bool openSettings(IMeasProject* project, bool fromPreview);
    void loadSettingsToGui();
    void saveSettingsFromGui();

    QListWidget* lwList = nullptr;
    QStackedWidget* swTabs = nullptr;
    QWidget* pgProject = nullptr;
    QGridLayout* projectLayout = nullptr;
    QCheckBox* chbAutoStart = nullptr;
    QCheckBox* chbMaximized = nullptr;
    QDialogButtonBox* bbOkCancel = nullptr;
    bool openedFromPreview = false;

public slots:
    void on_lwList_currentRowChanged(int row);
    void on_bbOkCancel_accepted();
    void on_bbOkCancel_rejected();

private:
    Runbook* mRunbook;
};

} // namespace PluginRunbook
